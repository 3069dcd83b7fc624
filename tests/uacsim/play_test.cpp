// uacsim play and record as a person runs them: argument errors, unreadable
// input, what is answered for a device without the endpoint asked for, and
// the members of their JSON output.
#include "support/verifier_check.h"
#include "uacsim/tool_run.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

namespace
{
using uacsimtest::Temp;
using uacsimtest::ToolRun;
using uacsimtest::Uacsim;

// Whether the device publishes a wave filter of the category ("render" or
// "capture"), as describe lists them.
bool HasFilter(const std::string &device, const std::string &category)
{
    ToolRun r = Uacsim("describe --json --device " + device);
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded())
        return false;
    for (auto &f : j["filters"])
        for (auto &c : f["categories"])
            if (c == category)
                return true;
    return false;
}

// A 16-bit file of distinct samples (a counter), for comparing byte for byte.
std::string WriteCounter(const std::string &name, int rate, int channels, int frames)
{
    std::string path = Temp(name);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> samples((size_t)frames * channels);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (short)(i * 37 + 11);
    sf_writef_short(f, samples.data(), frames);
    sf_close(f);
    return path;
}

// The samples of a 16-bit file, interleaved.
std::vector<short> ReadShorts(const std::string &path, int *channels = nullptr)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return {};
    std::vector<short> samples((size_t)info.frames * info.channels);
    sf_readf_short(f, samples.data(), info.frames);
    sf_close(f);
    if (channels)
        *channels = info.channels;
    return samples;
}

class PlayTool : public uactest::Test
{
};
} // namespace

TEST_F(PlayTool, BadArgumentsAndUnreadableInputAreUsageErrors)
{
    std::string notAudio = Temp("not-audio.wav");
    std::ofstream(notAudio) << "this is not audio at all";
    for (std::string args :
         {std::string("play"), std::string("record"), std::string("play tone:"), std::string("play tone:abc"),
          std::string("play tone:-5"), std::string("play tone:1000 --seconds 0"),
          std::string("play tone:1000 --seconds x"), std::string("play tone:1000 --drift lots"),
          std::string("play /no/such/file.wav"), "play " + notAudio, std::string("record out.wav --seconds -1"),
          std::string("record " + Temp("x.wav") + " --source tone:0"),
          std::string("play tone:1000 --device no-such-profile"), std::string("play tone:1000 --speed high")})
    {
        SCOPED_TRACE(args);
        ToolRun r = Uacsim(args);
        EXPECT_EQ(r.exit, 2) << r.err;
        // One line that names the tool.
        EXPECT_EQ(r.err.rfind("uacsim: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    std::filesystem::remove(notAudio);
}

TEST_F(PlayTool, PlayAndRecordAnswerForTheEndpointsTheDeviceHas)
{
    std::string wav = WriteCounter("in.wav", 48000, 2, 4800);
    std::string mono = WriteCounter("mono.wav", 48000, 1, 4800);
    std::string out = Temp("out.wav");
    for (std::string device : {"uac2-headset", "uac1-headset"})
    {
        SCOPED_TRACE(device);
        if (!HasFilter(device, "render"))
        {
            // No wave filter: no render endpoint, exit status 1 and one line.
            ToolRun r = Uacsim("play tone:1000 --seconds 1 --device " + device);
            EXPECT_EQ(r.exit, 1);
            EXPECT_EQ(r.err, "uacsim: the device has no render endpoint\n");
            // With --json the failure is a JSON object.
            r = Uacsim("play " + wav + " --json --device " + device);
            EXPECT_EQ(r.exit, 1);
            auto j = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out;
            EXPECT_EQ(j["exit_status"], 1);
            EXPECT_EQ(j["error"], "the device has no render endpoint");
        }
        else
        {
            ToolRun r = Uacsim("play " + wav + " --json --device " + device + " --device-out " + out);
            EXPECT_EQ(r.exit, 0) << r.err;
            auto j = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out;
            for (const char *member : {"frames_played", "underruns", "fifo_min_frames", "fifo_max_frames",
                                       "feedback_min_hz", "feedback_max_hz", "virtual_seconds", "real_seconds"})
                EXPECT_TRUE(j.contains(member)) << member;
            EXPECT_EQ(j["format"]["rate"], 48000);
            EXPECT_EQ(j["format"]["channels"], 2);
            EXPECT_EQ(j["format"]["bits"], 16);
            EXPECT_TRUE(j["device_format"].contains("rate"));
            EXPECT_TRUE(j["converted"].empty());
            // The device received 15 ms of silence (the end of the cyclic
            // buffer, read first), the file sample for sample, then silence.
            std::vector<short> source = ReadShorts(wav), received = ReadShorts(out);
            const size_t lead = 48 * 15 * 2;
            ASSERT_GE(received.size(), lead + source.size());
            EXPECT_EQ(std::count(received.begin(), received.begin() + lead, 0), (long)lead);
            EXPECT_TRUE(std::equal(source.begin(), source.end(), received.begin() + lead));
            EXPECT_EQ(std::count(received.begin() + lead + source.size(), received.end(), 0),
                      (long)(received.size() - lead - source.size()));
            // Progress goes to a terminal only: nothing on stderr here.
            EXPECT_TRUE(r.err.empty()) << r.err;
        }
        if (!HasFilter(device, "capture"))
        {
            ToolRun r = Uacsim("record " + out + " --device " + device);
            EXPECT_EQ(r.exit, 1);
            EXPECT_EQ(r.err, "uacsim: the device has no capture endpoint\n");
        }
        else
        {
            ToolRun r = Uacsim("record " + out + " --seconds 0.5 --json --device " + device);
            EXPECT_EQ(r.exit, 0) << r.err;
            auto j = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out;
            for (const char *member : {"frames_recorded", "overruns", "format"})
                EXPECT_TRUE(j.contains(member)) << member;
            EXPECT_EQ(j["overruns"], 0);
            // A mono 48 kHz file as the device's source comes back as it was,
            // from its first frame, at its length.
            r = Uacsim("record " + out + " --source " + mono + " --device " + device);
            EXPECT_EQ(r.exit, 0) << r.err;
            int channels = 0;
            std::vector<short> recorded = ReadShorts(out, &channels);
            EXPECT_EQ(channels, 1);
            EXPECT_EQ(recorded, ReadShorts(mono));
        }
    }

    // A DSD file is never played, on a device with DSD formats too: exit
    // status 2 before the device starts, and the line says that ASIO
    // carries DSD.
    std::string dsd = Temp("tone.dsf");
    {
        std::ofstream f(dsd, std::ios::binary);
        f << "DSD " << std::string(24, '\0') << "fmt " << std::string(48, '\0');
    }
    for (const char *device : {"uac2-headset", "uac2-asio"})
    {
        ToolRun r = Uacsim("play " + dsd + " --device " + device);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.err, "uacsim: " + dsd +
                             " is DSD audio, which the tool does not play: DSD reaches a device through ASIO "
                             "(uacsim asio --dsd)\n");
    }
    for (auto &f : {wav, mono, out, dsd})
        std::filesystem::remove(f);
}

// A 44.1 kHz file on the UAC1 headset and a 24-bit file on the default
// device (whose 24-bit setting carries a sample in 4 bytes) play as they are:
// the device takes (rate / 1000) x 15 frames of silence, then every sample of
// the file, then silence.
TEST_F(PlayTool, FilesInAFormatOfTheDevicePlaySampleForSample)
{
    struct Case
    {
        const char *device;
        int rate, format;
    } cases[] = {{"uac1-headset", 44100, SF_FORMAT_PCM_16}, {"uac2-headset", 48000, SF_FORMAT_PCM_24}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.device);
        if (!HasFilter(c.device, "render"))
            continue;
        bool wide = c.format == SF_FORMAT_PCM_24;
        // Distinct samples of the file's width, as 32-bit values (the width's
        // bits at the top).
        const int frames = c.rate / 2;
        std::vector<int> samples((size_t)frames * 2);
        for (size_t i = 0; i < samples.size(); ++i)
        {
            int v = (int)(i * 40503 + 7) % (wide ? 0x800000 : 0x8000) - (wide ? 0x400000 : 0x4000);
            samples[i] = v * (wide ? 256 : 65536);
        }
        std::string wav = Temp("in.wav"), out = Temp("out.wav");
        {
            SF_INFO info{};
            info.samplerate = c.rate;
            info.channels = 2;
            info.format = SF_FORMAT_WAV | c.format;
            SNDFILE *f = sf_open(wav.c_str(), SFM_WRITE, &info);
            ASSERT_NE(f, nullptr);
            sf_writef_int(f, samples.data(), frames);
            sf_close(f);
        }
        ToolRun r = Uacsim("play " + wav + " --json --device " + std::string(c.device) + " --device-out " + out);
        ASSERT_EQ(r.exit, 0) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["device_format"]["rate"], c.rate);
        EXPECT_EQ(j["device_format"]["bits"], wide ? 24 : 16);
        // A 24-bit file's samples move from 3-byte to 4-byte slots, unchanged.
        if (wide)
            EXPECT_EQ(j["converted"], nlohmann::json::array({"24 bits in 3 -> 4 bytes"}));
        else
            EXPECT_TRUE(j["converted"].empty()) << j["converted"];
        SF_INFO info{};
        SNDFILE *f = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<int> received((size_t)info.frames * 2);
        sf_readf_int(f, received.data(), info.frames);
        sf_close(f);
        const size_t lead = (size_t)(c.rate / 1000) * 15 * 2;
        ASSERT_GE(received.size(), lead + samples.size());
        EXPECT_EQ(std::count(received.begin(), received.begin() + lead, 0), (long)lead);
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), received.begin() + lead));
        EXPECT_EQ(std::count(received.begin() + lead + samples.size(), received.end(), 0),
                  (long)(received.size() - lead - samples.size()));
        std::filesystem::remove(wav);
        std::filesystem::remove(out);
    }
}
