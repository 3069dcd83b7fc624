// Audio files the tool writes, through libsndfile.
#include "audio_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

namespace
{
std::string PipeRefusal(const std::string &path)
{
    return path + " is a pipe: an audio file's header is written last, which a pipe cannot take; name a file";
}
} // namespace

bool AudioFileOut::Claim(const std::string &path, std::string *error)
{
    Close();
    m_Path = path;
    for (;;)
    {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        {
            *error = PipeRefusal(path);
            return false;
        }
        // Non-blocking, so that a FIFO put there meanwhile is answered at once.
        bool created = true;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd < 0 && errno == EEXIST)
        {
            created = false;
            fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        }
        if (fd < 0)
        {
            *error = "cannot write " + path + ": " + strerror(errno);
            return false;
        }
        if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        {
            close(fd);
            *error = PipeRefusal(path);
            return false;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // A device (/dev/null) is no file two runs could mix.
        if (!S_ISREG(st.st_mode))
        {
            m_Fd = fd;
            return true;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            int e = errno;
            close(fd);
            // A file this run created and another run locked first is that
            // run's now.
            *error = e == EWOULDBLOCK ? path + " is being written by another run of uacsim; wait for it to end, or "
                                               "name another file"
                                      : "cannot lock " + path + ": " + strerror(e);
            return false;
        }
        // A run that created the file and then gave it up has taken it
        // away: the lock counts on the file the name names now.
        struct stat now;
        if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
        {
            m_Fd = fd;
            m_Created = created;
            return true;
        }
        close(fd);
    }
}

void AudioFileOut::Release()
{
    if (m_Fd < 0 || m_File)
        return;
    if (m_Created)
        unlink(m_Path.c_str());
    close(m_Fd);
    m_Fd = -1;
    m_Created = false;
}

bool AudioFileOut::Open(const host::AudioFormat &f, std::string *error)
{
    const std::string &path = m_Path;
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
    struct stat st;
    if (m_Fd < 0 || fstat(m_Fd, &st) != 0)
    {
        *error = "cannot write " + path + ": " + strerror(m_Fd < 0 ? EBADF : errno);
        return false;
    }
    // What the file held before goes.
    if (S_ISREG(st.st_mode) && ftruncate(m_Fd, 0) != 0)
    {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    m_Position = 0;
    m_SystemError = 0;
    m_LibraryError.clear();
    SF_VIRTUAL_IO io{Length, Seek, Read, WriteBytes, Tell};
    m_File = sf_open_virtual(&io, SFM_WRITE, &m_Info, this);
    if (!m_File)
    {
        *error = "cannot write " + path + ": " + (m_SystemError ? strerror(m_SystemError) : sf_strerror(nullptr));
        return false;
    }
    m_Created = false;
    m_Carry.clear();
    m_Frames = 0;
    m_Failed = false;
    return true;
}

sf_count_t AudioFileOut::Length(void *self)
{
    struct stat st;
    return fstat(static_cast<AudioFileOut *>(self)->m_Fd, &st) == 0 ? (sf_count_t)st.st_size : -1;
}

sf_count_t AudioFileOut::Seek(sf_count_t offset, int whence, void *self)
{
    auto *out = static_cast<AudioFileOut *>(self);
    sf_count_t base = whence == SEEK_CUR ? out->m_Position : whence == SEEK_END ? Length(self) : 0;
    if (base < 0 || base + offset < 0)
        return -1;
    out->m_Position = base + offset;
    return out->m_Position;
}

sf_count_t AudioFileOut::Read(void *data, sf_count_t count, void *self)
{
    auto *out = static_cast<AudioFileOut *>(self);
    ssize_t got;
    while ((got = pread(out->m_Fd, data, (size_t)count, out->m_Position)) < 0 && errno == EINTR)
        ;
    if (got <= 0)
        return 0;
    out->m_Position += got;
    return got;
}

sf_count_t AudioFileOut::WriteBytes(const void *data, sf_count_t count, void *self)
{
    auto *out = static_cast<AudioFileOut *>(self);
    const sf_count_t start = out->m_Position;
    if (out->m_SystemError && start >= Length(self))
        return 0; // the file has stopped growing: nothing more is appended
    sf_count_t done = 0;
    while (done < count)
    {
        ssize_t n = pwrite(out->m_Fd, static_cast<const uint8_t *>(data) + done, (size_t)(count - done), start + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (!out->m_SystemError)
                out->m_SystemError = n < 0 ? errno : ENOSPC;
            // What this write appended goes again: the file ends where the
            // last whole write ended (a FLAC frame, a block of samples).
            struct stat st;
            if (done && fstat(out->m_Fd, &st) == 0 && st.st_size == start + done)
                ftruncate(out->m_Fd, start);
            return 0;
        }
        done += n;
    }
    out->m_Position = start + done;
    return done;
}

sf_count_t AudioFileOut::Tell(void *self)
{
    return static_cast<AudioFileOut *>(self)->m_Position;
}

bool AudioFileOut::Write(const uint8_t *bytes, size_t count)
{
    if (!m_File || m_Failed)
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
    {
        m_Failed = true;
        if (!m_SystemError && m_LibraryError.empty())
            m_LibraryError = sf_strerror(m_File);
    }
    else
        m_Frames += frames;
    return !m_Failed;
}

bool AudioFileOut::Close()
{
    if (!m_File)
    {
        Release();
        return !m_Failed;
    }
    int closed = sf_close(m_File);
    m_File = nullptr;
    if (closed != 0 && !m_SystemError && m_LibraryError.empty())
        m_LibraryError = sf_error_number(closed);
    m_Failed |= closed != 0 || m_SystemError != 0;
    if (m_SystemError && (m_Info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC)
        FinishFlac();
    else if (m_Failed)
    {
        // The header counts what the file holds.
        SF_INFO info{};
        if (SNDFILE *back = sf_open(m_Path.c_str(), SFM_READ, &info))
        {
            m_Frames = std::min<uint64_t>(m_Frames, (uint64_t)info.frames);
            sf_close(back);
        }
    }
    if (close(m_Fd) != 0 && !m_SystemError)
    {
        m_SystemError = errno;
        m_Failed = true;
    }
    m_Fd = -1;
    return !m_Failed;
}

void AudioFileOut::FinishFlac()
{
    // The encoder stops at its first failed write and leaves the stream
    // info's length unknown (0); the frames before the failure are whole
    // (a frame is one write, and a failed one is taken back): they are
    // counted and the count written in.
    SF_INFO info{};
    SNDFILE *back = sf_open(m_Path.c_str(), SFM_READ, &info);
    if (!back)
    {
        m_Frames = 0;
        return;
    }
    std::vector<int32_t> samples(4096 * (size_t)info.channels);
    uint64_t frames = 0;
    while (sf_count_t n = sf_readf_int(back, samples.data(), 4096))
        frames += (uint64_t)n;
    sf_close(back);
    // "fLaC", the stream info block's 4-byte header, then its 36-bit sample
    // count from the low 4 bits of its byte 13 on.
    uint8_t head[26];
    if (pread(m_Fd, head, sizeof head, 0) != (ssize_t)sizeof head || memcmp(head, "fLaC", 4) || (head[4] & 0x7F))
        return;
    if (frames >= (1ull << 36))
        return;
    head[21] = (uint8_t)((head[21] & 0xF0) | (frames >> 32));
    for (int k = 0; k < 4; ++k)
        head[22 + k] = (uint8_t)(frames >> (24 - 8 * k));
    if (pwrite(m_Fd, head + 21, 5, 21) == 5)
        m_Frames = frames;
}

std::string AudioFileOut::Error() const
{
    if (m_SystemError)
        return strerror(m_SystemError);
    return m_LibraryError;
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
