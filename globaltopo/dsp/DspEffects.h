// Level processor and tapped-delay filter: the two stand-alone processors
// that the family-7241 effect nodes run on their per-channel float buffers.
//
// Neither class takes a lock. The owning node serialises its calls: setters
// run at passive level during its initialisation and format change, Process
// at up to DISPATCH_LEVEL under the node's lock. Nothing is allocated after
// Init, and Process never touches memory it did not allocate at Init.
#pragma once

#include "platform/ks.h"
#include "platform/portcls.h"
#include "primitives/sp.h"

#define LEVEL_PROCESSOR_POOL_TAG 'LIVK' // "KVIL": the level processor object (allocated by its owner)
#define LEVEL_BUFFER_POOL_TAG 'sPSD'    // "DSPs": its per-channel buffers
#define TAPPED_DELAY_POOL_TAG 'PHoD'    // "DoHP": the tapped-delay filter object

#define LEVEL_BLOCK_FRAMES 128
#define LEVEL_MAX_CHANNELS 8
#define LEVEL_HISTORY_BLOCKS 200
#define LEVEL_LIMITER_WINDOW 20 // blocks seen by the limiter: the current one and the 19 before it
#define LEVEL_EQ_TAPS 101
#define LEVEL_EQ_GAIN_CAP 8.0f

// Read-only equaliser tables, symmetric around tap 50.
extern const float g_LevelEqTaps48k[LEVEL_EQ_TAPS];
extern const float g_LevelEqTapsOther[LEVEL_EQ_TAPS];

// ---------------------------------------------------------------------------
// CDspLevelProcessor: per-channel gain with smooth ramps and a peak limiter,
// in blocks of LEVEL_BLOCK_FRAMES with exactly one block of latency.
//
// Mode 0 limits: the target gain is the set gain, lowered so that the peak of
// the current block and the 19 before it stays at the threshold. A falling
// target is reached within the block (fast attack, so samples of the block in
// which a louder peak arrives may exceed the threshold while the gain ramps
// down); a rising one closes 128/10240 of the gap per block (slow release).
// The equaliser mode (never switched on by the driver) derives the target
// from the peaks of a 101-tap equaliser running beside the signal.
//
// At most LEVEL_MAX_CHANNELS channels of the stored format are processed; a
// format of 0 channels (or none set yet) processes nothing.
// ---------------------------------------------------------------------------
class CDspLevelProcessor : public CPoolObject
{
  public:
    CDspLevelProcessor();
    ~CDspLevelProcessor();

    BOOLEAN Init();
    void SetFormat(const WAVEFORMATEXTENSIBLE *pFormat);
    void SetMode(LONG lMode);
    void SetGain(float fGain);
    void SetThreshold(float fThreshold);
    void ResetState();
    void Flush();
    void Process(float *const *ppChannels, LONG lFrames);
    void FreeBuffers();

    // Read-only views for diagnostics and tests.
    float GetCurrentGain(ULONG ulChannel) const
    {
        return m_CurGain[ulChannel];
    }
    float GetTargetGain(ULONG ulChannel) const
    {
        return m_TargetGain[ulChannel];
    }
    float GetPeakMax(ULONG ulChannel) const
    {
        return m_PeakMax[ulChannel];
    }
    const float *GetEqTaps() const
    {
        return m_EqTaps;
    }

  private:
    ULONG ChannelCount() const;
    void InitEqFilters();
    void ProcessBlock();
    void ApplyRamp(ULONG ulChannel);
    static float BlockPeak(const float *pBuffer, LONG lFrames);
    void LimiterGain();
    void EqLimiterGain();

    WAVEFORMATEXTENSIBLE m_Format;
    float *m_pBlock[LEVEL_MAX_CHANNELS];
    float *m_pEqOut[LEVEL_MAX_CHANNELS];
    float *m_pInStage[LEVEL_MAX_CHANNELS];
    float *m_pOutStage[LEVEL_MAX_CHANNELS];
    LONG m_nInFill;
    LONG m_nOutFill;
    float m_SetGain[LEVEL_MAX_CHANNELS];
    float m_PrevSetGain[LEVEL_MAX_CHANNELS];
    float m_CurGain[LEVEL_MAX_CHANNELS];
    float m_TargetGain[LEVEL_MAX_CHANNELS];
    float m_PrevTarget[LEVEL_MAX_CHANNELS];
    float m_PeakMax[LEVEL_MAX_CHANNELS];
    float m_EqPeakMax[LEVEL_MAX_CHANNELS];
    float m_PeakHistory[LEVEL_MAX_CHANNELS][LEVEL_HISTORY_BLOCKS];
    float m_EqPeakHistory[LEVEL_MAX_CHANNELS][LEVEL_HISTORY_BLOCKS];
    float m_fThreshold;
    ULONG m_nHistoryIndex;
    LONG m_nSettle;
    LONG m_nEqMode;
    LONG m_bImmediate[LEVEL_MAX_CHANNELS];
    LONG m_bGainChanged;
    LONG m_bBuilt;
    float *m_pEqDelayLine[LEVEL_MAX_CHANNELS];
    SpFirState *m_pEqState[LEVEL_MAX_CHANNELS];
    UCHAR *m_pEqStateMemory[LEVEL_MAX_CHANNELS];
    float m_EqTaps[LEVEL_EQ_TAPS];
};

// ---------------------------------------------------------------------------
// CTappedDelayFilter: folds 5.1 and 7.1 into stereo with a small room: a
// four-line feedback delay network, seven sparse FIRs of early reflections
// and three-tap shaping of every direct feed, all in one circular delay
// memory laid out by a per-rate coefficient record. Outputs are clipped and
// quantised to 16 bits.
// ---------------------------------------------------------------------------
#define TAPPED_DELAY_MEMORY_FLOATS 7156
#define TAPPED_DELAY_RATE_CODES 18
#define TAPPED_DELAY_LINES 4
#define TAPPED_DELAY_SPARSE_FIRS 7
#define TAPPED_DELAY_OUTPUT_FEEDS 10

// Coefficient records indexed by rate code; null where no record exists.
struct TappedDelayRecord
{
    const float *pValues;
    ULONG ulCount;
};
extern const TappedDelayRecord g_TappedDelayRecords[TAPPED_DELAY_RATE_CODES];

class CTappedDelayFilter : public CPoolObject
{
  public:
    CTappedDelayFilter()
    {
    }
    void Init();
    void SetRate(ULONG ulSamplesPerSec, LONG lChannelCode);
    void Process(float *const *ppIn, float *const *ppOut, LONG lFrames);
    void Reset();

    // Rate code of a sample rate and the memory length of a record, as the
    // filter uses them (also for diagnostics and tests).
    static LONG RateCode(ULONG ulSamplesPerSec);
    static LONG RecordLength(LONG lRateCode);
    LONG GetRateCode() const
    {
        return m_nRateCode;
    }
    LONG GetChannelCode() const
    {
        return m_nChannelCode;
    }
    LONG GetDelayLength() const
    {
        return m_nDelayLength;
    }

  private:
    // The record unpacked into offsets from the write position and gains.
    struct Layout
    {
        LONG lPoints;                        // interpolation points n
        LONG lLineWrite[TAPPED_DELAY_LINES]; // where z_j is written
        LONG lLineRead[TAPPED_DELAY_LINES];  // offset of z_j(t - D_j - 1)
        const float *pLineGains[TAPPED_DELAY_LINES];
        const float *pInject;   // g0..g7
        const float *pHighPass; // h0..h4
        const float *pDirect;   // e0..e10
        const float *pFeeds;    // six (p, q) pairs
        LONG lFirTaps[TAPPED_DELAY_SPARSE_FIRS];
        LONG lFirWrite[TAPPED_DELAY_SPARSE_FIRS];
        const float *pFirCoeffs[TAPPED_DELAY_SPARSE_FIRS];
        const float *pSumGains;                   // a_k then b_k
        const float *pOutGains;                   // 15 left then 15 right
        const float *pMatrix[TAPPED_DELAY_LINES]; // the four rows
        LONG lHighPassBase;
        LONG lFeedBase;
        LONG lLength;
    };
    static BOOLEAN BuildLayout(LONG lRateCode, Layout *pLayout);
    BOOLEAN TakeOverRequest();
    void ClearMemory();

    LONG m_nRateCode;
    LONG m_nChannelCode;
    LONG m_nReqRateCode;
    LONG m_nReqChannelCode;
    LONG m_nDelayLength;
    float *m_pStart;
    float *m_pWrite;
    float m_Memory[TAPPED_DELAY_MEMORY_FLOATS];
    Layout m_Layout;
};
