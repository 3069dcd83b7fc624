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
