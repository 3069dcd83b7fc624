// uacsim describe lists the stream engines of every built-in profile and
// every example descriptors file with the formats a reading of the
// descriptors gives: each AudioStreaming interface an engine of the
// direction its terminal link gives, each alternate setting's AS_GENERAL and
// FORMAT_TYPE a record per rate (UAC1: the descriptor's rates, continuous
// ranges on the standard rates; UAC2: the rates the virtual device's clock
// answers) whose packet the setting's data endpoint holds at the bus speed,
// headphone, S/PDIF and headset render endpoints offering their two-channel
// records only (the example high-speed descriptors also on a full-speed bus). Family 4112 fits its render list to the
// kind (speakers lose PCM at 96 kHz, headphones keep it, S/PDIF gains AC-3); family 7241 offers its two-channel render
// records as eight channels to every kind.
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "uacsim/tool_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{
const char *const kExampleFiles[] = {
    "08-tinyusb-uac2-headset-hs-uac2.bin", "09-tinyusb-uac2-headset-fs-uac1.bin", "10-tinyusb-speaker-fb-hs-uac2.bin",
    "11-tinyusb-speaker-fb-fs-uac1.bin",   "12-tinyusb-4ch-mic-fs-uac2.bin",
};

nlohmann::json Describe(const std::string &device, int *exit)
{
    return uacsimtest::Describe("--device '" + device + "'", exit);
}

struct Format
{
    unsigned alt, channels, bits, container, rate, mask;
    std::string sub;
    bool SameRecord(const Format &o) const
    {
        return channels == o.channels && bits == o.bits && container == o.container && rate == o.rate &&
               mask == o.mask && sub == o.sub;
    }
    bool operator==(const Format &o) const
    {
        return alt == o.alt && SameRecord(o);
    }
};
std::ostream &operator<<(std::ostream &os, const Format &f)
{
    return os << "{alt " << f.alt << " " << f.channels << "ch " << f.bits << "/" << f.container << "B " << f.rate
              << " mask 0x" << std::hex << f.mask << std::dec << " " << f.sub << "}";
}

struct Engine
{
    unsigned interface = 0;
    std::string direction;
    std::vector<Format> formats;
};

unsigned Le(const uint8_t *p, int bytes)
{
    unsigned v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

unsigned Uac1Mask(unsigned channels, bool render)
{
    switch (channels)
    {
    case 1:
        return 0x4;
    case 2:
        return 0x3;
    case 4:
        return render ? 0x33 : 0;
    case 6:
        return render ? 0x3F : 0;
    case 8:
        return render ? 0x63F : 0;
    default:
        return 0;
    }
}

// The engines a reading of the configuration gives.
std::vector<Engine> ReadEngines(const testbed::VirtualDevice &device)
{
    const std::vector<uint8_t> &c = device.Definition().descriptors.configuration;
    const unsigned standard[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
    std::map<unsigned, unsigned> subtypeOf, clockOf; // by terminal id
    std::vector<Engine> engines;
    int version = 1;
    bool inControl = false, inStreaming = false;
    unsigned number = 0, alt = 0;
    // The latest AS_GENERAL of the interface.
    unsigned link = 0, tag = 0, formatType = 0, bmFormats = 0, channels = 0, config = 0;
    Engine *engine = nullptr;
    // The setting's records wait for its data endpoint: a rate whose packet
    // the endpoint cannot hold at the bus speed is not offered. The largest
    // packet is the nominal frames of one service interval and one more (a
    // UAC1 render stream, without feedback, adds the one only for a rate of
    // no whole number of frames per packet).
    const bool high = device.GetSpeed() == testbed::Speed::High;
    std::vector<std::pair<Format, unsigned>> pending; // with the frame's bytes
    int dataMax = -1, dataInterval = 1;
    auto add = [&](Format f, unsigned frameBytes) {
        if (!f.channels || !f.container || !f.rate)
            return;
        pending.push_back({f, frameBytes});
    };
    auto flush = [&] {
        for (auto &[f, frameBytes] : pending)
        {
            bool carries = true;
            if (dataMax >= 0)
            {
                unsigned perMs = high ? (dataInterval >= 1 && dataInterval <= 4 ? 8u >> (dataInterval - 1) : 0) : 1;
                unsigned room = (unsigned)(dataMax & 0x7FF) * (high ? 1 + ((dataMax >> 11) & 3) : 1);
                bool carryOnly = version == 1 && engine && engine->direction == "render";
                if (perMs)
                {
                    unsigned frames =
                        carryOnly ? (f.rate + perMs * 1000 - 1) / (perMs * 1000) : f.rate / (perMs * 1000) + 1;
                    carries = frames * frameBytes <= room;
                }
            }
            if (carries)
                engine->formats.push_back(f);
        }
        pending.clear();
        dataMax = -1;
        dataInterval = 1;
    };
    for (size_t pos = 0; pos + 2 <= c.size() && c[pos] >= 2; pos += c[pos])
    {
        const uint8_t *d = &c[pos];
        if (d[1] == 5 && inStreaming && engine && c[pos] >= 7 && (d[3] & 3) == 1 && ((d[3] >> 4) & 3) != 1 &&
            (((d[2] & 0x80) != 0) == (engine->direction == "capture") || dataMax < 0))
        {
            // The setting's data endpoint: the last isochronous one of the
            // stream's direction that is no explicit feedback endpoint.
            dataMax = d[4] | d[5] << 8;
            dataInterval = d[6];
            continue;
        }
        if (d[1] == 4)
        {
            flush();
            inControl = d[5] == 1 && d[6] == 1;
            if (inControl)
                version = d[7] == 0x20 ? 2 : 1;
            inStreaming = d[5] == 1 && d[6] == 2;
            if (inStreaming && (!engine || d[2] != number))
            {
                number = d[2];
                engine = nullptr;
            }
            alt = d[3];
            continue;
        }
        if (d[1] != 0x24)
            continue;
        if (inControl && (d[2] == 2 || d[2] == 3))
        {
            subtypeOf[d[3]] = d[2];
            if (version == 2)
                clockOf[d[3]] = d[2] == 2 ? d[7] : d[8];
        }
        if (!inStreaming)
            continue;
        if (d[2] == 1)
        {
            link = d[3];
            if (version == 2)
            {
                formatType = d[5];
                bmFormats = Le(d + 6, 4);
                channels = d[10];
                config = Le(d + 11, 4);
            }
            else
            {
                tag = Le(d + 5, 2);
            }
            if (!engine)
            {
                engines.push_back({number, subtypeOf[d[3]] == 2 ? "render" : "capture", {}});
                engine = &engines.back();
            }
        }
        else if (d[2] == 2 && engine)
        {
            bool render = engine->direction == "render";
            if (version == 1)
            {
                std::vector<unsigned> rates;
                if (d[7])
                    for (unsigned i = 0; i < d[7]; ++i)
                        rates.push_back(Le(d + 8 + 3 * i, 3));
                else
                {
                    // Both bounds rounded up to a standard rate.
                    auto up = [&](unsigned bound) {
                        for (unsigned r : standard)
                            if (r >= bound)
                                return r;
                        return 0u;
                    };
                    unsigned lo = up(std::min(Le(d + 8, 3), Le(d + 11, 3)));
                    unsigned hi = up(std::max(Le(d + 8, 3), Le(d + 11, 3)));
                    for (unsigned r : standard)
                        if (r >= lo && r <= hi)
                            rates.push_back(r);
                }
                std::vector<std::string> subs;
                if (d[3] == 1)
                    subs = {"PCM"};
                else if (d[3] == 3 && (tag & 0x2001))
                    subs = {"AC3", "WMAPRO"};
                unsigned masks[2] = {Uac1Mask(d[4], render), 0};
                for (int pass = 0; pass < (!render && d[4] < 4 ? 2 : 1); ++pass)
                    for (unsigned r : rates)
                        for (auto &sub : subs)
                            add({alt, d[4], d[6], d[5], r, masks[pass], sub}, (unsigned)d[4] * d[5]);
            }
            else
            {
                std::vector<std::string> subs;
                if (formatType == 1 && (bmFormats & 1))
                    subs = {"PCM"};
                else if (formatType == 1 && (bmFormats & 0x80008000u))
                    subs = {"DSD"}; // at the rates where the device reports the setting valid
                else if (formatType == 3)
                {
                    if (bmFormats & 1)
                        subs.push_back("AC3");
                    if (bmFormats & 0x1000)
                        subs.push_back("WMAPRO");
                }
                for (auto &range : device.ClockSubranges((uint8_t)clockOf[link]))
                    for (auto &sub : subs)
                        if (sub != "DSD" || device.AltSettingValid((uint8_t)number, range[0], (uint8_t)alt))
                            add({alt, channels, d[5], d[4], range[0], config, sub}, channels * d[4]);
            }
        }
    }
    flush();
    return engines;
}

class EnginesDescribe : public uactest::Test, public testing::WithParamInterface<std::string>
{
};

// A subject that ends in this runs at full speed.
const std::string kFullSpeed = "@full";

// The subject without its speed, and the speed it asks for.
std::string SubjectPath(const std::string &subject, std::optional<testbed::Speed> *speed = nullptr)
{
    bool full = subject.size() > kFullSpeed.size() &&
                subject.compare(subject.size() - kFullSpeed.size(), kFullSpeed.size(), kFullSpeed) == 0;
    if (speed)
        *speed = full ? std::optional<testbed::Speed>(testbed::Speed::Full) : std::nullopt;
    return full ? subject.substr(0, subject.size() - kFullSpeed.size()) : subject;
}

std::vector<std::string> Subjects()
{
    std::vector<std::string> v = testbed::ProfileNames();
    for (const char *file : kExampleFiles)
        v.push_back(std::string(UAC_SOURCE_DIR) + "/tests/device/data/" + file);
    // The example high-speed descriptors on a full-speed bus.
    for (const char *file : {"08-tinyusb-uac2-headset-hs-uac2.bin", "10-tinyusb-speaker-fb-hs-uac2.bin"})
        v.push_back(std::string(UAC_SOURCE_DIR) + "/tests/device/data/" + file + kFullSpeed);
    return v;
}

std::string SubjectName(const testing::TestParamInfo<std::string> &info)
{
    std::optional<testbed::Speed> speed;
    std::string name = std::filesystem::path(SubjectPath(info.param, &speed)).stem().string();
    if (speed)
        name += "_full_speed";
    for (char &ch : name)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return name;
}

TEST_P(EnginesDescribe, EnginesAndFormatsFollowTheDescriptors)
{
    std::string error;
    std::optional<testbed::Speed> speed;
    const std::string path = SubjectPath(GetParam(), &speed);
    auto device = testbed::MakeDevice(path, &error, speed);
    ASSERT_TRUE(device) << error;
    std::vector<Engine> expected = ReadEngines(*device);

    int exit = -1;
    auto j = uacsimtest::Describe("--device '" + path + "'" + (speed ? " --speed full" : ""), &exit);
    ASSERT_FALSE(j.is_discarded());
    std::string stem = std::filesystem::path(path).stem().string();
    if (stem == "uac2-clock-selector" || stem == "09-tinyusb-uac2-headset-fs-uac1" ||
        stem == "11-tinyusb-speaker-fb-fs-uac1")
    {
        // Refused before the streaming interfaces are read: the driver
        // serves no clock selector, and the generic UAC1 family takes no
        // device without a product code of its own (the UAC1 examples).
        EXPECT_EQ(exit, 1);
        EXPECT_EQ(j["engines"], nlohmann::json::array());
        return;
    }
    ASSERT_EQ(exit, 0) << j["start"].dump();
    const bool family4112 = stem.rfind("family-4112", 0) == 0, family7241 = stem.rfind("family-7241", 0) == 0;
    if (family4112)
    {
        // The driver sees the closing two-channel setting (5) at 96 kHz, and
        // the jack device (0x1E7D:0x3750 with its chip bytes) without its 4-
        // and 8-channel output.
        for (Engine &engine : expected)
        {
            std::vector<Format> kept;
            for (Format f : engine.formats)
            {
                if (engine.direction == "render" && f.alt == 5)
                    f.rate = 96000;
                if (engine.direction == "render" && stem == "family-4112-jack" && (f.channels == 8 || f.channels == 4))
                    continue;
                kept.push_back(f);
            }
            engine.formats = kept;
        }
    }
    if (family7241)
    {
        // Two-channel render records are offered as eight channels.
        for (Engine &engine : expected)
            for (Format &f : engine.formats)
                if (engine.direction == "render" && f.channels == 2)
                {
                    f.channels = 8;
                    f.mask = 0x63F;
                }
    }
    ASSERT_EQ(j["engines"].size(), expected.size());
    std::vector<std::string> names;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto &e = j["engines"][i];
        SCOPED_TRACE("engine " + std::to_string(i));
        EXPECT_EQ(e["index"], i);
        EXPECT_EQ(e["interface"], expected[i].interface);
        EXPECT_EQ(e["direction"], expected[i].direction);
        names.push_back(e["name"]);
        EXPECT_FALSE(names.back().empty());
        // Headphones, S/PDIF and headset render endpoints offer their
        // two-channel records only.
        unsigned kind = e["kind"];
        std::vector<Format> want;
        for (const Format &f : expected[i].formats)
            if (expected[i].direction == "capture" || family7241 ||
                (kind != 2 && kind != 3 && kind != 14 && kind != 17) || f.channels == 2)
                want.push_back(f);
        if (family4112 && expected[i].direction == "render")
        {
            // Family 4112 by kind: speakers without PCM at 96 kHz; headphones
            // with it at the end; S/PDIF also AC-3 at 44.1, 48 and 96 kHz
            // (setting 2, and 5 for 96 kHz) before it.
            auto is96k = [](const Format &f) { return f.rate == 96000 && f.sub == "PCM"; };
            std::vector<Format> pcm96k;
            std::copy_if(want.begin(), want.end(), std::back_inserter(pcm96k), is96k);
            want.erase(std::remove_if(want.begin(), want.end(), is96k), want.end());
            if (kind == 3)
                for (unsigned rate : {44100u, 48000u, 96000u})
                    want.push_back({rate == 96000 ? 5u : 2u, 2, 16, 2, rate, 0, "AC3"});
            if (kind == 2 || kind == 3)
                want.insert(want.end(), pcm96k.begin(), pcm96k.end());
        }
        // Records that repeat one of an earlier setting are found there.
        for (size_t k = 0; k < want.size(); ++k)
            for (size_t m = 0; m < k; ++m)
                if (want[m].SameRecord(want[k]))
                {
                    want[k].alt = want[m].alt;
                    break;
                }
        std::vector<Format> got;
        for (const auto &f : e["formats"])
            got.push_back({f["alt"], f["channels"], f["bits"], f["container_bytes"], f["rate"], f["channel_mask"],
                           f["subformat"]});
        EXPECT_EQ(got, want);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "engine names repeat";
}

INSTANTIATE_TEST_SUITE_P(All, EnginesDescribe, testing::ValuesIn(Subjects()), SubjectName);

// The example headset's microphone meets its streaming terminal without a
// unit: the software mute between them is the topology's first node, and
// the tool sets it through its KS property.
TEST(EnginesDescribeNames, ControlSetsTheSoftwareMuteOfABarePath)
{
    std::string file = std::string(UAC_SOURCE_DIR) + "/tests/device/data/08-tinyusb-uac2-headset-hs-uac2.bin";
    int exit = -1;
    auto d = Describe(file, &exit);
    ASSERT_EQ(exit, 0);
    // The mute node has no entity and sits between the microphone's input
    // terminal node and the streaming output terminal node.
    const nlohmann::json *mute = nullptr;
    for (auto &n : d["nodes"])
        if (n["name"] == "mute" && n["entity"].is_null())
            mute = &n;
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ((*mute)["channels"], 1);
    for (auto &n : d["nodes"])
        if (n["entity"] == 19)
            EXPECT_EQ(n["sources"], nlohmann::json::array({(*mute)["id"]}));

    uacsimtest::ToolRun run = uacsimtest::Uacsim("control --device '" + file + "' --json 0 mute 1");
    ASSERT_EQ(run.exit, 0);
    auto j = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    ASSERT_EQ(j["controls"].size(), 1u);
    EXPECT_EQ(j["controls"][0]["type"], "mute");
    EXPECT_EQ(j["controls"][0]["channels"], 1);
    EXPECT_EQ(j["controls"][0]["values"], nlohmann::json::array({true}));
}

// The profiles that have streaming interfaces show them; a device without
// any (uac2-rich, an AudioControl-only device) starts with no engines.
TEST(EnginesDescribeNames, HeadsetsNameTheirEndpoints)
{
    int exit = -1;
    auto j = Describe("uac2-headset", &exit);
    ASSERT_EQ(exit, 0);
    ASSERT_EQ(j["engines"].size(), 2u);
    EXPECT_EQ(j["engines"][0]["name"], "HPOut00");
    EXPECT_EQ(j["engines"][1]["name"], "MicIn00");
    j = Describe("uac2-rich", &exit);
    ASSERT_EQ(exit, 0);
    EXPECT_EQ(j["engines"], nlohmann::json::array());
}
} // namespace
