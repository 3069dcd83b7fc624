// IRPs: allocation, sending down a stack, completion with completion routines,
// cancellation, and the I/O manager's final completion. The verifier follows
// each IRP: completed twice, freed while a driver holds it, pending returned
// without being marked.
#include "io_internal.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace standin::detail
{
namespace
{
// One call of a dispatch routine under way (IofCallDriver's record of it, on
// its stack). The IRP may complete before the routine returns, and its owner
// may then reuse it or send it again; a STATUS_PENDING the routine returns
// is judged by what its location carried when the completion reached it.
struct Dispatch
{
    CHAR location = 0;
    PKTHREAD context = nullptr; // the context that called
    Dispatch *caller = nullptr; // the call of the same IRP this one runs inside (a driver passing it down)
    bool lowerPended = false;   // a call it made returned STATUS_PENDING
    bool reached = false;       // a completion reached its location while it ran
    bool markedThen = false;    // its location was marked pending then
    bool pendingThen = false;   // the location carried the pending mark then (also one its completion routine set)
};

struct Track
{
    enum State
    {
        Owned,      // with its allocator or the driver a completion handed it back to
        InFlight,   // sent down, not completed
        Completing, // completion routines running
        Done        // completed to the top
    } state = Owned;
    bool ioManager = false;
    ULONG userOutputLength = 0;
    uint64_t marked = 0; // locations marked pending
    uint64_t owed = 0;   // locations that returned a lower driver's STATUS_PENDING and must mark it at completion
    std::vector<Dispatch *> dispatches; // calls under way that no completion has reached yet
    std::string site;
    uint64_t serial = 0; // allocation order
};

struct Irps
{
    std::mutex m;
    std::unordered_map<PIRP, Track> live;
    uint64_t allocated = 0;
};
Irps &I()
{
    static Irps *i = new Irps();
    return *i;
}

KSPIN_LOCK g_cancelLock;
constexpr UCHAR kRequestor32 = 0x80;

PDRIVER_DISPATCH DispatchFor(PDEVICE_OBJECT device, UCHAR major)
{
    PDRIVER_OBJECT driver = device->DriverObject;
    return driver ? driver->MajorFunction[major] : nullptr;
}
} // namespace

void SetIoManagerOwned(PIRP irp, ULONG userOutputLength)
{
    std::lock_guard<std::mutex> g(I().m);
    auto &t = I().live[irp];
    t.ioManager = true;
    t.userOutputLength = userOutputLength;
}

void SetRequestor32(PIRP irp, bool is32)
{
    if (is32)
        irp->AllocationFlags |= kRequestor32;
    else
        irp->AllocationFlags &= (UCHAR)~kRequestor32;
}

bool IrpIsIoManagerOwned(PIRP irp)
{
    std::lock_guard<std::mutex> g(I().m);
    auto it = I().live.find(irp);
    return it != I().live.end() && it->second.ioManager;
}

void IoManagerFinishIrp(PIRP irp)
{
    ULONG outLength;
    {
        std::lock_guard<std::mutex> g(I().m);
        outLength = I().live[irp].userOutputLength;
    }
    if (irp->Flags & IRP_BUFFERED_IO)
    {
        if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) && irp->UserBuffer &&
            irp->AssociatedIrp.SystemBuffer)
        {
            ULONG_PTR n = irp->IoStatus.Information;
            if (n > outLength)
            {
                verifier::Fail(verifier::Fault::Other,
                               Sprintf("IRP %p completed with Information %zu beyond its %u-byte output buffer",
                                       (void *)irp, (size_t)n, outLength));
                n = outLength;
            }
            memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, n);
        }
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer)
            ExFreePool(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    if (irp->UserIosb)
        *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

void ResetIo()
{
    std::lock_guard<std::mutex> g(I().m);
    // IRPs of an earlier test that were leaked are reported by the pool check.
    I().live.clear();
}
} // namespace standin::detail

using namespace standin::detail;
using standin::verifier::Fail;
using standin::verifier::Fault;

void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize)
{
    memset(irp, 0, packetSize);
    irp->Type = 6;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    irp->CurrentLocation = (CHAR)(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack + stackSize;
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN, const char *file, int line)
{
    CheckAtMostDispatch("IoAllocateIrp");
    if (stackSize < 1)
        stackSize = 1;
    ULONG size = IoSizeOfIrp(stackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, ' prI', file, line));
    if (!irp)
        return nullptr;
    IoInitializeIrp(irp, (USHORT)size, stackSize);
    std::lock_guard<std::mutex> g(I().m);
    Track &t = I().live[irp];
    t = Track();
    t.site = Site(file, line);
    t.serial = ++I().allocated;
    return irp;
}

void IoFreeIrp(PIRP irp, const char *file, int line)
{
    CheckIrqlAtMost("IoFreeIrp", DISPATCH_LEVEL, file, line);
    {
        std::lock_guard<std::mutex> g(I().m);
        auto it = I().live.find(irp);
        if (it == I().live.end())
        {
            Fail(Fault::DoubleFree, Sprintf("IoFreeIrp on %p, which is no live IRP, at %s", (void *)irp,
                                            Site(file, line).c_str()));
            return;
        }
        if (it->second.state == Track::InFlight)
        {
            Fail(Fault::IrpFreedPending, Sprintf("IRP %p freed at %s while a driver still holds it", (void *)irp,
                                                 Site(file, line).c_str()));
            return;
        }
        I().live.erase(it);
    }
    ExFreePool(irp, file, line);
}

void IoReuseIrp(PIRP irp, NTSTATUS status)
{
    CheckAtMostDispatch("IoReuseIrp");
    UCHAR flags = irp->AllocationFlags;
    IoInitializeIrp(irp, irp->Size, irp->StackCount);
    irp->AllocationFlags = flags;
    irp->IoStatus.Status = status;
    std::lock_guard<std::mutex> g(I().m);
    auto it = I().live.find(irp);
    if (it == I().live.end())
        return;
    if (it->second.state == Track::InFlight)
        Fail(Fault::IrpFreedPending, Sprintf("IoReuseIrp on %p while a driver still holds it", (void *)irp));
    it->second.state = Track::Owned;
    it->second.marked = 0;
}

void IoMarkIrpPending(PIRP irp)
{
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    std::lock_guard<std::mutex> g(I().m);
    auto it = I().live.find(irp);
    if (it != I().live.end() && irp->CurrentLocation >= 1 && irp->CurrentLocation <= 64)
        it->second.marked |= 1ULL << (irp->CurrentLocation - 1);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    CheckAtMostDispatch("IoCallDriver");
    PreemptionPoint();
    // A deleted device object gets no more IRPs from its drivers; the I/O
    // manager still sends its own on files opened before the deletion (their
    // requests, cleanup and close), and the driver answers them without a device.
    if (Rec(deviceObject)->deleted && !(IrpIsIoManagerOwned(irp) && IoGetNextIrpStackLocation(irp)->FileObject &&
                                        IoGetNextIrpStackLocation(irp)->FileObject->DeviceObject == deviceObject))
        Fail(Fault::Other, Sprintf("IRP %p sent to deleted device object %p", (void *)irp, (void *)deviceObject));
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0)
    {
        Fail(Fault::Other, Sprintf("IRP %p sent with no stack location left (stack size %d)", (void *)irp,
                                   irp->StackCount));
        irp->CurrentLocation++;
        return STATUS_INVALID_PARAMETER;
    }
    PIO_STACK_LOCATION stack = --irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = deviceObject;
    CHAR location = irp->CurrentLocation;
    UCHAR major = stack->MajorFunction;
    uint64_t bit = location <= 64 ? 1ULL << (location - 1) : 0;
    {
        std::lock_guard<std::mutex> g(I().m);
        auto it = I().live.find(irp);
        if (it != I().live.end())
        {
            it->second.state = Track::InFlight;
            it->second.marked &= ~bit;
        }
    }
    PDRIVER_DISPATCH dispatch = DispatchFor(deviceObject, major);
    if (!dispatch)
    {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    Dispatch call;
    call.location = location;
    call.context = KeGetCurrentThread();
    bool tracked;
    {
        std::lock_guard<std::mutex> g(I().m);
        auto it = I().live.find(irp);
        tracked = it != I().live.end();
        if (tracked)
        {
            // The innermost call of the IRP under way in this context is the
            // one whose driver passes the IRP down here.
            for (Dispatch *d : it->second.dispatches)
                if (d->context == call.context)
                    call.caller = d;
            it->second.dispatches.push_back(&call);
        }
    }
    NTSTATUS status = dispatch(deviceObject, irp);
    std::lock_guard<std::mutex> g(I().m);
    auto it = I().live.find(irp);
    if (it != I().live.end())
    {
        auto &calls = it->second.dispatches;
        calls.erase(std::remove(calls.begin(), calls.end(), &call), calls.end());
    }
    if (status != STATUS_PENDING || !tracked)
        return status;
    if (call.caller)
        call.caller->lowerPended = true;
    bool unmarked = false;
    bool routineForgot = false;
    if (call.reached)
    {
        // Completed before the routine returned: the marks its location
        // carried then count, whatever became of the IRP since (its owner
        // may have reused it, or sent it again).
        unmarked = !call.markedThen && !call.lowerPended;
        routineForgot = !call.markedThen && call.lowerPended && !call.pendingThen;
    }
    else if (it != I().live.end() && !(it->second.marked & bit))
    {
        // Passing on the STATUS_PENDING of a lower driver is right when the
        // completion routine marks the IRP pending later; check it then.
        if (call.lowerPended && it->second.state == Track::InFlight)
            it->second.owed |= bit;
        else
            unmarked = true;
    }
    if (unmarked)
        Fail(Fault::IrpPendingNotMarked,
             Sprintf("driver of device %p returned STATUS_PENDING for IRP %p (major 0x%x) without marking it pending",
                     (void *)deviceObject, (void *)irp, major));
    if (routineForgot)
        Fail(Fault::IrpPendingNotMarked,
             Sprintf("driver of device %p returned STATUS_PENDING for IRP %p and its completion routine did not mark "
                     "it pending",
                     (void *)deviceObject, (void *)irp));
    return status;
}

void IofCompleteRequest(PIRP irp, CCHAR, const char *file, int line)
{
    CheckIrqlAtMost("IoCompleteRequest", DISPATCH_LEVEL, file, line);
    PreemptionPoint();
    {
        std::lock_guard<std::mutex> g(I().m);
        auto it = I().live.find(irp);
        if (it == I().live.end())
        {
            Fail(Fault::IrpCompletedTwice, Sprintf("IoCompleteRequest at %s on %p, which is no live IRP "
                                                   "(completed and freed already?)",
                                                   Site(file, line).c_str(), (void *)irp));
            return;
        }
        Track &t = it->second;
        if (t.state == Track::Done || t.state == Track::Completing || irp->CurrentLocation > irp->StackCount)
        {
            Fail(Fault::IrpCompletedTwice,
                 Sprintf("IRP %p completed again at %s (allocated at %s)", (void *)irp, Site(file, line).c_str(),
                         t.site.c_str()));
            return;
        }
        t.state = Track::Completing;
    }
    if (irp->IoStatus.Status == STATUS_PENDING)
        Fail(Fault::Other, Sprintf("IRP %p completed with STATUS_PENDING at %s", (void *)irp, Site(file, line).c_str()));
    if (irp->CancelRoutine)
    {
        Fail(Fault::Other, Sprintf("IRP %p completed at %s with its cancel routine still set", (void *)irp,
                                   Site(file, line).c_str()));
        irp->CancelRoutine = nullptr;
    }
    while (irp->CurrentLocation <= irp->StackCount)
    {
        PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        {
            // Calls of dispatch routines at this location that have not
            // returned yet keep what it carries now.
            std::lock_guard<std::mutex> g(I().m);
            auto it = I().live.find(irp);
            if (it != I().live.end() && !it->second.dispatches.empty())
            {
                auto &calls = it->second.dispatches;
                uint64_t bit = irp->CurrentLocation <= 64 ? 1ULL << (irp->CurrentLocation - 1) : 0;
                for (Dispatch *d : calls)
                    if (d->location == irp->CurrentLocation)
                    {
                        d->reached = true;
                        d->markedThen = (it->second.marked & bit) != 0;
                        d->pendingThen = irp->PendingReturned != FALSE;
                    }
                calls.erase(std::remove_if(calls.begin(), calls.end(), [](Dispatch *d) { return d->reached; }),
                            calls.end());
            }
        }
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        PDEVICE_OBJECT upper =
            irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
        NTSTATUS s = irp->IoStatus.Status;
        bool invoke = routine && ((NT_SUCCESS(s) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(s) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        // Each step of the completion is a place where another processor's
        // work (a cancel, say) may interleave.
        PreemptionPoint();
        if (invoke)
        {
            // A completion routine may run at DISPATCH_LEVEL: check it as such.
            KIRQL before;
            KeRaiseIrql(DISPATCH_LEVEL, &before);
            NTSTATUS r = routine(upper, irp, context);
            RestoreIrql(before);
            if (r == STATUS_MORE_PROCESSING_REQUIRED)
            {
                // The IRP is its owner's again, unless the routine already
                // reused it or sent it down again (then it is in flight).
                std::lock_guard<std::mutex> g(I().m);
                auto it = I().live.find(irp);
                if (it != I().live.end() && it->second.state == Track::Completing)
                    it->second.state = Track::Owned;
                return;
            }
            if (r != STATUS_SUCCESS)
                Fail(Fault::IrpBadCompletionStatus,
                     Sprintf("completion routine %p of IRP %p returned 0x%08X", (void *)routine, (void *)irp,
                             (unsigned)r));
        }
        else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount)
        {
            // Propagate the pending mark to the location above.
            irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
        }
        if (irp->CurrentLocation <= irp->StackCount && irp->CurrentLocation <= 64)
        {
            uint64_t bit = 1ULL << (irp->CurrentLocation - 1);
            std::lock_guard<std::mutex> g(I().m);
            auto it = I().live.find(irp);
            if (it != I().live.end() && (it->second.owed & bit))
            {
                it->second.owed &= ~bit;
                if (!(irp->Tail.Overlay.CurrentStackLocation->Control & SL_PENDING_RETURNED))
                    Fail(Fault::IrpPendingNotMarked,
                         Sprintf("driver of device %p returned STATUS_PENDING for IRP %p and its completion routine "
                                 "did not mark it pending",
                                 (void *)upper, (void *)irp));
            }
        }
    }
    bool ioManager;
    {
        std::lock_guard<std::mutex> g(I().m);
        auto it = I().live.find(irp);
        if (it == I().live.end())
            return; // freed by its last completion routine
        it->second.state = Track::Done;
        ioManager = it->second.ioManager;
    }
    PreemptionPoint();
    if (ioManager)
        IoManagerFinishIrp(irp);
    else
        Fail(Fault::Other, Sprintf("IRP %p (allocated at %s) completed to the top of its stack; a driver's own "
                                   "IRP needs a completion routine that stops completion",
                                   (void *)irp, Site(file, line).c_str()));
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine)
{
    CheckAtMostDispatch("IoSetCancelRoutine");
    return reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile *>(&irp->CancelRoutine), reinterpret_cast<PVOID>(cancelRoutine)));
}

void IoAcquireCancelSpinLock(PKIRQL irql)
{
    KeAcquireSpinLock(&g_cancelLock, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql)
{
    KeReleaseSpinLock(&g_cancelLock, irql);
}

BOOLEAN IoCancelIrp(PIRP irp)
{
    CheckAtMostDispatch("IoCancelIrp");
    PreemptionPoint();
    {
        std::lock_guard<std::mutex> g(I().m);
        if (!I().live.count(irp))
        {
            Fail(Fault::Other, Sprintf("IoCancelIrp on %p, which is no live IRP", (void *)irp));
            return FALSE;
        }
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine)
    {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    routine(device, irp); // releases the cancel spin lock
    return TRUE;
}

BOOLEAN IoIs32bitProcess(PIRP irp)
{
    return irp && (irp->AllocationFlags & kRequestor32) ? TRUE : FALSE;
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock)
{
    CheckPassive("IoBuildDeviceIoControlRequest");
    PIRP irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
    if (!irp)
        return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    ULONG method = METHOD_FROM_CTL_CODE(ioControlCode);
    if (method == METHOD_BUFFERED && !internalDeviceIoControl)
    {
        ULONG len = inputBufferLength > outputBufferLength ? inputBufferLength : outputBufferLength;
        if (len)
        {
            void *sb = ExAllocatePoolWithTag(NonPagedPool, len, 'BSoI');
            if (!sb)
            {
                IoFreeIrp(irp);
                return nullptr;
            }
            if (inputBuffer && inputBufferLength)
                memcpy(sb, inputBuffer, inputBufferLength);
            irp->AssociatedIrp.SystemBuffer = sb;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputBufferLength ? IRP_INPUT_OPERATION : 0);
        }
        irp->UserBuffer = outputBuffer;
    }
    else
    {
        next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
        irp->UserBuffer = outputBuffer;
        irp->AssociatedIrp.SystemBuffer = inputBuffer;
    }
    irp->UserEvent = event;
    irp->UserIosb = ioStatusBlock;
    irp->RequestorMode = KernelMode;
    SetIoManagerOwned(irp, outputBufferLength);
    return irp;
}

namespace standin
{
size_t CancelFileIo(PFILE_OBJECT file)
{
    CheckPassive("CancelFileIo");
    size_t cancelled = 0;
    for (;;)
    {
        // The oldest request of the file not yet cancelled; its cancel
        // routine is taken in the same step, so that the request cannot
        // complete (and go) between the two.
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        PIRP irp = nullptr;
        PDRIVER_CANCEL routine = nullptr;
        {
            std::lock_guard<std::mutex> g(I().m);
            uint64_t oldest = 0;
            for (auto &kv : I().live)
                if (kv.second.ioManager && !kv.first->Cancel && kv.first->Tail.Overlay.OriginalFileObject == file &&
                    (!irp || kv.second.serial < oldest))
                {
                    irp = kv.first;
                    oldest = kv.second.serial;
                }
            if (irp)
            {
                irp->Cancel = TRUE;
                routine = reinterpret_cast<PDRIVER_CANCEL>(
                    __atomic_exchange_n(reinterpret_cast<void **>(&irp->CancelRoutine), nullptr, __ATOMIC_SEQ_CST));
            }
        }
        if (!irp)
        {
            IoReleaseCancelSpinLock(irql);
            return cancelled;
        }
        if (!routine)
        {
            // The driver holds it without a cancel routine: it sees Cancel set.
            IoReleaseCancelSpinLock(irql);
            continue;
        }
        irp->CancelIrql = irql;
        PDEVICE_OBJECT device =
            irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
        routine(device, irp); // releases the cancel spin lock
        ++cancelled;
    }
}
} // namespace standin
