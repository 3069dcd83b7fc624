// Recovery on the worker thread, on the real path: packet errors, a stalled
// pipe, an unplugged device, and each step of the recovery failing. Every
// case ends with the device removed and the pool empty; a hang would end in
// the scheduler's deadlock report.
#include "stream/fixture.h"

namespace streamtest
{
namespace
{
using standin::usb::TransferRecord;

class Recovery : public StreamFixture
{
  protected:
    CTestIsoStream *s = nullptr;
    TestClient *c = nullptr;

    void StartRender()
    {
        Bring(Speed::Full);
        Port().LogIsochronous(true);
        device->CaptureOut(1 << 22);
        s = MakeStream(STREAM_DIRECTION_RENDER);
        c = Play(s);
        RunFor(30);
        device->ClearLog();
        standin::ClearDbgLog();
        c->events.clear();
    }
    std::vector<TransferRecord> Iso(uint8_t endpoint = 0x01)
    {
        std::vector<TransferRecord> v;
        for (auto &r : Port().Log())
            if (r.function == URB_FUNCTION_ISOCH_TRANSFER && r.endpoint == endpoint)
                v.push_back(r);
        return v;
    }
    // Times of the SET_INTERFACE requests to the playback interface, by setting.
    std::vector<std::pair<ULONGLONG, uint16_t>> Selections()
    {
        std::vector<std::pair<ULONGLONG, uint16_t>> v;
        for (auto &e : device->Log())
            if (e.setup.bRequest == USB_REQUEST_SET_INTERFACE && e.setup.wIndex == 1)
                v.push_back({e.time, e.setup.wValue});
        return v;
    }
    ULONG FrameAt(ULONGLONG time)
    {
        ULONGLONG now = standin::Now();
        return Port().CurrentFrame() - (ULONG)((now - time) / standin::kMs + ((now - time) % standin::kMs ? 1 : 0));
    }
    size_t Reopened()
    {
        size_t n = 0;
        for (auto &e : c->events)
            n += e.code == STREAM_EVENT_FORMAT_CHANGE && (e.value & STREAM_EVENT_REOPENED);
        return n;
    }
    bool Logged(const std::string &text)
    {
        return standin::DbgLog().find(text) != std::string::npos;
    }
};

// After a packet error: both messages, every URB back before anything else
// happens, 100 ms, setting 0, event 2 with the reopened bit, the setting
// again, resubmission from the current frame plus 2, and streaming on.
TEST_F(Recovery, APacketErrorRestartsTheStreamAfterEveryUrbIsBack)
{
    StartRender();
    device->FailPackets(0x01, USBD_STATUS_CRC, 1);
    RunFor(200);
    EXPECT_TRUE(Logged("Error_ErrorOccur, m_StreamState = 2\n"));
    // The restart answers the last submission's status: pending.
    EXPECT_TRUE(Logged("Error_ErrorOccur ntStatus = 103\n")) << standin::DbgLog();
    auto selections = Selections();
    ASSERT_EQ(selections.size(), 2u);
    EXPECT_EQ(selections[0].second, 0);
    EXPECT_EQ(selections[1].second, 1);
    // The failed URB and the two behind it came back before the pause; the
    // pause lasted 100 ms.
    auto log = Iso();
    ULONGLONG lastBack = 0;
    for (auto &r : log)
        if (r.submitted < selections[0].first)
        {
            ASSERT_NE(r.completed, 0u);
            ASSERT_LT(r.completed, selections[0].first);
            lastBack = std::max(lastBack, r.completed);
        }
    EXPECT_GE(selections[0].first - lastBack, 100 * standin::kMs);
    EXPECT_LT(selections[0].first - lastBack, 102 * standin::kMs);
    EXPECT_EQ(Reopened(), 1u);
    // Resubmission: three URBs from the frame after the selection plus 2.
    std::vector<TransferRecord> after;
    for (auto &r : log)
        if (r.submitted > selections[1].first)
            after.push_back(r);
    ASSERT_GE(after.size(), 3u);
    ULONG start = FrameAt(after[0].submitted) + STREAM_START_MARGIN_FRAMES;
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i].startFrame, start + 5 * i) << i;
    size_t sent = Iso().size();
    RunFor(50);
    EXPECT_EQ(Iso().size(), sent + 10);
    EXPECT_EQ(s->GetOutstandingUrbs(), 3);
    EXPECT_EQ(Port().CycleCount(), 0);
}

TEST_F(Recovery, AStalledPipeStreamsAgainAfterTheReselection)
{
    StartRender();
    device->StallEndpoint(0x01);
    RunFor(200);
    auto selections = Selections();
    ASSERT_EQ(selections.size(), 2u);
    // Streaming again: the URBs after the reselection succeed.
    size_t good = 0;
    for (auto &r : Iso())
        if (r.submitted > selections[1].first && r.completed)
            good += r.urbStatus == USBD_STATUS_SUCCESS;
    EXPECT_GE(good, 10u);
    EXPECT_EQ(Reopened(), 1u);
    EXPECT_EQ(Port().CycleCount(), 0);
}

TEST_F(Recovery, AWholeUrbFailureOnCaptureRestartsTheCapture)
{
    Bring(Speed::High);
    Port().LogIsochronous(true);
    device->SetInSource(testbed::InSource::Ramp);
    s = MakeStream(STREAM_DIRECTION_CAPTURE);
    c = Play(s);
    RunFor(30);
    device->ClearLog();
    c->events.clear();
    standin::usb::IsoUrbFault fault;
    fault.urbStatus = USBD_STATUS_XACT_ERROR;
    Port().FailIsoUrb(0x82, fault);
    size_t before = c->captured.size();
    RunFor(200);
    EXPECT_EQ(Selections().size(), 0u); // interface 2, not 1
    EXPECT_EQ(Reopened(), 1u);
    EXPECT_GT(c->captured.size(), before + 2 * 48 * 50);
    EXPECT_EQ(s->GetOutstandingUrbs(), 3);
}

// Unplugged mid-stream: no URB is sent after the first one that reports the
// device gone, the worker ends, and the stream closes without error.
TEST_F(Recovery, AnUnplugStopsSubmissionEndsTheWorkerAndClosesCleanly)
{
    StartRender();
    ULONGLONG unplugged = standin::Now();
    Port().Unplug();
    RunFor(200);
    ULONGLONG firstGone = 0;
    for (auto &r : Iso())
        if (r.status == STATUS_DEVICE_NOT_CONNECTED && (!firstGone || r.completed < firstGone))
            firstGone = r.completed;
    ASSERT_NE(firstGone, 0u);
    EXPECT_EQ(firstGone, unplugged);
    for (auto &r : Iso())
        EXPECT_LT(r.submitted, firstGone);
    EXPECT_TRUE(s->DeviceRemoved());
    EXPECT_TRUE(Logged("Error_ErrorOccur ntStatus = c000009d\n"));
    EXPECT_TRUE(Ended(s->GetWorkerThread()));
    EXPECT_EQ(Port().CycleCount(), 0);
    ASSERT_EQ(s->StopClient(c->Registration(), NULL), STATUS_SUCCESS);
    s->Mutex().Acquire();
    EXPECT_EQ(s->CloseStream(), STATUS_SUCCESS);
    s->Mutex().Release();
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
}

// Each step of the recovery failing: the port is cycled once, the stream
// stays running without URBs until its client stops it, and closes.
struct StepFailure
{
    const char *name;
    int kind; // 0: setting 0 refused, 1: the setting again refused, 2: the restart's first URB refused
};

class RecoveryStep : public Recovery, public testing::WithParamInterface<StepFailure>
{
};

TEST_P(RecoveryStep, FailingCyclesThePortOnce)
{
    StartRender();
    testbed::RequestRule rule;
    rule.bmRequestType = 0x01;
    rule.bRequest = USB_REQUEST_SET_INTERFACE;
    rule.wIndex = 1;
    rule.times = 1;
    if (GetParam().kind == 0)
    {
        rule.wValue = 0;
        device->AddRule(rule);
    }
    else if (GetParam().kind == 1)
    {
        rule.wValue = 1;
        device->AddRule(rule);
    }
    device->FailPackets(0x01, USBD_STATUS_CRC, 1);
    RunFor(40); // the error is seen; the worker pauses
    if (GetParam().kind == 2)
    {
        standin::usb::IsoUrbFault fault;
        fault.atSubmit = true;
        Port().FailIsoUrb(0x01, fault);
    }
    RunFor(200);
    EXPECT_EQ(Port().CycleCount(), 1);
    EXPECT_TRUE(Logged("Error_ErrorOccur, m_StreamState = 2\n"));
    EXPECT_TRUE(Logged("Error_ErrorOccur ntStatus = c0000001\n"));
    EXPECT_EQ(s->GetStreamState(), STREAM_STATE_RUNNING);
    EXPECT_EQ(s->GetOutstandingUrbs(), 0);
    ASSERT_EQ(s->StopClient(c->Registration(), NULL), STATUS_SUCCESS);
    s->Mutex().Acquire();
    EXPECT_EQ(s->CloseStream(), STATUS_SUCCESS);
    s->Mutex().Release();
}

INSTANTIATE_TEST_SUITE_P(Stream, RecoveryStep,
                         testing::Values(StepFailure{"ZeroBandwidth", 0}, StepFailure{"Reselection", 1},
                                         StepFailure{"Resubmission", 2}),
                         [](const testing::TestParamInfo<StepFailure> &i) { return std::string(i.param.name); });
} // namespace
} // namespace streamtest
