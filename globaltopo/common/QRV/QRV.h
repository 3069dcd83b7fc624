// Headphone virtualisation: up to 8 loudspeaker channels rendered on two ears
// with head-related impulse responses of a room and speaker angle, a room
// tail shared by all loudspeakers and an optional cross-talk canceller.
//
//   CQrvEffect          the front: user settings (sets A and B), fold-down
//   CQrvHeadphoneApp    the core: CQrvAudioApp block framework + CHeadphoneFir
//   CQrvAudioApp        512-sample blocks at 44.1 kHz, integer-factor rate
//                       conversion (CQrvSrc) around the block processing
//   CHeadphoneFir       partitioned overlap-save convolution and the
//                       cross-talk stage
//   CQrvSrc, CLinearPhaseIir, CIir   zero-phase IIR resampling filters
//
// No class takes a lock: the owner serialises setters against Process.
// Every buffer is allocated from non-paged pool (tag "QRVP") at construction
// or Init; Process allocates nothing and may run at DISPATCH_LEVEL.
#pragma once

#include "platform/ks.h"
#include "platform/portcls.h"
#include "primitives/sp.h"

#define QRV_POOL_TAG 'PVRQ'        // "QRVP": the core and every engine buffer
#define QRV_EFFECT_POOL_TAG 'LIVK' // "KVIL": the effect object (allocated by its owner)

#define HEADPHONEFIR_N 512
#define EachChannelSampleCntMax 1024
#define QRV_IIR_OVERLAP 64
#define QRV_INTERNAL_RATE 44100
#define QRV_MAX_CHANNELS 8
#define QRV_ANTI_DENORMAL 1e-10f
#define QRV_MAX_SRC_FACTOR 3

#define ROOMSIZE_UNDEFINED (-1)
#define SPEAKERANGLE_UNDEFINED (-1)
#define CTCANGLE_UNDEFINED (-1)

// ---------------------------------------------------------------------------
// HRIR and cross-talk tables (generated from a measured HRIR set)
// ---------------------------------------------------------------------------
#define HRIR_ROOM_TYPES 3
#define HRIR_ANGLE_CODES 9
#define HRIR_HEAD_FILTERS 10
#define HRIR_HEAD_LEN 1024
#define HRIR_TAIL_FILTERS 2
#define HRIR_TAILS 9
#define CTC_ANGLES 5
#define CTC_TAPS 256

// Speaker-angle codes in table order.
extern const LONG g_HrirAngleCodes[HRIR_ANGLE_CODES];
// Head tables by [room type - 1][code index]: filter 2s takes bus s to the
// left ear, filter 2s + 1 to the right ear.
extern const float g_HrirHeads[HRIR_ROOM_TYPES][HRIR_ANGLE_CODES][HRIR_HEAD_FILTERS][HRIR_HEAD_LEN];
// Tails by (room type - 1) * 3 + {0: codes 24/29/34/39, 1: codes 25/30/35/40,
// 2: code 31}: filter 0 (left ear) then filter 1 (right ear), ulLength each.
struct HrirTail
{
    const float *pData;
    ULONG ulLength;
};
extern const HrirTail g_HrirTails[HRIR_TAILS];
// Cross-talk pairs (h1, h2) for 5, 10, 15, 20 and 30 degrees.
extern const LONG g_CtcAngles[CTC_ANGLES];
extern const float g_CtcPairs[CTC_ANGLES][2][CTC_TAPS];

// ---------------------------------------------------------------------------
// CIir: direct-form IIR section, y[n] = sum b[k] x[n-k] - sum a[k] y[n-k]
// (a[0] taken as 1), with circular delay lines.
// ---------------------------------------------------------------------------
#define QRV_IIR_MAX_COEFFS 8
#define QRV_LANES 4

class CIir
{
  public:
    void Set(const float *pB, LONG nb, const float *pA, LONG na);
    // pOut null filters in place.
    void Process(float *pOut, float *pIn, LONG lLength);
    void Clear();
    // Up to QRV_LANES sections with the same coefficients at once, one per
    // lane (SSE); each lane's result equals its own Process.
    static void ProcessLanes(CIir *const *ppIir, LONG lLanes, float *const *ppOut, const float *const *ppIn,
                             LONG lLength);

  private:
    BOOLEAN m_bValid;
    LONG m_na;
    LONG m_nb;
    float m_a[2 * QRV_IIR_MAX_COEFFS]; // coefficients, then the output line
    float m_b[2 * QRV_IIR_MAX_COEFFS]; // coefficients, then the input line
    LONG m_aIndex;
    LONG m_bIndex;
};

// ---------------------------------------------------------------------------
// CLinearPhaseIir: forward IIR, reversed copy, backward IIR: the zero-phase
// (forward-backward) filtered signal, QRV_IIR_OVERLAP samples late.
// ---------------------------------------------------------------------------
class CLinearPhaseIir
{
  public:
    void SetCoefficients(const float *pB, LONG nb, const float *pA, LONG na);
    // lLength at most EachChannelSampleCntMax; longer blocks are refused.
    void Process(float *pOut, const float *pIn, LONG lLength);
    // Up to QRV_LANES filters with the same coefficients at once.
    static void ProcessLanes(CLinearPhaseIir *const *ppFilters, LONG lLanes, float *const *ppOut,
                             const float *const *ppIn, LONG lLength);

  private:
    LONG m_nMaxBlock;
    LONG m_nBufLen;
    LONG m_nOverlap;
    CIir m_Forward;
    CIir m_Backward;
    float m_FwdBuf[QRV_IIR_OVERLAP + EachChannelSampleCntMax];
    float m_RevBuf[QRV_IIR_OVERLAP + EachChannelSampleCntMax];
    float m_BwdBuf[QRV_IIR_OVERLAP + EachChannelSampleCntMax];
};

// ---------------------------------------------------------------------------
// CQrvSrc: integer-factor rate conversion between a device rate and the
// internal rate (1 to 3), low-pass filtered by CLinearPhaseIir.
// ---------------------------------------------------------------------------
#define QRV_SRC_WORK_FLOATS (EachChannelSampleCntMax * 4)

// Resampling filters by factor - 1: b then a, 4 coefficients each.
extern const float g_QrvSrcFilters[QRV_MAX_SRC_FACTOR][2][4];

class CQrvSrc : public CPoolObject
{
  public:
    ~CQrvSrc();
    BOOLEAN Setup(LONG lRate, LONG lInternalRate, LONG lMode);
    void Down(float *pOut, const float *pIn, LONG lLength);
    void Up(float *pOut, const float *pIn, LONG lLength);
    // Down and Up on up to QRV_LANES resamplers of the same set-up at once.
    static void DownLanes(CQrvSrc *const *ppSrc, LONG lLanes, float *const *ppOut, const float *const *ppIn,
                          LONG lLength);
    static void UpLanes(CQrvSrc *const *ppSrc, LONG lLanes, float *const *ppOut, const float *const *ppIn,
                        LONG lLength);
    LONG GetFactor() const
    {
        return m_nSrcFactor;
    }

  private:
    LONG m_nInternalRate;
    LONG m_nRate;
    LONG m_nDirection;
    LONG m_nSrcFactor;
    CLinearPhaseIir m_DownFilter;
    CLinearPhaseIir m_UpFilter;
    float *m_pWork;
    LONG m_nSrcMode;
};

// ---------------------------------------------------------------------------
// CSimpleSampleDelay: keeps the last `delay` samples in front of each new
// block (an engine mode that adds a delayed copy of the input; unused here).
// ---------------------------------------------------------------------------
class CSimpleSampleDelay : public CPoolObject
{
  public:
    ~CSimpleSampleDelay();
    BOOLEAN Init(LONG lDelay, LONG lBufSize);
    // The block behind the kept samples; lSize at most the buffer size.
    const float *Process(const float *pIn, LONG lSize);

  private:
    LONG m_nDelay;
    LONG m_nBufSize;
    LONG m_nLastSize; // length of the block appended by the previous call
    float *m_pBuffer;
};

// ---------------------------------------------------------------------------
// CHeadphoneFir: 2, 6 or 8 loudspeaker channels to two ears.
// Five buses (front L with LFE, front R with LFE, centre, back L, back R) are
// convolved with the head filters of the loaded room and angle, their sum
// with the shared tail, by uniformly partitioned overlap-save (512-sample
// partitions, 1024-point real transforms, packed spectra); then the
// cross-talk stage (a 256-tap shuffler, or a single tap that delays by 255).
// ---------------------------------------------------------------------------
#define HEADPHONEFIR_FFT_ORDER 10
#define HEADPHONEFIR_FFT_LEN 1024
#define HEADPHONEFIR_BUSES 5
#define HEADPHONEFIR_HEAD_SPECTRA 32
#define HEADPHONEFIR_MAX_P 2
#define HEADPHONEFIR_MAX_Q 14
#define HEADPHONEFIR_CTC_LINE 768

class CHeadphoneFir
{
  public:
    ~CHeadphoneFir();
    void Init();
    void Reset();
    void SelectRoomAngle(LONG lRoomSetting, LONG lAngleCode);
    void LoadRoomAngle(LONG lRoomType, LONG lAngleCode);
    LONG SetCtcAngle(LONG lAngle);
    void Process(float *const *ppOut, LONG lOutCount, float *const *ppIn, LONG lInCount, LONG lLength);
    void Process2x2(float *const *ppOut, LONG lOutCount, float *const *ppIn, LONG lInCount, LONG lLength);

    // State views for diagnostics and tests.
    BOOLEAN IsReady() const
    {
        return m_pFftSpec != NULL && m_nHeadParts > 0 && m_nTailParts > 0;
    }
    LONG GetRoomType() const
    {
        return m_nRoomType;
    }
    LONG GetAngleCode() const
    {
        return m_nAngleCode;
    }
    LONG GetHeadPartitions() const
    {
        return m_nHeadParts;
    }
    LONG GetTailPartitions() const
    {
        return m_nTailParts;
    }
    LONG GetCtcAngle() const
    {
        return m_nCtcAngle;
    }
    LONG GetCtcTaps() const
    {
        return m_nCtcTaps;
    }
    LONG GetTailIndex() const
    {
        return m_nTailIndex;
    }

  private:
    BOOLEAN SetupPartitions(const float *pHead, LONG lHeadLen, LONG lHeadCount, const float *pTail, LONG lTailLen,
                            LONG lTailCount);
    void Transform(float *pSpectrum, const float *pSamples, LONG lCount);

    LONG m_nRoomType;
    LONG m_nAngleCode;
    LONG m_nHeadParts;                                                                 // P
    LONG m_nTailParts;                                                                 // Q
    float m_HeadSpectra[HEADPHONEFIR_HEAD_SPECTRA][HEADPHONEFIR_FFT_LEN];              // [filter * P + partition]
    float m_TailSpectra[HRIR_TAIL_FILTERS * HEADPHONEFIR_MAX_Q][HEADPHONEFIR_FFT_LEN]; // [filter * 14 + partition]
    LONG m_nCtcAngle;
    LONG m_nCtcTaps;
    float m_SumFilter[CTC_TAPS];  // h1 + h2, last tap first
    float m_DiffFilter[CTC_TAPS]; // h1 - h2, last tap first
    float m_SumLine[HEADPHONEFIR_CTC_LINE];
    float m_DiffLine[HEADPHONEFIR_CTC_LINE];
    SpFftSpecReal *m_pFftSpec;
    UCHAR *m_pFftWork;
    float m_History[QRV_MAX_CHANNELS][HEADPHONEFIR_N];
    float m_HeadRing[HEADPHONEFIR_BUSES][HEADPHONEFIR_MAX_P][HEADPHONEFIR_FFT_LEN];
    float m_TailRing[HEADPHONEFIR_MAX_Q][HEADPHONEFIR_FFT_LEN];
    float m_AccLeft[HEADPHONEFIR_FFT_LEN];
    float m_AccRight[HEADPHONEFIR_FFT_LEN];
    float m_Scratch[2][HEADPHONEFIR_FFT_LEN];
    LONG m_nHeadIndex;
    LONG m_nTailIndex;
};

// ---------------------------------------------------------------------------
// CQrvAudioApp: the block framework. Accumulates the caller's samples at the
// device rate into blocks of m_nRealDataLen, converts each to 512 samples at
// 44.1 kHz, runs ProcessBlock, converts back and hands the result out one
// block later. Exactly two output channels are produced.
//
// A core that could not be set up completely (an allocation failed, the rate
// gives no usable factor or a block above 1024 frames, no input channels, or
// the derived processing is not ready) is not ready: Init answers 0 and
// Process does nothing.
// ---------------------------------------------------------------------------
#define QRV_OUTPUTS 2

class CQrvAudioApp : public CPoolObject
{
  public:
    // The block processing of the derived class: 512 samples per channel.
    virtual void ProcessBlock(float *const *ppOut, LONG lOutCount, float *const *ppIn, LONG lInCount, LONG lLength) = 0;
    virtual void Reset() = 0;
    virtual BOOLEAN IsProcessorReady()
    {
        return TRUE;
    }

    LONG Init(LONG lRate, LONG lInChannels, LONG lOutChannels);
    LONG Process(float *const *ppOut, LONG lOutCount, float *const *ppIn, LONG lInCount, LONG lFrames);
    BOOLEAN IsReady() const
    {
        return m_bReady;
    }
    LONG GetRealDataLen() const
    {
        return m_nRealDataLen;
    }
    LONG GetBlockPhase() const
    {
        return m_nBlockPhase;
    }
    LONG GetSrcDirection() const
    {
        return m_nSrcDir;
    }
    LONG GetSrcFactor() const
    {
        return m_nSrcFactor;
    }

  protected:
    CQrvAudioApp();
    ~CQrvAudioApp();
    void FreeBuffers();

    LONG m_nOutChannels;
    float m_fDenormalScale;

  private:
    BOOLEAN SetupSrc();
    void RunBlock();
    void SrcIn();
    void SrcOut();
    LONG BufferedChannels() const;

    LONG m_nRate;
    LONG m_nRealDataLen;
    LONG m_nInternalRate;
    LONG m_nDataLen;
    LONG m_nInChannels;
    LONG m_nBlockPhase;
    LONG m_nFill;
    float *m_pInAccum[QRV_MAX_CHANNELS];
    float *m_pOutBlock[QRV_MAX_CHANNELS];
    LONG m_nSrcMode;
    LONG m_nSrcDir;
    LONG m_nSrcFactor;
    CQrvSrc *m_pSrc[QRV_MAX_CHANNELS];
    float *m_pWorkIn[QRV_MAX_CHANNELS];
    float *m_pWorkOut[QRV_MAX_CHANNELS];
    BOOLEAN m_bReady;
};

class CQrvHeadphoneApp final : public CQrvAudioApp
{
  public:
    CQrvHeadphoneApp();
    ~CQrvHeadphoneApp();
    void ProcessBlock(float *const *ppOut, LONG lOutCount, float *const *ppIn, LONG lInCount, LONG lLength) override;
    void Reset() override;
    BOOLEAN IsProcessorReady() override;
    CHeadphoneFir *GetFir()
    {
        return &m_Fir;
    }

  private:
    CHeadphoneFir m_Fir;
};

// ---------------------------------------------------------------------------
// CQrvEffect: settings front. Set A applies while cross-talk cancellation is
// off, set B while it is on; a setter of the inactive set only stores.
// ---------------------------------------------------------------------------
LONG AngleCode(LONG lFlag, LONG lIndex);
LONG RoomTypeOfSetting(LONG lRoomSetting);
void QrvDownmix(float *const *ppOut, LONG lOutCount, float *const *ppIn, LONG lInCount, LONG lFrames, float fDivisor);
void StereoDownmix(float *const *ppOut, float *const *ppIn, LONG lInCount, LONG lFrames, float fDivisor);
void ChannelCopy(float *const *ppDst, LONG lDstCount, float *const *ppSrc, LONG lSrcCount, LONG lFrames);

class CQrvEffect : public CPoolObject
{
  public:
    CQrvEffect();
    virtual ~CQrvEffect();

    void SetEnable(LONG v);
    void SetCtcEnable(LONG v);
    void SetCtcAngleIndex(LONG i);
    void SetAngleA(LONG a);
    void SetAngleB(LONG a);
    void SetFlagA(LONG f);
    void SetFlagB(LONG f);
    void SetRoomA(LONG r);
    void SetRoomB(LONG r);
    LONG GetCtcEnable() const
    {
        return m_bCtcOn;
    }
    LONG GetRoomA() const
    {
        return m_nRoomA;
    }
    LONG GetRoomB() const
    {
        return m_nRoomB;
    }
    LONG GetFlagA() const
    {
        return m_bFlagA;
    }
    LONG GetFlagB() const
    {
        return m_bFlagB;
    }
    LONG Reinit(const WAVEFORMATEX *pFormat);
    void Process(float *const *ppChannels, LONG lFrames);

    // The core, for diagnostics and tests (null when its allocation failed).
    CQrvHeadphoneApp *GetCore()
    {
        return m_pCore;
    }

  private:
    void SelectA();
    void SelectB();

    CQrvHeadphoneApp *m_pCore;
    LONG m_bCtcOn;
    LONG m_bEnable;
    LONG m_nRoomB;
    LONG m_nRoomA;
    LONG m_nAngleB;
    LONG m_nAngleA;
    LONG m_nCtcAngle;
    LONG m_bFlagB;
    LONG m_bFlagA;
};
