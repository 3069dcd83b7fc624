// Real FFT: packed spectra against a double-precision DFT, closed-form
// transforms, scaling flags, round trips, sizes and the specification's
// lifecycle. Specifications are built in buffers of exactly their size so that
// AddressSanitizer sees any table that does not fit.
#include "sp_test_util.h"

#include <new>

using namespace sptest;

namespace
{
const double kPi = 3.14159265358979323846;

// Packed spectrum of x by the defining sum, in double precision.
std::vector<double> PackedDft(const std::vector<float> &x)
{
    size_t n = x.size();
    std::vector<double> c(n), s(n), out(n, 0.0);
    for (size_t i = 0; i < n; i++)
    {
        c[i] = std::cos(2 * kPi * i / n);
        s[i] = std::sin(2 * kPi * i / n);
    }
    auto bin = [&](size_t k, double *re, double *im) {
        double r = 0, m = 0;
        for (size_t i = 0; i < n; i++)
        {
            size_t idx = (k * i) % n;
            r += x[i] * c[idx];
            m -= x[i] * s[idx];
        }
        *re = r;
        *im = m;
    };
    double re, im;
    bin(0, &re, &im);
    out[0] = re;
    if (n == 1)
        return out;
    bin(n / 2, &re, &im);
    out[1] = re;
    for (size_t k = 1; k < n / 2; k++)
    {
        bin(k, &re, &im);
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
    return out;
}

// A specification built in a 32-byte aligned heap block of exactly the size
// the size query gives.
struct ExactSpec
{
    UCHAR *spec = nullptr;
    UCHAR *init = nullptr;
    SpFftSpecReal *p = nullptr;
    ExactSpec(LONG order, LONG flag)
    {
        LONG s = 0, i = 0, w = 0;
        EXPECT_EQ(SpFftGetSizeReal_32f(order, flag, 0, &s, &i, &w), SP_OK);
        EXPECT_EQ(w, 0);
        spec = new (std::align_val_t(32)) UCHAR[s];
        if (i)
            init = new (std::align_val_t(32)) UCHAR[i];
        EXPECT_EQ(SpFftInitReal_32f(&p, order, flag, 0, spec, init), SP_OK);
        // The initialisation buffer is only needed while building.
        if (init)
            ::operator delete[](init, std::align_val_t(32));
        init = nullptr;
    }
    ~ExactSpec()
    {
        ::operator delete[](spec, std::align_val_t(32));
    }
};

double SumAbs(const std::vector<float> &x)
{
    double s = 0;
    for (float v : x)
        s += std::fabs(v);
    return s;
}
} // namespace

class SpFft : public SpTest
{
};

TEST_F(SpFft, SpecificationSizes)
{
    struct
    {
        LONG order, bytes, init;
    } cases[] = {{0, 168, 0}, {1, 168, 0}, {3, 168, 0}, {4, 384, 0}, {8, 2432, 0}, {10, 8960, 0}, {11, 17664, 2080}};
    // The count runs for the whole process: only what this test allocates counts.
    const uint64_t allocations = standin::verifier::AllocationCount();
    for (auto &c : cases)
    {
        LONG s = -1, i = -1, w = -1;
        ASSERT_EQ(SpFftGetSizeReal_32f(c.order, SP_FFT_SCALE_INV, 0, &s, &i, &w), SP_OK);
        EXPECT_EQ(s, c.bytes) << c.order;
        EXPECT_EQ(i, c.init) << c.order;
        EXPECT_EQ(w, 0) << c.order;
    }
    // Beyond order 27 the sizes no longer fit 32-bit byte counts: refused
    // as memory that cannot be had, before anything is allocated.
    LONG s = -1, i = -1, w = -1;
    EXPECT_EQ(SpFftGetSizeReal_32f(27, SP_FFT_SCALE_INV, 0, &s, &i, &w), SP_OK);
    EXPECT_GT(s, 0);
    for (LONG order : {28, 30})
    {
        EXPECT_EQ(SpFftGetSizeReal_32f(order, SP_FFT_SCALE_INV, 0, &s, &i, &w), SP_ERR_MEMORY) << order;
        SpFftSpecReal *p = nullptr;
        EXPECT_EQ(SpFftInitAllocReal_32f(&p, order, SP_FFT_SCALE_INV, 0), SP_ERR_MEMORY) << order;
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(standin::verifier::AllocationCount(), allocations);
}

// Every order 0..12 and every flag: forward against the double DFT (scaled
// as the flag says), then the inverse back to the input.
TEST_F(SpFft, RandomInputMatchesDftAndRoundTrips)
{
    std::mt19937 rng(5);
    for (LONG order = 0; order <= 12; order++)
    {
        const LONG n = 1L << order;
        auto x = RandomFloats(rng, n);
        auto want = PackedDft(x);
        const double tol = 2e-7 * (order + 1) * SumAbs(x);
        for (LONG flag : {SP_FFT_SCALE_FWD, SP_FFT_SCALE_INV, SP_FFT_SCALE_SQRT, SP_FFT_SCALE_NONE})
        {
            ExactSpec spec(order, flag);
            ASSERT_NE(spec.p, nullptr);
            double fwdScale = flag == SP_FFT_SCALE_FWD ? 1.0 / n : flag == SP_FFT_SCALE_SQRT ? 1.0 / std::sqrt(n) : 1.0;
            double invScale = flag == SP_FFT_SCALE_INV ? 1.0 / n : flag == SP_FFT_SCALE_SQRT ? 1.0 / std::sqrt(n) : 1.0;
            auto y = x;
            ASSERT_EQ(SpFftFwdRealInPlace_32f(y.data(), spec.p, nullptr), SP_OK);
            double worst = 0;
            for (LONG i = 0; i < n; i++)
                worst = std::max(worst, std::fabs(y[i] - want[i] * fwdScale));
            EXPECT_LE(worst, tol * fwdScale) << "order " << order << " flag " << flag;

            ASSERT_EQ(SpFftInvRealInPlace_32f(y.data(), spec.p, nullptr), SP_OK);
            double total = fwdScale * invScale * n, back = 0;
            for (LONG i = 0; i < n; i++)
                back = std::max(back, std::fabs(y[i] - x[i] * total));
            EXPECT_LE(back, 4e-7 * (order + 1) * total) << "round trip order " << order << " flag " << flag;
        }
    }
}

TEST_F(SpFft, ClosedFormTransformsAreExact)
{
    for (LONG order : {4, 5, 8, 9, 10})
    {
        const LONG n = 1L << order;
        ExactSpec spec(order, SP_FFT_SCALE_INV);
        std::vector<float> x(n, 0.0f);

        x[0] = 1.0f; // impulse: 1 in every bin
        ASSERT_EQ(SpFftFwdRealInPlace_32f(x.data(), spec.p, nullptr), SP_OK);
        EXPECT_EQ(x[0], 1.0f);
        EXPECT_EQ(x[1], 1.0f);
        for (LONG k = 1; k < n / 2; k++)
        {
            ASSERT_EQ(x[2 * k], 1.0f) << order << " bin " << k;
            ASSERT_EQ(x[2 * k + 1], 0.0f) << order << " bin " << k;
        }

        std::fill(x.begin(), x.end(), 1.0f); // constant: all in bin 0
        ASSERT_EQ(SpFftFwdRealInPlace_32f(x.data(), spec.p, nullptr), SP_OK);
        EXPECT_EQ(x[0], (float)n);
        for (LONG i = 1; i < n; i++)
            ASSERT_EQ(x[i], 0.0f) << order << " float " << i;

        for (LONG i = 0; i < n; i++) // alternating: all in bin N/2
            x[i] = (i & 1) ? -1.0f : 1.0f;
        ASSERT_EQ(SpFftFwdRealInPlace_32f(x.data(), spec.p, nullptr), SP_OK);
        EXPECT_EQ(x[1], (float)n);
        for (LONG i = 0; i < n; i++)
        {
            if (i == 1)
                continue;
            ASSERT_EQ(x[i], 0.0f) << order << " float " << i;
        }

        for (LONG i = 0; i < n; i++) // a cosine on bin 3
            x[i] = (float)std::cos(2 * kPi * 3 * i / n);
        ASSERT_EQ(SpFftFwdRealInPlace_32f(x.data(), spec.p, nullptr), SP_OK);
        EXPECT_NEAR(x[6], n / 2.0, 1e-5 * n);
        EXPECT_NEAR(x[7], 0.0, 1e-5 * n);
        for (LONG i = 0; i < n; i++)
        {
            if (i == 6)
                continue;
            ASSERT_NEAR(x[i], 0.0, 1e-5 * n) << order << " float " << i;
        }

        // The inverse of an impulse spectrum at bin 0 is a constant 1/N * N.
        std::fill(x.begin(), x.end(), 0.0f);
        x[0] = (float)n;
        ASSERT_EQ(SpFftInvRealInPlace_32f(x.data(), spec.p, nullptr), SP_OK);
        for (LONG i = 0; i < n; i++)
            ASSERT_EQ(x[i], 1.0f);
    }
}

TEST_F(SpFft, UnscaledInverseGivesNTimesTheInput)
{
    std::mt19937 rng(9);
    ExactSpec spec(10, SP_FFT_SCALE_NONE);
    auto x = RandomFloats(rng, 1024);
    auto y = x;
    ASSERT_EQ(SpFftFwdRealInPlace_32f(y.data(), spec.p, nullptr), SP_OK);
    ASSERT_EQ(SpFftInvRealInPlace_32f(y.data(), spec.p, nullptr), SP_OK);
    for (int i = 0; i < 1024; i++)
        ASSERT_NEAR(y[i], 1024.0 * x[i], 1e-3);
    EXPECT_EQ(spec.p->scale, 0.0f);
}

TEST_F(SpFft, ScaleFactors)
{
    ExactSpec inv(10, SP_FFT_SCALE_INV), sq(10, SP_FFT_SCALE_SQRT), fwd(9, SP_FFT_SCALE_FWD);
    EXPECT_EQ(inv.p->scale, 1.0f / 1024.0f);
    EXPECT_EQ(inv.p->fwdScaled, 0);
    EXPECT_EQ(inv.p->invScaled, 1);
    EXPECT_EQ(sq.p->scale, (float)(1.0 / 32.0));
    EXPECT_EQ(fwd.p->scale, 1.0f / 512.0f);
    ExactSpec sq9(9, SP_FFT_SCALE_SQRT);
    EXPECT_EQ(sq9.p->scale, (float)(1.0 / std::sqrt(512.0)));
}

TEST_F(SpFft, LifecycleOfCallerBufferAndAllocatedSpecifications)
{
    ExactSpec spec(8, SP_FFT_SCALE_INV);
    EXPECT_EQ(spec.p->allocated, 0);
    EXPECT_EQ(SpFftFreeReal_32f(spec.p), SP_OK);
    EXPECT_EQ(spec.p->id, 0);
    EXPECT_EQ(SpFftFreeReal_32f(spec.p), SP_ERR_CONTEXT);
    std::vector<float> x(256, 3.0f);
    EXPECT_EQ(SpFftFwdRealInPlace_32f(x.data(), spec.p, nullptr), SP_ERR_CONTEXT);
    EXPECT_EQ(SpFftInvRealInPlace_32f(x.data(), spec.p, nullptr), SP_ERR_CONTEXT);
    for (float v : x)
        ASSERT_EQ(v, 3.0f);

    for (LONG order : {0, 4, 10, 11})
    {
        SpFftSpecReal *p = nullptr;
        ASSERT_EQ(SpFftInitAllocReal_32f(&p, order, SP_FFT_SCALE_INV, 7), SP_OK);
        EXPECT_EQ((uintptr_t)p % 32, 0u);
        EXPECT_EQ(p->allocated, 1);
        EXPECT_EQ(p->order, order);
        EXPECT_EQ(p->hint, 7);
        EXPECT_EQ(standin::verifier::LiveBlockCount(standin::verifier::Tag("ZPX ")), 1u);
        std::vector<float> v(1u << order, 1.0f);
        EXPECT_EQ(SpFftFwdRealInPlace_32f(v.data(), p, nullptr), SP_OK);
        EXPECT_EQ(v[0], (float)(1u << order));
        EXPECT_EQ(SpFftFreeReal_32f(p), SP_OK);
        EXPECT_EQ(standin::verifier::LiveBlockCount(), 0u);
    }
}

// A specification may start anywhere in the caller's buffer: the build
// rounds the start up to 32 bytes.
TEST_F(SpFft, BuildRoundsTheBufferStartUp)
{
    std::vector<UCHAR> buffer(2432 + 64);
    for (size_t skew = 1; skew < 32; skew += 5)
    {
        SpFftSpecReal *p = nullptr;
        UCHAR *b = buffer.data() + skew;
        ASSERT_EQ(SpFftInitReal_32f(&p, 8, SP_FFT_SCALE_INV, 0, b, nullptr), SP_OK);
        EXPECT_EQ((uintptr_t)p % 32, 0u);
        EXPECT_GE((UCHAR *)p, b);
        EXPECT_LT((UCHAR *)p, b + 32);
    }
}
