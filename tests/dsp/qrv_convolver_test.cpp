// Headphone convolver against a direct double-precision convolution of the
// whole bus structure: the fold of the side channels, the LFE into both
// fronts, five buses through the head filters, their sum through the shared
// tail from sample 1024 on, the output gain of 2, and the cross-talk stage
// (h1 * L + h2 * R, or a 255-sample delay in bypass).
#include "dsp_test_util.h"

using namespace dsptest;

namespace
{
typedef std::vector<double> Sig;

const HrirTail &TailOf(int roomType, int code)
{
    int variant = code == 31 ? 2 : (code == 25 || code == 30 || code == 35 || code == 40) ? 1 : 0;
    return g_HrirTails[(roomType - 1) * 3 + variant];
}

// Buses of an input set (channels as double signals).
std::vector<Sig> Buses(const std::vector<Sig> &in, int inCount)
{
    if (inCount == 2)
        return {in[0], in[1]};
    const size_t n = in[0].size();
    std::vector<Sig> b(5, Sig(n));
    for (size_t i = 0; i < n; i++)
    {
        double c4 = in[4][i], c5 = in[5][i];
        if (inCount == 8)
        {
            c4 = 0.871 * in[4][i] + in[6][i] + 0.49 * in[5][i];
            c5 = 0.49 * in[4][i] + in[7][i] + 0.871 * in[5][i];
        }
        b[0][i] = in[0][i] + in[3][i];
        b[1][i] = in[1][i] + in[3][i];
        b[2][i] = in[2][i];
        b[3][i] = c4;
        b[4][i] = c5;
    }
    return b;
}

// Ear signals before the cross-talk stage (outLen samples).
std::vector<Sig> EarReference(const std::vector<Sig> &in, int inCount, int roomType, int code, size_t outLen)
{
    auto buses = Buses(in, inCount);
    const auto &head = g_HrirHeads[roomType - 1][CodeIndex(code)];
    const HrirTail &tail = TailOf(roomType, code);
    Sig sum(in[0].size() + HRIR_HEAD_LEN, 0.0);
    for (auto &b : buses)
        for (size_t i = 0; i < b.size(); i++)
            sum[i + HRIR_HEAD_LEN] += b[i];
    std::vector<Sig> ears(2, Sig(outLen, 0.0));
    for (int e = 0; e < 2; e++)
    {
        for (size_t s = 0; s < buses.size(); s++)
        {
            Sig y = Convolve(buses[s], head[2 * s + e], HRIR_HEAD_LEN, outLen);
            for (size_t i = 0; i < outLen; i++)
                ears[e][i] += y[i];
        }
        Sig y = Convolve(sum, tail.pData + e * tail.ulLength, tail.ulLength, outLen);
        for (size_t i = 0; i < outLen; i++)
            ears[e][i] = 2.0 * (ears[e][i] + y[i]);
    }
    return ears;
}

// Ear signals at samples from..to-1 only, by direct sums (2 inputs).
std::vector<Sig> EarReferenceAt(const std::vector<Sig> &in, int roomType, int code, size_t from, size_t to)
{
    const auto &head = g_HrirHeads[roomType - 1][CodeIndex(code)];
    const HrirTail &tail = TailOf(roomType, code);
    std::vector<Sig> ears(2, Sig(to, 0.0));
    for (int e = 0; e < 2; e++)
        for (size_t t = from; t < to; t++)
        {
            double acc = 0;
            for (size_t k = 0; k < HRIR_HEAD_LEN && k <= t; k++)
                acc += head[e][k] * in[0][t - k] + head[2 + e][k] * in[1][t - k];
            for (size_t k = 0; k < tail.ulLength && k + HRIR_HEAD_LEN <= t; k++)
            {
                const size_t i = t - HRIR_HEAD_LEN - k;
                acc += tail.pData[e * tail.ulLength + k] * (in[0][i] + in[1][i]);
            }
            ears[e][t] = 2.0 * acc;
        }
    return ears;
}

// The cross-talk stage from sample `from` on, with silent history before it.
std::vector<Sig> CtcReference(const std::vector<Sig> &ears, int angle, size_t from = 0)
{
    const size_t n = ears[0].size();
    std::vector<Sig> out(2, Sig(n, 0.0));
    int pair = -1;
    for (int i = 0; i < CTC_ANGLES; i++)
        if (g_CtcAngles[i] == angle)
            pair = i;
    for (size_t t = from; t < n; t++)
    {
        if (pair < 0)
        {
            out[0][t] = t >= from + 255 ? ears[0][t - 255] : 0.0;
            out[1][t] = t >= from + 255 ? ears[1][t - 255] : 0.0;
            continue;
        }
        const float *h1 = g_CtcPairs[pair][0], *h2 = g_CtcPairs[pair][1];
        double l = 0, r = 0;
        for (size_t k = 0; k < CTC_TAPS && k + from <= t; k++)
        {
            l += h1[k] * ears[0][t - k] + h2[k] * ears[1][t - k];
            r += h2[k] * ears[0][t - k] + h1[k] * ears[1][t - k];
        }
        out[0][t] = l;
        out[1][t] = r;
    }
    return out;
}

class ConvolverTest : public DspTest
{
  protected:
    void SetUp() override
    {
        core = new (NonPagedPool, QRV_POOL_TAG) CQrvHeadphoneApp();
        ASSERT_NE(core, nullptr);
        fir = core->GetFir();
        ASSERT_TRUE(fir->IsReady());
    }
    void TearDown() override
    {
        delete core;
        DspTest::TearDown();
    }
    // Runs `in` through the convolver block by block; returns both outputs.
    std::vector<Sig> Run(const std::vector<Sig> &in, int inCount, size_t blocks, size_t first = 0)
    {
        std::vector<Sig> out(2, Sig(blocks * 512, 0.0));
        std::vector<std::vector<float>> buf(8, std::vector<float>(512)), ob(2, std::vector<float>(512));
        for (size_t b = first; b < first + blocks; b++)
        {
            float *ip[8], *op[2] = {ob[0].data(), ob[1].data()};
            for (int c = 0; c < inCount; c++)
            {
                for (size_t i = 0; i < 512; i++)
                    buf[c][i] = (float)(b * 512 + i < in[c].size() ? in[c][b * 512 + i] : 0.0);
                ip[c] = buf[c].data();
            }
            fir->Process(op, 2, ip, inCount, 512);
            for (int e = 0; e < 2; e++)
                for (size_t i = 0; i < 512; i++)
                    out[e][(b - first) * 512 + i] = ob[e][i];
        }
        return out;
    }
    static double Peak(const std::vector<Sig> &s)
    {
        double p = 0;
        for (auto &c : s)
            for (double v : c)
                p = std::max(p, std::fabs(v));
        return p;
    }
    static double MaxError(const std::vector<Sig> &a, const std::vector<Sig> &b, size_t from = 0)
    {
        double e = 0;
        for (int c = 0; c < 2; c++)
            for (size_t i = from; i < a[c].size() && i < b[c].size(); i++)
                e = std::max(e, std::fabs(a[c][i] - b[c][i]));
        return e;
    }
    CQrvHeadphoneApp *core = nullptr;
    CHeadphoneFir *fir = nullptr;
};

std::vector<Sig> RandomInput(int channels, size_t len, unsigned seed)
{
    std::vector<Sig> in(8, Sig(len, 0.0));
    for (int c = 0; c < channels; c++)
    {
        auto v = RandomVector(len, 0.5f, seed + c);
        in[c].assign(v.begin(), v.end());
    }
    return in;
}
} // namespace

TEST_F(ConvolverTest, ImpulseGivesTwiceTheHeadThenTheTail255SamplesLate)
{
    fir->LoadRoomAngle(3, 24);
    fir->SetCtcAngle(0);
    std::vector<Sig> in(8, Sig(512, 0.0));
    in[0][0] = 1.0;
    const size_t blocks = (255 + 1024 + 7168) / 512 + 2;
    auto out = Run(in, 2, blocks);
    const auto &head = g_HrirHeads[2][CodeIndex(24)];
    const HrirTail &tail = TailOf(3, 24);
    for (int e = 0; e < 2; e++)
    {
        for (size_t i = 0; i < 255; i++)
            ASSERT_NEAR(out[e][i], 0.0, 1e-6) << i;
        for (size_t n = 0; n < 1024; n++)
            ASSERT_NEAR(out[e][255 + n], 2.0 * head[e][n], 2e-6) << "ear " << e << " head sample " << n;
        for (size_t n = 0; n < tail.ulLength; n++)
            ASSERT_NEAR(out[e][255 + 1024 + n], 2.0 * tail.pData[e * tail.ulLength + n], 2e-6)
                << "ear " << e << " tail sample " << n;
    }
    // With a cross-talk filter there is no 255-sample delay.
    fir->Reset();
    fir->SetCtcAngle(5);
    auto ctc = Run(in, 2, 4);
    auto ears = EarReference(in, 2, 3, 24, 2048);
    auto ref = CtcReference(ears, 5);
    EXPECT_LT(MaxError(ctc, ref), 1e-5 * Peak(ref));
    double early = 0; // in bypass the first 255 samples are silent
    for (size_t i = 0; i < 255; i++)
        early += ctc[0][i] * ctc[0][i];
    EXPECT_GT(early, 1e-3);
}

TEST_F(ConvolverTest, RandomInputMatchesDirectConvolutionForEveryChannelCountAndCrossTalkAngle)
{
    fir->LoadRoomAngle(3, 24); // P = 2, Q = 14
    const size_t inLen = 2 * 512, blocks = 19;
    for (int channels : {2, 6, 8})
    {
        auto in = RandomInput(channels, inLen, 100 + channels);
        auto ears = EarReference(in, channels, 3, 24, blocks * 512);
        for (int angle : {0, 5, 10, 15, 20, 30})
        {
            SCOPED_TRACE(testing::Message() << channels << " channels, cross-talk angle " << angle);
            fir->Reset();
            fir->SetCtcAngle(angle);
            auto out = Run(in, channels, blocks);
            auto ref = CtcReference(ears, angle);
            EXPECT_LT(MaxError(out, ref), 1e-5 * Peak(ref));
        }
    }
}

TEST_F(ConvolverTest, EightInputsFoldTheSideChannelsIntoTheCallersBackChannels)
{
    std::vector<std::vector<float>> buf(8);
    float *ip[8];
    for (int c = 0; c < 8; c++)
    {
        buf[c] = RandomVector(512, 1.0f, c);
        ip[c] = buf[c].data();
    }
    auto orig = buf;
    std::vector<float> l(512), r(512);
    float *op[2] = {l.data(), r.data()};
    fir->Process(op, 2, ip, 8, 512);
    for (int i = 0; i < 512; i++)
    {
        EXPECT_FLOAT_EQ(buf[4][i], 0.871f * orig[4][i] + orig[6][i] + 0.49f * orig[5][i]);
        EXPECT_FLOAT_EQ(buf[5][i], 0.49f * orig[4][i] + orig[7][i] + 0.871f * orig[5][i]);
    }
    for (int c : {0, 1, 2, 3, 6, 7})
        EXPECT_EQ(buf[c], orig[c]);
}

// Changing the cross-talk angle clears only the cross-talk lines: the
// convolution goes on with its history and the new filter starts from silence.
TEST_F(ConvolverTest, CrossTalkChangeClearsOnlyTheCrossTalkLines)
{
    fir->LoadRoomAngle(2, 30);
    fir->SetCtcAngle(5);
    const size_t blocks = 12, change = 6;
    auto in = RandomInput(6, blocks * 512, 7);
    std::vector<Sig> out(2);
    auto first = Run(in, 6, change);
    fir->SetCtcAngle(30);
    auto second = Run(in, 6, blocks - change, change);
    auto ears = EarReference(in, 6, 2, 30, blocks * 512);
    auto before = CtcReference(ears, 5);
    auto after = CtcReference(ears, 30, change * 512);
    std::vector<Sig> ref(2, Sig(blocks * 512)), got(2, Sig(blocks * 512));
    for (int e = 0; e < 2; e++)
        for (size_t i = 0; i < blocks * 512; i++)
        {
            ref[e][i] = i < change * 512 ? before[e][i] : after[e][i];
            got[e][i] = i < change * 512 ? first[e][i] : second[e][i - change * 512];
        }
    EXPECT_LT(MaxError(got, ref), 1e-5 * Peak(ref));
}

// A room change keeps the rings; the tail index is reduced modulo the new
// partition count, and once the rings have turned over the output equals the
// convolution with the new filters.
TEST_F(ConvolverTest, RoomChangeUsesNoSlotBeyondTheNewTailAndSettlesOnTheNewFilters)
{
    struct Step
    {
        int room, code, blocks;
    };
    const Step steps[] = {{3, 24, 21}, {1, 24, 19}, {3, 24, 19}}; // Q 14 -> 6 -> 14
    size_t total = 0;
    for (auto &s : steps)
        total += s.blocks;
    auto in = RandomInput(2, total * 512, 9);
    fir->SetCtcAngle(30);
    size_t at = 0;
    for (auto &s : steps)
    {
        SCOPED_TRACE(testing::Message() << "room " << s.room);
        fir->LoadRoomAngle(s.room, s.code);
        const LONG Q = fir->GetTailPartitions();
        EXPECT_EQ(Q, (LONG)TailOf(s.room, s.code).ulLength / 512);
        EXPECT_EQ(fir->GetHeadPartitions(), 2);
        EXPECT_LT(fir->GetTailIndex(), Q);
        auto out = Run(in, 2, s.blocks, at);
        for (int b = 0; b < s.blocks; b++)
            ASSERT_LT(fir->GetTailIndex(), Q);
        // Reference for the last two blocks of the step (by then P + Q blocks have passed).
        const size_t checkFrom = (at + s.blocks - 2) * 512, checkTo = (at + s.blocks) * 512;
        auto ears = EarReferenceAt(in, s.room, s.code, checkFrom - 255, checkTo);
        auto ref = CtcReference(ears, 30, checkFrom - 255);
        double err = 0, peak = 0;
        for (int e = 0; e < 2; e++)
            for (size_t i = checkFrom; i < checkTo; i++)
            {
                err = std::max(err, std::fabs(out[e][i - at * 512] - ref[e][i]));
                peak = std::max(peak, std::fabs(ref[e][i]));
            }
        EXPECT_LT(err, 1e-5 * peak);
        at += s.blocks;
    }
}

// Inputs the convolver cannot render give silence, never stale data.
TEST_F(ConvolverTest, UnsupportedInputCountsGiveSilence)
{
    std::vector<float> a(512, 1.0f), l(512, 7.0f), r(512, 7.0f);
    float *ip[8] = {a.data(), a.data(), a.data(), a.data(), a.data(), a.data(), a.data(), a.data()};
    float *op[2] = {l.data(), r.data()};
    for (LONG count : {0, 1, 3, 5, 7})
    {
        fir->Process(op, 2, ip, count, 512);
        EXPECT_EQ(l, std::vector<float>(512, 0.0f));
        EXPECT_EQ(r, std::vector<float>(512, 0.0f));
    }
}
