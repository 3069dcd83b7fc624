// Control, interrupt and selection requests through a device stack: the test
// FDO sends IRPs down to the bus driver's PDO, the virtual device answers.
#include "usb/harness.h"

#include <linux/usb/ch9.h>

using standin::kMs;
using uactest::TookFault;
using usbtest::AsyncUrb;
using usbtest::Stack;
namespace usb = standin::usb;

namespace
{
class UsbControl : public uactest::Test
{
};

std::vector<uint8_t> Utf16Descriptor(const std::u16string &s)
{
    std::vector<uint8_t> b{(uint8_t)(2 + 2 * s.size()), USB_DT_STRING};
    for (char16_t c : s)
    {
        b.push_back((uint8_t)c);
        b.push_back((uint8_t)(c >> 8));
    }
    return b;
}

// Asks the stack for its USBDI bus interface, version 1, the way a driver
// sends a PnP request of its own: with the I/O manager's help.
NTSTATUS QueryBusInterface(Stack &stack, USB_BUS_INTERFACE_USBDI_V1 *bi)
{
    PIRP irp = IoAllocateIrp(stack.Fdo()->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof *bi;
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(bi);
    return standin::SendIrpSync(stack.Fdo(), irp);
}
} // namespace

TEST_F(UsbControl, DescriptorsComeBackExactlyAndAsynchronously)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    auto &dev = stack.Device();

    // Device descriptor: the bytes, and fields read through the UAPI layout.
    auto device = stack.GetDescriptor(USB_DT_DEVICE, 0, 0, 18);
    ASSERT_EQ(device, dev.DeviceDescriptor());
    auto *ud = reinterpret_cast<const usb_device_descriptor *>(device.data());
    EXPECT_EQ(ud->bLength, USB_DT_DEVICE_SIZE);
    EXPECT_EQ(ud->idVendor, 0x1209);
    EXPECT_EQ(ud->idProduct, 0x0A10);

    // Configuration: first 9 bytes, then wTotalLength bytes; a larger buffer
    // gets the whole descriptor and no more.
    auto head = stack.GetDescriptor(USB_DT_CONFIG, 0, 0, 9);
    ASSERT_EQ(head.size(), 9u);
    auto *uc = reinterpret_cast<const usb_config_descriptor *>(head.data());
    auto full = stack.GetDescriptor(USB_DT_CONFIG, 0, 0, uc->wTotalLength);
    EXPECT_EQ(full, dev.ConfigurationDescriptor());
    EXPECT_EQ(stack.GetDescriptor(USB_DT_CONFIG, 0, 0, uc->wTotalLength + 100), dev.ConfigurationDescriptor());

    // Strings: LANGID list, product text in UTF-16; another language stalls.
    EXPECT_EQ(stack.GetDescriptor(USB_DT_STRING, 0, 0, 255), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    EXPECT_EQ(stack.GetDescriptor(USB_DT_STRING, 2, 0x0409, 255), Utf16Descriptor(u"UAC2 Headset"));
    NTSTATUS s;
    stack.GetDescriptor(USB_DT_STRING, 2, 0x0407, 255, &s);
    EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
    stack.GetDescriptor(USB_DT_STRING, 0x50, 0x0409, 104, &s);
    EXPECT_EQ(s, STATUS_UNSUCCESSFUL);

    // The submission returns STATUS_PENDING; completion comes at DISPATCH_LEVEL
    // from the host controller, one frame later.
    AsyncUrb a;
    a.urbBytes.resize(sizeof(URB));
    std::vector<uint8_t> buffer(18);
    UsbBuildGetDescriptorRequest(a.Urb(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DT_DEVICE, 0, 0,
                                 buffer.data(), nullptr, 18, nullptr);
    ULONGLONG t0 = standin::Now();
    ULONG frame0 = stack.Port().CurrentFrame();
    EXPECT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
    EXPECT_FALSE(a.c.done);
    stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_SUCCESS);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(a.c.irql, DISPATCH_LEVEL);
    EXPECT_FALSE(a.c.duringSubmit);
    EXPECT_EQ(a.c.time, stack.Port().FrameTime(frame0 + 1));
    EXPECT_GT(a.c.time, t0);
    EXPECT_LE(a.c.time - t0, kMs);
    EXPECT_EQ(buffer, dev.DeviceDescriptor());
    stack.Free(a);
}

TEST_F(UsbControl, ClassAndVendorRequestsCarryBytesBothWays)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    auto &dev = stack.Device();
    const USHORT clock = 10 << 8 | 0; // clock source 10 on interface 0

    // Clock rate: SET_CUR 4 bytes OUT, GET_CUR back; an unlisted rate stalls.
    std::vector<uint8_t> rate{0x44, 0xAC, 0x00, 0x00}; // 44100
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0100, clock, rate), STATUS_SUCCESS);
    std::vector<uint8_t> got(4);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0100, clock, got), STATUS_SUCCESS);
    EXPECT_EQ(got, rate);
    std::vector<uint8_t> odd{0x40, 0x1F, 0x00, 0x00}; // 8000
    USBD_STATUS us;
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0100, clock, odd, 0, &us),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(us, USBD_STATUS_STALL_PID);

    // RANGE: count first (a 14-byte read), then the list of discrete rates.
    std::vector<uint8_t> range(14);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x02, 0x0100, clock, range), STATUS_SUCCESS);
    ASSERT_GE(range.size(), 2u);
    uint16_t count = (uint16_t)(range[0] | range[1] << 8);
    ASSERT_EQ(count, 4);
    range.assign(2 + 12 * count, 0);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x02, 0x0100, clock, range), STATUS_SUCCESS);
    auto le32 = [&](size_t at) { return (uint32_t)(range[at] | range[at + 1] << 8 | range[at + 2] << 16 | range[at + 3] << 24); };
    const uint32_t expect[] = {44100, 48000, 88200, 96000};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(le32(2 + 12 * i), expect[i]);
        EXPECT_EQ(le32(6 + 12 * i), expect[i]);
        EXPECT_EQ(le32(10 + 12 * i), 0u);
    }

    // Feature unit 2: volume CUR round trip on channel 1; RANGE in 1/256 dB.
    const USHORT fu = 2 << 8 | 0;
    std::vector<uint8_t> vol{0x00, 0xF6}; // -10 dB
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0201, fu, vol), STATUS_SUCCESS);
    std::vector<uint8_t> back(2);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0201, fu, back), STATUS_SUCCESS);
    EXPECT_EQ(back, vol);
    std::vector<uint8_t> vr(8);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x02, 0x0201, fu, vr), STATUS_SUCCESS);
    EXPECT_EQ(vr, (std::vector<uint8_t>{1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01})); // 1 subrange: -60 dB, 0, 1 dB
    // A control the unit does not have (bass on feature unit 2) stalls.
    std::vector<uint8_t> bass(1);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0300, fu, bass), STATUS_UNSUCCESSFUL);

    // Vendor request, recipient "other": answered from the register model.
    dev.Registers()[testbed::VirtualDevice::RegisterKey(0x0051, 0)] = {31};
    std::vector<uint8_t> reg(1);
    EXPECT_EQ(stack.Request(URB_FUNCTION_VENDOR_OTHER, true, 0x02, 0x0051, 0, reg), STATUS_SUCCESS);
    EXPECT_EQ(reg, std::vector<uint8_t>{31});
    std::vector<uint8_t> write{0x20, 0x34, 0x12, 0x05};
    EXPECT_EQ(stack.Request(URB_FUNCTION_VENDOR_DEVICE, false, 0x09, 0x0200, 3, write), STATUS_SUCCESS);

    // The log holds each request with its setup packet as the wire carries it
    // (bmRequestType derived from the URB function and direction) and its data.
    struct Want
    {
        uint8_t type, request;
        uint16_t value, index, length;
    };
    const Want want[] = {
        {0x21, 0x01, 0x0100, clock, 4}, {0xA1, 0x01, 0x0100, clock, 4}, {0x21, 0x01, 0x0100, clock, 4},
        {0xA1, 0x02, 0x0100, clock, 14}, {0xA1, 0x02, 0x0100, clock, 50}, {0x21, 0x01, 0x0201, fu, 2},
        {0xA1, 0x01, 0x0201, fu, 2},     {0xA1, 0x02, 0x0201, fu, 8},     {0xA1, 0x01, 0x0300, fu, 1},
        {0xC3, 0x02, 0x0051, 0, 1},      {0x40, 0x09, 0x0200, 3, 4},
    };
    auto &log = dev.Log();
    ASSERT_EQ(log.size(), std::size(want));
    for (size_t i = 0; i < log.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].setup.bmRequestType, want[i].type);
        EXPECT_EQ(log[i].setup.bRequest, want[i].request);
        EXPECT_EQ(log[i].setup.wValue, want[i].value);
        EXPECT_EQ(log[i].setup.wIndex, want[i].index);
        EXPECT_EQ(log[i].setup.wLength, want[i].length);
    }
    EXPECT_EQ(log[0].out, rate);
    EXPECT_EQ(log.back().out, write);
    EXPECT_EQ(dev.Registers()[testbed::VirtualDevice::RegisterKey(0x0200, 3)], write);
}

TEST_F(UsbControl, UnitOneFeatureUnitAndEndpointRequestsOnAFullSpeedDevice)
{
    Stack stack(usbtest::Profile("uac1-headset"));
    auto &dev = stack.Device();
    const USHORT fu = 2 << 8 | 0;
    // GET_MAX, GET_MIN, GET_RES of volume on channel 1; mute exists only on master.
    std::vector<uint8_t> v(2);
    ASSERT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x83, 0x0201, fu, v), STATUS_SUCCESS);
    EXPECT_EQ(v, (std::vector<uint8_t>{0x00, 0x00}));
    v.assign(2, 0);
    ASSERT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x82, 0x0201, fu, v), STATUS_SUCCESS);
    EXPECT_EQ(v, (std::vector<uint8_t>{0x00, 0xC4}));
    std::vector<uint8_t> mute(1);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0100, fu, mute), STATUS_SUCCESS);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0101, fu, mute), STATUS_UNSUCCESSFUL);

    // Sampling frequency to the data endpoint: class, endpoint recipient (0x22).
    auto cfg = stack.Configure();
    ASSERT_EQ(cfg.status, STATUS_SUCCESS);
    NTSTATUS s;
    stack.SelectAlt(cfg.handle, 1, 1, 1, &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    std::vector<uint8_t> rate{0x44, 0xAC, 0x00};
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_ENDPOINT, false, 0x01, 0x0100, 0x01, rate), STATUS_SUCCESS);
    std::vector<uint8_t> got(3);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_ENDPOINT, true, 0x81, 0x0100, 0x01, got), STATUS_SUCCESS);
    EXPECT_EQ(got, rate);
    auto &e = dev.Log()[dev.Log().size() - 2];
    EXPECT_EQ(e.setup.bmRequestType, 0x22);
    EXPECT_EQ(e.out, rate);
    // A rate between the two listed ones is refused.
    std::vector<uint8_t> between{0xB0, 0xB3, 0x00}; // 46000
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_ENDPOINT, false, 0x01, 0x0100, 0x01, between), STATUS_UNSUCCESSFUL);
}

TEST_F(UsbControl, SelectionsFillPipesFromTheDescriptorsAndRetireOldHandles)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    auto cfg = stack.Configure();
    ASSERT_EQ(cfg.status, STATUS_SUCCESS);
    ASSERT_EQ(cfg.interfaces.size(), 3u);
    auto ac = usbtest::Info(cfg.interfaces[0]);
    EXPECT_EQ(ac->Class, 1);
    EXPECT_EQ(ac->SubClass, 1);
    EXPECT_EQ(ac->Protocol, 0x20);
    ASSERT_EQ(ac->NumberOfPipes, 1u);
    EXPECT_EQ(ac->Pipes[0].EndpointAddress, 0x83);
    EXPECT_EQ(ac->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(ac->Pipes[0].MaximumPacketSize, 6);
    EXPECT_EQ(usbtest::Info(cfg.interfaces[1])->NumberOfPipes, 0u);

    NTSTATUS s;
    auto alt1 = stack.SelectAlt(cfg.handle, 1, 1, 2, &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    auto info = usbtest::Info(alt1);
    EXPECT_EQ(info->Length, 24 + 24 * 2);
    ASSERT_EQ(info->NumberOfPipes, 2u);
    EXPECT_EQ(info->Pipes[0].EndpointAddress, 0x01);
    EXPECT_EQ(info->Pipes[0].PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(info->Pipes[0].MaximumPacketSize, 52);
    EXPECT_EQ(info->Pipes[0].Interval, 1);
    EXPECT_EQ(info->Pipes[1].EndpointAddress, 0x81);
    EXPECT_EQ(info->Pipes[1].MaximumPacketSize, 4);
    EXPECT_EQ(stack.Device().AltSetting(1), 1);
    USBD_PIPE_HANDLE old = info->Pipes[1].PipeHandle;

    // Alternate setting 0 retires the pipes: a reset on the old handle is refused.
    auto alt0 = stack.SelectAlt(cfg.handle, 1, 0, 0, &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    EXPECT_EQ(usbtest::Info(alt0)->NumberOfPipes, 0u);
    URB urb{};
    urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb.UrbPipeRequest.PipeHandle = old;
    EXPECT_EQ(stack.Submit(&urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

    // A record too short for the setting's pipes, and an unknown setting, fail.
    stack.SelectAlt(cfg.handle, 1, 1, 1, &s);
    EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
    stack.SelectAlt(cfg.handle, 1, 7, 2, &s);
    EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
    stack.SelectAlt(reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0x1234), 1, 1, 2, &s);
    EXPECT_EQ(s, STATUS_INVALID_PARAMETER);

    // A bandwidth failure the device reports comes back as the URB status.
    testbed::RequestRule rule;
    rule.bmRequestType = 0x01;
    rule.bRequest = USB_REQUEST_SET_INTERFACE;
    rule.action = testbed::RequestRule::Action::Error;
    rule.status = USBD_STATUS_NO_BANDWIDTH;
    rule.times = 1;
    stack.Device().AddRule(rule);
    std::vector<uint8_t> bytes(GET_SELECT_INTERFACE_REQUEST_SIZE(2), 0);
    auto select = reinterpret_cast<PURB>(bytes.data());
    UsbBuildSelectInterfaceRequest(select, (USHORT)bytes.size(), cfg.handle, 1, 1);
    EXPECT_EQ(stack.Submit(select), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(select->UrbHeader.Status, USBD_STATUS_NO_BANDWIDTH);
}

TEST_F(UsbControl, InterruptTransfersWaitForTheDeviceAndCanBeCancelled)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    auto cfg = stack.Configure();
    USBD_PIPE_HANDLE pipe = usbtest::Info(cfg.interfaces[0])->Pipes[0].PipeHandle;

    AsyncUrb a;
    a.urbBytes.resize(sizeof(URB));
    std::vector<uint8_t> buffer(6, 0xEE);
    UsbBuildInterruptOrBulkTransferRequest(a.Urb(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                           buffer.data(), nullptr, 6,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    EXPECT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
    standin::SleepMs(1000);
    EXPECT_FALSE(a.c.done); // nothing to report yet: it stays pending

    ULONGLONG pushed = standin::Now();
    stack.Device().PushInterruptUac2(0x00, 0x01, 0x0201, 0x0200);
    stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_SUCCESS);
    EXPECT_EQ(a.c.irql, DISPATCH_LEVEL);
    EXPECT_LE(a.c.time - pushed, kMs); // next service opportunity (bInterval 4 at high speed: 1 ms)
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0x00, 0x01, 0x01, 0x02, 0x00, 0x02}));
    EXPECT_EQ(a.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 6u);

    // A resubmitted read is cancelled by its sender.
    a.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength = 6;
    EXPECT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
    EXPECT_EQ(stack.Port().PendingCount(), 1u);
    IoCancelIrp(a.irp);
    stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_CANCELLED);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(stack.Port().PendingCount(), 0u);
    stack.Free(a);
}

TEST_F(UsbControl, HungStalledAndDisconnectingRequests)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    auto &dev = stack.Device();
    using Action = testbed::RequestRule::Action;
    auto rule = [&](uint16_t value, Action action, int skip = 0, int times = -1) {
        testbed::RequestRule r;
        r.bmRequestType = 0xA1;
        r.bRequest = 0x01;
        r.wValue = value;
        r.action = action;
        r.skip = skip;
        r.times = times;
        r.length = 1;
        r.frames = 600;
        dev.AddRule(r);
    };
    const USHORT fu = 2 << 8;
    std::vector<uint8_t> b(2);

    // A request the device never answers is cancelled by the caller after 500 ms.
    rule(0x0200, Action::NoAnswer);
    ULONGLONG t0 = standin::Now();
    NTSTATUS returned;
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, 0x01, 0x0200, fu, b.data(), nullptr, 2, nullptr);
    EXPECT_EQ(stack.Submit(&urb, 500 * kMs, &returned), STATUS_CANCELLED);
    EXPECT_EQ(returned, STATUS_PENDING);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(standin::Now() - t0, 500 * kMs);

    // A slow answer (600 frames) is cancelled the same way; a short answer
    // moves fewer bytes; the second call of a stalled-once rule succeeds.
    rule(0x0201, Action::Delay);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0201, fu, b, 500 * kMs), STATUS_CANCELLED);
    rule(0x0202, Action::Short);
    b.assign(2, 0);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0202, fu, b), STATUS_SUCCESS);
    EXPECT_EQ(b.size(), 1u);
    rule(0x0100, Action::Stall, 0, 1);
    std::vector<uint8_t> m(1);
    USBD_STATUS us;
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0100, fu, m, 0, &us), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(us, USBD_STATUS_STALL_PID);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0100, fu, m), STATUS_SUCCESS);

    // A disconnect: that request and every later one fail with
    // STATUS_DEVICE_NOT_CONNECTED; later ones inside the submit call.
    rule(0x0101, Action::Disconnect);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0101, fu, m, 0, &us),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(us, USBD_STATUS_DEVICE_GONE);
    EXPECT_FALSE(stack.Port().Connected());
    URB again{};
    UsbBuildGetDescriptorRequest(&again, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DT_DEVICE, 0, 0, b.data(),
                                 nullptr, 2, nullptr);
    EXPECT_EQ(stack.Submit(&again, 0, &returned), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(returned, STATUS_DEVICE_NOT_CONNECTED);
    ULONG port = 0xFFFF;
    EXPECT_EQ(stack.Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, 0u);
}

TEST_F(UsbControl, PortStatusResetCycleAndIdleNotification)
{
    Stack stack(usbtest::Profile("uac1-headset"));
    ULONG port = 0;
    EXPECT_EQ(stack.Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, (ULONG)(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    stack.Port().ScriptPortStatus({{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, USBD_PORT_ENABLED | USBD_PORT_CONNECTED}});
    EXPECT_EQ(stack.Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_NO_SUCH_DEVICE);
    port = 0;
    EXPECT_EQ(stack.Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, (ULONG)(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    EXPECT_EQ(stack.Internal(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stack.Port().ResetCount(), 1);

    // Idle notification: held pending, callback at PASSIVE_LEVEL, cancelled.
    struct Idle
    {
        int calls = 0;
        KIRQL irql = 0xFF;
    } idle;
    USB_IDLE_CALLBACK_INFO info{[](PVOID c) {
                                    auto *i = static_cast<Idle *>(c);
                                    ++i->calls;
                                    i->irql = KeGetCurrentIrql();
                                },
                                &idle};
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, stack.Fdo(), nullptr, 0,
                                             nullptr, 0, TRUE, &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &info;
    EXPECT_EQ(IoCallDriver(stack.Fdo(), irp), STATUS_PENDING);
    EXPECT_TRUE(stack.Port().IdlePending());
    stack.Port().CallIdleCallback();
    standin::SleepMs(1);
    EXPECT_EQ(idle.calls, 1);
    EXPECT_EQ(idle.irql, PASSIVE_LEVEL);
    IoCancelIrp(irp);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);

    // Cycling the port: the device leaves the bus.
    EXPECT_EQ(stack.Internal(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stack.Port().CycleCount(), 1);
    EXPECT_FALSE(stack.Port().Connected());
}

TEST_F(UsbControl, BusInterfaceTellsFrameAndSpeedAndIsCounted)
{
    for (const char *name : {"uac2-headset", "uac1-headset"})
    {
        SCOPED_TRACE(name);
        usb::PortOptions options;
        options.initialFrame = 0xFFFFFFF0u; // wraps within the test
        Stack stack(usbtest::Profile(name), options);
        USB_BUS_INTERFACE_USBDI_V1 bi{};
        ASSERT_EQ(QueryBusInterface(stack, &bi), STATUS_SUCCESS);
        EXPECT_EQ(stack.Port().InterfaceReferences(), 1);
        EXPECT_EQ(bi.IsDeviceHighSpeed(bi.BusContext), std::string(name) == "uac2-headset");

        ULONG f0 = 0, f1 = 0;
        ASSERT_EQ(bi.QueryBusTime(bi.BusContext, &f0), STATUS_SUCCESS);
        EXPECT_EQ(f0, 0xFFFFFFF0u);
        standin::SleepMs(37);
        ASSERT_EQ(bi.QueryBusTime(bi.BusContext, &f1), STATUS_SUCCESS);
        EXPECT_EQ(f1, 0xFFFFFFF0u + 37u); // 1 ms frames at either speed, wrapping
        URB urb{};
        urb.UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
        urb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        EXPECT_EQ(stack.Submit(&urb), STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbGetCurrentFrameNumber.FrameNumber, f1);

        bi.InterfaceReference(bi.BusContext);
        bi.InterfaceDereference(bi.BusContext);
        bi.InterfaceDereference(bi.BusContext);
        EXPECT_EQ(stack.Port().InterfaceReferences(), 0);
    }
}

TEST_F(UsbControl, RemovingAStillReferencedInterfaceIsReported)
{
    {
        Stack stack(usbtest::Profile("uac2-headset"));
        USB_BUS_INTERFACE_USBDI_V1 bi{};
        ASSERT_EQ(QueryBusInterface(stack, &bi), STATUS_SUCCESS);
    }
    EXPECT_TRUE(TookFault(standin::verifier::Fault::ObjectMisuse, "still referenced 1 time"));
}

namespace
{
NTSTATUS Pnp(PDEVICE_OBJECT top, UCHAR minor)
{
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoGetNextIrpStackLocation(irp)->MinorFunction = minor;
    return standin::SendIrpSync(top, irp);
}
} // namespace

TEST_F(UsbControl, PdoCarriesTheDeviceIdsAndLogsWhatItWasSent)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    const standin::DeviceNode *node = standin::GetDeviceNode(stack.Port().Pdo());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->deviceId, u"USB\\VID_1209&PID_0A10");
    ASSERT_EQ(node->hardwareIds.size(), 2u);
    EXPECT_EQ(node->hardwareIds[0], u"USB\\VID_1209&PID_0A10&REV_0100");
    ASSERT_FALSE(node->compatibleIds.empty());
    EXPECT_EQ(node->compatibleIds[0], u"USB\\Class_01&SubClass_01&Prot_20");
    EXPECT_EQ(standin::GetPhysicalDeviceObject(stack.Fdo()), stack.Port().Pdo());

    EXPECT_EQ(Pnp(stack.Fdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
    stack.GetDescriptor(USB_DT_DEVICE, 0, 0, 18);
    ULONG port = 0;
    stack.Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
    auto log = stack.Port().Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].ioctl, (ULONG)IOCTL_INTERNAL_USB_SUBMIT_URB);
    EXPECT_EQ(log[0].function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(log[0].setup.bmRequestType, 0x80);
    EXPECT_EQ(log[0].setup.wValue, USB_DT_DEVICE << 8);
    EXPECT_EQ(log[0].setup.wLength, 18);
    EXPECT_EQ(log[0].status, STATUS_SUCCESS);
    EXPECT_EQ(log[0].completed - log[0].submitted, kMs);
    EXPECT_EQ(log[1].ioctl, (ULONG)IOCTL_INTERNAL_USB_GET_PORT_STATUS);
}

TEST_F(UsbControl, SurpriseRemovalCompletesPendingRequestsAndRefusesNewOnes)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    ASSERT_EQ(Pnp(stack.Fdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
    auto cfg = stack.Configure();
    USBD_PIPE_HANDLE pipe = usbtest::Info(cfg.interfaces[0])->Pipes[0].PipeHandle;
    AsyncUrb a;
    a.urbBytes.resize(sizeof(URB));
    std::vector<uint8_t> buffer(6);
    UsbBuildInterruptOrBulkTransferRequest(a.Urb(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                           buffer.data(), nullptr, 6, USBD_TRANSFER_DIRECTION_IN, nullptr);
    ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);

    stack.Port().Unplug();
    stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(a.c.irql, DISPATCH_LEVEL);
    EXPECT_EQ(Pnp(stack.Fdo(), IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(stack.GetDescriptor(USB_DT_DEVICE, 0, 0, 18).size(), 0u);
    EXPECT_EQ(Pnp(stack.Fdo(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    stack.Free(a);
}

TEST_F(UsbControl, RemoveDeviceCompletesWhatTheDriverLeftPending)
{
    usb::PortOptions options;
    options.removalStatus = STATUS_NO_SUCH_DEVICE;
    Stack stack(usbtest::Profile("uac1-headset"), options);
    auto cfg = stack.Configure();
    USBD_PIPE_HANDLE pipe = usbtest::Info(cfg.interfaces[0])->Pipes[0].PipeHandle;
    AsyncUrb a;
    a.urbBytes.resize(sizeof(URB));
    std::vector<uint8_t> buffer(2);
    UsbBuildInterruptOrBulkTransferRequest(a.Urb(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                           buffer.data(), nullptr, 2, USBD_TRANSFER_DIRECTION_IN, nullptr);
    ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
    EXPECT_EQ(Pnp(stack.Fdo(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(stack.Port().PendingCount(), 0u);
    stack.Free(a);
}

TEST_F(UsbControl, EveryControlUrbKindCarriesItsSetupPacketAndData)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    auto &dev = stack.Device();
    // The vendor hook echoes OUT data and answers IN requests with a pattern,
    // so both directions are checked for every recipient.
    std::vector<uint8_t> lastOut;
    dev.SetVendorHook([&](const usb::Setup &s, const uint8_t *out) -> std::optional<usb::ControlReply> {
        if (s.bmRequestType & 0x80)
        {
            std::vector<uint8_t> b(s.wLength);
            for (size_t i = 0; i < b.size(); ++i)
                b[i] = (uint8_t)(s.bRequest + i);
            return usb::ControlReply::Ok(b);
        }
        lastOut.assign(out, out + s.wLength);
        return usb::ControlReply::Ok();
    });
    struct Case
    {
        USHORT function;
        uint8_t type; // bmRequestType of the OUT request; IN adds 0x80
    };
    const Case cases[] = {
        {URB_FUNCTION_VENDOR_DEVICE, 0x40},   {URB_FUNCTION_VENDOR_INTERFACE, 0x41},
        {URB_FUNCTION_VENDOR_ENDPOINT, 0x42}, {URB_FUNCTION_VENDOR_OTHER, 0x43},
        {URB_FUNCTION_CLASS_DEVICE, 0x20},    {URB_FUNCTION_CLASS_OTHER, 0x23},
    };
    // Class requests to the device and to "other" are answered by rules.
    for (uint8_t type : {0x20, 0x23})
    {
        testbed::RequestRule r;
        r.bRequest = 0x33;
        r.action = testbed::RequestRule::Action::Reply;
        r.bmRequestType = type;
        dev.AddRule(r);
        r.bmRequestType = (uint8_t)(type | 0x80);
        r.data = {0x33, 0x34, 0x35};
        dev.AddRule(r);
    }
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.function);
        dev.ClearLog();
        std::vector<uint8_t> out{9, 8, 7};
        EXPECT_EQ(stack.Request(c.function, false, 0x33, 0x1234, 0x5678, out), STATUS_SUCCESS);
        std::vector<uint8_t> in(3);
        EXPECT_EQ(stack.Request(c.function, true, 0x33, 0x1234, 0x5678, in), STATUS_SUCCESS);
        EXPECT_EQ(in, (std::vector<uint8_t>{0x33, 0x34, 0x35}));
        ASSERT_EQ(dev.Log().size(), 2u);
        EXPECT_EQ(dev.Log()[0].setup.bmRequestType, c.type);
        EXPECT_EQ(dev.Log()[1].setup.bmRequestType, c.type | 0x80);
        EXPECT_EQ(dev.Log()[0].setup.wValue, 0x1234);
        EXPECT_EQ(dev.Log()[0].setup.wIndex, 0x5678);
        EXPECT_EQ(dev.Log()[0].out, out);
    }
    EXPECT_EQ(lastOut, (std::vector<uint8_t>{9, 8, 7}));

    // A raw control transfer: the setup packet as given, the buffer through an MDL.
    auto *pool = static_cast<uint8_t *>(ExAllocatePoolWithTag(NonPagedPool, 4, 'tseT'));
    PMDL mdl = IoAllocateMdl(pool, 4, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    URB urb{};
    urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_TRANSFER);
    urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    urb.UrbControlTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_DEFAULT_PIPE_TRANSFER;
    urb.UrbControlTransfer.TransferBufferMDL = mdl;
    urb.UrbControlTransfer.TransferBufferLength = 4;
    const uint8_t setup[8] = {0xC1, 0x44, 0x01, 0x00, 0x02, 0x00, 0x04, 0x00};
    memcpy(urb.UrbControlTransfer.SetupPacket, setup, 8);
    EXPECT_EQ(stack.Submit(&urb), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(pool, pool + 4), (std::vector<uint8_t>{0x44, 0x45, 0x46, 0x47}));
    EXPECT_EQ(dev.Log().back().setup.wValue, 1);
    EXPECT_EQ(dev.Log().back().setup.wIndex, 2);
    // A setup packet whose direction contradicts the flags is refused.
    urb.UrbControlTransfer.TransferFlags = 0;
    EXPECT_EQ(stack.Submit(&urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(pool, 'tseT');
}

TEST_F(UsbControl, BulkOutAndTheOptionalBulkStatusEndpoint)
{
    testbed::ConfigBuilder b(2);
    b.AudioControl(0)
        .Header()
        .ClockSource(9)
        .InputTerminal(1, 0x0101, 2, 9)
        .OutputTerminal(2, 0x0301, 1, 9)
        .Endpoint(0x83, 0x03, 6, 4)
        .Endpoint(0x84, 0x02, 512, 0)
        .Interface(1, 0, 0xFF, 0, 0)
        .Endpoint(0x05, 0x02, 512, 0);
    testbed::DeviceDefinition def;
    def.descriptors.device = testbed::DeviceDescriptor({});
    def.descriptors.configuration = b.Build();
    auto device = std::make_shared<testbed::VirtualDevice>(def);
    Stack stack(device);
    auto cfg = stack.Configure();
    auto ac = usbtest::Info(cfg.interfaces[0]);
    ASSERT_EQ(ac->NumberOfPipes, 2u);
    EXPECT_EQ(ac->Pipes[1].PipeType, UsbdPipeTypeBulk);
    // A 512-byte read of the bulk status endpoint gets what the device queued.
    URB urb{};
    std::vector<uint8_t> buffer(512);
    device->PushInterrupt({1, 2, 3, 4, 5}, 0x84);
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), ac->Pipes[1].PipeHandle,
                                           buffer.data(), nullptr, 512,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    EXPECT_EQ(stack.Submit(&urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // Bulk OUT completes a frame later; reading on an OUT pipe is refused.
    USBD_PIPE_HANDLE out = usbtest::Info(cfg.interfaces[1])->Pipes[0].PipeHandle;
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), out, buffer.data(),
                                           nullptr, 64, 0, nullptr);
    NTSTATUS returned;
    EXPECT_EQ(stack.Submit(&urb, 0, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, STATUS_PENDING);
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), out, buffer.data(),
                                           nullptr, 64, USBD_TRANSFER_DIRECTION_IN, nullptr);
    EXPECT_EQ(stack.Submit(&urb), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbControl, PortOptionsForTheBusInterfaceAndIdleRequests)
{
    usb::PortOptions options;
    options.reportHighSpeed = false; // a high-speed device the bus calls full speed
    options.queryBusTimeFails = true;
    options.idleNotSupported = true;
    Stack stack(usbtest::Profile("uac2-headset"), options);
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    ASSERT_EQ(QueryBusInterface(stack, &bi), STATUS_SUCCESS);
    EXPECT_FALSE(bi.IsDeviceHighSpeed(bi.BusContext));
    ULONG frame = 77;
    EXPECT_EQ(bi.QueryBusTime(bi.BusContext, &frame), STATUS_UNSUCCESSFUL);
    bi.InterfaceDereference(bi.BusContext);

    USB_IDLE_CALLBACK_INFO info{[](PVOID) {}, nullptr};
    NTSTATUS returned;
    EXPECT_EQ(stack.Internal(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info, 0, &returned), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(returned, STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(stack.Port().IdlePending());
}

TEST_F(UsbControl, AnIrpCancelledBeforeItArrivesCompletesCancelled)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    auto cfg = stack.Configure();
    auto rec = stack.SelectAlt(cfg.handle, 1, 1, 2);
    struct Kind
    {
        const char *name;
        std::function<void(AsyncUrb &, std::vector<uint8_t> &)> build;
    };
    USBD_PIPE_HANDLE iso = usbtest::Info(rec)->Pipes[0].PipeHandle;
    USBD_PIPE_HANDLE interrupt = usbtest::Info(cfg.interfaces[0])->Pipes[0].PipeHandle;
    ULONG start = stack.Port().CurrentFrame() + 2;
    const Kind kinds[] = {
        {"control", [](AsyncUrb &a, std::vector<uint8_t> &b) {
             UsbBuildGetDescriptorRequest(a.Urb(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DT_DEVICE, 0, 0,
                                          b.data(), nullptr, 18, nullptr);
         }},
        {"interrupt", [&](AsyncUrb &a, std::vector<uint8_t> &b) {
             UsbBuildInterruptOrBulkTransferRequest(a.Urb(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), interrupt,
                                                    b.data(), nullptr, 6, USBD_TRANSFER_DIRECTION_IN, nullptr);
         }},
        {"isochronous", [&](AsyncUrb &a, std::vector<uint8_t> &b) {
             auto &u = a.Urb()->UrbIsochronousTransfer;
             u.Hdr.Length = (USHORT)a.urbBytes.size();
             u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
             u.PipeHandle = iso;
             u.TransferBuffer = b.data();
             u.TransferBufferLength = 8 * 24;
             u.StartFrame = start;
             u.NumberOfPackets = 8;
             for (ULONG i = 0; i < 8; ++i)
             {
                 u.IsoPacket[i].Offset = i * 24;
                 u.IsoPacket[i].Length = 24;
             }
         }},
    };
    for (auto &k : kinds)
    {
        SCOPED_TRACE(k.name);
        AsyncUrb a;
        a.urbBytes.assign(GET_ISO_URB_SIZE(8), 0);
        std::vector<uint8_t> buffer(8 * 24);
        k.build(a, buffer);
        a.irp = IoAllocateIrp(stack.Fdo()->StackSize, FALSE);
        KeInitializeEvent(&a.event, NotificationEvent, FALSE);
        UsbNextStackForUrb(a.irp, a.Urb());
        IoSetCompletionRoutine(a.irp, usbtest::AsyncDone, &a, TRUE, TRUE, TRUE);
        EXPECT_FALSE(IoCancelIrp(a.irp)); // nobody holds it yet: only marked
        a.submitting = true;
        EXPECT_EQ(IoCallDriver(stack.Fdo(), a.irp), STATUS_PENDING);
        a.submitting = false;
        EXPECT_TRUE(a.c.done);
        EXPECT_EQ(a.c.status, STATUS_CANCELLED);
        EXPECT_EQ(a.c.urbStatus, USBD_STATUS_CANCELED);
        EXPECT_EQ(stack.Port().PendingCount(), 0u);
        standin::SleepMs(5); // no stale timer fires for it
        stack.Free(a);
    }
}
