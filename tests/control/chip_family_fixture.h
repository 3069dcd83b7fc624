// Devices of the chip families 4110 and 4126 under the real driver: the
// built-in profiles, or a UAC1 device of a family whose AudioControl
// interface a test gives; the family's entities found through the device
// object (these families offer no IDeviceFamily); the pool tag of the block
// an object lies in; the device's request log as text lines.
#pragma once

#include "control/FamilyUnits.h"
#include "core/UsbAudioDevice.h"
#include "fixture.h"
#include "testbed/device/family_profiles.h"
#include "testbed/device/profiles.h"

#include <functional>

namespace ctltest
{
using testbed::ConfigBuilder;
using testbed::RequestRule;

constexpr ULONG kTag4110 = standin::verifier::Tag("4110");
constexpr ULONG kTag2208 = standin::verifier::Tag("2208");
constexpr ULONG kTag4126 = standin::verifier::Tag("4126");
constexpr ULONG kTagUa10 = standin::verifier::Tag("UA10");
constexpr LONG kDb = 65536;
constexpr LONG kMinusInfinity = (LONG)0x80000000;

// Control bits of a UAC1 feature unit.
constexpr uint32_t kMute = 0x0001, kVolume = 0x0002, kBass = 0x0004, kTreble = 0x0010, kAgc = 0x0040,
                   kLoudness = 0x0200;

// A full-speed UAC1 device whose product code (string 0x50) chooses the
// family and whose AudioControl interface holds `ac` after the header.
inline testbed::DeviceDefinition ChipAcSpec(const std::u16string &code, const std::function<void(ConfigBuilder &)> &ac,
                                            uint16_t vendor = 0x1209, uint16_t product = 0x0A48)
{
    testbed::DeviceDefinition spec;
    spec.name = "chip-ac";
    spec.speed = testbed::Speed::Full;
    spec.descriptors.device = testbed::DeviceDescriptor(testbed::Uac1Identity(vendor, product));
    ConfigBuilder b(1);
    b.AudioControl(0).Header();
    ac(b);
    spec.descriptors.configuration = b.Build();
    spec.strings = {{1, u"Virtual Audio"}, {2, u"Chip AC test"}, {0x50, code}};
    return spec;
}

class ChipFamilyFixture : public DeviceFixture
{
  protected:
    void PlugProfile(const std::string &name)
    {
        Plug(std::make_shared<testbed::VirtualDevice>(*testbed::Profile(name)));
    }
    NTSTATUS PlugAndInit(const std::u16string &code, const std::function<void(ConfigBuilder &)> &ac,
                         uint16_t vendor = 0x1209, uint16_t product = 0x0A48,
                         const std::function<void(testbed::VirtualDevice &)> &behaviour = {})
    {
        testbed::DeviceDefinition spec = ChipAcSpec(code, ac, vendor, product);
        spec.behaviour = behaviour;
        Plug(std::make_shared<testbed::VirtualDevice>(spec));
        return Init();
    }
    // The family object behind the device object.
    CUac1Device *ChipFamily()
    {
        return hal ? static_cast<CUsbAudioDevice *>(hal)->GetFamilyObject() : nullptr;
    }
    CUacEntity *Entity(ULONG id)
    {
        IUacUnit *unit = nullptr;
        CUac1Device *family = ChipFamily();
        if (!family || !NT_SUCCESS(family->FindFamilyUnit(id, &unit)))
            return nullptr;
        return CUacEntity::FromUnit(unit);
    }
    template <class I> I *EntityAs(ULONG id, REFIID iid)
    {
        CUacEntity *e = Entity(id);
        I *p = nullptr;
        if (!e || !NT_SUCCESS(e->AsUnit()->QueryInterface(iid, reinterpret_cast<PVOID *>(&p))))
            return nullptr;
        p->Release(); // the family's list keeps it alive
        return p;
    }
    // The entities in descriptor order (the unit list holds the newest first).
    std::vector<CUacEntity *> Entities()
    {
        std::vector<CUacEntity *> v;
        CUac1Device *family = ChipFamily();
        for (ULONG u = family ? family->GetUnitCount() : 0; u-- > 0;)
        {
            IUacUnit *unit = nullptr;
            if (NT_SUCCESS(family->GetUnit(u, &unit)))
                v.push_back(CUacEntity::FromUnit(unit));
        }
        return v;
    }
    // The entity's control nodes from its input to its output.
    static std::vector<IUacUnit *> EntityNodes(CUacEntity *e)
    {
        std::vector<IUacUnit *> v;
        ULONG count = 0;
        e->GetNodeCount(&count);
        for (ULONG i = 0; i < count; ++i)
        {
            IUacUnit *n = nullptr;
            if (NT_SUCCESS(e->GetNode(i, &n)))
                v.push_back(n);
        }
        return v;
    }
    // The pool tag of the live block that holds `p`, 0 when none does.
    static ULONG BlockTag(const void *p)
    {
        auto a = reinterpret_cast<uintptr_t>(p);
        for (const auto &b : standin::verifier::LiveBlocks())
        {
            auto start = reinterpret_cast<uintptr_t>(b.address);
            if (a >= start && a < start + b.size)
                return b.tag;
        }
        return 0;
    }
    // The device's requests since the log was cleared, as text lines.
    std::vector<std::string> LogLines()
    {
        return device->LogLines();
    }
    // Requests addressed to an entity of the AudioControl interface.
    size_t RequestsTo(ULONG id)
    {
        size_t n = 0;
        for (const auto &e : AcRequests())
            n += (e.setup.wIndex >> 8) == id;
        return n;
    }
};

} // namespace ctltest
