// Lock annotations: which lock guards a field, which lock a function needs,
// takes or gives back. The names are the platform's concurrency annotations;
// under clang they become the compiler's thread-safety attributes, so that a
// build with -Wthread-safety checks the lock discipline of the driver. Other
// compilers see nothing.
//
// A lock expression names the lock object itself (m_SpinLock, *pLock, *this):
// the lock functions below take it by the pointer the driver passes.
//
// What clang cannot follow, and how the driver states it:
// - A lock taken in one function and released in another: the helper says so
//   with _Acquires_lock_ / _Releases_lock_; a holder object that takes a lock
//   in its constructor and gives it back in its destructor is a _Lock_holder_
//   class whose destructor is _Releases_held_lock_.
// - An in-stack queued spin lock is known by its queue handle between its
//   acquisition and its release; data guarded by the spin lock itself is not
//   seen as guarded through the handle.
// - A lock wrapper's own functions hold the kernel lock inside on behalf of
//   the wrapper: _Analysis_assume_lock_acquired_ / _released_.
// - Data whose writers hold two locks, read on a path that holds one of them:
//   _Analysis_assume_lock_held_ of the other (clang lets the path read, not
//   write).
// - A race that is harmless by design, or a read on the one path that writes
//   the field: a _Benign_race_begin_ ... _Benign_race_end_ block around the
//   statements, with a comment that says why.
// - Code that no other thread can reach yet (an object not yet published, a
//   stream with nothing in flight): a _No_competing_thread_ function or a
//   _No_competing_thread_begin_ ... _end_ block, with a comment.
// - A field's address (an interlocked operation on it, a pointer to it handed
//   to a function) is no access: such a field is changed only through a
//   function that names its lock. Nor is data reached through a pointer or a
//   reference copied out of a guarded field, and an override does not take
//   its base's requirements: each states its own.
#pragma once

#if defined(__clang__)
#define _SAL_TSA_(x) __attribute__((x))
#define _SAL_TSA_SUPPRESS_BEGIN_                                                                                       \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wthread-safety-analysis\"")
#define _SAL_TSA_SUPPRESS_END_ _Pragma("clang diagnostic pop")
#else
#define _SAL_TSA_(x)
#define _SAL_TSA_SUPPRESS_BEGIN_
#define _SAL_TSA_SUPPRESS_END_
#endif

// Kinds of lock objects (the type of a lock carries its kind).
#define _Lock_kind_spin_lock_ "spin lock"
#define _Lock_kind_mutex_ "mutex"
#define _Has_lock_kind_(kind) _SAL_TSA_(capability(kind))

// Data: read or written only with the lock held. _Entries_guarded_by_ on a
// pointer field: what it points to (an array's entries) is read or written
// only with the lock held (the pointer itself needs _Guarded_by_ as well). An
// _Interlocked_ field is changed only by interlocked operations (the checker
// has nothing to hold).
#define _Guarded_by_(lock) _SAL_TSA_(guarded_by(lock))
#define _Entries_guarded_by_(lock) _SAL_TSA_(pt_guarded_by(lock))
#define _Interlocked_

// Functions.
#define _Requires_lock_held_(lock) _SAL_TSA_(requires_capability(lock))
#define _Requires_exclusive_lock_held_(lock) _SAL_TSA_(requires_capability(lock))
#define _Requires_shared_lock_held_(lock) _SAL_TSA_(requires_shared_capability(lock))
#define _Requires_lock_not_held_(lock) _SAL_TSA_(locks_excluded(lock))
#define _Acquires_lock_(lock) _SAL_TSA_(acquire_capability(lock))
#define _Acquires_exclusive_lock_(lock) _SAL_TSA_(acquire_capability(lock))
#define _Releases_lock_(lock) _SAL_TSA_(release_capability(lock))
#define _Releases_exclusive_lock_(lock) _SAL_TSA_(release_capability(lock))
#define _No_competing_thread_ _SAL_TSA_(no_thread_safety_analysis)

// Holder objects: the class, and its destructor that releases what the
// constructor (annotated _Acquires_lock_) took.
#define _Lock_holder_ _SAL_TSA_(scoped_lockable)
#define _Releases_held_lock_ _SAL_TSA_(release_capability())

// Statements that tell the checker what it cannot see (above).
#if defined(__clang__)
template <typename TLock>
inline void SalAssumeLockAcquired(TLock *pLock) _SAL_TSA_(acquire_capability(*pLock))
    _SAL_TSA_(no_thread_safety_analysis)
{
}
template <typename TLock>
inline void SalAssumeLockReleased(TLock *pLock) _SAL_TSA_(release_capability(*pLock))
    _SAL_TSA_(no_thread_safety_analysis)
{
}
template <typename TLock>
inline void SalAssumeLockHeld(TLock *pLock) _SAL_TSA_(assert_shared_capability(*pLock))
    _SAL_TSA_(no_thread_safety_analysis)
{
}
#define _Analysis_assume_lock_acquired_(lock) SalAssumeLockAcquired(&(lock))
#define _Analysis_assume_lock_released_(lock) SalAssumeLockReleased(&(lock))
#define _Analysis_assume_lock_held_(lock) SalAssumeLockHeld(&(lock))
#else
#define _Analysis_assume_lock_acquired_(lock) ((void)0)
#define _Analysis_assume_lock_released_(lock) ((void)0)
#define _Analysis_assume_lock_held_(lock) ((void)0)
#endif

// Statement blocks the checker leaves alone.
#define _Benign_race_begin_ _SAL_TSA_SUPPRESS_BEGIN_
#define _Benign_race_end_ _SAL_TSA_SUPPRESS_END_
#define _No_competing_thread_begin_ _SAL_TSA_SUPPRESS_BEGIN_
#define _No_competing_thread_end_ _SAL_TSA_SUPPRESS_END_
