// Driver mistakes planted in a small two-device driver, each sent as a
// request down its stack: every one is reported by the verifier as its own
// kind of fault, and the run goes on.
#include "support/verifier_check.h"

#include <string>
#include <vector>

using standin::verifier::Fault;
namespace verifier = standin::verifier;

namespace
{
enum Planted : ULONG
{
    kWaitHoldingSpinLock = 0x900,
    kFreeOwnIrpWhilePending,
    kCompleteOwnIrpTwice,
    kFreeUnknownBlocks,
    kPoolAboveDispatch,
    kSpinLockAboveDispatch,
    kDpcLevelLockAtPassive,
    kCompletionReturnsFailure,
};
constexpr ULONG Code(Planted p)
{
    return CTL_CODE(FILE_DEVICE_UNKNOWN, p, METHOD_NEITHER, FILE_ANY_ACCESS);
}
// What the lower device does with a request from the upper one.
constexpr ULONG kLowerHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kLowerCompleteTwice = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_NEITHER, FILE_ANY_ACCESS);

struct Ext
{
    bool lower;
    PDEVICE_OBJECT next;
    PIRP held;
};

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS KeepOwnIrp(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS FailingCompletion(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_UNSUCCESSFUL;
}

// An IRP of the upper driver's own, for the lower device.
PIRP OwnIrp(Ext *ext, ULONG code)
{
    PIRP own = IoAllocateIrp(ext->next->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    IoSetCompletionRoutine(own, KeepOwnIrp, nullptr, TRUE, TRUE, TRUE);
    return own;
}

NTSTATUS Lower(Ext *ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return Complete(irp, STATUS_SUCCESS);
    switch (stack->Parameters.DeviceIoControl.IoControlCode)
    {
    case kLowerHold:
        IoMarkIrpPending(irp);
        ext->held = irp;
        return STATUS_PENDING;
    case kLowerCompleteTwice:
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT); // planted
        return STATUS_SUCCESS;
    default:
        return Complete(irp, STATUS_SUCCESS);
    }
}

NTSTATUS Upper(Ext *ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return Complete(irp, STATUS_SUCCESS);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old, inner;
    switch (ULONG p = (stack->Parameters.DeviceIoControl.IoControlCode >> 2) & 0xFFF)
    {
    case kWaitHoldingSpinLock: {
        KEVENT ready;
        KeInitializeEvent(&ready, NotificationEvent, TRUE);
        KeAcquireSpinLock(&lock, &old);
        KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, nullptr);
        KeReleaseSpinLock(&lock, old);
        break;
    }
    case kFreeOwnIrpWhilePending: {
        PIRP own = OwnIrp(ext, kLowerHold);
        EXPECT_EQ(IoCallDriver(ext->next, own), STATUS_PENDING);
        IoFreeIrp(own); // planted: the lower driver still holds it
        PIRP held = static_cast<Ext *>(ext->next->DeviceExtension)->held;
        Complete(held, STATUS_SUCCESS);
        IoFreeIrp(own);
        break;
    }
    case kCompleteOwnIrpTwice: {
        PIRP own = OwnIrp(ext, kLowerCompleteTwice);
        IoCallDriver(ext->next, own);
        IoFreeIrp(own);
        break;
    }
    case kFreeUnknownBlocks: {
        ULONG onStack = 0;
        auto *block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 64, 'knkU'));
        ExFreePool(&onStack);
        ExFreePool(block + 16);
        ExFreePool(nullptr);
        ExFreePoolWithTag(block, 'knkU');
        break;
    }
    case kPoolAboveDispatch: {
        KeRaiseIrql(HIGH_LEVEL, &old);
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, 'hgiH');
        ExFreePoolWithTag(block, 'hgiH');
        KeLowerIrql(old);
        break;
    }
    case kSpinLockAboveDispatch:
        KeRaiseIrql(HIGH_LEVEL, &old);
        KeAcquireSpinLock(&lock, &inner);
        KeReleaseSpinLock(&lock, inner);
        KeLowerIrql(old);
        break;
    case kDpcLevelLockAtPassive:
        KeAcquireSpinLockAtDpcLevel(&lock);
        KeReleaseSpinLockFromDpcLevel(&lock);
        break;
    case kCompletionReturnsFailure:
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, FailingCompletion, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(ext->next, irp);
    default:
        ADD_FAILURE() << "no such plant " << p;
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto *ext = static_cast<Ext *>(device->DeviceExtension);
    return ext->lower ? Lower(ext, irp) : Upper(ext, irp);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        driver->MajorFunction[major] = Dispatch;
    return STATUS_SUCCESS;
}

struct Expected
{
    Fault fault;
    const char *text;
};

// The faults taken must be exactly the expected ones, in any order.
::testing::AssertionResult TookExactly(std::vector<Expected> expected)
{
    std::string all;
    auto failures = verifier::TakeFailures();
    for (auto &f : failures)
    {
        all += "\n  " + f.message;
        auto it = std::find_if(expected.begin(), expected.end(), [&](const Expected &e) {
            return e.fault == f.fault && f.message.find(e.text) != std::string::npos;
        });
        if (it == expected.end())
            return ::testing::AssertionFailure() << "unexpected fault:" << all;
        expected.erase(it);
    }
    if (!expected.empty())
        return ::testing::AssertionFailure()
               << "missing a fault of kind \"" << verifier::FaultName(expected[0].fault) << "\" mentioning \""
               << expected[0].text << "\"; got:" << (all.empty() ? " none" : all);
    return ::testing::AssertionSuccess();
}

class PlantedFaults : public uactest::Test
{
  protected:
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT upper = nullptr, lower = nullptr;
    PFILE_OBJECT file = nullptr;

    void SetUp() override
    {
        NTSTATUS s;
        driver = standin::LoadDriver(Entry, u"planted", &s);
        IoCreateDevice(driver, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower);
        IoCreateDevice(driver, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper);
        static_cast<Ext *>(lower->DeviceExtension)->lower = true;
        static_cast<Ext *>(upper->DeviceExtension)->next = IoAttachDeviceToDeviceStack(upper, lower);
        lower->Flags &= ~DO_DEVICE_INITIALIZING;
        upper->Flags &= ~DO_DEVICE_INITIALIZING;
        file = standin::OpenFile(lower, u"\\planted", &s);
        ASSERT_EQ(s, STATUS_SUCCESS);
    }
    void TearDown() override
    {
        standin::CloseFile(file);
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
        standin::UnloadDriver(driver);
        uactest::Test::TearDown();
    }
};
} // namespace

TEST_F(PlantedFaults, EachIsReportedAsItsOwnKind)
{
    struct Case
    {
        const char *name;
        Planted plant;
        std::vector<Expected> faults;
    };
    const Case cases[] = {
        {"wait with a spin lock held",
         kWaitHoldingSpinLock,
         {{Fault::WaitAtDispatch, "blocking wait at IRQL 2"}, {Fault::SpinLockMisuse, "holding a spin lock"}}},
        {"own IRP freed while the lower driver holds it",
         kFreeOwnIrpWhilePending,
         {{Fault::IrpFreedPending, "while a driver still holds it"}}},
        {"own IRP completed again while it is still live",
         kCompleteOwnIrpTwice,
         {{Fault::IrpCompletedTwice, "completed again"}}},
        {"free of memory no allocation answered",
         kFreeUnknownBlocks,
         {{Fault::UnknownFree, "no allocation answered it"},
          {Fault::UnknownFree, "no allocation answered it"},
          {Fault::UnknownFree, "ExFreePool(NULL)"}}},
        {"pool above DISPATCH_LEVEL",
         kPoolAboveDispatch,
         {{Fault::PoolHighIrql, "allocation at IRQL 15"}, {Fault::PoolHighIrql, "free at IRQL 15"}}},
        {"spin lock taken above DISPATCH_LEVEL",
         kSpinLockAboveDispatch,
         {{Fault::SpinLockIrql, "acquired at IRQL 15"}, {Fault::SpinLockIrql, "released to IRQL 15"}}},
        {"DISPATCH_LEVEL spin lock calls at PASSIVE_LEVEL",
         kDpcLevelLockAtPassive,
         {{Fault::SpinLockIrql, "KeAcquireSpinLockAtDpcLevel at IRQL 0"},
          {Fault::SpinLockIrql, "KeReleaseSpinLockFromDpcLevel at IRQL 0"}}},
        {"completion routine returning a failure",
         kCompletionReturnsFailure,
         {{Fault::IrpBadCompletionStatus, "returned 0xC0000001"}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ULONG_PTR info;
        standin::DeviceIoControl(file, Code(c.plant), nullptr, 0, nullptr, 0, &info);
        EXPECT_TRUE(TookExactly(c.faults));
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}
