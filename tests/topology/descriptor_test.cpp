// The topology filter's descriptor as the host reads it: pin and node order,
// node types and names, categories, the exact connection list, registry pin
// names, failures that stop the device's start, and device graphs that loop.
#include "topo_fixture.h"

#include <functional>
#include <tuple>

namespace topotest
{
namespace
{
constexpr ULONG F = KSFILTER_NODE;

std::string Text(const GUID &g)
{
    char b[64];
    snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1]);
    return b;
}

const PCFILTER_DESCRIPTOR *Descriptor()
{
    PMINIPORTTOPOLOGY m = nullptr;
    if (!StartedMiniport() ||
        !NT_SUCCESS(StartedMiniport()->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID *>(&m))))
        return nullptr;
    PPCFILTER_DESCRIPTOR d = nullptr;
    m->GetDescription(&d);
    m->Release();
    return d;
}

class Descriptors : public Topology
{
};

// Stream IT 0 -> volume 2 -> mute 1 -> speaker OT 3, the same chain also to
// headphones OT 9; mic IT 4 -> volume 5 -> selector 6 (inputs 5 and the
// Stream IT 0) -> Stream OT 7; clock 8; line OT 10 straight from the mic IT.
TEST_F(Descriptors, SmallGraphGivesPinsNodesAndConnectionsInBuildOrder)
{
    Add<Terminal>(0, false, EndpointStream);
    Add<Boolean>(1, UacNodeMute, std::vector<ULONG>{2});
    Add<Level>(2, UacNodeVolume, std::vector<ULONG>{0});
    Add<Terminal>(3, true, EndpointSpeaker, std::vector<ULONG>{1});
    Add<Terminal>(4, false, EndpointMic);
    Add<Level>(5, UacNodeVolume, std::vector<ULONG>{4}, 1);
    Add<Selector>(6, std::vector<ULONG>{5, 0});
    Add<Terminal>(7, true, EndpointStream, std::vector<ULONG>{6});
    Add<Unit>(8, UacNodeClock, std::vector<ULONG>{});
    Add<Terminal>(9, true, EndpointHeadphones, std::vector<ULONG>{1});
    Add<Terminal>(10, true, EndpointLine, std::vector<ULONG>{4});
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    host::FilterTopology t = host::AudioStack::Enumerate(filter);
    EXPECT_TRUE(t.problems.empty()) << t.problems.front();
    ASSERT_EQ(t.categories.size(), 3u);
    EXPECT_EQ(t.categories[0], KSCATEGORY_AUDIO);
    EXPECT_EQ(t.categories[1], KSCATEGORY_TOPOLOGY);
    EXPECT_EQ(t.categories[2], (GUID{0xFFF3D7DF, 0xF0E0, 0x420A, {0xBD, 0xA5, 0xAE, 0x44, 0x07, 0xC8, 0x9C, 0x72}}));

    // Pins: Stream terminals last first (7, 0), then 3, 4, 9, 10.
    struct PinRow
    {
        ULONG flow;
        GUID category;
    };
    const PinRow pins[] = {
        {KSPIN_DATAFLOW_OUT, KSCATEGORY_AUDIO},      {KSPIN_DATAFLOW_IN, KSCATEGORY_AUDIO},
        {KSPIN_DATAFLOW_OUT, KSNODETYPE_SPEAKER},    {KSPIN_DATAFLOW_IN, KSNODETYPE_MICROPHONE},
        {KSPIN_DATAFLOW_OUT, KSNODETYPE_HEADPHONES}, {KSPIN_DATAFLOW_OUT, KSNODETYPE_LINE_CONNECTOR}};
    ASSERT_EQ(t.pins.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(t.pins[i].dataFlow, pins[i].flow) << "pin " << i;
        EXPECT_EQ(t.pins[i].category, pins[i].category) << "pin " << i << " " << Text(t.pins[i].category);
        EXPECT_EQ(t.pins[i].communication, (ULONG)KSPIN_COMMUNICATION_NONE);
        EXPECT_EQ(t.pins[i].instances.PossibleCount, 0u);
        ASSERT_EQ(t.pins[i].dataRanges.size(), 1u);
        KSDATARANGE r;
        memcpy(&r, t.pins[i].dataRanges[0].data(), sizeof r);
        EXPECT_EQ(r.FormatSize, 64u);
        EXPECT_EQ(r.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(r.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
        EXPECT_EQ(r.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
    }

    // Nodes: the last control first: selector 6 (two inputs: MUX), volume 5,
    // volume 2, mute 1; the clock has no node.
    ASSERT_EQ(t.nodeTypes.size(), 4u);
    EXPECT_EQ(t.nodeTypes[0], KSNODETYPE_MUX);
    EXPECT_EQ(t.nodeTypes[1], KSNODETYPE_VOLUME);
    EXPECT_EQ(t.nodeTypes[2], KSNODETYPE_VOLUME);
    EXPECT_EQ(t.nodeTypes[3], KSNODETYPE_MUTE);

    // Walking the output pins in pin order; each new connection goes to the
    // head, a repeated one (headphones share the speaker chain) is dropped.
    const KSTOPOLOGY_CONNECTION expected[] = {
        {F, 3, F, 5}, // line OT <- mic IT
        {3, 0, F, 4}, // headphones <- mute
        {3, 0, F, 2}, // speaker <- mute
        {2, 0, 3, 1}, // mute <- volume 2
        {F, 1, 2, 1}, // volume 2 <- Stream IT
        {0, 0, F, 0}, // Stream OT <- selector
        {F, 1, 0, 2}, // selector input 2 <- Stream IT
        {1, 0, 0, 1}, // selector input 1 <- volume 5
        {F, 3, 1, 1}, // volume 5 <- mic IT
    };
    ASSERT_EQ(t.connections.size(), RTL_NUMBER_OF(expected));
    for (size_t i = 0; i < RTL_NUMBER_OF(expected); ++i)
        EXPECT_TRUE(t.connections[i] == expected[i])
            << "connection " << i << ": " << t.connections[i].FromNode << "/" << t.connections[i].FromNodePin << " -> "
            << t.connections[i].ToNode << "/" << t.connections[i].ToNodePin;

    // The bridge mapping of the wave side: control id to pin index.
    ISubdeviceInfo *info = Info();
    ASSERT_NE(info, nullptr);
    for (auto [id, pin] : {std::pair<ULONG, ULONG>{7, 0}, {0, 1}, {3, 2}, {4, 3}, {9, 4}, {10, 5}})
    {
        ULONG v = id;
        EXPECT_EQ(info->MapBridgeTerminal(&v), STATUS_SUCCESS);
        EXPECT_EQ(v, pin) << "id " << id;
    }
    ULONG v = 2; // a volume, no pin
    EXPECT_EQ(info->MapBridgeTerminal(&v), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(v, 0u);
    PWSTR name = nullptr;
    EXPECT_EQ(info->GetName(&name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"GlobalTopo");
    EXPECT_EQ(info->GetName(nullptr), STATUS_INVALID_PARAMETER);
    info->Release();
}

// Node types to KS node types, names and automation: one row per type.
TEST_F(Descriptors, EveryNodeTypeMapsToItsKsNodeNameAndTable)
{
    const GUID vendorName = {0xAC02E636, 0xCB62, 0x42EF, {0xA9, 0x7C, 0x5F, 0x4C, 0x1C, 0xDF, 0xEC, 0x13}};
    struct Row
    {
        ULONG type;
        GUID ksType;
        const GUID *name;
        const PCAUTOMATION_TABLE *table;
    };
    const Row rows[] = {
        {UacNodeMute, KSNODETYPE_MUTE, nullptr, &AutomationMute},
        {UacNodeVolume, KSNODETYPE_VOLUME, nullptr, &AutomationVolume},
        {UacNodeSum, KSNODETYPE_SUM, nullptr, nullptr},
        {UacNodeAgc, KSNODETYPE_AGC, nullptr, &AutomationAgc},
        {UacNodeLoudness, KSNODETYPE_LOUDNESS, nullptr, &AutomationLoudness},
        {UacNodeInputGainPad, KSNODETYPE_DEV_SPECIFIC, &NODEFUNC_INPUT_GAIN_PAD, &AutomationPrivateNode},
        {UacNodeBass, KSNODETYPE_TONE, &KSAUDFNAME_BASS, &AutomationTone},
        {UacNodeMid, KSNODETYPE_TONE, &KSAUDFNAME_MIDRANGE, &AutomationTone},
        {UacNodeTreble, KSNODETYPE_TONE, &KSAUDFNAME_TREBLE, &AutomationTone},
        {UacNodeOutputSelect, KSNODETYPE_DEV_SPECIFIC, &NODEFUNC_OUTPUT_SELECT, &AutomationOutputSelect},
        {15, KSNODETYPE_DEV_SPECIFIC, &NODEFUNC_CAPTURE_EXTENSION, &AutomationPrivateNode},
        {16, KSNODETYPE_VOLUME, &NODENAME_LEVEL_16, &AutomationVolume},
        {17, KSNODETYPE_DEV_SPECIFIC, &NODEFUNC_RANGED_VALUE, &AutomationPrivateNode},
        {UacNodeVendorSwitch, KSNODETYPE_DEV_SPECIFIC, &NODEFUNC_VENDOR_SWITCH, &AutomationPrivateNode},
        {19, KSNODETYPE_DEV_SPECIFIC, &NODEFUNC_VENDOR_SWITCH, &AutomationPrivateNode},
        {20, KSNODETYPE_DEV_SPECIFIC, &PROPSETID_NodeExtension, &AutomationNodeExtension},
        {UacNodeDeviceSwitch, KSNODETYPE_DEV_SPECIFIC, &NODEFUNC_DEVICE_SWITCH, &AutomationPrivateNode},
        {UacNodeVendor, KSNODETYPE_DEV_SPECIFIC, &vendorName, &AutomationVendorNode},
    };
    // A chain IT 0 -> row 0 -> row 1 -> ... -> OT, ids in control order.
    Add<Terminal>(0, false, EndpointStream);
    ULONG id = 1;
    for (const Row &r : rows)
    {
        std::vector<ULONG> src{id - 1};
        if (r.type == UacNodeVendor)
            Add<Vendor>(id, src, vendorName);
        else
            Add<Unit>(id, r.type, src);
        ++id;
    }
    Add<Selector>(id, std::vector<ULONG>{id - 1}); // one source: device specific
    ++id;
    Add<Terminal>(id, true, EndpointSpeaker, std::vector<ULONG>{id - 1});
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    const PCFILTER_DESCRIPTOR *d = Descriptor();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->NodeCount, RTL_NUMBER_OF(rows) + 1);
    // Node 0 is the single-input selector.
    EXPECT_EQ(*d->Nodes[0].Type, KSNODETYPE_DEV_SPECIFIC);
    ASSERT_NE(d->Nodes[0].Name, nullptr);
    EXPECT_EQ(*d->Nodes[0].Name, KSNODETYPE_DEV_SPECIFIC);
    EXPECT_EQ(d->Nodes[0].AutomationTable, &AutomationDevSpecific);
    for (size_t i = 0; i < RTL_NUMBER_OF(rows); ++i)
    {
        const PCNODE_DESCRIPTOR &n = d->Nodes[RTL_NUMBER_OF(rows) - i];
        SCOPED_TRACE("node type " + std::to_string(rows[i].type));
        EXPECT_EQ(n.Flags, 0u);
        EXPECT_EQ(*n.Type, rows[i].ksType);
        EXPECT_EQ(n.AutomationTable, rows[i].table);
        if (rows[i].name)
        {
            ASSERT_NE(n.Name, nullptr);
            EXPECT_EQ(*n.Name, *rows[i].name);
        }
        else
            EXPECT_EQ(n.Name, nullptr);
    }
    host::FilterTopology t = host::AudioStack::Enumerate(filter);
    EXPECT_TRUE(t.problems.empty()) << t.problems.front();
    EXPECT_EQ(t.connections.size(), RTL_NUMBER_OF(rows) + 2); // pin, rows, selector, pin
}

// A failed build stops the start: no topology filter is published.
TEST_F(Descriptors, BuildFailuresStopTheStartWithTheirStatus)
{
    struct Case
    {
        const char *what;
        NTSTATUS status;
        std::function<void(Descriptors *)> add;
    };
    const Case cases[] = {
        {"node type 14", STATUS_INVALID_PARAMETER, [](Descriptors *t) { t->Add<Unit>(1, 14, std::vector<ULONG>{0}); }},
        {"node type 21", STATUS_INVALID_PARAMETER, [](Descriptors *t) { t->Add<Unit>(1, 21, std::vector<ULONG>{0}); }},
        {"node type 24", STATUS_INVALID_PARAMETER, [](Descriptors *t) { t->Add<Unit>(1, 24, std::vector<ULONG>{0}); }},
        {"terminal kind 18", STATUS_INVALID_PARAMETER,
         [](Descriptors *t) { t->Add<Terminal>(1, false, EndpointRecording); }},
        {"source naming nothing", STATUS_UNSUCCESSFUL,
         [](Descriptors *t) { t->Add<Level>(1, UacNodeVolume, std::vector<ULONG>{42}); }},
        {"vendor node without its interface", STATUS_INVALID_PARAMETER,
         [](Descriptors *t) { t->Add<Vendor>(1, std::vector<ULONG>{0}, GUID{})->answersVendor = false; }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Add<Terminal>(0, false, EndpointStream);
        c.add(this);
        Add<Terminal>(2, true, EndpointSpeaker, std::vector<ULONG>{1});
        EXPECT_EQ(Start(), c.status);
        EXPECT_TRUE(host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY).empty());
        TearDown();
    }

    // No output terminal at all.
    Add<Terminal>(0, false, EndpointStream);
    Add<Level>(1, UacNodeVolume, std::vector<ULONG>{0});
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY).empty());
}

// Two units naming each other as sources (device input): the build ends and
// each connection is listed once.
TEST_F(Descriptors, CyclicDeviceGraphTerminates)
{
    Add<Terminal>(0, false, EndpointStream);
    Add<Level>(1, UacNodeVolume, std::vector<ULONG>{2});
    Add<Selector>(2, std::vector<ULONG>{1, 0});
    Add<Terminal>(3, true, EndpointSpeaker, std::vector<ULONG>{1});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Nodes: selector 2 -> 0, volume 1 -> 1. Pins: Stream IT 0, speaker 1.
    host::FilterTopology t = host::AudioStack::Enumerate(filter);
    const KSTOPOLOGY_CONNECTION expected[] = {
        {1, 0, F, 1}, // speaker <- volume
        {0, 0, 1, 1}, // volume <- selector
        {F, 0, 0, 2}, // selector input 2 <- Stream IT
        {1, 0, 0, 1}, // selector input 1 <- volume (the loop)
    };
    ASSERT_EQ(t.connections.size(), RTL_NUMBER_OF(expected));
    for (size_t i = 0; i < RTL_NUMBER_OF(expected); ++i)
        EXPECT_TRUE(t.connections[i] == expected[i]) << "connection " << i;
}

// An output terminal that reports no source gets no connection; the device
// still starts.
TEST_F(Descriptors, OutputTerminalWithoutSourceIsLeftUnconnected)
{
    Add<Terminal>(0, false, EndpointStream);
    Add<Terminal>(1, true, EndpointSpeaker);
    Add<Terminal>(2, true, EndpointHeadphones, std::vector<ULONG>{0});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    host::FilterTopology t = host::AudioStack::Enumerate(filter);
    ASSERT_EQ(t.connections.size(), 1u);
    EXPECT_TRUE(t.connections[0] == (KSTOPOLOGY_CONNECTION{F, 0, F, 2}));
}

// Registry names of S/PDIF and line-in pins, each pin its own; names that
// depend on the system version; two vendor nodes with their own names.
TEST_F(Descriptors, PinAndNodeNamesEachHaveTheirOwnSlot)
{
    const GUID inA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID inB = {0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}};
    const GUID lineName = {0x77777777, 0x8888, 0x9999, {9, 9, 9, 9, 9, 9, 9, 9}};
    const GUID delayName = {0xAC02E636, 0xCB62, 0x42EF, {0xA9, 0x7C, 0x5F, 0x4C, 0x1C, 0xDF, 0xEC, 0x13}};
    const GUID hpName = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
    Add<Terminal>(0, false, EndpointStream);                      // pin 0
    Add<Terminal>(1, false, EndpointSpdif);                       // pin 1
    Add<Terminal>(2, false, EndpointSpdif);                       // pin 2
    Add<Terminal>(3, false, EndpointLine);                        // pin 3
    Add<Terminal>(4, true, EndpointSpdif, std::vector<ULONG>{0}); // pin 4: no stored name
    Add<Terminal>(5, false, EndpointAux);                         // pin 5
    Add<Terminal>(6, false, EndpointStereoMix);                   // pin 6
    Add<Vendor>(7, std::vector<ULONG>{0}, delayName);
    Add<Vendor>(8, std::vector<ULONG>{7}, hpName);
    Add<Terminal>(9, true, EndpointHeadphones, std::vector<ULONG>{8}); // pin 7
    Add<Terminal>(10, true, EndpointLine, std::vector<ULONG>{3});      // pin 8: line out, no name

    std::u16string settings = standin::DriverKeyPath(bus.pdo) + u"\\Settings";
    auto put = [&](const std::u16string &name, const GUID &g, size_t bytesStored = sizeof(GUID)) {
        std::vector<uint8_t> bytes(bytesStored);
        memcpy(bytes.data(), &g, bytesStored);
        ASSERT_TRUE(standin::registry::CreateKey(settings));
        ASSERT_TRUE(standin::registry::SetValue(settings, name, REG_BINARY, bytes));
    };
    put(u"SpdifInName_01", inA);
    put(u"SpdifInName_02", inB, 8); // a short value fills the front of an otherwise zero name
    put(u"LineInName_03", lineName);
    put(u"LineInName_08", inA); // an output line pin has no registry name
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    const PCFILTER_DESCRIPTOR *d = Descriptor();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->PinCount, 9u);
    auto name = [&](ULONG pin) { return d->Pins[pin].KsPinDescriptor.Name; };
    EXPECT_EQ(name(0), nullptr);
    ASSERT_NE(name(1), nullptr);
    EXPECT_EQ(*name(1), inA);
    ASSERT_NE(name(2), nullptr);
    const GUID inBFront = {inB.Data1, inB.Data2, inB.Data3, {0}};
    EXPECT_EQ(*name(2), inBFront);
    ASSERT_NE(name(3), nullptr);
    EXPECT_EQ(*name(3), lineName);
    ASSERT_NE(name(4), nullptr);
    EXPECT_EQ(*name(4), PINNAME_SPDIF_OUT);
    ASSERT_NE(name(5), nullptr);
    EXPECT_EQ(*name(5), PINNAME_AUX);
    ASSERT_NE(name(6), nullptr);
    EXPECT_EQ(*name(6), PINNAME_OTHER);
    EXPECT_EQ(*d->Pins[6].KsPinDescriptor.Category, KSNODETYPE_ANALOG_CONNECTOR);
    EXPECT_EQ(name(8), nullptr);
    // Nodes: headphone node 8 first, then the delay node 7.
    ASSERT_EQ(d->NodeCount, 2u);
    EXPECT_EQ(*d->Nodes[0].Name, hpName);
    EXPECT_EQ(*d->Nodes[1].Name, delayName);
    // The host reads the same names.
    GUID g{};
    EXPECT_EQ(Pin(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, 2, KSPROPERTY_TYPE_GET, &g, sizeof g).status, STATUS_SUCCESS);
    EXPECT_EQ(g, inBFront);
}

TEST_F(Descriptors, BeforeVistaAuxHasNoNameAndStereoMixItsOldCategory)
{
    standin::SetOsVersion(0x05010000);
    Add<Terminal>(0, false, EndpointAux);
    Add<Terminal>(1, false, EndpointStereoMix);
    Add<Terminal>(2, true, EndpointSpeaker, std::vector<ULONG>{0});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR *d = Descriptor();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Pins[0].KsPinDescriptor.Name, nullptr);
    EXPECT_EQ(*d->Pins[0].KsPinDescriptor.Category, KSNODETYPE_ANALOG_CONNECTOR);
    EXPECT_EQ(d->Pins[1].KsPinDescriptor.Name, nullptr);
    EXPECT_EQ(*d->Pins[1].KsPinDescriptor.Category, KSNODETYPE_STEREO_MIX_LEGACY);
}

// The miniport before Init: no descriptor, no pins to map.
TEST_F(Descriptors, MiniportBeforeInitHasNoDescriptorAndNoPins)
{
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateTopologyMiniport(&unknown, CLSID_PortTopology, nullptr, NonPagedPool), STATUS_SUCCESS);
    PMINIPORTTOPOLOGY topology = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID *>(&topology)), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR d = nullptr;
    EXPECT_EQ(topology->GetDescription(&d), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(topology->Init(unknown, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    ISubdeviceInfo *info = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID *>(&info)), STATUS_SUCCESS);
    ULONG v = 7;
    EXPECT_EQ(info->MapBridgeTerminal(&v), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(v, 7u);
    IPowerNotify *power = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID *>(&power)), STATUS_SUCCESS);
    PVOID other = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(unknown->QueryInterface(IID_IAudioHal, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    power->Release();
    info->Release();
    topology->Release();
    EXPECT_EQ(unknown->Release(), 0u);
}
} // namespace
} // namespace topotest
