// Virtual time, waits, timers, DPCs, threads and deadlock reports.
#include "support/verifier_check.h"

#include <string>
#include <vector>

using standin::kMs;
using standin::kSecond;
using uactest::TookFault;
namespace verifier = standin::verifier;

namespace
{
class Scheduler : public uactest::Test
{
};

LARGE_INTEGER Relative(ULONGLONG hundredNs)
{
    LARGE_INTEGER t;
    t.QuadPart = -(LONGLONG)hundredNs;
    return t;
}

struct DpcLog
{
    std::vector<std::pair<std::string, ULONGLONG>> entries;
    KIRQL irql = PASSIVE_LEVEL;
};

struct NamedDpc
{
    KDPC dpc;
    KTIMER timer;
    std::string name;
    DpcLog *log;
};

void LogDpc(PKDPC, PVOID ctx, PVOID, PVOID)
{
    auto *d = static_cast<NamedDpc *>(ctx);
    d->log->entries.push_back({d->name, standin::Now()});
    d->log->irql = KeGetCurrentIrql();
}
} // namespace

TEST_F(Scheduler, TenMinutesOfVirtualWaitPassAtOnceAndTimersFireInDueOrder)
{
    ULONGLONG t0 = standin::Now();
    LARGE_INTEGER ten = Relative(600 * kSecond);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &ten), STATUS_SUCCESS);
    EXPECT_EQ(standin::Now() - t0, 600 * kSecond);

    // Timers with DPCs fire in due order at their due times, whatever the
    // order they were set in; a periodic one repeats; a cancelled one never fires.
    DpcLog log;
    NamedDpc a{{}, {}, "a", &log}, b{{}, {}, "b", &log}, c{{}, {}, "c", &log}, p{{}, {}, "p", &log};
    for (NamedDpc *d : {&a, &b, &c, &p})
    {
        KeInitializeDpc(&d->dpc, LogDpc, d);
        KeInitializeTimer(&d->timer);
    }
    ULONGLONG base = standin::Now();
    KeSetTimer(&c.timer, Relative(300 * kMs), &c.dpc);
    KeSetTimer(&a.timer, Relative(100 * kMs), &a.dpc);
    KeSetTimer(&b.timer, Relative(200 * kMs), &b.dpc);
    KeSetTimerEx(&p.timer, Relative(150 * kMs), 100, &p.dpc);
    EXPECT_TRUE(KeCancelTimer(&b.timer));
    LARGE_INTEGER wait = Relative(500 * kMs);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    KeCancelTimer(&p.timer);

    std::vector<std::pair<std::string, ULONGLONG>> expected = {
        {"a", base + 100 * kMs}, {"p", base + 150 * kMs}, {"p", base + 250 * kMs},
        {"c", base + 300 * kMs}, {"p", base + 350 * kMs}, {"p", base + 450 * kMs}};
    EXPECT_EQ(log.entries, expected);
    EXPECT_EQ(log.irql, DISPATCH_LEVEL);
    EXPECT_TRUE(KeReadStateTimer(&a.timer));
    EXPECT_FALSE(KeReadStateTimer(&b.timer));
}

TEST_F(Scheduler, WaitsTimeOutAtTheirDeadlineAndWakeOnSignal)
{
    KEVENT ev;
    KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
    ULONGLONG t0 = standin::Now();
    LARGE_INTEGER t = Relative(500 * kMs);
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_EQ(standin::Now() - t0, 500 * kMs);

    // A thread sets the event after 40 ms; the waiter wakes then, and the
    // synchronization event is consumed by the wait.
    PKTHREAD setter = standin::StartThread("setter", [&] {
        standin::SleepMs(40);
        KeSetEvent(&ev, 0, FALSE);
    });
    t0 = standin::Now();
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    EXPECT_EQ(standin::Now() - t0, 40 * kMs);
    EXPECT_EQ(KeReadStateEvent(&ev), 0);
    standin::Join(setter);

    // An absolute time-out in system time.
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER abs;
    abs.QuadPart = now.QuadPart + 70 * kMs;
    t0 = standin::Now();
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &abs), STATUS_TIMEOUT);
    EXPECT_EQ(standin::Now() - t0, 70 * kMs);

    // The performance counter follows the virtual clock at 10 MHz.
    LARGE_INTEGER freq;
    LARGE_INTEGER c0 = KeQueryPerformanceCounter(&freq);
    standin::SleepMs(3);
    EXPECT_EQ(freq.QuadPart, 10000000);
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - c0.QuadPart, 30000);
}

TEST_F(Scheduler, WaitAnyReportsTheIndexAndWaitAllNeedsEveryObject)
{
    KEVENT e[3];
    for (auto &x : e)
        KeInitializeEvent(&x, NotificationEvent, FALSE);
    PVOID objs[3] = {&e[0], &e[1], &e[2]};
    KWAIT_BLOCK blocks[3];
    PKTHREAD t = standin::StartThread("signaller", [&] {
        standin::SleepMs(5);
        KeSetEvent(&e[2], 0, FALSE);
        standin::SleepMs(5);
        KeSetEvent(&e[0], 0, FALSE);
        standin::SleepMs(5);
        KeSetEvent(&e[1], 0, FALSE);
    });
    EXPECT_EQ(KeWaitForMultipleObjects(3, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks),
              STATUS_WAIT_2);
    ULONGLONG t0 = standin::Now();
    EXPECT_EQ(KeWaitForMultipleObjects(3, objs, WaitAll, Executive, KernelMode, FALSE, nullptr, blocks),
              STATUS_WAIT_0);
    EXPECT_EQ(standin::Now() - t0, 10 * kMs);
    standin::Join(t);
}

TEST_F(Scheduler, MutexIsRecursiveForItsOwnerAndZeroTimeoutAnswersTimeout)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    NTSTATUS other = STATUS_UNSUCCESSFUL;
    ULONGLONG acquiredAt = 0;
    PKTHREAD t = standin::StartThread("contender", [&] {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        other = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero);
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
        acquiredAt = standin::Now();
        KeReleaseMutex(&m, FALSE);
    });
    ULONGLONG t0 = standin::Now();
    standin::SleepMs(10);
    EXPECT_EQ(other, STATUS_TIMEOUT);
    EXPECT_TRUE(NT_SUCCESS(other)); // success-class: callers compare with STATUS_SUCCESS
    KeReleaseMutex(&m, FALSE);
    EXPECT_EQ(acquiredAt, 0u); // still held once
    KeReleaseMutex(&m, FALSE);
    standin::Join(t);
    EXPECT_EQ(acquiredAt, t0 + 10 * kMs);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
}

TEST_F(Scheduler, DeadlockIsReportedWithEveryWaitAndBroken)
{
    KEVENT ea, eb;
    KeInitializeEvent(&ea, NotificationEvent, FALSE);
    KeInitializeEvent(&eb, NotificationEvent, FALSE);
    standin::NameObject(&ea, "a-done");
    standin::NameObject(&eb, "b-done");
    NTSTATUS sa = 0, sb = 0;
    PKTHREAD a = standin::StartThread("alpha", [&] {
        sa = KeWaitForSingleObject(&eb, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&ea, 0, FALSE);
    });
    PKTHREAD b = standin::StartThread("beta", [&] {
        sb = KeWaitForSingleObject(&ea, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&eb, 0, FALSE);
    });
    standin::Join(a);
    standin::Join(b);
    auto failures = verifier::TakeFailures();
    ASSERT_EQ(failures.size(), 1u);
    const std::string &m = failures[0].message;
    EXPECT_EQ(failures[0].fault, verifier::Fault::Deadlock);
    EXPECT_NE(m.find("thread \"alpha\" waits on notification event"), std::string::npos) << m;
    EXPECT_NE(m.find("\"b-done\""), std::string::npos) << m;
    EXPECT_NE(m.find("thread \"beta\" waits on notification event"), std::string::npos) << m;
    EXPECT_NE(m.find("\"a-done\""), std::string::npos) << m;
    EXPECT_NE(m.find("scheduler_test.cpp"), std::string::npos) << m; // where each waits
    EXPECT_EQ(sa, STATUS_POSSIBLE_DEADLOCK);
    EXPECT_EQ(sb, STATUS_POSSIBLE_DEADLOCK);
}

TEST_F(Scheduler, SystemThreadsRunWithRecordedPrioritiesAndCanBeWaitedFor)
{
    struct Ctx
    {
        int runs = 0;
        KEVENT go;
    } ctx;
    KeInitializeEvent(&ctx.go, NotificationEvent, FALSE);
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(
                  &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID p) {
                      auto *c = static_cast<Ctx *>(p);
                      KeWaitForSingleObject(&c->go, Executive, KernelMode, FALSE, nullptr);
                      c->runs++;
                      PsTerminateSystemThread(STATUS_SUCCESS);
                  },
                  &ctx),
              STATUS_SUCCESS);
    PVOID obj;
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &obj, nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
    auto thread = static_cast<PKTHREAD>(obj);
    KeSetPriorityThread(thread, 24);
    EXPECT_EQ(standin::ThreadPriority(thread), 24);
    KeSetEvent(&ctx.go, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ctx.runs, 1);
    ObDereferenceObject(thread);
}
