// Where a wave filter's bridge pin meets the topology filter when the
// engine's path does not name its Stream terminal, and when the topology
// has no pin for it; a content id set on a wave pin reaches the engine's
// data pipe.
#include "wave/wave_fixture.h"

#include <algorithm>

namespace wavetest
{
namespace
{
class WaveBridge : public WaveFixture
{
  protected:
    void Start(const std::string &profile)
    {
        auto def = testbed::Profile(profile);
        ASSERT_TRUE(def.has_value());
        device = std::make_shared<testbed::VirtualDevice>(std::move(*def));
        session = std::make_unique<host::DeviceSession>(device, DriverEntry);
        ASSERT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        hal = GetAdapterExtension(session->Fdo())->pDevice;
        ASSERT_NE(hal, nullptr);
    }
};

// A topology miniport that has no pin for any terminal.
class UnmappedTopology : public ISubdeviceInfo
{
  public:
    STDMETHODIMP QueryInterface(REFIID id, PVOID *object) override
    {
        if (IsEqualGUID(id, IID_ISubdeviceInfo) || IsEqualGUID(id, IID_IUnknown))
        {
            *object = static_cast<ISubdeviceInfo *>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return (ULONG)++references;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return (ULONG)--references;
    }
    STDMETHODIMP MapBridgeTerminal(ULONG *value) override
    {
        asked.push_back(*value);
        *value = 0;
        return STATUS_UNSUCCESSFUL;
    }
    STDMETHODIMP GetName(PWSTR *name) override
    {
        *name = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    LONG references = 1;
    std::vector<ULONG> asked;
};

// The render path of uac2-rich-streams runs through a mixer, so the engine's nodes
// stop before its USB streaming input terminal. The wave filter's bridge
// pin still meets the topology filter at that terminal's pin: the one
// topology pin that takes a stream in (data flow in, category audio).
TEST_F(WaveBridge, RenderThroughAMixerConnectsAtItsStreamTerminal)
{
    Start("uac2-rich-streams");
    CStreamEngine *render = nullptr;
    for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i)
    {
        IStreamEngine *e = nullptr;
        if (NT_SUCCESS(hal->GetStreamEngine(i, &e)) && e && e->GetDirection() == STREAM_DIRECTION_RENDER)
            render = static_cast<CStreamEngine *>(e);
    }
    ASSERT_NE(render, nullptr);
    // No Stream input terminal among the engine's nodes.
    for (ULONG i = 0; i < render->GetNodeCount(); ++i)
    {
        IUacUnit *node = nullptr;
        ASSERT_EQ(render->GetNode(i, &node), STATUS_SUCCESS);
        ITerminalInfo *info = nullptr;
        if (node->GetNodeType() != 0 ||
            !NT_SUCCESS(node->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(&info))) || !info)
            continue;
        ULONG kind = 0;
        EXPECT_EQ(info->GetKind(&kind), STATUS_SUCCESS);
        EXPECT_NE(kind, (ULONG)EndpointStream) << "node " << node->GetId();
        info->Release();
    }

    auto topologies = Filters(KSCATEGORY_TOPOLOGY);
    ASSERT_EQ(topologies.size(), 1u);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PFILE_OBJECT topology = host::AudioStack::OpenFilter(topologies[0].pdo, topologies[0].name, &status);
    ASSERT_NE(topology, nullptr);
    open.push_back(topology);
    host::FilterTopology t = host::AudioStack::Enumerate(topology);
    std::vector<ULONG> streamIn;
    for (ULONG p = 0; p < t.pins.size(); ++p)
        if (t.pins[p].dataFlow == (ULONG)KSPIN_DATAFLOW_IN && IsEqualGUID(t.pins[p].category, KSCATEGORY_AUDIO))
            streamIn.push_back(p);
    ASSERT_EQ(streamIn.size(), 1u);

    auto renders = Filters(KSCATEGORY_RENDER);
    ASSERT_EQ(renders.size(), 1u);
    bool found = false;
    for (auto &c : pcstandin::PhysicalConnections(session->Fdo()))
        if (c.fromName == renders[0].name)
        {
            EXPECT_FALSE(found) << "one connection";
            found = true;
            EXPECT_EQ(c.fromPin, (ULONG)WAVE_PIN_BRIDGE);
            EXPECT_EQ(c.toName, topologies[0].name);
            EXPECT_EQ(c.toPin, streamIn[0]);
        }
    EXPECT_TRUE(found);
}

// A topology that cannot map the terminal: the render filter is registered
// without a physical connection, a line says so, it plays, and it goes
// again without an unregistration of a connection it never had.
TEST_F(WaveBridge, UnmappedTerminalRegistersWithoutAConnection)
{
    UnmappedTopology topology;
    Bring(WaveUac1Definition(), false);
    standin::ClearDbgLog();
    ASSERT_EQ(InstallAll(&topology), STATUS_SUCCESS);
    // The render engine's Stream terminal (node 0) was asked for.
    ASSERT_EQ(topology.asked.size(), 1u);
    EXPECT_EQ(topology.asked[0], 0u);
    auto renders = Filters(KSCATEGORY_RENDER);
    ASSERT_EQ(renders.size(), 1u);
    auto connections = pcstandin::PhysicalConnections(session->Fdo());
    ASSERT_EQ(connections.size(), 1u) << "the capture connection alone";
    EXPECT_NE(connections[0].fromName, renders[0].name);
    EXPECT_NE(connections[0].toName, renders[0].name);
    std::string name(renders[0].name.begin(), renders[0].name.end());
    EXPECT_NE(standin::DbgLog().find("Wave subdevice " + name + ": no topology pin for terminal 0"), std::string::npos)
        << standin::DbgLog();

    // The filter plays.
    device->CaptureOut(1 << 16);
    PFILE_OBJECT pin = OpenPin(OpenWaveFilter(false), PcmFormat(2, 48000, 16));
    ASSERT_NE(pin, nullptr);
    host::WaveEngine engine(pin, true, 192000);
    ASSERT_EQ(engine.Run(10, 10, [](ULONGLONG, uint8_t *bytes, ULONG count) { memset(bytes, 0x5A, count); }),
              STATUS_SUCCESS);
    EXPECT_GT(std::count(device->CapturedOut().begin(), device->CapturedOut().end(), 0x5A), 0);
    CloseAll();

    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(hal->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(&unknown)), STATUS_SUCCESS);
    EXPECT_EQ(Engine(STREAM_DIRECTION_RENDER)->RemoveWaveSubdevice(session->Fdo(), NULL, unknown), STATUS_SUCCESS);
    unknown->Release();
    EXPECT_TRUE(Filters(KSCATEGORY_RENDER).empty());
    EXPECT_EQ(pcstandin::PhysicalConnections(session->Fdo()).size(), 1u);
}

// A content id set on a running wave pin goes through the stream's engine
// to the device's lower driver, with the engine's data pipe as the file
// object and the context.
TEST_F(WaveFixture, ContentIdReachesTheEngineDataPipe)
{
    Bring(WaveUac1Definition());
    PFILE_OBJECT pin = OpenPin(OpenWaveFilter(false), PcmFormat(2, 48000, 16));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    standin::SleepMs(20);

    KSPROPERTY request{KSPROPSETID_DrmAudioStream, KSPROPERTY_DRMAUDIOSTREAM_CONTENTID, KSPROPERTY_TYPE_SET};
    KSDRMAUDIOSTREAM_CONTENTID value{};
    value.ContentId = 0x1234;
    value.DrmRights.CopyProtect = TRUE;
    size_t before = pcstandin::ForwardedContent().size();
    host::KsResult r = host::AudioStack::Property(pin, &request, sizeof request, &value, sizeof value);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    auto forwarded = pcstandin::ForwardedContent();
    ASSERT_EQ(forwarded.size(), before + 1);
    const pcstandin::ContentForward &f = forwarded.back();
    EXPECT_EQ(f.contentId, 0x1234u);
    EXPECT_EQ(f.deviceObject, GetAdapterExtension(session->Fdo())->pLowerDeviceObject);
    USBD_PIPE_HANDLE pipe = session->Port().PipeHandle(0x01);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ((PVOID)f.fileObject, (PVOID)pipe);
    EXPECT_EQ(f.context, (PVOID)pipe);
    EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
}
} // namespace
} // namespace wavetest
