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
    // One initialisation of the device with `arm` in force (InitOnce).
    NTSTATUS RunOnce(const std::function<void()> &arm, const std::function<void()> &check = {})
    {
        return InitOnce([this] { PlugRich(); }, arm, check);
    }
};

TEST_F(Uac1ParseFaults, EachAllocationFailingAlone)
{
    ExpectEachAllocationFailingAlone([this] { PlugRich(); });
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
