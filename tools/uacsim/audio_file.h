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

    // Creates the file for audio in the device format `f` (its bytes as the
    // device carries them: little-endian, 8-bit unsigned, valid bits at the
    // top of the container).
    bool Open(const std::string &path, const host::AudioFormat &f, std::string *error);
    // Appends device-format bytes; a partial frame waits for the rest.
    bool Write(const uint8_t *bytes, size_t count);
    // Writes the header for the frames written and closes the file.
    bool Close();
    uint64_t Frames() const
    {
        return m_Frames;
    }
    // What the file holds, in words ("FLAC, 24-bit").
    std::string Describe() const;

  private:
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
