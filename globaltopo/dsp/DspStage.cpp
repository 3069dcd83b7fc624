// The stage base (per-channel buffers and filter memory) and the two
// multi-rate FIR stages of factor 2 and 4.
#include "dsp/dsp.h"

CDspStage::CDspStage()
{
    for (LONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
    {
        m_pUpState[c] = NULL;
        m_pDownState[c] = NULL;
        m_pFilter[c] = NULL;
        m_pBuffer[c] = NULL;
        m_nFill[c] = 0;
    }
    m_nCapacity = 0;
    m_bUp = 0;
    m_bBuilt = 0;
}

CDspStage::~CDspStage()
{
    FreeChannels();
}

ULONG CDspStage::GetUpStateSize()
{
    return 0;
}

ULONG CDspStage::GetDownStateSize()
{
    return 0;
}

BOOLEAN CDspStage::Process(LONG lChannel, const float *pInput, LONG *plCount)
{
    return FALSE;
}

BOOLEAN CDspStage::Reset()
{
    for (LONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
        m_nFill[c] = 0;
    return TRUE;
}

BOOLEAN CDspStage::AllocChannels()
{
    PAGED_CODE();
    ULONG ulDown = GetDownStateSize();
    ULONG ulUp = GetUpStateSize();
    if (m_bBuilt || ulDown == 0 || ulUp == 0)
        return FALSE;
    m_nCapacity = DSP_STAGE_CAPACITY;
    for (LONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
    {
        m_pDownState[c] = (UCHAR *)ExAllocatePoolWithTag(NonPagedPool, ulDown, DSP_CHANNEL_POOL_TAG);
        if (!m_pDownState[c])
            return FALSE;
        m_pUpState[c] = (UCHAR *)ExAllocatePoolWithTag(NonPagedPool, ulUp, DSP_CHANNEL_POOL_TAG);
        if (!m_pUpState[c])
            return FALSE;
        m_pBuffer[c] =
            (float *)ExAllocatePoolWithTag(NonPagedPool, DSP_STAGE_CAPACITY * sizeof(float), DSP_CHANNEL_POOL_TAG);
        if (!m_pBuffer[c])
            return FALSE;
    }
    m_bBuilt = 1;
    return TRUE;
}

void CDspStage::FreeChannels()
{
    for (LONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
    {
        if (m_pBuffer[c])
            ExFreePoolWithTag(m_pBuffer[c], DSP_CHANNEL_POOL_TAG);
        if (m_pUpState[c])
            ExFreePoolWithTag(m_pUpState[c], DSP_CHANNEL_POOL_TAG);
        if (m_pDownState[c])
            ExFreePoolWithTag(m_pDownState[c], DSP_CHANNEL_POOL_TAG);
        m_pBuffer[c] = NULL;
        m_pUpState[c] = NULL;
        m_pDownState[c] = NULL;
        m_pFilter[c] = NULL;
        m_nFill[c] = 0;
    }
    m_bBuilt = 0;
}

BOOLEAN CDspStage::Consume(LONG lChannel, LONG lCount)
{
    LONG lFill = m_nFill[lChannel];
    if (lCount < 0 || lFill < lCount)
        return FALSE;
    if (lCount == 0)
        return TRUE;
    if (lCount < lFill)
        SpMove_32f(m_pBuffer[lChannel] + lCount, m_pBuffer[lChannel], lFill - lCount);
    m_nFill[lChannel] = lFill - lCount;
    return TRUE;
}

// ---------------------------------------------------------------------------
// Multi-rate FIR stages
// ---------------------------------------------------------------------------
namespace
{
ULONG MultiRateStateSize(LONG lTaps, LONG lUp, LONG lDown)
{
    LONG lBytes = 0;
    if (SpFirMultiRateGetStateSize_32f(lTaps, lUp, lDown, &lBytes) != SP_OK)
        return 0;
    return (ULONG)lBytes;
}

// Builds every channel's filter for the stage's direction and empties the
// buffers.
void MultiRateReset(CDspStage *pStage, const float *pTaps, LONG lTaps, LONG lFactor)
{
    for (LONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
    {
        SpFirMultiRateState *pState = NULL;
        if (pStage->m_bUp)
        {
            if (pStage->m_pUpState[c])
                SpFirMultiRateInit_32f(&pState, pTaps, lTaps, lFactor, 0, 1, 0, NULL, pStage->m_pUpState[c]);
        }
        else if (pStage->m_pDownState[c])
        {
            SpFirMultiRateInit_32f(&pState, pTaps, lTaps, 1, 0, lFactor, 0, NULL, pStage->m_pDownState[c]);
        }
        pStage->m_pFilter[c] = pState;
    }
    pStage->CDspStage::Reset();
}

// Interpolates or decimates by lFactor from pInput into channel c's buffer.
// Decimation uses whole groups of lFactor samples; the rest stays with the
// previous stage.
LONG MultiRateProcess(CDspStage *pStage, LONG c, const float *pInput, LONG lCount, LONG lFactor)
{
    float *pBuffer = pStage->m_pBuffer[c];
    PVOID pFilter = pStage->m_pFilter[c];
    LONG lConsumed = 0;
    if (!pFilter || !pBuffer)
        return 0;
    if (pStage->m_bUp)
    {
        while (lConsumed < lCount)
        {
            LONG lSpace = pStage->m_nCapacity - pStage->m_nFill[c];
            LONG lLeft = lCount - lConsumed;
            if (lSpace < lFactor)
                break;
            LONG k = lSpace < lFactor * lLeft ? lSpace / lFactor : lLeft;
            float *pOut = pBuffer + pStage->m_nFill[c];
            SpFir_32f(pInput + lConsumed, pOut, k, pFilter);
            // Zero-stuffing lost a factor lFactor of the level.
            SpMulConstInPlace_32f((float)lFactor, pOut, lFactor * k);
            pStage->m_nFill[c] += lFactor * k;
            lConsumed += k;
        }
    }
    else
    {
        while (lCount - lConsumed >= lFactor)
        {
            LONG lSpace = pStage->m_nCapacity - pStage->m_nFill[c];
            if (lSpace <= 0)
                break;
            LONG k = (lCount - lConsumed) / lFactor;
            if (k > lSpace)
                k = lSpace;
            SpFir_32f(pInput + lConsumed, pBuffer + pStage->m_nFill[c], k, pFilter);
            pStage->m_nFill[c] += k;
            lConsumed += lFactor * k;
        }
    }
    return lConsumed;
}
} // namespace

ULONG CDspSrcX2::GetUpStateSize()
{
    return MultiRateStateSize(DSP_SRC_X2_TAPS, 2, 1);
}

ULONG CDspSrcX2::GetDownStateSize()
{
    return MultiRateStateSize(DSP_SRC_X2_TAPS, 1, 2);
}

BOOLEAN CDspSrcX2::Process(LONG lChannel, const float *pInput, LONG *plCount)
{
    *plCount = MultiRateProcess(this, lChannel, pInput, *plCount, 2);
    return TRUE;
}

BOOLEAN CDspSrcX2::Reset()
{
    MultiRateReset(this, DspSrcX2Taps, DSP_SRC_X2_TAPS, 2);
    return TRUE;
}

ULONG CDspSrcX4::GetUpStateSize()
{
    return MultiRateStateSize(DSP_SRC_X4_TAPS, 4, 1);
}

ULONG CDspSrcX4::GetDownStateSize()
{
    return MultiRateStateSize(DSP_SRC_X4_TAPS, 1, 4);
}

BOOLEAN CDspSrcX4::Process(LONG lChannel, const float *pInput, LONG *plCount)
{
    *plCount = MultiRateProcess(this, lChannel, pInput, *plCount, 4);
    return TRUE;
}

BOOLEAN CDspSrcX4::Reset()
{
    MultiRateReset(this, DspSrcX4Taps, DSP_SRC_X4_TAPS, 4);
    return TRUE;
}
