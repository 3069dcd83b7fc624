// The re-installations of wave subdevices outside the start take turns: a
// terminal change on the status thread and the power-up of the device both
// install a subdevice that is missing, and it is installed once.
#include "control/ControlChange.h"
#include "support/schedule.h"
#include "wave/wave_fixture.h"

namespace wavetest
{
namespace
{
TEST(WaveSerialise, PowerUpAndTerminalChangeInstallOnce)
{
    auto run = uactest::RunUnderSeeds([&] {
        auto def = testbed::Profile("uac1-headset");
        ASSERT_TRUE(def.has_value());
        auto device = std::make_shared<testbed::VirtualDevice>(std::move(*def));
        host::DeviceSession session(device, DriverEntry);
        ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
        IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
        ASSERT_NE(hal, nullptr);
        IDeviceFamily *family = nullptr;
        ASSERT_EQ(hal->QueryInterface(IID_IDeviceFamily, reinterpret_cast<PVOID *>(&family)), STATUS_SUCCESS);
        family->Release();
        // The device is the only one plugged in.
        auto renderFilters = [&] { return host::AudioStack::FindFilters(KSCATEGORY_RENDER).size(); };
        size_t subdevices = pcstandin::SubdeviceNames(session.Fdo()).size();

        // The render subdevice goes (as when its endpoint's jack is pulled)
        // while the device sleeps.
        IStreamEngine *render = nullptr;
        for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i)
        {
            IStreamEngine *e = nullptr;
            if (NT_SUCCESS(hal->GetStreamEngine(i, &e)) && e && e->GetDirection() == STREAM_DIRECTION_RENDER)
                render = e;
        }
        ASSERT_NE(render, nullptr);
        ASSERT_EQ(session.Pnp().DevicePower(session.Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(hal->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(&unknown)), STATUS_SUCCESS);
        ASSERT_EQ(render->RemoveWaveSubdevice(session.Fdo(), NULL, unknown), STATUS_SUCCESS);
        unknown->Release();
        ASSERT_EQ(renderFilters(), 0u);

        // The terminal comes back on the status thread as the device wakes.
        auto *uac1 = static_cast<CUac1Device *>(family);
        PKTHREAD status =
            standin::StartThread("status", [&] { EXPECT_EQ(OnUac1ControlChange(uac1, 3), STATUS_SUCCESS); });
        EXPECT_EQ(session.Pnp().DevicePower(session.Pdo(), IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
        standin::Join(status);
        EXPECT_EQ(renderFilters(), 1u);
        auto names = pcstandin::SubdeviceNames(session.Fdo());
        EXPECT_EQ(names.size(), subdevices);
        EXPECT_EQ(session.Close(), 0u);
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run)) << run.failure;
}
} // namespace
} // namespace wavetest
