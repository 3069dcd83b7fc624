// uacsim under the inputs a newcomer gives it: unreadable and endless device
// files, numbers that are no numbers, a run interrupted by a signal (the file
// it wrote read back by libsndfile), recordings of an exact length in every
// container the file name asks for, levels far out of range, a channel the
// node does not have, the ASIO sample type of a device with a 24-bit-only
// capture, a loopback on a one-direction device, JSON for failures, and the
// driver's own words for a device it refuses.
#include "support/verifier_check.h"
#include "testbed/device/descriptors.h"
#include "uacsim/tool_run.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using uacsimtest::Temp;
using uacsimtest::ToolRun;
using uacsimtest::Data;
using uacsimtest::Uacsim;

// A file of distinct integer samples (a counter, at the top of each 32-bit
// value as libsndfile takes them) in the width `subtype` keeps whole.
std::string WriteCounter(const std::string &name, int rate, int channels, int frames, int subtype,
                         std::vector<int> *samples)
{
    const int bits = subtype == SF_FORMAT_PCM_24 ? 24 : 16;
    samples->resize((size_t)frames * channels);
    for (size_t i = 0; i < samples->size(); ++i)
    {
        long range = 1L << bits;
        long v = (long)((i * 40503 + 7) % (size_t)range) - range / 2;
        (*samples)[i] = (int)(v * (1L << (32 - bits)));
    }
    std::string path = Temp(name);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (f)
    {
        sf_writef_int(f, samples->data(), frames);
        sf_close(f);
    }
    return path;
}

struct Audio
{
    bool opened = false;
    SF_INFO info{};
    std::vector<int> samples;
};

// A file as libsndfile reads it: its header's format and every sample.
Audio ReadAudio(const std::string &path)
{
    Audio a;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &a.info);
    if (!f)
        return a;
    a.opened = true;
    a.samples.resize((size_t)a.info.frames * a.info.channels);
    sf_count_t got = sf_readf_int(f, a.samples.data(), a.info.frames);
    a.samples.resize((size_t)got * a.info.channels);
    sf_close(f);
    return a;
}

// Where the recording first differs from the source repeated from its first
// frame (-1: nowhere).
long FirstDifference(const std::vector<int> &recorded, const std::vector<int> &source)
{
    for (size_t i = 0; i < recorded.size(); ++i)
        if (recorded[i] != source[i % source.size()])
            return (long)i;
    return -1;
}

bool OneLineError(const ToolRun &r)
{
    return r.err.rfind("uacsim: ", 0) == 0 && std::count(r.err.begin(), r.err.end(), '\n') == 1;
}

class Robustness : public uactest::Test
{
};

// The tool run with its error output on a terminal, as a person runs it, and
// sent `signal` once its progress line shows the run going; it writes its
// summary on its standard output.
struct Interrupted
{
    int exit = -1;
    bool sawProgress = false;
    std::string out, terminal;
};
Interrupted RunAndInterrupt(const std::vector<std::string> &args, int signal)
{
    Interrupted r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master))
        return r;
    std::string slaveName = ptsname(master);
    int out[2];
    if (pipe(out))
        return r;
    std::vector<std::string> all = {UACSIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        dup2(slave, STDERR_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    // The progress line is the handshake; the deadline only keeps a tool
    // that never shows one from holding the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool signalled = false, outOpen = true;
    char buffer[4096];
    while (outOpen)
    {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
        poll(fds, 2, 100);
        if (fds[1].revents & POLLIN)
        {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                r.terminal.append(buffer, (size_t)n);
        }
        if (fds[0].revents & (POLLIN | POLLHUP))
        {
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n > 0)
                r.out.append(buffer, (size_t)n);
            else
                outOpen = false;
        }
        if (!signalled)
        {
            r.sawProgress = r.terminal.find("virtual seconds") != std::string::npos;
            if (r.sawProgress || std::chrono::steady_clock::now() > deadline)
            {
                kill(pid, signal);
                signalled = true;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(out[0]);
    close(master);
    return r;
}
} // namespace

// Every bad input is one line on stderr and exit status 2, nothing on
// stdout, and the line says what was wrong.
TEST_F(Robustness, BadInputIsAOneLineErrorThatSaysWhatIsWrong)
{
    std::string directory = Temp("device-directory");
    std::filesystem::create_directories(directory);
    std::string mp3 = Temp("out.mp3");
    std::filesystem::remove(mp3);
    struct Case
    {
        std::string args;
        const char *says;
    } cases[] = {
        // A device file that is a directory, that cannot be read, that never ends.
        {"describe --device " + directory, "is a directory"},
        {"play tone:1000 --device " + directory, "is a directory"},
        {"describe --registry " + directory, "is a directory"},
        {"describe --device /proc/self/mem", "cannot read"},
        {"describe --device /dev/zero", "longer than a descriptors file can be"},
        {"record " + Temp("x.wav") + " --device /dev/zero", "longer than a descriptors file can be"},
        // Numbers that are none, or past what a run can count.
        {"play tone:1000 --seconds nan", "not a finite number"},
        {"play tone:1000 --seconds inf", "not a finite number"},
        {"play tone:1000 --seconds 1e18", "at most 40000000"},
        {"play tone:1000 --seconds abc", "not a number"},
        {"record " + Temp("x.wav") + " --seconds -inf", "not a finite number"},
        {"record " + Temp("x.wav") + " --seconds 1e300", "out of range"},
        {"play tone:1000 --drift nan", "not a finite number"},
        {"play tone:1000 --jitter inf", "not a finite number"},
        {"asio --seconds nan", "not a finite number"},
        {"asio --seconds 1e18", "from 0.01 to 3600"},
        {"asio --rate nan", "not a whole number"},
        {"asio --latency nan", "not a whole number"},
        {"play tone:1e9", "at most 1000000 Hz"},
        {"play tone:nan", "number of hertz"},
        // A command that does not exist is named.
        {"bogus", "unknown command \"bogus\""},
        // A recording's container comes from its name: one the tool cannot
        // write is refused before the device starts.
        {"record " + mp3, ".flac"},
        // A loopback needs ASIO endpoints both ways.
        {"asio --loopback --device uac2-asio", "only play"},
        {"asio --loopback --device uac2-asio-3c42", "only record"},
        // A channel the node does not have.
        {"control --device uac2-headset 2 level:7 -3", "has 2 channels"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args);
        // An endless input must neither hold the test nor fill the memory:
        // the tool answers each in well under a second, and gets ten.
        ToolRun r = Uacsim(c.args, 10);
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_TRUE(OneLineError(r)) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        // A range in words, never a number of hundreds of digits.
        EXPECT_LT(r.err.size(), 300u) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(mp3));
    std::filesystem::remove(directory);
}

// SIGINT or SIGTERM in the middle of a long run: the device stops as at the
// end, the file holds what was done with its header saying so, the summary
// is printed and the exit status is 130.
TEST_F(Robustness, AnInterruptedRunKeepsWhatItDid)
{
    std::vector<int> source;
    std::string counter = WriteCounter("interrupt-source.wav", 48000, 1, 4800, SF_FORMAT_PCM_16, &source);
    std::string recording = Temp("interrupted.wav"), deviceOut = Temp("interrupted-out.wav");
    struct Case
    {
        std::vector<std::string> args;
        int signal;
        std::string file;      // the file written, "" for none
        const char *framesKey; // the summary's count of the file's frames
    } cases[] = {
        {{"record", recording, "--source", counter, "--seconds", "3600", "--json"},
         SIGINT,
         recording,
         "frames_recorded"},
        {{"record", recording, "--source", counter, "--seconds", "3600", "--json"},
         SIGTERM,
         recording,
         "frames_recorded"},
        {{"play", "tone:1000", "--seconds", "3600", "--device-out", deviceOut, "--json"},
         SIGINT,
         deviceOut,
         "frames_played"},
        {{"asio", "--device", "uac1-asio", "--seconds", "3600", "--json"}, SIGINT, "", nullptr},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args[0] + " signal " + std::to_string(c.signal));
        // A failed assertion ends this case only.
        [&] {
            if (!c.file.empty())
                std::filesystem::remove(c.file);
            Interrupted r = RunAndInterrupt(c.args, c.signal);
            EXPECT_TRUE(r.sawProgress) << r.terminal;
            EXPECT_EQ(r.exit, 130) << r.terminal;
            auto j = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out << r.terminal;
            EXPECT_EQ(j["interrupted"], true);
            ASSERT_TRUE(j.contains("virtual_seconds"));
            double seconds = j["virtual_seconds"].get<double>();
            EXPECT_GE(seconds, 1.0); // the progress line came after a virtual second
            EXPECT_LT(seconds, 3600.0);
            if (c.file.empty())
            {
                // ASIO: the buffers done, no more than the time streamed holds.
                uint64_t switches = j["buffer_switches"], frames = j["buffer_frames"];
                EXPECT_GT(switches, 0u);
                EXPECT_LE(switches * frames, (uint64_t)(seconds * 48000) + frames);
                return;
            }
            Audio a = ReadAudio(c.file);
            ASSERT_TRUE(a.opened) << c.file << ": " << sf_strerror(nullptr);
            EXPECT_EQ((a.info.format & SF_FORMAT_TYPEMASK), SF_FORMAT_WAV);
            uint64_t frames = j[c.framesKey];
            EXPECT_EQ((uint64_t)a.info.frames, frames);
            EXPECT_GE(a.info.frames, 48000 / 2);
            if (c.args[0] == "record")
            {
                // The source from its first frame, repeated, sample for sample.
                EXPECT_EQ(a.info.channels, 1);
                EXPECT_EQ(FirstDifference(a.samples, source), -1);
            }
            else
            {
                // 15 ms of silence (the host's cyclic buffer read before the
                // first write), then a full-scale 1 kHz sine in 16 bits: each
                // sample the sine's value rounded (either way at a half).
                ASSERT_EQ(a.info.channels, 2);
                const size_t lead = 48 * 15;
                size_t wrong = 0;
                for (size_t f = 0; f < 48000 && f < (size_t)a.info.frames; ++f)
                {
                    double want = f < lead ? 0 : 32767 * std::sin(2 * M_PI * 1000.0 * (double)(f - lead) / 48000);
                    for (int ch = 0; ch < 2; ++ch)
                        wrong += std::fabs(a.samples[2 * f + ch] / 65536.0 - want) > 0.5 + 1e-6;
                }
                EXPECT_EQ(wrong, 0u);
            }
            std::filesystem::remove(c.file);
        }();
    }
    std::filesystem::remove(counter);
}

// A recording holds exactly the frames of the seconds asked, at 48 and
// 44.1 kHz: with a file as the device's source, the file's frames from the
// first, repeated, bit for bit.
TEST_F(Robustness, ARecordingHoldsTheFramesAsked)
{
    struct Case
    {
        const char *device;
        int rate;
        const char *seconds;
        long frames;
    } cases[] = {
        {"uac2-headset", 48000, "2", 96000},
        {"uac1-headset", 44100, "3", 132300},
        {"uac1-headset", 44100, "0.1234", 5442},
        {"uac2-headset", 48000, "0.01", 480},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.device) + " " + c.seconds + " s");
        // A failed assertion ends this case only.
        [&] {
            std::vector<int> source;
            std::string in = WriteCounter("length-source.wav", c.rate, 1, c.rate * 7 / 10, SF_FORMAT_PCM_16, &source);
            std::string out = Temp("length.wav");
            ToolRun r = Uacsim("record " + out + " --source " + in + " --seconds " + c.seconds + " --json --device " +
                               c.device);
            ASSERT_EQ(r.exit, 0) << r.err;
            Audio a = ReadAudio(out);
            ASSERT_TRUE(a.opened);
            EXPECT_EQ(a.info.samplerate, c.rate);
            EXPECT_EQ(a.info.frames, c.frames);
            EXPECT_EQ(FirstDifference(a.samples, source), -1);
            auto j = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out;
            EXPECT_EQ(j["frames_recorded"], c.frames);
            // A tone: the seconds at the device's rate as well.
            r = Uacsim("record " + out + " --seconds " + c.seconds + " --device " + c.device);
            ASSERT_EQ(r.exit, 0) << r.err;
            a = ReadAudio(out);
            EXPECT_EQ(a.info.frames, std::lround(std::stod(c.seconds) * a.info.samplerate));
            std::filesystem::remove(in);
            std::filesystem::remove(out);
        }();
    }
}

// The container and encoding of a recording follow its name, in the device's
// sample width where the container holds it; libsndfile reads back the
// format, the length, and (lossless) every sample.
TEST_F(Robustness, ARecordingIsWrittenInTheFormatItsNameAsks)
{
    struct Case
    {
        const char *extension;
        const char *device;
        int subtype; // of the source and of the device's format
        int major, encoding;
    } cases[] = {
        {".wav", "uac2-headset", SF_FORMAT_PCM_16, SF_FORMAT_WAV, SF_FORMAT_PCM_16},
        {".flac", "uac2-headset", SF_FORMAT_PCM_16, SF_FORMAT_FLAC, SF_FORMAT_PCM_16},
        {".ogg", "uac2-headset", SF_FORMAT_PCM_16, SF_FORMAT_OGG, SF_FORMAT_VORBIS},
        {".aiff", "uac2-headset", SF_FORMAT_PCM_16, SF_FORMAT_AIFF, SF_FORMAT_PCM_16},
        {".w64", "uac2-headset", SF_FORMAT_PCM_16, SF_FORMAT_W64, SF_FORMAT_PCM_16},
        {".caf", "uac2-headset", SF_FORMAT_PCM_16, SF_FORMAT_CAF, SF_FORMAT_PCM_16},
        {".rf64", "uac2-headset", SF_FORMAT_PCM_16, SF_FORMAT_RF64, SF_FORMAT_PCM_16},
        {".FLAC", "uac2-asio", SF_FORMAT_PCM_24, SF_FORMAT_FLAC, SF_FORMAT_PCM_24},
        {".aif", "uac2-asio", SF_FORMAT_PCM_24, SF_FORMAT_AIFF, SF_FORMAT_PCM_24},
        {".caf", "uac2-asio", SF_FORMAT_PCM_24, SF_FORMAT_CAF, SF_FORMAT_PCM_24},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.device) + " " + c.extension);
        // A failed assertion ends this case only.
        [&] {
            const int channels = std::string(c.device) == "uac2-asio" ? 2 : 1;
            std::vector<int> source;
            std::string in = WriteCounter("format-source.wav", 48000, channels, 4800, c.subtype, &source);
            std::string out = Temp(std::string("format") + c.extension);
            std::filesystem::remove(out);
            ToolRun r = Uacsim("record " + out + " --source " + in + " --seconds 0.25 --device " + c.device);
            ASSERT_EQ(r.exit, 0) << r.err;
            Audio a = ReadAudio(out);
            ASSERT_TRUE(a.opened) << sf_strerror(nullptr);
            EXPECT_EQ(a.info.format & SF_FORMAT_TYPEMASK, c.major) << std::hex << a.info.format;
            EXPECT_EQ(a.info.format & SF_FORMAT_SUBMASK, c.encoding) << std::hex << a.info.format;
            EXPECT_EQ(a.info.channels, channels);
            EXPECT_EQ(a.info.samplerate, 48000);
            EXPECT_EQ(a.info.frames, 12000);
            if (c.encoding != SF_FORMAT_VORBIS)
                EXPECT_EQ(FirstDifference(a.samples, source), -1);
            else
            {
                // Lossy: the counter's level comes through (its RMS within 1 dB).
                double sum = 0, want = 0;
                for (size_t i = 0; i < a.samples.size(); ++i)
                {
                    sum += std::pow(a.samples[i] / 2147483648.0, 2);
                    want += std::pow(source[i % source.size()] / 2147483648.0, 2);
                }
                EXPECT_NEAR(10 * std::log10(sum / want), 0.0, 1.0);
            }
            std::filesystem::remove(in);
            std::filesystem::remove(out);
        }();
    }
}

// Levels far below or above what 16.16 dB can carry are asked as the range's
// ends, never as minus infinity; a channel past the node's is refused.
TEST_F(Robustness, LevelsOutOfRangeAskForTheRangesEnds)
{
    std::string registry = Temp("levels.reg");
    std::filesystem::remove(registry);
    std::string common = " --device uac2-headset --registry " + registry;
    ToolRun list = Uacsim("control --json" + common + " 2");
    ASSERT_EQ(list.exit, 0) << list.err;
    auto node = nlohmann::json::parse(list.out, nullptr, false)["controls"][0];
    ASSERT_EQ(node["setting"], "level");
    const double minDb = node["range"]["min_db"], maxDb = node["range"]["max_db"];
    struct Case
    {
        const char *value;
        double expect;
    } cases[] = {{"-1e5", minDb}, {"-32768", minDb}, {"-100", minDb}, {"1e5", maxDb}, {"1e300", maxDb}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.value);
        // A failed assertion ends this case only.
        [&] {
            ToolRun set = Uacsim("control --json" + common + " 2 level -- " + c.value);
            ASSERT_EQ(set.exit, 0) << set.err;
            auto j = nlohmann::json::parse(set.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << set.out;
            for (auto &v : j["controls"][0]["values"])
            {
                ASSERT_TRUE(v.is_number()) << v; // null is minus infinity
                EXPECT_DOUBLE_EQ(v.get<double>(), c.expect);
            }
        }();
    }
    std::filesystem::remove(registry);
}

// A device whose only ASIO endpoint captures 24-bit audio streams by default
// in the sample type it offers; a loopback needs both directions.
TEST_F(Robustness, AsioTakesASampleTypeEveryEndpointOffers)
{
    using namespace testbed;
    DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = 0x0A24;
    ConfigBuilder b(2);
    b.Association(0, 3, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x04)
        .ClockSource(10, 0x03, 0x07)
        .InputTerminal(1, 0x0101, 2, 10, 0x3)
        .OutputTerminal(3, 0x0302, 1, 10)
        .InputTerminal(4, 0x0201, 2, 10, 0x3)
        .OutputTerminal(6, 0x0101, 4, 10)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2, 0x1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x05, 2 * 2 * 13, 1)
        .CsEndpoint()
        .Endpoint(0x81, 0x11, 4, 4)
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac2(6, 2, 0x1, 0x3)
        .FormatUac2(4, 24)
        .Endpoint(0x82, 0x05, 2 * 4 * 13, 1)
        .CsEndpoint();
    DescriptorSet set{DeviceDescriptor(id), b.Build()};
    std::string file = Temp("capture24.bin");
    {
        Bytes bytes = DescriptorsFileBytes(set);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    ToolRun r = Uacsim("asio --json --seconds 0.5 --device " + file);
    ASSERT_EQ(r.exit, 0) << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["sample_type"], 27); // Int32LSB24: 24 valid bits in 4 bytes
    EXPECT_GT(j["buffer_switches"].get<int>(), 0);
    EXPECT_EQ(j["missed_buffers"], 0);
    // One direction only: the loopback is refused before streaming.
    ToolRun loop = Uacsim("asio --loopback --device " + file);
    EXPECT_EQ(loop.exit, 2);
    EXPECT_TRUE(OneLineError(loop)) << loop.err;
    EXPECT_NE(loop.err.find("only record"), std::string::npos) << loop.err;
    EXPECT_TRUE(loop.out.empty()) << loop.out;
    std::filesystem::remove(file);
}

// With --json a failing command prints a JSON object with the error, its
// exit status and the driver's status; a refused device's start says in the
// driver's words which rule refused it.
TEST_F(Robustness, FailuresAreJsonAndRefusalsSayWhy)
{
    struct Case
    {
        std::string args;
        int exit;
        const char *says;
        const char *status; // nullptr: none
    } cases[] = {
        {"play tone:1000 --json --device uac2-clock-selector", 1,
         "clock selector (subtype 0x0B, entity 12), not supported", "0xC0000001"},
        {"record " + Temp("x.wav") + " --json --device " + Data("09-tinyusb-uac2-headset-fs-uac1.bin"), 1,
         "without a product-code string", "0xC0000001"},
        {"control --json --device uac2-clock-selector", 1, "clock selector", "0xC0000001"},
        {"asio --json --device uac1-headset", 1, "no ASIO", "0xC000000D"},
        {"record " + Temp("x.wav") + " --json --device " + Data("10-tinyusb-speaker-fb-hs-uac2.bin"), 1,
         "no capture endpoint", nullptr},
        {"asio --json --loopback --device uac2-asio", 2, "only play", nullptr},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args);
        // A failed assertion ends this case only.
        [&] {
            ToolRun r = Uacsim(c.args);
            EXPECT_EQ(r.exit, c.exit) << r.err;
            EXPECT_TRUE(OneLineError(r)) << r.err;
            auto j = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out;
            EXPECT_EQ(j["exit_status"], c.exit);
            std::string error = j.value("error", std::string());
            EXPECT_NE(error.find(c.says), std::string::npos) << j;
            if (c.status)
                EXPECT_EQ(j["status"], c.status);
            else
                EXPECT_TRUE(j["status"].is_null()) << j;
        }();
    }

    // describe shows the driver's line, in text and in JSON.
    struct Refused
    {
        std::string device;
        const char *reason;
    } refused[] = {
        {"uac2-clock-selector", "the AudioControl interface has a clock selector (subtype 0x0B, entity 12), not "
                                "supported"},
        {Data("11-tinyusb-speaker-fb-fs-uac1.bin"), "UAC1 device CAFE:401B without a product-code string"},
    };
    for (const Refused &c : refused)
    {
        SCOPED_TRACE(c.device);
        // A failed assertion ends this case only.
        [&] {
            int exit = -1;
            auto j = uacsimtest::Describe("--device " + c.device, &exit);
            EXPECT_EQ(exit, 1);
            ASSERT_TRUE(j["start"]["reason"].is_string()) << j["start"];
            EXPECT_EQ(j["start"]["reason"].get<std::string>().rfind(c.reason, 0), 0u) << j["start"];
            ToolRun text = Uacsim("describe --device " + c.device);
            EXPECT_NE(text.out.find("Refused  " + std::string(c.reason)), std::string::npos) << text.out;
        }();
    }
    int exit = -1;
    auto started = uacsimtest::Describe("", &exit);
    EXPECT_EQ(exit, 0);
    EXPECT_FALSE(started["start"].contains("reason")) << started["start"];
}
