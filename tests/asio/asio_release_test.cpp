// An ASIO client's way out when memory runs short: each allocation of its
// stop, its unmap and its close failing alone, on a UAC2 device whose one
// render stream runs through an extension unit. Whatever fails, the client's
// engines go back to it and stay its until the unmap unregisters them: no
// record of an engine is read after it was freed (the sanitizers watch), the
// rest of the client's life runs, nothing is left in the pool, and a new
// client then streams exactly.
#include "asio/render_xu_device.h"
#include "stream/fixture.h"
#include "testbed/host/asio_client.h"
#include "testbed/host/device_session.h"
#include "wave/wave_fixture.h"

#include <algorithm>
#include <memory>

extern bool g_AsioTestsParseStreaming;

using host::AsioClient;
namespace asio = host::asio;

namespace
{
enum class Step
{
    Stop,
    Unmap,
    Close,
};

const char *StepName(Step s)
{
    return s == Step::Stop ? "stop" : s == Step::Unmap ? "unmap" : "close";
}

constexpr ULONG kBufferFrames = 480; // 10 ms at 48 kHz
const std::vector<AsioClient::MapEntry> kEntries = {{0, 0}, {0, 1}};

class AsioRelease : public uactest::Test
{
  protected:
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;

    void SetUp() override
    {
        g_AsioTestsParseStreaming = true;
        device = std::make_shared<testbed::VirtualDevice>(asiotest::RenderThroughExtensionUnit());
        session = std::make_unique<host::DeviceSession>(device, DriverEntry);
        ASSERT_EQ(session->AddAndStart(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (session)
        {
            EXPECT_EQ(session->Close(), 0u);
            session.reset();
        }
        g_AsioTestsParseStreaming = false;
        uactest::Test::TearDown();
    }

    // The device's wave render filter, opened once.
    PFILE_OBJECT RenderFilter()
    {
        for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_RENDER))
            if (f.pdo == session->Pdo())
            {
                NTSTATUS status = STATUS_UNSUCCESSFUL;
                PFILE_OBJECT filter = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
                EXPECT_EQ(status, STATUS_SUCCESS);
                return filter;
            }
        ADD_FAILURE() << "no render filter";
        return nullptr;
    }

    // A wave pin of the filter that runs.
    static PFILE_OBJECT RunningPin(PFILE_OBJECT filter)
    {
        wavetest::FormatRequest request = wavetest::ExtensibleRequest(streamtest::PcmFormat(2, 48000, 16));
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PFILE_OBJECT pin =
            host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (pin)
            EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        standin::SleepMs(20);
        return pin;
    }

    // A client that opened, mapped both channels and streams, left running.
    std::unique_ptr<AsioClient> Running()
    {
        auto c = std::make_unique<AsioClient>(session->Fdo(), false);
        EXPECT_EQ(c->Open(), STATUS_SUCCESS);
        AsioClient::StreamOptions o;
        o.bufferFrames = kBufferFrames;
        o.milliseconds = 1000;
        o.leaveAfterWakes = 20;
        AsioClient::StreamReport r = c->Stream(o);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_TRUE(r.running);
        return c;
    }

    // One step of the client's life; its status (a close answers nothing).
    static NTSTATUS Do(AsioClient *c, Step s)
    {
        switch (s)
        {
        case Step::Stop:
            return c->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status;
        case Step::Unmap:
            return c->UnmapBuffers().status;
        case Step::Close:
            c->Close();
            return STATUS_SUCCESS;
        }
        return STATUS_UNSUCCESSFUL;
    }

    // A new client opens, maps and streams 200 ms: the device receives its
    // output stream exactly, from the first frame; it then unmaps and closes.
    void NewClientStreamsExactly(uint32_t seed)
    {
        AsioClient c(session->Fdo(), false, "next");
        ASSERT_EQ(c.Open(), STATUS_SUCCESS);
        device->CaptureOut(1u << 22);
        AsioClient::StreamOptions o;
        o.bufferFrames = kBufferFrames;
        o.milliseconds = 200;
        o.seed = seed;
        AsioClient::StreamReport r = c.Stream(o);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.stopStatus, STATUS_SUCCESS);
        ASSERT_EQ(r.render.size(), 1u);
        const ULONG fb = r.render[0].frameBytes;
        const std::vector<uint8_t> &out = device->CapturedOut();
        const uint64_t taken = std::min<uint64_t>(out.size(), r.render[0].frames * fb);
        // 200 ms less the start's pre-roll and the client's three buffers.
        EXPECT_GE(taken, (uint64_t)(200 - 3 * 10 - 10) * 48 * fb);
        uint64_t same = 0;
        while (same < taken && out[same] == AsioClient::OutputByte(seed, 0, same))
            ++same;
        EXPECT_EQ(same, taken) << "the device received other bytes";
        EXPECT_EQ(c.UnmapBuffers().status, STATUS_SUCCESS);
        c.Close();
    }
};

// Each allocation of the stop, the unmap and the close failing alone, in the
// ways a client leaves a running stream (stop, unmap and close; unmap of the
// running stream, then close; close of the running stream), and once more
// with a wave pin that ran on the engine before the client took it over: the
// client's way out opens the stream again for the pin and runs it. A step
// that fails for want of memory answers so (or succeeds: the stop's own
// failures stay the driver's), the steps after it run, the pin stops and
// closes, and the pool holds what it held before the client came.
TEST_F(AsioRelease, EveryAllocationOfStopUnmapAndCloseFailingAlone)
{
    using namespace standin::verifier;
    struct Life
    {
        bool wavePin;
        std::vector<Step> steps;
    };
    const Life lives[] = {{false, {Step::Stop, Step::Unmap, Step::Close}},
                          {false, {Step::Unmap, Step::Close}},
                          {false, {Step::Close}},
                          {true, {Step::Stop, Step::Unmap, Step::Close}}};
    PFILE_OBJECT filter = RenderFilter();
    ASSERT_NE(filter, nullptr);
    // One whole life of each kind first: what a life leaves (the engines'
    // buffers) stays from here on.
    for (bool wave : {false, true})
    {
        PFILE_OBJECT pin = wave ? RunningPin(filter) : nullptr;
        auto c = Running();
        for (Step s : lives[0].steps)
            EXPECT_EQ(Do(c.get(), s), STATUS_SUCCESS);
        if (pin)
        {
            EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
            host::AudioStack::Close(pin);
        }
    }
    const size_t baseline = LiveBlockCount();
    uint32_t seed = 1;
    for (const Life &life : lives)
    {
        const std::vector<Step> &steps = life.steps;
        for (size_t at = 0; at < steps.size(); ++at)
        {
            SCOPED_TRACE(testing::Message()
                         << "life of " << steps.size() << " steps" << (life.wavePin ? " beside a wave pin" : "") << ", "
                         << StepName(steps[at]));
            // The step's allocations, undisturbed. The pin plays again once
            // the client has stopped.
            uint64_t allocations = 0;
            {
                PFILE_OBJECT pin = life.wavePin ? RunningPin(filter) : nullptr;
                auto c = Running();
                for (size_t k = 0; k < steps.size(); ++k)
                {
                    const uint64_t before = AllocationCount();
                    EXPECT_EQ(Do(c.get(), steps[k]), STATUS_SUCCESS);
                    if (k == at)
                        allocations = AllocationCount() - before;
                }
                if (pin)
                {
                    ULONG positions[2] = {};
                    EXPECT_EQ(host::AudioStack::GetPosition(pin, &positions[0]), STATUS_SUCCESS);
                    standin::SleepMs(20);
                    EXPECT_EQ(host::AudioStack::GetPosition(pin, &positions[1]), STATUS_SUCCESS);
                    EXPECT_NE(positions[0], positions[1]) << "the wave pin plays again";
                    EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
                    host::AudioStack::Close(pin);
                }
                EXPECT_EQ(LiveBlockCount(), baseline);
            }
            // The first step of a life meets the running stream and
            // allocates (the stop, the unmap or the close of a running
            // stream); a close after the unmap may have nothing left that does.
            if (at == 0)
                ASSERT_GE(allocations, 1u);
            for (uint64_t n = 1; n <= allocations; ++n)
            {
                SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << allocations);
                PFILE_OBJECT pin = life.wavePin ? RunningPin(filter) : nullptr;
                auto c = Running();
                for (size_t k = 0; k < at; ++k)
                    EXPECT_EQ(Do(c.get(), steps[k]), STATUS_SUCCESS);
                FailAllocationAfter(n);
                const NTSTATUS status = Do(c.get(), steps[at]);
                ClearInjections();
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << std::hex << status;
                // The rest of the life: a step the failure kept from
                // happening is made up by the ones after it.
                for (size_t k = at + 1; k < steps.size(); ++k)
                    EXPECT_EQ(Do(c.get(), steps[k]), STATUS_SUCCESS) << StepName(steps[k]);
                c.reset();
                if (pin)
                {
                    EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
                    host::AudioStack::Close(pin);
                }
                EXPECT_EQ(LiveBlockCount(), baseline);
                NewClientStreamsExactly(++seed);
                EXPECT_EQ(LiveBlockCount(), baseline);
                if (HasFailure())
                    return; // what follows a failure fails after it
            }
        }
    }
    host::AudioStack::Close(filter);
}
} // namespace
