// Argument checks shared by every primitive, the dispatch and the aligned
// memory blocks.
#include "sp_test_util.h"

#include <functional>
#include <string>

using namespace sptest;

namespace
{
// Buffers every call of the check table reads and writes; filled with a
// canary so that any write shows.
struct Canvas
{
    static constexpr size_t kWords = 4096;
    alignas(32) uint32_t a[kWords], b[kWords], c[kWords];
    float *chans[2];
    LONG word = 0x5A5A5A5A;
    LONG index = 0;
    Canvas()
    {
        Fill();
    }
    void Fill()
    {
        for (size_t i = 0; i < kWords; i++)
            a[i] = b[i] = c[i] = 0xC0FFEE00u + (uint32_t)i;
        chans[0] = (float *)b;
        chans[1] = (float *)c;
        word = 0x5A5A5A5A;
        index = 0;
    }
    bool Untouched() const
    {
        for (size_t i = 0; i < kWords; i++)
            if (a[i] != 0xC0FFEE00u + i || b[i] != 0xC0FFEE00u + i || c[i] != 0xC0FFEE00u + i)
                return false;
        return word == 0x5A5A5A5A && index == 0;
    }
    float *fa()
    {
        return (float *)a;
    }
    float *fb()
    {
        return (float *)b;
    }
    float *fc()
    {
        return (float *)c;
    }
};

struct CheckCase
{
    std::string name;
    SpStatus expected;
    std::function<SpStatus(Canvas &)> call;
};

float *const kNullF = nullptr;

std::vector<CheckCase> CheckCases()
{
    std::vector<CheckCase> v;
    auto add = [&](std::string n, SpStatus s, std::function<SpStatus(Canvas &)> f) {
        v.push_back({std::move(n), s, std::move(f)});
    };
    // Vector operations: pointer before length.
    add("Zero null", -8, [](Canvas &c) { return SpZero_32f(kNullF, 0); });
    add("Zero len 0", -6, [](Canvas &c) { return SpZero_32f(c.fa(), 0); });
    add("Set null", -8, [](Canvas &c) { return SpSet_32f(1.0f, kNullF, -1); });
    add("Set len -1", -6, [](Canvas &c) { return SpSet_32f(1.0f, c.fa(), -1); });
    add("Copy null src", -8, [](Canvas &c) { return SpCopy_32f(kNullF, c.fa(), 0); });
    add("Copy null dst", -8, [](Canvas &c) { return SpCopy_32f(c.fa(), kNullF, 4); });
    add("Copy len 0", -6, [](Canvas &c) { return SpCopy_32f(c.fa(), c.fb(), 0); });
    add("Move null dst", -8, [](Canvas &c) { return SpMove_32f(c.fa(), kNullF, 0); });
    add("Move len 0", -6, [](Canvas &c) { return SpMove_32f(c.fa(), c.fb(), 0); });
    add("Add null src2", -8, [](Canvas &c) { return SpAdd_32f(c.fa(), kNullF, c.fc(), 0); });
    add("Add null dst", -8, [](Canvas &c) { return SpAdd_32f(c.fa(), c.fb(), kNullF, 4); });
    add("Add len 0", -6, [](Canvas &c) { return SpAdd_32f(c.fa(), c.fb(), c.fc(), 0); });
    add("AddConst null", -8, [](Canvas &c) { return SpAddConstInPlace_32f(1.0f, kNullF, 0); });
    add("AddConst len 0", -6, [](Canvas &c) { return SpAddConstInPlace_32f(1.0f, c.fa(), 0); });
    add("MulConstInPlace null", -8, [](Canvas &c) { return SpMulConstInPlace_32f(0.0f, kNullF, 0); });
    add("MulConstInPlace len 0 value 0", -6, [](Canvas &c) { return SpMulConstInPlace_32f(0.0f, c.fa(), 0); });
    add("MulConst null src", -8, [](Canvas &c) { return SpMulConst_32f(kNullF, 2.0f, c.fb(), 0); });
    add("MulConst len 0 value 1", -6, [](Canvas &c) { return SpMulConst_32f(c.fa(), 1.0f, c.fb(), 0); });
    add("DivConst null before zero divisor", -8, [](Canvas &c) { return SpDivConstInPlace_32f(0.0f, kNullF, 4); });
    add("DivConst len before zero divisor", -6, [](Canvas &c) { return SpDivConstInPlace_32f(0.0f, c.fa(), 0); });
    add("DivConst zero divisor", -10, [](Canvas &c) { return SpDivConstInPlace_32f(0.0f, c.fa(), 16); });
    add("DivConst minus zero divisor", -10, [](Canvas &c) { return SpDivConstInPlace_32f(-0.0f, c.fa(), 16); });
    add("Abs null", -8, [](Canvas &c) { return SpAbsInPlace_32f(kNullF, 4); });
    add("Abs len 0", -6, [](Canvas &c) { return SpAbsInPlace_32f(c.fa(), 0); });
    add("Sqrt null", -8, [](Canvas &c) { return SpSqrtInPlace_32f(kNullF, 4); });
    add("Sqrt len -3", -6, [](Canvas &c) { return SpSqrtInPlace_32f(c.fa(), -3); });
    add("Max null out", -8, [](Canvas &c) { return SpMax_32f(c.fa(), 0, kNullF); });
    add("Max len 0", -6, [](Canvas &c) { return SpMax_32f(c.fa(), 0, (float *)&c.word); });
    add("Min null src", -8, [](Canvas &c) { return SpMin_32f(kNullF, 4, (float *)&c.word); });
    add("Min len 0", -6, [](Canvas &c) { return SpMin_32f(c.fa(), 0, (float *)&c.word); });
    add("Convert32s null", -8, [](Canvas &c) { return SpConvert_32s32f((LONG *)c.a, kNullF, 0); });
    add("Convert32s len 0", -6, [](Canvas &c) { return SpConvert_32s32f((LONG *)c.a, c.fb(), 0); });
    // Conversions.
    add("32f16s null dst", -8, [](Canvas &c) { return SpConvertScaled_32f16s(c.fa(), nullptr, 0, 0, -15); });
    add("32f16s len 0", -6, [](Canvas &c) { return SpConvertScaled_32f16s(c.fa(), (SHORT *)c.b, 0, 0, -15); });
    add("32f32s null src", -8, [](Canvas &c) { return SpConvertScaled_32f32s(nullptr, (LONG *)c.b, 4, 0, -31); });
    add("32f32s len 0", -6, [](Canvas &c) { return SpConvertScaled_32f32s(c.fa(), (LONG *)c.b, 0, 0, -31); });
    add("32f24s null dst", -8, [](Canvas &c) { return SpConvertScaled_32f24s(c.fa(), nullptr, 4, -23); });
    add("32f24s len 0", -6, [](Canvas &c) { return SpConvertScaled_32f24s(c.fa(), (UCHAR *)c.b, 0, -23); });
    add("16s32f null src", -8, [](Canvas &c) { return SpConvertScaled_16s32f(nullptr, c.fb(), 4, 15); });
    add("16s32f len 0", -6, [](Canvas &c) { return SpConvertScaled_16s32f((SHORT *)c.a, c.fb(), 0, 15); });
    add("32s32f null dst", -8, [](Canvas &c) { return SpConvertScaled_32s32f((LONG *)c.a, kNullF, 4, 31); });
    add("32s32f len 0", -6, [](Canvas &c) { return SpConvertScaled_32s32f((LONG *)c.a, c.fb(), 0, 31); });
    add("24s32f null src", -8, [](Canvas &c) { return SpConvert_24s32f(nullptr, c.fb(), 4); });
    add("24s32f len 0", -6, [](Canvas &c) { return SpConvert_24s32f((UCHAR *)c.a, c.fb(), 0); });
    // Interleave: channel count before length, channel pointers last.
    add("Interleave null array", -8, [](Canvas &c) { return SpInterleave_32f(nullptr, 0, 0, c.fa()); });
    add("Interleave null dst", -8, [](Canvas &c) { return SpInterleave_32f(c.chans, 2, 4, kNullF); });
    add("Interleave channels 0 len 0", -53, [](Canvas &c) { return SpInterleave_32f(c.chans, 0, 0, c.fa()); });
    add("Interleave len 0", -6, [](Canvas &c) { return SpInterleave_32f(c.chans, 2, 0, c.fa()); });
    add("Interleave null second channel", -8, [](Canvas &c) {
        const float *ch[2] = {c.fb(), nullptr};
        return SpInterleave_32f(ch, 2, 4, c.fa());
    });
    add("Deinterleave null src", -8, [](Canvas &c) { return SpDeinterleave_32f(nullptr, 0, 4, c.chans); });
    add("Deinterleave channels -1", -53, [](Canvas &c) { return SpDeinterleave_32f(c.fa(), -1, 0, c.chans); });
    add("Deinterleave len 0", -6, [](Canvas &c) { return SpDeinterleave_32f(c.fa(), 2, 0, c.chans); });
    add("Deinterleave null second channel", -8, [](Canvas &c) {
        float *ch[2] = {c.fb(), nullptr};
        return SpDeinterleave_32f(c.fa(), 2, 4, ch);
    });
    // Power: dst, then exponent, then base, then length.
    add("Pow null dst", -8, [](Canvas &c) { return SpPow_32f(nullptr, nullptr, nullptr, 0); });
    add("Pow null exponent", -8, [](Canvas &c) { return SpPow_32f(nullptr, nullptr, c.fc(), 0); });
    add("Pow null base", -8, [](Canvas &c) { return SpPow_32f(nullptr, c.fb(), c.fc(), 0); });
    add("Pow len 0", -6, [](Canvas &c) { return SpPow_32f(c.fa(), c.fb(), c.fc(), 0); });
    // FIR.
    add("FirGetStateSize null", -8, [](Canvas &c) { return SpFirGetStateSize_32f(0, nullptr); });
    add("FirGetStateSize taps 0", -26, [](Canvas &c) { return SpFirGetStateSize_32f(0, &c.word); });
    add("FirInit null state pointer", -8, [](Canvas &c) { return SpFirInit_32f(nullptr, c.fa(), 0, nullptr, (UCHAR *)c.b); });
    add("FirInit null buffer", -8, [](Canvas &c) {
        SpFirState *s = (SpFirState *)&c.word;
        return SpFirInit_32f(&s, c.fa(), 4, nullptr, nullptr);
    });
    add("FirInit taps 0", -26, [](Canvas &c) {
        SpFirState *s = nullptr;
        SpStatus r = SpFirInit_32f(&s, c.fa(), 0, nullptr, (UCHAR *)c.b);
        return s ? 1000 : r;
    });
    add("MrGetStateSize taps before factor", -26, [](Canvas &c) { return SpFirMultiRateGetStateSize_32f(0, 0, 1, &c.word); });
    add("MrGetStateSize up 0", -29, [](Canvas &c) { return SpFirMultiRateGetStateSize_32f(4, 0, 1, &c.word); });
    add("MrGetStateSize down 0", -29, [](Canvas &c) { return SpFirMultiRateGetStateSize_32f(4, 1, 0, &c.word); });
    add("MrInit taps 0 and up 0", -26, [](Canvas &c) {
        SpFirMultiRateState *s = nullptr;
        SpStatus r = SpFirMultiRateInit_32f(&s, c.fa(), 0, 0, 0, 1, 0, nullptr, (UCHAR *)c.b);
        return s ? 1000 : r;
    });
    add("MrInit down 0", -29, [](Canvas &c) {
        SpFirMultiRateState *s = nullptr;
        SpStatus r = SpFirMultiRateInit_32f(&s, c.fa(), 4, 2, 0, 0, 0, nullptr, (UCHAR *)c.b);
        return s ? 1000 : r;
    });
    add("MrInit upPhase 2 of 2", -28, [](Canvas &c) {
        SpFirMultiRateState *s = nullptr;
        SpStatus r = SpFirMultiRateInit_32f(&s, c.fa(), 4, 2, 2, 1, 0, nullptr, (UCHAR *)c.b);
        return s ? 1000 : r;
    });
    add("MrInit downPhase -1", -28, [](Canvas &c) {
        SpFirMultiRateState *s = nullptr;
        SpStatus r = SpFirMultiRateInit_32f(&s, c.fa(), 4, 1, 0, 2, -1, nullptr, (UCHAR *)c.b);
        return s ? 1000 : r;
    });
    add("Fir null state", -8, [](Canvas &c) { return SpFir_32f(c.fa(), c.fb(), 0, nullptr); });
    add("Fir iterations 0", -6, [](Canvas &c) { return SpFir_32f(c.fa(), c.fb(), 0, c.c); });
    add("Fir unknown identifier", -17, [](Canvas &c) { return SpFir_32f(c.fa(), c.fb(), 4, c.c); });
    add("FirOneSample null dst", -8, [](Canvas &c) { return SpFirOneSample_32f(1.0f, nullptr, c.fa(), 0, nullptr, nullptr); });
    add("FirOneSample taps before line", -26, [](Canvas &c) {
        return SpFirOneSample_32f(1.0f, (float *)&c.word, c.fa(), 0, nullptr, nullptr);
    });
    add("FirOneSample null index", -8, [](Canvas &c) {
        return SpFirOneSample_32f(1.0f, (float *)&c.word, c.fa(), 3, c.fb(), nullptr);
    });
    // FFT: the specification is tested before the data pointer.
    add("FftInitAlloc null", -8, [](Canvas &c) { return SpFftInitAllocReal_32f(nullptr, 31, 3, 0); });
    add("FftInitAlloc order 31", -15, [](Canvas &c) {
        SpFftSpecReal *s = nullptr;
        SpStatus r = SpFftInitAllocReal_32f(&s, 31, 3, 0);
        return s ? 1000 : r;
    });
    add("FftInitAlloc order -1", -15, [](Canvas &c) {
        SpFftSpecReal *s = nullptr;
        SpStatus r = SpFftInitAllocReal_32f(&s, -1, 2, 0);
        return s ? 1000 : r;
    });
    add("FftInitAlloc flag 3", -16, [](Canvas &c) {
        SpFftSpecReal *s = nullptr;
        SpStatus r = SpFftInitAllocReal_32f(&s, 10, 3, 0);
        return s ? 1000 : r;
    });
    add("FftFree null", -8, [](Canvas &c) { return SpFftFreeReal_32f(nullptr); });
    add("FftFree not a specification", -17, [](Canvas &c) { return SpFftFreeReal_32f((SpFftSpecReal *)c.a); });
    add("FftFwd null spec before data", -8, [](Canvas &c) { return SpFftFwdRealInPlace_32f(nullptr, nullptr, nullptr); });
    add("FftFwd identifier before data", -17, [](Canvas &c) {
        return SpFftFwdRealInPlace_32f(nullptr, (SpFftSpecReal *)c.a, nullptr);
    });
    add("FftInv identifier", -17, [](Canvas &c) { return SpFftInvRealInPlace_32f(c.fb(), (SpFftSpecReal *)c.a, nullptr); });
    add("FftGetSize order before outputs", -15, [](Canvas &c) {
        return SpFftGetSizeReal_32f(31, 2, 0, nullptr, nullptr, nullptr);
    });
    add("FftGetSize null output", -8, [](Canvas &c) { return SpFftGetSizeReal_32f(10, 3, 0, &c.word, nullptr, &c.index); });
    add("FftGetSize flag", -16, [](Canvas &c) {
        LONG a = 0, b = 0;
        return SpFftGetSizeReal_32f(10, 0, 0, &a, &b, &c.index);
    });
    add("FftInit null buffer before flag", -8, [](Canvas &c) {
        SpFftSpecReal *s = nullptr;
        SpStatus r = SpFftInitReal_32f(&s, 10, 3, 0, nullptr, nullptr);
        return s ? 1000 : r;
    });
    add("SpZero_8u null", -8, [](Canvas &c) { return SpZero_8u(nullptr, 0); });
    add("SpZero_8u count 0", -6, [](Canvas &c) { return SpZero_8u(c.a, 0); });
    add("SpDivConst null dst", -8, [](Canvas &c) { return SpDivConst_32f(c.fa(), 0.0f, nullptr, 0); });
    return v;
}
} // namespace

class SpChecks : public SpTest
{
};

// Every failed check returns its status in the documented order and leaves
// every buffer exactly as it was.
TEST_F(SpChecks, FailedChecksReturnTheirStatusAndWriteNothing)
{
    auto cases = CheckCases();
    Canvas *canvas = new Canvas();
    for (auto &c : cases)
    {
        canvas->Fill();
        SpStatus s = c.call(*canvas);
        EXPECT_EQ(s, c.expected) << c.name;
        EXPECT_TRUE(canvas->Untouched()) << c.name << " wrote to a buffer";
    }
    delete canvas;
}

// A refused flag still leaves the specification header cleared: a stale
// identifier in the caller's buffer must not survive a refused build.
TEST_F(SpChecks, RefusedFftFlagLeavesIdentifierZero)
{
    alignas(32) UCHAR buffer[9000];
    memset(buffer, 0xFF, sizeof(buffer));
    ((LONG *)buffer)[0] = SP_FFT_ID_REAL;
    SpFftSpecReal *spec = nullptr;
    EXPECT_EQ(SpFftInitReal_32f(&spec, 10, 5, 0, buffer, nullptr), SP_ERR_FFT_FLAG);
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(((LONG *)buffer)[0], 0);
    float data[1024] = {};
    EXPECT_EQ(SpFftFwdRealInPlace_32f(data, (SpFftSpecReal *)buffer, nullptr), SP_ERR_CONTEXT);
}

// Every slot of every row runs the same generic body.
TEST_F(SpChecks, EverySlotGivesTheGenericResult)
{
    float x[5] = {4.0f, -1.0f, 9.0f, 0.25f, 16.0f};
    for (LONG slot = 0; slot < 4; slot++)
    {
        SpProcessorIndex = slot;
        float y[5];
        memcpy(y, x, sizeof(x));
        EXPECT_EQ(SpSqrtInPlace_32f(y, 5), SP_WRN_SQRT_NEGATIVE) << slot;
        EXPECT_EQ(y[0], 2.0f);
        EXPECT_EQ(Bits(y[1]), 0xFFC00000u);
        EXPECT_EQ(y[4], 4.0f);
    }
    SpProcessorIndex = 0;
}

class SpMemory : public SpTest
{
};

TEST_F(SpMemory, AlignedBlocksSitInsideTheirRawBlock)
{
    const ULONG tag = standin::verifier::Tag("ZPX ");
    for (LONG n : {1, 7, 31, 32, 33, 100, 4096})
    {
        UCHAR *p = (UCHAR *)SpMallocAligned(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 32, 0u) << n;
        auto blocks = standin::verifier::LiveBlocks();
        ASSERT_EQ(blocks.size(), 1u);
        UCHAR *raw = (UCHAR *)blocks[0].address;
        EXPECT_EQ(blocks[0].tag, tag);
        EXPECT_FALSE(blocks[0].paged);
        EXPECT_GE(p - raw, 8) << n;
        EXPECT_LE(p - raw, 39) << n;
        EXPECT_LE(p + n, raw + blocks[0].size) << n;
        memset(p, 0xAB, n); // the whole user block is writable (ASan)
        SpFreeAligned(p);
        EXPECT_EQ(standin::verifier::LiveBlockCount(), 0u) << n;
    }
    SpFreeAligned(nullptr);
}

TEST_F(SpMemory, NonPositiveCountsAllocateNothing)
{
    // Arm a failure for the next allocation: if a zero-byte request reached
    // the hook it would take the failure instead of the real request below.
    standin::verifier::FailAllocationAfter(1);
    EXPECT_EQ(SpMallocAligned(0), nullptr);
    EXPECT_EQ(SpMallocAligned(-5), nullptr);
    EXPECT_EQ(SpMallocAligned(16), nullptr);
    standin::verifier::ClearInjections();
    EXPECT_EQ(standin::verifier::LiveBlockCount(), 0u);
}

TEST_F(SpMemory, FftAllocationFailureLeavesNothingAllocated)
{
    for (LONG order : {3, 10, 12})
    {
        standin::verifier::FailAllocationAfter(1);
        SpFftSpecReal *spec = nullptr;
        EXPECT_EQ(SpFftInitAllocReal_32f(&spec, order, SP_FFT_SCALE_INV, 0), SP_ERR_MEMORY) << order;
        EXPECT_EQ(spec, nullptr);
        EXPECT_EQ(standin::verifier::LiveBlockCount(), 0u);
    }
    // Order 12 takes a second, temporary block for its quarter wave.
    standin::verifier::FailAllocationAfter(2);
    SpFftSpecReal *spec = nullptr;
    EXPECT_EQ(SpFftInitAllocReal_32f(&spec, 12, SP_FFT_SCALE_INV, 0), SP_ERR_MEMORY);
    EXPECT_EQ(standin::verifier::LiveBlockCount(), 0u);
    standin::verifier::ClearInjections();
}
