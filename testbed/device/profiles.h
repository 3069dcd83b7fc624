// Built-in device profiles, and devices made from a profile name or a
// descriptors file.
#pragma once

#include "testbed/device/virtual_device.h"

#include <memory>

namespace testbed
{

// "uac2-headset": high speed, UAC2, the default. Interface 0 AudioControl
// (clock source 10, USB-streaming input terminal 1 -> feature unit 2 ->
// headphones 3 (with a connector control); microphone 4 -> feature unit 5 -> USB-streaming output
// terminal 6; interrupt endpoint 0x83 of 6 bytes); interface 1 playback
// (alternate 1: 2 channels, 16 bits; alternate 2: 2 channels, 24 bits in 4
// bytes; asynchronous OUT 0x01 with explicit feedback IN 0x81, 1 ms);
// interface 2 recording (alternate 1: 1 channel, 16 bits, IN 0x82).
//
// "uac1-headset": full speed, UAC1. Terminal and unit ids as above without
// the clock; interrupt endpoint 0x83 of 2 bytes; playback alternate 1 (2
// channels, 16 bits, 44.1 and 48 kHz, adaptive OUT 0x01); recording
// alternate 1 (1 channel, 16 bits, IN 0x82).
constexpr const char *kDefaultProfile = "uac2-headset";

// A test device, not among the built-in profiles: "uac2-headset" whose
// AudioControl interface also has a bulk IN endpoint 0x84 (512 bytes) after
// its interrupt endpoint.
DeviceDefinition Uac2HeadsetWithBulkStatus();

class Uac1VendorModel;
// A test device, not among the built-in profiles: "uac1-headset" whose
// output terminal 3 is a pair of headphones with one jack (both channels,
// presence detected), plugged in. The vendor model that answers the jack
// requests is returned in `model`.
DeviceDefinition Uac1HeadsetWithJack(std::shared_ptr<Uac1VendorModel> *model);

std::vector<std::string> ProfileNames();
std::optional<DeviceDefinition> Profile(const std::string &name);

// A device from a profile name or a descriptors file path. A file's device
// runs at `fileSpeed` (by default: high speed for UAC2, full speed for UAC1)
// and names itself with placeholder strings. Its clock sources answer 44.1,
// 48 and 96 kHz, except those of the example devices of tests/device/data
// (known by their bytes, under any file name), which answer the rates their
// firmware gives. Its OUT FIFO starts playing once 10 ms are queued. Null
// with `error` set when neither works.
std::shared_ptr<VirtualDevice> MakeDevice(const std::string &profileOrPath, std::string *error,
                                          std::optional<Speed> fileSpeed = std::nullopt);

} // namespace testbed
