// Family 7241: stereo headsets offered as 8-channel endpoints. Two vendor
// controls of their feature units (selectors 139 and 140) switch effects the
// driver runs on the render stream: a delay effect that folds the surround
// channels into the room of a tapped-delay network, and headphone
// virtualisation. Each is a vendor control (its on/off byte sent to the
// device, cached and saved) and a stream processor of the render engine's
// effect chain.
//
// Locks: each node has an in-stack queued spin lock held across the whole of
// its Process (at up to DISPATCH_LEVEL) and around the effect calls of a
// setting change; nothing allocates and no registry value is touched under
// it. Init and SetFormat run at PASSIVE_LEVEL and allocate; SetFormat and
// SetValues of the headphone node are serialised by the node's mutex.
#pragma once

#include "common/QRV/QRV.h"
#include "control/UacUnits.h"
#include "dsp/dsp.h"

#define F7241_NODE_POOL_TAG '1427'   // "7241": the family's entities' nodes
#define F7241_BUFFER_POOL_TAG 'PHoD' // "DoHP": buffer tables, buffers, chains, the delay filter
#define F7241_EFFECT_POOL_TAG 'LIVK' // "KVIL": the virtualiser and the level processors

#define F7241_BLOCK_FRAMES 512     // the largest block the effect chain delivers; every buffer's length
#define F7241_MAX_CHANNELS 8       // buffers per table
#define F7241_WET_GAIN_5DB 1.7782f // the delay path's gain on channels 0 and 1
#define F7241_ANTI_DENORMAL 1e-12f

// The names the two nodes report.
DEFINE_GUIDSTRUCT_INLINE(NAME_7241_DELAY_NODE, 0xAC02E636, 0xCB62, 0x42EF, 0xA9, 0x7C, 0x5F, 0x4C, 0x1C, 0xDF, 0xEC,
                         0x13);
DEFINE_GUIDSTRUCT_INLINE(NAME_7241_HEADPHONE_NODE, 0xC7600B33, 0x1AA6, 0x4383, 0x91, 0x8D, 0x30, 0xD8, 0x48, 0xBB, 0xAD,
                         0x3E);

// What both effect nodes share: the buffer tables, the node lock and the
// crossfade between the effect path (wet) and the direct path (dry).
//
// Crossfade: at the start of each block the node takes the change flag the
// state setter raised. A block that starts a switch fades channels 0 and 1
// over 2F frames: switching on, the direct signal out over F frames, then
// the effect in over F; switching off, the effect out, then the direct
// signal in, then direct. A block shorter than 2F ends the fade early.
class C7241EffectNode : public CVendorControl
{
  public:
    C7241EffectNode(PUNKNOWN pUnknownOuter, ULONG ulId);
    ~C7241EffectNode() override;

    // The crossfade state: 1 steady, 2 switching on, 3 switching off.
    ULONG CrossfadeState() const
    {
        return m_ulCrossfade;
    }

  protected:
    // A table of F7241_MAX_CHANNELS zeroed buffers of F7241_BLOCK_FRAMES
    // floats: the table first, then each missing buffer. FALSE on the first
    // failed allocation (what was allocated stays for the destructor).
    static BOOLEAN AllocTable(float ***pppTable);
    static void FreeTable(float ***pppTable);
    // Takes the change flag (cleared) and moves the crossfade state.
    BOOLEAN TakeChange(BOOLEAN bEnabled);
    // Fades channels 0 and 1 of the selected table (ppOut) against the
    // direct path (ppDry) over fade length ulFade, then settles.
    void Crossfade(float *const *ppOut, float *const *ppDry, ULONG ulFrames, ULONG ulFade);
    // The node's spin lock in the form the caller's IRQL needs.
    void AcquireNodeLock(PKLOCK_QUEUE_HANDLE pHandle, BOOLEAN *pbAtDpc) _Acquires_lock_(*pHandle);
    void ReleaseNodeLock(PKLOCK_QUEUE_HANDLE pHandle, BOOLEAN bAtDpc) _Releases_lock_(*pHandle);
    // The state byte as the setter last wrote it.
    UCHAR ReadStateByte() const
    {
        return *static_cast<const volatile UCHAR *>(&m_ucState);
    }

    KSPIN_LOCK m_NodeLock;
    float **m_ppDry;
    float **m_ppWet;
};

// Selector 139: the tapped-delay filter on 5.1 and 7.1 streams, its output
// on channels 0 and 1 raised by 5 dB; channels 0 and 1 of the direct path
// are the plain stereo fold-down. Streams of other channel counts take the
// direct path.
class C7241DelayFxNode : public C7241EffectNode
{
  public:
    C7241DelayFxNode(PUNKNOWN pUnknownOuter, ULONG ulId);
    ~C7241DelayFxNode() override;

    // The vendor control's initialisation (its status is the result), then
    // the tables and the filter; a failed allocation leaves the node passing
    // audio through.
    NTSTATUS InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo);

    STDMETHODIMP SetFormat(PWAVEFORMATEXTENSIBLE pFormat) override;
    STDMETHODIMP Flush() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;
    STDMETHODIMP Reset(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;

    const CTappedDelayFilter *Filter() const
    {
        return m_pDelayFilter;
    }

  protected:
    // Takes a state change the setter made into the enable state Process uses.
    void LatchEnable();

    CTappedDelayFilter *m_pDelayFilter;
    LONG m_lLatchedEnable;
    BOOLEAN m_bFormatSet; // the filter has a rate: a stream was set up
};

// Selector 140: headphone virtualisation of up to 8 channels into channels 0
// and 1, with a room (0 to 2) and an angle variant (0 or 1) kept as two
// values and saved as "Unit<id>_0" and "Unit<id>_1". The stream is converted
// to the virtualiser's base rate (44.1 or 48 kHz) and back; the frames the
// conversion back produces beyond or short of the block are carried over.
class C7241HeadphoneFxNode : public C7241EffectNode
{
  public:
    C7241HeadphoneFxNode(PUNKNOWN pUnknownOuter, ULONG ulId);
    ~C7241HeadphoneFxNode() override;

    NTSTATUS InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo);

    // Values 0 (room) and 1 (angle variant). An index range outside the two
    // values, or no value, gives STATUS_INVALID_PARAMETER; SetValues refuses
    // a room outside 0 to 2 (neither applied nor kept nor saved) and fails
    // when no value of the call was taken.
    STDMETHODIMP GetValues(ULONG ulFirst, ULONG ulCount, ULONG *pulValues) override;
    STDMETHODIMP SetValues(ULONG ulFirst, ULONG ulCount, const ULONG *pulValues) override;

    STDMETHODIMP SetFormat(PWAVEFORMATEXTENSIBLE pFormat) override;
    STDMETHODIMP Flush() override;
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;
    STDMETHODIMP Reset(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;

    CQrvEffect *Effect() const
    {
        return m_pEffect;
    }
    ULONG BaseRate() const
    {
        return m_ulBaseRate;
    }
    ULONG CarriedFrames() const
    {
        return m_ulCarry;
    }

  protected:
    // Applies a room or angle variant to the virtualiser (under the node lock).
    void ApplyRoom(LONG lRoom);
    void ApplyAngleFlag(LONG lFlag);
    // Fits the m frames the conversion back produced to the block's frames.
    void MatchFrames(float *const *ppChannels, ULONG ulChannels, ULONG ulFrames, ULONG ulProduced);

    CQrvEffect *m_pEffect;
    WAVEFORMATEX m_QrvFormat;
    LONG m_Values[2];
    CDspLevelProcessor *m_pLevelWet;
    CDspLevelProcessor *m_pLevelDry;
    ULONG m_ulBaseRate;
    CDspNonInterleaveSrc *m_pSrcIn;
    CDspNonInterleaveSrc *m_pSrcOut;
    WAVEFORMATEXTENSIBLE m_InternalFormat;
    WAVEFORMATEXTENSIBLE m_FloatStreamFormat;
    WAVEFORMATEXTENSIBLE m_StreamFormatSet;
    ULONG m_ulChannels; // of the format set; 0 before one is
    float **m_ppCarry;
    ULONG m_ulCarry;
};

// The family's feature unit: the UAC1 unit whose parse makes the family's
// effect nodes for vendor selectors 139 and 140 of its vendor control map,
// after its level and on/off nodes. Its nodes carry the family's pool tag.
class C7241FeatureUnit : public CUac1FeatureUnit
{
  public:
    C7241FeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : CUac1FeatureUnit(pUnknownOuter, ulIndex, F7241_NODE_POOL_TAG)
    {
    }
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;
};

// The family's AudioControl walk: the UAC1 walk with every feature unit a
// C7241FeatureUnit and without the generic vendor quirks.
extern const UacControlPolicy F7241_CONTROL_POLICY;
NTSTATUS Parse7241AudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength);
