// Throughput of the signal-processing primitives. The FFT figures are paired
// with FFTW's single-precision real transform of the same size (planned with
// FFTW_MEASURE, in place, same data) when FFTW is available, and the ratios
// are printed after the run.
#include "primitives/sp.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifdef UAC_HAVE_FFTW
#include <fftw3.h>
#endif

namespace
{
std::vector<float> Noise(size_t n, float amplitude = 1.0f, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(n);
    for (auto &x : v)
        x = d(rng);
    return v;
}

// Aligned float storage for the transforms.
struct AlignedFloats
{
    float *p;
    explicit AlignedFloats(size_t n) : p((float *)aligned_alloc(32, ((n * 4 + 31) / 32) * 32))
    {
    }
    ~AlignedFloats()
    {
        free(p);
    }
};

// ---------------------------------------------------------------------------
// Real FFT
// ---------------------------------------------------------------------------
// Times `step` on a buffer of noise of the size the range gives, the
// transform's spec made once, the buffer transformed in place run after run.
template <class Step> void TimeRealFft(benchmark::State &state, Step step)
{
    const LONG order = (LONG)state.range(0), n = 1L << order;
    SpFftSpecReal *spec = nullptr;
    SpFftInitAllocReal_32f(&spec, order, SP_FFT_SCALE_INV, 0);
    AlignedFloats buf(n);
    auto x = Noise(n);
    memcpy(buf.p, x.data(), n * 4);
    for (auto _ : state)
    {
        step(buf.p, spec);
        benchmark::DoNotOptimize(buf.p);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
    SpFftFreeReal_32f(spec);
}

void BM_SpFftFwdRealInPlace_32f(benchmark::State &state)
{
    // Repeated in place the values grow to infinity and then NaN, which
    // costs SSE arithmetic nothing extra (FFTW's runs see the same).
    TimeRealFft(state, [](float *p, SpFftSpecReal *spec) { SpFftFwdRealInPlace_32f(p, spec, nullptr); });
}

void BM_SpFftInvRealInPlace_32f(benchmark::State &state)
{
    TimeRealFft(state, [](float *p, SpFftSpecReal *spec) { SpFftInvRealInPlace_32f(p, spec, nullptr); });
}

// Forward then inverse with the inverse scaled: the data come back each time.
void BM_SpFftFwdInv_32f(benchmark::State &state)
{
    TimeRealFft(state, [](float *p, SpFftSpecReal *spec) {
        SpFftFwdRealInPlace_32f(p, spec, nullptr);
        SpFftInvRealInPlace_32f(p, spec, nullptr);
    });
}
BENCHMARK(BM_SpFftFwdRealInPlace_32f)->DenseRange(8, 10);
BENCHMARK(BM_SpFftInvRealInPlace_32f)->DenseRange(8, 10);
BENCHMARK(BM_SpFftFwdInv_32f)->DenseRange(8, 10);

#ifdef UAC_HAVE_FFTW
// FFTW's in-place real transforms need N + 2 floats (N/2 + 1 complex bins).
struct FftwPair
{
    LONG n;
    float *buf;
    fftwf_plan fwd, inv;
    explicit FftwPair(LONG n_) : n(n_)
    {
        buf = fftwf_alloc_real(n + 2);
        fwd = fftwf_plan_dft_r2c_1d(n, buf, (fftwf_complex *)buf, FFTW_MEASURE);
        inv = fftwf_plan_dft_c2r_1d(n, (fftwf_complex *)buf, buf, FFTW_MEASURE);
        auto x = Noise(n);
        memcpy(buf, x.data(), n * 4); // planning overwrote the buffer
        buf[n] = buf[n + 1] = 0.0f;
    }
    ~FftwPair()
    {
        fftwf_destroy_plan(fwd);
        fftwf_destroy_plan(inv);
        fftwf_free(buf);
    }
};

void BM_FftwR2C(benchmark::State &state)
{
    FftwPair f((LONG)(1L << state.range(0)));
    for (auto _ : state)
    {
        fftwf_execute(f.fwd);
        benchmark::DoNotOptimize(f.buf);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * f.n);
}

void BM_FftwC2R(benchmark::State &state)
{
    FftwPair f((LONG)(1L << state.range(0)));
    for (auto _ : state)
    {
        fftwf_execute(f.inv);
        benchmark::DoNotOptimize(f.buf);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * f.n);
}

// Forward, inverse and the 1/N scaling that makes the pair return the input,
// which our scaled inverse includes.
void BM_FftwFwdInv(benchmark::State &state)
{
    FftwPair f((LONG)(1L << state.range(0)));
    const float scale = 1.0f / (float)f.n;
    for (auto _ : state)
    {
        fftwf_execute(f.fwd);
        fftwf_execute(f.inv);
        for (LONG i = 0; i < f.n; i++)
            f.buf[i] *= scale;
        benchmark::DoNotOptimize(f.buf);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * f.n);
}
BENCHMARK(BM_FftwR2C)->DenseRange(8, 10);
BENCHMARK(BM_FftwC2R)->DenseRange(8, 10);
BENCHMARK(BM_FftwFwdInv)->DenseRange(8, 10);
#endif

// ---------------------------------------------------------------------------
// FIR
// ---------------------------------------------------------------------------
struct FirState
{
    std::vector<UCHAR> buf;
    void *state = nullptr;
};

void MakeSingle(FirState &s, LONG taps)
{
    LONG size = 0;
    SpFirGetStateSize_32f(taps, &size);
    s.buf.assign(size, 0);
    auto h = Noise(taps, 0.05f, 7);
    SpFirInit_32f((SpFirState **)&s.state, h.data(), taps, nullptr, s.buf.data());
}

// Single rate, blocks of 512 samples.
void BM_SpFir_32f(benchmark::State &state)
{
    const LONG taps = (LONG)state.range(0), block = 512;
    FirState s;
    MakeSingle(s, taps);
    auto x = Noise(block);
    std::vector<float> y(block);
    for (auto _ : state)
    {
        SpFir_32f(x.data(), y.data(), block, s.state);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_SpFir_32f)->Arg(20)->Arg(24)->Arg(66)->Arg(101)->Arg(132);

// The equaliser on near-silent input: products fall into the denormal range.
void BM_SpFir_32f_NearSilent(benchmark::State &state)
{
    const LONG taps = (LONG)state.range(0), block = 512;
    FirState s;
    MakeSingle(s, taps);
    auto x = Noise(block, 1e-37f);
    std::vector<float> y(block);
    for (auto _ : state)
    {
        SpFir_32f(x.data(), y.data(), block, s.state);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_SpFir_32f_NearSilent)->Arg(101);

// Multi rate: 512 input samples per call; items are input samples.
void BM_SpFirMultiRate_32f(benchmark::State &state)
{
    const LONG taps = (LONG)state.range(0), up = (LONG)state.range(1), down = (LONG)state.range(2);
    const LONG inputs = 512, iters = inputs / down;
    LONG size = 0;
    SpFirMultiRateGetStateSize_32f(taps, up, down, &size);
    std::vector<UCHAR> buf(size);
    auto h = Noise(taps, 0.05f, 7);
    SpFirMultiRateState *st = nullptr;
    SpFirMultiRateInit_32f(&st, h.data(), taps, up, 0, down, 0, nullptr, buf.data());
    auto x = Noise(inputs);
    std::vector<float> y(iters * up);
    for (auto _ : state)
    {
        SpFir_32f(x.data(), y.data(), iters, st);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * inputs);
}
BENCHMARK(BM_SpFirMultiRate_32f)->Args({66, 2, 1})->Args({66, 1, 2})->Args({132, 4, 1})->Args({132, 1, 4});

// One-sample filter: 512 calls per iteration; items are input samples.
void BM_SpFirOneSample_32f(benchmark::State &state)
{
    const LONG taps = (LONG)state.range(0), block = 512;
    auto h = Noise(taps, 0.05f, 7);
    auto x = Noise(block);
    std::vector<float> line(2 * taps, 0.0f);
    LONG index = 0;
    float y = 0;
    for (auto _ : state)
    {
        for (LONG i = 0; i < block; i++)
        {
            SpFirOneSample_32f(x[i], &y, h.data(), taps, line.data(), &index);
            benchmark::DoNotOptimize(y);
        }
    }
    state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_SpFirOneSample_32f)->Arg(20)->Arg(24);

// ---------------------------------------------------------------------------
// Conversions and interleave, blocks of 512 samples (frames for interleave).
// ---------------------------------------------------------------------------
void BM_SpConvertScaled_32f16s(benchmark::State &state)
{
    auto x = Noise(512, 1.1f);
    std::vector<SHORT> y(512);
    for (auto _ : state)
    {
        SpConvertScaled_32f16s(x.data(), y.data(), 512, 0, -15);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_SpConvertScaled_32f16s)->Arg(512);

void BM_SpConvertScaled_32f24s(benchmark::State &state)
{
    auto x = Noise(512, 1.1f);
    std::vector<UCHAR> y(3 * 512);
    for (auto _ : state)
    {
        SpConvertScaled_32f24s(x.data(), y.data(), 512, -23);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_SpConvertScaled_32f24s)->Arg(512);

void BM_SpConvertScaled_32f32s(benchmark::State &state)
{
    auto x = Noise(512, 1.1f);
    std::vector<LONG> y(512);
    for (auto _ : state)
    {
        SpConvertScaled_32f32s(x.data(), y.data(), 512, 0, -31);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_SpConvertScaled_32f32s)->Arg(512);

void BM_SpConvertScaled_16s32f(benchmark::State &state)
{
    std::vector<SHORT> x(512);
    for (int i = 0; i < 512; i++)
        x[i] = (SHORT)(i * 97);
    std::vector<float> y(512);
    for (auto _ : state)
    {
        SpConvertScaled_16s32f(x.data(), y.data(), 512, 15);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_SpConvertScaled_16s32f)->Arg(512);

// 24-bit in: the unscaled conversion and the division by 2^23 the stream path runs.
void BM_SpConvert_24s32f(benchmark::State &state)
{
    std::vector<UCHAR> x(3 * 512);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = (UCHAR)(i * 31);
    std::vector<float> y(512);
    for (auto _ : state)
    {
        SpConvert_24s32f(x.data(), y.data(), 512);
        SpDivConstInPlace_32f(8388608.0f, y.data(), 512);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_SpConvert_24s32f)->Arg(512);

void BM_SpConvertScaled_32s32f(benchmark::State &state)
{
    std::vector<LONG> x(512);
    for (int i = 0; i < 512; i++)
        x[i] = (LONG)((uint32_t)i * 8388593u);
    std::vector<float> y(512);
    for (auto _ : state)
    {
        SpConvertScaled_32s32f(x.data(), y.data(), 512, 31);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_SpConvertScaled_32s32f)->Arg(512);

void BM_SpInterleave_32f(benchmark::State &state)
{
    const LONG channels = (LONG)state.range(0), frames = 512;
    std::vector<std::vector<float>> ch;
    std::vector<const float *> p;
    for (LONG c = 0; c < channels; c++)
    {
        ch.push_back(Noise(frames, 1.0f, 3 + c));
        p.push_back(ch.back().data());
    }
    std::vector<float> out(channels * frames);
    for (auto _ : state)
    {
        SpInterleave_32f(p.data(), channels, frames, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * frames * channels);
}
BENCHMARK(BM_SpInterleave_32f)->Arg(2)->Arg(8);

void BM_SpDeinterleave_32f(benchmark::State &state)
{
    const LONG channels = (LONG)state.range(0), frames = 512;
    auto in = Noise(channels * frames);
    std::vector<std::vector<float>> ch(channels, std::vector<float>(frames));
    std::vector<float *> p;
    for (auto &c : ch)
        p.push_back(c.data());
    for (auto _ : state)
    {
        SpDeinterleave_32f(in.data(), channels, frames, p.data());
        benchmark::DoNotOptimize(p[0]);
    }
    state.SetItemsProcessed(state.iterations() * frames * channels);
}
BENCHMARK(BM_SpDeinterleave_32f)->Arg(2)->Arg(8);

// Level-to-gain conversion: 10 ^ (dB / 20) for a block of levels.
void BM_SpPow_32f(benchmark::State &state)
{
    const LONG n = (LONG)state.range(0);
    std::vector<float> base(n, 10.0f), y(n), r(n);
    for (LONG i = 0; i < n; i++)
        y[i] = -6.0f + 0.01f * (float)i;
    for (auto _ : state)
    {
        SpPow_32f(base.data(), y.data(), r.data(), n);
        benchmark::DoNotOptimize(r.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SpPow_32f)->Arg(8)->Arg(512);

// Console output plus, at the end, our FFT time over FFTW's for each pair.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With repetitions the median stands for the benchmark.
        for (const auto &r : runs)
        {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                m_median[r.run_name.str()] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                m_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const
    {
        const char *pairs[][3] = {{"BM_SpFftFwdRealInPlace_32f", "BM_FftwR2C", "forward"},
                                  {"BM_SpFftInvRealInPlace_32f", "BM_FftwC2R", "inverse"},
                                  {"BM_SpFftFwdInv_32f", "BM_FftwFwdInv", "forward+inverse"}};
        bool header = false;
        for (int order = 8; order <= 10; order++)
        {
            for (auto &p : pairs)
            {
                std::string ours = std::string(p[0]) + "/" + std::to_string(order);
                std::string theirs = std::string(p[1]) + "/" + std::to_string(order);
                double a = Time(ours), b = Time(theirs);
                if (a <= 0 || b <= 0)
                    continue;
                if (!header)
                {
                    printf("\nReal FFT against FFTW (single precision, in place, FFTW_MEASURE):\n");
                    header = true;
                }
                printf("  order %2d %-16s ours %9.1f ns  fftw %9.1f ns  ratio %.2f\n", order, p[2], a, b, a / b);
            }
        }
    }

  private:
    double Time(const std::string &name) const
    {
        auto m = m_median.find(name);
        if (m != m_median.end())
            return m->second;
        auto i = m_ns.find(name);
        return i != m_ns.end() ? i->second : 0.0;
    }
    std::map<std::string, double> m_ns, m_median;
};
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
