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

// A client's record set past its checks: the mode and rate of the device's
// newest ASIO client (the head of its list), as if its requests had set
// them. False when the device has no client.
struct AsioRecordAccess
{
    static bool SetNewestClient(CUsbAudioDevice *device, ULONG mode, ULONG rate)
    {
        device->m_AsioMutex.Acquire();
        bool found = !IsListEmpty(&device->m_AsioClients);
        if (found)
        {
            AsioClientRecord *record = CONTAINING_RECORD(device->m_AsioClients.Flink, AsioClientRecord, Links);
            record->ulMode = mode;
            record->ulSampleRate = rate;
        }
        device->m_AsioMutex.Release();
        return found;
    }
};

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
    ULONG sampleType;        // 0: DSD
    ULONG dsdRate = 2822400; // DSD64; 5644800 DSD128, 11289600 DSD256
};

void PrintTo(const MatrixCase &m, std::ostream *os)
{
    *os << m.profile << (m.is32 ? " 32-bit " : " 64-bit ");
    if (m.sampleType)
        *os << "sample type " << m.sampleType;
    else
        *os << "DSD at " << m.dsdRate << " Hz";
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
        ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, m.dsdRate).status, STATUS_SUCCESS);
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
            EXPECT_EQ(out.roundTrip, PredictedRoundTrip(m.sampleType ? 48000 : m.dsdRate, !m.sampleType, index));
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
    {"uac1-asio", false, 16},
    {"uac1-asio", true, 16},
    {"uac1-asio", false, 17},
    {"uac1-asio", true, 17},
    {"uac2-asio", false, 16},
    {"uac2-asio", true, 17},
    {"uac2-asio", false, 27},
    {"uac2-asio", true, 18},
    {"uac2-asio", false, 0},
    {"uac2-asio", true, 0},
    {"uac2-asio-3c42", true, 16},
    {"uac2-asio-3c42", false, 17},
    {"uac2-asio-3c42", true, 27},
    {"uac2-asio-3c42", false, 18},
    {"uac2-asio-3c42", false, 0},
    {"uac2-asio-3c42", true, 0},
    // DSD128 and DSD256 at high speed.
    {"uac2-asio-hs", false, 0, 5644800},
    {"uac2-asio-hs", true, 0, 11289600},
};

INSTANTIATE_TEST_SUITE_P(Devices, AsioStreamMatrix, testing::ValuesIn(kMatrix),
                         [](const testing::TestParamInfo<MatrixCase> &i) {
                             std::string name = i.param.profile;
                             std::replace(name.begin(), name.end(), '-', '_');
                             std::string dsd = "dsd";
                             if (i.param.dsdRate != 2822400)
                                 dsd += std::to_string(i.param.dsdRate / 44100); // 128, 256
                             return name + (i.param.is32 ? "_32_" : "_64_") +
                                    (i.param.sampleType ? std::to_string(i.param.sampleType) : dsd);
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
// are DSD channels; a device whose one-bit data comes in 4-byte subslots,
// which the shared buffers do not carry, is offered no DSD: the mode check
// and the mode set refuse it, and its PCM maps as before.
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
        {"uac2-asio-dsd32", {1, 2, 0, 0}, {4, 16, 17, 27, 18}, false},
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
        std::vector<ULONG64> a;
        std::vector<AsioClient::MapEntry> entries;
        for (ULONG ch = 0; ch < 2; ++ch)
            entries.push_back({k.counts[1] ? 0u : 1u, ch});
        if (k.dsd)
        {
            ULONG rate = 2822400;
            EXPECT_EQ(c->Ioctl(asio::kCheckSampleRate, &rate, 4, nullptr, 0).status, STATUS_SUCCESS);
            ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 2822400).status, STATUS_SUCCESS);
            EXPECT_EQ(c->MapBuffers(440, entries, 1, &a).status, STATUS_SUCCESS);
            asio::SharedBufferHeader h{};
            ASSERT_TRUE(c->ReadHeader(a[0], &h));
            EXPECT_EQ(h.ringBytes, 28224u); // 40 ms of 44100 two-channel 64-bit frames
            const uint8_t *ring = AsioClient::Ring(a[0]);
            EXPECT_EQ(std::count(ring, ring + h.ringBytes, 0x69), 28224); // DSD silence
            EXPECT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        }
        else if (std::string(k.profile) == "uac2-asio-dsd32")
        {
            EXPECT_EQ(c->SetUlong(asio::kSetMode, 1).status, STATUS_UNSUCCESSFUL);
            ASSERT_EQ(c->GetUlongs(asio::kGetMode, &v, 1).status, STATUS_SUCCESS);
            EXPECT_EQ(v[0], 0u);
            EXPECT_EQ(c->SetUlong(asio::kSetSampleRate, 2822400).status, STATUS_INVALID_PARAMETER);
            ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 48000).status, STATUS_SUCCESS);
            EXPECT_EQ(c->MapBuffers(480, entries, 1, &a).status, STATUS_SUCCESS);
            EXPECT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        }
        clients.clear();
        EXPECT_EQ(session->Close(), 0u);
        session.reset();
    }
}

// The map's own refusal of what the shared buffers do not carry, reached by
// a client that maps without asking the checks first: in DSD mode at
// 2822400 Hz on the device whose one-bit data comes in 4-byte subslots
// (which the mode and rate checks refuse, so the test sets the client's
// record there itself). The map answers STATUS_NO_MATCH and leaves nothing
// behind: no view in the client, the device not owned, no block of the
// pool; the client then maps PCM through its own requests and streams.
TEST_F(AsioStream, TheMapRefusesDsdInFourByteSubslotsToAClientPastTheChecks)
{
    Bring("uac2-asio-dsd32");
    AsioClient *c = Client(false);
    IAudioHal *hal = GetAdapterExtension(session->Fdo())->pDevice;
    ASSERT_TRUE(AsioRecordAccess::SetNewestClient(static_cast<CUsbAudioDevice *>(static_cast<CAudioHal *>(hal)),
                                                  ASIO_MODE_DSD, 2822400));
    const size_t blocks = standin::verifier::LiveBlockCount();
    std::vector<ULONG64> a;
    EXPECT_EQ(c->MapBuffers(440, {{0, 0}, {0, 1}}, 1, &a).status, STATUS_NO_MATCH);
    EXPECT_TRUE(standin::UserViews(c->Process()).empty()) << "a view is left in the client";
    std::vector<ULONG> v;
    ASSERT_EQ(c->GetUlongs(asio::kGetOwnerState, &v, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(v[0], 0u) << "the device is left owned";
    EXPECT_EQ(standin::verifier::LiveBlockCount(), blocks) << "pool blocks are left";

    ASSERT_EQ(c->SetUlong(asio::kSetMode, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 48000).status, STATUS_SUCCESS);
    AsioClient::StreamOptions o;
    o.bufferFrames = 480;
    o.milliseconds = 50;
    AsioClient::StreamReport r = c->Stream(o);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.stopStatus, STATUS_SUCCESS);
    EXPECT_GT(r.bufferSwitches, 0u);
    EXPECT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
}

// Whatever the checks answer yes to maps: on each ASIO device, in PCM and in
// DSD mode, every rate the rate check accepts is set and its shared buffers
// map, and every rate it refuses cannot be set; a mode the mode check refuses
// cannot be set either.
TEST_F(AsioStream, WhatTheChecksOfferMaps)
{
    for (const char *profile : {"uac2-asio", "uac2-asio-3c42", "uac2-asio-dsd32", "uac2-asio-hs", "uac1-asio"})
    {
        SCOPED_TRACE(profile);
        Bring(profile);
        AsioClient *c = Client(false);
        std::vector<ULONG> counts;
        ASSERT_EQ(c->GetUlongs(asio::kGetChannelCounts, &counts, 4).status, STATUS_SUCCESS);
        size_t mapped = 0;
        for (ULONG mode : {0u, 1u})
        {
            SCOPED_TRACE(mode ? "DSD" : "PCM");
            NTSTATUS check = c->SetUlong(asio::kCheckMode, mode).status;
            NTSTATUS set = c->SetUlong(asio::kSetMode, mode).status;
            EXPECT_EQ(NT_SUCCESS(set), NT_SUCCESS(check));
            if (!NT_SUCCESS(check))
                continue;
            for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 2822400u, 5644800u, 11289600u})
            {
                SCOPED_TRACE(rate);
                ULONG value = rate;
                NTSTATUS offered = c->Ioctl(asio::kCheckSampleRate, &value, 4, nullptr, 0).status;
                NTSTATUS taken = c->SetUlong(asio::kSetSampleRate, rate).status;
                EXPECT_EQ(NT_SUCCESS(taken), NT_SUCCESS(offered));
                if (!NT_SUCCESS(offered))
                    continue;
                std::vector<ULONG64> a;
                std::vector<AsioClient::MapEntry> entries;
                for (ULONG ch = 0; ch < 2; ++ch)
                    entries.push_back({counts[1] ? 0u : 1u, ch});
                ULONG frames = mode ? 440 : rate / 100;
                EXPECT_EQ(c->MapBuffers(frames, entries, counts[0], &a).status, STATUS_SUCCESS); // counts[0]: the ASIO endpoints
                EXPECT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
                ++mapped;
            }
        }
        EXPECT_GT(mapped, 0u);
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
enum ClientState
{
    Mapped,
    Running,
    StopParked
};

// Takes client `c` to `state`: its four buffers of 480 frames mapped, then
// started, then with a stop waiting in D3 on the thread `*stopper` (nullptr
// in the other states), whose status `*parked` holds once it completes.
void IntoClientState(host::DeviceSession &session, AsioClient *c, ClientState state, NTSTATUS *parked,
                     PKTHREAD *stopper)
{
    *parked = STATUS_PENDING;
    *stopper = nullptr;
    std::vector<ULONG64> a;
    ASSERT_EQ(c->MapBuffers(480, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2, &a).status, STATUS_SUCCESS);
    HANDLE e = c->CreateEvent();
    if (state != Mapped)
    {
        ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
        standin::SleepMs(30);
    }
    if (state == StopParked)
    {
        ASSERT_EQ(session.Pnp().DevicePower(session.Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
        *stopper = standin::StartThread(
            "stopper", [c, parked] { *parked = c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status; });
        standin::SleepMs(20);
        EXPECT_EQ(*parked, STATUS_PENDING);
    }
}

// Surprise removal of a device whose ASIO client has mapped, is streaming,
// or has a stop waiting in D3 (on engines the start made): the waiting stop
// completes, later requests get a clear status, the client's close undoes
// its views, and the device leaves nothing behind.
TEST_F(AsioStream, SurpriseRemovalInEveryClientState)
{
    for (ClientState state : {Mapped, Running, StopParked})
    {
        SCOPED_TRACE(testing::Message() << "state " << (int)state);
        Bring("uac1-asio");
        AsioClient *c = Client(state == Running);
        NTSTATUS parked;
        PKTHREAD stopper;
        ASSERT_NO_FATAL_FAILURE(IntoClientState(*session, c, state, &parked, &stopper));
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
namespace
{
// Every allocation of an open, a map and a start failing alone, from clients
// of both widths: a failed open leaves no file and no record, a failed map a
// clear status, no view, no owner and nothing registered, a start that fails
// an engine leaves the client able to stop; after each, what the device
// holds is what it held before, and a client streams exactly at the end.
// IRPs are spared: the device's presence check counts a request it cannot
// build as a removal.
TEST_F(AsioStream, EveryAllocationOfOpenMapAndStartFailingAlone)
{
    using namespace standin::verifier;
    constexpr ULONG kSpared = Tag("Irp ");
    Bring("uac1-asio");
    const std::vector<AsioClient::MapEntry> entries = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    auto allocationsOf = [](const std::function<void()> &op) {
        uint64_t before = AllocationCount();
        op();
        return AllocationCount() - before;
    };
    auto owner = [](AsioClient *c) {
        std::vector<ULONG> v;
        EXPECT_EQ(c->GetUlongs(asio::kGetOwnerState, &v, 1).status, STATUS_SUCCESS);
        return v[0];
    };
    for (bool is32 : {false, true})
    {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        AsioClient *c = Client(is32);
        HANDLE e = c->CreateEvent();
        std::vector<ULONG64> a;
        // One whole cycle first: what a cycle leaves (the slots, the
        // engines' buffers) stays from here on.
        ASSERT_EQ(c->MapBuffers(480, entries, 2, &a).status, STATUS_SUCCESS);
        ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
        standin::SleepMs(20);
        ASSERT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        const size_t baseline = LiveBlockCount();

        // Open.
        uint64_t opens = allocationsOf([&] {
            AsioClient probe(session->Fdo(), is32, "probe");
            EXPECT_EQ(probe.Open(), STATUS_SUCCESS);
        });
        ASSERT_GE(opens, 1u);
        EXPECT_EQ(LiveBlockCount(), baseline);
        int failed = 0;
        for (uint64_t n = 1; n <= opens; ++n)
        {
            SCOPED_TRACE(testing::Message() << "open, allocation " << n);
            AsioClient k(session->Fdo(), is32, "opener");
            FailAllocationAfter(n, kSpared);
            NTSTATUS status = k.Open();
            ClearInjections();
            if (!NT_SUCCESS(status))
            {
                ++failed;
                EXPECT_NE(status, STATUS_PENDING);
                EXPECT_FALSE(k.IsOpen());
                EXPECT_EQ(LiveBlockCount(), baseline);
                ASSERT_EQ(k.Open(), STATUS_SUCCESS); // nothing of the failure stays in the way
            }
            EXPECT_EQ(owner(&k), 0u);
            k.Close();
            EXPECT_EQ(LiveBlockCount(), baseline);
        }
        EXPECT_GE(failed, 1);

        // Map.
        uint64_t maps = allocationsOf([&] { ASSERT_EQ(c->MapBuffers(480, entries, 2, &a).status, STATUS_SUCCESS); });
        ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        ASSERT_GE(maps, 3u); // two rings and the engines' client records at least
        failed = 0;
        for (uint64_t n = 1; n <= maps; ++n)
        {
            SCOPED_TRACE(testing::Message() << "map, allocation " << n);
            FailAllocationAfter(n, kSpared);
            NTSTATUS status = c->MapBuffers(480, entries, 2, &a).status;
            ClearInjections();
            if (NT_SUCCESS(status))
            {
                ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
            }
            else
            {
                ++failed;
                EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_INVALID_PARAMETER)
                    << std::hex << status;
                EXPECT_TRUE(standin::UserViews(c->Process()).empty());
                EXPECT_EQ(owner(c), 0u);
                EXPECT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_INVALID_PARAMETER);
                // A map the driver began keeps the caller owner (its unmap
                // ends that); one refused before has made no owner.
                NTSTATUS unmap = c->UnmapBuffers().status;
                EXPECT_TRUE(unmap == STATUS_SUCCESS || unmap == STATUS_INVALID_PARAMETER) << std::hex << unmap;
            }
            EXPECT_EQ(LiveBlockCount(), baseline);
        }
        // All fail but those whose allocation is a spared IRP: the request's
        // own and the presence check's.
        EXPECT_EQ(failed, (int)maps - 2) << "a map that succeeded without one of its allocations";

        // Start.
        ASSERT_EQ(c->MapBuffers(480, entries, 2, &a).status, STATUS_SUCCESS);
        const size_t mapped = LiveBlockCount();
        uint64_t starts = allocationsOf([&] { ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS); });
        standin::SleepMs(20);
        ASSERT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(LiveBlockCount(), mapped);
        failed = 0;
        for (uint64_t n = 1; n <= starts; ++n)
        {
            SCOPED_TRACE(testing::Message() << "start, allocation " << n);
            FailAllocationAfter(n, kSpared);
            NTSTATUS status = c->SendHandle(asio::kStart, e).status;
            ClearInjections();
            EXPECT_NE(status, STATUS_PENDING);
            standin::SleepMs(20);
            // A start the driver got holds its event whatever the engines
            // did: the stop releases it and whatever the engines took. One
            // the system could not deliver left nothing to stop.
            NTSTATUS stop = c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status;
            if (NT_SUCCESS(status))
                EXPECT_EQ(stop, STATUS_SUCCESS);
            else
                EXPECT_TRUE(stop == STATUS_SUCCESS ||
                            (status == STATUS_INSUFFICIENT_RESOURCES && stop == STATUS_INVALID_PARAMETER))
                    << std::hex << status << " " << stop;
            failed += !NT_SUCCESS(status);
            standin::SleepMs(5);
            EXPECT_EQ(LiveBlockCount(), mapped);
        }
        EXPECT_GE(failed, 1);
        ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        EXPECT_EQ(LiveBlockCount(), baseline);
        EXPECT_TRUE(standin::UserViews(c->Process()).empty());

        // All of it works again, to the byte.
        StreamAndCheck(c, 4, 300, is32 ? 21 : 22);
        ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        c->Close();
    }
}
} // namespace
namespace
{
// A run of consecutive frames of a client's output stream found in a byte
// stream: `from` is the stream's frame index of its first frame.
struct StreamRun
{
    uint64_t from, frames;
};

// Splits `got` into silent frames and runs of the output stream `seed`, each
// run beginning at or after where the one before ended (a repeated or older
// frame is an error, as is a frame that is neither silence nor a later part
// of the stream up to `limit` frames).
std::vector<StreamRun> SplitIntoRuns(const std::vector<uint8_t> &got, ULONG fb, uint32_t seed, uint64_t limit,
                                     std::string *error)
{
    std::vector<StreamRun> runs;
    auto silent = [&](size_t at) {
        return std::all_of(got.begin() + (long)at, got.begin() + (long)(at + fb), [](uint8_t b) { return b == 0; });
    };
    auto is = [&](size_t at, uint64_t frame) {
        for (ULONG b = 0; b < fb; ++b)
            if (got[at + b] != AsioClient::OutputByte(seed, 0, frame * fb + b))
                return false;
        return true;
    };
    uint64_t next = 0;
    bool inRun = false;
    for (size_t at = 0; at + fb <= got.size(); at += fb)
    {
        if (inRun && is(at, next))
        {
            ++runs.back().frames;
            ++next;
            continue;
        }
        inRun = false;
        if (silent(at))
            continue;
        uint64_t f = next;
        while (f < limit && !is(at, f))
            ++f;
        if (f == limit)
        {
            *error = "frame " + std::to_string(at / fb) + " is neither silence nor a later part of the stream";
            return runs;
        }
        runs.push_back({f, 1});
        next = f + 1;
        inRun = true;
    }
    return runs;
}

// Leaving D0 while an ASIO client streams through start-made engines: the
// engines stop (the device receives nothing), the return to D0 starts them
// again and the client goes on; the device receives the client's stream up
// to the power-down, silence, then the stream from where the driver had
// taken it, without a stale or repeated byte, and the loopback brings the
// same back. Then a stop in D3 waits, a second one is refused, and the
// return to D0 completes the first, which stops for good.
TEST_F(AsioStream, PowerDownWhileStreamingResumesTheClientsStream)
{
    Bring("uac1-asio");
    for (bool is32 : {false, true})
    {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        AsioClient *c = Client(is32);
        ASSERT_EQ(c->SetUlong(asio::kSetSampleType, 16).status, STATUS_SUCCESS);
        ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 48000).status, STATUS_SUCCESS);
        std::vector<ULONG64> a;
        ASSERT_EQ(c->MapBuffers(480, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2, &a).status, STATUS_SUCCESS);
        ULONG64 renderAt = 0, captureAt = 0;
        for (ULONG64 at : a)
        {
            asio::SharedBufferHeader h{};
            ASSERT_TRUE(c->ReadHeader(at, &h));
            (h.direction ? captureAt : renderAt) = at;
        }
        ASSERT_TRUE(renderAt && captureAt);
        asio::SharedBufferHeader hr{}, hc{};
        c->ReadHeader(renderAt, &hr);
        const ULONG fb = 4, ring = hr.ringBytes, ringFrames = ring / fb;
        ASSERT_EQ(ring, 7680u);
        const uint32_t seed = is32 ? 31 : 32;
        uint8_t *renderRing = AsioClient::Ring(renderAt);
        const uint8_t *captureRing = AsioClient::Ring(captureAt);

        // The render ring holds frame f at base + (f - baseFrame) frames: the
        // start position at first, the driver's position after a resume.
        ULONG base = hr.startPosition;
        uint64_t baseFrame = 0, written = 0, taken = 0, resumedAt = 0;
        auto writeUpTo = [&](uint64_t upTo) {
            for (; written < upTo; ++written)
            {
                ULONG at = (ULONG)((base + (written - baseFrame) * fb) % ring);
                for (ULONG b = 0; b < fb; ++b)
                    renderRing[at + b] = AsioClient::OutputByte(seed, 0, written * fb + b);
            }
        };
        writeUpTo(ringFrames);
        device->CaptureOut(1u << 26);
        HANDLE e = c->CreateEvent();
        ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
        c->ReadHeader(renderAt, &hr);
        ULONG lastRender = hr.startPosition, lastCapture = 0, lastCompletions = 0;
        std::vector<uint8_t> input;
        int late = 0, resumes = 0;
        bool done = false;
        NTSTATUS clientStatus = STATUS_SUCCESS;
        PKTHREAD client = standin::StartThread("asio client", [&] {
            while (!done)
            {
                NTSTATUS w = c->Wait(e, 200 * standin::kMs);
                if (w != STATUS_SUCCESS)
                {
                    clientStatus = w;
                    return;
                }
                c->ReadHeader(renderAt, &hr);
                c->ReadHeader(captureAt, &hc);
                if (hc.completions < lastCompletions)
                {
                    // The driver started again from the start positions:
                    // the stream goes on from the first frame it had not
                    // taken, written from where it reads next.
                    ++resumes;
                    resumedAt = taken;
                    base = hr.position;
                    baseFrame = written = taken;
                    lastRender = hr.position;
                    lastCapture = 0;
                }
                taken += ((hr.position + ring - lastRender) % ring) / fb;
                lastRender = hr.position;
                for (ULONG b = 0, gained = (hc.position + ring - lastCapture) % ring; b < gained; ++b)
                    input.push_back(captureRing[(lastCapture + b) % ring]);
                lastCapture = hc.position;
                lastCompletions = hc.completions;
                late += taken > written;
                writeUpTo(taken + ringFrames);
            }
        });
        standin::SleepMs(300);
        ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
        standin::SleepMs(5);
        const size_t atPowerDown = device->CapturedOut().size();
        standin::SleepMs(50);
        EXPECT_EQ(device->CapturedOut().size(), atPowerDown) << "the device received data in D3";
        ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
        standin::SleepMs(300);
        done = true;
        standin::Join(client);
        ASSERT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        standin::SleepMs(20);
        EXPECT_EQ(clientStatus, STATUS_SUCCESS);
        EXPECT_EQ(resumes, 1);
        EXPECT_EQ(late, 0);

        // What the device received: the stream from its start up to the
        // power-down (less what URBs in flight then carried), silence, and
        // the stream from the first frame the driver had not taken.
        std::string error;
        std::vector<StreamRun> out = SplitIntoRuns(device->CapturedOut(), fb, seed, written, &error);
        EXPECT_EQ(error, "");
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].from, 0u);
        EXPECT_GE(out[0].frames, 250u * 48);
        EXPECT_LE(out[0].frames, resumedAt);
        EXPECT_LE(resumedAt - out[0].frames, ringFrames);
        EXPECT_EQ(out[1].from, resumedAt);
        EXPECT_GE(out[1].frames, 250u * 48);
        // The loopback: later parts of the stream only, ending with the
        // stream from the resume on.
        std::vector<StreamRun> back = SplitIntoRuns(input, fb, seed, written, &error);
        EXPECT_EQ(error, "");
        ASSERT_GE(back.size(), 2u);
        EXPECT_EQ(back.front().from, 0u);
        EXPECT_GE(back.front().frames, 250u * 48);
        EXPECT_EQ(back.back().from, resumedAt);
        EXPECT_GE(back.back().frames, 250u * 48);

        // A stop in D3 waits for D0; a second one is refused meanwhile.
        ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
        standin::SleepMs(30);
        ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
        NTSTATUS parked = STATUS_PENDING;
        PKTHREAD stopper =
            standin::StartThread("stopper", [&] { parked = c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status; });
        standin::SleepMs(30);
        EXPECT_EQ(parked, STATUS_PENDING);
        EXPECT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_INVALID_PARAMETER);
        ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
        standin::Join(stopper);
        EXPECT_EQ(parked, STATUS_SUCCESS);
        standin::SleepMs(20);
        const size_t stopped = device->CapturedOut().size();
        standin::SleepMs(50);
        EXPECT_EQ(device->CapturedOut().size(), stopped) << "the engines run after the stop";
        EXPECT_EQ(std::count(renderRing, renderRing + ring, 0), (long)ring);
        ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        c->Close();
    }
}
} // namespace
namespace
{
// Orderly removal of a device whose ASIO client has mapped, is streaming, or
// has a stop waiting in D3: open files veto the removal and nothing changes;
// the client closes its file when told (a waiting stop completes as
// cancelled, the close stops and undoes the views), a second client's
// requests are still answered until it closes too; then the device agrees to
// go and leaves nothing behind.
TEST_F(AsioStream, OrderlyRemovalInEveryClientState)
{
    for (ClientState state : {Mapped, Running, StopParked})
    {
        SCOPED_TRACE(testing::Message() << "state " << (int)state);
        Bring("uac1-asio");
        AsioClient *c = Client(state != Running);
        AsioClient *other = Client(state == Running);
        NTSTATUS parked;
        PKTHREAD stopper;
        ASSERT_NO_FATAL_FAILURE(IntoClientState(*session, c, state, &parked, &stopper));
        EXPECT_EQ(session->Pnp().QueryRemove(session->Pdo()), STATUS_DEVICE_BUSY);
        ASSERT_NE(session->Fdo(), nullptr);
        c->Close();
        if (stopper)
        {
            standin::Join(stopper);
            EXPECT_EQ(parked, STATUS_CANCELLED);
        }
        EXPECT_TRUE(standin::UserViews(c->Process()).empty());
        // The device is free: the other client is answered, and may map.
        std::vector<ULONG> v;
        ASSERT_EQ(other->GetUlongs(asio::kGetOwnerState, &v, 1).status, STATUS_SUCCESS);
        EXPECT_EQ(v[0], 0u);
        std::vector<ULONG64> a;
        EXPECT_EQ(other->MapBuffers(480, {{0, 0}}, 2, &a).status, STATUS_SUCCESS);
        other->Close();
        EXPECT_TRUE(standin::UserViews(other->Process()).empty());
        EXPECT_EQ(standin::OpenFileCount(session->Pdo()), 0u);
        ASSERT_EQ(session->Pnp().QueryRemove(session->Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(session->Pnp().Remove(session->Pdo()), STATUS_SUCCESS);
        clients.clear();
        EXPECT_EQ(session->Close(), 0u);
        session.reset();
    }
}
} // namespace
namespace
{
// The device is removed while an ASIO client streams with its file open (the
// removal comes before the file's cleanup and close, after a surprise
// removal or without one): the removal stops the stream and takes the
// client's views away; the requests, cleanup and close that follow on the
// file only complete, and the device leaves nothing behind. The client
// either closes its file or ends its process.
TEST_F(AsioStream, RemovalWithTheFileOpen)
{
    for (bool surprise : {false, true})
        for (bool exitProcess : {false, true})
        {
            SCOPED_TRACE(testing::Message() << (surprise ? "surprise removal" : "removal")
                                            << (exitProcess ? ", process ends" : ", file closed"));
            Bring("uac1-asio");
            AsioClient *c = Client(surprise);
            std::vector<ULONG64> a;
            ASSERT_EQ(c->MapBuffers(480, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2, &a).status, STATUS_SUCCESS);
            HANDLE e = c->CreateEvent();
            ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
            standin::SleepMs(30);
            if (surprise)
            {
                session->Port().Unplug();
                ASSERT_EQ(session->Pnp().SurpriseRemove(session->Pdo()), STATUS_SUCCESS);
            }
            ASSERT_EQ(session->Pnp().Remove(session->Pdo()), STATUS_SUCCESS);
            EXPECT_TRUE(standin::UserViews(c->Process()).empty());
            std::vector<ULONG> v;
            EXPECT_FALSE(NT_SUCCESS(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status));
            EXPECT_FALSE(NT_SUCCESS(c->GetUlongs(asio::kGetOwnerState, &v, 1).status));
            if (exitProcess)
                c->Exit();
            else
                c->Close();
            clients.clear();
            EXPECT_EQ(session->Close(), 0u);
            session.reset();
        }
}
} // namespace
namespace
{
// After a surprise removal the driver stays on its stack while ASIO files are
// open: a stop pending in D3 completes, later requests fail, each file's
// cleanup and close work, and the removal comes with the last close (a
// process's end closing its file counts), not before.
TEST_F(AsioStream, SurpriseRemovalWaitsForTheLastClose)
{
    Bring("uac1-asio");
    AsioClient *c = Client(false);
    AsioClient *idle = Client(true);
    std::vector<ULONG64> a;
    ASSERT_EQ(c->MapBuffers(480, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2, &a).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SendHandle(asio::kStart, c->CreateEvent()).status, STATUS_SUCCESS);
    standin::SleepMs(30);
    ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    NTSTATUS parked = STATUS_PENDING;
    PKTHREAD stopper =
        standin::StartThread("stopper", [&] { parked = c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status; });
    standin::SleepMs(20);
    EXPECT_EQ(parked, STATUS_PENDING);

    session->Port().Unplug();
    ASSERT_EQ(session->Pnp().SurpriseRemove(session->Pdo()), STATUS_SUCCESS);
    standin::Join(stopper);
    EXPECT_NE(parked, STATUS_PENDING);
    EXPECT_EQ(standin::OpenFileCount(session->Pdo()), 2u);
    EXPECT_NE(session->Fdo(), nullptr) << "removed with files open";
    std::vector<ULONG64> b;
    EXPECT_EQ(idle->MapBuffers(480, {{0, 0}}, 2, &b).status, STATUS_INVALID_PARAMETER);

    c->Close();
    EXPECT_TRUE(standin::UserViews(c->Process()).empty());
    EXPECT_NE(session->Fdo(), nullptr) << "removed while a file is still open";
    idle->Exit();
    EXPECT_EQ(session->Fdo(), nullptr) << "the last close did not bring the removal";
    clients.clear();
    EXPECT_EQ(session->Close(), 0u);
    session.reset();
}
} // namespace
namespace
{
// A streaming client's file is shared with a second process (a duplicated
// handle). The views belong to the process that mapped them: the second
// process's unmap, or the cleanup that comes when the second process closes
// the last handle, undoes them in the first, and leaves the second untouched.
TEST_F(AsioStream, UnmapInTheMappingProcess)
{
    Bring("uac1-asio");
    for (bool byUnmap : {true, false})
    {
        SCOPED_TRACE(byUnmap ? "unmap from the second process" : "last close in the second process");
        AsioClient *a = Client(false);
        clients.push_back(std::make_unique<AsioClient>(session->Fdo(), false, "second"));
        AsioClient *b = clients.back().get();
        ASSERT_EQ(b->Share(*a), STATUS_SUCCESS);
        std::vector<ULONG64> v;
        ASSERT_EQ(a->MapBuffers(480, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2, &v).status, STATUS_SUCCESS);
        ASSERT_EQ(a->SendHandle(asio::kStart, a->CreateEvent()).status, STATUS_SUCCESS);
        standin::SleepMs(20);
        ASSERT_EQ(standin::UserViews(a->Process()).size(), 2u);
        if (byUnmap)
        {
            EXPECT_EQ(b->UnmapBuffers().status, STATUS_SUCCESS);
            EXPECT_TRUE(standin::UserViews(a->Process()).empty());
            a->Close();
            b->Close();
        }
        else
        {
            a->Close();
            EXPECT_EQ(standin::UserViews(a->Process()).size(), 2u) << "unmapped while the file is open";
            b->Close();
            EXPECT_TRUE(standin::UserViews(a->Process()).empty());
        }
        EXPECT_TRUE(standin::UserViews(b->Process()).empty());
        clients.clear();
    }
}
} // namespace
namespace
{
// A transfer error on the OUT or the IN endpoint of a streaming ASIO client,
// and each allocation of the stream's recovery failing alone (the presence
// check's request, the selections' URBs, IRPs and interface records, the
// rate request). A failure for want of memory says nothing of the device:
// its port is never cycled and it stays present; a recovery that could not
// finish leaves its stream without URBs until the client's stop, which
// succeeds and leaves nothing behind; the next map and start succeed; and
// at the end the client streams exactly.
TEST_F(AsioStream, EveryAllocationOfARecoveryFailingAlone)
{
    using namespace standin::verifier;
    Bring("uac1-asio");
    auto *dev = static_cast<CUsbAudioDevice *>(GetAdapterExtension(session->Fdo())->pDevice);
    ASSERT_NE(dev, nullptr);
    AsioClient *c = Client(false);
    ASSERT_EQ(c->SetUlong(asio::kSetLatency, 4).status, STATUS_SUCCESS);
    std::vector<ULONG> frames;
    ASSERT_EQ(c->GetUlongs(asio::kGetBufferFrames, &frames, 2).status, STATUS_SUCCESS);
    auto logged = [](const char *text) {
        const std::string log = standin::DbgLog();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    // Maps, starts and streams a second (steady streaming allocates
    // nothing), then fails the endpoint's next URB and, from then on, the
    // n-th allocation (none for 0); waits out the recovery and stops.
    // Answers the allocations made from the URB's failure to the stop.
    size_t baseline = 0;
    auto recover = [&](uint8_t endpoint, uint64_t n) -> uint64_t {
        AsioClient::StreamOptions o;
        o.bufferFrames = frames[0];
        o.milliseconds = 2000;
        o.leaveAfterWakes = 500;
        AsioClient::StreamReport r = c->Stream(o);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_TRUE(r.running);
        standin::ClearDbgLog();
        const uint64_t before = AllocationCount();
        if (n)
            FailAllocationAfter(n);
        standin::usb::IsoUrbFault fault;
        fault.urbStatus = USBD_STATUS_XACT_ERROR;
        session->Port().FailIsoUrb(endpoint, fault);
        standin::SleepMs(300);
        const uint64_t made = AllocationCount() - before;
        ClearInjections();
        EXPECT_EQ(logged("Error_ErrorOccur, m_StreamState = 2\n"), 1u) << standin::DbgLog();
        EXPECT_EQ(session->Port().CycleCount(), 0) << "a port cycled for want of memory";
        EXPECT_TRUE(dev->IsPresent());
        EXPECT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        EXPECT_EQ(LiveBlockCount(), baseline);
        return made;
    };
    for (uint8_t endpoint : {0x01, 0x82})
    {
        SCOPED_TRACE(testing::Message() << "endpoint " << std::hex << (int)endpoint);
        // An undisturbed recovery: the allocations it makes; it sends again.
        baseline = LiveBlockCount();
        const uint64_t allocations = recover(endpoint, 0);
        EXPECT_EQ(logged("Error_ErrorOccur ntStatus = 103\n"), 1u) << standin::DbgLog();
        ASSERT_GE(allocations, 4u); // the two selections' URBs and IRPs at least
        size_t unfinished = 0;
        for (uint64_t n = 1; n <= allocations; ++n)
        {
            SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << allocations);
            recover(endpoint, n);
            unfinished += logged("Error_ErrorOccur ntStatus = c000009a\n");
            if (HasFailure())
                return; // what follows a failure fails after it
        }
        EXPECT_GE(unfinished, 4u) << "recoveries ended for want of memory";
    }
    StreamAndCheck(c, 4, 300, 23);
    EXPECT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
    EXPECT_EQ(session->Port().CycleCount(), 0);
}
} // namespace
