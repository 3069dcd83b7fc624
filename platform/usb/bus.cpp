// The virtual hub's bus driver and host controller.
//
// The bus driver owns one PDO per port and answers the internal device-control
// requests sent down to it. Every accepted transfer becomes a Transfer record
// on the port's pending list. The port's host-controller timer and DPC (the
// schedule) run at the next event of any pending transfer: an isochronous
// packet's (micro)frame, where the packet moves between the device and the
// transfer buffer, or a transfer's completion time (a control transfer a few
// frames on, an isochronous one after the (micro)frame of its last packet).
// Idle time costs nothing. Completions run from that DPC at DISPATCH_LEVEL, in
// order of their times; refused requests complete inside the submit call,
// accepted ones only where PortOptions::inCallPerMille draws it for one that
// fails before it moves.
//
// Locking: Impl::lock (a spin lock) guards the pending list, every Transfer
// field but the packets of one in service, the pipes and the port state. It is
// never held while the device or a completion routine runs. A transfer is
// completed by exactly one owner: the schedule (after clearing the IRP's
// cancel routine), or the cancel routine, which leaves a transfer whose
// packets the schedule is moving (`inService`) for the schedule to finish. A
// completion DPC may run on another processor between any two platform calls
// of a submitting thread; nothing here relies on the order.
#include "bus.h"

#include "../io/io_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>

namespace standin::usb
{
namespace
{
using detail::Sprintf;
using verifier::Fail;
using verifier::Fault;

constexpr ULONGLONG kMicroframe = kMs / 8;

struct Pipe
{
    uint8_t interfaceNumber = 0;
    uint8_t address = 0;
    uint8_t type = 0; // USB_ENDPOINT_TYPE_*
    uint32_t maxPacket = 0;
    uint8_t bInterval = 0;
    ULONGLONG period = kMs; // between service opportunities
    bool valid = true;
    bool halted = false;
    ULONGLONG nextSlot = 0; // where an ASAP transfer continues
    ULONGLONG lastDue = 0;  // completions on a pipe keep their order
};

enum class Kind
{
    Fixed,       // outcome decided at submission
    Control,     // IN data from the device's reply
    InterruptIn, // waits for data from the device
    Iso,
    Idle,
};

enum class State
{
    Pending,
    Finishing,
};
} // namespace

constexpr ULONGLONG kNever = ~0ULL;

struct Transfer
{
    Port::Impl *port = nullptr;
    PIRP irp = nullptr;
    PURB urb = nullptr; // null for the idle request
    Kind kind = Kind::Fixed;
    State state = State::Pending;
    Pipe *pipe = nullptr;
    ULONGLONG due = kNever; // when the schedule completes it
    bool cancelled = false; // its cancel routine ran: the IRP's cancel routine is gone
    bool inService = false; // the schedule (or a poll) works on it with the lock dropped
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
    bool forced = false; // status set by removal, abort, cancel or suspend: no more work with the device
    std::vector<uint8_t> inData;
    bool hasData = false;
    // Isochronous: the start of each packet's (micro)frame, whether it had
    // begun at submission, the first packet not yet moved, the completion time
    // once all are, and a stall met on the way.
    std::vector<ULONGLONG> slots;
    std::vector<bool> late;
    ULONG next = 0;
    ULONGLONG completeAt = 0;
    USBD_STATUS halt = USBD_STATUS_SUCCESS;
    // OUT data: its buffer and checksum at submission.
    const uint8_t *outBuffer = nullptr;
    ULONG outLength = 0;
    uint64_t outSum = 0;
    bool idleCalled = false; // the bus called this idle request's callback
    // An aborted transfer: the abort request that completes after it; an
    // abort request: what it waits for.
    std::shared_ptr<struct AbortWait> abortWait;
    std::shared_ptr<struct AbortWait> abortOf;
    int64_t logSeq = -1;
};

// An abort request waits for the transfers it aborts (each may be finishing
// on another processor): it becomes due when the last of them has completed
// and its own submission is done. Guarded by Impl::lock.
struct AbortWait
{
    Transfer *abort = nullptr; // null once the abort request is gone
    int left = 0;
};

struct Port::Impl
{
    std::shared_ptr<Device> device;
    PortOptions opt;
    PDEVICE_OBJECT pdo = nullptr;
    KSPIN_LOCK lock = 0;
    bool connected = true;
    bool removed = false; // IRP_MN_REMOVE_DEVICE received
    bool high = false;
    ULONGLONG origin = 0; // virtual time at which frame opt.initialFrame began
    std::list<Transfer *> pending;
    std::vector<std::unique_ptr<Pipe>> pipes;
    std::map<PVOID, Pipe *> handles;
    std::vector<uint8_t> deviceDescriptor, configuration;
    uintptr_t configHandle = 0;
    uintptr_t nextToken = 0x5000;
    std::vector<PortStatusAnswer> script;
    int resets = 0, cycles = 0;
    LONG interfaceRefs = 0;
    std::vector<TransferRecord> log;
    int64_t logBase = 0;
    bool logIso = false;
    // The schedule: its timer is due at hcDue (kNever: not set).
    KTIMER hcTimer;
    KDPC hcDpc;
    ULONGLONG hcDue = kNever;
    bool hcRunning = false, hcAgain = false;
    std::vector<Transfer *> hcBatch, hcDone; // the schedule's work lists, kept for their capacity
    // Power.
    DEVICE_POWER_STATE power = PowerDeviceD0;
    bool suspended = false;
    bool wakeArmed = false;
    PIRP waitWake = nullptr;
    KTIMER idleTimer;
    KDPC idleDpc;
    int idleCalls = 0;
    KTIMER unplugTimer;
    KDPC unplugDpc;
    uint32_t rng = 1;
    uint64_t inCallRng = 1;
    std::map<uint8_t, IsoUrbFault> isoFaults; // by endpoint address; nth counts down
    std::map<uint8_t, USBD_STATUS> inFaults;  // interrupt or bulk IN: the next transfer's error

    // --- time ---
    int64_t Frame64(ULONGLONG t) const
    {
        return (int64_t)(t - origin) / (int64_t)kMs;
    }
    ULONG Frame32() const
    {
        return (ULONG)(opt.initialFrame + (ULONG)Frame64(Now()));
    }
    // Start of a 32-bit frame number, taken as the nearest to the current frame.
    int64_t FrameStart(ULONG frame) const
    {
        int64_t delta = (LONG)(frame - Frame32());
        return (int64_t)origin + (Frame64(Now()) + delta) * (int64_t)kMs;
    }
    ULONGLONG SlotLength() const
    {
        return high ? kMicroframe : kMs;
    }
    // When the schedule runs for a packet whose (micro)frame begins at
    // `slot`: then, or with PacketTiming::Frame at the start of the frame
    // that holds it or the next (a completion comes first).
    ULONGLONG SlotEvent(ULONGLONG slot) const
    {
        if (opt.packetTiming == PacketTiming::Microframe || slot <= origin)
            return slot;
        return origin + (slot - origin + kMs - 1) / kMs * kMs;
    }

    // --- log ---
    int64_t Record(const TransferRecord &r)
    {
        log.push_back(r);
        return logBase + (int64_t)log.size() - 1;
    }
    TransferRecord *Logged(int64_t seq)
    {
        if (seq < logBase || seq - logBase >= (int64_t)log.size())
            return nullptr;
        return &log[(size_t)(seq - logBase)];
    }

    // --- pipes ---
    Pipe *FindPipe(PVOID handle)
    {
        auto it = handles.find(handle);
        return it == handles.end() ? nullptr : it->second;
    }
    PVOID NewToken()
    {
        nextToken += 0x10;
        return reinterpret_cast<PVOID>(nextToken);
    }

    bool CanWake() const
    {
        return configuration.size() >= 9 && (configuration[7] & 0x20) != 0;
    }

    // Lock held: the schedule runs at `when` at the latest.
    void KickLocked(ULONGLONG when);
    // Lock held: whether a transfer that fails before it moves completes
    // inside its submit call (PortOptions::inCallPerMille).
    bool InCallLocked()
    {
        if (!opt.inCallPerMille)
            return false;
        inCallRng ^= inCallRng << 13;
        inCallRng ^= inCallRng >> 7;
        inCallRng ^= inCallRng << 17;
        return inCallRng % 1000 < opt.inCallPerMille;
    }
    // Lock held: the transfer completes with this status at once, without
    // more work with the device.
    void ForceLocked(Transfer *t, NTSTATUS status, USBD_STATUS urbStatus);
    // Lock held: whether the schedule may complete `t` now (it takes the
    // IRP's cancel routine away); false leaves it to its cancel routine or to
    // the end of its service.
    bool ClaimLocked(Transfer *t);
    // Lock held: one transfer the abort waits for is done.
    void ReleaseAbortLocked(const std::shared_ptr<AbortWait> &wait);
    void RunSchedule();
    // Moves the packets of the transfers in service whose (micro)frame has
    // begun, in the order of their (micro)frames (lock not held).
    void Service(const std::vector<Transfer *> &batch, ULONGLONG now);
    void Disconnect();
    void Poll(Pipe *pipe);
    void Finish(Transfer *t);
    // Marks the IRP pending and queues the transfer with its cancel routine;
    // it completes at `due` (0: not yet known; an isochronous transfer
    // completes once its packets have moved). The transfer may be finished
    // already when this returns (a cancelled IRP): callers must not touch it
    // afterwards.
    NTSTATUS Pend(Transfer *t, ULONGLONG due);
    // Power.
    void Suspend(DEVICE_POWER_STATE state);
    void Resume();
    NTSTATUS WaitWake(PIRP irp);
    // Takes the pending wait-wake IRP away from its cancel routine (null when none).
    PIRP TakeWaitWakeLocked();
    void CompleteWaitWake(PIRP irp, NTSTATUS status);
    // The callback of the pending idle request, marked called; false when none.
    bool TakeIdleCallback(bool onlyOnce, USB_IDLE_CALLBACK *callback, PVOID *context, Transfer **request);
    // Calls a pending idle request's callback on a worker thread; the
    // request stays pending until the callback returns.
    void CallIdleCallback(bool onlyOnce);
};

namespace
{
// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------
NTSTATUS IrpStatusFor(USBD_STATUS s)
{
    if (USBD_SUCCESS(s))
        return STATUS_SUCCESS;
    if (s == USBD_STATUS_CANCELED)
        return STATUS_CANCELLED;
    if (s == USBD_STATUS_DEVICE_GONE)
        return STATUS_DEVICE_NOT_CONNECTED;
    if (s == USBD_STATUS_INVALID_PARAMETER || s == USBD_STATUS_INVALID_PIPE_HANDLE ||
        s == USBD_STATUS_INVALID_URB_FUNCTION)
        return STATUS_INVALID_PARAMETER;
    return STATUS_UNSUCCESSFUL;
}

Port::Impl *ImplOf(PDEVICE_OBJECT pdo)
{
    return *static_cast<Port::Impl **>(pdo->DeviceExtension);
}

NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes a URB inside the submit call: a refusal, or a request answered at
// once. The IRP's status is the one the URB status maps to, unless one is given.
NTSTATUS CompleteUrbNow(Port::Impl *p, PIRP irp, PURB urb, USBD_STATUS s, int64_t seq,
                        NTSTATUS irpStatus = STATUS_SUCCESS)
{
    urb->UrbHeader.Status = s;
    NTSTATUS status = irpStatus != STATUS_SUCCESS ? irpStatus : IrpStatusFor(s);
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    if (TransferRecord *r = p->Logged(seq))
    {
        r->completed = Now();
        r->status = status;
        r->urbStatus = s;
    }
    KeReleaseSpinLock(&p->lock, irql);
    return CompleteNow(irp, status);
}

PUCHAR TransferBuffer(PVOID buffer, PMDL mdl)
{
    if (buffer)
        return static_cast<PUCHAR>(buffer);
    if (mdl)
        return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return nullptr;
}

// The interface descriptor (number, alternate setting) of a configuration and
// the endpoint descriptors that belong to it.
struct InterfaceView
{
    const USB_INTERFACE_DESCRIPTOR *descriptor = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR *> endpoints;
};

std::optional<InterfaceView> FindInterface(const std::vector<uint8_t> &config, uint8_t number, uint8_t alt)
{
    size_t pos = 0;
    const USB_INTERFACE_DESCRIPTOR *found = nullptr;
    InterfaceView view;
    while (pos + 2 <= config.size())
    {
        uint8_t len = config[pos], type = config[pos + 1];
        if (len < 2 || pos + len > config.size())
            break;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && len >= sizeof(USB_INTERFACE_DESCRIPTOR))
        {
            if (found)
                break;
            auto d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR *>(&config[pos]);
            if (d->bInterfaceNumber == number && d->bAlternateSetting == alt)
                found = view.descriptor = d;
        }
        else if (found && type == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
                 view.endpoints.size() < found->bNumEndpoints)
            view.endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR *>(&config[pos]));
        pos += len;
    }
    if (!found)
        return std::nullopt;
    return view;
}

// A checksum of an OUT transfer buffer, taken at submission and at
// completion: FNV-1a steps over 8-byte words in four interleaved lanes (a
// long stream's buffers pass through it twice, so it must not cost more
// than the copy the device makes), the bytes past the last whole word in
// the first lane, the lanes folded at the end. A change of any one word
// always changes its lane, since each step is a bijection of the lane.
uint64_t Checksum(const uint8_t *data, ULONG length)
{
    const uint64_t prime = 0x100000001B3ull;
    uint64_t lane[4] = {0xCBF29CE484222325ull, 0x84222325CBF29CE4ull, 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full};
    ULONG i = 0;
    for (; i + 32 <= length; i += 32)
        for (int k = 0; k < 4; ++k)
        {
            uint64_t w;
            memcpy(&w, data + i + 8 * k, sizeof w);
            lane[k] = (lane[k] ^ w) * prime;
        }
    for (; i + 8 <= length; i += 8)
    {
        uint64_t w;
        memcpy(&w, data + i, sizeof w);
        lane[0] = (lane[0] ^ w) * prime;
    }
    for (; i < length; ++i)
        lane[0] = (lane[0] ^ data[i]) * prime;
    uint64_t h = length;
    for (int k = 0; k < 4; ++k)
        h = (h ^ lane[k]) * prime;
    return h;
}

// Keeps the checksum of a transfer's OUT data, when it has some.
void KeepOutBuffer(Transfer *t)
{
    PURB urb = t->urb;
    if (!t->port->opt.checkOutBuffers || !urb)
        return;
    PVOID buffer = nullptr;
    PMDL mdl = nullptr;
    ULONG length = 0;
    switch (urb->UrbHeader.Function)
    {
    case URB_FUNCTION_ISOCH_TRANSFER:
        if (!t->pipe || USB_ENDPOINT_DIRECTION_IN(t->pipe->address))
            return;
        buffer = urb->UrbIsochronousTransfer.TransferBuffer;
        mdl = urb->UrbIsochronousTransfer.TransferBufferMDL;
        length = urb->UrbIsochronousTransfer.TransferBufferLength;
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        if (USBD_TRANSFER_DIRECTION(urb->UrbBulkOrInterruptTransfer.TransferFlags) == USBD_TRANSFER_DIRECTION_IN)
            return;
        buffer = urb->UrbBulkOrInterruptTransfer.TransferBuffer;
        mdl = urb->UrbBulkOrInterruptTransfer.TransferBufferMDL;
        length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        break;
    case URB_FUNCTION_CONTROL_TRANSFER:
        if (USBD_TRANSFER_DIRECTION(urb->UrbControlTransfer.TransferFlags) == USBD_TRANSFER_DIRECTION_IN)
            return;
        buffer = urb->UrbControlTransfer.TransferBuffer;
        mdl = urb->UrbControlTransfer.TransferBufferMDL;
        length = urb->UrbControlTransfer.TransferBufferLength;
        break;
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        if (USBD_TRANSFER_DIRECTION(urb->UrbControlVendorClassRequest.TransferFlags) == USBD_TRANSFER_DIRECTION_IN)
            return;
        buffer = urb->UrbControlVendorClassRequest.TransferBuffer;
        mdl = urb->UrbControlVendorClassRequest.TransferBufferMDL;
        length = urb->UrbControlVendorClassRequest.TransferBufferLength;
        break;
    default:
        return;
    }
    const uint8_t *data = TransferBuffer(buffer, mdl);
    if (!data || !length)
        return;
    t->outBuffer = data;
    t->outLength = length;
    t->outSum = Checksum(data, length);
}

// ---------------------------------------------------------------------------
// The schedule's DPC and the cancel routines
// ---------------------------------------------------------------------------
void HostControllerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<Port::Impl *>(context)->RunSchedule();
}

void CancelTransfer(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto *t = static_cast<Transfer *>(irp->Tail.Overlay.DriverContext[0]);
    Port::Impl *p = t->port;
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    t->cancelled = true;
    bool now = !t->inService;
    if (now)
    {
        p->pending.remove(t);
        t->state = State::Finishing;
        t->forced = true;
        t->status = STATUS_CANCELLED;
        t->urbStatus = USBD_STATUS_CANCELED;
    }
    else
        p->ForceLocked(t, STATUS_CANCELLED, USBD_STATUS_CANCELED); // finished when its service ends
    KeReleaseSpinLock(&p->lock, irql);
    if (now)
        p->Finish(t);
}

void CancelWaitWake(PDEVICE_OBJECT pdo, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port::Impl *p = ImplOf(pdo);
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    if (p->waitWake == irp)
        p->waitWake = nullptr;
    KeReleaseSpinLock(&p->lock, irql);
    p->CompleteWaitWake(irp, STATUS_CANCELLED);
}

void IdleTimerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<Port::Impl *>(context)->CallIdleCallback(true);
}

void UnplugDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<Port::Impl *>(context)->Disconnect();
}

// ---------------------------------------------------------------------------
// The bus interface
// ---------------------------------------------------------------------------
void BusReference(PVOID context)
{
    InterlockedIncrement(&static_cast<Port::Impl *>(context)->interfaceRefs);
}
void BusDereference(PVOID context)
{
    auto *p = static_cast<Port::Impl *>(context);
    if (InterlockedDecrement(&p->interfaceRefs) < 0)
        Fail(Fault::ObjectMisuse, "USB bus interface dereferenced more often than referenced");
}
void BusGetVersion(PVOID, PUSBD_VERSION_INFORMATION info, PULONG caps)
{
    if (info)
    {
        info->USBDI_Version = 0x600;
        info->Supported_USB_Version = 0x200;
    }
    if (caps)
        *caps = 0;
}
NTSTATUS BusQueryTime(PVOID context, PULONG frame)
{
    auto *p = static_cast<Port::Impl *>(context);
    if (p->opt.queryBusTimeFails)
        return STATUS_UNSUCCESSFUL;
    if (frame)
        *frame = p->Frame32();
    return STATUS_SUCCESS;
}
NTSTATUS BusSubmitIsoOut(PVOID, PURB)
{
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS BusQueryInformation(PVOID, ULONG, PVOID, PULONG, PULONG)
{
    return STATUS_NOT_SUPPORTED;
}
BOOLEAN BusIsHighSpeed(PVOID context)
{
    auto *p = static_cast<Port::Impl *>(context);
    return p->opt.reportHighSpeed.value_or(p->high) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// URBs
// ---------------------------------------------------------------------------
Transfer *NewTransfer(Port::Impl *p, PIRP irp, PURB urb, Kind kind, int64_t seq)
{
    auto *t = new Transfer();
    t->port = p;
    t->irp = irp;
    t->urb = urb;
    t->kind = kind;
    t->logSeq = seq;
    return t;
}

NTSTATUS SubmitControl(Port::Impl *p, PIRP irp, PURB urb, const Setup &setup, PUCHAR buffer, ULONG length,
                       int64_t seq)
{
    if (length && !buffer)
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    bool in = (setup.bmRequestType & 0x80) != 0;
    ControlReply reply = p->device->Control(setup, in ? nullptr : buffer);
    Transfer *t = NewTransfer(p, irp, urb, Kind::Control, seq);
    ULONGLONG due = (ULONGLONG)p->FrameStart(p->Frame32() + p->opt.controlLatencyFrames + reply.extraFrames);
    switch (reply.kind)
    {
    case ControlReply::Kind::Data:
        t->inData = std::move(reply.data);
        t->hasData = in;
        break;
    case ControlReply::Kind::Stall:
        t->urbStatus = USBD_STATUS_STALL_PID;
        t->status = STATUS_UNSUCCESSFUL;
        break;
    case ControlReply::Kind::Error:
        t->urbStatus = USBD_ERROR(reply.status) ? reply.status : USBD_STATUS_DEV_NOT_RESPONDING;
        t->status = IrpStatusFor(t->urbStatus);
        break;
    case ControlReply::Kind::NoAnswer:
        due = 0;
        break;
    case ControlReply::Kind::Disconnect:
        due = 0;
        break;
    }
    NTSTATUS s = p->Pend(t, due);
    if (reply.kind == ControlReply::Kind::Disconnect)
        p->Disconnect();
    return s;
}

// A request whose outcome is known now; it completes after the control latency
// (and `extraFrames` more).
NTSTATUS PendFixed(Port::Impl *p, PIRP irp, PURB urb, USBD_STATUS s, int64_t seq, bool now = false,
                   uint32_t extraFrames = 0)
{
    Transfer *t = NewTransfer(p, irp, urb, Kind::Fixed, seq);
    t->urbStatus = s;
    t->status = IrpStatusFor(s);
    ULONGLONG due =
        now ? Now() : (ULONGLONG)p->FrameStart(p->Frame32() + p->opt.controlLatencyFrames + extraFrames);
    return p->Pend(t, due);
}

// A selection the device does not answer: pending until cancelled, or until
// the device, dropping off the bus during it, takes it along.
NTSTATUS PendUnanswered(Port::Impl *p, PIRP irp, PURB urb, const ControlReply &timing, int64_t seq)
{
    NTSTATUS s = p->Pend(NewTransfer(p, irp, urb, Kind::Fixed, seq), 0);
    if (timing.kind == ControlReply::Kind::Disconnect)
        p->Disconnect();
    return s;
}

bool Unanswered(const ControlReply &timing)
{
    return timing.kind == ControlReply::Kind::NoAnswer || timing.kind == ControlReply::Kind::Disconnect;
}

std::unique_ptr<Pipe> MakePipe(Port::Impl *p, uint8_t interfaceNumber, const USB_ENDPOINT_DESCRIPTOR *e)
{
    auto pipe = std::make_unique<Pipe>();
    pipe->interfaceNumber = interfaceNumber;
    pipe->address = e->bEndpointAddress;
    pipe->type = e->bmAttributes & USB_ENDPOINT_TYPE_MASK;
    uint32_t size = e->wMaxPacketSize & 0x7FF;
    uint32_t mult = p->high ? 1 + ((e->wMaxPacketSize >> 11) & 3) : 1;
    pipe->maxPacket = size * mult;
    pipe->bInterval = e->bInterval;
    uint8_t b = e->bInterval ? e->bInterval : 1;
    if (b > 16)
        b = 16;
    if (pipe->type == USB_ENDPOINT_TYPE_ISOCHRONOUS || p->high)
        pipe->period = (p->high ? kMicroframe : kMs) << (b - 1);
    else
        pipe->period = kMs * b; // full-speed interrupt: bInterval frames
    return pipe;
}

// Fills an interface record from the device's descriptors and makes its pipes.
USBD_STATUS OpenInterface(Port::Impl *p, PUSBD_INTERFACE_INFORMATION info, ULONG room)
{
    if (room < GET_USBD_INTERFACE_SIZE(0) || info->Length < GET_USBD_INTERFACE_SIZE(0) || info->Length > room)
        return USBD_STATUS_INVALID_PARAMETER;
    auto view = FindInterface(p->configuration, info->InterfaceNumber, info->AlternateSetting);
    if (!view)
        return USBD_STATUS_INVALID_PARAMETER;
    if (info->Length < GET_USBD_INTERFACE_SIZE(view->endpoints.size()))
        return USBD_STATUS_INVALID_PARAMETER;
    info->Class = view->descriptor->bInterfaceClass;
    info->SubClass = view->descriptor->bInterfaceSubClass;
    info->Protocol = view->descriptor->bInterfaceProtocol;
    info->InterfaceHandle = p->NewToken();
    info->NumberOfPipes = (ULONG)view->endpoints.size();
    for (size_t i = 0; i < view->endpoints.size(); ++i)
    {
        auto pipe = MakePipe(p, info->InterfaceNumber, view->endpoints[i]);
        PUSBD_PIPE_INFORMATION pi = &info->Pipes[i];
        pi->EndpointAddress = pipe->address;
        pi->Interval = pipe->bInterval;
        pi->MaximumPacketSize = (USHORT)pipe->maxPacket;
        pi->PipeType = (USBD_PIPE_TYPE)pipe->type;
        pi->PipeHandle = pipe.get();
        if (pi->MaximumTransferSize == 0)
            pi->MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        pi->PipeFlags = 0;
        p->handles[pipe.get()] = pipe.get();
        p->pipes.push_back(std::move(pipe));
    }
    return USBD_STATUS_SUCCESS;
}

// Invalidates the pipes of one interface (or all when number is -1). Pending
// transfers on them are a fault of the caller: they complete as cancelled.
void ClosePipes(Port::Impl *p, int number, const char *what)
{
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    for (auto &pipe : p->pipes)
    {
        if (!pipe->valid || (number >= 0 && pipe->interfaceNumber != number))
            continue;
        pipe->valid = false;
        for (Transfer *t : p->pending)
            if (t->pipe == pipe.get() && !t->forced)
            {
                Fail(Fault::Other, Sprintf("%s while a transfer is pending on endpoint 0x%02X", what, pipe->address));
                p->ForceLocked(t, STATUS_CANCELLED, USBD_STATUS_CANCELED);
            }
    }
    KeReleaseSpinLock(&p->lock, irql);
}

NTSTATUS SelectConfiguration(Port::Impl *p, PIRP irp, PURB urb, int64_t seq)
{
    auto &sc = urb->UrbSelectConfiguration;
    if (urb->UrbHeader.Length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface))
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    ClosePipes(p, -1, "SELECT_CONFIGURATION");
    if (!sc.ConfigurationDescriptor)
    {
        p->configHandle = 0;
        return PendFixed(p, irp, urb, p->device->SetConfiguration(0), seq);
    }
    uint8_t value = p->configuration.size() >= 9 ? p->configuration[5] : 1;
    ControlReply timing = p->device->SelectionTiming({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0});
    if (Unanswered(timing))
        return PendUnanswered(p, irp, urb, timing, seq);
    USBD_STATUS s = p->device->SetConfiguration(value);
    if (!USBD_SUCCESS(s))
        return PendFixed(p, irp, urb, s, seq);
    auto base = reinterpret_cast<PUCHAR>(urb);
    PUCHAR end = base + urb->UrbHeader.Length;
    auto info = &sc.Interface;
    while (reinterpret_cast<PUCHAR>(info) + GET_USBD_INTERFACE_SIZE(0) <= end)
    {
        ULONG room = (ULONG)(end - reinterpret_cast<PUCHAR>(info));
        if (info->Length == 0)
            break;
        s = OpenInterface(p, info, room);
        if (USBD_SUCCESS(s) && info->AlternateSetting != 0)
            s = p->device->SetInterface(info->InterfaceNumber, info->AlternateSetting);
        if (!USBD_SUCCESS(s))
        {
            ClosePipes(p, -1, "SELECT_CONFIGURATION");
            return PendFixed(p, irp, urb, s, seq);
        }
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    }
    p->configHandle = reinterpret_cast<uintptr_t>(p->NewToken());
    sc.ConfigurationHandle = reinterpret_cast<PVOID>(p->configHandle);
    return PendFixed(p, irp, urb, USBD_STATUS_SUCCESS, seq, false, timing.extraFrames);
}

NTSTATUS SelectInterface(Port::Impl *p, PIRP irp, PURB urb, int64_t seq)
{
    auto &si = urb->UrbSelectInterface;
    ULONG head = offsetof(struct _URB_SELECT_INTERFACE, Interface);
    if (urb->UrbHeader.Length < head + GET_USBD_INTERFACE_SIZE(0))
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    if (!p->configHandle || si.ConfigurationHandle != reinterpret_cast<PVOID>(p->configHandle))
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    auto view = FindInterface(p->configuration, si.Interface.InterfaceNumber, si.Interface.AlternateSetting);
    if (!view || si.Interface.Length < GET_USBD_INTERFACE_SIZE(view->endpoints.size()) ||
        si.Interface.Length > urb->UrbHeader.Length - head)
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    ControlReply timing = p->device->SelectionTiming(
        {0x01, USB_REQUEST_SET_INTERFACE, si.Interface.AlternateSetting, si.Interface.InterfaceNumber, 0});
    if (Unanswered(timing))
        return PendUnanswered(p, irp, urb, timing, seq);
    USBD_STATUS s = p->device->SetInterface(si.Interface.InterfaceNumber, si.Interface.AlternateSetting);
    if (!USBD_SUCCESS(s))
        return PendFixed(p, irp, urb, s, seq, false, timing.extraFrames);
    ClosePipes(p, si.Interface.InterfaceNumber, "SELECT_INTERFACE");
    s = OpenInterface(p, &si.Interface, urb->UrbHeader.Length - head);
    return PendFixed(p, irp, urb, s, seq, false, timing.extraFrames);
}

NTSTATUS PipeRequest(Port::Impl *p, PIRP irp, PURB urb, int64_t seq)
{
    if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST))
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    Pipe *pipe = p->FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (!pipe || !pipe->valid)
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, seq);
    bool abort = urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE;
    std::shared_ptr<AbortWait> wait;
    if (abort)
    {
        wait = std::make_shared<AbortWait>();
        wait->abort = new Transfer();
        wait->abort->port = p;
        wait->abort->irp = irp;
        wait->abort->urb = urb;
        wait->abort->logSeq = seq;
        wait->abort->abortOf = wait;
        wait->left = 1; // the abort's own submission
    }
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    bool busy = false;
    for (Transfer *t : p->pending)
        if (t->pipe == pipe)
        {
            if (abort && !t->abortWait)
            {
                // Complete the transfer as cancelled from the schedule; the
                // abort request completes after every one of them.
                p->ForceLocked(t, STATUS_CANCELLED, USBD_STATUS_CANCELED);
                t->abortWait = wait;
                wait->left++;
            }
            else if (!abort)
                busy = true;
        }
    if (abort)
        pipe->nextSlot = 0;
    KeReleaseSpinLock(&p->lock, irql);
    if (abort)
    {
        NTSTATUS status = p->Pend(wait->abort, 0);
        KeAcquireSpinLock(&p->lock, &irql);
        p->ReleaseAbortLocked(wait);
        KeReleaseSpinLock(&p->lock, irql);
        return status;
    }
    if (busy)
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_ERROR_BUSY, seq);
    pipe->halted = false;
    pipe->nextSlot = 0;
    p->device->ClearHalt(pipe->address);
    return PendFixed(p, irp, urb, USBD_STATUS_SUCCESS, seq);
}

NTSTATUS BulkOrInterrupt(Port::Impl *p, PIRP irp, PURB urb, int64_t seq)
{
    auto &b = urb->UrbBulkOrInterruptTransfer;
    if (urb->UrbHeader.Length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    Pipe *pipe = p->FindPipe(b.PipeHandle);
    if (!pipe || !pipe->valid ||
        (pipe->type != USB_ENDPOINT_TYPE_BULK && pipe->type != USB_ENDPOINT_TYPE_INTERRUPT))
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, seq);
    if (pipe->halted)
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_ENDPOINT_HALTED, seq);
    PUCHAR buffer = TransferBuffer(b.TransferBuffer, b.TransferBufferMDL);
    if (b.TransferBufferLength && !buffer)
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    bool in = USB_ENDPOINT_DIRECTION_IN(pipe->address);
    if (in != (USBD_TRANSFER_DIRECTION(b.TransferFlags) == USBD_TRANSFER_DIRECTION_IN))
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    if (!in)
        return PendFixed(p, irp, urb, p->device->BulkOut(pipe->address, buffer, b.TransferBufferLength), seq);
    auto *t = new Transfer();
    t->port = p;
    t->irp = irp;
    t->urb = urb;
    t->kind = Kind::InterruptIn;
    t->pipe = pipe;
    t->logSeq = seq;
    NTSTATUS s = p->Pend(t, 0);
    p->Poll(pipe);
    return s;
}

NTSTATUS Isochronous(Port::Impl *p, PIRP irp, PURB urb, int64_t seq)
{
    auto &u = urb->UrbIsochronousTransfer;
    if (urb->UrbHeader.Length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket))
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    Pipe *pipe = p->FindPipe(u.PipeHandle);
    if (!pipe || !pipe->valid || pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS)
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, seq);
    if (pipe->halted)
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_ENDPOINT_HALTED, seq);
    ULONG n = u.NumberOfPackets;
    ULONG maxPackets = p->high ? 1024 : 255;
    bool in = USB_ENDPOINT_DIRECTION_IN(pipe->address);
    auto bad = [&](const std::string &why) {
        Fail(Fault::Other, Sprintf("isochronous URB on endpoint 0x%02X refused: %s", pipe->address, why.c_str()));
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    };
    if (n < 1 || n > maxPackets)
        return bad(Sprintf("%u packets", n));
    if (urb->UrbHeader.Length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + n * sizeof(USBD_ISO_PACKET_DESCRIPTOR))
        return bad(Sprintf("header length %u is too small for %u packets", urb->UrbHeader.Length, n));
    ULONG perMs = p->high && pipe->period < kMs ? (ULONG)(kMs / pipe->period) : 1;
    if (n % perMs)
        return bad(Sprintf("%u packets is no multiple of %u packets per frame", n, perMs));
    if (in != (USBD_TRANSFER_DIRECTION(u.TransferFlags) == USBD_TRANSFER_DIRECTION_IN))
        return bad("the direction flag does not match the endpoint");
    PUCHAR buffer = TransferBuffer(u.TransferBuffer, u.TransferBufferMDL);
    if (!buffer || u.TransferBufferLength == 0)
        return bad("no transfer buffer");
    ULONG sum = 0;
    for (ULONG i = 0; i < n; ++i)
    {
        ULONG off = u.IsoPacket[i].Offset;
        ULONG next = i + 1 < n ? u.IsoPacket[i + 1].Offset : u.TransferBufferLength;
        if (off > next || next > u.TransferBufferLength)
            return bad(Sprintf("packet %u offset %u is out of order or outside the %u-byte buffer", i, off,
                               u.TransferBufferLength));
        if (!in)
        {
            if (u.IsoPacket[i].Length != next - off)
                return bad(Sprintf("packet %u length %u differs from its offsets' span %u", i, u.IsoPacket[i].Length,
                                   next - off));
            if (u.IsoPacket[i].Length > pipe->maxPacket)
                return bad(Sprintf("packet %u length %u exceeds wMaxPacketSize %u", i, u.IsoPacket[i].Length,
                                   pipe->maxPacket));
            sum += u.IsoPacket[i].Length;
        }
    }
    if (!in && sum != u.TransferBufferLength)
        return bad(Sprintf("packet lengths add to %u, the buffer length is %u", sum, u.TransferBufferLength));

    // An injected failure of this URB.
    std::optional<IsoUrbFault> fault;
    KIRQL faultIrql;
    KeAcquireSpinLock(&p->lock, &faultIrql);
    auto injected = p->isoFaults.find(pipe->address);
    if (injected != p->isoFaults.end() && --injected->second.nth == 0)
    {
        fault = injected->second;
        p->isoFaults.erase(injected);
    }
    KeReleaseSpinLock(&p->lock, faultIrql);
    if (fault && fault->atSubmit)
        return CompleteUrbNow(p, irp, urb, fault->urbStatus, seq, fault->irpStatus);

    // Schedule: one packet per service opportunity of the pipe.
    ULONGLONG now = Now();
    int64_t start;
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    bool busy = std::any_of(p->pending.begin(), p->pending.end(), [&](Transfer *t) { return t->pipe == pipe; });
    if (u.TransferFlags & USBD_START_ISO_TRANSFER_ASAP)
    {
        if (busy && pipe->nextSlot >= now)
            start = (int64_t)pipe->nextSlot;
        else
            start = p->FrameStart(p->Frame32() + p->opt.asapLatencyFrames);
        u.StartFrame = (ULONG)(p->opt.initialFrame + (ULONG)p->Frame64((ULONGLONG)start));
    }
    else
    {
        LONG delta = (LONG)(u.StartFrame - p->Frame32());
        bool tooFar = delta > (LONG)p->opt.maxFramesAhead || delta < -(LONG)p->opt.maxFramesAhead;
        start = p->FrameStart(u.StartFrame);
        if (tooFar || (p->opt.latePolicy == LatePolicy::RejectUrb && start < (int64_t)now))
        {
            KeReleaseSpinLock(&p->lock, irql);
            return CompleteUrbNow(p, irp, urb, USBD_STATUS_BAD_START_FRAME, seq);
        }
    }
    pipe->nextSlot = (ULONGLONG)std::max<int64_t>(0, start + (int64_t)(n * pipe->period));
    KeReleaseSpinLock(&p->lock, irql);

    auto *t = new Transfer();
    t->port = p;
    t->irp = irp;
    t->urb = urb;
    t->kind = Kind::Iso;
    t->pipe = pipe;
    t->logSeq = seq;
    bool injectedLate = fault && fault->late;
    if (fault && !injectedLate)
    {
        // Completed in its time with the injected status, as a removal would.
        t->forced = true;
        t->urbStatus = fault->urbStatus;
        t->status = fault->irpStatus != STATUS_SUCCESS ? fault->irpStatus : IrpStatusFor(fault->urbStatus);
    }
    t->slots.resize(n);
    t->late.resize(n);
    ULONG latePackets = 0, lateBytes = 0;
    bool allLate = true;
    for (ULONG i = 0; i < n; ++i)
    {
        int64_t slot = start + (int64_t)(i * pipe->period);
        // A URB taken as late as a whole has its packets' turn now.
        if (injectedLate)
            slot = std::min<int64_t>(slot, (int64_t)now);
        t->late[i] = slot < (int64_t)now || injectedLate;
        t->slots[i] = (ULONGLONG)std::max<int64_t>(0, slot);
        if (t->late[i] && !t->forced)
        {
            ++latePackets;
            lateBytes += (i + 1 < n ? u.IsoPacket[i + 1].Offset : u.TransferBufferLength) - u.IsoPacket[i].Offset;
        }
        allLate = allLate && t->late[i];
    }
    KeAcquireSpinLock(&p->lock, &irql);
    if (TransferRecord *r = p->Logged(seq))
    {
        r->startFrame = u.StartFrame;
        r->scheduled = true;
        r->latePackets = latePackets;
        r->lateBytes = lateBytes;
    }
    // Failed before any of it moves: it may come back inside this call.
    if ((t->forced || allLate) && p->InCallLocked())
    {
        KeReleaseSpinLock(&p->lock, irql);
        if (!t->forced)
            p->Service(std::vector<Transfer *>{t}, now);
        IoMarkIrpPending(irp);
        t->state = State::Finishing;
        p->Finish(t);
        return STATUS_PENDING;
    }
    ULONGLONG due = t->slots.back() + p->SlotLength() + p->opt.completionLatency;
    if (p->opt.completionJitter)
    {
        p->rng ^= p->rng << 13;
        p->rng ^= p->rng >> 17;
        p->rng ^= p->rng << 5;
        due += p->rng % (p->opt.completionJitter + 1);
    }
    due = std::max(due, pipe->lastDue);
    pipe->lastDue = due;
    KeReleaseSpinLock(&p->lock, irql);
    t->completeAt = due;
    return p->Pend(t, 0);
}

NTSTATUS SubmitUrb(Port::Impl *p, PIRP irp, PURB urb)
{
    if (!urb)
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    USHORT function = urb->UrbHeader.Function;
    TransferRecord rec;
    rec.submitted = Now();
    rec.ioctl = IOCTL_INTERNAL_USB_SUBMIT_URB;
    rec.function = function;
    int64_t seq = -1;
    bool iso = function == URB_FUNCTION_ISOCH_TRANSFER;
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    bool gone = !p->connected || p->removed;
    // A suspended device does not answer; the host's own requests still work.
    bool asleep =
        p->suspended && function != URB_FUNCTION_ABORT_PIPE && function != URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    if (!iso || p->logIso)
    {
        if (function == URB_FUNCTION_ISOCH_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
            function == URB_FUNCTION_ABORT_PIPE || function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
        {
            Pipe *pipe = p->FindPipe(urb->UrbPipeRequest.PipeHandle);
            rec.endpoint = pipe ? pipe->address : 0;
        }
        if (iso)
        {
            rec.packets = urb->UrbIsochronousTransfer.NumberOfPackets;
            rec.length = urb->UrbIsochronousTransfer.TransferBufferLength;
            // The frame asked for (the schedule gives an ASAP transfer its own).
            if (!(urb->UrbIsochronousTransfer.TransferFlags & USBD_START_ISO_TRANSFER_ASAP))
                rec.startFrame = urb->UrbIsochronousTransfer.StartFrame;
        }
        else if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
            rec.length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        seq = p->Record(rec);
    }
    KeReleaseSpinLock(&p->lock, irql);
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    if (gone)
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_DEVICE_GONE, seq, p->opt.removalStatus);
    if (asleep)
    {
        KeAcquireSpinLock(&p->lock, &irql);
        if (TransferRecord *r = p->Logged(seq))
            r->refusedSuspended = true;
        KeReleaseSpinLock(&p->lock, irql);
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_DEV_NOT_RESPONDING, seq, STATUS_DEVICE_POWERED_OFF);
    }

    auto controlFor = [&](UCHAR type, UCHAR recipient) {
        auto &c = urb->UrbControlVendorClassRequest;
        if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST))
            return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
        Setup s;
        s.bmRequestType = (UCHAR)((USBD_TRANSFER_DIRECTION(c.TransferFlags) ? 0x80 : 0) | type | recipient |
                                  c.RequestTypeReservedBits);
        s.bRequest = c.Request;
        s.wValue = c.Value;
        s.wIndex = c.Index;
        s.wLength = (uint16_t)std::min<ULONG>(c.TransferBufferLength, 0xFFFF);
        KeAcquireSpinLock(&p->lock, &irql);
        if (TransferRecord *r = p->Logged(seq))
        {
            r->setup = s;
            r->length = c.TransferBufferLength;
        }
        KeReleaseSpinLock(&p->lock, irql);
        return SubmitControl(p, irp, urb, s, TransferBuffer(c.TransferBuffer, c.TransferBufferMDL),
                             s.wLength, seq);
    };

    switch (function)
    {
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        if (urb->UrbHeader.Length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER))
            return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
        urb->UrbGetCurrentFrameNumber.FrameNumber = p->Frame32();
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_SUCCESS, seq); // completes now, with success
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: {
        auto &d = urb->UrbControlDescriptorRequest;
        if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))
            return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
        Setup s;
        s.bmRequestType = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ? 0x80 : 0x81;
        s.bRequest = USB_REQUEST_GET_DESCRIPTOR;
        s.wValue = (uint16_t)(d.DescriptorType << 8 | d.Index);
        s.wIndex = d.LanguageId;
        s.wLength = (uint16_t)std::min<ULONG>(d.TransferBufferLength, 0xFFFF);
        KeAcquireSpinLock(&p->lock, &irql);
        if (TransferRecord *r = p->Logged(seq))
        {
            r->setup = s;
            r->length = d.TransferBufferLength;
        }
        KeReleaseSpinLock(&p->lock, irql);
        return SubmitControl(p, irp, urb, s, TransferBuffer(d.TransferBuffer, d.TransferBufferMDL), s.wLength, seq);
    }
    case URB_FUNCTION_CONTROL_TRANSFER: {
        auto &c = urb->UrbControlTransfer;
        if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_TRANSFER))
            return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
        Setup s;
        s.bmRequestType = c.SetupPacket[0];
        s.bRequest = c.SetupPacket[1];
        s.wValue = (uint16_t)(c.SetupPacket[2] | c.SetupPacket[3] << 8);
        s.wIndex = (uint16_t)(c.SetupPacket[4] | c.SetupPacket[5] << 8);
        s.wLength = (uint16_t)std::min<ULONG>(c.TransferBufferLength, 0xFFFF);
        if (((s.bmRequestType & 0x80) != 0) != (USBD_TRANSFER_DIRECTION(c.TransferFlags) == USBD_TRANSFER_DIRECTION_IN))
            return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
        KeAcquireSpinLock(&p->lock, &irql);
        if (TransferRecord *r = p->Logged(seq))
        {
            r->setup = s;
            r->length = c.TransferBufferLength;
        }
        KeReleaseSpinLock(&p->lock, irql);
        return SubmitControl(p, irp, urb, s, TransferBuffer(c.TransferBuffer, c.TransferBufferMDL), s.wLength, seq);
    }
    case URB_FUNCTION_VENDOR_DEVICE:
        return controlFor(0x40, 0);
    case URB_FUNCTION_VENDOR_INTERFACE:
        return controlFor(0x40, 1);
    case URB_FUNCTION_VENDOR_ENDPOINT:
        return controlFor(0x40, 2);
    case URB_FUNCTION_VENDOR_OTHER:
        return controlFor(0x40, 3);
    case URB_FUNCTION_CLASS_DEVICE:
        return controlFor(0x20, 0);
    case URB_FUNCTION_CLASS_INTERFACE:
        return controlFor(0x20, 1);
    case URB_FUNCTION_CLASS_ENDPOINT:
        return controlFor(0x20, 2);
    case URB_FUNCTION_CLASS_OTHER:
        return controlFor(0x20, 3);
    case URB_FUNCTION_SELECT_CONFIGURATION:
        detail::CheckPassive("a select-configuration URB");
        return SelectConfiguration(p, irp, urb, seq);
    case URB_FUNCTION_SELECT_INTERFACE:
        detail::CheckPassive("a select-interface URB");
        return SelectInterface(p, irp, urb, seq);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        return PipeRequest(p, irp, urb, seq);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return BulkOrInterrupt(p, irp, urb, seq);
    case URB_FUNCTION_ISOCH_TRANSFER:
        return Isochronous(p, irp, urb, seq);
    default:
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, seq);
    }
}

// ---------------------------------------------------------------------------
// Dispatch routines of the PDO
// ---------------------------------------------------------------------------
NTSTATUS PdoInternalControl(PDEVICE_OBJECT pdo, PIRP irp)
{
    Port::Impl *p = ImplOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    PVOID arg1 = stack->Parameters.Others.Argument1;
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB)
        return SubmitUrb(p, irp, static_cast<PURB>(arg1));

    // The port requests are made at PASSIVE_LEVEL only.
    detail::CheckPassive("a USB port request");
    TransferRecord rec;
    rec.submitted = Now();
    rec.ioctl = code;
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    int64_t seq = p->Record(rec);
    KeReleaseSpinLock(&p->lock, irql);
    auto done = [&](NTSTATUS s) {
        KeAcquireSpinLock(&p->lock, &irql);
        if (TransferRecord *r = p->Logged(seq))
        {
            r->completed = Now();
            r->status = s;
        }
        KeReleaseSpinLock(&p->lock, irql);
        return CompleteNow(irp, s);
    };

    switch (code)
    {
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto *word = static_cast<PULONG>(arg1);
        if (!word)
            return done(STATUS_INVALID_PARAMETER);
        NTSTATUS s = STATUS_SUCCESS;
        ULONG bits = p->connected ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
        if (!p->script.empty())
        {
            s = p->script.front().status;
            bits = p->script.front().portStatus;
            p->script.erase(p->script.begin());
        }
        if (NT_SUCCESS(s))
            *word = bits;
        return done(s);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
        ++p->resets;
        return done(p->connected ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED);
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        // The device leaves and would come back as a new device: the host
        // plugs a new port for it.
        ++p->cycles;
        done(STATUS_SUCCESS);
        p->Disconnect();
        return STATUS_SUCCESS;
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION: {
        if (!arg1)
            return done(STATUS_INVALID_PARAMETER);
        if (p->opt.idleNotSupported)
            return done(STATUS_NOT_SUPPORTED);
        if (!p->connected || p->removed)
            return done(p->opt.removalStatus);
        KeAcquireSpinLock(&p->lock, &irql);
        bool already = std::any_of(p->pending.begin(), p->pending.end(),
                                   [](Transfer *t) { return t->kind == Kind::Idle; });
        KeReleaseSpinLock(&p->lock, irql);
        if (already)
            return done(STATUS_DEVICE_BUSY);
        auto *t = new Transfer();
        t->port = p;
        t->irp = irp;
        t->kind = Kind::Idle;
        t->logSeq = seq;
        NTSTATUS s = p->Pend(t, 0);
        if (p->opt.idleCallbackDelay)
        {
            LARGE_INTEGER rel;
            rel.QuadPart = -(LONGLONG)p->opt.idleCallbackDelay;
            KeSetTimer(&p->idleTimer, rel, &p->idleDpc);
        }
        return s;
    }
    default:
        return done(STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PdoPnp(PDEVICE_OBJECT pdo, PIRP irp)
{
    Port::Impl *p = ImplOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE: {
        // A device starts in D0: a port that a stopped device left suspended
        // resumes before its function driver starts it again.
        p->removed = false;
        p->Resume();
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        PoSetPowerState(pdo, DevicePowerState, d0);
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        // Whatever the driver left pending completes; the PDO itself goes
        // when the port is unplugged for good (the Port's destruction).
        KIRQL irql;
        KeAcquireSpinLock(&p->lock, &irql);
        p->removed = true;
        for (Transfer *t : p->pending)
            if (!t->forced)
                p->ForceLocked(t, p->opt.removalStatus, USBD_STATUS_DEVICE_GONE);
        PIRP wake = p->TakeWaitWakeLocked();
        KeReleaseSpinLock(&p->lock, irql);
        if (wake)
            p->CompleteWaitWake(wake, p->opt.removalStatus);
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (caps)
        {
            caps->Removable = 1;
            caps->SurpriseRemovalOK = 1;
            caps->UniqueID = 0;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
                caps->DeviceState[s] = PowerDeviceD3;
            // A device whose configuration says it can wake the host does so
            // from a selective suspend (D2) and from sleep.
            bool wake = p->CanWake();
            caps->WakeFromD2 = wake ? 1 : 0;
            caps->DeviceWake = wake ? PowerDeviceD2 : PowerDeviceUnspecified;
            caps->SystemWake = wake ? PowerSystemSleeping3 : PowerSystemUnspecified;
        }
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_INTERFACE: {
        auto &q = stack->Parameters.QueryInterface;
        if (q.InterfaceType && *q.InterfaceType == USB_BUS_INTERFACE_USBDI_GUID && q.Interface)
        {
            size_t need = q.Version >= USB_BUSIF_USBDI_VERSION_1 ? sizeof(USB_BUS_INTERFACE_USBDI_V1)
                                                                 : offsetof(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed);
            if (q.Size < need)
            {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            USB_BUS_INTERFACE_USBDI_V1 bi{};
            bi.Size = (USHORT)need;
            bi.Version = q.Version >= USB_BUSIF_USBDI_VERSION_1 ? USB_BUSIF_USBDI_VERSION_1 : USB_BUSIF_USBDI_VERSION_0;
            bi.BusContext = p;
            bi.InterfaceReference = BusReference;
            bi.InterfaceDereference = BusDereference;
            bi.GetUSBDIVersion = BusGetVersion;
            bi.QueryBusTime = BusQueryTime;
            bi.SubmitIsoOutUrb = BusSubmitIsoOut;
            bi.QueryBusInformation = BusQueryInformation;
            bi.IsDeviceHighSpeed = BusIsHighSpeed;
            memcpy(q.Interface, &bi, need);
            BusReference(p); // the reference the caller now holds
            status = STATUS_SUCCESS;
        }
        break;
    }
    default:
        break;
    }
    return CompleteNow(irp, status, irp->IoStatus.Information);
}

NTSTATUS PdoPower(PDEVICE_OBJECT pdo, PIRP irp)
{
    Port::Impl *p = ImplOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction)
    {
    case IRP_MN_WAIT_WAKE:
        return p->WaitWake(irp);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState)
        {
            DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
            if (state == PowerDeviceD0)
                p->Resume();
            else if (state >= PowerDeviceD1 && state <= PowerDeviceD3)
                p->Suspend(state);
            PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    PoStartNextPowerIrp(irp);
    return CompleteNow(irp, status);
}

NTSTATUS PdoPassThrough(PDEVICE_OBJECT, PIRP irp)
{
    return CompleteNow(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

NTSTATUS HubEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = PdoInternalControl;
    driver->MajorFunction[IRP_MJ_PNP] = PdoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = PdoPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = PdoPassThrough;
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT HubDriver()
{
    static PDRIVER_OBJECT driver = standin::LoadDriver(HubEntry, u"usbhub", nullptr);
    return driver;
}

std::u16string Hex4(unsigned v)
{
    WCHAR buf[8];
    RtlStringCchPrintfW(buf, 8, u"%04X", v & 0xFFFF);
    return buf;
}
std::u16string Hex2(unsigned v)
{
    WCHAR buf[4];
    RtlStringCchPrintfW(buf, 4, u"%02X", v & 0xFF);
    return buf;
}
} // namespace

// ---------------------------------------------------------------------------
// Port::Impl
// ---------------------------------------------------------------------------
void Port::Impl::KickLocked(ULONGLONG when)
{
    // While hcDue is not kNever a run of the schedule is still to come at
    // hcDue or as soon as may be after it (the timer is set, or has fired
    // and its DPC has yet to take the lock: a run clears hcDue first thing),
    // and that run looks at every transfer. So a time no later than `when`
    // will do, also one already past whose timer has not fired yet (set by
    // a run that was behind its time): moving that timer later would hold
    // up what is due now until `when`.
    if (hcDue != kNever && hcDue <= when)
        return;
    hcDue = when;
    ULONGLONG now = Now();
    LARGE_INTEGER rel;
    rel.QuadPart = when > now ? -(LONGLONG)(when - now) : 0;
    KeSetTimer(&hcTimer, rel, &hcDpc);
}

void Port::Impl::ForceLocked(Transfer *t, NTSTATUS s, USBD_STATUS u)
{
    t->forced = true;
    t->status = s;
    t->urbStatus = u;
    t->due = Now();
    KickLocked(t->due);
}

bool Port::Impl::ClaimLocked(Transfer *t)
{
    if (t->inService)
        return false;
    if (!t->cancelled && IoSetCancelRoutine(t->irp, nullptr) == nullptr)
        return false; // its cancel routine is about to run and completes it
    t->state = State::Finishing;
    return true;
}

void Port::Impl::ReleaseAbortLocked(const std::shared_ptr<AbortWait> &wait)
{
    if (--wait->left == 0 && wait->abort)
    {
        wait->abort->due = Now();
        KickLocked(wait->abort->due);
    }
}

void Port::Impl::RunSchedule()
{
    KeAcquireSpinLockAtDpcLevel(&lock);
    if (hcRunning)
    {
        // Running on another processor: it goes round once more, and sets
        // the timer again (this run took its firing).
        hcAgain = true;
        hcDue = kNever;
        KeReleaseSpinLockFromDpcLevel(&lock);
        return;
    }
    hcRunning = true;
    hcDue = kNever;
    do
    {
        hcAgain = false;
        // Packets whose (micro)frame has begun move now.
        ULONGLONG now = Now();
        hcBatch.clear();
        for (Transfer *t : pending)
            if (t->kind == Kind::Iso && !t->forced && !t->inService && t->next < t->slots.size() &&
                t->slots[t->next] <= now)
            {
                t->inService = true;
                hcBatch.push_back(t);
            }
        if (!hcBatch.empty())
        {
            KeReleaseSpinLockFromDpcLevel(&lock);
            Service(hcBatch, now);
            KeAcquireSpinLockAtDpcLevel(&lock);
            for (Transfer *t : hcBatch)
            {
                t->inService = false;
                if (!t->forced && t->next == t->slots.size())
                    t->due = t->completeAt;
            }
            now = Now();
        }
        // Transfers whose time has come complete, in order of their times
        // (and of submission among equal times); the rest set the next run.
        hcDone.clear();
        ULONGLONG next = kNever;
        for (auto it = pending.begin(); it != pending.end();)
        {
            Transfer *t = *it;
            if (t->due <= now)
            {
                // Not claimed: its cancel routine or the end of its service
                // completes it, without another run of the schedule.
                if (ClaimLocked(t))
                {
                    it = pending.erase(it);
                    hcDone.push_back(t);
                    continue;
                }
            }
            else if (!t->inService)
            {
                next = std::min(next, t->due);
                if (t->kind == Kind::Iso && !t->forced && t->next < t->slots.size())
                    next = std::min({next, SlotEvent(t->slots[t->next]), t->completeAt});
            }
            ++it;
        }
        if (next != kNever)
            KickLocked(next);
        if (hcDone.empty())
            continue;
        // hcRunning keeps the lists this run's own while the lock is dropped.
        std::stable_sort(hcDone.begin(), hcDone.end(), [](Transfer *a, Transfer *b) { return a->due < b->due; });
        KeReleaseSpinLockFromDpcLevel(&lock);
        for (Transfer *t : hcDone)
            Finish(t);
        KeAcquireSpinLockAtDpcLevel(&lock);
    } while (hcAgain);
    hcRunning = false;
    KeReleaseSpinLockFromDpcLevel(&lock);
}

void Port::Impl::Service(const std::vector<Transfer *> &batch, ULONGLONG now)
{
    for (;;)
    {
        // The earliest packet still to move (the first transfer's among equals).
        Transfer *t = nullptr;
        for (Transfer *c : batch)
            if (c->next < c->slots.size() && c->slots[c->next] <= now && (!t || c->slots[c->next] < t->slots[t->next]))
                t = c;
        if (!t)
            return;
        auto &u = t->urb->UrbIsochronousTransfer;
        PUCHAR buffer = TransferBuffer(u.TransferBuffer, u.TransferBufferMDL);
        ULONG n = (ULONG)t->slots.size();
        bool in = USB_ENDPOINT_DIRECTION_IN(t->pipe->address);
        ULONG i = t->next++;
        auto &pk = u.IsoPacket[i];
        ULONG end = i + 1 < n ? u.IsoPacket[i + 1].Offset : u.TransferBufferLength;
        ULONG room = std::min<ULONG>(end - pk.Offset, t->pipe->maxPacket);
        USBD_STATUS s;
        if (!USBD_SUCCESS(t->halt))
            s = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        else if (t->late[i])
            s = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
        else if (in)
        {
            IsoResult r = device->IsoIn(t->pipe->address, t->slots[i], buffer + pk.Offset, room);
            s = r.status;
            pk.Length = std::min<ULONG>(r.length, room);
            if (USBD_SUCCESS(s) && r.length > room)
                s = USBD_STATUS_DATA_OVERRUN;
        }
        else
            s = device->IsoOut(t->pipe->address, t->slots[i], buffer + pk.Offset, pk.Length).status;
        if (!USBD_SUCCESS(s) && in && s != USBD_STATUS_DATA_OVERRUN)
            pk.Length = 0;
        if (s == USBD_STATUS_STALL_PID || s == USBD_STATUS_ENDPOINT_HALTED)
            t->halt = s;
        pk.Status = s;
    }
}

NTSTATUS Port::Impl::Pend(Transfer *t, ULONGLONG due)
{
    t->irp->Tail.Overlay.DriverContext[0] = t;
    KeepOutBuffer(t); // the OUT data as submitted
    IoMarkIrpPending(t->irp);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    pending.push_back(t);
    IoSetCancelRoutine(t->irp, CancelTransfer);
    if (t->irp->Cancel && IoSetCancelRoutine(t->irp, nullptr) != nullptr)
    {
        pending.remove(t);
        t->forced = true;
        t->status = STATUS_CANCELLED;
        t->urbStatus = USBD_STATUS_CANCELED;
        t->state = State::Finishing;
        KeReleaseSpinLock(&lock, irql);
        Finish(t);
        return STATUS_PENDING;
    }
    t->due = due ? due : kNever;
    // An isochronous transfer that fails before it starts completes in its time.
    if (t->kind == Kind::Iso && t->forced)
        t->due = t->completeAt;
    ULONGLONG event = t->kind == Kind::Iso && !t->forced ? SlotEvent(t->slots.front()) : t->due;
    if (event != kNever)
        KickLocked(event);
    // The device left, or the port suspended, since the submission looked.
    if (!connected || removed)
        ForceLocked(t, opt.removalStatus, USBD_STATUS_DEVICE_GONE);
    else if (suspended && t->kind == Kind::Iso)
    {
        ForceLocked(t, STATUS_DEVICE_POWERED_OFF, USBD_STATUS_DEV_NOT_RESPONDING);
        if (TransferRecord *r = Logged(t->logSeq))
            r->refusedSuspended = true;
    }
    KeReleaseSpinLock(&lock, irql);
    return STATUS_PENDING;
}

void Port::Impl::Disconnect()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    if (!connected)
    {
        KeReleaseSpinLock(&lock, irql);
        return;
    }
    connected = false;
    for (Transfer *t : pending)
        ForceLocked(t, opt.removalStatus, USBD_STATUS_DEVICE_GONE);
    PIRP wake = TakeWaitWakeLocked();
    KeReleaseSpinLock(&lock, irql);
    if (wake)
        CompleteWaitWake(wake, opt.removalStatus);
}

void Port::Impl::Poll(Pipe *pipe)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    Transfer *next = nullptr;
    for (Transfer *t : pending)
        if (t->pipe == pipe)
        {
            next = t;
            break;
        }
    bool ready = next && next->kind == Kind::InterruptIn && next->due == kNever && !next->forced && !next->inService &&
                 connected && !suspended;
    if (ready)
        next->inService = true; // stays while the lock is dropped
    KeReleaseSpinLock(&lock, irql);
    if (!ready)
        return;
    KeAcquireSpinLock(&lock, &irql);
    std::optional<USBD_STATUS> fault;
    auto injected = inFaults.find(pipe->address);
    if (injected != inFaults.end())
    {
        fault = injected->second;
        inFaults.erase(injected);
    }
    KeReleaseSpinLock(&lock, irql);
    std::optional<std::vector<uint8_t>> data;
    if (!fault)
        data = device->TakeInData(pipe->address);
    KeAcquireSpinLock(&lock, &irql);
    next->inService = false;
    if (fault && !next->forced)
    {
        // The endpoint answers with an error at its next service opportunity.
        next->urbStatus = *fault;
        next->status = IrpStatusFor(*fault);
        ULONGLONG now = Now();
        next->due = (now / pipe->period + 1) * pipe->period;
        KickLocked(next->due);
    }
    else if (data && !next->forced)
    {
        next->inData = std::move(*data);
        next->hasData = true;
        // Delivered at the endpoint's next service opportunity.
        ULONGLONG now = Now();
        next->due = (now / pipe->period + 1) * pipe->period;
        KickLocked(next->due);
    }
    else if (next->forced)
        KickLocked(next->due); // cancelled meanwhile: the schedule finishes it
    KeReleaseSpinLock(&lock, irql);
}

void Port::Impl::Finish(Transfer *t)
{
    PURB urb = t->urb;
    ULONG moved = 0;
    if (t->kind == Kind::Iso)
    {
        auto &u = urb->UrbIsochronousTransfer;
        ULONG n = u.NumberOfPackets;
        bool in = USB_ENDPOINT_DIRECTION_IN(t->pipe->address);
        ULONG errors = 0;
        for (ULONG i = 0; i < n; ++i)
        {
            auto &pk = u.IsoPacket[i];
            if (i < t->next && USBD_SUCCESS(pk.Status))
                moved += pk.Length;
            // A cancelled transfer's packets that moved keep their outcome.
            bool kept = i < t->next && t->urbStatus == USBD_STATUS_CANCELED;
            if (t->forced && !kept)
            {
                pk.Status = t->urbStatus;
                if (in)
                    pk.Length = 0;
            }
            if (!USBD_SUCCESS(pk.Status))
                ++errors;
        }
        u.ErrorCount = errors;
        if (!t->forced)
        {
            if (!USBD_SUCCESS(t->halt))
            {
                KIRQL irql;
                KeAcquireSpinLock(&lock, &irql);
                t->pipe->halted = true;
                KeReleaseSpinLock(&lock, irql);
                t->urbStatus = USBD_STATUS_ENDPOINT_HALTED;
            }
            else if (errors == n)
                t->urbStatus = USBD_STATUS_ISOCH_REQUEST_FAILED;
            else
                t->urbStatus = USBD_STATUS_SUCCESS;
            t->status = IrpStatusFor(t->urbStatus);
        }
    }
    else if (urb && t->kind != Kind::Fixed)
    {
        // Control, interrupt and bulk transfers: IN data when they succeeded;
        // a failed transfer moved nothing.
        PUCHAR buffer = nullptr;
        ULONG *length = nullptr;
        switch (urb->UrbHeader.Function)
        {
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            buffer = TransferBuffer(urb->UrbBulkOrInterruptTransfer.TransferBuffer,
                                    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL);
            length = &urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            break;
        case URB_FUNCTION_CONTROL_TRANSFER:
            buffer = TransferBuffer(urb->UrbControlTransfer.TransferBuffer, urb->UrbControlTransfer.TransferBufferMDL);
            length = &urb->UrbControlTransfer.TransferBufferLength;
            break;
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
            buffer = TransferBuffer(urb->UrbControlDescriptorRequest.TransferBuffer,
                                    urb->UrbControlDescriptorRequest.TransferBufferMDL);
            length = &urb->UrbControlDescriptorRequest.TransferBufferLength;
            break;
        default:
            buffer = TransferBuffer(urb->UrbControlVendorClassRequest.TransferBuffer,
                                    urb->UrbControlVendorClassRequest.TransferBufferMDL);
            length = &urb->UrbControlVendorClassRequest.TransferBufferLength;
            break;
        }
        if (t->forced || !USBD_SUCCESS(t->urbStatus))
            *length = 0;
        else if (t->hasData)
        {
            ULONG n = (ULONG)std::min<size_t>(t->inData.size(), *length);
            if (n)
                memcpy(buffer, t->inData.data(), n);
            if (t->inData.size() > *length)
            {
                // More than the buffer holds: the host stops the transfer.
                t->urbStatus = USBD_STATUS_BUFFER_OVERRUN;
                t->status = STATUS_UNSUCCESSFUL;
            }
            *length = n;
        }
    }
    if (t->outBuffer && Checksum(t->outBuffer, t->outLength) != t->outSum)
    {
        ULONG endpoint = t->pipe ? t->pipe->address : 0;
        Fail(Fault::TransferBufferChanged,
             Sprintf("the %u-byte OUT buffer %p of a transfer on endpoint 0x%02X (URB function 0x%04X, IRP %p) was "
                     "written after its submission, before its completion",
                     t->outLength, (const void *)t->outBuffer, endpoint, urb ? urb->UrbHeader.Function : 0,
                     (void *)t->irp));
    }
    if (urb)
        urb->UrbHeader.Status = t->urbStatus;
    PIRP irp = t->irp;
    irp->IoStatus.Status = t->status;
    irp->IoStatus.Information = 0;
    Pipe *pipe = t->kind == Kind::InterruptIn ? t->pipe : nullptr;
    if (t->kind == Kind::Idle)
        KeCancelTimer(&idleTimer);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    if (TransferRecord *r = Logged(t->logSeq))
    {
        r->completed = Now();
        r->status = t->status;
        r->urbStatus = urb ? t->urbStatus : 0;
        r->movedBytes = moved;
    }
    if (t->abortOf)
        t->abortOf->abort = nullptr;
    KeReleaseSpinLock(&lock, irql);
    std::shared_ptr<AbortWait> wait = std::move(t->abortWait);
    delete t;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (wait)
    {
        KeAcquireSpinLock(&lock, &irql);
        ReleaseAbortLocked(wait);
        KeReleaseSpinLock(&lock, irql);
    }
    if (pipe)
        Poll(pipe);
}

void Port::Impl::Suspend(DEVICE_POWER_STATE state)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    power = state;
    if (!connected || removed)
    {
        KeReleaseSpinLock(&lock, irql);
        return;
    }
    if (!suspended)
        wakeArmed = waitWake != nullptr && CanWake(); // the hub enables remote wake as it suspends
    suspended = true;
    bool wake = wakeArmed;
    // A suspended port moves no packets.
    for (Transfer *t : pending)
        if (t->kind == Kind::Iso && !t->forced)
            ForceLocked(t, STATUS_DEVICE_POWERED_OFF, USBD_STATUS_DEV_NOT_RESPONDING);
    KeReleaseSpinLock(&lock, irql);
    device->Suspend(state, wake);
}

void Port::Impl::Resume()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    power = PowerDeviceD0;
    bool was = suspended;
    suspended = false;
    wakeArmed = false;
    KeReleaseSpinLock(&lock, irql);
    if (!was)
        return;
    device->Resume();
    // Interrupt data the device kept while suspended goes out now.
    for (auto &pipe : pipes)
        if (pipe->valid && pipe->type == USB_ENDPOINT_TYPE_INTERRUPT)
            Poll(pipe.get());
}

NTSTATUS Port::Impl::WaitWake(PIRP irp)
{
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    if (!CanWake())
        status = STATUS_NOT_SUPPORTED;
    else if (!connected || removed)
        status = opt.removalStatus;
    else if (waitWake)
        status = STATUS_DEVICE_BUSY;
    else
    {
        waitWake = irp;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelWaitWake);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr)
        {
            waitWake = nullptr;
            status = STATUS_CANCELLED;
        }
    }
    KeReleaseSpinLock(&lock, irql);
    if (status == STATUS_CANCELLED)
    {
        CompleteWaitWake(irp, status);
        return STATUS_PENDING;
    }
    if (status != STATUS_PENDING)
        CompleteWaitWake(irp, status);
    return status;
}

PIRP Port::Impl::TakeWaitWakeLocked()
{
    PIRP irp = waitWake;
    if (!irp || IoSetCancelRoutine(irp, nullptr) == nullptr)
        return nullptr; // none, or its cancel routine completes it
    waitWake = nullptr;
    return irp;
}

void Port::Impl::CompleteWaitWake(PIRP irp, NTSTATUS status)
{
    PoStartNextPowerIrp(irp);
    CompleteNow(irp, status);
}

bool Port::Impl::TakeIdleCallback(bool onlyOnce, USB_IDLE_CALLBACK *callback, PVOID *context, Transfer **request)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    PUSB_IDLE_CALLBACK_INFO info = nullptr;
    Transfer *found = nullptr;
    for (Transfer *t : pending)
        if (t->kind == Kind::Idle && !t->forced && !t->inService && !(onlyOnce && t->idleCalled))
        {
            info =
                static_cast<PUSB_IDLE_CALLBACK_INFO>(IoGetCurrentIrpStackLocation(t->irp)->Parameters.Others.Argument1);
            found = t;
        }
    if (found && info && info->IdleCallback)
    {
        // Taken while the request is pending: its owner frees the record
        // once the request completes, which waits for the callback.
        found->idleCalled = true;
        found->inService = !opt.idleCancelDuringCallback;
        *callback = info->IdleCallback;
        *context = info->IdleContext;
        *request = found;
        ++idleCalls;
    }
    else
        found = nullptr;
    KeReleaseSpinLock(&lock, irql);
    return found != nullptr;
}

void Port::Impl::CallIdleCallback(bool onlyOnce)
{
    USB_IDLE_CALLBACK cb;
    PVOID ctx;
    Transfer *t;
    if (!TakeIdleCallback(onlyOnce, &cb, &ctx, &t))
        return;
    bool held = !opt.idleCancelDuringCallback;
    detail::QueueWork([this, cb, ctx, t, held] {
        cb(ctx);
        if (!held)
            return; // the request may be gone already
        // A cancel or a removal that came meanwhile completes it now.
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        t->inService = false;
        if (t->forced)
            KickLocked(Now());
        KeReleaseSpinLock(&lock, irql);
    });
}

// ---------------------------------------------------------------------------
// Port
// ---------------------------------------------------------------------------
Port::Port(std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{
}

uint32_t InCallPerMilleFromEnvironment()
{
    const char *text = getenv("UAC_BUS_IN_CALL");
    if (!text || !*text)
        return 0;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (*end || v > 1000)
    {
        fprintf(stderr, "UAC_BUS_IN_CALL=%s is no number of thousandths; ignored\n", text);
        return 0;
    }
    return (uint32_t)v;
}

std::unique_ptr<Port> Port::Plug(std::shared_ptr<Device> device, const PortOptions &options)
{
    auto impl = std::make_unique<Impl>();
    Impl *p = impl.get();
    p->device = std::move(device);
    p->opt = options;
    p->deviceDescriptor = p->device->DeviceDescriptor();
    p->configuration = p->device->ConfigurationDescriptor();
    if (p->deviceDescriptor.size() != sizeof(USB_DEVICE_DESCRIPTOR) || p->configuration.size() < 9)
    {
        Fail(Fault::Other, "a device without a whole device and configuration descriptor cannot be plugged in");
        return nullptr;
    }
    p->high = p->device->GetSpeed() == Speed::High;
    p->rng = options.jitterSeed ? options.jitterSeed : 1;
    // Mixed, so that neighbouring seeds draw unlike sequences (never 0).
    uint64_t x = (options.inCallSeed ? options.inCallSeed : standin::CurrentSchedule().seed) + 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    p->inCallRng = (x ^ (x >> 31)) | 1;
    p->origin = Now() / kMs * kMs;
    KeInitializeSpinLock(&p->lock);
    KeInitializeTimer(&p->unplugTimer);
    KeInitializeDpc(&p->unplugDpc, UnplugDpc, p);
    KeInitializeTimer(&p->hcTimer);
    KeInitializeDpc(&p->hcDpc, HostControllerDpc, p);
    KeInitializeTimer(&p->idleTimer);
    KeInitializeDpc(&p->idleDpc, IdleTimerDpc, p);

    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(HubDriver(), sizeof(Impl *), nullptr, FILE_DEVICE_USB, 0, FALSE, &pdo)))
        return nullptr;
    *static_cast<Impl **>(pdo->DeviceExtension) = p;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    p->pdo = pdo;

    auto dd = reinterpret_cast<const USB_DEVICE_DESCRIPTOR *>(p->deviceDescriptor.data());
    std::u16string vidpid = u"VID_" + Hex4(dd->idVendor) + u"&PID_" + Hex4(dd->idProduct);
    DeviceNode node;
    node.deviceId = u"USB\\" + vidpid;
    node.instanceId = options.instanceId;
    node.hardwareIds = {u"USB\\" + vidpid + u"&REV_" + Hex4(dd->bcdDevice), u"USB\\" + vidpid};
    if (auto view = FindInterface(p->configuration, 0, 0))
    {
        auto i = view->descriptor;
        std::u16string cls = u"USB\\Class_" + Hex2(i->bInterfaceClass);
        std::u16string sub = cls + u"&SubClass_" + Hex2(i->bInterfaceSubClass);
        node.compatibleIds = {sub + u"&Prot_" + Hex2(i->bInterfaceProtocol), sub, cls};
    }
    node.description = u"USB Audio Device";
    SetDeviceNode(pdo, node);

    std::unique_ptr<Port> port(new Port(std::move(impl)));
    p->device->Attach(port.get());
    return port;
}

Port::~Port()
{
    Impl *p = impl_.get();
    KeCancelTimer(&p->unplugTimer);
    KeRemoveQueueDpc(&p->unplugDpc);
    KeCancelTimer(&p->idleTimer);
    KeRemoveQueueDpc(&p->idleDpc);
    p->Disconnect();
    Settle();
    // Anything still pending (the schedule could not run) completes here.
    for (;;)
    {
        KIRQL irql;
        KeAcquireSpinLock(&p->lock, &irql);
        Transfer *t = nullptr;
        for (Transfer *c : p->pending)
            if (p->ClaimLocked(c))
            {
                t = c;
                break;
            }
        if (t)
            p->pending.remove(t);
        KeReleaseSpinLock(&p->lock, irql);
        if (!t)
            break;
        p->Finish(t);
    }
    KeCancelTimer(&p->hcTimer);
    KeRemoveQueueDpc(&p->hcDpc);
    p->device->Attach(nullptr);
    if (p->interfaceRefs != 0)
        Fail(Fault::ObjectMisuse,
             Sprintf("USB bus interface still referenced %d time(s) when the device was removed", p->interfaceRefs));
    if (p->pdo->AttachedDevice)
    {
        Fail(Fault::Other, Sprintf("PDO %p deleted while device %p is still attached above it", (void *)p->pdo,
                                   (void *)p->pdo->AttachedDevice));
        p->pdo->AttachedDevice->AttachedTo = nullptr;
        p->pdo->AttachedDevice = nullptr;
    }
    IoDeleteDevice(p->pdo);
}

PDEVICE_OBJECT Port::Pdo() const
{
    return impl_->pdo;
}

Device &Port::GetDevice() const
{
    return *impl_->device;
}

void Port::Unplug()
{
    impl_->Disconnect();
}

void Port::UnplugAt(ULONGLONG time)
{
    LARGE_INTEGER rel;
    ULONGLONG now = Now();
    rel.QuadPart = time > now ? -(LONGLONG)(time - now) : 0;
    KeSetTimer(&impl_->unplugTimer, rel, &impl_->unplugDpc);
}

bool Port::Connected() const
{
    return impl_->connected;
}

void Port::FailIsoUrb(uint8_t endpoint, const IsoUrbFault &fault)
{
    KIRQL irql;
    KeAcquireSpinLock(&impl_->lock, &irql);
    if (fault.nth == 0)
        impl_->isoFaults.erase(endpoint);
    else
        impl_->isoFaults[endpoint] = fault;
    KeReleaseSpinLock(&impl_->lock, irql);
}

void Port::FailInTransfer(uint8_t endpoint, USBD_STATUS status)
{
    Impl *p = impl_.get();
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    p->inFaults[endpoint] = status;
    KeReleaseSpinLock(&p->lock, irql);
    DataReady(endpoint);
}

void Port::DataReady(uint8_t endpoint)
{
    Impl *p = impl_.get();
    for (auto &pipe : p->pipes)
        if (pipe->valid && pipe->address == endpoint)
            p->Poll(pipe.get());
}

ULONG Port::CurrentFrame() const
{
    return impl_->Frame32();
}

ULONGLONG Port::FrameTime(ULONG frame) const
{
    return (ULONGLONG)std::max<int64_t>(0, impl_->FrameStart(frame));
}

void Port::ScriptPortStatus(std::vector<PortStatusAnswer> answers)
{
    impl_->script = std::move(answers);
}

int Port::ResetCount() const
{
    return impl_->resets;
}

int Port::CycleCount() const
{
    return impl_->cycles;
}

bool Port::IdlePending() const
{
    Impl *p = impl_.get();
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    bool found = std::any_of(p->pending.begin(), p->pending.end(), [](Transfer *t) { return t->kind == Kind::Idle; });
    KeReleaseSpinLock(&p->lock, irql);
    return found;
}

void Port::CallIdleCallback()
{
    impl_->CallIdleCallback(false);
}

int Port::IdleCallbackCount() const
{
    return impl_->idleCalls;
}

DEVICE_POWER_STATE Port::PowerState() const
{
    return impl_->power;
}

bool Port::Suspended() const
{
    return impl_->suspended;
}

bool Port::WaitWakePending() const
{
    return impl_->waitWake != nullptr;
}

bool Port::RemoteWake()
{
    Impl *p = impl_.get();
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    PIRP irp = p->suspended && p->wakeArmed ? p->TakeWaitWakeLocked() : nullptr;
    if (irp)
        p->wakeArmed = false;
    KeReleaseSpinLock(&p->lock, irql);
    if (irp)
        p->CompleteWaitWake(irp, STATUS_SUCCESS);
    return irp != nullptr;
}

LONG Port::InterfaceReferences() const
{
    return impl_->interfaceRefs;
}

USBD_PIPE_HANDLE Port::PipeHandle(uint8_t endpoint) const
{
    Impl *p = impl_.get();
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    USBD_PIPE_HANDLE handle = NULL;
    for (auto &pipe : p->pipes)
        if (pipe->valid && pipe->address == endpoint)
            handle = pipe.get();
    KeReleaseSpinLock(&p->lock, irql);
    return handle;
}

size_t Port::PendingCount() const
{
    Impl *p = impl_.get();
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    size_t n = p->pending.size();
    KeReleaseSpinLock(&p->lock, irql);
    return n;
}

std::vector<TransferRecord> Port::Log() const
{
    return impl_->log;
}

void Port::ClearLog()
{
    impl_->logBase += (int64_t)impl_->log.size();
    impl_->log.clear();
}

void Port::LogIsochronous(bool on)
{
    impl_->logIso = on;
}

} // namespace standin::usb
