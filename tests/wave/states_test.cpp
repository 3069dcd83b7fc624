// Run states of a wave pin through the host's one-step changes, the stream's
// own operations on the stream the miniport makes, and the position's time
// arithmetic.
#include "wave/wave_fixture.h"

#include <cmath>

namespace wavetest
{
namespace
{
const KSSTATE kStates[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
const char *const kStateNames[] = {"Stop", "Acquire", "Pause", "Run"};

class WaveStates : public WaveFixture, public testing::WithParamInterface<std::tuple<int, int>>
{
};

// From every state to every state: the engine holds the stream's client only
// in RUN; PAUSE answers the position saved when RUN was left; STOP and
// ACQUIRE answer 0.
TEST_P(WaveStates, EveryOrderedPair)
{
    Bring(WaveUac1Definition());
    KSSTATE from = kStates[std::get<0>(GetParam())];
    KSSTATE to = kStates[std::get<1>(GetParam())];
    CUsbIsoStream *engine = Engine(STREAM_DIRECTION_RENDER);
    ASSERT_NE(engine, nullptr);
    PFILE_OBJECT pin = OpenPin(OpenWaveFilter(false), PcmFormat(2, 48000, 16));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    standin::SleepMs(30);
    ASSERT_EQ(host::AudioStack::SetState(pin, from), STATUS_SUCCESS);
    standin::SleepMs(7);
    ASSERT_EQ(host::AudioStack::SetState(pin, to), STATUS_SUCCESS);
    EXPECT_EQ(pcstandin::PinState(pin), to);
    if (to == KSSTATE_RUN)
        EXPECT_EQ(engine->GetClientCount(CStreamEngine::StartedClients), 1u);
    else
        EXPECT_EQ(ClientCount(engine), 0u);
    ULONG before = 0, after = 0;
    ASSERT_EQ(host::AudioStack::GetPosition(pin, &before), STATUS_SUCCESS);
    standin::SleepMs(12);
    ASSERT_EQ(host::AudioStack::GetPosition(pin, &after), STATUS_SUCCESS);
    if (to == KSSTATE_RUN)
        EXPECT_NE(before, after) << "a running stream moves";
    else
        EXPECT_EQ(before, after) << "a stream that does not run stands still";
    if (to == KSSTATE_STOP || to == KSSTATE_ACQUIRE)
        EXPECT_EQ(after, 0u);
    // A pause straight from RUN keeps where RUN ended, and that is not 0
    // after 30 ms of play.
    if (to == KSSTATE_PAUSE && from == KSSTATE_RUN)
        EXPECT_NE(after, 0u);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(ClientCount(engine), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pairs, WaveStates, testing::Combine(testing::Range(0, 4), testing::Range(0, 4)),
                         [](const testing::TestParamInfo<std::tuple<int, int>> &i) {
                             return std::string(kStateNames[std::get<0>(i.param)]) + "To" +
                                    kStateNames[std::get<1>(i.param)];
                         });

// A stream made by the miniport directly, as the port makes it.
struct DirectStream
{
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    void Release()
    {
        if (stream)
            stream->Release();
        if (dma)
            dma->Release();
        if (group)
            group->Release();
        stream = nullptr;
        dma = nullptr;
        group = nullptr;
    }
};

class WaveStreamOps : public WaveFixture
{
  protected:
    NTSTATUS NewStream(IMiniportWaveCyclic *miniport, FormatRequest &r, DirectStream *s)
    {
        return miniport->NewStream(&s->stream, NULL, NonPagedPool, WAVE_PIN_STREAMING, FALSE, r.Header(), &s->dma,
                                   &s->group);
    }
    // A stereo 16-bit 48 kHz render pin run for 20 ms, then until its next
    // position event; `at` is the position right after that event.
    void RunToAPositionEvent(PFILE_OBJECT *pin, ULONG *at)
    {
        Bring(WaveUac1Definition());
        *pin = OpenPin(OpenWaveFilter(false), PcmFormat(2, 48000, 16));
        ASSERT_NE(*pin, nullptr);
        ASSERT_EQ(host::AudioStack::SetState(*pin, KSSTATE_RUN), STATUS_SUCCESS);
        standin::SleepMs(20);
        PKEVENT serviced = pcstandin::PinServiceEvent(*pin);
        ASSERT_NE(serviced, nullptr);
        KeClearEvent(serviced);
        ASSERT_EQ(KeWaitForSingleObject(serviced, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
        ASSERT_EQ(host::AudioStack::GetPosition(*pin, at), STATUS_SUCCESS);
    }
};

TEST_F(WaveStreamOps, RunWithoutBufferAndFormatChanges)
{
    // Two formats that differ in their subformat alone.
    WAVEFORMATEXTENSIBLE ac3 = PcmFormat(2, 48000, 16);
    ac3.SubFormat = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
    renderFormats = {{PcmFormat(2, 48000, 16), 1}, {ac3, 1}, {PcmFormat(2, 44100, 16), 1}};
    Bring(WaveUac1Definition());
    CUsbIsoStream *engine = Engine(STREAM_DIRECTION_RENDER);
    IMiniportWaveCyclic *miniport = WaveMiniport(STREAM_DIRECTION_RENDER);
    ASSERT_NE(miniport, nullptr);
    FormatRequest pcm = ExtensibleRequest(PcmFormat(2, 48000, 16));
    DirectStream s;
    ASSERT_EQ(NewStream(miniport, pcm, &s), STATUS_SUCCESS);
    // One stream at a time.
    DirectStream second;
    EXPECT_EQ(NewStream(miniport, pcm, &second), STATUS_INSUFFICIENT_RESOURCES);

    EXPECT_EQ(s.dma->AllocatedBufferSize(), 9600u);
    EXPECT_EQ(s.dma->MaximumBufferSize(), 307200u);
    ULONG framing = 0;
    EXPECT_EQ(s.stream->SetNotificationFreq(20, &framing), 10u);
    EXPECT_EQ(framing, 1920u);
    LONGLONG physical = 9600;
    EXPECT_EQ(s.stream->NormalizePhysicalPosition(&physical), STATUS_SUCCESS);
    EXPECT_EQ(physical, 500000); // 9600 bytes of 4-byte frames at 48 kHz: 50 ms in 100 ns units

    // A subformat change while stopped is kept: the client registered in RUN
    // carries it.
    FormatRequest ac3Request = ExtensibleRequest(ac3);
    ASSERT_EQ(s.stream->SetFormat(ac3Request.Header()), STATUS_SUCCESS);
    EXPECT_EQ(s.dma->AllocatedBufferSize(), 9600u);
    for (KSSTATE st : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
        ASSERT_EQ(s.stream->SetState(st), STATUS_SUCCESS);
    ASSERT_EQ(engine->GetClientCount(CStreamEngine::StartedClients), 1u);
    EXPECT_TRUE(IsEqualGUID(engine->GetClient(CStreamEngine::StartedClients, 0)->Format.SubFormat,
                            KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF));
    // No format change while running.
    FormatRequest pcm44 = ExtensibleRequest(PcmFormat(2, 44100, 16));
    EXPECT_EQ(s.stream->SetFormat(pcm44.Header()), STATUS_UNSUCCESSFUL);
    for (KSSTATE st : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP})
        ASSERT_EQ(s.stream->SetState(st), STATUS_SUCCESS);
    // A new byte rate makes a new ring of 50 ms.
    ASSERT_EQ(s.stream->SetFormat(pcm44.Header()), STATUS_SUCCESS);
    EXPECT_EQ(s.dma->AllocatedBufferSize(), 8820u);
    // Not a state: nothing changes.
    EXPECT_EQ(s.stream->SetState((KSSTATE)7), STATUS_INVALID_PARAMETER);

    // Without a buffer the stream cannot run; it stays where it was.
    s.dma->FreeBuffer();
    for (KSSTATE st : {KSSTATE_ACQUIRE, KSSTATE_PAUSE})
        ASSERT_EQ(s.stream->SetState(st), STATUS_SUCCESS);
    EXPECT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ClientCount(engine), 0u);
    s.Release();
    // The stream gone, the miniport takes a new one.
    ASSERT_EQ(NewStream(miniport, pcm, &second), STATUS_SUCCESS);
    second.Release();
    miniport->Release();
}

TEST_F(WaveStreamOps, SilenceAndCopiesStayInsideTheBuffer)
{
    renderFormats = {{PcmFormat(2, 48000, 16), 1}};
    Bring(WaveUac1Definition());
    IMiniportWaveCyclic *miniport = WaveMiniport(STREAM_DIRECTION_RENDER);
    ASSERT_NE(miniport, nullptr);
    FormatRequest pcm = ExtensibleRequest(PcmFormat(2, 48000, 16));
    DirectStream s;
    ASSERT_EQ(NewStream(miniport, pcm, &s), STATUS_SUCCESS);
    auto *ring = static_cast<uint8_t *>(s.dma->SystemAddress());
    ULONG size = s.dma->BufferSize();
    std::vector<uint8_t> source(size + 64, 0x11);
    s.dma->CopyTo(ring + size - 16, source.data(), 16);
    EXPECT_EQ(ring[size - 1], 0x11);
    // A copy reaching past the buffer is not made at all.
    s.dma->CopyTo(ring + size - 16, source.data(), 17);
    s.stream->Silence(ring + size - 8, 8);
    EXPECT_EQ(ring[size - 1], 0);
    EXPECT_EQ(ring[size - 9], 0x11);
    s.stream->Silence(ring + size - 8, 9); // past the end: ignored
    EXPECT_EQ(ring[size - 9], 0x11);
    std::vector<uint8_t> back(16, 0);
    s.dma->CopyFrom(back.data(), ring + size - 16, 16);
    EXPECT_EQ(back[0], 0x11);
    EXPECT_EQ(back[15], 0);
    s.Release();
    miniport->Release();
}

// Position interpolation: right after a position event the position is the
// event's; 2 ms later it is 2 ms of bytes on (384 at 48 kHz with 4-byte
// frames).
TEST_F(WaveStreamOps, PositionMovesWithTheClockBetweenEvents)
{
    PFILE_OBJECT pin = nullptr;
    ULONG at = 0, later = 0;
    ASSERT_NO_FATAL_FAILURE(RunToAPositionEvent(&pin, &at));
    standin::SleepMs(2);
    ASSERT_EQ(host::AudioStack::GetPosition(pin, &later), STATUS_SUCCESS);
    EXPECT_EQ((later + 9600 - at) % 9600, 384u);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

// When the events stop (the device is pulled off the bus), the position runs
// on by the clock only up to the last URB's bytes, then stands.
TEST_F(WaveStreamOps, PositionIsCappedWhenEventsStop)
{
    PFILE_OBJECT pin = nullptr;
    ULONG atEvent = 0;
    ASSERT_NO_FATAL_FAILURE(RunToAPositionEvent(&pin, &atEvent));
    session->Port().Unplug();
    standin::SleepMs(20);
    ULONG capped = 0, later = 0;
    ASSERT_EQ(host::AudioStack::GetPosition(pin, &capped), STATUS_SUCCESS);
    standin::SleepMs(30);
    ASSERT_EQ(host::AudioStack::GetPosition(pin, &later), STATUS_SUCCESS);
    EXPECT_EQ(later, capped) << "no event, no further move";
    // The three URBs in flight when it went still come back and count; the
    // clock adds at most the last one's 960 bytes.
    EXPECT_LE((capped + 9600 - atEvent) % 9600, 4 * 960u);
    host::AudioStack::SetState(pin, KSSTATE_STOP);
}

// The time arithmetic against exact integer math: the counter in
// 10-microsecond units without overflow for a counter near 2^47 at 3 GHz,
// and the bytes of a late poll of a 192 kHz, 8-channel, 32-bit stream.
TEST(WaveTime, CounterAndElapsedBytesDoNotWrap)
{
    const LONGLONG frequency = 3000000000LL;
    LONGLONG previous = 0;
    for (LONGLONG counter = (1LL << 47) - 5 * frequency; counter < (1LL << 47) + 5 * frequency;
         counter += frequency / 7 + 12345)
    {
        __int128 exact = (__int128)counter * 100000 / frequency;
        LONGLONG ticks = CWaveStream::CounterToTicks(counter, frequency);
        ASSERT_EQ((__int128)ticks, exact) << counter;
        ASSERT_GE(ticks, previous);
        previous = ticks;
    }
    const ULONG rate = 192000 * 8 * 4;
    for (LONGLONG ticks : {0LL, 1LL, 100LL, 700LL, 701LL, 5000LL, 100000LL, 360000000LL})
    {
        double exact = (double)ticks * rate / 100000.0;
        EXPECT_EQ((double)CWaveStream::TicksToBytes(ticks, rate), std::floor(exact)) << ticks;
    }
    // Later than an hour: the elapsed bytes stop growing instead of wrapping.
    EXPECT_EQ(CWaveStream::TicksToBytes(1LL << 50, rate), CWaveStream::TicksToBytes(360000000LL, rate));
    EXPECT_EQ(CWaveStream::TicksToBytes(-5, rate), 0u);
}
} // namespace
} // namespace wavetest
