// USB Audio Class 2.0 entities: feature units with bit-pair controls and
// RANGE blocks, clock sources, selector, mixer and extension units, and the
// terminals with their clock links and connector controls.
#pragma once

#include "control/UacUnits.h"

#define UAC2_ENTITY_POOL_TAG '2CAU' // "UAC2" entities
#define UAC2_UNIT_POOL_TAG '02AU'   // "UA20" control nodes, unit buffers, vendor map

#define UAC2_CS_INTERFACE 0x24
#define UAC2_HEADER 0x01
#define UAC2_INPUT_TERMINAL 0x02
#define UAC2_OUTPUT_TERMINAL 0x03
#define UAC2_MIXER_UNIT 0x04
#define UAC2_SELECTOR_UNIT 0x05
#define UAC2_FEATURE_UNIT 0x06
#define UAC2_EXTENSION_UNIT 0x09
#define UAC2_CLOCK_SOURCE 0x0A
#define UAC2_PROTOCOL 0x20

#define UAC2_CUR 0x01
#define UAC2_RANGE 0x02
#define UAC2_MEM 0x03

#define FU_INPUT_GAIN_PAD 12
#define FU2_SOFT_VOLUME 130
#define FU2_VENDOR_SWITCH 144

// A clock node keeps at most this many rates; a longer list keeps its first.
#define UAC2_MAX_CLOCK_RATES CLOCK_MAX_RATES

// ITerminalClockLink: the clock source a terminal runs on.
DEFINE_GUIDSTRUCT_INLINE(IID_ITerminalClockLink, 0xE2FABFB5, 0xCA88, 0x4F28, 0xAF, 0xF8, 0x48, 0x50, 0x5F, 0xDC, 0x23,
                         0x4B);
DECLARE_INTERFACE_(ITerminalClockLink, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetClockSourceId)(ULONG * pulId) PURE;
};

// ---------------------------------------------------------------------------
// Units and the clock source.
// ---------------------------------------------------------------------------
class CUac2FeatureUnit : public CUacEntity, public IUnitBooleanRequests, public IUnitLevelRequests
{
  public:
    DECLARE_STD_UNKNOWN();
    CUac2FeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : CUacEntity(pUnknownOuter, ulIndex), m_pVendorMap(NULL), m_ulVendorEntries(0)
    {
    }
    ~CUac2FeatureUnit() override;

    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;
    STDMETHODIMP GetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR *pucValue) override;
    STDMETHODIMP SetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue) override;
    STDMETHODIMP GetChannelCount(ULONG ulSelector, ULONG *pulCount) override;
    STDMETHODIMP GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue) override;
    STDMETHODIMP SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue) override;
    STDMETHODIMP GetLevelRange(ULONG ulSelector, LONG *plMaximum, LONG *plMinimum, LONG *plStep) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice);
    void ReadVendorControlMap();

  protected:
    BOOLEAN IsFeatureUnit() const;
    LONG LogicalChannels() const;
    // Bits of the pair (bit 0 readable, bit 1 programmable) of a selector on
    // a channel of the descriptor, or of the vendor map for vendor selectors.
    ULONG PairBits(ULONG ulSelector, ULONG ulChannel) const;
    BOOLEAN IsControlSupported(ULONG ulSelector) const;
    NTSTATUS AddressChannel(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, USHORT *pusValue);
    template <class T> NTSTATUS CreateNode(ULONG ulId, ULONG ulSelector, PDEVICE_OBJECT pFdo, BOOLEAN bRequired);

    UCHAR *m_pVendorMap;      // the map's entries (32-bit bitmaps), master first
    ULONG m_ulVendorEntries;
};

class CUac2ClockSource : public CUacEntity, public IClockSource
{
  public:
    DECLARE_STD_UNKNOWN();
    CUac2ClockSource(PUNKNOWN pUnknownOuter, ULONG ulIndex) : CUacEntity(pUnknownOuter, ulIndex)
    {
    }
    STDMETHODIMP GetRates(LONG *plCount, ULONG *pulRates) override;
    STDMETHODIMP GetRateCount(LONG *plCount) override;
    STDMETHODIMP SetSampleRate(ULONG ulRate) override;
    STDMETHODIMP GetSampleRate(ULONG *pulRate) override;
    STDMETHODIMP IsClockValid(BOOLEAN *pbValid) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice);
};

class CUac2SelectorUnit : public CUacEntity, public ISelectorControl
{
  public:
    DECLARE_STD_UNKNOWN();
    CUac2SelectorUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex) : CUacEntity(pUnknownOuter, ulIndex)
    {
    }
    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;
    STDMETHODIMP GetPosition(ULONG *pulPosition) override;
    STDMETHODIMP SetPosition(ULONG ulPosition) override;
    STDMETHODIMP GetInputCount(ULONG *pulCount) override;
    STDMETHODIMP AddListener(IProcessorBinding *pListener) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice);

  protected:
    BOOLEAN IsSelectorUnit() const;
};

// Mixer and extension units: one sum node.
class CUac2GenericUnit : public CUacEntity
{
  public:
    CUac2GenericUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex) : CUacEntity(pUnknownOuter, ulIndex)
    {
    }
    NTSTATUS ParseMixer(IAudioHal *pDevice);
    NTSTATUS ParseExtension(IAudioHal *pDevice);

  protected:
    NTSTATUS ParseSumUnit(IAudioHal *pDevice, ULONG ulNodeType, ULONG ulPinsOffset);
};

// ---------------------------------------------------------------------------
// Terminals.
// ---------------------------------------------------------------------------
class CUac2InputTerminal : public CUacEntity, public ITerminalInfo, public ITerminalClockLink
{
  public:
    DECLARE_STD_UNKNOWN();
    CUac2InputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : CUacEntity(pUnknownOuter, ulIndex), m_ulJackCount(0), m_pJacks(NULL)
    {
    }
    ~CUac2InputTerminal() override;

    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;
    STDMETHODIMP GetKind(ULONG *pulKind) override;
    STDMETHODIMP GetTypeCount(ULONG *pulCount) override;
    STDMETHODIMP GetTypes(ULONG *pulTypes) override;
    STDMETHODIMP SelectType(ULONG ulType) override;
    STDMETHODIMP GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetTerminalRecord(EndpointCaps *pRecord) override;
    STDMETHODIMP GetClockSourceId(ULONG *pulId) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice);

  protected:
    USHORT TerminalType() const;
    BOOLEAN HasConnector() const;

    ULONG m_ulJackCount;
    JackRecord *m_pJacks;
};

class CUac2OutputTerminal : public CUacEntity, public ITerminalInfo, public ITerminalClockLink
{
  public:
    DECLARE_STD_UNKNOWN();
    CUac2OutputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : CUacEntity(pUnknownOuter, ulIndex), m_ulCurrentType(0), m_ulTypeCount(0), m_pulTypes(NULL),
          m_pusRawTypes(NULL), m_pulJackCounts(NULL), m_ppJacks(NULL)
    {
    }
    ~CUac2OutputTerminal() override;

    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;
    STDMETHODIMP GetKind(ULONG *pulKind) override;
    STDMETHODIMP GetTypeCount(ULONG *pulCount) override;
    STDMETHODIMP GetTypes(ULONG *pulTypes) override;
    STDMETHODIMP SelectType(ULONG ulType) override;
    STDMETHODIMP GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetTerminalRecord(EndpointCaps *pRecord) override;
    STDMETHODIMP GetClockSourceId(ULONG *pulId) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice);

    NTSTATUS BuildOutputNodes(USHORT usOwnType);
    NTSTATUS ReadOutputList(ULONG ulIndex);

  protected:
    USHORT TerminalType() const;
    BOOLEAN HasConnector() const;
    NTSTATUS AllocOutputArrays(ULONG ulCount);
    void SaveCurrentType();
    void RefreshNodesOfType(ULONG ulNodeType, BOOLEAN bFirstOnly, ULONG *pulNodeId, BOOLEAN *pbRefreshed);

    ULONG m_ulCurrentType;
    ULONG m_ulTypeCount;
    ULONG *m_pulTypes;
    USHORT *m_pusRawTypes;
    ULONG *m_pulJackCounts;
    JackRecord **m_ppJacks;
    CMutexLock m_Lock; // the current type between a selection and a device report
};

// Entity creation routines of the UAC2 AudioControl parse.
NTSTATUS CreateUac2InputTerminal(CUac2InputTerminal *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                 IAudioHal *pParseDevice);
NTSTATUS CreateUac2OutputTerminal(CUac2OutputTerminal *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                  IAudioHal *pParseDevice);
NTSTATUS CreateUac2MixerUnit(CUac2GenericUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                             IAudioHal *pParseDevice);
NTSTATUS CreateUac2SelectorUnit(CUac2SelectorUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                IAudioHal *pParseDevice);
NTSTATUS CreateUac2FeatureUnit(CUac2FeatureUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                               IAudioHal *pParseDevice);
NTSTATUS CreateUac2ExtensionUnit(CUac2GenericUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                 IAudioHal *pParseDevice);
NTSTATUS CreateUac2ClockSource(CUac2ClockSource *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                               IAudioHal *pParseDevice);

// The UAC2 AudioControl parse of a family (its ParseControlInterface).
class CUac2Device;
NTSTATUS ParseUac2AudioControl(CUac2Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength);
