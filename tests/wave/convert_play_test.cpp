// A file the device does not take, converted on the host's side as a system
// audio engine does it before the pin: the host picks the device format
// nearest the file's, converts the rate and the width, and plays the result
// through the wave filter; the device's OUT endpoint is measured against the
// tone the test wrote.
#include "support/spectrum.h"
#include "testbed/host/format_convert.h"
#include "wave/wave_fixture.h"

#include <cmath>

namespace wavetest
{
namespace
{
struct ConvertCase
{
    const char *name;
    uint32_t fileBits; // the file's width (its samples rounded to it)
    USHORT deviceBits; // the device format the host must pick
    double minimumDb;  // THD+N at least this far below the tone
};

void PrintTo(const ConvertCase &c, std::ostream *os)
{
    *os << c.name;
}

class WaveConvertPlay : public WaveFixture, public testing::WithParamInterface<ConvertCase>
{
};

host::AudioFormat HostFormat(const WAVEFORMATEXTENSIBLE &w)
{
    host::AudioFormat a;
    a.rate = w.Format.nSamplesPerSec;
    a.channels = w.Format.nChannels;
    a.container = w.Format.nBlockAlign / w.Format.nChannels;
    a.bits = w.Samples.wValidBitsPerSample;
    a.mask = w.dwChannelMask;
    return a;
}

// A 44.1 kHz file of a -1 dBFS 997 Hz stereo tone on a device that plays
// 48 kHz only: the host converts it, the device takes 15 ms of silence and
// then the converted stream byte for byte, and in what it took the tone is
// at 997 Hz and -1 dBFS with noise and distortion at least 110 dB below it
// in the 24-bit format and 90 dB in the 16-bit one (a double-precision FFT
// over one second, 997 whole cycles).
TEST_P(WaveConvertPlay, A44kFileReachesA48kDeviceAsTheSameTone)
{
    const ConvertCase &c = GetParam();
    renderFormats = {{PcmFormat(2, 48000, 16), 1}, {PcmFormat(2, 48000, 24), 2}};
    Bring(WaveUac1Definition());

    // The host's choice among the engine's formats.
    host::AudioFormat file;
    file.rate = 44100;
    file.channels = 2;
    file.bits = c.fileBits;
    file.container = c.fileBits / 8;
    std::vector<host::AudioFormat> offered;
    for (auto &f : renderFormats)
        offered.push_back(HostFormat(f.first));
    int pick = host::NearestFormat(offered, file);
    ASSERT_GE(pick, 0);
    const WAVEFORMATEXTENSIBLE deviceFormat = renderFormats[(size_t)pick].first;
    USHORT validBits = deviceFormat.Samples.wValidBitsPerSample;
    ASSERT_EQ(validBits, c.deviceBits);
    host::AudioFormat target = offered[(size_t)pick];

    // Two seconds of the file, each sample rounded to the file's width.
    const double amplitude = std::pow(10.0, -1 / 20.0);
    const double scale = std::ldexp(1.0, (int)c.fileBits - 1);
    const size_t fileFrames = 2 * 44100;
    std::vector<double> samples(2 * fileFrames);
    for (size_t i = 0; i < fileFrames; ++i)
        samples[2 * i] = samples[2 * i + 1] =
            std::nearbyint(scale * amplitude * std::sin(2 * M_PI * 997.0 * (double)i / 44100.0)) / scale;
    host::FormatConverter converter(file, target);
    ASSERT_EQ(converter.Error(), "");
    std::vector<uint8_t> converted;
    converter.Convert(samples.data(), fileFrames, &converted);
    converter.Flush(&converted);

    ULONG block = target.BlockAlign();
    device->CaptureOut(converted.size() + 48000u * block);
    PFILE_OBJECT pin = OpenPin(OpenWaveFilter(false), deviceFormat);
    ASSERT_NE(pin, nullptr);
    host::WaveEngine engine(pin, true, deviceFormat.Format.nAvgBytesPerSec);
    engine.SetWriteAhead(3);
    ASSERT_EQ(engine.Run(10, 220,
                         [&](ULONGLONG o, uint8_t *bytes, ULONG count) {
                             for (ULONG i = 0; i < count; ++i)
                                 bytes[i] = o + i < converted.size() ? converted[(size_t)(o + i)] : 0;
                         }),
              STATUS_SUCCESS);
    EXPECT_EQ(engine.Result().stalls, 0u);
    EXPECT_EQ(engine.Result().jumps, 0u);

    const auto &out = device->CapturedOut();
    const size_t lead = 48 * block * 15;
    ASSERT_GE(out.size(), lead + converted.size());
    for (size_t i = 0; i < lead; ++i)
        ASSERT_EQ(out[i], 0) << "lead byte " << i;
    for (size_t i = 0; i < converted.size(); ++i)
        ASSERT_EQ(out[lead + i], converted[i]) << "stream byte " << i;

    // One second from 0.3 s on, each channel, as the device took it.
    size_t frames = (out.size() - lead) / block;
    ASSERT_GE(frames, 14400u + 48000u);
    std::vector<double> received(frames * 2);
    for (size_t i = 0; i < received.size(); ++i)
        received[i] = host::UnpackSample(target, out.data() + lead + i * target.container);
    for (size_t channel = 0; channel < 2; ++channel)
    {
        spectrum::Measured m = spectrum::Measure(received, 2, channel, 14400, 48000, 48000.0);
        EXPECT_EQ(m.peakHz, 997.0) << "channel " << channel;
        EXPECT_NEAR(m.amplitude, amplitude, 0.001) << "channel " << channel;
        EXPECT_GE(m.thdnDb, c.minimumDb) << "channel " << channel;
        printf("%u-bit file on a %u-bit device, channel %zu: THD+N %.1f dB below the tone\n", c.fileBits, c.deviceBits,
               channel, m.thdnDb);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, WaveConvertPlay,
                         testing::Values(ConvertCase{"File24OnDevice24", 24, 24, 110},
                                         ConvertCase{"File16OnDevice16", 16, 16, 90}),
                         [](const testing::TestParamInfo<ConvertCase> &i) { return std::string(i.param.name); });
} // namespace
} // namespace wavetest
