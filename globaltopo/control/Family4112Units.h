// The AudioControl entities of family 4112. The family parses its
// AudioControl interface with the shared walk and chooses its classes by
// subtype, unit or terminal id and the device's vendor and product ids:
// - feature units whose levels follow the chip's curves (main, triple gain,
//   table), whose mute is done in software, forced by the headphone jack,
//   or shown on the mute LED, and a switch that drives an LED;
// - controls whose software processors act only while the output type is
//   S/PDIF, or while a selector stands at their input;
// - a recording selector whose inputs sit at fixed device positions;
// - output terminal 3, which offers speakers, headphones and S/PDIF,
//   routes the chip through its registers on a change and describes its
//   jacks from fixed tables; input terminals that read no jack list.
// Entities and nodes are built at passive level during the start. Every
// object of the family comes from non-paged pool with the family's tag.
#pragma once

#include "control/UacUnits.h"
#include "core/Family4112Device.h"

#define F4112_POOL_TAG '2114' // "4112"

// The chip's level table: {reported, device} in 1/256 dB, the device
// column in steps of -1 dB from 0 to -37 dB.
#define LEVEL_MAP_4112_ROWS 38
extern const SHORT LEVEL_MAP_4112[LEVEL_MAP_4112_ROWS][2];

// The curves as functions of a level (16.16 dB) or a device value (1/256
// dB); 32-bit arithmetic, divisions truncate toward zero. The table's
// device-to-level direction maps a value above step i to the level of step
// i - 1 (a value at or below the last step stays itself); its
// level-to-device direction takes the first step whose level the request
// reaches.
LONG Main4112ToLevel(LONG lLevel);
LONG Main4112ToDevice(LONG lLevel);
LONG TripleGain4112ToLevel(LONG lLevel);
LONG TripleGain4112ToDevice(LONG lLevel);
LONG Table4112ToReported(LONG lDevice);
LONG Table4112ToDevice(LONG lReported);

// ---------------------------------------------------------------------------
// Feature units
// ---------------------------------------------------------------------------
// A control size of 1 or 2 and a descriptor that holds the master's entry
// (else STATUS_UNSUCCESSFUL): every bmaControls entry read lies inside it.
NTSTATUS Check4112FeatureUnit(const CUacEntity *pEntity, ULONG ulControlSize);

// Units 2, 8 and 15: the main curve (device x 3 above 0 dB, x 3/8 below).
class C4112MainFeatureUnit : public CUac1FeatureUnit
{
  public:
    C4112MainFeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = F4112_POOL_TAG)
        : CUac1FeatureUnit(pUnknownOuter, ulIndex, ulUnitPoolTag)
    {
    }
    STDMETHODIMP GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue) override;
    STDMETHODIMP SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue) override;
    STDMETHODIMP GetLevelRange(ULONG ulSelector, LONG *plMaximum, LONG *plMinimum, LONG *plStep) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;

  protected:
    // The request channel of a range: the first of channels 1..count with
    // the control, else the master.
    NTSTATUS RangeValue(ULONG ulSelector, USHORT *pusValue);
    // GET_MAX, GET_MIN, GET_RES in two bytes: the raw device values.
    NTSTATUS ReadRawRange(ULONG ulSelector, USHORT usValue, LONG *plMaximum, LONG *plMinimum);
};

// Units 9 and 11 (11 on devices other than 0x1E7D:0x3750): the triple-gain
// curve (device x 3 above 0 dB, x 3/2 below).
class C4112TripleGainFeatureUnit : public C4112MainFeatureUnit
{
  public:
    C4112TripleGainFeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex) : C4112MainFeatureUnit(pUnknownOuter, ulIndex)
    {
    }
    STDMETHODIMP GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue) override;
    STDMETHODIMP SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue) override;
    STDMETHODIMP GetLevelRange(ULONG ulSelector, LONG *plMaximum, LONG *plMinimum, LONG *plStep) override;
};

// Units 2, 8 and 15 of device 0xE17A:0x0A81: the mute acts in software
// only (the device's mute byte is never written); a device volume.
class C4112SoftMuteFeatureUnit : public C4112MainFeatureUnit
{
  public:
    C4112SoftMuteFeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex) : C4112MainFeatureUnit(pUnknownOuter, ulIndex)
    {
    }
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;
};

// Units 2, 8 and 15 of device 0x28DA:0x268E: the UAC1 nodes, then an LED
// switch node (its creation routine adds it).
class C4112SwitchFeatureUnit : public C4112MainFeatureUnit
{
  public:
    C4112SwitchFeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex) : C4112MainFeatureUnit(pUnknownOuter, ulIndex)
    {
    }
};

// Unit 11 of device 0x1E7D:0x3750: the jack-polling thread can force its
// mute. The device's mute byte is the requested mute OR the forced one;
// other on/off selectors are sent and read as they are. The requested mute,
// the forced state and their sending are kept together under the unit's
// lock, so that a property request and the polling thread each send a
// consistent byte (the last writer wins).
class C4112JackMuteFeatureUnit : public C4112TripleGainFeatureUnit
{
  public:
    C4112JackMuteFeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : C4112TripleGainFeatureUnit(pUnknownOuter, ulIndex), m_bJackState(0), m_bRequestedMute(0)
    {
    }
    // On the master (index 0) only.
    STDMETHODIMP GetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR *pucValue) override;
    STDMETHODIMP SetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue) override;
    // 1 forces the mute, 0 releases it; the device byte is sent again.
    NTSTATUS SetJackState(UCHAR ucState);

  protected:
    NTSTATUS SendMaster(ULONG ulSelector, UCHAR ucValue);

    CMutexLock m_JackLock;
    _Guarded_by_(m_JackLock) UCHAR m_bJackState;
    _Guarded_by_(m_JackLock) UCHAR m_bRequestedMute;
};

// Unit 13, the playback unit: the table curve; its mute lights the mute
// LED through register 1 when "NeedMuteLED" is set ("ReverseMuteLED" = 1
// inverts it); software mute and gain that act while S/PDIF is current.
class C4112MuteLedFeatureUnit : public CUac1FeatureUnit
{
  public:
    C4112MuteLedFeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : CUac1FeatureUnit(pUnknownOuter, ulIndex, F4112_POOL_TAG), m_bNeedMuteLed(0), m_bReverseMuteLed(0),
          m_pFamily(NULL)
    {
    }
    STDMETHODIMP SetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue) override;
    STDMETHODIMP GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue) override;
    STDMETHODIMP SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue) override;
    STDMETHODIMP GetLevelRange(ULONG ulSelector, LONG *plMaximum, LONG *plMinimum, LONG *plStep) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;

    // The family and the LED settings, before the parse.
    void SetFamily(C4112Device *pFamily, UCHAR ucNeedMuteLed, UCHAR ucReverseMuteLed)
    {
        m_pFamily = pFamily;
        m_bNeedMuteLed = ucNeedMuteLed;
        m_bReverseMuteLed = ucReverseMuteLed;
    }

  protected:
    // GET_CUR or SET_CUR of a level on the channel at the index.
    NTSTATUS TransferTableLevel(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, UCHAR *pData, ULONG ulBytes);

    UCHAR m_bNeedMuteLed;
    UCHAR m_bReverseMuteLed;
    C4112Device *m_pFamily; // no reference: the family owns the unit
};

// Unit 16: a mute only, in software, while the recording selector stands
// at the unit's input.
class C4112MuteOnlyFeatureUnit : public CUac1FeatureUnit
{
  public:
    C4112MuteOnlyFeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : CUac1FeatureUnit(pUnknownOuter, ulIndex, F4112_POOL_TAG)
    {
    }
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;
};

// ---------------------------------------------------------------------------
// Terminals and the selector
// ---------------------------------------------------------------------------
class C4112InputTerminal : public CUac1InputTerminal
{
  public:
    C4112InputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : CUac1InputTerminal(pUnknownOuter, ulIndex, F4112_POOL_TAG)
    {
    }

  protected:
    NTSTATUS ReadJackList() override
    {
        return STATUS_SUCCESS;
    }
};

#define F4112_MAX_OUTPUT_TYPES 3

// Output terminal 3: speakers always, headphones and S/PDIF by the
// family's switches. A type change writes the routing registers and is
// saved as "UACUnit03"; the jacks come from fixed tables.
class C4112OutputTerminal : public CUac1OutputTerminal
{
  public:
    C4112OutputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : CUac1OutputTerminal(pUnknownOuter, ulIndex, F4112_POOL_TAG), m_ulListCount(0), m_pFamily(NULL)
    {
        m_ulCurrentType = EndpointSpeaker;
    }
    STDMETHODIMP GetKind(ULONG *pulKind) override;
    STDMETHODIMP GetTypeCount(ULONG *pulCount) override;
    STDMETHODIMP GetTypes(ULONG *pulTypes) override;
    STDMETHODIMP SelectType(ULONG ulType) override;
    STDMETHODIMP GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP OnControlChanged(ULONG ulContext, ULONG ulValue, ULONG *pulNodeId) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;

    // The type list from the family's switches (before the parse).
    void SetFamily(C4112Device *pFamily);
    // The routing registers of the current type (none outside 1 to 3).
    void WriteRouting();

  protected:
    BOOLEAN IsListed(ULONG ulType) const;

    ULONG m_aulTypes[F4112_MAX_OUTPUT_TYPES];
    ULONG m_ulListCount;
    C4112Device *m_pFamily; // no reference
};

// The recording selector: input k (1 to 7) sits at a fixed device position
// by its source (microphone 8 -> 1, line 15 -> 2, S/PDIF 16 -> 3, stereo
// mix 2 -> 4). An input without a position is never sent.
#define F4112_POSITION_MAP_ENTRIES 8
class C4112SelectorUnit : public CUac1SelectorUnit
{
  public:
    C4112SelectorUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex) : CUac1SelectorUnit(pUnknownOuter, ulIndex, F4112_POOL_TAG)
    {
        RtlZeroMemory(m_abPositionMap, sizeof(m_abPositionMap));
    }
    STDMETHODIMP GetPosition(ULONG *pulPosition) override;
    STDMETHODIMP SetPosition(ULONG ulPosition) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;

  protected:
    UCHAR m_abPositionMap[F4112_POSITION_MAP_ENTRIES];
};

// ---------------------------------------------------------------------------
// Control nodes with software processors
// ---------------------------------------------------------------------------
// The format tag of a stream: wFormatTag, or the subformat's for an
// extensible format.
USHORT StreamFormatTag(const WAVEFORMATEXTENSIBLE *pFormat);
#define F4112_MAX_CHANNELS 8 // channel buffers of the effect chain
#define F4112_SPDIF_TYPE EndpointSpdif

// The processor interface a family control adds. Process is the control's;
// the rest succeed without doing anything.
class C4112ProcessorBase : public IStreamProcessor
{
  public:
    STDMETHODIMP Reserved1() override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP Reserved2() override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP SetFormat(PWAVEFORMATEXTENSIBLE) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Flush() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Reset(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override
    {
        return STATUS_SUCCESS;
    }
};

// Mute of units 2, 8 and 15 on 0xE17A:0x0A81: a set caches and saves the
// value and sends nothing; the processor silences the stream while channel
// 0's value is set.
class C4112SoftMuteControl : public CMuteControl, public C4112ProcessorBase
{
  public:
    DECLARE_STD_UNKNOWN();
    C4112SoftMuteControl(PUNKNOWN pUnknownOuter, ULONG ulId) : CMuteControl(pUnknownOuter, ulId)
    {
    }
    STDMETHODIMP SetValue(ULONG ulChannel, UCHAR ucValue) override;
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;
};

// Mute of unit 13: the device's mute, and a software mute while S/PDIF is
// the output type.
class C4112ActiveMuteControl : public CMuteControl, public C4112ProcessorBase
{
  public:
    DECLARE_STD_UNKNOWN();
    C4112ActiveMuteControl(PUNKNOWN pUnknownOuter, ULONG ulId) : CMuteControl(pUnknownOuter, ulId)
    {
    }
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;
};

// Volume of unit 13: the device's volume, and a software gain on PCM while
// S/PDIF is the output type. The linear gains follow the cached levels on
// every control path (init, set, output-type switch, refresh).
class C4112ActiveVolumeControl : public CVolumeControl, public C4112ProcessorBase
{
  public:
    DECLARE_STD_UNKNOWN();
    C4112ActiveVolumeControl(PUNKNOWN pUnknownOuter, ULONG ulId) : CVolumeControl(pUnknownOuter, ulId)
    {
        RtlZeroMemory(m_afLinearGain, sizeof(m_afLinearGain));
    }
    STDMETHODIMP SetValue(ULONG ulChannel, LONG lValue) override;
    STDMETHODIMP SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT pNotify) override;
    STDMETHODIMP RefreshFromDevice() override;
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;
    NTSTATUS InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo);

    float GetLinearGain(ULONG ulChannel) const
    {
        return ulChannel < F4112_MAX_CHANNELS ? m_afLinearGain[ulChannel] : 0.0f;
    }

  protected:
    // Gains of channels [first, first + count) from the cached levels.
    void UpdateGains(ULONG ulFirst, ULONG ulCount);

    float m_afLinearGain[F4112_MAX_CHANNELS];
};

// Mute of unit 16: a software mute bound to the recording selector; it
// silences the stream while the selector stands at the unit's input.
class C4112BoundMuteControl : public CMuteControl, public C4112ProcessorBase, public IProcessorBinding
{
  public:
    DECLARE_STD_UNKNOWN();
    C4112BoundMuteControl(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CMuteControl(pUnknownOuter, ulId), m_ulSelectorInput(0), m_ulSelectorPosition(0)
    {
    }
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;
    STDMETHODIMP OnSelectorChange(ULONG, ULONG) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetSelectorPosition(ULONG ulPosition) override
    {
        m_ulSelectorPosition = ulPosition;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetSelectorInput(ULONG ulInput) override
    {
        m_ulSelectorInput = ulInput;
        return STATUS_SUCCESS;
    }

  protected:
    ULONG volatile m_ulSelectorInput;
    ULONG volatile m_ulSelectorPosition;
};

// The LED switch of units 2, 8 and 15 on 0x28DA:0x268E: on writes 0x10,
// off 0x30 into register 1 (mask 0x30); a value the register refused is
// not kept.
class C4112LedSwitchControl : public CDeviceSwitchControl
{
  public:
    C4112LedSwitchControl(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CDeviceSwitchControl(pUnknownOuter, ulId), m_pFamily(NULL)
    {
    }
    STDMETHODIMP GetValue(ULONG ulChannel, UCHAR *pucValue) override;
    STDMETHODIMP SetValue(ULONG ulChannel, UCHAR ucValue) override;
    STDMETHODIMP OnStart() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP OnStop() override
    {
        return STATUS_SUCCESS;
    }
    NTSTATUS InitControl(IUacUnit *pUnit, PDEVICE_OBJECT pFdo, C4112Device *pFamily);

  protected:
    C4112Device *m_pFamily; // no reference
};

// ---------------------------------------------------------------------------
// Creation routines and the walk
// ---------------------------------------------------------------------------
DECLARE_CREATION_ROUTINE(Create4112FeatureUnit, CUac1FeatureUnit);
DECLARE_CREATION_ROUTINE(Create4112SwitchFeatureUnit, C4112SwitchFeatureUnit);
DECLARE_CREATION_ROUTINE(Create4112MuteLedFeatureUnit, C4112MuteLedFeatureUnit);
DECLARE_CREATION_ROUTINE(Create4112OutputTerminal, C4112OutputTerminal);

extern const UacControlPolicy F4112_CONTROL_POLICY;
// The family's walk: the shared walk with the family's classes, no generic
// vendor quirks, and a source naming no unit failing the parse.
NTSTATUS Parse4112AudioControl(C4112Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength);
