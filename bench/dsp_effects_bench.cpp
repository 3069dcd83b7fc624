// Throughput of the headphone virtualiser, the level processor and the
// tapped-delay filter. Each runs on noise and on near-silent input (where a
// missing anti-denormal offset would show as a large slowdown); the MXCSR
// stays at its default (no flush-to-zero, no denormals-are-zero).
//
// Real-time factor = audio seconds processed per second of CPU time, shown as
// the counter "xRealTime".
#include "common/QRV/QRV.h"
#include "dsp/dsp.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
std::vector<std::vector<float>> Channels(int channels, size_t frames, bool quiet, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<std::vector<float>> v(channels, std::vector<float>(frames));
    for (auto &c : v)
        for (auto &x : c)
            x = quiet ? d(rng) * 1e-30f : d(rng);
    return v;
}

void SetRealTime(benchmark::State &state, double framesPerIteration, double rate)
{
    state.counters["xRealTime"] =
        benchmark::Counter(framesPerIteration / rate, benchmark::Counter::kIsIterationInvariantRate);
}

// CQrvEffect::Process on 512-frame blocks of 8 inputs, room type 3, code 24.
// Arguments: rate, cross-talk angle (0 = off), near-silent input.
void BM_QrvEffect(benchmark::State &state)
{
    const ULONG rate = (ULONG)state.range(0);
    const LONG ctc = (LONG)state.range(1);
    const bool quiet = state.range(2) != 0;
    auto *fx = new (NonPagedPool, QRV_EFFECT_POOL_TAG) CQrvEffect();
    WAVEFORMATEX fmt = {};
    fmt.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    fmt.nChannels = 8;
    fmt.nSamplesPerSec = rate;
    if (fx->Reinit(&fmt) != 1)
    {
        state.SkipWithError("no core");
        delete fx;
        return;
    }
    fx->SetEnable(1);
    fx->SetRoomA(0);  // room type 3
    fx->SetAngleA(0); // code 24
    fx->SetRoomB(0);
    fx->SetAngleB(0);
    if (ctc)
    {
        fx->SetCtcAngleIndex(4); // 30 degrees
        fx->SetCtcEnable(1);
    }
    auto src = Channels(8, 512, quiet, 1);
    auto buf = src;
    float *p[8];
    for (int c = 0; c < 8; c++)
        p[c] = buf[c].data();
    for (auto _ : state)
    {
        for (int c = 0; c < 8; c++)
            std::copy(src[c].begin(), src[c].end(), buf[c].begin());
        fx->Process(p, 512);
        benchmark::ClobberMemory();
    }
    SetRealTime(state, 512, rate);
    state.SetItemsProcessed(state.iterations() * 512);
    delete fx;
}
BENCHMARK(BM_QrvEffect)
    ->ArgNames({"rate", "ctc", "quiet"})
    ->Args({44100, 30, 0})
    ->Args({48000, 30, 0})
    ->Args({44100, 0, 0})
    ->Args({48000, 0, 0})
    ->Args({48000, 30, 1});

// Limiter mode with gain 1 and threshold 1 (as the headphone node runs it),
// 2 channels in 512-frame calls; the limiter engages on part of the noise.
void BM_DspLevelProcessor(benchmark::State &state)
{
    const bool quiet = state.range(0) != 0;
    auto *lp = new (NonPagedPool, LEVEL_PROCESSOR_POOL_TAG) CDspLevelProcessor();
    lp->Init();
    lp->SetMode(0);
    lp->SetGain(1.0f);
    lp->SetThreshold(1.0f);
    WAVEFORMATEXTENSIBLE fmt = {};
    fmt.Format.nChannels = 2;
    fmt.Format.nSamplesPerSec = 48000;
    lp->SetFormat(&fmt);
    auto buf = Channels(2, 512, quiet, 2);
    for (auto &x : buf[0])
        x *= 2.5f; // over the threshold: the gain ramps
    float *p[2] = {buf[0].data(), buf[1].data()};
    for (auto _ : state)
    {
        lp->Process(p, 512);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 512 * 2); // samples
    lp->FreeBuffers();
    delete lp;
}
BENCHMARK(BM_DspLevelProcessor)->ArgNames({"quiet"})->Arg(0)->Arg(1);

// 8 channels (7.1) in 512-frame calls, in place. Argument: rate, near-silent input.
void BM_TappedDelayFilter(benchmark::State &state)
{
    const ULONG rate = (ULONG)state.range(0);
    const bool quiet = state.range(1) != 0;
    auto *f = new (NonPagedPool, TAPPED_DELAY_POOL_TAG) CTappedDelayFilter();
    f->Init();
    f->SetRate(rate, 7);
    auto src = Channels(8, 512, quiet, 3);
    auto buf = src;
    float *p[8];
    for (int c = 0; c < 8; c++)
        p[c] = buf[c].data();
    for (auto _ : state)
    {
        for (int c = 0; c < 2; c++)
            std::copy(src[c].begin(), src[c].end(), buf[c].begin());
        f->Process(p, p, 512);
        benchmark::ClobberMemory();
    }
    SetRealTime(state, 512, rate);
    state.SetItemsProcessed(state.iterations() * 512);
    delete f;
}
BENCHMARK(BM_TappedDelayFilter)
    ->ArgNames({"rate", "quiet"})
    ->Args({96000, 0})
    ->Args({48000, 0})
    ->Args({44100, 0})
    ->Args({96000, 1});
} // namespace
