// CRM7241Render: the UAC1 render stream of family 7241. Its clients and
// effect chain work on eight-channel frames; a stream opened on a setting
// whose two-channel records the parse widened sends only the first two
// channels of each frame, compacted in place in the URB's buffer after the
// effect chain, and reports positions in bytes of the engine's format.
#include "stream/FamilyStreams.h"

CRM7241Render::CRM7241Render(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId)
    : CUac1RenderStream(pUnknownOuter, ulInterfaceNumber, ulTerminalNodeId), m_ulDivisor(1)
{
    m_nMsPerUrb = 10;
    RtlZeroMemory(m_aulWidened, sizeof(m_aulWidened));
}

void CRM7241Render::MarkWidenedSetting(UCHAR ucAltSetting)
{
    m_aulWidened[ucAltSetting / 32] |= 1u << (ucAltSetting % 32);
}

BOOLEAN CRM7241Render::IsWidenedSetting(UCHAR ucAltSetting) const
{
    return (m_aulWidened[ucAltSetting / 32] >> (ucAltSetting % 32)) & 1;
}

ULONG CRM7241Render::WireFrameBytes(UCHAR ucAltSetting, const WAVEFORMATEXTENSIBLE *pFormat)
{
    const WAVEFORMATEX &format = pFormat->Format;
    if (format.nChannels > 2 && format.nBlockAlign % format.nChannels == 0 && IsWidenedSetting(ucAltSetting))
        return 2 * (format.nBlockAlign / format.nChannels);
    return format.nBlockAlign;
}

STDMETHODIMP_(ULONG) CRM7241Render::GetFormatCount()
{
    return m_pFormats ? (ULONG)m_pFormats->GetCount() : 0;
}

STDMETHODIMP CRM7241Render::GetFormat(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat)
{
    if (!m_pFormats)
        return STATUS_UNSUCCESSFUL;
    PVOID pData = NULL;
    if (!pFormat || ulIndex >= (ULONG)m_pFormats->GetCount() || !m_pFormats->GetAt(ulIndex, &pData) || !pData)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(pFormat, pData, sizeof(*pFormat));
    return STATUS_SUCCESS;
}

NTSTATUS CRM7241Render::OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber)
{
    PAGED_CODE();
    NTSTATUS status = CUac1RenderStream::OpenStream(pClient, pulFrameNumber);
    if (!NT_SUCCESS(status))
        return status;
    // The stream is open and not yet running: no URB reads the divisor.
    // Only frames of whole samples of a widened setting are compacted.
    const WAVEFORMATEX &format = pClient->Format.Format;
    UCHAR ucAltSetting = 0;
    m_ulDivisor = 1;
    if (format.nChannels > 2 && format.nBlockAlign % format.nChannels == 0 &&
        NT_SUCCESS(FindAltSetting(&pClient->Format, &ucAltSetting)) && IsWidenedSetting(ucAltSetting))
        m_ulDivisor = format.nChannels / 2u;
    return STATUS_SUCCESS;
}

void CRM7241Render::PrepareRenderUrb(IsoTransferContext *pContext)
{
    ULONG ulDivisor = m_ulDivisor;
    if (ulDivisor <= 1)
        return;
    ULONG ulAlign = TransferFormat().Format.nBlockAlign;
    ULONG ulChannels = TransferFormat().Format.nChannels;
    if (!ulAlign || !ulChannels)
        return;
    // The first two samples of each frame, whatever the sample size, moved
    // to the front in frame order (each lands at or before where it was).
    ULONG ulKeep = 2 * (ulAlign / ulChannels);
    PUCHAR pData = static_cast<PUCHAR>(pContext->Data);
    ULONG ulFrames = pContext->Bytes / ulAlign;
    for (ULONG f = 0; f < ulFrames; ++f)
        RtlMoveMemory(pData + f * ulKeep, pData + f * ulAlign, ulKeep);
    struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
    iso.TransferBufferLength /= ulDivisor;
    pContext->Bytes /= ulDivisor;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
    {
        iso.IsoPacket[i].Offset /= ulDivisor;
        iso.IsoPacket[i].Length /= ulDivisor;
    }
}

// The clients count bytes of the engine's format.
void CRM7241Render::CountPlayed(ULONG ulBytes)
{
    SendPositionEvent(ulBytes * m_ulDivisor);
}

NTSTATUS CRM7241Render::OnUrbComplete(PDEVICE_OBJECT, PIRP pIrp, IsoTransferContext *pContext)
{
    NTSTATUS status = pIrp->IoStatus.Status;
    BOOLEAN bRunning = IsRunning();
    if (bRunning && (status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE))
        m_bDeviceRemoved = TRUE;
    if (bRunning && HoldLateStart(pContext, &status))
        return STATUS_MORE_PROCESSING_REQUIRED;
    CountPlayed(pContext->Bytes);
    if (bRunning && status != STATUS_CANCELLED)
    {
        struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
            if (USBD_ERROR(iso.IsoPacket[i].Status))
            {
                DbgPrint("Idx = %d, Status = %x\n", i, iso.IsoPacket[i].Status);
                iso.Hdr.Status = iso.IsoPacket[i].Status;
                break;
            }
        if (!NT_SUCCESS(status) || USBD_ERROR(iso.Hdr.Status))
            DbgPrint("Transfer Error ntStatus = %x, URB Status = %x\n", status, iso.Hdr.Status);
    }
    return CompleteDataUrb(pContext, status);
}
