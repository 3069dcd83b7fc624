// The topology filter's KS properties and control-change events, sent by the
// host through the port class: basic support at every size, level and on/off
// values per channel, selectors, output types, vendor nodes with their value
// lists, jacks and terminal records, the driver version, and the events from
// private SETs and from the device's AudioHal notifications.
#include "topo_fixture.h"

#include <functional>

namespace topotest
{
namespace
{
// Control ids of the fixture's device (the index in its control list).
enum : ULONG
{
    kStreamIn = 0,
    kMute = 1,
    kVolume = 2,
    kTreble = 3,
    kSpeaker = 4,
    kMic = 5,
    kGainPad = 6,
    kAgc = 7,
    kSelector = 8,
    kStreamOut = 9,
    kOutputSelect = 10,
    kVendorSwitch = 11,
    kVendor = 12,
    kPlainSelector = 13,
    kExtension = 14,
    kRanged = 15,
    kCapture = 16,
    kLoudness = 17,
};

const GUID kVendorName = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

class Properties : public Topology
{
  protected:
    Boolean *mute;
    Level *volume, *treble, *gainPad;
    Boolean *agc, *vendorSwitch, *loudness;
    Selector *selector;
    OutputSelect *outputSelect;
    Vendor *vendor;
    Terminal *speaker, *mic;

    void SetUp() override
    {
        Add<Terminal>(kStreamIn, false, EndpointStream);
        mute = Add<Boolean>(kMute, UacNodeMute, std::vector<ULONG>{kVolume});
        volume = Add<Level>(kVolume, UacNodeVolume, std::vector<ULONG>{kTreble});
        treble = Add<Level>(kTreble, UacNodeTreble, std::vector<ULONG>{kStreamIn}, 1);
        speaker = Add<Terminal>(kSpeaker, true, EndpointSpeaker, std::vector<ULONG>{kOutputSelect});
        mic = Add<Terminal>(kMic, false, EndpointMic);
        gainPad = Add<Level>(kGainPad, UacNodeInputGainPad, std::vector<ULONG>{kMic}, 1);
        agc = Add<Boolean>(kAgc, UacNodeAgc, std::vector<ULONG>{kGainPad}, 1);
        selector = Add<Selector>(kSelector, std::vector<ULONG>{kAgc, kStreamIn});
        Add<Terminal>(kStreamOut, true, EndpointStream, std::vector<ULONG>{kSelector});
        outputSelect = Add<OutputSelect>(kOutputSelect, std::vector<ULONG>{kMute}, std::vector<ULONG>{1, 2, 3});
        vendorSwitch = Add<Boolean>(kVendorSwitch, UacNodeVendorSwitch, std::vector<ULONG>{kStreamIn}, 1);
        vendor = Add<Vendor>(kVendor, std::vector<ULONG>{kStreamIn}, kVendorName);
        Add<Selector>(kPlainSelector, std::vector<ULONG>{kStreamIn});
        Add<Unit>(kExtension, 20, std::vector<ULONG>{kStreamIn});
        Add<Unit>(kRanged, 17, std::vector<ULONG>{kStreamIn});
        Add<Unit>(kCapture, 15, std::vector<ULONG>{kStreamIn});
        loudness = Add<Boolean>(kLoudness, UacNodeLoudness, std::vector<ULONG>{kStreamIn}, 1);

        JackRecord a{0x3, 0x00FF0000, eConnType3Point5mm, eGeoLocFront, eGenLocPrimaryBox, ePortConnJack, 0, 1, 1};
        JackRecord b{0x4, 0x0000FF00, eConnTypeRCA, eGeoLocRear, eGenLocSeparate, ePortConnJack, 1, 0, 1};
        speaker->jacks = {a, b};
        speaker->record.m_ulCaps = 0x1234;
        speaker->record.m_ulCaps2 = 0x56;
        speaker->record.m_ulEndpointFlags = 0x2;
        volume->values = {-6 * 65536, -12 * 65536};
        volume->maximum = 6 * 65536;
        volume->minimum = -60 * 65536;
        volume->step = 65536 / 4;
        gainPad->maximum = 20 * 65536;
        gainPad->minimum = 0;
        gainPad->step = 10 * 65536;
        vendor->values = {0x11, 0x22};
        vendor->state = 0x5A;
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    ULONG N(ULONG id)
    {
        return NodeIndexOf(id);
    }

    // A request straight to a handler of the filter's tables, with a value
    // buffer full of a poison byte: what the handler leaves is visible.
    NTSTATUS Direct(const PCAUTOMATION_TABLE &table, const GUID &set, ULONG id, ULONG node, ULONG verb,
                    std::vector<uint8_t> instance, std::vector<uint8_t> *value, ULONG *valueSize)
    {
        const PCPROPERTY_ITEM *item = nullptr;
        for (ULONG i = 0; i < table.PropertyCount; ++i)
            if (*table.Properties[i].Set == set && table.Properties[i].Id == id)
                item = &table.Properties[i];
        EXPECT_NE(item, nullptr);
        if (!item)
            return STATUS_NOT_FOUND;
        PMINIPORTTOPOLOGY miniport = nullptr;
        StartedMiniport()->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID *>(&miniport));
        PCPROPERTY_REQUEST r{};
        r.MajorTarget = miniport;
        r.Node = node;
        r.PropertyItem = item;
        r.Verb = verb;
        r.InstanceSize = (ULONG)instance.size();
        r.Instance = instance.empty() ? nullptr : instance.data();
        r.ValueSize = (ULONG)value->size();
        r.Value = value->empty() ? nullptr : value->data();
        NTSTATUS status = item->Handler(&r);
        *valueSize = r.ValueSize;
        miniport->Release();
        return status;
    }
};

template <class T> T At(const uint8_t *p, size_t offset)
{
    T v;
    memcpy(&v, p + offset, sizeof v);
    return v;
}

// ---------------------------------------------------------------------------
// Basic support
// ---------------------------------------------------------------------------
TEST_F(Properties, BasicSupportAnswersInThreeSizesWithTheMembersOfEachWorker)
{
    // Expected members, written by hand from the KS layouts.
    struct Member
    {
        std::vector<ULONG> words; // header then members, as ULONGs
    };
    auto stepped = [](ULONG channels, LONG step, LONG mn, LONG mx) {
        std::vector<ULONG> w = {2, 16, channels, 2};
        for (ULONG i = 0; i < channels; ++i)
            w.insert(w.end(), {(ULONG)step, 0, (ULONG)mn, (ULONG)mx});
        return w;
    };
    auto valueMember = [](const GUID &g) {
        std::vector<ULONG> w = {3, 24, 1, 0, 24};
        ULONG gw[4];
        memcpy(gw, &g, 16);
        w.insert(w.end(), gw, gw + 4);
        w.push_back(0);
        return w;
    };
    std::vector<ULONG> padMember = {3, 36, 1, 0, 36};
    {
        ULONG gw[4];
        memcpy(gw, &NODEFUNC_INPUT_GAIN_PAD, 16);
        padMember.insert(padMember.end(), gw, gw + 4);
        padMember.insert(padMember.end(), {12, (ULONG)(20 * 65536), 0, (ULONG)(10 * 65536)});
    }
    struct Row
    {
        const char *what;
        GUID set;
        ULONG id;
        ULONG node; // or the pin for filter properties
        bool pin;
        ULONG access;
        ULONG valueType; // ULONG(-1): no type set
        ULONG full;
        std::vector<ULONG> members; // empty: the description alone
    };
    const Row rows[] = {
        {"volume", KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, N(kVolume), false, 0x203, VT_I4, 88,
         stepped(2, 65536 / 4, -60 * 65536, 6 * 65536)},
        {"treble", KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, N(kTreble), false, 0x203, VT_I4, 72,
         stepped(1, 65536 / 2, -96 * 65536, 0)},
        {"mute", KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, N(kMute), false, 0x203, VT_BOOL, 88, stepped(2, 1, 0, 1)},
        {"agc", KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, N(kAgc), false, 0x203, VT_BOOL, 72, stepped(1, 1, 0, 1)},
        {"gain pad", KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kGainPad), false, 0x203, VT_I4, 92, padMember},
        {"vendor switch",
         KSPROPSETID_Audio,
         KSPROPERTY_AUDIO_DEV_SPECIFIC,
         N(kVendorSwitch),
         false,
         0x203,
         VT_BOOL,
         40,
         {}},
        {"plain selector",
         KSPROPSETID_Audio,
         KSPROPERTY_AUDIO_DEV_SPECIFIC,
         N(kPlainSelector),
         false,
         0x202,
         VT_UI4,
         64,
         {1, 8, 1, 0, 0, 0xFFFFFFFF}},
        {"output select", KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kOutputSelect), false, 0x202, VT_I4, 80,
         valueMember(NODEFUNC_OUTPUT_SELECT)},
        {"vendor node", KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kVendor), false, 0x202, VT_BOOL, 80,
         valueMember(PROPSETID_VendorNode)},
        {"jack", KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 2, true, 0x201, ULONG(-1), 40, {}},
        {"terminal record", PROPSETID_PinTerminal, PINTERMINAL_RECORD, 0, true, 0x201, ULONG(-1), 40, {}},
    };
    for (const Row &row : rows)
    {
        std::vector<ULONG> sizes = {0, 3, 4, 39, 40, row.full - 1, row.full, row.full + 8};
        for (ULONG size : sizes)
        {
            SCOPED_TRACE(std::string(row.what) + " size " + std::to_string(size));
            std::vector<uint8_t> v(size + 1, 0xEE);
            host::KsResult r =
                row.pin
                    ? Pin(row.set, row.id, row.node, KSPROPERTY_TYPE_BASICSUPPORT, size ? v.data() : nullptr, size)
                    : Node(row.set, row.id, row.node, KSPROPERTY_TYPE_BASICSUPPORT, size ? v.data() : nullptr, size);
            if (size < 4)
            {
                EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
                EXPECT_EQ(r.information, row.pin ? 0u : row.full);
                continue;
            }
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            if (size < 40)
            {
                EXPECT_EQ(r.information, 4u);
                EXPECT_EQ(At<ULONG>(v.data(), 0), row.access);
                continue;
            }
            bool withMembers = !row.members.empty() && size >= row.full;
            EXPECT_EQ(r.information, withMembers ? row.full : 40u);
            KSPROPERTY_DESCRIPTION d = At<KSPROPERTY_DESCRIPTION>(v.data(), 0);
            EXPECT_EQ(d.AccessFlags, row.access);
            EXPECT_EQ(d.DescriptionSize, row.full);
            if (row.valueType == ULONG(-1))
            {
                EXPECT_EQ(d.PropTypeSet.Set, GUID{});
                EXPECT_EQ(d.PropTypeSet.Id, 0u);
            }
            else
            {
                EXPECT_EQ(d.PropTypeSet.Set, KSPROPTYPESETID_General);
                EXPECT_EQ(d.PropTypeSet.Id, row.valueType);
            }
            EXPECT_EQ(d.PropTypeSet.Flags, 0u);
            EXPECT_EQ(d.MembersListCount, withMembers ? 1u : 0u);
            EXPECT_EQ(d.Reserved, 0u);
            if (withMembers)
            {
                ASSERT_EQ(40 + row.members.size() * 4, row.full);
                for (size_t i = 0; i < row.members.size(); ++i)
                    EXPECT_EQ(At<ULONG>(v.data(), 40 + 4 * i), row.members[i]) << "member word " << i;
            }
        }
    }
}

// Every property of every node and pin answers GET and BASICSUPPORT at every
// size from 0 upward without reading or writing past the buffers, and a
// success never answers more than the buffer holds.
TEST_F(Properties, EveryPropertyAnswersAtEverySize)
{
    PMINIPORTTOPOLOGY m = nullptr;
    ASSERT_EQ(StartedMiniport()->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID *>(&m)), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(m->GetDescription(&d), STATUS_SUCCESS);
    m->Release();
    auto sweep = [&](const PCAUTOMATION_TABLE *t, ULONG node, bool filterTable) {
        if (!t)
            return;
        for (ULONG i = 0; i < t->PropertyCount; ++i)
        {
            const PCPROPERTY_ITEM &item = t->Properties[i];
            for (ULONG verb : {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_BASICSUPPORT})
            {
                ULONG targets = filterTable ? d->PinCount + 1 : 1;
                for (ULONG target = 0; target < targets; ++target)
                    for (ULONG size = 0; size <= 100; ++size)
                    {
                        std::vector<uint8_t> v(size);
                        host::KsResult r = filterTable
                                               ? Pin(*item.Set, item.Id, target, verb, size ? v.data() : nullptr, size)
                                               : Node(*item.Set, item.Id, node, verb, size ? v.data() : nullptr, size);
                        if (NT_SUCCESS(r.status) && r.status != STATUS_BUFFER_OVERFLOW)
                            EXPECT_LE(r.information, size) << "node " << node << " id " << item.Id << " verb " << verb;
                    }
            }
        }
    };
    for (ULONG n = 0; n < d->NodeCount; ++n)
        sweep(d->Nodes[n].AutomationTable, n, false);
    sweep(d->AutomationTable, 0, true);
}

// ---------------------------------------------------------------------------
// Levels and on/off values
// ---------------------------------------------------------------------------
TEST_F(Properties, LevelsAndSwitchesReadAndSetPerChannel)
{
    LONG v = 0;
    ASSERT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, N(kVolume), KSPROPERTY_TYPE_GET, &v, 4, 1).status,
              STATUS_SUCCESS);
    EXPECT_EQ(v, -12 * 65536);
    v = -3 * 65536;
    ASSERT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, N(kVolume), KSPROPERTY_TYPE_SET, &v, 4, 0).status,
              STATUS_SUCCESS);
    EXPECT_EQ(volume->values, (std::vector<LONG>{-3 * 65536, -12 * 65536}));

    // Bad requests change nothing.
    struct Bad
    {
        const char *what;
        GUID set;
        ULONG id;
        ULONG node;
        LONG channel;
        ULONG bytes;
        ULONG verb;
        NTSTATUS status;
    };
    const Bad bad[] = {
        {"channel past the last", KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, N(kVolume), 2, 4,
         KSPROPERTY_TYPE_SET, STATUS_INVALID_PARAMETER},
        {"short value", KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, N(kVolume), 0, 3, KSPROPERTY_TYPE_SET,
         STATUS_INVALID_PARAMETER},
        {"short value get", KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, N(kVolume), 0, 2, KSPROPERTY_TYPE_GET,
         STATUS_INVALID_PARAMETER},
        {"bass on a treble node", KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, N(kTreble), 0, 4, KSPROPERTY_TYPE_SET,
         STATUS_INVALID_PARAMETER},
        {"unknown node", KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 99, 0, 4, KSPROPERTY_TYPE_SET,
         STATUS_INVALID_PARAMETER},
        {"mute channel past the last", KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, N(kMute), 2, 4, KSPROPERTY_TYPE_SET,
         STATUS_INVALID_PARAMETER},
        {"volume property on a mute node", KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, N(kMute), 0, 4,
         KSPROPERTY_TYPE_SET, STATUS_NOT_FOUND},
        {"private notify get", PROPSETID_DriverPrivate, DRIVERPRIVATE_LEVEL_NOTIFY, N(kVolume), 0, 4,
         KSPROPERTY_TYPE_GET, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Bad &b : bad)
    {
        SCOPED_TRACE(b.what);
        LONG value = 5 * 65536;
        EXPECT_EQ(Node(b.set, b.id, b.node, b.verb, &value, b.bytes, b.channel).status, b.status);
    }
    EXPECT_EQ(volume->sets, 1);
    EXPECT_EQ(treble->sets, 0);
    EXPECT_EQ(mute->sets, 0);

    // The treble node answers its own band.
    v = 2 * 65536;
    EXPECT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, N(kTreble), KSPROPERTY_TYPE_SET, &v, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(treble->values[0], 2 * 65536);

    // Any non-zero value turns a switch on; channel 1 is its own.
    ULONG on = 5;
    ASSERT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, N(kMute), KSPROPERTY_TYPE_SET, &on, 4, 1).status,
              STATUS_SUCCESS);
    EXPECT_EQ(mute->values, (std::vector<UCHAR>{0, 1}));
    ULONG read = 0xFFFFFFFF;
    ASSERT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, N(kMute), KSPROPERTY_TYPE_GET, &read, 4, 1).status,
              STATUS_SUCCESS);
    EXPECT_EQ(read, 1u);
    on = 0x100; // only the low byte would be 0: still "on"
    ASSERT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, N(kLoudness), KSPROPERTY_TYPE_SET, &on, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(loudness->values[0], 1);

    // Switch nodes always use channel 0, whatever the instance says.
    on = 1;
    ASSERT_EQ(
        Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kVendorSwitch), KSPROPERTY_TYPE_SET, &on, 4, 7).status,
        STATUS_SUCCESS);
    EXPECT_EQ(vendorSwitch->values[0], 1);
    // The gain pad reads its channel from the instance.
    LONG pad = 10 * 65536;
    ASSERT_EQ(
        Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kGainPad), KSPROPERTY_TYPE_SET, &pad, 4, 0).status,
        STATUS_SUCCESS);
    EXPECT_EQ(gainPad->values[0], 10 * 65536);
    EXPECT_EQ(
        Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kGainPad), KSPROPERTY_TYPE_SET, &pad, 4, 1).status,
        STATUS_INVALID_PARAMETER);
}

// A GET that the node answers with one byte answers four defined bytes.
TEST_F(Properties, OneByteAnswersAreZeroFilled)
{
    struct Case
    {
        const char *what;
        const PCAUTOMATION_TABLE *table;
        ULONG id;
        ULONG node;
        ULONG expected;
    };
    mute->values = {1, 0};
    vendorSwitch->values = {1};
    const Case cases[] = {
        {"mute", &AutomationMute, KSPROPERTY_AUDIO_MUTE, N(kMute), 1},
        {"vendor switch", &AutomationPrivateNode, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kVendorSwitch), 1},
        {"vendor state", &AutomationVendorNode, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kVendor), 0x5A},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> value(4, 0xCD);
        ULONG size = 0;
        ULONG channel = 0;
        std::vector<uint8_t> instance(4);
        memcpy(instance.data(), &channel, 4);
        EXPECT_EQ(Direct(*c.table, KSPROPSETID_Audio, c.id, c.node, KSPROPERTY_TYPE_GET, instance, &value, &size),
                  STATUS_SUCCESS);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(At<ULONG>(value.data(), 0), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Selectors, output types, device-specific nodes
// ---------------------------------------------------------------------------
TEST_F(Properties, SelectorAndOutputTypeRequests)
{
    ULONG pos = 0;
    ASSERT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, N(kSelector), KSPROPERTY_TYPE_GET, &pos, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(pos, 1u);
    pos = 2;
    EXPECT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, N(kSelector), KSPROPERTY_TYPE_SET, &pos, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(selector->position, 2u);
    pos = 3;
    EXPECT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, N(kSelector), KSPROPERTY_TYPE_SET, &pos, 4).status,
              STATUS_INVALID_PARAMETER);
    pos = 1;
    EXPECT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, N(kSelector), KSPROPERTY_TYPE_SET, &pos, 3).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->position, 2u);

    // Types: sized first, then read.
    ULONG types[5] = {};
    host::KsResult r =
        Node(PROPSETID_OutputSelect, OUTPUTSELECT_TYPES, N(kOutputSelect), KSPROPERTY_TYPE_GET, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.information, 20u);
    r = Node(PROPSETID_OutputSelect, OUTPUTSELECT_TYPES, N(kOutputSelect), KSPROPERTY_TYPE_GET, types, 19);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    r = Node(PROPSETID_OutputSelect, OUTPUTSELECT_TYPES, N(kOutputSelect), KSPROPERTY_TYPE_GET, types, 20);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 20u);
    EXPECT_EQ(std::vector<ULONG>(types, types + 5), (std::vector<ULONG>{20, 3, 1, 2, 3}));

    ULONG current = 0;
    r = Node(PROPSETID_OutputSelect, OUTPUTSELECT_CURRENT, N(kOutputSelect), KSPROPERTY_TYPE_GET, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(
        Node(PROPSETID_OutputSelect, OUTPUTSELECT_CURRENT, N(kOutputSelect), KSPROPERTY_TYPE_GET, &current, 2).status,
        STATUS_BUFFER_TOO_SMALL);
    // A switch to headphones through the device-specific property.
    ULONG type = 2;
    EXPECT_EQ(
        Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kOutputSelect), KSPROPERTY_TYPE_SET, &type, 4).status,
        STATUS_SUCCESS);
    EXPECT_EQ(
        Node(PROPSETID_OutputSelect, OUTPUTSELECT_CURRENT, N(kOutputSelect), KSPROPERTY_TYPE_GET, &current, 4).status,
        STATUS_SUCCESS);
    EXPECT_EQ(current, 2u);
    type = 9; // not listed
    EXPECT_EQ(
        Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kOutputSelect), KSPROPERTY_TYPE_SET, &type, 4).status,
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outputSelect->current, 2u);
    // The device-specific value of the output select node cannot be read.
    EXPECT_EQ(
        Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kOutputSelect), KSPROPERTY_TYPE_GET, &type, 4).status,
        STATUS_INVALID_DEVICE_REQUEST);

    // The single-input selector takes any value and reads none.
    ULONG any = 7;
    EXPECT_EQ(
        Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kPlainSelector), KSPROPERTY_TYPE_SET, &any, 4).status,
        STATUS_SUCCESS);
    EXPECT_EQ(
        Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kPlainSelector), KSPROPERTY_TYPE_SET, &any, 3).status,
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kPlainSelector), KSPROPERTY_TYPE_GET, &any, 4).status,
        STATUS_UNSUCCESSFUL);
}

TEST_F(Properties, NodeFunctionsAndNodesWithoutTheirInterface)
{
    struct Row
    {
        ULONG id;
        NTSTATUS status;
        GUID function;
    };
    const Row rows[] = {
        {kGainPad, STATUS_SUCCESS, NODEFUNC_INPUT_GAIN_PAD},
        {kOutputSelect, STATUS_SUCCESS, NODEFUNC_OUTPUT_SELECT},
        {kVendorSwitch, STATUS_SUCCESS, NODEFUNC_VENDOR_SWITCH},
        {kVendor, STATUS_SUCCESS, PROPSETID_VendorNode}, // the set, not the node's name
        {kExtension, STATUS_SUCCESS, PROPSETID_NodeExtension},
        {kRanged, STATUS_SUCCESS, NODEFUNC_RANGED_VALUE},
        {kCapture, STATUS_SUCCESS, NODEFUNC_CAPTURE_EXTENSION},
    };
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.id);
        GUID g{};
        EXPECT_EQ(Node(PROPSETID_NodeFunction, NODEFUNCTION_GUID, N(row.id), KSPROPERTY_TYPE_GET, &g, 16).status,
                  row.status);
        EXPECT_EQ(g, row.function);
        EXPECT_EQ(Node(PROPSETID_NodeFunction, NODEFUNCTION_GUID, N(row.id), KSPROPERTY_TYPE_GET, &g, 15).status,
                  STATUS_INVALID_PARAMETER);
    }
    // No node class implements these interfaces: the requests end with the
    // failed query's status.
    ULONG v = 1;
    for (ULONG id : {kExtension, kRanged, kCapture})
        EXPECT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(id), KSPROPERTY_TYPE_SET, &v, 4).status,
                  STATUS_INVALID_PARAMETER)
            << id;
    EXPECT_EQ(Node(PROPSETID_NodeExtension, NODEEXT_COUNT, N(kExtension), KSPROPERTY_TYPE_GET, &v, 4).status,
              STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Vendor node: state, name and the bounds of its value list
// ---------------------------------------------------------------------------
TEST_F(Properties, VendorNodeValueListsStayInsideTheList)
{
    auto set = [&](ULONG first, std::vector<ULONG> values) {
        std::vector<uint8_t> instance(8 + 4 * values.size());
        ULONG count = (ULONG)values.size();
        memcpy(instance.data(), &first, 4);
        memcpy(instance.data() + 4, &count, 4);
        if (count)
            memcpy(instance.data() + 8, values.data(), 4 * count);
        ULONG dummy = 0;
        return NodeRaw(PROPSETID_VendorNode, VENDORNODE_VALUES, N(kVendor), KSPROPERTY_TYPE_SET, instance.data(),
                       (ULONG)instance.size(), &dummy, 4)
            .status;
    };
    auto get = [&](ULONG first, ULONG count, std::vector<ULONG> *out, ULONG bytes) {
        ULONG instance[2] = {first, count};
        out->assign(bytes / 4, 0xEEEEEEEE);
        return NodeRaw(PROPSETID_VendorNode, VENDORNODE_VALUES, N(kVendor), KSPROPERTY_TYPE_GET, instance, 8,
                       out->data(), bytes);
    };
    // Requests whose first and count leave the two-value list, also where a
    // 32-bit sum would wrap, reach no node operation and change nothing.
    EXPECT_EQ(set(0xFFFFFFFF, {7, 8}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set(1, {7, 8}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set(3, {7}), STATUS_INVALID_PARAMETER);
    std::vector<ULONG> out;
    EXPECT_EQ(get(0, 0x40000000, &out, 16).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(get(0xFFFFFFFF, 2, &out, 16).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(get(0, 3, &out, 20).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(get(0, 2, &out, 15).status, STATUS_INVALID_PARAMETER); // room for one value only
    EXPECT_EQ(vendor->listCalls, 0);
    EXPECT_EQ(vendor->values, (std::vector<ULONG>{0x11, 0x22}));

    EXPECT_EQ(set(1, {0x99}), STATUS_SUCCESS);
    EXPECT_EQ(vendor->values, (std::vector<ULONG>{0x11, 0x99}));
    host::KsResult r = get(0, 2, &out, 16);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 16u);
    EXPECT_EQ(out, (std::vector<ULONG>{16, 2, 0x11, 0x99}));

    GUID name{};
    EXPECT_EQ(Node(PROPSETID_VendorNode, VENDORNODE_NAME, N(kVendor), KSPROPERTY_TYPE_GET, &name, 16).status,
              STATUS_SUCCESS);
    EXPECT_EQ(name, kVendorName);
    ULONG current = 0;
    EXPECT_EQ(Node(PROPSETID_VendorNode, VENDORNODE_CURRENT, N(kVendor), KSPROPERTY_TYPE_GET, &current, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(current, 2u);
    ULONG item[3] = {};
    ULONG index = 5;
    EXPECT_EQ(
        NodeRaw(PROPSETID_VendorNode, VENDORNODE_ITEM, N(kVendor), KSPROPERTY_TYPE_GET, &index, 4, item, 12).status,
        STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(item, item + 3), (std::vector<ULONG>{5, 6, 7}));
    EXPECT_EQ(
        NodeRaw(PROPSETID_VendorNode, VENDORNODE_ITEM, N(kVendor), KSPROPERTY_TYPE_GET, &index, 4, item, 11).status,
        STATUS_INVALID_PARAMETER);
    // The state byte goes to the node.
    ULONG state = 0x1FF;
    EXPECT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, N(kVendor), KSPROPERTY_TYPE_SET, &state, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(vendor->state, 0xFF);
}

TEST_F(Properties, DriverVersion)
{
    ULONG v = 0;
    host::KsResult r = host::AudioStack::FilterProperty(filter, PROPSETID_DriverPrivate, DRIVERPRIVATE_VERSION,
                                                        KSPROPERTY_TYPE_GET, &v, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(v, 0x00030000u);
    EXPECT_EQ(host::AudioStack::FilterProperty(filter, PROPSETID_DriverPrivate, DRIVERPRIVATE_VERSION,
                                               KSPROPERTY_TYPE_GET, &v, 3)
                  .status,
              STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Jacks and terminal records
// ---------------------------------------------------------------------------
TEST_F(Properties, JackDescriptionsOfAPin)
{
    const ULONG speakerPin = PinIndexOf(kSpeaker), micPin = PinIndexOf(kMic);
    for (auto [set, id] : {std::pair<GUID, ULONG>{KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION},
                           {PROPSETID_DriverPrivate, DRIVERPRIVATE_JACK_DESCRIPTION}})
    {
        host::KsResult r = Pin(set, id, speakerPin, KSPROPERTY_TYPE_GET, nullptr, 0);
        EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(r.information, 64u);
        std::vector<uint8_t> v(64, 0xEE);
        EXPECT_EQ(Pin(set, id, speakerPin, KSPROPERTY_TYPE_GET, v.data(), 63).status, STATUS_BUFFER_TOO_SMALL);
        r = Pin(set, id, speakerPin, KSPROPERTY_TYPE_GET, v.data(), 64);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 64u);
        const ULONG expected[] = {64, 2,
                                  // ChannelMapping, Color, ConnectionType, Geo, Gen, Port, IsConnected
                                  0x3, 0x00FF0000, eConnType3Point5mm, eGeoLocFront, eGenLocPrimaryBox, ePortConnJack,
                                  1, 0x4, 0x0000FF00, eConnTypeRCA, eGeoLocRear, eGenLocSeparate, ePortConnJack, 0};
        for (size_t i = 0; i < RTL_NUMBER_OF(expected); ++i)
            EXPECT_EQ(At<ULONG>(v.data(), 4 * i), expected[i]) << "word " << i;
        EXPECT_EQ(Pin(set, id, micPin, KSPROPERTY_TYPE_GET, v.data(), 64).status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(Pin(set, id, 99, KSPROPERTY_TYPE_GET, v.data(), 64).status, STATUS_INVALID_DEVICE_REQUEST);
    }
    // Presence detection is reported unless bit 0 of the record's reserved word is set.
    std::vector<ULONG> v2(6, 0xEEEEEEEE);
    host::KsResult r = Pin(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, speakerPin, KSPROPERTY_TYPE_GET, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.information, 24u);
    r = Pin(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, speakerPin, KSPROPERTY_TYPE_GET, v2.data(), 24);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(v2, (std::vector<ULONG>{24, 2, 0, 1, 0, 0}));

    // A terminal that fails to copy its records fails the request.
    speaker->jackStatus = STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> v(64);
    EXPECT_EQ(Pin(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, speakerPin, KSPROPERTY_TYPE_GET, v.data(), 64).status,
              STATUS_INVALID_PARAMETER);
    // A short instance (no pin id) is refused before any terminal is asked.
    int reads = speaker->jackReads;
    KSPROPERTY bare{KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET};
    EXPECT_EQ(host::AudioStack::Property(filter, &bare, sizeof bare, v.data(), 64).status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(speaker->jackReads, reads);
}

TEST_F(Properties, TerminalRecordOfAPin)
{
    const ULONG pin = PinIndexOf(kSpeaker);
    host::KsResult r = Pin(PROPSETID_PinTerminal, PINTERMINAL_RECORD, pin, KSPROPERTY_TYPE_GET, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.information, 32u);
    std::vector<ULONG> v(8, 0xEEEEEEEE);
    EXPECT_EQ(Pin(PROPSETID_PinTerminal, PINTERMINAL_RECORD, pin, KSPROPERTY_TYPE_GET, v.data(), 31).status,
              STATUS_BUFFER_TOO_SMALL);
    r = Pin(PROPSETID_PinTerminal, PINTERMINAL_RECORD, pin, KSPROPERTY_TYPE_GET, v.data(), 32);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 32u);
    EXPECT_EQ(v, (std::vector<ULONG>{0x1234, 0, 0, 0, 0x56, 0, 0x2, 0}));
}

// ---------------------------------------------------------------------------
// Control-change events
// ---------------------------------------------------------------------------
class Events : public Properties
{
  protected:
    struct Watch
    {
        KEVENT event;
        KSEVENTDATA data;
    };
    Watch watches[32];
    ULONG watched = 0;

    void TearDown() override
    {
        for (ULONG i = 0; i < watched; ++i)
            host::AudioStack::DisableEvent(filter, &watches[i].data);
        Properties::TearDown();
    }
    // Enables the control-change event on every node that has one.
    void EnableAll()
    {
        for (Unit *u : units)
        {
            ULONG t = u->m_type;
            if (t == UacNodeInputTerminal || t == UacNodeOutputTerminal)
                continue;
            Watch &w = watches[N(u->m_id)];
            KeInitializeEvent(&w.event, NotificationEvent, FALSE);
            host::KsResult r = host::AudioStack::EnableEvent(filter, KSEVENTSETID_AudioControlChange,
                                                             KSEVENT_CONTROL_CHANGE, N(u->m_id), &w.event, &w.data);
            bool hasEvent = t != UacNodeSelector && t != 20;
            EXPECT_EQ(r.status, hasEvent ? STATUS_SUCCESS : STATUS_NOT_FOUND) << "node " << u->m_id;
            if (NT_SUCCESS(r.status))
                watched = std::max(watched, N(u->m_id) + 1);
        }
    }
    // Control ids whose event fired since the last look; the events are reset.
    std::vector<ULONG> Fired()
    {
        std::vector<ULONG> ids;
        for (Unit *u : units)
        {
            if (u->m_type <= UacNodeOutputTerminal)
                continue;
            ULONG n = N(u->m_id);
            if (n < watched && KeReadStateEvent(&watches[n].event))
            {
                ids.push_back(u->m_id);
                KeClearEvent(&watches[n].event);
            }
        }
        return ids;
    }
    void Notify(ULONG kind, ULONG reason, ULONG id)
    {
        AudioHalEvent e{kind, reason, id, 0};
        ExNotifyCallback(StartedHal()->GetAudioHalCallbackObject(), &e, nullptr);
    }
};

TEST_F(Events, PrivateLevelSetNotifiesAndAudioLevelSetDoesNot)
{
    EnableAll();
    LONG v = -20 * 65536;
    EXPECT_EQ(Node(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, N(kVolume), KSPROPERTY_TYPE_SET, &v, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(Fired(), std::vector<ULONG>{});
    EXPECT_EQ(
        Node(PROPSETID_DriverPrivate, DRIVERPRIVATE_LEVEL_NOTIFY, N(kVolume), KSPROPERTY_TYPE_SET, &v, 4, 1).status,
        STATUS_SUCCESS);
    EXPECT_EQ(volume->values[1], -20 * 65536);
    EXPECT_EQ(Fired(), std::vector<ULONG>{kVolume});
    // A refused SET raises nothing.
    EXPECT_EQ(
        Node(PROPSETID_DriverPrivate, DRIVERPRIVATE_LEVEL_NOTIFY, N(kVolume), KSPROPERTY_TYPE_SET, &v, 4, 5).status,
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Fired(), std::vector<ULONG>{});
    // The tone node takes the private SET as well.
    EXPECT_EQ(Node(PROPSETID_DriverPrivate, DRIVERPRIVATE_LEVEL_NOTIFY, N(kTreble), KSPROPERTY_TYPE_SET, &v, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(Fired(), std::vector<ULONG>{kTreble});
}

TEST_F(Events, DeviceChangesRaiseOneEventPerNamedNode)
{
    EnableAll();
    Notify(1, 1, kMute);
    EXPECT_EQ(Fired(), std::vector<ULONG>{kMute});
    Notify(1, 1, kOutputSelect);
    Notify(1, 1, kVendor);
    EXPECT_EQ(Fired(), (std::vector<ULONG>{kOutputSelect, kVendor}));
    // Dropped: a terminal's id, an id nobody has, another kind or reason, and
    // a notification without its record.
    Notify(1, 1, kSpeaker);
    Notify(1, 1, 77);
    Notify(2, 1, kMute);
    Notify(1, 0, kMute);
    ExNotifyCallback(StartedHal()->GetAudioHalCallbackObject(), nullptr, nullptr);
    EXPECT_EQ(Fired(), std::vector<ULONG>{});
}

TEST_F(Events, EnablingNeedsANodeWithTheEvent)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    KSEVENTDATA data;
    EXPECT_EQ(
        host::AudioStack::EnableEvent(filter, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 99, &e, &data)
            .status,
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host::AudioStack::EnableEvent(filter, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                            N(kSelector), &e, &data)
                  .status,
              STATUS_NOT_FOUND);
}
} // namespace
} // namespace topotest
