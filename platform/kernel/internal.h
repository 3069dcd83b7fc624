// Internal interfaces between the parts of the stand-in (never seen by the driver).
#pragma once

#include "platform/standin.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace standin::detail
{

// A context of execution on the calling OS thread (fiber.cpp): a fiber with
// a stack of its own, or (default) the OS thread's own stack, which becomes a
// context to switch back to once something has switched away from it.
struct Fiber
{
    Fiber();
    ~Fiber(); // gives a fiber's stack back: never while it runs
    Fiber(const Fiber &) = delete;
    Fiber &operator=(const Fiber &) = delete;
    // Makes this a fiber that calls entry(arg), which never returns, when
    // first switched to.
    void Create(void (*entry)(void *), void *arg);
    // Saves this context and resumes `to`; returns when a context switches
    // back to this one.
    void SwitchTo(Fiber &to);
    // Resumes `to` for good: this fiber has ended.
    [[noreturn]] void ExitTo(Fiber &to);

    struct Regs;
    static void Entry(Fiber *self);
    Regs *m_Regs = nullptr;
    char *m_Stack = nullptr; // null for an OS thread's own stack
    void (*m_Entry)(void *) = nullptr;
    void *m_Arg = nullptr;
    void *m_FakeStack = nullptr;    // the sanitizer's, while switched away
    const void *m_Bottom = nullptr; // the stack's bounds, for the sanitizer
    size_t m_Size = 0;
    const void *m_SavedSp = nullptr; // swapcontext: the stack pointer it resumes with, while switched away
    const void *m_Root = nullptr;    // its live stack, a root of the leak checker while switched away
    size_t m_RootSize = 0;
};

// Kinds of dispatcher objects (DISPATCHER_HEADER::Type).
enum ObjectType : UCHAR
{
    kNotificationEvent = 0,
    kSynchronizationEvent = 1,
    kMutant = 2,
    kSemaphore = 5,
    kThread = 6,
    kNotificationTimer = 8,
    kSynchronizationTimer = 9,
};

struct ThreadRec;

// Formats like printf into a std::string (for reports).
std::string Sprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Narrow(const std::u16string &s);
std::u16string Widen(const std::string &s);
std::u16string Upcase(const std::u16string &s);
std::u16string FromUnicodeString(PCUNICODE_STRING s);
std::string Site(const char *file, int line);

// ---------------------------------------------------------------------------
// Scheduler (sched.cpp)
// ---------------------------------------------------------------------------
ThreadRec *Self();                 // registers the calling OS thread when new
KIRQL &CurrentIrqlRef();
// Lowers the caller's IRQL without the interleaving point of KeLowerIrql
// (the stand-in's own brackets around a routine it calls).
void RestoreIrql(KIRQL irql);
std::string CurrentThreadName();
// Marks a thread object as one of a thread made by PsCreateSystemThread.
void MarkSystemThreadObject(const void *object);
// A thread drops the reference it holds on its own object as it ends.
void DropOwnThreadReference(PVOID object);
// Creates a registered thread (ready to run once the caller waits).
ThreadRec *CreateThread(const std::string &name, std::function<void()> fn, KPRIORITY priority, bool service);
PKTHREAD ThreadObject(ThreadRec *t);
// A wait on an internal event that does not count as part of a deadlock
// (service threads waiting for work).
void IdleWait(PKEVENT event);
// Checks a block about to be freed for live scheduler objects in it.
void CheckFreedRange(const void *p, size_t size, const std::string &site);
void ResetScheduler();
// Converts a wait time-out (relative negative, absolute positive) to a deadline.
ULONGLONG DeadlineFromTimeout(LONGLONG timeout);
ULONGLONG SystemTimeBase();

// The DPC queues (sched.cpp): a DPC goes to the caller's processor.
void QueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2, BOOLEAN *queued);
// An interleaving point (KeStandInPreemptionPoint): with seeded interleaving
// on, the scheduler may hand the processor to another context here. Never
// call it while holding one of the stand-in's own locks.
void PreemptionPoint();
// While one lives on a thread, its interleaving points do nothing: the
// stand-in's code holds one around a lock of its own bookkeeping that it
// keeps across a platform call (another context would block on that lock
// outside the scheduler's view).
class NoPreemption
{
  public:
    NoPreemption();
    ~NoPreemption();
    NoPreemption(const NoPreemption &) = delete;
    NoPreemption &operator=(const NoPreemption &) = delete;
};

// The running context's depth of InjectionExempt scopes (pool.cpp): kept
// per OS thread, it goes with a fiber when it switches away.
int &InjectionExemptDepth();

// ---------------------------------------------------------------------------
// Verifier helpers
// ---------------------------------------------------------------------------
void CheckPassive(const char *what);           // Zw*, registry, thread creation
void CheckAtMostDispatch(const char *what);
void CheckAtMostApc(const char *what, const char *file, int line);
// An IrqlMisuse fault when the caller runs above `highest` (sched.cpp).
void CheckIrqlAtMost(const char *what, KIRQL highest, const char *file = nullptr, int line = 0);

// ---------------------------------------------------------------------------
// Object manager (object.cpp)
// ---------------------------------------------------------------------------
enum class ObjKind
{
    Thread,
    Callback,
    File,
    Device,
    Key,
    DiskFile,
    Event,
    Process,
};
// Registers an object with `refs` references; onZero runs when the last goes.
void RegisterObject(const void *object, ObjKind kind, LONG refs, std::function<void()> onZero);
bool IsObject(const void *object, ObjKind kind);
// A kernel handle (high bit set); takes a reference. `what` names the object
// in a report of a handle left open.
HANDLE CreateHandle(void *object, const std::string &what = std::string());
void *ObjectFromHandle(HANDLE handle, ObjKind kind);
void ResetObjects();

// One entry of a handle table.
struct HandleEntry
{
    void *object = nullptr;
    ACCESS_MASK access = 0;
    std::string what;              // for reports
    std::function<void()> onClose; // runs before the handle's reference goes (a file's requests)
};
// A handle in a user process's table; takes a reference.
HANDLE CreateUserHandle(Process *process, void *object, ACCESS_MASK access, const std::string &what,
                        std::function<void()> onClose = nullptr);
// Removes a handle from a process's table; false when it is no open handle.
// The caller runs onClose and releases the reference.
bool TakeUserHandle(Process *process, HANDLE handle, HandleEntry *entry);
std::vector<HANDLE> UserHandles(const Process *process);
// The handle of `object` in the process's table, or nullptr.
HANDLE FindUserHandle(const Process *process, const void *object);
// Reports each kernel handle still open (verifier HandleLeak) and closes it.
size_t ReportKernelHandles(const std::string &when);

// The user process whose context the calling thread runs in (nullptr: the
// system's), and the file of the request it is serving for that process.
Process *CurrentProcess();
PFILE_OBJECT CurrentRequestFile();
// The running context's attaches (KeStackAttachProcess) not yet undone.
size_t ProcessAttachDepth();
void SetCurrentContext(Process *process, PFILE_OBJECT file);
// The system process: the context of threads of no user process.
Process *SystemProcess();
// An attach of the running context to a process: what it saved.
struct ProcessAttach
{
    PRKAPC_STATE state;
    Process *process;
    PFILE_OBJECT file;
};
// What the object manager keeps for the running context. When contexts are
// fibers on one OS thread, the scheduler moves it out at a switch and back
// when the context resumes.
struct ObjectLocals
{
    Process *process = nullptr;
    PFILE_OBJECT file = nullptr;
    std::vector<ProcessAttach> attaches;
};
void SaveObjectLocals(ObjectLocals &saved);    // and leaves the OS thread's empty
void RestoreObjectLocals(ObjectLocals &saved); // and leaves `saved` empty
class UserContext
{
  public:
    UserContext(Process *process, PFILE_OBJECT file);
    ~UserContext();
    UserContext(const UserContext &) = delete;
    UserContext &operator=(const UserContext &) = delete;

  private:
    Process *m_Process;
    PFILE_OBJECT m_File;
};

// ---------------------------------------------------------------------------
// Pool (pool.cpp)
// ---------------------------------------------------------------------------
void *PoolAllocate(bool paged, SIZE_T size, ULONG tag, bool zero, const char *file, int line);
void PoolFree(void *p, const ULONG *expectedTag, const char *file, int line);
// Forgets every lookaside list (lookaside.cpp).
void ResetLookasides();
// The shared, page-backed pages that hold p (large non-paged blocks and every
// paged block), with the block's tag; false otherwise.
bool PoolPageRange(const void *p, void **pageStart, size_t *pageBytes, ULONG *tag);
// Called by the scheduler with the IRQL of the context that runs on the
// processor, each time it changes or another context takes the processor.
void OnRunningIrql(KIRQL irql);
// Puts the switchable checks back to their defaults (and the environment's).
void ResetChecks();
// The byte the I/O manager fills a system buffer with beyond the input.
int SystemBufferFill();
// Makes paged pool accessible to a context below DISPATCH_LEVEL before the
// system itself reads or writes it (a file read or write, a new user view):
// a system call does not fault, it fails.
void OpenPagedPool();

// Runs of free pages in a reserved region, taken first-fit (so the used part
// stays small). Pages given back wait in a quarantine of `quarantine` pages
// before they are taken again, so that a stale pointer does not at once see
// another block (pool.cpp).
class PageRuns
{
  public:
    void Reset(size_t pages, size_t quarantine);
    bool Take(size_t count, size_t *first);
    void Give(size_t first, size_t count);
    // The page after the last one taken or quarantined.
    size_t End() const;

  private:
    void Release(size_t first, size_t count);
    std::map<size_t, size_t> m_Free;                 // first page -> count
    std::vector<std::pair<size_t, size_t>> m_Waiting; // quarantined runs, oldest first
    size_t m_WaitingPages = 0;
    size_t m_Quarantine = 0;
    size_t m_Pages = 0;
};

// ---------------------------------------------------------------------------
// User views and process memory (io/mdl.cpp)
// ---------------------------------------------------------------------------
// Describes the user views whose MDL describes any of [p, p + bytes); empty
// when none.
std::string ViewsShowing(const void *p, size_t bytes);
// Tears down the views of a process (of one file's requests, or all when file
// is null; with no process and a file, that file's views in every process);
// each one still mapped is reported with `when` unless quiet.
void TearDownViews(Process *process, PFILE_OBJECT file, const std::string &when, bool report);
void FreeProcessMemory(Process *process);
bool IsProcessMemory(const Process *process, const void *p, size_t bytes);

// ---------------------------------------------------------------------------
// Callback objects (callback.cpp)
// ---------------------------------------------------------------------------
void ResetCallbacks();

// ---------------------------------------------------------------------------
// Registry (registry.cpp)
// ---------------------------------------------------------------------------
NTSTATUS RegistryOpenPath(const std::u16string &path, bool create, HANDLE *handle);

// ---------------------------------------------------------------------------
// I/O (io/*.cpp)
// ---------------------------------------------------------------------------
struct IrpTrack;
void ResetIo();
void ResetInterfaces();
// Completes an IRP owned by the I/O manager once it reaches the top of its stack.
void IoManagerFinishIrp(PIRP irp);
bool IrpIsIoManagerOwned(PIRP irp);

// Work-item queue at PASSIVE_LEVEL on worker threads (workitem.cpp).
void QueueWork(std::function<void()> fn);

} // namespace standin::detail

// A user process: its handle table (guarded by the object manager's lock).
// The process object a driver sees (PEPROCESS): referenced and dereferenced
// as any object; the process's record lives until its last reference goes.
struct _KPROCESS
{
    DISPATCHER_HEADER Header;
    standin::Process *Rec;
};

struct standin::Process
{
    KPROCESS object;
    bool ended = false; // its handles, views and memory are gone; the object may live on
    std::string name;
    bool is32 = false;
    std::map<HANDLE, standin::detail::HandleEntry> handles;
    ULONG_PTR nextHandle = 4;
};

// The thread object: a dispatcher header signalled when the thread ends.
struct _KTHREAD
{
    DISPATCHER_HEADER Header;
    standin::detail::ThreadRec *Rec;
};
