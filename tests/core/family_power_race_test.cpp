// The family's power changes come from two sides: the power manager's
// device power requests, and the driver's own port check, which restarts a
// running family (D3, then D0) once it has reset the port of a device that
// answered "no such device" and then "connected". Both go through the real
// path: the PnP manager sends the power request, and the host's ASIO client
// asks to map its buffers, a request that checks the port first.
#include "core/StatusThreads.h"
#include "core/UsbAudioDevice.h"
#include "support/quiet_device.h"
#include "support/schedule.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/host/asio_client.h"
#include "testbed/host/device_session.h"

#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
using host::AsioClient;
namespace usb = standin::usb;

size_t StatusThreads()
{
    return standin::LiveSystemThreads(Uac1StatusThreadEntry) + standin::LiveSystemThreads(Uac2StatusThreadEntry);
}

// The headsets with a status pipe, made ASIO-capable: the UAC1 one by the
// product code and chip registers of the ASIO chip, the UAC2 one by the
// identity whose headphone endpoint is an ASIO endpoint.
testbed::DeviceDefinition AsioHeadset(bool uac2)
{
    testbed::DeviceDefinition def = *testbed::Profile(uac2 ? "uac2-headset" : "uac1-headset");
    if (uac2)
    {
        // idVendor 0xE2B4, idProduct 0x3C41 (device descriptor bytes 8 to 11).
        def.descriptors.device[8] = 0xB4;
        def.descriptors.device[9] = 0xE2;
        def.descriptors.device[10] = 0x41;
        def.descriptors.device[11] = 0x3C;
        return def;
    }
    def.strings[0x50] = u"TRK520B";
    auto behaviour = def.behaviour;
    def.behaviour = [behaviour](testbed::VirtualDevice &d) {
        if (behaviour)
            behaviour(d);
        d.Registers()[testbed::VirtualDevice::RegisterKey(0x001A, 0)] = {0x0E};
        d.Registers()[testbed::VirtualDevice::RegisterKey(0x0020, 0)] = {0x00};
    };
    return def;
}

struct Rig
{
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    std::unique_ptr<AsioClient> client;

    explicit Rig(bool uac2)
    {
        device = std::make_shared<testbed::VirtualDevice>(AsioHeadset(uac2));
        usb::PortOptions options;
        static int instance = 0;
        std::string id = std::to_string(++instance);
        options.instanceId = u"5&2e0b3c4d&0&" + std::u16string(id.begin(), id.end());
        session = std::make_unique<host::DeviceSession>(device, DriverEntry, options);
        EXPECT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        uactest::WaitForQuietDevice(*device);
        client = std::make_unique<AsioClient>(session->Fdo(), false);
        EXPECT_EQ(client->Open(), STATUS_SUCCESS);
    }
    CUsbAudioDevice *Dev()
    {
        return static_cast<CUsbAudioDevice *>(GetAdapterExtension(session->Fdo())->pDevice);
    }
    NTSTATUS SetPower(DEVICE_POWER_STATE state)
    {
        return session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, state);
    }
    // The client's map, which checks the port first; a map that succeeds is
    // given back.
    void Map()
    {
        std::vector<ULONG64> addresses;
        if (NT_SUCCESS(client->MapBuffers(480, {{0, 0}}, 1, &addresses).status))
            client->UnmapBuffers();
    }
    size_t Close()
    {
        client.reset();
        size_t left = session->Close();
        session.reset();
        return left;
    }
};

class FamilyPowerRace : public uactest::Test
{
};

// When the power manager's return to D0 comes, seen from the client's map.
enum class Moment
{
    CheckPausing, // the port answered "no such device": the check waits 100 ms before it asks again
    PauseEnding,  // 1.5 ms before the check's pause ends: the port is reset as the device powers up
    CheckDone,    // the map has returned
};

struct RaceCase
{
    const char *name;
    bool uac2;
    Moment moment;
    DEVICE_POWER_STATE target; // D0 from D3, or D3 from D0
};

// The device changes power state while a client's map finds the port in
// need of a reset. Whatever the order, the family ends in the device's state
// with one status thread listening in D0 (its thread object referenced once)
// and none in D3: the reset restarts a family that runs, and leaves one
// powered down to its return to D0. Each seed moves the power request after
// its moment, by up to 1 ms (2 ms as the pause ends: the two restarts meet
// from about 1 ms before the pause ends, and follow each other from its end).
// A power-down checks the port first and so waits for the check's restart.
TEST_F(FamilyPowerRace, PortResetAgainstAPowerChange)
{
    const RaceCase cases[] = {
        {"uac1, D0 during the check's pause", false, Moment::CheckPausing, PowerDeviceD0},
        {"uac1, D0 as the check's pause ends", false, Moment::PauseEnding, PowerDeviceD0},
        {"uac1, D0 after the check", false, Moment::CheckDone, PowerDeviceD0},
        {"uac1, D3 as the check's pause ends", false, Moment::PauseEnding, PowerDeviceD3},
        {"uac2, D0 during the check's pause", true, Moment::CheckPausing, PowerDeviceD0},
        {"uac2, D0 as the check's pause ends", true, Moment::PauseEnding, PowerDeviceD0},
        {"uac2, D0 after the check", true, Moment::CheckDone, PowerDeviceD0},
        {"uac2, D3 as the check's pause ends", true, Moment::PauseEnding, PowerDeviceD3},
    };
    for (const RaceCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        int round = 0;
        auto run = uactest::RunUnderSeeds([&] {
            const ULONGLONG step = c.moment == Moment::PauseEnding ? standin::kMs / 4 : standin::kMs / 8;
            const ULONGLONG lateBy = (ULONGLONG)(round++ % 9) * step;
            size_t objects = standin::ReferencedSystemThreadObjects();
            Rig rig(c.uac2);
            ASSERT_EQ(StatusThreads(), 1u);
            size_t running = standin::ReferencedSystemThreadObjects();
            const bool up = c.target == PowerDeviceD0;
            if (up)
            {
                ASSERT_EQ(rig.SetPower(PowerDeviceD3), STATUS_SUCCESS);
                ASSERT_EQ(StatusThreads(), 0u);
            }
            usb::Port &port = rig.session->Port();
            port.ScriptPortStatus({{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, USBD_PORT_CONNECTED | USBD_PORT_ENABLED}});
            size_t logged = port.Log().size();
            auto portStatusAsked = [&] {
                auto log = port.Log();
                for (size_t i = logged; i < log.size(); ++i)
                    if (log[i].ioctl == IOCTL_INTERNAL_USB_GET_PORT_STATUS)
                        return true;
                return false;
            };
            bool mapped = false;
            NTSTATUS powered = STATUS_PENDING;
            PKTHREAD map = standin::StartThread("asio map", [&] {
                rig.Map();
                mapped = true;
            });
            PKTHREAD power = standin::StartThread("power manager", [&] {
                for (;;)
                {
                    bool reached = c.moment == Moment::CheckDone ? mapped : portStatusAsked();
                    if (reached || mapped)
                        break;
                    standin::Sleep(standin::kMs / 8);
                }
                ULONGLONG wait = lateBy + (c.moment == Moment::PauseEnding ? 985 * standin::kMs / 10 : 0);
                if (wait)
                    standin::Sleep(wait);
                powered = rig.SetPower(c.target);
            });
            standin::Join(map);
            standin::Join(power);
            uactest::WaitForQuietDevice(*rig.device);
            EXPECT_EQ(powered, STATUS_SUCCESS);
            EXPECT_EQ(port.ResetCount(), 1);
            EXPECT_TRUE(rig.Dev()->IsPresent());
            EXPECT_EQ(rig.Dev()->GetPowerState(), c.target);
            EXPECT_EQ(rig.Dev()->GetFamilyObject()->GetPowerState(), c.target);
            EXPECT_EQ(StatusThreads(), up ? 1u : 0u) << "power request " << lateBy / 10 << " us after its moment";
            EXPECT_EQ(standin::ReferencedSystemThreadObjects(), up ? running : running - 1);
            EXPECT_EQ(rig.Close(), 0u);
            standin::Settle();
            EXPECT_EQ(StatusThreads(), 0u);
            EXPECT_EQ(standin::ReferencedSystemThreadObjects(), objects);
        });
        EXPECT_TRUE(uactest::PassedEverySeed(run));
    }
}
} // namespace
