// Front of the headphone-virtualisation module: the user settings, their
// mapping to the convolver's room type, angle code and cross-talk filter, and
// the stereo fold-down used when the effect is off or has no core.
#include "common/QRV/QRV.h"

namespace
{
const float kCentreGain = 0.707f;
} // namespace

LONG AngleCode(LONG lFlag, LONG lIndex)
{
    switch (lIndex)
    {
    case 0:
    case 25:
        return lFlag ? 25 : 24;
    case 1:
    case 30:
        return lFlag ? 30 : 29;
    case 2:
    case 35:
        return lFlag ? 35 : 34;
    case 3:
    case 40:
        return lFlag ? 40 : 39;
    case 31:
        return 31;
    default:
        return SPEAKERANGLE_UNDEFINED;
    }
}

CQrvEffect::CQrvEffect()
{
    m_pCore = new (NonPagedPool, QRV_POOL_TAG) CQrvHeadphoneApp();
    m_bCtcOn = 0;
    m_bEnable = 0;
    m_nRoomB = 1;
    m_nRoomA = 1;
    m_nAngleB = 30;
    m_nAngleA = 30;
    m_nCtcAngle = 20;
    m_bFlagB = 0;
    m_bFlagA = 0;
}

CQrvEffect::~CQrvEffect()
{
    if (m_pCore)
    {
        delete m_pCore;
        m_pCore = NULL;
    }
}

void CQrvEffect::SetEnable(LONG v)
{
    m_bEnable = v;
}

void CQrvEffect::SetCtcEnable(LONG v)
{
    m_bCtcOn = v;
    if (m_pCore)
        m_pCore->GetFir()->SetCtcAngle(v != 0 ? m_nCtcAngle : 0);
}

void CQrvEffect::SetCtcAngleIndex(LONG i)
{
    static const LONG kAngles[] = {5, 10, 15, 20, 30};
    m_nCtcAngle = (i >= 0 && i < (LONG)(sizeof(kAngles) / sizeof(kAngles[0]))) ? kAngles[i] : i;
    if (m_pCore)
        m_pCore->GetFir()->SetCtcAngle(m_bCtcOn ? m_nCtcAngle : 0);
}

void CQrvEffect::SelectA()
{
    if (m_pCore && !m_bCtcOn)
        m_pCore->GetFir()->SelectRoomAngle(m_nRoomA, AngleCode(m_bFlagA, m_nAngleA));
}

void CQrvEffect::SelectB()
{
    if (m_pCore && m_bCtcOn)
        m_pCore->GetFir()->SelectRoomAngle(m_nRoomB, AngleCode(m_bFlagB, m_nAngleB));
}

void CQrvEffect::SetAngleA(LONG a)
{
    m_nAngleA = a;
    SelectA();
}

void CQrvEffect::SetAngleB(LONG a)
{
    m_nAngleB = a;
    SelectB();
}

void CQrvEffect::SetFlagA(LONG f)
{
    m_bFlagA = f;
    SelectA();
}

void CQrvEffect::SetFlagB(LONG f)
{
    m_bFlagB = f;
    SelectB();
}

void CQrvEffect::SetRoomA(LONG r)
{
    m_nRoomA = r;
    SelectA();
}

void CQrvEffect::SetRoomB(LONG r)
{
    m_nRoomB = r;
    SelectB();
}

// The core runs at the stream's rate with 8 inputs. 0 when the core could not
// be set up completely (the effect then folds down), -1 without a core.
LONG CQrvEffect::Reinit(const WAVEFORMATEX *pFormat)
{
    if (!m_pCore)
        return -1;
    if (!pFormat)
        return 0;
    return m_pCore->Init((LONG)pFormat->nSamplesPerSec, QRV_MAX_CHANNELS, (LONG)pFormat->nChannels);
}

void CQrvEffect::Process(float *const *ppChannels, LONG lFrames)
{
    if (!ppChannels || lFrames <= 0)
        return;
    if (m_bEnable && m_pCore && m_pCore->IsReady())
        m_pCore->Process(ppChannels, QRV_OUTPUTS, ppChannels, QRV_MAX_CHANNELS, lFrames);
    else
        QrvDownmix(ppChannels, QRV_OUTPUTS, ppChannels, QRV_MAX_CHANNELS, lFrames, 2.0f);
}

// ---------------------------------------------------------------------------
// Fold-down
// ---------------------------------------------------------------------------
void QrvDownmix(float *const *ppOut, LONG lOutCount, float *const *ppIn, LONG lInCount, LONG lFrames, float fDivisor)
{
    if (lInCount == 1)
    {
        if (lOutCount >= 1 && ppOut[0] != ppIn[0])
            SpCopy_32f(ppIn[0], ppOut[0], lFrames);
    }
    else if (lInCount == 2)
    {
        ChannelCopy(ppOut, 2, ppIn, 2, lFrames);
    }
    else if (lOutCount == 2)
    {
        StereoDownmix(ppOut, ppIn, lInCount, lFrames, fDivisor);
    }
    else
    {
        ChannelCopy(ppOut, lOutCount, ppIn, lInCount, lFrames);
    }
}

// left = (0.707 ch2 + ch0 + ch3 + ch4) / divisor, right = (0.707 ch2 + ch1 + ch3
// + ch5) / divisor; with 8 inputs ch6 and ch7 are added to their sides. A
// channel beyond lInCount counts as silence. In place when ppOut is ppIn:
// each frame is read before it is written.
void StereoDownmix(float *const *ppOut, float *const *ppIn, LONG lInCount, LONG lFrames, float fDivisor)
{
    if (lInCount > QRV_MAX_CHANNELS)
        lInCount = QRV_MAX_CHANNELS;
    if (lInCount < 1 || lFrames <= 0)
        return;
    const float c = 1.0f / fDivisor;
    for (LONG i = 0; i < lFrames; i++)
    {
        float x[6];
        for (LONG ch = 0; ch < 6; ch++)
            x[ch] = ch < lInCount ? ppIn[ch][i] : 0.0f;
        const float centre = kCentreGain * x[2];
        const float left = (centre + x[0] + x[3] + x[4]) * c;
        const float right = (centre + x[1] + x[3] + x[5]) * c;
        ppOut[0][i] = left;
        ppOut[1][i] = right;
    }
    if (lInCount == 8)
    {
        for (LONG i = 0; i < lFrames; i++)
        {
            ppOut[0][i] += c * ppIn[6][i];
            ppOut[1][i] += c * ppIn[7][i];
        }
    }
}

// Each destination channel takes the source channel of the same index; a
// channel that is its own source stays as it is, one without a source
// becomes silence.
void ChannelCopy(float *const *ppDst, LONG lDstCount, float *const *ppSrc, LONG lSrcCount, LONG lFrames)
{
    if (lFrames <= 0)
        return;
    for (LONG c = 0; c < lDstCount; c++)
    {
        if (c < lSrcCount)
        {
            if (ppDst[c] != ppSrc[c])
                SpCopy_32f(ppSrc[c], ppDst[c], lFrames);
        }
        else
        {
            SpZero_32f(ppDst[c], lFrames);
        }
    }
}
