// Every request of the feature units of the families 4110 and 4126 as it
// goes over the wire (bmRequestType, bRequest, wValue, wIndex, wLength and
// data, as the virtual device logs it), against the UAC1 wire format:
// on/off controls on the master channel, levels on the channel at the index
// among those with the control, one byte for quarter-decibel tone controls,
// the three range requests in their order.
#include "chip_family_fixture.h"

namespace ctltest
{
namespace
{
struct WireRow
{
    const char *name;
    std::function<NTSTATUS()> call;
    NTSTATUS status;
    std::vector<std::string> lines;
};

class ChipFamilyRequests : public ChipFamilyFixture
{
  protected:
    IUnitBooleanRequests *Switches(ULONG unit)
    {
        return EntityAs<IUnitBooleanRequests>(unit, IID_IUnitBooleanRequests);
    }
    IUnitLevelRequests *Levels(ULONG unit)
    {
        return EntityAs<IUnitLevelRequests>(unit, IID_IUnitLevelRequests);
    }
    void Run(const std::vector<WireRow> &rows)
    {
        for (const WireRow &row : rows)
        {
            SCOPED_TRACE(row.name);
            device->ClearLog();
            EXPECT_EQ(row.call(), row.status);
            EXPECT_EQ(LogLines(), row.lines);
        }
    }
    // GetLevelRange answering the range, or the sentinel values when it fails.
    std::array<LONG, 3> Range(ULONG unit, ULONG selector, NTSTATUS *status)
    {
        std::array<LONG, 3> r = {11, 22, 33};
        *status = Levels(unit)->GetLevelRange(selector, &r[0], &r[1], &r[2]);
        return r;
    }
    NTSTATUS Level(ULONG unit, ULONG selector, ULONG index, LONG expected)
    {
        LONG value = 12345;
        NTSTATUS status = Levels(unit)->GetLevel(selector, index, &value);
        EXPECT_EQ(value, NT_SUCCESS(status) ? expected : 12345);
        return status;
    }
    NTSTATUS Switch(ULONG unit, ULONG selector, ULONG index, UCHAR expected)
    {
        UCHAR value = 0x5A;
        NTSTATUS status = Switches(unit)->GetBoolean(selector, index, &value);
        EXPECT_EQ(value, NT_SUCCESS(status) ? expected : 0x5A);
        return status;
    }
    std::function<NTSTATUS()> RangeIs(ULONG unit, ULONG selector, std::array<LONG, 3> expected)
    {
        return [this, unit, selector, expected] {
            NTSTATUS status;
            EXPECT_EQ(Range(unit, selector, &status), expected);
            return status;
        };
    }
};

// Family 4110 (the profile): units 9 (volume on channels 1-2), 10 (mute
// marked on channels 1-2 only), 11 (master bass), 13 (automatic gain and
// loudness).
TEST_F(ChipFamilyRequests, Family4110WireFormat)
{
    PlugProfile("family-4110");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const std::vector<WireRow> rows = {
        {"one switch channel, however many channels the descriptor marks",
         [&] {
             ULONG switches = 0, levels = 0;
             EXPECT_EQ(Switches(10)->GetChannelCount(FU_MUTE, &switches), STATUS_SUCCESS);
             EXPECT_EQ(Levels(10)->GetChannelCount(FU_MUTE, &levels), STATUS_SUCCESS);
             EXPECT_EQ(switches, 1u);
             EXPECT_EQ(levels, 2u);
             return STATUS_SUCCESS;
         },
         STATUS_SUCCESS,
         {}},
        {"mute read on the master",
         [&] { return Switch(10, FU_MUTE, 0, 0); },
         STATUS_SUCCESS,
         {"A1 81 0100 0A00 0001 < 00"}},
        {"mute set on the master",
         [&] { return Switches(10)->SetBoolean(FU_MUTE, 0, 1); },
         STATUS_SUCCESS,
         {"21 01 0100 0A00 0001 > 01"}},
        {"mute read back", [&] { return Switch(10, FU_MUTE, 0, 1); }, STATUS_SUCCESS, {"A1 81 0100 0A00 0001 < 01"}},
        {"a second switch channel is refused", [&] { return Switch(10, FU_MUTE, 1, 0); }, STATUS_INVALID_PARAMETER, {}},
        {"a switch set on a second channel is refused",
         [&] { return Switches(10)->SetBoolean(FU_MUTE, 1, 1); },
         STATUS_INVALID_PARAMETER,
         {}},
        {"automatic gain set",
         [&] { return Switches(13)->SetBoolean(FU_AGC, 0, 1); },
         STATUS_SUCCESS,
         {"21 01 0700 0D00 0001 > 01"}},
        {"loudness read", [&] { return Switch(13, FU_LOUDNESS, 0, 0); }, STATUS_SUCCESS, {"A1 81 0A00 0D00 0001 < 00"}},
        {"volume of the first channel with it",
         [&] { return Level(9, FU_VOLUME, 0, -49152); },
         STATUS_SUCCESS,
         {"A1 81 0201 0900 0002 < 00 FF"}},
        {"volume of the second",
         [&] { return Level(9, FU_VOLUME, 1, 0); },
         STATUS_SUCCESS,
         {"A1 81 0202 0900 0002 < 00 00"}},
        {"no third volume channel", [&] { return Level(9, FU_VOLUME, 2, 0); }, STATUS_INVALID_PARAMETER, {}},
        {"volume set on the second channel",
         [&] { return Levels(9)->SetLevel(FU_VOLUME, 1, -kDb / 2); },
         STATUS_SUCCESS,
         {"21 01 0202 0900 0002 > 00 FF"}},
        {"a single volume on the master",
         [&] { return Levels(10)->SetLevel(FU_VOLUME, 0, kMinusInfinity); },
         STATUS_SUCCESS,
         {"21 01 0200 0A00 0002 > 00 80"}},
        {"a control the unit lacks", [&] { return Level(10, FU_BASS, 0, 0); }, STATUS_UNSUCCESSFUL, {}},
        {"bass read in one byte",
         [&] { return Level(11, FU_BASS, 0, 0); },
         STATUS_SUCCESS,
         {"A1 81 0300 0B00 0001 < 00"}},
        {"bass set in one byte",
         [&] { return Levels(11)->SetLevel(FU_BASS, 0, -4 * 16384); },
         STATUS_SUCCESS,
         {"21 01 0300 0B00 0001 > FC"}},
        {"bass read back", [&] { return Level(11, FU_BASS, 0, -kDb); }, STATUS_SUCCESS, {"A1 81 0300 0B00 0001 < FC"}},
        {"volume range: fixed, the device asked all the same",
         RangeIs(13, FU_VOLUME, {45 * kDb / 2, -36 * kDb, 3 * kDb / 2}),
         STATUS_SUCCESS,
         {"A1 83 0200 0D00 0002 < 00 00", "A1 82 0200 0D00 0002 < 00 C4", "A1 84 0200 0D00 0002 < 00 01"}},
        {"volume range of the first channel with it",
         RangeIs(9, FU_VOLUME, {0, -33 * kDb, kDb / 8}),
         STATUS_SUCCESS,
         {"A1 83 0201 0900 0002 < 00 00", "A1 82 0201 0900 0002 < 00 C4", "A1 84 0201 0900 0002 < 00 01"}},
        {"bass range: the device's, in one byte",
         RangeIs(11, FU_BASS, {12 * kDb, -12 * kDb, kDb}),
         STATUS_SUCCESS,
         {"A1 83 0300 0B00 0001 < 30", "A1 82 0300 0B00 0001 < D0", "A1 84 0300 0B00 0001 < 04"}},
    };
    Run(rows);

    // A stalled GET_RES fails the range query and leaves the caller's values.
    RequestRule stall;
    stall.bmRequestType = 0xA1;
    stall.bRequest = UAC1_GET_RES;
    stall.wIndex = 0x0D00;
    device->AddRuleFirst(stall);
    Run({{"stalled resolution",
          RangeIs(13, FU_VOLUME, {11, 22, 33}),
          STATUS_UNSUCCESSFUL,
          {"A1 83 0200 0D00 0002 < 00 00", "A1 82 0200 0D00 0002 < 00 C4", "A1 84 0200 0D00 0002 STALL"}}});
}

// Family 4126 (the profile): unit 10's bass is read and written in one byte
// of quarter decibels; its range requests are two bytes and answered by the
// unit's fixed range.
TEST_F(ChipFamilyRequests, Family4126WireFormat)
{
    PlugProfile("family-4126");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Run({
        {"bass set in one byte",
         [&] { return Levels(10)->SetLevel(FU_BASS, 0, 2 * kDb); },
         STATUS_SUCCESS,
         {"21 01 0300 0A00 0001 > 08"}},
        {"bass read back",
         [&] { return Level(10, FU_BASS, 0, 2 * kDb); },
         STATUS_SUCCESS,
         {"A1 81 0300 0A00 0001 < 08"}},
        {"bass range in two bytes, fixed",
         RangeIs(10, FU_BASS, {45 * kDb / 2, 0, 3 * kDb / 2}),
         STATUS_SUCCESS,
         {"A1 83 0300 0A00 0002 < 30 00", "A1 82 0300 0A00 0002 < D0 FF", "A1 84 0300 0A00 0002 < 04 00"}},
        {"mute marked on channels, set on the master",
         [&] { return Switches(10)->SetBoolean(FU_MUTE, 0, 1); },
         STATUS_SUCCESS,
         {"21 01 0100 0A00 0001 > 01"}},
        {"volume of the second channel",
         [&] { return Levels(9)->SetLevel(FU_VOLUME, 1, -5 * kDb); },
         STATUS_SUCCESS,
         {"21 01 0202 0900 0002 > 30 FC"}},
        {"offset gain at 0 dB",
         [&] { return Levels(13)->SetLevel(FU_VOLUME, 0, 0); },
         STATUS_SUCCESS,
         {"21 01 0200 0D00 0002 > 80 0D"}},
    });
}

// Addressing a chip cannot be asked otherwise: channels 5 to 8 go out as
// they are numbered, and a single volume on channel 1 is not looked for
// there (only the master is tried: no request, the call refused); its range
// is still asked on channel 1.
TEST_F(ChipFamilyRequests, LevelChannelsAsTheyAreNumberedAndNoSingleChannelFallback)
{
    auto ac = [](ConfigBuilder &b) {
        b.InputTerminal(1, 0x0101, 8)
            .FeatureUnit(9, 1, {kMute, kVolume, kVolume, kVolume, kVolume, kVolume, kVolume, kVolume, kVolume})
            .FeatureUnit(13, 9, {kMute, kVolume, 0});
    };
    for (const char16_t *code : {u"4110-T", u"4126-T"})
    {
        SCOPED_TRACE(std::string(code, code + 4));
        ASSERT_EQ(PlugAndInit(code, ac), STATUS_SUCCESS);
        // The start applied 0 dB, which the two chips store differently.
        std::string zero = code[3] == u'0' ? "00 00" : "F0 FF";
        Run({
            {"channel 5",
             [&] { return Level(9, FU_VOLUME, 4, 0); },
             STATUS_SUCCESS,
             {"A1 81 0205 0900 0002 < " + zero}},
            {"channel 7",
             [&] { return Levels(9)->SetLevel(FU_VOLUME, 6, kMinusInfinity); },
             STATUS_SUCCESS,
             {"21 01 0207 0900 0002 > 00 80"}},
            {"channel 8",
             [&] { return Level(9, FU_VOLUME, 7, 0); },
             STATUS_SUCCESS,
             {"A1 81 0208 0900 0002 < " + zero}},
            {"a single volume on channel 1 is not reached",
             [&] { return Level(13, FU_VOLUME, 0, 0); },
             STATUS_INVALID_PARAMETER,
             {}},
            {"nor set", [&] { return Levels(13)->SetLevel(FU_VOLUME, 0, 0); }, STATUS_INVALID_PARAMETER, {}},
            {"its range is asked on channel 1",
             [&] {
                 NTSTATUS status;
                 Range(13, FU_VOLUME, &status);
                 return status;
             },
             STATUS_SUCCESS,
             {"A1 83 0201 0D00 0002 < 00 00", "A1 82 0201 0D00 0002 < 00 C4", "A1 84 0201 0D00 0002 < 00 01"}},
        });
        // The node made for it has one channel and could not read it.
        TearDown();
        port.reset();
    }
}

// Family 4126: the tone controls of units 9 and 13 take two bytes through
// the unit's curve, for every request.
TEST_F(ChipFamilyRequests, Family4126ToneOfVolumeUnitsGoesThroughTheCurveInTwoBytes)
{
    auto ac = [](ConfigBuilder &b) {
        b.InputTerminal(1, 0x0101, 2).FeatureUnit(9, 1, {kMute | kTreble}).FeatureUnit(13, 9, {kMute | kBass});
    };
    // The chip answers its tone controls in two bytes: treble of unit 9 at
    // device -976, bass of unit 13 at 3456.
    auto behaviour = [](testbed::VirtualDevice &d) {
        for (auto [unit, selector, value] :
             {std::tuple<uint8_t, uint8_t, uint16_t>{9, FU_TREBLE, 0xFC30}, {13, FU_BASS, 0x0D80}})
            for (uint8_t request : {UAC1_GET_CUR, UAC1_GET_MIN, UAC1_GET_MAX, UAC1_GET_RES})
            {
                RequestRule r;
                r.bmRequestType = 0xA1;
                r.bRequest = request;
                r.wValue = (uint16_t)(selector << 8);
                r.wIndex = (uint16_t)(unit << 8);
                r.action = RequestRule::Action::Reply;
                r.data = {(uint8_t)value, (uint8_t)(value >> 8)};
                d.AddRule(r);
            }
    };
    ASSERT_EQ(PlugAndInit(u"4126-T", ac, 0x1209, 0x0A48, behaviour), STATUS_SUCCESS);
    Run({
        {"treble of unit 9 read",
         [&] { return Level(9, FU_TREBLE, 0, -5 * kDb); },
         STATUS_SUCCESS,
         {"A1 81 0500 0900 0002 < 30 FC"}},
        {"treble of unit 9 set",
         [&] { return Levels(9)->SetLevel(FU_TREBLE, 0, -37 * kDb); },
         STATUS_SUCCESS,
         {"21 01 0500 0900 0002 > 30 E4"}},
        {"bass of unit 13 read",
         [&] { return Level(13, FU_BASS, 0, 0); },
         STATUS_SUCCESS,
         {"A1 81 0300 0D00 0002 < 80 0D"}},
        {"bass of unit 13 set",
         [&] { return Levels(13)->SetLevel(FU_BASS, 0, 9 * kDb); },
         STATUS_SUCCESS,
         {"21 01 0300 0D00 0002 > 80 16"}},
        {"bass range of unit 13: fixed",
         RangeIs(13, FU_BASS, {9 * kDb + 1, -27 * kDb / 2, 3 * kDb / 2}),
         STATUS_SUCCESS,
         {"A1 83 0300 0D00 0002 < 80 0D", "A1 82 0300 0D00 0002 < 80 0D", "A1 84 0300 0D00 0002 < 80 0D"}},
    });
}
} // namespace
} // namespace ctltest
