// Ports, subdevice and physical-connection registration and unregistration.
#include "host_fixture.h"

using host::AudioStack;

namespace
{
class Registration : public hosttest::Started
{
  protected:
    // A port of the class bound to a new test miniport; the caller releases it.
    PPORT NewBoundPort(REFCLSID portClass, NTSTATUS *status = nullptr)
    {
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, portClass), STATUS_SUCCESS);
        PUNKNOWN miniport = nullptr;
        if (IsEqualGUID(portClass, CLSID_PortTopology))
            testadapter::NewTopologyMiniport(&miniport);
        else
            testadapter::NewWaveMiniport(&miniport);
        NTSTATUS s = port->Init(Fdo(), nullptr, miniport, nullptr, nullptr);
        miniport->Release();
        if (status)
            *status = s;
        return port;
    }
};
} // namespace

TEST_F(Registration, PortsAreMadeByClassAndBindToTheirKindOfMiniport)
{
    PPORT port = reinterpret_cast<PPORT>(1);
    GUID unknownClass = testadapter::KSPROPSETID_TestPrivate;
    EXPECT_EQ(PcNewPort(&port, unknownClass), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(PcNewPort(nullptr, CLSID_PortTopology), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PPORTCLSVERSION version = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortClsVersion, (PVOID *)&version), STATUS_SUCCESS);
    EXPECT_EQ(version->GetVersion(), (DWORD)kVersionWin10);
    pcstandin::SetVersion(kVersionWinXP);
    EXPECT_EQ(version->GetVersion(), (DWORD)kVersionWinXP);
    version->Release();
    PPORTWAVECYCLIC wave = nullptr;
    EXPECT_EQ(port->QueryInterface(IID_IPortWaveCyclic, (PVOID *)&wave), STATUS_SUCCESS);
    PVOID none = nullptr;
    EXPECT_EQ(port->QueryInterface(IID_IPortTopology, &none), STATUS_INVALID_PARAMETER);
    // A topology miniport does not bind to a wave port.
    PUNKNOWN topoMiniport = nullptr;
    ASSERT_EQ(testadapter::NewTopologyMiniport(&topoMiniport), STATUS_SUCCESS);
    EXPECT_EQ(wave->Init(Fdo(), nullptr, topoMiniport, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(topoMiniport->Release(), 0u);
    EXPECT_EQ(testadapter::Seen().topologiesDestroyed, 1);
    wave->Release();
    EXPECT_EQ(port->Release(), 0u);

    // Bound once only; the port keeps the miniport and the miniport the port.
    NTSTATUS s;
    port = NewBoundPort(CLSID_PortTopology, &s);
    EXPECT_EQ(s, STATUS_SUCCESS);
    PUNKNOWN another = nullptr;
    testadapter::NewTopologyMiniport(&another);
    EXPECT_EQ(port->Init(Fdo(), nullptr, another, nullptr, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    another->Release();
    // Registered, then unregistered: the port lets the miniport go.
    ASSERT_EQ(PcRegisterSubdevice(Fdo(), (PWSTR)u"Extra", port), STATUS_SUCCESS);
    PUNREGISTERSUBDEVICE unregister = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&unregister), STATUS_SUCCESS);
    int destroyed = testadapter::Seen().topologiesDestroyed;
    EXPECT_EQ(unregister->UnregisterSubdevice(Fdo(), port), STATUS_SUCCESS);
    EXPECT_EQ(testadapter::Seen().topologiesDestroyed, destroyed + 1);
    EXPECT_EQ(unregister->UnregisterSubdevice(Fdo(), port), STATUS_NOT_FOUND);
    unregister->Release();
    EXPECT_EQ(port->Release(), 0u);
}

TEST_F(Registration, SubdevicesAreNamedOnceAndBoundedInNumber)
{
    NTSTATUS s;
    PPORT unbound = nullptr;
    ASSERT_EQ(PcNewPort(&unbound, CLSID_PortTopology), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), (PWSTR)u"Unbound", unbound), STATUS_INVALID_DEVICE_REQUEST);
    unbound->Release();

    PPORT a = NewBoundPort(CLSID_PortTopology, &s);
    PPORT b = NewBoundPort(CLSID_PortWaveCyclic, &s);
    PPORT c = NewBoundPort(CLSID_PortTopology, &s);
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), (PWSTR)u"testtopo", a), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), nullptr, a), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcRegisterSubdevice(bus.pdo, (PWSTR)u"A", a), STATUS_INVALID_PARAMETER); // not an adapter FDO
    testadapter::Counters &seen = testadapter::Seen();
    PUNKNOWN notAPort = nullptr;
    testadapter::NewWaveMiniport(&notAPort);
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), (PWSTR)u"A", notAPort), STATUS_INVALID_PARAMETER);
    notAPort->Release();
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), (PWSTR)u"A", a), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), (PWSTR)u"A2", a), STATUS_INVALID_PARAMETER); // the same port again
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), (PWSTR)u"B", b), STATUS_SUCCESS);
    // The adapter asked for at most five subdevices.
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), (PWSTR)u"C", c), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pcstandin::SubdeviceNames(Fdo()).size(), 5u);
    ASSERT_EQ(AudioStack::FindFilters(KSCATEGORY_TOPOLOGY).size(), 2u);
    EXPECT_EQ(AudioStack::FindFilters(KSCATEGORY_TOPOLOGY)[1].name, u"A");
    for (PPORT p : {a, b})
        p->Release();
    // The refused port held its miniport, and only the miniport held it: both go.
    int before = seen.topologiesDestroyed;
    c->Release();
    EXPECT_EQ(seen.topologiesDestroyed, before + 1);
}

TEST_F(Registration, PhysicalConnectionsNeedRegisteredEndsAndPinsInRange)
{
    NTSTATUS s;
    PPORT topo = NewBoundPort(CLSID_PortTopology, &s);
    PPORT wave = NewBoundPort(CLSID_PortWaveCyclic, &s);
    // Not registered yet.
    EXPECT_EQ(PcRegisterPhysicalConnection(Fdo(), wave, 1, topo, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PcRegisterSubdevice(Fdo(), (PWSTR)u"T2", topo), STATUS_SUCCESS);
    ASSERT_EQ(PcRegisterSubdevice(Fdo(), (PWSTR)u"W2", wave), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterPhysicalConnection(Fdo(), wave, 2, topo, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcRegisterPhysicalConnection(Fdo(), wave, 1, topo, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcRegisterPhysicalConnection(Fdo(), wave, 1, wave, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PcRegisterPhysicalConnection(Fdo(), topo, 1, wave, 1), STATUS_SUCCESS);
    EXPECT_EQ(pcstandin::PhysicalConnections(Fdo()).size(), 2u);

    PUNREGISTERPHYSICALCONNECTION unregister = nullptr;
    ASSERT_EQ(topo->QueryInterface(IID_IUnregisterPhysicalConnection, (PVOID *)&unregister), STATUS_SUCCESS);
    // Only the exact registration is removed.
    EXPECT_EQ(unregister->UnregisterPhysicalConnection(Fdo(), topo, 0, wave, 1), STATUS_NOT_FOUND);
    EXPECT_EQ(unregister->UnregisterPhysicalConnection(Fdo(), topo, 1, wave, 1), STATUS_SUCCESS);
    EXPECT_EQ(unregister->UnregisterPhysicalConnection(Fdo(), topo, 1, wave, 1), STATUS_NOT_FOUND);
    auto links = pcstandin::PhysicalConnections(Fdo());
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].fromName, u"TestWave");
    unregister->Release();

    // Unregistering a subdevice takes its connections with it and disables its interfaces.
    ASSERT_EQ(PcRegisterPhysicalConnection(Fdo(), wave, 1, topo, 0), STATUS_SUCCESS);
    PUNREGISTERSUBDEVICE sub = nullptr;
    ASSERT_EQ(wave->QueryInterface(IID_IUnregisterSubdevice, (PVOID *)&sub), STATUS_SUCCESS);
    EXPECT_EQ(sub->UnregisterSubdevice(Fdo(), wave), STATUS_SUCCESS);
    sub->Release();
    EXPECT_EQ(pcstandin::PhysicalConnections(Fdo()).size(), 1u);
    EXPECT_EQ(AudioStack::FindFilters(KSCATEGORY_RENDER).size(), 1u);
    topo->Release();
    wave->Release();
}

TEST_F(Registration, AnOpenFilterOutlivesItsUnregistration)
{
    PFILE_OBJECT wave = Open(u"TestWave");
    ASSERT_NE(wave, nullptr);
    auto pcm = testadapter::PcmFormat(2, 48000, 16);
    NTSTATUS s;
    PFILE_OBJECT pin = AudioStack::OpenPin(wave, 0, pcm.data(), (ULONG)pcm.size(), &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    // After a surprise removal the filter is no longer published, but what
    // is open keeps working.
    ASSERT_EQ(pnp.SurpriseRemove(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(AudioStack::FindFilters(KSCATEGORY_AUDIO).size(), 0u);
    EXPECT_EQ(AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    standin::SleepMs(20);
    ULONG position = 0;
    EXPECT_EQ(AudioStack::GetPosition(pin, &position), STATUS_SUCCESS);
    EXPECT_EQ(position, 2 * 1920u);
    AudioStack::Close(pin);
    EXPECT_EQ(testadapter::Seen().wavesDestroyed, 0); // still registered while the filter is open
    // The removal follows the last close by itself.
    AudioStack::Close(wave);
    EXPECT_EQ(testadapter::Seen().wavesDestroyed, 2); // render and capture
    ASSERT_EQ(pnp.Remove(bus.pdo), STATUS_SUCCESS);
    removed = true;
    EXPECT_EQ(testadapter::Seen().topologiesDestroyed, 1);
}

TEST_F(Registration, TheAudioStackRefusesAMalformedGraph)
{
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    PUNKNOWN miniport = nullptr;
    ASSERT_EQ(testadapter::NewBrokenTopologyMiniport(&miniport), STATUS_SUCCESS);
    ASSERT_EQ(port->Init(Fdo(), nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
    miniport->Release();
    ASSERT_EQ(PcRegisterSubdevice(Fdo(), (PWSTR)u"Broken", port), STATUS_SUCCESS);
    port->Release();
    PFILE_OBJECT f = Open(u"Broken");
    host::FilterTopology t = AudioStack::Enumerate(f);
    std::vector<std::string> expected = {
        "duplicate connection 0/0 -> 1/2", "connection to 4294967295/7 out of range", "node 1: input pin 1 unconnected",
        "node 2 has no connected input",   "node 2 is not reachable from a pin",
    };
    EXPECT_EQ(t.problems, expected);
    AudioStack::Close(f);
}
