// The parts of the UAC streams both versions share (selection with the
// active-stream count, the capture URB, ring and delivery) and the UAC1
// render and capture streams.
#include "stream/UacStreams.h"

#define UAC_SET_CUR 0x01
#define UAC1_SAMPLING_FREQ_CONTROL 0x0100
#define CAPTURE_MIN_QUEUED_MS 10
#define MAX_PACKET_SIZE_MASK 0x7FF

// ---------------------------------------------------------------------------
// CUacIsoStream
// ---------------------------------------------------------------------------
CUacIsoStream::CUacIsoStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId)
    : CUsbIsoStream(pUnknownOuter, ulInterfaceNumber, ulTerminalNodeId), m_bCountedActive(FALSE), m_ullDroppedBytes(0)
{
    RtlZeroMemory(&m_ClockHold, sizeof(m_ClockHold));
    RtlZeroMemory(&m_ClockReserve, sizeof(m_ClockReserve));
    m_nMsPerUrb = 10;
}

CUacIsoStream::~CUacIsoStream()
{
    // A stream is closed before its last release; a hold left by any other
    // way out would name freed memory in the device's list.
    ReleaseStreamClock();
    EndOpenReserve();
}

STDMETHODIMP CUacIsoStream::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (ppObject && IsEqualGUID(Interface, IID_IStreamClockRate))
    {
        *ppObject = static_cast<IStreamClockRate *>(this);
        static_cast<IStreamEngine *>(this)->AddRef();
        return STATUS_SUCCESS;
    }
    return CUsbIsoStream::NonDelegatingQueryInterface(Interface, ppObject);
}

STDMETHODIMP_(ULONG) CUacIsoStream::GetHeldClockRate(ULONG ulIgnoreKey)
{
    PAGED_CODE();
    ULONG ulClockId = 0;
    if (!GetStreamClockId(&ulClockId))
        return 0;
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return 0;
    ULONG ulRate = pIo->GetHeldClockRate(ulClockId, &m_ClockHold, ulIgnoreKey);
    pIo->Release();
    return ulRate;
}

NTSTATUS CUacIsoStream::HoldClockAt(ClockRateHold *pHold, ULONG ulRate, ULONG ulKey)
{
    PAGED_CODE();
    ULONG ulClockId = 0;
    if (!GetStreamClockId(&ulClockId))
        return STATUS_SUCCESS;
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = pIo->HoldClockRate(pHold, ulClockId, ulRate, ulKey);
    pIo->Release();
    return status;
}

NTSTATUS CUacIsoStream::HoldStreamClock(const StreamClientRecord *pClient)
{
    PAGED_CODE();
    return HoldClockAt(&m_ClockHold, pClient->Format.Format.nSamplesPerSec, pClient->Key);
}

void CUacIsoStream::ReleaseHold(ClockRateHold *pHold)
{
    if (!pHold->Held)
        return;
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (pIo)
    {
        pIo->ReleaseClockRate(pHold);
        pIo->Release();
    }
}

void CUacIsoStream::ReleaseStreamClock()
{
    ReleaseHold(&m_ClockHold);
}

STDMETHODIMP CUacIsoStream::ReserveClockRate(ClockRateHold *pReserve, ULONG ulRate, ULONG ulKey)
{
    PAGED_CODE();
    if (!pReserve)
        return STATUS_INVALID_PARAMETER;
    pReserve->Replaces = &m_ClockHold;
    return HoldClockAt(pReserve, ulRate, ulKey);
}

STDMETHODIMP_(void) CUacIsoStream::GiveBackClockRate(PVOID pRegistration)
{
    PAGED_CODE();
    m_EngineMutex.Acquire();
    if (m_StreamState == STREAM_STATE_OPEN && m_pOpenClient && m_pOpenClient->Registration == pRegistration)
        ReleaseStreamClock();
    m_EngineMutex.Release();
}

NTSTATUS CUacIsoStream::ReserveOpenFor(const StreamClientRecord *pClient)
{
    PAGED_CODE();
    return ReserveClockRate(&m_ClockReserve, pClient->Format.Format.nSamplesPerSec, pClient->Key);
}

void CUacIsoStream::EndOpenReserve()
{
    ReleaseHold(&m_ClockReserve);
}

NTSTATUS CUacIsoStream::CloseStream()
{
    PAGED_CODE();
    NTSTATUS status = CUsbIsoStream::CloseStream();
    if (m_StreamState == STREAM_STATE_CLOSED)
        ReleaseStreamClock();
    return status;
}

void CUacIsoStream::SetCountedActive(BOOLEAN bActive)
{
    if (m_bCountedActive == bActive)
        return;
    m_bCountedActive = bActive;
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return;
    if (bActive)
        pIo->AddActiveStream();
    else
        pIo->RemoveActiveStream();
    pIo->Release();
}

NTSTATUS CUacIsoStream::SelectSetting(UCHAR ucAltSetting, StreamClientRecord *pClient, BOOLEAN bDataIn,
                                      BOOLEAN bSampleRateRequest)
{
    PAGED_CODE();
    NTSTATUS status = SelectInterfaceSetting(ucAltSetting, bDataIn);
    if (ucAltSetting == 0)
    {
        // The stream leaves the device's count of active streams whatever
        // the selection did: a close must never keep the device awake.
        SetCountedActive(FALSE);
        return status;
    }
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulFrameBytes = pClient ? pClient->Format.Format.nBlockAlign : m_CurrentWaveFormat.Format.nBlockAlign;
    if (m_ucDataPipe == NO_DATA_PIPE || m_pInterfaceInfo->Pipes[m_ucDataPipe].MaximumPacketSize == 0 ||
        m_pInterfaceInfo->Pipes[m_ucDataPipe].MaximumPacketSize < ulFrameBytes || !DataPipeFitsShape())
    {
        // A setting without an endpoint of the stream's direction cannot
        // carry it, nor one whose packets cannot hold a single frame, nor
        // one whose pipe is served at another interval than the one the
        // stream's URBs were shaped for.
        SelectInterfaceSetting(0, bDataIn);
        SetCountedActive(FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    if (pClient && bSampleRateRequest)
    {
        IUsbDeviceIo *pIo = QueryDeviceIo();
        ULONG ulUrbBytes = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        PURB pUrb = pIo ? static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, ulUrbBytes + 4, URB_POOL_TAG)) : NULL;
        if (pUrb)
        {
            PUCHAR pRate = reinterpret_cast<PUCHAR>(pUrb) + ulUrbBytes;
            ULONG ulRate = pClient->Format.Format.nSamplesPerSec;
            pRate[0] = (UCHAR)ulRate;
            pRate[1] = (UCHAR)(ulRate >> 8);
            pRate[2] = (UCHAR)(ulRate >> 16);
            UsbBuildVendorRequest(pUrb, URB_FUNCTION_CLASS_ENDPOINT, (USHORT)ulUrbBytes, USBD_TRANSFER_DIRECTION_OUT, 0,
                                  UAC_SET_CUR, UAC1_SAMPLING_FREQ_CONTROL,
                                  m_pInterfaceInfo->Pipes[m_ucDataPipe].EndpointAddress, pRate, NULL, 3, NULL);
            // A device that keeps one rate may refuse the request; the stream runs all the same.
            pIo->SubmitUrbSync(pUrb);
            ExFreePoolWithTag(pUrb, URB_POOL_TAG);
        }
        if (pIo)
            pIo->Release();
    }
    SetCountedActive(TRUE);
    return STATUS_SUCCESS;
}

ULONG CUacIsoStream::GetMaxSamplesPerPacket(UCHAR ucAltSetting, const WAVEFORMATEXTENSIBLE *pFormat,
                                            ULONG ulPacketsPerMs)
{
    PAGED_CODE();
    ULONG ulAlign = pFormat->Format.nBlockAlign;
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return ulPacketsPerMs ? pFormat->Format.nSamplesPerSec / (ulPacketsPerMs * 1000) + 6 : 0;
    PUSB_CONFIGURATION_DESCRIPTOR pConfig = pIo->GetConfigurationDescriptor();
    PUSB_ENDPOINT_DESCRIPTOR pEndpoint =
        NextSettingEndpoint(pConfig, FindStreamingSetting(pConfig, ucAltSetting), NULL);
    ULONG ulBytes = 0;
    if (pEndpoint)
    {
        USHORT usMax = pEndpoint->wMaxPacketSize;
        ulBytes = usMax & MAX_PACKET_SIZE_MASK;
        // A high-bandwidth endpoint moves up to three transactions per microframe.
        if (pIo->IsHighSpeed())
            ulBytes *= 1 + ((usMax >> 11) & 3);
    }
    pIo->Release();
    return ulAlign ? ulBytes / ulAlign : 0;
}

ULONG CUacIsoStream::RingBytes(const WAVEFORMATEXTENSIBLE *pFormat, ULONG ulCaptureUrbBytes)
{
    ULONG ulAlign = pFormat->Format.nBlockAlign;
    ULONG ulBytes = pFormat->Format.nAvgBytesPerSec * STREAM_RING_MS / 1000;
    if (ulAlign && ulBytes % ulAlign)
        ulBytes += ulAlign - ulBytes % ulAlign;
    // Two URBs of packets at their largest always fit: normal traffic never
    // meets the ring's bound.
    if (ulBytes < 2 * ulCaptureUrbBytes)
        ulBytes = 2 * ulCaptureUrbBytes;
    return ulBytes;
}

void CUacIsoStream::RaiseCaptureUrbs(StreamOpenShape *pShape)
{
    if (pShape->MsPerUrb && pShape->MsPerUrb * pShape->UrbsInFlight < CAPTURE_MIN_QUEUED_MS)
        pShape->UrbsInFlight = (CAPTURE_MIN_QUEUED_MS + pShape->MsPerUrb - 1) / pShape->MsPerUrb;
}

void CUacIsoStream::SendDataEvent(ULONG ulCode, PVOID pBuffer, ULONG ulBytes, StreamEngineEvent *pEvent)
{
    RtlZeroMemory(pEvent, sizeof(*pEvent));
    pEvent->Client = TransferClient();
    pEvent->Code = ulCode;
    pEvent->Data.Buffer = pBuffer;
    pEvent->Data.Length = ulBytes;
    NotifyClients(pEvent);
}

void CUacIsoStream::SendPositionEvent(ULONG ulBytes)
{
    StreamEngineEvent event;
    RtlZeroMemory(&event, sizeof(event));
    event.Client = TransferClient();
    event.Code = STREAM_EVENT_POSITION;
    event.Position.Bytes = ulBytes;
    NotifyClients(&event);
}

void CUacIsoStream::CountPlayed(ULONG ulBytes)
{
    SendPositionEvent(ulBytes);
}

NTSTATUS CUacIsoStream::SendCaptureUrb()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    IUsbDeviceIo *pIo = QueryDeviceIo();
    NTSTATUS status = pIo ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (pIo && !m_bDeviceRemoved && IsRunning())
    {
        IsoTransferContext *pContext = NULL;
        USBD_PIPE_HANDLE hPipe = NULL;
        status = TakeDataSlot(&pContext, &hPipe);
        if (NT_SUCCESS(status))
        {
            ULONG ulPackets = m_nPacketsPerMs * m_nMsPerUrb;
            ULONG ulArea = TransferFormat().Format.nBlockAlign * m_nSamplesPerPacket;
            BuildIsoUrb(pContext, hPipe, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, ulPackets);
            struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
            for (ULONG i = 0; i < ulPackets; ++i)
            {
                iso.IsoPacket[i].Offset = i * ulArea;
                iso.IsoPacket[i].Length = 0;
            }
            iso.TransferBufferLength = ulPackets * ulArea;
            pContext->Bytes = iso.TransferBufferLength;
            status = SubmitTransfer(pIo, pContext, IsoUrbCompletionRoutine);
        }
    }
    if (pIo)
        pIo->Release();
    ReleaseSendLock(irql);
    return status;
}

ULONG CUacIsoStream::CopyPacketsToRing(IsoTransferContext *pContext, ULONG ulRoom)
{
    struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
    PUCHAR pData = static_cast<PUCHAR>(pContext->Data);
    ULONG ulAlign = TransferFormat().Format.nBlockAlign;
    ULONG ulArea = ulAlign * m_nSamplesPerPacket;
    // An empty good packet stands for one packet interval of silence and a
    // frame more, inside the packet's own area (the open gave every area
    // room for it).
    ULONG ulSilenceFrames = CaptureSilenceFrames(TransferFormat().Format.nSamplesPerSec, m_nPacketsPerMs);
    ULONG ulPackets = iso.NumberOfPackets;
    if (ulPackets > m_nPacketsPerMs * m_nMsPerUrb)
        ulPackets = m_nPacketsPerMs * m_nMsPerUrb;
    ULONG ulWritten = 0;
    for (ULONG i = 0; i < ulPackets; ++i)
    {
        USBD_ISO_PACKET_DESCRIPTOR &packet = iso.IsoPacket[i];
        PUCHAR pPacket = pData + i * ulArea;
        ULONG ulLength = packet.Length;
        if (ulLength == 0 && !USBD_ERROR(packet.Status))
        {
            ulLength = ulSilenceFrames * ulAlign;
            RtlZeroMemory(pPacket, ulLength);
            packet.Length = ulLength;
        }
        if (ulLength > ulArea)
            ulLength = ulArea;
        ULONG ulCopy = ulLength;
        if (ulCopy > ulRoom - ulWritten)
        {
            // More than the ring holds: the rest of the packet is dropped.
            ulCopy = ulRoom - ulWritten;
            m_ullDroppedBytes += ulLength - ulCopy;
        }
        ULONG ulFirst = m_ulRingSize - m_ulRingWrite;
        if (ulFirst > ulCopy)
            ulFirst = ulCopy;
        RtlCopyMemory(m_pRingBuffer + m_ulRingWrite, pPacket, ulFirst);
        RtlCopyMemory(m_pRingBuffer, pPacket + ulFirst, ulCopy - ulFirst);
        m_ulRingWrite = (m_ulRingWrite + ulCopy) % m_ulRingSize;
        ulWritten += ulCopy;
    }
    return ulWritten;
}

void CUacIsoStream::DeliverRingBytes(ULONG ulFrom, ULONG ulBytes)
{
    ULONG ulFirst = m_ulRingSize - ulFrom;
    if (ulFirst > ulBytes)
        ulFirst = ulBytes;
    StreamEngineEvent event;
    // The chain's outcome does not hold the data back: the clients get the
    // bytes as the chain left them.
    ProcessEffectsAtDpc(m_pRingBuffer + ulFrom, ulFirst);
    SendDataEvent(STREAM_EVENT_CAPTURE_DATA, m_pRingBuffer + ulFrom, ulFirst, &event);
    if (ulBytes > ulFirst)
    {
        ProcessEffectsAtDpc(m_pRingBuffer, ulBytes - ulFirst);
        SendDataEvent(STREAM_EVENT_CAPTURE_DATA, m_pRingBuffer, ulBytes - ulFirst, &event);
    }
    SendPositionEvent(ulBytes);
}

NTSTATUS CUacIsoStream::OpenCaptureStream(StreamClientRecord *pClient, PULONG pulFrameNumber, ULONG ulRingTag)
{
    PAGED_CODE();
    StreamOpenShape shape;
    NTSTATUS status = PrepareOpen(pClient, &shape);
    if (!NT_SUCCESS(status))
        return status;
    if (m_StreamState != STREAM_STATE_CLOSED)
        return STATUS_INSUFFICIENT_RESOURCES; // the client's record stays as it is too
    ULONG ulSamplesPerPacket = GetMaxSamplesPerPacket(shape.AltSetting, &pClient->Format, shape.PacketsPerMs);
    if (ulSamplesPerPacket == 0)
        return STATUS_UNSUCCESSFUL; // the endpoint cannot carry one frame
    // The silence of an empty packet is written into the packet's area,
    // whose room the endpoint's size alone does not give: an endpoint sized
    // exactly for the nominal packet holds one frame less.
    ULONG ulSilenceFrames = CaptureSilenceFrames(pClient->Format.Format.nSamplesPerSec, shape.PacketsPerMs);
    if (ulSamplesPerPacket < ulSilenceFrames)
        ulSamplesPerPacket = ulSilenceFrames;
    RaiseCaptureUrbs(&shape);
    status = HoldStreamClock(pClient);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulDataBytes = pClient->Format.Format.nBlockAlign * shape.MsPerUrb * shape.PacketsPerMs * ulSamplesPerPacket;
    status = BeginOpen(&shape, ulDataBytes, RingBytes(&pClient->Format, ulDataBytes), ulRingTag);
    if (!NT_SUCCESS(status))
    {
        ReleaseStreamClock();
        return status;
    }
    m_nSamplesPerPacket = ulSamplesPerPacket;
    status = SetStreamClock(pClient->Format.Format.nSamplesPerSec);
    if (NT_SUCCESS(status))
        status = SelectAltSetting(shape.AltSetting, pClient);
    if (!NT_SUCCESS(status))
    {
        UndoOpen();
        ReleaseStreamClock();
        return status;
    }
    pClient->UrbsInFlight = m_nUrbsInFlight;
    FinishOpen(pulFrameNumber);
    return STATUS_SUCCESS;
}

NTSTATUS CUacIsoStream::SetStreamClock(ULONG)
{
    return STATUS_SUCCESS;
}

NTSTATUS CUacIsoStream::CompleteCaptureUrb(PIRP pIrp, IsoTransferContext *pContext)
{
    NTSTATUS status = pIrp->IoStatus.Status;
    if (NT_SUCCESS(status))
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_CaptureRingLock, &irql);
        DeliverCapturedData(pContext);
        KeReleaseSpinLock(&m_CaptureRingLock, irql);
    }
    return CompleteDataUrb(pContext, status);
}

void CUacIsoStream::DeliverCapturedData(IsoTransferContext *)
{
}

// ---------------------------------------------------------------------------
// CUac1RenderStream
// ---------------------------------------------------------------------------
CUac1RenderStream::CUac1RenderStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId)
    : CUacIsoStream(pUnknownOuter, ulInterfaceNumber, ulTerminalNodeId), m_nNominalRate(0), m_nRateAccumulator(0)
{
}

NTSTATUS CUac1RenderStream::OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber)
{
    PAGED_CODE();
    StreamOpenShape shape;
    NTSTATUS status = PrepareOpen(pClient, &shape);
    if (!NT_SUCCESS(status))
        return status;
    const WAVEFORMATEX &format = pClient->Format.Format;
    ULONG ulDataBytes = Uac1RenderFramesPerPacket(format.nSamplesPerSec, shape.PacketsPerMs) * format.nBlockAlign *
                        shape.MsPerUrb * shape.PacketsPerMs;
    status = BeginOpen(&shape, ulDataBytes, RingBytes(&pClient->Format, 0), US10_POOL_TAG);
    if (!NT_SUCCESS(status))
        return status;
    m_nNominalRate = format.nSamplesPerSec;
    m_nSamplesPerPacket = format.nSamplesPerSec / (m_nPacketsPerMs * 1000);
    status = SelectAltSetting(shape.AltSetting, pClient);
    if (!NT_SUCCESS(status))
    {
        UndoOpen();
        return status;
    }
    OnSettingSelected(pClient);
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    m_nRateAccumulator = 0;
    KeReleaseSpinLock(&m_SendLock, irql);
    FinishOpen(pulFrameNumber);
    return STATUS_SUCCESS;
}

NTSTATUS CUac1RenderStream::SelectAltSetting(UCHAR ucAltSetting, StreamClientRecord *pClient)
{
    return SelectSetting(ucAltSetting, pClient, FALSE, TRUE);
}

NTSTATUS CUac1RenderStream::SendStreamUrb()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    IUsbDeviceIo *pIo = QueryDeviceIo();
    NTSTATUS status = pIo ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (pIo && !m_bDeviceRemoved && IsRunning())
    {
        IsoTransferContext *pContext = NULL;
        USBD_PIPE_HANDLE hPipe = NULL;
        status = TakeDataSlot(&pContext, &hPipe);
        if (NT_SUCCESS(status))
        {
            ULONG ulPackets = m_nPacketsPerMs * m_nMsPerUrb;
            LONG lPerSecond = (LONG)(m_nPacketsPerMs * 1000);
            LONG lIncrement = (LONG)m_nNominalRate - (LONG)m_nSamplesPerPacket * lPerSecond;
            ULONG ulAlign = TransferFormat().Format.nBlockAlign;
            BuildIsoUrb(pContext, hPipe, USBD_TRANSFER_DIRECTION_OUT, ulPackets);
            struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
            ULONG ulOffset = 0;
            for (ULONG i = 0; i < ulPackets; ++i)
            {
                // The carry keeps the fraction of a frame each packet leaves.
                m_nRateAccumulator += lIncrement;
                LONG lExtra = m_nRateAccumulator / lPerSecond;
                m_nRateAccumulator %= lPerSecond;
                ULONG ulLength = (ULONG)((LONG)m_nSamplesPerPacket + lExtra) * ulAlign;
                iso.IsoPacket[i].Offset = ulOffset;
                iso.IsoPacket[i].Length = ulLength;
                ulOffset += ulLength;
            }
            iso.TransferBufferLength = ulOffset;
            RtlZeroMemory(pContext->Data, ulOffset);
            StreamEngineEvent event;
            SendDataEvent(STREAM_EVENT_RENDER_DATA, pContext->Data, ulOffset, &event);
            ProcessEffectsAtDpc(event.Data.Buffer, event.Data.Length);
            pContext->Bytes = ulOffset;
            PrepareRenderUrb(pContext);
            status = SubmitTransfer(pIo, pContext, IsoUrbCompletionRoutine);
        }
    }
    if (pIo)
        pIo->Release();
    ReleaseSendLock(irql);
    return status;
}

NTSTATUS CUac1RenderStream::OnUrbComplete(PDEVICE_OBJECT, PIRP pIrp, IsoTransferContext *pContext)
{
    NTSTATUS status = pIrp->IoStatus.Status;
    BOOLEAN bRunning = IsRunning();
    if (bRunning && (status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE))
        m_bDeviceRemoved = TRUE;
    // A run's first URB that the bus refused as late is held to go out
    // again, and counts as played only if it never does.
    if (bRunning && HoldLateStart(pContext, &status))
        return STATUS_MORE_PROCESSING_REQUIRED;
    SendPositionEvent(pContext->Bytes);
    if (bRunning && status != STATUS_CANCELLED)
    {
        struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
            if (USBD_ERROR(iso.IsoPacket[i].Status))
            {
                iso.Hdr.Status = iso.IsoPacket[i].Status;
                break;
            }
    }
    return CompleteDataUrb(pContext, status);
}

NTSTATUS CUac1RenderStream::RestartStreaming()
{
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    m_nRateAccumulator = 0;
    KeReleaseSpinLock(&m_SendLock, irql);
    return CUsbIsoStream::RestartStreaming();
}

// ---------------------------------------------------------------------------
// CUac1CaptureStream
// ---------------------------------------------------------------------------
CUac1CaptureStream::CUac1CaptureStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId)
    : CUacIsoStream(pUnknownOuter, ulInterfaceNumber, ulTerminalNodeId)
{
}

NTSTATUS CUac1CaptureStream::OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber)
{
    PAGED_CODE();
    return OpenCaptureStream(pClient, pulFrameNumber, US10_POOL_TAG);
}

NTSTATUS CUac1CaptureStream::SelectAltSetting(UCHAR ucAltSetting, StreamClientRecord *pClient)
{
    return SelectSetting(ucAltSetting, pClient, TRUE, TRUE);
}

NTSTATUS CUac1CaptureStream::SendStreamUrb()
{
    return SendCaptureUrb();
}

NTSTATUS CUac1CaptureStream::OnUrbComplete(PDEVICE_OBJECT, PIRP pIrp, IsoTransferContext *pContext)
{
    return CompleteCaptureUrb(pIrp, pContext);
}

void CUac1CaptureStream::DeliverCapturedData(IsoTransferContext *pContext)
{
    if (!m_pRingBuffer || !m_ulRingSize)
        return;
    ULONG ulAlign = TransferFormat().Format.nBlockAlign;
    // The ring tells "full" from "empty" by its positions alone, so it takes
    // at most one byte less than its size.
    ULONG ulHeld = (m_ulRingWrite + m_ulRingSize - m_ulRingRead) % m_ulRingSize;
    CopyPacketsToRing(pContext, m_ulRingSize - 1 - ulHeld);
    ULONG ulAvail = (m_ulRingWrite + m_ulRingSize - m_ulRingRead) % m_ulRingSize;
    ULONG ulBytes = ulAlign ? ulAvail - ulAvail % ulAlign : 0;
    if (ulBytes == 0)
        return;
    DeliverRingBytes(m_ulRingRead, ulBytes);
    m_ulRingRead = (m_ulRingRead + ulBytes) % m_ulRingSize;
}
