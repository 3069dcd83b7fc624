// Injected failures of single isochronous URBs, and halts cleared by a new
// selection of the endpoint's interface.
#include "support/schedule.h"
#include "usb/harness.h"

using uactest::TookFault;
using usbtest::AsyncUrb;
using usbtest::Stack;

namespace
{
class IsoFaults : public uactest::Test
{
  protected:
    // The uac2-headset's playback setting 1 selected; its data pipe.
    USBD_PIPE_HANDLE Select(Stack &stack, UCHAR alt = 1, NTSTATUS *status = nullptr)
    {
        auto cfg = stack.Configure();
        handle = cfg.handle;
        auto rec = stack.SelectAlt(handle, 1, alt, 2, status);
        return usbtest::Info(rec)->NumberOfPipes ? usbtest::Info(rec)->Pipes[0].PipeHandle : nullptr;
    }
    // Eight 24-byte OUT packets (one frame at high speed) from a start frame.
    static void Build(AsyncUrb &a, USBD_PIPE_HANDLE pipe, ULONG startFrame, std::vector<uint8_t> &buffer)
    {
        a.urbBytes.assign(GET_ISO_URB_SIZE(8), 0);
        buffer.assign(8 * 24, 0x5A);
        auto &u = a.Urb()->UrbIsochronousTransfer;
        u.Hdr.Length = (USHORT)a.urbBytes.size();
        u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        u.PipeHandle = pipe;
        u.TransferBuffer = buffer.data();
        u.TransferBufferLength = (ULONG)buffer.size();
        u.StartFrame = startFrame;
        u.NumberOfPackets = 8;
        for (ULONG i = 0; i < 8; ++i)
        {
            u.IsoPacket[i].Offset = i * 24;
            u.IsoPacket[i].Length = 24;
        }
    }
    USBD_CONFIGURATION_HANDLE handle = nullptr;
};

TEST_F(IsoFaults, TheNthUrbFailsAtItsCompletionWithoutReachingTheDevice)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    USBD_PIPE_HANDLE pipe = Select(stack);
    standin::usb::IsoUrbFault fault;
    fault.nth = 2;
    fault.urbStatus = USBD_STATUS_XACT_ERROR;
    stack.Port().FailIsoUrb(0x01, fault);
    AsyncUrb a[3];
    std::vector<uint8_t> buffers[3];
    ULONG start = stack.Port().CurrentFrame() + 2;
    for (int i = 0; i < 3; ++i)
    {
        Build(a[i], pipe, start + i, buffers[i]);
        ASSERT_EQ(stack.SubmitAsync(a[i]), STATUS_PENDING);
    }
    for (auto &u : a)
        stack.Wait(u);
    EXPECT_EQ(a[0].c.status, STATUS_SUCCESS);
    EXPECT_EQ(a[2].c.status, STATUS_SUCCESS);
    EXPECT_EQ(a[1].c.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a[1].c.urbStatus, USBD_STATUS_XACT_ERROR);
    EXPECT_FALSE(a[1].c.duringSubmit);
    EXPECT_EQ(a[1].c.time, stack.Port().FrameTime(start + 2)); // in its time
    auto &u = a[1].Urb()->UrbIsochronousTransfer;
    for (ULONG i = 0; i < 8; ++i)
        EXPECT_EQ(u.IsoPacket[i].Status, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(stack.Device().Stats(0x01).packets, 16u);
    for (auto &x : a)
        stack.Free(x);
}

TEST_F(IsoFaults, TheNthUrbIsRefusedInTheSubmitCallWithTheChosenStatus)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    USBD_PIPE_HANDLE pipe = Select(stack);
    standin::usb::IsoUrbFault fault;
    fault.atSubmit = true;
    fault.urbStatus = USBD_STATUS_DEVICE_GONE;
    fault.irpStatus = STATUS_NO_SUCH_DEVICE;
    stack.Port().FailIsoUrb(0x01, fault);
    AsyncUrb a, b;
    std::vector<uint8_t> ba, bb;
    Build(a, pipe, stack.Port().CurrentFrame() + 2, ba);
    EXPECT_EQ(stack.SubmitAsync(a), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(a.c.duringSubmit);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_DEVICE_GONE);
    // One fault: the next URB goes through.
    Build(b, pipe, stack.Port().CurrentFrame() + 2, bb);
    ASSERT_EQ(stack.SubmitAsync(b), STATUS_PENDING);
    stack.Wait(b);
    EXPECT_EQ(b.c.status, STATUS_SUCCESS);
    stack.Free(a);
    stack.Free(b);
}

// A URB the bus takes as late as a whole: accepted, none of it reaches the
// device, each packet late, the URB a failed request; back from the schedule
// within a microframe, or inside the submit call where the port completes
// such URBs there. An injected failure that is no refusal, and a URB whose
// frames have all gone by, come back inside the call the same way; a good URB
// never does.
TEST_F(IsoFaults, UrbsThatFailBeforeTheyMoveMayCompleteInsideTheSubmitCall)
{
    for (uint32_t inCall : {0u, 1000u})
    {
        SCOPED_TRACE("in the call: " + std::to_string(inCall));
        standin::usb::PortOptions options;
        options.inCallPerMille = inCall;
        Stack stack(usbtest::Profile("uac2-headset"), options);
        USBD_PIPE_HANDLE pipe = Select(stack);
        auto send = [&](AsyncUrb &a, std::vector<uint8_t> &buffer, ULONG startFrame) {
            Build(a, pipe, startFrame, buffer);
            ULONGLONG submitted = standin::Now();
            EXPECT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
            EXPECT_EQ(a.c.done, inCall == 1000 && a.c.duringSubmit);
            stack.Wait(a);
            EXPECT_EQ(a.c.duringSubmit, inCall == 1000);
            EXPECT_LE(a.c.time, submitted + standin::kMs / 8);
        };
        standin::usb::IsoUrbFault late;
        late.late = true;
        stack.Port().FailIsoUrb(0x01, late);
        AsyncUrb a, b, c, d;
        std::vector<uint8_t> ba, bb, bc, bd;
        send(a, ba, stack.Port().CurrentFrame() + 2);
        EXPECT_EQ(a.c.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(a.c.urbStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);
        for (ULONG i = 0; i < 8; ++i)
            EXPECT_EQ(a.Urb()->UrbIsochronousTransfer.IsoPacket[i].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE) << i;
        standin::usb::IsoUrbFault error;
        error.urbStatus = USBD_STATUS_XACT_ERROR;
        stack.Port().FailIsoUrb(0x01, error);
        Build(b, pipe, stack.Port().CurrentFrame() + 2, bb);
        EXPECT_EQ(stack.SubmitAsync(b), STATUS_PENDING);
        stack.Wait(b);
        EXPECT_EQ(b.c.duringSubmit, inCall == 1000);
        EXPECT_EQ(b.c.urbStatus, USBD_STATUS_XACT_ERROR);
        standin::Sleep(3 * standin::kMs);
        send(c, bc, stack.Port().CurrentFrame() - 2);
        EXPECT_EQ(c.c.urbStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);
        EXPECT_EQ(stack.Device().Stats(0x01).packets, 0u);
        Build(d, pipe, stack.Port().CurrentFrame() + 2, bd);
        EXPECT_EQ(stack.SubmitAsync(d), STATUS_PENDING);
        stack.Wait(d);
        EXPECT_FALSE(d.c.duringSubmit);
        EXPECT_EQ(d.c.urbStatus, USBD_STATUS_SUCCESS);
        EXPECT_EQ(stack.Device().Stats(0x01).packets, 8u);
        for (auto *x : {&a, &b, &c, &d})
            stack.Free(*x);
    }
}

// A URB cancelled while its frame is under way: the packets that moved keep
// their outcome (the device took them), the rest carry the cancel.
TEST_F(IsoFaults, ACancelledUrbKeepsTheOutcomeOfThePacketsThatMoved)
{
    uactest::KeepClockStill();
    Stack stack(usbtest::Profile("uac2-headset"));
    USBD_PIPE_HANDLE pipe = Select(stack);
    AsyncUrb a;
    std::vector<uint8_t> buffer;
    ULONG start = stack.Port().CurrentFrame() + 2;
    Build(a, pipe, start, buffer);
    ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
    // Three microframes into the URB's frame.
    standin::Sleep(stack.Port().FrameTime(start) + 5 * standin::kMs / 16 - standin::Now());
    IoCancelIrp(a.irp);
    stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_CANCELLED);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_CANCELED);
    auto &u = a.Urb()->UrbIsochronousTransfer;
    for (ULONG i = 0; i < 8; ++i)
        EXPECT_EQ(u.IsoPacket[i].Status, i < 3 ? USBD_STATUS_SUCCESS : USBD_STATUS_CANCELED) << i;
    EXPECT_EQ(stack.Device().Stats(0x01).packets, 3u);
    stack.Free(a);
}

// A halted endpoint answers again once a setting of its interface, or a
// configuration, is selected; another interface's selection leaves it halted.
TEST_F(IsoFaults, SelectingASettingClearsTheHaltOfTheInterfacesEndpoints)
{
    Stack stack(usbtest::Profile("uac2-headset"));
    auto &dev = stack.Device();
    auto send = [&](USBD_PIPE_HANDLE pipe) {
        AsyncUrb a;
        std::vector<uint8_t> buffer;
        Build(a, pipe, stack.Port().CurrentFrame() + 2, buffer);
        EXPECT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
        stack.Wait(a);
        stack.Free(a);
        return a.c.urbStatus;
    };
    USBD_PIPE_HANDLE pipe = Select(stack);
    dev.StallEndpoint(0x01);
    stack.SelectAlt(handle, 2, 1, 1); // the recording interface
    EXPECT_EQ(send(pipe), USBD_STATUS_ENDPOINT_HALTED);

    auto rec = stack.SelectAlt(handle, 1, 2, 2); // another setting of the playback interface
    EXPECT_EQ(send(usbtest::Info(rec)->Pipes[0].PipeHandle), USBD_STATUS_SUCCESS);

    dev.StallEndpoint(0x01);
    pipe = Select(stack); // the configuration, then setting 1
    EXPECT_EQ(send(pipe), USBD_STATUS_SUCCESS);
}
} // namespace
