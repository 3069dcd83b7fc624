// Streams that run from one clock source of a UAC2 device: the headset's
// playback and recording terminals both run from clock 10, so while one of
// its streams runs at a rate, an open of the other at another rate would
// move the clock under it. Such an open (a wave pin's RUN, an ASIO start)
// is refused and sends nothing; the running stream goes on at its rate; the
// driver's answers to format and rate questions (the data intersection, the
// ASIO rate checks) name the rate the clock is held at. Opens at the held
// rate, and once the clock is free again at any rate, work as before.
#include "support/schedule.h"
#include "testbed/host/asio_client.h"
#include "wave/started_streams.h"

#include <atomic>

namespace wavetest
{
namespace
{
constexpr uint8_t kClock = 10;

enum class First
{
    Render,
    Capture,
};

class SharedClock : public StartedStreams, public testing::WithParamInterface<First>
{
  protected:
    // The headset's format of a direction at a rate (playback stereo,
    // recording mono, 16 bits), as its engine lists it.
    WAVEFORMATEXTENSIBLE HeadsetFormat(ULONG direction, ULONG rate)
    {
        auto f = EngineFormat(direction, rate, direction == STREAM_DIRECTION_RENDER ? 2 : 1);
        EXPECT_TRUE(f.has_value()) << "no format at " << rate << " Hz";
        return f.value_or(WAVEFORMATEXTENSIBLE{});
    }
    // The interface of the headset's stream of a direction.
    static uint8_t Interface(ULONG direction)
    {
        return direction == STREAM_DIRECTION_RENDER ? 1 : 2;
    }
};

std::string FirstName(const testing::TestParamInfo<First> &info)
{
    return info.param == First::Render ? "RenderFirst" : "CaptureFirst";
}

// One stream runs at 96 kHz; the other direction's pin at 48 kHz is created
// but its RUN is refused with STATUS_DEVICE_BUSY, and neither the clock's
// frequency nor a setting of its interface is sent. The running stream's
// position moves at 96 kHz all along (the device keeps the clock and checks
// every OUT packet against the stream's rate). The other direction then
// runs at 96 kHz beside it; once both have stopped, 48 kHz runs.
TEST_P(SharedClock, AnOpenAtAnotherRateIsRefusedAndTheRunningStreamKeepsItsRate)
{
    BringProfile("uac2-headset");
    device->CheckOutPacketSizes(true);
    device->SetInSource(testbed::InSource::Ramp);
    const ULONG first = GetParam() == First::Render ? STREAM_DIRECTION_RENDER : STREAM_DIRECTION_CAPTURE;
    const ULONG second = 1 - first;
    WAVEFORMATEXTENSIBLE f96 = HeadsetFormat(first, 96000);
    PFILE_OBJECT running = Pin(first, f96);
    ASSERT_NE(running, nullptr);

    host::WaveEngine engine(running, first == STREAM_DIRECTION_RENDER, f96.Format.nAvgBytesPerSec);
    engine.SetWriteAhead(2);
    NTSTATUS refused = STATUS_SUCCESS;
    size_t mark = 0;
    PFILE_OBJECT other = nullptr;
    engine.SetPeriodHook([&](ULONG period) {
        if (period != 10)
            return;
        ASSERT_EQ(device->ClockRate(kClock), 96000u);
        other = Pin(second, HeadsetFormat(second, 48000));
        ASSERT_NE(other, nullptr);
        mark = device->Log().size();
        refused = host::AudioStack::SetState(other, KSSTATE_RUN);
    });
    ASSERT_EQ(engine.Run(10, 60, [](ULONGLONG, uint8_t *bytes, ULONG count) { memset(bytes, 0x11, count); }),
              STATUS_SUCCESS);
    EXPECT_EQ(refused, STATUS_DEVICE_BUSY);
    EXPECT_EQ(Count(mark, [](const testbed::RequestLogEntry &e) { return IsClockRateSet(e, kClock); }), 0u);
    EXPECT_EQ(Count(mark, [&](const testbed::RequestLogEntry &e) { return IsSelection(e, Interface(second)); }), 0u);
    EXPECT_EQ(device->ClockRate(kClock), 96000u);
    // 600 ms at 96 kHz, give or take one period of 10 ms.
    const auto &moved = engine.Result();
    const double expected = 0.6 * f96.Format.nAvgBytesPerSec;
    EXPECT_NEAR((double)moved.bytesMoved, expected, 0.02 * f96.Format.nAvgBytesPerSec) << "the stream's pace changed";
    EXPECT_EQ(moved.stalls, 0u);
    EXPECT_EQ(moved.jumps, 0u);
    if (first == STREAM_DIRECTION_RENDER)
        EXPECT_EQ(device->Stats(0x01).offRatePackets, 0u);

    // At the held rate the other direction runs beside it.
    ASSERT_EQ(host::AudioStack::SetState(other, KSSTATE_STOP), STATUS_SUCCESS);
    ClosePin(other);
    PFILE_OBJECT beside = Pin(second, HeadsetFormat(second, 96000));
    ASSERT_NE(beside, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(beside, KSSTATE_RUN), STATUS_SUCCESS);
    ULONG from = Position(beside);
    standin::SleepMs(20);
    EXPECT_NE(Position(beside), from) << "the stream at the held rate does not move";
    EXPECT_EQ(device->ClockRate(kClock), 96000u);

    // Both stopped, the clock is free: the other direction runs at 48 kHz.
    ASSERT_EQ(host::AudioStack::SetState(beside, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(host::AudioStack::SetState(running, KSSTATE_STOP), STATUS_SUCCESS);
    ClosePin(beside);
    PFILE_OBJECT later = Pin(second, HeadsetFormat(second, 48000));
    ASSERT_NE(later, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(later, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(device->ClockRate(kClock), 48000u);
    ASSERT_EQ(host::AudioStack::SetState(later, KSSTATE_STOP), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Headset, SharedClock, testing::Values(First::Render, First::Capture), FirstName);

// KSP_PIN of the data intersection, a list of one client range, the range.
struct IntersectionRequest
{
    KSP_PIN pin;
    KSMULTIPLE_ITEM list;
    KSDATARANGE_AUDIO range;
};

IntersectionRequest Intersection(const GUID &specifier, ULONG channels, ULONG minRate, ULONG maxRate)
{
    IntersectionRequest r{};
    r.pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, WAVE_PIN_STREAMING, 0};
    r.list = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
    r.range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r.range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.range.DataRange.Specifier = specifier;
    r.range.MaximumChannels = channels;
    r.range.MinimumBitsPerSample = 16;
    r.range.MaximumBitsPerSample = 16;
    r.range.MinimumSampleFrequency = minRate;
    r.range.MaximumSampleFrequency = maxRate;
    return r;
}

// While the playback holds the clock at 48 kHz, the recording filter's
// intersection answers 48 kHz for any client range that holds it, and no
// match for one that does not; the free clock's answer is the highest rate.
TEST_F(SharedClock, IntersectionAnswersTheRateTheClockIsHeldAt)
{
    BringProfile("uac2-headset");
    PFILE_OBJECT capture = Filter(STREAM_DIRECTION_CAPTURE);
    ASSERT_NE(capture, nullptr);
    auto ask = [&](const IntersectionRequest &request, ULONG *rate) {
        std::vector<uint8_t> out(104, 0);
        host::KsResult r = host::AudioStack::Property(capture, &request, sizeof request, out.data(), 104);
        WAVEFORMATEXTENSIBLE result{};
        if (NT_SUCCESS(r.status))
            memcpy(&result, out.data() + sizeof(KSDATAFORMAT), sizeof result);
        *rate = result.Format.nSamplesPerSec;
        return r.status;
    };
    const IntersectionRequest any = Intersection(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 1, 8000, 192000);
    const IntersectionRequest high = Intersection(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 1, 88200, 192000);
    const IntersectionRequest wildcard = Intersection(KSDATAFORMAT_SPECIFIER_WILDCARD, 1, 8000, 192000);
    ULONG rate = 0;
    ASSERT_EQ(ask(any, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);

    PFILE_OBJECT render = Pin(STREAM_DIRECTION_RENDER, HeadsetFormat(STREAM_DIRECTION_RENDER, 48000));
    ASSERT_NE(render, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(ask(any, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(ask(wildcard, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(ask(high, &rate), STATUS_NO_MATCH);
    // The answer runs.
    PFILE_OBJECT pin = Pin(STREAM_DIRECTION_CAPTURE, HeadsetFormat(STREAM_DIRECTION_CAPTURE, 48000));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);

    ASSERT_EQ(host::AudioStack::SetState(render, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(ask(high, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
}

// An ASIO client against a wave stream on the same clock (the ASIO device's
// playback and recording run from clock 10): while a wave recording runs at
// 48 kHz, the ASIO rate checks answer no for 96 kHz and yes for 48 kHz; a
// client whose rate was set to 96 kHz before is refused at its start with
// nothing sent, and the recording goes on at 48 kHz; at 48 kHz it streams.
TEST_F(SharedClock, AsioRateChecksAndStartKeepToTheRateAWaveStreamHolds)
{
    BringProfile("uac2-asio");
    device->SetInSource(testbed::InSource::Ramp);
    host::AsioClient asio(session->Fdo(), false);
    ASSERT_EQ(asio.Open(), STATUS_SUCCESS);
    ASSERT_EQ(asio.SetUlong(host::asio::kSetSampleRate, 96000).status, STATUS_SUCCESS) << "the clock is free";

    auto f48 = EngineFormat(STREAM_DIRECTION_CAPTURE, 48000, 2);
    ASSERT_TRUE(f48.has_value());
    PFILE_OBJECT recording = Pin(STREAM_DIRECTION_CAPTURE, *f48);
    ASSERT_NE(recording, nullptr);
    host::WaveEngine engine(recording, false, f48->Format.nAvgBytesPerSec);
    NTSTATUS check96 = STATUS_SUCCESS, set96 = STATUS_SUCCESS, check48 = STATUS_UNSUCCESSFUL;
    NTSTATUS map = STATUS_UNSUCCESSFUL, start = STATUS_SUCCESS;
    size_t mark = 0;
    engine.SetPeriodHook([&](ULONG period) {
        if (period != 5)
            return;
        check96 = asio.SetUlong(host::asio::kCheckSampleRate, 96000).status;
        set96 = asio.SetUlong(host::asio::kSetSampleRate, 96000).status;
        check48 = asio.SetUlong(host::asio::kCheckSampleRate, 48000).status;
        // The client maps its outputs (the render endpoint alone) at the
        // 96 kHz it set before, and starts.
        std::vector<ULONG> counts;
        ASSERT_EQ(asio.GetUlongs(host::asio::kGetChannelCounts, &counts, 4).status, STATUS_SUCCESS);
        std::vector<host::AsioClient::MapEntry> outputs;
        for (ULONG ch = 0; ch < counts[1]; ++ch)
            outputs.push_back({0, ch});
        std::vector<ULONG64> addresses;
        map = asio.MapBuffers(960, outputs, counts[0], &addresses).status;
        mark = device->Log().size();
        HANDLE event = asio.CreateEvent();
        start = asio.SendHandle(host::asio::kStart, event).status;
        asio.CloseHandle(event);
        asio.UnmapBuffers();
    });
    ASSERT_EQ(engine.Run(10, 40, [](ULONGLONG, uint8_t *, ULONG) {}), STATUS_SUCCESS);
    EXPECT_EQ(check96, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(set96, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(check48, STATUS_SUCCESS);
    EXPECT_EQ(map, STATUS_SUCCESS);
    EXPECT_EQ(start, STATUS_DEVICE_BUSY);
    EXPECT_EQ(Count(mark, [](const testbed::RequestLogEntry &e) { return IsClockRateSet(e, kClock); }), 0u);
    EXPECT_EQ(Count(mark, [](const testbed::RequestLogEntry &e) { return IsSelection(e, 1) && e.setup.wValue; }), 0u);
    EXPECT_EQ(device->ClockRate(kClock), 48000u);
    EXPECT_NEAR((double)engine.Result().bytesMoved, 0.4 * f48->Format.nAvgBytesPerSec,
                0.03 * f48->Format.nAvgBytesPerSec);
    EXPECT_EQ(engine.Result().stalls, 0u);

    // At the rate the recording holds, the client streams beside it.
    ASSERT_EQ(asio.SetUlong(host::asio::kSetSampleRate, 48000).status, STATUS_SUCCESS);
    host::AsioClient::StreamOptions options;
    options.bufferFrames = 480;
    options.milliseconds = 100;
    host::AsioClient::StreamReport report = asio.Stream(options);
    EXPECT_EQ(report.status, STATUS_SUCCESS);
    EXPECT_EQ(report.lateSwitches, 0u);
    EXPECT_GT(report.bufferSwitches, 0u);
    EXPECT_EQ(report.stopStatus, STATUS_SUCCESS);
    asio.UnmapBuffers();
    asio.Close();
    EXPECT_EQ(host::AudioStack::SetState(recording, KSSTATE_STOP), STATUS_SUCCESS);
}

// Bytes a pin's position moved over the periods from `from` on, from the
// positions a WaveEngine read each period (a ring of `ring` bytes).
ULONGLONG MovedSince(const std::vector<ULONG> &positions, size_t from, ULONG ring)
{
    ULONGLONG moved = 0;
    for (size_t i = from + 1; i < positions.size(); ++i)
        moved += (positions[i] + ring - positions[i - 1]) % ring;
    return moved;
}

// Every channel of every ASIO endpoint mapped with a buffer of `frames`.
NTSTATUS MapAll(host::AsioClient &asio, ULONG frames)
{
    std::vector<ULONG> counts;
    NTSTATUS status = asio.GetUlongs(host::asio::kGetChannelCounts, &counts, 4).status;
    if (!NT_SUCCESS(status))
        return status;
    std::vector<host::AsioClient::MapEntry> entries;
    for (ULONG ch = 0; ch < counts[1]; ++ch)
        entries.push_back({0, ch});
    for (ULONG ch = 0; ch < counts[2]; ++ch)
        entries.push_back({1, ch});
    std::vector<ULONG64> addresses;
    return asio.MapBuffers(frames, entries, counts[0], &addresses).status;
}

// Two recordings from one clock: input terminals 4 (microphone) and 7 (line
// connector) feed USB streaming output terminals 6 and 8, all on clock 10
// (44.1, 48 and 96 kHz); recording interfaces 1 and 2, mono 16 bits, 13
// frames a microframe. Both recording endpoints are ASIO endpoints.
testbed::DeviceDefinition TwoRecordingsOnOneClock()
{
    testbed::DeviceDefinition def;
    def.name = "two-recordings";
    def.speed = testbed::Speed::High;
    testbed::DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = 0x0A7F;
    def.descriptors.device = testbed::DeviceDescriptor(id);
    testbed::ConfigBuilder b(2);
    b.Association(0, 3, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x04)
        .ClockSource(10, 0x03, 0x07)
        .InputTerminal(4, 0x0201, 1, 10, 0x4)
        .OutputTerminal(6, 0x0101, 4, 10)
        .InputTerminal(7, 0x0603, 1, 10, 0x4)
        .OutputTerminal(8, 0x0101, 7, 10);
    for (uint8_t n : {1, 2})
        b.AudioStreaming(n, 0)
            .AudioStreaming(n, 1)
            .AsGeneralUac2(n == 1 ? 6 : 8, 1, 0x1, 0x4)
            .FormatUac2(2, 16)
            .Endpoint((uint8_t)(0x80 | n), 0x05, 1 * 2 * 13, 1)
            .CsEndpoint();
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"Two Recordings"}, {3, u"0011"}};
    def.behaviour = [](testbed::VirtualDevice &d) { d.SetClockRates(10, {44100, 48000, 96000}); };
    return def;
}

// An ASIO client at 96 kHz on both recordings takes the first over from a
// wave recording at 48 kHz (no other stream runs from their clock) and runs;
// when it stops, the wave recording has its engine and the clock back and
// moves at 48 kHz again.
TEST_F(SharedClock, AWaveStreamAnAsioClientTookOverRunsAgainAtItsRateWhenTheClientStops)
{
    Bring(TwoRecordingsOnOneClock());
    device->SetInSource(testbed::InSource::Ramp);
    host::AsioClient asio(session->Fdo(), false);
    ASSERT_EQ(asio.Open(), STATUS_SUCCESS);
    ASSERT_EQ(asio.SetUlong(host::asio::kSetSampleRate, 96000).status, STATUS_SUCCESS);
    auto filters = Filters(KSCATEGORY_CAPTURE);
    ASSERT_EQ(filters.size(), 2u);
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    PFILE_OBJECT filter = host::AudioStack::OpenFilter(filters[0].pdo, filters[0].name, &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE f48 = PcmFormat(1, 48000, 16);
    FormatRequest request = ExtensibleRequest(f48);
    PFILE_OBJECT recording =
        host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    PVOID address = nullptr;
    ULONG ring = 0;
    ASSERT_TRUE(pcstandin::GetPinBuffer(recording, &address, &ring));
    host::WaveEngine engine(recording, false, f48.Format.nAvgBytesPerSec);
    NTSTATUS start = STATUS_UNSUCCESSFUL, stop = STATUS_UNSUCCESSFUL;
    ULONG rateWhileAsio = 0;
    std::vector<ULONG> positions; // read after each period
    engine.SetPeriodHook([&](ULONG period) {
        positions.push_back(engine.Result().position);
        if (period == 5)
        {
            ASSERT_EQ(MapAll(asio, 960), STATUS_SUCCESS);
            HANDLE event = asio.CreateEvent();
            start = asio.SendHandle(host::asio::kStart, event).status;
            standin::SleepMs(30);
            rateWhileAsio = device->ClockRate(kClock);
            stop = asio.Ioctl(host::asio::kStop, nullptr, 0, nullptr, 0).status;
            asio.UnmapBuffers();
            asio.CloseHandle(event);
        }
    });
    ASSERT_EQ(engine.Run(10, 30, [](ULONGLONG, uint8_t *, ULONG) {}), STATUS_SUCCESS);
    EXPECT_EQ(start, STATUS_SUCCESS);
    EXPECT_EQ(stop, STATUS_SUCCESS);
    EXPECT_EQ(rateWhileAsio, 96000u);
    EXPECT_EQ(device->ClockRate(kClock), 48000u);
    // The 20 periods after the one the client stopped in: 200 ms at 48 kHz.
    EXPECT_NEAR((double)MovedSince(positions, 9, ring), 0.2 * f48.Format.nAvgBytesPerSec,
                0.02 * f48.Format.nAvgBytesPerSec);
    host::AudioStack::Close(recording);
    host::AudioStack::Close(filter);
    asio.Close();
}

// Wave streams run both endpoints of the headset at 48 kHz; an ASIO client
// at 96 kHz on its ASIO endpoint (the recording) is refused at its start
// with nothing sent, and neither wave stream is disturbed: the recording it
// would have taken over keeps its stream.
TEST_F(SharedClock, AnAsioStartRefusedByTheClockLeavesTheWaveStreamsItWouldTakeOverRunning)
{
    BringProfile("uac2-headset");
    device->SetInSource(testbed::InSource::Ramp);
    host::AsioClient asio(session->Fdo(), false);
    ASSERT_EQ(asio.Open(), STATUS_SUCCESS);
    ASSERT_EQ(asio.SetUlong(host::asio::kSetSampleRate, 96000).status, STATUS_SUCCESS);
    auto play = EngineFormat(STREAM_DIRECTION_RENDER, 48000, 2);
    auto record = EngineFormat(STREAM_DIRECTION_CAPTURE, 48000, 1);
    ASSERT_TRUE(play.has_value());
    ASSERT_TRUE(record.has_value());
    PFILE_OBJECT playback = Pin(STREAM_DIRECTION_RENDER, *play);
    PFILE_OBJECT recording = Pin(STREAM_DIRECTION_CAPTURE, *record);
    ASSERT_NE(playback, nullptr);
    ASSERT_NE(recording, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(recording, KSSTATE_RUN), STATUS_SUCCESS);
    PVOID address = nullptr;
    ULONG ring = 0;
    ASSERT_TRUE(pcstandin::GetPinBuffer(playback, &address, &ring));
    host::WaveEngine engine(playback, true, play->Format.nAvgBytesPerSec);
    engine.SetWriteAhead(2);
    NTSTATUS start = STATUS_SUCCESS;
    size_t mark = 0, sent = 0;
    engine.SetPeriodHook([&](ULONG period) {
        if (period == 5)
        {
            ASSERT_EQ(MapAll(asio, 960), STATUS_SUCCESS);
            mark = device->Log().size();
            HANDLE event = asio.CreateEvent();
            start = asio.SendHandle(host::asio::kStart, event).status;
            asio.CloseHandle(event);
            asio.UnmapBuffers();
        }
        // The last period, before the playback's stop.
        if (period == 30)
            sent = Count(mark, [](const testbed::RequestLogEntry &e) {
                return IsClockRateSet(e, kClock) || IsSelection(e, 1) || IsSelection(e, 2);
            });
    });
    ASSERT_EQ(engine.Run(10, 30, [](ULONGLONG, uint8_t *bytes, ULONG count) { memset(bytes, 0x33, count); }),
              STATUS_SUCCESS);
    EXPECT_EQ(start, STATUS_DEVICE_BUSY);
    EXPECT_EQ(sent, 0u) << "a clock rate or a setting was sent";
    EXPECT_EQ(device->ClockRate(kClock), 48000u);
    EXPECT_NEAR((double)engine.Result().bytesMoved, 0.3 * play->Format.nAvgBytesPerSec,
                0.02 * play->Format.nAvgBytesPerSec);
    EXPECT_EQ(engine.Result().stalls, 0u);
    ULONG from = Position(recording);
    standin::SleepMs(20);
    EXPECT_NE(Position(recording), from) << "the recording stopped";
    EXPECT_EQ(host::AudioStack::SetState(playback, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(host::AudioStack::SetState(recording, KSSTATE_STOP), STATUS_SUCCESS);
    asio.Close();
}

// The two directions asked to run at 96 and 48 kHz at the same time, on two
// threads: one runs and the clock is at its rate, the other is refused, and
// nothing is left behind.
TEST(SharedClockRace, TwoOpensAtTwoRatesOneWinsTheClock)
{
    auto run = uactest::RunUnderSeeds(
        [&] {
            auto device = std::make_shared<testbed::VirtualDevice>(*testbed::Profile("uac2-headset"));
            device->CheckOutPacketSizes(true);
            // A port of its own each run: a new instance of the device.
            static int runs = 0;
            std::string id = "race" + std::to_string(++runs);
            standin::usb::PortOptions options;
            options.instanceId = u"7&31c0a2e&0&" + std::u16string(id.begin(), id.end());
            host::DeviceSession session(device, DriverEntry, options);
            ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
            std::vector<host::FilterInterface> render, capture;
            for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_RENDER))
                if (f.pdo == session.Pdo())
                    render.push_back(f);
            for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_CAPTURE))
                if (f.pdo == session.Pdo())
                    capture.push_back(f);
            ASSERT_EQ(render.size(), 1u);
            ASSERT_EQ(capture.size(), 1u);
            NTSTATUS s = STATUS_UNSUCCESSFUL;
            PFILE_OBJECT rf = host::AudioStack::OpenFilter(session.Pdo(), render[0].name, &s);
            PFILE_OBJECT cf = host::AudioStack::OpenFilter(session.Pdo(), capture[0].name, &s);
            ASSERT_NE(rf, nullptr);
            ASSERT_NE(cf, nullptr);
            FormatRequest r96 = ExtensibleRequest(PcmFormat(2, 96000, 16));
            WAVEFORMATEXTENSIBLE c48 = PcmFormat(1, 48000, 16);
            c48.dwChannelMask = 0x4;
            FormatRequest q48 = ExtensibleRequest(c48);
            PFILE_OBJECT rp = host::AudioStack::OpenPin(rf, WAVE_PIN_STREAMING, r96.bytes.data(), r96.Size(), &s);
            ASSERT_EQ(s, STATUS_SUCCESS);
            PFILE_OBJECT cp = host::AudioStack::OpenPin(cf, WAVE_PIN_STREAMING, q48.bytes.data(), q48.Size(), &s);
            ASSERT_EQ(s, STATUS_SUCCESS);
            std::atomic<NTSTATUS> renderRun{STATUS_PENDING}, captureRun{STATUS_PENDING};
            PKTHREAD t =
                standin::StartThread("render", [&] { renderRun = host::AudioStack::SetState(rp, KSSTATE_RUN); });
            captureRun = host::AudioStack::SetState(cp, KSSTATE_RUN);
            standin::Join(t);
            const bool renderWon = NT_SUCCESS(renderRun.load());
            EXPECT_NE(renderWon, NT_SUCCESS(captureRun.load())) << "exactly one of the two runs";
            EXPECT_EQ(renderWon ? captureRun.load() : renderRun.load(), STATUS_DEVICE_BUSY);
            EXPECT_EQ(device->ClockRate(kClock), renderWon ? 96000u : 48000u);
            standin::SleepMs(30);
            EXPECT_EQ(device->ClockRate(kClock), renderWon ? 96000u : 48000u);
            host::AudioStack::SetState(rp, KSSTATE_STOP);
            host::AudioStack::SetState(cp, KSSTATE_STOP);
            host::AudioStack::Close(rp);
            host::AudioStack::Close(cp);
            host::AudioStack::Close(rf);
            host::AudioStack::Close(cf);
            EXPECT_EQ(session.Close(), 0u);
        },
        {8});
    EXPECT_TRUE(uactest::PassedEverySeed(run)) << run.failure;
}
} // namespace
} // namespace wavetest
