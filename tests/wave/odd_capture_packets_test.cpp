// A device whose IN packets run a few bytes longer than its rate makes them
// while a wave capture pin records through the conversion chain (an ASIO
// client holds the capture engine in another format): after a packet of an
// odd length the rest of the data lies at an odd address, and the chain
// never reads its samples there (UBSan in the test build reports a
// misaligned load). The pin records on at its rate.
#include "support/schedule.h"
#include "testbed/host/asio_client.h"
#include "wave/wave_fixture.h"

namespace wavetest
{
namespace
{
using host::AsioClient;
namespace asio = host::asio;

TEST(OddCapturePackets, ConvertedCaptureReadsNoMisalignedSample)
{
    auto run = uactest::RunUnderSeeds(
        [&] {
            // The ASIO endpoint of this device is its capture endpoint (0x82).
            auto def = testbed::Profile("uac2-asio-3c42");
            ASSERT_TRUE(def.has_value());
            auto device = std::make_shared<testbed::VirtualDevice>(std::move(*def));
            host::DeviceSession session(device, DriverEntry);
            ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
            device->SetInSource(testbed::InSource::Tone, 997, 0.5);
            device->AdjustInPackets(0x82, 3); // three bytes more in every packet

            // ASIO runs the capture engine at 48 kHz, 16 bits.
            AsioClient client(session.Fdo(), false);
            ASSERT_EQ(client.Open(), STATUS_SUCCESS);
            ASSERT_EQ(client.SetUlong(asio::kSetSampleType, 16).status, STATUS_SUCCESS);
            ASSERT_EQ(client.SetUlong(asio::kSetSampleRate, 48000).status, STATUS_SUCCESS);
            std::vector<ULONG64> addresses;
            ASSERT_EQ(client.MapBuffers(480, {{1, 0}, {1, 1}}, 1, &addresses).status, STATUS_SUCCESS);
            HANDLE started = client.CreateEvent();
            ASSERT_EQ(client.SendHandle(asio::kStart, started).status, STATUS_SUCCESS);

            // The wave pin records at 44.1 kHz: through the chain.
            PFILE_OBJECT filter = nullptr;
            for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_CAPTURE))
                if (f.pdo == session.Pdo())
                {
                    NTSTATUS s = STATUS_UNSUCCESSFUL;
                    filter = host::AudioStack::OpenFilter(f.pdo, f.name, &s);
                    EXPECT_EQ(s, STATUS_SUCCESS);
                }
            ASSERT_NE(filter, nullptr);
            const WAVEFORMATEXTENSIBLE f = PcmFormat(2, 44100, 16);
            FormatRequest request = ExtensibleRequest(f);
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            PFILE_OBJECT pin =
                host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
            EXPECT_EQ(status, STATUS_SUCCESS);
            if (pin)
            {
                size_t recorded = 0;
                host::WaveEngine recorder(pin, false, f.Format.nAvgBytesPerSec);
                EXPECT_EQ(recorder.Run(10, 30, [&](ULONGLONG, uint8_t *, ULONG count) { recorded += count; }),
                          STATUS_SUCCESS);
                // 300 ms at 44.1 kHz, less the first periods before the
                // first data came.
                EXPECT_GE(recorded, (size_t)f.Format.nAvgBytesPerSec / 4);
                EXPECT_LE(recorded, (size_t)f.Format.nAvgBytesPerSec * 31 / 100);
                host::AudioStack::Close(pin);
            }
            host::AudioStack::Close(filter);
            EXPECT_EQ(client.Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
            EXPECT_EQ(client.UnmapBuffers().status, STATUS_SUCCESS);
            client.CloseHandle(started);
            client.Close();
            EXPECT_EQ(session.Close(), 0u);
        },
        uactest::SeedOptions{4});
    EXPECT_TRUE(uactest::PassedEverySeed(run)) << run.failure;
}
} // namespace
} // namespace wavetest
