// FIR filters: a single-rate block filter, a multi-rate (polyphase) block
// filter and a one-sample filter over a caller-held delay line. The block
// filters keep their taps reversed and their history oldest first, so every
// output is a dot product over a contiguous stretch of input, accumulated in
// single precision from the oldest input to the newest.
#include "primitives/SpInternal.h"

#include <emmintrin.h>

namespace
{
const LONG kSingleRateConstant = 16576; // header, alignment slack and a spare area
const LONG kMultiRateConstant = 176;    // header and alignment slack

inline LONGLONG Round16Down(LONGLONG v)
{
    return v & ~15LL;
}
inline UCHAR *Align16(UCHAR *p)
{
    return (UCHAR *)(((ULONG_PTR)p + 15) & ~(ULONG_PTR)15);
}
inline LONG FloorDiv(LONG a, LONG b)
{
    LONG q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}
inline LONG CeilDiv(LONG a, LONG b)
{
    return -FloorDiv(-a, b);
}

// ---------------------------------------------------------------------------
// Dot-product kernels. y[k] = sum over i = 0..taps-1 of rev[i] * x[k + i],
// each sum formed in that order in single precision.
// ---------------------------------------------------------------------------
void SpFirDirect(const float *__restrict x, const float *__restrict rev, LONG taps, float *__restrict y,
                 LONG count)
{
    LONG k = 0;
    for (; k + 16 <= count; k += 16)
    {
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const float *p = x + k;
        for (LONG i = 0; i < taps; i++)
        {
            __m128 h = _mm_set1_ps(rev[i]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(h, _mm_loadu_ps(p + i)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(h, _mm_loadu_ps(p + i + 4)));
            a2 = _mm_add_ps(a2, _mm_mul_ps(h, _mm_loadu_ps(p + i + 8)));
            a3 = _mm_add_ps(a3, _mm_mul_ps(h, _mm_loadu_ps(p + i + 12)));
        }
        _mm_storeu_ps(y + k, a0);
        _mm_storeu_ps(y + k + 4, a1);
        _mm_storeu_ps(y + k + 8, a2);
        _mm_storeu_ps(y + k + 12, a3);
    }
    for (; k + 4 <= count; k += 4)
    {
        __m128 a = _mm_setzero_ps();
        const float *p = x + k;
        for (LONG i = 0; i < taps; i++)
            a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(rev[i]), _mm_loadu_ps(p + i)));
        _mm_storeu_ps(y + k, a);
    }
    for (; k < count; k++)
    {
        float a = 0.0f;
        for (LONG i = 0; i < taps; i++)
            a += rev[i] * x[k + i];
        y[k] = a;
    }
}

// ---------------------------------------------------------------------------
// Single rate.
// ---------------------------------------------------------------------------
struct SpFirSizes
{
    LONGLONG taps, line, spec, init, work, buf, total;
    LONG order; // 0 without a transform
};

void SpFirSizesFor(LONG tapsLen, SpFirSizes *s)
{
    s->taps = Round16Down(4LL * tapsLen + 15);
    s->line = Round16Down(12LL * tapsLen + 31);
    s->spec = s->init = s->work = s->buf = 0;
    s->order = 0;
    if (tapsLen >= SP_FIR_FFT_MIN_TAPS)
    {
        LONG f = 2;
        while (f < 31 && !((LONGLONG)tapsLen < (1LL << f)))
            f++;
        LONG specBytes, initBytes, workBytes;
        if (SpFftGetSizeReal_32f(1 + f, SP_FFT_SCALE_INV, 0, &specBytes, &initBytes, &workBytes) == SP_OK)
        {
            s->order = 1 + f;
            s->spec = specBytes;
            s->init = initBytes;
            s->work = workBytes;
            s->buf = Round16Down(4LL * (1LL << s->order) + 15);
        }
    }
    s->total = s->taps + s->line + s->spec + s->init + s->work + 2 * s->buf + kSingleRateConstant;
}

const LONG kStateHeader = (LONG)((sizeof(SpFirState) + 15) & ~(size_t)15);
const LONG kMrStateHeader = (LONG)((sizeof(SpFirMultiRateState) + 15) & ~(size_t)15);

SpStatus SpFirInitSingle(SpFirState **ppState, const float *pTaps, LONG tapsLen, const float *pDelayLine,
                         UCHAR *pBuffer)
{
    SpFirSizes sz;
    SpFirSizesFor(tapsLen, &sz);
    if (sz.total > MAXLONG)
        return SP_ERR_MEMORY;
    UCHAR *p = Align16(pBuffer);
    UCHAR *end = pBuffer + sz.total;
    SpFirState *st = (SpFirState *)p;
    memset(st, 0, sizeof(*st));
    p += kStateHeader;
    st->id = SP_FIR_ID_SINGLE_RATE;
    st->tapsLen = tapsLen;
    st->blockLimit = ((tapsLen + 3) & ~3) + 1;
    st->pTaps = (float *)p;
    p += sz.taps;
    st->pDelayLine = (float *)p;
    p += sz.line;
    for (LONG i = 0; i < tapsLen; i++)
        st->pTaps[i] = pTaps[tapsLen - 1 - i];
    memset(st->pDelayLine, 0, (size_t)(3 * (LONGLONG)tapsLen + 4) * 4);
    if (pDelayLine)
        for (LONG i = 0; i < tapsLen; i++)
            st->pDelayLine[i] = pDelayLine[tapsLen - 1 - i];
    st->fftLen = -1;

    // The transform of the taps, for states long enough to have one. The
    // specification may start 16 bytes late (it sits on a 32-byte boundary)
    // and the taps spectrum lives in the spare area: build it only when all
    // of it lies inside the buffer.
    if (sz.order)
    {
        LONG fftLen = 1L << sz.order;
        UCHAR *spec = p;
        UCHAR *init = spec + sz.spec + 16;
        UCHAR *spectrum = init + sz.init;
        UCHAR *work = spectrum + 4LL * fftLen;
        UCHAR *buf1 = work + sz.work;
        UCHAR *buf2 = buf1 + sz.buf;
        if (buf2 + sz.buf <= end)
        {
            SpFftSpecReal *fft = NULL;
            if (SpFftInitReal_32f(&fft, sz.order, SP_FFT_SCALE_INV, 0, spec, sz.init ? init : NULL) == SP_OK)
            {
                float *h = (float *)spectrum;
                memset(h, 0, 4LL * fftLen);
                memcpy(h, pTaps, 4LL * tapsLen);
                if (SpFftFwdRealInPlace_32f(h, fft, NULL) == SP_OK)
                {
                    st->pFftSpec = fft;
                    st->pTapsSpectrum = h;
                    st->fftLen = fftLen;
                    st->pFftBuf1 = (float *)buf1;
                    st->pFftBuf2 = (float *)buf2;
                    st->pWorkBuf = NULL;
                    st->workBytes = 0;
                }
            }
        }
    }
    *ppState = st;
    return SP_OK;
}

void SpFirSingle(const float *src, float *dst, LONG n, SpFirState *st)
{
    LONG taps = st->tapsLen, limit = st->blockLimit;
    float *line = st->pDelayLine;
    if (n <= limit)
    {
        // Output k reads the line from k + 1: the newest tapsLen - 1 inputs
        // of the history and the block.
        memcpy(line + taps, src, 4LL * n);
        SpFirDirect(line + 1, st->pTaps, taps, dst, n);
        memmove(line, line + n, 4LL * taps);
        return;
    }
    LONG head = (taps + 3) & ~3;
    memcpy(line + taps, src, 4LL * limit);
    SpFirDirect(line + 1, st->pTaps, taps, dst, head);
    memcpy(line, src + n - taps, 4LL * taps);
    SpFirDirect(src + head - taps + 1, st->pTaps, taps, dst + head, n - head);
}

// ---------------------------------------------------------------------------
// Multi-rate.
// ---------------------------------------------------------------------------
struct SpMrShape
{
    LONG n, m, e, g, l;
};

void SpMrShapeFor(LONG taps, LONG up, LONG down, SpMrShape *s)
{
    s->n = CeilDiv(taps, up);
    s->m = CeilDiv(taps + 3 * down, up) * up;
    s->e = s->m / up;
    s->g = (s->e / (4 * down) + 1) * (4 * down) + 1;
    s->l = up * CeilDiv(s->n, down);
    while (s->l % (4 * up) != 0)
    {
        s->l += up;
        s->g += down;
    }
}

LONGLONG SpMrBytes(LONG taps, LONG up, LONG down, const SpMrShape &s)
{
    LONGLONG fourCol = 4LL * s.m > 4096 ? 4LL * s.m : 4096;
    return Round16Down(4LL * taps + 15) + 16LL * s.m + Round16Down(4LL * up + 19) + 4 * fourCol +
           Round16Down(4LL * (s.n + s.g) + 19) + kMultiRateConstant;
}

// Factors beyond these could not index the state with 32-bit counts.
bool SpMrShapeFits(LONG taps, LONG up, LONG down)
{
    const LONGLONG limit = 1LL << 26;
    return taps < limit && up < limit && down < limit && (LONGLONG)taps + 3LL * down < limit;
}

// The pass of four consecutive outputs starting at an output of phase p
// (output p itself for the first pass) reads `count` inputs from `start` on.
struct SpMrWindow
{
    LONG start, count;
};

inline LONG SpMrA(const SpFirMultiRateState *st, LONG o)
{
    return o * st->down + st->downPhase - st->upPhase;
}

SpMrWindow SpMrPhaseWindow(const SpFirMultiRateState *st, LONG p)
{
    LONG a0 = SpMrA(st, p), a3 = SpMrA(st, p + 3);
    SpMrWindow w;
    w.start = CeilDiv(a0 - st->tapsLen + 1, st->up);
    w.count = FloorDiv(a3, st->up) - w.start + 1;
    return w;
}

SpStatus SpFirInitMulti(SpFirMultiRateState **ppState, const float *pTaps, LONG taps, LONG up, LONG upPhase,
                        LONG down, LONG downPhase, const float *pDelayLine, UCHAR *pBuffer)
{
    if (!SpMrShapeFits(taps, up, down))
        return SP_ERR_MEMORY;
    SpMrShape s;
    SpMrShapeFor(taps, up, down, &s);
    UCHAR *p = Align16(pBuffer);
    SpFirMultiRateState *st = (SpFirMultiRateState *)p;
    memset(st, 0, sizeof(*st));
    p += kMrStateHeader;
    st->id = SP_FIR_ID_MULTI_RATE;
    st->tapsLen = taps;
    st->up = up;
    st->down = down;
    st->blockLimit = s.g;
    st->lineOutputs = s.l;
    st->fftLen = -1;
    st->groups = s.e;
    st->mode = 1;
    st->historyLen = s.n;
    st->upPhase = upPhase;
    st->downPhase = downPhase;
    st->pTaps = (float *)p;
    p += Round16Down(4LL * taps + 15);
    st->pPhaseTaps = (float *)p;
    p += 16LL * s.m;
    st->pIndexTable = (LONG *)p;
    p += Round16Down(4LL * up + 19);
    st->pDelayLine = (float *)p;
    p += Round16Down(4LL * (s.n + s.g) + 19);
    st->pFourColumn = (float *)p;

    for (LONG i = 0; i < taps; i++)
        st->pTaps[i] = pTaps[taps - 1 - i];
    // Phase tables: group i of phase p holds, for the four outputs of a pass,
    // the tap that multiplies input start + i (zero where none does).
    for (LONG ph = 0; ph < up; ph++)
    {
        SpMrWindow w = SpMrPhaseWindow(st, ph);
        st->pIndexTable[ph] = w.start;
        float *t = st->pPhaseTaps + 4LL * s.e * ph;
        memset(t, 0, 16LL * s.e);
        for (LONG i = 0; i < w.count; i++)
        {
            for (LONG c = 0; c < 4; c++)
            {
                LONG k = SpMrA(st, ph + c) - (w.start + i) * up;
                t[4 * i + c] = (k >= 0 && k < taps) ? pTaps[k] : 0.0f;
            }
        }
    }
    st->pIndexTable[up] = 0;
    memset(st->pDelayLine, 0, 4LL * (s.n + s.g + 1));
    if (pDelayLine)
        for (LONG i = 0; i < s.n; i++)
            st->pDelayLine[i] = pDelayLine[s.n - 1 - i];
    *ppState = st;
    return SP_OK;
}

// Four outputs from a phase table over `count` inputs.
inline __m128 SpMrPass(const float *x, const float *t, LONG count)
{
    __m128 a = _mm_setzero_ps();
    for (LONG i = 0; i < count; i++)
        a = _mm_add_ps(a, _mm_mul_ps(_mm_load_ps(t + 4 * i), _mm_set1_ps(x[i])));
    return a;
}

void SpFirMulti(const float *src, float *dst, LONG iters, SpFirMultiRateState *st)
{
    const LONG up = st->up, down = st->down, taps = st->tapsLen, hist = st->historyLen;
    const LONG inputs = iters * down, outputs = iters * up;
    float *line = st->pDelayLine;
    LONG copied = inputs < st->blockLimit ? inputs : st->blockLimit;
    memcpy(line + hist, src, 4LL * copied);
    // Input i of this call: src[i] for i >= 0, the history below.
    auto at = [&](LONG i) -> const float * { return i >= 0 ? src + i : line + hist + i; };

    LONG o = 0;
    if ((4 % up) == 0)
    {
        // Every pass starts on phase 0; run four passes side by side.
        const SpMrWindow w = SpMrPhaseWindow(st, 0);
        const float *t = st->pPhaseTaps;
        const LONG shift = (4 / up) * down; // input advance per pass
        for (; o + 16 <= outputs; o += 16)
        {
            LONG s0 = w.start + (o / up) * down;
            // A window that starts in the history reads the line; when the
            // four windows together run past what the line holds, each pass
            // reads its own inputs.
            if (s0 < 0 && s0 + 3 * shift + w.count > copied)
            {
                for (LONG q = 0; q < 4; q++)
                    _mm_storeu_ps(dst + o + 4 * q, SpMrPass(at(s0 + q * shift), t, w.count));
                continue;
            }
            const float *x = s0 < 0 ? line + hist + s0 : src + s0;
            __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
            for (LONG i = 0; i < w.count; i++)
            {
                __m128 h = _mm_load_ps(t + 4 * i);
                a0 = _mm_add_ps(a0, _mm_mul_ps(h, _mm_set1_ps(x[i])));
                a1 = _mm_add_ps(a1, _mm_mul_ps(h, _mm_set1_ps(x[i + shift])));
                a2 = _mm_add_ps(a2, _mm_mul_ps(h, _mm_set1_ps(x[i + 2 * shift])));
                a3 = _mm_add_ps(a3, _mm_mul_ps(h, _mm_set1_ps(x[i + 3 * shift])));
            }
            _mm_storeu_ps(dst + o, a0);
            _mm_storeu_ps(dst + o + 4, a1);
            _mm_storeu_ps(dst + o + 8, a2);
            _mm_storeu_ps(dst + o + 12, a3);
        }
    }
    for (; o + 4 <= outputs; o += 4)
    {
        LONG ph = o % up;
        SpMrWindow w = SpMrPhaseWindow(st, ph);
        LONG s0 = w.start + (o / up) * down;
        _mm_storeu_ps(dst + o, SpMrPass(at(s0), st->pPhaseTaps + 4LL * st->groups * ph, w.count));
    }
    for (; o < outputs; o++)
    {
        LONG a = SpMrA(st, o);
        LONG lo = CeilDiv(a - taps + 1, up), hi = FloorDiv(a, up);
        const float *x = at(lo);
        float acc = 0.0f;
        for (LONG i = lo; i <= hi; i++)
            acc += st->pTaps[taps - 1 - (a - i * up)] * x[i - lo];
        dst[o] = acc;
    }

    if (inputs >= hist)
        memcpy(line, src + inputs - hist, 4LL * hist);
    else
        memmove(line, line + inputs, 4LL * hist);
}
} // namespace

SpStatus SpFirGetStateSize_32f_Gen(LONG tapsLen, LONG *pBytes)
{
    if (!pBytes)
        return SP_ERR_NULL_PTR;
    if (tapsLen < 1)
        return SP_ERR_FIR_TAPS;
    SpFirSizes sz;
    SpFirSizesFor(tapsLen, &sz);
    if (sz.total > MAXLONG)
        return SP_ERR_MEMORY;
    *pBytes = (LONG)sz.total;
    return SP_OK;
}

SpStatus SpFirInit_32f_Gen(SpFirState **ppState, const float *pTaps, LONG tapsLen, const float *pDelayLine,
                           UCHAR *pBuffer)
{
    if (!ppState || !pTaps || !pBuffer)
        return SP_ERR_NULL_PTR;
    if (tapsLen < 1)
        return SP_ERR_FIR_TAPS;
    return SpFirInitSingle(ppState, pTaps, tapsLen, pDelayLine, pBuffer);
}

SpStatus SpFirMultiRateGetStateSize_32f_Gen(LONG tapsLen, LONG up, LONG down, LONG *pBytes)
{
    if (!pBytes)
        return SP_ERR_NULL_PTR;
    if (tapsLen < 1)
        return SP_ERR_FIR_TAPS;
    if (up < 1 || down < 1)
        return SP_ERR_MR_FACTOR;
    if (up == 1 && down == 1)
        return SpFirGetStateSize_32f_Gen(tapsLen, pBytes);
    if (!SpMrShapeFits(tapsLen, up, down))
        return SP_ERR_MEMORY;
    SpMrShape s;
    SpMrShapeFor(tapsLen, up, down, &s);
    LONGLONG bytes = SpMrBytes(tapsLen, up, down, s);
    if (bytes > MAXLONG)
        return SP_ERR_MEMORY;
    *pBytes = (LONG)bytes;
    return SP_OK;
}

SpStatus SpFirMultiRateInit_32f_Gen(SpFirMultiRateState **ppState, const float *pTaps, LONG tapsLen, LONG up,
                                    LONG upPhase, LONG down, LONG downPhase, const float *pDelayLine,
                                    UCHAR *pBuffer)
{
    if (!ppState || !pTaps || !pBuffer)
        return SP_ERR_NULL_PTR;
    if (tapsLen < 1)
        return SP_ERR_FIR_TAPS;
    if (up < 1 || down < 1)
        return SP_ERR_MR_FACTOR;
    if (upPhase < 0 || upPhase >= up || downPhase < 0 || downPhase >= down)
        return SP_ERR_MR_PHASE;
    if (up == 1 && down == 1)
        return SpFirInitSingle((SpFirState **)ppState, pTaps, tapsLen, pDelayLine, pBuffer);
    return SpFirInitMulti(ppState, pTaps, tapsLen, up, upPhase, down, downPhase, pDelayLine, pBuffer);
}

SpStatus SpFir_32f_Gen(const float *pSrc, float *pDst, LONG numIters, void *pState)
{
    if (!pSrc || !pDst || !pState)
        return SP_ERR_NULL_PTR;
    if (numIters < 1)
        return SP_ERR_SIZE;
    ULONG id = *(const ULONG *)pState;
    if (id == SP_FIR_ID_SINGLE_RATE)
    {
        SpFirSingle(pSrc, pDst, numIters, (SpFirState *)pState);
        return SP_OK;
    }
    if (id == SP_FIR_ID_MULTI_RATE)
    {
        SpFirMultiRateState *st = (SpFirMultiRateState *)pState;
        // The block's sample counts must stay 32-bit.
        if ((LONGLONG)numIters * st->down > MAXLONG || (LONGLONG)numIters * st->up > MAXLONG)
            return SP_ERR_SIZE;
        SpFirMulti(pSrc, pDst, numIters, st);
        return SP_OK;
    }
    return SP_ERR_CONTEXT;
}

SpStatus SpFirOneSample_32f_Gen(float src, float *pDst, const float *pTaps, LONG tapsLen, float *pDelayLine,
                                LONG *pIndex)
{
    if (!pDst || !pTaps)
        return SP_ERR_NULL_PTR;
    if (tapsLen < 1)
        return SP_ERR_FIR_TAPS;
    if (!pDelayLine || !pIndex)
        return SP_ERR_NULL_PTR;
    // An index outside the line would write beyond it: start such a line
    // over from 0, the reset value.
    LONG i = *pIndex;
    if (i < 0 || i >= tapsLen)
        i = 0;
    pDelayLine[i] = src;
    pDelayLine[i + tapsLen] = src;
    if (++i == tapsLen)
        i = 0;
    *pIndex = i;
    double acc = 0.0;
    const float *x = pDelayLine + i;
    for (LONG j = 0; j < tapsLen; j++)
        acc += (double)(pTaps[tapsLen - 1 - j] * x[j]);
    *pDst = (float)acc;
    return SP_OK;
}
