// The effect chain of a render stream on its own: 48 kHz stereo 16-bit in
// buffers of one wave URB (5 ms, 240 frames), run at DISPATCH_LEVEL as the
// streams run it, without processors and with the software volume of a
// started device attached (at -6 dB). Reported as audio time processed over
// real time ("x_real_time").
#include "core/core.h"
#include "stream/StreamEngine.h"
#include "stream/test_iso_stream.h"
#include "testbed/device/soft_volume_profiles.h"
#include "testbed/host/device_session.h"

#include <benchmark/benchmark.h>

#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
class BenchEngine : public CStreamEngine
{
  public:
    BenchEngine() : CStreamEngine(NULL, 1)
    {
    }
    void SetCurrentFormat(const WAVEFORMATEXTENSIBLE &f)
    {
        m_CurrentWaveFormat = f;
    }
};

constexpr ULONG kFrames = 240; // 5 ms at 48 kHz

void EffectChain(benchmark::State &state)
{
    standin::SetThreadName("bench");
    standin::ResetForTest();
    auto device = std::make_shared<testbed::VirtualDevice>(testbed::Uac2SoftVolumeDefinition());
    host::DeviceSession session(device, DriverEntry);
    if (!NT_SUCCESS(session.AddAndStart()))
    {
        state.SkipWithError("the device did not start");
        return;
    }
    IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
    BenchEngine *engine = new (NonPagedPool, STREAM_ENGINE_POOL_TAG) BenchEngine();
    engine->NonDelegatingAddRef();
    engine->Init(STREAM_DIRECTION_RENDER);
    AllocateEngineBuffers(engine);
    engine->SetCurrentFormat(streamtest::PcmFormat(2, 48000, 16));
    if (state.range(0))
    {
        // The first software volume of the device (the master one).
        for (ULONG i = 0; i < hal->GetNodeCount(); ++i)
        {
            IUacUnit *node = nullptr;
            IStreamProcessor *processor = nullptr;
            ILevelControl *level = nullptr;
            if (!NT_SUCCESS(hal->GetNode(i, &node)) || node->GetNodeType() != UacNodeVolume ||
                !NT_SUCCESS(node->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID *>(&processor))))
                continue;
            node->QueryInterface(IID_ILevelControl, reinterpret_cast<PVOID *>(&level));
            level->SetValue(0, -6 * 65536);
            level->Release();
            AddEngineNodeInterface(engine, processor);
            processor->Release();
            break;
        }
    }
    std::vector<int16_t> pcm(kFrames * 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = (int16_t)(i * 263);
    uint64_t frames = 0;
    for (auto _ : state)
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS status = engine->ProcessEffectsAtDpc(pcm.data(), (ULONG)(pcm.size() * sizeof(int16_t)));
        KeLowerIrql(old);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
        frames += kFrames;
    }
    state.counters["x_real_time"] = benchmark::Counter((double)frames / 48000.0, benchmark::Counter::kIsRate);
    engine->NonDelegatingRelease();
    if (session.Close() != 0)
        state.SkipWithError("pool blocks left behind");
}
BENCHMARK(EffectChain)->Arg(0)->Arg(1)->ArgName("soft_volume")->Unit(benchmark::kMicrosecond);
} // namespace
BENCHMARK_MAIN();
