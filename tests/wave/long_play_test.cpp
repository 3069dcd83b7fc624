// Long play through the wave filter the start installed, as `uacsim play
// tone:997` does it: the host's engine writes three 10 ms periods ahead of
// the position, the device keeps what reaches its OUT endpoint, and the test
// checks it piece by piece against the tone it wrote. The suite plays ten
// virtual minutes; UAC_PLAY_MINUTES sets another length (the tests labelled
// `long` play an hour).
#include "wave/wave_fixture.h"

#include <cmath>
#include <cstdlib>

namespace wavetest
{
namespace
{
struct LongCase
{
    const char *name;
    const char *profile;
    double ppm;
};

void PrintTo(const LongCase &c, std::ostream *os)
{
    *os << c.name;
}

class WaveLongPlay : public uactest::Test, public testing::WithParamInterface<LongCase>
{
  protected:
    void TearDown() override
    {
        if (pin)
            host::AudioStack::Close(pin);
        if (filter)
            host::AudioStack::Close(filter);
        if (session)
        {
            EXPECT_EQ(session->Close(), 0u);
            session.reset();
        }
        uactest::Test::TearDown();
    }
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    PFILE_OBJECT filter = nullptr, pin = nullptr;
};

// The render engine's 48 kHz stereo 16-bit format, as the engine lists it.
bool EngineFormat(IAudioHal *hal, WAVEFORMATEXTENSIBLE *out)
{
    for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i)
    {
        IStreamEngine *e = nullptr;
        if (!NT_SUCCESS(hal->GetStreamEngine(i, &e)) || !e || e->GetDirection() != STREAM_DIRECTION_RENDER)
            continue;
        for (ULONG k = 0; k < e->GetFormatCount(); ++k)
            if (NT_SUCCESS(e->GetFormat(k, out)) && out->Format.nSamplesPerSec == 48000 && out->Format.nChannels == 2 &&
                out->Format.wBitsPerSample == 16)
                return true;
    }
    return false;
}

// Plays a full-scale 997 Hz stereo tone: the device takes 15 ms of silence
// (the end of the cyclic buffer, which the first URBs carry), then the tone
// byte for byte for the whole run, its FIFO never running dry or over; the
// host's position moves every period by no more than two periods, never
// back, and stays within the URBs in flight of what the device took.
TEST_P(WaveLongPlay, ToneReachesTheDeviceByteForByte)
{
    const char *env = getenv("UAC_PLAY_MINUTES");
    ULONG minutes = env ? (ULONG)strtoul(env, nullptr, 10) : 10;
    ASSERT_GT(minutes, 0u);
    auto def = testbed::Profile(GetParam().profile);
    ASSERT_TRUE(def.has_value());
    device = std::make_shared<testbed::VirtualDevice>(std::move(*def));
    session = std::make_unique<host::DeviceSession>(device, DriverEntry);
    ASSERT_EQ(session->AddAndStart(), STATUS_SUCCESS);
    device->SetClockPpm(GetParam().ppm);
    IAudioHal *hal = GetAdapterExtension(session->Fdo())->pDevice;
    ASSERT_NE(hal, nullptr);
    WAVEFORMATEXTENSIBLE f;
    ASSERT_TRUE(EngineFormat(hal, &f));

    std::vector<host::FilterInterface> filters;
    for (auto &i : host::AudioStack::FindFilters(KSCATEGORY_RENDER))
        if (i.pdo == session->Pdo())
            filters.push_back(i);
    ASSERT_EQ(filters.size(), 1u);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    filter = host::AudioStack::OpenFilter(filters[0].pdo, filters[0].name, &status);
    ASSERT_NE(filter, nullptr) << std::hex << status;
    FormatRequest request = ExtensibleRequest(f);
    pin = host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    PVOID address = nullptr;
    ULONG ring = 0;
    ASSERT_TRUE(pcstandin::GetPinBuffer(pin, &address, &ring));

    // One second of the tone holds a whole number of its cycles (997 in
    // 48000 frames): sample n is tone[n % 48000], on both channels.
    constexpr ULONG kRate = 48000, kBlock = 4;
    std::vector<int16_t> tone(kRate);
    for (ULONG n = 0; n < kRate; ++n)
        tone[n] = (int16_t)std::lround(32767.0 * std::sin(2 * M_PI * 997.0 * n / kRate));
    auto sourceByte = [&](ULONGLONG o) {
        int16_t s = tone[(size_t)(o / kBlock % kRate)];
        return (uint8_t)(o % 2 ? (uint16_t)s >> 8 : (uint16_t)s & 0xFF);
    };

    // The device's bytes, checked as they arrive: 15 ms of silence, then the
    // tone from its first byte.
    const ULONGLONG lead = 48 * kBlock * 15;
    ULONGLONG deviceBytes = 0, mismatches = 0, firstMismatch = 0;
    auto check = [&] {
        testbed::Bytes piece = device->TakeCapturedOut();
        for (uint8_t b : piece)
        {
            uint8_t want = deviceBytes < lead ? 0 : sourceByte(deviceBytes - lead);
            if (b != want && !mismatches++)
                firstMismatch = deviceBytes;
            ++deviceBytes;
        }
    };
    device->CaptureOut(SIZE_MAX);

    // The position against the device's bytes: behind by at most the URBs
    // in flight (15 ms), ahead by less than a packet.
    const ULONGLONG inFlight = 48 * kBlock * 15, packet = 49 * kBlock;
    ULONGLONG unwrapped = 0, outOfBand = 0;
    ULONG last = 0;
    host::WaveEngine engine(pin, true, f.Format.nAvgBytesPerSec);
    engine.SetWriteAhead(3);
    engine.SetPeriodHook([&](ULONG) {
        check();
        ULONG position = engine.Result().position;
        unwrapped += (position + ring - last) % ring;
        last = position;
        if (unwrapped >= deviceBytes + packet || deviceBytes > unwrapped + inFlight)
            ++outOfBand;
    });
    ULONG periods = minutes * 60 * 100;
    ASSERT_EQ(engine.Run(10, periods,
                         [&](ULONGLONG o, uint8_t *bytes, ULONG count) {
                             for (ULONG i = 0; i < count; ++i)
                                 bytes[i] = sourceByte(o + i);
                         }),
              STATUS_SUCCESS);
    check();

    const host::WaveEngine::Stats &r = engine.Result();
    EXPECT_EQ(r.periods, periods);
    EXPECT_EQ(r.stalls, 0u);
    EXPECT_EQ(r.jumps, 0u);
    EXPECT_EQ(outOfBand, 0u);
    EXPECT_EQ(mismatches, 0u) << "first at device byte " << firstMismatch;
    // The device took the whole run at its own clock's rate, but the URBs in
    // flight at its end.
    ULONGLONG expected =
        (ULONGLONG)std::llround((double)periods * 10 * 48 * kBlock * (1 + GetParam().ppm / 1e6) / kBlock) * kBlock;
    EXPECT_GE(deviceBytes + 2 * inFlight, expected);
    EXPECT_LE(deviceBytes, expected + 2 * inFlight);
    testbed::StreamStats stats;
    for (auto &report : device->StreamReports())
        if (!report.in && report.stats.packets > stats.packets)
            stats = report.stats;
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(stats.overruns, 0u);
    EXPECT_EQ(stats.receivedFrames * kBlock, deviceBytes);
    printf("%s: %u virtual minutes at %+g ppm, FIFO %.1f to %.1f frames, %llu bytes\n", GetParam().profile, minutes,
           GetParam().ppm, stats.fifoMinFrames, stats.fifoMaxFrames, (unsigned long long)deviceBytes);
}

INSTANTIATE_TEST_SUITE_P(Devices, WaveLongPlay,
                         testing::Values(LongCase{"Uac2HeadsetDrift300", "uac2-headset", 300},
                                         LongCase{"Uac1Headset", "uac1-headset", 0}),
                         [](const testing::TestParamInfo<LongCase> &i) { return std::string(i.param.name); });
} // namespace
} // namespace wavetest
