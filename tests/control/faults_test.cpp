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
    // Runs one initialisation; checks ids and a clean end.
    NTSTATUS RunOnce(const std::function<void()> &arm)
    {
        PlugRich();
        Create();
        arm();
        NTSTATUS status = InitCreated();
        standin::verifier::ClearInjections();
        EXPECT_NE(status, STATUS_PENDING);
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
        const auto &target = requests[n].setup;
        int before = 0;
        for (size_t k = 0; k < n; ++k)
            before += requests[k].setup.bmRequestType == target.bmRequestType &&
                      requests[k].setup.bRequest == target.bRequest && requests[k].setup.wValue == target.wValue &&
                      requests[k].setup.wIndex == target.wIndex;
        for (auto action : {testbed::RequestRule::Action::Stall, testbed::RequestRule::Action::Short})
            RunOnce([&] {
                testbed::RequestRule rule;
                rule.bmRequestType = target.bmRequestType;
                rule.bRequest = target.bRequest;
                rule.wValue = target.wValue;
                rule.wIndex = target.wIndex;
                rule.skip = before;
                rule.times = 1;
                rule.action = action;
                rule.length = target.wLength ? target.wLength - 1 : 0;
                device->AddRule(rule);
            });
    }
}
} // namespace
} // namespace ctltest
