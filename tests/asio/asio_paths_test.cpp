// Paths where the ASIO client and the system's audio meet, through the real
// path: the host's ASIO client holds an engine in its own format while the
// audio stack records through the wave filter of the same engine.
#include "stream/fixture.h"
#include "support/spectrum.h"
#include "testbed/device/profiles.h"
#include "testbed/host/asio_client.h"
#include "testbed/host/audio_stack.h"
#include "wave/wave_fixture.h"

#include <memory>

extern bool g_AsioTestsParseStreaming;

using host::AsioClient;
namespace asio = host::asio;

namespace
{
class AsioPaths : public uactest::Test
{
  protected:
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;

    void SetUp() override
    {
        g_AsioTestsParseStreaming = true;
    }
    void TearDown() override
    {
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
    }
    PFILE_OBJECT OpenFilter(const GUID &category)
    {
        for (auto &f : host::AudioStack::FindFilters(category))
            if (f.pdo == session->Pdo())
            {
                NTSTATUS status = STATUS_UNSUCCESSFUL;
                PFILE_OBJECT filter = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
                EXPECT_EQ(status, STATUS_SUCCESS);
                return filter;
            }
        return nullptr;
    }
};
} // namespace

// The ASIO client runs the capture engine at 96 kHz in 24-bit samples; the
// audio stack records through the wave pin at 44.1 kHz in 16 bits meanwhile.
// The device sends a 1 kHz sine at half of full scale: over 400 whole cycles
// of the recording (after the conversion's first 50 ms) its strongest line is
// at 1000 Hz, at 0.5 within 0.01, with the rest (noise and distortion) at
// least 60 dB below it. The client's own input is 24-bit data at 96 kHz
// throughout.
TEST_F(AsioPaths, WaveCaptureConvertsWhileTheAsioClientHoldsTheEngine)
{
    Bring("uac1-asio");
    device->SetInSource(testbed::InSource::Tone, 1000, 0.5);
    AsioClient client(session->Fdo(), false);
    ASSERT_EQ(client.Open(), STATUS_SUCCESS);
    ASSERT_EQ(client.SetUlong(asio::kSetSampleType, 17).status, STATUS_SUCCESS);
    ASSERT_EQ(client.SetUlong(asio::kSetSampleRate, 96000).status, STATUS_SUCCESS);
    std::vector<ULONG> frames;
    ASSERT_EQ(client.GetUlongs(asio::kGetBufferFrames, &frames, 2).status, STATUS_SUCCESS);
    AsioClient::StreamReport report;
    PKTHREAD asioThread = standin::StartThread("asio", [&] {
        AsioClient::StreamOptions o;
        o.bufferFrames = frames[0];
        o.milliseconds = 800;
        report = client.Stream(o);
    });
    standin::SleepMs(50); // the client runs the engine

    PFILE_OBJECT filter = OpenFilter(KSCATEGORY_CAPTURE);
    ASSERT_NE(filter, nullptr);
    WAVEFORMATEXTENSIBLE f = streamtest::PcmFormat(2, 44100, 16);
    wavetest::FormatRequest request = wavetest::ExtensibleRequest(f);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PFILE_OBJECT pin =
        host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    std::vector<uint8_t> recorded;
    host::WaveEngine recorder(pin, false, f.Format.nAvgBytesPerSec);
    EXPECT_EQ(recorder.Run(10, 60,
                           [&](ULONGLONG, uint8_t *bytes, ULONG count) {
                               recorded.insert(recorded.end(), bytes, bytes + count);
                           }),
              STATUS_SUCCESS);
    EXPECT_EQ(recorder.Result().jumps, 0u);
    host::AudioStack::SetState(pin, KSSTATE_STOP);
    host::AudioStack::Close(pin);
    host::AudioStack::Close(filter);
    standin::Join(asioThread);
    EXPECT_EQ(report.status, STATUS_SUCCESS);
    EXPECT_EQ(report.stopStatus, STATUS_SUCCESS);
    EXPECT_EQ(report.lateSwitches, 0u);
    ASSERT_FALSE(report.capture.empty());
    EXPECT_EQ(report.capture[0].frameBytes, 6u); // 24-bit stereo
    EXPECT_GE(report.capture[0].frames, 96000u * 7 / 10);

    const size_t frameCount = recorded.size() / 4, skip = 44100 / 20, n = 441 * 40;
    ASSERT_GE(frameCount, skip + n);
    std::vector<double> samples(2 * frameCount);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (int16_t)(recorded[2 * i] | recorded[2 * i + 1] << 8) / 32768.0;
    for (size_t ch = 0; ch < 2; ++ch)
    {
        SCOPED_TRACE(ch);
        spectrum::Measured m = spectrum::Measure(samples, 2, ch, skip, n, 44100);
        EXPECT_DOUBLE_EQ(m.peakHz, 1000.0);
        EXPECT_NEAR(m.amplitude, 0.5, 0.01);
        EXPECT_GT(m.thdnDb, 60.0);
    }
}
