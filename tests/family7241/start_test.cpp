// Family-7241 devices started through the PnP manager, the bus and the
// virtual device: the chip variants and their capability words, the effect
// nodes that feature unit 2's vendor control map asks for, their names
// through KS, their vendor requests, the removal, and starts with one
// allocation failing or one request stalled.
#include "control/TopologyMiniport.h"
#include "fixture.h"
#include "testbed/host/audio_stack.h"

namespace f7241test
{
namespace
{
class Start7241 : public Family7241Fixture
{
  protected:
    // A start with `arm` in force, the device removed afterwards.
    NTSTATUS StartOnce(const Family7241Options &options, const std::function<void()> &arm,
                       const std::function<void()> &check = {})
    {
        return StartOnceOf([&] { Plug7241(options); }, arm, check);
    }
    // Unit 2's nodes from its input to its output: (id, type, name).
    struct UnitNode
    {
        ULONG id;
        ULONG type;
        GUID name;
        bool operator==(const UnitNode &o) const
        {
            return id == o.id && type == o.type && IsEqualGUID(name, o.name);
        }
    };
    std::vector<UnitNode> UnitNodes()
    {
        std::vector<UnitNode> v;
        CUacEntity *unit = Entity(2);
        if (!unit)
            return v;
        for (IUacUnit *n : EntityNodes(unit))
        {
            UnitNode u{n->GetId(), n->GetNodeType(), GUID{}};
            IVendorNode *vendor = nullptr;
            if (NT_SUCCESS(n->QueryInterface(IID_IVendorNode, reinterpret_cast<PVOID *>(&vendor))))
            {
                vendor->GetNameGuid(&u.name);
                vendor->Release();
            }
            v.push_back(u);
        }
        return v;
    }
};

TEST_F(Start7241, ChipVariantsAndIdentitiesStartWithTheirCapabilityWords)
{
    struct Case
    {
        const char *name;
        uint8_t variant;
        uint16_t vendor, product;
        ULONG caps, caps2, flags;
    } cases[] = {
        {"variant 6", 6, 0x1209, 0x0A72, 0x3E1084, 0, 0x41},
        {"variant 5", 5, 0x1209, 0x0A72, 0x20006, 8, 0},
        {"variant 6 of 0x17EF:0x6073", 6, 0x17EF, 0x6073, 0x3E0084, 0, 0x41},
        {"variant 5 of 0x17EF:0x6073", 0x35, 0x17EF, 0x6073, 0x20006, 8, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Family7241Options o;
        o.variant = c.variant;
        o.vendor = c.vendor;
        o.product = c.product;
        Plug7241(o);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_STREQ(static_cast<CUsbAudioDevice *>(hal)->GetFamilyName(), "C7241Device");
        EndpointCaps caps{};
        ASSERT_EQ(hal->GetEndpointCaps(0, &caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.m_ulCaps, c.caps);
        EXPECT_EQ(caps.m_ulCaps2, c.caps2);
        EXPECT_EQ(caps.m_ulEndpointFlags, c.flags);
        // Both effect nodes on unit 2, tagged as the family's.
        auto nodes = UnitNodes();
        ASSERT_EQ(nodes.size(), 4u);
        EXPECT_TRUE(IsEqualGUID(nodes[0].name, NAME_7241_HEADPHONE_NODE));
        EXPECT_TRUE(IsEqualGUID(nodes[1].name, NAME_7241_DELAY_NODE));
        EXPECT_EQ(BlockTag(Node(nodes[0].id)), kTag7241);
        EXPECT_EQ(BlockTag(Entity(2)), kTagUac1);
        TearDown();
        port.reset();
    }
    // A variant the chip does not have fails the start.
    Family7241Options o;
    o.variant = 3;
    Plug7241(o);
    EXPECT_NE(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Extension()->pDevice, nullptr);
}

TEST_F(Start7241, TheVendorControlMapChoosesTheEffectNodes)
{
    constexpr GUID kNoName{};
    const ULONG V = UacNodeVendor, M = UacNodeMute, L = UacNodeVolume;
    struct Case
    {
        const char *name;
        std::vector<uint16_t> map;
        uint8_t entrySize;
        bool stallMemory;
        std::vector<UnitNode> nodes; // from the unit's input to its output
    } cases[] = {
        {"139 and 140",
         {0x0C00, 0, 0},
         2,
         false,
         {{4, V, NAME_7241_HEADPHONE_NODE}, {3, V, NAME_7241_DELAY_NODE}, {2, L, kNoName}, {1, M, kNoName}}},
        {"139 only", {0x0400, 0, 0}, 2, false, {{3, V, NAME_7241_DELAY_NODE}, {2, L, kNoName}, {1, M, kNoName}}},
        {"140 only", {0x0800, 0, 0}, 2, false, {{3, V, NAME_7241_HEADPHONE_NODE}, {2, L, kNoName}, {1, M, kNoName}}},
        {"neither", {0x0300, 0, 0}, 2, false, {{2, L, kNoName}, {1, M, kNoName}}},
        {"entries of one byte", {0x0C00, 0, 0}, 1, false, {{2, L, kNoName}, {1, M, kNoName}}},
        {"GET_MEM stalls", {0x0C00, 0, 0}, 2, true, {{2, L, kNoName}, {1, M, kNoName}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Family7241Options o;
        o.vendorMap = c.map;
        o.entrySize = c.entrySize;
        o.stallMemory = c.stallMemory;
        Plug7241(o);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        auto nodes = UnitNodes();
        ASSERT_EQ(nodes.size(), c.nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i)
            EXPECT_TRUE(nodes[i] == c.nodes[i]) << i << ": id " << nodes[i].id << " type " << nodes[i].type;
        // Each node follows the one before it; the unit's input feeds the first.
        auto all = Nodes();
        for (size_t i = 1; i < nodes.size(); ++i)
            EXPECT_EQ(all[nodes[i].id].sources, std::vector<ULONG>{nodes[i - 1].id});
        EXPECT_EQ(all[nodes[0].id].sources, std::vector<ULONG>{0});
        for (auto &n : nodes)
            EXPECT_EQ(BlockTag(Node(n.id)), kTag7241);
        auto family7241 = all;
        TearDown();
        port.reset();

        // Without effect nodes the unit has what the generic UAC1 family makes of it.
        if (c.nodes.size() == 2)
        {
            testbed::DeviceDefinition def = testbed::Family7241Definition(o);
            def.strings[0x50] = u"UAC1-HS";
            Plug(std::make_shared<testbed::VirtualDevice>(def));
            ASSERT_EQ(Start(), STATUS_SUCCESS);
            EXPECT_STREQ(static_cast<CUsbAudioDevice *>(hal)->GetFamilyName(), "CUac1Device");
            EXPECT_EQ(Nodes(), family7241);
            TearDown();
            port.reset();
        }
    }
}

TEST_F(Start7241, EffectNodesAreNamedApartThroughKs)
{
    Plug7241();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PFILE_OBJECT filter = nullptr;
    for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY))
        if (f.pdo == port->Pdo())
        {
            NTSTATUS s;
            filter = host::AudioStack::OpenFilter(f.pdo, f.name, &s);
        }
    ASSERT_NE(filter, nullptr);
    host::FilterTopology t = host::AudioStack::Enumerate(filter);
    std::vector<GUID> names;
    for (ULONG node = 0; node < t.nodeTypes.size(); ++node)
    {
        if (!IsEqualGUID(t.nodeTypes[node], KSNODETYPE_DEV_SPECIFIC))
            continue;
        KSP_NODE request{{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, KSPROPERTY_TYPE_GET}, node, 0};
        GUID name{};
        ASSERT_EQ(host::AudioStack::Property(filter, &request, sizeof request, &name, sizeof name).status,
                  STATUS_SUCCESS);
        names.push_back(name);
        // The vendor node's own name property answers the same.
        GUID own{};
        ASSERT_EQ(host::AudioStack::NodeProperty(filter, PROPSETID_VendorNode, VENDORNODE_NAME, node, 0,
                                                 KSPROPERTY_TYPE_GET, &own, sizeof own)
                      .status,
                  STATUS_SUCCESS);
        EXPECT_TRUE(IsEqualGUID(own, name));
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(IsEqualGUID(names[0], NAME_7241_HEADPHONE_NODE) && IsEqualGUID(names[1], NAME_7241_DELAY_NODE));
    host::AudioStack::Close(filter);
}

TEST_F(Start7241, StatesGoToTheDeviceAndComeFromItAtTheStart)
{
    Family7241Options o;
    o.delayState = 1; // the device's own state, unless a saved one overrides it
    Plug7241(o);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto *delay = EffectNode<C7241DelayFxNode>(3);
    auto *headphone = EffectNode<C7241HeadphoneFxNode>(4);
    UCHAR state = 0xFF;
    ASSERT_EQ(static_cast<IVendorNode *>(delay)->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, 1);
    ASSERT_EQ(static_cast<IVendorNode *>(headphone)->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, 0);
    device->ClearLog();
    ASSERT_EQ(SwitchNode(headphone, true), STATUS_SUCCESS);
    ASSERT_EQ(SwitchNode(delay, false), STATUS_SUCCESS);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"41 01 8C00 0200 0001 > 01", "41 01 8B00 0200 0001 > 00"}));
    EXPECT_EQ((model->vendorControls[{2, 0x8C00}]), 1);
    EXPECT_EQ((model->vendorControls[{2, 0x8B00}]), 0);
    EXPECT_EQ(Saved<UCHAR>(u"Unit04_"), 1);
    EXPECT_EQ(Saved<UCHAR>(u"Unit03_"), 0);
}

TEST_F(Start7241, RemovalLeavesNothingInThePool)
{
    Plug7241();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto *headphone = EffectNode<C7241HeadphoneFxNode>(4);
    WAVEFORMATEXTENSIBLE f = Format(96000, 8);
    ASSERT_EQ(headphone->SetFormat(&f), STATUS_SUCCESS);
    EXPECT_GT(standin::verifier::LiveBlockCount(kTag7241), 0u);
    EXPECT_GT(standin::verifier::LiveBlockCount(kTagKvil), 0u);
    Release();
    ASSERT_EQ(pnp.Remove(port->Pdo()), STATUS_SUCCESS);
    port.reset();
    for (ULONG tag : {kTag7241, kTagKvil, kTagDohp, kTagUac1, standin::verifier::Tag("QRVP"),
                      standin::verifier::Tag("DSPS"), standin::verifier::Tag("SRCX"), standin::verifier::Tag("DSPs")})
        EXPECT_EQ(standin::verifier::LiveBlockCount(tag), 0u) << std::hex << tag;
}

// Every allocation of a clean start failing alone: the start fails cleanly
// or the device starts, maybe without some controls.
TEST_F(Start7241, EachAllocationFailingAlone)
{
    Plug7241();
    uint64_t before = standin::verifier::AllocationCount();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    uint64_t allocations = standin::verifier::AllocationCount() - before;
    TearDown();
    port.reset();
    ASSERT_GT(allocations, 50u);
    RecordProperty("allocations", (int)allocations);
    int failed = 0, started = 0;
    for (uint64_t n = 1; n <= allocations; ++n)
    {
        SCOPED_TRACE("allocation " + std::to_string(n));
        NTSTATUS status = StartOnce({}, [&] { standin::verifier::FailAllocationAfter(n); });
        failed += !NT_SUCCESS(status);
        started += NT_SUCCESS(status);
        if (HasFailure())
            return;
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(started, 0);
}

// The nodes' own allocations (buffers, chains, level processors, the
// virtualiser and the delay filter) failing: the device starts with both
// nodes, and a node without its effect passes audio through.
TEST_F(Start7241, NodesWithoutTheirEffectPassAudioThrough)
{
    int passing = 0;
    for (ULONG tag : {kTagDohp, kTagKvil, standin::verifier::Tag("QRVP"), standin::verifier::Tag("DSPS"),
                      standin::verifier::Tag("SRCX"), standin::verifier::Tag("DSPs")})
        for (int count : {1, -1})
        {
            SCOPED_TRACE(std::to_string(count) + " allocations of " + std::to_string(tag));
            Plug7241();
            standin::verifier::FailAllocationsWithTag(tag, count);
            ASSERT_EQ(Start(), STATUS_SUCCESS);
            standin::verifier::ClearInjections();
            auto *delay = EffectNode<C7241DelayFxNode>(3);
            auto *headphone = EffectNode<C7241HeadphoneFxNode>(4);
            ASSERT_TRUE(delay && headphone);
            ASSERT_EQ(static_cast<IUacUnit *>(delay)->GetNodeType(), (ULONG)UacNodeVendor);
            ASSERT_EQ(static_cast<IUacUnit *>(headphone)->GetNodeType(), (ULONG)UacNodeVendor);
            for (C7241EffectNode *node : {(C7241EffectNode *)delay, (C7241EffectNode *)headphone})
            {
                bool missing = node == delay ? delay->Filter() == nullptr : headphone->Effect() == nullptr;
                if (!missing)
                    continue;
                ++passing;
                ASSERT_EQ(SwitchNode(node, true), STATUS_SUCCESS);
                WAVEFORMATEXTENSIBLE f = Format(48000, 8);
                ASSERT_EQ(node->SetFormat(&f), STATUS_SUCCESS);
                Block b;
                for (int c = 0; c < 8; ++c)
                    for (int i = 0; i < 480; ++i)
                        b.ch[c][i] = Signal(c, i, 48000);
                Block copy = b;
                for (bool dispatch : {false, true})
                    ASSERT_EQ(Process(node, &f, b, 480, dispatch), STATUS_SUCCESS);
                for (int c = 0; c < 8; ++c)
                    EXPECT_EQ(b.ch[c], copy.ch[c]);
            }
            TearDown();
            port.reset();
        }
    EXPECT_GE(passing, 6);
}

// Every AudioControl request of a clean start stalled alone: a clean
// status or a smaller device.
TEST_F(Start7241, EachRequestStalledAlone)
{
    Plug7241();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto requests = AcRequests();
    TearDown();
    port.reset();
    ASSERT_GT(requests.size(), 5u);
    for (size_t n = 0; n < requests.size(); ++n)
    {
        SCOPED_TRACE("request " + std::to_string(n) + ": " + testbed::Describe(requests[n]));
        StartOnce(
            {}, [&] { FailRequestOnce(requests, n, std::nullopt); },
            [&] { EXPECT_TRUE(FailedAsArmed(requests, n, std::nullopt)); });
        if (HasFailure())
            return;
    }
}
} // namespace
} // namespace f7241test
