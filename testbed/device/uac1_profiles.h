// UAC1 devices with a rich AudioControl graph, and the vendor requests their
// terminals and feature units answer: jack lists, jack presence, selectable
// output types and vendor controls.
#pragma once

#include "testbed/device/virtual_device.h"

#include <memory>

namespace testbed
{

// One jack as the device describes it in its output list.
struct Uac1Jack
{
    uint32_t channelMask = 0x3;
    uint8_t presenceFlags = 0; // non-zero: always connected
    uint8_t colour = 0;        // colour code 0..15
    uint8_t connectionType = 1;
    uint8_t geoLocation = 1;
    uint8_t genLocation = 0;
};

// The vendor side of a UAC1 device: terminal output lists, presence and
// output types (bRequest 0x81 and 0x86 to the AudioControl interface), and
// one-byte vendor controls of feature units (GET_CUR/SET_CUR with the
// vendor request type). Requests it does not know stall.
class Uac1VendorModel
{
  public:
    struct Terminal
    {
        // Selectable outputs by USB terminal type; empty: the device offers
        // no output-type list (the request stalls).
        std::vector<uint16_t> outputTypes;
        // Jack list per selected terminal type (an input terminal, or an
        // output terminal without output types, uses the key 0).
        std::map<uint16_t, std::vector<Uac1Jack>> jacks;
        uint16_t current = 0;        // the selected terminal type
        bool answersCurrent = true;  // the current-type request is answered
        uint32_t presentMask = 0;    // channel mask of the connected jacks
    };
    std::map<uint8_t, Terminal> terminals;
    // Vendor control bytes by (entity, wValue).
    std::map<std::pair<uint8_t, uint16_t>, uint8_t> vendorControls;

    std::optional<ControlReply> Answer(const Setup &setup, const uint8_t *out);
    // A plug goes into or out of a jack of a terminal: the presence answer
    // becomes `presentMask`, and the device reports the terminal on its
    // AudioControl interrupt endpoint (status word {0x80, terminal}).
    void ChangePresence(VirtualDevice &device, uint8_t terminal, uint32_t presentMask);
    // Routes the device's vendor requests to the model; the device shares it.
    static void Install(const std::shared_ptr<Uac1VendorModel> &model, VirtualDevice &device);
    // The bytes of an output list.
    static Bytes OutputList(const std::vector<Uac1Jack> &jacks);
};

// A vendor control map block: entry size, then one 16-bit entry per channel
// (the master first).
Bytes VendorControlMap(const std::vector<uint16_t> &entries, uint8_t entrySize = 2);

// The device descriptor of a full-speed UAC1 device (USB 1.1, class per
// interface).
DeviceIdentity Uac1Identity(uint16_t idVendor, uint16_t idProduct);
// The streaming interfaces of "uac1-headset" with their endpoints, after
// the AudioControl interface: playback interface 1 (alternate 1: 2
// channels, 16 bits, 44.1 and 48 kHz, adaptive OUT 0x01) linked to
// `playbackTerminal`, recording interface 2 (alternate 1: 1 channel, 16
// bits, IN 0x82) linked to `recordingTerminal`.
void AddUac1HeadsetStreams(ConfigBuilder &b, uint8_t playbackTerminal, uint8_t recordingTerminal);

// "uac1-rich": full speed, UAC1, product code string 0x50 "UAC1-RICH".
// AudioControl interface 0:
//   input terminal 1 (USB streaming, 2 channels) -> feature unit 2 (control
//   size 2; master: mute, bass, mid, treble, automatic gain, loudness;
//   channels 1-2: volume; vendor controls 139 and 140 on the master through
//   its vendor control map) -> mixer unit 10 (inputs 2 and 5) -> output
//   terminal 3 (speaker, output types speaker, headphones and S/PDIF, with
//   jacks per type);
//   input terminal 4 (microphone, one jack with presence detection) ->
//   feature unit 5 (master mute and volume); input terminal 7 (line
//   connector, one always-connected jack) -> feature unit 8 (master mute)
//   -> selector unit 9 (inputs 5 and 8) -> output terminal 6 (USB streaming).
// Interrupt endpoint 0x83 (2 bytes); playback interface 1 (terminal 1) and
// recording interface 2 (terminal 6).
// Its behaviour installs the vendor model of Uac1RichModel() and the vendor
// control map of unit 2.
DeviceDefinition Uac1RichDefinition();
// The vendor model of the profile: output terminal 3 with three output
// types and a jack each, microphone 4 and line input 7 with a jack each,
// vendor controls 139 (0) and 140 (1) of unit 2.
std::shared_ptr<Uac1VendorModel> Uac1RichModel();
// A device of the profile's behaviour whose vendor model the caller keeps;
// `def` replaces the profile's descriptors and strings when given.
std::shared_ptr<VirtualDevice> MakeUac1RichDevice(std::shared_ptr<Uac1VendorModel> *model = nullptr,
                                                  std::optional<DeviceDefinition> def = std::nullopt);

} // namespace testbed
