// The controls no UAC1 unit creates: the vendor switch, the input gain pad
// and the device switch base, against a feature unit double.
#include "fixture.h"
#include "support/unit_stub.h"

namespace ctltest
{
namespace
{
constexpr LONG dB = 65536;

// A feature unit that answers the request interfaces from its own state.
class UnitDouble : public uactest::InertUnit, public IUnitBooleanRequests, public IUnitLevelRequests
{
  public:
    STDMETHODIMP QueryInterface(REFIID iid, PVOID *out) override
    {
        if (iid == IID_IUnitBooleanRequests)
            *out = static_cast<IUnitBooleanRequests *>(this);
        else if (iid == IID_IUnitLevelRequests)
            *out = static_cast<IUnitLevelRequests *>(this);
        else if (iid == IID_IUacUnit || iid == IID_IUnknown)
            *out = static_cast<IUacUnit *>(this);
        else
        {
            *out = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return 1;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return 1;
    }
    STDMETHODIMP_(ULONG) GetId() override
    {
        return 9;
    }
    STDMETHODIMP_(ULONG) GetNodeType() override
    {
        return 6;
    }
    STDMETHODIMP GetBoolean(ULONG, ULONG channel, UCHAR *value) override
    {
        *value = booleans[channel];
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetBoolean(ULONG, ULONG channel, UCHAR value) override
    {
        log.push_back("bool " + std::to_string(channel) + " " + std::to_string(value));
        if (refuse)
            return STATUS_UNSUCCESSFUL;
        booleans[channel] = value;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetChannelCount(ULONG, ULONG *count) override
    {
        *count = 2;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetLevel(ULONG, ULONG channel, LONG *value) override
    {
        *value = levels[channel];
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetLevel(ULONG, ULONG channel, LONG value) override
    {
        log.push_back("level " + std::to_string(channel) + " " + std::to_string(value));
        if (refuseChannel == (LONG)channel)
            return STATUS_UNSUCCESSFUL;
        levels[channel] = value;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetLevelRange(ULONG, LONG *max, LONG *min, LONG *step) override
    {
        *max = 24 * dB;
        *min = 0;
        *step = dB;
        return STATUS_SUCCESS;
    }
    UCHAR booleans[2] = {1, 0};
    LONG levels[2] = {3 * dB, 4 * dB};
    bool refuse = false;
    LONG refuseChannel = -1;
    std::vector<std::string> log;
};

class OtherControls : public DeviceFixture
{
  protected:
    void SetUp() override
    {
        PlugRich(); // a driver key for the values
    }
    template <class T> T *Make(ULONG id)
    {
        T *node = new (NonPagedPool, UAC1_UNIT_POOL_TAG) T(NULL, id);
        node->AsUnit()->AddRef();
        return node;
    }
    UnitDouble unit;
};

TEST_F(OtherControls, VendorSwitchKeepsWhatTheDeviceRefused)
{
    auto *node = Make<CVendorSwitchControl>(30);
    ASSERT_EQ(node->InitControl(&unit, 144, Fdo()), STATUS_SUCCESS);
    EXPECT_EQ(node->GetNodeType(), (ULONG)UacNodeVendorSwitch);
    unit.refuse = true;
    EXPECT_EQ(node->SetValue(0, 0), STATUS_SUCCESS);
    UCHAR v = 0;
    node->GetValue(0, &v);
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(Saved<UCHAR>(u"Unit30_ 0_0").has_value());
    unit.refuse = false;
    EXPECT_EQ(node->SetValue(0, 0), STATUS_SUCCESS);
    node->GetValue(0, &v);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(Saved<UCHAR>(u"Unit30_ 0_0"), 0);
    EXPECT_EQ(unit.log, (std::vector<std::string>{"bool 0 0", "bool 0 0"}));
    node->AsUnit()->Release();
}

TEST_F(OtherControls, InputGainPadWritesEveryChannel)
{
    auto *node = Make<CInputGainPadControl>(31);
    ASSERT_EQ(node->InitControl(&unit, 12, Fdo()), STATUS_SUCCESS);
    LONG v = 0;
    EXPECT_EQ(node->GetValue(ALL_CHANNELS, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 3 * dB);
    EXPECT_EQ(node->SetValue(ALL_CHANNELS, 10 * dB + dB / 2), STATUS_SUCCESS);
    EXPECT_EQ(unit.log, (std::vector<std::string>{"level 0 655360", "level 1 655360"}));
    for (ULONG ch : {0u, 1u})
    {
        node->GetValue(ch, &v);
        EXPECT_EQ(v, 10 * dB + dB / 2);
    }
    EXPECT_EQ(Saved<LONG>(u"Unit31_ 0_1"), 10 * dB + dB / 2);
    // Minus infinity is the minimum here; a refusal stops the round.
    unit.log.clear();
    unit.refuseChannel = 1;
    EXPECT_EQ(node->SetValue(ALL_CHANNELS, LEVEL_MINUS_INFINITY), STATUS_SUCCESS);
    EXPECT_EQ(unit.log, (std::vector<std::string>{"level 0 0", "level 1 0"}));
    node->GetValue(0, &v);
    EXPECT_EQ(v, 0);
    node->GetValue(1, &v);
    EXPECT_EQ(v, 10 * dB + dB / 2);
    EXPECT_EQ(node->GetValue(2, &v), STATUS_INVALID_PARAMETER);
    node->AsUnit()->Release();
}

TEST_F(OtherControls, DeviceSwitchRestoresPerOutputType)
{
    UCHAR saved = 1, savedHp = 0;
    WriteSetting(u"Unit32_ 0_0", &saved, 1);
    WriteSetting(u"Unit32_ 2_0", &savedHp, 1);
    auto *node = Make<CDeviceSwitchControl>(32);
    ASSERT_EQ(node->InitSingleValueControl(&unit, Fdo()), STATUS_SUCCESS);
    UCHAR v = 0;
    node->GetValue(0, &v);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(node->SetOutputType(EndpointHeadphones, NULL), STATUS_SUCCESS);
    node->GetValue(0, &v);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(node->ApplyValues(), STATUS_SUCCESS);
    EXPECT_TRUE(unit.log.empty()); // the family's SetValue reaches the device, not this base
    node->AsUnit()->Release();
}
} // namespace
} // namespace ctltest
