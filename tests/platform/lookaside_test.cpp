// Lookaside lists count the entries they hand out; deleting a list with
// entries out, freeing an entry to another list and using a deleted list are
// verifier failures.
#include "support/verifier_check.h"

#include "platform/kernel.h"

using standin::verifier::Fault;
using uactest::TookFault;

namespace
{
class Lookaside : public uactest::Test
{
};

TEST_F(Lookaside, CountsTheEntriesOutAndFreesThemToThePool)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 48, 'tsTL', 0);
    EXPECT_EQ(standin::verifier::LiveLookasideCount(), 1u);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(standin::verifier::LookasideEntriesOut(&list), 2u);
    EXPECT_EQ(standin::verifier::LiveBlockCount('tsTL'), 2u);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    EXPECT_EQ(standin::verifier::LookasideEntriesOut(&list), 0u);
    EXPECT_EQ(standin::verifier::LiveBlockCount('tsTL'), 0u);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(standin::verifier::LiveLookasideCount(), 0u);
    EXPECT_EQ(standin::verifier::FailureCount(), 0u);
}

TEST_F(Lookaside, DeletingAListWithEntriesOutIsAFault)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 16, 'tsTL', 0);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_TRUE(TookFault(Fault::LookasideMisuse, "deleted at"));
    // The entry, freed to the deleted list afterwards, is a fault too; its
    // block goes back to the pool all the same.
    ExFreeToNPagedLookasideList(&list, a);
    EXPECT_TRUE(TookFault(Fault::LookasideMisuse, "deleted or never initialised"));
}

TEST_F(Lookaside, FreeingToAnotherListAndUsingADeletedListAreFaults)
{
    NPAGED_LOOKASIDE_LIST one, two;
    ExInitializeNPagedLookasideList(&one, nullptr, nullptr, 0, 16, 'enOL', 0);
    ExInitializeNPagedLookasideList(&two, nullptr, nullptr, 0, 16, 'owTL', 0);
    PVOID a = ExAllocateFromNPagedLookasideList(&one);
    ExFreeToNPagedLookasideList(&two, a);
    EXPECT_TRUE(TookFault(Fault::LookasideMisuse, "freed at"));
    EXPECT_EQ(standin::verifier::LookasideEntriesOut(&one), 0u);
    ExDeleteNPagedLookasideList(&one);
    ExDeleteNPagedLookasideList(&two);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&one), nullptr);
    EXPECT_TRUE(TookFault(Fault::LookasideMisuse, "deleted or never initialised"));
    ExDeleteNPagedLookasideList(&two);
    EXPECT_TRUE(TookFault(Fault::LookasideMisuse, "not live"));
    int local;
    ExFreeToNPagedLookasideList(&two, &local);
    EXPECT_TRUE(TookFault(Fault::LookasideMisuse, "no entry handed out"));
}

TEST_F(Lookaside, AListNeverDeletedIsReportedAtTheEnd)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 16, 'tsTL', 0);
    EXPECT_EQ(standin::verifier::CheckLookasidesDeleted("now"), 1u);
    EXPECT_TRUE(TookFault(Fault::LookasideMisuse, "never deleted"));
    EXPECT_EQ(standin::verifier::LiveLookasideCount(), 0u);
}
} // namespace
