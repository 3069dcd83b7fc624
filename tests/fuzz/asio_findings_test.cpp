// Faults the ASIO fuzzing found, each as the requests that showed it, through
// the real path: the UAC2 headset (its microphone is an ASIO endpoint)
// started by the PnP manager, a client process on the private file.
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/host/asio_client.h"
#include "testbed/host/device_session.h"

#include <memory>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
namespace asio = host::asio;

class AsioFindings : public uactest::Test
{
  protected:
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    std::unique_ptr<host::AsioClient> client;

    void SetUp() override
    {
        device = std::make_shared<testbed::VirtualDevice>(*testbed::Profile("uac2-headset"));
        session = std::make_unique<host::DeviceSession>(device, DriverEntry);
        ASSERT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        client = std::make_unique<host::AsioClient>(session->Fdo(), false);
        ASSERT_EQ(client->Open(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        client.reset();
        if (session)
            EXPECT_EQ(session->Close(), 0u);
        session.reset();
        uactest::Test::TearDown();
    }
};

// A code of the interface's device type with a direct transfer method: its
// system buffer holds the 4 input bytes only, and the output (an MDL of the
// client's memory) is no part of it. The clearing of the output beyond the
// input must not run over that buffer.
TEST_F(AsioFindings, DirectMethodCodeWithALongOutputLeavesTheSystemBufferAlone)
{
    for (ULONG method : {1u, 2u})
    {
        ULONG code = (asio::kGetDeviceName & ~3u) | method;
        void *in = standin::AllocateUserMemory(client->Process(), 4);
        void *out = standin::AllocateUserMemory(client->Process(), 256);
        auto r = client->Ioctl(code, in, 4, out, 256);
        EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(r.information, 0u);
        standin::FreeUserMemory(client->Process(), in);
        standin::FreeUserMemory(client->Process(), out);
    }
}

// After a surprise removal in D3 a stop no longer waits for D0 (none will
// come while the client holds its file): it completes at once.
TEST_F(AsioFindings, StopAfterASurpriseRemovalInD3CompletesAtOnce)
{
    ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    session->Port().Unplug();
    ASSERT_EQ(session->Pnp().SurpriseRemove(session->Pdo()), STATUS_SUCCESS);
    NTSTATUS status = STATUS_PENDING;
    bool done = false;
    PKTHREAD t = standin::StartThread("stopper", [&] {
        status = client->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status;
        done = true;
    });
    standin::SleepMs(50);
    EXPECT_TRUE(done);
    if (!done)
        client->Close(); // the remove below then completes the waiting stop
    client->Close();
    session->Pnp().Remove(session->Pdo());
    standin::Join(t);
    EXPECT_NE(status, STATUS_PENDING);
}
} // namespace
