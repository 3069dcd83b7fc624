// uacsim under the inputs a newcomer gives it: unreadable and endless device
// and registry files, FIFOs, numbers that are no numbers (NaN for every
// numeric option), outputs that are inputs, a run interrupted by a signal
// or cut by a full disk (the file it wrote read back by libsndfile),
// recordings of an exact length in every container the file name asks for,
// runs that give the device every frame asked, files of more channels than
// the 7.1 layout names, levels far out of range and control values past
// their ranges, a channel the node does not have, the ASIO sample type of a
// device with a 24-bit-only capture and its buffer count, a loopback on a
// one-direction device, runs at once on one registry file, JSON for
// failures, and the driver's own words for a device or pin it refuses.
#include "support/verifier_check.h"
#include "testbed/device/descriptors.h"
#include "uacsim/tool_run.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace
{
using uacsimtest::Temp;
using uacsimtest::ToolRun;
using uacsimtest::ToolArgv;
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

// The tool run with its error output on a terminal, as a person runs it:
// the run is under way once its progress line shows (the constructor waits
// for it), and Interrupt sends it `signal` and collects what it wrote, its
// summary on its standard output and its lines on the terminal.
struct Interrupted
{
    int exit = -1;
    bool sawProgress = false;
    std::string out, terminal;
};
class RunningTool
{
  public:
    explicit RunningTool(const std::vector<std::string> &args)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) || unlockpt(master_))
            return;
        std::string slaveName = ptsname(master_);
        int out[2];
        if (pipe(out))
            return;
        ToolArgv cmd(args);
        pid_ = fork();
        if (pid_ == 0)
        {
            int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
            dup2(slave, STDERR_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            execv(cmd.argv[0], cmd.argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        outOpen_ = pid_ > 0;
        // The progress line is the handshake; the deadline only keeps a
        // tool that never shows one from holding the test.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (outOpen_ && !r_.sawProgress && std::chrono::steady_clock::now() <= deadline)
        {
            Pump();
            r_.sawProgress = r_.terminal.find("virtual seconds") != std::string::npos;
        }
    }
    RunningTool(const RunningTool &) = delete;
    RunningTool &operator=(const RunningTool &) = delete;
    ~RunningTool()
    {
        if (pid_ > 0)
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        if (master_ >= 0)
            close(master_);
    }
    bool SawProgress() const
    {
        return r_.sawProgress;
    }
    // Sends `signal` and waits for the run to end.
    Interrupted Interrupt(int signal)
    {
        if (pid_ <= 0)
            return r_;
        kill(pid_, signal);
        while (outOpen_)
            Pump();
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        r_.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r_;
    }

  private:
    // Reads what the run wrote in the next tenth of a second.
    void Pump()
    {
        char buffer[4096];
        pollfd fds[2] = {{out_, POLLIN, 0}, {master_, POLLIN, 0}};
        poll(fds, 2, 100);
        if (fds[1].revents & POLLIN)
        {
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0)
                r_.terminal.append(buffer, (size_t)n);
        }
        if (fds[0].revents & (POLLIN | POLLHUP))
        {
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n > 0)
                r_.out.append(buffer, (size_t)n);
            else
                outOpen_ = false;
        }
    }

    pid_t pid_ = -1;
    int master_ = -1, out_ = -1;
    bool outOpen_ = false;
    Interrupted r_;
};
Interrupted RunAndInterrupt(const std::vector<std::string> &args, int signal)
{
    RunningTool run(args);
    return run.Interrupt(signal);
}
} // namespace

namespace
{
// A file's bytes ("" when it cannot be read).
std::string FileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
} // namespace

// Every bad input is one line on stderr and exit status 2, nothing on
// stdout, and the line says what was wrong. Nothing is written: a file a
// run reads is as it was, a file it would have written is not there.
TEST_F(Robustness, BadInputIsAOneLineErrorThatSaysWhatIsWrong)
{
    std::string directory = Temp("device-directory");
    std::filesystem::create_directories(directory);
    std::string mp3 = Temp("out.mp3");
    std::filesystem::remove(mp3);
    // An audio file, a link to it and a second name of it.
    std::vector<int> samples;
    const std::string wav = WriteCounter("own.wav", 48000, 2, 4800, SF_FORMAT_PCM_16, &samples);
    const std::string link = Temp("own-link.wav"), second = Temp("own-second.wav");
    std::filesystem::remove(link);
    std::filesystem::remove(second);
    std::filesystem::create_symlink(wav, link);
    std::filesystem::create_hard_link(wav, second);
    const std::string wavBytes = FileBytes(wav);
    // A descriptors file.
    const std::string descriptors = Temp("own.bin");
    std::filesystem::copy_file(Data("08-tinyusb-uac2-headset-hs-uac2.bin"), descriptors,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string descriptorsBytes = FileBytes(descriptors);
    // A FIFO a writer feeds the audio file through, as `cat f.wav > fifo &`.
    const std::string fifo = Temp("audio.fifo");
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO named as an audio file, for output.
    const std::string fifoOut = Temp("out-fifo.wav");
    std::filesystem::remove(fifoOut);
    ASSERT_EQ(mkfifo(fifoOut.c_str(), 0600), 0);
    // A registry file far longer than any the tool writes (sparse).
    const std::string huge = Temp("huge.reg");
    std::filesystem::remove(huge);
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, 1ull << 30);
    // A DSD file.
    const std::string dsf = Temp("tone.dsf");
    {
        std::ofstream f(dsf, std::ios::binary);
        f << "DSD " << std::string(24, '\0') << "fmt " << std::string(48, '\0');
    }
    const std::string recording = Temp("never.wav");
    std::filesystem::remove(recording);
    const std::string recordingAgain =
        (std::filesystem::path(recording).parent_path() / "." / std::filesystem::path(recording).filename()).string();
    // What a writer feeds into the FIFO meanwhile: nothing, the audio file,
    // zeros without end.
    enum class Feed
    {
        None,
        File,
        Endless
    };
    struct Case
    {
        std::string args;
        std::string says;
        Feed feed = Feed::None;
    } cases[] = {
        // A device file that is a directory, that cannot be read, that never ends.
        {"describe --device " + directory, "is a directory"},
        {"play tone:1000 --device " + directory, "is a directory"},
        {"describe --registry " + directory, "is a directory"},
        {"describe --device /proc/self/mem", "cannot read"},
        {"describe --device /dev/zero", "longer than a descriptors file can be"},
        {"record " + Temp("x.wav") + " --device /dev/zero", "longer than a descriptors file can be"},
        // A registry file that never ends (a FIFO fed without end, as
        // /dev/zero is: a device node is never named here, since a tool
        // that took it would replace it), that is too long, or whose folder
        // is not there.
        {"describe --registry " + fifo, "the registry file " + fifo + " is not a regular file", Feed::Endless},
        {"control --registry " + fifo, "the registry file " + fifo + " is not a regular file", Feed::Endless},
        {"describe --registry " + huge, "is longer than a registry file the tool keeps can be"},
        {"describe --registry /nonexistent/dir/r.reg",
         "cannot write the registry file /nonexistent/dir/r.reg: No such file or directory"},
        // A system folder that is not there, or is a file.
        {"control --system-root /nonexistent/dir",
         "cannot read the system folder /nonexistent/dir: No such file or directory"},
        {"describe --system-root " + wav, "the system folder " + wav + " is not a folder"},
        // An output that is an input: the file, a link to it, a second name
        // of it; a recording over its source; a registry over the device.
        {"play " + wav + " --device-out " + wav, "is the same file as the audio file"},
        {"play " + wav + " --device-out " + link, "is the same file as the audio file"},
        {"play " + link + " --device-out " + second, "is the same file as the audio file"},
        {"record " + wav + " --source " + second, "the recording " + wav + " is the same file as the source file"},
        {"describe --device " + descriptors + " --registry " + descriptors,
         "the registry file " + descriptors + " is the same file as the descriptors file"},
        {"play tone:1000 --device-out " + wav + " --registry " + link, "is the same file as the registry file"},
        // Two names of a file that is not there yet.
        {"record " + recording + " --registry " + recordingAgain,
         "the recording " + recording + " is the same file as the registry file"},
        // A FIFO (or a pipe) is refused at once, never read twice.
        {"play " + fifo, "is not a regular file", Feed::File},
        {"record " + recording + " --source " + fifo, "is not a regular file", Feed::File},
        // An output the run could not write, or a pipe (which would hold
        // the run until something reads it), before the device starts.
        {"record /nonexistent/dir/r.wav", "cannot write /nonexistent/dir/r.wav: No such file or directory"},
        {"play tone:1000 --device-out /nonexistent/dir/o.wav",
         "cannot write /nonexistent/dir/o.wav: No such file or directory"},
        {"play tone:1000 --device-out " + fifoOut, fifoOut + " is a pipe"},
        {"record " + fifoOut, fifoOut + " is a pipe"},
        // DSD files are not played, whatever the device.
        {"play " + dsf + " --device uac2-asio", "DSD audio, which the tool does not play"},
        {"record " + recording + " --source " + dsf, "DSD audio, which the tool does not play"},
        // Lengths shorter than one frame, or than one ASIO buffer.
        {"record " + recording + " --seconds 1e-300", "shorter than one frame: at 48000 Hz"},
        {"play tone:1000 --seconds 0.00001", "shorter than one frame"},
        {"asio --device uac1-asio --seconds 0.01 --latency 8", "shorter than one buffer: 2400 frames"},
        // Numbers that are none, or past what a run can count: NaN for every
        // numeric option and value.
        {"play tone:1000 --seconds nan", "not a finite number"},
        {"play tone:1000 --seconds inf", "not a finite number"},
        {"play tone:1000 --seconds 1e18", "at most 40000000"},
        {"play tone:1000 --seconds abc", "not a number"},
        {"record " + Temp("x.wav") + " --seconds -inf", "not a finite number"},
        {"record " + Temp("x.wav") + " --seconds 1e300", "out of range"},
        {"record " + Temp("x.wav") + " --seconds nan", "not a finite number"},
        {"play tone:1000 --drift nan", "not a finite number"},
        {"play tone:1000 --jitter nan", "not a finite number"},
        {"play tone:1000 --jitter inf", "not a finite number"},
        {"asio --seconds nan", "not a finite number"},
        {"asio --seconds 1e18", "from 0.01 to 3600"},
        {"asio --rate nan", "not a whole number"},
        {"asio --latency nan", "not a whole number"},
        {"asio --bits nan", "--bits: \"nan\" is none of 16, 18, 20, 24 or 32"},
        {"asio --client nan", "--client: \"nan\" is none of 64 or 32"},
        // A DSD rate a few hertz off is no DSD rate (the driver would take
        // it as the one below, with another buffer size).
        {"asio --dsd --rate 2822401 --device uac2-asio", "--rate 2822401 is no DSD rate: give 2822400 (DSD64), 5644800"},
        {"asio --dsd --rate 2822463 --device uac2-asio", "is no DSD rate"},
        {"asio --dsd --rate 5644801 --device uac2-asio-hs", "is no DSD rate"},
        {"play tone:1e9", "at most 1000000 Hz"},
        {"play tone:nan", "number of hertz"},
        {"control --device uac2-headset 0 level nan", "give a number of dB"},
        {"control --device uac1-rich 0 source nan", "give 1 or 2"},
        {"control --device uac1-rich 6 state nan", "from 0 to 255"},
        {"control --device family-7241 2 room nan", "from 0 to 2"},
        {"control --device family-7241 2 angle nan", "give 0 or 1"},
        // Values past a control's range, named with the range: a selector's
        // inputs, the node's output types, a room, an angle variant, a
        // vendor state byte; one rule for every on/off setting.
        {"control --device uac1-rich 0 source 3", "cannot take \"3\" as a source value of node 0: give 1 or 2"},
        {"control --device uac1-rich 2 output 7", "as an output value of node 2: give SPK (1), HP (2) or SPDIF (3)"},
        {"control --device uac1-rich 2 output LOUD", "give SPK (1), HP (2) or SPDIF (3)"},
        {"control --device family-7241 2 room 3", "as a room value of node 2: give a whole number from 0 to 2"},
        {"control --device family-7241 2 angle 2", "as an angle value of node 2: give 0 or 1"},
        {"control --device uac1-rich 6 state 300", "give a whole number from 0 to 255"},
        {"control --device family-7241 3 state 2", "give on or off"},
        {"control --device uac2-headset 1 mute 2", "give on or off"},
        {"control --device uac2-rich 7 switch 2", "give on or off"},
        // A command or an option that does not exist is named.
        {"bogus", "unknown command \"bogus\""},
        {"--bogus", "unknown option \"--bogus\""},
        {"--json describe", "--json is an option of a command, and comes after it"},
        // A recording's container comes from its name: one the tool cannot
        // write is refused before the device starts.
        {"record " + mp3, ".flac"},
        // A loopback needs ASIO endpoints both ways.
        {"asio --loopback --device uac2-asio", "only play"},
        {"asio --loopback --device uac2-asio-3c42", "only record"},
        // A channel the node does not have.
        {"control --device uac2-headset 2 level:7 -3", "has 2 channels"},
    };
    // Each case starts from the same files (a run that wrote them is
    // caught by its own case only).
    auto restore = [](const std::string &path, const std::string &bytes) {
        if (FileBytes(path) != bytes)
            std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args);
        restore(wav, wavBytes);
        restore(descriptors, descriptorsBytes);
        std::filesystem::remove(recording);
        // The writer waits for a reader, then writes the file and ends, or
        // writes zeros until it is ended.
        pid_t writer = -1;
        if (c.feed != Feed::None)
        {
            writer = fork();
            if (writer == 0)
            {
                int fd = open(fifo.c_str(), O_WRONLY);
                if (c.feed == Feed::File)
                    _exit(fd >= 0 && write(fd, wavBytes.data(), wavBytes.size()) == (ssize_t)wavBytes.size() ? 0 : 1);
                static const char zeros[4096] = {};
                while (fd >= 0 && write(fd, zeros, sizeof zeros) > 0)
                    ;
                _exit(0);
            }
        }
        // An endless input must neither hold the test nor fill the memory:
        // the tool answers each in well under a second, and gets ten.
        ToolRun r = Uacsim(c.args, 10);
        if (writer > 0)
        {
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
        }
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_TRUE(OneLineError(r)) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        // A range in words, never a number of hundreds of digits.
        EXPECT_LT(r.err.size(), 300u) << r.err;
        EXPECT_EQ(FileBytes(wav), wavBytes);
        EXPECT_EQ(FileBytes(descriptors), descriptorsBytes);
        EXPECT_FALSE(std::filesystem::exists(recording));
    }
    EXPECT_FALSE(std::filesystem::exists(mp3));
    EXPECT_EQ(std::filesystem::file_size(huge), 1ull << 30);
    for (auto &f : {wav, link, second, descriptors, fifo, fifoOut, huge, dsf})
        std::filesystem::remove(f);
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

namespace
{
// A high-speed UAC2 device of a 16-bit stereo render endpoint that sends a
// packet every `renderInterval` (its bInterval), with explicit feedback, and
// a 24-bit stereo capture endpoint, as a descriptors file.
std::string WriteTwoWayDevice(const std::string &name, uint8_t renderInterval)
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
        .Endpoint(0x01, 0x05, 2 * 2 * 13, renderInterval)
        .CsEndpoint()
        .Endpoint(0x81, 0x11, 4, 4)
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac2(6, 2, 0x1, 0x3)
        .FormatUac2(4, 24)
        .Endpoint(0x82, 0x05, 2 * 4 * 13, 1)
        .CsEndpoint();
    DescriptorSet set{DeviceDescriptor(id), b.Build()};
    std::string file = Temp(name);
    Bytes bytes = DescriptorsFileBytes(set);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    return file;
}
} // namespace

// One rule for a value's text: blanks around it are no part of it, a level
// takes its unit or not, every on/off setting takes on, off, 1, 0, true or
// false in any case (and nothing else, see the bad inputs).
TEST_F(Robustness, ControlValuesFollowOneRule)
{
    std::string registry = Temp("one-rule.reg");
    std::filesystem::remove(registry);
    struct Case
    {
        const char *node, *setting, *value;
        nlohmann::json expect; // the node's values after
    } cases[] = {
        {"0", "level", "-10", {-10.0}},   {"0", "level", "-11dB", {-11.0}},   {"0", "level", "-12 dB", {-12.0}},
        {"0", "level", " -13 ", {-13.0}}, {"0", "level", "-14 db ", {-14.0}}, {"2", "level:1", "\t-15\t", {0.0, -15.0}},
        {"1", "mute", "ON", {true}},      {"1", "mute", " off", {false}},     {"1", "mute", "1", {true}},
        {"1", "mute", "False", {false}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.setting) + " \"" + c.value + "\"");
        ToolRun r = uacsimtest::UacsimArgs({"control", "--json", "--device", "uac2-headset", "--registry", registry,
                                            c.node, c.setting, "--", c.value});
        EXPECT_EQ(r.exit, 0) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["controls"][0]["values"], c.expect);
    }
    std::filesystem::remove(registry);
}

// A device whose only ASIO endpoint captures 24-bit audio streams by default
// in the sample type it offers; a loopback needs both directions.
TEST_F(Robustness, AsioTakesASampleTypeEveryEndpointOffers)
{
    std::string file = WriteTwoWayDevice("capture24.bin", 1);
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

namespace
{
// A copy of an example descriptors file with `edit` applied to its bytes.
std::string EditedExample(const char *example, const std::string &name, const std::function<void(std::string &)> &edit)
{
    std::string bytes = FileBytes(Data(example));
    edit(bytes);
    const std::string file = Temp(name);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), (std::streamsize)bytes.size());
    return file;
}

// The device descriptor's vendor and product ids set to a product the
// driver serves by its ids alone (a UAC1 file without the product-code
// string is refused otherwise).
void KnownUac1Product(std::string &bytes)
{
    bytes[8] = (char)0x7F;
    bytes[9] = (char)0x04;
    bytes[10] = (char)0x57;
    bytes[11] = (char)0xD9;
}

// Every UAC2 clock source's bmControls (byte 5 of its descriptor) set to 0:
// no control declared, frequency or validity.
void ClearClockControls(std::string &bytes)
{
    for (size_t at = 18; at + 5 < bytes.size() && bytes[at] >= 2; at += (unsigned char)bytes[at])
        if (bytes[at + 1] == 0x24 && bytes[at + 2] == 0x0A && (unsigned char)bytes[at] > 5)
            bytes[at + 5] = 0;
}
} // namespace

// With --json a failing command prints a JSON object with the error, its
// exit status and the driver's status; a refused device's start says in the
// driver's words which rule refused it.
TEST_F(Robustness, FailuresAreJsonAndRefusalsSayWhy)
{
    const std::string everyOther = WriteTwoWayDevice("every-other-ms.bin", 5);
    const std::string noClockControls =
        EditedExample("08-tinyusb-uac2-headset-hs-uac2.bin", "no-clock-controls.bin", ClearClockControls);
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
        // Endpoints whose every format is too large for a full-speed bus.
        {"play tone:1000 --json --speed full --device " + Data("08-tinyusb-uac2-headset-hs-uac2.bin"), 1,
         "the render endpoint HPOut00 of the device has no format that fits at full speed", nullptr},
        {"record " + Temp("x.wav") + " --json --speed full --device " + Data("08-tinyusb-uac2-headset-hs-uac2.bin"), 1,
         "the capture endpoint MicIn00 of the device has no format that fits at full speed", nullptr},
        // A pin the driver does not run (a render endpoint that sends a
        // packet every other millisecond) says its status.
        {"play tone:1000 --json --device " + everyOther, 1, "the render pin did not run (status 0xC0000001)",
         "0xC0000001"},
        // A command line whose options cannot be taken, and describe's
        // bad input, in JSON too.
        {"play tone:1000 --json --seconds 0", 2, "--seconds: 0 is out of range", nullptr},
        {"record " + Temp("x.wav") + " --json --seconds nan", 2, "not a finite number", nullptr},
        {"asio --json --bits 7", 2, "--bits: \"7\" is none of 16, 18, 20, 24 or 32", nullptr},
        {"asio --latency 9 --json", 2, "--latency: 9 is out of range", nullptr},
        {"asio --json --rate 0", 2, "--rate: 0 is out of range", nullptr},
        {"play tone:1000 --json --bogus", 2, "--bogus", nullptr},
        {"control --json --speed slow", 2, "--speed", nullptr},
        {"describe --json --device /nonexistent/d.bin", 2, "cannot open descriptors file /nonexistent/d.bin", nullptr},
        {"describe --json --speed full", 2, "--speed applies to a descriptors file", nullptr},
        {"describe --json --bogus", 2, "--bogus", nullptr},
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
        // A clock source that declares no frequency control, whose rates
        // the device then does not give.
        {noClockControls, "the AudioControl interface's clock source (entity 4) was not taken: 0xC0000001 (its "
                          "frequency control is not declared, so its rates cannot be read)"},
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
    std::filesystem::remove(everyOther);
    std::filesystem::remove(noClockControls);
}

namespace
{
// A 16-bit WAV file written byte by byte: plain PCM, or
// WAVE_FORMAT_EXTENSIBLE with the channel mask 0 (no speaker named).
std::string WriteWav(const std::string &name, uint16_t channels, uint32_t rate, const std::vector<int16_t> &samples,
                     bool extensible)
{
    std::string bytes;
    auto put = [&](uint32_t value, int size) {
        for (int k = 0; k < size; ++k)
            bytes += (char)(value >> (8 * k));
    };
    const uint32_t data = (uint32_t)samples.size() * 2, format = extensible ? 40 : 16;
    bytes += "RIFF";
    put(4 + 8 + format + 8 + data, 4);
    bytes += "WAVEfmt ";
    put(format, 4);
    put(extensible ? 0xFFFE : 1, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 2, 4);
    put(channels * 2u, 2);
    put(16, 2);
    if (extensible)
    {
        put(22, 2); // the extension's size
        put(16, 2); // valid bits
        put(0, 4);  // channel mask: none
        put(1, 4);  // the PCM subformat GUID {00000001-0000-0010-8000-00AA00389B71}
        put(0x00100000, 4);
        put(0xAA000080, 4);
        put(0x719B3800, 4);
    }
    bytes += "data";
    put(data, 4);
    for (int16_t v : samples)
        put((uint16_t)v, 2);
    std::string path = Temp(name);
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
    return path;
}

// Where input channel `k` of `n` (more than eight, no mask) goes, written
// out from the rule: the first eight are 7.1 (FL FR FC LFE BL BR SL SR:
// the front pair at 1, the centre into both and the back and side pairs
// into their own side at -3 dB, the LFE nowhere), every further channel
// into both sides at -3 dB; each side scaled by the sum of its gains, so
// that no sum of full-scale channels clips.
std::pair<double, double> WideGains(int n, int k)
{
    const double h = std::sqrt(0.5);
    const double left[8] = {1, 0, h, 0, h, 0, h, 0}, right[8] = {0, 1, h, 0, 0, h, 0, h};
    double l = k < 8 ? left[k] : h, r = k < 8 ? right[k] : h;
    double side = 0;
    for (int i = 0; i < n; ++i)
        side += i < 8 ? left[i] : h;
    return {l / side, r / side};
}
// Whether a FLAC file ends with a whole frame: some frame start (its sync
// code) from which the rest of the file, but its last two bytes, has the
// CRC-16 those two bytes hold (x^16 + x^15 + x^2 + 1, from 0).
bool EndsWithAWholeFlacFrame(const std::string &bytes)
{
    const size_t end = bytes.size();
    for (size_t p = end > 2 ? end - 2 : 0; p-- > 4 && end - p < (1u << 20);)
    {
        if ((uint8_t)bytes[p] != 0xFF || ((uint8_t)bytes[p + 1] & 0xFE) != 0xF8)
            continue;
        uint16_t crc = 0;
        for (size_t i = p; i < end - 2; ++i)
        {
            crc ^= (uint16_t)((uint8_t)bytes[i] << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = (uint16_t)(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
        }
        if (crc == (uint16_t)((uint8_t)bytes[end - 2] << 8 | (uint8_t)bytes[end - 1]))
            return true;
    }
    return false;
}
} // namespace

// A file of more than eight channels (no mask, plain or extensible) is
// down-mixed audibly into the device's pair, played or as a recording's
// source: each channel in turn alone at half scale comes out at the gains
// the rule gives (within half a step of the 16-bit device samples).
TEST_F(Robustness, ManyChannelsAreDownMixedAudibly)
{
    struct Case
    {
        int channels;
        bool extensible, record;
    } cases[] = {{9, false, false}, {10, true, false},  {16, false, false}, {16, true, true},
                 {32, true, false}, {64, false, false}, {64, true, true},   {9, false, true}};
    const int block = 64, frames = 4800;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.channels) + (c.extensible ? " extensible" : " plain") +
                     (c.record ? " record" : " play"));
        // A failed assertion ends this case only.
        [&] {
            // Channel k alone at half scale in frames [k * block, k * block + block / 2).
            std::vector<int16_t> samples((size_t)frames * c.channels, 0);
            for (int k = 0; k < c.channels; ++k)
                for (int f = k * block; f < k * block + block / 2; ++f)
                    samples[(size_t)f * c.channels + k] = 16384;
            std::string in = WriteWav("wide.wav", (uint16_t)c.channels, 48000, samples, c.extensible);
            std::string out = Temp("wide-out.wav");
            std::filesystem::remove(out);
            ToolRun r = Uacsim(c.record ? "record " + out + " --source " + in : "play " + in + " --device-out " + out);
            ASSERT_EQ(r.exit, 0) << r.err;
            if (!c.record)
                EXPECT_NE(r.out.find("channels " + std::to_string(c.channels) + " -> 2 (down-mix)"), std::string::npos)
                    << r.out;
            Audio a = ReadAudio(out);
            ASSERT_TRUE(a.opened);
            ASSERT_EQ(a.info.channels, c.record ? 1 : 2);
            const size_t width = (size_t)a.info.channels;
            // Played, the file follows the device's lead of silence.
            size_t onset = 0;
            if (!c.record)
                while (onset < (size_t)a.info.frames && !a.samples[onset * width] && !a.samples[onset * width + 1])
                    ++onset;
            ASSERT_GE((size_t)a.info.frames, onset + (size_t)c.channels * block);
            for (int k = 0; k < c.channels; ++k)
            {
                auto [left, right] = WideGains(c.channels, k);
                const size_t f = onset + (size_t)k * block + block / 4;
                std::vector<double> want =
                    c.record ? std::vector<double>{(left + right) / 2} : std::vector<double>{left, right};
                for (size_t ch = 0; ch < width; ++ch)
                    EXPECT_NEAR(a.samples[f * width + ch] / 65536.0, 16384 * want[ch], 0.5 + 1e-6)
                        << "channel " << k << " output " << ch;
            }
            std::filesystem::remove(in);
            std::filesystem::remove(out);
        }();
    }
}

// A run of a set length gives the device every frame asked before it ends:
// a tone's second, seconds of a file repeated, a file once. The device's
// OUT endpoint receives silence (the driver's first URBs), then the frames
// asked from the first, then silence.
TEST_F(Robustness, ARunGivesTheDeviceEveryFrameAsked)
{
    std::vector<int> counter;
    const std::string file = WriteCounter("seven-tenths.wav", 44100, 1, 30870, SF_FORMAT_PCM_16, &counter);
    struct Case
    {
        std::string args;
        long frames;
        double hz; // a tone's; 0 for the file
    } cases[] = {
        {"play tone:1000", 48000, 1000},
        {"play tone:440 --seconds 0.25 --device uac1-headset", 12000, 440},
        {"play " + file + " --seconds 2.5", 110250, 0},
        {"play " + file, 30870, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args);
        // A failed assertion ends this case only.
        [&] {
            std::string out = Temp("every-frame.wav");
            std::filesystem::remove(out);
            ToolRun r = Uacsim(c.args + " --device-out " + out);
            ASSERT_EQ(r.exit, 0) << r.err;
            Audio a = ReadAudio(out);
            ASSERT_TRUE(a.opened);
            ASSERT_EQ(a.info.channels, 2);
            auto at = [&](size_t frame, int ch) { return a.samples[2 * frame + (size_t)ch]; };
            // The first frame asked: the sine's first sample is 0, its
            // second is not; the counter's first is not 0.
            size_t onset = 0;
            while (onset < (size_t)a.info.frames && !at(onset, 0))
                ++onset;
            if (c.hz)
                --onset;
            ASSERT_GE((size_t)a.info.frames, onset + (size_t)c.frames);
            size_t wrong = 0;
            for (size_t f = 0; f < (size_t)c.frames; ++f)
                for (int ch = 0; ch < 2; ++ch)
                {
                    // A full-scale sine in 16 bits, each sample the sine's
                    // value rounded (either way at a half); the file's
                    // samples as they are.
                    if (c.hz)
                        wrong += std::fabs(at(onset + f, ch) / 65536.0 -
                                           32767 * std::sin(2 * M_PI * c.hz * (double)f / 48000)) > 0.5 + 1e-6;
                    else
                        wrong += at(onset + f, ch) != counter[f % counter.size()];
                }
            EXPECT_EQ(wrong, 0u);
            // Silence before and after.
            size_t noise = 0;
            for (size_t f = onset + (size_t)c.frames; f < (size_t)a.info.frames; ++f)
                noise += at(f, 0) || at(f, 1);
            for (size_t f = 0; f < onset; ++f)
                noise += at(f, 0) || at(f, 1);
            EXPECT_EQ(noise, 0u);
            std::filesystem::remove(out);
        }();
    }
    std::filesystem::remove(file);
}

// ASIO streams the buffers of the seconds asked, every one counted: 1 s of
// 10 ms buffers is 100 of them.
TEST_F(Robustness, AsioStreamsTheBuffersOfTheSecondsAsked)
{
    struct Case
    {
        const char *args;
        int buffers;
    } cases[] = {
        {"--seconds 1", 100},
        {"--seconds 0.01", 1},
        {"--seconds 2.5 --latency 8", 50},
        {"--seconds 0.5 --latency 0", 250},
        // Lengths that are no whole number of buffers: the nearest count.
        {"--seconds 2.347", 235},
        {"--seconds 1.9977 --latency 0", 999},
        {"--seconds 0.0149", 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args);
        ToolRun r = Uacsim(std::string("asio --device uac1-asio --json ") + c.args);
        ASSERT_EQ(r.exit, 0) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["buffer_switches"], c.buffers);
        EXPECT_EQ(j["missed_buffers"], 0);
        ToolRun text = Uacsim(std::string("asio --device uac1-asio ") + c.args);
        EXPECT_NE(text.out.find("Missed    0 of " + std::to_string(c.buffers) + " buffers"), std::string::npos)
            << text.out;
    }
}

// A write that fails in the middle of a run (the file past the largest the
// process may write, as on a full disk) ends the run with the system's
// reason and exit status 1; the file is closed as an interrupt closes it:
// its header counts the frames it holds, a FLAC stream's too.
TEST_F(Robustness, AWriteThatFailsSaysWhyAndKeepsTheFileWhole)
{
    const long limit = 48 * 1024;
    struct Case
    {
        const char *command;
        const char *name;
    } cases[] = {{"record", "full.wav"},
                 {"record", "full.flac"},
                 {"record", "full.aiff"},
                 {"play", "full.wav"},
                 {"play", "full.flac"}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.command) + " " + c.name);
        // A failed assertion ends this case only.
        [&] {
            std::string out = Temp(c.name);
            std::filesystem::remove(out);
            std::vector<std::string> args =
                std::string(c.command) == "record"
                    ? std::vector<std::string>{"record", out, "--seconds", "600"}
                    : std::vector<std::string>{"play", "tone:1000", "--seconds", "600", "--device-out", out};
            ToolRun r = uacsimtest::UacsimArgs(args, 120, limit);
            EXPECT_EQ(r.exit, 1) << r.err;
            EXPECT_TRUE(OneLineError(r)) << r.err;
            EXPECT_NE(r.err.find("cannot write " + out + ": " + strerror(EFBIG)), std::string::npos) << r.err;
            EXPECT_LE(std::filesystem::file_size(out), (uintmax_t)limit);
            SF_INFO info{};
            SNDFILE *f = sf_open(out.c_str(), SFM_READ, &info);
            ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
            std::vector<int> samples(4096 * (size_t)info.channels);
            sf_count_t frames = 0;
            while (sf_count_t n = sf_readf_int(f, samples.data(), 4096))
                frames += n;
            EXPECT_EQ(sf_error(f), SF_ERR_NO_ERROR) << sf_strerror(f);
            sf_close(f);
            EXPECT_GT(frames, 4800);
            EXPECT_EQ(info.frames, frames);
            // A FLAC stream stops at its last whole frame: the frame the
            // failed write cut is gone.
            if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC)
                EXPECT_TRUE(EndsWithAWholeFlacFrame(FileBytes(out)));
            std::filesystem::remove(out);
        }();
    }
}

// Runs at once on one registry file, each setting another control, keep
// every setting; no temporary file is left beside it.
TEST_F(Robustness, RunsAtOnceOnOneRegistryKeepEverySetting)
{
    const std::string folder = Temp("registry-folder");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string registry = folder + "/r.reg";
    struct Setting
    {
        std::vector<std::string> args; // NODE SETTING -- VALUE
    } settings[] = {
        {{"0", "level", "--", "-10"}},   {{"1", "mute", "on"}},   {{"2", "level:0", "--", "-20"}},
        {{"2", "level:1", "--", "-30"}}, {{"3", "mute:0", "on"}}, {{"3", "mute:1", "on"}},
    };
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove(registry);
        std::vector<pid_t> runs;
        for (const Setting &s : settings)
        {
            std::vector<std::string> args = {"control", "--device", "uac2-headset", "--registry", registry};
            args.insert(args.end(), s.args.begin(), s.args.end());
            ToolArgv cmd(args);
            pid_t pid = fork();
            if (pid == 0)
            {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
                execv(cmd.argv[0], cmd.argv.data());
                _exit(127);
            }
            runs.push_back(pid);
        }
        for (pid_t pid : runs)
        {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        ToolRun r = Uacsim("control --json --device uac2-headset --registry " + registry);
        ASSERT_EQ(r.exit, 0) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        auto values = [&](int node) { return j["controls"][node]["values"]; };
        EXPECT_EQ(values(0), nlohmann::json::array({-10.0}));
        EXPECT_EQ(values(1), nlohmann::json::array({true}));
        EXPECT_EQ(values(2), nlohmann::json::array({-20.0, -30.0}));
        EXPECT_EQ(values(3), nlohmann::json::array({true, true}));
        size_t files = 0;
        for (auto &entry : std::filesystem::directory_iterator(folder))
            files += entry.path().string().size() > 0;
        EXPECT_EQ(files, 1u);
    }
    std::filesystem::remove_all(folder);
}

// --device-out holds what reached the device in the format of its OUT
// endpoint's setting: a family-7241 engine takes eight channels and mixes
// them down to the two its setting carries, and the file holds those two,
// every frame the device counted: the driver's silent lead, then a 1 kHz
// tone (a period of 48 frames in both channels) for the second asked.
TEST_F(Robustness, DeviceOutIsInTheFormatOfTheDevicesEndpoint)
{
    for (const char *device : {"family-7241", "family-7241-v5", "family-7241-17ef"})
    {
        SCOPED_TRACE(device);
        // A failed assertion ends this case only.
        [&] {
            std::string out = Temp("device-format.wav");
            std::filesystem::remove(out);
            ToolRun r = Uacsim(std::string("play tone:1000 --json --device ") + device + " --device-out " + out);
            ASSERT_EQ(r.exit, 0) << r.err;
            auto j = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out;
            // The pin takes eight channels; the device gets two.
            EXPECT_EQ(j["device_format"]["channels"], 8);
            const uint64_t played = j["frames_played"];
            Audio a = ReadAudio(out);
            ASSERT_TRUE(a.opened) << sf_strerror(nullptr);
            EXPECT_EQ(a.info.samplerate, 48000);
            EXPECT_EQ((uint64_t)a.info.frames, played);
            ASSERT_EQ(a.info.channels, 2);
            auto frame = [&](size_t f) { return std::make_pair(a.samples[2 * f], a.samples[2 * f + 1]); };
            size_t first = 0, last = 0;
            for (size_t f = 0; f < (size_t)a.info.frames; ++f)
                if (frame(f) != std::make_pair(0, 0))
                {
                    first = first ? first : f;
                    last = f;
                }
            // The driver's 15 ms of silence come first; the tone lasts its second.
            EXPECT_GE(first, 720u);
            EXPECT_NEAR((double)(last - first), 48000.0, 10.0);
            size_t offPeriod = 0;
            int peak[2] = {0, 0};
            for (size_t f = first + 256; f + 48 + 256 < last; ++f)
            {
                offPeriod += frame(f) != frame(f + 48);
                peak[0] = std::max(peak[0], std::abs(frame(f).first / 65536));
                peak[1] = std::max(peak[1], std::abs(frame(f).second / 65536));
            }
            EXPECT_EQ(offPeriod, 0u);
            EXPECT_GT(peak[0], 16384);
            EXPECT_GT(peak[1], 16384);
            std::filesystem::remove(out);
        }();
    }
}

// A tone is made at a rate that carries it (above twice its frequency),
// played or as a recording's source, or refused with the highest tone the
// endpoint carries: never an alias, never silence. What is made is the
// full-scale sine at the file's rate, sample for sample.
TEST_F(Robustness, AToneIsMadeAtARateThatCarriesItOrRefused)
{
    const std::string file = Temp("high-tone.wav");
    struct Case
    {
        std::string args;
        double hz;
        const char *refusal; // nullptr: it plays
    } cases[] = {
        {"play tone:30000 --device-out " + file, 30000, nullptr},
        {"play tone:24000 --device-out " + file, 24000, nullptr},
        {"play tone:47999.5 --device-out " + file, 47999.5, nullptr},
        {"record " + file + " --source tone:30000", 30000, nullptr},
        {"play tone:48000 --device-out " + file, 48000,
         "a tone of 48000 Hz is more than the render endpoint HPOut00 carries: its highest rate, 96000 Hz, carries "
         "tones below 48000 Hz"},
        {"play tone:1000000", 1e6, "its highest rate, 96000 Hz, carries tones below 48000 Hz"},
        {"play tone:30000 --device uac1-headset", 30000, "carries tones below 24000 Hz"},
        {"record " + file + " --source tone:30000 --device uac1-headset", 30000,
         "the capture endpoint MicIn00 carries: its highest rate, 48000 Hz, carries tones below 24000 Hz"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args);
        // A failed assertion ends this case only.
        [&] {
            std::filesystem::remove(file);
            ToolRun r = Uacsim(c.args);
            if (c.refusal)
            {
                EXPECT_EQ(r.exit, 2) << r.err;
                EXPECT_TRUE(OneLineError(r)) << r.err;
                EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
                EXPECT_TRUE(r.out.empty()) << r.out;
                EXPECT_FALSE(std::filesystem::exists(file));
                return;
            }
            ASSERT_EQ(r.exit, 0) << r.err;
            Audio a = ReadAudio(file);
            ASSERT_TRUE(a.opened) << sf_strerror(nullptr);
            const double rate = a.info.samplerate;
            EXPECT_GT(rate, 2 * c.hz);
            const size_t width = (size_t)a.info.channels;
            // Played, the tone follows the device's lead of silence: its
            // first sample is 0, its second is not.
            size_t onset = 0;
            if (c.args.rfind("play", 0) == 0)
            {
                while (onset < (size_t)a.info.frames && !a.samples[onset * width])
                    ++onset;
                --onset;
            }
            ASSERT_GE((size_t)a.info.frames, onset + (size_t)rate);
            size_t wrong = 0;
            for (size_t f = 0; f < (size_t)rate; ++f)
                for (size_t ch = 0; ch < width; ++ch)
                    wrong += std::fabs(a.samples[(onset + f) * width + ch] / 65536.0 -
                                       32767 * std::sin(2 * M_PI * c.hz * (double)f / rate)) > 0.5 + 1e-6;
            EXPECT_EQ(wrong, 0u);
        }();
    }
    std::filesystem::remove(file);
}

// Two runs never write one output at once: while a run records into a file
// (or writes what reached the device into it), a second run that names the
// same file is refused before it writes anything (exit status 2), and the
// first run's file holds its own audio only, whole.
TEST_F(Robustness, ASecondRunOnAnOutputInUseIsRefused)
{
    std::vector<int> source;
    const std::string counter = WriteCounter("in-use-source.wav", 48000, 1, 4800, SF_FORMAT_PCM_16, &source);
    const std::string out = Temp("in-use.wav");
    struct Case
    {
        std::vector<std::string> first;
        const char *framesKey;
    } cases[] = {
        {{"record", out, "--source", counter, "--seconds", "3600", "--json"}, "frames_recorded"},
        {{"play", "tone:1000", "--seconds", "3600", "--device-out", out, "--json"}, "device_out_frames"},
    };
    const std::vector<std::vector<std::string>> seconds = {
        {"record", out, "--source", "tone:3000", "--seconds", "0.5"},
        {"play", "tone:3000", "--seconds", "0.5", "--device-out", out},
        {"record", out, "--seconds", "0.5", "--json"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.first[0]);
        // A failed assertion ends this case only.
        [&] {
            std::filesystem::remove(out);
            RunningTool first(c.first);
            ASSERT_TRUE(first.SawProgress());
            for (const auto &args : seconds)
            {
                SCOPED_TRACE(args[0] + " " + args[1]);
                ToolRun r = uacsimtest::UacsimArgs(args, 120);
                EXPECT_EQ(r.exit, 2) << r.err;
                EXPECT_TRUE(OneLineError(r)) << r.err;
                EXPECT_NE(r.err.find(out + " is being written by another run"), std::string::npos) << r.err;
                if (args.back() == "--json")
                {
                    auto j = nlohmann::json::parse(r.out, nullptr, false);
                    ASSERT_FALSE(j.is_discarded()) << r.out;
                    EXPECT_EQ(j["exit_status"], 2);
                }
                else
                    EXPECT_TRUE(r.out.empty()) << r.out;
            }
            Interrupted done = first.Interrupt(SIGINT);
            EXPECT_EQ(done.exit, 130) << done.terminal;
            auto j = nlohmann::json::parse(done.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << done.out << done.terminal;
            Audio a = ReadAudio(out);
            ASSERT_TRUE(a.opened) << sf_strerror(nullptr);
            EXPECT_EQ((uint64_t)a.info.frames, j[c.framesKey].get<uint64_t>());
            EXPECT_GE(a.info.frames, 48000);
            if (c.first[0] == "record")
            {
                ASSERT_EQ(a.info.channels, 1);
                EXPECT_EQ(FirstDifference(a.samples, source), -1);
                return;
            }
            // 15 ms of silence, then the 1 kHz sine to the end.
            ASSERT_EQ(a.info.channels, 2);
            const size_t lead = 48 * 15;
            size_t wrong = 0;
            for (size_t f = 0; f < (size_t)a.info.frames; ++f)
            {
                double want = f < lead ? 0 : 32767 * std::sin(2 * M_PI * 1000.0 * (double)(f - lead) / 48000);
                for (int ch = 0; ch < 2; ++ch)
                    wrong += std::fabs(a.samples[2 * f + ch] / 65536.0 - want) > 0.5 + 1e-6;
            }
            EXPECT_EQ(wrong, 0u);
        }();
    }
    std::filesystem::remove(out);
    std::filesystem::remove(counter);
}

namespace
{
// The last number in a line of text, as it is written there ("" for none).
std::string LastNumber(const std::string &text)
{
    std::string last;
    for (size_t at = 0; at < text.size();)
    {
        size_t end = at;
        if (isdigit((unsigned char)text[at]))
        {
            char *stop = nullptr;
            strtod(text.c_str() + at, &stop);
            end = (size_t)(stop - text.c_str());
            last = text.substr(at, end - at);
        }
        at = std::max(end, at + 1);
    }
    return last;
}
} // namespace

// The shortest length a refusal names is one the tool takes: passed back as
// it is written, the run streams one frame (asio: one buffer).
TEST_F(Robustness, TheShortestLengthARefusalNamesIsTaken)
{
    std::vector<int> samples;
    const std::string source = WriteCounter("shortest-source.wav", 44100, 1, 4410, SF_FORMAT_PCM_16, &samples);
    const std::string out = Temp("shortest.wav");
    struct Case
    {
        std::vector<std::string> args; // --seconds follows
        const char *tooShort;
        const char *countKey;
        int count;
    } cases[] = {
        {{"play", "tone:1000", "--json"}, "1e-05", nullptr, 0},
        {{"record", out, "--json"}, "1e-9", "frames_recorded", 1},
        {{"record", out, "--source", source, "--device", "uac1-headset", "--json"}, "1e-300", "frames_recorded", 1},
        {{"asio", "--device", "uac1-asio", "--latency", "8", "--json"}, "0.01", "buffer_switches", 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // A failed assertion ends this case only.
        [&] {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--seconds", c.tooShort});
            ToolRun refused = uacsimtest::UacsimArgs(args, 120);
            ASSERT_EQ(refused.exit, 2) << refused.err;
            const std::string shortest = LastNumber(refused.err);
            ASSERT_FALSE(shortest.empty()) << refused.err;
            args.back() = shortest;
            ToolRun r = uacsimtest::UacsimArgs(args, 120);
            ASSERT_EQ(r.exit, 0) << "--seconds " << shortest << ": " << r.err;
            auto j = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out;
            if (c.countKey)
                EXPECT_EQ(j[c.countKey], c.count);
        }();
    }
    std::filesystem::remove(out);
    std::filesystem::remove(source);
}

// SIGINT or SIGTERM while the registry file is saved (sent the moment the
// first file is made beside it after the run has read it, seen through
// inotify; the hive is long, so that the save takes a while): the file is
// whole, every value in it, and nothing is left beside it.
TEST_F(Robustness, ASignalWhileSavingLeavesNothingBesideTheRegistry)
{
    const std::string folder = Temp("saving-folder");
    struct Case
    {
        std::vector<std::string> args; // the command's, after --registry FILE
        int signal;
    } cases[] = {
        {{"control", "0", "level", "--", "-10"}, SIGTERM},
        {{"describe"}, SIGINT},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args[0]);
        // A failed assertion ends this case only.
        [&] {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            const std::string registry = folder + "/r.reg";
            // A hive with a few megabytes of values beside the device's.
            {
                std::ofstream f(registry);
                f << "[\\Registry]\n\n[\\Registry\\Machine]\n\n[\\Registry\\Machine\\SOFTWARE]\n\n"
                     "[\\Registry\\Machine\\SOFTWARE\\Bulk]\n";
                std::string bytes;
                for (int k = 0; k < 20000; ++k)
                    bytes += k ? ",5a" : "5a";
                for (int v = 0; v < 32; ++v)
                    f << "\"Blob" << v << "\"=hex(3):" << bytes << "\n";
            }
            int watch = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_CLOSE_NOWRITE), 0);
            std::vector<std::string> args = c.args;
            args.insert(args.begin() + 1, {"--registry", registry});
            ToolArgv cmd(args);
            pid_t pid = fork();
            if (pid == 0)
            {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
                execv(cmd.argv[0], cmd.argv.data());
                _exit(127);
            }
            // The run reads the registry file once, at its start; the first
            // file made beside it after that is the save's.
            bool loaded = false, signalled = false;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!signalled && std::chrono::steady_clock::now() < deadline &&
                   waitpid(pid, nullptr, WNOHANG) == 0)
            {
                pollfd fd = {watch, POLLIN, 0};
                if (poll(&fd, 1, 100) <= 0)
                    continue;
                alignas(inotify_event) char buffer[4096];
                ssize_t n = read(watch, buffer, sizeof buffer);
                for (ssize_t at = 0; at < n && !signalled;)
                {
                    auto *e = reinterpret_cast<inotify_event *>(buffer + at);
                    const bool registryFile = e->len && std::string(e->name) == "r.reg";
                    if (registryFile && (e->mask & IN_CLOSE_NOWRITE))
                        loaded = true;
                    else if (loaded && e->len && !registryFile && (e->mask & IN_CREATE))
                    {
                        kill(pid, c.signal);
                        signalled = true;
                    }
                    at += (ssize_t)(sizeof(inotify_event) + e->len);
                }
            }
            close(watch);
            if (!signalled)
                kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(signalled);
            // The signal ended the run, once its file was saved.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
            std::vector<std::string> names;
            for (auto &entry : std::filesystem::directory_iterator(folder))
                names.push_back(entry.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"r.reg"});
            // The file is whole: the values it had, and the run's.
            const std::string text = FileBytes(registry);
            size_t blobs = 0;
            for (size_t at = 0; (at = text.find("\"Blob", at)) != std::string::npos; ++at)
                ++blobs;
            EXPECT_EQ(blobs, 32u);
            ToolRun r = Uacsim("control --json --registry " + registry);
            ASSERT_EQ(r.exit, 0) << r.err;
            if (c.args[0] == "control")
            {
                auto j = nlohmann::json::parse(r.out, nullptr, false);
                ASSERT_FALSE(j.is_discarded()) << r.out;
                EXPECT_EQ(j["controls"][0]["values"], nlohmann::json::array({-10.0}));
            }
        }();
    }
    std::filesystem::remove_all(folder);
}

// A descriptors file's device starts playing once its FIFO holds 10 ms, as
// a real device does, so that the underruns counted are the ones that
// happened: a steady play of an example (44.1, 48 and 96 kHz, UAC2 and
// UAC1, a clock off nominal that explicit feedback follows) never runs dry
// and the FIFO never falls below half its start level. A UAC1 device whose
// clock runs 10 % fast still starves: it empties the 10 ms in 0.1 s and
// takes 10 ms to fill again, so over T seconds of packets it runs dry about
// (T - 0.01) / 0.11 times.
TEST_F(Robustness, AFilesDeviceCountsTheUnderrunsThatHappen)
{
    std::vector<int> samples;
    const std::string at44 = WriteCounter("fifo-44100.wav", 44100, 2, 44100, SF_FORMAT_PCM_16, &samples);
    const std::string at96 = WriteCounter("fifo-96000.wav", 96000, 2, 96000, SF_FORMAT_PCM_16, &samples);
    const std::string ex08 = Data("08-tinyusb-uac2-headset-hs-uac2.bin");
    const std::string ex10 = Data("10-tinyusb-speaker-fb-hs-uac2.bin");
    const std::string twoWay = WriteTwoWayDevice("fifo-two-way.bin", 1);
    const std::string headsetUac1 =
        EditedExample("09-tinyusb-uac2-headset-fs-uac1.bin", "fifo-uac1-headset.bin", KnownUac1Product);
    const std::string speakerUac1 =
        EditedExample("11-tinyusb-speaker-fb-fs-uac1.bin", "fifo-uac1-speaker.bin", KnownUac1Product);
    struct Case
    {
        std::string args;
        bool starves;
    } cases[] = {
        {"play " + at44 + " --device " + ex08, false},
        {"play " + at44 + " --device " + ex10, false},
        {"play tone:1000 --device " + ex08, false},
        {"play " + at96 + " --device " + ex10, false},
        {"play " + at44 + " --device " + twoWay, false},
        {"play " + at44 + " --device " + headsetUac1, false},
        {"play tone:1000 --device " + speakerUac1, false},
        {"play " + at44 + " --device " + ex10 + " --drift 1000 --seconds 5", false},
        {"play tone:1000 --device " + speakerUac1 + " --drift 100000", true},
        {"play tone:1000 --device " + speakerUac1 + " --drift 100000 --seconds 3", true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args);
        // A failed assertion ends this case only.
        [&] {
            ToolRun r = Uacsim(c.args + " --json");
            ASSERT_EQ(r.exit, 0) << r.err;
            auto j = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out;
            const double rate = j["device_format"]["rate"].get<double>();
            const double startLevel = 0.010 * rate;
            const auto underruns = j["underruns"].get<long>();
            EXPECT_EQ(j["overruns"], 0);
            if (!c.starves)
            {
                EXPECT_EQ(underruns, 0) << r.out;
                EXPECT_GE(j["fifo_min_frames"].get<double>(), startLevel / 2) << r.out;
                return;
            }
            const double seconds = j["frames_played"].get<double>() / rate;
            EXPECT_GE(underruns, (long)std::floor((seconds - 0.01) / 0.11)) << r.out;
            EXPECT_LE(underruns, (long)std::ceil(seconds / 0.1)) << r.out;
            EXPECT_EQ(j["fifo_min_frames"], 0.0) << r.out;
        }();
    }
    for (const auto &f : {at44, at96, twoWay, headsetUac1, speakerUac1})
        std::filesystem::remove(f);
}

// The system folder (--system-root) is where the driver finds a product's
// INI file of default settings, as on the platform: the file's values go
// into the device's settings (the source selector's saved position among
// them, which the control then takes), `control` lists what was imported and
// the registry file keeps it with the file's version, so that the next run
// neither imports it again nor loses it. Without the option there is no
// system folder: a file in the folder the run starts in is not read. An
// INI file that is no regular file (a FIFO nobody writes) is not opened.
TEST_F(Robustness, TheSystemFolderGivesTheDriverItsIniFile)
{
    const std::string folder = Temp("system-root");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string registry = folder + "-settings.reg";
    std::filesystem::remove(registry);
    {
        // The name in any case, as on the platform; CR LF line ends. The
        // device is uac2-rich (1209:0A12, bcdDevice 0x0100); "Unit19_" is the
        // saved position of its source selector (node 0 of its topology).
        std::ofstream ini(folder + "/q4tr.ini", std::ios::binary);
        for (const char *line : {"[VERSION]", "Version=1", "[ORVATH]", "USB\\VID_1209&PID_0A12&REV_0100 = Rich",
                                 "[Rich]", "Unit19_ = 2", "Label = Front", "[Rich:Speakers]", "Two = 0x02"})
            ini << line << "\r\n";
    }
    const std::string common = "--device uac2-rich --registry " + registry;

    ToolRun text = Uacsim("control 0 " + common + " --system-root " + folder);
    ASSERT_EQ(text.exit, 0) << text.err;
    EXPECT_NE(text.out.find("Imported 3 values from \\SystemRoot\\Q4TR.INI, section [Rich] for "
                            "USB\\VID_1209&PID_0A12&REV_0100 (IniVersion 1)"),
              std::string::npos)
        << text.out;

    // What the registry file keeps: the values under the device's settings,
    // and the version imported.
    const std::string saved = FileBytes(registry);
    for (const char *line : {"\"Unit19_\"=hex(3):02,00,00,00", "\"Label\"=hex(1):46,00,72,00,6f,00,6e,00,74,00",
                             "\"IniVersion\"=hex(3):01,00,00,00", "\\Settings\\Speakers]\n\"Two\"=hex(3):02"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;

    // The next run, on the same registry file, imports nothing and keeps
    // the value; so does one that names the folder again.
    for (const std::string &again : {std::string(), " --system-root " + folder})
    {
        SCOPED_TRACE(again);
        ToolRun r = Uacsim("control --json " + common + again);
        ASSERT_EQ(r.exit, 0) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["controls"][0]["values"], nlohmann::json::array({2}));
        EXPECT_FALSE(j.contains("imported")) << j["imported"];
    }

    // A fresh registry: the JSON lists each value imported.
    std::filesystem::remove(registry);
    ToolRun r = Uacsim("control --json " + common + " --system-root " + folder);
    ASSERT_EQ(r.exit, 0) << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["controls"][0]["name"], "source");
    EXPECT_EQ(j["controls"][0]["values"], nlohmann::json::array({2}));
    EXPECT_EQ(j["imported"]["file"], "\\SystemRoot\\Q4TR.INI");
    EXPECT_EQ(j["imported"]["ini_version"], 1);
    EXPECT_EQ(j["imported"]["values"], nlohmann::json::parse(R"([
        {"subkey": "", "name": "Unit19_", "type": "REG_BINARY", "bytes": [2, 0, 0, 0]},
        {"subkey": "", "name": "Label", "type": "REG_SZ", "bytes": [70, 0, 114, 0, 111, 0, 110, 0, 116, 0],
         "text": "Front"},
        {"subkey": "Speakers", "name": "Two", "type": "REG_BINARY", "bytes": [2]}])"));

    // No system folder without the option, wherever the run starts.
    std::filesystem::remove(registry);
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    ToolRun fromFolder = Uacsim("control --json " + common);
    ASSERT_EQ(chdir(here), 0);
    ASSERT_EQ(fromFolder.exit, 0) << fromFolder.err;
    auto plain = nlohmann::json::parse(fromFolder.out, nullptr, false);
    ASSERT_FALSE(plain.is_discarded()) << fromFolder.out;
    EXPECT_EQ(plain["controls"][0]["values"], nlohmann::json::array({1}));
    EXPECT_FALSE(plain.contains("imported")) << plain["imported"];

    // An INI file that is a FIFO: the run neither waits on it nor reads it.
    std::filesystem::remove(registry);
    std::filesystem::remove(folder + "/q4tr.ini");
    ASSERT_EQ(mkfifo((folder + "/Q4TR.INI").c_str(), 0600), 0);
    ToolRun fifo = Uacsim("control --json " + common + " --system-root " + folder, 10);
    EXPECT_EQ(fifo.exit, 0) << fifo.err;
    auto none = nlohmann::json::parse(fifo.out, nullptr, false);
    ASSERT_FALSE(none.is_discarded()) << fifo.out;
    EXPECT_FALSE(none.contains("imported")) << none["imported"];

    std::filesystem::remove_all(folder);
    std::filesystem::remove(registry);
}
