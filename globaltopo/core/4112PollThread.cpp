// The family-4112 jack poller.
#include "core/4112PollThread.h"

#define HID_GET_REPORT 0x01
#define HID_INPUT_REPORT_0 0x0100

C4112PollThread::C4112PollThread() : m_pThread(NULL), m_bRunning(FALSE), m_pIo(NULL), m_pTargets(NULL)
{
    KeInitializeTimerEx(&m_Timer, SynchronizationTimer);
    KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ThreadGoneEvent, NotificationEvent, FALSE);
}

C4112PollThread::~C4112PollThread()
{
    Stop();
}

NTSTATUS C4112PollThread::Start(IUsbDeviceIo *pIo, I4112JackTargets *pTargets)
{
    PAGED_CODE();
    if (m_bRunning)
        return STATUS_SUCCESS;
    m_pIo = pIo;
    m_pTargets = pTargets;
    HANDLE hThread = NULL;
    NTSTATUS status = PsCreateSystemThread(&hThread, THREAD_ALL_ACCESS, NULL, NULL, NULL, C4112PollThreadEntry, this);
    if (!NT_SUCCESS(status))
        return status;
    PVOID pThread = NULL;
    status = ObReferenceObjectByHandle(hThread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &pThread, NULL);
    if (NT_SUCCESS(status))
    {
        m_pThread = static_cast<PKTHREAD>(pThread);
        KeSetPriorityThread(m_pThread, F4112_POLL_PRIORITY);
        m_bRunning = TRUE;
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
    return status;
}

void C4112PollThread::Stop()
{
    PAGED_CODE();
    if (!m_bRunning)
        return;
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&m_ThreadGoneEvent, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(m_pThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(m_pThread);
    m_pThread = NULL;
    m_bRunning = FALSE;
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_ThreadGoneEvent);
}

NTSTATUS C4112PollThread::ReadSample(PURB pUrb, PUCHAR pucSample)
{
    PAGED_CODE();
    PUCHAR pReport = reinterpret_cast<PUCHAR>(pUrb) + sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    RtlZeroMemory(pUrb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + F4112_JACK_REPORT_BYTES);
    UsbBuildVendorRequest(pUrb, URB_FUNCTION_CLASS_INTERFACE,
                          (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, HID_GET_REPORT, HID_INPUT_REPORT_0,
                          F4112_JACK_REPORT_INTERFACE, pReport, NULL, F4112_JACK_REPORT_BYTES, NULL);
    NTSTATUS status = m_pIo->SubmitUrbSync(pUrb);
    if (!NT_SUCCESS(status))
        return status;
    // A report without its first byte says nothing of the jack.
    if (pUrb->UrbControlVendorClassRequest.TransferBufferLength < 1)
        return STATUS_UNSUCCESSFUL;
    *pucSample = (pReport[0] & F4112_JACK_ABSENT_BIT) ? 0 : 1;
    return STATUS_SUCCESS;
}

void C4112PollThread::ApplyWindow(const UCHAR *pucWindow, ULONG *pulState)
{
    PAGED_CODE();
    ULONG ulPresent = 0;
    for (ULONG i = 0; i < F4112_JACK_WINDOW; ++i)
        ulPresent += pucWindow[i];
    if (!m_pTargets->HasJackProcessor())
        return;
    ULONG ulNewState;
    if (ulPresent == 0)
        ulNewState = 0; // no jack for the whole window: the mute is forced again
    else if (ulPresent == F4112_JACK_WINDOW)
        ulNewState = 2;
    else if (*pulState == 0)
        ulNewState = 1; // a jack seen: the mute is released at once
    else
        return; // mixed in states 1 and 2: nothing changes
    if (ulNewState == *pulState)
        return;
    m_pTargets->SetJackState(ulNewState == 0 ? 1 : 0);
    m_pTargets->SetProcessorState(ulNewState);
    *pulState = ulNewState;
}

void C4112PollThread::Run()
{
    PAGED_CODE();
    PURB pUrb = static_cast<PURB>(ExAllocatePoolZero(
        NonPagedPool, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + sizeof(ULONG), F4112_POLL_POOL_TAG));
    UCHAR aucWindow[F4112_JACK_WINDOW];
    RtlZeroMemory(aucWindow, sizeof(aucWindow));
    if (pUrb && NT_SUCCESS(ReadSample(pUrb, &aucWindow[0])))
    {
        ULONG ulPosition = 1;
        LARGE_INTEGER due;
        KeQuerySystemTime(&due);
        due.QuadPart += (LONGLONG)F4112_POLL_PERIOD_MS * 10000;
        KeSetTimerEx(&m_Timer, due, F4112_POLL_PERIOD_MS, NULL);
        // The mute stays forced until a jack is seen.
        ULONG ulState = 0;
        if (m_pTargets->HasJackProcessor())
            m_pTargets->SetJackState(1);
        PVOID apObjects[2] = {&m_Timer, &m_StopEvent};
        for (;;)
        {
            NTSTATUS wait = KeWaitForMultipleObjects(2, apObjects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
            if (wait != STATUS_WAIT_0)
                break; // stop
            if (!NT_SUCCESS(ReadSample(pUrb, &aucWindow[ulPosition])))
                break;
            ulPosition = (ulPosition + 1) % F4112_JACK_WINDOW;
            ApplyWindow(aucWindow, &ulState);
        }
        KeCancelTimer(&m_Timer);
    }
    if (pUrb)
        ExFreePoolWithTag(pUrb, F4112_POLL_POOL_TAG);
    KeSetEvent(&m_ThreadGoneEvent, IO_NO_INCREMENT, FALSE);
}

VOID C4112PollThreadEntry(PVOID pContext)
{
    static_cast<C4112PollThread *>(pContext)->Run();
    PsTerminateSystemThread(STATUS_SUCCESS);
}
