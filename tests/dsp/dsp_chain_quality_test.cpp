// Conversion quality of the 30 converting rate pairs, measured from a
// double-precision FFT of the output for coherent tones (one 50 ms period,
// settling skipped), beside libsoxr's very-high-quality resampler analysed
// the same way.
#include "dsp_chain_util.h"

#include <gtest/gtest.h>
#include <soxr.h>

namespace
{
using namespace dsptest;

class DspChainQuality : public uactest::Test
{
};

constexpr double kWindow = 0.05; // seconds: every rate holds a whole number of samples, bins 20 Hz apart
constexpr double kBin = 1.0 / kWindow;

using Resampler = std::function<std::vector<float>(const std::vector<float> &)>;

Resampler Ours(ULONG in, ULONG out)
{
    return [in, out](const std::vector<float> &x) {
        Interleaved il;
        auto fin = Float(1, in), fout = Float(1, out);
        EXPECT_TRUE(il->SetFormat(&fin, &fout));
        const long frames = (long)x.size();
        Plan whole{[&](long) { return frames; }, [](long) { return 0L; }};
        return BytesFloat(
            RunInterleaved(il.get(), FloatBytes(x), 4, 4, (size_t)(frames * (double)out / in) + 16, whole));
    };
}

Resampler Soxr(ULONG in, ULONG out)
{
    return [in, out](const std::vector<float> &x) {
        soxr_error_t err = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
        soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        soxr_t s = soxr_create(in, out, 1, &err, &io, &q, &rt);
        EXPECT_TRUE(s && !err);
        std::vector<float> y((size_t)(x.size() * (double)out / in) + 64);
        size_t idone = 0, odone = 0;
        soxr_process(s, x.data(), x.size(), &idone, y.data(), y.size(), &odone);
        soxr_delete(s);
        y.resize(odone);
        return y;
    };
}

size_t Bin(double hz)
{
    return (size_t)std::lround(hz / kBin);
}

// Rounded down to whole bins.
double OnBin(double hz)
{
    return std::floor(hz / kBin) * kBin;
}

struct Tone
{
    double hz, amp, phase;
};

// Three windows of input: settling, the analysed period, and room for the
// resampler's delay. Answers the amplitudes of the second output window.
std::vector<double> Analyse(const Resampler &r, ULONG in, ULONG out, const std::vector<Tone> &tones)
{
    const size_t nIn = (size_t)(3 * kWindow * in), nOut = (size_t)(kWindow * out);
    // Every tone has a whole number of cycles per window: one period of a
    // sine serves them all.
    const size_t period = (size_t)(kWindow * in);
    std::vector<double> sine(period);
    for (size_t n = 0; n < period; n++)
        sine[n] = std::sin(2 * M_PI * n / period);
    std::vector<double> v(nIn, 0.0);
    for (auto &t : tones)
    {
        const size_t k = Bin(t.hz), offset = (size_t)std::lround(t.phase / (2 * M_PI) * period) % period;
        for (size_t n = 0; n < nIn; n++)
            v[n] += t.amp * sine[(k * n + offset) % period];
    }
    std::vector<float> x(v.begin(), v.end());
    std::vector<float> y = r(x);
    EXPECT_GE(y.size(), 2 * nOut);
    if (y.size() < 2 * nOut)
        return std::vector<double>(nOut / 2 + 1, 1.0);
    return Amplitudes(std::vector<double>(y.begin() + nOut, y.begin() + 2 * nOut));
}

struct Quality
{
    double rippleDb = 0;     // largest |gain| in dB, 20 Hz to 0.35 of the lower rate
    double minus3Hz = 0;     // first tone below -3 dB (NaN: none below the lower Nyquist)
    double imageDb = -400;   // largest other line for a tone up to 0.35 of the lower rate (or inner rate)
    double imageTopDb = NAN; // the same for tones between 0.35 of the inner and of the lower rate
    double aliasDb = -400;   // largest line below 0.35 of the lower rate from a tone above the output Nyquist
    double thdnDb = 0;       // 1 kHz at -1 dBFS, 20 Hz to 0.45 of the lower rate
};

// The lowest rate inside the chain: where the 160/147 stage interpolates
// after an integer decimation (88.2 -> 48, 176.4 -> 48, 176.4 -> 96 kHz) it
// runs below both outer rates.
double InnerRate(ULONG in, ULONG out)
{
    bool inCd = in % 44100 == 0, outCd = out % 44100 == 0;
    if (inCd && !outCd && in > out && in / 44100 > out / 48000)
        return out * 147.0 / 160.0;
    return std::min(in, out);
}

Quality Measure(const Resampler &r, ULONG in, ULONG out)
{
    Quality q;
    const double lower = std::min(in, out), inner = InnerRate(in, out);
    // Passband: one multitone of 20 Hz to 0.35 of the lower rate.
    std::vector<Tone> pass;
    for (double hz : {20.0, 100.0, 400.0, 1000.0})
        pass.push_back({hz, 0.05, 0.0});
    for (double hz = 2000; hz < 0.35 * lower; hz += 1000)
        pass.push_back({hz, 0.05, 0.0});
    pass.push_back({OnBin(0.35 * lower), 0.05, 0.0});
    for (size_t i = 0; i < pass.size(); i++)
        pass[i].phase = 0.7 * i * i;
    auto a = Analyse(r, in, out, pass);
    for (auto &t : pass)
        q.rippleDb = std::max(q.rippleDb, std::fabs(Db(a[Bin(t.hz)] / t.amp)));
    // The edge: tones 200 Hz apart from 0.35 to 0.5 of the lower rate.
    std::vector<Tone> edge;
    for (double hz = OnBin(0.35 * lower); hz < 0.5 * lower; hz += 200)
        edge.push_back({hz, 0.02, 0.9 * edge.size() * edge.size()});
    a = Analyse(r, in, out, edge);
    q.minus3Hz = NAN; // above the lower rate's Nyquist frequency
    for (auto &t : edge)
        if (Db(a[Bin(t.hz)] / t.amp) < -3.0)
        {
            q.minus3Hz = t.hz;
            break;
        }
    // Images: single tones up to 0.35 of the lower rate; every other line of
    // the whole output band counts.
    std::vector<double> fracs = {0.02, 0.1, 0.2, 0.27, 0.31, 0.35};
    if (inner < lower)
        fracs.push_back(0.35 * inner / lower);
    for (double frac : fracs)
    {
        double hz = std::max(kBin, OnBin(frac * lower));
        a = Analyse(r, in, out, {{hz, 0.5, 0.3}});
        double tone = a[Bin(hz)], worst = 0;
        for (size_t k = 1; k < a.size(); k++)
            if (k != Bin(hz))
                worst = std::max(worst, a[k]);
        if (hz <= 0.35 * inner)
            q.imageDb = std::max(q.imageDb, Db(worst / tone));
        else
            q.imageTopDb = std::isnan(q.imageTopDb) ? Db(worst / tone) : std::max(q.imageTopDb, Db(worst / tone));
    }
    // Aliases: tones between the output and the input Nyquist frequencies;
    // whatever lands below 0.35 of the lower rate, against the tone.
    if (out < in)
        for (double frac : {0.1, 0.3, 0.5, 0.7, 0.9, 0.98})
        {
            double hz = OnBin(0.5 * out + frac * 0.5 * (in - out));
            a = Analyse(r, in, out, {{hz, 0.5, 0.1}});
            double worst = 0;
            for (size_t k = 1; k <= Bin(0.35 * lower); k++)
                worst = std::max(worst, a[k]);
            q.aliasDb = std::max(q.aliasDb, Db(worst / 0.5));
        }
    // THD+N of 1 kHz at -1 dBFS.
    a = Analyse(r, in, out, {{1000.0, std::pow(10.0, -1.0 / 20), 0.0}});
    double noise = 0;
    for (size_t k = Bin(20); k <= Bin(0.45 * lower); k++)
        if (k != Bin(1000))
            noise += a[k] * a[k];
    q.thdnDb = 10 * std::log10(noise / (a[Bin(1000)] * a[Bin(1000)]));
    return q;
}

TEST_F(DspChainQuality, EveryConvertingPairBesideSoxr)
{
    printf("ripple: largest |gain| dB, 20 Hz to 0.35 of the lower rate; -3dB: first tone below it, Hz\n"
           "(nan: above the lower Nyquist); image: largest other line for\n"
           "tones up to 0.35 of the lower rate (top: tones the 160/147 stage sees above 0.35 of its own rate);\n"
           "alias: largest line below 0.35 of the lower rate from tones above the output Nyquist; THD+N of\n"
           "1 kHz at -1 dBFS, 20 Hz to 0.45 of the lower rate. All in dB against the tone.\n");
    printf("%-13s | %-52s | %-44s\n", "", "ours", "libsoxr VHQ");
    printf("%-13s | %7s %7s %7s %7s %7s %8s | %7s %7s %7s %7s %8s\n", "pair (kHz)", "ripple", "-3dB", "image", "top",
           "alias", "THD+N", "ripple", "-3dB", "image", "alias", "THD+N");
    for (ULONG in : kRates)
        for (ULONG out : kRates)
        {
            if (in == out)
                continue;
            SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
            Quality o = Measure(Ours(in, out), in, out), s = Measure(Soxr(in, out), in, out);
            char pair[32];
            snprintf(pair, sizeof(pair), "%.1f->%.1f", in / 1000.0, out / 1000.0);
            auto alias = [&](double v) { return out < in ? v : NAN; };
            printf("%-13s | %7.3f %7.0f %7.1f %7.1f %7.1f %8.1f | %7.4f %7.0f %7.1f %7.1f %8.1f\n", pair, o.rippleDb,
                   o.minus3Hz, o.imageDb, o.imageTopDb, alias(o.aliasDb), o.thdnDb, s.rippleDb, s.minus3Hz,
                   std::max(s.imageDb, std::isnan(s.imageTopDb) ? -400.0 : s.imageTopDb), alias(s.aliasDb), s.thdnDb);
            EXPECT_LE(o.rippleDb, 0.2);
            EXPECT_LE(o.imageDb, -60.0);
            // Above 0.35 of its own rate the 160/147 interpolator's fixed
            // kernel leaves images of about -45 dB (its transition band).
            if (!std::isnan(o.imageTopDb))
                EXPECT_LE(o.imageTopDb, -40.0);
            EXPECT_LE(o.aliasDb, -60.0);
            EXPECT_LE(o.thdnDb, -85.0);
            if (!std::isnan(o.minus3Hz))
                EXPECT_GT(o.minus3Hz, 0.35 * std::min(in, out));
            // The analysis itself is far below every limit above.
            EXPECT_LE(s.rippleDb, 0.01);
            EXPECT_LE(s.thdnDb, -120.0);
        }
}
} // namespace
