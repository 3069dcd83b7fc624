// The UAC1 AudioControl parse through the real bus: entities and control
// nodes of each descriptor form, ids equal to list positions, the signal
// graph, and malformed descriptors.
#include "fixture.h"

#include <functional>

namespace ctltest
{
namespace
{
using testbed::ConfigBuilder;

// A UAC1 device served by the generic family whose AudioControl interface
// holds `ac` after the header. Nothing else follows in the configuration.
testbed::DeviceDefinition AcSpec(const std::function<void(ConfigBuilder &)> &ac, uint16_t vendor = 0x1209,
                           uint16_t product = 0x0A20)
{
    testbed::DeviceDefinition spec;
    spec.name = "uac1-ac";
    spec.speed = testbed::Speed::Full;
    testbed::DeviceIdentity id;
    id.idVendor = vendor;
    id.idProduct = product;
    id.bcdUSB = 0x0110;
    id.bDeviceClass = 0;
    id.bDeviceSubClass = 0;
    id.bDeviceProtocol = 0;
    spec.descriptors.device = testbed::DeviceDescriptor(id);
    ConfigBuilder b(1);
    b.AudioControl(0).Header();
    ac(b);
    spec.descriptors.configuration = b.Build();
    spec.strings = {{1, u"Virtual Audio"}, {2, u"AC test"}, {0x50, u"UAC1-TEST"}};
    return spec;
}

class Uac1Parse : public DeviceFixture
{
  protected:
    NTSTATUS PlugAndInit(const std::function<void(ConfigBuilder &)> &ac, uint16_t vendor = 0x1209,
                         uint16_t product = 0x0A20)
    {
        Plug(std::make_shared<testbed::VirtualDevice>(AcSpec(ac, vendor, product)));
        return Init();
    }
    ULONG EntityKind(ULONG id)
    {
        IUacUnit *unit = nullptr;
        EXPECT_EQ(Family()->FindFamilyUnit(id, &unit), STATUS_SUCCESS);
        ITerminalInfo *info = nullptr;
        ULONG kind = 0xFFFF;
        if (unit && NT_SUCCESS(unit->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(&info))))
        {
            info->GetKind(&kind);
            info->Release();
        }
        return kind;
    }
};

// The whole graph of the rich profile, worked out by hand from its
// descriptors: a unit's nodes from its output inward, entities in descriptor
// order, each head fed by the output node of its source entity.
TEST_F(Uac1Parse, RichGraphBecomesEntitiesAndChainedNodes)
{
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    std::vector<NodeView> expected = {
        {0, UacNodeInputTerminal, {}},  // input terminal 1
        {1, UacNodeMute, {2}},          // feature unit 2: mute (its output node)
        {2, UacNodeVolume, {3}},
        {3, UacNodeBass, {4}},
        {4, UacNodeMid, {5}},
        {5, UacNodeTreble, {6}},
        {6, UacNodeAgc, {7}},
        {7, UacNodeLoudness, {8}},
        {8, UacNodeVendor, {9}},        // 139
        {9, UacNodeVendor, {0}},        // 140, the unit's head: fed by terminal 1
        {10, UacNodeInputTerminal, {}}, // microphone 4
        {11, UacNodeMute, {12}},        // feature unit 5
        {12, UacNodeVolume, {10}},
        {13, UacNodeSum, {1, 11}},      // mixer 10 over units 2 and 5
        {14, UacNodeOutputTerminal, {17}}, // output terminal 3: speaker,
        {15, UacNodeOutputTerminal, {17}}, // headphones,
        {16, UacNodeOutputTerminal, {17}}, // S/PDIF side by side
        {17, UacNodeOutputSelect, {13}},
        {18, UacNodeInputTerminal, {}}, // line in 7
        {19, UacNodeMute, {18}},        // feature unit 8
        {20, UacNodeSelector, {11, 19}}, // selector 9 over units 5 and 8
        {21, UacNodeOutputTerminal, {20}}, // USB streaming 6
    };
    EXPECT_EQ(Nodes(), expected);

    // Entities keep their descriptor subtype, apart from the node types.
    CUac1Device *family = Family();
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(family->GetUnitCount(), 10u);
    const std::vector<std::pair<ULONG, ULONG>> entities = {{1, 2}, {2, 6}, {4, 2}, {5, 6}, {10, 4},
                                                           {3, 3}, {7, 2}, {8, 6}, {9, 5}, {6, 3}};
    for (auto [id, subtype] : entities)
    {
        IUacUnit *unit = nullptr;
        ASSERT_EQ(family->FindFamilyUnit(id, &unit), STATUS_SUCCESS) << id;
        EXPECT_EQ(unit->GetNodeType(), subtype) << "entity " << id;
    }
    // Output kinds of the terminals: speaker current, three types listed.
    ITerminalInfo *out3 = nullptr;
    IUacUnit *unit3 = nullptr;
    family->FindFamilyUnit(3, &unit3);
    ASSERT_EQ(unit3->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(&out3)), STATUS_SUCCESS);
    ULONG count = 0, types[5] = {};
    EXPECT_EQ(out3->GetTypeCount(&count), STATUS_SUCCESS);
    ASSERT_EQ(count, 3u);
    out3->GetTypes(types);
    EXPECT_EQ(std::vector<ULONG>(types, types + 3), (std::vector<ULONG>{1, 2, 3}));
    out3->Release();
    EXPECT_EQ(EntityKind(4), (ULONG)EndpointMic);
    EXPECT_EQ(EntityKind(7), (ULONG)EndpointLine);
    EXPECT_EQ(EntityKind(6), (ULONG)EndpointStream);
}

// The same graph when the device is started as the system starts it; the
// values the start applied reached the device.
TEST_F(Uac1Parse, FullStartBuildsTheGraphAndAppliesValues)
{
    PlugRich();
    LONG saved = -7 * 65536;
    WriteSetting(u"Unit02_ 0_1", &saved, sizeof(saved));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_NE(hal, nullptr);
    auto nodes = Nodes();
    ASSERT_EQ(nodes.size(), 22u);
    for (size_t i = 0; i < nodes.size(); ++i)
        EXPECT_EQ(nodes[i].id, i);
    EXPECT_EQ(nodes[13], (NodeView{13, UacNodeSum, {1, 11}}));
    EXPECT_EQ(nodes[20], (NodeView{20, UacNodeSelector, {11, 19}}));
    // Channel 2 of the volume: the saved -7 dB went out as 0xF900.
    EXPECT_EQ(device->GetCur(2, 2, 2), (Bytes{0x00, 0xF9}));
}

// An output terminal of `bytes` as given (raw), or any raw descriptor.
ConfigBuilder &RawDesc(ConfigBuilder &b, testbed::Bytes bytes)
{
    return b.Raw(std::move(bytes));
}

TEST_F(Uac1Parse, DescriptorWalkTable)
{
    const std::vector<WalkCase> cases = {
        {"header only", [](ConfigBuilder &) {}, STATUS_SUCCESS, {}},
        {"terminal pair", [](ConfigBuilder &b) { b.InputTerminal(1, 0x0101, 2).OutputTerminal(2, 0x0301, 1); },
         STATUS_SUCCESS, {{0, 0, {}}, {1, 1, {0}}}},
        {"processing unit after valid units",
         [](ConfigBuilder &b) { b.InputTerminal(1, 0x0101, 2).ProcessingUnit(5, 1, {1}, 2); }, STATUS_UNSUCCESSFUL,
         {}},
        {"extension unit", [](ConfigBuilder &b) { b.ExtensionUnit(5, 1, {1}, 2); }, STATUS_UNSUCCESSFUL, {}},
        {"bLength 0", [](ConfigBuilder &b) { RawDesc(b, {0, 0x24, 2, 1, 1, 1}); }, STATUS_UNSUCCESSFUL, {}},
        {"bLength 1", [](ConfigBuilder &b) { RawDesc(b, {1, 0x24, 2, 1, 1, 1}); }, STATUS_UNSUCCESSFUL, {}},
        // Of a type that would end the walk: the length is checked first.
        {"bLength 0 of an endpoint", [](ConfigBuilder &b) { RawDesc(b, {0, 0x05, 0x83, 3, 2, 0, 16}); },
         STATUS_UNSUCCESSFUL, {}},
        {"bLength 1 of an endpoint", [](ConfigBuilder &b) { RawDesc(b, {1, 0x05, 0x83, 3, 2, 0, 16}); },
         STATUS_UNSUCCESSFUL, {}},
        {"bLength 2", [](ConfigBuilder &b) { RawDesc(b, {2, 0x24, 2, 1, 1, 1}); }, STATUS_UNSUCCESSFUL, {}},
        {"bLength one past the end", [](ConfigBuilder &b) { RawDesc(b, {13, 0x24, 2, 1, 1, 1, 0, 2, 3, 0, 0, 0}); },
         STATUS_UNSUCCESSFUL, {}},
        {"endpoint ends the walk",
         [](ConfigBuilder &b) { b.InputTerminal(1, 0x0101, 2).Endpoint(0x83, 0x03, 2, 16).OutputTerminal(2, 0x0301, 1); },
         STATUS_SUCCESS, {{0, 0, {}}}},
        {"feature unit control size 0", [](ConfigBuilder &b) { RawDesc(b, {9, 0x24, 6, 2, 1, 0, 1, 1, 0}); },
         STATUS_UNSUCCESSFUL, {}},
        {"feature unit control size 3", [](ConfigBuilder &b) { RawDesc(b, {10, 0x24, 6, 2, 1, 3, 1, 0, 0, 0}); },
         STATUS_UNSUCCESSFUL, {}},
        {"feature unit cut before bControlSize", [](ConfigBuilder &b) { RawDesc(b, {5, 0x24, 6, 2, 1}); },
         STATUS_UNSUCCESSFUL, {}},
        // bLength 7 leaves room for the master entry only: mute on the master.
        {"feature unit with the master entry only", [](ConfigBuilder &b) { RawDesc(b, {7, 0x24, 6, 2, 9, 1, 0x01}); },
         STATUS_SUCCESS, {{0, 2, {kNone}}}},
        {"feature unit whose mute lies past bLength",
         [](ConfigBuilder &b) { RawDesc(b, {6, 0x24, 6, 2, 1, 1}); RawDesc(b, {3, 0x24, 1}); },
         STATUS_INSUFFICIENT_RESOURCES, {}},
        {"feature unit without mute", [](ConfigBuilder &b) { b.InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {0x02, 0, 0}); },
         STATUS_INSUFFICIENT_RESOURCES, {}},
        {"selector whose sources run past bLength", [](ConfigBuilder &b) { RawDesc(b, {7, 0x24, 5, 9, 4, 1, 2}); },
         STATUS_UNSUCCESSFUL, {}},
        {"output terminal without bSourceID", [](ConfigBuilder &b) { RawDesc(b, {7, 0x24, 3, 2, 1, 3, 0}); },
         STATUS_UNSUCCESSFUL, {}},
        {"input terminal cut before wTerminalType", [](ConfigBuilder &b) { RawDesc(b, {4, 0x24, 2, 1}); },
         STATUS_UNSUCCESSFUL, {}},
        {"source naming nothing", [](ConfigBuilder &b) { b.OutputTerminal(2, 0x0301, 77); }, STATUS_SUCCESS,
         {{0, 1, {kNone}}}},
        // Two feature units feeding each other: each head takes the other's
        // output node; nothing walks the loop.
        {"sources forming a loop",
         [](ConfigBuilder &b) { b.FeatureUnit(2, 3, {0x01, 0}).FeatureUnit(3, 2, {0x01, 0}); }, STATUS_SUCCESS,
         {{0, 2, {1}}, {1, 2, {0}}}},
        {"mixer with 10 inputs stays unconnected",
         [](ConfigBuilder &b) {
             b.InputTerminal(1, 0x0101, 2).MixerUnit(20, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, {0});
         },
         STATUS_SUCCESS,
         {{0, 0, {}}, {1, 5, std::vector<ULONG>(10, kNone)}}},
        {"mixer with 9 inputs is connected",
         [](ConfigBuilder &b) { b.InputTerminal(1, 0x0101, 2).MixerUnit(20, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, {0}); },
         STATUS_SUCCESS,
         {{0, 0, {}}, {1, 5, std::vector<ULONG>(9, 0)}}},
        // Units 5 twice: the one created first is what sources resolve to.
        {"duplicate ids resolve to the first created",
         [](ConfigBuilder &b) {
             b.InputTerminal(5, 0x0101, 2).InputTerminal(5, 0x0101, 2).OutputTerminal(2, 0x0301, 5);
         },
         STATUS_SUCCESS, {{0, 0, {}}, {1, 0, {}}, {2, 1, {0}}}},
    };
    ExpectWalks(cases, [&](const auto &ac) { return PlugAndInit(ac); });
}

// One product of vendor 0x1B1C reports its headphones (terminal 16) as a
// speaker; other terminals and vendors keep their type.
TEST_F(Uac1Parse, VendorQuirkRewritesTerminal16)
{
    struct Case
    {
        uint16_t vendor;
        uint8_t terminal;
        ULONG kind;
    };
    for (Case c : {Case{0x1B1C, 16, EndpointHeadphones}, Case{0x1209, 16, EndpointSpeaker},
                   Case{0x1B1C, 15, EndpointSpeaker}})
    {
        SCOPED_TRACE(c.vendor * 1000 + c.terminal);
        ASSERT_EQ(PlugAndInit([&](ConfigBuilder &b) { b.InputTerminal(1, 0x0101, 2).OutputTerminal(c.terminal, 0x0301, 1); },
                              c.vendor),
                  STATUS_SUCCESS);
        EXPECT_EQ(EntityKind(c.terminal), c.kind);
        TearDown();
        port.reset();
    }
}

// Device 0x1B1C:0x0A04 needs output terminals 16 and 64.
TEST_F(Uac1Parse, Product0A04NeedsTerminals16And64)
{
    struct Case
    {
        std::function<void(ConfigBuilder &)> ac;
        NTSTATUS status;
    };
    const std::vector<Case> cases = {
        {[](ConfigBuilder &b) { b.InputTerminal(1, 0x0101, 2).OutputTerminal(16, 0x0301, 1).OutputTerminal(64, 0x0301, 1); },
         STATUS_SUCCESS},
        {[](ConfigBuilder &b) { b.InputTerminal(1, 0x0101, 2).OutputTerminal(16, 0x0301, 1); }, STATUS_UNSUCCESSFUL},
        {[](ConfigBuilder &b) { b.InputTerminal(64, 0x0101, 2).OutputTerminal(16, 0x0301, 64); }, STATUS_UNSUCCESSFUL},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(PlugAndInit(cases[i].ac, 0x1B1C, 0x0A04), cases[i].status);
        TearDown();
        port.reset();
    }
}
} // namespace
} // namespace ctltest
