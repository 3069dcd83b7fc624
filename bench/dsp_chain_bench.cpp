// Throughput of the DSP chains for every converting rate pair (stereo 16-bit
// PCM in 10 ms blocks through CDspInterleaveSrc) beside libsoxr's
// very-high-quality resampler on the same data (int16 in and out, one
// thread). Both report x_realtime: seconds of audio converted per second.
// A near-silent float run (values decaying into the denormal range) shows
// what the chains cost when every sample is tiny.
#include "dsp/dsp.h"
#include "platform/standin.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
const ULONG kRates[6] = {44100, 48000, 88200, 96000, 176400, 192000};
const int kChannels = 2;
const double kSeconds = 1.0; // audio per iteration

WAVEFORMATEXTENSIBLE Format(USHORT tag, ULONG rate, ULONG bits)
{
    WAVEFORMATEXTENSIBLE f;
    memset(&f, 0, sizeof(f));
    f.Format.wFormatTag = tag;
    f.Format.nChannels = kChannels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = (WORD)bits;
    f.Format.nBlockAlign = (WORD)(kChannels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    return f;
}

std::vector<int16_t> Music(ULONG rate, size_t frames)
{
    std::mt19937 rng(rate);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<int16_t> v(frames * kChannels);
    for (size_t n = 0; n < frames; n++)
        for (int c = 0; c < kChannels; c++)
        {
            double t = (double)n / rate;
            double x = 0.4 * std::sin(2 * M_PI * 440 * t + c) + 0.2 * std::sin(2 * M_PI * 3520 * t) + noise(rng);
            v[n * kChannels + c] = (int16_t)std::lround(std::max(-1.0, std::min(1.0, x)) * 32767);
        }
    return v;
}

// Runs `bytes` through the chain in blocks of 10 ms of input.
void Feed(CDspInterleaveSrc *chain, const UCHAR *in, size_t inFrames, ULONG block, size_t inBlock, UCHAR *out,
          LONG outRoom)
{
    size_t pos = 0;
    while (pos < inFrames)
    {
        LONG n = (LONG)std::min<size_t>(block, inFrames - pos), m = outRoom;
        chain->Process(in + pos * inBlock, &n, out, &m);
        pos += n;
    }
}

void BM_DspChain(benchmark::State &state)
{
    const ULONG in = (ULONG)state.range(0), out = (ULONG)state.range(1);
    const size_t frames = (size_t)(kSeconds * in);
    auto data = Music(in, frames);
    std::vector<int16_t> dst((size_t)(kSeconds * out * 2 + 8192) * kChannels);
    auto *chain = new (NonPagedPool, 'hcnB') CDspInterleaveSrc();
    chain->BuildStages();
    auto fin = Format(WAVE_FORMAT_PCM, in, 16), fout = Format(WAVE_FORMAT_PCM, out, 16);
    chain->SetFormat(&fin, &fout);
    for (auto _ : state)
    {
        Feed(chain, (const UCHAR *)data.data(), frames, in / 100, 4, (UCHAR *)dst.data(), (LONG)(dst.size() / 2));
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] = benchmark::Counter(kSeconds * state.iterations(), benchmark::Counter::kIsRate);
    chain->FreeStages();
    delete chain;
}

void BM_SoxrVhq(benchmark::State &state)
{
    const ULONG in = (ULONG)state.range(0), out = (ULONG)state.range(1);
    const size_t frames = (size_t)(kSeconds * in);
    auto data = Music(in, frames);
    std::vector<int16_t> dst((size_t)(kSeconds * out * 2 + 8192) * kChannels);
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(in, out, kChannels, &err, &io, &q, &rt);
    for (auto _ : state)
    {
        size_t pos = 0;
        while (pos < frames)
        {
            size_t n = std::min<size_t>(in / 100, frames - pos), idone = 0, odone = 0;
            soxr_process(s, data.data() + pos * kChannels, n, &idone, dst.data(), dst.size() / kChannels, &odone);
            pos += idone;
        }
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] = benchmark::Counter(kSeconds * state.iterations(), benchmark::Counter::kIsRate);
    soxr_delete(s);
}

// Float input: a tone decaying by 1 dB per millisecond, so most of the second
// lies far below the smallest normal float; `silent` 0 is the same tone at
// full level for comparison.
void BM_DspChainNearSilence(benchmark::State &state)
{
    const ULONG in = (ULONG)state.range(0), out = (ULONG)state.range(1);
    const bool decaying = state.range(2) != 0;
    const size_t frames = (size_t)(kSeconds * in);
    std::vector<float> data(frames * kChannels);
    for (size_t n = 0; n < frames; n++)
    {
        double t = (double)n / in, level = decaying ? std::pow(10.0, -t * 1000 / 20) : 0.5;
        for (int c = 0; c < kChannels; c++)
            data[n * kChannels + c] = (float)(level * std::sin(2 * M_PI * 997 * t + c));
    }
    std::vector<float> dst((size_t)(kSeconds * out * 2 + 8192) * kChannels);
    auto *chain = new (NonPagedPool, 'hcnB') CDspInterleaveSrc();
    chain->BuildStages();
    auto fin = Format(WAVE_FORMAT_IEEE_FLOAT, in, 32), fout = Format(WAVE_FORMAT_IEEE_FLOAT, out, 32);
    chain->SetFormat(&fin, &fout);
    for (auto _ : state)
    {
        Feed(chain, (const UCHAR *)data.data(), frames, in / 100, 8, (UCHAR *)dst.data(), (LONG)(dst.size() / 2));
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] = benchmark::Counter(kSeconds * state.iterations(), benchmark::Counter::kIsRate);
    chain->FreeStages();
    delete chain;
}

void ConvertingPairs(benchmark::internal::Benchmark *b)
{
    for (ULONG in : kRates)
        for (ULONG out : kRates)
            if (in != out)
                b->Args({(long)in, (long)out});
}

void SilencePairs(benchmark::internal::Benchmark *b)
{
    for (long decaying : {0, 1})
    {
        b->Args({44100, 192000, decaying});
        b->Args({192000, 44100, decaying});
        b->Args({48000, 44100, decaying});
    }
}
} // namespace

BENCHMARK(BM_DspChain)->Apply(ConvertingPairs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxrVhq)->Apply(ConvertingPairs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DspChainNearSilence)->Apply(SilencePairs)->Unit(benchmark::kMillisecond);

namespace
{
// Keeps each run's x_realtime and prints ours beside libsoxr per pair, the
// slowest pair, and the near-silence cost, after the run.
class RealtimeReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs)
        {
            auto c = r.counters.find("x_realtime");
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && c != r.counters.end())
                m_x[r.benchmark_name()] = c->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintSummary() const
    {
        double slowest = 0;
        std::string slowestPair;
        bool header = false;
        for (ULONG in : kRates)
            for (ULONG out : kRates)
            {
                std::string pair = std::to_string(in) + "/" + std::to_string(out);
                double ours = Get("BM_DspChain/" + pair), soxr = Get("BM_SoxrVhq/" + pair);
                if (ours <= 0)
                    continue;
                if (!header)
                {
                    printf("\nStereo 16-bit, 10 ms blocks, one thread: times real time\n");
                    printf("  %-15s %10s %10s %8s\n", "pair", "ours", "soxr VHQ", "ratio");
                    header = true;
                }
                printf("  %-15s %10.0f %10.0f %8.2f\n", pair.c_str(), ours, soxr, soxr > 0 ? ours / soxr : 0.0);
                if (slowest == 0 || ours < slowest)
                    slowest = ours, slowestPair = pair;
            }
        if (header)
            printf("  slowest pair of ours: %s at %.0fx real time\n", slowestPair.c_str(), slowest);
        for (const char *pair : {"44100/192000", "192000/44100", "48000/44100"})
        {
            double normal = Get(std::string("BM_DspChainNearSilence/") + pair + "/0");
            double silent = Get(std::string("BM_DspChainNearSilence/") + pair + "/1");
            if (normal > 0 && silent > 0)
                printf("  float %-13s full level %8.0fx, decaying into denormals %8.0fx: %.2f times the time\n", pair,
                       normal, silent, normal / silent);
        }
    }

  private:
    double Get(const std::string &name) const
    {
        auto i = m_x.find(name);
        return i != m_x.end() ? i->second : 0.0;
    }
    std::map<std::string, double> m_x;
};
} // namespace

int main(int argc, char **argv)
{
    standin::SetThreadName("bench");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RealtimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
