// The family-4112 configuration rebuild: every one of the 2^14 switch
// combinations on the device model's configuration, each result checked by
// a walker written here from the UAC1 descriptor layouts (not the driver's
// walk); a sample of the distinct results started through the PnP manager;
// the switch rules' examples; and configurations that do not have the
// layout.
#include "fixture.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace f4112test
{
namespace
{
using testbed::Bytes;

// Byte strings in std::less's order. std::map's own std::less of a vector of
// bytes makes GCC 12 warn at -O2 that its memcmp bound may exceed any object
// (a false positive of the compiler's three-way comparison).
struct BytesLess
{
    bool operator()(const Bytes &a, const Bytes &b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

// What an independent reading of a configuration finds, or why it refuses it.
struct Walked
{
    std::string error;
    std::map<int, Bytes> entities; // AudioControl units and terminals by id
    std::vector<int> terminalLinks;
    std::vector<int> playbackAlts; // alternate settings of interface 1 with endpoints
    bool recordingInterface = false;
};

int Le16(const Bytes &b, size_t at)
{
    return b[at] | b[at + 1] << 8;
}

// The channels an entity puts out: a terminal's or mixer's bNrChannels, a
// feature unit's or selector's from its (first) source.
int Channels(const std::map<int, Bytes> &e, int id, int depth = 0)
{
    auto it = e.find(id);
    if (it == e.end() || depth > 16)
        return -1;
    const Bytes &d = it->second;
    switch (d[2])
    {
    case 2:
        return d[7];
    case 4:
        return d[5 + d[4]];
    case 5:
        return Channels(e, d[5], depth + 1);
    case 6:
        return Channels(e, d[4], depth + 1);
    default:
        return -1;
    }
}

Walked Walk(const Bytes &c)
{
    Walked w;
    auto fail = [&](const std::string &why) {
        w.error = why;
        return w;
    };
    if (c.size() < 9 || c[1] != 2 || (size_t)Le16(c, 2) != c.size())
        return fail("configuration wTotalLength is not the length");
    size_t at = 0, acStart = 0, acSum = 0;
    int iface = -1, alt = -1, headerTotal = -1;
    bool inAc = false;
    while (at < c.size())
    {
        if (c[at] < 2 || at + c[at] > c.size())
            return fail("bLength chain breaks at " + std::to_string(at));
        Bytes d(c.begin() + at, c.begin() + at + c[at]);
        if (d[1] == 4)
        {
            iface = d[2];
            alt = d[3];
            inAc = d[5] == 1 && d[6] == 1;
            if (iface == 2)
                w.recordingInterface = true;
        }
        else if (d[1] == 0x24 && inAc)
        {
            if (d[2] == 1)
            {
                headerTotal = Le16(d, 5);
                acStart = at;
            }
            else
            {
                int id = d[3];
                if (w.entities.count(id))
                    return fail("id " + std::to_string(id) + " twice");
                w.entities[id] = d;
            }
            acSum += d[0];
        }
        else if (d[1] == 0x24 && d[2] == 1 && !inAc)
        {
            w.terminalLinks.push_back(d[3]);
        }
        else if (d[1] == 5 && iface == 1)
        {
            w.playbackAlts.push_back(alt);
        }
        at += c[at];
    }
    (void)acStart;
    if (headerTotal != (int)acSum)
        return fail("header wTotalLength " + std::to_string(headerTotal) + " for " + std::to_string(acSum));
    for (auto &[id, d] : w.entities)
    {
        std::vector<int> sources;
        switch (d[2])
        {
        case 3:
            sources = {d[7]};
            break;
        case 6:
            sources = {d[4]};
            break;
        case 4:
        case 5: {
            int p = d[4];
            for (int k = 0; k < p; ++k)
                sources.push_back(d[5 + k]);
            if (d[2] == 5 && d[0] != 6 + p)
                return fail("selector " + std::to_string(id) + " bLength " + std::to_string(d[0]));
            if (d[2] == 4)
            {
                int out = d[5 + p], in = 0;
                for (int s : sources)
                    in += Channels(w.entities, s);
                int want = 10 + p + (in * out + 7) / 8;
                if (d[0] != want)
                    return fail("mixer " + std::to_string(id) + " bLength " + std::to_string(d[0]) + " for " +
                                std::to_string(want));
            }
            break;
        }
        default:
            break;
        }
        for (int s : sources)
            if (!w.entities.count(s))
                return fail("entity " + std::to_string(id) + " names the missing source " + std::to_string(s));
    }
    for (int link : w.terminalLinks)
        if (!w.entities.count(link) || (w.entities[link][2] != 2 && w.entities[link][2] != 3))
            return fail("a streaming interface links the missing terminal " + std::to_string(link));
    return w;
}

std::array<BOOLEAN, F4112_SWITCH_COUNT> Switches(uint32_t mask)
{
    std::array<BOOLEAN, F4112_SWITCH_COUNT> s{};
    for (ULONG i = 0; i < F4112_SWITCH_COUNT; ++i)
        s[i] = (mask >> i) & 1;
    return s;
}

struct Rebuilt
{
    NTSTATUS status;
    Bytes bytes;
};

Rebuilt Rebuild(const Bytes &source, uint32_t mask)
{
    auto s = Switches(mask);
    Bytes out(4096, 0xA5);
    ULONG length = 0;
    NTSTATUS status =
        Rebuild4112Configuration(source.data(), (ULONG)source.size(), s.data(), out.data(), (ULONG)out.size(), &length);
    if (!NT_SUCCESS(status))
        return {status, out};
    out.resize(length);
    return {status, out};
}

class Rebuild4112 : public Family4112Fixture
{
};

// Every switch combination: with 6- and 8-channel output both disabled the
// rebuild fails and writes nothing; every other one gives a configuration
// the walker takes, never longer than the layout; 696 distinct ones (58
// sets of input switches x 12 sets of output channel counts).
TEST_F(Rebuild4112, EverySwitchCombination)
{
    const Bytes source = testbed::Family4112Configuration();
    ASSERT_EQ(source.size(), 509u + 25u); // the layout, then HID interface 3
    std::map<Bytes, uint32_t, BytesLess> distinct;
    int failed = 0, walked = 0;
    for (uint32_t mask = 0; mask < (1u << F4112_SWITCH_COUNT); ++mask)
    {
        Rebuilt r = Rebuild(source, mask);
        bool both = (mask >> Disable6ChOutSupported & 1) && (mask >> Disable8ChOutSupported & 1);
        if (both)
        {
            ++failed;
            EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL) << mask;
            EXPECT_EQ(r.bytes, Bytes(4096, 0xA5)) << mask;
            continue;
        }
        ASSERT_EQ(r.status, STATUS_SUCCESS) << mask;
        EXPECT_LE(r.bytes.size(), 509u);
        Walked w = Walk(r.bytes);
        if (!w.error.empty())
        {
            ADD_FAILURE() << "switches 0x" << std::hex << mask << ": " << w.error;
            continue;
        }
        ++walked;
        distinct.emplace(r.bytes, mask);
    }
    EXPECT_EQ(failed, 4096);
    EXPECT_EQ(walked, 12288);
    EXPECT_EQ(distinct.size(), 696u);
}

// The rules' examples, read with the walker.
TEST_F(Rebuild4112, SwitchRuleExamples)
{
    const Bytes source = testbed::Family4112Configuration();
    auto ids = [](const Walked &w) {
        std::set<int> s;
        for (auto &[id, d] : w.entities)
            s.insert(id);
        return s;
    };
    // Defaults (stereo-mix recording disabled): all but 2 and the stereo-mix mixer 21.
    Walked all = Walk(Rebuild(source, 1u << DisableStereoMixRecUnit).bytes);
    ASSERT_EQ(all.error, "");
    EXPECT_EQ(ids(all), (std::set<int>{1, 3, 4, 5, 6, 7, 8, 9, 11, 13, 15, 16, 20, 22}));
    EXPECT_EQ(all.entities[22], (Bytes{9, 0x24, 5, 22, 3, 8, 15, 16, 0}));
    EXPECT_EQ(all.playbackAlts, (std::vector<int>{1, 2, 3, 4, 5}));
    // The microphone terminal alone: its terminal, both its units, the
    // stereo-mix mixer and recording unit go; the selector keeps line and
    // S/PDIF and stays the recording terminal's source.
    Walked mic = Walk(Rebuild(source, 1u << DisableMicInTerminal).bytes);
    ASSERT_EQ(mic.error, "");
    EXPECT_EQ(ids(mic), (std::set<int>{1, 3, 5, 6, 7, 11, 13, 15, 16, 20, 22}));
    EXPECT_EQ(mic.entities[22], (Bytes{8, 0x24, 5, 22, 2, 15, 16, 0}));
    EXPECT_EQ(mic.entities[6][7], 22);
    EXPECT_EQ(mic.entities[20], (Bytes{22, 0x24, 4, 20, 2, 1, 11, 8, 0x3F, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Only the S/PDIF recording path: no selector, the terminal's source is 16.
    Walked spdif = Walk(Rebuild(source, 1u << DisableMicInTerminal | 1u << DisableLineInTerminal).bytes);
    ASSERT_EQ(spdif.error, "");
    EXPECT_FALSE(spdif.entities.count(22));
    EXPECT_EQ(spdif.entities[6][7], 16);
    // Both monitoring units off: no mixer, the playback unit takes the
    // playback terminal; 6 channels shorten it.
    Walked six = Walk(
        Rebuild(source, 1u << DisableMicInAAUnit | 1u << DisableLineInAAUnit | 1u << Disable8ChOutSupported).bytes);
    ASSERT_EQ(six.error, "");
    EXPECT_FALSE(six.entities.count(20));
    EXPECT_EQ(six.entities[13][0], 14);
    EXPECT_EQ(six.entities[13][4], 1);
    EXPECT_EQ(six.entities[1][7], 6);
    EXPECT_EQ(Le16(six.entities[1], 8), 0x3F);
    EXPECT_EQ(six.playbackAlts, (std::vector<int>{2, 3, 4, 5}));
    // Stereo mix the only recording source: the terminal takes unit 2.
    Walked mix = Walk(
        Rebuild(source, 1u << DisableMicInRecUnit | 1u << DisableLineInRecUnit | 1u << DisableSpdifInTerminal).bytes);
    ASSERT_EQ(mix.error, "");
    EXPECT_EQ(mix.entities[6][7], 2);
    EXPECT_TRUE(mix.entities.count(2) && mix.entities.count(21));
    // No recording source while input terminals remain: no recording
    // terminal and no recording interface.
    Walked none = Walk(Rebuild(source, 1u << DisableMicInRecUnit | 1u << DisableLineInRecUnit |
                                           1u << DisableSpdifInTerminal | 1u << DisableStereoMixRecUnit)
                           .bytes);
    ASSERT_EQ(none.error, "");
    EXPECT_FALSE(none.entities.count(6));
    EXPECT_FALSE(none.recordingInterface);
    // The closing setting runs at 96 kHz whatever rate the device gives it;
    // its endpoint (wMaxPacketSize at bytes 31-32 of the block) stays as
    // the device describes it.
    const Bytes at48 = testbed::Family4112Configuration(48000);
    Bytes r = Rebuild(at48, 0).bytes;
    size_t closing = r.size() - 55 - 43;
    EXPECT_EQ(Bytes(at48.begin() + 411 + 24, at48.begin() + 411 + 27), (Bytes{0x80, 0xBB, 0x00}));
    EXPECT_EQ(Bytes(r.begin() + closing + 24, r.begin() + closing + 27), (Bytes{0x00, 0x77, 0x01}));
    EXPECT_EQ(Bytes(r.begin() + closing + 31, r.begin() + closing + 33), (Bytes{196, 0}));
    r = Rebuild(source, 0).bytes;
    EXPECT_EQ(Bytes(r.begin() + closing + 24, r.begin() + closing + 27), (Bytes{0x00, 0x77, 0x01}));
    EXPECT_EQ(Bytes(r.begin() + closing + 31, r.begin() + closing + 33), (Bytes{0x84, 0x01}));
}

// A configuration without the layout is left alone: shorter than 509 bytes
// (nothing read past its end: the source is a block of exactly its size),
// or long enough with a block out of place.
TEST_F(Rebuild4112, ConfigurationsWithoutTheLayout)
{
    const Bytes layout = testbed::Family4112Configuration();
    for (size_t length : {300u, 508u})
    {
        auto cut = std::make_unique<UCHAR[]>(length);
        std::copy(layout.begin(), layout.begin() + length, cut.get());
        BOOLEAN s[F4112_SWITCH_COUNT] = {};
        Bytes out(4096, 0xA5);
        ULONG got = 0;
        EXPECT_EQ(Rebuild4112Configuration(cut.get(), (ULONG)length, s, out.data(), (ULONG)out.size(), &got),
                  STATUS_UNSUCCESSFUL)
            << length;
        EXPECT_EQ(out, Bytes(4096, 0xA5));
    }
    for (size_t at : {18u, 72u, 144u, 227u, 454u})
    {
        Bytes moved = layout;
        moved[at] ^= 1; // a bLength the layout does not have
        BOOLEAN s[F4112_SWITCH_COUNT] = {};
        Bytes out(4096, 0xA5);
        ULONG got = 0;
        EXPECT_EQ(Rebuild4112Configuration(moved.data(), (ULONG)moved.size(), s, out.data(), (ULONG)out.size(), &got),
                  STATUS_UNSUCCESSFUL)
            << at;
    }
}

// A 300-byte configuration behind the family's product code: the device
// does not start, and leaves nothing behind.
TEST_F(Rebuild4112, ShortConfigurationDoesNotStart)
{
    testbed::DeviceDefinition def = testbed::Family4112Definition();
    ConfigBuilder b(1);
    b.AudioControl(0).Header().InputTerminal(1, 0x0101, 2).FeatureUnit(13, 1, {kMute, kVolume, kVolume});
    b.OutputTerminal(3, 0x0301, 13);
    testbed::AddUac1HeadsetStreams(b, 1, 3);
    Bytes c = b.Build();
    ASSERT_LT(c.size(), 300u);
    // A vendor descriptor fills the configuration to 300 bytes.
    Bytes pad(300 - c.size(), 0);
    pad[0] = (uint8_t)pad.size();
    pad[1] = 0x41;
    ConfigBuilder p = b;
    p.Raw(pad);
    def.descriptors.configuration = p.Build();
    ASSERT_EQ(def.descriptors.configuration.size(), 300u);
    Plug(std::make_shared<testbed::VirtualDevice>(def));
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Extension()->pDevice, nullptr);
}

// Every distinct configuration started through the PnP manager, each with
// one of the four pairs of the headphone and S/PDIF switches in turn (every
// pair with every fourth configuration; all 2,784 starts would take the
// suite half a minute): the family's entities are those the walker finds,
// output terminal 3 offers the types the switches leave, and the device
// removes cleanly.
TEST_F(Rebuild4112, EveryDistinctConfigurationStarts)
{
    const Bytes source = testbed::Family4112Configuration();
    std::map<Bytes, uint32_t, BytesLess> distinct;
    for (uint32_t mask = 0; mask < (1u << F4112_SWITCH_COUNT); ++mask)
    {
        uint32_t m = mask & ~(1u << SupportHPOut | 1u << SupportSpdifOut);
        if (m != mask)
            continue;
        Rebuilt r = Rebuild(source, mask);
        if (NT_SUCCESS(r.status))
            distinct.emplace(r.bytes, mask);
    }
    ASSERT_EQ(distinct.size(), 696u);
    auto began = std::chrono::steady_clock::now();
    int started = 0, index = 0;
    for (auto &[bytes, mask] : distinct)
    {
        Walked w = Walk(bytes);
        uint32_t pair = index++ % 4;
        {
            SCOPED_TRACE("switches 0x" + std::to_string(mask) + " pair " + std::to_string(pair));
            Plug4112(Identity(0x1209, 0x0A43, 0x9F, 0x02));
            for (ULONG i = 0; i < F4112_SWITCH_COUNT; ++i)
                SetSwitch(i, (mask >> i) & 1);
            SetSwitch(SupportHPOut, pair & 1);
            SetSwitch(SupportSpdifOut, pair >> 1 & 1);
            ASSERT_EQ(Start(), STATUS_SUCCESS);
            std::set<int> got, want;
            for (CUacEntity *e : Entities())
                got.insert((int)e->AsUnit()->GetId());
            for (auto &[id, d] : w.entities)
                want.insert(id);
            EXPECT_EQ(got, want);
            ITerminalInfo *t = EntityAs<ITerminalInfo>(3, IID_ITerminalInfo);
            ASSERT_NE(t, nullptr);
            ULONG types = 0;
            t->GetTypeCount(&types);
            bool two = (mask >> Disable2ChOutSupported) & 1;
            EXPECT_EQ(types, two ? 1u : 1u + (pair & 1) + (pair >> 1 & 1));
            ++started;
            Unplug();
            if (HasFailure())
                return;
        }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    RecordProperty("starts", started);
    RecordProperty("milliseconds", (int)ms);
    EXPECT_EQ(started, 696);
}

} // namespace
} // namespace f4112test
