// Audio files the tool writes: the container the file's extension names,
// written through libsndfile as the audio arrives, in the device format's
// sample width where the container holds it.
#pragma once

#include "testbed/host/format_convert.h"

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace uacsim
{
class AudioFileOut
{
  public:
    // The libsndfile major format the file name's extension names (.wav,
    // .flac, .ogg, .aiff/.aif, .w64, .caf, .rf64, any case); false with a
    // one-line message naming those extensions otherwise.
    static bool ContainerFor(const std::string &path, int *major, std::string *error);

    AudioFileOut() = default;
    AudioFileOut(const AudioFileOut &) = delete;
    AudioFileOut &operator=(const AudioFileOut &) = delete;
    ~AudioFileOut()
    {
        Close();
    }

    // Opens the file for the run, before the device starts, and holds it
    // (an exclusive lock on a regular file) until Close: a second run that
    // names the same file while this one writes it is refused here, before
    // it writes anything, so that neither file is a mix of two runs. An
    // existing file (or device) must open for writing, a new one is created
    // (and taken away again when the run ends before Open, so that nothing
    // is left behind); a pipe is refused, as Open would refuse it.
    bool Claim(const std::string &path, std::string *error);
    // Starts the claimed file, empty, for audio in the device format `f`
    // (its bytes as the device carries them: little-endian, 8-bit unsigned,
    // valid bits at the top of the container). The header is written last.
    bool Open(const host::AudioFormat &f, std::string *error);
    // Appends device-format bytes; a partial frame waits for the rest. A
    // write the system refuses (a full disk) is taken back whole, and every
    // later write fails.
    bool Write(const uint8_t *bytes, size_t count);
    // Writes the header for the frames the file holds and closes it; after
    // a failed write as well, so that the file holds what was written
    // before (a FLAC stream then gets its length). The claim ends with it.
    bool Close();
    // The frames the file holds.
    uint64_t Frames() const
    {
        return m_Frames;
    }
    // Why a write failed, in the system's words ("" when none did).
    std::string Error() const;
    // What the file holds, in words ("FLAC, 24-bit").
    std::string Describe() const;

  private:
    // libsndfile's file operations on the descriptor.
    static sf_count_t Length(void *self);
    static sf_count_t Seek(sf_count_t offset, int whence, void *self);
    static sf_count_t Read(void *data, sf_count_t count, void *self);
    static sf_count_t WriteBytes(const void *data, sf_count_t count, void *self);
    static sf_count_t Tell(void *self);
    // Gives a FLAC stream whose encoder stopped at a failed write the
    // length of the frames it holds.
    void FinishFlac();
    // Ends a claim that was never opened: the file the claim created goes.
    void Release();

    int m_Fd = -1;
    bool m_Created = false; // the claim created the file
    std::string m_Path;
    sf_count_t m_Position = 0;
    int m_SystemError = 0; // of the first failed write
    std::string m_LibraryError;
    SNDFILE *m_File = nullptr;
    SF_INFO m_Info{};
    host::AudioFormat m_Format;
    std::vector<uint8_t> m_Carry; // the start of a frame not yet whole
    std::vector<int32_t> m_Ints;
    std::vector<float> m_Floats;
    std::vector<double> m_Doubles;
    uint64_t m_Frames = 0;
    bool m_Failed = false;
};
} // namespace uacsim
