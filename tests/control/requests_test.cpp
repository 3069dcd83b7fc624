// Class and vendor requests of the UAC1 units on the wire: what each control
// kind sends (request type, code, wValue, wIndex, length, data) as the audio
// class lays it out, channel addressing, the vendor control map, and replies
// that are short or refused.
#include "fixture.h"

namespace ctltest
{
namespace
{
using testbed::ConfigBuilder;
using testbed::RequestRule;

class Uac1Requests : public DeviceFixture
{
  protected:
    std::vector<Wire> Wires()
    {
        std::vector<Wire> v;
        for (auto &e : AcRequests())
            v.push_back({e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue, e.setup.wIndex, e.setup.wLength,
                         e.out});
        return v;
    }
    template <class I> I *EntityAs(ULONG id, REFIID iid)
    {
        IUacUnit *unit = nullptr;
        if (!NT_SUCCESS(Family()->FindFamilyUnit(id, &unit)))
            return nullptr;
        I *p = nullptr;
        if (!NT_SUCCESS(unit->QueryInterface(iid, reinterpret_cast<PVOID *>(&p))))
            return nullptr;
        p->Release();
        return p;
    }
};

constexpr LONG dB = 65536;

// Every control kind of feature unit 2 (interface 0, so wIndex 0x0200):
// wValue = selector << 8 | channel; volume 2 bytes in 1/256 dB, tone 1 byte
// in 1/4 dB; vendor selectors with the vendor request type.
TEST_F(Uac1Requests, EachControlKindOnTheWire)
{
    PlugRich();
    device->SetCur(2, 5, 0, {0x08}); // treble +2 dB on the device
    ASSERT_EQ(Init(), STATUS_SUCCESS);

    struct Case
    {
        const char *name;
        std::function<NTSTATUS()> action;
        Wire wire;
    };
    const std::vector<Case> cases = {
        {"mute set", [&] { return NodeAs<IBooleanControl>(1, IID_IBooleanControl)->SetValue(0, 1); },
         {0x21, 0x01, 0x0100, 0x0200, 1, {0x01}}},
        {"volume set channel 2 to -6 dB", [&] { return NodeAs<ILevelControl>(2, IID_ILevelControl)->SetValue(1, -6 * dB); },
         {0x21, 0x01, 0x0202, 0x0200, 2, {0x00, 0xFA}}},
        {"volume set minus infinity",
         [&] { return NodeAs<ILevelControl>(2, IID_ILevelControl)->SetValue(0, LEVEL_MINUS_INFINITY); },
         {0x21, 0x01, 0x0201, 0x0200, 2, {0x00, 0x80}}},
        {"bass set -1 dB", [&] { return NodeAs<ILevelControl>(3, IID_ILevelControl)->SetValue(0, -dB); },
         {0x21, 0x01, 0x0300, 0x0200, 1, {0xFC}}},
        {"mid set +3 dB", [&] { return NodeAs<ILevelControl>(4, IID_ILevelControl)->SetValue(0, 3 * dB); },
         {0x21, 0x01, 0x0400, 0x0200, 1, {0x0C}}},
        {"treble read", [&] { return Node(5)->RefreshFromDevice(); }, {0xA1, 0x81, 0x0500, 0x0200, 1, {}}},
        {"automatic gain set", [&] { return NodeAs<IBooleanControl>(6, IID_IBooleanControl)->SetValue(0, 1); },
         {0x21, 0x01, 0x0700, 0x0200, 1, {0x01}}},
        {"loudness read", [&] { return Node(7)->RefreshFromDevice(); }, {0xA1, 0x81, 0x0A00, 0x0200, 1, {}}},
        {"vendor 139 read", [&] { return Node(8)->RefreshFromDevice(); }, {0xC1, 0x81, 0x8B00, 0x0200, 1, {}}},
        {"vendor 140 set", [&] { return NodeAs<IVendorNode>(9, IID_IVendorNode)->SetState(0); },
         {0x41, 0x01, 0x8C00, 0x0200, 1, {0x00}}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        device->ClearLog();
        EXPECT_EQ(c.action(), STATUS_SUCCESS);
        EXPECT_EQ(Wires(), std::vector<Wire>{c.wire});
    }
    // What came back: 0x08 quarter dB is 2 dB; the vendor byte as the device holds it.
    LONG treble = 0;
    EXPECT_EQ(NodeAs<ILevelControl>(5, IID_ILevelControl)->GetValue(0, &treble), STATUS_SUCCESS);
    EXPECT_EQ(treble, 2 * dB);
    LONG volume = 0;
    NodeAs<ILevelControl>(2, IID_ILevelControl)->GetValue(0, &volume);
    EXPECT_EQ(volume, LEVEL_MINUS_INFINITY);
    EXPECT_EQ(device->GetCur(2, 2, 2), (Bytes{0x00, 0xFA}));
    EXPECT_EQ((model->vendorControls[{2, 0x8C00}]), 0);
}

// A level's range is read on the first channel that has it, without the
// channel exchange: MAX, MIN, RES in that order, then the values.
TEST_F(Uac1Requests, LevelRangeReadInOrderAndScaled)
{
    PlugRich();
    device->SetRange(2, 2, 1, {-96 * 256, 6 * 256, 128});
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    std::vector<uint8_t> codes;
    for (auto &e : AcRequests())
        if (e.setup.wIndex == 0x0200 && (e.setup.wValue >> 8) == 2 && e.setup.bRequest >= 0x82)
        {
            codes.push_back(e.setup.bRequest);
            EXPECT_EQ(e.setup.wValue, 0x0201);
            EXPECT_EQ(e.setup.wLength, 2);
        }
    EXPECT_EQ(codes, (std::vector<uint8_t>{0x83, 0x82, 0x84}));
    LONG max = 0, min = 0, step = 0;
    ASSERT_EQ(NodeAs<ILevelControl>(2, IID_ILevelControl)->GetRange(&max, &min, &step), STATUS_SUCCESS);
    EXPECT_EQ(max, 6 * dB);
    EXPECT_EQ(min, -96 * dB);
    EXPECT_EQ(step, dB / 2);
}

// Which channel a channelIndex reaches, per layout of bmaControls.
TEST_F(Uac1Requests, ChannelAddressingTable)
{
    Plug(std::make_shared<testbed::VirtualDevice>([] {
        auto spec = testbed::Uac1RichDefinition();
        ConfigBuilder b(1);
        b.AudioControl(0)
            .Header()
            .InputTerminal(1, 0x0101, 8)
            .FeatureUnit(2, 1, {0x01, 0x00, 0x00})                      // mute on the master only
            .FeatureUnit(3, 1, {0x00, 0x01, 0x01})                      // mute on channels 1 and 2
            .FeatureUnit(4, 1, {0x01, 0x02, 0x00})                      // volume on channel 1 only
            .FeatureUnit(5, 1, {0x01, 2, 2, 2, 2, 2, 2, 2, 2}, 1, 7); // volume on 8 channels, iFeature 7
        spec.descriptors.configuration = b.Build();
        return spec;
    }()));
    ASSERT_EQ(Init(), STATUS_SUCCESS);

    struct Case
    {
        ULONG unit, selector, index;
        ULONG count;
        uint16_t wValue; // 0: refused without a request
    };
    const std::vector<Case> cases = {
        {2, 1, 0, 1, 0x0100}, {2, 1, 1, 1, 0},      {3, 1, 0, 2, 0x0101}, {3, 1, 1, 2, 0x0102},
        {4, 2, 0, 1, 0x0201}, {5, 2, 0, 8, 0x0201}, {5, 2, 3, 8, 0x0204}, {5, 2, 4, 8, 0x0207},
        {5, 2, 5, 8, 0x0208}, {5, 2, 6, 8, 0x0205}, {5, 2, 7, 8, 0x0206}, {5, 2, 8, 8, 0},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "unit " << c.unit << " selector " << c.selector << " index " << c.index);
        auto *levels = EntityAs<IUnitLevelRequests>(c.unit, IID_IUnitLevelRequests);
        auto *booleans = EntityAs<IUnitBooleanRequests>(c.unit, IID_IUnitBooleanRequests);
        ASSERT_TRUE(levels && booleans);
        ULONG count = 0;
        EXPECT_EQ(booleans->GetChannelCount(c.selector, &count), STATUS_SUCCESS);
        EXPECT_EQ(count, c.count);
        device->ClearLog();
        NTSTATUS status;
        if (c.selector == 1)
        {
            UCHAR v = 0;
            status = booleans->GetBoolean(c.selector, c.index, &v);
        }
        else
        {
            LONG v = 0;
            status = levels->GetLevel(c.selector, c.index, &v);
        }
        auto wires = Wires();
        if (c.wValue)
        {
            EXPECT_EQ(status, STATUS_SUCCESS);
            ASSERT_EQ(wires.size(), 1u);
            EXPECT_EQ(wires[0].wValue, c.wValue);
            EXPECT_EQ(wires[0].wIndex, (uint16_t)(c.unit << 8));
        }
        else
        {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_TRUE(wires.empty());
        }
    }
    // A control no channel has: count 0 and a failure, no request.
    auto *booleans = EntityAs<IUnitBooleanRequests>(2, IID_IUnitBooleanRequests);
    ULONG count = 7;
    device->ClearLog();
    EXPECT_EQ(booleans->GetChannelCount(10, &count), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count, 0u);
    UCHAR v = 0;
    EXPECT_EQ(booleans->GetBoolean(10, 0, &v), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Wires().empty());
    // The 8-channel range is read on channel 1.
    LONG max, min, step;
    device->ClearLog();
    EXPECT_EQ(EntityAs<IUnitLevelRequests>(5, IID_IUnitLevelRequests)->GetLevelRange(2, &max, &min, &step),
              STATUS_SUCCESS);
    for (auto &w : Wires())
        EXPECT_EQ(w.wValue, 0x0201);
}

// The vendor control map decides which vendor nodes exist; a map the device
// gives short, small or odd yields none and never a read past what arrived.
TEST_F(Uac1Requests, VendorControlMapTable)
{
    struct Case
    {
        const char *name;
        Bytes memory;
        std::optional<size_t> shortTo; // the block read answers only so many bytes
        bool stallLength;
        ULONG vendorNodes;
        uint16_t firstVendorWValue;
    };
    Bytes overstated = testbed::VendorControlMap({0x0C00});
    overstated[16] = 200; // the block claims more than it holds
    Bytes tiny = testbed::VendorControlMap({});
    const std::vector<Case> cases = {
        {"master 139 and 140", testbed::VendorControlMap({0x0C00, 0, 0}), std::nullopt, false, 2, 0x8B00},
        {"139 on channel 1 only", testbed::VendorControlMap({0x0000, 0x0400}), std::nullopt, false, 1, 0x8B01},
        {"entry size 1", testbed::VendorControlMap({0x0C00, 0x0C00}, 1), std::nullopt, false, 0, 0},
        {"length field larger than the block", overstated, std::nullopt, false, 2, 0x8B00},
        {"header only", tiny, std::nullopt, false, 0, 0},
        {"block read cut inside the header", testbed::VendorControlMap({0x0C00}), 18, false, 0, 0},
        {"length read refused", testbed::VendorControlMap({0x0C00}), std::nullopt, true, 0, 0},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        PlugRich();
        device->SetMemory(2, c.memory);
        model->vendorControls[{2, 0x8B01}] = 0;
        if (c.shortTo)
        {
            RequestRule r;
            r.bmRequestType = 0xA1;
            r.bRequest = 0x85;
            r.wValue = 0x0000;
            r.action = RequestRule::Action::Short;
            r.length = *c.shortTo;
            device->AddRule(r);
        }
        if (c.stallLength)
        {
            RequestRule r;
            r.bmRequestType = 0xA1;
            r.bRequest = 0x85;
            r.wValue = 0x0010;
            device->AddRule(r);
        }
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ULONG vendors = 0;
        for (auto &n : Nodes())
            vendors += n.type == UacNodeVendor;
        EXPECT_EQ(vendors, c.vendorNodes);
        if (c.vendorNodes)
        {
            device->ClearLog();
            EXPECT_EQ(Node(8)->RefreshFromDevice(), STATUS_SUCCESS);
            auto wires = Wires();
            ASSERT_EQ(wires.size(), 1u);
            EXPECT_EQ(wires[0].wValue, c.firstVendorWValue);
            EXPECT_EQ(wires[0].bmRequestType, 0xC1);
        }
        TearDown();
        port.reset();
    }
}

// A short or refused reply leaves every cached value as it was.
TEST_F(Uac1Requests, ShortOrRefusedRepliesKeepTheCache)
{
    PlugRich();
    device->SetCur(2, 1, 0, {0x01});
    device->SetCur(2, 2, 1, {0x00, 0xF6}); // -10 dB
    device->SetCur(9, 0, 0, {0x02});
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    auto *mute = NodeAs<IBooleanControl>(1, IID_IBooleanControl);
    auto *volume = NodeAs<ILevelControl>(2, IID_ILevelControl);
    auto *selector = NodeAs<ISelectorControl>(20, IID_ISelectorControl);
    UCHAR m = 0;
    LONG v = 0;
    ULONG p = 0;
    mute->GetValue(0, &m);
    volume->GetValue(0, &v);
    selector->GetPosition(&p);
    ASSERT_EQ(m, 1);
    ASSERT_EQ(v, -10 * dB);
    ASSERT_EQ(p, 2u);
    // The device changes its values, then answers short or not at all.
    device->SetCur(2, 1, 0, {0x00});
    device->SetCur(2, 2, 1, {0x00, 0xEC});
    device->SetCur(9, 0, 0, {0x01});
    struct Case
    {
        uint16_t wValue;
        uint16_t wIndex;
        RequestRule::Action action;
        size_t length;
        ULONG node;
    };
    for (Case c : {Case{0x0100, 0x0200, RequestRule::Action::Short, 0, 1},
                   Case{0x0201, 0x0200, RequestRule::Action::Short, 1, 2},
                   Case{0x0201, 0x0200, RequestRule::Action::Stall, 0, 2},
                   Case{0x0000, 0x0900, RequestRule::Action::Stall, 0, 20},
                   Case{0x0000, 0x0900, RequestRule::Action::Short, 0, 20}})
    {
        device->ClearRules();
        RequestRule r;
        r.bmRequestType = 0xA1;
        r.bRequest = 0x81;
        r.wValue = c.wValue;
        r.wIndex = c.wIndex;
        r.action = c.action;
        r.length = c.length;
        device->AddRule(r);
        EXPECT_NE(Node(c.node)->RefreshFromDevice(), STATUS_SUCCESS) << c.node;
    }
    mute->GetValue(0, &m);
    volume->GetValue(0, &v);
    selector->GetPosition(&p);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(v, -10 * dB);
    EXPECT_EQ(p, 2u);
    // Answered in full, the refresh takes the device's values.
    device->ClearRules();
    EXPECT_EQ(Node(1)->RefreshFromDevice(), STATUS_SUCCESS);
    EXPECT_EQ(Node(2)->RefreshFromDevice(), STATUS_SUCCESS);
    EXPECT_EQ(Node(20)->RefreshFromDevice(), STATUS_SUCCESS);
    mute->GetValue(0, &m);
    volume->GetValue(0, &v);
    selector->GetPosition(&p);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(v, -20 * dB);
    EXPECT_EQ(p, 1u);
}
} // namespace
} // namespace ctltest
