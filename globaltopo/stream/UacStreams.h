// The isochronous streams of USB Audio Class AudioStreaming interfaces.
//
// CUac1RenderStream sends OUT packets sized from the nominal rate with a
// fractional carry (a UAC1 device's clock is not fed back);
// CUac1CaptureStream receives IN packets into its ring and hands whole frames
// to its clients. CUac2RenderStream reads the explicit-feedback endpoint next
// to every data URB and sizes its packets from the rate the device reports;
// CUac2CaptureStream hands its clients exactly the bytes that arrived. The
// UAC2 opens set the rate on the interface's clock source, the UAC1 opens on
// the data endpoint.
//
// IRQL and locks (beyond those of CUsbIsoStream):
// - Opens and selections run at PASSIVE_LEVEL under the engine mutex.
// - Packet tables are built under the send lock; the rate accumulators are
//   touched only there. A capture delivery runs under the capture-ring lock
//   at DISPATCH_LEVEL; the effect chain takes the engine spin lock inside it.
// - The UAC2 feedback completion stores the rate with one interlocked 64-bit
//   write; the data submission reads it once per URB. Feedback slots have
//   their own lock, taken alone.
#pragma once

#include "stream/UsbIsoStream.h"

#define US10_POOL_TAG '01SU' // "US10"
#define US20_POOL_TAG '02SU' // "US20"

// Feedback report sizes: full speed 10.14 samples per frame in 3 bytes, high
// speed 16.16 samples per microframe in 4 bytes.
#define FEEDBACK_REPORT_BYTES_FS 3
#define FEEDBACK_REPORT_BYTES_HS 4
// Reports further than this from the nominal rate are ignored.
#define FEEDBACK_WINDOW_HZ 1000
// Rates in 16.16 fixed point.
#define RATE_FRACTION_BITS 16

// Frames per packet the UAC1 render buffers hold: the nominal packet and one more.
inline ULONG Uac1RenderFramesPerPacket(ULONG ulRate, ULONG ulPacketsPerMs)
{
    return ulRate / 1000 / ulPacketsPerMs + 1;
}

// Frames of silence an empty good capture packet stands for: one packet
// interval and a frame more.
inline ULONG CaptureSilenceFrames(ULONG ulRate, ULONG ulPacketsPerMs)
{
    return ulRate / ulPacketsPerMs / 1000 + 1;
}

// The UAC1 sampling-frequency request and the active-stream bookkeeping the
// UAC1 and UAC2 streams share, and the capture side common to both capture
// classes: the URB builder, the maximum-packet rule, the silence rule and
// the bounded copy into the ring.
class CUacIsoStream : public CUsbIsoStream, public IStreamClockRate
{
  public:
    DECLARE_STD_UNKNOWN();
    CUacIsoStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId);
    ~CUacIsoStream() override;

    // IStreamClockRate: 0 for a stream that runs from no shared clock.
    STDMETHODIMP_(ULONG) GetHeldClockRate(ULONG ulIgnoreKey) override;
    STDMETHODIMP ReserveClockRate(ClockRateHold *pReserve, ULONG ulRate, ULONG ulKey) override;
    STDMETHODIMP_(void) GiveBackClockRate(PVOID pRegistration) override;
    // The base's close, then the stream's clock is free of its hold.
    _Requires_lock_held_(m_EngineMutex) NTSTATUS CloseStream() override;
    // The stream's clock reserved at the client's rate (STATUS_DEVICE_BUSY
    // while other streams hold it at another rate), until the open has run.
    _Requires_lock_held_(m_EngineMutex) NTSTATUS ReserveOpenFor(const StreamClientRecord *pClient) override;
    _Requires_lock_held_(m_EngineMutex) void EndOpenReserve() override;

    // Frames of one packet a capture setting's data endpoint can carry:
    // wMaxPacketSize of the setting's first endpoint (at high speed bits 0-10
    // times one plus the additional transactions in bits 11-12) over the
    // frame size. Without the device: the nominal packet plus 6.
    ULONG GetMaxSamplesPerPacket(UCHAR ucAltSetting, const WAVEFORMATEXTENSIBLE *pFormat, ULONG ulPacketsPerMs);

    // What the tests read.
    ULONG GetSamplesPerPacket() const
    {
        return m_nSamplesPerPacket;
    }
    ULONG GetRingSize() const
    {
        // The size the tests read while the stream is open.
        _Benign_race_begin_
        return m_ulRingSize;
        _Benign_race_end_
    }
    ULONG GetMsPerUrb() const
    {
        return m_nMsPerUrb;
    }
    ULONG GetUrbsInFlight() const
    {
        return m_nUrbsInFlight;
    }
    ULONG GetPacketsPerMs() const
    {
        return m_nPacketsPerMs;
    }
    ULONGLONG GetDroppedCaptureBytes() const
    {
        // A count the tests read between transfers.
        _Benign_race_begin_
        return m_ullDroppedBytes;
        _Benign_race_end_
    }
    BOOLEAN IsCountedActive() const
    {
        return m_bCountedActive;
    }
    // Bytes of each transfer's data buffer (0 while closed).
    ULONG GetDataBufferBytes() const
    {
        return m_bLookasidesLive ? m_DataLookaside.Size : 0;
    }
    // Data transfers out now.
    ULONG GetBusyDataSlots() const
    {
        ULONG ulBusy = 0;
        for (ULONG i = 0; i < ISO_TRANSFER_SLOTS; ++i)
            ulBusy += m_BusySlots[i] != NULL;
        return ulBusy;
    }

  protected:
    // SELECT_INTERFACE of a setting and the active-stream count. A non-zero
    // setting needs a data pipe of the stream's direction (else setting 0 is
    // selected back and the result is STATUS_UNSUCCESSFUL); with a UAC1
    // client the sampling frequency goes to the data endpoint. The stream
    // counts as active on the device from a successful non-zero selection
    // until setting 0 is asked for, whatever that selection's result.
    _Requires_lock_held_(m_EngineMutex) NTSTATUS
        SelectSetting(UCHAR ucAltSetting, StreamClientRecord *pClient, BOOLEAN bDataIn, BOOLEAN bSampleRateRequest);
    void SetCountedActive(BOOLEAN bActive);

    // Ring bytes of an open: 40 ms of the format in whole frames; a capture
    // ring also holds at least two URBs of packets at their largest.
    static ULONG RingBytes(const WAVEFORMATEXTENSIBLE *pFormat, ULONG ulCaptureUrbBytes);
    // The capture open's shape: at least 10 ms of URBs queued (the open
    // writes the count back into the client record once it succeeded).
    static void RaiseCaptureUrbs(StreamOpenShape *pShape);
    // The capture data URB: fixed packets of m_nSamplesPerPacket frames.
    NTSTATUS SendCaptureUrb();
    // The capture packets brought to their lengths (the silence rule for an
    // empty good packet, every length kept inside its area) and copied into
    // the ring after `ulHeld` bytes already waiting there, never past what it
    // holds; answers the bytes written. Capture-ring lock held.
    _Requires_lock_held_(m_CaptureRingLock) ULONG CopyPacketsToRing(IsoTransferContext *pContext, ULONG ulHeld);
    // Hands ring bytes [ulFrom, ulFrom + ulBytes) to the clients: the effect
    // chain and event 4 per piece (two at the ring's end), then event 1.
    _Requires_lock_held_(m_CaptureRingLock) void DeliverRingBytes(ULONG ulFrom, ULONG ulBytes);
    // The open of both capture classes: the setting's largest packet in
    // frames (none: STATUS_UNSUCCESSFUL), each packet's area of the data
    // buffer that many frames and never fewer than the silence of an empty
    // packet (CaptureSilenceFrames), at least 10 ms of URBs, the buffers
    // with a ring tagged ulRingTag, then the stream's clock at the client's
    // rate (SetStreamClock) and the setting. Only a closed stream opens; a
    // failure leaves it closed and the client's record as it was.
    _Requires_lock_held_(m_EngineMutex) NTSTATUS
        OpenCaptureStream(StreamClientRecord *pClient, PULONG pulFrameNumber, ULONG ulRingTag);
    // Sets the device's clock of the stream to a rate before its setting is
    // selected. Nothing here: a UAC1 stream sends its rate with the setting.
    virtual NTSTATUS SetStreamClock(ULONG ulRate);
    // The id of the clock node the stream runs from; FALSE for a stream that
    // has none of its own (UAC1: the rate goes with the setting).
    virtual BOOLEAN GetStreamClockId(PULONG pulClockId) const
    {
        UNREFERENCED_PARAMETER(pulClockId);
        return FALSE;
    }
    // An open's hold on the stream's clock at the client's rate, taken before
    // anything is sent (STATUS_DEVICE_BUSY while another stream runs from the
    // clock at another rate; nothing to hold without a clock), and its
    // release by a failed open or the close.
    _Requires_lock_held_(m_EngineMutex) NTSTATUS HoldStreamClock(const StreamClientRecord *pClient);
    _Requires_lock_held_(m_EngineMutex) void ReleaseStreamClock();
    // A hold (or a reservation) on the stream's clock at a rate, for a key.
    NTSTATUS HoldClockAt(ClockRateHold *pHold, ULONG ulRate, ULONG ulKey);
    // Gives a hold or a reservation back to the device when it is held.
    void ReleaseHold(ClockRateHold *pHold);
    // Whether the device accepts a setting of this interface at its clock's
    // current rate (the UAC2 valid-alternate-settings control).
    BOOLEAN IsUac2SettingValid(UCHAR ucAltSetting);
    // A finished capture URB: a good one's packets go to the clients
    // (DeliverCapturedData, under the capture ring's lock); then the URB's
    // completion.
    NTSTATUS CompleteCaptureUrb(PIRP pIrp, IsoTransferContext *pContext);
    // The capture class's hand-over of a good URB's packets (capture-ring
    // lock held). Nothing here.
    _Requires_lock_held_(m_CaptureRingLock) virtual void DeliverCapturedData(IsoTransferContext *pContext);
    void SendDataEvent(ULONG ulCode, PVOID pBuffer, ULONG ulBytes, StreamEngineEvent *pEvent);
    void SendPositionEvent(ULONG ulBytes);
    void CountPlayed(ULONG ulBytes) override;

    // Linked into the device's holds from an open to its close (or until a
    // stopped client gives it back); the reservation of a client switch,
    // from before the close to the end of the open. Changed only through the
    // device, under its lock, and under the engine mutex.
    _Guarded_by_(m_EngineMutex) ClockRateHold m_ClockHold;
    _Guarded_by_(m_EngineMutex) ClockRateHold m_ClockReserve;
    BOOLEAN m_bCountedActive;
    _Guarded_by_(m_CaptureRingLock) ULONGLONG m_ullDroppedBytes; // capture bytes the ring had no room for
};

class CUac1RenderStream : public CUacIsoStream
{
  public:
    CUac1RenderStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId);

    _Requires_lock_held_(m_EngineMutex) NTSTATUS
        OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber) override;
    _Requires_lock_held_(m_EngineMutex) NTSTATUS
        SelectAltSetting(UCHAR ucAltSetting, StreamClientRecord *pClient) override;
    NTSTATUS SendStreamUrb() override;
    NTSTATUS OnUrbComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, IsoTransferContext *pContext) override;
    _Requires_lock_held_(m_EngineMutex) NTSTATUS RestartStreaming() override;

    LONG GetRateAccumulator() const
    {
        // The carry the tests read between transfers.
        _Benign_race_begin_
        return m_nRateAccumulator;
        _Benign_race_end_
    }
    // Without feedback a packet carries the nominal frames, and one more
    // only when the carry of a rate that is no whole number of frames per
    // packet adds it.
    ULONG LargestPacketFrames(ULONG ulRate, ULONG ulPacketsPerMs) override
    {
        ULONG ulPerSecond = ulPacketsPerMs * 1000;
        return (ulRate + ulPerSecond - 1) / ulPerSecond;
    }

  protected:
    // Steps a family's render class adds: after an open's selection of its
    // setting succeeded (engine mutex held), and on each data URB once the
    // effect chain has run, before it is submitted (send lock held).
    virtual void OnSettingSelected(StreamClientRecord *pClient)
    {
        UNREFERENCED_PARAMETER(pClient);
    }
    _Requires_lock_held_(m_SendLock) virtual void PrepareRenderUrb(IsoTransferContext *pContext)
    {
        UNREFERENCED_PARAMETER(pContext);
    }

    ULONG m_nNominalRate;
    _Guarded_by_(m_SendLock) LONG m_nRateAccumulator;
};

class CUac1CaptureStream : public CUacIsoStream
{
  public:
    CUac1CaptureStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId);

    _Requires_lock_held_(m_EngineMutex) NTSTATUS
        OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber) override;
    _Requires_lock_held_(m_EngineMutex) NTSTATUS
        SelectAltSetting(UCHAR ucAltSetting, StreamClientRecord *pClient) override;
    NTSTATUS SendStreamUrb() override;
    NTSTATUS OnUrbComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, IsoTransferContext *pContext) override;

  protected:
    // Whole frames from the ring to the clients (capture-ring lock held).
    _Requires_lock_held_(m_CaptureRingLock) void DeliverCapturedData(IsoTransferContext *pContext) override;
};

// The feedback completion routine: the owning stream's OnFeedbackComplete.
NTSTATUS FeedbackCompletionRoutine(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext);

class CUac2RenderStream : public CUacIsoStream
{
  public:
    CUac2RenderStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId, ULONG ulClockSourceId);

    _Requires_lock_held_(m_EngineMutex) NTSTATUS
        OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber) override;
    _Requires_lock_held_(m_EngineMutex) NTSTATUS
        SelectAltSetting(UCHAR ucAltSetting, StreamClientRecord *pClient) override;
    NTSTATUS SendStreamUrb() override;
    NTSTATUS OnUrbComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, IsoTransferContext *pContext) override;
    _Requires_lock_held_(m_EngineMutex) NTSTATUS RecoverFromError() override;
    _No_competing_thread_ void FreeTransferContexts() override;
    BOOLEAN IsAltSettingValid(UCHAR ucAltSetting) override;
    NTSTATUS AbortPipes();
    NTSTATUS OnFeedbackComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, IsoTransferContext *pContext);

    // A feedback report as a 16.16 value: the 24-bit full-speed report
    // shifted left by 2, the high-speed one as it is; then the values some
    // devices report for the common rates replaced by the exact ones.
    static ULONG FeedbackValue(const UCHAR *pReport, BOOLEAN bHighSpeed);
    static ULONG SnapFeedbackValue(ULONG ulValue, BOOLEAN bHighSpeed);
    // A 16.16 report in Hz, itself in 16.16: samples per frame times 1000 at
    // full speed, samples per microframe times 8000 at high speed.
    static ULONGLONG FeedbackToRate(ULONG ulValue, BOOLEAN bHighSpeed);
    // The reports of one feedback URB turned into the rate (16.16 Hz):
    // those within the window around the nominal rate averaged, a deviation
    // of exactly 500 / m_nMsPerUrb Hz doubled; unchanged when none is kept.
    void ParseFeedback(const UCHAR *pReports, ULONG ulReports, BOOLEAN bHighSpeed);

    // What the tests read: the rate in whole Hz and in 16.16, the carry.
    LONG GetFeedbackRate() const
    {
        return (LONG)(m_llFeedbackRate >> RATE_FRACTION_BITS);
    }
    LONGLONG GetFeedbackRateFixed() const
    {
        return m_llFeedbackRate;
    }
    LONGLONG GetRateAccumulator() const
    {
        // The carry the tests read between transfers.
        _Benign_race_begin_
        return m_llRateAccumulator;
        _Benign_race_end_
    }
    ULONG GetClockSourceId() const
    {
        return m_ulClockSourceId;
    }
    BOOLEAN GetStreamClockId(PULONG pulClockId) const override
    {
        *pulClockId = m_ulClockSourceId;
        return TRUE;
    }
    BOOLEAN HasFeedbackPipe() const;
    ULONG FeedbackPacketsPerMs(IUsbDeviceIo *pIo) const;
    // Test hooks: the stream's nominal rate and shape without an open.
    void SetShapeForTest(ULONG ulNominal, ULONG ulPacketsPerMs, ULONG ulMsPerUrb)
    {
        m_nNominalRate = ulNominal;
        m_nPacketsPerMs = ulPacketsPerMs;
        m_nMsPerUrb = ulMsPerUrb;
        m_llFeedbackRate = (LONGLONG)ulNominal << RATE_FRACTION_BITS;
    }

  protected:
    _No_competing_thread_ NTSTATUS AllocateTransferContexts() override;
    _Requires_lock_held_(m_SendLock) NTSTATUS SendFeedbackUrb(IUsbDeviceIo *pIo);
    IsoTransferContext *TakeFeedbackSlot();
    void ReturnFeedbackSlot(IsoTransferContext *pContext);
    NTSTATUS ResetPipe(IUsbDeviceIo *pIo, USBD_PIPE_HANDLE hPipe);
    USBD_PIPE_HANDLE FeedbackPipeHandle() const;

    ULONG m_ulClockSourceId;
    ULONG m_nNominalRate;
    _Interlocked_ LONGLONG volatile m_llFeedbackRate;      // Hz, 16.16
    _Guarded_by_(m_SendLock) LONGLONG m_llRateAccumulator; // 16.16 frames times packets per second
    ULONG m_ulBufferFramesPerPacket;    // each packet's share of the data buffer
    UCHAR m_ucFeedbackPipe;
    _Interlocked_ IsoTransferContext *volatile m_FeedbackBusySlots[ISO_TRANSFER_SLOTS];
    IsoSlotTable m_FeedbackSlots;
};

class CUac2CaptureStream : public CUacIsoStream
{
  public:
    CUac2CaptureStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId, ULONG ulClockSourceId);

    _Requires_lock_held_(m_EngineMutex) NTSTATUS
        OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber) override;
    _Requires_lock_held_(m_EngineMutex) NTSTATUS
        SelectAltSetting(UCHAR ucAltSetting, StreamClientRecord *pClient) override;
    NTSTATUS SendStreamUrb() override;
    NTSTATUS OnUrbComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, IsoTransferContext *pContext) override;
    BOOLEAN IsAltSettingValid(UCHAR ucAltSetting) override;

  protected:
    // Exactly the bytes that arrived, to the clients (capture-ring lock held).
    _Requires_lock_held_(m_CaptureRingLock) void DeliverCapturedData(IsoTransferContext *pContext) override;
    // The clock source's rate.
    NTSTATUS SetStreamClock(ULONG ulRate) override;
    BOOLEAN GetStreamClockId(PULONG pulClockId) const override
    {
        *pulClockId = m_ulClockSourceId;
        return TRUE;
    }

    ULONG m_ulClockSourceId;
};

// Whether a UAC2 AudioStreaming interface accepts an alternate setting at the
// clock's current rate (valid-alternate-settings control). Setting 0 always.
BOOLEAN Uac2IsAltSettingValid(IUsbDeviceIo *pIo, ULONG ulInterfaceNumber, UCHAR ucAltSetting);
// Sets the rate of the clock source `ulClockId` of the device (PASSIVE_LEVEL).
NTSTATUS SetClockSourceRate(PUNKNOWN pDevice, ULONG ulClockId, ULONG ulRate);
