// Level processor: latency, the limiter against a model of its gain sequence,
// the ceiling, the peak window, identity, and allocation failures.
//
// The model is written from the processor's definition: block peaks, a window
// of the current block and the 19 before it, the target gain, and the ramp
// recursion (kept in single precision, as the ramp is defined: step = gap/128
// or gap/10240 with a floor of a * 2^-23, accumulated sample by sample);
// the samples are multiplied in double precision.
#include "dsp_test_util.h"

using namespace dsptest;

namespace
{
struct LevelModel
{
    int channels;
    float gain, threshold;
    std::vector<float> cur, target;
    std::vector<int> immediate;
    std::vector<std::vector<float>> history;
    unsigned h = 0;

    LevelModel(int ch, float g, float t)
        : channels(ch), gain(g), threshold(t), cur(ch, g), target(ch, g), immediate(ch, 1),
          history(ch, std::vector<float>(200, 0.0f))
    {
    }

    // One 128-frame block in, the processed block out (double products).
    std::vector<std::vector<double>> Block(const std::vector<std::vector<float>> &x)
    {
        std::vector<std::vector<double>> y(channels, std::vector<double>(128));
        for (int c = 0; c < channels; c++)
        {
            float p = 0;
            for (float v : x[c])
                p = std::max(p, std::fabs(v));
            float peak = p;
            for (int k = 1; k < 20; k++)
                peak = std::max(peak, history[c][(h + 200 - k) % 200]);
            history[c][h] = p;
            float t = gain;
            if (threshold < gain * peak)
                t = threshold / peak;
            target[c] = std::max(t, 0.0f);

            float a = cur[c];
            const float b = target[c];
            // Ramp (same rule for the whole block: the step is fixed at its start).
            if (a == 1.0f && b == 1.0f)
            {
                for (int i = 0; i < 128; i++)
                    y[c][i] = x[c][i];
            }
            else if (a == b)
            {
                for (int i = 0; i < 128; i++)
                    y[c][i] = (double)x[c][i] * a;
            }
            else
            {
                const bool rising = b > a;
                float step = rising ? (immediate[c] ? (b - a) / 128.0f : (b - a) / 10240.0f) : (a - b) / 128.0f;
                step = std::max(step, a * 1.1920929e-07f);
                for (int i = 0; i < 128; i++)
                {
                    y[c][i] = (double)x[c][i] * a;
                    if (rising)
                        a = a < b ? a + step : b;
                    else
                        a = a > b ? a - step : b;
                }
            }
            cur[c] = a;
            immediate[c] = 0;
        }
        h = (h + 1) % 200;
        return y;
    }
};

class LevelTest : public DspTest
{
  protected:
    CDspLevelProcessor *Make(int channels, float gain = 1.0f, float threshold = 1.0f, ULONG rate = 48000)
    {
        auto *p = new (NonPagedPool, LEVEL_PROCESSOR_POOL_TAG) CDspLevelProcessor();
        EXPECT_TRUE(p->Init());
        p->SetMode(0);
        p->SetGain(gain);
        p->SetThreshold(threshold);
        WAVEFORMATEXTENSIBLE fmt = FloatFormat(channels, rate);
        p->SetFormat(&fmt);
        return p;
    }
    void Free(CDspLevelProcessor *p)
    {
        p->FreeBuffers();
        delete p;
    }
};

// Signals of the limiter table, one channel, `blocks` blocks of 128.
std::vector<float> Signal(int kind, int blocks)
{
    std::vector<float> x(blocks * 128);
    std::mt19937 rng(kind + 7);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    for (size_t i = 0; i < x.size(); i++)
    {
        const size_t b = i / 128, k = i % 128;
        switch (kind)
        {
        case 0: // single peaks at several positions in a block
            x[i] = u(rng);
            if ((b == 3 && k == 0) || (b == 40 && k == 127) || (b == 90 && k == 63) || (b == 130 && k == 17))
                x[i] = (b % 2 ? -1.0f : 1.0f) * (1.5f + 0.25f * (float)(b % 4));
            break;
        case 1: // bursts
            x[i] = ((b / 10) % 3 == 1) ? 2.5f * std::sin(0.05f * (float)i) : u(rng);
            break;
        case 2: // steps
            x[i] = b < 30 ? 0.2f : b < 60 ? 3.0f : b < 120 ? 0.9f : 1.7f;
            break;
        case 3: // a loud sine
            x[i] = 4.0f * std::sin(0.013f * (float)i);
            break;
        default: // 2.0 then 0.5
            x[i] = b < 5 ? 2.0f * ((k % 2) ? 1.0f : -1.0f) : 0.5f * std::sin(0.1f * (float)i);
            break;
        }
    }
    return x;
}
} // namespace

TEST_F(LevelTest, OneBlockOfLatencyAndAnyChunkingGivesTheSameOutput)
{
    auto x = RandomVector(2000, 0.9f, 3);
    // 100 frames: silence; after 228 frames the first 100 have come out.
    {
        CDspLevelProcessor *p = Make(1);
        std::vector<float> a(x.begin(), x.begin() + 100);
        float *ch[1] = {a.data()};
        p->Process(ch, 100);
        for (float v : a)
            EXPECT_EQ(v, 0.0f);
        std::vector<float> b(x.begin() + 100, x.begin() + 228);
        ch[0] = b.data();
        p->Process(ch, 128);
        for (int i = 0; i < 28; i++)
            EXPECT_EQ(b[i], 0.0f);
        for (int i = 0; i < 100; i++)
            EXPECT_EQ(b[28 + i], x[i]) << i; // gain 1, threshold 1, |x| <= 1: exact
        Free(p);
    }
    // Chunkings: one call, then random chunk sizes, then 1-frame calls.
    std::vector<std::vector<float>> outs;
    for (int mode = 0; mode < 3; mode++)
    {
        CDspLevelProcessor *p = Make(2, 1.0f, 0.5f);
        std::vector<float> l = x, r = x;
        for (auto &v : r)
            v = -v * 1.3f;
        std::mt19937 rng(mode);
        size_t pos = 0;
        while (pos < x.size())
        {
            size_t n = mode == 0 ? x.size() : mode == 1 ? 1 + rng() % 300 : 1;
            n = std::min(n, x.size() - pos);
            float *ch[2] = {l.data() + pos, r.data() + pos};
            p->Process(ch, (LONG)n);
            pos += n;
        }
        l.insert(l.end(), r.begin(), r.end());
        outs.push_back(l);
        Free(p);
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(outs[0], outs[2]);
}

TEST_F(LevelTest, LimiterMatchesTheModelOfItsGainSequence)
{
    const int blocks = 260;
    for (int kind = 0; kind < 5; kind++)
    {
        for (float threshold : {1.0f, 0.7f})
        {
            SCOPED_TRACE(testing::Message() << "signal " << kind << " threshold " << threshold);
            auto x = Signal(kind, blocks);
            CDspLevelProcessor *p = Make(1, 1.0f, threshold);
            LevelModel model(1, 1.0f, threshold);
            std::vector<float> y = x;
            float *ch[1] = {y.data()};
            // Uneven calls: the block boundaries are the processor's own.
            size_t pos = 0, n = 77;
            while (pos < y.size())
            {
                size_t m = std::min(n, y.size() - pos);
                ch[0] = y.data() + pos;
                p->Process(ch, (LONG)m);
                pos += m;
                n = n == 77 ? 300 : 77;
            }
            std::vector<double> ref(128, 0.0);
            for (int b = 0; b + 1 < blocks; b++)
            {
                std::vector<std::vector<float>> in(1,
                                                   std::vector<float>(x.begin() + b * 128, x.begin() + b * 128 + 128));
                auto out = model.Block(in);
                ref.insert(ref.end(), out[0].begin(), out[0].end());
            }
            int bad = 0;
            for (size_t i = 0; i < ref.size() && i < y.size(); i++)
            {
                const double tol = 1e-6 * std::max(std::fabs(ref[i]), 1e-3);
                if (std::fabs(y[i] - ref[i]) > tol && bad++ < 5)
                    ADD_FAILURE() << "sample " << i << ": " << y[i] << " vs model " << ref[i];
            }
            EXPECT_EQ(bad, 0);
            Free(p);
        }
    }
}

// Above the threshold only where a louder peak arrives (the attack ramps down
// across that block) or by one release step.
TEST_F(LevelTest, OutputExceedsTheThresholdOnlyInAnAttackBlockOrByOneReleaseStep)
{
    const int blocks = 260;
    for (int kind = 0; kind < 5; kind++)
    {
        SCOPED_TRACE(kind);
        auto x = Signal(kind, blocks);
        CDspLevelProcessor *p = Make(1, 1.0f, 1.0f);
        std::vector<float> y = x;
        float *ch[1] = {y.data()};
        p->Process(ch, (LONG)y.size());
        std::vector<float> peaks(blocks);
        for (int b = 0; b < blocks; b++)
            for (int i = 0; i < 128; i++)
                peaks[b] = std::max(peaks[b], std::fabs(x[b * 128 + i]));
        int attacks = 0;
        for (int b = 0; b + 1 < blocks; b++)
        {
            float before = 0;
            for (int k = 1; k < 20 && b - k >= 0; k++)
                before = std::max(before, peaks[b - k]);
            const bool attack = peaks[b] > 1.0f && peaks[b] > before;
            for (int i = 0; i < 128; i++)
            {
                const float out = std::fabs(y[(b + 1) * 128 + i]); // one block late
                if (attack)
                {
                    attacks += out > 1.0f;
                    continue;
                }
                EXPECT_LE(out, 1.0f + std::fabs(x[b * 128 + i]) / 10240.0f) << "block " << b << " sample " << i;
            }
        }
        if (kind == 4)
            EXPECT_GT(attacks, 0); // the 2.0 block does pass samples above 1 on its ramp
        Free(p);
    }
}

// A 2.0 peak drives the gain to 0.5 within its block, stays in the window for
// 19 further blocks, and never comes back (not 200 blocks later either).
TEST_F(LevelTest, PeakLeavesTheWindowAfterNineteenBlocksAndNeverReturns)
{
    CDspLevelProcessor *p = Make(1);
    std::vector<float> blk(128);
    float *ch[1] = {blk.data()};
    std::vector<float> targets;
    for (int b = 0; b < 420; b++)
    {
        for (int i = 0; i < 128; i++)
            blk[i] = (b == 0 && i == 50) ? 2.0f : 0.5f;
        p->Process(ch, 128);
        targets.push_back(p->GetTargetGain(0));
    }
    EXPECT_EQ(targets[0], 0.5f);
    for (int b = 0; b <= 19; b++)
        EXPECT_EQ(targets[b], 0.5f) << b;
    for (int b = 20; b < 420; b++)
        EXPECT_EQ(targets[b], 1.0f) << b;
    Free(p);

    // The gain after the 2.0 block itself has reached 0.5.
    p = Make(1);
    for (int i = 0; i < 128; i++)
        blk[i] = i == 0 ? 2.0f : 0.1f;
    p->Process(ch, 128);
    EXPECT_NEAR(p->GetCurrentGain(0), 0.5f, 1e-6f);
    for (int b = 0; b < 19; b++)
    {
        std::fill(blk.begin(), blk.end(), 0.5f); // Process works in place
        p->Process(ch, 128);
    }
    EXPECT_NEAR(p->GetCurrentGain(0), 0.5f, 1e-6f);
    std::fill(blk.begin(), blk.end(), 0.5f);
    p->Process(ch, 128); // block 20: the peak has left, release starts
    // 1.25 % of the gap, to the rounding of 128 single-precision steps.
    EXPECT_NEAR(p->GetCurrentGain(0), 0.5f + 0.5f * 128.0f / 10240.0f, 1e-5f);
    Free(p);
}

TEST_F(LevelTest, UnityIsABitExactDelayedCopyAndAnUnsetGainIsSilence)
{
    auto x = RandomVector(128 * 30, 1.0f, 11);
    x[300] = 1.0f;
    x[301] = -1.0f;
    for (int setGain = 0; setGain < 2; setGain++)
    {
        auto *p = new (NonPagedPool, LEVEL_PROCESSOR_POOL_TAG) CDspLevelProcessor();
        ASSERT_TRUE(p->Init());
        if (setGain)
            p->SetGain(1.0f);
        WAVEFORMATEXTENSIBLE fmt = FloatFormat(8, 44100);
        p->SetFormat(&fmt);
        std::vector<std::vector<float>> chans(8, x);
        float *ch[8];
        for (int c = 0; c < 8; c++)
            ch[c] = chans[c].data();
        p->Process(ch, (LONG)x.size());
        for (int c = 0; c < 8; c++)
            for (size_t i = 0; i < x.size(); i++)
            {
                float expect = (setGain && i >= 128) ? x[i - 128] : 0.0f;
                ASSERT_EQ(Bits(chans[c][i]), Bits(expect)) << "channel " << c << " sample " << i;
            }
        Free(p);
    }
}

// More than 8 channels in the format: 8 are processed; 0 channels: nothing.
TEST_F(LevelTest, ChannelCountIsLimitedToEightAndZeroProcessesNothing)
{
    CDspLevelProcessor *p = Make(12);
    std::vector<std::vector<float>> chans(12, std::vector<float>(256, 0.25f));
    float *ch[12];
    for (int c = 0; c < 12; c++)
        ch[c] = chans[c].data();
    p->Process(ch, 256);
    for (int c = 0; c < 12; c++)
        EXPECT_EQ(chans[c][0], c < 8 ? 0.0f : 0.25f) << c; // processed channels are delayed
    WAVEFORMATEXTENSIBLE none = FloatFormat(0, 48000);
    p->SetFormat(&none);
    p->Process(ch, 256);
    EXPECT_EQ(chans[0][200], 0.25f);
    Free(p);
}

TEST_F(LevelTest, SetFormatLoadsTheEqualiserTaps)
{
    CDspLevelProcessor *p = Make(2, 1.0f, 1.0f, 48000);
    EXPECT_EQ(p->GetEqTaps()[0], 1.0f);
    for (int i = 1; i < LEVEL_EQ_TAPS; i++)
        EXPECT_EQ(p->GetEqTaps()[i], 2.0f * g_LevelEqTaps48k[i]);
    WAVEFORMATEXTENSIBLE fmt = FloatFormat(2, 44100);
    p->SetFormat(&fmt);
    for (int i = 0; i < LEVEL_EQ_TAPS; i++)
        EXPECT_EQ(p->GetEqTaps()[i], 2.0f * g_LevelEqTapsOther[i]);
    // The equaliser mode runs (not used by the driver): finite output, no fault.
    p->SetMode(1);
    p->SetGain(1.0f);
    auto x = RandomVector(128 * 8, 0.5f, 5);
    float *ch[2] = {x.data(), x.data()};
    p->Process(ch, 128 * 4);
    for (float v : x)
        EXPECT_TRUE(std::isfinite(v));
    Free(p);
}

TEST_F(LevelTest, EveryFailedAllocationOfInitIsRefusedCleanly)
{
    int failures = 0;
    for (uint64_t n = 1;; n++)
    {
        auto *p = new (NonPagedPool, LEVEL_PROCESSOR_POOL_TAG) CDspLevelProcessor();
        ASSERT_NE(p, nullptr);
        standin::verifier::FailAllocationAfter(n);
        const BOOLEAN ok = p->Init();
        standin::verifier::ClearInjections();
        // Process and the setters stay safe either way.
        WAVEFORMATEXTENSIBLE fmt = FloatFormat(2, 48000);
        p->SetFormat(&fmt);
        p->SetGain(1.0f);
        std::vector<float> a(300, 0.5f), b(300, 0.5f);
        float *ch[2] = {a.data(), b.data()};
        p->Process(ch, 300);
        if (!ok)
            EXPECT_EQ(a[0], 0.5f); // untouched
        p->FreeBuffers();
        delete p;
        if (ok)
            break;
        failures++;
    }
    EXPECT_EQ(failures, 40); // 5 buffers for each of 8 channels
}
