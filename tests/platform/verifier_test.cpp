// The verifier catches the kernel faults drivers make, names them and where
// they happened, and lets the run go on safely in record mode.
#include "support/verifier_check.h"

#include <functional>
#include <string>
#include <vector>

using standin::verifier::Fault;
using uactest::TookFault;
namespace verifier = standin::verifier;

namespace
{
class Verifier : public uactest::Test
{
};

struct FaultCase
{
    const char *name;
    std::function<void()> misuse;
    Fault fault;
    const char *text; // part of the message
};

void AtDispatch(const std::function<void()> &fn)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    fn();
    KeLowerIrql(old);
}

void PagedRoutine()
{
    PAGED_CODE();
}
} // namespace

TEST_F(Verifier, EachMisuseIsReportedByKindWithItsDetails)
{
    const std::vector<FaultCase> cases = {
        {"double free",
         [] {
             void *p = ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT');
             ExFreePoolWithTag(p, 'tseT');
             ExFreePoolWithTag(p, 'tseT');
         },
         Fault::DoubleFree, "no live pool block"},
        {"free with another tag",
         [] {
             void *p = ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT');
             ExFreePoolWithTag(p, 'xxxx');
         },
         Fault::BadTag, "block of tag Test freed as tag xxxx"},
        {"paged pool at dispatch",
         [] {
             void *p = nullptr;
             AtDispatch([&] { p = ExAllocatePoolWithTag(PagedPool, 16, 'gaPT'); });
             ExFreePoolWithTag(p, 'gaPT');
         },
         Fault::PagedPoolHighIrql, "tag TPag"},
        {"pageable code at dispatch", [] { AtDispatch(PagedRoutine); }, Fault::PagedCodeHighIrql, "IRQL 2"},
        {"blocking wait at dispatch",
         [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, TRUE);
             AtDispatch([&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr); });
         },
         Fault::WaitAtDispatch, "blocking wait at IRQL 2"},
        {"spin lock released twice",
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             KeReleaseSpinLock(&lock, old);
             KIRQL again;
             KeRaiseIrql(DISPATCH_LEVEL, &again);
             KeReleaseSpinLock(&lock, again);
         },
         Fault::SpinLockMisuse, "does not hold it"},
        {"irql lowered by raise",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KIRQL ignored;
             KeRaiseIrql(PASSIVE_LEVEL, &ignored);
             KeLowerIrql(old);
         },
         Fault::IrqlMisuse, "below the current"},
        {"mutex released by another thread",
         [] {
             KMUTEX m;
             KeInitializeMutex(&m, 0);
             KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
             standin::Join(standin::StartThread("intruder", [&] { KeReleaseMutex(&m, FALSE); }));
             KeReleaseMutex(&m, FALSE);
         },
         Fault::MutexNotOwner, "intruder"},
        {"timer in freed pool",
         [] {
             auto *t = static_cast<KTIMER *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), 'mitT'));
             KeInitializeTimer(t);
             LARGE_INTEGER due;
             due.QuadPart = -10 * (LONGLONG)standin::kMs;
             KeSetTimer(t, due, nullptr);
             ExFreePoolWithTag(t, 'mitT');
         },
         Fault::FreedActiveObject, "timer"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        c.misuse();
        EXPECT_TRUE(TookFault(c.fault, c.text));
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

TEST_F(Verifier, LeakIsNamedByTagAndSiteAndInjectionFailsChosenAllocations)
{
    void *leaked = ExAllocatePoolWithTag(PagedPool, 40, 'kaeL'); int line = __LINE__;
    EXPECT_EQ(verifier::CheckPoolEmpty("unload"), 1u);
    EXPECT_TRUE(TookFault(Fault::PoolLeak, "tag Leak, allocated at " + std::string("platform/verifier_test.cpp:") +
                                               std::to_string(line)));
    ExFreePoolWithTag(leaked, 'kaeL');

    // The third allocation from now fails, and only that one.
    verifier::FailAllocationAfter(3);
    void *a = ExAllocatePoolWithTag(NonPagedPool, 8, 'AAAA');
    void *b = ExAllocatePoolWithTag(NonPagedPool, 8, 'AAAA');
    void *c = ExAllocatePoolWithTag(NonPagedPool, 8, 'AAAA');
    void *d = ExAllocatePoolWithTag(NonPagedPool, 8, 'AAAA');
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    // Every allocation of one tag fails twice, others pass.
    verifier::FailAllocationsWithTag('BBBB', 2);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, 'BBBB'), nullptr);
    void *other = ExAllocatePoolWithTag(NonPagedPool, 8, 'CCCC');
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, 'BBBB'), nullptr);
    void *third = ExAllocatePoolWithTag(NonPagedPool, 8, 'BBBB');
    EXPECT_NE(third, nullptr);
    for (void *p : {a, b, d, other, third})
        ExFreePool(p);
    verifier::ClearInjections();
}

TEST_F(Verifier, PoolIsPoisonedUnlessZeroedAndAlignedForAnyType)
{
    for (size_t size : {1u, 16u, 100u, 4096u, 10000u})
    {
        auto *p = static_cast<unsigned char *>(ExAllocatePoolWithTag(NonPagedPool, size, 'nsoP'));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        size_t poisoned = 0;
        for (size_t i = 0; i < size; ++i)
            poisoned += p[i] == 0xDB;
        EXPECT_EQ(poisoned, size) << size;
        ExFreePoolWithTag(p, 'nsoP');
        auto *z = static_cast<unsigned char *>(ExAllocatePoolZero(NonPagedPool, size, 'oreZ'));
        ASSERT_NE(z, nullptr);
        size_t zeros = 0;
        for (size_t i = 0; i < size; ++i)
            zeros += z[i] == 0;
        EXPECT_EQ(zeros, size) << size;
        ExFreePoolWithTag(z, 'oreZ');
    }
}

// Calls the platform restricts to an IRQL, each made above it: reported as
// IRQL misuse naming the call. A call made at its highest IRQL is not.
TEST_F(Verifier, CallsAboveTheirHighestIrqlAreReportedByName)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 10);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER later;
    later.QuadPart = -10 * (LONGLONG)standin::kMs;
    PIRP irp = IoAllocateIrp(1, FALSE);
    PCALLBACK_OBJECT callback = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    ASSERT_EQ(ExCreateCallback(&callback, &attributes, TRUE, TRUE), STATUS_SUCCESS);
    PVOID registration = nullptr;
    struct Case
    {
        const char *text; // the call named in the report; nullptr: no report
        KIRQL irql;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"KeSetEvent (Wait TRUE)", DISPATCH_LEVEL, [&] { KeSetEvent(&event, 0, TRUE); }},
        {nullptr, DISPATCH_LEVEL, [&] { KeSetEvent(&event, 0, FALSE); }},
        {nullptr, APC_LEVEL, [&] { KeSetEvent(&event, 0, TRUE); }},
        {"KeSetEvent", HIGH_LEVEL, [&] { KeSetEvent(&event, 0, FALSE); }},
        {"KePulseEvent (Wait TRUE)", DISPATCH_LEVEL, [&] { KePulseEvent(&event, 0, TRUE); }},
        {"KeClearEvent", HIGH_LEVEL, [&] { KeClearEvent(&event); }},
        {"KeResetEvent", HIGH_LEVEL, [&] { KeResetEvent(&event); }},
        {"KeReadStateEvent", HIGH_LEVEL, [&] { KeReadStateEvent(&event); }},
        {"KeInitializeEvent", HIGH_LEVEL, [&] { KeInitializeEvent(&event, NotificationEvent, FALSE); }},
        {"KeReleaseSemaphore (Wait TRUE)", DISPATCH_LEVEL, [&] { KeReleaseSemaphore(&semaphore, 0, 1, TRUE); }},
        {"KeReadStateSemaphore", HIGH_LEVEL, [&] { KeReadStateSemaphore(&semaphore); }},
        {"KeReadStateMutex", HIGH_LEVEL, [&] { KeReadStateMutex(&mutex); }},
        {"KeInitializeTimer", HIGH_LEVEL, [&] { KeInitializeTimer(&timer); }},
        {"KeSetTimer", HIGH_LEVEL, [&] { KeSetTimer(&timer, later, nullptr); }},
        {nullptr, DISPATCH_LEVEL, [&] { KeSetTimer(&timer, later, nullptr); }},
        {"KeReadStateTimer", HIGH_LEVEL, [&] { KeReadStateTimer(&timer); }},
        {"KeCancelTimer", HIGH_LEVEL, [&] { KeCancelTimer(&timer); }},
        {"KeFlushQueuedDpcs", APC_LEVEL, [&] { KeFlushQueuedDpcs(); }},
        {"KeSetPriorityThread", APC_LEVEL, [&] { KeSetPriorityThread(KeGetCurrentThread(), 8); }},
        {"IoSetCancelRoutine", HIGH_LEVEL, [&] { IoSetCancelRoutine(irp, nullptr); }},
        {"IoReuseIrp", HIGH_LEVEL, [&] { IoReuseIrp(irp, STATUS_SUCCESS); }},
        {"ExRegisterCallback", DISPATCH_LEVEL,
         [&] { registration = ExRegisterCallback(callback, [](PVOID, PVOID, PVOID) {}, nullptr); }},
        {"ExNotifyCallback", HIGH_LEVEL, [&] { ExNotifyCallback(callback, nullptr, nullptr); }},
        {"ExUnregisterCallback", DISPATCH_LEVEL, [&] { ExUnregisterCallback(registration); }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.text ? c.text : "allowed") + " at IRQL " + std::to_string(c.irql));
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        c.call();
        KeLowerIrql(old);
        auto failures = verifier::TakeFailures();
        if (!c.text)
        {
            EXPECT_TRUE(failures.empty()) << failures[0].message;
            continue;
        }
        // The call's own report comes first (a call on a null object adds
        // its own report after it).
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures[0].fault, Fault::IrqlMisuse) << failures[0].message;
        EXPECT_NE(failures[0].message.find(std::string(c.text) + " called at IRQL " + std::to_string(c.irql)),
                  std::string::npos)
            << failures[0].message;
    }
    KeCancelTimer(&timer);
    ObDereferenceObject(callback);
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    IoFreeIrp(irp);
    KeLowerIrql(old);
    auto freed = verifier::TakeFailures();
    ASSERT_FALSE(freed.empty());
    EXPECT_NE(freed[0].message.find("IoFreeIrp called at IRQL 15"), std::string::npos) << freed[0].message;

    // A request built above PASSIVE_LEVEL, and completed above DISPATCH_LEVEL.
    DEVICE_OBJECT target{};
    target.StackSize = 1;
    IO_STATUS_BLOCK iosb;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PIRP request = IoBuildDeviceIoControlRequest(0, &target, nullptr, 0, nullptr, 0, TRUE, nullptr, &iosb);
    KeLowerIrql(old);
    EXPECT_TRUE(TookFault(Fault::IrqlMisuse, "IoBuildDeviceIoControlRequest called at IRQL 2"));
    ASSERT_NE(request, nullptr);
    request->IoStatus.Status = STATUS_SUCCESS;
    IoSetNextIrpStackLocation(request);
    KeRaiseIrql(HIGH_LEVEL, &old);
    IoCompleteRequest(request, IO_NO_INCREMENT);
    KeLowerIrql(old);
    auto failures = verifier::TakeFailures();
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures[0].message.find("IoCompleteRequest called at IRQL 15"), std::string::npos)
        << failures[0].message;
}
