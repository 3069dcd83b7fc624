// Power while a wave stream plays on the headsets, as the system goes through
// it: the host's audio stack pauses its running pins, the device goes to D2
// or D3 (a device request, or a system sleep the port class turns into D3),
// comes back to D0, and the pins run again (also a pause alone, in D0). The stream goes on where it
// stood, the device takes it byte for byte, a UAC1 device gets its values
// once per D0 and a UAC2 device none, and the timer resolution is held in D0
// only. With selective suspend enabled, a playing stream keeps the device
// awake.
#include "support/schedule.h"
#include "wave/wave_fixture.h"

#include <map>

namespace wavetest
{
namespace
{
using standin::kMs;
using standin::kSecond;

// Stream byte o of a numbered stream of 4-byte frames.
uint8_t Numbered(ULONGLONG o)
{
    ULONGLONG k = o / 4;
    ULONG b = (ULONG)(o % 4);
    return (uint8_t)((k >> (8 * (b % 3))) ^ (b * 0x35));
}

void SetSuspendValue(PDEVICE_OBJECT pdo, ULONG value)
{
    std::u16string key = standin::DeviceKeyPath(pdo);
    ASSERT_TRUE(standin::registry::CreateKey(key));
    std::vector<uint8_t> data = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    ASSERT_TRUE(standin::registry::SetValue(key, u"SelectiveSuspendEnabled", REG_DWORD, data));
}

enum class Sleep
{
    PauseOnly, // the pins paused and run again, the device left in D0
    D2,        // a device request for D2, the pins paused around it
    D3,        // a device request for D3, the pins paused around it
    SystemS3,  // a system sleep through the audio stack
};

struct SleepCase
{
    const char *profile;
    Sleep how;
    bool restores; // the family re-applies its values at D0
};

std::string SleepCaseName(const testing::TestParamInfo<SleepCase> &info)
{
    static const char *const how[] = {"PauseOnly", "D2", "D3", "SystemS3"};
    std::string name = std::string(info.param.profile) + "_" + how[(int)info.param.how];
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// A headset started by the PnP manager, with the wave filters its start
// installed on the engines it parsed.
class HeadsetStream : public uactest::Test
{
  protected:
    void Bring(const std::string &profile, int suspend = -1)
    {
        device = std::make_shared<testbed::VirtualDevice>(*testbed::Profile(profile));
        // Each device on a port of its own, so that the host finds this
        // session's filters when a test brings up several.
        static int instance = 0;
        std::string id = std::to_string(++instance);
        standin::usb::PortOptions options;
        options.instanceId = u"5&2e0b1c4d&0&" + std::u16string(id.begin(), id.end());
        session = std::make_unique<host::DeviceSession>(device, DriverEntry, options);
        if (suspend >= 0)
            SetSuspendValue(session->Pdo(), (ULONG)suspend);
        ASSERT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        hal = GetAdapterExtension(session->Fdo())->pDevice;
        ASSERT_NE(hal, nullptr);
    }
    PFILE_OBJECT OpenRenderPin(const WAVEFORMATEXTENSIBLE &format)
    {
        std::vector<host::FilterInterface> filters;
        for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_RENDER))
            if (f.pdo == session->Pdo())
                filters.push_back(f);
        EXPECT_EQ(filters.size(), 1u);
        if (filters.empty())
            return nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        filter = host::AudioStack::OpenFilter(filters[0].pdo, filters[0].name, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        FormatRequest request = ExtensibleRequest(format);
        pin = host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return pin;
    }
    CUsbAudioDevice *Dev()
    {
        return static_cast<CUsbAudioDevice *>(hal);
    }
    std::vector<standin::usb::TransferRecord> IdleRequests()
    {
        std::vector<standin::usb::TransferRecord> out;
        for (auto &r : session->Port().Log())
            if (r.ioctl == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION)
                out.push_back(r);
        return out;
    }
    void TearDown() override
    {
        host::AudioStack::Close(pin);
        host::AudioStack::Close(filter);
        if (session)
            EXPECT_EQ(session->Close(), 0u);
        session.reset();
        EXPECT_EQ(standin::TimerResolutionBalance(), 0);
        uactest::Test::TearDown();
    }
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    IAudioHal *hal = nullptr;
    PFILE_OBJECT filter = nullptr, pin = nullptr;
};

class StreamAcrossSleep : public HeadsetStream, public testing::WithParamInterface<SleepCase>
{
};

// Requests the device log holds from `from` on: SET_CUR to the feature units
// (2 and 5 on both headsets) per (wValue, wIndex), and selections of the
// AudioControl interface.
struct Requests
{
    std::map<std::pair<uint16_t, uint16_t>, int> featureSets;
    int controlSelections = 0;
};

Requests RequestsSince(const testbed::VirtualDevice &device, size_t from)
{
    Requests r;
    const auto &log = device.Log();
    for (size_t i = from; i < log.size(); ++i)
    {
        const auto &s = log[i].setup;
        uint8_t entity = (uint8_t)(s.wIndex >> 8);
        if (s.bmRequestType == 0x21 && s.bRequest == 0x01 && (entity == 2 || entity == 5))
            ++r.featureSets[{s.wValue, s.wIndex}];
        if (s.bmRequestType == 0x01 && s.bRequest == 0x0B && s.wIndex == 0)
            ++r.controlSelections;
    }
    return r;
}
} // namespace

// Two sleeps in a second of write-ahead play: the position the host reads
// after the wake goes on from the one it read before the sleep, it follows
// the bytes the device took all along, and what the device took is the
// silent lead of the first start and then the stream, byte for byte, with
// nothing lost or repeated at the sleeps.
TEST_P(StreamAcrossSleep, StreamGoesOnWhereItStood)
{
    // Each period's position is checked against the bytes the device has
    // taken at that instant, to within a packet: the bus takes a packet at
    // each frame only while time moves with its frame work, so the clock
    // stays still (a clock run on ahead of the bus's DPC puts the position
    // a few packets past what the device has been able to take yet).
    uactest::KeepClockStill();
    const SleepCase &c = GetParam();
    Bring(c.profile);
    const WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
    ASSERT_NE(OpenRenderPin(f), nullptr);
    device->CaptureOut(1 << 20);
    const ULONG ring = f.Format.nAvgBytesPerSec / 20; // 50 ms
    const ULONG inFlight = 48 * 4 * 15;               // three 5 ms URBs
    const ULONG packet = 49 * 4;
    EXPECT_EQ(standin::TimerResolutionBalance(), 1);

    struct Nap
    {
        ULONG before = 0, after = 0; // the pin's position around the sleep
        size_t logFrom = 0;
        Requests requests;
        LONG balanceAsleep = -1;
        DEVICE_POWER_STATE asleep = PowerDeviceUnspecified;
        NTSTATUS status = STATUS_PENDING;
    };
    std::vector<Nap> naps;
    std::vector<ULONGLONG> taken; // bytes the device took, at each period
    ULONG period = 0;
    auto sleepOnce = [&] {
        Nap nap;
        nap.logFrom = device->Log().size();
        EXPECT_EQ(host::AudioStack::GetPosition(pin, &nap.before), STATUS_SUCCESS);
        PDEVICE_OBJECT pdo = session->Pdo();
        if (c.how == Sleep::SystemS3)
        {
            // The port class asks for D3; what the device went through shows in
            // the driver's state afterwards and in the requests at D0.
            nap.status = host::AudioStack::SystemSleep(session->Pnp(), pdo, PowerSystemSleeping3, 200);
        }
        else
        {
            DEVICE_POWER_STATE low = c.how == Sleep::D2 ? PowerDeviceD2 : PowerDeviceD3;
            auto running = host::AudioStack::RunningPins();
            EXPECT_EQ(running, std::vector<PFILE_OBJECT>{pin});
            for (PFILE_OBJECT p : running)
                EXPECT_EQ(host::AudioStack::SetState(p, KSSTATE_PAUSE), STATUS_SUCCESS);
            nap.status =
                c.how == Sleep::PauseOnly ? STATUS_SUCCESS : session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, low);
            nap.asleep = Dev()->GetPowerState();
            nap.balanceAsleep = standin::TimerResolutionBalance();
            standin::SleepMs(200);
            if (NT_SUCCESS(nap.status) && c.how != Sleep::PauseOnly)
                nap.status = session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD0);
            for (PFILE_OBJECT p : running)
                EXPECT_EQ(host::AudioStack::SetState(p, KSSTATE_RUN), STATUS_SUCCESS);
        }
        EXPECT_EQ(host::AudioStack::GetPosition(pin, &nap.after), STATUS_SUCCESS);
        nap.requests = RequestsSince(*device, nap.logFrom);
        naps.push_back(nap);
    };
    WriteAhead run;
    ASSERT_EQ(PlayWriteAhead(
                  pin, f.Format.nAvgBytesPerSec, 4, 10, 100, 25,
                  [](ULONGLONG o, uint8_t *bytes, ULONG count) {
                      for (ULONG i = 0; i < count; ++i)
                          bytes[i] = Numbered(o + i);
                  },
                  &run,
                  [&] {
                      taken.push_back(device->CapturedOut().size());
                      if (++period == 30 || period == 60)
                          sleepOnce();
                  }),
              STATUS_SUCCESS);
    ASSERT_EQ(naps.size(), 2u);

    for (size_t n = 0; n < naps.size(); ++n)
    {
        SCOPED_TRACE("sleep " + std::to_string(n));
        const Nap &nap = naps[n];
        EXPECT_EQ(nap.status, STATUS_SUCCESS);
        if (c.how == Sleep::PauseOnly)
        {
            EXPECT_EQ(nap.asleep, PowerDeviceD0);
            EXPECT_EQ(nap.balanceAsleep, 1);
        }
        else if (c.how != Sleep::SystemS3)
        {
            EXPECT_EQ(nap.asleep, c.how == Sleep::D2 ? PowerDeviceD2 : PowerDeviceD3);
            EXPECT_EQ(nap.balanceAsleep, 0);
        }
        // On from where it stood: by the bytes of the URBs that were in
        // flight when the stream stopped, which the device took.
        EXPECT_LE((nap.after + ring - nap.before) % ring, inFlight) << nap.before << " -> " << nap.after;
        // One family start per D0: the AudioControl interface selected once;
        // a UAC1 family sends each of its values once, a UAC2 family none.
        // A pause alone sends neither.
        EXPECT_EQ(nap.requests.controlSelections, c.how == Sleep::PauseOnly ? 0 : 1);
        if (c.restores && c.how != Sleep::PauseOnly)
        {
            EXPECT_FALSE(nap.requests.featureSets.empty());
            for (auto &s : nap.requests.featureSets)
                EXPECT_EQ(s.second, 1) << std::hex << s.first.first << " " << s.first.second;
        }
        else
        {
            EXPECT_TRUE(nap.requests.featureSets.empty());
        }
    }
    EXPECT_EQ(Dev()->GetPowerState(), PowerDeviceD0);
    EXPECT_EQ(standin::TimerResolutionBalance(), 1);
    EXPECT_EQ(run.backwards, 0u);
    // Every period, before and after the sleeps, the position counts the
    // bytes the device took (the silent lead included): behind them by at
    // most the URBs in flight, ahead by less than one packet.
    ASSERT_EQ(taken.size(), run.positions.size());
    for (size_t i = 0; i < taken.size(); ++i)
    {
        ASSERT_LT(run.positions[i], taken[i] + packet) << "period " << i;
        ASSERT_LE((LONGLONG)taken[i] - (LONGLONG)run.positions[i], (LONGLONG)inFlight) << "period " << i;
    }
    // The stream went on after each wake.
    ASSERT_EQ(run.positions.size(), 100u);
    EXPECT_GT(run.positions.back(), run.positions[60] + f.Format.nAvgBytesPerSec / 4);

    // The device: the first start's silent lead (three 5 ms URBs), then the
    // stream from its first byte without a gap or a repeat.
    const auto &out = device->CapturedOut();
    const ULONG lead = inFlight;
    ASSERT_GT(out.size(), lead + (size_t)f.Format.nAvgBytesPerSec * 9 / 10);
    for (ULONG i = 0; i < lead; ++i)
        ASSERT_EQ(out[i], 0) << "lead byte " << i;
    for (ULONGLONG o = 0; o < out.size() - lead; ++o)
        ASSERT_EQ(out[lead + o], Numbered(o)) << "stream byte " << o;
}

INSTANTIATE_TEST_SUITE_P(
    Headsets, StreamAcrossSleep,
    testing::Values(SleepCase{"uac1-headset", Sleep::PauseOnly, true},
                    SleepCase{"uac2-headset", Sleep::PauseOnly, false}, SleepCase{"uac1-headset", Sleep::D2, true},
                    SleepCase{"uac1-headset", Sleep::D3, true}, SleepCase{"uac1-headset", Sleep::SystemS3, true},
                    SleepCase{"uac2-headset", Sleep::D2, false}, SleepCase{"uac2-headset", Sleep::D3, false},
                    SleepCase{"uac2-headset", Sleep::SystemS3, false}),
    SleepCaseName);

// Selective suspend enabled: a virtual minute of play sends no idle request;
// once the pin stops, the next tick offers one.
TEST_F(HeadsetStream, NoIdleRequestWhileAStreamPlays)
{
    Bring("uac1-headset", 1);
    const WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
    ASSERT_NE(OpenRenderPin(f), nullptr);
    host::WaveEngine engine(pin, true, f.Format.nAvgBytesPerSec);
    ASSERT_EQ(engine.Run(20, 3000,
                         [](ULONGLONG o, uint8_t *bytes, ULONG count) {
                             for (ULONG i = 0; i < count; ++i)
                                 bytes[i] = Numbered(o + i);
                         }),
              STATUS_SUCCESS);
    EXPECT_EQ(engine.Result().stalls, 0u);
    EXPECT_TRUE(IdleRequests().empty());
    ULONGLONG stopped = standin::Now();
    ULONGLONG end = stopped + 2 * 5 * kSecond;
    while (IdleRequests().empty() && standin::Now() < end)
        standin::SleepMs(1);
    ASSERT_EQ(IdleRequests().size(), 1u);
    EXPECT_LE(IdleRequests()[0].submitted, stopped + 5 * kSecond);
}

// The headset is pulled while the system sleeps with its pin paused: the wake
// finds no device, the host's RUN fails, and the removal (surprise or not)
// leaves no thread, no pool block and no timer resolution behind.
TEST_F(HeadsetStream, PulledWhileTheSystemSleeps)
{
    for (const char *profile : {"uac1-headset", "uac2-headset"})
        for (bool surprise : {false, true})
        {
            SCOPED_TRACE(std::string(profile) + (surprise ? ", surprise removal" : ", removal"));
            size_t threads = standin::LiveSystemThreads();
            Bring(profile);
            const WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
            ASSERT_NE(OpenRenderPin(f), nullptr);
            ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
            standin::SleepMs(100);
            ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
            PDEVICE_OBJECT pdo = session->Pdo();
            EXPECT_EQ(session->Pnp().SystemPower(pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
            EXPECT_EQ(Dev()->GetPowerState(), PowerDeviceD3);
            session->Port().Unplug();
            standin::SleepMs(200);
            EXPECT_EQ(session->Pnp().SystemPower(pdo, IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
            EXPECT_NE(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
            ULONG position = 0;
            EXPECT_EQ(host::AudioStack::GetPosition(pin, &position), STATUS_SUCCESS);
            host::AudioStack::Close(pin);
            host::AudioStack::Close(filter);
            pin = filter = nullptr;
            EXPECT_EQ(session->Close(surprise), 0u);
            session.reset();
            standin::Settle();
            EXPECT_EQ(standin::LiveSystemThreads(), threads);
            EXPECT_EQ(standin::TimerResolutionBalance(), 0);
        }
}
} // namespace wavetest
