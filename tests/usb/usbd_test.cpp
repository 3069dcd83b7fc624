// Descriptor layouts against the Linux UAPI headers, and the USBD walkers and
// URB builder on real and malformed configurations.
#include "usb/harness.h"

#include <linux/usb/ch9.h>

#include <fstream>
#include <iterator>

namespace
{
class Usbd : public uactest::Test
{
};

std::vector<uint8_t> ReadFile(const std::string &name)
{
    std::ifstream in(std::string(UAC_SOURCE_DIR) + "/tests/device/data/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#define SAME_FIELD(ours, theirs, field) EXPECT_EQ(offsetof(ours, field), offsetof(theirs, field)) << #field
} // namespace

TEST_F(Usbd, DescriptorLayoutsMatchTheLinuxHeaders)
{
    EXPECT_EQ(sizeof(USB_DEVICE_DESCRIPTOR), (size_t)USB_DT_DEVICE_SIZE);
    EXPECT_EQ(sizeof(USB_CONFIGURATION_DESCRIPTOR), (size_t)USB_DT_CONFIG_SIZE);
    EXPECT_EQ(sizeof(USB_INTERFACE_DESCRIPTOR), (size_t)USB_DT_INTERFACE_SIZE);
    EXPECT_EQ(sizeof(USB_ENDPOINT_DESCRIPTOR), (size_t)USB_DT_ENDPOINT_SIZE);
    EXPECT_EQ(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR), (size_t)USB_DT_INTERFACE_ASSOCIATION_SIZE);
    EXPECT_EQ(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET), sizeof(usb_ctrlrequest));
    SAME_FIELD(USB_DEVICE_DESCRIPTOR, usb_device_descriptor, bcdUSB);
    SAME_FIELD(USB_DEVICE_DESCRIPTOR, usb_device_descriptor, bMaxPacketSize0);
    SAME_FIELD(USB_DEVICE_DESCRIPTOR, usb_device_descriptor, idVendor);
    SAME_FIELD(USB_DEVICE_DESCRIPTOR, usb_device_descriptor, idProduct);
    SAME_FIELD(USB_DEVICE_DESCRIPTOR, usb_device_descriptor, iManufacturer);
    SAME_FIELD(USB_DEVICE_DESCRIPTOR, usb_device_descriptor, iProduct);
    SAME_FIELD(USB_DEVICE_DESCRIPTOR, usb_device_descriptor, bNumConfigurations);
    SAME_FIELD(USB_CONFIGURATION_DESCRIPTOR, usb_config_descriptor, wTotalLength);
    SAME_FIELD(USB_CONFIGURATION_DESCRIPTOR, usb_config_descriptor, bNumInterfaces);
    SAME_FIELD(USB_CONFIGURATION_DESCRIPTOR, usb_config_descriptor, bConfigurationValue);
    SAME_FIELD(USB_INTERFACE_DESCRIPTOR, usb_interface_descriptor, bAlternateSetting);
    SAME_FIELD(USB_INTERFACE_DESCRIPTOR, usb_interface_descriptor, bInterfaceProtocol);
    SAME_FIELD(USB_ENDPOINT_DESCRIPTOR, usb_endpoint_descriptor, wMaxPacketSize);
    SAME_FIELD(USB_ENDPOINT_DESCRIPTOR, usb_endpoint_descriptor, bInterval);
    SAME_FIELD(USB_DEFAULT_PIPE_SETUP_PACKET, usb_ctrlrequest, wValue);
    SAME_FIELD(USB_DEFAULT_PIPE_SETUP_PACKET, usb_ctrlrequest, wLength);
    EXPECT_EQ(USB_REQUEST_GET_DESCRIPTOR, USB_REQ_GET_DESCRIPTOR);
    EXPECT_EQ(USB_REQUEST_SET_INTERFACE, USB_REQ_SET_INTERFACE);
    EXPECT_EQ(USB_ENDPOINT_TYPE_ISOCHRONOUS, USB_ENDPOINT_XFER_ISOC);
    EXPECT_EQ(USB_CS_INTERFACE_DESCRIPTOR_TYPE, USB_DT_CS_INTERFACE);
}

TEST_F(Usbd, WalkersFindInterfacesAndEndpointsOfARealConfiguration)
{
    auto file = ReadFile("10-tinyusb-speaker-fb-hs-uac2.bin");
    ASSERT_EQ(file.size(), 195u);
    std::vector<uint8_t> config(file.begin() + 18, file.end());
    auto cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    auto as = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, 1, 2, -1);
    ASSERT_NE(as, nullptr);
    EXPECT_EQ(as->bInterfaceNumber, 1);
    EXPECT_EQ(as->bAlternateSetting, 0);
    auto alt1 = USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 1, 1, 2, -1);
    ASSERT_NE(alt1, nullptr);
    EXPECT_EQ(alt1->bNumEndpoints, 2);
    auto total = cd->wTotalLength;
    auto ep = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(cd, total, alt1, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->bEndpointAddress, 0x01);
    EXPECT_EQ(ep->wMaxPacketSize, 52);
    auto fb = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
        USBD_ParseDescriptors(cd, total, reinterpret_cast<PUCHAR>(ep) + ep->bLength, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->bEndpointAddress, 0x81);
    EXPECT_EQ(fb->bmAttributes, 0x11);
    auto hid = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, 3, -1, -1);
    ASSERT_NE(hid, nullptr);
    EXPECT_EQ(hid->bInterfaceNumber, 2);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 2, -1, -1, -1), nullptr);
}

TEST_F(Usbd, WalkersStopAtMalformedDescriptorsWithoutReadingPastTheBuffer)
{
    // interface 0 (9), class-specific (5), endpoint (7): 30 bytes with the head.
    const std::vector<uint8_t> good = {9, 2, 30, 0, 1, 1, 0, 0x80, 50,          //
                                       9, 4, 0, 0, 1, 1, 1, 0, 0,               //
                                       5, 0x24, 1, 0, 1,                        //
                                       7, 5, 0x81, 3, 6, 0, 4};
    struct Case
    {
        const char *name;
        size_t at;      // byte to spoil
        uint8_t value;
        bool endpointFound;
        bool interfaceFound;
    };
    const Case cases[] = {
        {"intact", 0, 9, true, true},
        {"class-specific bLength 0", 18, 0, false, true},
        {"class-specific bLength 1", 18, 1, false, true},
        {"class-specific bLength past the end", 18, 200, false, true},
        {"endpoint bLength past the end", 23, 8, false, true},
        {"interface bLength 1", 9, 1, false, false},
        {"wTotalLength cuts the endpoint", 2, 27, false, true},
        {"interface too short to read", 9, 5, false, false},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        // An exactly sized heap copy: a read past its end is caught.
        auto *bytes = new uint8_t[good.size()];
        memcpy(bytes, good.data(), good.size());
        bytes[c.at] = c.value;
        auto cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes);
        ULONG total = std::min<ULONG>(cd->wTotalLength, (ULONG)good.size());
        auto ep = USBD_ParseDescriptors(cd, total, cd, USB_ENDPOINT_DESCRIPTOR_TYPE);
        EXPECT_EQ(ep != nullptr, c.endpointFound);
        if (ep)
        {
            EXPECT_LE(reinterpret_cast<uint8_t *>(ep) + ep->bLength, bytes + total);
        }
        auto i = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1);
        EXPECT_EQ(i != nullptr, c.interfaceFound);
        delete[] bytes;
    }
}

TEST_F(Usbd, ConfigurationRequestHasOneRecordPerListedInterface)
{
    auto device = usbtest::Profile("uac2-headset");
    auto config = device->ConfigurationDescriptor();
    auto cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    for (int n = 0; n < 3; ++n)
        list[n].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, n, 0, -1, -1, -1);
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(standin::verifier::LiveBlockCount(standin::verifier::Tag("USBD")), 1u);
    // 40-byte head, then 24 bytes per interface and 24 per pipe (the
    // AudioControl interface has its interrupt endpoint).
    EXPECT_EQ(urb->UrbHeader.Length, 40 + (24 + 24) + 24 + 24);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, cd);
    auto base = reinterpret_cast<uint8_t *>(urb);
    size_t expectAt[] = {40, 88, 112};
    for (int n = 0; n < 3; ++n)
    {
        SCOPED_TRACE(n);
        ASSERT_NE(list[n].Interface, nullptr);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(list[n].Interface) - base, (ptrdiff_t)expectAt[n]);
        EXPECT_EQ(list[n].Interface->InterfaceNumber, n);
        EXPECT_EQ(list[n].Interface->Length, n == 0 ? 48 : 24);
    }
    EXPECT_EQ(list[0].Interface->Pipes[0].MaximumTransferSize, (ULONG)USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    ExFreePool(urb);

    // An interface descriptor from outside the configuration is refused.
    USB_INTERFACE_DESCRIPTOR stray{9, 4, 0, 0, 0, 1, 1, 0, 0};
    USBD_INTERFACE_LIST_ENTRY bad[2] = {{&stray, nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, bad), nullptr);
}
