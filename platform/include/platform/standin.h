// Control of the stand-in itself: the scheduler and its virtual clock, the
// verifier, the registry hive file, the system folder, the debug log and the
// device-node records a bus driver keeps. Used by the testbed, the tool and
// the tests; never by the driver.
#pragma once

#include "platform/io.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace standin
{

// ---------------------------------------------------------------------------
// Scheduler and virtual time
//
// Every thread that calls into the platform is registered with the scheduler.
// Exactly one registered context runs at a time (which is what makes a run
// repeatable). When no context can run, the virtual clock jumps to the
// earliest deadline (a timer or a wait time-out) and fires it. When nothing
// can run and nothing is due, the scheduler reports a deadlock naming each
// waiting thread's wait (and each spinning context's spin lock), and breaks
// those waits with STATUS_POSSIBLE_DEADLOCK so that the run ends instead of
// hanging.
//
// Virtual processors. The machine has N processors (Schedule::processors).
// Each has its own DPC queue, run in queue order at DISPATCH_LEVEL. A context
// at DISPATCH_LEVEL or above holds a processor: a thread takes a free one
// when it raises (KeRaiseIrql, a spin-lock acquire, a completion routine's
// call) and gives it back when it drops below DISPATCH_LEVEL; a DPC routine
// runs on its queue's processor, which it holds for its length, on one of up
// to N DPC worker threads ("dpc-0", ...). So a DPC never runs on a processor
// where another context is at DISPATCH_LEVEL (it runs when that context
// drops below), DPCs of different processors can run side by side, and a
// thread below DISPATCH_LEVEL runs only while some processor is free. A DPC
// queued at DISPATCH_LEVEL (or a timer's DPC set there) goes to the caller's
// processor; one queued or set below it to a processor the generator picks
// (processor 0 when interleaving is off).
//
// Interleaving. Off (the default), a context gives the processor up only in
// a platform wait, a Yield or Settle, or when it ends; the next is the first
// ready one by priority. On, the scheduler may also switch at every
// interleaving point (KeStandInPreemptionPoint: spin-lock acquire and
// release, interlocked operations, KeSetEvent, KeReleaseMutex,
// KeReleaseSemaphore, KeInsertQueueDpc, IoCallDriver, IoCompleteRequest and
// each of its completion steps, IoCancelIrp, pool frees): a seeded generator
// decides whether to switch (Schedule::switchPerMille) and to which context
// that may run: a context that holds a processor, a DPC worker (it takes
// the DPCs of free processors only), or a thread below DISPATCH_LEVEL while a
// processor is free. Waits, Yield and Settle pick among those by the generator too. So two
// DPCs on two processors interleave with each other and with passive threads,
// a cancel can land between the steps of a completion, and the whole run is
// fixed by the seed.
//
// Spin locks. A spin lock found held by another context spins: the acquirer
// keeps its processor and does not run again until the holder has released
// the lock. A context acquiring a lock it holds already is a verifier fault.
//
// Lock order. Every acquisition of a spin lock or a mutex while the context
// holds others records "held before taken". A cycle (two locks taken in both
// orders anywhere in the run, or a longer loop) is a verifier fault naming
// each lock, the two places and the threads, even when no deadlock happened.
// Re-initialising a lock, or freeing the pool it lies in, forgets its order.
// ---------------------------------------------------------------------------

struct Schedule
{
    bool interleave = false;
    unsigned processors = 1;      // virtual processors, 1 to 16
    uint64_t seed = 0;            // fixes every choice of the generator
    unsigned switchPerMille = 50; // chance of a switch at an interleaving point
    // Chance that the clock runs on at an interleaving point of the only
    // context ready to run, as if its work took a while (a timer's DPC then
    // runs beside the work instead of only after it): a thread below
    // DISPATCH_LEVEL held up for up to 10 ms, a context at DISPATCH_LEVEL
    // busy for up to 1 ms; the clock stops at the next deadline within that.
    // Off by default: it changes the virtual time at which a thread's work
    // happens, which tests of exact timing rely on.
    unsigned clockPerMille = 0;
};
// Takes effect at once; call it while the machine is quiet (between tests,
// before a scenario): it restarts the generator from the seed.
void SetSchedule(const Schedule &schedule);
Schedule CurrentSchedule();
struct ScheduleStats
{
    uint64_t points = 0;    // interleaving points passed while interleaving is on
    uint64_t switches = 0;  // switches taken at those points
    uint64_t clockRuns = 0; // times the clock ran on at a point
    uint64_t handoffs = 0;  // times the processor went from one context to another
};
ScheduleStats GetScheduleStats(); // since the last SetSchedule

// The processor the calling context holds (at DISPATCH_LEVEL or above, or a
// DPC's), or -1 for a thread below DISPATCH_LEVEL.
int CurrentProcessor();

// The lock-order check is on by default; off, nothing is recorded.
void SetLockOrderCheck(bool on);

// Virtual interrupt time in 100 ns units since the stand-in started.
ULONGLONG Now();
constexpr ULONGLONG kMs = 10000;     // 1 ms in 100 ns units
constexpr ULONGLONG kSecond = 10000000;

// The performance counter (KeQueryPerformanceCounter) from now on answers
// `frequency` and counts from `start`, advancing with the virtual clock.
// Every ResetForTest brings back 10 MHz counting from the interrupt time.
void SetPerformanceCounter(ULONGLONG frequency, ULONGLONG start);

// Waits (in virtual time) on the calling thread.
void Sleep(ULONGLONG hundredNs);
inline void SleepMs(ULONGLONG ms)
{
    Sleep(ms * kMs);
}

// Names the calling thread in reports (registers it when it is not yet).
void SetThreadName(const std::string &name);

// Starts a registered thread that runs fn at PASSIVE_LEVEL. The result is a
// referenced thread object (a dispatcher object signalled when the thread
// ends); release it with Join, or with ObDereferenceObject.
PKTHREAD StartThread(const std::string &name, std::function<void()> fn, KPRIORITY priority = 8);
// Waits for the thread to end (a platform wait) and releases the reference.
void Join(PKTHREAD thread);

// Number of registered threads that have not ended, service threads included.
size_t LiveThreadCount();
// What each registered thread that waits (other than a worker waiting for
// work) waits on, one line each: for the report of a test that finds its
// run no longer moving while virtual time goes on.
std::string DescribeWaits();
// Objects of threads made by PsCreateSystemThread that someone still holds
// a reference to (a thread that ended is gone from here once its last
// reference is dropped).
size_t ReferencedSystemThreadObjects();
// Gives another ready context a turn, without advancing the clock (the first
// by priority; one the generator picks when interleaving).
void Yield();
// Runs every thread and DPC that can run now, then returns (no time passes).
void Settle();

// Names a dispatcher object in deadlock reports.
void NameObject(const void *object, const std::string &name);

// Whether the contexts of this process run as fibers of one OS thread
// (false: each on an OS thread of its own; see UAC_SCHED_CONTEXTS).
bool ContextsAreFibers();
// The stand-in's own values of the running context: what it keeps per
// context in OS-thread-local variables, and moves with a fiber when the
// processor passes to another context. Every value the move covers, by name,
// as a number (for the test of the move).
struct ContextValue
{
    const char *name;
    uintptr_t value;
};
std::vector<ContextValue> RunningContextValues();
// While one lives on the calling context its interleaving points hand the
// processor to no other context, as while the stand-in works on its own
// bookkeeping; its waits still do.
class NoPreemptionScope
{
  public:
    NoPreemptionScope();
    ~NoPreemptionScope();
    NoPreemptionScope(const NoPreemptionScope &) = delete;
    NoPreemptionScope &operator=(const NoPreemptionScope &) = delete;
};
#if defined(__x86_64__)
// The routine every switch from one fiber to another calls: it saves the
// callee-saved registers and the floating-point control words on the stack
// it leaves, stores that stack's pointer in *save, takes `to` as the stack
// pointer and restores the same from there. A test of the switch puts a
// probe around it (the probe calls the routine it replaced); null puts the
// stand-in's own back. Answers the routine that was in place. Change it only
// while the machine is quiet.
using FiberSwitch = void (*)(void **save, void *to);
FiberSwitch SetFiberSwitch(FiberSwitch routine);
#endif

// Priority a system thread was given last (for tests of thread set-up).
KPRIORITY ThreadPriority(PKTHREAD thread);

// PsCreateSystemThread: the calls made so far, and failure injection: the
// n-th call from now on (1 = the next) fails with
// STATUS_INSUFFICIENT_RESOURCES and creates no thread; 0 clears it. Cleared
// by ResetForTest.
uint64_t SystemThreadCreations();
// Threads made by PsCreateSystemThread that have not ended.
size_t LiveSystemThreads();
void FailThreadCreation(uint64_t n = 1);
// The same for the threads of one start routine: made so far, not ended, and
// the n-th call from now on with that routine fails.
uint64_t SystemThreadCreations(PKSTART_ROUTINE startRoutine);
size_t LiveSystemThreads(PKSTART_ROUTINE startRoutine);
void FailThreadCreation(uint64_t n, PKSTART_ROUTINE startRoutine);

// ---------------------------------------------------------------------------
// Platform configuration
// ---------------------------------------------------------------------------
void SetOsVersion(ULONG ntddiVersion); // the answer of RtlIsNtDdiVersionAvailable
// Balance of ExSetTimerResolution(…, TRUE) against (…, FALSE) requests.
LONG TimerResolutionBalance();

// "\SystemRoot\" maps to this folder ("." unless set); "" is no folder, in
// which no file is found.
void SetSystemRoot(const std::string &folder);
std::string SystemRoot();

// ---------------------------------------------------------------------------
// Debug output
// ---------------------------------------------------------------------------
std::string DbgLog();           // everything printed since the last clear
void ClearDbgLog();
void SetDbgEcho(bool toStderr); // also print to stderr as it happens

// ---------------------------------------------------------------------------
// Registry hive
// ---------------------------------------------------------------------------
namespace registry
{
void Clear();                             // empties the hive (a fresh machine)
bool Load(const std::string &file);       // replaces the hive with the file's contents
bool Save(const std::string &file);       // writes the hive; false on an I/O error
std::string Dump(const std::string &path = "\\Registry"); // text of a subtree, for reports
// Direct access for tests and the host. Paths are full: "\Registry\Machine\...".
bool CreateKey(const std::u16string &path);
bool KeyExists(const std::u16string &path);
bool SetValue(const std::u16string &path, const std::u16string &name, ULONG type,
              const std::vector<uint8_t> &data);
bool GetValue(const std::u16string &path, const std::u16string &name, ULONG *type, std::vector<uint8_t> *data);
bool DeleteValue(const std::u16string &path, const std::u16string &name);
std::vector<std::u16string> ValueNames(const std::u16string &path);
std::vector<std::u16string> SubKeyNames(const std::u16string &path);
// Every value name a query asked for since the hive was cleared (found or
// not), in order: what a driver reads.
std::vector<std::u16string> QueriedValueNames();
} // namespace registry

// ---------------------------------------------------------------------------
// Device nodes: what the PnP manager knows of a physical device object.
// ---------------------------------------------------------------------------
struct DeviceNode
{
    std::u16string deviceId;                 // "USB\VID_xxxx&PID_yyyy"
    std::u16string instanceId;               // "5&1a2b3c4d&0&1"
    std::vector<std::u16string> hardwareIds; // most specific first
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string driverKey; // "{class guid}\0000", under Control\Class
};
// Attaches the record to a PDO (the bus driver does this when it creates the
// PDO) and creates its Enum, hardware-profile and driver keys.
void SetDeviceNode(PDEVICE_OBJECT pdo, const DeviceNode &node);
const DeviceNode *GetDeviceNode(PDEVICE_OBJECT pdo);
// Registry paths of a PDO's keys.
std::u16string DeviceKeyPath(PDEVICE_OBJECT pdo);     // ...\Enum\<dev>\<inst>\Device Parameters
std::u16string DriverKeyPath(PDEVICE_OBJECT pdo);     // ...\Control\Class\<driverKey>
std::u16string HwProfileKeyPath(PDEVICE_OBJECT pdo);  // ...\Hardware Profiles\Current\...\<inst>
std::u16string EnumKeyPath(PDEVICE_OBJECT pdo);       // ...\Enum\<dev>\<inst>

// The PDO at the bottom of a device's stack.
PDEVICE_OBJECT GetPhysicalDeviceObject(PDEVICE_OBJECT device);

// Device interfaces registered by drivers.
struct DeviceInterface
{
    GUID classGuid;
    std::u16string referenceString;
    std::u16string symbolicLink;
    PDEVICE_OBJECT pdo;
    bool enabled;
};
std::vector<DeviceInterface> DeviceInterfaces();

// ---------------------------------------------------------------------------
// Driver objects and user-mode style requests (the I/O manager's side)
// ---------------------------------------------------------------------------
struct Process;
// Creates a driver object and runs its entry routine at PASSIVE_LEVEL.
PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string &serviceName, NTSTATUS *status);
// Calls the unload routine, checks that no device remains and frees the
// object; then every pool block still live is reported as a leak. Answers
// the number of such blocks.
size_t UnloadDriver(PDRIVER_OBJECT driver);

// Opens a file on a device stack: an IRP_MJ_CREATE to the top of the stack
// with the given file name ("\RefString"). Null and *status set on failure.
// A related file object (a filter for a pin, say) is referenced by the new one.
// Without a process the request comes from no modelled process: user handles
// and user views are then not available to the driver.
PFILE_OBJECT OpenFile(PDEVICE_OBJECT device, const std::u16string &fileName, NTSTATUS *status,
                      bool is32bitProcess = false, PFILE_OBJECT relatedFile = nullptr);
// The same for a user process: the file gets a handle in the process's table
// (closed by CloseFile, or when the process ends), and every request on the
// file runs in the process's context with its bitness.
PFILE_OBJECT OpenFile(Process *process, PDEVICE_OBJECT device, const std::u16string &fileName, NTSTATUS *status);
// IRP_MJ_CLEANUP and IRP_MJ_CLOSE, then the file object is released. For a
// file of a process, a user view the driver mapped while serving the file's
// requests and left mapped after the close is reported and torn down.
void CloseFile(PFILE_OBJECT file);
// A buffered device-control request as the I/O manager sends it for a user
// process: system buffer of max(in, out) bytes, Information bytes copied back
// when the status is not an error. Waits (a platform wait) when pending. For
// a file opened in a process, the process's bitness applies. Direct I/O
// probes the output buffer in the caller's process: memory that is not the
// process's fails the request with STATUS_ACCESS_VIOLATION before any driver
// sees it.
NTSTATUS DeviceIoControl(PFILE_OBJECT file, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                         ULONG_PTR *information, bool is32bitProcess = false);
// The same from a given process holding a handle to the file (a duplicated
// one, say): the request runs in that process's context with its bitness.
NTSTATUS DeviceIoControl(Process *process, PFILE_OBJECT file, ULONG code, const void *in, ULONG inLength, void *out,
                         ULONG outLength, ULONG_PTR *information, bool is32bitProcess = false);
// A handle in process `to` to a file `from` holds a handle to (null when it
// holds none). The file's cleanup and close go when its last handle in any
// process closes, in that process's context.
HANDLE DuplicateFileHandle(Process *from, PFILE_OBJECT file, Process *to);
// Closes the process's handle to the file (nothing when it holds none).
void CloseFile(Process *process, PFILE_OBJECT file);
// Sends an IRP built by the caller to the top of the stack and waits for it.
NTSTATUS SendIrpSync(PDEVICE_OBJECT device, PIRP irp);
// Cancels every request on the file that a driver still holds, oldest first,
// as a user process's CancelIoEx on its handle does (IoCancelIrp for each).
// Answers how many cancel routines ran.
size_t CancelFileIo(PFILE_OBJECT file);

// Files open on the stack of a PDO: opened and not yet closed (a process's
// file closes with its last handle).
size_t OpenFileCount(PDEVICE_OBJECT pdo);
// Runs `then` once the stack's last open file has closed (now, when none is
// open), in the closing thread after the file's close request; a later call
// or CancelLastFileWait replaces or drops it.
void WhenLastFileCloses(PDEVICE_OBJECT pdo, std::function<void()> then);
void CancelLastFileWait(PDEVICE_OBJECT pdo);
// Closes every file open on the stack as the end of its process would: a
// process's handle closes (cleanup, then close); a file of no process gets
// its cleanup and close, and its opener's CloseFile later only drops its
// reference.
void CloseFilesOf(PDEVICE_OBJECT pdo);

// The power manager's system power request (IRP_MN_SET_POWER or
// IRP_MN_QUERY_POWER for a system state) to the top of the device's stack;
// waits for it. As for the device power IRPs of PoRequestPowerIrp, each
// driver the IRP passes through must call PoStartNextPowerIrp for it once
// (a verifier fault otherwise).
NTSTATUS RequestSystemPower(PDEVICE_OBJECT device, UCHAR minor, SYSTEM_POWER_STATE state);
// The device power state the device's drivers last reported with
// PoSetPowerState (D0 until they report one).
DEVICE_POWER_STATE RecordedDevicePower(PDEVICE_OBJECT device);

// ---------------------------------------------------------------------------
// User processes: the clients of a driver's private interface.
//
// A process has its own handle table: user handles, apart from the kernel's
// (kernel handles have the high bit set, as on the real system, and a user
// caller cannot name them). ObReferenceObjectByHandle with UserMode looks in
// the current process's table only and checks the access the handle was
// granted; referencing a user handle with KernelMode is a verifier fault. A
// thread runs in a process's context while it makes a request on a file of
// the process (open, device control, close).
//
// A process's memory is its own allocations and the views drivers map into it
// (MmMapLockedPagesSpecifyCache with UserMode: an alias of the same pages).
// A 32-bit process gets every view and allocation below 4 GB, a 64-bit one
// above. When a process ends, its handles are closed (a file's last handle
// sends cleanup and close to its driver); a view still mapped then is
// reported and torn down.
// ---------------------------------------------------------------------------
Process *CreateProcess(const std::string &name, bool is32bit);
void EndProcess(Process *process);
bool Is32bit(const Process *process);
std::string ProcessName(const Process *process);

// Memory of the process's own, zeroed (what the process would get from its
// heap). FreeUserMemory takes what AllocateUserMemory answered.
void *AllocateUserMemory(Process *process, size_t bytes);
void FreeUserMemory(Process *process, void *address);
// Whether the process can touch [address, address + bytes): a live view or an
// allocation of its own. Anything else would be an access violation.
bool IsUserMemory(const Process *process, ULONG64 address, size_t bytes);
// The views drivers have mapped into the process and not yet unmapped.
struct UserView
{
    ULONG64 address; // as the process sees it (the page start)
    size_t bytes;
    ULONG tag; // of the pool block it shows
};
std::vector<UserView> UserViews(const Process *process);
// After `after` more user mappings (MmMapLockedPagesSpecifyCache with
// UserMode) succeed, the next `count` fail as the system's do when the
// process's address space has no room: no view, a NULL answer. A count of 0
// ends the injection.
void FailUserMappings(int count, int after = 0);

// An event object created by the process: a user handle with `access`.
HANDLE CreateUserEvent(Process *process, EVENT_TYPE type, bool signalled,
                       ACCESS_MASK access = EVENT_ALL_ACCESS);
// Sets, resets or waits on an event through one of the process's handles
// (waiting needs SYNCHRONIZE, setting and resetting EVENT_MODIFY_STATE). The
// wait is a platform wait in virtual time; `timeout` in 100 ns units, or
// kWaitForever. STATUS_SUCCESS, STATUS_TIMEOUT, or the handle's error.
constexpr ULONGLONG kWaitForever = ~0ULL;
NTSTATUS SetUserEvent(Process *process, HANDLE handle);
NTSTATUS ResetUserEvent(Process *process, HANDLE handle);
NTSTATUS WaitUserEvent(Process *process, HANDLE handle, ULONGLONG timeout = kWaitForever);
// Closes one of the process's handles (a file's sends cleanup and close).
NTSTATUS CloseUserHandle(Process *process, HANDLE handle);
size_t OpenUserHandleCount(const Process *process);

// ---------------------------------------------------------------------------
// Verifier
// ---------------------------------------------------------------------------
namespace verifier
{
enum class Fault
{
    PoolLeak,           // a block left at driver unload
    DoubleFree,         // a block freed twice
    UnknownFree,        // a pointer that is no pool block
    BadTag,             // ExFreePoolWithTag with another tag
    PagedPoolHighIrql,  // paged pool above APC_LEVEL
    PoolHighIrql,       // any pool above DISPATCH_LEVEL
    PagedCodeHighIrql,  // PAGED_CODE() above APC_LEVEL
    WaitAtDispatch,     // a blocking wait at DISPATCH_LEVEL or above
    SpinLockIrql,       // a spin lock acquired above DISPATCH_LEVEL or released not at DISPATCH_LEVEL
    SpinLockMisuse,     // released when not held, acquired twice, held at a wait
    IrqlMisuse,         // raise to a lower level, lower to a higher one
    MutexNotOwner,      // a mutex released by a thread that does not own it
    IrpCompletedTwice,  // IoCompleteRequest on an IRP already completed
    IrpFreedPending,    // IoFreeIrp on an IRP a driver still holds
    IrpPendingNotMarked, // STATUS_PENDING returned without IoMarkIrpPending
    IrpBadCompletionStatus, // a completion routine returned neither SUCCESS nor MORE_PROCESSING_REQUIRED
    TransferBufferChanged, // an OUT transfer buffer written between its submission and its completion
    IsoPacketSize,         // an isochronous OUT packet of part of an audio frame, or off the nominal rate
    PowerIrpUnbalanced,    // a driver did not call PoStartNextPowerIrp for a power IRP, or called it twice
    FreedActiveObject,  // pool freed while it holds a queued timer, DPC, waited object or held lock
    LookasideMisuse,    // a lookaside list deleted with entries out, an entry freed to another list, a deleted list used
    ObjectMisuse,       // dereference of an unknown object, reference count below zero
    Deadlock,           // every thread waits and nothing is due
    PageableMemoryHighIrql, // paged pool touched at DISPATCH_LEVEL or above (with Check::PageablePool)
    FreedWhileMapped,   // a pool block or an MDL freed while mapped into a user view
    UserViewLeft,       // a user view still mapped when its file closed or its process ended
    UserAddress,        // a user address outside the current process (probe, unmap, mapping without a process)
    HandleLeak,         // a handle or a process left open at the end of a test
    LockOrder,          // two locks taken in both orders (a possible deadlock)
    Other,
};
const char *FaultName(Fault fault);

// Checks that can be switched; each starts as shown at every ResetForTest.
enum class Check
{
    // Off: paged pool is inaccessible while the running context is at
    // DISPATCH_LEVEL or above; a touch is reported with the IRQL and the
    // block's tag, and the run goes on. Tests that stream or run DSP code
    // switch it on; UAC_GUARD_PAGEABLE=1 in the environment switches it on
    // for every test.
    PageablePool,
    // On: a pool block or an MDL freed while a user view shows it.
    FreedWhileMapped,
    // On: views of a 64-bit process lie above 4 GB, so an address narrowed to
    // 32 bits is wrong for it. Off: every view lies below 4 GB (as if every
    // client were 32-bit), where narrowing loses nothing.
    ViewPlacement,
};
void EnableCheck(Check check, bool on);
bool CheckEnabled(Check check);
// The byte a pool block not allocated zeroed is filled with (0xDB by
// default), and the byte the I/O manager leaves in a buffered request's
// system buffer beyond the caller's input (0 by default). A run repeated with
// other patterns that answers other bytes shows a stale byte reaching the
// caller. ResetForTest brings back the defaults.
void SetFillPattern(UCHAR pool, UCHAR systemBuffer);
// Reports every kernel handle still open and every user process not ended,
// then closes them (a process without sending its files' requests).
// Answers how many were reported.
size_t CheckHandlesClosed(const std::string &when);

struct Failure
{
    Fault fault;
    std::string message; // names the fault, the tag or object, and where
};

enum class Mode
{
    Abort,  // print and abort the process (the default)
    Record, // print, record and go on safely; tests and the tool read the records
};
void SetMode(Mode mode);
void SetQuiet(bool quiet); // do not print failures as they happen

void Fail(Fault fault, const std::string &message);
std::vector<Failure> TakeFailures(); // the records since the last take
size_t FailureCount();

// Pool
struct PoolBlock
{
    void *address;
    size_t size;
    ULONG tag;
    bool paged;
    std::string site; // file:line of the allocation
};
std::vector<PoolBlock> LiveBlocks();
size_t LiveBlockCount(ULONG tag);
size_t LiveBlockCount();
// Reports every live block as a PoolLeak (named by tag and site); answers the count.
size_t CheckPoolEmpty(const std::string &when);
std::string TagText(ULONG tag); // "PcCr" for the tag 'rCcP'
constexpr ULONG Tag(const char (&text)[5])
{
    return (ULONG)(UCHAR)text[0] | (ULONG)(UCHAR)text[1] << 8 | (ULONG)(UCHAR)text[2] << 16 |
           (ULONG)(UCHAR)text[3] << 24;
}
// Allocation counter and failure injection. The n-th allocation from now on
// (1 = the next) fails, unless it has the tag `sparedTag` (then none fails);
// or every allocation with the tag fails `count` times.
uint64_t AllocationCount();
void FailAllocationAfter(uint64_t n, ULONG sparedTag = 0);
void FailAllocationsWithTag(ULONG tag, int count = -1);
void ClearInjections();
// Allocations that the system itself makes and that no real system sees fail
// (the I/O manager's cleanup and close requests, the PnP manager's requests)
// are made inside this scope, on its thread: the injections above skip them
// and the count leaves them out, so that a failure under injection is always
// the driver's. The scope must hold the allocation only, never a call into a
// driver.
class InjectionExempt
{
  public:
    InjectionExempt();
    ~InjectionExempt();
    InjectionExempt(const InjectionExempt &) = delete;
    InjectionExempt &operator=(const InjectionExempt &) = delete;
};

// Lookaside lists: the entries a live list has handed out and not taken back
// (0 for a list that is not live), and the lists initialised and not deleted.
size_t LookasideEntriesOut(const void *list);
size_t LiveLookasideCount();
// Reports every live list as never deleted (a LookasideMisuse fault) and
// forgets them all; answers their number.
size_t CheckLookasidesDeleted(const std::string &when);
} // namespace verifier

// Puts the stand-in back to a fresh machine between tests: no pending timers
// or DPCs, empty registry and debug log, default configuration. Threads of an
// earlier test must have ended.
void ResetForTest();

} // namespace standin
