// UAC2 clock sources: the rate list from RANGE blocks of every shape (one
// subrange, several, more than a clock node keeps, continuous ones, counts
// larger than the data), the current rate and validity, each through the
// real start and the entity's own requests.
#include "uac2_fixture.h"

namespace ctltest
{
namespace
{
class Uac2Clock : public Uac2Fixture
{
  protected:
    NTSTATUS PlugClock(const std::function<void(testbed::VirtualDevice &)> &behaviour)
    {
        return PlugAndInit([](ConfigBuilder &b) { b.ClockSource(10, 0x03, 0x07); }, behaviour);
    }
    IClockSource *Clock()
    {
        return EntityAs<IClockSource>(10, IID_IClockSource);
    }
};

std::vector<ULONG> Steps(ULONG first, ULONG step, size_t count)
{
    std::vector<ULONG> v;
    for (size_t i = 0; i < count; ++i)
        v.push_back(first + step * (ULONG)i);
    return v;
}

// The rates the clock node takes at start, or the start's failure.
TEST_F(Uac2Clock, RateListsAtStart)
{
    using testbed::RangeBlock;
    struct Case
    {
        const char *name;
        std::function<void(testbed::VirtualDevice &)> behaviour;
        NTSTATUS status;
        std::vector<ULONG> rates;
    };
    auto rates = [](std::vector<uint32_t> r) { return [r](testbed::VirtualDevice &d) { d.SetClockRates(10, r); }; };
    auto subranges = [](std::vector<std::array<uint32_t, 3>> s) {
        return [s](testbed::VirtualDevice &d) { d.SetClockSubranges(10, s); };
    };
    auto reply = [](Bytes block) {
        return [block](testbed::VirtualDevice &d) { d.AddRule(testbed::RangeReply(10, 1, 0, block)); };
    };
    std::vector<uint32_t> thirtyFive;
    for (ULONG r : Steps(8000, 1000, 35))
        thirtyFive.push_back(r);
    std::vector<uint32_t> thirty(thirtyFive.begin(), thirtyFive.begin() + 30);
    auto oneByteShort = [](Bytes block) {
        block.pop_back();
        return block;
    };
    const std::vector<Case> cases = {
        {"one rate", rates({48000}), STATUS_SUCCESS, {48000}},
        {"three discrete subranges", rates({44100, 48000, 96000}), STATUS_SUCCESS, {44100, 48000, 96000}},
        {"thirty rates", rates(thirty), STATUS_SUCCESS, Steps(8000, 1000, 30)},
        {"thirty-five rates keep the first thirty", rates(thirtyFive), STATUS_SUCCESS, Steps(8000, 1000, 30)},
        {"a count larger than the subranges sent",
         reply(RangeBlock(4, {{44100, 44100, 0}, {48000, 48000, 0}}, 5)),
         STATUS_SUCCESS,
         {44100, 48000}},
        {"continuous 44.1 to 192 kHz", subranges({{44100, 192000, 1}}), STATUS_INVALID_PARAMETER, {}},
        {"continuous with a step of 0", subranges({{44100, 192000, 0}}), STATUS_INVALID_PARAMETER, {}},
        {"discrete and continuous", subranges({{48000, 48000, 0}, {88200, 96000, 7800}}), STATUS_INVALID_PARAMETER, {}},
        {"no subrange", rates({}), STATUS_UNSUCCESSFUL, {}},
        {"a count without subranges", reply({0x03, 0x00}), STATUS_UNSUCCESSFUL, {}},
        {"a subrange cut short", reply({0x01, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x80, 0xBB}), STATUS_UNSUCCESSFUL, {}},
        {"an empty answer", reply({}), STATUS_UNSUCCESSFUL, {}},
        {"the last of two subranges one byte short",
         reply(oneByteShort(RangeBlock(4, {{44100, 44100, 0}, {48000, 48000, 0}}))),
         STATUS_SUCCESS,
         {44100}},
        {"the only subrange one byte short",
         reply(oneByteShort(RangeBlock(4, {{48000, 48000, 0}}))),
         STATUS_UNSUCCESSFUL,
         {}},
        {"a count one byte short", reply({0x01}), STATUS_UNSUCCESSFUL, {}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlugClock(c.behaviour), c.status);
        if (NT_SUCCESS(c.status))
        {
            EXPECT_EQ(ClockRates(0), c.rates);
        }
        TearDown();
        port.reset();
    }
}

// The entity's rate list: the count asked for is lowered to what the clock
// has, a smaller count reads only that many subranges (12 bytes each after
// the 2-byte count).
TEST_F(Uac2Clock, EntityRatesFollowTheCountAskedFor)
{
    ASSERT_EQ(PlugClock([](testbed::VirtualDevice &d) { d.SetClockRates(10, {44100, 48000, 96000}); }), STATUS_SUCCESS);
    IClockSource *clock = Clock();
    ASSERT_NE(clock, nullptr);
    LONG count = 0;
    ASSERT_EQ(clock->GetRateCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3);

    ULONG rates[8] = {};
    count = 8;
    device->ClearLog();
    ASSERT_EQ(clock->GetRates(&count, rates), STATUS_SUCCESS);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::vector<ULONG>(rates, rates + 4), (std::vector<ULONG>{44100, 48000, 96000, 0}));
    EXPECT_EQ(Wires(), (std::vector<Wire>{{0xA1, 0x02, 0x0100, 0x0A00, 14, {}}, {0xA1, 0x02, 0x0100, 0x0A00, 38, {}}}));

    ULONG two[3] = {};
    count = 2;
    device->ClearLog();
    ASSERT_EQ(clock->GetRates(&count, two), STATUS_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::vector<ULONG>(two, two + 3), (std::vector<ULONG>{44100, 48000, 0}));
    EXPECT_EQ(Wires(), (std::vector<Wire>{{0xA1, 0x02, 0x0100, 0x0A00, 14, {}}, {0xA1, 0x02, 0x0100, 0x0A00, 26, {}}}));

    EXPECT_EQ(clock->GetRates(nullptr, rates), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(clock->GetRateCount(nullptr), STATUS_INVALID_PARAMETER);
    count = -1;
    EXPECT_EQ(clock->GetRates(&count, rates), STATUS_INVALID_PARAMETER);
}

// A continuous subrange among discrete ones: the discrete rates are still
// given, the result says the list is not all there.
TEST_F(Uac2Clock, ContinuousSubrangeAmongDiscreteOnes)
{
    ASSERT_EQ(PlugClock([](testbed::VirtualDevice &d) { d.SetClockRates(10, {48000}); }), STATUS_SUCCESS);
    device->SetClockSubranges(10, {{44100, 44100, 0}, {48000, 96000, 48000}, {192000, 192000, 0}});
    ULONG rates[3] = {1, 1, 1};
    LONG count = 3;
    EXPECT_EQ(Clock()->GetRates(&count, rates), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(rates[0], 44100u);
    EXPECT_EQ(rates[1], 1u); // left as it was
    EXPECT_EQ(rates[2], 192000u);
}

// The current rate, its change and the clock's validity, through the clock
// node and the entity; a rate the clock refuses leaves both as they were.
TEST_F(Uac2Clock, RateAndValidity)
{
    ASSERT_EQ(PlugClock([](testbed::VirtualDevice &d) {
                  d.SetClockRates(10, {44100, 48000});
                  d.SetClockValid(10, true);
              }),
              STATUS_SUCCESS);
    IClockSource *node = NodeAs<IClockSource>(0, IID_IClockSource);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->SetSampleRate(48000), STATUS_SUCCESS);
    EXPECT_EQ(device->ClockRate(10), 48000u);
    ULONG rate = 0;
    EXPECT_EQ(Clock()->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    EXPECT_FALSE(NT_SUCCESS(node->SetSampleRate(22050)));
    EXPECT_EQ(device->ClockRate(10), 48000u);
    EXPECT_EQ(node->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    BOOLEAN valid = FALSE;
    EXPECT_EQ(node->IsClockValid(&valid), STATUS_SUCCESS);
    EXPECT_TRUE(valid);
    device->SetClockValid(10, false);
    EXPECT_EQ(node->IsClockValid(&valid), STATUS_SUCCESS);
    EXPECT_FALSE(valid);
    EXPECT_EQ(Clock()->GetSampleRate(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Clock()->IsClockValid(nullptr), STATUS_INVALID_PARAMETER);
    // Replies one byte short are no rate and no validity: the caller's
    // values stay.
    for (uint16_t wValue : {0x0100, 0x0200})
    {
        RequestRule cut;
        cut.bmRequestType = 0xA1;
        cut.bRequest = 0x01;
        cut.wValue = wValue;
        cut.action = RequestRule::Action::Short;
        cut.length = wValue == 0x0100 ? 3 : 0;
        cut.times = 1;
        device->AddRuleFirst(cut);
    }
    rate = 7;
    valid = 7;
    EXPECT_EQ(Clock()->GetSampleRate(&rate), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(rate, 7u);
    EXPECT_EQ(Clock()->IsClockValid(&valid), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(valid, 7);
    // A refused validity request keeps the caller's value.
    RequestRule r;
    r.bmRequestType = 0xA1;
    r.bRequest = 0x01;
    r.wValue = 0x0200;
    device->AddRule(r);
    valid = 7;
    EXPECT_FALSE(NT_SUCCESS(Clock()->IsClockValid(&valid)));
    EXPECT_EQ(valid, 7);
}
} // namespace
} // namespace ctltest
