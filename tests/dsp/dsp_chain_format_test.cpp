// DSP chains: the chain chosen for every rate pair, the format checks with
// their messages, building and freeing, and what Process may not do at
// DISPATCH_LEVEL.
#include "dsp_chain_util.h"

#include <gtest/gtest.h>

namespace
{
using namespace dsptest;

class DspChainFormat : public uactest::Test
{
};

// The stage list of a chain as text: "S", "S R^ x2^", ...
template <class C> std::string Describe(C &chain)
{
    std::string s;
    for (int k = 0; k < 3; k++)
    {
        CDspStage *st = chain->m_Chain[k];
        if (!st)
            break;
        if (!s.empty())
            s += " ";
        if (k == 0)
            s += "S";
        else if (st == chain->m_pX2)
            s += st->m_bUp ? "x2^" : "x2v";
        else if (st == chain->m_pX4)
            s += st->m_bUp ? "x4^" : "x4v";
        else if (st == chain->m_p44k48k)
            s += st->m_bUp ? "R^" : "Rv";
        else
            s += "?";
    }
    return s;
}

TEST_F(DspChainFormat, ChainForEveryRatePair)
{
    // Rows: input rate; columns: output rate (44.1, 48, 88.2, 96, 176.4, 192 kHz).
    const char *table[6][6] = {
        {"S", "S R^", "S x2^", "S R^ x2^", "S x4^", "S R^ x4^"},
        {"S Rv", "S", "S Rv x2^", "S x2^", "S Rv x4^", "S x4^"},
        {"S x2v", "S x2v R^", "S", "S R^", "S x2^", "S R^ x2^"},
        {"S x2v Rv", "S x2v", "S Rv", "S", "S Rv x2^", "S x2^"},
        {"S x4v", "S x4v R^", "S x2v", "S x2v R^", "S", "S R^"},
        {"S x4v Rv", "S x4v", "S x2v Rv", "S x2v", "S Rv", "S"},
    };
    Interleaved il;
    Planar pl;
    ASSERT_TRUE(il.built() && pl.built());
    for (int i = 0; i < 6; i++)
        for (int o = 0; o < 6; o++)
        {
            SCOPED_TRACE(std::to_string(kRates[i]) + " -> " + std::to_string(kRates[o]));
            auto in = Pcm(2, kRates[i], 16), out = Pcm(2, kRates[o], 24);
            ASSERT_TRUE(il->SetFormat(&in, &out));
            EXPECT_EQ(Describe(il), table[i][o]);
            EXPECT_EQ(il->m_Chain[0], il->m_pSplit);
            ASSERT_TRUE(pl->SetFormat(&in, &out));
            EXPECT_EQ(Describe(pl), table[i][o]);
            EXPECT_EQ(pl->m_nStages, (LONG)(std::count(table[i][o], table[i][o] + strlen(table[i][o]), ' ') + 1));
        }
    // Identical formats: the per-channel chain passes through, the
    // interleaved one keeps its split.
    auto f = Float(2, 96000);
    ASSERT_TRUE(pl->SetFormat(&f, &f));
    EXPECT_EQ(pl->m_nStages, 0);
    EXPECT_EQ(Describe(pl), "");
    ASSERT_TRUE(il->SetFormat(&f, &f));
    EXPECT_EQ(Describe(il), "S");
    EXPECT_EQ(standin::DbgLog(), "");
}

// A refused format prints its message and leaves the previous formats and
// chain in effect.
TEST_F(DspChainFormat, RefusalsGiveTheirMessageAndChangeNothing)
{
    auto good = Pcm(2, 48000, 16);
    auto bad = [&](auto edit) {
        auto f = good;
        edit(f);
        return f;
    };
    auto badBits = [&](int bits) {
        return bad([&](WAVEFORMATEXTENSIBLE &f) {
            f.Format.wBitsPerSample = (WORD)bits;
            f.Format.nBlockAlign = (WORD)(2 * bits / 8);
        });
    };
    struct Case
    {
        const char *name;
        WAVEFORMATEXTENSIBLE f;
        bool input;
        const char *message; // after the class::method prefix; null: no message
        bool interleavedSilent;
    } cases[] = {
        {"40-bit", badBits(40), true, "InFormat.Format.wBitsPerSample not in List\n", false},
        {"8-bit PCM", badBits(8), true, "InFormat.Format.wBitsPerSample not in List\n", false},
        {"32 kHz", bad([](auto &f) { f.Format.nSamplesPerSec = 32000; }), true,
         "InFormat.Format.nSamplesPerSec not in List\n", false},
        {"9 channels", bad([](auto &f) { f.Format.nChannels = 9, f.Format.nBlockAlign = 18; }), true,
         "InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", false},
        {"0 channels", bad([](auto &f) { f.Format.nChannels = 0, f.Format.nBlockAlign = 0; }), true,
         "InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", false},
        {"block align", bad([](auto &f) { f.Format.nBlockAlign = 6; }), true,
         "InFormat.Format.wBitsPerSample not in List\n", false},
        {"16-bit float", bad([](auto &f) { f.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT; }), true,
         "InFormat.Format.wBitsPerSample not in List\n", false},
        {"AC-3 tag", bad([](auto &f) { f.Format.wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF; }), true, "Tag not PCM\n",
         false},
        {"extensible DSD", bad([](auto &f) {
             f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
             f.SubFormat = KSDATAFORMAT_SUBTYPE_DSD;
         }),
         true, "Tag not PCM\n", false},
        {"out 40-bit", badBits(40), false, "OutFormat.Format.wBitsPerSample not in List\n", true},
        {"out 8-bit", badBits(8), false, "OutFormat.Format.wBitsPerSample not in List\n", true},
        {"out block align", bad([](auto &f) { f.Format.nBlockAlign = 2; }), false,
         "OutFormat.Format.wBitsPerSample not in List\n", true},
        {"out 32 kHz", bad([](auto &f) { f.Format.nSamplesPerSec = 32000; }), false,
         "OutFormat.Format.nSamplesPerSec not in List\n", false},
        {"out 9 channels", bad([](auto &f) { f.Format.nChannels = 9, f.Format.nBlockAlign = 18; }), false,
         "Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", false},
        {"out 0 channels", bad([](auto &f) { f.Format.nChannels = 0, f.Format.nBlockAlign = 0; }), false,
         "Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", false},
        {"out WMA tag", bad([](auto &f) { f.Format.wFormatTag = WAVE_FORMAT_WMASPDIF; }), false, "Output Tag not PCM\n",
         false},
    };
    Interleaved il;
    Planar pl;
    auto in0 = Pcm(2, 44100, 24), out0 = Pcm(2, 192000, 16);
    ASSERT_TRUE(il->SetFormat(&in0, &out0));
    ASSERT_TRUE(pl->SetFormat(&in0, &out0));
    const std::string ilChain = Describe(il), plChain = Describe(pl);
    ASSERT_EQ(ilChain, "S R^ x4^");
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        const WAVEFORMATEXTENSIBLE &in = c.input ? c.f : good;
        const WAVEFORMATEXTENSIBLE &out = c.input ? good : c.f;
        standin::ClearDbgLog();
        EXPECT_FALSE(il->SetFormat(&in, &out));
        EXPECT_EQ(standin::DbgLog(),
                  c.interleavedSilent ? std::string() : std::string("CDspInterleaveSrc::SetFormat ") + c.message);
        standin::ClearDbgLog();
        EXPECT_FALSE(pl->SetFormat(&in, &out));
        EXPECT_EQ(standin::DbgLog(), std::string("CDspNonInterleaveSrc::SetFormat ") + c.message);
        EXPECT_EQ(0, memcmp(&il->m_InFormat, &in0, 40));
        EXPECT_EQ(0, memcmp(&il->m_OutFormat, &out0, 40));
        EXPECT_EQ(0, memcmp(&pl->m_InFormat, &in0, 40));
        EXPECT_EQ(Describe(il), ilChain);
        EXPECT_EQ(Describe(pl), plChain);
        EXPECT_EQ(pl->m_nStages, 3);
    }
    // The interleaved chain keeps one channel count on both sides.
    standin::ClearDbgLog();
    auto mono = Pcm(1, 48000, 16);
    EXPECT_FALSE(il->SetFormat(&good, &mono));
    EXPECT_EQ(standin::DbgLog(),
              "CDspInterleaveSrc::SetFormat Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n");
    EXPECT_TRUE(pl->SetFormat(&good, &mono));
}

// EXTENSIBLE PCM and float are taken by their SubFormat and convert as the
// plain tags do.
TEST_F(DspChainFormat, ExtensibleFormatsAreAccepted)
{
    Interleaved a, b;
    auto pcmX = Format(WAVE_FORMAT_PCM, 2, 48000, 16, true),
         floatX = Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32, true);
    auto pcm = Pcm(2, 48000, 16), flt = Float(2, 48000);
    ASSERT_TRUE(a->SetFormat(&pcmX, &floatX));
    ASSERT_TRUE(b->SetFormat(&pcm, &flt));
    std::vector<int16_t> in = {0, 1, -32768, 32767, 16384, -5, 7, 9};
    std::vector<float> outA(8), outB(8);
    LONG n = 4, m = 4;
    EXPECT_TRUE(a->Process((const UCHAR *)in.data(), &n, (UCHAR *)outA.data(), &m));
    EXPECT_EQ(m, 4);
    n = 4, m = 4;
    EXPECT_TRUE(b->Process((const UCHAR *)in.data(), &n, (UCHAR *)outB.data(), &m));
    for (int i = 0; i < 8; i++)
    {
        EXPECT_EQ(outA[i], outB[i]);
        EXPECT_EQ(outA[i], in[i] / 32768.0f);
    }
}

TEST_F(DspChainFormat, ProcessBeforeAnyFormat)
{
    Interleaved il;
    std::vector<uint8_t> in(64, 1), out(64, 0);
    LONG n = 8, m = 8;
    EXPECT_FALSE(il->Process(in.data(), &n, out.data(), &m));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(m, 0);
    // The per-channel chain passes through: it has no channels to copy yet.
    Planar pl;
    float a[4] = {1, 2, 3, 4}, b[4] = {};
    float *ip[8] = {a}, *op[8] = {b};
    n = 4, m = 3;
    EXPECT_TRUE(pl->Process(ip, &n, op, &m));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(m, 3);
    // An unbuilt chain takes no format.
    CDspInterleaveSrc bare;
    auto f = Pcm(2, 48000, 16);
    EXPECT_FALSE(bare.SetFormat(&f, &f));
    n = 1, m = 1;
    EXPECT_FALSE(bare.Process(in.data(), &n, out.data(), &m));
}

// Every allocation of BuildStages failing alone: FALSE, and FreeStages then
// leaves nothing behind. A second build changes nothing.
TEST_F(DspChainFormat, EveryAllocationOfTheBuildFailingAlone)
{
    auto sweep = [](auto make, const char *name) {
        SCOPED_TRACE(name);
        size_t before = standin::verifier::LiveBlockCount();
        {
            auto *c = make();
            uint64_t start = standin::verifier::AllocationCount();
            ASSERT_TRUE(c->BuildStages());
            uint64_t total = standin::verifier::AllocationCount() - start;
            EXPECT_FALSE(c->BuildStages());
            EXPECT_EQ(standin::verifier::AllocationCount() - start, total);
            c->FreeStages();
            delete c;
            // Four stages with 8 x 3 channel blocks each, the channel
            // conversion, and for the interleaved chain its work buffer.
            EXPECT_EQ(total, (uint64_t)(4 * 25 + 1 + (std::string(name) == "interleaved" ? 1 : 0)));
            for (uint64_t i = 1; i <= total; i++)
            {
                auto *f = make();
                standin::verifier::FailAllocationAfter(i);
                EXPECT_FALSE(f->BuildStages()) << "allocation " << i;
                standin::verifier::ClearInjections();
                f->FreeStages();
                delete f;
                ASSERT_EQ(standin::verifier::LiveBlockCount(), before) << "allocation " << i;
            }
        }
    };
    sweep([] { return new (NonPagedPool, kChainTag) CDspInterleaveSrc(); }, "interleaved");
    sweep([] { return new (NonPagedPool, kChainTag) CDspNonInterleaveSrc(); }, "per-channel");
}

// Under the owner's spin lock: SetFormat, Reset and Process allocate nothing.
TEST_F(DspChainFormat, NothingIsAllocatedAtDispatchLevel)
{
    Interleaved il;
    Planar pl;
    std::vector<uint8_t> in(8 * 4 * 4410), out(8 * 4 * 4 * 19200);
    std::vector<std::vector<float>> pin(8, std::vector<float>(4410)), pout(8, std::vector<float>(19200));
    float *ip[8], *op[8];
    for (int c = 0; c < 8; c++)
        ip[c] = pin[c].data(), op[c] = pout[c].data();
    uint64_t count = standin::verifier::AllocationCount();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    auto a = Float(8, 44100), b = Float(8, 192000), c = Pcm(6, 192000, 24), d = Float(2, 44100);
    il->SetFormat(&a, &b);
    LONG n = 4410, m = 19200;
    il->Process(in.data(), &n, out.data(), &m);
    il->Reset();
    pl->SetFormat(&c, &d);
    n = 4410, m = 19200;
    pl->Process(ip, &n, op, &m);
    LONG produced = 0;
    NonInterleaveSrcRun(pl.get(), 4410, &produced, &c, &d, ip, op, 19200 * 8, TRUE);
    KeLowerIrql(old);
    EXPECT_EQ(standin::verifier::AllocationCount(), count);
    EXPECT_GT(produced, 0);
}

TEST_F(DspChainFormat, WholeBufferRunnerRefusesWhatItCannotRun)
{
    Planar pl;
    auto f48 = Float(2, 48000), f44 = Float(2, 44100);
    ASSERT_TRUE(pl->SetFormat(&f48, &f44));
    std::vector<float> a(480, 0.25f), b(480, 0.25f), oa(1024), ob(1024);
    float *ip[8] = {a.data(), b.data()}, *op[8] = {oa.data(), ob.data()};
    auto zeroBlock = f44;
    zeroBlock.Format.nBlockAlign = 0;
    struct Case
    {
        const char *name;
        LONG frames;
        ULONG bytes;
        const WAVEFORMATEXTENSIBLE *out;
        bool nullIn;
    } cases[] = {
        {"no input frames", 0, 4096, &f44, false},    {"no output bytes", 480, 0, &f44, false},
        {"less than a frame", 480, 7, &f44, false},   {"block align 0", 480, 4096, &zeroBlock, false},
        {"no input pointers", 480, 4096, &f44, true},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        LONG produced = 12345;
        EXPECT_EQ(NonInterleaveSrcRun(pl.get(), c.frames, &produced, &f48, c.out, c.nullIn ? nullptr : ip, op, c.bytes,
                                      FALSE),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(produced, 0);
    }
    // Ten cycles of input into room for 100 frames: the output wraps to the
    // start of the buffers, every frame written is counted, and what did not
    // fit waits in the last stage.
    std::vector<float> la(4800, 0.25f), lb(4800, 0.25f);
    float *lp[8] = {la.data(), lb.data()};
    LONG produced = 0;
    EXPECT_EQ(NonInterleaveSrcRun(pl.get(), 4800, &produced, &f48, &f44, lp, op, 800, TRUE), STATUS_SUCCESS);
    CDspStage *last = pl->m_Chain[pl->m_nStages - 1];
    EXPECT_GT(produced, 100);
    EXPECT_EQ(produced + last->m_nFill[0], 4410);
    // With room for all of it, the reset run delivers everything.
    std::vector<float> big0(8192), big1(8192);
    float *bp[8] = {big0.data(), big1.data()};
    produced = 0;
    EXPECT_EQ(NonInterleaveSrcRun(pl.get(), 4800, &produced, &f48, &f44, lp, bp, 8192 * 8, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(produced, 4410);
}
} // namespace

#include <xmmintrin.h>

namespace
{
// Process flushes denormals (a decaying tail costs no more than loud audio)
// and gives the caller's floating-point control bits back.
TEST_F(DspChainFormat, ProcessFlushesDenormalsAndRestoresTheControlWord)
{
    auto fin = Float(1, 44100), fout = Float(1, 48000);
    std::vector<float> in(441, 1e-39f), out(480, 1.0f);
    ASSERT_NE(std::fpclassify(in[0]), FP_NORMAL);
    const unsigned saved = _mm_getcsr();
    const unsigned callers = (saved & ~0x8040u & ~0x6000u) | 0x2000u; // round down, no flushing
    _mm_setcsr(callers);
    Interleaved il;
    ASSERT_TRUE(il->SetFormat(&fin, &fout));
    LONG n = 441, m = 480;
    il->Process((const UCHAR *)in.data(), &n, (UCHAR *)out.data(), &m);
    unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(after & ~0x3Fu, callers & ~0x3Fu);
    EXPECT_EQ(m, 480);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);

    Planar pl;
    ASSERT_TRUE(pl->SetFormat(&fin, &fout));
    float *ip[8] = {in.data()}, *op[8] = {out.data()};
    std::fill(out.begin(), out.end(), 1.0f);
    _mm_setcsr(callers);
    n = 441, m = 480;
    pl->Process(ip, &n, op, &m);
    after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(after & ~0x3Fu, callers & ~0x3Fu);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
}
} // namespace
