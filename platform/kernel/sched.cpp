// The scheduler: one registered context runs at a time. Virtual time advances
// only when no context can run; it then jumps to the earliest deadline.
// Dispatcher objects (events, mutexes, semaphores, timers, threads), waits,
// virtual processors with their DPC queues, IRQL, spin locks, the seeded
// interleaving and the lock-order record live here, all under one lock.
//
// The contexts the platform makes (system threads, DPC workers, the tests'
// and the host's threads) run as fibers on the OS thread that first called
// the platform: handing the processor on is a switch of stack on that OS
// thread, so the simulation runs as fast wherever the host puts it. Under
// ThreadSanitizer (which does not follow switches of stack), or with
// UAC_SCHED_CONTEXTS=threads, each context has an OS thread of its own and
// the processor passes between them through condition variables. The
// scheduler takes the same decisions either way: a seed gives the same run.
#include "internal.h"

#include <execinfo.h>
#include <pthread.h>

#include <cstring>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

// Present in the sanitizer builds: names a code address as "function at file:line".
extern "C" void __sanitizer_symbolize_pc(void *pc, const char *format, char *buffer, size_t size)
    __attribute__((weak));

namespace standin::detail
{
// PsCreateSystemThread calls so far, and the call (counted from the same
// origin) that is to fail; 0: none.
std::atomic<uint64_t> g_threadCreations{0};
std::atomic<uint64_t> g_failThreadCreation{0};
// Threads made by PsCreateSystemThread that have not ended, and whether the
// calling thread is one of them.
std::atomic<size_t> g_liveSystemThreads{0};
thread_local bool tlsSystemThread = false;
// The same per start routine, for tests that watch one kind of thread among
// others; the failure injection may name the routine whose call is to fail.
struct RoutineThreads
{
    uint64_t creations = 0;
    size_t live = 0;
};
std::mutex g_routineLock;
std::map<PKSTART_ROUTINE, RoutineThreads> g_routineThreads;
PKSTART_ROUTINE g_failRoutine = nullptr;
uint64_t g_failRoutineCall = 0;
thread_local PKSTART_ROUTINE tlsStartRoutine = nullptr;

void EndRoutineThread(PKSTART_ROUTINE routine)
{
    std::lock_guard<std::mutex> g(g_routineLock);
    --g_routineThreads[routine].live;
}

constexpr ULONGLONG kNoDeadline = ~0ULL;
// How far the clock runs on at an interleaving point when it does: for a
// thread below DISPATCH_LEVEL, held up as a preempted thread is, several
// frames (a scheduler's quantum), long enough for completions to land inside
// its work and never so long that waits time out for it; for a context at
// DISPATCH_LEVEL, which runs on until it is done, a frame.
constexpr ULONGLONG kClockHoldUp = 10 * kMs;
constexpr ULONGLONG kClockBusy = kMs;
constexpr unsigned kMaxProcessors = 16;

thread_local int tlsNoPreemption = 0;

enum class LockKind : UCHAR
{
    Spin,
    Mutex,
};

// A lock a context holds, with the place it was taken.
struct HeldLock
{
    const void *lock;
    LockKind kind;
    const char *file;
    int line;
};

// What the platform keeps per running context in OS-thread-local
// variables; a fiber's, while it is switched away. Every thread_local of the
// stand-in is here but two: tlsSelf, which each context sets as it resumes,
// and the fiber switch's own note of the context it leaves (fiber.cpp),
// which lives only for the length of one switch.
struct ContextLocals
{
    int noPreemption = 0;
    bool systemThread = false;
    PKSTART_ROUTINE startRoutine = nullptr;
    int injectionExempt = 0;
    ObjectLocals objects;
};

struct ThreadRec
{
    _KTHREAD k{}; // must stay first: a ThreadRec* is the PKTHREAD
    std::condition_variable cv; // contexts on OS threads of their own
    Fiber fiber;                // contexts as fibers
    ContextLocals saved;        // a fiber's, while it is switched away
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

    // Processors: the one this context holds (-1 for none). A DPC worker runs
    // the routines of every processor's queue; inside one it is that
    // processor's DPC context and holds it for the routine's length.
    int cpu = -1;
    bool dpcWorker = false;
    int dpcCpu = -1; // the processor of the routine it runs
    bool inDpc = false;
    // The spin lock this context spins on (it does not run until it is free,
    // or until a deadlock report breaks the spin).
    PKSPIN_LOCK spinningOn = nullptr;
    bool spinBroken = false;

    // Spin locks and mutexes held, in the order taken (for the lock order).
    std::vector<HeldLock> lockStack;
};

namespace
{

struct Processor
{
    ThreadRec *occupant = nullptr; // the context at DISPATCH_LEVEL on it
    LIST_ENTRY dpcQueue;
    bool dpcRunning = false;
};

// A thread that runs DPC routines (as many as there are processors). One
// that found nothing to run waits on its own event; a queued DPC wakes the
// one that went idle last, so that a stream of DPCs stays on one thread.
struct DpcWorker
{
    ThreadRec *t = nullptr;
    KEVENT wake;
};

// One recorded order: `to` taken while `from` was held.
struct LockEdge
{
    std::string thread;
    const char *heldFile;
    int heldLine;
    const char *file;
    int line;
    std::vector<void *> stack; // the taking thread's return addresses, named only in a report
};

struct LockNode
{
    LockKind kind = LockKind::Spin;
    std::map<const void *, LockEdge> after; // locks taken while holding this one
    std::set<const void *> before;          // locks held when this one was taken
};

// Whether contexts run as fibers (see the top of this file).
bool ChooseFibers()
{
#if defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return false;
#endif
#endif
    const char *e = getenv("UAC_SCHED_CONTEXTS");
    if (e && strcmp(e, "threads") == 0)
        return false;
    if (e && *e && strcmp(e, "fibers") != 0)
        fprintf(stderr, "stand-in: UAC_SCHED_CONTEXTS=%s is neither \"fibers\" nor \"threads\"; fibers\n", e);
    return true;
}

struct Scheduler
{
    std::mutex m;
    const bool fibers = ChooseFibers();
    ThreadRec *current = nullptr;
    // Fibers: a context that ended, its record and stack to free once
    // another context runs.
    ThreadRec *ended = nullptr;
    std::vector<ThreadRec *> ready;
    std::vector<ThreadRec *> all;
    // Written under `m` only; read without it by KeQueryInterruptTime, which
    // the bus and the drivers call many times a frame.
    std::atomic<ULONGLONG> now{0};
    ULONGLONG seq = 0;
    LIST_ENTRY timers;
    Processor cpus[kMaxProcessors];
    unsigned ncpu = 1;
    std::vector<DpcWorker *> dpcWorkers;
    std::vector<DpcWorker *> idleWorkers; // the last to go idle at the back
    Schedule schedule;
    uint64_t rng = 0;
    ScheduleStats stats;
    int deadlockStreak = 0;
    std::map<const void *, std::string> names;
    bool lockOrderCheck = true;
    std::map<const void *, LockNode> lockGraph;
    std::set<std::pair<const void *, const void *>> reportedOrders;
    // The performance counter: `counterStart` at interrupt time `counterBase`,
    // then `frequency` counts a second of virtual time.
    ULONGLONG frequency = 10000000;
    ULONGLONG counterStart = 0;
    ULONGLONG counterBase = 0;
    Scheduler()
    {
        InitializeListHead(&timers);
        for (Processor &p : cpus)
            InitializeListHead(&p.dpcQueue);
    }
};

Scheduler &S()
{
    static Scheduler *s = new Scheduler(); // lives for the whole process
    return *s;
}

// Mirrors S().schedule.interleave for the fast test at every interleaving point.
std::atomic<bool> g_interleave{false};

thread_local ThreadRec *tlsSelf = nullptr;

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

// --- the generator ------------------------------------------------------------

uint64_t NextRandomLocked()
{
    uint64_t z = (S().rng += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

unsigned RandomBelowLocked(unsigned n)
{
    return (unsigned)(NextRandomLocked() % n);
}

// --- processors -----------------------------------------------------------------

bool AnyFreeProcessorLocked()
{
    Scheduler &s = S();
    for (unsigned k = 0; k < s.ncpu; ++k)
        if (!s.cpus[k].occupant)
            return true;
    return false;
}

bool SpinsLocked(const ThreadRec *t)
{
    return t->spinningOn && !t->spinBroken && __atomic_load_n(t->spinningOn, __ATOMIC_ACQUIRE) != 0;
}

// Whether a ready context could run now: it holds a processor (and does not
// spin on a held lock), or it is a DPC worker between routines (it takes only
// a free processor's DPCs), or it is a thread and some processor is free.
bool EligibleLocked(const ThreadRec *t)
{
    if (SpinsLocked(t))
        return false;
    if (t->cpu >= 0)
        return true;
    if (t->dpcWorker)
        return !t->inDpc || S().cpus[t->dpcCpu].occupant == nullptr;
    return AnyFreeProcessorLocked();
}

// Gives t a processor: a DPC worker its routine's, a thread a free one (the
// generator picks among several when interleaving).
void ClaimProcessorLocked(ThreadRec *t)
{
    Scheduler &s = S();
    if (t->cpu >= 0)
        return;
    int chosen = -1;
    if (t->dpcCpu >= 0)
    {
        if (!s.cpus[t->dpcCpu].occupant)
            chosen = t->dpcCpu;
    }
    else
    {
        int free[kMaxProcessors];
        unsigned n = 0;
        for (unsigned k = 0; k < s.ncpu; ++k)
            if (!s.cpus[k].occupant)
                free[n++] = (int)k;
        if (n)
            chosen = free[s.schedule.interleave && n > 1 ? RandomBelowLocked(n) : 0];
    }
    if (chosen < 0)
    {
        // A context runs only while a processor is free for it; this is a
        // fault of the stand-in itself.
        verifier::Fail(verifier::Fault::Other,
                       Sprintf("stand-in: \"%s\" needs a processor and none is free", t->name.c_str()));
        return;
    }
    s.cpus[chosen].occupant = t;
    t->cpu = chosen;
}

void WakeDpcWorkerLocked(unsigned cpu);

// `wake` false: the caller (a DPC worker) runs the processor's queue itself.
void ReleaseProcessorLocked(ThreadRec *t, bool wake = true)
{
    if (t->cpu < 0)
        return;
    Processor &p = S().cpus[t->cpu];
    if (p.occupant == t)
        p.occupant = nullptr;
    // DPCs queued while the processor was at DISPATCH_LEVEL run now.
    if (wake && !IsListEmpty(&p.dpcQueue))
        WakeDpcWorkerLocked((unsigned)t->cpu);
    t->cpu = -1;
}

bool NeedsProcessor(const ThreadRec *t)
{
    return t->inDpc || (!t->dpcWorker && t->irql >= DISPATCH_LEVEL);
}

// Changes the IRQL of the running context, taking or giving back a processor
// as it crosses DISPATCH_LEVEL, and tells the pool, which guards pageable
// memory while the processor is at DISPATCH_LEVEL or above.
void SetRunningIrql(ThreadRec *t, KIRQL irql)
{
    if (!t->dpcWorker && (irql >= DISPATCH_LEVEL) != (t->cpu >= 0))
    {
        std::lock_guard<std::mutex> g(S().m);
        if (irql >= DISPATCH_LEVEL)
            ClaimProcessorLocked(t);
        else
            ReleaseProcessorLocked(t);
    }
    t->irql = irql;
    OnRunningIrql(irql);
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

bool AnyEligibleOtherLocked(const ThreadRec *self)
{
    for (ThreadRec *t : S().ready)
        if (t != self && EligibleLocked(t))
            return true;
    return false;
}

// Takes a ready context that may run now, other than `except`: the first by
// priority, or one the generator picks. Null when there is none.
ThreadRec *TakeEligibleLocked(const ThreadRec *except, bool random)
{
    Scheduler &s = S();
    unsigned n = 0;
    for (ThreadRec *t : s.ready)
        if (t != except && EligibleLocked(t))
            ++n;
    if (n == 0)
        return nullptr;
    unsigned pick = random ? RandomBelowLocked(n) : 0;
    for (auto it = s.ready.begin(); it != s.ready.end(); ++it)
        if (*it != except && EligibleLocked(*it) && pick-- == 0)
        {
            ThreadRec *t = *it;
            s.ready.erase(it);
            return t;
        }
    return nullptr;
}

// --- lock order -----------------------------------------------------------------

// " (called from f at file:line, ...)": the frames of the calling thread above
// the place that took a lock (a lock wrapper's callers), where the build can
// name them (the sanitizer builds can); empty otherwise.
std::string CallerChain(const std::vector<void *> &pcs, const char *file, int line)
{
    if (!__sanitizer_symbolize_pc)
        return std::string();
    int n = (int)pcs.size();
    std::string site = Site(file, line), chain;
    bool above = false;
    int named = 0;
    for (int i = 1; i < n && named < 3; ++i)
    {
        char text[512];
        __sanitizer_symbolize_pc(static_cast<char *>(pcs[i]) - 1, "%f|%s|%l", text, sizeof text);
        std::string frame = text;
        size_t a = frame.find('|'), b = frame.rfind('|');
        if (a == std::string::npos || a == b)
            break;
        std::string function = frame.substr(0, a), path = frame.substr(a + 1, b - a - 1);
        std::string where = Site(path.c_str(), atoi(frame.c_str() + b + 1));
        if (!above)
        {
            // Frames up to the one that took the lock are the stand-in's own.
            above = where == site;
            continue;
        }
        // Library code between (std::function) is passed over; a thread's
        // start, the test framework or an unnamed frame ends the chain.
        if (path.rfind("/usr/include/", 0) == 0)
            continue;
        if (path.empty() || path[0] == '?' || path.rfind("/usr/", 0) == 0 || path.find("nptl/") != std::string::npos ||
            path.find("sysdeps/") != std::string::npos || path.find("platform/kernel/") != std::string::npos ||
            path.find("tests/support/") != std::string::npos || function.find("testing::") != std::string::npos)
            break;
        chain += (named++ ? ", " : " (called from ") + function + " at " + where;
    }
    return chain.empty() ? chain : chain + ")";
}

std::string LockLabelLocked(const void *lock, LockKind kind)
{
    std::string label = Sprintf("%s %p", kind == LockKind::Mutex ? "mutex" : "spin lock", lock);
    auto it = S().names.find(lock);
    if (it != S().names.end())
        label += " \"" + it->second + "\"";
    return label;
}

// A path of recorded orders from `from` to `to` (both included), or empty.
std::vector<const void *> OrderPathLocked(const void *from, const void *to)
{
    Scheduler &s = S();
    std::map<const void *, const void *> parent{{from, nullptr}};
    std::vector<const void *> frontier{from};
    while (!frontier.empty())
    {
        std::vector<const void *> next;
        for (const void *n : frontier)
        {
            auto it = s.lockGraph.find(n);
            if (it == s.lockGraph.end())
                continue;
            for (auto &e : it->second.after)
            {
                if (parent.count(e.first))
                    continue;
                parent[e.first] = n;
                if (e.first == to)
                {
                    std::vector<const void *> path{to};
                    for (const void *p = n; p; p = parent[p])
                        path.push_back(p);
                    std::reverse(path.begin(), path.end());
                    return path;
                }
                next.push_back(e.first);
            }
        }
        frontier.swap(next);
    }
    return {};
}

std::string DescribeOrderLocked(const void *from, const void *to)
{
    Scheduler &s = S();
    const LockNode &a = s.lockGraph[from];
    const LockEdge &e = a.after.at(to);
    return Sprintf("thread \"%s\" took %s at %s%s while holding %s (taken at %s)", e.thread.c_str(),
                   LockLabelLocked(to, s.lockGraph[to].kind).c_str(), Site(e.file, e.line).c_str(),
                   CallerChain(e.stack, e.file, e.line).c_str(), LockLabelLocked(from, a.kind).c_str(),
                   Site(e.heldFile, e.heldLine).c_str());
}

// Records that t takes `lock` while holding h; reports a cycle it closes.
void AddOrderLocked(ThreadRec *t, const HeldLock &h, const void *lock, LockKind kind, const char *file, int line)
{
    Scheduler &s = S();
    LockNode &from = s.lockGraph[h.lock];
    from.kind = h.kind;
    if (from.after.count(lock))
        return;
    LockNode &to = s.lockGraph[lock];
    to.kind = kind;
    std::vector<const void *> back = OrderPathLocked(lock, h.lock);
    LockEdge edge{t->name, h.file, h.line, file, line, {}};
    if (__sanitizer_symbolize_pc)
    {
        void *pcs[24];
        edge.stack.assign(pcs, pcs + backtrace(pcs, 24));
    }
    from.after.emplace(lock, std::move(edge));
    to.before.insert(h.lock);
    if (back.empty())
        return;
    auto key = std::minmax(h.lock, lock);
    if (!s.reportedOrders.insert({key.first, key.second}).second)
        return;
    std::string text = DescribeOrderLocked(h.lock, lock) + ", but";
    for (size_t i = 0; i + 1 < back.size(); ++i)
        text += (i ? "; and " : " ") + DescribeOrderLocked(back[i], back[i + 1]);
    text += ": the two orders can deadlock";
    verifier::Fail(verifier::Fault::LockOrder, text);
}

void RecordAcquireLocked(ThreadRec *t, const void *lock, LockKind kind, const char *file, int line)
{
    if (S().lockOrderCheck)
        for (const HeldLock &h : t->lockStack)
            if (h.lock != lock)
                AddOrderLocked(t, h, lock, kind, file, line);
    t->lockStack.push_back({lock, kind, file, line});
}

void RecordRelease(ThreadRec *t, const void *lock)
{
    auto &held = t->lockStack;
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        if (it->lock == lock)
        {
            held.erase(std::next(it).base());
            return;
        }
}

// After a wait that t's own thread made: records the mutexes the wait gave it
// (a mutex t owned already is taken again, which sets no order).
void RecordMutexesLocked(ThreadRec *t, ULONG count, PVOID *objects, WAIT_TYPE type, NTSTATUS status, const char *file,
                         int line)
{
    if (status < STATUS_WAIT_0 || status >= STATUS_WAIT_0 + (NTSTATUS)count)
        return;
    ULONG first = type == WaitAny ? (ULONG)(status - STATUS_WAIT_0) : 0;
    ULONG last = type == WaitAny ? first + 1 : count;
    for (ULONG i = first; i < last; ++i)
    {
        auto *h = static_cast<DISPATCHER_HEADER *>(objects[i]);
        if (h->Type != kMutant)
            continue;
        bool held = false;
        for (const HeldLock &l : t->lockStack)
            held = held || l.lock == objects[i];
        if (!held)
            RecordAcquireLocked(t, objects[i], LockKind::Mutex, file, line);
    }
}

// A lock re-initialised or freed is a new lock: its recorded order goes.
void ForgetLocksLocked(const void *begin, size_t size)
{
    Scheduler &s = S();
    auto first = s.lockGraph.lower_bound(begin);
    auto last = s.lockGraph.lower_bound(static_cast<const char *>(begin) + (size ? size : 1));
    std::vector<const void *> gone;
    for (auto it = first; it != last; ++it)
        gone.push_back(it->first);
    for (const void *lock : gone)
    {
        LockNode &n = s.lockGraph[lock];
        for (auto &e : n.after)
            s.lockGraph[e.first].before.erase(lock);
        for (const void *b : n.before)
            s.lockGraph[b].after.erase(lock);
        s.lockGraph.erase(lock);
        for (auto it = s.reportedOrders.begin(); it != s.reportedOrders.end();)
            it = it->first == lock || it->second == lock ? s.reportedOrders.erase(it) : std::next(it);
    }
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

bool InsertDpcLocked(PKDPC dpc, PVOID a1, PVOID a2, unsigned cpu);

// The processor a DPC queued by t goes to: t's own when it holds one, else
// one the generator picks (processor 0 when interleaving is off).
unsigned DpcTargetLocked(const ThreadRec *t)
{
    Scheduler &s = S();
    if (t && t->cpu >= 0)
        return (unsigned)t->cpu;
    return s.schedule.interleave && s.ncpu > 1 ? RandomBelowLocked(s.ncpu) : 0;
}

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
            InsertDpcLocked(timer->Dpc, nullptr, nullptr, timer->Dpc->Number < s.ncpu ? timer->Dpc->Number : 0);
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

std::string HolderNameLocked(PKSPIN_LOCK lock)
{
    auto holder = reinterpret_cast<ThreadRec *>(__atomic_load_n(lock, __ATOMIC_ACQUIRE));
    for (ThreadRec *t : S().all)
        if (t == holder)
            return "\"" + t->name + "\"";
    return "a context that has ended";
}

// Nothing can run and nothing is due: report each waiting thread and each
// spinning context, and break those waits and spins so the run can end.
void HandleDeadlockLocked()
{
    Scheduler &s = S();
    std::string report = "every thread waits and nothing is due";
    std::vector<ThreadRec *> victims, spinners;
    for (ThreadRec *t : s.all)
        if (t->state == ThreadRec::Waiting && !t->idleWait)
        {
            report += "\n  " + DescribeWait(t);
            victims.push_back(t);
        }
        else if (t->state == ThreadRec::Ready && SpinsLocked(t))
        {
            report += Sprintf("\n  \"%s\" spins on spin lock %p held by %s", t->name.c_str(), (void *)t->spinningOn,
                              HolderNameLocked(t->spinningOn).c_str());
            spinners.push_back(t);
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
    for (ThreadRec *t : spinners)
        t->spinBroken = true;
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
        if (ThreadRec *t = TakeEligibleLocked(nullptr, s.schedule.interleave))
            return t;
        ULONGLONG d = EarliestDeadlineLocked();
        if (d != kNoDeadline)
        {
            if (d > s.now)
                s.now = d;
            ExpireDueLocked();
            continue;
        }
        if (s.ready.empty() && !AnyBlockedWaiterLocked())
            return nullptr; // an idle machine: nothing to do until a thread registers
        HandleDeadlockLocked();
    }
}

// Fibers: the OS thread's locals of the context that switches away go with
// it, and come back when it resumes.
void SaveLocals(ThreadRec *t)
{
    ContextLocals &c = t->saved;
    c.noPreemption = tlsNoPreemption;
    c.systemThread = tlsSystemThread;
    c.startRoutine = tlsStartRoutine;
    c.injectionExempt = InjectionExemptDepth();
    tlsNoPreemption = 0;
    tlsSystemThread = false;
    tlsStartRoutine = nullptr;
    InjectionExemptDepth() = 0;
    SaveObjectLocals(c.objects);
}

void RestoreLocals(ThreadRec *t)
{
    ContextLocals &c = t->saved;
    tlsNoPreemption = c.noPreemption;
    tlsSystemThread = c.systemThread;
    tlsStartRoutine = c.startRoutine;
    InjectionExemptDepth() = c.injectionExempt;
    RestoreObjectLocals(c.objects);
}

// Every value SaveLocals moves, as the running context holds it.
std::vector<ContextValue> ContextValuesNow()
{
    return {
        {"no-preemption depth", (uintptr_t)tlsNoPreemption},
        {"system thread", (uintptr_t)tlsSystemThread},
        {"start routine", (uintptr_t)tlsStartRoutine},
        {"injection exemption depth", (uintptr_t)InjectionExemptDepth()},
        {"process", (uintptr_t)CurrentProcess()},
        {"request file", (uintptr_t)CurrentRequestFile()},
        {"process attaches", (uintptr_t)ProcessAttachDepth()},
    };
}

// Fibers: frees the record (and with it the stack) of a context that ended,
// once the switch away from it is done.
void ReapLocked()
{
    Scheduler &s = S();
    ThreadRec *t = s.ended;
    if (!t)
        return;
    s.ended = nullptr;
    if (--t->refs == 0)
    {
        s.all.erase(std::remove(s.all.begin(), s.all.end(), t), s.all.end());
        delete t;
    }
}

// Fibers: the context that a switch has just resumed takes the OS thread.
void ResumedLocked(ThreadRec *self)
{
    tlsSelf = self;
    RestoreLocals(self);
    ReapLocked();
}

// Gives the processor to `next` (or to nobody); when `wait`, blocks until
// this context is given it back. Without `wait` the calling context has
// ended: a fiber switches away for good.
void HandOffLocked(std::unique_lock<std::mutex> &lk, ThreadRec *self, ThreadRec *next, bool wait)
{
    Scheduler &s = S();
    self->hasToken = false;
    s.current = next;
    if (next)
    {
        next->hasToken = true;
        next->state = ThreadRec::Running;
        if (next != self)
        {
            ++s.stats.handoffs;
            if (!s.fibers)
                next->cv.notify_one();
        }
    }
    if (s.fibers && next != self)
    {
        // Every context but one OS thread's own is a fiber of that thread:
        // something can always run while that thread waits (or a deadlock is
        // reported and its wait broken).
        if (!next)
        {
            fprintf(stderr, "stand-in: no context to run (\"%s\" %s)\n", self->name.c_str(),
                    wait ? "waits" : "ended");
            abort();
        }
        // The scheduler's lock stays taken across the switch: the context
        // that resumes holds it where it left off (or its fiber starts with
        // it), all on this OS thread.
        SaveLocals(self);
        if (!wait)
        {
            lk.release();
            self->fiber.ExitTo(next->fiber);
        }
        self->fiber.SwitchTo(next->fiber);
        ResumedLocked(self);
    }
    if (wait)
    {
        if (!s.fibers)
            self->cv.wait(lk, [self] { return self->hasToken; });
        self->state = ThreadRec::Running;
        if (self->cpu < 0 && NeedsProcessor(self))
            ClaimProcessorLocked(self);
        OnRunningIrql(self->irql);
    }
}

// Hands the processor to the next context; when `wait`, blocks until it comes back.
void SwitchAwayLocked(std::unique_lock<std::mutex> &lk, ThreadRec *self, bool wait)
{
    HandOffLocked(lk, self, PickNextLocked(), wait);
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
        OnRunningIrql(self->irql);
        return;
    }
    if (s.fibers)
    {
        // The contexts are fibers of the OS thread that first called the
        // platform; another OS thread has no way into the schedule.
        fprintf(stderr,
                "stand-in: OS thread \"%s\" calls the platform beside the one that runs its contexts; start it "
                "with standin::StartThread, or run with UAC_SCHED_CONTEXTS=threads\n",
                self->name.c_str());
        abort();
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
    ReleaseProcessorLocked(self);
    self->state = ThreadRec::Ended;
    self->k.Header.SignalState = 1;
    WakeWaitersLocked(&self->k.Header);
    SwitchAwayLocked(lk, self, false);
}

// The calling context's routine has returned (or it terminates itself): it
// ends, gives the processor on and drops the reference it held on its own
// object. A fiber does not come back from here.
void EndRunningThread(ThreadRec *self)
{
    Scheduler &s = S();
    if (s.fibers)
    {
        {
            // The record outlives the object until the switch away is done.
            std::lock_guard<std::mutex> g(s.m);
            ++self->refs;
        }
        DropOwnThreadReference(&self->k);
        std::unique_lock<std::mutex> lk(s.m);
        s.ended = self;
        EndThreadLocked(lk, self);
        abort(); // not reached: the fiber has switched away for good
    }
    {
        std::unique_lock<std::mutex> lk(s.m);
        EndThreadLocked(lk, self);
    }
    tlsSelf = nullptr;
    DropOwnThreadReference(&self->k);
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
    EndRunningThread(self);
    return nullptr;
}

// A fiber's first run: the switch to it came with the scheduler's lock held.
void FiberMain(void *arg)
{
    auto *self = static_cast<ThreadRec *>(arg);
    {
        std::unique_lock<std::mutex> lk(S().m, std::adopt_lock);
        ResumedLocked(self);
        self->state = ThreadRec::Running;
        OnRunningIrql(self->irql);
    }
    self->fn();
    self->fn = nullptr;
    EndRunningThread(self);
}

// Starts the context of t: a fiber, or an OS thread; either waits for the
// processor.
void StartContext(ThreadRec *t)
{
    if (S().fibers)
    {
        t->fiber.Create(FiberMain, t);
        return;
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
}

// Kernel objects that are never freed are fine; objects in freed pool are not.
bool InRange(const void *object, const void *p, size_t size)
{
    auto o = reinterpret_cast<uintptr_t>(object), b = reinterpret_cast<uintptr_t>(p);
    return o >= b && o < b + size;
}

NTSTATUS WaitImpl(ULONG count, PVOID *objects, WAIT_TYPE type, PLARGE_INTEGER timeout, const char *file, int line,
                  bool idle = false);

// A processor whose queue has a DPC and which is free, or -1: the generator
// picks among several when interleaving.
int RunnableQueueLocked()
{
    Scheduler &s = S();
    int ready[kMaxProcessors];
    unsigned n = 0;
    for (unsigned k = 0; k < s.ncpu; ++k)
        if (!IsListEmpty(&s.cpus[k].dpcQueue) && !s.cpus[k].occupant)
            ready[n++] = (int)k;
    if (n == 0)
        return -1;
    return ready[s.schedule.interleave && n > 1 ? RandomBelowLocked(n) : 0];
}

// A DPC worker: runs the DPCs of free processors at DISPATCH_LEVEL, each
// queue in order, holding the DPC's processor for the routine.
void RunDpcs(DpcWorker *w)
{
    Scheduler &sc = S();
    ThreadRec *me = w->t;
    for (;;)
    {
        PKDPC d = nullptr;
        {
            std::unique_lock<std::mutex> lk(sc.m);
            int cpu = RunnableQueueLocked();
            if (cpu < 0)
            {
                sc.idleWorkers.push_back(w);
                lk.unlock();
                IdleWait(&w->wake);
                continue;
            }
            Processor &p = sc.cpus[cpu];
            d = CONTAINING_RECORD(RemoveHeadList(&p.dpcQueue), KDPC, DpcListEntry);
            d->DpcData = nullptr;
            p.dpcRunning = true;
            me->dpcCpu = cpu;
            me->inDpc = true;
            ClaimProcessorLocked(me);
        }
        PKDEFERRED_ROUTINE routine = d->DeferredRoutine;
        PVOID ctx = d->DeferredContext, x1 = d->SystemArgument1, x2 = d->SystemArgument2;
        SetRunningIrql(me, DISPATCH_LEVEL);
        routine(d, ctx, x1, x2);
        if (me->irql != DISPATCH_LEVEL)
            verifier::Fail(verifier::Fault::IrqlMisuse, Sprintf("a DPC routine returned at IRQL %d", me->irql));
        if (!me->heldLocks.empty())
        {
            verifier::Fail(verifier::Fault::SpinLockMisuse, "a DPC routine returned holding a spin lock");
            for (PKSPIN_LOCK l : me->heldLocks)
                __atomic_store_n(l, 0, __ATOMIC_RELEASE);
            me->heldLocks.clear();
            me->lockStack.clear();
        }
        {
            std::lock_guard<std::mutex> g(sc.m);
            sc.cpus[me->dpcCpu].dpcRunning = false;
            me->inDpc = false;
            ReleaseProcessorLocked(me, false);
            me->dpcCpu = -1;
        }
        SetRunningIrql(me, PASSIVE_LEVEL);
    }
}

bool InsertDpcLocked(PKDPC dpc, PVOID a1, PVOID a2, unsigned cpu)
{
    Scheduler &s = S();
    if (dpc->DpcData)
        return false;
    Processor &p = s.cpus[cpu];
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    dpc->DpcData = &p.dpcQueue;
    dpc->Number = (USHORT)cpu;
    InsertTailList(&p.dpcQueue, &dpc->DpcListEntry);
    WakeDpcWorkerLocked(cpu);
    return true;
}

// A DPC waits on processor `cpu`: wakes the worker that went idle last, or
// starts another (up to one per processor) when every worker is inside a
// routine, so that processors run DPCs side by side.
void WakeDpcWorkerLocked(unsigned cpu)
{
    Scheduler &s = S();
    if (s.cpus[cpu].occupant)
        return; // it runs when the processor drops below DISPATCH_LEVEL
    if (!s.idleWorkers.empty())
    {
        DpcWorker *w = s.idleWorkers.back();
        s.idleWorkers.pop_back();
        w->wake.Header.SignalState = 1;
        WakeWaitersLocked(&w->wake.Header);
    }
    else if (s.dpcWorkers.size() < s.ncpu)
    {
        auto *w = new DpcWorker();
        InitHeader(&w->wake.Header, kSynchronizationEvent, 0);
        w->t = NewRec(Sprintf("dpc-%zu", s.dpcWorkers.size()), 64);
        w->t->service = true;
        w->t->refs = 1;
        w->t->dpcWorker = true;
        w->t->fn = [w] { RunDpcs(w); };
        s.dpcWorkers.push_back(w);
        s.all.push_back(w->t);
        MakeReadyLocked(w->t);
        StartContext(w->t);
    }
}

NTSTATUS WaitImpl(ULONG count, PVOID *objects, WAIT_TYPE type, PLARGE_INTEGER timeout, const char *file, int line,
                  bool idle)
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
    {
        RecordMutexesLocked(self, count, objects, type, status, file, line);
        return status;
    }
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
    // A context that waits (at DISPATCH_LEVEL only by mistake) leaves its
    // processor; it takes one again when it resumes.
    ReleaseProcessorLocked(self);
    SwitchAwayLocked(lk, self, true);
    self->idleWait = false;
    RecordMutexesLocked(self, count, objects, type, self->waitStatus, file, line);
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
    StartContext(t);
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
    ThreadRec *self = tlsSelf;
    std::lock_guard<std::mutex> g(S().m);
    *queued = InsertDpcLocked(dpc, arg1, arg2, DpcTargetLocked(self)) ? TRUE : FALSE;
}

void PreemptionPoint()
{
    if (!g_interleave.load(std::memory_order_relaxed) || tlsNoPreemption)
        return;
    ThreadRec *self = tlsSelf;
    if (!self || !self->hasToken)
        return;
    Scheduler &s = S();
    // Only the context that holds the processor draws from the generator and
    // counts points, so the common case (no switch) takes no lock: the
    // hand-off of the processor, under the lock, orders every draw.
    ++s.stats.points;
    bool clock = s.schedule.clockPerMille && RandomBelowLocked(1000) < s.schedule.clockPerMille;
    bool change = RandomBelowLocked(1000) < s.schedule.switchPerMille;
    if (!clock && !change)
        return;
    std::unique_lock<std::mutex> lk(s.m);
    if (clock && !AnyEligibleOtherLocked(self))
    {
        // The caller, the only context that can run, took a while: a thread
        // below DISPATCH_LEVEL was held up as a preempted thread is, a
        // context at DISPATCH_LEVEL (which no one preempts) spent a frame's
        // time on its work. The clock runs on to the next deadline when it
        // falls within that, else by that much with nothing yet due; a
        // timer's DPC that falls due runs on another processor beside the
        // caller's work. With other work ready, time would pass for it too.
        ULONGLONG d = EarliestDeadlineLocked();
        ULONGLONG most = self->cpu < 0 ? kClockHoldUp : kClockBusy;
        if (d != kNoDeadline && d > s.now)
        {
            s.now = std::min(d, s.now.load() + most);
            ++s.stats.clockRuns;
        }
        ExpireDueLocked();
    }
    if (!change)
        return;
    ThreadRec *next = TakeEligibleLocked(self, true);
    if (!next)
        return;
    ++s.stats.switches;
    MakeReadyLocked(self);
    HandOffLocked(lk, self, next, true);
}

NoPreemption::NoPreemption()
{
    ++tlsNoPreemption;
}

NoPreemption::~NoPreemption()
{
    --tlsNoPreemption;
}

void CheckIrqlAtMost(const char *what, KIRQL highest, const char *file, int line)
{
    ThreadRec *self = Self();
    if (self->irql <= highest)
        return;
    std::string where = file ? " at " + Site(file, line) : std::string();
    verifier::Fail(verifier::Fault::IrqlMisuse,
                   Sprintf("%s called at IRQL %d (allowed up to %d)%s", what, self->irql, highest, where.c_str()));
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
    // Freeing pool is a place where another processor's work may interleave.
    PreemptionPoint();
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
    for (unsigned k = 0; k < kMaxProcessors; ++k)
    {
        LIST_ENTRY &queue = s.cpus[k].dpcQueue;
        for (PLIST_ENTRY e = queue.Flink; e != &queue;)
        {
            PKDPC d = CONTAINING_RECORD(e, KDPC, DpcListEntry);
            e = e->Flink;
            if (InRange(d, p, size))
            {
                verifier::Fail(
                    verifier::Fault::FreedActiveObject,
                    Sprintf("pool freed at %s holds a DPC %p that is still queued", site.c_str(), (void *)d));
                RemoveEntryList(&d->DpcListEntry);
                d->DpcData = nullptr;
            }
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
    ForgetLocksLocked(p, size);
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
    for (Processor &p : s.cpus)
        while (!IsListEmpty(&p.dpcQueue))
            CONTAINING_RECORD(RemoveHeadList(&p.dpcQueue), KDPC, DpcListEntry)->DpcData = nullptr;
    s.names.clear();
    s.deadlockStreak = 0;
    s.lockGraph.clear();
    s.reportedOrders.clear();
    s.lockOrderCheck = true;
    g_failThreadCreation = 0;
    {
        std::lock_guard<std::mutex> g(g_routineLock);
        g_failRoutine = nullptr;
        g_failRoutineCall = 0;
    }
    s.frequency = 10000000;
    s.counterStart = s.now;
    s.counterBase = s.now;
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
    bool leavesDispatch = self->irql >= DISPATCH_LEVEL && newIrql < DISPATCH_LEVEL;
    SetRunningIrql(self, newIrql);
    // Below DISPATCH_LEVEL again the thread may be preempted (and the DPCs
    // its processor held back run), as after a spin lock's release.
    if (leavesDispatch)
        PreemptionPoint();
}

namespace standin::detail
{
void RestoreIrql(KIRQL irql)
{
    SetRunningIrql(Self(), irql);
}
} // namespace standin::detail

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeStandInPreemptionPoint()
{
    PreemptionPoint();
}

void KeStandInCheckPagedCode(const char *file, int line)
{
    ThreadRec *self = Self();
    if (self->irql > APC_LEVEL)
        Fail(Fault::PagedCodeHighIrql,
             Sprintf("pageable code at IRQL %d at %s", self->irql, Site(file, line).c_str()));
}

// ---------------------------------------------------------------------------
// Spin locks. A lock found held by another context spins: the acquirer keeps
// its processor and does not run again until the holder has released it.
// ---------------------------------------------------------------------------
namespace
{
void SpinWhileHeld(PKSPIN_LOCK lock, ThreadRec *self)
{
    std::unique_lock<std::mutex> lk(S().m);
    self->spinningOn = lock;
    while (__atomic_load_n(lock, __ATOMIC_ACQUIRE) != 0 && !self->spinBroken)
    {
        MakeReadyLocked(self);
        SwitchAwayLocked(lk, self, true);
    }
    self->spinningOn = nullptr;
    self->spinBroken = false;
}

void AcquireRaw(PKSPIN_LOCK lock, ThreadRec *self, const char *file, int line)
{
    PreemptionPoint();
    ULONG_PTR me = reinterpret_cast<ULONG_PTR>(self);
    ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
    if (owner == me)
        Fail(Fault::SpinLockMisuse, Sprintf("spin lock %p acquired again by its owner \"%s\" at %s", (void *)lock,
                                            self->name.c_str(), Site(file, line).c_str()));
    else if (owner != 0)
        SpinWhileHeld(lock, self);
    __atomic_store_n(lock, me, __ATOMIC_RELEASE);
    self->heldLocks.push_back(lock);
    if (self->lockStack.empty())
        self->lockStack.push_back({lock, LockKind::Spin, file, line});
    else
    {
        std::lock_guard<std::mutex> g(S().m);
        RecordAcquireLocked(self, lock, LockKind::Spin, file, line);
    }
}

void ReleaseRaw(PKSPIN_LOCK lock, ThreadRec *self)
{
    if (__atomic_load_n(lock, __ATOMIC_ACQUIRE) != reinterpret_cast<ULONG_PTR>(self))
        Fail(Fault::SpinLockMisuse, Sprintf("spin lock %p released by \"%s\", which does not hold it",
                                            (void *)lock, self->name.c_str()));
    else
        __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    auto &held = self->heldLocks;
    auto it = std::find(held.rbegin(), held.rend(), lock);
    if (it != held.rend())
        held.erase(std::next(it).base());
    RecordRelease(self, lock);
}
} // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock)
{
    *lock = 0;
    std::lock_guard<std::mutex> g(S().m);
    ForgetLocksLocked(lock, sizeof(*lock));
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql, const char *file, int line)
{
    ThreadRec *self = Self();
    if (self->irql > DISPATCH_LEVEL)
        Fail(Fault::SpinLockIrql, Sprintf("spin lock acquired at IRQL %d at %s", self->irql, Site(file, line).c_str()));
    *oldIrql = self->irql;
    SetRunningIrql(self, DISPATCH_LEVEL);
    AcquireRaw(lock, self, file, line);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock, const char *file, int line)
{
    KIRQL old;
    KeAcquireSpinLock(lock, &old, file, line);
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
    PreemptionPoint();
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock, const char *file, int line)
{
    ThreadRec *self = Self();
    if (self->irql != DISPATCH_LEVEL)
        Fail(Fault::SpinLockIrql,
             Sprintf("KeAcquireSpinLockAtDpcLevel at IRQL %d at %s", self->irql, Site(file, line).c_str()));
    AcquireRaw(lock, self, file, line);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock)
{
    ThreadRec *self = Self();
    if (self->irql != DISPATCH_LEVEL)
        Fail(Fault::SpinLockIrql, Sprintf("KeReleaseSpinLockFromDpcLevel at IRQL %d", self->irql));
    ReleaseRaw(lock, self);
    PreemptionPoint();
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle, const char *file, int line)
{
    handle->LockQueue.Lock = lock;
    handle->LockQueue.Next = nullptr;
    KeAcquireSpinLock(lock, &handle->OldIrql, file, line);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle)
{
    KeReleaseSpinLock(handle->LockQueue.Lock, handle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle, const char *file, int line)
{
    handle->LockQueue.Lock = lock;
    handle->LockQueue.Next = nullptr;
    handle->OldIrql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(lock, file, line);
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
    CheckIrqlAtMost("KeInitializeEvent", DISPATCH_LEVEL);
    InitHeader(&event->Header, type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent,
               state ? 1 : 0);
}

namespace
{
// Signals an event (and clears it again for a pulse). With Wait TRUE the
// caller goes on to a wait, which needs APC_LEVEL or below.
LONG SignalEvent(PRKEVENT event, BOOLEAN wait, bool pulse)
{
    const char *name = pulse ? (wait ? "KePulseEvent (Wait TRUE)" : "KePulseEvent")
                             : (wait ? "KeSetEvent (Wait TRUE)" : "KeSetEvent");
    CheckIrqlAtMost(name, wait ? APC_LEVEL : DISPATCH_LEVEL);
    LONG old;
    {
        std::lock_guard<std::mutex> g(S().m);
        old = event->Header.SignalState;
        event->Header.SignalState = 1;
        WakeWaitersLocked(&event->Header);
        if (pulse)
            event->Header.SignalState = 0;
    }
    PreemptionPoint();
    return old;
}
} // namespace

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN wait)
{
    return SignalEvent(event, wait, false);
}

LONG KePulseEvent(PRKEVENT event, KPRIORITY, BOOLEAN wait)
{
    return SignalEvent(event, wait, true);
}

void KeClearEvent(PRKEVENT event)
{
    CheckIrqlAtMost("KeClearEvent", DISPATCH_LEVEL);
    std::lock_guard<std::mutex> g(S().m);
    event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT event)
{
    CheckIrqlAtMost("KeResetEvent", DISPATCH_LEVEL);
    std::lock_guard<std::mutex> g(S().m);
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 0;
    return old;
}

LONG KeReadStateEvent(PRKEVENT event)
{
    CheckIrqlAtMost("KeReadStateEvent", DISPATCH_LEVEL);
    std::lock_guard<std::mutex> g(S().m);
    return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG)
{
    {
        std::lock_guard<std::mutex> g(S().m);
        ForgetLocksLocked(mutex, sizeof(*mutex));
    }
    InitHeader(&mutex->Header, kMutant, 1);
    mutex->OwnerThread = nullptr;
    mutex->Abandoned = FALSE;
    mutex->ApcDisable = 1;
    InitializeListHead(&mutex->MutantListEntry);
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait)
{
    CheckIrqlAtMost(wait ? "KeReleaseMutex (Wait TRUE)" : "KeReleaseMutex", wait ? APC_LEVEL : DISPATCH_LEVEL);
    ThreadRec *self = Self();
    LONG old;
    {
        std::lock_guard<std::mutex> g(S().m);
        old = mutex->Header.SignalState;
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
            RecordRelease(self, mutex);
            WakeWaitersLocked(&mutex->Header);
        }
    }
    PreemptionPoint();
    return old;
}

LONG KeReadStateMutex(PRKMUTEX mutex)
{
    CheckIrqlAtMost("KeReadStateMutex", DISPATCH_LEVEL);
    std::lock_guard<std::mutex> g(S().m);
    return mutex->Header.SignalState;
}

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit)
{
    InitHeader(&semaphore->Header, kSemaphore, count);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN wait)
{
    CheckIrqlAtMost(wait ? "KeReleaseSemaphore (Wait TRUE)" : "KeReleaseSemaphore", wait ? APC_LEVEL : DISPATCH_LEVEL);
    LONG old;
    {
        std::lock_guard<std::mutex> g(S().m);
        old = semaphore->Header.SignalState;
        if (adjustment <= 0 || (LONGLONG)old + adjustment > semaphore->Limit)
        {
            Fail(Fault::Other, Sprintf("semaphore %p released past its limit", (void *)semaphore));
            return old;
        }
        semaphore->Header.SignalState += adjustment;
        WakeWaitersLocked(&semaphore->Header);
    }
    PreemptionPoint();
    return old;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore)
{
    CheckIrqlAtMost("KeReadStateSemaphore", DISPATCH_LEVEL);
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
    PreemptionPoint();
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
    CheckIrqlAtMost("KeFlushQueuedDpcs", PASSIVE_LEVEL);
    ThreadRec *self = Self();
    if (self->dpcWorker)
        return;
    for (int i = 0; i < 1000000; ++i)
    {
        {
            std::lock_guard<std::mutex> g(S().m);
            bool idle = true;
            for (const Processor &p : S().cpus)
                idle = idle && IsListEmpty(&p.dpcQueue) && !p.dpcRunning;
            if (idle)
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
    CheckIrqlAtMost("KeInitializeTimer", DISPATCH_LEVEL);
    memset(timer, 0, sizeof(*timer));
    InitHeader(&timer->Header, type == NotificationTimer ? kNotificationTimer : kSynchronizationTimer, 0);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc)
{
    CheckIrqlAtMost("KeSetTimer", DISPATCH_LEVEL);
    ThreadRec *self = Self();
    std::lock_guard<std::mutex> g(S().m);
    BOOLEAN wasSet = timer->Inserted;
    RemoveTimerLocked(timer);
    timer->Header.SignalState = 0;
    timer->Dpc = dpc;
    // The timer's DPC runs on the processor that set it (a thread below
    // DISPATCH_LEVEL sets it from a processor the generator picks).
    if (dpc)
        dpc->Number = (USHORT)DpcTargetLocked(self);
    timer->Period = periodMs < 0 ? 0 : periodMs;
    ULONGLONG due = dueTime.QuadPart == 0 ? S().now.load() : DeadlineFromTimeout(dueTime.QuadPart);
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
    CheckIrqlAtMost("KeCancelTimer", DISPATCH_LEVEL);
    std::lock_guard<std::mutex> g(S().m);
    BOOLEAN wasSet = timer->Inserted;
    RemoveTimerLocked(timer);
    return wasSet;
}

BOOLEAN KeReadStateTimer(PKTIMER timer)
{
    CheckIrqlAtMost("KeReadStateTimer", DISPATCH_LEVEL);
    std::lock_guard<std::mutex> g(S().m);
    return timer->Header.SignalState > 0;
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
ULONGLONG KeQueryInterruptTime()
{
    return S().now.load();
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
    std::lock_guard<std::mutex> g(S().m);
    const Scheduler &s = S();
    if (performanceFrequency)
        performanceFrequency->QuadPart = (LONGLONG)s.frequency;
    // Elapsed virtual time (100 ns units) in counts, without overflow at any
    // frequency the counter can be given.
    unsigned __int128 counts = (unsigned __int128)(s.now - s.counterBase) * s.frequency / standin::kSecond;
    LARGE_INTEGER v;
    v.QuadPart = (LONGLONG)(s.counterStart + (ULONGLONG)counts);
    return v;
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID clientId,
                              PKSTART_ROUTINE startRoutine, PVOID startContext)
{
    CheckPassive("PsCreateSystemThread");
    uint64_t call = ++g_threadCreations;
    uint64_t failing = g_failThreadCreation.load();
    if (failing && call == failing)
    {
        g_failThreadCreation = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        std::lock_guard<std::mutex> g(g_routineLock);
        uint64_t routineCall = ++g_routineThreads[startRoutine].creations;
        if (g_failRoutine == startRoutine && routineCall == g_failRoutineCall)
        {
            g_failRoutine = nullptr;
            g_failRoutineCall = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ++g_routineThreads[startRoutine].live;
    }
    static std::atomic<int> counter{0};
    ++g_liveSystemThreads;
    ThreadRec *t = CreateThread(
        Sprintf("system-%d", ++counter),
        [startRoutine, startContext] {
            tlsSystemThread = true;
            tlsStartRoutine = startRoutine;
            startRoutine(startContext);
            if (tlsSystemThread)
                EndRoutineThread(startRoutine);
            tlsSystemThread = false;
            --g_liveSystemThreads;
        },
        8, false);
    MarkSystemThreadObject(&t->k);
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
    if (tlsSystemThread)
    {
        tlsSystemThread = false;
        EndRoutineThread(tlsStartRoutine);
        --g_liveSystemThreads;
    }
    EndRunningThread(self);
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
    CheckIrqlAtMost("KeSetPriorityThread", PASSIVE_LEVEL);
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

void SetPerformanceCounter(ULONGLONG frequency, ULONGLONG start)
{
    std::lock_guard<std::mutex> g(S().m);
    Scheduler &s = S();
    s.frequency = frequency ? frequency : 1;
    s.counterStart = start;
    s.counterBase = s.now;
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

std::string DescribeWaits()
{
    Self();
    std::lock_guard<std::mutex> g(S().m);
    std::string text;
    for (ThreadRec *t : S().all)
        if (t->state == ThreadRec::Waiting && !t->idleWait)
            text += (text.empty() ? "" : "\n") + DescribeWait(t);
    return text;
}

bool ContextsAreFibers()
{
    return detail::S().fibers;
}

void Yield()
{
    ThreadRec *self = Self();
    std::unique_lock<std::mutex> lk(S().m);
    if (S().schedule.interleave)
    {
        // Give the processor to a context the generator picks.
        ThreadRec *next = TakeEligibleLocked(self, true);
        if (!next)
            return;
        MakeReadyLocked(self);
        HandOffLocked(lk, self, next, true);
        return;
    }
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
        ThreadRec *next = TakeEligibleLocked(self, S().schedule.interleave);
        if (!next)
            return;
        MakeReadyLastLocked(self);
        HandOffLocked(lk, self, next, true);
    }
}

void SetSchedule(const Schedule &schedule)
{
    std::lock_guard<std::mutex> g(S().m);
    Scheduler &s = S();
    s.schedule = schedule;
    s.schedule.processors = std::clamp(schedule.processors, 1u, detail::kMaxProcessors);
    s.schedule.switchPerMille = std::min(schedule.switchPerMille, 1000u);
    s.schedule.clockPerMille = std::min(schedule.clockPerMille, 1000u);
    s.ncpu = s.schedule.processors;
    s.rng = schedule.seed;
    s.stats = ScheduleStats();
    g_interleave.store(s.schedule.interleave, std::memory_order_relaxed);
}

int CurrentProcessor()
{
    ThreadRec *self = Self();
    std::lock_guard<std::mutex> g(S().m);
    return self->cpu;
}

Schedule CurrentSchedule()
{
    std::lock_guard<std::mutex> g(S().m);
    return S().schedule;
}

ScheduleStats GetScheduleStats()
{
    std::lock_guard<std::mutex> g(S().m);
    return S().stats;
}

void SetLockOrderCheck(bool on)
{
    std::lock_guard<std::mutex> g(S().m);
    S().lockOrderCheck = on;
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

size_t LiveSystemThreads()
{
    return g_liveSystemThreads.load();
}

std::vector<ContextValue> RunningContextValues()
{
    return ContextValuesNow();
}

NoPreemptionScope::NoPreemptionScope()
{
    ++tlsNoPreemption;
}

NoPreemptionScope::~NoPreemptionScope()
{
    --tlsNoPreemption;
}

uint64_t SystemThreadCreations()
{
    return g_threadCreations.load();
}

void FailThreadCreation(uint64_t n)
{
    g_failThreadCreation = n ? g_threadCreations.load() + n : 0;
}

size_t LiveSystemThreads(PKSTART_ROUTINE startRoutine)
{
    std::lock_guard<std::mutex> g(g_routineLock);
    auto it = g_routineThreads.find(startRoutine);
    return it == g_routineThreads.end() ? 0 : it->second.live;
}

uint64_t SystemThreadCreations(PKSTART_ROUTINE startRoutine)
{
    std::lock_guard<std::mutex> g(g_routineLock);
    auto it = g_routineThreads.find(startRoutine);
    return it == g_routineThreads.end() ? 0 : it->second.creations;
}

void FailThreadCreation(uint64_t n, PKSTART_ROUTINE startRoutine)
{
    std::lock_guard<std::mutex> g(g_routineLock);
    g_failRoutine = n ? startRoutine : nullptr;
    g_failRoutineCall = n ? g_routineThreads[startRoutine].creations + n : 0;
}

} // namespace standin
