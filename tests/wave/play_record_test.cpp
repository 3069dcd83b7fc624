// Playing and recording through the wave filters, as an audio engine does it:
// the bytes the device's OUT endpoint took against the bytes written into the
// pin's cyclic buffer, and the recorded bytes against the device's numbered
// IN stream.
#include "wave/wave_fixture.h"

#include <cmath>

namespace wavetest
{
namespace
{

// Stream byte o of a numbered stream with frames of `block` bytes.
uint8_t NumberedBlock(ULONGLONG o, ULONG block)
{
    ULONGLONG k = o / block;
    ULONG b = (ULONG)(o % block);
    return (uint8_t)((k >> (8 * (b % 3))) ^ (b * 0x35));
}

// A fixture over cases of type `Case`; each instance is named by its case's name.
template <class Case> class WaveCases : public WaveFixture, public testing::WithParamInterface<Case>
{
};
template <class Case> std::string CaseName(const testing::TestParamInfo<Case> &i)
{
    return i.param.name;
}

// Records `periods` periods of 10 ms through an audio engine; the position it
// saw never jumped.
void Record(PFILE_OBJECT pin, const WAVEFORMATEXTENSIBLE &f, ULONG periods, std::vector<uint8_t> *recorded)
{
    host::WaveEngine engine(pin, false, f.Format.nAvgBytesPerSec);
    ASSERT_EQ(engine.Run(10, periods,
                         [&](ULONGLONG, uint8_t *bytes, ULONG count) {
                             recorded->insert(recorded->end(), bytes, bytes + count);
                         }),
              STATUS_SUCCESS);
    EXPECT_EQ(engine.Result().jumps, 0u);
}

struct PlayCase
{
    const char *name;
    WAVEFORMATEXTENSIBLE format;
};
using WavePlay = WaveCases<PlayCase>;

// The first URBs read the ring's last 15 ms (three 5 ms URBs are filled
// before the first one returns), which the engine left silent; then the
// device takes the stream byte for byte from its first byte. Positions never
// step back and stay within the bytes the device took.
TEST_P(WavePlay, DeviceTakesTheStreamByteForByte)
{
    Bring(WaveUac1Definition());
    const WAVEFORMATEXTENSIBLE &f = GetParam().format;
    ULONG block = f.Format.nBlockAlign;
    device->CaptureOut(1 << 20);
    PFILE_OBJECT filter = OpenWaveFilter(false);
    ASSERT_NE(filter, nullptr);
    PFILE_OBJECT pin = OpenPin(filter, f);
    ASSERT_NE(pin, nullptr);
    PVOID address = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(pcstandin::GetPinBuffer(pin, &address, &size));
    // 50 ms of whole frames.
    EXPECT_EQ(size, f.Format.nAvgBytesPerSec / 20 / block * block);
    WriteAhead run;
    auto data = [&](ULONGLONG o, uint8_t *bytes, ULONG count) {
        for (ULONG i = 0; i < count; ++i)
            bytes[i] = NumberedBlock(o + i, block);
    };
    std::vector<ULONGLONG> taken;
    ASSERT_EQ(PlayWriteAhead(pin, f.Format.nAvgBytesPerSec, block, 10, 100, 25, data, &run,
                             [&] { taken.push_back(device->CapturedOut().size()); }),
              STATUS_SUCCESS);
    EXPECT_EQ(run.backwards, 0u);
    // The position counts the bytes the device took (the silent lead
    // included): behind them by at most the URBs in flight, ahead by less
    // than one packet (the clock's interpolation within a packet).
    ULONG inFlight = f.Format.nSamplesPerSec / 1000 * block * 15;
    ULONG packet = (f.Format.nSamplesPerSec / 1000 + 1) * block;
    ASSERT_EQ(taken.size(), run.positions.size());
    for (size_t i = 0; i < taken.size(); ++i)
    {
        ASSERT_LT(run.positions[i], taken[i] + packet) << "period " << i;
        ASSERT_LE((LONGLONG)taken[i] - (LONGLONG)run.positions[i], (LONGLONG)inFlight) << "period " << i;
    }

    const auto &out = device->CapturedOut();
    ULONG lead = inFlight;
    ULONGLONG played = out.size() - lead;
    ASSERT_GE(played, (ULONGLONG)f.Format.nAvgBytesPerSec * 9 / 10);
    for (ULONG i = 0; i < lead; ++i)
        ASSERT_EQ(out[i], 0) << "lead byte " << i;
    for (ULONGLONG o = 0; o < played; ++o)
        ASSERT_EQ(out[lead + o], NumberedBlock(o, block)) << "stream byte " << o;
}

INSTANTIATE_TEST_SUITE_P(Formats, WavePlay,
                         testing::Values(PlayCase{"Stereo16At48k", PcmFormat(2, 48000, 16)},
                                         PlayCase{"Stereo16At44k1", PcmFormat(2, 44100, 16)},
                                         PlayCase{"Stereo24At48k", PcmFormat(2, 48000, 24)}),
                         CaseName<PlayCase>);

struct RecordCase
{
    const char *name;
    ULONG rate;
};
using WaveRecord = WaveCases<RecordCase>;

// The device's ramp (sample k of every channel holds k) arrives whole: the
// recording is the ramp from its first frame, nothing lost, repeated or
// changed, also at rates whose 50 ms ring is not a multiple of 20 frames.
TEST_P(WaveRecord, RecordingIsTheDeviceRampFrameForFrame)
{
    Bring(WaveUac1Definition());
    device->SetInSource(testbed::InSource::Ramp);
    WAVEFORMATEXTENSIBLE f = PcmFormat(2, GetParam().rate, 16);
    PFILE_OBJECT filter = OpenWaveFilter(true);
    ASSERT_NE(filter, nullptr);
    PFILE_OBJECT pin = OpenPin(filter, f);
    ASSERT_NE(pin, nullptr);
    std::vector<uint8_t> recorded;
    ASSERT_NO_FATAL_FAILURE(Record(pin, f, 150, &recorded));
    ASSERT_GE(recorded.size(), (size_t)f.Format.nAvgBytesPerSec);
    ASSERT_EQ(recorded.size() % 4, 0u);
    // The first frame of the recording is the first frame the device sent.
    for (size_t k = 0; k < recorded.size() / 4; ++k)
    {
        uint16_t left = (uint16_t)(recorded[4 * k] | recorded[4 * k + 1] << 8);
        uint16_t right = (uint16_t)(recorded[4 * k + 2] | recorded[4 * k + 3] << 8);
        ASSERT_EQ(left, (uint16_t)k) << "frame " << k;
        ASSERT_EQ(right, (uint16_t)k) << "frame " << k;
    }
}

// The device's full-scale 997 Hz tone arrives sample for sample: frame k of
// the recording holds round(32767 sin(2 pi 997 k / rate)) on both channels.
TEST_P(WaveRecord, RecordingIsTheDeviceToneSampleForSample)
{
    Bring(WaveUac1Definition());
    device->SetInSource(testbed::InSource::Tone, 997, 1.0);
    const ULONG rate = GetParam().rate;
    WAVEFORMATEXTENSIBLE f = PcmFormat(2, rate, 16);
    PFILE_OBJECT pin = OpenPin(OpenWaveFilter(true), f);
    ASSERT_NE(pin, nullptr);
    std::vector<uint8_t> recorded;
    ASSERT_NO_FATAL_FAILURE(Record(pin, f, 100, &recorded));
    ASSERT_GE(recorded.size(), (size_t)f.Format.nAvgBytesPerSec * 9 / 10);
    for (size_t k = 0; k < recorded.size() / 4; ++k)
    {
        int16_t want = (int16_t)std::lround(32767.0 * std::sin(2 * M_PI * 997.0 * (double)k / rate));
        int16_t left = (int16_t)(recorded[4 * k] | recorded[4 * k + 1] << 8);
        int16_t right = (int16_t)(recorded[4 * k + 2] | recorded[4 * k + 3] << 8);
        ASSERT_EQ(left, want) << "frame " << k;
        ASSERT_EQ(right, want) << "frame " << k;
    }
}

// The UAC2 streams (explicit feedback on the render side, capture that may
// hand over parts of frames) behind the same wave stream.
TEST_F(WaveFixture, Uac2PlaysAndRecordsByteForByte)
{
    uac2 = true;
    renderFormats = {{PcmFormat(2, 48000, 16), 1}, {PcmFormat(2, 96000, 16), 1}};
    captureFormats = {{PcmFormat(2, 48000, 16), 1}, {PcmFormat(2, 96000, 16), 1}};
    Bring(testbed::Uac2StreamDefinition(testbed::Speed::High, 1));
    device->SetInSource(testbed::InSource::Ramp);
    device->CaptureOut(1 << 20);
    WAVEFORMATEXTENSIBLE f = PcmFormat(2, 96000, 16);
    PFILE_OBJECT render = OpenPin(OpenWaveFilter(false), f);
    PFILE_OBJECT capture = OpenPin(OpenWaveFilter(true), f);
    ASSERT_NE(render, nullptr);
    ASSERT_NE(capture, nullptr);
    std::vector<uint8_t> recorded;
    host::WaveEngine recorder(capture, false, f.Format.nAvgBytesPerSec);
    ASSERT_EQ(host::AudioStack::SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    WriteAhead run;
    ASSERT_EQ(PlayWriteAhead(
                  render, f.Format.nAvgBytesPerSec, 4, 10, 50, 25,
                  [](ULONGLONG o, uint8_t *bytes, ULONG count) {
                      for (ULONG i = 0; i < count; ++i)
                          bytes[i] = NumberedBlock(o + i, 4);
                  },
                  &run),
              STATUS_SUCCESS);
    ASSERT_EQ(recorder.Run(10, 50,
                           [&](ULONGLONG, uint8_t *bytes, ULONG count) {
                               recorded.insert(recorded.end(), bytes, bytes + count);
                           }),
              STATUS_SUCCESS);
    EXPECT_EQ(run.backwards, 0u);
    const auto &out = device->CapturedOut();
    ULONG lead = 96 * 4 * 15;
    ASSERT_GT(out.size(), lead + 96000u * 4 / 4);
    for (ULONG i = 0; i < lead; ++i)
        ASSERT_EQ(out[i], 0) << "lead byte " << i;
    for (ULONGLONG o = 0; o < out.size() - lead; ++o)
        ASSERT_EQ(out[lead + o], NumberedBlock(o, 4)) << "stream byte " << o;
    // The recorder joined a running capture: from its first frame on, the
    // ramp goes on one by one.
    ASSERT_GE(recorded.size(), 96000u * 4 / 2);
    uint16_t first = (uint16_t)(recorded[0] | recorded[1] << 8);
    for (size_t k = 0; k < recorded.size() / 4; ++k)
    {
        uint16_t left = (uint16_t)(recorded[4 * k] | recorded[4 * k + 1] << 8);
        uint16_t right = (uint16_t)(recorded[4 * k + 2] | recorded[4 * k + 3] << 8);
        ASSERT_EQ(left, (uint16_t)(first + k)) << "frame " << k;
        ASSERT_EQ(right, left) << "frame " << k;
    }
}

// Another client (an ASIO driver's shape, key 5) holds the capture engine at
// 48 kHz; the wave pin records at 44.1 kHz through the conversion chain. The
// device's 997 Hz tone arrives as a 997 Hz tone: a least-squares sine fit in
// double precision leaves a residual at least 60 dB below it.
TEST_F(WaveFixture, CaptureConvertsWhenAnotherClientRunsTheEngine)
{
    captureFormats = {{PcmFormat(2, 48000, 16), 1}, {PcmFormat(2, 44100, 16), 1}};
    Bring(WaveUac1Definition());
    device->SetInSource(testbed::InSource::Tone, 997, 0.5);
    CUsbIsoStream *engine = Engine(STREAM_DIRECTION_CAPTURE);
    streamtest::TestClient asio;
    WAVEFORMATEXTENSIBLE f48 = PcmFormat(2, 48000, 16);
    ASSERT_EQ(engine->RegisterClient(STREAM_CLIENT_KEY_ASIO, &f48, 1, 4, streamtest::TestClient::Callback, &asio,
                                     &asio.record),
              STATUS_SUCCESS);
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(engine->AcquireClient(asio.Registration(), &ms, &frame), STATUS_SUCCESS);
    ASSERT_EQ(engine->StartClient(asio.Registration(), frame + 5, &ms, NULL), STATUS_SUCCESS);

    WAVEFORMATEXTENSIBLE f = PcmFormat(2, 44100, 16);
    PFILE_OBJECT pin = OpenPin(OpenWaveFilter(true), f);
    ASSERT_NE(pin, nullptr);
    std::vector<uint8_t> recorded;
    host::WaveEngine recorder(pin, false, f.Format.nAvgBytesPerSec);
    ASSERT_EQ(recorder.Run(10, 40,
                           [&](ULONGLONG, uint8_t *bytes, ULONG count) {
                               recorded.insert(recorded.end(), bytes, bytes + count);
                           }),
              STATUS_SUCCESS);
    engine->StopClient(asio.Registration(), NULL);
    engine->ReleaseClient(asio.Registration());
    EXPECT_EQ(engine->UnregisterClient(asio.Registration()), STATUS_SUCCESS);

    // The left channel after the chain's first 20 ms.
    size_t frames = recorded.size() / 4;
    ASSERT_GT(frames, 44100u / 5);
    std::vector<double> x;
    for (size_t k = 882; k < frames; ++k)
        x.push_back((int16_t)(recorded[4 * k] | recorded[4 * k + 1] << 8) / 32768.0);
    // Least squares on sin, cos and a constant at 997 Hz.
    double w = 2 * M_PI * 997 / 44100;
    double m[3][3] = {}, v[3] = {};
    for (size_t n = 0; n < x.size(); ++n)
    {
        double b[3] = {std::sin(w * n), std::cos(w * n), 1};
        for (int i = 0; i < 3; ++i)
        {
            v[i] += b[i] * x[n];
            for (int j = 0; j < 3; ++j)
                m[i][j] += b[i] * b[j];
        }
    }
    // Gaussian elimination of the 3x3 normal equations.
    for (int i = 0; i < 3; ++i)
        for (int r = i + 1; r < 3; ++r)
        {
            double q = m[r][i] / m[i][i];
            for (int c = i; c < 3; ++c)
                m[r][c] -= q * m[i][c];
            v[r] -= q * v[i];
        }
    double c[3];
    for (int i = 2; i >= 0; --i)
    {
        c[i] = v[i];
        for (int j = i + 1; j < 3; ++j)
            c[i] -= m[i][j] * c[j];
        c[i] /= m[i][i];
    }
    double signal = 0, residual = 0;
    for (size_t n = 0; n < x.size(); ++n)
    {
        double fit = c[0] * std::sin(w * n) + c[1] * std::cos(w * n) + c[2];
        signal += fit * fit;
        residual += (x[n] - fit) * (x[n] - fit);
    }
    double amplitude = std::sqrt(c[0] * c[0] + c[1] * c[1]);
    EXPECT_NEAR(amplitude, 0.5, 0.01);
    EXPECT_GT(10 * std::log10(signal / residual), 60.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, WaveRecord,
                         testing::Values(RecordCase{"At48k", 48000}, RecordCase{"At16k", 16000},
                                         RecordCase{"At11025", 11025}),
                         CaseName<RecordCase>);
} // namespace
} // namespace wavetest
