// Positions of a fast stream on a machine whose performance counter runs at
// 3 GHz and is near 2^47: the clock's interpolation between events never
// wraps, so the position never steps back, also when the host polls late
// and when the events stop.
#include "wave/wave_fixture.h"

namespace wavetest
{
namespace
{
// A high-speed UAC2 speaker of eight 32-bit channels at 192 kHz (24 frames
// a microframe and one to spare), with explicit feedback.
testbed::DeviceDefinition EightChannelSpeaker()
{
    testbed::DeviceDefinition def =
        testbed::EightChannelSpeakerDefinition({"wave-uac2-8ch", 0x0C48, 0x08, 0, 32, 25 * 8 * 4});
    def.strings[0x50] = u"EIGHT";
    def.behaviour = [](testbed::VirtualDevice &d) {
        d.SetClockRates(10, {192000});
        d.SetClockValid(10, true);
        d.SetFifo(4000, 20000);
    };
    return def;
}

TEST_F(WaveFixture, FastStreamOnAFastCounterNeverStepsBack)
{
    uac2 = true;
    WAVEFORMATEXTENSIBLE f = PcmFormat(8, 192000, 32);
    renderFormats = {{f, 1}};
    captureFormats = {};
    Bring(EightChannelSpeaker());
    // 3 GHz, a minute short of 2^47 counts.
    standin::SetPerformanceCounter(3000000000ULL, (1ULL << 47) - 60ULL * 3000000000ULL);
    PFILE_OBJECT pin = OpenPin(OpenWaveFilter(false), f);
    ASSERT_NE(pin, nullptr);
    PVOID address = nullptr;
    ULONG ring = 0;
    ASSERT_TRUE(pcstandin::GetPinBuffer(pin, &address, &ring));
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);

    // Polls 1 to 13 ms apart (7 ms of this stream is 2^32 / 100000 bytes'
    // worth of counter arithmetic), for two seconds, then with the device
    // pulled off the bus.
    ULONGLONG unwrapped = 0;
    ULONG last = 0, backwards = 0, polls = 0;
    auto poll = [&] {
        ULONG position = 0;
        ASSERT_EQ(host::AudioStack::GetPosition(pin, &position), STATUS_SUCCESS);
        ULONG moved = (position + ring - last) % ring;
        if (moved > ring / 2)
            ++backwards;
        else
            unwrapped += moved;
        last = position;
        ++polls;
    };
    for (ULONG elapsed = 0, step = 1; elapsed < 2000; elapsed += step, step = step % 13 + 1)
    {
        standin::SleepMs(step);
        poll();
    }
    EXPECT_EQ(backwards, 0u);
    // Two seconds of the stream's bytes, within the URBs in flight.
    const ULONGLONG bytesPerMs = 192 * 32;
    EXPECT_NEAR((double)unwrapped, 2000.0 * bytesPerMs, 40.0 * bytesPerMs);

    session->Port().Unplug();
    ULONG standing = 0;
    for (ULONG wait : {3u, 6u, 8u, 12u, 50u, 400u})
    {
        standin::SleepMs(wait);
        poll();
        if (wait >= 50)
        {
            if (!standing)
                standing = last;
            EXPECT_EQ(last, standing) << "no event, no further move";
        }
    }
    EXPECT_EQ(backwards, 0u);
    host::AudioStack::SetState(pin, KSSTATE_STOP);
}
} // namespace
} // namespace wavetest
