// The private ASIO interface through the real path: a user process of either
// width opens the device's private file and sends its requests through the
// I/O manager and the device-control hook to the device object, whose engines
// are UAC2 streams on a virtual device started by the PnP manager.
#include "stream/uac_fixture.h"
#include "testbed/host/asio_client.h"

#include <cmath>
#include <cstring>
#include <memory>

using host::AsioClient;
namespace asio = host::asio;
using namespace streamtest;

namespace
{
constexpr ULONG kLatencyMs[9] = {2, 4, 6, 8, 10, 20, 30, 40, 50};
constexpr ULONG kPcmRates[] = {44100, 48000, 96000};
constexpr ULONG kDsdRates[] = {2822400, 5644800, 11289600};

WAVEFORMATEXTENSIBLE DsdFormat(USHORT channels, ULONG frameRate)
{
    WAVEFORMATEXTENSIBLE f = PcmFormat(channels, frameRate, 64);
    f.SubFormat = KSDATAFORMAT_SUBTYPE_DSD;
    return f;
}

struct ChannelInfo
{
    LONG channel, isInput, isActive, channelGroup, type;
    char name[32];
};
static_assert(sizeof(ChannelInfo) == 52);

class AsioInterface : public UacFixture
{
  protected:
    CUac2CaptureStream *small = nullptr; // 2 channels
    CUac2CaptureStream *large = nullptr; // 8 channels
    CUac2RenderStream *render = nullptr; // not an ASIO endpoint on this device
    std::vector<std::unique_ptr<AsioClient>> asioClients;

    // The UAC2 streaming device; its capture endpoints are the ASIO ones.
    void BringAsio(testbed::DeviceDefinition def = testbed::Uac2StreamDefinition(Speed::Full))
    {
        Bring(std::move(def));
        std::vector<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>> two, eight;
        for (ULONG rate : kPcmRates)
        {
            two.push_back({PcmFormat(2, rate, 16), 1});
            eight.push_back({PcmFormat(8, rate, 16), 1});
            eight.push_back({PcmFormat(8, rate, 24, 32), 1});
        }
        for (ULONG rate : kDsdRates)
        {
            two.push_back({DsdFormat(2, rate / 64), 1});
            eight.push_back({DsdFormat(2, rate / 64), 1});
        }
        render = Uac2Render({{PcmFormat(2, 48000, 16), 1}});
        small = Uac2Capture(two);
        large = Uac2Capture(eight);
        CAudioHal *family = static_cast<CAudioHal *>(UsbDevice()->GetFamilyObject());
        ASSERT_EQ(family->AddStreamEngine(render), STATUS_SUCCESS);
        ASSERT_EQ(family->AddStreamEngine(small), STATUS_SUCCESS);
        ASSERT_EQ(family->AddStreamEngine(large), STATUS_SUCCESS);
        small->SetName(u"Cap");
        large->SetName(u"Multi");
    }
    AsioClient *Client(bool is32)
    {
        asioClients.push_back(std::make_unique<AsioClient>(session->Fdo(), is32));
        AsioClient *c = asioClients.back().get();
        EXPECT_EQ(c->Open(), STATUS_SUCCESS);
        return c;
    }
    void TearDown() override
    {
        asioClients.clear();
        UacFixture::TearDown();
    }
    std::u16string Settings()
    {
        return standin::DriverKeyPath(session->Pdo()) + u"\\Settings";
    }
    ULONG Stored(const std::u16string &name)
    {
        ULONG type = 0;
        std::vector<uint8_t> data;
        if (!standin::registry::GetValue(Settings(), name, &type, &data) || data.size() != 4)
            return ~0u;
        ULONG v;
        memcpy(&v, data.data(), 4);
        return v;
    }
};

// Every size query for PCM and DSD rates at latency indexes 0-9, from
// clients of both widths, against the formulas; index 9 is stored as it is
// and sized as the table's last entry.
TEST_F(AsioInterface, SizeQueriesFollowTheFormulasAtEveryRateAndIndex)
{
    BringAsio();
    for (bool is32 : {false, true})
    {
        AsioClient *c = Client(is32);
        for (ULONG mode : {0u, 1u})
        {
            ASSERT_EQ(c->SetUlong(asio::kSetMode, mode).status, STATUS_SUCCESS);
            std::vector<ULONG> v;
            ASSERT_EQ(c->GetUlongs(asio::kGetMode, &v, 1).status, STATUS_SUCCESS);
            EXPECT_EQ(v[0], mode);
            for (ULONG rate : mode ? kDsdRates : kPcmRates)
            {
                ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, rate).status, STATUS_SUCCESS) << rate;
                ASSERT_EQ(c->GetUlongs(asio::kGetSampleRate, &v, 1).status, STATUS_SUCCESS);
                EXPECT_EQ(v[0], rate);
                for (ULONG index = 0; index <= 9; ++index)
                {
                    SCOPED_TRACE(testing::Message() << "32-bit " << is32 << " rate " << rate << " index " << index);
                    double L = kLatencyMs[index > 8 ? 8 : index];
                    // SET_LATENCY runs on into GET_BUFFER_FRAMES.
                    ULONG out[2] = {0, 0};
                    auto r = c->Ioctl(asio::kSetLatency, &index, 4, out, 8);
                    ASSERT_EQ(r.status, STATUS_SUCCESS);
                    EXPECT_EQ(r.information, 8u);
                    double one, two;
                    std::vector<ULONG> range;
                    ASSERT_EQ(c->GetUlongs(asio::kGetBufferSizeRange, &range, 4).status, STATUS_SUCCESS);
                    if (!mode)
                    {
                        double k = std::floor(rate / 1000.0);
                        one = k * L;
                        two = 2 * one;
                        EXPECT_EQ(range, (std::vector<ULONG>{(ULONG)(2 * k), (ULONG)(50 * k), (ULONG)(k * L), 1}));
                    }
                    else
                    {
                        double m = rate / 44100.0;
                        one = m * 44 * L;
                        two = m * 88 * L;
                        double Lr = kLatencyMs[index == 0 ? 1 : index > 8 ? 8 : index];
                        EXPECT_EQ(range, (std::vector<ULONG>{(ULONG)(4 * 44 * m), (ULONG)(50 * 44 * m),
                                                             (ULONG)(Lr * 44 * m), (ULONG)m}));
                    }
                    EXPECT_EQ(out[0], (ULONG)one);
                    EXPECT_EQ(out[1], (ULONG)two);
                    EXPECT_EQ(Stored(u"ASIOMLDataLatency"), index);
                }
                EXPECT_EQ(Stored(u"ASIOMLSampleRate"), rate);
            }
        }
        c->Close();
    }
}

// The worked examples: latency table sizes, PCM 48 kHz at index 4, DSD128 at
// index 0, a DSD rate in PCM mode, a second notification event.
TEST_F(AsioInterface, WorkedExamples)
{
    BringAsio();
    AsioClient *c = Client(false);
    ULONG table[11] = {};
    EXPECT_EQ(c->Ioctl(asio::kGetLatencyTable, nullptr, 0, table, 40).status, STATUS_BUFFER_TOO_SMALL);
    auto r = c->Ioctl(asio::kGetLatencyTable, nullptr, 0, table, 44);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 44u);
    EXPECT_EQ(std::vector<ULONG>(table, table + 11), (std::vector<ULONG>{4, 9, 2, 4, 6, 8, 10, 20, 30, 40, 50}));

    std::vector<ULONG> v;
    ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 48000).status, STATUS_SUCCESS);
    ASSERT_EQ(c->GetUlongs(asio::kGetBufferFrames, &v, 2).status, STATUS_SUCCESS);
    EXPECT_EQ(v, (std::vector<ULONG>{480, 960}));
    ASSERT_EQ(c->GetUlongs(asio::kGetBufferSizeRange, &v, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(v, (std::vector<ULONG>{96, 2400, 480, 1}));
    EXPECT_EQ(c->SetUlong(asio::kSetSampleRate, 2822400).status, STATUS_INVALID_PARAMETER);

    ASSERT_EQ(c->SetUlong(asio::kCheckMode, 1).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 5644800).status, STATUS_SUCCESS);
    ULONG index = 0;
    ULONG frames[2] = {};
    ASSERT_EQ(c->Ioctl(asio::kSetLatency, &index, 4, frames, 8).status, STATUS_SUCCESS);
    EXPECT_EQ(frames[0], 11264u);
    EXPECT_EQ(frames[1], 22528u);
    ASSERT_EQ(c->GetUlongs(asio::kGetBufferSizeRange, &v, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(v, (std::vector<ULONG>{22528, 281600, 22528, 128}));
    // A DSD rate the endpoints do not carry.
    EXPECT_EQ(c->SetUlong(asio::kCheckSampleRate, 2822400 * 8).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c->SetUlong(asio::kCheckSampleRate, 2822400).status, STATUS_SUCCESS);
    EXPECT_EQ(c->SetUlong(asio::kCheckMode, 2).status, STATUS_UNSUCCESSFUL);

    HANDLE e = c->CreateEvent();
    EXPECT_EQ(c->SendHandle(asio::kSetNotifyEvent, e).status, STATUS_SUCCESS);
    EXPECT_EQ(c->SendHandle(asio::kSetNotifyEvent, e).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(c->Ioctl(asio::kClearNotifyEvent, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(c->Ioctl(asio::kClearNotifyEvent, nullptr, 0, nullptr, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(c->SendHandle(asio::kSetNotifyEvent, e).status, STATUS_SUCCESS);
    // A handle the process does not have.
    AsioClient *other = Client(true);
    EXPECT_NE(other->SendHandle(asio::kSetNotifyEvent, e).status, STATUS_SUCCESS);
}

// Channel counts and names: only the ASIO endpoints count (the render engine
// is not one here), each by its largest PCM format; the channel's name is the
// engine's name and its number within the endpoint; the type follows the
// caller's mode; a channel past the last endpoint leaves the record alone.
TEST_F(AsioInterface, ChannelCountsAndInfo)
{
    BringAsio();
    AsioClient *c = Client(false);
    std::vector<ULONG> v;
    ASSERT_EQ(c->GetUlongs(asio::kGetChannelCounts, &v, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(v, (std::vector<ULONG>{2, 0, 10, 0}));
    // The length must be exactly 16.
    std::vector<ULONG> five(5, 0xAB);
    auto r = c->Ioctl(asio::kGetChannelCounts, nullptr, 0, five.data(), 20);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);

    struct Case
    {
        ULONG mode;
        LONG channel;
        const char *name; // nullptr: beyond the endpoints
        LONG type;
    };
    const Case cases[] = {
        {0, 0, "Cap_00 ch", 16}, {0, 1, "Cap_01 ch", 16},   {0, 5, "Multi_03 ch", 16}, {0, 9, "Multi_07 ch", 16},
        {0, 10, nullptr, 0},     {1, 3, "Multi_01 ch", 33}, {1, 4, nullptr, 0},
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(k.channel);
        ASSERT_EQ(c->SetUlong(asio::kSetMode, k.mode).status, STATUS_SUCCESS);
        ChannelInfo info;
        memset(&info, 0x5A, sizeof info);
        info.channel = k.channel;
        info.isInput = 1;
        r = c->Ioctl(asio::kGetChannelInfo, &info, sizeof info, &info, sizeof info);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 52u);
        EXPECT_EQ(info.channelGroup, 0);
        if (k.name)
        {
            EXPECT_STREQ(info.name, k.name);
            EXPECT_EQ(info.type, k.type);
            EXPECT_EQ(info.isActive, 0);
        }
        else
        {
            EXPECT_EQ(info.type, 0x5A5A5A5A);
            EXPECT_EQ((uint8_t)info.name[0], 0x5A);
        }
    }
    // Output channels: none of the device's endpoints is an ASIO render endpoint.
    ChannelInfo out{};
    r = c->Ioctl(asio::kGetChannelInfo, &out, sizeof out, &out, sizeof out);
    EXPECT_EQ(out.name[0], 0);
}

// Sample types: the intersection over the ASIO endpoints in the fixed order;
// a short buffer is told the length it needs and gets nothing written.
TEST_F(AsioInterface, SampleTypesIntersectAndShortBuffersAreRefused)
{
    BringAsio();
    AsioClient *c = Client(true);
    // Both endpoints offer 16-bit; only the 8-channel one 32/24.
    ULONG in = 0;
    auto r = c->Ioctl(asio::kGetSampleTypes, &in, 4, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.information, 12u);
    std::vector<ULONG> v(4, 0xEEEEEEEE);
    r = c->Ioctl(asio::kGetSampleTypes, nullptr, 0, v.data(), 8);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(v[2], 0xEEEEEEEEu);
    r = c->Ioctl(asio::kGetSampleTypes, nullptr, 0, v.data(), 16);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 12u);
    EXPECT_EQ(std::vector<ULONG>(v.begin(), v.begin() + 3), (std::vector<ULONG>{16, 1, 16}));
}

// Device names: a product string with trailing blanks, no product string,
// and a descriptor whose bLength claims more than the device sent.
TEST_F(AsioInterface, DeviceName)
{
    struct Case
    {
        const char *what;
        std::function<void(testbed::DeviceDefinition &)> edit;
        std::string expected;
    };
    const Case cases[] = {
        {"blanks", [](testbed::DeviceDefinition &d) { d.strings[d.descriptors.device[15]] = u"Nine Char   "; },
         "Nine Char"},
        {"none", [](testbed::DeviceDefinition &d) { d.descriptors.device[15] = 0; }, "Orvath USB ASIO Device"},
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(k.what);
        testbed::DeviceDefinition def = testbed::Uac2StreamDefinition(Speed::Full);
        k.edit(def);
        BringAsio(def);
        AsioClient *c = Client(false);
        ULONG in = 0;
        auto r = c->Ioctl(asio::kGetDeviceName, &in, 4, nullptr, 0);
        EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(r.information, k.expected.size() + 1);
        char name[64];
        memset(name, 0x5A, sizeof name);
        r = c->Ioctl(asio::kGetDeviceName, nullptr, 0, name, sizeof name);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, k.expected.size() + 1);
        EXPECT_EQ(std::string(name), k.expected);
        // Four bytes: the product string refuses, the default name is cut.
        memset(name, 0x5A, sizeof name);
        r = c->Ioctl(asio::kGetDeviceName, nullptr, 0, name, 4);
        if (k.expected[0] == 'N')
            EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
        else
        {
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.information, 4u);
            EXPECT_EQ(std::string(name), "Orv");
        }
        asioClients.clear();
        ReleaseStreams();
        EXPECT_EQ(session->Close(), 0u);
        session.reset();
    }
}

// Settings reach every open client through its own event, once per change
// and not on queries; each goes to the registry; a new client starts from the
// device's settings.
TEST_F(AsioInterface, SettingsSignalEveryClientAndPersist)
{
    BringAsio();
    AsioClient *a = Client(false);
    AsioClient *b = Client(true);
    HANDLE ea = a->CreateEvent(SynchronizationEvent);
    HANDLE eb = b->CreateEvent(SynchronizationEvent);
    ASSERT_EQ(a->SendHandle(asio::kSetNotifyEvent, ea).status, STATUS_SUCCESS);
    ASSERT_EQ(b->SendHandle(asio::kSetNotifyEvent, eb).status, STATUS_SUCCESS);
    auto signalled = [](AsioClient *c, HANDLE e) { return c->Wait(e, 0) == STATUS_SUCCESS; };

    struct Change
    {
        ULONG code;
        ULONG value;
        const char16_t *name;
    };
    const Change changes[] = {
        {asio::kSetSampleType, 27, u"ASIOMLDataBitDepth"},
        {asio::kSetLatency, 7, u"ASIOMLDataLatency"},
        {asio::kSetLatency, 12, u"ASIOMLDataLatency"},
    };
    int n = 0;
    for (const Change &k : changes)
    {
        AsioClient *by = n++ % 2 ? b : a;
        ASSERT_EQ(by->SetUlong(k.code, k.value).status, STATUS_SUCCESS);
        EXPECT_EQ(Stored(k.name), k.value);
        EXPECT_TRUE(signalled(a, ea));
        EXPECT_TRUE(signalled(b, eb));
        EXPECT_FALSE(signalled(a, ea));
        EXPECT_FALSE(signalled(b, eb));
    }
    // Queries and an unmapped client's rate change signal nobody.
    std::vector<ULONG> v;
    ASSERT_EQ(a->GetUlongs(asio::kGetBufferFrames, &v, 2).status, STATUS_SUCCESS);
    EXPECT_EQ(v[0], 48u * 50); // index 12 sizes as the last entry
    ASSERT_EQ(b->SetUlong(asio::kSetSampleRate, 96000).status, STATUS_SUCCESS);
    EXPECT_EQ(Stored(u"ASIOMLSampleRate"), 96000u);
    EXPECT_FALSE(signalled(a, ea));
    EXPECT_FALSE(signalled(b, eb));
    ULONG types[8] = {};
    ASSERT_EQ(a->Ioctl(asio::kGetSampleTypes, nullptr, 0, types, sizeof types).status, STATUS_SUCCESS);
    EXPECT_EQ(types[0], 27u);

    // A new client takes the device's rate and latency.
    AsioClient *c = Client(false);
    ASSERT_EQ(c->GetUlongs(asio::kGetBufferFrames, &v, 2).status, STATUS_SUCCESS);
    EXPECT_EQ(v, (std::vector<ULONG>{96 * 50, 96 * 100}));
    ULONG table[11] = {};
    ASSERT_EQ(c->Ioctl(asio::kGetLatencyTable, nullptr, 0, table, 44).status, STATUS_SUCCESS);
    EXPECT_EQ(table[0], 12u);
    // Closing a client with an event releases it; the other keeps working.
    a->Close();
    ASSERT_EQ(b->SetUlong(asio::kSetLatency, 3).status, STATUS_SUCCESS);
    EXPECT_TRUE(signalled(b, eb));
}
// Formats and settings that would divide by zero or overflow: a one-channel
// or zero-bit DSD format matches no rate, a rate under 1 kHz cannot be
// mapped, a sample type without a frame layout cannot be mapped, and a long
// engine name is cut to the channel name's field.
TEST_F(AsioInterface, HostileFormatsAndSettingsAreRefusedCleanly)
{
    Bring(testbed::Uac2StreamDefinition(Speed::Full));
    WAVEFORMATEXTENSIBLE zeroBits = DsdFormat(2, 44100);
    zeroBits.Format.wBitsPerSample = 0;
    CUac2CaptureStream *k = Uac2Capture({{PcmFormat(2, 48000, 16), 1},
                                         {PcmFormat(2, 500, 16), 1},
                                         {DsdFormat(1, 44100), 1},
                                         {zeroBits, 1},
                                         {DsdFormat(2, 88200), 1}});
    CAudioHal *family = static_cast<CAudioHal *>(UsbDevice()->GetFamilyObject());
    ASSERT_EQ(family->AddStreamEngine(k), STATUS_SUCCESS);
    std::u16string longName(49, u'x');
    ASSERT_EQ(k->SetName(reinterpret_cast<PCWSTR>(longName.c_str())), STATUS_SUCCESS);
    AsioClient *c = Client(false);

    ChannelInfo info{};
    info.isInput = 1;
    ASSERT_EQ(c->Ioctl(asio::kGetChannelInfo, &info, sizeof info, &info, sizeof info).status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(info.name), std::string(31, 'x'));

    ASSERT_EQ(c->SetUlong(asio::kSetMode, 1).status, STATUS_SUCCESS); // by the format of 5644800 Hz
    for (ULONG rate : {2822400u, 11289600u, 0u})
        EXPECT_EQ(c->SetUlong(asio::kCheckSampleRate, rate).status, STATUS_UNSUCCESSFUL) << rate;
    EXPECT_EQ(c->SetUlong(asio::kCheckSampleRate, 5644800).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SetUlong(asio::kSetMode, 0).status, STATUS_SUCCESS);

    std::vector<ULONG64> a;
    ASSERT_EQ(c->SetUlong(asio::kSetSampleType, 19).status, STATUS_SUCCESS);
    EXPECT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &a).status, STATUS_INVALID_PARAMETER);
    ASSERT_EQ(c->SetUlong(asio::kSetSampleType, 16).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 500).status, STATUS_SUCCESS);
    EXPECT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &a).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(standin::UserViews(c->Process()).empty());
    // Buffer frames 0 run as the shortest shape.
    ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 48000).status, STATUS_SUCCESS);
    c->Close();
    c = Client(false);
    ASSERT_EQ(c->MapBuffers(0, {{1, 0}}, 1, &a).status, STATUS_SUCCESS);
    asio::SharedBufferHeader h{};
    ASSERT_TRUE(c->ReadHeader(a[0], &h));
    EXPECT_EQ(h.ringBytes, 7680u);
}
// Map over two capture endpoints: channel numbering per direction in engine
// order, activation by the entries, and the signal on the last active
// capture endpoint; the output holds one address per ASIO endpoint.
TEST_F(AsioInterface, MapNumbersChannelsAndChoosesTheSignalEndpoint)
{
    BringAsio();
    struct Case
    {
        std::vector<AsioClient::MapEntry> entries;
        ULONG active[2], signal[2];
    };
    const Case cases[] = {
        {{{1, 0}, {1, 5}}, {1, 1}, {0, 1}},
        {{{1, 1}}, {1, 0}, {1, 0}},
        {{{1, 9}, {0, 0}}, {0, 1}, {0, 1}},
        {{{1, 10}, {0, 3}}, {0, 0}, {0, 0}},
    };
    for (bool is32 : {false, true})
        for (const Case &k : cases)
        {
            SCOPED_TRACE(testing::Message() << is32 << " " << k.entries.size() << " " << k.entries[0].channel);
            AsioClient *c = Client(is32);
            std::vector<ULONG64> a;
            auto r = c->MapBuffers(480, k.entries, 2, &a);
            if (!k.active[0] && !k.active[1])
            {
                // Nothing to stream: nothing stays mapped.
                EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
                EXPECT_TRUE(standin::UserViews(c->Process()).empty());
                c->Close();
                continue;
            }
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.information, is32 ? 8u : 16u);
            ASSERT_EQ(a.size(), 2u);
            const ULONG channels[2] = {2, 8}, first[2] = {0, 2};
            for (int i = 0; i < 2; ++i)
            {
                asio::SharedBufferHeader h{};
                ASSERT_TRUE(c->ReadHeader(a[i], &h));
                EXPECT_EQ(h.direction, 1u);
                EXPECT_EQ(h.channels, channels[i]);
                EXPECT_EQ(h.firstChannel, first[i]);
                EXPECT_EQ(h.ringBytes, 48000u * 2 * channels[i] * 40 / 1000);
                EXPECT_EQ(h.active, k.active[i]) << i;
                EXPECT_EQ(h.signal, k.signal[i]) << i;
            }
            c->Close();
            EXPECT_TRUE(standin::UserViews(c->Process()).empty());
        }
}
// A product string whose bLength disagrees with the bytes sent: the name is
// bounded by what arrived; a bLength under 2 is an empty name.
TEST_F(AsioInterface, DeviceNameBoundedByTheBytesReceived)
{
    struct Case
    {
        testbed::Bytes reply;
        std::string expected;
    };
    const Case cases[] = {
        {{0xFF, 0x03, 'A', 0, 'B', 0, 'C', 0}, "ABC"}, // claims 255 bytes, sends 8
        {{0x06, 0x03, 'A', 0, 'B', 0, 'C', 0}, "AB"},  // claims 6 of the 8
        {{0x01, 0x03, 'A', 0}, ""},
        {{0x00}, ""},
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(k.expected);
        BringAsio();
        testbed::RequestRule rule;
        rule.bmRequestType = 0x80;
        rule.bRequest = 6;
        rule.wValue = 0x0302;
        rule.action = testbed::RequestRule::Action::Reply;
        rule.data = k.reply;
        device->AddRuleFirst(rule);
        AsioClient *c = Client(true);
        char name[300];
        memset(name, 0x5A, sizeof name);
        auto r = c->Ioctl(asio::kGetDeviceName, nullptr, 0, name, sizeof name);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, k.expected.size() + 1);
        EXPECT_EQ(std::string(name), k.expected);
        asioClients.clear();
        ReleaseStreams();
        EXPECT_EQ(session->Close(), 0u);
        session.reset();
    }
}
// An ASIO endpoint with no format of the owner's mode has no channels to
// stream: map skips it (its address stays 0) and maps the others.
TEST_F(AsioInterface, MapSkipsAnEndpointWithoutChannelsInTheMode)
{
    Bring(testbed::Uac2StreamDefinition(Speed::Full));
    CUac2CaptureStream *dsdOnly = Uac2Capture({{DsdFormat(2, 44100), 1}});
    CUac2CaptureStream *pcm = Uac2Capture({{PcmFormat(2, 48000, 16), 1}});
    CAudioHal *family = static_cast<CAudioHal *>(UsbDevice()->GetFamilyObject());
    ASSERT_EQ(family->AddStreamEngine(dsdOnly), STATUS_SUCCESS);
    ASSERT_EQ(family->AddStreamEngine(pcm), STATUS_SUCCESS);
    AsioClient *c = Client(false);
    std::vector<ULONG64> a;
    ASSERT_EQ(c->MapBuffers(480, {{1, 0}, {1, 1}}, 2, &a).status, STATUS_SUCCESS);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], 0u);
    asio::SharedBufferHeader h{};
    ASSERT_TRUE(c->ReadHeader(a[1], &h));
    EXPECT_EQ(h.firstChannel, 0u);
    EXPECT_EQ(h.active, 1u);
    EXPECT_EQ(h.signal, 1u);
    EXPECT_EQ(standin::UserViews(c->Process()).size(), 1u);
}

// An endpoint with one-bit data in 64-bit containers at 2822400 Hz and in
// 4-byte subslots at 5644800 Hz (frame rate 176400): the shared buffers carry
// only the first, so the rate checks offer only 2822400 Hz, which maps; an
// endpoint with 4-byte subslots alone is offered no DSD at all.
TEST_F(AsioInterface, DsdChecksOfferOnlyWhatTheMapStreams)
{
    Bring(testbed::Uac2StreamDefinition(Speed::Full));
    WAVEFORMATEXTENSIBLE subslots = PcmFormat(2, 176400, 32);
    subslots.SubFormat = KSDATAFORMAT_SUBTYPE_DSD;
    CUac2CaptureStream *mixed = Uac2Capture({{PcmFormat(2, 48000, 16), 1}, {DsdFormat(2, 44100), 1}, {subslots, 1}});
    CAudioHal *family = static_cast<CAudioHal *>(UsbDevice()->GetFamilyObject());
    ASSERT_EQ(family->AddStreamEngine(mixed), STATUS_SUCCESS);
    AsioClient *c = Client(false);
    ASSERT_EQ(c->SetUlong(asio::kSetMode, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(c->SetUlong(asio::kCheckSampleRate, 2822400).status, STATUS_SUCCESS);
    EXPECT_EQ(c->SetUlong(asio::kCheckSampleRate, 5644800).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c->SetUlong(asio::kSetSampleRate, 5644800).status, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 2822400).status, STATUS_SUCCESS);
    std::vector<ULONG64> a;
    EXPECT_EQ(c->MapBuffers(440, {{1, 0}, {1, 1}}, 1, &a).status, STATUS_SUCCESS);
    EXPECT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
    c->Close();
    asioClients.clear();
    ReleaseStreams();
    EXPECT_EQ(session->Close(), 0u);
    session.reset();

    Bring(testbed::Uac2StreamDefinition(Speed::Full));
    CUac2CaptureStream *only = Uac2Capture({{PcmFormat(2, 48000, 16), 1}, {subslots, 1}});
    family = static_cast<CAudioHal *>(UsbDevice()->GetFamilyObject());
    ASSERT_EQ(family->AddStreamEngine(only), STATUS_SUCCESS);
    c = Client(false);
    EXPECT_EQ(c->SetUlong(asio::kCheckMode, 1).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c->SetUlong(asio::kSetMode, 1).status, STATUS_UNSUCCESSFUL);
}
} // namespace
