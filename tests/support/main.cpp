// Test main: every test runs with the verifier recording faults, under the
// schedule its suite's configuration asks for (see support/schedule.h); a test
// ends with every handle closed, the pool empty and no fault left unexamined.
// Faults recorded after a test's own end check (by its fixture's destructor,
// or by threads and DPCs that ran on) are reported against the test as well.
#include "support/schedule.h"
#include "support/verifier_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
class VerifierListener : public testing::EmptyTestEventListener
{
    int iteration_ = 0;
    int started_ = 0; // tests started in this process
    standin::Schedule schedule_;

    void OnTestIterationStart(const testing::UnitTest &, int iteration) override
    {
        iteration_ = iteration;
    }

    void OnTestStart(const testing::TestInfo &info) override
    {
        ++started_;
        standin::ResetForTest();
        standin::verifier::TakeFailures();
        schedule_ =
            uactest::ScheduleFromEnvironment(std::string(info.test_suite_name()) + "." + info.name(), iteration_);
        standin::SetSchedule(schedule_);
    }

    // Runs before the result printer's (end events go to listeners in reverse
    // order), so a failure added here counts for the test.
    void OnTestEnd(const testing::TestInfo &info) override
    {
        standin::Settle();
        if (getenv("UAC_SCHED_STATS"))
        {
            auto st = standin::GetScheduleStats();
            printf("[  SCHED   ] %s.%s points %llu switches %llu hand-offs %llu\n", info.test_suite_name(),
                   info.name(), (unsigned long long)st.points, (unsigned long long)st.switches,
                   (unsigned long long)st.handoffs);
        }
        for (auto &f : standin::verifier::TakeFailures())
            ADD_FAILURE() << "recorded after the test's end check: " << f.message;
        if (info.result()->Failed() && schedule_.interleave)
        {
            std::string clock =
                schedule_.clockPerMille ? " UAC_SCHED_CLOCK=" + std::to_string(schedule_.clockPerMille) : "";
            printf("[   SEED   ] %s.%s ran interleaved on %u processors under seed %llu; replay with "
                   "UAC_SCHED=interleave UAC_SCHED_SEED=%llu%s and --gtest_filter=%s.%s\n",
                   info.test_suite_name(), info.name(), schedule_.processors, (unsigned long long)schedule_.seed,
                   (unsigned long long)schedule_.seed, clock.c_str(), info.test_suite_name(), info.name());
        }
        // The worker and DPC threads that earlier tests started stay with the
        // process and take part in the schedule: the test alone may run
        // another one under the same seed.
        if (info.result()->Failed() && schedule_.interleave && started_ > 1)
            printf("[   SEED   ] %d tests ran before it in this process; if it passes alone, replay with the same "
                   "seed and the --gtest_filter of this run\n",
                   started_ - 1);
    }
};
} // namespace

namespace uactest
{
void CheckCleanEnd()
{
    standin::Settle();
    // Handles and processes first: closing what leaked may free pool.
    standin::verifier::CheckHandlesClosed("end of test");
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
