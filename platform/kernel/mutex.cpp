// The wait on a mutex as its own entry point, so that the lock annotations
// can say that it acquires the mutex; the wait itself is the scheduler's.
#include "internal.h"

NTSTATUS KeWaitForSingleObject(PRKMUTEX mutex, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout, const char *file, int line)
{
    return KeWaitForSingleObject(static_cast<PVOID>(mutex), reason, mode, alertable, timeout, file, line);
}
