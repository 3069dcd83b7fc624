// The engine base: endpoint kinds, format lists, names, terminals and
// processors, the format check, Init and the engine buffers failing at each
// allocation, and the destructor's wait for clients.
#include "stream/fixture.h"
#include "support/unit_stub.h"

namespace streamtest
{
namespace
{
// A node of the audio-control model: a terminal (ITerminalInfo), an
// output-select node (IOutputSelector) or a processor node
// (IStreamProcessor), with its references counted.
class FakeNode : public uactest::InertUnit,
                 public ITerminalInfo,
                 public uactest::InertOutputSelector,
                 public IStreamProcessor
{
  public:
    FakeNode(ULONG id, ULONG type, ULONG kind, bool processor = false)
        : m_id(id), m_type(type), m_kind(kind), m_processor(processor)
    {
    }
    STDMETHODIMP QueryInterface(REFIID iid, PVOID *out) override
    {
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IUacUnit)
            *out = static_cast<IUacUnit *>(this);
        else if (iid == IID_ITerminalInfo && (m_type == UacNodeInputTerminal || m_type == UacNodeOutputTerminal))
            *out = static_cast<ITerminalInfo *>(this);
        else if (iid == IID_IOutputSelector && m_type == UacNodeOutputSelect)
            *out = static_cast<IOutputSelector *>(this);
        else if (iid == IID_IStreamProcessor && m_processor)
            *out = static_cast<IStreamProcessor *>(this);
        if (!*out)
            return STATUS_INVALID_PARAMETER;
        ++refs;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return ++refs;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return --refs;
    }
    // IUacUnit
    STDMETHODIMP_(ULONG) GetId() override
    {
        return m_id;
    }
    STDMETHODIMP_(ULONG) GetNodeType() override
    {
        return m_type;
    }
    // ITerminalInfo and IOutputSelector share GetKind, GetTypeCount, GetTypes and SelectType.
    STDMETHODIMP GetKind(ULONG *kind) override
    {
        *kind = m_kind;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetTypeCount(ULONG *count) override
    {
        *count = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetTypes(ULONG *) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SelectType(ULONG) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetJackCount(ULONG *, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP GetJackDescriptions(ULONG, JackRecord *, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP GetTerminalRecord(EndpointCaps *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // IStreamProcessor
    STDMETHODIMP Reserved1() override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP Reserved2() override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP SetFormat(PWAVEFORMATEXTENSIBLE format) override
    {
        formats.push_back(*format);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Flush() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Reset(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override
    {
        ++resets;
        return STATUS_SUCCESS;
    }
    LONG refs = 0;
    int resets = 0;
    std::vector<WAVEFORMATEXTENSIBLE> formats;

  private:
    ULONG m_id, m_type, m_kind;
    bool m_processor;
};

// A bare engine with the test's reference.
struct Engine
{
    CStreamEngine *p;
    explicit Engine(ULONG direction, bool init = true)
    {
        p = new (NonPagedPool, STREAM_ENGINE_POOL_TAG) CStreamEngine(NULL, 1);
        p->NonDelegatingAddRef();
        if (init)
            EXPECT_EQ(p->Init(direction), STATUS_SUCCESS);
    }
    ~Engine()
    {
        p->NonDelegatingRelease();
    }
    CStreamEngine *operator->()
    {
        return p;
    }
};

struct NodeSpec
{
    ULONG type;
    ULONG kind;
};
struct KindCase
{
    const char *name;
    ULONG direction;
    std::vector<NodeSpec> nodes;
    ULONG kind;
};

class EndpointKinds : public uactest::Test, public testing::WithParamInterface<KindCase>
{
};

TEST_P(EndpointKinds, AreTakenFromTheConnectedNodes)
{
    const KindCase &k = GetParam();
    std::vector<std::unique_ptr<FakeNode>> nodes;
    {
        Engine e(k.direction);
        ULONG id = 10;
        for (auto &n : k.nodes)
        {
            nodes.push_back(std::make_unique<FakeNode>(id++, n.type, n.kind));
            ASSERT_EQ(AddEngineTerminal(e.p, nodes.back().get()), STATUS_SUCCESS);
        }
        EXPECT_EQ(e->GetEndpointKind(), k.kind);
        EXPECT_EQ(e->GetNodeCount(), k.nodes.size());
    }
    for (auto &n : nodes)
        EXPECT_EQ(n->refs, 0); // the engine's references went with it
}

constexpr ULONG R = STREAM_DIRECTION_RENDER, C = STREAM_DIRECTION_CAPTURE;
constexpr ULONG IT = UacNodeInputTerminal, OT = UacNodeOutputTerminal, SEL = UacNodeOutputSelect;

INSTANTIATE_TEST_SUITE_P(
    Engine, EndpointKinds,
    testing::Values(
        KindCase{"RenderNoNodes", R, {}, EndpointStream},
        KindCase{"RenderHeadphones", R, {{OT, EndpointHeadphones}}, EndpointHeadphones},
        KindCase{
            "RenderLastOutputTerminalWins", R, {{OT, EndpointSpeaker}, {OT, EndpointHeadphones}}, EndpointHeadphones},
        KindCase{"RenderSelectStopsTheWalk", R, {{SEL, EndpointSpdif}, {OT, EndpointSpeaker}}, EndpointSpdif},
        KindCase{"RenderSelectOverridesEarlierTerminals",
                 R,
                 {{OT, EndpointSpeaker}, {SEL, EndpointHeadphones}, {OT, EndpointLine}},
                 EndpointHeadphones},
        KindCase{"RenderIgnoresInputTerminals", R, {{IT, EndpointMic}}, EndpointStream},
        KindCase{"CaptureMicAndSpdifIsRecording", C, {{IT, EndpointMic}, {IT, EndpointSpdif}}, EndpointRecording},
        KindCase{"CaptureSpdifAlone", C, {{IT, EndpointSpdif}}, EndpointSpdif},
        KindCase{"CaptureSpdifThenLineIsRecording", C, {{IT, EndpointSpdif}, {IT, EndpointLine}}, EndpointRecording},
        KindCase{"CaptureKindZeroIgnored", C, {{IT, 0}, {IT, EndpointMic}}, EndpointMic},
        KindCase{"CaptureIgnoresOutputTerminals", C, {{OT, EndpointSpeaker}, {IT, EndpointLine}}, EndpointLine}),
    [](const testing::TestParamInfo<KindCase> &i) { return std::string(i.param.name); });

using EngineBase = uactest::Test;

TEST_F(EngineBase, AnEngineWithoutItsListsNamesAPlainStream)
{
    Engine e(R, false);
    EXPECT_EQ(e->GetEndpointKind(), (ULONG)EndpointStream);
    EXPECT_EQ(e->GetFormatCount(), 0u);
    WAVEFORMATEXTENSIBLE f;
    EXPECT_EQ(e->GetFormat(0, &f), STATUS_UNSUCCESSFUL);
    IUacUnit *node;
    EXPECT_EQ(e->GetNode(0, &node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e->GetNodeCount(), 0u);
    f = PcmFormat(2, 48000, 16);
    EXPECT_EQ(e->IsFormatSupported(&f), STATUS_NO_MATCH);
    WCHAR name[50];
    EXPECT_EQ(e->GetName(name), STATUS_UNSUCCESSFUL);
}

// Render engines of kinds 2, 3, 14 and 17 offer their two-channel formats
// only; speakers and every capture engine offer all of them.
TEST_F(EngineBase, FormatListsFollowTheEndpointKind)
{
    struct
    {
        ULONG direction;
        ULONG kind;
        ULONG count;
    } cases[] = {{R, EndpointHeadphones, 2},  {R, EndpointSpdif, 2},   {R, EndpointHeadset, 2},
                 {R, EndpointHeadphones2, 2}, {R, EndpointSpeaker, 3}, {R, EndpointLine, 3},
                 {C, EndpointHeadphones, 3},  {C, EndpointMic, 3}};
    for (auto &k : cases)
    {
        FakeNode terminal(1, k.direction == R ? OT : IT, k.kind);
        Engine e(k.direction);
        ASSERT_EQ(AddEngineTerminal(e.p, &terminal), STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE formats[] = {PcmFormat(2, 48000, 16), PcmFormat(8, 48000, 16), PcmFormat(2, 96000, 24)};
        for (auto &f : formats)
            ASSERT_EQ(e->AddFormat(&f), STATUS_SUCCESS);
        EXPECT_EQ(e->GetFormatCount(), k.count) << "kind " << k.kind;
        WAVEFORMATEXTENSIBLE out;
        for (ULONG i = 0; i < k.count; ++i)
        {
            ASSERT_EQ(e->GetFormat(i, &out), STATUS_SUCCESS);
            EXPECT_EQ(memcmp(&out, &formats[k.count == 2 ? i * 2 : i], sizeof(out)), 0);
        }
        EXPECT_EQ(e->GetFormat(k.count, &out), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(e->GetFormat(0xFFFFFFFF, &out), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(e->GetFormat(0, nullptr), STATUS_INVALID_PARAMETER);
    }
    Engine e(R);
    EXPECT_EQ(e->AddFormat(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(EngineBase, NamesOfFiftyCharactersAreCutAndLongerOnesRefused)
{
    Engine e(R);
    std::u16string fifty(50, u'a'), fiftyOne(51, u'b');
    fifty[48] = u'Y';
    fifty[49] = u'Z';
    ASSERT_EQ(e->SetName(fifty.c_str()), STATUS_SUCCESS);
    WCHAR name[STREAM_ENGINE_NAME_BYTES / sizeof(WCHAR)];
    ASSERT_EQ(e->GetName(name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), fifty.substr(0, 49));
    EXPECT_EQ(e->SetName(fiftyOne.c_str()), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(e->GetName(name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), fifty.substr(0, 49));
    EXPECT_EQ(e->SetName(u"SpeakerOut01"), STATUS_SUCCESS);
    ASSERT_EQ(e->GetName(name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"SpeakerOut01");
    EXPECT_EQ(e->SetName(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(e->GetName(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(EngineBase, ATerminalAddedTwiceKeepsOneEntryAndOneReference)
{
    FakeNode terminal(5, OT, EndpointSpeaker, true);
    FakeNode other(6, OT, EndpointSpeaker);
    {
        Engine e(R);
        ASSERT_EQ(AddEngineTerminal(e.p, &terminal), STATUS_SUCCESS);
        ASSERT_EQ(AddEngineTerminal(e.p, &terminal), STATUS_SUCCESS);
        EXPECT_EQ(e->GetNodeCount(), 1u);
        // One reference as a connected node, one as a processor node.
        EXPECT_EQ(terminal.refs, 2);
        ASSERT_EQ(AddEngineTerminal(e.p, &other), STATUS_SUCCESS);
        EXPECT_EQ(other.refs, 1);
        IUacUnit *node = nullptr;
        ASSERT_EQ(e->GetNode(1, &node), STATUS_SUCCESS);
        EXPECT_EQ(node->GetId(), 6u);
        EXPECT_EQ(e->GetNode(2, &node), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(AddEngineTerminal(e.p, nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(AddEngineNodeInterface(e.p, nullptr), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(terminal.refs, 0);
    EXPECT_EQ(other.refs, 0);
}

// The format check: an extensible format must equal a list format over its
// header and cbSize bytes; another tag is matched by channels, rate and bits
// and completed from the entry.
TEST_F(EngineBase, FormatCheckMatchesExactlyOrCompletesTheFormat)
{
    Engine e(R);
    WAVEFORMATEXTENSIBLE stereo = PcmFormat(2, 48000, 24, 32);
    WAVEFORMATEXTENSIBLE ac3 = PcmFormat(2, 48000, 16);
    ac3.SubFormat.Data1 = WAVE_FORMAT_DOLBY_AC3_SPDIF;
    ASSERT_EQ(e->AddFormat(&stereo), STATUS_SUCCESS);
    ASSERT_EQ(e->AddFormat(&ac3), STATUS_SUCCESS);

    WAVEFORMATEXTENSIBLE f = stereo;
    EXPECT_EQ(e->IsFormatSupported(&f), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&f, &stereo, sizeof(f)), 0);
    f.dwChannelMask = 0x33; // one byte off
    EXPECT_EQ(e->IsFormatSupported(&f), STATUS_NO_MATCH);
    f = stereo;
    f.Format.cbSize = 23; // more than the record holds
    EXPECT_EQ(e->IsFormatSupported(&f), STATUS_INVALID_PARAMETER);
    f.Format.cbSize = 0xFFFF;
    EXPECT_EQ(e->IsFormatSupported(&f), STATUS_INVALID_PARAMETER);

    // A plain PCM format: completed from the 24-in-32 entry.
    WAVEFORMATEXTENSIBLE plain;
    memset(&plain, 0xCC, sizeof(plain));
    plain.Format.wFormatTag = WAVE_FORMAT_PCM;
    plain.Format.nChannels = 2;
    plain.Format.nSamplesPerSec = 48000;
    plain.Format.wBitsPerSample = 32;
    plain.Format.nBlockAlign = 3;
    plain.Format.nAvgBytesPerSec = 1;
    ASSERT_EQ(e->IsFormatSupported(&plain), STATUS_SUCCESS);
    EXPECT_EQ(plain.Format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(plain.Format.nBlockAlign, 8);
    EXPECT_EQ(plain.Format.nAvgBytesPerSec, 384000u);
    EXPECT_EQ(plain.Format.cbSize, 0);
    EXPECT_EQ(plain.dwChannelMask, 0xCCCCCCCCu); // beyond the header: untouched

    // A caller with a bare 18-byte header: only the header is read and written.
    auto *spdif = new WAVEFORMATEX{WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 48000, 0, 0, 16, 0};
    EXPECT_EQ(e->IsFormatSupported(reinterpret_cast<PWAVEFORMATEXTENSIBLE>(spdif)), STATUS_SUCCESS);
    EXPECT_EQ(spdif->nBlockAlign, 4);
    EXPECT_EQ(spdif->nAvgBytesPerSec, 192000u);
    EXPECT_EQ(spdif->wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF);
    delete spdif;
    plain.Format.nSamplesPerSec = 44100;
    EXPECT_EQ(e->IsFormatSupported(&plain), STATUS_NO_MATCH);
    EXPECT_EQ(e->IsFormatSupported(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(EngineBase, InitFailingAtEachAllocationLeavesNoList)
{
    for (uint64_t n = 1;; ++n)
    {
        Engine e(R, false);
        standin::verifier::FailAllocationAfter(n);
        NTSTATUS status = e->Init(R);
        standin::verifier::ClearInjections();
        if (NT_SUCCESS(status))
        {
            EXPECT_GE(n, 11u); // nine lists and the name buffer came first
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << n;
        EXPECT_EQ(e->GetFormatCount(), 0u);
        WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
        EXPECT_EQ(e->AddFormat(&f), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(e->GetEndpointKind(), (ULONG)EndpointStream);
        // A second Init after the failure works.
        EXPECT_EQ(e->Init(R), STATUS_SUCCESS);
    }
}

TEST_F(EngineBase, EngineBuffersCompleteOnARetryAfterAPartialFailure)
{
    Engine e(R);
    size_t before = standin::verifier::LiveBlockCount(STREAM_ENGINE_POOL_TAG);
    standin::verifier::FailAllocationAfter(5); // scratch, array, buffers 0-1, then buffer 2 fails
    EXPECT_EQ(AllocateEngineBuffers(e.p), STATUS_INSUFFICIENT_RESOURCES);
    standin::verifier::ClearInjections();
    EXPECT_EQ(standin::verifier::LiveBlockCount(STREAM_ENGINE_POOL_TAG), before + 4);
    EXPECT_EQ(AllocateEngineBuffers(e.p), STATUS_SUCCESS);
    EXPECT_EQ(standin::verifier::LiveBlockCount(STREAM_ENGINE_POOL_TAG), before + 2 + 8);
    EXPECT_EQ(AllocateEngineBuffers(e.p), STATUS_SUCCESS); // nothing more
    EXPECT_EQ(standin::verifier::LiveBlockCount(STREAM_ENGINE_POOL_TAG), before + 2 + 8);
    EXPECT_EQ(AllocateEngineBuffers(nullptr), STATUS_INVALID_PARAMETER);
}

using EngineOnDevice = StreamFixture;

// FindAltSetting follows the format check's rules over the setting table.
TEST_F(EngineOnDevice, SettingsAreFoundByTheFormatCheckRules)
{
    Bring(Speed::High);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER, 1);
    WAVEFORMATEXTENSIBLE b = PcmFormat(2, 48000, 24, 32);
    ASSERT_EQ(s->AddAltSettingFormat(&b, 2), STATUS_SUCCESS);
    ASSERT_EQ(s->AddAltSettingFormat(&b, 3), STATUS_SUCCESS); // the first entry wins
    UCHAR alt = 0xEE;
    WAVEFORMATEXTENSIBLE a = PcmFormat(2, 48000, 16);
    EXPECT_EQ(s->FindAltSetting(&a, &alt), STATUS_SUCCESS);
    EXPECT_EQ(alt, 1);
    EXPECT_EQ(s->FindAltSetting(&b, &alt), STATUS_SUCCESS);
    EXPECT_EQ(alt, 2);
    WAVEFORMATEXTENSIBLE plain = b;
    plain.Format.wFormatTag = WAVE_FORMAT_PCM;
    plain.Format.cbSize = 0;
    EXPECT_EQ(s->FindAltSetting(&plain, &alt), STATUS_SUCCESS);
    EXPECT_EQ(alt, 2);
    alt = 0xEE;
    plain.Format.nChannels = 1;
    EXPECT_EQ(s->FindAltSetting(&plain, &alt), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(alt, 0xEE);
    b.Format.cbSize = 30;
    EXPECT_EQ(s->FindAltSetting(&b, &alt), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s->FindAltSetting(&a, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s->GetFormatCount(), 3u);
}

// The destructor does not free anything while a client is listed: it polls
// every 50 ms until the client is gone.
TEST_F(EngineOnDevice, TheDestructorWaitsForTheLastClient)
{
    Bring(Speed::Full);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    TestClient *c = Register(s, STREAM_CLIENT_KEY_WAVE, 5, 3);
    streams.clear();
    ULONGLONG released = 0, start = standin::Now();
    PKTHREAD t = standin::StartThread("release", [&] {
        s->ReleaseTest();
        released = standin::Now();
    });
    standin::SleepMs(175);
    EXPECT_EQ(released, 0u);
    EXPECT_EQ(s->UnregisterClient(c->Registration()), STATUS_SUCCESS);
    c->record = nullptr;
    standin::Join(t);
    EXPECT_EQ(released - start, 200 * standin::kMs);
}
} // namespace
} // namespace streamtest
