// CMutexLock: kernel-mutex wrapper.
#include "core/core.h"

CMutexLock::CMutexLock()
{
    KeInitializeMutex(&m_Mutex, 0);
}

BOOLEAN CMutexLock::Acquire()
{
    PAGED_CODE();
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    return TRUE;
}

BOOLEAN CMutexLock::Reserved1()
{
    return FALSE;
}

BOOLEAN CMutexLock::Release()
{
    KeReleaseMutex(&m_Mutex, FALSE);
    return TRUE;
}

BOOLEAN CMutexLock::Reserved2()
{
    return FALSE;
}

BOOLEAN CMutexLock::TryAcquire()
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = 0;
    return KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

BOOLEAN CMutexLock::ReleaseNonPaged()
{
    KeReleaseMutex(&m_Mutex, FALSE);
    return TRUE;
}
