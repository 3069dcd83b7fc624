// The UAC2 render stream with explicit feedback, the UAC2 capture stream,
// the clock-source step of their opens and the valid-settings request.
#include "stream/UacStreams.h"

#define UAC2_CUR 0x01
#define UAC2_AS_VALID_ALT_SETTINGS_CONTROL 0x0200
#define VALID_ALT_SETTINGS_REPLY_BYTES 5 // bControlSize and four bitmap bytes: settings 0 to 31
#define FEEDBACK_MAX_PACKETS_PER_MS 8    // one report per microframe

namespace
{
// Reports that some devices send for the common rates, and the exact values
// they stand for (16.16 samples per frame or per microframe).
struct FeedbackSnap
{
    ULONG Reported;
    ULONG Replaced;
};
const FeedbackSnap FULL_SPEED_SNAPS[] = {
    {0x2C1900, 0x2C199A}, {0x2B9900, 0x2B99A0}, {0x2C9900, 0x2C99A0}, // below 0x2E0000
    {0x583300, 0x583338}, {0x57B300, 0x57B338}, {0x58B300, 0x58B338}, // 0x2E0000 to 0x5C0000
    {0xB06600, 0xB06668}, {0xAFE600, 0xAFE668}, {0xB0E600, 0xB0E668}, // 0x5C0000 to 0xB80000
};
const FeedbackSnap HIGH_SPEED_SNAPS[] = {
    {0x58380, 0x58334},   {0x57380, 0x57334},   {0x59380, 0x59334},   // below 0x5E000
    {0xB0640, 0xB0667},   {0xAF640, 0xAF667},   {0xB1640, 0xB1667},   // 0x5E000 to 0xB8000
    {0x160C60, 0x160CCD}, {0x15FC60, 0x15FCCD}, {0x161C60, 0x161CCD}, // 0xB8000 to 0x170000
};
} // namespace

NTSTATUS FeedbackCompletionRoutine(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext)
{
    IsoTransferContext *pTransfer = static_cast<IsoTransferContext *>(pContext);
    if (!CUsbIsoStream::CompletionMayRun(pTransfer))
        return STATUS_MORE_PROCESSING_REQUIRED;
    return static_cast<CUac2RenderStream *>(pTransfer->Stream)->OnFeedbackComplete(pDeviceObject, pIrp, pTransfer);
}

NTSTATUS SetClockSourceRate(PUNKNOWN pDevice, ULONG ulClockId, ULONG ulRate)
{
    PAGED_CODE();
    IAudioHal *pHal = NULL;
    if (!pDevice || !NT_SUCCESS(pDevice->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID *>(&pHal))))
        return STATUS_UNSUCCESSFUL;
    // The device's node list, through the interface: a device object that
    // aggregates a family answers with the family's nodes. As in any node
    // lookup by id, the last node with the id wins.
    IUacUnit *pNode = NULL;
    for (ULONG i = 0; i < pHal->GetNodeCount(); ++i)
    {
        IUacUnit *pCandidate = NULL;
        if (NT_SUCCESS(pHal->GetNode(i, &pCandidate)) && pCandidate && pCandidate->GetId() == ulClockId)
            pNode = pCandidate;
    }
    NTSTATUS status = pNode ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    IClockSource *pClock = NULL;
    if (NT_SUCCESS(status))
        status = pNode->QueryInterface(IID_IClockSource, reinterpret_cast<PVOID *>(&pClock));
    if (NT_SUCCESS(status) && !pClock)
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
    {
        status = pClock->SetSampleRate(ulRate);
        pClock->Release();
    }
    pHal->Release();
    return status;
}

BOOLEAN Uac2IsAltSettingValid(IUsbDeviceIo *pIo, ULONG ulInterfaceNumber, UCHAR ucAltSetting)
{
    PAGED_CODE();
    if (ucAltSetting == 0)
        return TRUE;
    if (!pIo)
        return FALSE;
    ULONG ulUrbBytes = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    // Zeroed: bytes a short reply leaves out read as "not valid".
    PURB pUrb =
        static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, ulUrbBytes + VALID_ALT_SETTINGS_REPLY_BYTES, US20_POOL_TAG));
    if (!pUrb)
        return FALSE;
    PUCHAR pReply = reinterpret_cast<PUCHAR>(pUrb) + ulUrbBytes;
    UsbBuildVendorRequest(pUrb, URB_FUNCTION_CLASS_INTERFACE, (USHORT)ulUrbBytes, USBD_TRANSFER_DIRECTION_IN, 0,
                          UAC2_CUR, UAC2_AS_VALID_ALT_SETTINGS_CONTROL, (USHORT)ulInterfaceNumber, pReply, NULL,
                          VALID_ALT_SETTINGS_REPLY_BYTES, NULL);
    BOOLEAN bValid = FALSE;
    if (NT_SUCCESS(pIo->SubmitUrbSync(pUrb)))
    {
        ULONG ulReceived = pUrb->UrbControlVendorClassRequest.TransferBufferLength;
        if (ulReceived > VALID_ALT_SETTINGS_REPLY_BYTES)
            ulReceived = VALID_ALT_SETTINGS_REPLY_BYTES;
        ULONG ulByte = 1 + ucAltSetting / 8;
        // The setting must lie inside the bitmap the device declares, inside
        // the reply block and inside what the device actually sent.
        bValid = ulReceived > 0 && (ULONG)ucAltSetting < 8u * pReply[0] && ucAltSetting < 32 && ulByte < ulReceived &&
                 (pReply[ulByte] >> (ucAltSetting % 8)) & 1;
    }
    ExFreePoolWithTag(pUrb, US20_POOL_TAG);
    return bValid;
}

BOOLEAN CUacIsoStream::IsUac2SettingValid(UCHAR ucAltSetting)
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = QueryDeviceIo();
    BOOLEAN bValid = Uac2IsAltSettingValid(pIo, m_ulInterfaceNumber, ucAltSetting);
    if (pIo)
        pIo->Release();
    return bValid;
}

// ---------------------------------------------------------------------------
// CUac2RenderStream
// ---------------------------------------------------------------------------
CUac2RenderStream::CUac2RenderStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId,
                                     ULONG ulClockSourceId)
    : CUacIsoStream(pUnknownOuter, ulInterfaceNumber, ulTerminalNodeId), m_ulClockSourceId(ulClockSourceId),
      m_nNominalRate(0), m_llFeedbackRate(0), m_llRateAccumulator(0), m_ulBufferFramesPerPacket(0),
      m_ucFeedbackPipe(NO_DATA_PIPE)
{
    KeInitializeSpinLock(&m_FeedbackSlots.Lock);
    for (ULONG i = 0; i < ISO_TRANSFER_SLOTS; ++i)
    {
        m_FeedbackBusySlots[i] = NULL;
        m_FeedbackSlots.Free[i] = NULL;
    }
}

NTSTATUS CUac2RenderStream::OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber)
{
    PAGED_CODE();
    StreamOpenShape shape;
    NTSTATUS status = PrepareOpen(pClient, &shape);
    if (!NT_SUCCESS(status))
        return status;
    const WAVEFORMATEX &format = pClient->Format.Format;
    ULONG ulPerSecond = shape.PacketsPerMs * 1000;
    // Room for the fastest rate the feedback may ask for, and a frame of carry.
    ULONG ulFramesPerPacket = (format.nSamplesPerSec + FEEDBACK_WINDOW_HZ + ulPerSecond - 1) / ulPerSecond + 1;
    ULONG ulDataBytes = ulFramesPerPacket * format.nBlockAlign * shape.MsPerUrb * shape.PacketsPerMs;
    // Feedback contexts take their URBs and buffers from the same lists: room
    // for a report every microframe, the most a feedback endpoint is read at.
    ULONG ulFeedbackPackets = shape.MsPerUrb * FEEDBACK_MAX_PACKETS_PER_MS;
    if (shape.UrbPackets < ulFeedbackPackets)
        shape.UrbPackets = ulFeedbackPackets;
    if (ulDataBytes < ulFeedbackPackets * FEEDBACK_REPORT_BYTES_HS)
        ulDataBytes = ulFeedbackPackets * FEEDBACK_REPORT_BYTES_HS;
    if (m_StreamState != STREAM_STATE_CLOSED)
        return STATUS_INSUFFICIENT_RESOURCES; // an open stream keeps its hold as it is
    status = HoldStreamClock(pClient);
    if (!NT_SUCCESS(status))
        return status;
    status = BeginOpen(&shape, ulDataBytes, RingBytes(&pClient->Format, 0), US20_POOL_TAG);
    if (!NT_SUCCESS(status))
    {
        ReleaseStreamClock();
        return status;
    }
    m_nNominalRate = format.nSamplesPerSec;
    m_nSamplesPerPacket = format.nSamplesPerSec / ulPerSecond;
    m_ulBufferFramesPerPacket = ulFramesPerPacket;
    InterlockedExchange64(&m_llFeedbackRate, (LONGLONG)format.nSamplesPerSec << RATE_FRACTION_BITS);
    status = SetClockSourceRate(m_pDevice, m_ulClockSourceId, format.nSamplesPerSec);
    if (NT_SUCCESS(status))
        status = SelectAltSetting(shape.AltSetting, pClient);
    if (!NT_SUCCESS(status))
    {
        UndoOpen();
        ReleaseStreamClock();
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    m_llRateAccumulator = 0;
    KeReleaseSpinLock(&m_SendLock, irql);
    FinishOpen(pulFrameNumber);
    return STATUS_SUCCESS;
}

NTSTATUS CUac2RenderStream::SelectAltSetting(UCHAR ucAltSetting, StreamClientRecord *pClient)
{
    PAGED_CODE();
    m_ucFeedbackPipe = NO_DATA_PIPE;
    NTSTATUS status = SelectSetting(ucAltSetting, pClient, FALSE, FALSE);
    if (NT_SUCCESS(status) && m_pInterfaceInfo)
        for (ULONG i = 0; i < m_pInterfaceInfo->NumberOfPipes && i < NO_DATA_PIPE; ++i)
            if (USB_ENDPOINT_DIRECTION_IN(m_pInterfaceInfo->Pipes[i].EndpointAddress))
                m_ucFeedbackPipe = (UCHAR)i;
    return status;
}

BOOLEAN CUac2RenderStream::HasFeedbackPipe() const
{
    // Feedback is read only from a setting of one OUT data pipe and one IN pipe.
    return m_pInterfaceInfo && m_pInterfaceInfo->NumberOfPipes == 2 && m_ucDataPipe < 2 && m_ucFeedbackPipe < 2 &&
           m_ucDataPipe != m_ucFeedbackPipe;
}

USBD_PIPE_HANDLE CUac2RenderStream::FeedbackPipeHandle() const
{
    return HasFeedbackPipe() ? m_pInterfaceInfo->Pipes[m_ucFeedbackPipe].PipeHandle : NULL;
}

BOOLEAN CUac2RenderStream::IsAltSettingValid(UCHAR ucAltSetting)
{
    return IsUac2SettingValid(ucAltSetting);
}

NTSTATUS CUac2RenderStream::AllocateTransferContexts()
{
    for (ULONG i = 0; i < ISO_TRANSFER_SLOTS; ++i)
    {
        IsoTransferContext *pData = NULL, *pFeedback = NULL;
        NTSTATUS status = AllocTransferContext(&pData);
        if (!NT_SUCCESS(status))
            return status;
        pData->Slot = i;
        m_BusySlots[i] = NULL;
        m_Slots.Free[i] = pData;
        status = AllocTransferContext(&pFeedback);
        if (!NT_SUCCESS(status))
            return status;
        pFeedback->Slot = i;
        m_FeedbackBusySlots[i] = NULL;
        m_FeedbackSlots.Free[i] = pFeedback;
    }
    return STATUS_SUCCESS;
}

void CUac2RenderStream::FreeTransferContexts()
{
    CUsbIsoStream::FreeTransferContexts();
    for (ULONG i = 0; i < ISO_TRANSFER_SLOTS; ++i)
        if (m_FeedbackSlots.Free[i])
        {
            FreeTransferContext(m_FeedbackSlots.Free[i]);
            m_FeedbackSlots.Free[i] = NULL;
        }
}

IsoTransferContext *CUac2RenderStream::TakeFeedbackSlot()
{
    return TakeSlot(&m_FeedbackSlots, m_FeedbackBusySlots);
}

void CUac2RenderStream::ReturnFeedbackSlot(IsoTransferContext *pContext)
{
    ReturnSlot(&m_FeedbackSlots, m_FeedbackBusySlots, pContext);
}

ULONG CUac2RenderStream::FeedbackPacketsPerMs(IUsbDeviceIo *pIo) const
{
    // A high-speed endpoint polled every 2^(bInterval-1) microframes takes
    // one packet per service opportunity, so a URB must hold every
    // opportunity of its milliseconds. An interval of 0 is served as 1.
    if (!pIo->IsHighSpeed() || !HasFeedbackPipe())
        return 1;
    UCHAR ucInterval = m_pInterfaceInfo->Pipes[m_ucFeedbackPipe].Interval;
    if (ucInterval == 0)
        ucInterval = 1;
    return ucInterval <= 4 ? FEEDBACK_MAX_PACKETS_PER_MS >> (ucInterval - 1) : 1;
}

NTSTATUS CUac2RenderStream::SendFeedbackUrb(IUsbDeviceIo *pIo)
{
    IsoTransferContext *pContext = TakeFeedbackSlot();
    if (!pContext)
        return STATUS_SUCCESS; // this URB goes without a feedback read
    ULONG ulReport = pIo->IsHighSpeed() ? FEEDBACK_REPORT_BYTES_HS : FEEDBACK_REPORT_BYTES_FS;
    ULONG ulPackets = m_nMsPerUrb * FeedbackPacketsPerMs(pIo);
    BuildIsoUrb(pContext, FeedbackPipeHandle(),
                USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP, ulPackets);
    struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
    for (ULONG i = 0; i < ulPackets; ++i)
    {
        iso.IsoPacket[i].Offset = i * ulReport;
        iso.IsoPacket[i].Length = ulReport;
    }
    iso.TransferBufferLength = ulPackets * ulReport;
    iso.StartFrame = 0;
    pContext->Bytes = iso.TransferBufferLength;
    RtlZeroMemory(pContext->Data, pContext->Bytes);
    return SubmitTransfer(pIo, pContext, FeedbackCompletionRoutine);
}

ULONG CUac2RenderStream::FeedbackValue(const UCHAR *pReport, BOOLEAN bHighSpeed)
{
    if (bHighSpeed)
        return (ULONG)pReport[0] | (ULONG)pReport[1] << 8 | (ULONG)pReport[2] << 16 | (ULONG)pReport[3] << 24;
    return ((ULONG)pReport[0] | (ULONG)pReport[1] << 8 | (ULONG)pReport[2] << 16) << 2;
}

ULONG CUac2RenderStream::SnapFeedbackValue(ULONG ulValue, BOOLEAN bHighSpeed)
{
    const FeedbackSnap *pSnaps = bHighSpeed ? HIGH_SPEED_SNAPS : FULL_SPEED_SNAPS;
    for (ULONG i = 0; i < ARRAYSIZE(FULL_SPEED_SNAPS); ++i)
        if (pSnaps[i].Reported == ulValue)
            return pSnaps[i].Replaced;
    return ulValue;
}

ULONGLONG CUac2RenderStream::FeedbackToRate(ULONG ulValue, BOOLEAN bHighSpeed)
{
    // Samples per frame (1000 a second) or per microframe (8000 a second),
    // whatever the data endpoint's interval.
    return (ULONGLONG)ulValue * (bHighSpeed ? 8000u : 1000u);
}

void CUac2RenderStream::ParseFeedback(const UCHAR *pReports, ULONG ulReports, BOOLEAN bHighSpeed)
{
    ULONG ulStep = bHighSpeed ? FEEDBACK_REPORT_BYTES_HS : FEEDBACK_REPORT_BYTES_FS;
    LONGLONG llNominal = (LONGLONG)m_nNominalRate;
    ULONGLONG ullSum = 0;
    ULONG ulKept = 0;
    for (ULONG i = 0; i < ulReports; ++i)
    {
        ULONG ulValue = SnapFeedbackValue(FeedbackValue(pReports + i * ulStep, bHighSpeed), bHighSpeed);
        ULONGLONG ullRate = FeedbackToRate(ulValue, bHighSpeed);
        LONGLONG llHz = (LONGLONG)(ullRate >> RATE_FRACTION_BITS);
        if (llHz < llNominal - FEEDBACK_WINDOW_HZ || llHz > llNominal + FEEDBACK_WINDOW_HZ)
            continue;
        ullSum += ullRate;
        ++ulKept;
    }
    if (ulKept == 0)
        return;
    // The average keeps its fraction: whole-Hz rounding would add up to a
    // steady drift against the device's clock.
    LONGLONG llAverage = (LONGLONG)(ullSum / ulKept);
    LONGLONG llDeviation = (llAverage >> RATE_FRACTION_BITS) - llNominal;
    LONGLONG llThreshold = m_nMsPerUrb ? (LONGLONG)(500 / m_nMsPerUrb) : 0;
    LONGLONG llRate = llAverage;
    if (llDeviation == llThreshold || llDeviation == -llThreshold)
        llRate = llAverage + (llAverage - (llNominal << RATE_FRACTION_BITS));
    InterlockedExchange64(&m_llFeedbackRate, llRate);
}

NTSTATUS CUac2RenderStream::OnFeedbackComplete(PDEVICE_OBJECT, PIRP pIrp, IsoTransferContext *pContext)
{
    NTSTATUS status = pIrp->IoStatus.Status;
    struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
    if (IsRunning() && status != STATUS_CANCELLED)
    {
        if (NT_SUCCESS(status) && !USBD_ERROR(iso.Hdr.Status))
        {
            // The URB was built with one report per packet.
            ULONG ulPackets = iso.NumberOfPackets;
            if (ulPackets > m_nMsPerUrb * FEEDBACK_MAX_PACKETS_PER_MS)
                ulPackets = m_nMsPerUrb * FEEDBACK_MAX_PACKETS_PER_MS;
            BOOLEAN bHighSpeed = pContext->Bytes == ulPackets * FEEDBACK_REPORT_BYTES_HS;
            ULONG ulStep = bHighSpeed ? FEEDBACK_REPORT_BYTES_HS : FEEDBACK_REPORT_BYTES_FS;
            // Only whole reports that arrived count; they are gathered at the
            // buffer's start in their order.
            PUCHAR pData = static_cast<PUCHAR>(pContext->Data);
            ULONG ulReports = 0;
            for (ULONG i = 0; i < ulPackets; ++i)
            {
                USBD_ISO_PACKET_DESCRIPTOR &packet = iso.IsoPacket[i];
                if (USBD_ERROR(packet.Status) || packet.Length != ulStep)
                    continue;
                if (ulReports != i)
                    RtlMoveMemory(pData + ulReports * ulStep, pData + i * ulStep, ulStep);
                ++ulReports;
            }
            ParseFeedback(pData, ulReports, bHighSpeed);
        }
        else
            SignalTransferError();
    }
    // The context is back in its slot before the count may reach 0: a waiter
    // that sees every URB back may free the slots at once.
    ReturnFeedbackSlot(pContext);
    CountUrbBack();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUac2RenderStream::SendStreamUrb()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    LONGLONG llPerSecond = (LONGLONG)m_nPacketsPerMs * 1000;
    LONGLONG llUnit = llPerSecond << RATE_FRACTION_BITS;
    LONGLONG llIncrement =
        InterlockedCompareExchange64(&m_llFeedbackRate, 0, 0) - (LONGLONG)m_nSamplesPerPacket * llUnit;
    IUsbDeviceIo *pIo = QueryDeviceIo();
    NTSTATUS status = pIo ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (pIo && !m_bDeviceRemoved && IsRunning())
    {
        if (HasFeedbackPipe())
        {
            NTSTATUS feedback = SendFeedbackUrb(pIo);
            if (feedback == STATUS_NO_SUCH_DEVICE || feedback == STATUS_DEVICE_NOT_CONNECTED)
                status = feedback;
        }
        IsoTransferContext *pContext = NULL;
        USBD_PIPE_HANDLE hPipe = NULL;
        if (NT_SUCCESS(status))
            status = TakeDataSlot(&pContext, &hPipe);
        if (NT_SUCCESS(status))
        {
            ULONG ulPackets = m_nPacketsPerMs * m_nMsPerUrb;
            ULONG ulAlign = TransferFormat().Format.nBlockAlign;
            // A packet never carries more than its share of the buffer, nor
            // more than the pipe takes.
            LONGLONG llLimit = m_ulBufferFramesPerPacket;
            ULONG ulMaxPacket = m_pInterfaceInfo->Pipes[m_ucDataPipe].MaximumPacketSize;
            if (ulAlign && (LONGLONG)(ulMaxPacket / ulAlign) < llLimit)
                llLimit = ulMaxPacket / ulAlign;
            BuildIsoUrb(pContext, hPipe, USBD_TRANSFER_DIRECTION_OUT, ulPackets);
            struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
            ULONG ulOffset = 0;
            for (ULONG i = 0; i < ulPackets; ++i)
            {
                m_llRateAccumulator += llIncrement;
                LONGLONG llExtra = m_llRateAccumulator / llUnit;
                m_llRateAccumulator %= llUnit;
                LONGLONG llFrames = (LONGLONG)m_nSamplesPerPacket + llExtra;
                if (llFrames < 0)
                    llFrames = 0;
                if (llFrames > llLimit)
                    llFrames = llLimit;
                ULONG ulLength = (ULONG)llFrames * ulAlign;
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
            status = SubmitTransfer(pIo, pContext, IsoUrbCompletionRoutine);
        }
    }
    if (pIo)
        pIo->Release();
    ReleaseSendLock(irql);
    return status;
}

NTSTATUS CUac2RenderStream::OnUrbComplete(PDEVICE_OBJECT, PIRP pIrp, IsoTransferContext *pContext)
{
    NTSTATUS status = pIrp->IoStatus.Status;
    if (IsRunning() && (status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE))
        m_bDeviceRemoved = TRUE;
    // A run's first URB that the bus refused as late is held to go out
    // again, and counts as played only if it never does.
    if (IsRunning() && HoldLateStart(pContext, &status))
        return STATUS_MORE_PROCESSING_REQUIRED;
    SendPositionEvent(pContext->Bytes);
    // Otherwise packet statuses are not examined: a late or lost packet of
    // an asynchronous endpoint is made up by the feedback.
    return CompleteDataUrb(pContext, status);
}

NTSTATUS CUac2RenderStream::ResetPipe(IUsbDeviceIo *pIo, USBD_PIPE_HANDLE hPipe)
{
    PURB pUrb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, PIPE_REQUEST_URB_BYTES, URB_POOL_TAG));
    if (!pUrb)
        return STATUS_INSUFFICIENT_RESOURCES;
    pUrb->UrbHeader.Length = PIPE_REQUEST_URB_BYTES;
    pUrb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    pUrb->UrbPipeRequest.PipeHandle = hPipe;
    NTSTATUS status = pIo->SubmitUrbSync(pUrb);
    ExFreePoolWithTag(pUrb, URB_POOL_TAG);
    return status;
}

NTSTATUS CUac2RenderStream::RecoverFromError()
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = QueryDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = WaitForAllBack();
    if (NT_SUCCESS(status))
    {
        InterlockedExchange(&m_lTransferError, 0);
        m_bDeviceRemoved = pIo->CheckDeviceGone();
        if (m_bDeviceRemoved)
            status = STATUS_DEVICE_NOT_CONNECTED;
    }
    // A device that powered down meanwhile answers nothing: the recovery
    // runs at D0.
    if (NT_SUCCESS(status) && LeaveErrorForPowerUp())
        status = STATUS_DEVICE_POWERED_OFF;
    if (NT_SUCCESS(status))
    {
        status = ResetPipe(pIo, DataPipeHandle());
        if (NT_SUCCESS(status) && HasFeedbackPipe())
            status = ResetPipe(pIo, FeedbackPipeHandle());
        if (!NT_SUCCESS(status))
            LeaveErrorForPowerUp();
        StartFromNow();
    }
    if (NT_SUCCESS(status))
    {
        KeClearEvent(&m_KickEvent);
        // As many URBs as before the error.
        status = SendUrbsInFlight();
    }
    pIo->Release();
    return status;
}

NTSTATUS CUac2RenderStream::AbortPipes()
{
    PAGED_CODE();
    NTSTATUS status = AbortPipe();
    if (NT_SUCCESS(status) && HasFeedbackPipe())
    {
        IUsbDeviceIo *pIo = QueryDeviceIo();
        if (!pIo)
            return STATUS_UNSUCCESSFUL;
        PURB pUrb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, PIPE_REQUEST_URB_BYTES, URB_POOL_TAG));
        status = STATUS_INSUFFICIENT_RESOURCES;
        if (pUrb)
        {
            pUrb->UrbHeader.Length = PIPE_REQUEST_URB_BYTES;
            pUrb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
            pUrb->UrbPipeRequest.PipeHandle = FeedbackPipeHandle();
            status = pIo->SubmitUrbSync(pUrb);
            ExFreePoolWithTag(pUrb, URB_POOL_TAG);
        }
        pIo->Release();
    }
    return status;
}

// ---------------------------------------------------------------------------
// CUac2CaptureStream
// ---------------------------------------------------------------------------
CUac2CaptureStream::CUac2CaptureStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId,
                                       ULONG ulClockSourceId)
    : CUacIsoStream(pUnknownOuter, ulInterfaceNumber, ulTerminalNodeId), m_ulClockSourceId(ulClockSourceId)
{
}

NTSTATUS CUac2CaptureStream::OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber)
{
    PAGED_CODE();
    return OpenCaptureStream(pClient, pulFrameNumber, US20_POOL_TAG);
}

NTSTATUS CUac2CaptureStream::SetStreamClock(ULONG ulRate)
{
    PAGED_CODE();
    return SetClockSourceRate(m_pDevice, m_ulClockSourceId, ulRate);
}

NTSTATUS CUac2CaptureStream::SelectAltSetting(UCHAR ucAltSetting, StreamClientRecord *pClient)
{
    return SelectSetting(ucAltSetting, pClient, TRUE, FALSE);
}

BOOLEAN CUac2CaptureStream::IsAltSettingValid(UCHAR ucAltSetting)
{
    return IsUac2SettingValid(ucAltSetting);
}

NTSTATUS CUac2CaptureStream::SendStreamUrb()
{
    return SendCaptureUrb();
}

NTSTATUS CUac2CaptureStream::OnUrbComplete(PDEVICE_OBJECT, PIRP pIrp, IsoTransferContext *pContext)
{
    return CompleteCaptureUrb(pIrp, pContext);
}

void CUac2CaptureStream::DeliverCapturedData(IsoTransferContext *pContext)
{
    if (!m_pRingBuffer || !m_ulRingSize)
        return;
    ULONG ulFrom = m_ulRingWrite;
    // At most one ring of bytes: the pieces handed over never overlap.
    ULONG ulSum = CopyPacketsToRing(pContext, m_ulRingSize);
    if (ulSum)
        DeliverRingBytes(ulFrom, ulSum);
}
