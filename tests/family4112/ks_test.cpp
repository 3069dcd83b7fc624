// Levels set through the topology filter's KS volume property reach the
// family-4112 device on the curve of their unit.
#include "fixture.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/device_session.h"

#include <cmath>

namespace f4112test
{
namespace
{
// The device values the curves send for a level the node keeps (written
// here from the curves' definitions): the node sends its level cut toward
// zero to the unit's step (1.5 dB, the table's 0.25 dB); main x 1/3 above
// 0, x 8/3 below; triple gain x 1/3, x 2/3; the table's rows of 1 dB device
// steps.
int Curve(ULONG unit, LONG kept)
{
    LONG step = unit == 13 ? 0x4000 : 0x18000;
    LONG v = kept / step * step;
    static const int reported[38] = {0,     -62,   -128,  -192,  -263,  -331,  -402,  -477,  -556,  -638,
                                     -717,  -804,  -894,  -989,  -1088, -1188, -1298, -1411, -1529, -1657,
                                     -1785, -1920, -2082, -2240, -2420, -2612, -2816, -3072, -3303, -3584,
                                     -3917, -4301, -4788, -5402, -6221, -7578, -8500, -32768};
    if (unit == 13)
    {
        int r = (int)std::floor(v / 256.0), below = 0;
        while (below < 37 && reported[below] > r)
            ++below;
        return -256 * below;
    }
    double f = v >= 0 ? 1.0 / 3.0 : (unit == 9 || unit == 11 ? 2.0 / 3.0 : 8.0 / 3.0);
    return (int)std::floor(std::trunc(v * f) / 256.0);
}

class Ks4112 : public uactest::Test
{
};

TEST_F(Ks4112, VolumeLevelsReachTheDeviceOnTheirCurves)
{
    std::string error;
    auto device = testbed::MakeDevice("family-4112", &error);
    ASSERT_TRUE(device) << error;
    host::DeviceSession session(device, DriverEntry);
    ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
    PFILE_OBJECT filter = nullptr;
    for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY))
        if (f.pdo == session.Pdo() && f.name == u"GlobalTopo")
        {
            NTSTATUS s;
            filter = host::AudioStack::OpenFilter(f.pdo, f.name, &s);
        }
    ASSERT_NE(filter, nullptr);
    host::FilterTopology t = host::AudioStack::Enumerate(filter);
    const uint8_t units[] = {8, 9, 11, 13, 15};
    std::set<ULONG> reached;
    int volumes = 0;
    for (ULONG node = 0; node < t.nodeTypes.size(); ++node)
    {
        if (t.nodeTypes[node] != KSNODETYPE_VOLUME)
            continue;
        ++volumes;
        for (double dB : {-3.0, -1.0, -0.25, 0.0})
        {
            SCOPED_TRACE("node " + std::to_string(node) + " " + std::to_string(dB) + " dB");
            std::map<uint8_t, testbed::Bytes> before;
            for (uint8_t u : units)
                before[u] = device->GetCur(u, FU_VOLUME, 1).value_or(testbed::Bytes{});
            LONG v = (LONG)std::llround(dB * 65536);
            ASSERT_EQ(host::AudioStack::NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, node, 0,
                                                     KSPROPERTY_TYPE_SET, &v, sizeof(v))
                          .status,
                      STATUS_SUCCESS);
            LONG kept = 0;
            ASSERT_EQ(host::AudioStack::NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, node, 0,
                                                     KSPROPERTY_TYPE_GET, &kept, sizeof(kept))
                          .status,
                      STATUS_SUCCESS);
            // The unit whose device value the set changed.
            for (uint8_t u : units)
            {
                auto now = device->GetCur(u, FU_VOLUME, 1);
                if (!now || now->size() != 2)
                    continue;
                int d = (int16_t)((*now)[0] | (*now)[1] << 8);
                if (before[u] != *now)
                {
                    EXPECT_EQ(d, Curve(u, kept)) << (int)u;
                    reached.insert(u);
                }
            }
        }
    }
    host::AudioStack::Close(filter);
    EXPECT_EQ(volumes, 5);
    EXPECT_EQ(reached, (std::set<ULONG>{8, 9, 11, 13, 15}));
    EXPECT_EQ(session.Close(), 0u);
}

} // namespace
} // namespace f4112test
