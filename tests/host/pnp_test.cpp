// The PnP manager drives the test adapter's life: load, add, start, power,
// surprise removal, removal and unload with an empty pool.
#include "host_fixture.h"

using host::AudioStack;
namespace verifier = standin::verifier;

namespace
{
class PnpLife : public uactest::Test
{
  protected:
    void SetUp() override
    {
        testadapter::Reset();
        pcstandin::ResetForTest();
    }
};

size_t EnabledFilters(const GUID &category)
{
    return AudioStack::FindFilters(category).size();
}
} // namespace

TEST_F(PnpLife, AddStartSurpriseRemoveRemoveAndUnloadWithAnEmptyPool)
{
    testadapter::Bus bus;
    host::PnpManager pnp;
    ASSERT_EQ(pnp.LoadDriver(testadapter::DriverEntry, u"testaudio"), STATUS_SUCCESS);
    ASSERT_EQ(pnp.AddDevice(bus.pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = host::PnpManager::Top(bus.pdo);
    ASSERT_NE(fdo, bus.pdo);
    EXPECT_EQ(fdo, pcstandin::AdapterFdo(bus.pdo));
    EXPECT_EQ(fdo->DriverObject, pnp.Driver());
    EXPECT_FALSE(fdo->Flags & DO_DEVICE_INITIALIZING);
    // Nothing is published before the start.
    EXPECT_EQ(EnabledFilters(KSCATEGORY_AUDIO), 0u);

    ASSERT_EQ(pnp.Start(bus.pdo), STATUS_SUCCESS);
    auto names = pcstandin::SubdeviceNames(fdo);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], u"TestTopo");
    EXPECT_EQ(names[1], u"TestWave");
    EXPECT_EQ(names[2], u"TestCapture");
    // One interface per category: all filters are audio, one topology, one render, one capture.
    EXPECT_EQ(EnabledFilters(KSCATEGORY_AUDIO), 3u);
    EXPECT_EQ(AudioStack::FindFilters(KSCATEGORY_CAPTURE)[0].name, u"TestCapture");
    ASSERT_EQ(EnabledFilters(KSCATEGORY_TOPOLOGY), 1u);
    EXPECT_EQ(AudioStack::FindFilters(KSCATEGORY_TOPOLOGY)[0].name, u"TestTopo");
    EXPECT_EQ(AudioStack::FindFilters(KSCATEGORY_RENDER)[0].name, u"TestWave");
    auto links = pcstandin::PhysicalConnections(fdo);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].fromName, u"TestWave");
    EXPECT_EQ(links[0].fromPin, 1u);
    EXPECT_EQ(links[0].toName, u"TestTopo");
    EXPECT_EQ(links[0].toPin, 0u);

    DEVICE_CAPABILITIES caps;
    ASSERT_EQ(pnp.QueryCapabilities(bus.pdo, &caps), STATUS_SUCCESS);
    EXPECT_TRUE(caps.Removable);         // from the bus
    EXPECT_TRUE(caps.SurpriseRemovalOK); // from the adapter, on the way up

    // A filter opened before the surprise removal keeps working until closed.
    NTSTATUS s;
    PFILE_OBJECT topo = AudioStack::OpenFilter(bus.pdo, u"TestTopo", &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    ASSERT_EQ(pnp.SurpriseRemove(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(EnabledFilters(KSCATEGORY_AUDIO), 0u);
    ULONG pins = 0;
    EXPECT_EQ(
        AudioStack::FilterProperty(topo, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, &pins, 4).status,
        STATUS_SUCCESS);
    EXPECT_EQ(pins, 2u);

    // The removal comes once every handle is closed.
    AudioStack::Close(topo);
    ASSERT_EQ(pnp.Remove(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(host::PnpManager::Top(bus.pdo), bus.pdo); // the FDO is detached
    EXPECT_EQ(pcstandin::AdapterFdo(bus.pdo), nullptr);
    EXPECT_EQ(pnp.Driver()->DeviceObject, nullptr); // and deleted
    EXPECT_EQ(pnp.UnloadDriver(), 0u);
    EXPECT_EQ(verifier::LiveBlockCount(), 0u);
}

TEST_F(PnpLife, LeakedObjectsShowInTheUnloadReport)
{
    testadapter::Bus bus;
    host::PnpManager pnp;
    // A block of someone else's, live before the driver came: not in the report.
    void *earlier = ExAllocatePoolWithTag(NonPagedPool, 16, 'suBT');
    ASSERT_EQ(pnp.LoadDriver(testadapter::DriverEntry, u"testaudio"), STATUS_SUCCESS);
    ASSERT_EQ(pnp.AddDevice(bus.pdo), STATUS_SUCCESS);
    ASSERT_EQ(pnp.Start(bus.pdo), STATUS_SUCCESS);
    void *lost = ExAllocatePoolWithTag(NonPagedPool, 16, 'tsoL');
    ASSERT_EQ(pnp.Remove(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.UnloadDriver(), 1u);
    EXPECT_TRUE(uactest::TookFault(verifier::Fault::PoolLeak, "tag Lost"));
    ExFreePool(lost);
    ExFreePool(earlier);
}

TEST_F(PnpLife, StopAndQueriesLeaveTheDeviceUsable)
{
    testadapter::Bus bus;
    host::PnpManager pnp;
    ASSERT_EQ(pnp.LoadDriver(testadapter::DriverEntry, u"testaudio"), STATUS_SUCCESS);
    ASSERT_EQ(pnp.AddDevice(bus.pdo), STATUS_SUCCESS);
    ASSERT_EQ(pnp.Start(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.QueryStop(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.CancelStop(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.QueryRemove(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.CancelRemove(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(EnabledFilters(KSCATEGORY_AUDIO), 3u);
    // An unknown minor code reaches the bus, which leaves it unsupported.
    EXPECT_EQ(pnp.SendPnp(bus.pdo, 0x20), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(pnp.QueryStop(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.Stop(bus.pdo), STATUS_SUCCESS);
    // A stop takes the subdevices down; the next start publishes them again.
    EXPECT_EQ(EnabledFilters(KSCATEGORY_AUDIO), 0u);
    EXPECT_EQ(testadapter::Seen().topologiesDestroyed, 1);
    EXPECT_EQ(pnp.Start(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(EnabledFilters(KSCATEGORY_AUDIO), 3u);
    EXPECT_EQ(pnp.Remove(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.UnloadDriver(), 0u);
}

TEST_F(PnpLife, PowerRequestsReachMiniportsAndAdapterInOrderAtPassiveLevel)
{
    testadapter::Bus bus;
    host::PnpManager pnp;
    ASSERT_EQ(pnp.LoadDriver(testadapter::DriverEntry, u"testaudio"), STATUS_SUCCESS);
    ASSERT_EQ(pnp.AddDevice(bus.pdo), STATUS_SUCCESS);
    ASSERT_EQ(pnp.Start(bus.pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = pcstandin::AdapterFdo(bus.pdo);
    auto &seen = testadapter::Seen();
    EXPECT_EQ(pcstandin::DevicePowerState(fdo), PowerDeviceD0);

    // Asking for the current state changes nothing.
    EXPECT_EQ(pnp.DevicePower(bus.pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(seen.powerChanges, 0);

    ASSERT_EQ(pnp.DevicePower(bus.pdo, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(seen.powerChanges, 1);
    EXPECT_EQ(seen.lastPowerChange, PowerDeviceD3);
    EXPECT_EQ(seen.powerNotifies, 1); // the topology miniport; the wave ones have no IPowerNotify
    EXPECT_EQ(seen.lastNotify, PowerDeviceD3);
    EXPECT_EQ(seen.notifiesBeforeChange, 1); // going down: the miniports first, then the adapter
    EXPECT_EQ(pcstandin::DevicePowerState(fdo), PowerDeviceD3);

    // A system sleep request is turned into a device request only on a change.
    EXPECT_EQ(pnp.SystemPower(bus.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(seen.powerChanges, 1);
    EXPECT_EQ(pnp.SystemPower(bus.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(seen.powerChanges, 2);
    EXPECT_EQ(seen.lastPowerChange, PowerDeviceD0);
    EXPECT_EQ(seen.lastNotify, PowerDeviceD0);
    EXPECT_EQ(seen.notifiesBeforeChange, 1); // coming up: the adapter first, then the miniports
    EXPECT_EQ(seen.powerNotifies, 2);
    EXPECT_EQ(pcstandin::DevicePowerState(fdo), PowerDeviceD0);
    EXPECT_EQ(seen.highestPowerIrql, PASSIVE_LEVEL);

    // The adapter may refuse a query; the refusal is the request's status.
    testadapter::RefuseQueryPower(true);
    EXPECT_EQ(pnp.DevicePower(bus.pdo, IRP_MN_QUERY_POWER, PowerDeviceD2), STATUS_DEVICE_BUSY);
    testadapter::RefuseQueryPower(false);
    EXPECT_EQ(pnp.DevicePower(bus.pdo, IRP_MN_QUERY_POWER, PowerDeviceD2), STATUS_SUCCESS);

    EXPECT_EQ(pnp.Remove(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.UnloadDriver(), 0u);
}

// The system sleeps only once the device is down: a sleep request waits for
// the device request the port class made of it, however long the adapter
// takes to power down (stopping its streams, say), so that the wake that
// follows finds the device in D3 and brings it back to D0. Without the wait
// a wake that came while the adapter was still going down found the device
// in D0, asked for nothing, and the device then stayed in D3.
TEST_F(PnpLife, ASystemSleepWaitsForTheDevicesPowerDown)
{
    testadapter::Bus bus;
    host::PnpManager pnp;
    ASSERT_EQ(pnp.LoadDriver(testadapter::DriverEntry, u"testaudio"), STATUS_SUCCESS);
    ASSERT_EQ(pnp.AddDevice(bus.pdo), STATUS_SUCCESS);
    ASSERT_EQ(pnp.Start(bus.pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = pcstandin::AdapterFdo(bus.pdo);
    auto &seen = testadapter::Seen();
    for (ULONG downMs : {0u, 1u, 30u, 200u})
    {
        SCOPED_TRACE(testing::Message() << "power-down of " << downMs << " ms");
        testadapter::SetPowerDownTime(downMs);
        const int changes = seen.powerChanges;
        const ULONGLONG asked = standin::Now();
        EXPECT_EQ(pnp.SystemPower(bus.pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_GE(standin::Now() - asked, downMs * standin::kMs);
        EXPECT_EQ(seen.powerChanges, changes + 1);
        EXPECT_EQ(seen.lastPowerChange, PowerDeviceD3);
        EXPECT_EQ(pcstandin::DevicePowerState(fdo), PowerDeviceD3);
        standin::SleepMs(10);
        EXPECT_EQ(pnp.SystemPower(bus.pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(seen.powerChanges, changes + 2);
        EXPECT_EQ(seen.lastPowerChange, PowerDeviceD0);
        EXPECT_EQ(pcstandin::DevicePowerState(fdo), PowerDeviceD0);
    }
    EXPECT_EQ(pnp.Remove(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.UnloadDriver(), 0u);
}
