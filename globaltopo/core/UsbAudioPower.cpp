// CUsbAudioDevice: device power changes and USB selective suspend.
//
// While the device is idle (no request being prepared, no stream with a
// non-zero alternate setting) a periodic timer's DPC queues a work item that
// offers the bus driver an idle request. When the bus driver calls back, the
// device asks for D2; every request that reaches the driver's hooks first
// cancels the idle request and, when the device is below D0, waits for the
// D0 that the cancelled request's completion asks for.
//
// The idle spin lock guards the stored idle IRP and callback info; the
// outstanding flag, the IRP references and the counts are interlocked. The
// idle IRP has two references while it is out, one for its completion and one
// for a canceller: whichever takes the stored pointer, or brings the
// references to 0, frees it, exactly once. Removal sets the stopping flag
// under the idle spin lock, so that nothing re-arms the timer, queues a work
// item or asks for a power change afterwards, and then waits for each
// activity still running.
#include "core/UsbAudioDevice.h"

namespace
{
LARGE_INTEGER RelativeMs(LONGLONG llMs)
{
    LARGE_INTEGER t;
    t.QuadPart = -llMs * 10000;
    return t;
}

// What the idle timer's DPC hands to its work item.
struct IdleWorkItemContext
{
    PIO_WORKITEM pWorkItem;
    CUsbAudioDevice *pDevice;
};
C_ASSERT(sizeof(IdleWorkItemContext) == 16);

// The D2 request of an idle callback: the requester waits on the event and
// frees the context afterwards; the completion only records and signals.
struct LowPowerContext
{
    CUsbAudioDevice *pDevice;
    KEVENT Event;
    NTSTATUS Status;
};

// Takes and releases the lock once: whoever signalled an event while
// holding it has left the lock, and with it the device, afterwards.
void PassLock(PKSPIN_LOCK pLock)
{
    KIRQL irql;
    KeAcquireSpinLock(pLock, &irql);
    KeReleaseSpinLock(pLock, irql);
}
} // namespace

// ---------------------------------------------------------------------------
// Idle timer, DPC and work item
// ---------------------------------------------------------------------------
BOOLEAN CUsbAudioDevice::IsIdle() const
{
    return m_lPendingIo == 1 && m_lActiveStreams == 0;
}

void CUsbAudioDevice::ArmIdleTimer()
{
    KeSetTimerEx(&m_IdleTimer, RelativeMs(IDLE_TIMER_PERIOD_MS), IDLE_TIMER_PERIOD_MS, &m_IdleDpc);
}

VOID CUsbAudioDevice::IdleTimerDpc(PKDPC, PVOID pContext, PVOID, PVOID)
{
    static_cast<CUsbAudioDevice *>(pContext)->QueueIdleWorkItem();
}

void CUsbAudioDevice::QueueIdleWorkItem()
{
    IdleWorkItemContext *pContext = static_cast<IdleWorkItemContext *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(IdleWorkItemContext), USBD_POOL_TAG));
    if (!pContext)
        return;
    pContext->pWorkItem = NULL;
    pContext->pDevice = this;

    // Each queued work item is counted; the event tells that none is.
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    BOOLEAN bQueue = !m_lStopping && IsIdle();
    if (bQueue)
    {
        if (m_lWorkItems++ == 0)
            KeClearEvent(&m_WorkItemEvent);
    }
    KeReleaseSpinLock(&m_IdleLock, irql);
    if (bQueue)
    {
        pContext->pWorkItem = IoAllocateWorkItem(m_pFdo);
        if (pContext->pWorkItem)
        {
            IoQueueWorkItem(pContext->pWorkItem, IdleWorkItemRoutine, DelayedWorkQueue, pContext);
            return;
        }
    }
    ExFreePoolWithTag(pContext, USBD_POOL_TAG);
    if (bQueue)
        IdleWorkItemDone();
}

void CUsbAudioDevice::IdleWorkItemDone()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    if (--m_lWorkItems == 0)
        KeSetEvent(&m_WorkItemEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_IdleLock, irql);
}

VOID CUsbAudioDevice::IdleWorkItemRoutine(PDEVICE_OBJECT, PVOID pContext)
{
    PAGED_CODE();
    IdleWorkItemContext *pItem = static_cast<IdleWorkItemContext *>(pContext);
    CUsbAudioDevice *pDevice = pItem->pDevice;
    PIO_WORKITEM pWorkItem = pItem->pWorkItem;
    pDevice->RunIdleWorkItem();
    ExFreePoolWithTag(pItem, USBD_POOL_TAG);
    IoFreeWorkItem(pWorkItem);
    pDevice->IdleWorkItemDone(); // the last touch of the device
}

void CUsbAudioDevice::RunIdleWorkItem()
{
    PAGED_CODE();
    if (IsIdle() && !m_lStopping)
        SubmitIdleRequest();
}

// ---------------------------------------------------------------------------
// The idle request
// ---------------------------------------------------------------------------
NTSTATUS CUsbAudioDevice::SubmitIdleRequest()
{
    PAGED_CODE();
    if (GetPowerState() != PowerDeviceD0)
        return STATUS_POWER_STATE_INVALID;

    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    if (m_lStopping)
    {
        KeReleaseSpinLock(&m_IdleLock, irql);
        return STATUS_NO_SUCH_DEVICE; // the device is leaving
    }
    if (InterlockedExchange(&m_lIdleOutstanding, 1))
    {
        KeReleaseSpinLock(&m_IdleLock, irql);
        return STATUS_DEVICE_BUSY;
    }
    KeClearEvent(&m_IdleRequestEvent);
    PUSB_IDLE_CALLBACK_INFO pInfo = static_cast<PUSB_IDLE_CALLBACK_INFO>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_IDLE_CALLBACK_INFO), USBD_POOL_TAG));
    PIRP pIrp = pInfo ? IoAllocateIrp((CCHAR)(m_pLowerDeviceObject->StackSize + 1), FALSE) : NULL;
    if (!pIrp)
    {
        KeSetEvent(&m_IdleRequestEvent, IO_NO_INCREMENT, FALSE);
        InterlockedExchange(&m_lIdleOutstanding, 0);
        KeReleaseSpinLock(&m_IdleLock, irql);
        if (pInfo)
            ExFreePoolWithTag(pInfo, USBD_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pInfo->IdleCallback = IdleNotificationCallback;
    pInfo->IdleContext = this;
    PIO_STACK_LOCATION pStack = IoGetNextIrpStackLocation(pIrp);
    pStack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pStack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    pStack->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    pStack->Parameters.Others.Argument1 = pInfo;
    IoSetCompletionRoutine(pIrp, IdleRequestCompletion, this, TRUE, TRUE, TRUE);
    m_pIdleCallbackInfo = pInfo;
    InterlockedExchange(&m_lIdleIrpReferences, 2);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&m_pIdleIrp), pIrp);
    KeReleaseSpinLock(&m_IdleLock, irql);

    // A request may have arrived meanwhile. The stored IRP is taken back
    // here by exchange: a canceller that took it first holds one reference
    // and frees it when it comes second.
    if (!IsIdle() || GetPowerState() != PowerDeviceD0)
    {
        KeAcquireSpinLock(&m_IdleLock, &irql);
        PIRP pTaken =
            static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&m_pIdleIrp), NULL));
        pInfo = m_pIdleCallbackInfo;
        m_pIdleCallbackInfo = NULL;
        InterlockedExchange(&m_lIdleOutstanding, 0);
        KeReleaseSpinLock(&m_IdleLock, irql);
        if (pInfo)
            ExFreePoolWithTag(pInfo, USBD_POOL_TAG);
        if (pTaken)
        {
            IoFreeIrp(pTaken);
            KeSetEvent(&m_IdleRequestEvent, IO_NO_INCREMENT, FALSE);
        }
        else
        {
            ReleaseIdleIrpReference(pIrp);
        }
        return STATUS_UNSUCCESSFUL;
    }

    if (m_bSelectiveSuspend)
        KeCancelTimer(&m_IdleTimer);
    return IoCallDriver(m_pLowerDeviceObject, pIrp);
}

void CUsbAudioDevice::ReleaseIdleIrpReference(PIRP pIrp)
{
    if (InterlockedDecrement(&m_lIdleIrpReferences) == 0)
    {
        IoFreeIrp(pIrp);
        KeSetEvent(&m_IdleRequestEvent, IO_NO_INCREMENT, FALSE);
    }
}

void CUsbAudioDevice::CancelIdleRequest(BOOLEAN bEvenWhenIdle)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    PIRP pIrp = NULL;
    if (bEvenWhenIdle || !IsIdle())
        pIrp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&m_pIdleIrp), NULL));
    KeReleaseSpinLock(&m_IdleLock, irql);
    if (pIrp)
    {
        IoCancelIrp(pIrp);
        ReleaseIdleIrpReference(pIrp);
    }
}

NTSTATUS CUsbAudioDevice::IdleRequestCompletion(PDEVICE_OBJECT, PIRP pIrp, PVOID pContext)
{
    return static_cast<CUsbAudioDevice *>(pContext)->OnIdleRequestComplete(pIrp);
}

NTSTATUS CUsbAudioDevice::OnIdleRequestComplete(PIRP pIrp)
{
    // A failed idle request (a cancel, say) outside D0 asks for D0; nothing
    // waits for it here.
    NTSTATUS status = pIrp->IoStatus.Status;
    if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED && GetPowerState() != PowerDeviceD0)
        RequestPowerUp();

    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    PUSB_IDLE_CALLBACK_INFO pInfo = m_pIdleCallbackInfo;
    m_pIdleCallbackInfo = NULL;
    PIRP pStored = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&m_pIdleIrp), NULL));
    InterlockedExchange(&m_lIdleOutstanding, 0);
    // The timer tries again in 5 s, unless the device is leaving.
    if (m_bSelectiveSuspend && !m_lStopping)
        ArmIdleTimer();
    KeReleaseSpinLock(&m_IdleLock, irql);
    if (pInfo)
        ExFreePoolWithTag(pInfo, USBD_POOL_TAG);

    // The event may let the device go: nothing of it is touched afterwards.
    if (pStored)
    {
        IoFreeIrp(pIrp);
        KeSetEvent(&m_IdleRequestEvent, IO_NO_INCREMENT, FALSE);
    }
    else
    {
        ReleaseIdleIrpReference(pIrp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------
// Power requests of the idle machinery
// ---------------------------------------------------------------------------
VOID CUsbAudioDevice::IdleNotificationCallback(PVOID pContext)
{
    static_cast<CUsbAudioDevice *>(pContext)->RequestLowPower();
}

void CUsbAudioDevice::RequestLowPower()
{
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    BOOLEAN bGo = !m_lStopping;
    if (bGo && m_lLowPowerCalls++ == 0)
        KeClearEvent(&m_LowPowerEvent);
    KeReleaseSpinLock(&m_IdleLock, irql);
    if (!bGo)
        return;

    LowPowerContext *pContext =
        static_cast<LowPowerContext *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LowPowerContext), USBD_POOL_TAG));
    if (pContext)
    {
        pContext->pDevice = this;
        pContext->Status = STATUS_PENDING;
        KeInitializeEvent(&pContext->Event, NotificationEvent, FALSE);
        m_bIdleSuspended = TRUE;
        POWER_STATE state;
        state.DeviceState = PowerDeviceD2;
        NTSTATUS status = PoRequestPowerIrp(m_pPdo, IRP_MN_SET_POWER, state, PowerDownCompletion, pContext, NULL);
        if (NT_SUCCESS(status))
            KeWaitForSingleObject(&pContext->Event, Executive, KernelMode, FALSE, NULL);
        else
            m_bIdleSuspended = FALSE;
        ExFreePoolWithTag(pContext, USBD_POOL_TAG);

        // A request that cancelled the idle IRP before D2 was stored found
        // the device in D0 and asked for nothing; it, or the next one, needs
        // the device back.
        if (GetPowerState() != PowerDeviceD0 && !m_pIdleIrp && !IsIdle())
            RequestPowerUp();
    }

    KeAcquireSpinLock(&m_IdleLock, &irql);
    if (--m_lLowPowerCalls == 0)
        KeSetEvent(&m_LowPowerEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_IdleLock, irql);
}

VOID CUsbAudioDevice::PowerDownCompletion(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID pContext,
                                          PIO_STATUS_BLOCK pIoStatus)
{
    LowPowerContext *pLowPower = static_cast<LowPowerContext *>(pContext);
    pLowPower->Status = pIoStatus ? pIoStatus->Status : STATUS_SUCCESS;
    KeSetEvent(&pLowPower->Event, IO_NO_INCREMENT, FALSE);
}

// Asks for D0 once: while one request is outstanding, later callers wait for
// the same one. A request that cannot be issued leaves the event signalled.
void CUsbAudioDevice::RequestPowerUp()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    BOOLEAN bGo = !m_lStopping && !m_lPowerUpPending;
    if (bGo)
    {
        InterlockedExchange(&m_lPowerUpPending, 1);
        KeClearEvent(&m_PowerUpEvent);
    }
    KeReleaseSpinLock(&m_IdleLock, irql);
    if (!bGo)
        return;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    NTSTATUS status = PoRequestPowerIrp(m_pPdo, IRP_MN_SET_POWER, state, PowerUpCompletion, this, NULL);
    if (!NT_SUCCESS(status))
        OnPowerUpComplete();
}

VOID CUsbAudioDevice::PowerUpCompletion(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID pContext, PIO_STATUS_BLOCK)
{
    static_cast<CUsbAudioDevice *>(pContext)->OnPowerUpComplete();
}

void CUsbAudioDevice::OnPowerUpComplete()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    InterlockedExchange(&m_lPowerUpPending, 0);
    KeSetEvent(&m_PowerUpEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_IdleLock, irql);
}

STDMETHODIMP CUsbAudioDevice::PrepareForIrp(PIRP)
{
    PAGED_CODE();
    InterlockedIncrement(&m_lPendingIo); // the device is no longer idle
    CancelIdleRequest(FALSE);
    LARGE_INTEGER timeout = RelativeMs(WAKE_WAIT_MS);
    KeWaitForSingleObject(&m_IdleRequestEvent, Executive, KernelMode, FALSE, &timeout);
    // Below D0 through the idle request, with that request gone: when its
    // completion asked for nothing (the D2 landed after a cancel), ask now.
    if (m_bIdleSuspended && GetPowerState() != PowerDeviceD0 && !m_pIdleIrp)
        RequestPowerUp();
    timeout = RelativeMs(WAKE_WAIT_MS);
    KeWaitForSingleObject(&m_PowerUpEvent, Executive, KernelMode, FALSE, &timeout);
    InterlockedDecrement(&m_lPendingIo);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------
// Ends the idle machinery for good: no re-arming, no work item, no power
// request from now on; then waits until the timer's DPC, the work items, the
// idle IRP, an idle callback and a power-up request are all done.
void CUsbAudioDevice::StopIdleMachinery()
{
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    InterlockedExchange(&m_lStopping, 1);
    KeReleaseSpinLock(&m_IdleLock, irql);

    KeCancelTimer(&m_IdleTimer);
    KeFlushQueuedDpcs();
    KeWaitForSingleObject(&m_WorkItemEvent, Executive, KernelMode, FALSE, NULL);
    CancelIdleRequest(TRUE);
    KeWaitForSingleObject(&m_IdleRequestEvent, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&m_LowPowerEvent, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&m_PowerUpEvent, Executive, KernelMode, FALSE, NULL);
    PassLock(&m_IdleLock);
}

void CUsbAudioDevice::BeginRemoval()
{
    PAGED_CODE();
    StopIdleMachinery();
    // From here on a stop completes at once: no return to D0 will come for it.
    m_AsioMutex.Acquire();
    m_bAsioRemoving = TRUE;
    m_AsioMutex.Release();
    FinishParkedAsioStop();
}

// ---------------------------------------------------------------------------
// Device power changes
// ---------------------------------------------------------------------------
// The 1 ms timer resolution is held while the device is in D0; the flag keeps
// the requests balanced whatever the order of states.
void CUsbAudioDevice::HoldTimerResolution(BOOLEAN bHold)
{
    if (bHold && !m_bTimerResolutionHeld)
    {
        ExSetTimerResolution(10000, TRUE);
        m_bTimerResolutionHeld = TRUE;
    }
    else if (!bHold && m_bTimerResolutionHeld)
    {
        ExSetTimerResolution(0, FALSE);
        m_bTimerResolutionHeld = FALSE;
    }
}

STDMETHODIMP_(void) CUsbAudioDevice::PowerChangeState(POWER_STATE NewState)
{
    PAGED_CODE();
    ULONG ulState = RequestedDeviceState(NewState);
    if (ulState == (ULONG)GetPowerState())
        return;
    if (ulState < PowerDeviceD0 || ulState > PowerDeviceD3)
        return; // not a device power state
    DEVICE_POWER_STATE state = (DEVICE_POWER_STATE)ulState;

    m_AsioMutex.Acquire();
    if (state == PowerDeviceD0)
    {
        // The family re-applies its values, installs its subdevices and starts.
        if (m_pFamilyPower)
            m_pFamilyPower->PowerChangeState(NewState);
        HoldTimerResolution(TRUE);
        if (m_bAsioSuspended)
        {
            AsioResumeEngines();
            m_bAsioSuspended = FALSE;
        }
        m_bIdleSuspended = FALSE;
    }
    else
    {
        // A device that is gone is not asked to stop.
        if (!CheckDeviceGone() && m_pFamilyPower)
            m_pFamilyPower->PowerChangeState(NewState);
        if (m_bAsioRunning)
        {
            AsioSuspendEngines();
            m_bAsioSuspended = TRUE;
        }
        HoldTimerResolution(FALSE);
        if (state == PowerDeviceD3)
            m_bIdleSuspended = FALSE; // the system's own power-down, not the idle request's
    }
    m_PowerState = state;
    m_AsioMutex.Release();

    if (state == PowerDeviceD0)
        FinishParkedAsioStop();
}

// ---------------------------------------------------------------------------
// ASIO steps of power changes
// ---------------------------------------------------------------------------
// Stops the running ASIO engines and clears the owner's start event (the
// owner keeps it: the return to D0 starts the engines again with it).
void CUsbAudioDevice::AsioSuspendEngines()
{
    PAGED_CODE();
    AsioStopEngines();
    PKEVENT pStart = m_pAsioOwner ? AsioStartEventOf(m_pAsioOwner) : NULL;
    if (pStart)
        KeClearEvent(pStart);
}

// Restarts the ASIO engines and resets the shared buffers with the owner's
// start event. The render rings restart from their start positions, where
// they hold whatever the client wrote before the power-down, bytes that were
// played already or belong elsewhere in its stream: they are silenced, so
// that the restart plays silence until the client writes again.
void CUsbAudioDevice::AsioResumeEngines()
{
    PAGED_CODE();
    if (!m_pAsioOwner || !m_pAsioOwner->ulMapped)
        return;
    AsioSilenceRings();
    AsioResetSharedBuffers(AsioStartEventOf(m_pAsioOwner));
    AsioStartEngines();
}

// A stop request outside D0 waits for the return to D0, or for the removal of
// the device; its client may cancel it meanwhile. One at a time.
NTSTATUS CUsbAudioDevice::ParkAsioStop(PFILE_OBJECT pFileObject, PIRP pIrp)
{
    if (!pIrp)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioSpinLock, &irql);
    if (m_pParkedAsioStop)
    {
        KeReleaseSpinLock(&m_AsioSpinLock, irql);
        return STATUS_INVALID_PARAMETER;
    }
    pIrp->Tail.Overlay.DriverContext[0] = this;
    IoMarkIrpPending(pIrp);
    IoSetCancelRoutine(pIrp, ParkedStopCancel);
    if (pIrp->Cancel && IoSetCancelRoutine(pIrp, NULL) != NULL)
    {
        // Cancelled before it was parked.
        KeReleaseSpinLock(&m_AsioSpinLock, irql);
        pIrp->IoStatus.Status = STATUS_CANCELLED;
        pIrp->IoStatus.Information = 0;
        IoCompleteRequest(pIrp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    m_pParkedAsioStop = pIrp;
    m_pParkedAsioStopFile = pFileObject;
    KeReleaseSpinLock(&m_AsioSpinLock, irql);
    return STATUS_PENDING;
}

VOID CUsbAudioDevice::ParkedStopCancel(PDEVICE_OBJECT, PIRP pIrp)
{
    IoReleaseCancelSpinLock(pIrp->CancelIrql);
    CUsbAudioDevice *pDevice = static_cast<CUsbAudioDevice *>(pIrp->Tail.Overlay.DriverContext[0]);
    KIRQL irql;
    KeAcquireSpinLock(&pDevice->m_AsioSpinLock, &irql);
    if (pDevice->m_pParkedAsioStop == pIrp)
    {
        pDevice->m_pParkedAsioStop = NULL;
        pDevice->m_pParkedAsioStopFile = NULL;
    }
    KeReleaseSpinLock(&pDevice->m_AsioSpinLock, irql);
    pIrp->IoStatus.Status = STATUS_CANCELLED;
    pIrp->IoStatus.Information = 0;
    IoCompleteRequest(pIrp, IO_NO_INCREMENT);
}

// The last handle of the parked stop's file closes: its client waits for it
// no longer, and nothing must finish it after the file is gone, so it
// completes as cancelled. A request whose cancel routine already runs is
// left to it.
void CUsbAudioDevice::CancelParkedAsioStop(PFILE_OBJECT pFileObject)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioSpinLock, &irql);
    PIRP pIrp = m_pParkedAsioStop;
    BOOLEAN bOurs = pIrp && m_pParkedAsioStopFile == pFileObject && IoSetCancelRoutine(pIrp, NULL) != NULL;
    if (bOurs)
    {
        m_pParkedAsioStop = NULL;
        m_pParkedAsioStopFile = NULL;
    }
    KeReleaseSpinLock(&m_AsioSpinLock, irql);
    if (!bOurs)
        return;
    pIrp->IoStatus.Status = STATUS_CANCELLED;
    pIrp->IoStatus.Information = 0;
    IoCompleteRequest(pIrp, IO_NO_INCREMENT);
}

// Runs the stop operation for a parked stop request and completes it with its
// status. A request whose cancel routine already runs is left to it; the
// wait lets that routine leave the device before anyone releases it.
void CUsbAudioDevice::FinishParkedAsioStop()
{
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioSpinLock, &irql);
    PIRP pIrp = m_pParkedAsioStop;
    PFILE_OBJECT pFileObject = m_pParkedAsioStopFile;
    BOOLEAN bOurs = pIrp && IoSetCancelRoutine(pIrp, NULL) != NULL;
    if (bOurs)
    {
        m_pParkedAsioStop = NULL;
        m_pParkedAsioStopFile = NULL;
    }
    KeReleaseSpinLock(&m_AsioSpinLock, irql);
    if (pIrp && !bOurs)
    {
        LARGE_INTEGER tick = RelativeMs(1);
        // Polled until the cancel routine lets go of it under the lock; the
        // pass through the lock below orders the rest of what it did.
        _Benign_race_begin_
        while (m_pParkedAsioStop == pIrp)
            KeDelayExecutionThread(KernelMode, FALSE, &tick);
        _Benign_race_end_
        PassLock(&m_AsioSpinLock);
        return;
    }
    if (!pIrp)
        return;
    m_AsioMutex.Acquire();
    NTSTATUS status = AsioStopForFile(pFileObject);
    m_AsioMutex.Release();
    PcCompleteIrp(m_pFdo, pIrp, status);
}
