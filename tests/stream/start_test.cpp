// The first URBs of a run on the UAC streams, through the virtual host and
// device: a start whose frame has gone by before its URBs reach the bus (the
// starting thread held up after the client took its frame), and a start
// whose first packets the bus refuses as late all the same. While none of the
// run has reached the device, the client's bytes reach it from the first
// one, each once and in order, and no recovery runs: also when a whole URB
// comes back late at once while the run's other URBs wait at the bus for
// frames still to come (they are taken back and the run goes again from its
// first byte), and when the bus completes such a URB inside the call that
// submits it. Late packets behind data the device already took cannot go
// again in order: they are lost to the start, the rest follows in order,
// every byte counts played, and the stream says how many bytes it lost, in a
// trace line and in its count. A late packet once the run is going is still a
// transfer error of the UAC1 stream.
#include "stream/uac_fixture.h"
#include "support/schedule.h"

#include <algorithm>

namespace streamtest
{
namespace
{
using testbed::Speed;

enum class Version
{
    Uac1,
    Uac2,
};

enum class Trouble
{
    HeldUp,       // the start frame the client gives has gone by at the start
    RefusedLate,  // the first packets of the run come back late
    PartlyLate,   // the first packets of the run's first URB come back late
    FirstUrbLate, // the run's first URB comes back late, the second does not
    LateInTheRun, // a packet well into the run comes back late
    // The run's n-th URB was late as a whole when it reached the bus (the
    // bus sees every one of its frames begun) and comes back at once, while
    // the run's other URBs wait at the bus for frames still to come.
    UrbLateAtOnce,
};

struct StartRow
{
    const char *name;
    Version version;
    Speed speed;
    ClientShape shape;
    Trouble trouble;
    ULONG amount; // HeldUp: milliseconds; UrbLateAtOnce: which URB; otherwise packets refused
    // Thousandths of the transfers that fail before they move which the bus
    // completes inside the submit call; 0: as the bus's options say.
    uint32_t inCall = 0;
};

const StartRow kRows[] = {
    {"Uac1FullWaveHeldUp", Version::Uac1, Speed::Full, kWave, Trouble::HeldUp, 9},
    {"Uac1HighAsioHeldUp", Version::Uac1, Speed::High, kAsio, Trouble::HeldUp, 4},
    {"Uac2FullWaveHeldUp", Version::Uac2, Speed::Full, kWave, Trouble::HeldUp, 9},
    {"Uac2HighAsioHeldUp", Version::Uac2, Speed::High, kAsio, Trouble::HeldUp, 4},
    // Every packet of the first URBs (three of 5 ms, four of 1 ms).
    {"Uac1FullWaveRefusedLate", Version::Uac1, Speed::Full, kWave, Trouble::RefusedLate, 15},
    {"Uac1HighAsioRefusedLate", Version::Uac1, Speed::High, kAsio, Trouble::RefusedLate, 32},
    {"Uac2FullWaveRefusedLate", Version::Uac2, Speed::Full, kWave, Trouble::RefusedLate, 15},
    {"Uac2HighAsioRefusedLate", Version::Uac2, Speed::High, kAsio, Trouble::RefusedLate, 32},
    {"Uac1FullWavePartlyLate", Version::Uac1, Speed::Full, kWave, Trouble::PartlyLate, 2},
    {"Uac2HighAsioPartlyLate", Version::Uac2, Speed::High, kAsio, Trouble::PartlyLate, 3},
    // Every packet of the first URB (one of 5 ms, one of 1 ms).
    {"Uac1FullWaveFirstUrbLate", Version::Uac1, Speed::Full, kWave, Trouble::FirstUrbLate, 5},
    {"Uac2HighAsioFirstUrbLate", Version::Uac2, Speed::High, kAsio, Trouble::FirstUrbLate, 8},
    {"Uac1FullWaveLateInTheRun", Version::Uac1, Speed::Full, kWave, Trouble::LateInTheRun, 1},
    // The first URB, then the second (the first, queued before it, is taken
    // back too); back from the bus's schedule, or inside the submission.
    {"Uac1FullWaveFirstUrbLateAtOnce", Version::Uac1, Speed::Full, kWave, Trouble::UrbLateAtOnce, 1},
    {"Uac2HighAsioFirstUrbLateAtOnce", Version::Uac2, Speed::High, kAsio, Trouble::UrbLateAtOnce, 1},
    {"Uac1FullWaveSecondUrbLateAtOnce", Version::Uac1, Speed::Full, kWave, Trouble::UrbLateAtOnce, 2},
    {"Uac2HighAsioSecondUrbLateAtOnce", Version::Uac2, Speed::High, kAsio, Trouble::UrbLateAtOnce, 2},
    {"Uac1FullWaveFirstUrbLateInTheCall", Version::Uac1, Speed::Full, kWave, Trouble::UrbLateAtOnce, 1, 1000},
    {"Uac2HighAsioSecondUrbLateInTheCall", Version::Uac2, Speed::High, kAsio, Trouble::UrbLateAtOnce, 2, 1000},
};

// The index of the first of the device's first `count` bytes that does not
// follow the client's stream from byte 0 (filled with the byte count) when up
// to `lost` bytes of the stream may be missing (each gap skips the fewest
// bytes that the following bytes agree with); `count` when all follow it.
size_t FirstOutOfOrder(const testbed::Bytes &out, size_t count, ULONGLONG lost)
{
    ULONGLONG expected = 0, skipped = 0;
    for (size_t i = 0; i < count; ++i, ++expected)
    {
        if (out[i] == (uint8_t)expected)
            continue;
        bool found = false;
        for (ULONGLONG k = 1; !found && skipped + k <= lost; ++k)
        {
            found = true;
            for (size_t j = i; j < count && j < i + 64 && found; ++j)
                found = out[j] == (uint8_t)(expected + k + (j - i));
            if (found)
            {
                skipped += k;
                expected += k;
            }
        }
        if (!found)
            return i;
    }
    return count;
}

// The trace lines of bytes a start lost, and what they name: "interface I:
// N bytes" each.
std::vector<std::string> LossLines()
{
    std::vector<std::string> out;
    const std::string log = standin::DbgLog();
    const std::string mark = "bytes of a run's start never reached the device";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
    {
        size_t begin = log.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t from = log.find("interface ", begin);
        out.push_back(from < at ? log.substr(from, at + 5 - from) : std::string());
    }
    return out;
}

void PrintTo(const StartRow &row, std::ostream *os)
{
    *os << row.name;
}

class StartFixture : public UacFixture
{
  protected:
    CUacIsoStream *MakeRender(Version version)
    {
        if (version == Version::Uac1)
            return Uac1Render({{PcmFormat(2, 48000, 16), 2}});
        return Uac2Render({{PcmFormat(2, 48000, 16), 1}});
    }
};

class StreamStart : public StartFixture, public testing::WithParamInterface<StartRow>
{
};

TEST_P(StreamStart, TheClientsBytesReachTheDeviceFromTheFirstOnce)
{
    const StartRow &row = GetParam();
    auto run = uactest::RunUnderSeeds([&] {
        standin::usb::PortOptions options;
        if (row.inCall)
            options.inCallPerMille = row.inCall;
        Bring(row.version == Version::Uac1 ? testbed::Uac1StreamDefinition(row.speed)
                                           : testbed::Uac2StreamDefinition(row.speed),
              options);
        device->CaptureOut(1 << 20);
        standin::ClearDbgLog();
        CUacIsoStream *s = MakeRender(row.version);
        TestClient *c = Register(s, row.shape, PcmFormat(2, 48000, 16));
        ULONG ms = 0, frame = 0;
        ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
        const ULONG perMs = s->GetPacketsPerMs();
        if (row.trouble == Trouble::HeldUp)
            RunFor(row.amount);
        else if (row.trouble == Trouble::UrbLateAtOnce)
        {
            standin::usb::IsoUrbFault late;
            late.nth = row.amount;
            late.late = true;
            Port().FailIsoUrb(0x01, late);
        }
        else if (row.trouble == Trouble::RefusedLate)
        {
            // Every packet of the run's first milliseconds, whichever URBs
            // carry them; the frames after them take packets again.
            ULONG lateUntil = frame + 2 + row.amount / perMs;
            device->FailPacketsBefore(0x01, USBD_STATUS_ISO_NOT_ACCESSED_LATE, Port().FrameTime(lateUntil));
        }
        else if (row.trouble != Trouble::LateInTheRun)
            device->FailPackets(0x01, USBD_STATUS_ISO_NOT_ACCESSED_LATE, (int)row.amount);
        else
            device->FailPackets(0x01, USBD_STATUS_ISO_NOT_ACCESSED_LATE, (int)row.amount, (int)(100 * perMs));
        ASSERT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
        RunFor(300);
        // Whatever came back late, the run is going: nothing waits to go
        // out again with its slot out of use.
        EXPECT_EQ(s->GetHeldUrbs(), 0u);
        ASSERT_EQ(s->StopClient(c->Registration(), NULL), STATUS_SUCCESS);
        EXPECT_EQ(s->GetOutstandingUrbs(), 0);

        size_t reopened = 0;
        ULONGLONG positions = 0;
        for (auto &e : c->events)
        {
            reopened += e.code == STREAM_EVENT_FORMAT_CHANGE && (e.value & STREAM_EVENT_REOPENED);
            positions += e.code == STREAM_EVENT_POSITION ? e.value : 0;
        }
        const testbed::Bytes &out = device->CapturedOut();
        const bool clockStill = standin::CurrentSchedule().clockPerMille == 0;
        if (row.trouble == Trouble::LateInTheRun)
        {
            // The run was going: the late packet is a transfer error, and
            // the recovery opens the stream again. Nothing of the start was
            // lost.
            EXPECT_GE(reopened, 2u);
            EXPECT_GT(out.size(), 0u);
            if (clockStill)
            {
                EXPECT_EQ(s->GetStartBytesLost(), 0u);
                EXPECT_TRUE(LossLines().empty()) << standin::DbgLog();
            }
        }
        else if (row.trouble == Trouble::PartlyLate || row.trouble == Trouble::FirstUrbLate)
        {
            // The device took the rest of the run's first millisecond(s):
            // the late packets' data, 192 bytes a millisecond, is lost to the
            // start. What follows it reached the device once and in order,
            // the positions count every byte, and no recovery ran.
            if (clockStill)
            {
                const size_t lost = row.amount * 192 / perMs;
                // Said once, with the stream and the bytes, and counted.
                EXPECT_EQ(s->GetStartBytesLost(), lost);
                EXPECT_EQ(LossLines(), std::vector<std::string>{"interface 1: " + std::to_string(lost) + " bytes"})
                    << standin::DbgLog();
                EXPECT_EQ(reopened, 1u);
                EXPECT_EQ(positions, c->filled);
                EXPECT_EQ(out.size() + lost, c->filled);
                EXPECT_GE(out.size(), (size_t)192 * 250);
                for (size_t i = 0; i < out.size(); ++i)
                    if (out[i] != (uint8_t)(i + lost))
                    {
                        ADD_FAILURE() << "byte " << i << " of " << out.size() << " is " << (int)out[i] << ", not "
                                      << (int)(uint8_t)(i + lost);
                        break;
                    }
            }
        }
        else
        {
            // The client's first bytes reached the device first, in order:
            // at least the first 20 ms of them. With the clock running on,
            // those of the run's first URBs: a refill held up past its frame
            // loses its packets, as any running stream's does (the UAC2
            // stream without a recovery); and a URB after a late one may have
            // begun before the late one came back, so that the start loses
            // what the stream says it lost.
            const size_t first = clockStill ? 192 * 20 : 192 * row.shape.msPerUrb * row.shape.urbs;
            ASSERT_GE(out.size(), first);
            const ULONGLONG lost = s->GetStartBytesLost();
            ULONGLONG said = 0;
            for (const std::string &line : LossLines())
                said += std::stoull(line.substr(line.find(':') + 1));
            EXPECT_EQ(said, lost) << standin::DbgLog();
            size_t at = FirstOutOfOrder(out, first, clockStill ? 0 : lost);
            if (at < first)
                ADD_FAILURE() << "byte " << at << " of the start is " << (int)out[at] << " (" << lost
                              << " bytes said lost)";
            // With the clock still, nothing is held up once the run is going:
            // then the start's own opening is the only one (no recovery ran), every
            // byte the client wrote reached the device, once and in order,
            // and the positions count exactly those.
            if (clockStill)
            {
                EXPECT_EQ(s->GetStartBytesLost(), 0u);
                EXPECT_TRUE(LossLines().empty()) << standin::DbgLog();
                EXPECT_EQ(reopened, 1u);
                EXPECT_GE(out.size(), (size_t)192 * 250);
                EXPECT_EQ(out.size(), c->filled);
                EXPECT_EQ(positions, c->filled);
                for (size_t i = first; i < out.size(); ++i)
                    if (out[i] != (uint8_t)i)
                    {
                        ADD_FAILURE() << "byte " << i << " of " << out.size() << " is " << (int)out[i];
                        break;
                    }
            }
        }
        EndSession();
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}

INSTANTIATE_TEST_SUITE_P(Uac, StreamStart, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<StartRow> &i) { return std::string(i.param.name); });

// The same rows with the bus completing half the transfers that fail before
// they move inside the call that submits them (drawn per seed).
std::vector<StartRow> InCallRows()
{
    std::vector<StartRow> rows(std::begin(kRows), std::end(kRows));
    for (StartRow &row : rows)
        if (!row.inCall)
            row.inCall = 500;
    return rows;
}

INSTANTIATE_TEST_SUITE_P(InCall, StreamStart, testing::ValuesIn(InCallRows()),
                         [](const testing::TestParamInfo<StartRow> &i) { return std::string(i.param.name); });

// A first URB the bus refuses inside its submission (a failed request whose
// packets never ran, their statuses still the ones it went out with): the
// start fails with every URB back and none held, and the client starts the
// stream again.
using StartRefused = StartFixture;

TEST_F(StartRefused, AStartWhoseFirstUrbTheBusRefusesFailsWholeAndStartsAgain)
{
    for (Version version : {Version::Uac1, Version::Uac2})
    {
        SCOPED_TRACE(version == Version::Uac1 ? "UAC1" : "UAC2");
        Bring(version == Version::Uac1 ? testbed::Uac1StreamDefinition(Speed::Full)
                                       : testbed::Uac2StreamDefinition(Speed::Full));
        device->CaptureOut(1 << 20);
        CUacIsoStream *s = MakeRender(version);
        TestClient *c = Register(s, kWave, PcmFormat(2, 48000, 16));
        ULONG ms = 0, frame = 0;
        ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
        standin::usb::IsoUrbFault fault;
        fault.atSubmit = true;
        Port().FailIsoUrb(0x01, fault);
        EXPECT_FALSE(NT_SUCCESS(s->StartClient(c->Registration(), frame + 2, &ms, NULL)));
        EXPECT_EQ(s->GetOutstandingUrbs(), 0);
        EXPECT_EQ(s->GetHeldUrbs(), 0u);
        EXPECT_EQ(s->ReleaseClient(c->Registration()), STATUS_SUCCESS);
        ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
        ASSERT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
        RunFor(100);
        ASSERT_EQ(s->StopClient(c->Registration(), NULL), STATUS_SUCCESS);
        EXPECT_GE(device->CapturedOut().size(), (size_t)192 * 80);
        EndSession();
    }
}

// A stop while the run's first URBs are held (the bus refused them as late,
// and the run's last URB is still out, so they have not gone again): the
// stop gives them back, counted played, and nothing of the open is left.
// Their bytes never reached the device: the stream says so and counts them.
TEST_F(StartRefused, AStopWhileFirstUrbsAreHeldGivesThemBack)
{
    for (Version version : {Version::Uac1, Version::Uac2})
    {
        SCOPED_TRACE(version == Version::Uac1 ? "UAC1" : "UAC2");
        Bring(version == Version::Uac1 ? testbed::Uac1StreamDefinition(Speed::Full)
                                       : testbed::Uac2StreamDefinition(Speed::Full));
        device->CaptureOut(1 << 20);
        standin::ClearDbgLog();
        CUacIsoStream *s = MakeRender(version);
        TestClient *c = Register(s, kWave, PcmFormat(2, 48000, 16));
        ULONG ms = 0, frame = 0;
        ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
        device->FailPackets(0x01, USBD_STATUS_ISO_NOT_ACCESSED_LATE, 15); // the three first URBs
        ASSERT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
        for (int i = 0; i < 40 && s->GetHeldUrbs() == 0; ++i)
            RunFor(1);
        ASSERT_GT(s->GetHeldUrbs(), 0u);
        ASSERT_EQ(s->StopClient(c->Registration(), NULL), STATUS_SUCCESS);
        EXPECT_EQ(s->GetHeldUrbs(), 0u);
        EXPECT_EQ(s->GetOutstandingUrbs(), 0);
        ULONGLONG positions = 0;
        for (auto &e : c->events)
            positions += e.code == STREAM_EVENT_POSITION ? e.value : 0;
        EXPECT_EQ(positions, c->filled);
        // Whole URBs of 5 ms (960 bytes), at most what the device missed.
        const ULONGLONG lost = s->GetStartBytesLost();
        EXPECT_GT(lost, 0u);
        EXPECT_EQ(lost % 960, 0u);
        EXPECT_LE(lost, c->filled - device->CapturedOut().size());
        EXPECT_EQ(LossLines(), std::vector<std::string>{"interface 1: " + std::to_string(lost) + " bytes"})
            << standin::DbgLog();
        EXPECT_EQ(s->ReleaseClient(c->Registration()), STATUS_SUCCESS);
        EndSession();
    }
}

// A first URB the bus accepts and fails at once, inside the call that
// submits it (a failed request, its packets never run): the start stands, the
// completion waits until the submission gave the send lock back, and the
// stream recovers from the transfer error and plays.
TEST_F(StartRefused, AFirstUrbFailedInsideItsSubmissionIsRecoveredFrom)
{
    for (Version version : {Version::Uac1, Version::Uac2})
    {
        SCOPED_TRACE(version == Version::Uac1 ? "UAC1" : "UAC2");
        standin::usb::PortOptions options;
        options.inCallPerMille = 1000;
        Bring(version == Version::Uac1 ? testbed::Uac1StreamDefinition(Speed::Full)
                                       : testbed::Uac2StreamDefinition(Speed::Full),
              options);
        device->CaptureOut(1 << 20);
        CUacIsoStream *s = MakeRender(version);
        TestClient *c = Register(s, kWave, PcmFormat(2, 48000, 16));
        ULONG ms = 0, frame = 0;
        ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
        standin::usb::IsoUrbFault fault;
        fault.urbStatus = USBD_STATUS_XACT_ERROR;
        Port().FailIsoUrb(0x01, fault);
        ASSERT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
        RunFor(300);
        // The recovery: UAC1 opens the stream again (the start's opening
        // and the recovery's), UAC2 resets its pipes.
        size_t reopened = 0;
        for (auto &e : c->events)
            reopened += e.code == STREAM_EVENT_FORMAT_CHANGE && (e.value & STREAM_EVENT_REOPENED);
        if (version == Version::Uac1)
            EXPECT_EQ(reopened, 2u);
        else
            EXPECT_FALSE(UrbFunctions(Port(), {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL}).empty());
        EXPECT_EQ(s->GetHeldUrbs(), 0u);
        EXPECT_GE(device->CapturedOut().size(), (size_t)192 * 100);
        ASSERT_EQ(s->StopClient(c->Registration(), NULL), STATUS_SUCCESS);
        EXPECT_EQ(s->GetOutstandingUrbs(), 0);
        EndSession();
    }
}
} // namespace
} // namespace streamtest
