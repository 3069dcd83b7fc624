// Element-wise power function. Ordinary elements (a positive normal base and
// a result well inside the float range) take a table-driven path: the
// logarithm in double precision, the exponential finished in single
// precision. Everything else takes a scalar path that follows the usual
// special-value rules of pow.
#include "primitives/SpInternal.h"

#include <xmmintrin.h>

namespace
{
const double kC2 = -0.4999999999992423;  // logarithm polynomial, r^2 term
const double kC3 = 0.33333333333238757;  // logarithm polynomial, r^3 term
const double kLn2 = 0.6931471805599453;
const double k128OverLn2 = 184.6649652337873;
const double kLn2Over128 = 0.0054152123481245725;
const double kShifter = 6755399441055744.0; // 1.5 * 2^52: rounds to an integer in the low word
const double kE23 = 9744803446.248903;      // e^23, lifts a denormal base into the normal range
const ULONG kNaNBits = 0xFFC00000u;

// ln x for a positive normal double x, from the table row nearest its mantissa.
inline double SpPowLog(double x)
{
    ULONG64 b = SpBitsOf(x);
    LONG e = (LONG)((b >> 52) & 0x7FF) - 1023;
    double m = SpDoubleOf((b & 0xFFFFFFFFFFFFFull) | (1023ull << 52));
    ULONG k = (ULONG)(((b >> 43) & 0x1FF) + 1) >> 1;
    double mk = 1.0 + (double)k / 256.0;
    double r = (m - mk) * SP_POW_LN_TABLE[k].r;
    return (((kC3 * r + kC2) * r) * r + r) + ((double)e * kLn2 + SP_POW_LN_TABLE[k].t);
}

inline ULONG SpHighWordAbs(double d)
{
    return (ULONG)(SpBitsOf(d) >> 32) & 0x7FFFFFFFu;
}

// The fast path; false when the element is special.
inline bool SpPowFast(float x, float y, float *pOut)
{
    ULONG xb = SpBitsOf(x);
    if (xb < 0x00800000u || xb > 0x7F7FFFFFu || y != y)
        return false;
    // The float's leading 9 mantissa bits pick the same row as the double's.
    double t = (double)y * SpPowLog((double)x);
    if (SpHighWordAbs(t) > 0x4055D55Cu)
        return false; // |t| >= 87.3338: the result may leave the normal float range
    double w = t * k128OverLn2 + kShifter;
    LONG n = (LONG)(ULONG)SpBitsOf(w);
    LONG j = n & 127;
    LONG q = n >> 7;
    float rr = (float)(t - (w - kShifter) * kLn2Over128);
    float hi = SP_POW_EXP_TABLE[j].hi, lo = SP_POW_EXP_TABLE[j].lo;
    *pOut = ((rr * rr * 0.5f + (lo + rr)) * hi + hi) * SpFloatOf((ULONG)(127 + q) << 23);
    return true;
}

enum SpIntClass
{
    SpNotInteger,
    SpOddInteger,
    SpEvenInteger
};

SpIntClass SpClassify(float y)
{
    float a = y < 0 ? -y : y;
    if (!(a >= 1.0f))
        return SpNotInteger;
    if (a >= 16777216.0f)
        return SpEvenInteger; // also infinity
    LONG i = (LONG)a;
    if ((float)i != a)
        return SpNotInteger;
    return (i & 1) ? SpOddInteger : SpEvenInteger;
}

// x^y for the cases the arithmetic below does not cover.
float SpPowTable(float x, float y, LONG *pStatus)
{
    const float inf = SpFloatOf(0x7F800000u);
    bool yInf = y == inf || y == -inf;
    if (y == 0.0f)
        return 1.0f;
    if (x == 1.0f)
        return 1.0f;
    if (x == -1.0f && yInf)
        return 1.0f;
    if (x != x)
        return x;
    if (y != y)
        return y;
    if (x == 0.0f && y == -inf)
    {
        *pStatus = SP_WRN_DOMAIN;
        return inf;
    }
    float ax = x < 0 ? -x : x;
    if (yInf && ax > 1.0f)
        return y > 0 ? inf : 0.0f;
    if (yInf && ax < 1.0f)
        return y > 0 ? 0.0f : inf;
    bool odd = SpClassify(y) == SpOddInteger;
    if (x == -inf)
    {
        if (y < 0)
            return odd ? -0.0f : 0.0f;
        return odd ? -inf : inf;
    }
    if (x < 0 && x != -inf)
    {
        // Negative finite base with a finite non-integer exponent.
        *pStatus = SP_WRN_DOMAIN;
        return SpFloatOf(kNaNBits);
    }
    if (x == 0.0f && (SpBitsOf(x) >> 31))
    {
        if (y > 0)
            return odd ? -0.0f : 0.0f;
        *pStatus = SP_WRN_DOMAIN;
        return odd ? -inf : inf;
    }
    if (x == inf)
        return y < 0 ? 0.0f : inf;
    // +0
    if (y > 0)
        return 0.0f;
    *pStatus = SP_WRN_DOMAIN;
    return inf;
}

// The scalar path for one element.
float SpPowScalar(float x, float y, LONG *pStatus)
{
    const float inf = SpFloatOf(0x7F800000u);
    bool yFinite = y == y && y != inf && y != -inf;
    bool xFinite = x == x && x != inf && x != -inf;
    if (!(yFinite && y != 0.0f && xFinite && x != 0.0f))
    {
        LONG status = 0;
        float r = SpPowTable(x, y, &status);
        if (status)
        {
            *pStatus = status;
            SpRaiseFpStatus(status);
        }
        return r;
    }
    double sign = 1.0;
    if (x < 0)
    {
        SpIntClass c = SpClassify(y);
        if (c == SpNotInteger)
        {
            LONG status = 0;
            float r = SpPowTable(x, y, &status);
            *pStatus = status;
            SpRaiseFpStatus(status);
            return r;
        }
        if (c == SpOddInteger)
            sign = -1.0;
        x = -x;
    }
    double xd = (double)x;
    double adjust = 0.0;
    if (SpBitsOf(x) < 0x00800000u)
    {
        xd *= kE23;
        adjust = 23.0;
    }
    double L = SpPowLog(xd) - adjust;
    double t = (double)y * L;
    double magnitude;
    if (SpHighWordAbs(t) > 0x4086232Bu)
    {
        magnitude = t > 0 ? (double)inf : 0.0;
    }
    else
    {
        double w = t * k128OverLn2 + kShifter;
        LONG n = (LONG)(ULONG)SpBitsOf(w);
        LONG j = n & 127;
        LONG q = n >> 7;
        double rr = t - (w - kShifter) * kLn2Over128;
        double p = ((rr * (1.0 / 6.0) + 0.5) * rr) * rr + rr;
        double v = SpDoubleOf(((ULONG64)(1023 + q) << 52) | SP_POW_EXP_MANT_TABLE[j]);
        magnitude = v + p * v;
    }
    return (float)(sign * magnitude);
}

} // namespace

// Computes element `index` by the scalar path; a domain or pole case sets
// *pStatus to SP_WRN_DOMAIN and raises the invalid-operation flag.
void SpPowSpecial_32f(const float *pBase, const float *pExp, float *pDst, LONG index, LONG *pStatus)
{
    pDst[index] = SpPowScalar(pBase[index], pExp[index], pStatus);
}

namespace
{
__attribute__((noinline)) LONG SpPowLoop(const float *pBase, const float *pExp, float *pDst, LONG len)
{
    LONG status = SP_OK;
    LONG grouped = len & ~7;
    LONG i = 0;
    for (; i < grouped; i += 4)
    {
        // r is read only when every SpPowFast below answered true, and each
        // wrote its element then; GCC does not follow the && chain and warns
        // at -O2 that r may be uninitialised (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        float r[4];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        bool ordinary = SpPowFast(pBase[i], pExp[i], &r[0]);
        ordinary = SpPowFast(pBase[i + 1], pExp[i + 1], &r[1]) && ordinary;
        ordinary = SpPowFast(pBase[i + 2], pExp[i + 2], &r[2]) && ordinary;
        ordinary = SpPowFast(pBase[i + 3], pExp[i + 3], &r[3]) && ordinary;
        if (ordinary)
        {
            for (LONG c = 0; c < 4; c++)
                pDst[i + c] = r[c];
        }
        else
        {
            // Each element is read before its own result is written, so the
            // output may be one of the inputs.
            for (LONG c = 0; c < 4; c++)
                SpPowSpecial_32f(pBase, pExp, pDst, i + c, &status);
        }
    }
    for (; i < len; i++)
    {
        float r;
        if (SpPowFast(pBase[i], pExp[i], &r))
            pDst[i] = r;
        else
            SpPowSpecial_32f(pBase, pExp, pDst, i, &status);
    }
    return status;
}
} // namespace

void SpRaiseFpStatus(LONG code)
{
    volatile double a, b;
    switch (code)
    {
    case 19: // invalid
        a = 0.0;
        b = a / a;
        break;
    case 18: // divide by zero
        a = 0.0;
        b = 1.0 / a;
        break;
    case 12: // overflow
        a = 1.7976931348623157e308;
        b = a * a;
        break;
    case 17: // underflow
        a = SpDoubleOf(0x0010000000000001ull);
        b = a * a;
        break;
    default:
        return;
    }
    (void)b;
}

SpStatus SpPow_32f_Gen(const float *pBase, const float *pExp, float *pDst, LONG len)
{
    if (!pDst || !pExp || !pBase)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    // Run with round-to-nearest and without flush-to-zero or
    // denormals-are-zero; give the caller's control bits back afterwards,
    // keeping the exception flags the call raised.
    const unsigned controlBits = 0x8000u | 0x6000u | 0x0040u;
    unsigned csr = _mm_getcsr();
    bool switched = (csr & controlBits) != 0;
    if (switched)
        _mm_setcsr(csr & ~controlBits);
    LONG status = SpPowLoop(pBase, pExp, pDst, len);
    if (switched)
        _mm_setcsr((csr & ~0x3Fu) | (_mm_getcsr() & 0x3Fu));
    return status;
}
