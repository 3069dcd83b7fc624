// uacsim describe on UAC2 profiles: entities with their clock links, the
// clock sources with the rates their nodes hold, and the control nodes.
#include "support/verifier_check.h"
#include "uacsim/tool_run.h"

#include <nlohmann/json.hpp>

#include <string>

namespace
{
using uacsimtest::Describe;

class ToolUac2 : public uactest::Test
{
};

// The default profile: one clock source (10) at 44.1, 48, 88.2 and 96 kHz,
// every terminal on it, mute and volume on both feature units.
TEST_F(ToolUac2, DefaultProfileListsClocksEntitiesAndNodes)
{
    int exit = -1;
    auto j = Describe("", &exit);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(exit, 0);
    EXPECT_EQ(j["clocks"], nlohmann::json::parse(R"([{"id": 10, "rates": [44100, 48000, 88200, 96000]}])"));
    std::vector<std::tuple<int, std::string, nlohmann::json>> entities;
    for (auto &e : j["entities"])
        entities.emplace_back(e["id"].get<int>(), e["subtype"].get<std::string>(), e["clock"]);
    const std::vector<std::tuple<int, std::string, nlohmann::json>> expected = {
        {10, "clock_source", nullptr}, {1, "input_terminal", 10}, {2, "feature_unit", nullptr},
        {3, "output_terminal", 10},    {4, "input_terminal", 10}, {5, "feature_unit", nullptr},
        {6, "output_terminal", 10}};
    EXPECT_EQ(entities, expected);
    std::vector<std::string> names;
    for (auto &n : j["nodes"])
        names.push_back(n["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"clock", "input_terminal", "mute", "volume", "output_terminal",
                                               "input_terminal", "mute", "volume", "output_terminal"}));
    EXPECT_EQ(j["nodes"][3]["channels"], 2);
    EXPECT_EQ(j["nodes"][0]["entity"], 10);
}

// The rich profile: three clocks, terminals on clocks 11 and 10, the
// extension unit named as such; a clock selector device shows no model.
TEST_F(ToolUac2, RichAndRefusedProfiles)
{
    int exit = -1;
    auto j = Describe("--device uac2-rich", &exit);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(exit, 0);
    EXPECT_EQ(j["clocks"], nlohmann::json::parse(R"([{"id": 10, "rates": [48000]},
                                                      {"id": 11, "rates": [44100, 48000, 96000]},
                                                      {"id": 12, "rates": [48000]}])"));
    std::map<int, nlohmann::json> clockOf;
    std::map<int, std::string> subtypeOf;
    for (auto &e : j["entities"])
    {
        clockOf[e["id"].get<int>()] = e["clock"];
        subtypeOf[e["id"].get<int>()] = e["subtype"];
    }
    EXPECT_EQ(clockOf[1], 11);
    EXPECT_EQ(clockOf[3], 11);
    EXPECT_EQ(clockOf[4], 10);
    EXPECT_EQ(clockOf[6], 10);
    EXPECT_TRUE(clockOf[2].is_null());
    EXPECT_EQ(subtypeOf[7], "extension_unit");
    EXPECT_EQ(subtypeOf[8], "mixer_unit");
    EXPECT_EQ(subtypeOf[9], "selector_unit");
    EXPECT_EQ(j["nodes"].size(), 21u);

    auto refused = Describe("--device uac2-clock-selector", &exit);
    ASSERT_FALSE(refused.is_discarded());
    EXPECT_EQ(exit, 1);
    EXPECT_EQ(refused["start"]["started"], false);
    EXPECT_TRUE(refused["clocks"].empty());
}
} // namespace
