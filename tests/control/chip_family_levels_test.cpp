// The level conversions of the feature units of the families 4110 and 4126
// against a second implementation of their curves written here from their
// definitions (in double precision where a curve is a formula): every 16-bit
// device value read through the unit's request to the device, every step of
// each fixed range written through it and read back, and the worked
// examples of the curves, also through the control nodes.
#include "chip_family_fixture.h"

#include <cmath>

namespace ctltest
{
namespace
{
// The 1 dB device steps of the table volume and the level each stands for
// (1/256 dB).
const int kTableReported[38] = {0,     -192,  -256,  -320,  -386,  -455,  -527,  -599,  -676,  -752,
                                -835,  -916,  -1006, -1096, -1193, -1290, -1395, -1503, -1618, -1736,
                                -1866, -1999, -2145, -2296, -2465, -2637, -2816, -3046, -3277, -3533,
                                -3840, -4198, -4582, -5120, -5767, -6707, -8294, -32768};

LONG FromDb(double dB)
{
    return (LONG)std::llround(dB * 65536.0);
}
double ToDb(LONG level)
{
    return level / 65536.0;
}

// Device value (not -0x8000) -> level.
LONG TableRead(int d)
{
    if (d <= -9472)
        return d * 256; // at or below the last step: as it is
    // (-256 (k + 1), -256 k] stands for row k; anything above 0 for row 0.
    int k = d > 0 ? 0 : -d / 256;
    return kTableReported[k] * 256;
}
// Level -> device value: below the levels of how many rows the request
// lies, that many steps down.
int TableWrite(LONG v)
{
    double reported = std::floor(v / 256.0);
    int below = 0;
    while (below < 37 && kTableReported[below] > reported)
        ++below;
    return -256 * below;
}
LONG BoostRead(int d)
{
    return FromDb(1.5 * std::floor(d / 256.0) + 28.5);
}
int BoostWrite(LONG v)
{
    return 256 * (int)(std::trunc((ToDb(v) - 6.0) / 1.5) - 15);
}
LONG WideGainRead(int d)
{
    return FromDb(1.5 * std::floor(d / 256.0) + 6.0);
}
int WideGainWrite(LONG v)
{
    return 256 * (int)(std::trunc((ToDb(v) + 36.0) / 1.5) - 28);
}
LONG VolumeRead(int d)
{
    return FromDb(std::trunc((d + 16) / 192.0));
}
int VolumeWrite(LONG v)
{
    return 192 * (int)std::ceil(ToDb(v)) - 16;
}
LONG GainRead(int d)
{
    return FromDb(d / 256.0);
}
int GainWrite(LONG v)
{
    return (int)std::floor(v / 256.0);
}
LONG OffsetGainRead(int d)
{
    return FromDb(1.5 * std::trunc((d - 3456) / 384.0));
}
int OffsetGainWrite(LONG v)
{
    return 384 * (int)std::trunc((ToDb(v) + 13.5) / 1.5);
}

struct Curve
{
    const char *name;
    const char *profile;
    uint8_t unit;
    uint8_t channel; // the volume's first channel on the device (its index is 0)
    double maxDb, minDb, stepDb;
    LONG (*read)(int);
    int (*write)(LONG);
    bool roundTrip; // every step written reads back as itself
};

const Curve kCurves[] = {
    {"table volume", "family-4110", 9, 1, 0, -33, 0.125, TableRead, TableWrite, false},
    {"boost", "family-4110", 10, 0, 33, -6, 1.5, BoostRead, BoostWrite, true},
    {"wide gain", "family-4110", 13, 0, 22.5, -36, 1.5, WideGainRead, WideGainWrite, true},
    {"4126 volume", "family-4126", 9, 1, 0, -37, 1, VolumeRead, VolumeWrite, true},
    {"4126 gain", "family-4126", 10, 0, 22.5, 0, 1.5, GainRead, GainWrite, true},
    {"4126 offset gain", "family-4126", 13, 0, 9 + 1 / 65536.0, -13.5, 1.5, OffsetGainRead, OffsetGainWrite, false},
};

void PrintTo(const Curve &c, std::ostream *os)
{
    *os << c.name;
}

testbed::Bytes Le16(int v)
{
    return {(uint8_t)v, (uint8_t)((unsigned)v >> 8)};
}
int FromLe16(const testbed::Bytes &b)
{
    return b.size() == 2 ? (int16_t)(b[0] | b[1] << 8) : 0x7FFFFFFF;
}

class ChipFamilyLevels : public ChipFamilyFixture, public testing::WithParamInterface<Curve>
{
  protected:
    IUnitLevelRequests *Unit()
    {
        return EntityAs<IUnitLevelRequests>(GetParam().unit, IID_IUnitLevelRequests);
    }
};

std::string CurveName(const testing::TestParamInfo<Curve> &info)
{
    std::string name = info.param.name;
    for (char &c : name)
        if (!isalnum((unsigned char)c))
            c = '_';
    return name;
}

// Every device value, each read through GET_CUR from the device.
TEST_P(ChipFamilyLevels, EveryDeviceValueReads)
{
    const Curve &c = GetParam();
    PlugProfile(c.profile);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IUnitLevelRequests *unit = Unit();
    ASSERT_NE(unit, nullptr);
    int wrong = 0;
    device->ClearLog();
    for (int d = -32768; d <= 32767; ++d)
    {
        device->SetCur(c.unit, FU_VOLUME, c.channel, Le16(d));
        LONG value = 0x12345678;
        ASSERT_EQ(unit->GetLevel(FU_VOLUME, 0, &value), STATUS_SUCCESS) << d;
        LONG expected = d == -32768 ? kMinusInfinity : c.read(d);
        if (value != expected && ++wrong <= 5)
            ADD_FAILURE() << "device " << d << ": " << value << ", expected " << expected;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(device->Log().size(), 65536u); // one GET_CUR each
}

// Every step of the range the unit answers, written through SET_CUR and
// read back through GET_CUR; minus infinity both ways.
TEST_P(ChipFamilyLevels, EveryStepOfTheFixedRangeWritesAndReadsBack)
{
    const Curve &c = GetParam();
    PlugProfile(c.profile);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IUnitLevelRequests *unit = Unit();
    LONG maximum = 0, minimum = 0, step = 0;
    ASSERT_EQ(unit->GetLevelRange(FU_VOLUME, &maximum, &minimum, &step), STATUS_SUCCESS);
    EXPECT_EQ(maximum, FromDb(c.maxDb));
    EXPECT_EQ(minimum, FromDb(c.minDb));
    EXPECT_EQ(step, FromDb(c.stepDb));
    std::vector<LONG> levels;
    for (LONG v = minimum; v <= maximum; v += step)
        levels.push_back(v);
    if (levels.back() != maximum)
        levels.push_back(maximum); // a maximum off the grid
    for (LONG v : levels)
    {
        SCOPED_TRACE(ToDb(v));
        ASSERT_EQ(unit->SetLevel(FU_VOLUME, 0, v), STATUS_SUCCESS);
        auto stored = device->GetCur(c.unit, FU_VOLUME, c.channel);
        ASSERT_TRUE(stored);
        int d = FromLe16(*stored);
        EXPECT_EQ(d, c.write(v));
        LONG back = 0;
        ASSERT_EQ(unit->GetLevel(FU_VOLUME, 0, &back), STATUS_SUCCESS);
        EXPECT_EQ(back, c.read(c.write(v)));
        if (c.roundTrip)
            EXPECT_EQ(back, v);
    }
    ASSERT_EQ(unit->SetLevel(FU_VOLUME, 0, kMinusInfinity), STATUS_SUCCESS);
    EXPECT_EQ(*device->GetCur(c.unit, FU_VOLUME, c.channel), Le16(-32768));
    LONG back = 0;
    ASSERT_EQ(unit->GetLevel(FU_VOLUME, 0, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, kMinusInfinity);
}

INSTANTIATE_TEST_SUITE_P(Curves, ChipFamilyLevels, testing::ValuesIn(kCurves), CurveName);

class ChipFamilyLevelExamples : public ChipFamilyFixture
{
  protected:
    IUnitLevelRequests *Unit(ULONG id)
    {
        return EntityAs<IUnitLevelRequests>(id, IID_IUnitLevelRequests);
    }
    // SetLevel, then what the device holds and what reads back.
    std::pair<int, LONG> WriteRead(ULONG unitId, uint8_t channel, LONG value)
    {
        IUnitLevelRequests *unit = Unit(unitId);
        EXPECT_EQ(unit->SetLevel(FU_VOLUME, 0, value), STATUS_SUCCESS);
        LONG back = 0;
        EXPECT_EQ(unit->GetLevel(FU_VOLUME, 0, &back), STATUS_SUCCESS);
        return {FromLe16(*device->GetCur((uint8_t)unitId, FU_VOLUME, channel)), back};
    }
    // A value set on the unit's volume node, as the topology sets it: what
    // the node keeps and what the device holds.
    std::pair<LONG, int> ThroughNode(ULONG unitId, uint8_t channel, LONG value)
    {
        CUacEntity *e = Entity(unitId);
        ILevelControl *node = nullptr;
        for (IUacUnit *n : EntityNodes(e))
            if (n->GetNodeType() == UacNodeVolume)
                node = NodeAs<ILevelControl>(n->GetId(), IID_ILevelControl);
        EXPECT_NE(node, nullptr);
        EXPECT_EQ(node->SetValue(0, value), STATUS_SUCCESS);
        LONG kept = 0;
        node->GetValue(0, &kept);
        return {kept, FromLe16(*device->GetCur((uint8_t)unitId, FU_VOLUME, channel))};
    }
};

// The examples of the curves.
TEST_F(ChipFamilyLevelExamples, Family4110)
{
    PlugProfile("family-4110");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Table volume: -0.5 dB stops at the row of -0.75 dB and sends -1 dB,
    // which reads back as -0.75 dB; minus infinity reads as such.
    EXPECT_EQ(WriteRead(9, 1, -kDb / 2), std::make_pair(-256, -kDb * 3 / 4));
    device->SetCur(9, FU_VOLUME, 1, Le16(-32768));
    LONG v = 0;
    EXPECT_EQ(Unit(9)->GetLevel(FU_VOLUME, 0, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, kMinusInfinity);
    // Wide gain: device steps -28 to 11 are -36 to +22.5 dB and back; a
    // level between steps (+1 dB) goes down to the step of 0 dB.
    for (int w = -28; w <= 11; ++w)
    {
        LONG level = FromDb(1.5 * w + 6);
        EXPECT_EQ(WriteRead(13, 0, level), std::make_pair(w * 256, level)) << w;
    }
    EXPECT_EQ(WriteRead(13, 0, kDb), std::make_pair(-4 * 256, 0));
    // Boost: the bytes written are steps -23 to 3; each reads back as the
    // level written (+6 dB is step -15).
    EXPECT_EQ(WriteRead(10, 0, 6 * kDb), std::make_pair(-15 * 256, 6 * kDb));
    EXPECT_EQ(WriteRead(10, 0, -6 * kDb), std::make_pair(-23 * 256, -6 * kDb));
    EXPECT_EQ(WriteRead(10, 0, 33 * kDb), std::make_pair(3 * 256, 33 * kDb));
    // Through the node: the range clamps, the step quantises. The table's
    // minimum, -33 dB, lies below the level of its row for -36 dB and goes
    // out as the last step (-37 dB), as the table has it.
    EXPECT_EQ(ThroughNode(9, 1, -40 * kDb), std::make_pair(-33 * kDb, -9472));
    EXPECT_EQ(ThroughNode(13, 0, 30 * kDb), std::make_pair(45 * kDb / 2, 11 * 256));
}

TEST_F(ChipFamilyLevelExamples, Family4126)
{
    PlugProfile("family-4126");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Volume: whole decibels, a fraction goes up.
    EXPECT_EQ(WriteRead(9, 1, -5 * kDb), std::make_pair(-976, -5 * kDb));
    EXPECT_EQ(WriteRead(9, 1, 0), std::make_pair(-16, 0));
    EXPECT_EQ(WriteRead(9, 1, kDb / 4), std::make_pair(176, kDb));
    // Offset gain: -13.5 dB is 0, 0 dB is 3456, +9 dB is 5760.
    EXPECT_EQ(WriteRead(13, 0, -27 * kDb / 2), std::make_pair(0, -27 * kDb / 2));
    EXPECT_EQ(WriteRead(13, 0, 0), std::make_pair(3456, 0));
    EXPECT_EQ(WriteRead(13, 0, 9 * kDb), std::make_pair(5760, 9 * kDb));
    // Gain: minus infinity on the device reads as such, below the range.
    device->SetCur(10, FU_VOLUME, 0, Le16(-32768));
    LONG v = 0;
    EXPECT_EQ(Unit(10)->GetLevel(FU_VOLUME, 0, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, kMinusInfinity);
    // Through the node: -37.5 dB is clamped to -37 dB, sent as -7120; the
    // offset gain's maximum (one unit above +9 dB) sends 5760.
    EXPECT_EQ(ThroughNode(9, 1, -75 * kDb / 2), std::make_pair(-37 * kDb, -7120));
    EXPECT_EQ(ThroughNode(13, 0, 9 * kDb + 1), std::make_pair(9 * kDb + 1, 5760));
}
} // namespace
} // namespace ctltest
