// CStreamEngine: the endpoint's lists, formats, name, endpoint kind, format
// check and client-list steps.
#include "stream/StreamEngine.h"

#define RECORDING_ENDPOINT_KIND EndpointRecording
#define CLIENT_POLL_INTERVAL (-500000LL) // 50 ms, relative

namespace
{
CPtrList *NewEngineList()
{
    return new (NonPagedPool, STREAM_ENGINE_POOL_TAG) CPtrList();
}

// Frees a list head; the entries must have been taken off before.
void FreeEngineList(CPtrList **ppList)
{
    if (*ppList)
    {
        PVOID pData;
        while ((*ppList)->RemoveHead(&pData))
            ;
        (*ppList)->~CPtrList();
        ExFreePoolWithTag(*ppList, STREAM_ENGINE_POOL_TAG);
        *ppList = NULL;
    }
}

// Frees every format block of a list, then the list.
void FreeFormatList(CPtrList **ppList)
{
    PVOID pData;
    while (*ppList && (*ppList)->RemoveHead(&pData))
        if (pData)
            ExFreePoolWithTag(pData, STREAM_ENGINE_POOL_TAG);
    FreeEngineList(ppList);
}

// Appends a copy of a format to a list; the block is freed when no node can be had.
NTSTATUS AppendFormatCopy(CPtrList *pList, const WAVEFORMATEXTENSIBLE *pFormat)
{
    PWAVEFORMATEXTENSIBLE pCopy = static_cast<PWAVEFORMATEXTENSIBLE>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(WAVEFORMATEXTENSIBLE), STREAM_ENGINE_POOL_TAG));
    if (!pCopy)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(pCopy, pFormat, sizeof(*pCopy));
    if (!pList->AddTail(pCopy))
    {
        ExFreePoolWithTag(pCopy, STREAM_ENGINE_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// The kind a node reports through one of its interfaces; FALSE when the node
// does not answer the interface.
template <class I> BOOLEAN QueryNodeKind(IUacUnit *pNode, REFIID Iid, ULONG *pulKind)
{
    I *pInterface = NULL;
    if (!NT_SUCCESS(pNode->QueryInterface(Iid, reinterpret_cast<PVOID *>(&pInterface))) || !pInterface)
        return FALSE;
    ULONG ulKind = 0;
    BOOLEAN bAnswered = NT_SUCCESS(pInterface->GetKind(&ulKind));
    pInterface->Release();
    *pulKind = ulKind;
    return bAnswered;
}
} // namespace

// ---------------------------------------------------------------------------
// Named callback objects of the engine and the stream
// ---------------------------------------------------------------------------
NTSTATUS CreateAddressCallback(PCWSTR pszFormat, PVOID pAddress, PCALLBACK_OBJECT *ppCallback)
{
    PAGED_CODE();
    WCHAR szName[64];
    NTSTATUS status = RtlStringCchPrintfW(szName, RTL_NUMBER_OF(szName), pszFormat, pAddress);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, szName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, NULL, NULL);
    *ppCallback = NULL;
    status = ExCreateCallback(ppCallback, &attributes, TRUE, TRUE);
    if (!NT_SUCCESS(status))
        *ppCallback = NULL;
    return status;
}

void DeleteAddressCallback(PCALLBACK_OBJECT *ppCallback)
{
    if (*ppCallback)
    {
        // The object was made permanent; it goes with this last reference.
        ObMakeTemporaryObject(*ppCallback);
        ObDereferenceObject(*ppCallback);
        *ppCallback = NULL;
    }
}

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------
CStreamEngine::CStreamEngine(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber)
    : CUnknown(pUnknownOuter), m_ulInterfaceNumber(ulInterfaceNumber), m_ulDirection(STREAM_DIRECTION_RENDER),
      m_pszName(NULL), m_pWavePort(NULL), m_pfnCreateWaveMiniport(NULL), m_pTopologyPort(NULL), m_pTopologyInfo(NULL),
      m_ulBridgePin(0), m_bPhysicalConnection(FALSE), m_pProcessorNodes(NULL), m_pConnectedNodes(NULL), m_pFormats(NULL), m_pRegisteredClients(NULL),
      m_pAcquiredClients(NULL), m_pStartedClients(NULL), m_pProcessList(NULL), m_pProcess2List(NULL),
      m_pTwoChannelFormats(NULL), m_pfScratch(NULL), m_ppfChannelBuffers(NULL), m_StreamState(STREAM_STATE_CLOSED),
      m_pEngineCallback(NULL)
{
    RtlZeroMemory(&m_WavePortClassId, sizeof(m_WavePortClassId));
    RtlZeroMemory(&m_CurrentWaveFormat, sizeof(m_CurrentWaveFormat));
    // Init sets the lock up again; a lock that works before it keeps the
    // client operations of an engine whose Init failed safe.
    KeInitializeSpinLock(&m_EngineSpinLock);
}

CStreamEngine::~CStreamEngine()
{
    // No client may be left when anything the clients use is freed: the
    // effect chain runs on the buffers and processors while a client streams.
    WaitForClients();

    ReleaseListEntries<IStreamProcessor>(m_pProcessorNodes);
    FreeEngineList(&m_pProcessorNodes);
    if (m_pfScratch)
    {
        ExFreePoolWithTag(m_pfScratch, STREAM_ENGINE_POOL_TAG);
        m_pfScratch = NULL;
    }
    if (m_ppfChannelBuffers)
    {
        for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++i)
            if (m_ppfChannelBuffers[i])
                ExFreePoolWithTag(m_ppfChannelBuffers[i], STREAM_ENGINE_POOL_TAG);
        ExFreePoolWithTag(m_ppfChannelBuffers, STREAM_ENGINE_POOL_TAG);
        m_ppfChannelBuffers = NULL;
    }
    ReleaseNodes();
    FreeEngineList(&m_pConnectedNodes);
    FreeFormatList(&m_pFormats);
    FreeFormatList(&m_pTwoChannelFormats);
    FreeEngineList(&m_pStartedClients);
    FreeEngineList(&m_pAcquiredClients);
    FreeEngineList(&m_pRegisteredClients);
    ReleaseProcessList();
    ReleaseProcess2List();
    FreeEngineList(&m_pProcessList);
    FreeEngineList(&m_pProcess2List);
    if (m_pszName)
    {
        ExFreePoolWithTag(m_pszName, STREAM_ENGINE_POOL_TAG);
        m_pszName = NULL;
    }
    DeleteAddressCallback(&m_pEngineCallback);
    if (m_pWavePort)
    {
        m_pWavePort->Release();
        m_pWavePort = NULL;
    }
    m_pTopologyInfo = NULL;
    if (m_pTopologyPort)
    {
        m_pTopologyPort->Release();
        m_pTopologyPort = NULL;
    }
}

void CStreamEngine::WaitForClients()
{
    PAGED_CODE();
    const ULONG lists[] = {StartedClients, AcquiredClients, RegisteredClients};
    for (ULONG ulList : lists)
    {
        for (;;)
        {
            KIRQL irql;
            KeAcquireSpinLock(&m_EngineSpinLock, &irql);
            CPtrList *pList = ClientList(ulList);
            BOOLEAN bEmpty = !pList || pList->IsEmpty();
            KeReleaseSpinLock(&m_EngineSpinLock, irql);
            if (bEmpty)
                break;
            LARGE_INTEGER interval;
            interval.QuadPart = CLIENT_POLL_INTERVAL;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
}

STDMETHODIMP CStreamEngine::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IStreamEngine))
    {
        *ppObject = static_cast<IStreamEngine *>(this);
        static_cast<IStreamEngine *>(this)->AddRef();
        return STATUS_SUCCESS;
    }
    *ppObject = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CStreamEngine::Init(ULONG ulDirection)
{
    PAGED_CODE();
    if (m_pFormats)
        return STATUS_INVALID_DEVICE_STATE; // made once
    m_ulDirection = ulDirection;
    CPtrList **lists[] = {&m_pProcessorNodes,    &m_pConnectedNodes,  &m_pFormats,
                          &m_pRegisteredClients, &m_pAcquiredClients, &m_pStartedClients,
                          &m_pProcessList,       &m_pProcess2List,    &m_pTwoChannelFormats};
    NTSTATUS status = STATUS_SUCCESS;
    for (CPtrList **ppList : lists)
    {
        *ppList = NewEngineList();
        if (!*ppList)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
    }
    if (NT_SUCCESS(status))
    {
        m_pszName =
            static_cast<PWCHAR>(ExAllocatePoolZero(PagedPool, STREAM_ENGINE_NAME_BUFFER_BYTES, STREAM_ENGINE_POOL_TAG));
        if (!m_pszName)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
        status = CreateAddressCallback(u"\\Callback\\StreamEngineAddr%p", this, &m_pEngineCallback);
    if (!NT_SUCCESS(status))
    {
        for (CPtrList **ppList : lists)
            FreeEngineList(ppList);
        if (m_pszName)
        {
            ExFreePoolWithTag(m_pszName, STREAM_ENGINE_POOL_TAG);
            m_pszName = NULL;
        }
        return status;
    }
    KeInitializeSpinLock(&m_EngineSpinLock);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------
NTSTATUS CStreamEngine::AllocateBuffers()
{
    PAGED_CODE();
    if (!m_pfScratch)
        m_pfScratch = static_cast<float *>(
            ExAllocatePoolWithTag(NonPagedPool, ENGINE_FLOAT_SCRATCH_BYTES, STREAM_ENGINE_POOL_TAG));
    if (!m_ppfChannelBuffers)
        m_ppfChannelBuffers = static_cast<float **>(ExAllocatePoolZero(
            NonPagedPool, MAX_SOFTWARE_DSP_PROCESS_CHANNELS * sizeof(float *), STREAM_ENGINE_POOL_TAG));
    if (!m_ppfChannelBuffers)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++i)
    {
        if (!m_ppfChannelBuffers[i])
            m_ppfChannelBuffers[i] = static_cast<float *>(
                ExAllocatePoolWithTag(NonPagedPool, ENGINE_CHANNEL_BUFFER_BYTES, STREAM_ENGINE_POOL_TAG));
        if (!m_ppfChannelBuffers[i])
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A missing scratch buffer fails too (a retry allocates it).
    return m_pfScratch ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CStreamEngine::AddFormat(const WAVEFORMATEXTENSIBLE *pFormat)
{
    PAGED_CODE();
    if (!pFormat)
        return STATUS_INVALID_PARAMETER;
    if (!m_pFormats || !m_pTwoChannelFormats)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = AppendFormatCopy(m_pFormats, pFormat);
    if (NT_SUCCESS(status) && pFormat->Format.nChannels == 2)
        status = AppendFormatCopy(m_pTwoChannelFormats, pFormat);
    return status;
}

NTSTATUS CStreamEngine::AddNodeInterface(IStreamProcessor *pProcessor)
{
    PAGED_CODE();
    return AddReferencedEntry(m_pProcessorNodes, pProcessor, FALSE);
}

NTSTATUS CStreamEngine::AddTerminal(IUacUnit *pNode)
{
    PAGED_CODE();
    if (!pNode)
        return STATUS_INVALID_PARAMETER;
    if (!m_pConnectedNodes)
        return STATUS_UNSUCCESSFUL;
    ULONG ulId = pNode->GetId();
    POSITION pos = m_pConnectedNodes->GetHeadPosition();
    PVOID pData;
    while (m_pConnectedNodes->GetNext(&pos, &pData))
        if (pData && static_cast<IUacUnit *>(pData)->GetId() == ulId)
            return STATUS_SUCCESS; // one entry per node id
    NTSTATUS status = AddReferencedEntry(m_pConnectedNodes, pNode, FALSE);
    if (!NT_SUCCESS(status))
        return status;
    IStreamProcessor *pProcessor = NULL;
    if (NT_SUCCESS(pNode->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID *>(&pProcessor))) && pProcessor)
    {
        AddNodeInterface(pProcessor);
        pProcessor->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS AllocateEngineBuffers(CStreamEngine *pEngine)
{
    return pEngine ? pEngine->AllocateBuffers() : STATUS_INVALID_PARAMETER;
}

NTSTATUS AddEngineNodeInterface(CStreamEngine *pEngine, IStreamProcessor *pProcessor)
{
    return pEngine ? pEngine->AddNodeInterface(pProcessor) : STATUS_INVALID_PARAMETER;
}

NTSTATUS AddEngineTerminal(CStreamEngine *pEngine, IUacUnit *pNode)
{
    return pEngine ? pEngine->AddTerminal(pNode) : STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------
// IStreamEngine
// ---------------------------------------------------------------------------
STDMETHODIMP_(ULONG) CStreamEngine::GetDirection()
{
    return m_ulDirection;
}

STDMETHODIMP_(ULONG) CStreamEngine::GetEndpointKind()
{
    // An engine without its node list (its Init failed) names a plain stream:
    // the kind indexes the name prefixes and the endpoint counters.
    if (!m_pConnectedNodes)
        return EndpointStream;
    ULONG ulResult = 0;
    ULONG ulInputKinds = 0;
    POSITION pos = m_pConnectedNodes->GetHeadPosition();
    PVOID pData;
    while (m_pConnectedNodes->GetNext(&pos, &pData))
    {
        IUacUnit *pNode = static_cast<IUacUnit *>(pData);
        if (!pNode)
            continue;
        ULONG ulType = pNode->GetNodeType();
        ULONG ulKind = 0;
        if (m_ulDirection == STREAM_DIRECTION_RENDER)
        {
            if (ulType == UacNodeOutputSelect && QueryNodeKind<IOutputSelector>(pNode, IID_IOutputSelector, &ulKind))
                return ulKind; // the selected output decides
            if (ulType == UacNodeOutputTerminal && QueryNodeKind<ITerminalInfo>(pNode, IID_ITerminalInfo, &ulKind))
                ulResult = ulKind; // a later output terminal overrides an earlier one
        }
        else if (ulType == UacNodeInputTerminal && QueryNodeKind<ITerminalInfo>(pNode, IID_ITerminalInfo, &ulKind) &&
                 ulKind != 0)
        {
            ++ulInputKinds;
            if (ulResult == 0 || (ulResult == EndpointSpdif && ulKind != EndpointSpdif))
                ulResult = ulKind;
        }
    }
    return ulInputKinds >= 2 ? (ULONG)RECORDING_ENDPOINT_KIND : ulResult;
}

STDMETHODIMP CStreamEngine::SetName(PCWSTR pszName)
{
    PAGED_CODE();
    if (!pszName)
        return STATUS_INVALID_PARAMETER;
    size_t cb = 0;
    if (!NT_SUCCESS(RtlStringCbLengthW(pszName, STREAM_ENGINE_NAME_BYTES + sizeof(WCHAR), &cb)))
        return STATUS_INVALID_PARAMETER; // longer than 50 characters
    if (!m_pszName)
        return STATUS_UNSUCCESSFUL;
    // At most 49 characters and the terminator are kept.
    RtlStringCbPrintfW(m_pszName, STREAM_ENGINE_NAME_BYTES, u"%s", pszName);
    return STATUS_SUCCESS;
}

STDMETHODIMP CStreamEngine::GetName(PWSTR pszBuffer)
{
    PAGED_CODE();
    if (!pszBuffer)
        return STATUS_INVALID_PARAMETER;
    if (!m_pszName)
        return STATUS_UNSUCCESSFUL;
    RtlStringCbPrintfW(pszBuffer, STREAM_ENGINE_NAME_BYTES, u"%s", m_pszName);
    return STATUS_SUCCESS;
}

CPtrList *CStreamEngine::FormatListFor()
{
    if (m_ulDirection == STREAM_DIRECTION_RENDER)
    {
        switch (GetEndpointKind())
        {
        case EndpointHeadphones:
        case EndpointSpdif:
        case EndpointHeadset:
        case EndpointHeadphones2:
            return m_pTwoChannelFormats;
        default:
            break;
        }
    }
    return m_pFormats;
}

STDMETHODIMP_(ULONG) CStreamEngine::GetFormatCount()
{
    CPtrList *pList = FormatListFor();
    return pList ? (ULONG)pList->GetCount() : 0;
}

STDMETHODIMP CStreamEngine::GetFormat(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat)
{
    CPtrList *pList = FormatListFor();
    if (!pList)
        return STATUS_UNSUCCESSFUL;
    PVOID pData = NULL;
    if (!pFormat || ulIndex >= (ULONG)pList->GetCount() || !pList->GetAt(ulIndex, &pData) || !pData)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(pFormat, pData, sizeof(*pFormat));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CStreamEngine::GetNodeCount()
{
    return m_pConnectedNodes ? (ULONG)m_pConnectedNodes->GetCount() : 0;
}

STDMETHODIMP CStreamEngine::GetNode(ULONG ulIndex, IUacUnit **ppNode)
{
    if (!ppNode)
        return STATUS_INVALID_PARAMETER;
    *ppNode = NULL;
    if (!m_pConnectedNodes)
        return STATUS_UNSUCCESSFUL;
    PVOID pData = NULL;
    if (ulIndex >= (ULONG)m_pConnectedNodes->GetCount() || !m_pConnectedNodes->GetAt(ulIndex, &pData))
        return STATUS_INVALID_PARAMETER;
    *ppNode = static_cast<IUacUnit *>(pData);
    return STATUS_SUCCESS;
}

STDMETHODIMP CStreamEngine::SetWaveMiniportFactory(PFN_CREATE_WAVE_MINIPORT pfnCreate, REFCLSID PortClassId)
{
    if (!pfnCreate)
        return STATUS_NO_SUCH_DEVICE;
    m_pfnCreateWaveMiniport = pfnCreate;
    m_WavePortClassId = PortClassId;
    return STATUS_SUCCESS;
}

STDMETHODIMP CStreamEngine::SetTopology(PUNKNOWN pTopologyPort, PUNKNOWN pTopologyMiniport)
{
    PAGED_CODE();
    if (!pTopologyPort || !pTopologyMiniport)
        return STATUS_NO_SUCH_DEVICE;
    pTopologyPort->AddRef();
    if (m_pTopologyPort)
        m_pTopologyPort->Release();
    m_pTopologyPort = pTopologyPort;
    ISubdeviceInfo *pInfo = NULL;
    NTSTATUS status = pTopologyMiniport->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID *>(&pInfo));
    // The miniport lives as long as its port, which the engine holds.
    m_pTopologyInfo = NT_SUCCESS(status) ? pInfo : NULL;
    if (NT_SUCCESS(status) && pInfo)
        pInfo->Release();
    return status;
}

STDMETHODIMP CStreamEngine::IsFormatSupported(PWAVEFORMATEXTENSIBLE pFormat)
{
    if (!pFormat)
        return STATUS_INVALID_PARAMETER;
    if (!m_pFormats)
        return STATUS_NO_MATCH;
    ULONG ulCompare = 0;
    BOOLEAN bExtensible = pFormat->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (bExtensible && !FormatCompareBytes(pFormat, &ulCompare))
        return STATUS_INVALID_PARAMETER; // cbSize beyond the record
    POSITION pos = m_pFormats->GetHeadPosition();
    PVOID pData;
    while (m_pFormats->GetNext(&pos, &pData))
    {
        const WAVEFORMATEXTENSIBLE *pEntry = static_cast<const WAVEFORMATEXTENSIBLE *>(pData);
        if (!pEntry)
            continue;
        if (bExtensible)
        {
            if (RtlEqualMemory(pEntry, pFormat, ulCompare))
                return STATUS_SUCCESS;
            continue;
        }
        if (pEntry->Format.nChannels == pFormat->Format.nChannels &&
            pEntry->Format.nSamplesPerSec == pFormat->Format.nSamplesPerSec &&
            pEntry->Format.wBitsPerSample == pFormat->Format.wBitsPerSample &&
            (USHORT)(pEntry->SubFormat.Data1 & 0xFFFF) == pFormat->Format.wFormatTag)
        {
            // The caller's format takes the entry's block alignment and byte rate.
            USHORT usTag = pFormat->Format.wFormatTag;
            RtlCopyMemory(pFormat, pEntry, FIELD_OFFSET(WAVEFORMATEX, cbSize));
            pFormat->Format.wFormatTag = usTag;
            pFormat->Format.cbSize = 0;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

STDMETHODIMP CStreamEngine::RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pContext, PVOID *ppRegistration)
{
    if (!ppRegistration)
        return STATUS_INVALID_PARAMETER;
    *ppRegistration = m_pEngineCallback ? ExRegisterCallback(m_pEngineCallback, pfnCallback, pContext) : NULL;
    return *ppRegistration ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP CStreamEngine::UnregisterCallback(PVOID pRegistration)
{
    if (pRegistration)
        ExUnregisterCallback(pRegistration);
    return STATUS_SUCCESS;
}

STDMETHODIMP CStreamEngine::SetPowerState(DEVICE_POWER_STATE)
{
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Client-list steps (engine spin lock)
// ---------------------------------------------------------------------------
CPtrList *CStreamEngine::ClientList(ULONG ulList) const
{
    switch (ulList)
    {
    case RegisteredClients:
        return m_pRegisteredClients;
    case AcquiredClients:
        return m_pAcquiredClients;
    case StartedClients:
        return m_pStartedClients;
    default:
        return NULL;
    }
}

ULONG CStreamEngine::GetClientCount(ULONG ulList)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    CPtrList *pList = ClientList(ulList);
    ULONG ulCount = pList ? (ULONG)pList->GetCount() : 0;
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return ulCount;
}

StreamClientRecord *CStreamEngine::GetClient(ULONG ulList, ULONG ulIndex)
{
    PVOID pData = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    CPtrList *pList = ClientList(ulList);
    if (!pList || !pList->GetAt(ulIndex, &pData))
        pData = NULL;
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return static_cast<StreamClientRecord *>(pData);
}

POSITION CStreamEngine::FindClientNode(CPtrList *pList, PVOID pRegistration, ULONG *pulIndex)
{
    ULONG ulIndex = 0;
    for (POSITION pos = pList && pRegistration ? pList->GetHeadPosition() : NULL; pos; pos = pos->pNext, ++ulIndex)
    {
        StreamClientRecord *pRecord = static_cast<StreamClientRecord *>(pos->pData);
        if (pRecord && pRecord->Registration == pRegistration)
        {
            if (pulIndex)
                *pulIndex = ulIndex;
            return pos;
        }
    }
    return NULL;
}

NTSTATUS CStreamEngine::FindKeyPlace(CPtrList *pList, ULONG ulKey, POSITION *pBefore)
{
    *pBefore = NULL;
    for (POSITION pos = pList->GetHeadPosition(); pos; pos = pos->pNext)
    {
        StreamClientRecord *pEntry = static_cast<StreamClientRecord *>(pos->pData);
        if (pEntry->Key == ulKey)
            return STATUS_INVALID_PARAMETER; // one client per key
        if (pEntry->Key < ulKey)
        {
            *pBefore = pos;
            break;
        }
    }
    return STATUS_SUCCESS;
}

StreamClientRecord *CStreamEngine::FindClient(ULONG ulList, PVOID pRegistration, BOOLEAN bRemove)
{
    StreamClientRecord *pFound = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    CPtrList *pList = ClientList(ulList);
    POSITION pos = FindClientNode(pList, pRegistration, NULL);
    if (pos)
    {
        pFound = static_cast<StreamClientRecord *>(pos->pData);
        if (bRemove)
            pList->RemoveNode(pos);
    }
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return pFound;
}

NTSTATUS CStreamEngine::InsertByKey(ULONG ulList, StreamClientRecord *pRecord)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    CPtrList *pList = ClientList(ulList);
    POSITION before = NULL;
    NTSTATUS status = pList ? FindKeyPlace(pList, pRecord->Key, &before) : STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
    {
        POSITION added = before ? pList->InsertBefore(before, pRecord) : pList->AddTail(pRecord);
        if (!added)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return status;
}

NTSTATUS CStreamEngine::AcquireRegisteredClient(PVOID pRegistration, StreamClientRecord **ppRecord, ULONG *pulPlace)
{
    *ppRecord = NULL;
    *pulPlace = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    POSITION node = FindClientNode(m_pRegisteredClients, pRegistration, pulPlace);
    POSITION before = NULL;
    if (node && m_pAcquiredClients)
        status = FindKeyPlace(m_pAcquiredClients, static_cast<StreamClientRecord *>(node->pData)->Key, &before);
    if (NT_SUCCESS(status))
    {
        *ppRecord = static_cast<StreamClientRecord *>(node->pData);
        m_pRegisteredClients->MoveNode(node, m_pAcquiredClients, before);
    }
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return status;
}

StreamClientRecord *CStreamEngine::ReturnAcquiredClient(PVOID pRegistration, ULONG ulPlace)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    StreamClientRecord *pRecord = NULL;
    POSITION node = FindClientNode(m_pAcquiredClients, pRegistration, NULL);
    if (node && m_pRegisteredClients)
    {
        pRecord = static_cast<StreamClientRecord *>(node->pData);
        POSITION before = m_pRegisteredClients->GetHeadPosition();
        for (ULONG i = 0; i < ulPlace && before; ++i)
            before = before->pNext;
        m_pAcquiredClients->MoveNode(node, m_pRegisteredClients, before);
    }
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return pRecord;
}

StreamClientRecord *CStreamEngine::GetTopAcquiredClient()
{
    return GetClientHead(AcquiredClients);
}

StreamClientRecord *CStreamEngine::GetTopStartedClient()
{
    return GetClientHead(StartedClients);
}

StreamClientRecord *CStreamEngine::GetClientHead(ULONG ulList)
{
    PVOID pData = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    CPtrList *pList = ClientList(ulList);
    if (pList)
        pList->PeekHead(&pData);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return static_cast<StreamClientRecord *>(pData);
}

StreamClientRecord *CStreamEngine::FindAcquiredClient(PVOID pRegistration)
{
    return FindClient(AcquiredClients, pRegistration, FALSE);
}

StreamClientRecord *CStreamEngine::FindRegisteredClient(PVOID pRegistration)
{
    return FindClient(RegisteredClients, pRegistration, FALSE);
}

StreamClientRecord *CStreamEngine::FindStartedClient(PVOID pRegistration)
{
    return FindClient(StartedClients, pRegistration, FALSE);
}

NTSTATUS CStreamEngine::InsertStartedClient(StreamClientRecord *pRecord)
{
    return InsertByKey(StartedClients, pRecord);
}

NTSTATUS CStreamEngine::AddRegisteredClient(StreamClientRecord *pRecord)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (m_pRegisteredClients)
        status = m_pRegisteredClients->AddTail(pRecord) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return status;
}

StreamClientRecord *CStreamEngine::RemoveStartedClient(PVOID pRegistration)
{
    return FindClient(StartedClients, pRegistration, TRUE);
}

StreamClientRecord *CStreamEngine::RemoveRegisteredClient(PVOID pRegistration)
{
    return FindClient(RegisteredClients, pRegistration, TRUE);
}

// ---------------------------------------------------------------------------
// Processor nodes on run and stop
// ---------------------------------------------------------------------------
void CStreamEngine::SetProcessorFormats()
{
    if (!m_pProcessorNodes)
        return;
    POSITION pos = m_pProcessorNodes->GetHeadPosition();
    PVOID pData;
    while (m_pProcessorNodes->GetNext(&pos, &pData))
        if (pData && !NT_SUCCESS(static_cast<IStreamProcessor *>(pData)->SetFormat(&m_CurrentWaveFormat)))
            break;
}

NTSTATUS CStreamEngine::ResetProcessors()
{
    NTSTATUS status = STATUS_SUCCESS;
    if (!m_pProcessorNodes)
        return status;
    POSITION pos = m_pProcessorNodes->GetHeadPosition();
    PVOID pData;
    while (m_pProcessorNodes->GetNext(&pos, &pData))
    {
        if (!pData)
            continue;
        status = static_cast<IStreamProcessor *>(pData)->Reset(&m_CurrentWaveFormat, NULL, 0);
        if (!NT_SUCCESS(status))
            break;
    }
    return status;
}
