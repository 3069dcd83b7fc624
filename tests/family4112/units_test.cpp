// The family-4112 AudioControl classes on started devices: each identity's
// entities and nodes, the soft mute, the jack-forced mute, the selector's
// positions, output terminal 3's types and jacks, the processors run on
// buffers, and malformed feature units.
#include "fixture.h"

#include <cmath>

namespace f4112test
{
namespace
{
using testbed::Bytes;

// The layout's offsets of the blocks a test patches in the device's bytes.
constexpr size_t kPlaybackUnit = 97, kLineMonitor = 176, kSpdifUnit = 208;

class Units4112 : public Family4112Fixture
{
  protected:
    // The node types of an entity in the order its parse created them (the
    // entity lists them from its input side: the last created first).
    std::vector<ULONG> NodeTypes(ULONG entity)
    {
        std::vector<ULONG> v;
        if (CUacEntity *e = Entity(entity))
            for (IUacUnit *n : EntityNodes(e))
                v.insert(v.begin(), n->GetNodeType());
        return v;
    }
    ULONG NodeOfType(ULONG entity, ULONG type)
    {
        for (IUacUnit *n : EntityNodes(Entity(entity)))
            if (n->GetNodeType() == type)
                return n->GetId();
        return kNone;
    }
    bool IsProcessor(ULONG node)
    {
        IStreamProcessor *p = nullptr;
        if (!NT_SUCCESS(Node(node)->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID *>(&p))))
            return false;
        p->Release();
        return true;
    }
    IStreamProcessor *Processor(ULONG node)
    {
        return NodeAs<IStreamProcessor>(node, IID_IStreamProcessor);
    }
    // Plugs a device whose configuration bytes `patch` changes.
    void PlugPatched(const Family4112Options &options, const std::function<void(Bytes &)> &patch,
                     const std::function<void(testbed::VirtualDevice &)> &behaviour = {})
    {
        testbed::DeviceDefinition def = testbed::Family4112Definition(options, &chip);
        patch(def.descriptors.configuration);
        auto own = def.behaviour;
        def.behaviour = [own, behaviour](testbed::VirtualDevice &d) {
            own(d);
            if (behaviour)
                behaviour(d);
        };
        Plug(std::make_shared<testbed::VirtualDevice>(def));
    }
};

// A block of float channel buffers and its format.
struct Block
{
    std::vector<std::vector<float>> channels;
    std::vector<float *> pointers;
    WAVEFORMATEXTENSIBLE format{};
    Block(ULONG n, ULONG frames, USHORT tag = WAVE_FORMAT_PCM, ULONG pointers_ = 0)
    {
        channels.assign(n, std::vector<float>(frames));
        for (ULONG c = 0; c < n; ++c)
            for (ULONG f = 0; f < frames; ++f)
                channels[c][f] = 0.25f + 0.01f * (float)(c * frames + f);
        for (ULONG c = 0; c < (pointers_ ? pointers_ : n); ++c)
            pointers.push_back(channels[c].data());
        format.Format.wFormatTag = tag;
        format.Format.nChannels = (WORD)n;
        format.Format.nBlockAlign = (WORD)(n * 2);
    }
    float At(ULONG c, ULONG f) const
    {
        return 0.25f + 0.01f * (float)(c * channels[0].size() + f);
    }
};

// Each identity's entities and the nodes of its feature units; the family's
// objects carry the family's pool tag.
TEST_F(Units4112, ClassTableByIdentity)
{
    const std::vector<ULONG> muteVolume = {UacNodeMute, UacNodeVolume};
    struct Case
    {
        const char *name;
        Family4112Options options;
        std::vector<ULONG> unit8;
        bool softMute;
    };
    const Case cases[] = {
        {"family-4112", Identity(0x1209, 0x0A43, 0x9F, 0x02), muteVolume, false},
        {"E17A:0A81", Identity(0xE17A, 0x0A81), muteVolume, true},
        {"28DA:268E", Identity(0x28DA, 0x268E), {UacNodeMute, UacNodeVolume, UacNodeDeviceSwitch}, false},
        {"1E7D:3750", Identity(0x1E7D, 0x3750), muteVolume, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Plug4112(c.options);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(NodeTypes(8), c.unit8);
        EXPECT_EQ(NodeTypes(9), muteVolume);
        EXPECT_EQ(NodeTypes(13), muteVolume);
        EXPECT_EQ(NodeTypes(4), std::vector<ULONG>{UacNodeInputTerminal});
        // Soft mute and the playback unit's mute and volume process audio;
        // the others do not.
        EXPECT_EQ(IsProcessor(NodeOfType(8, UacNodeMute)), c.softMute);
        EXPECT_FALSE(IsProcessor(NodeOfType(8, UacNodeVolume)));
        EXPECT_TRUE(IsProcessor(NodeOfType(13, UacNodeMute)));
        EXPECT_TRUE(IsProcessor(NodeOfType(13, UacNodeVolume)));
        for (ULONG id : {1u, 3u, 8u, 9u, 13u, 4u})
            EXPECT_EQ(BlockTag(Entity(id)), kTag4112) << id;
        EXPECT_EQ(BlockTag(Node(NodeOfType(13, UacNodeMute))), kTag4112);
        // The soft mute sends nothing, the other mutes do.
        IBooleanControl *mute = NodeAs<IBooleanControl>(NodeOfType(8, UacNodeMute), IID_IBooleanControl);
        device->ClearLog();
        ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
        EXPECT_EQ(RequestsTo(8), c.softMute ? 0u : 1u);
        UCHAR v = 0;
        EXPECT_EQ(mute->GetValue(0, &v), STATUS_SUCCESS);
        EXPECT_EQ(v, 1);
        Unplug();
    }
}

// Unit 11 of the jack device: the device's mute byte is requested OR
// forced; reading it back takes the device's byte as requested; its other
// switches (automatic gain here) are their own bytes.
TEST_F(Units4112, JackForcedMute)
{
    PlugPatched(Identity(0x1E7D, 0x3750), [](Bytes &c) { c[kLineMonitor + 6] |= 0x40; });
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto *unit = static_cast<C4112JackMuteFeatureUnit *>(Entity(11));
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(NodeTypes(11), (std::vector<ULONG>{UacNodeMute, UacNodeVolume, UacNodeAgc}));
    IBooleanControl *mute = NodeAs<IBooleanControl>(NodeOfType(11, UacNodeMute), IID_IBooleanControl);
    IBooleanControl *agc = NodeAs<IBooleanControl>(NodeOfType(11, UacNodeAgc), IID_IBooleanControl);
    auto muteByte = [&] { return device->GetCur(11, FU_MUTE, 0); };
    ASSERT_EQ(mute->SetValue(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(unit->SetJackState(1), STATUS_SUCCESS);
    EXPECT_EQ(muteByte(), Bytes{1});
    ASSERT_EQ(mute->SetValue(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(muteByte(), Bytes{1});
    ASSERT_EQ(agc->SetValue(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(device->GetCur(11, FU_AGC, 0), Bytes{0});
    EXPECT_EQ(unit->SetJackState(0), STATUS_SUCCESS);
    EXPECT_EQ(muteByte(), Bytes{0});
    ASSERT_EQ(agc->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(muteByte(), Bytes{0});
    // The device's byte read back becomes the requested mute.
    device->SetCur(11, FU_MUTE, 0, {1});
    UCHAR v = 0;
    EXPECT_EQ(unit->GetBoolean(FU_MUTE, 0, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 1);
    device->SetCur(11, FU_MUTE, 0, {0});
    EXPECT_EQ(unit->SetJackState(0), STATUS_SUCCESS);
    EXPECT_EQ(muteByte(), Bytes{1});
    EXPECT_EQ(unit->GetBoolean(FU_MUTE, 1, &v), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->SetBoolean(FU_MUTE, 1, 0), STATUS_INVALID_PARAMETER);
}

// The selector: inputs at their fixed positions; a device position no
// input stands for answers input 1 and selects it again.
TEST_F(Units4112, SelectorPositions)
{
    for (bool stereoMix : {false, true})
    {
        SCOPED_TRACE(stereoMix ? "with stereo mix" : "without stereo mix");
        Plug4112();
        SetSwitch(DisableStereoMixRecUnit, stereoMix ? 0 : 1);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ISelectorControl *selector = EntityAs<ISelectorControl>(22, IID_ISelectorControl);
        ASSERT_NE(selector, nullptr);
        ULONG inputs = stereoMix ? 4 : 3;
        for (ULONG k = 1; k <= inputs; ++k)
        {
            ASSERT_EQ(selector->SetPosition(k), STATUS_SUCCESS);
            EXPECT_EQ(device->GetCur(22, 0, 0), Bytes{(uint8_t)k}); // 8, 15, 16, 2 sit at 1 to 4
            ULONG p = 0;
            EXPECT_EQ(selector->GetPosition(&p), STATUS_SUCCESS);
            EXPECT_EQ(p, k);
        }
        EXPECT_EQ(selector->SetPosition(inputs + 1), STATUS_INVALID_PARAMETER);
        device->SetCur(22, 0, 0, {7});
        ULONG p = 0;
        EXPECT_EQ(selector->GetPosition(&p), STATUS_SUCCESS);
        EXPECT_EQ(p, 1u);
        EXPECT_EQ(device->GetCur(22, 0, 0), Bytes{1});
        Unplug();
    }
    // Without the microphone: line and S/PDIF at inputs 1 and 2, device
    // positions 2 and 3.
    Plug4112();
    SetSwitch(DisableMicInTerminal, 1);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ISelectorControl *selector = EntityAs<ISelectorControl>(22, IID_ISelectorControl);
    ASSERT_EQ(selector->SetPosition(2), STATUS_SUCCESS);
    EXPECT_EQ(device->GetCur(22, 0, 0), Bytes{3});
}

// A selector with more inputs than the map holds (made on the started
// device): inputs 8 and on are never sent and never answered.
TEST_F(Units4112, SelectorWithManyInputs)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto *selector = new (NonPagedPool, kTag4112) C4112SelectorUnit(nullptr, 99);
    IUacUnit *unit = selector->AsUnit();
    unit->AddRef();
    // Under the id of the device's own selector, which answers its requests.
    const UCHAR d[] = {15, 0x24, 5, 22, 9, 8, 15, 16, 2, 8, 15, 16, 2, 8, 0};
    IAudioHal *family = static_cast<IAudioHal *>(static_cast<CAudioHal *>(Family4112()));
    ASSERT_EQ(CreateUac1SelectorUnit(selector, d, family, family), STATUS_SUCCESS);
    device->ClearLog();
    EXPECT_EQ(selector->SetPosition(8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->SetPosition(9), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RequestsTo(22), 0u);
    EXPECT_EQ(selector->SetPosition(7), STATUS_SUCCESS);
    EXPECT_EQ(device->GetCur(22, 0, 0), Bytes{3});
    ULONG p = 0;
    EXPECT_EQ(selector->GetPosition(&p), STATUS_SUCCESS);
    EXPECT_EQ(p, 3u); // the first input at position 3
    unit->Release();
}

// Output terminal 3: its types by the switches, the output-select node with
// more than one, the jack tables, the index and size checks, a saved type
// the terminal no longer offers.
TEST_F(Units4112, OutputTerminal)
{
    struct Case
    {
        ULONG hp, spdif;
        std::vector<ULONG> types;
    };
    for (const Case &c : {Case{0, 0, {1}}, Case{1, 0, {1, 2}}, Case{0, 1, {1, 3}}, Case{1, 1, {1, 2, 3}}})
    {
        SCOPED_TRACE(std::to_string(c.hp) + " " + std::to_string(c.spdif));
        Plug4112();
        SetSwitch(SupportHPOut, c.hp);
        SetSwitch(SupportSpdifOut, c.spdif);
        ULONG saved = 2; // headphones, from an earlier configuration
        WriteSetting(u"UACUnit03", &saved, sizeof(saved));
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ITerminalInfo *t = EntityAs<ITerminalInfo>(3, IID_ITerminalInfo);
        ULONG count = 0;
        ASSERT_EQ(t->GetTypeCount(&count), STATUS_SUCCESS);
        std::vector<ULONG> types(count);
        t->GetTypes(types.data());
        EXPECT_EQ(types, c.types);
        ULONG kind = 0;
        t->GetKind(&kind);
        EXPECT_EQ(kind, c.hp ? 2u : 1u);
        std::vector<ULONG> expectNodes(count, UacNodeOutputTerminal);
        if (count > 1)
            expectNodes.push_back(UacNodeOutputSelect);
        EXPECT_EQ(NodeTypes(3), expectNodes);
        ULONG jacks = 0;
        EXPECT_EQ(t->GetJackCount(&jacks, count), STATUS_INVALID_PARAMETER);
        JackRecord r[3] = {};
        EXPECT_EQ(t->GetJackDescriptions(sizeof(r), r, count), STATUS_INVALID_PARAMETER);
        for (ULONG i = 0; i < count; ++i)
        {
            ASSERT_EQ(t->GetJackCount(&jacks, i), STATUS_SUCCESS);
            EXPECT_EQ(jacks, types[i] == 1 ? 3u : 1u);
            // A buffer one byte short gets nothing.
            JackRecord untouched[3];
            memset(untouched, 0xCC, sizeof(untouched));
            EXPECT_EQ(t->GetJackDescriptions(jacks * 36 - 1, untouched, i), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(untouched[0].ChannelMask, 0xCCCCCCCCu);
            ASSERT_EQ(t->GetJackDescriptions(jacks * 36, r, i), STATUS_SUCCESS);
            EXPECT_EQ(r[0].IsConnected, types[i] == kind ? 1u : 0u);
            EXPECT_EQ(r[0].ChannelMask, 3u);
            EXPECT_EQ(r[0].ConnectionType, types[i] == 3 ? 5u : 1u);
            EXPECT_EQ(r[0].Color, types[i] == 3 ? 0u : 0x00FF00u);
            if (types[i] == 1)
            {
                EXPECT_EQ(r[1].ChannelMask, 0xCu);
                EXPECT_EQ(r[1].Color, 0xFF8000u);
                EXPECT_EQ(r[2].ChannelMask, 0x30u);
            }
        }
        ULONG always = 1;
        WriteSetting(u"SetJackConnect", &always, sizeof(always));
        ASSERT_EQ(t->GetJackDescriptions(3 * 36, r, 0), STATUS_SUCCESS);
        EXPECT_EQ(r[0].IsConnected, 1u);
        // The unit notification refreshes the jack nodes.
        ULONG id = kNone;
        EXPECT_EQ(Entity(3)->OnControlChanged(0, 0, &id), STATUS_SUCCESS);
        // The jack nodes in list order: the first one created answers last.
        EXPECT_EQ(id, NodeOfType(3, UacNodeOutputTerminal) - (count - 1));
        Unplug();
    }
}

// The processors of the playback unit act only at S/PDIF (output type 3):
// the mute silences PCM channels and the bytes of other formats; the volume
// scales PCM by its gains, a channel the control does not cover passing as
// it is, never past the chain's eight buffers.
TEST_F(Units4112, PlaybackUnitProcessors)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ULONG muteId = NodeOfType(13, UacNodeMute), volumeId = NodeOfType(13, UacNodeVolume);
    IBooleanControl *mute = NodeAs<IBooleanControl>(muteId, IID_IBooleanControl);
    ILevelControl *volume = NodeAs<ILevelControl>(volumeId, IID_ILevelControl);
    IOutputTypeClient *muteType = NodeAs<IOutputTypeClient>(muteId, IID_IOutputTypeClient);
    IOutputTypeClient *volumeType = NodeAs<IOutputTypeClient>(volumeId, IID_IOutputTypeClient);
    const ULONG frames = 16;
    ASSERT_EQ(volume->SetValue(0, -6 * kDb), STATUS_SUCCESS);
    ASSERT_EQ(volume->SetValue(1, -12 * kDb), STATUS_SUCCESS);
    for (ULONG type : {1u, 2u, 3u})
    {
        SCOPED_TRACE(type);
        muteType->SetOutputType(type, nullptr);
        volumeType->SetOutputType(type, nullptr);
        ASSERT_EQ(volume->SetValue(0, -6 * kDb), STATUS_SUCCESS);
        ASSERT_EQ(volume->SetValue(1, -12 * kDb), STATUS_SUCCESS);
        ULONG channels = 0;
        volume->GetChannelCount(&channels);
        // Volume on ten channels: only eight buffers are there.
        Block pcm(10, frames, WAVE_FORMAT_PCM, 8);
        EXPECT_EQ(Processor(volumeId)->Process(&pcm.format, pcm.pointers.data(), frames), STATUS_SUCCESS);
        for (ULONG c = 0; c < 10; ++c)
        {
            LONG level = 0;
            bool scaled = type == 3 && c < 8 && c < channels;
            if (scaled)
                volume->GetValue(c, &level);
            double gain = scaled ? std::pow(10.0, level / 65536.0 / 20.0) : 1.0;
            EXPECT_NEAR(pcm.channels[c][3], pcm.At(c, 3) * gain, 1e-6) << c;
        }
        // Mute on: PCM zeroed, AC-3 bytes zeroed, at S/PDIF only.
        ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
        Block quiet(2, frames);
        Processor(muteId)->Process(&quiet.format, quiet.pointers.data(), frames);
        EXPECT_EQ(quiet.channels[1][5], type == 3 ? 0.0f : quiet.At(1, 5));
        WAVEFORMATEXTENSIBLE ac3{};
        ac3.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        ac3.Format.nChannels = 2;
        ac3.Format.nBlockAlign = 4;
        ac3.SubFormat.Data1 = 0x0092;
        std::vector<uint8_t> bytes(frames * 4 + 4, 0x5A);
        Processor(muteId)->Process(&ac3, bytes.data(), frames);
        EXPECT_EQ(bytes[frames * 4 - 1], type == 3 ? 0 : 0x5A);
        EXPECT_EQ(bytes[frames * 4], 0x5A); // nothing past the block
        // The volume leaves AC-3 alone.
        std::vector<uint8_t> before = bytes;
        Processor(volumeId)->Process(&ac3, bytes.data(), frames);
        EXPECT_EQ(bytes, before);
        ASSERT_EQ(mute->SetValue(0, 0), STATUS_SUCCESS);
    }
}

// A master-only volume on the playback unit scales every channel by its
// one gain.
TEST_F(Units4112, MasterOnlyVolumeScalesEveryChannel)
{
    PlugPatched(
        Family4112Options{},
        [](Bytes &c) {
            c[kPlaybackUnit + 6] = 0x03;
            for (int k = 7; k < 15; ++k)
                c[kPlaybackUnit + k] = 0;
        },
        [](testbed::VirtualDevice &d) {
            // The table unit asks its range on channel 1 whatever the
            // descriptor says: this device answers there.
            for (auto [request, value] : {std::pair<uint8_t, int16_t>{0x83, 0}, {0x82, -9472}, {0x84, 256}})
            {
                RequestRule r;
                r.bmRequestType = 0xA1;
                r.bRequest = request;
                r.wValue = 0x0201;
                r.wIndex = 13 << 8;
                r.action = RequestRule::Action::Reply;
                r.data = {(uint8_t)value, (uint8_t)((uint16_t)value >> 8)};
                d.AddRule(r);
            }
        });
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ULONG volumeId = NodeOfType(13, UacNodeVolume);
    ILevelControl *volume = NodeAs<ILevelControl>(volumeId, IID_ILevelControl);
    ULONG channels = 0;
    volume->GetChannelCount(&channels);
    ASSERT_EQ(channels, 1u);
    ASSERT_EQ(volume->SetValue(0, -6 * kDb), STATUS_SUCCESS);
    NodeAs<IOutputTypeClient>(volumeId, IID_IOutputTypeClient)->SetOutputType(3, nullptr);
    Block pcm(8, 4);
    Processor(volumeId)->Process(&pcm.format, pcm.pointers.data(), 4);
    LONG level = 0;
    volume->GetValue(0, &level);
    double gain = std::pow(10.0, level / 65536.0 / 20.0);
    for (ULONG c = 0; c < 8; ++c)
        EXPECT_NEAR(pcm.channels[c][2], pcm.At(c, 2) * gain, 1e-6) << c;
}

// Unit 16's mute acts while the selector stands at the input unit 16
// feeds: 3 with the microphone, 2 without it.
TEST_F(Units4112, SpdifMuteFollowsItsSelectorInput)
{
    for (bool mic : {true, false})
    {
        SCOPED_TRACE(mic ? "microphone" : "no microphone");
        Plug4112();
        SetSwitch(DisableMicInTerminal, mic ? 0 : 1);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ULONG muteId = NodeOfType(16, UacNodeMute);
        ASSERT_EQ(NodeAs<IBooleanControl>(muteId, IID_IBooleanControl)->SetValue(0, 1), STATUS_SUCCESS);
        EXPECT_EQ(device->GetCur(16, FU_MUTE, 0), Bytes{1}); // the device's mute too
        ISelectorControl *selector = NodeAs<ISelectorControl>(NodeOfType(22, UacNodeSelector), IID_ISelectorControl);
        ULONG inputs = 0;
        selector->GetInputCount(&inputs);
        ULONG own = mic ? 3 : 2;
        for (ULONG k = 1; k <= inputs; ++k)
        {
            ASSERT_EQ(selector->SetPosition(k), STATUS_SUCCESS);
            Block pcm(2, 4);
            Processor(muteId)->Process(&pcm.format, pcm.pointers.data(), 4);
            EXPECT_EQ(pcm.channels[0][1], k == own ? 0.0f : pcm.At(0, 1)) << k;
        }
        Unplug();
    }
}

// The soft mute of 0xE17A:0x0A81 silences the stream while set.
TEST_F(Units4112, SoftMuteProcessor)
{
    Plug4112(Identity(0xE17A, 0x0A81));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ULONG id = NodeOfType(8, UacNodeMute);
    IBooleanControl *mute = NodeAs<IBooleanControl>(id, IID_IBooleanControl);
    for (UCHAR v : {0, 1})
    {
        ASSERT_EQ(mute->SetValue(0, v), STATUS_SUCCESS);
        Block pcm(2, 4);
        Processor(id)->Process(&pcm.format, pcm.pointers.data(), 4);
        EXPECT_EQ(pcm.channels[1][3], v ? 0.0f : pcm.At(1, 3));
    }
    EXPECT_EQ(mute->SetValue(1, 1), STATUS_INVALID_PARAMETER);
}

// Family feature units whose control size cannot be read fail the start.
TEST_F(Units4112, MalformedFeatureUnitsFailTheStart)
{
    for (uint8_t size : {0, 3})
    {
        SCOPED_TRACE(size);
        PlugPatched(Family4112Options{}, [size](Bytes &c) { c[kSpdifUnit + 5] = size; });
        EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Extension()->pDevice, nullptr);
        Unplug();
    }
}

} // namespace
} // namespace f4112test
