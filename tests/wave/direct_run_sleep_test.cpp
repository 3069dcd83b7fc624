// A pin that a client ran itself with KS state requests (STOP, ACQUIRE,
// PAUSE, RUN), which the audio stack does not pause for a system sleep: the
// device powers down under the running stream and its transfers fail. That is
// no error to recover from: the device is not cycled off the bus, and the
// stream moves again once the device is back in D0: within a few frames, and
// a render stream as a listener must hear it, in order at the packet law's
// sizes, only what the sleep cut off missing.
#include "support/schedule.h"
#include "wave/numbered_stream.h"
#include "wave/wave_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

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
            WavePins pins;
            PFILE_OBJECT pin = pins.Open(session.Pdo(), format,
                                         c.direction == STREAM_DIRECTION_RENDER ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE);
            if (pin)
            {
                const bool render = c.direction == STREAM_DIRECTION_RENDER;
                const ULONG block = format.Format.nBlockAlign;
                // Render: the host writes the numbered stream into the
                // cyclic buffer by position, 25 ms ahead, all along.
                PVOID address = nullptr;
                ULONG size = 0;
                ASSERT_TRUE(pcstandin::GetPinBuffer(pin, &address, &size) && address && size);
                auto *ring = static_cast<uint8_t *>(address);
                const ULONG lead = format.Format.nAvgBytesPerSec / 1000 * 25 / block * block;
                ULONGLONG written = 0, unwrapped = 0;
                ULONG last = 0;
                auto writeTo = [&](ULONGLONG until) {
                    for (; render && written < until; ++written)
                        ring[written % size] = NumberedStreamByte(written, block);
                };
                std::memset(ring, 0, size);
                writeTo(lead);
                device->CaptureOut(1 << 22);
                device->RecordOutPackets(true);
                auto report = [&] {
                    for (auto &r : device->StreamReports())
                        if (r.in == !render)
                            return r.stats;
                    return testbed::StreamStats{};
                };

                for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
                    EXPECT_EQ(StepState(pin, s), STATUS_SUCCESS);
                EXPECT_TRUE(host::AudioStack::RunningPins().empty()); // the stack knows nothing of it

                // Each millisecond: the driver's power state and the device's
                // packets; each 10 ms the host's period. At 100 ms another
                // thread takes the system through a sleep (it finds no pin of
                // the stack's to pause), which the host's periods go on
                // through.
                std::atomic<NTSTATUS> sleepStatus{STATUS_PENDING};
                PKTHREAD sleeper = nullptr;
                ULONG before = 0, atSleep = 0;
                bool suspended = false;
                uint64_t packetsAtSuspend = 0;
                ULONGLONG d0At = 0, firstAfterSuspend = 0, awake = 0;
                for (ULONG ms = 1; ms <= 800; ++ms)
                {
                    standin::SleepMs(1);
                    if (ms == 70)
                        before = Position(pin);
                    if (ms == 100)
                    {
                        // Less than the ring (50 ms) since the last look, so that a move shows.
                        atSleep = Position(pin);
                        EXPECT_NE(atSleep, before) << "the stream runs before the sleep";
                        sleeper = standin::StartThread("sleep", [&] {
                            sleepStatus = host::AudioStack::SystemSleep(session.Pnp(), session.Pdo(),
                                                                        PowerSystemSleeping3, 200);
                        });
                    }
                    if (!suspended && device->Suspended())
                    {
                        suspended = true;
                        packetsAtSuspend = report().packets;
                    }
                    if (suspended && !d0At && !device->Suspended() && dev->GetPowerState() == PowerDeviceD0)
                        d0At = standin::Now();
                    if (suspended && !firstAfterSuspend && !device->Suspended() &&
                        report().packets > packetsAtSuspend)
                        firstAfterSuspend = standin::Now();
                    if (d0At && !awake && sleepStatus != STATUS_PENDING)
                        awake = standin::Now();
                    if (ms % 10 == 0)
                    {
                        ULONG position = Position(pin);
                        unwrapped += (position + size - last) % size;
                        last = position;
                        writeTo(unwrapped + lead);
                    }
                }
                standin::Join(sleeper);
                EXPECT_EQ(sleepStatus.load(), STATUS_SUCCESS);
                EXPECT_EQ(dev->GetPowerState(), PowerDeviceD0);
                EXPECT_EQ(session.Port().CycleCount(), 0);
                EXPECT_TRUE(dev->IsPresent());
                ASSERT_TRUE(suspended) << "the device slept";
                ASSERT_NE(d0At, 0u) << "the device came back to D0";
                // The stream moves again: the device takes its transfers and
                // the position goes on.
                EXPECT_GE(GoodIsoTransfersSince(session.Port(), awake), 10u);
                before = Position(pin);
                standin::SleepMs(30); // less than the ring (50 ms), so that a move shows
                EXPECT_NE(Position(pin), before) << "the stream runs after the wake";
                // What a listener hears: the device takes the stream again
                // within a few frames of D0 ...
                ASSERT_NE(firstAfterSuspend, 0u) << "no packet since the sleep";
                EXPECT_LE(firstAfterSuspend, d0At + 5 * standin::kMs)
                    << "the first packet " << (LONGLONG)(firstAfterSuspend - d0At) / 10 << " us after D0";
                if (render)
                {
                    // ... at the packet law's sizes (the profiles' data
                    // endpoints are served each frame or microframe, P a
                    // second, at N frames a second): a UAC1 stream's packets
                    // go on with the carry they had, so that after k of them
                    // the frames sent stay within a frame of k x N / P (less
                    // than a frame apart at their most and least); a UAC2
                    // packet carries up to a frame more or less than N / P,
                    // as the feedback asks ...
                    testbed::StreamStats stats = report();
                    const LONGLONG perSecond = device->Definition().speed == testbed::Speed::High ? 8000 : 1000;
                    const LONGLONG rate = format.Format.nSamplesPerSec;
                    ASSERT_LE(packetsAtSuspend, stats.outPacketBytes.size());
                    LONGLONG ahead = 0, most = 0, least = 0; // (frames - k x N / P) x P
                    for (size_t i = packetsAtSuspend; i < stats.outPacketBytes.size(); ++i)
                    {
                        uint32_t bytes = stats.outPacketBytes[i];
                        ASSERT_EQ(bytes % block, 0u) << "packet " << i;
                        LONGLONG off = (LONGLONG)(bytes / block) * perSecond - rate;
                        if (device->UacVersion() == 2)
                            ASSERT_LE(std::llabs(off), perSecond) << "packet " << i << ": " << bytes << " bytes";
                        ahead += off;
                        most = std::max(most, ahead);
                        least = std::min(least, ahead);
                    }
                    if (device->UacVersion() == 1)
                        EXPECT_LT(most - least, perSecond) << "the packets since the sleep run " << most / perSecond
                                                           << " frames ahead and " << -least / perSecond
                                                           << " behind the nominal rate";
                    // ... and the host's stream in order: the silent lead of
                    // the start, then the stream from its first frame, once
                    // jumping ahead over what the sleep cut off.
                    EXPECT_TRUE(NumberedFramesInOrder(device->CapturedOut(), block, 1, lead));
                }

                for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP})
                    EXPECT_EQ(StepState(pin, s), STATUS_SUCCESS);
            }
            pins.CloseAll();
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
