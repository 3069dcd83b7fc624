// Audio through the host on family-4112 and family-7241 devices the PnP
// manager started: the render engine's wave filter found through its
// interface, a pin opened with a KS format, an audio engine's periods
// writing the pin's cyclic buffer, and the device's OUT record as the
// oracle. The jack device runs its poller on the HID report the test
// scripts poll by poll.
#include "fixture.h"
#include "testbed/device/family7241_stream_profiles.h"
#include "wave/wave_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace f4112test
{
namespace
{
using streamtest::PcmFormat;

class HostAudio : public Family4112Fixture
{
  protected:
    wavetest::WavePins pins;

    PFILE_OBJECT OpenRenderPin(const WAVEFORMATEXTENSIBLE &format)
    {
        return pins.Open(port->Pdo(), format);
    }
    void CloseAll()
    {
        pins.CloseAll();
    }
    void TearDown() override
    {
        CloseAll();
        Family4112Fixture::TearDown();
    }
    ULONG NodeOfType(ULONG entity, ULONG type)
    {
        CUacEntity *e = Entity(entity);
        if (e)
            for (IUacUnit *n : EntityNodes(e))
                if (n->GetNodeType() == type)
                    return n->GetId();
        return kNone;
    }
    // Starts the device at output type S/PDIF (switched through the
    // output-select node) with unit 13's volume at `leftDb` and `rightDb`;
    // answers unit 13's volume and mute.
    void StartSpdif(LONG leftDb, LONG rightDb, ILevelControl **volume, IBooleanControl **mute)
    {
        Plug4112();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        IOutputSelector *select = NodeAs<IOutputSelector>(NodeOfType(3, UacNodeOutputSelect), IID_IOutputSelector);
        ASSERT_NE(select, nullptr);
        ASSERT_EQ(select->SelectType(3), STATUS_SUCCESS);
        *volume = NodeAs<ILevelControl>(NodeOfType(13, UacNodeVolume), IID_ILevelControl);
        *mute = NodeAs<IBooleanControl>(NodeOfType(13, UacNodeMute), IID_IBooleanControl);
        ASSERT_TRUE(*volume && *mute);
        ASSERT_EQ((*volume)->SetValue(0, leftDb * kDb), STATUS_SUCCESS);
        ASSERT_EQ((*volume)->SetValue(1, rightDb * kDb), STATUS_SUCCESS);
    }
    // Plays 60 periods of 10 ms of `format` through a render pin (the engine
    // three periods ahead), the device recording up to 1 MiB, and closes it.
    void PlayAndClose(const WAVEFORMATEXTENSIBLE &format, const host::WaveEngine::Data &data)
    {
        device->CaptureOut(1 << 20);
        PFILE_OBJECT pin = OpenRenderPin(format);
        ASSERT_NE(pin, nullptr);
        host::WaveEngine engine(pin, true, format.Format.nAvgBytesPerSec);
        engine.SetWriteAhead(3);
        ASSERT_EQ(engine.Run(10, 60, data), STATUS_SUCCESS);
        ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        CloseAll();
    }
    static int16_t S16(const uint8_t *p)
    {
        return (int16_t)(uint16_t)(p[0] | p[1] << 8);
    }
    static void Put(uint8_t *p, ULONG bytes, int32_t v)
    {
        for (ULONG b = 0; b < bytes; ++b)
            p[b] = (uint8_t)(v >> (8 * b));
    }
    static int32_t Get(const uint8_t *p, ULONG bytes)
    {
        uint32_t v = 0;
        for (ULONG b = 0; b < bytes; ++b)
            v |= (uint32_t)p[b] << (8 * b);
        // Sign-extend from the container's top bit.
        return (int32_t)(v << (32 - 8 * bytes)) >> (32 - 8 * bytes);
    }
};

WAVEFORMATEXTENSIBLE Pcm(USHORT channels, ULONG rate, USHORT bits, ULONG mask)
{
    WAVEFORMATEXTENSIBLE f = PcmFormat(channels, rate, bits);
    f.dwChannelMask = mask;
    return f;
}

// The jack device with its jack bit scripted poll by poll: absent at the
// first read and polls 1 to 20, present for polls 21 to 60, absent from
// poll 61. The jack processor follows the poller: pass until poll 21 (a
// mixed window: attenuate by 12 dB), from poll 50 (present for the whole
// window) silence, from poll 90 (absent for the whole window) pass again.
// A constant stereo signal reaches the device as s, trunc(s / 4) and 0 in
// that order, each switch within the blocks in flight of the period in
// which its poll happened. Unit 11's mute on the device is the requested
// mute OR the forced one: forced until poll 21 and again from poll 90,
// released between, and set while released when a client asks for it.
TEST_F(HostAudio, JackStateScriptedPollByPoll4112)
{
    Plug4112(Identity(0x1E7D, 0x3750));
    chip->jackBits.assign(200, true);
    for (size_t i = 21; i <= 60; ++i)
        chip->jackBits[i] = false;
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    C4112Device *family = Family4112();
    ASSERT_TRUE(family->IsPollingThreadRunning());
    ASSERT_TRUE(family->HasJackProcessor());
    IBooleanControl *mute = NodeAs<IBooleanControl>(NodeOfType(11, UacNodeMute), IID_IBooleanControl);
    ASSERT_NE(mute, nullptr);
    auto deviceMute = [this] {
        auto cur = device->GetCur(11, 1, 0);
        return cur && !cur->empty() ? (int)(*cur)[0] : -1;
    };

    const int16_t left = 12347, right = -20001;
    WAVEFORMATEXTENSIBLE f = Pcm(2, 48000, 16, 3);
    device->CaptureOut(4 << 20);
    PFILE_OBJECT pin = OpenRenderPin(f);
    ASSERT_NE(pin, nullptr);
    ASSERT_LT(chip->polls, 15u);
    host::WaveEngine engine(pin, true, f.Format.nAvgBytesPerSec);
    struct Period
    {
        size_t taken, polls;
    };
    std::vector<Period> periods;
    struct MuteSeen
    {
        ULONG period;
        size_t polls;
        int value, want;
    };
    std::vector<MuteSeen> mutes;
    engine.SetPeriodHook([&](ULONG n) {
        periods.push_back({device->CapturedOut().size(), chip->polls});
        // (period, the device byte wanted then)
        static const std::pair<ULONG, int> checks[] = {{50, 1}, {150, 0}, {250, 0}, {260, 1}, {280, 0}, {490, 1}};
        for (auto &c : checks)
            if (c.first == n)
                mutes.push_back({n, chip->polls, deviceMute(), c.second});
        if (n == 250)
            EXPECT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS); // asked for while released
        if (n == 270)
            EXPECT_EQ(mute->SetValue(0, 0), STATUS_SUCCESS);
    });
    ASSERT_EQ(engine.Run(10, 500,
                         [&](ULONGLONG, uint8_t *bytes, ULONG count) {
                             for (ULONG i = 0; i + 4 <= count; i += 4)
                             {
                                 Put(bytes + i, 2, left);
                                 Put(bytes + i + 2, 2, right);
                             }
                         }),
              STATUS_SUCCESS);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);

    ASSERT_EQ(mutes.size(), 6u);
    for (const MuteSeen &m : mutes)
        EXPECT_EQ(m.value, m.want) << "period " << m.period << " after poll " << m.polls;
    EXPECT_LT(mutes[0].polls, 21u);
    EXPECT_GE(mutes[5].polls, 91u);

    // The stream's frames by mode.
    const testbed::Bytes &out = device->CapturedOut();
    ASSERT_GT(out.size(), 900000u);
    auto modeOf = [&](size_t i) {
        int16_t l = S16(&out[i]), r = S16(&out[i + 2]);
        if (l == left && r == right)
            return 0;
        if (l == (int16_t)(left / 4) && r == (int16_t)(right / 4)) // C++ division truncates
            return 1;
        if (l == 0 && r == 0)
            return 2;
        return -1;
    };
    const int modes[4] = {0, 1, 2, 0};
    size_t segment = 0;
    std::vector<size_t> switches;
    for (size_t i = 0; i + 4 <= out.size(); i += 4)
    {
        int m = modeOf(i);
        ASSERT_NE(m, -1) << "frame " << i / 4;
        if (m == modes[segment])
            continue;
        ASSERT_LT(segment + 1, 4u) << "frame " << i / 4;
        ASSERT_EQ(m, modes[segment + 1]) << "frame " << i / 4;
        switches.push_back(i);
        ++segment;
    }
    ASSERT_EQ(switches.size(), 3u);
    // Each switch follows its poll: not before the bytes the device had
    // taken in the period before the poll (less one URB being filled), and
    // within the URBs in flight (three of 10 ms) and one more after the
    // period of the poll.
    const size_t polls[3] = {21, 50, 90};
    const size_t urb = 10 * 48 * 4;
    for (size_t k = 0; k < 3; ++k)
    {
        size_t p = 0;
        while (p < periods.size() && periods[p].polls <= polls[k])
            ++p;
        ASSERT_LT(p, periods.size()) << k;
        size_t before = p ? periods[p - 1].taken : 0;
        EXPECT_GE(switches[k] + urb, before) << k;
        EXPECT_LE(switches[k], periods[p].taken + 4 * urb) << k;
    }
}

// The surround swap through the host: an 8-channel 16-bit stream whose
// every sample names its frame and channel reaches family-4112 with each
// frame's channels in the order 0, 1, 2, 3, 6, 7, 4, 5 and the frames in
// sequence, bit for bit; a 6-channel stream arrives unchanged.
class HostSurround4112 : public HostAudio, public testing::WithParamInterface<USHORT>
{
};

TEST_P(HostSurround4112, OrderThroughTheHost)
{
    const USHORT channels = GetParam();
    {
        Plug4112();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE f = Pcm(channels, 48000, 16, channels == 8 ? 0x63F : 0x3F);
        device->CaptureOut(1 << 20);
        PFILE_OBJECT pin = OpenRenderPin(f);
        ASSERT_NE(pin, nullptr);
        const ULONG block = f.Format.nBlockAlign;
        host::WaveEngine engine(pin, true, f.Format.nAvgBytesPerSec);
        engine.SetWriteAhead(3);
        ASSERT_EQ(engine.Run(10, 100,
                             [&](ULONGLONG offset, uint8_t *bytes, ULONG count) {
                                 for (ULONG i = 0; i < count; i += 2)
                                 {
                                     ULONGLONG at = offset + i;
                                     ULONG frame = (ULONG)(at / block), channel = (ULONG)(at % block) / 2;
                                     Put(bytes + i, 2, (int32_t)((frame % 4096) * 8 + channel));
                                 }
                             }),
                  STATUS_SUCCESS);
        ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        CloseAll();
        const testbed::Bytes &out = device->CapturedOut();
        ASSERT_GT(out.size(), (size_t)f.Format.nAvgBytesPerSec * 9 / 10);
        const ULONG order8[8] = {0, 1, 2, 3, 6, 7, 4, 5};
        long previous = -1;
        size_t bad = 0;
        // The ring's silent end comes first.
        size_t start = 0;
        while (start + block <= out.size() &&
               std::all_of(&out[start], &out[start] + block, [](uint8_t b) { return !b; }))
            start += block;
        ASSERT_LT(start, (size_t)f.Format.nAvgBytesPerSec / 20);
        for (size_t i = start; i + block <= out.size() && bad < 5; i += block)
        {
            int frame = S16(&out[i]) >> 3;
            for (ULONG p = 0; p < channels; ++p)
            {
                int v = S16(&out[i + 2 * p]);
                ULONG want = channels == 8 ? order8[p] : p;
                if ((v & 7) != (int)want || (v >> 3) != frame)
                {
                    ADD_FAILURE() << "frame " << i / block << " position " << p << " holds " << v;
                    ++bad;
                }
            }
            if (previous >= 0 && frame != (previous + 1) % 4096)
            {
                ADD_FAILURE() << "frame " << i / block << " follows " << previous << " with " << frame;
                ++bad;
            }
            previous = frame;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, HostSurround4112, testing::Values(8, 6));

// At output type S/PDIF (switched through the output-select node, which
// renames the engine and installs its wave filter again), unit 13's volume
// scales a PCM stream played through the host within one LSB of the double
// product of the sample and 10^(dB / 20) of each channel's level, and its
// mute silences it.
TEST_F(HostAudio, SpdifSoftwareGainAndMute4112)
{
    ILevelControl *volume = nullptr;
    IBooleanControl *mute = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartSpdif(-6, -13, &volume, &mute));
    double gain[2];
    for (ULONG ch = 0; ch < 2; ++ch)
    {
        LONG level = 0;
        ASSERT_EQ(volume->GetValue(ch, &level), STATUS_SUCCESS);
        gain[ch] = std::pow(10.0, level / 65536.0 / 20.0);
    }
    // Frame k, channel c: a sawtooth that starts far from 0.
    auto sample = [](ULONGLONG k, ULONG c) { return (int16_t)((int)((k * 37 + c * 1000) % 60000) - 30000); };
    auto play = [&](std::vector<int16_t> *out) {
        ASSERT_NO_FATAL_FAILURE(PlayAndClose(Pcm(2, 48000, 16, 3), [&](ULONGLONG offset, uint8_t *bytes, ULONG count) {
            for (ULONG i = 0; i < count; i += 2)
                Put(bytes + i, 2, sample((offset + i) / 4, (ULONG)((offset + i) % 4) / 2));
        }));
        const testbed::Bytes &bytes = device->CapturedOut();
        out->clear();
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            out->push_back(S16(&bytes[i]));
    };
    std::vector<int16_t> out;
    play(&out);
    // The ring's silent end first, then the stream from its first frame.
    size_t start = 0;
    while (start + 1 < out.size() && !out[start] && !out[start + 1])
        start += 2;
    ASSERT_LT(start, 48u * 2 * 50);
    ASSERT_GT(out.size() - start, 48000u);
    // The conversion back truncates (less than one LSB); the gain is a
    // float, whose rounding adds a few 1e-8 of the sample.
    double largest = 0;
    for (size_t i = start; i + 1 < out.size(); ++i)
    {
        size_t k = (i - start) / 2, c = (i - start) % 2;
        double want = sample(k, (ULONG)c) * gain[c];
        double error = std::fabs(out[i] - want);
        largest = std::max(largest, error);
        ASSERT_LE(error, 1.0 + 2e-7 * std::fabs(want)) << "frame " << k << " channel " << c;
    }
    std::printf("largest difference from the double reference: %.6f LSB\n", largest);

    ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
    play(&out);
    ASSERT_GT(out.size(), 48000u);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), (std::ptrdiff_t)out.size());
}

// AC-3 through the host at output type S/PDIF: the pin opens with the
// family's AC-3 record, unit 13's volume (far from 0 dB) leaves the bytes as
// the host wrote them, and its mute zeroes every byte the device receives.
TEST_F(HostAudio, SpdifAc3BytesAndUnit13Mute4112)
{
    ILevelControl *volume = nullptr;
    IBooleanControl *mute = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartSpdif(-20, -13, &volume, &mute));
    // The family's AC-3 record: 48 kHz, two 16-bit subframes a frame, no
    // channel mask, cbSize 0 (a client's record matches on the header).
    WAVEFORMATEXTENSIBLE ac3 = PcmFormat(2, 48000, 16);
    ac3.Format.cbSize = 0;
    ac3.dwChannelMask = 0;
    ac3.SubFormat = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
    // Byte i of the stream: never 0, so that the ring's silent lead-in ends
    // at the stream's first byte.
    auto byteAt = [](ULONGLONG i) { return (uint8_t)(1 + (i * 37 + i / 4096) % 255); };
    auto play = [&](testbed::Bytes *out) {
        ASSERT_NO_FATAL_FAILURE(PlayAndClose(ac3, [&](ULONGLONG offset, uint8_t *bytes, ULONG count) {
            for (ULONG i = 0; i < count; ++i)
                bytes[i] = byteAt(offset + i);
        }));
        *out = device->CapturedOut();
    };

    testbed::Bytes out;
    play(&out);
    size_t start = 0;
    while (start < out.size() && !out[start])
        ++start;
    ASSERT_LT(start, 192u * 50);
    ASSERT_GT(out.size() - start, 192000u / 2);
    for (size_t i = start; i < out.size(); ++i)
        ASSERT_EQ(out[i], byteAt(i - start)) << "byte " << i - start;

    ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
    play(&out);
    ASSERT_GT(out.size(), 192000u / 2);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), (std::ptrdiff_t)out.size());
}

// The headphone output (switched through the output-select node) plays PCM
// at 96 kHz on the closing setting, whose endpoint holds a 96 kHz packet:
// every byte the host wrote reaches the device in order, in packets of 96
// frames, after the chip was told the rate.
TEST_F(HostAudio, HeadphonesPlay96kHzByteForByte4112)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IOutputSelector *select = NodeAs<IOutputSelector>(NodeOfType(3, UacNodeOutputSelect), IID_IOutputSelector);
    ASSERT_NE(select, nullptr);
    ASSERT_EQ(select->SelectType(2), STATUS_SUCCESS);
    device->RecordOutPackets(true);
    device->CaptureOut(1 << 20);
    // Byte i of the stream: never 0, so that the ring's silent lead-in ends
    // at the stream's first byte.
    auto byteAt = [](ULONGLONG i) { return (uint8_t)(1 + (i * 29 + i / 3001) % 255); };
    const WAVEFORMATEXTENSIBLE format = Pcm(2, 96000, 16, 3);
    PFILE_OBJECT pin = OpenRenderPin(format);
    ASSERT_NE(pin, nullptr);
    host::WaveEngine engine(pin, true, format.Format.nAvgBytesPerSec);
    engine.SetWriteAhead(3);
    // The packets' lengths while the stream still runs (its end selects
    // setting 0, which starts the device's record afresh).
    std::vector<uint32_t> packets;
    engine.SetPeriodHook([&](ULONG) { packets = device->Stats(0x01).outPacketBytes; });
    ASSERT_EQ(engine.Run(10, 60,
                         [&](ULONGLONG offset, uint8_t *bytes, ULONG count) {
                             for (ULONG i = 0; i < count; ++i)
                                 bytes[i] = byteAt(offset + i);
                         }),
              STATUS_SUCCESS);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    CloseAll();
    const testbed::Bytes &out = device->CapturedOut();
    size_t start = 0;
    while (start < out.size() && !out[start])
        ++start;
    ASSERT_LT(start, 384u * 50);
    ASSERT_GT(out.size() - start, 384000u / 2);
    for (size_t i = start; i < out.size(); ++i)
        ASSERT_EQ(out[i], byteAt(i - start)) << "byte " << i - start;
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(std::all_of(packets.begin(), packets.end(), [](uint32_t b) { return b == 384; }));
    EXPECT_EQ(chip->registers[0] & 0x7000, 0x6000) << "the chip's rate field: 96 kHz";
}

// The jack device unplugged from the bus while a stream plays through the
// host and the poller reads its jack: the stream and the poller end, the
// pin closes, and the removal leaves nothing in the pool (the fixture's
// check) without a hang.
TEST_F(HostAudio, UnplugWhileStreamingAndPolling4112)
{
    Plug4112(Identity(0x1E7D, 0x3750));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE f = Pcm(2, 48000, 16, 3);
    PFILE_OBJECT pin = OpenRenderPin(f);
    ASSERT_NE(pin, nullptr);
    host::WaveEngine engine(pin, true, f.Format.nAvgBytesPerSec);
    engine.SetWriteAhead(3);
    engine.SetPeriodHook([&](ULONG n) {
        if (n == 12)
            port->Unplug();
    });
    const size_t before = chip->polls;
    engine.Run(10, 40, [](ULONGLONG, uint8_t *bytes, ULONG count) { std::memset(bytes, 0x11, count); });
    EXPECT_GE(engine.Result().periods, 12u);
    host::AudioStack::SetState(pin, KSSTATE_STOP);
    CloseAll();
    // Polls every 50 ms until the unplug at 120 ms, none after.
    EXPECT_LE(chip->polls, before + 3);
}

// Family 7241 through the host: an 8-channel stream at 16, 24 (3-byte) and
// 32 bits reaches the two-channel device as channels 0 and 1 of each frame,
// bit for bit and in sequence; the pin's position advances at the
// 8-channel byte rate, four times what the device takes.
class HostCompaction7241 : public HostAudio, public testing::WithParamInterface<USHORT>
{
};

TEST_P(HostCompaction7241, EightChannelsReachTheDeviceAsTwo)
{
    const USHORT bytes = GetParam();
    {
        Plug(std::make_shared<testbed::VirtualDevice>(testbed::Family7241StreamDefinition()));
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE f = Pcm(8, 48000, (USHORT)(8 * bytes), 0x63F);
        device->CaptureOut(1 << 20);
        PFILE_OBJECT pin = OpenRenderPin(f);
        ASSERT_NE(pin, nullptr);
        const ULONG block = f.Format.nBlockAlign;
        const int shift = 8 * bytes - 16; // the value in the top 16 bits
        host::WaveEngine engine(pin, true, f.Format.nAvgBytesPerSec);
        engine.SetWriteAhead(3);
        const ULONG periods = 100;
        ASSERT_EQ(engine.Run(10, periods,
                             [&](ULONGLONG offset, uint8_t *data, ULONG count) {
                                 for (ULONG i = 0; i < count; i += bytes)
                                 {
                                     ULONGLONG at = offset + i;
                                     ULONG frame = (ULONG)(at / block), channel = (ULONG)(at % block) / bytes;
                                     // Low bits that only a bit-exact path keeps.
                                     ULONG f4 = frame % 4096;
                                     int32_t v = (int32_t)((f4 * 8 + channel) << shift);
                                     Put(data + i, bytes, v | (shift ? (int32_t)(f4 & ((1u << shift) - 1)) : 0));
                                 }
                             }),
                  STATUS_SUCCESS);
        const host::WaveEngine::Stats &stats = engine.Result();
        size_t taken = device->CapturedOut().size();
        ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        CloseAll();
        // The position moved 100 periods of 8-channel bytes (within two
        // periods), four times the device's bytes (within the URBs in flight).
        const double period = f.Format.nAvgBytesPerSec / 100.0;
        EXPECT_NEAR((double)stats.bytesMoved, periods * period, 2 * period);
        EXPECT_NEAR((double)stats.bytesMoved, 4.0 * taken, 5 * period);
        EXPECT_EQ(stats.jumps, 0u);

        const testbed::Bytes &out = device->CapturedOut();
        const ULONG frame2 = 2 * bytes;
        ASSERT_GT(out.size(), (size_t)f.Format.nAvgBytesPerSec / 4 * 9 / 10);
        long previous = -1;
        size_t bad = 0;
        size_t start = 0;
        while (start + frame2 <= out.size() &&
               std::all_of(&out[start], &out[start] + frame2, [](uint8_t b) { return !b; }))
            start += frame2;
        ASSERT_LT(start, (size_t)f.Format.nAvgBytesPerSec / 4 / 20);
        for (size_t i = start; i + frame2 <= out.size() && bad < 5; i += frame2)
        {
            int32_t v0 = Get(&out[i], bytes), v1 = Get(&out[i + bytes], bytes);
            int frame = (v0 >> shift) >> 3;
            for (ULONG c = 0; c < 2; ++c)
            {
                int32_t v = c ? v1 : v0;
                int32_t want = (int32_t)(((frame % 4096) * 8 + (int)c) << shift) |
                               (shift ? (int32_t)(frame & ((1u << shift) - 1)) : 0);
                if (v != want)
                {
                    ADD_FAILURE() << "device frame " << i / frame2 << " channel " << c << " holds " << v;
                    ++bad;
                }
            }
            if (previous >= 0 && frame != (previous + 1) % 4096)
            {
                ADD_FAILURE() << "device frame " << i / frame2 << " follows " << previous << " with " << frame;
                ++bad;
            }
            previous = frame;
        }
    }
}

// Containers of 2, 3 and 4 bytes.
INSTANTIATE_TEST_SUITE_P(Containers, HostCompaction7241, testing::Values(2, 3, 4));

} // namespace
} // namespace f4112test
