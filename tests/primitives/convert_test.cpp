// PCM <-> float conversions and interleave: exhaustive round trips for 16-bit
// and 24-bit samples, a table of edge values in every rounding mode, random
// values against an independent rounding oracle.
#include "sp_test_util.h"

#include <cfenv>
#include <limits>

using namespace sptest;

namespace
{
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

LONG Read24(const UCHAR *p)
{
    LONG v = p[0] | (p[1] << 8) | (p[2] << 16);
    return v >= 0x800000 ? v - 0x1000000 : v;
}

// Independent oracle: the exact product in long double, rounded with the C
// library's rounding functions, then saturated.
long long Expected(float x, int scale, int mode, long long lo, long long hi)
{
    if (std::isnan(x))
        return 0;
    long double v = std::ldexp((long double)x, -scale);
    long double r;
    if (mode == 0)
        r = std::trunc(v);
    else if (mode == 1)
    {
        std::fesetround(FE_TONEAREST);
        r = std::nearbyint(v);
    }
    else
        r = std::round(v);
    if (r > (long double)hi)
        return hi;
    if (r < (long double)lo)
        return lo;
    return (long long)r;
}
} // namespace

class SpConvert : public SpTest
{
};

TEST_F(SpConvert, Every16BitSampleRoundTrips)
{
    std::vector<SHORT> in(65536), out(65536, 0x1234);
    for (int i = 0; i < 65536; i++)
        in[i] = (SHORT)(i - 32768);
    std::vector<float> f(65536);
    ASSERT_EQ(SpConvertScaled_16s32f(in.data(), f.data(), 65536, 15), SP_OK);
    for (int i = 0; i < 65536; i++)
        ASSERT_EQ((double)f[i], in[i] / 32768.0) << in[i];
    ASSERT_EQ(SpConvertScaled_32f16s(f.data(), out.data(), 65536, 0, -15), SP_OK);
    EXPECT_EQ(in, out);
}

TEST_F(SpConvert, Every24BitSampleRoundTrips)
{
    const size_t n = 1u << 24;
    std::vector<UCHAR> in(3 * n), out(3 * n, 0x55);
    for (size_t i = 0; i < n; i++)
    {
        in[3 * i] = (UCHAR)i;
        in[3 * i + 1] = (UCHAR)(i >> 8);
        in[3 * i + 2] = (UCHAR)(i >> 16);
    }
    std::vector<float> f(n);
    ASSERT_EQ(SpConvert_24s32f(in.data(), f.data(), (LONG)n), SP_OK);
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(f[i], (float)Read24(&in[3 * i])) << i;
    ASSERT_EQ(SpDivConstInPlace_32f(8388608.0f, f.data(), (LONG)n), SP_OK);
    for (size_t i = 0; i < n; i += 4099)
        ASSERT_EQ((double)f[i], Read24(&in[3 * i]) / 8388608.0) << i;
    ASSERT_EQ(SpConvertScaled_32f24s(f.data(), out.data(), (LONG)n, -23), SP_OK);
    EXPECT_TRUE(in == out);
}

// Each case runs as a vector of 13 copies so that both the vector body and
// the one-by-one tail convert it.
TEST_F(SpConvert, FloatToIntegerEdgeValues)
{
    struct Case16
    {
        float x;
        LONG scale;
        SHORT trunc, even, away;
    } c16[] = {
        {1.0f, -15, 32767, 32767, 32767},
        {-1.0f, -15, -32768, -32768, -32768},
        {0.99999f, -15, 32767, 32767, 32767},
        {-0.5f, -15, -16384, -16384, -16384},
        {0.00002f, -15, 0, 1, 1},
        {2.0f, -15, 32767, 32767, 32767},
        {kNaN, -15, 0, 0, 0},
        {-0.0f, -15, 0, 0, 0},
        {1e-45f, -15, 0, 0, 0},
        {kInf, -15, 32767, 32767, 32767},
        {-kInf, -15, -32768, -32768, -32768},
        {1e30f, -15, 32767, 32767, 32767},
        {-1e30f, -15, -32768, -32768, -32768},
        {2.5f, 0, 2, 2, 3},
        {3.5f, 0, 3, 4, 4},
        {-2.5f, 0, -2, -2, -3},
        {-0.5f, 0, 0, 0, -1},
        {32767.5f, 0, 32767, 32767, 32767},
        {-32768.5f, 0, -32768, -32768, -32768},
        {-32767.5f, 0, -32767, -32768, -32768},
        {5.0f, 1, 2, 2, 3},  // shrinking scale: 2.5
        {40.0f, 4, 2, 2, 3}, // 2.5 again, through four halvings
    };
    for (auto &c : c16)
    {
        const SHORT want[3] = {c.trunc, c.even, c.away};
        for (int mode = 0; mode < 3; mode++)
        {
            std::vector<float> src(13, c.x);
            std::vector<SHORT> dst(13, 0x2222);
            ASSERT_EQ(SpConvertScaled_32f16s(src.data(), dst.data(), 13, mode == 2 ? 7 : mode, c.scale), SP_OK);
            for (int i = 0; i < 13; i++)
                EXPECT_EQ(dst[i], want[mode]) << c.x << " scale " << c.scale << " mode " << mode << " at " << i;
        }
    }

    struct Case32
    {
        float x;
        LONG scale;
        LONG trunc, even, away;
    } c32[] = {
        {1.0f, -31, 2147483647, 2147483647, 2147483647},
        {-1.0f, -31, -2147483647 - 1, -2147483647 - 1, -2147483647 - 1},
        {0.5f, -31, 1073741824, 1073741824, 1073741824},
        {0.99999994f, -31, 2147483520, 2147483520, 2147483520}, // largest float below 1
        {kNaN, -31, 0, 0, 0},
        {kInf, -31, 2147483647, 2147483647, 2147483647},
        {-kInf, -31, -2147483647 - 1, -2147483647 - 1, -2147483647 - 1},
        {0.5f, 0, 0, 0, 1},
        {-1.5f, 0, -1, -2, -2},
        {2147483648.0f, 0, 2147483647, 2147483647, 2147483647},
        {-2147483648.0f, 0, -2147483647 - 1, -2147483647 - 1, -2147483647 - 1},
    };
    for (auto &c : c32)
    {
        const LONG want[3] = {c.trunc, c.even, c.away};
        for (int mode = 0; mode < 3; mode++)
        {
            std::vector<float> src(13, c.x);
            std::vector<LONG> dst(13, 0x22222222);
            ASSERT_EQ(SpConvertScaled_32f32s(src.data(), dst.data(), 13, mode == 2 ? -4 : mode, c.scale), SP_OK);
            for (int i = 0; i < 13; i++)
                EXPECT_EQ(dst[i], want[mode]) << c.x << " scale " << c.scale << " mode " << mode << " at " << i;
        }
    }

    struct Case24
    {
        float x;
        LONG scale;
        LONG want;
    } c24[] = {
        {1.0f, -23, 8388607},
        {-1.0f, -23, -8388608},
        {2.5f / 8388608.0f, -23, 2},
        {3.5f / 8388608.0f, -23, 4},
        {-2.5f / 8388608.0f, -23, -2},
        {-3.5f / 8388608.0f, -23, -4},
        {2.6f / 8388608.0f, -23, 3},
        {kNaN, -23, 0},
        {-0.0f, -23, 0},
        {1e-45f, -23, 0},
        {1e30f, -23, 8388607},
        {-kInf, -23, -8388608},
        {0.99999994f, -23, 8388607}, // 8388607.5 rounds to even 8388608, saturated
        {8388606.5f, 0, 8388606},
        {-8388607.5f, 0, -8388608},
        {5.0f, 1, 2}, // 2.5 after halving
    };
    for (auto &c : c24)
    {
        std::vector<float> src(13, c.x);
        std::vector<UCHAR> dst(39, 0x77);
        ASSERT_EQ(SpConvertScaled_32f24s(src.data(), dst.data(), 13, c.scale), SP_OK);
        for (int i = 0; i < 13; i++)
            EXPECT_EQ(Read24(&dst[3 * i]), c.want) << c.x << " scale " << c.scale << " at " << i;
    }
    float fs[2] = {1.0f, -1.0f};
    UCHAR b[6];
    ASSERT_EQ(SpConvertScaled_32f24s(fs, b, 2, -23), SP_OK);
    const UCHAR expect[6] = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80};
    EXPECT_EQ(memcmp(b, expect, 6), 0);
}

TEST_F(SpConvert, RandomFloatsMatchRoundingOracle)
{
    std::mt19937 rng(3);
    for (LONG len : {1, 3, 8, 13, 67, 512})
    {
        auto x = RandomFloats(rng, len, -1.3f, 1.3f);
        for (int mode : {0, 1, 2})
        {
            std::vector<SHORT> d16(len);
            ASSERT_EQ(SpConvertScaled_32f16s(x.data(), d16.data(), len, mode, -15), SP_OK);
            std::vector<LONG> d32(len);
            ASSERT_EQ(SpConvertScaled_32f32s(x.data(), d32.data(), len, mode, -31), SP_OK);
            for (LONG i = 0; i < len; i++)
            {
                ASSERT_EQ(d16[i], Expected(x[i], -15, mode, -32768, 32767)) << x[i] << " mode " << mode;
                ASSERT_EQ(d32[i], Expected(x[i], -31, mode, -2147483648LL, 2147483647)) << x[i] << " mode " << mode;
            }
        }
        std::vector<UCHAR> d24(3 * len);
        ASSERT_EQ(SpConvertScaled_32f24s(x.data(), d24.data(), len, -23), SP_OK);
        for (LONG i = 0; i < len; i++)
            ASSERT_EQ(Read24(&d24[3 * i]), Expected(x[i], -23, 1, -8388608, 8388607)) << x[i];
    }
}

TEST_F(SpConvert, IntegerToFloat)
{
    SHORT s[3] = {-32768, 32767, 1};
    float f[3];
    ASSERT_EQ(SpConvertScaled_16s32f(s, f, 3, 15), SP_OK);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[2], 1.0f / 32768.0f);
    ASSERT_EQ(SpConvertScaled_16s32f(s, f, 3, 0), SP_OK);
    EXPECT_EQ(f[1], 32767.0f);
    ASSERT_EQ(SpConvertScaled_16s32f(s, f, 3, -2), SP_OK);
    EXPECT_EQ(f[0], -131072.0f);

    LONG l[4] = {2147483647, -2147483647 - 1, 1073741824, 16777217};
    ASSERT_EQ(SpConvertScaled_32s32f(l, f, 3, 31), SP_OK);
    EXPECT_EQ(f[0], 1.0f); // rounded up to 2^31 before scaling
    EXPECT_EQ(f[1], -1.0f);
    EXPECT_EQ(f[2], 0.5f);
    float g[4];
    ASSERT_EQ(SpConvertScaled_32s32f(l, g, 4, 0), SP_OK);
    EXPECT_EQ(g[3], 16777216.0f);

    const UCHAR b[9] = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(SpConvert_24s32f(b, f, 3), SP_OK);
    EXPECT_EQ(f[0], -8388608.0f);
    EXPECT_EQ(f[1], 8388607.0f);
    EXPECT_EQ(f[2], -1.0f);
}

TEST_F(SpConvert, InterleaveAndDeinterleaveEveryChannelCount)
{
    for (LONG channels = 1; channels <= 8; channels++)
    {
        for (LONG len : {1, 5, 16, 33})
        {
            std::vector<Floats> ch;
            std::vector<const float *> in;
            for (LONG c = 0; c < channels; c++)
            {
                ch.emplace_back(len);
                for (LONG f = 0; f < len; f++)
                    ch.back()[f] = FromBits(0x7F800001u + (uint32_t)(c * 1000 + f)); // NaN payloads: bit copies
                in.push_back(ch.back().data());
            }
            Floats inter(channels * len + 1);
            inter[channels * len] = 99.0f;
            ASSERT_EQ(SpInterleave_32f(in.data(), channels, len, inter.data()), SP_OK);
            for (LONG f = 0; f < len; f++)
                for (LONG c = 0; c < channels; c++)
                    ASSERT_EQ(Bits(inter[f * channels + c]), Bits(ch[c][f])) << channels << " " << f << " " << c;
            EXPECT_EQ(inter[channels * len], 99.0f);

            std::vector<Floats> back;
            std::vector<float *> out;
            for (LONG c = 0; c < channels; c++)
            {
                back.emplace_back(len);
                out.push_back(back.back().data());
            }
            ASSERT_EQ(SpDeinterleave_32f(inter.data(), channels, len, out.data()), SP_OK);
            for (LONG c = 0; c < channels; c++)
                for (LONG f = 0; f < len; f++)
                    ASSERT_EQ(Bits(back[c][f]), Bits(ch[c][f]));
        }
    }
}

TEST_F(SpConvert, MisalignedPointersWarnButConvertTheSame)
{
    Floats a(9), b(9), aOff(9, 1), inter(18), interOff(18, 3);
    for (int i = 0; i < 9; i++)
    {
        a[i] = aOff[i] = (float)i;
        b[i] = (float)(100 + i);
    }
    const float *aligned[2] = {a.data(), b.data()};
    const float *shifted[2] = {aOff.data(), b.data()};
    ASSERT_EQ(SpInterleave_32f(aligned, 2, 9, inter.data()), SP_OK);
    ASSERT_EQ(SpInterleave_32f(shifted, 2, 9, interOff.data()), SP_WRN_MISALIGNED);
    EXPECT_EQ(memcmp(inter.data(), interOff.data(), 18 * 4), 0);
    ASSERT_EQ(SpInterleave_32f(aligned, 2, 9, interOff.data()), SP_WRN_MISALIGNED);

    Floats c0(9), c1(9, 2);
    float *outs[2] = {c0.data(), c1.data()};
    ASSERT_EQ(SpDeinterleave_32f(inter.data(), 2, 9, outs), SP_WRN_MISALIGNED);
    for (int i = 0; i < 9; i++)
    {
        EXPECT_EQ(c0[i], (float)i);
        EXPECT_EQ(c1[i], (float)(100 + i));
    }
}
