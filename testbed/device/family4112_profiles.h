// Devices of family 4112: a UAC1 device whose product code (string 0x50)
// starts with the code units 0x000B, 0x0005, 0x0050, whose configuration
// has the family's fixed 509-byte layout followed by HID interface 3, and
// whose chip registers are written with HID output reports.
#pragma once

#include "testbed/device/virtual_device.h"

#include <memory>

namespace testbed
{

// What the device model keeps of its chip: the register writes it received
// as HID output reports (interface 3, SET_REPORT, output report 0, data
// {0x20, value low, value high, register}), in order, with the time each
// arrived; the registers as they stand; and the jack report (GET_REPORT,
// input report 0, 3 bytes) whose byte 0 has bit 4 set while the jack bit is
// set. `jackBits` scripts that bit poll by poll (the last entry stays);
// with none it is `jackBit`.
struct Family4112Chip
{
    struct Write
    {
        uint8_t reg = 0;
        uint16_t value = 0;
        ULONGLONG time = 0;
        bool operator==(const Write &o) const
        {
            return reg == o.reg && value == o.value;
        }
    };
    std::vector<Write> writes;
    std::array<uint16_t, 6> registers{};
    std::vector<bool> jackBits;
    bool jackBit = true;
    size_t polls = 0;
    // Register writes the chip refuses (stalls), by register; -1: none.
    int refuseRegister = -1;
};

struct Family4112Options
{
    std::string name = "family-4112";
    uint16_t vendor = 0x1209;
    uint16_t product = 0x0A43;
    // The chip bytes the probe reads (vendor requests 0x81 to "other",
    // wIndex 9 and 8).
    uint8_t chipA = 0x9F;
    uint8_t chipB = 0x02;
    // The rate of the closing two-channel setting, whose endpoint holds a
    // packet of it and a frame more.
    uint32_t closingRate = 96000;
};

// The family's AudioControl layout. Entity ids: playback input terminal 1,
// microphone input terminal 4, microphone recording unit 8, microphone
// monitoring unit 9, mixer 20 (inputs 1, 9, 11; 8 channels), playback unit
// 13 (the mute LED's; master mute and volume on channels 1-8), playback
// output terminal 3 (speaker), stereo-mix mixer 21 (inputs 9 and 11),
// recording output terminal 6 (USB streaming) fed by selector 22 (sources
// 8, 15, 16, 2), line input terminal 5, line recording unit 15, line
// monitoring unit 11, S/PDIF input terminal 7, stereo-mix recording unit 2,
// S/PDIF recording unit 16 (mute only). The other feature units have a
// master mute and volume on channels 1-2. Playback streaming interface 1:
// alternate settings 1 to 4 for 8, 2, 4 and 6 channels (16-bit, 44.1 and
// 48 kHz), 5 the closing two-channel setting (16-bit at `closingRate`, the
// 96 kHz the driver's rebuild declares there, with an endpoint that holds
// its packet); recording interface 2 (two channels); then HID interface 3.
Bytes Family4112Configuration(uint32_t closingRate = 96000);

// Ranges: +-12 dB in 1 dB steps on the main and triple-gain units (2, 8,
// 9, 11, 15), -37 to 0 dB in 1 dB steps on unit 13. Levels start at 0 dB.
DeviceDefinition Family4112Definition(const Family4112Options &options = {},
                                      std::shared_ptr<Family4112Chip> *chip = nullptr);

// "family-4112": 0x1209:0x0A43 with chip bytes A = 0x9F, B = 2 (no device
// table applies, so the stored switches stand: 8 channels, headphones and
// S/PDIF). "family-4112-jack": 0x1E7D:0x3750 with A = 0x9F, B = 3 (the jack
// device: jack polling, 6 channels, speakers only).
DeviceDefinition Family4112JackDefinition(std::shared_ptr<Family4112Chip> *chip = nullptr);

} // namespace testbed
