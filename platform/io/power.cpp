// The power manager: PoRequestPowerIrp sends a device power IRP (set, query
// or wait-wake) to the top of a device's stack from a worker thread at
// PASSIVE_LEVEL and calls the requester's completion with the final status;
// RequestSystemPower sends a system power IRP and waits for it. It keeps each
// device's power state as its drivers report it (PoSetPowerState answers the
// state before) and checks that every driver a power IRP of its own passed
// through called PoStartNextPowerIrp for it exactly once.
//
// As the system does, it lets one device set-power IRP at a time be active
// for each physical device: a request for a device whose stack is busy with
// another waits until that one has completed.
//
// Locking: g_balance.m (a host mutex, never held across a platform call)
// guards the balance records, Sets().m the set-power queues; the device
// records are changed by the device's own power path, one power IRP at a
// time.
#include "io_internal.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

namespace
{
using standin::detail::Rec;
using standin::detail::Sprintf;
using standin::verifier::Fail;
using standin::verifier::Fault;

// The devices that called PoStartNextPowerIrp for each power IRP the power
// manager sent and that has not come back yet.
struct Balance
{
    std::mutex m;
    std::unordered_map<PIRP, std::vector<PDEVICE_OBJECT>> started;
};
Balance &B()
{
    static Balance *b = new Balance();
    return *b;
}

void Track(PIRP irp)
{
    std::lock_guard<std::mutex> g(B().m);
    B().started[irp].clear();
}

// The IRP came back to the power manager: each device from the top of the
// stack down to the lowest one it reached must have started the next power
// IRP once. The lowest device is the one in the lowest stack location used
// (a driver that skips its location hands it to the device below).
void CheckBalance(PIRP irp, PDEVICE_OBJECT top)
{
    std::vector<PDEVICE_OBJECT> started;
    {
        std::lock_guard<std::mutex> g(B().m);
        auto it = B().started.find(irp);
        if (it == B().started.end())
            return;
        started = std::move(it->second);
        B().started.erase(it);
    }
    PDEVICE_OBJECT lowest = nullptr;
    for (int i = 0; i < irp->StackCount && !lowest; ++i)
        lowest = irp->Stack[i].DeviceObject;
    UCHAR minor = irp->Stack[irp->StackCount - 1].MinorFunction;
    for (PDEVICE_OBJECT d = top; d; d = d->AttachedTo)
    {
        if (std::find(started.begin(), started.end(), d) == started.end())
            Fail(Fault::PowerIrpUnbalanced,
                 Sprintf("the driver of device %p passed power IRP %p (minor 0x%x) down or completed it without "
                         "calling PoStartNextPowerIrp",
                         (void *)d, (void *)irp, minor));
        if (d == lowest || !lowest)
            break;
    }
}

// The device set-power IRPs waiting for their device's stack, by PDO. A PDO
// with an entry has one such IRP active.
struct SetPowerQueues
{
    std::mutex m;
    std::unordered_map<PDEVICE_OBJECT, std::vector<std::function<void()>>> waiting;
};
SetPowerQueues &Sets()
{
    static SetPowerQueues *q = new SetPowerQueues();
    return *q;
}

// Sends now when no set-power IRP is active for the PDO, otherwise queues.
void StartOrQueueSetPower(PDEVICE_OBJECT pdo, std::function<void()> send)
{
    {
        std::lock_guard<std::mutex> g(Sets().m);
        auto it = Sets().waiting.find(pdo);
        if (it != Sets().waiting.end())
        {
            it->second.push_back(std::move(send));
            return;
        }
        Sets().waiting[pdo];
    }
    standin::detail::QueueWork(std::move(send));
}

// The active set-power IRP of the PDO completed: the next one goes.
void SetPowerDone(PDEVICE_OBJECT pdo)
{
    std::function<void()> next;
    {
        std::lock_guard<std::mutex> g(Sets().m);
        auto it = Sets().waiting.find(pdo);
        if (it == Sets().waiting.end())
            return;
        if (it->second.empty())
        {
            Sets().waiting.erase(it);
            return;
        }
        next = std::move(it->second.front());
        it->second.erase(it->second.begin());
    }
    standin::detail::QueueWork(std::move(next));
}

struct PowerRequest
{
    PDEVICE_OBJECT target; // the device the request was made for
    PDEVICE_OBJECT top;    // the top of its stack, where the IRP went
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
    PDEVICE_OBJECT serialisedPdo; // a device set-power IRP's PDO, or null
};

NTSTATUS PowerIrpDone(PDEVICE_OBJECT, PIRP irp, PVOID ctx)
{
    auto *req = static_cast<PowerRequest *>(ctx);
    CheckBalance(irp, req->top);
    IO_STATUS_BLOCK iosb = irp->IoStatus;
    IoFreeIrp(irp);
    if (req->completion)
        req->completion(req->target, req->minor, req->state, req->context, &iosb);
    PDEVICE_OBJECT serialised = req->serialisedPdo;
    ObDereferenceObject(req->top);
    ObDereferenceObject(req->target);
    delete req;
    if (serialised)
        SetPowerDone(serialised);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A power IRP for the stack under `top` with a location of the power
// manager's own above the drivers' (its completion routine goes there).
PIRP AllocatePowerIrp(PDEVICE_OBJECT top, UCHAR minor)
{
    PIRP irp = IoAllocateIrp((CCHAR)(top->StackSize + 1), FALSE);
    if (!irp)
        return nullptr;
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    own->MajorFunction = IRP_MJ_POWER;
    own->MinorFunction = minor;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    return irp;
}

struct SyncPower
{
    PDEVICE_OBJECT top;
    KEVENT done;
};

NTSTATUS SyncPowerDone(PDEVICE_OBJECT, PIRP irp, PVOID ctx)
{
    auto *s = static_cast<SyncPower *>(ctx);
    CheckBalance(irp, s->top);
    KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
} // namespace

using namespace standin::detail;

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP *irpOut)
{
    CheckAtMostDispatch("PoRequestPowerIrp");
    if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER && minorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(deviceObject);
    PIRP irp = AllocatePowerIrp(top, minorFunction);
    if (!irp)
    {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ObReferenceObject(deviceObject);
    auto *req = new PowerRequest{deviceObject, top, minorFunction, powerState, completionFunction, context, nullptr};
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (minorFunction == IRP_MN_WAIT_WAKE)
        next->Parameters.WaitWake.PowerState = powerState.SystemState;
    else
    {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = powerState;
    }
    IoSetCompletionRoutine(irp, PowerIrpDone, req, TRUE, TRUE, TRUE);
    if (irpOut)
        *irpOut = irp;
    Track(irp);
    if (minorFunction == IRP_MN_SET_POWER)
    {
        req->serialisedPdo = standin::GetPhysicalDeviceObject(deviceObject);
        StartOrQueueSetPower(req->serialisedPdo, [top, irp] { PoCallDriver(top, irp); });
    }
    else
        QueueWork([top, irp] { PoCallDriver(top, irp); });
    return STATUS_PENDING;
}

void PoStartNextPowerIrp(PIRP irp)
{
    if (!irp || irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount)
    {
        Fail(Fault::PowerIrpUnbalanced, Sprintf("PoStartNextPowerIrp on IRP %p, which no driver holds", (void *)irp));
        return;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_POWER)
    {
        Fail(Fault::PowerIrpUnbalanced,
             Sprintf("PoStartNextPowerIrp on IRP %p of major function 0x%x", (void *)irp, stack->MajorFunction));
        return;
    }
    bool twice = false;
    {
        std::lock_guard<std::mutex> g(B().m);
        auto it = B().started.find(irp);
        if (it == B().started.end())
            return; // not one the power manager follows
        twice = std::find(it->second.begin(), it->second.end(), stack->DeviceObject) != it->second.end();
        if (!twice)
            it->second.push_back(stack->DeviceObject);
    }
    if (twice)
        Fail(Fault::PowerIrpUnbalanced, Sprintf("the driver of device %p called PoStartNextPowerIrp twice for power "
                                                "IRP %p",
                                                (void *)stack->DeviceObject, (void *)irp));
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    return IoCallDriver(deviceObject, irp);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state)
{
    CheckAtMostDispatch("PoSetPowerState");
    POWER_STATE before;
    DeviceRec *rec = deviceObject ? Rec(deviceObject) : nullptr;
    if (!rec)
    {
        Fail(Fault::ObjectMisuse, "PoSetPowerState without a device object");
        return state;
    }
    if (type == DevicePowerState)
    {
        before.DeviceState = rec->devicePower;
        rec->devicePower = state.DeviceState;
    }
    else
    {
        before.SystemState = rec->systemPower;
        rec->systemPower = state.SystemState;
    }
    return before;
}

namespace standin
{
NTSTATUS RequestSystemPower(PDEVICE_OBJECT device, UCHAR minor, SYSTEM_POWER_STATE state)
{
    detail::CheckPassive("RequestSystemPower");
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = AllocatePowerIrp(top, minor);
    if (!irp)
    {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Power.Type = SystemPowerState;
    next->Parameters.Power.State.SystemState = state;
    next->Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
    SyncPower sync{top, {}};
    KeInitializeEvent(&sync.done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SyncPowerDone, &sync, TRUE, TRUE, TRUE);
    Track(irp);
    PoCallDriver(top, irp);
    KeWaitForSingleObject(&sync.done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

DEVICE_POWER_STATE RecordedDevicePower(PDEVICE_OBJECT device)
{
    DeviceRec *rec = device ? detail::Rec(device) : nullptr;
    return rec ? rec->devicePower : PowerDeviceUnspecified;
}
} // namespace standin
