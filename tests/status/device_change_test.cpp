// Device-side changes through the real path: the virtual device changes a
// control and reports it on its interrupt endpoint, the status thread hands
// the message to the unit, and the host, with the control-change event
// enabled on every node of the topology filter, hears of each refreshed node
// once and reads the device's new value.
#include "status_fixture.h"
#include "testbed/device/soft_volume_profiles.h"

namespace sttest
{
namespace
{
class DeviceChange : public StatusFixture
{
};

// UAC1: one status word names the feature unit; both of its nodes are read
// again and announced. The values are the device's, through the level rule
// (1/256 dB to 16.16 dB).
TEST_F(DeviceChange, Uac1HeadsetVolumeKnobAndMuteButton)
{
    ASSERT_EQ(Start("uac1-headset"), STATUS_SUCCESS);
    WatchNodes();
    ULONG volume = NodeOf(2, UacNodeVolume), mute = NodeOf(2, UacNodeMute);
    // The knob moves channel 1 to -10.5 dB and channel 2 to -3 dB, the button mutes.
    device->SetCur(2, kVolumeSelector, 2, Le16(-0x0300));
    device->SetCur(2, kMuteSelector, 0, {1});
    device->ChangeControl(2, kVolumeSelector, 1, Le16(-0x0A80));
    ASSERT_TRUE(WaitForSignals(KsNode(mute), 1));
    EXPECT_EQ(Signals(), Expected({volume, mute}));
    EXPECT_EQ(KsVolume(volume, 0), KsLevel(-0x0A80));
    EXPECT_EQ(KsVolume(volume, 1), KsLevel(-0x0300));
    EXPECT_EQ(KsMute(mute, 0), TRUE);

    // The microphone's unit: its own nodes only.
    device->ChangeControl(5, kVolumeSelector, 0, Le16(0x0600));
    ULONG micVolume = NodeOf(5, UacNodeVolume), micMute = NodeOf(5, UacNodeMute);
    ASSERT_TRUE(WaitForSignals(KsNode(micMute), 1));
    EXPECT_EQ(Signals(), Expected({volume, mute, micVolume, micMute}));
    EXPECT_EQ(KsVolume(micVolume, 0), KsLevel(0x0600));
}

// UAC2: the message names the control and the channel; only that node is
// read again and announced.
TEST_F(DeviceChange, Uac2HeadsetVolumeKnobAndMuteButton)
{
    ASSERT_EQ(Start("uac2-headset"), STATUS_SUCCESS);
    WatchNodes();
    ULONG volume = NodeOf(2, UacNodeVolume), mute = NodeOf(2, UacNodeMute);
    device->ChangeControl(2, kVolumeSelector, 2, Le16(-0x1400));
    ASSERT_TRUE(WaitForSignals(KsNode(volume), 1));
    EXPECT_EQ(Signals(), Expected({volume}));
    EXPECT_EQ(KsVolume(volume, 1), KsLevel(-0x1400));

    device->ChangeControl(2, kMuteSelector, 1, {1});
    ASSERT_TRUE(WaitForSignals(KsNode(mute), 1));
    EXPECT_EQ(Signals(), Expected({volume, mute}));
    EXPECT_EQ(KsMute(mute, 0), TRUE);
    EXPECT_EQ(KsMute(mute, 1), FALSE);
}

// A feature unit may have both the device's volume (selector 2) and the
// software volume (selector 130), two nodes of one node type: a change of
// either names its own node, which the host then reads with the device's
// value; the other volume hears nothing.
TEST_F(DeviceChange, Uac2VolumeAndSoftwareVolumeNameTheirOwnNode)
{
    constexpr UCHAR kSoftVolumeSelector = 130;
    struct Case
    {
        const char *device;
        std::function<testbed::DeviceDefinition()> definition;
        UCHAR unit, selector, channel;
        int value;      // 1/256 dB
        bool soft;      // the software volume's node is the one named
        size_t volumes; // volume nodes of the unit
    };
    const Case cases[] = {
        {"uac2-soft-volume", testbed::Uac2SoftVolumeDefinition, 2, kSoftVolumeSelector, 0, -0x0C00, true, 1},
        {"uac2-soft-volume", testbed::Uac2SoftVolumeDefinition, 5, kSoftVolumeSelector, 2, -0x2480, true, 1},
        {"both volumes", testbed::Uac2SoftVolumeStreamDefinition, 2, kVolumeSelector, 0, -0x1400, false, 2},
        {"both volumes", testbed::Uac2SoftVolumeStreamDefinition, 2, kSoftVolumeSelector, 0, -0x0900, true, 2},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.device) + ", unit " + std::to_string(c.unit) + ", selector " +
                     std::to_string(c.selector));
        ASSERT_EQ(Start(c.definition()), STATUS_SUCCESS);
        WatchNodes();
        Listen();
        Volumes volumes = VolumesOf(c.unit);
        ASSERT_EQ(volumes.count, c.volumes);
        ULONG named = c.soft ? volumes.soft : volumes.device;
        ASSERT_NE(named, CONTROL_CHANGE_NO_NODE);
        // A channel's place among the node's channels (master alone: 0).
        LONG ksChannel = c.channel ? c.channel - 1 : 0;
        device->ChangeControl(c.unit, c.selector, c.channel, Le16(c.value));
        ASSERT_TRUE(WaitForSignals(KsNode(named), 1));
        EXPECT_EQ(announced, std::vector<ULONG>{named});
        EXPECT_EQ(Signals(), Expected({named}));
        EXPECT_EQ(KsVolume(named, ksChannel), KsLevel(c.value));
        Close();
        announced.clear();
    }
}
} // namespace
} // namespace sttest
