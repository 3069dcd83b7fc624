// An output-type switch on a family-7241 device, whose family offers no
// subdevice refresh: the terminal, the clients and the saved type switch.
#include "fixture.h"

namespace f7241test
{
namespace
{
class OutputSwitch7241 : public Family7241Fixture
{
};

TEST_F(OutputSwitch7241, SwitchesWithoutTheFamilyInterface)
{
    Plug7241();
    testbed::Uac1VendorModel::Terminal out3;
    out3.outputTypes = {0x0302, 0x0301};
    out3.current = 0x0302;
    out3.jacks[0x0302] = {testbed::Uac1Jack{0x3, 0, 5, 1, 2, 1}};
    out3.jacks[0x0301] = {testbed::Uac1Jack{0x3, 0, 4, 1, 1, 0}};
    model->terminals[3] = out3;
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IDeviceFamily *family = nullptr;
    ASSERT_NE(hal->QueryInterface(IID_IDeviceFamily, reinterpret_cast<PVOID *>(&family)), STATUS_SUCCESS);

    ULONG selectId = kNone;
    for (auto &n : Nodes())
        if (n.type == UacNodeOutputSelect)
            selectId = n.id;
    ASSERT_NE(selectId, kNone);
    auto *selector = NodeAs<IOutputSelector>(selectId, IID_IOutputSelector);
    ULONG kind = 0;
    ASSERT_EQ(selector->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, (ULONG)EndpointHeadphones);
    // The unit's volume follows the output type: a level kept for speakers.
    BindClient(selectId, 2);
    auto *volume = NodeAs<ILevelControl>(2, IID_ILevelControl);
    ASSERT_EQ(volume->SetValue(0, -6 * kDb), STATUS_SUCCESS);

    device->ClearLog();
    ASSERT_EQ(selector->SelectType(EndpointSpeaker), STATUS_SUCCESS);
    EXPECT_EQ(model->terminals[3].current, 0x0301);
    ASSERT_EQ(selector->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, (ULONG)EndpointSpeaker);
    char name[16];
    snprintf(name, sizeof name, "Unit%02u_", (unsigned)selectId);
    EXPECT_EQ(Saved<ULONG>(std::u16string(name, name + strlen(name))), (ULONG)EndpointSpeaker);
    // The client took the new type: its values are now kept under it.
    ASSERT_EQ(volume->SetValue(0, -9 * kDb), STATUS_SUCCESS);
    static_assert(EndpointSpeaker == 1, "the speaker's values are kept as type 1");
    EXPECT_EQ(Saved<LONG>(u"Unit02_ 1_0"), -9 * kDb);

    // Back to headphones: the value kept for them comes back.
    ASSERT_EQ(selector->SelectType(EndpointHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(model->terminals[3].current, 0x0302);
    LONG level = 0;
    ASSERT_EQ(volume->GetValue(0, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -6 * kDb);
}
} // namespace
} // namespace f7241test
