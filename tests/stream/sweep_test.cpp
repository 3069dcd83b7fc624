// Failure sweeps: every allocation and every URB of a stream's start-up, of
// an open and of a start failing alone. Each gives a clear status and leaves
// the stream usable or closed; the device is removed with an empty pool.
#include "stream/fixture.h"

namespace streamtest
{
namespace
{
using Sweep = StreamFixture;

TEST_F(Sweep, EveryAllocationOfTheStartFailingAlone)
{
    Bring(Speed::Full);
    for (uint64_t n = 1;; ++n)
    {
        CTestIsoStream *s = CTestIsoStream::Make(1);
        ASSERT_NE(s, nullptr);
        standin::verifier::FailAllocationAfter(n);
        NTSTATUS status = s->StartEngine(STREAM_DIRECTION_RENDER, hal);
        standin::verifier::ClearInjections();
        if (NT_SUCCESS(status))
        {
            EXPECT_GT(n, 10u);
            s->ReleaseTest();
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << n;
        EXPECT_EQ(s->GetWorkerThread(), nullptr);
        // Nothing to register on: no format, no callback object.
        WAVEFORMATEXTENSIBLE f = Format(STREAM_DIRECTION_RENDER);
        StreamClientRecord *record = reinterpret_cast<StreamClientRecord *>(1);
        EXPECT_EQ(s->RegisterClient(STREAM_CLIENT_KEY_WAVE, &f, 5, 3, TestClient::Callback, nullptr, &record),
                  STATUS_NO_MATCH);
        EXPECT_EQ(record, nullptr);
        // Destroyed at once: there is no worker to wait for.
        ULONGLONG before = standin::Now();
        s->ReleaseTest();
        EXPECT_EQ(standin::Now(), before);
    }
}

// A stream whose engine is made but whose start went no further has no
// callback object: registration answers a failure and no record.
TEST_F(Sweep, RegistrationWithoutACallbackObjectIsRefused)
{
    Bring(Speed::Full);
    CTestIsoStream *s = CTestIsoStream::Make(1);
    streams.push_back(s);
    ASSERT_EQ(s->Init(STREAM_DIRECTION_RENDER), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE f = Format(STREAM_DIRECTION_RENDER);
    ASSERT_EQ(s->AddAltSettingFormat(&f, 1), STATUS_SUCCESS);
    StreamClientRecord *record = reinterpret_cast<StreamClientRecord *>(1);
    EXPECT_EQ(s->RegisterClient(STREAM_CLIENT_KEY_WAVE, &f, 5, 3, TestClient::Callback, nullptr, &record),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(record, nullptr);
}

// URB shapes the slots and the controller cannot take are refused.
TEST_F(Sweep, ClientUrbShapesOutsideTheSlotsAreRefused)
{
    Bring(Speed::Full);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    WAVEFORMATEXTENSIBLE f = Format(STREAM_DIRECTION_RENDER);
    struct
    {
        ULONG ms, urbs;
        NTSTATUS status;
    } cases[] = {{0, 3, STATUS_INVALID_PARAMETER},  {5, 0, STATUS_INVALID_PARAMETER},
                 {5, 11, STATUS_INVALID_PARAMETER}, {129, 1, STATUS_INVALID_PARAMETER},
                 {128, 10, STATUS_SUCCESS},         {1, 1, STATUS_SUCCESS}};
    for (auto &k : cases)
    {
        StreamClientRecord *record = nullptr;
        EXPECT_EQ(s->RegisterClient(k.ms, &f, k.ms, k.urbs, TestClient::Callback, nullptr, &record), k.status)
            << k.ms << " ms, " << k.urbs << " URBs";
        if (record)
            EXPECT_EQ(s->UnregisterClient(record->Registration), STATUS_SUCCESS);
    }
    WAVEFORMATEXTENSIBLE other = PcmFormat(2, 44100, 16);
    StreamClientRecord *record = nullptr;
    EXPECT_EQ(s->RegisterClient(3, &other, 5, 3, TestClient::Callback, nullptr, &record), STATUS_NO_MATCH);
    EXPECT_EQ(record, nullptr);
}

class OpenSweep : public StreamFixture, public testing::WithParamInterface<ULONG>
{
};

TEST_P(OpenSweep, EveryAllocationOfAnOpenFailingAlone)
{
    Bring(Speed::High);
    CTestIsoStream *s = MakeStream(GetParam());
    TestClient *c = Register(s, STREAM_CLIENT_KEY_WAVE, 5, 3);
    for (uint64_t n = 1;; ++n)
    {
        ULONG ms = 0, frame = 0;
        standin::verifier::FailAllocationAfter(n);
        NTSTATUS status = s->AcquireClient(c->Registration(), &ms, &frame);
        standin::verifier::ClearInjections();
        if (NT_SUCCESS(status))
        {
            EXPECT_GT(n, 40u); // 10 contexts of 4 parts, the ring, the selection
            ASSERT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
            RunFor(20);
            // A completion under way counts its URB and the one it sent for
            // a moment.
            for (int i = 0; i < 10 && s->GetOutstandingUrbs() != 3; ++i)
                RunFor(1);
            EXPECT_EQ(s->GetOutstandingUrbs(), 3);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << n;
        EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED) << n;
        EXPECT_EQ(s->GetClientCount(CStreamEngine::RegisteredClients), 1u);
        EXPECT_EQ(standin::verifier::LiveLookasideCount(), 0u) << n;
        EXPECT_EQ(device->AltSetting((uint8_t)s->GetInterfaceNumber()), 0) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Stream, OpenSweep, testing::Values(STREAM_DIRECTION_RENDER, STREAM_DIRECTION_CAPTURE),
                         [](const testing::TestParamInfo<ULONG> &i) {
                             return std::string(i.param == STREAM_DIRECTION_RENDER ? "Render" : "Capture");
                         });

// The open's one URB, the selection of the setting, refused or never answered.
TEST_F(Sweep, TheSelectionOfAnOpenFailing)
{
    Bring(Speed::Full);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    TestClient *c = Register(s, STREAM_CLIENT_KEY_WAVE, 5, 3);
    for (auto action : {testbed::RequestRule::Action::Stall, testbed::RequestRule::Action::NoAnswer})
    {
        testbed::RequestRule rule;
        rule.bmRequestType = 0x01;
        rule.bRequest = USB_REQUEST_SET_INTERFACE;
        rule.wIndex = 1;
        rule.wValue = 1;
        rule.action = action;
        rule.times = 1;
        device->AddRule(rule);
        ULONG ms = 0, frame = 0;
        NTSTATUS status = s->AcquireClient(c->Registration(), &ms, &frame);
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
        EXPECT_EQ(standin::verifier::LiveLookasideCount(), 0u);
    }
    ULONG ms = 0, frame = 0;
    EXPECT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
}

struct StartFault
{
    const char *name;
    uint32_t nth;
    bool atSubmit;
};

class StartSweep : public StreamFixture, public testing::WithParamInterface<StartFault>
{
};

// Each URB of a start failing alone: refused at submission, the start fails
// once every URB already out is back and the stream closes, ready to be
// opened again; failed at completion, the start succeeds and the stream
// recovers.
TEST_P(StartSweep, EveryUrbOfAStartFailingAlone)
{
    Bring(Speed::Full);
    Port().LogIsochronous(true);
    CTestIsoStream *s = MakeStream(STREAM_DIRECTION_RENDER);
    ULONG ms = 0, frame = 0;
    TestClient *c = Acquired(s, &frame);
    standin::usb::IsoUrbFault fault;
    fault.nth = GetParam().nth;
    fault.atSubmit = GetParam().atSubmit;
    Port().FailIsoUrb(0x01, fault);
    NTSTATUS status = s->StartClient(c->Registration(), frame + 2, &ms, NULL);
    if (GetParam().atSubmit)
    {
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
        EXPECT_EQ(Port().PendingCount(), 0u);
        EXPECT_EQ(s->GetOutstandingUrbs(), 0);
        EXPECT_EQ(s->GetClientCount(CStreamEngine::StartedClients), 0u);
        EXPECT_FALSE(c->record->Active);
        // Ready again: released, acquired, started.
        EXPECT_EQ(s->ReleaseClient(c->Registration()), STATUS_SUCCESS);
        ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
        ASSERT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
    }
    else
    {
        EXPECT_EQ(status, STATUS_SUCCESS);
        RunFor(200);
        size_t reopened = 0;
        for (auto &e : c->events)
            reopened += e.code == STREAM_EVENT_FORMAT_CHANGE && (e.value & STREAM_EVENT_REOPENED);
        EXPECT_EQ(reopened, 2u); // the start and the recovery
    }
    RunFor(20);
    for (int i = 0; i < 10 && s->GetOutstandingUrbs() != 3; ++i)
        RunFor(1); // a completion under way, as above
    EXPECT_EQ(s->GetOutstandingUrbs(), 3);
}

INSTANTIATE_TEST_SUITE_P(Stream, StartSweep,
                         testing::Values(StartFault{"FirstRefused", 1, true}, StartFault{"SecondRefused", 2, true},
                                         StartFault{"ThirdRefused", 3, true}, StartFault{"FirstFails", 1, false},
                                         StartFault{"SecondFails", 2, false}, StartFault{"ThirdFails", 3, false}),
                         [](const testing::TestParamInfo<StartFault> &i) { return std::string(i.param.name); });
} // namespace
} // namespace streamtest
