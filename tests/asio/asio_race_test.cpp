// Races of the ASIO interface that the seeded interleaving reaches, driven
// from both sides at once through the real path: the host's ASIO client
// streams on a device the PnP manager started, while the power manager, the
// bus's completions and the client itself act at the same virtual moment.
#include "core/UsbAudioDevice.h"
#include "support/schedule.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/host/asio_client.h"
#include "testbed/host/device_session.h"

#include <memory>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
extern bool g_AsioTestsParseStreaming;

using host::AsioClient;
namespace asio = host::asio;

namespace
{
using standin::kMs;
namespace usb = standin::usb;

class AsioRace : public uactest::Test
{
  protected:
    void SetUp() override
    {
        g_AsioTestsParseStreaming = true;
    }
    void TearDown() override
    {
        g_AsioTestsParseStreaming = false;
        uactest::Test::TearDown();
    }
};

// A started device of a profile and one client of it.
struct Rig
{
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    std::unique_ptr<AsioClient> client;

    Rig(const char *profile, usb::PortOptions options = {})
    {
        std::string error;
        device = testbed::MakeDevice(profile, &error);
        EXPECT_TRUE(device) << error;
        session = std::make_unique<host::DeviceSession>(device, DriverEntry, options);
        EXPECT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        client = std::make_unique<AsioClient>(session->Fdo(), false);
        EXPECT_EQ(client->Open(), STATUS_SUCCESS);
    }
    DEVICE_POWER_STATE Power()
    {
        return static_cast<CUsbAudioDevice *>(GetAdapterExtension(session->Fdo())->pDevice)->GetPowerState();
    }
    NTSTATUS SetPower(DEVICE_POWER_STATE state)
    {
        return session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, state);
    }
    // Maps every channel and streams until the `wakes`-th wake of the start
    // event, leaving the stream running.
    void StreamUntil(uint64_t wakes)
    {
        std::vector<ULONG> frames;
        ASSERT_EQ(client->GetUlongs(asio::kGetBufferFrames, &frames, 2).status, STATUS_SUCCESS);
        AsioClient::StreamOptions o;
        o.bufferFrames = frames[0];
        o.milliseconds = 10000;
        o.leaveAfterWakes = wakes;
        AsioClient::StreamReport r = client->Stream(o);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_TRUE(r.running);
    }
    size_t Close()
    {
        client.reset();
        size_t left = session->Close();
        session.reset();
        return left;
    }
};
} // namespace

// A stop that arrived in D3 waits for D0; its client cancels it at the
// moment the device comes back. Whichever side takes the request, it
// completes once: cancelled, or with the stop's own status when the return
// to D0 ran the stop first. Afterwards nothing waits any more: a stop
// answers at once (the stream, restarted by D0, stops; or it stopped
// already), and the device ends clean. The cancel comes first in about one
// seed in five, so that 16 seeds would see only the stop first about once
// in 35 runs of them (the seeds move with UAC_SCHED_SEED_BASE): 64 seeds
// see both orders.
TEST_F(AsioRace, ParkedStopCancelledAsTheDeviceReturnsToD0)
{
    int cancelledFirst = 0, stoppedFirst = 0;
    auto scenario = [&] {
        Rig rig("uac2-asio");
        rig.StreamUntil(4);
        ASSERT_EQ(rig.SetPower(PowerDeviceD3), STATUS_SUCCESS);
        NTSTATUS parked = STATUS_PENDING;
        PKTHREAD stopper = standin::StartThread(
            "asio stop", [&] { parked = rig.client->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status; });
        standin::SleepMs(5);
        ASSERT_EQ(parked, STATUS_PENDING) << "the stop waits for D0";

        NTSTATUS powered = STATUS_PENDING;
        PKTHREAD power = standin::StartThread("power manager", [&] { powered = rig.SetPower(PowerDeviceD0); });
        // The client's cancel as the device's state turns to D0: looks
        // between the steps of the return to D0, and sleeps through its
        // waits on the bus.
        PKTHREAD cancel = standin::StartThread("asio cancel", [&] {
            for (int i = 0; rig.Power() != PowerDeviceD0; ++i)
            {
                if (i % 32 == 31)
                    standin::Sleep(kMs / 8);
                else
                    standin::Yield();
            }
            rig.client->CancelIo();
        });
        standin::Join(power);
        standin::Join(cancel);
        standin::Join(stopper);
        EXPECT_EQ(powered, STATUS_SUCCESS);
        EXPECT_TRUE(parked == STATUS_CANCELLED || parked == STATUS_SUCCESS) << std::hex << parked;
        (parked == STATUS_CANCELLED ? cancelledFirst : stoppedFirst)++;
        // A cancelled stop left the stream to D0, which restarted it.
        EXPECT_EQ(rig.client->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status,
                  parked == STATUS_CANCELLED ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        EXPECT_EQ(rig.client->UnmapBuffers().status, STATUS_SUCCESS);
        EXPECT_EQ(rig.Close(), 0u);
    };
    uactest::SeedOptions options;
    options.seeds = 64;
    auto run = uactest::RunUnderSeeds(scenario, options);
    EXPECT_TRUE(uactest::PassedEverySeed(run));
    // Both orders were run (a replay of one seed runs one).
    if (run.runs >= 16)
    {
        EXPECT_GT(cancelledFirst, 0);
        EXPECT_GT(stoppedFirst, 0);
    }
}

// The client stops while the bus completes the signal endpoint's URBs with
// jitter, and closes its start event's handle as soon as the stop returns:
// the event object goes with that last handle, and no completion may set it
// afterwards (the stand-in frees it; the sanitizer or the pool sees a late
// use). The stop takes the event out of the callbacks' reach first and
// returns only once the endpoint's URBs are back, each of which signals
// before it counts back. The stop lands at every phase of the URB cycle over
// the seeds.
TEST_F(AsioRace, StopThenCloseOfTheStartEventWhileCompletionsGoOn)
{
    int round = 0;
    auto run = uactest::RunUnderSeeds([&] {
        usb::PortOptions options;
        options.completionJitter = 400 * (kMs / 1000); // up to 0.4 ms late
        options.jitterSeed = (uint32_t)++round;
        Rig rig("uac2-asio", options);
        std::vector<ULONG> frames;
        ASSERT_EQ(rig.client->SetUlong(asio::kSetLatency, 0).status, STATUS_SUCCESS); // 2 ms buffers, 1 ms URBs
        ASSERT_EQ(rig.client->GetUlongs(asio::kGetBufferFrames, &frames, 2).status, STATUS_SUCCESS);
        AsioClient::StreamOptions o;
        o.bufferFrames = frames[0];
        o.milliseconds = 20 + round % 7; // the stop after the wake at that time, then the handle's close
        AsioClient::StreamReport r = rig.client->Stream(o);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.stopStatus, STATUS_SUCCESS);
        standin::SleepMs(5);
        EXPECT_EQ(rig.client->UnmapBuffers().status, STATUS_SUCCESS);
        EXPECT_EQ(rig.Close(), 0u);
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}
