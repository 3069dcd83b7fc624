// Tapped-delay filter against a double-precision model of its network,
// written from the network's equations with one history array per signal
// (nothing of the filter's shared circular memory), and its records against
// their fixed values.
#include "dsp_test_util.h"

using namespace dsptest;

namespace
{
const ULONG kRates[5] = {48000, 44100, 32000, 96000, 88200};
const LONG kCodes[5] = {0, 1, 2, 16, 17};
const LONG kLengths[5] = {3588, 3307, 2408, 7155, 6595};
const int kPoints[5] = {2, 2, 3, 4, 4};

struct Record
{
    int n = 0;
    int D[4];
    std::vector<double> lineGains[4];
    double g[8], h[5], e[11], pq[12], a[7], b[7], outL[15], outR[15], m[4][4];
    int skips[3];
    std::vector<double> fir[7];
    int formulaLength = 0;
};

Record Parse(int rateIndex)
{
    const TappedDelayRecord &tr = g_TappedDelayRecords[kCodes[rateIndex]];
    const float *v = tr.pValues;
    Record r;
    r.n = kPoints[rateIndex];
    size_t p = 0;
    for (int j = 0; j < 4; j++)
    {
        r.D[j] = (int)v[p++];
        for (int i = 0; i < r.n; i++)
            r.lineGains[j].push_back(v[p++]);
    }
    for (double &x : r.g)
        x = v[p++];
    for (double &x : r.h)
        x = v[p++];
    for (double &x : r.e)
        x = v[p++];
    for (double &x : r.pq)
        x = v[p++];
    for (int k = 0; k < 7; k++)
    {
        int n = (int)v[p++];
        for (int i = 0; i < n; i++)
            r.fir[k].push_back(v[p++]);
    }
    for (double &x : r.a)
        x = v[p++];
    for (double &x : r.b)
        x = v[p++];
    for (double &x : r.outL)
        x = v[p++];
    for (double &x : r.outR)
        x = v[p++];
    for (int j = 0; j < 4; j++)
    {
        for (int i = 0; i < 4; i++)
            r.m[j][i] = v[p++];
        if (j < 3)
            r.skips[j] = (int)v[p++];
    }
    EXPECT_EQ(p, tr.ulCount);
    r.formulaLength = 24 + 21;
    for (int j = 0; j < 4; j++)
        r.formulaLength += r.D[j] + r.n;
    for (int k = 0; k < 7; k++)
        r.formulaLength += 2 * (int)r.fir[k].size() + 1;
    return r;
}

// The network, sample by sample, in double precision.
struct Model
{
    Record r;
    int channelCode;
    bool network = true, reflections = true;
    std::vector<double> z[4], u[4], y[4], x[7], feed[10];
    long t = 0;

    Model(int rateIndex, int code) : r(Parse(rateIndex)), channelCode(code)
    {
    }
    static double At(const std::vector<double> &s, long i)
    {
        return i >= 0 && i < (long)s.size() ? s[i] : 0.0;
    }
    static double Quantise(double v)
    {
        if (v >= 65535.0 / 65536.0)
            v = 32767.0 / 32768.0;
        else if (v < -65535.0 / 65536.0)
            v = -1.0;
        return std::floor(32768.0 * v + 0.5) / 32768.0;
    }
    void Step(const double *in, double *outL, double *outR)
    {
        double line[4];
        for (int j = 0; j < 4; j++)
        {
            line[j] = 0;
            for (int i = 0; i < r.n; i++)
                line[j] += r.lineGains[j][i] * At(z[j], t - r.D[j] - 1 - i);
            if (!network)
                line[j] = 0;
        }
        double fl = 0, fr = 0, ce = 0, bl = 0, br = 0, sl = 0, sr = 0;
        if (channelCode == 5 || channelCode == 7)
        {
            fl = in[0] + in[3];
            fr = in[1] + in[3];
            ce = in[2];
            bl = in[4];
            br = in[5];
            if (channelCode == 7)
            {
                sl = in[6];
                sr = in[7];
            }
        }
        const double uu[4] = {r.g[0] * fr + r.g[1] * br, r.g[2] * fl + r.g[3] * bl, r.g[4] * sl + r.g[5] * ce,
                              r.g[6] * sr + r.g[7] * ce};
        double Z[4];
        for (int s = 0; s < 4; s++)
        {
            u[s].push_back(uu[s]);
            double yy = 2.0 * (r.h[0] * uu[s] + r.h[1] * At(u[s], t - 1) + r.h[2] * At(u[s], t - 2) +
                               r.h[3] * At(y[s], t - 1) + r.h[4] * At(y[s], t - 2));
            y[s].push_back(yy);
            Z[s] = yy + line[s];
        }
        const double ceD = r.e[0] * ce, flD = r.e[1] * fl + r.e[2] * line[3], frD = r.e[3] * fr + r.e[4] * line[0];
        const double slD = r.e[5] * sl, srD = r.e[6] * sr;
        const double blD = r.e[7] * bl + r.e[8] * line[1], brD = r.e[9] * br + r.e[10] * line[2];
        const double xin[7] = {ceD,
                               r.pq[0] * flD + r.pq[1] * frD,
                               r.pq[2] * flD + r.pq[3] * frD,
                               r.pq[4] * slD + r.pq[5] * srD,
                               r.pq[6] * slD + r.pq[7] * srD,
                               r.pq[8] * blD + r.pq[9] * brD,
                               r.pq[10] * blD + r.pq[11] * brD};
        double ls = 0, rs = 0;
        for (int k = 0; k < 7; k++)
        {
            x[k].push_back(xin[k]);
            double R = 0;
            for (size_t m = 1; m <= r.fir[k].size(); m++)
                R += r.fir[k][m - 1] * At(x[k], t - 2 * (long)m);
            if (!reflections)
                R = 0;
            ls += r.a[k] * R;
            rs += r.b[k] * R;
        }
        const double f[10] = {ls, ceD, flD, slD, blD, rs, ceD, frD, srD, brD};
        double o[2] = {0, 0};
        for (int i = 0; i < 10; i++)
        {
            feed[i].push_back(f[i]);
            const double *G = i < 5 ? r.outL + 3 * i : r.outR + 3 * (i - 5);
            o[i / 5] += G[0] * f[i] + G[1] * At(feed[i], t - 1) + G[2] * At(feed[i], t - 2);
        }
        *outL = Quantise(o[0]);
        *outR = Quantise(o[1]);
        for (int j = 0; j < 4; j++)
            z[j].push_back(network ? r.m[j][0] * Z[0] + r.m[j][1] * Z[1] + r.m[j][2] * Z[2] + r.m[j][3] * Z[3] : 0.0);
        t++;
    }
};

class TappedDelayTest : public DspTest
{
  protected:
    CTappedDelayFilter *Make(ULONG rate, LONG channelCode)
    {
        auto *f = new (NonPagedPool, TAPPED_DELAY_POOL_TAG) CTappedDelayFilter();
        f->Init();
        f->SetRate(rate, channelCode);
        return f;
    }
};

struct Channels
{
    std::vector<std::vector<float>> data;
    float *ptr[8];
    Channels(size_t frames, int active, unsigned seed, float amplitude = 0.5f) : data(8)
    {
        for (int c = 0; c < 8; c++)
        {
            data[c] = RandomVector(frames, amplitude, seed + c);
            if (c >= active)
                data[c] = RandomVector(frames, 3.0f, seed + 100 + c); // not read: must come back as they were
            ptr[c] = data[c].data();
        }
    }
};
} // namespace

TEST_F(TappedDelayTest, RecordsHoldTheirFixedValuesAndLengths)
{
    const double g[8] = {-0.5517032, 0.6189465, 0.5517032, 0.6189465, 0.5651518, 0.3296462, 0.5651518, 0.3296462};
    const double e[11] = {1, 1, 0.840663, 1, 0.840663, 0.820007, 0.820007, 0.909973, 1, 0.909973, 1};
    const double m[4][4] = {{-0.1524658, -0.1003418, 0.2980957, 0.9368896},
                            {-0.9057617, 0.2110596, -0.3674316, -7.873535e-03},
                            {0.01629639, 0.8822021, 0.4677124, -0.05169678},
                            {-0.3950806, -0.4087524, 0.746582, -0.3456421}};
    const int D[5][4] = {{599, 871, 778, 1032},
                         {550, 800, 715, 948},
                         {399, 580, 518, 687},
                         {1199, 1743, 1557, 2064},
                         {1102, 1602, 1430, 1897}};
    const std::vector<double> line1[5] = {{0.3803711, 0.3803711},
                                          {0.5072632, 0.2536011},
                                          {0.6297607, 0.1448364, -0.01385498},
                                          {0.2271118, 0.2044067, 0.2271118, 0.1021729},
                                          {0.2377319, 0.2258301, 0.2377319, 0.05944824}};
    const double h[5][5] = {{0.4906616, -0.9812622, 0.4906616, 0.9810181, -0.4815979},
                            {0.4898376, -0.9796143, 0.4898376, 0.979248, -0.4799805},
                            {0.4860229, -0.9718933, 0.4860229, 0.971283, -0.4726257},
                            {0.4953156, -0.9906158, 0.4953156, 0.9905396, -0.4906921},
                            {0.4949036, -0.9897919, 0.4949036, 0.9897156, -0.4898987}};
    const int N[5][7] = {{16, 16, 16, 20, 20, 18, 18},
                         {15, 15, 15, 19, 19, 17, 17},
                         {10, 10, 10, 13, 13, 12, 12},
                         {34, 34, 34, 42, 42, 38, 38},
                         {32, 32, 32, 40, 40, 36, 36}};
    const double left48[12] = {0.2783508, 8.270264e-03,  -0.1473083,  0.4124756, -0.01904297, -0.1278076,
                               0.5018921, -5.554199e-03, -0.05023193, 0.4282227, -0.04992676, -0.02606201};
    // Printed to 7 significant digits; stored as the exact fixed-point numbers.
    auto isQ = [](double v, double scale) { return std::floor(v * scale) == v * scale; };
    int emptyCodes = 0;
    for (int code = 0; code < TAPPED_DELAY_RATE_CODES; code++)
        emptyCodes += g_TappedDelayRecords[code].pValues == NULL;
    EXPECT_EQ(emptyCodes, 13);

    for (int ri = 0; ri < 5; ri++)
    {
        SCOPED_TRACE(kRates[ri]);
        Record r = Parse(ri);
        EXPECT_EQ(r.formulaLength, kLengths[ri]);
        EXPECT_EQ(CTappedDelayFilter::RecordLength(kCodes[ri]), kLengths[ri]);
        EXPECT_EQ(CTappedDelayFilter::RateCode(kRates[ri]), kCodes[ri]);
        double gainSums[4] = {};
        for (int j = 0; j < 4; j++)
        {
            EXPECT_EQ(r.D[j], D[ri][j]);
            for (size_t i = 0; i < r.lineGains[j].size(); i++)
            {
                gainSums[j] += r.lineGains[j][i];
                EXPECT_TRUE(isQ(r.lineGains[j][i], 32768));
            }
            EXPECT_NEAR(gainSums[j], 0.76, 0.001);
        }
        for (size_t i = 0; i < line1[ri].size(); i++)
            EXPECT_NEAR(r.lineGains[0][i], line1[ri][i], 5e-8);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(r.skips[i], r.D[i] + r.n);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(r.g[i], (float)g[i]);
        for (int i = 0; i < 11; i++)
            EXPECT_EQ(r.e[i], (float)e[i]);
        for (int i = 0; i < 5; i++)
        {
            EXPECT_NEAR(r.h[i], h[ri][i], 5e-8);
            EXPECT_TRUE(isQ(r.h[i], 65536));
        }
        for (int k = 0; k < 7; k++)
        {
            EXPECT_EQ((int)r.fir[k].size(), N[ri][k]);
            for (double c : r.fir[k])
                EXPECT_TRUE(isQ(c, 32768)) << c;
        }
        for (int i = 0; i < 6; i++)
        {
            EXPECT_EQ(r.pq[2 * i], 0.5);
            EXPECT_EQ(r.pq[2 * i + 1], i % 2 ? -0.5 : 0.5);
        }
        const double b[7] = {1, 1, -1, 1, -1, 1, -1};
        for (int k = 0; k < 7; k++)
        {
            EXPECT_EQ(r.a[k], 1.0);
            EXPECT_EQ(r.b[k], b[k]);
        }
        for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++)
            {
                EXPECT_NEAR(r.m[j][i], m[j][i], 5e-8);
                EXPECT_TRUE(isQ(r.m[j][i], 32768));
            }
        EXPECT_EQ(r.outL[0], 0.5);
        EXPECT_EQ(r.outL[1], 1.0);
        EXPECT_EQ(r.outL[2], 0.5);
        for (int i = 0; i < 15; i++)
        {
            EXPECT_EQ(r.outR[i], r.outL[i]); // right mirrors left
            EXPECT_TRUE(isQ(r.outL[i], 32768));
        }
        if (ri == 0)
        {
            for (int i = 0; i < 12; i++)
                EXPECT_NEAR(r.outL[3 + i], left48[i], 5e-8);
            const double fir1[4] = {0.1497498, -0.07754517, 0.01031494, -0.03225708};
            for (int i = 0; i < 4; i++)
                EXPECT_NEAR(r.fir[0][i], fir1[i], 5e-8);
        }
    }
}

// A centre impulse at 48 kHz: the centre feed's three gains at delays 0-2 in
// both outputs, the first reflection from delay 2, the network from delay 600.
TEST_F(TappedDelayTest, CentreImpulseAt48kHz)
{
    const int frames = 1200;
    const float s = 0.3f;
    CTappedDelayFilter *f = Make(48000, 5);
    Channels ch(frames, 0, 1);
    for (auto &c : ch.data)
        std::fill(c.begin(), c.end(), 0.0f);
    ch.data[2][0] = s;
    f->Process(ch.ptr, ch.ptr, frames);
    auto q = [](double v) { return std::floor(32768.0 * v + 0.5) / 32768.0; };
    for (int side = 0; side < 2; side++)
    {
        EXPECT_EQ(ch.data[side][0], q(0.2783508 * s));
        EXPECT_EQ(ch.data[side][1], q(8.270264e-03 * s));
        EXPECT_EQ(ch.data[side][2], q((-0.1473083 + 0.5 * 0.1497498) * s)); // centre tap plus the first reflection
    }
    // Reflections and network switched off one at a time in the model.
    Model full(0, 5), dry(0, 5), noNet(0, 5);
    dry.reflections = false;
    dry.network = false;
    noNet.network = false;
    int firstReflection = -1, firstNetwork = -1;
    for (int t = 0; t < frames; t++)
    {
        double in[8] = {0, 0, t == 0 ? s : 0.0, 0, 0, 0, 0, 0}, l, r, l2, r2, l3, r3;
        full.Step(in, &l, &r);
        dry.Step(in, &l2, &r2);
        noNet.Step(in, &l3, &r3);
        EXPECT_NEAR(ch.data[0][t], l, 1.0 / 32768) << t;
        EXPECT_NEAR(ch.data[1][t], r, 1.0 / 32768) << t;
        if (firstReflection < 0 && (l3 != l2 || r3 != r2))
            firstReflection = t;
        if (firstNetwork < 0 && (l != l3 || r != r3))
            firstNetwork = t;
    }
    EXPECT_EQ(firstReflection, 2);
    EXPECT_GE(firstNetwork, 600);
    EXPECT_LT(firstNetwork, 700);
    delete f;
}

TEST_F(TappedDelayTest, RandomInputMatchesTheNetworkModelAtEveryRate)
{
    const int frames = 3000;
    for (int ri = 0; ri < 5; ri++)
    {
        for (int code : {5, 7})
        {
            SCOPED_TRACE(testing::Message() << kRates[ri] << " Hz, channel code " << code);
            CTappedDelayFilter *f = Make(kRates[ri], code);
            Channels ch(frames, code + 1, 10 * ri + code, 0.4f);
            auto orig = ch.data;
            // Uneven calls.
            for (int pos = 0; pos < frames;)
            {
                int n = std::min(frames - pos, pos % 3 == 0 ? 480 : 131);
                float *in[8];
                for (int c = 0; c < 8; c++)
                    in[c] = ch.ptr[c] + pos;
                f->Process(in, in, n);
                pos += n;
            }
            EXPECT_EQ(f->GetDelayLength(), kLengths[ri]);
            Model model(ri, code);
            int worst = 0;
            for (int t = 0; t < frames; t++)
            {
                double in[8], l, r;
                for (int c = 0; c < 8; c++)
                    in[c] = orig[c][t];
                model.Step(in, &l, &r);
                worst = std::max(worst, (int)std::lround(std::fabs(ch.data[0][t] - l) * 32768));
                worst = std::max(worst, (int)std::lround(std::fabs(ch.data[1][t] - r) * 32768));
            }
            EXPECT_LE(worst, 1);
            for (int c = 2; c < 8; c++)
                for (int t = 0; t < frames; t++)
                    ASSERT_EQ(Bits(ch.data[c][t]), Bits(orig[c][t])) << "channel " << c;
            delete f;
        }
    }
}

TEST_F(TappedDelayTest, TwoAndFourChannelStreamsGiveSilenceAndLeaveTheOtherChannels)
{
    for (LONG code : {1, 3})
    {
        CTappedDelayFilter *f = Make(48000, 5);
        Channels warm(2000, 6, 3);
        f->Process(warm.ptr, warm.ptr, 2000); // a tail in the memory
        f->SetRate(48000, code);
        Channels ch(4000, code + 1, 4);
        auto orig = ch.data;
        f->Process(ch.ptr, ch.ptr, 4000);
        EXPECT_EQ(f->GetChannelCode(), code);
        for (int t = 0; t < 4000; t++)
        {
            ASSERT_EQ(ch.data[0][t], 0.0f) << t;
            ASSERT_EQ(ch.data[1][t], 0.0f) << t;
        }
        for (int c = 2; c < 8; c++)
            EXPECT_EQ(ch.data[c], orig[c]);
        delete f;
    }
}

TEST_F(TappedDelayTest, OutputsAreClippedToSixteenBits)
{
    CTappedDelayFilter *f = Make(48000, 5);
    Channels ch(4, 0, 1);
    for (auto &c : ch.data)
        std::fill(c.begin(), c.end(), 0.0f);
    ch.data[2][0] = 10.0f;  // 2.78 before the clip
    ch.data[2][2] = -40.0f; // well below -1 at delay 0
    f->Process(ch.ptr, ch.ptr, 4);
    EXPECT_EQ(ch.data[0][0], 32767.0f / 32768.0f);
    EXPECT_EQ(ch.data[1][0], 32767.0f / 32768.0f);
    EXPECT_EQ(ch.data[0][2], -1.0f);
    delete f;
}

TEST_F(TappedDelayTest, RateSwitchTakesEffectAtTheNextProcessAndBadRequestsAreRefused)
{
    CTappedDelayFilter *f = Make(48000, 5);
    EXPECT_EQ(f->GetDelayLength(), 3588);
    Channels noise(1000, 6, 5);
    f->Process(noise.ptr, noise.ptr, 1000);
    f->SetRate(96000, 5);
    EXPECT_EQ(f->GetDelayLength(), 3588); // nothing until the next Process
    Channels zeros(2000, 6, 6);
    for (auto &c : zeros.data)
        std::fill(c.begin(), c.end(), 0.0f);
    f->Process(zeros.ptr, zeros.ptr, 2000);
    EXPECT_EQ(f->GetDelayLength(), 7155);
    EXPECT_EQ(f->GetRateCode(), 16);
    for (int t = 0; t < 2000; t++)
        ASSERT_EQ(zeros.data[0][t], 0.0f) << "the memory was cleared"; // no tail from the 48 kHz noise

    // Channel code 8 (and a negative one) is refused: the filter keeps its settings.
    for (LONG bad : {8, -1})
    {
        f->SetRate(44100, bad);
        f->Process(zeros.ptr, zeros.ptr, 10);
        EXPECT_EQ(f->GetRateCode(), 16);
        EXPECT_EQ(f->GetChannelCode(), 5);
        EXPECT_EQ(f->GetDelayLength(), 7155);
    }
    // Any other rate maps to the 44.1 kHz record; Reset takes it over.
    f->SetRate(22050, 7);
    f->Reset();
    EXPECT_EQ(f->GetRateCode(), 1);
    EXPECT_EQ(f->GetDelayLength(), 3307);
    delete f;
}

TEST_F(TappedDelayTest, ImpulseEnergyDecays)
{
    for (int ri = 0; ri < 5; ri++)
    {
        const int frames = kRates[ri] / 2; // half a second
        CTappedDelayFilter *f = Make(kRates[ri], 7);
        Channels ch(frames, 0, 1);
        for (auto &c : ch.data)
            std::fill(c.begin(), c.end(), 0.0f);
        for (int c = 0; c < 8; c++)
            ch.data[c][0] = 0.5f;
        f->Process(ch.ptr, ch.ptr, frames);
        const int window = frames / 10;
        std::vector<double> energy(10);
        for (int t = 0; t < frames; t++)
            energy[std::min(9, t / window)] += ch.data[0][t] * ch.data[0][t] + ch.data[1][t] * ch.data[1][t];
        EXPECT_GT(energy[0], 0.0);
        for (int w = 2; w < 10; w++)
            EXPECT_LE(energy[w], energy[w - 1] * 1.05 + 1e-12) << kRates[ri] << " window " << w;
        EXPECT_LT(energy[9], energy[0] * 1e-2) << kRates[ri];
        delete f;
    }
}
