// A UAC2 device with software volumes behind its vendor control maps.
#include "testbed/device/soft_volume_profiles.h"

namespace testbed
{
namespace
{
// The bit pair of vendor selector 130 in a vendor control map entry:
// readable and programmable.
constexpr uint32_t kSoftVolumeBits = 0x0000000C;
constexpr uint8_t kSoftVolumeSelector = 130;

// A high-speed UAC2 device of these profiles: its name, product id and strings.
DeviceDefinition SoftVolumeDevice(const char *name, uint16_t product, std::u16string productName, std::u16string serial)
{
    DeviceDefinition def;
    def.name = name;
    def.speed = Speed::High;
    DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = product;
    def.descriptors.device = DeviceDescriptor(id);
    def.strings = {{1, u"Virtual Audio"}, {2, std::move(productName)}, {3, std::move(serial)}};
    return def;
}

// A software volume on the given channels of a feature unit (0: the master)
// through its vendor control map, with the profiles' range, at 0 dB.
void SetSoftVolume(VirtualDevice &d, uint8_t unit, const std::vector<uint8_t> &channels)
{
    std::vector<uint32_t> map(3, 0);
    for (uint8_t c : channels)
        map[c] = kSoftVolumeBits;
    d.SetMemory(unit, Uac2VendorControlMap(map));
    d.SetRange(unit, kSoftVolumeSelector, channels.front(), Range{kSoftVolumeMin, kSoftVolumeMax, kSoftVolumeRes});
    for (uint8_t c : channels)
        d.SetCur(unit, kSoftVolumeSelector, c, Bytes{0, 0});
}
} // namespace

DeviceDefinition Uac2SoftVolumeDefinition()
{
    DeviceDefinition def = SoftVolumeDevice("uac2-soft-volume", 0x0A14, u"UAC2 Soft Volume", u"0005");
    ConfigBuilder b(2);
    b.Association(0, 1, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x04)
        .ClockSource(10, 0x01, 0x01)
        .InputTerminal(1, 0x0101, 2, 10, 0x3)
        .FeatureUnit(2, 1, {0x00000003, 0x00000000, 0x00000000})
        .OutputTerminal(3, 0x0301, 2, 10)
        .InputTerminal(4, 0x0201, 2, 10, 0x3)
        .FeatureUnit(5, 4, {0x00000003, 0x00000000, 0x00000000})
        .InputTerminal(7, 0x0603, 2, 10, 0x3)
        .SelectorUnit(9, {7, 5}, 0x03)
        .OutputTerminal(6, 0x0101, 9, 10)
        .Endpoint(0x83, 0x03, 6, 4);
    def.descriptors.configuration = b.Build();
    def.behaviour = [](VirtualDevice &d) {
        d.SetClockRates(10, {48000});
        d.SetClockValid(10, true);
        // Unit 2: the master alone; unit 5: channels 1 and 2.
        SetSoftVolume(d, 2, {0});
        SetSoftVolume(d, 5, {1, 2});
    };
    return def;
}

DeviceDefinition Uac2SoftVolumeStreamDefinition()
{
    DeviceDefinition def = SoftVolumeDevice("uac2-soft-volume-stream", 0x0A15, u"UAC2 Soft Volume Speaker", u"0006");
    ConfigBuilder b(2);
    b.Association(0, 2, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x01)
        .ClockSource(10, 0x03, 0x07)
        .InputTerminal(1, 0x0101, 2, 10, 0x3)
        .FeatureUnit(2, 1, {0x0000000F, 0x00000000, 0x00000000})
        .OutputTerminal(3, 0x0301, 2, 10)
        .Endpoint(0x83, 0x03, 6, 4)
        // 13 frames per microframe: the nominal 6 and room for feedback.
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2, 0x1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x05, 2 * 2 * 13, 1)
        .CsEndpoint()
        .Endpoint(0x81, 0x11, 4, 4);
    def.descriptors.configuration = b.Build();
    def.behaviour = [](VirtualDevice &d) {
        d.SetClockRates(10, {48000});
        d.SetClockValid(10, true);
        d.SetFifo(480, 24000);
        SetSoftVolume(d, 2, {0});
        d.SetCur(2, 2, 0, Bytes{0, 0});
    };
    return def;
}
} // namespace testbed
