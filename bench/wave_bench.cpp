// Playing and recording through the whole path, as an audio engine does it:
// a KS pin on a wave filter of a started device, the cyclic buffer kept 25 ms
// ahead every 10 ms (render) or read up to the position every 10 ms
// (capture), the wave stream, the stream engine and its effect chain, the
// URBs, the virtual host controller and device. A virtual minute each,
// reported as audio time over real time ("x_real_time") and over the
// process's processor time ("x_cpu_time", the figure that a busy machine
// disturbs least):
//   PlayMinute            the UAC1 streaming device, stereo 48 kHz 16-bit
//   Uac2HeadsetPlay       the UAC2 headset, stereo 48 kHz 16-bit
//   Uac2EightChannelPlay  a UAC2 device of 8 channels, 96 kHz 24-bit
//   Uac1HeadsetRecord     the UAC1 headset's microphone, mono 48 kHz 16-bit
//   Uac2HeadsetRecord     the UAC2 headset's microphone, mono 48 kHz 16-bit
//   Family7241HeadphonePlay  the family-7241 headset with its headphone
//                         virtualisation node on, 8 channels 48 kHz 16-bit
//                         folded and virtualised to the device's two
//   AsioSmallestBuffer    an ASIO client streaming at the smallest buffer
//                         (latency index 0) on the UAC2 and UAC1 ASIO
//                         devices, whose OUT endpoint loops back to IN
#include "core/AudioHal.h"
#include "stream/AudioStreamingParse.h"
#include "stream/UacStreams.h"
#include "stream/Wave.h"
#include "testbed/device/family7241_profiles.h"
#include "testbed/device/profiles.h"
#include "testbed/device/stream_profiles.h"
#include "testbed/host/asio_client.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/device_session.h"

#include "platform/portcls/pc_standin.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
constexpr ULONG kVirtualSeconds = 60;

WAVEFORMATEXTENSIBLE Pcm(USHORT channels, ULONG rate, USHORT bits, USHORT container = 0)
{
    if (!container)
        container = bits;
    WAVEFORMATEXTENSIBLE f;
    std::memset(&f, 0, sizeof f);
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = (USHORT)(channels * container / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = container;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = channels == 1 ? 0x4 : channels == 8 ? 0x63F : 0x3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// A high-speed UAC2 device that plays 8 channels (7.1) of 24 bits in 4-byte
// subslots at 44.1, 48, 88.2 and 96 kHz: 13 frames a microframe cover 96 kHz
// with a spare frame.
testbed::DeviceDefinition EightChannelDefinition()
{
    testbed::DeviceDefinition def =
        testbed::EightChannelSpeakerDefinition({"uac2-eight-channels", 0x0A18, 0x01, 0x63F, 24, 8 * 4 * 13});
    def.behaviour = [](testbed::VirtualDevice &d) {
        d.SetClockRates(10, {44100, 48000, 88200, 96000});
        d.SetFifo(960, 48000);
    };
    return def;
}

// The render engine of the UAC1 streaming device (interface 1, its streaming
// input terminal at node 0, 48 kHz at setting 2), installed as the start does.
bool Install(host::DeviceSession &session, IAudioHal *hal)
{
    IDeviceFamily *family = nullptr;
    if (!NT_SUCCESS(hal->QueryInterface(IID_IDeviceFamily, reinterpret_cast<PVOID *>(&family))))
        return false;
    family->Release();
    CUac1Device *uac1 = static_cast<CUac1Device *>(family);
    auto *engine = new (NonPagedPool, USBS_POOL_TAG) CUac1RenderStream(NULL, 1ul, 0ul);
    engine->AddRef();
    WAVEFORMATEXTENSIBLE f = Pcm(2, 48000, 16);
    NTSTATUS status = engine->StartEngine(STREAM_DIRECTION_RENDER, hal);
    if (NT_SUCCESS(status))
        status = engine->AddAltSettingFormat(&f, 2);
    if (NT_SUCCESS(status))
        status = FindTerminalPath(uac1, engine, 0);
    if (NT_SUCCESS(status))
        status = AllocateEngineBuffers(engine);
    if (NT_SUCCESS(status))
        status = static_cast<CAudioHal *>(uac1)->AddStreamEngine(engine);
    engine->Release();
    if (!NT_SUCCESS(status))
        return false;
    PUNKNOWN port = nullptr, miniport = nullptr;
    for (auto &name : pcstandin::SubdeviceNames(session.Fdo()))
        if (!port)
            pcstandin::SubdeviceObjects(session.Fdo(), name, &port, &miniport);
    if (!port || !miniport)
        return false;
    PUNKNOWN unknown = nullptr;
    hal->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(&unknown));
    WCHAR name[NAME_BUFFER_CCH];
    BOOLEAN asio = FALSE;
    status = InstallStreamEngines(session.Fdo(), NULL, hal, unknown, port, miniport, name, NAME_BUFFER_CCH, &asio);
    unknown->Release();
    port->Release();
    miniport->Release();
    return NT_SUCCESS(status);
}

// A virtual minute on the first wave filter of a direction, in `format`.
void StreamMinute(benchmark::State &state, const std::function<testbed::DeviceDefinition()> &definition,
                  const WAVEFORMATEXTENSIBLE &f, bool capture)
{
    standin::SetThreadName("bench");
    double virtualTotal = 0, realTotal = 0, cpuTotal = 0;
    for (auto _ : state)
    {
        standin::ResetForTest();
        auto device = std::make_shared<testbed::VirtualDevice>(definition());
        if (capture)
            device->SetInSource(testbed::InSource::Ramp);
        host::DeviceSession session(device, DriverEntry);
        if (!NT_SUCCESS(session.AddAndStart()))
        {
            state.SkipWithError("the device did not start");
            return;
        }
        IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
        const GUID &category = capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER;
        // The start installs the device's wave filters; a start that made no
        // engine gets the one the benchmark makes.
        if (host::AudioStack::FindFilters(category).empty() && (capture || !Install(session, hal)))
        {
            state.SkipWithError("the wave filter was not installed");
            return;
        }
        auto filters = host::AudioStack::FindFilters(category);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PFILE_OBJECT filter =
            filters.empty() ? nullptr : host::AudioStack::OpenFilter(filters[0].pdo, filters[0].name, &status);
        std::vector<uint8_t> request(sizeof(KSDATAFORMAT) + sizeof f);
        KSDATAFORMAT h{};
        h.FormatSize = (ULONG)request.size();
        h.SampleSize = f.Format.nBlockAlign;
        h.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        h.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        h.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        std::memcpy(request.data(), &h, sizeof h);
        std::memcpy(request.data() + sizeof h, &f, sizeof f);
        PFILE_OBJECT pin =
            filter ? host::AudioStack::OpenPin(filter, 0, request.data(), (ULONG)request.size(), &status) : nullptr;
        PVOID address = nullptr;
        ULONG size = 0;
        if (!pin || !pcstandin::GetPinBuffer(pin, &address, &size))
        {
            state.SkipWithError("no pin");
            return;
        }
        auto *ring = static_cast<uint8_t *>(address);
        const ULONG lead = f.Format.nAvgBytesPerSec / 40 / f.Format.nBlockAlign * f.Format.nBlockAlign; // 25 ms
        ULONGLONG written = 0, unwrapped = 0, sum = 0;
        ULONG last = 0;
        // The host copies its audio in, as an audio engine does: byte o of
        // the stream is 7 o (mod 256), taken from a pattern a ring longer.
        std::vector<uint8_t> pattern(size + 256);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = (uint8_t)(i * 7);
        auto writeTo = [&](ULONGLONG until) {
            while (written < until)
            {
                ULONG at = (ULONG)(written % size);
                ULONG piece = (ULONG)std::min<ULONGLONG>(until - written, size - at);
                std::memcpy(ring + at, pattern.data() + written % 256, piece);
                written += piece;
            }
        };
        std::memset(ring, 0, size);
        if (!capture)
            writeTo(lead);
        auto t0 = std::chrono::steady_clock::now();
        std::clock_t c0 = std::clock();
        ULONGLONG v0 = standin::Now();
        host::AudioStack::SetState(pin, KSSTATE_RUN);
        for (ULONG period = 0; period < kVirtualSeconds * 100; ++period)
        {
            standin::SleepMs(10);
            ULONG position = 0;
            host::AudioStack::GetPosition(pin, &position);
            ULONG moved = (position + size - last) % size;
            // Capture: the host reads what arrived (a byte of each frame).
            if (capture)
                for (ULONG i = 0; i < moved; i += f.Format.nBlockAlign)
                    sum += ring[(last + i) % size];
            unwrapped += moved;
            last = position;
            if (!capture)
                writeTo(unwrapped + lead);
        }
        host::AudioStack::SetState(pin, KSSTATE_STOP);
        double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = (double)(std::clock() - c0) / CLOCKS_PER_SEC;
        double virt = (double)(standin::Now() - v0) / standin::kSecond;
        benchmark::DoNotOptimize(sum);
        state.SetIterationTime(real);
        realTotal += real;
        cpuTotal += cpu;
        virtualTotal += virt;
        host::AudioStack::Close(pin);
        host::AudioStack::Close(filter);
        if (session.Close() != 0)
        {
            state.SkipWithError("pool blocks left behind");
            return;
        }
        if (unwrapped < (ULONGLONG)f.Format.nAvgBytesPerSec * kVirtualSeconds * 99 / 100)
        {
            state.SkipWithError("the position did not keep up with the minute");
            return;
        }
    }
    state.counters["x_real_time"] = virtualTotal / realTotal;
    state.counters["x_cpu_time"] = virtualTotal / cpuTotal;
}

testbed::DeviceDefinition ProfileDefinition(const char *name)
{
    return *testbed::Profile(name);
}

void PlayMinute(benchmark::State &state)
{
    StreamMinute(
        state, [] { return testbed::Uac1StreamDefinition(testbed::Speed::Full); }, Pcm(2, 48000, 16), false);
}
void Uac2HeadsetPlay(benchmark::State &state)
{
    StreamMinute(
        state, [] { return ProfileDefinition("uac2-headset"); }, Pcm(2, 48000, 16), false);
}
void Uac2EightChannelPlay(benchmark::State &state)
{
    StreamMinute(state, EightChannelDefinition, Pcm(8, 96000, 24, 32), false);
}
void Uac1HeadsetRecord(benchmark::State &state)
{
    StreamMinute(
        state, [] { return ProfileDefinition("uac1-headset"); }, Pcm(1, 48000, 16), true);
}
void Uac2HeadsetRecord(benchmark::State &state)
{
    StreamMinute(
        state, [] { return ProfileDefinition("uac2-headset"); }, Pcm(1, 48000, 16), true);
}
// Unit 2's headphone node listed in the vendor control map and on at
// power-on: the render chain folds the 8 channels down and virtualises them.
void Family7241HeadphonePlay(benchmark::State &state)
{
    StreamMinute(
        state,
        [] {
            testbed::Family7241Options o;
            o.vendorMap = {0x0800, 0, 0};
            o.headphoneState = 1;
            return testbed::Family7241Definition(o);
        },
        Pcm(8, 48000, 16), false);
}

// A virtual minute of ASIO streaming at latency index 0 through the client's
// loop: the shared rings, the start event at each completion of the signal
// endpoint, the engines' URBs and the device's loopback.
void AsioSmallestBuffer(benchmark::State &state, const char *profile)
{
    namespace asio = host::asio;
    standin::SetThreadName("bench");
    double virtualTotal = 0, realTotal = 0, cpuTotal = 0;
    ULONG frames = 0;
    for (auto _ : state)
    {
        standin::ResetForTest();
        auto device = std::make_shared<testbed::VirtualDevice>(ProfileDefinition(profile));
        host::DeviceSession session(device, DriverEntry);
        if (!NT_SUCCESS(session.AddAndStart()))
        {
            state.SkipWithError("the device did not start");
            return;
        }
        device->SetTimedLoopback(10);
        host::AsioClient::StreamReport report;
        double real = 0, cpu = 0;
        {
            host::AsioClient client(session.Fdo(), false);
            std::vector<ULONG> v;
            if (!NT_SUCCESS(client.Open()) || !NT_SUCCESS(client.SetUlong(asio::kSetLatency, 0).status) ||
                !NT_SUCCESS(client.GetUlongs(asio::kGetBufferFrames, &v, 2).status))
            {
                state.SkipWithError("no ASIO interface");
                return;
            }
            frames = v[0];
            host::AsioClient::StreamOptions o;
            o.bufferFrames = v[0];
            o.milliseconds = kVirtualSeconds * 1000;
            o.keepInput = false;
            auto t0 = std::chrono::steady_clock::now();
            std::clock_t c0 = std::clock();
            ULONGLONG v0 = standin::Now();
            report = client.Stream(o);
            real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            cpu = (double)(std::clock() - c0) / CLOCKS_PER_SEC;
            virtualTotal += (double)(standin::Now() - v0) / standin::kSecond;
            client.UnmapBuffers();
            client.Close();
        }
        state.SetIterationTime(real);
        realTotal += real;
        cpuTotal += cpu;
        if (!NT_SUCCESS(report.status) || !NT_SUCCESS(report.stopStatus) || report.lateSwitches)
        {
            state.SkipWithError("the stream failed or switched late");
            return;
        }
        if (session.Close() != 0)
        {
            state.SkipWithError("pool blocks left behind");
            return;
        }
    }
    state.counters["buffer_frames"] = frames;
    state.counters["x_real_time"] = virtualTotal / realTotal;
    state.counters["x_cpu_time"] = virtualTotal / cpuTotal;
}

BENCHMARK(PlayMinute)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Uac2HeadsetPlay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Uac2EightChannelPlay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Uac1HeadsetRecord)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Uac2HeadsetRecord)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Family7241HeadphonePlay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(AsioSmallestBuffer, uac2_asio, "uac2-asio")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(AsioSmallestBuffer, uac1_asio, "uac1-asio")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
} // namespace

BENCHMARK_MAIN();
