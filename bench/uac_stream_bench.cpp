// The render path of the UAC streams, stereo 48 kHz 16-bit, wave client
// shape (5 ms per URB, 3 in flight), no software processors: a virtual
// minute through the virtual host controller and device. Reported as the
// audio time over the real time spent building URBs (the packet table, the
// zeroed buffer the client fills through its event, the effect chain and the
// submission: "render_path_x_real_time") and over the whole run, bus and
// device included ("x_real_time").
#include "client_minute.h"
#include "core/core.h"
#include "stream/UacStreams.h"
#include "stream/test_iso_stream.h"
#include "testbed/device/stream_profiles.h"
#include "testbed/host/device_session.h"

#include <benchmark/benchmark.h>

#include <chrono>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
using streamtest::TestClient;

// Times each URB's building.
template <class Base> class Timed : public Base
{
  public:
    using Base::Base;
    NTSTATUS SendStreamUrb() override
    {
        auto t0 = std::chrono::steady_clock::now();
        NTSTATUS status = Base::SendStreamUrb();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return status;
    }
    double seconds = 0;
};

template <class Stream, class... Args> void RenderMinute(benchmark::State &state, bool uac2, Args... args)
{
    standin::SetThreadName("bench");
    double virtualTotal = 0, realTotal = 0, pathTotal = 0;
    for (auto _ : state)
    {
        standin::ResetForTest();
        auto device =
            std::make_shared<testbed::VirtualDevice>(uac2 ? testbed::Uac2StreamDefinition(testbed::Speed::High, 1)
                                                          : testbed::Uac1StreamDefinition(testbed::Speed::Full));
        host::DeviceSession session(device, DriverEntry);
        if (!NT_SUCCESS(session.AddAndStart()))
        {
            state.SkipWithError("the device did not start");
            return;
        }
        IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
        Timed<Stream> *stream = new (NonPagedPool, USBS_POOL_TAG) Timed<Stream>(NULL, args...);
        stream->NonDelegatingAddRef();
        stream->StartEngine(STREAM_DIRECTION_RENDER, hal);
        WAVEFORMATEXTENSIBLE format = streamtest::PcmFormat(2, 48000, 16);
        stream->AddAltSettingFormat(&format, uac2 ? 1 : 2);
        AllocateEngineBuffers(stream);
        TestClient client;
        benchminute::MinuteTimes t = benchminute::RunClientMinute(stream, &format, &client);
        state.SetIterationTime(t.real);
        realTotal += t.real;
        virtualTotal += t.simulated;
        pathTotal += stream->seconds;

        stream->ReleaseClient(client.Registration());
        stream->UnregisterClient(client.Registration());
        stream->NonDelegatingRelease();
        if (session.Close() != 0)
        {
            state.SkipWithError("pool blocks left behind");
            return;
        }
    }
    state.counters["x_real_time"] = virtualTotal / realTotal;
    state.counters["render_path_x_real_time"] = virtualTotal / pathTotal;
}

void Uac1RenderMinute(benchmark::State &state)
{
    RenderMinute<CUac1RenderStream>(state, false, 1ul, 0ul);
}
void Uac2RenderMinute(benchmark::State &state)
{
    RenderMinute<CUac2RenderStream>(state, true, 1ul, 1ul, 0ul);
}
BENCHMARK(Uac1RenderMinute)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Uac2RenderMinute)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace

BENCHMARK_MAIN();
