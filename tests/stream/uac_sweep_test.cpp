// Failure sweeps of the UAC stream opens: every allocation and every request
// of an open failing alone gives a clear status, leaves the stream closed
// with its open undone (no lookaside list, no active-stream count, the
// device at setting 0) and the pool as it was; the open then succeeds.
#include "stream/uac_fixture.h"
#include "support/schedule.h"

namespace streamtest
{
namespace
{
using testbed::Speed;

enum class Kind
{
    Uac1Render,
    Uac1Capture,
    Uac2Render,
    Uac2Capture
};

struct SweepCase
{
    Kind kind;
    const char *name;
};

class UacOpenSweep : public UacFixture, public testing::WithParamInterface<SweepCase>
{
  protected:
    // The stream that plays after the open keeps one URB of 1 ms in flight:
    // each is sent from its predecessor's completion, in the frame it plays
    // in, so any time spent in between makes it late. The clock stays still.
    void SetUp() override
    {
        UacFixture::SetUp();
        uactest::KeepClockStill();
    }
    CUacIsoStream *Stream()
    {
        WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
        switch (GetParam().kind)
        {
        case Kind::Uac1Render:
            Bring(testbed::Uac1StreamDefinition(Speed::High, 2));
            return Uac1Render({{f, 2}});
        case Kind::Uac1Capture:
            Bring(testbed::Uac1StreamDefinition(Speed::High, 2));
            return Uac1Capture({{f, 1}});
        case Kind::Uac2Render:
            Bring(testbed::Uac2StreamDefinition(Speed::High, 1));
            return Uac2Render({{f, 1}});
        case Kind::Uac2Capture:
            Bring(testbed::Uac2StreamDefinition(Speed::High, 1));
            return Uac2Capture({{f, 1}});
        }
        return nullptr;
    }
    void ExpectUndone(CUacIsoStream *s, TestClient *c, const std::string &what)
    {
        EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED) << what;
        EXPECT_EQ(standin::verifier::LiveLookasideCount(), 0u) << what;
        EXPECT_EQ(device->AltSetting((uint8_t)s->GetInterfaceNumber()), 0) << what;
        EXPECT_EQ(ActiveStreams(), 0) << what;
        EXPECT_FALSE(s->IsCountedActive()) << what;
        EXPECT_EQ(c->record->UrbsInFlight, 1u) << what; // the record as the client made it
    }
    // Plays a moment once the open went through: the stream works.
    void ExpectPlays(CUacIsoStream *s, TestClient *c)
    {
        ULONG ms = 0;
        ASSERT_EQ(s->StartClient(c->Registration(), Port().CurrentFrame() + 2, &ms, NULL), STATUS_SUCCESS);
        RunFor(50);
        EXPECT_GT(c->Count(STREAM_EVENT_POSITION), 40u);
        s->StopClient(c->Registration(), NULL);
        s->ReleaseClient(c->Registration());
        EXPECT_EQ(ActiveStreams(), 0);
    }
};

TEST_P(UacOpenSweep, EveryAllocationFailingAlone)
{
    CUacIsoStream *s = Stream();
    ClientShape shape{STREAM_CLIENT_KEY_ASIO, 1, 1};
    TestClient *c = Register(s, shape, PcmFormat(2, 48000, 16));
    for (uint64_t n = 1;; ++n)
    {
        ULONG ms = 0, frame = 0;
        size_t blocks = standin::verifier::LiveBlockCount();
        standin::verifier::FailAllocationAfter(n);
        NTSTATUS status = s->AcquireClient(c->Registration(), &ms, &frame);
        standin::verifier::ClearInjections();
        if (NT_SUCCESS(status))
        {
            EXPECT_GT(n, 40u); // 10 contexts of 4 parts, the ring, the selection
            ExpectPlays(s, c);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << n;
        ExpectUndone(s, c, "allocation " + std::to_string(n));
        EXPECT_EQ(standin::verifier::LiveBlockCount(), blocks) << n;
        ASSERT_LT(n, 400u);
    }
}

// Each request of the open refused by the device alone: those whose answer
// the open needs fail it, the sampling-frequency request does not.
TEST_P(UacOpenSweep, EveryRequestFailingAlone)
{
    CUacIsoStream *s = Stream();
    ClientShape shape{STREAM_CLIENT_KEY_ASIO, 1, 1};
    TestClient *c = Register(s, shape, PcmFormat(2, 48000, 16));
    ULONG ms = 0, frame = 0;
    device->ClearLog();
    ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
    std::vector<testbed::RequestLogEntry> requests = device->Log();
    s->ReleaseClient(c->Registration());
    c->record->UrbsInFlight = 1;
    bool uac1 = GetParam().kind == Kind::Uac1Render || GetParam().kind == Kind::Uac1Capture;
    ASSERT_EQ(requests.size(), 2u);
    for (size_t i = 0; i < requests.size(); ++i)
    {
        const testbed::Setup &setup = requests[i].setup;
        bool needed = !(uac1 && setup.bmRequestType == 0x22);
        for (auto action : {testbed::RequestRule::Action::Stall, testbed::RequestRule::Action::NoAnswer})
        {
            std::string what = testbed::Describe(requests[i]);
            testbed::RequestRule rule;
            rule.bmRequestType = setup.bmRequestType;
            rule.bRequest = setup.bRequest;
            rule.wValue = setup.wValue;
            rule.wIndex = setup.wIndex;
            rule.action = action;
            rule.times = 1;
            device->AddRuleFirst(rule);
            size_t blocks = standin::verifier::LiveBlockCount();
            NTSTATUS status = s->AcquireClient(c->Registration(), &ms, &frame);
            device->ClearRules();
            if (needed)
            {
                EXPECT_FALSE(NT_SUCCESS(status)) << what;
                ExpectUndone(s, c, what);
                EXPECT_EQ(standin::verifier::LiveBlockCount(), blocks) << what;
            }
            else
            {
                EXPECT_EQ(status, STATUS_SUCCESS) << what;
                s->ReleaseClient(c->Registration());
                c->record->UrbsInFlight = 1;
            }
        }
    }
    ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
    ExpectPlays(s, c);
}

INSTANTIATE_TEST_SUITE_P(Uac, UacOpenSweep,
                         testing::Values(SweepCase{Kind::Uac1Render, "Uac1Render"},
                                         SweepCase{Kind::Uac1Capture, "Uac1Capture"},
                                         SweepCase{Kind::Uac2Render, "Uac2Render"},
                                         SweepCase{Kind::Uac2Capture, "Uac2Capture"}),
                         [](const testing::TestParamInfo<SweepCase> &i) { return std::string(i.param.name); });
} // namespace
} // namespace streamtest
