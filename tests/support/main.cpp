// Test main: every test runs with the verifier recording faults; a test ends
// with the pool empty and no fault left unexamined.
#include "support/verifier_check.h"

#include <gtest/gtest.h>

namespace
{
class VerifierListener : public testing::EmptyTestEventListener
{
    void OnTestStart(const testing::TestInfo &) override
    {
        standin::ResetForTest();
        standin::verifier::TakeFailures();
    }
};
} // namespace

namespace uactest
{
void CheckCleanEnd()
{
    standin::Settle();
    standin::verifier::CheckLookasidesDeleted("end of test");
    size_t leaks = standin::verifier::CheckPoolEmpty("end of test");
    auto failures = standin::verifier::TakeFailures();
    for (auto &f : failures)
        ADD_FAILURE() << f.message;
    if (leaks)
    {
        // Free what leaked so the next test starts clean.
        for (auto &b : standin::verifier::LiveBlocks())
            ExFreePool(b.address);
        standin::verifier::TakeFailures();
    }
}
} // namespace uactest

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    standin::verifier::SetMode(standin::verifier::Mode::Record);
    standin::SetThreadName("test");
    testing::UnitTest::GetInstance()->listeners().Append(new VerifierListener());
    return RUN_ALL_TESTS();
}
