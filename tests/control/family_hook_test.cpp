// A device family of the tests' own, started by the PnP manager like any
// other: it runs the shared AudioControl walk under its own policy, which
// swaps the class of one feature unit, tags its entities with its own pool
// tag, fails on a source that names no unit and leaves the generic UAC1
// walk's vendor quirks out. The family takes the place of the generic UAC1
// family for the devices a test plugs while it is in force (the link step
// of this test program routes the family factory through the test).
#include "fixture.h"
#include "testbed/device/profiles.h"

#include <functional>

namespace ctltest
{
namespace
{
using testbed::ConfigBuilder;

constexpr ULONG kFamilyTag = standin::verifier::Tag("Fam1"); // the family object and its unit list
constexpr ULONG kEntityTag = standin::verifier::Tag("FamE"); // its entities
constexpr ULONG kUnitTag = standin::verifier::Tag("FamU");   // its feature unit's nodes and buffers
constexpr UCHAR kSwappedUnit = 2;

// The swapped class: a UAC1 feature unit that changes only its parse, which
// makes the mute node alone.
class CMuteOnlyUnit : public CUac1FeatureUnit
{
  public:
    CMuteOnlyUnit(PUNKNOWN pUnknownOuter, ULONG ulIndex) : CUac1FeatureUnit(pUnknownOuter, ulIndex, kUnitTag)
    {
    }
    NTSTATUS ParseDescriptor(IAudioHal *pDevice) override
    {
        static const UacFeatureNode nodes[] = {{FU_MUTE, CreateFeatureNode<CMuteControl>}};
        return ParseNodes(pDevice, nodes, ARRAYSIZE(nodes));
    }
};

const UacEntityClass kClasses[] = {
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, kSwappedUnit, kSwappedUnit, 0, 0, CMuteOnlyUnit, CreateUac1FeatureUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_INPUT_TERMINAL, CUac1InputTerminal, CreateUac1InputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_OUTPUT_TERMINAL, CUac1OutputTerminal, CreateUac1OutputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_MIXER_UNIT, CUac1MixerUnit, CreateUac1MixerUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_SELECTOR_UNIT, CUac1SelectorUnit, CreateUac1SelectorUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_FEATURE_UNIT, CUac1FeatureUnit, CreateUac1FeatureUnit),
};

const UacControlPolicy kPolicy = {UAC_VERSION_1, kEntityTag, kClasses, ARRAYSIZE(kClasses), TRUE, 0, FALSE};

class CTestFamily : public CUac1Device
{
  public:
    CTestFamily(PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId)
        : CUac1Device(pUnknownOuter, usVendorId, usProductId, kFamilyTag)
    {
    }
    STDMETHODIMP ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd) override
    {
        return ParseAudioControl(this, reinterpret_cast<const UCHAR *>(pInterface), ulBytesToEnd, &kPolicy);
    }
};

bool g_testFamilyInForce = false;

// Puts the test family in the generic UAC1 family's place while it lives.
struct TestFamilyInForce
{
    TestFamilyInForce()
    {
        g_testFamilyInForce = true;
    }
    ~TestFamilyInForce()
    {
        g_testFamilyInForce = false;
    }
};
} // namespace
} // namespace ctltest

// The device object's family factory for UAC1 devices, routed here by the
// linker (--wrap): the test family while a test has it in force, else the
// driver's own.
extern "C" NTSTATUS __real__Z16CreateUac1DevicePP8IUnknownS0_tt(PUNKNOWN *, PUNKNOWN, USHORT, USHORT);
extern "C" NTSTATUS __wrap__Z16CreateUac1DevicePP8IUnknownS0_tt(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter,
                                                                USHORT usVendorId, USHORT usProductId)
{
    if (!ctltest::g_testFamilyInForce)
        return __real__Z16CreateUac1DevicePP8IUnknownS0_tt(ppUnknown, pUnknownOuter, usVendorId, usProductId);
    *ppUnknown = NULL;
    auto *family = new (NonPagedPool, ctltest::kFamilyTag) ctltest::CTestFamily(pUnknownOuter, usVendorId, usProductId);
    if (!family)
        return STATUS_INSUFFICIENT_RESOURCES;
    *ppUnknown = family->GetInnerUnknown();
    (*ppUnknown)->AddRef();
    return STATUS_SUCCESS;
}

namespace ctltest
{
namespace
{
// The UAC1 headset with ids of its own and an AudioControl interface that
// holds `ac` after the header (and nothing else).
std::shared_ptr<testbed::VirtualDevice> AcDevice(const std::function<void(ConfigBuilder &)> &ac, uint16_t vendor,
                                                 uint16_t product)
{
    testbed::DeviceDefinition spec = *testbed::Profile("uac1-headset");
    spec.descriptors.device[8] = (UCHAR)vendor;
    spec.descriptors.device[9] = (UCHAR)(vendor >> 8);
    spec.descriptors.device[10] = (UCHAR)product;
    spec.descriptors.device[11] = (UCHAR)(product >> 8);
    ConfigBuilder b(1);
    b.AudioControl(0).Header();
    ac(b);
    spec.descriptors.configuration = b.Build();
    return std::make_shared<testbed::VirtualDevice>(spec);
}

class FamilyHook : public DeviceFixture
{
  protected:
    // The kind of output terminal `id` of the started device.
    ULONG TerminalKind(ULONG id)
    {
        IUacUnit *unit = nullptr;
        ULONG kind = 0xFFFF;
        ITerminalInfo *info = nullptr;
        if (NT_SUCCESS(Family()->FindFamilyUnit(id, &unit)) &&
            NT_SUCCESS(unit->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(&info))))
        {
            info->GetKind(&kind);
            info->Release();
        }
        return kind;
    }
};

// The rich UAC1 profile under the test family: unit 2 makes its mute node
// alone (the generic class makes nine), every other entity is the generic
// one, and the graph is wired across the smaller unit; the entities carry
// the family's tag and the swapped unit's node and vendor map the unit's.
TEST_F(FamilyHook, SwappedUnitClassAndOwnTagThroughTheFullStart)
{
    TestFamilyInForce inForce;
    PlugRich();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const std::vector<NodeView> expected = {
        {0, UacNodeInputTerminal, {}},     // terminal 1
        {1, UacNodeMute, {0}},             // unit 2: mute alone
        {2, UacNodeInputTerminal, {}},     // terminal 4
        {3, UacNodeMute, {4}},             // unit 5: mute, volume
        {4, UacNodeVolume, {2}},           //
        {5, UacNodeSum, {1, 3}},           // mixer 10 of units 2 and 5
        {6, UacNodeOutputTerminal, {9}},   // terminal 3: three output types
        {7, UacNodeOutputTerminal, {9}},   //
        {8, UacNodeOutputTerminal, {9}},   //
        {9, UacNodeOutputSelect, {5}},     //
        {10, UacNodeInputTerminal, {}},    // terminal 7
        {11, UacNodeMute, {10}},           // unit 8
        {12, UacNodeSelector, {3, 11}},    // selector 9 of units 5 and 8
        {13, UacNodeOutputTerminal, {12}}, // terminal 6
    };
    EXPECT_EQ(Nodes(), expected);
    EXPECT_EQ(Family()->GetUnitCount(), 10u);
    EXPECT_EQ(standin::verifier::LiveBlockCount(kEntityTag), 10u);
    // Of the generic tag only the two stream engines, which carry their
    // class version's tag whatever the family.
    ASSERT_EQ(Extension()->pDevice->GetStreamEngineCount(), 2u);
    EXPECT_EQ(standin::verifier::LiveBlockCount(UAC1_ENTITY_POOL_TAG), 2u);
    EXPECT_EQ(standin::verifier::LiveBlockCount(kUnitTag), 2u); // the mute node and the vendor control map
    // Nothing of the generic unit's other controls was asked of unit 2: no
    // range request, and its mute the only control read.
    size_t unit2Reads = 0;
    for (const auto &e : device->Log())
    {
        if (e.setup.bmRequestType != 0xA1 || e.setup.wIndex != 0x0200)
            continue;
        EXPECT_FALSE(e.setup.bRequest >= UAC1_GET_MIN && e.setup.bRequest <= UAC1_GET_RES) << testbed::Describe(e);
        if (e.setup.bRequest == UAC1_GET_CUR)
            ++unit2Reads;
    }
    EXPECT_EQ(unit2Reads, 1u);
}

// A source naming no unit: the generic walk marks it and goes on; the test
// family's walk fails, so its start fails at the device's initialisation,
// and the device still goes away cleanly (the fixture's end checks the pool).
TEST_F(FamilyHook, UnresolvedSourceFailsTheStart)
{
    auto ac = [](ConfigBuilder &b) {
        b.InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {0x01, 0}).OutputTerminal(3, 0x0301, 77);
    };
    Plug(AcDevice(ac, 0x1209, 0x0A30));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    EXPECT_EQ(Nodes().back(), (NodeView{2, UacNodeOutputTerminal, {kNone}}));
    TearDown();
    port.reset();

    TestFamilyInForce inForce;
    Plug(AcDevice(ac, 0x1209, 0x0A30));
    standin::ClearDbgLog();
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
    EXPECT_NE(standin::DbgLog().find("StartDevice failed at step init: 0xC0000001"), std::string::npos)
        << standin::DbgLog();
    EXPECT_EQ(Extension()->pDevice, nullptr);
}

// The generic walk's vendor quirks are the generic family's: vendor 0x1B1C's
// terminal 16 becomes headphones and product 0x0A04 needs terminal 64 under
// the generic family; under the test family neither happens.
TEST_F(FamilyHook, GenericVendorQuirksStayOut)
{
    struct Case
    {
        bool testFamily;
        uint16_t product;
        NTSTATUS status;
        ULONG kind; // of terminal 16
    } cases[] = {
        {false, 0x0A05, STATUS_SUCCESS, EndpointHeadphones},
        {false, 0x0A04, STATUS_UNSUCCESSFUL, EndpointHeadphones},
        {true, 0x0A05, STATUS_SUCCESS, EndpointSpeaker},
        {true, 0x0A04, STATUS_SUCCESS, EndpointSpeaker},
    };
    auto ac = [](ConfigBuilder &b) { b.InputTerminal(1, 0x0101, 2).OutputTerminal(16, 0x0301, 1); };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.testFamily) + " " + std::to_string(c.product));
        g_testFamilyInForce = c.testFamily;
        Plug(AcDevice(ac, 0x1B1C, c.product));
        EXPECT_EQ(Init(), c.status);
        g_testFamilyInForce = false;
        EXPECT_EQ(TerminalKind(16), c.kind);
        TearDown();
        port.reset();
    }
}
} // namespace
} // namespace ctltest
