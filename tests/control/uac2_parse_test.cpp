// The UAC2 AudioControl parse through the real bus: the default headset and
// the rich profile become the entities and nodes worked out by hand from
// their descriptors, the full start succeeds, and the descriptor walk
// refuses what it does not serve or cannot read.
#include "uac2_fixture.h"

namespace ctltest
{
namespace
{
class Uac2Parse : public Uac2Fixture
{
};

// The default headset: clock 10, 1 -> 2 -> 3 and 4 -> 5 -> 6. Each feature
// unit has mute and volume (pairs 11 on the master and both channels); its
// nodes are chained from the input: volume (created second) takes the
// entity's source, mute takes the volume, and the output terminal the mute.
TEST_F(Uac2Parse, DefaultHeadsetStartsWithItsGraph)
{
    Plug(testbed::MakeDevice(testbed::kDefaultProfile, nullptr));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Entities(),
              (std::vector<std::pair<ULONG, ULONG>>{{10, 10}, {1, 2}, {2, 6}, {3, 3}, {4, 2}, {5, 6}, {6, 3}}));
    const std::vector<NodeView> expected = {
        {0, UacNodeClock, {}},   {1, UacNodeInputTerminal, {}},   {2, UacNodeMute, {3}},
        {3, UacNodeVolume, {1}}, {4, UacNodeOutputTerminal, {2}}, {5, UacNodeInputTerminal, {}},
        {6, UacNodeMute, {7}},   {7, UacNodeVolume, {5}},         {8, UacNodeOutputTerminal, {6}},
    };
    EXPECT_EQ(Nodes(), expected);
    EXPECT_EQ(ClockRates(0), (std::vector<ULONG>{44100, 48000, 88200, 96000}));
    // Every terminal runs on clock 10; the clock stays out of the graph.
    for (ULONG terminal : {1u, 3u, 4u, 6u})
    {
        SCOPED_TRACE(terminal);
        ITerminalClockLink *link = EntityAs<ITerminalClockLink>(terminal, IID_ITerminalClockLink);
        ASSERT_NE(link, nullptr);
        ULONG clock = 0;
        EXPECT_EQ(link->GetClockSourceId(&clock), STATUS_SUCCESS);
        EXPECT_EQ(clock, 10u);
        EXPECT_EQ(link->GetClockSourceId(nullptr), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(Entity(10)->GetSourceCount(), 0u);
    // The headphones' jack sits behind the connector and is plugged in.
    ITerminalInfo *headphones = NodeAs<ITerminalInfo>(4, IID_ITerminalInfo);
    ULONG jacks = 0, kind = 0;
    ASSERT_EQ(headphones->GetJackCount(&jacks, 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks, 1u);
    headphones->GetKind(&kind);
    EXPECT_EQ(kind, (ULONG)EndpointHeadphones);
}

// The rich profile by hand: clocks first, then each unit's nodes from its
// output inward (feature unit 2: mute, volume, treble, automatic gain,
// vendor switch 144; feature unit 5: mute, volume, input gain pad), the
// extension and mixer units as sum nodes, output terminal 3 with one node
// per output type (speaker, headphones, line) hanging off its output
// select node.
TEST_F(Uac2Parse, RichGraphBecomesEntitiesAndChainedNodes)
{
    PlugProfile("uac2-rich");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    EXPECT_EQ(
        Entities(),
        (std::vector<std::pair<ULONG, ULONG>>{
            {10, 10}, {11, 10}, {12, 10}, {1, 2}, {2, 6}, {7, 9}, {8, 4}, {3, 3}, {4, 2}, {5, 6}, {9, 5}, {6, 3}}));
    const std::vector<NodeView> expected = {
        {0, UacNodeClock, {}},
        {1, UacNodeClock, {}},
        {2, UacNodeClock, {}},
        {3, UacNodeInputTerminal, {}},
        {4, UacNodeMute, {5}},
        {5, UacNodeVolume, {6}},
        {6, UacNodeTreble, {7}},
        {7, UacNodeAgc, {8}},
        {8, UacNodeVendorSwitch, {3}},
        {9, UacNodeSum, {4}},
        {10, UacNodeSum, {9, 16}},
        {11, UacNodeOutputTerminal, {14}},
        {12, UacNodeOutputTerminal, {14}},
        {13, UacNodeOutputTerminal, {14}},
        {14, UacNodeOutputSelect, {10}},
        {15, UacNodeInputTerminal, {}},
        {16, UacNodeMute, {17}},
        {17, UacNodeVolume, {18}},
        {18, UacNodeInputGainPad, {15}},
        {19, UacNodeSelector, {16, 15}},
        {20, UacNodeOutputTerminal, {19}},
    };
    EXPECT_EQ(Nodes(), expected);
    EXPECT_EQ(ClockRates(0), (std::vector<ULONG>{48000}));
    EXPECT_EQ(ClockRates(1), (std::vector<ULONG>{44100, 48000, 96000}));
    // Channel counts: master-only controls 1, volume on channels 1-2 two,
    // the read-only volume of unit 5 on channel 1 alone one.
    struct Count
    {
        ULONG node;
        ULONG channels;
    };
    for (Count c : {Count{4, 1}, Count{5, 2}, Count{6, 1}, Count{7, 1}, Count{8, 1}, Count{17, 1}, Count{18, 1}})
    {
        SCOPED_TRACE(c.node);
        ULONG n = 0;
        if (auto *b = NodeAs<IBooleanControl>(c.node, IID_IBooleanControl))
            b->GetChannelCount(&n);
        else if (auto *l = NodeAs<ILevelControl>(c.node, IID_ILevelControl))
            l->GetChannelCount(&n);
        EXPECT_EQ(n, c.channels);
    }
    ITerminalClockLink *link = EntityAs<ITerminalClockLink>(3, IID_ITerminalClockLink);
    ULONG clock = 0;
    ASSERT_EQ(link->GetClockSourceId(&clock), STATUS_SUCCESS);
    EXPECT_EQ(clock, 11u);
}

TEST_F(Uac2Parse, DescriptorWalkTable)
{
    auto raw = [](Bytes bytes) { return [bytes](ConfigBuilder &b) { b.Raw(bytes); }; };
    const std::vector<WalkCase> cases = {
        {"header only", [](ConfigBuilder &) {}, STATUS_SUCCESS, {}},
        {"clock source, input terminal, feature unit, output terminal",
         [](ConfigBuilder &b) {
             b.ClockSource(10)
                 .InputTerminal(1, 0x0101, 2, 10)
                 .FeatureUnit(2, 1, {0x3, 0, 0})
                 .OutputTerminal(3, 0x0301, 2, 10);
         },
         STATUS_SUCCESS,
         {{0, UacNodeClock, {}},
          {1, UacNodeInputTerminal, {}},
          {2, UacNodeMute, {1}},
          {3, UacNodeOutputTerminal, {2}}}},
        {"clock selector after valid entities",
         [](ConfigBuilder &b) {
             b.ClockSource(10).ClockSource(11).ClockSelector(12, {10, 11});
         },
         STATUS_UNSUCCESSFUL,
         {}},
        {"clock multiplier",
         [](ConfigBuilder &b) { b.ClockSource(10).ClockMultiplier(13, 10); },
         STATUS_UNSUCCESSFUL,
         {}},
        {"processing unit",
         [](ConfigBuilder &b) { b.InputTerminal(1, 0x0101, 2).ProcessingUnit(5, 1, {1}, 2); },
         STATUS_UNSUCCESSFUL,
         {}},
        {"effect unit", raw({16, 0x24, 7, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), STATUS_UNSUCCESSFUL, {}},
        {"sample rate converter", raw({8, 0x24, 13, 5, 1, 10, 10, 0}), STATUS_UNSUCCESSFUL, {}},
        {"unknown subtype", raw({4, 0x24, 0x20, 0}), STATUS_UNSUCCESSFUL, {}},
        {"extension unit becomes a sum node",
         [](ConfigBuilder &b) { b.InputTerminal(1, 0x0101, 2).ExtensionUnit(5, 0x77, {1}, 2); },
         STATUS_SUCCESS,
         {{0, UacNodeInputTerminal, {}}, {1, UacNodeSum, {0}}}},
        {"mixer unit becomes a sum node",
         [](ConfigBuilder &b) {
             b.InputTerminal(1, 0x0101, 2).InputTerminal(2, 0x0201, 1).MixerUnit(5, {1, 2}, 2, {0});
         },
         STATUS_SUCCESS,
         {{0, UacNodeInputTerminal, {}}, {1, UacNodeInputTerminal, {}}, {2, UacNodeSum, {0, 1}}}},
        {"bLength 0", raw({0, 0x24, 2, 1, 1, 1}), STATUS_UNSUCCESSFUL, {}},
        {"bLength 1", raw({1, 0x24, 2, 1, 1, 1}), STATUS_UNSUCCESSFUL, {}},
        // Of a type that would end the walk: the length is checked first.
        {"bLength 0 of an endpoint", raw({0, 0x05, 0x83, 3, 6, 0, 4}), STATUS_UNSUCCESSFUL, {}},
        {"bLength 1 of an endpoint", raw({1, 0x05, 0x83, 3, 6, 0, 4}), STATUS_UNSUCCESSFUL, {}},
        {"bLength 2", raw({2, 0x24, 2, 1, 1, 1}), STATUS_UNSUCCESSFUL, {}},
        {"bLength one past the end",
         raw({18, 0x24, 2, 1, 1, 1, 0, 10, 2, 3, 0, 0, 0, 0, 0, 0, 0}),
         STATUS_UNSUCCESSFUL,
         {}},
        {"endpoint ends the walk",
         [](ConfigBuilder &b) {
             b.InputTerminal(1, 0x0101, 2).Endpoint(0x83, 0x03, 6, 4).OutputTerminal(2, 0x0301, 1);
         },
         STATUS_SUCCESS,
         {{0, UacNodeInputTerminal, {}}}},
        {"clock source cut before its id", raw({3, 0x24, 10}), STATUS_UNSUCCESSFUL, {}},
        {"input terminal cut before wTerminalType", raw({4, 0x24, 2, 1}), STATUS_UNSUCCESSFUL, {}},
        {"output terminal without bSourceID", raw({7, 0x24, 3, 2, 1, 3, 0}), STATUS_UNSUCCESSFUL, {}},
        {"feature unit cut before bSourceID", raw({4, 0x24, 6, 2}), STATUS_UNSUCCESSFUL, {}},
        // The master entry needs bytes 5 to 8; a cut one holds no control.
        {"feature unit whose master entry is cut",
         raw({8, 0x24, 6, 2, 9, 0x03, 0, 0}),
         STATUS_INSUFFICIENT_RESOURCES,
         {}},
        {"feature unit with the master entry only",
         raw({9, 0x24, 6, 2, 9, 0x03, 0, 0, 0}),
         STATUS_SUCCESS,
         {{0, UacNodeMute, {kNone}}}},
        {"feature unit without mute",
         [](ConfigBuilder &b) {
             b.InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {0x0C, 0, 0});
         },
         STATUS_INSUFFICIENT_RESOURCES,
         {}},
        {"selector whose sources run past bLength", raw({7, 0x24, 5, 9, 4, 1, 2}), STATUS_UNSUCCESSFUL, {}},
        {"mixer whose sources run past bLength", raw({6, 0x24, 4, 9, 3, 1}), STATUS_UNSUCCESSFUL, {}},
        {"extension unit cut before bNrInPins", raw({6, 0x24, 9, 9, 0x77, 0}), STATUS_UNSUCCESSFUL, {}},
        {"extension unit whose sources run past bLength", raw({8, 0x24, 9, 9, 0x77, 0, 2, 1}), STATUS_UNSUCCESSFUL, {}},
        {"source naming nothing",
         [](ConfigBuilder &b) { b.OutputTerminal(2, 0x0301, 77, 10); },
         STATUS_SUCCESS,
         {{0, UacNodeOutputTerminal, {kNone}}}},
        {"output terminal fed by a clock id stays a plain source",
         [](ConfigBuilder &b) { b.ClockSource(10).OutputTerminal(2, 0x0301, 10, 10); },
         STATUS_SUCCESS,
         {{0, UacNodeClock, {}}, {1, UacNodeOutputTerminal, {0}}}},
    };
    ExpectWalks(cases, [&](const auto &ac) { return PlugAndInit(ac); });
}

// The parse itself refuses an AudioControl interface of another protocol,
// class or subclass before reading anything else.
TEST_F(Uac2Parse, HeaderOfAnotherProtocolIsRefused)
{
    PlugProfile("uac2-headset");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ULONG units = Family()->GetUnitCount();
    auto *family = static_cast<CUac2Device *>(Family());
    // bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting,
    // bNumEndpoints, bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, iInterface.
    const UCHAR protocol0[] = {9, 4, 0, 0, 1, 1, 1, 0x00, 0, 9, 0x24, 1, 0, 2, 0, 0, 0, 0};
    const UCHAR streaming[] = {9, 4, 0, 0, 1, 1, 2, 0x20, 0};
    const UCHAR vendor[] = {9, 4, 0, 0, 1, 0xFF, 1, 0x20, 0};
    EXPECT_EQ(ParseUac2AudioControl(family, protocol0, sizeof(protocol0)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ParseUac2AudioControl(family, streaming, sizeof(streaming)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ParseUac2AudioControl(family, vendor, sizeof(vendor)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ParseUac2AudioControl(family, protocol0, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ParseUac2AudioControl(nullptr, protocol0, sizeof(protocol0)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Family()->GetUnitCount(), units);
}

// A creation routine run on a fresh entity, which is released after.
template <class T>
std::function<NTSTATUS(const UCHAR *, IAudioHal *)> Creator(NTSTATUS (*create)(T *, const UCHAR *, IAudioHal *,
                                                                               IAudioHal *))
{
    return [create](const UCHAR *descriptor, IAudioHal *device) {
        T *entity = new (NonPagedPool, UAC2_ENTITY_POOL_TAG) T(NULL, 0);
        entity->AsUnit()->AddRef();
        NTSTATUS status = create(entity, descriptor, device, device);
        entity->AsUnit()->Release();
        return status;
    };
}

// Every creation routine refuses missing arguments and a descriptor of
// another type or subtype before it copies anything.
TEST_F(Uac2Parse, CreationRoutinesCheckTheirArguments)
{
    PlugProfile("uac2-headset");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    IAudioHal *family = static_cast<IAudioHal *>(static_cast<CUac2Device *>(Family()));
    struct Routine
    {
        const char *name;
        UCHAR subtype;
        std::function<NTSTATUS(const UCHAR *, IAudioHal *)> create;
    };
    const std::vector<Routine> routines = {
        {"input terminal", 2, Creator<CUac2InputTerminal>(CreateUac2InputTerminal)},
        {"output terminal", 3, Creator<CUac2OutputTerminal>(CreateUac2OutputTerminal)},
        {"mixer unit", 4, Creator<CUac2GenericUnit>(CreateUac2MixerUnit)},
        {"selector unit", 5, Creator<CUac2SelectorUnit>(CreateUac2SelectorUnit)},
        {"feature unit", 6, Creator<CUac2FeatureUnit>(CreateUac2FeatureUnit)},
        {"extension unit", 9, Creator<CUac2GenericUnit>(CreateUac2ExtensionUnit)},
        {"clock source", 10, Creator<CUac2ClockSource>(CreateUac2ClockSource)},
    };
    ULONG nodes = hal->GetNodeCount();
    device->ClearLog();
    for (const auto &r : routines)
    {
        SCOPED_TRACE(r.name);
        const UCHAR otherType[] = {12, 0x25, r.subtype, 9, 1, 2, 3, 4, 5, 6, 7, 8};
        const UCHAR otherSubtype[] = {12, 0x24, (UCHAR)(r.subtype == 2 ? 3 : 2), 9, 1, 2, 3, 4, 5, 6, 7, 8};
        const UCHAR tooShort[] = {2, 0x24, r.subtype};
        const UCHAR good[] = {12, 0x24, r.subtype, 9, 1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(r.create(otherType, family), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.create(otherSubtype, family), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.create(tooShort, family), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.create(nullptr, family), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.create(good, nullptr), STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(Wires().empty());
    EXPECT_EQ(hal->GetNodeCount(), nodes);
}

// A clock selector anywhere stops the device from starting.
TEST_F(Uac2Parse, ClockSelectorProfileIsRefused)
{
    PlugProfile("uac2-clock-selector");
    EXPECT_EQ(Init(), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(NT_SUCCESS(Start()));
}

// The refusal's trace names the entity with the article its name takes, and
// why it was not taken where its descriptor tells: a clock source that
// declares no frequency control (bmControls 0), whose rates the device does
// not give. A clock that declares the control and answers no rate, or a
// continuous range, is refused without that reason.
TEST_F(Uac2Parse, ARefusalNamesTheEntityInWords)
{
    auto raw = [](Bytes bytes) { return [bytes](ConfigBuilder &b) { b.Raw(bytes); }; };
    auto clock = [](uint8_t controls) { return [controls](ConfigBuilder &b) { b.ClockSource(10, 0x03, controls); }; };
    const struct
    {
        std::function<void(ConfigBuilder &)> ac;
        const char *line;
        NTSTATUS status = STATUS_UNSUCCESSFUL; // of the initialisation
        std::function<void(testbed::VirtualDevice &)> behaviour = {};
    } cases[] = {
        {raw({16, 0x24, 7, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), " has an effect unit (subtype 0x07, entity 5)"},
        {raw({8, 0x24, 13, 5, 1, 10, 10, 0}), " has a sample rate converter (subtype 0x0D, entity 5)"},
        {raw({4, 0x24, 0x20, 0}), " has a descriptor of an unknown subtype (subtype 0x20, entity 0)"},
        {[](ConfigBuilder &b) { b.ClockSource(10).ClockSource(11).ClockSelector(12, {10, 11}); },
         " has a clock selector (subtype 0x0B, entity 12)"},
        {clock(0x00), "'s clock source (entity 10) was not taken: 0xC0000001 (its frequency control is not declared, "
                      "so its rates cannot be read)\n"},
        {clock(0x07), "'s clock source (entity 10) was not taken: 0xC0000001\n", STATUS_UNSUCCESSFUL,
         [](testbed::VirtualDevice &d) { d.SetClockRates(10, {}); }},
        {clock(0x01), "'s clock source (entity 10) was not taken: 0xC000000D\n", STATUS_INVALID_PARAMETER,
         [](testbed::VirtualDevice &d) { d.SetClockSubranges(10, {{44100, 48000, 100}}); }},
        // No memory for its clock node: not the control's absence.
        {clock(0x00), "'s clock source (entity 10) was not taken: 0xC000009A\n", STATUS_INSUFFICIENT_RESOURCES,
         [](testbed::VirtualDevice &) { standin::verifier::FailAllocationsWithTag(UAC2_UNIT_POOL_TAG, 1); }},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.line);
        standin::ClearDbgLog();
        EXPECT_EQ(PlugAndInit(c.ac, c.behaviour), c.status);
        EXPECT_NE(standin::DbgLog().find(std::string("Device refused: the AudioControl interface") + c.line),
                  std::string::npos)
            << standin::DbgLog();
        standin::verifier::ClearInjections();
        TearDown();
        port.reset();
    }
}
} // namespace
} // namespace ctltest
