// Devices of the chip families 4110 and 4126: UAC1 headsets whose product
// code (string 0x50) names the chip, with feature units at the ids the
// chips give their volume and gain stages.
#pragma once

#include "testbed/device/virtual_device.h"

namespace testbed
{

// "family-4110": full speed, UAC1, 0x1209:0x0A41, product code "4110-VH".
// AudioControl interface 0:
//   input terminal 1 (USB streaming, 2 channels) -> feature unit 9 (master
//   mute, volume on channels 1-2) -> feature unit 10 (mute marked on
//   channels 1-2 only, master volume) -> mixer unit 20 (inputs 10 and 12)
//   -> feature unit 13 (master mute, volume, automatic gain, loudness;
//   control size 2) -> output terminal 3 (speaker);
//   input terminal 7 (line connector, 2 channels) -> feature unit 12 (master
//   mute, volume on channels 1-2) -> mixer unit 20;
//   input terminal 4 (microphone) -> feature unit 11 (master mute, volume,
//   bass) -> feature unit 14 (master mute, volume) -> selector unit 21
//   (inputs 14 and 15) -> output terminal 6 (USB streaming);
//   input terminal 7 -> feature unit 15 (master mute, volume) -> selector 21.
// Interrupt endpoint 0x83; the streaming interfaces of "uac1-headset"
// (playback linked to terminal 1, recording to terminal 6). The device's
// volume ranges are its defaults (-60 to 0 dB); its levels start at the
// device values of 0 dB for each unit's curve (unit 9 channel 1 at -1 dB,
// which the unit reads as -0.75 dB), and it takes the on/off controls of
// unit 10 on the master channel.
DeviceDefinition Family4110Definition();

// "family-4126": full speed, UAC1, 0x1209:0x0A42, product code "4126-VH".
//   input terminal 1 (USB streaming, 2 channels) -> feature unit 9 (master
//   mute, volume on channels 1-2) -> mixer unit 20 (inputs 9 and 13) ->
//   feature unit 10 (mute marked on channels 1-2 only, master volume and
//   bass) -> output terminal 3 (speaker);
//   input terminal 7 (line connector) -> feature unit 13 (master mute,
//   volume, automatic gain, loudness; control size 2) -> mixer unit 20;
//   input terminal 4 (microphone) -> feature unit 15 (master mute, volume)
//   -> selector unit 21 (inputs 15 and 13) -> output terminal 6 (USB
//   streaming).
// Streaming as "uac1-headset". Unit 9 starts at -5 dB (device -976), units
// 10 and 13 at 0 dB; unit 10 takes its on/off controls on the master and
// answers the range requests of its bass in two bytes.
DeviceDefinition Family4126Definition();

// "family-4126-1b1c": full speed, UAC1, 0x1B1C:0x0A06, product code
// "4126-HS": input terminal 1 (USB streaming) -> feature unit 9 (master
// mute and volume) -> output terminals 6 and 16, both reported as speakers
// (0x0301); microphone 4 -> feature unit 13 (master mute and volume) ->
// output terminal 17 (USB streaming). Streaming as "uac1-headset" (playback
// linked to terminal 1, recording to terminal 17).
DeviceDefinition Family4126VendorDefinition();

} // namespace testbed
