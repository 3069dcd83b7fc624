// UAC1 terminals: jack records from the device's output lists, presence,
// output types read and selected on the device, the jack flags of other
// output types, a device-side output switch, and terminal kinds.
#include "fixture.h"

namespace ctltest
{
namespace
{
using testbed::ConfigBuilder;
using testbed::RequestRule;
using testbed::Uac1Jack;

class JackDecoding : public uactest::Test
{
};

TEST_F(JackDecoding, OutputListEntries)
{
    // Count 2; entry: mask (LE), unused, presence|colour, connection, geo|gen.
    const UCHAR list[] = {2, 0x03, 0x00, 0x00, 0x00, 0xAA, 0x40, 0x01, 0x12,
                          0x30, 0x00, 0x00, 0x80, 0xAA, 0xE1, 0x05, 0xF0};
    JackRecord jacks[2];
    DecodeJackList(list, 2, jacks);
    const JackRecord expected[2] = {
        {0x3, 0x00FF00, 1, 2, 1, 0, 0, 0, 1},      // green, follows presence
        {0x80000030, 0xFFFFFF, 5, 0, 15, 0, 0, 1, 0}, // white, always connected
    };
    EXPECT_EQ(memcmp(jacks, expected, sizeof(expected)), 0);
}

class Uac1Terminals : public DeviceFixture
{
  protected:
    ITerminalInfo *Terminal(ULONG id)
    {
        IUacUnit *unit = nullptr;
        if (!NT_SUCCESS(Family()->FindFamilyUnit(id, &unit)))
            return nullptr;
        ITerminalInfo *info = nullptr;
        if (!NT_SUCCESS(unit->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(&info))))
            return nullptr;
        info->Release();
        return info;
    }
    std::vector<JackRecord> Jacks(ITerminalInfo *info, ULONG index, NTSTATUS *status)
    {
        ULONG count = 0;
        EXPECT_EQ(info->GetJackCount(&count, index), STATUS_SUCCESS);
        std::vector<JackRecord> v(count);
        *status = info->GetJackDescriptions((ULONG)(count * sizeof(JackRecord)), v.data(), index);
        return v;
    }
};

// The line input's two jacks: one follows the presence answer, one is
// always connected; the answer's mask decides the first.
TEST_F(Uac1Terminals, PresenceOfMixedJacks)
{
    PlugRich();
    model->terminals[7].jacks[0] = {Uac1Jack{0x3, 0, 3, 1, 1, 0}, Uac1Jack{0xC, 1, 3, 1, 1, 0}};
    model->terminals[7].presentMask = 0;
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ITerminalInfo *line = Terminal(7);
    ASSERT_NE(line, nullptr);
    struct Case
    {
        const char *name;
        uint32_t mask;
        bool stall;
        ULONG first, second;
    };
    for (const Case &c : {Case{"nothing present", 0x0, false, 0, 1}, Case{"first present", 0x1, false, 1, 1},
                          Case{"presence refused", 0x3, true, 0, 1}})
    {
        SCOPED_TRACE(c.name);
        model->terminals[7].presentMask = c.mask;
        device->ClearRules();
        if (c.stall)
        {
            RequestRule r;
            r.bmRequestType = 0xC1;
            r.bRequest = 0x81;
            r.wValue = 0x0200;
            device->AddRule(r);
        }
        NTSTATUS status = STATUS_PENDING;
        auto jacks = Jacks(line, 0, &status);
        EXPECT_EQ(status, STATUS_SUCCESS); // an always-connected jack answers for the list
        ASSERT_EQ(jacks.size(), 2u);
        EXPECT_EQ(jacks[0].IsConnected, c.first);
        EXPECT_EQ(jacks[1].IsConnected, c.second);
        EXPECT_EQ(jacks[1].ChannelMask, 0xCu);
    }
    // Only detecting jacks and a refused presence answer: the failure comes back.
    ITerminalInfo *mic = Terminal(4);
    NTSTATUS status = STATUS_PENDING;
    auto jacks = Jacks(mic, 0, &status);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(jacks.size(), 1u);
    EXPECT_EQ(jacks[0].IsConnected, 0u);
}

// The microphone node takes its jacks at start; a refused presence answer
// then fails its initialisation and the start.
TEST_F(Uac1Terminals, RefusedPresenceAtStartFailsTheStart)
{
    PlugRich();
    RequestRule r;
    r.bmRequestType = 0xC1;
    r.bRequest = 0x81;
    r.wValue = 0x0200;
    r.wIndex = 0x0400;
    device->AddRule(r);
    EXPECT_EQ(Init(), STATUS_UNSUCCESSFUL);
}

// The output terminal with three output types: the requests of the parse
// in order, the jacks of each type on its own node, the current type
// selected last.
TEST_F(Uac1Terminals, OutputTypesReadAndSelectedAtStart)
{
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    std::vector<std::tuple<uint8_t, uint8_t, uint16_t, uint16_t, Bytes>> seen;
    for (auto &e : AcRequests())
        if (e.setup.wIndex == 0x0300)
            seen.emplace_back(e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue, e.setup.wLength, e.out);
    using T = std::tuple<uint8_t, uint8_t, uint16_t, uint16_t, Bytes>;
    std::vector<T> expected = {
        T{0xC1, 0x81, 0x0800, 2, {}},  // the device's current type
        T{0xC1, 0x86, 0x0800, 2, {}},  // the number of types
        T{0xC1, 0x86, 0x0800, 20, {}}, // 3 entries of 6 bytes after the count
    };
    for (uint16_t raw : {0x0301, 0x0302, 0x0605})
    {
        expected.push_back(T{0x41, 0x81, 0x0800, 2, {(uint8_t)raw, (uint8_t)(raw >> 8)}});
        expected.push_back(T{0xC1, 0x81, 0x02FF, 9, {}});
        expected.push_back(T{0xC1, 0x81, 0x02FF, 9, {}}); // one jack: 1 + 8 bytes
    }
    expected.push_back(T{0x41, 0x81, 0x0800, 2, {0x01, 0x03}});
    ASSERT_GE(seen.size(), expected.size());
    EXPECT_EQ(std::vector<T>(seen.begin(), seen.begin() + expected.size()), expected);

    // Each output-type node holds its type and that type's jacks.
    const ULONG colours[3] = {0x00FF00, 0xFF0000, 0x000000};
    for (ULONG i = 0; i < 3; ++i)
    {
        auto *node = NodeAs<ITerminalInfo>(14 + i, IID_ITerminalInfo);
        ASSERT_NE(node, nullptr);
        ULONG kind = 0, count = 0;
        node->GetKind(&kind);
        EXPECT_EQ(kind, i + 1);
        node->GetJackCount(&count, 0);
        ASSERT_EQ(count, 1u);
        JackRecord jack{};
        EXPECT_EQ(node->GetJackDescriptions(sizeof(jack), &jack, 0), STATUS_SUCCESS);
        EXPECT_EQ(jack.Color, colours[i]);
    }
}

// Jacks of an output type that is not current: the "SetJackConnect" value
// decides their flag, without a request.
TEST_F(Uac1Terminals, OtherOutputTypesFollowSetJackConnect)
{
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ITerminalInfo *out = Terminal(3);
    for (ULONG value : {0u, 1u})
    {
        WriteSetting(u"SetJackConnect", &value, 4);
        device->ClearLog();
        NTSTATUS status = STATUS_PENDING;
        auto jacks = Jacks(out, 1, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(jacks.size(), 1u);
        EXPECT_EQ(jacks[0].IsConnected, value);
        EXPECT_TRUE(AcRequests().empty());
    }
    // The current type asks the device.
    NTSTATUS status = STATUS_PENDING;
    device->ClearLog();
    Jacks(out, 0, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(AcRequests().size(), 1u);
    ULONG count = 0;
    EXPECT_EQ(out->GetJackCount(&count, 3), STATUS_INVALID_PARAMETER);
    // A USB streaming terminal has no jacks.
    ITerminalInfo *stream = Terminal(6);
    EXPECT_EQ(stream->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    JackRecord jack;
    EXPECT_EQ(stream->GetJackDescriptions(sizeof(jack), &jack, 0), STATUS_INVALID_PARAMETER);
}

// The user presses the device's output button: the terminal's change
// message makes headphones current, saves it and switches the clients.
TEST_F(Uac1Terminals, DeviceSideOutputSwitch)
{
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    AddIdleEngine();
    BindClient(17, 2);
    Listen();
    model->terminals[3].current = 0x0302;
    IUacUnit *unit = nullptr;
    ASSERT_EQ(Family()->FindFamilyUnit(3, &unit), STATUS_SUCCESS);
    device->ClearLog();
    EXPECT_EQ(CUacEntity::FromUnit(unit)->OnControlChanged(0, 0, nullptr), STATUS_SUCCESS);
    ULONG kind = 0;
    Terminal(3)->GetKind(&kind);
    EXPECT_EQ(kind, (ULONG)EndpointHeadphones);
    NodeAs<IOutputSelector>(17, IID_IOutputSelector)->GetKind(&kind);
    EXPECT_EQ(kind, (ULONG)EndpointHeadphones);
    ULONG saved = 0;
    EXPECT_TRUE(ReadSetting(u"UACUnit03", &saved, 4));
    EXPECT_EQ(saved, 2u);
    EXPECT_TRUE(ReadSetting(u"Unit17_", &saved, 4));
    EXPECT_EQ(saved, 2u);
    EXPECT_EQ(events.nodes, std::vector<ULONG>{2});
    // The device was not told to select what it reported itself.
    for (auto &e : AcRequests())
        EXPECT_FALSE(e.setup.bmRequestType == 0x41 && e.setup.wValue == 0x0800);
    // The same report again changes nothing.
    events.nodes.clear();
    EXPECT_EQ(CUacEntity::FromUnit(unit)->OnControlChanged(0, 0, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(events.nodes.empty());
}

// Kinds of input terminals by terminal type.
TEST_F(Uac1Terminals, InputKinds)
{
    Plug(std::make_shared<testbed::VirtualDevice>([] {
        auto spec = testbed::Uac1RichDefinition();
        ConfigBuilder b(1);
        b.AudioControl(0)
            .Header()
            .InputTerminal(1, 0x0401, 1)
            .InputTerminal(2, 0x0601, 1)
            .InputTerminal(3, 0x0302, 1)
            .InputTerminal(4, 0x0404, 1)
            .InputTerminal(5, 0x0202, 1)
            .InputTerminal(6, 0x0605, 1)
            .InputTerminal(7, 0x0710, 1);
        spec.descriptors.configuration = b.Build();
        return spec;
    }()));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    const ULONG kinds[] = {13, 8, 8, 15, 7, 3, 8};
    for (ULONG id = 1; id <= 7; ++id)
    {
        ULONG kind = 0;
        EXPECT_EQ(Terminal(id)->GetKind(&kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, kinds[id - 1]) << id;
    }
}
} // namespace
} // namespace ctltest
