// ASIO streaming end to end on engines the device's start makes: the host's
// ASIO client streams through the shared rings of a UAC2 or UAC1 device
// whose OUT endpoint loops back to its IN endpoint a fixed time later; what
// the device receives, what comes back and the round trip are checked
// against the client's seeded output stream.
#include "stream/fixture.h"
#include "testbed/device/profiles.h"
#include "testbed/host/asio_client.h"
#include "testbed/host/audio_stack.h"
#include "wave/wave_fixture.h"

#include <algorithm>
#include <cmath>
#include <memory>

extern bool g_AsioTestsParseStreaming;

using host::AsioClient;
namespace asio = host::asio;

namespace
{
constexpr ULONG kLatencyMs[9] = {2, 4, 6, 8, 10, 20, 30, 40, 50};
constexpr uint32_t kLoopbackMs = 10;

class AsioStream : public uactest::Test
{
  protected:
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    std::vector<std::unique_ptr<AsioClient>> clients;

    void SetUp() override
    {
        g_AsioTestsParseStreaming = true;
    }
    void TearDown() override
    {
        clients.clear();
        if (session)
        {
            EXPECT_EQ(session->Close(), 0u);
            session.reset();
        }
        g_AsioTestsParseStreaming = false;
        uactest::Test::TearDown();
    }
    void Bring(const char *profile)
    {
        std::string error;
        device = testbed::MakeDevice(profile, &error);
        ASSERT_TRUE(device) << error;
        session = std::make_unique<host::DeviceSession>(device, DriverEntry);
        ASSERT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        device->SetTimedLoopback(kLoopbackMs);
    }
    AsioClient *Client(bool is32)
    {
        clients.push_back(std::make_unique<AsioClient>(session->Fdo(), is32));
        AsioClient *c = clients.back().get();
        EXPECT_EQ(c->Open(), STATUS_SUCCESS);
        return c;
    }

    // The bytes of a stream as a sample type carries them: bits below the
    // valid ones are 0 (none in DSD mode: `container` 0).
    static uint8_t Masked(uint8_t b, uint64_t index, ULONG container, ULONG valid)
    {
        if (!container)
            return b;
        ULONG low = 8 * container - valid, at = (ULONG)(index % container);
        return 8 * (at + 1) <= low ? 0 : 8 * at < low ? (uint8_t)(b & (0xFF << (low - 8 * at))) : b;
    }

    struct Outcome
    {
        AsioClient::StreamReport report;
        long roundTrip = -1; // frames, when both directions stream
    };

    // Sets the latency, streams for `ms` and checks what the device
    // received (the client's output stream, exactly, from its first frame)
    // and what the client read (through the loopback: silence, then the
    // output stream exactly; without a render endpoint: the device's own
    // seeded samples exactly).
    Outcome StreamAndCheck(AsioClient *c, ULONG latencyIndex, ULONGLONG ms, uint32_t seed)
    {
        Outcome result;
        EXPECT_EQ(c->SetUlong(asio::kSetLatency, latencyIndex).status, STATUS_SUCCESS);
        std::vector<ULONG> frames, mode, rate, types;
        EXPECT_EQ(c->GetUlongs(asio::kGetBufferFrames, &frames, 2).status, STATUS_SUCCESS);
        EXPECT_EQ(c->GetUlongs(asio::kGetMode, &mode, 1).status, STATUS_SUCCESS);
        EXPECT_EQ(c->GetUlongs(asio::kGetSampleRate, &rate, 1).status, STATUS_SUCCESS);
        EXPECT_EQ(c->GetUlongs(asio::kGetSampleTypes, &types, 7).status, STATUS_SUCCESS);
        const bool dsd = mode[0] == 1;
        ULONG container = 0, valid = 0;
        if (!dsd)
            EXPECT_TRUE(AsioClient::SampleTypeLayout(types[0], &container, &valid));
        // DSD buffer sizes count one-bit samples; the rings hold 64-bit containers.
        const ULONG n = dsd ? frames[0] / 64 : frames[0];
        const uint64_t perSecond = dsd ? rate[0] / 64 : rate[0];
        std::vector<uint8_t> deviceSamples(4093 * 16);
        for (size_t i = 0; i < deviceSamples.size(); ++i)
            deviceSamples[i] = AsioClient::OutputByte(seed + 1000, 7, i);
        std::vector<ULONG> counts;
        EXPECT_EQ(c->GetUlongs(asio::kGetChannelCounts, &counts, 4).status, STATUS_SUCCESS);
        if (counts[1] == 0)
        {
            device->SetInSamples(deviceSamples);
            device->SetInSource(testbed::InSource::Samples);
        }
        device->CaptureOut(1u << 30);
        AsioClient::StreamOptions o;
        o.bufferFrames = n;
        o.milliseconds = ms;
        o.seed = seed;
        // Steady streaming allocates nothing (from the second second on).
        uint64_t allocations[2] = {};
        o.during = [&](AsioClient &, ULONGLONG at) {
            if (at >= 1000 && !allocations[0])
                allocations[0] = standin::verifier::AllocationCount();
            if (at >= 1000)
                allocations[1] = standin::verifier::AllocationCount();
        };
        AsioClient::StreamReport &r = result.report;
        r = c->Stream(o);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.stopStatus, STATUS_SUCCESS);
        EXPECT_EQ(r.lateSwitches, 0u);
        EXPECT_EQ(allocations[1], allocations[0]) << "allocations while streaming";
        EXPECT_GE(r.bufferSwitches, (ms - 3 * kLatencyMs[latencyIndex] - 10) / kLatencyMs[latencyIndex]);
        const uint64_t expectFrames = (ms - 3 * kLatencyMs[latencyIndex] - kLoopbackMs) * perSecond / 1000;
        std::vector<uint8_t> expected;
        if (!r.render.empty())
        {
            const ULONG fb = r.render[0].frameBytes;
            const auto &out = device->CapturedOut();
            const uint64_t taken = std::min<uint64_t>(out.size(), r.render[0].frames * fb);
            EXPECT_GE(taken, expectFrames * fb);
            expected.resize(taken);
            for (uint64_t i = 0; i < taken; ++i)
                expected[i] = Masked(AsioClient::OutputByte(seed, 0, i), i, container, valid);
            auto bad = std::mismatch(expected.begin(), expected.end(), out.begin());
            EXPECT_EQ(bad.first - expected.begin(), (long)taken) << "the device received other bytes";
        }
        if (r.capture.empty())
            return result;
        const ULONG fb = r.capture[0].frameBytes;
        const auto &in = r.input;
        EXPECT_GE(in.size(), expectFrames * fb);
        if (r.render.empty())
        {
            // The device's own samples, as its converter's bits carry them.
            size_t i = 0;
            for (; i < in.size(); ++i)
                if (in[i] != Masked(deviceSamples[i % deviceSamples.size()], i, container, valid))
                    break;
            EXPECT_EQ(i, in.size()) << "the capture ring holds other bytes";
            return result;
        }
        // The output stream comes back whole and in order, a round trip
        // after it left: found where its first frames are.
        const size_t head = 64 * fb;
        size_t at = 0;
        while (at + head <= in.size() &&
               !std::equal(expected.begin(), expected.begin() + (long)head, in.begin() + (long)at))
            at += fb;
        EXPECT_LT(at + head, in.size()) << "the output stream never came back";
        if (at + head > in.size())
            return result;
        EXPECT_EQ(std::count(in.begin(), in.begin() + (long)at, 0), (long)at) << "not silence before the loopback";
        size_t compare = std::min<size_t>(in.size() - at, expected.size());
        EXPECT_GE(compare, (expectFrames - kLoopbackMs * perSecond / 1000) * fb);
        auto back = std::mismatch(expected.begin(), expected.begin() + (long)compare, in.begin() + (long)at);
        EXPECT_EQ(back.first - expected.begin(), (long)compare) << "the loopback returned other bytes";
        // Input frame j left the host in the output stream at j + W.
        result.roundTrip = (long)(at / fb) + (long)r.writeAhead;
        return result;
    }
};

// The round trip the URB shape and the client's protocol predict: the
// client's head start W (pre-roll + N + 2 URBs) and the loopback delay.
long PredictedRoundTrip(ULONG rate, bool dsd, ULONG latencyIndex)
{
    const ULONG k = dsd ? rate / 64000 : rate / 1000;
    const ULONG n = dsd ? (rate / 44100) * 44 * kLatencyMs[latencyIndex] / 64 : k * kLatencyMs[latencyIndex];
    ULONG ms = std::max<ULONG>(n / k, 2), u, c;
    if (ms >= 20)
        u = 5, c = std::min<ULONG>(ms / 5, 5);
    else if (ms >= 16)
        u = 4, c = ms / 4;
    else if (ms >= 8)
        u = 2, c = ms / 2;
    else
        u = 1, c = ms;
    const ULONG preroll = (c <= 2 ? 2 : c - 1) * u * k;
    const double loop = (double)kLoopbackMs * (dsd ? rate / 64.0 : (double)rate) / 1000;
    return (long)(preroll + n + 2 * u * k) + std::lround(loop);
}

struct MatrixCase
{
    const char *profile;
    bool is32;
    ULONG sampleType; // 0: DSD at 2822400 Hz
};

void PrintTo(const MatrixCase &m, std::ostream *os)
{
    *os << m.profile << (m.is32 ? " 32-bit " : " 64-bit ") << m.sampleType;
}

class AsioStreamMatrix : public AsioStream, public testing::WithParamInterface<MatrixCase>
{
};

// A client of either width streams each sample type the device offers (and
// DSD) for a virtual minute at the default latency and 10 s at every other
// index: no late buffer switch, the device receives exactly the client's
// output stream, the loopback returns it exactly (or the capture ring holds
// exactly the device's samples), and the rings hold their idle bytes after
// each stop. The capture rings are written at dispatch level without any
// allocation.
TEST_P(AsioStreamMatrix, StreamsAtEveryLatency)
{
    const MatrixCase &m = GetParam();
    Bring(m.profile);
    AsioClient *c = Client(m.is32);
    if (m.sampleType)
    {
        ASSERT_EQ(c->SetUlong(asio::kSetSampleType, m.sampleType).status, STATUS_SUCCESS);
        ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 48000).status, STATUS_SUCCESS);
    }
    else
    {
        ASSERT_EQ(c->SetUlong(asio::kSetMode, 1).status, STATUS_SUCCESS);
        ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 2822400).status, STATUS_SUCCESS);
    }
    const uint8_t idle = m.sampleType ? 0x00 : 0x69;
    for (ULONG index : {4u, 0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u})
    {
        SCOPED_TRACE(testing::Message() << "latency index " << index);
        Outcome out = StreamAndCheck(c, index, index == 4 ? 60000 : 10000, 100 + index);
        for (auto *list : {&out.report.render, &out.report.capture})
            for (auto &e : *list)
            {
                const uint8_t *ring = AsioClient::Ring(e.address);
                EXPECT_EQ(std::count(ring, ring + e.header.ringBytes, idle), (long)e.header.ringBytes);
            }
        if (out.roundTrip >= 0)
            EXPECT_EQ(out.roundTrip, PredictedRoundTrip(m.sampleType ? 48000 : 2822400, !m.sampleType, index));
        ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
    }
    // The product that wants it got the vendor request 7 after each start
    // (value 1) and each stop (value 0); the others none.
    size_t starts = 0, stops = 0;
    for (auto &line : device->LogLines())
    {
        starts += line.rfind("40 07 0001 0000 0000", 0) == 0;
        stops += line.rfind("40 07 0000 0000 0000", 0) == 0;
    }
    const size_t runs = std::string(m.profile) == "uac2-asio-3c42" ? 9 : 0;
    EXPECT_EQ(starts, runs);
    EXPECT_EQ(stops, runs);
}

const MatrixCase kMatrix[] = {
    {"uac1-asio", false, 16},     {"uac1-asio", true, 16},       {"uac1-asio", false, 17},
    {"uac1-asio", true, 17},      {"uac2-asio", false, 16},      {"uac2-asio", true, 17},
    {"uac2-asio", false, 27},     {"uac2-asio", true, 18},       {"uac2-asio", false, 0},
    {"uac2-asio", true, 0},       {"uac2-asio-3c42", true, 16},  {"uac2-asio-3c42", false, 17},
    {"uac2-asio-3c42", true, 27}, {"uac2-asio-3c42", false, 18}, {"uac2-asio-3c42", false, 0},
    {"uac2-asio-3c42", true, 0},
};

INSTANTIATE_TEST_SUITE_P(Devices, AsioStreamMatrix, testing::ValuesIn(kMatrix),
                         [](const testing::TestParamInfo<MatrixCase> &i) {
                             std::string name = i.param.profile;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + (i.param.is32 ? "_32_" : "_64_") +
                                    (i.param.sampleType ? std::to_string(i.param.sampleType) : std::string("dsd"));
                         });
// The round trip through the device's loopback, at every latency index and
// PCM rate, from both widths: exactly what the URB shape, the client's head
// start and the loopback delay predict, to the frame.
TEST_F(AsioStream, RoundTripIsThePredictedOneAtEveryIndexAndRate)
{
    Bring("uac1-asio");
    for (bool is32 : {false, true})
    {
        AsioClient *c = Client(is32);
        for (ULONG rate : {44100u, 48000u, 96000u})
        {
            ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, rate).status, STATUS_SUCCESS);
            for (ULONG index = 0; index < 9; ++index)
            {
                SCOPED_TRACE(testing::Message() << (is32 ? "32-bit " : "64-bit ") << rate << " Hz, index " << index);
                Outcome out = StreamAndCheck(c, index, 1000, 7 * index + rate);
                EXPECT_EQ(out.roundTrip, PredictedRoundTrip(rate, false, index));
                ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
            }
        }
        c->Close();
    }
}

// What the start made is what the client is offered: channel counts and the
// sample types both directions share; the DSD records of 64-bit containers
// are DSD channels; a device whose one-bit data comes in 4-byte subslots
// passes the rate check (its records carry the bit rate / 32) but cannot be
// mapped, and the failed map leaves nothing mapped and no owner.
TEST_F(AsioStream, StartMadeEnginesAndTheirOffer)
{
    struct Case
    {
        const char *profile;
        std::vector<ULONG> counts, sampleTypes;
        bool dsd;
    };
    const Case cases[] = {
        {"uac2-asio", {1, 2, 0, 0}, {4, 16, 17, 27, 18}, true},
        {"uac2-asio-3c42", {1, 0, 2, 0}, {4, 16, 17, 27, 18}, true},
        {"uac1-asio", {2, 2, 2, 0}, {2, 16, 17}, false},
        {"uac2-asio-dsd32", {1, 2, 0, 0}, {4, 16, 17, 27, 18}, true},
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(k.profile);
        Bring(k.profile);
        AsioClient *c = Client(true);
        std::vector<ULONG> v;
        ASSERT_EQ(c->GetUlongs(asio::kGetChannelCounts, &v, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(v, k.counts);
        // {current, count, types}; the current type is the device's setting.
        ASSERT_EQ(c->GetUlongs(asio::kGetSampleTypes, &v, 6).status, STATUS_SUCCESS);
        v.resize(2 + v[1]);
        EXPECT_EQ(std::vector<ULONG>(v.begin() + 1, v.end()), k.sampleTypes);
        EXPECT_EQ(c->SetUlong(asio::kCheckMode, 1).status, k.dsd ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        if (k.dsd)
        {
            ULONG rate = 2822400;
            EXPECT_EQ(c->Ioctl(asio::kCheckSampleRate, &rate, 4, nullptr, 0).status, STATUS_SUCCESS);
            ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 2822400).status, STATUS_SUCCESS);
            std::vector<ULONG64> a;
            std::vector<AsioClient::MapEntry> entries;
            for (ULONG ch = 0; ch < 2; ++ch)
                entries.push_back({k.counts[1] ? 0u : 1u, ch});
            NTSTATUS map = c->MapBuffers(440, entries, 1, &a).status;
            if (std::string(k.profile) == "uac2-asio-dsd32")
            {
                EXPECT_EQ(map, STATUS_NO_MATCH);
                EXPECT_TRUE(standin::UserViews(c->Process()).empty());
                ASSERT_EQ(c->GetUlongs(asio::kGetOwnerState, &v, 1).status, STATUS_SUCCESS);
                EXPECT_EQ(v[0], 0u);
            }
            else
            {
                EXPECT_EQ(map, STATUS_SUCCESS);
                asio::SharedBufferHeader h{};
                ASSERT_TRUE(c->ReadHeader(a[0], &h));
                EXPECT_EQ(h.ringBytes, 28224u); // 40 ms of 44100 two-channel 64-bit frames
                const uint8_t *ring = AsioClient::Ring(a[0]);
                EXPECT_EQ(std::count(ring, ring + h.ringBytes, 0x69), 28224); // DSD silence
                EXPECT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
            }
        }
        clients.clear();
        EXPECT_EQ(session->Close(), 0u);
        session.reset();
    }
}

// The wave streams and the ASIO client on the same engines: while ASIO runs
// the device receives exactly ASIO's output and nothing of the wave
// stream's, and within 5 frames of ASIO's stop the wave stream's data comes
// again; the capture ring receives the device's frames in order while ASIO
// has the capture engine, and the wave capture stream moves on after.
TEST_F(AsioStream, WaveAndAsioShareTheEngines)
{
    Bring("uac1-asio");
    constexpr uint8_t kWave = 0x5A;
    auto findFilter = [&](const GUID &category) -> PFILE_OBJECT {
        for (auto &f : host::AudioStack::FindFilters(category))
            if (f.pdo == session->Pdo())
            {
                NTSTATUS status = STATUS_UNSUCCESSFUL;
                PFILE_OBJECT filter = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
                EXPECT_EQ(status, STATUS_SUCCESS);
                return filter;
            }
        return nullptr;
    };
    PFILE_OBJECT renderFilter = findFilter(KSCATEGORY_RENDER);
    PFILE_OBJECT captureFilter = findFilter(KSCATEGORY_CAPTURE);
    ASSERT_TRUE(renderFilter && captureFilter);
    WAVEFORMATEXTENSIBLE f = streamtest::PcmFormat(2, 48000, 16);
    wavetest::FormatRequest request = wavetest::ExtensibleRequest(f);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PFILE_OBJECT render =
        host::AudioStack::OpenPin(renderFilter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    PFILE_OBJECT capture =
        host::AudioStack::OpenPin(captureFilter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);

    AsioClient *c = Client(false);
    ASSERT_EQ(c->SetUlong(asio::kSetSampleType, 16).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 48000).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SetUlong(asio::kSetLatency, 4).status, STATUS_SUCCESS);
    device->CaptureOut(1u << 26);
    AsioClient::StreamReport report;
    ULONGLONG asioStopped = 0;
    PKTHREAD asioThread = nullptr;
    host::WaveEngine recorder(capture, false, f.Format.nAvgBytesPerSec);
    ASSERT_EQ(host::AudioStack::SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    host::WaveEngine player(render, true, f.Format.nAvgBytesPerSec);
    player.SetWriteAhead(3);
    device->SetInSource(testbed::InSource::Ramp);
    ULONG capturePosition[2] = {};
    player.SetPeriodHook([&](ULONG period) {
        if (period == 70 || period == 79)
            host::AudioStack::GetPosition(capture, &capturePosition[period == 79]);
        if (period == 20)
            asioThread = standin::StartThread("asio", [&] {
                AsioClient::StreamOptions o;
                o.bufferFrames = 480;
                o.milliseconds = 300;
                o.seed = 77;
                report = c->Stream(o);
                asioStopped = standin::Now();
            });
    });
    NTSTATUS played = player.Run(10, 80, [&](ULONGLONG, uint8_t *bytes, ULONG count) { memset(bytes, kWave, count); });
    if (asioThread)
        standin::Join(asioThread);
    host::AudioStack::SetState(render, KSSTATE_STOP);
    host::AudioStack::SetState(capture, KSSTATE_STOP);
    host::AudioStack::Close(render);
    host::AudioStack::Close(capture);
    host::AudioStack::Close(renderFilter);
    host::AudioStack::Close(captureFilter);
    ASSERT_EQ(played, STATUS_SUCCESS);
    ASSERT_NE(asioThread, nullptr);
    ASSERT_EQ(report.status, STATUS_SUCCESS);
    EXPECT_EQ(report.lateSwitches, 0u);
    ASSERT_FALSE(report.render.empty());

    // Wave data (after the silence before its lead arrived), then ASIO's
    // output exactly and nothing between, then wave data again within 5
    // frames.
    const auto &out = device->CapturedOut();
    const size_t frameBytes = 4;
    size_t waveStart = 0;
    while (waveStart < out.size() && out[waveStart] != kWave)
        ++waveStart;
    size_t first = waveStart;
    while (first < out.size() && out[first] == kWave)
        ++first;
    ASSERT_GT(first - waveStart, 100 * frameBytes); // the wave stream played before
    const size_t asioBytes = report.render[0].frames * frameBytes;
    ASSERT_LT(first + asioBytes, out.size());
    size_t same = 0;
    while (same < asioBytes && out[first + same] == AsioClient::OutputByte(77, 0, same))
        ++same;
    // The driver took ahead of what went out by at most a URB count's worth
    // (URBs filled and not yet sent when the stop came).
    EXPECT_GE(same + (report.urbCount + 1) * report.msPerUrb * 48 * frameBytes, asioBytes);
    EXPECT_GE(same, 290u * 48 * frameBytes);
    size_t back = first + same;
    while (back < out.size() && out[back] != kWave)
        ++back;
    ASSERT_LT(back, out.size()) << "the wave stream never came back";
    EXPECT_LE(back - (first + same), 5u * 48 * frameBytes) << "more than 5 frames between ASIO and the wave stream";
    EXPECT_EQ(std::count(out.begin() + (long)back, out.end(), kWave), (long)(out.end() - (out.begin() + (long)back)));
    (void)asioStopped;
    EXPECT_NE(capturePosition[1], capturePosition[0]) << "the wave capture stream did not move after ASIO";
    // The capture ring's frames: the device's ramp, consecutive on both channels.
    const auto &in = report.input;
    ASSERT_GE(in.size(), 290u * 48 * frameBytes);
    for (size_t i = frameBytes; i + frameBytes <= in.size(); i += frameBytes)
        for (size_t ch = 0; ch < 2; ++ch)
        {
            uint16_t was = (uint16_t)(in[i - frameBytes + 2 * ch] | in[i - frameBytes + 2 * ch + 1] << 8);
            uint16_t now = (uint16_t)(in[i + 2 * ch] | in[i + 2 * ch + 1] << 8);
            ASSERT_EQ(now, (uint16_t)(was + 1)) << "capture frame " << i / frameBytes;
        }
}
} // namespace
namespace
{
// Surprise removal of a device whose ASIO client has mapped, is streaming,
// or has a stop waiting in D3 (on engines the start made): the waiting stop
// completes, later requests get a clear status, the client's close undoes
// its views, and the device leaves nothing behind.
TEST_F(AsioStream, SurpriseRemovalInEveryClientState)
{
    enum State
    {
        Mapped,
        Running,
        StopParked
    };
    for (State state : {Mapped, Running, StopParked})
    {
        SCOPED_TRACE(testing::Message() << "state " << (int)state);
        Bring("uac1-asio");
        AsioClient *c = Client(state == Running);
        std::vector<ULONG64> a;
        ASSERT_EQ(c->MapBuffers(480, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2, &a).status, STATUS_SUCCESS);
        HANDLE e = c->CreateEvent();
        if (state != Mapped)
        {
            ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
            standin::SleepMs(30);
        }
        NTSTATUS parked = STATUS_PENDING;
        PKTHREAD stopper = nullptr;
        if (state == StopParked)
        {
            ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
            stopper =
                standin::StartThread("stopper", [&] { parked = c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status; });
            standin::SleepMs(20);
            EXPECT_EQ(parked, STATUS_PENDING);
        }
        session->Port().Unplug();
        ASSERT_EQ(session->Pnp().SurpriseRemove(session->Pdo()), STATUS_SUCCESS);
        if (stopper)
        {
            standin::Join(stopper);
            EXPECT_NE(parked, STATUS_PENDING);
        }
        std::vector<ULONG64> b;
        EXPECT_EQ(c->MapBuffers(480, {{0, 0}}, 2, &b).status, STATUS_INVALID_PARAMETER);
        NTSTATUS start = c->SendHandle(asio::kStart, c->CreateEvent()).status;
        EXPECT_FALSE(NT_SUCCESS(start)) << std::hex << start;
        c->Close();
        EXPECT_TRUE(standin::UserViews(c->Process()).empty());
        clients.clear();
        EXPECT_EQ(session->Close(), 0u);
        session.reset();
    }
}
} // namespace
namespace
{
// A user mapping the system cannot make (the first endpoint's, or the
// second's after the first succeeded): the map answers
// STATUS_INSUFFICIENT_RESOURCES and leaves no view, no pool and no owner;
// the next map succeeds.
TEST_F(AsioStream, AFailingUserMappingLeavesNothingMapped)
{
    Bring("uac1-asio");
    for (bool is32 : {false, true})
    {
        AsioClient *c = Client(is32);
        const size_t usbd = standin::verifier::LiveBlockCount(standin::verifier::Tag("USBd"));
        for (int passing : {0, 1})
        {
            SCOPED_TRACE(testing::Message() << (is32 ? "32-bit, " : "64-bit, ") << passing << " passing");
            std::vector<ULONG64> a;
            standin::FailUserMappings(1, passing);
            EXPECT_EQ(c->MapBuffers(480, {{0, 0}, {1, 0}}, 2, &a).status, STATUS_INSUFFICIENT_RESOURCES);
            standin::FailUserMappings(0);
            EXPECT_TRUE(standin::UserViews(c->Process()).empty());
            EXPECT_EQ(standin::verifier::LiveBlockCount(standin::verifier::Tag("USBd")), usbd);
            std::vector<ULONG> v;
            ASSERT_EQ(c->GetUlongs(asio::kGetOwnerState, &v, 1).status, STATUS_SUCCESS);
            EXPECT_EQ(v[0], 0u);
            EXPECT_EQ(c->SendHandle(asio::kStart, c->CreateEvent()).status, STATUS_INVALID_PARAMETER);
            ASSERT_EQ(c->MapBuffers(480, {{0, 0}, {1, 0}}, 2, &a).status, STATUS_SUCCESS);
            EXPECT_EQ(standin::UserViews(c->Process()).size(), 2u);
            ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        }
        c->Close();
    }
}
} // namespace
