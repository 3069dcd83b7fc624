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
    // The kernel mutex stays held on behalf of the wrapper, which is the
    // lock its callers hold.
    _Analysis_assume_lock_released_(m_Mutex);
    _Analysis_assume_lock_acquired_(*this);
    return TRUE;
}

BOOLEAN CMutexLock::Reserved1()
{
    return FALSE;
}

BOOLEAN CMutexLock::Release()
{
    // The caller's hold on the wrapper ends with the kernel mutex.
    _Analysis_assume_lock_released_(*this);
    _Analysis_assume_lock_acquired_(m_Mutex);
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
    BOOLEAN bAcquired = KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    // Held on the caller's behalf when acquired; the checker does not follow
    // an acquisition that depends on the answer, so a caller states its own.
    _Analysis_assume_lock_released_(m_Mutex);
    return bAcquired;
}

BOOLEAN CMutexLock::ReleaseNonPaged()
{
    _Analysis_assume_lock_released_(*this);
    _Analysis_assume_lock_acquired_(m_Mutex);
    KeReleaseMutex(&m_Mutex, FALSE);
    return TRUE;
}
