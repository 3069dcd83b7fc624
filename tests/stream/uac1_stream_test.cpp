// The UAC1 streams through the virtual host and device: packet sizes against
// floor(k x N / P) from the device's own packet record, opens and closes on
// the wire, capture delivery against the device's numbered IN stream, the
// silence of empty packets, over-long traffic and recovery.
#include "stream/uac_fixture.h"
#include "support/schedule.h"

#include <cmath>

namespace streamtest
{
namespace
{
using testbed::Speed;

struct Bus
{
    Speed speed;
    uint8_t interval;
    ULONG PacketsPerSecond() const
    {
        return speed == Speed::High ? 8000u >> (interval - 1) : 1000u;
    }
    std::string Name() const
    {
        return speed == Speed::High ? "HighB" + std::to_string(interval) : std::string("Full");
    }
};
const Bus kBuses[] = {{Speed::Full, 1}, {Speed::High, 1}, {Speed::High, 2}, {Speed::High, 3}, {Speed::High, 4}};
const ULONG kRates[] = {44100, 48000, 88200, 96000};

// The render settings of the UAC1 streaming device.
std::vector<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>> RenderFormats()
{
    return {{PcmFormat(2, 44100, 16), 1},
            {PcmFormat(2, 48000, 16), 2},
            {PcmFormat(2, 88200, 16), 3},
            {PcmFormat(2, 96000, 16), 4}};
}

// Checks the record of OUT packet lengths against the carry's law: after k
// packets from a zero carry, floor(k * N / P) frames. Answers the packets seen.
size_t CheckPacketLaw(const std::vector<uint32_t> &lengths, ULONG rate, ULONG perSecond, const char *what)
{
    uint64_t frames = 0;
    for (size_t k = 0; k < lengths.size(); ++k)
    {
        EXPECT_EQ(lengths[k] % 4, 0u) << what << " packet " << k;
        frames += lengths[k] / 4;
        uint64_t expected = (uint64_t)(k + 1) * rate / perSecond;
        if (frames != expected)
        {
            ADD_FAILURE() << what << ": after " << k + 1 << " packets " << frames << " frames, expected " << expected;
            return lengths.size();
        }
    }
    return lengths.size();
}

class Uac1PacketLaw : public UacFixture, public testing::WithParamInterface<std::tuple<Bus, ULONG>>
{
};

// A virtual minute from an open, then a virtual minute from the restart of
// the recovery that follows a failed packet: every prefix of the packet
// record carries floor(k * N / P) frames, and the bytes arrive in order.
TEST_P(Uac1PacketLaw, FramesFollowTheNominalRateFromAnOpenAndFromARestart)
{
    auto [bus, rate] = GetParam();
    Bring(testbed::Uac1StreamDefinition(bus.speed, bus.interval));
    device->RecordOutPackets(true);
    device->CaptureOut(1 << 20);
    CUac1RenderStream *s = Uac1Render(RenderFormats());
    TestClient *c = Play(s, kWave, PcmFormat(2, rate, 16));
    ASSERT_EQ(s->GetPacketsPerMs() * 1000, bus.PacketsPerSecond());
    RunFor(60000);
    testbed::StreamStats stats = device->Stats(0x01);
    size_t packets = CheckPacketLaw(stats.outPacketBytes, rate, bus.PacketsPerSecond(), "open");
    EXPECT_GE(packets, (size_t)(59 * bus.PacketsPerSecond()));
    EXPECT_EQ(stats.underruns, 0u);
    const testbed::Bytes &out = device->CapturedOut();
    ASSERT_EQ(out.size(), 1u << 20);
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] != (uint8_t)i)
        {
            ADD_FAILURE() << "byte " << i << " is " << (int)out[i];
            break;
        }

    // A failed packet: recovery selects the setting again (which starts the
    // device's record anew) and restarts with a cleared carry.
    device->FailPackets(0x01, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, 1);
    RunFor(500);
    testbed::StreamStats before = device->Stats(0x01);
    EXPECT_LT(before.outPacketBytes.size(), 500u * bus.PacketsPerSecond() / 1000 + 1);
    RunFor(60000);
    stats = device->Stats(0x01);
    packets = CheckPacketLaw(stats.outPacketBytes, rate, bus.PacketsPerSecond(), "restart");
    EXPECT_GE(packets, (size_t)(60 * bus.PacketsPerSecond()));
    size_t reopened = 0;
    for (auto &e : c->events)
        reopened += e.code == STREAM_EVENT_FORMAT_CHANGE && (e.value & STREAM_EVENT_REOPENED);
    EXPECT_EQ(reopened, 2u);
}

// Failed packets while the stream plays eight URBs of 1 ms, at rates whose
// packets carry a fraction of a frame, with the clock running on at one
// interleaving point in a hundred (a thread held up or busy for a frame or
// more, as on a loaded machine): completions then land inside the worker's
// restart, and the restart's submissions and the completions' meet on two
// processors. The client fills its data under a lock of its own, so that a
// submission may be overtaken between its start frame and its data. Each
// time the stream comes back, its packets follow the law from the restart
// and carry the client's bytes in order, and the stop finds every URB back.
class Uac1Recovery : public UacFixture
{
};

TEST_F(Uac1Recovery, RestartsBesideCompletionsKeepThePacketLawAndTheBytesInOrder)
{
    uactest::SeedOptions options;
    options.seeds = 64;
    options.switchPerMille = 200;
    options.clockPerMille = 10;
    auto result = uactest::RunUnderSeeds(
        [&] {
            int run = (int)(standin::CurrentSchedule().seed % 997);
            const Bus bus = kBuses[run % 5];
            const ULONG rate = run / 5 % 2 ? 88200 : 44100;
            Bring(testbed::Uac1StreamDefinition(bus.speed, bus.interval));
            device->RecordOutPackets(true);
            device->CaptureOut(SIZE_MAX);
            KSPIN_LOCK fillLock;
            KeInitializeSpinLock(&fillLock);
            CUac1RenderStream *s = Uac1Render(RenderFormats());
            TestClient *c = Register(s, ClientShape{STREAM_CLIENT_KEY_ASIO, 1, 8}, PcmFormat(2, rate, 16));
            c->fillLock = &fillLock;
            ULONG ms = 0, frame = 0;
            EXPECT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
            EXPECT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
            auto reopened = [&] {
                size_t n = 0;
                for (auto &e : c->events)
                    n += e.code == STREAM_EVENT_FORMAT_CHANGE && (e.value & STREAM_EVENT_REOPENED);
                return n;
            };
            bool back = true;
            for (int k = 0; k < 8 && back; ++k)
            {
                RunFor(3 + (ULONGLONG)(run + k) % 9);
                size_t reopens = reopened();
                device->FailPackets(0x01, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, 1);
                device->TakeCapturedOut();
                const ULONGLONG lostBefore = s->GetStartBytesLost();
                // The recovery reopens the stream (selecting the setting
                // again starts the device's record anew) and it plays on: a
                // tenth of a second of packets within seconds. A refill
                // held up past its frame once the restart is going has late
                // packets, which never reach the device, and recovers once
                // more within the recovery's pause: the record is checked
                // when no further recovery followed it. Late packets of the
                // restart's first URBs behind data the device took never
                // reach it either, without a recovery (the stream counts
                // them): nor is such a restart's record checked.
                back = false;
                for (int i = 0; i < 200 && !back; ++i)
                {
                    RunFor(10);
                    size_t now = reopened();
                    if (now == reopens || device->Stats(0x01).outPacketBytes.size() < bus.PacketsPerSecond() / 10)
                        continue;
                    std::vector<uint32_t> record = device->Stats(0x01).outPacketBytes;
                    testbed::Bytes out = device->CapturedOut();
                    RunFor(150);
                    back = reopened() == now;
                    if (!back || s->GetStartBytesLost() != lostBefore)
                        continue;
                    CheckPacketLaw(record, rate, bus.PacketsPerSecond(), "restart");
                    // The bytes since the restart: one running count.
                    size_t since = 0;
                    for (uint32_t n : record)
                        since += n;
                    ASSERT_GE(out.size(), since);
                    for (size_t b = out.size() - since + 1; b < out.size(); ++b)
                        if (out[b] != (uint8_t)(out[b - 1] + 1))
                        {
                            ADD_FAILURE() << "byte " << b - (out.size() - since) << " of the restart's is "
                                          << (int)out[b] << " after " << (int)out[b - 1];
                            break;
                        }
                }
                EXPECT_TRUE(back) << "the stream did not come back after failure " << k;
            }
            s->StopClient(c->Registration(), NULL);
            EXPECT_EQ(s->GetOutstandingUrbs(), 0) << "URBs out when the stop returned";
            EndSession();
        },
        options);
    EXPECT_TRUE(uactest::PassedEverySeed(result));
}

INSTANTIATE_TEST_SUITE_P(Uac1, Uac1PacketLaw, testing::Combine(testing::ValuesIn(kBuses), testing::ValuesIn(kRates)),
                         [](const testing::TestParamInfo<std::tuple<Bus, ULONG>> &i) {
                             return std::get<0>(i.param).Name() + "_" + std::to_string(std::get<1>(i.param));
                         });

using Uac1Stream = UacFixture;

// Open and close on the wire: the selection, then the sampling frequency to
// the data endpoint; the 40 ms ring; the active-stream count up while open
// and back to 0 after the close.
TEST_F(Uac1Stream, OpenSelectsTheSettingAndSetsTheRateOnTheEndpoint)
{
    Bring(testbed::Uac1StreamDefinition(Speed::Full));
    CUac1RenderStream *s = Uac1Render(RenderFormats());
    device->ClearLog();
    TestClient *c = Register(s, kWave, PcmFormat(2, 44100, 16));
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
    EXPECT_EQ(device->LogLines(),
              (std::vector<std::string>{"01 0B 0001 0001 0000", "22 01 0100 0001 0003 > 44 AC 00"}));
    EXPECT_EQ(s->GetRingSize(), 7056u);
    EXPECT_EQ(s->GetSamplesPerPacket(), 44u);
    EXPECT_EQ(ActiveStreams(), 1);
    EXPECT_EQ(device->AltSetting(1), 1);
    device->ClearLog();
    EXPECT_EQ(s->ReleaseClient(c->Registration()), STATUS_SUCCESS);
    EXPECT_EQ(device->LogLines(), (std::vector<std::string>{"01 0B 0000 0001 0000"}));
    EXPECT_EQ(ActiveStreams(), 0);
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);

    // A device that refuses the rate request still plays.
    testbed::RequestRule stall;
    stall.bmRequestType = 0x22;
    stall.bRequest = 0x01;
    device->AddRule(stall);
    ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
    ASSERT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
    RunFor(100);
    EXPECT_GT(c->Count(STREAM_EVENT_POSITION), 15u);
}

// A close whose selection of setting 0 fails leaves the device's count of
// active streams at 0 all the same; so does an open whose selection fails.
TEST_F(Uac1Stream, ActiveStreamCountReturnsToZeroAfterFailedSelections)
{
    Bring(testbed::Uac1StreamDefinition(Speed::Full));
    CUac1RenderStream *s = Uac1Render(RenderFormats());
    TestClient *c = Register(s, kWave, PcmFormat(2, 48000, 16));
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
    EXPECT_EQ(ActiveStreams(), 1);
    testbed::RequestRule rule;
    rule.bmRequestType = 0x01;
    rule.bRequest = USB_REQUEST_SET_INTERFACE;
    rule.wValue = 0;
    rule.times = 1;
    device->AddRule(rule);
    s->ReleaseClient(c->Registration());
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
    EXPECT_EQ(ActiveStreams(), 0);
    EXPECT_FALSE(s->IsCountedActive());

    rule.wValue = 2;
    device->AddRule(rule);
    EXPECT_FALSE(NT_SUCCESS(s->AcquireClient(c->Registration(), &ms, &frame)));
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
    EXPECT_EQ(ActiveStreams(), 0);
    EXPECT_EQ(standin::verifier::LiveLookasideCount(), 0u);
    ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
    EXPECT_EQ(ActiveStreams(), 1);
}

// A render setting without an OUT endpoint is refused at open and the
// device goes back to setting 0.
TEST_F(Uac1Stream, RenderSettingWithoutAnOutEndpointIsRefused)
{
    Bring(testbed::Uac1StreamDefinition(Speed::Full));
    CUac1RenderStream *s = Uac1Render({{PcmFormat(2, 48000, 16), 5}});
    TestClient *c = Register(s, kWave, PcmFormat(2, 48000, 16));
    ULONG ms = 0, frame = 0;
    EXPECT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
    EXPECT_EQ(device->AltSetting(1), 0);
    EXPECT_EQ(ActiveStreams(), 0);
}

// Capture with the ramp source: the event-4 pieces, concatenated, are the
// device's numbered frames in order across many ring wraps, in whole frames;
// event 1 sums them. A 1-ms client gets 10 URBs, written back in its record.
TEST_F(Uac1Stream, CaptureHandsEveryFrameOnceAcrossRingWraps)
{
    for (Speed speed : {Speed::Full, Speed::High})
    {
        SCOPED_TRACE(speed == Speed::High ? "high speed" : "full speed");
        Bring(testbed::Uac1StreamDefinition(speed));
        device->SetInSource(testbed::InSource::Ramp);
        CUac1CaptureStream *s = Uac1Capture({{PcmFormat(2, 48000, 16), 1}});
        TestClient *c = Play(s, kAsio, PcmFormat(2, 48000, 16));
        EXPECT_EQ(c->record->UrbsInFlight, 10u);
        EXPECT_EQ(s->GetUrbsInFlight(), 10u);
        EXPECT_EQ(s->GetRingSize(), 7680u);
        RunFor(2000);
        Leave(s, c);
        uint64_t positions = 0;
        for (auto &e : c->events)
        {
            if (e.code == STREAM_EVENT_POSITION)
                positions += e.value;
            if (e.code == STREAM_EVENT_CAPTURE_DATA || e.code == STREAM_EVENT_POSITION)
                EXPECT_EQ(e.value % 4, 0u);
        }
        EXPECT_EQ(positions, c->captured.size());
        EXPECT_GT(c->captured.size(), 1900u * 48 * 4); // the queue's first 10 ms may still be on the way
        EXPECT_EQ(c->captured.size() % 4, 0u);
        for (size_t f = 0; f < c->captured.size() / 4; ++f)
        {
            uint16_t l = (uint16_t)(c->captured[4 * f] | c->captured[4 * f + 1] << 8);
            uint16_t r = (uint16_t)(c->captured[4 * f + 2] | c->captured[4 * f + 3] << 8);
            if (l != (uint16_t)f || r != (uint16_t)f)
            {
                ADD_FAILURE() << "frame " << f << " holds " << l << "/" << r;
                break;
            }
        }
        EndSession();
    }
}

// Odd packet lengths: whole frames are handed on, the rest waits for the
// next URB; every byte the device sent arrives once, in order.
TEST_F(Uac1Stream, CaptureHoldsBackPartialFrames)
{
    Bring(testbed::Uac1StreamDefinition(Speed::Full));
    device->SetInSource(testbed::InSource::Ramp);
    device->AdjustInPackets(0x82, 2); // half a frame of zeros after every packet's frames
    CUac1CaptureStream *s = Uac1Capture({{PcmFormat(2, 48000, 16), 1}});
    TestClient *c = Play(s, kWave, PcmFormat(2, 48000, 16));
    RunFor(1000);
    Leave(s, c);
    // The device's byte stream: per packet 48 ramp frames then two zero bytes.
    std::vector<uint8_t> oracle;
    uint16_t k = 0;
    while (oracle.size() < c->captured.size() + 200)
    {
        for (int f = 0; f < 48; ++f, ++k)
            for (int ch = 0; ch < 2; ++ch)
            {
                oracle.push_back((uint8_t)k);
                oracle.push_back((uint8_t)(k >> 8));
            }
        oracle.push_back(0);
        oracle.push_back(0);
    }
    ASSERT_GT(c->captured.size(), 900u * 194);
    EXPECT_LT(c->captured.size() % 194 + 4, 200u);
    EXPECT_EQ(c->captured.size() % 4, 0u);
    EXPECT_TRUE(std::equal(c->captured.begin(), c->captured.end(), oracle.begin()));
}

// Empty good packets become silence inside their own area: one packet
// interval and a frame, also where the endpoint holds only the nominal
// packet (setting 2, 48 frames): the area has room for that frame.
TEST_F(Uac1Stream, EmptyPacketsBecomeSilenceInsideTheirArea)
{
    struct Case
    {
        UCHAR setting;
        ULONG framesPerPacket;
    } cases[] = {{1, 49}, {2, 49}};
    for (auto k : cases)
    {
        SCOPED_TRACE(k.setting);
        Bring(testbed::Uac1StreamDefinition(Speed::Full));
        device->SetInSource(testbed::InSource::Ramp);
        device->AdjustInPackets(0x82, -100000);
        CUac1CaptureStream *s = Uac1Capture({{PcmFormat(2, 48000, 16), k.setting}});
        TestClient *c = Play(s, kWave, PcmFormat(2, 48000, 16));
        EXPECT_EQ(s->GetSamplesPerPacket(), k.framesPerPacket);
        RunFor(200);
        Leave(s, c);
        size_t positions = 0;
        for (auto &e : c->events)
            if (e.code == STREAM_EVENT_POSITION)
            {
                EXPECT_EQ(e.value, 5 * k.framesPerPacket * 4);
                ++positions;
            }
        EXPECT_GT(positions, 30u);
        EXPECT_TRUE(std::all_of(c->captured.begin(), c->captured.end(), [](uint8_t b) { return b == 0; }));
        EndSession();
    }
}

// A low rate on an endpoint that allows far more: the ring holds two URBs of
// full packets, so over-long traffic arrives whole, nothing is dropped and
// nothing is written past the ring.
TEST_F(Uac1Stream, OverLongCaptureTrafficStaysInsideTheRing)
{
    Bring(testbed::Uac1StreamDefinition(Speed::Full));
    device->SetInSource(testbed::InSource::Ramp);
    device->AdjustInPackets(0x82, 1000); // 16 bytes of audio and 1000 more in every packet
    CUac1CaptureStream *s = Uac1Capture({{PcmFormat(1, 8000, 16), 3}});
    TestClient *c = Play(s, kWave, PcmFormat(1, 8000, 16));
    EXPECT_EQ(s->GetSamplesPerPacket(), 510u);
    EXPECT_EQ(s->GetRingSize(), 2u * 5 * 1020);
    RunFor(1000);
    Leave(s, c);
    EXPECT_EQ(s->GetDroppedCaptureBytes(), 0u);
    EXPECT_GT(c->captured.size(), 900u * 1016);
    // Each packet: 8 ramp samples then 1000 zeros.
    uint16_t k = 0;
    for (size_t at = 0; at + 1016 <= c->captured.size(); at += 1016)
    {
        for (int i = 0; i < 8; ++i, ++k)
            ASSERT_EQ(c->captured[at + 2 * i] | c->captured[at + 2 * i + 1] << 8, k) << at;
        ASSERT_TRUE(std::all_of(c->captured.begin() + (long)at + 16, c->captured.begin() + (long)at + 1016,
                                [](uint8_t b) { return b == 0; }));
    }
}

// High-bandwidth endpoint: the packet is 16 bytes times two transactions.
TEST_F(Uac1Stream, HighBandwidthEndpointCountsItsTransactions)
{
    Bring(testbed::Uac1StreamDefinition(Speed::High));
    device->SetInSource(testbed::InSource::Ramp);
    CUac1CaptureStream *s = Uac1Capture({{PcmFormat(2, 48000, 16), 4}});
    TestClient *c = Play(s, kWave, PcmFormat(2, 48000, 16));
    EXPECT_EQ(s->GetSamplesPerPacket(), 8u);
    RunFor(200);
    Leave(s, c);
    EXPECT_GT(c->captured.size(), 150u * 48 * 4);
    for (size_t f = 0; f < c->captured.size() / 4; ++f)
        ASSERT_EQ(c->captured[4 * f] | c->captured[4 * f + 1] << 8, (uint16_t)f) << f;
}

// Recovery after a failed OUT packet: the device is put to setting 0 and the
// setting is selected again with its rate request, and the stream plays on.
TEST_F(Uac1Stream, RecoveryReselectsTheSetting)
{
    Bring(testbed::Uac1StreamDefinition(Speed::Full));
    CUac1RenderStream *s = Uac1Render(RenderFormats());
    TestClient *c = Play(s, kWave, PcmFormat(2, 48000, 16));
    RunFor(100);
    device->ClearLog();
    device->FailPackets(0x01, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, 1);
    RunFor(400);
    EXPECT_EQ(device->LogLines(), (std::vector<std::string>{"01 0B 0000 0001 0000", "01 0B 0002 0001 0000",
                                                            "22 01 0100 0001 0003 > 80 BB 00"}));
    EXPECT_EQ(ActiveStreams(), 1);
    size_t before = c->Count(STREAM_EVENT_POSITION);
    RunFor(100);
    EXPECT_GE(c->Count(STREAM_EVENT_POSITION), before + 19);
    // Every URB built came back with its position event, the failed ones
    // and those that came back after the stop included.
    Leave(s, c);
    EXPECT_EQ(c->Count(STREAM_EVENT_POSITION), c->Count(STREAM_EVENT_RENDER_DATA));
}

// Unplugged while playing and recording: the URBs come back, the workers
// end, the closes succeed and the count of active streams is 0.
TEST_F(Uac1Stream, UnplugMidStream)
{
    Bring(testbed::Uac1StreamDefinition(Speed::High, 2));
    device->SetInSource(testbed::InSource::Ramp);
    CUac1RenderStream *r = Uac1Render(RenderFormats());
    CUac1CaptureStream *k = Uac1Capture({{PcmFormat(2, 48000, 16), 1}});
    TestClient *rc = Play(r, kWave, PcmFormat(2, 48000, 16));
    TestClient *kc = Play(k, kAsio, PcmFormat(2, 48000, 16));
    UnplugWhileRunning(r, rc, k, kc);
}
} // namespace
} // namespace streamtest

namespace streamtest
{
namespace
{
// A UAC1 device whose clock runs off nominal: without feedback the stream
// sends the nominal rate, so the device's FIFO drifts by N x ppm x 1e-6
// frames a second, as predicted.
TEST_F(Uac1Stream, AdaptiveFifoDriftsAsPredicted)
{
    struct Case
    {
        double ppm;
        ULONGLONG seconds;
    } cases[] = {{-200, 60}, {100, 30}};
    for (auto k : cases)
    {
        SCOPED_TRACE(k.ppm);
        Bring(testbed::Uac1StreamDefinition(Speed::High, 1));
        device->SetClockPpm(k.ppm);
        CUac1RenderStream *s = Uac1Render(RenderFormats());
        TestClient *c = Play(s, kWave, PcmFormat(2, 48000, 16));
        RunFor(1000);
        double before = device->Stats(0x01, standin::Now()).fifoFrames;
        RunFor(k.seconds * 1000);
        testbed::StreamStats st = device->Stats(0x01, standin::Now());
        double predicted = -48000.0 * k.ppm * 1e-6 * (double)k.seconds;
        EXPECT_NEAR(st.fifoFrames - before, predicted, 12.0); // within two microframes' packets
        EXPECT_EQ(st.underruns, 0u);
        Leave(s, c);
        EndSession();
    }
}
} // namespace
} // namespace streamtest
