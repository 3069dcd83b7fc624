// In-place real FFT of N = 2^order floats with a packed spectrum: the N reals
// are taken as N/2 complex points, transformed by a half-length complex FFT
// (bit reversal, then decimation in time with radix-4 passes) and recombined
// into the spectrum of the real sequence. Twiddles of orders 4 to 10 come from
// the quarter-wave table SpSineTable1024; larger orders build their own
// quarter wave in the initialisation buffer.
#include "primitives/SpInternal.h"

#include <emmintrin.h>

namespace
{
const LONG kHeaderBytes = sizeof(SpFftSpecReal);
const LONG kSmallSpecBytes = 168; // orders 0 to 3: the header is all they need
const LONG kMaxTableOrder = 10;    // largest order served by SpSineTable1024
const LONG kMaxSwapTableOrder = 10; // larger orders reverse bits on the fly

inline LONG RoundUp32(LONG v)
{
    return (v + 31) & ~31;
}

// A quarter wave of a circle of `points` samples: q[i] = sin(2 pi i / points),
// i = 0..points/4. Gives sin and cos of 2 pi idx / points for any idx.
struct SpSine
{
    const float *q;
    LONG points;

    float Sin(LONG idx) const
    {
        LONG quarter = points / 4;
        idx &= points - 1;
        if (idx <= quarter)
            return q[idx];
        if (idx <= 2 * quarter)
            return q[2 * quarter - idx];
        if (idx <= 3 * quarter)
            return -q[idx - 2 * quarter];
        return -q[4 * quarter - idx];
    }
    float Cos(LONG idx) const
    {
        return Sin(idx + points / 4);
    }
};

// sin x for 0 <= x <= pi/2 by its Taylor series, in double precision.
double SpSinSeries(double x)
{
    double x2 = x * x, term = x, sum = x;
    for (int k = 1; k < 14; k++)
    {
        term *= -x2 / ((2.0 * k) * (2.0 * k + 1.0));
        sum += term;
    }
    return sum;
}

// Byte counts of a specification's parts for orders 4 and up.
struct SpFftLayout
{
    LONG swapBytes;  // 0 when the bits are reversed on the fly
    LONG twiddleOff;
    LONG recFwdOff;
    LONG recInvOff;
    LONG endOff;
};

LONG SpSwapPairs(LONG bits)
{
    // Indices that are their own reversal do not move: 2^ceil(bits/2) of them.
    LONG fixed = 1L << ((bits + 1) / 2);
    return ((1L << bits) - fixed) / 2;
}

void SpFftLayoutFor(LONG order, SpFftLayout *l)
{
    LONG n = 1L << order, m = n / 2;
    l->swapBytes = order <= kMaxSwapTableOrder ? (SpSwapPairs(order - 1) + 1) * 4 : 0;
    l->twiddleOff = RoundUp32(kHeaderBytes + l->swapBytes);
    l->recFwdOff = RoundUp32(l->twiddleOff + (m / 4 + 1) * 24);
    l->recInvOff = RoundUp32(l->recFwdOff + (n / 4) * 8);
    l->endOff = l->recInvOff + (n / 4) * 8;
}

// Specification bytes by the size rule; 64-bit so that large orders can be
// refused instead of overflowing.
LONGLONG SpFftSpecBytes(LONG order)
{
    if (order <= 3)
        return kSmallSpecBytes;
    LONGLONG n = 1LL << order, m = n / 2;
    return ((8 * m + 39) & ~31LL) + (m / 32) * 32 + ((2 * n + 31) / 32) * 64 + 224;
}

LONGLONG SpFftInitBytes(LONG order)
{
    if (order <= kMaxTableOrder)
        return 0;
    return (((1LL << order) / 4 + 1) * 4 + 31) & ~31LL;
}

bool SpValidFlag(LONG flag)
{
    return flag == SP_FFT_SCALE_FWD || flag == SP_FFT_SCALE_INV || flag == SP_FFT_SCALE_SQRT ||
           flag == SP_FFT_SCALE_NONE;
}

LONG SpBitReverse(LONG v, LONG bits)
{
    LONG r = 0;
    for (LONG b = 0; b < bits; b++)
    {
        r = (r << 1) | (v & 1);
        v >>= 1;
    }
    return r;
}

// Builds the tables of an order-4-and-up specification.
void SpFftBuildTables(SpFftSpecReal *spec, UCHAR *base, const SpFftLayout &l, const SpSine &sine)
{
    LONG order = spec->order, n = 1L << order, m = n / 2, bits = order - 1;
    spec->pSwap = (USHORT *)(base + kHeaderBytes);
    spec->pTwiddle = (float *)(base + l.twiddleOff);
    spec->pRecFwd = (float *)(base + l.recFwdOff);
    spec->pRecInv = (float *)(base + l.recInvOff);
    if (l.swapBytes)
    {
        USHORT *p = spec->pSwap;
        for (LONG i = 0; i < m; i++)
        {
            LONG r = SpBitReverse(i, bits);
            if (i < r)
            {
                *p++ = (USHORT)i;
                *p++ = (USHORT)r;
            }
        }
        p[0] = p[1] = 0;
    }
    else
    {
        spec->pSwap = NULL;
    }
    // w = exp(-2 pi i / M): angle 2 pi l / M is index 2l of the N-point circle
    // (times the table's points / N).
    LONG stride = sine.points / n;
    float *tw = spec->pTwiddle;
    for (LONG i = 0; i <= m / 4; i++)
    {
        for (LONG p = 1; p <= 3; p++)
        {
            LONG idx = 2 * p * i * stride;
            *tw++ = sine.Cos(idx);
            *tw++ = -sine.Sin(idx);
        }
    }
    for (LONG k = 0; k < n / 4; k++)
    {
        float c = sine.Cos(k * stride), s = sine.Sin(k * stride);
        spec->pRecFwd[2 * k] = 0.5f * c;
        spec->pRecFwd[2 * k + 1] = 0.5f - 0.5f * s;
        spec->pRecInv[2 * k] = c;
        spec->pRecInv[2 * k + 1] = -s;
    }
}

// ---------------------------------------------------------------------------
// Complex FFT of M points on interleaved (re, im) floats, after bit reversal.
// ---------------------------------------------------------------------------
inline void SpSwapComplex(float *z, LONG a, LONG b)
{
    ULONG64 t, u;
    memcpy(&t, z + 2 * a, 8);
    memcpy(&u, z + 2 * b, 8);
    memcpy(z + 2 * a, &u, 8);
    memcpy(z + 2 * b, &t, 8);
}

void SpBitReverseInPlace(float *z, const SpFftSpecReal *spec)
{
    if (spec->pSwap)
    {
        // One 32-bit load per pair; the zero pair ends the table.
        const USHORT *p = spec->pSwap;
        for (;; p += 2)
        {
            ULONG pair;
            memcpy(&pair, p, 4);
            if (!pair)
                break;
            SpSwapComplex(z, pair & 0xFFFF, pair >> 16);
        }
        return;
    }
    LONG bits = spec->order - 1, m = 1L << bits;
    for (LONG i = 0; i < m; i++)
    {
        LONG r = SpBitReverse(i, bits);
        if (i < r)
            SpSwapComplex(z, i, r);
    }
}

// Two complex products a * w, w given as its real parts duplicated (wr) and
// its imaginary parts with the signs the product needs (wis).
inline __m128 SpCmul(__m128 a, __m128 wr, __m128 wis)
{
    __m128 as = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_add_ps(_mm_mul_ps(a, wr), _mm_mul_ps(as, wis));
}

// Splits two twiddles (w0, w1) into the operands of SpCmul; conj selects the
// conjugate twiddles of the inverse transform.
inline void SpSplitTwiddle(__m128 w, __m128 signs, __m128 *wr, __m128 *wis)
{
    *wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
    *wis = _mm_xor_ps(_mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1)), signs);
}

inline __m128 SpLoadTwo(const float *a, const float *b)
{
    __m128 lo = _mm_castpd_ps(_mm_load_sd((const double *)a));
    return _mm_castpd_ps(_mm_loadh_pd(_mm_castps_pd(lo), (const double *)b));
}

template <bool Inverse> void SpComplexFft(float *z, LONG m, const float *twiddle)
{
    const __m128 negOdd = _mm_castsi128_ps(_mm_set_epi32((int)0x80000000, 0, (int)0x80000000, 0));
    const __m128 negEven = _mm_castsi128_ps(_mm_set_epi32(0, (int)0x80000000, 0, (int)0x80000000));
    // Product signs: forward a * w needs (-wi, +wi); the conjugate (+wi, -wi).
    const __m128 cmulSigns = Inverse ? negOdd : negEven;
    // Multiplying by -i (forward) or +i (inverse) after swapping re and im.
    const __m128 rotSigns = Inverse ? negEven : negOdd;
    const __m128 lane3 = _mm_castsi128_ps(_mm_set_epi32((int)0x80000000, 0, 0, 0));
    const __m128 lane2 = _mm_castsi128_ps(_mm_set_epi32(0, (int)0x80000000, 0, 0));
    const __m128 rot4 = Inverse ? lane2 : lane3;

    // 4-point butterflies.
    for (LONG g = 0; g < m; g += 4)
    {
        float *p = z + 2 * g;
        __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
        __m128 u = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0)); // z0, z2
        __m128 v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2)); // z1, z3
        __m128 s = _mm_add_ps(u, v), d = _mm_sub_ps(u, v);        // (s1, s2), (d1, d2)
        __m128 pp = _mm_shuffle_ps(s, d, _MM_SHUFFLE(1, 0, 1, 0)); // s1, d1
        __m128 qq = _mm_shuffle_ps(s, d, _MM_SHUFFLE(2, 3, 3, 2)); // s2, swapped d2
        qq = _mm_xor_ps(qq, rot4);                                  // s2, -i d2 (or +i d2)
        _mm_storeu_ps(p, _mm_add_ps(pp, qq));
        _mm_storeu_ps(p + 4, _mm_sub_ps(pp, qq));
    }
    LONG bits = 0;
    while ((1L << bits) < m)
        bits++;
    LONG s = 4;
    if (bits & 1)
    {
        // Radix-2 pass over groups of 8 with the 8-point twiddles, which are
        // the table's entry l = M/8.
        const float *t = twiddle + 6 * (m / 8);
        __m128 w01 = _mm_setr_ps(1.0f, 0.0f, t[0], t[1]);
        __m128 w23 = _mm_setr_ps(t[2], t[3], t[4], t[5]);
        __m128 wr01, wi01, wr23, wi23;
        SpSplitTwiddle(w01, cmulSigns, &wr01, &wi01);
        SpSplitTwiddle(w23, cmulSigns, &wr23, &wi23);
        for (LONG g = 0; g < m; g += 8)
        {
            float *p = z + 2 * g;
            __m128 a0 = _mm_loadu_ps(p), a1 = _mm_loadu_ps(p + 4);
            __m128 b0 = SpCmul(_mm_loadu_ps(p + 8), wr01, wi01);
            __m128 b1 = SpCmul(_mm_loadu_ps(p + 12), wr23, wi23);
            _mm_storeu_ps(p, _mm_add_ps(a0, b0));
            _mm_storeu_ps(p + 4, _mm_add_ps(a1, b1));
            _mm_storeu_ps(p + 8, _mm_sub_ps(a0, b0));
            _mm_storeu_ps(p + 12, _mm_sub_ps(a1, b1));
        }
        s = 8;
    }
    // Radix-4 passes: four sub-transforms of s points at offsets 0, s, 2s, 3s
    // (in bit-reversed order their inputs are residues 0, 2, 1, 3 mod 4).
    for (; s < m; s *= 4)
    {
        LONG span = 4 * s, step = m / span;
        for (LONG j = 0; j < s; j += 2)
        {
            const float *t0 = twiddle + 6 * (j * step), *t1 = twiddle + 6 * ((j + 1) * step);
            __m128 wr1, wi1, wr2, wi2, wr3, wi3;
            SpSplitTwiddle(SpLoadTwo(t0, t1), cmulSigns, &wr1, &wi1);
            SpSplitTwiddle(SpLoadTwo(t0 + 2, t1 + 2), cmulSigns, &wr2, &wi2);
            SpSplitTwiddle(SpLoadTwo(t0 + 4, t1 + 4), cmulSigns, &wr3, &wi3);
            for (LONG g = 0; g < m; g += span)
            {
                float *p = z + 2 * (g + j);
                __m128 x0 = _mm_loadu_ps(p);
                __m128 x1 = SpCmul(_mm_loadu_ps(p + 2 * s), wr2, wi2);
                __m128 x2 = SpCmul(_mm_loadu_ps(p + 4 * s), wr1, wi1);
                __m128 x3 = SpCmul(_mm_loadu_ps(p + 6 * s), wr3, wi3);
                __m128 a = _mm_add_ps(x0, x1), b = _mm_sub_ps(x0, x1);
                __m128 c = _mm_add_ps(x2, x3), d = _mm_sub_ps(x2, x3);
                __m128 dr = _mm_xor_ps(_mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 3, 0, 1)), rotSigns);
                _mm_storeu_ps(p, _mm_add_ps(a, c));
                _mm_storeu_ps(p + 4 * s, _mm_sub_ps(a, c));
                _mm_storeu_ps(p + 2 * s, _mm_add_ps(b, dr));
                _mm_storeu_ps(p + 6 * s, _mm_sub_ps(b, dr));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Orders 0 to 3: a direct transform over the quarter wave.
// ---------------------------------------------------------------------------
void SpSmallForward(float *x, LONG order)
{
    LONG n = 1L << order;
    if (n == 1)
        return;
    SpSine sine = {SpSineTable1024, 1024};
    LONG stride = 1024 / n;
    float out[8];
    for (LONG k = 0; k <= n / 2; k++)
    {
        float re = 0.0f, im = 0.0f;
        for (LONG i = 0; i < n; i++)
        {
            LONG idx = (k * i) % n * stride;
            re += x[i] * sine.Cos(idx);
            im -= x[i] * sine.Sin(idx);
        }
        if (k == 0)
            out[0] = re;
        else if (k == n / 2)
            out[1] = re;
        else
        {
            out[2 * k] = re;
            out[2 * k + 1] = im;
        }
    }
    memcpy(x, out, n * sizeof(float));
}

void SpSmallInverse(float *x, LONG order)
{
    LONG n = 1L << order;
    if (n == 1)
        return;
    SpSine sine = {SpSineTable1024, 1024};
    LONG stride = 1024 / n;
    float out[8];
    for (LONG i = 0; i < n; i++)
    {
        float v = x[0] + ((i & 1) ? -x[1] : x[1]);
        for (LONG k = 1; k < n / 2; k++)
        {
            LONG idx = (k * i) % n * stride;
            v += 2.0f * (x[2 * k] * sine.Cos(idx) - x[2 * k + 1] * sine.Sin(idx));
        }
        out[i] = v;
    }
    memcpy(x, out, n * sizeof(float));
}

// ---------------------------------------------------------------------------
// Real transforms.
// ---------------------------------------------------------------------------
SpStatus SpFftCheck(const float *pSrcDst, const SpFftSpecReal *pSpec)
{
    if (!pSpec)
        return SP_ERR_NULL_PTR;
    if (pSpec->id != SP_FFT_ID_REAL)
        return SP_ERR_CONTEXT;
    if (!pSrcDst)
        return SP_ERR_NULL_PTR;
    return SP_OK;
}

void SpScale(float *x, LONG n, float scale)
{
    SpMulConstInPlace_32f(scale, x, n);
}
} // namespace

SpStatus SpFftGetSizeReal_32f(LONG order, LONG flag, LONG hint, LONG *pSpecBytes, LONG *pInitBytes,
                              LONG *pWorkBytes)
{
    if (order < 0 || order > 30)
        return SP_ERR_FFT_ORDER;
    if (!pSpecBytes || !pInitBytes || !pWorkBytes)
        return SP_ERR_NULL_PTR;
    if (!SpValidFlag(flag))
        return SP_ERR_FFT_FLAG;
    LONGLONG spec = SpFftSpecBytes(order), init = SpFftInitBytes(order);
    // The largest orders cannot be described by 32-bit byte counts.
    if (spec + 32 > MAXLONG || init > MAXLONG)
        return SP_ERR_MEMORY;
    *pSpecBytes = (LONG)spec;
    *pInitBytes = (LONG)init;
    *pWorkBytes = 0;
    return SP_OK;
}

SpStatus SpFftInitReal_32f(SpFftSpecReal **ppSpec, LONG order, LONG flag, LONG hint, UCHAR *pSpecBuffer,
                           UCHAR *pInitBuffer)
{
    if (!ppSpec)
        return SP_ERR_NULL_PTR;
    if (order < 0 || order > 30)
        return SP_ERR_FFT_ORDER;
    if (!pSpecBuffer)
        return SP_ERR_NULL_PTR;
    UCHAR *base = (UCHAR *)(((ULONG_PTR)pSpecBuffer + 31) & ~(ULONG_PTR)31);
    SpFftSpecReal *spec = (SpFftSpecReal *)base;
    SpZero_8u(spec, kHeaderBytes);
    if (!SpValidFlag(flag))
        return SP_ERR_FFT_FLAG;
    if (order > kMaxTableOrder && !pInitBuffer)
        return SP_ERR_NULL_PTR;
    LONG n = 1L << order;
    spec->order = order;
    spec->hint = hint;
    spec->workBytes = 0;
    switch (flag)
    {
    case SP_FFT_SCALE_FWD:
        spec->fwdScaled = 1;
        spec->scale = 1.0f / (float)n;
        break;
    case SP_FFT_SCALE_INV:
        spec->invScaled = 1;
        spec->scale = 1.0f / (float)n;
        break;
    case SP_FFT_SCALE_SQRT:
        spec->fwdScaled = spec->invScaled = 1;
        spec->scale = (float)(1.0 / __builtin_sqrt((double)n));
        break;
    default:
        spec->scale = 0.0f;
        break;
    }
    if (order >= 4)
    {
        SpSine sine = {SpSineTable1024, 1024};
        if (order > kMaxTableOrder)
        {
            // This order's own quarter wave, nearest floats from double sines.
            float *q = (float *)pInitBuffer;
            const double twoPi = 6.283185307179586;
            for (LONG i = 0; i <= n / 4; i++)
                q[i] = (float)SpSinSeries(twoPi * ((double)i / (double)n));
            sine.q = q;
            sine.points = n;
        }
        SpFftLayout layout;
        SpFftLayoutFor(order, &layout);
        SpFftBuildTables(spec, base, layout, sine);
    }
    spec->id = SP_FFT_ID_REAL;
    *ppSpec = spec;
    return SP_OK;
}

SpStatus SpFftInitAllocReal_32f_Gen(SpFftSpecReal **ppSpec, LONG order, LONG flag, LONG hint)
{
    if (!ppSpec)
        return SP_ERR_NULL_PTR;
    if (order < 0 || order > 30)
        return SP_ERR_FFT_ORDER;
    if (!SpValidFlag(flag))
        return SP_ERR_FFT_FLAG;
    LONG specBytes, initBytes, workBytes;
    SpStatus status = SpFftGetSizeReal_32f(order, flag, hint, &specBytes, &initBytes, &workBytes);
    if (status != SP_OK)
        return status;
    UCHAR *spec = (UCHAR *)SpMallocAligned(specBytes);
    if (!spec)
        return SP_ERR_MEMORY;
    UCHAR *init = NULL;
    if (initBytes > 0)
    {
        init = (UCHAR *)SpMallocAligned(initBytes);
        if (!init)
        {
            SpFreeAligned(spec);
            return SP_ERR_MEMORY;
        }
    }
    SpFftSpecReal *p = NULL;
    status = SpFftInitReal_32f(&p, order, flag, hint, spec, init);
    SpFreeAligned(init);
    if (status != SP_OK)
    {
        SpFreeAligned(spec);
        return status;
    }
    p->allocated = 1;
    *ppSpec = p;
    return SP_OK;
}

SpStatus SpFftFreeReal_32f_Gen(SpFftSpecReal *pSpec)
{
    if (!pSpec)
        return SP_ERR_NULL_PTR;
    if (pSpec->id != SP_FFT_ID_REAL)
        return SP_ERR_CONTEXT;
    pSpec->id = 0;
    if (pSpec->allocated == 1)
        SpFreeAligned(pSpec);
    return SP_OK;
}

SpStatus SpFftFwdRealInPlace_32f_Gen(float *pSrcDst, const SpFftSpecReal *pSpec, UCHAR *pWorkBuffer)
{
    SpStatus status = SpFftCheck(pSrcDst, pSpec);
    if (status != SP_OK)
        return status;
    LONG order = pSpec->order, n = 1L << order, m = n / 2;
    if (order < 4)
    {
        SpSmallForward(pSrcDst, order);
        if (pSpec->fwdScaled)
            SpScale(pSrcDst, n, pSpec->scale);
        return SP_OK;
    }
    float *z = pSrcDst;
    SpBitReverseInPlace(z, pSpec);
    SpComplexFft<false>(z, m, pSpec->pTwiddle);
    if (pSpec->fwdScaled)
        SpScale(z, n, pSpec->scale);
    // Split the half-length transform into the spectrum of the real input.
    float z0r = z[0], z0i = z[1];
    z[0] = z0r + z0i;
    z[1] = z0r - z0i;
    const float *rec = pSpec->pRecFwd;
    LONG k = 1;
    // Four bins from the front and their mirrors from the back per pass; the
    // same operations as the one-bin loop below, lane by lane.
    for (; k + 3 < m / 2; k += 4)
    {
        float *front = z + 2 * k, *back = z + 2 * (m - k - 3);
        __m128 f0 = _mm_loadu_ps(front), f1 = _mm_loadu_ps(front + 4);
        __m128 b0 = _mm_loadu_ps(back), b1 = _mm_loadu_ps(back + 4);
        __m128 r0 = _mm_loadu_ps(rec + 2 * k), r1 = _mm_loadu_ps(rec + 2 * k + 4);
        __m128 b = _mm_shuffle_ps(f0, f1, _MM_SHUFFLE(2, 0, 2, 0));
        __m128 d = _mm_shuffle_ps(f0, f1, _MM_SHUFFLE(3, 1, 3, 1));
        __m128 c = _mm_shuffle_ps(b1, b0, _MM_SHUFFLE(0, 2, 0, 2));
        __m128 e = _mm_shuffle_ps(b1, b0, _MM_SHUFFLE(1, 3, 1, 3));
        __m128 ak = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(2, 0, 2, 0));
        __m128 bk = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(3, 1, 3, 1));
        __m128 bc = _mm_sub_ps(b, c), de = _mm_add_ps(d, e);
        __m128 h = _mm_add_ps(_mm_mul_ps(bk, bc), _mm_mul_ps(ak, de));
        __m128 t = _mm_sub_ps(_mm_mul_ps(de, bk), _mm_mul_ps(bc, ak));
        __m128 fr = _mm_add_ps(h, c), fi = _mm_sub_ps(t, e);
        __m128 br = _mm_sub_ps(b, h), bi = _mm_sub_ps(t, d);
        _mm_storeu_ps(front, _mm_unpacklo_ps(fr, fi));
        _mm_storeu_ps(front + 4, _mm_unpackhi_ps(fr, fi));
        __m128 lo = _mm_unpacklo_ps(br, bi), hi = _mm_unpackhi_ps(br, bi);
        _mm_storeu_ps(back + 4, _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(1, 0, 3, 2)));
        _mm_storeu_ps(back, _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 3, 2)));
    }
    for (; k < m / 2; k++)
    {
        float b = z[2 * k], d = z[2 * k + 1];
        float c = z[2 * (m - k)], e = z[2 * (m - k) + 1];
        float ak = rec[2 * k], bk = rec[2 * k + 1];
        float h = bk * (b - c) + ak * (d + e);
        float t = (d + e) * bk - (b - c) * ak;
        z[2 * k] = h + c;
        z[2 * k + 1] = t - e;
        z[2 * (m - k)] = b - h;
        z[2 * (m - k) + 1] = t - d;
    }
    z[m + 1] = -z[m + 1];
    return SP_OK;
}

SpStatus SpFftInvRealInPlace_32f_Gen(float *pSrcDst, const SpFftSpecReal *pSpec, UCHAR *pWorkBuffer)
{
    SpStatus status = SpFftCheck(pSrcDst, pSpec);
    if (status != SP_OK)
        return status;
    LONG order = pSpec->order, n = 1L << order, m = n / 2;
    if (order < 4)
    {
        SpSmallInverse(pSrcDst, order);
        if (pSpec->invScaled)
            SpScale(pSrcDst, n, pSpec->scale);
        return SP_OK;
    }
    float *z = pSrcDst;
    float p0 = z[0], p1 = z[1];
    z[0] = p0 + p1;
    z[1] = p0 - p1;
    const float *rec = pSpec->pRecInv;
    LONG k = 1;
    for (; k + 3 < m / 2; k += 4)
    {
        float *front = z + 2 * k, *back = z + 2 * (m - k - 3);
        __m128 f0 = _mm_loadu_ps(front), f1 = _mm_loadu_ps(front + 4);
        __m128 b0 = _mm_loadu_ps(back), b1 = _mm_loadu_ps(back + 4);
        __m128 r0 = _mm_loadu_ps(rec + 2 * k), r1 = _mm_loadu_ps(rec + 2 * k + 4);
        __m128 c = _mm_shuffle_ps(f0, f1, _MM_SHUFFLE(2, 0, 2, 0));
        __m128 e = _mm_shuffle_ps(f0, f1, _MM_SHUFFLE(3, 1, 3, 1));
        __m128 d = _mm_shuffle_ps(b1, b0, _MM_SHUFFLE(0, 2, 0, 2));
        __m128 f = _mm_shuffle_ps(b1, b0, _MM_SHUFFLE(1, 3, 1, 3));
        __m128 ck = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(2, 0, 2, 0));
        __m128 sk = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(3, 1, 3, 1));
        __m128 cd = _mm_sub_ps(c, d), ef = _mm_add_ps(e, f);
        __m128 l = _mm_sub_ps(_mm_mul_ps(sk, cd), _mm_mul_ps(ck, ef));
        __m128 t = _mm_add_ps(_mm_mul_ps(cd, ck), _mm_mul_ps(ef, sk));
        __m128 sum = _mm_add_ps(c, d), dif = _mm_sub_ps(e, f);
        __m128 fr = _mm_add_ps(sum, l), fi = _mm_add_ps(dif, t);
        __m128 br = _mm_sub_ps(sum, l), bi = _mm_sub_ps(t, dif);
        _mm_storeu_ps(front, _mm_unpacklo_ps(fr, fi));
        _mm_storeu_ps(front + 4, _mm_unpackhi_ps(fr, fi));
        __m128 lo = _mm_unpacklo_ps(br, bi), hi = _mm_unpackhi_ps(br, bi);
        _mm_storeu_ps(back + 4, _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(1, 0, 3, 2)));
        _mm_storeu_ps(back, _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 3, 2)));
    }
    for (; k < m / 2; k++)
    {
        float c = z[2 * k], e = z[2 * k + 1];
        float d = z[2 * (m - k)], f = z[2 * (m - k) + 1];
        float ck = rec[2 * k], sk = rec[2 * k + 1];
        float l = sk * (c - d) - ck * (e + f);
        float t = (c - d) * ck + (e + f) * sk;
        z[2 * k] = c + d + l;
        z[2 * k + 1] = e - f + t;
        z[2 * (m - k)] = c + d - l;
        z[2 * (m - k) + 1] = t - (e - f);
    }
    z[m] = 2.0f * z[m];
    z[m + 1] = -2.0f * z[m + 1];
    SpBitReverseInPlace(z, pSpec);
    SpComplexFft<true>(z, m, pSpec->pTwiddle);
    if (pSpec->invScaled)
        SpScale(z, n, pSpec->scale);
    return SP_OK;
}
