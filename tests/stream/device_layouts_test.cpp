// Devices not laid out like the examples, started through the host: which
// start, with which engines, and which are refused. A vendor-specific
// interface before the audio function, terminals without controls, a fixed
// clock without controls that answers RANGE, and a terminal link of the
// right subtype but a non-streaming type are served; a link whose subtype
// contradicts its endpoint gives an engine of the terminal's direction. A
// fixed clock whose RANGE request fails (even when CUR answers), and a
// render link whose terminal reaches no physical output, refuse the device.
#include "stream/StreamEngine.h"
#include "support/verifier_check.h"
#include "testbed/device/uac2_profiles.h"
#include "testbed/host/device_session.h"

#include <functional>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
using testbed::ConfigBuilder;

struct Layout
{
    const char *name;
    bool vendorInterfaceFirst;
    uint8_t clockControls; // bmControls of the fixed clock 10
    bool rangeFails;       // its RANGE request stalls (CUR still answers)
    uint16_t playbackType; // type of input terminal 1 (the playback link)
    uint16_t terminalControls;
    uint8_t playbackLink;  // the first interface's terminal link (1, or 6 for a contradiction)
    uint8_t recordingLink; // the second interface's (6, or 4 for a render link reaching no output)
    NTSTATUS status;
    std::vector<std::string> directions;
};

void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

// Playback: input terminal 1 -> feature unit 2 -> speaker 3; recording:
// microphone 4 -> USB streaming output terminal 6; one fixed clock 10.
std::shared_ptr<testbed::VirtualDevice> Device(const Layout &l)
{
    testbed::DeviceDefinition def;
    def.name = "uac2-layout";
    def.speed = testbed::Speed::High;
    testbed::DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = 0x0A53;
    def.descriptors.device = testbed::DeviceDescriptor(id);
    ConfigBuilder b(2);
    uint8_t first = 0;
    if (l.vendorInterfaceFirst)
    {
        b.Interface(0, 0, 0xFF, 0x00, 0x00);
        first = 1;
    }
    b.Association(first, 3, 0x01, 0x00, 0x20)
        .AudioControl(first)
        .Header(0x04)
        .ClockSource(10, 0x01, l.clockControls)
        .InputTerminal(1, l.playbackType, 2, 10, 0x3, l.terminalControls)
        .FeatureUnit(2, 1, {0x03, 0, 0})
        .OutputTerminal(3, 0x0301, 2, 10, l.terminalControls)
        .InputTerminal(4, 0x0201, 1, 10, 0x4, l.terminalControls)
        .OutputTerminal(6, 0x0101, 4, 10, l.terminalControls)
        .AudioStreaming(first + 1, 0)
        .AudioStreaming(first + 1, 1)
        .AsGeneralUac2(l.playbackLink, 2, 0x1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x09, 2 * 2 * 7, 1)
        .CsEndpoint()
        .AudioStreaming(first + 2, 0)
        .AudioStreaming(first + 2, 1)
        .AsGeneralUac2(l.recordingLink, 1, 0x1, 0x4)
        .FormatUac2(2, 16)
        .Endpoint(0x82, 0x05, 2 * 7, 1)
        .CsEndpoint();
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"Layout"}};
    bool rangeFails = l.rangeFails;
    bool controlsAbsent = l.clockControls == 0;
    uint8_t control = first;
    def.behaviour = [rangeFails, controlsAbsent, control](testbed::VirtualDevice &d) {
        d.SetClockRates(10, {48000});
        if (controlsAbsent)
        {
            // A clock that declares no control and answers its frequency
            // anyway, as such devices do: RANGE and CUR.
            d.AddRule(testbed::RangeReply(10, 1, 0, testbed::RangeBlock(4, {{48000, 48000, 0}}), control));
            testbed::RequestRule cur;
            cur.bmRequestType = 0xA1;
            cur.bRequest = 0x01;
            cur.wValue = 0x0100;
            cur.wIndex = (uint16_t)(10 << 8 | control);
            cur.action = testbed::RequestRule::Action::Reply;
            cur.data = {0x80, 0xBB, 0x00, 0x00};
            d.AddRule(cur);
        }
        if (rangeFails)
        {
            testbed::RequestRule rule;
            rule.bmRequestType = 0xA1;
            rule.bRequest = 0x02; // RANGE
            rule.wValue = 0x0100;
            rule.wIndex = (uint16_t)(10 << 8 | control);
            rule.action = testbed::RequestRule::Action::Stall;
            d.AddRuleFirst(rule);
        }
    };
    return std::make_shared<testbed::VirtualDevice>(def);
}

const Layout kLayouts[] = {
    {"PlainLayout", false, 0x01, false, 0x0101, 0x0004, 1, 6, STATUS_SUCCESS, {"render", "capture"}},
    {"VendorInterfaceBeforeTheAudioFunction",
     true,
     0x01,
     false,
     0x0101,
     0x0004,
     1,
     6,
     STATUS_SUCCESS,
     {"render", "capture"}},
    {"TerminalsWithoutControls", false, 0x01, false, 0x0101, 0x0000, 1, 6, STATUS_SUCCESS, {"render", "capture"}},
    {"FixedClockWithoutControlsAnsweringRange",
     false,
     0x00,
     false,
     0x0101,
     0x0004,
     1,
     6,
     STATUS_SUCCESS,
     {"render", "capture"}},
    {"FixedClockWhoseRangeFails", false, 0x00, true, 0x0101, 0x0004, 1, 6, STATUS_UNSUCCESSFUL, {}},
    {"PlaybackLinkOfANonStreamingType",
     false,
     0x01,
     false,
     0x0603,
     0x0004,
     1,
     6,
     STATUS_SUCCESS,
     {"render", "capture"}},
    // The OUT interface names the streaming output terminal: a capture engine.
    {"LinkContradictingItsEndpoint", false, 0x01, false, 0x0101, 0x0004, 6, 6, STATUS_SUCCESS, {"capture", "capture"}},
    // The IN interface names the microphone: a render engine whose terminal
    // reaches no physical output.
    {"RenderLinkReachingNoOutput", false, 0x01, false, 0x0101, 0x0004, 1, 4, STATUS_INVALID_PARAMETER, {}},
};

class DeviceLayouts : public uactest::Test, public testing::WithParamInterface<Layout>
{
};

TEST_P(DeviceLayouts, StartOrRefusal)
{
    const Layout &l = GetParam();
    auto device = Device(l);
    host::DeviceSession session(device, DriverEntry);
    NTSTATUS status = session.AddAndStart();
    if (!NT_SUCCESS(l.status))
    {
        // The start fails; the class parse's status is the one it reports.
        EXPECT_EQ(status, l.status);
        EXPECT_EQ(GetAdapterExtension(session.Fdo())->pDevice, nullptr);
        EXPECT_EQ(session.Close(), 0u);
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
    ASSERT_NE(hal, nullptr);
    std::vector<std::string> directions;
    for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i)
    {
        IStreamEngine *engine = nullptr;
        ASSERT_EQ(hal->GetStreamEngine(i, &engine), STATUS_SUCCESS);
        directions.push_back(engine->GetDirection() == STREAM_DIRECTION_RENDER ? "render" : "capture");
        EXPECT_GT(engine->GetFormatCount(), 0u) << i;
    }
    EXPECT_EQ(directions, l.directions);
    EXPECT_EQ(session.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DeviceLayouts, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout> &i) { return std::string(i.param.name); });
} // namespace
