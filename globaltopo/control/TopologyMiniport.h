// CTopologyMiniport: the device's one topology filter. Init turns the
// device's control list into a KS filter: terminal controls become bridge
// pins, the other KS-visible control nodes become KS nodes and the source ids
// become connections. The property and event handlers reach the control
// nodes through the node interfaces of control.h.
//
// Ownership: the port holds the miniport; the miniport holds one reference on
// the port, its IPortEvents, the device's IAudioHal and on each control that
// a pin or node entry names. Everything it allocates is paged pool, "TOPO".
// Init, the build and destruction run at PASSIVE_LEVEL under the port's
// serialisation; the descriptor is read-only afterwards, so the handlers read
// it without a lock. The handlers keep no state of their own.
#pragma once

#include "control/control.h"
#include "core/core.h"

#define TOPOLOGY_POOL_TAG 'OPOT'      // "TOPO"
#define TOPOLOGY_TEMP_POOL_TAG 'pmeT' // "Temp"
#define TOPOLOGY_NAME_BYTES 102
#define TOPOLOGY_DRIVER_VERSION 0x00030000
#define NT_DDI_VISTA_VERSION 0x06000000

// The driver's private property sets.
DEFINE_GUIDSTRUCT_INLINE(PROPSETID_DriverPrivate, 0x1B4400F0, 0x9627, 0x4EE7, 0xA5, 0x93, 0xB3, 0x7C, 0x03, 0x4E, 0xF0,
                         0xDE);
DEFINE_GUIDSTRUCT_INLINE(PROPSETID_NodeFunction, 0x00A34C4A, 0x26E6, 0x4095, 0x98, 0xE9, 0x77, 0xFA, 0xE2, 0xF1, 0x1F,
                         0xB6);
DEFINE_GUIDSTRUCT_INLINE(PROPSETID_OutputSelect, 0xED76304D, 0xB322, 0x4ECB, 0x9B, 0x9E, 0x8E, 0x13, 0xC1, 0x46, 0x5F,
                         0x04);
DEFINE_GUIDSTRUCT_INLINE(PROPSETID_NodeExtension, 0x561BABB8, 0xE02F, 0x4500, 0x9B, 0xEF, 0xE0, 0xBE, 0x8B, 0x7C, 0x46,
                         0x30);
DEFINE_GUIDSTRUCT_INLINE(PROPSETID_VendorNode, 0x369C31B9, 0x34E6, 0x4640, 0x99, 0xB6, 0xAD, 0xD1, 0x6C, 0xF1, 0x19,
                         0x94);
DEFINE_GUIDSTRUCT_INLINE(PROPSETID_PinTerminal, 0xA210D309, 0x0822, 0x456B, 0xBD, 0x3C, 0x21, 0x96, 0x56, 0x7C, 0xAD,
                         0xA7);

// Property ids of the private sets.
#define DRIVERPRIVATE_ENDPOINT_CAPS 1 // answered by the wave filters
#define DRIVERPRIVATE_VERSION 2
#define DRIVERPRIVATE_LEVEL_NOTIFY 3
#define DRIVERPRIVATE_JACK_DESCRIPTION 4
#define NODEFUNCTION_GUID 1
#define OUTPUTSELECT_TYPES 1
#define OUTPUTSELECT_CURRENT 2
#define NODEEXT_INFO 1
#define NODEEXT_COUNT 2
#define NODEEXT_SET_VALUES 3
#define NODEEXT_GET_VALUES 4
#define NODEEXT_ITEM 5
#define VENDORNODE_NAME 1
#define VENDORNODE_CURRENT 2
#define VENDORNODE_ITEM 3
#define VENDORNODE_VALUES 4
#define PINTERMINAL_RECORD 1

// Function GUIDs of the device-specific nodes (their KS names).
DEFINE_GUIDSTRUCT_INLINE(NODEFUNC_INPUT_GAIN_PAD, 0xBAE3AD68, 0x0CB6, 0x4A9A, 0x94, 0xB6, 0x0B, 0xB6, 0x28, 0xC4, 0x1D,
                         0x7A);
DEFINE_GUIDSTRUCT_INLINE(NODEFUNC_OUTPUT_SELECT, 0x0D18F5A4, 0x5721, 0x4A07, 0x92, 0xE5, 0x84, 0x30, 0x99, 0xFA, 0x8F,
                         0xDB);
DEFINE_GUIDSTRUCT_INLINE(NODEFUNC_CAPTURE_EXTENSION, 0x97491449, 0xE534, 0x4A7E, 0xB1, 0x4F, 0x94, 0x1B, 0x20, 0x7D,
                         0x58, 0x6D);
DEFINE_GUIDSTRUCT_INLINE(NODEFUNC_RANGED_VALUE, 0xA63DF7EA, 0x8A37, 0x450D, 0x83, 0x2C, 0x5B, 0x90, 0x64, 0x23, 0x58,
                         0x51);
DEFINE_GUIDSTRUCT_INLINE(NODEFUNC_VENDOR_SWITCH, 0xFDA49636, 0xC86D, 0x4E91, 0xA7, 0x07, 0xA1, 0x25, 0x2E, 0x3F, 0x19,
                         0xE6);
DEFINE_GUIDSTRUCT_INLINE(NODEFUNC_DEVICE_SWITCH, 0xDB357A6F, 0xC4B1, 0x4390, 0x8C, 0x07, 0xCB, 0xDF, 0xA9, 0x9D, 0xC0,
                         0x47);
// Name of the volume node of type 16.
DEFINE_GUIDSTRUCT_INLINE(NODENAME_LEVEL_16, 0x2BC31D6A, 0x96E3, 0x11D2, 0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68);
// The enumeration private interface class, also a category of the filter.
DEFINE_GUIDSTRUCT_INLINE(KSCATEGORY_ENUM_PRIVATE, 0xFFF3D7DF, 0xF0E0, 0x420A, 0xBD, 0xA5, 0xAE, 0x44, 0x07, 0xC8, 0x9C,
                         0x72);

// The automation tables of the filter and its nodes.
extern const PCAUTOMATION_TABLE AutomationVolume;
extern const PCAUTOMATION_TABLE AutomationTone;
extern const PCAUTOMATION_TABLE AutomationMute;
extern const PCAUTOMATION_TABLE AutomationAgc;
extern const PCAUTOMATION_TABLE AutomationLoudness;
extern const PCAUTOMATION_TABLE AutomationMux;
extern const PCAUTOMATION_TABLE AutomationDevSpecific;
extern const PCAUTOMATION_TABLE AutomationPrivateNode;
extern const PCAUTOMATION_TABLE AutomationOutputSelect;
extern const PCAUTOMATION_TABLE AutomationNodeExtension;
extern const PCAUTOMATION_TABLE AutomationVendorNode;
extern const PCAUTOMATION_TABLE AutomationFilter;

// One pin or node of the filter: the control behind it (one reference) and
// its KS index.
struct TopologyEntry
{
    LIST_ENTRY Links;
    IUacUnit *pUnit;
    ULONG ulIndex;
};

// One connection of the filter.
struct TopologyConnection
{
    LIST_ENTRY Links;
    PCCONNECTION_DESCRIPTOR Connection;
};

class CTopologyMiniport : public IMiniportTopology, public IPowerNotify, public ISubdeviceInfo, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit CTopologyMiniport(PUNKNOWN pUnknownOuter);
    ~CTopologyMiniport() override;

    // IMiniport / IMiniportTopology
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR *ppDescription) override;
    STDMETHODIMP DataRangeIntersection(ULONG ulPinId, PKSDATARANGE pDataRange, PKSDATARANGE pMatchingDataRange,
                                       ULONG ulOutputBufferLength, PVOID pResultantFormat,
                                       PULONG pulResultantFormatLength) override;
    STDMETHODIMP Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST pResourceList, PPORTTOPOLOGY pPort) override;
    // IPowerNotify
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState) override;
    // ISubdeviceInfo
    STDMETHODIMP MapBridgeTerminal(ULONG *pulValue) override;
    STDMETHODIMP GetName(PWSTR *ppszName) override;

    // Property and event handlers of the automation tables.
    static NTSTATUS PropertyHandlerLevel(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyHandlerBoolean(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyHandlerMuxSource(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyHandlerNodeFunction(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyHandlerDevSpecific(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyHandlerDriverVersion(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyHandlerPrivateJack(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyHandlerJack(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS PropertyHandlerPinTerminal(PPCPROPERTY_REQUEST pRequest);
    static NTSTATUS ControlChangeEventHandler(PPCEVENT_REQUEST pRequest);
    // Registered on the AudioHal callback object: argument 1 is an AudioHalEvent.
    static void OnAudioHalNotify(PVOID pContext, PVOID pArgument1, PVOID pArgument2);

    void GenerateControlChangeEvent(ULONG ulNodeIndex);

  private:
    NTSTATUS CollectPins();
    NTSTATUS CollectNodes();
    NTSTATUS BuildFilterDescriptor();
    NTSTATUS BuildPinDescriptors();
    NTSTATUS BuildNodeDescriptors();
    NTSTATUS BuildConnections();
    NTSTATUS BuildConnectionArray();
    NTSTATUS SetPinCategoryName(TopologyEntry *pEntry, PCPIN_DESCRIPTOR *pDescriptor);
    NTSTATUS MapNodeType(TopologyEntry *pEntry, PCNODE_DESCRIPTOR *pDescriptor);
    NTSTATUS ConnectNodeInputs(TopologyEntry *pNode);
    NTSTATUS AddConnection(ULONG ulFromNode, ULONG ulFromNodePin, ULONG ulToNode, ULONG ulToNodePin);
    TopologyEntry *NextOutputPin(PLIST_ENTRY pAfter);
    TopologyEntry *FindNodeById(ULONG ulId);
    TopologyEntry *FindPinById(ULONG ulId);
    TopologyEntry *NodeAt(ULONG ulIndex);
    TopologyEntry *PinAt(ULONG ulIndex);
    void FreeDescriptors();
    void FreeConnections();
    static void FreeEntries(PLIST_ENTRY pList);

    // Workers of the handlers (TopologyProperties.cpp).
    static CTopologyMiniport *FromRequest(PUNKNOWN pMajorTarget);
    NTSTATUS LevelProperty(PPCPROPERTY_REQUEST pRequest);
    NTSTATUS BooleanProperty(PPCPROPERTY_REQUEST pRequest);
    NTSTATUS MuxSourceProperty(PPCPROPERTY_REQUEST pRequest);
    NTSTATUS GetNodeFunctionGuid(PPCPROPERTY_REQUEST pRequest);
    NTSTATUS DispatchDevSpecific(PPCPROPERTY_REQUEST pRequest);
    NTSTATUS DevSpecificDefault(PPCPROPERTY_REQUEST pRequest);
    NTSTATUS DevSpecificBoolean(PPCPROPERTY_REQUEST pRequest, IUacUnit *pUnit);
    NTSTATUS DevSpecificLevel(PPCPROPERTY_REQUEST pRequest, IUacUnit *pUnit);
    NTSTATUS DevSpecificRangedValue(PPCPROPERTY_REQUEST pRequest, IUacUnit *pUnit);
    NTSTATUS DevSpecificCaptureExtension(PPCPROPERTY_REQUEST pRequest, IUacUnit *pUnit, BOOLEAN bSecond);
    NTSTATUS OutputSelectProperty(PPCPROPERTY_REQUEST pRequest, IUacUnit *pUnit);
    NTSTATUS NodeExtensionProperty(PPCPROPERTY_REQUEST pRequest, IUacUnit *pUnit);
    NTSTATUS VendorNodeProperty(PPCPROPERTY_REQUEST pRequest, IUacUnit *pUnit);
    NTSTATUS PinTerminalInfo(PPCPROPERTY_REQUEST pRequest, ITerminalInfo **ppInfo);
    NTSTATUS JackListProperty(PPCPROPERTY_REQUEST pRequest, BOOLEAN bDescription2);
    NTSTATUS JackDescriptionProperty(PPCPROPERTY_REQUEST pRequest);
    NTSTATUS JackDescription2Property(PPCPROPERTY_REQUEST pRequest);
    NTSTATUS PinTerminalRecordProperty(PPCPROPERTY_REQUEST pRequest);

    PPCFILTER_DESCRIPTOR m_pFilterDescriptor;
    PCPIN_DESCRIPTOR *m_pPinDescriptors;
    PCNODE_DESCRIPTOR *m_pNodeDescriptors;
    PCCONNECTION_DESCRIPTOR *m_pConnections;
    PPORTTOPOLOGY m_pPort;
    PPORTEVENTS m_pPortEvents;
    PWSTR m_pName;
    PVOID m_hAudioHalCallback;
    IAudioHal *m_pAudioHal;
    ULONG m_ulPowerState;
    LIST_ENTRY m_PinList;
    LIST_ENTRY m_NodeList;
    LIST_ENTRY m_ConnectionList;
    ULONG m_ulPinCount;
    ULONG m_ulNodeCount;
    ULONG m_ulConnectionCount;
    // Name slots: one per pin, then one per node, so that every descriptor
    // whose name is read from the registry or from a vendor node keeps its own.
    GUID *m_pNameSlots;
    // Walk state of each node during the connection build, by node index.
    struct NodeWalk
    {
        ULONG ulState;   // 0 not walked, 1 being walked, 2 walked
        NTSTATUS Status; // result of a finished walk
    } * m_pWalkState;
};

NTSTATUS CreateTopologyMiniport(PUNKNOWN *ppUnknown, REFCLSID ClassId, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType);
