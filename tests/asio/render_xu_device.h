// A UAC2 device whose one render stream runs through an extension unit and
// is an ASIO endpoint, shared by the ASIO tests that take clients out of a
// running stream.
#pragma once

#include "testbed/device/descriptors.h"
#include "testbed/device/virtual_device.h"

namespace asiotest
{
// The ASIO headphones' identity (their render endpoint is an ASIO one), one
// playback interface: streaming input terminal 1 -> extension unit 7 ->
// feature unit 2 -> headphones 3, on a programmable clock; stereo 16 bits,
// asynchronous OUT 0x01 with explicit feedback IN 0x81.
inline testbed::DeviceDefinition RenderThroughExtensionUnit()
{
    testbed::DeviceDefinition def;
    def.name = "uac2-asio-render-xu";
    def.speed = testbed::Speed::Full;
    testbed::DeviceIdentity id;
    id.idVendor = 0xE2B4;
    id.idProduct = 0x3C41;
    def.descriptors.device = testbed::DeviceDescriptor(id);
    testbed::ConfigBuilder b(2);
    b.Association(0, 2, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x08)
        .ClockSource(10, 0x03, 0x07)
        .InputTerminal(1, 0x0101, 2, 10, 0x3)
        .ExtensionUnit(7, 0x1234, {1}, 2)
        .FeatureUnit(2, 7, {0x0F, 0, 0})
        .OutputTerminal(3, 0x0302, 2, 10)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2, 0x1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x05, 98 * 4, 1)
        .CsEndpoint()
        .Endpoint(0x81, 0x11, 3, 1);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"ASIO Render"}, {3, u"0044"}};
    def.behaviour = [](testbed::VirtualDevice &d) {
        d.SetClockRates(10, {44100, 48000, 96000});
        d.SetClockValid(10, true);
        d.SetFifo(200, 4000);
    };
    return def;
}
} // namespace asiotest
