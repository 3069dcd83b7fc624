// A virtual minute of streaming through the isochronous engine on the virtual
// host controller: a device started by the PnP manager, a render stream with
// the wave client's URB shape (5 ms, 3 in flight), the client filling every
// buffer. Reported as virtual time over real time ("x_real_time").
#include "client_minute.h"
#include "core/core.h"
#include "stream/test_iso_stream.h"
#include "testbed/host/device_session.h"

#include <benchmark/benchmark.h>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
using streamtest::CTestIsoStream;
using streamtest::TestClient;

void StreamMinute(benchmark::State &state)
{
    standin::SetThreadName("bench");
    testbed::Speed speed = state.range(0) ? testbed::Speed::High : testbed::Speed::Full;
    double virtualTotal = 0, realTotal = 0;
    uint64_t urbs = 0;
    for (auto _ : state)
    {
        standin::ResetForTest();
        auto device = streamtest::MakeStreamDevice(speed);
        host::DeviceSession session(device, DriverEntry);
        if (!NT_SUCCESS(session.AddAndStart()))
        {
            state.SkipWithError("the device did not start");
            return;
        }
        IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
        CTestIsoStream *stream = CTestIsoStream::Make(1);
        stream->StartEngine(STREAM_DIRECTION_RENDER, hal);
        WAVEFORMATEXTENSIBLE format = streamtest::PcmFormat(2, 48000, 16);
        stream->AddAltSettingFormat(&format, 1);
        TestClient client;
        benchminute::MinuteTimes t = benchminute::RunClientMinute(stream, &format, &client);
        state.SetIterationTime(t.real);
        realTotal += t.real;
        virtualTotal += t.simulated;
        urbs += client.Count(STREAM_EVENT_POSITION);

        stream->ReleaseClient(client.Registration());
        stream->UnregisterClient(client.Registration());
        stream->ReleaseTest();
        if (session.Close() != 0)
        {
            state.SkipWithError("pool blocks left behind");
            return;
        }
    }
    state.counters["x_real_time"] = virtualTotal / realTotal;
    state.counters["urbs"] = benchmark::Counter((double)urbs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(StreamMinute)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("high_speed")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
} // namespace

BENCHMARK_MAIN();
