// A stream class for tests of the isochronous engine: it selects real
// AudioStreaming settings of the device and moves fixed packets (each packet
// carries the nominal frames of one service interval) along the engine's
// submission and completion skeletons. Render sends event 3 for every URB it
// builds and event 1 for every URB that comes back; capture sends event 4 with
// the bytes that arrived and then event 1. Also: a test client that records
// the events addressed to it, and the devices the tests stream on.
#pragma once

#include "stream/UsbIsoStream.h"
#include "testbed/device/virtual_device.h"

#include <memory>

#include <atomic>
#include <cstring>
#include <vector>

namespace streamtest
{
#define TEST_RING_POOL_TAG '01SU' // "US10"

class CTestIsoStream : public CUsbIsoStream
{
  public:
    CTestIsoStream(ULONG ulInterfaceNumber) : CUsbIsoStream(NULL, ulInterfaceNumber, 0)
    {
    }

    // A made stream with the first reference of the test's own.
    static CTestIsoStream *Make(ULONG ulInterfaceNumber)
    {
        CTestIsoStream *p = new (NonPagedPool, USBS_POOL_TAG) CTestIsoStream(ulInterfaceNumber);
        if (p)
            p->NonDelegatingAddRef();
        return p;
    }
    ULONG ReleaseTest()
    {
        return NonDelegatingRelease();
    }

    NTSTATUS SelectAltSetting(UCHAR ucAltSetting, StreamClientRecord *) override
    {
        NTSTATUS status = SelectInterfaceSetting(ucAltSetting, m_ulDirection == STREAM_DIRECTION_CAPTURE);
        if (!NT_SUCCESS(status))
            return status;
        IUsbDeviceIo *pIo = QueryDeviceIo();
        if (pIo)
        {
            ucAltSetting ? pIo->AddActiveStream() : pIo->RemoveActiveStream();
            pIo->Release();
        }
        return status;
    }

    NTSTATUS OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber) override
    {
        StreamOpenShape shape;
        NTSTATUS status = PrepareOpen(pClient, &shape);
        if (!NT_SUCCESS(status))
            return status;
        const WAVEFORMATEX &f = pClient->Format.Format;
        ULONG ulPacket = f.nSamplesPerSec / (shape.PacketsPerMs * 1000) * f.nBlockAlign;
        // Capture packets have room for one frame more than the nominal.
        ULONG ulArea = m_ulDirection == STREAM_DIRECTION_CAPTURE ? ulPacket + f.nBlockAlign : ulPacket;
        ULONG ulRing = f.nAvgBytesPerSec / 25;
        if (f.nBlockAlign && ulRing % f.nBlockAlign)
            ulRing += f.nBlockAlign - ulRing % f.nBlockAlign;
        status = BeginOpen(&shape, ulArea * shape.PacketsPerMs * shape.MsPerUrb, ulRing, TEST_RING_POOL_TAG);
        if (!NT_SUCCESS(status))
            return status;
        m_ulPacketBytes = ulPacket;
        m_ulPacketArea = ulArea;
        status = SelectAltSetting(shape.AltSetting, pClient);
        if (!NT_SUCCESS(status))
        {
            UndoOpen();
            return status;
        }
        FinishOpen(pulFrameNumber);
        ++opens;
        return STATUS_SUCCESS;
    }

    NTSTATUS SendStreamUrb() override
    {
        // A submission that fails before anything is sent (as when the
        // device's USB access cannot be had), when a test asks for it.
        if (failSendAt && ++sends == failSendAt)
            return STATUS_UNSUCCESSFUL;
        KIRQL irql;
        KeAcquireSpinLock(&m_SendLock, &irql);
        NTSTATUS status = SendLocked();
        ReleaseSendLock(irql);
        return status;
    }

    NTSTATUS OnUrbComplete(PDEVICE_OBJECT, PIRP pIrp, IsoTransferContext *pContext) override
    {
        NTSTATUS status = pIrp->IoStatus.Status;
        struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
        BOOLEAN bRunning = IsRunning();
        if (m_ulDirection == STREAM_DIRECTION_RENDER)
        {
            if (bRunning && (status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE))
                m_bDeviceRemoved = TRUE;
            SendEvent(STREAM_EVENT_POSITION, NULL, pContext->Bytes);
            if (bRunning && status != STATUS_CANCELLED)
                for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
                    if (USBD_ERROR(iso.IsoPacket[i].Status))
                    {
                        iso.Hdr.Status = iso.IsoPacket[i].Status;
                        break;
                    }
        }
        else if (NT_SUCCESS(status))
        {
            // The packets' bytes, one after the other at the buffer's start.
            PUCHAR pData = static_cast<PUCHAR>(pContext->Data);
            ULONG ulSum = 0;
            for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
            {
                memmove(pData + ulSum, pData + iso.IsoPacket[i].Offset, iso.IsoPacket[i].Length);
                ulSum += iso.IsoPacket[i].Length;
            }
            SendEvent(STREAM_EVENT_CAPTURE_DATA, pData, ulSum);
            SendEvent(STREAM_EVENT_POSITION, NULL, ulSum);
        }
        ++completed;
        return FinishUrb(pContext, status);
    }

    // The last steps of a completion and of a submission (a test may replace them).
    virtual NTSTATUS FinishUrb(IsoTransferContext *pContext, NTSTATUS status)
    {
        return CompleteDataUrb(pContext, status);
    }
    virtual NTSTATUS Submit(IUsbDeviceIo *pIo, IsoTransferContext *pContext)
    {
        return SubmitTransfer(pIo, pContext, IsoUrbCompletionRoutine);
    }
    // Asks the worker to refill the free slots, as a completion that found
    // the resubmit guard taken would.
    void KickRefill()
    {
        InterlockedExchange(&m_lTransferError, 1);
        KeSetEvent(&m_KickEvent, IO_NO_INCREMENT, FALSE);
    }

    // Slots whose context is out (bit i: slot i).
    ULONG BusyMask()
    {
        ULONG mask = 0;
        for (ULONG i = 0; i < ISO_TRANSFER_SLOTS; ++i)
            if (m_BusySlots[i])
                mask |= 1u << i;
        return mask;
    }
    ULONG MsPerUrb() const
    {
        return m_nMsPerUrb;
    }
    ULONG UrbsInFlight() const
    {
        return m_nUrbsInFlight;
    }
    ULONG PacketsPerMs() const
    {
        return m_nPacketsPerMs;
    }
    BOOLEAN DeviceRemoved() const
    {
        return m_bDeviceRemoved;
    }
    NPAGED_LOOKASIDE_LIST *Lookaside(int which)
    {
        return which == 0 ? &m_UrbLookaside : which == 1 ? &m_ContextLookaside : &m_DataLookaside;
    }
    CMutexLock &Mutex()
    {
        return m_EngineMutex;
    }

    int opens = 0;
    int failSendAt = 0; // the submission (counted from 1) that fails
    int sends = 0;
    // URBs sent down and URBs come back.
    std::atomic<long> submitted{0}, completed{0};

  protected:
    NTSTATUS SendLocked()
    {
        IUsbDeviceIo *pIo = QueryDeviceIo();
        if (!pIo)
            return STATUS_UNSUCCESSFUL;
        NTSTATUS status = STATUS_SUCCESS;
        IsoTransferContext *pContext = NULL;
        if (m_bDeviceRemoved || !IsRunning())
            status = STATUS_SUCCESS;
        else if (!(pContext = TakeTransferSlot()))
            status = STATUS_BUFFER_TOO_SMALL;
        else if (!DataPipeHandle())
        {
            ReturnTransferSlot(pContext);
            status = STATUS_INVALID_DEVICE_STATE;
        }
        else
        {
            BOOLEAN bCapture = m_ulDirection == STREAM_DIRECTION_CAPTURE;
            ULONG ulPackets = m_nPacketsPerMs * m_nMsPerUrb;
            BuildIsoUrb(pContext, DataPipeHandle(),
                        bCapture ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT,
                        ulPackets);
            struct _URB_ISOCH_TRANSFER &iso = pContext->Urb->UrbIsochronousTransfer;
            ULONG ulStep = bCapture ? m_ulPacketArea : m_ulPacketBytes;
            for (ULONG i = 0; i < ulPackets; ++i)
            {
                iso.IsoPacket[i].Offset = i * ulStep;
                iso.IsoPacket[i].Length = bCapture ? 0 : m_ulPacketBytes;
            }
            iso.TransferBufferLength = ulPackets * ulStep;
            pContext->Bytes = iso.TransferBufferLength;
            if (!bCapture)
            {
                RtlZeroMemory(pContext->Data, pContext->Bytes);
                SendEvent(STREAM_EVENT_RENDER_DATA, pContext->Data, pContext->Bytes);
            }
            ++submitted;
            status = Submit(pIo, pContext);
        }
        pIo->Release();
        return status;
    }

    void SendEvent(ULONG ulCode, PVOID pBuffer, ULONG ulBytes)
    {
        StreamEngineEvent event;
        RtlZeroMemory(&event, sizeof(event));
        event.Client = m_pCurrentClient;
        event.Code = ulCode;
        if (ulCode == STREAM_EVENT_POSITION)
            event.Position.Bytes = ulBytes;
        else
        {
            event.Data.Buffer = pBuffer;
            event.Data.Length = ulBytes;
        }
        NotifyClients(&event);
    }

    ULONG m_ulPacketBytes = 0;
    ULONG m_ulPacketArea = 0;
};

// A client of a stream: registers a callback that keeps the events
// addressed to its record; render data is filled with a running byte count.
struct TestClient
{
    struct Seen
    {
        ULONGLONG time;
        ULONG code;
        ULONG value; // bytes, or milliseconds per URB (with the reopened bit)
        ULONG urbs;  // event 2
    };
    StreamClientRecord *record = nullptr;
    std::vector<Seen> events;
    std::vector<uint8_t> captured;
    uint64_t filled = 0;  // render bytes written
    bool keepAll = false; // keep events of other clients too (with their code)
    // Render data filled under this lock, as a client that shares its buffer
    // with other contexts fills it (the wave stream's does): the fill is then
    // an interleaving point.
    PKSPIN_LOCK fillLock = nullptr;
    CUsbIsoStream *owner = nullptr;

    static void Callback(PVOID context, PVOID argument1, PVOID)
    {
        auto *self = static_cast<TestClient *>(context);
        auto *event = static_cast<StreamEngineEvent *>(argument1);
        if (event->Client != self->record && !self->keepAll)
            return;
        Seen s{standin::Now(), event->Code, 0, 0};
        switch (event->Code)
        {
        case STREAM_EVENT_POSITION:
            s.value = event->Position.Bytes;
            break;
        case STREAM_EVENT_FORMAT_CHANGE:
            s.value = event->FormatChange.MsPerUrb;
            s.urbs = event->FormatChange.UrbsInFlight;
            break;
        case STREAM_EVENT_RENDER_DATA: {
            KIRQL irql = PASSIVE_LEVEL;
            if (self->fillLock)
                KeAcquireSpinLock(self->fillLock, &irql);
            auto *p = static_cast<uint8_t *>(event->Data.Buffer);
            for (ULONG i = 0; i < event->Data.Length; ++i)
                p[i] = (uint8_t)(self->filled + i);
            self->filled += event->Data.Length;
            if (self->fillLock)
                KeReleaseSpinLock(self->fillLock, irql);
            s.value = event->Data.Length;
            break;
        }
        case STREAM_EVENT_CAPTURE_DATA: {
            auto *p = static_cast<uint8_t *>(event->Data.Buffer);
            self->captured.insert(self->captured.end(), p, p + event->Data.Length);
            s.value = event->Data.Length;
            break;
        }
        }
        self->events.push_back(s);
    }
    PVOID Registration() const
    {
        return record ? record->Registration : nullptr;
    }
    size_t Count(ULONG code) const
    {
        size_t n = 0;
        for (auto &e : events)
            n += e.code == code;
        return n;
    }
};

// PCM formats as the engine keeps them (extensible, cbSize 22).
inline WAVEFORMATEXTENSIBLE PcmFormat(USHORT channels, ULONG rate, USHORT bits, USHORT container = 0)
{
    if (!container)
        container = bits;
    WAVEFORMATEXTENSIBLE f;
    memset(&f, 0, sizeof(f));
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = (USHORT)(channels * container / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = container;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = channels == 2 ? 3 : channels == 1 ? 4 : 0;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// A UAC1 device to stream on. Interface 1 plays (OUT 0x01), interface 2
// records (IN 0x82), both 48 kHz 16-bit (2 and 1 channels). At high speed the
// playback interface has settings 1 to 6 whose data endpoints have bInterval
// 1, 2, 3, 4, 0 and 5 (setting 7 holds only a feedback endpoint); at full
// speed setting 1 alone, with bInterval 1.
inline testbed::DeviceDefinition StreamDeviceDefinition(testbed::Speed speed)
{
    using namespace testbed;
    bool high = speed == Speed::High;
    DeviceDefinition def;
    def.name = high ? "stream-hs" : "stream-fs";
    def.speed = speed;
    DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = high ? 0x0B21 : 0x0B20;
    id.bDeviceClass = 0;
    id.bDeviceSubClass = 0;
    id.bDeviceProtocol = 0;
    def.descriptors.device = DeviceDescriptor(id);
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .OutputTerminal(3, 0x0301, 1)
        .InputTerminal(4, 0x0201, 1, 0, 0x4)
        .OutputTerminal(6, 0x0101, 4)
        .AudioStreaming(1, 0);
    const uint8_t intervals[] = {1, 2, 3, 4, 0, 5};
    for (uint8_t alt = 1; alt <= (high ? 6 : 1); ++alt)
        b.AudioStreaming(1, alt)
            .AsGeneralUac1(1)
            .FormatUac1(2, 2, 16, {48000})
            .Endpoint(0x01, 0x09, 2 * 2 * 49, intervals[alt - 1])
            .CsEndpoint(0x01);
    if (high)
        b.AudioStreaming(1, 7).AsGeneralUac1(1).FormatUac1(2, 2, 16, {48000}).Endpoint(0x81, 0x11, 4, 4);
    b.AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac1(6)
        .FormatUac1(1, 2, 16, {48000})
        .Endpoint(0x82, 0x05, 1 * 2 * 49, high ? 4 : 1)
        .CsEndpoint(0x01);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"Stream Test"}, {3, u"0003"}, {0x50, u"STREAM"}};
    def.behaviour = [](VirtualDevice &d) { d.SetFifo(96, 48000); };
    return def;
}

inline std::shared_ptr<testbed::VirtualDevice> MakeStreamDevice(testbed::Speed speed)
{
    return std::make_shared<testbed::VirtualDevice>(StreamDeviceDefinition(speed));
}

} // namespace streamtest
