// Device power and USB selective suspend through the real path: the PnP
// manager starts the driver on a virtual device whose "Device Parameters"
// enable selective suspend; the idle timer runs on the virtual clock, the bus
// calls the idle callback, the power manager routes D2 and D0 through the port
// class, and the host's KS requests wake the device through the hooks.
#include "core/UsbAudioDevice.h"
#include "support/schedule.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/device_session.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
using standin::kMs;
using standin::kSecond;
using standin::Now;
namespace usb = standin::usb;

constexpr ULONGLONG kTick = 5 * kSecond; // the idle timer's period

void SetSuspendValue(PDEVICE_OBJECT pdo, ULONG value)
{
    std::u16string key = standin::DeviceKeyPath(pdo);
    ASSERT_TRUE(standin::registry::CreateKey(key));
    std::vector<uint8_t> data = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    ASSERT_TRUE(standin::registry::SetValue(key, u"SelectiveSuspendEnabled", REG_DWORD, data));
}

// Sleeps in 1 ms steps until `done` holds or `limit` has passed.
template <class Fn> bool SleepUntil(Fn done, ULONGLONG limit)
{
    ULONGLONG end = Now() + limit;
    while (!done())
    {
        if (Now() >= end)
            return false;
        standin::SleepMs(1);
    }
    return true;
}

// One started device; `suspend` is the registry value (-1: absent).
struct Rig
{
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    PFILE_OBJECT filter = nullptr;
    ULONGLONG startBegan = 0, startEnded = 0;
    NTSTATUS started = STATUS_PENDING;

    Rig(const char *profile, int suspend, usb::PortOptions options = {})
    {
        std::string error;
        device = testbed::MakeDevice(profile, &error);
        EXPECT_TRUE(device) << error;
        // Each device of a test on a port of its own: its interfaces are its own.
        static int instance = 0;
        std::string id = std::to_string(++instance);
        options.instanceId = u"5&1f0a2c3d&0&" + std::u16string(id.begin(), id.end());
        session = std::make_unique<host::DeviceSession>(device, DriverEntry, options);
        if (suspend >= 0)
            SetSuspendValue(session->Pdo(), (ULONG)suspend);
        startBegan = Now();
        started = session->AddAndStart();
        startEnded = Now();
        EXPECT_EQ(started, STATUS_SUCCESS);
    }
    ~Rig()
    {
        if (session)
            Close(false);
    }
    size_t Close(bool surprise)
    {
        if (filter)
            host::AudioStack::Close(filter);
        filter = nullptr;
        size_t left = session->Close(surprise);
        session.reset();
        return left;
    }
    usb::Port &Port()
    {
        return session->Port();
    }
    CUsbAudioDevice *Dev()
    {
        return static_cast<CUsbAudioDevice *>(GetAdapterExtension(session->Fdo())->pDevice);
    }
    DEVICE_POWER_STATE DriverPower()
    {
        return Dev()->GetPowerState();
    }
    DEVICE_POWER_STATE FamilyPower()
    {
        return Dev()->GetFamilyObject()->GetPowerState();
    }
    // Waits until the status thread's first pass is over: its transfer on the
    // status pipe pending and every control transfer complete once all that
    // can run has run. Until then the device has I/O of its own and is not idle.
    bool AwaitFirstPass()
    {
        return SleepUntil(
            [&] {
                standin::Settle();
                bool statusPending = false;
                for (auto &r : Port().Log())
                {
                    if (r.ioctl != IOCTL_INTERNAL_USB_SUBMIT_URB || r.completed)
                        continue;
                    if (r.endpoint == 0)
                        return false;
                    statusPending = true;
                }
                return statusPending;
            },
            kSecond);
    }
    // Transfers on the status pipe still with the bus.
    size_t PendingStatusTransfers()
    {
        size_t n = 0;
        for (auto &r : Port().Log())
            n += r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && r.endpoint != 0 && !r.completed;
        return n;
    }
    std::vector<usb::TransferRecord> IdleRequests()
    {
        std::vector<usb::TransferRecord> out;
        for (auto &r : Port().Log())
            if (r.ioctl == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION)
                out.push_back(r);
        return out;
    }
    size_t RefusedWhileSuspended()
    {
        size_t n = 0;
        for (auto &r : Port().Log())
            n += r.refusedSuspended ? 1 : 0;
        return n;
    }
    // The topology filter, opened once.
    PFILE_OBJECT Filter()
    {
        if (!filter)
        {
            // The newest registration of the PDO: an earlier device of the
            // test may have had the same PDO address.
            auto filters = host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY);
            for (auto f = filters.rbegin(); f != filters.rend() && !filter; ++f)
                if (f->pdo == session->Pdo())
                {
                    NTSTATUS s;
                    filter = host::AudioStack::OpenFilter(f->pdo, f->name, &s);
                }
            EXPECT_NE(filter, nullptr);
        }
        return filter;
    }
    ULONG VolumeNode()
    {
        host::FilterTopology t = host::AudioStack::Enumerate(Filter());
        for (ULONG i = 0; i < t.nodeTypes.size(); ++i)
            if (t.nodeTypes[i] == KSNODETYPE_VOLUME)
                return i;
        ADD_FAILURE() << "no volume node";
        return 0;
    }
    host::KsResult Volume(ULONG node, ULONG verb, LONG *value)
    {
        return host::AudioStack::NodeProperty(Filter(), KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, node, 0, verb,
                                              value, sizeof(*value));
    }
};

// SET_CUR requests of the log (class requests to an interface or an
// endpoint): per (wValue, wIndex), how many.
std::map<std::pair<uint16_t, uint16_t>, int> SetCurs(const std::vector<testbed::RequestLogEntry> &log, size_t from)
{
    std::map<std::pair<uint16_t, uint16_t>, int> out;
    for (size_t i = from; i < log.size(); ++i)
    {
        const auto &s = log[i].setup;
        if ((s.bmRequestType == 0x21 || s.bmRequestType == 0x22) && s.bRequest == 0x01)
            ++out[{s.wValue, s.wIndex}];
    }
    return out;
}

class Suspend : public uactest::Test
{
};
} // namespace

// The first tick that finds the device idle sends the idle request; the bus
// calls back 20 ms later and the device goes to D2 with its port suspended.
// A KS request from the host then cancels the idle request, waits for D0 and
// reaches the device; nothing was sent to the suspended device. The timer,
// re-armed by the idle request's completion, offers the next one exactly one
// period later.
TEST_F(Suspend, AnIdleDeviceSuspendsAtTheFirstTickAndAKsRequestWakesIt)
{
    // The suspend and the wake-up are checked against the idle timer's tick
    // and the bus's delays: the clock stays still.
    uactest::KeepClockStill();
    usb::PortOptions options;
    options.idleCallbackDelay = 20 * kMs;
    Rig rig("uac1-headset", 1, options);
    ULONG node = rig.VolumeNode();
    EXPECT_EQ(standin::TimerResolutionBalance(), 1);

    // The timer was armed at the end of the device's initialisation, inside
    // the start: its first tick lies one period after a moment of the start.
    ASSERT_TRUE(SleepUntil([&] { return rig.Port().Suspended(); }, 2 * kTick));
    auto idle = rig.IdleRequests();
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_GE(idle[0].submitted, rig.startBegan + kTick);
    EXPECT_LE(idle[0].submitted, rig.startEnded + kTick);
    EXPECT_EQ(idle[0].status, STATUS_PENDING);
    EXPECT_EQ(rig.Port().IdleCallbackCount(), 1);
    // D2 came with the callback (seen at the next 1 ms step).
    EXPECT_GE(Now(), idle[0].submitted + 20 * kMs);
    EXPECT_LE(Now(), idle[0].submitted + 21 * kMs);
    EXPECT_EQ(rig.device->PowerState(), PowerDeviceD2);
    EXPECT_EQ(rig.DriverPower(), PowerDeviceD2);
    EXPECT_EQ(standin::RecordedDevicePower(rig.session->Fdo()), PowerDeviceD2);
    EXPECT_EQ(standin::TimerResolutionBalance(), 0);
    // The status thread stopped with D2: its transfer is no longer pending.
    EXPECT_EQ(rig.PendingStatusTransfers(), 0u);

    // It stays suspended while nothing happens.
    standin::SleepMs(3 * kTick / kMs);
    EXPECT_TRUE(rig.Port().Suspended());
    EXPECT_EQ(rig.IdleRequests().size(), 1u);

    // A volume set wakes it and reaches the device.
    size_t logged = rig.device->Log().size();
    LONG value = -12 << 16;
    ULONGLONG asked = Now();
    EXPECT_EQ(rig.Volume(node, KSPROPERTY_TYPE_SET, &value).status, STATUS_SUCCESS);
    EXPECT_LT(Now() - asked, 500 * kMs);
    EXPECT_FALSE(rig.Port().Suspended());
    EXPECT_EQ(rig.DriverPower(), PowerDeviceD0);
    EXPECT_EQ(standin::TimerResolutionBalance(), 1);
    bool sent = false;
    for (size_t i = logged; i < rig.device->Log().size(); ++i)
    {
        const auto &e = rig.device->Log()[i];
        if (e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x01 && (e.setup.wValue >> 8) == 2)
            sent = sent || e.out == testbed::Bytes{0x00, 0xF4}; // -12 dB in 1/256 dB
    }
    EXPECT_TRUE(sent);
    LONG read = 0;
    EXPECT_EQ(rig.Volume(node, KSPROPERTY_TYPE_GET, &read).status, STATUS_SUCCESS);
    EXPECT_EQ(read, value);
    EXPECT_EQ(rig.RefusedWhileSuspended(), 0u);
    // Back in D0 the status thread runs again with a transfer pending.
    EXPECT_TRUE(SleepUntil([&] { return rig.PendingStatusTransfers() == 1; }, 100 * kMs));

    // The idle request ended cancelled; the next one comes one period after.
    idle = rig.IdleRequests();
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].status, STATUS_CANCELLED);
    ULONGLONG rearmed = idle[0].completed;
    ASSERT_TRUE(SleepUntil([&] { return rig.IdleRequests().size() == 2; }, 2 * kTick));
    EXPECT_EQ(rig.IdleRequests()[1].submitted, rearmed + kTick);
    EXPECT_EQ(rig.Close(false), 0u);
    EXPECT_EQ(standin::TimerResolutionBalance(), 0);
}

// The edge cases of the idle machinery, each on its own device.
TEST_F(Suspend, EdgeCasesOfTheIdleMachinery)
{
    // Idle requests are checked to the tick of their timer: the clock stays
    // still while the test thread works.
    uactest::KeepClockStill();
    // Without the registry value, or with 0, no timer runs: no idle request
    // in a virtual minute, and a request's wake-up costs no time.
    for (int value : {-1, 0})
    {
        SCOPED_TRACE(value);
        Rig rig("uac1-headset", value);
        ULONG node = rig.VolumeNode();
        standin::SleepMs(60000);
        EXPECT_TRUE(rig.IdleRequests().empty());
        LONG read = 0;
        ULONGLONG asked = Now();
        EXPECT_EQ(rig.Volume(node, KSPROPERTY_TYPE_GET, &read).status, STATUS_SUCCESS);
        EXPECT_EQ(Now(), asked);
        EXPECT_EQ(rig.Close(false), 0u);
    }
    {
        SCOPED_TRACE("a stream with a non-zero setting keeps the device awake");
        Rig rig("uac1-headset", 1);
        rig.Dev()->AddActiveStream();
        standin::SleepMs(60000);
        EXPECT_TRUE(rig.IdleRequests().empty());
        ULONGLONG released = Now();
        rig.Dev()->RemoveActiveStream();
        ASSERT_TRUE(SleepUntil([&] { return !rig.IdleRequests().empty(); }, 2 * kTick));
        EXPECT_GE(rig.IdleRequests()[0].submitted, released); // a tick at the same moment may see it released
        EXPECT_LE(rig.IdleRequests()[0].submitted, released + kTick);
        EXPECT_EQ(rig.Close(false), 0u);
    }
    {
        SCOPED_TRACE("one idle request at a time, and only in D0");
        Rig rig("uac1-headset", 1);
        ASSERT_TRUE(SleepUntil([&] { return rig.Port().IdlePending(); }, 2 * kTick));
        EXPECT_EQ(rig.Dev()->SubmitIdleRequest(), STATUS_DEVICE_BUSY);
        rig.Port().CallIdleCallback();
        ASSERT_TRUE(SleepUntil([&] { return rig.DriverPower() == PowerDeviceD2; }, kSecond));
        EXPECT_EQ(rig.Dev()->SubmitIdleRequest(), STATUS_POWER_STATE_INVALID);
        EXPECT_EQ(rig.IdleRequests().size(), 1u);
        EXPECT_EQ(rig.Close(false), 0u);
    }
    {
        SCOPED_TRACE("an idle request the bus does not support asks for no D0 and tries again a period later");
        usb::PortOptions options;
        options.idleNotSupported = true;
        Rig rig("uac1-headset", 1, options);
        // The bus logs a request before it completes it, and the test may run
        // in between: wait for the third request's completion, not its entry.
        ASSERT_TRUE(SleepUntil(
            [&] {
                auto idle = rig.IdleRequests();
                return idle.size() >= 3 && idle[2].completed != 0;
            },
            4 * kTick));
        auto idle = rig.IdleRequests();
        EXPECT_EQ(idle.size(), 3u);
        for (size_t i = 0; i < idle.size(); ++i)
        {
            EXPECT_EQ(idle[i].status, STATUS_NOT_SUPPORTED) << i;
            if (i)
                EXPECT_EQ(idle[i].submitted, idle[i - 1].completed + kTick) << i;
        }
        EXPECT_EQ(rig.DriverPower(), PowerDeviceD0);
        EXPECT_FALSE(rig.Port().Suspended());
        EXPECT_EQ(rig.Close(false), 0u);
    }
}

namespace
{
struct PowerCase
{
    const char *profile;
    DEVICE_POWER_STATE low;
    bool restores; // the family re-applies its values at D0
};

class DevicePower : public uactest::Test, public testing::WithParamInterface<PowerCase>
{
};

std::string PowerCaseName(const testing::TestParamInfo<PowerCase> &info)
{
    std::string name = std::string(info.param.profile) + "_D" + std::to_string(info.param.low - 1);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}
} // namespace

// D0 -> D2 or D3 -> D0 through the power manager: the family follows, the
// timer resolution is held in D0 only, and a UAC1 family sends each of its
// values once at D0 while a UAC2 family sends none.
TEST_P(DevicePower, ValuesAreSentOncePerD0AndTheTimerResolutionFollows)
{
    const PowerCase &c = GetParam();
    Rig rig(c.profile, -1);
    PDEVICE_OBJECT pdo = rig.session->Pdo();
    EXPECT_EQ(standin::TimerResolutionBalance(), 1);
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        ASSERT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, c.low), STATUS_SUCCESS);
        EXPECT_EQ(rig.DriverPower(), c.low);
        EXPECT_EQ(rig.FamilyPower(), c.low);
        EXPECT_EQ(standin::TimerResolutionBalance(), 0);
        size_t from = rig.device->Log().size();
        ASSERT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(rig.DriverPower(), PowerDeviceD0);
        EXPECT_EQ(rig.FamilyPower(), PowerDeviceD0);
        EXPECT_EQ(standin::TimerResolutionBalance(), 1);
        auto sets = SetCurs(rig.device->Log(), from);
        if (c.restores)
        {
            EXPECT_FALSE(sets.empty());
            for (auto &s : sets)
                EXPECT_EQ(s.second, 1) << std::hex << s.first.first << " " << s.first.second;
        }
        else
        {
            EXPECT_TRUE(sets.empty());
        }
    }
    // D3 after D2 releases nothing twice; removal outside D0 leaves the
    // balance at 0.
    ASSERT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD2), STATUS_SUCCESS);
    ASSERT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(standin::TimerResolutionBalance(), 0);
    EXPECT_EQ(rig.Close(false), 0u);
    EXPECT_EQ(standin::TimerResolutionBalance(), 0);
}

INSTANTIATE_TEST_SUITE_P(Headsets, DevicePower,
                         testing::Values(PowerCase{"uac1-headset", PowerDeviceD2, true},
                                         PowerCase{"uac1-headset", PowerDeviceD3, true},
                                         PowerCase{"uac2-headset", PowerDeviceD2, false},
                                         PowerCase{"uac2-headset", PowerDeviceD3, false}),
                         PowerCaseName);

// A UAC2 device that forgets its values in D3 keeps the device's defaults
// after D0: the driver sends nothing and still reports the value it set.
TEST_F(Suspend, AUac2DeviceThatForgetsItsValuesInD3KeepsItsDefaults)
{
    Rig rig("uac2-headset", -1);
    rig.device->LoseControlsInD3(true);
    ULONG node = rig.VolumeNode();
    size_t from = rig.device->Log().size();
    LONG value = -12 << 16;
    ASSERT_EQ(rig.Volume(node, KSPROPERTY_TYPE_SET, &value).status, STATUS_SUCCESS);
    auto sets = SetCurs(rig.device->Log(), from);
    ASSERT_EQ(sets.size(), 1u);
    uint16_t wValue = sets.begin()->first.first, wIndex = sets.begin()->first.second;
    auto cur = [&] { return rig.device->GetCur((uint8_t)(wIndex >> 8), (uint8_t)(wValue >> 8), (uint8_t)wValue); };
    auto set = cur();
    PDEVICE_OBJECT pdo = rig.session->Pdo();
    ASSERT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    auto lost = cur();
    EXPECT_NE(lost, set);
    ASSERT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(cur(), lost);
    LONG read = 0;
    EXPECT_EQ(rig.Volume(node, KSPROPERTY_TYPE_GET, &read).status, STATUS_SUCCESS);
    EXPECT_EQ(read, value);
    EXPECT_EQ(rig.Close(false), 0u);
}

// A device found gone at power-down is not asked to stop: the family keeps
// its state. A port that answers "no such device" and then "connected" is
// reset, and the family runs D3 and D0 on the caller's thread, under the
// power change's locks, before the D3 itself.
TEST_F(Suspend, PowerDownChecksThePortFirst)
{
    {
        SCOPED_TRACE("gone");
        Rig rig("uac1-headset", -1);
        rig.Port().Unplug();
        ASSERT_EQ(rig.session->Pnp().DevicePower(rig.session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(rig.DriverPower(), PowerDeviceD3);
        EXPECT_EQ(rig.FamilyPower(), PowerDeviceD0);
        EXPECT_FALSE(rig.Dev()->IsPresent());
        EXPECT_EQ(standin::TimerResolutionBalance(), 0);
        EXPECT_EQ(rig.Close(true), 0u);
    }
    {
        SCOPED_TRACE("reset and restarted");
        Rig rig("uac1-headset", -1);
        rig.Port().ScriptPortStatus(
            {{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, USBD_PORT_CONNECTED | USBD_PORT_ENABLED}});
        size_t from = rig.device->Log().size();
        ASSERT_EQ(rig.session->Pnp().DevicePower(rig.session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(rig.Port().ResetCount(), 1);
        EXPECT_TRUE(rig.Dev()->IsPresent());
        EXPECT_EQ(rig.DriverPower(), PowerDeviceD3);
        EXPECT_EQ(rig.FamilyPower(), PowerDeviceD3);
        auto sets = SetCurs(rig.device->Log(), from); // the family's D0 after the reset
        EXPECT_FALSE(sets.empty());
        for (auto &s : sets)
            EXPECT_EQ(s.second, 1);
        ASSERT_EQ(rig.session->Pnp().DevicePower(rig.session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(rig.FamilyPower(), PowerDeviceD0);
        EXPECT_EQ(rig.Close(false), 0u);
    }
}

namespace
{
class SuspendRace : public uactest::Test
{
};

// Runs fn on a thread of its own; Join waits for it.
PKTHREAD Spawn(const char *name, std::function<void()> fn)
{
    return standin::StartThread(name, std::move(fn));
}
} // namespace

// A request's cancel of the idle IRP against the IRP's completion by the bus
// (the device leaving), in D0 and in D2: the IRP is freed once (the verifier
// faults a second free, or a cancel of a freed IRP), the request's waits end
// at once, and the removal finds nothing left.
TEST_F(SuspendRace, CancelAgainstCompletion)
{
    int round = 0;
    auto run = uactest::RunUnderSeeds([&] {
        bool inD2 = (round++ & 1) != 0;
        Rig rig("uac1-headset", 1);
        ASSERT_TRUE(SleepUntil([&] { return rig.Port().IdlePending(); }, 2 * kTick));
        if (inD2)
        {
            rig.Port().CallIdleCallback();
            ASSERT_TRUE(SleepUntil([&] { return rig.DriverPower() == PowerDeviceD2; }, kSecond));
        }
        ULONGLONG began = Now();
        PKTHREAD request = Spawn("request", [&] { rig.Dev()->PrepareForIrp(nullptr); });
        PKTHREAD unplug = Spawn("unplug", [&] { rig.Port().Unplug(); });
        standin::Join(request);
        standin::Join(unplug);
        EXPECT_LT(Now() - began, 500 * kMs);
        EXPECT_EQ(rig.Close(true), 0u);
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}

// The submitter's second look (a request arrived while the idle IRP was
// being built) against a request's cancel: whichever of the two lets go of
// the IRP last frees it. Afterwards the machinery is as before: a request
// waits for nothing and a new idle request goes out.
TEST_F(SuspendRace, CancelAgainstTheSubmittersSecondLook)
{
    // The request after the race is checked to wait for nothing, as no
    // virtual time passing: the clock stays still.
    uactest::SeedOptions exact;
    exact.exactTiming = true;
    auto run = uactest::RunUnderSeeds([&] {
        Rig rig("uac1-headset", 0); // no timer: the test submits
        ASSERT_TRUE(rig.AwaitFirstPass());
        NTSTATUS submitted = STATUS_SUCCESS;
        PKTHREAD submit = Spawn("submit", [&] { submitted = rig.Dev()->SubmitIdleRequest(); });
        PKTHREAD request = Spawn("request", [&] { rig.Dev()->PrepareForIrp(nullptr); });
        standin::Join(submit);
        standin::Join(request);
        EXPECT_TRUE(submitted == STATUS_PENDING || submitted == STATUS_UNSUCCESSFUL || submitted == STATUS_CANCELLED)
            << std::hex << submitted;
        rig.Dev()->PrepareForIrp(nullptr); // cancels one that went out
        ULONGLONG began = Now();
        rig.Dev()->PrepareForIrp(nullptr);
        EXPECT_EQ(Now(), began);
        EXPECT_EQ(rig.Dev()->SubmitIdleRequest(), STATUS_PENDING);
        EXPECT_TRUE(rig.Port().IdlePending());
        EXPECT_EQ(rig.Close(false), 0u);
    }, exact);
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}

// The bus's idle callback (D2) against a request: whichever comes first, the
// request returns with the device in D0 and its port awake, and the next
// request waits for nothing.
TEST_F(SuspendRace, D2AgainstARequest)
{
    // The next request is checked to wait for nothing, as no virtual time
    // passing: the clock stays still.
    uactest::SeedOptions exact;
    exact.exactTiming = true;
    auto run = uactest::RunUnderSeeds([&] {
        Rig rig("uac1-headset", 1);
        ASSERT_TRUE(SleepUntil([&] { return rig.Port().IdlePending(); }, 2 * kTick));
        DEVICE_POWER_STATE seen = PowerDeviceUnspecified;
        bool suspended = true;
        PKTHREAD callback = Spawn("bus", [&] { rig.Port().CallIdleCallback(); });
        PKTHREAD request = Spawn("request", [&] {
            rig.Dev()->PrepareForIrp(nullptr);
            seen = rig.DriverPower();
            suspended = rig.Port().Suspended();
        });
        standin::Join(callback);
        standin::Join(request);
        EXPECT_EQ(seen, PowerDeviceD0);
        EXPECT_FALSE(suspended);
        standin::SleepMs(100);
        EXPECT_EQ(rig.DriverPower(), PowerDeviceD0);
        ULONGLONG began = Now();
        rig.Dev()->PrepareForIrp(nullptr);
        EXPECT_EQ(Now(), began);
        EXPECT_EQ(rig.RefusedWhileSuspended(), 0u);
        EXPECT_EQ(rig.Close(false), 0u);
    }, exact);
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}

// Removal and surprise removal at each phase of the idle machinery: the
// removal neither hangs (the scheduler reports a deadlock) nor leaves pool
// behind, and the timer resolution is released.
TEST_F(SuspendRace, RemovalAtEveryIdlePhase)
{
    // Where the first tick falls after the start (the start takes the same
    // virtual time on every run).
    ULONGLONG tickAfterStart = 0;
    {
        Rig rig("uac1-headset", 1);
        ASSERT_TRUE(SleepUntil([&] { return rig.Port().IdlePending(); }, 2 * kTick));
        tickAfterStart = rig.IdleRequests()[0].submitted - rig.startEnded;
        EXPECT_EQ(rig.Close(false), 0u);
    }
    enum class Phase
    {
        Tick,            // the DPC and its work item at the removal's moment
        IdlePending,     // the idle IRP is with the bus
        CallbackRunning, // the bus called back, D2 on its way
        D2,
        WakingUp, // a request asked for D0
    };
    struct Case
    {
        const char *name;
        Phase phase;
    } cases[] = {{"tick", Phase::Tick},
                 {"idle IRP pending", Phase::IdlePending},
                 {"callback running", Phase::CallbackRunning},
                 {"D2", Phase::D2},
                 {"waking up", Phase::WakingUp}};
    for (const Case &c : cases)
        for (bool surprise : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (surprise ? ", surprise removal" : ", removal"));
            uactest::SeedOptions options;
            options.seeds = 4;
            auto run = uactest::RunUnderSeeds(
                [&] {
                    Rig rig("uac1-headset", 1);
                    PKTHREAD request = nullptr;
                    switch (c.phase)
                    {
                    case Phase::Tick: {
                        ULONGLONG at = rig.startEnded + tickAfterStart;
                        if (at > Now())
                            standin::Sleep(at - Now());
                        break;
                    }
                    case Phase::IdlePending:
                        ASSERT_TRUE(SleepUntil([&] { return rig.Port().IdlePending(); }, 2 * kTick));
                        break;
                    case Phase::CallbackRunning:
                    case Phase::D2:
                    case Phase::WakingUp:
                        ASSERT_TRUE(SleepUntil([&] { return rig.Port().IdlePending(); }, 2 * kTick));
                        rig.Port().CallIdleCallback();
                        if (c.phase == Phase::CallbackRunning)
                            break;
                        ASSERT_TRUE(SleepUntil([&] { return rig.DriverPower() == PowerDeviceD2; }, kSecond));
                        if (c.phase == Phase::WakingUp)
                            request = Spawn("request", [&] { rig.Dev()->PrepareForIrp(nullptr); });
                        break;
                    }
                    EXPECT_EQ(rig.Close(surprise), 0u);
                    if (request)
                        standin::Join(request);
                    EXPECT_EQ(standin::TimerResolutionBalance(), 0);
                },
                options);
            EXPECT_TRUE(uactest::PassedEverySeed(run));
        }
}

namespace
{
// One turn of the idle machinery after the start: the first tick sends the
// idle request, the bus calls back (D2), a KS request wakes the device.
// Answers the KS request's status.
NTSTATUS IdleTurn(Rig &rig, ULONGLONG tickAfterStart, ULONG node)
{
    ULONGLONG at = rig.startEnded + tickAfterStart + kMs;
    if (at > Now())
        standin::Sleep(at - Now());
    rig.Port().CallIdleCallback();
    standin::SleepMs(10);
    LONG read = 0;
    NTSTATUS status = rig.Volume(node, KSPROPERTY_TYPE_GET, &read).status;
    standin::SleepMs(10);
    return status;
}
} // namespace

// Every allocation of a turn of the idle machinery (work-item context, work
// item, callback info, idle IRP, the D2 request's context, the power IRPs,
// and the KS request's own) fails alone: the KS request ends with a status,
// the device then serves a volume set (also when the port check of the
// power-down could not be built: that says nothing of the device), and
// nothing is left at unload.
TEST_F(Suspend, EveryAllocationOfAnIdleTurnFailsAlone)
{
    ULONGLONG tickAfterStart = 0;
    uint64_t allocations = 0;
    ULONG node = 0;
    {
        Rig rig("uac1-headset", 1);
        node = rig.VolumeNode();
        ASSERT_TRUE(SleepUntil([&] { return rig.Port().IdlePending(); }, 2 * kTick));
        tickAfterStart = rig.IdleRequests()[0].submitted - rig.startEnded;
        EXPECT_EQ(rig.Close(false), 0u);
    }
    {
        Rig rig("uac1-headset", 1);
        rig.Filter();
        uint64_t before = standin::verifier::AllocationCount();
        EXPECT_EQ(IdleTurn(rig, tickAfterStart, node), STATUS_SUCCESS);
        allocations = standin::verifier::AllocationCount() - before;
        EXPECT_EQ(rig.Close(false), 0u);
    }
    ASSERT_GT(allocations, 5u);
    for (uint64_t n = 1; n <= allocations; ++n)
    {
        SCOPED_TRACE("allocation " + std::to_string(n));
        Rig rig("uac1-headset", 1);
        rig.Filter();
        standin::verifier::FailAllocationAfter(n);
        NTSTATUS status = IdleTurn(rig, tickAfterStart, node);
        standin::verifier::ClearInjections();
        EXPECT_NE(status, STATUS_PENDING);
        // The device serves the next request.
        size_t from = rig.device->Log().size();
        LONG value = -20 << 16;
        ULONGLONG asked = Now();
        NTSTATUS set = rig.Volume(node, KSPROPERTY_TYPE_SET, &value).status;
        EXPECT_LT(Now() - asked, 500 * kMs);
        EXPECT_TRUE(rig.Dev()->IsPresent());
        EXPECT_EQ(set, STATUS_SUCCESS);
        // -20 dB in 1/256 dB, after the values a late D0 re-applied: the
        // last volume sent. Requests of the status thread's first pass
        // after D0 may follow it.
        const auto &log = rig.device->Log();
        const testbed::RequestLogEntry *last = nullptr;
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].setup.bmRequestType == 0x21 && log[i].setup.bRequest == 0x01 &&
                (log[i].setup.wValue >> 8) == 2)
                last = &log[i];
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->out, (testbed::Bytes{0x00, 0xEC}));
        EXPECT_EQ(rig.RefusedWhileSuspended(), 0u);
        EXPECT_EQ(rig.Close(false), 0u);
        for (const auto &f : standin::verifier::TakeFailures())
            ADD_FAILURE() << standin::verifier::FaultName(f.fault) << ": " << f.message;
        if (HasFailure())
            return;
    }
}

// A D0 request that cannot be issued (its IRP cannot be allocated) leaves no
// request waiting for it: the request that found it so returns at once, and
// the next one asks again and finds the device in D0.
TEST_F(Suspend, APowerUpRequestThatCannotBeIssuedCostsNoWait)
{
    // "No wait" is checked as no virtual time passing: the clock stays still.
    uactest::KeepClockStill();
    usb::PortOptions options;
    options.idleCallbackDelay = 20 * kMs;
    Rig rig("uac1-headset", 1, options);
    ULONG node = rig.VolumeNode();
    ASSERT_TRUE(SleepUntil([&] { return rig.DriverPower() == PowerDeviceD2; }, 2 * kTick));

    // The D0 request's IRP, for the cancelled idle request's completion and
    // for the request that then finds the device below D0.
    standin::verifier::FailAllocationsWithTag(standin::verifier::Tag("Irp "), 2);
    ULONGLONG began = Now();
    rig.Dev()->PrepareForIrp(nullptr);
    standin::verifier::ClearInjections();
    EXPECT_EQ(Now(), began);
    EXPECT_EQ(rig.DriverPower(), PowerDeviceD2);

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        LONG value = (-10 - i) << 16;
        began = Now();
        EXPECT_EQ(rig.Volume(node, KSPROPERTY_TYPE_SET, &value).status, STATUS_SUCCESS);
        EXPECT_LT(Now() - began, 10 * kMs);
        EXPECT_EQ(rig.DriverPower(), PowerDeviceD0);
    }
    EXPECT_EQ(rig.RefusedWhileSuspended(), 0u);
    EXPECT_EQ(rig.Close(false), 0u);
}

namespace
{
// A second driver whose device hands every device-control request to the
// ASIO dispatch of the device under test, as the driver's own hook does for
// its private file name, but without waking the device first.
IAsioPrivateInterface *g_asio;
PIRP volatile g_lastIrp;
PDEVICE_OBJECT g_gate;

NTSTATUS GateCreate(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS GateControl(PDEVICE_OBJECT, PIRP irp)
{
    g_lastIrp = irp;
    return CompleteAsioDeviceControl(g_asio, irp);
}

NTSTATUS GateEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = GateCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = GateCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = GateCreate;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = GateControl;
    driver->DriverUnload = [](PDRIVER_OBJECT) { IoDeleteDevice(g_gate); };
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &g_gate);
    g_gate->Flags |= DO_BUFFERED_IO;
    return status;
}

// An ASIO client's stop request on its own thread.
struct StopRequest
{
    PFILE_OBJECT file;
    NTSTATUS status = STATUS_PENDING;
    bool done = false;
    PKTHREAD thread = nullptr;
    explicit StopRequest(PFILE_OBJECT f) : file(f)
    {
        thread = standin::StartThread("asio client", [this] {
            ULONG_PTR information = 0;
            status = standin::DeviceIoControl(file, IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0, &information);
            done = true;
        });
        standin::SleepMs(1);
    }
    void Join()
    {
        standin::Join(thread);
    }
};
} // namespace

// A stop request from an ASIO client while the device is in D3 waits: for
// the return to D0, which runs the stop operation for it (this file was never
// opened as an ASIO client, so the stop answers STATUS_INVALID_PARAMETER); for
// removal or surprise removal, which do the same; or for its client's cancel.
// One waits at a time.
TEST_F(Suspend, AStopRequestOutsideD0WaitsForD0RemovalOrCancel)
{
    enum class End
    {
        D0,
        Removal,
        SurpriseRemoval,
        Cancel
    };
    const std::pair<const char *, End> ends[] = {{"D0", End::D0},
                                                 {"removal", End::Removal},
                                                 {"surprise removal", End::SurpriseRemoval},
                                                 {"cancel", End::Cancel}};
    for (auto &e : ends)
    {
        SCOPED_TRACE(e.first);
        Rig rig("uac1-headset", -1);
        ASSERT_EQ(rig.Dev()->QueryInterface(IID_IAsioPrivateInterface, reinterpret_cast<PVOID *>(&g_asio)),
                  STATUS_SUCCESS);
        NTSTATUS status;
        PDRIVER_OBJECT gate = standin::LoadDriver(GateEntry, u"asiopower", &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        PFILE_OBJECT file = standin::OpenFile(g_gate, u"\\OVASIOPrivateInterface", &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        PDEVICE_OBJECT pdo = rig.session->Pdo();
        ASSERT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);

        StopRequest parked(file);
        PIRP irp = g_lastIrp;
        EXPECT_FALSE(parked.done);
        StopRequest second(file);
        second.Join();
        EXPECT_EQ(second.status, STATUS_INVALID_PARAMETER);
        standin::SleepMs(100);
        EXPECT_FALSE(parked.done);

        NTSTATUS expected = STATUS_INVALID_PARAMETER;
        switch (e.second)
        {
        case End::D0:
            ASSERT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
            break;
        case End::Removal:
            rig.session->Pnp().Remove(pdo);
            break;
        case End::SurpriseRemoval:
            rig.Port().Unplug();
            rig.session->Pnp().SurpriseRemove(pdo);
            break;
        case End::Cancel:
            IoCancelIrp(irp);
            expected = STATUS_CANCELLED;
            break;
        }
        parked.Join();
        EXPECT_EQ(parked.status, expected);
        if (e.second == End::Cancel)
        {
            // Nothing is left for D0 to finish; a new stop in D0 runs at once.
            ASSERT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
            StopRequest now(file);
            now.Join();
            EXPECT_EQ(now.status, STATUS_INVALID_PARAMETER);
        }
        g_asio->Release();
        g_asio = nullptr;
        standin::CloseFile(file);
        // Back in D0 the device's status thread keeps its transfers pending
        // until the device goes; remove it first, so that the gate's unload
        // counts only what the gate itself left.
        if (e.second == End::D0 || e.second == End::Cancel)
            rig.session->Pnp().Remove(pdo);
        EXPECT_EQ(standin::UnloadDriver(gate), 0u);
        EXPECT_EQ(rig.Close(e.second == End::SurpriseRemoval), 0u);
    }
}

// On a bus that completes a cancelled idle request at once, even while its
// callback is on its way to D2, the D2 can land after the cancel: the
// cancelled request's completion found the device in D0 and asked for
// nothing. The callback, or the next request, asks for D0 then: no request
// is left with a suspended device, and the next one waits for nothing more
// than its D0.
TEST_F(SuspendRace, D2LandingAfterACancel)
{
    // The request after the race is checked to wait for nothing, as no
    // virtual time passing: the clock stays still.
    uactest::SeedOptions exact;
    exact.exactTiming = true;
    usb::PortOptions options;
    options.idleCancelDuringCallback = true;
    auto run = uactest::RunUnderSeeds([&] {
        Rig rig("uac1-headset", 1, options);
        ASSERT_TRUE(SleepUntil([&] { return rig.Port().IdlePending(); }, 2 * kTick));
        PKTHREAD callback = Spawn("bus", [&] { rig.Port().CallIdleCallback(); });
        PKTHREAD request = Spawn("request", [&] { rig.Dev()->PrepareForIrp(nullptr); });
        standin::Join(callback);
        standin::Join(request);
        standin::SleepMs(100); // the device may be in D2 now, with no idle request
        ULONGLONG began = Now();
        rig.Dev()->PrepareForIrp(nullptr);
        EXPECT_LT(Now() - began, 500 * kMs);
        EXPECT_EQ(rig.DriverPower(), PowerDeviceD0);
        EXPECT_FALSE(rig.Port().Suspended());
        began = Now();
        rig.Dev()->PrepareForIrp(nullptr);
        EXPECT_EQ(Now(), began);
        EXPECT_EQ(rig.Close(false), 0u);
    }, exact);
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}
