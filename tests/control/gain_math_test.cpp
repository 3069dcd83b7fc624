// The gain math against double-precision math written here: the tables,
// PowerOf for base 10 over the whole level range (within half a 0.1-dB
// table step of 10^x) and at the cases that pin its table walk, base 2 inside
// and outside its table, RoundHalfAway, and the gain of a level in 16.16 dB.
#include "control/UacUnits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
// Half a table step: 1/400 of a decade, 0.05 dB of amplitude.
constexpr double kHalfStep = 1.0 / 400.0;

TEST(GainMath, TablesHoldTheirPowers)
{
    for (int k = 0; k < POWER2_TABLE_ENTRIES; ++k)
        EXPECT_EQ(POWER2_TABLE[k], std::ldexp(1.0, k)) << k;
    for (int k = 0; k < POWER10_TABLE_ENTRIES; ++k)
    {
        double exact = std::pow(10.0, k / 200.0);
        // The nearest double: at most one unit in the last place from the
        // library's power, which is itself within one.
        EXPECT_LE(std::fabs(POWER10_TABLE[k] - exact), std::ldexp(std::fabs(exact), -51)) << k;
    }
    EXPECT_EQ(POWER10_TABLE[0], 1.0);
    EXPECT_EQ(POWER10_TABLE[200], 10.0);
}

TEST(GainMath, RoundHalfAway)
{
    struct Case
    {
        double x;
        LONG want;
    } cases[] = {{2.5, 3},
                 {-2.5, -3},
                 {2.4999, 2},
                 {-2.4999, -2},
                 {0.0, 0},
                 {0.5, 1},
                 {-0.5, -1},
                 {1e12, 0x7FFFFFFF},
                 {-1e12, (LONG)0x80000000},
                 {139.9999976158142, 140},
                 {std::numeric_limits<double>::quiet_NaN(), 0},
                 {std::numeric_limits<double>::infinity(), 0x7FFFFFFF},
                 {-std::numeric_limits<double>::infinity(), (LONG)0x80000000}};
    for (auto &c : cases)
        EXPECT_EQ(RoundHalfAway(c.x), c.want) << c.x;
}

// Over the level range (-128 dB to +128 dB, exponents -6.4 to 6.4) in steps
// finer than the table's, the result is within half a table step of 10^x.
TEST(GainMath, PowerOfTenIsWithinHalfATableStep)
{
    double worst = 0.0;
    for (int i = -64000; i <= 64000; ++i)
    {
        double x = i / 10000.0 + 0.00003; // off the table's grid
        double r = PowerOf(10.0, x);
        ASSERT_GT(r, 0.0) << x;
        double err = std::fabs(std::log10(r) - x);
        worst = std::max(worst, err);
        ASSERT_LE(err, kHalfStep + 1e-12) << x;
    }
    EXPECT_GT(worst, kHalfStep * 0.9); // the oracle sees the table's steps
}

TEST(GainMath, PowerOfCases)
{
    EXPECT_EQ(PowerOf(10, 0), 1.0);
    EXPECT_EQ(PowerOf(10, 1), 10.0);
    EXPECT_EQ(PowerOf(10, -1), 10.0 / 10.0 / 10.0); // entry 200, divided twice
    EXPECT_EQ(PowerOf(10, 0.5), POWER10_TABLE[100]);
    EXPECT_EQ(PowerOf(10, -0.3), POWER10_TABLE[140] / 10.0);
    EXPECT_EQ(PowerOf(10, 2.25), POWER10_TABLE[50] * 10.0 * 10.0);
    EXPECT_EQ(PowerOf(2, 3.4), 8.0);
    EXPECT_EQ(PowerOf(2, 3.5), 16.0);
    EXPECT_EQ(PowerOf(2, 0), 1.0);
    EXPECT_EQ(PowerOf(2, 15.4), 32768.0);
    EXPECT_EQ(PowerOf(3, 2), 0.0);
    EXPECT_EQ(PowerOf(10, std::numeric_limits<double>::quiet_NaN()), 0.0);
    // Far beyond the range of a double: zero and infinity, at once.
    EXPECT_EQ(PowerOf(10, -1e300), 0.0);
    EXPECT_EQ(PowerOf(10, 1e300), std::numeric_limits<double>::infinity());
    EXPECT_EQ(PowerOf(10, -std::numeric_limits<double>::infinity()), 0.0);
    EXPECT_EQ(PowerOf_32f(10.0f, 1e30f), std::numeric_limits<float>::infinity());
    EXPECT_EQ(PowerOf_32f(10.0f, -0.3f), (float)(POWER10_TABLE[140] / 10.0));
}

// Base 2 answers only what its table holds; every other exponent gives 0.0
// and reads nothing outside the table.
TEST(GainMath, PowerOfTwoOutsideItsTableIsZero)
{
    const double outside[] = {-0.5,
                              -1.0,
                              -3.0,
                              15.5,
                              16.0,
                              1e9,
                              -1e9,
                              1e300,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    for (double x : outside)
        EXPECT_EQ(PowerOf(2, x), 0.0) << x;
    for (int k = 0; k < 16; ++k)
    {
        EXPECT_EQ(PowerOf(2, k - 0.49), std::ldexp(1.0, k)) << k;
        EXPECT_EQ(PowerOf(2, k + 0.49), std::ldexp(1.0, k)) << k;
    }
}

// The gain of a 16.16 dB level: 10^(dB / 20) through the table, within half
// a table step of the exact value; -6 dB is 10^-0.3; minus infinity is 0.
TEST(GainMath, GainOfALevel)
{
    EXPECT_EQ(GainOfLevel(-393216), (float)(POWER10_TABLE[140] / 10.0));
    EXPECT_NEAR(GainOfLevel(-393216), 0.501, 0.0005);
    EXPECT_EQ(GainOfLevel(LEVEL_MINUS_INFINITY), 0.0f);
    EXPECT_EQ(GainOfLevel(0), 1.0f);
    for (LONG dB256 = -127 * 256; dB256 <= 24 * 256; dB256 += 3)
    {
        LONG level = dB256 * 256;
        double dB = level / 65536.0;
        double exact = std::pow(10.0, dB / 20.0);
        double gain = GainOfLevel(level);
        ASSERT_LE(std::fabs(20.0 * std::log10(gain / exact)), 0.05 + 1e-4) << dB;
    }
}
} // namespace
