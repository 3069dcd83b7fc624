// Driver core: utilities every subsystem uses.
#pragma once

#include "platform/io.h"

// ---------------------------------------------------------------------------
// CPtrList: a doubly linked list of untyped pointers. Nodes come from
// non-paged pool (tag "Lis\0"), one per entry; the list never owns the data.
// It takes no lock: every user guards its own list, reads included. Only the
// count is changed with interlocked operations.
// ---------------------------------------------------------------------------
#define PTRLIST_POOL_TAG '\0siL'

struct PtrListNode
{
    PtrListNode *pNext;
    PtrListNode *pPrev;
    PVOID pData;
};
C_ASSERT(sizeof(PtrListNode) == 24);

typedef PtrListNode *POSITION;

class CPtrList
{
  public:
    CPtrList()
    {
        Init();
    }
    void Init();
    POSITION AddTail(PVOID pData);
    POSITION AddHead(PVOID pData);
    POSITION InsertBefore(POSITION pNode, PVOID pData);
    void RemoveNode(POSITION pNode);
    BOOLEAN RemoveHead(PVOID *ppData);
    BOOLEAN PeekHead(PVOID *ppData) const;
    BOOLEAN PeekTail(PVOID *ppData) const;
    BOOLEAN GetAt(ULONG ulIndex, PVOID *ppData) const;
    LONG GetCount() const
    {
        return m_lCount;
    }
    BOOLEAN IsEmpty() const
    {
        return m_lCount == 0;
    }
    POSITION GetHeadPosition() const
    {
        return m_pHead;
    }
    BOOLEAN GetNext(POSITION *pPosition, PVOID *ppData) const;

  private:
    PtrListNode *NewNode(PVOID pData);

    PtrListNode *m_pHead;
    PtrListNode *m_pTail;
    LONG volatile m_lCount;
};

// ---------------------------------------------------------------------------
// CMutexLock: one kernel mutex behind a small table of operations. It lives
// inside its owner (no reference count). The owner may acquire it again.
// ---------------------------------------------------------------------------
class CMutexLock
{
  public:
    CMutexLock();
    virtual BOOLEAN Acquire();         // waits without time-out, PASSIVE_LEVEL
    virtual BOOLEAN Reserved1();       // does nothing
    virtual BOOLEAN Release();         // releases; no wait follows
    virtual BOOLEAN Reserved2();       // does nothing
    virtual BOOLEAN TryAcquire();      // zero time-out: TRUE when acquired
    virtual BOOLEAN ReleaseNonPaged(); // Release, callable from non-paged code

  private:
    KMUTEX m_Mutex;
};
