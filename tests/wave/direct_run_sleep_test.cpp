// A pin that a client ran itself with KS state requests (STOP, ACQUIRE,
// PAUSE, RUN), which the audio stack does not pause for a system sleep: the
// device powers down under the running stream and its transfers fail. That is
// no error to recover from: the device is not cycled off the bus, and the
// stream moves again once the device is back in D0.
#include "support/schedule.h"
#include "wave/wave_fixture.h"

#include <algorithm>

namespace wavetest
{
namespace
{
struct DirectCase
{
    const char *profile;
    ULONG direction;
};

std::string DirectCaseName(const testing::TestParamInfo<DirectCase> &info)
{
    std::string name = std::string(info.param.profile) +
                       (info.param.direction == STREAM_DIRECTION_RENDER ? "_render" : "_capture");
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// One step of the pin's state, as a KS client sends it.
NTSTATUS StepState(PFILE_OBJECT pin, KSSTATE state)
{
    KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    ULONG value = (ULONG)state;
    return host::AudioStack::Property(pin, &p, sizeof p, &value, sizeof value).status;
}

ULONG Position(PFILE_OBJECT pin)
{
    ULONG position = 0;
    EXPECT_EQ(host::AudioStack::GetPosition(pin, &position), STATUS_SUCCESS);
    return position;
}

// Isochronous transfers of the endpoint that the device took since `from`
// (virtual time) and completed without error.
size_t GoodIsoTransfersSince(const standin::usb::Port &port, ULONGLONG from)
{
    size_t n = 0;
    for (auto &r : port.Log())
        if (r.function == URB_FUNCTION_ISOCH_TRANSFER && r.submitted >= from && r.completed &&
            NT_SUCCESS(r.status) && USBD_SUCCESS(r.urbStatus))
            ++n;
    return n;
}

class DirectRunAcrossSleep : public uactest::Test, public testing::WithParamInterface<DirectCase>
{
};

TEST_P(DirectRunAcrossSleep, NoPortCycleAndTheStreamMovesAgain)
{
    const DirectCase &c = GetParam();
    auto run = uactest::RunUnderSeeds(
        [&] {
            auto def = testbed::Profile(c.profile);
            ASSERT_TRUE(def.has_value());
            auto device = std::make_shared<testbed::VirtualDevice>(std::move(*def));
            host::DeviceSession session(device, DriverEntry);
            ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
            session.Port().LogIsochronous(true);
            auto *dev = static_cast<CUsbAudioDevice *>(GetAdapterExtension(session.Fdo())->pDevice);
            ASSERT_NE(dev, nullptr);

            // The first format of the engine of the direction.
            WAVEFORMATEXTENSIBLE format{};
            bool found = false;
            for (ULONG i = 0; i < dev->GetStreamEngineCount() && !found; ++i)
            {
                IStreamEngine *e = nullptr;
                if (NT_SUCCESS(dev->GetStreamEngine(i, &e)) && e && e->GetDirection() == c.direction &&
                    e->GetFormatCount() && NT_SUCCESS(e->GetFormat(0, &format)))
                    found = true;
            }
            ASSERT_TRUE(found);
            std::vector<host::FilterInterface> filters;
            const GUID &category = c.direction == STREAM_DIRECTION_RENDER ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE;
            for (auto &f : host::AudioStack::FindFilters(category))
                if (f.pdo == session.Pdo())
                    filters.push_back(f);
            ASSERT_EQ(filters.size(), 1u);
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            PFILE_OBJECT filter = host::AudioStack::OpenFilter(filters[0].pdo, filters[0].name, &status);
            ASSERT_EQ(status, STATUS_SUCCESS);
            FormatRequest request = ExtensibleRequest(format);
            PFILE_OBJECT pin =
                host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
            EXPECT_EQ(status, STATUS_SUCCESS);
            if (pin)
            {
                for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
                    EXPECT_EQ(StepState(pin, s), STATUS_SUCCESS);
                EXPECT_TRUE(host::AudioStack::RunningPins().empty()); // the stack knows nothing of it
                standin::SleepMs(100);
                ULONG before = Position(pin);
                standin::SleepMs(30); // less than the ring (50 ms), so that a move shows
                EXPECT_NE(Position(pin), before) << "the stream runs before the sleep";

                EXPECT_EQ(host::AudioStack::SystemSleep(session.Pnp(), session.Pdo(), PowerSystemSleeping3, 200),
                          STATUS_SUCCESS);
                EXPECT_EQ(dev->GetPowerState(), PowerDeviceD0);
                ULONGLONG awake = standin::Now();
                standin::SleepMs(300);
                EXPECT_EQ(session.Port().CycleCount(), 0);
                EXPECT_TRUE(dev->IsPresent());
                // The stream moves again: the device takes its transfers and
                // the position goes on.
                EXPECT_GE(GoodIsoTransfersSince(session.Port(), awake), 10u);
                before = Position(pin);
                standin::SleepMs(30); // less than the ring (50 ms), so that a move shows
                EXPECT_NE(Position(pin), before) << "the stream runs after the wake";

                for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP})
                    EXPECT_EQ(StepState(pin, s), STATUS_SUCCESS);
                host::AudioStack::Close(pin);
            }
            host::AudioStack::Close(filter);
            EXPECT_EQ(session.Port().CycleCount(), 0);
            EXPECT_EQ(session.Close(), 0u);
        });
    EXPECT_TRUE(uactest::PassedEverySeed(run)) << run.failure;
}

INSTANTIATE_TEST_SUITE_P(Devices, DirectRunAcrossSleep,
                         testing::Values(DirectCase{"uac1-headset", STREAM_DIRECTION_RENDER},
                                         DirectCase{"uac1-headset", STREAM_DIRECTION_CAPTURE},
                                         DirectCase{"uac2-headset", STREAM_DIRECTION_RENDER},
                                         DirectCase{"uac2-headset", STREAM_DIRECTION_CAPTURE},
                                         DirectCase{"family-4112-jack", STREAM_DIRECTION_RENDER}),
                         DirectCaseName);
} // namespace
} // namespace wavetest
