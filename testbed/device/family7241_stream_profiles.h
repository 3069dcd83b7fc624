// A family-7241 device to stream on: product code (string 0x50) "TRK522A",
// chip variant 6 in vendor register 0x00F0, a two-channel render interface
// with settings for 16-bit, 24-bit (3-byte subframes) and 32-bit samples
// and a two-channel capture interface.
#pragma once

#include "testbed/device/uac1_profiles.h"

namespace testbed
{

// Full speed, UAC1. AudioControl interface 0: input terminal 1 (USB
// streaming, 2 channels) -> feature unit 2 (master mute and volume) ->
// output terminal 3 (headphones); input terminal 4 (microphone) -> feature
// unit 5 (master mute and volume) -> output terminal 6 (USB streaming).
// Unit 2 has no vendor control map, so the family makes no effect nodes and
// the render chain leaves the samples as the client wrote them ("family-7241"
// is the profile with the effect nodes).
// Render interface 1 (OUT 0x01): settings 1, 2, 3 carry 2 channels of 16,
// 24 (3 bytes) and 32 bits at 44.1 and 48 kHz. Capture interface 2 (IN
// 0x82): setting 1, 2 channels of 16 bits at 48 kHz.
DeviceDefinition Family7241StreamDefinition(uint16_t vendor = 0x1209, uint16_t product = 0x0A72, uint8_t variant = 6);

} // namespace testbed
