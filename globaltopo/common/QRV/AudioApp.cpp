// Block framework of the headphone engine and the headphone core built on it.
#include "common/QRV/QRV.h"

namespace
{
float *AllocBlock(LONG lFloats)
{
    return (float *)ExAllocatePoolZero(NonPagedPool, (SIZE_T)lFloats * sizeof(float), QRV_POOL_TAG);
}

LONG ClampChannels(LONG lChannels)
{
    if (lChannels < 0)
        return 0;
    return lChannels > QRV_MAX_CHANNELS ? QRV_MAX_CHANNELS : lChannels;
}
} // namespace

CQrvAudioApp::CQrvAudioApp()
{
    m_nOutChannels = QRV_OUTPUTS;
    m_fDenormalScale = 1.0f;
    m_nSrcMode = 1;
    m_nInternalRate = QRV_INTERNAL_RATE;
    m_nDataLen = HEADPHONEFIR_N;
}

CQrvAudioApp::~CQrvAudioApp()
{
    FreeBuffers();
}

void CQrvAudioApp::FreeBuffers()
{
    for (ULONG c = 0; c < QRV_MAX_CHANNELS; c++)
    {
        float **blocks[] = {&m_pInAccum[c], &m_pOutBlock[c], &m_pWorkIn[c], &m_pWorkOut[c]};
        for (float **pp : blocks)
        {
            if (*pp)
            {
                ExFreePool(*pp);
                *pp = NULL;
            }
        }
        if (m_pSrc[c])
        {
            delete m_pSrc[c];
            m_pSrc[c] = NULL;
        }
    }
    m_bReady = FALSE;
}

// Channels that get per-channel buffers: every input, and at least the two
// outputs (whose rate conversion uses the resampler of the same index).
LONG CQrvAudioApp::BufferedChannels() const
{
    return m_nInChannels > QRV_OUTPUTS ? m_nInChannels : QRV_OUTPUTS;
}

LONG CQrvAudioApp::Init(LONG lRate, LONG lInChannels, LONG lOutChannels)
{
    m_nRate = lRate;
    m_nInChannels = ClampChannels(lInChannels);
    m_nOutChannels = ClampChannels(lOutChannels);
    m_nInternalRate = QRV_INTERNAL_RATE;
    m_nDataLen = HEADPHONEFIR_N;
    const BOOLEAN bSetUp = SetupSrc();
    Reset();
    m_bReady = bSetUp && m_nInChannels > 0 && IsProcessorReady();
    return m_bReady ? 1 : 0;
}

// Rate factor and block length at the device rate, then every per-channel
// buffer and resampler. A rate without a usable factor, a block above the
// engine's limit or a failed allocation leaves no buffer behind.
BOOLEAN CQrvAudioApp::SetupSrc()
{
    FreeBuffers();
    m_nBlockPhase = 0;
    m_nFill = 0;
    const LONG rate = m_nRate;
    if (rate <= 0)
        return FALSE;
    if (rate > m_nInternalRate)
    {
        m_nSrcDir = 1;
        m_nSrcFactor = rate / m_nInternalRate;
        m_nRealDataLen = m_nSrcFactor * m_nDataLen;
    }
    else if (rate < m_nInternalRate)
    {
        m_nSrcDir = -1;
        m_nSrcFactor = m_nInternalRate / rate;
        if (m_nSrcFactor > QRV_MAX_SRC_FACTOR || m_nDataLen % m_nSrcFactor != 0)
            return FALSE;
        m_nRealDataLen = m_nDataLen / m_nSrcFactor;
    }
    else
    {
        m_nSrcDir = 0;
        m_nSrcFactor = 1;
        m_nRealDataLen = m_nDataLen;
    }
    if (m_nSrcFactor > QRV_MAX_SRC_FACTOR || m_nRealDataLen > EachChannelSampleCntMax)
        return FALSE;

    const LONG lChannels = BufferedChannels();
    for (LONG c = 0; c < lChannels; c++)
    {
        if (!(m_pInAccum[c] = AllocBlock(m_nRealDataLen)) || !(m_pWorkIn[c] = AllocBlock(m_nDataLen)) ||
            !(m_pWorkOut[c] = AllocBlock(m_nDataLen)))
        {
            FreeBuffers();
            return FALSE;
        }
        if (c < QRV_OUTPUTS && !(m_pOutBlock[c] = AllocBlock(m_nRealDataLen)))
        {
            FreeBuffers();
            return FALSE;
        }
        if (m_nSrcDir != 0)
        {
            m_pSrc[c] = new (NonPagedPool, QRV_POOL_TAG) CQrvSrc();
            if (!m_pSrc[c] || !m_pSrc[c]->Setup(m_nRate, m_nInternalRate, m_nSrcMode))
            {
                FreeBuffers();
                return FALSE;
            }
        }
    }
    return TRUE;
}

// One block of latency: each chunk of input is taken into the input blocks
// before the output of the same positions is written, so ppOut may be ppIn.
LONG CQrvAudioApp::Process(float *const *ppOut, LONG lOutCount, float *const *ppIn, LONG lInCount, LONG lFrames)
{
    if (!m_bReady || lFrames <= 0 || !ppOut || !ppIn)
        return 0;
    const LONG lIns = lInCount < m_nInChannels ? lInCount : m_nInChannels;
    const LONG lOuts = lOutCount < QRV_OUTPUTS ? lOutCount : QRV_OUTPUTS;
    const float fOffset = m_fDenormalScale * QRV_ANTI_DENORMAL;

    LONG lPos = 0;
    LONG n = m_nRealDataLen - m_nFill;
    if (n > lFrames)
        n = lFrames;
    while (n > 0)
    {
        for (LONG c = 0; c < lIns; c++)
        {
            const float *pSrc = ppIn[c] + lPos;
            float *pDst = m_pInAccum[c] + m_nFill;
            for (LONG i = 0; i < n; i++)
                pDst[i] = pSrc[i] + fOffset;
        }
        for (LONG c = 0; c < lOuts; c++)
            SpCopy_32f(m_pOutBlock[c] + m_nFill, ppOut[c] + lPos, n);
        m_nFill += n;
        lPos += n;
        if (m_nFill == m_nRealDataLen)
        {
            RunBlock();
            m_nFill = 0;
        }
        n = lFrames - lPos;
        if (n > m_nRealDataLen)
            n = m_nRealDataLen;
    }
    const LONG lBlocks = (m_nBlockPhase + lFrames) / m_nRealDataLen;
    m_nBlockPhase = (m_nBlockPhase + lFrames) % m_nRealDataLen;
    return lBlocks;
}

void CQrvAudioApp::RunBlock()
{
    SrcIn();
    ProcessBlock(m_pWorkOut, QRV_OUTPUTS, m_pWorkIn, m_nInChannels, m_nDataLen);
    SrcOut();
}

// The resamplers of up to four channels run side by side.
void CQrvAudioApp::SrcIn()
{
    for (LONG c = 0; c < m_nInChannels; c += QRV_LANES)
    {
        const LONG lanes = m_nInChannels - c < QRV_LANES ? m_nInChannels - c : QRV_LANES;
        if (m_nSrcDir > 0)
            CQrvSrc::DownLanes(m_pSrc + c, lanes, m_pWorkIn + c, m_pInAccum + c, m_nRealDataLen);
        else if (m_nSrcDir < 0)
            CQrvSrc::UpLanes(m_pSrc + c, lanes, m_pWorkIn + c, m_pInAccum + c, m_nRealDataLen);
        else
        {
            for (LONG l = 0; l < lanes; l++)
                SpCopy_32f(m_pInAccum[c + l], m_pWorkIn[c + l], m_nRealDataLen);
        }
    }
}

void CQrvAudioApp::SrcOut()
{
    if (m_nSrcDir > 0)
        CQrvSrc::UpLanes(m_pSrc, QRV_OUTPUTS, m_pOutBlock, m_pWorkOut, m_nDataLen);
    else if (m_nSrcDir < 0)
        CQrvSrc::DownLanes(m_pSrc, QRV_OUTPUTS, m_pOutBlock, m_pWorkOut, m_nDataLen);
    else
    {
        for (LONG c = 0; c < QRV_OUTPUTS; c++)
            SpCopy_32f(m_pWorkOut[c], m_pOutBlock[c], m_nDataLen);
    }
}

// ---------------------------------------------------------------------------
// CQrvHeadphoneApp
// ---------------------------------------------------------------------------
CQrvHeadphoneApp::CQrvHeadphoneApp()
{
    m_Fir.Init();
    m_nOutChannels = QRV_OUTPUTS;
    m_fDenormalScale = 1.0f;
    Init(QRV_INTERNAL_RATE, 6, QRV_OUTPUTS);
}

CQrvHeadphoneApp::~CQrvHeadphoneApp()
{
}

void CQrvHeadphoneApp::ProcessBlock(float *const *ppOut, LONG lOutCount, float *const *ppIn, LONG lInCount,
                                    LONG lLength)
{
    m_Fir.Process(ppOut, lOutCount, ppIn, lInCount, lLength);
}

void CQrvHeadphoneApp::Reset()
{
    m_Fir.Reset();
}

BOOLEAN CQrvHeadphoneApp::IsProcessorReady()
{
    return m_Fir.IsReady();
}
