// The families' start and stop around the status thread: the AudioControl
// interface is selected, its status pipe found, and one system thread keeps a
// transfer pending on that pipe; each message that names a unit becomes a
// device-side control change.
#include "core/StatusThreads.h"
#include "control/ControlChange.h"
#include "core/UsbAudioDevice.h"

namespace
{
// One transfer on a status pipe: its completion event (created signalled),
// IRP, URB and buffer. The IRP is reused for every resubmission.
struct StatusTransfer
{
    KEVENT Event;
    PIRP pIrp;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    USBD_PIPE_HANDLE hPipe;
    ULONG ulLength;
    BOOLEAN bSent; // handed to the bus and not yet waited for
    ULONGLONG Data[1];
};

StatusTransfer *NewStatusTransfer(IUsbDeviceIo *pIo, USBD_PIPE_HANDLE hPipe, ULONG ulLength, ULONG ulTag)
{
    PAGED_CODE();
    ULONG ulBytes = FIELD_OFFSET(StatusTransfer, Data) + ((ulLength + 7) & ~7u);
    StatusTransfer *pTransfer = static_cast<StatusTransfer *>(ExAllocatePoolZero(NonPagedPool, ulBytes, ulTag));
    if (!pTransfer)
        return NULL;
    KeInitializeEvent(&pTransfer->Event, NotificationEvent, TRUE);
    pTransfer->hPipe = hPipe;
    pTransfer->ulLength = ulLength;
    pTransfer->pIrp = pIo->AllocateIrp();
    if (!pTransfer->pIrp)
    {
        ExFreePoolWithTag(pTransfer, ulTag);
        return NULL;
    }
    return pTransfer;
}

PUCHAR TransferData(StatusTransfer *pTransfer)
{
    return reinterpret_cast<PUCHAR>(pTransfer->Data);
}

// Sends the transfer (again): IN, short transfers allowed. The completion
// only signals the event; a failure is answered as the submission's status.
NTSTATUS SendStatusTransfer(IUsbDeviceIo *pIo, StatusTransfer *pTransfer)
{
    PAGED_CODE();
    IoReuseIrp(pTransfer->pIrp, STATUS_NOT_SUPPORTED);
    RtlZeroMemory(&pTransfer->Urb, sizeof(pTransfer->Urb));
    UsbBuildInterruptOrBulkTransferRequest(reinterpret_cast<PURB>(&pTransfer->Urb), (USHORT)sizeof(pTransfer->Urb),
                                           pTransfer->hPipe, pTransfer->Data, NULL, pTransfer->ulLength,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
    PIO_STACK_LOCATION pStack = IoGetNextIrpStackLocation(pTransfer->pIrp);
    pStack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pStack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    pStack->Parameters.Others.Argument1 = &pTransfer->Urb;
    IoSetCompletionRoutine(pTransfer->pIrp, SignalEventCompletion, &pTransfer->Event, TRUE, TRUE, TRUE);
    KeClearEvent(&pTransfer->Event);
    pTransfer->bSent = TRUE;
    NTSTATUS status = pIo->CallLowerDriver(pTransfer->pIrp);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

// The transfer completed: its status, and whether it brought at least the
// bytes of a whole message.
NTSTATUS TakeCompletion(StatusTransfer *pTransfer, ULONG ulMessageBytes, BOOLEAN *pbWhole)
{
    pTransfer->bSent = FALSE;
    *pbWhole = pTransfer->Urb.TransferBufferLength >= ulMessageBytes;
    return pTransfer->pIrp->IoStatus.Status;
}

// A transfer still with the bus is cancelled, and waited for in any case:
// neither its IRP nor its buffer may go while the bus holds them.
void EndStatusTransfer(IUsbDeviceIo *pIo, StatusTransfer *pTransfer, ULONG ulTag)
{
    PAGED_CODE();
    if (!pTransfer)
        return;
    if (pTransfer->bSent)
    {
        if (!KeReadStateEvent(&pTransfer->Event))
            IoCancelIrp(pTransfer->pIrp);
        KeWaitForSingleObject(&pTransfer->Event, Executive, KernelMode, FALSE, NULL);
        pTransfer->bSent = FALSE;
    }
    pIo->FreeIrp(pTransfer->pIrp);
    ExFreePoolWithTag(pTransfer, ulTag);
}

USHORT ReadLittle16(const UCHAR *p)
{
    return (USHORT)(p[0] | p[1] << 8);
}
} // namespace

// ---------------------------------------------------------------------------
// AudioControl interface and the thread's life
// ---------------------------------------------------------------------------
void CUac1Device::FreeControlInterfaceInfo()
{
    if (m_pControlInterfaceInfo)
    {
        ExFreePoolWithTag(m_pControlInterfaceInfo, STATUS_THREAD_URB_POOL_TAG);
        m_pControlInterfaceInfo = NULL;
    }
}

void CUac1Device::ReleaseStatusIo()
{
    if (m_pStatusIo)
    {
        m_pStatusIo->Release();
        m_pStatusIo = NULL;
    }
}

NTSTATUS CUac1Device::SelectControlInterface(BOOLEAN bUac2, BOOLEAN *pbSelected)
{
    PAGED_CODE();
    *pbSelected = FALSE;
    FreeControlInterfaceInfo();
    m_ucStatusPipe = NO_STATUS_PIPE;
    m_ucBulkPipe = NO_STATUS_PIPE;
    IUsbDeviceIo *pIo = QueryUsbDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    PUSB_CONFIGURATION_DESCRIPTOR pConfig = pIo->GetConfigurationDescriptor();
    PUSB_INTERFACE_DESCRIPTOR pInterface =
        pConfig ? USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, m_ucControlInterface, 0, USB_DEVICE_CLASS_AUDIO,
                                                      AUDIO_SUBCLASS_CONTROL, -1)
                : NULL;
    if (!pInterface || pInterface->bNumEndpoints == 0)
    {
        pIo->Release();
        return STATUS_SUCCESS;
    }

    NTSTATUS status = STATUS_SUCCESS;
    ULONG ulSize = GET_SELECT_INTERFACE_REQUEST_SIZE(pInterface->bNumEndpoints);
    PURB pUrb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, ulSize, STATUS_THREAD_URB_POOL_TAG));
    if (!pUrb)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
    {
        UsbBuildSelectInterfaceRequest(pUrb, (USHORT)ulSize, pIo->GetConfigurationHandle(), m_ucControlInterface, 0);
        status = pIo->SubmitUrbSync(pUrb);
    }
    if (NT_SUCCESS(status))
    {
        PUSBD_INTERFACE_INFORMATION pInfo = &pUrb->UrbSelectInterface.Interface;
        ULONG ulHead = (ULONG)FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
        // The record as long as it says, never past the URB nor shorter than its head.
        ULONG ulInfoBytes = pInfo->Length;
        if (ulInfoBytes > ulSize - ulHead)
            ulInfoBytes = ulSize - ulHead;
        if (ulInfoBytes < (ULONG)FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes))
            ulInfoBytes = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
        m_pControlInterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, ulInfoBytes, STATUS_THREAD_URB_POOL_TAG));
        if (!m_pControlInterfaceInfo)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
        {
            RtlCopyMemory(m_pControlInterfaceInfo, pInfo, ulInfoBytes);
            ULONG ulPipes = m_pControlInterfaceInfo->NumberOfPipes;
            ULONG ulRoom =
                (ulInfoBytes - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION);
            if (ulPipes > ulRoom)
                ulPipes = ulRoom;
            if (m_pControlInterfaceInfo->Length > ulInfoBytes)
                m_pControlInterfaceInfo->Length = (USHORT)ulInfoBytes;
            m_pControlInterfaceInfo->NumberOfPipes = ulPipes;
            for (ULONG i = 0; i < ulPipes && i < NO_STATUS_PIPE; ++i)
            {
                const USBD_PIPE_INFORMATION &pipe = m_pControlInterfaceInfo->Pipes[i];
                if (!USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress))
                    continue;
                if (!bUac2)
                {
                    if (pipe.PipeType == UsbdPipeTypeInterrupt && pipe.MaximumPacketSize == sizeof(Uac1StatusWord))
                    {
                        m_ucStatusPipe = (UCHAR)i;
                        break;
                    }
                }
                else if (pipe.PipeType == UsbdPipeTypeInterrupt &&
                         pipe.MaximumPacketSize == sizeof(Uac2InterruptMessage))
                {
                    if (m_ucStatusPipe != NO_STATUS_PIPE)
                        break;
                    m_ucStatusPipe = (UCHAR)i;
                }
                else if (pipe.PipeType == UsbdPipeTypeBulk)
                {
                    if (m_ucBulkPipe != NO_STATUS_PIPE)
                        break;
                    m_ucBulkPipe = (UCHAR)i;
                }
            }
            // A bulk pipe is only read beside an interrupt pipe.
            if (m_ucStatusPipe == NO_STATUS_PIPE)
                m_ucBulkPipe = NO_STATUS_PIPE;
            *pbSelected = TRUE;
        }
    }
    if (pUrb)
        ExFreePoolWithTag(pUrb, STATUS_THREAD_URB_POOL_TAG);
    if (NT_SUCCESS(status) && m_ucStatusPipe != NO_STATUS_PIPE)
    {
        // The thread's reference: the device object stays while the thread
        // may call it, and the thread is never the one that lets it go.
        m_pStatusIo = pIo;
    }
    else
    {
        pIo->Release();
    }
    return status;
}

NTSTATUS CUac1Device::CreateStatusThread(PKSTART_ROUTINE pfnEntry, KPRIORITY Priority)
{
    PAGED_CODE();
    HANDLE hThread = NULL;
    NTSTATUS status = PsCreateSystemThread(&hThread, THREAD_ALL_ACCESS, NULL, NULL, NULL, pfnEntry, this);
    if (NT_SUCCESS(status))
    {
        PVOID pThread = NULL;
        status = ObReferenceObjectByHandle(hThread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &pThread, NULL);
        if (NT_SUCCESS(status))
        {
            m_pStatusThread = static_cast<PKTHREAD>(pThread);
            KeSetPriorityThread(m_pStatusThread, Priority);
        }
        else
        {
            // A thread that cannot be waited for by its object is ended now.
            KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&m_ThreadGoneEvent, Executive, KernelMode, FALSE, NULL);
            KeClearEvent(&m_StopEvent);
            KeClearEvent(&m_ThreadGoneEvent);
        }
        ZwClose(hThread);
    }
    if (!NT_SUCCESS(status))
    {
        // Nothing runs on the pipes: forget them, so that no stop waits.
        FreeControlInterfaceInfo();
        m_ucStatusPipe = NO_STATUS_PIPE;
        m_ucBulkPipe = NO_STATUS_PIPE;
        ReleaseStatusIo();
    }
    return status;
}

void CUac1Device::StopStatusThread()
{
    PAGED_CODE();
    if (m_pStatusThread)
    {
        KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&m_ThreadGoneEvent, Executive, KernelMode, FALSE, NULL);
        // The thread object is signalled once the thread has left the
        // driver's code.
        KeWaitForSingleObject(m_pStatusThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(m_pStatusThread);
        m_pStatusThread = NULL;
    }
    FreeControlInterfaceInfo();
    m_ucStatusPipe = NO_STATUS_PIPE;
    m_ucBulkPipe = NO_STATUS_PIPE;
    ReleaseStatusIo();
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_ThreadGoneEvent);
}

void CUac1Device::TakeStatusPipes(IUsbDeviceIo **ppIo, USBD_PIPE_HANDLE *phStatus, USBD_PIPE_HANDLE *phBulk)
{
    *ppIo = m_pStatusIo;
    *phStatus = m_pControlInterfaceInfo->Pipes[m_ucStatusPipe].PipeHandle;
    *phBulk = m_ucBulkPipe != NO_STATUS_PIPE ? m_pControlInterfaceInfo->Pipes[m_ucBulkPipe].PipeHandle : NULL;
}

STDMETHODIMP CUac1Device::Start()
{
    PAGED_CODE();
    CKernelMutexScope lock(&m_PowerMutex);
    // A thread of an earlier start goes first: the interface is selected
    // again below, which would close its pipe under it.
    StopStatusThread();
    BOOLEAN bSelected = FALSE;
    NTSTATUS status = SelectControlInterface(FALSE, &bSelected);
    if (NT_SUCCESS(status) && m_ucStatusPipe != NO_STATUS_PIPE)
        status = CreateStatusThread(Uac1StatusThreadEntry, UAC1_STATUS_PRIORITY);
    if (!NT_SUCCESS(status))
        return status;
    return CAudioHal::Start();
}

STDMETHODIMP CUac1Device::Stop()
{
    PAGED_CODE();
    CKernelMutexScope lock(&m_PowerMutex);
    CAudioHal::Stop();
    StopStatusThread();
    return STATUS_SUCCESS;
}

CUac2Device::~CUac2Device()
{
    StopStatusThread();
}

STDMETHODIMP CUac2Device::Start()
{
    PAGED_CODE();
    CKernelMutexScope lock(&m_PowerMutex);
    StopStatusThread();
    BOOLEAN bSelected = FALSE;
    NTSTATUS status = SelectControlInterface(TRUE, &bSelected);
    if (NT_SUCCESS(status) && m_ucStatusPipe != NO_STATUS_PIPE)
        status = CreateStatusThread(Uac2StatusThreadEntry, UAC2_STATUS_PRIORITY);
    return status;
}

STDMETHODIMP CUac2Device::Stop()
{
    PAGED_CODE();
    CKernelMutexScope lock(&m_PowerMutex);
    StopStatusThread();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The threads
// ---------------------------------------------------------------------------
void CUac1Device::Uac1StatusThread()
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = NULL;
    USBD_PIPE_HANDLE hStatus = NULL, hBulk = NULL;
    TakeStatusPipes(&pIo, &hStatus, &hBulk);
    StatusTransfer *pStatus = NewStatusTransfer(pIo, hStatus, sizeof(Uac1StatusWord), UAC1_FAMILY_POOL_TAG);
    if (pStatus && NT_SUCCESS(SendStatusTransfer(pIo, pStatus)))
    {
        // Every unit reports its current state once.
        for (ULONG i = 0; i < GetUnitCount(); ++i)
        {
            IUacUnit *pUnit = NULL;
            if (NT_SUCCESS(GetUnit(i, &pUnit)) && pUnit)
                OnUac1ControlChange(this, pUnit->GetId());
        }
        PVOID apObjects[2] = {&pStatus->Event, &m_StopEvent};
        for (;;)
        {
            NTSTATUS wait = KeWaitForMultipleObjects(2, apObjects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
            if (wait != STATUS_WAIT_0)
                break; // stop
            BOOLEAN bWhole = FALSE;
            if (!NT_SUCCESS(TakeCompletion(pStatus, sizeof(Uac1StatusWord), &bWhole)))
                break;
            // A short message carries no originator: only a whole one counts.
            const Uac1StatusWord *pWord = reinterpret_cast<const Uac1StatusWord *>(TransferData(pStatus));
            if (bWhole && (pWord->bStatusType & UAC1_STATUS_TYPE_MASK) == UAC1_STATUS_AUDIOCONTROL)
                OnUac1ControlChange(this, pWord->bOriginator);
            if (!NT_SUCCESS(SendStatusTransfer(pIo, pStatus)))
                break;
        }
    }
    EndStatusTransfer(pIo, pStatus, UAC1_FAMILY_POOL_TAG);
    KeSetEvent(&m_ThreadGoneEvent, IO_NO_INCREMENT, FALSE);
}

void CUac1Device::Uac2StatusThread()
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = NULL;
    USBD_PIPE_HANDLE hStatus = NULL, hBulk = NULL;
    TakeStatusPipes(&pIo, &hStatus, &hBulk);
    StatusTransfer *pInterrupt = NULL;
    StatusTransfer *pBulk = NULL;
    BOOLEAN bRunning = TRUE;
    if (hBulk)
    {
        // The bulk pipe is kept busy; what it brings is not looked at.
        pBulk = NewStatusTransfer(pIo, hBulk, UAC2_BULK_READ_BYTES, UAC2_FAMILY_POOL_TAG);
        bRunning = pBulk && NT_SUCCESS(SendStatusTransfer(pIo, pBulk));
    }
    if (bRunning)
    {
        pInterrupt = NewStatusTransfer(pIo, hStatus, sizeof(Uac2InterruptMessage), UAC2_FAMILY_POOL_TAG);
        bRunning = pInterrupt && NT_SUCCESS(SendStatusTransfer(pIo, pInterrupt));
    }
    while (bRunning)
    {
        PVOID apObjects[3] = {pInterrupt ? &pInterrupt->Event : NULL, &m_StopEvent, pBulk ? &pBulk->Event : NULL};
        NTSTATUS wait =
            KeWaitForMultipleObjects(pBulk ? 3 : 2, apObjects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        BOOLEAN bWhole = FALSE;
        if (wait == STATUS_WAIT_0)
        {
            if (!NT_SUCCESS(TakeCompletion(pInterrupt, sizeof(Uac2InterruptMessage), &bWhole)))
                break;
            const UCHAR *pMessage = TransferData(pInterrupt);
            USHORT wValue = ReadLittle16(pMessage + FIELD_OFFSET(Uac2InterruptMessage, wValue));
            USHORT wIndex = ReadLittle16(pMessage + FIELD_OFFSET(Uac2InterruptMessage, wIndex));
            if (bWhole && (pMessage[0] & UAC2_INFO_SOURCE_MASK) == 0 && pMessage[1] == UAC2_ATTRIBUTE_CUR &&
                (wIndex & 0xFF) == m_ucControlInterface)
                OnUac2ControlChange(this, wIndex >> 8, wValue >> 8, wValue & 0xFF);
            bRunning = NT_SUCCESS(SendStatusTransfer(pIo, pInterrupt));
        }
        else if (wait == STATUS_WAIT_0 + 2)
        {
            bRunning = NT_SUCCESS(TakeCompletion(pBulk, 0, &bWhole)) && NT_SUCCESS(SendStatusTransfer(pIo, pBulk));
        }
        else
        {
            bRunning = FALSE; // stop
        }
    }
    EndStatusTransfer(pIo, pInterrupt, UAC2_FAMILY_POOL_TAG);
    EndStatusTransfer(pIo, pBulk, UAC2_FAMILY_POOL_TAG);
    KeSetEvent(&m_ThreadGoneEvent, IO_NO_INCREMENT, FALSE);
}

VOID Uac1StatusThreadEntry(PVOID pContext)
{
    static_cast<CUac1Device *>(pContext)->Uac1StatusThread();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID Uac2StatusThreadEntry(PVOID pContext)
{
    static_cast<CUac1Device *>(pContext)->Uac2StatusThread();
    PsTerminateSystemThread(STATUS_SUCCESS);
}
