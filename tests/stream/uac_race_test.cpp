// The UAC streams under seeded interleaving on two virtual processors: data
// and feedback completions run as DPCs beside stops, closes, recoveries and
// an unplug. Under every seed each stop returns with every URB (feedback
// URBs included) back, the feedback contexts are in their slots before the
// close frees them, and the device is removed with nothing left in the pool.
#include "stream/uac_fixture.h"
#include "support/schedule.h"

namespace streamtest
{
namespace
{
using testbed::Speed;

int Variant()
{
    return (int)(standin::CurrentSchedule().seed % 997);
}

uactest::SeedOptions Options(int seeds)
{
    uactest::SeedOptions o;
    o.seeds = seeds;
    o.processors = 2;
    o.switchPerMille = 200;
    return o;
}

// A UAC2 device with a render stream (ASIO shape, 1 ms, every slot) and a
// UAC1-style capture stream of the UAC2 class, both playing.
struct Rig
{
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    CUac2RenderStream *render = nullptr;
    CUac2CaptureStream *capture = nullptr;
    TestClient renderClient, captureClient;

    Rig()
    {
        device = std::make_shared<testbed::VirtualDevice>(testbed::Uac2StreamDefinition(Speed::High, 1));
        device->SetClockPpm(300);
        standin::usb::PortOptions options;
        options.completionJitter = 3 * standin::kMs;
        // Feedback reads trailing the data by a few frames: a stop's last
        // URB back is then a feedback URB.
        options.asapLatencyFrames = 3 + (uint32_t)Variant() % 5;
        session = std::make_unique<host::DeviceSession>(device, DriverEntry, options);
        EXPECT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        IAudioHal *hal = GetAdapterExtension(session->Fdo())->pDevice;
        WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
        render = new (NonPagedPool, USBS_POOL_TAG) CUac2RenderStream(NULL, 1, 1, 0);
        capture = new (NonPagedPool, USBS_POOL_TAG) CUac2CaptureStream(NULL, 2, 4, 0);
        render->NonDelegatingAddRef();
        capture->NonDelegatingAddRef();
        Start(render, STREAM_DIRECTION_RENDER, hal, f, &renderClient);
        Start(capture, STREAM_DIRECTION_CAPTURE, hal, f, &captureClient);
    }
    void Start(CUacIsoStream *s, ULONG direction, IAudioHal *hal, WAVEFORMATEXTENSIBLE f, TestClient *c)
    {
        EXPECT_EQ(s->StartEngine(direction, hal), STATUS_SUCCESS);
        EXPECT_EQ(s->AddAltSettingFormat(&f, 1), STATUS_SUCCESS);
        EXPECT_EQ(AllocateEngineBuffers(s), STATUS_SUCCESS);
        EXPECT_EQ(
            s->RegisterClient(STREAM_CLIENT_KEY_ASIO, &f, 1, ISO_TRANSFER_SLOTS, TestClient::Callback, c, &c->record),
            STATUS_SUCCESS);
        ULONG ms = 0, frame = 0;
        EXPECT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), STATUS_SUCCESS);
        EXPECT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
    }
    // Stop: every URB back when it returns; then the close.
    void Leave(CUacIsoStream *s, TestClient *c)
    {
        if (!c->record)
            return;
        s->StopClient(c->Registration(), NULL);
        EXPECT_EQ(s->GetOutstandingUrbs(), 0) << "URBs out when the stop returned";
        if (s->GetOutstandingUrbs())
            standin::SleepMs(20);
        EXPECT_EQ(s->ReleaseClient(c->Registration()), STATUS_SUCCESS);
        EXPECT_EQ(s->UnregisterClient(c->Registration()), STATUS_SUCCESS);
        EXPECT_EQ(s->GetStreamState(), STREAM_STATE_CLOSED);
        c->record = nullptr;
    }
    ~Rig()
    {
        Leave(render, &renderClient);
        Leave(capture, &captureClient);
        EXPECT_EQ(standin::verifier::LiveLookasideCount(), 0u);
        render->NonDelegatingRelease();
        capture->NonDelegatingRelease();
        EXPECT_EQ(static_cast<CUsbAudioDevice *>(static_cast<CAudioHal *>(GetAdapterExtension(session->Fdo())->pDevice))
                      ->GetActiveStreamCount(),
                  0);
        EXPECT_EQ(session->Close(), 0u);
    }
};

class UacStreamRaces : public uactest::Test
{
};

// Stops and closes at varied moments while data and feedback completions run.
TEST_F(UacStreamRaces, StopsAndClosesBesideDataAndFeedbackCompletions)
{
    auto result = uactest::RunUnderSeeds(
        [&] {
            int run = Variant();
            Rig rig;
            for (int k = 0; k < 3; ++k)
            {
                standin::SleepMs(2 + (ULONGLONG)(run + k) % 7);
                rig.render->StopClient(rig.renderClient.Registration(), NULL);
                EXPECT_EQ(rig.render->GetOutstandingUrbs(), 0);
                ULONG ms = 0;
                EXPECT_EQ(rig.render->StartClient(rig.renderClient.Registration(),
                                                  rig.session->Port().CurrentFrame() + 2, &ms, NULL),
                          STATUS_SUCCESS);
            }
            standin::SleepMs(1 + (ULONGLONG)run % 5);
        },
        Options(32));
    EXPECT_TRUE(uactest::PassedEverySeed(result));
    EXPECT_GT(result.switches, 0u);
}

// A failing feedback URB and a stalled data pipe while completions run: the
// recovery waits for every URB, resets the pipes and fills every slot again.
TEST_F(UacStreamRaces, RecoveryBesideCompletions)
{
    auto result = uactest::RunUnderSeeds(
        [&] {
            int run = Variant();
            Rig rig;
            standin::SleepMs(3 + (ULONGLONG)run % 5);
            standin::usb::IsoUrbFault fault;
            fault.nth = 1 + (uint32_t)run % 3;
            rig.session->Port().FailIsoUrb(0x81, fault);
            standin::SleepMs(30);
            rig.device->StallEndpoint(0x01);
            standin::SleepMs(60);
            ULONG most = 0;
            for (int i = 0; i < 20; ++i)
            {
                standin::SleepMs(1);
                most = std::max(most, rig.render->GetBusyDataSlots());
            }
            EXPECT_EQ(most, (ULONG)ISO_TRANSFER_SLOTS);
        },
        Options(24));
    EXPECT_TRUE(uactest::PassedEverySeed(result));
}

// The device leaves at a varied moment, also while the streams stop: every
// URB comes back, the streams close, nothing is left.
TEST_F(UacStreamRaces, UnplugMidStream)
{
    auto result = uactest::RunUnderSeeds(
        [&] {
            int run = Variant();
            Rig rig;
            rig.device->DisconnectAt(standin::Now() + (ULONGLONG)(1 + run % 9) * standin::kMs +
                                     (ULONGLONG)(run % 7) * standin::kMs / 8);
            if (run % 2)
            {
                standin::SleepMs(40);
                EXPECT_EQ(rig.render->GetOutstandingUrbs(), 0);
                EXPECT_EQ(rig.capture->GetOutstandingUrbs(), 0);
            }
            else
                standin::SleepMs((ULONGLONG)(1 + run % 9)); // the rig's stops meet the removal
        },
        Options(32));
    EXPECT_TRUE(uactest::PassedEverySeed(result));
}
} // namespace
} // namespace streamtest
