// Data ranges, intersections and pin formats with attribute lists.
#include "host_fixture.h"

using host::AudioStack;
using host::KsResult;

namespace
{
class Formats : public hosttest::Started
{
  protected:
    // KSP_PIN, then a KSMULTIPLE_ITEM holding the ranges.
    static std::vector<uint8_t> IntersectionRequest(ULONG pin, const std::vector<KSDATARANGE_AUDIO> &ranges,
                                                    ULONG sizeOverride = 0, ULONG countOverride = 0)
    {
        KSP_PIN p{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, pin, 0};
        KSMULTIPLE_ITEM h{(ULONG)(sizeof h + ranges.size() * sizeof(KSDATARANGE_AUDIO)), (ULONG)ranges.size()};
        if (sizeOverride)
            h.Size = sizeOverride;
        if (countOverride)
            h.Count = countOverride;
        std::vector<uint8_t> b(sizeof p + sizeof h + ranges.size() * sizeof(KSDATARANGE_AUDIO));
        memcpy(b.data(), &p, sizeof p);
        memcpy(b.data() + sizeof p, &h, sizeof h);
        if (!ranges.empty())
            memcpy(b.data() + sizeof p + sizeof h, ranges.data(), ranges.size() * sizeof(KSDATARANGE_AUDIO));
        return b;
    }
    static KSDATARANGE_AUDIO ClientRange(const GUID &specifier, ULONG minBits, ULONG maxBits, ULONG minRate,
                                         ULONG maxRate)
    {
        KSDATARANGE_AUDIO r{};
        r.DataRange.FormatSize = sizeof r;
        r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        r.DataRange.Specifier = specifier;
        r.MaximumChannels = 2;
        r.MinimumBitsPerSample = minBits;
        r.MaximumBitsPerSample = maxBits;
        r.MinimumSampleFrequency = minRate;
        r.MaximumSampleFrequency = maxRate;
        return r;
    }
};
} // namespace

TEST_F(Formats, IntersectionsAskTheMiniportWithTheClientsRangesInTurn)
{
    PFILE_OBJECT wave = Open(u"TestWave");
    std::vector<uint8_t> out(200, 0xEE);
    // The first client range cannot be met (24 bits only); the second can, at its highest rate.
    auto request = IntersectionRequest(0, {ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 24, 24, 8000, 48000),
                                           ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 16, 8000, 44100)});
    KsResult r = AudioStack::Property(wave, request.data(), (ULONG)request.size(), nullptr, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.information, 104u);
    r = AudioStack::Property(wave, request.data(), (ULONG)request.size(), out.data(), 103);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    r = AudioStack::Property(wave, request.data(), (ULONG)request.size(), out.data(), 200);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, 104u);
    KSDATAFORMAT f;
    WAVEFORMATEXTENSIBLE w;
    memcpy(&f, out.data(), 64);
    memcpy(&w, out.data() + 64, 40);
    EXPECT_EQ(f.FormatSize, 104u);
    EXPECT_EQ(f.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    EXPECT_EQ(w.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(w.Format.wBitsPerSample, 16);
    EXPECT_EQ(w.Format.nAvgBytesPerSec, 44100u * 4);
    EXPECT_EQ(out[104], 0xEE);

    struct Case
    {
        const char *what;
        std::vector<uint8_t> request;
        NTSTATUS expected;
    } cases[] = {
        {"another specifier matches none of the pin's ranges",
         IntersectionRequest(0, {ClientRange(KSDATAFORMAT_SPECIFIER_DSOUND, 16, 16, 48000, 48000)}), STATUS_NO_MATCH},
        {"no range at all", IntersectionRequest(0, {}), STATUS_NO_MATCH},
        {"list size past the request",
         IntersectionRequest(0, {ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 16, 16, 48000, 48000)}, 500),
         STATUS_INVALID_BUFFER_SIZE},
        {"count past the list",
         IntersectionRequest(0, {ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 16, 16, 48000, 48000)}, 0, 3),
         STATUS_INVALID_BUFFER_SIZE},
        {"pin past the end",
         IntersectionRequest(2, {ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 16, 16, 48000, 48000)}),
         STATUS_INVALID_PARAMETER},
    };
    for (auto &c : cases)
    {
        r = AudioStack::Property(wave, c.request.data(), (ULONG)c.request.size(), out.data(), 200);
        EXPECT_EQ(r.status, c.expected) << c.what;
    }
    // A request cut inside its range list is refused before any range is read.
    auto cut = IntersectionRequest(0, {ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 16, 16, 48000, 48000)});
    r = AudioStack::Property(wave, cut.data(), (ULONG)cut.size() - 20, out.data(), 200);
    EXPECT_EQ(r.status, STATUS_INVALID_BUFFER_SIZE);

    // A miniport without an intersection of its own: the port answers the matching range.
    PFILE_OBJECT topo = Open(u"TestTopo");
    KSDATARANGE analog{sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_WILDCARD,
                       KSDATAFORMAT_SPECIFIER_NONE};
    KSP_PIN p{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, 1, 0};
    std::vector<uint8_t> req(sizeof p + 8 + 64);
    KSMULTIPLE_ITEM h{8 + 64, 1};
    memcpy(req.data(), &p, sizeof p);
    memcpy(req.data() + sizeof p, &h, 8);
    memcpy(req.data() + sizeof p + 8, &analog, 64);
    r = AudioStack::Property(topo, req.data(), (ULONG)req.size(), out.data(), 200);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 64u);
    memcpy(&f, out.data(), 64);
    EXPECT_EQ(f.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
    AudioStack::Close(topo);
    AudioStack::Close(wave);
}

TEST_F(Formats, APinFormatMayCarryAnAttributeListThatMustFitTheRequest)
{
    PFILE_OBJECT wave = Open(u"TestWave");
    auto pcm = testadapter::PcmFormat(2, 48000, 16);
    // 82-byte format, padding to 88, then {Size, Count} and one 40-byte mode attribute.
    std::vector<uint8_t> format(88 + 8 + 40, 0);
    memcpy(format.data(), pcm.data(), pcm.size());
    KSDATAFORMAT header;
    memcpy(&header, format.data(), sizeof header);
    header.Flags = KSDATAFORMAT_ATTRIBUTES;
    memcpy(format.data(), &header, sizeof header);
    KSMULTIPLE_ITEM list{8 + 40, 1};
    memcpy(format.data() + 88, &list, 8);
    KSATTRIBUTE mode{40, 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
    memcpy(format.data() + 96, &mode, sizeof mode);
    memcpy(format.data() + 96 + 24, &AUDIO_SIGNALPROCESSINGMODE_RAW, 16);

    NTSTATUS s;
    // The list claims more bytes than were sent.
    std::vector<uint8_t> lying = format;
    KSMULTIPLE_ITEM big{200, 1};
    memcpy(lying.data() + 88, &big, 8);
    EXPECT_EQ(AudioStack::OpenPin(wave, 0, lying.data(), (ULONG)lying.size(), &s), nullptr);
    EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
    // The flag without room for a list.
    EXPECT_EQ(AudioStack::OpenPin(wave, 0, format.data(), 90, &s), nullptr);
    EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(testadapter::Seen().streamsCreated, 0);

    PFILE_OBJECT pin = AudioStack::OpenPin(wave, 0, format.data(), (ULONG)format.size(), &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    // The pin answers the format without the list.
    std::vector<uint8_t> got(200);
    KSPROPERTY q{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET};
    KsResult r = AudioStack::Property(pin, &q, sizeof q, got.data(), 200);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 82u);
    AudioStack::Close(pin);
    AudioStack::Close(wave);
}
