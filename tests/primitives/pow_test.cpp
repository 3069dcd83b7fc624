// Power function: every special case with its status, the caller's SSE
// control state, and accuracy against a long-double pow over the gain curve
// the level controls use and over random arguments.
#include "sp_test_util.h"

#include <limits>
#include <xmmintrin.h>

using namespace sptest;

namespace
{
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = FromBits(0x7FC00001u);

// Distance in units in the last place between two floats of the same sign.
int64_t UlpDistance(float a, float b)
{
    auto key = [](float f) {
        int32_t i;
        memcpy(&i, &f, 4);
        return i < 0 ? (int64_t)INT32_MIN - i : (int64_t)i;
    };
    return std::llabs(key(a) - key(b));
}

float Reference(float x, float y)
{
    return (float)std::pow((long double)x, (long double)y);
}

SpStatus PowOne(float x, float y, float *r)
{
    return SpPow_32f(&x, &y, r, 1);
}
} // namespace

class SpPow : public SpTest
{
};

TEST_F(SpPow, SpecialValuesAndStatuses)
{
    struct
    {
        float x, y;
        uint32_t bits;
        SpStatus status;
    } cases[] = {
        {kNaN, 0.0f, Bits(1.0f), 0},
        {kNaN, -0.0f, Bits(1.0f), 0},
        {1.0f, kNaN, Bits(1.0f), 0},
        {-1.0f, kInf, Bits(1.0f), 0},
        {-1.0f, -kInf, Bits(1.0f), 0},
        {kNaN, 2.0f, Bits(kNaN), 0},
        {2.0f, kNaN, Bits(kNaN), 0},
        {0.0f, -kInf, Bits(kInf), 19},
        {-0.0f, -kInf, Bits(kInf), 19},
        {-3.0f, kInf, Bits(kInf), 0},
        {3.0f, -kInf, 0u, 0},
        {0.5f, kInf, 0u, 0},
        {-0.5f, -kInf, Bits(kInf), 0},
        {-kInf, -3.0f, 0x80000000u, 0},
        {-kInf, -2.0f, 0u, 0},
        {-kInf, 3.0f, Bits(-kInf), 0},
        {-kInf, 0.5f, Bits(kInf), 0},
        {-8.0f, 0.5f, 0xFFC00000u, 19},
        {-1e-40f, 1.5f, 0xFFC00000u, 19},
        {-0.0f, 3.0f, 0x80000000u, 0},
        {-0.0f, 2.0f, 0u, 0},
        {-0.0f, -1.0f, Bits(-kInf), 19},
        {-0.0f, -2.0f, Bits(kInf), 19},
        {kInf, -1.0f, 0u, 0},
        {kInf, 0.5f, Bits(kInf), 0},
        {0.0f, 2.0f, 0u, 0},
        {0.0f, -1.0f, Bits(kInf), 19},
        {-8.0f, 3.0f, Bits(-512.0f), 0},
        {-2.0f, -2.0f, Bits(0.25f), 0},
        {-2.0f, 16777216.0f, Bits(kInf), 0}, // huge exponents count as even
        {2.0f, 200.0f, Bits(kInf), 0},
        {2.0f, -140.0f, Bits(std::ldexp(1.0f, -140)), 0},
        {2.0f, -150.0f, 0u, 0},
        {10.0f, 0.0f, Bits(1.0f), 0},
    };
    for (auto &c : cases)
    {
        float r = 0;
        EXPECT_EQ(PowOne(c.x, c.y, &r), c.status) << c.x << " ^ " << c.y;
        EXPECT_EQ(Bits(r), c.bits) << c.x << " ^ " << c.y << " gave " << r;
        // The same element inside a group of four takes the same result.
        float xs[8], ys[8], rs[8];
        for (int i = 0; i < 8; i++)
        {
            xs[i] = i == 5 ? c.x : 3.0f;
            ys[i] = i == 5 ? c.y : 0.5f;
        }
        EXPECT_EQ(SpPow_32f(xs, ys, rs, 8), c.status);
        EXPECT_EQ(Bits(rs[5]), c.bits) << c.x << " ^ " << c.y << " in a group";
        EXPECT_LE(UlpDistance(rs[4], Reference(3.0f, 0.5f)), 1);

        // Nine elements with the special one at 2: its group of four goes the
        // scalar way, the rest the fast way; every ordinary element stays
        // within one ulp.
        float x9[9], y9[9], r9[9];
        for (int i = 0; i < 9; i++)
        {
            x9[i] = i == 2 ? c.x : 1.5f + (float)i;
            y9[i] = i == 2 ? c.y : -2.25f + 0.7f * (float)i;
        }
        EXPECT_EQ(SpPow_32f(x9, y9, r9, 9), c.status);
        EXPECT_EQ(Bits(r9[2]), c.bits);
        for (int i = 0; i < 9; i++)
        {
            if (i == 2)
                continue;
            EXPECT_LE(UlpDistance(r9[i], Reference(x9[i], y9[i])), 1) << i;
        }
    }
}

TEST_F(SpPow, GainsOfTheLevelCurvesAreExactOrWithinOneUlp)
{
    // Exact for these: each equals the correctly rounded power.
    struct
    {
        float y;
        float want;
    } exact[] = {{0.0f, 1.0f}, {1.0f, 10.0f}, {-1.0f, 0.1f}, {0.5f, 3.16227766f}, {-0.3f, 0.501187234f}};
    for (auto &e : exact)
    {
        float ten[9], ys[9], r[9];
        for (int i = 0; i < 9; i++)
        {
            ten[i] = 10.0f;
            ys[i] = e.y;
        }
        ASSERT_EQ(SpPow_32f(ten, ys, r, 9), SP_OK); // groups of four and a trailing element
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(r[i], e.want) << e.y;
    }

    // Every level from -127 dB to +20 dB in steps of 1/256 dB, converted the
    // way the level controls do: 1/65536 dB integers to float, divided by 20 * 65536.
    std::vector<LONG> levels;
    for (LONG v = -127 * 65536; v <= 20 * 65536; v += 256)
        levels.push_back(v);
    const LONG n = (LONG)levels.size();
    std::vector<float> y(n), base(n, 10.0f), r(n);
    ASSERT_EQ(SpConvert_32s32f(levels.data(), y.data(), n), SP_OK);
    ASSERT_EQ(SpDivConstInPlace_32f(1310720.0f, y.data(), n), SP_OK);
    ASSERT_EQ(SpPow_32f(base.data(), y.data(), r.data(), n), SP_OK);
    int64_t worst = 0;
    for (LONG i = 0; i < n; i++)
        worst = std::max(worst, UlpDistance(r[i], Reference(10.0f, y[i])));
    EXPECT_LE(worst, 1);
    // -6 dB.
    float minus6 = -393216.0f / 1310720.0f, g;
    ASSERT_EQ(PowOne(10.0f, minus6, &g), SP_OK);
    EXPECT_NEAR(g, 0.5011872f, 1e-7f);
}

TEST_F(SpPow, RandomArgumentsWithinOneUlp)
{
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> logBase(-40.0f, 40.0f), unit(-1.0f, 1.0f);
    const int n = 20000;
    std::vector<float> x(n), y(n), r(n);
    for (int i = 0; i < n; i++)
    {
        x[i] = std::exp(logBase(rng));
        if (i % 7 == 0)
            x[i] = -std::floor(x[i] * 4.0f) - 1.0f; // negative bases with integer exponents
        float lim = 80.0f / std::max(1e-3f, std::fabs(std::log(std::fabs(x[i]))));
        y[i] = unit(rng) * std::min(lim, 300.0f);
        if (i % 7 == 0)
            y[i] = std::floor(y[i]);
        if (i % 11 == 0)
            x[i] = FromBits(1 + (uint32_t)(rng() % 0x7FFFFF)); // denormal bases
    }
    ASSERT_EQ(SpPow_32f(x.data(), y.data(), r.data(), n), SP_OK);
    for (int i = 0; i < n; i++)
    {
        float want = Reference(x[i], y[i]);
        ASSERT_LE(UlpDistance(r[i], want), 1) << x[i] << " ^ " << y[i] << " = " << want << " got " << r[i];
    }
    // In place over the exponents: the same results.
    auto inPlace = y;
    ASSERT_EQ(SpPow_32f(x.data(), inPlace.data(), inPlace.data(), n), SP_OK);
    EXPECT_EQ(memcmp(inPlace.data(), r.data(), n * sizeof(float)), 0);
}

TEST_F(SpPow, RestoresTheCallersControlStateAndRaisesInvalid)
{
    const unsigned saved = _mm_getcsr();
    const unsigned odd = (saved & ~0xE07Fu) | 0x8000u | 0x0040u | 0x6000u; // FTZ, DAZ, round toward zero
    float xs[9], ys[9], r[9], ref[9];
    for (int i = 0; i < 9; i++)
    {
        xs[i] = 10.0f;
        ys[i] = -0.05f * (float)i - 0.013f;
    }
    ASSERT_EQ(SpPow_32f(xs, ys, ref, 9), SP_OK);
    _mm_setcsr(odd);
    SpStatus s = SpPow_32f(xs, ys, r, 9);
    unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(s, SP_OK);
    EXPECT_EQ(after & ~0x3Fu, odd & ~0x3Fu);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(Bits(r[i]), Bits(ref[i])) << i; // computed with round to nearest anyway

    // A denormal result survives a caller's flush-to-zero.
    _mm_setcsr(odd);
    float d;
    s = PowOne(2.0f, -140.0f, &d);
    _mm_setcsr(saved);
    EXPECT_EQ(Bits(d), Bits(std::ldexp(1.0f, -140)));

    // A domain case raises the invalid-operation flag, and it stays raised.
    _mm_setcsr(saved & ~0x3Fu);
    s = PowOne(-8.0f, 0.5f, &d);
    after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(s, SP_WRN_DOMAIN);
    EXPECT_TRUE(after & 0x1u);
}
