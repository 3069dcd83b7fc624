// A fresh render start on a loaded machine: the PnP manager brings a device
// up, the host writes the start of a numbered stream into the pin's cyclic
// buffer and sets RUN while the platform's clock runs on at interleaving
// points (a starting thread held up for frames, as a preempted one is).
// Whatever the start went through, the device takes the engine's silent
// lead and then the host's stream from its first byte, byte for byte.
#include "support/schedule.h"
#include "wave/started_streams.h"

#include <algorithm>

namespace wavetest
{
namespace
{
// The engine's silent lead: its first URBs (three of 5 ms) carry the end of
// the cyclic buffer, which the host leaves silent; a packet more of room.
constexpr ULONG kLeadMs = 16;
constexpr ULONG kClockPerMille = 3;

class FreshStart : public uactest::Test, public testing::WithParamInterface<const char *>
{
};

TEST_P(FreshStart, TheDeviceTakesTheStreamFromItsFirstByte)
{
    const char *profile = GetParam();
    uactest::SeedOptions options;
    options.clockPerMille = kClockPerMille;
    auto run = uactest::RunUnderSeeds(
        [&] {
            auto def = testbed::Profile(profile);
            ASSERT_TRUE(def.has_value());
            auto device = std::make_shared<testbed::VirtualDevice>(std::move(*def));
            host::DeviceSession session(device, DriverEntry);
            ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
            auto *dev = static_cast<CUsbAudioDevice *>(GetAdapterExtension(session.Fdo())->pDevice);
            ASSERT_NE(dev, nullptr);
            // The render engine's stereo 16-bit 48 kHz format, else its first.
            WAVEFORMATEXTENSIBLE format{};
            bool found = false;
            for (ULONG i = 0; i < dev->GetStreamEngineCount(); ++i)
            {
                IStreamEngine *e = nullptr;
                if (!NT_SUCCESS(dev->GetStreamEngine(i, &e)) || !e || e->GetDirection() != STREAM_DIRECTION_RENDER)
                    continue;
                for (ULONG k = 0; k < e->GetFormatCount(); ++k)
                {
                    WAVEFORMATEXTENSIBLE f{};
                    if (!NT_SUCCESS(e->GetFormat(k, &f)) || !IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
                        continue;
                    bool preferred = f.Format.nSamplesPerSec == 48000 && f.Format.nChannels == 2 &&
                                     f.Format.wBitsPerSample == 16;
                    if (!found || preferred)
                        format = f;
                    found = true;
                    if (preferred)
                        break;
                }
            }
            ASSERT_TRUE(found);
            WavePins pins;
            PFILE_OBJECT pin = pins.Open(session.Pdo(), format);
            const ULONG block = format.Format.nBlockAlign;
            device->CaptureOut(1 << 20);
            if (pin)
            {
                WriteAhead ahead;
                EXPECT_EQ(PlayWriteAhead(pin, format.Format.nAvgBytesPerSec, block, 10, 20, 25,
                                         NumberedStream(block), &ahead),
                          STATUS_SUCCESS);
            }
            pins.CloseAll();
            EXPECT_EQ(session.Close(), 0u);

            // The silent lead, then the stream from its first byte on. The
            // stream's first byte is 0: the lead ends at the frame boundary
            // before the first byte that is not.
            const auto &out = device->CapturedOut();
            size_t lead = 0;
            while (lead < out.size() && out[lead] == 0)
                ++lead;
            lead -= lead % block;
            EXPECT_LE(lead, (size_t)format.Format.nAvgBytesPerSec / 1000 * kLeadMs) << "a silent lead of " << lead;
            ASSERT_GE(out.size(), lead + format.Format.nAvgBytesPerSec / 10) << "a tenth of a second of the stream";
            for (size_t o = 0; lead + o < out.size(); ++o)
                ASSERT_EQ(out[lead + o], NumberedStreamByte(o, block))
                    << "stream byte " << o << " of " << out.size() - lead << " after a lead of " << lead;
        },
        options);
    EXPECT_TRUE(uactest::PassedEverySeed(run)) << run.failure;
}

INSTANTIATE_TEST_SUITE_P(Devices, FreshStart,
                         testing::Values("uac1-headset", "uac2-headset", "family-4112", "family-4112-jack",
                                         "uac1-asio"),
                         [](const testing::TestParamInfo<const char *> &i) {
                             std::string name = i.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
} // namespace
} // namespace wavetest
