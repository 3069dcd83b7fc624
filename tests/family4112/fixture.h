// Family-4112 devices under the real driver: the device model with its
// chip record, the family object behind the device object, the switches
// stored before a start, and a register model of the chip written here
// from the register rules (a write changes only the bits of its mask, the
// others are sent as the chip last held them).
#pragma once

#include "control/Family4112Units.h"
#include "control/chip_family_fixture.h"
#include "core/Family4112Device.h"
#include "testbed/device/family4112_profiles.h"

#include <array>

namespace f4112test
{
using namespace ctltest;
using testbed::Family4112Chip;
using testbed::Family4112Options;

constexpr ULONG kTag4112 = standin::verifier::Tag("4112");

inline const char *const kSwitchNames[F4112_SWITCH_COUNT] = {
    "DisableMicInTerminal",   "DisableLineInTerminal", "DisableSpdifInTerminal", "DisableMicInAAUnit",
    "DisableLineInAAUnit",    "DisableMicInRecUnit",   "DisableLineInRecUnit",   "DisableStereoMixRecUnit",
    "SupportHPOut",           "SupportSpdifOut",       "Disable2ChOutSupported", "Disable4ChOutSupported",
    "Disable6ChOutSupported", "Disable8ChOutSupported"};

// The chip as the registers' rules make it: the six registers' values at
// power-on of the driver's probe, and every write as (register, value sent).
struct RegisterModel
{
    std::array<uint16_t, 6> shadow{0x2004, 0x3002, 0xF800, 0x143F, 0x0000, 0x3000};
    std::vector<Family4112Chip::Write> sent;
    void Write(uint8_t reg, uint16_t value, uint16_t mask)
    {
        uint16_t v = (uint16_t)((value & mask) | (shadow[reg] & ~mask));
        shadow[reg] = v;
        sent.push_back({reg, v, 0});
    }
    // The routing of an output type: registers 2, 1, 0.
    void Route(ULONG type)
    {
        static const uint16_t table[3][3][2] = {{{0xE000, 0xFFFF}, {2, 2}, {0, 0x8000}},
                                                {{0xFFE0, 0xFFFF}, {2, 2}, {0, 0x8000}},
                                                {{0xE7F8, 0xFFFF}, {0, 2}, {0x8000, 0x8000}}};
        const uint8_t regs[3] = {2, 1, 0};
        for (int i = 0; i < 3; ++i)
            Write(regs[i], table[type - 1][i][0], table[type - 1][i][1]);
    }
    // Power-up: the register-5 pulse, then registers 0 to 4 as held.
    void PowerUp()
    {
        Write(5, 0, 0x3000);
        Write(5, 0x3000, 0x3000);
        for (uint8_t r = 0; r < 5; ++r)
            Write(r, shadow[r], 0xFFFF);
    }
};

inline std::ostream &operator<<(std::ostream &os, const Family4112Chip::Write &w)
{
    return os << "(" << (int)w.reg << ", 0x" << std::hex << w.value << std::dec << ")";
}

class Family4112Fixture : public ChipFamilyFixture
{
  protected:
    std::shared_ptr<Family4112Chip> chip;

    // Plugs a family-4112 device (no start); `behaviour` runs after the
    // model's own.
    void Plug4112(const Family4112Options &options = {},
                  const std::function<void(testbed::VirtualDevice &)> &behaviour = {})
    {
        testbed::DeviceDefinition def = testbed::Family4112Definition(options, &chip);
        if (behaviour)
        {
            auto own = def.behaviour;
            def.behaviour = [own, behaviour](testbed::VirtualDevice &d) {
                own(d);
                behaviour(d);
            };
        }
        Plug(std::make_shared<testbed::VirtualDevice>(def));
    }
    static Family4112Options Identity(uint16_t vendor, uint16_t product, uint8_t a = 0x9F, uint8_t b = 3)
    {
        Family4112Options o;
        o.vendor = vendor;
        o.product = product;
        o.chipA = a;
        o.chipB = b;
        return o;
    }
    // A switch stored as the 4-byte value the probe reads.
    void SetSwitch(ULONG index, ULONG value)
    {
        std::string n = kSwitchNames[index];
        WriteSetting(std::u16string(n.begin(), n.end()), &value, sizeof(value));
    }
    void SetByte(const std::u16string &name, UCHAR value)
    {
        WriteSetting(name, &value, 1);
    }
    C4112Device *Family4112()
    {
        return static_cast<C4112Device *>(ChipFamily());
    }
    // Plugs, removes and unplugs the device again, so that the next Plug
    // starts from nothing; the settings go with the registry.
    void Unplug()
    {
        TearDown();
        port.reset();
        standin::registry::Clear();
    }
};

} // namespace f4112test
