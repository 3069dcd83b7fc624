// The virtual hub's bus driver and host controller.
//
// The bus driver owns one PDO per port and answers the internal device-control
// requests sent down to it. Every accepted transfer becomes a Transfer record
// with its own timer and DPC: the timer is due when the transfer would end on
// the wire (a control transfer a few frames on, an isochronous one after the
// (micro)frame of its last packet), so a stream costs one timer per URB and
// idle time costs nothing. The DPC does the transfer's work with the device
// and completes the IRP at DISPATCH_LEVEL. Refused requests complete inside
// the submit call; accepted ones never do.
//
// Locking: Impl::lock (a spin lock) guards the pending list, the pipes and the
// port state. It is never held while the device or a completion routine runs.
#include "bus.h"

#include "../io/io_internal.h"

#include <algorithm>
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

struct Transfer
{
    Port::Impl *port = nullptr;
    PIRP irp = nullptr;
    PURB urb = nullptr; // null for the idle request
    Kind kind = Kind::Fixed;
    State state = State::Pending;
    Pipe *pipe = nullptr;
    KTIMER timer;
    KDPC dpc;
    bool armed = false;
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
    bool forced = false; // status set by removal, abort or cancel: no work with the device
    std::vector<uint8_t> inData;
    bool hasData = false;
    std::vector<ULONGLONG> slots; // isochronous: the start of each packet's (micro)frame
    std::vector<bool> late;
    int64_t logSeq = -1;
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
    KTIMER unplugTimer;
    KDPC unplugDpc;
    uint32_t rng = 1;
    std::map<uint8_t, IsoUrbFault> isoFaults; // by endpoint address; nth counts down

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

    void Arm(Transfer *t, ULONGLONG due);
    void Disconnect();
    void Poll(Pipe *pipe);
    void Finish(Transfer *t);
    // Marks the IRP pending, queues the transfer with its cancel routine and
    // arms its timer for `due` (0: no timer yet). The transfer may be
    // finished already when this returns (a cancelled IRP): callers must not
    // touch it afterwards.
    NTSTATUS Pend(Transfer *t, ULONGLONG due);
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

// ---------------------------------------------------------------------------
// DPC and cancel routine of a transfer
// ---------------------------------------------------------------------------
void TransferDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *t = static_cast<Transfer *>(context);
    Port::Impl *p = t->port;
    KeAcquireSpinLockAtDpcLevel(&p->lock);
    t->armed = false;
    if (IoSetCancelRoutine(t->irp, nullptr) == nullptr)
    {
        // The cancel routine runs (or is about to) and completes the transfer.
        KeReleaseSpinLockFromDpcLevel(&p->lock);
        return;
    }
    p->pending.remove(t);
    t->state = State::Finishing;
    KeReleaseSpinLockFromDpcLevel(&p->lock);
    p->Finish(t);
}

void CancelTransfer(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto *t = static_cast<Transfer *>(irp->Tail.Overlay.DriverContext[0]);
    Port::Impl *p = t->port;
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    p->pending.remove(t);
    KeCancelTimer(&t->timer);
    KeRemoveQueueDpc(&t->dpc);
    t->armed = false;
    t->state = State::Finishing;
    t->forced = true;
    t->status = STATUS_CANCELLED;
    t->urbStatus = USBD_STATUS_CANCELED;
    KeReleaseSpinLock(&p->lock, irql);
    p->Finish(t);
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
NTSTATUS SubmitControl(Port::Impl *p, PIRP irp, PURB urb, const Setup &setup, PUCHAR buffer, ULONG length,
                       int64_t seq)
{
    if (length && !buffer)
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    bool in = (setup.bmRequestType & 0x80) != 0;
    ControlReply reply = p->device->Control(setup, in ? nullptr : buffer);
    auto *t = new Transfer();
    t->port = p;
    t->irp = irp;
    t->urb = urb;
    t->kind = Kind::Control;
    t->logSeq = seq;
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

// A request whose outcome is known now; it completes after the control latency.
NTSTATUS PendFixed(Port::Impl *p, PIRP irp, PURB urb, USBD_STATUS s, int64_t seq, bool now = false)
{
    auto *t = new Transfer();
    t->port = p;
    t->irp = irp;
    t->urb = urb;
    t->kind = Kind::Fixed;
    t->urbStatus = s;
    t->status = IrpStatusFor(s);
    t->logSeq = seq;
    ULONGLONG due = now ? Now() : (ULONGLONG)p->FrameStart(p->Frame32() + p->opt.controlLatencyFrames);
    return p->Pend(t, due);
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
                t->forced = true;
                t->status = STATUS_CANCELLED;
                t->urbStatus = USBD_STATUS_CANCELED;
                p->Arm(t, Now());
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
    return PendFixed(p, irp, urb, USBD_STATUS_SUCCESS, seq);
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
    USBD_STATUS s = p->device->SetInterface(si.Interface.InterfaceNumber, si.Interface.AlternateSetting);
    if (!USBD_SUCCESS(s))
        return PendFixed(p, irp, urb, s, seq);
    ClosePipes(p, si.Interface.InterfaceNumber, "SELECT_INTERFACE");
    s = OpenInterface(p, &si.Interface, urb->UrbHeader.Length - head);
    return PendFixed(p, irp, urb, s, seq);
}

NTSTATUS PipeRequest(Port::Impl *p, PIRP irp, PURB urb, int64_t seq)
{
    if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST))
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PARAMETER, seq);
    Pipe *pipe = p->FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (!pipe || !pipe->valid)
        return CompleteUrbNow(p, irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, seq);
    KIRQL irql;
    KeAcquireSpinLock(&p->lock, &irql);
    bool busy = false;
    for (Transfer *t : p->pending)
        if (t->pipe == pipe)
        {
            if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE)
            {
                // Complete the transfer as cancelled from its DPC, in order,
                // before the abort request itself.
                t->forced = true;
                t->status = STATUS_CANCELLED;
                t->urbStatus = USBD_STATUS_CANCELED;
                p->Arm(t, Now());
            }
            else
                busy = true;
        }
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE)
        pipe->nextSlot = 0;
    KeReleaseSpinLock(&p->lock, irql);
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE)
        return PendFixed(p, irp, urb, USBD_STATUS_SUCCESS, seq, true);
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
    if (fault)
    {
        // Completed in its time with the injected status, as a removal would.
        t->forced = true;
        t->urbStatus = fault->urbStatus;
        t->status = fault->irpStatus != STATUS_SUCCESS ? fault->irpStatus : IrpStatusFor(fault->urbStatus);
    }
    t->slots.resize(n);
    t->late.resize(n);
    for (ULONG i = 0; i < n; ++i)
    {
        int64_t slot = start + (int64_t)(i * pipe->period);
        t->late[i] = slot < (int64_t)now;
        t->slots[i] = (ULONGLONG)std::max<int64_t>(0, slot);
    }
    if (TransferRecord *r = p->Logged(seq))
        r->startFrame = u.StartFrame;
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
    return p->Pend(t, due);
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
        }
        else if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
            rec.length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        seq = p->Record(rec);
    }
    KeReleaseSpinLock(&p->lock, irql);
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    if (gone)
    {
        urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        NTSTATUS s = p->opt.removalStatus;
        KeAcquireSpinLock(&p->lock, &irql);
        if (TransferRecord *r = p->Logged(seq))
        {
            r->completed = Now();
            r->status = s;
            r->urbStatus = USBD_STATUS_DEVICE_GONE;
        }
        KeReleaseSpinLock(&p->lock, irql);
        return CompleteNow(irp, s);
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
        return p->Pend(t, 0);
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
    case IRP_MN_START_DEVICE:
        p->removed = false;
        status = STATUS_SUCCESS;
        break;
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
            {
                t->forced = true;
                t->status = p->opt.removalStatus;
                t->urbStatus = USBD_STATUS_DEVICE_GONE;
                p->Arm(t, Now());
            }
        KeReleaseSpinLock(&p->lock, irql);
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
            caps->DeviceWake = PowerDeviceUnspecified;
            caps->SystemWake = PowerSystemUnspecified;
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

NTSTATUS PdoPower(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        status = STATUS_SUCCESS;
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
void Port::Impl::Arm(Transfer *t, ULONGLONG due)
{
    LARGE_INTEGER rel;
    ULONGLONG now = Now();
    rel.QuadPart = due > now ? -(LONGLONG)(due - now) : 0;
    KeSetTimer(&t->timer, rel, &t->dpc);
    t->armed = true;
}

NTSTATUS Port::Impl::Pend(Transfer *t, ULONGLONG due)
{
    KeInitializeTimer(&t->timer);
    KeInitializeDpc(&t->dpc, TransferDpc, t);
    t->irp->Tail.Overlay.DriverContext[0] = t;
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
    if (due)
        Arm(t, due);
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
    {
        t->forced = true;
        t->status = opt.removalStatus;
        t->urbStatus = USBD_STATUS_DEVICE_GONE;
        Arm(t, Now());
    }
    KeReleaseSpinLock(&lock, irql);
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
    bool ready = next && !next->armed && !next->forced && connected && next->kind == Kind::InterruptIn;
    KeReleaseSpinLock(&lock, irql);
    if (!ready)
        return;
    auto data = device->TakeInData(pipe->address);
    if (!data)
        return;
    KeAcquireSpinLock(&lock, &irql);
    next->inData = std::move(*data);
    next->hasData = true;
    // Delivered at the endpoint's next service opportunity.
    ULONGLONG now = Now();
    ULONGLONG due = (now / pipe->period + 1) * pipe->period;
    Arm(next, due);
    KeReleaseSpinLock(&lock, irql);
}

void Port::Impl::Finish(Transfer *t)
{
    PURB urb = t->urb;
    if (t->kind == Kind::Iso)
    {
        auto &u = urb->UrbIsochronousTransfer;
        PUCHAR buffer = TransferBuffer(u.TransferBuffer, u.TransferBufferMDL);
        ULONG n = u.NumberOfPackets;
        bool in = USB_ENDPOINT_DIRECTION_IN(t->pipe->address);
        ULONG errors = 0;
        USBD_STATUS halt = USBD_STATUS_SUCCESS;
        for (ULONG i = 0; i < n; ++i)
        {
            auto &pk = u.IsoPacket[i];
            ULONG next = i + 1 < n ? u.IsoPacket[i + 1].Offset : u.TransferBufferLength;
            ULONG room = next - pk.Offset;
            USBD_STATUS s;
            if (t->forced)
                s = t->urbStatus;
            else if (!USBD_SUCCESS(halt))
                s = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            else if (t->late[i])
                s = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
            else if (in)
            {
                IsoResult r = device->IsoIn(t->pipe->address, t->slots[i], buffer + pk.Offset,
                                            std::min<ULONG>(room, t->pipe->maxPacket));
                s = r.status;
                pk.Length = std::min<ULONG>(r.length, std::min<ULONG>(room, t->pipe->maxPacket));
                if (USBD_SUCCESS(s) && (r.length > room || r.length > t->pipe->maxPacket))
                    s = USBD_STATUS_DATA_OVERRUN;
            }
            else
                s = device->IsoOut(t->pipe->address, t->slots[i], buffer + pk.Offset, pk.Length).status;
            if (!USBD_SUCCESS(s) && in && (t->forced || s != USBD_STATUS_DATA_OVERRUN))
                pk.Length = 0;
            if (!t->forced && (s == USBD_STATUS_STALL_PID || s == USBD_STATUS_ENDPOINT_HALTED))
                halt = s;
            pk.Status = s;
            if (!USBD_SUCCESS(s))
                ++errors;
        }
        u.ErrorCount = errors;
        if (!t->forced)
        {
            if (!USBD_SUCCESS(halt))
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
    if (urb)
        urb->UrbHeader.Status = t->urbStatus;
    PIRP irp = t->irp;
    irp->IoStatus.Status = t->status;
    irp->IoStatus.Information = 0;
    Pipe *pipe = t->kind == Kind::InterruptIn ? t->pipe : nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    if (TransferRecord *r = Logged(t->logSeq))
    {
        r->completed = Now();
        r->status = t->status;
        r->urbStatus = urb ? t->urbStatus : 0;
    }
    KeReleaseSpinLock(&lock, irql);
    KeCancelTimer(&t->timer);
    KeRemoveQueueDpc(&t->dpc);
    delete t;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (pipe)
        Poll(pipe);
}

// ---------------------------------------------------------------------------
// Port
// ---------------------------------------------------------------------------
Port::Port(std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{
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
    p->origin = Now() / kMs * kMs;
    KeInitializeSpinLock(&p->lock);
    KeInitializeTimer(&p->unplugTimer);
    KeInitializeDpc(&p->unplugDpc, UnplugDpc, p);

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
    p->Disconnect();
    Settle();
    // Anything still pending (its DPC could not run) completes here.
    for (;;)
    {
        KIRQL irql;
        KeAcquireSpinLock(&p->lock, &irql);
        Transfer *t = nullptr;
        while (!p->pending.empty())
        {
            Transfer *c = p->pending.front();
            p->pending.pop_front();
            if (IoSetCancelRoutine(c->irp, nullptr))
            {
                t = c;
                break;
            }
        }
        KeReleaseSpinLock(&p->lock, irql);
        if (!t)
            break;
        t->state = State::Finishing;
        p->Finish(t);
    }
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
    for (Transfer *t : impl_->pending)
        if (t->kind == Kind::Idle)
            return true;
    return false;
}

void Port::CallIdleCallback()
{
    Impl *p = impl_.get();
    PUSB_IDLE_CALLBACK_INFO info = nullptr;
    for (Transfer *t : p->pending)
        if (t->kind == Kind::Idle)
            info = static_cast<PUSB_IDLE_CALLBACK_INFO>(
                IoGetCurrentIrpStackLocation(t->irp)->Parameters.Others.Argument1);
    if (!info || !info->IdleCallback)
        return;
    USB_IDLE_CALLBACK cb = info->IdleCallback;
    PVOID ctx = info->IdleContext;
    detail::QueueWork([cb, ctx] { cb(ctx); });
}

LONG Port::InterfaceReferences() const
{
    return impl_->interfaceRefs;
}

size_t Port::PendingCount() const
{
    return impl_->pending.size();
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
