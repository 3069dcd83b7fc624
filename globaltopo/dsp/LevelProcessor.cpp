// Level processor: gain ramps and peak limiting in 128-frame blocks with one
// block of latency.
#include "dsp/dsp.h"

namespace
{
const float kStepFloor = 1.1920929e-07f; // 2^-23: the smallest ramp step, relative to the gain
const float kEqPrevTarget = 8.0f;

float *AllocFloats(ULONG ulCount)
{
    return (float *)ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(float), LEVEL_BUFFER_POOL_TAG);
}

void FreeBlock(PVOID *ppBlock)
{
    if (*ppBlock)
    {
        ExFreePool(*ppBlock);
        *ppBlock = NULL;
    }
}
} // namespace

CDspLevelProcessor::CDspLevelProcessor()
{
    m_nEqMode = 0;
    m_bGainChanged = 1;
    for (ULONG c = 0; c < LEVEL_MAX_CHANNELS; c++)
    {
        m_bImmediate[c] = 1;
        m_CurGain[c] = 1.0f;
        m_TargetGain[c] = 1.0f;
        m_PrevSetGain[c] = 1.0f;
        m_SetGain[c] = 0.0f;
    }
    m_fThreshold = 1.0f;
    m_nHistoryIndex = 0;
    m_nSettle = 0;
    m_bBuilt = 0;
}

CDspLevelProcessor::~CDspLevelProcessor()
{
    FreeBuffers();
}

ULONG CDspLevelProcessor::ChannelCount() const
{
    ULONG ulChannels = m_Format.Format.nChannels;
    return ulChannels > LEVEL_MAX_CHANNELS ? LEVEL_MAX_CHANNELS : ulChannels;
}

BOOLEAN CDspLevelProcessor::Init()
{
    if (m_bBuilt)
        return TRUE;

    LONG lStateBytes = 0;
    SpFirGetStateSize_32f(LEVEL_EQ_TAPS, &lStateBytes);
    for (ULONG c = 0; c < LEVEL_MAX_CHANNELS; c++)
    {
        if (!m_pEqOut[c] && !(m_pEqOut[c] = AllocFloats(LEVEL_BLOCK_FRAMES)))
            return FALSE;
        if (!m_pEqDelayLine[c] && !(m_pEqDelayLine[c] = AllocFloats(LEVEL_EQ_TAPS)))
            return FALSE;
        if (!m_pEqStateMemory[c] && !(m_pEqStateMemory[c] = (UCHAR *)ExAllocatePoolZero(
                                          NonPagedPool, (SIZE_T)lStateBytes, LEVEL_BUFFER_POOL_TAG)))
            return FALSE;
        if (!m_pInStage[c] && !(m_pInStage[c] = AllocFloats(2 * LEVEL_BLOCK_FRAMES)))
            return FALSE;
        if (!m_pOutStage[c] && !(m_pOutStage[c] = AllocFloats(2 * LEVEL_BLOCK_FRAMES)))
            return FALSE;
    }
    m_bBuilt = 1;
    ResetState();
    return TRUE;
}

// Builds the 8 equaliser filters over the current taps with silent histories.
// The filter state keeps its own copy of the taps and its own history, so it
// is rebuilt whenever the taps change or the histories are cleared.
void CDspLevelProcessor::InitEqFilters()
{
    for (ULONG c = 0; c < LEVEL_MAX_CHANNELS; c++)
    {
        SpZero_32f(m_pEqDelayLine[c], LEVEL_EQ_TAPS);
        SpFirInit_32f(&m_pEqState[c], m_EqTaps, LEVEL_EQ_TAPS, m_pEqDelayLine[c], m_pEqStateMemory[c]);
    }
}

void CDspLevelProcessor::FreeBuffers()
{
    for (ULONG c = 0; c < LEVEL_MAX_CHANNELS; c++)
    {
        FreeBlock((PVOID *)&m_pEqOut[c]);
        FreeBlock((PVOID *)&m_pEqDelayLine[c]);
        FreeBlock((PVOID *)&m_pEqStateMemory[c]);
        FreeBlock((PVOID *)&m_pInStage[c]);
        FreeBlock((PVOID *)&m_pOutStage[c]);
        m_pEqState[c] = NULL;
        m_pBlock[c] = NULL;
    }
    m_bBuilt = 0;
}

void CDspLevelProcessor::SetFormat(const WAVEFORMATEXTENSIBLE *pFormat)
{
    ResetState();
    m_Format = *pFormat;
    const float *pTable = pFormat->Format.nSamplesPerSec == 48000 ? g_LevelEqTaps48k : g_LevelEqTapsOther;
    for (ULONG i = 0; i < LEVEL_EQ_TAPS; i++)
        m_EqTaps[i] = 2.0f * pTable[i];
    if (pFormat->Format.nSamplesPerSec == 48000)
        m_EqTaps[0] = 1.0f;
    if (m_bBuilt)
        InitEqFilters();
}

void CDspLevelProcessor::SetMode(LONG lMode)
{
    m_nEqMode = lMode;
    m_nSettle = 2;
    for (ULONG c = 0; c < LEVEL_MAX_CHANNELS; c++)
        m_bImmediate[c] = 1;
}

void CDspLevelProcessor::SetGain(float fGain)
{
    for (ULONG c = 0; c < LEVEL_MAX_CHANNELS; c++)
    {
        m_SetGain[c] = fGain;
        m_PrevSetGain[c] = fGain;
        m_CurGain[c] = fGain;
    }
    if (m_nEqMode == 0)
    {
        for (ULONG c = 0; c < LEVEL_MAX_CHANNELS; c++)
            m_bImmediate[c] = 1;
    }
    else
    {
        m_bGainChanged = 1;
    }
}

void CDspLevelProcessor::SetThreshold(float fThreshold)
{
    m_fThreshold = fThreshold;
}

void CDspLevelProcessor::ResetState()
{
    if (!m_bBuilt)
        return;
    for (ULONG c = 0; c < LEVEL_MAX_CHANNELS; c++)
    {
        m_bImmediate[c] = 1;
        SpZero_32f(m_pEqOut[c], LEVEL_BLOCK_FRAMES);
        SpZero_32f(m_pInStage[c], 2 * LEVEL_BLOCK_FRAMES);
        SpZero_32f(m_pOutStage[c], 2 * LEVEL_BLOCK_FRAMES);
        m_PrevTarget[c] = kEqPrevTarget;
        m_PrevSetGain[c] = m_SetGain[c];
        // A restart applies the set gain from its first sample: the ramp of
        // the first block starts there, not at a gain left by the limiter
        // (and a processor whose gain was never set stays silent).
        m_CurGain[c] = m_SetGain[c];
        m_PeakMax[c] = 0.0f;
        m_EqPeakMax[c] = 0.0f;
        SpZero_32f(m_PeakHistory[c], LEVEL_HISTORY_BLOCKS);
        SpZero_32f(m_EqPeakHistory[c], LEVEL_HISTORY_BLOCKS);
    }
    InitEqFilters();
    m_nInFill = 0;
    m_nHistoryIndex = 0;
    m_nOutFill = LEVEL_BLOCK_FRAMES;
    m_nSettle = 2;
}

void CDspLevelProcessor::Flush()
{
    ResetState();
}

void CDspLevelProcessor::Process(float *const *ppChannels, LONG lFrames)
{
    const ULONG ulChannels = ChannelCount();
    if (!m_bBuilt || ulChannels == 0 || lFrames <= 0 || !ppChannels)
        return;

    LONG lOffset = 0;
    while (lOffset < lFrames)
    {
        LONG c = lFrames - lOffset;
        if (c > LEVEL_BLOCK_FRAMES)
            c = LEVEL_BLOCK_FRAMES;

        for (ULONG ch = 0; ch < ulChannels; ch++)
            SpCopy_32f(ppChannels[ch] + lOffset, m_pInStage[ch] + m_nInFill, c);
        m_nInFill += c;

        if (m_nInFill >= LEVEL_BLOCK_FRAMES)
        {
            for (ULONG ch = 0; ch < ulChannels; ch++)
                m_pBlock[ch] = m_pInStage[ch];
            ProcessBlock();
            m_nInFill -= LEVEL_BLOCK_FRAMES;
            for (ULONG ch = 0; ch < ulChannels; ch++)
            {
                SpCopy_32f(m_pInStage[ch], m_pOutStage[ch] + m_nOutFill, LEVEL_BLOCK_FRAMES);
                if (m_nInFill > 0)
                    SpMove_32f(m_pInStage[ch] + LEVEL_BLOCK_FRAMES, m_pInStage[ch], m_nInFill);
            }
            m_nOutFill += LEVEL_BLOCK_FRAMES;
        }

        m_nOutFill -= c;
        for (ULONG ch = 0; ch < ulChannels; ch++)
        {
            SpCopy_32f(m_pOutStage[ch], ppChannels[ch] + lOffset, c);
            if (m_nOutFill > 0)
                SpMove_32f(m_pOutStage[ch] + c, m_pOutStage[ch], m_nOutFill);
        }
        lOffset += c;
    }
}

void CDspLevelProcessor::ProcessBlock()
{
    if (m_nEqMode == 0)
        LimiterGain();
    else
        EqLimiterGain();

    const ULONG ulChannels = ChannelCount();
    for (ULONG c = 0; c < ulChannels; c++)
        ApplyRamp(c);
}

// Applies the ramp from the current gain a to the target b over the block.
void CDspLevelProcessor::ApplyRamp(ULONG c)
{
    float *pBlock = m_pBlock[c];
    float a = m_CurGain[c];
    const float b = m_TargetGain[c];

    if (a == 1.0f && b == 1.0f)
    {
        // Unity all along: the block passes unchanged.
    }
    else if (a == b)
    {
        SpMulConstInPlace_32f(a, pBlock, LEVEL_BLOCK_FRAMES);
    }
    else if (b > a)
    {
        float step;
        if (m_bImmediate[c])
            step = (b - a) / 128.0f;
        else if (m_nEqMode == 0)
            step = (b - a) / 10240.0f;
        else
            step = (b - a) / 204800.0f;
        if (step < a * kStepFloor)
            step = a * kStepFloor;
        for (LONG i = 0; i < LEVEL_BLOCK_FRAMES; i++)
        {
            pBlock[i] *= a;
            if (a < b)
                a += step;
            else
                a = b;
        }
    }
    else
    {
        float step;
        if (!m_bImmediate[c] && m_nEqMode != 0)
            step = (a - b) / 1024.0f;
        else
            step = (a - b) / 128.0f;
        if (step < a * kStepFloor)
            step = a * kStepFloor;
        for (LONG i = 0; i < LEVEL_BLOCK_FRAMES; i++)
        {
            pBlock[i] *= a;
            if (a > b)
                a -= step;
            else
                a = b;
        }
    }
    m_CurGain[c] = a;
    m_bImmediate[c] = 0;
}

float CDspLevelProcessor::BlockPeak(const float *pBuffer, LONG lFrames)
{
    float fMax = 0.0f, fMin = 0.0f;
    SpMax_32f(pBuffer, lFrames, &fMax);
    SpMin_32f(pBuffer, lFrames, &fMin);
    float extremes[2] = {fMax, fMin};
    SpAbsInPlace_32f(extremes, 2);
    return extremes[0] > extremes[1] ? extremes[0] : extremes[1];
}

// Mode 0. The window is the current block's peak and the 19 newest history
// entries; the slot about to be overwritten holds the peak of 200 blocks ago
// and is not part of the window, so an old peak never comes back.
void CDspLevelProcessor::LimiterGain()
{
    const ULONG ulChannels = ChannelCount();
    const ULONG h = m_nHistoryIndex;
    for (ULONG c = 0; c < ulChannels; c++)
    {
        const float p = BlockPeak(m_pBlock[c], LEVEL_BLOCK_FRAMES);
        float fPeak = p;
        for (ULONG k = 1; k < LEVEL_LIMITER_WINDOW; k++)
        {
            const float v = m_PeakHistory[c][(h + LEVEL_HISTORY_BLOCKS - k) % LEVEL_HISTORY_BLOCKS];
            if (v > fPeak)
                fPeak = v;
        }
        m_PeakMax[c] = fPeak;
        m_PeakHistory[c][h] = p;

        const float g = m_SetGain[c];
        float fTarget = g;
        if (m_fThreshold < g * fPeak)
            fTarget = m_fThreshold / fPeak;
        if (fTarget < 0.0f)
            fTarget = 0.0f;
        m_TargetGain[c] = fTarget;
        m_PrevTarget[c] = fTarget;
    }
    m_nHistoryIndex = (h + 1) % LEVEL_HISTORY_BLOCKS;
}

// Equaliser mode: a loudness-matching limiter over the equaliser output's
// peak history.
void CDspLevelProcessor::EqLimiterGain()
{
    const ULONG ulChannels = ChannelCount();
    const ULONG h = m_nHistoryIndex;
    for (ULONG c = 0; c < ulChannels; c++)
    {
        float r = 1.0f;
        if (m_bGainChanged)
        {
            r = m_SetGain[c] / m_PrevSetGain[c];
            m_PrevSetGain[c] = m_SetGain[c];
            if (r < 0.0f)
                r = 1.0f;
        }

        SpFir_32f(m_pBlock[c], m_pEqOut[c], LEVEL_BLOCK_FRAMES, m_pEqState[c]);
        const float p = BlockPeak(m_pBlock[c], LEVEL_BLOCK_FRAMES);
        const float q = m_nSettle == 2 ? 0.0f : BlockPeak(m_pEqOut[c], LEVEL_BLOCK_FRAMES);

        float fPeak = p, fEqPeak = q;
        for (ULONG k = 0; k < LEVEL_HISTORY_BLOCKS; k++)
        {
            if (m_PeakHistory[c][k] > fPeak)
                fPeak = m_PeakHistory[c][k];
            if (m_EqPeakHistory[c][k] > fEqPeak)
                fEqPeak = m_EqPeakHistory[c][k];
        }
        m_PeakMax[c] = fPeak;
        m_PeakHistory[c][h] = p;
        m_EqPeakMax[c] = fEqPeak;
        m_EqPeakHistory[c][h] = q;

        const float E = fEqPeak, g = m_SetGain[c], T = m_fThreshold;
        float t;
        if (E <= 0.0f)
        {
            t = g * g;
        }
        else
        {
            const float L = T / fPeak;
            float Q = T * g * g / E;
            SpSqrtInPlace_32f(&Q, 1);
            if (L < Q)
            {
                t = L;
                if (m_CurGain[c] > L)
                    m_bImmediate[c] = 1;
            }
            else
            {
                t = Q;
                if (m_PrevTarget[c] / 1.5f > Q)
                    m_bImmediate[c] = 1;
            }
            if (t > LEVEL_EQ_GAIN_CAP)
                t = LEVEL_EQ_GAIN_CAP;
            if (r != 1.0f)
            {
                const float f = r * m_CurGain[c];
                if (f < t)
                    t = f;
                m_bImmediate[c] = 1;
            }
        }
        if (m_nSettle != 0)
            m_bImmediate[c] = 1;
        m_TargetGain[c] = t;
        m_PrevTarget[c] = t;
    }
    m_nHistoryIndex = (h + 1) % LEVEL_HISTORY_BLOCKS;
    if (m_nSettle != 0)
        m_nSettle--;
    m_bGainChanged = 0;
}
