// Element-wise vector operations: special values bit for bit, and every
// operation against a scalar reference over lengths and alignments that
// exercise the vector bodies and their tails.
#include "sp_test_util.h"

#include <limits>

using namespace sptest;

namespace
{
const float kInf = std::numeric_limits<float>::infinity();
const float kNaNPayload = FromBits(0x7FC12345u);
const float kNegNaN = FromBits(0xFFA00001u);

std::vector<uint32_t> BitsOf(const float *p, size_t n)
{
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = Bits(p[i]);
    return v;
}
} // namespace

class SpVector : public SpTest
{
};

TEST_F(SpVector, MultiplyShortcutsAndSpecialValues)
{
    const float in[6] = {kInf, -kInf, kNaNPayload, -0.0f, 1.5f, kNegNaN};
    float v[6];

    // Scaling by zero clears everything, infinities and NaNs included.
    memcpy(v, in, sizeof(v));
    EXPECT_EQ(SpMulConstInPlace_32f(-0.0f, v, 6), SP_OK);
    for (float x : v)
        EXPECT_EQ(Bits(x), 0u);
    float out[6];
    memset(out, 0xFF, sizeof(out));
    EXPECT_EQ(SpMulConst_32f(in, 0.0f, out, 6), SP_OK);
    for (float x : out)
        EXPECT_EQ(Bits(x), 0u);

    // Scaling by one moves bits: payloads and the sign of zero survive.
    memcpy(v, in, sizeof(v));
    EXPECT_EQ(SpMulConstInPlace_32f(1.0f, v, 6), SP_OK);
    EXPECT_EQ(BitsOf(v, 6), BitsOf(in, 6));
    EXPECT_EQ(SpMulConst_32f(in, 1.0f, out, 6), SP_OK);
    EXPECT_EQ(BitsOf(out, 6), BitsOf(in, 6));

    // A NaN factor is no shortcut: it multiplies.
    EXPECT_EQ(SpMulConst_32f(in, kNaNPayload, out, 6), SP_OK);
    for (float x : out)
        EXPECT_TRUE(std::isnan(x));

    // Adding zero writes nothing, so -0 stays -0; adding a value adds.
    memcpy(v, in, sizeof(v));
    EXPECT_EQ(SpAddConstInPlace_32f(0.0f, v, 6), SP_OK);
    EXPECT_EQ(BitsOf(v, 6), BitsOf(in, 6));
    EXPECT_EQ(SpAddConstInPlace_32f(-0.0f, v, 6), SP_OK);
    EXPECT_EQ(Bits(v[3]), 0x80000000u);
    EXPECT_EQ(SpAddConstInPlace_32f(0.25f, v, 6), SP_OK);
    EXPECT_EQ(v[3], 0.25f);
    EXPECT_EQ(v[4], 1.75f);
}

TEST_F(SpVector, DivisionMultipliesByTheRoundedReciprocal)
{
    std::mt19937 rng(7);
    auto x = RandomFloats(rng, 300, -40000.0f, 40000.0f);

    // 2^23 scales exactly.
    auto v = x;
    EXPECT_EQ(SpDivConstInPlace_32f(8388608.0f, v.data(), (LONG)v.size()), SP_OK);
    for (size_t i = 0; i < v.size(); i++)
        EXPECT_EQ(v[i], (float)((double)x[i] / 8388608.0));

    // 20 * 65536: the product with the nearest float to the reciprocal,
    // which is not always the correctly rounded quotient.
    const float r = (float)(1.0 / 1310720.0);
    v = x;
    EXPECT_EQ(SpDivConstInPlace_32f(1310720.0f, v.data(), (LONG)v.size()), SP_OK);
    int differsFromQuotient = 0;
    for (size_t i = 0; i < v.size(); i++)
    {
        EXPECT_EQ(Bits(v[i]), Bits(x[i] * r)) << i;
        differsFromQuotient += v[i] != (float)((double)x[i] / 1310720.0);
    }
    EXPECT_GT(differsFromQuotient, 0);

    // Divisor one leaves everything (NaN payloads too); zero refuses.
    float s[3] = {kNaNPayload, -0.0f, 3.0f};
    EXPECT_EQ(SpDivConstInPlace_32f(1.0f, s, 3), SP_OK);
    EXPECT_EQ(Bits(s[0]), Bits(kNaNPayload));
    EXPECT_EQ(Bits(s[1]), 0x80000000u);
    EXPECT_EQ(SpDivConstInPlace_32f(0.0f, s, 3), SP_ERR_DIV_BY_ZERO);
    EXPECT_EQ(s[2], 3.0f);

    // Out of place: the source stays.
    float d[3];
    EXPECT_EQ(SpDivConst_32f(s, 2.0f, d, 3), SP_OK);
    EXPECT_EQ(d[2], 1.5f);
    EXPECT_EQ(s[2], 3.0f);
}

TEST_F(SpVector, SquareRootAbsAndExtremes)
{
    float v[4] = {4.0f, -1.0f, 0.0f, -0.0f};
    EXPECT_EQ(SpSqrtInPlace_32f(v, 4), SP_WRN_SQRT_NEGATIVE);
    EXPECT_EQ(v[0], 2.0f);
    EXPECT_EQ(Bits(v[1]), 0xFFC00000u);
    EXPECT_EQ(Bits(v[2]), 0u);
    EXPECT_EQ(Bits(v[3]), 0x80000000u);
    float one[1] = {4.0f};
    EXPECT_EQ(SpSqrtInPlace_32f(one, 1), SP_OK);
    float w[4] = {kNaNPayload, 2.0f, kInf, 1e-45f};
    EXPECT_EQ(SpSqrtInPlace_32f(w, 4), SP_OK);
    EXPECT_EQ(Bits(w[0]), Bits(kNaNPayload));
    EXPECT_EQ(w[1], (float)std::sqrt(2.0));
    EXPECT_EQ(w[2], kInf);
    EXPECT_EQ(w[3], (float)std::sqrt((double)1e-45f));

    float a[4] = {-0.0f, kNegNaN, -3.0f, 2.0f};
    EXPECT_EQ(SpAbsInPlace_32f(a, 4), SP_OK);
    EXPECT_EQ(Bits(a[0]), 0u);
    EXPECT_EQ(Bits(a[1]), 0x7FA00001u);
    EXPECT_EQ(a[2], 3.0f);

    struct
    {
        std::vector<float> v;
        uint32_t max, min;
    } cases[] = {
        {{1.0f, 5.0f, -2.0f, 3.0f}, Bits(5.0f), Bits(-2.0f)},
        {{kNaNPayload, 5.0f, -2.0f}, Bits(kNaNPayload), Bits(kNaNPayload)}, // a NaN first is the result
        {{1.0f, kNaNPayload, -2.0f, 7.0f}, Bits(7.0f), Bits(-2.0f)},        // a later NaN is never chosen
        {{-0.0f, 0.0f}, 0x80000000u, 0x80000000u},                          // equal values keep the first
        {{0.0f, -0.0f}, 0u, 0u},
        {{-kInf, 3.0f, kInf}, Bits(kInf), Bits(-kInf)},
    };
    for (auto &c : cases)
    {
        float mx = 0, mn = 0;
        EXPECT_EQ(SpMax_32f(c.v.data(), (LONG)c.v.size(), &mx), SP_OK);
        EXPECT_EQ(SpMin_32f(c.v.data(), (LONG)c.v.size(), &mn), SP_OK);
        EXPECT_EQ(Bits(mx), c.max);
        EXPECT_EQ(Bits(mn), c.min);
    }
}

TEST_F(SpVector, FillCopyMoveAndConvertMoveBits)
{
    float s[3];
    EXPECT_EQ(SpSet_32f(kNegNaN, s, 3), SP_OK);
    for (float x : s)
        EXPECT_EQ(Bits(x), Bits(kNegNaN));
    EXPECT_EQ(SpZero_32f(s, 3), SP_OK);
    for (float x : s)
        EXPECT_EQ(Bits(x), 0u);

    // Overlapping moves in both directions, one element and several apart.
    for (int shift : {1, 3})
    {
        float v[16], expect[16];
        for (int i = 0; i < 16; i++)
            v[i] = (float)i;
        memcpy(expect, v, sizeof(v));
        EXPECT_EQ(SpMove_32f(v, v + shift, 16 - shift), SP_OK);
        for (int i = shift; i < 16; i++)
            EXPECT_EQ(v[i], expect[i - shift]) << "up " << shift;
        for (int i = 0; i < 16; i++)
            v[i] = (float)i;
        EXPECT_EQ(SpMove_32f(v + shift, v, 16 - shift), SP_OK);
        for (int i = 0; i < 16 - shift; i++)
            EXPECT_EQ(v[i], expect[i + shift]) << "down " << shift;
    }
    float same[2] = {kNaNPayload, 1.0f};
    EXPECT_EQ(SpMove_32f(same, same, 2), SP_OK);
    EXPECT_EQ(Bits(same[0]), Bits(kNaNPayload));

    LONG ints[6] = {2147483647, 16777217, -2147483647 - 1, 16777219, -3, 0};
    float f[6];
    EXPECT_EQ(SpConvert_32s32f(ints, f, 6), SP_OK);
    EXPECT_EQ(f[0], 2147483648.0f);
    EXPECT_EQ(f[1], 16777216.0f); // tie to even
    EXPECT_EQ(f[2], -2147483648.0f);
    EXPECT_EQ(f[3], 16777220.0f); // tie to even, upward
    EXPECT_EQ(f[4], -3.0f);
}

// Every element-wise operation equals its one-element definition for lengths
// 1..67 at four alignments.
TEST_F(SpVector, MatchesScalarDefinitionAtEveryLengthAndAlignment)
{
    std::mt19937 rng(11);
    for (size_t offset = 0; offset < 4; offset++)
    {
        for (LONG len = 1; len <= 67; len++)
        {
            Floats a(len, offset), b(len, (offset + 1) % 4), d(len, (offset + 2) % 4);
            auto ra = RandomFloats(rng, len, -100.0f, 100.0f), rb = RandomFloats(rng, len, -100.0f, 100.0f);
            std::copy(ra.begin(), ra.end(), a.data());
            std::copy(rb.begin(), rb.end(), b.data());
            const float k = 0.3f;

            ASSERT_EQ(SpAdd_32f(a.data(), b.data(), d.data(), len), SP_OK);
            for (LONG i = 0; i < len; i++)
                ASSERT_EQ(Bits(d[i]), Bits(ra[i] + rb[i]));
            ASSERT_EQ(SpMulConst_32f(a.data(), k, d.data(), len), SP_OK);
            for (LONG i = 0; i < len; i++)
                ASSERT_EQ(Bits(d[i]), Bits(ra[i] * k));
            ASSERT_EQ(SpCopy_32f(b.data(), d.data(), len), SP_OK);
            ASSERT_EQ(SpAddConstInPlace_32f(k, d.data(), len), SP_OK);
            for (LONG i = 0; i < len; i++)
                ASSERT_EQ(Bits(d[i]), Bits(rb[i] + k));
            ASSERT_EQ(SpCopy_32f(a.data(), d.data(), len), SP_OK);
            ASSERT_EQ(SpMulConstInPlace_32f(k, d.data(), len), SP_OK);
            for (LONG i = 0; i < len; i++)
                ASSERT_EQ(Bits(d[i]), Bits(ra[i] * k));
            ASSERT_EQ(SpCopy_32f(a.data(), d.data(), len), SP_OK);
            ASSERT_EQ(SpAbsInPlace_32f(d.data(), len), SP_OK);
            ASSERT_EQ(SpSqrtInPlace_32f(d.data(), len), SP_OK);
            for (LONG i = 0; i < len; i++)
                ASSERT_EQ(Bits(d[i]), Bits((float)std::sqrt((double)std::fabs(ra[i]))));
            float mx, mn;
            ASSERT_EQ(SpMax_32f(a.data(), len, &mx), SP_OK);
            ASSERT_EQ(SpMin_32f(a.data(), len, &mn), SP_OK);
            ASSERT_EQ(mx, *std::max_element(ra.begin(), ra.end()));
            ASSERT_EQ(mn, *std::min_element(ra.begin(), ra.end()));
        }
    }
}
