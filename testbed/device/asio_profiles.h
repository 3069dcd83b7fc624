// Devices whose endpoints the driver offers to an ASIO client.
#pragma once

#include "testbed/device/virtual_device.h"

namespace testbed
{

// "uac2-asio": full speed, UAC2, E2B4:3C41 (its headphone endpoints are ASIO
// endpoints both ways). Clock source 10 (internal, programmable: 44100,
// 48000, 96000 Hz). Input terminal 1 (USB streaming) -> feature unit 2
// (master mute and volume) -> output terminal 3 (headphones); input terminal
// 4 (headphones) -> feature unit 5 (the same) -> output terminal 6 (USB
// streaming). Interface 1 plays (asynchronous OUT 0x01 with explicit
// feedback IN 0x81), interface 2 records (IN 0x82); each offers, stereo:
//   setting 1: PCM 16 bits in 2 bytes; setting 2: PCM 24 in 3;
//   setting 3: PCM 32 in 4; setting 4: PCM 24 in 4;
// and the playing interface also
//   setting 5: one-bit data in 8-byte containers (valid at 44100 Hz only, the
//   container rate of 2822400 Hz DSD).
// `product` replaces the product id (0x3C42: the product that wants the
// vendor start and stop request; its render endpoint is no ASIO endpoint,
// and setting 5 is the recording interface's instead).
// `dsdSubslot` 4 makes setting 5 one-bit data in 4-byte subslots, valid at
// the clock rate 88200 Hz (2822400 Hz DSD) that the clock then also offers:
// the shape the driver's ASIO path cannot map.
// High speed ("uac2-asio-hs"): the clock also runs at 88200, 176400 and
// 192000 Hz, packets go every microframe (the feedback, 16.16, every
// millisecond), and setting 5 is valid at 44100, 88200 and 176400 Hz: DSD64,
// DSD128 and DSD256 (2822400, 5644800 and 11289600 Hz).
DeviceDefinition Uac2AsioDefinition(uint16_t product = 0x3C41, uint8_t dsdSubslot = 8, Speed speed = Speed::Full);

// "uac1-asio": full speed, UAC1, product code "TRK520" whose registers make
// every endpoint but S/PDIF an ASIO endpoint. Input terminal 1 (USB
// streaming) -> output terminal 3 (headphones); input terminal 4
// (microphone) -> output terminal 6 (USB streaming). Interface 1 plays
// (adaptive OUT 0x01), interface 2 records (asynchronous IN 0x82); each
// offers, stereo at 44100, 48000 and 96000 Hz: setting 1 16 bits in 2 bytes,
// setting 2 24 bits in 3.
DeviceDefinition Uac1AsioDefinition();

} // namespace testbed
