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
