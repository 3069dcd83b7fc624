// A request that fails for want of memory says nothing about the device: an
// ASIO map whose port check cannot be built (or any other single allocation
// of the map that fails) fails by itself, and the device, still plugged in,
// maps, opens and plays as before.
#include "support/schedule.h"
#include "testbed/host/asio_client.h"
#include "wave/wave_fixture.h"

namespace wavetest
{
namespace
{
using host::AsioClient;
namespace asio = host::asio;

struct AsioCase
{
    const char *profile;
    ULONG endpoints; // the device's ASIO endpoints
    ULONG isInput;   // the direction of the channel mapped
};

// Requests to the port (status, reset, cycle) logged since `from`.
size_t PortRequestsSince(const standin::usb::Port &port, size_t from, ULONG ioctl)
{
    auto log = port.Log();
    size_t n = 0;
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].ioctl == ioctl)
            ++n;
    return n;
}

class PortCheckWithoutMemory : public uactest::Test, public testing::WithParamInterface<AsioCase>
{
};

TEST_P(PortCheckWithoutMemory, TheDeviceStaysPresentAndPlays)
{
    const AsioCase &c = GetParam();
    auto def = testbed::Profile(c.profile);
    ASSERT_TRUE(def.has_value());
    auto device = std::make_shared<testbed::VirtualDevice>(std::move(*def));
    host::DeviceSession session(device, DriverEntry);
    ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
    auto *dev = static_cast<CUsbAudioDevice *>(GetAdapterExtension(session.Fdo())->pDevice);
    ASSERT_NE(dev, nullptr);
    {
        AsioClient client(session.Fdo(), false);
        ASSERT_EQ(client.Open(), STATUS_SUCCESS);
        std::vector<ULONG64> addresses;
        const std::vector<AsioClient::MapEntry> entries = {{c.isInput, 0}};

        // A good map: the allocations it makes, the port check's request
        // among them.
        size_t logged = session.Port().Log().size();
        uint64_t before = standin::verifier::AllocationCount();
        ASSERT_EQ(client.MapBuffers(480, entries, c.endpoints, &addresses).status, STATUS_SUCCESS);
        uint64_t allocations = standin::verifier::AllocationCount() - before;
        ASSERT_EQ(client.UnmapBuffers().status, STATUS_SUCCESS);
        EXPECT_EQ(PortRequestsSince(session.Port(), logged, IOCTL_INTERNAL_USB_GET_PORT_STATUS), 1u);

        // Each of them fails once in turn.
        for (uint64_t n = 1; n <= allocations; ++n)
        {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
            logged = session.Port().Log().size();
            standin::verifier::FailAllocationAfter(n);
            auto r = client.MapBuffers(480, entries, c.endpoints, &addresses);
            standin::verifier::ClearInjections();
            if (NT_SUCCESS(r.status))
            {
                EXPECT_EQ(client.UnmapBuffers().status, STATUS_SUCCESS);
                continue;
            }
            EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(PortRequestsSince(session.Port(), logged, IOCTL_INTERNAL_USB_CYCLE_PORT), 0u);
            EXPECT_TRUE(dev->IsPresent());
            // The next map works.
            ASSERT_EQ(client.MapBuffers(480, entries, c.endpoints, &addresses).status, STATUS_SUCCESS);
            ASSERT_EQ(client.UnmapBuffers().status, STATUS_SUCCESS);
        }
        client.Close();
    }

    // A wave pin opens and plays on the device.
    EXPECT_TRUE(dev->IsPresent());
    device->CaptureOut(1 << 20);
    WavePins pins;
    IStreamEngine *render = nullptr;
    for (ULONG i = 0; i < dev->GetStreamEngineCount(); ++i)
    {
        IStreamEngine *e = nullptr;
        if (NT_SUCCESS(dev->GetStreamEngine(i, &e)) && e && e->GetDirection() == STREAM_DIRECTION_RENDER)
            render = e;
    }
    ASSERT_NE(render, nullptr);
    WAVEFORMATEXTENSIBLE format{};
    ASSERT_EQ(render->GetFormat(0, &format), STATUS_SUCCESS);
    PFILE_OBJECT pin = pins.Open(session.Pdo(), format);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    standin::SleepMs(100);
    EXPECT_GE(device->CapturedOut().size(), (size_t)format.Format.nAvgBytesPerSec / 20) << "the device plays";
    EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    pins.CloseAll();
    EXPECT_EQ(session.Port().CycleCount(), 0);
    EXPECT_EQ(session.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, PortCheckWithoutMemory,
                         testing::Values(AsioCase{"uac1-asio", 2, 0}, AsioCase{"uac2-asio", 1, 0}),
                         [](const testing::TestParamInfo<AsioCase> &i) {
                             std::string name = i.param.profile;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
} // namespace
} // namespace wavetest
