// Direct-form IIR sections and the zero-phase (forward-backward) filter built
// from two of them.
#include "common/QRV/QRV.h"

#include <emmintrin.h>

void CIir::Set(const float *pB, LONG nb, const float *pA, LONG na)
{
    m_bValid = FALSE;
    m_nb = (pB && nb > 0 && nb <= QRV_IIR_MAX_COEFFS) ? nb : 0;
    m_na = (pA && na > 1 && na <= QRV_IIR_MAX_COEFFS) ? na : 0;
    for (LONG k = 0; k < m_nb; k++)
        m_b[k] = pB[k];
    for (LONG k = 0; k < m_na; k++)
        m_a[k] = pA[k];
    Clear();
    m_bValid = TRUE;
}

void CIir::Clear()
{
    for (LONG k = 0; k < QRV_IIR_MAX_COEFFS; k++)
    {
        m_a[QRV_IIR_MAX_COEFFS + k] = 0.0f;
        m_b[QRV_IIR_MAX_COEFFS + k] = 0.0f;
    }
    m_aIndex = 0;
    m_bIndex = 0;
}

// Per sample: the input goes into the b line at the b index and
// y = sum b[k] * bline[(index + k) mod nb], so bline[index + k] is x[n - k];
// the index then steps back. The a line holds past outputs the same way:
// y -= a[k] * aline[(index + k) mod na] for k = 1..na-1 taken from the slot
// after the write slot, y is written to the write slot, and the index steps
// back.
void CIir::Process(float *pOut, float *pIn, LONG lLength)
{
    if (!pOut)
        pOut = pIn;
    if (!m_bValid || !pIn || lLength <= 0)
        return;
    const LONG nb = m_nb, na = m_na;
    float *bLine = m_b + QRV_IIR_MAX_COEFFS;
    float *aLine = m_a + QRV_IIR_MAX_COEFFS;
    LONG bi = m_bIndex, ai = m_aIndex;
    for (LONG n = 0; n < lLength; n++)
    {
        float y = pIn[n];
        if (nb > 0)
        {
            bLine[bi] = y;
            y = 0.0f;
            LONG idx = bi;
            for (LONG k = 0; k < nb; k++)
            {
                y += m_b[k] * bLine[idx];
                if (++idx == nb)
                    idx = 0;
            }
            bi = bi == 0 ? nb - 1 : bi - 1;
        }
        if (na > 0)
        {
            const LONG start = ai;
            LONG idx = start + 1 == na ? 0 : start + 1;
            for (LONG k = 1; k < na; k++)
            {
                y -= m_a[k] * aLine[idx];
                if (++idx == na)
                    idx = 0;
            }
            aLine[start] = y;
            ai = start == 0 ? na - 1 : start - 1;
        }
        pOut[n] = y;
    }
    m_bIndex = bi;
    m_aIndex = ai;
}

// Third-order sections (4 feed-forward and 4 feedback coefficients) of the
// same coefficients run side by side, one per SSE lane, with the arithmetic
// of Process in the same order; anything else runs lane by lane.
void CIir::ProcessLanes(CIir *const *ppIir, LONG lLanes, float *const *ppOut, const float *const *ppIn, LONG lLength)
{
    if (lLanes <= 0 || lLanes > QRV_LANES || lLength <= 0)
        return;
    BOOLEAN bSame = TRUE;
    for (LONG l = 0; l < lLanes; l++)
    {
        const CIir *p = ppIir[l];
        if (!p->m_bValid || p->m_nb != 4 || p->m_na != 4)
            bSame = FALSE;
        for (LONG k = 0; bSame && k < 4; k++)
            bSame = p->m_b[k] == ppIir[0]->m_b[k] && p->m_a[k] == ppIir[0]->m_a[k];
    }
    if (!bSame)
    {
        for (LONG l = 0; l < lLanes; l++)
            ppIir[l]->Process(ppOut[l], (float *)ppIn[l], lLength);
        return;
    }

    // Lane state: x[n-k] and y[n-k] for k = 1..3, from each section's lines.
    float xs[3][QRV_LANES] = {}, ys[3][QRV_LANES] = {};
    for (LONG l = 0; l < lLanes; l++)
    {
        const CIir *p = ppIir[l];
        for (LONG k = 1; k <= 3; k++)
        {
            xs[k - 1][l] = p->m_b[QRV_IIR_MAX_COEFFS + (p->m_bIndex + k) % 4];
            ys[k - 1][l] = p->m_a[QRV_IIR_MAX_COEFFS + (p->m_aIndex + k) % 4];
        }
    }
    const CIir *c = ppIir[0];
    const __m128 b0 = _mm_set1_ps(c->m_b[0]), b1 = _mm_set1_ps(c->m_b[1]), b2 = _mm_set1_ps(c->m_b[2]),
                 b3 = _mm_set1_ps(c->m_b[3]);
    const __m128 a1 = _mm_set1_ps(c->m_a[1]), a2 = _mm_set1_ps(c->m_a[2]), a3 = _mm_set1_ps(c->m_a[3]);
    __m128 x1 = _mm_loadu_ps(xs[0]), x2 = _mm_loadu_ps(xs[1]), x3 = _mm_loadu_ps(xs[2]);
    __m128 y1 = _mm_loadu_ps(ys[0]), y2 = _mm_loadu_ps(ys[1]), y3 = _mm_loadu_ps(ys[2]);
    const float *in0 = ppIn[0], *in1 = ppIn[lLanes > 1 ? 1 : 0], *in2 = ppIn[lLanes > 2 ? 2 : 0],
                *in3 = ppIn[lLanes > 3 ? 3 : 0];
    float lane[QRV_LANES];
    for (LONG n = 0; n < lLength; n++)
    {
        const __m128 x0 = _mm_set_ps(in3[n], in2[n], in1[n], in0[n]);
        __m128 y = _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(b0, x0));
        y = _mm_add_ps(y, _mm_mul_ps(b1, x1));
        y = _mm_add_ps(y, _mm_mul_ps(b2, x2));
        y = _mm_add_ps(y, _mm_mul_ps(b3, x3));
        y = _mm_sub_ps(y, _mm_mul_ps(a1, y1));
        y = _mm_sub_ps(y, _mm_mul_ps(a2, y2));
        y = _mm_sub_ps(y, _mm_mul_ps(a3, y3));
        _mm_storeu_ps(lane, y);
        for (LONG l = 0; l < lLanes; l++)
            ppOut[l][n] = lane[l];
        x3 = x2;
        x2 = x1;
        x1 = x0;
        y3 = y2;
        y2 = y1;
        y1 = y;
    }

    // Back into each section's lines, as Process would have left them.
    _mm_storeu_ps(xs[0], x1);
    _mm_storeu_ps(xs[1], x2);
    _mm_storeu_ps(xs[2], x3);
    _mm_storeu_ps(ys[0], y1);
    _mm_storeu_ps(ys[1], y2);
    _mm_storeu_ps(ys[2], y3);
    const LONG lSteps = lLength % 4;
    for (LONG l = 0; l < lLanes; l++)
    {
        CIir *p = ppIir[l];
        p->m_bIndex = (p->m_bIndex + 4 - lSteps) % 4;
        p->m_aIndex = (p->m_aIndex + 4 - lSteps) % 4;
        for (LONG k = 1; k <= 3; k++)
        {
            p->m_b[QRV_IIR_MAX_COEFFS + (p->m_bIndex + k) % 4] = xs[k - 1][l];
            p->m_a[QRV_IIR_MAX_COEFFS + (p->m_aIndex + k) % 4] = ys[k - 1][l];
        }
    }
}

void CLinearPhaseIir::SetCoefficients(const float *pB, LONG nb, const float *pA, LONG na)
{
    m_nMaxBlock = EachChannelSampleCntMax;
    m_nOverlap = QRV_IIR_OVERLAP;
    m_nBufLen = QRV_IIR_OVERLAP + EachChannelSampleCntMax;
    m_Forward.Set(pB, nb, pA, na);
    m_Backward.Set(pB, nb, pA, na);
}

void CLinearPhaseIir::Process(float *pOut, const float *pIn, LONG lLength)
{
    if (lLength <= 0 || lLength > m_nMaxBlock)
        return;
    const LONG total = m_nOverlap + lLength;
    // 1. Forward section behind the last overlap samples of the previous call.
    m_Forward.Process(m_FwdBuf + m_nOverlap, (float *)pIn, lLength);
    // 2. Reversed copy.
    for (LONG i = 0; i < total; i++)
        m_RevBuf[i] = m_FwdBuf[total - 1 - i];
    // 3. Backward section (its state carries over; the overlap lets the
    //    transient of the jump back decay before the kept samples).
    m_Backward.Process(m_BwdBuf, m_RevBuf, total);
    // 4. Reverse again: the zero-phase signal, m_nOverlap samples late.
    for (LONG i = 0; i < lLength; i++)
        pOut[i] = m_BwdBuf[total - 1 - i];
    // 5. Keep the newest forward samples for the next call.
    SpMove_32f(m_FwdBuf + lLength, m_FwdBuf, m_nOverlap);
}

void CLinearPhaseIir::ProcessLanes(CLinearPhaseIir *const *ppFilters, LONG lLanes, float *const *ppOut,
                                   const float *const *ppIn, LONG lLength)
{
    if (lLanes <= 0 || lLanes > QRV_LANES || lLength <= 0)
        return;
    for (LONG l = 0; l < lLanes; l++)
    {
        if (lLength > ppFilters[l]->m_nMaxBlock || ppFilters[l]->m_nOverlap != QRV_IIR_OVERLAP)
            return;
    }
    const LONG total = QRV_IIR_OVERLAP + lLength;
    CIir *sections[QRV_LANES];
    float *outs[QRV_LANES];
    const float *ins[QRV_LANES];
    for (LONG l = 0; l < lLanes; l++)
    {
        sections[l] = &ppFilters[l]->m_Forward;
        outs[l] = ppFilters[l]->m_FwdBuf + QRV_IIR_OVERLAP;
        ins[l] = ppIn[l];
    }
    CIir::ProcessLanes(sections, lLanes, outs, ins, lLength);
    for (LONG l = 0; l < lLanes; l++)
    {
        CLinearPhaseIir *f = ppFilters[l];
        for (LONG i = 0; i < total; i++)
            f->m_RevBuf[i] = f->m_FwdBuf[total - 1 - i];
        sections[l] = &f->m_Backward;
        outs[l] = f->m_BwdBuf;
        ins[l] = f->m_RevBuf;
    }
    CIir::ProcessLanes(sections, lLanes, outs, ins, total);
    for (LONG l = 0; l < lLanes; l++)
    {
        CLinearPhaseIir *f = ppFilters[l];
        for (LONG i = 0; i < lLength; i++)
            ppOut[l][i] = f->m_BwdBuf[total - 1 - i];
        SpMove_32f(f->m_FwdBuf + lLength, f->m_FwdBuf, QRV_IIR_OVERLAP);
    }
}
