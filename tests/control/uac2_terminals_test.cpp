// UAC2 terminals: the connector control gates the jack lists, jacks are
// connected exactly when the presence answer meets their channel mask, the
// output types come from RANGE and are selected with CUR, device-side
// changes, clock links, and the input kinds.
#include "uac2_fixture.h"

namespace ctltest
{
namespace
{
class Uac2Terminals : public Uac2Fixture
{
  protected:
    ITerminalInfo *Terminal(ULONG id)
    {
        return EntityAs<ITerminalInfo>(id, IID_ITerminalInfo);
    }
    std::vector<JackRecord> Jacks(ULONG id, ULONG typeIndex, NTSTATUS *status)
    {
        ULONG count = 0;
        Terminal(id)->GetJackCount(&count, typeIndex);
        std::vector<JackRecord> jacks(count ? count : 1);
        *status =
            Terminal(id)->GetJackDescriptions((ULONG)(jacks.size() * sizeof(JackRecord)), jacks.data(), typeIndex);
        jacks.resize(count);
        return jacks;
    }
    // A line input (0x0603) on clock 10 with the connector bits given.
    NTSTATUS PlugLineInput(uint16_t bmControls, const std::vector<Uac1Jack> &jacks, uint32_t present)
    {
        return PlugAndInit(
            [&](ConfigBuilder &b) {
                b.ClockSource(10).InputTerminal(4, 0x0603, 2, 10, 0x3, bmControls).OutputTerminal(6, 0x0101, 4, 10);
            },
            [&](testbed::VirtualDevice &d) { testbed::SetConnector(d, 4, jacks, present); });
    }
};

// With the connector's readable bit the jack list is read (head, then the
// whole list) and the presence asked when the terminal node takes its
// jacks; without it nothing is asked and there are no jacks.
TEST_F(Uac2Terminals, ConnectorControlGatesTheJackList)
{
    const std::vector<Uac1Jack> jacks = {Uac1Jack{0x3, 0, 4, 1, 1, 0}};
    ASSERT_EQ(PlugLineInput(0x0004, jacks, 0x3), STATUS_SUCCESS);
    EXPECT_EQ(Wires(4), (std::vector<Wire>{{0xA1, 0x01, 0x02FF, 0x0400, 9, {}},
                                           {0xA1, 0x01, 0x02FF, 0x0400, 9, {}},
                                           {0xA1, 0x01, 0x0200, 0x0400, 6, {}}}));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto got = Jacks(4, 0, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ChannelMask, 0x3u);
    EXPECT_EQ(got[0].Color, 0x00FF00u); // colour code 4
    EXPECT_EQ(got[0].IsConnected, 1u);
    EXPECT_EQ(got[0].PresenceDetection, 0u);
    TearDown();
    port.reset();

    ASSERT_EQ(PlugLineInput(0x0000, jacks, 0x3), STATUS_SUCCESS);
    EXPECT_TRUE(Wires(4).empty());
    ULONG count = 9;
    EXPECT_EQ(Terminal(4)->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    JackRecord record{};
    EXPECT_EQ(Terminal(4)->GetJackDescriptions(sizeof(record), &record, 0), STATUS_INVALID_PARAMETER);
    TearDown();
    port.reset();

    // The programmable bit alone (bit 3) is no readable connector.
    ASSERT_EQ(PlugLineInput(0x0008, jacks, 0x3), STATUS_SUCCESS);
    EXPECT_TRUE(Wires(4).empty());
}

// Connected exactly when the channel mask meets the presence mask; no jack
// is always connected, whatever its presence flags; a refused presence
// answer counts as all zero and its status is returned.
TEST_F(Uac2Terminals, PresenceDecidesEveryJack)
{
    const std::vector<Uac1Jack> jacks = {Uac1Jack{0x1, 0, 2, 1, 1, 0}, Uac1Jack{0x2, 0x1, 3, 1, 1, 0},
                                         Uac1Jack{0x4, 0, 5, 1, 1, 0}};
    ASSERT_EQ(PlugLineInput(0x0004, jacks, 0x1), STATUS_SUCCESS);
    struct Case
    {
        uint32_t present;
        bool refused;
        std::vector<ULONG> connected;
        NTSTATUS status;
    };
    for (Case c : {Case{0x1, false, {1, 0, 0}, STATUS_SUCCESS}, Case{0x6, false, {0, 1, 1}, STATUS_SUCCESS},
                   Case{0x0, false, {0, 0, 0}, STATUS_SUCCESS}, Case{0x7, true, {0, 0, 0}, STATUS_UNSUCCESSFUL}})
    {
        SCOPED_TRACE(c.present);
        testbed::SetConnector(*device, 4, jacks, c.present);
        device->ClearRules();
        if (c.refused)
        {
            RequestRule r;
            r.bmRequestType = 0xA1;
            r.bRequest = 0x01;
            r.wValue = 0x0200;
            r.wIndex = 0x0400;
            device->AddRule(r);
        }
        NTSTATUS status = STATUS_PENDING;
        auto got = Jacks(4, 0, &status);
        EXPECT_EQ(status, c.status);
        ASSERT_EQ(got.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(got[i].IsConnected, c.connected[i]) << i;
            EXPECT_EQ(got[i].PresenceDetection, 0u) << i;
        }
    }
}

// The node takes its jacks at start: a refused presence answer fails it and
// the start; a refused jack-list head fails the parse.
TEST_F(Uac2Terminals, RefusedConnectorRequestsAtStartFailTheStart)
{
    for (uint16_t wValue : {(uint16_t)0x0200, (uint16_t)0x02FF})
    {
        SCOPED_TRACE(wValue);
        EXPECT_EQ(
            PlugAndInit(
                [](ConfigBuilder &b) {
                    b.ClockSource(10).InputTerminal(4, 0x0201, 1, 10, 0x1, 0x0004).OutputTerminal(6, 0x0101, 4, 10);
                },
                [&](testbed::VirtualDevice &d) {
                    testbed::SetConnector(d, 4, {Uac1Jack{0x1, 0, 5, 1, 1, 0}}, 0x1, 1);
                    RequestRule r;
                    r.bmRequestType = 0xA1;
                    r.bRequest = 0x01;
                    r.wValue = wValue;
                    r.wIndex = 0x0400;
                    d.AddRule(r);
                }),
            STATUS_UNSUCCESSFUL);
        TearDown();
        port.reset();
    }
    // A refused head of one output type's list ends the output terminal's parse.
    PlugProfile("uac2-rich");
    RequestRule r;
    r.bmRequestType = 0xA1;
    r.bRequest = 0x01;
    r.wValue = 0x02FF;
    r.wIndex = 0x0300;
    r.skip = 2; // the second output type's head
    device->AddRule(r);
    EXPECT_EQ(Init(), STATUS_UNSUCCESSFUL);
}

// Output terminal 3 of the rich profile: the current type, the RANGE count
// and list (2 + 3 x 6 bytes), then each type selected and its jack list
// read, and the current type (speaker, the saved kind) selected last.
TEST_F(Uac2Terminals, OutputTypesReadAndSelectedAtStart)
{
    PlugProfile("uac2-rich");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    const std::vector<Wire> expected = {
        {0xA1, 0x01, 0x0800, 0x0300, 2, {}},
        {0xA1, 0x02, 0x0800, 0x0300, 2, {}},
        {0xA1, 0x02, 0x0800, 0x0300, 20, {}},
        {0x21, 0x01, 0x0800, 0x0300, 2, {0x01, 0x03}},
        {0xA1, 0x01, 0x02FF, 0x0300, 9, {}},
        {0xA1, 0x01, 0x02FF, 0x0300, 9, {}},
        {0x21, 0x01, 0x0800, 0x0300, 2, {0x02, 0x03}},
        {0xA1, 0x01, 0x02FF, 0x0300, 9, {}},
        {0xA1, 0x01, 0x02FF, 0x0300, 9, {}},
        {0x21, 0x01, 0x0800, 0x0300, 2, {0x03, 0x06}},
        {0xA1, 0x01, 0x02FF, 0x0300, 9, {}},
        {0xA1, 0x01, 0x02FF, 0x0300, 9, {}},
        {0x21, 0x01, 0x0800, 0x0300, 2, {0x01, 0x03}},
        // The current type's node asks for the presence.
        {0xA1, 0x01, 0x0200, 0x0300, 6, {}},
    };
    EXPECT_EQ(Wires(3), expected);
    ULONG count = 0;
    ULONG types[TERMINAL_MAX_TYPES] = {};
    ASSERT_EQ(Terminal(3)->GetTypeCount(&count), STATUS_SUCCESS);
    ASSERT_EQ(count, 3u);
    Terminal(3)->GetTypes(types);
    EXPECT_EQ(std::vector<ULONG>(types, types + 3),
              (std::vector<ULONG>{EndpointSpeaker, EndpointHeadphones, EndpointLine}));
    ULONG kind = 0;
    Terminal(3)->GetKind(&kind);
    EXPECT_EQ(kind, (ULONG)EndpointSpeaker);
    // Other output types follow "SetJackConnect", without a request.
    ULONG connect = 1;
    WriteSetting(u"SetJackConnect", &connect, sizeof(connect));
    device->ClearLog();
    NTSTATUS status = STATUS_PENDING;
    auto got = Jacks(3, 2, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].IsConnected, 1u);
    EXPECT_TRUE(Wires().empty());
}

// Without a connector the output terminal has one output type, the saved
// kind, and no jacks; nothing is asked of the device.
TEST_F(Uac2Terminals, OutputTerminalWithoutConnector)
{
    auto ac = [](ConfigBuilder &b) {
        b.ClockSource(10).InputTerminal(1, 0x0101, 2, 10).OutputTerminal(3, 0x0302, 1, 10, 0x0000);
    };
    ASSERT_EQ(PlugAndInit(ac), STATUS_SUCCESS);
    EXPECT_TRUE(Wires(3).empty());
    ULONG count = 0, kind = 0, jacks = 9;
    Terminal(3)->GetTypeCount(&count);
    Terminal(3)->GetKind(&kind);
    Terminal(3)->GetJackCount(&jacks, 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(kind, (ULONG)EndpointHeadphones);
    EXPECT_EQ(jacks, 0u);
    JackRecord record{};
    EXPECT_EQ(Terminal(3)->GetJackDescriptions(sizeof(record), &record, 0), STATUS_INVALID_PARAMETER);
    // A saved kind stands instead of the terminal type's.
    TearDown();
    port.reset();
    Plug(std::make_shared<testbed::VirtualDevice>(Uac2AcSpec(ac)));
    ULONG line = EndpointLine;
    WriteSetting(u"UACUnit03", &line, sizeof(line));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    Terminal(3)->GetKind(&kind);
    EXPECT_EQ(kind, (ULONG)EndpointLine);
}

// A saved output type the terminal does not offer is not taken: the
// device's current type stands; a listed one is selected on the device.
TEST_F(Uac2Terminals, SavedOutputTypeAtStart)
{
    struct Case
    {
        const char *name;
        ULONG saved;
        ULONG current;
        Bytes selected;
    };
    for (Case c : {Case{"not offered", EndpointCd, EndpointSpeaker, {0x01, 0x03}},
                   Case{"out of range", 77, EndpointSpeaker, {0x01, 0x03}},
                   Case{"offered", EndpointLine, EndpointLine, {0x03, 0x06}}})
    {
        SCOPED_TRACE(c.name);
        PlugProfile("uac2-rich");
        WriteSetting(u"UACUnit03", &c.saved, sizeof(c.saved));
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ULONG kind = 0;
        Terminal(3)->GetKind(&kind);
        EXPECT_EQ(kind, c.current);
        // The last selection of the parse is the current type.
        Bytes last;
        for (auto &w : Wires(3))
            if (w.bmRequestType == 0x21 && w.wValue == 0x0800)
                last = w.out;
        EXPECT_EQ(last, c.selected);
        TearDown();
        port.reset();
    }
}

// A change the device reports: selector 8 reads the current type, makes it
// current and saves it, also when it did not change; selector 2 reads no
// type; other selectors are refused.
TEST_F(Uac2Terminals, DeviceSideChangesOfTheOutputTerminal)
{
    PlugProfile("uac2-rich");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    AddIdleEngine();
    IUacEntity *terminal = static_cast<IUacEntity *>(Entity(3));
    EXPECT_FALSE(Saved<ULONG>(u"UACUnit03").has_value());
    ULONG node = kNone;
    EXPECT_EQ(terminal->OnControlChanged(8, 0, &node), STATUS_SUCCESS);
    EXPECT_EQ(Saved<ULONG>(u"UACUnit03"), std::optional<ULONG>(EndpointSpeaker));

    device->SetCur(3, 8, 0, {0x02, 0x03}); // the device switched to headphones
    EXPECT_EQ(terminal->OnControlChanged(8, 0, &node), STATUS_SUCCESS);
    EXPECT_EQ(Saved<ULONG>(u"UACUnit03"), std::optional<ULONG>(EndpointHeadphones));
    ULONG kind = 0;
    Terminal(3)->GetKind(&kind);
    EXPECT_EQ(kind, (ULONG)EndpointHeadphones);
    // The output select node reports the new type.
    EXPECT_EQ(NodeAs<IOutputSelector>(14, IID_IOutputSelector)->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, (ULONG)EndpointHeadphones);

    // A streaming type reported after a change is no special kind.
    device->SetCur(3, 8, 0, {0x01, 0x01});
    EXPECT_EQ(terminal->OnControlChanged(8, 0, &node), STATUS_SUCCESS);
    EXPECT_EQ(Saved<ULONG>(u"UACUnit03"), std::optional<ULONG>(EndpointSpeaker));

    device->ClearLog();
    EXPECT_EQ(terminal->OnControlChanged(2, 0, &node), STATUS_SUCCESS);
    for (auto &w : Wires(3))
        EXPECT_FALSE(w.bmRequestType == 0xA1 && w.wValue == 0x0800);
    EXPECT_EQ(terminal->OnControlChanged(3, 0, &node), STATUS_UNSUCCESSFUL);

    // A refused read returns its status and changes nothing.
    RequestRule r;
    r.bmRequestType = 0xA1;
    r.bRequest = 0x01;
    r.wValue = 0x0800;
    r.wIndex = 0x0300;
    device->AddRule(r);
    device->SetCur(3, 8, 0, {0x03, 0x06});
    EXPECT_FALSE(NT_SUCCESS(terminal->OnControlChanged(8, 0, &node)));
    EXPECT_EQ(Saved<ULONG>(u"UACUnit03"), std::optional<ULONG>(EndpointSpeaker));
}

// The input terminal answers only a connector change of the whole
// terminal, naming its node after refreshing its jacks.
TEST_F(Uac2Terminals, DeviceSideChangesOfAnInputTerminal)
{
    PlugProfile("uac2-rich");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    IUacEntity *terminal = static_cast<IUacEntity *>(Entity(4));
    testbed::SetConnector(*device, 4, {Uac1Jack{0x1, 0, 5, 1, 2, 0}}, 0x1, 1); // plugged in
    device->ClearLog();
    ULONG node = kNone;
    EXPECT_EQ(terminal->OnControlChanged(2, 0, &node), STATUS_SUCCESS);
    EXPECT_EQ(node, 15u);
    EXPECT_EQ(Wires(4), (std::vector<Wire>{{0xA1, 0x01, 0x0200, 0x0400, 6, {}}}));
    ITerminalInfo *info = NodeAs<ITerminalInfo>(15, IID_ITerminalInfo);
    JackRecord record{};
    ASSERT_EQ(info->GetJackDescriptions(sizeof(record), &record, 0), STATUS_SUCCESS);
    EXPECT_EQ(record.IsConnected, 1u);
    for (auto [selector, channel] : {std::pair<ULONG, ULONG>{2, 1}, {8, 0}, {1, 0}})
    {
        node = kNone;
        EXPECT_EQ(terminal->OnControlChanged(selector, channel, &node), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(node, kNone);
    }
}

// Clock links: byte 7 of an input terminal, byte 8 of an output terminal;
// a descriptor too short for it has none.
TEST_F(Uac2Terminals, ClockLinks)
{
    ASSERT_EQ(PlugAndInit(
                  [](ConfigBuilder &b) {
                      b.ClockSource(10)
                          .ClockSource(11)
                          .InputTerminal(1, 0x0101, 2, 11)
                          .OutputTerminal(3, 0x0301, 1, 10)
                          .Raw({7, 0x24, 2, 4, 0x01, 0x02, 0})     // input terminal cut before bCSourceID
                          .Raw({8, 0x24, 3, 6, 0x01, 0x03, 0, 4}); // output terminal cut before bCSourceID
                  },
                  [](testbed::VirtualDevice &d) { d.SetClockRates(11, {96000}); }),
              STATUS_SUCCESS);
    struct Case
    {
        ULONG terminal;
        NTSTATUS status;
        ULONG clock;
    };
    for (Case c : {Case{1, STATUS_SUCCESS, 11}, Case{3, STATUS_SUCCESS, 10}, Case{4, STATUS_INVALID_PARAMETER, 0},
                   Case{6, STATUS_INVALID_PARAMETER, 0}})
    {
        SCOPED_TRACE(c.terminal);
        ITerminalClockLink *link = EntityAs<ITerminalClockLink>(c.terminal, IID_ITerminalClockLink);
        ASSERT_NE(link, nullptr);
        ULONG clock = 0;
        EXPECT_EQ(link->GetClockSourceId(&clock), c.status);
        EXPECT_EQ(clock, c.clock);
    }
    EXPECT_EQ(EntityAs<ITerminalClockLink>(10, IID_ITerminalClockLink), nullptr);
}

// The input kind of each terminal type.
TEST_F(Uac2Terminals, InputKinds)
{
    const std::vector<std::pair<uint16_t, ULONG>> table = {
        {0x0101, EndpointStream},       {0x0201, EndpointMic},     {0x0206, EndpointMic},
        {0x0401, EndpointHandset},      {0x0402, EndpointHandset}, {0x0403, EndpointSpeakerphone},
        {0x0405, EndpointSpeakerphone}, {0x0603, EndpointLine},    {0x0605, EndpointSpdif},
        {0x0601, EndpointAux},          {0x0302, EndpointAux},     {0x0710, EndpointAux},
    };
    ASSERT_EQ(PlugAndInit([&](ConfigBuilder &b) {
                  b.ClockSource(10);
                  uint8_t id = 20;
                  for (auto &[type, kind] : table)
                      b.InputTerminal(id++, type, 1, 10);
              }),
              STATUS_SUCCESS);
    uint8_t id = 20;
    for (auto &[type, kind] : table)
    {
        SCOPED_TRACE(type);
        ULONG got = 99;
        EXPECT_EQ(Terminal(id)->GetKind(&got), STATUS_SUCCESS);
        EXPECT_EQ(got, kind);
        EXPECT_EQ(Terminal(id)->SelectType(kind), STATUS_SUCCESS);
        ++id;
    }
}
} // namespace
} // namespace ctltest
