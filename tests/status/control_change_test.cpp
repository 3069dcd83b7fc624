// The control-change routines called directly on a started device whose
// state the test changed: which nodes they read again and announce (in
// order, on the family's AudioHal callback object and as KS events at the
// host), the value the host then reads, and the terminals' re-evaluation of
// every stream engine (engine doubles count it) under the family's refresh
// lock.
#include "core/engine_doubles.h"
#include "status_fixture.h"
#include "support/schedule.h"
#include "testbed/device/soft_volume_profiles.h"

namespace sttest
{
namespace
{
using coretest::FakeEngine;
using coretest::FakeSelect;
using coretest::Log;

constexpr UCHAR kSelectorControl = 1, kConnectorControl = 2, kOutputTypeControl = 8;

class ControlChange : public StatusFixture
{
  protected:
    // Two engine doubles on the family, as the AudioStreaming parse adds engines.
    void AddEngines()
    {
        for (FakeEngine *e : {&render, &capture})
            ASSERT_EQ(static_cast<CAudioHal *>(Family())->AddStreamEngine(e), STATUS_SUCCESS);
        engineLog.clear();
    }
    Log engineLog;
    FakeEngine render{&engineLog, "render", 0, EndpointHeadphones, u"HPOut00"};
    FakeEngine capture{&engineLog, "capture", 1, EndpointMic, u"MicIn00"};
};

TEST_F(ControlChange, Uac1FeatureUnitReadsAndAnnouncesVolumeThenMute)
{
    ASSERT_EQ(Start("uac1-headset"), STATUS_SUCCESS);
    WatchNodes();
    Listen();
    ULONG volume = NodeOf(2, UacNodeVolume), mute = NodeOf(2, UacNodeMute);
    device->SetCur(2, kVolumeSelector, 1, Le16(-0x2000));
    device->SetCur(2, kVolumeSelector, 2, Le16(0x0100));
    device->SetCur(2, kMuteSelector, 0, {1});
    device->ClearLog();
    EXPECT_EQ(OnUac1ControlChange(Family(), 2), STATUS_SUCCESS);
    EXPECT_EQ(announced, (std::vector<ULONG>{volume, mute}));
    EXPECT_EQ(Signals(), Expected({volume, mute}));
    EXPECT_EQ(device->LogLines().size(), 3u); // two volume channels and the mute: nothing else
    EXPECT_EQ(KsVolume(volume, 0), KsLevel(-0x2000));
    EXPECT_EQ(KsVolume(volume, 1), KsLevel(0x0100));
    EXPECT_EQ(KsMute(mute, 0), TRUE);
}

// A UAC2 change names one control: the node of that control is read again
// and announced, once.
TEST_F(ControlChange, Uac2FeatureUnitSelectorsNameTheirNode)
{
    ASSERT_EQ(Start("uac2-headset"), STATUS_SUCCESS);
    WatchNodes();
    Listen();
    ULONG volume = NodeOf(2, UacNodeVolume), mute = NodeOf(2, UacNodeMute);

    device->SetCur(2, kMuteSelector, 2, {1});
    EXPECT_EQ(OnUac2ControlChange(Family(), 2, kMuteSelector, 2), STATUS_SUCCESS);
    EXPECT_EQ(announced, std::vector<ULONG>{mute});
    EXPECT_EQ(Signals(), Expected({mute}));
    EXPECT_EQ(KsMute(mute, 1), TRUE);

    announced.clear();
    device->SetCur(2, kVolumeSelector, 1, Le16(-0x0C40));
    EXPECT_EQ(OnUac2ControlChange(Family(), 2, kVolumeSelector, 1), STATUS_SUCCESS);
    EXPECT_EQ(announced, std::vector<ULONG>{volume});
    EXPECT_EQ(Signals(), Expected({mute, volume}));
    EXPECT_EQ(KsVolume(volume, 0), KsLevel(-0x0C40));

    // A control the unit does not have: its failure, and nothing announced.
    announced.clear();
    EXPECT_FALSE(NT_SUCCESS(OnUac2ControlChange(Family(), 2, 4, 0)));
    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(Signals(), Expected({mute, volume}));
}

// A unit with the device's volume (selector 2) and the software volume
// (selector 130), two nodes of one node type: each selector names its own
// node, read again with the device's value; the other one is not read.
TEST_F(ControlChange, Uac2VolumeAndSoftwareVolumeAreToldApart)
{
    constexpr UCHAR kSoftVolumeSelector = 130;
    ASSERT_EQ(Start(testbed::Uac2SoftVolumeStreamDefinition()), STATUS_SUCCESS);
    WatchNodes();
    Listen();
    Volumes volumes = VolumesOf(2);
    ULONG volume = volumes.device, soft = volumes.soft;
    ASSERT_NE(volume, CONTROL_CHANGE_NO_NODE);
    ASSERT_NE(soft, CONTROL_CHANGE_NO_NODE);

    struct Case
    {
        UCHAR selector;
        int value; // 1/256 dB
        ULONG node;
    } cases[] = {{kVolumeSelector, -0x0A00, volume}, {kSoftVolumeSelector, -0x1800, soft}};
    std::vector<ULONG> heard;
    for (const Case &c : cases)
    {
        announced.clear();
        device->SetCur(2, c.selector, 0, Le16(c.value));
        device->ClearLog();
        EXPECT_EQ(OnUac2ControlChange(Family(), 2, c.selector, 0), STATUS_SUCCESS);
        heard.push_back(c.node);
        EXPECT_EQ(announced, std::vector<ULONG>{c.node});
        EXPECT_EQ(Signals(), Expected(heard));
        // Only the named control was read from the device.
        EXPECT_FALSE(device->Log().empty());
        for (auto &line : device->Log())
            EXPECT_EQ(line.setup.wValue >> 8 | (line.setup.wIndex & 0xFF00), c.selector | 0x0200);
        EXPECT_EQ(KsVolume(c.node, 0), KsLevel(c.value));
    }
}

// Units whose handler only names their node (selector, mixer): the node is
// read from the device before it is announced, so that the host reads the
// new position.
TEST_F(ControlChange, Uac2SelectorAndMixerUnitsAnnounceTheirNodeRead)
{
    ASSERT_EQ(Start("uac2-rich"), STATUS_SUCCESS);
    WatchNodes();
    Listen();
    ULONG selector = NodeOf(9, UacNodeSelector);
    ULONG position = 0;
    IUacUnit *node = nullptr;
    ASSERT_EQ(Family()->FindNode(selector, &node), STATUS_SUCCESS);
    ISelectorControl *control = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_ISelectorControl, reinterpret_cast<PVOID *>(&control)), STATUS_SUCCESS);
    ASSERT_EQ(control->GetPosition(&position), STATUS_SUCCESS);
    ULONG other = position == 1 ? 2 : 1;
    device->SetCur(9, kSelectorControl, 0, {(uint8_t)other});
    EXPECT_EQ(OnUac2ControlChange(Family(), 9, kSelectorControl, 0), STATUS_SUCCESS);
    EXPECT_EQ(announced, std::vector<ULONG>{selector});
    EXPECT_EQ(control->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, other);
    control->Release();

    announced.clear();
    ULONG sum = NodeOf(8, UacNodeSum);
    EXPECT_EQ(OnUac2ControlChange(Family(), 8, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(announced, std::vector<ULONG>{sum});
    EXPECT_EQ(Signals(), Expected({selector, sum}));
}

// A terminal: every engine re-evaluates its wave subdevice, in order, and no
// node is announced; the first failing engine ends the walk with its status.
TEST_F(ControlChange, TerminalsReevaluateEveryEngineAndAnnounceNothing)
{
    struct Case
    {
        const char *profile;
        std::function<NTSTATUS(CUac1Device *)> change;
        std::vector<std::string> engines; // what the engines were asked
    };
    const Case cases[] = {
        {"uac1-headset",
         [](CUac1Device *f) { return OnUac1ControlChange(f, 3); },
         {"render install", "capture install"}},
        {"uac1-headset",
         [](CUac1Device *f) { return OnUac1ControlChange(f, 4); },
         {"render install", "capture install"}},
        {"uac2-headset",
         [](CUac1Device *f) { return OnUac2ControlChange(f, 3, kConnectorControl, 0); },
         {"render install", "capture install"}},
        // The output type: the terminal takes it; the engines are not asked.
        {"uac2-rich", [](CUac1Device *f) { return OnUac2ControlChange(f, 3, kOutputTypeControl, 0); }, {}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.profile);
        ASSERT_EQ(Start(c.profile), STATUS_SUCCESS);
        WatchNodes();
        Listen();
        AddEngines();
        EXPECT_EQ(c.change(Family()), STATUS_SUCCESS);
        EXPECT_EQ(engineLog, c.engines);
        EXPECT_TRUE(announced.empty());
        EXPECT_EQ(Signals(), Expected({}));
        // The first engine fails: the second is not asked.
        if (!c.engines.empty())
        {
            engineLog.clear();
            render.installStatus = STATUS_INSUFFICIENT_RESOURCES;
            EXPECT_EQ(c.change(Family()), STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(engineLog, std::vector<std::string>{"render install"});
            render.installStatus = STATUS_SUCCESS;
        }
        Close();
        announced.clear();
    }
}

TEST_F(ControlChange, UnknownUnitIsRefused)
{
    for (const char *profile : {"uac1-headset", "uac2-headset"})
    {
        SCOPED_TRACE(profile);
        ASSERT_EQ(Start(profile), STATUS_SUCCESS);
        Listen();
        device->ClearLog();
        EXPECT_EQ(OnUac1ControlChange(Family(), 42), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(OnUac2ControlChange(Family(), 42, kMuteSelector, 0), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(announced.empty());
        EXPECT_TRUE(device->Log().empty());
        Close();
    }
}

// An engine that notes when two re-installations overlap.
class OverlapEngine : public FakeEngine
{
  public:
    using FakeEngine::FakeEngine;
    STDMETHODIMP InstallWaveSubdevice(PDEVICE_OBJECT fdo, PIRP irp, PUNKNOWN adapter) override
    {
        Enter();
        NTSTATUS status = FakeEngine::InstallWaveSubdevice(fdo, irp, adapter);
        Leave();
        return status;
    }
    STDMETHODIMP RemoveWaveSubdevice(PDEVICE_OBJECT fdo, PIRP irp, PUNKNOWN adapter) override
    {
        Enter();
        NTSTATUS status = FakeEngine::RemoveWaveSubdevice(fdo, irp, adapter);
        Leave();
        return status;
    }
    void Enter()
    {
        if (++inside > 1)
            overlapped = true;
        standin::SleepMs(1); // long enough for the other side to come in
    }
    void Leave()
    {
        --inside;
    }
    int inside = 0;
    bool overlapped = false;
};

// A jack change on the status thread and an output switch from the host
// (which removes, renames and installs the engine's subdevice) both change
// the engine's subdevice: one waits for the other.
TEST_F(ControlChange, TerminalChangeAndOutputSwitchTakeTurns)
{
    auto run = uactest::RunUnderSeeds([&] {
        Log log;
        OverlapEngine engine(&log, "render", 0, EndpointSpeaker, u"SpkOut00");
        engine.select = std::make_unique<FakeSelect>();
        ASSERT_EQ(Start("uac1-headset"), STATUS_SUCCESS);
        ASSERT_EQ(static_cast<CAudioHal *>(Family())->AddStreamEngine(&engine), STATUS_SUCCESS);
        engine.select->kind = EndpointHeadphones;
        engine.select->changed = 1;
        CUac1Device *family = Family();
        PKTHREAD jack =
            standin::StartThread("jack", [&] { EXPECT_EQ(OnUac1ControlChange(family, 3), STATUS_SUCCESS); });
        EXPECT_EQ(static_cast<IDeviceFamily *>(family)->RefreshSubdevices(3), STATUS_SUCCESS);
        standin::Join(jack);
        EXPECT_FALSE(engine.overlapped);
        EXPECT_EQ(std::count(log.begin(), log.end(), "render install"), 2);
        Close();
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}
} // namespace
} // namespace sttest
