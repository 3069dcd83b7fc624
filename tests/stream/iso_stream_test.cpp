// The isochronous engine on a device the PnP manager started, through the
// device object's USB access point and the virtual host controller: slots,
// start frames, a virtual minute of streaming, stop, wrong-state calls, the
// worker thread, packets per millisecond, capture delivery.
#include "stream/fixture.h"

#include <algorithm>

namespace streamtest
{
namespace
{
std::vector<standin::usb::TransferRecord> IsoLog(standin::usb::Port &port, uint8_t endpoint)
{
    std::vector<standin::usb::TransferRecord> v;
    for (auto &r : port.Log())
        if (r.function == URB_FUNCTION_ISOCH_TRANSFER && r.endpoint == endpoint)
            v.push_back(r);
    return v;
}

class Speeds : public StreamFixture, public testing::WithParamInterface<Speed>
{
  protected:
    ULONG PacketsPerMs() const
    {
        return GetParam() == Speed::High ? 8 : 1;
    }
};

TEST_P(Speeds, ThreeUrbsUseSlotsZeroToTwoAndFollowEachOtherFromTheGivenFrame)
{
    Bring(GetParam());
    Port().LogIsochronous(true);
    device->CaptureOut(1 << 20);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    ULONG ms = 0, frame = 0;
    TestClient *c = Acquired(s, &frame);
    EXPECT_EQ(frame, Port().CurrentFrame());
    ULONG start = frame + 2;
    ASSERT_EQ(s->StartClient(c->Registration(), start, &ms, NULL), STATUS_SUCCESS);
    EXPECT_EQ(s->PacketsPerMs(), PacketsPerMs());
    EXPECT_EQ(s->BusyMask(), 0x7u);
    EXPECT_EQ(s->SendStreamUrb(), STATUS_BUFFER_TOO_SMALL); // a fourth
    EXPECT_EQ(s->BusyMask(), 0x7u);
    EXPECT_EQ(s->GetOutstandingUrbs(), 3);

    RunFor(60);
    auto log = IsoLog(Port(), 0x01);
    ASSERT_GE(log.size(), 12u);
    for (size_t i = 0; i < log.size(); ++i)
    {
        EXPECT_EQ(log[i].startFrame, start + 5 * i) << "URB " << i;
        EXPECT_EQ(log[i].packets, 5 * PacketsPerMs());
        EXPECT_EQ(log[i].length, 5u * 48 * 4);
    }
    // Every byte the client wrote reached the device, in order.
    const auto &out = device->CapturedOut();
    ASSERT_GE(out.size(), 9u * 5 * 48 * 4);
    for (size_t k = 0; k < out.size(); ++k)
        if (out[k] != (uint8_t)k)
        {
            ADD_FAILURE() << "byte " << k << " is " << (int)out[k];
            break;
        }
}

TEST_P(Speeds, AVirtualMinuteKeepsTheUrbsQueuedAtEveryFrameWithoutAllocating)
{
    Bring(GetParam());
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    ULONG ms = 0, frame = 0;
    TestClient *c = Acquired(s, &frame);
    ULONG start = frame + 2;
    ASSERT_EQ(s->StartClient(c->Registration(), start, &ms, NULL), STATUS_SUCCESS);
    RunFor(20);
    uint64_t allocations = standin::verifier::AllocationCount();
    ULONG first = Port().CurrentFrame() + 1;
    // A timer's DPC looks just after every frame boundary, when the URBs due
    // there are back and their successors out.
    struct Sampler
    {
        KTIMER timer;
        KDPC dpc;
        CTestIsoStream *stream;
        standin::usb::Port *port;
        int looks = 0, misses = 0;
    } sampler;
    sampler.stream = s;
    sampler.port = &Port();
    KeInitializeTimerEx(&sampler.timer, NotificationTimer);
    KeInitializeDpc(
        &sampler.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto *x = static_cast<Sampler *>(context);
            ++x->looks;
            if (x->stream->GetOutstandingUrbs() != 3 || x->port->PendingCount() != 3)
                ++x->misses;
        },
        &sampler);
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)(Port().FrameTime(first) + 1 - standin::Now());
    KeSetTimerEx(&sampler.timer, due, 1, &sampler.dpc);
    // A minute, to just after a frame boundary.
    standin::Sleep(Port().FrameTime(first) + 60 * standin::kSecond + 1 - standin::Now());
    KeCancelTimer(&sampler.timer);
    KeFlushQueuedDpcs();
    EXPECT_GE(sampler.looks, 60000);
    EXPECT_EQ(sampler.misses, 0);
    EXPECT_EQ(standin::verifier::AllocationCount(), allocations);
    for (int list = 0; list < 3; ++list)
        EXPECT_EQ(standin::verifier::LookasideEntriesOut(s->Lookaside(list)), 10u);
    auto stats = device->Stats(0x01);
    EXPECT_EQ(stats.underruns, 0u);
    // Every packet whose (micro)frame has begun reached the device: 48 frames
    // a millisecond, the first packet of the current frame included.
    ULONG now = Port().CurrentFrame();
    EXPECT_EQ(stats.receivedFrames, (uint64_t)(now - start) * 48 + 48 / PacketsPerMs());
    EXPECT_EQ(c->filled, ((uint64_t)(now - start) / 5 + 3) * 5 * 48 * 4);
}

TEST_P(Speeds, CaptureDeliversTheDeviceSamplesInOrder)
{
    Bring(GetParam());
    device->SetInSource(testbed::InSource::Ramp);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_CAPTURE);
    TestClient *c = Play(s, STREAM_CLIENT_KEY_WAVE, 5, 3);
    RunFor(100);
    ASSERT_GE(c->captured.size(), 2u * 48 * 80);
    for (size_t k = 0; k + 1 < c->captured.size(); k += 2)
        if ((uint16_t)(c->captured[k] | c->captured[k + 1] << 8) != (uint16_t)(k / 2))
        {
            ADD_FAILURE() << "sample " << k / 2;
            break;
        }
    // Each URB: its data, then its position.
    size_t data = 0;
    for (size_t i = 0; i + 1 < c->events.size(); ++i)
        if (c->events[i].code == STREAM_EVENT_CAPTURE_DATA)
        {
            ++data;
            EXPECT_EQ(c->events[i + 1].code, (ULONG)STREAM_EVENT_POSITION);
            EXPECT_EQ(c->events[i + 1].value, c->events[i].value);
            EXPECT_EQ(c->events[i].value, 5u * 48 * 2);
        }
    EXPECT_GE(data, 18u);
}

INSTANTIATE_TEST_SUITE_P(Stream, Speeds, testing::Values(Speed::Full, Speed::High),
                         [](const testing::TestParamInfo<Speed> &i) {
                             return std::string(i.param == Speed::High ? "High" : "Full");
                         });

using IsoStream = StreamFixture;

TEST_F(IsoStream, StopReturnsOnlyWhenEveryUrbIsBack)
{
    standin::usb::PortOptions options;
    options.completionLatency = 3 * standin::kMs; // the controller holds each completion 3 ms
    Bring(Speed::Full, options);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    TestClient *c = Play(s);
    RunFor(12);
    ASSERT_EQ(Port().PendingCount(), 3u);
    ULONGLONG before = standin::Now();
    ASSERT_EQ(s->StopClient(c->Registration(), NULL), STATUS_SUCCESS);
    EXPECT_EQ(Port().PendingCount(), 0u);
    EXPECT_EQ(s->GetOutstandingUrbs(), 0);
    EXPECT_GE(standin::Now() - before, 3 * standin::kMs);
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_OPEN);
    // Every URB sent came back with its position event.
    EXPECT_EQ(c->Count(STREAM_EVENT_POSITION), c->Count(STREAM_EVENT_RENDER_DATA));
}

TEST_F(IsoStream, RunAndCloseInTheWrongStateChangeNothing)
{
    Bring(Speed::Full);
    Port().LogIsochronous(true);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    s->Mutex().Acquire();
    EXPECT_EQ(s->Run(Port().CurrentFrame() + 2, TRUE), STATUS_UNSUCCESSFUL); // closed
    EXPECT_EQ(s->CloseStream(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s->Stop(), STATUS_UNSUCCESSFUL);
    s->Mutex().Release();
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
    EXPECT_TRUE(IsoLog(Port(), 0x01).empty());

    TestClient *c = Play(s);
    RunFor(10);
    s->Mutex().Acquire();
    EXPECT_EQ(s->Run(Port().CurrentFrame() + 2, TRUE), STATUS_UNSUCCESSFUL); // running
    EXPECT_EQ(s->CloseStream(), STATUS_INVALID_PARAMETER);
    s->Mutex().Release();
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_RUNNING);
    EXPECT_EQ(s->GetOutstandingUrbs(), 3);
    size_t sent = IsoLog(Port(), 0x01).size();
    RunFor(20);
    EXPECT_EQ(IsoLog(Port(), 0x01).size(), sent + 4); // streaming on, 5 ms per URB
    Leave(s, c);
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
}

// The worker runs at 24 and is gone once the stream is; so is the stream's
// named callback object.
TEST_F(IsoStream, TheWorkerAndTheCallbackObjectGoWithTheStream)
{
    Bring(Speed::Full);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    PKTHREAD worker = s->GetWorkerThread();
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(standin::ThreadPriority(worker), STREAM_WORKER_PRIORITY);
    EXPECT_FALSE(Ended(worker));
    ObReferenceObject(worker); // the test's own, to look at it afterwards
    WCHAR name[64];
    RtlStringCchPrintfW(name, 64, u"\\Callback\\CyclicControlAddr%p", static_cast<PVOID>(s));
    auto exists = [&] {
        UNICODE_STRING u;
        RtlInitUnicodeString(&u, name);
        OBJECT_ATTRIBUTES a;
        InitializeObjectAttributes(&a, &u, OBJ_CASE_INSENSITIVE, NULL, NULL);
        PCALLBACK_OBJECT o = nullptr;
        if (!NT_SUCCESS(ExCreateCallback(&o, &a, FALSE, TRUE)))
            return false;
        ObDereferenceObject(o);
        return true;
    };
    EXPECT_TRUE(exists());
    ReleaseStreams();
    EXPECT_TRUE(Ended(worker));
    ObDereferenceObject(worker);
    EXPECT_FALSE(exists());
}

// A run that fails after some URBs went out goes back to open before it
// waits for them: they come back without being resubmitted.
TEST_F(IsoStream, AFailedRunWaitsForItsUrbsWithTheStreamOpen)
{
    Bring(Speed::Full);
    Port().LogIsochronous(true);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    ULONG ms = 0, frame = 0;
    TestClient *c = Acquired(s, &frame);
    s->failSendAt = 3;
    EXPECT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(s->GetOutstandingUrbs(), 0);
    EXPECT_EQ(IsoLog(Port(), 0x01).size(), 2u);
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
}

// With the stream open for ASIO (acquired, not started), the wave client's
// acquisition answers the current frame number, not 0.
TEST_F(IsoStream, AcquisitionAnswersTheCurrentFrameWhenTheStreamIsAlreadyOpen)
{
    standin::usb::PortOptions options;
    options.initialFrame = 5000;
    Bring(Speed::Full, options);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    TestClient *asio = Register(s, STREAM_CLIENT_KEY_ASIO, 2, 4);
    TestClient *wave = Register(s, STREAM_CLIENT_KEY_WAVE, 5, 3);
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(s->AcquireClient(asio->Registration(), &ms, &frame), STATUS_SUCCESS);
    RunFor(7);
    ASSERT_EQ(s->AcquireClient(wave->Registration(), &ms, &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, Port().CurrentFrame());
    EXPECT_GT(frame, 5000u);
    EXPECT_EQ(ms, 2u); // the open client's shape
    EXPECT_EQ(s->opens, 1);
}

// Packets per millisecond of each playback setting, from its endpoint's
// bInterval: 1 to 4 at high speed give 8, 4, 2 and 1; 0 and 5 cannot be
// served; a setting with only a feedback endpoint, and full speed, give 1.
TEST_F(IsoStream, PacketsPerMillisecondFollowTheDataEndpointsInterval)
{
    Bring(Speed::High);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    const ULONG expected[] = {0, 8, 4, 2, 1, 0, 0, 1};
    for (UCHAR alt = 1; alt <= 7; ++alt)
        EXPECT_EQ(s->GetPacketsPerMs(alt), expected[alt]) << "setting " << (int)alt;
    EXPECT_EQ(s->GetPacketsPerMs(9), 1u); // no such setting: no data endpoint
}

TEST_F(IsoStream, AtFullSpeedEverySettingSendsOnePacketAMillisecond)
{
    Bring(Speed::Full);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    EXPECT_EQ(s->GetPacketsPerMs(1), 1u);
    CTestIsoStream *capture = MakeStream(STREAM_DIRECTION_CAPTURE);
    EXPECT_EQ(capture->GetPacketsPerMs(1), 1u);
}

TEST_F(IsoStream, AnOpenRefusesAnIntervalItCannotServe)
{
    Bring(Speed::High);
    for (UCHAR alt : {5, 6})
    {
        CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER, alt);
        TestClient *c = Register(s, STREAM_CLIENT_KEY_WAVE, 5, 3);
        ULONG ms = 0, frame = 0;
        EXPECT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_UNSUCCESSFUL) << (int)alt;
        EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
        EXPECT_EQ(s->GetClientCount(CStreamEngine::RegisteredClients), 1u);
        EXPECT_EQ(device->AltSetting(1), 0);
    }
}

TEST_F(IsoStream, ContentIdIsForwardedWithTheDataPipe)
{
    Bring(Speed::Full);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    EXPECT_EQ(s->SetContentId(7), STATUS_SUCCESS);
    IStreamEngineDrm *drm = nullptr;
    ASSERT_EQ(s->QueryInterface(IID_IStreamEngineDrm, reinterpret_cast<PVOID *>(&drm)), STATUS_SUCCESS);
    EXPECT_EQ(drm->SetContentId(7), STATUS_SUCCESS);
    drm->Release();
}
} // namespace
} // namespace streamtest
