// Control of the stand-in itself: the scheduler and its virtual clock, the
// verifier, the registry hive file, the system folder, the debug log and the
// device-node records a bus driver keeps. Used by the testbed, the tool and
// the tests; never by the driver.
#pragma once

#include "platform/io.h"

#include <functional>
#include <string>
#include <vector>

namespace standin
{

// ---------------------------------------------------------------------------
// Scheduler and virtual time
//
// Every thread that calls into the platform is registered with the scheduler.
// Exactly one registered thread runs at a time; a thread gives the processor
// up only inside a platform wait (or when it ends). When no thread can run,
// the virtual clock jumps to the earliest deadline (a timer or a wait time-out)
// and fires it. When nothing can run and nothing is due, the scheduler reports
// a deadlock naming each waiting thread's wait, and breaks those waits with
// STATUS_POSSIBLE_DEADLOCK so that the run ends instead of hanging.
// ---------------------------------------------------------------------------

// Virtual interrupt time in 100 ns units since the stand-in started.
ULONGLONG Now();
constexpr ULONGLONG kMs = 10000;     // 1 ms in 100 ns units
constexpr ULONGLONG kSecond = 10000000;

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
// Gives every other ready thread a turn, without advancing the clock.
void Yield();
// Runs every thread and DPC that can run now, then returns (no time passes).
void Settle();

// Names a dispatcher object in deadlock reports.
void NameObject(const void *object, const std::string &name);

// Priority a system thread was given last (for tests of thread set-up).
KPRIORITY ThreadPriority(PKTHREAD thread);

// ---------------------------------------------------------------------------
// Platform configuration
// ---------------------------------------------------------------------------
void SetOsVersion(ULONG ntddiVersion); // the answer of RtlIsNtDdiVersionAvailable
// Balance of ExSetTimerResolution(…, TRUE) against (…, FALSE) requests.
LONG TimerResolutionBalance();

// "\SystemRoot\" maps to this folder.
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
// Creates a driver object and runs its entry routine at PASSIVE_LEVEL.
PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string &serviceName, NTSTATUS *status);
// Calls the unload routine, checks that no device remains and frees the
// object; then every pool block still live is reported as a leak. Answers
// the number of such blocks.
size_t UnloadDriver(PDRIVER_OBJECT driver);

// Opens a file on a device stack: an IRP_MJ_CREATE to the top of the stack
// with the given file name ("\RefString"). Null and *status set on failure.
// A related file object (a filter for a pin, say) is referenced by the new one.
PFILE_OBJECT OpenFile(PDEVICE_OBJECT device, const std::u16string &fileName, NTSTATUS *status,
                      bool is32bitProcess = false, PFILE_OBJECT relatedFile = nullptr);
// IRP_MJ_CLEANUP and IRP_MJ_CLOSE, then the file object is released.
void CloseFile(PFILE_OBJECT file);
// A buffered device-control request as the I/O manager sends it for a user
// process: system buffer of max(in, out) bytes, Information bytes copied back
// when the status is not an error. Waits (a platform wait) when pending.
NTSTATUS DeviceIoControl(PFILE_OBJECT file, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                         ULONG_PTR *information, bool is32bitProcess = false);
// Sends an IRP built by the caller to the top of the stack and waits for it.
NTSTATUS SendIrpSync(PDEVICE_OBJECT device, PIRP irp);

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
    FreedActiveObject,  // pool freed while it holds a queued timer, DPC, waited object or held lock
    LookasideMisuse,    // a lookaside list deleted with entries out, an entry freed to another list, a deleted list used
    ObjectMisuse,       // dereference of an unknown object, reference count below zero
    Deadlock,           // every thread waits and nothing is due
    Other,
};
const char *FaultName(Fault fault);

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
// (1 = the next) fails; or every allocation with the tag fails `count` times.
uint64_t AllocationCount();
void FailAllocationAfter(uint64_t n);
void FailAllocationsWithTag(ULONG tag, int count = -1);
void ClearInjections();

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
