// Built-in device profiles.
#include "testbed/device/profiles.h"
#include "testbed/device/asio_profiles.h"
#include "testbed/device/family4112_profiles.h"
#include "testbed/device/family7241_profiles.h"
#include "testbed/device/family_profiles.h"
#include "testbed/device/soft_volume_profiles.h"
#include "testbed/device/uac1_profiles.h"
#include "testbed/device/uac2_profiles.h"

namespace testbed
{
namespace
{
DeviceDefinition Uac2Headset(bool bulkStatus = false)
{
    DeviceDefinition def;
    def.name = bulkStatus ? "uac2-headset-bulk-status" : "uac2-headset";
    def.speed = Speed::High;
    DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = 0x0A10;
    def.descriptors.device = DeviceDescriptor(id);
    ConfigBuilder b(2);
    b.Association(0, 3, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x04)
        .ClockSource(10, 0x03, 0x07)
        .InputTerminal(1, 0x0101, 2, 10, 0x3)
        .FeatureUnit(2, 1, {0x0F, 0x0F, 0x0F})
        .OutputTerminal(3, 0x0302, 2, 10, 0x0004) // with a connector control
        .InputTerminal(4, 0x0201, 1, 10, 0x4)
        .FeatureUnit(5, 4, {0x0F, 0x0F})
        .OutputTerminal(6, 0x0101, 5, 10)
        .Endpoint(0x83, 0x03, 6, 4);
    if (bulkStatus)
        b.Endpoint(0x84, 0x02, 512, 0);
    // Playback: 13 frames per microframe covers 96 kHz with a spare frame.
    b.AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2, 0x1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x05, 2 * 2 * 13, 1)
        .CsEndpoint()
        .Endpoint(0x81, 0x11, 4, 4)
        .AudioStreaming(1, 2)
        .AsGeneralUac2(1, 2, 0x1, 0x3)
        .FormatUac2(4, 24)
        .Endpoint(0x01, 0x05, 2 * 4 * 13, 1)
        .CsEndpoint()
        .Endpoint(0x81, 0x11, 4, 4)
        // Recording.
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac2(6, 1, 0x1, 0x4)
        .FormatUac2(2, 16)
        .Endpoint(0x82, 0x05, 1 * 2 * 13, 1)
        .CsEndpoint();
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"UAC2 Headset"}, {3, u"0001"}};
    def.behaviour = [](VirtualDevice &d) {
        // The clock offers the rates its 13-frame packets carry; it runs at 48 kHz.
        d.SetClockRates(10, {44100, 48000, 88200, 96000});
        // Half a second of FIFO that starts playing when 10 ms are queued.
        d.SetFifo(480, 24000);
        // The headphone jack behind terminal 3's connector, plugged in.
        SetConnector(d, 3, {Uac1Jack{0x3, 0, 3, 1, 0x1, 0}}, 0x3);
    };
    return def;
}

DeviceDefinition Uac1Headset(uint16_t outputType = 0x0301)
{
    DeviceDefinition def;
    def.name = "uac1-headset";
    def.speed = Speed::Full;
    def.descriptors.device = DeviceDescriptor(Uac1Identity(0x1209, 0x0A11));
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .FeatureUnit(2, 1, {0x03, 0x02, 0x02}, 1)
        .OutputTerminal(3, outputType, 2)
        .InputTerminal(4, 0x0201, 1, 0, 0x4)
        .FeatureUnit(5, 4, {0x03, 0x00}, 1)
        .OutputTerminal(6, 0x0101, 5)
        .Endpoint(0x83, 0x03, 2, 16);
    AddUac1HeadsetStreams(b, 1, 6);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"UAC1 Headset"}, {3, u"0002"}, {0x50, u"UAC1-HS"}};
    def.behaviour = [](VirtualDevice &d) { d.SetFifo(441, 22050); };
    return def;
}
// The clock rates the firmware of the example devices answers (a
// descriptors file says nothing of them), known by what the file holds: its
// vendor and product ids, its length and the FNV-1a hash (64 bits) of its
// bytes, so that a copy under any name is the same device. The clock sources
// of any other file answer the device's defaults (44.1, 48 and 96 kHz).
struct FileClockRates
{
    const char *example; // the file in tests/device/data, for the reader
    uint16_t vendor, product;
    size_t length;
    uint64_t hash;
    uint8_t clock;
    std::vector<uint32_t> rates;
};
const std::vector<FileClockRates> &ExampleClockRates()
{
    static const std::vector<FileClockRates> table = {
        {"08-tinyusb-uac2-headset-hs-uac2.bin", 0xCAFE, 0x401A, 346, 0xA1C9439D9D6BD89Aull, 4, {44100, 48000}},
        {"10-tinyusb-speaker-fb-hs-uac2.bin", 0xCAFE, 0x401B, 195, 0xFFD91ED4D6F5D584ull, 4,
         {44100, 48000, 88200, 96000}},
        {"12-tinyusb-4ch-mic-fs-uac2.bin", 0xCAFE, 0x4001, 171, 0x4A426BAB5A3CE6CBull, 4, {48000}},
    };
    return table;
}

uint64_t Fnv1a64(const Bytes &bytes)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint8_t b : bytes)
    {
        hash ^= b;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// The example whose bytes these are, or null.
const FileClockRates *ExampleOf(const DescriptorSet &set)
{
    const Bytes bytes = DescriptorsFileBytes(set);
    if (bytes.size() < 12)
        return nullptr;
    const uint16_t vendor = (uint16_t)(bytes[8] | bytes[9] << 8), product = (uint16_t)(bytes[10] | bytes[11] << 8);
    for (const auto &entry : ExampleClockRates())
        if (entry.vendor == vendor && entry.product == product && entry.length == bytes.size() &&
            entry.hash == Fnv1a64(bytes))
            return &entry;
    return nullptr;
}
} // namespace

DeviceDefinition Uac2HeadsetWithBulkStatus()
{
    return Uac2Headset(true);
}

DeviceDefinition Uac1HeadsetWithJack(std::shared_ptr<Uac1VendorModel> *model)
{
    DeviceDefinition def = Uac1Headset(0x0302);
    def.name = "uac1-headset-jack";
    auto jack = std::make_shared<Uac1VendorModel>();
    Uac1VendorModel::Terminal &headphones = jack->terminals[3];
    headphones.jacks[0] = {Uac1Jack{0x3, 0, 3, 1, 0x1, 0}};
    headphones.current = 0x0302;
    headphones.presentMask = 0x3;
    auto fifo = def.behaviour;
    def.behaviour = [fifo, jack](VirtualDevice &d) {
        fifo(d);
        Uac1VendorModel::Install(jack, d);
    };
    if (model)
        *model = jack;
    return def;
}

std::vector<std::string> ProfileNames()
{
    return {"uac2-headset", "uac1-headset",   "uac1-rich",        "uac2-rich",         "uac2-clock-selector",
            "family-4110",  "family-4126",    "family-4126-1b1c", "family-4112",       "family-4112-jack",
            "family-7241",  "family-7241-v5", "family-7241-17ef", "uac2-rich-streams", "uac2-soft-volume",
            "uac2-asio",    "uac2-asio-3c42", "uac2-asio-dsd32",  "uac2-asio-hs",      "uac1-asio"};
}

std::optional<DeviceDefinition> Profile(const std::string &name)
{
    if (name == "uac2-headset")
        return Uac2Headset();
    if (name == "uac1-headset")
        return Uac1Headset();
    if (name == "uac1-rich")
        return Uac1RichDefinition();
    if (name == "uac2-rich")
        return Uac2RichDefinition();
    if (name == "uac2-rich-streams")
        return Uac2RichStreamsDefinition();
    if (name == "uac2-soft-volume")
        return Uac2SoftVolumeDefinition();
    if (name == "uac2-clock-selector")
        return Uac2ClockSelectorDefinition();
    if (name == "family-4110")
        return Family4110Definition();
    if (name == "family-4126")
        return Family4126Definition();
    if (name == "family-4126-1b1c")
        return Family4126VendorDefinition();
    if (name == "uac2-asio")
        return Uac2AsioDefinition();
    if (name == "uac2-asio-3c42")
        return Uac2AsioDefinition(0x3C42);
    if (name == "uac2-asio-dsd32")
        return Uac2AsioDefinition(0x3C41, 4);
    if (name == "uac2-asio-hs")
        return Uac2AsioDefinition(0x3C41, 8, Speed::High);
    if (name == "uac1-asio")
        return Uac1AsioDefinition();
    if (name == "family-4112")
        return Family4112Definition();
    if (name == "family-4112-jack")
        return Family4112JackDefinition();
    if (name == "family-7241")
        return Family7241Definition();
    if (name == "family-7241-v5")
    {
        Family7241Options o;
        o.name = name;
        o.variant = 5;
        return Family7241Definition(o);
    }
    if (name == "family-7241-17ef")
    {
        Family7241Options o;
        o.name = name;
        o.vendor = 0x17EF;
        o.product = 0x6073;
        return Family7241Definition(o);
    }
    return std::nullopt;
}

std::shared_ptr<VirtualDevice> MakeDevice(const std::string &profileOrPath, std::string *error,
                                          std::optional<Speed> fileSpeed)
{
    if (auto def = Profile(profileOrPath))
        return std::make_shared<VirtualDevice>(std::move(*def));
    std::string why;
    auto set = LoadDescriptorsFile(profileOrPath, &why);
    if (!set)
    {
        if (error)
            *error = "no profile named \"" + profileOrPath + "\" and " + why;
        return nullptr;
    }
    DeviceDefinition def;
    def.name = profileOrPath;
    def.descriptors = std::move(*set);
    const Bytes &d = def.descriptors.device;
    if (d[14])
        def.strings[d[14]] = u"Generic";
    if (d[15])
        def.strings[d[15]] = u"USB Audio Device";
    if (d[16])
        def.strings[d[16]] = u"0000";
    const FileClockRates *example = ExampleOf(def.descriptors);
    def.behaviour = [example](VirtualDevice &device) {
        // Like the built-in profiles (and a real device), the FIFO starts
        // playing once 10 ms are queued, not at the first frame that lands.
        device.SetFifoStartTime(0.010);
        if (example)
            device.SetClockRates(example->clock, example->rates);
    };
    auto device = std::make_shared<VirtualDevice>(std::move(def));
    Speed speed = fileSpeed.value_or(device->UacVersion() == 2 ? Speed::High : Speed::Full);
    if (speed != device->GetSpeed())
    {
        DeviceDefinition s = device->Definition();
        s.speed = speed;
        device = std::make_shared<VirtualDevice>(std::move(s));
    }
    return device;
}

} // namespace testbed
