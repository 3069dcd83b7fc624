// The UAC2 streams: the feedback conversion against floor(v x 1000 or 8000 /
// 65536), the window and the doubling rule, the device's FIFO held by the
// feedback at clocks far off nominal, opens with the clock rate set first,
// the valid-settings request, capture of exactly the bytes received, and the
// class's own recovery.
#include "stream/uac_fixture.h"

#include <cmath>
#include <cstdlib>

namespace streamtest
{
namespace
{
using testbed::Speed;

std::vector<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>> Formats(UCHAR setting)
{
    return {{PcmFormat(2, 44100, 16), setting},
            {PcmFormat(2, 48000, 16), setting},
            {PcmFormat(2, 88200, 16), setting},
            {PcmFormat(2, 96000, 16), setting}};
}

// ---------------------------------------------------------------------------
// Conversion, window, doubling
// ---------------------------------------------------------------------------
struct SnapRow
{
    bool high;
    uint32_t reported, replaced, hz;
};
const SnapRow kSnapRows[] = {
    {false, 0x2C1900, 0x2C199A, 44100},  {false, 0x2B9900, 0x2B99A0, 43600},        {false, 0x2C9900, 0x2C99A0, 44600},
    {false, 0x583300, 0x583338, 88200},  {false, 0x57B300, 0x57B338, 87700},        {false, 0x58B300, 0x58B338, 88700},
    {false, 0xB06600, 0xB06668, 176400}, {false, 0xAFE600, 0xAFE668, 175900},       {false, 0xB0E600, 0xB0E668, 176900},
    {true, 0x58380, 0x58334, 44100},     {true, 0x57380, 0x57334, 43600},           {true, 0x59380, 0x59334, 44600},
    {true, 0xB0640, 0xB0667, 88200},     {true, 0xAF640, 0xAF667, 87700},           {true, 0xB1640, 0xB1667, 88700},
    {true, 0x160C60, 0x160CCD, 176400},  {true, 0x15FC60, 0x15FCCD, 176900 - 1000}, {true, 0x161C60, 0x161CCD, 176900},
};

uint64_t OracleHz(uint32_t v, bool high)
{
    return (uint64_t)v * (high ? 8000 : 1000) / 65536;
}

// Every row of the table and its neighbours: the row's value is replaced
// and gives the row's rate; a value one off is used as it is; all against
// floor(v * 1000 or 8000 / 65536).
TEST(Uac2Feedback, SnappingRowsAndTheirNeighbours)
{
    for (const SnapRow &row : kSnapRows)
    {
        SCOPED_TRACE(testing::Message() << std::hex << row.reported);
        EXPECT_EQ(CUac2RenderStream::SnapFeedbackValue(row.reported, row.high), row.replaced);
        uint64_t hz = CUac2RenderStream::FeedbackToRate(row.replaced, row.high) >> 16;
        EXPECT_EQ(hz, OracleHz(row.replaced, row.high));
        EXPECT_EQ(hz, row.hz);
        for (uint32_t v : {row.reported - 1, row.reported + 1})
        {
            EXPECT_EQ(CUac2RenderStream::SnapFeedbackValue(v, row.high), v);
            EXPECT_EQ(CUac2RenderStream::FeedbackToRate(v, row.high) >> 16, OracleHz(v, row.high));
        }
        // The other speed's table does not apply.
        EXPECT_EQ(CUac2RenderStream::SnapFeedbackValue(row.reported, !row.high), row.reported);
    }
    // The wire forms: 10.14 in three bytes shifted by two, 16.16 in four.
    const UCHAR fs[3] = {0x40, 0x06, 0x0B};
    EXPECT_EQ(CUac2RenderStream::FeedbackValue(fs, FALSE), 0x2C1900u);
    const UCHAR hs[4] = {0x80, 0x83, 0x05, 0x00};
    EXPECT_EQ(CUac2RenderStream::FeedbackValue(hs, TRUE), 0x58380u);
    // A high-speed report is samples per microframe whatever the data
    // endpoint's interval: 6 samples per microframe are 48000 Hz.
    EXPECT_EQ(CUac2RenderStream::FeedbackToRate(6u << 16, TRUE) >> 16, 48000u);
}

// A stream that is not opened, given a nominal rate and a URB shape, parses
// report blocks.
class ParseRig
{
  public:
    ParseRig(ULONG nominal, ULONG packetsPerMs, ULONG msPerUrb)
        : stream_(new (NonPagedPool, USBS_POOL_TAG) CUac2RenderStream(NULL, 1, 1, 10)), nominal_(nominal), ms_(msPerUrb)
    {
        stream_->NonDelegatingAddRef();
        stream_->SetShapeForTest(nominal, packetsPerMs, msPerUrb);
    }
    ~ParseRig()
    {
        stream_->NonDelegatingRelease();
    }
    // Reports of whole rates at high speed: the smallest v that converts to it.
    void Feed(const std::vector<uint32_t> &hz, bool high = true)
    {
        std::vector<UCHAR> bytes;
        for (uint32_t h : hz)
        {
            uint64_t v = high ? ((uint64_t)h * 65536 + 7999) / 8000 : ((uint64_t)h * 16384 + 999) / 1000;
            for (int k = 0; k < (high ? 4 : 3); ++k)
                bytes.push_back((UCHAR)(v >> (8 * k)));
        }
        stream_->ParseFeedback(bytes.data(), (ULONG)hz.size(), high);
    }
    double Rate() const
    {
        return (double)stream_->GetFeedbackRateFixed() / 65536.0;
    }
    LONG WholeRate() const
    {
        return stream_->GetFeedbackRate();
    }
    // The oracle, in double precision: the mean of the kept reports' exact
    // rates, the deviation doubled when its whole part is +-500/ms.
    double Expected(const std::vector<uint32_t> &hz, double previous, bool high = true) const
    {
        double sum = 0;
        int kept = 0;
        for (uint32_t h : hz)
        {
            uint64_t v = high ? ((uint64_t)h * 65536 + 7999) / 8000 : (((uint64_t)h * 16384 + 999) / 1000) << 2;
            double exact = (double)v * (high ? 8000 : 1000) / 65536.0;
            long whole = (long)std::floor(exact);
            if (whole < (long)nominal_ - 1000 || whole > (long)nominal_ + 1000)
                continue;
            sum += exact;
            ++kept;
        }
        if (!kept)
            return previous;
        double avg = sum / kept;
        long dev = (long)std::floor(avg) - (long)nominal_;
        long t = 500 / (long)ms_;
        return dev == t || dev == -t ? avg + (avg - nominal_) : avg;
    }

  private:
    CUac2RenderStream *stream_;
    ULONG nominal_, ms_;
};

TEST(Uac2Feedback, WindowAveragingAndDoubling)
{
    struct Case
    {
        const char *name;
        ULONG nominal, ms;
        std::vector<uint32_t> hz;
        long whole; // the rate afterwards in whole Hz
    } cases[] = {
        {"doubled", 44100, 5, {44100, 44100, 44100, 44100, 44600}, 44300},
        {"far report ignored", 44100, 5, {46000, 44100, 44100, 44100, 44100}, 44100},
        {"all outside: unchanged", 44100, 5, {46000, 42000, 45101, 43099, 50000}, 44100},
        {"window edges kept", 48000, 2, {47000, 49000}, 48000},
        {"one past the edges", 48000, 2, {46999, 49001}, 48000},
        {"negative deviation doubled", 48000, 5, {47900, 47900, 47900, 47900, 47900}, 47800},
        {"deviation one short of the rule", 48000, 5, {48099, 48099, 48099, 48099, 48099}, 48099},
        {"ten-ms threshold", 96000, 10, std::vector<uint32_t>(10, 96050), 96100},
    };
    for (auto &k : cases)
    {
        SCOPED_TRACE(k.name);
        ParseRig rig(k.nominal, 8, k.ms);
        double before = rig.Rate();
        rig.Feed(k.hz);
        EXPECT_EQ(rig.WholeRate(), k.whole);
        EXPECT_NEAR(rig.Rate(), rig.Expected(k.hz, before), 1.0 / 65536);
    }
}

// Averages keep their fraction: a device one frame and a fraction above
// nominal is followed to within 1/65536 Hz, not truncated to whole Hz.
TEST(Uac2Feedback, AveragesKeepTheirFraction)
{
    ParseRig rig(48000, 1, 10);
    std::vector<uint32_t> hz(10, 48001);
    hz[3] = 48002;
    rig.Feed(hz, false);
    EXPECT_NEAR(rig.Rate(), rig.Expected(hz, 48000, false), 1.0 / 65536);
    EXPECT_GT(rig.Rate() - 48001.0, 0.05);
}

// ---------------------------------------------------------------------------
// Through the device
// ---------------------------------------------------------------------------
using Uac2Stream = UacFixture;

// The open sets the clock's rate first, then selects the setting; the close
// selects setting 0; the active count follows.
TEST_F(Uac2Stream, OpenSetsTheClockRateBeforeTheSelection)
{
    Bring(testbed::Uac2StreamDefinition(Speed::Full));
    ASSERT_EQ(ClockNodeId(), 0u);
    CUac2RenderStream *s = Uac2Render(Formats(1));
    device->ClearLog();
    TestClient *c = Register(s, kWave, PcmFormat(2, 48000, 16));
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
    EXPECT_EQ(device->LogLines(),
              (std::vector<std::string>{"21 01 0100 0A00 0004 > 80 BB 00 00", "01 0B 0001 0001 0000"}));
    EXPECT_EQ(device->ClockRate(10), 48000u);
    EXPECT_EQ(ActiveStreams(), 1);
    EXPECT_TRUE(s->HasFeedbackPipe());
    EXPECT_EQ(s->GetFeedbackRate(), 48000);
    device->ClearLog();
    EXPECT_EQ(s->ReleaseClient(c->Registration()), STATUS_SUCCESS);
    EXPECT_EQ(device->LogLines(), (std::vector<std::string>{"01 0B 0000 0001 0000"}));
    EXPECT_EQ(ActiveStreams(), 0);

    CUac2CaptureStream *k = Uac2Capture({{PcmFormat(2, 96000, 16), 1}});
    device->ClearLog();
    TestClient *kc = Register(k, kAsio, PcmFormat(2, 96000, 16));
    ASSERT_EQ(k->AcquireClient(kc->Registration(), &ms, &frame), STATUS_SUCCESS);
    EXPECT_EQ(device->LogLines(),
              (std::vector<std::string>{"21 01 0100 0A00 0004 > 00 77 01 00", "01 0B 0001 0002 0000"}));
    EXPECT_EQ(kc->record->UrbsInFlight, 10u);
}

// A clock the open cannot set: missing, refused by the device. The open
// fails with that status and is undone.
TEST_F(Uac2Stream, OpenFailsWhenTheClockCannotBeSet)
{
    Bring(testbed::Uac2StreamDefinition(Speed::Full));
    ULONG ms = 0, frame = 0;
    // No node with the id; a node that is no clock (the input terminal).
    for (ULONG id : {99ul, 1ul})
    {
        CUac2RenderStream *wrong = Uac2Render(Formats(1), id);
        TestClient *c = Register(wrong, kWave, PcmFormat(2, 48000, 16));
        device->ClearLog();
        EXPECT_FALSE(NT_SUCCESS(wrong->AcquireClient(c->Registration(), &ms, &frame)));
        EXPECT_EQ(wrong->GetStreamState(), STREAM_STATE_CLOSED);
        EXPECT_TRUE(device->Log().empty());
    }

    CUac2RenderStream *s = Uac2Render(Formats(1));
    TestClient *d = Register(s, kWave, PcmFormat(2, 48000, 16));
    testbed::RequestRule stall;
    stall.bmRequestType = 0x21;
    stall.bRequest = 0x01;
    stall.wIndex = 0x0A00;
    stall.times = 1;
    device->AddRule(stall);
    EXPECT_FALSE(NT_SUCCESS(s->AcquireClient(d->Registration(), &ms, &frame)));
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
    EXPECT_EQ(device->AltSetting(1), 0);
    EXPECT_EQ(ActiveStreams(), 0);
    EXPECT_EQ(standin::verifier::LiveLookasideCount(), 0u);
    EXPECT_EQ(s->AcquireClient(d->Registration(), &ms, &frame), STATUS_SUCCESS);
}

// The valid-settings request, and the bounds of its answer: the setting
// must lie inside the declared bitmap, inside the five bytes and inside
// what the device sent.
TEST_F(Uac2Stream, IsAltSettingValidTable)
{
    Bring(testbed::Uac2StreamDefinition(Speed::High));
    CUac2RenderStream *s = Uac2Render(Formats(1));
    uint32_t rate = device->ClockRate(10);
    struct Case
    {
        testbed::Bytes reply;
        UCHAR setting;
        BOOLEAN valid;
    } cases[] = {
        {{1, 0x02}, 1, TRUE},
        {{1, 0x02}, 2, FALSE},
        {{1, 0xFF}, 9, FALSE},      // beyond one bitmap byte
        {{2, 0x00, 0x02}, 9, TRUE}, // bit 1 of the second byte
        {{2, 0xFF, 0xFD}, 9, FALSE},
        {{1, 0xFF, 0xFF}, 8, FALSE}, // exactly 8 x bControlSize
        {{4, 0xFF, 0xFF, 0xFF, 0xFF}, 31, TRUE},
        {{4, 0xFF, 0xFF, 0xFF, 0xFF}, 32, FALSE}, // past the five bytes
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 40, FALSE},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 200, FALSE},
        {{2, 0xFF}, 9, FALSE}, // a short answer: the byte never came
        {{2, 0xFF}, 7, TRUE},
        {{1, 0x00}, 0, TRUE}, // setting 0 without asking
    };
    for (auto &k : cases)
    {
        SCOPED_TRACE(testing::Message() << "setting " << (int)k.setting << ", bControlSize " << (int)k.reply[0]);
        device->SetValidAltSettings(1, rate, k.reply);
        EXPECT_EQ(s->IsAltSettingValid(k.setting), k.valid);
    }
    device->ClearLog();
    EXPECT_TRUE(s->IsAltSettingValid(0));
    EXPECT_TRUE(device->Log().empty());
    device->SetValidAltSettings(1, rate, {1, 0x02});
    EXPECT_TRUE(s->IsAltSettingValid(1));
    EXPECT_EQ(device->LogLines(), (std::vector<std::string>{"A1 01 0200 0001 0005 < 01 02"}));
    testbed::RequestRule stall;
    stall.bmRequestType = 0xA1;
    stall.bRequest = 0x01;
    stall.wValue = 0x0200;
    device->AddRule(stall);
    EXPECT_FALSE(s->IsAltSettingValid(1));
}

// A setting with the data pipe alone sends no feedback URBs and keeps the
// nominal rate; a setting with the feedback endpoint described first reads
// its feedback all the same.
TEST_F(Uac2Stream, FeedbackPipePresenceFollowsTheSetting)
{
    for (UCHAR setting : {2, 3})
    {
        SCOPED_TRACE((int)setting);
        Bring(testbed::Uac2StreamDefinition(Speed::Full));
        device->SetClockPpm(500);
        Port().LogIsochronous(true);
        CUac2RenderStream *s = Uac2Render(Formats(setting));
        TestClient *c = Play(s, kWave, PcmFormat(2, 48000, 16));
        RunFor(200);
        size_t feedbackUrbs = 0;
        for (auto &r : Port().Log())
            feedbackUrbs += r.endpoint == 0x81;
        if (setting == 2)
        {
            EXPECT_FALSE(s->HasFeedbackPipe());
            EXPECT_EQ(feedbackUrbs, 0u);
            EXPECT_EQ(s->GetFeedbackRate(), 48000);
        }
        else
        {
            EXPECT_TRUE(s->HasFeedbackPipe());
            EXPECT_GT(feedbackUrbs, 30u);
            // 48024 Hz as a 10.14 report converts to 48023.98 Hz.
            EXPECT_NEAR((double)s->GetFeedbackRateFixed() / 65536, 48024.0, 0.031);
        }
        Leave(s, c);
        EndSession();
    }
}

// A high-speed feedback endpoint polled more often than once a millisecond:
// each feedback URB holds a packet for every poll of its milliseconds, the
// bus takes it, and the reports still steer the rate to the device's clock.
TEST_F(Uac2Stream, FeedbackPolledEveryFewMicroframes)
{
    for (uint8_t dataInterval : {1, 4})
        for (uint8_t feedbackInterval : {1, 2, 3, 4, 5})
        {
            SCOPED_TRACE(testing::Message()
                         << "data bInterval " << (int)dataInterval << ", feedback bInterval " << (int)feedbackInterval);
            Bring(testbed::Uac2StreamDefinition(Speed::High, dataInterval, feedbackInterval));
            device->SetClockPpm(1000);
            device->SetFeedbackMode(testbed::FeedbackMode::Exact);
            Port().LogIsochronous(true);
            CUac2RenderStream *s = Uac2Render(Formats(1));
            TestClient *c = Play(s, kWave, PcmFormat(2, 48000, 16));
            RunFor(300);
            ULONG perMs = feedbackInterval <= 4 ? 8u >> (feedbackInterval - 1) : 1u;
            size_t feedbackUrbs = 0;
            for (auto &r : Port().Log())
                if (r.endpoint == 0x81)
                {
                    ++feedbackUrbs;
                    ASSERT_EQ(r.packets, kWave.msPerUrb * perMs);
                }
            EXPECT_GT(feedbackUrbs, 20u);
            EXPECT_NEAR((double)s->GetFeedbackRateFixed() / 65536, 48000 * 1.001, 0.2);
            Leave(s, c);
            EndSession();
        }
}

// The FIFO of a device whose clock is far off nominal stays in a band with
// exact reports and with reports servoed on the FIFO, at full and high
// speed. The suite runs two virtual minutes; the soak script sets
// UAC_FEEDBACK_MINUTES=60 for the hour.
struct FifoCase
{
    Speed speed;
    uint8_t interval;
    double ppm;
    testbed::FeedbackMode mode;
    ULONG rate;
};

class Uac2FifoBand : public UacFixture, public testing::WithParamInterface<FifoCase>
{
};

TEST_P(Uac2FifoBand, FifoStaysInItsBand)
{
    const FifoCase &k = GetParam();
    const char *env = getenv("UAC_FEEDBACK_MINUTES");
    ULONGLONG minutes = env ? strtoull(env, nullptr, 10) : 2;
    Bring(testbed::Uac2StreamDefinition(k.speed, k.interval));
    device->SetClockPpm(k.ppm);
    device->SetFeedbackMode(k.mode);
    device->RecordOutPackets(false);
    CUac2RenderStream *s = Uac2Render(Formats(1));
    TestClient *c = Play(s, kWave, PcmFormat(2, k.rate, 16));
    RunFor(2000);
    double lo = 1e9, hi = -1e9;
    ULONGLONG start = standin::Now();
    for (ULONGLONG t = 0; t < minutes * 60 * 10; ++t)
    {
        RunFor(100);
        testbed::StreamStats st = device->Stats(0x01, standin::Now());
        lo = std::min(lo, st.fifoFrames);
        hi = std::max(hi, st.fifoFrames);
    }
    testbed::StreamStats st = device->Stats(0x01, standin::Now());
    EXPECT_EQ(st.underruns, 0u);
    EXPECT_EQ(st.overruns, 0u);
    // The reports' own resolution (1/16384 frame a millisecond at full
    // speed, 1/65536 a microframe at high speed) leaves at most 0.07 Hz.
    double drift = 0.07 * (double)(standin::Now() - start) / standin::kSecond;
    // Two packets of frames (a packet a frame at full speed, a microframe at
    // high speed: the steps in which the FIFO fills), a margin of 60 frames
    // and the drift.
    double packetFrames = k.rate / (k.speed == Speed::High ? 8000.0 : 1000.0);
    double band = 2.0 * packetFrames + 60 + drift;
    EXPECT_GT(lo, 1000 - band) << "FIFO " << lo << " .. " << hi;
    EXPECT_LT(hi, 1000 + band) << "FIFO " << lo << " .. " << hi;
    if (env) // the soak prints the band it saw
        std::printf("FIFO %.1f .. %.1f frames over %llu virtual minutes (band +-%.1f)\n", lo, hi,
                    (unsigned long long)minutes, band);
    double device = k.rate * (1 + k.ppm * 1e-6);
    EXPECT_NEAR((double)s->GetFeedbackRateFixed() / 65536.0, device, k.mode == testbed::FeedbackMode::Exact ? 0.2 : 60);
    Leave(s, c);
}

std::string FifoName(const testing::TestParamInfo<FifoCase> &i)
{
    const FifoCase &k = i.param;
    std::string name = k.speed == Speed::High ? "HighB" + std::to_string(k.interval) : "Full";
    name += k.ppm < 0 ? "_minus" : "_plus";
    name += std::to_string((int)std::fabs(k.ppm)) + "ppm_";
    name += k.mode == testbed::FeedbackMode::Exact ? "Exact" : "Servo";
    return name + "_" + std::to_string(k.rate);
}

INSTANTIATE_TEST_SUITE_P(Uac2, Uac2FifoBand,
                         testing::Values(FifoCase{Speed::Full, 1, 1000, testbed::FeedbackMode::Exact, 48000},
                                         FifoCase{Speed::Full, 1, -1000, testbed::FeedbackMode::Exact, 48000},
                                         FifoCase{Speed::Full, 1, 20, testbed::FeedbackMode::Exact, 48000},
                                         FifoCase{Speed::Full, 1, 1000, testbed::FeedbackMode::Servo, 44100},
                                         FifoCase{Speed::Full, 1, -1000, testbed::FeedbackMode::Servo, 44100},
                                         FifoCase{Speed::Full, 1, 20, testbed::FeedbackMode::Servo, 48000},
                                         FifoCase{Speed::High, 1, 1000, testbed::FeedbackMode::Exact, 96000},
                                         FifoCase{Speed::High, 1, -1000, testbed::FeedbackMode::Exact, 48000},
                                         FifoCase{Speed::High, 2, 20, testbed::FeedbackMode::Exact, 48000},
                                         FifoCase{Speed::High, 4, 1000, testbed::FeedbackMode::Exact, 44100},
                                         FifoCase{Speed::High, 1, 1000, testbed::FeedbackMode::Servo, 48000},
                                         FifoCase{Speed::High, 3, -1000, testbed::FeedbackMode::Servo, 88200},
                                         FifoCase{Speed::High, 1, 20, testbed::FeedbackMode::Servo, 48000}),
                         FifoName);

// A device asking for 1000 Hz over nominal (the window's edge) with the wave
// shape: every packet fits its buffer share and the pipe, and over any
// stretch the frames follow the asked rate to within the carry.
TEST_F(Uac2Stream, FastestAcceptedRateFitsTheBuffers)
{
    // The wave shape, and 10 ms URBs, whose nominal-sized buffer one frame
    // more would already overrun.
    const ClientShape shapes[] = {kWave, {STREAM_CLIENT_KEY_ASIO, 10, 2}};
    for (auto [rate, shape] : {std::pair{44100u, shapes[0]}, std::pair{48000u, shapes[0]}, std::pair{96000u, shapes[0]},
                               std::pair{44100u, shapes[1]}, std::pair{48000u, shapes[1]}})
    {
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << shape.msPerUrb << " ms");
        Bring(testbed::Uac2StreamDefinition(Speed::Full));
        // The smallest 10.14 report that converts to rate + 1000.
        uint32_t report = (uint32_t)(((uint64_t)(rate + 1000) * 16384 + 999) / 1000);
        double asked = (double)(report << 2) * 1000 / 65536;
        device->SetFeedbackMode(testbed::FeedbackMode::Fixed, report);
        device->SetFifo(0, 1e9);
        device->RecordOutPackets(true);
        CUac2RenderStream *s = Uac2Render(Formats(1));
        TestClient *c = Play(s, shape, PcmFormat(2, rate, 16));
        RunFor(3000);
        EXPECT_EQ(s->GetFeedbackRate(), (LONG)(rate + 1000));
        std::vector<uint32_t> lengths = device->Stats(0x01).outPacketBytes;
        uint32_t maxPacket = (97000 / 1000 + 1 + 1) * 4;
        ASSERT_GT(lengths.size(), 2900u);
        uint64_t frames = 0;
        // Each URB's packets, from the first, fit the URB's data buffer.
        size_t perUrb = shape.msPerUrb;
        for (size_t u = 0; u + perUrb <= lengths.size(); u += perUrb)
        {
            uint64_t bytes = 0;
            for (size_t i = u; i < u + perUrb; ++i)
                bytes += lengths[i];
            ASSERT_LE(bytes, s->GetDataBufferBytes()) << "URB from packet " << u;
        }
        for (size_t i = 0; i < lengths.size(); ++i)
        {
            ASSERT_LE(lengths[i], maxPacket);
            ASSERT_LE(lengths[i] / 4, (rate + 1000 + 999) / 1000 + 1);
            if (i >= 100)
            {
                frames += lengths[i] / 4;
                double expected = (double)(i + 1 - 100) * asked / 1000;
                ASSERT_LT(std::fabs((double)frames - expected), 2.0) << "packet " << i;
            }
        }
        Leave(s, c);
        EndSession();
    }
}

// Capture hands on exactly the bytes that arrived, partial frames included,
// across ring wraps; event 1 sums each URB's bytes.
TEST_F(Uac2Stream, CaptureHandsExactlyTheBytesReceived)
{
    Bring(testbed::Uac2StreamDefinition(Speed::Full));
    device->SetInSource(testbed::InSource::Ramp);
    device->AdjustInPackets(0x82, 1);
    CUac2CaptureStream *s = Uac2Capture({{PcmFormat(2, 48000, 16), 1}});
    TestClient *c = Play(s, kWave, PcmFormat(2, 48000, 16));
    RunFor(1000);
    Leave(s, c);
    std::vector<uint8_t> oracle;
    uint16_t k = 0;
    while (oracle.size() < c->captured.size())
    {
        for (int f = 0; f < 48; ++f, ++k)
            for (int ch = 0; ch < 2; ++ch)
            {
                oracle.push_back((uint8_t)k);
                oracle.push_back((uint8_t)(k >> 8));
            }
        oracle.push_back(0);
    }
    ASSERT_GT(c->captured.size(), 900u * 193);
    EXPECT_EQ(c->captured.size() % (5 * 193), 0u);
    EXPECT_TRUE(std::equal(c->captured.begin(), c->captured.end(), oracle.begin()));
    size_t pieces = 0;
    for (auto &e : c->events)
    {
        if (e.code == STREAM_EVENT_POSITION)
            EXPECT_EQ(e.value, 5u * 193);
        pieces += e.code == STREAM_EVENT_CAPTURE_DATA;
    }
    EXPECT_GT(pieces, c->Count(STREAM_EVENT_POSITION)); // some URBs met the ring's end
}

// A device that opens another pipe for a setting than the configuration it
// reports describes: past wTotalLength the capture setting has a second IN
// endpoint, polled every microframe, which the bus opens and the stream would
// take as its data pipe. The stream shaped its URBs for one packet a
// millisecond from the endpoint it read, so the open refuses the setting.
TEST_F(Uac2Stream, CaptureSettingWhosePipeTakesAnotherIntervalIsRefused)
{
    testbed::DeviceDefinition def = testbed::Uac2StreamDefinition(Speed::High, 4);
    testbed::Bytes &config = def.descriptors.configuration;
    size_t lastInterface = 0;
    for (size_t pos = 0; pos + 1 < config.size() && config[pos] >= 2; pos += config[pos])
        if (config[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE)
            lastInterface = pos;
    ASSERT_EQ(config[lastInterface + 2], 2); // the capture interface, its last setting
    ASSERT_EQ(config[lastInterface + 4], 1);
    config[lastInterface + 4] = 2;
    config.insert(config.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x82, 0x05, 196, 0, 1});
    Bring(def);
    CUac2CaptureStream *s = Uac2Capture({{PcmFormat(2, 48000, 16), 1}});
    TestClient *c = Register(s, kWave, PcmFormat(2, 48000, 16));
    ULONG ms = 0, frame = 0;
    EXPECT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
    EXPECT_EQ(device->AltSetting(2), 0);
    EXPECT_EQ(ActiveStreams(), 0);
    EXPECT_EQ(standin::verifier::LiveLookasideCount(), 0u);
}

// A device that describes a streaming setting on its AudioControl interface's
// number (0): selecting it would close the control interface's pipes, so the
// open refuses it without sending a SELECT_INTERFACE.
TEST_F(Uac2Stream, SettingOnTheControlInterfaceIsRefused)
{
    testbed::DeviceDefinition def = testbed::Uac2StreamDefinition(Speed::High);
    testbed::Bytes &config = def.descriptors.configuration;
    // The playback interface's setting 1, up to the next interface
    // descriptor, again as interface 0's setting 1.
    size_t from = 0, to = 0;
    for (size_t pos = 0; pos + 1 < config.size() && config[pos] >= 2; pos += config[pos])
        if (config[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE)
        {
            if (from && !to)
                to = pos;
            if (config[pos + 2] == 1 && config[pos + 3] == 1)
                from = pos;
        }
    ASSERT_TRUE(from && to);
    testbed::Bytes setting(config.begin() + (long)from, config.begin() + (long)to);
    setting[2] = 0;
    config.insert(config.end(), setting.begin(), setting.end());
    config[2] = (uint8_t)config.size();
    config[3] = (uint8_t)(config.size() >> 8);
    Bring(def);
    CUac2RenderStream *s = Make<CUac2RenderStream>(STREAM_DIRECTION_RENDER, Formats(1), 0ul, 1ul, 0ul);
    TestClient *c = Register(s, kWave, PcmFormat(2, 48000, 16));
    Port().ClearLog();
    ULONG ms = 0, frame = 0;
    EXPECT_FALSE(NT_SUCCESS(s->AcquireClient(c->Registration(), &ms, &frame)));
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
    EXPECT_TRUE(UrbFunctions(Port(), {URB_FUNCTION_SELECT_INTERFACE}).empty());
    EXPECT_EQ(device->AltSetting(0), 0);
    EXPECT_EQ(ActiveStreams(), 0);
}

// A device that gives two streams one interface number: the playback
// interface (1) described again after the recording one with an IN setting
// (5). While playback has a setting of interface 1 selected, the recording
// stream's open is refused without a SELECT_INTERFACE (it would close the
// playback pipes under their transfers) and playback runs on; once playback
// closes, recording opens on the interface.
TEST_F(Uac2Stream, TwoStreamsOnOneInterfaceNumberTakeItInTurn)
{
    testbed::DeviceDefinition def = testbed::Uac2StreamDefinition(Speed::High);
    testbed::Bytes &config = def.descriptors.configuration;
    size_t from = 0;
    for (size_t pos = 0; pos + 1 < config.size() && config[pos] >= 2; pos += config[pos])
        if (config[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[pos + 2] == 2 && config[pos + 3] == 1)
            from = pos;
    ASSERT_NE(from, 0u);
    testbed::Bytes setting(config.begin() + (long)from, config.end());
    setting[2] = 1;
    setting[3] = 5;
    config.insert(config.end(), setting.begin(), setting.end());
    config[2] = (uint8_t)config.size();
    config[3] = (uint8_t)(config.size() >> 8);
    Bring(def);
    CUac2RenderStream *r = Uac2Render(Formats(1));
    CUac2CaptureStream *s = Make<CUac2CaptureStream>(
        STREAM_DIRECTION_CAPTURE, std::vector<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>>{{PcmFormat(2, 48000, 16), 5}},
        1ul, 4ul, 0ul);
    TestClient *a = Play(r, kWave, PcmFormat(2, 48000, 16));
    RunFor(50);
    Port().ClearLog();
    TestClient *b = Register(s, kWave, PcmFormat(2, 48000, 16));
    ULONG ms = 0, frame = 0;
    EXPECT_FALSE(NT_SUCCESS(s->AcquireClient(b->Registration(), &ms, &frame)));
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
    EXPECT_TRUE(UrbFunctions(Port(), {URB_FUNCTION_SELECT_INTERFACE}).empty());
    size_t before = a->Count(STREAM_EVENT_POSITION);
    RunFor(50);
    EXPECT_EQ(device->AltSetting(1), 1);
    EXPECT_GT(a->Count(STREAM_EVENT_POSITION), before + 5);
    Leave(r, a);
    EXPECT_EQ(device->AltSetting(1), 0);
    TestClient *c = Play(s, kWave, PcmFormat(2, 48000, 16));
    RunFor(50);
    EXPECT_EQ(device->AltSetting(1), 5);
    EXPECT_GT(c->Count(STREAM_EVENT_POSITION), 5u);
    Leave(s, c);
    EXPECT_EQ(device->AltSetting(1), 0);
}

// Empty packets: one packet interval and a frame of silence each.
TEST_F(Uac2Stream, CaptureSilenceForEmptyPackets)
{
    Bring(testbed::Uac2StreamDefinition(Speed::High));
    device->AdjustInPackets(0x82, -100000);
    CUac2CaptureStream *s = Uac2Capture({{PcmFormat(2, 48000, 16), 1}});
    TestClient *c = Play(s, kWave, PcmFormat(2, 48000, 16));
    RunFor(100);
    Leave(s, c);
    EXPECT_GT(c->Count(STREAM_EVENT_POSITION), 10u);
    for (auto &e : c->events)
        if (e.code == STREAM_EVENT_POSITION)
            EXPECT_EQ(e.value, 40u * 7 * 4); // 40 packets of 6 + 1 frames
    EXPECT_TRUE(std::all_of(c->captured.begin(), c->captured.end(), [](uint8_t b) { return b == 0; }));
}

// Recovery of the class: a stalled data pipe is reset with the feedback
// pipe, no setting is selected, and as many URBs as before go out again.
TEST_F(Uac2Stream, RecoveryResetsThePipesAndRefillsEveryUrb)
{
    Bring(testbed::Uac2StreamDefinition(Speed::High));
    CUac2RenderStream *s = Uac2Render(Formats(1));
    ClientShape asio{STREAM_CLIENT_KEY_ASIO, 1, 6};
    TestClient *c = Play(s, asio, PcmFormat(2, 48000, 16));
    RunFor(100);
    device->ClearLog();
    Port().ClearLog();
    device->StallEndpoint(0x01);
    RunFor(300);
    std::vector<USHORT> resets =
        UrbFunctions(Port(), {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, URB_FUNCTION_SELECT_INTERFACE});
    ASSERT_GE(resets.size(), 2u);
    EXPECT_EQ(resets[0], URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    EXPECT_EQ(resets[1], URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    EXPECT_EQ(std::count(resets.begin(), resets.end(), URB_FUNCTION_SELECT_INTERFACE), 0);
    size_t formatChanges = c->Count(STREAM_EVENT_FORMAT_CHANGE);
    ULONG most = 0;
    for (int i = 0; i < 50; ++i)
    {
        RunFor(1);
        most = std::max(most, s->GetBusyDataSlots());
    }
    EXPECT_EQ(most, 6u);
    EXPECT_EQ(c->Count(STREAM_EVENT_FORMAT_CHANGE), formatChanges);
    size_t before = c->Count(STREAM_EVENT_POSITION);
    RunFor(100);
    EXPECT_GE(c->Count(STREAM_EVENT_POSITION), before + 95);
    EXPECT_EQ(ActiveStreams(), 1);

    // A failed feedback URB leads there too.
    Port().ClearLog();
    standin::usb::IsoUrbFault fault;
    Port().FailIsoUrb(0x81, fault);
    RunFor(200);
    resets = UrbFunctions(Port(), {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL});
    EXPECT_EQ(resets.size(), 2u);
}

// Unplugged mid-stream: the feedback and data URBs come back, the closes
// succeed, nothing is left.
TEST_F(Uac2Stream, UnplugMidStream)
{
    Bring(testbed::Uac2StreamDefinition(Speed::High, 2));
    CUac2RenderStream *r = Uac2Render(Formats(1));
    CUac2CaptureStream *k = Uac2Capture({{PcmFormat(2, 48000, 16), 1}});
    TestClient *rc = Play(r, kWave, PcmFormat(2, 48000, 16));
    TestClient *kc = Play(k, kWave, PcmFormat(2, 48000, 16));
    UnplugWhileRunning(r, rc, k, kc);
}
} // namespace
} // namespace streamtest
