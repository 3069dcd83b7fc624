// The family-4112 chip registers as the device receives them: each
// identity's start, the output-type switches, the mute LED and the LED
// switch, a D3 -> D0 cycle and two writers of one register, each compared
// with the register model of the fixture fed the writes the rules call for.
#include "fixture.h"

namespace f4112test
{
namespace
{
class Registers4112 : public Family4112Fixture
{
  protected:
    // The writes the chip received, without their times.
    std::vector<Family4112Chip::Write> Writes()
    {
        return chip->writes;
    }
    ULONG NodeOfType(ULONG entity, ULONG type)
    {
        for (IUacUnit *n : EntityNodes(Entity(entity)))
            if (n->GetNodeType() == type)
                return n->GetId();
        return kNone;
    }
    ULONG SelectNode()
    {
        return NodeOfType(3, UacNodeOutputSelect);
    }
    // A model that starts from what the chip holds now.
    RegisterModel ModelNow()
    {
        RegisterModel m;
        m.shadow = chip->registers;
        return m;
    }
};

// Each identity's start: the routing of output type 1 from the output
// terminal's creation, power-up, then what the restore of the nodes sends
// (the output type again where it can be selected, the LED switch off).
TEST_F(Registers4112, StartOfEachIdentity)
{
    struct Case
    {
        const char *name;
        Family4112Options options;
        uint16_t register1; // its value before the first write
        bool select;        // several output types
        bool ledSwitch;
        bool polling;
        ULONG caps;
        std::vector<bool> switches; // SupportHPOut, SupportSpdifOut, Disable8ChOutSupported after the probe
    };
    const Case cases[] = {
        {"family-4112", Identity(0x1209, 0x0A43, 0x9F, 0x02), 0x3002, true, false, false, 0x3FE00F, {1, 1, 0}},
        {"other device", Identity(0x1209, 0x0A44), 0x3002, true, false, false, 0x3FE00F, {1, 1, 1}},
        {"jack device", Identity(0x1E7D, 0x3750), 0x3032, false, false, true, 0x3E0084, {0, 0, 1}},
        {"jack device, chip missed",
         Identity(0x1E7D, 0x3750, 0x9F, 0x04),
         0x3002,
         true,
         false,
         false,
         0x3FE00F,
         {1, 1, 0}},
        {"5131:001C", Identity(0x5131, 0x001C), 0x3002, false, false, false, 0, {0, 0, 1}},
        {"28DA:268E", Identity(0x28DA, 0x268E, 0x00, 0x00), 0x3002, false, true, false, 0x3E09F, {0, 0, 0}},
        {"E17A:0A81", Identity(0xE17A, 0x0A81), 0x3002, false, false, false, 0x3FE00F, {0, 0, 1}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Plug4112(c.options);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        RegisterModel m;
        m.shadow[1] = c.register1;
        m.Route(1);
        m.PowerUp();
        if (c.select)
            m.Route(1);
        if (c.ledSwitch)
            m.Write(1, 0x30, 0x30);
        EXPECT_EQ(Writes(), m.sent);
        C4112Device *f = Family4112();
        EXPECT_EQ(f->IsJackPollingEnabled(), c.polling);
        EXPECT_EQ(std::vector<bool>({(bool)f->GetSwitch(SupportHPOut), (bool)f->GetSwitch(SupportSpdifOut),
                                     (bool)f->GetSwitch(Disable8ChOutSupported)}),
                  c.switches);
        EndpointCaps caps{};
        EXPECT_EQ(static_cast<IAudioHal *>(static_cast<CAudioHal *>(f))->QueryEndpointCaps(0, EndpointSpeaker, &caps),
                  STATUS_SUCCESS);
        EXPECT_EQ(caps.m_ulCaps, c.caps);
        for (ULONG r = 0; r < 6; ++r)
            EXPECT_EQ(f->GetRegisterShadow(r), m.shadow[r]) << r;
        Unplug();
    }
}

// The chip bytes: A's failure does not matter, B's fails the start; the
// requests are the vendor requests to "other" at wIndex 9 then 8.
TEST_F(Registers4112, ChipBytes)
{
    Plug4112(Identity(0x1E7D, 0x3750), [](testbed::VirtualDevice &d) {
        d.Registers().erase(testbed::VirtualDevice::RegisterKey(0, 9)); // A stalls
    });
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<std::string> chipReads;
    for (auto &line : LogLines())
        if (line.rfind("C3 81", 0) == 0)
            chipReads.push_back(line);
    EXPECT_EQ(chipReads, (std::vector<std::string>{"C3 81 0000 0009 0001 STALL", "C3 81 0000 0008 0001 < 03"}));
    EXPECT_FALSE(Family4112()->IsJackPollingEnabled()); // A counts as 0
    Unplug();
    Plug4112(Identity(0x1E7D, 0x3750),
             [](testbed::VirtualDevice &d) { d.Registers().erase(testbed::VirtualDevice::RegisterKey(0, 8)); });
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(chip->writes.empty());
}

// Output-type switches through the output-select node: the routing of
// each type, saved as "UACUnit03".
TEST_F(Registers4112, OutputTypeSwitches)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    AddIdleEngine();
    IOutputSelector *select = NodeAs<IOutputSelector>(SelectNode(), IID_IOutputSelector);
    ASSERT_NE(select, nullptr);
    RegisterModel m = ModelNow();
    chip->writes.clear();
    for (ULONG type : {2u, 3u, 1u, 3u})
    {
        ASSERT_EQ(select->SelectType(type), STATUS_SUCCESS);
        m.Route(type);
        EXPECT_EQ(Saved<ULONG>(u"UACUnit03"), type);
        ULONG kind = 0;
        EXPECT_EQ(EntityAs<ITerminalInfo>(3, IID_ITerminalInfo)->GetKind(&kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, type);
    }
    EXPECT_EQ(Writes(), m.sent);
    // A type the terminal does not offer is refused and writes nothing.
    Unplug();
    Plug4112();
    SetSwitch(SupportSpdifOut, 0);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    chip->writes.clear();
    EXPECT_EQ(EntityAs<ITerminalInfo>(3, IID_ITerminalInfo)->SelectType(3), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(chip->writes.empty());
}

// The mute LED: "NeedMuteLED" x "ReverseMuteLED" x the mute value; a mute
// the device refuses lights nothing.
TEST_F(Registers4112, MuteLed)
{
    for (int need : {-1, 0, 1})
        for (int reverse : {-1, 0, 1, 2})
        {
            SCOPED_TRACE("NeedMuteLED " + std::to_string(need) + ", ReverseMuteLED " + std::to_string(reverse));
            Plug4112();
            if (need >= 0)
                SetByte(u"NeedMuteLED", (UCHAR)need);
            if (reverse >= 0)
                SetByte(u"ReverseMuteLED", (UCHAR)reverse);
            ASSERT_EQ(Start(), STATUS_SUCCESS);
            IBooleanControl *mute = NodeAs<IBooleanControl>(NodeOfType(13, UacNodeMute), IID_IBooleanControl);
            ASSERT_NE(mute, nullptr);
            RegisterModel m = ModelNow();
            chip->writes.clear();
            for (UCHAR value : {1, 0, 1})
            {
                ASSERT_EQ(mute->SetValue(0, value), STATUS_SUCCESS);
                EXPECT_EQ(device->GetCur(13, FU_MUTE, 0), testbed::Bytes{value});
                if (need == 1)
                {
                    bool lit = reverse == 1 ? value == 0 : value != 0;
                    m.Write(1, lit ? 0x30 : 0x10, 0x30);
                }
            }
            EXPECT_EQ(Writes(), m.sent);
            // The device refuses the mute: no LED.
            RequestRule refuse;
            refuse.bmRequestType = 0x21;
            refuse.bRequest = UAC1_SET_CUR;
            refuse.wValue = 0x0100;
            refuse.wIndex = 13 << 8;
            device->AddRuleFirst(refuse);
            chip->writes.clear();
            mute->SetValue(0, 0);
            EXPECT_TRUE(chip->writes.empty());
            Unplug();
        }
}

// The LED switch of device 0x28DA:0x268E: on 0x10, off 0x30 under mask 0x30; a refused write is returned
// and the value not kept.
TEST_F(Registers4112, LedSwitch)
{
    Plug4112(Identity(0x28DA, 0x268E));
    SetSwitch(DisableStereoMixRecUnit, 0);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<ULONG> switches;
    for (ULONG unit : {2u, 8u, 15u})
        if (Entity(unit))
            switches.push_back(NodeOfType(unit, UacNodeDeviceSwitch));
    // Unit 8 only: the device disables its line input, which takes the
    // line units and the stereo mix with it.
    ASSERT_EQ(switches.size(), 1u);
    RegisterModel m = ModelNow();
    chip->writes.clear();
    for (ULONG id : switches)
    {
        IBooleanControl *led = NodeAs<IBooleanControl>(id, IID_IBooleanControl);
        ASSERT_NE(led, nullptr);
        ASSERT_EQ(led->SetValue(0, 1), STATUS_SUCCESS);
        m.Write(1, 0x10, 0x30);
        ASSERT_EQ(led->SetValue(0, 0), STATUS_SUCCESS);
        m.Write(1, 0x30, 0x30);
        EXPECT_EQ(led->SetValue(1, 1), STATUS_INVALID_PARAMETER);
        chip->refuseRegister = 1;
        EXPECT_NE(led->SetValue(0, 1), STATUS_SUCCESS);
        chip->refuseRegister = -1;
        UCHAR v = 0xFF;
        EXPECT_EQ(led->GetValue(0, &v), STATUS_SUCCESS);
        EXPECT_EQ(v, 0);
        // The switch sits on the unit's node chain as the other nodes do.
        EXPECT_EQ(Node(id)->GetSourceCount(), 1u);
    }
    EXPECT_EQ(Writes(), m.sent);
}

// D3 then D0: the register-5 pulse 1 ms apart, registers 0 to 4 as held,
// then the output type restored.
TEST_F(Registers4112, PowerCycle)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    AddIdleEngine();
    ASSERT_EQ(NodeAs<IOutputSelector>(SelectNode(), IID_IOutputSelector)->SelectType(2), STATUS_SUCCESS);
    RegisterModel m = ModelNow();
    chip->writes.clear();
    auto *power = static_cast<IAdapterPowerManagement *>(static_cast<CAudioHal *>(Family4112()));
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    power->PowerChangeState(state);
    EXPECT_TRUE(chip->writes.empty());
    state.DeviceState = PowerDeviceD0;
    power->PowerChangeState(state);
    m.PowerUp();
    m.Route(2);
    EXPECT_EQ(Writes(), m.sent);
    ASSERT_GE(chip->writes.size(), 2u);
    // 1 ms between the two, beside the time a write takes on the bus.
    ULONGLONG pulse = chip->writes[1].time - chip->writes[0].time;
    ULONGLONG write = chip->writes[2].time - chip->writes[1].time;
    EXPECT_GE(pulse, 10000u);
    EXPECT_LE(pulse, write + 10000u);
}

// The write rules themselves: a mask changes only its bits, a mask without
// low bits sends nothing, register 6 is refused, a refused write leaves the
// shadow.
TEST_F(Registers4112, WriteRules)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    C4112Device *f = Family4112();
    RegisterModel m = ModelNow();
    chip->writes.clear();
    EXPECT_EQ(f->WriteVendorRegister(3, 0xABCD, 0x00F0), STATUS_SUCCESS);
    m.Write(3, 0xABCD, 0x00F0);
    EXPECT_EQ(f->WriteVendorRegister(3, 0xFFFF, 0xFFFF0000), STATUS_SUCCESS);
    EXPECT_EQ(f->WriteVendorRegister(6, 0x1234, 0xFFFF), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Writes(), m.sent);
    EXPECT_EQ(m.sent.back().value, 0x14CF);
    chip->refuseRegister = 4;
    EXPECT_NE(f->WriteVendorRegister(4, 0x5555, 0xFFFF), STATUS_SUCCESS);
    EXPECT_EQ(f->GetRegisterShadow(4), m.shadow[4]);
    EXPECT_EQ(f->GetRegisterFlags(4) & F4112_REGISTER_RESTORE, F4112_REGISTER_RESTORE);
}

// Two threads writing different bits of register 0: every write changes
// only its own thread's bit of what the chip last held, and both bits end
// set.
TEST_F(Registers4112, TwoWritersOfOneRegisterLoseNothing)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    uint16_t before = chip->registers[0];
    chip->writes.clear();
    struct Ctx
    {
        C4112Device *family;
        USHORT bit;
        NTSTATUS status = STATUS_SUCCESS;
    } ctx[2] = {{Family4112(), 0x0100}, {Family4112(), 0x0200}};
    PKTHREAD threads[2];
    for (int i = 0; i < 2; ++i)
    {
        HANDLE h;
        ASSERT_EQ(PsCreateSystemThread(
                      &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                      [](PVOID p) {
                          auto *c = static_cast<Ctx *>(p);
                          for (int k = 0; k < 8; ++k)
                          {
                              NTSTATUS s = c->family->WriteVendorRegister(0, (k & 1) ? 0 : c->bit, c->bit);
                              if (!NT_SUCCESS(s))
                                  c->status = s;
                          }
                          c->family->WriteVendorRegister(0, c->bit, c->bit);
                          PsTerminateSystemThread(STATUS_SUCCESS);
                      },
                      &ctx[i]),
                  STATUS_SUCCESS);
        PVOID obj;
        ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &obj, nullptr),
                  STATUS_SUCCESS);
        ZwClose(h);
        threads[i] = static_cast<PKTHREAD>(obj);
    }
    for (PKTHREAD t : threads)
    {
        EXPECT_EQ(KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        ObDereferenceObject(t);
    }
    EXPECT_EQ(ctx[0].status, STATUS_SUCCESS);
    EXPECT_EQ(ctx[1].status, STATUS_SUCCESS);
    ASSERT_EQ(chip->writes.size(), 18u);
    uint16_t held = before;
    for (const auto &w : chip->writes)
    {
        uint16_t changed = held ^ w.value;
        EXPECT_TRUE(changed == 0 || changed == 0x0100 || changed == 0x0200) << std::hex << held << " -> " << w.value;
        held = w.value;
    }
    EXPECT_EQ(chip->registers[0], (uint16_t)(before | 0x0300));
    EXPECT_EQ(Family4112()->GetRegisterShadow(0), (uint16_t)(before | 0x0300));
}

} // namespace
} // namespace f4112test

namespace f4112test
{
namespace
{
// An engine beside the device's own: it counts the installs of its wave
// subdevice.
class CountingEngine : public IdleEngine
{
  public:
    int removed = 0, installed = 0;
    STDMETHODIMP InstallWaveSubdevice(PDEVICE_OBJECT, PIRP, PUNKNOWN) override
    {
        ++installed;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP RemoveWaveSubdevice(PDEVICE_OBJECT, PIRP, PUNKNOWN) override
    {
        ++removed;
        return STATUS_SUCCESS;
    }
};

class Refresh4112 : public Registers4112
{
  protected:
    // An engine the device keeps until its removal.
    CountingEngine other;
};

// An output-type switch refreshes the render engine on the terminal's path:
// its wave subdevice removed, the engine renamed for the new kind, then the
// unit notification of terminal 3 installs every engine's subdevice again
// (the renamed one under its new name, the other engine once).
TEST_F(Refresh4112, OutputSwitchRefreshesThroughTheUnitNotification)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IStreamEngine *render = nullptr;
    for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i)
    {
        IStreamEngine *e = nullptr;
        if (NT_SUCCESS(hal->GetStreamEngine(i, &e)) && e && e->GetDirection() == STREAM_DIRECTION_RENDER)
            render = e;
    }
    ASSERT_NE(render, nullptr);
    auto nameOf = [](IStreamEngine *e) {
        WCHAR text[STREAM_ENGINE_NAME_BYTES / sizeof(WCHAR) + 1] = {};
        e->GetName(text);
        return std::u16string(text);
    };
    // The wave filters by their subdevice names (the engine's name, "Wave").
    auto subdevices = [this] {
        std::vector<std::u16string> v;
        for (auto &n : pcstandin::SubdeviceNames(Fdo()))
            if (n.size() > 4 && n.compare(n.size() - 4, 4, u"Wave") == 0)
                v.push_back(n.substr(0, n.size() - 4));
        return v;
    };
    const std::u16string before = nameOf(render);
    ASSERT_FALSE(before.empty());
    auto listed = subdevices();
    ASSERT_NE(std::find(listed.begin(), listed.end(), before), listed.end());
    EXPECT_EQ(render->GetEndpointKind(), (ULONG)EndpointSpeaker);

    ASSERT_EQ(static_cast<CAudioHal *>(Family())->AddStreamEngine(&other), STATUS_SUCCESS);
    IOutputSelector *select = NodeAs<IOutputSelector>(NodeOfType(3, UacNodeOutputSelect), IID_IOutputSelector);
    ASSERT_NE(select, nullptr);
    device->ClearLog();
    ASSERT_EQ(select->SelectType(3), STATUS_SUCCESS);
    const std::u16string after = nameOf(render);
    EXPECT_NE(after, before);
    EXPECT_EQ(render->GetEndpointKind(), (ULONG)EndpointSpdif);
    listed = subdevices();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), before), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), after), listed.end());
    EXPECT_EQ(other.removed, 0);
    EXPECT_EQ(other.installed, 1);
    EXPECT_EQ(select->IsTypeChanged(), 0u);
    // No request but the routing's register reports and unit 13's values
    // for the new type (its controls are the selector's clients).
    for (const auto &e : device->Log())
        EXPECT_TRUE((e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x09) ||
                    (e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x01 && (e.setup.wIndex >> 8) == 13))
            << testbed::Describe(e);
}
} // namespace
} // namespace f4112test
