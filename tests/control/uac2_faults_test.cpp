// Every allocation and every control request of the rich UAC2 device's
// parse failing alone, and malformed replies: the start ends with an error
// or a smaller device, never a crash, a hang or a leak, and node ids stay
// list positions.
#include "uac2_fixture.h"

namespace ctltest
{
namespace
{
class Uac2ParseFaults : public Uac2Fixture
{
  protected:
    // One initialisation of the device with `arm` in force (InitOnce).
    NTSTATUS RunOnce(const std::function<void()> &arm, const std::function<void()> &check = {})
    {
        return InitOnce([this] { PlugProfile("uac2-rich"); }, arm, check);
    }
};

TEST_F(Uac2ParseFaults, EachAllocationFailingAlone)
{
    ExpectEachAllocationFailingAlone([this] { PlugProfile("uac2-rich"); });
}

// Each request of the parse refused, answered short, or answered with one
// byte or nothing at all.
TEST_F(Uac2ParseFaults, EachRequestRefusedOrShortAlone)
{
    PlugProfile("uac2-rich");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    auto requests = AcRequests();
    TearDown();
    port.reset();
    ASSERT_GT(requests.size(), 40u);
    int failed = 0, started = 0;
    for (size_t n = 0; n < requests.size(); ++n)
    {
        SCOPED_TRACE("request " + std::to_string(n));
        size_t wLength = requests[n].setup.wLength;
        for (std::optional<size_t> length : {std::optional<size_t>(), std::optional<size_t>(1),
                                             std::optional<size_t>(0), std::optional<size_t>(wLength - 1)})
        {
            NTSTATUS status = RunOnce([&] { FailRequestOnce(requests, n, length); },
                                      [&] { EXPECT_TRUE(FailedAsArmed(requests, n, length)); });
            failed += !NT_SUCCESS(status);
            started += NT_SUCCESS(status);
        }
        if (HasFailure())
            return;
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(started, 0);
}

// Counts in replies larger than the data that follows them: jack lists,
// output-type lists and vendor maps keep only what arrived whole.
TEST_F(Uac2ParseFaults, CountsLargerThanTheData)
{
    PlugProfile("uac2-rich");
    // The microphone's list says 5 jacks, holds 1; the output types say 4,
    // hold 2 whole entries and a half.
    Bytes list = testbed::Uac1VendorModel::OutputList({Uac1Jack{0x1, 0, 5, 1, 2, 0}});
    list[0] = 5;
    device->SetCur(4, 2, 0xFF, list);
    Bytes types = testbed::RangeBlock(2, {{0x0301, 0x0301, 0}, {0x0302, 0x0302, 0}}, 4);
    types.push_back(0x03);
    types.push_back(0x06);
    device->ClearRules();
    device->AddRule(testbed::RangeReply(3, 8, 0, types));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ULONG count = 0;
    ITerminalInfo *mic = EntityAs<ITerminalInfo>(4, IID_ITerminalInfo);
    ASSERT_EQ(mic->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    ITerminalInfo *out = EntityAs<ITerminalInfo>(3, IID_ITerminalInfo);
    ASSERT_EQ(out->GetTypeCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
}

// A device-side change of the selector's position: the node takes the new
// position before its id is reported; a position naming no input is not
// taken.
TEST_F(Uac2ParseFaults, SelectorPositionFromTheDevice)
{
    PlugProfile("uac2-rich");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    IUacEntity *selector = static_cast<IUacEntity *>(Entity(9));
    ISelectorControl *node = NodeAs<ISelectorControl>(19, IID_ISelectorControl);
    struct Case
    {
        uint8_t device;
        ULONG position;
    };
    for (Case c : {Case{2, 2}, Case{0, 2}, Case{3, 2}, Case{1, 1}})
    {
        SCOPED_TRACE((int)c.device);
        device->SetCur(9, 1, 0, {c.device});
        ULONG id = kNone;
        EXPECT_EQ(selector->OnControlChanged(1, 0, &id), STATUS_SUCCESS);
        EXPECT_EQ(id, 19u);
        ULONG position = 0;
        EXPECT_EQ(node->GetPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position, c.position);
    }
    // Positions 0 and beyond the inputs are refused without a request.
    ISelectorControl *unit = EntityAs<ISelectorControl>(9, IID_ISelectorControl);
    device->ClearLog();
    EXPECT_EQ(unit->SetPosition(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->SetPosition(3), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Wires().empty());
    ULONG inputs = 0;
    EXPECT_EQ(unit->GetInputCount(&inputs), STATUS_SUCCESS);
    EXPECT_EQ(inputs, 2u);
    EXPECT_EQ(unit->AddListener(nullptr), STATUS_NOT_IMPLEMENTED);
}
} // namespace
} // namespace ctltest
