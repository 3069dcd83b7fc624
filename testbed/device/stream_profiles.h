// Devices to stream on through the UAC streams: UAC1 render and capture at
// full and high speed with every data-endpoint interval the streams serve,
// and UAC2 render with explicit feedback and capture, with the unusual
// settings their tests need (a capture endpoint with no room for a frame of
// slack, one far larger than its rate needs, a high-bandwidth endpoint, a
// render setting without an OUT endpoint, a render setting without feedback).
#pragma once

#include "testbed/device/virtual_device.h"

namespace testbed
{

// The UAC1 streaming device ("uac1-stream-fs", "uac1-stream-hs-b<interval>").
// Interface 1 plays, OUT endpoint 0x01 (adaptive) with bInterval `interval`
// (1 at full speed), stereo 16-bit:
//   settings 1-4: 44100, 48000, 88200 and 96000 Hz, wMaxPacketSize two frames
//   above the nominal packet;
//   setting 5: 48000 Hz with only an IN endpoint (no OUT endpoint).
// Interface 2 records, IN endpoint 0x82 (asynchronous), same interval:
//   setting 1: stereo 16-bit 48000 Hz, room for the nominal packet and one frame;
//   setting 2: stereo 16-bit 48000 Hz, room for exactly the nominal packet;
//   setting 3: mono 16-bit 8000 Hz, wMaxPacketSize 1020 bytes;
//   setting 4 (high speed only): stereo 16-bit 48000 Hz, high-bandwidth
//   endpoint of two 16-byte transactions per microframe (wMaxPacketSize 0x0810).
// The OUT FIFO holds 4 ms ... 100 ms of audio.
DeviceDefinition Uac1StreamDefinition(Speed speed, uint8_t interval = 1);

// The UAC2 streaming device ("uac2-stream-fs", "uac2-stream-hs-b<interval>").
// Clock source 10 (internal, programmable: 44100, 48000, 88200, 96000 Hz);
// input terminal 1 (USB streaming, clock 10) -> output terminal 3 (speaker);
// input terminal 4 (microphone, clock 10) -> output terminal 6 (USB streaming).
// Interface 1 plays, stereo 16-bit:
//   setting 1: asynchronous OUT 0x01 (bInterval `interval`) with explicit
//   feedback IN 0x81 (3 bytes each frame at full speed, 4 bytes with
//   bInterval 4 at high speed), wMaxPacketSize room for the nominal packet
//   and 1000 Hz more;
//   setting 2: the OUT endpoint alone (no feedback);
//   setting 3: the feedback endpoint first, then the OUT endpoint.
// Interface 2 records: setting 1, stereo 16-bit, IN 0x82, room for one frame
// over the nominal packet at 96 kHz.
// The OUT FIFO starts at half of its 2000-frame capacity.
// `feedbackInterval` other than 0 gives the feedback endpoint that bInterval
// at high speed (the name gains "-f<n>").
DeviceDefinition Uac2StreamDefinition(Speed speed, uint8_t interval = 1, uint8_t feedbackInterval = 0);

// A high-speed UAC2 device that plays eight channels in 4-byte subslots on
// one setting: clock source 10 (internal, programmable) -> input terminal 1
// (USB streaming) -> output terminal 3 (speaker); asynchronous OUT 0x01
// (bInterval 1) with explicit feedback IN 0x81 (4 bytes, bInterval 4).
// Strings 1 to 3; the caller gives the behaviour (the clock's rates and the
// FIFO).
struct EightChannelSpeaker
{
    const char *name;
    uint16_t idProduct;
    uint8_t category;       // the AudioControl header's bCategory
    uint32_t channelConfig; // of the input terminal and the streaming interface
    uint8_t bitResolution;
    uint16_t outBytes; // wMaxPacketSize of the OUT endpoint
};
DeviceDefinition EightChannelSpeakerDefinition(const EightChannelSpeaker &speaker);

} // namespace testbed
