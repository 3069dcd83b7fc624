// Software nodes on bare stream paths, through the host: a device whose
// terminals meet without a unit gets a software mute between them (and,
// for capture before Windows Vista, a one-input selector); a capture path
// that holds only a mute gets the selector before Vista; a UAC2 capture
// path ending at a mixer presents the mixer as an input and, before Vista,
// a selector after it. The topology filter shows the nodes between the
// pins, passes the graph check, and a KS SET on the software mute reaches
// the node that the engine's effect chain runs.
#include "stream/StreamEngine.h"
#include "support/verifier_check.h"
#include "testbed/device/uac1_profiles.h"
#include "testbed/device/uac2_profiles.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/device_session.h"

#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
using testbed::ConfigBuilder;

// Reads the processor list of an engine (a protected member).
struct ProcessorPeek : CStreamEngine
{
    static constexpr CPtrList *CStreamEngine::*List = &ProcessorPeek::m_pProcessorNodes;
};

enum class Graph
{
    Bare,     // stream -> speaker, microphone -> stream
    MuteOnly, // stream -> mute unit -> speaker, microphone -> mute unit -> stream
    Mixer,    // UAC2 only: stream -> mixer -> speaker, microphone -> mixer -> stream
};

testbed::DeviceDefinition Uac1Device(Graph graph)
{
    testbed::DeviceDefinition def;
    def.name = "uac1-software-nodes";
    def.speed = testbed::Speed::Full;
    def.descriptors.device = testbed::DeviceDescriptor(testbed::Uac1Identity(0x1209, 0x0A50));
    ConfigBuilder b(1);
    b.AudioControl(0).Header();
    if (graph == Graph::Bare)
        b.InputTerminal(1, 0x0101, 2)
            .OutputTerminal(3, 0x0301, 1)
            .InputTerminal(4, 0x0201, 1)
            .OutputTerminal(6, 0x0101, 4);
    else
        b.InputTerminal(1, 0x0101, 2)
            .FeatureUnit(2, 1, {0x01}, 1)
            .OutputTerminal(3, 0x0301, 2)
            .InputTerminal(4, 0x0201, 1)
            .FeatureUnit(5, 4, {0x01}, 1)
            .OutputTerminal(6, 0x0101, 5);
    testbed::AddUac1HeadsetStreams(b, 1, 6);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"Bare UAC1"}, {0x50, u"UAC1-BARE"}};
    return def;
}

testbed::DeviceDefinition Uac2Device(Graph graph)
{
    testbed::DeviceDefinition def;
    def.name = "uac2-software-nodes";
    def.speed = testbed::Speed::High;
    testbed::DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = 0x0A51;
    def.descriptors.device = testbed::DeviceDescriptor(id);
    ConfigBuilder b(2);
    b.Association(0, 3, 0x01, 0x00, 0x20).AudioControl(0).Header(0x04).ClockSource(10, 0x01, 0x01);
    b.InputTerminal(1, 0x0101, 2, 10);
    if (graph == Graph::MuteOnly)
        b.FeatureUnit(2, 1, {0x03, 0, 0}).OutputTerminal(3, 0x0301, 2, 10);
    else if (graph == Graph::Mixer)
        b.MixerUnit(7, {1}, 2, {0x00}).OutputTerminal(3, 0x0301, 7, 10);
    else
        b.OutputTerminal(3, 0x0301, 1, 10);
    b.InputTerminal(4, 0x0201, 1, 10);
    if (graph == Graph::Bare)
        b.OutputTerminal(6, 0x0101, 4, 10);
    else if (graph == Graph::MuteOnly)
        b.FeatureUnit(5, 4, {0x03, 0}).OutputTerminal(6, 0x0101, 5, 10);
    else
        b.MixerUnit(8, {4}, 1, {0x00}).OutputTerminal(6, 0x0101, 8, 10);
    b.AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2, 0x1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x09, 2 * 2 * 7, 1)
        .CsEndpoint()
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac2(6, 1, 0x1, 0x4)
        .FormatUac2(2, 16)
        .Endpoint(0x82, 0x05, 2 * 7, 1)
        .CsEndpoint();
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"Bare UAC2"}};
    def.behaviour = [](testbed::VirtualDevice &d) { d.SetClockRates(10, {48000}); };
    return def;
}

struct Case
{
    const char *name;
    int version;
    Graph graph;
    bool vista;
    // Node types from the speaker pin back to the stream input pin, and
    // from the stream output pin back to the pin that feeds it.
    std::vector<GUID> render;
    std::vector<GUID> capture;
    GUID captureSource; // category of the pin the capture path starts at
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// The topology presents a selector of one input as a device-specific node.
const GUID kMute = KSNODETYPE_MUTE, kMux = KSNODETYPE_DEV_SPECIFIC, kSum = KSNODETYPE_SUM;

const Case kCases[] = {
    {"Uac1BareVista", 1, Graph::Bare, true, {kMute}, {kMute}, KSNODETYPE_MICROPHONE},
    {"Uac1BareBeforeVista", 1, Graph::Bare, false, {kMute}, {kMux, kMute}, KSNODETYPE_MICROPHONE},
    {"Uac2BareVista", 2, Graph::Bare, true, {kMute}, {kMute}, KSNODETYPE_MICROPHONE},
    {"Uac2BareBeforeVista", 2, Graph::Bare, false, {kMute}, {kMux, kMute}, KSNODETYPE_MICROPHONE},
    {"Uac1MuteOnlyVista", 1, Graph::MuteOnly, true, {kMute}, {kMute}, KSNODETYPE_MICROPHONE},
    {"Uac1MuteOnlyBeforeVista", 1, Graph::MuteOnly, false, {kMute}, {kMux, kMute}, KSNODETYPE_MICROPHONE},
    // Paths of an output terminal and a mixer are not bare: the render
    // path keeps its mixer; the capture mixer becomes an internal-mix input.
    {"Uac2MixerVista", 2, Graph::Mixer, true, {kSum}, {}, KSNODETYPE_ANALOG_CONNECTOR},
    {"Uac2MixerBeforeVista", 2, Graph::Mixer, false, {kSum}, {kMux}, KSNODETYPE_STEREO_MIX_LEGACY},
};

class SoftwareNodes : public uactest::Test, public testing::WithParamInterface<Case>
{
  protected:
    // Node types from an output pin back to the first pin, and that pin.
    static std::vector<GUID> Trace(const host::FilterTopology &t, ULONG outPin, ULONG *fromPin)
    {
        std::vector<GUID> types;
        ULONG node = KSFILTER_NODE, pin = outPin;
        *fromPin = ULONG(-1);
        for (int hops = 0; hops < 16; ++hops)
        {
            const KSTOPOLOGY_CONNECTION *in = nullptr;
            for (auto &c : t.connections)
                if (c.ToNode == node && (node != KSFILTER_NODE || c.ToNodePin == pin))
                    in = &c;
            if (!in)
                return types;
            if (in->FromNode == KSFILTER_NODE)
            {
                *fromPin = in->FromNodePin;
                return types;
            }
            node = in->FromNode;
            types.push_back(t.nodeTypes[node]);
        }
        return types;
    }
    static ULONG FindPin(const host::FilterTopology &t, ULONG flow, const GUID &category)
    {
        for (ULONG i = 0; i < t.pins.size(); ++i)
            if (t.pins[i].dataFlow == flow && t.pins[i].category == category)
                return i;
        return ULONG(-1);
    }
};

TEST_P(SoftwareNodes, MuteAndSelectorSitBetweenThePins)
{
    const Case &c = GetParam();
    standin::SetOsVersion(c.vista ? 0x06000000 : 0x05010000);
    auto device = std::make_shared<testbed::VirtualDevice>(c.version == 1 ? Uac1Device(c.graph) : Uac2Device(c.graph));
    host::DeviceSession session(device, DriverEntry);
    ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
    PFILE_OBJECT filter = nullptr;
    for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY))
        if (f.pdo == session.Pdo())
        {
            NTSTATUS s;
            filter = host::AudioStack::OpenFilter(f.pdo, f.name, &s);
        }
    ASSERT_NE(filter, nullptr);
    host::FilterTopology t = host::AudioStack::Enumerate(filter);
    EXPECT_TRUE(t.problems.empty()) << t.problems.front();

    ULONG speaker = FindPin(t, KSPIN_DATAFLOW_OUT, KSNODETYPE_SPEAKER);
    ULONG streamOut = FindPin(t, KSPIN_DATAFLOW_OUT, KSCATEGORY_AUDIO);
    ULONG streamIn = FindPin(t, KSPIN_DATAFLOW_IN, KSCATEGORY_AUDIO);
    ASSERT_NE(speaker, ULONG(-1));
    ASSERT_NE(streamOut, ULONG(-1));
    ULONG from = 0;
    EXPECT_EQ(Trace(t, speaker, &from), c.render);
    EXPECT_EQ(from, streamIn);
    EXPECT_EQ(Trace(t, streamOut, &from), c.capture);
    ASSERT_LT(from, t.pins.size());
    EXPECT_EQ(t.pins[from].category, c.captureSource);

    // Each engine: its mute node (software or the device's) is in its path,
    // and a software mute is in its processor list.
    IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
    ASSERT_NE(hal, nullptr);
    ASSERT_EQ(hal->GetStreamEngineCount(), 2u);
    int softwareMutes = 0;
    for (ULONG e = 0; e < 2; ++e)
    {
        IStreamEngine *engine = nullptr;
        ASSERT_EQ(hal->GetStreamEngine(e, &engine), STATUS_SUCCESS);
        auto *base = static_cast<CStreamEngine *>(engine);
        for (ULONG i = 0; i < engine->GetNodeCount(); ++i)
        {
            IUacUnit *node = nullptr;
            ASSERT_EQ(engine->GetNode(i, &node), STATUS_SUCCESS);
            IStreamProcessor *processor = nullptr;
            if (node->GetNodeType() != UacNodeMute ||
                !NT_SUCCESS(node->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID *>(&processor))))
                continue;
            ++softwareMutes;
            CPtrList *list = base->*ProcessorPeek::List;
            bool held = false;
            for (LONG k = 0; list && k < list->GetCount(); ++k)
            {
                PVOID p = nullptr;
                if (list->GetAt(k, &p) && p == processor)
                    held = true;
            }
            EXPECT_TRUE(held) << "engine " << e;

            // The host mutes it through its topology node: the node whose
            // KS id is the mute of this engine's path.
            IBooleanControl *mute = nullptr;
            ASSERT_EQ(node->QueryInterface(IID_IBooleanControl, reinterpret_cast<PVOID *>(&mute)), STATUS_SUCCESS);
            ULONG ksNode = ULONG(-1);
            ULONG pin = engine->GetDirection() == STREAM_DIRECTION_RENDER ? speaker : streamOut;
            // Along the traced path: the mute node.
            ULONG n = KSFILTER_NODE, p = pin;
            for (int hops = 0; hops < 16 && ksNode == ULONG(-1); ++hops)
            {
                const KSTOPOLOGY_CONNECTION *in = nullptr;
                for (auto &cn : t.connections)
                    if (cn.ToNode == n && (n != KSFILTER_NODE || cn.ToNodePin == p))
                        in = &cn;
                if (!in || in->FromNode == KSFILTER_NODE)
                    break;
                n = in->FromNode;
                if (t.nodeTypes[n] == KSNODETYPE_MUTE)
                    ksNode = n;
            }
            ASSERT_NE(ksNode, ULONG(-1));
            UCHAR before = 9;
            ASSERT_EQ(mute->GetValue(0, &before), STATUS_SUCCESS);
            EXPECT_EQ(before, 0);
            BOOL on = TRUE;
            EXPECT_EQ(host::AudioStack::NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, ksNode, 0,
                                                     KSPROPERTY_TYPE_SET, &on, sizeof on)
                          .status,
                      STATUS_SUCCESS);
            UCHAR after = 0;
            EXPECT_EQ(mute->GetValue(0, &after), STATUS_SUCCESS);
            EXPECT_EQ(after, 1);
            BOOL read = FALSE;
            EXPECT_EQ(host::AudioStack::NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, ksNode, 0,
                                                     KSPROPERTY_TYPE_GET, &read, sizeof read)
                          .status,
                      STATUS_SUCCESS);
            EXPECT_EQ(read, TRUE);
            mute->Release();
            processor->Release();
        }
    }
    // Bare paths get a software mute each; other paths none.
    int expectedMutes = c.graph == Graph::Bare ? 2 : 0;
    EXPECT_EQ(softwareMutes, expectedMutes);
    host::AudioStack::Close(filter);
}

INSTANTIATE_TEST_SUITE_P(Paths, SoftwareNodes, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });
} // namespace
