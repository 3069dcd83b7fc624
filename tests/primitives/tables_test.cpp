// The committed data tables against long-double evaluations of their
// definitions: every entry is the nearest (or, where stated, the truncated)
// value of its type.
#include "primitives/SpInternal.h"
#include "sp_test_util.h"

using namespace sptest;

namespace
{
const long double kPiL = 3.141592653589793238462643383279502884L;

// True when no neighbour of v lies closer to the exact value.
template <typename T> bool IsNearest(T v, long double exact)
{
    long double d = std::fabs((long double)v - exact);
    T up = std::nextafter(v, std::numeric_limits<T>::infinity());
    T down = std::nextafter(v, -std::numeric_limits<T>::infinity());
    return d <= std::fabs((long double)up - exact) && d <= std::fabs((long double)down - exact);
}
} // namespace

class SpTables : public SpTest
{
};

TEST_F(SpTables, QuarterWaveSine)
{
    for (int k = 0; k <= 256; k++)
        ASSERT_TRUE(IsNearest(SpSineTable1024[k], std::sin(2 * kPiL * k / 1024))) << k;
    EXPECT_EQ(SpSineTable1024[0], 0.0f);
    EXPECT_EQ(SpSineTable1024[256], 1.0f);
}

TEST_F(SpTables, PowerFunctionTables)
{
    for (int k = 0; k <= 256; k++)
    {
        ASSERT_TRUE(IsNearest(SP_POW_LN_TABLE[k].t, std::log1p((long double)k / 256))) << k;
        ASSERT_TRUE(IsNearest(SP_POW_LN_TABLE[k].r, 256.0L / (256 + k))) << k;
    }
    EXPECT_EQ(SP_POW_LN_TABLE[1].t, 0.003898640415657323);
    EXPECT_EQ(SP_POW_LN_TABLE[128].t, 0.4054651081081644);
    EXPECT_EQ(SP_POW_LN_TABLE[256].t, 0.6931471805599453);
    EXPECT_EQ(SP_POW_LN_TABLE[256].r, 0.5);

    for (int j = 0; j < 128; j++)
    {
        long double exact = std::exp2((long double)j / 128);
        float hi = SP_POW_EXP_TABLE[j].hi, lo = SP_POW_EXP_TABLE[j].lo;
        ASSERT_LE((long double)hi, exact) << j;
        ASSERT_GT((long double)std::nextafter(hi, 2.0f), exact) << j;
        ASSERT_GE(lo, 0.0f);
        long double wantLo = (exact - hi) / hi;
        ASSERT_LE(std::fabs((long double)lo - wantLo), (long double)std::nextafter(lo, 1.0f) - lo) << j;

        double nearest = (double)exact;
        ASSERT_TRUE(IsNearest(nearest, exact)) << j;
        uint64_t bits;
        memcpy(&bits, &nearest, 8);
        ASSERT_EQ(SP_POW_EXP_MANT_TABLE[j], bits & 0xFFFFFFFFFFFFFull) << j;
    }
    EXPECT_EQ(SP_POW_EXP_TABLE[1].hi, 1.0054298639297485f);
    EXPECT_EQ(SP_POW_EXP_TABLE[64].hi, 1.4142135381698608f);
    EXPECT_EQ(SP_POW_EXP_TABLE[64].lo, 1.7114270889351246e-08f);
    EXPECT_EQ(SP_POW_EXP_MANT_TABLE[1], 0x163DA9FB3335ull);
    EXPECT_EQ(SP_POW_EXP_MANT_TABLE[64], 0x6A09E667F3BCDull);
}
