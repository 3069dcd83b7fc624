// Clock sources whose frequency the host cannot set (bmControls bits 0-1 of
// the clock source 0b01: readable, not programmable), such as the internal
// fixed clocks of small devices. A device may stall a SET_CUR of such a
// control (the virtual device does), so the driver sends none: it reads the
// clock's frequency instead, opens when it is the rate asked for and refuses
// the open otherwise (or when the read fails); format building probes such a
// clock the same way. A programmable clock still gets its SET_CUR. An
// internal fixed clock runs at one rate whatever its RANGE lists: format
// building offers that rate alone, and none when the clock does not report
// it; an external, variable or programmable clock offers its RANGE.
#include "testbed/device/uac2_profiles.h"
#include "wave/started_streams.h"

#include <set>

namespace wavetest
{
namespace
{
// The clock source `clock` of a UAC2 definition with the given bmAttributes
// and bmControls.
testbed::DeviceDefinition WithClock(testbed::DeviceDefinition def, uint8_t clock, uint8_t attributes,
                                    uint8_t controls)
{
    testbed::Bytes &c = def.descriptors.configuration;
    for (size_t pos = 0; pos + 6 <= c.size() && c[pos] >= 2; pos += c[pos])
        if (c[pos + 1] == 0x24 && c[pos + 2] == 0x0A && c[pos + 3] == clock)
        {
            c[pos + 4] = attributes;
            c[pos + 5] = controls;
        }
    return def;
}

// The clock made internal and fixed: bmAttributes 0x01, frequency read-only
// and validity read-only (bmControls 0x05).
testbed::DeviceDefinition WithFixedClock(testbed::DeviceDefinition def, uint8_t clock)
{
    return WithClock(std::move(def), clock, 0x01, 0x05);
}

// uac2-rich-streams with its microphone plugged in (the recording endpoint
// is present only then), and with the rest a test adds.
testbed::DeviceDefinition RichStreams(std::function<void(testbed::VirtualDevice &)> more = {})
{
    auto def = *testbed::Profile("uac2-rich-streams");
    auto behaviour = def.behaviour;
    def.behaviour = [behaviour, more](testbed::VirtualDevice &d) {
        behaviour(d);
        testbed::SetConnector(d, 4, {testbed::Uac1Jack{0x1, 0, 5, 1, 0x2, 0}}, 0x1, 1);
        if (more)
            more(d);
    };
    return def;
}

// The clock's RANGE lists `rates` and the clock runs at `current`.
void ClockAt(testbed::VirtualDevice &device, uint8_t clock, uint32_t current, std::vector<uint32_t> rates)
{
    device.SetClockRates(clock, {current});
    device.SetClockRates(clock, std::move(rates));
}

// The device stalls the GET_CUR of clock 10's frequency.
testbed::RequestRule StalledRateRead()
{
    testbed::RequestRule stall;
    stall.bmRequestType = 0xA1;
    stall.bRequest = 0x01;
    stall.wValue = 0x0100;
    stall.wIndex = 10 << 8;
    stall.action = testbed::RequestRule::Action::Stall;
    return stall;
}

class FixedClock : public StartedStreams
{
  protected:
    // Records `periods` of 10 ms on a capture pin from its RUN on and checks
    // the device's ramp arrived frame for frame on every channel, from the
    // first frame the device sent.
    void RecordRamp(PFILE_OBJECT pin, const WAVEFORMATEXTENSIBLE &f, ULONG periods)
    {
        std::vector<uint8_t> recorded;
        host::WaveEngine recorder(pin, false, f.Format.nAvgBytesPerSec);
        ASSERT_EQ(recorder.Run(10, periods,
                               [&](ULONGLONG, uint8_t *bytes, ULONG count) {
                                   recorded.insert(recorded.end(), bytes, bytes + count);
                               }),
                  STATUS_SUCCESS);
        ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        const ULONG block = f.Format.nBlockAlign, channels = f.Format.nChannels;
        ASSERT_GE(recorded.size(), (size_t)f.Format.nAvgBytesPerSec * periods / 100 * 9 / 10);
        for (size_t k = 0; k < recorded.size() / block; ++k)
            for (ULONG c = 0; c < channels; ++c)
            {
                const uint8_t *s = &recorded[k * block + c * 2];
                ASSERT_EQ((uint16_t)(s[0] | s[1] << 8), (uint16_t)k) << "frame " << k << " channel " << c;
            }
    }
};

// The example 4-channel microphone runs from its internal fixed clock at
// 48 kHz: the recording is the device's ramp on all four channels, frame for
// frame, and no SET_CUR of the clock's frequency reaches the device.
TEST_F(FixedClock, TheExampleMicrophoneRecordsItsFourChannelsFromItsFixedClock)
{
    BringFile("12-tinyusb-4ch-mic-fs-uac2.bin", testbed::Speed::Full);
    device->SetInSource(testbed::InSource::Ramp);
    auto f = EngineFormat(STREAM_DIRECTION_CAPTURE, 48000, 4);
    ASSERT_TRUE(f.has_value());
    PFILE_OBJECT pin = Pin(STREAM_DIRECTION_CAPTURE, *f);
    ASSERT_NE(pin, nullptr);
    ASSERT_NO_FATAL_FAILURE(RecordRamp(pin, *f, 50));
    EXPECT_EQ(Count(0, [](const testbed::RequestLogEntry &e) { return IsClockRateSet(e, 4); }), 0u);
    EXPECT_GE(Count(0, [](const testbed::RequestLogEntry &e) { return IsClockRateRead(e, 4); }), 1u);
}

// The headset with its one clock fixed at 48 kHz plays and records at the
// same time: the device takes every byte played, the recording is the ramp,
// and the clock gets no SET_CUR.
TEST_F(FixedClock, AHeadsetOnAFixedClockPlaysAndRecordsByteForByte)
{
    auto def = WithFixedClock(*testbed::Profile("uac2-headset"), 10);
    auto behaviour = def.behaviour;
    def.behaviour = [behaviour](testbed::VirtualDevice &d) {
        behaviour(d);
        d.SetClockRates(10, {48000});
    };
    Bring(std::move(def));
    device->SetInSource(testbed::InSource::Ramp);
    device->CaptureOut(1 << 20);
    auto play = EngineFormat(STREAM_DIRECTION_RENDER, 48000, 2);
    auto record = EngineFormat(STREAM_DIRECTION_CAPTURE, 48000, 1);
    ASSERT_TRUE(play.has_value());
    ASSERT_TRUE(record.has_value());
    PFILE_OBJECT render = Pin(STREAM_DIRECTION_RENDER, *play);
    PFILE_OBJECT capture = Pin(STREAM_DIRECTION_CAPTURE, *record);
    ASSERT_NE(render, nullptr);
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    WriteAhead run;
    const ULONG block = play->Format.nBlockAlign;
    ASSERT_EQ(PlayWriteAhead(render, play->Format.nAvgBytesPerSec, block, 10, 50, 25, NumberedStream(block), &run),
              STATUS_SUCCESS);
    EXPECT_EQ(run.backwards, 0u);
    const auto &out = device->CapturedOut();
    // The engine's lead: three 5 ms URBs went out before the first write.
    ULONG lead = 48 * block * 15;
    ASSERT_GT(out.size(), lead + play->Format.nAvgBytesPerSec / 4);
    for (ULONG i = 0; i < lead; ++i)
        ASSERT_EQ(out[i], 0) << "lead byte " << i;
    for (ULONGLONG o = 0; o < out.size() - lead; ++o)
        ASSERT_EQ(out[lead + o], NumberedStreamByte(o, block)) << "stream byte " << o;
    // The recording ran all along; from where the recorder joins it the
    // ramp goes on one by one.
    std::vector<uint8_t> recorded;
    host::WaveEngine recorder(capture, false, record->Format.nAvgBytesPerSec);
    ASSERT_EQ(recorder.Run(10, 30,
                           [&](ULONGLONG, uint8_t *bytes, ULONG count) {
                               recorded.insert(recorded.end(), bytes, bytes + count);
                           }),
              STATUS_SUCCESS);
    ASSERT_GE(recorded.size(), 48000u * 2 / 5);
    uint16_t first = (uint16_t)(recorded[0] | recorded[1] << 8);
    for (size_t k = 0; k < recorded.size() / 2; ++k)
        ASSERT_EQ((uint16_t)(recorded[2 * k] | recorded[2 * k + 1] << 8), (uint16_t)(first + k)) << "frame " << k;
    EXPECT_EQ(host::AudioStack::SetState(capture, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Count(0, [](const testbed::RequestLogEntry &e) { return IsClockRateSet(e, 10); }), 0u);
}

// uac2-rich-streams records from its fixed clock 10 (48 kHz) while it plays
// at 96 kHz from its programmable clock 11: both run, the recording is the
// ramp from its first frame, clock 11 is set to 96 kHz and clock 10 is only
// read.
TEST_F(FixedClock, RecordingOnTheFixedClockBesidePlaybackOnTheProgrammableOne)
{
    Bring(RichStreams());
    device->SetInSource(testbed::InSource::Ramp);
    auto play = EngineFormat(STREAM_DIRECTION_RENDER, 96000, 2);
    auto record = EngineFormat(STREAM_DIRECTION_CAPTURE, 48000, 1);
    ASSERT_TRUE(play.has_value());
    ASSERT_TRUE(record.has_value());
    PFILE_OBJECT render = Pin(STREAM_DIRECTION_RENDER, *play);
    ASSERT_NE(render, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(device->ClockRate(11), 96000u);
    PFILE_OBJECT capture = Pin(STREAM_DIRECTION_CAPTURE, *record);
    ASSERT_NE(capture, nullptr);
    ASSERT_NO_FATAL_FAILURE(RecordRamp(capture, *record, 40));
    EXPECT_EQ(host::AudioStack::SetState(render, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(device->ClockRate(10), 48000u);
    size_t sets11 = 0;
    for (auto &e : LogSince(0))
        if (IsClockRateSet(e, 11))
        {
            ++sets11;
            EXPECT_EQ(e.out, (testbed::Bytes{0x00, 0x77, 0x01, 0x00})) << "96000 little-endian";
        }
    EXPECT_GE(sets11, 1u);
    EXPECT_EQ(Count(0, [](const testbed::RequestLogEntry &e) { return IsClockRateSet(e, 10); }), 0u);
}

struct Refusal
{
    const char *name;
    uint32_t asked; // the pin's rate
    bool readFails; // the clock's GET_CUR of its frequency stalls
};

class FixedClockRefusal : public FixedClock, public testing::WithParamInterface<Refusal>
{
};

// The recording's clock follows an outside source (external, its frequency
// read-only) and its RANGE lists 44.1 and 48 kHz while it runs at 48 kHz: a
// recording at 44.1 kHz, or at any rate when the clock's frequency cannot be
// read, is refused at its RUN with neither a SET_CUR of the clock nor a
// setting of the interface sent. A recording at the clock's own rate runs
// afterwards.
TEST_P(FixedClockRefusal, TheOpenIsRefusedAndNothingIsSent)
{
    Bring(WithClock(RichStreams([](testbed::VirtualDevice &d) { ClockAt(d, 10, 48000, {44100, 48000}); }), 10, 0x00,
                    0x01));
    if (GetParam().readFails)
    {
        testbed::RequestRule stall = StalledRateRead();
        stall.times = 1;
        device->AddRule(stall);
    }
    auto asked = EngineFormat(STREAM_DIRECTION_CAPTURE, GetParam().asked, 1);
    ASSERT_TRUE(asked.has_value());
    PFILE_OBJECT pin = Pin(STREAM_DIRECTION_CAPTURE, *asked);
    ASSERT_NE(pin, nullptr);
    size_t mark = device->Log().size();
    NTSTATUS status = host::AudioStack::SetState(pin, KSSTATE_RUN);
    EXPECT_FALSE(NT_SUCCESS(status));
    if (!GetParam().readFails)
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Count(mark, [](const testbed::RequestLogEntry &e) { return IsClockRateRead(e, 10); }), 1u);
    EXPECT_EQ(Count(mark, [](const testbed::RequestLogEntry &e) { return IsClockRateSet(e, 10); }), 0u);
    EXPECT_EQ(Count(mark, [](const testbed::RequestLogEntry &e) { return IsSelection(e, 2); }), 0u);
    EXPECT_EQ(device->ClockRate(10), 48000u);
    ClosePin(pin);

    auto own = EngineFormat(STREAM_DIRECTION_CAPTURE, 48000, 1);
    ASSERT_TRUE(own.has_value());
    device->SetInSource(testbed::InSource::Ramp);
    PFILE_OBJECT runs = Pin(STREAM_DIRECTION_CAPTURE, *own);
    ASSERT_NE(runs, nullptr);
    ASSERT_NO_FATAL_FAILURE(RecordRamp(runs, *own, 20));
}

INSTANTIATE_TEST_SUITE_P(RichStreams, FixedClockRefusal,
                         testing::Values(Refusal{"AnotherRate", 44100, false}, Refusal{"UnreadableClock", 48000, true}),
                         [](const testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

// Format building asks the clock for each rate of a one-bit (DSD) setting,
// whose validity the device reports for the clock's current rate: a fixed
// clock at 44.1 kHz whose RANGE lists 44.1, 48 and 96 kHz is read, never
// set, and its one rate is all it offers: the one-bit record and the PCM
// records of its four PCM settings, at 44.1 kHz.
TEST_F(FixedClock, FormatBuildingReadsAFixedClockInsteadOfSettingIt)
{
    auto def = WithFixedClock(*testbed::Profile("uac2-asio"), 10);
    auto behaviour = def.behaviour;
    def.behaviour = [behaviour](testbed::VirtualDevice &d) {
        behaviour(d);
        ClockAt(d, 10, 44100, {44100, 48000, 96000});
    };
    Bring(std::move(def));
    std::vector<ULONG> dsd, pcm;
    for (auto &f : Formats(STREAM_DIRECTION_RENDER))
        (IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ? pcm : dsd).push_back(f.Format.nSamplesPerSec);
    EXPECT_EQ(dsd, (std::vector<ULONG>{44100}));
    ASSERT_TRUE(device->AltSettingValid(1, 44100, 5));
    EXPECT_EQ(pcm, (std::vector<ULONG>(4, 44100))) << "four PCM settings at the clock's rate";
    EXPECT_EQ(Count(0, [](const testbed::RequestLogEntry &e) { return IsClockRateSet(e, 10); }), 0u);
    EXPECT_EQ(device->ClockRate(10), 44100u);
}

struct ClockKind
{
    const char *name;
    uint8_t attributes;
    uint8_t controls;
    std::set<ULONG> rates; // offered in both directions
};

void PrintTo(const ClockKind &k, std::ostream *os)
{
    *os << k.name;
}

class ClockKinds : public FixedClock, public testing::WithParamInterface<ClockKind>
{
};

// The headset's one clock at 44.1 kHz, its RANGE listing 44.1, 48 and
// 96 kHz: an internal fixed clock whose frequency the host cannot set
// offers 44.1 kHz alone in both directions, read and never set; an external
// clock (it may follow its input), an internal variable one and an internal
// fixed one the host may program offer the three. Each offered rate opens.
TEST_P(ClockKinds, RatesOffered)
{
    const ClockKind &k = GetParam();
    auto def = WithClock(*testbed::Profile("uac2-headset"), 10, k.attributes, k.controls);
    auto behaviour = def.behaviour;
    def.behaviour = [behaviour](testbed::VirtualDevice &d) {
        behaviour(d);
        ClockAt(d, 10, 44100, {44100, 48000, 96000});
    };
    Bring(std::move(def));
    for (ULONG direction : {STREAM_DIRECTION_RENDER, STREAM_DIRECTION_CAPTURE})
    {
        std::set<ULONG> rates;
        for (auto &f : Formats(direction))
            rates.insert(f.Format.nSamplesPerSec);
        EXPECT_EQ(rates, k.rates) << "direction " << direction;
    }
    if ((k.controls & 3) != 3)
        EXPECT_EQ(Count(0, [](const testbed::RequestLogEntry &e) { return IsClockRateSet(e, 10); }), 0u);
    // The rates a clock runs at when asked: its one rate, or any rate of a
    // clock the host sets. (A clock that follows its input runs at the
    // input's rate, which the open reads.)
    if (k.attributes != 0x01 && (k.controls & 3) != 3)
        return;
    for (ULONG rate : k.rates)
    {
        SCOPED_TRACE(rate);
        auto f = EngineFormat(STREAM_DIRECTION_CAPTURE, rate, 1);
        ASSERT_TRUE(f.has_value());
        PFILE_OBJECT pin = Pin(STREAM_DIRECTION_CAPTURE, *f);
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        ClosePin(pin);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headset, ClockKinds,
    testing::Values(ClockKind{"InternalFixedReadOnly", 0x01, 0x05, {44100}},
                    ClockKind{"ExternalReadOnly", 0x00, 0x05, {44100, 48000, 96000}},
                    ClockKind{"InternalVariableReadOnly", 0x02, 0x05, {44100, 48000, 96000}},
                    ClockKind{"InternalFixedProgrammable", 0x01, 0x07, {44100, 48000, 96000}}),
    [](const testing::TestParamInfo<ClockKind> &info) { return std::string(info.param.name); });

// The recording's fixed clock stalls every read of its frequency: format
// building cannot learn the one rate it runs at, so the recording offers
// none (no capture filter) rather than rates it may not run; the device
// starts, and the playback on its programmable clock offers its rates.
TEST_F(FixedClock, AFixedClockThatDoesNotReportItsRateOffersNothing)
{
    Bring(RichStreams([](testbed::VirtualDevice &d) { d.AddRuleFirst(StalledRateRead()); }));
    EXPECT_TRUE(Formats(STREAM_DIRECTION_CAPTURE).empty());
    EXPECT_TRUE(Filters(KSCATEGORY_CAPTURE).empty());
    std::set<ULONG> rates;
    for (auto &f : Formats(STREAM_DIRECTION_RENDER))
        rates.insert(f.Format.nSamplesPerSec);
    EXPECT_EQ(rates, (std::set<ULONG>{44100, 48000, 96000}));
    EXPECT_GE(Count(0, [](const testbed::RequestLogEntry &e) { return IsClockRateRead(e, 10); }), 1u);
    EXPECT_EQ(Count(0, [](const testbed::RequestLogEntry &e) { return IsClockRateSet(e, 10); }), 0u);
}
} // namespace
} // namespace wavetest
