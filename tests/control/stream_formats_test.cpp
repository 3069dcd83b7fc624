// The format lists of the AudioStreaming parse: UAC1 rates (discrete lists,
// continuous ranges mapped onto the standard rates), Type III records,
// channel masks by count and direction; UAC2 rates from the clock, raw
// one-bit data probed rate by rate, Type III bits. Every expected record is
// written here from the descriptors the case builds.
#include "stream_parse_fixture.h"

namespace ctltest
{
namespace
{
constexpr ULONG kStd[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};

// The standard rates from index a to b inclusive.
std::vector<ULONG> StdRates(size_t a, size_t b)
{
    return std::vector<ULONG>(kStd + a, kStd + b + 1);
}

// One alternate setting of a UAC1 streaming interface: AS_GENERAL, then the
// format-type descriptor `format` adds, then the data endpoint.
struct Uac1Alt
{
    uint16_t tag;
    std::function<void(ConfigBuilder &)> format;
};

struct Uac1FormatCase
{
    const char *name;
    uint8_t terminal; // 1: render, 6: capture
    std::vector<Uac1Alt> alts;
    NTSTATUS status;
    std::vector<Rec> records;
};

void Uac1Interface(ConfigBuilder &b, uint8_t terminal, const std::vector<Uac1Alt> &alts)
{
    uint8_t number = terminal == 1 ? 1 : 2;
    uint8_t endpoint = terminal == 1 ? 0x01 : 0x82;
    b.AudioStreaming(number, 0);
    for (size_t i = 0; i < alts.size(); ++i)
    {
        b.AudioStreaming(number, (uint8_t)(i + 1)).AsGeneralUac1(terminal, alts[i].tag);
        alts[i].format(b);
        // Room for the largest packet of every case (8 channels at 48 kHz, 2 at 96 kHz).
        b.Endpoint(endpoint, terminal == 1 ? 0x09 : 0x05, 1023, 1).CsEndpoint(0x01);
    }
}

std::function<void(ConfigBuilder &)> Fmt(uint8_t channels, uint8_t size, uint8_t bits, std::vector<uint32_t> rates,
                                         bool continuous = false, uint8_t type = 1)
{
    return [=](ConfigBuilder &b) { b.FormatUac1(channels, size, bits, rates, continuous, type); };
}

class StreamFormats : public StreamParseFixture
{
};

TEST_F(StreamFormats, Uac1RateTablesAndMasks)
{
    const std::vector<Uac1FormatCase> cases = {
        {"two settings, discrete 44.1 and 48 kHz",
         1,
         {{1, Fmt(2, 2, 16, {44100, 48000})}, {1, Fmt(2, 3, 24, {44100, 48000})}},
         STATUS_SUCCESS,
         RecordsFor(1, 2, 2, 16, {44100, 48000}, 0x3) + RecordsFor(2, 2, 3, 24, {44100, 48000}, 0x3)},
        {"discrete list kept in its order",
         1,
         {{1, Fmt(2, 2, 16, {96000, 8000, 22050})}},
         STATUS_SUCCESS,
         RecordsFor(1, 2, 2, 16, {96000, 8000, 22050}, 0x3)},
        {"capture mono 8-48 kHz range, then the list again without a mask",
         6,
         {{1, Fmt(1, 2, 16, {8000, 48000}, true)}},
         STATUS_SUCCESS,
         RecordsFor(1, 1, 2, 16, StdRates(0, 6), 0x4) + RecordsFor(1, 1, 2, 16, StdRates(0, 6), 0)},
        {"range 8000-47000 rounds up to 48000",
         1,
         {{1, Fmt(2, 2, 16, {8000, 47000}, true)}},
         STATUS_SUCCESS,
         RecordsFor(1, 2, 2, 16, StdRates(0, 6), 0x3)},
        {"range 44100-96000",
         1,
         {{1, Fmt(2, 2, 16, {44100, 96000}, true)}},
         STATUS_SUCCESS,
         RecordsFor(1, 2, 2, 16, StdRates(5, 8), 0x3)},
        {"range between two standard rates gives the one above",
         1,
         {{1, Fmt(2, 2, 16, {12000, 15000}, true)}},
         STATUS_SUCCESS,
         RecordsFor(1, 2, 2, 16, {16000}, 0x3)},
        {"range 44100-192000 refused", 1, {{1, Fmt(2, 2, 16, {44100, 192000}, true)}}, STATUS_INVALID_PARAMETER, {}},
        {"range with its lower bound above 96000 refused",
         1,
         {{1, Fmt(2, 2, 16, {100000, 8000}, true)}},
         STATUS_INVALID_PARAMETER,
         {}},
        {"upper bound below the lower",
         1,
         {{1, Fmt(2, 2, 16, {48000, 8000}, true)}},
         STATUS_SUCCESS,
         RecordsFor(1, 2, 2, 16, StdRates(0, 6), 0x3)},
        {"Type III 0x2001: AC-3 then WMA Pro per rate",
         1,
         {{0x2001, Fmt(2, 2, 16, {48000}, false, 3)}},
         STATUS_SUCCESS,
         RecordsFor(1, 2, 2, 16, {48000}, 0x3, {"AC3", "WMAPRO"})},
        {"Type III tag 0x0001",
         1,
         {{0x0001, Fmt(2, 2, 16, {44100, 48000}, false, 3)}},
         STATUS_SUCCESS,
         RecordsFor(1, 2, 2, 16, {44100, 48000}, 0x3, {"AC3", "WMAPRO"})},
        {"Type III of another tag refused", 1, {{0x0002, Fmt(2, 2, 16, {48000}, false, 3)}}, STATUS_UNSUCCESSFUL, {}},
        {"Type I whatever its tag",
         1,
         {{0x0002, Fmt(2, 2, 16, {48000})}},
         STATUS_SUCCESS,
         RecordsFor(1, 2, 2, 16, {48000}, 0x3)},
        {"render 1, 3, 4, 6, 8 channels",
         1,
         {{1, Fmt(1, 2, 16, {48000})},
          {1, Fmt(3, 2, 16, {48000})},
          {1, Fmt(4, 2, 16, {48000})},
          {1, Fmt(6, 2, 16, {48000})},
          {1, Fmt(8, 2, 16, {48000})}},
         STATUS_SUCCESS,
         RecordsFor(1, 1, 2, 16, {48000}, 0x4) + RecordsFor(2, 3, 2, 16, {48000}, 0) +
             RecordsFor(3, 4, 2, 16, {48000}, 0x33) + RecordsFor(4, 6, 2, 16, {48000}, 0x3F) +
             RecordsFor(5, 8, 2, 16, {48000}, 0x63F)},
        {"capture 2, 3, 4, 6 channels: below four listed twice",
         6,
         {{1, Fmt(2, 2, 16, {48000})},
          {1, Fmt(3, 2, 16, {48000})},
          {1, Fmt(4, 2, 16, {48000})},
          {1, Fmt(6, 2, 16, {48000})}},
         STATUS_SUCCESS,
         RecordsFor(1, 2, 2, 16, {48000}, 0x3) + RecordsFor(1, 2, 2, 16, {48000}, 0) +
             RecordsFor(2, 3, 2, 16, {48000}, 0) + RecordsFor(2, 3, 2, 16, {48000}, 0) +
             RecordsFor(3, 4, 2, 16, {48000}, 0) + RecordsFor(4, 6, 2, 16, {48000}, 0)},
        // Records that describe no data are left out, the rest stays.
        {"0 channels, size 0, rate 0",
         1,
         {{1, Fmt(0, 2, 16, {48000})}, {1, Fmt(2, 0, 16, {48000})}, {1, Fmt(2, 2, 16, {0, 44100, 0})}},
         STATUS_SUCCESS,
         RecordsFor(3, 2, 2, 16, {44100}, 0x3)},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        Plug(std::make_shared<testbed::VirtualDevice>(
            Uac1StreamSpec(PlainUac1Graph, [&](ConfigBuilder &b) { Uac1Interface(b, c.terminal, c.alts); })));
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        EXPECT_EQ(ParseStreams(1), c.status);
        auto engines = Engines();
        // The engine was made before its formats were read, and stays.
        ASSERT_EQ(engines.size(), 1u);
        EXPECT_EQ(engines[0]->GetDirection(),
                  c.terminal == 1 ? (ULONG)STREAM_DIRECTION_RENDER : (ULONG)STREAM_DIRECTION_CAPTURE);
        EXPECT_EQ(engines[0]->GetInterfaceNumber(), c.terminal == 1 ? 1u : 2u);
        if (NT_SUCCESS(c.status))
            EXPECT_EQ(Records(engines[0]), c.records);
        TearDown();
        port.reset();
    }
}

// An interface whose first descriptor is already a setting with formats
// (no zero-bandwidth setting 0): its records belong to that setting.
TEST_F(StreamFormats, FirstSettingIsTheFirstInterfaceDescriptors)
{
    Plug(std::make_shared<testbed::VirtualDevice>(Uac1StreamSpec(PlainUac1Graph, [](ConfigBuilder &b) {
        b.AudioStreaming(1, 3).AsGeneralUac1(1).FormatUac1(2, 2, 16, {48000});
        b.AudioStreaming(1, 4).AsGeneralUac1(1).FormatUac1(2, 3, 24, {48000});
    })));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ASSERT_EQ(ParseStreams(1), STATUS_SUCCESS);
    ASSERT_EQ(Engines().size(), 1u);
    EXPECT_EQ(Records(Engines()[0]), RecordsFor(3, 2, 2, 16, {48000}, 0x3) + RecordsFor(4, 2, 3, 24, {48000}, 0x3));
}

// The UAC2 profile with streaming interfaces: the playback rates are clock
// 11's, the recording rates clock 10's; masks are the channel
// configurations; sizes come from the format-type descriptors.
TEST_F(StreamFormats, Uac2RatesFromTheClock)
{
    PlugProfile("uac2-rich-streams");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    device->ClearLog();
    ASSERT_EQ(ParseStreams(2), STATUS_SUCCESS);
    // The PCM lists of the programmable clock 11 ask nothing of the device;
    // the recording's internal fixed clock 10 is asked the one rate it runs
    // at (GET_CUR of its frequency), once for its one setting.
    auto requests = AcRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].setup.bmRequestType, 0xA1);
    EXPECT_EQ(requests[0].setup.bRequest, 0x01);
    EXPECT_EQ(requests[0].setup.wValue, 0x0100);
    EXPECT_EQ(requests[0].setup.wIndex, 10 << 8);
    auto engines = Engines();
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(engines[0]->GetDirection(), (ULONG)STREAM_DIRECTION_RENDER);
    EXPECT_EQ(engines[0]->GetInterfaceNumber(), 1u);
    EXPECT_EQ(Records(engines[0]), RecordsFor(1, 2, 2, 16, {44100, 48000, 96000}, 0x3) +
                                       RecordsFor(2, 2, 3, 24, {44100, 48000, 96000}, 0x3));
    EXPECT_EQ(engines[1]->GetDirection(), (ULONG)STREAM_DIRECTION_CAPTURE);
    EXPECT_EQ(engines[1]->GetInterfaceNumber(), 2u);
    EXPECT_EQ(Records(engines[1]), RecordsFor(1, 1, 2, 16, {48000}, 0x4));
}

// A UAC2 device with one playback interface on terminal 1 (clock 10 with
// `rates`) whose setting 1 has the given AS_GENERAL format type and bmFormats.
testbed::DeviceDefinition Uac2FormatSpec(uint8_t formatType, uint32_t bmFormats, std::vector<uint32_t> rates,
                                         uint8_t channels = 2, uint8_t subslot = 4, uint8_t bits = 32)
{
    auto def = Uac2AcSpec([&](ConfigBuilder &b) {
        b.ClockSource(10, 0x03, 0x07)
            .InputTerminal(1, 0x0101, channels, 10, 0x3)
            .OutputTerminal(3, 0x0301, 1, 10)
            .AudioStreaming(1, 0)
            .AudioStreaming(1, 1)
            .AsGeneralUac2(1, channels, bmFormats, 0x3, formatType)
            .FormatUac2(subslot, bits, formatType)
            .Endpoint(0x01, 0x05, 1024, 1)
            .CsEndpoint();
    });
    auto old = def.behaviour;
    def.behaviour = [old, rates](testbed::VirtualDevice &d) {
        old(d);
        d.SetClockRates(10, rates);
    };
    return def;
}

TEST_F(StreamFormats, Uac2FormatBits)
{
    struct Case
    {
        const char *name;
        uint8_t type;
        uint32_t formats;
        std::vector<std::string> subs;
    };
    const std::vector<Case> cases = {
        {"PCM", 1, 0x00000001, {"PCM"}},
        {"PCM and raw data: PCM only", 1, 0x80000001, {"PCM"}},
        {"Type I without PCM or raw data", 1, 0x00000002, {}},
        {"Type III bit 0", 3, 0x00000001, {"AC3"}},
        {"Type III bit 12", 3, 0x00001000, {"WMAPRO"}},
        {"Type III bits 0 and 12", 3, 0x00001001, {"AC3", "WMAPRO"}},
        {"Type III other bits", 3, 0x00000002, {}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        Plug(std::make_shared<testbed::VirtualDevice>(Uac2FormatSpec(c.type, c.formats, {44100, 48000})));
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        device->ClearLog();
        EXPECT_EQ(ParseStreams(2), STATUS_SUCCESS);
        auto engines = Engines();
        ASSERT_EQ(engines.size(), 1u);
        EXPECT_EQ(Records(engines[0]), RecordsFor(1, 2, 4, 32, {44100, 48000}, 0x3, c.subs));
        // Only raw data makes the parse talk to the device.
        EXPECT_TRUE(AcRequests().empty());
        TearDown();
        port.reset();
    }
}

// A stream whose alternate settings are valid as the interface reports them:
// GET CUR VALID_ALT_SETTINGS (wValue 0x0200) on the interface, 5 bytes
// {bControlSize, bitmap}; a setting is valid when the reply covers its bit
// and the bit is set.
class CProbingStream : public CUsbIsoStream
{
  public:
    explicit CProbingStream(ULONG ulInterface) : CUsbIsoStream(NULL, ulInterface, 0)
    {
    }
    BOOLEAN IsAltSettingValid(UCHAR ucAltSetting) override
    {
        IUsbDeviceIo *io = QueryDeviceIo();
        if (!io)
            return FALSE;
        UCHAR reply[5] = {};
        URB urb = {};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE,
                              (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_IN,
                              0, 0x01, 0x0200, (USHORT)m_ulInterfaceNumber, reply, NULL, sizeof(reply), NULL);
        NTSTATUS status = io->SubmitUrbSync(&urb);
        io->Release();
        ULONG received = urb.UrbControlVendorClassRequest.TransferBufferLength;
        if (!NT_SUCCESS(status) || received < 1)
            return FALSE;
        ULONG byte = 1 + ucAltSetting / 8;
        return ucAltSetting < 8u * reply[0] && byte < received && (reply[byte] >> (ucAltSetting % 8) & 1);
    }
};

// Raw one-bit data: each clock rate is set on the clock, and only when the
// clock takes it is the interface asked whether the setting is valid; a DSD
// record exists exactly for the rates both accept.
TEST_F(StreamFormats, Uac2RawDataProbedRateByRate)
{
    const std::vector<uint32_t> rates = {44100, 48000, 88200, 96000, 176400};
    Plug(std::make_shared<testbed::VirtualDevice>(Uac2FormatSpec(1, 0x80000000, rates, 2, 4, 32)));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // The clock refuses 48000 (the second rate set), the interface reports
    // setting 1 invalid at 88200 and at 176400 with a reply too short for it.
    RequestRule refuse;
    refuse.bmRequestType = 0x21;
    refuse.bRequest = 0x01;
    refuse.wValue = 0x0100;
    refuse.wIndex = 0x0A00;
    refuse.skip = 1;
    refuse.times = 1;
    refuse.action = RequestRule::Action::Stall;
    device->AddRuleFirst(refuse);
    device->SetValidAltSettings(1, 88200, {1, 0x01});
    device->SetValidAltSettings(1, 176400, {0});

    auto *stream = new (NonPagedPool, USBS_POOL_TAG) CProbingStream(1);
    ASSERT_NE(stream, nullptr);
    stream->AddRef();
    ASSERT_EQ(stream->StartEngine(STREAM_DIRECTION_RENDER, hal), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE base = {};
    base.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    base.Format.nChannels = 2;
    base.Format.wBitsPerSample = 32;
    base.Format.nBlockAlign = 8;
    base.Format.cbSize = 22;
    base.Samples.wValidBitsPerSample = 32;
    base.dwChannelMask = 0x3;
    device->ClearLog();
    // The clock node of clock 10: the last node of its entity.
    ULONG clockNode = 0;
    ASSERT_EQ(CUacEntity::FromUnit(Entity(10))->GetLastNodeId(&clockNode), STATUS_SUCCESS);
    EXPECT_EQ(BuildUac2FormatList(Family(), stream, clockNode, 1, 0x80000000, 1, &base), STATUS_SUCCESS);
    EXPECT_EQ(Records(stream), RecordsFor(1, 2, 4, 32, {44100, 96000}, 0x3, {"DSD"}));

    auto set = [](uint32_t rate) {
        Bytes b;
        testbed::Put32(b, rate);
        return Wire{0x21, 0x01, 0x0100, 0x0A00, 4, b};
    };
    const Wire valid{0xA1, 0x01, 0x0200, 0x0001, 5, {}};
    EXPECT_EQ(Wires(), (std::vector<Wire>{set(44100), valid, set(48000), set(88200), valid, set(96000), valid,
                                          set(176400), valid}));
    stream->Release();
}
} // namespace
} // namespace ctltest

namespace ctltest
{
namespace
{
// Raw data through the whole walk, each rate's SET_CUR refused alone: the
// refused rate has no record, the others keep theirs, the parse succeeds.
TEST_F(StreamFormats, Uac2RawDataWithEachRateRefusedAlone)
{
    const std::vector<uint32_t> rates = {44100, 48000, 96000};
    for (size_t k = 0; k <= rates.size(); ++k)
    {
        SCOPED_TRACE(k);
        Plug(std::make_shared<testbed::VirtualDevice>(Uac2FormatSpec(1, 0x80000000, rates)));
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        if (k < rates.size())
        {
            RequestRule refuse;
            refuse.bmRequestType = 0x21;
            refuse.bRequest = 0x01;
            refuse.wValue = 0x0100;
            refuse.wIndex = 0x0A00;
            refuse.skip = (int)k;
            refuse.times = 1;
            refuse.action = RequestRule::Action::Stall;
            device->AddRuleFirst(refuse);
        }
        device->ClearLog();
        EXPECT_EQ(ParseStreams(2), STATUS_SUCCESS);
        std::vector<ULONG> kept;
        for (size_t r = 0; r < rates.size(); ++r)
            if (r != k)
                kept.push_back(rates[r]);
        ASSERT_EQ(Engines().size(), 1u);
        EXPECT_EQ(Records(Engines()[0]), RecordsFor(1, 2, 4, 32, kept, 0x3, {"DSD"}));
        // Every rate was tried on the clock, in order.
        std::vector<uint32_t> sets;
        for (auto &w : Wires(10))
            if (w.bmRequestType == 0x21 && w.wValue == 0x0100 && w.out.size() == 4)
                sets.push_back(w.out[0] | w.out[1] << 8 | w.out[2] << 16 | (uint32_t)w.out[3] << 24);
        EXPECT_EQ(sets, rates);
        TearDown();
        port.reset();
    }
}
} // namespace
} // namespace ctltest
