// Control values: registry names, level preparation, values kept per output
// type and restored on a switch and on a restart, selector positions, and
// what a refusing or silent device leaves behind.
#include "fixture.h"

namespace ctltest
{
namespace
{
using testbed::RequestRule;
constexpr LONG dB = 65536;

Bytes Le16(int v)
{
    return {(uint8_t)(v & 0xFF), (uint8_t)((v >> 8) & 0xFF)};
}

class ControlValueNames : public uactest::Test
{
};

TEST_F(ControlValueNames, FormattedAsStored)
{
    struct Case
    {
        ULONG node, type, channel;
        bool perChannel;
        std::u16string name;
    };
    for (const Case &c : {Case{5, 1, 0, true, u"Unit05_ 1_0"}, Case{12, 14, 3, true, u"Unit12_14_3"},
                          Case{7, 0, 0, false, u"Unit07_"}, Case{123, 2, 11, true, u"Unit123_ 2_11"}})
    {
        WCHAR name[VALUE_NAME_CCH] = {};
        NTSTATUS status =
            c.perChannel ? FormatChannelValueName(name, c.node, c.type, c.channel) : FormatNodeValueName(name, c.node);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name), c.name);
    }
}

class LevelPreparation : public uactest::Test
{
};

// Cached and sent values of a level SET: limited to the range, sent
// quantised toward zero; minus infinity per control.
TEST_F(LevelPreparation, Table)
{
    constexpr LONG inf = LEVEL_MINUS_INFINITY;
    struct Case
    {
        const char *name;
        ULONG type;
        LONG max, min, step;
        LONG value;
        LONG cached, sent;
    };
    const std::vector<Case> cases = {
        {"volume in range", UacNodeVolume, 0, -96 * dB, dB / 2, 0x10000, 0, 0},
        {"volume between steps", UacNodeVolume, 0, -96 * dB, dB / 2, -100000, -100000, -98304},
        {"volume above max", UacNodeVolume, 6 * dB, -96 * dB, dB / 2, 20 * dB, 6 * dB, 6 * dB},
        {"volume below min", UacNodeVolume, 0, -60 * dB, dB, -70 * dB, -60 * dB, -60 * dB},
        {"volume minus infinity", UacNodeVolume, 0, -96 * dB, dB / 2, inf, inf, inf},
        {"volume step 0: no quantisation", UacNodeVolume, 0, -96 * dB, 0, -100000, -100000, -100000},
        {"volume negative step: no quantisation", UacNodeVolume, 0, -96 * dB, -1, -100001, -100001, -100001},
        {"bass minus infinity: the quantised minimum", UacNodeBass, 12 * dB, -753664, 49152, inf, inf, -737280},
        {"treble positive", UacNodeTreble, 12 * dB, -12 * dB, 49152, 100000, 100000, 98304},
        {"mid minus infinity", UacNodeMid, 12 * dB, -12 * dB, dB, inf, inf, -12 * dB},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        CLevelControl *node = new (NonPagedPool, UAC1_UNIT_POOL_TAG) CLevelControl(NULL, 3, c.type);
        ASSERT_NE(node, nullptr);
        node->AsUnit()->AddRef();
        ASSERT_EQ(node->Init(kNone, 2, c.max, c.min, c.step), STATUS_SUCCESS);
        LONG cached = 1, sent = 1;
        node->PrepareLevel(c.value, &cached, &sent);
        EXPECT_EQ(cached, c.cached);
        EXPECT_EQ(sent, c.sent);
        node->AsUnit()->Release();
    }
}

class Uac1Values : public DeviceFixture
{
  protected:
    ILevelControl *Volume()
    {
        return NodeAs<ILevelControl>(2, IID_ILevelControl);
    }
    IBooleanControl *Mute()
    {
        return NodeAs<IBooleanControl>(1, IID_IBooleanControl);
    }
    IOutputSelector *OutputSelect()
    {
        return NodeAs<IOutputSelector>(17, IID_IOutputSelector);
    }
    LONG VolumeAt(ULONG channel)
    {
        LONG v = 12345;
        EXPECT_EQ(Volume()->GetValue(channel, &v), STATUS_SUCCESS);
        return v;
    }
    std::vector<Bytes> OutData(uint8_t bmRequestType, uint16_t wValue, uint16_t wIndex)
    {
        std::vector<Bytes> v;
        for (auto &e : AcRequests())
            if (e.setup.bmRequestType == bmRequestType && e.setup.wValue == wValue && e.setup.wIndex == wIndex)
                v.push_back(e.out);
        return v;
    }
};

// Values set under one output type come back when the switch returns to it;
// each switch selects the type on the terminal, re-sends the clients'
// values and tells the topology once per client.
TEST_F(Uac1Values, SavedPerOutputTypeAndRestoredOnSwitch)
{
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    AddIdleEngine();
    BindClient(17, 1);
    BindClient(17, 2);
    Listen();

    ASSERT_EQ(Volume()->SetValue(0, -10 * dB), STATUS_SUCCESS);
    ASSERT_EQ(Volume()->SetValue(1, -20 * dB), STATUS_SUCCESS);
    ASSERT_EQ(Mute()->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(Saved<LONG>(u"Unit02_ 1_0"), -10 * dB);
    EXPECT_EQ(Saved<LONG>(u"Unit02_ 1_1"), -20 * dB);
    EXPECT_EQ(Saved<UCHAR>(u"Unit01_ 1_0"), 1);

    device->ClearLog();
    ASSERT_EQ(OutputSelect()->SelectType(EndpointHeadphones), STATUS_SUCCESS);
    // The terminal gets the headphones' raw type; nothing saved for them, so
    // the cached values go out again and are saved under type 2.
    EXPECT_EQ(OutData(0x41, 0x0800, 0x0300), std::vector<Bytes>{Le16(0x0302)});
    EXPECT_EQ(model->terminals[3].current, 0x0302);
    EXPECT_EQ(OutData(0x21, 0x0100, 0x0200), std::vector<Bytes>{{0x01}});
    EXPECT_EQ(OutData(0x21, 0x0201, 0x0200), std::vector<Bytes>{Le16(-10 * 256)});
    EXPECT_EQ(OutData(0x21, 0x0202, 0x0200), std::vector<Bytes>{Le16(-20 * 256)});
    EXPECT_EQ(Saved<UCHAR>(u"Unit01_ 2_0"), 1);
    EXPECT_EQ(Saved<LONG>(u"Unit02_ 2_1"), -20 * dB);
    EXPECT_EQ(Saved<ULONG>(u"Unit17_"), 2u);
    EXPECT_EQ(Saved<ULONG>(u"UACUnit03"), 2u);
    EXPECT_EQ(events.nodes, (std::vector<ULONG>{1, 2}));
    for (auto &e : events.events)
        EXPECT_TRUE(e.Kind == 1 && e.Reason == 1 && e.Reserved == 0);
    // The render engine, whose path holds the output-select node, took the
    // change up when the family refreshed its subdevices.
    EXPECT_FALSE(OutputSelect()->IsTypeChanged());

    ASSERT_EQ(Volume()->SetValue(0, -30 * dB), STATUS_SUCCESS);
    ASSERT_EQ(Mute()->SetValue(0, 0), STATUS_SUCCESS);
    ASSERT_EQ(OutputSelect()->SelectType(EndpointSpeaker), STATUS_SUCCESS);
    EXPECT_EQ(VolumeAt(0), -10 * dB);
    EXPECT_EQ(device->GetCur(2, 2, 1), Le16(-10 * 256));
    EXPECT_EQ(device->GetCur(2, 1, 0), Bytes{0x01});
    ASSERT_EQ(OutputSelect()->SelectType(EndpointHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(VolumeAt(0), -30 * dB);
    EXPECT_EQ(device->GetCur(2, 2, 1), Le16(-30 * 256));
    EXPECT_EQ(device->GetCur(2, 1, 0), Bytes{0x00});

    // The current type again: nothing is sent, nobody is told.
    device->ClearLog();
    events.nodes.clear();
    EXPECT_EQ(OutputSelect()->SelectType(EndpointHeadphones), STATUS_SUCCESS);
    EXPECT_TRUE(AcRequests().empty());
    EXPECT_TRUE(events.nodes.empty());
    // A type the terminal does not list is refused by it; nothing changes.
    EXPECT_EQ(OutputSelect()->SelectType(EndpointHdmi), STATUS_UNSUCCESSFUL);
    ULONG kind = 0;
    OutputSelect()->GetKind(&kind);
    EXPECT_EQ(kind, (ULONG)EndpointHeadphones);
    EXPECT_TRUE(events.nodes.empty());
}

// When the family cannot re-evaluate its subdevices, the switch is undone
// on the node and the terminal, and no client is touched.
TEST_F(Uac1Values, SwitchRolledBackWhenSubdevicesCannotRefresh)
{
    PlugRich();
    // The engines were never installed by a start (no wave factory): their
    // re-installation, and so the refresh, fails as an install without a
    // factory does.
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ASSERT_GT(hal->GetStreamEngineCount(), 0u);
    BindClient(17, 2);
    Listen();
    device->ClearLog();
    EXPECT_EQ(OutputSelect()->SelectType(EndpointSpdif), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(OutData(0x41, 0x0800, 0x0300), (std::vector<Bytes>{Le16(0x0605), Le16(0x0301)}));
    EXPECT_EQ(model->terminals[3].current, 0x0301);
    ULONG kind = 0;
    OutputSelect()->GetKind(&kind);
    EXPECT_EQ(kind, (ULONG)EndpointSpeaker);
    EXPECT_TRUE(events.nodes.empty());
    EXPECT_FALSE(Saved<ULONG>(u"Unit17_").has_value());
    EXPECT_TRUE(OutData(0x21, 0x0201, 0x0200).empty());
}

// A restart reads back what was saved, and the wiring sends it.
TEST_F(Uac1Values, RestartRestoresSavedValues)
{
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ASSERT_EQ(Volume()->SetValue(1, -12 * dB), STATUS_SUCCESS);
    ASSERT_EQ(Mute()->SetValue(0, 1), STATUS_SUCCESS);
    ASSERT_EQ(NodeAs<ISelectorControl>(20, IID_ISelectorControl)->SetPosition(2), STATUS_SUCCESS);
    ASSERT_EQ(NodeAs<IVendorNode>(8, IID_IVendorNode)->SetState(1), STATUS_SUCCESS);
    EXPECT_EQ(Saved<ULONG>(u"Unit20_"), 2u);
    EXPECT_EQ(Saved<UCHAR>(u"Unit08_"), 1);
    Release();

    // The device forgets everything (a power cycle).
    device->SetCur(2, 2, 2, Le16(0));
    device->SetCur(2, 1, 0, {0});
    device->SetCur(9, 0, 0, {1});
    model->vendorControls[{2, 0x8B00}] = 0;
    device->ClearLog();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    EXPECT_EQ(VolumeAt(1), -12 * dB);
    UCHAR m = 0;
    Mute()->GetValue(0, &m);
    EXPECT_EQ(m, 1);
    ULONG p = 0;
    NodeAs<ISelectorControl>(20, IID_ISelectorControl)->GetPosition(&p);
    EXPECT_EQ(p, 2u);
    EXPECT_EQ(device->GetCur(2, 2, 2), Le16(-12 * 256));
    EXPECT_EQ(device->GetCur(2, 1, 0), Bytes{0x01});
    EXPECT_EQ(device->GetCur(9, 0, 0), Bytes{0x02});
    EXPECT_EQ((model->vendorControls[{2, 0x8B00}]), 1);
}

// Saved output types: the terminal's own value wins at start unless the
// device's selection is asked for; a type the terminal does not offer is
// ignored and never stops the start.
TEST_F(Uac1Values, SavedOutputTypesAtStart)
{
    struct Case
    {
        const char *name;
        std::optional<ULONG> uacUnit03, bySelection, unit17;
        uint16_t deviceCurrent;
        ULONG kind;
    };
    const std::vector<Case> cases = {
        {"nothing saved: the terminal's type", {}, {}, {}, 0x0302, EndpointSpeaker},
        {"saved S/PDIF wins over the device", 3u, {}, {}, 0x0302, EndpointSpdif},
        {"device's selection asked for", 3u, 1u, {}, 0x0302, EndpointHeadphones},
        {"saved type not offered", 4u, {}, {}, 0x0302, EndpointHeadphones},
        {"output-select value not offered", {}, {}, 5u, 0x0301, EndpointSpeaker},
        {"output-select value offered", {}, {}, 3u, 0x0301, EndpointSpdif},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        PlugRich();
        model->terminals[3].current = c.deviceCurrent;
        if (c.uacUnit03)
            WriteSetting(u"UACUnit03", &*c.uacUnit03, 4);
        if (c.bySelection)
            WriteSetting(u"INITOTTYPEBYSEL", &*c.bySelection, 4);
        if (c.unit17)
            WriteSetting(u"Unit17_", &*c.unit17, 4);
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ULONG kind = 0;
        EXPECT_EQ(OutputSelect()->GetKind(&kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, c.kind);
        const uint16_t raw[] = {0, 0x0301, 0x0302, 0x0605};
        EXPECT_EQ(model->terminals[3].current, raw[c.kind]);
        TearDown();
        port.reset();
    }
}

// Selector positions: limited at start, 0 and beyond the inputs refused
// without a request, the device's word taken only when it names an input.
TEST_F(Uac1Values, SelectorPositions)
{
    for (auto [saved, expected] : {std::pair<ULONG, ULONG>{9, 2}, {0, 1}, {1, 1}})
    {
        SCOPED_TRACE(saved);
        PlugRich();
        WriteSetting(u"Unit20_", &saved, 4);
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ULONG p = 0;
        NodeAs<ISelectorControl>(20, IID_ISelectorControl)->GetPosition(&p);
        EXPECT_EQ(p, expected);
        EXPECT_EQ(device->GetCur(9, 0, 0), Bytes{(uint8_t)expected});
        TearDown();
        port.reset();
    }
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    auto *selector = NodeAs<ISelectorControl>(20, IID_ISelectorControl);
    device->ClearLog();
    EXPECT_EQ(selector->SetPosition(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->SetPosition(3), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(AcRequests().empty());
    ASSERT_EQ(selector->SetPosition(2), STATUS_SUCCESS);
    EXPECT_EQ(OutData(0x21, 0x0000, 0x0900), std::vector<Bytes>{{0x02}});
    // The device reports a position naming no input: the node keeps its own.
    device->SetCur(9, 0, 0, {7});
    EXPECT_EQ(Node(20)->RefreshFromDevice(), STATUS_SUCCESS);
    ULONG p = 0;
    selector->GetPosition(&p);
    EXPECT_EQ(p, 2u);
    EXPECT_EQ(Node(20)->ApplyValues(), STATUS_SUCCESS);
}

// A device that refuses a SET: mute is cached and saved all the same, a
// level keeps its old value; both report success.
TEST_F(Uac1Values, RefusedSetKeepsLevelButNotMute)
{
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ASSERT_EQ(Volume()->SetValue(0, -5 * dB), STATUS_SUCCESS);
    RequestRule r;
    r.bmRequestType = 0x21;
    r.bRequest = 0x01;
    device->AddRule(r);
    EXPECT_EQ(Volume()->SetValue(0, -40 * dB), STATUS_SUCCESS);
    EXPECT_EQ(VolumeAt(0), -5 * dB);
    EXPECT_EQ(Saved<LONG>(u"Unit02_ 0_0"), -5 * dB);
    EXPECT_EQ(Mute()->SetValue(0, 1), STATUS_SUCCESS);
    UCHAR m = 0;
    Mute()->GetValue(0, &m);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(Saved<UCHAR>(u"Unit01_ 0_0"), 1);
    EXPECT_EQ(Volume()->SetValue(2, 0), STATUS_INVALID_PARAMETER);
}

// A channel the device does not answer at start, with nothing saved,
// starts at 0 dB / unmuted; the wiring then sends it limited to the range.
TEST_F(Uac1Values, UnreadChannelStartsAtZeroLimitedToTheRange)
{
    PlugRich();
    device->SetRange(2, 2, 1, {-60 * 256, -10 * 256, 256});
    device->SetCur(2, 1, 0, {0x01});
    for (uint16_t wValue : {0x0201, 0x0202, 0x0100})
    {
        RequestRule r;
        r.bmRequestType = 0xA1;
        r.bRequest = 0x81;
        r.wValue = wValue;
        r.wIndex = 0x0200;
        device->AddRule(r);
    }
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    EXPECT_EQ(VolumeAt(0), -10 * dB);
    EXPECT_EQ(VolumeAt(1), -10 * dB);
    EXPECT_EQ(device->GetCur(2, 2, 1), Le16(-10 * 256));
    UCHAR m = 1;
    Mute()->GetValue(0, &m);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(device->GetCur(2, 1, 0), Bytes{0x00});
}

// Channel counts per output type: every channel for stream, speaker, HDMI
// and line; at most two for the others.
class ControlNodes : public uactest::Test
{
};

TEST_F(ControlNodes, ChannelCountByOutputType)
{
    CMuteNode *node = new (NonPagedPool, UAC1_UNIT_POOL_TAG) CMuteNode(NULL, 4);
    node->AsUnit()->AddRef();
    ASSERT_EQ(node->Init(kNone, 6), STATUS_SUCCESS);
    for (auto [type, count] : {std::pair<ULONG, ULONG>{0, 6}, {1, 6}, {2, 2}, {3, 2}, {4, 6}, {6, 6}, {14, 2}})
    {
        node->SetOutputType(type, NULL);
        ULONG n = 0;
        EXPECT_EQ(node->GetChannelCount(&n), STATUS_SUCCESS);
        EXPECT_EQ(n, count) << type;
    }
    UCHAR v = 0;
    EXPECT_EQ(node->GetValue(6, &v), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node->GetValue(5, &v), STATUS_SUCCESS);
    node->AsUnit()->Release();
}
} // namespace
} // namespace ctltest

namespace ctltest
{
namespace
{
// Ranges a device may report: a step of 0, a negative step, minimum above
// maximum. The start goes through, a SET never divides by the step and
// sends what the limits leave.
TEST_F(Uac1Values, OddRangesFromTheDevice)
{
    struct Case
    {
        const char *name;
        testbed::Range range; // 1/256 dB
        LONG set;
        Bytes sent;
    };
    const std::vector<Case> cases = {
        {"step 0", {-60 * 256, 0, 0}, -100000, Le16(-100000 >> 8)},
        {"negative step", {-60 * 256, 0, -256}, -100000, Le16(-100000 >> 8)},
        {"minimum above maximum", {0, -10 * 256, 256}, -5 * dB, Le16(0)},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        PlugRich();
        device->SetRange(2, 2, 1, c.range);
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        EXPECT_EQ(Volume()->SetValue(0, c.set), STATUS_SUCCESS);
        EXPECT_EQ(device->GetCur(2, 2, 1), c.sent);
        TearDown();
        port.reset();
    }
}
} // namespace
} // namespace ctltest

namespace ctltest
{
namespace
{
// A refresh from the status thread and a SET from a property request on the
// same node: the SET waits for the refresh, so cache, registry and device
// agree afterwards.
TEST_F(Uac1Values, RefreshAndSetOnOneNodeDoNotInterleave)
{
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ASSERT_EQ(Volume()->SetValue(0, -10 * dB), STATUS_SUCCESS);
    RequestRule slow;
    slow.bmRequestType = 0xA1;
    slow.bRequest = 0x81;
    slow.wValue = 0x0201;
    slow.wIndex = 0x0200;
    slow.action = RequestRule::Action::Delay;
    slow.frames = 20;
    device->AddRule(slow);
    PKTHREAD refresh = standin::StartThread("status", [&] { Node(2)->RefreshFromDevice(); });
    PKTHREAD set = standin::StartThread("property", [&] { Volume()->SetValue(0, -30 * dB); });
    standin::Join(refresh);
    standin::Join(set);
    EXPECT_EQ(device->GetCur(2, 2, 1), Le16(-30 * 256));
    EXPECT_EQ(VolumeAt(0), -30 * dB);
    EXPECT_EQ(Saved<LONG>(u"Unit02_ 0_0"), -30 * dB);
}

// A device that forgets its values in D3 gets them again when it comes back
// to D0 through the PnP manager's power requests.
TEST_F(Uac1Values, ADeviceThatForgetsItsValuesInD3GetsThemBackAtD0)
{
    PlugRich();
    device->LoseControlsInD3(true);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Volume()->SetValue(1, -12 * dB), STATUS_SUCCESS);
    ASSERT_EQ(Mute()->SetValue(0, 1), STATUS_SUCCESS);
    ASSERT_EQ(device->GetCur(2, 2, 2), Le16(-12 * 256));
    ASSERT_EQ(pnp.DevicePower(port->Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(device->GetCur(2, 2, 2), std::nullopt); // lost with the power
    EXPECT_EQ(device->GetCur(2, 1, 0), std::nullopt);
    ASSERT_EQ(pnp.DevicePower(port->Pdo(), IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(device->GetCur(2, 2, 2), Le16(-12 * 256));
    EXPECT_EQ(device->GetCur(2, 1, 0), Bytes{0x01});
}
} // namespace
} // namespace ctltest
