// The uacsim tool as a person runs it: commands, exit statuses, JSON output,
// descriptors files and the registry file.
#include "support/verifier_check.h"
#include "uacsim/tool_run.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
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
using uacsimtest::Data;
using uacsimtest::Uacsim;

class Tool : public uactest::Test
{
};
} // namespace

TEST_F(Tool, DescribeShowsTheDeviceTheFamilyAndHowFarTheStartGot)
{
    struct Case
    {
        std::string args;
        int vendor, product;
        int uac;
        const char *speed;
        const char *family;
    } cases[] = {
        {"describe --json", 0x1209, 0x0A10, 2, "high", "CUac2Device"},
        {"describe --device uac1-headset --json", 0x1209, 0x0A11, 1, "full", "CUac1Device"},
        {"describe --json --device " + Data("08-tinyusb-uac2-headset-hs-uac2.bin"), 0xCAFE, -1, 2, "high",
         "CUac2Device"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args);
        ToolRun r = Uacsim(c.args);
        ASSERT_TRUE(r.exit == 0 || r.exit == 1) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["device"]["vendor_id"], c.vendor);
        if (c.product >= 0)
        {
            EXPECT_EQ(j["device"]["product_id"], c.product);
        }
        EXPECT_EQ(j["device"]["uac"], c.uac);
        EXPECT_EQ(j["device"]["speed"], c.speed);
        EXPECT_EQ(j["family"], c.family);
        // The exit status follows the start; a failed start names its step.
        bool started = j["start"]["started"];
        EXPECT_EQ(r.exit, started ? 0 : 1);
        std::string status = j["start"]["status"];
        EXPECT_EQ(status.size(), 10u);
        EXPECT_EQ(status.rfind("0x", 0), 0u);
        EXPECT_EQ(started, status == "0x00000000");
        EXPECT_EQ(j["start"]["step"].is_null(), started);
        for (const char *member : {"entities", "nodes", "clocks", "engines", "filters"})
            EXPECT_TRUE(j[member].is_array()) << member;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }

    // The text form says the same.
    ToolRun text = Uacsim("describe");
    EXPECT_NE(text.out.find("1209:0A10"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("CUac2Device"), std::string::npos) << text.out;
}

TEST_F(Tool, BadInputIsAOneLineUsageError)
{
    std::string truncated = Temp("truncated.bin");
    {
        std::ifstream in(Data("08-tinyusb-uac2-headset-hs-uac2.bin"), std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 40);
    }
    std::string damagedRegistry = Temp("damaged.reg");
    std::ofstream(damagedRegistry) << "not a hive\n[\n";
    for (std::string args : {"describe --device " + truncated, std::string("describe --device no-such-profile"),
                             std::string("describe --bogus"), std::string("frobnicate"),
                             "describe --registry " + damagedRegistry})
    {
        SCOPED_TRACE(args);
        ToolRun r = Uacsim(args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.err.rfind("uacsim: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    std::filesystem::remove(truncated);
    std::filesystem::remove(damagedRegistry);
}

TEST_F(Tool, TheBusSpeedOfADescriptorsFileIsTheCallersChoice)
{
    // Without --speed a file's device runs at the guess: high speed for a
    // UAC2 AudioControl interface, full speed otherwise.
    struct Case
    {
        std::string args;
        int exit; // 0 or 1: started or refused by the driver; 2: usage
        const char *speed;
    } cases[] = {
        {"describe --json --device " + Data("08-tinyusb-uac2-headset-hs-uac2.bin"), -1, "high"},
        {"describe --json --speed full --device " + Data("08-tinyusb-uac2-headset-hs-uac2.bin"), -1, "full"},
        {"describe --json --device " + Data("11-tinyusb-speaker-fb-fs-uac1.bin"), -1, "full"},
        {"describe --json --speed high --device " + Data("11-tinyusb-speaker-fb-fs-uac1.bin"), -1, "high"},
        {"describe --json --speed full --device uac2-headset", 2, nullptr},
        {"describe --json --speed super --device " + Data("11-tinyusb-speaker-fb-fs-uac1.bin"), 2, nullptr},
        {"control --json --speed low --device " + Data("11-tinyusb-speaker-fb-fs-uac1.bin"), 2, nullptr},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args);
        ToolRun r = Uacsim(c.args);
        if (c.exit == 2)
        {
            EXPECT_EQ(r.exit, 2);
            EXPECT_EQ(r.err.rfind("uacsim: ", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            // With --json the line is a JSON error object on stdout as well.
            auto j = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out;
            EXPECT_EQ(j["exit_status"], 2);
            EXPECT_EQ("uacsim: " + j.value("error", std::string()) + "\n", r.err);
            continue;
        }
        ASSERT_TRUE(r.exit == 0 || r.exit == 1) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["device"]["speed"], c.speed);
    }
    // control takes the option the same way.
    ToolRun control = Uacsim("control --json --speed full --device " + Data("08-tinyusb-uac2-headset-hs-uac2.bin"));
    ASSERT_EQ(control.exit, 0) << control.err;
    auto controls = nlohmann::json::parse(control.out, nullptr, false);
    ASSERT_FALSE(controls.is_discarded()) << control.out;
    EXPECT_FALSE(controls["controls"].empty());
}

TEST_F(Tool, ProfilesAndTheRegistryFile)
{
    ToolRun p = Uacsim("profiles --json");
    EXPECT_EQ(p.exit, 0);
    auto names = nlohmann::json::parse(p.out, nullptr, false);
    ASSERT_TRUE(names.is_array());
    EXPECT_NE(std::find(names.begin(), names.end(), "uac2-headset"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "uac1-headset"), names.end());

    // The driver's writes (the device's names) land in the registry file.
    std::string registry = Temp("machine.reg");
    std::filesystem::remove(registry);
    ToolRun r = Uacsim("describe --registry " + registry);
    EXPECT_TRUE(r.exit == 0 || r.exit == 1);
    std::ifstream in(registry);
    std::string hive(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(hive.find("FriendlyName"), std::string::npos) << hive;
    std::filesystem::remove(registry);
}

TEST_F(Tool, ControlSetsAValueThatTheNextRunFindsInTheRegistryFile)
{
    for (const char *device : {"uac1-headset", "uac2-headset"})
    {
        SCOPED_TRACE(device);
        std::string registry = Temp(std::string("control-") + device + ".reg");
        std::filesystem::remove(registry);
        std::string common = std::string(" --device ") + device + " --registry " + registry;
        ToolRun list = Uacsim("control --json" + common);
        ASSERT_EQ(list.exit, 0) << list.err;
        auto before = nlohmann::json::parse(list.out, nullptr, false);
        ASSERT_TRUE(before.contains("controls")) << list.out;
        // The first level control, set 10 dB below its maximum (within range, on its step).
        int node = -1;
        double target = 0;
        for (auto &c : before["controls"])
            if (c["setting"] == "level")
            {
                node = c["node"];
                target = c["range"]["max_db"].get<double>() - 10.0;
                break;
            }
        ASSERT_GE(node, 0);
        char value[32];
        snprintf(value, sizeof value, "%.2f", target);
        ToolRun set = Uacsim("control" + common + " " + std::to_string(node) + " level " + value);
        ASSERT_EQ(set.exit, 0) << set.err;
        ToolRun again = Uacsim("control --json" + common);
        ASSERT_EQ(again.exit, 0) << again.err;
        auto after = nlohmann::json::parse(again.out, nullptr, false);
        for (auto &c : after["controls"])
            if (c["node"] == node)
                for (auto &v : c["values"])
                    EXPECT_DOUBLE_EQ(v.get<double>(), target);
        // A node the filter does not have is a usage error.
        ToolRun bad = Uacsim("control" + common + " 999 level 0");
        EXPECT_EQ(bad.exit, 2);
        EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
        std::filesystem::remove(registry);
    }
}
