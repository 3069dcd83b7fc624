// The client operations of an isochronous stream: registration, acquisition
// (the stream opens in the format of the highest-keyed acquired client),
// start (the stream runs for that client once it has started), stop, release
// and unregistration, and the format-change event they send.
#include "stream/UsbIsoStream.h"

void CUsbIsoStream::NotifyClients(StreamEngineEvent *pEvent)
{
    if (m_pCyclicControlCallback)
        ExNotifyCallback(m_pCyclicControlCallback, pEvent, NULL);
}

void CUsbIsoStream::SendFormatChange(StreamClientRecord *pClient, BOOLEAN bReopened)
{
    StreamEngineEvent event;
    RtlZeroMemory(&event, sizeof(event));
    event.Client = pClient;
    event.Code = STREAM_EVENT_FORMAT_CHANGE;
    if (pClient)
    {
        event.FormatChange.MsPerUrb = pClient->MsPerUrb | (bReopened ? STREAM_EVENT_REOPENED : 0);
        event.FormatChange.UrbsInFlight = pClient->UrbsInFlight;
    }
    NotifyClients(&event);
}

// ---------------------------------------------------------------------------
// Processors passed with a start or a stop go to one of the two processor
// lists by the record's key.
// ---------------------------------------------------------------------------
void CUsbIsoStream::AddStartProcessor(StreamClientRecord *pRecord, IStreamProcessor *pProcessor)
{
    if (!pProcessor)
        return;
    BOOLEAN bCapture = m_ulDirection == STREAM_DIRECTION_CAPTURE;
    if (pRecord->Key == 1)
        bCapture ? AddProcessProcessor(pProcessor) : AddProcess2Processor(pProcessor);
    else if (pRecord->Key == 2)
        bCapture ? AddProcess2Processor(pProcessor) : AddProcessProcessor(pProcessor);
}

NTSTATUS CUsbIsoStream::RemoveStopProcessor(StreamClientRecord *pRecord, IStreamProcessor *pProcessor)
{
    BOOLEAN bCapture = m_ulDirection == STREAM_DIRECTION_CAPTURE;
    if (pRecord->Key == 1)
        return bCapture ? RemoveProcessProcessor(pProcessor) : RemoveProcess2Processor(pProcessor);
    if (pRecord->Key == 2)
        return bCapture ? RemoveProcess2Processor(pProcessor) : RemoveProcessProcessor(pProcessor);
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------
// IStreamEngineClients
// ---------------------------------------------------------------------------
STDMETHODIMP CUsbIsoStream::RegisterClient(ULONG ulKey, PWAVEFORMATEXTENSIBLE pFormat, ULONG ulMsPerUrb,
                                           ULONG ulUrbsInFlight, PCALLBACK_FUNCTION pfnCallback, PVOID pContext,
                                           StreamClientRecord **ppRecord)
{
    PAGED_CODE();
    if (!ppRecord)
        return STATUS_INVALID_PARAMETER;
    *ppRecord = NULL;
    if (!pFormat || !pfnCallback)
        return STATUS_INVALID_PARAMETER;
    CMutexLockScope hold(&m_EngineMutex);
    NTSTATUS status = IsFormatSupported(pFormat);
    if (!NT_SUCCESS(status))
        return status;
    // The URB shape must fit the transfer slots and the controller.
    if (ulMsPerUrb == 0 || ulMsPerUrb > STREAM_MAX_MS_PER_URB || ulUrbsInFlight == 0 ||
        ulUrbsInFlight > ISO_TRANSFER_SLOTS)
        return STATUS_INVALID_PARAMETER;
    // Without a callback object (the stream's start failed) no client can
    // hear the stream: there is no record to hand out.
    if (!m_pCyclicControlCallback)
        return STATUS_UNSUCCESSFUL;
    StreamClientRecord *pRecord =
        static_cast<StreamClientRecord *>(ExAllocatePoolZero(NonPagedPool, sizeof(StreamClientRecord), USBS_POOL_TAG));
    if (!pRecord)
        return STATUS_INSUFFICIENT_RESOURCES;
    pRecord->Key = ulKey;
    pRecord->MsPerUrb = ulMsPerUrb;
    pRecord->UrbsInFlight = ulUrbsInFlight;
    RtlCopyMemory(&pRecord->Format, pFormat, sizeof(pRecord->Format));
    pRecord->Direction = m_ulDirection;
    pRecord->Active = FALSE;
    pRecord->Registration = ExRegisterCallback(m_pCyclicControlCallback, pfnCallback, pContext);
    if (!pRecord->Registration)
    {
        ExFreePoolWithTag(pRecord, USBS_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = AddRegisteredClient(pRecord);
    if (!NT_SUCCESS(status))
    {
        ExUnregisterCallback(pRecord->Registration);
        ExFreePoolWithTag(pRecord, USBS_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ppRecord = pRecord;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUsbIsoStream::UnregisterClient(PVOID pRegistration)
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    StreamClientRecord *pRecord = RemoveRegisteredClient(pRegistration);
    if (!pRecord)
        return STATUS_UNSUCCESSFUL; // never registered, or still acquired
    ExUnregisterCallback(pRecord->Registration);
    ExFreePoolWithTag(pRecord, USBS_POOL_TAG);
    return STATUS_SUCCESS;
}

STDMETHODIMP CUsbIsoStream::AcquireClient(PVOID pRegistration, PULONG pulMsPerUrb, PULONG pulFrameNumber)
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    // The record leaves the registered list for the acquired one; a failed
    // acquisition puts it back where it stood.
    StreamClientRecord *pRecord = NULL;
    ULONG ulPlace = 0;
    NTSTATUS status = AcquireRegisteredClient(pRegistration, &pRecord, &ulPlace);
    if (!NT_SUCCESS(status))
        return status;
    StreamClientRecord *pTop = GetTopAcquiredClient();
    if (pTop != m_pOpenClient)
    {
        // Only this record can have become the head. An open the device
        // could not take leaves the stream as it is, running for its client,
        // instead of closing it first; one it can take stays possible until
        // it has run.
        status = ReserveOpenFor(pTop);
        if (!NT_SUCCESS(status))
        {
            ReturnAcquiredClient(pRegistration, ulPlace);
            return status;
        }
        if (m_pOpenClient)
        {
            if (IsRunning())
                Stop();
            CloseStream();
        }
        ULONG ulFrame = 0;
        status = OpenStream(pTop, &ulFrame);
        EndOpenReserve();
        if (!NT_SUCCESS(status))
        {
            // The stream stays closed; the new client stays registered.
            ReturnAcquiredClient(pRegistration, ulPlace);
            return status;
        }
        m_pOpenClient = pTop;
        RtlCopyMemory(&m_CurrentWaveFormat, &pTop->Format, sizeof(m_CurrentWaveFormat));
    }
    if (pulMsPerUrb)
        *pulMsPerUrb = m_pOpenClient->MsPerUrb;
    // Whether or not this acquisition opened the stream, the caller gets the
    // frame number it starts from.
    if (pulFrameNumber)
        *pulFrameNumber = GetCurrentFrameNumber();
    return STATUS_SUCCESS;
}

// Makes a client that the stream was just opened for current and runs the
// stream for it a few frames ahead; a stream that cannot run is closed.
void CUsbIsoStream::RunSwitchedClient(StreamClientRecord *pTop, ULONG ulFrame)
{
    m_pCurrentClient = pTop;
    RtlCopyMemory(&m_CurrentWaveFormat, &pTop->Format, sizeof(m_CurrentWaveFormat));
    SendFormatChange(pTop, TRUE);
    if (!NT_SUCCESS(Run(ulFrame + STREAM_SWITCH_MARGIN_FRAMES, TRUE)))
        CloseStream();
}

STDMETHODIMP CUsbIsoStream::ReleaseClient(PVOID pRegistration)
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    // A client released while started is stopped first: no record leaves the
    // acquired list while the stream may still run for it.
    if (FindStartedClient(pRegistration))
        StopLocked(pRegistration, NULL);
    // Back to the registered list, with no allocation: whatever the release
    // answers, the record stays registered for its client to unregister.
    if (!ReturnAcquiredClient(pRegistration, MAXULONG))
        return STATUS_INVALID_PARAMETER;
    StreamClientRecord *pTop = GetTopAcquiredClient();
    NTSTATUS status = STATUS_SUCCESS;
    if (!pTop)
    {
        CloseStream();
    }
    else if (pTop != m_pOpenClient && m_StreamState == STREAM_STATE_OPEN)
    {
        CloseStream();
        m_pOpenClient = pTop;
        ULONG ulFrame = 0;
        status = OpenStream(pTop, &ulFrame);
        if (!NT_SUCCESS(status))
        {
            CloseStream();
        }
        else
        {
            RtlCopyMemory(&m_CurrentWaveFormat, &pTop->Format, sizeof(m_CurrentWaveFormat));
            // The new open client already waits to run: it runs now.
            if (FindStartedClient(pTop->Registration))
                RunSwitchedClient(pTop, ulFrame);
        }
    }
    m_pOpenClient = pTop;
    return status;
}

STDMETHODIMP CUsbIsoStream::StartClient(PVOID pRegistration, ULONG ulStartFrame, PULONG pulMsPerUrb,
                                        IStreamProcessor *pProcessor)
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    if (m_StreamState == STREAM_STATE_CLOSED)
        return STATUS_INVALID_PARAMETER;
    StreamClientRecord *pRecord = FindAcquiredClient(pRegistration);
    if (!pRecord)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = InsertStartedClient(pRecord);
    if (!NT_SUCCESS(status))
        return status;
    StreamClientRecord *pTop = GetTopStartedClient();
    StreamClientRecord *pPrevious = m_pCurrentClient;
    StreamClientRecord *pShape = m_pCurrentClient;
    if (pTop == pPrevious)
    {
        SendFormatChange(pPrevious, FALSE);
        pRecord->Active = TRUE;
    }
    else if (pTop != m_pOpenClient)
    {
        // The stream is open for another client: this one waits, marked
        // active, and runs once the open client leaves.
        pRecord->Active = TRUE;
        pShape = m_pOpenClient;
    }
    else
    {
        m_pCurrentClient = pTop;
        RtlCopyMemory(&m_CurrentWaveFormat, &pTop->Format, sizeof(m_CurrentWaveFormat));
        SendFormatChange(pTop, TRUE);
        pRecord->Active = TRUE;
        status = Run(ulStartFrame, TRUE);
        if (!NT_SUCCESS(status))
        {
            CloseStream();
            RemoveStartedClient(pTop->Registration);
            pTop->Active = FALSE;
            if (pRecord != pTop)
            {
                RemoveStartedClient(pRecord->Registration);
                pRecord->Active = FALSE;
            }
            m_pCurrentClient = pPrevious;
            if (pPrevious)
            {
                RtlCopyMemory(&m_CurrentWaveFormat, &pPrevious->Format, sizeof(m_CurrentWaveFormat));
                SendFormatChange(pPrevious, FALSE);
            }
            return status;
        }
        pShape = m_pCurrentClient;
    }
    AddStartProcessor(pRecord, pProcessor);
    if (pulMsPerUrb)
        *pulMsPerUrb = pShape ? pShape->MsPerUrb : 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUsbIsoStream::StopClient(PVOID pRegistration, IStreamProcessor *pProcessor)
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    return StopLocked(pRegistration, pProcessor);
}

NTSTATUS CUsbIsoStream::StopLocked(PVOID pRegistration, IStreamProcessor *pProcessor)
{
    StreamClientRecord *pRecord = RemoveStartedClient(pRegistration);
    if (!pRecord)
        return STATUS_INVALID_PARAMETER;
    // A processor that cannot be removed is reported, but the stop goes on:
    // the record has left the started list and the stream must not stay
    // current for it.
    NTSTATUS status = pProcessor ? RemoveStopProcessor(pRecord, pProcessor) : STATUS_SUCCESS;
    // The current client changes only while the stream is stopped: its
    // transfers read it without the engine mutex.
    StreamClientRecord *pTop = GetTopStartedClient();
    if (!pTop)
    {
        Stop();
        pRecord->Active = FALSE;
        m_pCurrentClient = NULL;
    }
    else if (pTop == m_pCurrentClient)
    {
        pRecord->Active = FALSE;
    }
    else if (pTop != m_pOpenClient)
    {
        // The stream is open for a client that is not started: it stops, and
        // the waiting client runs when the open client leaves.
        Stop();
        pRecord->Active = FALSE;
        m_pCurrentClient = pTop;
    }
    else
    {
        Stop();
        pRecord->Active = FALSE;
        CloseStream();
        m_pCurrentClient = pTop;
        ULONG ulFrame = 0;
        NTSTATUS open = OpenStream(pTop, &ulFrame);
        if (!NT_SUCCESS(open))
        {
            CloseStream();
            return open;
        }
        RunSwitchedClient(pTop, ulFrame);
    }
    return status;
}
