// The 160/147 stage: 44.1 <-> 48 kHz (and the same ratio at the doubled and
// quadrupled rates). Each output sample is one dot product of a table row,
// chosen by the phase, with the channel's doubled delay line.
//
// Interpolating, the phase advances by 147 per output and an input sample is
// used up each time it passes 160; decimating, it advances by 13 per output
// (one input each) and every time it passes 147 one more input sample only
// enters the delay line. So 147 inputs give 160 outputs, or 160 inputs 147.
#include "dsp/dsp.h"

namespace
{
const LONG kUpStep = 147;  // phase step per output, interpolating (modulo 160)
const LONG kDownStep = 13; // phase step per output, decimating (modulo 147)

// Enters a sample into the doubled delay line without computing an output.
void EnterSample(float *pLine, LONG *plIndex, LONG lTaps, float x)
{
    LONG i = *plIndex;
    pLine[i] = x;
    pLine[i + lTaps] = x;
    *plIndex = i + 1 == lTaps ? 0 : i + 1;
}
} // namespace

ULONG CDspSrc44k48k::GetUpStateSize()
{
    LONG lBytes = 0;
    return SpFirGetStateSize_32f(DSP_SRC_UP_TAPS, &lBytes) == SP_OK ? (ULONG)lBytes : 0;
}

ULONG CDspSrc44k48k::GetDownStateSize()
{
    LONG lBytes = 0;
    return SpFirGetStateSize_32f(DSP_SRC_DOWN_TAPS, &lBytes) == SP_OK ? (ULONG)lBytes : 0;
}

BOOLEAN CDspSrc44k48k::Reset()
{
    for (LONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
    {
        for (LONG i = 0; i < 2 * DSP_SRC_DOWN_TAPS; i++)
            m_DelayLine[c][i] = 0.0f;
        m_nDelayIndex[c] = 0;
        m_nPhase[c] = 0;
        // Block filters of the direction's length, kept beside the delay
        // line; Process works through the one-sample form instead.
        SpFirState *pState = NULL;
        if (m_bUp && m_pUpState[c])
            SpFirInit_32f(&pState, DspSrcUpTable, DSP_SRC_UP_TAPS, NULL, m_pUpState[c]);
        else if (!m_bUp && m_pDownState[c])
            SpFirInit_32f(&pState, DspSrcDownTable, DSP_SRC_DOWN_TAPS, NULL, m_pDownState[c]);
        m_pFilter[c] = pState;
    }
    return CDspStage::Reset();
}

BOOLEAN CDspSrc44k48k::Process(LONG lChannel, const float *pInput, LONG *plCount)
{
    const LONG c = lChannel, n = *plCount;
    float *pBuffer = m_pBuffer[c];
    float *pLine = m_DelayLine[c];
    LONG lConsumed = 0;
    if (!pBuffer)
    {
        *plCount = 0;
        return TRUE;
    }

    if (m_bUp)
    {
        while (lConsumed < n && m_nFill[c] < m_nCapacity)
        {
            LONG lIndex = m_nDelayIndex[c];
            SpFirOneSample_32f(pInput[lConsumed], pBuffer + m_nFill[c], DspSrcUpTable + m_nPhase[c] * DSP_SRC_UP_TAPS,
                               DSP_SRC_UP_TAPS, pLine, &m_nDelayIndex[c]);
            m_nFill[c]++;
            m_nPhase[c] += kUpStep;
            if (m_nPhase[c] >= DSP_SRC_UP_ROWS)
            {
                m_nPhase[c] -= DSP_SRC_UP_ROWS;
                lConsumed++;
            }
            else
            {
                // The same sample serves the next output too: enter it again
                // at the same place.
                m_nDelayIndex[c] = lIndex;
            }
        }
    }
    else
    {
        // A skip left pending by the previous call needs a sample to skip.
        if (m_nPhase[c] >= DSP_SRC_DOWN_ROWS && n > 0)
        {
            EnterSample(pLine, &m_nDelayIndex[c], DSP_SRC_DOWN_TAPS, pInput[0]);
            m_nPhase[c] -= DSP_SRC_DOWN_ROWS;
            lConsumed = 1;
        }
        while (lConsumed < n && m_nFill[c] < m_nCapacity && m_nPhase[c] < DSP_SRC_DOWN_ROWS)
        {
            SpFirOneSample_32f(pInput[lConsumed], pBuffer + m_nFill[c],
                               DspSrcDownTable + m_nPhase[c] * DSP_SRC_DOWN_TAPS, DSP_SRC_DOWN_TAPS, pLine,
                               &m_nDelayIndex[c]);
            m_nFill[c]++;
            lConsumed++;
            m_nPhase[c] += kDownStep;
            if (m_nPhase[c] >= DSP_SRC_DOWN_ROWS && lConsumed < n)
            {
                EnterSample(pLine, &m_nDelayIndex[c], DSP_SRC_DOWN_TAPS, pInput[lConsumed]);
                m_nPhase[c] -= DSP_SRC_DOWN_ROWS;
                lConsumed++;
            }
        }
    }
    *plCount = lConsumed;
    return TRUE;
}
