// Block engine of the headphone virtualiser: the IIR section against its
// difference equation, the zero-phase filter against the Butterworth design,
// the resampling rows against the bilinear Butterworth, the framing, and the
// delay of an impulse through the whole module at 44.1 and 48 kHz.
#include "dsp_test_util.h"

#include <complex>

using namespace dsptest;

namespace
{
typedef std::vector<double> Sig;

// Third-order Butterworth low-pass by the bilinear transform, -3 dB at wn of
// the Nyquist frequency: b and a (a[0] = 1).
void Butterworth3(double wn, double b[4], double a[4])
{
    const double K = std::tan(M_PI * wn / 2);
    // (s + 1)(s^2 + s + 1) with s = (1 - z^-1) / (K (1 + z^-1)), times K^3 (1 + z^-1)^3.
    const double p1[2] = {1 + K, K - 1};                                 // (1 - z) + K (1 + z)
    const double p2[3] = {1 + K + K * K, -2 + 2 * K * K, 1 - K + K * K}; // (1-z)^2 + K(1-z^2) + K^2(1+z)^2
    double den[4] = {p1[0] * p2[0], p1[0] * p2[1] + p1[1] * p2[0], p1[0] * p2[2] + p1[1] * p2[1], p1[1] * p2[2]};
    const double num[4] = {1, 3, 3, 1};
    for (int i = 0; i < 4; i++)
    {
        b[i] = K * K * K * num[i] / den[0];
        a[i] = den[i] / den[0];
    }
}

Sig DifferenceEquation(const float *bf, const float *af, const Sig &x)
{
    Sig y(x.size());
    for (size_t n = 0; n < x.size(); n++)
    {
        double acc = 0;
        for (int k = 0; k < 4; k++)
            if (n >= (size_t)k)
                acc += (double)bf[k] * x[n - k];
        for (int k = 1; k < 4; k++)
            if (n >= (size_t)k)
                acc -= (double)af[k] * y[n - k];
        y[n] = acc;
    }
    return y;
}

// Forward-backward filtering of the whole signal (an ideal zero-phase filter).
Sig ZeroPhase(const float *b, const float *a, const Sig &x)
{
    Sig f = DifferenceEquation(b, a, x);
    std::reverse(f.begin(), f.end());
    Sig g = DifferenceEquation(b, a, f);
    std::reverse(g.begin(), g.end());
    return g;
}

double PowerResponse(const float *b, const float *a, double w)
{
    std::complex<double> nb, na;
    for (int k = 0; k < 4; k++)
    {
        nb += (double)b[k] * std::polar(1.0, -w * k);
        na += (double)a[k] * std::polar(1.0, -w * k);
    }
    return std::norm(nb / na);
}

// A block processing that passes inputs 0 and 1 through: the framing and
// resampling of the engine on their own.
class PassThroughApp final : public CQrvAudioApp
{
  public:
    PassThroughApp()
    {
    }
    ~PassThroughApp()
    {
    }
    void ProcessBlock(float *const *ppOut, LONG, float *const *ppIn, LONG lInCount, LONG lLength) override
    {
        for (int c = 0; c < 2; c++)
            for (LONG i = 0; i < lLength; i++)
                ppOut[c][i] = c < lInCount ? ppIn[c][i] : 0.0f;
        blocks++;
    }
    void Reset() override
    {
    }
    int blocks = 0;
};

class EngineTest : public DspTest
{
};
} // namespace

TEST_F(EngineTest, ResamplingRowsAreTheBilinearButterworth)
{
    for (int f = 1; f <= 3; f++)
    {
        double b[4], a[4];
        Butterworth3(1.0 / (f + 1), b, a);
        for (int i = 0; i < 4; i++)
        {
            EXPECT_NEAR(g_QrvSrcFilters[f - 1][0][i], b[i], 6e-7 * std::fabs(b[i]) + 1e-12) << "factor " << f;
            EXPECT_NEAR(g_QrvSrcFilters[f - 1][1][i], a[i], 6e-7 * std::fabs(a[i]) + 1e-12) << "factor " << f;
        }
    }
}

TEST_F(EngineTest, IirSectionFollowsItsDifferenceEquation)
{
    auto xf = RandomVector(3000, 1.0f, 4);
    Sig x(xf.begin(), xf.end());
    for (int f = 0; f < 3; f++)
    {
        const float *b = g_QrvSrcFilters[f][0], *a = g_QrvSrcFilters[f][1];
        CIir iir = {};
        iir.Set(b, 4, a, 4);
        std::vector<float> y(xf.size());
        // In pieces, out of place and in place.
        iir.Process(y.data(), xf.data(), 1000);
        std::vector<float> rest(xf.begin() + 1000, xf.end());
        iir.Process(NULL, rest.data(), 2000);
        std::copy(rest.begin(), rest.end(), y.begin() + 1000);
        // Single-precision recursion: 1e-5 relative, with a floor of 5 % of the
        // peak where the output crosses zero.
        Sig ref = DifferenceEquation(b, a, x);
        double peak = 0;
        for (double v : ref)
            peak = std::max(peak, std::fabs(v));
        for (size_t n = 0; n < y.size(); n++)
            ASSERT_NEAR(y[n], ref[n], 1e-5 * std::max(std::fabs(ref[n]), 0.05 * peak))
                << "factor " << f + 1 << " n " << n;
        iir.Clear();
        std::vector<float> again(xf.begin(), xf.begin() + 10);
        iir.Process(NULL, again.data(), 10);
        EXPECT_NEAR(again[5], ref[5], 1e-6); // cleared: starts over
    }
}

// Sections and zero-phase filters run side by side give each lane exactly
// what it gives alone, block after block.
TEST_F(EngineTest, LanesGiveEachChannelItsOwnResult)
{
    for (int f = 0; f < 3; f++)
        for (LONG lanes = 1; lanes <= QRV_LANES; lanes++)
        {
            const float *b = g_QrvSrcFilters[f][0], *a = g_QrvSrcFilters[f][1];
            std::vector<CLinearPhaseIir *> single(lanes), together(lanes);
            for (LONG l = 0; l < lanes; l++)
            {
                single[l] = new (NonPagedPool, QRV_POOL_TAG) CLinearPhaseIir();
                together[l] = new (NonPagedPool, QRV_POOL_TAG) CLinearPhaseIir();
                single[l]->SetCoefficients(b, 4, a, 4);
                together[l]->SetCoefficients(b, 4, a, 4);
            }
            for (int blk = 0; blk < 5; blk++)
            {
                const LONG len = blk % 2 ? 1024 : 333;
                std::vector<std::vector<float>> in(lanes), o1(lanes, std::vector<float>(len)),
                    o2(lanes, std::vector<float>(len));
                float *outs[QRV_LANES];
                const float *ins[QRV_LANES];
                for (LONG l = 0; l < lanes; l++)
                {
                    in[l] = RandomVector(len, 1.0f, 100 * blk + l);
                    single[l]->Process(o1[l].data(), in[l].data(), len);
                    outs[l] = o2[l].data();
                    ins[l] = in[l].data();
                }
                CLinearPhaseIir::ProcessLanes(together.data(), lanes, outs, ins, len);
                for (LONG l = 0; l < lanes; l++)
                    for (LONG i = 0; i < len; i++)
                        ASSERT_EQ(Bits(o1[l][i]), Bits(o2[l][i])) << "factor " << f + 1 << " lanes " << lanes;
            }
            for (LONG l = 0; l < lanes; l++)
            {
                ExFreePool(single[l]);
                ExFreePool(together[l]);
            }
        }
}

// Impulse at sample 0 of a block: the response is centred 64 samples later,
// symmetric, and its spectrum is |H|^2 of the filter.
TEST_F(EngineTest, LinearPhaseFilterIsZeroPhase64SamplesLate)
{
    for (int f = 0; f < 3; f++)
    {
        SCOPED_TRACE(f + 1);
        const float *b = g_QrvSrcFilters[f][0], *a = g_QrvSrcFilters[f][1];
        auto *lp = new (NonPagedPool, QRV_POOL_TAG) CLinearPhaseIir();
        lp->SetCoefficients(b, 4, a, 4);
        std::vector<float> in(256, 0.0f), out(256), response;
        lp->Process(out.data(), in.data(), 256); // a silent block first
        in[0] = 1.0f;
        for (int blk = 0; blk < 4; blk++)
        {
            lp->Process(out.data(), in.data(), 256);
            response.insert(response.end(), out.begin(), out.end());
            in[0] = 0.0f;
        }
        // response[i] is the output at time i - 64 relative to the impulse.
        for (int k = 1; k < 64; k++)
            EXPECT_NEAR(response[64 + k], response[64 - k], 1e-6) << k;
        int peak = 0;
        for (int i = 0; i < (int)response.size(); i++)
            if (std::fabs(response[i]) > std::fabs(response[peak]))
                peak = i;
        EXPECT_EQ(peak, 64);
        for (double w : {0.0, 0.1, 0.5, 1.0, 1.5, 2.0, 3.0})
        {
            double re = 0, im = 0;
            for (int i = 0; i < (int)response.size(); i++)
            {
                re += response[i] * std::cos(w * (i - 64));
                im -= response[i] * std::sin(w * (i - 64));
            }
            EXPECT_NEAR(re, PowerResponse(b, a, w), 1e-5) << "w " << w;
            EXPECT_NEAR(im, 0.0, 1e-5) << "w " << w;
        }
        lp->~CLinearPhaseIir();
        ExFreePool(lp);
    }
}

TEST_F(EngineTest, FramingHasOneBlockOfLatency)
{
    // 44.1 kHz: 512 in, 512 of silence out; the next 512 are the first block.
    auto *app = new (NonPagedPool, QRV_POOL_TAG) PassThroughApp();
    ASSERT_EQ(app->Init(44100, 2, 2), 1);
    auto x = RandomVector(1024, 0.5f, 8);
    std::vector<float> l(x), r(x);
    float *ch[2] = {l.data(), r.data()};
    EXPECT_EQ(app->Process(ch, 2, ch, 2, 512), 1);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(l[i], 0.0f);
    float *ch2[2] = {l.data() + 512, r.data() + 512};
    EXPECT_EQ(app->Process(ch2, 2, ch2, 2, 512), 1);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(l[512 + i], x[i] + QRV_ANTI_DENORMAL) << i; // in place, with the anti-denormal offset
    delete app;

    // 48 kHz: 300 + 300 frames give 0 and then 1 block, the phase ends at 88.
    app = new (NonPagedPool, QRV_POOL_TAG) PassThroughApp();
    ASSERT_EQ(app->Init(48000, 8, 8), 1);
    EXPECT_EQ(app->GetSrcDirection(), 1);
    EXPECT_EQ(app->GetSrcFactor(), 1);
    EXPECT_EQ(app->GetRealDataLen(), 512);
    std::vector<std::vector<float>> bufs(8, std::vector<float>(300, 0.25f));
    float *p8[8];
    for (int c = 0; c < 8; c++)
        p8[c] = bufs[c].data();
    EXPECT_EQ(app->Process(p8, 2, p8, 8, 300), 0);
    EXPECT_EQ(app->blocks, 0);
    EXPECT_EQ(app->Process(p8, 2, p8, 8, 300), 1);
    EXPECT_EQ(app->blocks, 1);
    EXPECT_EQ(app->GetBlockPhase(), 88);
    for (int c = 2; c < 8; c++)
        EXPECT_EQ(bufs[c], std::vector<float>(300, 0.25f)); // only two outputs are written
    delete app;
}

// Constant and a sine below the cut-off come back through both conversions
// (factor 1 and 2, up and down), late by one block plus two filter overlaps.
TEST_F(EngineTest, RateConversionKeepsSignalsBelowTheCutoff)
{
    struct Case
    {
        LONG rate, dir, factor, delay;
    };
    const Case cases[] = {{48000, 1, 1, 512 + 128},
                          {96000, 1, 2, 1024 + 128},
                          {88200, 1, 2, 1024 + 128},
                          {32000, -1, 1, 512 + 128},
                          {22050, -1, 2, 256 + 64}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.rate);
        auto *app = new (NonPagedPool, QRV_POOL_TAG) PassThroughApp();
        ASSERT_EQ(app->Init(c.rate, 2, 2), 1);
        EXPECT_EQ(app->GetSrcDirection(), c.dir);
        EXPECT_EQ(app->GetSrcFactor(), c.factor);
        const int n = 8 * app->GetRealDataLen();
        std::vector<float> l(n), r(n);
        for (int i = 0; i < n; i++)
        {
            l[i] = 0.5f;
            r[i] = 0.4f * (float)std::sin(2 * M_PI * 700.0 * i / c.rate);
        }
        auto r0 = r;
        float *ch[2] = {l.data(), r.data()};
        app->Process(ch, 2, ch, 2, n);
        for (int i = n / 2; i < n; i++)
        {
            ASSERT_NEAR(l[i], 0.5f, 2e-3) << i;
            ASSERT_NEAR(r[i], r0[i - c.delay], 2e-3) << i;
        }
        delete app;
    }
}

// Rates outside the engine's limits, no inputs, or a failed set-up: no core.
TEST_F(EngineTest, RatesOutsideTheLimitsGiveNoCore)
{
    for (LONG rate : {0L, -44100L, 11025L, 14700L, 132300L, 176400L, 192000L})
    {
        auto *app = new (NonPagedPool, QRV_POOL_TAG) PassThroughApp();
        EXPECT_EQ(app->Init(rate, 2, 2), 0) << rate;
        std::vector<float> l(2048, 0.3f);
        float *ch[2] = {l.data(), l.data()};
        EXPECT_EQ(app->Process(ch, 2, ch, 2, 2048), 0);
        EXPECT_EQ(l[0], 0.3f);
        EXPECT_EQ(app->blocks, 0);
        delete app;
    }
    auto *app = new (NonPagedPool, QRV_POOL_TAG) PassThroughApp();
    EXPECT_EQ(app->Init(44100, 0, 2), 0);
    EXPECT_EQ(app->Init(44100, 12, 2), 1); // more than 8: 8 are processed
    delete app;
}

// The whole module: an impulse on channel 0 comes out 512 + 255 samples late
// at 44.1 kHz as twice the head filters; at 48 kHz it is low-passed twice by
// the zero-phase filter and 512 + 64 + 255 + 64 samples late.
TEST_F(EngineTest, ImpulseThroughTheModuleAt44And48kHz)
{
    for (ULONG rate : {44100u, 48000u})
    {
        SCOPED_TRACE(rate);
        auto *fx = new (NonPagedPool, QRV_EFFECT_POOL_TAG) CQrvEffect();
        ASSERT_NE(fx->GetCore(), nullptr);
        WAVEFORMATEX fmt = FloatFormat(8, rate).Format;
        ASSERT_EQ(fx->Reinit(&fmt), 1);
        fx->SetEnable(1);
        CHeadphoneFir *fir = fx->GetCore()->GetFir();
        EXPECT_EQ(fir->GetRoomType(), 1); // construction defaults: room type 1, code 29
        EXPECT_EQ(fir->GetAngleCode(), 29);
        const int frames = 512 * 12;
        std::vector<std::vector<float>> ch(8, std::vector<float>(frames, 0.0f));
        ch[0][0] = 1.0f;
        float *p[8];
        for (int c = 0; c < 8; c++)
            p[c] = ch[c].data();
        for (int pos = 0; pos < frames; pos += 480)
        {
            float *q[8];
            for (int c = 0; c < 8; c++)
                q[c] = p[c] + pos;
            fx->Process(q, std::min(480, frames - pos));
        }
        // Ideal output: twice head filter e then the tail from 1024.
        const float *head[2] = {g_HrirHeads[0][2][0], g_HrirHeads[0][2][1]};
        const HrirTail &tail = g_HrirTails[0];
        for (int e = 0; e < 2; e++)
        {
            Sig ideal(frames + 400, 0.0);
            const size_t at = 200; // margin for the zero-phase filter's pre-response
            for (int n = 0; n < HRIR_HEAD_LEN; n++)
                ideal[at + n] = 2.0 * head[e][n];
            for (ULONG n = 0; n < tail.ulLength && at + HRIR_HEAD_LEN + n < ideal.size(); n++)
                ideal[at + HRIR_HEAD_LEN + n] = 2.0 * tail.pData[e * tail.ulLength + n];
            int delay = 512 + 255;
            if (rate == 48000)
            {
                ideal = ZeroPhase(g_QrvSrcFilters[0][0], g_QrvSrcFilters[0][1],
                                  ZeroPhase(g_QrvSrcFilters[0][0], g_QrvSrcFilters[0][1], ideal));
                delay += 128;
            }
            double peak = 0, err = 0;
            for (int t = 0; t < frames; t++)
            {
                const long i = (long)at + t - delay;
                const double expect = i >= 0 && i < (long)ideal.size() ? ideal[i] : 0.0;
                peak = std::max(peak, std::fabs(expect));
                err = std::max(err, std::fabs(ch[e][t] - expect));
            }
            EXPECT_LT(err, 1e-5 * peak) << "ear " << e;
        }
        for (int c = 2; c < 8; c++)
            EXPECT_EQ(ch[c], std::vector<float>(frames, 0.0f));
        delete fx;
    }
}

// The block delay keeps the last `delay` samples in front of each new block.
TEST_F(EngineTest, SimpleSampleDelayKeepsTheLastSamplesInFront)
{
    auto *d = new (NonPagedPool, QRV_POOL_TAG) CSimpleSampleDelay();
    ASSERT_TRUE(d->Init(3, 8));
    std::vector<float> stream;
    std::vector<float> delayed;
    for (int blk = 0; blk < 4; blk++)
    {
        const LONG size = blk % 2 ? 8 : 5;
        std::vector<float> in(size);
        for (LONG i = 0; i < size; i++)
            in[i] = (float)(stream.size() + i + 1);
        const float *out = d->Process(in.data(), size);
        ASSERT_NE(out, nullptr);
        delayed.insert(delayed.end(), out, out + size); // the block delayed by 3
        stream.insert(stream.end(), in.begin(), in.end());
    }
    for (size_t i = 0; i < delayed.size(); i++)
        EXPECT_EQ(delayed[i], i < 3 ? 0.0f : stream[i - 3]) << i;
    std::vector<float> big(9);
    EXPECT_EQ(d->Process(big.data(), 9), nullptr); // above the buffer size
    delete d;
}
