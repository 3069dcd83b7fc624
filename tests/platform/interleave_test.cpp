// Seeded interleaving on virtual processors, and the checks that come with
// it: bugs planted in small test drivers are caught under some seed with
// interleaving on and missed with it off; a failing seed replays the same run
// from UAC_SCHED_SEED; a lock order taken both ways is reported without a
// deadlock; faults recorded after a test's end check fail that test.
#include "child_run.h"
#include "support/schedule.h"
#include "support/verifier_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using standin::kMs;
using standin::verifier::Fault;
using uactest::RunChild;
using uactest::TookFault;
namespace verifier = standin::verifier;

namespace
{
class Interleave : public uactest::Test
{
};

LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * (LONGLONG)kMs;
    return t;
}

// ---------------------------------------------------------------------------
// A driver that holds a request pending until its timer's DPC completes it,
// with a cancel routine. The careless variant's DPC takes the request from
// the list under its lock but clears the cancel routine only afterwards and
// ignores the answer: a cancel in between completes the request as well.
// ---------------------------------------------------------------------------
constexpr ULONG kIoctlHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x810, METHOD_NEITHER, FILE_ANY_ACCESS);

struct Holder
{
    KSPIN_LOCK lock;
    PIRP pending;
    KTIMER timer;
    KDPC dpc;
    bool careless;
    std::vector<std::string> *trace;
};

Holder *HolderOf(PDEVICE_OBJECT device)
{
    return static_cast<Holder *>(device->DeviceExtension);
}

void HolderCancel(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Holder *h = HolderOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&h->lock, &irql);
    if (h->pending == irp)
        h->pending = nullptr;
    KeReleaseSpinLock(&h->lock, irql);
    h->trace->push_back("cancel routine completes");
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void HolderDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *h = static_cast<Holder *>(context);
    KeAcquireSpinLockAtDpcLevel(&h->lock);
    PIRP irp = h->pending;
    h->pending = nullptr;
    if (!h->careless && irp && IoSetCancelRoutine(irp, nullptr) == nullptr)
        irp = nullptr; // the cancel routine has it and completes it
    KeReleaseSpinLockFromDpcLevel(&h->lock);
    if (!irp)
    {
        h->trace->push_back("dpc leaves it to the cancel routine");
        return;
    }
    if (h->careless)
        IoSetCancelRoutine(irp, nullptr);
    h->trace->push_back("dpc completes");
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS HolderDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    Holder *h = HolderOf(device);
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&h->lock, &irql);
    h->pending = irp;
    IoSetCancelRoutine(irp, HolderCancel);
    KeReleaseSpinLock(&h->lock, irql);
    KeSetTimer(&h->timer, RelativeMs(1), &h->dpc);
    return STATUS_PENDING;
}

NTSTATUS HolderEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = HolderDispatch;
    return STATUS_SUCCESS;
}

struct Sent
{
    KEVENT done;
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    std::vector<std::string> *trace;
};

NTSTATUS SentDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *s = static_cast<Sent *>(context);
    ++s->completions;
    s->status = irp->IoStatus.Status;
    s->trace->push_back("completion routine");
    KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request to a holder and cancels it when 1 ms passes without an
// answer: the holder's DPC falls due in the same instant. Answers the trace
// of what happened.
std::vector<std::string> RaceCancelWithCompletion(bool careless)
{
    std::vector<std::string> trace;
    NTSTATUS status;
    PDRIVER_OBJECT driver = standin::LoadDriver(HolderEntry, u"holder", &status);
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, sizeof(Holder), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    Holder *h = HolderOf(device);
    KeInitializeSpinLock(&h->lock);
    h->pending = nullptr;
    KeInitializeTimer(&h->timer);
    KeInitializeDpc(&h->dpc, HolderDpc, h);
    h->careless = careless;
    h->trace = &trace;

    Sent sent;
    sent.trace = &trace;
    KeInitializeEvent(&sent.done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kIoctlHold;
    IoSetCompletionRoutine(irp, SentDone, &sent, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    LARGE_INTEGER timeout = RelativeMs(1);
    if (KeWaitForSingleObject(&sent.done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
    {
        trace.push_back(IoCancelIrp(irp) ? "cancelled" : "cancel found no routine");
        KeWaitForSingleObject(&sent.done, Executive, KernelMode, FALSE, nullptr);
    }
    standin::Settle();
    EXPECT_EQ(sent.completions, 1);
    EXPECT_TRUE(sent.status == STATUS_SUCCESS || sent.status == STATUS_CANCELLED);
    IoFreeIrp(irp);
    IoDeleteDevice(device);
    EXPECT_EQ(standin::UnloadDriver(driver), 0u);
    return trace;
}

// ---------------------------------------------------------------------------
// A list that a passive thread changes and a periodic DPC reads. The list
// and its count change in two steps; the DPC checks that they agree. The
// careless variant changes them without the spin lock the DPC takes.
// ---------------------------------------------------------------------------
struct Entry
{
    LIST_ENTRY link;
    int value;
};

struct Watched
{
    KSPIN_LOCK lock;
    LIST_ENTRY head;
    LONG count;
    KTIMER timer;
    KDPC dpc;
    int reads;
    int mismatches;
};

void WatchDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *w = static_cast<Watched *>(context);
    KeAcquireSpinLockAtDpcLevel(&w->lock);
    LONG n = 0;
    for (PLIST_ENTRY e = w->head.Flink; e != &w->head; e = e->Flink)
        ++n;
    if (n != InterlockedCompareExchange(&w->count, 0, 0))
        ++w->mismatches;
    ++w->reads;
    KeReleaseSpinLockFromDpcLevel(&w->lock);
}

// Answers the number of inconsistent reads the DPC made.
int ChangeAListTheDpcReads(bool careless)
{
    Watched w{};
    KeInitializeSpinLock(&w.lock);
    InitializeListHead(&w.head);
    KeInitializeTimer(&w.timer);
    KeInitializeDpc(&w.dpc, WatchDpc, &w);
    KeSetTimerEx(&w.timer, RelativeMs(1), 1, &w.dpc);
    Entry entries[4];
    for (int round = 0; round < 6; ++round)
    {
        for (Entry &e : entries)
        {
            KIRQL irql = PASSIVE_LEVEL;
            if (!careless)
                KeAcquireSpinLock(&w.lock, &irql);
            InsertTailList(&w.head, &e.link);
            InterlockedIncrement(&w.count);
            if (!careless)
                KeReleaseSpinLock(&w.lock, irql);
        }
        standin::SleepMs(1);
        for (Entry &e : entries)
        {
            KIRQL irql = PASSIVE_LEVEL;
            if (!careless)
                KeAcquireSpinLock(&w.lock, &irql);
            RemoveEntryList(&e.link);
            InterlockedDecrement(&w.count);
            if (!careless)
                KeReleaseSpinLock(&w.lock, irql);
        }
        standin::SleepMs(1);
    }
    KeCancelTimer(&w.timer);
    KeFlushQueuedDpcs();
    EXPECT_GE(w.reads, 10);
    return w.mismatches;
}

uactest::SeedOptions Seeds(int count, bool interleave = true)
{
    uactest::SeedOptions o;
    o.seeds = count;
    o.interleave = interleave;
    o.firstSeed = 1000;
    return o;
}

// "platform/interleave_test.cpp:<line>" of the line of this file that holds `mark`.
std::string SourceSite(const std::string &mark)
{
    FILE *f = fopen(UAC_SOURCE_DIR "/tests/platform/interleave_test.cpp", "r");
    EXPECT_NE(f, nullptr);
    if (!f)
        return "?";
    char line[512];
    int n = 0;
    std::string site = "?";
    while (fgets(line, sizeof line, f))
    {
        ++n;
        if (strstr(line, mark.c_str()) && !strstr(line, "\"//"))
        {
            site = "platform/interleave_test.cpp:" + std::to_string(n);
            break;
        }
    }
    fclose(f);
    return site;
}

std::string Joined(const std::vector<std::string> &trace)
{
    std::string s;
    for (auto &e : trace)
        s += e + "; ";
    return s;
}
} // namespace

// (a) A completion and a cancel routine both completing one request.
TEST_F(Interleave, ACancelLandingInsideACarelessCompletionIsCaughtOnlyWithInterleaving)
{
    auto careless = uactest::RunUnderSeeds([] { RaceCancelWithCompletion(true); }, Seeds(64));
    ASSERT_TRUE(careless.failed) << "no seed of 64 let the cancel land inside the DPC";
    EXPECT_NE(careless.failure.find("IRP completed twice"), std::string::npos) << careless.failure;

    auto careful = uactest::RunUnderSeeds([] { RaceCancelWithCompletion(false); }, Seeds(64));
    EXPECT_TRUE(uactest::PassedEverySeed(careful));

    // Interleaving off: the DPC runs whole before the canceller resumes.
    auto off = uactest::RunUnderSeeds([] { RaceCancelWithCompletion(true); }, Seeds(64, false));
    EXPECT_TRUE(uactest::PassedEverySeed(off));
}

// (b) A DPC reading a list that a passive thread changes without the lock.
TEST_F(Interleave, AListChangedWithoutTheDpcsLockIsCaughtOnlyWithInterleaving)
{
    int mismatches = 0;
    auto careless = uactest::RunUnderSeeds([&] { mismatches += ChangeAListTheDpcReads(true); }, Seeds(32));
    EXPECT_TRUE(uactest::PassedEverySeed(careless));
    EXPECT_GT(mismatches, 0) << "no seed of 32 ran the DPC between the two steps of a change";

    int locked = 0;
    auto careful = uactest::RunUnderSeeds([&] { locked += ChangeAListTheDpcReads(false); }, Seeds(32));
    EXPECT_TRUE(uactest::PassedEverySeed(careful));
    EXPECT_EQ(locked, 0);
    // The DPC spun on the lock the thread held (and the other way round is
    // impossible: the thread holds its processor at DISPATCH_LEVEL).
    EXPECT_GT(careful.switches, 0u);

    int unseen = 0;
    auto off = uactest::RunUnderSeeds([&] { unseen += ChangeAListTheDpcReads(true); }, Seeds(32, false));
    EXPECT_TRUE(uactest::PassedEverySeed(off));
    EXPECT_EQ(unseen, 0);
}

// (c) Two locks taken in both orders, at different times: no deadlock
// happens, and the order is reported with both places, for spin locks and
// for mutexes; with the check off nothing is reported.
TEST_F(Interleave, LocksTakenInBothOrdersAreReportedWithoutADeadlock)
{
    struct Locks
    {
        KSPIN_LOCK a, b;
        KMUTEX m, n;
    } l;
    auto inversion = [&l] {
        KeInitializeSpinLock(&l.a);
        KeInitializeSpinLock(&l.b);
        KeInitializeMutex(&l.m, 0);
        KeInitializeMutex(&l.n, 0);
        standin::Join(standin::StartThread("first", [&l] {
            KIRQL x, y;
            KeAcquireSpinLock(&l.a, &x);
            KeAcquireSpinLock(&l.b, &y); // a before b
            KeReleaseSpinLock(&l.b, y);
            KeReleaseSpinLock(&l.a, x);
            KeWaitForSingleObject(&l.m, Executive, KernelMode, FALSE, nullptr);
            KeWaitForSingleObject(&l.n, Executive, KernelMode, FALSE, nullptr); // m before n
            KeReleaseMutex(&l.n, FALSE);
            KeReleaseMutex(&l.m, FALSE);
        }));
        standin::Join(standin::StartThread("second", [&l] {
            KIRQL x, y;
            KeAcquireSpinLock(&l.b, &x);
            KeAcquireSpinLock(&l.a, &y); // b before a
            KeReleaseSpinLock(&l.a, y);
            KeReleaseSpinLock(&l.b, x);
            KeWaitForSingleObject(&l.n, Executive, KernelMode, FALSE, nullptr);
            KeWaitForSingleObject(&l.m, Executive, KernelMode, FALSE, nullptr); // n before m
            KeReleaseMutex(&l.m, FALSE);
            KeReleaseMutex(&l.n, FALSE);
        }));
    };
    standin::NameObject(&l.a, "a");
    standin::NameObject(&l.m, "m");
    inversion();
    auto failures = verifier::TakeFailures();
    ASSERT_EQ(failures.size(), 2u);
    for (auto &f : failures)
        EXPECT_EQ(f.fault, Fault::LockOrder) << f.message;
    const std::string &spin = failures[0].message;
    EXPECT_NE(spin.find("thread \"second\" took spin lock"), std::string::npos) << spin;
    EXPECT_NE(spin.find("\"a\""), std::string::npos) << spin;
    EXPECT_NE(spin.find("thread \"first\" took spin lock"), std::string::npos) << spin;
    const std::string &mutex = failures[1].message;
    EXPECT_NE(mutex.find("took mutex"), std::string::npos) << mutex;
    EXPECT_NE(mutex.find("\"m\""), std::string::npos) << mutex;
    // Both places are named: the lines of the inner acquisitions.
    for (const char *mark : {"// a before b", "// b before a"})
        EXPECT_NE(spin.find(SourceSite(mark)), std::string::npos) << mark << "\n" << spin;
    for (const char *mark : {"// m before n", "// n before m"})
        EXPECT_NE(mutex.find(SourceSite(mark)), std::string::npos) << mark << "\n" << mutex;

    // Off, or with the same order both times, nothing is reported.
    standin::SetLockOrderCheck(false);
    inversion();
    EXPECT_EQ(verifier::TakeFailures().size(), 0u);
    standin::SetLockOrderCheck(true);
}

namespace
{
// A lock wrapper, as drivers write them: the report names its callers too.
__attribute__((noinline)) void TakeMutex(PKMUTEX m)
{
    KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr);
}

__attribute__((noinline)) void TakeBothOutsideFirst(PKMUTEX outer, PKMUTEX inner)
{
    TakeMutex(outer);
    TakeMutex(inner);
    KeReleaseMutex(inner, FALSE);
    KeReleaseMutex(outer, FALSE);
}
} // namespace

extern "C" void __sanitizer_symbolize_pc(void *pc, const char *format, char *buffer, size_t size)
    __attribute__((weak));

TEST_F(Interleave, ALockTakenThroughAWrapperIsReportedWithTheWrappersCallers)
{
    if (!__sanitizer_symbolize_pc)
        GTEST_SKIP() << "this build cannot name code addresses";
    KMUTEX m, n;
    KeInitializeMutex(&m, 0);
    KeInitializeMutex(&n, 0);
    TakeBothOutsideFirst(&m, &n);
    TakeBothOutsideFirst(&n, &m);
    auto failures = verifier::TakeFailures();
    ASSERT_EQ(failures.size(), 1u);
    const std::string &text = failures[0].message;
    EXPECT_NE(text.find("(called from TakeBothOutsideFirst"), std::string::npos) << text;
    EXPECT_NE(text.find("interleave_test.cpp"), std::string::npos) << text;
}

TEST_F(Interleave, ALockOrderLoopThroughThreeLocksIsReported)
{
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    auto nest = [](PKSPIN_LOCK outer, PKSPIN_LOCK inner) {
        KIRQL x;
        KeAcquireSpinLock(outer, &x);
        KeAcquireSpinLockAtDpcLevel(inner);
        KeReleaseSpinLockFromDpcLevel(inner);
        KeReleaseSpinLock(outer, x);
    };
    nest(&a, &b);
    nest(&b, &c);
    nest(&a, &b); // the same order again
    EXPECT_EQ(verifier::FailureCount(), 0u);
    nest(&c, &a); // closes a -> b -> c -> a
    EXPECT_TRUE(TookFault(Fault::LockOrder, "; and "));
    nest(&c, &a); // reported once
    EXPECT_EQ(verifier::FailureCount(), 0u);
    // A lock initialised again is a new lock: its old order is forgotten.
    KeInitializeSpinLock(&a);
    nest(&a, &c);
    EXPECT_EQ(verifier::FailureCount(), 0u);
}

// A seed that fails replays the same run, in a fresh process, from
// UAC_SCHED_SEED.
TEST_F(Interleave, AFailingSeedReplaysTheSameRunFromTheEnvironment)
{
    std::vector<std::string> trace;
    auto run = uactest::RunUnderSeeds([&] { trace = RaceCancelWithCompletion(true); }, Seeds(64));
    ASSERT_TRUE(run.failed);
    std::string expected = "REPLAY " + Joined(trace);
    // The same seed in this process gives the same run.
    std::vector<std::string> again;
    uactest::SeedOptions one = Seeds(1);
    one.firstSeed = run.seed;
    auto rerun = uactest::RunUnderSeeds([&] { again = RaceCancelWithCompletion(true); }, one);
    EXPECT_TRUE(rerun.failed);
    EXPECT_EQ(Joined(again), Joined(trace));

    std::string output;
    int status = RunChild("UAC_SCHED_SEED=" + std::to_string(run.seed),
                          "Interleave.DISABLED_ReplayOfTheCarelessCompletion", &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(expected + "\n"), std::string::npos) << "expected " << expected << "\n" << output;
    EXPECT_NE(output.find("IRP completed twice"), std::string::npos) << output;
}

// Run only by the test above, in a child process with UAC_SCHED_SEED set.
TEST_F(Interleave, DISABLED_ReplayOfTheCarelessCompletion)
{
    ASSERT_NE(getenv("UAC_SCHED_SEED"), nullptr);
    std::vector<std::string> trace;
    auto run = uactest::RunUnderSeeds([&] { trace = RaceCancelWithCompletion(true); }, Seeds(64));
    EXPECT_EQ(run.runs, 1);
    EXPECT_TRUE(run.failed);
    printf("REPLAY %s\n%s\n", Joined(trace).c_str(), run.failure.c_str());
}

// A fault recorded after the test's own end check (here by its fixture's
// destructor) fails the test it belongs to.
TEST_F(Interleave, AFaultAfterTheEndCheckFailsItsTest)
{
    std::string output;
    int status = RunChild("", "LateFault.DISABLED_FaultInTheFixturesDestructor", &output);
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("recorded after the test's end check: VERIFIER: double free"), std::string::npos) << output;
    EXPECT_NE(output.find("[  FAILED  ] LateFault.DISABLED_FaultInTheFixturesDestructor"), std::string::npos) << output;
}

namespace
{
class LateFault : public uactest::Test
{
  protected:
    ~LateFault() override
    {
        void *p = ExAllocatePoolWithTag(NonPagedPool, 8, 'etaL');
        ExFreePoolWithTag(p, 'etaL');
        ExFreePoolWithTag(p, 'etaL');
    }
};
} // namespace

// Run only by the test above, in a child process.
TEST_F(LateFault, DISABLED_FaultInTheFixturesDestructor)
{
}

// The processors: two DPCs run side by side on two processors, and beside a
// thread below DISPATCH_LEVEL; a thread at DISPATCH_LEVEL keeps its
// processor, so no DPC of that processor runs until it lowers.
TEST_F(Interleave, DpcsRunBesideEachOtherAndBesideThreadsButNotOnAProcessorAThreadHolds)
{
    struct Shared
    {
        LONG dpcsInside = 0;
        int threadCpu = -1; // the processor the thread holds at DISPATCH_LEVEL
        bool threadWorking = false;
        int dpcOverlaps = 0, besideThread = 0, onThreadsCpu = 0;
    } sh;
    struct Probe
    {
        KDPC dpc;
        KTIMER timer;
        Shared *sh;
    };
    auto run = uactest::RunUnderSeeds(
        [&] {
            Probe p[4];
            for (Probe &pr : p)
            {
                pr.sh = &sh;
                KeInitializeDpc(
                    &pr.dpc,
                    [](PKDPC, PVOID ctx, PVOID, PVOID) {
                        Shared *s = static_cast<Probe *>(ctx)->sh;
                        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                        InterlockedIncrement(&s->dpcsInside);
                        for (int k = 0; k < 10; ++k)
                        {
                            if (InterlockedCompareExchange(&s->dpcsInside, 0, 0) > 1)
                                ++s->dpcOverlaps;
                            if (s->threadWorking)
                                ++s->besideThread;
                            if (s->threadCpu >= 0 && s->threadCpu == standin::CurrentProcessor())
                                ++s->onThreadsCpu;
                        }
                        InterlockedDecrement(&s->dpcsInside);
                    },
                    &pr);
                KeInitializeTimer(&pr.timer);
                KeSetTimer(&pr.timer, RelativeMs(2), &pr.dpc);
            }
            EXPECT_EQ(standin::CurrentProcessor(), -1);
            standin::SleepMs(2); // wakes with the four DPCs due
            sh.threadWorking = true;
            LONG busy = 0;
            for (int k = 0; k < 10; ++k)
                InterlockedIncrement(&busy);
            sh.threadWorking = false;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            sh.threadCpu = standin::CurrentProcessor();
            EXPECT_GE(sh.threadCpu, 0);
            for (int k = 0; k < 10; ++k)
                InterlockedIncrement(&busy);
            sh.threadCpu = -1;
            KeLowerIrql(old);
            KeFlushQueuedDpcs();
        },
        Seeds(24));
    EXPECT_TRUE(uactest::PassedEverySeed(run));
    EXPECT_GT(sh.dpcOverlaps, 0);
    EXPECT_GT(sh.besideThread, 0);
    EXPECT_EQ(sh.onThreadsCpu, 0);
}
