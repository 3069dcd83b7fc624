// UAC2 devices on the virtual bus under the real driver: a device made of
// a clock source and the AudioControl descriptors a test gives, the request
// log as wire records, and the entities of the parse.
#pragma once

#include "control/Uac2Units.h"
#include "fixture.h"
#include "testbed/device/profiles.h"
#include "testbed/device/uac2_profiles.h"

#include <functional>

namespace ctltest
{
using testbed::ConfigBuilder;
using testbed::RequestRule;
using testbed::Subrange;
using testbed::Uac1Jack;

constexpr LONG dB = 65536;

// A UAC2 device (high speed, protocol 0x20) whose AudioControl interface
// holds `ac` after the header; `behaviour` runs after clock 10 got 48 kHz.
inline testbed::DeviceDefinition Uac2AcSpec(const std::function<void(ConfigBuilder &)> &ac,
                                            const std::function<void(testbed::VirtualDevice &)> &behaviour = {})
{
    testbed::DeviceDefinition def;
    def.name = "uac2-ac";
    def.speed = testbed::Speed::High;
    testbed::DeviceIdentity id;
    id.idProduct = 0x0A30;
    def.descriptors.device = testbed::DeviceDescriptor(id);
    ConfigBuilder b(2);
    b.Association(0, 1, 0x01, 0x00, 0x20).AudioControl(0).Header();
    ac(b);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"UAC2 AC test"}, {3, u"0030"}};
    def.behaviour = [behaviour](testbed::VirtualDevice &d) {
        d.SetClockRates(10, {48000});
        if (behaviour)
            behaviour(d);
    };
    return def;
}

class Uac2Fixture : public DeviceFixture
{
  protected:
    NTSTATUS PlugAndInit(const std::function<void(ConfigBuilder &)> &ac,
                         const std::function<void(testbed::VirtualDevice &)> &behaviour = {})
    {
        Plug(std::make_shared<testbed::VirtualDevice>(Uac2AcSpec(ac, behaviour)));
        return Init();
    }
    void PlugProfile(const std::string &name)
    {
        Plug(std::make_shared<testbed::VirtualDevice>(*testbed::Profile(name)));
    }
    // The class requests to the AudioControl interface since the log was
    // cleared, optionally only those to one entity.
    std::vector<Wire> Wires(int entity = -1)
    {
        std::vector<Wire> v;
        for (auto &e : AcRequests())
            if (entity < 0 || (e.setup.wIndex >> 8) == entity)
                v.push_back(
                    {e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue, e.setup.wIndex, e.setup.wLength, e.out});
        return v;
    }
    IUacUnit *Entity(ULONG id)
    {
        IUacUnit *unit = nullptr;
        if (!NT_SUCCESS(Family()->FindFamilyUnit(id, &unit)))
            return nullptr;
        return unit;
    }
    template <class I> I *EntityAs(ULONG id, REFIID iid)
    {
        IUacUnit *unit = Entity(id);
        I *p = nullptr;
        if (!unit || !NT_SUCCESS(unit->QueryInterface(iid, reinterpret_cast<PVOID *>(&p))))
            return nullptr;
        p->Release(); // the family's list keeps it alive
        return p;
    }
    // The entities' ids and descriptor subtypes in descriptor order.
    std::vector<std::pair<ULONG, ULONG>> Entities()
    {
        std::vector<std::pair<ULONG, ULONG>> v;
        CUac1Device *family = Family();
        for (ULONG u = family->GetUnitCount(); u-- > 0;)
        {
            IUacUnit *unit = nullptr;
            if (NT_SUCCESS(family->GetUnit(u, &unit)))
                v.emplace_back(unit->GetId(), unit->GetNodeType());
        }
        return v;
    }
    std::vector<ULONG> ClockRates(ULONG nodeId)
    {
        IClockSource *clock = NodeAs<IClockSource>(nodeId, IID_IClockSource);
        if (!clock)
            return {};
        LONG count = 0;
        clock->GetRateCount(&count);
        std::vector<ULONG> rates(count > 0 ? count : 0);
        if (count > 0 && !NT_SUCCESS(clock->GetRates(&count, rates.data())))
            return {};
        return rates;
    }
};
} // namespace ctltest
