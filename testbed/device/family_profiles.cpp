// Devices of the chip families 4110 and 4126.
#include "testbed/device/family_profiles.h"
#include "testbed/device/uac1_profiles.h"

namespace testbed
{
namespace
{
constexpr uint32_t kMute = 0x0001, kVolume = 0x0002, kBass = 0x0004, kAgc = 0x0040, kLoudness = 0x0200;

DeviceDefinition Headset(const char *name, uint16_t vendor, uint16_t product, const std::u16string &code)
{
    DeviceDefinition def;
    def.name = name;
    def.speed = Speed::Full;
    def.descriptors.device = DeviceDescriptor(Uac1Identity(vendor, product));
    def.strings = {{1, u"Virtual Audio"}, {2, u"Chip Headset " + code.substr(0, 4)}, {3, u"0004"}, {0x50, code}};
    return def;
}

// A 16-bit level as the device keeps it.
Bytes Level16(int16_t value)
{
    return {(uint8_t)value, (uint8_t)((uint16_t)value >> 8)};
}

// The range requests of a one-byte control answered in two bytes (the
// value sign-extended), as a chip that sends every range in two bytes.
void TwoByteRanges(VirtualDevice &d, uint8_t unit, uint8_t selector)
{
    for (uint8_t request : {uac::GET_MIN, uac::GET_MAX, uac::GET_RES})
    {
        RequestRule rule;
        rule.bmRequestType = 0xA1;
        rule.bRequest = request;
        rule.wValue = (uint16_t)(selector << 8);
        rule.wIndex = (uint16_t)(unit << 8);
        rule.action = RequestRule::Action::Compute;
        rule.compute = [](const Setup &setup, const ControlReply &answer) {
            if (answer.kind != ControlReply::Kind::Data || answer.data.empty())
                return answer;
            Bytes b = Level16((int8_t)answer.data[0]);
            b.resize(std::min<size_t>(b.size(), setup.wLength));
            return ControlReply::Ok(b);
        };
        d.AddRule(rule);
    }
}
} // namespace

DeviceDefinition Family4110Definition()
{
    DeviceDefinition def = Headset("family-4110", 0x1209, 0x0A41, u"4110-VH");
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .FeatureUnit(9, 1, {kMute, kVolume, kVolume})
        .FeatureUnit(10, 9, {kVolume, kMute, kMute})
        .InputTerminal(7, 0x0603, 2, 0, 0x3)
        .FeatureUnit(12, 7, {kMute, kVolume, kVolume})
        .MixerUnit(20, {10, 12}, 2, {0xFF, 0xFF}, 0x3)
        .FeatureUnit(13, 20, {kMute | kVolume | kAgc | kLoudness, 0, 0}, 2)
        .OutputTerminal(3, 0x0301, 13)
        .InputTerminal(4, 0x0201, 1, 0, 0x4)
        .FeatureUnit(11, 4, {kMute | kVolume | kBass, 0})
        .FeatureUnit(14, 11, {kMute | kVolume, 0})
        .FeatureUnit(15, 7, {kMute | kVolume, 0, 0})
        .SelectorUnit(21, {14, 15})
        .OutputTerminal(6, 0x0101, 21)
        .Endpoint(0x83, 0x03, 2, 16);
    AddUac1HeadsetStreams(b, 1, 6);
    def.descriptors.configuration = b.Build();
    def.behaviour = [](VirtualDevice &d) {
        d.SetFifo(441, 22050);
        d.SwitchesOnMaster(10);
        // Unit 9: the device's 1 dB steps; units 10 to 12 at step -19 and
        // units 13 and 14 at step -4, 0 dB each.
        d.SetCur(9, 2, 1, Level16(-256));
        for (auto [unit, channel] : {std::pair<uint8_t, uint8_t>{10, 0}, {11, 0}, {12, 1}, {12, 2}})
            d.SetCur(unit, 2, channel, Level16(-19 * 256));
        for (uint8_t unit : {13, 14})
            d.SetCur(unit, 2, 0, Level16(-4 * 256));
    };
    return def;
}

DeviceDefinition Family4126Definition()
{
    DeviceDefinition def = Headset("family-4126", 0x1209, 0x0A42, u"4126-VH");
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .FeatureUnit(9, 1, {kMute, kVolume, kVolume})
        .InputTerminal(7, 0x0603, 2, 0, 0x3)
        .FeatureUnit(13, 7, {kMute | kVolume | kAgc | kLoudness, 0, 0}, 2)
        .MixerUnit(20, {9, 13}, 2, {0xFF, 0xFF}, 0x3)
        .FeatureUnit(10, 20, {kVolume | kBass, kMute, kMute})
        .OutputTerminal(3, 0x0301, 10)
        .InputTerminal(4, 0x0201, 1, 0, 0x4)
        .FeatureUnit(15, 4, {kMute | kVolume, 0})
        .SelectorUnit(21, {15, 13})
        .OutputTerminal(6, 0x0101, 21)
        .Endpoint(0x83, 0x03, 2, 16);
    AddUac1HeadsetStreams(b, 1, 6);
    def.descriptors.configuration = b.Build();
    def.behaviour = [](VirtualDevice &d) {
        d.SetFifo(441, 22050);
        d.SwitchesOnMaster(10);
        TwoByteRanges(d, 10, 3);
        for (uint8_t channel : {1, 2})
            d.SetCur(9, 2, channel, Level16(-976)); // -5 dB
        d.SetCur(13, 2, 0, Level16(3456));          // 0 dB
    };
    return def;
}

DeviceDefinition Family4126VendorDefinition()
{
    DeviceDefinition def = Headset("family-4126-1b1c", 0x1B1C, 0x0A06, u"4126-HS");
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .FeatureUnit(9, 1, {kMute | kVolume, 0, 0})
        .OutputTerminal(6, 0x0301, 9)
        .OutputTerminal(16, 0x0301, 9)
        .InputTerminal(4, 0x0201, 1, 0, 0x4)
        .FeatureUnit(13, 4, {kMute | kVolume, 0})
        .OutputTerminal(17, 0x0101, 13)
        .Endpoint(0x83, 0x03, 2, 16);
    AddUac1HeadsetStreams(b, 1, 17);
    def.descriptors.configuration = b.Build();
    def.behaviour = [](VirtualDevice &d) {
        d.SetFifo(441, 22050);
        d.SetCur(9, 2, 0, Level16(-976));  // -5 dB
        d.SetCur(13, 2, 0, Level16(3456)); // 0 dB
    };
    return def;
}

} // namespace testbed
