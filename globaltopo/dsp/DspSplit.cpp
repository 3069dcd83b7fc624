// The split stage: stream samples to float per channel, then the channel
// mapping, in cycles of at most 10 ms of input.
#include "dsp/dsp.h"

namespace
{
// The format as the channel conversion sees it: 32-bit float, same rate and
// channel count.
void DescribeAsFloat(const WAVEFORMATEXTENSIBLE *pFormat, WAVEFORMATEXTENSIBLE *pFloat)
{
    *pFloat = *pFormat;
    if (DspEffectiveFormatTag(pFormat) == WAVE_FORMAT_IEEE_FLOAT)
        return;
    pFloat->Format.wBitsPerSample = 32;
    pFloat->Format.nBlockAlign = (WORD)(pFloat->Format.nChannels * 32 / 8);
    pFloat->Format.nAvgBytesPerSec = pFloat->Format.nSamplesPerSec * pFloat->Format.nBlockAlign;
    if (pFloat->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE)
        pFloat->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    else
        pFloat->Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
}

} // namespace

void DspStreamToFloat(const WAVEFORMATEXTENSIBLE *pFormat, const UCHAR *pSrc, float *pDst, LONG lCount)
{
    if (lCount <= 0)
        return;
    if (DspEffectiveFormatTag(pFormat) == WAVE_FORMAT_IEEE_FLOAT)
    {
        RtlCopyMemory(pDst, pSrc, (SIZE_T)lCount * sizeof(float));
        return;
    }
    switch (pFormat->Format.wBitsPerSample)
    {
    case 16:
        SpConvertScaled_16s32f((const SHORT *)pSrc, pDst, lCount, 15);
        break;
    case 24:
        SpConvert_24s32f(pSrc, pDst, lCount);
        SpDivConstInPlace_32f(8388608.0f, pDst, lCount);
        break;
    case 32:
        SpConvertScaled_32s32f((const LONG *)pSrc, pDst, lCount, 31);
        break;
    }
}

void DspFloatToStream(const WAVEFORMATEXTENSIBLE *pFormat, const float *pSrc, UCHAR *pDst, LONG lCount)
{
    if (lCount <= 0)
        return;
    if (DspEffectiveFormatTag(pFormat) == WAVE_FORMAT_IEEE_FLOAT)
    {
        RtlCopyMemory(pDst, pSrc, (SIZE_T)lCount * sizeof(float));
        return;
    }
    switch (pFormat->Format.wBitsPerSample)
    {
    case 16:
        SpConvertScaled_32f16s(pSrc, (SHORT *)pDst, lCount, 0, -15);
        break;
    case 24:
        SpConvertScaled_32f24s(pSrc, pDst, lCount, -23);
        break;
    case 32:
        SpConvertScaled_32f32s(pSrc, (LONG *)pDst, lCount, 0, -31);
        break;
    }
}

ULONG CDspSplit::GetUpStateSize()
{
    return 4;
}

ULONG CDspSplit::GetDownStateSize()
{
    return 4;
}

BOOLEAN CDspSplit::SetFormat(const WAVEFORMATEXTENSIBLE *pInFormat, const WAVEFORMATEXTENSIBLE *pOutFormat)
{
    m_InFormat = *pInFormat;
    m_OutFormat = *pOutFormat;
    if (!m_pChannelConversion)
        return FALSE;
    WAVEFORMATEXTENSIBLE In, Out;
    DescribeAsFloat(pInFormat, &In);
    DescribeAsFloat(pOutFormat, &Out);
    return m_pChannelConversion->SetFormat(&In, &Out);
}

LONG CDspSplit::AcceptFrames(LONG lFrames) const
{
    LONG lRoom = (LONG)(m_InFormat.Format.nSamplesPerSec / 100) - m_nFill[0];
    if (lRoom < 0)
        lRoom = 0;
    return lFrames < lRoom ? lFrames : lRoom;
}

// The frames just added (behind lHeld) to the output channel count; the
// output channels hold them, the channels above hold nothing.
void CDspSplit::MapChannels(LONG lHeld, LONG lFrames)
{
    float *Added[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    for (LONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
        Added[c] = m_pBuffer[c] + lHeld;
    m_pChannelConversion->Process(Added, lFrames);
    const LONG lOut = m_OutFormat.Format.nChannels;
    for (LONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
        m_nFill[c] = c < lOut ? lHeld + lFrames : 0;
}

void CDspSplit::ProcessInterleaved(const UCHAR *pInput, LONG *plFrames, float *pWork)
{
    const LONG lFrames = AcceptFrames(*plFrames);
    const LONG lChannels = m_InFormat.Format.nChannels;
    const LONG lHeld = m_nFill[0];
    *plFrames = lFrames;
    if (lFrames == 0)
        return;
    DspStreamToFloat(&m_InFormat, pInput, pWork, lFrames * lChannels);
    float *Dst[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    for (LONG c = 0; c < lChannels; c++)
        Dst[c] = m_pBuffer[c] + lHeld;
    SpDeinterleave_32f(pWork, lChannels, lFrames, Dst);
    MapChannels(lHeld, lFrames);
}

void CDspSplit::ProcessPlanar(float *const *ppInput, LONG lOffset, LONG *plFrames)
{
    const LONG lFrames = AcceptFrames(*plFrames);
    const LONG lChannels = m_InFormat.Format.nChannels;
    const LONG lSampleBytes = m_InFormat.Format.wBitsPerSample / 8;
    const LONG lHeld = m_nFill[0];
    *plFrames = lFrames;
    if (lFrames == 0)
        return;
    for (LONG c = 0; c < lChannels; c++)
        DspStreamToFloat(&m_InFormat, (const UCHAR *)ppInput[c] + (SIZE_T)lOffset * lSampleBytes, m_pBuffer[c] + lHeld,
                         lFrames);
    MapChannels(lHeld, lFrames);
}
