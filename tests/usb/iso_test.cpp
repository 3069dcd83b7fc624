// Isochronous transfers on the virtual host controller: scheduling by start
// frame or ASAP, per-packet results, faults, removal, and a minute of
// streaming against a device whose clock runs off the nominal rate.
#include "support/schedule.h"
#include "usb/harness.h"

#include <set>
#include <cmath>

using standin::kMs;
using uactest::TookFault;
using usbtest::AsyncUrb;
using usbtest::BuildIso;
using usbtest::Stack;
namespace usb = standin::usb;
namespace verifier = standin::verifier;

namespace
{
constexpr ULONGLONG kMicroframe = kMs / 8;

class UsbIso : public uactest::Test
{
};

struct Streaming
{
    Stack stack;
    USBD_PIPE_HANDLE data = nullptr, feedback = nullptr, in = nullptr;
    explicit Streaming(std::shared_ptr<testbed::VirtualDevice> d, UCHAR playAlt = 1,
                       const usb::PortOptions &options = {})
        : stack(std::move(d), options)
    {
        auto cfg = stack.Configure();
        auto rec = stack.SelectAlt(cfg.handle, 1, playAlt, 2);
        auto info = usbtest::Info(rec);
        data = info->Pipes[0].PipeHandle;
        if (info->NumberOfPipes > 1)
            feedback = info->Pipes[1].PipeHandle;
        auto cap = stack.SelectAlt(cfg.handle, 2, 1, 1);
        in = usbtest::Info(cap)->Pipes[0].PipeHandle;
    }
};

// A stream client as a driver runs one: a few URBs in flight, each resubmitted
// from its completion routine (at DISPATCH_LEVEL) with the next start frame,
// and explicit-feedback reads resubmitted ASAP.
struct Client
{
    struct Slot
    {
        Client *owner = nullptr;
        bool feedback = false;
        std::vector<uint8_t> urb;
        std::vector<uint8_t> buffer;
        PIRP irp = nullptr;
    };
    Stack *stack = nullptr;
    USBD_PIPE_HANDLE data = nullptr, fb = nullptr;
    bool high = true;
    ULONG msPerUrb = 8;
    ULONG framesPerPacket = 6, blockAlign = 4;
    ULONG nextFrame = 0, endFrame = 0;
    LONG outstanding = 0;
    bool stopped = false;
    KEVENT allBack;
    uint64_t framesDelivered = 0, urbsDone = 0, failed = 0, refused = 0;
    NTSTATUS lastError = STATUS_SUCCESS;
    std::vector<uint32_t> feedback;
    size_t feedbackBytes = 0;
    std::vector<Slot> slots;
    ULONG firstFrame = 0;

    ULONG PacketsPerUrb() const
    {
        return high ? 8 * msPerUrb : msPerUrb;
    }

    void Start(int dataSlots, int feedbackSlots, ULONG frames)
    {
        KeInitializeEvent(&allBack, NotificationEvent, FALSE);
        slots.resize((size_t)(dataSlots + feedbackSlots));
        for (size_t i = 0; i < slots.size(); ++i)
        {
            slots[i].owner = this;
            slots[i].feedback = (int)i >= dataSlots;
            slots[i].irp = IoAllocateIrp(stack->Fdo()->StackSize, FALSE);
        }
        firstFrame = nextFrame = stack->Port().CurrentFrame() + 2;
        endFrame = nextFrame + frames;
        for (auto &s : slots)
            Send(s);
    }

    void Send(Slot &s)
    {
        // Feedback reads stop with the data.
        if (stopped || nextFrame >= endFrame)
            return;
        ULONG n, length;
        if (s.feedback)
        {
            n = msPerUrb;
            length = high ? 4 : 3;
        }
        else
        {
            n = PacketsPerUrb();
            length = framesPerPacket * blockAlign;
        }
        s.urb.assign(GET_ISO_URB_SIZE(n), 0);
        s.buffer.assign((size_t)n * length, 0);
        auto &u = reinterpret_cast<PURB>(s.urb.data())->UrbIsochronousTransfer;
        u.Hdr.Length = (USHORT)s.urb.size();
        u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        u.PipeHandle = s.feedback ? fb : data;
        u.TransferFlags = s.feedback ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP
                                     : 0;
        u.TransferBuffer = s.buffer.data();
        u.TransferBufferLength = (ULONG)s.buffer.size();
        u.NumberOfPackets = n;
        if (!s.feedback)
        {
            u.StartFrame = nextFrame;
            nextFrame += msPerUrb;
        }
        for (ULONG i = 0; i < n; ++i)
        {
            u.IsoPacket[i].Offset = i * length;
            u.IsoPacket[i].Length = s.feedback ? 0 : length;
        }
        IoReuseIrp(s.irp, STATUS_NOT_SUPPORTED);
        UsbNextStackForUrb(s.irp, reinterpret_cast<PURB>(s.urb.data()));
        IoSetCompletionRoutine(s.irp, Done, &s, TRUE, TRUE, TRUE);
        InterlockedIncrement(&outstanding);
        NTSTATUS r = IoCallDriver(stack->Fdo(), s.irp);
        if (!NT_SUCCESS(r) && r != STATUS_PENDING)
            ++refused;
    }

    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto &s = *static_cast<Slot *>(context);
        Client &c = *s.owner;
        auto &u = reinterpret_cast<PURB>(s.urb.data())->UrbIsochronousTransfer;
        if (NT_SUCCESS(irp->IoStatus.Status))
        {
            ++c.urbsDone;
            if (s.feedback)
                for (ULONG i = 0; i < u.NumberOfPackets; ++i)
                {
                    uint32_t v = 0;
                    for (ULONG k = 0; k < u.IsoPacket[i].Length && k < 4; ++k)
                        v |= (uint32_t)s.buffer[u.IsoPacket[i].Offset + k] << (8 * k);
                    c.feedback.push_back(v);
                    c.feedbackBytes = u.IsoPacket[i].Length;
                }
            else
                c.framesDelivered += (uint64_t)u.NumberOfPackets * c.framesPerPacket;
        }
        else
        {
            ++c.failed;
            c.lastError = irp->IoStatus.Status;
            c.stopped = true;
        }
        if (InterlockedDecrement(&c.outstanding) == 0 && (c.stopped || c.nextFrame >= c.endFrame))
            KeSetEvent(&c.allBack, IO_NO_INCREMENT, FALSE);
        c.Send(s);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    void Finish()
    {
        KeWaitForSingleObject(&allBack, Executive, KernelMode, FALSE, nullptr);
        for (auto &s : slots)
            IoFreeIrp(s.irp);
        slots.clear();
    }
};
} // namespace

TEST_F(UsbIso, ExplicitStartFrameRunsInItsFramesAndCompletesAfterwardsAtDispatch)
{
    auto device = usbtest::Profile("uac2-headset");
    device->CaptureOut(1 << 16);
    Streaming st(device);
    AsyncUrb a;
    std::vector<uint8_t> buffer;
    ULONG start = st.stack.Port().CurrentFrame() + 2;
    BuildIso(a, st.data, 16, 24, false, buffer, start, false);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = (uint8_t)(i * 7 + 1);
    EXPECT_EQ(st.stack.SubmitAsync(a), STATUS_PENDING);
    EXPECT_FALSE(a.c.done);
    st.stack.Wait(a);
    EXPECT_FALSE(a.c.duringSubmit);
    EXPECT_EQ(a.c.irql, DISPATCH_LEVEL);
    EXPECT_EQ(a.c.status, STATUS_SUCCESS);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_SUCCESS);
    // 16 packets at one per microframe fill frames start and start+1; the URB
    // completes when frame start+2 begins.
    EXPECT_EQ(a.c.time, st.stack.Port().FrameTime(start + 2));
    auto &u = a.Urb()->UrbIsochronousTransfer;
    EXPECT_EQ(u.ErrorCount, 0u);
    for (ULONG i = 0; i < 16; ++i)
        EXPECT_EQ(u.IsoPacket[i].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(device->CapturedOut(), buffer);
    EXPECT_EQ(device->Stats(0x01).receivedFrames, 16u * 6);
    st.stack.Free(a);
}

TEST_F(UsbIso, AsapTransfersFollowEachOtherWithoutAGap)
{
    Streaming st(usbtest::Profile("uac2-headset"));
    AsyncUrb a, b, c;
    std::vector<uint8_t> ba, bb, bc;
    ULONG now = st.stack.Port().CurrentFrame();
    BuildIso(a, st.data, 8, 24, false, ba, 0, true);
    BuildIso(b, st.data, 24, 24, false, bb, 0, true);
    EXPECT_EQ(st.stack.SubmitAsync(a), STATUS_PENDING);
    EXPECT_EQ(st.stack.SubmitAsync(b), STATUS_PENDING);
    EXPECT_EQ(a.Urb()->UrbIsochronousTransfer.StartFrame, now + 2); // an idle pipe starts two frames ahead
    EXPECT_EQ(b.Urb()->UrbIsochronousTransfer.StartFrame, now + 3);
    st.stack.Wait(b);
    EXPECT_TRUE(a.c.done);
    EXPECT_EQ(a.c.time, st.stack.Port().FrameTime(now + 3));
    EXPECT_EQ(b.c.time, st.stack.Port().FrameTime(now + 6));
    // Once the pipe is idle again, ASAP starts ahead of the current frame.
    standin::SleepMs(10);
    now = st.stack.Port().CurrentFrame();
    BuildIso(c, st.data, 8, 24, false, bc, 0, true);
    EXPECT_EQ(st.stack.SubmitAsync(c), STATUS_PENDING);
    EXPECT_EQ(c.Urb()->UrbIsochronousTransfer.StartFrame, now + 2);
    st.stack.Wait(c);
    for (auto *x : {&a, &b, &c})
        st.stack.Free(*x);
}

TEST_F(UsbIso, StartFramesInThePastOrTooFarAhead)
{
    Streaming st(usbtest::Profile("uac2-headset"));
    AsyncUrb a;
    std::vector<uint8_t> buffer;
    standin::Sleep(3 * kMicroframe); // in the middle of a frame
    ULONGLONG now = standin::Now();
    ULONG cur = st.stack.Port().CurrentFrame();

    // Half late: the packets whose microframe has begun fail, the rest go out;
    // still completed from the controller, not in the submit call.
    BuildIso(a, st.data, 16, 24, false, buffer, cur - 1, false);
    EXPECT_EQ(st.stack.SubmitAsync(a), STATUS_PENDING);
    st.stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_SUCCESS);
    auto &u = a.Urb()->UrbIsochronousTransfer;
    ULONG late = 0;
    for (ULONG i = 0; i < 16; ++i)
    {
        ULONGLONG slot = st.stack.Port().FrameTime(cur - 1) + i * kMicroframe;
        bool isLate = slot < now;
        late += isLate;
        EXPECT_EQ(u.IsoPacket[i].Status, isLate ? USBD_STATUS_ISO_NOT_ACCESSED_LATE : USBD_STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(late, 8u + 3u);
    EXPECT_EQ(u.ErrorCount, late);
    EXPECT_EQ(st.stack.Device().Stats(0x01).receivedFrames, (16u - late) * 6);

    // Entirely late: the URB fails, asynchronously.
    cur = st.stack.Port().CurrentFrame();
    BuildIso(a, st.data, 8, 24, false, buffer, cur - 5, false);
    EXPECT_EQ(st.stack.SubmitAsync(a), STATUS_PENDING);
    st.stack.Wait(a);
    EXPECT_FALSE(a.c.duringSubmit);
    EXPECT_EQ(a.c.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);

    // Beyond the scheduling window: refused inside the submit call.
    cur = st.stack.Port().CurrentFrame();
    BuildIso(a, st.data, 8, 24, false, buffer, cur + USBD_ISO_START_FRAME_RANGE + 1, false);
    EXPECT_EQ(st.stack.SubmitAsync(a), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(a.c.duringSubmit);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_BAD_START_FRAME);
    st.stack.Free(a);
}

// A transfer whose frames have all passed is due at once; a later transfer
// submitted in the same instant, before the controller ran, must not move
// that run to its own first frame. (The same happens when a completion
// routine resubmits while the controller's run is behind its time: the
// controller's run was then set for a time already past.)
TEST_F(UsbIso, ALateTransferCompletesAtOnceThoughALaterOneFollowsInTheSameInstant)
{
    uactest::KeepClockStill();
    Streaming st(usbtest::Profile("uac2-headset"));
    AsyncUrb late, later;
    std::vector<uint8_t> lateBuffer, laterBuffer;
    standin::Sleep(3 * kMicroframe);
    ULONG cur = st.stack.Port().CurrentFrame();
    ULONGLONG submitted = standin::Now();
    BuildIso(late, st.data, 8, 24, false, lateBuffer, cur - 5, false);
    BuildIso(later, st.in, 8, 26, true, laterBuffer, cur + 5, false);
    EXPECT_EQ(st.stack.SubmitAsync(late), STATUS_PENDING);
    EXPECT_EQ(st.stack.SubmitAsync(later), STATUS_PENDING);
    st.stack.Wait(late);
    EXPECT_EQ(late.c.urbStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(late.c.time, submitted) << "the late transfer waited for the later one's frame";
    EXPECT_FALSE(later.c.done);
    st.stack.Wait(later);
    EXPECT_EQ(later.c.time, st.stack.Port().FrameTime(cur + 6));
    st.stack.Free(late);
    st.stack.Free(later);
}

TEST_F(UsbIso, LatePolicyCanRejectTheWholeUrb)
{
    usb::PortOptions options;
    options.latePolicy = usb::LatePolicy::RejectUrb;
    Stack stack(usbtest::Profile("uac1-headset"), options);
    auto cfg = stack.Configure();
    auto rec = stack.SelectAlt(cfg.handle, 1, 1, 1);
    USBD_PIPE_HANDLE pipe = usbtest::Info(rec)->Pipes[0].PipeHandle;
    AsyncUrb a;
    std::vector<uint8_t> buffer;
    BuildIso(a, pipe, 4, 192, false, buffer, stack.Port().CurrentFrame() - 1, false);
    EXPECT_EQ(stack.SubmitAsync(a), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_BAD_START_FRAME);
    stack.Free(a);
}

TEST_F(UsbIso, MalformedUrbsAreRefusedAndReported)
{
    Streaming st(usbtest::Profile("uac2-headset"));
    AsyncUrb a;
    std::vector<uint8_t> buffer;
    ULONG start = st.stack.Port().CurrentFrame() + 2;
    struct Case
    {
        const char *name;
        std::function<void(_URB_ISOCH_TRANSFER &)> spoil;
        const char *text;
    };
    const Case cases[] = {
        {"length differs from offsets", [](auto &u) { u.IsoPacket[3].Length = 20; }, "differs from its offsets"},
        {"not a whole frame at 8 per frame", [](auto &u) { u.NumberOfPackets = 7; }, "no multiple of 8"},
        {"no packets", [](auto &u) { u.NumberOfPackets = 0; }, "0 packets"},
        {"direction", [](auto &u) { u.TransferFlags |= USBD_TRANSFER_DIRECTION_IN; }, "direction"},
        {"offsets out of order", [](auto &u) { u.IsoPacket[2].Offset = 10; }, "out of order"},
        {"sum of lengths", [](auto &u) { u.TransferBufferLength -= 4; }, "offsets' span"},
        {"over wMaxPacketSize", [](auto &u) {
             u.NumberOfPackets = 8;
             for (ULONG i = 0; i < 8; ++i)
             {
                 u.IsoPacket[i].Offset = i * 64;
                 u.IsoPacket[i].Length = 64;
             }
             u.TransferBufferLength = 8 * 64;
         }, "exceeds wMaxPacketSize"},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        BuildIso(a, st.data, 16, 24, false, buffer, start, false);
        buffer.resize(16 * 64);
        a.Urb()->UrbIsochronousTransfer.TransferBuffer = buffer.data();
        c.spoil(a.Urb()->UrbIsochronousTransfer);
        EXPECT_EQ(st.stack.SubmitAsync(a), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(a.c.duringSubmit);
        EXPECT_EQ(a.c.urbStatus, USBD_STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(TookFault(verifier::Fault::Other, c.text));
    }
    st.stack.Free(a);
}

TEST_F(UsbIso, CaptureProducesTheDeviceRateAndKeepsPacketsInTheirAreas)
{
    auto device = usbtest::Profile("uac2-headset");
    device->SetInSource(testbed::InSource::Ramp);
    device->SetClockPpm(500);
    Streaming st(device);
    // One second of capture, 8 ms per URB, 13-frame areas per microframe.
    uint64_t frames = 0, expectIndex = 0;
    bool rampOk = true;
    ULONG start = st.stack.Port().CurrentFrame() + 2;
    AsyncUrb a;
    std::vector<uint8_t> buffer;
    for (int k = 0; k < 125; ++k)
    {
        BuildIso(a, st.in, 64, 26, true, buffer, start + 8 * k, false);
        ASSERT_EQ(st.stack.SubmitAsync(a), STATUS_PENDING);
        st.stack.Wait(a);
        ASSERT_EQ(a.c.status, STATUS_SUCCESS);
        auto &u = a.Urb()->UrbIsochronousTransfer;
        for (ULONG i = 0; i < 64; ++i)
        {
            ASSERT_EQ(u.IsoPacket[i].Status, USBD_STATUS_SUCCESS);
            ULONG len = u.IsoPacket[i].Length;
            ASSERT_TRUE(len == 12 || len == 14) << len; // 6 frames, or 7 when the fast clock carries over
            for (ULONG f = 0; f < len / 2; ++f, ++expectIndex)
            {
                int16_t v = (int16_t)(buffer[u.IsoPacket[i].Offset + 2 * f] | buffer[u.IsoPacket[i].Offset + 2 * f + 1] << 8);
                rampOk = rampOk && v == (int16_t)expectIndex;
            }
            frames += len / 2;
        }
    }
    EXPECT_TRUE(rampOk);
    // 48000 Hz at +500 ppm for one second: 48024 frames.
    EXPECT_EQ(frames, 48024u);

    // Over-long device packets are clipped to their area and flagged.
    device->AdjustInPackets(0x82, 40);
    BuildIso(a, st.in, 8, 26, true, buffer, st.stack.Port().CurrentFrame() + 2, false);
    ASSERT_EQ(st.stack.SubmitAsync(a), STATUS_PENDING);
    st.stack.Wait(a);
    for (ULONG i = 0; i < 8; ++i)
    {
        EXPECT_EQ(a.Urb()->UrbIsochronousTransfer.IsoPacket[i].Status, USBD_STATUS_DATA_OVERRUN);
        EXPECT_EQ(a.Urb()->UrbIsochronousTransfer.IsoPacket[i].Length, 26u);
    }
    st.stack.Free(a);
}

TEST_F(UsbIso, PacketErrorsStallsAbortAndReset)
{
    Streaming st(usbtest::Profile("uac2-headset"));
    auto &dev = st.stack.Device();
    AsyncUrb a, b;
    std::vector<uint8_t> ba, bb;

    // Two failed packets after three good ones: per-packet status, URB success.
    dev.FailPackets(0x01, USBD_STATUS_XACT_ERROR, 2, 3);
    BuildIso(a, st.data, 8, 24, false, ba, st.stack.Port().CurrentFrame() + 2, false);
    ASSERT_EQ(st.stack.SubmitAsync(a), STATUS_PENDING);
    st.stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_SUCCESS);
    auto &u = a.Urb()->UrbIsochronousTransfer;
    EXPECT_EQ(u.ErrorCount, 2u);
    for (ULONG i = 0; i < 8; ++i)
        EXPECT_EQ(u.IsoPacket[i].Status, i == 3 || i == 4 ? USBD_STATUS_XACT_ERROR : USBD_STATUS_SUCCESS) << i;

    // A stalled endpoint halts the pipe: the URB fails, later ones are
    // refused until the pipe is reset.
    dev.StallEndpoint(0x01);
    BuildIso(a, st.data, 8, 24, false, ba, st.stack.Port().CurrentFrame() + 2, false);
    ASSERT_EQ(st.stack.SubmitAsync(a), STATUS_PENDING);
    st.stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_ENDPOINT_HALTED);
    BuildIso(a, st.data, 8, 24, false, ba, st.stack.Port().CurrentFrame() + 2, false);
    EXPECT_EQ(st.stack.SubmitAsync(a), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_ENDPOINT_HALTED);
    URB reset{};
    reset.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.UrbPipeRequest.PipeHandle = st.data;
    EXPECT_EQ(st.stack.Submit(&reset), STATUS_SUCCESS);
    BuildIso(a, st.data, 8, 24, false, ba, st.stack.Port().CurrentFrame() + 2, false);
    ASSERT_EQ(st.stack.SubmitAsync(a), STATUS_PENDING);
    st.stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_SUCCESS);

    // Abort: both pending transfers come back cancelled before the abort completes.
    ULONG start = st.stack.Port().CurrentFrame() + 2;
    BuildIso(a, st.data, 8, 24, false, ba, start, false);
    BuildIso(b, st.data, 8, 24, false, bb, start + 1, false);
    ASSERT_EQ(st.stack.SubmitAsync(a), STATUS_PENDING);
    ASSERT_EQ(st.stack.SubmitAsync(b), STATUS_PENDING);
    URB abort{};
    abort.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort.UrbPipeRequest.PipeHandle = st.data;
    EXPECT_EQ(st.stack.Submit(&abort), STATUS_SUCCESS);
    EXPECT_TRUE(a.c.done && b.c.done);
    EXPECT_EQ(a.c.status, STATUS_CANCELLED);
    EXPECT_EQ(b.c.status, STATUS_CANCELLED);
    EXPECT_EQ(a.Urb()->UrbIsochronousTransfer.IsoPacket[0].Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(st.stack.Port().PendingCount(), 0u);
    st.stack.Free(a);
    st.stack.Free(b);
}

TEST_F(UsbIso, AMinuteOfStreamingDriftsAsTheDeviceClockSays)
{
    for (double ppm : {500.0, -500.0})
    {
        SCOPED_TRACE(ppm);
        auto device = usbtest::Profile("uac2-headset");
        device->SetClockPpm(ppm);
        device->SetFifo(2400, 1e6);
        // The client touches its buffers only at completion: packets may move
        // a frame at a time.
        usb::PortOptions options;
        options.packetTiming = usb::PacketTiming::Frame;
        Streaming st(device, 1, options);
        Client c;
        c.stack = &st.stack;
        c.data = st.data;
        c.fb = st.feedback;
        c.Start(4, 2, 60000);
        c.Finish();

        EXPECT_EQ(c.failed, 0u);
        EXPECT_EQ(c.framesDelivered, 60000u * 48);
        ULONGLONG end = st.stack.Port().FrameTime(c.endFrame);
        auto stats = device->Stats(0x01, end);
        EXPECT_EQ(stats.receivedFrames, 60000u * 48);
        EXPECT_EQ(stats.underruns, 0u);
        // Playing starts with the packet that brings the FIFO to 2400 frames
        // (the 400th, 6 frames each); from then on the device drains
        // 48000 x (1 + ppm/1e6) frames per second.
        ULONGLONG playFrom = st.stack.Port().FrameTime(c.firstFrame) + 399 * kMicroframe;
        double rate = 48000.0 * (1.0 + ppm / 1e6);
        double expected = 60000.0 * 48 - rate * (double)(end - playFrom) / 1e7;
        EXPECT_NEAR(stats.fifoFrames, expected, 1e-3);
        // Over the minute the FIFO moved by about -48000 x ppm/1e6 x 60 s
        // (1440 frames); the 50 ms before playing starts accounts for the rest.
        EXPECT_NEAR(stats.fifoFrames - 2400, -48000.0 * ppm / 1e6 * 60, 10.0);

        // Each feedback report is the device's rate per microframe in 16.16.
        uint32_t want = (uint32_t)std::llround(rate / 8000.0 * 65536.0);
        ASSERT_GT(c.feedback.size(), 59000u);
        EXPECT_EQ(c.feedbackBytes, 4u);
        size_t wrong = 0;
        for (uint32_t v : c.feedback)
            wrong += v != want;
        EXPECT_EQ(wrong, 0u) << "expected 0x" << std::hex << want;
    }
}

TEST_F(UsbIso, FullSpeedFeedbackIsTenFourteen)
{
    // A UAC2 device at full speed: 1 ms frames, 3-byte feedback.
    testbed::ConfigBuilder b(2);
    b.AudioControl(0)
        .Header()
        .ClockSource(9)
        .InputTerminal(1, 0x0101, 2, 9)
        .OutputTerminal(2, 0x0301, 1, 9)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x05, 196, 1)
        .CsEndpoint()
        .Endpoint(0x81, 0x11, 3, 1);
    testbed::DeviceDefinition def;
    def.speed = standin::usb::Speed::Full;
    def.descriptors.device = testbed::DeviceDescriptor({});
    def.descriptors.configuration = b.Build();
    auto device = std::make_shared<testbed::VirtualDevice>(def);
    device->SetClockPpm(-250);
    device->SetFifo(480, 1e6);
    Stack stack(device);
    auto cfg = stack.Configure();
    auto rec = stack.SelectAlt(cfg.handle, 1, 1, 2);
    Client c;
    c.stack = &stack;
    c.high = false;
    c.framesPerPacket = 48;
    c.data = usbtest::Info(rec)->Pipes[0].PipeHandle;
    c.fb = usbtest::Info(rec)->Pipes[1].PipeHandle;
    c.Start(4, 2, 10000);
    c.Finish();
    EXPECT_EQ(c.failed, 0u);
    double rate = 48000.0 * (1 - 250e-6);
    uint32_t want = (uint32_t)std::llround(rate / 1000.0 * 16384.0);
    ASSERT_GT(c.feedback.size(), 9900u);
    EXPECT_EQ(c.feedbackBytes, 3u);
    EXPECT_EQ(std::count(c.feedback.begin(), c.feedback.end(), want), (long)c.feedback.size());
    auto stats = device->Stats(0x01, stack.Port().FrameTime(c.endFrame));
    // Ten seconds at -250 ppm: the FIFO gains 48000 x 250e-6 x 10 = 120 frames.
    EXPECT_NEAR(stats.fifoFrames - 480, 120.0, 48.0 + 1.0);
}

TEST_F(UsbIso, UnplugMidStreamCompletesEverythingAndRefusesTheRest)
{
    auto device = usbtest::Profile("uac2-headset");
    Streaming st(device);
    Client c;
    c.stack = &st.stack;
    c.data = st.data;
    c.fb = st.feedback;
    ULONGLONG unplugAt = standin::Now() + 1234 * kMs + 300;
    device->DisconnectAt(unplugAt);
    c.Start(4, 2, 60000);
    c.Finish();
    EXPECT_GT(c.failed, 0u);
    EXPECT_EQ(c.lastError, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(st.stack.Port().PendingCount(), 0u);
    EXPECT_FALSE(st.stack.Port().Connected());
    // What reached the device stops at the unplug time.
    auto stats = device->Stats(0x01);
    EXPECT_LE(stats.receivedFrames, (uint64_t)((unplugAt - st.stack.Port().FrameTime(c.firstFrame)) / kMicroframe + 1) * 6);
    EXPECT_GT(stats.receivedFrames, 0u);
    // A new submission fails inside the call, with its completion routine run.
    AsyncUrb a;
    std::vector<uint8_t> buffer;
    BuildIso(a, st.data, 8, 24, false, buffer, st.stack.Port().CurrentFrame() + 2, false);
    EXPECT_EQ(st.stack.SubmitAsync(a), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(a.c.done && a.c.duringSubmit);
    EXPECT_EQ(a.c.urbStatus, USBD_STATUS_DEVICE_GONE);
    st.stack.Free(a);
}

TEST_F(UsbIso, FullSpeedCaptureFollowsTheRateSetOnTheEndpoint)
{
    auto device = usbtest::Profile("uac1-headset");
    Stack stack(device);
    auto cfg = stack.Configure();
    auto rec = stack.SelectAlt(cfg.handle, 2, 1, 1);
    USBD_PIPE_HANDLE in = usbtest::Info(rec)->Pipes[0].PipeHandle;
    // The rate comes after the selection, as a driver sends it.
    std::vector<uint8_t> rate{0x44, 0xAC, 0x00};
    ASSERT_EQ(stack.Request(URB_FUNCTION_CLASS_ENDPOINT, false, 0x01, 0x0100, 0x82, rate), STATUS_SUCCESS);
    AsyncUrb a;
    std::vector<uint8_t> buffer;
    uint64_t frames = 0;
    size_t n44 = 0, n45 = 0;
    ULONG start = stack.Port().CurrentFrame() + 2;
    for (int k = 0; k < 100; ++k)
    {
        BuildIso(a, in, 10, 98, true, buffer, start + 10 * k, false);
        ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
        stack.Wait(a);
        for (ULONG i = 0; i < 10; ++i)
        {
            ULONG len = a.Urb()->UrbIsochronousTransfer.IsoPacket[i].Length;
            n44 += len == 88;
            n45 += len == 90;
            frames += len / 2;
        }
    }
    // 44.1 frames per 1 ms frame: nine packets of 44 and one of 45 in every ten.
    EXPECT_EQ(frames, 44100u);
    EXPECT_EQ(n44, 900u);
    EXPECT_EQ(n45, 100u);

    // Shortened packets: odd lengths and empty ones are sent as they are.
    for (int adjust : {-1, -200})
    {
        SCOPED_TRACE(adjust);
        device->AdjustInPackets(0x82, adjust);
        BuildIso(a, in, 4, 98, true, buffer, stack.Port().CurrentFrame() + 2, false);
        ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
        stack.Wait(a);
        for (ULONG i = 0; i < 4; ++i)
        {
            auto &pk = a.Urb()->UrbIsochronousTransfer.IsoPacket[i];
            EXPECT_EQ(pk.Status, USBD_STATUS_SUCCESS);
            if (adjust == -1)
                EXPECT_TRUE(pk.Length == 87 || pk.Length == 89) << pk.Length;
            else
                EXPECT_EQ(pk.Length, 0u);
        }
    }
    stack.Free(a);
}

TEST_F(UsbIso, JitterMovesPacketsButNotTheAverage)
{
    auto def = *testbed::Profile("uac2-headset");
    testbed::VirtualDevice device(def);
    device.SetJitterPpm(200, 7);
    device.SetFeedbackMode(testbed::FeedbackMode::Exact);
    ASSERT_EQ(device.SetConfiguration(1), USBD_STATUS_SUCCESS);
    ASSERT_EQ(device.SetInterface(1, 1), USBD_STATUS_SUCCESS);
    ASSERT_EQ(device.SetInterface(2, 1), USBD_STATUS_SUCCESS);
    uint8_t buf[64];
    uint64_t frames = 0;
    for (int i = 0; i < 8000; ++i) // one second of microframes
        frames += device.IsoIn(0x82, (ULONGLONG)i * kMicroframe, buf, sizeof buf).length / 2;
    // +-200 ppm of 48000 is +-9.6 frames at most; uniform jitter averages out.
    EXPECT_NEAR((double)frames, 48000.0, 9.6);
    std::set<uint32_t> values;
    for (int i = 0; i < 50; ++i)
    {
        device.IsoIn(0x81, 0, buf, sizeof buf);
        values.insert((uint32_t)(buf[0] | buf[1] << 8 | buf[2] << 16 | (uint32_t)buf[3] << 24));
    }
    EXPECT_GT(values.size(), 1u);
    const double exact = 6.0 * 65536;
    for (uint32_t v : values)
        EXPECT_NEAR((double)v, exact, exact * 200e-6 + 1);
}

TEST_F(UsbIso, HighSpeedIntervalsSpacePacketsAndSetThePacketMultiple)
{
    // bInterval 1..4 at high speed: a packet every 1, 2, 4 or 8 microframes,
    // so 8, 4, 2 or 1 packets per frame.
    for (uint8_t interval = 1; interval <= 4; ++interval)
    {
        SCOPED_TRACE((int)interval);
        testbed::ConfigBuilder b(2);
        b.AudioControl(0)
            .Header()
            .ClockSource(9)
            .InputTerminal(1, 0x0101, 2, 9)
            .OutputTerminal(2, 0x0301, 1, 9)
            .AudioStreaming(1, 0)
            .AudioStreaming(1, 1)
            .AsGeneralUac2(1, 2)
            .FormatUac2(2, 16)
            .Endpoint(0x01, 0x09, 200, interval);
        testbed::DeviceDefinition def;
        def.descriptors.device = testbed::DeviceDescriptor({});
        def.descriptors.configuration = b.Build();
        auto device = std::make_shared<testbed::VirtualDevice>(def);
        device->SetFifo(1, 1e6);
        Stack stack(device);
        auto cfg = stack.Configure();
        auto rec = stack.SelectAlt(cfg.handle, 1, 1, 1);
        USBD_PIPE_HANDLE pipe = usbtest::Info(rec)->Pipes[0].PipeHandle;
        ULONG perMs = 8u >> (interval - 1);
        ULONG frameBytes = 48 / perMs * 4;
        AsyncUrb a;
        std::vector<uint8_t> buffer;
        ULONG start = stack.Port().CurrentFrame() + 2;
        BuildIso(a, pipe, 2 * perMs, frameBytes, false, buffer, start, false);
        ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
        stack.Wait(a);
        EXPECT_EQ(a.c.status, STATUS_SUCCESS);
        // The last packet sits in the last service slot of the second frame.
        EXPECT_EQ(a.c.time, stack.Port().FrameTime(start) + ((2 * perMs - 1) * (1u << (interval - 1)) + 1) * kMicroframe);
        // Two frames' worth of audio arrived: 96 frames.
        EXPECT_EQ(device->Stats(0x01).receivedFrames, 96u);
        if (perMs > 1)
        {
            BuildIso(a, pipe, perMs + 1, frameBytes, false, buffer, start + 4, false);
            EXPECT_EQ(stack.SubmitAsync(a), STATUS_INVALID_PARAMETER);
            EXPECT_TRUE(TookFault(verifier::Fault::Other, "no multiple"));
        }
        stack.Free(a);
    }
}

TEST_F(UsbIso, CompletionLatencyAndJitterKeepOrderOnAPipe)
{
    usb::PortOptions options;
    options.completionLatency = 5000;   // 0.5 ms
    options.completionJitter = 20000;   // up to 2 ms more
    options.jitterSeed = 3;
    Stack stack(usbtest::Profile("uac1-headset"), options);
    auto cfg = stack.Configure();
    auto rec = stack.SelectAlt(cfg.handle, 1, 1, 1);
    USBD_PIPE_HANDLE pipe = usbtest::Info(rec)->Pipes[0].PipeHandle;
    const int count = 40;
    std::vector<AsyncUrb> urbs(count);
    std::vector<std::vector<uint8_t>> buffers(count);
    ULONG start = stack.Port().CurrentFrame() + 2;
    for (int k = 0; k < count; ++k)
    {
        BuildIso(urbs[k], pipe, 1, 192, false, buffers[k], start + k, false);
        ASSERT_EQ(stack.SubmitAsync(urbs[k]), STATUS_PENDING);
    }
    stack.Wait(urbs[count - 1]);
    std::set<ULONGLONG> lateness;
    for (int k = 0; k < count; ++k)
    {
        ASSERT_TRUE(urbs[k].c.done);
        ULONGLONG end = stack.Port().FrameTime(start + k + 1); // the packet's frame is over
        ASSERT_GE(urbs[k].c.time, end + 5000);
        if (k > 0)
        {
            EXPECT_GE(urbs[k].c.time, urbs[k - 1].c.time);
        }
        lateness.insert(urbs[k].c.time - end);
        stack.Free(urbs[k]);
    }
    EXPECT_GT(lateness.size(), 5u); // it varies
    EXPECT_LE(*lateness.rbegin(), 5000u + 20000u + 10000u);
}

TEST_F(UsbIso, UnitOneExplicitFeedbackOfARealDeviceFollowsTheEndpointRate)
{
    // Endpoint 0x01 names 0x81 as its synch endpoint (a plain isochronous IN
    // endpoint by its attributes): 0x81 reports the rate in 10.14.
    std::string error;
    auto device = testbed::MakeDevice(std::string(UAC_SOURCE_DIR) + "/tests/device/data/11-tinyusb-speaker-fb-fs-uac1.bin",
                                      &error, standin::usb::Speed::Full);
    ASSERT_TRUE(device) << error;
    device->SetClockPpm(100);
    device->SetFifo(100, 1e6);
    Stack stack(device);
    auto cfg = stack.Configure();
    auto rec = stack.SelectAlt(cfg.handle, 1, 1, 2);
    ASSERT_EQ(usbtest::Info(rec)->NumberOfPipes, 2u);
    std::vector<uint8_t> rate{0x44, 0xAC, 0x00}; // 44100
    ASSERT_EQ(stack.Request(URB_FUNCTION_CLASS_ENDPOINT, false, 0x01, 0x0100, 0x01, rate), STATUS_SUCCESS);
    Client c;
    c.stack = &stack;
    c.high = false;
    c.framesPerPacket = 44; // the host sends 44 frames per frame: the device drains faster
    c.data = usbtest::Info(rec)->Pipes[0].PipeHandle;
    c.fb = usbtest::Info(rec)->Pipes[1].PipeHandle;
    c.Start(4, 2, 2000);
    c.Finish();
    EXPECT_EQ(c.failed, 0u);
    EXPECT_EQ(c.feedbackBytes, 3u);
    double devRate = 44100.0 * (1 + 100e-6);
    uint32_t want = (uint32_t)std::llround(devRate / 1000.0 * 16384.0);
    ASSERT_FALSE(c.feedback.empty());
    EXPECT_EQ(std::count(c.feedback.begin(), c.feedback.end(), want), (long)c.feedback.size());
    // 44 frames a millisecond in, 44.1044 out: 208 frames short over two
    // seconds, more than the 100 it starts with, so it runs dry.
    auto stats = device->Stats(0x01, stack.Port().FrameTime(c.endFrame));
    EXPECT_GT(stats.underruns, 0u);
    EXPECT_EQ(stats.rate, 44100u);
}
