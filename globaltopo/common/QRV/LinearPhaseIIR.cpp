// Direct-form IIR sections and the zero-phase (forward-backward) filter built
// from two of them.
#include "common/QRV/QRV.h"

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
