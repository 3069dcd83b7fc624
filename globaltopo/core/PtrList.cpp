// CPtrList: pointer list with pool-allocated nodes.
#include "core/core.h"

void CPtrList::Init()
{
    m_pHead = NULL;
    m_pTail = NULL;
    m_lCount = 0;
}

PtrListNode *CPtrList::NewNode(PVOID pData)
{
    PtrListNode *pNode =
        static_cast<PtrListNode *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PtrListNode), PTRLIST_POOL_TAG));
    if (pNode)
    {
        pNode->pNext = NULL;
        pNode->pPrev = NULL;
        pNode->pData = pData;
    }
    return pNode;
}

POSITION CPtrList::AddTail(PVOID pData)
{
    PtrListNode *pNode = NewNode(pData);
    if (!pNode)
        return NULL;
    pNode->pPrev = m_pTail;
    if (m_pTail)
        m_pTail->pNext = pNode;
    else
        m_pHead = pNode;
    m_pTail = pNode;
    InterlockedIncrement(&m_lCount);
    return pNode;
}

POSITION CPtrList::AddHead(PVOID pData)
{
    PtrListNode *pNode = NewNode(pData);
    if (!pNode)
        return NULL;
    pNode->pNext = m_pHead;
    if (m_pHead)
        m_pHead->pPrev = pNode;
    else
        m_pTail = pNode;
    m_pHead = pNode;
    InterlockedIncrement(&m_lCount);
    return pNode;
}

POSITION CPtrList::InsertBefore(POSITION pNode, PVOID pData)
{
    if (pNode == NULL || pNode == m_pHead)
        return AddHead(pData);
    PtrListNode *pNew = NewNode(pData);
    if (!pNew)
        return NULL;
    pNew->pNext = pNode;
    pNew->pPrev = pNode->pPrev;
    pNode->pPrev->pNext = pNew;
    pNode->pPrev = pNew;
    InterlockedIncrement(&m_lCount);
    return pNew;
}

void CPtrList::Unlink(PtrListNode *pNode)
{
    if (pNode->pPrev)
        pNode->pPrev->pNext = pNode->pNext;
    else
        m_pHead = pNode->pNext;
    if (pNode->pNext)
        pNode->pNext->pPrev = pNode->pPrev;
    else
        m_pTail = pNode->pPrev;
    pNode->pNext = NULL;
    pNode->pPrev = NULL;
    InterlockedDecrement(&m_lCount);
}

void CPtrList::LinkBefore(PtrListNode *pNode, PtrListNode *pBefore)
{
    pNode->pNext = pBefore;
    pNode->pPrev = pBefore ? pBefore->pPrev : m_pTail;
    if (pNode->pPrev)
        pNode->pPrev->pNext = pNode;
    else
        m_pHead = pNode;
    if (pBefore)
        pBefore->pPrev = pNode;
    else
        m_pTail = pNode;
    InterlockedIncrement(&m_lCount);
}

void CPtrList::RemoveNode(POSITION pNode)
{
    if (!pNode)
        return;
    Unlink(pNode);
    ExFreePoolWithTag(pNode, PTRLIST_POOL_TAG);
}

void CPtrList::MoveNode(POSITION pNode, CPtrList *pTarget, POSITION pBefore)
{
    if (!pNode || !pTarget || pNode == pBefore)
        return;
    Unlink(pNode);
    pTarget->LinkBefore(pNode, pBefore);
}

BOOLEAN CPtrList::RemoveHead(PVOID *ppData)
{
    if (ppData == NULL || m_pHead == NULL)
        return FALSE;
    *ppData = m_pHead->pData;
    RemoveNode(m_pHead);
    return TRUE;
}

BOOLEAN CPtrList::PeekHead(PVOID *ppData) const
{
    if (ppData == NULL)
        return FALSE;
    if (m_pHead == NULL)
    {
        *ppData = NULL;
        return FALSE;
    }
    *ppData = m_pHead->pData;
    return TRUE;
}

BOOLEAN CPtrList::PeekTail(PVOID *ppData) const
{
    if (ppData == NULL)
        return FALSE;
    if (m_pTail == NULL)
    {
        *ppData = NULL;
        return FALSE;
    }
    *ppData = m_pTail->pData;
    return TRUE;
}

BOOLEAN CPtrList::GetAt(ULONG ulIndex, PVOID *ppData) const
{
    if (ppData == NULL || m_pHead == NULL || ulIndex >= (ULONG)m_lCount)
        return FALSE;
    PtrListNode *pNode = m_pHead;
    for (ULONG i = 0; i < ulIndex && pNode; ++i)
        pNode = pNode->pNext;
    if (!pNode)
        return FALSE;
    *ppData = pNode->pData;
    return TRUE;
}

BOOLEAN CPtrList::GetNext(POSITION *pPosition, PVOID *ppData) const
{
    if (pPosition == NULL || *pPosition == NULL)
        return FALSE;
    if (ppData)
        *ppData = (*pPosition)->pData;
    *pPosition = (*pPosition)->pNext;
    return TRUE;
}
