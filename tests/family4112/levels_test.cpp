// The family-4112 level curves against a second implementation written
// here from their definitions (in double precision where a curve is a
// formula, the table as rows of 1 dB device steps): every 16-bit device
// value read through the unit's GET_CUR, every step of each range written
// through its SET_CUR and read back, the worked examples, ranges beyond
// +-43 dB, and the linear gains of the playback unit's volume.
#include "fixture.h"

#include <cmath>

namespace f4112test
{
namespace
{
const int kReported[38] = {0,     -62,   -128,  -192,  -263,  -331,  -402,  -477,  -556,  -638,  -717,  -804,  -894,
                           -989,  -1088, -1188, -1298, -1411, -1529, -1657, -1785, -1920, -2082, -2240, -2420, -2612,
                           -2816, -3072, -3303, -3584, -3917, -4301, -4788, -5402, -6221, -7578, -8500, -32768};

// Device value d (1/256 dB) -> level (1/65536 dB); x scale above 0, x scale
// below, rounded toward zero.
LONG Scaled(int d, double above, double below)
{
    double v = d * 256.0;
    return (LONG)std::trunc(v * (d >= 0 ? above : below));
}
// Level -> device value: the inverse factor toward zero, then whole
// 1/256 dB down (the request carries the level's high bits).
int Unscaled(LONG v, double above, double below)
{
    double x = std::trunc(v * (v >= 0 ? above : below));
    return (int16_t)(int)std::floor(x / 256.0);
}
LONG MainRead(int d)
{
    return Scaled(d, 3.0, 3.0 / 8.0);
}
int MainWrite(LONG v)
{
    return Unscaled(v, 1.0 / 3.0, 8.0 / 3.0);
}
LONG TripleRead(int d)
{
    return Scaled(d, 3.0, 1.5);
}
int TripleWrite(LONG v)
{
    return Unscaled(v, 1.0 / 3.0, 2.0 / 3.0);
}
// A device value above step k (k whole dB down) reads as row k's level; at
// or below the last step as itself.
LONG TableRead(int d)
{
    if (d <= -9472)
        return d * 256;
    int k = d > 0 ? 0 : -d / 256;
    return kReported[k] * 256;
}
// As many steps down as there are rows whose level lies above the request.
int TableWrite(LONG v)
{
    int reported = (int16_t)(int)std::floor(v / 256.0);
    int below = 0;
    while (below < 37 && kReported[below] > reported)
        ++below;
    return -256 * below;
}

LONG Db(double dB)
{
    return (LONG)std::llround(dB * 65536.0);
}

struct Curve
{
    const char *name;
    uint8_t unit;
    LONG (*read)(int);
    int (*write)(LONG);
    double maxDb, minDb, stepDb; // the range the device model's range gives
    // -0x8000 on the device reads as minus infinity (else as the value it is:
    // the device's 16-bit level goes through the curve like any other).
    bool infinity;
};

const Curve kCurves[] = {
    {"main", 8, MainRead, MainWrite, 36, -4.5, 1.5, false},
    {"triple gain", 9, TripleRead, TripleWrite, 36, -18, 1.5, false},
    {"table", 13, TableRead, TableWrite, 0, -37, 0.25, true},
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

class Levels4112 : public Family4112Fixture, public testing::WithParamInterface<Curve>
{
  protected:
    IUnitLevelRequests *Unit(ULONG id)
    {
        return EntityAs<IUnitLevelRequests>(id, IID_IUnitLevelRequests);
    }
};

TEST_P(Levels4112, EveryDeviceValueReads)
{
    const Curve &c = GetParam();
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IUnitLevelRequests *unit = Unit(c.unit);
    ASSERT_NE(unit, nullptr);
    int wrong = 0;
    device->ClearLog();
    for (int d = -32768; d <= 32767; ++d)
    {
        device->SetCur(c.unit, FU_VOLUME, 1, Le16(d));
        LONG value = 0x12345678;
        ASSERT_EQ(unit->GetLevel(FU_VOLUME, 0, &value), STATUS_SUCCESS) << d;
        LONG expected = d == -32768 && c.infinity ? kMinusInfinity : c.read(d);
        if (value != expected && ++wrong <= 5)
            ADD_FAILURE() << "device " << d << ": " << value << ", expected " << expected;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(device->Log().size(), 65536u);
}

TEST_P(Levels4112, EveryStepOfTheRangeWritesAndReadsBack)
{
    const Curve &c = GetParam();
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IUnitLevelRequests *unit = Unit(c.unit);
    LONG maximum = 0, minimum = 0, step = 0;
    ASSERT_EQ(unit->GetLevelRange(FU_VOLUME, &maximum, &minimum, &step), STATUS_SUCCESS);
    EXPECT_EQ(maximum, Db(c.maxDb));
    EXPECT_EQ(minimum, Db(c.minDb));
    EXPECT_EQ(step, Db(c.stepDb));
    int steps = 0;
    for (LONG v = minimum; v <= maximum; v += step, ++steps)
    {
        SCOPED_TRACE(v / 65536.0);
        ASSERT_EQ(unit->SetLevel(FU_VOLUME, 0, v), STATUS_SUCCESS);
        int d = FromLe16(*device->GetCur(c.unit, FU_VOLUME, 1));
        EXPECT_EQ(d, c.write(v));
        LONG back = 0;
        ASSERT_EQ(unit->GetLevel(FU_VOLUME, 0, &back), STATUS_SUCCESS);
        EXPECT_EQ(back, c.read(c.write(v)));
    }
    EXPECT_EQ(steps, (int)std::lround((c.maxDb - c.minDb) / c.stepDb) + 1);
    ASSERT_EQ(unit->SetLevel(FU_VOLUME, 0, kMinusInfinity), STATUS_SUCCESS);
    EXPECT_EQ(*device->GetCur(c.unit, FU_VOLUME, 1), Le16(-32768));
    LONG back = 0;
    ASSERT_EQ(unit->GetLevel(FU_VOLUME, 0, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, c.infinity ? kMinusInfinity : c.read(-32768));
}

std::string CurveName(const testing::TestParamInfo<Curve> &info)
{
    std::string n = info.param.name;
    for (char &ch : n)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return n;
}
INSTANTIATE_TEST_SUITE_P(Curves, Levels4112, testing::ValuesIn(kCurves), CurveName);

class LevelExamples4112 : public Family4112Fixture
{
  protected:
    IUnitLevelRequests *Unit(ULONG id)
    {
        return EntityAs<IUnitLevelRequests>(id, IID_IUnitLevelRequests);
    }
    // Set, then what the device holds; read, for a device value.
    int Sent(ULONG unit, LONG v)
    {
        EXPECT_EQ(Unit(unit)->SetLevel(FU_VOLUME, 0, v), STATUS_SUCCESS);
        return FromLe16(*device->GetCur((uint8_t)unit, FU_VOLUME, 1));
    }
    LONG Read(ULONG unit, int d)
    {
        device->SetCur((uint8_t)unit, FU_VOLUME, 1, Le16(d));
        LONG v = 0;
        EXPECT_EQ(Unit(unit)->GetLevel(FU_VOLUME, 0, &v), STATUS_SUCCESS);
        return v;
    }
    // The range of a unit whose device reports [min, max].
    std::array<LONG, 3> RangeOf(ULONG unit, int min, int max)
    {
        device->SetRange((uint8_t)unit, FU_VOLUME, 0xFF, testbed::Range{min, max, 256});
        std::array<LONG, 3> r{};
        EXPECT_EQ(Unit(unit)->GetLevelRange(FU_VOLUME, &r[0], &r[1], &r[2]), STATUS_SUCCESS);
        return r;
    }
};

TEST_F(LevelExamples4112, WorkedExamples)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Main: -8 dB on the device is -3 dB and back; +4 dB is +12 dB.
    EXPECT_EQ(Read(8, -8 * 256), Db(-3));
    EXPECT_EQ(Sent(8, Db(-3)), -8 * 256);
    EXPECT_EQ(Read(8, 4 * 256), Db(12));
    EXPECT_EQ(Sent(8, Db(12)), 4 * 256);
    // Triple gain: -4 dB is -6 dB and back.
    EXPECT_EQ(Read(9, -4 * 256), Db(-6));
    EXPECT_EQ(Sent(9, Db(-6)), -4 * 256);
    // Table: -1 dB stops at row 4 and sends -4 dB, which reads as row 4's
    // -1.03 dB; minus infinity both ways; -37 dB reads as itself.
    EXPECT_EQ(Sent(13, Db(-1)), -1024);
    EXPECT_EQ(Read(13, -1024), -263 * 256);
    EXPECT_EQ(Sent(13, kMinusInfinity), -32768);
    EXPECT_EQ(Read(13, -32768), kMinusInfinity);
    EXPECT_EQ(Read(13, -9472), Db(-37));
    // Between two rows: the row at or below the request.
    EXPECT_EQ(Sent(13, -300 * 256), -5 * 256);
    // Ranges: the main maximum keeps whole decibels (0x0C40 is 36 dB), the
    // triple-gain maximum sixteenths.
    EXPECT_EQ(RangeOf(8, -3072, 0x0C40)[0], Db(36));
    EXPECT_EQ(RangeOf(9, -3072, 0x0C48)[0], 3 * 0x0C40 * 256);
    EXPECT_EQ(RangeOf(13, -9472, 0), (std::array<LONG, 3>{0, Db(-37), 0x4000}));
    EXPECT_EQ(RangeOf(13, -32768, 0)[1], Db(-128));
    // The table range is asked on channel 1, the others on the first
    // channel with the control.
    device->ClearLog();
    RangeOf(13, -9472, 0);
    RangeOf(8, -3072, 3072);
    std::vector<uint16_t> values;
    for (auto &e : AcRequests())
        values.push_back(e.setup.wValue);
    EXPECT_EQ(values, (std::vector<uint16_t>{0x0201, 0x0201, 0x0201, 0x0201, 0x0201, 0x0201}));
}

// Device ranges beyond +-43 dB keep their sign: -60 dB and -96 dB minimums
// are -22.5 and -36 dB on the main curve, -90 dB and -144 dB on the triple
// gain; a +60 dB maximum is +180 dB.
TEST_F(LevelExamples4112, WideDeviceRanges)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(RangeOf(8, -60 * 256, 0)[1], Db(-22.5));
    EXPECT_EQ(RangeOf(8, -96 * 256, 0)[1], Db(-36));
    EXPECT_EQ(RangeOf(9, -60 * 256, 0)[1], Db(-90));
    EXPECT_EQ(RangeOf(9, -96 * 256, 0)[1], Db(-144));
    EXPECT_EQ(RangeOf(8, -60 * 256, 60 * 256)[0], Db(180));
    // And the values of such a range go out as the curve has them.
    EXPECT_EQ(Sent(8, Db(-22.5)), -60 * 256);
    EXPECT_EQ(Sent(9, Db(-90)), -60 * 256);
}

// The linear gains of the playback unit's volume follow each level set on
// the node, each within 1e-6 of 10^(dB / 20).
TEST_F(LevelExamples4112, LinearGains)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ULONG id = kNone;
    for (IUacUnit *n : EntityNodes(Entity(13)))
        if (n->GetNodeType() == UacNodeVolume)
            id = n->GetId();
    ILevelControl *volume = NodeAs<ILevelControl>(id, IID_ILevelControl);
    ASSERT_NE(volume, nullptr);
    auto *active = static_cast<C4112ActiveVolumeControl *>(
        static_cast<CVolumeControl *>(static_cast<CLevelControlNode *>(static_cast<CUacUnit *>(Node(id)))));
    // At the start every channel is at 0 dB: gain 1.
    for (ULONG ch = 0; ch < 8; ++ch)
        EXPECT_EQ(active->GetLinearGain(ch), 1.0f) << ch;
    for (double dB = -37; dB <= 0; dB += 0.25)
        for (ULONG ch : {0u, 5u})
        {
            ASSERT_EQ(volume->SetValue(ch, Db(dB)), STATUS_SUCCESS);
            LONG kept = 0;
            volume->GetValue(ch, &kept);
            double want = std::pow(10.0, kept / 65536.0 / 20.0);
            EXPECT_NEAR(active->GetLinearGain(ch), want, want * 1e-6) << dB;
        }
    EXPECT_NEAR(active->GetLinearGain(0), 1.0, 1e-6);
    ASSERT_EQ(volume->SetValue(3, Db(-6)), STATUS_SUCCESS);
    EXPECT_NEAR(active->GetLinearGain(3), 0.501187, 1e-6);
    ASSERT_EQ(volume->SetValue(3, kMinusInfinity), STATUS_SUCCESS);
    EXPECT_EQ(active->GetLinearGain(3), 0.0f);
}

} // namespace
} // namespace f4112test
