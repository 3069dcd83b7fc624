// The first URBs of a run on the UAC streams, through the virtual host and
// device: a start whose frame has gone by before its URBs reach the bus (the
// starting thread held up after the client took its frame), and a start
// whose first packets the bus refuses as late all the same. While none of the
// run has reached the device, the client's bytes reach it from the first
// one, each once and in order, and no recovery runs. Late packets behind data
// the device already took cannot go again in order: they are lost to the
// start, the rest follows in order and every byte counts played. A late
// packet once the run is going is still a transfer error of the UAC1 stream.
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
};

struct StartRow
{
    const char *name;
    Version version;
    Speed speed;
    ClientShape shape;
    Trouble trouble;
    ULONG amount; // HeldUp: milliseconds; otherwise packets refused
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
};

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
        Bring(row.version == Version::Uac1 ? testbed::Uac1StreamDefinition(row.speed)
                                           : testbed::Uac2StreamDefinition(row.speed));
        device->CaptureOut(1 << 20);
        CUacIsoStream *s = MakeRender(row.version);
        TestClient *c = Register(s, row.shape, PcmFormat(2, 48000, 16));
        ULONG ms = 0, frame = 0;
        ASSERT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
        const ULONG perMs = s->GetPacketsPerMs();
        if (row.trouble == Trouble::HeldUp)
            RunFor(row.amount);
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
        if (row.trouble == Trouble::LateInTheRun)
        {
            // The run was going: the late packet is a transfer error, and
            // the recovery opens the stream again.
            EXPECT_GE(reopened, 2u);
            EXPECT_GT(out.size(), 0u);
        }
        else if (row.trouble == Trouble::PartlyLate || row.trouble == Trouble::FirstUrbLate)
        {
            // The device took the rest of the run's first millisecond(s):
            // the late packets' data, 192 bytes a millisecond, is lost to the
            // start. What follows it reached the device once and in order,
            // the positions count every byte, and no recovery ran.
            if (standin::CurrentSchedule().clockPerMille == 0)
            {
                const size_t lost = row.amount * 192 / perMs;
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
            // at least the first 20 ms of them.
            const size_t first = 192 * 20;
            ASSERT_GE(out.size(), first);
            for (size_t i = 0; i < first; ++i)
                if (out[i] != (uint8_t)i)
                {
                    ADD_FAILURE() << "byte " << i << " of the start is " << (int)out[i];
                    break;
                }
            // With the clock still, nothing is held up once the run is going
            // (with the clock running on, a refill held up past its frame
            // loses its packets, as any running stream's does): then the
            // start's own opening is the only one (no recovery ran), every
            // byte the client wrote reached the device, once and in order,
            // and the positions count exactly those.
            if (standin::CurrentSchedule().clockPerMille == 0)
            {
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
TEST_F(StartRefused, AStopWhileFirstUrbsAreHeldGivesThemBack)
{
    for (Version version : {Version::Uac1, Version::Uac2})
    {
        SCOPED_TRACE(version == Version::Uac1 ? "UAC1" : "UAC2");
        Bring(version == Version::Uac1 ? testbed::Uac1StreamDefinition(Speed::Full)
                                       : testbed::Uac2StreamDefinition(Speed::Full));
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
        EXPECT_EQ(s->ReleaseClient(c->Registration()), STATUS_SUCCESS);
        EndSession();
    }
}
} // namespace
} // namespace streamtest
