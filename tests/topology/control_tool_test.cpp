// What `uacsim control` reads and sets through the host on a topology filter:
// the list of controls with their kinds, channels, ranges and values, SETs
// per channel and on all channels, and the reading of VALUE texts.
#include "tools/uacsim/control_query.cpp"
#include "topo_fixture.h"

#include <functional>

namespace topotest
{
namespace
{
class ControlTool : public Topology
{
  protected:
    Level *volume, *bass, *pad;
    Boolean *mute, *deviceSwitch;
    Selector *selector;
    OutputSelect *output;
    Vendor *vendor;

    void SetUp() override
    {
        Add<Terminal>(0, false, EndpointStream);
        mute = Add<Boolean>(1, UacNodeMute, std::vector<ULONG>{2});
        volume = Add<Level>(2, UacNodeVolume, std::vector<ULONG>{3});
        bass = Add<Level>(3, UacNodeBass, std::vector<ULONG>{0}, 1);
        output = Add<OutputSelect>(4, std::vector<ULONG>{1}, std::vector<ULONG>{1, 2});
        Add<Terminal>(5, true, EndpointSpeaker, std::vector<ULONG>{4});
        Add<Terminal>(6, false, EndpointMic);
        pad = Add<Level>(7, UacNodeInputGainPad, std::vector<ULONG>{6}, 1);
        selector = Add<Selector>(8, std::vector<ULONG>{7, 0});
        deviceSwitch = Add<Boolean>(9, UacNodeDeviceSwitch, std::vector<ULONG>{8}, 1);
        vendor = Add<Vendor>(10, std::vector<ULONG>{9}, GUID{0x1234, 0, 0, {1}});
        Add<Unit>(11, UacNodeSum, std::vector<ULONG>{10});
        Add<Terminal>(12, true, EndpointStream, std::vector<ULONG>{11});
        volume->values = {-6 * 65536, -3 * 65536};
        volume->minimum = -48 * 65536;
        volume->maximum = 0;
        volume->step = 65536 / 2;
        pad->maximum = 20 * 65536;
        pad->minimum = 0;
        pad->step = 10 * 65536;
        mute->values = {0, 1};
        output->current = 2;
        vendor->state = 3;
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }
    const uacsim::ControlNode *Find(const std::vector<uacsim::ControlNode> &nodes, ULONG id)
    {
        ULONG index = NodeIndexOf(id);
        return index < nodes.size() ? &nodes[index] : nullptr;
    }
};

TEST_F(ControlTool, ListsEveryControlWithKindChannelsRangeAndValue)
{
    auto nodes = uacsim::ReadControls(filter);
    ASSERT_EQ(nodes.size(), 9u);
    struct Row
    {
        ULONG id;
        const char *function;
        const char *setting;
        ULONG channels;
        bool hasRange;
        LONG minimum, maximum, step;
        std::vector<LONG> values;
    };
    const Row rows[] = {
        {1, "mute", "mute", 2, true, 0, 1, 1, {0, 1}},
        {2, "volume", "level", 2, true, -48 * 65536, 0, 65536 / 2, {-6 * 65536, -3 * 65536}},
        {3, "bass", "level", 1, true, -96 * 65536, 0, 65536 / 2, {0}},
        {4, "output_select", "output", 0, false, 0, 0, 0, {2}},
        {7, "gain_pad", "level", 1, true, 0, 20 * 65536, 10 * 65536, {0}},
        {8, "source", "source", 0, true, 1, 2, 1, {1}},
        {9, "device_switch", "switch", 1, false, 0, 0, 0, {0}},
        {10, "vendor", "state", 1, false, 0, 0, 0, {3}},
        {11, "sum", "", 0, false, 0, 0, 0, {}},
    };
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.function);
        const uacsim::ControlNode *n = Find(nodes, row.id);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->function, row.function);
        EXPECT_EQ(n->setting, row.setting);
        EXPECT_EQ(n->channels, row.channels);
        EXPECT_EQ(n->hasRange, row.hasRange);
        if (row.hasRange)
        {
            EXPECT_EQ(n->minimum, row.minimum);
            EXPECT_EQ(n->maximum, row.maximum);
            EXPECT_EQ(n->step, row.step);
        }
        EXPECT_EQ(n->values, row.values);
        EXPECT_EQ(n->status, STATUS_SUCCESS);
    }
    EXPECT_EQ(Find(nodes, 4)->choices, (std::vector<ULONG>{1, 2}));
}

TEST_F(ControlTool, SetsOneChannelOrAllAndReadsTheNewValueBack)
{
    auto nodes = uacsim::ReadControls(filter);
    uacsim::ControlNode v = *Find(nodes, 2);
    EXPECT_EQ(uacsim::WriteControl(filter, v, -1, uacsim::DbToLevel(-12.5)), STATUS_SUCCESS);
    EXPECT_EQ(volume->values, (std::vector<LONG>{-819200, -819200}));
    EXPECT_EQ(uacsim::WriteControl(filter, v, 1, uacsim::DbToLevel(-1)), STATUS_SUCCESS);
    EXPECT_EQ(volume->values, (std::vector<LONG>{-819200, -65536}));
    EXPECT_EQ(uacsim::WriteControl(filter, v, 2, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(uacsim::ReadValues(filter, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.values, (std::vector<LONG>{-819200, -65536}));

    struct Set
    {
        ULONG id;
        const char *text;
        std::function<bool()> took;
    };
    const Set sets[] = {
        {1, "on",
         [&] {
             return mute->values == std::vector<UCHAR>{1, 1};
         }},
        {8, "2", [&] { return selector->position == 2u; }},
        {4, "SPK", [&] { return output->current == 1u; }},
        {9, "on", [&] { return deviceSwitch->values[0] == 1; }},
        {10, "0x7", [&] { return vendor->state == 7; }},
        {7, "10dB", [&] { return pad->values[0] == 10 * 65536; }},
    };
    for (const Set &s : sets)
    {
        SCOPED_TRACE(s.text);
        uacsim::ControlNode n = *Find(nodes, s.id);
        LONG value = 0;
        ASSERT_TRUE(uacsim::ParseValue(n, s.text, &value));
        EXPECT_EQ(uacsim::WriteControl(filter, n, -1, value), STATUS_SUCCESS);
        EXPECT_TRUE(s.took());
    }
    // A sum node has nothing to set.
    EXPECT_EQ(uacsim::WriteControl(filter, *Find(nodes, 11), -1, 1), STATUS_INVALID_DEVICE_REQUEST);
}

class ControlValues : public uactest::Test
{
};

TEST_F(ControlValues, TextsAreReadByTheKindOfTheControl)
{
    uacsim::ControlNode level, sw, out, src;
    level.kind = uacsim::ControlKind::Level;
    sw.kind = uacsim::ControlKind::Switch;
    out.kind = uacsim::ControlKind::Output;
    src.kind = uacsim::ControlKind::Source;
    struct Row
    {
        const uacsim::ControlNode *node;
        const char *text;
        bool ok;
        LONG value;
    };
    const Row rows[] = {
        {&level, "-6.5", true, -425984}, {&level, "0.25dB", true, 16384},
        {&level, "abc", false, 0},       {&level, "1e999", false, 0},
        {&level, "", false, 0},          {&sw, "off", true, 0},
        {&sw, "true", true, 1},          {&sw, "2", false, 0},
        {&out, "HP", true, 2},           {&out, "3", true, 3},
        {&out, "Headphones", false, 0},  {&src, "-1", false, 0},
    };
    for (const Row &r : rows)
    {
        LONG v = 0;
        EXPECT_EQ(uacsim::ParseValue(*r.node, r.text, &v), r.ok) << r.text;
        if (r.ok)
            EXPECT_EQ(v, r.value) << r.text;
    }
    EXPECT_EQ(uacsim::FormatValue(level, -425984), "-6.50 dB");
    EXPECT_EQ(uacsim::FormatValue(level, (LONG)0x80000000), "-inf dB");
    EXPECT_EQ(uacsim::FormatValue(out, 2), "HP (2)");
    EXPECT_EQ(uacsim::FormatValue(sw, 1), "on");
}
} // namespace
} // namespace topotest
