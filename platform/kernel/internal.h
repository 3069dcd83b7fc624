// Internal interfaces between the parts of the stand-in (never seen by the driver).
#pragma once

#include "platform/standin.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace standin::detail
{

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
std::string CurrentThreadName();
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

// The DPC queue (sched.cpp).
void QueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2, BOOLEAN *queued);

// ---------------------------------------------------------------------------
// Verifier helpers
// ---------------------------------------------------------------------------
void CheckPassive(const char *what);           // Zw*, registry, thread creation
void CheckAtMostDispatch(const char *what);
void CheckAtMostApc(const char *what, const char *file, int line);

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
};
// Registers an object with `refs` references; onZero runs when the last goes.
void RegisterObject(const void *object, ObjKind kind, LONG refs, std::function<void()> onZero);
bool IsObject(const void *object, ObjKind kind);
HANDLE CreateHandle(void *object); // takes a reference
void *ObjectFromHandle(HANDLE handle, ObjKind kind);
void ResetObjects();

// ---------------------------------------------------------------------------
// Pool (pool.cpp)
// ---------------------------------------------------------------------------
void *PoolAllocate(bool paged, SIZE_T size, ULONG tag, bool zero, const char *file, int line);
void PoolFree(void *p, const ULONG *expectedTag, const char *file, int line);
// Forgets every lookaside list (lookaside.cpp).
void ResetLookasides();
// The shared, page-backed mapping that contains p (large blocks); false otherwise.
bool PoolPageRange(const void *p, void **pageStart, size_t *pageBytes);
// Called by the scheduler with the IRQL of the context that runs on the
// processor, each time it changes or another context takes the processor.
void OnRunningIrql(KIRQL irql);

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

// The thread object: a dispatcher header signalled when the thread ends.
struct _KTHREAD
{
    DISPATCHER_HEADER Header;
    standin::detail::ThreadRec *Rec;
};
