// Audio files the tool writes, through libsndfile.
#include "audio_file.h"

#include <cctype>
#include <cstring>
#include <filesystem>

namespace uacsim
{
namespace
{
struct Container
{
    const char *extension;
    int major;
    const char *name;
};
constexpr Container kContainers[] = {
    {".wav", SF_FORMAT_WAV, "WAV"},    {".flac", SF_FORMAT_FLAC, "FLAC"}, {".ogg", SF_FORMAT_OGG, "Ogg"},
    {".aiff", SF_FORMAT_AIFF, "AIFF"}, {".aif", SF_FORMAT_AIFF, "AIFF"},  {".w64", SF_FORMAT_W64, "W64"},
    {".caf", SF_FORMAT_CAF, "CAF"},    {".rf64", SF_FORMAT_RF64, "RF64"},
};

// The encodings that keep the device's samples, best first: the device's
// own width, then the nearest the container holds.
std::vector<int> Encodings(const host::AudioFormat &f)
{
    if (f.isFloat)
        return {f.container == 8 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24,
                SF_FORMAT_VORBIS};
    switch (f.container)
    {
    case 1:
        return {SF_FORMAT_PCM_U8, SF_FORMAT_PCM_S8, SF_FORMAT_VORBIS};
    case 2:
        return {SF_FORMAT_PCM_16, SF_FORMAT_VORBIS};
    case 3:
        return {SF_FORMAT_PCM_24, SF_FORMAT_VORBIS};
    default:
        // Up to 24 valid bits of a 32-bit container fit 24-bit samples whole.
        return {SF_FORMAT_PCM_32, SF_FORMAT_PCM_24, SF_FORMAT_VORBIS};
    }
}

const char *EncodingName(int subtype)
{
    switch (subtype)
    {
    case SF_FORMAT_PCM_U8:
        return "8-bit unsigned";
    case SF_FORMAT_PCM_S8:
        return "8-bit";
    case SF_FORMAT_PCM_16:
        return "16-bit";
    case SF_FORMAT_PCM_24:
        return "24-bit";
    case SF_FORMAT_PCM_32:
        return "32-bit";
    case SF_FORMAT_FLOAT:
        return "32-bit float";
    case SF_FORMAT_DOUBLE:
        return "64-bit float";
    case SF_FORMAT_VORBIS:
        return "Vorbis";
    default:
        return "other";
    }
}

std::string Lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}
} // namespace

bool AudioFileOut::ContainerFor(const std::string &path, int *major, std::string *error)
{
    std::string extension = Lower(std::filesystem::path(path).extension().string());
    std::string names;
    for (const Container &c : kContainers)
    {
        if (extension == c.extension)
        {
            *major = c.major;
            return true;
        }
        names += std::string(names.empty() ? "" : ", ") + c.extension;
    }
    *error = path + ": the file's extension names no format the tool writes (" + names + ")";
    return false;
}

bool AudioFileOut::Open(const std::string &path, const host::AudioFormat &f, std::string *error)
{
    int major = 0;
    if (!ContainerFor(path, &major, error))
        return false;
    m_Format = f;
    SF_INFO info{};
    info.samplerate = (int)f.rate;
    info.channels = (int)f.channels;
    for (int subtype : Encodings(f))
    {
        info.format = major | subtype;
        if (sf_format_check(&info))
            break;
    }
    if (!sf_format_check(&info))
    {
        *error = "cannot write " + f.Text() + " as " + path;
        return false;
    }
    m_Info = info;
    m_File = sf_open(path.c_str(), SFM_WRITE, &m_Info);
    if (!m_File)
    {
        *error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    m_Carry.clear();
    m_Frames = 0;
    m_Failed = false;
    return true;
}

bool AudioFileOut::Write(const uint8_t *bytes, size_t count)
{
    if (!m_File)
        return false;
    const size_t block = m_Format.BlockAlign();
    const size_t width = m_Format.container;
    // Whole frames from the carried piece and the new bytes.
    std::vector<uint8_t> joined;
    if (!m_Carry.empty())
    {
        joined.swap(m_Carry);
        joined.insert(joined.end(), bytes, bytes + count);
        bytes = joined.data();
        count = joined.size();
    }
    size_t frames = count / block;
    m_Carry.assign(bytes + frames * block, bytes + count);
    if (!frames)
        return !m_Failed;
    const size_t samples = frames * m_Format.channels;
    sf_count_t written = 0;
    if (m_Format.isFloat && width == 8)
    {
        m_Doubles.resize(samples);
        memcpy(m_Doubles.data(), bytes, samples * 8);
        written = sf_writef_double(m_File, m_Doubles.data(), (sf_count_t)frames);
    }
    else if (m_Format.isFloat)
    {
        m_Floats.resize(samples);
        memcpy(m_Floats.data(), bytes, samples * 4);
        written = sf_writef_float(m_File, m_Floats.data(), (sf_count_t)frames);
    }
    else
    {
        // Each sample at the top of a 32-bit value, as libsndfile takes
        // integers; 8-bit device samples are unsigned.
        m_Ints.resize(samples);
        for (size_t i = 0; i < samples; ++i)
        {
            const uint8_t *s = bytes + i * width;
            uint32_t v = 0;
            for (size_t b = 0; b < width && b < 4; ++b)
                v |= (uint32_t)s[width - 1 - b] << (24 - 8 * b);
            if (width == 1)
                v ^= 0x80000000u;
            m_Ints[i] = (int32_t)v;
        }
        written = sf_writef_int(m_File, m_Ints.data(), (sf_count_t)frames);
    }
    if (written != (sf_count_t)frames)
        m_Failed = true;
    else
        m_Frames += frames;
    return !m_Failed;
}

bool AudioFileOut::Close()
{
    if (!m_File)
        return !m_Failed;
    m_Failed |= sf_close(m_File) != 0;
    m_File = nullptr;
    return !m_Failed;
}

std::string AudioFileOut::Describe() const
{
    std::string container = "unknown";
    for (const Container &c : kContainers)
        if (c.major == (m_Info.format & SF_FORMAT_TYPEMASK))
            container = c.name;
    return container + ", " + EncodingName(m_Info.format & SF_FORMAT_SUBMASK);
}
} // namespace uacsim
