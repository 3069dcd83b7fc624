// FIR filters against references written from the defining sums: the block
// forms accumulate in float from the oldest input to the newest, the
// one-sample form in double. State buffers are heap blocks of exactly the
// queried size, so AddressSanitizer sees any part that does not fit.
#include "sp_test_util.h"

using namespace sptest;

namespace
{
// y[k] = sum over j of h[j] * x[k - j], oldest input (largest j) first; x
// before the stream is `history` (newest first) and zeros beyond it.
std::vector<float> SingleRateReference(const std::vector<float> &h, const std::vector<float> &x,
                                       const std::vector<float> &history = {})
{
    long taps = (long)h.size();
    std::vector<float> y(x.size());
    for (long k = 0; k < (long)x.size(); k++)
    {
        float acc = 0.0f;
        for (long j = taps - 1; j >= 0; j--)
        {
            long i = k - j;
            float v = i >= 0 ? x[i] : (-i - 1 < (long)history.size() ? history[-i - 1] : 0.0f);
            acc += h[j] * v;
        }
        y[k] = acc;
    }
    return y;
}

// Upsample by U (input at phase upPhase), filter, downsample by D (from
// downPhase): y[m] = sum over k of h[k] * u[m D + downPhase - k], the terms
// taken from the oldest position to the newest, zero-stuffed positions skipped.
std::vector<float> MultiRateReference(const std::vector<float> &h, const std::vector<float> &x, long up,
                                      long upPhase, long down, long downPhase)
{
    long taps = (long)h.size();
    long outputs = (long)x.size() / down * up;
    std::vector<float> y(outputs);
    for (long m = 0; m < outputs; m++)
    {
        float acc = 0.0f;
        for (long k = taps - 1; k >= 0; k--)
        {
            long pos = m * down + downPhase - k;
            long rel = pos - upPhase;
            if (rel < 0 || rel % up != 0)
                continue;
            acc += h[k] * x[rel / up];
        }
        y[m] = acc;
    }
    return y;
}

struct StateBuffer
{
    std::vector<UCHAR> bytes;
    UCHAR *at(size_t skew)
    {
        return bytes.data() + skew;
    }
};

// A buffer of exactly `size` bytes whose start is `skew` bytes past a
// 16-byte boundary.
UCHAR *ExactBuffer(std::vector<UCHAR> &storage, LONG size, size_t skew)
{
    storage.assign(size + 32, 0);
    uintptr_t base = ((uintptr_t)storage.data() + 15) & ~(uintptr_t)15;
    size_t off = base - (uintptr_t)storage.data() + skew;
    storage.resize(off + size); // nothing after the state's bytes
    storage.shrink_to_fit();
    return storage.data() + off;
}
} // namespace

class SpFir : public SpTest
{
};

TEST_F(SpFir, StateSizes)
{
    struct
    {
        LONG taps, up, down, bytes;
    } cases[] = {{20, 1, 1, 16912}, {24, 1, 1, 16976}, {101, 1, 1, 22704}, {66, 2, 1, 18272},
                 {66, 1, 2, 18624}, {132, 4, 1, 19600}, {132, 1, 4, 20640}};
    for (auto &c : cases)
    {
        LONG bytes = -1;
        ASSERT_EQ(SpFirMultiRateGetStateSize_32f(c.taps, c.up, c.down, &bytes), SP_OK);
        EXPECT_EQ(bytes, c.bytes) << c.taps << " " << c.up << " " << c.down;
        if (c.up == 1 && c.down == 1)
        {
            ASSERT_EQ(SpFirGetStateSize_32f(c.taps, &bytes), SP_OK);
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

// A stream through one state in blocks of assorted sizes equals the defining
// sum over the whole stream, bit for bit.
TEST_F(SpFir, SingleRateStreamsMatchReference)
{
    std::mt19937 rng(21);
    const LONG blocks[] = {1, 7, 104, 105, 128, 300, 2, 129};
    for (LONG taps : {1, 2, 3, 5, 20, 24, 63, 64, 101, 130, 2048})
    {
        auto h = RandomFloats(rng, taps);
        LONG total = 0;
        for (LONG b : blocks)
            total += b;
        if (taps == 2048)
            total += 2 * 2048; // blocks beyond the line for the long filter too
        auto x = RandomFloats(rng, total);
        auto want = SingleRateReference(h, x);

        LONG size = 0;
        ASSERT_EQ(SpFirGetStateSize_32f(taps, &size), SP_OK);
        std::vector<UCHAR> storage;
        UCHAR *buffer = ExactBuffer(storage, size, 15);
        SpFirState *st = nullptr;
        ASSERT_EQ(SpFirInit_32f(&st, h.data(), taps, nullptr, buffer), SP_OK);
        ASSERT_EQ((uintptr_t)st % 16, 0u);

        std::vector<float> y(total, -99.0f);
        LONG pos = 0;
        for (size_t i = 0; pos < total; i++)
        {
            LONG n = std::min(blocks[i % 8], total - pos);
            if (taps == 2048 && i == 8)
                n = total - pos;
            ASSERT_EQ(SpFir_32f(x.data() + pos, y.data() + pos, n, st), SP_OK);
            pos += n;
        }
        for (LONG k = 0; k < total; k++)
            ASSERT_EQ(Bits(y[k]), Bits(want[k])) << "taps " << taps << " output " << k;
    }
}

TEST_F(SpFir, SplitBlocksEqualOneBlock)
{
    std::mt19937 rng(4);
    auto h = RandomFloats(rng, 101);
    auto x = RandomFloats(rng, 256);
    LONG size = 0;
    ASSERT_EQ(SpFirGetStateSize_32f(101, &size), SP_OK);
    std::vector<UCHAR> a(size + 16), b(size + 16);
    SpFirState *sa = nullptr, *sb = nullptr;
    ASSERT_EQ(SpFirInit_32f(&sa, h.data(), 101, nullptr, a.data()), SP_OK);
    ASSERT_EQ(SpFirInit_32f(&sb, h.data(), 101, nullptr, b.data()), SP_OK);
    std::vector<float> one(256), two(256);
    ASSERT_EQ(SpFir_32f(x.data(), one.data(), 256, sa), SP_OK);
    ASSERT_EQ(SpFir_32f(x.data(), two.data(), 128, sb), SP_OK);
    ASSERT_EQ(SpFir_32f(x.data() + 128, two.data() + 128, 128, sb), SP_OK);
    EXPECT_EQ(memcmp(one.data(), two.data(), 256 * 4), 0);
}

TEST_F(SpFir, SmallSingleRateCasesAndDelayLine)
{
    struct
    {
        std::vector<float> taps, history, x, want;
    } cases[] = {
        {{1.0f}, {}, {3.0f, -2.0f, 5.0f}, {3.0f, -2.0f, 5.0f}},
        {{0.0f, 1.0f}, {}, {3.0f, -2.0f, 5.0f}, {0.0f, 3.0f, -2.0f}},
        // Delay line newest first: {a, b, c} gives b, a, then x0.
        {{0.0f, 0.0f, 1.0f}, {10.0f, 20.0f, 30.0f}, {1.0f, 2.0f, 3.0f, 4.0f}, {20.0f, 10.0f, 1.0f, 2.0f}},
    };
    for (auto &c : cases)
    {
        LONG taps = (LONG)c.taps.size(), size = 0;
        ASSERT_EQ(SpFirGetStateSize_32f(taps, &size), SP_OK);
        std::vector<UCHAR> buf(size);
        SpFirState *st = nullptr;
        ASSERT_EQ(SpFirInit_32f(&st, c.taps.data(), taps, c.history.empty() ? nullptr : c.history.data(), buf.data()),
                  SP_OK);
        std::vector<float> y(c.x.size());
        ASSERT_EQ(SpFir_32f(c.x.data(), y.data(), (LONG)c.x.size(), st), SP_OK);
        EXPECT_EQ(y, c.want);
    }

    // A long delay line and a block beyond the line, against the reference.
    std::mt19937 rng(8);
    auto h = RandomFloats(rng, 101), hist = RandomFloats(rng, 101), x = RandomFloats(rng, 128);
    LONG size = 0;
    ASSERT_EQ(SpFirGetStateSize_32f(101, &size), SP_OK);
    std::vector<UCHAR> buf(size);
    SpFirState *st = nullptr;
    ASSERT_EQ(SpFirInit_32f(&st, h.data(), 101, hist.data(), buf.data()), SP_OK);
    std::vector<float> y(128);
    ASSERT_EQ(SpFir_32f(x.data(), y.data(), 128, st), SP_OK);
    auto want = SingleRateReference(h, x, hist);
    for (int k = 0; k < 128; k++)
        ASSERT_EQ(Bits(y[k]), Bits(want[k])) << k;
}

// States of 64 taps or more carry the transform of their taps.
TEST_F(SpFir, LongStatesCarryTheTapsSpectrum)
{
    std::mt19937 rng(2);
    auto h = RandomFloats(rng, 101);
    LONG size = 0;
    ASSERT_EQ(SpFirGetStateSize_32f(101, &size), SP_OK);
    std::vector<UCHAR> storage;
    SpFirState *st = nullptr;
    ASSERT_EQ(SpFirInit_32f(&st, h.data(), 101, nullptr, ExactBuffer(storage, size, 0)), SP_OK);
    ASSERT_EQ(st->fftLen, 256);
    ASSERT_NE(st->pFftSpec, nullptr);
    EXPECT_EQ(st->pFftSpec->order, 8);
    for (int k = 1; k < 128; k += 9)
    {
        double re = 0, im = 0;
        for (int i = 0; i < 101; i++)
        {
            re += h[i] * std::cos(2 * 3.141592653589793 * k * i / 256);
            im -= h[i] * std::sin(2 * 3.141592653589793 * k * i / 256);
        }
        EXPECT_NEAR(st->pTapsSpectrum[2 * k], re, 1e-4);
        EXPECT_NEAR(st->pTapsSpectrum[2 * k + 1], im, 1e-4);
    }
    LONG shortSize = 0;
    ASSERT_EQ(SpFirGetStateSize_32f(63, &shortSize), SP_OK);
    std::vector<UCHAR> b2(shortSize);
    ASSERT_EQ(SpFirInit_32f(&st, h.data(), 63, nullptr, b2.data()), SP_OK);
    EXPECT_EQ(st->fftLen, -1);
    EXPECT_EQ(st->pFftSpec, nullptr);
}

TEST_F(SpFir, MultiRateMatchesReferenceInAnyBlocking)
{
    struct Setup
    {
        LONG taps, up, upPhase, down, downPhase;
    } setups[] = {{66, 2, 0, 1, 0},  {66, 1, 0, 2, 0}, {132, 4, 0, 1, 0}, {132, 1, 0, 4, 0}, {66, 2, 1, 1, 0},
                  {66, 1, 0, 2, 1},  {132, 4, 3, 1, 0}, {132, 1, 0, 4, 3}, {5, 3, 2, 2, 1},  {7, 3, 1, 1, 0},
                  {9, 2, 1, 3, 2},   {1, 2, 1, 1, 0},  {200, 1, 0, 3, 2}, {3, 5, 4, 4, 0}};
    std::mt19937 rng(13);
    const LONG blockings[][4] = {{1, 1, 1, 1}, {7, 7, 7, 7}, {40, 40, 40, 40}, {300, 300, 300, 300}, {1, 7, 40, 300}};
    for (auto &s : setups)
    {
        auto h = RandomFloats(rng, s.taps);
        const LONG iters = 700;
        auto x = RandomFloats(rng, iters * s.down);
        auto want = MultiRateReference(h, x, s.up, s.upPhase, s.down, s.downPhase);
        LONG size = 0;
        ASSERT_EQ(SpFirMultiRateGetStateSize_32f(s.taps, s.up, s.down, &size), SP_OK);
        for (auto &blocking : blockings)
        {
            std::vector<UCHAR> storage;
            UCHAR *buffer = ExactBuffer(storage, size, 7);
            SpFirMultiRateState *st = nullptr;
            ASSERT_EQ(SpFirMultiRateInit_32f(&st, h.data(), s.taps, s.up, s.upPhase, s.down, s.downPhase, nullptr,
                                             buffer),
                      SP_OK);
            std::vector<float> y(iters * s.up, -99.0f);
            LONG done = 0;
            for (int i = 0; done < iters; i++)
            {
                LONG n = std::min(blocking[i % 4], iters - done);
                ASSERT_EQ(SpFir_32f(x.data() + done * s.down, y.data() + done * s.up, n, st), SP_OK);
                done += n;
            }
            for (LONG m = 0; m < iters * s.up; m++)
                ASSERT_EQ(y[m], want[m]) << "taps " << s.taps << " up " << s.up << "/" << s.upPhase << " down "
                                         << s.down << "/" << s.downPhase << " blocks of " << blocking[0]
                                         << " output " << m;
        }
    }
}

TEST_F(SpFir, SmallMultiRateCases)
{
    struct
    {
        std::vector<float> taps;
        LONG up, upPhase, down, downPhase;
        std::vector<float> x, want;
    } cases[] = {
        {{1.0f, 1.0f}, 2, 0, 1, 0, {1.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
        {{1.0f, 1.0f}, 1, 0, 2, 0, {1.0f, 2.0f, 3.0f, 4.0f}, {1.0f, 5.0f}},
        {{1.0f}, 2, 1, 1, 0, {3.0f, 4.0f}, {0.0f, 3.0f, 0.0f, 4.0f}},
    };
    for (auto &c : cases)
    {
        LONG taps = (LONG)c.taps.size(), size = 0;
        ASSERT_EQ(SpFirMultiRateGetStateSize_32f(taps, c.up, c.down, &size), SP_OK);
        std::vector<UCHAR> buf(size);
        SpFirMultiRateState *st = nullptr;
        ASSERT_EQ(SpFirMultiRateInit_32f(&st, c.taps.data(), taps, c.up, c.upPhase, c.down, c.downPhase, nullptr,
                                         buf.data()),
                  SP_OK);
        std::vector<float> y(c.want.size());
        ASSERT_EQ(SpFir_32f(c.x.data(), y.data(), (LONG)c.x.size() / c.down, st), SP_OK);
        EXPECT_EQ(y, c.want);
    }
}

TEST_F(SpFir, MultiRateDelayLineAndEqualFactors)
{
    // Up 2 with a delay line: the history (newest first) feeds the first outputs.
    std::vector<float> h = {1.0f, 2.0f, 3.0f, 4.0f};
    std::vector<float> hist = {10.0f, 20.0f};
    LONG size = 0;
    ASSERT_EQ(SpFirMultiRateGetStateSize_32f(4, 2, 1, &size), SP_OK);
    std::vector<UCHAR> buf(size);
    SpFirMultiRateState *st = nullptr;
    ASSERT_EQ(SpFirMultiRateInit_32f(&st, h.data(), 4, 2, 0, 1, 0, hist.data(), buf.data()), SP_OK);
    std::vector<float> x = {1.0f, 0.0f}, y(4);
    ASSERT_EQ(SpFir_32f(x.data(), y.data(), 2, st), SP_OK);
    // Stream ... 20, 10, 1, 0 upsampled: u = [20 0 10 0 | 1 0 0 0].
    std::vector<float> full = {20.0f, 10.0f, 1.0f, 0.0f};
    auto want = MultiRateReference(h, full, 2, 0, 1, 0);
    EXPECT_EQ(y, std::vector<float>(want.begin() + 4, want.end()));

    // Up 1, down 1 builds a single-rate state.
    SpFirMultiRateState *one = nullptr;
    ASSERT_EQ(SpFirMultiRateInit_32f(&one, h.data(), 4, 1, 0, 1, 0, nullptr, buf.data()), SP_OK);
    EXPECT_EQ(*(ULONG *)one, SP_FIR_ID_SINGLE_RATE);
}

TEST_F(SpFir, OneSampleFilter)
{
    // The input lands at the index and tapsLen above it; the index wraps.
    float taps[3] = {1.0f, 1.0f, 1.0f};
    float line[6] = {};
    LONG index = 2;
    float y = -1.0f;
    ASSERT_EQ(SpFirOneSample_32f(7.0f, &y, taps, 3, line, &index), SP_OK);
    EXPECT_EQ(line[2], 7.0f);
    EXPECT_EQ(line[5], 7.0f);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(y, 7.0f);

    // An index outside the line restarts it at 0 instead of writing past it.
    float guarded[6 + 2] = {};
    for (LONG bad : {3, 7, -1})
    {
        memset(guarded, 0, sizeof(guarded));
        index = bad;
        ASSERT_EQ(SpFirOneSample_32f(5.0f, &y, taps, 3, guarded, &index), SP_OK);
        EXPECT_EQ(index, 1) << bad;
        EXPECT_EQ(guarded[0], 5.0f);
        EXPECT_EQ(guarded[3], 5.0f);
        EXPECT_EQ(guarded[6], 0.0f);
        EXPECT_EQ(guarded[7], 0.0f);
    }

    // Double accumulation: float accumulation would lose the 1.
    float line2[6] = {};
    index = 0;
    const float in[3] = {1e8f, 1.0f, -1e8f};
    for (float v : in)
        ASSERT_EQ(SpFirOneSample_32f(v, &y, taps, 3, line2, &index), SP_OK);
    EXPECT_EQ(y, 1.0f);

    // A stream with a different row of taps for every output.
    std::mt19937 rng(17);
    const LONG L = 24;
    std::vector<std::vector<float>> rows;
    for (int r = 0; r < 5; r++)
        rows.push_back(RandomFloats(rng, L));
    auto x = RandomFloats(rng, 200);
    std::vector<float> dl(2 * L, 0.0f);
    index = 0;
    for (size_t n = 0; n < x.size(); n++)
    {
        const auto &h = rows[n % 5];
        ASSERT_EQ(SpFirOneSample_32f(x[n], &y, h.data(), L, dl.data(), &index), SP_OK);
        double acc = 0;
        for (LONG j = L - 1; j >= 0; j--) // oldest first
        {
            long i = (long)n - j;
            acc += (double)(h[j] * (i >= 0 ? x[i] : 0.0f));
        }
        ASSERT_EQ(Bits(y), Bits((float)acc)) << n;
    }
}
