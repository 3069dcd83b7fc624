// The wave filter as the host sees it: descriptor, ranges, physical
// connections, the endpoint record, the signal-processing modes, data-range
// intersection, and the pin requests it refuses.
#include "wave/wave_fixture.h"

#include "control/TopologyMiniport.h"

namespace wavetest
{
namespace
{
WAVEFORMATEXTENSIBLE WithSub(WAVEFORMATEXTENSIBLE f, const GUID &sub)
{
    f.SubFormat = sub;
    return f;
}

// A DSD record as the UAC2 lists carry it: one-bit data in 32-bit words.
WAVEFORMATEXTENSIBLE DsdFormat()
{
    return WithSub(PcmFormat(2, 88200, 32), KSDATAFORMAT_SUBTYPE_DSD);
}

KSDATARANGE_AUDIO RangeOf(const std::vector<uint8_t> &bytes)
{
    KSDATARANGE_AUDIO r{};
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
}

class WaveFilter : public WaveFixture
{
};

TEST_F(WaveFilter, DescriptorRangesAndConnections)
{
    WAVEFORMATEXTENSIBLE ac3 = WithSub(PcmFormat(2, 48000, 16), KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF);
    // The AC-3 record first: the PCM range still leads; DSD gives no range.
    WAVEFORMATEXTENSIBLE ieee = WithSub(PcmFormat(2, 48000, 32), KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    renderFormats = {{ac3, 1},
                     {DsdFormat(), 1},
                     {ieee, 2},
                     {WithSub(PcmFormat(2, 44100, 32), KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 2},
                     {PcmFormat(2, 48000, 16), 1},
                     {PcmFormat(2, 44100, 16), 1},
                     {PcmFormat(2, 48000, 24), 2}};
    Bring(WaveUac1Definition());

    PFILE_OBJECT render = OpenWaveFilter(false);
    ASSERT_NE(render, nullptr);
    host::FilterTopology t = host::AudioStack::Enumerate(render);
    EXPECT_TRUE(t.problems.empty()) << t.problems.front();
    ASSERT_EQ(t.categories.size(), 3u);
    EXPECT_TRUE(IsEqualGUID(t.categories[0], KSCATEGORY_AUDIO));
    EXPECT_TRUE(IsEqualGUID(t.categories[1], KSCATEGORY_RENDER));
    EXPECT_TRUE(IsEqualGUID(t.categories[2], KSCATEGORY_ENUM_PRIVATE));
    ASSERT_EQ(t.pins.size(), 2u);
    EXPECT_EQ(t.pins[0].dataFlow, (ULONG)KSPIN_DATAFLOW_IN);
    EXPECT_EQ(t.pins[0].communication, (ULONG)KSPIN_COMMUNICATION_SINK);
    EXPECT_EQ(t.pins[1].dataFlow, (ULONG)KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(t.pins[1].communication, (ULONG)KSPIN_COMMUNICATION_NONE);
    // One range per subformat, in the order of first appearance but PCM
    // first (it swapped places with AC-3); DSD gives none.
    ASSERT_EQ(t.pins[0].dataRanges.size(), 3u);
    KSDATARANGE_AUDIO pcm = RangeOf(t.pins[0].dataRanges[0]);
    KSDATARANGE_AUDIO other = RangeOf(t.pins[0].dataRanges[2]);
    KSDATARANGE_AUDIO floats = RangeOf(t.pins[0].dataRanges[1]);
    EXPECT_TRUE(IsEqualGUID(floats.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    EXPECT_EQ(floats.MinimumBitsPerSample, 32u);
    EXPECT_EQ(floats.MaximumBitsPerSample, 32u);
    EXPECT_EQ(floats.MinimumSampleFrequency, 44100u);
    EXPECT_EQ(floats.MaximumSampleFrequency, 48000u);
    EXPECT_TRUE(IsEqualGUID(pcm.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_EQ(pcm.DataRange.FormatSize, 88u);
    EXPECT_EQ(pcm.DataRange.Flags, (ULONG)KSDATARANGE_ATTRIBUTES);
    EXPECT_TRUE(IsEqualGUID(pcm.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_EQ(pcm.MaximumChannels, 2u);
    EXPECT_EQ(pcm.MinimumBitsPerSample, 16u);
    EXPECT_EQ(pcm.MaximumBitsPerSample, 24u);
    EXPECT_EQ(pcm.MinimumSampleFrequency, 44100u);
    EXPECT_EQ(pcm.MaximumSampleFrequency, 48000u);
    EXPECT_TRUE(IsEqualGUID(other.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF));
    EXPECT_EQ(other.MinimumSampleFrequency, 48000u);
    ASSERT_EQ(t.nodeTypes.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(t.nodeTypes[0], KSNODETYPE_DAC));
    ASSERT_EQ(t.connections.size(), 2u);
    EXPECT_EQ(t.connections[0].FromNode, KSFILTER_NODE);
    EXPECT_EQ(t.connections[0].FromNodePin, 0u);
    EXPECT_EQ(t.connections[0].ToNode, 0u);
    EXPECT_EQ(t.connections[1].ToNode, KSFILTER_NODE);
    EXPECT_EQ(t.connections[1].ToNodePin, 1u);

    PFILE_OBJECT capture = OpenWaveFilter(true);
    ASSERT_NE(capture, nullptr);
    host::FilterTopology c = host::AudioStack::Enumerate(capture);
    EXPECT_TRUE(c.problems.empty());
    ASSERT_EQ(c.categories.size(), 3u);
    EXPECT_TRUE(IsEqualGUID(c.categories[1], KSCATEGORY_CAPTURE));
    ASSERT_EQ(c.pins.size(), 2u);
    EXPECT_EQ(c.pins[0].dataFlow, (ULONG)KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(c.pins[1].dataFlow, (ULONG)KSPIN_DATAFLOW_IN);
    ASSERT_EQ(c.nodeTypes.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(c.nodeTypes[0], KSNODETYPE_ADC));
    ASSERT_EQ(c.connections.size(), 2u);
    EXPECT_EQ(c.connections[0].FromNodePin, 1u);
    EXPECT_EQ(c.connections[1].ToNodePin, 0u);

    // The bridge pins meet the topology filter: render from the wave
    // filter's pin 1, capture into it.
    auto names = pcstandin::SubdeviceNames(session->Fdo());
    auto connections = pcstandin::PhysicalConnections(session->Fdo());
    ASSERT_EQ(connections.size(), 2u);
    auto wave = [](const std::u16string &n) { return n.size() > 4 && n.substr(n.size() - 4) == u"Wave"; };
    EXPECT_TRUE(wave(connections[0].fromName));
    EXPECT_EQ(connections[0].fromPin, 1u);
    EXPECT_FALSE(wave(connections[0].toName));
    EXPECT_FALSE(wave(connections[1].fromName));
    EXPECT_TRUE(wave(connections[1].toName));
    EXPECT_EQ(connections[1].toPin, 1u);
    EXPECT_NE(std::find(names.begin(), names.end(), connections[0].fromName), names.end());
}

TEST_F(WaveFilter, EndpointRecordAndModes)
{
    Bring(WaveUac1Definition());
    PFILE_OBJECT render = OpenWaveFilter(false);
    ASSERT_NE(render, nullptr);
    uint8_t value[32];
    host::KsResult r = host::AudioStack::FilterProperty(render, PROPSETID_DriverPrivate, DRIVERPRIVATE_ENDPOINT_CAPS,
                                                        KSPROPERTY_TYPE_GET, value, 16);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
    std::memset(value, 0xCD, sizeof value);
    r = host::AudioStack::FilterProperty(render, PROPSETID_DriverPrivate, DRIVERPRIVATE_ENDPOINT_CAPS,
                                         KSPROPERTY_TYPE_GET, value, 32);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 32u);
    EndpointCaps expected{};
    ASSERT_EQ(hal->GetEndpointCaps(EngineIndex(STREAM_DIRECTION_RENDER), &expected), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(value, &expected, 32), 0);

    IMiniportWaveCyclic *miniport = WaveMiniport(STREAM_DIRECTION_RENDER);
    ASSERT_NE(miniport, nullptr);
    IMiniportAudioSignalProcessing *modes = nullptr;
    ASSERT_EQ(miniport->QueryInterface(IID_IMiniportAudioSignalProcessing, reinterpret_cast<PVOID *>(&modes)),
              STATUS_SUCCESS);
    GUID list[2] = {};
    ULONG count = 0;
    EXPECT_EQ(modes->GetModes(0, list, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(modes->GetModes(1, list, &count), STATUS_NOT_SUPPORTED);
    count = 0;
    EXPECT_EQ(modes->GetModes(0, list, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 2;
    EXPECT_EQ(modes->GetModes(0, list, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(IsEqualGUID(list[0], AUDIO_SIGNALPROCESSINGMODE_RAW));
    count = 0;
    EXPECT_EQ(modes->GetModes(0, nullptr, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    modes->Release();
    miniport->Release();
}

// The intersection against the engine's own formats: the answer is always
// one of them byte for byte.
TEST_F(WaveFilter, IntersectionTable)
{
    renderFormats = {{PcmFormat(2, 48000, 16), 1}, {PcmFormat(2, 44100, 16), 1}, {PcmFormat(2, 48000, 24), 2}};
    Bring(WaveUac1Definition());
    IMiniportWaveCyclic *miniport = WaveMiniport(STREAM_DIRECTION_RENDER);
    ASSERT_NE(miniport, nullptr);
    PFILE_OBJECT render = OpenWaveFilter(false);
    host::FilterTopology t = host::AudioStack::Enumerate(render);
    ASSERT_EQ(t.pins[0].dataRanges.size(), 1u);
    KSDATARANGE_AUDIO ours = RangeOf(t.pins[0].dataRanges[0]);

    auto client = [](const GUID &specifier, ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate,
                     const GUID &sub = KSDATAFORMAT_SUBTYPE_PCM) {
        KSDATARANGE_AUDIO r{};
        r.DataRange.FormatSize = sizeof r;
        r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        r.DataRange.SubFormat = sub;
        r.DataRange.Specifier = specifier;
        r.MaximumChannels = channels;
        r.MinimumBitsPerSample = minBits;
        r.MaximumBitsPerSample = maxBits;
        r.MinimumSampleFrequency = minRate;
        r.MaximumSampleFrequency = maxRate;
        return r;
    };
    struct Case
    {
        const char *name;
        KSDATARANGE_AUDIO range;
        ULONG outLength;
        NTSTATUS status;
        std::optional<WAVEFORMATEXTENSIBLE> result;
        ULONG sampleSize;
    };
    const GUID &wfx = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const GUID &any = KSDATAFORMAT_SPECIFIER_WILDCARD;
    std::vector<Case> cases = {
        {"specific 16 bits", client(wfx, 8, 16, 16, 8000, 192000), 104, STATUS_SUCCESS, PcmFormat(2, 48000, 16), 4},
        {"specific 24 bits", client(wfx, 2, 16, 32, 8000, 192000), 104, STATUS_SUCCESS, PcmFormat(2, 48000, 24), 6},
        {"specific 44.1 kHz", client(wfx, 2, 8, 16, 11025, 44100), 104, STATUS_SUCCESS, PcmFormat(2, 44100, 16), 4},
        {"no exact engine format", client(wfx, 2, 8, 24, 8000, 44100), 104, STATUS_NO_MATCH, std::nullopt, 0},
        {"rates apart", client(wfx, 2, 16, 16, 96000, 192000), 104, STATUS_NO_MATCH, std::nullopt, 0},
        {"bits apart", client(wfx, 2, 32, 32, 8000, 192000), 104, STATUS_NO_MATCH, std::nullopt, 0},
        {"unknown subformat", client(wfx, 2, 16, 16, 48000, 48000, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 104,
         STATUS_NO_MATCH, std::nullopt, 0},
        {"DirectSound", client(KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 16, 48000, 48000), 104, STATUS_NOT_SUPPORTED,
         std::nullopt, 0},
        {"size probe", client(wfx, 2, 16, 16, 48000, 48000), 0, STATUS_BUFFER_OVERFLOW, std::nullopt, 0},
        {"short buffer", client(wfx, 2, 16, 16, 48000, 48000), 103, STATUS_BUFFER_TOO_SMALL, std::nullopt, 0},
        {"wildcard", client(any, 1, 8, 8, 8000, 8000), 104, STATUS_SUCCESS, PcmFormat(2, 48000, 24), 0},
        {"wildcard probe", client(any, 1, 8, 8, 8000, 8000), 0, STATUS_BUFFER_OVERFLOW, std::nullopt, 0},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out(128, 0xEE);
        ULONG length = 0;
        NTSTATUS s =
            miniport->DataRangeIntersection(0, &c.range.DataRange, &ours.DataRange, c.outLength, out.data(), &length);
        EXPECT_EQ(s, c.status);
        if (c.status == STATUS_BUFFER_OVERFLOW)
            EXPECT_EQ(length, 104u);
        if (!c.result)
            continue;
        ASSERT_EQ(length, 104u);
        KSDATAFORMAT h;
        std::memcpy(&h, out.data(), sizeof h);
        EXPECT_EQ(h.FormatSize, 104u);
        EXPECT_EQ(h.SampleSize, c.sampleSize);
        EXPECT_TRUE(IsEqualGUID(h.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
        EXPECT_EQ(std::memcmp(out.data() + 64, &*c.result, 40), 0);
    }
    KSDATARANGE_AUDIO shortRange = client(wfx, 2, 16, 16, 48000, 48000);
    shortRange.DataRange.FormatSize = 64;
    std::vector<uint8_t> out(128);
    ULONG length = 0;
    EXPECT_EQ(miniport->DataRangeIntersection(0, &shortRange.DataRange, &ours.DataRange, 104, out.data(), &length),
              STATUS_INVALID_PARAMETER);

    // Through the host's intersection request the same answer comes back.
    struct
    {
        KSP_PIN pin;
        KSMULTIPLE_ITEM list;
        KSDATARANGE_AUDIO range;
    } request{};
    request.pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, 0, 0};
    request.list = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
    request.range = client(wfx, 2, 16, 16, 44100, 48000);
    host::KsResult r = host::AudioStack::Property(render, &request, sizeof request, out.data(), 104);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE expected = PcmFormat(2, 48000, 16);
    EXPECT_EQ(std::memcmp(out.data() + 64, &expected, 40), 0);
    miniport->Release();
}

// An engine with DSD formats alone has nothing for a wave pin: no filter
// appears, and the install does not fail the device.
TEST_F(WaveFilter, DsdOnlyEngineInstallsNothing)
{
    renderFormats = {{DsdFormat(), 1}};
    captureFormats = {};
    Bring(WaveUac1Definition(), false);
    EXPECT_EQ(InstallAll(), STATUS_SUCCESS);
    EXPECT_TRUE(Filters(KSCATEGORY_RENDER).empty());
    auto names = pcstandin::SubdeviceNames(session->Fdo());
    EXPECT_EQ(names.size(), 1u) << "the topology filter alone";
}

struct Refusal
{
    const char *name;
    std::function<FormatRequest()> request;
    NTSTATUS status;
};

WAVEFORMATEXTENSIBLE Plain(USHORT channels, ULONG rate, USHORT bits, USHORT block = 0, ULONG bytesPerSec = 0)
{
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = WAVE_FORMAT_PCM;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = rate;
    w.Format.wBitsPerSample = bits;
    w.Format.nBlockAlign = block;
    w.Format.nAvgBytesPerSec = bytesPerSec;
    return w;
}

class WavePinRefusal : public WaveFixture, public testing::WithParamInterface<Refusal>
{
};

// Each refused request leaves nothing behind: the same filter then opens a
// good pin.
TEST_P(WavePinRefusal, IsRefusedWithItsStatus)
{
    Bring(WaveUac1Definition());
    PFILE_OBJECT filter = OpenWaveFilter(false);
    ASSERT_NE(filter, nullptr);
    FormatRequest r = GetParam().request();
    NTSTATUS status = STATUS_SUCCESS;
    PFILE_OBJECT pin = OpenPin(filter, r, &status);
    EXPECT_EQ(status, GetParam().status);
    EXPECT_EQ(pin, nullptr);
    EXPECT_NE(OpenPin(filter, PcmFormat(2, 48000, 16)), nullptr);
}

const Refusal kRefusals[] = {
    {"FormatSize81", [] { return MakeRequest(Plain(2, 48000, 16, 4, 192000), 17, 81); }, STATUS_INVALID_PARAMETER},
    {"Size88WithoutAttributes", [] { return MakeRequest(Plain(2, 48000, 16, 4, 192000), 18, 88); },
     STATUS_INVALID_PARAMETER},
    {"Size82WithAttributes",
     [] {
         return MakeRequest(Plain(2, 48000, 16, 4, 192000), 18, 82, 64, ModeAttributes(AUDIO_SIGNALPROCESSINGMODE_RAW));
     },
     STATUS_INVALID_PARAMETER},
    {"RateWithoutEngineFormat", [] { return ExtensibleRequest(PcmFormat(2, 46000, 16)); }, STATUS_INVALID_PARAMETER},
    {"WidthWithoutEngineFormat", [] { return ExtensibleRequest(PcmFormat(2, 48000, 20, 24)); },
     STATUS_INVALID_PARAMETER},
    {"WidthAtOtherRate", [] { return ExtensibleRequest(PcmFormat(2, 44100, 24)); }, STATUS_INVALID_PARAMETER},
    {"Dsd", [] { return ExtensibleRequest(DsdFormat()); }, STATUS_NO_MATCH},
    {"DefaultMode",
     [] {
         WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
         return MakeRequest(f, 40, 104, 64, ModeAttributes(AUDIO_SIGNALPROCESSINGMODE_DEFAULT));
     },
     STATUS_INVALID_DEVICE_REQUEST},
    {"AttributeTooShort",
     [] {
         return MakeRequest(PcmFormat(2, 48000, 16), 40, 104, 64, ModeAttributes(AUDIO_SIGNALPROCESSINGMODE_RAW, 24));
     },
     STATUS_INVALID_PARAMETER},
    {"UnknownAttribute",
     [] {
         return MakeRequest(PcmFormat(2, 48000, 16), 40, 104, 64,
                            ModeAttributes(AUDIO_SIGNALPROCESSINGMODE_RAW, 40, 1, KSDATAFORMAT_SUBTYPE_PCM));
     },
     STATUS_NOT_SUPPORTED},
    {"AttributeCountBeyondList",
     [] {
         return MakeRequest(PcmFormat(2, 48000, 16), 40, 104, 64,
                            ModeAttributes(AUDIO_SIGNALPROCESSINGMODE_RAW, 40, 2));
     },
     STATUS_INVALID_PARAMETER},
    {"CbSizeAbove22",
     [] {
         WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
         f.Format.cbSize = 30;
         return ExtensibleRequest(f);
     },
     STATUS_INVALID_PARAMETER},
};

INSTANTIATE_TEST_SUITE_P(Requests, WavePinRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

TEST_F(WaveFilter, SecondPinAndPlainFormatRequest)
{
    Bring(WaveUac1Definition());
    PFILE_OBJECT filter = OpenWaveFilter(false);
    ASSERT_NE(filter, nullptr);
    // A plain WAVEFORMATEX without block size or byte rate is completed from
    // the engine's format, in the attribute layout too.
    FormatRequest r = MakeRequest(Plain(2, 48000, 16), 18, 88, 64, ModeAttributes(AUDIO_SIGNALPROCESSINGMODE_RAW));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PFILE_OBJECT pin = OpenPin(filter, r, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(pin, nullptr);
    PVOID address = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(pcstandin::GetPinBuffer(pin, &address, &size));
    EXPECT_EQ(size, 9600u) << "50 ms at the engine's byte rate";
    std::vector<uint8_t> format(128, 0);
    KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET};
    host::KsResult got = host::AudioStack::Property(pin, &p, sizeof p, format.data(), (ULONG)format.size());
    ASSERT_EQ(got.status, STATUS_SUCCESS);
    WAVEFORMATEX w;
    std::memcpy(&w, format.data() + 64, sizeof w);
    EXPECT_EQ(w.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(w.nBlockAlign, 4);
    EXPECT_EQ(w.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(w.cbSize, 0);
    // One pin at a time.
    FormatRequest again = ExtensibleRequest(PcmFormat(2, 48000, 16));
    EXPECT_EQ(OpenPin(filter, again, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    standin::SleepMs(20);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}
} // namespace
} // namespace wavetest
