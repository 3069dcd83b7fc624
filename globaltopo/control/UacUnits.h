// The audio-control graph: the unit base shared by descriptor entities and
// control nodes, the control-node classes with their cached state, the
// concrete controls that talk to the device and keep values per output type,
// and the USB Audio Class 1.0 entities.
#pragma once

#include "core/core.h"

// Pool tags.
#define UNIT_SOURCE_POOL_TAG 'opoT'   // "Topo" source ids
#define ENTITY_POOL_TAG 'TAUA'        // "AUAT" descriptor copy, control list
#define BOOLEAN_VALUES_POOL_TAG 'gaTM' // "MTag"
#define LEVEL_VALUES_POOL_TAG 'gaTV'   // "VTag"
#define TERMINAL_NODE_POOL_TAG 'TreT'  // "TerT"
#define TERMINAL_INIT_POOL_TAG 'mreT'  // "Term"
#define SELECTOR_POOL_TAG 'TleS'       // "SelT"
#define MIXER_INIT_POOL_TAG 'xiMT'     // "TMix"
#define CLOCK_POOL_TAG 'colc'          // "cloc"
#define UAC1_UNIT_POOL_TAG '01AU'      // "UA10" control nodes, unit buffers
#define UAC1_ENTITY_POOL_TAG '1CAU'    // "UAC1" entities

// A source id that names no node: placeholders before the real ids arrive,
// and sources the parse could not resolve. Every lookup by id fails on it.
#define UAC_NO_SOURCE_ID 0xFFFFFFFF

// Terminal-type maps shared by the terminal parsers.
ULONG InputTerminalKind(ULONG ulTerminalType);
ULONG OutputTerminalKind(ULONG ulTerminalType);

// ---------------------------------------------------------------------------
// Unit base: id, node type and source ids behind the IUacUnit table I.
// ---------------------------------------------------------------------------
template <class I> class TUacUnit : public I, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    TUacUnit(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType);
    ~TUacUnit() override;

    STDMETHODIMP_(ULONG) GetId() override
    {
        return m_ulId;
    }
    STDMETHODIMP_(ULONG) GetNodeType() override
    {
        return m_ulNodeType;
    }
    STDMETHODIMP_(ULONG) GetSourceCount() override
    {
        return m_ulSourceCount;
    }
    STDMETHODIMP GetSourceIds(ULONG *pulCount, ULONG *pulIds) override;
    STDMETHODIMP ApplyValues() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP RefreshFromDevice() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP OnStart() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP OnStop() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetSourceIds(ULONG ulCount, const ULONG *pulIds) override;

    IUacUnit *AsUnit()
    {
        return static_cast<IUacUnit *>(this);
    }

  protected:
    void FreeSourceIds();

    ULONG m_ulId;
    ULONG m_ulNodeType;
    ULONG m_ulSourceCount;
    ULONG *m_pulSourceIds;
};

class CUacUnit : public TUacUnit<IUacUnit>
{
  public:
    CUacUnit(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType) : TUacUnit<IUacUnit>(pUnknownOuter, ulId, ulNodeType)
    {
    }
};

// ---------------------------------------------------------------------------
// Descriptor entities.
// ---------------------------------------------------------------------------
class CUacEntity : public TUacUnit<IUacEntity>
{
  public:
    CUacEntity(PUNKNOWN pUnknownOuter, ULONG ulIndex) : TUacUnit<IUacEntity>(pUnknownOuter, ulIndex, 0),
        m_pDevice(NULL), m_pDescriptor(NULL), m_pNodes(NULL)
    {
    }
    ~CUacEntity() override;

    STDMETHODIMP AttachDescriptor(const UCHAR *pDescriptor, IAudioHal *pDevice) override;
    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;

    NTSTATUS AddNode(IUacUnit *pNode);
    NTSTATUS GetNodeCount(ULONG *pulCount);
    NTSTATUS GetNode(ULONG ulIndex, IUacUnit **ppNode);
    NTSTATUS GetLastNodeId(ULONG *pulId);
    NTSTATUS ConnectSources(ULONG ulCount, const ULONG *pulIds);
    void ChainNodes();
    void ReleaseNodes();

    // The entity behind a unit of the family's unit list (which holds
    // entities only).
    static CUacEntity *FromUnit(IUacUnit *pUnit)
    {
        return static_cast<CUacEntity *>(static_cast<IUacEntity *>(pUnit));
    }
    IAudioHal *GetDevice() const
    {
        return m_pDevice;
    }
    const UCHAR *GetDescriptor() const
    {
        return m_pDescriptor;
    }
    // The descriptor's length (its first byte); 0 before AttachDescriptor.
    ULONG GetDescriptorLength() const
    {
        return m_pDescriptor ? m_pDescriptor[0] : 0;
    }

    // A synchronous control request of the entity: IN requests fill the
    // buffer and answer the bytes received through pulReceived.
    NTSTATUS SendRequest(USHORT usFunction, BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PVOID pBuffer, ULONG ulLength,
                         ULONG *pulReceived);
    // A fixed-size request: an IN reply shorter than asked counts as failed.
    NTSTATUS SendFixed(USHORT usFunction, BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PVOID pBuffer, ULONG ulLength);
    // Adds a created control node to the device's control list and to the entity.
    NTSTATUS AddControlNode(IUacUnit *pNode);
    // Creates the node of an input terminal (its capture endpoint record from
    // the device) with the given id and adds it; pool tag of the entity's class.
    NTSTATUS AddInputTerminalNode(IAudioHal *pDevice, ULONG ulNodeId, USHORT usTerminalType, ULONG ulPoolTag);

  protected:

    IAudioHal *m_pDevice;
    UCHAR *m_pDescriptor;
    CPtrList *m_pNodes;
};

// ---------------------------------------------------------------------------
// Control-node classes (cached state, no device access).
// ---------------------------------------------------------------------------
class CBooleanControlNode : public CUacUnit, public IBooleanControl, public IOutputTypeClient
{
  public:
    DECLARE_STD_UNKNOWN();
    CBooleanControlNode(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType)
        : CUacUnit(pUnknownOuter, ulId, ulNodeType), m_ulChannelCount(0), m_pucValues(NULL), m_ulOutputType(0)
    {
    }
    ~CBooleanControlNode() override;

    STDMETHODIMP GetValue(ULONG ulChannel, UCHAR *pucValue) override;
    STDMETHODIMP SetValue(ULONG ulChannel, UCHAR ucValue) override;
    STDMETHODIMP GetChannelCount(ULONG *pulCount) override;
    STDMETHODIMP Init(ULONG ulSourceId, ULONG ulChannelCount) override;
    STDMETHODIMP SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT pNotify) override;

    ULONG ChannelCount() const
    {
        return m_ulChannelCount;
    }

  protected:
    ULONG m_ulChannelCount;
    UCHAR *m_pucValues;
    ULONG m_ulOutputType;
};

#define DECLARE_TYPED_NODE(Class, Base, Type)                                                                         \
    class Class : public Base                                                                                         \
    {                                                                                                                 \
      public:                                                                                                         \
        Class(PUNKNOWN pUnknownOuter, ULONG ulId) : Base(pUnknownOuter, ulId, Type)                                   \
        {                                                                                                             \
        }                                                                                                             \
    };

DECLARE_TYPED_NODE(CMuteNode, CBooleanControlNode, UacNodeMute)
DECLARE_TYPED_NODE(CAgcNode, CBooleanControlNode, UacNodeAgc)
DECLARE_TYPED_NODE(CLoudnessNode, CBooleanControlNode, UacNodeLoudness)
DECLARE_TYPED_NODE(CVendorSwitchNode, CBooleanControlNode, UacNodeVendorSwitch)
DECLARE_TYPED_NODE(CDeviceSwitchNode, CBooleanControlNode, UacNodeDeviceSwitch)

class CLevelControlNode : public CUacUnit, public ILevelControl, public IOutputTypeClient
{
  public:
    DECLARE_STD_UNKNOWN();
    CLevelControlNode(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType)
        : CUacUnit(pUnknownOuter, ulId, ulNodeType), m_ulChannelCount(0), m_plValues(NULL), m_lMaximum(0),
          m_lMinimum(0), m_lStep(0), m_ulOutputType(0)
    {
    }
    ~CLevelControlNode() override;

    STDMETHODIMP GetValue(ULONG ulChannel, LONG *plValue) override;
    STDMETHODIMP SetValue(ULONG ulChannel, LONG lValue) override;
    STDMETHODIMP GetRange(LONG *plMaximum, LONG *plMinimum, LONG *plStep) override;
    STDMETHODIMP GetChannelCount(ULONG *pulCount) override;
    STDMETHODIMP Init(ULONG ulSourceId, ULONG ulChannelCount, LONG lMaximum, LONG lMinimum, LONG lStep) override;
    STDMETHODIMP SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT pNotify) override;

    ULONG ChannelCount() const
    {
        return m_ulChannelCount;
    }

  protected:
    ULONG m_ulChannelCount;
    LONG *m_plValues;
    LONG m_lMaximum;
    LONG m_lMinimum;
    LONG m_lStep;
    ULONG m_ulOutputType;
};

DECLARE_TYPED_NODE(CVolumeNode, CLevelControlNode, UacNodeVolume)
DECLARE_TYPED_NODE(CInputGainPadNode, CLevelControlNode, UacNodeInputGainPad)
DECLARE_TYPED_NODE(CBassNode, CLevelControlNode, UacNodeBass)
DECLARE_TYPED_NODE(CMidNode, CLevelControlNode, UacNodeMid)
DECLARE_TYPED_NODE(CTrebleNode, CLevelControlNode, UacNodeTreble)

#define TERMINAL_MAX_TYPES 5

class CTerminalNode : public CUacUnit, public ITerminalInfo
{
  public:
    DECLARE_STD_UNKNOWN();
    CTerminalNode(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType);
    ~CTerminalNode() override;

    STDMETHODIMP GetKind(ULONG *pulKind) override;
    STDMETHODIMP GetTypeCount(ULONG *pulCount) override;
    STDMETHODIMP GetTypes(ULONG *pulTypes) override;
    STDMETHODIMP SelectType(ULONG ulType) override;
    STDMETHODIMP GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetTerminalRecord(EndpointCaps *pRecord) override;

  protected:
    // Takes the type list and jacks (Init of the derived nodes).
    NTSTATUS SetTypesAndJacks(ULONG ulTypeCount, const ULONG *pulTypes, ULONG ulJackCount, const JackRecord *pJacks);
    // Replaces the jack records with those of the entity (the jack refresh).
    NTSTATUS ReloadJacks(ITerminalInfo *pTerminal, ULONG ulTypeIndex);

    ULONG m_ulTypeCount;
    ULONG *m_pulTypes;
    ULONG m_ulKind;
    ULONG m_ulJackCount;
    EndpointCaps m_Record;
    JackRecord *m_pJacks;
    CMutexLock m_Lock; // guards the jack array against its replacement
};

class CInputTerminalNode : public CTerminalNode
{
  public:
    CInputTerminalNode(PUNKNOWN pUnknownOuter, ULONG ulId) : CTerminalNode(pUnknownOuter, ulId, UacNodeInputTerminal)
    {
    }
    NTSTATUS Init(ULONG ulTypeCount, const ULONG *pulTypes, ULONG ulJackCount, const JackRecord *pJacks);
};

class COutputTerminalNode : public CTerminalNode
{
  public:
    COutputTerminalNode(PUNKNOWN pUnknownOuter, ULONG ulId) : CTerminalNode(pUnknownOuter, ulId, UacNodeOutputTerminal)
    {
    }
    NTSTATUS Init(ULONG ulSourceId, ULONG ulTypeCount, const ULONG *pulTypes, ULONG ulJackCount,
                  const JackRecord *pJacks);
};

class CSumNode : public CTerminalNode, public ISumNodeBypass
{
  public:
    DECLARE_STD_UNKNOWN();
    CSumNode(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CTerminalNode(pUnknownOuter, ulId, UacNodeSum), m_bBypassed(FALSE), m_ulInputCount(0)
    {
    }
    STDMETHODIMP SetSourceIds(ULONG ulCount, const ULONG *pulIds) override;
    STDMETHODIMP SetBypass(BOOLEAN bBypass) override;

  protected:
    BOOLEAN m_bBypassed;
    ULONG m_ulInputCount;
};

class CSelectorNode : public CUacUnit, public ISelectorControl
{
  public:
    DECLARE_STD_UNKNOWN();
    CSelectorNode(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CUacUnit(pUnknownOuter, ulId, UacNodeSelector), m_ulPosition(1), m_pListeners(NULL)
    {
    }
    ~CSelectorNode() override;

    STDMETHODIMP SetSourceIds(ULONG ulCount, const ULONG *pulIds) override;
    STDMETHODIMP GetPosition(ULONG *pulPosition) override;
    STDMETHODIMP SetPosition(ULONG ulPosition) override;
    STDMETHODIMP GetInputCount(ULONG *pulCount) override;
    STDMETHODIMP AddListener(IProcessorBinding *pListener) override;

  protected:
    ULONG m_ulPosition;
    CPtrList *m_pListeners;
};

class COutputSelectorNode : public CUacUnit, public IOutputSelector
{
  public:
    DECLARE_STD_UNKNOWN();
    COutputSelectorNode(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CUacUnit(pUnknownOuter, ulId, UacNodeOutputSelect), m_ulTypeCount(0), m_pulTypes(NULL), m_ulCurrentType(0),
          m_ulTypeChanged(0), m_pClients(NULL)
    {
    }
    ~COutputSelectorNode() override;

    STDMETHODIMP GetKind(ULONG *pulType) override;
    STDMETHODIMP GetTypeCount(ULONG *pulCount) override;
    STDMETHODIMP GetTypes(ULONG *pulTypes) override;
    STDMETHODIMP SelectType(ULONG ulType) override;
    STDMETHODIMP_(ULONG) IsTypeChanged() override
    {
        return m_ulTypeChanged;
    }
    STDMETHODIMP ClearTypeChanged() override
    {
        m_ulTypeChanged = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP AddClient(IOutputTypeClient *pClient) override;
    STDMETHODIMP Init(ULONG ulSourceId, ULONG ulTypeCount, const ULONG *pulTypes) override;

  protected:
    BOOLEAN IsListed(ULONG ulType) const;

    ULONG m_ulTypeCount;
    ULONG *m_pulTypes;
    ULONG m_ulCurrentType;
    ULONG volatile m_ulTypeChanged;
    CPtrList *m_pClients;
};

#define CLOCK_MAX_RATES 30

class CClockNode : public CUacUnit, public IClockSource
{
  public:
    DECLARE_STD_UNKNOWN();
    CClockNode(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CUacUnit(pUnknownOuter, ulId, UacNodeClock), m_lRateCount(0), m_pulRates(NULL), m_ulCurrentRate(0)
    {
    }
    ~CClockNode() override;

    STDMETHODIMP GetRates(LONG *plCount, ULONG *pulRates) override;
    STDMETHODIMP GetRateCount(LONG *plCount) override;
    STDMETHODIMP SetSampleRate(ULONG ulRate) override;
    STDMETHODIMP GetSampleRate(ULONG *pulRate) override;
    STDMETHODIMP IsClockValid(BOOLEAN *pbValid) override;
    NTSTATUS Init(ULONG ulRateCount, const ULONG *pulRates);

  protected:
    LONG m_lRateCount;
    ULONG *m_pulRates;
    ULONG m_ulCurrentRate;
};

class CVendorNode : public CUacUnit, public IVendorNode
{
  public:
    DECLARE_STD_UNKNOWN();
    CVendorNode(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CUacUnit(pUnknownOuter, ulId, UacNodeVendor), m_ulCurrent(0), m_ucState(0)
    {
        RtlZeroMemory(&m_Name, sizeof(m_Name));
    }

    STDMETHODIMP GetNameGuid(GUID *pName) override;
    STDMETHODIMP SetState(UCHAR ucState) override;
    STDMETHODIMP GetState(UCHAR *pucState) override;
    STDMETHODIMP GetCurrent(ULONG *pulValue) override;
    STDMETHODIMP GetValues(ULONG ulFirst, ULONG ulCount, ULONG *pulValues) override;
    STDMETHODIMP SetValues(ULONG ulFirst, ULONG ulCount, const ULONG *pulValues) override;
    STDMETHODIMP GetItem(ULONG ulIndex, ULONG *pulValue1, ULONG *pulValue2, ULONG *pulValue3) override;
    STDMETHODIMP Init(ULONG ulSourceId) override;

  protected:
    GUID m_Name;
    ULONG m_ulCurrent;
    UCHAR m_ucState;
    CMutexLock m_Lock;
};

// ---------------------------------------------------------------------------
// Concrete controls: device requests through the entity, and the values
// saved per output type under "Settings".
// ---------------------------------------------------------------------------
#define VALUE_NAME_CCH 19

// "Unit%02d_%2d_" + channel, "Unit%02d_" without an output type.
NTSTATUS FormatChannelValueName(PWSTR pszName, ULONG ulNodeId, ULONG ulOutputType, ULONG ulChannel);
NTSTATUS FormatNodeValueName(PWSTR pszName, ULONG ulNodeId);

// Mute, automatic gain, loudness.
class CBooleanControl : public CBooleanControlNode
{
  public:
    CBooleanControl(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType)
        : CBooleanControlNode(pUnknownOuter, ulId, ulNodeType), m_pFdo(NULL), m_pUnit(NULL), m_ulSelector(0)
    {
    }
    STDMETHODIMP SetValue(ULONG ulChannel, UCHAR ucValue) override;
    STDMETHODIMP SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT pNotify) override;
    STDMETHODIMP ApplyValues() override;
    STDMETHODIMP RefreshFromDevice() override;

    NTSTATUS InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo);

  protected:
    NTSTATUS SaveChannel(ULONG ulChannel);
    NTSTATUS LoadChannel(ULONG ulOutputType, ULONG ulChannel, UCHAR *pucValue);

    PDEVICE_OBJECT m_pFdo;
    IUacUnit *m_pUnit; // the feature unit; no reference (it outlives its nodes)
    ULONG m_ulSelector;
    CMutexLock m_Lock;
};

#define DECLARE_BOOLEAN_CONTROL(Class, Type)                                                                          \
    class Class : public CBooleanControl                                                                              \
    {                                                                                                                 \
      public:                                                                                                         \
        Class(PUNKNOWN pUnknownOuter, ULONG ulId) : CBooleanControl(pUnknownOuter, ulId, Type)                        \
        {                                                                                                             \
        }                                                                                                             \
    };
DECLARE_BOOLEAN_CONTROL(CMuteControl, UacNodeMute)
DECLARE_BOOLEAN_CONTROL(CAgcControl, UacNodeAgc)
DECLARE_BOOLEAN_CONTROL(CLoudnessControl, UacNodeLoudness)

// UAC2 feature-unit vendor switch (selector 144): a value the device
// refuses is neither cached nor saved.
class CVendorSwitchControl : public CBooleanControl
{
  public:
    CVendorSwitchControl(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CBooleanControl(pUnknownOuter, ulId, UacNodeVendorSwitch)
    {
    }
    STDMETHODIMP SetValue(ULONG ulChannel, UCHAR ucValue) override;
};

// Base of a device family's one-channel switch: the family gives SetValue;
// values are restored per output type and applied like any boolean control.
class CDeviceSwitchControl : public CBooleanControl
{
  public:
    CDeviceSwitchControl(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CBooleanControl(pUnknownOuter, ulId, UacNodeDeviceSwitch)
    {
    }
    STDMETHODIMP SetValue(ULONG ulChannel, UCHAR ucValue) override
    {
        return CBooleanControlNode::SetValue(ulChannel, ucValue);
    }
    STDMETHODIMP RefreshFromDevice() override
    {
        return STATUS_SUCCESS;
    }
    // One channel without a selector: the control's own value, overridden
    // by the saved one.
    NTSTATUS InitSingleValueControl(IUacUnit *pUnit, PDEVICE_OBJECT pFdo);
};

// Volume and tone levels.
class CLevelControl : public CLevelControlNode
{
  public:
    CLevelControl(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType)
        : CLevelControlNode(pUnknownOuter, ulId, ulNodeType), m_pFdo(NULL), m_pUnit(NULL), m_ulSelector(0)
    {
    }
    STDMETHODIMP GetValue(ULONG ulChannel, LONG *plValue) override;
    STDMETHODIMP SetValue(ULONG ulChannel, LONG lValue) override;
    STDMETHODIMP SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT pNotify) override;
    STDMETHODIMP ApplyValues() override;
    STDMETHODIMP RefreshFromDevice() override;

    NTSTATUS InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo);

    // The value to cache and the value to send for a requested level.
    void PrepareLevel(LONG lValue, LONG *plCached, LONG *plSent) const;

  protected:
    NTSTATUS SaveChannel(ULONG ulChannel);
    NTSTATUS LoadChannel(ULONG ulOutputType, ULONG ulChannel, LONG *plValue);

    PDEVICE_OBJECT m_pFdo;
    IUacUnit *m_pUnit;
    ULONG m_ulSelector;
    CMutexLock m_Lock;
};

#define DECLARE_LEVEL_CONTROL(Class, Type)                                                                            \
    class Class : public CLevelControl                                                                                \
    {                                                                                                                 \
      public:                                                                                                         \
        Class(PUNKNOWN pUnknownOuter, ULONG ulId) : CLevelControl(pUnknownOuter, ulId, Type)                          \
        {                                                                                                             \
        }                                                                                                             \
    };
DECLARE_LEVEL_CONTROL(CVolumeControl, UacNodeVolume)
DECLARE_LEVEL_CONTROL(CBassControl, UacNodeBass)
DECLARE_LEVEL_CONTROL(CMidControl, UacNodeMid)
DECLARE_LEVEL_CONTROL(CTrebleControl, UacNodeTreble)

// UAC2 feature-unit input gain pad (selector 12); channel 0xFFFFFFFF means
// every channel.
#define ALL_CHANNELS 0xFFFFFFFF
class CInputGainPadControl : public CLevelControl
{
  public:
    CInputGainPadControl(PUNKNOWN pUnknownOuter, ULONG ulId) : CLevelControl(pUnknownOuter, ulId, UacNodeInputGainPad)
    {
    }
    STDMETHODIMP GetValue(ULONG ulChannel, LONG *plValue) override;
    STDMETHODIMP SetValue(ULONG ulChannel, LONG lValue) override;
};

class CInputTerminalControl : public CInputTerminalNode
{
  public:
    CInputTerminalControl(PUNKNOWN pUnknownOuter, ULONG ulId) : CInputTerminalNode(pUnknownOuter, ulId), m_pTerminal(NULL)
    {
    }
    STDMETHODIMP RefreshFromDevice() override;
    NTSTATUS InitControl(IUacUnit *pTerminal, const EndpointCaps *pRecord);

  protected:
    IUacUnit *m_pTerminal;
};

class COutputJackControl : public COutputTerminalNode
{
  public:
    COutputJackControl(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulTypeIndex)
        : COutputTerminalNode(pUnknownOuter, ulId), m_pTerminal(NULL), m_ulTypeIndex(ulTypeIndex)
    {
    }
    STDMETHODIMP RefreshFromDevice() override;
    NTSTATUS InitControl(IUacUnit *pTerminal, const EndpointCaps *pRecord);

  protected:
    IUacUnit *m_pTerminal;
    ULONG m_ulTypeIndex;
};

class COutputSelectControl : public COutputSelectorNode
{
  public:
    COutputSelectControl(PUNKNOWN pUnknownOuter, ULONG ulId)
        : COutputSelectorNode(pUnknownOuter, ulId), m_pFdo(NULL), m_pDevice(NULL), m_pTerminal(NULL)
    {
    }
    STDMETHODIMP GetKind(ULONG *pulType) override;
    STDMETHODIMP SelectType(ULONG ulType) override;
    STDMETHODIMP ApplyValues() override;
    STDMETHODIMP RefreshFromDevice() override;
    NTSTATUS InitControl(IUacUnit *pTerminal, PDEVICE_OBJECT pFdo, IAudioHal *pDevice);

  protected:
    NTSTATUS SwitchType(ULONG ulType);

    PDEVICE_OBJECT m_pFdo;
    IAudioHal *m_pDevice;
    IUacUnit *m_pTerminal;
    CMutexLock m_Lock;
};

class CMixerControl : public CSumNode
{
  public:
    CMixerControl(PUNKNOWN pUnknownOuter, ULONG ulId) : CSumNode(pUnknownOuter, ulId), m_pMixer(NULL)
    {
    }
    NTSTATUS InitControl(IUacUnit *pMixer);
    NTSTATUS SetSourceArray(ULONG ulCount, const ULONG *pulIds);

  protected:
    IUacUnit *m_pMixer;
};

class CSelectorControl : public CSelectorNode
{
  public:
    CSelectorControl(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CSelectorNode(pUnknownOuter, ulId), m_pFdo(NULL), m_pSelector(NULL)
    {
    }
    STDMETHODIMP SetPosition(ULONG ulPosition) override;
    STDMETHODIMP ApplyValues() override;
    STDMETHODIMP RefreshFromDevice() override;
    NTSTATUS InitControl(IUacUnit *pSelector, PDEVICE_OBJECT pFdo);
    NTSTATUS SetSourceArray(ULONG ulCount, const ULONG *pulIds);

  protected:
    // The position limited to the inputs, 0 raised to 1.
    ULONG LimitPosition(ULONG ulPosition) const;

    PDEVICE_OBJECT m_pFdo;
    IUacUnit *m_pSelector;
    CMutexLock m_Lock;
};

class CClockControl : public CClockNode
{
  public:
    CClockControl(PUNKNOWN pUnknownOuter, ULONG ulId) : CClockNode(pUnknownOuter, ulId), m_pClock(NULL)
    {
    }
    STDMETHODIMP SetSampleRate(ULONG ulRate) override;
    STDMETHODIMP IsClockValid(BOOLEAN *pbValid) override;
    NTSTATUS InitControl(IUacUnit *pClock);

  protected:
    IUacUnit *m_pClock;
};

class CVendorControl : public CVendorNode
{
  public:
    CVendorControl(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CVendorNode(pUnknownOuter, ulId), m_pFdo(NULL), m_pUnit(NULL), m_ulSelector(0), m_lStateChanged1(0),
          m_lStateChanged2(0), m_ulCrossfade(0)
    {
    }
    STDMETHODIMP SetState(UCHAR ucState) override;
    STDMETHODIMP GetState(UCHAR *pucState) override;
    STDMETHODIMP ApplyValues() override;
    STDMETHODIMP RefreshFromDevice() override;
    NTSTATUS InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo);

  protected:
    PDEVICE_OBJECT m_pFdo;
    IUacUnit *m_pUnit;
    ULONG m_ulSelector;
    LONG volatile m_lStateChanged1;
    LONG volatile m_lStateChanged2;
    ULONG m_ulCrossfade;
};

// ---------------------------------------------------------------------------
// USB Audio Class 1.0 entities.
// ---------------------------------------------------------------------------
#define UAC1_CS_INTERFACE 0x24
#define UAC1_HEADER 0x01
#define UAC1_INPUT_TERMINAL 0x02
#define UAC1_OUTPUT_TERMINAL 0x03
#define UAC1_MIXER_UNIT 0x04
#define UAC1_SELECTOR_UNIT 0x05
#define UAC1_FEATURE_UNIT 0x06

#define UAC1_SET_CUR 0x01
#define UAC1_GET_CUR 0x81
#define UAC1_GET_MIN 0x82
#define UAC1_GET_MAX 0x83
#define UAC1_GET_RES 0x84
#define UAC1_GET_MEM 0x85

#define FU_MUTE 1
#define FU_VOLUME 2
#define FU_BASS 3
#define FU_MID 4
#define FU_TREBLE 5
#define FU_AGC 7
#define FU_LOUDNESS 10
#define FU_VENDOR_1 139
#define FU_VENDOR_2 140

class CUac1FeatureUnit : public CUacEntity, public IUnitBooleanRequests, public IUnitLevelRequests
{
  public:
    DECLARE_STD_UNKNOWN();
    CUac1FeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : CUacEntity(pUnknownOuter, ulIndex), m_pVendorMap(NULL), m_ulVendorMapLength(0)
    {
    }
    ~CUac1FeatureUnit() override;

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
    ULONG ControlSize() const;
    LONG LogicalChannels() const;
    BOOLEAN HasControl(ULONG ulSelector, ULONG ulChannel) const;
    BOOLEAN IsControlSupported(ULONG ulSelector) const;
    LONG VendorEntries() const;
    NTSTATUS AddressChannel(ULONG ulSelector, ULONG ulChannelIndex, USHORT *pusValue);
    template <class T> NTSTATUS CreateNode(ULONG ulId, ULONG ulSelector, PDEVICE_OBJECT pFdo, BOOLEAN bRequired);

    UCHAR *m_pVendorMap;
    ULONG m_ulVendorMapLength;
};

class CUac1SelectorUnit : public CUacEntity, public ISelectorControl
{
  public:
    DECLARE_STD_UNKNOWN();
    CUac1SelectorUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex) : CUacEntity(pUnknownOuter, ulIndex)
    {
    }
    STDMETHODIMP GetPosition(ULONG *pulPosition) override;
    STDMETHODIMP SetPosition(ULONG ulPosition) override;
    STDMETHODIMP GetInputCount(ULONG *pulCount) override;
    STDMETHODIMP AddListener(IProcessorBinding *pListener) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice);

  protected:
    BOOLEAN IsSelectorUnit() const;
};

class CUac1MixerUnit : public CUacEntity
{
  public:
    CUac1MixerUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex) : CUacEntity(pUnknownOuter, ulIndex)
    {
    }
    NTSTATUS ParseDescriptor(IAudioHal *pDevice);
};

// Reads units with p sources from byte 5 (mixer, selector): sets id, node
// type and the source ids.
NTSTATUS SetUnitSources(CUacEntity *pEntity);

class CUac1InputTerminal : public CUacEntity, public ITerminalInfo
{
  public:
    DECLARE_STD_UNKNOWN();
    CUac1InputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : CUacEntity(pUnknownOuter, ulIndex), m_ulJackCount(0), m_pJacks(NULL)
    {
    }
    ~CUac1InputTerminal() override;

    STDMETHODIMP OnControlChanged(ULONG ulContext, ULONG ulValue, ULONG *pulNodeId) override;
    STDMETHODIMP GetKind(ULONG *pulKind) override;
    STDMETHODIMP GetTypeCount(ULONG *pulCount) override;
    STDMETHODIMP GetTypes(ULONG *pulTypes) override;
    STDMETHODIMP SelectType(ULONG ulType) override;
    STDMETHODIMP GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetTerminalRecord(EndpointCaps *pRecord) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice);

  protected:
    USHORT TerminalType() const;

    ULONG m_ulJackCount;
    JackRecord *m_pJacks;
};

class CUac1OutputTerminal : public CUacEntity, public ITerminalInfo
{
  public:
    DECLARE_STD_UNKNOWN();
    CUac1OutputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex)
        : CUacEntity(pUnknownOuter, ulIndex), m_ulCurrentType(0), m_ulTypeCount(0), m_pulTypes(NULL),
          m_pusRawTypes(NULL), m_pulJackCounts(NULL), m_ppJacks(NULL)
    {
    }
    ~CUac1OutputTerminal() override;

    STDMETHODIMP OnControlChanged(ULONG ulContext, ULONG ulValue, ULONG *pulNodeId) override;
    STDMETHODIMP GetKind(ULONG *pulKind) override;
    STDMETHODIMP GetTypeCount(ULONG *pulCount) override;
    STDMETHODIMP GetTypes(ULONG *pulTypes) override;
    STDMETHODIMP SelectType(ULONG ulType) override;
    STDMETHODIMP GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetTerminalRecord(EndpointCaps *pRecord) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice);

    NTSTATUS AllocOutputArrays(ULONG ulCount);
    NTSTATUS BuildOutputNodes(USHORT usOwnType);
    NTSTATUS ReadOutputList(ULONG ulIndex);

  protected:
    USHORT TerminalType() const;
    void SaveCurrentType();
    void RefreshNodesOfType(ULONG ulNodeType, BOOLEAN bFirstOnly, BOOLEAN *pbRefreshed);

    ULONG m_ulCurrentType;
    ULONG m_ulTypeCount;
    ULONG *m_pulTypes;
    USHORT *m_pusRawTypes;
    ULONG *m_pulJackCounts;
    JackRecord **m_ppJacks;
    CMutexLock m_Lock; // the current type between a selection and a device report
};

// Entity creation routines of the UAC1 AudioControl parse (also used by the
// chip families' parsers).
NTSTATUS CreateUac1InputTerminal(CUac1InputTerminal *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                 IAudioHal *pParseDevice);
NTSTATUS CreateUac1OutputTerminal(CUac1OutputTerminal *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                  IAudioHal *pParseDevice);
NTSTATUS CreateUac1MixerUnit(CUac1MixerUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                             IAudioHal *pParseDevice);
NTSTATUS CreateUac1SelectorUnit(CUac1SelectorUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                IAudioHal *pParseDevice);
NTSTATUS CreateUac1FeatureUnit(CUac1FeatureUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                               IAudioHal *pParseDevice);

// Jack records from an output list (byte 0 the count, then 8-byte entries).
void DecodeJackList(const UCHAR *pList, ULONG ulCount, JackRecord *pJacks);
extern const ULONG JACK_COLOUR_TABLE[16];

// ---------------------------------------------------------------------------
// Counts a device reports, bounded before they size a request, an allocation,
// a loop of requests or a registry write.
// ---------------------------------------------------------------------------
// The most bytes one control transfer carries (wLength is 16 bits).
#define MAX_CONTROL_TRANSFER_BYTES 0xFFFF

// How many entries of `ulEntryBytes` fit in one control transfer after a
// head of `ulHeadBytes`.
ULONG EntriesInOneTransfer(ULONG ulHeadBytes, ULONG ulEntryBytes);

// The bytes to ask of a vendor control map whose device reports
// `ulReported`: at most the header and one entry for the master and for each
// logical channel of the unit's descriptor, and never an entry for a channel
// that wValue's 8 bits cannot name.
ULONG VendorMapRequestBytes(ULONG ulReported, ULONG ulHeaderBytes, ULONG ulEntryBytes, LONG lLogicalChannels);

// The output types a terminal lists: a 2-byte count, then the list (the
// count again, then 6-byte entries whose first two bytes are a USB terminal
// type), both asked with `ucRequest` of `usFunction` at wValue 0x0800. A
// failed count request, a count below 2 and a count no control transfer can
// carry leave the terminal its own type (*pulCount 0). Otherwise at most one
// entry per endpoint kind is asked for, and of the entries that arrived whole
// each kind (`pfnKind` of the type) is kept once, in list order, in
// pusRawTypes (room for ENDPOINT_KIND_COUNT). A failed list request is
// returned.
NTSTATUS ReadOutputTypes(CUacEntity *pEntity, USHORT usFunction, UCHAR ucRequest, ULONG (*pfnKind)(ULONG),
                         ULONG ulPoolTag, USHORT *pusRawTypes, ULONG *pulCount);

// The UAC1 AudioControl parse of a family (its ParseControlInterface).
class CUac1Device;
NTSTATUS ParseUac1AudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength);
