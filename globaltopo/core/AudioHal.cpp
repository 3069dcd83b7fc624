// CAudioHal: node and stream-engine lists, selector wiring, saved values and
// the base power handling shared by the device object and the families.
#include "core/AudioHal.h"

namespace
{
CPtrList *NewList()
{
    CPtrList *pList = new (NonPagedPool, AUDIOHAL_POOL_TAG) CPtrList();
    return pList;
}

void FreeList(CPtrList *pList)
{
    if (pList)
    {
        pList->~CPtrList();
        ExFreePoolWithTag(pList, AUDIOHAL_POOL_TAG);
    }
}

// The entry at a list position, without a reference.
NTSTATUS ListEntryAt(CPtrList *pList, ULONG ulIndex, PVOID *ppData)
{
    *ppData = NULL;
    if (!pList)
        return STATUS_UNSUCCESSFUL;
    if (ulIndex >= (ULONG)pList->GetCount())
        return STATUS_INVALID_PARAMETER;
    return pList->GetAt(ulIndex, ppData) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
} // namespace

NTSTATUS FindUnitById(CPtrList *pList, ULONG ulId, IUacUnit **ppUnit)
{
    *ppUnit = NULL;
    if (!pList)
        return STATUS_UNSUCCESSFUL;
    POSITION pos = pList->GetHeadPosition();
    PVOID pData;
    while (pList->GetNext(&pos, &pData))
    {
        IUacUnit *pUnit = static_cast<IUacUnit *>(pData);
        if (pUnit && pUnit->GetId() == ulId)
            *ppUnit = pUnit;
    }
    return *ppUnit ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

CAudioHal::CAudioHal(PUNKNOWN pUnknownOuter)
    : CUnknown(pUnknownOuter), m_pFdo(NULL), m_pLowerDeviceObject(NULL), m_pPdo(NULL),
      m_PowerState(PowerDeviceUnspecified), m_pCallbackObject(NULL), m_pNodeList(NULL), m_pEngineList(NULL)
{
    RtlZeroMemory(&m_Caps, sizeof(m_Caps));
}

CAudioHal::~CAudioHal()
{
    FreeLists();
    if (m_pCallbackObject)
    {
        // The object was created permanent so that it outlives open handles of
        // listeners; it must not outlive the device.
        ObMakeTemporaryObject(m_pCallbackObject);
        ObDereferenceObject(m_pCallbackObject);
        m_pCallbackObject = NULL;
    }
}

STDMETHODIMP CAudioHal::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IAudioHal))
        *ppObject = static_cast<IAudioHal *>(this);
    else if (IsEqualGUID(Interface, IID_IAdapterPowerManagement))
        *ppObject = static_cast<IAdapterPowerManagement *>(this);
    else
    {
        *ppObject = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown *>(static_cast<IAudioHal *>(this))->AddRef();
    return STATUS_SUCCESS;
}

void CAudioHal::FreeLists()
{
    ReleaseNodes();
    FreeList(m_pNodeList);
    m_pNodeList = NULL;
    ReleaseStreamEngines();
    FreeList(m_pEngineList);
    m_pEngineList = NULL;
}

STDMETHODIMP CAudioHal::GetEndpointCaps(ULONG, EndpointCaps *pCaps)
{
    if (!pCaps)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(pCaps, &m_Caps, sizeof(*pCaps));
    return STATUS_SUCCESS;
}

STDMETHODIMP CAudioHal::GetComponentId(PKSCOMPONENTID)
{
    return STATUS_INVALID_DEVICE_REQUEST;
}

STDMETHODIMP_(ULONG) CAudioHal::GetStreamEngineCount()
{
    return m_pEngineList ? (ULONG)m_pEngineList->GetCount() : 0;
}

STDMETHODIMP CAudioHal::GetStreamEngine(ULONG ulIndex, IStreamEngine **ppEngine)
{
    if (!ppEngine)
        return STATUS_INVALID_PARAMETER;
    PVOID pData;
    NTSTATUS status = ListEntryAt(m_pEngineList, ulIndex, &pData);
    *ppEngine = static_cast<IStreamEngine *>(pData);
    return status;
}

STDMETHODIMP_(ULONG) CAudioHal::GetNodeCount()
{
    return m_pNodeList ? (ULONG)m_pNodeList->GetCount() : 0;
}

STDMETHODIMP CAudioHal::GetNode(ULONG ulIndex, IUacUnit **ppNode)
{
    if (!ppNode)
        return STATUS_INVALID_PARAMETER;
    PVOID pData;
    NTSTATUS status = ListEntryAt(m_pNodeList, ulIndex, &pData);
    *ppNode = static_cast<IUacUnit *>(pData);
    return status;
}

STDMETHODIMP_(PDEVICE_OBJECT) CAudioHal::GetDeviceObject()
{
    return m_pFdo;
}

STDMETHODIMP CAudioHal::Init(PRESOURCELIST, PDEVICE_OBJECT pFdo, PDEVICE_OBJECT pLowerDeviceObject,
                             PDEVICE_OBJECT pPdo)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    PWSTR pszName = NULL;

    m_pNodeList = NewList();
    m_pEngineList = m_pNodeList ? NewList() : NULL;
    if (!m_pNodeList || !m_pEngineList)
        status = STATUS_INSUFFICIENT_RESOURCES;

    if (NT_SUCCESS(status))
    {
        pszName = static_cast<PWSTR>(
            ExAllocatePoolWithTag(PagedPool, NAME_BUFFER_CCH * sizeof(WCHAR), TEMP_POOL_TAG));
        if (!pszName)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
    {
        status = RtlStringCchPrintfW(pszName, NAME_BUFFER_CCH, u"\\Callback\\AudioHalAddr%p",
                                     static_cast<IAudioHal *>(this));
    }
    if (NT_SUCCESS(status) && !m_pCallbackObject)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, pszName);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, NULL, NULL);
        status = ExCreateCallback(&m_pCallbackObject, &attributes, TRUE, TRUE);
        if (!NT_SUCCESS(status))
            m_pCallbackObject = NULL;
    }
    if (NT_SUCCESS(status))
    {
        m_pFdo = pFdo;
        m_pLowerDeviceObject = pLowerDeviceObject;
        m_pPdo = pPdo;
        m_PowerState = PowerDeviceD0;
        // Through the interface, so that the most-derived class's versions run.
        IAudioHal *pHal = static_cast<IAudioHal *>(this);
        status = pHal->ProbeDevice();
        if (NT_SUCCESS(status))
            status = pHal->ConnectUnits();
    }

    if (pszName)
        ExFreePoolWithTag(pszName, TEMP_POOL_TAG);
    if (!NT_SUCCESS(status))
        FreeLists();
    return status;
}

STDMETHODIMP CAudioHal::Start()
{
    PAGED_CODE();
    for (ULONG i = 0; i < GetNodeCount(); ++i)
    {
        IUacUnit *pNode;
        if (NT_SUCCESS(GetNode(i, &pNode)) && pNode)
            pNode->OnStart();
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP CAudioHal::Stop()
{
    PAGED_CODE();
    for (ULONG i = 0; i < GetNodeCount(); ++i)
    {
        IUacUnit *pNode;
        if (NT_SUCCESS(GetNode(i, &pNode)) && pNode)
            pNode->OnStop();
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP CAudioHal::RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pContext, PVOID *ppRegistration)
{
    PAGED_CODE();
    if (!m_pCallbackObject || !ppRegistration)
        return STATUS_UNSUCCESSFUL;
    *ppRegistration = ExRegisterCallback(m_pCallbackObject, pfnCallback, pContext);
    return *ppRegistration ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP CAudioHal::UnregisterCallback(PVOID pRegistration)
{
    PAGED_CODE();
    if (pRegistration)
        ExUnregisterCallback(pRegistration);
    return STATUS_SUCCESS;
}

STDMETHODIMP CAudioHal::PrepareForIrp(PIRP)
{
    return STATUS_SUCCESS;
}

STDMETHODIMP CAudioHal::ProbeDevice()
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CAudioHal::Reserved()
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CAudioHal::ConnectUnits()
{
    PAGED_CODE();
    for (ULONG i = 0; i < GetNodeCount(); ++i)
    {
        IUacUnit *pNode;
        if (!NT_SUCCESS(GetNode(i, &pNode)) || !pNode)
            continue;
        if (pNode->GetNodeType() != UacNodeSelector || pNode->GetSourceCount() > 10)
            continue;
        ULONG aulSources[10];
        ULONG ulCount = 10;
        if (!NT_SUCCESS(pNode->GetSourceIds(&ulCount, aulSources)))
            continue;
        ISelectorControl *pSelector = NULL;
        if (!NT_SUCCESS(pNode->QueryInterface(IID_ISelectorControl, reinterpret_cast<PVOID *>(&pSelector))) ||
            !pSelector)
            continue;
        for (ULONG j = 0; j < ulCount; ++j)
            WireSelectorInput(pSelector, j + 1, aulSources[j]);
        pSelector->Release();
    }
    return RestoreNodes();
}

void CAudioHal::WireSelectorInput(ISelectorControl *pSelector, ULONG ulInput, ULONG ulSourceId)
{
    PAGED_CODE();
    // Collect the chain of single-input nodes from the selector input
    // upstream; it ends at a missing node, a node with no or several
    // sources, or a node already on the chain (a looping graph).
    ULONG ulMax = GetNodeCount();
    if (ulMax == 0)
        return;
    IUacUnit **ppChain =
        static_cast<IUacUnit **>(ExAllocatePoolWithTag(PagedPool, ulMax * sizeof(IUacUnit *), TEMP_POOL_TAG));
    if (!ppChain)
        return; // wiring never fails the start
    ULONG ulLength = 0;
    ULONG ulId = ulSourceId;
    while (ulLength < ulMax)
    {
        IUacUnit *pNode;
        if (!NT_SUCCESS(FindNode(ulId, &pNode)))
            break;
        BOOLEAN bVisited = FALSE;
        for (ULONG k = 0; k < ulLength && !bVisited; ++k)
            bVisited = ppChain[k] == pNode;
        if (bVisited || pNode->GetSourceCount() != 1)
            break;
        ULONG ulCount = 1;
        if (!NT_SUCCESS(pNode->GetSourceIds(&ulCount, &ulId)) || ulCount != 1)
            break;
        ppChain[ulLength++] = pNode;
    }
    // Bind nearest the source first.
    while (ulLength > 0)
    {
        IUacUnit *pNode = ppChain[--ulLength];
        ULONG ulPosition = 0;
        pSelector->GetPosition(&ulPosition);
        IProcessorBinding *pBinding = NULL;
        if (NT_SUCCESS(pNode->QueryInterface(IID_IProcessorBinding, reinterpret_cast<PVOID *>(&pBinding))) &&
            pBinding)
        {
            pSelector->AddListener(pBinding);
            pBinding->SetSelectorInput(ulInput);
            pBinding->SetSelectorPosition(ulPosition);
            pBinding->Release();
        }
    }
    ExFreePoolWithTag(ppChain, TEMP_POOL_TAG);
}

STDMETHODIMP CAudioHal::QueryEndpointCaps(ULONG, ULONG, EndpointCaps *pCaps)
{
    if (!pCaps)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(pCaps, &m_Caps, sizeof(*pCaps));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CAudioHal::PowerChangeState(POWER_STATE NewState)
{
    PAGED_CODE();
    ULONG ulState = RequestedDeviceState(NewState);
    if (ulState == (ULONG)m_PowerState)
        return;
    if (ulState < PowerDeviceD0 || ulState > PowerDeviceD3)
        return; // not a device power state
    DEVICE_POWER_STATE state = (DEVICE_POWER_STATE)ulState;
    if (state == PowerDeviceD0)
        RestoreNodes();
    else if (state != PowerDeviceD1 && state != PowerDeviceD2 && state != PowerDeviceD3)
        return;
    m_PowerState = state;
}

STDMETHODIMP CAudioHal::QueryPowerChangeState(POWER_STATE)
{
    return STATUS_SUCCESS;
}

STDMETHODIMP CAudioHal::QueryDeviceCapabilities(PDEVICE_CAPABILITIES pCapabilities)
{
    if (pCapabilities)
        pCapabilities->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::AddNode(IUacUnit *pNode)
{
    return AddReferencedEntry(m_pNodeList, pNode, FALSE);
}

NTSTATUS CAudioHal::AddStreamEngine(IStreamEngine *pEngine)
{
    return AddReferencedEntry(m_pEngineList, pEngine, FALSE);
}

NTSTATUS CAudioHal::FindNode(ULONG ulId, IUacUnit **ppNode)
{
    return FindUnitById(m_pNodeList, ulId, ppNode);
}

NTSTATUS CAudioHal::RestoreNodes()
{
    PAGED_CODE();
    for (ULONG i = 0; i < GetNodeCount(); ++i)
    {
        IUacUnit *pNode;
        if (!NT_SUCCESS(GetNode(i, &pNode)) || !pNode)
            continue;
        NTSTATUS status = pNode->ApplyValues();
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

void CAudioHal::ReleaseNodes()
{
    ReleaseListEntries<IUacUnit>(m_pNodeList);
}

void CAudioHal::ReleaseStreamEngines()
{
    ReleaseListEntries<IStreamEngine>(m_pEngineList);
}
