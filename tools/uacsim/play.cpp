// uacsim play and record: audio through the host's audio stack, the wave
// filter's pin and the virtual device's isochronous endpoints.
#include "uacsim.h"

#include "core/UsbAudioDevice.h"
#include "stream/UsbIsoStream.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/format_convert.h"

#include "audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <numeric>

namespace uacsim
{
namespace
{
constexpr ULONG kPeriodMs = 10;   // the host engine's period
constexpr ULONG kLeadPeriods = 3; // written ahead of the device's position
constexpr double kMaxToneHz = 1e6;
// Periods a recording may run past its nominal length while the capture
// pipeline delivers its last frames.
constexpr ULONG kTailPeriods = 100;

std::string Lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// A source of audio: a file libsndfile reads, or a full-scale sine.
struct Source
{
    bool tone = false;
    double hz = 0;
    std::string path;
    SNDFILE *file = nullptr;
    SF_INFO info{};
    host::AudioFormat format; // the file's (a tone takes the device's)
    uint64_t frames = 0;      // the file's length
    uint64_t index = 0;       // frames read
    bool repeat = false;

    ~Source()
    {
        if (file)
            sf_close(file);
    }
    std::string Describe() const
    {
        if (tone)
        {
            char text[64];
            snprintf(text, sizeof text, "tone %g Hz", hz);
            return text;
        }
        return path + " (" + format.Text() + ")";
    }
    // Up to n frames as samples in [-1, 1); fewer (0) at the end.
    size_t Read(double *out, size_t n)
    {
        if (tone)
        {
            // Full scale: round((2^(bits-1) - 1) sin) in the format's steps.
            double scale = std::ldexp(1.0, (int)format.bits - 1);
            for (size_t f = 0; f < n; ++f, ++index)
            {
                double v = std::sin(2 * M_PI * hz * (double)index / format.rate);
                if (!format.isFloat)
                    v = std::nearbyint((scale - 1) * v) / scale;
                for (uint32_t c = 0; c < format.channels; ++c)
                    out[f * format.channels + c] = v;
            }
            return n;
        }
        size_t done = 0;
        while (done < n)
        {
            sf_count_t got = sf_readf_double(file, out + done * format.channels, (sf_count_t)(n - done));
            if (got > 0)
            {
                done += (size_t)got;
                index += (uint64_t)got;
                continue;
            }
            if (!repeat || index == 0)
                break;
            sf_seek(file, 0, SEEK_SET);
        }
        return done;
    }
};

// Opens FILE or tone:HZ; false with a message when it cannot be read. The
// file is opened once and read from that one descriptor, so that what is
// checked is what plays. Only a regular file is taken: libsndfile reads
// some containers from a pipe wrongly (a FLAC stream not at all, an RF64
// one short of its end), and a pipe read to its end cannot play again. A
// DSD file is refused: DSD reaches a device through ASIO only.
bool OpenSource(const std::string &spec, Source *s, std::string *error)
{
    if (spec.rfind("tone:", 0) == 0)
    {
        char *end = nullptr;
        const char *text = spec.c_str() + 5;
        s->hz = strtod(text, &end);
        if (end == text || *end || !std::isfinite(s->hz))
        {
            *error = "a tone is tone:HZ with a number of hertz, not " + spec;
            return false;
        }
        if (!(s->hz > 0) || s->hz > kMaxToneHz)
        {
            char limit[96];
            snprintf(limit, sizeof limit, "a tone's frequency is above 0 Hz and at most %.0f Hz, not %s", kMaxToneHz,
                     text);
            *error = limit;
            return false;
        }
        s->tone = true;
        return true;
    }
    s->path = spec;
    // Non-blocking, so that a FIFO without a writer is answered at once.
    int fd = open(spec.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        *error = "cannot read " + spec + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        bool directory = S_ISDIR(st.st_mode);
        close(fd);
        *error = directory ? spec + " is a directory"
                           : spec + " is not a regular file (a pipe, FIFO or device): the tool plays audio files "
                                    "only; save it to a file first";
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char magic[16] = {};
    if (pread(fd, magic, sizeof magic, 0) < 0)
    {
        *error = "cannot read " + spec + ": " + strerror(errno);
        close(fd);
        return false;
    }
    if (!memcmp(magic, "DSD ", 4) || (!memcmp(magic, "FRM8", 4) && !memcmp(magic + 12, "DSD ", 4)))
    {
        close(fd);
        *error = spec + " is DSD audio, which the tool does not play: DSD reaches a device through ASIO "
                        "(uacsim asio --dsd)";
        return false;
    }
    s->file = sf_open_fd(fd, SFM_READ, &s->info, SF_TRUE);
    if (!s->file)
    {
        close(fd);
        *error = "cannot read " + spec + ": " + sf_strerror(nullptr);
        return false;
    }
    if (s->info.channels < 1 || s->info.samplerate < 1 || s->info.frames == 0)
    {
        *error = spec + " has no audio";
        return false;
    }
    s->frames = (uint64_t)s->info.frames;
    s->format.rate = (uint32_t)s->info.samplerate;
    s->format.channels = (uint32_t)s->info.channels;
    switch (s->info.format & SF_FORMAT_SUBMASK)
    {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        s->format.bits = 8;
        break;
    case SF_FORMAT_PCM_16:
        s->format.bits = 16;
        break;
    case SF_FORMAT_PCM_24:
        s->format.bits = 24;
        break;
    case SF_FORMAT_PCM_32:
        s->format.bits = 32;
        break;
    default: // float, double and coded audio decode to more than any device's 32 bits hold
        s->format.bits = 32;
        s->format.isFloat = true;
        break;
    }
    s->format.container = (s->format.bits + 7) / 8;
    return true;
}

// An endpoint of the device as the host sees it: its engine's formats and
// the wave filter that publishes it.
struct Endpoint
{
    std::string name; // the engine's
    IStreamEngine *engine = nullptr;
    host::FilterInterface filter;
    std::vector<WAVEFORMATEXTENSIBLE> formats; // every format of the engine
    std::vector<host::AudioFormat> pcm;        // the PCM and float ones
    std::vector<size_t> pcmIndex;              // their places in `formats`
};

std::string FormatsLine(const Endpoint &e)
{
    std::string line;
    for (auto &w : e.formats)
    {
        USHORT kind = FormatKind(&w);
        char text[96];
        const char *what = kind == 1        ? "PCM"
                           : kind == 3      ? "float"
                           : kind == 0x92   ? "AC3"
                           : kind == 0x164  ? "WMAPRO"
                           : kind == 0xE17A ? "DSD"
                                            : "other";
        const unsigned valid =
            w.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? w.Samples.wValidBitsPerSample : w.Format.wBitsPerSample;
        // PCM samples whose slot is wider than their bits say so: 24 bits
        // come in 3 bytes or in 4.
        char slot[24] = "";
        if ((kind == 1 || kind == 3) && w.Format.wBitsPerSample != valid)
            snprintf(slot, sizeof slot, " in %u bytes", w.Format.wBitsPerSample / 8u);
        snprintf(text, sizeof text, "%s%u Hz %u ch %u-bit %s%s", line.empty() ? "" : ", ", w.Format.nSamplesPerSec,
                 w.Format.nChannels, valid, what, slot);
        line += text;
    }
    return line.empty() ? "none" : line;
}

// The endpoints of a direction: engines whose wave filter is published.
// `none` tells that no filter of the direction exists at all; `formatless`
// names the engines of the direction the driver offers no format of (none
// fits the bus speed), which publish no filter.
std::vector<Endpoint> FindEndpoints(IAudioHal *hal, bool render, bool *none, std::vector<std::string> *formatless)
{
    std::vector<Endpoint> out;
    auto filters = host::AudioStack::FindFilters(render ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE);
    *none = filters.empty();
    formatless->clear();
    for (ULONG i = 0; hal && i < hal->GetStreamEngineCount(); ++i)
    {
        IStreamEngine *engine = nullptr;
        if (!NT_SUCCESS(hal->GetStreamEngine(i, &engine)) || !engine)
            break;
        if ((engine->GetDirection() == STREAM_DIRECTION_RENDER) != render)
            continue;
        WCHAR name[STREAM_ENGINE_NAME_BYTES / sizeof(WCHAR) + 1] = {};
        engine->GetName(name);
        Endpoint e;
        e.name = Narrow(std::u16string(reinterpret_cast<const char16_t *>(name)));
        e.engine = engine;
        if (!engine->GetFormatCount())
        {
            formatless->push_back(e.name);
            continue;
        }
        bool found = false;
        for (auto &f : filters)
            if (Lower(Narrow(f.name)) == Lower(e.name + "Wave"))
            {
                e.filter = f;
                found = true;
            }
        if (!found)
            continue;
        for (ULONG k = 0; k < engine->GetFormatCount(); ++k)
        {
            WAVEFORMATEXTENSIBLE w{};
            if (!NT_SUCCESS(engine->GetFormat(k, &w)))
                continue;
            e.formats.push_back(w);
            USHORT kind = FormatKind(&w);
            if (kind != WAVE_FORMAT_PCM && kind != WAVE_FORMAT_IEEE_FLOAT)
                continue;
            host::AudioFormat a;
            a.rate = w.Format.nSamplesPerSec;
            a.channels = w.Format.nChannels;
            a.container = w.Format.nChannels ? w.Format.nBlockAlign / w.Format.nChannels : 0;
            a.bits = w.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && w.Samples.wValidBitsPerSample
                         ? w.Samples.wValidBitsPerSample
                         : w.Format.wBitsPerSample;
            a.isFloat = kind == WAVE_FORMAT_IEEE_FLOAT;
            a.mask = w.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? w.dwChannelMask : 0;
            if (!a.rate || !a.channels || !a.container || a.bits > 8 * a.container)
                continue;
            e.pcm.push_back(a);
            e.pcmIndex.push_back(e.formats.size() - 1);
        }
        out.push_back(e);
    }
    return out;
}

// The format of a pin create request: the header and the engine's format.
std::vector<uint8_t> PinFormat(const WAVEFORMATEXTENSIBLE &w)
{
    std::vector<uint8_t> bytes(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE), 0);
    KSDATAFORMAT h{};
    h.FormatSize = (ULONG)bytes.size();
    h.SampleSize = w.Format.nBlockAlign;
    h.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    h.SubFormat = w.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? w.SubFormat : KSDATAFORMAT_SUBTYPE_PCM;
    h.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    memcpy(bytes.data(), &h, sizeof h);
    memcpy(bytes.data() + sizeof h, &w, sizeof w);
    return bytes;
}

// The streaming pin of a wave filter: the sink whose data flows the way asked.
ULONG StreamingPin(PFILE_OBJECT filter, bool render)
{
    host::FilterTopology t = host::AudioStack::Enumerate(filter);
    for (ULONG p = 0; p < t.pins.size(); ++p)
        if (t.pins[p].communication == KSPIN_COMMUNICATION_SINK &&
            t.pins[p].dataFlow == (ULONG)(render ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT))
            return p;
    return 0;
}

nlohmann::json FormatJson(const host::AudioFormat &f)
{
    return {{"rate", f.rate}, {"channels", f.channels}, {"bits", f.bits}};
}

// A progress line on stderr while a long run goes on (only on a terminal):
// every virtual second, and where the run ended.
struct Progress
{
    bool shown = isatty(STDERR_FILENO);
    double total = 0; // seconds
    void At(double seconds, bool end = false) const
    {
        if (!shown)
            return;
        fprintf(stderr, "\r%.1f of %.1f virtual seconds", seconds, total);
        if (end)
            fprintf(stderr, "\n");
    }
    void Period(ULONG period) const
    {
        if (period % 100 == 0)
            At(period * kPeriodMs / 1000.0);
    }
};

// A tone has no format of its own: it is made in the endpoint format
// nearest 48 kHz stereo 16-bit.
host::AudioFormat ToneFormat()
{
    host::AudioFormat f;
    f.rate = 48000;
    f.channels = 2;
    f.bits = 16;
    f.container = 2;
    return f;
}

// The format a tone of `hz` is made in: of the endpoint's formats whose rate
// is above twice the tone (a sine at or above half the rate comes out as
// another tone, or as silence), the one nearest 48 kHz stereo 16-bit. -1
// with the refusal, naming the highest tone the endpoint carries, when none
// is: an endpoint that offers no format at all is the caller's to refuse.
int ToneFormatIndex(const Endpoint &e, double hz, const char *direction, std::string *refusal)
{
    std::vector<host::AudioFormat> carrying;
    std::vector<size_t> at;
    uint32_t highest = 0;
    for (size_t k = 0; k < e.pcm.size(); ++k)
    {
        highest = std::max(highest, e.pcm[k].rate);
        if (e.pcm[k].rate > 2 * hz)
        {
            carrying.push_back(e.pcm[k]);
            at.push_back(k);
        }
    }
    if (carrying.empty())
    {
        char text[200];
        snprintf(text, sizeof text,
                 "a tone of %.10g Hz is more than the %s endpoint %s carries: its highest rate, %u Hz, carries tones "
                 "below %.10g Hz",
                 hz, direction, e.name.c_str(), highest, highest / 2.0);
        *refusal = text;
        return -1;
    }
    return (int)at[(size_t)host::NearestFormat(carrying, ToneFormat())];
}

// The endpoint the options name, or a failure already reported.
struct Chosen
{
    const Endpoint *endpoint = nullptr;
    int exit = kExitOk;
};
Chosen ChooseEndpoint(const std::vector<Endpoint> &list, bool none, const std::vector<std::string> &formatless,
                      testbed::Speed speed, const std::string &wanted, const char *direction)
{
    Chosen c;
    if ((none || list.empty()) && !formatless.empty())
    {
        std::string names;
        for (auto &n : formatless)
            names += (names.empty() ? "" : ", ") + n;
        c.exit = Fail(kExitRefused, std::string("the ") + direction + " endpoint" +
                                        (formatless.size() > 1 ? "s " : " ") + names + " of the device " +
                                        (formatless.size() > 1 ? "have" : "has") + " no format that fits at " +
                                        (speed == testbed::Speed::High ? "high" : "full") + " speed");
        return c;
    }
    if (none || list.empty())
    {
        c.exit = Fail(kExitRefused, std::string("the device has no ") + direction + " endpoint");
        return c;
    }
    if (wanted.empty())
    {
        c.endpoint = &list.front();
        return c;
    }
    std::string names;
    for (auto &e : list)
    {
        if (Lower(wanted) == Lower(e.name) || Lower(wanted) == Lower(Narrow(e.filter.name)))
            c.endpoint = &e;
        names += (names.empty() ? "" : ", ") + e.name;
    }
    if (!c.endpoint)
        c.exit = UsageError("no " + std::string(direction) + " endpoint named " + wanted + " (the device has " + names +
                            ")");
    return c;
}

// The shortest --seconds that gives one frame at `rate`, 1/rate rounded up
// to three significant digits, as text that reads back as that length.
std::string ShortestSeconds(uint32_t rate)
{
    const double exact = 1.0 / rate;
    const double step = std::pow(10.0, std::floor(std::log10(exact)) - 2);
    char text[32];
    snprintf(text, sizeof text, "%.3g", std::ceil(exact / step) * step);
    // Should rounding leave it short after all, every digit reads back.
    if (strtod(text, nullptr) * rate < 1 - 1e-9)
        snprintf(text, sizeof text, "%.17g", exact);
    return text;
}

// The frames of a length asked with --seconds at a rate; 0 with a message
// when it is shorter than one frame.
uint64_t FramesAsked(double seconds, uint32_t rate, std::string *error)
{
    if (seconds * rate >= 1 - 1e-9)
        return (uint64_t)std::max<long long>(1, std::llround(seconds * rate));
    char text[200];
    snprintf(text, sizeof text,
             "--seconds %.10g is shorter than one frame: at %u Hz a run lasts at least 1/%u of a second; give "
             "--seconds %s or more",
             seconds, rate, rate, ShortestSeconds(rate).c_str());
    *error = text;
    return 0;
}

// The line of a pin that did not run: its status, and the last line the
// driver traced since `logMark` (the log's length before the run), if any.
std::string DidNotRun(const char *pin, NTSTATUS status, size_t logMark)
{
    std::string line = std::string("the ") + pin + " pin did not run (status " + Hex32((uint32_t)status) + ")";
    std::string log = standin::DbgLog();
    if (log.size() > logMark)
    {
        log = log.substr(logMark);
        while (!log.empty() && (log.back() == '\n' || log.back() == '\r'))
            log.pop_back();
        size_t at = log.rfind('\n');
        std::string last = at == std::string::npos ? log : log.substr(at + 1);
        if (!last.empty())
            line += ": the driver says \"" + last + "\"";
    }
    return line;
}

// What the device's OUT endpoint receives while a pin streams the engine
// format `w` (`pin` as the host sees it): the format of the alternate setting
// the engine streams it through. A family's engine may offer other channels
// than its setting carries (its effects mix them down), so the device's
// frames are the setting's: its channels and sample width, at the pin's rate.
host::AudioFormat DeviceOutFormat(testbed::VirtualDevice &device, const Endpoint &e, const WAVEFORMATEXTENSIBLE &w,
                                  const host::AudioFormat &pin)
{
    auto *stream = static_cast<CUsbIsoStream *>(static_cast<CStreamEngine *>(e.engine));
    WAVEFORMATEXTENSIBLE f = w;
    UCHAR alt = 0;
    if (!NT_SUCCESS(stream->FindAltSetting(&f, &alt)))
        return pin;
    auto setting = device.FormatOf((uint8_t)stream->GetInterfaceNumber(), alt);
    if (!setting || (setting->channels == pin.channels && setting->bytesPerSample == pin.container))
        return pin;
    host::AudioFormat out;
    out.rate = pin.rate;
    out.channels = setting->channels;
    out.container = setting->bytesPerSample;
    out.bits = setting->bitResolution && setting->bitResolution <= 8 * setting->bytesPerSample
                   ? setting->bitResolution
                   : 8 * setting->bytesPerSample;
    return out;
}

// The frames the device has taken at its OUT endpoint so far.
uint64_t FramesTaken(testbed::VirtualDevice &device)
{
    uint64_t taken = 0;
    for (auto &r : device.StreamReports())
        if (!r.in)
            taken = std::max(taken, r.stats.receivedFrames);
    return taken;
}
} // namespace

int RunPlay(const CommonOptions &options, const PlayOptions &play)
{
    std::string error;
    int container = 0;
    if (!play.deviceOut.empty() && !AudioFileOut::ContainerFor(play.deviceOut, &container, &error))
        return UsageError(error);
    Source source;
    if (!OpenSource(play.source, &source, &error))
        return UsageError(error);
    source.repeat = play.seconds > 0;
    std::vector<FileRole> inputs, outputs;
    if (!source.tone)
        inputs.push_back({"the audio file", source.path});
    if (!play.deviceOut.empty())
        outputs.push_back({"--device-out", play.deviceOut});
    if (!PrepareMachine(options, &error, inputs, outputs))
        return UsageError(error);
    // What reaches the device's OUT endpoint goes to the file as it comes;
    // a write that fails ends the run as an interrupt does.
    AudioFileOut out;
    if (!play.deviceOut.empty() && !out.Claim(play.deviceOut, &error))
        return UsageError(error);
    CatchInterrupts();
    Bringup b = BringUp(options, &error);
    if (!b.session)
        return UsageError(error);
    auto finish = [&](int status) {
        size_t leaks = b.session->Close();
        b.session.reset();
        return FinishMachine(options, leaks ? kExitVerifier : status);
    };
    if (!b.started)
        return finish(Fail(kExitRefused, StartFailure(b), b.startStatus));
    testbed::VirtualDevice &device = b.session->Device();
    device.SetClockPpm(play.drift);
    device.SetJitterPpm(play.jitter);
    IAudioHal *hal = GetAdapterExtension(b.session->Fdo())->pDevice;
    bool none = false;
    std::vector<std::string> formatless;
    std::vector<Endpoint> endpoints = FindEndpoints(hal, true, &none, &formatless);
    Chosen chosen = ChooseEndpoint(endpoints, none, formatless, device.Definition().speed, play.engine, "render");
    if (!chosen.endpoint)
        return finish(chosen.exit);
    const Endpoint &ep = *chosen.endpoint;

    // The device format nearest the file's; a tone is made in one that carries it.
    int pick = -1;
    if (!ep.pcm.empty())
    {
        if (source.tone)
        {
            if ((pick = ToneFormatIndex(ep, source.hz, "render", &error)) < 0)
                return finish(UsageError(error));
            source.format = ep.pcm[(size_t)pick];
        }
        else
            pick = host::NearestFormat(ep.pcm, source.format);
    }
    if (pick < 0)
        return finish(Fail(kExitRefused, source.Describe() + ", which no format of " + ep.name +
                                             " takes; its formats: " + FormatsLine(ep)));
    const host::AudioFormat &target = ep.pcm[(size_t)pick];
    const WAVEFORMATEXTENSIBLE &engineFormat = ep.formats[ep.pcmIndex[(size_t)pick]];
    const uint64_t block = target.BlockAlign();
    // The frames asked, in the device's format: the seconds asked, a tone's
    // one second, or (0 until it ends) the file once.
    uint64_t asked = source.tone ? target.rate : 0;
    if (play.seconds > 0 && !(asked = FramesAsked(play.seconds, target.rate, &error)))
        return finish(UsageError(error));
    const bool askedKnown = asked > 0;
    host::FormatConverter converter(source.format, target);
    if (!converter.Error().empty())
        return finish(Fail(kExitRefused, converter.Error()));

    const host::AudioFormat deviceFormat = DeviceOutFormat(device, ep, engineFormat, target);
    if (!play.deviceOut.empty())
    {
        if (!out.Open(deviceFormat, &error))
            return finish(UsageError(error));
        device.CaptureOut(SIZE_MAX);
    }
    bool writeFailed = false;
    auto drainOut = [&] {
        if (play.deviceOut.empty() || writeFailed)
            return;
        testbed::Bytes piece = device.TakeCapturedOut();
        if (!piece.empty())
            writeFailed = !out.Write(piece.data(), piece.size());
    };

    NTSTATUS status;
    PFILE_OBJECT filter = host::AudioStack::OpenFilter(ep.filter.pdo, ep.filter.name, &status);
    if (!filter)
        return finish(Fail(kExitRefused, "cannot open the filter " + Narrow(ep.filter.name), status));
    auto format = PinFormat(engineFormat);
    PFILE_OBJECT pin =
        host::AudioStack::OpenPin(filter, StreamingPin(filter, true), format.data(), (ULONG)format.size(), &status);
    if (!pin)
    {
        host::AudioStack::Close(filter);
        return finish(Fail(kExitRefused, "the render pin refused " + target.Text(), status));
    }

    const ULONG bytesPerSecond = target.rate * target.BlockAlign();
    // The engine writes kLeadPeriods ahead of the position. The driver's
    // first URBs carry the ring's end (silence) before the frames written at
    // its start, and fewer frames than that lead (more would carry frames
    // not yet written): once the device has taken the frames asked and the
    // lead, it has taken every frame asked. The run ends then.
    const uint64_t leadFrames = (uint64_t)target.rate * kLeadPeriods * kPeriodMs / 1000;
    // It gives up when the device has not taken them in a quarter more than
    // their time and a second (a clock far off, a device that stopped).
    const double nominalFrames =
        askedKnown ? (double)asked : (double)source.frames * target.rate / std::max<uint32_t>(source.format.rate, 1);
    const double nominalPeriods = std::ceil((nominalFrames + leadFrames) * 1000 / target.rate / kPeriodMs);
    const ULONG periods =
        (ULONG)std::min<double>(nominalPeriods * 1.25 + kTailPeriods, std::numeric_limits<ULONG>::max());

    // The converted audio, produced as the engine asks for it; silence after
    // the frames asked, or after the file's end.
    std::vector<uint8_t> pending;
    size_t pendingAt = 0;
    bool ended = false;
    uint64_t produced = 0; // bytes of audio handed to the engine
    std::vector<double> chunk(4096 * source.format.channels);
    uint8_t silence = !target.isFloat && target.container == 1 ? 0x80 : 0;
    auto fill = [&](uint8_t *bytes, ULONG count) -> ULONG {
        while (pending.size() - pendingAt < count && !ended)
        {
            pending.erase(pending.begin(), pending.begin() + (long)pendingAt);
            pendingAt = 0;
            size_t n = source.Read(chunk.data(), 4096);
            if (n)
                converter.Convert(chunk.data(), n, &pending);
            else
            {
                converter.Flush(&pending);
                ended = true;
            }
        }
        ULONG have = (ULONG)std::min<size_t>(count, pending.size() - pendingAt);
        if (have)
            memcpy(bytes, pending.data() + pendingAt, have);
        pendingAt += have;
        return have;
    };
    // A tone of a whole number of hertz that needs no conversion repeats
    // every rate / gcd(rate, hz) frames: one cycle is made and then copied,
    // so that a long run costs the device and the driver, not the sine.
    std::vector<uint8_t> cycle;
    if (source.tone && converter.Steps().empty() && source.hz == std::floor(source.hz))
    {
        uint64_t frames = target.rate / std::gcd<uint64_t>(target.rate, (uint64_t)source.hz);
        std::vector<double> one(frames * source.format.channels);
        source.Read(one.data(), frames);
        converter.Convert(one.data(), frames, &cycle);
        if (cycle.size() != frames * target.BlockAlign())
        {
            cycle.clear(); // made sample by sample after all
            source.index = 0;
        }
    }
    auto write = [&](ULONGLONG offset, uint8_t *bytes, ULONG count) {
        ULONG audio = count;
        if (askedKnown)
            audio = (ULONG)std::min<uint64_t>(count, offset < asked * block ? asked * block - offset : 0);
        if (cycle.empty())
            audio = fill(bytes, audio);
        else
            for (ULONG done = 0; done < audio;)
            {
                size_t at = (size_t)((offset + done) % cycle.size());
                ULONG piece = (ULONG)std::min<size_t>(audio - done, cycle.size() - at);
                memcpy(bytes + done, cycle.data() + at, piece);
                done += piece;
            }
        produced += audio;
        memset(bytes + audio, silence, count - audio);
    };
    // Every frame asked is written: the frames asked, or the file to its end.
    auto allWritten = [&] { return askedKnown ? produced >= asked * block : ended && pendingAt == pending.size(); };
    host::WaveEngine engine(pin, true, bytesPerSecond);
    engine.SetWriteAhead(kLeadPeriods, silence);
    Progress progress;
    progress.total = nominalFrames / target.rate;
    bool delivered = false;
    engine.SetPeriodHook([&](ULONG period) {
        drainOut();
        progress.Period(period);
        delivered = allWritten() && FramesTaken(device) >= produced / block + leadFrames;
        if (delivered || writeFailed || Interrupted())
            engine.RequestStop();
    });
    if (Interrupted())
        engine.RequestStop();
    const size_t logMark = standin::DbgLog().size();
    ULONGLONG virtualStart = standin::Now();
    auto realStart = std::chrono::steady_clock::now();
    status = engine.Run(kPeriodMs, periods, write);
    double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    double virtualSeconds = (double)(standin::Now() - virtualStart) / standin::kSecond;
    progress.At(engine.Result().periods * kPeriodMs / 1000.0, true);
    host::AudioStack::Close(pin);
    host::AudioStack::Close(filter);
    drainOut();
    writeFailed |= !out.Close();
    if (!NT_SUCCESS(status))
        return finish(Fail(kExitRefused, DidNotRun("render", status, logMark), status));
    if (writeFailed)
        return finish(Fail(kExitRefused, "cannot write " + play.deviceOut + ": " + out.Error()));

    // What the device saw on the OUT endpoint that played.
    testbed::StreamStats stats;
    for (auto &r : device.StreamReports())
        if (!r.in && r.stats.packets > stats.packets)
            stats = r.stats;
    const auto &result = engine.Result();
    const bool interrupted = Interrupted();
    nlohmann::json j;
    j["endpoint"] = Narrow(ep.filter.name);
    j["source"] = source.tone ? "tone" : source.path;
    j["format"] = FormatJson(source.format);
    j["device_format"] = FormatJson(target);
    j["converted"] = converter.Steps();
    j["frames_played"] = stats.receivedFrames;
    j["underruns"] = stats.underruns;
    j["overruns"] = stats.overruns;
    j["fifo_min_frames"] = stats.fifoMinFrames;
    j["fifo_max_frames"] = stats.fifoMaxFrames;
    j["feedback_min_hz"] = stats.feedbackReports ? nlohmann::json(stats.feedbackMinHz) : nlohmann::json(nullptr);
    j["feedback_max_hz"] = stats.feedbackReports ? nlohmann::json(stats.feedbackMaxHz) : nlohmann::json(nullptr);
    j["final_position"] = result.position;
    j["host_stalls"] = result.stalls;
    j["host_jumps"] = result.jumps;
    j["virtual_seconds"] = virtualSeconds;
    j["real_seconds"] = realSeconds;
    if (!play.deviceOut.empty())
    {
        j["device_out_frames"] = out.Frames();
        j["device_out_format"] = FormatJson(deviceFormat);
    }
    j["interrupted"] = interrupted;
    if (options.json)
        PrintJson(j);
    else
    {
        std::cout << "Endpoint  " << Narrow(ep.filter.name) << "\n";
        std::cout << "Source    " << source.Describe() << "\n";
        std::cout << "Device    " << target.Text() << "\n";
        std::string steps;
        for (auto &s : converter.Steps())
            steps += (steps.empty() ? "" : "; ") + s;
        std::cout << "Converted " << (steps.empty() ? "nothing" : steps) << "\n";
        char line[256];
        snprintf(line, sizeof line, "Played    %llu frames in %.3f virtual seconds (%.3f s real)%s\n",
                 (unsigned long long)stats.receivedFrames, virtualSeconds, realSeconds,
                 interrupted ? ", interrupted" : "");
        std::cout << line;
        snprintf(line, sizeof line, "FIFO      %.1f to %.1f frames, %llu underruns, %llu overruns\n",
                 stats.fifoMinFrames, stats.fifoMaxFrames, (unsigned long long)stats.underruns,
                 (unsigned long long)stats.overruns);
        std::cout << line;
        if (stats.feedbackReports)
        {
            snprintf(line, sizeof line, "Feedback  %.3f to %.3f Hz\n", stats.feedbackMinHz, stats.feedbackMaxHz);
            std::cout << line;
        }
        std::cout << "Position  byte " << result.position << " of the host's cyclic buffer (host stalls "
                  << result.stalls << ", jumps " << result.jumps << ")\n";
        if (!play.deviceOut.empty())
            std::cout << "Out       " << out.Frames() << " frames of " << deviceFormat.Text() << " to " << play.deviceOut
                      << " (" << out.Describe() << ")\n";
    }
    if (!interrupted && !delivered)
        return finish(Fail(kExitRefused, "the device took " + std::to_string(stats.receivedFrames) +
                                             " frames before the run gave up; it needs the " +
                                             std::to_string(produced / block) + " asked after at most " +
                                             std::to_string(leadFrames) + " of silence"));
    return finish(interrupted ? kExitInterrupted : kExitOk);
}

int RunRecord(const CommonOptions &options, const RecordOptions &record)
{
    std::string error;
    int container = 0;
    if (!AudioFileOut::ContainerFor(record.out, &container, &error))
        return UsageError(error);
    Source source;
    if (!OpenSource(record.source.empty() ? "tone:1000" : record.source, &source, &error))
        return UsageError(error);
    // The source file is read whole before the recording is opened, but a
    // recording over it would still replace it.
    std::vector<FileRole> inputs;
    if (!source.tone)
        inputs.push_back({"the source file", source.path});
    AudioFileOut out;
    if (!PrepareMachine(options, &error, inputs, {{"the recording", record.out}}) || !out.Claim(record.out, &error))
        return UsageError(error);
    CatchInterrupts();
    Bringup b = BringUp(options, &error);
    if (!b.session)
        return UsageError(error);
    auto finish = [&](int status) {
        size_t leaks = b.session->Close();
        b.session.reset();
        return FinishMachine(options, leaks ? kExitVerifier : status);
    };
    if (!b.started)
        return finish(Fail(kExitRefused, StartFailure(b), b.startStatus));
    testbed::VirtualDevice &device = b.session->Device();
    IAudioHal *hal = GetAdapterExtension(b.session->Fdo())->pDevice;
    bool none = false;
    std::vector<std::string> formatless;
    std::vector<Endpoint> endpoints = FindEndpoints(hal, false, &none, &formatless);
    Chosen chosen = ChooseEndpoint(endpoints, none, formatless, device.Definition().speed, record.engine, "capture");
    if (!chosen.endpoint)
        return finish(chosen.exit);
    const Endpoint &ep = *chosen.endpoint;
    int pick = ep.pcm.empty() ? -1
               : source.tone  ? ToneFormatIndex(ep, source.hz, "capture", &error)
                              : host::NearestFormat(ep.pcm, source.format);
    if (pick < 0 && source.tone && !ep.pcm.empty())
        return finish(UsageError(error));
    if (pick < 0)
        return finish(Fail(kExitRefused, source.Describe() + ", which no format of " + ep.name +
                                             " takes; its formats: " + FormatsLine(ep)));
    const host::AudioFormat &target = ep.pcm[(size_t)pick];
    const uint64_t block = target.BlockAlign();
    // The recording's length in frames: the seconds asked, else the source
    // file's length (in the recording's format), a tone's one second.
    uint64_t wantedFrames = target.rate;
    if (record.seconds > 0 && !(wantedFrames = FramesAsked(record.seconds, target.rate, &error)))
        return finish(UsageError(error));

    // The device sends the source: its own full-scale sine, or the file in
    // the recording's format, repeated.
    if (source.tone)
        device.SetInSource(testbed::InSource::Tone, source.hz, 1.0);
    else
    {
        host::FormatConverter converter(source.format, target);
        if (!converter.Error().empty())
            return finish(Fail(kExitRefused, converter.Error()));
        std::vector<uint8_t> samples;
        std::vector<double> chunk(4096 * source.format.channels);
        while (size_t n = source.Read(chunk.data(), 4096))
            converter.Convert(chunk.data(), n, &samples);
        converter.Flush(&samples);
        if (record.seconds <= 0)
            wantedFrames = samples.size() / block;
        device.SetInSamples(std::move(samples));
        device.SetInSource(testbed::InSource::Samples);
    }

    if (!out.Open(target, &error))
        return finish(UsageError(error));
    NTSTATUS status;
    PFILE_OBJECT filter = host::AudioStack::OpenFilter(ep.filter.pdo, ep.filter.name, &status);
    PFILE_OBJECT pin = nullptr;
    if (filter)
    {
        auto format = PinFormat(ep.formats[ep.pcmIndex[(size_t)pick]]);
        pin = host::AudioStack::OpenPin(filter, StreamingPin(filter, false), format.data(), (ULONG)format.size(),
                                        &status);
    }
    if (!pin)
    {
        host::AudioStack::Close(filter);
        return finish(Fail(kExitRefused, "the capture pin refused " + target.Text(), status));
    }
    ULONG bytesPerSecond = target.rate * target.BlockAlign();
    // The run lasts until the recording holds its frames: the capture
    // pipeline hands them over a little after the device sends them.
    const uint64_t wantedBytes = wantedFrames * block;
    const uint64_t nominalPeriods = (wantedFrames * 1000 / target.rate + kPeriodMs - 1) / kPeriodMs;
    ULONG periods = (ULONG)std::min<uint64_t>(nominalPeriods + kTailPeriods, std::numeric_limits<ULONG>::max());
    uint64_t bytes = 0;
    bool writeFailed = false;
    host::WaveEngine engine(pin, false, bytesPerSecond);
    Progress progress;
    progress.total = (double)wantedFrames / target.rate;
    engine.SetPeriodHook([&](ULONG period) {
        progress.Period(period);
        if (bytes >= wantedBytes || writeFailed || Interrupted())
            engine.RequestStop();
    });
    if (Interrupted())
        engine.RequestStop();
    const size_t logMark = standin::DbgLog().size();
    ULONGLONG virtualStart = standin::Now();
    auto realStart = std::chrono::steady_clock::now();
    // A write that fails ends the run as an interrupt does.
    status = engine.Run(kPeriodMs, periods, [&](ULONGLONG, uint8_t *data, ULONG count) {
        count = (ULONG)std::min<uint64_t>(count, wantedBytes - bytes);
        if (count && !writeFailed)
            writeFailed = !out.Write(data, count);
        bytes += count;
    });
    double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    double virtualSeconds = (double)(standin::Now() - virtualStart) / standin::kSecond;
    progress.At((double)(bytes / block) / target.rate, true);
    host::AudioStack::Close(pin);
    host::AudioStack::Close(filter);
    writeFailed |= !out.Close();
    if (!NT_SUCCESS(status))
        return finish(Fail(kExitRefused, DidNotRun("capture", status, logMark), status));
    if (writeFailed)
        return finish(Fail(kExitRefused, "cannot write " + record.out + ": " + out.Error()));
    const bool interrupted = Interrupted();
    const uint64_t frames = bytes / block;
    const auto &result = engine.Result();
    nlohmann::json j;
    j["endpoint"] = Narrow(ep.filter.name);
    j["source"] = source.tone ? "tone" : source.path;
    j["format"] = FormatJson(target);
    j["file_format"] = out.Describe();
    j["frames_recorded"] = frames;
    // Periods where the position ran further than the engine could read in
    // time (more than two periods): audio the ring may have overwritten.
    j["overruns"] = result.jumps;
    j["host_stalls"] = result.stalls;
    j["virtual_seconds"] = virtualSeconds;
    j["real_seconds"] = realSeconds;
    j["interrupted"] = interrupted;
    if (options.json)
        PrintJson(j);
    else
    {
        std::cout << "Endpoint  " << Narrow(ep.filter.name) << "\n";
        std::cout << "Source    " << source.Describe() << "\n";
        std::cout << "Format    " << target.Text() << "\n";
        char line[160];
        snprintf(line, sizeof line, "Recorded  %llu frames in %.3f virtual seconds (%.3f s real)%s to ",
                 (unsigned long long)frames, virtualSeconds, realSeconds, interrupted ? ", interrupted," : "");
        std::cout << line << record.out << " (" << out.Describe() << ")\n";
        std::cout << "Overruns  " << result.jumps << " (host stalls " << result.stalls << ")\n";
    }
    if (!interrupted && frames < wantedFrames)
        return finish(Fail(kExitRefused, "the capture pin delivered " + std::to_string(frames) + " of " +
                                             std::to_string(wantedFrames) + " frames"));
    return finish(interrupted ? kExitInterrupted : kExitOk);
}
} // namespace uacsim
