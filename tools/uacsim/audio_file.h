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

    // Whether the file can be written, asked before a run starts: an
    // existing file (or device) opens for writing, a new one can be created
    // (it is not left behind); a pipe is refused, as Open refuses it.
    static bool CanWrite(const std::string &path, std::string *error);

    AudioFileOut() = default;
    AudioFileOut(const AudioFileOut &) = delete;
    AudioFileOut &operator=(const AudioFileOut &) = delete;
    ~AudioFileOut()
    {
        Close();
    }

    // Creates the file for audio in the device format `f` (its bytes as the
    // device carries them: little-endian, 8-bit unsigned, valid bits at the
    // top of the container). A pipe or socket is refused: the header is
    // written last.
    bool Open(const std::string &path, const host::AudioFormat &f, std::string *error);
    // Appends device-format bytes; a partial frame waits for the rest. A
    // write the system refuses (a full disk) is taken back whole, and every
    // later write fails.
    bool Write(const uint8_t *bytes, size_t count);
    // Writes the header for the frames the file holds and closes it; after
    // a failed write as well, so that the file holds what was written
    // before (a FLAC stream then gets its length).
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

    int m_Fd = -1;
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
