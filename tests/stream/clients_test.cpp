// Client arbitration against a reference model. A stream whose open, close,
// run and stop only record their calls (and fail when the plan says so) is
// driven by seeded random sequences of register, acquire, start, stop,
// release and unregister for the wave key, the ASIO key and a client with a
// duplicate key; after every step the statuses, the three lists, the open and
// current client, the active flags, the stream calls and the format-change
// events every callback received are compared with the model's.
//
// The model: the stream is open in the format of the highest-keyed acquired
// client and runs only for that client once it has started; a started client
// that is not the open client waits (active) and runs when the open client
// releases; releasing a started client stops it first; the acquisition
// answers the current frame number.
#include "stream/fixture.h"

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

namespace streamtest
{
namespace
{
// Which opens and runs fail: a fixed function of the call's number.
struct FailurePlan
{
    uint32_t seed = 0;
    uint32_t percent = 0;
    bool Fails(int kind, int index) const
    {
        if (!percent)
            return false;
        uint32_t h = seed * 2654435761u ^ (uint32_t)kind * 40503u ^ (uint32_t)index * 2246822519u;
        h ^= h >> 15;
        h *= 2246822519u;
        h ^= h >> 13;
        return h % 100 < percent;
    }
};
constexpr int kOpen = 1, kRun = 2;

// A stream whose open, close, run and stop keep the state machine and record
// their calls.
class CModelStream : public CUsbIsoStream
{
  public:
    explicit CModelStream(const FailurePlan *plan) : CUsbIsoStream(NULL, 1, 0), m_plan(plan)
    {
    }
    NTSTATUS OpenStream(StreamClientRecord *pClient, PULONG pulFrame) override
    {
        int n = opens++;
        calls.push_back("open " + std::to_string(pClient->Key));
        if (m_plan->Fails(kOpen, n))
            return STATUS_UNSUCCESSFUL;
        if (m_StreamState != STREAM_STATE_CLOSED)
            return STATUS_INSUFFICIENT_RESOURCES;
        m_StreamState = STREAM_STATE_OPEN;
        *pulFrame = 1000 + n;
        return STATUS_SUCCESS;
    }
    NTSTATUS CloseStream() override
    {
        calls.push_back("close");
        if (m_StreamState != STREAM_STATE_OPEN)
            return STATUS_INVALID_PARAMETER;
        m_StreamState = STREAM_STATE_CLOSED;
        return STATUS_SUCCESS;
    }
    NTSTATUS Run(ULONG ulStartFrame, BOOLEAN) override
    {
        int n = runs++;
        calls.push_back("run " + std::to_string(ulStartFrame));
        if (m_StreamState != STREAM_STATE_OPEN)
            return STATUS_UNSUCCESSFUL;
        if (m_plan->Fails(kRun, n))
            return STATUS_UNSUCCESSFUL;
        m_StreamState = STREAM_STATE_RUNNING;
        return STATUS_SUCCESS;
    }
    NTSTATUS Stop() override
    {
        calls.push_back("stop");
        if (m_StreamState != STREAM_STATE_RUNNING)
            return STATUS_UNSUCCESSFUL;
        m_StreamState = STREAM_STATE_OPEN;
        return STATUS_SUCCESS;
    }
    std::vector<std::string> calls;
    int opens = 0, runs = 0;

  private:
    const FailurePlan *m_plan;
};

// The reference model of the client operations.
struct Model
{
    struct Rec
    {
        ULONG key;
        ULONG ms;
        ULONG urbs;
        bool active = false;
    };
    const FailurePlan *plan;
    std::map<int, Rec> recs; // by client slot, while registered
    std::vector<int> registered, acquired, started;
    int open = -1, current = -1, state = 0, opens = 0, runs = 0;
    std::vector<std::string> calls;
    std::vector<std::string> events;

    static bool In(const std::vector<int> &v, int x)
    {
        return std::find(v.begin(), v.end(), x) != v.end();
    }
    static void Remove(std::vector<int> &v, int x)
    {
        v.erase(std::remove(v.begin(), v.end(), x), v.end());
    }
    int Head(const std::vector<int> &v) const
    {
        return v.empty() ? -1 : v.front();
    }
    bool Insert(std::vector<int> &v, int x)
    {
        for (size_t i = 0; i < v.size(); ++i)
        {
            if (recs[v[i]].key == recs[x].key)
                return false;
            if (recs[v[i]].key < recs[x].key)
            {
                v.insert(v.begin() + (long)i, x);
                return true;
            }
        }
        v.push_back(x);
        return true;
    }
    void Event(int x, bool reopened)
    {
        ULONG ms = x >= 0 ? recs[x].ms | (reopened ? STREAM_EVENT_REOPENED : 0) : 0;
        events.push_back(std::to_string(x) + " " + std::to_string(ms) + " " +
                         std::to_string(x >= 0 ? recs[x].urbs : 0));
    }
    NTSTATUS Open(int x, ULONG *frame)
    {
        int n = opens++;
        calls.push_back("open " + std::to_string(recs[x].key));
        if (plan->Fails(kOpen, n))
            return STATUS_UNSUCCESSFUL;
        if (state != 0)
            return STATUS_INSUFFICIENT_RESOURCES;
        state = 1;
        *frame = 1000 + n;
        return STATUS_SUCCESS;
    }
    NTSTATUS Close()
    {
        calls.push_back("close");
        if (state != 1)
            return STATUS_INVALID_PARAMETER;
        state = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS Run(ULONG frame)
    {
        int n = runs++;
        calls.push_back("run " + std::to_string(frame));
        if (state != 1 || plan->Fails(kRun, n))
            return STATUS_UNSUCCESSFUL;
        state = 2;
        return STATUS_SUCCESS;
    }
    void Stop()
    {
        calls.push_back("stop");
        if (state == 2)
            state = 1;
    }
    void RunSwitched(int top, ULONG frame)
    {
        current = top;
        Event(top, true);
        if (!NT_SUCCESS(Run(frame + STREAM_SWITCH_MARGIN_FRAMES)))
            Close();
    }

    NTSTATUS Register(int x, ULONG key, ULONG ms, ULONG urbs)
    {
        if (ms == 0 || urbs == 0 || urbs > ISO_TRANSFER_SLOTS)
            return STATUS_INVALID_PARAMETER;
        recs[x] = Rec{key, ms, urbs};
        registered.push_back(x);
        return STATUS_SUCCESS;
    }
    NTSTATUS Unregister(int x)
    {
        if (!In(registered, x))
            return STATUS_UNSUCCESSFUL;
        Remove(registered, x);
        recs.erase(x);
        return STATUS_SUCCESS;
    }
    NTSTATUS Acquire(int x, ULONG *ms)
    {
        if (!In(registered, x))
            return STATUS_INVALID_PARAMETER;
        if (!Insert(acquired, x))
            return STATUS_INVALID_PARAMETER;
        int top = Head(acquired);
        if (top != open)
        {
            if (open >= 0)
            {
                if (state == 2)
                    Stop();
                Close();
            }
            ULONG frame;
            NTSTATUS s = Open(top, &frame);
            if (!NT_SUCCESS(s))
            {
                Remove(acquired, top);
                return s;
            }
            open = top;
        }
        Remove(registered, x);
        *ms = recs[open].ms;
        return STATUS_SUCCESS;
    }
    NTSTATUS Stop(int x)
    {
        if (!In(started, x))
            return STATUS_INVALID_PARAMETER;
        Remove(started, x);
        int top = Head(started);
        NTSTATUS status = STATUS_SUCCESS;
        if (top < 0 || top != current)
        {
            if (top < 0 || top != open)
            {
                Stop();
                recs[x].active = false;
            }
            else
            {
                Stop();
                recs[x].active = false;
                Close();
                current = top;
                ULONG frame;
                NTSTATUS s = Open(top, &frame);
                if (!NT_SUCCESS(s))
                {
                    Close();
                    return s;
                }
                RunSwitched(top, frame);
            }
        }
        else
            recs[x].active = false;
        current = top;
        return status;
    }
    NTSTATUS Release(int x)
    {
        if (In(started, x))
            Stop(x);
        if (!In(acquired, x))
            return STATUS_INVALID_PARAMETER;
        Remove(acquired, x);
        int top = Head(acquired);
        NTSTATUS status = STATUS_SUCCESS;
        if (top < 0)
            Close();
        else if (top != open && state == 1)
        {
            Close();
            open = top;
            ULONG frame;
            status = Open(top, &frame);
            if (!NT_SUCCESS(status))
                Close();
            else if (In(started, top))
                RunSwitched(top, frame);
        }
        open = top;
        registered.push_back(x);
        return status;
    }
    NTSTATUS Start(int x, ULONG frame, ULONG *ms)
    {
        if (state == 0 || !In(acquired, x))
            return STATUS_INVALID_PARAMETER;
        if (!Insert(started, x))
            return STATUS_INVALID_PARAMETER;
        int top = Head(started), previous = current, shape = current;
        if (top == previous)
        {
            Event(previous, false);
            recs[x].active = true;
        }
        else if (top != open)
        {
            recs[x].active = true;
            shape = open;
        }
        else
        {
            current = top;
            Event(top, true);
            recs[x].active = true;
            if (!NT_SUCCESS(Run(frame)))
            {
                Close();
                Remove(started, top);
                recs[top].active = false;
                if (x != top)
                {
                    Remove(started, x);
                    recs[x].active = false;
                }
                current = previous;
                if (previous >= 0)
                    Event(previous, false);
                return STATUS_UNSUCCESSFUL;
            }
            shape = current;
        }
        *ms = recs[shape].ms;
        return STATUS_SUCCESS;
    }
};

class Clients;

// One client slot: its key and URB shape, its record while registered, and
// the format-change events its callback received ("slot ms urbs").
struct Slot
{
    ULONG key;
    ULONG ms;
    ULONG urbs;
    StreamClientRecord *record = nullptr;
    Clients *owner = nullptr;
    std::vector<std::string> events;
};

class Clients : public uactest::Test
{
  protected:
    FailurePlan plan;
    CModelStream *stream = nullptr;
    Model model;
    std::vector<std::unique_ptr<Slot>> slots;
    std::string trace;
    ULONG nextFrame = 100; // the start frame of the next start

    void SetUp() override
    {
        stream = new (NonPagedPool, USBS_POOL_TAG) CModelStream(&plan);
        stream->NonDelegatingAddRef();
        ASSERT_EQ(stream->StartEngine(STREAM_DIRECTION_RENDER, NULL), STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
        ASSERT_EQ(stream->AddAltSettingFormat(&f, 1), STATUS_SUCCESS);
        model.plan = &plan;
        // The wave stream, the ASIO interface, and a second client with the wave key.
        const ULONG keys[] = {STREAM_CLIENT_KEY_WAVE, STREAM_CLIENT_KEY_ASIO, STREAM_CLIENT_KEY_WAVE};
        const ULONG ms[] = {5, 2, 4};
        const ULONG urbs[] = {3, 4, 2};
        for (int i = 0; i < 3; ++i)
        {
            slots.push_back(std::make_unique<Slot>());
            *slots.back() = Slot{keys[i], ms[i], urbs[i], nullptr, this, {}};
        }
    }
    void TearDown() override
    {
        LeaveAll();
        EXPECT_EQ(stream->GetStreamState(), STREAM_STATE_CLOSED) << trace;
        stream->NonDelegatingRelease();
        uactest::Test::TearDown();
    }
    // Every client leaves the way callers do: stop, release, unregister.
    void LeaveAll()
    {
        for (int i = 0; i < (int)slots.size(); ++i)
            if (slots[i]->record)
            {
                Do("stop", i);
                Do("release", i);
                Do("unregister", i);
            }
    }

    static void Listen(PVOID context, PVOID argument1, PVOID)
    {
        auto *slot = static_cast<Slot *>(context);
        auto *event = static_cast<StreamEngineEvent *>(argument1);
        if (event->Code != STREAM_EVENT_FORMAT_CHANGE)
            return;
        slot->events.push_back(std::to_string(slot->owner->SlotOf(event->Client)) + " " +
                               std::to_string(event->FormatChange.MsPerUrb) + " " +
                               std::to_string(event->FormatChange.UrbsInFlight));
    }
    PVOID Registration(int i)
    {
        return slots[i]->record ? slots[i]->record->Registration : NULL;
    }
    int SlotOf(StreamClientRecord *r)
    {
        for (int i = 0; i < (int)slots.size(); ++i)
            if (r && slots[i]->record == r)
                return i;
        return -1;
    }
    std::vector<int> List(ULONG which)
    {
        std::vector<int> v;
        for (ULONG i = 0; i < stream->GetClientCount(which); ++i)
            v.push_back(SlotOf(stream->GetClient(which, i)));
        return v;
    }

    // One operation on the stream and on the model; everything compared.
    // Answers the stream calls the step made.
    std::vector<std::string> Do(const std::string &op, int i, bool badShape = false)
    {
        trace += op + " " + std::to_string(i) + (badShape ? " (bad shape)" : "") + "\n";
        Slot &s = *slots[i];
        size_t callsBefore = stream->calls.size(), modelCalls = model.calls.size(), modelEvents = model.events.size();
        std::vector<size_t> seenBefore;
        std::vector<bool> wasRegistered;
        for (auto &sl : slots)
        {
            seenBefore.push_back(sl->events.size());
            wasRegistered.push_back(sl->record != nullptr);
        }
        NTSTATUS got = STATUS_SUCCESS, want = STATUS_INVALID_PARAMETER;
        ULONG ms = 0, frame = 0, wantMs = 0;
        bool known = model.recs.count(i) != 0;
        if (op == "register")
        {
            WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
            ULONG m = badShape ? 0 : s.ms;
            StreamClientRecord *record = nullptr;
            got = stream->RegisterClient(s.key, &f, m, s.urbs, Listen, &s, &record);
            want = model.Register(i, s.key, m, s.urbs);
            if (NT_SUCCESS(got))
                s.record = record;
        }
        else if (op == "unregister")
        {
            got = stream->UnregisterClient(Registration(i));
            want = known ? model.Unregister(i) : STATUS_UNSUCCESSFUL;
            if (NT_SUCCESS(got))
                s.record = nullptr;
        }
        else if (op == "acquire")
        {
            got = stream->AcquireClient(Registration(i), &ms, &frame);
            if (known)
                want = model.Acquire(i, &wantMs);
        }
        else if (op == "release")
        {
            got = stream->ReleaseClient(Registration(i));
            if (known)
                want = model.Release(i);
        }
        else if (op == "start")
        {
            ULONG startFrame = nextFrame++;
            got = stream->StartClient(Registration(i), startFrame, &ms, NULL);
            if (known)
                want = model.Start(i, startFrame, &wantMs);
        }
        else if (op == "stop")
        {
            got = stream->StopClient(Registration(i), NULL);
            if (known)
                want = model.Stop(i);
        }
        std::vector<std::string> calls(stream->calls.begin() + (long)callsBefore, stream->calls.end());
        EXPECT_EQ(got, want) << trace;
        if (NT_SUCCESS(got) && (op == "acquire" || op == "start"))
            EXPECT_EQ(ms, wantMs) << trace;
        if (NT_SUCCESS(got) && op == "acquire")
            EXPECT_EQ(frame, 0u) << "the frame number now (no device: 0)\n" << trace;
        EXPECT_EQ(calls, std::vector<std::string>(model.calls.begin() + (long)modelCalls, model.calls.end())) << trace;
        // Every client registered before and after the step received exactly
        // the step's format-change events.
        std::vector<std::string> wantEvents(model.events.begin() + (long)modelEvents, model.events.end());
        for (size_t k = 0; k < slots.size(); ++k)
            if (wasRegistered[k] && slots[k]->record)
                EXPECT_EQ(
                    std::vector<std::string>(slots[k]->events.begin() + (long)seenBefore[k], slots[k]->events.end()),
                    wantEvents)
                    << "client " << k << "\n"
                    << trace;
        EXPECT_EQ(List(CStreamEngine::RegisteredClients), model.registered) << trace;
        EXPECT_EQ(List(CStreamEngine::AcquiredClients), model.acquired) << trace;
        EXPECT_EQ(List(CStreamEngine::StartedClients), model.started) << trace;
        EXPECT_EQ(SlotOf(stream->GetOpenClient()), model.open) << trace;
        EXPECT_EQ(SlotOf(stream->GetCurrentClient()), model.current) << trace;
        EXPECT_EQ(stream->GetStreamState(), model.state) << trace;
        for (auto &[slot, rec] : model.recs)
            if (slots[slot]->record)
                EXPECT_EQ(slots[slot]->record->Active != 0, rec.active) << "client " << slot << "\n" << trace;
        // While the stream runs, it runs for its open client.
        if (model.state == STREAM_STATE_RUNNING)
            EXPECT_EQ(model.current, model.open) << trace;
        return calls;
    }
    const std::vector<std::string> &Events(int i)
    {
        return slots[i]->events;
    }
};

TEST_F(Clients, RandomSequencesFollowTheModel)
{
    // Weighted towards the operations that move the stream.
    const char *ops[] = {"register", "register", "acquire", "acquire", "acquire", "start",     "start",
                         "start",    "stop",     "stop",    "release", "release", "unregister"};
    for (uint32_t seed = 1; seed <= 3000; ++seed)
    {
        std::mt19937 rng(seed);
        plan.seed = seed;
        plan.percent = seed % 3 == 0 ? 0 : 20;
        for (int step = 0; step < 40 && !HasFailure(); ++step)
        {
            int i = (int)(rng() % slots.size());
            std::string op = ops[rng() % RTL_NUMBER_OF(ops)];
            if (op == "register" && slots[i]->record)
                continue; // one record per client
            Do(op, i, op == "register" && rng() % 10 == 0);
        }
        LeaveAll();
        EXPECT_EQ(stream->GetStreamState(), STREAM_STATE_CLOSED) << trace;
        if (HasFailure())
        {
            ADD_FAILURE() << "seed " << seed;
            return;
        }
        trace.clear();
    }
}

constexpr int kWave = 0, kAsio = 1, kSecondWave = 2;
using Calls = std::vector<std::string>;

// The wave client runs; ASIO acquires: the stream stops, closes and opens in
// ASIO's format while the wave client stays acquired and started; ASIO's
// start tells every client (bit 31 set) and runs the stream for ASIO.
TEST_F(Clients, AsioTakesTheStreamFromARunningWaveClient)
{
    for (int i : {kWave, kAsio})
        Do("register", i);
    Do("acquire", kWave);
    Do("start", kWave);
    EXPECT_EQ(Do("acquire", kAsio), (Calls{"stop", "close", "open 5"}));
    EXPECT_EQ(List(CStreamEngine::StartedClients), std::vector<int>{kWave});
    EXPECT_TRUE(slots[kWave]->record->Active);
    size_t seen = Events(kWave).size();
    EXPECT_EQ(Do("start", kAsio).size(), 1u); // run
    ASSERT_EQ(Events(kWave).size(), seen + 1);
    EXPECT_EQ(Events(kWave).back(), "1 " + std::to_string(2 | STREAM_EVENT_REOPENED) + " 4");
    EXPECT_EQ(Events(kAsio).back(), Events(kWave).back());
    EXPECT_EQ(stream->GetCurrentClient(), slots[kAsio]->record);
}

// ASIO stops while the wave client is still started: the stream stops; when
// ASIO releases, the stream opens in the wave format, tells the wave client
// (bit 31 set) and runs at the open's frame number plus 5.
TEST_F(Clients, TheWaveClientGetsTheStreamBackWhenAsioLeaves)
{
    for (int i : {kWave, kAsio})
        Do("register", i);
    Do("acquire", kWave);
    Do("start", kWave);
    Do("acquire", kAsio);
    Do("start", kAsio);
    EXPECT_EQ(Do("stop", kAsio), (Calls{"stop"}));
    EXPECT_EQ(stream->GetStreamState(), STREAM_STATE_OPEN);
    size_t seen = Events(kWave).size();
    EXPECT_EQ(Do("release", kAsio), (Calls{"close", "open 3", "run " + std::to_string(1002 + 5)}));
    ASSERT_EQ(Events(kWave).size(), seen + 1);
    EXPECT_EQ(Events(kWave).back(), "0 " + std::to_string(5 | STREAM_EVENT_REOPENED) + " 3");
    EXPECT_EQ(stream->GetStreamState(), STREAM_STATE_RUNNING);
    EXPECT_EQ(stream->GetCurrentClient(), slots[kWave]->record);
}

TEST_F(Clients, AnEqualKeyCannotAcquireAndStaysRegistered)
{
    for (int i : {kWave, kSecondWave})
        Do("register", i);
    Do("acquire", kWave);
    stream->calls.clear();
    Do("acquire", kSecondWave);
    EXPECT_TRUE(stream->calls.empty());
    EXPECT_EQ(List(CStreamEngine::RegisteredClients), std::vector<int>{kSecondWave});
}

// A lower client starting while ASIO runs: event 2 for the current client
// without bit 31, the record marked active, the stream left alone.
TEST_F(Clients, StartingBehindTheCurrentClientLeavesTheStreamAlone)
{
    for (int i : {kWave, kAsio})
        Do("register", i);
    Do("acquire", kAsio);
    Do("start", kAsio);
    Do("acquire", kWave);
    EXPECT_TRUE(Do("start", kWave).empty());
    EXPECT_EQ(Events(kWave).back(), "1 2 4");
    EXPECT_TRUE(slots[kWave]->record->Active);
}

TEST_F(Clients, AnAcquiredClientCannotUnregister)
{
    Do("register", kWave);
    Do("acquire", kWave);
    EXPECT_EQ(stream->UnregisterClient(Registration(kWave)), STATUS_UNSUCCESSFUL);
    model.Unregister(-1);
    EXPECT_EQ(List(CStreamEngine::AcquiredClients), std::vector<int>{kWave});
}

TEST_F(Clients, TheLastStopStopsTheStreamAndTheLastReleaseClosesIt)
{
    Do("register", kWave);
    EXPECT_EQ(Do("acquire", kWave), (Calls{"open 3"}));
    EXPECT_EQ(Do("start", kWave), (Calls{"run 100"}));
    EXPECT_EQ(Do("stop", kWave), (Calls{"stop"}));
    EXPECT_EQ(Do("release", kWave), (Calls{"close"}));
    EXPECT_EQ(stream->GetStreamState(), STREAM_STATE_CLOSED);
}

// ASIO holds the open without running; the wave client's start waits for it
// (the stream keeps ASIO's format) and runs when ASIO has come and gone.
TEST_F(Clients, AStartedClientThatIsNotOpenWaitsForTheOpenClient)
{
    for (int i : {kWave, kAsio})
        Do("register", i);
    Do("acquire", kAsio);
    Do("acquire", kWave);
    EXPECT_TRUE(Do("start", kWave).empty());
    EXPECT_TRUE(slots[kWave]->record->Active);
    EXPECT_EQ(stream->GetCurrentClient(), nullptr);
    EXPECT_EQ(stream->GetStreamState(), STREAM_STATE_OPEN);
    EXPECT_EQ(Do("start", kAsio).size(), 1u);
    EXPECT_EQ(Do("stop", kAsio), (Calls{"stop"}));
    EXPECT_EQ(Do("release", kAsio).back(), "run 1006");
    EXPECT_EQ(stream->GetCurrentClient(), slots[kWave]->record);
}

// A started client released without a stop is stopped first: the stream
// never stays current for a record that left.
TEST_F(Clients, ReleasingAStartedClientStopsItFirst)
{
    Do("register", kWave);
    Do("acquire", kWave);
    Do("start", kWave);
    EXPECT_EQ(Do("release", kWave), (Calls{"stop", "close"}));
    EXPECT_EQ(stream->GetCurrentClient(), nullptr);
    EXPECT_FALSE(slots[kWave]->record->Active);
    Do("unregister", kWave);
}

TEST_F(Clients, AFailedOpenLeavesTheClientRegisteredAndTheStreamClosed)
{
    plan.seed = 0;
    plan.percent = 100;
    Do("register", kWave);
    EXPECT_EQ(Do("acquire", kWave), (Calls{"open 3"}));
    EXPECT_EQ(List(CStreamEngine::RegisteredClients), std::vector<int>{kWave});
    EXPECT_EQ(stream->GetStreamState(), STREAM_STATE_CLOSED);
    plan.percent = 0;
}
} // namespace
} // namespace streamtest
