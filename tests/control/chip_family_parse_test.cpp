// The AudioControl parse of the families 4110 and 4126 through the PnP
// manager, the bus and the virtual device: which class each entity became
// (told by its pool tags, its range and its switch count), the node graph,
// terminals that ask the device nothing, and the vendor quirk of family
// 4126.
#include "chip_family_fixture.h"

namespace ctltest
{
namespace
{
// What each class of the families shows: its entity's and its nodes' pool
// tags, the node types from the unit's input to its output, the volume
// range it answers (max, min, step; none: no volume) and, for feature units,
// the channel count of its mute.
struct EntityRow
{
    ULONG id;
    ULONG subtype;
    ULONG nodeTag;
    std::vector<ULONG> nodeTypes;
    std::optional<std::array<LONG, 3>> volumeRange = std::nullopt;
    ULONG muteChannels = 0;
};

constexpr ULONG IT = UAC1_INPUT_TERMINAL, OT = UAC1_OUTPUT_TERMINAL, MU = UAC1_MIXER_UNIT, SU = UAC1_SELECTOR_UNIT,
                FU = UAC1_FEATURE_UNIT;
const std::array<LONG, 3> kTableVolume = {0, -33 * kDb, kDb / 8};
const std::array<LONG, 3> kBoost = {33 * kDb, -6 * kDb, 3 * kDb / 2};
const std::array<LONG, 3> kWideGain = {45 * kDb / 2, -36 * kDb, 3 * kDb / 2};
const std::array<LONG, 3> k4126Volume = {0, -37 * kDb, kDb};
const std::array<LONG, 3> k4126Gain = {45 * kDb / 2, 0, 3 * kDb / 2};
const std::array<LONG, 3> k4126OffsetGain = {9 * kDb + 1, -27 * kDb / 2, 3 * kDb / 2};
const std::array<LONG, 3> kDeviceVolume = {0, -60 * kDb, kDb}; // the virtual device's own range

struct ProfileCase
{
    const char *profile;
    ULONG familyTag; // of the family object, its unit list and its entities
    std::vector<EntityRow> entities;
    std::vector<NodeView> nodes;
};

const ProfileCase kProfiles[] = {
    {"family-4110",
     kTag4110,
     {
         {1, IT, kTag2208, {UacNodeInputTerminal}},
         {9, FU, kTag2208, {UacNodeVolume, UacNodeMute}, kTableVolume, 1},
         {10, FU, kTag2208, {UacNodeVolume, UacNodeMute}, kBoost, 1}, // mute marked on two channels
         {7, IT, kTag2208, {UacNodeInputTerminal}},
         {12, FU, kTag2208, {UacNodeVolume, UacNodeMute}, kBoost, 1},
         {20, MU, kTagUa10, {UacNodeSum}},
         {13, FU, kTag2208, {UacNodeLoudness, UacNodeAgc, UacNodeVolume, UacNodeMute}, kWideGain, 1},
         {3, OT, kTag2208, {UacNodeOutputTerminal}},
         {4, IT, kTag2208, {UacNodeInputTerminal}},
         {11, FU, kTag2208, {UacNodeBass, UacNodeVolume, UacNodeMute}, kBoost, 1},
         {14, FU, kTag2208, {UacNodeVolume, UacNodeMute}, kWideGain, 1},
         {15, FU, kTagUa10, {UacNodeVolume, UacNodeMute}, kDeviceVolume, 1},
         {21, SU, kTagUa10, {UacNodeSelector}},
         {6, OT, kTag2208, {UacNodeOutputTerminal}},
     },
     {
         {0, UacNodeInputTerminal, {}},     // terminal 1
         {1, UacNodeMute, {2}},             // unit 9
         {2, UacNodeVolume, {0}},           //
         {3, UacNodeMute, {4}},             // unit 10
         {4, UacNodeVolume, {1}},           //
         {5, UacNodeInputTerminal, {}},     // terminal 7
         {6, UacNodeMute, {7}},             // unit 12
         {7, UacNodeVolume, {5}},           //
         {8, UacNodeSum, {3, 6}},           // mixer 20 of units 10 and 12
         {9, UacNodeMute, {10}},            // unit 13
         {10, UacNodeVolume, {11}},         //
         {11, UacNodeAgc, {12}},            //
         {12, UacNodeLoudness, {8}},        //
         {13, UacNodeOutputTerminal, {9}},  // terminal 3
         {14, UacNodeInputTerminal, {}},    // terminal 4
         {15, UacNodeMute, {16}},           // unit 11
         {16, UacNodeVolume, {17}},         //
         {17, UacNodeBass, {14}},           //
         {18, UacNodeMute, {19}},           // unit 14
         {19, UacNodeVolume, {15}},         //
         {20, UacNodeMute, {21}},           // unit 15
         {21, UacNodeVolume, {5}},          //
         {22, UacNodeSelector, {18, 20}},   // selector 21 of units 14 and 15
         {23, UacNodeOutputTerminal, {22}}, // terminal 6
     }},
    {"family-4126",
     kTag4126,
     {
         {1, IT, kTag4126, {UacNodeInputTerminal}},
         {9, FU, kTag4126, {UacNodeVolume, UacNodeMute}, k4126Volume, 1},
         {7, IT, kTag4126, {UacNodeInputTerminal}},
         {13, FU, kTag4126, {UacNodeLoudness, UacNodeAgc, UacNodeVolume, UacNodeMute}, k4126OffsetGain, 1},
         {20, MU, kTagUa10, {UacNodeSum}},
         {10, FU, kTag4126, {UacNodeBass, UacNodeVolume, UacNodeMute}, k4126Gain, 1},
         {3, OT, kTag4126, {UacNodeOutputTerminal}},
         {4, IT, kTag4126, {UacNodeInputTerminal}},
         {15, FU, kTagUa10, {UacNodeVolume, UacNodeMute}, kDeviceVolume, 1},
         {21, SU, kTagUa10, {UacNodeSelector}},
         {6, OT, kTag4126, {UacNodeOutputTerminal}},
     },
     {
         {0, UacNodeInputTerminal, {}},     // terminal 1
         {1, UacNodeMute, {2}},             // unit 9
         {2, UacNodeVolume, {0}},           //
         {3, UacNodeInputTerminal, {}},     // terminal 7
         {4, UacNodeMute, {5}},             // unit 13
         {5, UacNodeVolume, {6}},           //
         {6, UacNodeAgc, {7}},              //
         {7, UacNodeLoudness, {3}},         //
         {8, UacNodeSum, {1, 4}},           // mixer 20 of units 9 and 13
         {9, UacNodeMute, {10}},            // unit 10
         {10, UacNodeVolume, {11}},         //
         {11, UacNodeBass, {8}},            //
         {12, UacNodeOutputTerminal, {9}},  // terminal 3
         {13, UacNodeInputTerminal, {}},    // terminal 4
         {14, UacNodeMute, {15}},           // unit 15
         {15, UacNodeVolume, {13}},         //
         {16, UacNodeSelector, {14, 4}},    // selector 21 of units 15 and 13
         {17, UacNodeOutputTerminal, {16}}, // terminal 6
     }},
    {"family-4126-1b1c",
     kTag4126,
     {
         {1, IT, kTag4126, {UacNodeInputTerminal}},
         {9, FU, kTag4126, {UacNodeVolume, UacNodeMute}, k4126Volume, 1},
         {6, OT, kTag4126, {UacNodeOutputTerminal}},
         {16, OT, kTag4126, {UacNodeOutputTerminal}},
         {4, IT, kTag4126, {UacNodeInputTerminal}},
         {13, FU, kTag4126, {UacNodeVolume, UacNodeMute}, k4126OffsetGain, 1},
         {17, OT, kTag4126, {UacNodeOutputTerminal}},
     },
     {
         {0, UacNodeInputTerminal, {}},
         {1, UacNodeMute, {2}},
         {2, UacNodeVolume, {0}},
         {3, UacNodeOutputTerminal, {1}},
         {4, UacNodeOutputTerminal, {1}},
         {5, UacNodeInputTerminal, {}},
         {6, UacNodeMute, {7}},
         {7, UacNodeVolume, {5}},
         {8, UacNodeOutputTerminal, {6}},
     }},
};

class ChipFamilyParse : public ChipFamilyFixture
{
};

// Each profile started through the PnP manager: every entity of the class
// its family's table gives, allocated with the family's tag, its nodes with
// the class's tag; the counts of live blocks per tag are those of the
// objects; the graph is wired as the descriptors say. The fixture's end
// removes the device and checks that the pool is empty.
TEST_F(ChipFamilyParse, ClassTablesThroughTheFullStart)
{
    for (const ProfileCase &c : kProfiles)
    {
        SCOPED_TRACE(c.profile);
        PlugProfile(c.profile);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(Nodes(), c.nodes);
        std::vector<CUacEntity *> entities = Entities();
        ASSERT_EQ(entities.size(), c.entities.size());
        std::map<ULONG, size_t> nodesByTag;
        for (size_t i = 0; i < entities.size(); ++i)
        {
            const EntityRow &row = c.entities[i];
            CUacEntity *e = entities[i];
            SCOPED_TRACE("entity " + std::to_string(row.id));
            EXPECT_EQ(e->AsUnit()->GetId(), row.id);
            EXPECT_EQ(e->AsUnit()->GetNodeType(), row.subtype);
            EXPECT_EQ(standin::verifier::TagText(BlockTag(e)), standin::verifier::TagText(c.familyTag));
            std::vector<ULONG> types;
            for (IUacUnit *n : EntityNodes(e))
            {
                types.push_back(n->GetNodeType());
                EXPECT_EQ(standin::verifier::TagText(BlockTag(n)), standin::verifier::TagText(row.nodeTag));
                ++nodesByTag[row.nodeTag];
            }
            EXPECT_EQ(types, row.nodeTypes);
            if (row.subtype != FU)
                continue;
            auto *levels = EntityAs<IUnitLevelRequests>(row.id, IID_IUnitLevelRequests);
            auto *switches = EntityAs<IUnitBooleanRequests>(row.id, IID_IUnitBooleanRequests);
            ASSERT_TRUE(levels && switches);
            std::array<LONG, 3> range{};
            ASSERT_EQ(levels->GetLevelRange(FU_VOLUME, &range[0], &range[1], &range[2]), STATUS_SUCCESS);
            EXPECT_EQ(range, *row.volumeRange);
            ULONG count = 0;
            EXPECT_EQ(switches->GetChannelCount(FU_MUTE, &count), STATUS_SUCCESS);
            EXPECT_EQ(count, row.muteChannels);
        }
        // The family object and its unit list, the entities, the nodes.
        EXPECT_EQ(standin::verifier::LiveBlockCount(c.familyTag),
                  2 + entities.size() + (c.familyTag == kTag4126 ? nodesByTag[kTag4126] : 0));
        if (c.familyTag == kTag4110)
            EXPECT_EQ(standin::verifier::LiveBlockCount(kTag2208), nodesByTag[kTag2208]);
        EXPECT_EQ(standin::verifier::LiveBlockCount(kTagUa10), nodesByTag[kTagUa10]);
        TearDown();
        port.reset();
    }
}

// The vendor control map is read of the generic feature unit alone: no
// family unit is asked for memory, and no other vendor or memory request
// reaches the device.
TEST_F(ChipFamilyParse, OnlyTheGenericUnitReadsAVendorControlMap)
{
    for (const char *profile : {"family-4110", "family-4126"})
    {
        SCOPED_TRACE(profile);
        PlugProfile(profile);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        std::vector<std::string> memory;
        // The start's requests: the status thread's first pass over the
        // units begins after the AudioControl interface's selection.
        std::vector<testbed::RequestLogEntry> start;
        for (const auto &e : device->Log())
        {
            if (e.setup.bmRequestType == 0x01 && e.setup.bRequest == USB_REQUEST_SET_INTERFACE && e.setup.wIndex == 0)
                break;
            if ((e.setup.bmRequestType & 0x60) != 0 && (e.setup.bmRequestType & 0x1F) == 1)
                start.push_back(e);
        }
        for (const auto &e : start)
        {
            EXPECT_EQ(e.setup.bmRequestType & 0x60, 0x20) << testbed::Describe(e); // class requests only
            if (e.setup.bRequest == UAC1_GET_MEM)
                memory.push_back(testbed::Describe(e));
        }
        EXPECT_EQ(memory, std::vector<std::string>{"A1 85 0010 0F00 0002 STALL"});
        TearDown();
        port.reset();
    }
}

// Terminals make their one node without a request to the device. The output
// terminal answers output type 0 and no types; its node has the kind of its
// terminal type (0 for USB streaming) and the render record of that kind,
// and no jacks. The input terminal's node reports the UAC1 terminal's kind
// and carries the capture record of the endpoint kind, which differ for some
// types (kept as designed: the pin category follows the node's kind).
TEST_F(ChipFamilyParse, TerminalsAskNothingAndTakeTheKindsOfTheirTypes)
{
    struct Terminal
    {
        uint8_t id;
        bool output;
        uint16_t type;
        ULONG nodeKind;
        ULONG recordKind;
    };
    const Terminal terminals[] = {
        {1, false, 0x0101, EndpointStream, EndpointLine},
        {2, false, 0x0202, EndpointMic, EndpointDesktopMic},
        {3, false, 0x0302, EndpointAux, EndpointHeadphones},
        {4, false, 0x0601, EndpointAux, EndpointLine},
        {5, false, 0x0401, EndpointHandset, EndpointHandset},
        {11, true, 0x0101, EndpointStream, EndpointStream},
        {12, true, 0x0301, EndpointSpeaker, EndpointSpeaker},
        {13, true, 0x0302, EndpointHeadphones, EndpointHeadphones},
        {14, true, 0x0603, EndpointLine, EndpointLine},
        {15, true, 0x0605, EndpointSpdif, EndpointSpdif},
        {16, true, 0x0402, EndpointHeadset, EndpointHeadset},
        {17, true, 0x0201, EndpointSpeaker, EndpointSpeaker},
    };
    auto ac = [&](ConfigBuilder &b) {
        for (const Terminal &t : terminals)
            if (t.output)
                b.OutputTerminal(t.id, t.type, 1);
            else
                b.InputTerminal(t.id, t.type, 2);
    };
    auto savedTypeName = [](ULONG id) {
        char text[16];
        snprintf(text, sizeof text, "UACUnit%02u", (unsigned)id);
        return std::u16string(text, text + strlen(text));
    };
    for (const std::u16string code : {u"4110", u"4126"})
    {
        SCOPED_TRACE(std::string(code.begin(), code.end()));
        ASSERT_EQ(PlugAndInit(code + u"-T", ac), STATUS_SUCCESS);
        EXPECT_TRUE(AcRequests().empty()) << testbed::Describe(AcRequests().front());
        ULONG tag = code == u"4110" ? kTag2208 : kTag4126;
        for (const Terminal &t : terminals)
        {
            SCOPED_TRACE(t.id);
            CUacEntity *e = Entity(t.id);
            ASSERT_NE(e, nullptr);
            auto nodes = EntityNodes(e);
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(BlockTag(nodes[0]), tag);
            auto *entityInfo = EntityAs<ITerminalInfo>(t.id, IID_ITerminalInfo);
            ITerminalInfo *nodeInfo = NodeAs<ITerminalInfo>(nodes[0]->GetId(), IID_ITerminalInfo);
            ASSERT_TRUE(entityInfo && nodeInfo);
            ULONG kind = 99, count = 99, types[5] = {};
            EXPECT_EQ(nodeInfo->GetKind(&kind), STATUS_SUCCESS);
            EXPECT_EQ(kind, t.nodeKind);
            EXPECT_EQ(nodeInfo->GetTypeCount(&count), STATUS_SUCCESS);
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(nodeInfo->GetTypes(types), STATUS_SUCCESS);
            EXPECT_EQ(types[0], t.nodeKind);
            EXPECT_EQ(nodeInfo->GetJackCount(&count, 0), STATUS_SUCCESS);
            EXPECT_EQ(count, 0u);
            EndpointCaps record{}, expected{};
            ASSERT_EQ(nodeInfo->GetTerminalRecord(&record), STATUS_SUCCESS);
            ChipFamily()->QueryEndpointCaps(t.output ? STREAM_DIRECTION_RENDER : STREAM_DIRECTION_CAPTURE, t.recordKind,
                                            &expected);
            EXPECT_EQ(memcmp(&record, &expected, sizeof(record)), 0);
            if (t.output)
            {
                EXPECT_EQ(nodes[0]->GetNodeType(), (ULONG)UacNodeOutputTerminal);
                EXPECT_EQ(entityInfo->GetKind(&kind), STATUS_SUCCESS);
                EXPECT_EQ(kind, 0u);
                EXPECT_EQ(entityInfo->GetTypeCount(&count), STATUS_SUCCESS);
                EXPECT_EQ(count, 0u);
            }
        }
        // No "UACUnit%02d" was read into being, nor written.
        for (const Terminal &t : terminals)
            EXPECT_FALSE(Saved<ULONG>(savedTypeName(t.id))) << (int)t.id;
        TearDown();
        port.reset();
    }
}

// A status message for a family output terminal: the device is asked for
// its current output type, once, and nothing changes (no type, no saved
// value, no node refreshed); a failing request is returned.
TEST_F(ChipFamilyParse, OutputTerminalChangeAsksTheDeviceOnceAndChangesNothing)
{
    PlugProfile("family-4110");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IUacEntity *terminal = static_cast<IUacEntity *>(Entity(3)->AsUnit());
    // The device reports headphones.
    device->Registers()[testbed::VirtualDevice::RegisterKey(0x0800, 0x0300)] = {0x02, 0x03};
    device->ClearLog();
    ULONG nodeId = 77;
    EXPECT_EQ(terminal->OnControlChanged(0, 0, &nodeId), STATUS_SUCCESS);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"C1 81 0800 0300 0002 < 02 03"});
    EXPECT_EQ(nodeId, 77u);
    ULONG kind = 99, count = 99;
    auto *info = EntityAs<ITerminalInfo>(3, IID_ITerminalInfo);
    EXPECT_EQ(info->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(info->GetTypeCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(Saved<ULONG>(u"UACUnit03"));
    auto *node = NodeAs<ITerminalInfo>(13, IID_ITerminalInfo);
    EXPECT_EQ(node->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, (ULONG)EndpointSpeaker);

    device->Registers().clear(); // the request stalls
    device->ClearLog();
    EXPECT_FALSE(NT_SUCCESS(terminal->OnControlChanged(0, 0, &nodeId)));
    EXPECT_EQ(LogLines(), std::vector<std::string>{"C1 81 0800 0300 0002 STALL"});
}

// Vendor 0x1B1C, family 4126: output terminal 6 of type speaker becomes
// headphones in the descriptor every reader sees; terminal 16 (the generic
// walk's terminal) stays a speaker. Another vendor, or the family 4110, keeps
// terminal 6 a speaker.
TEST_F(ChipFamilyParse, Vendor1B1CTerminal6BecomesHeadphonesInFamily4126Only)
{
    struct Case
    {
        const char16_t *code;
        uint16_t vendor;
        uint16_t product;
        uint16_t type6;
        ULONG kind6;
    } cases[] = {
        {u"4126-HS", 0x1B1C, 0x0A06, 0x0302, EndpointHeadphones},
        {u"4126-HS", 0x1B1C, 0x0A04, 0x0302, EndpointHeadphones}, // any product of the vendor
        {u"4126-HS", 0x1209, 0x0A06, 0x0301, EndpointSpeaker},
        {u"4110-HS", 0x1B1C, 0x0A06, 0x0301, EndpointSpeaker},
    };
    auto ac = [](ConfigBuilder &b) {
        b.InputTerminal(1, 0x0101, 2)
            .OutputTerminal(6, 0x0301, 1)
            .OutputTerminal(16, 0x0301, 1)
            .OutputTerminal(64, 0x0302, 1);
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product << " "
                                        << std::string(c.code, c.code + 4));
        ASSERT_EQ(PlugAndInit(c.code, ac, c.vendor, c.product), STATUS_SUCCESS);
        for (auto [id, type, kind] :
             {std::tuple<ULONG, uint16_t, ULONG>{6, c.type6, c.kind6}, {16, 0x0301, EndpointSpeaker}})
        {
            CUacEntity *e = Entity(id);
            ASSERT_NE(e, nullptr);
            const UCHAR *d = e->GetDescriptor();
            EXPECT_EQ(d[4] | d[5] << 8, type) << id;
            ULONG nodeKind = 99;
            NodeAs<ITerminalInfo>(EntityNodes(e)[0]->GetId(), IID_ITerminalInfo)->GetKind(&nodeKind);
            EXPECT_EQ(nodeKind, kind) << id;
        }
        TearDown();
        port.reset();
    }
}
} // namespace
} // namespace ctltest
