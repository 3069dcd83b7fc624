// Integer-factor rate conversion around the headphone engine's blocks.
#include "common/QRV/QRV.h"

// Third-order low-pass filters with unit DC gain and their -3 dB point at
// 1 / (factor + 1) of the Nyquist frequency, by factor - 1: b, then a.
const float g_QrvSrcFilters[QRV_MAX_SRC_FACTOR][2][4] = {
    {{0.1666667f, 0.5f, 0.5f, 0.1666667f}, {1.0f, 0.0f, 0.3333333f, 0.0f}},
    {{0.06385592f, 0.1915678f, 0.1915678f, 0.06385592f}, {1.0f, -0.9657797f, 0.5826442f, -0.1060171f}},
    {{0.03168934f, 0.09506803f, 0.09506803f, 0.03168934f}, {1.0f, -1.459029f, 0.910369f, -0.1978252f}},
};

CQrvSrc::~CQrvSrc()
{
    if (m_pWork)
        ExFreePool(m_pWork);
}

// Direction and factor between the device rate and the internal rate; FALSE
// for a factor outside the filter table or a failed allocation.
BOOLEAN CQrvSrc::Setup(LONG lRate, LONG lInternalRate, LONG lMode)
{
    m_nRate = lRate;
    m_nInternalRate = lInternalRate;
    m_nSrcMode = lMode;
    if (lRate <= 0 || lInternalRate <= 0)
        return FALSE;
    if (lRate > lInternalRate)
    {
        m_nDirection = 1;
        m_nSrcFactor = lRate / lInternalRate;
    }
    else if (lRate < lInternalRate)
    {
        m_nDirection = -1;
        m_nSrcFactor = lInternalRate / lRate;
    }
    else
    {
        m_nDirection = 0;
        m_nSrcFactor = 1;
    }
    if (m_nSrcFactor < 1 || m_nSrcFactor > QRV_MAX_SRC_FACTOR)
        return FALSE;
    const float(*row)[4] = g_QrvSrcFilters[m_nSrcFactor - 1];
    m_DownFilter.SetCoefficients(row[0], 4, row[1], 4);
    m_UpFilter.SetCoefficients(row[0], 4, row[1], 4);

    if (m_pWork)
    {
        ExFreePool(m_pWork);
        m_pWork = NULL;
    }
    m_pWork = (float *)ExAllocatePoolZero(NonPagedPool, QRV_SRC_WORK_FLOATS * sizeof(float), QRV_POOL_TAG);
    return m_pWork != NULL;
}

// Low-pass filters lLength samples and keeps every factor-th one.
void CQrvSrc::Down(float *pOut, const float *pIn, LONG lLength)
{
    const LONG f = m_nSrcFactor;
    if (!m_pWork || f < 1 || lLength <= 0 || lLength % f != 0 || lLength > EachChannelSampleCntMax)
        return;
    m_DownFilter.Process(m_pWork, pIn, lLength);
    const LONG outLen = lLength / f;
    for (LONG i = 0; i < outLen; i++)
        pOut[i] = m_pWork[i * f];
}

// Zero-stuffs lLength samples to lLength * factor, low-pass filters them and
// restores the level lost to the stuffing.
void CQrvSrc::Up(float *pOut, const float *pIn, LONG lLength)
{
    const LONG f = m_nSrcFactor;
    if (!m_pWork || f < 1 || lLength <= 0)
        return;
    const LONG n = lLength * f;
    if (n > EachChannelSampleCntMax)
        return;
    SpZero_32f(m_pWork, n);
    for (LONG i = 0; i < lLength; i++)
        m_pWork[i * f] = pIn[i];
    m_UpFilter.Process(pOut, m_pWork, n);
    SpMulConstInPlace_32f((float)f, pOut, n);
}

// The same as Down on each resampler, the filters of up to QRV_LANES
// channels running side by side. Every resampler has the same set-up.
void CQrvSrc::DownLanes(CQrvSrc *const *ppSrc, LONG lLanes, float *const *ppOut, const float *const *ppIn, LONG lLength)
{
    if (lLanes <= 0 || lLanes > QRV_LANES)
        return;
    const LONG f = ppSrc[0]->m_nSrcFactor;
    CLinearPhaseIir *filters[QRV_LANES];
    float *works[QRV_LANES];
    for (LONG l = 0; l < lLanes; l++)
    {
        if (!ppSrc[l]->m_pWork || ppSrc[l]->m_nSrcFactor != f)
            return;
        filters[l] = &ppSrc[l]->m_DownFilter;
        works[l] = ppSrc[l]->m_pWork;
    }
    if (f < 1 || lLength <= 0 || lLength % f != 0 || lLength > EachChannelSampleCntMax)
        return;
    CLinearPhaseIir::ProcessLanes(filters, lLanes, works, ppIn, lLength);
    const LONG outLen = lLength / f;
    for (LONG l = 0; l < lLanes; l++)
        for (LONG i = 0; i < outLen; i++)
            ppOut[l][i] = works[l][i * f];
}

void CQrvSrc::UpLanes(CQrvSrc *const *ppSrc, LONG lLanes, float *const *ppOut, const float *const *ppIn, LONG lLength)
{
    if (lLanes <= 0 || lLanes > QRV_LANES)
        return;
    const LONG f = ppSrc[0]->m_nSrcFactor;
    CLinearPhaseIir *filters[QRV_LANES];
    const float *works[QRV_LANES];
    if (f < 1 || lLength <= 0 || lLength * f > EachChannelSampleCntMax)
        return;
    const LONG n = lLength * f;
    for (LONG l = 0; l < lLanes; l++)
    {
        CQrvSrc *s = ppSrc[l];
        if (!s->m_pWork || s->m_nSrcFactor != f)
            return;
        filters[l] = &s->m_UpFilter;
        works[l] = s->m_pWork;
    }
    for (LONG l = 0; l < lLanes; l++)
    {
        float *w = ppSrc[l]->m_pWork;
        SpZero_32f(w, n);
        for (LONG i = 0; i < lLength; i++)
            w[i * f] = ppIn[l][i];
    }
    CLinearPhaseIir::ProcessLanes(filters, lLanes, ppOut, works, n);
    for (LONG l = 0; l < lLanes; l++)
        SpMulConstInPlace_32f((float)f, ppOut[l], n);
}
