// A family-7241 device to stream on.
#include "testbed/device/family7241_stream_profiles.h"

namespace testbed
{
namespace
{
constexpr uint32_t kMute = 0x0001, kVolume = 0x0002;
} // namespace

DeviceDefinition Family7241StreamDefinition(uint16_t vendor, uint16_t product, uint8_t variant)
{
    DeviceDefinition def;
    def.name = "family-7241";
    def.speed = Speed::Full;
    def.descriptors.device = DeviceDescriptor(Uac1Identity(vendor, product));
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .FeatureUnit(2, 1, {kMute | kVolume, 0, 0})
        .OutputTerminal(3, 0x0302, 2)
        .InputTerminal(4, 0x0201, 2, 0, 0x3)
        .FeatureUnit(5, 4, {kMute | kVolume, 0, 0})
        .OutputTerminal(6, 0x0101, 5);
    b.AudioStreaming(1, 0);
    const uint8_t sizes[3][2] = {{2, 16}, {3, 24}, {4, 32}};
    for (uint8_t i = 0; i < 3; ++i)
        b.AudioStreaming(1, (uint8_t)(i + 1))
            .AsGeneralUac1(1)
            .FormatUac1(2, sizes[i][0], sizes[i][1], {44100, 48000})
            .Endpoint(0x01, 0x09, (uint16_t)(49 * 2 * sizes[i][0]), 1)
            .CsEndpoint(0x01);
    b.AudioStreaming(2, 0);
    b.AudioStreaming(2, 1)
        .AsGeneralUac1(6)
        .FormatUac1(2, 2, 16, {48000})
        .Endpoint(0x82, 0x05, 2 * 2 * 49, 1)
        .CsEndpoint(0x01);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"TRK Headset"}, {3, u"0007"}, {0x50, u"TRK522A"}};
    def.behaviour = [variant](VirtualDevice &d) {
        d.SetFifo(441, 22050);
        d.Registers()[VirtualDevice::RegisterKey(0x00F0, 0)] = {variant};
    };
    return def;
}

} // namespace testbed
