// What the host and the device offer a wave path: the pin's signal-processing
// modes through the miniport, a settable performance counter, an engine that
// writes ahead of the position, and the device's FIFO and feedback ranges and
// converter resolution on its isochronous endpoints.
#include "host_fixture.h"
#include "testbed/device/descriptors.h"
#include "usb/harness.h"

#include <cmath>

using host::AudioStack;
using host::KsResult;
using standin::kMs;
using usbtest::AsyncUrb;
using usbtest::Stack;

namespace
{
class WaveHost : public hosttest::Started
{
};
class DeviceStreams : public uactest::Test
{
};
class PerformanceCounter : public uactest::Test
{
};
} // namespace

TEST_F(WaveHost, APinsSignalProcessingModesComeFromTheMiniport)
{
    PFILE_OBJECT wave = Open(u"TestWave");
    // The size first, then the list: a KSMULTIPLE_ITEM and the two modes.
    KsResult r = AudioStack::PinProperty(wave, KSPROPSETID_AudioSignalProcessing,
                                         KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, 0, KSPROPERTY_TYPE_GET, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.information, 8u + 2 * 16);
    uint8_t value[40];
    r = AudioStack::PinProperty(wave, KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, 0,
                                KSPROPERTY_TYPE_GET, value, sizeof value);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 40u);
    KSMULTIPLE_ITEM h;
    memcpy(&h, value, sizeof h);
    EXPECT_EQ(h.Size, 40u);
    EXPECT_EQ(h.Count, 2u);
    GUID modes[2];
    memcpy(modes, value + 8, sizeof modes);
    EXPECT_EQ(modes[0], AUDIO_SIGNALPROCESSINGMODE_RAW);
    EXPECT_EQ(modes[1], AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
    r = AudioStack::PinProperty(wave, KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, 0,
                                KSPROPERTY_TYPE_GET, value, 39);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);

    // The miniport's refusal for the bridge pin, a pin past the end, a SET.
    struct Case
    {
        ULONG pin, verb;
        NTSTATUS status;
    } cases[] = {
        {1, KSPROPERTY_TYPE_GET, STATUS_NOT_SUPPORTED},
        {2, KSPROPERTY_TYPE_GET, STATUS_INVALID_PARAMETER},
        {0, KSPROPERTY_TYPE_SET, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AudioStack::PinProperty(wave, KSPROPSETID_AudioSignalProcessing,
                                          KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, c.pin, c.verb, value, sizeof value)
                      .status,
                  c.status)
            << c.pin;
    AudioStack::Close(wave);

    // A miniport without the interface has no such property.
    PFILE_OBJECT capture = Open(u"TestCapture");
    EXPECT_EQ(AudioStack::PinProperty(capture, KSPROPSETID_AudioSignalProcessing,
                                      KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, 0, KSPROPERTY_TYPE_GET, value,
                                      sizeof value)
                  .status,
              STATUS_NOT_FOUND);
    AudioStack::Close(capture);
}

TEST_F(PerformanceCounter, CountsAtTheFrequencyGivenFromTheStartGiven)
{
    struct Case
    {
        ULONGLONG frequency, start;
    } cases[] = {
        {10000000, 0},
        {3000000000ull, (1ull << 47) - 5000}, // a 3 GHz counter near 2^47
        {24000000, 123456789},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.frequency);
        standin::SetPerformanceCounter(c.frequency, c.start);
        LARGE_INTEGER f;
        EXPECT_EQ((ULONGLONG)KeQueryPerformanceCounter(&f).QuadPart, c.start);
        EXPECT_EQ((ULONGLONG)f.QuadPart, c.frequency);
        standin::SleepMs(2);
        EXPECT_EQ((ULONGLONG)KeQueryPerformanceCounter(nullptr).QuadPart, c.start + c.frequency / 500);
        // A virtual hour on: counts x frequency would not fit 64 bits at 3 GHz.
        standin::Sleep(3600 * standin::kSecond);
        EXPECT_EQ((ULONGLONG)KeQueryPerformanceCounter(nullptr).QuadPart,
                  c.start + c.frequency / 500 + 3600 * c.frequency);
    }
}

TEST_F(WaveHost, WrittenAheadTheEngineKeepsALeadAndLeavesTheRestSilent)
{
    PFILE_OBJECT wave = Open(u"TestWave");
    auto pcm = testadapter::PcmFormat(2, 48000, 16);
    NTSTATUS s;
    PFILE_OBJECT pin = AudioStack::OpenPin(wave, 0, pcm.data(), (ULONG)pcm.size(), &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    PVOID address;
    ULONG size;
    ASSERT_TRUE(pcstandin::GetPinBuffer(pin, &address, &size));
    auto *buffer = static_cast<uint8_t *>(address);
    const ULONG period = 1920, lead = 3 * period; // 10 ms of 48 kHz 4-byte frames
    ASSERT_EQ(size, 5 * period);

    host::WaveEngine engine(pin, true, testadapter::kBytesPerSecond);
    engine.SetWriteAhead(3, 0x55);
    struct Write
    {
        ULONGLONG offset;
        ULONG at, count;
    };
    std::vector<Write> writes;
    ULONG untouched = 0; // silence bytes past the written end, seen at the first period's write
    ULONG hooked = 0;
    std::vector<ULONG> positions; // read after each period
    engine.SetPeriodHook([&](ULONG n) {
        hooked = n;
        positions.push_back(engine.Result().position);
    });
    ASSERT_EQ(engine.Run(10, 12,
                         [&](ULONGLONG offset, uint8_t *bytes, ULONG count) {
                             ULONG at = (ULONG)(bytes - buffer);
                             if (writes.size() == 1)
                                 for (ULONG i = at + count; i < size; ++i)
                                     untouched += buffer[i] == 0x55;
                             writes.push_back({offset, at, count});
                             for (ULONG i = 0; i < count; ++i)
                                 bytes[i] = (uint8_t)((offset + i) * 7 + 1);
                         }),
              STATUS_SUCCESS);
    ASSERT_GE(writes.size(), 2u);
    // Before RUN: the lead at the start, the rest silence.
    EXPECT_EQ(writes[0].offset, 0u);
    EXPECT_EQ(writes[0].at, 0u);
    EXPECT_EQ(writes[0].count, lead);
    EXPECT_EQ(untouched, size - lead - period);
    // Then one period each period, contiguous in the stream and in the ring,
    // always ending the lead past the position.
    ULONGLONG written = lead;
    ULONG end = lead;
    for (size_t i = 1; i < writes.size(); ++i)
    {
        EXPECT_EQ(writes[i].offset, written) << i;
        EXPECT_EQ(writes[i].at, end) << i;
        written += writes[i].count;
        end = (end + writes[i].count) % size;
    }
    ASSERT_EQ(positions.size(), 12u);
    EXPECT_EQ(engine.Result().position, positions.back());
    EXPECT_EQ(written, lead + 12ull * period);
    EXPECT_EQ(end, (positions.back() + lead) % size);
    EXPECT_EQ(hooked, 12u);

    AudioStack::Close(pin);

    // The device jumps past the data written (three periods at once in the
    // second period): the engine writes the lead on from where the device reads.
    pin = AudioStack::OpenPin(wave, 0, pcm.data(), (ULONG)pcm.size(), &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    ASSERT_TRUE(pcstandin::GetPinBuffer(pin, &address, &size));
    buffer = static_cast<uint8_t *>(address);
    host::WaveEngine jumping(pin, true, testadapter::kBytesPerSecond);
    jumping.SetWriteAhead(3);
    testadapter::JumpPosition(3 * period, standin::Now() + 15 * kMs);
    writes.clear();
    std::vector<ULONG> jumped;
    jumping.SetPeriodHook([&](ULONG) { jumped.push_back(jumping.Result().position); });
    ASSERT_EQ(jumping.Run(10, 3,
                          [&](ULONGLONG offset, uint8_t *bytes, ULONG count) {
                              writes.push_back({offset, (ULONG)(bytes - buffer), count});
                          }),
              STATUS_SUCCESS);
    ASSERT_EQ(jumped.size(), 3u);
    EXPECT_EQ(jumping.Result().jumps, 1u);
    // The lead, one period, then after the jump a whole lead from the position, then one period.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1].at, lead);
    EXPECT_EQ(writes[1].count, period);
    EXPECT_EQ(writes[2].at, jumped[1]);
    EXPECT_EQ(writes[2].count, lead);
    EXPECT_EQ(writes[3].at, (jumped[1] + lead) % size);
    EXPECT_EQ((writes[3].at + writes[3].count) % size, (jumped[2] + lead) % size);
    AudioStack::Close(pin);
    AudioStack::Close(wave);
}

namespace
{
// A full-speed UAC1 device: stereo 16-bit playback at 48 kHz on 0x01, and
// stereo capture of 24 bits in 4-byte subframes on 0x82.
std::shared_ptr<testbed::VirtualDevice> Uac1Device()
{
    testbed::ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2)
        .OutputTerminal(2, 0x0301, 1)
        .InputTerminal(3, 0x0201, 2)
        .OutputTerminal(4, 0x0101, 3)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac1(1)
        .FormatUac1(2, 2, 16, {48000})
        .Endpoint(0x01, 0x09, 2 * 2 * 200, 1)
        .CsEndpoint(0x01)
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac1(4)
        .FormatUac1(2, 4, 24, {48000})
        .Endpoint(0x82, 0x05, 2 * 4 * 49, 1)
        .CsEndpoint(0x01);
    testbed::DeviceDefinition def;
    def.speed = standin::usb::Speed::Full;
    def.descriptors.device = testbed::DeviceDescriptor({});
    def.descriptors.configuration = b.Build();
    return std::make_shared<testbed::VirtualDevice>(def);
}

// One isochronous URB, sent ASAP and waited for: OUT packets of the frame
// counts given, or `inPackets` IN packets of `inRoom` bytes.
std::vector<ULONG> Transfer(Stack &stack, USBD_PIPE_HANDLE pipe, const std::vector<ULONG> &frames, ULONG frameBytes,
                            std::vector<uint8_t> *inData = nullptr, ULONG inPackets = 0, ULONG inRoom = 0)
{
    bool in = inData != nullptr;
    ULONG n = in ? inPackets : (ULONG)frames.size();
    ULONG room = in ? inRoom : 0;
    for (ULONG f : frames)
        room = std::max(room, f * frameBytes);
    AsyncUrb a;
    std::vector<uint8_t> local;
    std::vector<uint8_t> &buffer = in ? *inData : local;
    usbtest::BuildIso(a, pipe, n, room, in, buffer, 0, true);
    auto &u = a.Urb()->UrbIsochronousTransfer;
    if (!in)
    {
        // Packets of their own lengths, back to back in the buffer.
        ULONG offset = 0;
        for (ULONG i = 0; i < n; ++i)
        {
            u.IsoPacket[i].Offset = offset;
            u.IsoPacket[i].Length = frames[i] * frameBytes;
            offset += u.IsoPacket[i].Length;
        }
        u.TransferBufferLength = offset;
    }
    EXPECT_EQ(stack.SubmitAsync(a), STATUS_PENDING);
    stack.Wait(a);
    EXPECT_EQ(a.c.status, STATUS_SUCCESS);
    std::vector<ULONG> lengths;
    for (ULONG i = 0; i < n; ++i)
        lengths.push_back(u.IsoPacket[i].Length);
    stack.Free(a);
    return lengths;
}
} // namespace

TEST_F(DeviceStreams, TheFifoKeepsItsLeastAndGreatestFill)
{
    auto device = Uac1Device();
    device->SetFifo(96, 1000);
    Stack stack(device);
    auto cfg = stack.Configure();
    auto play = stack.SelectAlt(cfg.handle, 1, 1, 1);
    USBD_PIPE_HANDLE out = usbtest::Info(play)->Pipes[0].PipeHandle;

    // One packet a millisecond; the FIFO drains 48 frames a millisecond once
    // it holds 96. The oracle follows the fill packet by packet: just before
    // each packet lands (the least) and just after (the greatest).
    std::vector<ULONG> frames = {48, 48, 48, 40, 40, 40, 40, 40, 60, 60, 100, 100, 30, 30, 30};
    EXPECT_EQ(device->Stats(0x01).fifoMinFrames, 0.0);
    Transfer(stack, out, frames, 4);
    double fill = 0, least = 1e9, greatest = 0;
    bool playing = false;
    for (ULONG f : frames)
    {
        if (playing)
        {
            fill -= 48;
            least = std::min(least, fill);
        }
        fill += f;
        greatest = std::max(greatest, fill);
        if (!playing && fill >= 96)
        {
            playing = true;
            least = fill;
        }
    }
    auto stats = device->Stats(0x01);
    EXPECT_EQ(stats.rate, 48000u);
    EXPECT_NEAR(stats.fifoFrames, fill, 1e-6);
    EXPECT_NEAR(stats.fifoMinFrames, least, 1e-6);
    EXPECT_NEAR(stats.fifoMaxFrames, greatest, 1e-6);
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(stats.feedbackReports, 0u);

    // Left to run dry, it reaches 0; the statistics stay after the setting goes.
    auto later = device->Stats(0x01, standin::Now() + 50 * kMs);
    EXPECT_EQ(later.underruns, 1u);
    EXPECT_EQ(later.fifoMinFrames, 0.0);
    EXPECT_NEAR(later.fifoMaxFrames, greatest, 1e-6);
    stack.SelectAlt(cfg.handle, 1, 0, 0);
    auto reports = device->StreamReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].interfaceNumber, 1u);
    EXPECT_FALSE(reports[0].in);
    EXPECT_EQ(reports[0].stats.fifoMinFrames, 0.0);
    EXPECT_EQ(reports[0].stats.receivedFrames, 754u);
}

TEST_F(DeviceStreams, FeedbackReportsItsLeastAndGreatestRate)
{
    auto device = usbtest::Profile("uac2-headset");
    Stack stack(device);
    auto cfg = stack.Configure();
    auto play = stack.SelectAlt(cfg.handle, 1, 1, 2);
    USBD_PIPE_HANDLE feedback = usbtest::Info(play)->Pipes[1].PipeHandle;
    // 16.16 per microframe, read back as Hz: the oracle rounds as the device must.
    auto hz = [](double ppm) {
        double rate = 48000 * (1 + ppm * 1e-6);
        return (double)std::llround(rate / 8000 * 65536) / 65536 * 8000;
    };
    std::vector<uint8_t> data;
    device->SetClockPpm(250);
    auto lengths = Transfer(stack, feedback, {}, 0, &data, 4, 4);
    for (ULONG l : lengths)
        EXPECT_EQ(l, 4u);
    auto stats = device->Stats(0x01);
    EXPECT_EQ(stats.feedbackReports, lengths.size());
    EXPECT_DOUBLE_EQ(stats.feedbackMinHz, hz(250));
    EXPECT_DOUBLE_EQ(stats.feedbackMaxHz, hz(250));
    device->SetClockPpm(-400);
    Transfer(stack, feedback, {}, 0, &data, 4, 4);
    stats = device->Stats(0x01);
    EXPECT_EQ(stats.feedbackReports, 2 * lengths.size());
    EXPECT_DOUBLE_EQ(stats.feedbackMinHz, hz(-400));
    EXPECT_DOUBLE_EQ(stats.feedbackMaxHz, hz(250));
}

TEST_F(DeviceStreams, InSourcesSendOnlyTheConvertersBits)
{
    // 24 bits in a 4-byte subframe: every source but the loopback sends the
    // sample in the high three bytes with the low byte zero.
    auto device = Uac1Device();
    Stack stack(device);
    auto cfg = stack.Configure();
    auto rec = stack.SelectAlt(cfg.handle, 2, 1, 1);
    USBD_PIPE_HANDLE in = usbtest::Info(rec)->Pipes[0].PipeHandle;
    auto capture = [&]() {
        std::vector<uint8_t> data;
        auto lengths = Transfer(stack, in, {}, 0, &data, 4, 2 * 4 * 49);
        std::vector<int32_t> samples;
        for (ULONG p = 0; p < lengths.size(); ++p)
            for (ULONG i = 0; i + 4 <= lengths[p]; i += 4)
            {
                const uint8_t *b = data.data() + p * 2 * 4 * 49 + i;
                samples.push_back((int32_t)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24));
            }
        return samples;
    };

    // A full-scale tone: sample k is round((2^23 - 1) sin(2 pi 1000 k / 48000)) x 256.
    device->SetInSource(testbed::InSource::Tone, 1000, 1.0);
    auto tone = capture();
    ASSERT_EQ(tone.size(), 4u * 48 * 2);
    for (size_t k = 0; k < tone.size() / 2; ++k)
    {
        int32_t expect = (int32_t)std::lround(8388607.0 * std::sin(2 * M_PI * 1000.0 * (double)k / 48000.0)) * 256;
        ASSERT_EQ(tone[2 * k], expect) << k;
        ASSERT_EQ(tone[2 * k + 1], expect) << k;
    }

    // The ramp counts in the converter's bits.
    device->SetInSource(testbed::InSource::Ramp);
    auto ramp = capture();
    ASSERT_FALSE(ramp.empty());
    int32_t first = ramp[0] / 256;
    for (size_t k = 0; k < ramp.size() / 2; ++k)
        ASSERT_EQ(ramp[2 * k], (first + (int32_t)k) * 256) << k;

    // Given samples lose what lies below the converter's bits.
    std::vector<uint8_t> given;
    for (int i = 0; i < 64; ++i)
        for (uint8_t b : {(uint8_t)(0xA5 + i), (uint8_t)i, (uint8_t)(3 * i), (uint8_t)(0x80 | i)})
            given.push_back(b);
    device->SetInSamples(given);
    device->SetInSource(testbed::InSource::Samples);
    auto samples = capture();
    ASSERT_GE(samples.size(), 64u);
    for (size_t k = 0; k < samples.size(); ++k)
    {
        const uint8_t *g = given.data() + (k % 64) * 4;
        int32_t expect = (int32_t)((uint32_t)g[1] << 8 | (uint32_t)g[2] << 16 | (uint32_t)g[3] << 24);
        ASSERT_EQ(samples[k], expect) << k;
    }
}
