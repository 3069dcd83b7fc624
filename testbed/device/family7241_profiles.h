// Devices of chip family 7241: stereo UAC1 headsets whose product code
// (string 0x50) starts "TRK522" and whose chip variant is the low nibble of
// vendor register 0x00F0. Feature unit 2 lists vendor controls 139 (delay)
// and 140 (headphone virtualisation) in its vendor control map; the driver
// runs both effects on the render stream.
#pragma once

#include "testbed/device/uac1_profiles.h"

namespace testbed
{

struct Family7241Options
{
    std::string name = "family-7241";
    uint16_t vendor = 0x1209;
    uint16_t product = 0x0A72;
    uint8_t variant = 6; // the chip's answer to the variant request
    // Entries of unit 2's vendor control map, the master first (bit 10:
    // selector 139, bit 11: selector 140); none: the unit has no map (its
    // memory requests stall).
    std::vector<uint16_t> vendorMap = {0x0C00, 0x0000, 0x0000};
    uint8_t entrySize = 2;
    bool stallMemory = false; // every GET_MEM of unit 2 stalls
    uint8_t delayState = 0;   // the device's vendor controls 139 and 140 at power-on
    uint8_t headphoneState = 0;
    uint32_t masterControls = 0x0003; // unit 2's master controls (bmaControls bits: mute, volume)
    // The 16-bit render setting's rates (the 24- and 32-bit ones stay at
    // 44.1 and 48 kHz); more than 48 kHz widens its packets to match.
    std::vector<uint32_t> renderRates = {44100, 48000};
};

// Full speed, UAC1, product code "TRK522A". AudioControl interface 0:
//   input terminal 1 (USB streaming, 2 channels) -> feature unit 2 (master
//   mute and volume, volume on channels 1-2; vendor controls 139 and 140 on
//   the master through its vendor control map) -> output terminal 3
//   (headphones);
//   input terminal 4 (microphone) -> feature unit 5 (master mute and volume)
//   -> output terminal 6 (USB streaming).
// Interrupt endpoint 0x83 (2 bytes). Render interface 1 (OUT 0x01): settings
// 1, 2, 3 carry two channels of 16, 24 (3 bytes) and 32 bits at 44.1 and
// 48 kHz; capture interface 2 (IN 0x82): one channel of 16 bits. The vendor model answers the one-byte vendor GET_CUR and
// SET_CUR of selectors 139 and 140 (wValue 0x8B00, 0x8C00) of unit 2 and
// stalls every terminal's vendor requests; vendor register 0x00F0 holds
// the chip variant.
//
// Profiles: "family-7241" (variant 6, 0x1209:0x0A72), "family-7241-v5"
// (variant 5), "family-7241-17ef" (variant 6, 0x17EF:0x6073). A variant whose
// `renderRates` add 88.2, 96, 176.4 and 192 kHz to the 16-bit setting
// streams the headphone node's rate conversion through the host.
DeviceDefinition Family7241Definition(const Family7241Options &options = {},
                                      std::shared_ptr<Uac1VendorModel> *modelOut = nullptr);

} // namespace testbed
