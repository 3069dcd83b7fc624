// Audio-control model: node types, endpoint kinds, the unit interface and the
// control-node interfaces through which the device, the topology filter and
// the stream engines reach the controls.
#pragma once

#include "platform/portcls.h"

struct EndpointCaps;

// ---------------------------------------------------------------------------
// Node types of control nodes. The topology maps each to a KS node; input and
// output terminals become pins, clocks have no KS node.
// ---------------------------------------------------------------------------
enum UacNodeType : ULONG
{
    UacNodeInputTerminal = 0,
    UacNodeOutputTerminal = 1,
    UacNodeMute = 2,
    UacNodeVolume = 3,
    UacNodeSelector = 4,
    UacNodeSum = 5,
    UacNodeAgc = 6,
    UacNodeLoudness = 7,
    UacNodeInputGainPad = 8,
    UacNodeBass = 9,
    UacNodeMid = 10,
    UacNodeTreble = 11,
    UacNodeClock = 12,
    UacNodeOutputSelect = 13,
    UacNodeVendorSwitch = 18,
    UacNodeDeviceSwitch = 22,
    UacNodeVendor = 23,
};

// ---------------------------------------------------------------------------
// Endpoint kinds: what an endpoint or jack is, from its USB terminal type.
// The kind indexes ENDPOINT_NAME_PREFIXES, the first part of the names of the
// wave subdevices, and is the output type under which values are saved.
// ---------------------------------------------------------------------------
enum EndpointKind : ULONG
{
    EndpointStream = 0,
    EndpointSpeaker = 1,
    EndpointHeadphones = 2,
    EndpointSpdif = 3,
    EndpointHdmi = 4,
    EndpointDisplayPort = 5,
    EndpointLine = 6,
    EndpointMic = 7,
    EndpointAux = 8,
    EndpointCd = 9,
    EndpointVideo = 10,
    EndpointDesktopMic = 11,
    EndpointTelephone = 12,
    EndpointHandset = 13,
    EndpointHeadset = 14,
    EndpointSpeakerphone = 15,
    EndpointStereoMix = 16,
    EndpointHeadphones2 = 17,
    EndpointRecording = 18,
};
#define ENDPOINT_KIND_COUNT 19
extern const PCWSTR ENDPOINT_NAME_PREFIXES[ENDPOINT_KIND_COUNT];

// A kind from a device, the registry or an engine may be out of range: such a
// kind never indexes a table and names the endpoint as a plain stream.
inline ULONG SafeEndpointKind(ULONG ulKind)
{
    return ulKind < ENDPOINT_KIND_COUNT ? ulKind : EndpointStream;
}

// One jack of a terminal, nine ULONGs in this order.
struct JackRecord
{
    ULONG ChannelMask;
    ULONG Color; // 0x00RRGGBB
    ULONG ConnectionType;
    ULONG GeoLocation;
    ULONG GenLocation;
    ULONG PortConnection;
    ULONG Reserved;
    ULONG IsConnected;
    ULONG PresenceDetection;
};
C_ASSERT(sizeof(JackRecord) == 36);

// ---------------------------------------------------------------------------
// IUacUnit: identity of every unit (descriptor entity or control node).
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_IUacUnit, 0x200AFF7F, 0x71A4, 0x4FFC, 0xBF, 0x4F, 0x61, 0xF2, 0xB8, 0xA5, 0x22, 0xB5);
DECLARE_INTERFACE_(IUacUnit, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(ULONG, GetId)() PURE;
    STDMETHOD_(ULONG, GetNodeType)() PURE;
    STDMETHOD_(ULONG, GetSourceCount)() PURE;
    STDMETHOD(GetSourceIds)(ULONG * pulCount, ULONG * pulIds) PURE;
    STDMETHOD(ApplyValues)() PURE;
    STDMETHOD(RefreshFromDevice)() PURE;
    STDMETHOD(OnStart)() PURE;
    STDMETHOD(OnStop)() PURE;
    STDMETHOD(SetSourceIds)(ULONG ulCount, const ULONG *pulIds) PURE;
};
typedef IUacUnit *PUACUNIT;

// ---------------------------------------------------------------------------
// Control-node interfaces used across subsystems.
// ---------------------------------------------------------------------------
struct IProcessorBinding;
struct IOutputTypeClient;

DEFINE_GUIDSTRUCT_INLINE(IID_ISelectorControl, 0x524FA5C2, 0x9FBF, 0x4FC8, 0xB8, 0xD2, 0xDC, 0x30, 0x2D, 0xED, 0xB0,
                         0xDF);
DECLARE_INTERFACE_(ISelectorControl, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetPosition)(ULONG * pulPosition) PURE; // 1-based
    STDMETHOD(SetPosition)(ULONG ulPosition) PURE;
    STDMETHOD(GetInputCount)(ULONG * pulCount) PURE;
    STDMETHOD(AddListener)(IProcessorBinding * pListener) PURE;
};

DEFINE_GUIDSTRUCT_INLINE(IID_IProcessorBinding, 0xD31296ED, 0x008B, 0x4C8C, 0xA2, 0x39, 0x4E, 0x6B, 0x32, 0x2E, 0x96,
                         0x26);
DECLARE_INTERFACE_(IProcessorBinding, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(OnSelectorChange)(ULONG ulNewPosition, ULONG ulOldPosition) PURE;
    STDMETHOD(SetSelectorPosition)(ULONG ulPosition) PURE;
    STDMETHOD(SetSelectorInput)(ULONG ulInput) PURE;
};

DEFINE_GUIDSTRUCT_INLINE(IID_ITerminalInfo, 0x540C5664, 0x4620, 0x4FDB, 0x9B, 0x81, 0x7E, 0x21, 0x45, 0xD9, 0x5B,
                         0xE3);
DECLARE_INTERFACE_(ITerminalInfo, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetKind)(ULONG * pulKind) PURE;
    STDMETHOD(GetTypeCount)(ULONG * pulCount) PURE;
    STDMETHOD(GetTypes)(ULONG * pulTypes) PURE;
    STDMETHOD(SelectType)(ULONG ulType) PURE;
    STDMETHOD(GetJackCount)(ULONG * pulCount, ULONG ulOutputTypeIndex) PURE;
    STDMETHOD(GetJackDescriptions)(ULONG ulBytes, JackRecord * pJacks, ULONG ulOutputTypeIndex) PURE;
    STDMETHOD(GetTerminalRecord)(EndpointCaps * pRecord) PURE;
};

DEFINE_GUIDSTRUCT_INLINE(IID_IOutputTypeClient, 0x03449A8C, 0x92DC, 0x45CA, 0x85, 0x9F, 0xAC, 0x21, 0xAD, 0x70, 0xC5,
                         0x9F);
DECLARE_INTERFACE_(IOutputTypeClient, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(SetOutputType)(ULONG ulOutputType, PCALLBACK_OBJECT pNotify) PURE;
};

DEFINE_GUIDSTRUCT_INLINE(IID_IOutputSelector, 0xDC7604D8, 0xC1F4, 0x4EA1, 0x81, 0x8C, 0xF7, 0x44, 0x19, 0x1B, 0x5B,
                         0x18);
DECLARE_INTERFACE_(IOutputSelector, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetKind)(ULONG * pulType) PURE;
    STDMETHOD(GetTypeCount)(ULONG * pulCount) PURE;
    STDMETHOD(GetTypes)(ULONG * pulTypes) PURE;
    STDMETHOD(SelectType)(ULONG ulType) PURE;
    STDMETHOD_(ULONG, IsTypeChanged)() PURE;
    STDMETHOD(ClearTypeChanged)() PURE;
    STDMETHOD(AddClient)(IOutputTypeClient * pClient) PURE;
    STDMETHOD(Init)(ULONG ulSourceId, ULONG ulTypeCount, const ULONG *pulTypes) PURE;
};

// Per-channel on/off control (mute, automatic gain, loudness, switches).
DEFINE_GUIDSTRUCT_INLINE(IID_IBooleanControl, 0x8EDE1D42, 0x90E4, 0x4B08, 0x96, 0xEF, 0x7C, 0xBB, 0xC4, 0x72, 0xF9,
                         0xED);
DECLARE_INTERFACE_(IBooleanControl, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetValue)(ULONG ulChannel, UCHAR * pucValue) PURE;
    STDMETHOD(SetValue)(ULONG ulChannel, UCHAR ucValue) PURE;
    STDMETHOD(GetChannelCount)(ULONG * pulCount) PURE;
    STDMETHOD(Init)(ULONG ulSourceId, ULONG ulChannelCount) PURE;
};

// Per-channel level in signed 16.16 decibels; LEVEL_MINUS_INFINITY stands
// for minus infinity.
#define LEVEL_MINUS_INFINITY ((LONG)0x80000000)
DEFINE_GUIDSTRUCT_INLINE(IID_ILevelControl, 0xB0446B44, 0x06EB, 0x403F, 0x8B, 0x78, 0xE1, 0xE9, 0x63, 0xDE, 0xA3,
                         0xCD);
DECLARE_INTERFACE_(ILevelControl, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetValue)(ULONG ulChannel, LONG * plValue) PURE;
    STDMETHOD(SetValue)(ULONG ulChannel, LONG lValue) PURE;
    STDMETHOD(GetRange)(LONG * plMaximum, LONG * plMinimum, LONG * plStep) PURE;
    STDMETHOD(GetChannelCount)(ULONG * pulCount) PURE;
    STDMETHOD(Init)(ULONG ulSourceId, ULONG ulChannelCount, LONG lMaximum, LONG lMinimum, LONG lStep) PURE;
};

// A clock: its rates, the current rate and its validity.
DEFINE_GUIDSTRUCT_INLINE(IID_IClockSource, 0xE1A6E8A0, 0x3C43, 0x4950, 0x90, 0x1B, 0x9E, 0x84, 0xF6, 0xC3, 0xC2,
                         0xEC);
DECLARE_INTERFACE_(IClockSource, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetRates)(LONG * plCount, ULONG * pulRates) PURE;
    STDMETHOD(GetRateCount)(LONG * plCount) PURE;
    STDMETHOD(SetSampleRate)(ULONG ulRate) PURE;
    STDMETHOD(GetSampleRate)(ULONG * pulRate) PURE;
    STDMETHOD(IsClockValid)(BOOLEAN * pbValid) PURE;
};

// A clock that runs at one rate of its own: an internal fixed clock whose
// frequency the host cannot set. GetFixedRate reads the rate it runs at from
// the device (its current frequency), or answers the read's failure.
// STATUS_NOT_SUPPORTED for any other clock: the host sets its rate, or it
// may follow an input, and its rates are those its range lists.
DEFINE_GUIDSTRUCT_INLINE(IID_IFixedRateClock, 0xB9866F8F, 0x5D28, 0x4393, 0x8E, 0x89, 0x37, 0x17, 0x75, 0x8E, 0x66,
                         0x88);
DECLARE_INTERFACE_(IFixedRateClock, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetFixedRate)(ULONG * pulRate) PURE;
};

// A vendor-defined node.
DEFINE_GUIDSTRUCT_INLINE(IID_IVendorNode, 0x34480E1C, 0xF752, 0x41EE, 0x81, 0xAE, 0x70, 0x17, 0x4C, 0x8F, 0xB3, 0xB3);
DECLARE_INTERFACE_(IVendorNode, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetNameGuid)(GUID * pName) PURE;
    STDMETHOD(SetState)(UCHAR ucState) PURE;
    STDMETHOD(GetState)(UCHAR * pucState) PURE;
    STDMETHOD(GetCurrent)(ULONG * pulValue) PURE;
    STDMETHOD(GetValues)(ULONG ulFirst, ULONG ulCount, ULONG * pulValues) PURE;
    STDMETHOD(SetValues)(ULONG ulFirst, ULONG ulCount, const ULONG *pulValues) PURE;
    STDMETHOD(GetItem)(ULONG ulIndex, ULONG * pulValue1, ULONG * pulValue2, ULONG * pulValue3) PURE;
    STDMETHOD(Init)(ULONG ulSourceId) PURE;
};

// Turns a mixer's sum node into a pin-like input ("StereoMix") and back.
DEFINE_GUIDSTRUCT_INLINE(IID_ISumNodeBypass, 0x9E3FB612, 0xFCD2, 0x4C51, 0x88, 0xBA, 0xB1, 0xBD, 0x37, 0x34, 0xF1,
                         0xB5);
DECLARE_INTERFACE_(ISumNodeBypass, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(SetBypass)(BOOLEAN bBypass) PURE;
};

// ---------------------------------------------------------------------------
// Request interfaces of the feature-unit entities, through which the control
// nodes reach the device. channelIndex counts the channels that have the
// control, from 0.
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_IUnitBooleanRequests, 0xAE45E80C, 0xD8A3, 0x4E59, 0xB8, 0xDF, 0xC0, 0xEC, 0x0B, 0x62, 0xF3,
                         0xCC);
DECLARE_INTERFACE_(IUnitBooleanRequests, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetBoolean)(ULONG ulSelector, ULONG ulChannelIndex, UCHAR * pucValue) PURE;
    STDMETHOD(SetBoolean)(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue) PURE;
    STDMETHOD(GetChannelCount)(ULONG ulSelector, ULONG * pulCount) PURE;
};

DEFINE_GUIDSTRUCT_INLINE(IID_IUnitLevelRequests, 0x934E9EE1, 0x3402, 0x4AE4, 0xB5, 0x20, 0xE1, 0xE4, 0x92, 0x5F, 0xAC,
                         0x8E);
DECLARE_INTERFACE_(IUnitLevelRequests, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetLevel)(ULONG ulSelector, ULONG ulChannelIndex, LONG * plValue) PURE;
    STDMETHOD(SetLevel)(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue) PURE;
    STDMETHOD(GetLevelRange)(ULONG ulSelector, LONG * plMaximum, LONG * plMinimum, LONG * plStep) PURE;
    STDMETHOD(GetChannelCount)(ULONG ulSelector, ULONG * pulCount) PURE;
};

// ---------------------------------------------------------------------------
// IUacEntity: a descriptor entity's unit table, extended by two operations.
// The family's unit list holds entities only, so a unit taken from it may be
// used through this table.
// ---------------------------------------------------------------------------
struct IAudioHal;
DECLARE_INTERFACE_(IUacEntity, IUacUnit)
{
    STDMETHOD(AttachDescriptor)(const UCHAR *pDescriptor, IAudioHal *pDevice) PURE;
    // A control of the entity changed on the device: finds and refreshes the
    // affected control node and answers its id.
    STDMETHOD(OnControlChanged)(ULONG ulSelector, ULONG ulChannel, ULONG * pulNodeId) PURE;
};

// The record passed on the family's AudioHal callback object when a control
// node's value changed: {1, 1, node id, 0}.
struct AudioHalEvent
{
    ULONG Kind;
    ULONG Reason;
    ULONG NodeId;
    ULONG64 Reserved;
};

// ---------------------------------------------------------------------------
// ISubdeviceInfo: what the topology and wave miniports tell the device and
// the stream engines about their subdevice.
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_ISubdeviceInfo, 0x1C704CEB, 0x6111, 0x4878, 0xA9, 0xAF, 0x05, 0x75, 0xE1, 0xC7, 0x9F,
                         0x76);
DECLARE_INTERFACE_(ISubdeviceInfo, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(MapBridgeTerminal)(ULONG * pulValue) PURE;
    STDMETHOD(GetName)(PWSTR * ppszName) PURE;
};

// What the topology and wave miniports answer alike. The interfaces both
// offer besides their own: ISubdeviceInfo and IPowerNotify (NULL for any
// other).
template <class T> PUNKNOWN SubdeviceInterface(T *pMiniport, REFIID InterfaceId)
{
    if (IsEqualGUID(InterfaceId, IID_ISubdeviceInfo))
        return static_cast<ISubdeviceInfo *>(pMiniport);
    if (IsEqualGUID(InterfaceId, IID_IPowerNotify))
        return static_cast<IPowerNotify *>(pMiniport);
    return NULL;
}

// The end of a miniport's NonDelegatingQueryInterface: `pInterface` is the
// object as the interface asked for, NULL when it offers none; answered
// with a reference of its own.
inline NTSTATUS AnswerInterface(PUNKNOWN pInterface, PVOID *ppObject)
{
    *ppObject = pInterface;
    if (!pInterface)
        return STATUS_INVALID_PARAMETER;
    pInterface->AddRef();
    return STATUS_SUCCESS;
}

// A miniport's GetDescription: the filter descriptor its Init built.
inline NTSTATUS AnswerFilterDescriptor(PPCFILTER_DESCRIPTOR pDescriptor, PPCFILTER_DESCRIPTOR *ppDescription)
{
    if (!ppDescription)
        return STATUS_INVALID_PARAMETER;
    if (!pDescriptor)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    *ppDescription = pDescriptor;
    return STATUS_SUCCESS;
}

// ISubdeviceInfo::GetName: the name the miniport made at Init.
inline NTSTATUS AnswerSubdeviceName(PWSTR pszName, PWSTR *ppszName)
{
    if (!ppszName)
        return STATUS_INVALID_PARAMETER;
    *ppszName = pszName;
    return STATUS_SUCCESS;
}

// Creates the topology miniport (the port class calls it through the start).
NTSTATUS CreateTopologyMiniport(PUNKNOWN *ppUnknown, REFCLSID ClassId, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType);

// ===========================================================================
// Node interfaces the topology filter's property handlers read besides the
// ones above.
// ===========================================================================
// Node interfaces the topology answers for although no node class of this
// driver implements them.
DEFINE_GUIDSTRUCT_INLINE(IID_INodeExtension, 0xF52EB3CB, 0xE312, 0x4CB0, 0xAC, 0x9C, 0xF6, 0xAB, 0x1B, 0xF9, 0xB2,
                         0x9A);
DECLARE_INTERFACE_(INodeExtension, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetInfo)(PVOID pInfo16) PURE;
    STDMETHOD(GetCount)(ULONG * pulCount) PURE;
    STDMETHOD(GetValues)(ULONG ulFirst, ULONG ulCount, ULONG * pulValues) PURE;
    STDMETHOD(SetValues)(ULONG ulFirst, ULONG ulCount, const ULONG *pulValues) PURE;
    STDMETHOD(GetItem)(ULONG ulIndex, ULONG * pulA, ULONG * pulB, ULONG * pulC) PURE;
};

DEFINE_GUIDSTRUCT_INLINE(IID_INodeRangedValue, 0x39F527DD, 0x1800, 0x4CFA, 0xB3, 0xF3, 0x4F, 0xCD, 0x2C, 0x63, 0x01,
                         0xBB);
DECLARE_INTERFACE_(INodeRangedValue, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetValue)(ULONG * pulValue) PURE;
    STDMETHOD(Reserved)() PURE;
    STDMETHOD(SetValue)(ULONG ulValue) PURE;
    STDMETHOD(GetRange)(ULONG * pulMaximum, ULONG * pulMinimum) PURE;
};

DEFINE_GUIDSTRUCT_INLINE(IID_ICaptureNodeExtension, 0xA2A9F460, 0x60B0, 0x4AFF, 0x87, 0xB8, 0x75, 0x3B, 0x60, 0xF2,
                         0x4B, 0x88);
DECLARE_INTERFACE_(ICaptureNodeExtension, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(SetValue)(ULONG ulValue) PURE;
    STDMETHOD(GetValue)(ULONG * pulValue) PURE;
};

DEFINE_GUIDSTRUCT_INLINE(IID_ICaptureNodeExtension2, 0x267CEBE5, 0x5821, 0x4D11, 0x8E, 0x58, 0x65, 0x69, 0xB7, 0xE9,
                         0x5D, 0xA1);
DECLARE_INTERFACE_(ICaptureNodeExtension2, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(SetValue)(ULONG ulValue) PURE;
    STDMETHOD(GetValue)(ULONG * pulValue) PURE;
};

// What travels on the family's AudioHal callback object as argument 1 (the
// record above): a control node whose value the device changed. Natural
// alignment puts the reserved word at offset 16.
#define AUDIOHAL_EVENT_KIND_CONTROL 1
#define AUDIOHAL_EVENT_REASON_CHANGED 1
C_ASSERT(sizeof(AudioHalEvent) == 24);
C_ASSERT(FIELD_OFFSET(AudioHalEvent, Reserved) == 16);
