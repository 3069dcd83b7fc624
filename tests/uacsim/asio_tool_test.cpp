// uacsim asio as a person runs it: argument errors, a device without ASIO
// endpoints, the members of its JSON output for both client widths, PCM and
// DSD, and the round trip it measures through the device's loopback.
#include "support/verifier_check.h"
#include "uacsim/tool_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace
{
using uacsimtest::ToolRun;
using uacsimtest::Uacsim;

// Bad usage is exit 2 with one line; a device without ASIO endpoints, or a
// setting no endpoint takes, is exit 1 with its reason.
TEST(AsioTool, UsageErrorsAndRefusals)
{
    struct Case
    {
        const char *args;
        int exit;
        const char *says;
    };
    const Case cases[] = {
        {"asio --client 16", 2, "--client"},
        {"asio --latency 9", 2, "--latency"},
        {"asio --bits 12", 2, "--bits"},
        {"asio --device no-such-device", 2, "no-such-device"},
        {"asio --device uac1-headset", 1, "no ASIO"},
        {"asio --device uac1-asio --dsd", 1, "DSD"},
        {"asio --device uac1-asio --rate 22050", 1, "22050"},
        {"asio --device uac1-asio --bits 32", 1, "32 valid bits"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args);
        ToolRun r = Uacsim(c.args);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// The JSON answer: the members DESIGN names, the URB shape and the
// prediction beside the measurement, which agree to the frame; a 32-bit
// client with 24 valid bits and DSD too.
TEST(AsioTool, JsonMembersAndTheMeasuredRoundTrip)
{
    struct Case
    {
        std::string args;
        const char *mode;
        ULONG bufferFrames, sampleType, rate;
        bool loopback;
    };
    const Case cases[] = {
        {"--device uac1-asio --loopback", "PCM", 480, 16, 48000, true},
        {"--device uac1-asio --loopback --client 32 --bits 24 --latency 0 --rate 44100", "PCM", 88, 17, 44100, true},
        {"--device uac1-asio --loopback --latency 8 --rate 96000 --bits 16", "PCM", 4800, 16, 96000, true},
        {"--device uac2-asio --dsd --client 32 --latency 2", "DSD", 264, 33, 2822400, false},
        {"--device uac2-asio --bits 24 --seconds 0.5", "PCM", 480, 17, 48000, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args);
        ToolRun r = Uacsim("asio --json " + c.args);
        ASSERT_EQ(r.exit, 0) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        for (const char *member : {"buffer_frames", "input_latency_frames", "output_latency_frames",
                                   "round_trip_frames", "missed_buffers", "mode"})
            EXPECT_TRUE(j.contains(member)) << member;
        EXPECT_EQ(j["mode"], c.mode);
        EXPECT_EQ(j["buffer_frames"], c.bufferFrames);
        EXPECT_EQ(j["sample_type"], c.sampleType);
        EXPECT_EQ(j["rate"], c.rate);
        EXPECT_EQ(j["missed_buffers"], 0);
        EXPECT_EQ(j["input_latency_frames"].get<ULONG>() + j["output_latency_frames"].get<ULONG>(),
                  j["write_ahead_frames"].get<ULONG>());
        if (c.loopback)
        {
            ASSERT_TRUE(j["round_trip_frames"].is_number());
            EXPECT_EQ(j["round_trip_frames"], j["predicted_round_trip_frames"]);
            // The head start and one loopback frame: 1 ms of frames (44 at 44.1 kHz).
            EXPECT_EQ(j["round_trip_frames"].get<ULONG>(), j["write_ahead_frames"].get<ULONG>() + c.rate / 1000);
        }
        else
            EXPECT_TRUE(j["round_trip_frames"].is_null());
    }
}
} // namespace
