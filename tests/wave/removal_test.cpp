// Removal with a pin running, and every allocation of the install, the pin
// creation and RUN failing alone.
#include "wave/wave_fixture.h"

namespace wavetest
{
namespace
{
class WaveRemoval : public WaveFixture
{
};

// The device is pulled while both pins run: the pins still answer, the host
// closes them late, nothing hangs and the pool is empty at unload.
TEST_F(WaveRemoval, SurpriseRemovalWithPinsRunning)
{
    Bring(WaveUac1Definition());
    PFILE_OBJECT pin = OpenPin(OpenWaveFilter(false), PcmFormat(2, 48000, 16));
    ASSERT_NE(pin, nullptr);
    PFILE_OBJECT capture = OpenPin(OpenWaveFilter(true), PcmFormat(2, 48000, 16));
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(host::AudioStack::SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    standin::SleepMs(30);
    session->Port().Unplug();
    session->Pnp().SurpriseRemove(session->Pdo());
    standin::SleepMs(20);
    EXPECT_TRUE(Filters(KSCATEGORY_RENDER).empty());
    EXPECT_TRUE(Filters(KSCATEGORY_CAPTURE).empty());
    ULONG position = 0;
    EXPECT_EQ(host::AudioStack::GetPosition(pin, &position), STATUS_SUCCESS);
    EXPECT_EQ(host::AudioStack::GetPosition(capture, &position), STATUS_SUCCESS);
    CloseAll();
    EXPECT_EQ(standin::verifier::LiveBlockCount(WAVE_POOL_TAG), 0u) << "miniports and streams gone";
    EXPECT_EQ(session->Close(), 0u);
}

// The subdevice is taken away (as a refresh or an unplugged jack does) while
// its pin plays: the pin goes on until the host closes it, and the miniport
// goes only after its stream.
TEST_F(WaveRemoval, SubdeviceRemovedUnderARunningPin)
{
    Bring(WaveUac1Definition());
    PFILE_OBJECT filter = OpenWaveFilter(false);
    PFILE_OBJECT pin = OpenPin(filter, PcmFormat(2, 48000, 16));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    standin::SleepMs(20);
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(hal->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(&unknown)), STATUS_SUCCESS);
    CUsbIsoStream *engine = Engine(STREAM_DIRECTION_RENDER);
    EXPECT_EQ(engine->RemoveWaveSubdevice(session->Fdo(), NULL, unknown), STATUS_SUCCESS);
    EXPECT_TRUE(Filters(KSCATEGORY_RENDER).empty());
    EXPECT_EQ(pcstandin::PhysicalConnections(session->Fdo()).size(), 1u) << "the capture connection alone";
    // A second removal finds nothing installed.
    EXPECT_EQ(engine->RemoveWaveSubdevice(session->Fdo(), NULL, unknown), STATUS_SUCCESS);
    ULONG before = 0, after = 0;
    ASSERT_EQ(host::AudioStack::GetPosition(pin, &before), STATUS_SUCCESS);
    standin::SleepMs(10);
    ASSERT_EQ(host::AudioStack::GetPosition(pin, &after), STATUS_SUCCESS);
    EXPECT_NE(before, after) << "the pin still plays";
    size_t live = standin::verifier::LiveBlockCount(WAVE_POOL_TAG);
    EXPECT_GT(live, 0u);
    CloseAll();
    EXPECT_LT(standin::verifier::LiveBlockCount(WAVE_POOL_TAG), live) << "the render miniport went with its pin";
    // Installing again brings the filter back, once.
    EXPECT_EQ(engine->InstallWaveSubdevice(session->Fdo(), NULL, unknown), STATUS_SUCCESS);
    EXPECT_EQ(engine->InstallWaveSubdevice(session->Fdo(), NULL, unknown), STATUS_SUCCESS);
    EXPECT_EQ(Filters(KSCATEGORY_RENDER).size(), 1u);
    EXPECT_EQ(pcstandin::PhysicalConnections(session->Fdo()).size(), 2u);
    unknown->Release();
}

// Every allocation of an operation fails once, alone: the operation answers
// a failure (or copes), leaves nothing behind, and the device still plays.
class WaveAllocations : public WaveFixture
{
  protected:
    enum class Step
    {
        Install,
        PinCreation,
        Run
    };
    // Allocations the step makes when nothing fails.
    uint64_t Count(Step step)
    {
        Prepare(step);
        uint64_t before = standin::verifier::AllocationCount();
        Act(step);
        uint64_t n = standin::verifier::AllocationCount() - before;
        Finish();
        return n;
    }
    PFILE_OBJECT filter = nullptr;
    PFILE_OBJECT pin = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    void Prepare(Step step)
    {
        Bring(WaveUac1Definition(), step != Step::Install);
        if (step == Step::Install)
            return;
        filter = OpenWaveFilter(false);
        if (step == Step::Run)
            pin = OpenPin(filter, PcmFormat(2, 48000, 16));
    }
    void Act(Step step)
    {
        switch (step)
        {
        case Step::Install:
            status = InstallAll();
            break;
        case Step::PinCreation: {
            FormatRequest r = ExtensibleRequest(PcmFormat(2, 48000, 16));
            pin = OpenPin(filter, r, &status);
            break;
        }
        case Step::Run:
            status = host::AudioStack::SetState(pin, KSSTATE_RUN);
            break;
        }
    }
    void Finish()
    {
        CloseAll();
        filter = nullptr;
        pin = nullptr;
        EXPECT_EQ(session->Close(), 0u);
        session.reset();
        device.reset();
        uactest::Test::TearDown(); // the clean-end check after every round
        standin::ResetForTest();
    }
    void EachFailing(Step step)
    {
        uint64_t n = Count(step);
        ASSERT_GT(n, 0u);
        for (uint64_t k = 1; k <= n; ++k)
        {
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(n));
            Prepare(step);
            standin::verifier::FailAllocationAfter(k);
            Act(step);
            standin::verifier::ClearInjections();
            if (step == Step::Install && NT_SUCCESS(status))
                EXPECT_FALSE(Filters(KSCATEGORY_RENDER).empty() && Filters(KSCATEGORY_CAPTURE).empty());
            if (step == Step::PinCreation && !NT_SUCCESS(status))
                EXPECT_EQ(pin, nullptr);
            if (step == Step::Run && !NT_SUCCESS(status))
            {
                // Every client step undone: the engine holds no client, and
                // the next RUN plays.
                EXPECT_EQ(ClientCount(Engine(STREAM_DIRECTION_RENDER)), 0u);
                ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
                EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
                standin::SleepMs(10);
                ULONG position = 0;
                EXPECT_EQ(host::AudioStack::GetPosition(pin, &position), STATUS_SUCCESS);
                EXPECT_NE(position, 0u);
            }
            Finish();
        }
    }
};

TEST_F(WaveAllocations, EachOfTheInstallFailingAlone)
{
    EachFailing(Step::Install);
}

TEST_F(WaveAllocations, EachOfThePinCreationFailingAlone)
{
    EachFailing(Step::PinCreation);
}

TEST_F(WaveAllocations, EachOfRunFailingAlone)
{
    EachFailing(Step::Run);
}
} // namespace
} // namespace wavetest
