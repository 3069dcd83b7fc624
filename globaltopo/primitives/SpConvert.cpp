// Sample-format conversion between PCM integers and float, and interleave.
#include "primitives/SpInternal.h"

#include <emmintrin.h>

// 2^-scale in double, formed by repeated halving or doubling; stops once the
// factor has reached 0 or infinity, where further steps change nothing.
static double SpScaleFactorDouble(LONG scale)
{
    double f = 1.0;
    if (scale > 0)
    {
        for (LONG i = 0; i < scale && f != 0.0; i++)
            f *= 0.5;
    }
    else
    {
        for (LONG i = 0; i > scale && f <= 1.7976931348623157e308; i--)
            f *= 2.0;
    }
    return f;
}

// 2^-scale as a float built in the exponent field, with scale clamped so the
// factor stays a normal power of two.
static float SpScaleFactorFloat(LONG scale, LONG minScale, LONG maxScale)
{
    if (scale < minScale)
        scale = minScale;
    if (scale > maxScale)
        scale = maxScale;
    return SpFloatOf((ULONG)(127 - scale) << 23);
}

// Rounds v (finite, inside the destination range) by roundMode.
static LONGLONG SpRoundByMode(double v, LONG roundMode)
{
    if (roundMode == 0)
        return (LONGLONG)v;
    double d = v >= 0.0 ? v + 0.5 : v - 0.5;
    LONGLONG t = (LONGLONG)d;
    if (roundMode == 1 && (t & 1) && d == (double)t)
        t += t > 0 ? -1 : 1; // a tie: step to the even neighbour, toward zero
    return t;
}

// One float-to-integer conversion for the 16-bit and 32-bit destinations.
// hiExclusive is the first value above the range in roundMode 0 and 1.
static LONGLONG SpConvertOne(float x, double factor, LONG roundMode, double lo, double hi, bool hiExclusive)
{
    if (x != x)
        return 0;
    double v = (double)x * factor;
    if (v != v) // 0 * infinity at an extreme scale
        return 0;
    if (roundMode == 0 || roundMode == 1)
    {
        bool inRange = v >= lo && (hiExclusive ? v < hi + 1.0 : v <= hi);
        if (!inRange)
            return v > 0.0 ? (LONGLONG)hi : (LONGLONG)lo;
        LONGLONG t = SpRoundByMode(v, roundMode);
        // Rounding may step one past the top (hi + 0.5 rounds up): saturate.
        if (t > (LONGLONG)hi)
            t = (LONGLONG)hi;
        if (t < (LONGLONG)lo)
            t = (LONGLONG)lo;
        return t;
    }
    if (v >= hi)
        return (LONGLONG)hi;
    if (v <= lo)
        return (LONGLONG)lo;
    return SpRoundByMode(v, roundMode);
}

SpStatus SpConvertScaled_32f16s_Gen(const float *pSrc, SHORT *pDst, LONG len, LONG roundMode, LONG scale)
{
    if (!pSrc || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    LONG i = 0;
    if (roundMode == 0 && scale <= 0 && scale >= -126)
    {
        // Truncation with an enlarging power of two: the float product is
        // exact (or infinite, which saturates the same way).
        const __m128 f = _mm_set1_ps(SpScaleFactorFloat(scale, -126, 0));
        const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
        for (; i + 8 <= len; i += 8)
        {
            __m128 a = _mm_mul_ps(_mm_loadu_ps(pSrc + i), f);
            __m128 b = _mm_mul_ps(_mm_loadu_ps(pSrc + i + 4), f);
            a = _mm_and_ps(a, _mm_cmpord_ps(a, a)); // NaN becomes 0
            b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
            a = _mm_min_ps(_mm_max_ps(a, lo), hi);
            b = _mm_min_ps(_mm_max_ps(b, lo), hi);
            __m128i r = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
            _mm_storeu_si128((__m128i *)(pDst + i), r);
        }
    }
    double factor = SpScaleFactorDouble(scale);
    for (; i < len; i++)
        pDst[i] = (SHORT)SpConvertOne(pSrc[i], factor, roundMode, -32768.0, 32767.0, false);
    return SP_OK;
}

SpStatus SpConvertScaled_32f32s_Gen(const float *pSrc, LONG *pDst, LONG len, LONG roundMode, LONG scale)
{
    if (!pSrc || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    LONG i = 0;
    if (roundMode == 0 && scale <= 0 && scale >= -126)
    {
        const __m128 f = _mm_set1_ps(SpScaleFactorFloat(scale, -126, 0));
        const __m128 top = _mm_set1_ps(2147483648.0f);
        for (; i + 4 <= len; i += 4)
        {
            __m128 a = _mm_mul_ps(_mm_loadu_ps(pSrc + i), f);
            a = _mm_and_ps(a, _mm_cmpord_ps(a, a)); // NaN becomes 0
            // Out of range the conversion gives 0x80000000, which is already
            // the bottom of the range; flip it to 0x7FFFFFFF at the top.
            __m128i over = _mm_castps_si128(_mm_cmpge_ps(a, top));
            __m128i r = _mm_xor_si128(_mm_cvttps_epi32(a), over);
            _mm_storeu_si128((__m128i *)(pDst + i), r);
        }
    }
    double factor = SpScaleFactorDouble(scale);
    for (; i < len; i++)
        pDst[i] = (LONG)SpConvertOne(pSrc[i], factor, roundMode, -2147483648.0, 2147483647.0, true);
    return SP_OK;
}

static inline void SpStore24(UCHAR *p, LONG v)
{
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
    p[2] = (UCHAR)(v >> 16);
}

SpStatus SpConvertScaled_32f24s_Gen(const float *pSrc, UCHAR *pDst, LONG len, LONG scale)
{
    if (!pSrc || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    const float factor = SpScaleFactorFloat(scale, -127, 126);
    LONG i = 0;
    {
        // p = x * factor in single precision, clamped, then rounded to nearest
        // with ties to even from its exact fraction (independent of the
        // caller's rounding mode).
        const __m128 f = _mm_set1_ps(factor);
        const __m128 lo = _mm_set1_ps(-8388608.0f), hi = _mm_set1_ps(8388607.0f);
        const __m128 half = _mm_set1_ps(0.5f), zero = _mm_setzero_ps();
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
        const __m128i one = _mm_set1_epi32(1);
        for (; i + 4 <= len; i += 4)
        {
            __m128 p = scale == 0 ? _mm_loadu_ps(pSrc + i) : _mm_mul_ps(_mm_loadu_ps(pSrc + i), f);
            p = _mm_and_ps(p, _mm_cmpord_ps(p, p));
            p = _mm_min_ps(_mm_max_ps(p, lo), hi);
            __m128i t = _mm_cvttps_epi32(p);
            __m128 frac = _mm_sub_ps(p, _mm_cvtepi32_ps(t));
            __m128 af = _mm_and_ps(frac, absMask);
            __m128i odd = _mm_cmpeq_epi32(_mm_and_si128(t, one), one);
            __m128i up = _mm_or_si128(_mm_castps_si128(_mm_cmpgt_ps(af, half)),
                                      _mm_and_si128(_mm_castps_si128(_mm_cmpeq_ps(af, half)), odd));
            __m128i pos = _mm_and_si128(up, _mm_castps_si128(_mm_cmpgt_ps(frac, zero)));
            __m128i neg = _mm_and_si128(up, _mm_castps_si128(_mm_cmplt_ps(frac, zero)));
            t = _mm_add_epi32(_mm_sub_epi32(t, pos), neg);
            // Pack the four 24-bit values into 12 little-endian bytes.
            alignas(16) ULONG v[4];
            _mm_store_si128((__m128i *)v, _mm_and_si128(t, _mm_set1_epi32(0xFFFFFF)));
            ULONG64 lo = (ULONG64)v[0] | ((ULONG64)v[1] << 24) | ((ULONG64)v[2] << 48);
            ULONG hi = (v[2] >> 16) | (v[3] << 8);
            memcpy(pDst + 3 * i, &lo, 8);
            memcpy(pDst + 3 * i + 8, &hi, 4);
        }
    }
    for (; i < len; i++)
    {
        float x = pSrc[i];
        LONG t;
        if (x != x)
        {
            t = 0;
        }
        else
        {
            double p = scale == 0 ? (double)x : (double)(float)(x * factor);
            if (p >= 8388607.0)
                t = 8388607;
            else if (p <= -8388608.0)
                t = -8388608;
            else
            {
                double d = x >= 0.0f ? p + 0.5 : p - 0.5;
                t = (LONG)d;
                if ((t & 1) && d == (double)t)
                    t += t > 0 ? -1 : 1;
            }
        }
        SpStore24(pDst + 3 * i, t);
    }
    return SP_OK;
}

SpStatus SpConvertScaled_16s32f_Gen(const SHORT *pSrc, float *pDst, LONG len, LONG scale)
{
    if (!pSrc || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    if (scale == 0)
    {
        for (LONG i = 0; i < len; i++)
            pDst[i] = (float)pSrc[i];
        return SP_OK;
    }
    const float f = SpScaleFactorFloat(scale, -112, 126);
    for (LONG i = 0; i < len; i++)
        pDst[i] = (float)pSrc[i] * f;
    return SP_OK;
}

SpStatus SpConvertScaled_32s32f_Gen(const LONG *pSrc, float *pDst, LONG len, LONG scale)
{
    if (!pSrc || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    if (scale == 0)
    {
        for (LONG i = 0; i < len; i++)
            pDst[i] = (float)pSrc[i];
        return SP_OK;
    }
    const float f = SpScaleFactorFloat(scale, -96, 126);
    for (LONG i = 0; i < len; i++)
        pDst[i] = (float)pSrc[i] * f;
    return SP_OK;
}

SpStatus SpConvert_24s32f_Gen(const UCHAR *pSrc, float *pDst, LONG len)
{
    if (!pSrc || !pDst)
        return SP_ERR_NULL_PTR;
    if (len < 1)
        return SP_ERR_SIZE;
    for (LONG i = 0; i < len; i++)
    {
        const UCHAR *s = pSrc + 3 * i;
        LONG v = (LONG)s[0] | ((LONG)s[1] << 8) | ((LONG)(signed char)s[2] * 65536);
        pDst[i] = (float)v;
    }
    return SP_OK;
}

static bool SpMisaligned(const void *p)
{
    return ((ULONG_PTR)p & 15) != 0;
}

SpStatus SpInterleave_32f_Gen(const float *const *ppChannels, LONG numChannels, LONG len, float *pDst)
{
    if (!ppChannels || !pDst)
        return SP_ERR_NULL_PTR;
    if (numChannels < 1)
        return SP_ERR_CHANNELS;
    if (len < 1)
        return SP_ERR_SIZE;
    bool misaligned = SpMisaligned(pDst);
    for (LONG c = 0; c < numChannels; c++)
    {
        if (!ppChannels[c])
            return SP_ERR_NULL_PTR;
        misaligned = misaligned || SpMisaligned(ppChannels[c]);
    }
    if (numChannels == 2)
    {
        const ULONG *a = (const ULONG *)ppChannels[0], *b = (const ULONG *)ppChannels[1];
        ULONG *d = (ULONG *)pDst;
        for (LONG f = 0; f < len; f++)
        {
            d[2 * f] = a[f];
            d[2 * f + 1] = b[f];
        }
    }
    else
    {
        for (LONG c = 0; c < numChannels; c++)
        {
            const ULONG *s = (const ULONG *)ppChannels[c];
            ULONG *d = (ULONG *)pDst + c;
            for (LONG f = 0; f < len; f++)
                d[(LONG_PTR)f * numChannels] = s[f];
        }
    }
    return misaligned ? SP_WRN_MISALIGNED : SP_OK;
}

SpStatus SpDeinterleave_32f_Gen(const float *pSrc, LONG numChannels, LONG len, float *const *ppChannels)
{
    if (!pSrc || !ppChannels)
        return SP_ERR_NULL_PTR;
    if (numChannels < 1)
        return SP_ERR_CHANNELS;
    if (len < 1)
        return SP_ERR_SIZE;
    bool misaligned = SpMisaligned(pSrc);
    for (LONG c = 0; c < numChannels; c++)
    {
        if (!ppChannels[c])
            return SP_ERR_NULL_PTR;
        misaligned = misaligned || SpMisaligned(ppChannels[c]);
    }
    if (numChannels == 2)
    {
        const ULONG *s = (const ULONG *)pSrc;
        ULONG *a = (ULONG *)ppChannels[0], *b = (ULONG *)ppChannels[1];
        for (LONG f = 0; f < len; f++)
        {
            a[f] = s[2 * f];
            b[f] = s[2 * f + 1];
        }
    }
    else
    {
        for (LONG c = 0; c < numChannels; c++)
        {
            const ULONG *s = (const ULONG *)pSrc + c;
            ULONG *d = (ULONG *)ppChannels[c];
            for (LONG f = 0; f < len; f++)
                d[f] = s[(LONG_PTR)f * numChannels];
        }
    }
    return misaligned ? SP_WRN_MISALIGNED : SP_OK;
}
