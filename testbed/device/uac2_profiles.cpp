// UAC2 devices with a rich AudioControl graph, and the answers of their
// class requests.
#include "testbed/device/uac2_profiles.h"

namespace testbed
{
namespace
{
void PutWidth(Bytes &b, int64_t v, uint8_t width)
{
    for (uint8_t k = 0; k < width; ++k)
        b.push_back((uint8_t)((uint64_t)v >> (8 * k)));
}

DeviceIdentity Uac2Identity(uint16_t product)
{
    DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = product;
    return id;
}

// The presence answer of a connector: bNrChannels, bmChannelConfig as the
// presence mask, iChannelNames.
Bytes PresenceAnswer(uint32_t presentMask, uint8_t channels)
{
    Bytes presence{channels};
    Put32(presence, presentMask);
    presence.push_back(0);
    return presence;
}

// The AudioControl interface of "uac2-rich" in an association of `interfaces`
// interfaces: its clocks, units, terminals and interrupt endpoint.
void Uac2RichAudioControl(ConfigBuilder &b, uint8_t interfaces)
{
    b.Association(0, interfaces, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x08)
        .ClockSource(10, 0x01, 0x01)
        .ClockSource(11, 0x02, 0x07)
        .ClockSource(12, 0x00, 0x05)
        .InputTerminal(1, 0x0101, 2, 11, 0x3)
        .FeatureUnit(2, 1, {0x00003103, 0x0000000C, 0x0000000C})
        .ExtensionUnit(7, 0x1234, {2}, 2)
        .MixerUnit(8, {7, 5}, 2, {0x00})
        .OutputTerminal(3, 0x0301, 8, 11, 0x0004)
        .InputTerminal(4, 0x0201, 1, 10, 0x4, 0x0004)
        .FeatureUnit(5, 4, {0x00C00003, 0x00000004})
        .SelectorUnit(9, {5, 4})
        .OutputTerminal(6, 0x0101, 9, 10)
        .Endpoint(0x83, 0x03, 6, 4);
}
} // namespace

Bytes RangeBlock(uint8_t width, const std::vector<Subrange> &subranges, std::optional<uint16_t> count)
{
    Bytes b;
    Put16(b, count.value_or((uint16_t)subranges.size()));
    for (const auto &s : subranges)
    {
        PutWidth(b, s.min, width);
        PutWidth(b, s.max, width);
        PutWidth(b, s.res, width);
    }
    return b;
}

RequestRule RangeReply(uint8_t entity, uint8_t selector, uint8_t channel, Bytes reply, uint8_t acInterface)
{
    RequestRule rule;
    rule.bmRequestType = 0xA1;
    rule.bRequest = uac::RANGE;
    rule.wValue = (uint16_t)(selector << 8 | channel);
    rule.wIndex = (uint16_t)(entity << 8 | acInterface);
    rule.action = RequestRule::Action::Reply;
    rule.data = std::move(reply);
    return rule;
}

Bytes Uac2VendorControlMap(const std::vector<uint32_t> &entries, std::optional<uint16_t> length)
{
    Bytes b(16, 0xEE); // bytes the host never reads
    Put16(b, length.value_or((uint16_t)(18 + 4 * entries.size())));
    for (uint32_t e : entries)
        Put32(b, e);
    return b;
}

void SetConnector(VirtualDevice &device, uint8_t terminal, const std::vector<Uac1Jack> &jacks, uint32_t presentMask,
                  uint8_t channels)
{
    device.SetCur(terminal, 2, 0xFF, Uac1VendorModel::OutputList(jacks));
    device.SetCur(terminal, 2, 0, PresenceAnswer(presentMask, channels));
}

void ChangeConnector(VirtualDevice &device, uint8_t terminal, uint32_t presentMask, uint8_t channels)
{
    device.ChangeControl(terminal, 2, 0, PresenceAnswer(presentMask, channels));
}

void SetOutputTypes(VirtualDevice &device, uint8_t terminal, const std::vector<uint16_t> &types, uint16_t current,
                    uint8_t acInterface)
{
    std::vector<Subrange> subranges;
    for (uint16_t t : types)
        subranges.push_back({t, t, 0});
    device.AddRule(RangeReply(terminal, 8, 0, RangeBlock(2, subranges), acInterface));
    Bytes cur;
    Put16(cur, current);
    device.SetCur(terminal, 8, 0, cur);
}

DeviceDefinition Uac2RichDefinition()
{
    DeviceDefinition def;
    def.name = "uac2-rich";
    def.speed = Speed::High;
    def.descriptors.device = DeviceDescriptor(Uac2Identity(0x0A12));
    ConfigBuilder b(2);
    Uac2RichAudioControl(b, 1);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"UAC2 Rich"}, {3, u"0003"}};
    def.behaviour = [](VirtualDevice &d) {
        d.SetClockRates(10, {48000});
        d.SetClockRates(11, {44100, 48000, 96000});
        d.SetClockRates(12, {48000});
        d.SetClockValid(10, true);
        d.SetClockValid(11, true);
        d.SetClockValid(12, false);
        d.SetMemory(2, Uac2VendorControlMap({0xC0000000}));
        SetConnector(d, 3, {Uac1Jack{0x3, 0, 4, 1, 0x1, 0}}, 0x3);
        SetOutputTypes(d, 3, {0x0301, 0x0302, 0x0603}, 0x0301);
        SetConnector(d, 4, {Uac1Jack{0x1, 0, 5, 1, 0x2, 0}}, 0x0, 1);
    };
    return def;
}

DeviceDefinition Uac2RichStreamsDefinition()
{
    DeviceDefinition def = Uac2RichDefinition();
    def.name = "uac2-rich-streams";
    def.descriptors.device = DeviceDescriptor(Uac2Identity(0x0A14));
    ConfigBuilder b(2);
    Uac2RichAudioControl(b, 3);
    // Playback on terminal 1 (clock 11): 13 frames per microframe cover
    // 96 kHz with a spare frame.
    b.AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2, 0x1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x09, 2 * 2 * 13, 1)
        .CsEndpoint()
        .AudioStreaming(1, 2)
        .AsGeneralUac2(1, 2, 0x1, 0x3)
        .FormatUac2(3, 24)
        .Endpoint(0x01, 0x09, 2 * 3 * 13, 1)
        .CsEndpoint()
        // Recording on terminal 6 (clock 10, 48 kHz).
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac2(6, 1, 0x1, 0x4)
        .FormatUac2(2, 16)
        .Endpoint(0x82, 0x05, 1 * 2 * 13, 1)
        .CsEndpoint();
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"UAC2 Rich Streams"}, {3, u"0005"}};
    return def;
}

DeviceDefinition Uac2ClockSelectorDefinition()
{
    DeviceDefinition def;
    def.name = "uac2-clock-selector";
    def.speed = Speed::High;
    def.descriptors.device = DeviceDescriptor(Uac2Identity(0x0A13));
    ConfigBuilder b(2);
    b.Association(0, 1, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x04)
        .ClockSource(10, 0x01, 0x01)
        .ClockSource(11, 0x00, 0x05)
        .ClockSelector(12, {10, 11})
        .InputTerminal(1, 0x0101, 2, 12, 0x3)
        .FeatureUnit(2, 1, {0x0F, 0x0F, 0x0F})
        .OutputTerminal(3, 0x0302, 2, 12)
        .Endpoint(0x83, 0x03, 6, 4);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"UAC2 Clock Selector"}, {3, u"0004"}};
    def.behaviour = [](VirtualDevice &d) {
        d.SetClockRates(10, {48000});
        d.SetClockRates(11, {44100, 48000});
        d.SetClockValid(10, true);
    };
    return def;
}

} // namespace testbed
