// Devices whose endpoints the driver offers to an ASIO client.
#include "testbed/device/asio_profiles.h"

#include "testbed/device/uac1_profiles.h"

#include <algorithm>
#include <vector>

namespace testbed
{
namespace
{
// Room for a 96 kHz packet of `blockAlign` bytes and two frames more; at
// high speed a microframe's packet at 192 kHz and two frames more.
uint16_t Room(uint32_t blockAlign, Speed speed = Speed::Full)
{
    return (uint16_t)((speed == Speed::High ? 24 + 2 : 96 + 2) * blockAlign);
}

struct Uac2Setting
{
    uint32_t bmFormats;
    uint8_t subslot, bits;
};
} // namespace

DeviceDefinition Uac2AsioDefinition(uint16_t product, uint8_t dsdSubslot, Speed speed)
{
    const bool high = speed == Speed::High;
    DeviceDefinition def;
    def.name = high                                   ? "uac2-asio-hs"
               : product == 0x3C41 && dsdSubslot == 8 ? "uac2-asio"
               : dsdSubslot != 8                      ? "uac2-asio-dsd32"
                                                      : "uac2-asio-3c42";
    def.speed = speed;
    DeviceIdentity id;
    id.idVendor = 0xE2B4;
    id.idProduct = product;
    def.descriptors.device = DeviceDescriptor(id);
    const Uac2Setting settings[] = {
        {1, 2, 16}, {1, 3, 24}, {1, 4, 32}, {1, 4, 24}, {0x80000000, dsdSubslot, (uint8_t)(8 * dsdSubslot)}};
    ConfigBuilder b(2);
    b.Association(0, 3, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x08)
        .ClockSource(10, 0x03, 0x07)
        .InputTerminal(1, 0x0101, 2, 10, 0x3)
        .FeatureUnit(2, 1, {0x0F, 0, 0})
        .OutputTerminal(3, 0x0302, 2, 10)
        .InputTerminal(4, 0x0302, 2, 10, 0x3)
        .FeatureUnit(5, 4, {0x0F, 0, 0})
        .OutputTerminal(6, 0x0101, 5, 10)
        .AudioStreaming(1, 0);
    // The one-bit setting on the direction whose endpoint is the ASIO one
    // (the start asks the clock for each of its rates, so only there).
    const bool dsdOut = product != 0x3C42;
    const size_t outSettings = dsdOut ? 5 : 4, inSettings = dsdOut ? 4 : 5;
    uint8_t alt = 1;
    for (const Uac2Setting &s : std::vector<Uac2Setting>(settings, settings + outSettings))
        b.AudioStreaming(1, alt++)
            .AsGeneralUac2(1, 2, s.bmFormats, 0x3)
            .FormatUac2(s.subslot, s.bits)
            .Endpoint(0x01, 0x05, Room(2u * s.subslot, speed), 1)
            .CsEndpoint()
            .Endpoint(0x81, 0x11, high ? 4 : 3, high ? 4 : 1);
    b.AudioStreaming(2, 0);
    alt = 1;
    for (const Uac2Setting &s : std::vector<Uac2Setting>(settings, settings + inSettings))
        b.AudioStreaming(2, alt++)
            .AsGeneralUac2(6, 2, s.bmFormats, 0x3)
            .FormatUac2(s.subslot, s.bits)
            .Endpoint(0x82, 0x05, Room(2u * s.subslot, speed), 1)
            .CsEndpoint();
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"ASIO Headphones"}, {3, u"0009"}};
    def.behaviour = [dsdSubslot, dsdOut, high](VirtualDevice &d) {
        std::vector<uint32_t> rates = {44100, 48000, 96000};
        if (dsdSubslot != 8)
            rates.insert(rates.begin() + 2, 88200); // 2822400 Hz one-bit data in 4-byte subslots
        if (high)
            rates = {44100, 48000, 88200, 96000, 176400, 192000};
        d.SetClockRates(10, rates);
        d.SetClockValid(10, true);
        // The one-bit setting is valid only at the rates that carry it.
        std::vector<uint32_t> dsdRates = {dsdSubslot == 8 ? 44100u : 88200u};
        if (high)
            dsdRates = {44100, 88200, 176400};
        const uint8_t dsdInterface = dsdOut ? 1 : 2;
        for (uint32_t r : rates)
        {
            bool dsd = std::find(dsdRates.begin(), dsdRates.end(), r) != dsdRates.end();
            d.SetValidAltSettings(dsdInterface, r, {1, (uint8_t)(dsd ? 0x3F : 0x1F)});
        }
        d.SetFifo(200, 4000);
    };
    return def;
}

DeviceDefinition Uac1AsioDefinition()
{
    DeviceDefinition def;
    def.name = "uac1-asio";
    def.speed = Speed::Full;
    def.descriptors.device = DeviceDescriptor(Uac1Identity(0x1209, 0x0C52));
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .OutputTerminal(3, 0x0302, 1)
        .InputTerminal(4, 0x0201, 2, 0, 0x3)
        .OutputTerminal(6, 0x0101, 4)
        .AudioStreaming(1, 0);
    for (uint8_t alt = 1; alt <= 2; ++alt)
        b.AudioStreaming(1, alt)
            .AsGeneralUac1(1)
            .FormatUac1(2, (uint8_t)(alt + 1), (uint8_t)(8 * (alt + 1)), {44100, 48000, 96000})
            .Endpoint(0x01, 0x09, Room(2u * (alt + 1)), 1)
            .CsEndpoint(0x01);
    b.AudioStreaming(2, 0);
    for (uint8_t alt = 1; alt <= 2; ++alt)
        b.AudioStreaming(2, alt)
            .AsGeneralUac1(6)
            .FormatUac1(2, (uint8_t)(alt + 1), (uint8_t)(8 * (alt + 1)), {44100, 48000, 96000})
            .Endpoint(0x82, 0x05, Room(2u * (alt + 1)), 1)
            .CsEndpoint(0x01);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"TRK ASIO"}, {3, u"0010"}, {0x50, u"TRK520B"}};
    def.behaviour = [](VirtualDevice &d) {
        // Registers 0x1A and 0x20 (vendor request 0): the pattern whose
        // endpoints are ASIO endpoints.
        d.Registers()[VirtualDevice::RegisterKey(0x001A, 0)] = {0x0E};
        d.Registers()[VirtualDevice::RegisterKey(0x0020, 0)] = {0x00};
        d.SetFifo(200, 4000);
    };
    return def;
}

} // namespace testbed
