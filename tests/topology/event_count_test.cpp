// How many control-change events the miniport raises, counted on a port
// double that records every IPortEvents call (a host only sees that an event
// fired, not how often).
#include "topo_fixture.h"

namespace topotest
{
namespace
{
struct EventCall
{
    GUID set;
    ULONG id;
    BOOL pinEvent;
    ULONG pin;
    BOOL nodeEvent;
    ULONG node;
};

class RecordingPort : public IPortTopology, public IPortEvents
{
  public:
    STDMETHODIMP QueryInterface(REFIID iid, PVOID *out) override
    {
        if (iid == IID_IPortEvents)
            *out = static_cast<IPortEvents *>(this);
        else if (iid == IID_IUnknown || iid == IID_IPort || iid == IID_IPortTopology)
            *out = static_cast<IPortTopology *>(this);
        else
        {
            *out = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        ++refs;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return (ULONG)++refs;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return (ULONG)--refs;
    }
    STDMETHODIMP Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP NewRegistryKey(PREGISTRYKEY *, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                PULONG) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY) override
    {
        ++adds;
    }
    STDMETHODIMP_(void)
    GenerateEventList(GUID *set, ULONG id, BOOL pinEvent, ULONG pin, BOOL nodeEvent, ULONG node) override
    {
        calls.push_back({set ? *set : GUID{}, id, pinEvent, pin, nodeEvent, node});
    }
    LONG refs = 1;
    int adds = 0;
    std::vector<EventCall> calls;
};

class EventCount : public uactest::Test
{
  protected:
    DEVICE_OBJECT fdo{};
    RecordingPort port;
    CAudioHal *hal = nullptr;
    PUNKNOWN miniport = nullptr;
    PMINIPORTTOPOLOGY topology = nullptr;
    std::vector<Unit *> units;
    Level *volume;

    void SetUp() override
    {
        units = {new Terminal(0, false, EndpointStream), new Boolean(1, UacNodeMute, {2}),
                 new Level(2, UacNodeVolume, {0}), new Terminal(3, true, EndpointSpeaker, {1})};
        volume = static_cast<Level *>(units[2]);
        NTSTATUS status;
        hal = MakeHal(units, &fdo, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(CreateTopologyMiniport(&miniport, CLSID_PortTopology, nullptr, NonPagedPool), STATUS_SUCCESS);
        ASSERT_EQ(miniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID *>(&topology)),
                  STATUS_SUCCESS);
        ASSERT_EQ(topology->Init(hal->GetInnerUnknown(), nullptr, &port), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (topology)
            topology->Release();
        if (miniport)
            EXPECT_EQ(miniport->Release(), 0u);
        EXPECT_EQ(port.refs, 1); // the miniport gave back the port and its events
        if (hal)
            hal->GetInnerUnknown()->Release();
        for (Unit *u : units)
        {
            EXPECT_EQ(u->refs, 1);
            u->ReleaseUnit();
        }
        uactest::Test::TearDown();
    }
    NTSTATUS SetLevel(const GUID &set, ULONG id, ULONG node, LONG value)
    {
        const PCPROPERTY_ITEM *item = nullptr;
        for (ULONG i = 0; i < AutomationVolume.PropertyCount; ++i)
            if (*AutomationVolume.Properties[i].Set == set && AutomationVolume.Properties[i].Id == id)
                item = &AutomationVolume.Properties[i];
        if (!item)
            return STATUS_NOT_FOUND;
        ULONG channel = 0;
        PCPROPERTY_REQUEST r{};
        r.MajorTarget = topology;
        r.Node = node;
        r.PropertyItem = item;
        r.Verb = KSPROPERTY_TYPE_SET;
        r.Instance = &channel;
        r.InstanceSize = sizeof channel;
        r.Value = &value;
        r.ValueSize = sizeof value;
        return item->Handler(&r);
    }
};

// Nodes: volume 2 is node 0, mute 1 is node 1.
TEST_F(EventCount, OneEventPerNotifyingSetAndPerAnnouncedNode)
{
    ASSERT_EQ(SetLevel(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, -65536), STATUS_SUCCESS);
    EXPECT_TRUE(port.calls.empty());
    ASSERT_EQ(SetLevel(PROPSETID_DriverPrivate, DRIVERPRIVATE_LEVEL_NOTIFY, 0, -2 * 65536), STATUS_SUCCESS);
    EXPECT_EQ(volume->values[0], -2 * 65536);
    ASSERT_EQ(port.calls.size(), 1u);
    const EventCall &c = port.calls[0];
    EXPECT_EQ(c.set, KSEVENTSETID_AudioControlChange);
    EXPECT_EQ(c.id, (ULONG)KSEVENT_CONTROL_CHANGE);
    EXPECT_FALSE(c.pinEvent);
    EXPECT_EQ(c.pin, 0xFFFFFFFFu);
    EXPECT_TRUE(c.nodeEvent);
    EXPECT_EQ(c.node, 0u);

    port.calls.clear();
    for (ULONG id : {1u, 2u, 3u, 9u})
    {
        AudioHalEvent e{1, 1, id, 0};
        ExNotifyCallback(hal->GetAudioHalCallbackObject(), &e, nullptr);
    }
    ASSERT_EQ(port.calls.size(), 2u); // the terminal 3 and the unknown id 9 raise nothing
    EXPECT_EQ(port.calls[0].node, 1u);
    EXPECT_EQ(port.calls[1].node, 0u);
}

// After the miniport is gone, notifications reach nobody.
TEST_F(EventCount, DestroyedMiniportNoLongerListens)
{
    topology->Release();
    topology = nullptr;
    EXPECT_EQ(miniport->Release(), 0u);
    miniport = nullptr;
    AudioHalEvent e{1, 1, 1, 0};
    ExNotifyCallback(hal->GetAudioHalCallbackObject(), &e, nullptr);
    EXPECT_TRUE(port.calls.empty());
}
} // namespace
} // namespace topotest
