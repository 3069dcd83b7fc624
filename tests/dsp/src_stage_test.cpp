// Rate-conversion stages against scalar double-precision references written
// from their defining formulas, and their consumption rules.
#include "dsp_chain_util.h"

#include <gtest/gtest.h>

namespace
{
using namespace dsptest;

class SrcStage : public uactest::Test
{
};

// A stage in pool memory with its channel memory, set for a direction.
template <class T> class Stage
{
  public:
    explicit Stage(bool up)
    {
        m_p = new (NonPagedPool, DSP_POOL_TAG) T();
        EXPECT_TRUE(m_p && m_p->AllocChannels());
        m_p->m_bUp = up ? 1 : 0;
        m_p->Reset();
    }
    ~Stage()
    {
        delete m_p;
    }
    T *operator->()
    {
        return m_p;
    }
    // Feeds x as a previous stage would: `block` more samples arrive before
    // each call, and what a call leaves stays on offer. Collects channel 0's
    // output.
    std::vector<float> Run(const std::vector<float> &x, long block)
    {
        std::vector<float> y;
        size_t pos = 0, end = 0;
        for (;;)
        {
            end = std::min(end + block, x.size());
            LONG n = (LONG)(end - pos);
            m_p->Process(0, x.data() + pos, &n);
            pos += n;
            Drain(&y);
            if (end == x.size() && n == 0)
                break;
        }
        return y;
    }
    void Drain(std::vector<float> *y)
    {
        y->insert(y->end(), m_p->m_pBuffer[0], m_p->m_pBuffer[0] + m_p->m_nFill[0]);
        m_p->Consume(0, m_p->m_nFill[0]);
    }

  private:
    T *m_p;
};

// y[m] = F sum h[k] u[m - k], u the input with F - 1 zeros after each sample.
std::vector<double> InterpolateRef(const std::vector<float> &x, const float *h, int taps, int f)
{
    std::vector<double> y(x.size() * f);
    for (size_t m = 0; m < y.size(); m++)
    {
        double s = 0;
        for (int k = 0; k < taps; k++)
        {
            long j = (long)m - k;
            if (j >= 0 && j % f == 0)
                s += (double)h[k] * x[j / f];
        }
        y[m] = f * s;
    }
    return y;
}

// y[m] = sum h[k] x[m F - k].
std::vector<double> DecimateRef(const std::vector<float> &x, const float *h, int taps, int f)
{
    std::vector<double> y(x.size() / f);
    for (size_t m = 0; m < y.size(); m++)
    {
        double s = 0;
        for (int k = 0; k < taps; k++)
        {
            long j = (long)(m * f) - k;
            if (j >= 0)
                s += (double)h[k] * x[j];
        }
        y[m] = s;
    }
    return y;
}

// 160/147: output j uses the row (147 j) mod 160 with the newest input
// floor(147 j / 160); 147/160: row (160 j) mod 147, newest input
// floor(160 j / 147). Tap t multiplies the input t samples older.
std::vector<double> PolyphaseRef(const std::vector<float> &x, bool up, size_t outputs)
{
    const long step = up ? 147 : 160, rows = up ? 160 : 147, taps = up ? 20 : 24;
    const float *table = up ? DspSrcUpTable : DspSrcDownTable;
    std::vector<double> y(outputs);
    for (size_t j = 0; j < outputs; j++)
    {
        long n = (long)(step * j / rows), p = (long)(step * j % rows);
        double s = 0;
        for (long t = 0; t < taps; t++)
            if (n - t >= 0)
                s += (double)table[p * taps + t] * x[n - t];
        y[j] = s;
    }
    return y;
}

double MaxError(const std::vector<float> &y, const std::vector<double> &ref)
{
    double e = 0;
    for (size_t i = 0; i < std::min(y.size(), ref.size()); i++)
        e = std::max(e, std::fabs(y[i] - ref[i]));
    return e;
}

TEST_F(SrcStage, OutputsMatchDoubleReferencesInAnyBlocks)
{
    auto x = Noise(1920, 7);
    struct Case
    {
        const char *name;
        int factor;
        bool up;
    } cases[] = {{"x2 up", 2, true}, {"x2 down", 2, false}, {"x4 up", 4, true}, {"x4 down", 4, false}};
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        const float *h = c.factor == 2 ? DspSrcX2Taps : DspSrcX4Taps;
        int taps = c.factor == 2 ? DSP_SRC_X2_TAPS : DSP_SRC_X4_TAPS;
        std::vector<double> ref = c.up ? InterpolateRef(x, h, taps, c.factor) : DecimateRef(x, h, taps, c.factor);
        for (long block : {1L, 7L, 64L, 441L, 1920L})
        {
            std::vector<float> y;
            if (c.factor == 2)
                y = Stage<CDspSrcX2>(c.up).Run(x, block);
            else
                y = Stage<CDspSrcX4>(c.up).Run(x, block);
            ASSERT_EQ(y.size(), ref.size()) << "block " << block;
            EXPECT_LT(MaxError(y, ref), 1e-6) << "block " << block;
        }
    }
    // 160/147 both ways, three periods.
    for (bool up : {true, false})
    {
        SCOPED_TRACE(up ? "160/147" : "147/160");
        std::vector<float> in(x.begin(), x.begin() + (up ? 3 * 147 : 3 * 160));
        auto ref = PolyphaseRef(in, up, up ? 3 * 160 : 3 * 147);
        for (long block : {1L, 13L, 147L, 160L, 480L})
        {
            Stage<CDspSrc44k48k> s(up);
            auto y = s.Run(in, block);
            ASSERT_EQ(y.size(), ref.size()) << "block " << block;
            EXPECT_LT(MaxError(y, ref), 1e-6) << "block " << block;
            EXPECT_EQ(s->m_nPhase[0], 0);
        }
    }
}

// A constant comes out scaled by the taps that meet it: all of them when
// decimating, one phase's (times F) when interpolating, a whole row (1) in
// the 160/147 stage.
TEST_F(SrcStage, DcGainOfEveryStageAfterSettling)
{
    std::vector<float> half(1920, 0.5f);
    auto phaseSum = [](const float *h, int taps, int f, int phase) {
        double s = 0;
        for (int k = phase; k < taps; k += f)
            s += h[k];
        return s;
    };
    auto sum = [](const float *h, int taps) { return std::accumulate(h, h + taps, 0.0); };
    auto y = Stage<CDspSrcX2>(true).Run(half, 1920);
    EXPECT_NEAR(y[y.size() - 1], 0.5 * 2 * phaseSum(DspSrcX2Taps, 66, 2, (int)((y.size() - 1) % 2)), 1e-6);
    EXPECT_NEAR(y[y.size() - 2], 0.5 * 2 * phaseSum(DspSrcX2Taps, 66, 2, (int)((y.size() - 2) % 2)), 1e-6);
    y = Stage<CDspSrcX4>(true).Run(half, 1920);
    for (int i = 1; i <= 4; i++)
        EXPECT_NEAR(y[y.size() - i], 0.5 * 4 * phaseSum(DspSrcX4Taps, 132, 4, (int)((y.size() - i) % 4)), 1e-6);
    y = Stage<CDspSrcX2>(false).Run(half, 1920);
    EXPECT_NEAR(y.back(), 0.5 * sum(DspSrcX2Taps, 66), 1e-6);
    EXPECT_NEAR(y.back(), 0.5 * 1.001007, 1e-6);
    y = Stage<CDspSrcX4>(false).Run(half, 1920);
    EXPECT_NEAR(y.back(), 0.5 * sum(DspSrcX4Taps, 132), 1e-6);
    EXPECT_NEAR(y.back(), 0.5 * 1.000998, 1e-6);
    EXPECT_NEAR(Stage<CDspSrc44k48k>(true).Run(half, 1920).back(), 0.5, 1e-6);
    EXPECT_NEAR(Stage<CDspSrc44k48k>(false).Run(half, 1920).back(), 0.5, 1e-6);
}

TEST_F(SrcStage, OnePeriodEachWayReturnsThePhaseToZero)
{
    auto x = Noise(160, 7);
    {
        Stage<CDspSrc44k48k> up(true);
        LONG n = 147;
        up->Process(0, x.data(), &n);
        EXPECT_EQ(n, 147);
        EXPECT_EQ(up->m_nFill[0], 160);
        EXPECT_EQ(up->m_nPhase[0], 0);
    }
    {
        Stage<CDspSrc44k48k> down(false);
        LONG n = 160;
        down->Process(0, x.data(), &n);
        EXPECT_EQ(n, 160);
        EXPECT_EQ(down->m_nFill[0], 147);
        EXPECT_EQ(down->m_nPhase[0], 0);
    }
}

// Two calls split at s give the same samples as one call, bit for bit,
// whether or not the split leaves a skip pending.
TEST_F(SrcStage, EverySplitPointEqualsOneCall)
{
    auto x = Noise(160, 7);
    for (bool up : {true, false})
    {
        const LONG total = up ? 147 : 160;
        Stage<CDspSrc44k48k> whole(up);
        LONG n = total;
        whole->Process(0, x.data(), &n);
        std::vector<float> ref(whole->m_pBuffer[0], whole->m_pBuffer[0] + whole->m_nFill[0]);
        int pending = 0;
        for (LONG s = 1; s < total; s++)
        {
            Stage<CDspSrc44k48k> st(up);
            LONG a = s;
            st->Process(0, x.data(), &a);
            if (st->m_nPhase[0] >= 147 && !up)
                pending++;
            LONG b = total - a;
            st->Process(0, x.data() + a, &b);
            ASSERT_EQ(a + b, total) << "split " << s;
            ASSERT_EQ(st->m_nFill[0], (LONG)ref.size()) << "split " << s;
            EXPECT_EQ(0, memcmp(st->m_pBuffer[0], ref.data(), ref.size() * 4)) << "split " << s;
            EXPECT_EQ(st->m_nPhase[0], 0) << "split " << s;
        }
        if (!up)
            EXPECT_EQ(pending, 13) << "each of the 13 skips of a period falls on one split";
    }
}

// With a skip pending and no input, nothing is consumed, entered or
// produced; the skip is applied to the next sample that arrives.
TEST_F(SrcStage, PendingSkipWithoutInputChangesNothing)
{
    auto x = Noise(160, 7);
    Stage<CDspSrc44k48k> st(false);
    LONG a = 12;
    st->Process(0, x.data(), &a);
    ASSERT_EQ(a, 12);
    ASSERT_EQ(st->m_nPhase[0], 156); // 12 outputs of 13: the skip waits
    float line[48];
    memcpy(line, st->m_DelayLine[0], sizeof(line));
    LONG index = st->m_nDelayIndex[0], fill = st->m_nFill[0];
    LONG zero = 0;
    st->Process(0, x.data() + 12, &zero);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(st->m_nPhase[0], 156);
    EXPECT_EQ(st->m_nDelayIndex[0], index);
    EXPECT_EQ(st->m_nFill[0], fill);
    EXPECT_EQ(0, memcmp(line, st->m_DelayLine[0], sizeof(line)));
    LONG rest = 148;
    st->Process(0, x.data() + 12, &rest);
    EXPECT_EQ(rest, 148);
    EXPECT_EQ(st->m_nFill[0], 147);
    EXPECT_EQ(st->m_nPhase[0], 0);
}

TEST_F(SrcStage, IntegerStagesTakeOnlyWhatFits)
{
    auto x = Noise(64, 7);
    {
        // Interpolating with one free sample: nothing is taken.
        Stage<CDspSrcX2> st(true);
        st->m_nFill[0] = st->m_nCapacity - 1;
        LONG n = 10;
        st->Process(0, x.data(), &n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(st->m_nFill[0], st->m_nCapacity - 1);
    }
    {
        // Interpolating by 4 with 9 free samples: two inputs, eight outputs.
        Stage<CDspSrcX4> st(true);
        st->m_nFill[0] = st->m_nCapacity - 9;
        LONG n = 10;
        st->Process(0, x.data(), &n);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(st->m_nFill[0], st->m_nCapacity - 1);
    }
    {
        // Decimating by 4 from 7 samples: one group, three stay behind.
        Stage<CDspSrcX4> st(false);
        LONG n = 7;
        st->Process(0, x.data(), &n);
        EXPECT_EQ(n, 4);
        EXPECT_EQ(st->m_nFill[0], 1);
    }
    {
        // Decimating by 2 into 3 free samples: three groups of 20 offered.
        Stage<CDspSrcX2> st(false);
        st->m_nFill[0] = st->m_nCapacity - 3;
        LONG n = 40;
        st->Process(0, x.data(), &n);
        EXPECT_EQ(n, 6);
        EXPECT_EQ(st->m_nFill[0], st->m_nCapacity);
    }
    {
        // 160/147 with a full buffer takes nothing, in either direction.
        for (bool up : {true, false})
        {
            Stage<CDspSrc44k48k> st(up);
            st->m_nFill[0] = st->m_nCapacity;
            LONG n = 10;
            st->Process(0, x.data(), &n);
            EXPECT_EQ(n, 0);
        }
    }
}

TEST_F(SrcStage, ConsumeMovesTheRestToTheFront)
{
    Stage<CDspSrcX2> st(true);
    for (int i = 0; i < 10; i++)
        st->m_pBuffer[3][i] = (float)i;
    st->m_nFill[3] = 10;
    EXPECT_FALSE(st->Consume(3, 11));
    EXPECT_EQ(st->m_nFill[3], 10);
    EXPECT_TRUE(st->Consume(3, 4));
    EXPECT_EQ(st->m_nFill[3], 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(st->m_pBuffer[3][i], (float)(i + 4));
    EXPECT_TRUE(st->Consume(3, 6));
    EXPECT_EQ(st->m_nFill[3], 0);
}

// Row 0 of the interpolation table delays by exactly 10 samples: through
// the stage every phase-0 output is the input 10 samples before, bit for bit.
TEST_F(SrcStage, RowZeroIsAnExactTenSampleDelay)
{
    auto x = Noise(147 * 8, 3);
    Stage<CDspSrc44k48k> st(true);
    auto y = st.Run(x, 147 * 8);
    ASSERT_EQ(y.size(), 160u * 8);
    for (size_t q = 1; q < 8; q++)
        EXPECT_EQ(y[160 * q], x[147 * q - 10]) << "period " << q;

    float line[40] = {};
    LONG index = 0;
    for (size_t n = 0; n < x.size(); n++)
    {
        float out;
        SpFirOneSample_32f(x[n], &out, DspSrcUpTable, DSP_SRC_UP_TAPS, line, &index);
        ASSERT_EQ(out, n >= 10 ? x[n - 10] : 0.0f) << n;
    }
}
} // namespace
