// Power IRPs: PoRequestPowerIrp sends a set-power or query-power IRP to the
// top of a device's stack from a worker thread at PASSIVE_LEVEL and calls the
// requester's completion with the final status.
#include "io_internal.h"

namespace
{
struct PowerRequest
{
    PDEVICE_OBJECT target; // the device the request was made for
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

NTSTATUS PowerIrpDone(PDEVICE_OBJECT, PIRP irp, PVOID ctx)
{
    auto *req = static_cast<PowerRequest *>(ctx);
    IO_STATUS_BLOCK iosb = irp->IoStatus;
    IoFreeIrp(irp);
    if (req->completion)
        req->completion(req->target, req->minor, req->state, req->context, &iosb);
    ObDereferenceObject(req->target);
    delete req;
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
    PIRP irp = IoAllocateIrp((CCHAR)(top->StackSize + 1), FALSE);
    if (!irp)
    {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ObReferenceObject(deviceObject);
    auto *req = new PowerRequest{deviceObject, minorFunction, powerState, completionFunction, context};
    IoSetNextIrpStackLocation(irp); // the power manager's own location
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minorFunction;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = powerState;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(irp, PowerIrpDone, req, TRUE, TRUE, TRUE);
    if (irpOut)
        *irpOut = irp;
    QueueWork([top, irp] {
        PoCallDriver(top, irp);
        ObDereferenceObject(top);
    });
    return STATUS_PENDING;
}

void PoStartNextPowerIrp(PIRP)
{
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    return IoCallDriver(deviceObject, irp);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE state)
{
    return state;
}
