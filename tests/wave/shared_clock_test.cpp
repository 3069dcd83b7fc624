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

#include <algorithm>
#include <atomic>
#include <cstring>

namespace wavetest
{
namespace
{
constexpr uint8_t kClock = 10;
constexpr uint8_t kSecondClock = 13;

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

// The stream at 96 kHz goes through its error recovery first (one of its
// URBs fails; the recording's recovery selects setting 0 and its setting
// again, the playback's resets its pipes) and runs on; the other direction's
// pin at 48 kHz is then refused with STATUS_DEVICE_BUSY and sends nothing:
// the recovered stream still holds the clock, and keeps its rate.
TEST_P(SharedClock, AnOpenAtAnotherRateIsRefusedAfterTheRunningStreamRecovered)
{
    BringProfile("uac2-headset");
    device->CheckOutPacketSizes(true);
    device->SetInSource(testbed::InSource::Ramp);
    const ULONG first = GetParam() == First::Render ? STREAM_DIRECTION_RENDER : STREAM_DIRECTION_CAPTURE;
    const ULONG second = 1 - first;
    PFILE_OBJECT running = Pin(first, HeadsetFormat(first, 96000));
    ASSERT_NE(running, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(running, KSSTATE_RUN), STATUS_SUCCESS);
    standin::SleepMs(30);
    standin::ClearDbgLog();
    const size_t fault = device->Log().size();
    standin::usb::IsoUrbFault failed;
    session->Port().FailIsoUrb(first == STREAM_DIRECTION_RENDER ? 0x01 : 0x82, failed);
    standin::SleepMs(300);
    ASSERT_NE(standin::DbgLog().find("Error_ErrorOccur, m_StreamState = 2"), std::string::npos) << "no recovery";
    if (first == STREAM_DIRECTION_CAPTURE)
        ASSERT_EQ(Count(fault, [](const testbed::RequestLogEntry &e) { return IsSelection(e, 2) && !e.setup.wValue; }),
                  1u)
            << "the recovery did not select setting 0";
    ULONG from = Position(running);
    standin::SleepMs(20);
    ASSERT_NE(Position(running), from) << "the stream did not recover";

    PFILE_OBJECT other = Pin(second, HeadsetFormat(second, 48000));
    ASSERT_NE(other, nullptr);
    const size_t mark = device->Log().size();
    EXPECT_EQ(host::AudioStack::SetState(other, KSSTATE_RUN), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Count(mark, [](const testbed::RequestLogEntry &e) { return IsClockRateSet(e, kClock); }), 0u);
    EXPECT_EQ(Count(mark, [&](const testbed::RequestLogEntry &e) { return IsSelection(e, Interface(second)); }), 0u);
    EXPECT_EQ(device->ClockRate(kClock), 96000u);
    from = Position(running);
    standin::SleepMs(20);
    EXPECT_NE(Position(running), from) << "the running stream stopped";
    if (first == STREAM_DIRECTION_RENDER)
        EXPECT_EQ(device->Stats(0x01).offRatePackets, 0u);
    EXPECT_EQ(host::AudioStack::SetState(running, KSSTATE_STOP), STATUS_SUCCESS);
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
// frames a microframe. Both recording endpoints are ASIO endpoints. With
// `playback`, a playback too: USB streaming input terminal 11 to speaker 12,
// interface 3, stereo 16 bits on an adaptive endpoint (no feedback), which
// is not an ASIO endpoint. With `twoClocks`, the second recording and the
// playback run from clock 13 (the same rates) instead.
testbed::DeviceDefinition TwoRecordingsOnOneClock(bool playback = false, bool twoClocks = false)
{
    testbed::DeviceDefinition def;
    def.name = playback ? "two-recordings-playback" : "two-recordings";
    def.speed = testbed::Speed::High;
    testbed::DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = 0x0A7F;
    def.descriptors.device = testbed::DeviceDescriptor(id);
    const uint8_t second = twoClocks ? kSecondClock : kClock;
    testbed::ConfigBuilder b(2);
    b.Association(0, playback ? 4 : 3, 0x01, 0x00, 0x20).AudioControl(0).Header(0x04).ClockSource(10, 0x03, 0x07);
    if (twoClocks)
        b.ClockSource(kSecondClock, 0x03, 0x07);
    b.InputTerminal(4, 0x0201, 1, 10, 0x4)
        .OutputTerminal(6, 0x0101, 4, 10)
        .InputTerminal(7, 0x0603, 1, second, 0x4)
        .OutputTerminal(8, 0x0101, 7, second);
    if (playback)
        b.InputTerminal(11, 0x0101, 2, second, 0x3).OutputTerminal(12, 0x0301, 11, second);
    for (uint8_t n : {1, 2})
        b.AudioStreaming(n, 0)
            .AudioStreaming(n, 1)
            .AsGeneralUac2(n == 1 ? 6 : 8, 1, 0x1, 0x4)
            .FormatUac2(2, 16)
            .Endpoint((uint8_t)(0x80 | n), 0x05, 1 * 2 * 13, 1)
            .CsEndpoint();
    if (playback)
        b.AudioStreaming(3, 0)
            .AudioStreaming(3, 1)
            .AsGeneralUac2(11, 2, 0x1, 0x3)
            .FormatUac2(2, 16)
            .Endpoint(0x03, 0x09, 2 * 2 * 13, 1)
            .CsEndpoint();
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"Two Recordings"}, {3, u"0011"}};
    def.behaviour = [twoClocks](testbed::VirtualDevice &d) {
        d.SetClockRates(10, {44100, 48000, 96000});
        if (twoClocks)
            d.SetClockRates(kSecondClock, {44100, 48000, 96000});
    };
    return def;
}

// The clock SET_CURs of the device's log from entry `from` on that name
// another rate than `rate`.
size_t ClockSetsOtherThan(const testbed::VirtualDevice &device, size_t from, ULONG rate)
{
    size_t n = 0;
    const auto &log = device.Log();
    for (size_t i = from; i < log.size(); ++i)
    {
        const auto &e = log[i];
        if (e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x01 && e.setup.wValue == 0x0100 &&
            (e.setup.wIndex >> 8) == kClock && e.out.size() == 4)
        {
            ULONG set = 0;
            memcpy(&set, e.out.data(), 4);
            n += set != rate ? 1 : 0;
        }
    }
    return n;
}

// The first clock SET_CUR to `rate` in the device's log from entry `from`
// on, as the time it reached the device; 0 when there is none.
ULONGLONG ClockSetTime(const testbed::VirtualDevice &device, size_t from, ULONG rate)
{
    const auto &log = device.Log();
    for (size_t i = from; i < log.size(); ++i)
    {
        const auto &e = log[i];
        ULONG set = 0;
        if (e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x01 && e.setup.wValue == 0x0100 &&
            (e.setup.wIndex >> 8) == kClock && e.out.size() == 4 && (memcpy(&set, e.out.data(), 4), set == rate))
            return e.time;
    }
    return 0;
}

// The isochronous transfers of the endpoints that were out at time `t`
// (submitted before it, not yet completed at it).
size_t TransfersOutAt(const standin::usb::Port &port, std::initializer_list<uint8_t> endpoints, ULONGLONG t)
{
    size_t n = 0;
    for (const auto &r : port.Log())
        if (r.packets && std::find(endpoints.begin(), endpoints.end(), r.endpoint) != endpoints.end() &&
            r.submitted < t && (r.completed == 0 || r.completed > t))
            ++n;
    return n;
}

// An ASIO client at 96 kHz on both recordings takes the first over from a
// wave recording at 48 kHz (no other stream runs from their clock) and runs;
// when it stops, the wave recording has its engine and the clock back and
// moves at 48 kHz again, but only once the client's stream on the other
// recording has stopped too: the clock is not moved under it.
TEST_F(SharedClock, AWaveStreamAnAsioClientTookOverRunsAgainAtItsRateWhenTheClientStops)
{
    Bring(TwoRecordingsOnOneClock());
    device->SetInSource(testbed::InSource::Ramp);
    session->Port().LogIsochronous(true);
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
    size_t mark = 0;
    std::vector<ULONG> positions; // read after each period
    engine.SetPeriodHook([&](ULONG period) {
        positions.push_back(engine.Result().position);
        if (period == 5)
        {
            ASSERT_EQ(MapAll(asio, 960), STATUS_SUCCESS);
            mark = device->Log().size();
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
    const ULONGLONG back = ClockSetTime(*device, mark, 48000);
    ASSERT_NE(back, 0u) << "the clock never went back to 48 kHz";
    EXPECT_EQ(TransfersOutAt(session->Port(), {0x81, 0x82}, back), 0u)
        << "the clock went back to 48 kHz while a stream of the client still ran at 96 kHz";
    // The 20 periods after the one the client stopped in: 200 ms at 48 kHz.
    EXPECT_NEAR((double)MovedSince(positions, 9, ring), 0.2 * f48.Format.nAvgBytesPerSec,
                0.02 * f48.Format.nAvgBytesPerSec);
    host::AudioStack::Close(recording);
    host::AudioStack::Close(filter);
    asio.Close();
}

// An ASIO client at 96 kHz on two recordings that run from two clocks: the
// first recording runs a wave stream at 48 kHz, which the client would take
// over, while the playback holds the second recording's clock at 48 kHz. The
// start is refused with STATUS_DEVICE_BUSY before anything closes: neither
// recording's setting is selected, no clock is set, and the first
// recording's stream moves on beside the playback.
TEST_F(SharedClock, AnAsioStartRefusedOnOneClockLeavesTheStreamItWouldTakeOverOnAnother)
{
    Bring(TwoRecordingsOnOneClock(true, true));
    device->SetInSource(testbed::InSource::Ramp);
    host::AsioClient asio(session->Fdo(), false);
    ASSERT_EQ(asio.Open(), STATUS_SUCCESS);
    ASSERT_EQ(asio.SetUlong(host::asio::kSetSampleRate, 96000).status, STATUS_SUCCESS);
    auto recordings = Filters(KSCATEGORY_CAPTURE);
    ASSERT_EQ(recordings.size(), 2u);
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    PFILE_OBJECT filter = host::AudioStack::OpenFilter(recordings[0].pdo, recordings[0].name, &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    FormatRequest mono = ExtensibleRequest(PcmFormat(1, 48000, 16));
    PFILE_OBJECT recording = host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, mono.bytes.data(), mono.Size(), &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    size_t before = device->Log().size();
    ASSERT_EQ(host::AudioStack::SetState(recording, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(Count(before, [](const testbed::RequestLogEntry &e) { return IsSelection(e, 1) && e.setup.wValue; }),
              1u)
        << "the first filter is not the first recording";
    PFILE_OBJECT playback = Pin(STREAM_DIRECTION_RENDER, PcmFormat(2, 48000, 16));
    ASSERT_NE(playback, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(playback, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(MapAll(asio, 960), STATUS_SUCCESS);
    const size_t mark = device->Log().size();
    HANDLE event = asio.CreateEvent();
    EXPECT_EQ(asio.SendHandle(host::asio::kStart, event).status, STATUS_DEVICE_BUSY);
    asio.CloseHandle(event);
    EXPECT_EQ(Count(mark,
                    [](const testbed::RequestLogEntry &e) {
                        return IsSelection(e, 1) || IsSelection(e, 2) || IsClockRateSet(e, kClock) ||
                               IsClockRateSet(e, kSecondClock);
                    }),
              0u)
        << "a setting or a clock rate was sent";
    EXPECT_EQ(device->ClockRate(kClock), 48000u);
    EXPECT_EQ(device->ClockRate(kSecondClock), 48000u);
    ULONG from = Position(recording);
    standin::SleepMs(20);
    EXPECT_NE(Position(recording), from) << "the recording stopped";
    EXPECT_EQ(asio.UnmapBuffers().status, STATUS_SUCCESS);
    asio.Close();
    EXPECT_EQ(host::AudioStack::SetState(recording, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(host::AudioStack::SetState(playback, KSSTATE_STOP), STATUS_SUCCESS);
    host::AudioStack::Close(recording);
    host::AudioStack::Close(filter);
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

// A device of a seed's run on a port of its own, with its filters of both
// directions opened.
struct SeedDevice
{
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    std::vector<PFILE_OBJECT> filters, pins;

    ::testing::AssertionResult Bring(testbed::DeviceDefinition def)
    {
        device = std::make_shared<testbed::VirtualDevice>(std::move(def));
        device->CheckOutPacketSizes(true);
        static int runs = 0;
        std::string id = "clockrace" + std::to_string(++runs);
        standin::usb::PortOptions options;
        options.instanceId = u"7&31c0a2e&0&" + std::u16string(id.begin(), id.end());
        session = std::make_unique<host::DeviceSession>(device, DriverEntry, options);
        NTSTATUS s = session->AddAndStart();
        if (s != STATUS_SUCCESS)
            return ::testing::AssertionFailure() << "start " << std::hex << s;
        session->Port().LogIsochronous(true);
        return ::testing::AssertionSuccess();
    }
    // The session's `index`-th wave filter of a category, opened.
    PFILE_OBJECT Filter(const GUID &category, size_t index)
    {
        std::vector<host::FilterInterface> mine;
        for (auto &f : host::AudioStack::FindFilters(category))
            if (f.pdo == session->Pdo())
                mine.push_back(f);
        if (index >= mine.size())
            return nullptr;
        NTSTATUS s = STATUS_UNSUCCESSFUL;
        PFILE_OBJECT filter = host::AudioStack::OpenFilter(session->Pdo(), mine[index].name, &s);
        if (filter)
            filters.push_back(filter);
        return filter;
    }
    PFILE_OBJECT Pin(PFILE_OBJECT filter, WAVEFORMATEXTENSIBLE format)
    {
        FormatRequest request = ExtensibleRequest(format);
        NTSTATUS s = STATUS_UNSUCCESSFUL;
        PFILE_OBJECT pin =
            host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &s);
        if (pin)
            pins.push_back(pin);
        return pin;
    }
    // The ASIO device brought up, its wave playback running at 48 kHz and
    // its recording open at 48 kHz.
    ::testing::AssertionResult PlaybackRunsBesideRecording(PFILE_OBJECT *playback, PFILE_OBJECT *recording)
    {
        ::testing::AssertionResult brought = Bring(*testbed::Profile("uac2-asio"));
        if (!brought)
            return brought;
        PFILE_OBJECT rf = Filter(KSCATEGORY_RENDER, 0), cf = Filter(KSCATEGORY_CAPTURE, 0);
        if (!rf || !cf)
            return ::testing::AssertionFailure() << "a wave filter did not open";
        *playback = Pin(rf, PcmFormat(2, 48000, 16));
        *recording = Pin(cf, PcmFormat(2, 48000, 16));
        if (!*playback || !*recording)
            return ::testing::AssertionFailure() << "a pin did not open";
        NTSTATUS s = host::AudioStack::SetState(*playback, KSSTATE_RUN);
        if (s != STATUS_SUCCESS)
            return ::testing::AssertionFailure() << "the playback did not run: " << std::hex << s;
        return ::testing::AssertionSuccess();
    }
    // Whether a pin's position moves over 20 ms.
    static bool Moves(PFILE_OBJECT pin)
    {
        ULONG from = 0, to = 0;
        host::AudioStack::GetPosition(pin, &from);
        standin::SleepMs(20);
        host::AudioStack::GetPosition(pin, &to);
        return from != to;
    }
    size_t Selections(size_t from, uint8_t interfaceNumber) const
    {
        size_t n = 0;
        const auto &log = device->Log();
        for (size_t i = from; i < log.size(); ++i)
            n += log[i].setup.bmRequestType == 0x01 && log[i].setup.bRequest == 0x0B &&
                         log[i].setup.wIndex == interfaceNumber
                     ? 1
                     : 0;
        return n;
    }
    size_t Close()
    {
        for (PFILE_OBJECT pin : pins)
        {
            host::AudioStack::SetState(pin, KSSTATE_STOP);
            host::AudioStack::Close(pin);
        }
        for (PFILE_OBJECT filter : filters)
            host::AudioStack::Close(filter);
        pins.clear();
        filters.clear();
        size_t leaks = session->Close();
        session.reset();
        return leaks;
    }
};

// The ASIO device's playback (its ASIO endpoint, interface 1) runs a wave
// stream at 48 kHz; an ASIO client at 96 kHz starts on it while, on another
// thread, its recording (interface 2, the same clock 10) is asked to run at
// 48 kHz. One of the two wins the clock and the other is refused with
// STATUS_DEVICE_BUSY, and no stream is lost: when the client wins, nothing
// of the recording reaches the device and the playback runs again at 48 kHz
// once the client stops; when the recording wins, the client's start leaves
// the playback as it was (no setting selected, the clock never at another
// rate, every packet at 48 kHz, the position moving).
TEST(SharedClockRace, AnAsioStartBesideAWaveOpenAtAnotherRateLosesNoStream)
{
    int runs = 0, asioWins = 0, waveWins = 0;
    auto run = uactest::RunUnderSeeds([&] {
        // The start and the recording's run a few milliseconds apart, either
        // first (a different spacing each run): the recording asked while
        // the start takes the playback over, or the start while the
        // recording opens.
        const int apartMs = runs++ % 10 - 3;
        SeedDevice d;
        PFILE_OBJECT playback = nullptr, recording = nullptr;
        ASSERT_TRUE(d.PlaybackRunsBesideRecording(&playback, &recording));
        host::AsioClient asio(d.session->Fdo(), false);
        ASSERT_EQ(asio.Open(), STATUS_SUCCESS);
        ASSERT_EQ(asio.SetUlong(host::asio::kSetSampleRate, 96000).status, STATUS_SUCCESS);
        ASSERT_EQ(MapAll(asio, 960), STATUS_SUCCESS);
        HANDLE event = asio.CreateEvent();
        const size_t mark = d.device->Log().size();

        std::atomic<NTSTATUS> start{STATUS_PENDING};
        PKTHREAD t = standin::StartThread("asio", [&] {
            if (apartMs < 0)
                standin::SleepMs((ULONG)-apartMs);
            start = asio.SendHandle(host::asio::kStart, event).status;
        });
        if (apartMs > 0)
            standin::SleepMs((ULONG)apartMs);
        const NTSTATUS record = host::AudioStack::SetState(recording, KSSTATE_RUN);
        standin::Join(t);
        const bool asioWon = NT_SUCCESS(start.load());
        EXPECT_NE(asioWon, NT_SUCCESS(record)) << "exactly one of the two runs";
        EXPECT_EQ(asioWon ? record : start.load(), STATUS_DEVICE_BUSY);
        if (asioWon)
        {
            ++asioWins;
            EXPECT_EQ(d.Selections(mark, 2), 0u) << "the recording selected a setting";
            EXPECT_EQ(ClockSetsOtherThan(*d.device, mark, 96000), 0u) << "the clock was set to another rate";
            EXPECT_EQ(d.device->ClockRate(kClock), 96000u);
            standin::SleepMs(20);
            EXPECT_EQ(asio.Ioctl(host::asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
            EXPECT_EQ(asio.UnmapBuffers().status, STATUS_SUCCESS);
            EXPECT_EQ(d.device->ClockRate(kClock), 48000u);
            EXPECT_TRUE(SeedDevice::Moves(playback)) << "the playback the client took over is lost";
        }
        else
        {
            ++waveWins;
            EXPECT_EQ(d.Selections(mark, 1), 0u) << "the playback's interface was selected again";
            EXPECT_EQ(ClockSetsOtherThan(*d.device, mark, 48000), 0u) << "the clock was set to another rate";
            EXPECT_EQ(d.device->ClockRate(kClock), 48000u);
            EXPECT_TRUE(SeedDevice::Moves(playback)) << "the playback is lost";
            EXPECT_TRUE(SeedDevice::Moves(recording));
            EXPECT_EQ(d.device->Stats(0x01).offRatePackets, 0u);
            EXPECT_EQ(asio.UnmapBuffers().status, STATUS_SUCCESS);
        }
        asio.CloseHandle(event);
        asio.Close();
        EXPECT_EQ(d.Close(), 0u);
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run)) << run.failure;
    RecordProperty("ClientWins", asioWins);
    RecordProperty("RecordingWins", waveWins);
    // Both sides were run (a replay of one seed runs one): the spacings put
    // the recording first in 3 runs of 10 (the start asked while it runs,
    // or just after) and the start first in the others.
    if (run.runs >= 16)
    {
        EXPECT_GT(asioWins, 0) << "the client never won the clock";
        EXPECT_GT(waveWins, 0) << "the recording never won the clock";
    }
}

VOID IgnoreEvent(PVOID, PVOID, PVOID)
{
}

// The same race one level down, without the ASIO interface's own
// reservation: a client of the higher key acquires the ASIO device's
// playback engine at 96 kHz (the stream switches from the wave playback at
// 48 kHz to it) while the recording is asked to run at 48 kHz. One wins, the
// other is refused with STATUS_DEVICE_BUSY; a refused switch leaves the
// playback's stream as it was, and one that won gives it back when the
// client releases.
TEST(SharedClockRace, AClientSwitchBesideAnOpenAtAnotherRateLosesNoStream)
{
    int runs = 0, switched = 0, recorded = 0;
    auto run = uactest::RunUnderSeeds([&] {
        const int apartMs = runs++ % 10 - 3;
        SeedDevice d;
        PFILE_OBJECT playback = nullptr, recording = nullptr;
        ASSERT_TRUE(d.PlaybackRunsBesideRecording(&playback, &recording));
        IAudioHal *hal = GetAdapterExtension(d.session->Fdo())->pDevice;
        IStreamEngine *engine = nullptr;
        for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i)
        {
            IStreamEngine *e = nullptr;
            if (NT_SUCCESS(hal->GetStreamEngine(i, &e)) && e && e->GetDirection() == STREAM_DIRECTION_RENDER)
                engine = e;
        }
        ASSERT_NE(engine, nullptr);
        IStreamEngineClients *clients = nullptr;
        ASSERT_EQ(engine->QueryInterface(IID_IStreamEngineClients, reinterpret_cast<PVOID *>(&clients)),
                  STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE f96 = PcmFormat(2, 96000, 16);
        StreamClientRecord *record = nullptr;
        ASSERT_EQ(clients->RegisterClient(STREAM_CLIENT_KEY_ASIO, &f96, 2, 2, IgnoreEvent, nullptr, &record),
                  STATUS_SUCCESS);
        const size_t mark = d.device->Log().size();

        std::atomic<NTSTATUS> acquire{STATUS_PENDING};
        PKTHREAD t = standin::StartThread("switch", [&] {
            if (apartMs < 0)
                standin::SleepMs((ULONG)-apartMs);
            ULONG ms = 0, frame = 0;
            acquire = clients->AcquireClient(record->Registration, &ms, &frame);
        });
        if (apartMs > 0)
            standin::SleepMs((ULONG)apartMs);
        const NTSTATUS record48 = host::AudioStack::SetState(recording, KSSTATE_RUN);
        standin::Join(t);
        const bool switchWon = NT_SUCCESS(acquire.load());
        EXPECT_NE(switchWon, NT_SUCCESS(record48)) << "exactly one of the two opens";
        EXPECT_EQ(switchWon ? record48 : acquire.load(), STATUS_DEVICE_BUSY);
        if (switchWon)
        {
            ++switched;
            EXPECT_EQ(d.Selections(mark, 2), 0u) << "the recording selected a setting";
            EXPECT_EQ(d.device->ClockRate(kClock), 96000u);
            EXPECT_EQ(clients->ReleaseClient(record->Registration), STATUS_SUCCESS);
            EXPECT_EQ(d.device->ClockRate(kClock), 48000u);
        }
        else
        {
            ++recorded;
            EXPECT_EQ(d.Selections(mark, 1), 0u) << "the playback's interface was selected again";
            EXPECT_EQ(ClockSetsOtherThan(*d.device, mark, 48000), 0u) << "the clock was set to another rate";
            EXPECT_TRUE(SeedDevice::Moves(recording));
            EXPECT_EQ(d.device->Stats(0x01).offRatePackets, 0u);
        }
        EXPECT_TRUE(SeedDevice::Moves(playback)) << "the playback is lost";
        EXPECT_EQ(clients->UnregisterClient(record->Registration), STATUS_SUCCESS);
        clients->Release();
        EXPECT_EQ(d.Close(), 0u);
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run)) << run.failure;
    RecordProperty("Switched", switched);
    RecordProperty("Recorded", recorded);
    // Both sides were run, as above.
    if (run.runs >= 16)
    {
        EXPECT_GT(switched, 0) << "the client's switch never won the clock";
        EXPECT_GT(recorded, 0) << "the recording never won the clock";
    }
}

// An ASIO client at 96 kHz streams on both recordings of a device whose
// playback runs from the same clock; the client stops while, up to 21 ms
// into the stop (a different moment each run), the playback is asked to run
// at 48 kHz. As long as one of the client's streams still runs,
// the playback is refused with STATUS_DEVICE_BUSY and nothing of it reaches
// the device; once none does, it may run: the clock is never set to 48 kHz
// while a transfer of the client's streams is out.
TEST(SharedClockRace, AWaveOpenDuringAnAsioStopWaitsForEveryStreamOfTheClient)
{
    int runs = 0, refused = 0, ran = 0;
    auto run = uactest::RunUnderSeeds([&] {
        const ULONG delayMs = (ULONG)(runs++ % 8) * 3;
        SeedDevice d;
        ASSERT_TRUE(d.Bring(TwoRecordingsOnOneClock(true)));
        d.device->SetInSource(testbed::InSource::Ramp);
        PFILE_OBJECT pf = d.Filter(KSCATEGORY_RENDER, 0);
        ASSERT_NE(pf, nullptr);
        PFILE_OBJECT playback = d.Pin(pf, PcmFormat(2, 48000, 16));
        ASSERT_NE(playback, nullptr);
        host::AsioClient asio(d.session->Fdo(), false);
        ASSERT_EQ(asio.Open(), STATUS_SUCCESS);
        ASSERT_EQ(asio.SetUlong(host::asio::kSetSampleRate, 96000).status, STATUS_SUCCESS);
        ASSERT_EQ(MapAll(asio, 960), STATUS_SUCCESS);
        HANDLE event = asio.CreateEvent();
        ASSERT_EQ(asio.SendHandle(host::asio::kStart, event).status, STATUS_SUCCESS);
        standin::SleepMs(20);
        ASSERT_EQ(d.device->ClockRate(kClock), 96000u);
        const size_t mark = d.device->Log().size();

        std::atomic<NTSTATUS> stop{STATUS_PENDING};
        PKTHREAD t =
            standin::StartThread("asio", [&] { stop = asio.Ioctl(host::asio::kStop, nullptr, 0, nullptr, 0).status; });
        standin::SleepMs(delayMs);
        const NTSTATUS play = host::AudioStack::SetState(playback, KSSTATE_RUN);
        standin::Join(t);
        EXPECT_EQ(stop.load(), STATUS_SUCCESS);
        if (NT_SUCCESS(play))
        {
            ++ran;
            const ULONGLONG set = ClockSetTime(*d.device, mark, 48000);
            ASSERT_NE(set, 0u) << "the playback runs without setting the clock";
            EXPECT_EQ(TransfersOutAt(d.session->Port(), {0x81, 0x82}, set), 0u)
                << "the clock went to 48 kHz while a stream of the client still ran at 96 kHz";
            EXPECT_EQ(d.device->ClockRate(kClock), 48000u);
            EXPECT_TRUE(SeedDevice::Moves(playback));
        }
        else
        {
            ++refused;
            EXPECT_EQ(play, STATUS_DEVICE_BUSY);
            EXPECT_EQ(d.Selections(mark, 3), 0u) << "the playback selected a setting";
            EXPECT_EQ(ClockSetsOtherThan(*d.device, mark, 96000), 0u) << "the clock was set to another rate";
        }
        EXPECT_EQ(asio.UnmapBuffers().status, STATUS_SUCCESS);
        asio.CloseHandle(event);
        asio.Close();
        EXPECT_EQ(d.Close(), 0u);
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run)) << run.failure;
    RecordProperty("Refused", refused);
    RecordProperty("Ran", ran);
    // Both sides were run (a replay of one seed runs one): the stop takes
    // about 20 ms, so the playback is asked while it runs in 7 runs of 8 and
    // as it ends (or just after) in the eighth.
    if (run.runs >= 16)
    {
        EXPECT_GT(refused, 0) << "the playback was never asked while a stream of the client ran";
        EXPECT_GT(ran, 0) << "the playback never ran after the client's stop";
    }
}
} // namespace
} // namespace wavetest
