// Every allocation and every control request of the rich device's parse
// failing alone: the start ends with an error or a smaller device, never a
// crash, a hang or a leak, and node ids stay list positions.
#include "fixture.h"

namespace ctltest
{
namespace
{
class Uac1ParseFaults : public DeviceFixture
{
  protected:
    // Runs one initialisation; checks ids and a clean end, and before the
    // end what `check` checks.
    NTSTATUS RunOnce(const std::function<void()> &arm, const std::function<void()> &check = {})
    {
        PlugRich();
        Create();
        arm();
        NTSTATUS status = InitCreated();
        standin::verifier::ClearInjections();
        EXPECT_NE(status, STATUS_PENDING);
        if (check)
            check();
        if (NT_SUCCESS(status))
        {
            auto nodes = Nodes();
            for (size_t i = 0; i < nodes.size(); ++i)
                EXPECT_EQ(nodes[i].id, i);
        }
        TearDown();
        port.reset();
        return status;
    }
};

TEST_F(Uac1ParseFaults, EachAllocationFailingAlone)
{
    PlugRich();
    Create();
    uint64_t before = standin::verifier::AllocationCount();
    ASSERT_EQ(InitCreated(), STATUS_SUCCESS);
    uint64_t allocations = standin::verifier::AllocationCount() - before;
    TearDown();
    port.reset();
    ASSERT_GT(allocations, 50u);
    int failed = 0, smaller = 0;
    for (uint64_t n = 1; n <= allocations; ++n)
    {
        SCOPED_TRACE("allocation " + std::to_string(n));
        NTSTATUS status = RunOnce([&] { standin::verifier::FailAllocationAfter(n); });
        failed += !NT_SUCCESS(status);
        smaller += NT_SUCCESS(status);
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(smaller, 0); // controls left out after a failed allocation
}

TEST_F(Uac1ParseFaults, EachRequestRefusedAlone)
{
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    auto requests = AcRequests();
    TearDown();
    port.reset();
    ASSERT_GT(requests.size(), 30u);
    for (size_t n = 0; n < requests.size(); ++n)
    {
        SCOPED_TRACE("request " + std::to_string(n));
        uint16_t wLength = requests[n].setup.wLength;
        for (std::optional<size_t> length : {std::optional<size_t>(), std::optional<size_t>(wLength ? wLength - 1 : 0)})
            RunOnce([&] { FailRequestOnce(requests, n, length); },
                    [&] { EXPECT_TRUE(FailedAsArmed(requests, n, length)); });
        if (HasFailure())
            return;
    }
}
} // namespace
} // namespace ctltest
