// The audio-control graph: the unit base shared by descriptor entities and
// control nodes, the control-node classes with their cached state, the
// concrete controls that talk to the device and keep values per output type,
// the entity classes shared by the class versions, the USB Audio Class 1.0
// entities, and the AudioControl walk with its family policies.
#pragma once

#include "core/UacDescriptors.h"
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

// Terminal-type maps (one table, Terminals.cpp): the kind whose capability
// record an input or output terminal's endpoint gets, and the kind an input
// terminal of a class version reports. The output kind is also what a
// terminal reports for its own type and its output types, except that a USB
// streaming terminal (0x0101) reports EndpointStream there.
ULONG InputTerminalKind(ULONG ulTerminalType);
ULONG OutputTerminalKind(ULONG ulTerminalType);
ULONG TerminalInputKind(ULONG ulTerminalType, ULONG ulVersion);

// Answers pInterface for Iid, with a reference; any other identifier gets
// STATUS_INVALID_PARAMETER. For the interfaces a class adds to its base's.
template <class I> NTSTATUS AnswerInterface(REFIID Interface, REFIID Iid, I *pInterface, PVOID *ppObject)
{
    if (!ppObject || !IsEqualGUID(Interface, Iid))
        return STATUS_INVALID_PARAMETER;
    *ppObject = pInterface;
    pInterface->AddRef();
    return STATUS_SUCCESS;
}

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
// Descriptor entities. An entity is made by its creation routine: the
// descriptor is checked (arguments, type, subtype, and its length by the
// table of core/UacDescriptors.h) and copied, then the class's own
// ParseDescriptor reads it and creates the control nodes. A family class
// derives from a generic entity and overrides ParseDescriptor (or one of the
// operations it calls) to change only what the family changes; its control
// nodes and buffers carry the unit pool tag given at construction.
//
// Built at passive level during the start; the node list takes no lock (it
// is filled at the start and only walked afterwards). Holds one reference on
// each of its nodes; the device pointer holds none (the family owns it).
// ---------------------------------------------------------------------------
class CUacEntity : public TUacUnit<IUacEntity>
{
  public:
    CUacEntity(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag)
        : TUacUnit<IUacEntity>(pUnknownOuter, ulIndex, 0), m_pDevice(NULL), m_pDescriptor(NULL), m_pNodes(NULL),
          m_ulUnitPoolTag(ulUnitPoolTag)
    {
    }
    ~CUacEntity() override;

    STDMETHODIMP AttachDescriptor(const UCHAR *pDescriptor, IAudioHal *pDevice) override;
    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;

    // The entity's parse: sets its id, node type and source ids from the
    // attached descriptor and creates its control nodes.
    virtual NTSTATUS ParseDescriptor(IAudioHal *pDevice);

    // The first steps of every creation routine: NULL arguments, a type
    // other than CS_INTERFACE, bLength below 3 or another subtype give
    // STATUS_INVALID_PARAMETER; a descriptor shorter than the table asks
    // gives STATUS_UNSUCCESSFUL; then AttachDescriptor.
    NTSTATUS AttachChecked(const UCHAR *pDescriptor, IAudioHal *pDevice, IAudioHal *pParseDevice, ULONG ulVersion,
                           UCHAR ucSubtype);
    // The last steps: ParseDescriptor, and ChainNodes when it succeeded.
    NTSTATUS ParseAndChain(IAudioHal *pParseDevice);

    NTSTATUS AddNode(IUacUnit *pNode);
    NTSTATUS GetNodeCount(ULONG *pulCount);
    NTSTATUS GetNode(ULONG ulIndex, IUacUnit **ppNode);
    NTSTATUS GetLastNodeId(ULONG *pulId);
    NTSTATUS ConnectSources(ULONG ulCount, const ULONG *pulIds);
    void ChainNodes();
    void ReleaseNodes();
    // Refreshes from the device the first node (bFirstOnly) or every node of
    // a node type, answering the id of the last one refreshed; FALSE when
    // the entity has none.
    BOOLEAN RefreshNodes(ULONG ulNodeType, BOOLEAN bFirstOnly, ULONG *pulNodeId);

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
    // Whether bytes [offset, offset + bytes) lie inside the descriptor: the
    // test for the optional fields and the entries counted by bLength.
    BOOLEAN HasField(ULONG ulOffset, ULONG ulBytes = 1) const
    {
        return ulOffset + ulBytes <= GetDescriptorLength();
    }
    ULONG UnitPoolTag() const
    {
        return m_ulUnitPoolTag;
    }

    // A synchronous control request of the entity: IN requests fill the
    // buffer and answer the bytes received through pulReceived.
    NTSTATUS SendRequest(USHORT usFunction, BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PVOID pBuffer, ULONG ulLength,
                         ULONG *pulReceived);
    // A fixed-size request: an IN reply shorter than asked counts as failed.
    NTSTATUS SendFixed(USHORT usFunction, BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PVOID pBuffer, ULONG ulLength);
    // Adds a created control node to the device's control list and to the entity.
    NTSTATUS AddControlNode(IUacUnit *pNode);
    // Initialises a new control node with its InitControl arguments and adds
    // it to both lists; a node whose allocation failed (NULL) gives
    // STATUS_INSUFFICIENT_RESOURCES. The creator's reference is dropped.
    template <class T, class... A> NTSTATUS AddNewNode(T *pNode, A... args)
    {
        if (!pNode)
            return STATUS_INSUFFICIENT_RESOURCES;
        IUacUnit *pUnit = pNode->AsUnit();
        pUnit->AddRef();
        NTSTATUS status = pNode->InitControl(args...);
        if (NT_SUCCESS(status))
            status = AddControlNode(pUnit);
        pUnit->Release();
        return status;
    }
    // Creates the node of an input terminal (its capture endpoint record from
    // the device) with the given id and adds it.
    NTSTATUS AddInputTerminalNode(IAudioHal *pDevice, ULONG ulNodeId, USHORT usTerminalType);

  protected:
    // The entity's answer (IUnknown, IUacUnit), else the one interface a
    // class adds to it.
    template <class I> NTSTATUS QueryEntityOr(REFIID Interface, PVOID *ppObject, REFIID Iid, I *pInterface)
    {
        if (NT_SUCCESS(CUacEntity::NonDelegatingQueryInterface(Interface, ppObject)))
            return STATUS_SUCCESS;
        return AnswerInterface(Interface, Iid, pInterface, ppObject);
    }
    // The id (byte 3) and node type of the entity, with one source id (the
    // byte at ulSourceOffset) or none (0).
    NTSTATUS SetIdentity(ULONG ulNodeType, ULONG ulSourceOffset);
    // The source ids of a unit with bNrInPins at ulPinsOffset and its
    // baSourceID right after it (inside the descriptor by the table).
    NTSTATUS SetSourcesFrom(ULONG ulPinsOffset);
    // The parse of a unit that becomes one sum node (mixer, extension).
    NTSTATUS ParseSumUnit(IAudioHal *pDevice, ULONG ulNodeType, ULONG ulPinsOffset);

    IAudioHal *m_pDevice;
    UCHAR *m_pDescriptor;
    CPtrList *m_pNodes;
    ULONG m_ulUnitPoolTag; // control nodes and the entity's buffers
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
    typedef UCHAR Value;
    Value *Values() const
    {
        return m_pucValues;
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
    typedef LONG Value;
    Value *Values() const
    {
        return m_plValues;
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
    EndpointCaps m_Record;
    // The jack records: the jack refresh (a status thread's control change,
    // the power-up) replaces them while property requests read them.
    CMutexLock m_Lock;
    _Guarded_by_(m_Lock) ULONG m_ulJackCount;
    _Guarded_by_(m_Lock) JackRecord *m_pJacks;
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

// The device side of the boolean and level controls, one body for both
// value types: the unit's requests (TRequests), the values of each channel
// (TNode::Value) kept per output type under "Settings", and the lock that
// serialises a node's sets, restores and refreshes (a kernel mutex its owner
// may take again: a restore runs SetValue under it). Passive level.
template <class TNode, class TRequests> class TUnitControl : public TNode
{
  public:
    typedef typename TNode::Value Value;
    TUnitControl(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType)
        : TNode(pUnknownOuter, ulId, ulNodeType), m_pFdo(NULL), m_pUnit(NULL), m_ulSelector(0)
    {
    }
    // The values saved under the output type are restored, sent and saved
    // again over the channels the type keeps; then the topology is told.
    STDMETHODIMP SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT pNotify) override;
    // Sends every channel's cached value, up to the first failure.
    STDMETHODIMP ApplyValues() override;
    // Reads every channel from the device, caching and saving each value.
    STDMETHODIMP RefreshFromDevice() override;

    // Keeps the unit, the selector and the device object; sets the node up
    // for the channels that have the control; takes each channel's value
    // from the device, overridden by the one saved under output type 0.
    NTSTATUS InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo);

  protected:
    // The unit's request interface with a reference of the caller's, or NULL.
    TRequests *QueryRequests() const;
    // Sets the node up for the channels that have the control (its range
    // asked for a level).
    virtual NTSTATUS InitNode(TRequests *pRequests, ULONG ulCount) = 0;
    // The node's channels, each from the device and then from what is
    // saved under output type 0.
    void LoadInitialValues(TRequests *pRequests, ULONG ulCount);
    NTSTATUS SaveChannel(ULONG ulChannel);
    NTSTATUS LoadChannel(ULONG ulOutputType, ULONG ulChannel, Value *pValue);

    PDEVICE_OBJECT m_pFdo;
    IUacUnit *m_pUnit; // the feature unit; no reference (it outlives its nodes)
    ULONG m_ulSelector;
    CMutexLock m_Lock;
};

// Mute, automatic gain, loudness.
class CBooleanControl : public TUnitControl<CBooleanControlNode, IUnitBooleanRequests>
{
  public:
    CBooleanControl(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType)
        : TUnitControl<CBooleanControlNode, IUnitBooleanRequests>(pUnknownOuter, ulId, ulNodeType)
    {
    }
    STDMETHODIMP SetValue(ULONG ulChannel, UCHAR ucValue) override;

  protected:
    NTSTATUS InitNode(IUnitBooleanRequests *pRequests, ULONG ulCount) override;
    // Sends a channel's value; caches and saves it when the device took it,
    // or also when it refused it (bKeepRefused). Success for any channel of
    // the node.
    NTSTATUS SendValue(ULONG ulChannel, UCHAR ucValue, BOOLEAN bKeepRefused);
};

DECLARE_TYPED_NODE(CMuteControl, CBooleanControl, UacNodeMute)
DECLARE_TYPED_NODE(CAgcControl, CBooleanControl, UacNodeAgc)
DECLARE_TYPED_NODE(CLoudnessControl, CBooleanControl, UacNodeLoudness)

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
class CLevelControl : public TUnitControl<CLevelControlNode, IUnitLevelRequests>
{
  public:
    CLevelControl(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType)
        : TUnitControl<CLevelControlNode, IUnitLevelRequests>(pUnknownOuter, ulId, ulNodeType)
    {
    }
    STDMETHODIMP GetValue(ULONG ulChannel, LONG *plValue) override;
    STDMETHODIMP SetValue(ULONG ulChannel, LONG lValue) override;

    // The value to cache and the value to send for a requested level.
    void PrepareLevel(LONG lValue, LONG *plCached, LONG *plSent) const;

  protected:
    NTSTATUS InitNode(IUnitLevelRequests *pRequests, ULONG ulCount) override;
};

DECLARE_TYPED_NODE(CVolumeControl, CLevelControl, UacNodeVolume)
DECLARE_TYPED_NODE(CBassControl, CLevelControl, UacNodeBass)
DECLARE_TYPED_NODE(CMidControl, CLevelControl, UacNodeMid)
DECLARE_TYPED_NODE(CTrebleControl, CLevelControl, UacNodeTreble)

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

class CClockControl : public CClockNode, public IFixedRateClock
{
  public:
    DECLARE_STD_UNKNOWN();
    CClockControl(PUNKNOWN pUnknownOuter, ULONG ulId) : CClockNode(pUnknownOuter, ulId), m_pClock(NULL)
    {
    }
    STDMETHODIMP SetSampleRate(ULONG ulRate) override;
    STDMETHODIMP IsClockValid(BOOLEAN *pbValid) override;
    // The clock entity's answer; STATUS_NOT_SUPPORTED when it has none.
    STDMETHODIMP GetFixedRate(ULONG *pulRate) override;
    NTSTATUS InitControl(IUacUnit *pClock);

  protected:
    IUacUnit *m_pClock;
};

// A feature-unit vendor control. Its stream processor keeps the stream
// format it was given and does nothing to the audio; the effect nodes built
// on it process.
class CVendorControl : public CVendorNode, public IStreamProcessor
{
  public:
    DECLARE_STD_UNKNOWN();
    CVendorControl(PUNKNOWN pUnknownOuter, ULONG ulId)
        : CVendorNode(pUnknownOuter, ulId), m_pFdo(NULL), m_pUnit(NULL), m_ulSelector(0), m_lStateChanged1(0),
          m_lStateChanged2(0), m_ulCrossfade(0)
    {
        KeInitializeSpinLock(&m_FormatLock);
        RtlZeroMemory(&m_StreamFormat, sizeof(m_StreamFormat));
    }
    STDMETHODIMP SetState(UCHAR ucState) override;
    STDMETHODIMP GetState(UCHAR *pucState) override;
    STDMETHODIMP ApplyValues() override;
    STDMETHODIMP RefreshFromDevice() override;
    NTSTATUS InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo);

    // IStreamProcessor
    STDMETHODIMP Reserved1() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Reserved2() override
    {
        return STATUS_SUCCESS;
    }
    // Copies the stream's 40-byte format under the format lock.
    STDMETHODIMP SetFormat(PWAVEFORMATEXTENSIBLE pFormat) override;
    STDMETHODIMP Flush() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Reset(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override
    {
        return STATUS_SUCCESS;
    }

  protected:
    PDEVICE_OBJECT m_pFdo;
    IUacUnit *m_pUnit;
    ULONG m_ulSelector;
    LONG volatile m_lStateChanged1;
    LONG volatile m_lStateChanged2;
    KSPIN_LOCK m_FormatLock;
    ULONG m_ulCrossfade;
    WAVEFORMATEXTENSIBLE m_StreamFormat;
};

// ---------------------------------------------------------------------------
// Gain math: decibels become linear gains through two tables, without a
// transcendental function, so that every gain is the same bit for bit on
// every processor.
// ---------------------------------------------------------------------------
#define POWER2_TABLE_ENTRIES 16
#define POWER10_TABLE_ENTRIES 201
// Entry k = 2^k.
extern const double POWER2_TABLE[POWER2_TABLE_ENTRIES];
// Entry k = 10^(k / 200): a decade in steps of 0.1 dB of amplitude.
extern const double POWER10_TABLE[POWER10_TABLE_ENTRIES];

// x rounded to the nearest integer, halves away from zero; values beyond the
// LONG range give its ends, a NaN gives 0.
LONG RoundHalfAway(double x);
// base^exponent for base 2 (exponents that round to 0..15; any other gives
// 0.0) and base 10 (the fraction to the nearest table step, then whole
// decades); any other base, and a NaN exponent, give 0.0.
double PowerOf(double base, double exponent);
float PowerOf_32f(float base, float exponent);
// The linear gain of a level in 16.16 dB; LEVEL_MINUS_INFINITY gives 0.0.
float GainOfLevel(LONG lLevel);

// ---------------------------------------------------------------------------
// Software processing nodes. Their Process runs in the effect chain at
// DISPATCH_LEVEL and reads the values the node's setters write at
// PASSIVE_LEVEL without a lock: every such value is one aligned word read
// and written as a relaxed atomic, and lives in non-paged pool.
// ---------------------------------------------------------------------------
#define DSP_MUTE_POOL_TAG 'sPSD' // "DSPs"

// The software mute the stream parsers insert where a path has no mute of
// its own: one channel, a topology mute node and a processor of the
// engine's effect chain.
class CDspMuteNode : public CMuteNode, public IStreamProcessor
{
  public:
    DECLARE_STD_UNKNOWN();
    CDspMuteNode(PUNKNOWN pUnknownOuter, ULONG ulId) : CMuteNode(pUnknownOuter, ulId)
    {
    }
    ~CDspMuteNode() override;

    // One channel only; any other count gives STATUS_INSUFFICIENT_RESOURCES.
    STDMETHODIMP Init(ULONG ulSourceId, ULONG ulChannelCount) override;
    STDMETHODIMP GetValue(ULONG ulChannel, UCHAR *pucValue) override;
    STDMETHODIMP SetValue(ULONG ulChannel, UCHAR ucValue) override;

    // IStreamProcessor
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
    // While muted: PCM channel buffers become zeros, any other data kind
    // zero bytes.
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;
    STDMETHODIMP Reset(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override
    {
        return STATUS_SUCCESS;
    }
};

// A control that a selector switches: the input of the selector whose path
// it lies on, and the selector's position, which the selector passes on.
// Both are 0 while unbound; the control acts while they are equal.
template <class TBase> class TBoundControl : public TBase, public IProcessorBinding
{
  public:
    TBoundControl(PUNKNOWN pUnknownOuter, ULONG ulId)
        : TBase(pUnknownOuter, ulId), m_ulSelectorInput(0), m_ulSelectorPosition(0)
    {
    }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject) override
    {
        if (NT_SUCCESS(TBase::NonDelegatingQueryInterface(Interface, ppObject)))
            return STATUS_SUCCESS;
        return AnswerInterface(Interface, IID_IProcessorBinding, static_cast<IProcessorBinding *>(this), ppObject);
    }
    STDMETHODIMP QueryInterface(REFIID Interface, PVOID *ppObject) override
    {
        return this->GetOuterUnknown()->QueryInterface(Interface, ppObject);
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return this->GetOuterUnknown()->AddRef();
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return this->GetOuterUnknown()->Release();
    }

    // IProcessorBinding
    STDMETHODIMP OnSelectorChange(ULONG, ULONG) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetSelectorPosition(ULONG ulPosition) override
    {
        if (ReadNoFence(&m_ulSelectorPosition) != ulPosition)
            WriteNoFence(&m_ulSelectorPosition, ulPosition);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetSelectorInput(ULONG ulInput) override
    {
        WriteNoFence(&m_ulSelectorInput, ulInput);
        return STATUS_SUCCESS;
    }

  protected:
    // Whether the selector selects the path the control lies on.
    BOOLEAN IsSelected() const
    {
        return ReadNoFence(&m_ulSelectorInput) == ReadNoFence(&m_ulSelectorPosition);
    }

    ULONG m_ulSelectorInput;
    ULONG m_ulSelectorPosition;
};

// A mute bound to a selector; the family classes built on it process.
class CSoftMuteControl : public TBoundControl<CMuteControl>
{
  public:
    CSoftMuteControl(PUNKNOWN pUnknownOuter, ULONG ulId) : TBoundControl<CMuteControl>(pUnknownOuter, ulId)
    {
    }
};

// The UAC2 feature unit's software volume (vendor selector 130): a volume
// control of the device whose levels also scale the stream in the effect
// chain, one linear gain per channel.
class CSoftVolumeControl : public TBoundControl<CVolumeControl>, public IStreamProcessor
{
  public:
    CSoftVolumeControl(PUNKNOWN pUnknownOuter, ULONG ulId)
        : TBoundControl<CVolumeControl>(pUnknownOuter, ulId), m_pfGains(NULL)
    {
    }
    ~CSoftVolumeControl() override;
    STDMETHODIMP NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject) override;
    STDMETHODIMP QueryInterface(REFIID Interface, PVOID *ppObject) override
    {
        return GetOuterUnknown()->QueryInterface(Interface, ppObject);
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return GetOuterUnknown()->AddRef();
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return GetOuterUnknown()->Release();
    }

    // The volume's SetValue, then the channel's gain from the value limited
    // to the range, whatever the device answered.
    STDMETHODIMP SetValue(ULONG ulChannel, LONG lValue) override;
    // The volume's restore, then a second one over every channel of the node.
    STDMETHODIMP SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT pNotify) override;
    // Every channel from the device, set again (gain included), cached and saved.
    STDMETHODIMP RefreshFromDevice() override;
    // The level control's initialisation, then the gains of the cached values.
    NTSTATUS InitSoftVolumeControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo);
    NTSTATUS InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo)
    {
        return InitSoftVolumeControl(pUnit, ulSelector, pFdo);
    }

    // IStreamProcessor
    STDMETHODIMP Reserved1() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Reserved2() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetFormat(PWAVEFORMATEXTENSIBLE) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Flush() override
    {
        return STATUS_SUCCESS;
    }
    // Scales PCM channel buffers by their gains while the bound selector
    // selects the node's path; other data kinds are left alone.
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) override;
    STDMETHODIMP Reset(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override
    {
        return STATUS_SUCCESS;
    }

  protected:
    // The gain of a level: minus infinity as it is, any other value limited
    // to the node's range first.
    float GainOfValue(LONG lValue) const;
    // Gains are stored and read as single 32-bit words (Process reads them
    // at dispatch level while a setter may write them).
    void StoreGain(ULONG ulChannel, float fGain);
    float LoadGain(ULONG ulChannel) const;

    float *m_pfGains; // channel count + 1 gains, non-paged, "VTag"
};

// ---------------------------------------------------------------------------
// Entity classes shared by the class versions: what a version changes comes
// as a layout of its requests and as the few operations it overrides. (The
// terminal and unit subtypes below, and so the entities' node types, are the
// same in both versions.)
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

// The bits a feature unit reports for a control on a channel.
#define CONTROL_READABLE 1
#define CONTROL_PROGRAMMABLE 2

// The most control nodes one feature unit makes (one per row of its table).
#define FEATURE_NODES_MAX 16

struct UacFeatureNode;
// How a feature unit of one class version addresses the device, and the
// nodes its parse makes.
struct UacFeatureLayout
{
    UCHAR GetCur;                   // reads a control's current value
    UCHAR SetCur;                   // writes it
    UCHAR Mem;                      // reads the vendor control map
    BOOLEAN VendorSelectorRequests; // vendor selectors go out as vendor requests
    BOOLEAN ExchangeChannels5To8;   // the device numbers channels 7, 8 before 5, 6
    BOOLEAN VendorChannelFallback;  // a single vendor control not on the master is on channel 1
    // The vendor control map: a header, then one entry per channel from the
    // master on. The least block length worth reading, the header's size,
    // the entry size and the byte of the header that states it (0: none).
    UCHAR MapLeastBytes;
    UCHAR MapHeaderBytes;
    UCHAR MapEntryBytes;
    UCHAR MapEntrySizeOffset;
    // One node per supported selector, in this order.
    const UacFeatureNode *pNodes;
    ULONG ulNodeCount;
};

class CUacFeatureUnit;
// One control node a feature unit's parse creates for a selector: the
// routine allocates the node (a failure gives STATUS_INSUFFICIENT_RESOURCES
// when bRequired, else STATUS_NO_MEMORY: the control is left out),
// initialises it and adds it.
struct UacFeatureNode
{
    ULONG Selector;
    NTSTATUS (*pfnCreate)(CUacFeatureUnit *pUnit, ULONG ulId, ULONG ulSelector, PDEVICE_OBJECT pFdo, BOOLEAN bRequired);
    // The row is tried even when the row before it failed (which otherwise
    // ends the parse with that failure).
    BOOLEAN TriedAfterFailure = FALSE;
};
template <class T>
NTSTATUS CreateFeatureNode(CUacFeatureUnit *pUnit, ULONG ulId, ULONG ulSelector, PDEVICE_OBJECT pFdo,
                           BOOLEAN bRequired);

// The rows of the controls a feature unit of any class version may carry,
// in the order they are created (from the output side inward): mute,
// volume, bass, mid, treble, automatic gain, loudness. A table starts with
// them and adds the rows of its own.
// clang-format off
#define UAC_STANDARD_FEATURE_NODES                     \
    {FU_MUTE, CreateFeatureNode<CMuteControl>},         \
    {FU_VOLUME, CreateFeatureNode<CVolumeControl>},     \
    {FU_BASS, CreateFeatureNode<CBassControl>},         \
    {FU_MID, CreateFeatureNode<CMidControl>},           \
    {FU_TREBLE, CreateFeatureNode<CTrebleControl>},     \
    {FU_AGC, CreateFeatureNode<CAgcControl>},           \
    {FU_LOUDNESS, CreateFeatureNode<CLoudnessControl>}
// clang-format on

// The boolean and the level requests of a unit both end with a channel
// count of the same signature; these give each slot a name of its own, so
// that a unit may count the channels of its on/off controls apart from those
// of its levels.
class CUnitBooleanRequests : public IUnitBooleanRequests
{
  public:
    STDMETHODIMP GetChannelCount(ULONG ulSelector, ULONG *pulCount) final
    {
        return GetBooleanChannelCount(ulSelector, pulCount);
    }
    virtual NTSTATUS GetBooleanChannelCount(ULONG ulSelector, ULONG *pulCount) = 0;
};

class CUnitLevelRequests : public IUnitLevelRequests
{
  public:
    STDMETHODIMP GetChannelCount(ULONG ulSelector, ULONG *pulCount) final
    {
        return GetLevelChannelCount(ulSelector, pulCount);
    }
    virtual NTSTATUS GetLevelChannelCount(ULONG ulSelector, ULONG *pulCount) = 0;
};

// Feature units: the class requests of their controls, channel addressing,
// the vendor control map, and the parse that makes one node per supported
// selector. A class version supplies its layout, its control bits and its
// range request.
class CUacFeatureUnit : public CUacEntity, public CUnitBooleanRequests, public CUnitLevelRequests
{
  public:
    DECLARE_STD_UNKNOWN();
    CUacFeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag, const UacFeatureLayout *pLayout)
        : CUacEntity(pUnknownOuter, ulIndex, ulUnitPoolTag), m_pLayout(pLayout), m_pVendorMap(NULL),
          m_ulVendorMapLength(0), m_ulSelectorNodeCount(0)
    {
    }
    ~CUacFeatureUnit() override;

    STDMETHODIMP GetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR *pucValue) override;
    STDMETHODIMP SetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue) override;
    // The channels that have a control: those of the logical channels 1..n
    // (of the vendor map for vendor selectors) that have it, else the master
    // alone when it has it; none gives STATUS_UNSUCCESSFUL. Both request
    // interfaces count so.
    NTSTATUS CountChannels(ULONG ulSelector, ULONG *pulCount);
    NTSTATUS GetBooleanChannelCount(ULONG ulSelector, ULONG *pulCount) override
    {
        return CountChannels(ulSelector, pulCount);
    }
    NTSTATUS GetLevelChannelCount(ULONG ulSelector, ULONG *pulCount) override
    {
        return CountChannels(ulSelector, pulCount);
    }
    STDMETHODIMP GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue) override;
    STDMETHODIMP SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue) override;
    // Asked on the first channel with the control, else on the master.
    STDMETHODIMP GetLevelRange(ULONG ulSelector, LONG *plMaximum, LONG *plMinimum, LONG *plStep) override;
    // The nodes of the layout (ParseNodes).
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;
    // Reads the vendor control map (before the parse; a failure leaves the
    // unit without one).
    void ReadVendorControlMap();
    // Reads again from the device the node the parse made for a selector and
    // gives its id; FALSE when the parse made none for it. Two selectors may
    // make nodes of one node type (the volume and the software volume), so
    // the node type alone does not tell which one changed.
    BOOLEAN RefreshSelectorNode(ULONG ulSelector, ULONG *pulNodeId);

  protected:
    // The control bits (CONTROL_READABLE, CONTROL_PROGRAMMABLE) of a selector
    // on a channel of the descriptor (0 the master), or of the vendor map for
    // vendor selectors; 0 when the channel has no such control.
    virtual ULONG ControlBits(ULONG ulSelector, ULONG ulChannel) const = 0;
    // The logical channels the descriptor's bmaControls entries cover.
    virtual LONG LogicalChannels() const = 0;
    static BOOLEAN IsVendorSelector(ULONG ulSelector)
    {
        return (ulSelector & 0x80) != 0;
    }
    static BOOLEAN IsToneSelector(ULONG ulSelector)
    {
        return ulSelector >= FU_BASS && ulSelector <= FU_TREBLE;
    }
    static ULONG LevelWidth(ULONG ulSelector)
    {
        return IsToneSelector(ulSelector) ? 1 : 2;
    }
    // A level in 16.16 dB from the device's bytes: 1-byte values in 0.25 dB,
    // 2-byte values in 1/256 dB.
    static LONG ScaleLevel(ULONG ulWidth, const UCHAR *pData);
    USHORT FunctionFor(ULONG ulSelector) const;
    ULONG VendorEntries() const;
    BOOLEAN IsControlSupported(ULONG ulSelector) const;
    // The range requests of the class version, addressed with usValue.
    virtual NTSTATUS ReadLevelRange(ULONG ulSelector, USHORT usValue, LONG *plMaximum, LONG *plMinimum,
                                    LONG *plStep) = 0;
    // wValue of a control on the channel at channelIndex: a GET needs the
    // readable bit, a SET the programmable one.
    NTSTATUS AddressChannel(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, USHORT *pusValue);
    // The current value of a control on a channel, ulBytes long, read or written.
    NTSTATUS TransferCurrent(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, UCHAR *pData, ULONG ulBytes);
    // id, node type and source from the descriptor, then the nodes: the
    // mute is required, the other rows follow while each succeeds.
    NTSTATUS ParseNodes(IAudioHal *pDevice, const UacFeatureNode *pNodes, ULONG ulCount);

    const UacFeatureLayout *m_pLayout;
    UCHAR *m_pVendorMap; // the map as received, header first; unit pool tag
    ULONG m_ulVendorMapLength;
    // The node the parse made for each selector, in the order made.
    struct SelectorNode
    {
        ULONG Selector;
        ULONG NodeId;
    };
    SelectorNode m_SelectorNodes[FEATURE_NODES_MAX];
    ULONG m_ulSelectorNodeCount;
};

template <class T>
NTSTATUS CreateFeatureNode(CUacFeatureUnit *pUnit, ULONG ulId, ULONG ulSelector, PDEVICE_OBJECT pFdo, BOOLEAN bRequired)
{
    T *pNode = new (NonPagedPool, pUnit->UnitPoolTag()) T(NULL, ulId);
    if (!pNode)
        return bRequired ? STATUS_INSUFFICIENT_RESOURCES : STATUS_NO_MEMORY;
    return pUnit->AddNewNode(pNode, pUnit->AsUnit(), ulSelector, pFdo);
}

// Selector units: the position through the class requests, one selector node.
class CUacSelectorUnit : public CUacEntity, public ISelectorControl
{
  public:
    DECLARE_STD_UNKNOWN();
    CUacSelectorUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag, UCHAR ucGetRequest, UCHAR ucSetRequest,
                     USHORT usValue)
        : CUacEntity(pUnknownOuter, ulIndex, ulUnitPoolTag), m_ucGetRequest(ucGetRequest), m_ucSetRequest(ucSetRequest),
          m_usValue(usValue)
    {
    }
    STDMETHODIMP GetPosition(ULONG *pulPosition) override;
    STDMETHODIMP SetPosition(ULONG ulPosition) override;
    STDMETHODIMP GetInputCount(ULONG *pulCount) override;
    STDMETHODIMP AddListener(IProcessorBinding *pListener) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;

  protected:
    UCHAR m_ucGetRequest;
    UCHAR m_ucSetRequest;
    USHORT m_usValue;
};

// How the terminals of one class version reach their jacks and output types.
struct UacTerminalLayout
{
    USHORT Function;              // URB function of every terminal request
    UCHAR CurRequest;             // jack lists, presence, current and selected output type
    UCHAR TypesRequest;           // output-type count and list
    BOOLEAN ListHeadFailureFails; // a failed jack-list head fails the parse (else: no jacks)
    BOOLEAN PresenceByMaskOnly;   // every jack follows the presence mask (else the list's flags
                                  // mark jacks that are always connected)
    UCHAR Version;                // of the input kinds (TerminalInputKind)
};

// Terminals: the jack lists and the presence answer, the output-type
// requests, and the connector control that gates them.
class CUacTerminal : public CUacEntity, public ITerminalInfo
{
  public:
    DECLARE_STD_UNKNOWN();
    CUacTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag, const UacTerminalLayout *pLayout)
        : CUacEntity(pUnknownOuter, ulIndex, ulUnitPoolTag), m_pLayout(pLayout)
    {
    }
    STDMETHODIMP GetTerminalRecord(EndpointCaps *pRecord) override;

  protected:
    USHORT TerminalType() const
    {
        return (USHORT)(m_pDescriptor[4] | m_pDescriptor[5] << 8);
    }
    // Whether the device describes the terminal's jacks (UAC2: only through
    // a connector control the descriptor declares).
    virtual BOOLEAN HasConnector() const
    {
        return TRUE;
    }
    // The jack list: its head (the count), then the whole list; records
    // allocated with the unit pool tag, only entries that arrived whole.
    NTSTATUS ReadJacks(ULONG *pulCount, JackRecord **ppJacks);
    // The connected flags of a jack list after a presence request, in the
    // entity's records and in the caller's copy; the presence status, or
    // success when a jack is always connected.
    NTSTATUS ReadPresence(JackRecord *pOwn, JackRecord *pCopy, ULONG ulCount);
    NTSTATUS ReadCurrentType(USHORT *pusType);
    NTSTATUS SelectRawType(USHORT usType);
    NTSTATUS ReadSetting(IAudioHal *pDevice, PCWSTR pszName, ULONG *pulValue);

    const UacTerminalLayout *m_pLayout;
};

class CUacInputTerminal : public CUacTerminal
{
  public:
    CUacInputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag, const UacTerminalLayout *pLayout)
        : CUacTerminal(pUnknownOuter, ulIndex, ulUnitPoolTag, pLayout), m_ulJackCount(0), m_pJacks(NULL)
    {
    }
    ~CUacInputTerminal() override;

    STDMETHODIMP GetKind(ULONG *pulKind) override;
    STDMETHODIMP GetTypeCount(ULONG *pulCount) override;
    STDMETHODIMP GetTypes(ULONG *pulTypes) override;
    STDMETHODIMP SelectType(ULONG ulType) override;
    STDMETHODIMP GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;

  protected:
    // Reads the jack list at the parse (a family without jack lists
    // overrides it).
    virtual NTSTATUS ReadJackList();

    ULONG m_ulJackCount;
    JackRecord *m_pJacks;
};

class CUacOutputTerminal : public CUacTerminal
{
  public:
    CUacOutputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag, const UacTerminalLayout *pLayout)
        : CUacTerminal(pUnknownOuter, ulIndex, ulUnitPoolTag, pLayout), m_ulCurrentType(0), m_ulTypeCount(0),
          m_pulTypes(NULL), m_pusRawTypes(NULL), m_pulJackCounts(NULL), m_ppJacks(NULL)
    {
    }
    ~CUacOutputTerminal() override;

    STDMETHODIMP GetKind(ULONG *pulKind) override;
    STDMETHODIMP GetTypeCount(ULONG *pulCount) override;
    STDMETHODIMP GetTypes(ULONG *pulTypes) override;
    STDMETHODIMP SelectType(ULONG ulType) override;
    STDMETHODIMP GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex) override;
    STDMETHODIMP GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;

    NTSTATUS AllocOutputArrays(ULONG ulCount);
    NTSTATUS BuildOutputNodes(USHORT usOwnType);
    NTSTATUS ReadOutputList(ULONG ulIndex);

  protected:
    // The output type saved for this terminal ("UACUnit%02d"), or ulDefault.
    ULONG ReadSavedType(IAudioHal *pDevice, ULONG ulDefault);
    void SaveCurrentType();
    // The type the device reports after a change becomes current and is
    // saved when it differs or bSaveUnchanged (under the lock); *pbChanged
    // tells whether it differed.
    NTSTATUS TakeDeviceType(BOOLEAN bSaveUnchanged, BOOLEAN *pbChanged);
    // The output-select node, then every output-jack node, refreshed; FALSE
    // when the entity has neither.
    BOOLEAN RefreshOutputNodes();
    // One output-jack node per output type, then the output-select node
    // when there are several.
    NTSTATUS AddOutputNodes(IAudioHal *pDevice, ULONG ulFirstId);

    ULONG m_ulCurrentType;
    ULONG m_ulTypeCount;
    ULONG *m_pulTypes;
    USHORT *m_pusRawTypes;
    ULONG *m_pulJackCounts;
    JackRecord **m_ppJacks;
    CMutexLock m_Lock; // the current type between a selection and a device report
};

// ---------------------------------------------------------------------------
// USB Audio Class 1.0 entities.
// ---------------------------------------------------------------------------
extern const UacFeatureLayout UAC1_FEATURE_LAYOUT;
extern const UacTerminalLayout UAC1_TERMINAL_LAYOUT;

class CUac1FeatureUnit : public CUacFeatureUnit
{
  public:
    CUac1FeatureUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = UAC1_UNIT_POOL_TAG)
        : CUacFeatureUnit(pUnknownOuter, ulIndex, ulUnitPoolTag, &UAC1_FEATURE_LAYOUT)
    {
    }
    STDMETHODIMP OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId) override;
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;

  protected:
    // One bit per control, read and written alike.
    ULONG ControlBits(ULONG ulSelector, ULONG ulChannel) const override;
    LONG LogicalChannels() const override;
    // GET_MAX, GET_MIN and GET_RES.
    NTSTATUS ReadLevelRange(ULONG ulSelector, USHORT usValue, LONG *plMaximum, LONG *plMinimum, LONG *plStep) override;
    // GET_MAX, GET_MIN and GET_RES of ulWidth bytes each, scaled as levels;
    // the first failure is returned and nothing is written.
    NTSTATUS ReadRangeRequests(USHORT usFunction, USHORT usValue, ULONG ulWidth, LONG *plMaximum, LONG *plMinimum,
                               LONG *plStep);
    ULONG ControlSize() const
    {
        return m_pDescriptor[5];
    }
};

class CUac1SelectorUnit : public CUacSelectorUnit
{
  public:
    CUac1SelectorUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = UAC1_UNIT_POOL_TAG)
        : CUacSelectorUnit(pUnknownOuter, ulIndex, ulUnitPoolTag, UAC1_GET_CUR, UAC1_SET_CUR, 0)
    {
    }
};

class CUac1MixerUnit : public CUacEntity
{
  public:
    CUac1MixerUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = UAC1_UNIT_POOL_TAG)
        : CUacEntity(pUnknownOuter, ulIndex, ulUnitPoolTag)
    {
    }
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override;
};

class CUac1InputTerminal : public CUacInputTerminal
{
  public:
    CUac1InputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = UAC1_UNIT_POOL_TAG)
        : CUacInputTerminal(pUnknownOuter, ulIndex, ulUnitPoolTag, &UAC1_TERMINAL_LAYOUT)
    {
    }
    STDMETHODIMP OnControlChanged(ULONG ulContext, ULONG ulValue, ULONG *pulNodeId) override;
};

class CUac1OutputTerminal : public CUacOutputTerminal
{
  public:
    CUac1OutputTerminal(PUNKNOWN pUnknownOuter, ULONG ulIndex, ULONG ulUnitPoolTag = UAC1_UNIT_POOL_TAG)
        : CUacOutputTerminal(pUnknownOuter, ulIndex, ulUnitPoolTag, &UAC1_TERMINAL_LAYOUT)
    {
    }
    STDMETHODIMP OnControlChanged(ULONG ulContext, ULONG ulValue, ULONG *pulNodeId) override;
};

// An entity creation routine: (entity, descriptor, the family's IAudioHal
// for AttachDescriptor, the same for the parse).
#define DECLARE_CREATION_ROUTINE(Name, Class)                                                                          \
    NTSTATUS Name(Class *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice, IAudioHal *pParseDevice)

// Entity creation routines of the UAC1 AudioControl parse (also used by the
// chip families' parsers).
DECLARE_CREATION_ROUTINE(CreateUac1InputTerminal, CUac1InputTerminal);
DECLARE_CREATION_ROUTINE(CreateUac1OutputTerminal, CUac1OutputTerminal);
DECLARE_CREATION_ROUTINE(CreateUac1MixerUnit, CUac1MixerUnit);
DECLARE_CREATION_ROUTINE(CreateUac1SelectorUnit, CUac1SelectorUnit);
DECLARE_CREATION_ROUTINE(CreateUac1FeatureUnit, CUac1FeatureUnit);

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

// ---------------------------------------------------------------------------
// The AudioControl walk, one for the UAC1 and UAC2 families and the chip
// families built on them. It walks the class-specific descriptors of the
// AudioControl interface, checks each against the length table, creates one
// entity per terminal, unit or clock through the family's class choice, and
// connects every entity to the entities feeding it. What a family changes is
// its policy: the class choice, the pool tag of its entities, what a source
// naming no unit does, and the vendor quirks of the generic UAC1 walk.
// ---------------------------------------------------------------------------
class CUac1Device;

// One row of a family's class choice. The first row whose subtype, id
// range (the unit or terminal id, byte 3) and device (vendor and product
// id; 0 for any) match makes the entity: pfnNew allocates the class with
// the family's pool tag, pfnCreate runs its creation routine.
struct UacEntityClass
{
    UCHAR Subtype;
    UCHAR FirstId;
    UCHAR LastId;
    USHORT VendorId;
    USHORT ProductId;
    CUacEntity *(*pfnNew)(ULONG ulIndex, ULONG ulPoolTag);
    NTSTATUS (*pfnCreate)(CUacEntity *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice, IAudioHal *pParseDevice);
};

template <class T> CUacEntity *NewUacEntity(ULONG ulIndex, ULONG ulPoolTag)
{
    return new (NonPagedPool, ulPoolTag) T(NULL, ulIndex);
}
// The creation routine Create (whose entity parameter is T or a base of T)
// run on an entity of class T.
template <class T, auto Create>
NTSTATUS CreateUacEntityAs(CUacEntity *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice, IAudioHal *pParseDevice)
{
    return Create(static_cast<T *>(pEntity), pDescriptor, pDevice, pParseDevice);
}
// A row for entities of Class made by the creation routine Create (a family
// class is made by the routine of the generic class it derives from, or by
// its own).
#define UAC_ENTITY_CLASS(Subtype, FirstId, LastId, VendorId, ProductId, Class, Create)                                 \
    {                                                                                                                  \
        Subtype, FirstId, LastId, VendorId, ProductId, NewUacEntity<Class>, CreateUacEntityAs<Class, Create>           \
    }
// A row for every entity of the subtype, whatever its id and the device.
#define UAC_ANY_ENTITY_CLASS(Subtype, Class, Create)                                                                   \
    UAC_ENTITY_CLASS(Subtype, 0x00, 0xFF, 0x0000, 0x0000, Class, Create)

struct UacControlPolicy
{
    UCHAR Version; // UAC_VERSION_1 or UAC_VERSION_2: the header's protocol and the length table
    ULONG PoolTag; // of the entities
    const UacEntityClass *pClasses;
    ULONG ulClassCount;
    // A source id that names no unit fails the parse with STATUS_UNSUCCESSFUL;
    // otherwise it names no node (UAC_NO_SOURCE_ID).
    BOOLEAN FailOnUnresolvedSource;
    // The output terminal that vendor 0x1B1C reports as a speaker although
    // it is headphones: its wTerminalType is rewritten before the entity
    // sees it (0: none).
    UCHAR HeadphoneTerminalId;
    // Device 0x1B1C:0x0A04 needs its output terminals 16 and 64.
    BOOLEAN CheckTerminals16And64;
};

// The generic walks: UAC1 with the vendor quirks, UAC2 without.
extern const UacControlPolicy UAC1_CONTROL_POLICY;
extern const UacControlPolicy UAC2_CONTROL_POLICY;

// The walk of pDescriptor (the standard AudioControl interface descriptor)
// over ulLength bytes (to the end of the configuration) under a policy; it
// ends at the first descriptor that is not class-specific. A header of
// another class, subclass or protocol gives STATUS_INVALID_PARAMETER; a
// descriptor the walker or the table refuses, or one no row of the policy
// makes, STATUS_UNSUCCESSFUL; a failed creation its status. The entities
// made before a failure stay in the family's list. Passive level, in the
// start's thread (the unit list takes no lock).
NTSTATUS ParseAudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength,
                           const UacControlPolicy *pPolicy);

// The UAC1 AudioControl parse of a family (its ParseControlInterface).
NTSTATUS ParseUac1AudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength);
