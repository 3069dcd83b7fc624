// The family-7241 effect nodes of a started device driven directly as the
// effect chain drives them (SetFormat, then Process per block, at
// PASSIVE_LEVEL and at DISPATCH_LEVEL), against their effects run in the
// test: the tapped-delay filter and the virtualiser with its level
// processor on the same input, and the crossfades written from their
// definition.
#include "fixture.h"
#include "references.h"

#include <algorithm>

namespace f7241test
{
namespace
{
class Nodes7241 : public Family7241Fixture
{
  protected:
    C7241DelayFxNode *delay = nullptr;
    C7241HeadphoneFxNode *headphone = nullptr;
    uint64_t t = 0; // the stream position of the next block

    void StartDevice(const Family7241Options &options = {}, ULONG delayId = 3, ULONG headphoneId = 4)
    {
        Plug7241(options);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        delay = EffectNode<C7241DelayFxNode>(delayId);
        headphone = EffectNode<C7241HeadphoneFxNode>(headphoneId);
        ASSERT_TRUE(delay && headphone && delay->Filter() && headphone->Effect());
        // The start restores the nodes' states, which raises their change
        // flags: one block takes the switch it stands for.
        WAVEFORMATEXTENSIBLE f = Format(48000, 8);
        for (C7241EffectNode *node : {(C7241EffectNode *)delay, (C7241EffectNode *)headphone})
        {
            Open(node, &f);
            Block b;
            ASSERT_EQ(node->Process(&f, b.Data(), 480), STATUS_SUCCESS);
            EXPECT_EQ(node->CrossfadeState(), 1u);
        }
    }
    // A new stream: the format, then the node's state cleared.
    static void Open(C7241EffectNode *node, WAVEFORMATEXTENSIBLE *f)
    {
        ASSERT_EQ(node->SetFormat(f), STATUS_SUCCESS);
        ASSERT_EQ(node->Reset(f, nullptr, 0), STATUS_SUCCESS);
    }
    void Fill(Block &b, int channels, int frames, ULONG rate, bool noise = false)
    {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                b.ch[c][i] = Signal(c, t + i, rate, noise);
        t += frames;
    }
};

// The fade weights of channels 0 and 1 in a block that switches: over F
// frames out of the path left, then over F into the path taken.
double Faded(int i, int F, double left, double taken)
{
    if (i < F)
        return left * (1.0 - (double)i / (F - 1));
    if (i < 2 * F)
        return taken * ((double)(i - F) / (F - 1));
    return taken;
}

TEST_F(Nodes7241, DelaySwitchedOnFadesOverTwiceTwoMillisecondsThenAddsFiveDecibels)
{
    StartDevice();
    WAVEFORMATEXTENSIBLE f = Format(48000, 8);
    Open(delay, &f);
    DelayReference ref(48000, 8);
    std::vector<std::vector<double>> wet, dry;
    for (int block = 0; block < 5; ++block)
    {
        SCOPED_TRACE("block " + std::to_string(block));
        if (block == 2)
            ASSERT_EQ(SwitchNode(delay, true), STATUS_SUCCESS);
        Block b;
        Fill(b, 8, 480, 48000);
        ref.Run(b, 480, &wet, &dry);
        ASSERT_EQ(Process(delay, &f, b, 480, block % 2 == 0), STATUS_SUCCESS);
        EXPECT_EQ(delay->CrossfadeState(), 1u);
        for (int c = 0; c < 8; ++c)
            for (int i = 0; i < 480; ++i)
            {
                double expected = block < 2             ? dry[c][i]
                                  : block > 2 || c >= 2 ? wet[c][i]
                                                        : Faded(i, 96, dry[c][i], wet[c][i]);
                ASSERT_NEAR(b.ch[c][i], expected, 1e-6) << "channel " << c << " frame " << i;
            }
    }
    // Off again: the effect fades out over 96 frames and the direct path in.
    ASSERT_EQ(SwitchNode(delay, false), STATUS_SUCCESS);
    Block b;
    Fill(b, 8, 480, 48000);
    ref.Run(b, 480, &wet, &dry);
    ASSERT_EQ(Process(delay, &f, b, 480, true), STATUS_SUCCESS);
    for (int c = 0; c < 8; ++c)
        for (int i = 0; i < 480; ++i)
            ASSERT_NEAR(b.ch[c][i], c >= 2 ? wet[c][i] : Faded(i, 96, wet[c][i], dry[c][i]), 1e-6)
                << "channel " << c << " frame " << i;
}

TEST_F(Nodes7241, HeadphoneSwitchedOffFadesOverTwoFifthsOfTheBlock)
{
    StartDevice();
    WAVEFORMATEXTENSIBLE f = Format(48000, 8);
    Open(headphone, &f);
    HeadphoneReference ref(48000, 8);
    ASSERT_EQ(SwitchNode(headphone, true), STATUS_SUCCESS);
    std::vector<std::vector<double>> wet, dry;
    for (int block = 0; block < 6; ++block)
    {
        SCOPED_TRACE("block " + std::to_string(block));
        if (block == 4)
            ASSERT_EQ(SwitchNode(headphone, false), STATUS_SUCCESS);
        Block b;
        Fill(b, 8, 480, 48000);
        ref.Run(b, 480, &wet, &dry);
        ASSERT_EQ(Process(headphone, &f, b, 480, block % 2 == 1), STATUS_SUCCESS);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 480; ++i)
            {
                double expected = block == 0   ? Faded(i, 192, dry[c][i], wet[c][i])
                                  : block < 4  ? wet[c][i]
                                  : block == 4 ? Faded(i, 192, wet[c][i], dry[c][i])
                                               : dry[c][i];
                ASSERT_NEAR(b.ch[c][i], expected, 1e-6) << "channel " << c << " frame " << i;
            }
    }
}

// What the device receives from the headphone node once the first fade is
// over: the virtualiser and its level processor on the same input, within
// one 16-bit step, at both base rates.
TEST_F(Nodes7241, HeadphoneOutputIsTheVirtualiserAndItsLevelProcessor)
{
    StartDevice();
    ASSERT_EQ(SwitchNode(headphone, true), STATUS_SUCCESS);
    for (ULONG rate : {44100u, 48000u})
    {
        SCOPED_TRACE(rate);
        WAVEFORMATEXTENSIBLE f = Format(rate, 8, true);
        Open(headphone, &f);
        EXPECT_EQ(headphone->BaseRate(), rate);
        HeadphoneReference ref(rate, 8);
        std::vector<std::vector<double>> wet, dry;
        double largest = 0;
        for (int block = 0; block < 12; ++block)
        {
            int frames = rate / 100;
            Block b;
            Fill(b, 8, frames, rate, true);
            ref.Run(b, frames, &wet, &dry);
            ASSERT_EQ(Process(headphone, &f, b, frames, block % 2 == 0), STATUS_SUCCESS);
            for (int c = 0; c < 2 && block > 0; ++c)
                for (int i = 0; i < frames; ++i)
                {
                    ASSERT_NEAR(b.ch[c][i], wet[c][i], kLsb16) << "block " << block << " channel " << c;
                    largest = std::max(largest, std::fabs(wet[c][i]));
                }
        }
        EXPECT_GT(largest, 0.05); // the virtualiser's output is no silence
    }
}

// A room or angle variant set on the node is the one its virtualiser uses.
TEST_F(Nodes7241, HeadphoneOutputFollowsItsRoomAndAngle)
{
    StartDevice();
    ASSERT_EQ(SwitchNode(headphone, true), STATUS_SUCCESS);
    const ULONG values[2] = {2, 1};
    ASSERT_EQ(static_cast<IVendorNode *>(headphone)->SetValues(0, 2, values), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE f = Format(48000, 6);
    Open(headphone, &f);
    HeadphoneReference ref(48000, 6, 2, 1), plain(48000, 6);
    std::vector<std::vector<double>> wet, dry, wetPlain, dryPlain;
    double differs = 0;
    for (int block = 0; block < 8; ++block)
    {
        Block b;
        Fill(b, 6, 480, 48000, true);
        ref.Run(b, 480, &wet, &dry);
        plain.Run(b, 480, &wetPlain, &dryPlain);
        ASSERT_EQ(Process(headphone, &f, b, 480, false), STATUS_SUCCESS);
        for (int c = 0; c < 2 && block > 0; ++c)
            for (int i = 0; i < 480; ++i)
            {
                ASSERT_NEAR(b.ch[c][i], wet[c][i], kLsb16) << "block " << block;
                differs = std::max(differs, std::fabs(wet[c][i] - wetPlain[c][i]));
            }
    }
    EXPECT_GT(differs, 1e-3); // room 2 with the variant is not the default room
}

TEST_F(Nodes7241, DelayOutputIsTheTappedDelayFilterWithFiveDecibels)
{
    Family7241Options o;
    o.delayState = 1;
    StartDevice(o);
    for (WORD channels : {6, 8})
    {
        SCOPED_TRACE(channels);
        WAVEFORMATEXTENSIBLE f = Format(44100, channels);
        Open(delay, &f);
        DelayReference ref(44100, channels);
        std::vector<std::vector<double>> wet, dry;
        for (int block = 0; block < 6; ++block)
        {
            Block b;
            Fill(b, channels, 441, 44100, true);
            ref.Run(b, 441, &wet, &dry);
            ASSERT_EQ(Process(delay, &f, b, 441, block % 2 == 1), STATUS_SUCCESS);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < 441; ++i)
                    ASSERT_NEAR(b.ch[c][i], wet[c][i], 1e-6) << "block " << block << " channel " << c;
        }
    }
}

// The 96 kHz stream goes to the 48 kHz virtualiser and back: blocks of 441
// frames come back one frame short or long in turn, and the carry makes
// them the stream of 440-frame blocks one frame later.
TEST_F(Nodes7241, OddBlocksAtNinetySixKilohertzLoseAndRepeatNoSample)
{
    StartDevice();
    ASSERT_EQ(SwitchNode(headphone, true), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE f48 = Format(48000, 8);
    Open(headphone, &f48);
    Block warm;
    Fill(warm, 8, 480, 48000);
    ASSERT_EQ(Process(headphone, &f48, warm, 480, false), STATUS_SUCCESS); // takes the switch

    auto run = [&](ULONG blockFrames, size_t total, std::vector<float> *out0, std::vector<ULONG> *carried) {
        WAVEFORMATEXTENSIBLE f = Format(96000, 8);
        Open(headphone, &f);
        EXPECT_EQ(headphone->BaseRate(), 48000u);
        uint64_t position = 0;
        for (int block = 0; position < total; ++block)
        {
            Block b;
            for (int c = 0; c < 8; ++c)
                for (ULONG i = 0; i < blockFrames; ++i)
                    b.ch[c][i] = Signal(c, position + i, 96000, true);
            ASSERT_EQ(Process(headphone, &f, b, blockFrames, block % 2 == 0), STATUS_SUCCESS);
            out0->insert(out0->end(), b.ch[0].begin(), b.ch[0].begin() + blockFrames);
            carried->push_back(headphone->CarriedFrames());
            position += blockFrames;
        }
    };
    std::vector<float> even, odd, again;
    std::vector<ULONG> evenCarry, oddCarry, againCarry;
    run(441, 441 * 40, &odd, &oddCarry);
    run(440, 440 * 40, &even, &evenCarry);
    // The same odd stream again: what the last one left in the carry
    // buffers is not heard (the first block's missing frame is silence).
    run(441, 441 * 40, &again, &againCarry);
    EXPECT_EQ(again, odd);
    EXPECT_TRUE(std::all_of(evenCarry.begin(), evenCarry.end(), [](ULONG c) { return c == 0; }));
    EXPECT_NE(std::count(oddCarry.begin(), oddCarry.end(), 1u), 0);
    EXPECT_TRUE(std::all_of(oddCarry.begin(), oddCarry.end(), [](ULONG c) { return c <= 1; }));
    int shift = -1;
    for (int s = 0; s <= 4 && shift < 0; ++s)
    {
        bool same = true;
        for (size_t i = 0; i + s < odd.size() && i < even.size() && same; ++i)
            same = std::fabs(odd[i + s] - even[i]) <= 1e-6;
        if (same)
            shift = s;
    }
    EXPECT_EQ(shift, 1);
    EXPECT_EQ(odd[0], 0.0f); // nothing carried yet: silence
    double energy = 0;
    for (float v : even)
        energy += v * v;
    EXPECT_GT(energy, 1.0);
}

// Streams the nodes do not process, and the switching flag taken all the same.
TEST_F(Nodes7241, NonPcmStreamsPassUntouched)
{
    StartDevice();
    for (C7241EffectNode *node : {(C7241EffectNode *)delay, (C7241EffectNode *)headphone})
    {
        ASSERT_EQ(SwitchNode(node, true), STATUS_SUCCESS);
        for (auto f : {Format(48000, 8, false, 3), Format(48000, 8, true, 3), Format(48000, 2, true, 0x92)})
        {
            Open(node, &f);
            Block b;
            Fill(b, 8, 480, 48000);
            Block copy = b;
            for (bool dispatch : {false, true})
                ASSERT_EQ(Process(node, &f, b, 480, dispatch), STATUS_SUCCESS);
            for (int c = 0; c < 8; ++c)
                EXPECT_EQ(b.ch[c], copy.ch[c]);
        }
        // A PCM stream is processed.
        WAVEFORMATEXTENSIBLE pcm = Format(48000, 8, true, 1);
        Open(node, &pcm);
        Block b;
        Fill(b, 8, 480, 48000);
        Block copy = b;
        ASSERT_EQ(Process(node, &pcm, b, 480, false), STATUS_SUCCESS);
        EXPECT_NE(b.ch[0], copy.ch[0]);
    }
}

// A stream of fewer channels after one of eight: the virtualiser hears
// silence where the new stream has no channel; stereo takes the effect
// path, the delay node the direct one.
TEST_F(Nodes7241, FewerChannelsHearNoneOfAnEarlierStream)
{
    StartDevice();
    ASSERT_EQ(SwitchNode(headphone, true), STATUS_SUCCESS);
    ASSERT_EQ(SwitchNode(delay, true), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE f8 = Format(48000, 8);
    Open(headphone, &f8);
    for (int block = 0; block < 3; ++block)
    {
        Block b;
        Fill(b, 8, 480, 48000, true);
        ASSERT_EQ(Process(headphone, &f8, b, 480, false), STATUS_SUCCESS);
    }
    for (WORD channels : {2, 6})
    {
        SCOPED_TRACE(channels);
        WAVEFORMATEXTENSIBLE f = Format(48000, channels);
        Open(headphone, &f);
        HeadphoneReference ref(48000, channels);
        std::vector<std::vector<double>> wet, dry;
        for (int block = 0; block < 5; ++block)
        {
            Block b;
            Fill(b, channels, 480, 48000, true);
            ref.Run(b, 480, &wet, &dry);
            ASSERT_EQ(Process(headphone, &f, b, 480, true), STATUS_SUCCESS);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 480; ++i)
                    ASSERT_NEAR(b.ch[c][i], wet[c][i], kLsb16) << "block " << block;
        }
    }
    // The delay node: stereo takes the direct path.
    WAVEFORMATEXTENSIBLE f2 = Format(48000, 2);
    Open(delay, &f2);
    Block b;
    Fill(b, 2, 480, 48000);
    Block copy = b;
    ASSERT_EQ(Process(delay, &f2, b, 480, false), STATUS_SUCCESS);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 480; ++i)
            ASSERT_NEAR(b.ch[c][i], copy.ch[c][i], 1e-9);
    // More channels than eight are cut to eight.
    WAVEFORMATEXTENSIBLE f10 = Format(48000, 10);
    Open(headphone, &f10);
    Block wide;
    Fill(wide, 8, 480, 48000);
    ASSERT_EQ(Process(headphone, &f10, wide, 480, false), STATUS_SUCCESS);
}

TEST_F(Nodes7241, ValueTable)
{
    Family7241Options o;
    o.masterControls = 0x0043; // mute, volume and automatic gain: the headphone node gets id 5
    StartDevice(o, 4, 5);
    IVendorNode *node = headphone;
    CQrvEffect *fx = headphone->Effect();
    ULONG count = 0;
    ASSERT_EQ(node->GetCurrent(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    struct Row
    {
        const char *name;
        bool set;
        ULONG first, count;
        std::vector<ULONG> values; // set: the values sent; get: the values answered
        NTSTATUS status;
        LONG room, angle;                          // the node's values afterwards
        std::optional<LONG> savedRoom, savedAngle; // "Unit05_0", "Unit05_1"
    } rows[] = {
        {"defaults", false, 0, 2, {1, 0}, STATUS_SUCCESS, 1, 0, {}, {}},
        {"get none", false, 0, 0, {}, STATUS_SUCCESS, 1, 0, {}, {}},
        {"get none past the end", false, 2, 0, {}, STATUS_SUCCESS, 1, 0, {}, {}},
        {"get past the end", false, 1, 2, {}, STATUS_INVALID_PARAMETER, 1, 0, {}, {}},
        {"get from 3", false, 3, 0, {}, STATUS_INVALID_PARAMETER, 1, 0, {}, {}},
        {"get wrapping", false, 0xFFFFFFFF, 1, {}, STATUS_INVALID_PARAMETER, 1, 0, {}, {}},
        {"get wrapping by two", false, 0xFFFFFFFE, 2, {}, STATUS_INVALID_PARAMETER, 1, 0, {}, {}},
        {"set none", true, 0, 0, {}, STATUS_INVALID_PARAMETER, 1, 0, {}, {}},
        {"set wrapping", true, 0xFFFFFFFF, 3, {2, 1, 1}, STATUS_INVALID_PARAMETER, 1, 0, {}, {}},
        {"set wrapping by two", true, 0xFFFFFFFE, 2, {2, 1}, STATUS_INVALID_PARAMETER, 1, 0, {}, {}},
        {"set past the end", true, 1, 2, {1, 1}, STATUS_INVALID_PARAMETER, 1, 0, {}, {}},
        {"refused room alone", true, 0, 1, {5}, STATUS_INVALID_PARAMETER, 1, 0, {}, {}},
        {"negative room alone", true, 0, 1, {0xFFFFFFFF}, STATUS_INVALID_PARAMETER, 1, 0, {}, {}},
        {"refused room with an angle", true, 0, 2, {5, 1}, STATUS_SUCCESS, 1, 1, {}, 1},
        {"room 2", true, 0, 1, {2}, STATUS_SUCCESS, 2, 1, 2, 1},
        {"room 0 and angle 0", true, 0, 2, {0, 0}, STATUS_SUCCESS, 0, 0, 0, 0},
        {"the same room", true, 0, 1, {0}, STATUS_SUCCESS, 0, 0, 0, 0},
        {"angle flag 7", true, 1, 1, {7}, STATUS_SUCCESS, 0, 7, 0, 7},
        {"both", false, 0, 2, {0, 7}, STATUS_SUCCESS, 0, 7, 0, 7},
        {"angle alone", false, 1, 1, {7}, STATUS_SUCCESS, 0, 7, 0, 7},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.name);
        if (r.set)
        {
            EXPECT_EQ(node->SetValues(r.first, r.count, r.values.empty() ? nullptr : r.values.data()), r.status);
        }
        else
        {
            std::vector<ULONG> out(4, 0xEEEEEEEE);
            EXPECT_EQ(node->GetValues(r.first, r.count, out.data()), r.status);
            if (NT_SUCCESS(r.status))
            {
                out.resize(r.count);
                EXPECT_EQ(out, r.values);
            }
        }
        ULONG now[2] = {};
        ASSERT_EQ(node->GetValues(0, 2, now), STATUS_SUCCESS);
        EXPECT_EQ((LONG)now[0], r.room);
        EXPECT_EQ((LONG)now[1], r.angle);
        EXPECT_EQ(fx->GetRoomA(), r.room);
        EXPECT_EQ(fx->GetFlagA(), r.angle != 0);
        EXPECT_EQ(fx->GetFlagB(), r.angle != 0);
        EXPECT_EQ(Saved<LONG>(u"Unit05_0"), r.savedRoom);
        EXPECT_EQ(Saved<LONG>(u"Unit05_1"), r.savedAngle);
    }
    // The saved values are the node's at the next start; a saved room
    // outside the rooms offered is not taken.
    LONG bad = 9;
    WriteSetting(u"Unit05_0", &bad, sizeof bad);
    TearDown();
    port.reset();
    StartDevice(o, 4, 5);
    ULONG now[2] = {};
    ASSERT_EQ(static_cast<IVendorNode *>(headphone)->GetValues(0, 2, now), STATUS_SUCCESS);
    EXPECT_EQ(now[0], 1u);
    EXPECT_EQ(now[1], 7u);
    EXPECT_EQ(headphone->Effect()->GetFlagA(), 1);
}

// Switching during a steady signal: no step between neighbouring samples
// larger than the largest steady step of the two paths plus the peak over
// F - 1. The largest steps are reported.
TEST_F(Nodes7241, SwitchingMakesNoLargerStepThanTheFadeAllows)
{
    StartDevice();
    struct Measure
    {
        double steady = 0, peak = 0, switching = 0;
    };
    auto steps = [](const Block &b, int frames, float *last, double *largest, double *peak) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i)
            {
                *largest = std::max(*largest, (double)std::fabs(b.ch[c][i] - last[c]));
                *peak = std::max(*peak, (double)std::fabs(b.ch[c][i]));
                last[c] = b.ch[c][i];
            }
    };
    for (C7241EffectNode *node : {(C7241EffectNode *)delay, (C7241EffectNode *)headphone})
    {
        const bool isDelay = node == delay;
        SCOPED_TRACE(isDelay ? "delay" : "headphone");
        WAVEFORMATEXTENSIBLE f = Format(48000, 8);
        Open(node, &f);
        t = 0;
        Measure m;
        float last[2] = {0, 0};
        bool on = false;
        for (int block = 0; block < 40; ++block)
        {
            // Blocks 10 and 20: on and off, each in the middle of the signal;
            // the steady steps are those of the blocks after each has settled.
            bool switching = block == 10 || block == 20;
            if (switching)
            {
                on = !on;
                ASSERT_EQ(SwitchNode(node, on), STATUS_SUCCESS);
            }
            Block b;
            Fill(b, 8, 480, 48000);
            ASSERT_EQ(Process(node, &f, b, 480, block % 2 == 0), STATUS_SUCCESS);
            double largest = 0;
            float before[2] = {last[0], last[1]};
            steps(b, 480, last, &largest, &m.peak);
            if (block < 3 || (block > 10 && block < 14) || (block > 20 && block < 24))
                continue; // settling
            if (switching)
                m.switching = std::max(m.switching, largest);
            else
                m.steady = std::max(m.steady, largest);
            (void)before;
        }
        double F = isDelay ? 96 : 192;
        EXPECT_LE(m.switching, m.steady + m.peak / (F - 1));
        RecordProperty(isDelay ? "delay_switch_step" : "headphone_switch_step", std::to_string(m.switching));
        printf("%s: largest step switching %.6f, steady %.6f, peak %.6f, bound %.6f\n", isDelay ? "delay" : "headphone",
               m.switching, m.steady, m.peak, m.steady + m.peak / (F - 1));
    }
    // A room change, which is not faded, measured the same way.
    WAVEFORMATEXTENSIBLE f = Format(48000, 8);
    Open(headphone, &f);
    ASSERT_EQ(SwitchNode(headphone, true), STATUS_SUCCESS);
    float last[2] = {0, 0};
    double steady = 0, change = 0, peak = 0;
    for (int block = 0; block < 20; ++block)
    {
        if (block == 10)
        {
            const ULONG room = 2;
            ASSERT_EQ(static_cast<IVendorNode *>(headphone)->SetValues(0, 1, &room), STATUS_SUCCESS);
        }
        Block b;
        Fill(b, 8, 480, 48000);
        ASSERT_EQ(Process(headphone, &f, b, 480, false), STATUS_SUCCESS);
        double largest = 0;
        steps(b, 480, last, &largest, &peak);
        if (block < 3)
            continue;
        if (block >= 10 && block < 13)
            change = std::max(change, largest);
        else
            steady = std::max(steady, largest);
    }
    printf("room change: largest step %.6f, steady %.6f, peak %.6f\n", change, steady, peak);
    EXPECT_GT(steady, 0.0);
}
} // namespace
} // namespace f7241test

namespace f7241test
{
namespace
{
// Both nodes on one unit, in the order the render engine runs them (the
// delay node, then the headphone node), in each on/off combination: the
// second node works on what the first one left, the fold-down of the first
// in channels 0 and 1 beside the surround channels.
TEST_F(Nodes7241, BothNodesInEachCombination)
{
    StartDevice();
    for (int combination = 0; combination < 4; ++combination)
    {
        const bool delayOn = combination & 1, headphoneOn = combination & 2;
        SCOPED_TRACE(std::string("delay ") + (delayOn ? "on" : "off") + ", headphone " + (headphoneOn ? "on" : "off"));
        ASSERT_EQ(SwitchNode(delay, delayOn), STATUS_SUCCESS);
        ASSERT_EQ(SwitchNode(headphone, headphoneOn), STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE f = Format(48000, 8);
        for (C7241EffectNode *node : {(C7241EffectNode *)delay, (C7241EffectNode *)headphone})
        {
            Block b;
            ASSERT_EQ(Process(node, &f, b, 480, false), STATUS_SUCCESS); // takes the switch
            Open(node, &f);
        }
        DelayReference first(48000, 8);
        HeadphoneReference second(48000, 8);
        std::vector<std::vector<double>> wet, dry, wet2, dry2;
        for (int block = 0; block < 6; ++block)
        {
            Block b;
            Fill(b, 8, 480, 48000, true);
            first.Run(b, 480, &wet, &dry);
            Block between;
            for (int c = 0; c < 8; ++c)
                for (int i = 0; i < 480; ++i)
                    between.ch[c][i] = (float)(delayOn ? wet[c][i] : dry[c][i]);
            second.Run(between, 480, &wet2, &dry2);
            ASSERT_EQ(Process(delay, &f, b, 480, block % 2 == 0), STATUS_SUCCESS);
            ASSERT_EQ(Process(headphone, &f, b, 480, block % 2 == 1), STATUS_SUCCESS);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 480; ++i)
                    ASSERT_NEAR(b.ch[c][i], headphoneOn ? wet2[c][i] : dry2[c][i], headphoneOn ? kLsb16 : 1e-6)
                        << "block " << block << " channel " << c << " frame " << i;
        }
    }
}
} // namespace
} // namespace f7241test
