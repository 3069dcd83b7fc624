// A started test adapter on a plain PDO, driven through the host.
#pragma once

#include "platform/portcls/pc_standin.h"
#include "test_adapter.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/pnp_manager.h"

namespace hosttest
{
class Started : public uactest::Test
{
  protected:
    testadapter::Bus bus;
    host::PnpManager pnp;
    bool removed = false;

    void SetUp() override
    {
        testadapter::Reset();
        pcstandin::ResetForTest();
        ASSERT_EQ(pnp.LoadDriver(testadapter::DriverEntry, u"testaudio"), STATUS_SUCCESS);
        ASSERT_EQ(pnp.AddDevice(bus.pdo), STATUS_SUCCESS);
        ASSERT_EQ(pnp.Start(bus.pdo), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (!removed && pnp.Driver())
        {
            EXPECT_EQ(pnp.Remove(bus.pdo), STATUS_SUCCESS);
        }
        EXPECT_EQ(pnp.UnloadDriver(), 0u);
        uactest::Test::TearDown();
    }
    PDEVICE_OBJECT Fdo()
    {
        return pcstandin::AdapterFdo(bus.pdo);
    }
    PFILE_OBJECT Open(const std::u16string &name)
    {
        NTSTATUS s;
        PFILE_OBJECT f = host::AudioStack::OpenFilter(bus.pdo, name, &s);
        EXPECT_EQ(s, STATUS_SUCCESS) << "opening filter";
        return f;
    }
};
} // namespace hosttest
