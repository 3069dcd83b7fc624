// A UAC2 device whose feature units offer the software volume (vendor
// selector 130) through their vendor control maps.
#pragma once

#include "testbed/device/uac2_profiles.h"

namespace testbed
{
// The range the device reports for its software volumes, in 1/256 dB:
// -60 dB to +6 dB in steps of 0.5 dB.
constexpr int32_t kSoftVolumeMin = -60 * 256, kSoftVolumeMax = 6 * 256, kSoftVolumeRes = 128;

// "uac2-soft-volume": high speed, UAC2, AudioControl interface 0:
//   clock source 10 (internal fixed, 48 kHz);
//   input terminal 1 (USB streaming, 2 channels) -> feature unit 2 (master:
//   mute read-write; the software volume on the master alone, through the
//   vendor control map) -> output terminal 3 (speaker);
//   input terminal 4 (microphone, 2 channels) -> feature unit 5 (master:
//   mute read-write; the software volume on channels 1 and 2) -> selector
//   unit 9 input 2; input terminal 7 (line connector) -> selector unit 9
//   input 1; selector 9 (at input 1) -> output terminal 6 (USB streaming).
// Every software volume starts at 0 dB. Interrupt endpoint 0x83 (6 bytes);
// no streaming interfaces.
DeviceDefinition Uac2SoftVolumeDefinition();

// A test device, not among the built-in profiles: "uac2-soft-volume-stream",
// high speed, UAC2, a speaker that plays:
//   clock source 10 (internal, programmable, 48 kHz only);
//   input terminal 1 (USB streaming, 2 channels) -> feature unit 2 (master:
//   mute and volume read-write; the software volume on the master through
//   the vendor control map) -> output terminal 3 (speaker).
// Interface 1 plays stereo 16-bit at 48 kHz (setting 1): asynchronous OUT
// 0x01 with explicit feedback IN 0x81. Interrupt endpoint 0x83 (6 bytes).
// The volume reports -60 dB to 0 dB in 1 dB steps, the software volume the
// range above; both start at 0 dB.
DeviceDefinition Uac2SoftVolumeStreamDefinition();
} // namespace testbed
