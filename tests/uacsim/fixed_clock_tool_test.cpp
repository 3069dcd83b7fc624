// The tool on devices whose clocks the host cannot set and on descriptors
// whose endpoints are too small for the bus they run on, as a person runs
// it: the example 4-channel microphone records from its fixed clock, the
// ASIO client streams on uac2-rich-streams (recording from its fixed clock)
// without missing a buffer, and the example high-speed descriptors on a
// full-speed bus have nothing to play on.
#include "uacsim/tool_run.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace
{
using uacsimtest::ToolRun;
using uacsimtest::Uacsim;

std::string Data(const std::string &file)
{
    return "'" + std::string(UAC_SOURCE_DIR) + "/tests/device/data/" + file + "'";
}

// Two seconds from the microphone: four channels at 48 kHz, each the
// device's 1 kHz tone (every channel the same sample, a sine of 48 samples a
// period at full scale), for at least 1.9 s.
TEST(FixedClockTool, TheExampleMicrophoneRecordsFourChannels)
{
    std::string out = uacsimtest::Temp("mic4.wav");
    ToolRun r = Uacsim("record " + out + " --seconds 2 --device " + Data("12-tinyusb-4ch-mic-fs-uac2.bin"));
    ASSERT_EQ(r.exit, 0) << r.err;
    SF_INFO info{};
    SNDFILE *f = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> samples((size_t)info.frames * (size_t)info.channels);
    sf_readf_short(f, samples.data(), info.frames);
    sf_close(f);
    std::remove(out.c_str());
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.samplerate, 48000);
    ASSERT_GE(info.frames, 48000 * 19 / 10);
    short peak = 0;
    for (sf_count_t k = 0; k < info.frames; ++k)
    {
        const short *frame = &samples[(size_t)k * 4];
        for (int c = 1; c < 4; ++c)
            ASSERT_EQ(frame[c], frame[0]) << "frame " << k << " channel " << c;
        if (k >= 48)
            ASSERT_NEAR(frame[0], samples[(size_t)(k - 48) * 4], 1) << "frame " << k << ": not a 1 kHz period";
        peak = std::max<short>(peak, (short)std::abs(frame[0]));
    }
    EXPECT_GT(peak, 32000);
}

// The microphone's descriptors under a name of their own, recording a
// 44.1 kHz source: its internal fixed clock runs at 48 kHz, so the tool
// records at 48 kHz, the one rate offered (describe lists only it), and
// converts nothing on the host's side; the file holds half a second.
TEST(FixedClockTool, AFixedClockOffersOnlyTheRateItRunsAt)
{
    const std::string device = uacsimtest::Temp("own-mic.bin");
    std::filesystem::copy_file(std::string(UAC_SOURCE_DIR) + "/tests/device/data/12-tinyusb-4ch-mic-fs-uac2.bin",
                               device, std::filesystem::copy_options::overwrite_existing);
    const std::string source = uacsimtest::Temp("source44k1.wav");
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 4;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *f = sf_open(source.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<short> frames(44100 * 4);
        for (size_t k = 0; k < frames.size(); ++k)
            frames[k] = (short)(8000 * std::sin(2 * M_PI * 1000.0 * (double)(k / 4) / 44100.0));
        sf_writef_short(f, frames.data(), 44100);
        sf_close(f);
    }
    int exit = -1;
    auto j = uacsimtest::Describe("--speed full --device '" + device + "'", &exit);
    ASSERT_EQ(exit, 0);
    ASSERT_EQ(j["engines"].size(), 1u);
    std::set<int> rates;
    for (auto &f : j["engines"][0]["formats"])
        rates.insert(f["rate"].get<int>());
    EXPECT_EQ(rates, (std::set<int>{48000}));

    std::string out = uacsimtest::Temp("own-mic.wav");
    ToolRun r = Uacsim("record " + out + " --json --seconds 0.5 --speed full --source " + source + " --device '" +
                       device + "'");
    std::remove(device.c_str());
    std::remove(source.c_str());
    ASSERT_EQ(r.exit, 0) << r.err;
    auto rec = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(rec.is_discarded()) << r.out;
    EXPECT_EQ(rec["format"]["rate"], 48000);
    SF_INFO info{};
    SNDFILE *f = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    std::remove(out.c_str());
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 4);
    EXPECT_GE(info.frames, 48000 * 45 / 100);
}

// uac2-rich-streams plays on its programmable clock and records from its
// fixed one: the ASIO client runs its second without a missed buffer.
TEST(FixedClockTool, AsioStreamsOnTheRichStreamsDevice)
{
    ToolRun r = Uacsim("asio --json --device uac2-rich-streams");
    ASSERT_EQ(r.exit, 0) << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["missed_buffers"], 0);
    EXPECT_EQ(j["rate"], 48000);
}

// High-speed descriptors on a full-speed bus: no setting holds a packet of
// any rate, so the render endpoint has nothing to play on (exit status 1,
// the line says so), where the same descriptors at high speed play.
TEST(FixedClockTool, HighSpeedDescriptorsOnAFullSpeedBusHaveNothingToPlayOn)
{
    struct Case
    {
        const char *file, *endpoint;
    } cases[] = {{"08-tinyusb-uac2-headset-hs-uac2.bin", "HPOut00"}, {"10-tinyusb-speaker-fb-hs-uac2.bin", "SPKOut00"}};
    for (const Case &c : cases)
    {
        const std::string file = c.file;
        SCOPED_TRACE(file);
        ToolRun r = Uacsim("play tone:1000 --seconds 1 --speed full --device " + Data(c.file));
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "uacsim: the render endpoint " + std::string(c.endpoint) +
                             " of the device has no format that fits at full speed\n");
        EXPECT_TRUE(r.out.empty()) << r.out;
        r = Uacsim("play tone:1000 --seconds 1 --json --speed high --device " + Data(c.file));
        EXPECT_EQ(r.exit, 0) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["underruns"], 0);
    }
}
} // namespace
