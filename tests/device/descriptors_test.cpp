// Descriptors files and the builder: what a device is made of, checked
// against the Linux UAPI layouts and answered byte for byte on the bus.
#include "usb/harness.h"

#include <linux/usb/audio.h>
#include <linux/usb/ch9.h>

#include <fstream>
#include <iterator>

using testbed::Bytes;
using usbtest::Stack;

namespace
{
class Descriptors : public uactest::Test
{
};

std::string DataPath(const std::string &name)
{
    return std::string(UAC_SOURCE_DIR) + "/tests/device/data/" + name;
}

Bytes ReadFile(const std::string &name)
{
    std::ifstream in(DataPath(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Walks a configuration independently of the code under test: offsets of
// each descriptor, in order.
std::vector<size_t> Offsets(const Bytes &config)
{
    std::vector<size_t> at;
    for (size_t p = 0; p + 2 <= config.size() && config[p] >= 2; p += config[p])
        at.push_back(p);
    return at;
}
} // namespace

TEST_F(Descriptors, RealDeviceFilesLoadAndAreAnsweredByteForByte)
{
    struct File
    {
        const char *name;
        size_t configLength;
        uint16_t product;
        standin::usb::Speed speed;
    };
    const File files[] = {
        {"08-tinyusb-uac2-headset-hs-uac2.bin", 328, 0x401a, standin::usb::Speed::High},
        {"09-tinyusb-uac2-headset-fs-uac1.bin", 193, 0x401a, standin::usb::Speed::Full},
        {"10-tinyusb-speaker-fb-hs-uac2.bin", 177, 0x401b, standin::usb::Speed::High},
        {"11-tinyusb-speaker-fb-fs-uac1.bin", 150, 0x401b, standin::usb::Speed::Full},
        {"12-tinyusb-4ch-mic-fs-uac2.bin", 153, 0x4001, standin::usb::Speed::Full},
    };
    for (auto &f : files)
    {
        SCOPED_TRACE(f.name);
        Bytes raw = ReadFile(f.name);
        std::string error;
        auto set = testbed::LoadDescriptorsFile(DataPath(f.name), &error);
        ASSERT_TRUE(set) << error;
        EXPECT_EQ(set->configuration.size(), f.configLength);
        EXPECT_EQ(testbed::DescriptorsFileBytes(*set), raw);

        auto device = testbed::MakeDevice(DataPath(f.name), &error, f.speed);
        ASSERT_TRUE(device) << error;
        Stack stack(device);
        auto dd = stack.GetDescriptor(USB_DT_DEVICE, 0, 0, 18);
        EXPECT_EQ(dd, Bytes(raw.begin(), raw.begin() + 18));
        EXPECT_EQ(reinterpret_cast<const usb_device_descriptor *>(dd.data())->idProduct, f.product);
        auto config = stack.GetDescriptor(USB_DT_CONFIG, 0, 0, 4096);
        EXPECT_EQ(config, Bytes(raw.begin() + 18, raw.end()));
        // The whole configuration selects; its interfaces are all there.
        auto cfg = stack.Configure();
        EXPECT_EQ(cfg.status, STATUS_SUCCESS);
        EXPECT_EQ(cfg.interfaces.size(), (size_t)reinterpret_cast<const usb_config_descriptor *>(config.data())->bNumInterfaces);
    }
}

TEST_F(Descriptors, TruncatedOrMalformedFilesAreRefusedWithAReason)
{
    const Bytes good = ReadFile("11-tinyusb-speaker-fb-fs-uac1.bin");
    ASSERT_EQ(good.size(), 168u);
    struct Case
    {
        const char *name;
        std::function<void(Bytes &)> spoil;
        const char *message;
    };
    const Case cases[] = {
        {"empty", [](Bytes &b) { b.clear(); }, "too short"},
        {"cut inside the device descriptor", [](Bytes &b) { b.erase(b.begin() + 10, b.end()); }, "too short"},
        {"device bLength 17", [](Bytes &b) { b[0] = 17; }, "does not start with a device descriptor"},
        {"wrong first type", [](Bytes &b) { b[1] = 2; }, "does not start with a device descriptor"},
        {"no configurations", [](Bytes &b) { b[17] = 0; }, "declares no configuration"},
        {"cut inside the configuration head", [](Bytes &b) { b.erase(b.begin() + 18 + 5, b.end()); }, "ends before"},
        {"no configuration descriptor", [](Bytes &b) { b[19] = 4; }, "no configuration descriptor"},
        {"wTotalLength past the end", [](Bytes &b) { b.erase(b.end() - 20, b.end()); }, "runs past the end of the file"},
        {"wTotalLength below 9", [](Bytes &b) { b[20] = 5; b[21] = 0; }, "shorter than its own descriptor"},
        {"inner bLength 0", [](Bytes &b) { b[18 + 9] = 0; }, "has bLength 0"},
        {"inner bLength 1", [](Bytes &b) { b[18 + 9] = 1; }, "has bLength 1"},
        {"last descriptor runs past wTotalLength", [](Bytes &b) {
             size_t last = 18 + Offsets(Bytes(b.begin() + 18, b.end())).back();
             b[last] = (uint8_t)(b[last] + 3);
         }, "runs past wTotalLength"},
        {"stray bytes after", [](Bytes &b) { b.push_back(0); b.push_back(0); }, "stray bytes"},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        c.spoil(bytes);
        std::string error;
        EXPECT_FALSE(testbed::ParseDescriptors(bytes, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(testbed::LoadDescriptorsFile(DataPath("no-such-file.bin"), &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    EXPECT_FALSE(testbed::MakeDevice("no-such-profile", &error));
    EXPECT_NE(error.find("no profile named \"no-such-profile\""), std::string::npos) << error;

    // A second configuration after the first is allowed and ignored.
    Bytes two = good;
    two.insert(two.end(), good.begin() + 18, good.end());
    auto set = testbed::ParseDescriptors(two, &error);
    ASSERT_TRUE(set) << error;
    EXPECT_EQ(set->configuration.size(), 150u);
}

TEST_F(Descriptors, UnitOneBuilderMatchesTheUapiLayouts)
{
    testbed::ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .FeatureUnit(2, 1, {0x0003, 0x0102, 0x0102}, 2, 7)
        .SelectorUnit(3, {2, 4})
        .MixerUnit(5, {1, 4}, 2, {0xFF})
        .ProcessingUnit(6, 0x0001, {5}, 2)
        .ExtensionUnit(8, 0x1234, {6}, 2)
        .InputTerminal(4, 0x0201, 1)
        .OutputTerminal(9, 0x0301, 3)
        .Endpoint(0x83, 0x03, 2, 16)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac1(1)
        .FormatUac1(2, 2, 16, {44100, 48000})
        .Endpoint(0x01, 0x09, 196, 1)
        .CsEndpoint(0x01, 0, 0)
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac1(9)
        .FormatUac1(2, 3, 24, {8000, 96000}, true)
        .Endpoint(0x82, 0x05, 294, 1);
    Bytes c = b.Build();
    auto at = Offsets(c);
    ASSERT_EQ(at.back() + c[at.back()], c.size()); // the walk covers every byte
    auto cfg = reinterpret_cast<const usb_config_descriptor *>(c.data());
    EXPECT_EQ(cfg->wTotalLength, c.size());
    EXPECT_EQ(cfg->bNumInterfaces, 3);

    auto d = [&](size_t k) { return &c[at[k]]; };
    // [0] config, [1] AC interface, [2] header, then the entities in order.
    auto ac = reinterpret_cast<const usb_interface_descriptor *>(d(1));
    EXPECT_EQ(ac->bNumEndpoints, 1);
    EXPECT_EQ(ac->bInterfaceProtocol, 0);
    auto header = reinterpret_cast<const uac1_ac_header_descriptor *>(d(2));
    EXPECT_EQ(header->bLength, UAC_DT_AC_HEADER_SIZE(2));
    EXPECT_EQ(header->bcdADC, 0x0100);
    EXPECT_EQ(header->bInCollection, 2);
    EXPECT_EQ(header->baInterfaceNr[0], 1);
    EXPECT_EQ(header->baInterfaceNr[1], 2);
    size_t csTotal = 0;
    for (size_t k = 2; k < at.size() && c[at[k] + 1] == USB_DT_CS_INTERFACE; ++k)
        csTotal += c[at[k]];
    EXPECT_EQ(header->wTotalLength, csTotal);

    auto it = reinterpret_cast<const uac_input_terminal_descriptor *>(d(3));
    EXPECT_EQ(it->bLength, UAC_DT_INPUT_TERMINAL_SIZE);
    EXPECT_EQ(it->bDescriptorSubtype, UAC_INPUT_TERMINAL);
    EXPECT_EQ(it->wTerminalType, UAC_TERMINAL_STREAMING);
    EXPECT_EQ(it->bNrChannels, 2);
    EXPECT_EQ(it->wChannelConfig, 3);
    auto fu = reinterpret_cast<const uac_feature_unit_descriptor *>(d(4));
    EXPECT_EQ(fu->bDescriptorSubtype, UAC_FEATURE_UNIT);
    EXPECT_EQ(fu->bLength, 7 + 3 * 2);
    EXPECT_EQ(fu->bControlSize, 2);
    EXPECT_EQ(fu->bmaControls[0], 0x03);
    EXPECT_EQ(fu->bmaControls[2], 0x02);
    EXPECT_EQ(fu->bmaControls[3], 0x01);
    EXPECT_EQ(d(4)[fu->bLength - 1], 7); // iFeature
    auto su = reinterpret_cast<const uac_selector_unit_descriptor *>(d(5));
    EXPECT_EQ(su->bDescriptorSubtype, UAC_SELECTOR_UNIT);
    EXPECT_EQ(su->bNrInPins, 2);
    EXPECT_EQ(su->baSourceID[1], 4);
    EXPECT_EQ(su->bLength, 6 + 2);
    auto mu = reinterpret_cast<const uac_mixer_unit_descriptor *>(d(6));
    EXPECT_EQ(mu->bDescriptorSubtype, UAC_MIXER_UNIT);
    EXPECT_EQ(mu->bLength, 10 + 2 + 1);
    EXPECT_EQ(uac_mixer_unit_bNrChannels(const_cast<uac_mixer_unit_descriptor *>(mu)), 2);
    auto pu = reinterpret_cast<const uac_processing_unit_descriptor *>(d(7));
    EXPECT_EQ(pu->bDescriptorSubtype, UAC1_PROCESSING_UNIT);
    EXPECT_EQ(pu->wProcessType, 1);
    EXPECT_EQ(pu->bLength, 13 + 1 + 1);
    EXPECT_EQ(uac_processing_unit_bControlSize(const_cast<uac_processing_unit_descriptor *>(pu), 1), 1);
    auto xu = reinterpret_cast<const uac_processing_unit_descriptor *>(d(8));
    EXPECT_EQ(xu->bDescriptorSubtype, UAC1_EXTENSION_UNIT);
    EXPECT_EQ(xu->wProcessType, 0x1234);
    auto ot = reinterpret_cast<const uac1_output_terminal_descriptor *>(d(10));
    EXPECT_EQ(ot->bLength, UAC_DT_OUTPUT_TERMINAL_SIZE);
    EXPECT_EQ(ot->bSourceID, 3);

    // Streaming: alt 1 of interface 1 has AS_GENERAL, format, 9-byte endpoint, CS endpoint.
    size_t k = 11; // interrupt endpoint
    auto ie = reinterpret_cast<const usb_endpoint_descriptor *>(d(k));
    EXPECT_EQ(ie->bEndpointAddress, 0x83);
    EXPECT_EQ(ie->bLength, USB_DT_ENDPOINT_SIZE);
    auto alt1 = reinterpret_cast<const usb_interface_descriptor *>(d(13));
    EXPECT_EQ(alt1->bAlternateSetting, 1);
    EXPECT_EQ(alt1->bNumEndpoints, 1);
    auto asg = reinterpret_cast<const uac1_as_header_descriptor *>(d(14));
    EXPECT_EQ(asg->bLength, UAC_DT_AS_HEADER_SIZE);
    EXPECT_EQ(asg->bTerminalLink, 1);
    EXPECT_EQ(asg->wFormatTag, UAC_FORMAT_TYPE_I_PCM);
    auto fmt = reinterpret_cast<const uac_format_type_i_discrete_descriptor *>(d(15));
    EXPECT_EQ(fmt->bLength, UAC_FORMAT_TYPE_I_DISCRETE_DESC_SIZE(2));
    EXPECT_EQ(fmt->bSubframeSize, 2);
    EXPECT_EQ(fmt->bSamFreqType, 2);
    EXPECT_EQ(fmt->tSamFreq[1][0] | fmt->tSamFreq[1][1] << 8 | fmt->tSamFreq[1][2] << 16, 48000);
    auto ep = reinterpret_cast<const usb_endpoint_descriptor *>(d(16));
    EXPECT_EQ(ep->bLength, USB_DT_ENDPOINT_AUDIO_SIZE);
    EXPECT_EQ(ep->wMaxPacketSize, 196);
    auto cse = reinterpret_cast<const uac_iso_endpoint_descriptor *>(d(17));
    EXPECT_EQ(cse->bLength, UAC_ISO_ENDPOINT_DESC_SIZE);
    EXPECT_EQ(cse->bDescriptorSubtype, UAC_EP_GENERAL);
    EXPECT_EQ(cse->bmAttributes, UAC_EP_CS_ATTR_SAMPLE_RATE);
    auto cont = reinterpret_cast<const uac_format_type_i_continuous_descriptor *>(d(21));
    EXPECT_EQ(cont->bLength, UAC_FORMAT_TYPE_I_CONTINUOUS_DESC_SIZE);
    EXPECT_EQ(cont->bSamFreqType, 0);
    EXPECT_EQ(cont->tUpperSamFreq[0] | cont->tUpperSamFreq[1] << 8 | cont->tUpperSamFreq[2] << 16, 96000);
}

TEST_F(Descriptors, UnitTwoBuilderMatchesTheUapiLayouts)
{
    testbed::ConfigBuilder b(2);
    b.Association(0, 2, 1, 0, 0x20)
        .AudioControl(0)
        .Header(0x08)
        .ClockSource(10, 0x03, 0x07, 0)
        .ClockSelector(11, {10, 12})
        .ClockSource(12, 0x01, 0x05)
        .ClockMultiplier(13, 11)
        .InputTerminal(1, 0x0101, 2, 11, 0x3, 0x0004)
        .FeatureUnit(2, 1, {0x0F, 0x0C, 0x0C})
        .OutputTerminal(3, 0x0302, 2, 11, 0x0004)
        .ExtensionUnit(4, 7, {2}, 2)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2, 0x80000001u, 0x3)
        .FormatUac2(3, 24)
        .Endpoint(0x01, 0x05, 156, 1)
        .CsEndpoint()
        .Endpoint(0x81, 0x11, 4, 4)
        .HidInterface(2, 21, 0x82);
    Bytes c = b.Build();
    auto at = Offsets(c);
    ASSERT_EQ(at.back() + c[at.back()], c.size());
    auto d = [&](size_t k) { return &c[at[k]]; };
    auto cfg = reinterpret_cast<const usb_config_descriptor *>(c.data());
    EXPECT_EQ(cfg->bNumInterfaces, 3);
    auto iad = reinterpret_cast<const usb_interface_assoc_descriptor *>(d(1));
    EXPECT_EQ(iad->bFunctionProtocol, UAC_VERSION_2);
    auto ac = reinterpret_cast<const usb_interface_descriptor *>(d(2));
    EXPECT_EQ(ac->bInterfaceProtocol, UAC_VERSION_2);
    EXPECT_EQ(ac->bNumEndpoints, 0);
    // The Linux UAPI has no version-2 layouts: sizes and offsets below are the
    // Audio Device Class 2.0 tables' (descriptor, byte offset).
    auto le16 = [&](size_t k, size_t off) { return d(k)[off] | d(k)[off + 1] << 8; };
    auto le32 = [&](size_t k, size_t off) { return (uint32_t)le16(k, off) | (uint32_t)le16(k, off + 2) << 16; };
    // AC header: 9 bytes; bcdADC at 3, bCategory at 5, wTotalLength at 6.
    EXPECT_EQ(d(3)[0], 9);
    EXPECT_EQ(le16(3, 3), 0x0200);
    EXPECT_EQ(d(3)[5], 0x08);
    size_t csTotal = 0;
    for (size_t k = 3; c[at[k] + 1] == USB_DT_CS_INTERFACE; ++k)
        csTotal += c[at[k]];
    EXPECT_EQ((size_t)le16(3, 6), csTotal);
    // Clock source: 8 bytes; bClockID 3, bmAttributes 4, bmControls 5.
    EXPECT_EQ(d(4)[0], 8);
    EXPECT_EQ(d(4)[2], 0x0A);
    EXPECT_EQ(d(4)[3], 10);
    EXPECT_EQ(d(4)[5], 0x07);
    // Clock selector: 7 + p bytes; bNrInPins 4, baCSourceID from 5.
    EXPECT_EQ(d(5)[0], 7 + 2);
    EXPECT_EQ(d(5)[2], 0x0B);
    EXPECT_EQ(d(5)[4], 2);
    EXPECT_EQ(d(5)[6], 12);
    // Clock multiplier: 7 bytes; bCSourceID 4.
    EXPECT_EQ(d(7)[0], 7);
    EXPECT_EQ(d(7)[4], 11);
    // Input terminal: 17 bytes; bCSourceID 7, bNrChannels 8, bmChannelConfig 9, bmControls 14.
    EXPECT_EQ(d(8)[0], 17);
    EXPECT_EQ(d(8)[7], 11);
    EXPECT_EQ(d(8)[8], 2);
    EXPECT_EQ(le32(8, 9), 3u);
    EXPECT_EQ(le16(8, 14), 0x0004);
    // Feature unit: 6 + 4 x (channels + 1); bSourceID 4, bmaControls from 5.
    EXPECT_EQ(d(9)[0], 6 + 3 * 4);
    EXPECT_EQ(d(9)[4], 1);
    EXPECT_EQ(le32(9, 5), 0x0Fu);
    EXPECT_EQ(le32(9, 9), 0x0Cu);
    // Output terminal: 12 bytes; bSourceID 7, bCSourceID 8, bmControls 9.
    EXPECT_EQ(d(10)[0], 12);
    EXPECT_EQ(d(10)[7], 2);
    EXPECT_EQ(d(10)[8], 11);
    EXPECT_EQ(le16(10, 9), 0x0004);
    // Extension unit: 15 + p bytes, subtype 9; bNrInPins 6, baSourceID from 7.
    EXPECT_EQ(d(11)[0], 15 + 1);
    EXPECT_EQ(d(11)[6], 1);
    EXPECT_EQ(d(11)[7], 2);
    EXPECT_EQ(d(11)[2], 0x09);
    // AS_GENERAL: 16 bytes; bTerminalLink 3, bFormatType 5, bmFormats 6, bNrChannels 10, bmChannelConfig 11.
    EXPECT_EQ(d(14)[0], 16);
    EXPECT_EQ(d(14)[3], 1);
    EXPECT_EQ(le32(14, 6), 0x80000001u);
    EXPECT_EQ(d(14)[10], 2);
    EXPECT_EQ(le32(14, 11), 3u);
    // Format type I: 6 bytes; bSubslotSize 4, bBitResolution 5.
    EXPECT_EQ(d(15)[0], 6);
    EXPECT_EQ(d(15)[3], UAC_FORMAT_TYPE_I);
    EXPECT_EQ(d(15)[4], 3);
    EXPECT_EQ(d(15)[5], 24);
    auto ep = reinterpret_cast<const usb_endpoint_descriptor *>(d(16));
    EXPECT_EQ(ep->bLength, USB_DT_ENDPOINT_SIZE);
    // Class-specific endpoint: 8 bytes.
    EXPECT_EQ(d(17)[0], 8);
    EXPECT_EQ(d(17)[1], USB_DT_CS_ENDPOINT);
    auto alt1 = reinterpret_cast<const usb_interface_descriptor *>(d(13));
    EXPECT_EQ(alt1->bNumEndpoints, 2);
    auto hid = reinterpret_cast<const usb_interface_descriptor *>(d(19));
    EXPECT_EQ(hid->bInterfaceClass, USB_CLASS_HID);
    EXPECT_EQ(hid->bNumEndpoints, 1);
    EXPECT_EQ(d(20)[1], 0x21);
    EXPECT_EQ(d(20)[7] | d(20)[8] << 8, 21);

    // A builder-made device answers GET_DESCRIPTOR with exactly its bytes.
    testbed::DeviceDefinition def;
    def.descriptors.device = testbed::DeviceDescriptor({});
    def.descriptors.configuration = c;
    Stack stack(std::make_shared<testbed::VirtualDevice>(def));
    EXPECT_EQ(stack.GetDescriptor(USB_DT_CONFIG, 0, 0, (ULONG)c.size()), c);
    std::string error;
    auto reparsed = testbed::ParseDescriptors(testbed::DescriptorsFileBytes(def.descriptors), &error);
    ASSERT_TRUE(reparsed) << error;
    EXPECT_EQ(reparsed->configuration, c);
}
