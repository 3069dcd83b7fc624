// Devices to stream on through the UAC streams.
#include "testbed/device/stream_profiles.h"

#include <string>

namespace testbed
{
namespace
{
// Bytes of a packet of the nominal rate plus `extra` frames.
uint16_t PacketBytes(uint32_t rate, Speed speed, uint8_t interval, uint32_t blockAlign, uint32_t extra)
{
    uint32_t perSecond = speed == Speed::High ? 8000u >> (interval - 1) : 1000u;
    return (uint16_t)(((rate + perSecond - 1) / perSecond + extra) * blockAlign);
}

std::string Name(const char *base, Speed speed, uint8_t interval)
{
    return speed == Speed::High ? std::string(base) + "-hs-b" + std::to_string(interval) : std::string(base) + "-fs";
}
} // namespace

DeviceDefinition Uac1StreamDefinition(Speed speed, uint8_t interval)
{
    bool high = speed == Speed::High;
    if (!high)
        interval = 1;
    DeviceDefinition def;
    def.name = Name("uac1-stream", speed, interval);
    def.speed = speed;
    DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = (uint16_t)(0x0C00 + (high ? interval : 0));
    id.bDeviceClass = 0;
    id.bDeviceSubClass = 0;
    id.bDeviceProtocol = 0;
    def.descriptors.device = DeviceDescriptor(id);
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .OutputTerminal(3, 0x0301, 1)
        .InputTerminal(4, 0x0201, 2, 0, 0x3)
        .OutputTerminal(6, 0x0101, 4)
        .AudioStreaming(1, 0);
    const uint32_t rates[] = {44100, 48000, 88200, 96000};
    for (uint8_t alt = 1; alt <= 4; ++alt)
        b.AudioStreaming(1, alt)
            .AsGeneralUac1(1)
            .FormatUac1(2, 2, 16, {rates[alt - 1]})
            .Endpoint(0x01, 0x09, PacketBytes(rates[alt - 1], speed, interval, 4, 2), interval)
            .CsEndpoint(0x01);
    b.AudioStreaming(1, 5)
        .AsGeneralUac1(1)
        .FormatUac1(2, 2, 16, {48000})
        .Endpoint(0x83, 0x05, PacketBytes(48000, speed, interval, 4, 1), interval)
        .CsEndpoint(0x01);
    b.AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac1(6)
        .FormatUac1(2, 2, 16, {48000})
        .Endpoint(0x82, 0x05, PacketBytes(48000, speed, interval, 4, 1), interval)
        .CsEndpoint(0x01)
        .AudioStreaming(2, 2)
        .AsGeneralUac1(6)
        .FormatUac1(2, 2, 16, {48000})
        .Endpoint(0x82, 0x05, PacketBytes(48000, speed, interval, 4, 0), interval)
        .CsEndpoint(0x01)
        .AudioStreaming(2, 3)
        .AsGeneralUac1(6)
        .FormatUac1(1, 2, 16, {8000})
        .Endpoint(0x82, 0x05, 1020, interval)
        .CsEndpoint(0x01);
    if (high)
        b.AudioStreaming(2, 4)
            .AsGeneralUac1(6)
            .FormatUac1(2, 2, 16, {48000})
            .Endpoint(0x82, 0x05, 0x0810, interval)
            .CsEndpoint(0x01);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"UAC1 Stream"}, {3, u"0005"}, {0x50, u"STREAM"}};
    def.behaviour = [](VirtualDevice &d) { d.SetFifo(384, 9600); };
    return def;
}

DeviceDefinition Uac2StreamDefinition(Speed speed, uint8_t interval, uint8_t feedbackInterval)
{
    bool high = speed == Speed::High;
    if (!high)
    {
        interval = 1;
        feedbackInterval = 0;
    }
    DeviceDefinition def;
    def.name = Name("uac2-stream", speed, interval);
    if (feedbackInterval)
        def.name += "-f" + std::to_string(feedbackInterval);
    def.speed = speed;
    DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = (uint16_t)(0x0C10 + (high ? interval : 0));
    def.descriptors.device = DeviceDescriptor(id);
    // Room for 96 kHz and 1000 Hz more: every rate of the clock fits.
    uint16_t outBytes = PacketBytes(97000, speed, interval, 4, 1);
    uint16_t feedbackBytes = high ? 4 : 3;
    if (!feedbackInterval)
        feedbackInterval = high ? 4 : 1;
    ConfigBuilder b(2);
    b.Association(0, 3, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x08)
        .ClockSource(10, 0x03, 0x07)
        .InputTerminal(1, 0x0101, 2, 10, 0x3)
        .OutputTerminal(3, 0x0301, 1, 10)
        .InputTerminal(4, 0x0201, 2, 10, 0x3)
        .OutputTerminal(6, 0x0101, 4, 10)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2, 1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x05, outBytes, interval)
        .CsEndpoint()
        .Endpoint(0x81, 0x11, feedbackBytes, feedbackInterval)
        .AudioStreaming(1, 2)
        .AsGeneralUac2(1, 2, 1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x05, outBytes, interval)
        .CsEndpoint()
        .AudioStreaming(1, 3)
        .AsGeneralUac2(1, 2, 1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x81, 0x11, feedbackBytes, feedbackInterval)
        .Endpoint(0x01, 0x05, outBytes, interval)
        .CsEndpoint()
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac2(6, 2, 1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x82, 0x05, PacketBytes(96000, speed, interval, 4, 1), interval)
        .CsEndpoint();
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"UAC2 Stream"}, {3, u"0006"}, {0x50, u"STREAM"}};
    def.behaviour = [](VirtualDevice &d) {
        d.SetClockRates(10, {44100, 48000, 88200, 96000});
        d.SetClockValid(10, true);
        d.SetFifo(1000, 2000);
    };
    return def;
}

DeviceDefinition EightChannelSpeakerDefinition(const EightChannelSpeaker &speaker)
{
    DeviceDefinition def;
    def.name = speaker.name;
    def.speed = Speed::High;
    DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = speaker.idProduct;
    def.descriptors.device = DeviceDescriptor(id);
    ConfigBuilder b(2);
    b.Association(0, 2, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(speaker.category)
        .ClockSource(10, 0x03, 0x07)
        .InputTerminal(1, 0x0101, 8, 10, speaker.channelConfig)
        .OutputTerminal(3, 0x0301, 1, 10)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 8, 1, speaker.channelConfig)
        .FormatUac2(4, speaker.bitResolution)
        .Endpoint(0x01, 0x05, speaker.outBytes, 1)
        .CsEndpoint()
        .Endpoint(0x81, 0x11, 4, 4);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"Eight Channels"}, {3, u"0008"}};
    return def;
}

} // namespace testbed
