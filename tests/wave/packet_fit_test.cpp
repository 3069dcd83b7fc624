// Settings whose data endpoint cannot hold the packet a rate needs at the
// bus speed: the nominal frames of one service interval and the one frame
// more that feedback adds to a render packet, or that stands for an empty
// capture packet's silence (a render stream without feedback sends the
// nominal frames, one more only for a rate of no whole number of frames per
// packet). Such a rate is not offered for the setting (formats, data ranges,
// ASIO rate checks), and an open that asks for it anyway is refused with
// nothing sent; the rates that fit play and record byte for byte.
#include "testbed/host/asio_client.h"
#include "wave/started_streams.h"

#include <algorithm>
#include <set>

namespace wavetest
{
namespace
{
// A definition whose isochronous endpoints of the given addresses hold
// `toFrames` frames where they held `fromFrames` (wMaxPacketSize scaled).
testbed::DeviceDefinition Resized(testbed::DeviceDefinition def, const std::vector<uint8_t> &addresses,
                                  uint32_t fromFrames, uint32_t toFrames)
{
    testbed::Bytes &c = def.descriptors.configuration;
    for (size_t pos = 0; pos + 7 <= c.size() && c[pos] >= 2; pos += c[pos])
        if (c[pos + 1] == 0x05 && (c[pos + 3] & 3) == 1 &&
            std::find(addresses.begin(), addresses.end(), c[pos + 2]) != addresses.end())
        {
            uint32_t size = (uint32_t)(c[pos + 4] | c[pos + 5] << 8);
            size = size / fromFrames * toFrames;
            c[pos + 4] = (uint8_t)size;
            c[pos + 5] = (uint8_t)(size >> 8);
        }
    return def;
}

class PacketFit : public StartedStreams
{
  protected:
    // A client of the engine of a direction registered in a format: the
    // engine's answer, with nothing reaching the device.
    NTSTATUS Register(ULONG direction, WAVEFORMATEXTENSIBLE format)
    {
        IStreamEngine *engine = Engine(direction);
        EXPECT_NE(engine, nullptr);
        if (!engine)
            return STATUS_UNSUCCESSFUL;
        IStreamEngineClients *clients = nullptr;
        EXPECT_EQ(engine->QueryInterface(IID_IStreamEngineClients, reinterpret_cast<PVOID *>(&clients)),
                  STATUS_SUCCESS);
        streamtest::TestClient client;
        size_t mark = device->Log().size();
        NTSTATUS status = clients->RegisterClient(STREAM_CLIENT_KEY_WAVE, &format, 5, 3,
                                                  streamtest::TestClient::Callback, &client, &client.record);
        if (NT_SUCCESS(status))
        {
            ULONG ms = 0, frame = 0;
            status = clients->AcquireClient(client.record->Registration, &ms, &frame);
            if (NT_SUCCESS(status))
                clients->ReleaseClient(client.record->Registration);
            clients->UnregisterClient(client.record->Registration);
        }
        clients->Release();
        EXPECT_EQ(LogSince(mark).size(), 0u) << "a request reached the device";
        return status;
    }
};

// The example UAC2 headset and speaker describe high-speed endpoints (7 and
// 13 frames a microframe); on a full-speed bus a 1 ms packet needs 45 to 97
// frames. There they offer nothing: no wave filter, and an open in the
// format they offer at high speed is refused (STATUS_NO_MATCH) with nothing
// sent. At high speed every rate of their clocks is offered.
TEST_F(PacketFit, ExampleHighSpeedDescriptorsOnAFullSpeedBusOfferNothing)
{
    struct Case
    {
        const char *file;
        std::vector<ULONG> highSpeedRates;
    };
    for (const Case &c : {Case{"08-tinyusb-uac2-headset-hs-uac2.bin", {44100, 48000}},
                          Case{"10-tinyusb-speaker-fb-hs-uac2.bin", {44100, 48000, 88200, 96000}}})
    {
        SCOPED_TRACE(c.file);
        BringFile(c.file, testbed::Speed::High);
        std::set<ULONG> rates;
        for (auto &f : Formats(STREAM_DIRECTION_RENDER))
            rates.insert(f.Format.nSamplesPerSec);
        EXPECT_EQ(rates, std::set<ULONG>(c.highSpeedRates.begin(), c.highSpeedRates.end()));
        auto offered = EngineFormat(STREAM_DIRECTION_RENDER, 48000, 2);
        ASSERT_TRUE(offered.has_value());
        EXPECT_EQ(Filters(KSCATEGORY_RENDER).size(), 1u);
        EXPECT_EQ(session->Close(), 0u);
        session.reset();

        BringFile(c.file, testbed::Speed::Full);
        EXPECT_TRUE(Formats(STREAM_DIRECTION_RENDER).empty());
        EXPECT_TRUE(Formats(STREAM_DIRECTION_CAPTURE).empty());
        EXPECT_TRUE(Filters(KSCATEGORY_RENDER).empty());
        EXPECT_TRUE(Filters(KSCATEGORY_CAPTURE).empty());
        EXPECT_EQ(Register(STREAM_DIRECTION_RENDER, *offered), STATUS_NO_MATCH);
        EXPECT_EQ(session->Close(), 0u);
        session.reset();
    }
}

// The headset with endpoints of 12 frames a microframe (one packet each):
// a render packet of 44.1, 48 and 88.2 kHz needs at most 12 (11 and the
// frame feedback adds), of 96 kHz 13; a capture packet needs the nominal
// frames rounded up, 12 at 96 kHz. The playback offers every rate but
// 96 kHz, the recording every rate; the intersection answers 88.2 kHz for a
// client that takes up to 192 kHz, a render pin at 96 kHz is not created and
// sends nothing, and 88.2 kHz plays and records byte for byte.
TEST_F(PacketFit, AHeadsetWhoseEndpointsHoldTwelveFramesPlaysUpTo88k2)
{
    Bring(Resized(*testbed::Profile("uac2-headset"), {0x01, 0x82}, 13, 12));
    for (ULONG direction : {STREAM_DIRECTION_RENDER, STREAM_DIRECTION_CAPTURE})
    {
        std::set<ULONG> rates;
        for (auto &f : Formats(direction))
        {
            rates.insert(f.Format.nSamplesPerSec);
            ULONG frames = direction == STREAM_DIRECTION_RENDER ? f.Format.nSamplesPerSec / 8000 + 1
                                                                : (f.Format.nSamplesPerSec + 7999) / 8000;
            EXPECT_LE(frames, 12u) << f.Format.nSamplesPerSec;
        }
        std::set<ULONG> offered{44100, 48000, 88200};
        if (direction == STREAM_DIRECTION_CAPTURE)
            offered.insert(96000);
        EXPECT_EQ(rates, offered) << "direction " << direction;
    }
    // A client's range up to 192 kHz meets the render filter at 88.2 kHz.
    struct
    {
        KSP_PIN pin;
        KSMULTIPLE_ITEM list;
        KSDATARANGE_AUDIO range;
    } request{};
    request.pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, WAVE_PIN_STREAMING, 0};
    request.list = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
    request.range.DataRange = {
        sizeof(KSDATARANGE_AUDIO),          0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
        KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    request.range.MaximumChannels = 2;
    request.range.MinimumBitsPerSample = 16;
    request.range.MaximumBitsPerSample = 16;
    request.range.MinimumSampleFrequency = 8000;
    request.range.MaximumSampleFrequency = 192000;
    std::vector<uint8_t> out(104);
    host::KsResult r = host::AudioStack::Property(Filter(STREAM_DIRECTION_RENDER), &request, sizeof request, out.data(),
                                                  (ULONG)out.size());
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE answer{};
    memcpy(&answer, out.data() + sizeof(KSDATAFORMAT), sizeof answer);
    EXPECT_EQ(answer.Format.nSamplesPerSec, 88200u);

    size_t mark = device->Log().size();
    NTSTATUS created = STATUS_SUCCESS;
    EXPECT_EQ(Pin(STREAM_DIRECTION_RENDER, PcmFormat(2, 96000, 16), &created), nullptr);
    EXPECT_FALSE(NT_SUCCESS(created));
    EXPECT_EQ(Count(mark, [](const testbed::RequestLogEntry &) { return true; }), 0u);

    // 88.2 kHz: every byte played reaches the device and the recording is
    // the device's ramp; no packet of either direction outgrows 12 frames.
    device->SetInSource(testbed::InSource::Ramp);
    device->CaptureOut(1 << 20);
    device->RecordOutPackets(true);
    auto play = EngineFormat(STREAM_DIRECTION_RENDER, 88200, 2);
    auto record = EngineFormat(STREAM_DIRECTION_CAPTURE, 88200, 1);
    ASSERT_TRUE(play.has_value());
    ASSERT_TRUE(record.has_value());
    PFILE_OBJECT render = Pin(STREAM_DIRECTION_RENDER, *play);
    PFILE_OBJECT capture = Pin(STREAM_DIRECTION_CAPTURE, *record);
    ASSERT_NE(render, nullptr);
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    WriteAhead run;
    ASSERT_EQ(PlayWriteAhead(render, play->Format.nAvgBytesPerSec, 4, 10, 50, 25, NumberedStream(4), &run),
              STATUS_SUCCESS);
    // The recorder joins the running capture.
    std::vector<uint8_t> recorded;
    host::WaveEngine recorder(capture, false, record->Format.nAvgBytesPerSec);
    ASSERT_EQ(recorder.Run(10, 30,
                           [&](ULONGLONG, uint8_t *bytes, ULONG count) {
                               recorded.insert(recorded.end(), bytes, bytes + count);
                           }),
              STATUS_SUCCESS);
    ASSERT_EQ(host::AudioStack::SetState(capture, KSSTATE_STOP), STATUS_SUCCESS);
    const auto &out88 = device->CapturedOut();
    ULONG lead = 0;
    while (lead < out88.size() && out88[lead] == 0 && lead < 88 * 4 * 20)
        ++lead;
    lead -= lead % 4;
    ASSERT_GT(out88.size(), lead + 88200u);
    for (ULONGLONG o = 0; o < out88.size() - lead; ++o)
        ASSERT_EQ(out88[lead + o], NumberedStreamByte(o, 4)) << "stream byte " << o;
    for (uint32_t bytes : device->Stats(0x01).outPacketBytes)
        ASSERT_LE(bytes, 12u * 4);
    ASSERT_GE(recorded.size(), 88200u * 2 / 4);
    uint16_t first = (uint16_t)(recorded[0] | recorded[1] << 8);
    for (size_t k = 0; k < recorded.size() / 2; ++k)
        ASSERT_EQ((uint16_t)(recorded[2 * k] | recorded[2 * k + 1] << 8), (uint16_t)(first + k)) << "frame " << k;
}

// A UAC1 device (full speed, no feedback) whose endpoints hold exactly the
// 48 frames of a 48 kHz packet, as many small devices size them: a device
// sends no more than its endpoint holds, so both directions offer 48 and
// 44.1 kHz (packets of 48, or 44 and 45, frames) and the recording 16 and
// 11.025 kHz too. 48 kHz plays byte for byte, records the device's ramp
// frame for frame from its first frame, and the empty good packets of a
// device with nothing to send become one packet interval and a frame of
// silence each (49 frames, one more than the endpoint holds).
TEST_F(PacketFit, AUac1EndpointOfTheNominalPacketPlaysAndRecordsAtItsRate)
{
    auto def = Resized(WaveUac1Definition(), {0x01, 0x82}, 50, 48);
    Bring(std::move(def));
    auto rates = [&](ULONG direction, USHORT bits) {
        std::set<ULONG> v;
        for (auto &f : Formats(direction))
            if (f.Format.wBitsPerSample == bits)
                v.insert(f.Format.nSamplesPerSec);
        return v;
    };
    EXPECT_EQ(rates(STREAM_DIRECTION_RENDER, 16), (std::set<ULONG>{44100, 48000}));
    EXPECT_EQ(rates(STREAM_DIRECTION_CAPTURE, 16), (std::set<ULONG>{48000, 44100, 16000, 11025}));

    device->CaptureOut(1 << 20);
    auto play = EngineFormat(STREAM_DIRECTION_RENDER, 48000, 2);
    ASSERT_TRUE(play.has_value());
    PFILE_OBJECT render = Pin(STREAM_DIRECTION_RENDER, *play);
    ASSERT_NE(render, nullptr);
    WriteAhead run;
    ASSERT_EQ(PlayWriteAhead(render, play->Format.nAvgBytesPerSec, 4, 10, 40, 25, NumberedStream(4), &run),
              STATUS_SUCCESS);
    const auto &out = device->CapturedOut();
    ULONG lead = 0;
    while (lead < out.size() && out[lead] == 0 && lead < 48 * 4 * 20)
        ++lead;
    lead -= lead % 4;
    ASSERT_GT(out.size(), lead + 48000u);
    for (ULONGLONG o = 0; o < out.size() - lead; ++o)
        ASSERT_EQ(out[lead + o], NumberedStreamByte(o, 4)) << "stream byte " << o;

    // Recording: the device's ramp (frame k holds k on both channels), from
    // its first frame on, in 192-byte packets.
    auto record = EngineFormat(STREAM_DIRECTION_CAPTURE, 48000, 2);
    ASSERT_TRUE(record.has_value());
    auto recordFor = [&](ULONG periods) {
        std::vector<uint8_t> recorded;
        PFILE_OBJECT capture = Pin(STREAM_DIRECTION_CAPTURE, *record);
        EXPECT_NE(capture, nullptr);
        if (!capture)
            return recorded;
        host::WaveEngine recorder(capture, false, record->Format.nAvgBytesPerSec);
        EXPECT_EQ(recorder.Run(10, periods,
                               [&](ULONGLONG, uint8_t *bytes, ULONG count) {
                                   recorded.insert(recorded.end(), bytes, bytes + count);
                               }),
                  STATUS_SUCCESS);
        EXPECT_EQ(host::AudioStack::SetState(capture, KSSTATE_STOP), STATUS_SUCCESS);
        ClosePin(capture);
        return recorded;
    };
    device->SetInSource(testbed::InSource::Ramp);
    std::vector<uint8_t> ramp = recordFor(100);
    ASSERT_GE(ramp.size(), 48000u * 4 * 9 / 10);
    ASSERT_EQ(ramp.size() % 4, 0u);
    for (size_t k = 0; k < ramp.size() / 4; ++k)
        for (size_t c = 0; c < 2; ++c)
            ASSERT_EQ((uint16_t)(ramp[4 * k + 2 * c] | ramp[4 * k + 2 * c + 1] << 8), (uint16_t)k)
                << "frame " << k << " channel " << c;

    // Empty good packets: silence, 49 frames for each packet where the ramp
    // gave 48, over the same second from a fresh start.
    device->AdjustInPackets(0x82, -100000);
    std::vector<uint8_t> silence = recordFor(100);
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(silence.size() % 4, 0u);
    const double ratio = (double)silence.size() / (double)ramp.size();
    EXPECT_NEAR(ratio, 49.0 / 48.0, 0.002) << silence.size() << " bytes of silence, " << ramp.size() << " of ramp";
}

// The UAC1 device with both endpoints resized: a capture rate needs its
// nominal packet rounded up to whole frames (45 at 44.1 kHz), a render rate
// without feedback the same, and neither is offered above the endpoint.
TEST_F(PacketFit, RatesNeedTheirNominalPacketRoundedUpToWholeFrames)
{
    struct Case
    {
        uint32_t frames;
        std::set<ULONG> render, capture;
    };
    for (const Case &c : {Case{44, {}, {16000, 11025}}, Case{45, {44100}, {44100, 16000, 11025}},
                          Case{48, {44100, 48000}, {48000, 44100, 16000, 11025}}})
    {
        SCOPED_TRACE(c.frames);
        Bring(Resized(WaveUac1Definition(), {0x01, 0x82}, 50, c.frames));
        for (ULONG direction : {STREAM_DIRECTION_RENDER, STREAM_DIRECTION_CAPTURE})
        {
            std::set<ULONG> rates;
            for (auto &f : Formats(direction))
                if (f.Format.wBitsPerSample == 16)
                    rates.insert(f.Format.nSamplesPerSec);
            EXPECT_EQ(rates, direction == STREAM_DIRECTION_RENDER ? c.render : c.capture) << "direction " << direction;
        }
        EXPECT_EQ(session->Close(), 0u);
        session.reset();
    }
}

// The ASIO device with endpoints of 96 frames (full speed): 96 kHz needs 97,
// so the ASIO rate checks and the rate set say no to 96 kHz and yes to 48
// and 44.1 kHz.
TEST_F(PacketFit, AsioRateChecksOfferOnlyWhatTheEndpointsCarry)
{
    Bring(Resized(*testbed::Profile("uac2-asio"), {0x01, 0x82}, 98, 96));
    host::AsioClient asio(session->Fdo(), false);
    ASSERT_EQ(asio.Open(), STATUS_SUCCESS);
    EXPECT_EQ(asio.SetUlong(host::asio::kCheckSampleRate, 96000).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(asio.SetUlong(host::asio::kSetSampleRate, 96000).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(asio.SetUlong(host::asio::kCheckSampleRate, 48000).status, STATUS_SUCCESS);
    EXPECT_EQ(asio.SetUlong(host::asio::kCheckSampleRate, 44100).status, STATUS_SUCCESS);
    EXPECT_EQ(asio.SetUlong(host::asio::kSetSampleRate, 48000).status, STATUS_SUCCESS);
    asio.Close();
}
} // namespace
} // namespace wavetest
