// The UAC2 software volume (vendor selector 130) through the real start:
// the feature-unit parse makes it from the vendor control map (master only
// and per channel), also after a vendor switch that failed; the selector
// binds the one upstream of its input; and the host reads and sets it as a
// KS volume node, which reaches the device and the node's gain.
#include "testbed/device/soft_volume_profiles.h"
#include "testbed/host/audio_stack.h"
#include "uac2_fixture.h"

#include <cmath>

namespace ctltest
{
namespace
{
constexpr LONG kMin = testbed::kSoftVolumeMin * 256, kMax = testbed::kSoftVolumeMax * 256,
               kStep = testbed::kSoftVolumeRes * 256;

class SoftVolume : public Uac2Fixture
{
  protected:
    PFILE_OBJECT filter = nullptr;

    void StartSoftVolumeDevice()
    {
        Plug(std::make_shared<testbed::VirtualDevice>(testbed::Uac2SoftVolumeDefinition()));
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }
    // The ids of the nodes that are software volumes, in list order.
    std::vector<ULONG> SoftVolumeIds()
    {
        std::vector<ULONG> ids;
        for (auto &n : Nodes())
            if (n.type == UacNodeVolume && NodeAs<IStreamProcessor>(n.id, IID_IStreamProcessor))
                ids.push_back(n.id);
        return ids;
    }
    // The KS node of a control: the topology lists the control nodes last
    // first, without terminals and clocks.
    ULONG KsNodeOf(ULONG id)
    {
        ULONG index = 0;
        for (ULONG i = hal->GetNodeCount(); i-- > 0;)
        {
            ULONG type = Node(i)->GetNodeType();
            if (type == UacNodeInputTerminal || type == UacNodeOutputTerminal || type == UacNodeClock)
                continue;
            if (i == id)
                return index;
            ++index;
        }
        ADD_FAILURE() << "no KS node for " << id;
        return ULONG(-1);
    }
    void OpenTopology()
    {
        for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY))
            if (f.pdo == port->Pdo() && f.name == u"GlobalTopo")
            {
                NTSTATUS status;
                filter = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
            }
        ASSERT_NE(filter, nullptr);
    }
    host::KsResult Volume(ULONG node, LONG channel, ULONG verb, LONG *value)
    {
        return host::AudioStack::NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, node, channel,
                                              verb, value, sizeof(*value));
    }
    // The format of the blocks a software volume processes here: stereo 16-bit PCM.
    static WAVEFORMATEXTENSIBLE StereoPcm()
    {
        WAVEFORMATEXTENSIBLE f{};
        f.Format.wFormatTag = WAVE_FORMAT_PCM;
        f.Format.nChannels = 2;
        f.Format.nBlockAlign = 4;
        f.Format.wBitsPerSample = 16;
        return f;
    }
    // The gain a software volume applies now to channel `channel` of a
    // stereo PCM block.
    float GainOf(ULONG id, ULONG channel)
    {
        IStreamProcessor *processor = NodeAs<IStreamProcessor>(id, IID_IStreamProcessor);
        std::vector<float> left(4, 1.0f), right(4, 1.0f);
        float *buffers[8] = {left.data(), right.data()};
        WAVEFORMATEXTENSIBLE f = StereoPcm();
        EXPECT_EQ(processor->Process(&f, buffers, 4), STATUS_SUCCESS);
        return channel ? right[3] : left[3];
    }
    void TearDown() override
    {
        if (filter)
            host::AudioStack::Close(filter);
        filter = nullptr;
        Uac2Fixture::TearDown();
    }
};

// One software volume per unit: on the master of unit 2, on channels 1 and
// 2 of unit 5, each a volume node of the topology with the device's range
// and value, a stream processor and a selector listener.
TEST_F(SoftVolume, SelectorOneThirtyBecomesASoftwareVolume)
{
    StartSoftVolumeDevice();
    auto ids = SoftVolumeIds();
    ASSERT_EQ(ids.size(), 2u);
    const ULONG wantChannels[] = {1, 2};
    const USHORT entity[] = {2, 5};
    for (size_t k = 0; k < 2; ++k)
    {
        ILevelControl *level = NodeAs<ILevelControl>(ids[k], IID_ILevelControl);
        ASSERT_NE(level, nullptr);
        ULONG channels = 0;
        EXPECT_EQ(level->GetChannelCount(&channels), STATUS_SUCCESS);
        EXPECT_EQ(channels, wantChannels[k]);
        LONG maximum = 0, minimum = 0, step = 0;
        EXPECT_EQ(level->GetRange(&maximum, &minimum, &step), STATUS_SUCCESS);
        EXPECT_EQ(maximum, kMax);
        EXPECT_EQ(minimum, kMin);
        EXPECT_EQ(step, kStep);
        EXPECT_NE(NodeAs<IProcessorBinding>(ids[k], IID_IProcessorBinding), nullptr);
        // Its value came from the device: a CUR request on selector 130 of
        // each channel the map gives it.
        bool asked = false;
        for (auto &w : Wires(entity[k]))
            asked |= w.bmRequestType == 0xA1 && w.bRequest == 0x01 && w.wValue == (0x8200 | (k ? 1 : 0));
        EXPECT_TRUE(asked) << k;
        // The feature unit's other node is its mute, the volume's downstream.
        EXPECT_EQ(Node(ids[k] - 1)->GetNodeType(), (ULONG)UacNodeMute);
    }
}

// The software volume is made also when the vendor switch before it fails;
// the parse then ends with the volume's result. Every allocation of the
// parse fails once: the unit is made without the switch both when the
// switch's node and when its values could not be had.
TEST_F(SoftVolume, IsTriedAfterAFailedVendorSwitch)
{
    auto ac = [](ConfigBuilder &b) {
        b.ClockSource(10, 0x01, 0x01)
            .InputTerminal(1, 0x0101, 2, 10)
            .FeatureUnit(2, 1, {0x00000003, 0, 0})
            .OutputTerminal(3, 0x0301, 2, 10);
    };
    auto behaviour = [](testbed::VirtualDevice &d) {
        d.SetMemory(2, testbed::Uac2VendorControlMap({0xC000000C, 0, 0})); // 144 and 130 on the master
        d.SetRange(2, 130, 0, {testbed::kSoftVolumeMin, testbed::kSoftVolumeMax, testbed::kSoftVolumeRes});
    };
    auto types = [this] {
        std::vector<ULONG> v;
        for (auto &n : Nodes())
            v.push_back(n.type);
        return v;
    };
    Plug(std::make_shared<testbed::VirtualDevice>(Uac2AcSpec(ac, behaviour)));
    Create();
    uint64_t before = standin::verifier::AllocationCount();
    ASSERT_EQ(InitCreated(), STATUS_SUCCESS);
    uint64_t allocations = standin::verifier::AllocationCount() - before;
    const std::vector<ULONG> want = {UacNodeClock,        UacNodeInputTerminal, UacNodeMute,
                                     UacNodeVendorSwitch, UacNodeVolume,        UacNodeOutputTerminal};
    ASSERT_EQ(types(), want);
    TearDown();
    port.reset();

    const std::vector<ULONG> withoutSwitch = {UacNodeClock, UacNodeInputTerminal, UacNodeMute, UacNodeVolume,
                                              UacNodeOutputTerminal};
    int switchLeftOut = 0;
    for (uint64_t n = 1; n <= allocations; ++n)
    {
        Plug(std::make_shared<testbed::VirtualDevice>(Uac2AcSpec(ac, behaviour)));
        Create();
        standin::verifier::FailAllocationAfter(n);
        NTSTATUS status = InitCreated();
        standin::verifier::ClearInjections();
        if (NT_SUCCESS(status) && types() == withoutSwitch)
            ++switchLeftOut;
        TearDown();
        port.reset();
    }
    // The switch's node, and its values (a failed initialisation).
    EXPECT_GE(switchLeftOut, 2);
}

// A change the device reports on selector 130 refreshes the software
// volume: its value and its gain follow the device (and the value goes back
// to it). An output-type switch restores the values saved under the type,
// gains included.
TEST_F(SoftVolume, GainsFollowTheDeviceAndTheOutputType)
{
    StartSoftVolumeDevice();
    ULONG id = SoftVolumeIds()[0];
    ILevelControl *level = NodeAs<ILevelControl>(id, IID_ILevelControl);
    EXPECT_EQ(GainOf(id, 1), 1.0f);
    device->SetCur(2, 130, 0, {0x00, 0xF4}); // -12 dB
    ULONG reported = kNone;
    ASSERT_EQ(static_cast<IUacEntity *>(Entity(2))->OnControlChanged(130, 0, &reported), STATUS_SUCCESS);
    EXPECT_EQ(reported, id);
    LONG value = 0;
    EXPECT_EQ(level->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -12 * 65536);
    EXPECT_EQ(GainOf(id, 1), GainOfLevel(-12 * 65536));
    EXPECT_NEAR(GainOf(id, 0), std::pow(10.0, -12.0 / 20.0), 0.26 * 0.006);

    IOutputTypeClient *client = NodeAs<IOutputTypeClient>(id, IID_IOutputTypeClient);
    ASSERT_EQ(client->SetOutputType(EndpointHeadphones, NULL), STATUS_SUCCESS);
    ASSERT_EQ(level->SetValue(0, -30 * 65536), STATUS_SUCCESS); // saved under headphones
    EXPECT_EQ(GainOf(id, 0), GainOfLevel(-30 * 65536));
    ASSERT_EQ(client->SetOutputType(EndpointStream, NULL), STATUS_SUCCESS);
    EXPECT_EQ(level->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -12 * 65536);
    EXPECT_EQ(GainOf(id, 0), GainOfLevel(-12 * 65536));
    ASSERT_EQ(client->SetOutputType(EndpointHeadphones, NULL), STATUS_SUCCESS);
    EXPECT_EQ(GainOf(id, 1), GainOfLevel(-30 * 65536));
    EXPECT_EQ(device->GetCur(2, 130, 0), (Bytes{0x00, 0xE2})); // -30 dB sent again
}

// KS GET and SET of the volume nodes through the host: the level reaches
// the device on the node's channel and becomes the node's gain.
TEST_F(SoftVolume, TheHostReadsAndSetsItAsAVolumeNode)
{
    StartSoftVolumeDevice();
    OpenTopology();
    auto ids = SoftVolumeIds();
    ASSERT_EQ(ids.size(), 2u);
    struct Case
    {
        size_t volume;
        LONG channel;
        LONG level;
        USHORT wValue;
        USHORT wIndex;
        Bytes wire;
    } cases[] = {
        {0, 0, -6 * 65536, 0x8200, 0x0200, {0x00, 0xFA}},
        {1, 0, -12 * 65536 - 32768, 0x8201, 0x0500, {0x80, 0xF3}},
        {1, 1, 3 * 65536, 0x8202, 0x0500, {0x00, 0x03}},
    };
    for (auto &c : cases)
    {
        ULONG node = KsNodeOf(ids[c.volume]);
        device->ClearLog();
        LONG level = c.level;
        EXPECT_EQ(Volume(node, c.channel, KSPROPERTY_TYPE_SET, &level).status, STATUS_SUCCESS);
        auto wires = Wires();
        ASSERT_EQ(wires.size(), 1u);
        EXPECT_EQ(wires[0], (Wire{0x21, 0x01, c.wValue, c.wIndex, 2, c.wire}));
        LONG got = 0;
        EXPECT_EQ(Volume(node, c.channel, KSPROPERTY_TYPE_GET, &got).status, STATUS_SUCCESS);
        EXPECT_EQ(got, c.level);
    }
    // The master volume's gain on a block: -6 dB is 10^-0.3 of the table.
    IStreamProcessor *processor = NodeAs<IStreamProcessor>(ids[0], IID_IStreamProcessor);
    std::vector<float> left(16, 1.0f), right(16, -0.5f);
    float *buffers[8] = {left.data(), right.data()};
    WAVEFORMATEXTENSIBLE f = StereoPcm();
    ASSERT_EQ(processor->Process(&f, buffers, 16), STATUS_SUCCESS);
    EXPECT_EQ(left[15], (float)(POWER10_TABLE[140] / 10.0));
    EXPECT_EQ(right[15], -0.5f * (float)(POWER10_TABLE[140] / 10.0));
    EXPECT_NEAR(left[0], std::pow(10.0, -6.0 / 20.0), 0.501 * 0.006);
}
} // namespace
} // namespace ctltest
