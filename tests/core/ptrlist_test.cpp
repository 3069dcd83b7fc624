// CPtrList against a reference list over random operation sequences, its
// edge cases, and CMutexLock's recursion and try-acquire across threads.
#include "core/core.h"
#include "support/verifier_check.h"

#include <list>
#include <random>
#include <vector>

namespace
{
class PtrList : public uactest::Test
{
};

PVOID P(uintptr_t v)
{
    return reinterpret_cast<PVOID>(v);
}

// Links both ways, ends NULL-terminated, count equal to the nodes, contents
// equal to the model.
void CheckAgainst(const CPtrList &list, const std::list<PVOID> &model)
{
    ASSERT_EQ((size_t)list.GetCount(), model.size());
    EXPECT_EQ(list.IsEmpty() != FALSE, model.empty());
    POSITION head = list.GetHeadPosition();
    if (model.empty())
    {
        EXPECT_EQ(head, nullptr);
        return;
    }
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->pPrev, nullptr);
    PtrListNode *prev = nullptr;
    auto it = model.begin();
    size_t n = 0;
    for (PtrListNode *node = head; node; node = node->pNext, ++it, ++n)
    {
        ASSERT_NE(it, model.end());
        EXPECT_EQ(node->pPrev, prev);
        EXPECT_EQ(node->pData, *it);
        prev = node;
    }
    EXPECT_EQ(n, model.size());
    PVOID tail = nullptr;
    EXPECT_TRUE(list.PeekTail(&tail));
    EXPECT_EQ(tail, model.back());
}
} // namespace

TEST_F(PtrList, RandomOperationsMatchAReferenceList)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round)
    {
        CPtrList list;
        std::list<PVOID> model;
        for (int step = 0; step < 300; ++step)
        {
            uintptr_t value = rng() % 1000 + 1;
            switch (rng() % 7)
            {
            case 0:
                ASSERT_NE(list.AddTail(P(value)), nullptr);
                model.push_back(P(value));
                break;
            case 1:
                ASSERT_NE(list.AddHead(P(value)), nullptr);
                model.push_front(P(value));
                break;
            case 2: { // before the k-th node, or with NULL (the head)
                size_t k = model.empty() ? 0 : rng() % (model.size() + 1);
                POSITION pos = list.GetHeadPosition();
                for (size_t i = 0; i < k && pos; ++i)
                    pos = pos->pNext;
                ASSERT_NE(list.InsertBefore(pos, P(value)), nullptr);
                auto it = model.begin();
                if (pos)
                    std::advance(it, k);
                model.insert(it, P(value));
                break;
            }
            case 3: {
                PVOID data = P(7);
                BOOLEAN got = list.RemoveHead(&data);
                EXPECT_EQ(got != FALSE, !model.empty());
                if (!model.empty())
                {
                    EXPECT_EQ(data, model.front());
                    model.pop_front();
                }
                else
                {
                    EXPECT_EQ(data, P(7)); // left alone
                }
                break;
            }
            case 4:
                if (!model.empty())
                {
                    size_t k = rng() % model.size();
                    POSITION pos = list.GetHeadPosition();
                    for (size_t i = 0; i < k; ++i)
                        pos = pos->pNext;
                    list.RemoveNode(pos);
                    auto it = model.begin();
                    std::advance(it, k);
                    model.erase(it);
                }
                break;
            case 5: {
                ULONG k = rng() % (model.size() + 2);
                PVOID data = nullptr;
                BOOLEAN got = list.GetAt(k, &data);
                EXPECT_EQ(got != FALSE, k < model.size());
                if (k < model.size())
                {
                    EXPECT_EQ(data, *std::next(model.begin(), k));
                }
                break;
            }
            case 6: {
                PVOID data = P(9);
                BOOLEAN got = list.PeekHead(&data);
                EXPECT_EQ(got != FALSE, !model.empty());
                EXPECT_EQ(data, model.empty() ? nullptr : model.front());
                break;
            }
            }
            CheckAgainst(list, model);
            if (HasFailure())
                return;
        }
        PVOID data;
        while (list.RemoveHead(&data))
            ;
    }
}

TEST_F(PtrList, EdgesAndAllocationFailures)
{
    CPtrList list;
    PVOID data = P(5);
    EXPECT_FALSE(list.PeekHead(&data));
    EXPECT_EQ(data, nullptr);
    data = P(5);
    EXPECT_FALSE(list.PeekTail(&data));
    EXPECT_EQ(data, nullptr);
    EXPECT_FALSE(list.PeekHead(nullptr));
    EXPECT_FALSE(list.RemoveHead(nullptr));
    EXPECT_FALSE(list.GetAt(0, &data));
    POSITION pos = nullptr;
    EXPECT_FALSE(list.GetNext(&pos, &data));

    list.AddTail(P(1));
    list.AddTail(P(2));
    EXPECT_NE(list.InsertBefore(nullptr, P(0)), nullptr); // NULL: at the head
    CheckAgainst(list, {P(0), P(1), P(2)});
    EXPECT_FALSE(list.GetAt(3, &data));
    EXPECT_EQ(standin::verifier::LiveBlockCount(PTRLIST_POOL_TAG), 3u);

    // A node that cannot be allocated leaves the list as it was.
    standin::verifier::FailAllocationsWithTag(PTRLIST_POOL_TAG, 3);
    EXPECT_EQ(list.AddTail(P(9)), nullptr);
    EXPECT_EQ(list.AddHead(P(9)), nullptr);
    EXPECT_EQ(list.InsertBefore(list.GetHeadPosition()->pNext, P(9)), nullptr);
    standin::verifier::ClearInjections();
    CheckAgainst(list, {P(0), P(1), P(2)});

    // Removing every node empties head, tail and count, and frees the nodes.
    while (list.GetHeadPosition())
        list.RemoveNode(list.GetHeadPosition());
    CheckAgainst(list, {});
    EXPECT_EQ(standin::verifier::LiveBlockCount(PTRLIST_POOL_TAG), 0u);
}

// Nodes moved between two lists and within one, to random places, against
// two reference lists: links, counts and contents follow, and no move
// allocates or frees (each works with every allocation failing).
TEST_F(PtrList, MovesBetweenListsMatchReferencesAndAllocateNothing)
{
    std::mt19937 rng(4321);
    CPtrList lists[2];
    std::list<PVOID> models[2];
    for (uintptr_t v = 1; v <= 6; ++v)
    {
        ASSERT_NE(lists[v % 2].AddTail(P(v)), nullptr);
        models[v % 2].push_back(P(v));
    }
    const size_t nodes = standin::verifier::LiveBlockCount(PTRLIST_POOL_TAG);
    standin::verifier::FailAllocationsWithTag(PTRLIST_POOL_TAG);
    for (int step = 0; step < 400; ++step)
    {
        const int from = (int)(rng() % 2), to = (int)(rng() % 2);
        if (models[from].empty())
            continue;
        const size_t k = rng() % models[from].size();
        // Before the j-th node of the target (its tail for j == size).
        const size_t j = rng() % (models[to].size() + 1);
        POSITION node = lists[from].GetHeadPosition();
        for (size_t i = 0; i < k; ++i)
            node = node->pNext;
        POSITION before = lists[to].GetHeadPosition();
        for (size_t i = 0; i < j; ++i)
            before = before->pNext;
        lists[from].MoveNode(node, &lists[to], before);
        auto it = std::next(models[from].begin(), (long)k);
        auto at = before ? std::next(models[to].begin(), (long)j) : models[to].end();
        if (it != at)
            models[to].splice(at, models[from], it);
        CheckAgainst(lists[0], models[0]);
        CheckAgainst(lists[1], models[1]);
        ASSERT_EQ(standin::verifier::LiveBlockCount(PTRLIST_POOL_TAG), nodes);
        if (HasFailure())
            break;
    }
    standin::verifier::ClearInjections();
    for (auto &list : lists)
        while (list.GetHeadPosition())
            list.RemoveNode(list.GetHeadPosition());
}

TEST_F(PtrList, MutexIsRecursiveForItsOwnerAndTryAcquireFailsForOthers)
{
    CMutexLock lock;
    EXPECT_TRUE(lock.Acquire());
    EXPECT_TRUE(lock.Acquire()); // again by its owner
    EXPECT_TRUE(lock.TryAcquire());
    bool otherGot = true;
    standin::Join(standin::StartThread("other", [&] {
        otherGot = lock.TryAcquire() != FALSE;
        if (otherGot)
            lock.Release();
    }));
    EXPECT_FALSE(otherGot);
    EXPECT_FALSE(lock.Reserved1());
    EXPECT_FALSE(lock.Reserved2());
    lock.Release();
    lock.Release();
    EXPECT_TRUE(lock.ReleaseNonPaged());

    // Released for good: another thread now gets it at once.
    standin::Join(standin::StartThread("other", [&] {
        otherGot = lock.TryAcquire() != FALSE;
        if (otherGot)
            lock.Release();
    }));
    EXPECT_TRUE(otherGot);
}
