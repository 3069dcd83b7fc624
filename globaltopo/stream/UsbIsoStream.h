// CUsbIsoStream: the stream engine that moves audio over one AudioStreaming
// interface with isochronous URBs it builds and submits itself; the base of
// every concrete stream class. It owns the stream's state machine (closed,
// open, running), the worker thread that refills and recovers, the transfer
// contexts and their lookaside lists, the resubmit guard and the count of
// URBs in flight, the alternate-setting table, the callback object on which
// the streaming events travel, and the client operations. A concrete class
// supplies how a setting is selected, how a URB is built and completed, and
// how the stream is opened.
//
// States: 0 closed -> OpenStream -> 1 open -> Run -> 2 running -> Stop -> 1
// open -> CloseStream -> 0 closed. A failed Run goes back to 1. Opens,
// closes, runs and stops come only from the client operations, under the
// engine mutex; completions resubmit only in state 2.
//
// Clients: m_pOpenClient is always the head of the acquired list (the stream
// is open in its format, or closed after a failed open); m_pCurrentClient is
// the head of the started list when it was last set, or NULL. While the
// stream runs, m_pCurrentClient == m_pOpenClient and m_CurrentWaveFormat is
// that client's format: a started client that is not the open client waits,
// marked active, until the open client leaves. All three are the engine
// mutex's; the current client and format change only while no URB is out,
// so that the transfers read them without it (TransferClient,
// TransferFormat).
//
// IRQL and locks:
// - PASSIVE_LEVEL, under the engine mutex: the client operations, OpenStream,
//   CloseStream, Run, Stop, RecoverFromError, RestartStreaming, and each
//   wake-up of the worker thread (priority 24).
// - DISPATCH_LEVEL: completion routines, SendStreamUrb called from them, and
//   the events 1, 3 and 4 they send. Event 2 is sent at PASSIVE_LEVEL under
//   the engine mutex.
// - Lock order: the send lock (or a capture class's ring lock) first; inside
//   it, one after the other, a client's own lock (in its event callback) and
//   the engine spin lock (effect chain); the slot lock and the count lock
//   innermost, never one inside the other. ReturnTransferSlot takes the slot
//   lock alone; a completion takes the count lock alone (inside the send
//   lock when it holds a run's late first URB); open, close and restart
//   take the ring lock alone. The bus may complete a transfer inside the
//   call that submits (or cancels) it, which the stream makes under the
//   send lock: such a completion waits until the lock is given back
//   (CompletionMayRun, ReleaseSendLock), so no completion takes a lock its
//   own submission holds.
// - Interlocked: m_StreamState, m_lTransferError (0 idle, 1 a completion is
//   resubmitting, 2 error: set by completions, reset only by Run, recovery and
//   restart), the busy-slot compare-exchange. m_lOutstandingUrbs changes under
//   the count lock together with the all-back event (signalled exactly while
//   the count is 0), and every waiter checks the count again after its wait.
#pragma once

#include "stream/StreamEngine.h"

#define USBS_POOL_TAG 'SBSU' // "USBS"
#define URB_POOL_TAG ' BRU'  // "URB "

// An isochronous URB of n packets as the streams size it.
#define ISO_URB_BYTES(n) (152 + 12 * (n))
// SELECT_INTERFACE for a setting with n endpoints; the interface record
// follows the 32-byte head.
#define SELECT_INTERFACE_URB_BYTES(n) (56 + 24 * (n))
#define SELECT_INTERFACE_HEAD_BYTES 32
#define PIPE_REQUEST_URB_BYTES 0x28

#define STREAM_RING_MS 40             // the buffer every open allocates
#define STREAM_START_MARGIN_FRAMES 2  // a run's first URBs: at least two frames ahead
#define STREAM_START_RESENDS 3        // a late first URB goes out again at most this often
#define STREAM_SWITCH_MARGIN_FRAMES 5 // a switch to another client: five frames ahead
#define STREAM_WORKER_PRIORITY 24
#define NO_DATA_PIPE 0xFF

class CUsbIsoStream;

// One entry of the alternate-setting table (paged pool, tag "USBS").
struct StreamFormatEntry
{
    LIST_ENTRY Links;
    UCHAR AltSetting;
    WAVEFORMATEXTENSIBLE Format;
};

// One transfer: its IRP, URB and data buffer, taken at open from the
// lookaside lists and recycled through the slots until close.
struct IsoTransferContext
{
    PIRP Irp;
    PURB Urb;
    CUsbIsoStream *Stream;
    ULONG Bytes; // of the URB's data
    PVOID Data;
    ULONG Slot; // 0 .. ISO_TRANSFER_SLOTS - 1
    // One of the first URBs of a run (a start, restart or resume): its start
    // frame is taken at submission, and when the bus refuses it as late
    // before any of the run reached the device it is held to go out again
    // instead of counting as played.
    BOOLEAN Leading;
    UCHAR Resends; // times this URB went out again for being late
    // Cancelled before any of it reached the device, to go out again with
    // the run's first URBs (a take-back; send lock).
    BOOLEAN TakenBack;
    // A call the stream makes for the URB under its send lock (the
    // submission, a cancel) and a completion that comes back during it:
    // URB_CALL_* (interlocked; see CUsbIsoStream::CompletionMayRun). Such a
    // completion waits on the stream's list (NextBack, send lock) and runs
    // once the send lock is given back, with the routine it was sent with.
    LONG volatile CallState;
    PIO_COMPLETION_ROUTINE Completion;
    IsoTransferContext *NextBack;
};

// Where a transfer stands against the calls the stream makes for it.
#define URB_CALL_NONE 0       // out at the bus, or not yet sent: a completion runs as it comes
#define URB_CALL_UNDER_WAY 1  // the stream is inside a call for it (submission or cancel)
#define URB_CALL_BACK 2       // it came back during that call: the caller runs its completion
#define URB_CALL_COMPLETING 3 // its completion has begun: no cancel touches the IRP

// A table of transfer slots: the contexts free to take, under the table's
// spin lock. The busy marks beside it change by compare-exchange.
struct IsoSlotTable
{
    KSPIN_LOCK Lock;
    _Guarded_by_(Lock) IsoTransferContext *Free[ISO_TRANSFER_SLOTS];
};

// What an open takes from the client and the descriptors before it commits.
struct StreamOpenShape
{
    UCHAR AltSetting;
    ULONG MsPerUrb;
    ULONG UrbsInFlight;
    ULONG PacketsPerMs;
    ULONG UrbPackets; // packet descriptors every transfer URB has room for
};

// The completion routine of every data URB: the owning stream's OnUrbComplete.
NTSTATUS IsoUrbCompletionRoutine(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext);

class CUsbIsoStream : public IStreamEngineClients, public IStreamEngineDrm, public CStreamEngine
{
  public:
    DECLARE_STD_UNKNOWN();
    CUsbIsoStream(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId);
    ~CUsbIsoStream() override;

    // IStreamEngineClients
    STDMETHODIMP RegisterClient(ULONG ulKey, PWAVEFORMATEXTENSIBLE pFormat, ULONG ulMsPerUrb, ULONG ulUrbsInFlight,
                                PCALLBACK_FUNCTION pfnCallback, PVOID pContext, StreamClientRecord **ppRecord) override;
    STDMETHODIMP UnregisterClient(PVOID pRegistration) override;
    STDMETHODIMP StartClient(PVOID pRegistration, ULONG ulStartFrame, PULONG pulMsPerUrb,
                             IStreamProcessor *pProcessor) override;
    STDMETHODIMP StopClient(PVOID pRegistration, IStreamProcessor *pProcessor) override;
    STDMETHODIMP AcquireClient(PVOID pRegistration, PULONG pulMsPerUrb, PULONG pulFrameNumber) override;
    STDMETHODIMP ReleaseClient(PVOID pRegistration) override;

    // The stream's own operations, continuing the table. Selections, opens,
    // closes, runs, stops, recoveries and restarts hold the engine mutex.
    _Requires_lock_held_(m_EngineMutex) virtual NTSTATUS
        SelectAltSetting(UCHAR ucAltSetting, StreamClientRecord *pClient);
    // Open and close: no URB is out and nothing takes a slot meanwhile.
    _No_competing_thread_ virtual void FreeTransferContexts();
    virtual NTSTATUS AbortPipe();
    _Requires_lock_held_(m_EngineMutex) virtual NTSTATUS RecoverFromError();
    _Requires_lock_held_(m_EngineMutex) virtual NTSTATUS SelectZeroBandwidth();
    _Requires_lock_held_(m_EngineMutex) virtual NTSTATUS RestartStreaming();
    virtual NTSTATUS SendStreamUrb();
    virtual NTSTATUS OnUrbComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, IsoTransferContext *pContext);
    virtual void WorkerThread();
    _Requires_lock_held_(m_EngineMutex) virtual NTSTATUS OpenStream(StreamClientRecord *pClient, PULONG pulFrameNumber);
    _Requires_lock_held_(m_EngineMutex) virtual NTSTATUS CloseStream();
    _Requires_lock_held_(m_EngineMutex) virtual NTSTATUS Run(ULONG ulStartFrame, BOOLEAN bUseStartFrame);
    _Requires_lock_held_(m_EngineMutex) virtual NTSTATUS Stop();
    virtual BOOLEAN IsAltSettingValid(UCHAR ucAltSetting);
    // What an open for a client needs of the device, reserved before a
    // client switch closes the stream, so that a switch the device cannot
    // take leaves the stream as it is; the reservation ends once the open
    // has run, whatever it did. Nothing here.
    _Requires_lock_held_(m_EngineMutex) virtual NTSTATUS ReserveOpenFor(const StreamClientRecord *pClient)
    {
        UNREFERENCED_PARAMETER(pClient);
        return STATUS_SUCCESS;
    }
    _Requires_lock_held_(m_EngineMutex) virtual void EndOpenReserve()
    {
    }

    // IStreamEngineDrm
    STDMETHODIMP SetContentId(ULONG ulContentId) override;

    // The device family tells every engine of each power change (PASSIVE_LEVEL).
    // From a power-down until the return to D0 a transfer error starts no
    // recovery: the device does not answer, and a recovery would cycle its
    // port. A stream that runs through the power-down goes on at D0.
    STDMETHODIMP SetPowerState(DEVICE_POWER_STATE NewState) override;

    // Set-up by the AudioStreaming parsers (PASSIVE_LEVEL).
    NTSTATUS StartEngine(ULONG ulDirection, PUNKNOWN pDevice);
    NTSTATUS AddAltSettingFormat(const WAVEFORMATEXTENSIBLE *pFormat, UCHAR ucAltSetting);
    NTSTATUS FindAltSetting(const WAVEFORMATEXTENSIBLE *pFormat, PUCHAR pucAltSetting);
    NTSTATUS FindNodeById(ULONG ulId, IUacUnit **ppNode);
    // Packets per millisecond of a setting's data endpoint: 1 at full speed,
    // 8 >> (bInterval - 1) at high speed; 0 when the endpoint's interval is
    // not one the streams can serve (0, or above 4) or the device is away.
    ULONG GetPacketsPerMs(UCHAR ucAltSetting);
    // Whether a setting's data endpoint carries the format's largest packet
    // (LargestPacketFrames) at the bus speed in wMaxPacketSize (times the
    // transactions of a high-bandwidth endpoint at high speed). TRUE when
    // nothing can be judged (no device, no data endpoint, an interval no
    // open serves).
    virtual BOOLEAN SettingCarriesFormat(UCHAR ucAltSetting, const WAVEFORMATEXTENSIBLE *pFormat);
    // Frames of the largest packet of a rate that the endpoint carries. A
    // render packet: the nominal frames of a service interval and the one
    // frame more that feedback adds. A capture packet: what the device
    // sends, the nominal frames rounded up to a whole frame (a device sends
    // no more than its endpoint holds; the silence an empty packet stands
    // for is the driver's own and never crosses the bus).
    virtual ULONG LargestPacketFrames(ULONG ulRate, ULONG ulPacketsPerMs)
    {
        ULONG ulPerSecond = ulPacketsPerMs * 1000;
        if (GetDirection() == STREAM_DIRECTION_CAPTURE)
            return (ulRate + ulPerSecond - 1) / ulPerSecond;
        return ulRate / ulPerSecond + 1;
    }
    // Bytes of one frame of a format as a setting's endpoint carries it: the
    // format's block, unless a class sends less of each frame.
    virtual ULONG WireFrameBytes(UCHAR ucAltSetting, const WAVEFORMATEXTENSIBLE *pFormat)
    {
        UNREFERENCED_PARAMETER(ucAltSetting);
        return pFormat->Format.nBlockAlign;
    }
    // Packets per millisecond of a high-speed isochronous endpoint polled
    // every 2^(bInterval-1) microframes; 0 for an interval the streams
    // cannot serve.
    static ULONG HighSpeedPacketsPerMs(UCHAR ucInterval)
    {
        return ucInterval >= 1 && ucInterval <= 4 ? 8u >> (ucInterval - 1) : 0;
    }
    ULONG GetCurrentFrameNumber();
    ULONG GetTerminalNodeId() const
    {
        return m_ulTerminalNodeId;
    }
    ULONG GetStreamTerminalId() const override
    {
        return m_ulTerminalNodeId;
    }

    // What the tests read of the stream (PASSIVE_LEVEL, under the engine
    // mutex).
    StreamClientRecord *GetOpenClient()
    {
        CMutexLockScope hold(&m_EngineMutex);
        return m_pOpenClient;
    }
    StreamClientRecord *GetCurrentClient()
    {
        CMutexLockScope hold(&m_EngineMutex);
        return m_pCurrentClient;
    }
    LONG GetOutstandingUrbs() const
    {
        return m_lOutstandingUrbs;
    }
    PKTHREAD GetWorkerThread() const
    {
        return m_pWorkerThread;
    }
    // Leading URBs held to go out again (their slots out of use meanwhile).
    ULONG GetHeldUrbs();
    // Bytes of the stream's runs that never reached the device for a late
    // start (late packets behind data the device already took, held URBs
    // given back without going out again), since the stream was made.
    ULONGLONG GetStartBytesLost() const;

    // The first step of every completion routine of the stream's transfers.
    // FALSE: the transfer came back inside a call the stream made for it
    // under its send lock (its submission, a cancel): the routine returns
    // STATUS_MORE_PROCESSING_REQUIRED at once, and the caller runs it again
    // once the send lock is given back. TRUE: its completion runs now.
    static BOOLEAN CompletionMayRun(IsoTransferContext *pContext);

  protected:
    // The device's USB access point; released by the caller. NULL when the
    // stream has no device.
    IUsbDeviceIo *QueryDeviceIo();

    // Events: event 2 to every client, and any event record.
    void SendFormatChange(StreamClientRecord *pClient, BOOLEAN bReopened);
    void NotifyClients(StreamEngineEvent *pEvent);
    // The current client as the stream's transfers read it (the records of
    // their events), without the engine mutex: it is still while any
    // transfer is out.
    StreamClientRecord *TransferClient() const
    {
        _Benign_race_begin_
        return m_pCurrentClient;
        _Benign_race_end_
    }

    // Opens (PASSIVE_LEVEL, engine mutex held). PrepareOpen checks the
    // client's format, finds its setting and the setting's packets per
    // millisecond without changing the stream. BeginOpen moves the stream
    // from closed to open (STATUS_INSUFFICIENT_RESOURCES when it is not
    // closed, nothing changed) and takes the lookaside lists, the transfer
    // contexts and the 40 ms buffer; on failure everything is undone.
    // UndoOpen gives back what BeginOpen took; FinishOpen clears the ring
    // positions and the URB count and answers the current frame number.
    NTSTATUS PrepareOpen(StreamClientRecord *pClient, StreamOpenShape *pShape);
    NTSTATUS BeginOpen(const StreamOpenShape *pShape, ULONG ulDataBytes, ULONG ulRingBytes, ULONG ulRingTag);
    void UndoOpen();
    void FinishOpen(PULONG pulFrameNumber);
    // The transfer contexts of an open, into the free slots (data contexts in
    // slots 0-9 here; a class with more kinds of transfer adds its own).
    _No_competing_thread_ virtual NTSTATUS AllocateTransferContexts();

    // SELECT_INTERFACE of a setting of the engine's interface: the interface
    // record is kept and the data pipe chosen (the last pipe whose direction
    // is the given one). The active-stream count and any class request are
    // the caller's.
    NTSTATUS SelectInterfaceSetting(UCHAR ucAltSetting, BOOLEAN bDataIn);
    USBD_PIPE_HANDLE DataPipeHandle() const;
    // Whether the selected data pipe takes the packets per millisecond the
    // open shaped the stream's URBs for.
    BOOLEAN DataPipeFitsShape();
    // The endpoint descriptors of one setting, in order: those between its
    // interface descriptor and the next one. pAfter NULL gives the first.
    static PUSB_ENDPOINT_DESCRIPTOR NextSettingEndpoint(PUSB_CONFIGURATION_DESCRIPTOR pConfig,
                                                        PUSB_INTERFACE_DESCRIPTOR pInterface, PVOID pAfter);
    PUSB_INTERFACE_DESCRIPTOR FindStreamingSetting(PUSB_CONFIGURATION_DESCRIPTOR pConfig, UCHAR ucAltSetting);
    // The isochronous data endpoint of a setting of the stream's direction
    // (the last one; an explicit feedback endpoint is none), NULL when none.
    PUSB_ENDPOINT_DESCRIPTOR FindDataEndpoint(PUSB_CONFIGURATION_DESCRIPTOR pConfig, UCHAR ucAltSetting);

    // Transfer contexts and slots.
    NTSTATUS AllocTransferContext(IsoTransferContext **ppContext);
    void FreeTransferContext(IsoTransferContext *pContext);
    IsoTransferContext *TakeTransferSlot();
    void ReturnTransferSlot(IsoTransferContext *pContext);
    BOOLEAN HasFreeSlot();
    // A data slot and the data pipe for the next URB: STATUS_BUFFER_TOO_SMALL
    // when every slot is out, STATUS_INVALID_DEVICE_STATE (the slot given
    // back) when the stream has no data pipe.
    NTSTATUS TakeDataSlot(IsoTransferContext **ppContext, USBD_PIPE_HANDLE *phPipe);
    // A slot table (the data URBs' or another kind's): the first free slot
    // among the open's URBs in flight is marked busy and its context given,
    // NULL when none is free; a context given back frees its slot and its IRP
    // is made ready again. Each under the table's lock.
    IsoTransferContext *TakeSlot(IsoSlotTable *pTable, IsoTransferContext *volatile *ppBusy);
    static void ReturnSlot(IsoSlotTable *pTable, IsoTransferContext *volatile *ppBusy, IsoTransferContext *pContext);

    // The submission skeleton. BuildIsoUrb zeroes and fills the URB of a
    // context for a pipe (packets, buffer, flags, start frame: explicit start
    // frames advance by m_nMsPerUrb unless the flags ask for ASAP or the stream
    // does not use them; the run's first URBs are marked leading); the caller
    // writes the packet table and the transfer length. SubmitTransfer
    // prepares the IRP, counts the URB out and sends it; a leading URB's
    // start frame is moved on first, when the bus's frame has come so close
    // that the URB would reach the bus late (the frames of the URBs after it
    // move on with it).
    _Requires_lock_held_(m_SendLock) void BuildIsoUrb(IsoTransferContext *pContext, USBD_PIPE_HANDLE hPipe,
                                                      ULONG ulFlags, ULONG ulPackets);
    _Requires_lock_held_(m_SendLock) NTSTATUS SubmitTransfer(IUsbDeviceIo *pIo, IsoTransferContext *pContext,
                                                             PIO_COMPLETION_ROUTINE pfnCompletion);
    _Requires_lock_held_(m_SendLock) void KeepStartFrameAhead(IUsbDeviceIo *pIo, IsoTransferContext *pContext);
    // Gives the send lock back; then the completions of transfers that came
    // back inside calls made under it run, in the order they came back, at
    // DISPATCH_LEVEL as the bus's would; then the IRQL returns to `irql`. A
    // completion may take the send lock and submit: none runs while a call
    // made under the lock is still under way. Whoever submits or cancels
    // under the send lock gives it back so.
    _Releases_lock_(m_SendLock) void ReleaseSendLock(KIRQL irql);
    // The end of a call made for a transfer under the send lock: one that
    // came back during it waits on the list for ReleaseSendLock.
    _Requires_lock_held_(m_SendLock) void EndCall(IsoTransferContext *pContext);
    // A render completion's first step (DISPATCH_LEVEL), before it counts
    // the URB's bytes played. The first packet the device takes marks the
    // run as going. A leading URB that the bus refused as late, every packet
    // of it, while no later data of the run has reached the device is held
    // (with its slot, counted back) and TRUE is answered: the caller then
    // only returns STATUS_MORE_PROCESSING_REQUIRED. The run's other URBs out
    // at the bus are taken back when none of their frames has begun (each is
    // cancelled and held as it comes back unplayed); while any URB is held,
    // data URBs built are held instead of sent. Once every data URB of the
    // run is held, they go out again, in stream order, from a new start frame
    // ahead of the bus's (a late URB at most STREAM_START_RESENDS times).
    // Data cannot go out again once later data reached the device: held URBs
    // before it then count as played (CountPlayed) and lost, and the packets
    // of a leading URB that did not reach the device (late, or cancelled by
    // a take-back) behind data the device took are lost to the start, counted
    // played and lost as well, with no transfer error (*pStatus and the
    // packets' statuses are cleared). Every lost byte is traced and counted
    // (LoseStartBytes). A late packet once the run is going stays a transfer
    // error.
    BOOLEAN HoldLateStart(IsoTransferContext *pContext, NTSTATUS *pStatus);
    // Held URBs back to their slots, counted played and lost (every URB out
    // is back).
    void DropHeldUrbs();
    void ReleaseHeldUrbs(IsoTransferContext **ppHeld, ULONG ulHeld);
    // A URB of the run's start held, in stream order (by start frame), its
    // slot kept; FALSE when the list is full.
    _Requires_lock_held_(m_SendLock) BOOLEAN HoldUrb(IsoTransferContext *pContext);
    // Once every data URB of the run is held (none out at the bus), they go
    // out again in stream order from the frame after the last one given to
    // the bus (the submission moves it ahead of the bus's own).
    _Requires_lock_held_(m_SendLock) void ResendWhenAllHeld(IUsbDeviceIo *pIo);
    // The run's URBs out at the bus whose frames have not begun, cancelled
    // to go out again with `pHeld` (just held): none when a URB after it may
    // have reached the device already.
    _Requires_lock_held_(m_SendLock) void TakeBackRun(IUsbDeviceIo *pIo, IsoTransferContext *pHeld);
    // Bytes of the run that will never reach the device: a trace line and
    // the count (GetStartBytesLost).
    void LoseStartBytes(ULONG ulBytes);
    // A render URB's bytes of the wire that will not go out again: the
    // clients count them played. Nothing here (capture holds nothing).
    virtual void CountPlayed(ULONG ulBytes);

    // The completion skeleton after a class's own first step: the context
    // back to its slot, the error flag or the inline resubmission, the count.
    // Always STATUS_MORE_PROCESSING_REQUIRED (the IRP stays with the stream).
    NTSTATUS CompleteDataUrb(IsoTransferContext *pContext, NTSTATUS status);
    // Counting URBs out and back (count lock and all-back event).
    void CountUrbOut();
    void CountUrbBack();
    void ResetUrbCount();
    // The count's changes, count lock held: there the all-back event follows
    // the count. They answer the new count; readers outside the lock read it
    // interlocked (WaitForAllBack).
    _Requires_lock_held_(m_CountLock) LONG AddToUrbCount(LONG lDelta);
    _Requires_lock_held_(m_CountLock) void ZeroUrbCount();
    // Waits until every URB is back (without time-out); URBs a late start
    // held go back to their slots then, counted played.
    NTSTATUS WaitForAllBack();
    // The next transfers start STREAM_START_MARGIN_FRAMES from the bus's
    // current frame (a restart, a recovery, a resume at D0), as the first
    // URBs of a run.
    void StartFromNow();
    // The next m_nUrbsInFlight URBs are the first of a run (leading).
    _Requires_lock_held_(m_SendLock) void LeadNextUrbs()
    {
        m_ulLeadingUrbs = m_nUrbsInFlight;
        SetRunGoing(FALSE);
    }
    // The run-going flag changes only here, under the send lock.
    _Requires_lock_held_(m_SendLock) void SetRunGoing(BOOLEAN bGoing)
    {
        InterlockedExchange(&m_lRunGoing, bGoing ? 1 : 0);
    }
    // The held URBs taken out of the list (at most ISO_TRANSFER_SLOTS), in
    // stream order; answers how many.
    _Requires_lock_held_(m_SendLock) ULONG TakeHeldUrbs(IsoTransferContext **ppHeld);
    // Data slots taken (out at the bus, completing or held).
    ULONG BusySlotCount();
    // Sends URBs until m_nUrbsInFlight are out or every slot is (the stream's
    // first transfers of a run, restart or resume).
    NTSTATUS SendUrbsInFlight();
    // The ring's buffer and size set (open), its buffer taken out to be freed
    // (close), its positions back to 0; each under the ring lock.
    void SetRingBuffer(PUCHAR pBuffer, ULONG ulSize);
    PUCHAR TakeRingBuffer();
    void ResetRingPositions();
    // The resubmit guard: while no error is pending, refill the free slots.
    void ResubmitAfterCompletion();
    // Marks a transfer error (once) and wakes the worker.
    void SignalTransferError();
    // Recovery steps that find the device powered down (or on its way down)
    // leave the error pending for the return to D0, which wakes the worker
    // for it: TRUE when they are to stop there.
    BOOLEAN LeaveErrorForPowerUp();
    BOOLEAN IsRunning() const
    {
        return m_StreamState == STREAM_STATE_RUNNING;
    }

    // The ring of an open (the 40 ms buffer): the capture classes fill it and
    // hand it out under the ring lock as their URBs complete. Its buffer and
    // size change at open and close, its positions at open and restart, also
    // under that lock.
    KSPIN_LOCK m_CaptureRingLock;
    _Guarded_by_(m_CaptureRingLock) PUCHAR m_pRingBuffer;
    _Guarded_by_(m_CaptureRingLock) ULONG m_ulRingSize;
    _Guarded_by_(m_CaptureRingLock) ULONG m_ulRingRead;
    _Guarded_by_(m_CaptureRingLock) ULONG m_ulRingWrite;
    PUNKNOWN m_pDevice; // the device object's IUnknown, without a reference
    ULONG m_ulTerminalNodeId;
    LIST_ENTRY m_AltSettings;
    ULONG m_nPacketsPerMs;
    ULONG m_nMsPerUrb;
    ULONG m_nUrbsInFlight;
    ULONG m_nSamplesPerPacket;
    BOOLEAN volatile m_bDeviceRemoved;
    PUSBD_INTERFACE_INFORMATION m_pInterfaceInfo; // non-paged, tag "URB "
    UCHAR m_ucDataPipe;
    _Guarded_by_(m_SendLock) ULONG m_nStartFrame;
    _Guarded_by_(m_SendLock) BOOLEAN m_bUseStartFrame;
    _Guarded_by_(m_SendLock) ULONG m_ulLeadingUrbs; // first URBs of the run still to be built
    // The run's URBs held to go out again (refused as late before later
    // data reached the device, taken back, or built while others are held),
    // in stream order (by start frame).
    _Guarded_by_(m_SendLock) IsoTransferContext *m_HeldUrbs[ISO_TRANSFER_SLOTS];
    _Guarded_by_(m_SendLock) ULONG m_ulHeldUrbs;
    // Once the run is going: the start frame of the last URB, in stream
    // order, of which the device took a packet. Held URBs before it can no
    // longer go out in order; a URB after it still can.
    _Guarded_by_(m_SendLock) ULONG m_ulTakenFrame;
    // Transfers that came back inside a call made under the send lock, in
    // the order they came back (first, last): ReleaseSendLock runs them.
    _Guarded_by_(m_SendLock) IsoTransferContext *m_pFirstBack;
    _Guarded_by_(m_SendLock) IsoTransferContext *m_pLastBack;
    _Interlocked_ LONG64 volatile m_llStartBytesLost;
    // 1 once a packet of the run reached the device: set under the send lock
    // (SetRunGoing), read interlocked by every completion.
    _Guarded_by_(m_SendLock) LONG volatile m_lRunGoing;
    KSPIN_LOCK m_SendLock;
    _Interlocked_ LONG volatile m_lOutstandingUrbs; // changed only by AddToUrbCount and ZeroUrbCount
    _Interlocked_ LONG volatile m_lTransferError;
    KSPIN_LOCK m_CountLock;
    KEVENT m_AllBackEvent;    // notification, signalled while no URB is out
    KEVENT m_TerminateEvent;  // notification
    KEVENT m_ThreadGoneEvent; // notification
    KEVENT m_KickEvent;       // synchronization
    _Guarded_by_(m_EngineMutex) StreamClientRecord *m_pCurrentClient;
    _Guarded_by_(m_EngineMutex) StreamClientRecord *m_pOpenClient;
    _Interlocked_ IsoTransferContext *volatile m_BusySlots[ISO_TRANSFER_SLOTS];
    IsoSlotTable m_Slots; // the data URBs' contexts
    NPAGED_LOOKASIDE_LIST m_UrbLookaside;
    NPAGED_LOOKASIDE_LIST m_ContextLookaside;
    NPAGED_LOOKASIDE_LIST m_DataLookaside;
    BOOLEAN m_bLookasidesLive;
    PKTHREAD m_pWorkerThread;
    PCALLBACK_OBJECT m_pCyclicControlCallback;
    // Interlocked: 1 from a power-down until the return to D0; and 1 while
    // the transfers a power-down failed wait to be sent again at D0.
    _Interlocked_ LONG volatile m_lPoweredDown;
    _Interlocked_ LONG volatile m_lResumeAtPowerUp;

  private:
    void DeleteLookasideLists();
    BOOLEAN CountsAsGone(NTSTATUS status);
    void AddStartProcessor(StreamClientRecord *pRecord, IStreamProcessor *pProcessor);
    NTSTATUS RemoveStopProcessor(StreamClientRecord *pRecord, IStreamProcessor *pProcessor);
    _Requires_lock_held_(m_EngineMutex) NTSTATUS StopLocked(PVOID pRegistration, IStreamProcessor *pProcessor);
    _Requires_lock_held_(m_EngineMutex) void RunSwitchedClient(StreamClientRecord *pTop, ULONG ulFrame);
    // Worker, engine mutex held: the transfers of a stream that ran through
    // a power-down go out again, from two frames ahead, as a run sends them.
    _Requires_lock_held_(m_EngineMutex) NTSTATUS ResumeAfterPowerUp();
};
