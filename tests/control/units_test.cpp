// The unit base and the control-node classes on their own: source ids,
// interface answers, selector listeners, output-select clients, the sum
// node's bypass, clock rates, vendor state and jack copies; and the entity
// operations on a parsed device.
#include "fixture.h"

namespace ctltest
{
namespace
{
// Creates a node the way the parsers do and drops it at the end.
template <class T> struct Made
{
    T *node;
    template <class... A> explicit Made(A... args) : node(new (NonPagedPool, UAC1_UNIT_POOL_TAG) T(NULL, args...))
    {
        node->AsUnit()->AddRef();
    }
    ~Made()
    {
        node->AsUnit()->Release();
    }
    T *operator->()
    {
        return node;
    }
};

// A listener and output-type client that records what it is told.
class Recorder : public IProcessorBinding, public IOutputTypeClient
{
  public:
    Recorder(std::vector<std::string> *log, std::string name, bool fail = false)
        : m_log(log), m_name(std::move(name)), m_fail(fail)
    {
    }
    STDMETHODIMP QueryInterface(REFIID, PVOID *out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return ++refs;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return --refs;
    }
    STDMETHODIMP OnSelectorChange(ULONG n, ULONG o) override
    {
        return Log("change " + std::to_string(n) + " " + std::to_string(o));
    }
    STDMETHODIMP SetSelectorPosition(ULONG p) override
    {
        return Log("position " + std::to_string(p));
    }
    STDMETHODIMP SetSelectorInput(ULONG) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetOutputType(ULONG type, PCALLBACK_OBJECT notify) override
    {
        return Log("type " + std::to_string(type) + (notify ? " notify" : " quiet"));
    }
    LONG refs = 0;

  private:
    NTSTATUS Log(const std::string &what)
    {
        m_log->push_back(m_name + " " + what);
        return m_fail ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    std::vector<std::string> *m_log;
    std::string m_name;
    bool m_fail;
};

class UnitBase : public uactest::Test
{
};

TEST_F(UnitBase, SourceIdsSetAndCopied)
{
    Made<CUacUnit> unit(7u, (ULONG)UacNodeMute);
    IUacUnit *u = unit->AsUnit();
    const ULONG ids[3] = {4, 5, 6};
    ASSERT_EQ(u->SetSourceIds(3, ids), STATUS_SUCCESS);
    struct Case
    {
        ULONG asked, copied;
    };
    for (Case c : {Case{5, 3}, Case{3, 3}, Case{2, 2}, Case{0, 0}})
    {
        ULONG out[5] = {99, 99, 99, 99, 99};
        ULONG count = c.asked;
        EXPECT_EQ(u->GetSourceIds(&count, out), STATUS_SUCCESS);
        EXPECT_EQ(count, c.copied);
        for (ULONG i = 0; i < 5; ++i)
            EXPECT_EQ(out[i], i < c.copied ? ids[i] : 99u);
    }
    ULONG count = 1, one = 0;
    EXPECT_EQ(u->GetSourceIds(nullptr, &one), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(u->GetSourceIds(&count, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(u->SetSourceIds(3, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(u->GetSourceCount(), 3u);
    EXPECT_EQ(u->SetSourceIds(0, ids), STATUS_SUCCESS);
    EXPECT_EQ(u->GetSourceCount(), 0u);
    EXPECT_EQ(u->SetSourceIds(0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(u->GetId(), 7u);
    EXPECT_EQ(u->GetNodeType(), (ULONG)UacNodeMute);
    // Interfaces: the unit's own, the node's, nothing else.
    PVOID p = &count;
    EXPECT_EQ(u->QueryInterface(IID_ILevelControl, &p), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(p, nullptr);
    Made<CMuteNode> mute(1u);
    IUacUnit *asUnit = nullptr;
    ASSERT_EQ(mute->AsUnit()->QueryInterface(IID_IUacUnit, reinterpret_cast<PVOID *>(&asUnit)), STATUS_SUCCESS);
    EXPECT_EQ(asUnit, mute->AsUnit());
    asUnit->Release();
    for (const GUID *iid : {&IID_IBooleanControl, &IID_IOutputTypeClient})
    {
        IUnknown *i = nullptr;
        EXPECT_EQ(mute->AsUnit()->QueryInterface(*iid, reinterpret_cast<PVOID *>(&i)), STATUS_SUCCESS);
        if (i)
            i->Release();
    }
    EXPECT_EQ(mute->AsUnit()->QueryInterface(IID_ITerminalInfo, &p), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mute->AsUnit()->QueryInterface(IID_IBooleanControl, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(UnitBase, SelectorListenersInOrderUntilOneFails)
{
    std::vector<std::string> log;
    Recorder a(&log, "a"), b(&log, "b", true), c(&log, "c");
    {
        Made<CSelectorNode> node(4u);
        const ULONG ids[3] = {1, 2, 3};
        ASSERT_EQ(node->SetSourceIds(3, ids), STATUS_SUCCESS);
        for (Recorder *r : {&a, &b, &c})
            ASSERT_EQ(node->AddListener(r), STATUS_SUCCESS);
        EXPECT_EQ(node->AddListener(nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(node->SetPosition(3), STATUS_SUCCESS);
        EXPECT_EQ(log, (std::vector<std::string>{"a change 3 1", "b change 3 1", "a position 3", "b position 3"}));
        ULONG p = 0;
        node->GetPosition(&p);
        EXPECT_EQ(p, 3u);
        EXPECT_EQ(node->SetPosition(4), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(node->SetPosition(0), STATUS_SUCCESS); // the control class refuses 0, the node does not
        EXPECT_EQ(a.refs, 1);
    }
    EXPECT_EQ(a.refs + b.refs + c.refs, 0); // released with the node
}

TEST_F(UnitBase, OutputSelectorNotifiesClientsOncePerChange)
{
    std::vector<std::string> log;
    Recorder a(&log, "a"), b(&log, "b");
    {
        Made<COutputSelectorNode> node(13u);
        const ULONG types[3] = {1, 2, 3};
        EXPECT_EQ(node->Init(kNone, 6, types), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(node->Init(kNone, 0, types), STATUS_INVALID_PARAMETER);
        ASSERT_EQ(node->Init(kNone, 3, types), STATUS_SUCCESS);
        node->AddClient(&a);
        node->AddClient(&b);
        EXPECT_EQ(node->SelectType(1), STATUS_SUCCESS); // the current one
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(node->IsTypeChanged(), 0u);
        EXPECT_EQ(node->SelectType(4), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(node->SelectType(3), STATUS_SUCCESS);
        EXPECT_EQ(log, (std::vector<std::string>{"a type 3 quiet", "b type 3 quiet"}));
        EXPECT_NE(node->IsTypeChanged(), 0u);
        node->ClearTypeChanged();
        EXPECT_EQ(node->IsTypeChanged(), 0u);
    }
    EXPECT_EQ(a.refs + b.refs, 0);
}

TEST_F(UnitBase, SumNodeBypassSwitchesItsFace)
{
    Made<CSumNode> node(6u);
    const ULONG ids[2] = {3, 4};
    ASSERT_EQ(node->SetSourceIds(2, ids), STATUS_SUCCESS);
    PVOID p = nullptr;
    EXPECT_EQ(node->AsUnit()->QueryInterface(IID_ITerminalInfo, &p), STATUS_INVALID_PARAMETER);
    node->SetBypass(TRUE);
    EXPECT_EQ(node->GetNodeType(), (ULONG)UacNodeInputTerminal);
    EXPECT_EQ(node->GetSourceCount(), 0u);
    ITerminalInfo *info = nullptr;
    ASSERT_EQ(node->AsUnit()->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(&info)), STATUS_SUCCESS);
    ULONG kind = 0, types = 0, jacks = 0;
    info->GetKind(&kind);
    info->GetTypeCount(&types);
    info->GetJackCount(&jacks, 0);
    EXPECT_EQ(kind, (ULONG)EndpointStereoMix);
    EXPECT_EQ(types, 1u);
    EXPECT_EQ(jacks, 1u);
    JackRecord jack{};
    EXPECT_EQ(info->GetJackDescriptions(sizeof(jack), &jack, 0), STATUS_SUCCESS);
    const JackRecord expected = {0x3, 0, 7, 14, 1, 1, 0, 1, 0};
    EXPECT_EQ(memcmp(&jack, &expected, sizeof(jack)), 0);
    info->Release();
    node->SetBypass(FALSE);
    EXPECT_EQ(node->GetNodeType(), (ULONG)UacNodeSum);
    ULONG count = 2, out[2] = {};
    node->GetSourceIds(&count, out);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[1], 4u);
    EXPECT_EQ(node->AsUnit()->QueryInterface(IID_ITerminalInfo, &p), STATUS_INVALID_PARAMETER);
}

TEST_F(UnitBase, ClockVendorAndTerminalNodes)
{
    std::vector<ULONG> rates(31);
    for (ULONG i = 0; i < 31; ++i)
        rates[i] = 8000 + i;
    {
        Made<CClockNode> clock(12u);
        EXPECT_EQ(clock->Init(31, rates.data()), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(clock->Init(30, rates.data()), STATUS_SUCCESS);
        LONG count = 29;
        ULONG out[30] = {};
        EXPECT_EQ(clock->GetRates(&count, out), STATUS_INVALID_PARAMETER);
        count = 40;
        EXPECT_EQ(clock->GetRates(&count, out), STATUS_SUCCESS);
        EXPECT_EQ(count, 30);
        EXPECT_EQ(out[29], 8029u);
    }
    {
        Made<CVendorNode> vendor(23u);
        EXPECT_EQ(vendor->SetState(5), STATUS_UNSUCCESSFUL);
        UCHAR state = 0;
        EXPECT_EQ(vendor->GetState(&state), STATUS_SUCCESS);
        EXPECT_EQ(state, 5);
        EXPECT_EQ(vendor->GetState(nullptr), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(vendor->GetValues(0, 1, nullptr), STATUS_INVALID_PARAMETER);
    }
    {
        Made<COutputTerminalNode> terminal(1u);
        const ULONG type = 2;
        JackRecord jacks[2] = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {11, 12, 13, 14, 15, 16, 17, 18, 19}};
        ASSERT_EQ(terminal->Init(kNone, 1, &type, 2, jacks), STATUS_SUCCESS);
        JackRecord out[2];
        memset(out, 0xCC, sizeof(out));
        EXPECT_EQ(terminal->GetJackDescriptions(40, out, 0), STATUS_SUCCESS);
        EXPECT_EQ(memcmp(out, jacks, 40), 0);
        EXPECT_EQ(reinterpret_cast<UCHAR *>(out)[40], 0xCC);
        EXPECT_EQ(terminal->SelectType(3), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(terminal->SelectType(2), STATUS_SUCCESS);
        Made<CInputTerminalNode> input(0u);
        EXPECT_EQ(input->Init(6, &type, 0, nullptr), STATUS_INVALID_PARAMETER);
        ASSERT_EQ(input->Init(1, &type, 0, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(input->GetJackDescriptions(40, out, 0), STATUS_INVALID_PARAMETER);
    }
}

class Entities : public DeviceFixture
{
};

// Entity operations on the parsed rich device.
TEST_F(Entities, ListsSourcesAndDefaultChangeHandler)
{
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    auto entity = [&](ULONG id) {
        IUacUnit *u = nullptr;
        EXPECT_EQ(Family()->FindFamilyUnit(id, &u), STATUS_SUCCESS);
        return CUacEntity::FromUnit(u);
    };
    struct Case
    {
        ULONG entity, nodes, last;
    };
    for (Case c : {Case{2, 9, 1}, Case{3, 4, 14}, Case{9, 1, 20}, Case{1, 1, 0}})
    {
        ULONG count = 0, last = 0;
        EXPECT_EQ(entity(c.entity)->GetNodeCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, c.nodes) << c.entity;
        EXPECT_EQ(entity(c.entity)->GetLastNodeId(&last), STATUS_SUCCESS);
        EXPECT_EQ(last, c.last) << c.entity;
    }
    // The feature unit's head is its last vendor control, its tail the mute.
    IUacUnit *head = nullptr;
    ASSERT_EQ(entity(2)->GetNode(0, &head), STATUS_SUCCESS);
    EXPECT_EQ(head->GetId(), 9u);
    // A selector takes a source array only of its own size; the call succeeds anyway.
    const ULONG three[3] = {1, 2, 3};
    EXPECT_EQ(entity(9)->ConnectSources(3, three), STATUS_SUCCESS);
    EXPECT_EQ(Nodes()[20].sources, (std::vector<ULONG>{11, 19}));
    EXPECT_EQ(entity(9)->ConnectSources(2, nullptr), STATUS_UNSUCCESSFUL);
    // The default change handler answers the only node; the mixer has one too.
    ULONG id = 0;
    EXPECT_EQ(entity(9)->OnControlChanged(1, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 20u);
    EXPECT_EQ(entity(10)->OnControlChanged(1, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 13u);
    EXPECT_EQ(entity(10)->OnControlChanged(1, 0, nullptr), STATUS_UNSUCCESSFUL);
    // The feature unit's handler does nothing; the microphone refreshes its node.
    EXPECT_EQ(entity(2)->OnControlChanged(1, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(entity(4)->OnControlChanged(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 10u);
    // The descriptor entities answer what their kind answers.
    PVOID p = nullptr;
    EXPECT_EQ(entity(10)->AsUnit()->QueryInterface(IID_ISelectorControl, &p), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(entity(9)->AsUnit()->QueryInterface(IID_ISelectorControl, &p), STATUS_SUCCESS);
    static_cast<IUnknown *>(p)->Release();
    ISelectorControl *sel = static_cast<ISelectorControl *>(p);
    ULONG inputs = 0;
    EXPECT_EQ(sel->GetInputCount(&inputs), STATUS_SUCCESS);
    EXPECT_EQ(inputs, 2u);
    EXPECT_EQ(sel->AddListener(nullptr), STATUS_NOT_IMPLEMENTED);
}
} // namespace
} // namespace ctltest
