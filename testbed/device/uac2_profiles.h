// UAC2 devices with a rich AudioControl graph, and the shapes of the class
// requests' answers their tests need: RANGE blocks of every layout, jack
// lists behind the terminals' connector controls, selectable output types
// and vendor control maps.
#pragma once

#include "testbed/device/uac1_profiles.h"

#include <memory>

namespace testbed
{

// One subrange of a RANGE block: MIN, MAX, RES as the device sends them.
struct Subrange
{
    int64_t min = 0;
    int64_t max = 0;
    int64_t res = 0;
};

// A RANGE parameter block: wNumSubRanges (`count`, by default the number of
// subranges given), then MIN, MAX and RES of `width` bytes each (1, 2 or 4).
Bytes RangeBlock(uint8_t width, const std::vector<Subrange> &subranges, std::optional<uint16_t> count = std::nullopt);

// A rule that answers every RANGE request of a control with `reply`
// (AudioControl interface `acInterface`).
RequestRule RangeReply(uint8_t entity, uint8_t selector, uint8_t channel, Bytes reply, uint8_t acInterface = 0);

// A UAC2 vendor control map block: 16 unused bytes, the total length, then
// one 32-bit control bitmap per channel (the master first). `length`
// replaces the total length field when given.
Bytes Uac2VendorControlMap(const std::vector<uint32_t> &entries, std::optional<uint16_t> length = std::nullopt);

// The connector of a UAC2 terminal: its jack list (CUR wValue 0x02FF) and
// the presence answer (CUR 0x0200: bNrChannels, bmChannelConfig as the
// presence mask, iChannelNames).
void SetConnector(VirtualDevice &device, uint8_t terminal, const std::vector<Uac1Jack> &jacks, uint32_t presentMask,
                  uint8_t channels = 2);
// A plug goes into or out of the terminal's connector: the presence answer
// (CUR 0x0200) becomes `presentMask`, and the device reports the change of
// the connector control (channel 0) on its AudioControl interrupt endpoint.
void ChangeConnector(VirtualDevice &device, uint8_t terminal, uint32_t presentMask, uint8_t channels = 2);
// Selectable output types of a UAC2 output terminal: the RANGE answer of
// wValue 0x0800 lists them (2-byte subranges whose MIN is the type) and CUR
// 0x0800 holds the current one.
void SetOutputTypes(VirtualDevice &device, uint8_t terminal, const std::vector<uint16_t> &types, uint16_t current,
                    uint8_t acInterface = 0);

// "uac2-rich": high speed, UAC2, AudioControl interface 0:
//   clock sources 10 (internal fixed, 48 kHz, frequency read-only),
//   11 (internal variable, 44.1/48/96 kHz, programmable) and 12 (external,
//   48 kHz, not valid);
//   input terminal 1 (USB streaming, 2 channels, clock 11) -> feature unit 2
//   (master: mute read-write, treble read-only, automatic gain read-write;
//   channels 1-2: volume read-write; vendor switch 144 on the master through
//   its vendor control map) -> extension unit 7 -> mixer unit 8 (inputs 7
//   and 5) -> output terminal 3 (speaker, connector control, clock 11; output
//   types speaker, headphones and line; one jack);
//   input terminal 4 (microphone, connector control, one jack, clock 10) ->
//   feature unit 5 (master: mute read-write, input gain pad read-write;
//   channel 1: volume read-only) -> selector unit 9 (inputs 5 and 4) ->
//   output terminal 6 (USB streaming, clock 10).
// Interrupt endpoint 0x83 (6 bytes); no streaming interfaces.
DeviceDefinition Uac2RichDefinition();

// "uac2-rich-streams": the graph, clocks and answers of "uac2-rich" (its
// own product id 0x0A14) with two AudioStreaming interfaces:
//   interface 1, playback on input terminal 1 (clock 11): alternate 1 (2
//   channels, 16 bits in 2 bytes), alternate 2 (2 channels, 24 bits in 3
//   bytes); adaptive OUT 0x01, one packet per microframe;
//   interface 2, recording from output terminal 6 (clock 10): alternate 1
//   (1 channel, 16 bits), asynchronous IN 0x82.
// bmFormats 1 (PCM) everywhere; channel configurations 0x3 and 0x4.
DeviceDefinition Uac2RichStreamsDefinition();

// "uac2-clock-selector": the default headset's graph with a clock selector
// (id 12, inputs 10 and 11) between its two clock sources and the
// terminals; the driver serves no clock selector and refuses the device.
DeviceDefinition Uac2ClockSelectorDefinition();

} // namespace testbed
