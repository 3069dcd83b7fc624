// Class requests of the UAC2 units on the wire: CUR, RANGE and MEM for
// every control kind with the wValue, wIndex and lengths the audio class
// fixes, the control bit pairs (a read-only control is never set), channel
// addressing without exchange, RANGE blocks of every shape, and replies
// that are short or refused.
#include "uac2_fixture.h"

namespace ctltest
{
namespace
{
class Uac2Requests : public Uac2Fixture
{
};

// What feature unit 2 of the rich profile asks while it is parsed:
// the vendor control map (MEM at 16 for its length, then the block), then
// per control node its range (RANGE on the first channel that has the
// control: 8 bytes for 2-byte levels, 5 for 1-byte ones) and its values.
TEST_F(Uac2Requests, FeatureUnitParseOnTheWire)
{
    PlugProfile("uac2-rich");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    const std::vector<Wire> expected = {
        {0xA1, 0x03, 0x0010, 0x0200, 2, {}},  // map length
        {0xA1, 0x03, 0x0000, 0x0200, 22, {}}, // map: header and the master's entry
        {0xA1, 0x01, 0x0100, 0x0200, 1, {}},  // mute, master
        {0xA1, 0x02, 0x0201, 0x0200, 8, {}},  // volume range, channel 1
        {0xA1, 0x01, 0x0201, 0x0200, 2, {}},  // volume, channel 1
        {0xA1, 0x01, 0x0202, 0x0200, 2, {}},  // volume, channel 2
        {0xA1, 0x02, 0x0500, 0x0200, 5, {}},  // treble range, master
        {0xA1, 0x01, 0x0500, 0x0200, 1, {}},  // treble, master
        {0xA1, 0x01, 0x0700, 0x0200, 1, {}},  // automatic gain, master
        {0xA1, 0x01, 0x9000, 0x0200, 1, {}},  // vendor switch 144, master
        // The start applies the values; the read-only treble is not sent.
        {0x21, 0x01, 0x0100, 0x0200, 1, {0x00}},
        {0x21, 0x01, 0x0201, 0x0200, 2, {0x00, 0x00}},
        {0x21, 0x01, 0x0202, 0x0200, 2, {0x00, 0x00}},
        {0x21, 0x01, 0x0700, 0x0200, 1, {0x00}},
        {0x21, 0x01, 0x9000, 0x0200, 1, {0x00}},
    };
    EXPECT_EQ(Wires(2), expected);
}

// Every control kind after the start: SET and GET CUR with the class
// request type for standard and vendor selectors alike.
TEST_F(Uac2Requests, EachControlKindOnTheWire)
{
    PlugProfile("uac2-rich");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    device->SetCur(2, 5, 0, {0xF8}); // treble -2 dB on the device
    struct Case
    {
        const char *name;
        std::function<NTSTATUS()> action;
        std::vector<Wire> wires;
    };
    const std::vector<Case> cases = {
        {"mute set",
         [&] { return NodeAs<IBooleanControl>(4, IID_IBooleanControl)->SetValue(0, 1); },
         {{0x21, 0x01, 0x0100, 0x0200, 1, {0x01}}}},
        {"volume channel 2 to -6 dB",
         [&] { return NodeAs<ILevelControl>(5, IID_ILevelControl)->SetValue(1, -6 * dB); },
         {{0x21, 0x01, 0x0202, 0x0200, 2, {0x00, 0xFA}}}},
        {"volume channel 1 to minus infinity",
         [&] { return NodeAs<ILevelControl>(5, IID_ILevelControl)->SetValue(0, LEVEL_MINUS_INFINITY); },
         {{0x21, 0x01, 0x0201, 0x0200, 2, {0x00, 0x80}}}},
        {"treble read", [&] { return Node(6)->RefreshFromDevice(); }, {{0xA1, 0x01, 0x0500, 0x0200, 1, {}}}},
        // Pair 01: readable, not programmable; nothing goes to the device.
        {"treble set (read-only)",
         [&] { return NodeAs<ILevelControl>(6, IID_ILevelControl)->SetValue(0, 3 * dB); },
         {}},
        {"automatic gain set",
         [&] { return NodeAs<IBooleanControl>(7, IID_IBooleanControl)->SetValue(0, 1); },
         {{0x21, 0x01, 0x0700, 0x0200, 1, {0x01}}}},
        {"vendor switch 144 set",
         [&] { return NodeAs<IBooleanControl>(8, IID_IBooleanControl)->SetValue(0, 1); },
         {{0x21, 0x01, 0x9000, 0x0200, 1, {0x01}}}},
        {"input gain pad +6 dB",
         [&] { return NodeAs<ILevelControl>(18, IID_ILevelControl)->SetValue(0, 6 * dB); },
         {{0x21, 0x01, 0x0C00, 0x0500, 2, {0x00, 0x06}}}},
        // Unit 5's volume: pair 01 on channel 1 only: read there, never set.
        {"read-only volume read on channel 1",
         [&] { return Node(17)->RefreshFromDevice(); },
         {{0xA1, 0x01, 0x0201, 0x0500, 2, {}}}},
        {"read-only volume set", [&] { return NodeAs<ILevelControl>(17, IID_ILevelControl)->SetValue(0, -dB); }, {}},
        {"selector to input 2",
         [&] { return NodeAs<ISelectorControl>(19, IID_ISelectorControl)->SetPosition(2); },
         {{0x21, 0x01, 0x0100, 0x0900, 1, {0x02}}}},
        {"selector read", [&] { return Node(19)->RefreshFromDevice(); }, {{0xA1, 0x01, 0x0100, 0x0900, 1, {}}}},
        {"clock 11 to 96 kHz",
         [&] { return EntityAs<IClockSource>(11, IID_IClockSource)->SetSampleRate(96000); },
         {{0x21, 0x01, 0x0100, 0x0B00, 4, {0x00, 0x77, 0x01, 0x00}}}},
        {"clock 11 rate read",
         [&] {
             ULONG rate = 0;
             return EntityAs<IClockSource>(11, IID_IClockSource)->GetSampleRate(&rate);
         },
         {{0xA1, 0x01, 0x0100, 0x0B00, 4, {}}}},
        {"clock 12 validity",
         [&] {
             BOOLEAN valid = TRUE;
             return EntityAs<IClockSource>(12, IID_IClockSource)->IsClockValid(&valid);
         },
         {{0xA1, 0x01, 0x0200, 0x0C00, 1, {}}}},
        {"clock 11 rate count",
         [&] {
             LONG count = 0;
             return EntityAs<IClockSource>(11, IID_IClockSource)->GetRateCount(&count);
         },
         {{0xA1, 0x02, 0x0100, 0x0B00, 14, {}}}},
        // The output terminal selects headphones (0x0302) and refreshes the
        // current type's jacks (the connector's presence answer).
        {"output terminal selects headphones",
         [&] { return EntityAs<ITerminalInfo>(3, IID_ITerminalInfo)->SelectType(EndpointHeadphones); },
         {{0x21, 0x01, 0x0800, 0x0300, 2, {0x02, 0x03}}, {0xA1, 0x01, 0x0200, 0x0300, 6, {}}}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        device->ClearLog();
        EXPECT_EQ(c.action(), STATUS_SUCCESS);
        EXPECT_EQ(Wires(), c.wires);
    }
    // What the device holds and what came back.
    EXPECT_EQ(device->GetCur(2, 2, 2), (Bytes{0x00, 0xFA}));
    EXPECT_EQ(device->GetCur(2, 2, 1), (Bytes{0x00, 0x80}));
    EXPECT_EQ(device->GetCur(2, 0x90, 0), (Bytes{0x01}));
    EXPECT_EQ(device->ClockRate(11), 96000u);
    LONG treble = 0;
    NodeAs<ILevelControl>(6, IID_ILevelControl)->GetValue(0, &treble);
    EXPECT_EQ(treble, -2 * dB); // 0xF8 quarter dB
    ULONG rate = 0;
    EXPECT_EQ(EntityAs<IClockSource>(11, IID_IClockSource)->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
    BOOLEAN valid = TRUE;
    EXPECT_EQ(EntityAs<IClockSource>(12, IID_IClockSource)->IsClockValid(&valid), STATUS_SUCCESS);
    EXPECT_FALSE(valid);
    EXPECT_EQ(EntityAs<IClockSource>(11, IID_IClockSource)->IsClockValid(&valid), STATUS_SUCCESS);
    EXPECT_TRUE(valid);
}

// Bass, mid and loudness on the master (pairs 11): 1-byte tone values in
// 1/4 dB with 5-byte RANGE blocks, loudness as a 1-byte switch.
TEST_F(Uac2Requests, ToneAndLoudnessControls)
{
    // Pairs: mute bits 0-1, bass 4-5, mid 6-7, loudness 18-19.
    ASSERT_EQ(PlugAndInit([](ConfigBuilder &b) { b.ClockSource(10).FeatureUnit(2, 9, {0x000C00F3}); }), STATUS_SUCCESS);
    const std::vector<NodeView> nodes = {{0, UacNodeClock, {}},
                                         {1, UacNodeMute, {2}},
                                         {2, UacNodeBass, {3}},
                                         {3, UacNodeMid, {4}},
                                         {4, UacNodeLoudness, {kNone}}};
    EXPECT_EQ(Nodes(), nodes);
    std::vector<Wire> ranges;
    for (auto &w : Wires(2))
        if (w.bRequest == 0x02)
            ranges.push_back(w);
    EXPECT_EQ(ranges, (std::vector<Wire>{{0xA1, 0x02, 0x0300, 0x0200, 5, {}}, {0xA1, 0x02, 0x0400, 0x0200, 5, {}}}));
    struct Case
    {
        const char *name;
        std::function<NTSTATUS()> action;
        Wire wire;
    };
    const std::vector<Case> cases = {
        {"bass -1 dB",
         [&] { return NodeAs<ILevelControl>(2, IID_ILevelControl)->SetValue(0, -dB); },
         {0x21, 0x01, 0x0300, 0x0200, 1, {0xFC}}},
        {"mid +3 dB",
         [&] { return NodeAs<ILevelControl>(3, IID_ILevelControl)->SetValue(0, 3 * dB); },
         {0x21, 0x01, 0x0400, 0x0200, 1, {0x0C}}},
        {"loudness on",
         [&] { return NodeAs<IBooleanControl>(4, IID_IBooleanControl)->SetValue(0, 1); },
         {0x21, 0x01, 0x0A00, 0x0200, 1, {0x01}}},
        {"mid read", [&] { return Node(3)->RefreshFromDevice(); }, {0xA1, 0x01, 0x0400, 0x0200, 1, {}}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        device->ClearLog();
        EXPECT_EQ(c.action(), STATUS_SUCCESS);
        EXPECT_EQ(Wires(), std::vector<Wire>{c.wire});
    }
    EXPECT_EQ(device->GetCur(2, 3, 0), (Bytes{0xFC}));
    EXPECT_EQ(device->GetCur(2, 10, 0), (Bytes{0x01}));
}

// The entity's own answers on a read-only control: a GET goes out, a SET is
// refused without a request.
TEST_F(Uac2Requests, ReadOnlyPairIsNeverSet)
{
    PlugProfile("uac2-rich");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    device->SetCur(5, 2, 1, {0x00, 0xF6}); // -10 dB
    IUnitLevelRequests *unit = EntityAs<IUnitLevelRequests>(5, IID_IUnitLevelRequests);
    ASSERT_NE(unit, nullptr);
    device->ClearLog();
    LONG level = 0;
    EXPECT_EQ(unit->GetLevel(2, 0, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -10 * dB);
    EXPECT_EQ(unit->SetLevel(2, 0, -dB), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Wires(), (std::vector<Wire>{{0xA1, 0x01, 0x0201, 0x0500, 2, {}}}));
    // Nothing the node did at start or since set it either.
    EXPECT_EQ(device->GetCur(5, 2, 1), (Bytes{0x00, 0xF6}));
}

// Which channel a channelIndex reaches, per layout of bmaControls or of the
// vendor control map: wValue low byte; "-" for refused without a request.
TEST_F(Uac2Requests, ChannelAddressingTable)
{
    struct Case
    {
        const char *name;
        std::vector<uint32_t> controls; // bmaControls(0..n)
        std::vector<uint32_t> map;      // vendor map entries, empty for none
        ULONG selector;
        ULONG count;                  // GetChannelCount, 0 for refused
        std::vector<int> getChannels; // per channelIndex 0..count
        std::vector<int> setChannels;
    };
    const std::vector<Case> cases = {
        {"volume on the master only", {0x0F, 0, 0}, {}, 2, 1, {0, -1}, {0, -1}},
        {"volume on channels 1-2", {0x03, 0x0C, 0x0C}, {}, 2, 2, {1, 2, -1}, {1, 2, -1}},
        {"volume on channel 1 alone (falls back to it)", {0x03, 0x0C, 0}, {}, 2, 1, {1, -1}, {1, -1}},
        {"volume read-write on channel 1, read-only on channel 2",
         {0x03, 0x0C, 0x04},
         {},
         2,
         2,
         {1, 2, -1},
         {1, -1, -1}},
        {"eight channels: channel 5 is sent as 5",
         {0x03, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C},
         {},
         2,
         8,
         {1, 2, 3, 4, 5, 6, 7, 8, -1},
         {1, 2, 3, 4, 5, 6, 7, 8, -1}},
        {"vendor 130 on the master of a two-entry map", {0x03, 0, 0}, {0x0C, 0}, 130, 1, {0, -1}, {0, -1}},
        // No fallback for vendor selectors: counted, but not addressable.
        {"vendor 144 on channel 1 alone", {0x03, 0, 0}, {0, 0xC0000000}, 144, 1, {-1, -1}, {-1, -1}},
        {"vendor 144 without a map", {0x03, 0, 0}, {}, 144, 0, {-1}, {-1}},
        {"vendor 144 read-only on channels 1-2",
         {0x03, 0, 0},
         {0, 0x40000000, 0x40000000},
         144,
         2,
         {1, 2, -1},
         {-1, -1, -1}},
        {"a map with only the master entry has no channels", {0x03, 0, 0}, {0x0C}, 130, 1, {0, -1}, {0, -1}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(PlugAndInit([&](ConfigBuilder &b) { b.ClockSource(10).FeatureUnit(2, 9, c.controls); },
                              [&](testbed::VirtualDevice &d) {
                                  if (!c.map.empty())
                                      d.SetMemory(2, testbed::Uac2VendorControlMap(c.map));
                              }),
                  STATUS_SUCCESS);
        IUnitLevelRequests *unit = EntityAs<IUnitLevelRequests>(2, IID_IUnitLevelRequests);
        ASSERT_NE(unit, nullptr);
        ULONG count = 99;
        NTSTATUS status = unit->GetChannelCount(c.selector, &count);
        EXPECT_EQ(NT_SUCCESS(status) ? count : 0, c.count);
        for (size_t i = 0; i < c.getChannels.size(); ++i)
        {
            SCOPED_TRACE(i);
            for (bool set : {false, true})
            {
                device->ClearLog();
                LONG level = 0;
                status = set ? unit->SetLevel(c.selector, (ULONG)i, 0) : unit->GetLevel(c.selector, (ULONG)i, &level);
                int want = set ? c.setChannels[i] : c.getChannels[i];
                auto wires = Wires();
                if (want < 0)
                {
                    EXPECT_FALSE(NT_SUCCESS(status));
                    EXPECT_TRUE(wires.empty());
                    continue;
                }
                EXPECT_EQ(status, STATUS_SUCCESS);
                ASSERT_EQ(wires.size(), 1u);
                EXPECT_EQ(wires[0].bmRequestType, set ? 0x21 : 0xA1);
                EXPECT_EQ(wires[0].bRequest, 0x01);
                EXPECT_EQ(wires[0].wValue, (uint16_t)(c.selector << 8 | want));
                EXPECT_EQ(wires[0].wIndex, 0x0200);
                EXPECT_EQ(wires[0].wLength, 2);
            }
        }
        TearDown();
        port.reset();
    }
}

// RANGE blocks of every shape for a 2-byte volume and a 1-byte treble,
// decoded into 16.16 dB (2-byte values times 256, 1-byte ones times 16384).
TEST_F(Uac2Requests, LevelRangeBlocks)
{
    struct Case
    {
        const char *name;
        uint8_t selector;
        Bytes reply;
        NTSTATUS status;
        LONG max, min, step;
    };
    using testbed::RangeBlock;
    const std::vector<Case> cases = {
        {"volume -127 dB to 0 in 1 dB",
         2,
         {0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00, 0x01},
         STATUS_SUCCESS,
         0,
         -8323072,
         65536},
        {"treble -12 to +12 dB in 1 dB",
         5,
         {0x01, 0x00, 0xF4, 0x0C, 0x04},
         STATUS_SUCCESS,
         12 * 16384,
         -12 * 16384,
         4 * 16384},
        {"treble as the class example 01 00 F4 0C 01",
         5,
         {0x01, 0x00, 0xF4, 0x0C, 0x01},
         STATUS_SUCCESS,
         12 * 16384,
         -12 * 16384,
         16384},
        {"several subranges: the first", 2, RangeBlock(2, {{-60 * 256, 0, 256}, {-20 * 256, 6 * 256, 128}}),
         STATUS_SUCCESS, 0, -60 * dB, dB},
        {"a step of 0", 2, RangeBlock(2, {{-30 * 256, 0, 0}}), STATUS_SUCCESS, 0, -30 * dB, 0},
        {"minimum above maximum", 2, RangeBlock(2, {{0, -10 * 256, 256}}), STATUS_SUCCESS, -10 * dB, 0, dB},
        {"no subrange", 2, RangeBlock(2, {}), STATUS_UNSUCCESSFUL, 0, 0, 0},
        {"a count without its subrange", 2, {0x01, 0x00}, STATUS_UNSUCCESSFUL, 0, 0, 0},
        {"a subrange cut after MAX", 2, {0x01, 0x00, 0x00, 0x81, 0x00, 0x00}, STATUS_UNSUCCESSFUL, 0, 0, 0},
        {"a volume block one byte short", 2, {0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}, STATUS_UNSUCCESSFUL, 0, 0, 0},
        {"a treble block one byte short", 5, {0x01, 0x00, 0xF4, 0x0C}, STATUS_UNSUCCESSFUL, 0, 0, 0},
        {"an empty answer", 2, {}, STATUS_UNSUCCESSFUL, 0, 0, 0},
    };
    PlugAndInit([](ConfigBuilder &b) { b.ClockSource(10).FeatureUnit(2, 9, {0x0303, 0x0C, 0x0C}); });
    IUnitLevelRequests *unit = EntityAs<IUnitLevelRequests>(2, IID_IUnitLevelRequests);
    ASSERT_NE(unit, nullptr);
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        device->ClearRules();
        device->AddRule(testbed::RangeReply(2, c.selector, c.selector == 2 ? 1 : 0, c.reply));
        device->ClearLog();
        LONG max = 7, min = 7, step = 7;
        EXPECT_EQ(unit->GetLevelRange(c.selector, &max, &min, &step), c.status);
        if (NT_SUCCESS(c.status))
        {
            EXPECT_EQ(max, c.max);
            EXPECT_EQ(min, c.min);
            EXPECT_EQ(step, c.step);
        }
        else
        {
            EXPECT_EQ(max, 7);
            EXPECT_EQ(min, 7);
            EXPECT_EQ(step, 7);
        }
        auto wires = Wires();
        ASSERT_EQ(wires.size(), 1u);
        EXPECT_EQ(wires[0], (Wire{0xA1,
                                  0x02,
                                  (uint16_t)(c.selector << 8 | (c.selector == 2 ? 1 : 0)),
                                  0x0200,
                                  (uint16_t)(c.selector == 2 ? 8 : 5),
                                  {}}));
    }
}

// Odd ranges at start: the node takes the device's range as it is; a step
// of 0 sends values unquantised, a minimum above the maximum never crashes
// and ends at a fixed value; a range the device cannot give stops the start.
TEST_F(Uac2Requests, OddRangesAtStart)
{
    auto volumeUnit = [](ConfigBuilder &b) { b.ClockSource(10).FeatureUnit(2, 9, {0x03, 0x0C, 0x0C}); };
    {
        SCOPED_TRACE("step 0");
        ASSERT_EQ(PlugAndInit(volumeUnit,
                              [](testbed::VirtualDevice &d) {
                                  d.AddRule(testbed::RangeReply(2, 2, 1, testbed::RangeBlock(2, {{-40 * 256, 0, 0}})));
                              }),
                  STATUS_SUCCESS);
        device->ClearLog();
        // -5.5 dB is -1408/256: sent as it is.
        EXPECT_EQ(NodeAs<ILevelControl>(2, IID_ILevelControl)->SetValue(0, -11 * dB / 2), STATUS_SUCCESS);
        EXPECT_EQ(Wires(), (std::vector<Wire>{{0x21, 0x01, 0x0201, 0x0200, 2, {0x80, 0xFA}}}));
        TearDown();
        port.reset();
    }
    {
        SCOPED_TRACE("minimum above maximum");
        ASSERT_EQ(
            PlugAndInit(volumeUnit,
                        [](testbed::VirtualDevice &d) {
                            d.AddRule(testbed::RangeReply(2, 2, 1, testbed::RangeBlock(2, {{0, -10 * 256, 256}})));
                        }),
            STATUS_SUCCESS);
        LONG max = 1, min = 1, step = 1;
        ILevelControl *volume = NodeAs<ILevelControl>(2, IID_ILevelControl);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->GetRange(&max, &min, &step), STATUS_SUCCESS);
        EXPECT_EQ(max, -10 * dB);
        EXPECT_EQ(min, 0);
        for (LONG v : {-20 * dB, -5 * dB, 3 * dB})
        {
            device->ClearLog();
            EXPECT_EQ(volume->SetValue(0, v), STATUS_SUCCESS);
            EXPECT_EQ(Wires(), (std::vector<Wire>{{0x21, 0x01, 0x0201, 0x0200, 2, {0x00, 0x00}}}));
        }
        TearDown();
        port.reset();
    }
    for (Bytes reply : {testbed::RangeBlock(2, {}), Bytes{0x01, 0x00, 0x00}, Bytes{}})
    {
        SCOPED_TRACE("unusable range of " + std::to_string(reply.size()) + " bytes");
        EXPECT_EQ(
            PlugAndInit(volumeUnit, [&](testbed::VirtualDevice &d) { d.AddRule(testbed::RangeReply(2, 2, 1, reply)); }),
            STATUS_UNSUCCESSFUL);
        TearDown();
        port.reset();
    }
}

// Vendor control maps of every shape: a block's length field, the bytes
// that arrived and the first answer all bound the entries used; a map too
// short for the master's entry is no map.
TEST_F(Uac2Requests, VendorControlMapShapes)
{
    struct Case
    {
        const char *name;
        Bytes memory;
        std::optional<size_t> shortReply; // the block request answers only this much
        ULONG count;                      // channels of vendor selector 144 (0: no control)
    };
    const std::vector<Case> cases = {
        {"master and two channels", testbed::Uac2VendorControlMap({0, 0xC0000000, 0xC0000000}), {}, 2},
        {"length field cuts the channels off",
         testbed::Uac2VendorControlMap({0xC0000000, 0xC0000000, 0xC0000000}, 22),
         {},
         1},
        {"length field past the block", testbed::Uac2VendorControlMap({0xC0000000, 0xC0000000}, 200), {}, 1},
        {"length field below the master's entry", testbed::Uac2VendorControlMap({0xC0000000}, 21), {}, 0},
        {"reply cut inside the master's entry", testbed::Uac2VendorControlMap({0xC0000000}), 20, 0},
        {"reply cut inside channel 1", testbed::Uac2VendorControlMap({0xC0000000, 0xC0000000}), 25, 1},
        {"length of 0", testbed::Uac2VendorControlMap({0xC0000000}, 0), {}, 0},
        {"no memory", {}, {}, 0},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(PlugAndInit(
                      [](ConfigBuilder &b) {
                          b.ClockSource(10).FeatureUnit(2, 9, {0x03, 0, 0});
                      },
                      [&](testbed::VirtualDevice &d) {
                          if (!c.memory.empty())
                              d.SetMemory(2, c.memory);
                          if (c.shortReply)
                          {
                              RequestRule r;
                              r.bmRequestType = 0xA1;
                              r.bRequest = 0x03;
                              r.wValue = 0x0000;
                              r.action = RequestRule::Action::Short;
                              r.length = *c.shortReply;
                              d.AddRule(r);
                          }
                      }),
                  STATUS_SUCCESS);
        IUnitBooleanRequests *unit = EntityAs<IUnitBooleanRequests>(2, IID_IUnitBooleanRequests);
        ULONG count = 0;
        NTSTATUS status = unit->GetChannelCount(144, &count);
        EXPECT_EQ(NT_SUCCESS(status) ? count : 0, c.count);
        // A vendor switch node exactly when the map shows the control.
        bool hasSwitch = false;
        for (auto &n : Nodes())
            hasSwitch = hasSwitch || n.type == UacNodeVendorSwitch;
        EXPECT_EQ(hasSwitch, c.count > 0);
        TearDown();
        port.reset();
    }
}

// Replies that are short or refused leave the cached values as they were.
TEST_F(Uac2Requests, ShortOrRefusedRepliesKeepTheCache)
{
    PlugProfile("uac2-rich");
    device->SetCur(2, 2, 1, {0x00, 0xF6}); // -10 dB at start
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ILevelControl *volume = NodeAs<ILevelControl>(5, IID_ILevelControl);
    LONG level = 0;
    ASSERT_EQ(volume->GetValue(0, &level), STATUS_SUCCESS);
    ASSERT_EQ(level, -10 * dB);
    device->SetCur(2, 2, 1, {0x00, 0xEC}); // -20 dB, but the answers fail
    for (auto action : {RequestRule::Action::Short, RequestRule::Action::Stall})
    {
        device->ClearRules();
        RequestRule r;
        r.bmRequestType = 0xA1;
        r.bRequest = 0x01;
        r.wValue = 0x0201;
        r.wIndex = 0x0200;
        r.action = action;
        r.length = 1;
        device->AddRule(r);
        Node(5)->RefreshFromDevice();
        ASSERT_EQ(volume->GetValue(0, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, -10 * dB);
        LONG direct = 1;
        EXPECT_FALSE(NT_SUCCESS(EntityAs<IUnitLevelRequests>(2, IID_IUnitLevelRequests)->GetLevel(2, 0, &direct)));
        EXPECT_EQ(direct, 1);
    }
    device->ClearRules();
    Node(5)->RefreshFromDevice();
    ASSERT_EQ(volume->GetValue(0, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -20 * dB);
}

// A change the device reports for a feature-unit control refreshes the
// node of the selector's type and names it; selectors without a node type
// or not on the unit are refused.
TEST_F(Uac2Requests, DeviceSideChangeOfAFeatureUnitControl)
{
    PlugProfile("uac2-rich");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    IUacEntity *unit = static_cast<IUacEntity *>(Entity(2));
    device->SetCur(2, 1, 0, {0x01});       // muted on the device
    device->SetCur(2, 2, 2, {0x00, 0xFB}); // -5 dB on channel 2
    struct Case
    {
        ULONG selector;
        NTSTATUS status;
        ULONG node;
    };
    for (Case c :
         {Case{1, STATUS_SUCCESS, 4}, Case{2, STATUS_SUCCESS, 5}, Case{5, STATUS_SUCCESS, 6},
          Case{7, STATUS_SUCCESS, 7}, Case{10, STATUS_UNSUCCESSFUL, kNone}, Case{12, STATUS_UNSUCCESSFUL, kNone},
          Case{144, STATUS_UNSUCCESSFUL, kNone}, Case{130, STATUS_UNSUCCESSFUL, kNone}})
    {
        SCOPED_TRACE(c.selector);
        ULONG node = kNone;
        EXPECT_EQ(unit->OnControlChanged(c.selector, 0, &node), c.status);
        EXPECT_EQ(node, c.node);
    }
    UCHAR mute = 0;
    NodeAs<IBooleanControl>(4, IID_IBooleanControl)->GetValue(0, &mute);
    EXPECT_EQ(mute, 1);
    LONG level = 0;
    NodeAs<ILevelControl>(5, IID_ILevelControl)->GetValue(1, &level);
    EXPECT_EQ(level, -5 * dB);
    // Input gain pad (12) is on unit 5 but has no node type of its own here.
    ULONG node = kNone;
    EXPECT_EQ(static_cast<IUacEntity *>(Entity(5))->OnControlChanged(12, 0, &node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node, kNone);
}
} // namespace
} // namespace ctltest
