// The audio HAL base: list accessors, selector wiring of the software nodes
// behind selector inputs, saved values on start and power, and clean-up when
// its initialisation fails.
#include "core/AudioHal.h"
#include "support/probed_hal.h"
#include "support/verifier_check.h"

#include <memory>
#include <string>
#include <vector>

namespace
{
// A control node double: records what the wiring and the power code do to it.
class FakeNode : public IUacUnit, public ISelectorControl, public IProcessorBinding
{
  public:
    FakeNode(std::vector<std::string> *log, std::string name, ULONG id, ULONG type, std::vector<ULONG> sources,
             bool binding = true)
        : m_log(log), m_name(std::move(name)), m_id(id), m_type(type), m_sources(std::move(sources)),
          m_binding(binding)
    {
    }
    STDMETHODIMP QueryInterface(REFIID iid, PVOID *out) override
    {
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IUacUnit)
            *out = static_cast<IUacUnit *>(this);
        else if (iid == IID_ISelectorControl && m_type == UacNodeSelector)
            *out = static_cast<ISelectorControl *>(this);
        else if (iid == IID_IProcessorBinding && m_binding)
            *out = static_cast<IProcessorBinding *>(this);
        if (!*out)
            return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return ++m_refs;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return --m_refs;
    }
    STDMETHODIMP_(ULONG) GetId() override
    {
        return m_id;
    }
    STDMETHODIMP_(ULONG) GetNodeType() override
    {
        return m_type;
    }
    STDMETHODIMP_(ULONG) GetSourceCount() override
    {
        return (ULONG)m_sources.size();
    }
    STDMETHODIMP GetSourceIds(ULONG *count, ULONG *ids) override
    {
        if (*count > m_sources.size())
            *count = (ULONG)m_sources.size();
        for (ULONG i = 0; i < *count; ++i)
            ids[i] = m_sources[i];
        return STATUS_SUCCESS;
    }
    STDMETHODIMP ApplyValues() override
    {
        m_log->push_back(m_name + " apply");
        return m_applyStatus;
    }
    STDMETHODIMP RefreshFromDevice() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP OnStart() override
    {
        m_log->push_back(m_name + " start");
        return STATUS_SUCCESS;
    }
    STDMETHODIMP OnStop() override
    {
        m_log->push_back(m_name + " stop");
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetSourceIds(ULONG, const ULONG *) override
    {
        return STATUS_SUCCESS;
    }
    // ISelectorControl
    STDMETHODIMP GetPosition(ULONG *position) override
    {
        *position = m_position;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetPosition(ULONG position) override
    {
        m_position = position;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetInputCount(ULONG *count) override
    {
        *count = (ULONG)m_sources.size();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP AddListener(IProcessorBinding *listener) override
    {
        m_log->push_back(m_name + " listener " + static_cast<FakeNode *>(listener)->m_name);
        return STATUS_SUCCESS;
    }
    // IProcessorBinding
    STDMETHODIMP OnSelectorChange(ULONG, ULONG) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetSelectorPosition(ULONG position) override
    {
        m_log->push_back(m_name + " position " + std::to_string(position));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetSelectorInput(ULONG input) override
    {
        m_log->push_back(m_name + " input " + std::to_string(input));
        return STATUS_SUCCESS;
    }

    ULONG m_refs = 0;
    NTSTATUS m_applyStatus = STATUS_SUCCESS;
    ULONG m_position = 1;

  private:
    std::vector<std::string> *m_log;
    std::string m_name;
    ULONG m_id, m_type;
    std::vector<ULONG> m_sources;
    bool m_binding;
};

using TestHal = uactest::ProbedHal<FakeNode>;

class AudioHal : public uactest::Test
{
  protected:
    // Builds the HAL in pool memory, as the driver does, with one reference.
    TestHal *Make(std::vector<FakeNode *> nodes)
    {
        TestHal *hal = new (NonPagedPool, 'tseT') TestHal(std::move(nodes));
        hal->GetInnerUnknown()->AddRef();
        return hal;
    }
    NTSTATUS Init(TestHal *hal)
    {
        return static_cast<IAudioHal *>(hal)->Init(nullptr, &fdo, &fdo, &fdo);
    }
    void Drop(TestHal *hal)
    {
        hal->GetInnerUnknown()->Release();
    }
    DEVICE_OBJECT fdo{};
    std::vector<std::string> log;
};
} // namespace

TEST_F(AudioHal, SelectorInputsBindTheirSoftwareChainNearestTheSourceFirst)
{
    // Selector 10: input 1 from a mixer with two sources (not walked), input 2
    // from volume <- mute <- input terminal. Selector 20 has 11 inputs and is
    // not wired; selector 30 has 10, one of them a two-node loop.
    FakeNode terminal(&log, "terminal", 4, UacNodeInputTerminal, {});
    FakeNode mute(&log, "mute", 3, UacNodeMute, {4});
    FakeNode volume(&log, "volume", 2, UacNodeVolume, {3});
    FakeNode mixer(&log, "mixer", 1, UacNodeSum, {7, 8});
    FakeNode selector(&log, "sel10", 10, UacNodeSelector, {1, 2});
    selector.m_position = 2;
    FakeNode wide(&log, "sel20", 20, UacNodeSelector, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3});
    FakeNode loopA(&log, "loopA", 5, UacNodeMute, {6});
    FakeNode loopB(&log, "loopB", 6, UacNodeVolume, {5});
    FakeNode ten(&log, "sel30", 30, UacNodeSelector, {5, 99, 99, 99, 99, 99, 99, 99, 99, 99});
    std::vector<FakeNode *> all = {&terminal, &mute, &volume, &mixer, &selector, &wide, &loopA, &loopB, &ten};
    TestHal *hal = Make(all);
    ASSERT_EQ(Init(hal), STATUS_SUCCESS);

    std::vector<std::string> expected = {
        "sel10 listener mute",  "mute input 2",    "mute position 2",
        "sel10 listener volume", "volume input 2", "volume position 2",
        // loop: B is reached from A, the walk ends at A again; B binds first
        "sel30 listener loopB", "loopB input 1",  "loopB position 1",
        "sel30 listener loopA", "loopA input 1",  "loopA position 1",
    };
    for (FakeNode *n : all)
        expected.push_back(std::string(n == &terminal ? "terminal" : n == &mute ? "mute" : n == &volume ? "volume"
                                       : n == &mixer ? "mixer" : n == &selector ? "sel10" : n == &wide ? "sel20"
                                       : n == &loopA ? "loopA" : n == &loopB ? "loopB" : "sel30") + " apply");
    EXPECT_EQ(log, expected);

    // The list holds one reference per node, whatever the wiring took and gave back.
    for (FakeNode *n : all)
        EXPECT_EQ(n->m_refs, 1u);
    Drop(hal);
    for (FakeNode *n : all)
        EXPECT_EQ(n->m_refs, 0u);
}

TEST_F(AudioHal, AccessorsAnswerByIndexAndLastMatch)
{
    FakeNode a(&log, "a", 7, UacNodeMute, {});
    FakeNode b(&log, "b", 7, UacNodeVolume, {});
    TestHal *hal = Make({&a, &b});
    IAudioHal *ih = hal;
    // Before Init there are no lists.
    IUacUnit *node = reinterpret_cast<IUacUnit *>(1);
    EXPECT_EQ(ih->GetNodeCount(), 0u);
    EXPECT_EQ(ih->GetNode(0, &node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node, nullptr);
    ASSERT_EQ(Init(hal), STATUS_SUCCESS);
    EXPECT_EQ(ih->GetNodeCount(), 2u);
    ASSERT_EQ(ih->GetNode(1, &node), STATUS_SUCCESS);
    EXPECT_EQ(node, static_cast<IUacUnit *>(&b));
    node = reinterpret_cast<IUacUnit *>(1);
    EXPECT_EQ(ih->GetNode(2, &node), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node, nullptr);
    IStreamEngine *engine = reinterpret_cast<IStreamEngine *>(1);
    EXPECT_EQ(ih->GetStreamEngine(0, &engine), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(hal->FindNode(7, &node), STATUS_SUCCESS);
    EXPECT_EQ(node, static_cast<IUacUnit *>(&b)); // the last match wins
    EXPECT_EQ(hal->FindNode(8, &node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ih->GetDeviceObject(), &fdo);

    // The callback object carries the HAL's address in its name and takes listeners.
    EXPECT_NE(hal->GetAudioHalCallbackObject(), nullptr);
    PVOID registration = nullptr;
    EXPECT_EQ(ih->RegisterCallback([](PVOID, PVOID, PVOID) {}, nullptr, &registration), STATUS_SUCCESS);
    EXPECT_EQ(ih->UnregisterCallback(registration), STATUS_SUCCESS);
    Drop(hal);
}

TEST_F(AudioHal, PowerReappliesValuesOnlyOnReturnToD0)
{
    FakeNode a(&log, "a", 1, UacNodeMute, {});
    FakeNode b(&log, "b", 2, UacNodeVolume, {});
    TestHal *hal = Make({&a, &b});
    ASSERT_EQ(Init(hal), STATUS_SUCCESS);
    log.clear();
    auto power = [&](ULONG s) {
        POWER_STATE state;
        memcpy(&state, &s, sizeof(s)); // also values that are no power state
        static_cast<IAdapterPowerManagement *>(hal)->PowerChangeState(state);
    };
    power(PowerDeviceD0); // already there
    EXPECT_TRUE(log.empty());
    power(PowerDeviceD3);
    EXPECT_EQ(hal->GetPowerState(), PowerDeviceD3);
    power(9); // not a state: ignored
    EXPECT_EQ(hal->GetPowerState(), PowerDeviceD3);
    EXPECT_TRUE(log.empty());
    power(PowerDeviceD0);
    EXPECT_EQ(log, (std::vector<std::string>{"a apply", "b apply"}));
    EXPECT_EQ(hal->GetPowerState(), PowerDeviceD0);

    log.clear();
    static_cast<IAudioHal *>(hal)->Start();
    static_cast<IAudioHal *>(hal)->Stop();
    EXPECT_EQ(log, (std::vector<std::string>{"a start", "b start", "a stop", "b stop"}));
    Drop(hal);
}

TEST_F(AudioHal, FailedInitialisationLeavesNoListsAndNoLeak)
{
    struct Case
    {
        const char *name;
        ULONG failTag;     // 0: none
        bool failApply;    // the second node's saved values cannot be applied
        NTSTATUS expected;
    } cases[] = {
        {"node list", 'BLAH', false, STATUS_INSUFFICIENT_RESOURCES},
        {"name buffer", 'pmeT', false, STATUS_INSUFFICIENT_RESOURCES},
        {"list entry", '\0siL', false, STATUS_INSUFFICIENT_RESOURCES},
        {"restore", 0, true, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        log.clear();
        FakeNode a(&log, "a", 1, UacNodeMute, {});
        FakeNode b(&log, "b", 2, UacNodeVolume, {});
        FakeNode z(&log, "z", 3, UacNodeVolume, {});
        if (c.failApply)
            b.m_applyStatus = STATUS_DEVICE_NOT_CONNECTED;
        TestHal *hal = Make({&a, &b, &z});
        if (c.failTag)
            standin::verifier::FailAllocationsWithTag(c.failTag, 1);
        EXPECT_EQ(Init(hal), c.expected);
        standin::verifier::ClearInjections();
        EXPECT_EQ(static_cast<IAudioHal *>(hal)->GetNodeCount(), 0u);
        for (FakeNode *n : {&a, &b, &z})
            EXPECT_EQ(n->m_refs, 0u);
        if (c.failApply)
        {
            // The restore stops at the first failure.
            EXPECT_EQ(log, (std::vector<std::string>{"a apply", "b apply"}));
        }
        Drop(hal);
    }
}
