// CUsbIsoStream: start-up and the worker thread, the alternate-setting table,
// transfer contexts, lookaside lists and slots, the submission and completion
// skeletons, recovery and restart, and the state machine's open, close, run
// and stop.
#include "stream/UsbIsoStream.h"

#define RECOVERY_PAUSE (-1000000LL) // 100 ms, relative
#define TRANSFER_ERROR_IDLE 0
#define TRANSFER_ERROR_RESUBMITTING 1
#define TRANSFER_ERROR_PENDING 2
#define EVENT_INCREMENT 8
#define ENDPOINT_MAX_PACKET_SIZE_MASK 0x7FF // wMaxPacketSize bits 0-10: bytes per transaction

namespace
{
void IsoStreamWorkerStart(PVOID pContext)
{
    static_cast<CUsbIsoStream *>(pContext)->WorkerThread();
    PsTerminateSystemThread(STATUS_SUCCESS);
}
} // namespace

NTSTATUS IsoUrbCompletionRoutine(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext)
{
    IsoTransferContext *pTransfer = static_cast<IsoTransferContext *>(pContext);
    if (!CUsbIsoStream::CompletionMayRun(pTransfer))
        return STATUS_MORE_PROCESSING_REQUIRED;
    return pTransfer->Stream->OnUrbComplete(pDeviceObject, pIrp, pTransfer);
}

// ---------------------------------------------------------------------------
// Construction, start-up and destruction
// ---------------------------------------------------------------------------
CUsbIsoStream::CUsbIsoStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId)
    : CStreamEngine(pUnknownOuter, ulInterfaceNumber), m_pRingBuffer(NULL), m_ulRingSize(0), m_ulRingRead(0),
      m_ulRingWrite(0), m_pDevice(NULL), m_ulTerminalNodeId(ulTerminalNodeId), m_nPacketsPerMs(0), m_nMsPerUrb(10),
      m_nUrbsInFlight(ISO_TRANSFER_SLOTS), m_nSamplesPerPacket(0), m_bDeviceRemoved(FALSE), m_pInterfaceInfo(NULL),
      m_ucDataPipe(NO_DATA_PIPE), m_nStartFrame(0), m_bUseStartFrame(FALSE), m_ulLeadingUrbs(0), m_ulHeldUrbs(0),
      m_ulTakenFrame(0), m_pFirstBack(NULL), m_pLastBack(NULL), m_llStartBytesLost(0), m_lRunGoing(0),
      m_lOutstandingUrbs(0), m_lTransferError(TRANSFER_ERROR_IDLE), m_pCurrentClient(NULL), m_pOpenClient(NULL),
      m_bLookasidesLive(FALSE), m_pWorkerThread(NULL), m_pCyclicControlCallback(NULL), m_lPoweredDown(0),
      m_lResumeAtPowerUp(0)
{
    InitializeListHead(&m_AltSettings);
    KeInitializeEvent(&m_AllBackEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_TerminateEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ThreadGoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_KickEvent, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&m_SendLock);
    KeInitializeSpinLock(&m_CaptureRingLock);
    KeInitializeSpinLock(&m_Slots.Lock);
    KeInitializeSpinLock(&m_CountLock);
    for (ULONG i = 0; i < ISO_TRANSFER_SLOTS; ++i)
    {
        m_BusySlots[i] = NULL;
        m_Slots.Free[i] = NULL;
        m_HeldUrbs[i] = NULL;
    }
}

CUsbIsoStream::~CUsbIsoStream()
{
    WaitForClients();
    // The stream must be closed before its last release; of one that is not,
    // no URB may outlive it and nothing of its open may be left behind.
    m_EngineMutex.Acquire();
    if (IsRunning())
        Stop();
    if (m_StreamState == STREAM_STATE_OPEN)
        UndoOpen();
    m_EngineMutex.Release();
    while (!IsListEmpty(&m_AltSettings))
    {
        StreamFormatEntry *pEntry = CONTAINING_RECORD(RemoveHeadList(&m_AltSettings), StreamFormatEntry, Links);
        ExFreePoolWithTag(pEntry, USBS_POOL_TAG);
    }
    if (m_pWorkerThread)
    {
        // Waiting on the thread object itself: it is signalled only once the
        // thread has left the driver's code.
        KeSetEvent(&m_TerminateEvent, EVENT_INCREMENT, FALSE);
        KeWaitForSingleObject(m_pWorkerThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(m_pWorkerThread);
        m_pWorkerThread = NULL;
    }
    if (m_pInterfaceInfo)
    {
        ExFreePoolWithTag(m_pInterfaceInfo, URB_POOL_TAG);
        m_pInterfaceInfo = NULL;
    }
    DeleteAddressCallback(&m_pCyclicControlCallback);
}

STDMETHODIMP CUsbIsoStream::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IStreamEngine))
        *ppObject = static_cast<IStreamEngine *>(this);
    else if (IsEqualGUID(Interface, IID_IStreamEngineClients))
        *ppObject = static_cast<IStreamEngineClients *>(this);
    else if (IsEqualGUID(Interface, IID_IStreamEngineDrm))
        *ppObject = static_cast<IStreamEngineDrm *>(this);
    else
    {
        *ppObject = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IStreamEngine *>(this)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbIsoStream::StartEngine(ULONG ulDirection, PUNKNOWN pDevice)
{
    PAGED_CODE();
    NTSTATUS status = CStreamEngine::Init(ulDirection);
    if (!NT_SUCCESS(status))
        return status;
    status = CreateAddressCallback(u"\\Callback\\CyclicControlAddr%p", this, &m_pCyclicControlCallback);
    if (NT_SUCCESS(status))
    {
        HANDLE hThread = NULL;
        status = PsCreateSystemThread(&hThread, THREAD_ALL_ACCESS, NULL, NULL, NULL, IsoStreamWorkerStart, this);
        if (NT_SUCCESS(status))
        {
            PVOID pThread = NULL;
            status = ObReferenceObjectByHandle(hThread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &pThread, NULL);
            if (NT_SUCCESS(status))
            {
                m_pWorkerThread = static_cast<PKTHREAD>(pThread);
                KeSetPriorityThread(m_pWorkerThread, HIGH_PRIORITY);
                KeSetPriorityThread(m_pWorkerThread, STREAM_WORKER_PRIORITY);
            }
            else
            {
                // A thread that cannot be waited on is ended at once.
                KeSetEvent(&m_TerminateEvent, EVENT_INCREMENT, FALSE);
                KeWaitForSingleObject(&m_ThreadGoneEvent, Executive, KernelMode, FALSE, NULL);
            }
            ZwClose(hThread);
        }
    }
    if (!NT_SUCCESS(status))
    {
        DeleteAddressCallback(&m_pCyclicControlCallback);
        return status;
    }
    m_pDevice = pDevice;
    m_bDeviceRemoved = FALSE;
    return STATUS_SUCCESS;
}

IUsbDeviceIo *CUsbIsoStream::QueryDeviceIo()
{
    IUsbDeviceIo *pIo = NULL;
    if (!m_pDevice || !NT_SUCCESS(m_pDevice->QueryInterface(IID_IUsbDeviceIo, reinterpret_cast<PVOID *>(&pIo))))
        return NULL;
    return pIo;
}

ULONG CUsbIsoStream::GetCurrentFrameNumber()
{
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return 0;
    ULONG ulFrame = 0;
    if (!NT_SUCCESS(pIo->GetCurrentFrameNumber(&ulFrame)))
        ulFrame = 0;
    pIo->Release();
    return ulFrame;
}

NTSTATUS CUsbIsoStream::FindNodeById(ULONG ulId, IUacUnit **ppNode)
{
    if (!ppNode)
        return STATUS_INVALID_PARAMETER;
    return FindUnitById(m_pConnectedNodes, ulId, ppNode);
}

// ---------------------------------------------------------------------------
// Alternate settings
// ---------------------------------------------------------------------------
NTSTATUS CUsbIsoStream::AddAltSettingFormat(const WAVEFORMATEXTENSIBLE *pFormat, UCHAR ucAltSetting)
{
    PAGED_CODE();
    if (!pFormat)
        return STATUS_INVALID_PARAMETER;
    StreamFormatEntry *pEntry =
        static_cast<StreamFormatEntry *>(ExAllocatePoolZero(PagedPool, sizeof(StreamFormatEntry), USBS_POOL_TAG));
    if (!pEntry)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = AddFormat(pFormat);
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(pEntry, USBS_POOL_TAG);
        return status;
    }
    pEntry->AltSetting = ucAltSetting;
    RtlCopyMemory(&pEntry->Format, pFormat, sizeof(pEntry->Format));
    InsertTailList(&m_AltSettings, &pEntry->Links);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbIsoStream::FindAltSetting(const WAVEFORMATEXTENSIBLE *pFormat, PUCHAR pucAltSetting)
{
    PAGED_CODE();
    if (!pucAltSetting || !pFormat)
        return STATUS_INVALID_PARAMETER;
    ULONG ulCompare = 0;
    BOOLEAN bExtensible = pFormat->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (bExtensible && !FormatCompareBytes(pFormat, &ulCompare))
        return STATUS_INVALID_PARAMETER;
    for (PLIST_ENTRY p = m_AltSettings.Flink; p != &m_AltSettings; p = p->Flink)
    {
        StreamFormatEntry *pEntry = CONTAINING_RECORD(p, StreamFormatEntry, Links);
        const WAVEFORMATEXTENSIBLE &entry = pEntry->Format;
        BOOLEAN bMatch;
        if (bExtensible)
            bMatch = RtlEqualMemory(&entry, pFormat, ulCompare);
        else
            bMatch = entry.Format.nChannels == pFormat->Format.nChannels &&
                     entry.Format.nSamplesPerSec == pFormat->Format.nSamplesPerSec &&
                     entry.Format.wBitsPerSample == pFormat->Format.wBitsPerSample &&
                     (USHORT)(entry.SubFormat.Data1 & 0xFFFF) == pFormat->Format.wFormatTag;
        if (bMatch)
        {
            *pucAltSetting = pEntry->AltSetting;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

PUSB_INTERFACE_DESCRIPTOR CUsbIsoStream::FindStreamingSetting(PUSB_CONFIGURATION_DESCRIPTOR pConfig, UCHAR ucAltSetting)
{
    if (!pConfig)
        return NULL;
    return USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, (LONG)m_ulInterfaceNumber, ucAltSetting,
                                               USB_DEVICE_CLASS_AUDIO, 2, -1);
}

PUSB_ENDPOINT_DESCRIPTOR CUsbIsoStream::NextSettingEndpoint(PUSB_CONFIGURATION_DESCRIPTOR pConfig,
                                                            PUSB_INTERFACE_DESCRIPTOR pInterface, PVOID pAfter)
{
    if (!pConfig || !pInterface)
        return NULL;
    ULONG ulTotal = pConfig->wTotalLength;
    PUCHAR pSettingStart = reinterpret_cast<PUCHAR>(pInterface) + pInterface->bLength;
    // The setting's descriptors end at the next interface descriptor.
    PUSB_COMMON_DESCRIPTOR pNextInterface =
        USBD_ParseDescriptors(pConfig, ulTotal, pSettingStart, USB_INTERFACE_DESCRIPTOR_TYPE);
    PUCHAR pFrom =
        pAfter ? static_cast<PUCHAR>(pAfter) + static_cast<PUSB_COMMON_DESCRIPTOR>(pAfter)->bLength : pSettingStart;
    for (;;)
    {
        PUSB_COMMON_DESCRIPTOR pDescriptor =
            USBD_ParseDescriptors(pConfig, ulTotal, pFrom, USB_ENDPOINT_DESCRIPTOR_TYPE);
        if (!pDescriptor || (pNextInterface && pDescriptor > pNextInterface))
            return NULL;
        if (pDescriptor->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR))
            return reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(pDescriptor);
        pFrom = reinterpret_cast<PUCHAR>(pDescriptor) + pDescriptor->bLength;
    }
}

PUSB_ENDPOINT_DESCRIPTOR CUsbIsoStream::FindDataEndpoint(PUSB_CONFIGURATION_DESCRIPTOR pConfig, UCHAR ucAltSetting)
{
    PUSB_INTERFACE_DESCRIPTOR pInterface = FindStreamingSetting(pConfig, ucAltSetting);
    // The data endpoint the stream will use: as the selection takes its data
    // pipe, the last one of the stream's direction. Plain, or one that gives
    // implicit feedback (usage 2) and carries data all the same; an explicit
    // feedback endpoint (usage 1) is not the stream's.
    const BOOLEAN bDataIn = GetDirection() == STREAM_DIRECTION_CAPTURE;
    PUSB_ENDPOINT_DESCRIPTOR pEndpoint = NULL;
    PUSB_ENDPOINT_DESCRIPTOR pData = NULL;
    while (pInterface && (pEndpoint = NextSettingEndpoint(pConfig, pInterface, pEndpoint)) != NULL)
    {
        UCHAR ucAttributes = pEndpoint->bmAttributes;
        if ((ucAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS || ((ucAttributes >> 4) & 3) == 1)
            continue;
        if (USB_ENDPOINT_DIRECTION_IN(pEndpoint->bEndpointAddress) == (bDataIn != FALSE) || !pData)
            pData = pEndpoint;
    }
    return pData;
}

ULONG CUsbIsoStream::GetPacketsPerMs(UCHAR ucAltSetting)
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return 0;
    ULONG ulPackets = 1;
    PUSB_ENDPOINT_DESCRIPTOR pData = FindDataEndpoint(pIo->GetConfigurationDescriptor(), ucAltSetting);
    // One packet per service opportunity, at least one opportunity per
    // millisecond: intervals of 1 to 4 microframe exponents.
    if (pData && pIo->IsHighSpeed())
        ulPackets = HighSpeedPacketsPerMs(pData->bInterval);
    pIo->Release();
    return ulPackets;
}

BOOLEAN CUsbIsoStream::SettingCarriesFormat(UCHAR ucAltSetting, const WAVEFORMATEXTENSIBLE *pFormat)
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return TRUE; // nothing to judge by
    BOOLEAN bHighSpeed = pIo->IsHighSpeed();
    PUSB_ENDPOINT_DESCRIPTOR pData = FindDataEndpoint(pIo->GetConfigurationDescriptor(), ucAltSetting);
    pIo->Release();
    if (!pData)
        return TRUE;
    ULONG ulPacketsPerMs = bHighSpeed ? HighSpeedPacketsPerMs(pData->bInterval) : 1;
    if (ulPacketsPerMs == 0)
        return TRUE; // an interval no open serves; the open refuses it
    ULONGLONG ullNeeded = (ULONGLONG)LargestPacketFrames(pFormat->Format.nSamplesPerSec, ulPacketsPerMs) *
                          WireFrameBytes(ucAltSetting, pFormat);
    USHORT usMax = pData->wMaxPacketSize;
    ULONG ulRoom = usMax & ENDPOINT_MAX_PACKET_SIZE_MASK;
    // A high-bandwidth endpoint moves up to three transactions per microframe.
    if (bHighSpeed)
        ulRoom *= 1 + ((usMax >> 11) & 3);
    return ullNeeded <= ulRoom;
}

NTSTATUS CUsbIsoStream::SelectAltSetting(UCHAR, StreamClientRecord *)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUsbIsoStream::SelectZeroBandwidth()
{
    return SelectAltSetting(0, NULL);
}

BOOLEAN CUsbIsoStream::IsAltSettingValid(UCHAR)
{
    return TRUE;
}

NTSTATUS CUsbIsoStream::SelectInterfaceSetting(UCHAR ucAltSetting, BOOLEAN bDataIn)
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    if (m_pInterfaceInfo)
    {
        ExFreePoolWithTag(m_pInterfaceInfo, URB_POOL_TAG);
        m_pInterfaceInfo = NULL;
    }
    m_ucDataPipe = NO_DATA_PIPE;
    NTSTATUS status = STATUS_SUCCESS;
    PUSB_INTERFACE_DESCRIPTOR pInterface = FindStreamingSetting(pIo->GetConfigurationDescriptor(), ucAltSetting);
    PURB pUrb = NULL;
    ULONG ulSize = 0;
    UCHAR ucInterface = (UCHAR)m_ulInterfaceNumber;
    BOOLEAN bNewClaim = FALSE;
    if (!pInterface)
        status = STATUS_INVALID_PARAMETER; // the device describes no such setting
    // The AudioControl interface's pipes (the status pipe, its transfer
    // pending) are the device's: a streaming setting that carries the control
    // interface's number would close them under it, so it is never selected.
    else if (m_ulInterfaceNumber == pIo->GetControlInterfaceNumber())
        status = STATUS_INVALID_DEVICE_REQUEST;
    // A device may give two streams one interface number. While one of them
    // has a setting of it selected, the other selects none (that would close
    // the first one's pipes under their transfers), and its return to
    // setting 0 sends nothing: it had nothing selected.
    else if (!NT_SUCCESS(pIo->ClaimInterface(ucInterface, this, &bNewClaim)))
    {
        pIo->Release();
        return ucAltSetting ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status))
    {
        ulSize = SELECT_INTERFACE_URB_BYTES(pInterface->bNumEndpoints);
        pUrb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, ulSize, URB_POOL_TAG));
        if (!pUrb)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
    {
        UsbBuildSelectInterfaceRequest(pUrb, (USHORT)ulSize, pIo->GetConfigurationHandle(), (UCHAR)m_ulInterfaceNumber,
                                       ucAltSetting);
        status = pIo->SubmitUrbSync(pUrb);
    }
    if (NT_SUCCESS(status))
    {
        PUSBD_INTERFACE_INFORMATION pInfo = &pUrb->UrbSelectInterface.Interface;
        // The record as long as it says, never past the URB nor shorter than its head.
        ULONG ulInfoBytes = pInfo->Length;
        if (ulInfoBytes > ulSize - SELECT_INTERFACE_HEAD_BYTES)
            ulInfoBytes = ulSize - SELECT_INTERFACE_HEAD_BYTES;
        if (ulInfoBytes < (ULONG)FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes))
            ulInfoBytes = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
        m_pInterfaceInfo =
            static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, ulInfoBytes, URB_POOL_TAG));
        if (!m_pInterfaceInfo)
        {
            // Without the record the setting cannot be used: back to zero bandwidth.
            RtlZeroMemory(pUrb, SELECT_INTERFACE_URB_BYTES(0));
            UsbBuildSelectInterfaceRequest(pUrb, (USHORT)SELECT_INTERFACE_URB_BYTES(0), pIo->GetConfigurationHandle(),
                                           (UCHAR)m_ulInterfaceNumber, 0);
            pIo->SubmitUrbSync(pUrb);
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        else
        {
            RtlCopyMemory(m_pInterfaceInfo, pInfo, ulInfoBytes);
            ULONG ulPipes = m_pInterfaceInfo->NumberOfPipes;
            ULONG ulRoom =
                (ulInfoBytes - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION);
            if (ulPipes > ulRoom)
                ulPipes = ulRoom;
            for (ULONG i = 0; i < ulPipes && i < NO_DATA_PIPE; ++i)
                if (USB_ENDPOINT_DIRECTION_IN(m_pInterfaceInfo->Pipes[i].EndpointAddress) == (bDataIn != FALSE))
                    m_ucDataPipe = (UCHAR)i;
        }
    }
    if (pUrb)
        ExFreePoolWithTag(pUrb, URB_POOL_TAG);
    // Back at setting 0 (whatever the request did: the stream uses no pipe of
    // the interface any more), or a first setting the bus would not select:
    // the interface is free for another stream.
    if (pInterface && (ucAltSetting == 0 || (bNewClaim && !NT_SUCCESS(status))))
        pIo->ReleaseInterface(ucInterface, this);
    pIo->Release();
    return status;
}

USBD_PIPE_HANDLE CUsbIsoStream::DataPipeHandle() const
{
    if (!m_pInterfaceInfo || m_ucDataPipe == NO_DATA_PIPE || m_ucDataPipe >= m_pInterfaceInfo->NumberOfPipes)
        return NULL;
    return m_pInterfaceInfo->Pipes[m_ucDataPipe].PipeHandle;
}

BOOLEAN CUsbIsoStream::DataPipeFitsShape()
{
    // The bus serves the pipe it opened, at that pipe's interval: a URB must
    // hold whole milliseconds of its service opportunities. The shape came
    // from the configuration as the driver read it, which a device may
    // contradict with the endpoints it opens for the setting.
    if (!m_pInterfaceInfo || m_ucDataPipe == NO_DATA_PIPE || m_ucDataPipe >= m_pInterfaceInfo->NumberOfPipes)
        return FALSE;
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return FALSE;
    ULONG ulPackets = pIo->IsHighSpeed() ? HighSpeedPacketsPerMs(m_pInterfaceInfo->Pipes[m_ucDataPipe].Interval) : 1;
    pIo->Release();
    return ulPackets != 0 && ulPackets == m_nPacketsPerMs;
}

NTSTATUS CUsbIsoStream::AbortPipe()
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    PURB pUrb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, PIPE_REQUEST_URB_BYTES, URB_POOL_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (pUrb)
    {
        pUrb->UrbHeader.Length = PIPE_REQUEST_URB_BYTES;
        pUrb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        pUrb->UrbPipeRequest.PipeHandle = DataPipeHandle();
        status = pIo->SubmitUrbSync(pUrb);
        ExFreePoolWithTag(pUrb, URB_POOL_TAG);
    }
    pIo->Release();
    return status;
}

STDMETHODIMP CUsbIsoStream::SetContentId(ULONG ulContentId)
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    DRMFORWARD forward;
    RtlZeroMemory(&forward, sizeof(forward));
    forward.Flags = 0;
    forward.DeviceObject = pIo->GetLowerDeviceObject();
    USBD_PIPE_HANDLE hPipe = DataPipeHandle();
    forward.FileObject = static_cast<PFILE_OBJECT>(hPipe);
    forward.Context = hPipe;
    NTSTATUS status = PcForwardContentToDeviceObject(ulContentId, NULL, &forward);
    pIo->Release();
    return status;
}

// ---------------------------------------------------------------------------
// Transfer contexts, lookaside lists and slots
// ---------------------------------------------------------------------------
NTSTATUS CUsbIsoStream::AllocTransferContext(IsoTransferContext **ppContext)
{
    *ppContext = NULL;
    IsoTransferContext *pContext =
        static_cast<IsoTransferContext *>(ExAllocateFromNPagedLookasideList(&m_ContextLookaside));
    PVOID pData = ExAllocateFromNPagedLookasideList(&m_DataLookaside);
    PURB pUrb = static_cast<PURB>(ExAllocateFromNPagedLookasideList(&m_UrbLookaside));
    IUsbDeviceIo *pIo = QueryDeviceIo();
    PIRP pIrp = pIo ? pIo->AllocateIrp() : NULL;
    if (!pContext || !pData || !pUrb || !pIrp)
    {
        if (pContext)
            ExFreeToNPagedLookasideList(&m_ContextLookaside, pContext);
        if (pData)
            ExFreeToNPagedLookasideList(&m_DataLookaside, pData);
        if (pUrb)
            ExFreeToNPagedLookasideList(&m_UrbLookaside, pUrb);
        if (pIrp)
            pIo->FreeIrp(pIrp);
        if (pIo)
            pIo->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pIo->Release();
    RtlZeroMemory(pContext, sizeof(*pContext));
    pIrp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    pContext->Irp = pIrp;
    pContext->Urb = pUrb;
    pContext->Data = pData;
    pContext->Stream = this;
    *ppContext = pContext;
    return STATUS_SUCCESS;
}

void CUsbIsoStream::FreeTransferContext(IsoTransferContext *pContext)
{
    ExFreeToNPagedLookasideList(&m_DataLookaside, pContext->Data);
    ExFreeToNPagedLookasideList(&m_UrbLookaside, pContext->Urb);
    IoFreeIrp(pContext->Irp);
    ExFreeToNPagedLookasideList(&m_ContextLookaside, pContext);
}

NTSTATUS CUsbIsoStream::AllocateTransferContexts()
{
    for (ULONG i = 0; i < ISO_TRANSFER_SLOTS; ++i)
    {
        IsoTransferContext *pContext = NULL;
        NTSTATUS status = AllocTransferContext(&pContext);
        if (!NT_SUCCESS(status))
            return status;
        pContext->Slot = i;
        m_BusySlots[i] = NULL;
        m_Slots.Free[i] = pContext;
    }
    return STATUS_SUCCESS;
}

void CUsbIsoStream::FreeTransferContexts()
{
    for (ULONG i = 0; i < ISO_TRANSFER_SLOTS; ++i)
        if (m_Slots.Free[i])
        {
            FreeTransferContext(m_Slots.Free[i]);
            m_Slots.Free[i] = NULL;
        }
}

void CUsbIsoStream::DeleteLookasideLists()
{
    if (!m_bLookasidesLive)
        return;
    ExDeleteNPagedLookasideList(&m_UrbLookaside);
    ExDeleteNPagedLookasideList(&m_ContextLookaside);
    ExDeleteNPagedLookasideList(&m_DataLookaside);
    m_bLookasidesLive = FALSE;
}

IsoTransferContext *CUsbIsoStream::TakeSlot(IsoSlotTable *pTable, IsoTransferContext *volatile *ppBusy)
{
    IsoTransferContext *pContext = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&pTable->Lock, &irql);
    for (ULONG i = 0; i < m_nUrbsInFlight && i < ISO_TRANSFER_SLOTS; ++i)
    {
        IsoTransferContext *pFree = pTable->Free[i];
        if (!pFree)
            continue;
        if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile *>(&ppBusy[i]), pFree, NULL) == NULL)
        {
            pTable->Free[i] = NULL;
            pContext = pFree;
            break;
        }
    }
    KeReleaseSpinLock(&pTable->Lock, irql);
    return pContext;
}

void CUsbIsoStream::ReturnSlot(IsoSlotTable *pTable, IsoTransferContext *volatile *ppBusy,
                               IsoTransferContext *pContext)
{
    KIRQL irql;
    KeAcquireSpinLock(&pTable->Lock, &irql);
    pTable->Free[pContext->Slot] = pContext;
    ppBusy[pContext->Slot] = NULL;
    IoReuseIrp(pContext->Irp, STATUS_NOT_SUPPORTED);
    KeReleaseSpinLock(&pTable->Lock, irql);
}

IsoTransferContext *CUsbIsoStream::TakeTransferSlot()
{
    return TakeSlot(&m_Slots, m_BusySlots);
}

void CUsbIsoStream::ReturnTransferSlot(IsoTransferContext *pContext)
{
    ReturnSlot(&m_Slots, m_BusySlots, pContext);
}

NTSTATUS CUsbIsoStream::TakeDataSlot(IsoTransferContext **ppContext, USBD_PIPE_HANDLE *phPipe)
{
    *ppContext = TakeTransferSlot();
    *phPipe = DataPipeHandle();
    if (!*ppContext)
        return STATUS_BUFFER_TOO_SMALL;
    if (!*phPipe)
    {
        ReturnTransferSlot(*ppContext);
        *ppContext = NULL;
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

BOOLEAN CUsbIsoStream::HasFreeSlot()
{
    BOOLEAN bFree = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&m_Slots.Lock, &irql);
    for (ULONG i = 0; i < m_nUrbsInFlight && i < ISO_TRANSFER_SLOTS && !bFree; ++i)
        bFree = m_Slots.Free[i] != NULL && m_BusySlots[i] == NULL;
    KeReleaseSpinLock(&m_Slots.Lock, irql);
    return bFree;
}

ULONG CUsbIsoStream::BusySlotCount()
{
    ULONG ulBusy = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_Slots.Lock, &irql);
    for (ULONG i = 0; i < m_nUrbsInFlight && i < ISO_TRANSFER_SLOTS; ++i)
        ulBusy += InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile *>(&m_BusySlots[i]), NULL, NULL) != NULL;
    KeReleaseSpinLock(&m_Slots.Lock, irql);
    return ulBusy;
}

// ---------------------------------------------------------------------------
// URBs out and back
// ---------------------------------------------------------------------------
LONG CUsbIsoStream::AddToUrbCount(LONG lDelta)
{
    return InterlockedExchangeAdd(&m_lOutstandingUrbs, lDelta) + lDelta;
}

void CUsbIsoStream::ZeroUrbCount()
{
    InterlockedExchange(&m_lOutstandingUrbs, 0);
}

void CUsbIsoStream::CountUrbOut()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_CountLock, &irql);
    if (AddToUrbCount(1) == 1)
        KeClearEvent(&m_AllBackEvent);
    KeReleaseSpinLock(&m_CountLock, irql);
}

void CUsbIsoStream::CountUrbBack()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_CountLock, &irql);
    if (AddToUrbCount(-1) == 0)
        KeSetEvent(&m_AllBackEvent, EVENT_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_CountLock, irql);
}

void CUsbIsoStream::ResetUrbCount()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_CountLock, &irql);
    ZeroUrbCount();
    KeSetEvent(&m_AllBackEvent, EVENT_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_CountLock, irql);
}

NTSTATUS CUsbIsoStream::WaitForAllBack()
{
    PAGED_CODE();
    for (;;)
    {
        NTSTATUS status = KeWaitForSingleObject(&m_AllBackEvent, Executive, KernelMode, FALSE, NULL);
        if (status != STATUS_SUCCESS)
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        // A submission may have followed the last completion: the event then
        // went back to not signalled, and the wait starts again.
        if (InterlockedCompareExchange(&m_lOutstandingUrbs, 0, 0) == 0)
        {
            DropHeldUrbs();
            return STATUS_SUCCESS;
        }
    }
}

void CUsbIsoStream::BuildIsoUrb(IsoTransferContext *pContext, USBD_PIPE_HANDLE hPipe, ULONG ulFlags, ULONG ulPackets)
{
    PURB pUrb = pContext->Urb;
    ULONG ulBytes = ISO_URB_BYTES(ulPackets);
    RtlZeroMemory(pUrb, ulBytes);
    if (!m_bUseStartFrame)
        ulFlags |= USBD_START_ISO_TRANSFER_ASAP;
    struct _URB_ISOCH_TRANSFER &iso = pUrb->UrbIsochronousTransfer;
    iso.Hdr.Length = (USHORT)ulBytes;
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = hPipe;
    iso.TransferFlags = ulFlags;
    iso.TransferBuffer = pContext->Data;
    iso.TransferBufferMDL = NULL;
    iso.UrbLink = NULL;
    iso.NumberOfPackets = ulPackets;
    pContext->Leading = FALSE;
    pContext->Resends = 0;
    pContext->TakenBack = FALSE;
    if (!(ulFlags & USBD_START_ISO_TRANSFER_ASAP))
    {
        iso.StartFrame = m_nStartFrame;
        m_nStartFrame += m_nMsPerUrb;
        if (m_ulLeadingUrbs)
        {
            --m_ulLeadingUrbs;
            pContext->Leading = TRUE;
        }
    }
}

void CUsbIsoStream::KeepStartFrameAhead(IUsbDeviceIo *pIo, IsoTransferContext *pContext)
{
    struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
    if (!pContext->Leading || (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP))
        return;
    // Read as late as the submission allows: a start held up between taking
    // its frame and sending its URBs (a preempted thread) would otherwise
    // send them for frames already past, and the bus would refuse their
    // packets. The stream then begins a little later, with nothing lost.
    ULONG ulFrame = 0;
    if (!NT_SUCCESS(pIo->GetCurrentFrameNumber(&ulFrame)))
        return;
    ULONG ulEarliest = ulFrame + STREAM_START_MARGIN_FRAMES;
    LONG lBehind = (LONG)(ulEarliest - iso.StartFrame);
    if (lBehind <= 0)
        return;
    iso.StartFrame += (ULONG)lBehind;
    m_nStartFrame += (ULONG)lBehind;
}

NTSTATUS CUsbIsoStream::SubmitTransfer(IUsbDeviceIo *pIo, IsoTransferContext *pContext,
                                       PIO_COMPLETION_ROUTINE pfnCompletion)
{
    // While URBs of the run are held, its data goes out only after theirs:
    // a data URB built meanwhile waits with them.
    if (m_ulHeldUrbs && pfnCompletion == IsoUrbCompletionRoutine)
    {
        pContext->Leading = TRUE;
        if (HoldUrb(pContext))
        {
            ResendWhenAllHeld(pIo);
            return STATUS_SUCCESS;
        }
    }
    PIRP pIrp = pContext->Irp;
    PIO_STACK_LOCATION pStack = IoGetNextIrpStackLocation(pIrp);
    pStack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pStack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    pStack->Parameters.Others.Argument1 = pContext->Urb;
    IoSetCompletionRoutine(pIrp, pfnCompletion, pContext, TRUE, TRUE, TRUE);
    pContext->Completion = pfnCompletion;
    KeepStartFrameAhead(pIo, pContext);
    CountUrbOut();
    InterlockedExchange(&pContext->CallState, URB_CALL_UNDER_WAY);
    NTSTATUS status = pIo->CallLowerDriver(pIrp);
    EndCall(pContext);
    return status;
}

BOOLEAN CUsbIsoStream::CompletionMayRun(IsoTransferContext *pContext)
{
    for (;;)
    {
        // Inside a call under way the completion is left to the caller; any
        // other completion begins now, and from then on no cancel touches the
        // IRP (it goes back to its slot and is used again).
        LONG lState = InterlockedCompareExchange(&pContext->CallState, URB_CALL_NONE, URB_CALL_NONE);
        LONG lNext = lState == URB_CALL_UNDER_WAY ? URB_CALL_BACK : URB_CALL_COMPLETING;
        if (InterlockedCompareExchange(&pContext->CallState, lNext, lState) == lState)
            return lNext == URB_CALL_COMPLETING;
    }
}

void CUsbIsoStream::EndCall(IsoTransferContext *pContext)
{
    if (InterlockedCompareExchange(&pContext->CallState, URB_CALL_NONE, URB_CALL_UNDER_WAY) == URB_CALL_UNDER_WAY)
        return;
    // It came back during the call: its completion runs once the send lock
    // is given back.
    pContext->NextBack = NULL;
    if (m_pLastBack)
        m_pLastBack->NextBack = pContext;
    else
        m_pFirstBack = pContext;
    m_pLastBack = pContext;
}

void CUsbIsoStream::ReleaseSendLock(KIRQL irql)
{
    IsoTransferContext *pBack = m_pFirstBack;
    m_pFirstBack = NULL;
    m_pLastBack = NULL;
    KeReleaseSpinLockFromDpcLevel(&m_SendLock);
    while (pBack)
    {
        // Read first: the completion gives the context back to its slot.
        IsoTransferContext *pNext = pBack->NextBack;
        pBack->Completion(NULL, pBack->Irp, pBack);
        pBack = pNext;
    }
    KeLowerIrql(irql);
}

NTSTATUS CUsbIsoStream::SendStreamUrb()
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUsbIsoStream::OnUrbComplete(PDEVICE_OBJECT, PIRP pIrp, IsoTransferContext *pContext)
{
    return CompleteDataUrb(pContext, pIrp->IoStatus.Status);
}

void CUsbIsoStream::SignalTransferError()
{
    if (InterlockedExchange(&m_lTransferError, TRANSFER_ERROR_PENDING) != TRANSFER_ERROR_PENDING)
        KeSetEvent(&m_KickEvent, EVENT_INCREMENT, FALSE);
}

BOOLEAN CUsbIsoStream::LeaveErrorForPowerUp()
{
    if (!InterlockedCompareExchange(&m_lPoweredDown, 0, 0))
        return FALSE;
    InterlockedExchange(&m_lTransferError, TRANSFER_ERROR_PENDING);
    if (InterlockedCompareExchange(&m_lPoweredDown, 0, 0))
        return TRUE;
    // The return to D0 came meanwhile and may have found no error pending:
    // the caller goes on, and the worker looks again at what it leaves.
    KeSetEvent(&m_KickEvent, EVENT_INCREMENT, FALSE);
    return FALSE;
}

STDMETHODIMP CUsbIsoStream::SetPowerState(DEVICE_POWER_STATE NewState)
{
    if (NewState != PowerDeviceD0)
    {
        InterlockedExchange(&m_lPoweredDown, 1);
        return STATUS_SUCCESS;
    }
    InterlockedExchange(&m_lPoweredDown, 0);
    if (IsRunning() && InterlockedCompareExchange(&m_lTransferError, TRANSFER_ERROR_PENDING, TRANSFER_ERROR_PENDING) ==
                           TRANSFER_ERROR_PENDING)
        KeSetEvent(&m_KickEvent, EVENT_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbIsoStream::CompleteDataUrb(IsoTransferContext *pContext, NTSTATUS status)
{
    // The URB's outcome is read while the context is still this completion's;
    // the context goes back to its slot before the count may reach 0: a
    // waiter that sees every URB back may free the slots at once.
    BOOLEAN bFailed = !NT_SUCCESS(status) || USBD_ERROR(pContext->Urb->UrbHeader.Status);
    ReturnTransferSlot(pContext);
    if (IsRunning() && status != STATUS_CANCELLED)
    {
        if (bFailed)
            SignalTransferError();
        else
            ResubmitAfterCompletion();
    }
    CountUrbBack();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

ULONG CUsbIsoStream::GetHeldUrbs()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    ULONG ulHeld = m_ulHeldUrbs;
    KeReleaseSpinLock(&m_SendLock, irql);
    return ulHeld;
}

ULONGLONG CUsbIsoStream::GetStartBytesLost() const
{
    return (ULONGLONG)InterlockedCompareExchange64(const_cast<LONG64 volatile *>(&m_llStartBytesLost), 0, 0);
}

void CUsbIsoStream::LoseStartBytes(ULONG ulBytes)
{
    if (!ulBytes)
        return;
    InterlockedExchangeAdd64(&m_llStartBytesLost, (LONG64)ulBytes);
    DbgPrint("Render stream of interface %u: %u bytes of a run's start never reached the device (counted played)\n",
             m_ulInterfaceNumber, ulBytes);
}

void CUsbIsoStream::CountPlayed(ULONG)
{
}

ULONG CUsbIsoStream::TakeHeldUrbs(IsoTransferContext **ppHeld)
{
    ULONG ulHeld = m_ulHeldUrbs;
    for (ULONG i = 0; i < ulHeld; ++i)
    {
        ppHeld[i] = m_HeldUrbs[i];
        m_HeldUrbs[i] = NULL;
    }
    m_ulHeldUrbs = 0;
    return ulHeld;
}

void CUsbIsoStream::DropHeldUrbs()
{
    IsoTransferContext *held[ISO_TRANSFER_SLOTS];
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    ULONG ulHeld = TakeHeldUrbs(held);
    KeReleaseSpinLock(&m_SendLock, irql);
    ReleaseHeldUrbs(held, ulHeld);
}

void CUsbIsoStream::ReleaseHeldUrbs(IsoTransferContext **ppHeld, ULONG ulHeld)
{
    ULONG ulBytes = 0;
    for (ULONG i = 0; i < ulHeld; ++i)
    {
        ulBytes += ppHeld[i]->Bytes;
        CountPlayed(ppHeld[i]->Bytes);
        ReturnTransferSlot(ppHeld[i]);
    }
    LoseStartBytes(ulBytes);
}

BOOLEAN CUsbIsoStream::HoldUrb(IsoTransferContext *pContext)
{
    if (m_ulHeldUrbs >= ISO_TRANSFER_SLOTS)
        return FALSE;
    // In stream order: completions on two processors may come in either
    // order.
    ULONG ulStart = pContext->Urb->UrbIsochronousTransfer.StartFrame;
    ULONG ulAt = m_ulHeldUrbs;
    while (ulAt > 0 && (LONG)(m_HeldUrbs[ulAt - 1]->Urb->UrbIsochronousTransfer.StartFrame - ulStart) > 0)
    {
        m_HeldUrbs[ulAt] = m_HeldUrbs[ulAt - 1];
        --ulAt;
    }
    m_HeldUrbs[ulAt] = pContext;
    ++m_ulHeldUrbs;
    return TRUE;
}

void CUsbIsoStream::ResendWhenAllHeld(IUsbDeviceIo *pIo)
{
    // Only when every data URB of the run is held, none out at the bus or
    // on its way back from it; otherwise the run waits.
    if (!pIo || !m_ulHeldUrbs || BusySlotCount() != m_ulHeldUrbs || !IsRunning() || m_bDeviceRemoved ||
        !m_bUseStartFrame)
        return;
    IsoTransferContext *again[ISO_TRANSFER_SLOTS];
    ULONG ulAgain = TakeHeldUrbs(again);
    for (ULONG k = 0; k < ulAgain; ++k)
    {
        IsoTransferContext *pAgain = again[k];
        struct _URB_ISOCH_TRANSFER &urb = pAgain->Urb->UrbIsochronousTransfer;
        urb.Hdr.Status = USBD_STATUS_SUCCESS;
        urb.ErrorCount = 0;
        for (ULONG i = 0; i < urb.NumberOfPackets; ++i)
            urb.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        // From the frame after the last one given to the bus; the submission
        // moves it ahead of the bus's own.
        urb.StartFrame = m_nStartFrame;
        m_nStartFrame += urb.NumberOfPackets / m_nPacketsPerMs;
        ++pAgain->Resends;
        pAgain->TakenBack = FALSE;
        IoReuseIrp(pAgain->Irp, STATUS_NOT_SUPPORTED);
        SubmitTransfer(pIo, pAgain, IsoUrbCompletionRoutine);
    }
}

void CUsbIsoStream::TakeBackRun(IUsbDeviceIo *pIo, IsoTransferContext *pHeld)
{
    ULONG ulFrame = 0;
    if (!pIo || !IsRunning() || m_bDeviceRemoved || !m_bUseStartFrame ||
        !NT_SUCCESS(pIo->GetCurrentFrameNumber(&ulFrame)))
        return;
    // The data URBs out at the bus whose completion has not begun. One after
    // the held URB whose first frame has begun may have reached the device:
    // then the held one cannot go again before it, and none is taken back.
    ULONG ulHeldFrame = pHeld->Urb->UrbIsochronousTransfer.StartFrame;
    IsoTransferContext *out[ISO_TRANSFER_SLOTS];
    ULONG ulOut = 0;
    for (ULONG i = 0; i < m_nUrbsInFlight && i < ISO_TRANSFER_SLOTS; ++i)
    {
        IsoTransferContext *pOut = static_cast<IsoTransferContext *>(
            InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile *>(&m_BusySlots[i]), NULL, NULL));
        BOOLEAN bHeld = FALSE;
        for (ULONG k = 0; k < m_ulHeldUrbs && !bHeld; ++k)
            bHeld = m_HeldUrbs[k] == pOut;
        if (!pOut || bHeld ||
            InterlockedCompareExchange(&pOut->CallState, URB_CALL_NONE, URB_CALL_NONE) != URB_CALL_NONE)
            continue;
        ULONG ulStart = pOut->Urb->UrbIsochronousTransfer.StartFrame;
        if ((LONG)(ulStart - ulFrame) > 0)
            out[ulOut++] = pOut;
        else if ((LONG)(ulStart - ulHeldFrame) > 0)
            return;
    }
    for (ULONG k = 0; k < ulOut; ++k)
    {
        IsoTransferContext *pOut = out[k];
        // It goes out again with the run's first URBs, as one of them.
        pOut->Leading = TRUE;
        pOut->TakenBack = TRUE;
        // Only while its completion has not begun: a cancel must never reach
        // an IRP that went back to its slot and out again.
        if (InterlockedCompareExchange(&pOut->CallState, URB_CALL_UNDER_WAY, URB_CALL_NONE) != URB_CALL_NONE)
            continue;
        IoCancelIrp(pOut->Irp);
        EndCall(pOut);
    }
}

BOOLEAN CUsbIsoStream::HoldLateStart(IsoTransferContext *pContext, NTSTATUS *pStatus)
{
    // Once the run is going, only its leading URBs have anything to look at.
    if (!pContext->Leading && InterlockedCompareExchange(&m_lRunGoing, 0, 0))
        return FALSE;
    NTSTATUS status = *pStatus;
    struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
    ULONG ulPackets = iso.NumberOfPackets;
    // A URB taken back comes back cancelled: the packets that moved before
    // the cancel keep their outcome, the others never reached the device.
    const BOOLEAN bTakenBack = pContext->TakenBack && status == STATUS_CANCELLED;
    // The bus reports a URB whose every packet failed as a failed request;
    // any other failed request says nothing of late packets.
    if ((status == STATUS_CANCELLED && !bTakenBack) || ulPackets == 0 || ulPackets > m_nPacketsPerMs * m_nMsPerUrb ||
        !m_nPacketsPerMs || (!NT_SUCCESS(status) && !bTakenBack && iso.Hdr.Status != USBD_STATUS_ISOCH_REQUEST_FAILED))
        return FALSE;
    // The packets that did not reach the device: late ones (or cancelled
    // ones, of a URB taken back) at the URB's start, and cancelled ones at
    // the end of a URB taken back.
    ULONG ulLate = 0;
    while (ulLate < ulPackets && (iso.IsoPacket[ulLate].Status == USBD_STATUS_ISO_NOT_ACCESSED_LATE ||
                                  (bTakenBack && iso.IsoPacket[ulLate].Status == USBD_STATUS_CANCELED)))
        ++ulLate;
    ULONG ulEnd = ulPackets;
    while (bTakenBack && ulEnd > ulLate && iso.IsoPacket[ulEnd - 1].Status == USBD_STATUS_CANCELED)
        --ulEnd;
    // A failed request took nothing, whatever its packets say (one refused
    // inside its submission still has the statuses it went out with).
    BOOLEAN bOtherError = FALSE;
    BOOLEAN bTaken = FALSE;
    for (ULONG i = ulLate; i < ulEnd; ++i)
    {
        if (USBD_ERROR(iso.IsoPacket[i].Status))
            bOtherError = TRUE;
        else if (NT_SUCCESS(status) || bTakenBack)
            bTaken = TRUE;
    }
    IsoTransferContext *dropped[ISO_TRANSFER_SLOTS];
    ULONG ulDropped = 0;
    BOOLEAN bLost = TRUE; // what of it did not reach the device is lost
    if (bTaken)
    {
        // The device took data of this URB: held URBs before it can no
        // longer reach the device in order; those after it still can.
        KIRQL irql;
        KeAcquireSpinLock(&m_SendLock, &irql);
        BOOLEAN bWasGoing = InterlockedCompareExchange(&m_lRunGoing, 0, 0) != 0;
        SetRunGoing(TRUE);
        if (!bWasGoing || (LONG)(iso.StartFrame - m_ulTakenFrame) > 0)
            m_ulTakenFrame = iso.StartFrame;
        while (ulDropped < m_ulHeldUrbs &&
               (LONG)(m_HeldUrbs[ulDropped]->Urb->UrbIsochronousTransfer.StartFrame - m_ulTakenFrame) < 0)
            ++ulDropped;
        for (ULONG k = 0; k < m_ulHeldUrbs; ++k)
        {
            if (k < ulDropped)
                dropped[k] = m_HeldUrbs[k];
            m_HeldUrbs[k] = k + ulDropped < m_ulHeldUrbs ? m_HeldUrbs[k + ulDropped] : NULL;
        }
        m_ulHeldUrbs -= ulDropped;
        KeReleaseSpinLock(&m_SendLock, irql);
    }
    else if (pContext->Leading && !bOtherError && ulLate == ulPackets)
    {
        IUsbDeviceIo *pIo = QueryDeviceIo();
        KIRQL irql;
        KeAcquireSpinLock(&m_SendLock, &irql);
        // Held while no later data reached the device. A URB the stream took
        // back is held whatever its resends; a late one goes out again at
        // most STREAM_START_RESENDS times.
        BOOLEAN bBehind =
            InterlockedCompareExchange(&m_lRunGoing, 0, 0) && (LONG)(iso.StartFrame - m_ulTakenFrame) <= 0;
        BOOLEAN bHeld = !bBehind && (bTakenBack || pContext->Resends < STREAM_START_RESENDS) && HoldUrb(pContext);
        bLost = bBehind;
        if (bHeld)
        {
            // The others go out again with it: at once when every URB of the
            // run is held, else once those still out come back, cancelled
            // when none of their frames has begun.
            TakeBackRun(pIo, pContext);
            ResendWhenAllHeld(pIo);
            // Counted back under the send lock, after any resend: the next
            // completion to hold its URB sees this one held and not out, and
            // the count does not reach 0 while the run goes out again.
            CountUrbBack();
        }
        ReleaseSendLock(irql);
        if (pIo)
            pIo->Release();
        if (bHeld)
            return TRUE;
    }
    ReleaseHeldUrbs(dropped, ulDropped);
    if (bOtherError || !bLost || !pContext->Leading)
    {
        // A URB taken back that cannot go again is a transfer error.
        if (bTakenBack)
            *pStatus = STATUS_UNSUCCESSFUL;
        return FALSE;
    }
    // The packets of a leading URB that did not reach the device, behind
    // data the device already took: lost to the start, not a fault of the
    // stream.
    ULONG ulLost = 0;
    for (ULONG i = 0; i < ulPackets; ++i)
        if (i < ulLate || i >= ulEnd)
        {
            ulLost += iso.IsoPacket[i].Length;
            iso.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        }
    if (ulLost || bTakenBack)
    {
        iso.Hdr.Status = USBD_STATUS_SUCCESS;
        *pStatus = STATUS_SUCCESS;
    }
    LoseStartBytes(ulLost);
    return FALSE;
}

void CUsbIsoStream::ResubmitAfterCompletion()
{
    for (;;)
    {
        // 0 -> 1: no error is pending and no other completion is refilling.
        if (InterlockedCompareExchange(&m_lTransferError, TRANSFER_ERROR_RESUBMITTING, TRANSFER_ERROR_IDLE) !=
            TRANSFER_ERROR_IDLE)
            return;
        NTSTATUS status;
        do
            status = SendStreamUrb();
        while (NT_SUCCESS(status) && IsRunning() && !m_bDeviceRemoved);
        // 1 -> 0, unless an error came meanwhile: it stays for the worker.
        if (InterlockedCompareExchange(&m_lTransferError, TRANSFER_ERROR_IDLE, TRANSFER_ERROR_RESUBMITTING) !=
            TRANSFER_ERROR_RESUBMITTING)
            return;
        // A completion that found the guard taken gave its slot back after
        // the last submission: fill it too, or it would stay empty.
        if (status != STATUS_BUFFER_TOO_SMALL || !IsRunning() || m_bDeviceRemoved || !HasFreeSlot())
            return;
    }
}

// ---------------------------------------------------------------------------
// The worker thread, recovery and restart
// ---------------------------------------------------------------------------
void CUsbIsoStream::WorkerThread()
{
    PVOID objects[2] = {&m_KickEvent, &m_TerminateEvent};
    for (;;)
    {
        NTSTATUS wait = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        m_EngineMutex.Acquire();
        if (wait == STATUS_WAIT_0 && IsRunning())
        {
            if (InterlockedCompareExchange(&m_lTransferError, TRANSFER_ERROR_IDLE, TRANSFER_ERROR_RESUBMITTING) ==
                TRANSFER_ERROR_RESUBMITTING)
            {
                while (IsRunning() && !m_bDeviceRemoved && NT_SUCCESS(SendStreamUrb()))
                    ;
            }
            else if (m_lTransferError == TRANSFER_ERROR_PENDING)
            {
                // The device powers down under the running stream: its
                // transfers go out again at D0 (at once when D0 came
                // meanwhile).
                if (InterlockedCompareExchange(&m_lPoweredDown, 0, 0))
                    InterlockedExchange(&m_lResumeAtPowerUp, 1);
                // Otherwise the error waits for the return to D0, which wakes
                // the worker again.
                if (!LeaveErrorForPowerUp())
                {
                    if (InterlockedExchange(&m_lResumeAtPowerUp, 0))
                        ResumeAfterPowerUp();
                    else
                    {
                        DbgPrint("Error_ErrorOccur, m_StreamState = %d\n", m_StreamState);
                        if (IsRunning())
                        {
                            NTSTATUS status = RecoverFromError();
                            if (status == STATUS_DEVICE_NOT_CONNECTED)
                                KeSetEvent(&m_TerminateEvent, EVENT_INCREMENT, FALSE);
                            DbgPrint("Error_ErrorOccur ntStatus = %x\n", status);
                        }
                    }
                }
            }
        }
        m_EngineMutex.Release();
        if (wait != STATUS_WAIT_0)
            break;
    }
    KeSetEvent(&m_ThreadGoneEvent, EVENT_INCREMENT, FALSE);
}

NTSTATUS CUsbIsoStream::RecoverFromError()
{
    PAGED_CODE();
    PDEVICE_OBJECT pDeviceObject = NULL;
    IAudioHal *pHal = NULL;
    if (m_pDevice && NT_SUCCESS(m_pDevice->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID *>(&pHal))))
    {
        pDeviceObject = pHal->GetDeviceObject();
        if (pDeviceObject)
            ObReferenceObject(pDeviceObject);
        pHal->Release();
    }
    IUsbDeviceIo *pIo = QueryDeviceIo();
    NTSTATUS status = pIo ? WaitForAllBack() : STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
    {
        InterlockedExchange(&m_lTransferError, TRANSFER_ERROR_IDLE);
        m_bDeviceRemoved = pIo->CheckDeviceGone();
        if (m_bDeviceRemoved)
            status = STATUS_DEVICE_NOT_CONNECTED;
    }
    if (NT_SUCCESS(status))
    {
        LARGE_INTEGER pause;
        pause.QuadPart = RECOVERY_PAUSE;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        // A device that powered down meanwhile answers nothing: the recovery
        // runs at D0, and its failures here are no reason to cycle the port.
        if (LeaveErrorForPowerUp())
            status = STATUS_DEVICE_POWERED_OFF;
        else
        {
            // A step that fails makes the device count as gone (its port is
            // cycled), unless it failed for want of memory: then nothing
            // went out, or nothing the device refused, and a device still
            // plugged in is no reason to cycle its port. Either way the
            // stream stays running without URBs until its client stops it.
            status = SelectZeroBandwidth();
            if (NT_SUCCESS(status))
            {
                SendFormatChange(m_pCurrentClient, TRUE);
                status = RestartStreaming();
            }
            if (!NT_SUCCESS(status) && !LeaveErrorForPowerUp() && status != STATUS_INSUFFICIENT_RESOURCES)
                pIo->CyclePort();
        }
    }
    if (pIo)
        pIo->Release();
    if (pDeviceObject)
        ObDereferenceObject(pDeviceObject);
    return status;
}

void CUsbIsoStream::StartFromNow()
{
    ULONG ulStartFrame = GetCurrentFrameNumber() + STREAM_START_MARGIN_FRAMES;
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    m_nStartFrame = ulStartFrame;
    LeadNextUrbs();
    KeReleaseSpinLock(&m_SendLock, irql);
}

NTSTATUS CUsbIsoStream::SendUrbsInFlight()
{
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < m_nUrbsInFlight; ++i)
    {
        status = SendStreamUrb();
        if (status == STATUS_BUFFER_TOO_SMALL)
            return STATUS_SUCCESS; // every slot is out
        if (!NT_SUCCESS(status))
            break;
    }
    return status;
}

NTSTATUS CUsbIsoStream::ResumeAfterPowerUp()
{
    PAGED_CODE();
    NTSTATUS status = WaitForAllBack();
    if (!NT_SUCCESS(status) || !IsRunning())
        return status;
    StartFromNow();
    InterlockedExchange(&m_lTransferError, TRANSFER_ERROR_IDLE);
    return SendUrbsInFlight();
}

NTSTATUS CUsbIsoStream::RestartStreaming()
{
    PAGED_CODE();
    if (!m_pCurrentClient)
        return STATUS_UNSUCCESSFUL;
    UCHAR ucAltSetting = 0;
    NTSTATUS status = FindAltSetting(&m_pCurrentClient->Format, &ucAltSetting);
    if (NT_SUCCESS(status))
        status = SelectAltSetting(ucAltSetting, m_pCurrentClient);
    if (!NT_SUCCESS(status))
        return status;
    ResetRingPositions();
    ResetUrbCount();
    KeClearEvent(&m_KickEvent);
    StartFromNow();
    InterlockedExchange(&m_lTransferError, TRANSFER_ERROR_IDLE);
    return SendUrbsInFlight();
}

// ---------------------------------------------------------------------------
// Open, close, run, stop
// ---------------------------------------------------------------------------
NTSTATUS CUsbIsoStream::OpenStream(StreamClientRecord *, PULONG)
{
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUsbIsoStream::PrepareOpen(StreamClientRecord *pClient, StreamOpenShape *pShape)
{
    PAGED_CODE();
    if (!pClient || !pShape)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = IsFormatSupported(&pClient->Format);
    if (NT_SUCCESS(status))
        status = FindAltSetting(&pClient->Format, &pShape->AltSetting);
    if (!NT_SUCCESS(status))
        return status;
    pShape->MsPerUrb = pClient->MsPerUrb;
    pShape->UrbsInFlight = pClient->UrbsInFlight;
    pShape->PacketsPerMs = GetPacketsPerMs(pShape->AltSetting);
    if (pShape->PacketsPerMs == 0)
        return STATUS_UNSUCCESSFUL; // an endpoint the packet arithmetic cannot serve
    pShape->UrbPackets = pShape->PacketsPerMs * pShape->MsPerUrb;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbIsoStream::BeginOpen(const StreamOpenShape *pShape, ULONG ulDataBytes, ULONG ulRingBytes, ULONG ulRingTag)
{
    PAGED_CODE();
    if (InterlockedCompareExchange(&m_StreamState, STREAM_STATE_OPEN, STREAM_STATE_CLOSED) != STREAM_STATE_CLOSED)
        return STATUS_INSUFFICIENT_RESOURCES;
    m_nMsPerUrb = pShape->MsPerUrb;
    m_nUrbsInFlight = pShape->UrbsInFlight;
    m_nPacketsPerMs = pShape->PacketsPerMs;
    ExInitializeNPagedLookasideList(&m_UrbLookaside, NULL, NULL, 0, ISO_URB_BYTES(pShape->UrbPackets), URB_POOL_TAG, 0);
    ExInitializeNPagedLookasideList(&m_ContextLookaside, NULL, NULL, 0, sizeof(IsoTransferContext), URB_POOL_TAG, 0);
    ExInitializeNPagedLookasideList(&m_DataLookaside, NULL, NULL, 0, ulDataBytes, URB_POOL_TAG, 0);
    m_bLookasidesLive = TRUE;
    NTSTATUS status = AllocateTransferContexts();
    if (NT_SUCCESS(status))
    {
        PUCHAR pRing = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, ulRingBytes, ulRingTag));
        SetRingBuffer(pRing, ulRingBytes);
        if (!pRing)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status))
        UndoOpen();
    return status;
}

void CUsbIsoStream::UndoOpen()
{
    PUCHAR pRing = TakeRingBuffer();
    if (pRing)
        ExFreePool(pRing);
    FreeTransferContexts();
    DeleteLookasideLists();
    InterlockedExchange(&m_StreamState, STREAM_STATE_CLOSED);
}

void CUsbIsoStream::FinishOpen(PULONG pulFrameNumber)
{
    ResetRingPositions();
    ResetUrbCount();
    if (pulFrameNumber)
        *pulFrameNumber = GetCurrentFrameNumber();
}

void CUsbIsoStream::SetRingBuffer(PUCHAR pBuffer, ULONG ulSize)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_CaptureRingLock, &irql);
    m_pRingBuffer = pBuffer;
    m_ulRingSize = ulSize;
    KeReleaseSpinLock(&m_CaptureRingLock, irql);
}

PUCHAR CUsbIsoStream::TakeRingBuffer()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_CaptureRingLock, &irql);
    PUCHAR pBuffer = m_pRingBuffer;
    m_pRingBuffer = NULL;
    KeReleaseSpinLock(&m_CaptureRingLock, irql);
    return pBuffer;
}

void CUsbIsoStream::ResetRingPositions()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_CaptureRingLock, &irql);
    m_ulRingRead = 0;
    m_ulRingWrite = 0;
    KeReleaseSpinLock(&m_CaptureRingLock, irql);
}

BOOLEAN CUsbIsoStream::CountsAsGone(NTSTATUS status)
{
    if (m_bDeviceRemoved || status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE)
        return TRUE;
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return TRUE;
    BOOLEAN bGone = pIo->CheckDeviceGone();
    pIo->Release();
    return bGone;
}

NTSTATUS CUsbIsoStream::CloseStream()
{
    PAGED_CODE();
    if (m_StreamState != STREAM_STATE_OPEN)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = SelectZeroBandwidth();
    FreeTransferContexts();
    InterlockedExchange(&m_StreamState, STREAM_STATE_CLOSED);
    DeleteLookasideLists();
    PUCHAR pRing = TakeRingBuffer();
    if (pRing)
        ExFreePool(pRing);
    if (m_pInterfaceInfo)
    {
        ExFreePoolWithTag(m_pInterfaceInfo, URB_POOL_TAG);
        m_pInterfaceInfo = NULL;
    }
    m_ucDataPipe = NO_DATA_PIPE;
    if (!NT_SUCCESS(status) && CountsAsGone(status))
        status = STATUS_SUCCESS; // nothing is left to close on a device that is gone
    return status;
}

NTSTATUS CUsbIsoStream::Run(ULONG ulStartFrame, BOOLEAN bUseStartFrame)
{
    PAGED_CODE();
    if (m_StreamState != STREAM_STATE_OPEN)
        return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    m_nStartFrame = ulStartFrame;
    m_bUseStartFrame = bUseStartFrame;
    LeadNextUrbs();
    KeReleaseSpinLock(&m_SendLock, irql);
    InterlockedExchange(&m_lTransferError, TRANSFER_ERROR_IDLE);
    InterlockedExchange(&m_lResumeAtPowerUp, 0);
    KeClearEvent(&m_KickEvent);
    if (InterlockedCompareExchange(&m_StreamState, STREAM_STATE_RUNNING, STREAM_STATE_OPEN) != STREAM_STATE_OPEN)
        return STATUS_UNSUCCESSFUL;
    SetProcessorFormats();
    NTSTATUS status = SendUrbsInFlight();
    if (!NT_SUCCESS(status))
    {
        // Back to open first, so that no completion resubmits while the
        // URBs already out come back.
        InterlockedExchange(&m_StreamState, STREAM_STATE_OPEN);
        WaitForAllBack();
    }
    return status;
}

NTSTATUS CUsbIsoStream::Stop()
{
    PAGED_CODE();
    if (InterlockedCompareExchange(&m_StreamState, STREAM_STATE_OPEN, STREAM_STATE_RUNNING) != STREAM_STATE_RUNNING)
        return STATUS_UNSUCCESSFUL;
    WaitForAllBack();
    return ResetProcessors();
}
