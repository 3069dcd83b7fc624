// Faults while streaming, through the whole path: the PnP manager starts a
// headset, the host plays or records through its wave filter, and at a
// chosen moment the device is pulled or removed, goes to D3 and back, the
// pin is stopped and started, an allocation fails or a control request
// stalls. The moments are every URB completion of the stream's first second
// (taken from a reference run's transfer log) and points of a scripted
// minute. Whatever happens, the host ends in a clean state: every data
// transfer completed, the pins and filters closed, the driver unloaded with
// an empty pool, no verifier fault, and the audio that moved before the
// moment bit-exact.
//
// UAC_SWEEP_STRIDE=N runs one boundary in N (shifted by the seed's run), as
// the seeded runs of the suite do; UAC_SWEEP_MINUTE_POINTS=K runs K points
// of the minute per case (default 1).
#include "support/sweep.h"
#include "wave/numbered_stream.h"
#include "wave/wave_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace wavetest
{
namespace
{
using Event = uactest::SweepEvent;
using uactest::EnvValue;
using uactest::EventName;

struct SweepRow
{
    const char *profile;
    bool capture;
    Event event;
};

constexpr ULONG kPeriodMs = 10; // the host's period
constexpr ULONG kLeadMs = 30;   // written ahead of the position
constexpr ULONG kMaxSilentLeadMs = 50;

// One headset brought up through the PnP manager with one pin of a
// direction, driven period by period as an audio engine drives it.
class Rig
{
  public:
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    PFILE_OBJECT filter = nullptr;
    PFILE_OBJECT pin = nullptr;
    bool capture = false;
    alignas(8) WAVEFORMATEXTENSIBLE format{}; // the packed structure, aligned for its GUID
    uint8_t dataEndpoint = 0;
    uint8_t *ring = nullptr;
    ULONG size = 0;
    ULONG last = 0;             // the position the host last read
    ULONGLONG unwrapped = 0;    // positions summed
    ULONGLONG written = 0;      // render: stream bytes written into the ring
    std::vector<uint8_t> taken; // capture: the bytes the host read
    ULONGLONG runTime = 0;      // virtual time of RUN
    bool removed = false;       // the device stack is gone

    ::testing::AssertionResult Bring(const SweepRow &row)
    {
        capture = row.capture;
        auto def = testbed::Profile(row.profile);
        if (!def)
            return ::testing::AssertionFailure() << "no profile " << row.profile;
        device = std::make_shared<testbed::VirtualDevice>(*def);
        device->SetInSource(testbed::InSource::Ramp);
        session = std::make_unique<host::DeviceSession>(device, DriverEntry);
        NTSTATUS status = session->AddAndStart();
        if (status != STATUS_SUCCESS)
            return ::testing::AssertionFailure() << "start " << std::hex << status;
        session->Port().LogIsochronous(true);
        auto filters = host::AudioStack::FindFilters(capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER);
        if (filters.size() != 1)
            return ::testing::AssertionFailure() << filters.size() << " wave filters";
        filter = host::AudioStack::OpenFilter(filters[0].pdo, filters[0].name, &status);
        if (!filter)
            return ::testing::AssertionFailure() << "filter " << std::hex << status;
        format = streamtest::PcmFormat(capture ? 1 : 2, 48000, 16);
        FormatRequest r = ExtensibleRequest(format);
        pin = host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, r.bytes.data(), r.Size(), &status);
        if (!pin)
            return ::testing::AssertionFailure() << "pin " << std::hex << status;
        PVOID address = nullptr;
        if (!pcstandin::GetPinBuffer(pin, &address, &size) || !address || !size)
            return ::testing::AssertionFailure() << "no cyclic buffer";
        ring = static_cast<uint8_t *>(address);
        // The headsets play on OUT 0x01 and record on IN 0x82.
        dataEndpoint = capture ? 0x82 : 0x01;
        if (!capture)
            device->CaptureOut(1 << 24);
        return ::testing::AssertionSuccess();
    }

    ULONG SilentLeadBytes() const
    {
        return format.Format.nAvgBytesPerSec / 1000 * kMaxSilentLeadMs;
    }

    ULONG Lead() const
    {
        return format.Format.nAvgBytesPerSec / 1000 * kLeadMs / format.Format.nBlockAlign * format.Format.nBlockAlign;
    }

    void WriteTo(ULONGLONG until)
    {
        while (written < until)
        {
            ULONG at = (ULONG)(written % size);
            ULONG piece = (ULONG)std::min<ULONGLONG>(until - written, size - at);
            for (ULONG i = 0; i < piece; ++i)
                ring[at + i] = NumberedStreamByte(written + i, format.Format.nBlockAlign);
            written += piece;
        }
    }

    NTSTATUS Run()
    {
        if (!capture && written == 0)
        {
            std::memset(ring, 0, size);
            WriteTo(Lead());
        }
        NTSTATUS status = host::AudioStack::SetState(pin, KSSTATE_RUN);
        if (!NT_SUCCESS(status))
            return status;
        runTime = standin::Now();
        ULONG position = 0;
        status = host::AudioStack::GetPosition(pin, &position);
        if (NT_SUCCESS(status))
        {
            // A stream started again may have moved its position: the host
            // writes on from there.
            unwrapped += (position + size - last) % size;
            last = position;
            if (!capture && written < unwrapped)
                written = unwrapped;
            if (!capture)
                WriteTo(unwrapped + Lead());
        }
        return status;
    }

    // One period's work: the position, then the ring written up to the lead
    // (render) or read up to the position (capture).
    NTSTATUS Service()
    {
        ULONG position = 0;
        NTSTATUS status = host::AudioStack::GetPosition(pin, &position);
        if (!NT_SUCCESS(status))
            return status;
        ULONG moved = (position + size - last) % size;
        if (capture)
            for (ULONG i = 0; i < moved; ++i)
                taken.push_back(ring[(last + i) % size]);
        unwrapped += moved;
        last = position;
        if (!capture)
            WriteTo(unwrapped + Lead());
        return status;
    }

    // Host periods until the virtual time `until`, then the rest of the
    // way; answers the first failing status.
    NTSTATUS RunUntil(ULONGLONG until)
    {
        NTSTATUS first = STATUS_SUCCESS;
        while (standin::Now() + kPeriodMs * standin::kMs <= until)
        {
            standin::SleepMs(kPeriodMs);
            NTSTATUS status = Service();
            if (NT_SUCCESS(first))
                first = status;
        }
        if (standin::Now() < until)
            standin::Sleep(until - standin::Now());
        return first;
    }

    // Host periods that may fail (the device is in trouble): they go on.
    void Periods(ULONG n)
    {
        for (ULONG i = 0; i < n; ++i)
        {
            standin::SleepMs(kPeriodMs);
            Service();
        }
    }

    // The audio so far against what it must be: the device took the
    // silent lead and then the stream byte for byte (render), or the host
    // read the device's ramp frame for frame (capture).
    ::testing::AssertionResult AudioExact() const
    {
        if (!capture)
            return NumberedFramesInOrder(device->CapturedOut(), format.Format.nBlockAlign, 0, SilentLeadBytes());
        if (taken.size() % 2)
            return ::testing::AssertionFailure() << "half a sample read";
        if (taken.empty())
            return ::testing::AssertionSuccess();
        uint16_t first = (uint16_t)(taken[0] | taken[1] << 8);
        for (size_t k = 0; k < taken.size() / 2; ++k)
        {
            uint16_t v = (uint16_t)(taken[2 * k] | taken[2 * k + 1] << 8);
            if (v != (uint16_t)(first + k))
                return ::testing::AssertionFailure()
                       << "frame " << k << " holds " << v << ", not " << (uint16_t)(first + k);
        }
        return ::testing::AssertionSuccess();
    }

    // The audio so far in order, with at most one forward skip: what a
    // stream that ran through a power-down gives, the audio of the transfers
    // the power-down failed being lost. Render: after the silent lead, the
    // stream's frames from its first one in order, jumping ahead once by a
    // whole number of frames; capture: the device's ramp, once jumping ahead.
    ::testing::AssertionResult AudioInOrderWithOneSkip() const
    {
        int skips = 0;
        if (!capture)
            return NumberedFramesInOrder(device->CapturedOut(), format.Format.nBlockAlign, 1, SilentLeadBytes());
        if (taken.size() % 2)
            return ::testing::AssertionFailure() << "half a sample read";
        if (taken.empty())
            return ::testing::AssertionSuccess();
        uint16_t next = (uint16_t)(taken[0] | taken[1] << 8);
        for (size_t k = 0; k < taken.size() / 2; ++k, ++next)
        {
            uint16_t v = (uint16_t)(taken[2 * k] | taken[2 * k + 1] << 8);
            if (v == next)
                continue;
            // Ahead by less than a second of frames: the skip; anything else
            // is audio out of order.
            if (++skips > 1 || (uint16_t)(v - next) > 48000)
                return ::testing::AssertionFailure() << "frame " << k << " holds " << v << ", not " << next;
            next = v;
        }
        return ::testing::AssertionSuccess();
    }

    // Bytes of audio so far (device-side for render, host-side for capture).
    size_t Moved() const
    {
        return capture ? taken.size() : device->CapturedOut().size();
    }

    // Completion times of the data endpoint's transfers after RUN.
    std::vector<ULONGLONG> Completions(ULONGLONG within) const
    {
        std::vector<ULONGLONG> times;
        for (auto &t : session->Port().Log())
            if (t.endpoint == dataEndpoint && t.packets && t.completed >= runTime && t.completed < runTime + within)
                times.push_back(t.completed - runTime);
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());
        return times;
    }

    // Every isochronous and control transfer the driver sent is back (an
    // interrupt transfer of the status endpoint may wait on).
    ::testing::AssertionResult TransfersBack() const
    {
        return uactest::TransfersBack(session->Port().Log());
    }

    void ClosePin()
    {
        if (pin)
            host::AudioStack::Close(pin);
        pin = nullptr;
        if (filter)
            host::AudioStack::Close(filter);
        filter = nullptr;
    }

    // Closes what the host holds and removes the device; answers the pool
    // blocks the driver left behind.
    size_t Finish()
    {
        ClosePin();
        size_t leaks = session ? session->Close() : 0;
        session.reset();
        device.reset();
        return leaks;
    }
};

class StreamingSweep : public uactest::Test, public testing::WithParamInterface<SweepRow>
{
  protected:
    // The default values of the first volume node of the topology filter,
    // read before the fault.
    struct VolumeTarget
    {
        PFILE_OBJECT topology = nullptr;
        ULONG node = MAXULONG;
        LONG value = 0;
    };

    static VolumeTarget FindVolume(Rig &rig)
    {
        VolumeTarget v;
        for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY))
        {
            if (f.pdo != rig.session->Pdo())
                continue;
            NTSTATUS status;
            v.topology = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
            if (!v.topology)
                continue;
            auto t = host::AudioStack::Enumerate(v.topology);
            for (ULONG n = 0; n < t.nodeTypes.size() && v.node == MAXULONG; ++n)
                if (IsEqualGUID(t.nodeTypes[n], KSNODETYPE_VOLUME))
                    v.node = n;
            if (v.node != MAXULONG)
            {
                host::AudioStack::NodeProperty(v.topology, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, v.node, 0,
                                               KSPROPERTY_TYPE_GET, &v.value, sizeof v.value);
                return v;
            }
            host::AudioStack::Close(v.topology);
            v.topology = nullptr;
        }
        return v;
    }

    // Brings the rig up, runs it to `at` (after RUN), makes the event
    // happen, and ends the run; every check of a clean end.
    void RunPoint(const SweepRow &row, ULONGLONG at, size_t point, const std::string &where)
    {
        SCOPED_TRACE(std::string(row.profile) + (row.capture ? " capture " : " playback ") + EventName(row.event) +
                     " at " + where);
        Rig rig;
        ASSERT_TRUE(rig.Bring(row));
        VolumeTarget volume;
        if (row.event == Event::ControlStalls)
        {
            volume = FindVolume(rig);
            ASSERT_NE(volume.node, MAXULONG) << "a volume node on the topology filter";
        }
        ASSERT_EQ(rig.Run(), STATUS_SUCCESS);
        ASSERT_EQ(rig.RunUntil(rig.runTime + at), STATUS_SUCCESS);
        // Capture: what the ring holds up to the moment is read first.
        if (rig.capture)
            ASSERT_EQ(rig.Service(), STATUS_SUCCESS);
        ASSERT_TRUE(rig.AudioExact()) << "before the event";
        size_t before = rig.Moved();
        bool plays = false;      // the stream must move on after the event
        bool exactAfter = false; // and stay bit-exact through it

        switch (row.event)
        {
        case Event::SurpriseRemoval: {
            rig.session->Port().Unplug();
            EXPECT_EQ(rig.session->Pnp().SurpriseRemove(rig.session->Pdo()), STATUS_SUCCESS);
            rig.Periods(3);
            EXPECT_TRUE(host::AudioStack::FindFilters(rig.capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER).empty());
            ULONG position = 0;
            EXPECT_EQ(host::AudioStack::GetPosition(rig.pin, &position), STATUS_SUCCESS) << "the pin still answers";
            rig.ClosePin();
            EXPECT_TRUE(rig.TransfersBack());
            break;
        }
        case Event::Removal: {
            // The audio stack closes its pins when told the device goes,
            // then the PnP manager removes it.
            rig.ClosePin();
            EXPECT_TRUE(rig.TransfersBack());
            EXPECT_EQ(rig.session->Pnp().QueryRemove(rig.session->Pdo()), STATUS_SUCCESS);
            EXPECT_EQ(rig.session->Pnp().Remove(rig.session->Pdo()), STATUS_SUCCESS);
            EXPECT_TRUE(host::AudioStack::FindFilters(KSCATEGORY_AUDIO).empty()) << "no filter left";
            break;
        }
        case Event::D3AndBack: {
            // The pin runs on through the power-down (nobody paused it): its
            // stream goes on by itself at D0, in order, the audio of the
            // transfers that failed meanwhile lost.
            PDEVICE_OBJECT pdo = rig.session->Pdo();
            EXPECT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
            rig.Periods(3);
            EXPECT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
            size_t atD0 = rig.Moved();
            rig.Periods(3);
            EXPECT_GT(rig.Moved(), atD0) << "the stream goes on at D0";
            EXPECT_TRUE(rig.AudioInOrderWithOneSkip()) << "through D3";
            EXPECT_EQ(rig.session->Port().CycleCount(), 0);
            // The host starts its stream again once the device is back.
            EXPECT_EQ(host::AudioStack::SetState(rig.pin, KSSTATE_STOP), STATUS_SUCCESS);
            before = rig.Moved();
            EXPECT_EQ(rig.Run(), STATUS_SUCCESS);
            plays = true;
            break;
        }
        case Event::StopStart: {
            EXPECT_EQ(host::AudioStack::SetState(rig.pin, KSSTATE_STOP), STATUS_SUCCESS);
            rig.Periods(1);
            before = rig.Moved();
            EXPECT_EQ(rig.Run(), STATUS_SUCCESS);
            plays = true;
            break;
        }
        case Event::AllocationFails: {
            // The n-th allocation from here on fails, wherever it is made
            // (streaming itself needs none, the host's requests do). When
            // none came within three periods, the host stops and starts
            // its pin, which allocates.
            uint64_t n = 1 + point % 3;
            uint64_t start = standin::verifier::AllocationCount();
            standin::verifier::FailAllocationAfter(n);
            rig.Periods(3);
            exactAfter = true;
            if (standin::verifier::AllocationCount() - start < n)
            {
                exactAfter = false;
                EXPECT_EQ(host::AudioStack::SetState(rig.pin, KSSTATE_STOP), STATUS_SUCCESS);
                if (!NT_SUCCESS(rig.Run()))
                {
                    standin::verifier::ClearInjections();
                    EXPECT_EQ(host::AudioStack::SetState(rig.pin, KSSTATE_STOP), STATUS_SUCCESS);
                    EXPECT_EQ(rig.Run(), STATUS_SUCCESS) << "the pin runs again once allocations succeed";
                }
                before = rig.Moved();
            }
            EXPECT_GE(standin::verifier::AllocationCount() - start, n) << "an allocation failed";
            standin::verifier::ClearInjections();
            plays = true;
            break;
        }
        case Event::ControlStalls: {
            testbed::RequestRule stall;
            stall.action = testbed::RequestRule::Action::Stall;
            for (uint8_t type : {0x21, 0x22, 0xA1, 0xA2})
                for (uint8_t request : {0x01, 0x81, 0x02, 0x82, 0x03, 0x83, 0x04, 0x84})
                {
                    stall.bmRequestType = type;
                    stall.bRequest = request;
                    rig.device->AddRuleFirst(stall);
                }
            rig.device->ClearLog();
            // A mixer sets the volume while the device refuses every class
            // request: the level answers success but keeps its old value.
            LONG value = volume.value - 0x10000;
            host::AudioStack::NodeProperty(volume.topology, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                           volume.node, 0, KSPROPERTY_TYPE_SET, &value, sizeof value);
            bool stalled = false;
            for (auto &e : rig.device->Log())
                stalled |= e.result == testbed::ControlReply::Kind::Stall;
            EXPECT_TRUE(stalled) << "the set reached the device";
            LONG now = 0;
            auto r = host::AudioStack::NodeProperty(volume.topology, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                    volume.node, 0, KSPROPERTY_TYPE_GET, &now, sizeof now);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(now, volume.value) << "a refused level is not kept";
            rig.Periods(3);
            rig.device->ClearRules();
            plays = exactAfter = true;
            break;
        }
        }

        if (plays)
        {
            rig.Periods(5);
            EXPECT_GT(rig.Moved(), before) << "the stream moves after the event";
            if (exactAfter)
                EXPECT_TRUE(rig.AudioExact()) << "through the event";
            EXPECT_EQ(host::AudioStack::SetState(rig.pin, KSSTATE_STOP), STATUS_SUCCESS);
            rig.ClosePin();
            EXPECT_TRUE(rig.TransfersBack());
        }
        if (volume.topology)
            host::AudioStack::Close(volume.topology);
        EXPECT_EQ(rig.Finish(), 0u) << "pool blocks left at unload";
        // The clean end of every point: handles, lookasides, pool, faults.
        uactest::CheckCleanEnd();
        standin::verifier::ClearInjections();
        standin::ResetForTest();
    }

    // The completion times of the data transfers over the first second of
    // an undisturbed run, relative to RUN.
    std::vector<ULONGLONG> Boundaries(const SweepRow &row)
    {
        Rig rig;
        EXPECT_TRUE(rig.Bring(row));
        if (!rig.pin)
        {
            rig.Finish();
            return {};
        }
        EXPECT_EQ(rig.Run(), STATUS_SUCCESS);
        EXPECT_EQ(rig.RunUntil(rig.runTime + standin::kSecond + 20 * standin::kMs), STATUS_SUCCESS);
        EXPECT_TRUE(rig.AudioExact());
        auto times = rig.Completions(standin::kSecond);
        EXPECT_EQ(host::AudioStack::SetState(rig.pin, KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(rig.Finish(), 0u);
        uactest::CheckCleanEnd();
        standin::ResetForTest();
        return times;
    }
};

// Every URB completion of the first second, then points of the minute.
TEST_P(StreamingSweep, EveryBoundaryOfTheFirstSecondThenTheMinute)
{
    const SweepRow &row = GetParam();
    uint64_t seed = standin::CurrentSchedule().seed;
    std::vector<ULONGLONG> boundaries = Boundaries(row);
    ASSERT_GE(boundaries.size(), 100u) << "5 ms transfers over a second";
    ULONG stride = std::max<ULONG>(1, EnvValue("UAC_SWEEP_STRIDE", 1));
    for (size_t k = seed % stride; k < boundaries.size(); k += stride)
    {
        RunPoint(row, boundaries[k], k,
                 "completion " + std::to_string(k) + " (" + std::to_string(boundaries[k] / 10) + " us)");
        if (HasFailure())
            return;
    }
    // The minute: points after the first second, drawn from the seed.
    std::mt19937_64 draw(seed * 0x9E3779B97F4A7C15ull + (uint64_t)row.event);
    ULONG points = EnvValue("UAC_SWEEP_MINUTE_POINTS", 1);
    for (ULONG i = 0; i < points; ++i)
    {
        ULONGLONG at = standin::kSecond + draw() % (59 * standin::kSecond);
        RunPoint(row, at, i, std::to_string(at / 10000) + " ms");
        if (HasFailure())
            return;
    }
}

std::vector<SweepRow> Rows()
{
    std::vector<SweepRow> rows;
    for (const char *profile : {"uac1-headset", "uac2-headset"})
        for (bool capture : {false, true})
            for (Event e : {Event::SurpriseRemoval, Event::Removal, Event::D3AndBack, Event::StopStart,
                            Event::AllocationFails, Event::ControlStalls})
                rows.push_back({profile, capture, e});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Headsets, StreamingSweep, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<SweepRow> &i) {
                             std::string name = i.param.profile;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name + (i.param.capture ? "Capture" : "Playback") + EventName(i.param.event);
                         });
} // namespace
} // namespace wavetest
