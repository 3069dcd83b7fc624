// The host's format conversion (what uacsim play does to a file the device
// does not take), measured against oracles written here: a double-precision
// FFT for the tone's frequency and THD+N, the statistics of TPDF dither, the
// usual mix coefficients, and the choice of the nearest device format.
#include "support/verifier_check.h"
#include "testbed/host/format_convert.h"
#include "support/spectrum.h"

#include <cmath>
#include <complex>
#include <numeric>

using host::AudioFormat;

namespace
{
using spectrum::Measure;
using spectrum::Measured;

// Little-endian samples of the format as values in [-1, 1).
std::vector<double> Unpack(const AudioFormat &f, const std::vector<uint8_t> &bytes)
{
    std::vector<double> out(bytes.size() / f.container);
    for (size_t i = 0; i < out.size(); ++i)
    {
        const uint8_t *p = bytes.data() + i * f.container;
        if (f.isFloat)
        {
            float v;
            memcpy(&v, p, 4);
            out[i] = v;
            continue;
        }
        int64_t v = 0;
        for (uint32_t k = 0; k < f.container; ++k)
            v |= (int64_t)p[k] << (8 * k);
        if (v >= (int64_t)1 << (8 * f.container - 1))
            v -= (int64_t)1 << (8 * f.container);
        out[i] = (double)v / std::pow(2.0, 8 * f.container - 1);
    }
    return out;
}

AudioFormat Pcm(uint32_t rate, uint32_t channels, uint32_t bits, uint32_t container = 0)
{
    AudioFormat f;
    f.rate = rate;
    f.channels = channels;
    f.bits = bits;
    f.container = container ? container : (bits + 7) / 8;
    return f;
}

AudioFormat Float(uint32_t rate, uint32_t channels)
{
    AudioFormat f = Pcm(rate, channels, 32);
    f.isFloat = true;
    return f;
}
} // namespace

TEST(HostConversion, A44kToneArrivesAt997HzWithTheNoiseOfTheTargetWidth)
{
    // A -1 dBFS 997 Hz stereo tone of 1.5 s at 44.1 kHz, as a float file holds it.
    const double amplitude = std::pow(10.0, -1 / 20.0);
    const size_t inFrames = 44100 * 3 / 2;
    std::vector<double> in(inFrames * 2);
    for (size_t i = 0; i < inFrames; ++i)
        in[2 * i] = in[2 * i + 1] = amplitude * std::sin(2 * M_PI * 997.0 * (double)i / 44100.0);

    struct Case
    {
        AudioFormat to;
        double minimumDb;
    } cases[] = {
        {Pcm(48000, 2, 24), 110},    // 24 bits in 3 bytes
        {Pcm(48000, 2, 24, 4), 110}, // 24 bits in 4 bytes
        {Pcm(48000, 2, 16), 90},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.to.Text());
        host::FormatConverter converter(Float(44100, 2), c.to);
        ASSERT_EQ(converter.Error(), "");
        std::vector<uint8_t> bytes;
        // In uneven pieces, as a reader hands them over.
        for (size_t at = 0; at < inFrames;)
        {
            size_t n = std::min<size_t>(inFrames - at, 1000 + at % 777);
            converter.Convert(in.data() + 2 * at, n, &bytes);
            at += n;
        }
        converter.Flush(&bytes);
        auto out = Unpack(c.to, bytes);
        // The whole length comes out: 1.5 s at 48 kHz.
        EXPECT_NEAR((double)out.size() / 2, 72000.0, 2.0);
        // One second (exactly 997 cycles) from 0.2 s on, each channel.
        ASSERT_GE(out.size() / 2, 9600u + 48000u);
        for (size_t channel = 0; channel < 2; ++channel)
        {
            Measured m = Measure(out, 2, channel, 9600, 48000, 48000.0);
            EXPECT_EQ(m.peakHz, 997.0);
            EXPECT_GE(m.thdnDb, c.minimumDb) << "channel " << channel;
        }
        if (c.to.container == 4)
            for (size_t i = 0; i < bytes.size(); i += 4)
                ASSERT_EQ(bytes[i], 0) << "the low byte of a 24-bit sample in 4 bytes";
        // The converter says what it did.
        ASSERT_EQ(converter.Steps().size(), 2u);
        EXPECT_NE(converter.Steps()[0].find("44100 -> 48000"), std::string::npos);
        EXPECT_NE(converter.Steps()[1].find("TPDF"), std::string::npos);
    }
}

TEST(HostConversion, EqualFormatsAndWiderTargetsPassBitExact)
{
    // Pseudo-random full-range samples of the source width.
    struct Case
    {
        AudioFormat from, to;
    } cases[] = {
        {Pcm(48000, 2, 16), Pcm(48000, 2, 16)}, {Pcm(48000, 2, 24, 4), Pcm(48000, 2, 24, 4)},
        {Pcm(44100, 1, 8), Pcm(44100, 1, 8)},   {Pcm(48000, 2, 16), Pcm(48000, 2, 24)}, // 16 -> 24: shifted, no dither
        {Pcm(48000, 2, 24), Pcm(48000, 2, 32)},
    };
    uint32_t seed = 12345;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.from.Text() + " -> " + c.to.Text());
        host::FormatConverter converter(c.from, c.to);
        ASSERT_EQ(converter.Error(), "");
        const size_t n = 5000;
        std::vector<int64_t> values(n * c.from.channels);
        std::vector<double> in(values.size());
        int64_t half = (int64_t)1 << (c.from.bits - 1);
        for (size_t i = 0; i < values.size(); ++i)
        {
            seed = seed * 1664525u + 1013904223u;
            values[i] = (int64_t)(seed % (uint32_t)(2 * half)) - half;
            if (i < 2)
                values[i] = i ? half - 1 : -half; // both ends of the range
            in[i] = (double)values[i] / (double)half;
        }
        std::vector<uint8_t> bytes;
        converter.Convert(in.data(), n, &bytes);
        ASSERT_EQ(bytes.size(), values.size() * c.to.container);
        size_t wrong = 0;
        for (size_t i = 0; i < values.size(); ++i)
        {
            // The oracle: the value shifted into the target's valid bits and container.
            uint64_t expect = (uint64_t)(values[i] << (c.to.bits - c.from.bits)) << (8 * c.to.container - c.to.bits);
            if (c.to.container == 1)
                expect = (uint64_t)(values[i] + 128);
            for (uint32_t k = 0; k < c.to.container; ++k)
                wrong += bytes[i * c.to.container + k] != (uint8_t)(expect >> (8 * k));
        }
        EXPECT_EQ(wrong, 0u);
        bool same = c.from == c.to;
        EXPECT_EQ(converter.Steps().empty(), same);
    }
}

TEST(HostConversion, TpdfDitherIsUnbiasedWithAQuarterStepOfNoise)
{
    // Rounding a value x with TPDF dither (two uniform steps added): the mean
    // of the result is x, the error's variance 1/12 + 2/12 = 1/4 step squared,
    // and the result lies within 1.5 steps of x; for x on a step, the
    // neighbours +-1 come out with probability 1/8 each.
    const int kDraws = 400000;
    for (double x : {0.0, 0.25, 0.5, -0.75, 100.3})
    {
        SCOPED_TRACE(x);
        host::Quantizer q(16, true, 7);
        double sum = 0, sumSquares = 0, lag = 0, previous = 0;
        int plusOne = 0, minusOne = 0, far = 0;
        for (int i = 0; i < kDraws; ++i)
        {
            double e = (double)q(x / 32768.0) - x;
            sum += e;
            sumSquares += e * e;
            lag += e * previous;
            previous = e;
            far += std::fabs(e) > 1.5 + 1e-9;
            if (x == 0.0)
            {
                plusOne += e == 1.0;
                minusOne += e == -1.0;
            }
        }
        double mean = sum / kDraws;
        double variance = sumSquares / kDraws - mean * mean;
        EXPECT_NEAR(mean, 0.0, 0.005);
        EXPECT_NEAR(variance, 0.25, 0.005);
        EXPECT_NEAR(lag / kDraws, 0.0, 0.005); // successive errors uncorrelated
        EXPECT_EQ(far, 0);
        if (x == 0.0)
        {
            EXPECT_NEAR(plusOne / (double)kDraws, 0.125, 0.003);
            EXPECT_NEAR(minusOne / (double)kDraws, 0.125, 0.003);
        }
    }
    // Without dither a value rounds to the nearest step, and both ends clip.
    host::Quantizer plain(16, false);
    EXPECT_EQ(plain(0.3 / 32768), 0);
    EXPECT_EQ(plain(0.7 / 32768), 1);
    EXPECT_EQ(plain(1.0), 32767);
    EXPECT_EQ(plain(-1.5), -32768);
    // Dither is used when, and only when, the width shrinks.
    EXPECT_NE(host::FormatConverter(Pcm(48000, 2, 24), Pcm(48000, 2, 16)).Steps().back().find("TPDF"),
              std::string::npos);
    EXPECT_EQ(host::FormatConverter(Pcm(48000, 2, 16), Pcm(48000, 2, 24)).Steps().back().find("TPDF"),
              std::string::npos);
}

TEST(HostConversion, ChannelsMixByTheUsualCoefficients)
{
    // An impulse on each input channel in turn; the output frame is that
    // channel's column of the mix. h = -3 dB; a row summing past 1 is scaled
    // down by its sum.
    const double h = std::sqrt(0.5);
    const double s51 = 1 + 2 * h; // FL + FC + BL into the left
    const double s71 = 1 + 3 * h; // FL + FC + BL + SL
    const double sQuad = 1 + h;   // FL + BL
    struct Case
    {
        uint32_t in, out;
        std::vector<std::vector<double>> columns; // per input channel, the output frame
    };
    // More than eight channels without a mask: the first eight as 7.1, each
    // further one into both sides at -3 dB; the left row then sums
    // FL + FC + BL + SL + h per further channel.
    auto wide = [&](uint32_t in) {
        const double s = 1 + 3 * h + (in - 8) * h;
        Case c{in, 2, {{1 / s, 0}, {0, 1 / s}, {h / s, h / s}, {0, 0}, {h / s, 0}, {0, h / s}, {h / s, 0}, {0, h / s}}};
        c.columns.resize(in, {h / s, h / s});
        return c;
    };
    // Into one channel: the pair's mean.
    auto mono = [](Case c) {
        c.out = 1;
        for (auto &column : c.columns)
            column = {(column[0] + column[1]) / 2};
        return c;
    };
    const Case cases[] = {
        wide(9),
        wide(16),
        wide(64),
        mono(wide(16)),
        {1, 2, {{1, 1}}},                                 // mono to both
        {1, 6, {{1, 1, 0, 0, 0, 0}}},                     // mono to the front pair
        {2, 1, {{0.5}, {0.5}}},                           // the pair's mean
        {2, 6, {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}}}, // stereo to the first pair
        {6, 2, {{1 / s51, 0}, {0, 1 / s51}, {h / s51, h / s51}, {0, 0}, {h / s51, 0}, {0, h / s51}}},
        {8,
         2,
         {{1 / s71, 0},
          {0, 1 / s71},
          {h / s71, h / s71},
          {0, 0},
          {h / s71, 0},
          {0, h / s71},
          {h / s71, 0},
          {0, h / s71}}},
        {4, 2, {{1 / sQuad, 0}, {0, 1 / sQuad}, {h / sQuad, 0}, {0, h / sQuad}}},
        {6, 1, {{0.5 / s51}, {0.5 / s51}, {h / s51}, {0}, {0.5 * h / s51}, {0.5 * h / s51}}},
        // 5.1 into 7.1: each speaker to itself, the side pair silent.
        {6,
         8,
         {{1, 0, 0, 0, 0, 0, 0, 0},
          {0, 1, 0, 0, 0, 0, 0, 0},
          {0, 0, 1, 0, 0, 0, 0, 0},
          {0, 0, 0, 1, 0, 0, 0, 0},
          {0, 0, 0, 0, 1, 0, 0, 0},
          {0, 0, 0, 0, 0, 1, 0, 0}}},
        // Quad into 5.1: the back pair keeps its place.
        {4, 6, {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        AudioFormat to = Float(48000, c.out);
        host::FormatConverter converter(Float(48000, c.in), to);
        ASSERT_EQ(converter.Error(), "");
        ASSERT_EQ(converter.Steps().size(), 1u);
        for (uint32_t ch = 0; ch < c.in; ++ch)
        {
            std::vector<double> frame(c.in, 0.0);
            frame[ch] = 0.5;
            std::vector<uint8_t> bytes;
            converter.Convert(frame.data(), 1, &bytes);
            auto out = Unpack(to, bytes);
            ASSERT_EQ(out.size(), c.out);
            for (uint32_t o = 0; o < c.out; ++o)
                EXPECT_NEAR(out[o], 0.5 * c.columns[ch][o], 1e-7) << "input " << ch << " output " << o;
        }
    }
}

TEST(HostConversion, TheNearestDeviceFormatIsTheSameRateThenMoreBitsThenChannels)
{
    std::vector<AudioFormat> offered = {
        Pcm(44100, 2, 16), Pcm(48000, 2, 16), Pcm(48000, 2, 24, 4), Pcm(96000, 2, 24, 4), Pcm(48000, 6, 16),
    };
    struct Case
    {
        AudioFormat file;
        int expect;
    } cases[] = {
        {Pcm(48000, 2, 16), 1},  // offered as it is
        {Pcm(48000, 2, 24), 2},  // the 24-bit setting, in its 4-byte container
        {Float(48000, 2), 2},    // no more bits than 32: the most below
        {Pcm(48000, 2, 8), 1},   // more bits: the fewest more
        {Pcm(44100, 2, 24), 0},  // the same rate before more bits
        {Pcm(44100, 1, 16), 0},  // more channels
        {Pcm(48000, 1, 16), 1},  // more channels: the fewest more
        {Pcm(48000, 8, 16), 4},  // fewer channels: the most below
        {Pcm(32000, 2, 16), 0},  // no equal rate: the nearest higher one
        {Pcm(88200, 2, 24), 3},  // the nearest higher one before any lower one
        {Pcm(192000, 2, 24), 3}, // nothing higher: the nearest lower
        {Pcm(48000, 6, 24), 2},  // the same bits before the channel count
    };
    for (const Case &c : cases)
        EXPECT_EQ(host::NearestFormat(offered, c.file), c.expect) << c.file.Text();
    EXPECT_EQ(host::NearestFormat({}, Pcm(48000, 2, 16)), -1);
}
