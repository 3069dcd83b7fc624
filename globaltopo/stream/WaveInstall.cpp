// The engine's wave subdevice: presence, creation, registration with its
// physical connection to the topology filter, and removal. These run at
// PASSIVE_LEVEL under the start routine's or the family's refresh
// serialisation; the refresh mutex is always taken before the adapter's
// mutex (which the wave miniport's destructor takes), never after it.
#include "stream/Wave.h"

void CStreamEngine::ReleaseNodes()
{
    ReleaseListEntries<IUacUnit>(m_pConnectedNodes);
}

// Present when a terminal on the device side of the path (an output terminal
// for render, an input terminal for capture) of a kind other than Stream
// reports no jacks, or at least one connected jack.
BOOLEAN CStreamEngine::IsEndpointPresent()
{
    PAGED_CODE();
    ULONG ulWantedType = m_ulDirection == STREAM_DIRECTION_RENDER ? 1 : 0;
    ULONG ulCount = GetNodeCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (!NT_SUCCESS(GetNode(i, &pNode)) || !pNode || pNode->GetNodeType() != ulWantedType)
            continue;
        ITerminalInfo *pInfo = NULL;
        if (!NT_SUCCESS(pNode->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(&pInfo))) || !pInfo)
            continue;
        BOOLEAN bPresent = FALSE;
        ULONG ulKind = EndpointStream;
        ULONG ulJacks = 0;
        if (NT_SUCCESS(pInfo->GetKind(&ulKind)) && ulKind != EndpointStream &&
            NT_SUCCESS(pInfo->GetJackCount(&ulJacks, 0)))
        {
            if (ulJacks == 0)
                bPresent = TRUE;
            else if (ulJacks <= MAXULONG / sizeof(JackRecord))
            {
                ULONG ulBytes = ulJacks * (ULONG)sizeof(JackRecord);
                JackRecord *pJacks =
                    static_cast<JackRecord *>(ExAllocatePoolWithTag(PagedPool, ulBytes, STREAM_ENGINE_POOL_TAG));
                if (pJacks)
                {
                    RtlZeroMemory(pJacks, ulBytes);
                    if (NT_SUCCESS(pInfo->GetJackDescriptions(ulBytes, pJacks, 0)))
                        for (ULONG j = 0; j < ulJacks && !bPresent; ++j)
                            bPresent = pJacks[j].IsConnected != 0;
                    ExFreePoolWithTag(pJacks, STREAM_ENGINE_POOL_TAG);
                }
            }
        }
        pInfo->Release();
        if (bPresent)
            return TRUE;
    }
    return FALSE;
}

// Whether a wave pin could play or record anything of the engine: its
// filter offers PCM ranges only (DSD reaches the device through ASIO alone).
static BOOLEAN HasPcmFormat(IStreamEngine *pEngine)
{
    ULONG ulCount = pEngine->GetFormatCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        WAVEFORMATEXTENSIBLE f;
        if (NT_SUCCESS(pEngine->GetFormat(i, &f)) && IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
            return TRUE;
    }
    return FALSE;
}

STDMETHODIMP CStreamEngine::InstallWaveSubdevice(PDEVICE_OBJECT pFdo, PIRP pIrp, PUNKNOWN pAdapter)
{
    PAGED_CODE();
    if (!m_pfnCreateWaveMiniport)
        return STATUS_UNSUCCESSFUL;
    // An engine without PCM (a DSD-only endpoint) has no wave filter; the
    // device still starts and the endpoint stays usable through ASIO.
    if (!m_pWavePort && !HasPcmFormat(this))
        return STATUS_SUCCESS;
    BOOLEAN bPresent = IsEndpointPresent();
    if (bPresent && m_pWavePort)
        return STATUS_SUCCESS;
    if (!bPresent)
        return m_pWavePort ? RemoveWaveSubdevice(pFdo, pIrp, pAdapter) : STATUS_SUCCESS;
    NTSTATUS status = CreateWaveSubdevice(pFdo, pIrp, pAdapter);
    if (!NT_SUCCESS(status) || !m_bPhysicalConnection)
        return status;
    if (m_ulDirection == STREAM_DIRECTION_RENDER)
        return PcRegisterPhysicalConnection(pFdo, m_pWavePort, WAVE_PIN_BRIDGE, m_pTopologyPort, m_ulBridgePin);
    return PcRegisterPhysicalConnection(pFdo, m_pTopologyPort, m_ulBridgePin, m_pWavePort, WAVE_PIN_BRIDGE);
}

NTSTATUS CStreamEngine::CreateWaveSubdevice(PDEVICE_OBJECT pFdo, PIRP pIrp, PUNKNOWN pAdapter)
{
    PAGED_CODE();
    if (!pAdapter)
        return STATUS_UNSUCCESSFUL;
    IAudioHal *pHal = NULL;
    NTSTATUS status = pAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID *>(&pHal));
    if (!NT_SUCCESS(status) || !pHal)
        return STATUS_UNSUCCESSFUL;
    ULONG ulIndex = MAXULONG;
    ULONG ulCount = pHal->GetStreamEngineCount();
    for (ULONG i = 0; i < ulCount && ulIndex == MAXULONG; ++i)
    {
        IStreamEngine *pEngine = NULL;
        if (!NT_SUCCESS(pHal->GetStreamEngine(i, &pEngine)))
            break;
        if (pEngine == static_cast<IStreamEngine *>(this))
            ulIndex = i;
    }
    pHal->Release();
    if (ulIndex == MAXULONG)
        return STATUS_UNSUCCESSFUL;

    PPORT pPort = NULL;
    PUNKNOWN pMiniport = NULL;
    ISubdeviceInfo *pInfo = NULL;
    PUNKNOWN pPortUnknown = NULL;
    status = PcNewPort(&pPort, m_WavePortClassId);
    if (NT_SUCCESS(status))
        status = m_pfnCreateWaveMiniport
                     ? m_pfnCreateWaveMiniport(&pMiniport, m_WavePortClassId, NULL, NonPagedPool, ulIndex)
                     : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
        status = pPort->Init(pFdo, pIrp, pMiniport, pAdapter, NULL);
    if (NT_SUCCESS(status))
        status = pMiniport->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID *>(&pInfo));
    PWSTR pszName = NULL;
    if (NT_SUCCESS(status))
        status = pInfo->GetName(&pszName);
    if (NT_SUCCESS(status) && !pszName)
        status = STATUS_UNSUCCESSFUL;
    ULONG ulPin = 0;
    BOOLEAN bMapped = FALSE;
    if (NT_SUCCESS(status))
    {
        // The bridge connects to the topology pin of the engine's Stream
        // terminal. A render path through a mixer may name none among the
        // connected nodes: the terminal the engine was made for stands in.
        ULONG ulTerminal = GetStreamTerminalId();
        ULONG ulValue = ulTerminal == STREAM_NO_TERMINAL ? 0 : ulTerminal;
        pInfo->MapBridgeTerminal(&ulValue);
        if (!m_pTopologyInfo)
            status = STATUS_UNSUCCESSFUL;
        else
        {
            ulPin = ulValue;
            bMapped = NT_SUCCESS(m_pTopologyInfo->MapBridgeTerminal(&ulPin));
            if (!bMapped)
                DbgPrint("Wave subdevice %ls: no topology pin for terminal %u, registered without a connection\n",
                         pszName, ulValue);
        }
    }
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(pFdo, pszName, pPort);
    if (NT_SUCCESS(status))
        status = pPort->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(&pPortUnknown));
    if (NT_SUCCESS(status))
    {
        m_pWavePort = pPortUnknown;
        m_ulBridgePin = bMapped ? ulPin : 0;
        m_bPhysicalConnection = bMapped;
    }
    if (pInfo)
        pInfo->Release();
    if (pMiniport)
        pMiniport->Release();
    if (pPort)
        pPort->Release();
    return status;
}

STDMETHODIMP CStreamEngine::RemoveWaveSubdevice(PDEVICE_OBJECT pFdo, PIRP, PUNKNOWN)
{
    PAGED_CODE();
    if (!m_pWavePort)
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (m_bPhysicalConnection)
    {
        PUNKNOWN pOwner = m_ulDirection == STREAM_DIRECTION_RENDER ? m_pWavePort : m_pTopologyPort;
        IUnregisterPhysicalConnection *pUnregisterConnection = NULL;
        status = pOwner ? pOwner->QueryInterface(IID_IUnregisterPhysicalConnection,
                                                 reinterpret_cast<PVOID *>(&pUnregisterConnection))
                        : STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status))
        {
            if (m_ulDirection == STREAM_DIRECTION_RENDER)
                status = pUnregisterConnection->UnregisterPhysicalConnection(pFdo, m_pWavePort, WAVE_PIN_BRIDGE,
                                                                             m_pTopologyPort, m_ulBridgePin);
            else
                status = pUnregisterConnection->UnregisterPhysicalConnection(pFdo, m_pTopologyPort, m_ulBridgePin,
                                                                             m_pWavePort, WAVE_PIN_BRIDGE);
            pUnregisterConnection->Release();
        }
        if (!NT_SUCCESS(status))
            return status;
        m_bPhysicalConnection = FALSE;
    }
    IUnregisterSubdevice *pUnregister = NULL;
    status = m_pWavePort->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID *>(&pUnregister));
    if (!NT_SUCCESS(status))
        return status;
    status = pUnregister->UnregisterSubdevice(pFdo, m_pWavePort);
    pUnregister->Release();
    if (NT_SUCCESS(status))
    {
        m_pWavePort->Release();
        m_pWavePort = NULL;
    }
    return status;
}
