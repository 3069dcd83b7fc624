// Descriptor sets of virtual devices: a builder for UAC1 and UAC2 devices and
// a loader for descriptors files (the 18-byte device descriptor followed by
// the configuration descriptor, as Linux exposes them in sysfs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testbed
{

using Bytes = std::vector<uint8_t>;

// The bytes a device presents: its device descriptor and its (first)
// configuration descriptor with everything that follows it.
struct DescriptorSet
{
    Bytes device;        // 18 bytes
    Bytes configuration; // wTotalLength bytes
};

// Reads a descriptors file. On failure returns nothing and sets `error` to a
// one-line reason (a truncated or malformed file is refused, never trusted).
// The file holds no bus speed: MakeDevice (profiles.h) runs its device at the
// speed the caller gives, or guesses high speed for a UAC2 AudioControl
// interface and full speed otherwise (the speed the endpoint descriptors of
// such devices are written for; bInterval and the packet multiplier read
// differently at the other speed).
std::optional<DescriptorSet> LoadDescriptorsFile(const std::string &path, std::string *error);
// The same checks on bytes already in memory.
std::optional<DescriptorSet> ParseDescriptors(const Bytes &file, std::string *error);
// The bytes of a descriptors file for a set.
Bytes DescriptorsFileBytes(const DescriptorSet &set);

// A device descriptor.
struct DeviceIdentity
{
    uint16_t idVendor = 0x1209;
    uint16_t idProduct = 0x0001;
    uint16_t bcdDevice = 0x0100;
    uint16_t bcdUSB = 0x0200;
    uint8_t bDeviceClass = 0xEF; // composite with interface association
    uint8_t bDeviceSubClass = 0x02;
    uint8_t bDeviceProtocol = 0x01;
    uint8_t bMaxPacketSize0 = 64;
    uint8_t iManufacturer = 1;
    uint8_t iProduct = 2;
    uint8_t iSerialNumber = 3;
};
Bytes DeviceDescriptor(const DeviceIdentity &id);

// Builds a configuration descriptor one descriptor at a time, in the order
// they are added. Build() fills in what depends on the rest: wTotalLength and
// bNumInterfaces, each interface's bNumEndpoints (the endpoint descriptors up
// to the next interface descriptor), the AudioControl header's total length
// (its class-specific descriptors) and, for UAC1, its list of streaming
// interfaces. Values given explicitly with Raw() are kept as they are.
class ConfigBuilder
{
  public:
    explicit ConfigBuilder(int uacVersion);
    int Version() const
    {
        return uac_;
    }

    // Any descriptor, copied as it is (for malformed or unusual ones).
    ConfigBuilder &Raw(Bytes bytes);
    ConfigBuilder &Association(uint8_t first, uint8_t count, uint8_t cls, uint8_t sub, uint8_t protocol,
                               uint8_t iFunction = 0);
    ConfigBuilder &Interface(uint8_t number, uint8_t alt, uint8_t cls, uint8_t sub, uint8_t protocol,
                             uint8_t iInterface = 0);
    // AudioControl interface (class 1, subclass 1, protocol 0 or 0x20 from the version).
    ConfigBuilder &AudioControl(uint8_t number, uint8_t iInterface = 0);
    // AudioStreaming interface setting (class 1, subclass 2).
    ConfigBuilder &AudioStreaming(uint8_t number, uint8_t alt, uint8_t iInterface = 0);

    // AudioControl class-specific descriptors.
    ConfigBuilder &Header(uint8_t category = 0x04, uint8_t bmControls = 0);
    ConfigBuilder &InputTerminal(uint8_t id, uint16_t type, uint8_t channels, uint8_t clock = 0,
                                 uint32_t channelConfig = 0, uint16_t bmControls = 0, uint8_t assoc = 0,
                                 uint8_t iTerminal = 0);
    ConfigBuilder &OutputTerminal(uint8_t id, uint16_t type, uint8_t source, uint8_t clock = 0,
                                  uint16_t bmControls = 0, uint8_t assoc = 0, uint8_t iTerminal = 0);
    // bmaControls for the master channel and each logical channel. UAC1 uses
    // controlSize bytes per entry; UAC2 always 4.
    ConfigBuilder &FeatureUnit(uint8_t id, uint8_t source, const std::vector<uint32_t> &controls,
                               uint8_t controlSize = 1, uint8_t iFeature = 0);
    ConfigBuilder &SelectorUnit(uint8_t id, const std::vector<uint8_t> &sources, uint8_t bmControls = 0);
    ConfigBuilder &MixerUnit(uint8_t id, const std::vector<uint8_t> &sources, uint8_t channels,
                             const Bytes &mixerControls, uint32_t channelConfig = 0);
    ConfigBuilder &ProcessingUnit(uint8_t id, uint16_t processType, const std::vector<uint8_t> &sources,
                                  uint8_t channels);
    ConfigBuilder &ExtensionUnit(uint8_t id, uint16_t code, const std::vector<uint8_t> &sources, uint8_t channels);
    // UAC2 clock entities.
    ConfigBuilder &ClockSource(uint8_t id, uint8_t attributes = 0x03, uint8_t bmControls = 0x07,
                               uint8_t assocTerminal = 0);
    ConfigBuilder &ClockSelector(uint8_t id, const std::vector<uint8_t> &sources, uint8_t bmControls = 0x03);
    ConfigBuilder &ClockMultiplier(uint8_t id, uint8_t source, uint8_t bmControls = 0);

    // AudioStreaming class-specific descriptors.
    // UAC1: terminal link, delay and wFormatTag (1 = PCM).
    ConfigBuilder &AsGeneralUac1(uint8_t terminalLink, uint16_t formatTag = 1, uint8_t delay = 1);
    // UAC2: terminal link, format type, bmFormats, channels and their configuration.
    ConfigBuilder &AsGeneralUac2(uint8_t terminalLink, uint8_t channels, uint32_t bmFormats = 1,
                                 uint32_t channelConfig = 0, uint8_t formatType = 1, uint8_t bmControls = 0);
    // UAC1 type I (or III) format with discrete rates, or a continuous range
    // when `continuous` (rates holds the lower and upper bounds).
    ConfigBuilder &FormatUac1(uint8_t channels, uint8_t subframeSize, uint8_t bits, const std::vector<uint32_t> &rates,
                              bool continuous = false, uint8_t formatType = 1);
    ConfigBuilder &FormatUac2(uint8_t subslotSize, uint8_t bits, uint8_t formatType = 1);

    // Endpoints. UAC1 audio endpoints are the 9-byte form (bRefresh,
    // bSynchAddress); UAC2 and other endpoints the 7-byte one.
    ConfigBuilder &Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval,
                            uint8_t refresh = 0, uint8_t synchAddress = 0);
    // Class-specific isochronous data endpoint (EP_GENERAL).
    ConfigBuilder &CsEndpoint(uint8_t attributes = 0, uint8_t lockDelayUnits = 0, uint16_t lockDelay = 0,
                              uint8_t bmControls = 0);
    // HID interface (class 3) with its HID descriptor and an interrupt IN endpoint.
    ConfigBuilder &HidInterface(uint8_t number, uint16_t reportLength, uint8_t endpoint, uint16_t maxPacket = 8,
                                uint8_t interval = 10);

    Bytes Build(uint8_t configurationValue = 1, uint8_t attributes = 0x80, uint8_t maxPower = 50) const;

  private:
    struct Item
    {
        Bytes bytes;
        bool raw = false;
    };
    ConfigBuilder &Add(Bytes bytes);
    ConfigBuilder &Cs(uint8_t subtype, const Bytes &body);
    int uac_;
    std::vector<Item> items_;
};

// Little-endian helpers.
void Put16(Bytes &b, uint32_t v);
void Put24(Bytes &b, uint32_t v);
void Put32(Bytes &b, uint32_t v);

} // namespace testbed
