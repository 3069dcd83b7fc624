// A render pin's way out of RUN when memory runs short: each allocation of
// the step from RUN to PAUSE failing alone. The engine gives the pin's client
// back whatever fails and the pin unregisters it: the step succeeds (or the
// request never reached the driver), the pin stops and closes, nothing is
// left in the pool or in the engine's client lists, and a new pin then plays
// a numbered stream to the device in order.
#include "wave/numbered_stream.h"
#include "wave/wave_fixture.h"

namespace wavetest
{
namespace
{
class LeaveRunSweep : public WaveFixture
{
};

TEST_F(LeaveRunSweep, EveryAllocationOfTheWayOutOfRunFailingAlone)
{
    using namespace standin::verifier;
    Bring(WaveUac1Definition());
    CUsbIsoStream *engine = Engine(STREAM_DIRECTION_RENDER);
    ASSERT_NE(engine, nullptr);
    const WAVEFORMATEXTENSIBLE format = PcmFormat(2, 48000, 16);
    PFILE_OBJECT filter = OpenWaveFilter(false);
    ASSERT_NE(filter, nullptr);
    // A pin that runs 30 ms; then `leave` takes it out of RUN, and the rest
    // of its life follows: STOP and the close.
    auto life = [&](const std::function<NTSTATUS(PFILE_OBJECT)> &leave) {
        PFILE_OBJECT pin = OpenPin(filter, format);
        EXPECT_NE(pin, nullptr);
        if (!pin)
            return STATUS_UNSUCCESSFUL;
        EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        standin::SleepMs(30);
        NTSTATUS status = leave(pin);
        EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(ClientCount(engine), 0u);
        Close(pin);
        return status;
    };
    // One whole life first: what it leaves (the engine's buffers) stays.
    life([](PFILE_OBJECT pin) { return host::AudioStack::SetState(pin, KSSTATE_PAUSE); });
    const size_t baseline = LiveBlockCount();
    uint64_t allocations = 0;
    EXPECT_EQ(life([&](PFILE_OBJECT pin) {
                  const uint64_t before = AllocationCount();
                  NTSTATUS status = host::AudioStack::SetState(pin, KSSTATE_PAUSE);
                  allocations = AllocationCount() - before;
                  return status;
              }),
              STATUS_SUCCESS);
    EXPECT_EQ(LiveBlockCount(), baseline);
    // The stop's and the close's selection of setting 0 at least.
    ASSERT_GE(allocations, 2u);
    const ULONG block = format.Format.nBlockAlign;
    for (uint64_t n = 1; n <= allocations; ++n)
    {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << allocations);
        NTSTATUS status = life([&](PFILE_OBJECT pin) {
            FailAllocationAfter(n);
            NTSTATUS leave = host::AudioStack::SetState(pin, KSSTATE_PAUSE);
            ClearInjections();
            return leave;
        });
        // Only a request the host could not build fails.
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << std::hex << status;
        EXPECT_EQ(LiveBlockCount(), baseline);
        // A new pin plays.
        PFILE_OBJECT pin = OpenPin(filter, format);
        ASSERT_NE(pin, nullptr);
        device->CaptureOut(1u << 20);
        WriteAhead run;
        ASSERT_EQ(PlayWriteAhead(pin, format.Format.nAvgBytesPerSec, block, 10, 20, 25, NumberedStream(block), &run),
                  STATUS_SUCCESS);
        EXPECT_GE(device->CapturedOut().size(), (size_t)format.Format.nAvgBytesPerSec / 10);
        EXPECT_TRUE(NumberedFramesInOrder(device->CapturedOut(), block, 0, format.Format.nAvgBytesPerSec / 20));
        Close(pin);
        EXPECT_EQ(LiveBlockCount(), baseline);
        if (HasFailure())
            return; // what follows a failure fails after it
    }
}
} // namespace
} // namespace wavetest
