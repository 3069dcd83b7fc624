// The render streams of families 4112 and 7241 on started devices: the
// engines the family's AudioStreaming parse made at the start, then clients streaming numbered bytes
// through the engines to the virtual device, whose OUT record is the
// oracle; the chip's register writes against the register model; the
// format lists per endpoint kind; the processors driven directly.
#include "fixture.h"
#include "stream/FamilyStreams.h"
#include "stream/test_iso_stream.h"
#include "testbed/device/family7241_stream_profiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace f4112test
{
namespace
{
using streamtest::PcmFormat;
using streamtest::TestClient;

WAVEFORMATEXTENSIBLE Pcm(USHORT channels, ULONG rate, USHORT bits, ULONG mask)
{
    WAVEFORMATEXTENSIBLE f = PcmFormat(channels, rate, bits);
    f.dwChannelMask = mask;
    return f;
}

// The family's AC-3 record (its cbSize is 0, so a client's record matches
// on the header alone).
WAVEFORMATEXTENSIBLE Ac3(ULONG rate)
{
    WAVEFORMATEXTENSIBLE f = PcmFormat(2, rate, 16);
    f.Format.cbSize = 0;
    f.dwChannelMask = 0;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
    return f;
}

struct Fmt
{
    ULONG channels, rate, bits, mask;
    std::string sub;
    ULONG cb;
    bool operator==(const Fmt &o) const
    {
        return channels == o.channels && rate == o.rate && bits == o.bits && mask == o.mask && sub == o.sub &&
               cb == o.cb;
    }
};
std::ostream &operator<<(std::ostream &os, const Fmt &f)
{
    return os << "{" << f.channels << " ch " << f.rate << " Hz " << f.bits << " bits mask 0x" << std::hex << f.mask
              << std::dec << " " << f.sub << " cb " << f.cb << "}";
}
Fmt FmtOf(const WAVEFORMATEXTENSIBLE &w)
{
    std::string sub = IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)               ? "PCM"
                      : IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF) ? "AC3"
                                                                                       : "?";
    return {w.Format.nChannels, w.Format.nSamplesPerSec, w.Format.wBitsPerSample, (ULONG)w.dwChannelMask, sub,
            w.Format.cbSize};
}

// The alternate-setting table of a stream, read through a derived view.
struct TablePeek : CUsbIsoStream
{
    static constexpr LIST_ENTRY CUsbIsoStream::*Table = &TablePeek::m_AltSettings;
};
std::vector<std::pair<Fmt, ULONG>> AltTable(CUsbIsoStream *s)
{
    std::vector<std::pair<Fmt, ULONG>> v;
    LIST_ENTRY *head = &(s->*TablePeek::Table);
    for (LIST_ENTRY *p = head->Flink; p != head; p = p->Flink)
    {
        auto *e = CONTAINING_RECORD(p, StreamFormatEntry, Links);
        WAVEFORMATEXTENSIBLE f;
        std::memcpy(&f, &e->Format, sizeof(f));
        v.push_back({FmtOf(f), e->AltSetting});
    }
    return v;
}

// The format an engine's chain works with, set as a run would set it.
struct CurrentFormatPeek : CStreamEngine
{
    static constexpr WAVEFORMATEXTENSIBLE CStreamEngine::*Field = &CurrentFormatPeek::m_CurrentWaveFormat;
};

// Reaches the engines the family's AudioStreaming parse made at the start.
class FamilyStreams : public Family4112Fixture
{
  protected:
    std::vector<std::unique_ptr<TestClient>> clients;

    CUsbIsoStream *Engine(ULONG direction)
    {
        CUac1Device *f = ChipFamily();
        for (ULONG i = 0; i < f->GetStreamEngineCount(); ++i)
        {
            IStreamEngine *e = nullptr;
            if (NT_SUCCESS(f->GetStreamEngine(i, &e)) && e && e->GetDirection() == direction)
                return static_cast<CUsbIsoStream *>(static_cast<CStreamEngine *>(e));
        }
        return nullptr;
    }
    static std::vector<Fmt> Formats(IStreamEngine *e)
    {
        std::vector<Fmt> v;
        for (ULONG i = 0; i < e->GetFormatCount(); ++i)
        {
            WAVEFORMATEXTENSIBLE w;
            EXPECT_EQ(e->GetFormat(i, &w), STATUS_SUCCESS);
            v.push_back(FmtOf(w));
        }
        return v;
    }
    TestClient *Register(CUsbIsoStream *s, const WAVEFORMATEXTENSIBLE &format, NTSTATUS expect = STATUS_SUCCESS)
    {
        clients.push_back(std::make_unique<TestClient>());
        TestClient *c = clients.back().get();
        c->owner = s;
        WAVEFORMATEXTENSIBLE f = format;
        EXPECT_EQ(s->RegisterClient(STREAM_CLIENT_KEY_WAVE, &f, 10, 3, TestClient::Callback, c, &c->record), expect);
        return c;
    }
    TestClient *Play(CUsbIsoStream *s, const WAVEFORMATEXTENSIBLE &format)
    {
        TestClient *c = Register(s, format);
        ULONG ms = 0, frame = 0;
        EXPECT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
        EXPECT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
        return c;
    }
    void Leave(TestClient *c)
    {
        if (!c->record)
            return;
        c->owner->StopClient(c->Registration(), NULL);
        c->owner->ReleaseClient(c->Registration());
        EXPECT_EQ(c->owner->UnregisterClient(c->Registration()), STATUS_SUCCESS);
        c->record = nullptr;
    }
    void TearDown() override
    {
        for (auto &c : clients)
            Leave(c.get());
        clients.clear();
        Family4112Fixture::TearDown();
    }
    ULONG NodeOfType(ULONG entity, ULONG type)
    {
        for (IUacUnit *n : EntityNodes(Entity(entity)))
            if (n->GetNodeType() == type)
                return n->GetId();
        return kNone;
    }
    // Makes the output type current on every client bound to the output
    // selector of terminal 3 (what a switch does before the refresh).
    void OutputType(ULONG type)
    {
        ASSERT_EQ(EntityAs<ITerminalInfo>(3, IID_ITerminalInfo)->SelectType(type), STATUS_SUCCESS);
        for (ULONG unit : {13u})
            for (ULONG nodeType : {(ULONG)UacNodeMute, (ULONG)UacNodeVolume})
                NodeAs<IOutputTypeClient>(NodeOfType(unit, nodeType), IID_IOutputTypeClient)->SetOutputType(type, NULL);
    }
    static int16_t S16(const uint8_t *p)
    {
        return (int16_t)(uint16_t)(p[0] | p[1] << 8);
    }
};

// ---------------------------------------------------------------------------
// Family 4112
// ---------------------------------------------------------------------------

// The format lists per endpoint kind after naming (the two-channel list for
// headphones and S/PDIF): speakers lose AC-3 and PCM at 96 kHz, headphones
// get PCM at 96 kHz back at the end, S/PDIF also AC-3 at 44.1, 48 and 96
// kHz. Renaming again gives the same lists, and the alternate-setting table
// keeps one entry per format and setting.
TEST_F(FamilyStreams, FormatListsPerKind4112)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto *render = static_cast<CRM4112Render *>(Engine(STREAM_DIRECTION_RENDER));
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(BlockTag(render), kTag4112);
    CUsbIsoStream *capture = Engine(STREAM_DIRECTION_CAPTURE);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(BlockTag(capture), kTag4112);

    auto pcm = [](ULONG ch, ULONG rate) {
        static const ULONG masks[9] = {0, 4, 3, 0, 0x33, 0, 0x3F, 0, 0x63F};
        return Fmt{ch, rate, 16, masks[ch], "PCM", 22};
    };
    auto ac3 = [](ULONG rate) { return Fmt{2, rate, 16, 0, "AC3", 0}; };
    // The descriptors' records: settings 1-4 for 8, 2, 4, 6 channels at 44.1
    // and 48 kHz, setting 5 two channels at 96 kHz.
    std::vector<Fmt> all = {pcm(8, 44100), pcm(8, 48000), pcm(2, 44100), pcm(2, 48000), pcm(4, 44100),
                            pcm(4, 48000), pcm(6, 44100), pcm(6, 48000), pcm(2, 96000)};
    const std::vector<Fmt> speaker = {pcm(8, 44100), pcm(8, 48000), pcm(2, 44100), pcm(2, 48000),
                                      pcm(4, 44100), pcm(4, 48000), pcm(6, 44100), pcm(6, 48000)};
    // Named at the start for the saved type, speakers.
    EXPECT_EQ(render->GetEndpointKind(), (ULONG)EndpointSpeaker);
    EXPECT_EQ(Formats(render), speaker);
    const std::vector<Fmt> headphones = {pcm(2, 44100), pcm(2, 48000), pcm(2, 96000)};
    const std::vector<Fmt> spdif = {pcm(2, 44100), pcm(2, 48000), ac3(44100), ac3(48000), ac3(96000), pcm(2, 96000)};
    struct Case
    {
        ULONG type;
        std::vector<Fmt> formats;
        std::vector<std::pair<Fmt, ULONG>> extraTable; // after the descriptors' entries
    };
    const Case cases[] = {
        {1, speaker, {}},    {3, spdif, {{ac3(44100), 2}, {ac3(48000), 2}, {ac3(96000), 5}}},
        {2, headphones, {}}, {3, spdif, {{ac3(44100), 2}, {ac3(48000), 2}, {ac3(96000), 5}}},
        {1, speaker, {}},
    };
    std::vector<std::pair<Fmt, ULONG>> descriptorTable;
    for (ULONG i = 0; i < 8; ++i)
        descriptorTable.push_back({all[i], i / 2 + 1});
    descriptorTable.push_back({pcm(2, 96000), 5});
    for (const Case &c : cases)
    {
        SCOPED_TRACE("output type " + std::to_string(c.type));
        OutputType(c.type);
        for (int twice = 0; twice < 2; ++twice)
        {
            ASSERT_EQ(render->SetName(u"Output"), STATUS_SUCCESS);
            EXPECT_EQ(render->GetEndpointKind(), c.type);
            EXPECT_EQ(Formats(render), c.formats);
            auto table = descriptorTable;
            table.insert(table.end(), c.extraTable.begin(), c.extraTable.end());
            EXPECT_EQ(AltTable(render), table);
        }
    }
    // Capture keeps the descriptors' records (and the mask-less copies).
    EXPECT_EQ(Formats(capture).size(), 4u);
}

// A device whose closing setting streams 48 kHz, its endpoint holding a
// 48 kHz packet and a frame (196 bytes), while the rebuild declares it at
// 96 kHz: no output kind offers 96 kHz, neither PCM nor AC-3, and the
// alternate-setting table has nothing at 96 kHz; the other settings keep
// their formats, AC-3 at 44.1 and 48 kHz included.
TEST_F(FamilyStreams, ClosingSettingTooSmallFor96kHz4112)
{
    Family4112Options options;
    options.closingRate = 48000;
    Plug4112(options);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto *render = static_cast<CRM4112Render *>(Engine(STREAM_DIRECTION_RENDER));
    ASSERT_NE(render, nullptr);
    auto pcm = [](ULONG ch, ULONG rate) {
        static const ULONG masks[9] = {0, 4, 3, 0, 0x33, 0, 0x3F, 0, 0x63F};
        return Fmt{ch, rate, 16, masks[ch], "PCM", 22};
    };
    auto ac3 = [](ULONG rate) { return Fmt{2, rate, 16, 0, "AC3", 0}; };
    struct Case
    {
        ULONG type;
        std::vector<Fmt> formats;
    };
    const Case cases[] = {
        {2, {pcm(2, 44100), pcm(2, 48000)}},
        {3, {pcm(2, 44100), pcm(2, 48000), ac3(44100), ac3(48000)}},
        {1, {pcm(8, 44100), pcm(8, 48000), pcm(2, 44100), pcm(2, 48000), pcm(4, 44100), pcm(4, 48000), pcm(6, 44100),
             pcm(6, 48000)}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE("output type " + std::to_string(c.type));
        OutputType(c.type);
        ASSERT_EQ(render->SetName(u"Output"), STATUS_SUCCESS);
        EXPECT_EQ(Formats(render), c.formats);
        for (auto &[format, setting] : AltTable(render))
            EXPECT_NE(format.rate, 96000u) << "setting " << setting;
        WAVEFORMATEXTENSIBLE f96 = PcmFormat(2, 96000, 16);
        EXPECT_EQ(render->IsFormatSupported(&f96), STATUS_NO_MATCH);
    }
}

// Every identity starts through the PnP manager with a render engine named
// for speakers (the type each starts with) and a capture engine, all of the
// family's pool; the render formats are the descriptors' two-byte PCM
// records at 44.1 and 48 kHz of the channel counts the identity's switches
// leave, in setting order (8, 2, 4, 6), without the 96 kHz record.
TEST_F(FamilyStreams, EnginesPerIdentity4112)
{
    struct Case
    {
        const char *name;
        Family4112Options options;
        std::vector<ULONG> channels;
    };
    const Case cases[] = {
        {"other, chip bytes miss", Identity(0x1209, 0x0A43, 0x9F, 0x02), {8, 2, 4, 6}},
        {"other, chip bytes match", Identity(0x1209, 0x0A44), {2, 4, 6}},
        {"1E7D:3750", Identity(0x1E7D, 0x3750), {2, 6}},
        {"5131:001C", Identity(0x5131, 0x001C), {6}},
        {"28DA:268E", Identity(0x28DA, 0x268E, 0, 0), {8, 2, 4, 6}},
        {"E17A:0A81", Identity(0xE17A, 0x0A81), {2, 4, 6}},
    };
    static const ULONG masks[9] = {0, 4, 3, 0, 0x33, 0, 0x3F, 0, 0x63F};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Plug4112(c.options);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_EQ(hal->GetStreamEngineCount(), 2u);
        auto *render = Engine(STREAM_DIRECTION_RENDER);
        auto *capture = Engine(STREAM_DIRECTION_CAPTURE);
        ASSERT_TRUE(render && capture);
        EXPECT_EQ(BlockTag(render), kTag4112);
        EXPECT_EQ(BlockTag(capture), kTag4112);
        EXPECT_EQ(render->GetEndpointKind(), (ULONG)EndpointSpeaker);
        WCHAR name[STREAM_ENGINE_NAME_BYTES / sizeof(WCHAR) + 1] = {};
        ASSERT_EQ(render->GetName(name), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name), u"SPKOut00");
        std::vector<Fmt> want;
        for (ULONG ch : c.channels)
            for (ULONG rate : {44100u, 48000u})
                want.push_back({ch, rate, 16, masks[ch], "PCM", 22});
        EXPECT_EQ(Formats(render), want);
        EXPECT_GT(Formats(capture).size(), 0u);
        clients.clear();
        Unplug();
    }
}

// Each open writes register 0: the rate field (44.1 kHz 0x0000, 48 kHz
// 0x2000, 96 kHz 0x6000 under 0x7000; nothing for another rate) and then the
// data kind (0 PCM, 2 compressed, under 0x0002); AC-3 at 44.1 and 48 kHz
// opens setting 2, AC-3 and PCM at 96 kHz setting 5.
TEST_F(FamilyStreams, RegisterWritesOnEachOpen4112)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto *render = static_cast<CRM4112Render *>(Engine(STREAM_DIRECTION_RENDER));
    OutputType(3);
    ASSERT_EQ(render->SetName(u"S/PDIF"), STATUS_SUCCESS);
    // A 32 kHz record on setting 2, as a parse would give it.
    WAVEFORMATEXTENSIBLE pcm32 = Pcm(2, 32000, 16, 3);
    ASSERT_EQ(render->AddAltSettingFormat(&pcm32, 2), STATUS_SUCCESS);
    struct Case
    {
        WAVEFORMATEXTENSIBLE format;
        int rateCode; // -1: none
        uint16_t kind;
        UCHAR setting;
    };
    const Case cases[] = {
        {Pcm(2, 44100, 16, 3), 0x0000, 0, 2}, {Pcm(2, 48000, 16, 3), 0x2000, 0, 2},
        {Pcm(2, 96000, 16, 3), 0x6000, 0, 5}, {pcm32, -1, 0, 2},
        {Ac3(44100), 0x0000, 2, 2},           {Ac3(48000), 0x2000, 2, 2},
        {Ac3(96000), 0x6000, 2, 5},           {Pcm(2, 48000, 16, 3), 0x2000, 0, 2},
    };
    RegisterModel m;
    m.shadow = chip->registers;
    chip->writes.clear();
    for (const Case &c : cases)
    {
        SCOPED_TRACE(FmtOf(c.format).sub + " " + std::to_string(c.format.Format.nSamplesPerSec));
        TestClient *client = Register(render, c.format);
        ULONG ms = 0, frame = 0;
        ASSERT_EQ(render->AcquireClient(client->Registration(), &ms, &frame), STATUS_SUCCESS);
        EXPECT_EQ(device->AltSetting(1), c.setting);
        if (c.rateCode >= 0)
            m.Write(0, (uint16_t)c.rateCode, 0x7000);
        m.Write(0, c.kind, 0x0002);
        EXPECT_EQ(chip->writes, m.sent);
        Leave(client);
    }
    EXPECT_EQ(Family4112()->GetRegisterShadow(0), m.shadow[0]);
    // A refused write does not fail the open.
    chip->refuseRegister = 0;
    TestClient *client = Register(render, Pcm(2, 44100, 16, 3));
    ULONG ms = 0, frame = 0;
    EXPECT_EQ(render->AcquireClient(client->Registration(), &ms, &frame), STATUS_SUCCESS);
}

// The surround swap: an 8-channel 16-bit stream reaches the device with its
// channels in the order 0, 1, 2, 3, 6, 7, 4, 5, every sample as the client
// wrote it; a 6-channel stream passes unchanged.
TEST_F(FamilyStreams, SurroundSwap4112)
{
    for (ULONG channels : {8u, 6u})
    {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        Plug4112();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        CUsbIsoStream *render = Engine(STREAM_DIRECTION_RENDER);
        ASSERT_EQ(render->SetName(u"Speakers"), STATUS_SUCCESS);
        device->CaptureOut(1 << 18);
        TestClient *c = Play(render, Pcm((USHORT)channels, 48000, 16, channels == 8 ? 0x63F : 0x3F));
        standin::SleepMs(2000);
        Leave(c);
        const testbed::Bytes &out = device->CapturedOut();
        ASSERT_EQ(out.size(), 1u << 18);
        const ULONG order8[8] = {0, 1, 2, 3, 6, 7, 4, 5};
        ULONG frameBytes = channels * 2;
        size_t bad = 0;
        for (size_t i = 0; i < out.size() && bad < 5; ++i)
        {
            size_t frame = i / frameBytes, at = i % frameBytes;
            size_t ch = at / 2;
            size_t from = channels == 8 ? order8[ch] : ch;
            uint8_t want = (uint8_t)(frame * frameBytes + from * 2 + at % 2);
            if (out[i] != want)
            {
                ADD_FAILURE() << "byte " << i << " is " << (int)out[i] << ", want " << (int)want;
                ++bad;
            }
        }
        clients.clear();
        Unplug();
    }
}

// Unit 13 at output type S/PDIF: its volume scales PCM within one LSB of
// the double product of the sample and 10^(dB / 20) of each channel's level
// (the conversion back truncates), its mute silences PCM, and on AC-3 the
// mute zeroes the bytes the gain leaves alone.
TEST_F(FamilyStreams, SpdifSoftwareMuteAndGain4112)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    CUsbIsoStream *render = Engine(STREAM_DIRECTION_RENDER);
    OutputType(3);
    ASSERT_EQ(render->SetName(u"S/PDIF"), STATUS_SUCCESS);
    ULONG volumeId = NodeOfType(13, UacNodeVolume), muteId = NodeOfType(13, UacNodeMute);
    ILevelControl *volume = NodeAs<ILevelControl>(volumeId, IID_ILevelControl);
    IBooleanControl *mute = NodeAs<IBooleanControl>(muteId, IID_IBooleanControl);
    ASSERT_TRUE(volume && mute);
    ASSERT_EQ(volume->SetValue(0, -6 * kDb), STATUS_SUCCESS);
    ASSERT_EQ(volume->SetValue(1, -13 * kDb), STATUS_SUCCESS);
    double gain[2];
    for (ULONG ch = 0; ch < 2; ++ch)
    {
        LONG level = 0;
        volume->GetValue(ch, &level);
        gain[ch] = std::pow(10.0, level / 65536.0 / 20.0);
    }

    device->CaptureOut(1 << 16);
    TestClient *c = Play(render, Pcm(2, 48000, 16, 3));
    standin::SleepMs(500);
    Leave(c);
    testbed::Bytes out = device->CapturedOut();
    ASSERT_EQ(out.size(), 1u << 16);
    size_t bad = 0;
    for (size_t i = 0; i + 1 < out.size() && bad < 5; i += 2)
    {
        uint8_t in[2] = {(uint8_t)i, (uint8_t)(i + 1)};
        double want = S16(in) * gain[(i / 2) % 2];
        double got = S16(&out[i]);
        if (std::fabs(got - want) > 1.0)
        {
            ADD_FAILURE() << "sample " << i / 2 << " is " << got << ", want " << want;
            ++bad;
        }
    }

    // Muted: PCM silence, and AC-3 bytes zeroed.
    ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
    for (const WAVEFORMATEXTENSIBLE &f : {Pcm(2, 48000, 16, 3), Ac3(48000)})
    {
        SCOPED_TRACE(FmtOf(f).sub);
        device->CaptureOut(1 << 14);
        TestClient *m = Play(render, f);
        standin::SleepMs(300);
        Leave(m);
        out = device->CapturedOut();
        ASSERT_EQ(out.size(), 1u << 14);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0), (std::ptrdiff_t)out.size());
    }
    // Unmuted AC-3 passes as written (the gain never touches it).
    ASSERT_EQ(mute->SetValue(0, 0), STATUS_SUCCESS);
    device->CaptureOut(1 << 14);
    TestClient *a = Play(render, Ac3(48000));
    standin::SleepMs(300);
    Leave(a);
    out = device->CapturedOut();
    ASSERT_EQ(out.size(), 1u << 14);
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] != (uint8_t)i)
        {
            ADD_FAILURE() << "AC-3 byte " << i << " is " << (int)out[i];
            break;
        }
}

// The jack processor on a PCM block: mode 1 scales every channel by exactly
// 0.25, mode 2 zeroes it, modes 0 and 3 leave it; any other data kind is
// left alone. Only the chain's eight buffers are touched.
TEST(JackProcessor4112, ModesAndKinds)
{
    C4112JackProcessor &processor = *new (NonPagedPool, F4112_STREAM_POOL_TAG) C4112JackProcessor(NULL);
    processor.NonDelegatingAddRef();
    const ULONG frames = 37;
    struct Kind
    {
        const char *name;
        WAVEFORMATEXTENSIBLE format;
        bool pcm;
    };
    WAVEFORMATEXTENSIBLE plain = PcmFormat(10, 48000, 16);
    plain.Format.wFormatTag = WAVE_FORMAT_PCM;
    const Kind kinds[] = {
        {"PCM", plain, true}, {"extensible PCM", PcmFormat(10, 48000, 16), true}, {"AC-3", Ac3(48000), false}};
    for (const Kind &k : kinds)
        for (ULONG mode : {0u, 1u, 2u, 3u})
        {
            SCOPED_TRACE(std::string(k.name) + " mode " + std::to_string(mode));
            std::vector<std::vector<float>> buffers(10, std::vector<float>(frames));
            std::vector<float *> pointers;
            for (ULONG c = 0; c < 10; ++c)
            {
                for (ULONG f = 0; f < frames; ++f)
                    buffers[c][f] = (float)((int)(c * 1000 + f) - 3000) / 7.0f;
                pointers.push_back(buffers[c].data());
            }
            auto original = buffers;
            processor.SetState(mode);
            EXPECT_EQ(processor.GetState(), mode);
            EXPECT_EQ(processor.Process(const_cast<WAVEFORMATEXTENSIBLE *>(&k.format), pointers.data(), frames),
                      STATUS_SUCCESS);
            for (ULONG c = 0; c < 10; ++c)
                for (ULONG f = 0; f < frames; ++f)
                {
                    float want = original[c][f];
                    if (k.pcm && c < 8 && mode == 1)
                        want = original[c][f] * 0.25f;
                    if (k.pcm && c < 8 && mode == 2)
                        want = 0.0f;
                    ASSERT_EQ(buffers[c][f], want) << c << " " << f;
                }
        }
    EXPECT_EQ(processor.Reset(), STATUS_SUCCESS);
    EXPECT_EQ(processor.GetState(), 0u);
    IStreamProcessor *p = nullptr;
    EXPECT_EQ(processor.NonDelegatingQueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID *>(&p)),
              STATUS_SUCCESS);
    EXPECT_EQ(p, static_cast<IStreamProcessor *>(&processor));
    p->Release();
    PVOID other = nullptr;
    EXPECT_EQ(processor.NonDelegatingQueryInterface(IID_IStreamEngine, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(processor.NonDelegatingRelease(), 0u);
}

// The jack device (0x1E7D:0x3750): one jack processor on its render engine,
// kept by the family, no swap. Its mode, changed while a 2-channel stream
// plays, acts from the first block filled after the change: the device's
// samples are s, then trunc(s / 4), then 0, then s again, with one switch
// point each, within one URB of the bytes filled at the change (a URB
// filled just before the change may be processed just after it).
TEST_F(FamilyStreams, JackModesThroughTheStream4112)
{
    Plug4112(Identity(0x1E7D, 0x3750));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    C4112Device *family = Family4112();
    ASSERT_TRUE(family->HasJackProcessor());
    EXPECT_EQ(BlockTag(family->GetJackProcessor()), kTag4112);
    CUsbIsoStream *render = Engine(STREAM_DIRECTION_RENDER);
    ASSERT_EQ(render->SetName(u"Speakers"), STATUS_SUCCESS);
    device->CaptureOut(1 << 20);
    TestClient *c = Play(render, Pcm(2, 48000, 16, 3));
    const ULONG modes[] = {0, 1, 2, 0};
    std::vector<uint64_t> changedAt; // bytes filled when each later mode was set
    for (size_t k = 0; k < 4; ++k)
    {
        if (k)
        {
            changedAt.push_back(c->filled);
            family->SetJackProcessorState(modes[k]);
        }
        standin::SleepMs(300);
    }
    Leave(c);
    const testbed::Bytes &out = device->CapturedOut();
    ASSERT_GT(out.size(), 40000u);
    auto rule = [](ULONG mode, int16_t s) -> int16_t {
        return mode == 0 ? s : mode == 1 ? (int16_t)(s / 4) : 0; // C++ division truncates
    };
    size_t segment = 0;
    std::vector<size_t> switches;
    for (size_t i = 0; i + 1 < out.size(); i += 2)
    {
        uint8_t in[2] = {(uint8_t)i, (uint8_t)(i + 1)};
        int16_t s = S16(in), got = S16(&out[i]);
        if (got == rule(modes[segment], s))
            continue;
        // The frame must be the first of the next mode's segment.
        ASSERT_LT(segment + 1, 4u) << "sample " << i / 2;
        ASSERT_EQ(got, rule(modes[segment + 1], s)) << "sample " << i / 2;
        ASSERT_EQ(i % 4, 0u); // whole frames
        switches.push_back(i);
        ++segment;
    }
    ASSERT_EQ(switches.size(), 3u);
    const uint64_t urbBytes = 10 * 48 * 4;
    for (size_t k = 0; k < 3; ++k)
    {
        EXPECT_LE(switches[k], changedAt[k] + urbBytes) << k;
        EXPECT_GE(switches[k] + urbBytes, changedAt[k]) << k;
    }
}

// Jack processors: only the jack device gets one, on each render engine;
// a processor kept by the family replaces the one before it, which is
// released; the swap goes on render engines only when 8-channel output is
// enabled.
TEST_F(FamilyStreams, ProcessorsPerIdentity4112)
{
    struct Case
    {
        const char *name;
        Family4112Options options;
        bool jack;
        size_t swaps; // render engines with the swap processor
    };
    const Case cases[] = {
        {"family-4112", Identity(0x1209, 0x0A43, 0x9F, 0x02), false, 1},
        {"jack device", Identity(0x1E7D, 0x3750), true, 0},
        {"28DA:268E", Identity(0x28DA, 0x268E, 0, 0), false, 1},
        {"other device", Identity(0x1209, 0x0A44), false, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Plug4112(c.options);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        C4112Device *family = Family4112();
        EXPECT_EQ((bool)family->HasJackProcessor(), c.jack);
        // The swap acts on an 8-channel block of the render engine's chain.
        size_t swaps = 0;
        CUsbIsoStream *render = Engine(STREAM_DIRECTION_RENDER);
        std::vector<uint8_t> block(16 * 4);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = (uint8_t)i;
        auto original = block;
        // Played through the chain as the stream would, at 8 channels.
        render->*CurrentFormatPeek::Field = Pcm(8, 48000, 16, 0x63F);
        EXPECT_EQ(render->ProcessEffects(block.data(), (ULONG)block.size()), STATUS_SUCCESS);
        swaps += block != original;
        EXPECT_EQ(swaps, c.swaps);
        if (c.jack)
        {
            // A second processor handed over replaces the first, which the
            // family lets go (the pool check at removal sees any leak).
            C4112JackProcessor *second = new (NonPagedPool, F4112_STREAM_POOL_TAG) C4112JackProcessor(NULL);
            second->AddRef();
            C4112JackProcessor *first = family->GetJackProcessor();
            first->AddRef();
            family->KeepJackProcessor(second);
            EXPECT_EQ(family->GetJackProcessor(), second);
            EXPECT_EQ(first->Release(), 1u); // the engine's list holds the last one
            second->Release();
        }
        Unplug();
    }
}

// ---------------------------------------------------------------------------
// Family 7241
// ---------------------------------------------------------------------------
class FamilyStreams7241 : public FamilyStreams
{
  protected:
    void Plug7241()
    {
        Plug(std::make_shared<testbed::VirtualDevice>(testbed::Family7241StreamDefinition()));
    }
};

// The render engine offers 8-channel records (mask 0x63F, blocks of 8
// subframes) for its two-channel settings, to every endpoint kind; capture
// keeps its two channels.
TEST_F(FamilyStreams7241, Formats)
{
    Plug7241();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto *render = static_cast<CRM7241Render *>(Engine(STREAM_DIRECTION_RENDER));
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(BlockTag(render), standin::verifier::Tag("UAC1"));
    std::vector<Fmt> want;
    for (ULONG bytes : {2u, 3u, 4u})
        for (ULONG rate : {44100u, 48000u})
            want.push_back({8, rate, 8 * bytes, 0x63F, "PCM", 22});
    // A headphone output: the whole list all the same.
    EXPECT_EQ(render->GetEndpointKind(), (ULONG)EndpointHeadphones);
    EXPECT_EQ(Formats(render), want);
    WAVEFORMATEXTENSIBLE w;
    ASSERT_EQ(render->GetFormat(2, &w), STATUS_SUCCESS);
    EXPECT_EQ(w.Format.nBlockAlign, 24);
    EXPECT_EQ(w.Format.nAvgBytesPerSec, 44100u * 24);
    for (UCHAR alt : {1, 2, 3})
        EXPECT_TRUE(render->IsWidenedSetting(alt));
    CUsbIsoStream *capture = Engine(STREAM_DIRECTION_CAPTURE);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(Formats(capture), (std::vector<Fmt>{{2, 48000, 16, 3, "PCM", 22}, {2, 48000, 16, 0, "PCM", 22}}));
}

// An 8-channel stream at 16, 24 and 32 bits reaches the two-channel device
// as channels 0 and 1 of each frame, bit for bit; the device's packets
// carry a quarter of the engine's bytes, and the positions reported count
// the bytes the client wrote (the 8-channel rate).
TEST_F(FamilyStreams7241, CompactsToTwoChannels)
{
    for (ULONG bytes : {2u, 3u, 4u})
    {
        SCOPED_TRACE(std::to_string(8 * bytes) + "-bit containers");
        Plug7241();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        auto *render = static_cast<CRM7241Render *>(Engine(STREAM_DIRECTION_RENDER));
        device->CaptureOut(1 << 18);
        device->RecordOutPackets(true);
        WAVEFORMATEXTENSIBLE f = PcmFormat(8, 48000, (USHORT)(8 * bytes));
        f.dwChannelMask = 0x63F;
        TestClient *c = Play(render, f);
        EXPECT_EQ(render->GetCompactionDivisor(), 4u);
        EXPECT_EQ(device->AltSetting(1), bytes - 1);
        standin::SleepMs(1000);
        testbed::StreamStats stats = device->Stats(0x01);
        Leave(c);
        const testbed::Bytes &out = device->CapturedOut();
        ULONG frame8 = 8 * bytes, frame2 = 2 * bytes;
        ASSERT_GT(out.size(), 40u * 48 * frame2);
        size_t bad = 0;
        for (size_t i = 0; i < out.size() && bad < 5; ++i)
        {
            size_t frame = i / frame2, at = i % frame2;
            uint8_t want = (uint8_t)(frame * frame8 + at);
            if (out[i] != want)
            {
                ADD_FAILURE() << "byte " << i << " is " << (int)out[i] << ", want " << (int)want;
                ++bad;
            }
        }
        ASSERT_FALSE(stats.outPacketBytes.empty());
        for (uint32_t len : stats.outPacketBytes)
            EXPECT_EQ(len % frame2, 0u);
        EXPECT_EQ(stats.outPacketBytes[0], 48u * frame2);
        uint64_t positions = 0;
        for (auto &e : c->events)
            if (e.code == STREAM_EVENT_POSITION)
            {
                positions += e.value;
                EXPECT_EQ(e.value % frame8, 0u);
            }
        // Every URB back reports its engine bytes; the last few may come
        // back after the client left.
        const uint64_t urbBytes = 10 * 48 * frame8;
        EXPECT_LE(positions, c->filled);
        EXPECT_GE(positions + 3 * urbBytes, c->filled);
        EXPECT_GT(positions, 0u);
        EXPECT_EQ(stats.partialPackets, 0u);
        clients.clear();
        Unplug();
    }
}

} // namespace
} // namespace f4112test

namespace f4112test
{
namespace
{
// Unplugged while an 8-channel stream plays on family 4112 and while a
// compacted stream plays on family 7241: every URB comes back, the client
// leaves, the stream is closed and the device goes with an empty pool.
TEST_F(FamilyStreams, UnplugWhileStreaming4112)
{
    Plug4112();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    CUsbIsoStream *render = Engine(STREAM_DIRECTION_RENDER);
    TestClient *c = Play(render, Pcm(8, 48000, 16, 0x63F));
    standin::SleepMs(50);
    port->Unplug();
    standin::SleepMs(300);
    EXPECT_EQ(render->GetOutstandingUrbs(), 0);
    Leave(c);
    EXPECT_EQ(render->GetStreamState(), STREAM_STATE_CLOSED);
}

TEST_F(FamilyStreams7241, UnplugWhileStreaming)
{
    Plug7241();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    CUsbIsoStream *render = Engine(STREAM_DIRECTION_RENDER);
    WAVEFORMATEXTENSIBLE f = PcmFormat(8, 48000, 24);
    f.dwChannelMask = 0x63F;
    TestClient *c = Play(render, f);
    standin::SleepMs(50);
    port->Unplug();
    standin::SleepMs(300);
    EXPECT_EQ(render->GetOutstandingUrbs(), 0);
    Leave(c);
    EXPECT_EQ(render->GetStreamState(), STREAM_STATE_CLOSED);
}
} // namespace
} // namespace f4112test
