// The ASIO shared buffers through the real path: map, start, stop and unmap
// from a user process of either width, with the device streaming on the
// virtual bus; what the client sees through its views and what the device
// receives.
#include "stream/uac_fixture.h"
#include "testbed/host/asio_client.h"

#include <cstring>
#include <memory>
#include <random>

using host::AsioClient;
namespace asio = host::asio;
using namespace streamtest;

namespace
{
WAVEFORMATEXTENSIBLE DsdFormat(USHORT channels, ULONG frameRate)
{
    WAVEFORMATEXTENSIBLE f = PcmFormat(channels, frameRate, 64);
    f.SubFormat = KSDATAFORMAT_SUBTYPE_DSD;
    return f;
}

class AsioBuffers : public UacFixture
{
  protected:
    CUacIsoStream *asioEngine = nullptr;
    std::vector<std::unique_ptr<AsioClient>> asioClients;

    // Capture: the generic UAC2 device, whose capture endpoint is the ASIO one.
    void BringCapture()
    {
        Bring(testbed::Uac2StreamDefinition(Speed::Full));
        device->SetInSource(testbed::InSource::Ramp);
        CUac2RenderStream *r = Uac2Render({{PcmFormat(2, 48000, 16), 1}});
        CUac2CaptureStream *k =
            Uac2Capture({{PcmFormat(2, 48000, 16), 1}, {PcmFormat(2, 48000, 32), 1}, {DsdFormat(2, 44100), 1}});
        Add(r);
        Add(k);
        asioEngine = k;
    }
    // Render: the same device as product E2B4:3C41 with headphones, whose
    // headphone endpoint is the ASIO one.
    void BringRender()
    {
        testbed::DeviceDefinition def = testbed::Uac2StreamDefinition(Speed::Full);
        auto &d = def.descriptors.device;
        d[8] = 0xB4, d[9] = 0xE2, d[10] = 0x41, d[11] = 0x3C;
        auto &c = def.descriptors.configuration;
        for (size_t i = 0; i + 6 < c.size(); i += c[i] ? c[i] : 1)
            if (c[i + 1] == 0x24 && c[i + 2] == 0x03 && c[i + 3] == 3 && c[i + 4] == 0x01 && c[i + 5] == 0x03)
                c[i + 4] = 0x02; // speaker -> headphones
        Bring(std::move(def));
        CUac2RenderStream *r = Uac2Render({{PcmFormat(2, 48000, 16), 1}});
        // The path's output terminal gives the endpoint its kind.
        for (ULONG i = 0; i < hal->GetNodeCount(); ++i)
        {
            IUacUnit *node = nullptr;
            if (NT_SUCCESS(hal->GetNode(i, &node)) && node && node->GetNodeType() == UacNodeOutputTerminal)
            {
                ASSERT_EQ(AddEngineTerminal(r, node), STATUS_SUCCESS);
                break;
            }
        }
        ASSERT_EQ(r->GetEndpointKind(), (ULONG)EndpointHeadphones);
        Add(r);
        asioEngine = r;
    }
    void Add(CUacIsoStream *s)
    {
        CAudioHal *family = static_cast<CAudioHal *>(UsbDevice()->GetFamilyObject());
        ASSERT_EQ(family->AddStreamEngine(s), STATUS_SUCCESS);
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
    static asio::SharedBufferHeader Header(AsioClient *c, ULONG64 address)
    {
        asio::SharedBufferHeader h{};
        EXPECT_TRUE(c->ReadHeader(address, &h));
        return h;
    }
    static ULONG Owner(AsioClient *c)
    {
        std::vector<ULONG> v;
        EXPECT_EQ(c->GetUlongs(asio::kGetOwnerState, &v, 1).status, STATUS_SUCCESS);
        return v[0];
    }
};

// Map: the ring of 40 ms in the engine format, whole pages of their own,
// header at the page start; output length, second map, another client, start
// without map, second start; unmap and close release everything.
TEST_F(AsioBuffers, MapStartStopUnmapCases)
{
    BringCapture();
    for (bool is32 : {false, true})
    {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        AsioClient *c = Client(is32);
        AsioClient *other = Client(!is32);
        HANDLE e = c->CreateEvent();
        std::vector<ULONG64> a;
        EXPECT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_INVALID_PARAMETER); // nothing mapped
        // One ASIO endpoint: the output must hold exactly one address.
        EXPECT_EQ(c->MapBuffers(480, {{1, 0}}, 2, &a).status, STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(standin::UserViews(c->Process()).empty());
        EXPECT_EQ(Owner(c), 0u);
        // The failed map left the caller owner: the other client cannot map.
        EXPECT_EQ(other->MapBuffers(480, {{1, 0}}, 1, &a).status, STATUS_INVALID_PARAMETER);

        ASSERT_EQ(c->SetUlong(asio::kSetSampleType, 18).status, STATUS_SUCCESS);
        ASSERT_EQ(c->MapBuffers(480, {{1, 1}}, 1, &a).status, STATUS_SUCCESS);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(Owner(other), 1u);
        if (is32)
            EXPECT_LT(a[0], 1ull << 32);
        EXPECT_EQ(a[0] % PAGE_SIZE, 0u);
        asio::SharedBufferHeader h = Header(c, a[0]);
        EXPECT_EQ(h.active, 1u);
        EXPECT_EQ(h.direction, 1u);
        EXPECT_EQ(h.channels, 2u);
        EXPECT_EQ(h.firstChannel, 0u);
        EXPECT_EQ(h.ringBytes, 48000u * 8 * 40 / 1000);
        EXPECT_EQ(h.signal, 1u);
        auto views = standin::UserViews(c->Process());
        ASSERT_EQ(views.size(), 1u);
        EXPECT_EQ(views[0].bytes % PAGE_SIZE, 0u);
        EXPECT_GE(views[0].bytes, 40u + h.ringBytes);
        EXPECT_LT(views[0].bytes, 40u + h.ringBytes + PAGE_SIZE);
        std::vector<ULONG64> b;
        EXPECT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &b).status, STATUS_INVALID_PARAMETER); // mapped already
        EXPECT_EQ(standin::UserViews(c->Process()).size(), 1u);
        EXPECT_TRUE(c->CanAccess(a[0], 40 + h.ringBytes));
        EXPECT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        EXPECT_FALSE(c->CanAccess(a[0], 40));
        EXPECT_EQ(Owner(c), 0u);

        // Type 16 streams on the device's setting; start, a second start, stop.
        ASSERT_EQ(c->SetUlong(asio::kSetSampleType, 16).status, STATUS_SUCCESS);
        ASSERT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &a).status, STATUS_SUCCESS);
        EXPECT_EQ(other->SendHandle(asio::kStart, other->CreateEvent()).status, STATUS_INVALID_PARAMETER);
        ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
        EXPECT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_INVALID_PARAMETER);
        RunFor(50);
        EXPECT_EQ(c->Wait(e, 0), STATUS_SUCCESS);
        EXPECT_EQ(ActiveStreams(), 1);
        EXPECT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_INVALID_PARAMETER);
        RunFor(20);
        EXPECT_EQ(ActiveStreams(), 0);
        // Started again, then unmapped while running: the stream stops and
        // the views go.
        ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
        RunFor(20);
        EXPECT_EQ(ActiveStreams(), 1);
        EXPECT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        RunFor(20);
        EXPECT_EQ(ActiveStreams(), 0);
        EXPECT_TRUE(standin::UserViews(c->Process()).empty());
        EXPECT_EQ(c->UnmapBuffers().status, STATUS_INVALID_PARAMETER);
        // Mapped and running, then closed without a stop.
        ASSERT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &a).status, STATUS_SUCCESS);
        ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
        RunFor(20);
        c->Close();
        RunFor(20);
        EXPECT_EQ(ActiveStreams(), 0);
        EXPECT_TRUE(standin::UserViews(c->Process()).empty());
        EXPECT_EQ(Owner(other), 0u);
        other->Close();
    }
}

// Capture of the device's numbered frames reaches the ring in order; the
// client scribbling on the header changes nothing of what the driver does;
// stop silences the ring.
TEST_F(AsioBuffers, CaptureRingHoldsTheDevicesFramesWhateverTheHeaderSays)
{
    BringCapture();
    for (bool is32 : {false, true})
    {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        AsioClient *c = Client(is32);
        HANDLE e = c->CreateEvent();
        std::vector<ULONG64> a;
        ASSERT_EQ(c->MapBuffers(480, {{1, 0}, {1, 1}}, 1, &a).status, STATUS_SUCCESS);
        ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
        const ULONG ringBytes = Header(c, a[0]).ringBytes;
        ASSERT_EQ(ringBytes, 7680u);
        auto ringIsRamp = [&](const char *when) {
            asio::SharedBufferHeader h = Header(c, a[0]);
            h.ringBytes = ringBytes;
            ASSERT_LT(h.position, h.ringBytes) << when;
            const uint8_t *ring = AsioClient::Ring(a[0]);
            // From the position on, around the ring: consecutive frames k, k+1, ...
            auto sample = [&](ULONG frame, int ch) {
                ULONG off = (h.position + frame * 4 + ch * 2) % h.ringBytes;
                return (uint16_t)(ring[off] | ring[off + 1] << 8);
            };
            uint16_t first = sample(0, 0);
            for (ULONG f = 0; f < h.ringBytes / 4; ++f)
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_EQ(sample(f, ch), (uint16_t)(first + f)) << when << " frame " << f;
        };
        RunFor(200);
        ringIsRamp("before");
        // Steady streaming into the ring allocates nothing.
        uint64_t allocations = standin::verifier::AllocationCount();
        RunFor(50);
        EXPECT_EQ(standin::verifier::AllocationCount(), allocations);
        asio::SharedBufferHeader before = Header(c, a[0]);
        EXPECT_GE(before.completions, 95u); // 2 ms URBs
        // The client writes nonsense into the header.
        auto *raw = reinterpret_cast<asio::SharedBufferHeader *>(a[0]);
        raw->position = 0xFFFFFFF0;
        raw->ringBytes = 0x7FFFFFFF;
        raw->active = 0;
        raw->signal = 0;
        raw->channels = 64;
        RunFor(200);
        ringIsRamp("after");
        asio::SharedBufferHeader after = Header(c, a[0]);
        EXPECT_GE(after.completions, before.completions + 95);
        EXPECT_EQ(c->Wait(e, 0), STATUS_SUCCESS);
        EXPECT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        const uint8_t *ring = AsioClient::Ring(a[0]);
        EXPECT_EQ(std::count(ring, ring + 7680, 0), 7680);
        c->Close();
    }
}

// DSD rings hold the DSD idle byte at map and again after a stop.
TEST_F(AsioBuffers, DsdRingsAreSilencedWithTheDsdIdleByte)
{
    BringCapture();
    AsioClient *c = Client(false);
    ASSERT_EQ(c->SetUlong(asio::kSetMode, 1).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SetUlong(asio::kSetSampleRate, 2822400).status, STATUS_SUCCESS);
    std::vector<ULONG64> a;
    ASSERT_EQ(c->MapBuffers(440, {{1, 0}}, 1, &a).status, STATUS_SUCCESS);
    asio::SharedBufferHeader h = Header(c, a[0]);
    EXPECT_EQ(h.ringBytes, 28224u);
    uint8_t *ring = AsioClient::Ring(a[0]);
    EXPECT_EQ(std::count(ring, ring + h.ringBytes, 0x69), 28224);
    memset(ring, 0x33, h.ringBytes);
    ASSERT_EQ(c->SendHandle(asio::kStart, c->CreateEvent()).status, STATUS_SUCCESS);
    RunFor(10);
    EXPECT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(std::count(ring, ring + h.ringBytes, 0x69), 28224);
}

// Render: a client of either width keeps the ring ahead of the driver after
// each signal; the device receives exactly the client's seeded bytes, the
// driver never reaches bytes not yet written, and the client's scribbling on
// the header halfway changes nothing the device receives.
TEST_F(AsioBuffers, RenderDeliversTheClientsSequenceExactly)
{
    BringRender();
    for (bool is32 : {false, true})
    {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        device->CaptureOut(1 << 22);
        size_t already = device->CapturedOut().size();
        AsioClient *c = Client(is32);
        std::vector<ULONG> v;
        ASSERT_EQ(c->GetUlongs(asio::kGetChannelCounts, &v, 4).status, STATUS_SUCCESS);
        ASSERT_EQ(v, (std::vector<ULONG>{1, 2, 0, 0}));
        HANDLE e = c->CreateEvent();
        std::vector<ULONG64> a;
        ASSERT_EQ(c->MapBuffers(480, {{0, 0}, {0, 1}}, 1, &a).status, STATUS_SUCCESS);
        asio::SharedBufferHeader h = Header(c, a[0]);
        ASSERT_EQ(h.ringBytes, 7680u);
        std::mt19937 rng(is32 ? 7 : 5);
        std::vector<uint8_t> sequence(48000 * 4 * 2); // 2 s
        for (auto &b : sequence)
            b = (uint8_t)rng();
        uint8_t *ring = AsioClient::Ring(a[0]);
        // 480 frames at 48 kHz: 10 ms, 2 ms URBs, the ring starts at 0.
        size_t written = h.ringBytes, consumed = 0;
        memcpy(ring, sequence.data(), written);
        ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
        h = Header(c, a[0]);
        EXPECT_EQ(h.startPosition, 0u);
        EXPECT_EQ(h.prerollBytes, 4u * 2 * 2 * 48 * 2);
        ULONG last = 0;
        int late = 0;
        bool scribbled = false;
        while (written < sequence.size())
        {
            ASSERT_EQ(c->Wait(e, 20 * standin::kMs), STATUS_SUCCESS);
            ULONG pos = Header(c, a[0]).position;
            consumed += (pos + h.ringBytes - last) % h.ringBytes;
            last = pos;
            if (consumed > written)
                ++late;
            if (!scribbled && written > sequence.size() / 2)
            {
                // Halfway the client writes nonsense over the header (all but
                // the position it reads): the driver works from its own state.
                auto *raw = reinterpret_cast<asio::SharedBufferHeader *>(a[0]);
                raw->active = 0;
                raw->direction = 1;
                raw->channels = 200;
                raw->ringBytes = 0xFFFFFFFF;
                raw->startPosition = 0x80000000;
                raw->prerollBytes = 0x7FFFFFFF;
                raw->signal = 0;
                scribbled = true;
            }
            size_t upTo = std::min(consumed + h.ringBytes, sequence.size());
            for (; written < upTo; ++written)
                ring[written % h.ringBytes] = sequence[written];
        }
        ASSERT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(late, 0);
        const auto &out = device->CapturedOut();
        ASSERT_GT(out.size(), already + sequence.size() - 2 * h.ringBytes);
        size_t n = std::min(out.size() - already, consumed);
        auto mismatch = std::mismatch(sequence.begin(), sequence.begin() + n, out.begin() + already);
        EXPECT_EQ(mismatch.first - sequence.begin(), (long)n);
        c->Close();
        RunFor(20);
    }
}

// Leaving D0 while streaming stops the engines; the return to D0 starts them
// again and the client's event fires again.
TEST_F(AsioBuffers, PowerDownStopsAndPowerUpResumes)
{
    BringCapture();
    AsioClient *c = Client(false);
    HANDLE e = c->CreateEvent();
    std::vector<ULONG64> a;
    ASSERT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &a).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
    RunFor(50);
    ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    RunFor(20);
    EXPECT_EQ(ActiveStreams(), 0);
    ULONG stopped = Header(c, a[0]).completions;
    c->Wait(e, 0);
    RunFor(50);
    EXPECT_EQ(Header(c, a[0]).completions, stopped);
    EXPECT_EQ(c->Wait(e, 0), STATUS_TIMEOUT);
    ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    RunFor(50);
    EXPECT_EQ(ActiveStreams(), 1);
    EXPECT_GT(Header(c, a[0]).completions, 10u);
    EXPECT_EQ(c->Wait(e, 0), STATUS_SUCCESS);
    EXPECT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    c->Close();
}
// A stop while the device is in D3 waits; a second is refused; the return to
// D0 restarts the engines and then finishes the waiting stop, which silences
// and stops for good.
TEST_F(AsioBuffers, StopInD3WaitsForD0)
{
    BringCapture();
    AsioClient *c = Client(true);
    HANDLE e = c->CreateEvent();
    std::vector<ULONG64> a;
    ASSERT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &a).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
    RunFor(20);
    ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    NTSTATUS parked = STATUS_PENDING;
    bool done = false;
    PKTHREAD t = standin::StartThread("stopper", [&] {
        parked = c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status;
        done = true;
    });
    RunFor(50);
    EXPECT_FALSE(done);
    EXPECT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_INVALID_PARAMETER);
    ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    standin::Join(t);
    EXPECT_TRUE(done);
    EXPECT_EQ(parked, STATUS_SUCCESS);
    RunFor(20);
    EXPECT_EQ(ActiveStreams(), 0);
    const uint8_t *ring = AsioClient::Ring(a[0]);
    EXPECT_EQ(std::count(ring, ring + 7680, 0), 7680);
    // Stopped: a new start works.
    ASSERT_EQ(c->SendHandle(asio::kStart, e).status, STATUS_SUCCESS);
    RunFor(20);
    EXPECT_EQ(ActiveStreams(), 1);
    c->Close();
}

// The products that want it get the vendor request 7 after each start (value
// 1) and stop (value 0); others get none.
TEST_F(AsioBuffers, VendorStartAndStopRequest)
{
    for (uint16_t product : {0x3C42, 0x3C45})
    {
        SCOPED_TRACE(product);
        testbed::DeviceDefinition def = testbed::Uac2StreamDefinition(Speed::Full);
        auto &d = def.descriptors.device;
        d[8] = 0xB4, d[9] = 0xE2, d[10] = (uint8_t)product, d[11] = (uint8_t)(product >> 8);
        Bring(std::move(def));
        CUac2CaptureStream *k = Uac2Capture({{PcmFormat(2, 48000, 16), 1}, {PcmFormat(2, 48000, 24), 1}});
        Add(k);
        AsioClient *c = Client(false);
        ASSERT_EQ(c->SetUlong(asio::kSetSampleType, 16).status, STATUS_SUCCESS);
        std::vector<ULONG64> a;
        ASSERT_EQ(c->MapBuffers(96, {{1, 0}}, 1, &a).status, STATUS_SUCCESS);
        ASSERT_EQ(c->SendHandle(asio::kStart, c->CreateEvent()).status, STATUS_SUCCESS);
        RunFor(10);
        ASSERT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        std::vector<std::string> expected;
        if (product == 0x3C42)
            expected = {"40 07 0001 0000 0000", "40 07 0000 0000 0000"};
        std::vector<std::string> seen;
        for (auto &line : Requests("40 07"))
            seen.push_back(line.substr(0, 20));
        EXPECT_EQ(seen, expected);
        asioClients.clear();
        ReleaseStreams();
        EXPECT_EQ(session->Close(), 0u);
        session.reset();
    }
}

// Surprise removal while streaming with a stop waiting in D3: the waiting stop
// completes, later requests get a clear status, and closing releases all.
TEST_F(AsioBuffers, SurpriseRemovalCompletesAWaitingStop)
{
    BringCapture();
    AsioClient *c = Client(false);
    std::vector<ULONG64> a;
    ASSERT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &a).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SendHandle(asio::kStart, c->CreateEvent()).status, STATUS_SUCCESS);
    RunFor(20);
    ASSERT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    NTSTATUS parked = STATUS_PENDING;
    PKTHREAD t =
        standin::StartThread("stopper", [&] { parked = c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status; });
    RunFor(20);
    Port().Unplug();
    ASSERT_EQ(session->Pnp().SurpriseRemove(session->Pdo()), STATUS_SUCCESS);
    standin::Join(t);
    EXPECT_NE(parked, STATUS_PENDING);
    std::vector<ULONG64> b;
    EXPECT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &b).status, STATUS_INVALID_PARAMETER);
    c->Close();
    EXPECT_TRUE(standin::UserViews(c->Process()).empty());
}
// A client process that ends while streaming: the system closes its file and
// the close stops the engines and undoes the mapping; the device is free for
// the next client.
TEST_F(AsioBuffers, ClientThatExitsWhileStreaming)
{
    BringCapture();
    AsioClient *c = Client(true);
    std::vector<ULONG64> a;
    ASSERT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &a).status, STATUS_SUCCESS);
    ASSERT_EQ(c->SendHandle(asio::kStart, c->CreateEvent()).status, STATUS_SUCCESS);
    RunFor(20);
    c->Exit();
    RunFor(20);
    EXPECT_EQ(ActiveStreams(), 0);
    AsioClient *next = Client(false);
    ASSERT_EQ(next->MapBuffers(480, {{1, 0}}, 1, &a).status, STATUS_SUCCESS);
    EXPECT_EQ(Owner(next), 1u);
}
// The allocations of map and start failing (those of the device's own tag and
// of the engines' client records): a clear status, nothing left mapped,
// registered or running; then the same requests succeed. (Allocation failures
// in the device's presence check count as a removal, so they are not swept.)
TEST_F(AsioBuffers, AllocationFailuresInMapAndStartLeaveNothingBehind)
{
    BringCapture();
    AsioClient *c = Client(false);
    HANDLE e = c->CreateEvent();
    using standin::verifier::Tag;
    std::vector<ULONG64> first;
    ASSERT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &first).status, STATUS_SUCCESS); // the slots exist from here on
    ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
    const size_t usbd = standin::verifier::LiveBlockCount(Tag("USBd"));
    int failedMaps = 0;
    for (ULONG tag : {Tag("USBd"), Tag("USBS")})
        for (int count = 1; count <= 3; ++count)
        {
            SCOPED_TRACE(testing::Message() << standin::verifier::TagText(tag) << " " << count);
            std::vector<ULONG64> a;
            // The next `count` allocations of the tag fail.
            standin::verifier::FailAllocationsWithTag(tag, count);
            auto r = c->MapBuffers(480, {{1, 0}}, 1, &a);
            standin::verifier::ClearInjections();
            if (NT_SUCCESS(r.status))
            {
                ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
            }
            else
            {
                EXPECT_TRUE(r.status == STATUS_INSUFFICIENT_RESOURCES || r.status == STATUS_INVALID_PARAMETER)
                    << std::hex << r.status;
                EXPECT_EQ(Owner(c), 0u);
                ++failedMaps;
            }
            EXPECT_TRUE(standin::UserViews(c->Process()).empty());
            EXPECT_EQ(standin::verifier::LiveBlockCount(Tag("USBd")), usbd);
            ASSERT_EQ(c->MapBuffers(480, {{1, 0}}, 1, &a).status, STATUS_SUCCESS);
            standin::verifier::FailAllocationsWithTag(tag, count);
            NTSTATUS start = c->SendHandle(asio::kStart, e).status;
            standin::verifier::ClearInjections();
            EXPECT_EQ(start, STATUS_SUCCESS); // single engines' failures do not fail the start
            RunFor(10);
            // A start holds its event until its stop, whatever the engines did.
            EXPECT_EQ(c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
            RunFor(10);
            EXPECT_EQ(ActiveStreams(), 0);
            ASSERT_EQ(c->UnmapBuffers().status, STATUS_SUCCESS);
        }
    EXPECT_GE(failedMaps, 4);
    c->Close();
    EXPECT_TRUE(standin::UserViews(c->Process()).empty());
}
} // namespace
