// The resubmit guard and the count of URBs in flight under seeded
// interleaving on two virtual processors: the host controller's completions
// run as DPCs beside the passive-level start, stop, restart and worker refill
// (and beside completions that run inside a refused submission), and the
// clock may run on inside passive loops. Under every seed each URB comes back
// exactly once, no stop or recovery goes on while a URB is out, the all-back
// event is signalled exactly while no URB is out, no error is lost and the
// slots end full. A broken variant of the guard, a plain flag, fails.
#include "stream/fixture.h"
#include "support/schedule.h"

namespace streamtest
{
namespace
{
// A stream whose guard, when asked, is a plain flag: read, set, send, clear.
class CBrokenIsoStream : public CTestIsoStream
{
  public:
    explicit CBrokenIsoStream(ULONG ulInterfaceNumber) : CTestIsoStream(ulInterfaceNumber)
    {
    }
    bool plainGuard = false; // read, set, send, clear: an error set meanwhile is overwritten

    // After the plain guard lost an error: the guard as it should be, and
    // the error pending again. A recovery that began for the lost error
    // waits for every URB while completions, finding no error, resubmit:
    // now they stop, and the rig can be taken down.
    void RepairGuard()
    {
        plainGuard = false;
        SignalTransferError();
    }

    // URBs that came back failed while the stream ran (an injected error,
    // or packets a held-up completion let go late).
    LONG volatile failedUrbs = 0;

    NTSTATUS FinishUrb(IsoTransferContext *pContext, NTSTATUS status) override
    {
        BOOLEAN bFailed = !NT_SUCCESS(status) || USBD_ERROR(pContext->Urb->UrbHeader.Status);
        if (bFailed && status != STATUS_CANCELLED && IsRunning())
            InterlockedIncrement(&failedUrbs);
        if (!plainGuard)
            return CTestIsoStream::FinishUrb(pContext, status);
        ReturnTransferSlot(pContext);
        if (IsRunning() && status != STATUS_CANCELLED)
        {
            if (bFailed)
                SignalTransferError();
            else if (m_lTransferError == 0)
            {
                m_lTransferError = 1;
                SendStreamUrb();
                m_lTransferError = 0;
            }
        }
        CountUrbBack();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Every slot in flight, and no completion half way through its routine
    // (one gives its slot back, resubmits and only then counts its URB back:
    // meanwhile a slot is free or the count is one more).
    bool FullAndSettled()
    {
        return GetOutstandingUrbs() == (LONG)ISO_TRANSFER_SLOTS && !HasFreeSlot();
    }

    // Whether the all-back event is signalled exactly while no URB is out
    // (read under the count lock, where the engine changes both).
    bool AllBackConsistent()
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_CountLock, &irql);
        bool ok = (KeReadStateEvent(&m_AllBackEvent) != 0) == (m_lOutstandingUrbs == 0);
        KeReleaseSpinLock(&m_CountLock, irql);
        return ok;
    }
};

// One device, one render stream at 1 ms per URB with every slot in flight
// (a completion every millisecond, bunched by the controller's jitter so
// that several are due at once), one client: made and taken down per seed.
struct Rig
{
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    CBrokenIsoStream *stream = nullptr;
    TestClient client;

    explicit Rig(bool plainGuard = false, bool start = true)
    {
        device = MakeStreamDevice(Speed::High);
        standin::usb::PortOptions options;
        options.completionJitter = 8 * standin::kMs;
        session = std::make_unique<host::DeviceSession>(device, DriverEntry, options);
        EXPECT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        IAudioHal *hal = GetAdapterExtension(session->Fdo())->pDevice;
        stream = new (NonPagedPool, USBS_POOL_TAG) CBrokenIsoStream(1);
        stream->NonDelegatingAddRef();
        stream->plainGuard = plainGuard;
        EXPECT_EQ(stream->StartEngine(STREAM_DIRECTION_RENDER, hal), STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
        EXPECT_EQ(stream->AddAltSettingFormat(&f, 1), STATUS_SUCCESS);
        EXPECT_EQ(stream->RegisterClient(STREAM_CLIENT_KEY_ASIO, &f, 1, ISO_TRANSFER_SLOTS, TestClient::Callback,
                                         &client, &client.record),
                  STATUS_SUCCESS);
        ULONG ms = 0, frame = 0;
        EXPECT_EQ(stream->AcquireClient(client.Registration(), &ms, &frame), STATUS_SUCCESS);
        if (start)
            Start();
    }
    void Start()
    {
        ULONG ms = 0;
        EXPECT_EQ(stream->StartClient(client.Registration(), session->Port().CurrentFrame() + 2, &ms, NULL),
                  STATUS_SUCCESS);
    }
    // Stops the client; every URB must be back when the stop returns.
    void Stop()
    {
        EXPECT_EQ(stream->StopClient(client.Registration(), NULL), STATUS_SUCCESS);
        long out = stream->GetOutstandingUrbs();
        EXPECT_EQ(out, 0) << "URBs out when the stop returned";
        EXPECT_EQ(session->Port().PendingCount(), 0u);
        if (out)
            standin::SleepMs(20); // let them come back before anything is freed
        EXPECT_EQ(stream->submitted.load(), stream->completed.load());
    }
    // A recovery step that failed cycles the port: the device is gone for
    // good. (A passive thread held up by the clock running on can see its
    // selection time out after 500 ms.)
    bool Cycled()
    {
        return session->Port().CycleCount() > 0;
    }
    // Lets the clock run, a millisecond at a time, checking that the
    // all-back event says whether a URB is out.
    void Run(ULONGLONG ms)
    {
        for (ULONGLONG i = 0; i < ms; ++i)
        {
            standin::SleepMs(1);
            if (!stream->AllBackConsistent() && !inconsistent)
            {
                inconsistent = true;
                ADD_FAILURE() << "the all-back event is " << (stream->GetOutstandingUrbs() ? "signalled" : "clear")
                              << " with " << stream->GetOutstandingUrbs() << " URBs out";
            }
        }
    }
    bool inconsistent = false;
    // Whether the stream is seen with every slot in flight within 20 ms: a
    // completion under way frees a slot or counts a URB more for a moment, a
    // lost resubmission leaves its slot free for good.
    bool SeenFull()
    {
        bool full = stream->FullAndSettled();
        for (int i = 0; i < 20 && !full; ++i)
        {
            Run(1);
            full = stream->FullAndSettled();
        }
        return full;
    }
    // Waits (up to 3 s of virtual time, in 10 ms steps) until every slot is
    // in flight: a recovery under way ends, a stalled stream never does.
    void WaitForFullSlots()
    {
        for (int waited = 0; waited < 3000 && stream->GetOutstandingUrbs() != (LONG)ISO_TRANSFER_SLOTS; waited += 10)
            Run(10);
        if (Cycled())
            return;
        EXPECT_EQ(stream->GetOutstandingUrbs(), (LONG)ISO_TRANSFER_SLOTS) << "the stream stalled";
    }
    // Waits (up to 3 s) until the stream was reopened (started or
    // recovered) this many times; false when it was not.
    bool WaitForReopened(size_t count)
    {
        for (int waited = 0; waited < 3000 && Reopened() < count && !Cycled(); waited += 10)
            Run(10);
        if (Cycled())
            return true;
        EXPECT_GE(Reopened(), count) << "an error was not recovered from";
        return Reopened() >= count;
    }
    // Format-change events with the reopened bit: one per start and per recovery.
    size_t Reopened()
    {
        size_t n = 0;
        for (auto &e : client.events)
            n += e.code == STREAM_EVENT_FORMAT_CHANGE && (e.value & STREAM_EVENT_REOPENED);
        return n;
    }
    ~Rig()
    {
        stream->ReleaseClient(client.Registration());
        EXPECT_EQ(stream->UnregisterClient(client.Registration()), STATUS_SUCCESS);
        stream->NonDelegatingRelease();
        EXPECT_EQ(session->Close(), 0u);
    }
};

uactest::SeedOptions Options(int seeds, unsigned clockPerMille = 0, unsigned switchPerMille = 200)
{
    uactest::SeedOptions o;
    o.seeds = seeds;
    o.processors = 2;
    o.switchPerMille = switchPerMille;
    o.clockPerMille = clockPerMille;
    return o;
}

// Heavy completion traffic, then a stop: the stop returns once every URB is
// back, each URB came back once, and the contexts and lists go with nothing out.
void StopUnderTraffic(int run)
{
    Rig rig;
    rig.Run(3 + (ULONGLONG)(run * 7) % 30);
    EXPECT_TRUE(rig.SeenFull()) << rig.stream->GetOutstandingUrbs() << " URBs out";
    rig.Stop();
}

// Packet errors while completions resubmit: each error is seen (a recovery
// follows), recovery starts only once every URB is back (the controller
// reports a selection with a transfer pending), and the stream ends with
// every slot in flight again.
void ErrorsWhileResubmitting(int run)
{
    Rig rig;
    for (int e = 0; e < 6; ++e)
    {
        rig.Run(4 + (ULONGLONG)(run * 5 + e * 3) % 9);
        size_t before = rig.Reopened();
        rig.device->FailPackets(0x01, USBD_STATUS_CRC, 1 + (run + e) % 3);
        rig.WaitForReopened(before + 1);
    }
    rig.device->FailPackets(0x01, USBD_STATUS_CRC, 0); // none of the failures left over
    rig.WaitForFullSlots();
    // And it stays so: no resubmission is lost to a completion beside it.
    // With the clock running on, a completion held up past the frames of
    // the URBs still out lets their packets go late: a failed URB, and a
    // recovery, that the scenario did not inject. The stream is judged once
    // it has run two windows of 100 ms, longer than a recovery takes, without
    // a failed URB (with the clock still: the first 200 ms).
    LONG failed = rig.stream->failedUrbs;
    for (int quiet = 0, windows = 0; quiet < 2 && windows < 30; ++windows)
    {
        rig.Run(100);
        const LONG now = rig.stream->failedUrbs;
        quiet = now == failed ? quiet + 1 : 0;
        failed = now;
    }
    EXPECT_TRUE(rig.SeenFull()) << "a resubmission was lost: " << rig.stream->GetOutstandingUrbs() << " URBs out";
    rig.Stop();
}

// Starts whose first URBs fail while the start is still sending the rest
// (the clock runs on inside the start's loop): the last URB back and the
// start's next submission meet on the count, and the recovery that follows
// must wait for every URB the start sent.
void FailingStarts(int run)
{
    Rig rig(false, false);
    for (int k = 0; k < 6; ++k)
    {
        standin::usb::IsoUrbFault fault;
        fault.nth = 1 + (uint32_t)(run + k) % 2;
        fault.urbStatus = USBD_STATUS_XACT_ERROR;
        rig.session->Port().FailIsoUrb(0x01, fault);
        size_t before = rig.Reopened();
        rig.Start();
        rig.WaitForReopened(before + 2); // the start, then the recovery
        rig.WaitForFullSlots();
        rig.Stop();
        if (rig.Cycled())
            break;
    }
}

// The worker refills slots beside completions that resubmit (and refill
// slots themselves): every URB comes back once, and the stream ends with
// every slot in flight.
void WorkerRefill(int run)
{
    Rig rig;
    rig.Run(5);
    for (int k = 0; k < 6; ++k)
    {
        // A resubmission that sends nothing leaves a slot empty until the
        // next completion fills it ...
        rig.stream->failSendAt = rig.stream->sends + 1 + (run + k) % 5;
        rig.Run(6);
        rig.stream->failSendAt = 0;
        // ... and a refill by the worker races the completions.
        rig.stream->KickRefill();
        rig.Run(1 + (ULONGLONG)(run * 3 + k) % 4);
    }
    rig.WaitForFullSlots();
    rig.Stop();
}

// The worker's refill against the last completions: with the engine mutex
// held, the worker cannot act on its refill request while completions, which
// find the request's flag set, stop resubmitting; once one or two URBs are
// left the mutex goes, and the worker's submissions meet the last
// completions on the count. The stop that follows at once must still wait
// for every URB.
void RefillAfterDrain(int run)
{
    Rig rig;
    for (int k = 0; k < 4; ++k)
    {
        rig.Run(3 + (ULONGLONG)(run + k) % 5);
        rig.stream->Mutex().Acquire();
        rig.stream->KickRefill();
        LONG left = 1 + (run + k) % 2;
        for (int waited = 0; waited < 100 && rig.stream->GetOutstandingUrbs() > left; ++waited)
            rig.Run(1);
        rig.stream->Mutex().Release();
        // A stop as soon as the worker lets the engine mutex go.
        rig.Stop();
        rig.Start();
    }
    rig.Stop();
}

class StreamRaces : public uactest::Test
{
};

// The scenario's own choices (how long to stream, which URB fails) follow
// the seed, so that a seed's replay repeats them.
int Variant()
{
    return (int)(standin::CurrentSchedule().seed % 997);
}

TEST_F(StreamRaces, AStopUnderHeavyCompletionTrafficWaitsForEveryUrb)
{
    auto result = uactest::RunUnderSeeds([&] { StopUnderTraffic(Variant()); }, Options(48));
    EXPECT_TRUE(uactest::PassedEverySeed(result));
    EXPECT_GT(result.switches, 0u);
}

TEST_F(StreamRaces, ErrorsWhileCompletionsResubmitAreNeverLost)
{
    auto result = uactest::RunUnderSeeds([&] { ErrorsWhileResubmitting(Variant()); }, Options(32));
    EXPECT_TRUE(uactest::PassedEverySeed(result));
}

TEST_F(StreamRaces, AStartWhoseUrbsFailWhileItSendsRecoversAfterEveryUrb)
{
    auto result = uactest::RunUnderSeeds([&] { FailingStarts(Variant()); }, Options(48, 150, 500));
    EXPECT_TRUE(uactest::PassedEverySeed(result));
}

TEST_F(StreamRaces, TheWorkersRefillBesideCompletionsKeepsTheSlotsFull)
{
    auto result = uactest::RunUnderSeeds([&] { WorkerRefill(Variant()); }, Options(48));
    EXPECT_TRUE(uactest::PassedEverySeed(result));
}

TEST_F(StreamRaces, TheWorkersRefillMeetingTheLastCompletionsKeepsTheCount)
{
    auto result = uactest::RunUnderSeeds([&] { RefillAfterDrain(Variant()); }, Options(64, 200));
    EXPECT_TRUE(uactest::PassedEverySeed(result));
}

// Resubmissions refused in the submit call (their completion, with the
// error, runs inside the submission): each error leads to a recovery, and the
// stream ends with every slot in flight.
void RefusedResubmissions(int run, bool plainGuard)
{
    Rig rig(plainGuard);
    for (int k = 0; k < 4; ++k)
    {
        rig.Run(3 + (ULONGLONG)(run + k) % 6);
        size_t before = rig.Reopened();
        standin::usb::IsoUrbFault fault;
        fault.nth = 1 + (uint32_t)(run + k) % 3;
        fault.atSubmit = true;
        rig.session->Port().FailIsoUrb(0x01, fault);
        if (!rig.WaitForReopened(before + 1) && plainGuard)
        {
            rig.stream->RepairGuard();
            rig.WaitForReopened(before + 1);
        }
        rig.WaitForFullSlots();
    }
    rig.Stop();
}

TEST_F(StreamRaces, ResubmissionsRefusedInTheSubmitCallAreRecoveredFrom)
{
    auto result = uactest::RunUnderSeeds([&] { RefusedResubmissions(Variant(), false); }, Options(32));
    EXPECT_TRUE(uactest::PassedEverySeed(result));
}

// The checks above catch a guard kept in a plain flag (read, set, send,
// clear): the error of a resubmission refused inside the send is cleared
// with the flag, no recovery follows, and the stream runs on with a slot
// empty.
TEST_F(StreamRaces, APlainFlagGuardFailsUnderSomeSeed)
{
    auto result = uactest::RunUnderSeeds([&] { RefusedResubmissions(Variant(), true); }, Options(32));
    EXPECT_TRUE(result.failed);
    if (result.failed)
        std::printf("a plain-flag guard failed under %s\n", result.Replay().c_str());
}
} // namespace
} // namespace streamtest
