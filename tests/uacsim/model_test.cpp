// uacsim describe shows the audio-control model: the rich UAC1 profile's
// entities in descriptor order and its control nodes with their values.
#include "support/verifier_check.h"
#include "uacsim/tool_run.h"

#include <nlohmann/json.hpp>

#include <string>

namespace
{
using uacsimtest::Describe;

class ToolModel : public uactest::Test
{
};

TEST_F(ToolModel, DescribeListsEntitiesAndNodesOfTheRichProfile)
{
    int exit = -1;
    auto j = Describe("--device uac1-rich", &exit);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_NE(exit, 3); // no verifier fault
    ASSERT_EQ(j["entities"].size(), 10u);
    std::vector<std::pair<int, std::string>> entities;
    for (auto &e : j["entities"])
        entities.emplace_back(e["id"].get<int>(), e["subtype"].get<std::string>());
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "input_terminal"}, {2, "feature_unit"},    {4, "input_terminal"}, {5, "feature_unit"},
        {10, "mixer_unit"},    {3, "output_terminal"}, {7, "input_terminal"}, {8, "feature_unit"},
        {9, "selector_unit"},  {6, "output_terminal"}};
    EXPECT_EQ(entities, expected);
    EXPECT_EQ(j["entities"][2]["terminal_type"], 0x0201);
    EXPECT_EQ(j["entities"][4]["sources"], nlohmann::json({2, 5}));
    EXPECT_TRUE(j["entities"][1]["terminal_type"].is_null());

    ASSERT_EQ(j["nodes"].size(), 22u);
    for (size_t i = 0; i < j["nodes"].size(); ++i)
        EXPECT_EQ(j["nodes"][i]["id"], i);
    const auto &volume = j["nodes"][2];
    EXPECT_EQ(volume["name"], "volume");
    EXPECT_EQ(volume["node_type"], 3);
    EXPECT_EQ(volume["entity"], 2);
    EXPECT_EQ(volume["channels"], 2);
    EXPECT_EQ(volume["sources"], nlohmann::json({3}));
    const auto &selector = j["nodes"][20];
    EXPECT_EQ(selector["name"], "selector");
    EXPECT_EQ(selector["entity"], 9);
    EXPECT_EQ(selector["sources"], nlohmann::json({11, 19}));
    EXPECT_EQ(selector["values"], nlohmann::json({1}));
    EXPECT_EQ(j["nodes"][17]["name"], "output_select");
    EXPECT_EQ(j["nodes"][9]["values"], nlohmann::json({1})); // vendor 140 as the device holds it
}
} // namespace
