// Wave filters on a device the PnP manager started: the device's
// AudioStreaming interfaces are parsed into engines and every engine installs
// its wave subdevice as the start does it; the host then finds the filters
// through their interfaces and plays and records through KS pins.
#pragma once

#include "core/UsbAudioDevice.h"
#include "stream/AudioStreamingParse.h"
#include "stream/UacStreams.h"
#include "stream/Wave.h"
#include "stream/test_iso_stream.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/device/stream_profiles.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/device_session.h"

#include "platform/portcls/pc_standin.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace wavetest
{
using streamtest::PcmFormat;

// A UAC1 device whose render interface plays stereo 16 bits at 48000 and
// 44100 Hz (setting 1) and 24 bits in 3 bytes at 48000 Hz (setting 2), and
// whose capture interface records stereo 16 bits at 48000, 44100, 16000 and
// 11025 Hz.
// Speaker and microphone have no jacks: both endpoints are present.
inline testbed::DeviceDefinition WaveUac1Definition(std::vector<uint32_t> captureRates = {48000, 44100, 16000, 11025})
{
    testbed::DeviceDefinition def;
    def.name = "wave-uac1";
    def.speed = testbed::Speed::Full;
    testbed::DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = 0x0C40;
    id.bDeviceClass = 0;
    id.bDeviceSubClass = 0;
    id.bDeviceProtocol = 0;
    def.descriptors.device = testbed::DeviceDescriptor(id);
    testbed::ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .OutputTerminal(3, 0x0301, 1)
        .InputTerminal(4, 0x0201, 2, 0, 0x3)
        .OutputTerminal(6, 0x0101, 4)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac1(1)
        .FormatUac1(2, 2, 16, {48000, 44100})
        .Endpoint(0x01, 0x09, 50 * 4, 1)
        .CsEndpoint(0x01)
        .AudioStreaming(1, 2)
        .AsGeneralUac1(1)
        .FormatUac1(2, 3, 24, {48000})
        .Endpoint(0x01, 0x09, 50 * 6, 1)
        .CsEndpoint(0x01)
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac1(6)
        .FormatUac1(2, 2, 16, captureRates)
        .Endpoint(0x82, 0x05, 50 * 4, 1)
        .CsEndpoint(0x01);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"Wave"}, {3, u"0040"}, {0x50, u"WAVE"}};
    def.behaviour = [](testbed::VirtualDevice &d) { d.SetFifo(384, 9600); };
    return def;
}

// A KS format request: the header and a wave format, and an attribute list
// when given.
struct FormatRequest
{
    std::vector<uint8_t> bytes;
    PKSDATAFORMAT Header()
    {
        return reinterpret_cast<PKSDATAFORMAT>(bytes.data());
    }
    ULONG Size() const
    {
        return (ULONG)bytes.size();
    }
};

inline FormatRequest MakeRequest(const WAVEFORMATEXTENSIBLE &wave, ULONG waveBytes, ULONG formatSize,
                                 ULONG waveOffset = sizeof(KSDATAFORMAT), const std::vector<uint8_t> &attributes = {})
{
    FormatRequest r;
    ULONG total = formatSize;
    if (!attributes.empty())
        total = ((formatSize + 7) & ~7u) + (ULONG)attributes.size();
    r.bytes.assign(std::max<ULONG>(total, waveOffset + waveBytes), 0);
    KSDATAFORMAT h{};
    h.FormatSize = formatSize;
    h.Flags = attributes.empty() ? 0 : KSDATAFORMAT_ATTRIBUTES;
    h.SampleSize = wave.Format.nBlockAlign;
    h.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    h.SubFormat = wave.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? wave.SubFormat : KSDATAFORMAT_SUBTYPE_PCM;
    h.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    std::memcpy(r.bytes.data(), &h, sizeof h);
    std::memcpy(r.bytes.data() + waveOffset, &wave, waveBytes);
    if (!attributes.empty())
        std::memcpy(r.bytes.data() + ((formatSize + 7) & ~7u), attributes.data(), attributes.size());
    return r;
}

inline FormatRequest ExtensibleRequest(const WAVEFORMATEXTENSIBLE &wave)
{
    return MakeRequest(wave, sizeof(wave), sizeof(KSDATAFORMAT) + sizeof(wave));
}

// The filters and pins a test opens through the host on the wave filters of
// one device, closed newest first.
class WavePins
{
  public:
    // Opens the device's one wave filter of a category (render unless told)
    // and a pin of the format on it.
    PFILE_OBJECT Open(PDEVICE_OBJECT pdo, const WAVEFORMATEXTENSIBLE &format,
                      const GUID &category = KSCATEGORY_RENDER)
    {
        std::vector<host::FilterInterface> mine;
        for (auto &f : host::AudioStack::FindFilters(category))
            if (f.pdo == pdo)
                mine.push_back(f);
        EXPECT_EQ(mine.size(), 1u);
        if (mine.empty())
            return nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PFILE_OBJECT filter = host::AudioStack::OpenFilter(mine[0].pdo, mine[0].name, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (!filter)
            return nullptr;
        files_.push_back(filter);
        FormatRequest request = ExtensibleRequest(format);
        PFILE_OBJECT pin =
            host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (pin)
            files_.push_back(pin);
        return pin;
    }
    void CloseAll()
    {
        while (!files_.empty())
        {
            host::AudioStack::Close(files_.back());
            files_.pop_back();
        }
    }

  private:
    std::vector<PFILE_OBJECT> files_;
};

// An attribute list of one signal-processing-mode attribute.
inline std::vector<uint8_t> ModeAttributes(const GUID &mode, ULONG attributeSize = 40, ULONG count = 1,
                                           const GUID &id = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)
{
    std::vector<uint8_t> v(8 + 40, 0);
    KSMULTIPLE_ITEM h{(ULONG)v.size(), count};
    std::memcpy(v.data(), &h, sizeof h);
    KSATTRIBUTE a{attributeSize, 0, id};
    std::memcpy(v.data() + 8, &a, sizeof a);
    std::memcpy(v.data() + 8 + sizeof a, &mode, sizeof mode);
    return v;
}

// Plays a render pin the way an audio engine keeps a cyclic buffer: before
// RUN it writes a lead of `leadMs` from the ring's start and leaves the rest
// silent; each period it reads the position and writes on until it is the
// lead ahead again. Positions are kept unwrapped.
struct WriteAhead
{
    std::vector<ULONGLONG> positions; // unwrapped, one per period
    ULONGLONG written = 0;
    ULONG backwards = 0;
};

inline NTSTATUS PlayWriteAhead(PFILE_OBJECT pin, ULONG bytesPerSecond, ULONG block, ULONG periodMs, ULONG periods,
                               ULONG leadMs, const std::function<void(ULONGLONG, uint8_t *, ULONG)> &data,
                               WriteAhead *result, const std::function<void()> &eachPeriod = {})
{
    PVOID address = nullptr;
    ULONG size = 0;
    if (!pcstandin::GetPinBuffer(pin, &address, &size) || !address || !size)
        return STATUS_INVALID_DEVICE_STATE;
    auto *ring = static_cast<uint8_t *>(address);
    ULONG lead = (ULONG)((ULONGLONG)bytesPerSecond * leadMs / 1000) / block * block;
    auto writeTo = [&](ULONGLONG until) {
        while (result->written < until)
        {
            ULONG at = (ULONG)(result->written % size);
            ULONG piece = (ULONG)std::min<ULONGLONG>(until - result->written, size - at);
            data(result->written, ring + at, piece);
            result->written += piece;
        }
    };
    std::memset(ring, 0, size);
    writeTo(lead);
    NTSTATUS status = host::AudioStack::SetState(pin, KSSTATE_RUN);
    if (!NT_SUCCESS(status))
        return status;
    ULONGLONG unwrapped = 0;
    ULONG last = 0;
    for (ULONG i = 0; i < periods && NT_SUCCESS(status); ++i)
    {
        standin::SleepMs(periodMs);
        ULONG position = 0;
        status = host::AudioStack::GetPosition(pin, &position);
        if (!NT_SUCCESS(status))
            break;
        ULONG moved = (position + size - last) % size;
        // A step back shows as a move of nearly a whole ring.
        if (moved > size / 2)
            ++result->backwards;
        unwrapped += moved;
        last = position;
        result->positions.push_back(unwrapped);
        if (eachPeriod)
            eachPeriod();
        writeTo(unwrapped + lead);
    }
    NTSTATUS stop = host::AudioStack::SetState(pin, KSSTATE_STOP);
    return NT_SUCCESS(status) ? stop : status;
}

class WaveFixture : public uactest::Test
{
  protected:
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    IAudioHal *hal = nullptr;
    std::vector<PFILE_OBJECT> open;

    void Bring(testbed::DeviceDefinition def, bool install = true)
    {
        device = std::make_shared<testbed::VirtualDevice>(std::move(def));
        session = std::make_unique<host::DeviceSession>(device, DriverEntry);
        ASSERT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        hal = GetAdapterExtension(session->Fdo())->pDevice;
        ASSERT_NE(hal, nullptr);
        // Engines the start made from the descriptors give up their wave
        // subdevices: the test's own engines, with the format lists it
        // chose, take their place on the same interfaces.
        startEngines = hal->GetStreamEngineCount();
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(hal->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(&unknown)), STATUS_SUCCESS);
        for (ULONG i = 0; i < startEngines; ++i)
        {
            IStreamEngine *e = nullptr;
            ASSERT_EQ(hal->GetStreamEngine(i, &e), STATUS_SUCCESS);
            EXPECT_EQ(e->RemoveWaveSubdevice(session->Fdo(), NULL, unknown), STATUS_SUCCESS);
        }
        unknown->Release();
        ASSERT_EQ(ParseStreams(), STATUS_SUCCESS);
        if (install)
            ASSERT_EQ(InstallAll(), STATUS_SUCCESS);
    }
    ULONG startEngines = 0;
    // The index of the test's engine of a direction in the device's list.
    ULONG EngineIndex(ULONG direction)
    {
        ULONG found = MAXULONG;
        for (ULONG i = startEngines; i < hal->GetStreamEngineCount(); ++i)
        {
            IStreamEngine *e = nullptr;
            if (NT_SUCCESS(hal->GetStreamEngine(i, &e)) && e && e->GetDirection() == direction)
                found = i;
        }
        return found;
    }
    void BringProfile(const std::string &name)
    {
        auto def = testbed::Profile(name);
        ASSERT_TRUE(def.has_value());
        Bring(*def);
    }
    CUac1Device *Family()
    {
        IDeviceFamily *family = nullptr;
        if (!NT_SUCCESS(hal->QueryInterface(IID_IDeviceFamily, reinterpret_cast<PVOID *>(&family))))
            return nullptr;
        family->Release();
        return static_cast<CUac1Device *>(family);
    }
    using Formats = std::vector<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>>;
    // An engine of the stream class made as the AudioStreaming parse makes
    // it: started on the device, its formats with their settings, its path
    // from its terminal node, its buffers, in the device's engine list.
    template <class T, class... Args> NTSTATUS MakeEngine(ULONG direction, const Formats &formats, Args... args)
    {
        T *s = new (NonPagedPool, USBS_POOL_TAG) T(NULL, args...);
        if (!s)
            return STATUS_INSUFFICIENT_RESOURCES;
        s->AddRef();
        NTSTATUS status = s->StartEngine(direction, hal);
        for (auto &f : formats)
        {
            WAVEFORMATEXTENSIBLE copy = f.first;
            if (NT_SUCCESS(status))
                status = s->AddAltSettingFormat(&copy, f.second);
        }
        if (NT_SUCCESS(status))
            status = FindTerminalPath(Family(), s, s->GetTerminalNodeId());
        if (NT_SUCCESS(status))
            status = AllocateEngineBuffers(s);
        if (NT_SUCCESS(status))
            status = static_cast<CAudioHal *>(Family())->AddStreamEngine(s);
        s->Release();
        return status;
    }
    // The engines of the wave-uac1 device (node 0 is its streaming input
    // terminal, node 3 its streaming output terminal).
    virtual NTSTATUS ParseStreams()
    {
        if (uac2)
        {
            // The UAC2 streaming device: clock source, terminals at nodes 1 and 4.
            ULONG clock = MAXULONG;
            for (ULONG i = 0; i < hal->GetNodeCount(); ++i)
            {
                IUacUnit *node = nullptr;
                IClockSource *source = nullptr;
                if (NT_SUCCESS(hal->GetNode(i, &node)) && node &&
                    NT_SUCCESS(node->QueryInterface(IID_IClockSource, reinterpret_cast<PVOID *>(&source))) && source)
                {
                    source->Release();
                    clock = node->GetId();
                }
            }
            NTSTATUS status = MakeEngine<CUac2RenderStream>(STREAM_DIRECTION_RENDER, renderFormats, 1ul, 1ul, clock);
            if (NT_SUCCESS(status) && !captureFormats.empty())
                status = MakeEngine<CUac2CaptureStream>(STREAM_DIRECTION_CAPTURE, captureFormats, 2ul, 4ul, clock);
            return status;
        }
        NTSTATUS status = MakeEngine<CUac1RenderStream>(STREAM_DIRECTION_RENDER, renderFormats, 1ul, 0ul);
        if (NT_SUCCESS(status) && !captureFormats.empty())
            status = MakeEngine<CUac1CaptureStream>(STREAM_DIRECTION_CAPTURE, captureFormats, 2ul, 3ul);
        return status;
    }
    bool uac2 = false;
    Formats renderFormats = {{PcmFormat(2, 48000, 16), 1}, {PcmFormat(2, 44100, 16), 1}, {PcmFormat(2, 48000, 24), 2}};
    Formats captureFormats = {{PcmFormat(2, 48000, 16), 1}, {PcmFormat(2, 16000, 16), 1}, {PcmFormat(2, 11025, 16), 1}};
    // Every engine named, given the factory and the topology, and installed,
    // as the start does it. `renderTopology` stands in for the topology
    // miniport of the render engine when given.
    NTSTATUS InstallAll(PUNKNOWN renderTopology = nullptr)
    {
        PUNKNOWN topoPort = nullptr, topoMiniport = nullptr;
        for (auto &name : pcstandin::SubdeviceNames(session->Fdo()))
        {
            PUNKNOWN p = nullptr, m = nullptr;
            pcstandin::SubdeviceObjects(session->Fdo(), name, &p, &m);
            IMiniportTopology *topology = nullptr;
            if (m && NT_SUCCESS(m->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID *>(&topology))) &&
                topology && !topoPort)
            {
                topology->Release();
                topoPort = p;
                topoMiniport = m;
                continue;
            }
            if (p)
                p->Release();
            if (m)
                m->Release();
        }
        if (!topoPort)
            return STATUS_NOT_FOUND;
        PUNKNOWN unknown = nullptr;
        hal->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(&unknown));
        NTSTATUS status = STATUS_SUCCESS;
        for (ULONG i = startEngines; i < hal->GetStreamEngineCount() && NT_SUCCESS(status); ++i)
        {
            IStreamEngine *e = nullptr;
            status = hal->GetStreamEngine(i, &e);
            WCHAR name[NAME_BUFFER_CCH];
            if (NT_SUCCESS(status))
                status = FormatEndpointName(name, NAME_BUFFER_CCH, e->GetDirection(),
                                            SafeEndpointKind(e->GetEndpointKind()), 0);
            if (NT_SUCCESS(status))
                status = e->SetName(name);
            if (NT_SUCCESS(status))
                status = e->SetWaveMiniportFactory(CreateWaveMiniport, CLSID_PortWaveCyclic);
            if (NT_SUCCESS(status))
                status = e->SetTopology(topoPort, renderTopology && e->GetDirection() == STREAM_DIRECTION_RENDER
                                                      ? renderTopology
                                                      : topoMiniport);
            if (NT_SUCCESS(status))
                status = e->InstallWaveSubdevice(session->Fdo(), NULL, unknown);
        }
        unknown->Release();
        topoPort->Release();
        topoMiniport->Release();
        return status;
    }
    CUsbIsoStream *Engine(ULONG direction)
    {
        IStreamEngine *e = nullptr;
        ULONG i = EngineIndex(direction);
        if (i == MAXULONG || !NT_SUCCESS(hal->GetStreamEngine(i, &e)) || !e)
            return nullptr;
        return static_cast<CUsbIsoStream *>(static_cast<CStreamEngine *>(e));
    }
    // The wave miniport of the engine of a direction, with a reference.
    IMiniportWaveCyclic *WaveMiniport(ULONG direction)
    {
        for (auto &name : pcstandin::SubdeviceNames(session->Fdo()))
        {
            PUNKNOWN p = nullptr, m = nullptr;
            pcstandin::SubdeviceObjects(session->Fdo(), name, &p, &m);
            IMiniportWaveCyclic *wave = nullptr;
            if (m)
                m->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID *>(&wave));
            if (p)
                p->Release();
            if (m)
                m->Release();
            if (wave && static_cast<CWaveMiniport *>(wave)->IsCapture() == (direction == STREAM_DIRECTION_CAPTURE))
                return wave;
            if (wave)
                wave->Release();
        }
        return nullptr;
    }
    // Clients of an engine in all three lists.
    static ULONG ClientCount(CUsbIsoStream *engine)
    {
        return engine->GetClientCount(CStreamEngine::RegisteredClients) +
               engine->GetClientCount(CStreamEngine::AcquiredClients) +
               engine->GetClientCount(CStreamEngine::StartedClients);
    }
    std::vector<host::FilterInterface> Filters(const GUID &category)
    {
        std::vector<host::FilterInterface> out;
        for (auto &f : host::AudioStack::FindFilters(category))
            if (f.pdo == session->Pdo())
                out.push_back(f);
        return out;
    }
    PFILE_OBJECT OpenWaveFilter(bool capture)
    {
        auto filters = Filters(capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER);
        EXPECT_EQ(filters.size(), 1u);
        if (filters.empty())
            return nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PFILE_OBJECT f = host::AudioStack::OpenFilter(filters[0].pdo, filters[0].name, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (f)
            open.push_back(f);
        return f;
    }
    PFILE_OBJECT OpenPin(PFILE_OBJECT filter, FormatRequest &request, NTSTATUS *status)
    {
        PFILE_OBJECT pin =
            host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), status);
        if (pin)
            open.push_back(pin);
        return pin;
    }
    PFILE_OBJECT OpenPin(PFILE_OBJECT filter, const WAVEFORMATEXTENSIBLE &wave)
    {
        FormatRequest r = ExtensibleRequest(wave);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PFILE_OBJECT pin = OpenPin(filter, r, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return pin;
    }
    void Close(PFILE_OBJECT file)
    {
        for (auto it = open.begin(); it != open.end(); ++it)
            if (*it == file)
            {
                open.erase(it);
                host::AudioStack::Close(file);
                return;
            }
    }
    void CloseAll()
    {
        while (!open.empty())
            Close(open.back());
    }
    void TearDown() override
    {
        CloseAll();
        if (session)
        {
            EXPECT_EQ(session->Close(), 0u);
            session.reset();
        }
        uactest::Test::TearDown();
    }
};
} // namespace wavetest
