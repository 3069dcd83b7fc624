// IRPs down a two-device stack: completion routines in stack order at the
// IRQL of the completion, pending propagation, cancellation, and the
// verifier's view of IRP misuse.
#include "support/verifier_check.h"

#include <cstdio>
#include <string>
#include <vector>

using standin::verifier::Fault;
using uactest::TookFault;

namespace
{
constexpr ULONG kIoctlAsync = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kIoctlNever = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kIoctlTwice = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kIoctlUnmarked = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_NEITHER, FILE_ANY_ACCESS);
// The lower driver completes the request inside its dispatch routine and only
// then returns STATUS_PENDING, as when another processor completes a request
// the driver queued before its dispatch routine returns: marked pending
// first, not marked, or marked while the upper driver's completion routine
// does not mark it pending for its own location.
constexpr ULONG kIoctlDoneBeforeReturn = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kIoctlDoneUnmarked = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kIoctlDoneUpperForgets = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x807, METHOD_NEITHER, FILE_ANY_ACCESS);

struct Ext
{
    bool lower;
    PDEVICE_OBJECT next;
    KTIMER timer;
    KDPC dpc;
    PIRP held;
};

struct Trace
{
    std::vector<std::string> events;
    KIRQL completionIrql = 0xFF;
    BOOLEAN pendingReturned = FALSE;
} *g_trace;

void LowerComplete(PKDPC, PVOID ctx, PVOID, PVOID)
{
    auto *ext = static_cast<Ext *>(ctx);
    PIRP irp = ext->held;
    ext->held = nullptr;
    if (IoSetCancelRoutine(irp, nullptr) == nullptr)
        return; // the cancel routine owns it
    *static_cast<ULONG *>(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer) =
        0xC0FFEE;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 4;
    g_trace->events.push_back("lower completes");
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void LowerCancel(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    static_cast<Ext *>(device->DeviceExtension)->held = nullptr;
    g_trace->events.push_back("lower cancelled");
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS UpperDone(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    g_trace->events.push_back("upper completion " + std::to_string(irp->IoStatus.Status));
    g_trace->completionIrql = KeGetCurrentIrql();
    g_trace->pendingReturned = irp->PendingReturned;
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

// An upper completion routine that passes on the lower driver's pending
// return without marking its own location.
NTSTATUS UpperForgets(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_SUCCESS;
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto *ext = static_cast<Ext *>(device->DeviceExtension);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    if (!ext->lower)
    {
        g_trace->events.push_back("upper passes down");
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, code == kIoctlDoneUpperForgets ? UpperForgets : UpperDone, nullptr, TRUE, TRUE,
                               TRUE);
        return IoCallDriver(ext->next, irp);
    }
    switch (code)
    {
    case kIoctlDoneBeforeReturn:
    case kIoctlDoneUnmarked:
    case kIoctlDoneUpperForgets:
        if (code != kIoctlDoneUnmarked)
            IoMarkIrpPending(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    case kIoctlAsync:
    case kIoctlNever: {
        IoMarkIrpPending(irp);
        ext->held = irp;
        IoSetCancelRoutine(irp, LowerCancel);
        if (sp->Parameters.DeviceIoControl.IoControlCode == kIoctlAsync)
        {
            LARGE_INTEGER due;
            due.QuadPart = -5 * (LONGLONG)standin::kMs;
            KeSetTimer(&ext->timer, due, &ext->dpc);
        }
        g_trace->events.push_back("lower pends");
        return STATUS_PENDING;
    }
    case kIoctlTwice:
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    case kIoctlUnmarked:
        return STATUS_PENDING; // never completes either: the verifier says so
    }
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

PDEVICE_OBJECT g_upper, g_lower;

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    driver->DriverUnload = [](PDRIVER_OBJECT) {
        IoDetachDevice(g_lower);
        IoDeleteDevice(g_upper);
        IoDeleteDevice(g_lower);
    };
    IoCreateDevice(driver, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_lower);
    IoCreateDevice(driver, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_upper);
    auto *lower = static_cast<Ext *>(g_lower->DeviceExtension);
    lower->lower = true;
    KeInitializeTimer(&lower->timer);
    KeInitializeDpc(&lower->dpc, LowerComplete, lower);
    static_cast<Ext *>(g_upper->DeviceExtension)->next = IoAttachDeviceToDeviceStack(g_upper, g_lower);
    return STATUS_SUCCESS;
}

class Irps : public uactest::Test
{
  protected:
    void SetUp() override
    {
        g_trace = &trace;
        NTSTATUS status;
        driver = standin::LoadDriver(Entry, u"irptest", &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    void TearDown() override
    {
        standin::UnloadDriver(driver);
        uactest::Test::TearDown();
    }
    // Sends one internal control request down the stack and waits for it.
    NTSTATUS Send(ULONG code, ULONG *value, IO_STATUS_BLOCK *iosb, PIRP *sent = nullptr)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(code, g_upper, nullptr, 0, nullptr, 0, TRUE, &done, iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer = value;
        if (sent)
            *sent = irp;
        NTSTATUS status = IoCallDriver(g_upper, irp);
        if (status == STATUS_PENDING)
        {
            if (code == kIoctlNever)
            {
                LARGE_INTEGER wait;
                wait.QuadPart = -100 * (LONGLONG)standin::kMs;
                EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &wait), STATUS_TIMEOUT);
                EXPECT_TRUE(IoCancelIrp(irp));
            }
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb->Status;
        }
        return status;
    }
    Trace trace;
    PDRIVER_OBJECT driver = nullptr;
};
} // namespace

TEST_F(Irps, PendingRequestCompletesThroughTheStackAtDispatchLevel)
{
    ULONG value = 0;
    IO_STATUS_BLOCK iosb{};
    ULONGLONG t0 = standin::Now();
    EXPECT_EQ(Send(kIoctlAsync, &value, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(standin::Now() - t0, 5 * standin::kMs);
    EXPECT_EQ(value, 0xC0FFEEu);
    EXPECT_EQ(iosb.Information, 4u);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"upper passes down", "lower pends", "lower completes",
                                                      "upper completion 0"}));
    EXPECT_EQ(trace.completionIrql, DISPATCH_LEVEL);
    EXPECT_TRUE(trace.pendingReturned);
}

TEST_F(Irps, CancelledRequestRunsTheCancelRoutineAndCompletesCancelled)
{
    ULONG value = 0;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(Send(kIoctlNever, &value, &iosb), STATUS_CANCELLED);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(trace.events.back(), "upper completion " + std::to_string(STATUS_CANCELLED));
    EXPECT_EQ(trace.events[trace.events.size() - 2], "lower cancelled");
}

TEST_F(Irps, CompletingTwiceAndUnmarkedPendingAreFaults)
{
    ULONG value = 0;
    IO_STATUS_BLOCK iosb{};
    Send(kIoctlTwice, &value, &iosb);
    EXPECT_TRUE(TookFault(Fault::IrpCompletedTwice, "IoCompleteRequest"));

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlUnmarked, g_upper, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    EXPECT_EQ(IoCallDriver(g_upper, irp), STATUS_PENDING);
    EXPECT_TRUE(TookFault(Fault::IrpPendingNotMarked, "without marking it pending"));
    // The lower driver dropped it; complete it on its behalf so nothing leaks.
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    standin::verifier::TakeFailures();
}

// The owner's completion routine makes its IRP ready for the next request
// at once, as a driver that recycles its IRPs does.
NTSTATUS OwnerReuses(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A request that completes before the dispatch routines return STATUS_PENDING
// is judged by the marks it carried when its completion passed each
// location: what the owner's completion routine does with the IRP afterwards
// (here: reuses it) does not make a marked request an unmarked one, nor an
// unmarked one a marked one.
TEST_F(Irps, PendingIsJudgedByTheMarksTheCompletionFoundThoughTheOwnerReusesTheIrp)
{
    struct Case
    {
        const char *name;
        ULONG code;
        bool throughUpper;        // sent to the upper driver, which passes it down; else to the lower one
        const char *faultyDriver; // null: no fault
    } cases[] = {
        {"marked", kIoctlDoneBeforeReturn, false, nullptr},
        {"marked, passed down", kIoctlDoneBeforeReturn, true, nullptr},
        {"not marked", kIoctlDoneUnmarked, false, "lower"},
        {"passed down, the upper routine does not mark", kIoctlDoneUpperForgets, true, "upper"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        PDEVICE_OBJECT target = c.throughUpper ? g_upper : g_lower;
        PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = c.code;
        IoSetCompletionRoutine(irp, OwnerReuses, nullptr, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(target, irp), STATUS_PENDING);
        if (!c.faultyDriver)
            EXPECT_TRUE(TookFault(Fault::IrpPendingNotMarked, "", 0));
        else
        {
            char who[96];
            snprintf(who, sizeof who, "driver of device %p returned STATUS_PENDING for IRP %p",
                     (void *)(std::string(c.faultyDriver) == "lower" ? g_lower : g_upper), (void *)irp);
            EXPECT_TRUE(TookFault(Fault::IrpPendingNotMarked, who));
        }
        IoFreeIrp(irp);
    }
}

// A completion routine that sends its IRP down again hands it on: the IRP is
// in flight once the routine returns, and freeing it then is a fault.
NTSTATUS OwnerSendsAgain(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    int *sends = static_cast<int *>(context);
    if ((*sends)++ > 0)
        return STATUS_MORE_PROCESSING_REQUIRED; // the second answer: the IRP stays with its owner
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kIoctlNever;
    IoSetCompletionRoutine(irp, OwnerSendsAgain, context, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(g_lower, irp), STATUS_PENDING);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Irps, AnIrpItsCompletionRoutineSentAgainIsInFlight)
{
    int sends = 0;
    PIRP irp = IoAllocateIrp(g_lower->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kIoctlDoneBeforeReturn;
    IoSetCompletionRoutine(irp, OwnerSendsAgain, &sends, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(g_lower, irp), STATUS_PENDING);
    ASSERT_EQ(sends, 1);
    IoFreeIrp(irp); // refused: the lower driver holds it
    ASSERT_TRUE(TookFault(Fault::IrpFreedPending, "while a driver still holds it"));
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(sends, 2);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    IoFreeIrp(irp);
}
