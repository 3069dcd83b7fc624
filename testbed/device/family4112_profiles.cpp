// Devices of family 4112.
#include "testbed/device/family4112_profiles.h"
#include "testbed/device/uac1_profiles.h"

#include <algorithm>

namespace testbed
{
namespace
{
constexpr uint32_t kMute = 0x0001, kVolume = 0x0002;

// Feature unit with a master mute and volume on `channels` channels.
std::vector<uint32_t> MuteAndVolume(int channels)
{
    std::vector<uint32_t> c{kMute};
    for (int i = 0; i < channels; ++i)
        c.push_back(kVolume);
    return c;
}

void AddAltSetting(ConfigBuilder &b, uint8_t alt, uint8_t channels, const std::vector<uint32_t> &rates)
{
    uint32_t highest = 0;
    for (uint32_t r : rates)
        highest = std::max(highest, r);
    uint16_t maxPacket = (uint16_t)((highest / 1000 + 1) * channels * 2);
    b.AudioStreaming(1, alt)
        .AsGeneralUac1(1)
        .FormatUac1(channels, 2, 16, rates)
        .Endpoint(0x01, 0x09, maxPacket, 1)
        .CsEndpoint(0x01);
}

Bytes Level16(int16_t value)
{
    return {(uint8_t)value, (uint8_t)((uint16_t)value >> 8)};
}
} // namespace

Bytes Family4112Configuration(uint32_t closingRate)
{
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 8, 0, 0x063F)
        .InputTerminal(4, 0x0201, 2, 0, 0x3)
        .FeatureUnit(8, 4, MuteAndVolume(2))
        .FeatureUnit(9, 4, MuteAndVolume(2))
        .MixerUnit(20, {1, 9, 11}, 8, Bytes(12, 0), 0x063F)
        .FeatureUnit(13, 20, MuteAndVolume(8))
        .OutputTerminal(3, 0x0301, 13)
        .MixerUnit(21, {9, 11}, 2, Bytes(1, 0), 0x3)
        .OutputTerminal(6, 0x0101, 22)
        .SelectorUnit(22, {8, 15, 16, 2})
        .InputTerminal(5, 0x0603, 2, 0, 0x3)
        .FeatureUnit(15, 5, MuteAndVolume(2))
        .FeatureUnit(11, 5, MuteAndVolume(2))
        .InputTerminal(7, 0x0605, 2, 0, 0x3)
        .FeatureUnit(2, 21, MuteAndVolume(2))
        .FeatureUnit(16, 7, {kMute, 0, 0});
    // Playback: 8, 2, 4, 6 channels, then the closing setting.
    b.AudioStreaming(1, 0);
    AddAltSetting(b, 1, 8, {44100, 48000});
    AddAltSetting(b, 2, 2, {44100, 48000});
    AddAltSetting(b, 3, 4, {44100, 48000});
    AddAltSetting(b, 4, 6, {44100, 48000});
    AddAltSetting(b, 5, 2, {closingRate});
    // Recording.
    b.AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac1(6)
        .FormatUac1(2, 2, 16, {44100, 48000})
        .Endpoint(0x82, 0x05, 2 * 2 * 49, 1)
        .CsEndpoint(0x01);
    b.HidInterface(3, 34, 0x83);
    return b.Build();
}

DeviceDefinition Family4112Definition(const Family4112Options &options, std::shared_ptr<Family4112Chip> *chipOut)
{
    DeviceDefinition def;
    def.name = options.name;
    def.speed = Speed::Full;
    def.descriptors.device = DeviceDescriptor(Uac1Identity(options.vendor, options.product));
    def.descriptors.configuration = Family4112Configuration(options.closingRate);
    std::u16string code{0x000B, 0x0005, 0x0050};
    code += u"-41";
    def.strings = {{1, u"Virtual Audio"}, {2, u"Chip Device 4112"}, {3, u"0112"}, {0x50, code}};
    auto chip = std::make_shared<Family4112Chip>();
    if (chipOut)
        *chipOut = chip;
    uint8_t a = options.chipA, b = options.chipB;
    def.behaviour = [chip, a, b](VirtualDevice &d) {
        d.SetFifo(441, 22050);
        d.Registers()[VirtualDevice::RegisterKey(0, 9)] = {a};
        d.Registers()[VirtualDevice::RegisterKey(0, 8)] = {b};
        for (uint8_t unit : {2, 8, 9, 11, 15})
            d.SetRange(unit, 2, 0xFF, Range{-12 * 256, 12 * 256, 256});
        d.SetRange(13, 2, 0xFF, Range{-37 * 256, 0, 256});
        for (uint8_t channel = 1; channel <= 8; ++channel)
            d.SetCur(13, 2, channel, Level16(0));
        d.SetHidHook([chip](const Setup &setup, const uint8_t *out) -> std::optional<ControlReply> {
            if ((uint8_t)setup.wIndex != 3)
                return std::nullopt;
            if (setup.bmRequestType == 0x21 && setup.bRequest == 0x09 && setup.wValue == 0x0200)
            {
                if (setup.wLength != 4 || !out || out[0] != 0x20 || out[3] > 5)
                    return ControlReply::Stalled();
                if (chip->refuseRegister == out[3])
                    return ControlReply::Stalled();
                uint16_t value = (uint16_t)(out[1] | out[2] << 8);
                chip->registers[out[3]] = value;
                chip->writes.push_back({out[3], value, standin::Now()});
                return ControlReply::Ok();
            }
            if (setup.bmRequestType == 0xA1 && setup.bRequest == 0x01 && setup.wValue == 0x0100)
            {
                bool bit = chip->jackBits.empty() ? chip->jackBit
                                                  : chip->jackBits[std::min(chip->polls, chip->jackBits.size() - 1)];
                ++chip->polls;
                Bytes report{(uint8_t)(bit ? 0x10 : 0x00), 0, 0};
                report.resize(std::min<size_t>(report.size(), setup.wLength));
                return ControlReply::Ok(report);
            }
            return std::nullopt;
        });
    };
    return def;
}

DeviceDefinition Family4112JackDefinition(std::shared_ptr<Family4112Chip> *chip)
{
    Family4112Options options;
    options.name = "family-4112-jack";
    options.vendor = 0x1E7D;
    options.product = 0x3750;
    options.chipA = 0x9F;
    options.chipB = 0x03;
    return Family4112Definition(options, chip);
}

} // namespace testbed
