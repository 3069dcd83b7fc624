// The topology miniport: the object, the filter descriptor built from the
// device's control list, the bridge-terminal mapping and the power note.
#include "control/TopologyMiniport.h"

namespace
{
// The one data range of every bridge pin.
KSDATARANGE g_BridgeRange = {sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                             KSDATAFORMAT_SPECIFIER_NONE};
PKSDATARANGE const g_BridgeRanges[] = {&g_BridgeRange};

const GUID g_FilterCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY, KSCATEGORY_ENUM_PRIVATE};

// KS node of each control node type; an entry without a type is not a node
// this filter can show (the selector is decided by its source count and the
// vendor node's name comes from the node itself).
struct NodeTypeMap
{
    const GUID *pType;
    const PCAUTOMATION_TABLE *pTable;
    const GUID *pName;
};

const NodeTypeMap g_NodeTypes[] = {
    /* 0 input terminal */ {NULL, NULL, NULL},
    /* 1 output terminal */ {NULL, NULL, NULL},
    /* 2 mute */ {&KSNODETYPE_MUTE, &AutomationMute, NULL},
    /* 3 volume */ {&KSNODETYPE_VOLUME, &AutomationVolume, NULL},
    /* 4 selector */ {&KSNODETYPE_MUX, &AutomationMux, NULL},
    /* 5 sum */ {&KSNODETYPE_SUM, NULL, NULL},
    /* 6 AGC */ {&KSNODETYPE_AGC, &AutomationAgc, NULL},
    /* 7 loudness */ {&KSNODETYPE_LOUDNESS, &AutomationLoudness, NULL},
    /* 8 input gain pad */ {&KSNODETYPE_DEV_SPECIFIC, &AutomationPrivateNode, &NODEFUNC_INPUT_GAIN_PAD},
    /* 9 bass */ {&KSNODETYPE_TONE, &AutomationTone, &KSAUDFNAME_BASS},
    /* 10 mid */ {&KSNODETYPE_TONE, &AutomationTone, &KSAUDFNAME_MIDRANGE},
    /* 11 treble */ {&KSNODETYPE_TONE, &AutomationTone, &KSAUDFNAME_TREBLE},
    /* 12 clock */ {NULL, NULL, NULL},
    /* 13 output select */ {&KSNODETYPE_DEV_SPECIFIC, &AutomationOutputSelect, &NODEFUNC_OUTPUT_SELECT},
    /* 14 */ {NULL, NULL, NULL},
    /* 15 capture extension */ {&KSNODETYPE_DEV_SPECIFIC, &AutomationPrivateNode, &NODEFUNC_CAPTURE_EXTENSION},
    /* 16 */ {&KSNODETYPE_VOLUME, &AutomationVolume, &NODENAME_LEVEL_16},
    /* 17 ranged value */ {&KSNODETYPE_DEV_SPECIFIC, &AutomationPrivateNode, &NODEFUNC_RANGED_VALUE},
    /* 18 vendor switch */ {&KSNODETYPE_DEV_SPECIFIC, &AutomationPrivateNode, &NODEFUNC_VENDOR_SWITCH},
    /* 19 */ {&KSNODETYPE_DEV_SPECIFIC, &AutomationPrivateNode, &NODEFUNC_VENDOR_SWITCH},
    /* 20 node extension */ {&KSNODETYPE_DEV_SPECIFIC, &AutomationNodeExtension, &PROPSETID_NodeExtension},
    /* 21 */ {NULL, NULL, NULL},
    /* 22 device switch */ {&KSNODETYPE_DEV_SPECIFIC, &AutomationPrivateNode, &NODEFUNC_DEVICE_SWITCH},
    /* 23 vendor node */ {&KSNODETYPE_DEV_SPECIFIC, &AutomationVendorNode, NULL},
};

// Pin category and default name of each endpoint kind. Kinds with a
// registry name, and those that depend on the system version, are finished
// in SetPinCategoryName.
struct PinKindMap
{
    const GUID *pCategory;
    const GUID *pName;
};

const PinKindMap g_PinKinds[] = {
    /* 0 Stream */ {&KSCATEGORY_AUDIO, NULL},
    /* 1 SPK */ {&KSNODETYPE_SPEAKER, NULL},
    /* 2 HP */ {&KSNODETYPE_HEADPHONES, NULL},
    /* 3 SPDIF */ {&KSNODETYPE_SPDIF_INTERFACE, NULL},
    /* 4 HDMI */ {&KSNODETYPE_HDMI_INTERFACE, &PINNAME_HDMI},
    /* 5 DisplayPort */ {&KSNODETYPE_DISPLAYPORT_INTERFACE, &PINNAME_DISPLAYPORT},
    /* 6 Line */ {&KSNODETYPE_LINE_CONNECTOR, NULL},
    /* 7 Mic */ {&KSNODETYPE_MICROPHONE, NULL},
    /* 8 Aux */ {&KSNODETYPE_ANALOG_CONNECTOR, NULL},
    /* 9 CD */ {&KSNODETYPE_CD_PLAYER, NULL},
    /* 10 Video */ {&KSNODETYPE_VIDEO_TERMINAL, NULL},
    /* 11 FMic */ {&KSNODETYPE_DESKTOP_MICROPHONE, NULL},
    /* 12 Telephone */ {&KSNODETYPE_TELEPHONE, NULL},
    /* 13 HandSet */ {&KSNODETYPE_HANDSET, NULL},
    /* 14 HeadSet */ {&KSNODETYPE_HEADSET, NULL},
    /* 15 Speakerphone */ {&KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION, NULL},
    /* 16 StereoMix */ {&KSNODETYPE_ANALOG_CONNECTOR, NULL},
    /* 17 FHP */ {&KSNODETYPE_HEADPHONES, NULL},
};

PVOID AllocateZeroed(SIZE_T cb)
{
    PAGED_CODE();
    return ExAllocatePoolZero(PagedPool, cb, TOPOLOGY_POOL_TAG);
}

void FreeBlock(PVOID p)
{
    if (p)
        ExFreePoolWithTag(p, TOPOLOGY_POOL_TAG);
}

TopologyEntry *EntryOf(PLIST_ENTRY p)
{
    return CONTAINING_RECORD(p, TopologyEntry, Links);
}
} // namespace

NTSTATUS CreateTopologyMiniport(PUNKNOWN *ppUnknown, REFCLSID, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType)
{
    PAGED_CODE();
    if (!ppUnknown)
        return STATUS_INVALID_PARAMETER;
    *ppUnknown = NULL;
    CTopologyMiniport *pMiniport = new (PoolType, TOPOLOGY_POOL_TAG) CTopologyMiniport(pUnknownOuter);
    if (!pMiniport)
        return STATUS_INSUFFICIENT_RESOURCES;
    *ppUnknown = pMiniport->GetInnerUnknown();
    (*ppUnknown)->AddRef();
    return STATUS_SUCCESS;
}

CTopologyMiniport::CTopologyMiniport(PUNKNOWN pUnknownOuter)
    : CUnknown(pUnknownOuter), m_pFilterDescriptor(NULL), m_pPinDescriptors(NULL), m_pNodeDescriptors(NULL),
      m_pConnections(NULL), m_pPort(NULL), m_pPortEvents(NULL), m_pName(NULL), m_hAudioHalCallback(NULL),
      m_pAudioHal(NULL), m_ulPowerState(PowerDeviceD0), m_ulPinCount(0), m_ulNodeCount(0), m_ulConnectionCount(0),
      m_pNameSlots(NULL), m_pWalkState(NULL)
{
    InitializeListHead(&m_PinList);
    InitializeListHead(&m_NodeList);
    InitializeListHead(&m_ConnectionList);
}

CTopologyMiniport::~CTopologyMiniport()
{
    PAGED_CODE();
    if (m_hAudioHalCallback && m_pAudioHal)
        m_pAudioHal->UnregisterCallback(m_hAudioHalCallback);
    m_hAudioHalCallback = NULL;
    if (m_pPort)
        m_pPort->Release();
    m_pPort = NULL;
    if (m_pPortEvents)
        m_pPortEvents->Release();
    m_pPortEvents = NULL;
    FreeDescriptors();
    FreeConnections();
    FreeEntries(&m_NodeList);
    FreeEntries(&m_PinList);
    FreeBlock(m_pName);
    m_pName = NULL;
    if (m_pAudioHal)
        m_pAudioHal->Release();
    m_pAudioHal = NULL;
}

STDMETHODIMP CTopologyMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *ppObject)
{
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportTopology))
        return AnswerInterface(static_cast<IMiniportTopology *>(this), ppObject);
    return AnswerInterface(SubdeviceInterface(this, InterfaceId), ppObject);
}

STDMETHODIMP CTopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR *ppDescription)
{
    PAGED_CODE();
    return AnswerFilterDescriptor(m_pFilterDescriptor, ppDescription);
}

STDMETHODIMP CTopologyMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CTopologyMiniport::Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST, PPORTTOPOLOGY pPort)
{
    PAGED_CODE();
    if (!pPort || !pUnknownAdapter)
        return STATUS_INVALID_PARAMETER;
    if (m_pPort)
        return STATUS_INVALID_DEVICE_REQUEST; // initialised once
    m_pPort = pPort;
    m_pPort->AddRef();

    NTSTATUS status = pUnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID *>(&m_pAudioHal));
    if (NT_SUCCESS(status) && !m_pAudioHal)
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
        status = CollectPins();
    if (NT_SUCCESS(status))
        status = CollectNodes();
    if (NT_SUCCESS(status))
        status = BuildFilterDescriptor();
    if (NT_SUCCESS(status))
    {
        m_pName = static_cast<PWSTR>(AllocateZeroed(TOPOLOGY_NAME_BYTES));
        status = m_pName
                     ? RtlStringCchPrintfW(m_pName, TOPOLOGY_NAME_BYTES / sizeof(WCHAR), u"%s%s", u"Global", u"Topo")
                     : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
        status = m_pPort->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID *>(&m_pPortEvents));
    if (NT_SUCCESS(status))
        status = m_pAudioHal->RegisterCallback(OnAudioHalNotify, this, &m_hAudioHalCallback);
    if (NT_SUCCESS(status))
        return STATUS_SUCCESS;

    m_hAudioHalCallback = NULL;
    FreeDescriptors();
    if (m_pAudioHal)
        m_pAudioHal->Release();
    m_pAudioHal = NULL;
    FreeBlock(m_pName);
    m_pName = NULL;
    if (m_pPortEvents)
        m_pPortEvents->Release();
    m_pPortEvents = NULL;
    m_pPort->Release();
    m_pPort = NULL;
    return status;
}

STDMETHODIMP_(void) CTopologyMiniport::PowerChangeNotify(POWER_STATE PowerState)
{
    ULONG ulState;
    RtlCopyMemory(&ulState, &PowerState, sizeof(ulState));
    if (ulState >= PowerDeviceD0 && ulState <= PowerDeviceD3 && ulState != m_ulPowerState)
        m_ulPowerState = ulState;
}

STDMETHODIMP CTopologyMiniport::MapBridgeTerminal(ULONG *pulValue)
{
    PAGED_CODE();
    if (!pulValue)
        return STATUS_INVALID_PARAMETER;
    if (IsListEmpty(&m_PinList))
        return STATUS_UNSUCCESSFUL;
    ULONG ulId = *pulValue;
    *pulValue = 0;
    for (PLIST_ENTRY p = m_PinList.Flink; p != &m_PinList; p = p->Flink)
    {
        TopologyEntry *pEntry = EntryOf(p);
        if (pEntry->pUnit->GetId() == ulId)
        {
            *pulValue = pEntry->ulIndex;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP CTopologyMiniport::GetName(PWSTR *ppszName)
{
    return AnswerSubdeviceName(m_pName, ppszName);
}

// ---------------------------------------------------------------------------
// Pins and nodes
// ---------------------------------------------------------------------------
NTSTATUS CTopologyMiniport::CollectPins()
{
    PAGED_CODE();
    ULONG ulCount = m_pAudioHal->GetNodeCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pUnit = NULL;
        if (!NT_SUCCESS(m_pAudioHal->GetNode(i, &pUnit)) || !pUnit)
            continue;
        ULONG ulType = pUnit->GetNodeType();
        if (ulType != UacNodeInputTerminal && ulType != UacNodeOutputTerminal)
            continue;
        ITerminalInfo *pInfo = NULL;
        if (!NT_SUCCESS(pUnit->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(&pInfo))) || !pInfo)
            continue;
        ULONG ulKind = EndpointStereoMix;
        NTSTATUS status = pInfo->GetKind(&ulKind);
        pInfo->Release();
        if (!NT_SUCCESS(status))
            return status;
        TopologyEntry *pEntry = static_cast<TopologyEntry *>(AllocateZeroed(sizeof(TopologyEntry)));
        if (!pEntry)
            return STATUS_INSUFFICIENT_RESOURCES;
        pEntry->pUnit = pUnit;
        pUnit->AddRef();
        // The host side (Stream pins) goes first, in reverse control order.
        if (ulKind == EndpointStream)
            InsertHeadList(&m_PinList, &pEntry->Links);
        else
            InsertTailList(&m_PinList, &pEntry->Links);
        ++m_ulPinCount;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyMiniport::CollectNodes()
{
    PAGED_CODE();
    ULONG ulCount = m_pAudioHal->GetNodeCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pUnit = NULL;
        if (!NT_SUCCESS(m_pAudioHal->GetNode(i, &pUnit)) || !pUnit)
            continue;
        ULONG ulType = pUnit->GetNodeType();
        if (ulType == UacNodeInputTerminal || ulType == UacNodeOutputTerminal || ulType == UacNodeClock)
            continue;
        TopologyEntry *pEntry = static_cast<TopologyEntry *>(AllocateZeroed(sizeof(TopologyEntry)));
        if (!pEntry)
            return STATUS_INSUFFICIENT_RESOURCES;
        pEntry->pUnit = pUnit;
        pUnit->AddRef();
        InsertHeadList(&m_NodeList, &pEntry->Links);
        ++m_ulNodeCount;
    }
    return STATUS_SUCCESS;
}

TopologyEntry *CTopologyMiniport::NodeAt(ULONG ulIndex)
{
    ULONG i = 0;
    for (PLIST_ENTRY p = m_NodeList.Flink; p != &m_NodeList; p = p->Flink, ++i)
        if (i == ulIndex)
            return EntryOf(p);
    return NULL;
}

TopologyEntry *CTopologyMiniport::PinAt(ULONG ulIndex)
{
    ULONG i = 0;
    for (PLIST_ENTRY p = m_PinList.Flink; p != &m_PinList; p = p->Flink, ++i)
        if (i == ulIndex)
            return EntryOf(p);
    return NULL;
}

TopologyEntry *CTopologyMiniport::FindNodeById(ULONG ulId)
{
    for (PLIST_ENTRY p = m_NodeList.Flink; p != &m_NodeList; p = p->Flink)
        if (EntryOf(p)->pUnit->GetId() == ulId)
            return EntryOf(p);
    return NULL;
}

TopologyEntry *CTopologyMiniport::FindPinById(ULONG ulId)
{
    for (PLIST_ENTRY p = m_PinList.Flink; p != &m_PinList; p = p->Flink)
        if (EntryOf(p)->pUnit->GetId() == ulId)
            return EntryOf(p);
    return NULL;
}

TopologyEntry *CTopologyMiniport::NextOutputPin(PLIST_ENTRY pAfter)
{
    for (PLIST_ENTRY p = pAfter->Flink; p != &m_PinList; p = p->Flink)
        if (EntryOf(p)->pUnit->GetNodeType() == UacNodeOutputTerminal)
            return EntryOf(p);
    return NULL;
}

// ---------------------------------------------------------------------------
// The filter descriptor
// ---------------------------------------------------------------------------
NTSTATUS CTopologyMiniport::BuildFilterDescriptor()
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    m_pNameSlots = static_cast<GUID *>(AllocateZeroed((SIZE_T)(m_ulPinCount + m_ulNodeCount + 1) * sizeof(GUID)));
    m_pFilterDescriptor = static_cast<PPCFILTER_DESCRIPTOR>(AllocateZeroed(sizeof(PCFILTER_DESCRIPTOR)));
    if (!m_pNameSlots || !m_pFilterDescriptor)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
        status = BuildPinDescriptors();
    if (NT_SUCCESS(status))
        status = BuildNodeDescriptors();
    if (NT_SUCCESS(status))
        status = BuildConnections();
    if (NT_SUCCESS(status))
        status = BuildConnectionArray();
    if (!NT_SUCCESS(status))
    {
        FreeDescriptors();
        return status;
    }
    PPCFILTER_DESCRIPTOR d = m_pFilterDescriptor;
    d->Version = 0;
    d->AutomationTable = &AutomationFilter;
    d->PinSize = sizeof(PCPIN_DESCRIPTOR);
    d->PinCount = m_ulPinCount;
    d->Pins = m_pPinDescriptors;
    d->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    d->NodeCount = m_ulNodeCount;
    d->Nodes = m_pNodeDescriptors;
    d->ConnectionCount = m_ulConnectionCount;
    d->Connections = m_pConnections;
    d->CategoryCount = RTL_NUMBER_OF(g_FilterCategories);
    d->Categories = g_FilterCategories;
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyMiniport::BuildPinDescriptors()
{
    PAGED_CODE();
    if (m_ulPinCount)
    {
        m_pPinDescriptors =
            static_cast<PCPIN_DESCRIPTOR *>(AllocateZeroed((SIZE_T)m_ulPinCount * sizeof(PCPIN_DESCRIPTOR)));
        if (!m_pPinDescriptors)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG i = 0;
    for (PLIST_ENTRY p = m_PinList.Flink; p != &m_PinList; p = p->Flink, ++i)
    {
        TopologyEntry *pEntry = EntryOf(p);
        pEntry->ulIndex = i;
        PCPIN_DESCRIPTOR *pDescriptor = &m_pPinDescriptors[i];
        KSPIN_DESCRIPTOR *pKs = &pDescriptor->KsPinDescriptor;
        pKs->DataRangesCount = RTL_NUMBER_OF(g_BridgeRanges);
        pKs->DataRanges = g_BridgeRanges;
        pKs->DataFlow = pEntry->pUnit->GetNodeType() == UacNodeInputTerminal ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        pKs->Communication = KSPIN_COMMUNICATION_NONE;
        NTSTATUS status = SetPinCategoryName(pEntry, pDescriptor);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyMiniport::SetPinCategoryName(TopologyEntry *pEntry, PCPIN_DESCRIPTOR *pDescriptor)
{
    PAGED_CODE();
    ULONG ulKind = EndpointStereoMix;
    ITerminalInfo *pInfo = NULL;
    if (NT_SUCCESS(pEntry->pUnit->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(&pInfo))) && pInfo)
    {
        NTSTATUS status = pInfo->GetKind(&ulKind);
        pInfo->Release();
        if (!NT_SUCCESS(status))
            return status;
    }
    if (ulKind >= RTL_NUMBER_OF(g_PinKinds))
        return STATUS_INVALID_PARAMETER;
    KSPIN_DESCRIPTOR *pKs = &pDescriptor->KsPinDescriptor;
    pKs->Category = g_PinKinds[ulKind].pCategory;
    pKs->Name = g_PinKinds[ulKind].pName;
    BOOLEAN bOutput = pKs->DataFlow == KSPIN_DATAFLOW_OUT;
    BOOLEAN bVista = RtlIsNtDdiVersionAvailable(NT_DDI_VISTA_VERSION);
    PCWSTR pszRegistryName = NULL;
    switch (ulKind)
    {
    case EndpointSpdif:
        pKs->Name = bOutput ? &PINNAME_SPDIF_OUT : &PINNAME_SPDIF_IN;
        pszRegistryName = bOutput ? u"SpdifOutName" : u"SpdifInName";
        break;
    case EndpointLine:
        if (!bOutput)
            pszRegistryName = u"LineInName";
        break;
    case EndpointAux:
        pKs->Name = bVista ? &PINNAME_AUX : NULL;
        break;
    case EndpointStereoMix:
        pKs->Category = bVista ? &KSNODETYPE_ANALOG_CONNECTOR : &KSNODETYPE_STEREO_MIX_LEGACY;
        pKs->Name = bVista ? &PINNAME_OTHER : NULL;
        break;
    default:
        break;
    }
    if (pszRegistryName)
    {
        // A stored name for this pin index replaces the default; each pin
        // reads into its own zeroed slot.
        WCHAR szValueName[40];
        GUID *pSlot = &m_pNameSlots[pEntry->ulIndex];
        RtlZeroMemory(pSlot, sizeof(GUID));
        if (NT_SUCCESS(RtlStringCchPrintfW(szValueName, RTL_NUMBER_OF(szValueName), u"%s_%02d", pszRegistryName,
                                           pEntry->ulIndex)) &&
            NT_SUCCESS(CSettingsStore::AccessNamed(m_pAudioHal->GetDeviceObject(), SETTINGS_READ, pSlot, sizeof(GUID),
                                                   szValueName)))
            pKs->Name = pSlot;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyMiniport::BuildNodeDescriptors()
{
    PAGED_CODE();
    if (m_ulNodeCount)
    {
        m_pNodeDescriptors =
            static_cast<PCNODE_DESCRIPTOR *>(AllocateZeroed((SIZE_T)m_ulNodeCount * sizeof(PCNODE_DESCRIPTOR)));
        if (!m_pNodeDescriptors)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG i = 0;
    for (PLIST_ENTRY p = m_NodeList.Flink; p != &m_NodeList; p = p->Flink, ++i)
    {
        TopologyEntry *pEntry = EntryOf(p);
        pEntry->ulIndex = i;
        NTSTATUS status = MapNodeType(pEntry, &m_pNodeDescriptors[i]);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyMiniport::MapNodeType(TopologyEntry *pEntry, PCNODE_DESCRIPTOR *pDescriptor)
{
    PAGED_CODE();
    ULONG ulType = pEntry->pUnit->GetNodeType();
    if (ulType >= RTL_NUMBER_OF(g_NodeTypes) || !g_NodeTypes[ulType].pType)
        return STATUS_INVALID_PARAMETER;
    pDescriptor->Flags = 0;
    pDescriptor->Type = g_NodeTypes[ulType].pType;
    pDescriptor->AutomationTable = g_NodeTypes[ulType].pTable;
    pDescriptor->Name = g_NodeTypes[ulType].pName;
    if (ulType == UacNodeSelector && pEntry->pUnit->GetSourceCount() <= 1)
    {
        pDescriptor->Type = &KSNODETYPE_DEV_SPECIFIC;
        pDescriptor->AutomationTable = &AutomationDevSpecific;
        pDescriptor->Name = &KSNODETYPE_DEV_SPECIFIC;
    }
    else if (ulType == UacNodeVendor)
    {
        IVendorNode *pVendor = NULL;
        NTSTATUS status = pEntry->pUnit->QueryInterface(IID_IVendorNode, reinterpret_cast<PVOID *>(&pVendor));
        if (!NT_SUCCESS(status))
            return status;
        if (!pVendor)
            return STATUS_UNSUCCESSFUL;
        // Each vendor node is named from its own slot.
        GUID *pSlot = &m_pNameSlots[m_ulPinCount + pEntry->ulIndex];
        RtlZeroMemory(pSlot, sizeof(GUID));
        pVendor->GetNameGuid(pSlot);
        pVendor->Release();
        pDescriptor->Name = pSlot;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------
NTSTATUS CTopologyMiniport::AddConnection(ULONG ulFromNode, ULONG ulFromNodePin, ULONG ulToNode, ULONG ulToNodePin)
{
    PAGED_CODE();
    for (PLIST_ENTRY p = m_ConnectionList.Flink; p != &m_ConnectionList; p = p->Flink)
    {
        const PCCONNECTION_DESCRIPTOR &c = CONTAINING_RECORD(p, TopologyConnection, Links)->Connection;
        if (c.FromNode == ulFromNode && c.FromNodePin == ulFromNodePin && c.ToNode == ulToNode &&
            c.ToNodePin == ulToNodePin)
            return STATUS_SUCCESS; // a shared path appears once
    }
    TopologyConnection *pEntry = static_cast<TopologyConnection *>(AllocateZeroed(sizeof(TopologyConnection)));
    if (!pEntry)
        return STATUS_INSUFFICIENT_RESOURCES;
    pEntry->Connection.FromNode = ulFromNode;
    pEntry->Connection.FromNodePin = ulFromNodePin;
    pEntry->Connection.ToNode = ulToNode;
    pEntry->Connection.ToNodePin = ulToNodePin;
    InsertHeadList(&m_ConnectionList, &pEntry->Links);
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyMiniport::ConnectNodeInputs(TopologyEntry *pNode)
{
    PAGED_CODE();
    // Device descriptors may describe a loop; a node already being walked is
    // connected but not walked again, and a node walked before answers its
    // first result (its connections are all listed already).
    NodeWalk *pWalk = &m_pWalkState[pNode->ulIndex];
    if (pWalk->ulState == 1)
        return STATUS_SUCCESS;
    if (pWalk->ulState == 2)
        return pWalk->Status;
    pWalk->ulState = 1;

    NTSTATUS status = STATUS_SUCCESS;
    IUacUnit *pUnit = pNode->pUnit;
    ULONG ulSources = pUnit->GetSourceCount();
    if (ulSources == 0)
    {
        TopologyEntry *pPin = FindPinById(pUnit->GetId());
        status = pPin ? AddConnection(KSFILTER_NODE, pPin->ulIndex, pNode->ulIndex, 1) : STATUS_UNSUCCESSFUL;
    }
    else
    {
        ULONG *pIds = static_cast<ULONG *>(AllocateZeroed((SIZE_T)ulSources * sizeof(ULONG)));
        ULONG ulCount = ulSources;
        if (!pIds)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
            status = pUnit->GetSourceIds(&ulCount, pIds);
        for (ULONG i = 0; NT_SUCCESS(status) && i < ulCount && i < ulSources; ++i)
        {
            TopologyEntry *pSource = FindNodeById(pIds[i]);
            if (pSource)
            {
                ConnectNodeInputs(pSource); // an upstream failure does not fail this node
                status = AddConnection(pSource->ulIndex, 0, pNode->ulIndex, i + 1);
            }
            else
            {
                TopologyEntry *pPin = FindPinById(pIds[i]);
                status =
                    pPin ? AddConnection(KSFILTER_NODE, pPin->ulIndex, pNode->ulIndex, i + 1) : STATUS_UNSUCCESSFUL;
            }
        }
        FreeBlock(pIds);
    }
    pWalk->ulState = 2;
    pWalk->Status = status;
    return status;
}

NTSTATUS CTopologyMiniport::BuildConnections()
{
    PAGED_CODE();
    TopologyEntry *pPin = NextOutputPin(&m_PinList);
    if (!pPin)
        return STATUS_UNSUCCESSFUL;
    m_pWalkState = static_cast<NodeWalk *>(AllocateZeroed((SIZE_T)(m_ulNodeCount + 1) * sizeof(NodeWalk)));
    if (!m_pWalkState)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    for (; pPin && NT_SUCCESS(status); pPin = NextOutputPin(&pPin->Links))
    {
        // An output terminal without a source has nothing to connect.
        if (pPin->pUnit->GetSourceCount() == 0)
            continue;
        ULONG ulSource = 0;
        ULONG ulCount = 1;
        status = pPin->pUnit->GetSourceIds(&ulCount, &ulSource);
        if (!NT_SUCCESS(status))
            break;
        if (ulCount == 0)
            continue;
        TopologyEntry *pNode = FindNodeById(ulSource);
        if (pNode)
        {
            status = ConnectNodeInputs(pNode);
            if (NT_SUCCESS(status))
                status = AddConnection(pNode->ulIndex, 0, KSFILTER_NODE, pPin->ulIndex);
        }
        else
        {
            TopologyEntry *pFrom = FindPinById(ulSource);
            status = pFrom ? AddConnection(KSFILTER_NODE, pFrom->ulIndex, KSFILTER_NODE, pPin->ulIndex)
                           : STATUS_UNSUCCESSFUL;
        }
    }
    FreeBlock(m_pWalkState);
    m_pWalkState = NULL;
    ULONG ulConnections = 0;
    for (PLIST_ENTRY p = m_ConnectionList.Flink; p != &m_ConnectionList; p = p->Flink)
        ++ulConnections;
    m_ulConnectionCount = ulConnections;
    return status;
}

NTSTATUS CTopologyMiniport::BuildConnectionArray()
{
    PAGED_CODE();
    if (!m_ulConnectionCount)
        return STATUS_SUCCESS;
    m_pConnections = static_cast<PCCONNECTION_DESCRIPTOR *>(
        AllocateZeroed((SIZE_T)m_ulConnectionCount * sizeof(PCCONNECTION_DESCRIPTOR)));
    if (!m_pConnections)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG i = 0;
    for (PLIST_ENTRY p = m_ConnectionList.Flink; p != &m_ConnectionList && i < m_ulConnectionCount; p = p->Flink, ++i)
        m_pConnections[i] = CONTAINING_RECORD(p, TopologyConnection, Links)->Connection;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Clean-up
// ---------------------------------------------------------------------------
void CTopologyMiniport::FreeDescriptors()
{
    FreeBlock(m_pFilterDescriptor);
    m_pFilterDescriptor = NULL;
    FreeBlock(m_pConnections);
    m_pConnections = NULL;
    FreeBlock(m_pNodeDescriptors);
    m_pNodeDescriptors = NULL;
    FreeBlock(m_pPinDescriptors);
    m_pPinDescriptors = NULL;
    FreeBlock(m_pNameSlots);
    m_pNameSlots = NULL;
    FreeBlock(m_pWalkState);
    m_pWalkState = NULL;
}

void CTopologyMiniport::FreeConnections()
{
    while (!IsListEmpty(&m_ConnectionList))
        FreeBlock(CONTAINING_RECORD(RemoveHeadList(&m_ConnectionList), TopologyConnection, Links));
    m_ulConnectionCount = 0;
}

void CTopologyMiniport::FreeEntries(PLIST_ENTRY pList)
{
    while (!IsListEmpty(pList))
    {
        TopologyEntry *pEntry = EntryOf(RemoveHeadList(pList));
        if (pEntry->pUnit)
            pEntry->pUnit->Release();
        FreeBlock(pEntry);
    }
}
