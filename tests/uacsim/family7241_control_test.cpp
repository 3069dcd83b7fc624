// `uacsim control` on a family-7241 device: the effect nodes shown as delay
// and headphone with their state, room and angle variant, set through the
// vendor node's properties and found again by the next run with the same
// registry file.
#include "support/verifier_check.h"
#include "uacsim/tool_run.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>

namespace
{
using uacsimtest::ToolRun;

ToolRun Control(const std::string &args, const std::string &registry)
{
    return uacsimtest::Uacsim("control --device family-7241 --registry " + registry + " " + args);
}

// The effect nodes of a run's JSON by name: {node, state, room, angle}.
struct Effect
{
    int node = -1, state = -1, room = -1, angle = -1;
};
std::map<std::string, Effect> Effects(const ToolRun &r)
{
    std::map<std::string, Effect> effects;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("controls"))
        return effects;
    for (auto &c : j["controls"])
    {
        std::string name = c["name"];
        if (name != "delay" && name != "headphone")
            continue;
        Effect e;
        e.node = c["node"];
        e.state = c["values"].empty() ? -1 : c["values"][0].get<int>();
        if (c.contains("room"))
        {
            e.room = c["room"];
            e.angle = c["angle"];
        }
        effects[name] = e;
    }
    return effects;
}

class Family7241Control : public uactest::Test
{
};

TEST_F(Family7241Control, StateRoomAndAngleSurviveARestart)
{
    std::string registry = uacsimtest::Temp("7241.reg");
    std::filesystem::remove(registry);
    ToolRun list = Control("--json", registry);
    ASSERT_EQ(list.exit, 0);
    auto before = Effects(list);
    ASSERT_EQ(before.size(), 2u) << list.out;
    Effect delay = before["delay"], headphone = before["headphone"];
    EXPECT_EQ(delay.state, 0);
    EXPECT_EQ(delay.room, -1); // the delay node has no values
    EXPECT_EQ(headphone.state, 0);
    EXPECT_EQ(headphone.room, 1);
    EXPECT_EQ(headphone.angle, 0);

    const std::string h = std::to_string(headphone.node), d = std::to_string(delay.node);
    EXPECT_EQ(Control(h + " room 2", registry).exit, 0);
    EXPECT_EQ(Control(h + " angle 1", registry).exit, 0);
    EXPECT_EQ(Control(h + " state on", registry).exit, 0);
    EXPECT_EQ(Control(d + " state on", registry).exit, 0);
    // Refused: a room the node does not offer (the range named), and a room
    // on the delay node.
    ToolRun room3 = Control(h + " room 3", registry);
    EXPECT_EQ(room3.exit, 2);
    EXPECT_NE(room3.err.find("give a whole number from 0 to 2"), std::string::npos) << room3.err;
    EXPECT_EQ(Control(d + " room 1", registry).exit, 2);

    auto after = Effects(Control("--json", registry));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after["headphone"].state, 1);
    EXPECT_EQ(after["headphone"].room, 2);
    EXPECT_EQ(after["headphone"].angle, 1);
    EXPECT_EQ(after["delay"].state, 1);

    // Switched off again, and the table shows the settings in words.
    EXPECT_EQ(Control(h + " state off", registry).exit, 0);
    ToolRun table = Control("", registry);
    EXPECT_NE(table.out.find("headphone       state    1                                      off, room 2, angle 1"),
              std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("delay           state    1                                      on"), std::string::npos);
    std::filesystem::remove(registry);
}
} // namespace
