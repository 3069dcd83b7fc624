// The stand-in as the real system behaves where a driver's faults would hide
// behind it: a device plugged in again under the same instance id is found as
// the new device object, and the system's own close and PnP requests reach the
// driver whatever allocation failures a test injects, so that what leaks under
// injection is the driver's.
#include "host_fixture.h"

using host::AudioStack;
namespace verifier = standin::verifier;

namespace
{
class StandinTraits : public uactest::Test
{
  protected:
    void SetUp() override
    {
        testadapter::Reset();
        pcstandin::ResetForTest();
    }
};
} // namespace

// Plugged in, removed and plugged in again with the same instance id (the
// same symbolic links): the host finds each plug's own device object, and
// opens filters through it.
TEST_F(StandinTraits, ReplugWithTheSameInstanceIdFindsTheNewDeviceObject)
{
    host::PnpManager pnp;
    ASSERT_EQ(pnp.LoadDriver(testadapter::DriverEntry, u"testaudio"), STATUS_SUCCESS);
    std::vector<std::u16string> firstLinks;
    PDEVICE_OBJECT firstPdo = nullptr;
    for (int plug = 0; plug < 3; ++plug)
    {
        SCOPED_TRACE("plug " + std::to_string(plug));
        testadapter::Bus bus; // the same device node each time
        if (plug == 0)
            firstPdo = bus.pdo;
        else
            ASSERT_NE(bus.pdo, firstPdo) << "a new device object";
        ASSERT_EQ(pnp.AddDevice(bus.pdo), STATUS_SUCCESS);
        ASSERT_EQ(pnp.Start(bus.pdo), STATUS_SUCCESS);
        auto filters = AudioStack::FindFilters(KSCATEGORY_AUDIO);
        ASSERT_EQ(filters.size(), 3u);
        std::vector<std::u16string> links;
        for (auto &f : filters)
        {
            links.push_back(f.link);
            if (f.pdo != bus.pdo)
            {
                ADD_FAILURE() << "the filter's interface names another device object than this plug's";
                continue; // a deleted one: nothing is sent to it
            }
            NTSTATUS s = STATUS_UNSUCCESSFUL;
            PFILE_OBJECT file = AudioStack::OpenFilter(f.pdo, f.name, &s);
            EXPECT_EQ(s, STATUS_SUCCESS);
            if (file)
                AudioStack::Close(file);
        }
        if (plug == 0)
            firstLinks = links;
        EXPECT_EQ(links, firstLinks) << "the same links";
        ASSERT_EQ(pnp.QueryRemove(bus.pdo), STATUS_SUCCESS);
        ASSERT_EQ(pnp.Remove(bus.pdo), STATUS_SUCCESS);
        EXPECT_TRUE(AudioStack::FindFilters(KSCATEGORY_AUDIO).empty());
    }
    EXPECT_EQ(pnp.UnloadDriver(), 0u);
}

// Every IRP allocation fails, and the n-th allocation is set to fail: a
// filter's cleanup and close and the PnP manager's requests (capabilities,
// query remove, remove) still reach the driver and are not counted, the
// removal leaves nothing behind, and the n-th failure is still waiting for an
// allocation of the driver's.
TEST_F(StandinTraits, InjectedFailuresNeverHitTheSystemsCloseAndPnpRequests)
{
    testadapter::Bus bus;
    host::PnpManager pnp;
    ASSERT_EQ(pnp.LoadDriver(testadapter::DriverEntry, u"testaudio"), STATUS_SUCCESS);
    ASSERT_EQ(pnp.AddDevice(bus.pdo), STATUS_SUCCESS);
    ASSERT_EQ(pnp.Start(bus.pdo), STATUS_SUCCESS);
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    PFILE_OBJECT topo = AudioStack::OpenFilter(bus.pdo, u"TestTopo", &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    PFILE_OBJECT wave = AudioStack::OpenFilter(bus.pdo, u"TestWave", &s);
    ASSERT_EQ(s, STATUS_SUCCESS);

    verifier::FailAllocationsWithTag(standin::verifier::Tag("Irp "));
    uint64_t counted = verifier::AllocationCount();
    verifier::FailAllocationAfter(1);
    AudioStack::Close(topo);
    AudioStack::Close(wave);
    EXPECT_EQ(standin::OpenFileCount(bus.pdo), 0u);
    DEVICE_CAPABILITIES caps;
    EXPECT_EQ(pnp.QueryCapabilities(bus.pdo, &caps), STATUS_SUCCESS);
    EXPECT_EQ(pnp.QueryRemove(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(pnp.Remove(bus.pdo), STATUS_SUCCESS);
    EXPECT_EQ(host::PnpManager::Top(bus.pdo), bus.pdo) << "the removal reached the driver";
    EXPECT_EQ(pcstandin::AdapterFdo(bus.pdo), nullptr);
    EXPECT_EQ(verifier::AllocationCount(), counted) << "the system's requests are not counted";
    // The n-th failure still waits for the driver's next allocation.
    void *next = ExAllocatePoolWithTag(NonPagedPool, 16, 'txeN');
    EXPECT_EQ(next, nullptr);
    if (next)
        ExFreePool(next);
    verifier::ClearInjections();
    EXPECT_EQ(pnp.UnloadDriver(), 0u) << "nothing of the device is left";
    EXPECT_EQ(verifier::LiveBlockCount(), 0u);
}
