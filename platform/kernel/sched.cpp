// The scheduler: one registered thread runs at a time and gives the processor
// up only in a platform wait. Virtual time advances only when no thread can
// run; it then jumps to the earliest deadline. Dispatcher objects (events,
// mutexes, semaphores, timers, threads), waits, DPCs, IRQL and spin locks live
// here, all under one lock.
#include "internal.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace standin::detail
{

constexpr ULONGLONG kNoDeadline = ~0ULL;

struct ThreadRec
{
    _KTHREAD k{}; // must stay first: a ThreadRec* is the PKTHREAD
    std::condition_variable cv;
    bool hasToken = false;
    enum State
    {
        Created,
        Ready,
        Running,
        Waiting,
        Ended
    } state = Created;
    std::string name;
    KPRIORITY priority = 8;
    KIRQL irql = PASSIVE_LEVEL;
    bool service = false;
    bool idleWait = false;
    bool os = false; // registered OS thread (not created by the platform)
    std::function<void()> fn;
    ULONGLONG readySeq = 0;
    LONG refs = 0;

    // The current wait.
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    ULONG waitCount = 0;
    WAIT_TYPE waitType = WaitAny;
    ULONGLONG deadline = kNoDeadline;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    const char *waitFile = nullptr;
    int waitLine = 0;

    std::vector<PKSPIN_LOCK> heldLocks;
};

namespace
{

struct Scheduler
{
    std::mutex m;
    ThreadRec *current = nullptr;
    std::vector<ThreadRec *> ready;
    std::vector<ThreadRec *> all;
    ULONGLONG now = 0;
    ULONGLONG seq = 0;
    LIST_ENTRY timers;
    LIST_ENTRY dpcQueue;
    ThreadRec *dpcThread = nullptr;
    KEVENT dpcEvent;
    bool dpcRunning = false;
    int deadlockStreak = 0;
    std::map<const void *, std::string> names;
    Scheduler()
    {
        InitializeListHead(&timers);
        InitializeListHead(&dpcQueue);
        dpcEvent.Header.Type = kSynchronizationEvent;
        dpcEvent.Header.SignalState = 0;
        InitializeListHead(&dpcEvent.Header.WaitListHead);
    }
};

Scheduler &S()
{
    static Scheduler *s = new Scheduler(); // lives for the whole process
    return *s;
}

thread_local ThreadRec *tlsSelf = nullptr;

// Changes the IRQL of the running context and tells the pool, which guards
// pageable memory while the processor is at DISPATCH_LEVEL or above.
void SetRunningIrql(ThreadRec *t, KIRQL irql)
{
    t->irql = irql;
    OnRunningIrql(irql);
}

const char *TypeName(UCHAR type)
{
    switch (type)
    {
    case kNotificationEvent:
        return "notification event";
    case kSynchronizationEvent:
        return "synchronization event";
    case kMutant:
        return "mutex";
    case kSemaphore:
        return "semaphore";
    case kThread:
        return "thread";
    case kNotificationTimer:
        return "notification timer";
    case kSynchronizationTimer:
        return "synchronization timer";
    }
    return "object";
}

DISPATCHER_HEADER *Hdr(PVOID object)
{
    return static_cast<DISPATCHER_HEADER *>(object);
}

// --- readiness --------------------------------------------------------------

void MakeReadyLocked(ThreadRec *t)
{
    Scheduler &s = S();
    t->state = ThreadRec::Ready;
    t->readySeq = ++s.seq;
    auto it = s.ready.begin();
    while (it != s.ready.end() && (*it)->priority >= t->priority)
        ++it;
    s.ready.insert(it, t);
}

void MakeReadyLastLocked(ThreadRec *t)
{
    Scheduler &s = S();
    t->state = ThreadRec::Ready;
    t->readySeq = ++s.seq;
    s.ready.push_back(t);
}

// --- object state -------------------------------------------------------------

bool IsSignaledFor(DISPATCHER_HEADER *h, ThreadRec *t)
{
    if (h->Type == kMutant)
    {
        auto *m = reinterpret_cast<PKMUTEX>(h);
        return h->SignalState > 0 || m->OwnerThread == &t->k;
    }
    return h->SignalState > 0;
}

void Consume(DISPATCHER_HEADER *h, ThreadRec *t)
{
    switch (h->Type)
    {
    case kSynchronizationEvent:
    case kSynchronizationTimer:
        h->SignalState = 0;
        break;
    case kSemaphore:
        h->SignalState--;
        break;
    case kMutant: {
        auto *m = reinterpret_cast<PKMUTEX>(h);
        h->SignalState--;
        m->OwnerThread = &t->k;
        break;
    }
    default:
        break;
    }
}

void UnlinkWait(ThreadRec *t)
{
    for (ULONG i = 0; i < t->waitCount; ++i)
        RemoveEntryList(&t->blocks[i].WaitListEntry);
    t->waitCount = 0;
    t->deadline = kNoDeadline;
}

// Tests whether t's wait is satisfied now; consumes the objects when it is.
bool TrySatisfyLocked(ThreadRec *t, ULONG count, PVOID *objects, WAIT_TYPE type, NTSTATUS *status)
{
    if (type == WaitAny)
    {
        for (ULONG i = 0; i < count; ++i)
        {
            DISPATCHER_HEADER *h = Hdr(objects[i]);
            if (IsSignaledFor(h, t))
            {
                Consume(h, t);
                *status = STATUS_WAIT_0 + (NTSTATUS)i;
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < count; ++i)
        if (!IsSignaledFor(Hdr(objects[i]), t))
            return false;
    for (ULONG i = 0; i < count; ++i)
        Consume(Hdr(objects[i]), t);
    *status = STATUS_WAIT_0;
    return true;
}

bool TrySatisfyWaiterLocked(ThreadRec *t)
{
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < t->waitCount; ++i)
        objects[i] = t->blocks[i].Object;
    NTSTATUS status;
    if (!TrySatisfyLocked(t, t->waitCount, objects, t->waitType, &status))
        return false;
    UnlinkWait(t);
    t->waitStatus = status;
    MakeReadyLocked(t);
    S().deadlockStreak = 0;
    return true;
}

// Wakes the waiters an object's new state satisfies, in the order they waited.
void WakeWaitersLocked(DISPATCHER_HEADER *h)
{
    std::vector<ThreadRec *> waiters;
    for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink)
        waiters.push_back(static_cast<ThreadRec *>(CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry)->Thread));
    for (ThreadRec *t : waiters)
    {
        if (t->state != ThreadRec::Waiting)
            continue;
        if (h->SignalState <= 0 && h->Type != kMutant)
            break;
        TrySatisfyWaiterLocked(t);
    }
}

void InitHeader(DISPATCHER_HEADER *h, UCHAR type, LONG state)
{
    h->Type = type;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

// --- timers and time ---------------------------------------------------------

void InsertTimerLocked(PKTIMER timer)
{
    Scheduler &s = S();
    timer->Inserted = TRUE;
    timer->Sequence = ++s.seq;
    PLIST_ENTRY e = s.timers.Flink;
    for (; e != &s.timers; e = e->Flink)
    {
        PKTIMER other = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
        if (other->DueTime.QuadPart > timer->DueTime.QuadPart)
            break;
    }
    // Insert before e.
    PLIST_ENTRY prev = e->Blink;
    timer->TimerListEntry.Flink = e;
    timer->TimerListEntry.Blink = prev;
    prev->Flink = &timer->TimerListEntry;
    e->Blink = &timer->TimerListEntry;
}

void RemoveTimerLocked(PKTIMER timer)
{
    if (timer->Inserted)
    {
        RemoveEntryList(&timer->TimerListEntry);
        timer->Inserted = FALSE;
    }
}

bool InsertDpcLocked(PKDPC dpc, PVOID a1, PVOID a2);

ULONGLONG EarliestDeadlineLocked()
{
    Scheduler &s = S();
    ULONGLONG d = kNoDeadline;
    if (!IsListEmpty(&s.timers))
        d = CONTAINING_RECORD(s.timers.Flink, KTIMER, TimerListEntry)->DueTime.QuadPart;
    for (ThreadRec *t : s.all)
        if (t->state == ThreadRec::Waiting && t->deadline < d)
            d = t->deadline;
    return d;
}

void ExpireDueLocked()
{
    Scheduler &s = S();
    while (!IsListEmpty(&s.timers))
    {
        PKTIMER timer = CONTAINING_RECORD(s.timers.Flink, KTIMER, TimerListEntry);
        if (timer->DueTime.QuadPart > s.now)
            break;
        RemoveTimerLocked(timer);
        timer->Header.SignalState = 1;
        WakeWaitersLocked(&timer->Header);
        if (timer->Period > 0)
        {
            timer->DueTime.QuadPart += (ULONGLONG)timer->Period * kMs;
            if (timer->DueTime.QuadPart <= s.now)
                timer->DueTime.QuadPart = s.now + (ULONGLONG)timer->Period * kMs;
            InsertTimerLocked(timer);
        }
        if (timer->Dpc)
            InsertDpcLocked(timer->Dpc, nullptr, nullptr);
    }
    std::vector<ThreadRec *> timedOut;
    for (ThreadRec *t : s.all)
        if (t->state == ThreadRec::Waiting && t->deadline <= s.now)
            timedOut.push_back(t);
    std::sort(timedOut.begin(), timedOut.end(), [](ThreadRec *a, ThreadRec *b) {
        return a->deadline != b->deadline ? a->deadline < b->deadline : a->readySeq < b->readySeq;
    });
    for (ThreadRec *t : timedOut)
    {
        UnlinkWait(t);
        t->waitStatus = STATUS_TIMEOUT;
        MakeReadyLocked(t);
    }
}

std::string ObjectLabel(const void *object)
{
    Scheduler &s = S();
    const DISPATCHER_HEADER *h = static_cast<const DISPATCHER_HEADER *>(object);
    std::string label = Sprintf("%s %p", TypeName(h->Type), object);
    auto it = s.names.find(object);
    if (it != s.names.end())
        label += " \"" + it->second + "\"";
    if (h->Type == kThread)
        label += " (thread \"" + reinterpret_cast<const _KTHREAD *>(object)->Rec->name + "\")";
    if (h->Type == kMutant)
    {
        auto *m = reinterpret_cast<const KMUTEX *>(object);
        if (m->OwnerThread)
            label += " owned by \"" + m->OwnerThread->Rec->name + "\"";
    }
    return label;
}

std::string DescribeWait(ThreadRec *t)
{
    std::string text = "thread \"" + t->name + "\" waits";
    if (t->waitCount > 1)
        text += t->waitType == WaitAll ? " for all of" : " for any of";
    else
        text += " on";
    for (ULONG i = 0; i < t->waitCount; ++i)
        text += (i ? ", " : " ") + ObjectLabel(t->blocks[i].Object);
    text += " at " + Site(t->waitFile, t->waitLine);
    return text;
}

// Nothing can run and nothing is due: report each waiting thread and break
// the waits so the run can end.
void HandleDeadlockLocked()
{
    Scheduler &s = S();
    std::string report = "every thread waits and nothing is due";
    std::vector<ThreadRec *> victims;
    for (ThreadRec *t : s.all)
        if (t->state == ThreadRec::Waiting && !t->idleWait)
        {
            report += "\n  " + DescribeWait(t);
            victims.push_back(t);
        }
    if (++s.deadlockStreak > 1000)
    {
        fprintf(stderr, "%s\nstand-in: the deadlock repeats; stopping\n", report.c_str());
        abort();
    }
    verifier::Fail(verifier::Fault::Deadlock, report);
    for (ThreadRec *t : victims)
    {
        UnlinkWait(t);
        t->waitStatus = STATUS_POSSIBLE_DEADLOCK;
        MakeReadyLocked(t);
    }
}

bool AnyBlockedWaiterLocked()
{
    for (ThreadRec *t : S().all)
        if (t->state == ThreadRec::Waiting && !t->idleWait)
            return true;
    return false;
}

ThreadRec *PickNextLocked()
{
    Scheduler &s = S();
    for (;;)
    {
        if (!s.ready.empty())
        {
            ThreadRec *t = s.ready.front();
            s.ready.erase(s.ready.begin());
            return t;
        }
        ULONGLONG d = EarliestDeadlineLocked();
        if (d != kNoDeadline)
        {
            if (d > s.now)
                s.now = d;
            ExpireDueLocked();
            continue;
        }
        if (!AnyBlockedWaiterLocked())
            return nullptr; // an idle machine: nothing to do until a thread registers
        HandleDeadlockLocked();
    }
}

// Hands the processor to the next thread; when `wait`, blocks until it comes back.
void SwitchAwayLocked(std::unique_lock<std::mutex> &lk, ThreadRec *self, bool wait)
{
    Scheduler &s = S();
    self->hasToken = false;
    ThreadRec *next = PickNextLocked();
    s.current = next;
    if (next)
    {
        next->hasToken = true;
        next->state = ThreadRec::Running;
        if (next != self)
            next->cv.notify_one();
    }
    if (wait)
    {
        self->cv.wait(lk, [self] { return self->hasToken; });
        self->state = ThreadRec::Running;
        OnRunningIrql(self->irql);
    }
}

// Blocks the calling thread until it is given the processor.
void AcquireTokenLocked(std::unique_lock<std::mutex> &lk, ThreadRec *self)
{
    Scheduler &s = S();
    if (s.current == nullptr)
    {
        s.current = self;
        self->hasToken = true;
        self->state = ThreadRec::Running;
        return;
    }
    self->cv.wait(lk, [self] { return self->hasToken; });
    self->state = ThreadRec::Running;
    OnRunningIrql(self->irql);
}

ThreadRec *NewRec(const std::string &name, KPRIORITY priority)
{
    auto *t = new ThreadRec();
    InitHeader(&t->k.Header, kThread, 0);
    t->k.Rec = t;
    t->name = name;
    t->priority = priority;
    return t;
}

void ReleaseRecRef(ThreadRec *t)
{
    bool last;
    {
        std::lock_guard<std::mutex> g(S().m);
        last = --t->refs == 0;
        if (last)
        {
            auto &all = S().all;
            all.erase(std::remove(all.begin(), all.end(), t), all.end());
        }
    }
    if (last)
        delete t;
}

void EndThreadLocked(std::unique_lock<std::mutex> &lk, ThreadRec *self)
{
    if (self->irql != PASSIVE_LEVEL)
        verifier::Fail(verifier::Fault::IrqlMisuse,
                       Sprintf("thread \"%s\" ends at IRQL %d", self->name.c_str(), self->irql));
    if (!self->heldLocks.empty())
        verifier::Fail(verifier::Fault::SpinLockMisuse,
                       Sprintf("thread \"%s\" ends holding a spin lock", self->name.c_str()));
    self->state = ThreadRec::Ended;
    self->k.Header.SignalState = 1;
    WakeWaitersLocked(&self->k.Header);
    SwitchAwayLocked(lk, self, false);
}

void *Trampoline(void *arg)
{
    auto *self = static_cast<ThreadRec *>(arg);
    tlsSelf = self;
    {
        std::unique_lock<std::mutex> lk(S().m);
        self->cv.wait(lk, [self] { return self->hasToken; });
        self->state = ThreadRec::Running;
        OnRunningIrql(self->irql);
    }
    self->fn();
    self->fn = nullptr;
    {
        std::unique_lock<std::mutex> lk(S().m);
        EndThreadLocked(lk, self);
    }
    tlsSelf = nullptr;
    LONG_PTR unused = ObDereferenceObject(&self->k);
    (void)unused;
    return nullptr;
}

// Kernel objects that are never freed are fine; objects in freed pool are not.
bool InRange(const void *object, const void *p, size_t size)
{
    auto o = reinterpret_cast<uintptr_t>(object), b = reinterpret_cast<uintptr_t>(p);
    return o >= b && o < b + size;
}

bool InsertDpcLocked(PKDPC dpc, PVOID a1, PVOID a2)
{
    Scheduler &s = S();
    if (dpc->DpcData)
        return false;
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    dpc->DpcData = &s.dpcQueue;
    InsertTailList(&s.dpcQueue, &dpc->DpcListEntry);
    if (!s.dpcThread)
    {
        // The DPC thread runs every queued DPC at DISPATCH_LEVEL, in queue order.
        s.dpcThread = NewRec("dpc", 64);
        s.dpcThread->service = true;
        s.dpcThread->refs = 1;
        s.dpcThread->fn = [] {
            Scheduler &sc = S();
            ThreadRec *me = tlsSelf;
            for (;;)
            {
                PKDPC d = nullptr;
                {
                    std::unique_lock<std::mutex> lk(sc.m);
                    if (IsListEmpty(&sc.dpcQueue))
                    {
                        sc.dpcRunning = false;
                        lk.unlock();
                        IdleWait(&sc.dpcEvent);
                        continue;
                    }
                    d = CONTAINING_RECORD(RemoveHeadList(&sc.dpcQueue), KDPC, DpcListEntry);
                    d->DpcData = nullptr;
                    sc.dpcRunning = true;
                }
                PKDEFERRED_ROUTINE routine = d->DeferredRoutine;
                PVOID ctx = d->DeferredContext, x1 = d->SystemArgument1, x2 = d->SystemArgument2;
                SetRunningIrql(me, DISPATCH_LEVEL);
                routine(d, ctx, x1, x2);
                if (me->irql != DISPATCH_LEVEL)
                    verifier::Fail(verifier::Fault::IrqlMisuse,
                                   Sprintf("a DPC routine returned at IRQL %d", me->irql));
                if (!me->heldLocks.empty())
                {
                    verifier::Fail(verifier::Fault::SpinLockMisuse, "a DPC routine returned holding a spin lock");
                    me->heldLocks.clear();
                }
                SetRunningIrql(me, PASSIVE_LEVEL);
            }
        };
        s.all.push_back(s.dpcThread);
        MakeReadyLocked(s.dpcThread);
        pthread_t th;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&th, &attr, Trampoline, s.dpcThread) != 0)
            abort();
        pthread_attr_destroy(&attr);
    }
    s.dpcEvent.Header.SignalState = 1;
    WakeWaitersLocked(&s.dpcEvent.Header);
    return true;
}

NTSTATUS WaitImpl(ULONG count, PVOID *objects, WAIT_TYPE type, PLARGE_INTEGER timeout, const char *file, int line,
                  bool idle = false)
{
    ThreadRec *self = Self();
    bool blocking = !(timeout && timeout->QuadPart == 0);
    if (blocking && self->irql >= DISPATCH_LEVEL)
        verifier::Fail(verifier::Fault::WaitAtDispatch,
                       Sprintf("blocking wait at IRQL %d by thread \"%s\" at %s", self->irql, self->name.c_str(),
                               Site(file, line).c_str()));
    if (blocking && !self->heldLocks.empty())
        verifier::Fail(verifier::Fault::SpinLockMisuse,
                       Sprintf("blocking wait while holding a spin lock at %s", Site(file, line).c_str()));
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        return STATUS_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lk(S().m);
    NTSTATUS status;
    if (TrySatisfyLocked(self, count, objects, type, &status))
        return status;
    if (!blocking)
        return STATUS_TIMEOUT;
    ULONGLONG deadline = kNoDeadline;
    if (timeout)
    {
        deadline = DeadlineFromTimeout(timeout->QuadPart);
        if (deadline <= S().now)
            return STATUS_TIMEOUT;
    }
    for (ULONG i = 0; i < count; ++i)
    {
        KWAIT_BLOCK &b = self->blocks[i];
        b.Thread = self;
        b.Object = objects[i];
        b.WaitKey = (USHORT)i;
        b.WaitType = (UCHAR)type;
        InsertTailList(&Hdr(objects[i])->WaitListHead, &b.WaitListEntry);
    }
    self->waitCount = count;
    self->waitType = type;
    self->deadline = deadline;
    self->waitFile = file;
    self->waitLine = line;
    self->idleWait = idle;
    self->state = ThreadRec::Waiting;
    self->readySeq = ++S().seq;
    SwitchAwayLocked(lk, self, true);
    self->idleWait = false;
    return self->waitStatus;
}

} // namespace

// ---------------------------------------------------------------------------
// Internal interface
// ---------------------------------------------------------------------------
ThreadRec *Self()
{
    ThreadRec *self = tlsSelf;
    if (self)
        return self;
    // A thread new to the platform: register it and wait for the processor.
    static std::atomic<int> counter{0};
    int n = counter++;
    self = NewRec(n == 0 ? std::string("main") : Sprintf("thread-%d", n), 8);
    self->os = true;
    self->refs = 1;
    tlsSelf = self;
    std::unique_lock<std::mutex> lk(S().m);
    S().all.push_back(self);
    if (S().current)
    {
        MakeReadyLocked(self);
    }
    AcquireTokenLocked(lk, self);
    return self;
}

KIRQL &CurrentIrqlRef()
{
    return Self()->irql;
}

std::string CurrentThreadName()
{
    return Self()->name;
}

ThreadRec *CreateThread(const std::string &name, std::function<void()> fn, KPRIORITY priority, bool service)
{
    Self();
    ThreadRec *t = NewRec(name, priority);
    t->fn = std::move(fn);
    t->service = service;
    t->refs = 1; // the record goes with the object's last reference
    // Two references: the thread's own (dropped when it ends) and the creator's.
    RegisterObject(&t->k, ObjKind::Thread, 2, [t] { ReleaseRecRef(t); });
    {
        std::lock_guard<std::mutex> g(S().m);
        S().all.push_back(t);
        MakeReadyLocked(t);
    }
    pthread_t th;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&th, &attr, Trampoline, t) != 0)
    {
        fprintf(stderr, "stand-in: cannot create a thread\n");
        abort();
    }
    pthread_attr_destroy(&attr);
    return t;
}

PKTHREAD ThreadObject(ThreadRec *t)
{
    return &t->k;
}

void IdleWait(PKEVENT event)
{
    WaitImpl(1, reinterpret_cast<PVOID *>(&event), WaitAny, nullptr, __FILE__, __LINE__, true);
}

void QueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2, BOOLEAN *queued)
{
    std::lock_guard<std::mutex> g(S().m);
    *queued = InsertDpcLocked(dpc, arg1, arg2) ? TRUE : FALSE;
}

ULONGLONG SystemTimeBase()
{
    // 2026-01-01 00:00:00 UTC in 100 ns units since 1601.
    return 134114976000000000ULL;
}

ULONGLONG DeadlineFromTimeout(LONGLONG timeout)
{
    Scheduler &s = S();
    if (timeout < 0)
    {
        ULONGLONG rel = (ULONGLONG)(-(timeout + 1)) + 1;
        return rel > kNoDeadline - s.now - 1 ? kNoDeadline - 1 : s.now + rel;
    }
    ULONGLONG abs = (ULONGLONG)timeout;
    return abs <= SystemTimeBase() ? 0 : abs - SystemTimeBase();
}

void CheckFreedRange(const void *p, size_t size, const std::string &site)
{
    std::lock_guard<std::mutex> g(S().m);
    Scheduler &s = S();
    // The objects are taken off their queues after the report, so that a
    // recorded fault does not turn into a use of freed memory.
    for (PLIST_ENTRY e = s.timers.Flink; e != &s.timers;)
    {
        PKTIMER t = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
        e = e->Flink;
        if (InRange(t, p, size))
        {
            verifier::Fail(verifier::Fault::FreedActiveObject,
                           Sprintf("pool freed at %s holds a timer %p that is still set", site.c_str(), (void *)t));
            RemoveEntryList(&t->TimerListEntry);
            t->Inserted = FALSE;
        }
    }
    for (PLIST_ENTRY e = s.dpcQueue.Flink; e != &s.dpcQueue;)
    {
        PKDPC d = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        e = e->Flink;
        if (InRange(d, p, size))
        {
            verifier::Fail(verifier::Fault::FreedActiveObject,
                           Sprintf("pool freed at %s holds a DPC %p that is still queued", site.c_str(), (void *)d));
            RemoveEntryList(&d->DpcListEntry);
            d->DpcData = nullptr;
        }
    }
    for (ThreadRec *t : s.all)
    {
        if (t->state == ThreadRec::Waiting)
            for (ULONG i = 0; i < t->waitCount; ++i)
                if (InRange(t->blocks[i].Object, p, size))
                    verifier::Fail(verifier::Fault::FreedActiveObject,
                                   Sprintf("pool freed at %s holds %s on which thread \"%s\" waits", site.c_str(),
                                           ObjectLabel(t->blocks[i].Object).c_str(), t->name.c_str()));
        for (PKSPIN_LOCK l : t->heldLocks)
            if (InRange(l, p, size))
                verifier::Fail(verifier::Fault::FreedActiveObject,
                               Sprintf("pool freed at %s holds a spin lock that thread \"%s\" holds", site.c_str(),
                                       t->name.c_str()));
    }
}

void ResetScheduler()
{
    std::lock_guard<std::mutex> g(S().m);
    Scheduler &s = S();
    while (!IsListEmpty(&s.timers))
    {
        PKTIMER t = CONTAINING_RECORD(RemoveHeadList(&s.timers), KTIMER, TimerListEntry);
        t->Inserted = FALSE;
    }
    while (!IsListEmpty(&s.dpcQueue))
        CONTAINING_RECORD(RemoveHeadList(&s.dpcQueue), KDPC, DpcListEntry)->DpcData = nullptr;
    s.names.clear();
    s.deadlockStreak = 0;
}

} // namespace standin::detail

using namespace standin::detail;
using standin::verifier::Fail;
using standin::verifier::Fault;

// ---------------------------------------------------------------------------
// IRQL
// ---------------------------------------------------------------------------
KIRQL KeGetCurrentIrql()
{
    return Self()->irql;
}

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql)
{
    ThreadRec *self = Self();
    if (newIrql < self->irql)
        Fail(Fault::IrqlMisuse, Sprintf("KeRaiseIrql to %d below the current %d", newIrql, self->irql));
    *oldIrql = self->irql;
    SetRunningIrql(self, newIrql);
}

void KeLowerIrql(KIRQL newIrql)
{
    ThreadRec *self = Self();
    if (newIrql > self->irql)
        Fail(Fault::IrqlMisuse, Sprintf("KeLowerIrql to %d above the current %d", newIrql, self->irql));
    SetRunningIrql(self, newIrql);
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeStandInCheckPagedCode(const char *file, int line)
{
    ThreadRec *self = Self();
    if (self->irql > APC_LEVEL)
        Fail(Fault::PagedCodeHighIrql,
             Sprintf("pageable code at IRQL %d at %s", self->irql, Site(file, line).c_str()));
}

// ---------------------------------------------------------------------------
// Spin locks. Only one thread runs at a time, so a lock found held belongs to
// a thread that waited while holding it (or to the caller itself): on a real
// machine both spin for ever.
// ---------------------------------------------------------------------------
namespace
{
void AcquireRaw(PKSPIN_LOCK lock, ThreadRec *self)
{
    ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
    if (owner == reinterpret_cast<ULONG_PTR>(self))
        Fail(Fault::SpinLockMisuse, Sprintf("spin lock %p acquired again by its owner \"%s\"", (void *)lock,
                                            self->name.c_str()));
    else if (owner != 0)
        Fail(Fault::SpinLockMisuse,
             Sprintf("spin lock %p acquired by \"%s\" while another thread holds it", (void *)lock,
                     self->name.c_str()));
    __atomic_store_n(lock, reinterpret_cast<ULONG_PTR>(self), __ATOMIC_RELEASE);
    self->heldLocks.push_back(lock);
}

void ReleaseRaw(PKSPIN_LOCK lock, ThreadRec *self)
{
    if (__atomic_load_n(lock, __ATOMIC_ACQUIRE) != reinterpret_cast<ULONG_PTR>(self))
        Fail(Fault::SpinLockMisuse, Sprintf("spin lock %p released by \"%s\", which does not hold it",
                                            (void *)lock, self->name.c_str()));
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    auto &held = self->heldLocks;
    auto it = std::find(held.rbegin(), held.rend(), lock);
    if (it != held.rend())
        held.erase(std::next(it).base());
}
} // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock)
{
    *lock = 0;
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql)
{
    ThreadRec *self = Self();
    if (self->irql > DISPATCH_LEVEL)
        Fail(Fault::SpinLockIrql, Sprintf("spin lock acquired at IRQL %d", self->irql));
    *oldIrql = self->irql;
    SetRunningIrql(self, DISPATCH_LEVEL);
    AcquireRaw(lock, self);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock)
{
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql)
{
    ThreadRec *self = Self();
    if (self->irql != DISPATCH_LEVEL)
        Fail(Fault::SpinLockIrql, Sprintf("spin lock released at IRQL %d", self->irql));
    ReleaseRaw(lock, self);
    if (newIrql > DISPATCH_LEVEL)
        Fail(Fault::SpinLockIrql, Sprintf("spin lock released to IRQL %d", newIrql));
    SetRunningIrql(self, newIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    ThreadRec *self = Self();
    if (self->irql != DISPATCH_LEVEL)
        Fail(Fault::SpinLockIrql, Sprintf("KeAcquireSpinLockAtDpcLevel at IRQL %d", self->irql));
    AcquireRaw(lock, self);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock)
{
    ThreadRec *self = Self();
    if (self->irql != DISPATCH_LEVEL)
        Fail(Fault::SpinLockIrql, Sprintf("KeReleaseSpinLockFromDpcLevel at IRQL %d", self->irql));
    ReleaseRaw(lock, self);
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle)
{
    handle->LockQueue.Lock = lock;
    handle->LockQueue.Next = nullptr;
    KeAcquireSpinLock(lock, &handle->OldIrql);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle)
{
    KeReleaseSpinLock(handle->LockQueue.Lock, handle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle)
{
    handle->LockQueue.Lock = lock;
    handle->LockQueue.Next = nullptr;
    handle->OldIrql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle)
{
    KeReleaseSpinLockFromDpcLevel(handle->LockQueue.Lock);
}

// ---------------------------------------------------------------------------
// Events, mutexes, semaphores
// ---------------------------------------------------------------------------
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    InitHeader(&event->Header, type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent,
               state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 1;
    WakeWaitersLocked(&event->Header);
    return old;
}

LONG KePulseEvent(PRKEVENT event, KPRIORITY, BOOLEAN)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 1;
    WakeWaitersLocked(&event->Header);
    event->Header.SignalState = 0;
    return old;
}

void KeClearEvent(PRKEVENT event)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT event)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 0;
    return old;
}

LONG KeReadStateEvent(PRKEVENT event)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG)
{
    InitHeader(&mutex->Header, kMutant, 1);
    mutex->OwnerThread = nullptr;
    mutex->Abandoned = FALSE;
    mutex->ApcDisable = 1;
    InitializeListHead(&mutex->MutantListEntry);
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN)
{
    ThreadRec *self = Self();
    std::lock_guard<std::mutex> g(S().m);
    LONG old = mutex->Header.SignalState;
    if (mutex->OwnerThread != &self->k)
    {
        Fail(Fault::MutexNotOwner,
             Sprintf("mutex %p released by thread \"%s\", which does not own it%s", (void *)mutex,
                     self->name.c_str(),
                     mutex->OwnerThread ? (" (owner \"" + mutex->OwnerThread->Rec->name + "\")").c_str()
                                        : " (not owned)"));
        return old;
    }
    if (++mutex->Header.SignalState == 1)
    {
        mutex->OwnerThread = nullptr;
        WakeWaitersLocked(&mutex->Header);
    }
    return old;
}

LONG KeReadStateMutex(PRKMUTEX mutex)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    return mutex->Header.SignalState;
}

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit)
{
    InitHeader(&semaphore->Header, kSemaphore, count);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    LONG old = semaphore->Header.SignalState;
    if (adjustment <= 0 || (LONGLONG)old + adjustment > semaphore->Limit)
    {
        Fail(Fault::Other, Sprintf("semaphore %p released past its limit", (void *)semaphore));
        return old;
    }
    semaphore->Header.SignalState += adjustment;
    WakeWaitersLocked(&semaphore->Header);
    return old;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    return semaphore->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout,
                               const char *file, int line)
{
    return WaitImpl(1, &object, WaitAny, timeout, file, line);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID object[], WAIT_TYPE waitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlockArray, const char *file,
                                  int line)
{
    if (count > THREAD_WAIT_OBJECTS && !waitBlockArray)
    {
        Fail(Fault::Other, Sprintf("KeWaitForMultipleObjects on %u objects without a wait-block array at %s",
                                   count, Site(file, line).c_str()));
        return STATUS_INVALID_PARAMETER;
    }
    return WaitImpl(count, object, waitType, timeout, file, line);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval, const char *file, int line)
{
    // A wait on a private event that nothing signals: only the time-out ends it.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    if (!interval)
        return STATUS_INVALID_PARAMETER;
    LARGE_INTEGER t = *interval;
    if (t.QuadPart == 0)
    {
        standin::Yield();
        return STATUS_SUCCESS;
    }
    NTSTATUS status = KeWaitForSingleObject(&never, DelayExecution, KernelMode, FALSE, &t, file, line);
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

// ---------------------------------------------------------------------------
// DPCs and timers
// ---------------------------------------------------------------------------
void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context)
{
    memset(dpc, 0, sizeof(*dpc));
    dpc->Type = 19;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2)
{
    Self();
    BOOLEAN queued;
    QueueDpc(dpc, systemArgument1, systemArgument2, &queued);
    return queued;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    if (!dpc->DpcData)
        return FALSE;
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->DpcData = nullptr;
    return TRUE;
}

void KeFlushQueuedDpcs()
{
    ThreadRec *self = Self();
    if (self == S().dpcThread)
        return;
    for (int i = 0; i < 1000000; ++i)
    {
        {
            std::lock_guard<std::mutex> g(S().m);
            if (IsListEmpty(&S().dpcQueue) && !S().dpcRunning)
                return;
        }
        standin::Yield();
    }
}

void KeInitializeTimer(PKTIMER timer)
{
    KeInitializeTimerEx(timer, NotificationTimer);
}

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type)
{
    memset(timer, 0, sizeof(*timer));
    InitHeader(&timer->Header, type == NotificationTimer ? kNotificationTimer : kSynchronizationTimer, 0);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    BOOLEAN wasSet = timer->Inserted;
    RemoveTimerLocked(timer);
    timer->Header.SignalState = 0;
    timer->Dpc = dpc;
    timer->Period = periodMs < 0 ? 0 : periodMs;
    ULONGLONG due = dueTime.QuadPart == 0 ? S().now : DeadlineFromTimeout(dueTime.QuadPart);
    if (due < S().now)
        due = S().now;
    timer->DueTime.QuadPart = due;
    InsertTimerLocked(timer);
    return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc)
{
    return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN KeCancelTimer(PKTIMER timer)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    BOOLEAN wasSet = timer->Inserted;
    RemoveTimerLocked(timer);
    return wasSet;
}

BOOLEAN KeReadStateTimer(PKTIMER timer)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    return timer->Header.SignalState > 0;
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
ULONGLONG KeQueryInterruptTime()
{
    std::lock_guard<std::mutex> g(S().m);
    return S().now;
}

void KeQuerySystemTime(PLARGE_INTEGER currentTime)
{
    currentTime->QuadPart = (LONGLONG)(SystemTimeBase() + KeQueryInterruptTime());
}

void KeQuerySystemTimePrecise(PLARGE_INTEGER currentTime)
{
    KeQuerySystemTime(currentTime);
}

ULONG KeQueryTimeIncrement()
{
    return 156250; // 15.625 ms clock tick
}

void KeQueryTickCount(PLARGE_INTEGER tickCount)
{
    tickCount->QuadPart = (LONGLONG)(KeQueryInterruptTime() / KeQueryTimeIncrement());
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency)
{
    if (performanceFrequency)
        performanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER v;
    v.QuadPart = (LONGLONG)KeQueryInterruptTime();
    return v;
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID clientId,
                              PKSTART_ROUTINE startRoutine, PVOID startContext)
{
    CheckPassive("PsCreateSystemThread");
    static std::atomic<int> counter{0};
    ThreadRec *t = CreateThread(Sprintf("system-%d", ++counter), [startRoutine, startContext] {
        startRoutine(startContext);
    }, 8, false);
    *threadHandle = CreateHandle(&t->k);
    ObDereferenceObject(&t->k); // the handle now holds the creator's reference
    if (clientId)
    {
        clientId->UniqueProcess = (HANDLE)4;
        clientId->UniqueThread = (HANDLE)t;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS)
{
    ThreadRec *self = Self();
    if (self->os)
    {
        Fail(Fault::Other, "PsTerminateSystemThread called by a thread that is not a system thread");
        abort();
    }
    {
        std::unique_lock<std::mutex> lk(S().m);
        EndThreadLocked(lk, self);
    }
    tlsSelf = nullptr;
    ObDereferenceObject(&self->k);
    pthread_exit(nullptr);
}

PKTHREAD KeGetCurrentThread()
{
    return &Self()->k;
}

HANDLE PsGetCurrentThreadId()
{
    return (HANDLE)Self();
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    KPRIORITY old = thread->Rec->priority;
    thread->Rec->priority = priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    return thread->Rec->priority;
}

// ---------------------------------------------------------------------------
// Test control
// ---------------------------------------------------------------------------
namespace standin
{

ULONGLONG Now()
{
    return KeQueryInterruptTime();
}

void Sleep(ULONGLONG hundredNs)
{
    LARGE_INTEGER t;
    t.QuadPart = -(LONGLONG)hundredNs;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

void SetThreadName(const std::string &name)
{
    ThreadRec *self = Self();
    std::lock_guard<std::mutex> g(S().m);
    self->name = name;
}

PKTHREAD StartThread(const std::string &name, std::function<void()> fn, KPRIORITY priority)
{
    ThreadRec *t = CreateThread(name, std::move(fn), priority, false);
    return &t->k; // the creator's reference
}

void Join(PKTHREAD thread)
{
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

size_t LiveThreadCount()
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    size_t n = 0;
    for (ThreadRec *t : S().all)
        if (t->state != ThreadRec::Ended)
            ++n;
    return n;
}

void Yield()
{
    ThreadRec *self = Self();
    std::unique_lock<std::mutex> lk(S().m);
    MakeReadyLocked(self);
    // Give the processor to the first ready thread (perhaps ourselves again).
    SwitchAwayLocked(lk, self, true);
}

void Settle()
{
    ThreadRec *self = Self();
    for (int i = 0; i < 100000; ++i)
    {
        std::unique_lock<std::mutex> lk(S().m);
        if (EarliestDeadlineLocked() <= S().now)
            ExpireDueLocked();
        if (S().ready.empty())
            return;
        MakeReadyLastLocked(self);
        SwitchAwayLocked(lk, self, true);
    }
}

void NameObject(const void *object, const std::string &name)
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    S().names[object] = name;
}

KPRIORITY ThreadPriority(PKTHREAD thread)
{
    return KeQueryPriorityThread(thread);
}

} // namespace standin
