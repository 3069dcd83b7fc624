// RUN takes three client steps of the engine (register, acquire, start);
// each failing alone leaves none of the earlier ones behind, and the next
// RUN plays.
#include "wave/wave_fixture.h"

namespace wavetest
{
namespace
{
enum class FailAt
{
    Nothing,
    Register,
    RegisterWithoutRecord, // success, but no record to hold
    Acquire,
    Start,
};

// The render stream of the wave-uac1 device with its client steps logged and
// one of them failing on request (without reaching the engine).
class StepRender : public CUac1RenderStream
{
  public:
    StepRender(PUNKNOWN outer, ULONG interfaceNumber, ULONG terminal)
        : CUac1RenderStream(outer, interfaceNumber, terminal)
    {
    }
    STDMETHODIMP RegisterClient(ULONG key, PWAVEFORMATEXTENSIBLE format, ULONG msPerUrb, ULONG urbsInFlight,
                                PCALLBACK_FUNCTION callback, PVOID context, StreamClientRecord **record) override
    {
        log.push_back("register");
        if (fail == FailAt::Register)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (fail == FailAt::RegisterWithoutRecord)
        {
            *record = NULL;
            return STATUS_SUCCESS;
        }
        return CUac1RenderStream::RegisterClient(key, format, msPerUrb, urbsInFlight, callback, context, record);
    }
    STDMETHODIMP AcquireClient(PVOID registration, PULONG msPerUrb, PULONG frame) override
    {
        log.push_back("acquire");
        if (fail == FailAt::Acquire)
            return STATUS_DEVICE_NOT_READY;
        return CUac1RenderStream::AcquireClient(registration, msPerUrb, frame);
    }
    STDMETHODIMP StartClient(PVOID registration, ULONG startFrame, PULONG msPerUrb,
                             IStreamProcessor *processor) override
    {
        log.push_back("start");
        if (fail == FailAt::Start)
            return STATUS_DEVICE_NOT_CONNECTED;
        return CUac1RenderStream::StartClient(registration, startFrame, msPerUrb, processor);
    }
    STDMETHODIMP StopClient(PVOID registration, IStreamProcessor *processor) override
    {
        log.push_back("stop");
        return CUac1RenderStream::StopClient(registration, processor);
    }
    STDMETHODIMP ReleaseClient(PVOID registration) override
    {
        log.push_back("release");
        return CUac1RenderStream::ReleaseClient(registration);
    }
    STDMETHODIMP UnregisterClient(PVOID registration) override
    {
        log.push_back("unregister");
        return CUac1RenderStream::UnregisterClient(registration);
    }
    FailAt fail = FailAt::Nothing;
    std::vector<std::string> log;
};

struct StepCase
{
    const char *name;
    FailAt fail;
    NTSTATUS status;              // what RUN answers
    std::vector<std::string> log; // the client steps RUN took and undid
};

void PrintTo(const StepCase &c, std::ostream *os)
{
    *os << c.name;
}

class WaveRunSteps : public WaveFixture, public testing::WithParamInterface<StepCase>
{
  protected:
    NTSTATUS ParseStreams() override
    {
        NTSTATUS status = MakeEngine<StepRender>(STREAM_DIRECTION_RENDER, renderFormats, 1ul, 0ul);
        if (NT_SUCCESS(status))
            status = MakeEngine<CUac1CaptureStream>(STREAM_DIRECTION_CAPTURE, captureFormats, 2ul, 3ul);
        return status;
    }
};

TEST_P(WaveRunSteps, AFailingStepUndoesTheEarlierOnes)
{
    const StepCase &c = GetParam();
    Bring(WaveUac1Definition());
    auto *engine = static_cast<StepRender *>(Engine(STREAM_DIRECTION_RENDER));
    ASSERT_NE(engine, nullptr);
    PFILE_OBJECT pin = OpenPin(OpenWaveFilter(false), PcmFormat(2, 48000, 16));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_TRUE(engine->log.empty()) << "no client step before RUN";

    engine->fail = c.fail;
    EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), c.status);
    EXPECT_EQ(engine->log, c.log);
    EXPECT_EQ(ClientCount(engine), 0u);
    EXPECT_EQ(pcstandin::PinState(pin), KSSTATE_PAUSE);
    EXPECT_EQ(device->AltSetting(1), 0) << "the stream is not open";

    // Nothing failing, RUN plays and leaves in reverse order.
    engine->log.clear();
    engine->fail = FailAt::Nothing;
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    standin::SleepMs(20);
    ULONG position = 0;
    EXPECT_EQ(host::AudioStack::GetPosition(pin, &position), STATUS_SUCCESS);
    EXPECT_NE(position, 0u);
    ASSERT_EQ(host::AudioStack::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(engine->log, (std::vector<std::string>{"register", "acquire", "start", "stop", "release", "unregister"}));
    EXPECT_EQ(ClientCount(engine), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WaveRunSteps,
    testing::Values(StepCase{"Register", FailAt::Register, STATUS_INSUFFICIENT_RESOURCES, {"register"}},
                    StepCase{"RegisterWithoutRecord", FailAt::RegisterWithoutRecord, STATUS_UNSUCCESSFUL, {"register"}},
                    StepCase{
                        "Acquire", FailAt::Acquire, STATUS_DEVICE_NOT_READY, {"register", "acquire", "unregister"}},
                    StepCase{"Start",
                             FailAt::Start,
                             STATUS_DEVICE_NOT_CONNECTED,
                             {"register", "acquire", "start", "release", "unregister"}}),
    [](const testing::TestParamInfo<StepCase> &i) { return std::string(i.param.name); });
} // namespace
} // namespace wavetest
