// Playing through the whole path, as an audio engine plays a file: a KS pin
// on the render wave filter of a started UAC1 device, the cyclic buffer kept
// 25 ms ahead every 10 ms, the wave stream filling the UAC1 render stream's
// URBs, the virtual host controller and device. A virtual minute of stereo
// 48 kHz 16-bit, reported as audio time over real time ("x_real_time").
#include "core/AudioHal.h"
#include "stream/AudioStreamingParse.h"
#include "stream/UacStreams.h"
#include "stream/Wave.h"
#include "testbed/device/stream_profiles.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/device_session.h"

#include "platform/portcls/pc_standin.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
constexpr ULONG kVirtualSeconds = 60;

WAVEFORMATEXTENSIBLE Pcm(USHORT channels, ULONG rate, USHORT bits)
{
    WAVEFORMATEXTENSIBLE f;
    std::memset(&f, 0, sizeof f);
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = (USHORT)(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = bits;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = 3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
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

void PlayMinute(benchmark::State &state)
{
    standin::SetThreadName("bench");
    double virtualTotal = 0, realTotal = 0;
    for (auto _ : state)
    {
        standin::ResetForTest();
        auto device = std::make_shared<testbed::VirtualDevice>(testbed::Uac1StreamDefinition(testbed::Speed::Full));
        host::DeviceSession session(device, DriverEntry);
        if (!NT_SUCCESS(session.AddAndStart()))
        {
            state.SkipWithError("the device did not start");
            return;
        }
        IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
        // The start installs the device's wave filters; a start that made no
        // engine gets the one the benchmark makes.
        if (host::AudioStack::FindFilters(KSCATEGORY_RENDER).empty() && !Install(session, hal))
        {
            state.SkipWithError("the wave filter was not installed");
            return;
        }
        auto filters = host::AudioStack::FindFilters(KSCATEGORY_RENDER);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PFILE_OBJECT filter =
            filters.empty() ? nullptr : host::AudioStack::OpenFilter(filters[0].pdo, filters[0].name, &status);
        WAVEFORMATEXTENSIBLE f = Pcm(2, 48000, 16);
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
        const ULONG lead = 4800; // 25 ms
        ULONGLONG written = 0, unwrapped = 0;
        ULONG last = 0;
        auto writeTo = [&](ULONGLONG until) {
            while (written < until)
            {
                ULONG at = (ULONG)(written % size);
                ULONG piece = (ULONG)std::min<ULONGLONG>(until - written, size - at);
                for (ULONG i = 0; i < piece; ++i)
                    ring[at + i] = (uint8_t)((written + i) * 7);
                written += piece;
            }
        };
        std::memset(ring, 0, size);
        writeTo(lead);
        auto t0 = std::chrono::steady_clock::now();
        ULONGLONG v0 = standin::Now();
        host::AudioStack::SetState(pin, KSSTATE_RUN);
        for (ULONG period = 0; period < kVirtualSeconds * 100; ++period)
        {
            standin::SleepMs(10);
            ULONG position = 0;
            host::AudioStack::GetPosition(pin, &position);
            unwrapped += (position + size - last) % size;
            last = position;
            writeTo(unwrapped + lead);
        }
        host::AudioStack::SetState(pin, KSSTATE_STOP);
        double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double virt = (double)(standin::Now() - v0) / standin::kSecond;
        state.SetIterationTime(real);
        realTotal += real;
        virtualTotal += virt;
        host::AudioStack::Close(pin);
        host::AudioStack::Close(filter);
        if (session.Close() != 0)
        {
            state.SkipWithError("pool blocks left behind");
            return;
        }
    }
    state.counters["x_real_time"] = virtualTotal / realTotal;
}
BENCHMARK(PlayMinute)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace

BENCHMARK_MAIN();
