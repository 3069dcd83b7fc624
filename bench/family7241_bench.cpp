// The family-7241 effect nodes of a started device, switched on, as the
// effect chain runs them: Process at DISPATCH_LEVEL on 8-channel blocks of
// 480 frames of noise; the headphone node at 48 kHz and at 96 kHz (with its
// conversion to 48 kHz and back), the delay node at 48 kHz; and beside them
// the virtualiser alone on the same blocks at the same rate. Reported as
// audio time processed over real time ("xRealTime").
#include "control/Family7241.h"
#include "testbed/device/family7241_profiles.h"
#include "testbed/host/device_session.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
constexpr ULONG kFrames = 480;

struct Noise
{
    std::vector<std::vector<float>> src, buf;
    float *p[8];
    Noise()
    {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> d(-0.3f, 0.3f);
        src.assign(8, std::vector<float>(512));
        for (auto &c : src)
            for (auto &x : c)
                x = d(rng);
        buf = src;
        for (int c = 0; c < 8; ++c)
            p[c] = buf[c].data();
    }
    void Refill()
    {
        for (int c = 0; c < 8; ++c)
            std::copy(src[c].begin(), src[c].end(), buf[c].begin());
    }
};

WAVEFORMATEXTENSIBLE Pcm8(ULONG rate)
{
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = 1;
    f.Format.nChannels = 8;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = 16;
    f.Format.nBlockAlign = 16;
    f.Format.nAvgBytesPerSec = rate * 16;
    return f;
}

void SetRealTime(benchmark::State &state, ULONG rate)
{
    state.counters["xRealTime"] =
        benchmark::Counter((double)kFrames / rate, benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: node id (3 delay, 4 headphone), rate.
void BM_EffectNode(benchmark::State &state)
{
    standin::SetThreadName("bench");
    standin::ResetForTest();
    const ULONG id = (ULONG)state.range(0), rate = (ULONG)state.range(1);
    auto device = std::make_shared<testbed::VirtualDevice>(testbed::Family7241Definition());
    host::DeviceSession session(device, DriverEntry);
    if (!NT_SUCCESS(session.AddAndStart()))
    {
        state.SkipWithError("the device did not start");
        return;
    }
    IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
    IUacUnit *unit = nullptr;
    IStreamProcessor *processor = nullptr;
    IVendorNode *vendor = nullptr;
    if (!NT_SUCCESS(hal->GetNode(id, &unit)) ||
        !NT_SUCCESS(unit->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID *>(&processor))) ||
        !NT_SUCCESS(unit->QueryInterface(IID_IVendorNode, reinterpret_cast<PVOID *>(&vendor))))
    {
        state.SkipWithError("no effect node");
        return;
    }
    vendor->SetState(1);
    WAVEFORMATEXTENSIBLE f = Pcm8(rate);
    processor->SetFormat(&f);
    Noise noise;
    processor->Process(&f, noise.p, kFrames); // takes the switch
    for (auto _ : state)
    {
        noise.Refill();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS status = processor->Process(&f, noise.p, kFrames);
        KeLowerIrql(old);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    SetRealTime(state, rate);
    vendor->Release();
    processor->Release();
    session.Close();
}
BENCHMARK(BM_EffectNode)
    ->ArgNames({"node", "rate"})
    ->Args({4, 48000})
    ->Args({4, 96000})
    ->Args({3, 48000})
    ->Unit(benchmark::kMicrosecond);

// The virtualiser alone, set up as the headphone node sets it up, on the
// same blocks at the rate it runs at in the node.
void BM_VirtualiserAlone(benchmark::State &state)
{
    const ULONG rate = (ULONG)state.range(0);
    auto *fx = new (NonPagedPool, QRV_EFFECT_POOL_TAG) CQrvEffect();
    WAVEFORMATEX q{3, 8, rate, rate * 32, 32, 32, 0};
    fx->SetEnable(1);
    fx->SetAngleA(3);
    fx->SetAngleB(3);
    if (fx->Reinit(&q) != 1)
    {
        state.SkipWithError("no core");
        delete fx;
        return;
    }
    Noise noise;
    for (auto _ : state)
    {
        noise.Refill();
        fx->Process(noise.p, kFrames);
        benchmark::ClobberMemory();
    }
    SetRealTime(state, rate);
    delete fx;
}
BENCHMARK(BM_VirtualiserAlone)->ArgNames({"rate"})->Arg(48000)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
