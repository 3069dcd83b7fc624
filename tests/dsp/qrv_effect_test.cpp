// Settings front of the headphone virtualiser: the angle-code and room
// tables, the A/B gating, each selection's filters seen through the module,
// the fold-down, and allocation failures of construction and Reinit.
#include "dsp_test_util.h"

using namespace dsptest;

namespace
{
class EffectTest : public DspTest
{
  protected:
    CQrvEffect *Make(ULONG rate = 44100)
    {
        auto *fx = new (NonPagedPool, QRV_EFFECT_POOL_TAG) CQrvEffect();
        WAVEFORMATEX fmt = FloatFormat(8, rate).Format;
        EXPECT_EQ(fx->Reinit(&fmt), 1);
        return fx;
    }
    static CHeadphoneFir *Fir(CQrvEffect *fx)
    {
        return fx->GetCore()->GetFir();
    }
};

struct Block8
{
    std::vector<std::vector<float>> data;
    float *p[8];
    explicit Block8(size_t frames, unsigned seed = 0) : data(8)
    {
        for (int c = 0; c < 8; c++)
        {
            data[c] = seed ? RandomVector(frames, 0.5f, seed + c) : std::vector<float>(frames, 0.0f);
            p[c] = data[c].data();
        }
    }
};
} // namespace

TEST_F(EffectTest, AngleCodeAndRoomTables)
{
    struct Row
    {
        LONG index, flag0, flag1;
    };
    const Row rows[] = {{0, 24, 25},  {25, 24, 25}, {1, 29, 30},  {30, 29, 30}, {2, 34, 35},  {35, 34, 35},
                        {3, 39, 40},  {40, 39, 40}, {31, 31, 31}, {24, -1, -1}, {29, -1, -1}, {34, -1, -1},
                        {39, -1, -1}, {4, -1, -1},  {-1, -1, -1}, {7, -1, -1}};
    for (const Row &r : rows)
    {
        EXPECT_EQ(AngleCode(0, r.index), r.flag0) << r.index;
        EXPECT_EQ(AngleCode(1, r.index), r.flag1) << r.index;
        EXPECT_EQ(AngleCode(5, r.index), r.flag1) << r.index;
    }
    const LONG rooms[][2] = {{0, 3}, {1, 2}, {2, 1}, {3, 2}, {7, 2}, {-1, 2}};
    for (auto &r : rooms)
        EXPECT_EQ(RoomTypeOfSetting(r[0]), r[1]);

    // Through the convolver: unknown codes become 24.
    CQrvEffect *fx = Make();
    Fir(fx)->SelectRoomAngle(0, -1);
    EXPECT_EQ(Fir(fx)->GetRoomType(), 3);
    EXPECT_EQ(Fir(fx)->GetAngleCode(), 24);
    Fir(fx)->SelectRoomAngle(9, 33);
    EXPECT_EQ(Fir(fx)->GetRoomType(), 2);
    EXPECT_EQ(Fir(fx)->GetAngleCode(), 24);
    delete fx;
}

TEST_F(EffectTest, SetsAAndBReachTheCoreOnlyWhileActive)
{
    CQrvEffect *fx = Make();
    CHeadphoneFir *fir = Fir(fx);
    // Construction: room type 1, code 29 and the bypass, whatever is stored.
    EXPECT_EQ(fir->GetRoomType(), 1);
    EXPECT_EQ(fir->GetAngleCode(), 29);
    EXPECT_EQ(fir->GetCtcTaps(), 1);
    EXPECT_EQ(fx->GetRoomA(), 1);
    EXPECT_EQ(fx->GetFlagA(), 0);

    fx->SetFlagA(1);
    EXPECT_EQ(fir->GetAngleCode(), 30); // index 30, flag 1
    EXPECT_EQ(fir->GetRoomType(), 2);   // stored room 1 maps to type 2
    fx->SetAngleA(2);
    EXPECT_EQ(fir->GetAngleCode(), 35);
    fx->SetRoomA(7);
    EXPECT_EQ(fir->GetRoomType(), 2);
    fx->SetRoomA(0);
    EXPECT_EQ(fir->GetRoomType(), 3);

    // Set B only stores while CTC is off.
    fx->SetAngleB(3);
    fx->SetFlagB(1);
    fx->SetRoomB(2);
    EXPECT_EQ(fir->GetRoomType(), 3);
    EXPECT_EQ(fir->GetAngleCode(), 35);
    EXPECT_EQ(fx->GetRoomB(), 2);
    EXPECT_EQ(fx->GetFlagB(), 1);

    // The CTC angle index with CTC off: stored, the core stays in bypass.
    fx->SetCtcAngleIndex(3);
    EXPECT_EQ(fir->GetCtcAngle(), 0);
    EXPECT_EQ(fir->GetCtcTaps(), 1);
    // CTC on loads the 20-degree pair but not set B's room and angle.
    fx->SetCtcEnable(1);
    EXPECT_EQ(fx->GetCtcEnable(), 1);
    EXPECT_EQ(fir->GetCtcAngle(), 20);
    EXPECT_EQ(fir->GetCtcTaps(), 256);
    EXPECT_EQ(fir->GetAngleCode(), 35);
    // Now set A only stores and set B reaches the core.
    fx->SetAngleA(0);
    EXPECT_EQ(fir->GetAngleCode(), 35);
    fx->SetAngleB(3);
    EXPECT_EQ(fir->GetAngleCode(), 40);
    EXPECT_EQ(fir->GetRoomType(), 1);
    fx->SetCtcAngleIndex(4);
    EXPECT_EQ(fir->GetCtcAngle(), 30);
    fx->SetCtcAngleIndex(9); // stored as it is: a bypass angle
    EXPECT_EQ(fir->GetCtcTaps(), 1);
    fx->SetCtcEnable(0);
    EXPECT_EQ(fir->GetCtcAngle(), 0);
    delete fx;
}

// Each selection, fed an impulse through the module, gives its table: twice
// head filters 0 and 1 from 512 + 255 samples on.
TEST_F(EffectTest, EverySelectionPlaysItsTable)
{
    CQrvEffect *fx = Make();
    fx->SetEnable(1);
    WAVEFORMATEX fmt = FloatFormat(8, 44100).Format;
    for (LONG room = 0; room < 3; room++)
        for (LONG index : {0L, 1L, 2L, 3L, 31L})
            for (LONG flag : {0L, 1L})
            {
                if (index == 31 && flag)
                    continue;
                SCOPED_TRACE(testing::Message() << "room " << room << " index " << index << " flag " << flag);
                fx->SetRoomA(room);
                fx->SetFlagA(flag);
                fx->SetAngleA(index);
                ASSERT_EQ(fx->Reinit(&fmt), 1); // clears the history of the previous selection
                const LONG code = AngleCode(flag, index);
                ASSERT_EQ(Fir(fx)->GetAngleCode(), code);
                const LONG type = RoomTypeOfSetting(room);
                Block8 b(512 * 4);
                b.data[0][0] = 1.0f;
                fx->Process(b.p, 512 * 4);
                const auto &head = g_HrirHeads[type - 1][CodeIndex(code)];
                double err = 0;
                for (int e = 0; e < 2; e++)
                    for (int n = 0; n < 1024; n++)
                        err = std::max(err, std::fabs(b.data[e][767 + n] - 2.0 * head[e][n]));
                EXPECT_LT(err, 2e-6);
            }
    delete fx;
}

// Effect off, or a core that could not be set up: the 8-channel fold-down in
// channels 0 and 1, channels 2 to 7 untouched.
TEST_F(EffectTest, OffOrWithoutCoreFoldsDown)
{
    for (int mode = 0; mode < 2; mode++)
    {
        CQrvEffect *fx = Make();
        if (mode == 1)
        {
            fx->SetEnable(1);
            WAVEFORMATEX bad = FloatFormat(8, 192000).Format;
            EXPECT_EQ(fx->Reinit(&bad), 0);
        }
        Block8 b(300, 21);
        auto orig = b.data;
        fx->Process(b.p, 300);
        for (int i = 0; i < 300; i++)
        {
            auto x = [&](int c) { return (double)orig[c][i]; };
            const double l = 0.5 * (0.707 * x(2) + x(0) + x(3) + x(4)) + 0.5 * x(6);
            const double r = 0.5 * (0.707 * x(2) + x(1) + x(3) + x(5)) + 0.5 * x(7);
            ASSERT_NEAR(b.data[0][i], l, 1e-6 * std::max(1.0, std::fabs(l)));
            ASSERT_NEAR(b.data[1][i], r, 1e-6 * std::max(1.0, std::fabs(r)));
        }
        for (int c = 2; c < 8; c++)
            EXPECT_EQ(b.data[c], orig[c]);
        delete fx;
    }
}

TEST_F(EffectTest, DownmixAndChannelCopyCases)
{
    Block8 a(64, 3), b(64, 40);
    auto origA = a.data, origB = b.data;
    // Two channels in place: left as they are (a channel copied onto itself is not zeroed).
    QrvDownmix(a.p, 2, a.p, 2, 64, 2.0f);
    EXPECT_EQ(a.data, origA);
    // ChannelCopy: distinct buffers copied, destinations without a source zeroed.
    ChannelCopy(b.p, 4, a.p, 2, 64);
    EXPECT_EQ(b.data[0], origA[0]);
    EXPECT_EQ(b.data[1], origA[1]);
    EXPECT_EQ(b.data[2], std::vector<float>(64, 0.0f));
    EXPECT_EQ(b.data[3], std::vector<float>(64, 0.0f));
    EXPECT_EQ(b.data[4], origB[4]);
    // One input: channel 0 copied.
    Block8 c(64);
    QrvDownmix(c.p, 2, a.p, 1, 64, 2.0f);
    EXPECT_EQ(c.data[0], origA[0]);
    // Six inputs to two: the side channels are not read.
    Block8 d(64, 5);
    auto origD = d.data;
    d.p[6] = d.p[7] = NULL;
    QrvDownmix(d.p, 2, d.p, 6, 64, 2.0f);
    EXPECT_NEAR(d.data[0][10], 0.5 * (0.707 * origD[2][10] + origD[0][10] + origD[3][10] + origD[4][10]), 1e-6);
    // Three inputs to two: missing channels count as silence (not read).
    Block8 e(64, 7);
    auto origE = e.data;
    for (int ch = 3; ch < 8; ch++)
        e.p[ch] = NULL;
    QrvDownmix(e.p, 2, e.p, 3, 64, 2.0f);
    EXPECT_NEAR(e.data[1][5], 0.5 * (0.707 * origE[2][5] + origE[1][5]), 1e-6);
    // Other output counts: a plain channel copy.
    Block8 f(64);
    QrvDownmix(f.p, 6, a.p, 4, 64, 2.0f);
    EXPECT_EQ(f.data[3], origA[3]);
    EXPECT_EQ(f.data[5], std::vector<float>(64, 0.0f));
}

// Every allocation of the construction (the core, its FFT specification, its
// blocks and resamplers) and of Reinit failing alone: the effect folds down,
// and everything is freed with it.
TEST_F(EffectTest, EveryFailedAllocationFallsBackCleanly)
{
    WAVEFORMATEX fmt = FloatFormat(8, 48000).Format;
    // Allocations of a clean construction and of a clean Reinit.
    uint64_t before = standin::verifier::AllocationCount();
    CQrvEffect *probe = new (NonPagedPool, QRV_EFFECT_POOL_TAG) CQrvEffect();
    const uint64_t constructAllocs = standin::verifier::AllocationCount() - before;
    before = standin::verifier::AllocationCount();
    ASSERT_EQ(probe->Reinit(&fmt), 1);
    const uint64_t reinitAllocs = standin::verifier::AllocationCount() - before;
    delete probe;
    EXPECT_GE(constructAllocs, 10u);
    EXPECT_GE(reinitAllocs, 10u);

    for (int phase = 0; phase < 2; phase++)
    {
        const uint64_t total = phase == 0 ? constructAllocs : reinitAllocs;
        int fallbacks = 0;
        for (uint64_t n = 1; n <= total; n++)
        {
            SCOPED_TRACE(testing::Message() << "phase " << phase << " allocation " << n);
            CQrvEffect *fx = nullptr;
            LONG result;
            if (phase == 0)
            {
                standin::verifier::FailAllocationAfter(n);
                fx = new (NonPagedPool, QRV_EFFECT_POOL_TAG) CQrvEffect();
                standin::verifier::ClearInjections();
                if (!fx)
                    continue; // the effect object itself (its owner's allocation)
                // The core's own construction at 44.1 kHz needs no resampler;
                // Reinit at 48 kHz rebuilds the blocks, not the FFT specification.
                result = fx->Reinit(&fmt);
            }
            else
            {
                fx = new (NonPagedPool, QRV_EFFECT_POOL_TAG) CQrvEffect();
                ASSERT_NE(fx, nullptr);
                standin::verifier::FailAllocationAfter(n);
                result = fx->Reinit(&fmt);
                standin::verifier::ClearInjections();
            }
            fx->SetEnable(1);
            fx->SetRoomA(0); // setters are safe with or without a core
            fx->SetCtcEnable(1);
            Block8 b(1100, 9);
            auto orig = b.data;
            fx->Process(b.p, 1100);
            if (result != 1)
            {
                EXPECT_TRUE(result == 0 || (result == -1 && fx->GetCore() == nullptr));
                // Fold-down, channels 2-7 untouched.
                EXPECT_NEAR(b.data[0][3],
                            0.5 * (0.707 * orig[2][3] + orig[0][3] + orig[3][3] + orig[4][3]) + 0.5 * orig[6][3], 1e-6);
                EXPECT_EQ(b.data[7], orig[7]);
                fallbacks++;
            }
            else
            {
                EXPECT_EQ(b.data[0][3], 0.0f); // the engine's first block is silent
            }
            delete fx;
        }
        // Reinit re-creates every block and resampler, so each of its failures
        // falls back; a failed construction allocation is either fatal (the
        // core, its FFT specification) or repaired by the Reinit.
        if (phase == 1)
            EXPECT_EQ(fallbacks, (int)total);
        else
            EXPECT_GE(fallbacks, 2);
    }
}
