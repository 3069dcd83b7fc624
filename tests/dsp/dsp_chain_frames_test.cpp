// DSP chains: no frame lost or invented at any block size or output space,
// both chains giving the same samples, byte-exact equal-rate conversions, and
// long runs with exact totals.
#include "dsp_chain_util.h"

#include <gtest/gtest.h>

namespace
{
using namespace dsptest;

class DspChainFrames : public uactest::Test
{
};

// Output space that varies from call to call, 0 included.
long Space(long i)
{
    return (i * 37 + 11) % 23;
}

struct PairRun
{
    ULONG in, out;
    long periodIn, periodOut;
};

// The chain's own period: between the 44.1 and 48 kHz families the 160/147
// stage needs whole rows of phases (1/300 s), otherwise one frame of the
// slower side.
PairRun Periods(ULONG in, ULONG out)
{
    long g = (in % 44100 == 0) == (out % 44100 == 0) ? std::gcd((long)in, (long)out) : 300;
    return {in, out, (long)in / g, (long)out / g};
}

// k whole input periods of at least `atLeast` frames.
long WholePeriods(const PairRun &p, long atLeast)
{
    return (atLeast + p.periodIn - 1) / p.periodIn * p.periodIn;
}

// Runs `x` (mono float) through both chains for one pair, in one call and in
// blocks of each size, and checks every run against the one-call output.
void CheckPair(const PairRun &p, const std::vector<float> &x, const std::vector<long> &blocks)
{
    const long frames = (long)x.size(), expected = frames / p.periodIn * p.periodOut;
    auto fin = Float(1, p.in), fout = Float(1, p.out);
    Interleaved il;
    Planar pl;
    ASSERT_TRUE(il->SetFormat(&fin, &fout));
    ASSERT_TRUE(pl->SetFormat(&fin, &fout));
    const auto bytes = FloatBytes(x);
    const size_t room = expected + 16;
    Plan whole{[&](long) { return frames; }, [](long) { return 0L; }};
    auto ref = BytesFloat(RunInterleaved(il.get(), bytes, 4, 4, room, whole));
    ASSERT_EQ((long)ref.size(), expected);
    ASSERT_TRUE(ChainEmpty(il.get()));
    auto refPlanar = RunPlanar(pl.get(), {x}, 1, room, whole);
    ASSERT_TRUE(refPlanar[0] == ref) << "the two chains differ";
    ASSERT_TRUE(ChainEmpty(pl.get()));
    for (long b : blocks)
    {
        SCOPED_TRACE("block " + std::to_string(b));
        Plan plan{[b](long) { return b; }, Space};
        il->Reset();
        pl->Reset();
        auto y = BytesFloat(RunInterleaved(il.get(), bytes, 4, 4, room, plan));
        ASSERT_EQ((long)y.size(), expected);
        ASSERT_TRUE(y == ref);
        ASSERT_TRUE(ChainEmpty(il.get()));
        auto z = RunPlanar(pl.get(), {x}, 1, room, plan);
        ASSERT_TRUE(z[0] == ref);
        ASSERT_TRUE(ChainEmpty(pl.get()));
    }
}

TEST_F(DspChainFrames, EveryPairEverySmallBlock)
{
    std::vector<long> blocks;
    for (long b = 1; b <= 64; b++)
        blocks.push_back(b);
    for (ULONG in : kRates)
        for (ULONG out : kRates)
        {
            SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
            PairRun p = Periods(in, out);
            CheckPair(p, Noise(WholePeriods(p, 700), in + out, 0.9f), blocks);
        }
}

TEST_F(DspChainFrames, EveryPairLargeBlocks)
{
    for (ULONG in : kRates)
        for (ULONG out : kRates)
        {
            SCOPED_TRACE(std::to_string(in) + " -> " + std::to_string(out));
            PairRun p = Periods(in, out);
            CheckPair(p, Noise(WholePeriods(p, 9000), in ^ out, 0.9f), {441, 480, 512, 1920, 4096});
        }
}

// Ten minutes at random block sizes and output spaces: not one frame more or
// less than the rates say.
void TenMinutes(ULONG rateIn, ULONG rateOut)
{
    Interleaved il;
    auto fin = Pcm(1, rateIn, 16), fout = Pcm(1, rateOut, 16);
    ASSERT_TRUE(il->SetFormat(&fin, &fout));
    std::mt19937 rng(rateIn);
    std::uniform_int_distribution<long> block(1, 4096);
    std::vector<int16_t> in(4096), out(32768);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (int16_t)(8000 * std::sin(0.01 * i));
    const long long total = 600LL * rateIn;
    long long fed = 0, produced = 0;
    while (fed < total)
    {
        LONG n = (LONG)std::min<long long>(block(rng), total - fed);
        LONG m = (LONG)(block(rng) * 4);
        ASSERT_TRUE(il->Process((const UCHAR *)in.data(), &n, (UCHAR *)out.data(), &m));
        fed += n;
        produced += m;
    }
    // Collect what is still held, with room to spare.
    for (;;)
    {
        LONG n = 0, m = 32768;
        il->Process((const UCHAR *)in.data(), &n, (UCHAR *)out.data(), &m);
        produced += m;
        if (m == 0)
            break;
    }
    EXPECT_EQ(produced, 600LL * rateOut);
    EXPECT_TRUE(ChainEmpty(il.get()));
}

TEST_F(DspChainFrames, TenMinutesUpExactTotal)
{
    TenMinutes(44100, 48000);
}

TEST_F(DspChainFrames, TenMinutesDownExactTotal)
{
    TenMinutes(192000, 44100);
}

// Same rate: only the sample format changes, exactly as the mapping says.
TEST_F(DspChainFrames, EqualRateConversionsAreByteExact)
{
    std::vector<int16_t> s16;
    for (int v = -32768; v <= 32767; v += 7)
        s16.push_back((int16_t)v);
    s16.push_back(32767);
    const long n16 = (long)s16.size();
    auto run = [](const WAVEFORMATEXTENSIBLE &a, const WAVEFORMATEXTENSIBLE &b, const std::vector<uint8_t> &in,
                  long frames) {
        Interleaved il;
        EXPECT_TRUE(il->SetFormat(&a, &b));
        Plan plan{[](long i) { return 1 + (i * 131) % 2000; }, [](long i) { return 1 + (i * 71) % 3000; }};
        return RunInterleaved(il.get(), in, a.Format.nBlockAlign, b.Format.nBlockAlign, frames, plan);
    };
    std::vector<uint8_t> b16(s16.size() * 2);
    memcpy(b16.data(), s16.data(), b16.size());
    // 16 -> float -> 16.
    auto f = run(Pcm(1, 48000, 16), Float(1, 48000), b16, n16);
    auto back = run(Float(1, 48000), Pcm(1, 48000, 16), f, n16);
    EXPECT_TRUE(back == b16);
    // 16 -> 32: the sample in the upper half.
    auto b32 = run(Pcm(2, 96000, 16), Pcm(2, 96000, 32), b16, n16 / 2);
    ASSERT_EQ(b32.size(), (size_t)(n16 / 2) * 8);
    for (long i = 0; i < n16 / 2 * 2; i++)
    {
        int32_t v;
        memcpy(&v, b32.data() + 4 * i, 4);
        ASSERT_EQ(v, (int32_t)s16[i] * 65536) << i;
    }
    // 24 -> 16 truncates toward zero: trunc(s / 256).
    std::vector<uint8_t> b24;
    std::vector<int32_t> s24;
    for (int v = -8388608; v <= 8388607; v += 251)
        s24.push_back(v);
    for (int v : {8388607, -1, 1, -255, 255, -256, -257})
        s24.push_back(v);
    s24.push_back(0); // an even count for the stereo frames
    for (int32_t v : s24)
        for (int k = 0; k < 3; k++)
            b24.push_back((uint8_t)(v >> (8 * k)));
    auto o16 = run(Pcm(2, 44100, 24), Pcm(2, 44100, 16), b24, (long)s24.size() / 2);
    ASSERT_EQ(o16.size(), s24.size() * 2);
    for (size_t i = 0; i < s24.size(); i++)
    {
        int16_t v;
        memcpy(&v, o16.data() + 2 * i, 2);
        ASSERT_EQ(v, (int16_t)(s24[i] / 256)) << s24[i];
    }
}

// Small output space over and over, then a large one: the last stage holds
// up to its capacity and is let out in work-buffer-sized cycles.
TEST_F(DspChainFrames, BacklogIsWrittenInCyclesTheWorkBufferHolds)
{
    auto fin = Float(8, 44100), fout = Float(8, 192000);
    Interleaved il;
    ASSERT_TRUE(il->SetFormat(&fin, &fout));
    const long frames = 147 * 60; // 8820 frames in, 38400 out
    std::vector<float> x = Noise(frames * 8, 5, 0.9f);
    auto bytes = FloatBytes(x);
    long calls = 0;
    // Offer everything with one frame of room each call until the chain stops
    // taking input, then let it all out.
    std::vector<uint8_t> out(38400 * 32);
    long pos = 0, outPos = 0;
    for (int i = 0; i < 40; i++)
    {
        LONG n = (LONG)std::min<long>(4410, frames - pos), m = 1;
        il->Process(bytes.data() + pos * 32, &n, out.data() + outPos * 32, &m);
        pos += n;
        outPos += m;
    }
    // More than one work buffer waits in the last stage, and more before it.
    EXPECT_GT(il->m_pX4->m_nFill[0], DSP_MAX_CYCLE_OUTPUT_FRAMES);
    EXPECT_GT(il->m_p44k48k->m_nFill[0], 0);
    LONG n = (LONG)(frames - pos), m = (LONG)(38400 - outPos);
    il->Process(bytes.data() + pos * 32, &n, out.data() + outPos * 32, &m);
    pos += n;
    outPos += m;
    EXPECT_EQ(pos, frames);
    EXPECT_EQ(outPos, 38400);
    EXPECT_TRUE(ChainEmpty(il.get()));
    // The same samples as one call.
    Interleaved one;
    ASSERT_TRUE(one->SetFormat(&fin, &fout));
    Plan whole{[&](long) { return frames; }, [](long) { return 0L; }};
    auto ref = RunInterleaved(one.get(), bytes, 32, 32, 38400, whole, &calls);
    EXPECT_TRUE(ref == out);
}

// Output space smaller than a cycle's output: the per-channel chain delivers
// the rest first, taking no input on that call; the interleaved chain
// delivers it together with new samples.
TEST_F(DspChainFrames, LeftoversComeOutFirst)
{
    auto fin = Float(2, 44100), fout = Float(2, 48000);
    std::vector<float> a = Noise(1323, 1, 0.9f), b = Noise(1323, 2, 0.9f);
    std::vector<float> oa(2000), ob(2000);
    Planar pl;
    ASSERT_TRUE(pl->SetFormat(&fin, &fout));
    float *ip[8] = {a.data(), b.data()}, *op[8] = {oa.data(), ob.data()};
    LONG n = 441, m = 100;
    pl->Process(ip, &n, op, &m);
    EXPECT_EQ(n, 441);
    EXPECT_EQ(m, 100);
    op[0] = oa.data() + 100, op[1] = ob.data() + 100;
    ip[0] = a.data() + 441, ip[1] = b.data() + 441;
    n = 882, m = 1000;
    pl->Process(ip, &n, op, &m);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(m, 380); // the rest of the 480 frames of the first cycle
    op[0] = oa.data() + 480, op[1] = ob.data() + 480;
    n = 882, m = 1000;
    pl->Process(ip, &n, op, &m);
    EXPECT_EQ(n, 882);
    EXPECT_EQ(m, 960);

    // Three cycles of 441 frames in one call with ample room: 1440 frames,
    // each cycle's output behind the previous one.
    Interleaved il;
    ASSERT_TRUE(il->SetFormat(&fin, &fout));
    std::vector<float> inter(1323 * 2);
    for (int i = 0; i < 1323; i++)
        inter[2 * i] = a[i], inter[2 * i + 1] = b[i];
    std::vector<float> out(2000 * 2);
    n = 441, m = 100;
    il->Process((const UCHAR *)inter.data(), &n, (UCHAR *)out.data(), &m);
    EXPECT_EQ(m, 100);
    n = 882, m = 1900;
    il->Process((const UCHAR *)(inter.data() + 441 * 2), &n, (UCHAR *)(out.data() + 200), &m);
    EXPECT_EQ(n, 882);
    EXPECT_EQ(m, 1340);
    for (int i = 0; i < 1440; i++)
    {
        ASSERT_EQ(out[2 * i], oa[i]) << i;
        ASSERT_EQ(out[2 * i + 1], ob[i]) << i;
    }
}
} // namespace
