// The level controls of the families 4110 and 4126 as a mixer application
// sees them through KS (the queries of `uacsim control`, linked into this
// program with the control tool's test): the fixed ranges in dB whatever the
// device reports, and what a level set in dB sends to the device.
#include "support/quiet_device.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/host/device_session.h"
#include "tools/uacsim/control_query.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
struct LevelSet
{
    double minDb, maxDb, stepDb; // the control's range, which names it
    std::vector<double> before;  // its values after the start
    double setDb;                // set on every channel
    std::vector<double> after;   // its values then
    std::vector<std::string> sent;
};

struct ProfileSets
{
    const char *profile;
    std::vector<LevelSet> sets;
};

const ProfileSets kCases[] = {
    {"family-4110",
     {
         // Table volume: -0.5 dB goes out as the device's -1 dB step.
         {-33,
          0,
          0.125,
          {-0.75, 0},
          -0.5,
          {-0.5, -0.5},
          {"21 01 0201 0900 0002 > 00 FF", "21 01 0202 0900 0002 > 00 FF"}},
         // Wide gain: +1 dB is kept, the device gets the step of 0 dB.
         {-36, 22.5, 1.5, {0}, 1, {1}, {"21 01 0200 0D00 0002 > 00 FC"}},
         // Boost: +6 dB is step -15.
         {-6, 33, 1.5, {0}, 6, {6}, {"21 01 0200 0A00 0002 > 00 F1"}},
     }},
    {"family-4126",
     {
         // Volume: -37.5 dB clamped to -37 dB.
         {-37, 0, 1, {-5, -5}, -37.5, {-37, -37}, {"21 01 0201 0900 0002 > 30 E4", "21 01 0202 0900 0002 > 30 E4"}},
         // Offset gain at its maximum, one unit above +9 dB.
         {-13.5, 9 + 1 / 65536.0, 1.5, {0}, 10, {9 + 1 / 65536.0}, {"21 01 0200 0D00 0002 > 80 16"}},
     }},
};

std::vector<double> Db(const std::vector<LONG> &values)
{
    std::vector<double> v;
    for (LONG x : values)
        v.push_back(uacsim::LevelToDb(x));
    return v;
}

void PrintTo(const ProfileSets &c, std::ostream *os)
{
    *os << c.profile;
}

class ChipFamilyControls : public uactest::Test, public testing::WithParamInterface<ProfileSets>
{
};

TEST_P(ChipFamilyControls, FixedRangesInDecibelsAndWhatASetSends)
{
    const ProfileSets &c = GetParam();
    std::string error;
    auto device = testbed::MakeDevice(c.profile, &error);
    ASSERT_TRUE(device) << error;
    host::DeviceSession session(device, DriverEntry);
    ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
    uactest::WaitForQuietDevice(*device);
    PFILE_OBJECT filter = nullptr;
    for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY))
        if (f.pdo == session.Pdo())
        {
            NTSTATUS status;
            filter = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
        }
    ASSERT_NE(filter, nullptr);
    std::vector<uacsim::ControlNode> nodes = uacsim::ReadControls(filter);
    for (const LevelSet &set : c.sets)
    {
        SCOPED_TRACE(set.setDb);
        // The volume of that range and channel count nearest the device's
        // input (the filter lists its nodes from the output side).
        const uacsim::ControlNode *node = nullptr;
        for (const auto &n : nodes)
            if (n.function == "volume" && n.hasRange && n.minimum == uacsim::DbToLevel(set.minDb) &&
                n.maximum == uacsim::DbToLevel(set.maxDb) && n.step == uacsim::DbToLevel(set.stepDb) &&
                n.channels == set.before.size())
                node = &n;
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(Db(node->values), set.before);
        device->ClearLog();
        EXPECT_EQ(uacsim::WriteControl(filter, *node, -1, uacsim::DbToLevel(set.setDb)), STATUS_SUCCESS);
        EXPECT_EQ(device->LogLines(), set.sent);
        uacsim::ControlNode after = *node;
        EXPECT_EQ(uacsim::ReadValues(filter, &after), STATUS_SUCCESS);
        EXPECT_EQ(Db(after.values), set.after);
    }
    host::AudioStack::Close(filter);
    EXPECT_EQ(session.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ChipFamilyControls, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ProfileSets> &info) {
                             std::string name = info.param.profile;
                             name[6] = '_';
                             return name;
                         });
} // namespace
