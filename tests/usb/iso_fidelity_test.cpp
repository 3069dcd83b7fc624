// Isochronous transfers as the wire sees them: each packet moves in its own
// (micro)frame while its URB is pending, an OUT buffer must stay as it was
// submitted until completion, OUT packets carry whole audio frames near the
// nominal rate, and each clock of a device drifts on its own.
#include "usb/harness.h"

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

class UsbIsoFidelity : public uactest::Test
{
};

// Sleeps until a virtual time.
void SleepUntil(ULONGLONG time)
{
    ULONGLONG now = standin::Now();
    if (time > now)
        standin::Sleep(time - now);
}

struct Selected
{
    usbtest::Stack::Configured cfg;
    USBD_PIPE_HANDLE out = nullptr, feedback = nullptr, in = nullptr;
};

// Selects alternate setting 1 of the playback (1) and recording (2) interfaces.
Selected Select(Stack &stack, UCHAR outPipes)
{
    Selected s;
    s.cfg = stack.Configure();
    auto play = stack.SelectAlt(s.cfg.handle, 1, 1, outPipes);
    s.out = usbtest::Info(play)->Pipes[0].PipeHandle;
    if (usbtest::Info(play)->NumberOfPipes > 1)
        s.feedback = usbtest::Info(play)->Pipes[1].PipeHandle;
    auto rec = stack.SelectAlt(s.cfg.handle, 2, 1, 1);
    s.in = usbtest::Info(rec)->Pipes[0].PipeHandle;
    return s;
}

// The default headset with a second clock source (11) for recording.
testbed::DeviceDefinition TwoClockHeadset()
{
    testbed::DeviceDefinition def = *testbed::Profile("uac2-headset");
    def.name = "two-clock-headset";
    testbed::ConfigBuilder b(2);
    b.Association(0, 3, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x04)
        .ClockSource(10, 0x03, 0x07)
        .ClockSource(11, 0x03, 0x07)
        .InputTerminal(1, 0x0101, 2, 10, 0x3)
        .FeatureUnit(2, 1, {0x0F, 0x0F, 0x0F})
        .OutputTerminal(3, 0x0302, 2, 10)
        .InputTerminal(4, 0x0201, 1, 11, 0x4)
        .FeatureUnit(5, 4, {0x0F, 0x0F})
        .OutputTerminal(6, 0x0101, 5, 11)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2, 0x1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x05, 2 * 2 * 13, 1)
        .CsEndpoint()
        .Endpoint(0x81, 0x11, 4, 4)
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac2(6, 1, 0x1, 0x4)
        .FormatUac2(2, 16)
        .Endpoint(0x82, 0x05, 1 * 2 * 13, 1)
        .CsEndpoint();
    def.descriptors.configuration = b.Build();
    def.behaviour = [](testbed::VirtualDevice &d) { d.SetFifo(480, 24000); };
    return def;
}
} // namespace

TEST_F(UsbIsoFidelity, InPacketsLandInTheBufferInTheirOwnFrames)
{
    struct Case
    {
        const char *profile;
        ULONGLONG slot; // one packet per (micro)frame
        ULONG bytes;    // room per packet
        usb::PacketTiming timing;
        ULONG landed; // packets in the buffer half-way through the fifth packet's (micro)frame
    } cases[] = {
        {"uac1-headset", kMs, 2 * 49, usb::PacketTiming::Microframe, 5},
        {"uac1-headset", kMs, 2 * 49, usb::PacketTiming::Frame, 5},
        {"uac2-headset", kMicroframe, 2 * 13, usb::PacketTiming::Microframe, 5},
        // A frame's microframes move at the start of the next frame (the
        // first one at its own).
        {"uac2-headset", kMicroframe, 2 * 13, usb::PacketTiming::Frame, 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.profile << ", timing " << (int)c.timing);
        auto device = usbtest::Profile(c.profile);
        device->SetInSource(testbed::InSource::Ramp);
        usb::PortOptions options;
        options.packetTiming = c.timing;
        Stack stack(device, options);
        Selected sel = Select(stack, 2);
        AsyncUrb a;
        std::vector<uint8_t> buffer;
        ULONG start = stack.Port().CurrentFrame() + 2;
        BuildIso(a, sel.in, 8, c.bytes, true, buffer, start, false);
        std::fill(buffer.begin(), buffer.end(), 0xCD);
        ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);

        // Half-way through the fifth packet's (micro)frame: the packets that
        // have landed, and the areas still as the driver left them.
        SleepUntil(stack.Port().FrameTime(start) + 4 * c.slot + c.slot / 2);
        ASSERT_FALSE(a.c.done);
        auto &u = a.Urb()->UrbIsochronousTransfer;
        for (ULONG i = 0; i < 8; ++i)
        {
            SCOPED_TRACE(i);
            auto area = buffer.begin() + u.IsoPacket[i].Offset;
            bool untouched = std::all_of(area, area + c.bytes, [](uint8_t b) { return b == 0xCD; });
            EXPECT_EQ(untouched, i >= c.landed);
            EXPECT_EQ(u.IsoPacket[i].Length > 0, i < c.landed);
        }
        stack.Wait(a);
        ASSERT_EQ(a.c.status, STATUS_SUCCESS);
        EXPECT_EQ(a.c.time, stack.Port().FrameTime(start) + 8 * c.slot); // completion as ever
        // Every packet holds its part of the ramp, in order: 16-bit sample k is k.
        uint16_t expect = 0;
        for (ULONG i = 0; i < 8; ++i)
            for (ULONG k = 0; k + 1 < u.IsoPacket[i].Length; k += 2, ++expect)
                ASSERT_EQ(buffer[u.IsoPacket[i].Offset + k] | buffer[u.IsoPacket[i].Offset + k + 1] << 8, expect);
        EXPECT_GT(expect, 0);
        stack.Free(a);
    }
}

TEST_F(UsbIsoFidelity, AnOutBufferWrittenAfterItsSubmissionIsAVerifierFault)
{
    // A driver fills its buffer with 0x11, submits it, and writes 0x22 over
    // it afterwards: at once, or half-way through the URB. The device takes
    // each packet in its own frame; the bus's checksum sees the change.
    struct Case
    {
        const char *name;
        bool check;      // the port option
        size_t firstNew; // the first packet the device receives with 0x22
    } cases[] = {
        {"right after IoCallDriver", true, 0},
        {"right after IoCallDriver, check off", false, 0},
        {"mid-URB", true, 5},
        {"mid-URB, check off", false, 5},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        usb::PortOptions options;
        options.checkOutBuffers = c.check;
        auto device = usbtest::Profile("uac1-headset");
        device->CaptureOut(1 << 16);
        Stack stack(device, options);
        Selected sel = Select(stack, 1);
        AsyncUrb a;
        std::vector<uint8_t> buffer;
        ULONG start = stack.Port().CurrentFrame() + 2;
        BuildIso(a, sel.out, 8, 44 * 4, false, buffer, start, false);
        std::fill(buffer.begin(), buffer.end(), 0x11);
        ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
        if (c.firstNew)
            SleepUntil(stack.Port().FrameTime(start) + (c.firstNew - 1) * kMs + kMs / 2);
        std::fill(buffer.begin(), buffer.end(), 0x22);
        stack.Wait(a);
        EXPECT_EQ(a.c.status, STATUS_SUCCESS);
        const auto &got = device->CapturedOut();
        ASSERT_EQ(got.size(), buffer.size());
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(got[i * 44 * 4], i < c.firstNew ? 0x11 : 0x22) << "packet " << i;
        if (c.check)
        {
            EXPECT_TRUE(TookFault(verifier::Fault::TransferBufferChanged, "endpoint 0x01"));
        }
        else
            EXPECT_EQ(verifier::FailureCount(), 0u);
        stack.Free(a);
    }

    // Control and bulk OUT data stays the driver's to keep until completion too.
    Stack stack(usbtest::Profile("uac1-headset"));
    AsyncUrb set;
    set.urbBytes.resize(sizeof(URB));
    std::vector<uint8_t> volume{0x00, 0xF6};
    UsbBuildVendorRequest(set.Urb(), URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          0, 0, testbed::uac::SET_CUR, 0x0201, 0x0200, volume.data(), nullptr, 2, nullptr);
    ASSERT_EQ(stack.SubmitAsync(set), STATUS_PENDING);
    volume[1] = 0xEC; // the next request's value, written too early
    stack.Wait(set);
    EXPECT_TRUE(TookFault(verifier::Fault::TransferBufferChanged, "URB function 0x001B"));
    // The device took the value as it was at submission.
    EXPECT_EQ(*stack.Device().GetCur(2, 2, 1), (std::vector<uint8_t>{0x00, 0xF6}));
    stack.Free(set);
}

TEST_F(UsbIsoFidelity, OutPacketsOfPartialFramesAreFlaggedAndTheirBytesKept)
{
    auto device = usbtest::Profile("uac1-headset");
    device->CaptureOut(1 << 16);
    Stack stack(device);
    Selected sel = Select(stack, 1);
    AsyncUrb a;
    std::vector<uint8_t> buffer;
    // 8 packets of 6 bytes: one and a half 4-byte frames each.
    BuildIso(a, sel.out, 8, 6, false, buffer, 0, true);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = (uint8_t)i;
    ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
    stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_SUCCESS);
    EXPECT_TRUE(TookFault(verifier::Fault::IsoPacketSize, "not a whole number of 4-byte audio frames", 8));
    auto stats = device->Stats(0x01);
    EXPECT_EQ(stats.partialPackets, 8u);
    EXPECT_EQ(stats.receivedFrames, 48u / 4); // not 8 x 1 frame cut from each packet
    EXPECT_EQ(device->CapturedOut(), buffer);
    stack.Free(a);
}

// A playback setting whose descriptors describe two formats (2 x 16-bit, then
// 3 x 24-bit after its endpoints): the device streams the first, but the host
// may have taken the second, so packets of either frame are whole; a packet
// of neither is flagged.
TEST_F(UsbIsoFidelity, OutPacketsOfAnyFrameTheSettingDescribesAreWhole)
{
    testbed::DeviceDefinition def = TwoClockHeadset();
    testbed::ConfigBuilder b(2);
    b.Association(0, 3, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x04)
        .ClockSource(10, 0x03, 0x07)
        .InputTerminal(1, 0x0101, 2, 10, 0x3)
        .OutputTerminal(3, 0x0302, 2, 10)
        .InputTerminal(4, 0x0201, 1, 10, 0x4)
        .OutputTerminal(6, 0x0101, 4, 10)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2, 0x1, 0x3)
        .FormatUac2(2, 16)
        .Endpoint(0x01, 0x05, 9 * 13, 1)
        .CsEndpoint()
        .AsGeneralUac2(1, 3, 0x1, 0x7)
        .FormatUac2(3, 24)
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac2(6, 1, 0x1, 0x4)
        .FormatUac2(2, 16)
        .Endpoint(0x82, 0x05, 1 * 2 * 13, 1)
        .CsEndpoint();
    def.descriptors.configuration = b.Build();
    auto device = std::make_shared<testbed::VirtualDevice>(def);
    Stack stack(device);
    Selected sel = Select(stack, 1);
    struct Case
    {
        ULONG bytes;
        ULONG flagged;
    } cases[] = {{8, 0}, {18, 0}, {36, 0}, {10, 8}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.bytes);
        AsyncUrb a;
        std::vector<uint8_t> buffer;
        BuildIso(a, sel.out, 8, c.bytes, false, buffer, 0, true); // one high-speed frame
        ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
        stack.Wait(a);
        EXPECT_EQ(a.c.status, STATUS_SUCCESS);
        if (c.flagged)
            EXPECT_TRUE(
                TookFault(verifier::Fault::IsoPacketSize, "not a whole number of 4-byte audio frames", c.flagged));
        else
            EXPECT_TRUE(verifier::TakeFailures().empty());
        stack.Free(a);
    }
    EXPECT_EQ(device->Stats(0x01).partialPackets, 8u);
}

TEST_F(UsbIsoFidelity, OutPacketSizesAreCheckedAgainstTheNominalRateWhenAsked)
{
    // A packet may be one audio frame off rate x interval, no more.
    struct Case
    {
        const char *profile;
        uint32_t rate; // 0: the device's default
        ULONG frames;  // per packet
        bool flagged;
    } cases[] = {
        {"uac1-headset", 44100, 44, false}, {"uac1-headset", 44100, 45, false}, {"uac1-headset", 44100, 43, true},
        {"uac1-headset", 44100, 46, true},  {"uac1-headset", 48000, 47, false}, {"uac1-headset", 48000, 49, false},
        {"uac1-headset", 48000, 46, true},  {"uac2-headset", 0, 5, false},      {"uac2-headset", 0, 7, false},
        {"uac2-headset", 0, 4, true},       {"uac2-headset", 0, 8, true},
    };
    for (bool check : {true, false})
        for (const Case &c : cases)
        {
            SCOPED_TRACE(testing::Message()
                         << c.profile << " " << c.rate << " Hz, " << c.frames << " frames, check " << check);
            auto device = usbtest::Profile(c.profile);
            device->CheckOutPacketSizes(check);
            Stack stack(device);
            Selected sel = Select(stack, device->UacVersion() == 2 ? 2 : 1);
            if (c.rate)
            {
                std::vector<uint8_t> rate{(uint8_t)c.rate, (uint8_t)(c.rate >> 8), (uint8_t)(c.rate >> 16)};
                ASSERT_EQ(stack.Request(URB_FUNCTION_CLASS_ENDPOINT, false, testbed::uac::SET_CUR, 0x0100, 0x01, rate),
                          STATUS_SUCCESS);
            }
            ULONG packets = device->UacVersion() == 2 ? 8 : 1;
            AsyncUrb a;
            std::vector<uint8_t> buffer;
            BuildIso(a, sel.out, packets, c.frames * 4, false, buffer, 0, true);
            ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
            stack.Wait(a);
            if (check && c.flagged)
            {
                EXPECT_TRUE(TookFault(verifier::Fault::IsoPacketSize, "from the nominal", packets));
            }
            else
                EXPECT_EQ(verifier::FailureCount(), 0u);
            EXPECT_EQ(device->Stats(0x01).offRatePackets, check && c.flagged ? packets : 0u);
            stack.Free(a);
        }
}

TEST_F(UsbIsoFidelity, EachClockDomainDriftsOnItsOwn)
{
    // Ten seconds of recording and explicit feedback with the two streams on
    // clocks that run apart; the frames and the feedback follow each clock.
    struct Case
    {
        const char *name;
        std::function<testbed::DeviceDefinition()> make;
        uint8_t playDomain, recordDomain;
    } cases[] = {
        {"UAC2, two clock sources", TwoClockHeadset, 10, 11},
        {"UAC1, one clock per streaming interface", [] { return *testbed::Profile("uac1-headset"); }, 1, 2},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<testbed::VirtualDevice>(c.make());
        device->SetClockPpm(c.playDomain, 200);
        device->SetClockPpm(c.recordDomain, -300);
        EXPECT_EQ(device->ClockDomain(1), c.playDomain);
        EXPECT_EQ(device->ClockDomain(2), c.recordDomain);
        bool high = device->GetSpeed() == testbed::Speed::High;
        Stack stack(device);
        Selected sel = Select(stack, 2);
        // Two recording URBs of 10 ms in turn, so the pipe never idles.
        ULONG perMs = high ? 8 : 1;
        ULONG room = high ? 2 * 13 : 2 * 49;
        AsyncUrb urbs[2];
        std::vector<uint8_t> buffers[2];
        for (int k = 0; k < 2; ++k)
        {
            BuildIso(urbs[k], sel.in, 10 * perMs, room, true, buffers[k], 0, true);
            ASSERT_EQ(stack.SubmitAsync(urbs[k]), STATUS_PENDING);
        }
        uint64_t bytes = 0;
        for (int n = 0; n < 1000; ++n)
        {
            AsyncUrb &a = urbs[n % 2];
            stack.Wait(a);
            ASSERT_EQ(a.c.status, STATUS_SUCCESS);
            auto &u = a.Urb()->UrbIsochronousTransfer;
            for (ULONG i = 0; i < u.NumberOfPackets; ++i)
                bytes += u.IsoPacket[i].Length;
            if (n < 998)
            {
                BuildIso(a, sel.in, 10 * perMs, room, true, buffers[n % 2], 0, true);
                ASSERT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
            }
        }
        // 48000 x (1 - 300e-6) frames per second for 10 s (the device's
        // default rate: 48 kHz on the UAC2 clock, 44.1 kHz on the UAC1 endpoint).
        double nominal = high ? 48000 : 44100;
        double expected = nominal * (1 - 300e-6) * 10;
        EXPECT_NEAR((double)bytes / 2, expected, 1.0);

        // The playback clock's rate, as its feedback (UAC2) or its FIFO (UAC1) shows it.
        if (sel.feedback)
        {
            AsyncUrb fb;
            std::vector<uint8_t> value;
            BuildIso(fb, sel.feedback, 1, 4, true, value, 0, true);
            ASSERT_EQ(stack.SubmitAsync(fb), STATUS_PENDING);
            stack.Wait(fb);
            uint32_t v = value[0] | value[1] << 8 | value[2] << 16 | (uint32_t)value[3] << 24;
            EXPECT_EQ(v, (uint32_t)std::llround(48000 * (1 + 200e-6) / 8000 * 65536));
            stack.Free(fb);
        }
        EXPECT_NEAR(device->DeviceRate(48000, c.playDomain), 48009.6, 1e-9);
        EXPECT_NEAR(device->DeviceRate(48000, c.recordDomain), 47985.6, 1e-9);
        for (auto &a : urbs)
            stack.Free(a);
        // Setting every clock at once undoes the per-domain offsets.
        device->SetClockPpm(50);
        EXPECT_EQ(device->ClockPpm(c.playDomain), 50);
        EXPECT_EQ(device->ClockPpm(c.recordDomain), 50);
    }
}
