// The virtual device's behaviour: class requests on its entities and
// streaming interfaces, rules and hooks, the interrupt endpoint, what its IN
// endpoints produce and how its feedback is formatted.
#include "usb/harness.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

using testbed::Bytes;
using testbed::RequestRule;
using usbtest::AsyncUrb;
using usbtest::Stack;
using Action = testbed::RequestRule::Action;

namespace
{
class VirtualDevice : public uactest::Test
{
};

std::shared_ptr<testbed::VirtualDevice> Uac1WithSelector()
{
    testbed::ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0201, 1)
        .InputTerminal(2, 0x0603, 2)
        .SelectorUnit(3, {1, 2})
        .FeatureUnit(4, 3, {0x01, 0x02}, 1)
        .OutputTerminal(5, 0x0101, 4)
        .Endpoint(0x83, 0x03, 2, 16)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac1(5)
        .FormatUac1(1, 2, 16, {48000})
        .Endpoint(0x82, 0x05, 98, 1)
        .HidInterface(2, 30, 0x84);
    testbed::DeviceDefinition def;
    def.speed = standin::usb::Speed::Full;
    def.descriptors.device = testbed::DeviceDescriptor({});
    def.descriptors.configuration = b.Build();
    return std::make_shared<testbed::VirtualDevice>(def);
}
} // namespace

TEST_F(VirtualDevice, UnitOneSelectorMemoryAndHidRequests)
{
    auto device = Uac1WithSelector();
    Stack stack(device);
    const USHORT su = 3 << 8;
    Bytes b(1);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0, su, b), STATUS_SUCCESS);
    EXPECT_EQ(b, Bytes{1});
    // Positions 1..bNrInPins are taken; 0 and 3 are refused.
    for (uint8_t pos : {0, 2, 3})
    {
        Bytes set{pos};
        EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0, su, set),
                  pos == 2 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL)
            << (int)pos;
    }
    b.assign(1, 0);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0, su, b), STATUS_SUCCESS);
    EXPECT_EQ(b, Bytes{2});
    b.assign(1, 0);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x83, 0, su, b), STATUS_SUCCESS);
    EXPECT_EQ(b, Bytes{2}); // GET_MAX: the number of inputs

    // GET_MEM: the length word at offset 16, then the block from offset 0.
    Bytes block(20, 0);
    block[16] = 20;
    block[18] = 2;
    device->SetMemory(4, block);
    Bytes len(2);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x85, 0x0010, 4 << 8, len), STATUS_SUCCESS);
    EXPECT_EQ(len, (Bytes{20, 0}));
    Bytes all(20);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x85, 0x0000, 4 << 8, all), STATUS_SUCCESS);
    EXPECT_EQ(all, block);

    // HID interface 2: SET_REPORT is accepted and logged with its data; a
    // hook answers GET_REPORT.
    device->SetHidHook([](const standin::usb::Setup &s, const uint8_t *) -> std::optional<standin::usb::ControlReply> {
        if (s.bRequest == 0x01)
            return standin::usb::ControlReply::Ok({0x10, 0, 0});
        return std::nullopt;
    });
    Bytes report{0x20, 0x32, 0x30, 0x01};
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x09, 0x0200, 2, report), STATUS_SUCCESS);
    Bytes got(3);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0100, 2, got), STATUS_SUCCESS);
    EXPECT_EQ(got, (Bytes{0x10, 0, 0}));
    auto &log = device->Log();
    auto setReport = std::find_if(log.begin(), log.end(), [](auto &e) { return e.setup.bRequest == 0x09; });
    ASSERT_NE(setReport, log.end());
    EXPECT_EQ(setReport->setup.bmRequestType, 0x21);
    EXPECT_EQ(setReport->out, report);
}

TEST_F(VirtualDevice, UnitTwoStreamingInterfaceAndClockValidity)
{
    auto device = usbtest::Profile("uac2-headset");
    Stack stack(device);
    auto cfg = stack.Configure();
    // Valid alternate settings (5 bytes asked): bControlSize then the bitmap.
    Bytes valid(5);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0200, 1, valid), STATUS_SUCCESS);
    EXPECT_EQ(valid, (Bytes{4, 0x07, 0, 0, 0})); // alternates 0, 1 and 2
    // At 96 kHz only alternate 1 is valid.
    device->SetValidAltSettings(1, 96000, {1, 0x03});
    Bytes rate{0x00, 0x77, 0x01, 0x00};
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0100, 10 << 8, rate), STATUS_SUCCESS);
    EXPECT_EQ(device->ClockRate(10), 96000u);
    valid.assign(5, 0);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0200, 1, valid), STATUS_SUCCESS);
    EXPECT_EQ(valid, (Bytes{1, 0x03}));
    // Active alternate setting, and clock validity.
    stack.SelectAlt(cfg.handle, 1, 2, 2);
    Bytes act(1);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0100, 1, act), STATUS_SUCCESS);
    EXPECT_EQ(act, Bytes{2});
    Bytes v(1);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0200, 10 << 8, v), STATUS_SUCCESS);
    EXPECT_EQ(v, Bytes{1});
    device->SetClockValid(10, false);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0200, 10 << 8, v), STATUS_SUCCESS);
    EXPECT_EQ(v, Bytes{0});
    // Terminal connector control (terminal 3 declares it): every channel
    // connected by default, a test's value otherwise.
    Bytes conn(6);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0200, 3 << 8, conn), STATUS_SUCCESS);
    EXPECT_EQ(conn, (Bytes{2, 0x03, 0, 0, 0, 0}));
    device->SetCur(3, 2, 0, {2, 0x01, 0, 0, 0, 0});
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0200, 3 << 8, conn), STATUS_SUCCESS);
    EXPECT_EQ(conn, (Bytes{2, 0x01, 0, 0, 0, 0}));
    // Input terminal 1 has no connector control: refused.
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0200, 1 << 8, conn), STATUS_UNSUCCESSFUL);
    // A vendor selector of the feature unit (144) keeps what is set.
    Bytes vs{1};
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x9000, 2 << 8, vs), STATUS_SUCCESS);
    Bytes vg(1);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x9000, 2 << 8, vg), STATUS_SUCCESS);
    EXPECT_EQ(vg, Bytes{1});

    // A continuous subrange, reported as it is.
    device->SetClockSubranges(10, {{8000, 192000, 1}});
    Bytes r(14);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x02, 0x0100, 10 << 8, r), STATUS_SUCCESS);
    EXPECT_EQ(r, (Bytes{1, 0, 0x40, 0x1F, 0, 0, 0x00, 0xEE, 0x02, 0, 1, 0, 0, 0}));
}

TEST_F(VirtualDevice, RulesChangeAnswersPerCallAndSetsCanBeIgnored)
{
    auto device = usbtest::Profile("uac2-headset");
    Stack stack(device);
    const USHORT fu = 2 << 8;
    // The second read of a list answers differently from the first.
    RequestRule second;
    second.bmRequestType = 0xA1;
    second.bRequest = 0x02;
    second.wValue = 0x0100;
    second.action = Action::Reply;
    second.data = {2, 0};
    second.skip = 1;
    second.times = 1;
    device->AddRule(second);
    Bytes a(2), b(2), c(2);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x02, 0x0100, 10 << 8, a), STATUS_SUCCESS);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x02, 0x0100, 10 << 8, b), STATUS_SUCCESS);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x02, 0x0100, 10 << 8, c), STATUS_SUCCESS);
    EXPECT_EQ(a, (Bytes{4, 0}));
    EXPECT_EQ(b, (Bytes{2, 0}));
    EXPECT_EQ(c, (Bytes{4, 0}));

    // A SET that the device accepts but ignores: a later GET keeps the old value.
    RequestRule ignore;
    ignore.bmRequestType = 0x21;
    ignore.bRequest = 0x01;
    ignore.action = Action::IgnoreSet;
    device->AddRule(ignore);
    Bytes mute{1};
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0100, fu, mute), STATUS_SUCCESS);
    Bytes m(1, 0xEE);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0100, fu, m), STATUS_SUCCESS);
    EXPECT_EQ(m, Bytes{0});
    device->ClearRules();
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0100, fu, mute), STATUS_SUCCESS);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0100, fu, m), STATUS_SUCCESS);
    EXPECT_EQ(m, Bytes{1});
    EXPECT_EQ(device->GetCur(2, 1, 0), Bytes{1});

    // The log as text: the three RANGE reads (the second answered by the
    // rule), the ignored SET, and the rest.
    std::vector<std::string> lines = device->LogLines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "A1 02 0100 0A00 0002 < 04 00");
    EXPECT_EQ(lines[1], "A1 02 0100 0A00 0002 < 02 00");
    EXPECT_EQ(lines[3], "21 01 0100 0200 0001 > 01");
    EXPECT_EQ(lines[4], "A1 01 0100 0200 0001 < 00");

    // A UAC2 feature unit bit pair: read-only (01) refuses SET, program-only
    // (10) refuses GET.
    testbed::ConfigBuilder cb(2);
    cb.AudioControl(0).Header().ClockSource(9).InputTerminal(1, 0x0101, 2, 9).FeatureUnit(2, 1, {0x01, 0x02, 0x03});
    testbed::DeviceDefinition def;
    def.descriptors.device = testbed::DeviceDescriptor({});
    def.descriptors.configuration = cb.Build();
    Stack pairs(std::make_shared<testbed::VirtualDevice>(def));
    Bytes x{1};
    EXPECT_EQ(pairs.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0100, fu, x), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pairs.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0100, fu, x), STATUS_SUCCESS);
    x = {1};
    EXPECT_EQ(pairs.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0101, fu, x), STATUS_SUCCESS);
    EXPECT_EQ(pairs.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0101, fu, x), STATUS_UNSUCCESSFUL);
    x = {1};
    EXPECT_EQ(pairs.Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0102, fu, x), STATUS_SUCCESS);
    EXPECT_EQ(pairs.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0102, fu, x), STATUS_SUCCESS);
}

TEST_F(VirtualDevice, UnitOneStatusWordsArriveOnTheInterruptPipeInOrder)
{
    auto device = usbtest::Profile("uac1-headset");
    Stack stack(device);
    auto cfg = stack.Configure();
    USBD_PIPE_HANDLE pipe = usbtest::Info(cfg.interfaces[0])->Pipes[0].PipeHandle;
    device->PushStatusUac1(0x00, 2);
    device->PushStatusUac1(0x40, 5);
    for (Bytes want : {Bytes{0x00, 2}, Bytes{0x40, 5}})
    {
        URB urb{};
        Bytes buffer(2);
        UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                               buffer.data(), nullptr, 2, USBD_TRANSFER_DIRECTION_IN, nullptr);
        ULONGLONG t0 = standin::Now();
        EXPECT_EQ(stack.Submit(&urb), STATUS_SUCCESS);
        EXPECT_EQ(buffer, want);
        EXPECT_LE(standin::Now() - t0, 16 * standin::kMs); // bInterval 16 at full speed
    }
    // A message longer than the reader's buffer is a babble error.
    device->PushInterrupt({1, 2, 3});
    URB urb{};
    Bytes buffer(2);
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer.data(),
                                           nullptr, 2, USBD_TRANSFER_DIRECTION_IN, nullptr);
    EXPECT_EQ(stack.Submit(&urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_BUFFER_OVERRUN);
}

TEST_F(VirtualDevice, InEndpointsPlayAToneOrWhatTheOutEndpointReceived)
{
    auto device = usbtest::Profile("uac2-headset");
    Stack stack(device);
    auto cfg = stack.Configure();
    auto play = stack.SelectAlt(cfg.handle, 1, 1, 2);
    USBD_PIPE_HANDLE out = usbtest::Info(play)->Pipes[0].PipeHandle;
    auto rec = stack.SelectAlt(cfg.handle, 2, 1, 1);
    USBD_PIPE_HANDLE in = usbtest::Info(rec)->Pipes[0].PipeHandle;

    auto iso = [&](USBD_PIPE_HANDLE pipe, bool isIn, Bytes &buffer, ULONG n, ULONG size) {
        AsyncUrb a;
        a.urbBytes.assign(GET_ISO_URB_SIZE(n), 0);
        buffer.resize((size_t)n * size);
        auto &u = a.Urb()->UrbIsochronousTransfer;
        u.Hdr.Length = (USHORT)a.urbBytes.size();
        u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        u.PipeHandle = pipe;
        u.TransferFlags = (isIn ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0) | USBD_START_ISO_TRANSFER_ASAP;
        u.TransferBuffer = buffer.data();
        u.TransferBufferLength = (ULONG)buffer.size();
        u.NumberOfPackets = n;
        for (ULONG i = 0; i < n; ++i)
        {
            u.IsoPacket[i].Offset = i * size;
            u.IsoPacket[i].Length = isIn ? 0 : size;
        }
        EXPECT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
        stack.Wait(a);
        EXPECT_EQ(a.c.status, STATUS_SUCCESS);
        std::vector<ULONG> lengths;
        for (ULONG i = 0; i < n; ++i)
            lengths.push_back(u.IsoPacket[i].Length);
        stack.Free(a);
        return lengths;
    };

    // A 1 kHz tone at half scale on the 16-bit mono capture: sample k is
    // round(0.5 x 32767 x sin(2 pi 1000 k / 48000)).
    device->SetInSource(testbed::InSource::Tone, 1000, 0.5);
    Bytes captured;
    auto lengths = iso(in, true, captured, 16, 26);
    size_t k = 0;
    for (ULONG i = 0; i < 16; ++i)
    {
        ASSERT_EQ(lengths[i], 12u);
        for (ULONG f = 0; f < 6; ++f, ++k)
        {
            int16_t v = (int16_t)(captured[i * 26 + 2 * f] | captured[i * 26 + 2 * f + 1] << 8);
            EXPECT_EQ(v, (int16_t)std::lround(0.5 * 32767 * std::sin(2 * M_PI * 1000.0 * (double)k / 48000.0))) << k;
        }
    }

    // Loopback: the capture endpoint sends back the playback bytes (the
    // recording is mono 16-bit, so each 4-byte stereo frame comes back as two
    // 2-byte frames).
    device->SetInSource(testbed::InSource::Loopback);
    Bytes sent;
    sent.resize(8 * 24);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = (uint8_t)(i * 13 + 5);
    Bytes copy = sent;
    iso(out, false, copy, 8, 24);
    Bytes back;
    lengths = iso(in, true, back, 16, 26);
    Bytes joined;
    for (ULONG i = 0; i < 16; ++i)
        joined.insert(joined.end(), back.begin() + i * 26, back.begin() + i * 26 + lengths[i]);
    ASSERT_GE(joined.size(), sent.size());
    EXPECT_EQ(Bytes(joined.begin(), joined.begin() + (long)sent.size()), sent);
}

TEST_F(VirtualDevice, FeedbackFormatsAndModes)
{
    struct Case
    {
        const char *name;
        standin::usb::Speed speed;
        testbed::FeedbackMode mode;
        size_t bytes;
        uint32_t value;
    };
    // 44.1 kHz nominal: 10.14 per frame = 44.1 x 16384 = 722534.4 -> 722534 (0x0B0666);
    // 16.16 per microframe = 5.5125 x 65536 = 361267.2 -> 361267 (0x58333).
    const Case cases[] = {
        {"full speed exact", standin::usb::Speed::Full, testbed::FeedbackMode::Exact, 3, 722534},
        {"high speed exact", standin::usb::Speed::High, testbed::FeedbackMode::Exact, 4, 361267},
        {"full speed, wrong size", standin::usb::Speed::Full, testbed::FeedbackMode::WrongSize, 4, 722534u << 2},
        {"high speed fixed", standin::usb::Speed::High, testbed::FeedbackMode::Fixed, 4, 0x58380},
        {"empty", standin::usb::Speed::High, testbed::FeedbackMode::Empty, 0, 0},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        auto def = *testbed::Profile("uac2-headset");
        def.speed = c.speed;
        testbed::VirtualDevice device(def);
        device.SetClockRates(10, {44100});
        device.SetFeedbackMode(c.mode, 0x58380);
        ASSERT_EQ(device.SetConfiguration(1), USBD_STATUS_SUCCESS);
        ASSERT_EQ(device.SetInterface(1, 1), USBD_STATUS_SUCCESS);
        uint8_t buf[8] = {};
        auto r = device.IsoIn(0x81, 0, buf, sizeof buf);
        EXPECT_EQ(r.status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(r.length, c.bytes);
        uint32_t v = 0;
        for (size_t i = 0; i < c.bytes; ++i)
            v |= (uint32_t)buf[i] << (8 * i);
        EXPECT_EQ(v, c.value);
    }
}

TEST_F(VirtualDevice, FifoCountsUnderrunsAndOverrunsAndTheServoLeansOnIt)
{
    auto def = *testbed::Profile("uac2-headset");
    def.behaviour = nullptr; // 48 kHz, FIFO set below
    testbed::VirtualDevice device(def);
    device.SetFifo(48, 96); // start at 1 ms queued, hold 2 ms
    ASSERT_EQ(device.SetConfiguration(1), USBD_STATUS_SUCCESS);
    ASSERT_EQ(device.SetInterface(1, 1), USBD_STATUS_SUCCESS);
    const ULONGLONG uf = standin::kMs / 8;
    uint8_t packet[24 * 4] = {};
    // Eight 6-frame packets in one microframe slot each: 48 frames, playing starts.
    ULONGLONG t = 0;
    for (int i = 0; i < 8; ++i, t += uf)
        device.IsoOut(0x01, t, packet, 24);
    auto s = device.Stats(0x01, t);
    EXPECT_TRUE(s.playing);
    // Playing began with the 8th packet (t = 7 uf); 1 uf at 48 kHz drains 6 frames.
    EXPECT_NEAR(s.fifoFrames, 48.0 - 6.0, 1e-9);

    // Four times the rate for a while: the 96-frame FIFO overflows.
    for (int i = 0; i < 8; ++i, t += uf)
        device.IsoOut(0x01, t, packet, 96);
    s = device.Stats(0x01, t);
    EXPECT_GT(s.overruns, 0u);
    EXPECT_LE(s.fifoFrames, 96.0);

    // The servo reports more than the rate when the FIFO is below half, less above.
    device.SetFeedbackMode(testbed::FeedbackMode::Servo);
    uint8_t fb[4];
    device.IsoIn(0x81, t, fb, 4);
    uint32_t full = (uint32_t)(fb[0] | fb[1] << 8 | fb[2] << 16 | (uint32_t)fb[3] << 24);
    EXPECT_LT(full, 6u * 65536);

    // Nothing for 10 ms: the FIFO runs dry once.
    t += 10 * standin::kMs;
    s = device.Stats(0x01, t);
    EXPECT_EQ(s.underruns, 1u);
    EXPECT_FALSE(s.playing);
    EXPECT_EQ(s.fifoFrames, 0.0);
    device.IsoIn(0x81, t, fb, 4);
    uint32_t empty = (uint32_t)(fb[0] | fb[1] << 8 | fb[2] << 16 | (uint32_t)fb[3] << 24);
    EXPECT_GT(empty, 6u * 65536);
    EXPECT_EQ(s.receivedFrames, 8u * 6 + 8u * 24);
}

// The clock sources of descriptors files as the virtual device answers
// them: each runs at 48 kHz. A file that holds an example device's bytes,
// under any name, answers that device firmware's rates. Any other file (an
// example with another bcdDevice is another device): the RANGE of an
// internal fixed clock (file 12: bmAttributes 0x01) lists its one rate, as
// such devices answer, and that of an internal programmable clock (files 08
// and 10: bmAttributes 0x03) 44.1, 48 and 96 kHz.
TEST_F(VirtualDevice, DescriptorsFileClocksAnswerTheirRange)
{
    struct Case
    {
        const char *file;
        standin::usb::Speed speed;
        bool otherDevice; // the copy's bcdDevice changed
        std::vector<uint32_t> rates;
    };
    const Case cases[] = {
        {"12-tinyusb-4ch-mic-fs-uac2.bin", standin::usb::Speed::Full, true, {48000}},
        {"08-tinyusb-uac2-headset-hs-uac2.bin", standin::usb::Speed::High, true, {44100, 48000, 96000}},
        {"10-tinyusb-speaker-fb-hs-uac2.bin", standin::usb::Speed::High, true, {44100, 48000, 96000}},
        // Copies under another name: the examples themselves.
        {"08-tinyusb-uac2-headset-hs-uac2.bin", standin::usb::Speed::High, false, {44100, 48000}},
        {"10-tinyusb-speaker-fb-hs-uac2.bin", standin::usb::Speed::High, false, {44100, 48000, 88200, 96000}},
        {"12-tinyusb-4ch-mic-fs-uac2.bin", standin::usb::Speed::Full, false, {48000}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.file) + (c.otherDevice ? ", another bcdDevice" : ", a renamed copy"));
        const std::string from = std::string(UAC_SOURCE_DIR) + "/tests/device/data/" + c.file;
        const std::string copy = testing::TempDir() + "own-name-" + std::to_string(getpid()) + "-" + c.file;
        {
            std::ifstream in(from, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_GT(bytes.size(), 18u);
            if (c.otherDevice)
                bytes[12] = (char)(bytes[12] ^ 0x01); // bcdDevice, low byte
            std::ofstream(copy, std::ios::binary | std::ios::trunc).write(bytes.data(), (std::streamsize)bytes.size());
        }
        std::string error;
        auto device = testbed::MakeDevice(copy, &error, c.speed);
        std::remove(copy.c_str());
        ASSERT_TRUE(device) << error;
        Stack stack(device);
        ASSERT_EQ(stack.Configure().status, STATUS_SUCCESS);
        Bytes range(2 + 12 * 4);
        ASSERT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x02, 0x0100, 4 << 8, range), STATUS_SUCCESS);
        Bytes expected;
        testbed::Put16(expected, (uint32_t)c.rates.size());
        for (uint32_t rate : c.rates)
        {
            testbed::Put32(expected, rate);
            testbed::Put32(expected, rate);
            testbed::Put32(expected, 0);
        }
        EXPECT_EQ(range, expected);
        Bytes cur(4);
        ASSERT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x01, 0x0100, 4 << 8, cur), STATUS_SUCCESS);
        EXPECT_EQ(cur, (Bytes{0x80, 0xBB, 0x00, 0x00}));
    }
}
