// Family-4112 starts through the PnP manager with every allocation of a
// clean start failing alone, then every class and vendor request (the chip
// reads and register reports included) refused alone or answered short: a
// clean status, no device stored after a failure, nothing left in the pool
// (the fixture's end), no hang.
#include "fixture.h"

namespace f4112test
{
namespace
{
struct Subject
{
    const char *name;
    Family4112Options options;
};

void PrintTo(const Subject &s, std::ostream *os)
{
    *os << s.name;
}

class StartFaults4112 : public Family4112Fixture, public testing::WithParamInterface<Subject>
{
  protected:
    // The class and vendor requests of a start, to any recipient.
    std::vector<testbed::RequestLogEntry> DeviceRequests()
    {
        std::vector<testbed::RequestLogEntry> v;
        for (auto &e : device->Log())
            if ((e.setup.bmRequestType & 0x60) != 0)
                v.push_back(e);
        return v;
    }
    NTSTATUS StartOnce(const std::function<void()> &arm, const std::function<void()> &check = {})
    {
        Plug4112(GetParam().options);
        arm();
        NTSTATUS status = Start();
        standin::verifier::ClearInjections();
        EXPECT_TRUE(NT_SUCCESS(status) || NT_ERROR(status)) << std::hex << status;
        if (check)
            check();
        if (!NT_SUCCESS(status))
            EXPECT_EQ(Extension()->pDevice, nullptr);
        Unplug();
        return status;
    }
};

TEST_P(StartFaults4112, EachAllocationFailingAlone)
{
    Plug4112(GetParam().options);
    uint64_t before = standin::verifier::AllocationCount();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    uint64_t allocations = standin::verifier::AllocationCount() - before;
    Unplug();
    ASSERT_GT(allocations, 50u);
    const bool jack = GetParam().options.vendor == 0x1E7D;
    int failed = 0, withoutJack = 0;
    for (uint64_t n = 1; n <= allocations; ++n)
    {
        SCOPED_TRACE("allocation " + std::to_string(n));
        failed += !NT_SUCCESS(StartOnce([&] { standin::verifier::FailAllocationAfter(n); },
                                        [&] {
                                            if (!jack || !hal || Extension()->pDevice != hal)
                                                return;
                                            // A start that lost the product code runs
                                            // another family.
                                            if (BlockTag(ChipFamily()) != kTag4112)
                                                return;
                                            // A started jack device polls when its
                                            // chip bytes were read, with or without
                                            // its processor.
                                            EXPECT_EQ(Family4112()->IsPollingThreadRunning(),
                                                      Family4112()->IsJackPollingEnabled());
                                            if (!Family4112()->IsJackPollingEnabled())
                                                return;
                                            withoutJack += !Family4112()->HasJackProcessor();
                                        }));
        if (HasFailure())
            return;
    }
    EXPECT_GT(failed, 0);
    // A jack processor that cannot be made (its own allocation, or its entry
    // in the engine's list) is only left out.
    if (jack)
        EXPECT_EQ(withoutJack, 2);
}

TEST_P(StartFaults4112, EachRequestRefusedAlone)
{
    Plug4112(GetParam().options);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto requests = DeviceRequests();
    Unplug();
    size_t reports = 0, chip = 0;
    for (auto &r : requests)
    {
        reports += r.setup.bmRequestType == 0x21 && r.setup.bRequest == 0x09;
        chip += r.setup.bmRequestType == 0xC3;
    }
    ASSERT_GE(reports, 8u);
    ASSERT_EQ(chip, 2u);
    int failed = 0;
    for (size_t n = 0; n < requests.size(); ++n)
    {
        SCOPED_TRACE("request " + std::to_string(n) + ": " + testbed::Describe(requests[n]));
        // A stall; an answer one byte short for the IN requests.
        std::vector<std::optional<size_t>> ways{std::nullopt};
        uint16_t wLength = requests[n].setup.wLength;
        if (requests[n].setup.bmRequestType & 0x80)
            ways.push_back(wLength ? wLength - 1 : 0);
        for (auto length : ways)
            failed += !NT_SUCCESS(StartOnce([&] { FailRequestOnce(requests, n, length); }));
        if (HasFailure())
            return;
    }
    EXPECT_GT(failed, 0);
}

const Subject kSubjects[] = {
    {"family_4112", Family4112Options{}},
    {"jack",
     [] {
         Family4112Options o;
         o.vendor = 0x1E7D;
         o.product = 0x3750;
         o.chipB = 3;
         return o;
     }()},
    {"led_switch",
     [] {
         Family4112Options o;
         o.vendor = 0x28DA;
         o.product = 0x268E;
         return o;
     }()},
};

INSTANTIATE_TEST_SUITE_P(Identities, StartFaults4112, testing::ValuesIn(kSubjects),
                         [](const testing::TestParamInfo<Subject> &info) { return std::string(info.param.name); });

} // namespace
} // namespace f4112test

namespace f4112test
{
namespace
{
class JackFaults4112 : public Family4112Fixture
{
  protected:
    void PlugJack()
    {
        Plug4112(Identity(0x1E7D, 0x3750));
    }
    // A rule on the jack report (GET_REPORT, input report 0, interface 3).
    void ArmReport(int nth, testbed::RequestRule::Action action, size_t length = 0)
    {
        testbed::RequestRule rule;
        rule.bmRequestType = 0xA1;
        rule.bRequest = 0x01;
        rule.wValue = 0x0100;
        rule.wIndex = 3;
        rule.skip = nth - 1;
        rule.times = 1;
        rule.action = action;
        rule.length = length;
        device->AddRuleFirst(rule);
    }
    size_t Reports()
    {
        size_t n = 0;
        for (auto &e : device->Log())
            n += e.setup.bmRequestType == 0xA1 && e.setup.bRequest == 0x01 && e.setup.wValue == 0x0100;
        return n;
    }
};

// A jack report refused or answered empty ends the polling at that read
// (the first one, read at the start, or a later one); one answered with
// its first byte only is a whole sample and the polling goes on. The device
// stays started and its removal ends cleanly (the fixture's pool check).
TEST_F(JackFaults4112, JackReadsFailingOrShort)
{
    using Action = testbed::RequestRule::Action;
    struct Case
    {
        const char *name;
        int nth;
        Action action;
        size_t length;
        bool polls; // the polling goes on
    };
    const Case cases[] = {
        {"first read refused", 1, Action::Stall, 0, false}, {"first read empty", 1, Action::Short, 0, false},
        {"fifth read refused", 5, Action::Stall, 0, false}, {"fifth read empty", 5, Action::Short, 0, false},
        {"fifth read one byte", 5, Action::Short, 1, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        PlugJack();
        ArmReport(c.nth, c.action, c.length);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        standin::SleepMs(500);
        size_t at = Reports();
        standin::SleepMs(500);
        if (c.polls)
        {
            EXPECT_GE(Reports(), at + 9);
        }
        else
        {
            EXPECT_EQ(Reports(), (size_t)c.nth);
            EXPECT_EQ(Reports(), at);
        }
        Unplug();
    }
}

// Removed while polling (also just after a poll's request went out), and
// unplugged from the bus while polling and then removed: the poller ends,
// nothing is left in the pool, and nothing hangs.
TEST_F(JackFaults4112, RemovalWhilePolling)
{
    for (ULONG ms : {0u, 49u, 50u, 51u, 130u})
    {
        SCOPED_TRACE(ms);
        PlugJack();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_TRUE(Family4112()->IsPollingThreadRunning());
        standin::SleepMs(ms);
        Unplug();
    }
    PlugJack();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    standin::SleepMs(120);
    size_t before = Reports();
    port->Unplug();
    standin::SleepMs(300);
    EXPECT_LE(Reports(), before + 1);
    Unplug();
}
// D3 stops the poller (no report is read while the device sleeps) and D0
// runs it again: the first read, the mute forced on unit 11, then a read
// every 50 ms.
TEST_F(JackFaults4112, PowerCycleStopsAndRestartsThePoller)
{
    PlugJack();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto *power = static_cast<IAdapterPowerManagement *>(static_cast<CAudioHal *>(Family4112()));
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    power->PowerChangeState(state);
    EXPECT_FALSE(Family4112()->IsPollingThreadRunning());
    size_t asleep = Reports();
    standin::SleepMs(500);
    EXPECT_EQ(Reports(), asleep);
    device->ClearLog();
    state.DeviceState = PowerDeviceD0;
    power->PowerChangeState(state);
    EXPECT_TRUE(Family4112()->IsPollingThreadRunning());
    standin::SleepMs(520);
    EXPECT_EQ(Reports(), 11u); // the first read and ten polls
    bool forced = false;
    for (auto &e : device->Log())
        forced |= e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x01 && e.setup.wValue == 0x0100 &&
                  e.setup.wIndex == 0x0B00 && !e.out.empty() && e.out[0] == 1;
    EXPECT_TRUE(forced);
}
} // namespace
} // namespace f4112test
