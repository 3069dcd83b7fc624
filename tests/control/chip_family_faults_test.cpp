// Malformed AudioControl descriptors of the families 4110 and 4126, and
// their starts with every allocation and every AudioControl request failing
// alone: a clean failure or a smaller device, node ids equal to list
// positions, no crash, no hang, and (the fixture's end) no leak.
#include "chip_family_fixture.h"

namespace ctltest
{
namespace
{
void RawDesc(ConfigBuilder &b, testbed::Bytes bytes)
{
    b.Raw(std::move(bytes));
}

class ChipFamilyFaults : public ChipFamilyFixture
{
};

TEST_F(ChipFamilyFaults, MalformedDescriptors)
{
    const std::vector<WalkCase> cases = {
        {"bLength 0",
         [](ConfigBuilder &b) {
             RawDesc(b, {0, 0x24, 6, 9, 1, 1, 1, 0});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"bLength 1",
         [](ConfigBuilder &b) {
             RawDesc(b, {1, 0x24, 6, 9, 1, 1, 1, 0});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"bLength 2",
         [](ConfigBuilder &b) {
             RawDesc(b, {2, 0x24, 6, 9, 1, 1, 1, 0});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"bLength past the end",
         [](ConfigBuilder &b) {
             RawDesc(b, {12, 0x24, 6, 9, 1, 1, 1, 0});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"family unit cut before bControlSize",
         [](ConfigBuilder &b) {
             RawDesc(b, {5, 0x24, 6, 9, 1});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"family unit cut before its master entry",
         [](ConfigBuilder &b) {
             RawDesc(b, {6, 0x24, 6, 9, 1, 1});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"family unit without iFeature",
         [](ConfigBuilder &b) {
             RawDesc(b, {7, 0x24, 6, 10, 1, 1, 0x01});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"family unit of control size 2 without iFeature",
         [](ConfigBuilder &b) {
             RawDesc(b, {8, 0x24, 6, 13, 1, 2, 0x01, 0x00});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"family unit of control size 2 with its master entry and iFeature",
         [](ConfigBuilder &b) {
             RawDesc(b, {9, 0x24, 6, 13, 1, 2, 0x01, 0x00, 0});
         },
         STATUS_SUCCESS,
         {{0, UacNodeMute, {kNone}}}},
        {"family unit of control size 0",
         [](ConfigBuilder &b) {
             RawDesc(b, {9, 0x24, 6, 9, 1, 0, 1, 1, 0});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"family unit of control size 3",
         [](ConfigBuilder &b) {
             RawDesc(b, {10, 0x24, 6, 9, 1, 3, 1, 0, 0, 0});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"generic unit of control size 3",
         [](ConfigBuilder &b) {
             RawDesc(b, {10, 0x24, 6, 15, 1, 3, 1, 0, 0, 0});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        // An odd length for control size 2: the half entry is no channel.
        {"family unit with half a channel entry",
         [](ConfigBuilder &b) {
             RawDesc(b, {10, 0x24, 6, 10, 1, 2, 0x01, 0x00, 0x02, 0});
         },
         STATUS_SUCCESS,
         {{0, UacNodeMute, {kNone}}}},
        {"family unit without mute",
         [](ConfigBuilder &b) {
             b.InputTerminal(1, 0x0101, 2).FeatureUnit(9, 1, {kVolume, 0, 0});
         },
         STATUS_INSUFFICIENT_RESOURCES,
         {}},
        {"output terminal cut before bSourceID",
         [](ConfigBuilder &b) {
             RawDesc(b, {7, 0x24, 3, 3, 1, 3, 0});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"input terminal cut before wTerminalType",
         [](ConfigBuilder &b) {
             RawDesc(b, {4, 0x24, 2, 1});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"processing unit", [](ConfigBuilder &b) { b.ProcessingUnit(7, 1, {1}, 2); }, STATUS_UNSUCCESSFUL, {}},
        {"source naming nothing",
         [](ConfigBuilder &b) {
             b.FeatureUnit(9, 77, {kMute, 0, 0});
         },
         STATUS_SUCCESS,
         {{0, UacNodeMute, {kNone}}}},
        {"sources forming a loop",
         [](ConfigBuilder &b) {
             b.FeatureUnit(9, 10, {kMute, 0, 0}).FeatureUnit(10, 9, {kMute, 0, 0});
         },
         STATUS_SUCCESS,
         {{0, UacNodeMute, {1}}, {1, UacNodeMute, {0}}}},
        {"mixer with more inputs than are connected",
         [](ConfigBuilder &b) {
             b.InputTerminal(1, 0x0101, 2).MixerUnit(20, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, {0});
         },
         STATUS_SUCCESS,
         {{0, UacNodeInputTerminal, {}}, {1, UacNodeSum, std::vector<ULONG>(10, kNone)}}},
        {"selector whose sources run past bLength",
         [](ConfigBuilder &b) {
             RawDesc(b, {7, 0x24, 5, 21, 4, 1, 2});
         },
         STATUS_UNSUCCESSFUL,
         {}},
    };
    for (const char16_t *code : {u"4110-T", u"4126-T"})
    {
        SCOPED_TRACE(std::string(code, code + 4));
        ExpectWalks(cases, [&](const auto &ac) { return PlugAndInit(code, ac); });
    }
}

// Each profile's start through the PnP manager with one allocation failing,
// every allocation of a clean start in turn; then with one AudioControl
// request stalled, or answered one byte short, every request in turn. A
// start either fails, storing no device, or starts a device whose nodes are
// still list positions.
class ChipFamilyStartFaults : public ChipFamilyFaults, public testing::WithParamInterface<const char *>
{
  protected:
    // One start with `arm` in force; the device removed afterwards.
    NTSTATUS StartOnce(const std::function<void()> &arm, const std::function<void()> &check = {})
    {
        return StartOnceOf([&] { PlugProfile(GetParam()); }, arm, check);
    }
};

TEST_P(ChipFamilyStartFaults, EachAllocationFailingAlone)
{
    PlugProfile(GetParam());
    uint64_t before = standin::verifier::AllocationCount();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    uint64_t allocations = standin::verifier::AllocationCount() - before;
    size_t cleanNodes = Nodes().size();
    TearDown();
    port.reset();
    ASSERT_GT(allocations, 50u);
    int failed = 0, smaller = 0;
    for (uint64_t n = 1; n <= allocations; ++n)
    {
        SCOPED_TRACE("allocation " + std::to_string(n));
        size_t nodes = 0;
        NTSTATUS status =
            StartOnce([&] { standin::verifier::FailAllocationAfter(n); }, [&] { nodes = hal ? Nodes().size() : 0; });
        failed += !NT_SUCCESS(status);
        smaller += NT_SUCCESS(status) && nodes < cleanNodes;
        if (HasFailure())
            return;
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(smaller, 0); // controls left out after a failed allocation
}

TEST_P(ChipFamilyStartFaults, EachRequestRefusedAlone)
{
    PlugProfile(GetParam());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto requests = AcRequests();
    TearDown();
    port.reset();
    ASSERT_GT(requests.size(), 10u);
    for (size_t n = 0; n < requests.size(); ++n)
    {
        SCOPED_TRACE("request " + std::to_string(n) + ": " + testbed::Describe(requests[n]));
        uint16_t wLength = requests[n].setup.wLength;
        for (std::optional<size_t> length : {std::optional<size_t>(), std::optional<size_t>(wLength ? wLength - 1 : 0)})
            StartOnce([&] { FailRequestOnce(requests, n, length); },
                      [&] { EXPECT_TRUE(FailedAsArmed(requests, n, length)); });
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ChipFamilyStartFaults,
                         testing::Values("family-4110", "family-4126", "family-4126-1b1c"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return name;
                         });
} // namespace
} // namespace ctltest
