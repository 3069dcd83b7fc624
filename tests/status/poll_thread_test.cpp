// The family-4112 jack poller against a device-access double that answers
// the HID jack report from a script, in virtual time: the calls it makes on
// the jack-mute unit and the jack processor, call for call, against a model
// of the window rules written here; the 50 ms period; a failed read; Stop.
#include "core/4112PollThread.h"
#include "support/unowned.h"
#include "support/verifier_check.h"

#include <random>
#include <string>
#include <vector>

namespace
{
constexpr ULONGLONG kMs = standin::kMs;

// Answers each GET_REPORT with the next scripted sample (1: a jack is in);
// the read numbered `failAt` (from 0) fails, and so does any read past the script.
class ReportDevice : public uactest::Unowned<IUsbDeviceIo>
{
  public:
    STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) GetConfigurationDescriptor() override
    {
        return nullptr;
    }
    STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) GetConfigurationHandle() override
    {
        return nullptr;
    }
    STDMETHODIMP_(UCHAR) GetControlInterfaceNumber() override
    {
        return 0;
    }
    STDMETHODIMP ClaimInterface(UCHAR, PVOID, PBOOLEAN) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(void) ReleaseInterface(UCHAR, PVOID) override
    {
    }
    STDMETHODIMP HoldClockRate(ClockRateHold *, ULONG, ULONG, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(void) ReleaseClockRate(ClockRateHold *) override
    {
    }
    STDMETHODIMP_(ULONG) GetHeldClockRate(ULONG, const ClockRateHold *, ULONG) override
    {
        return 0;
    }
    STDMETHODIMP SetDevicePresent(BOOLEAN) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP CallLowerDriver(PIRP) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP SubmitUrbSync(PURB urb) override
    {
        auto &r = urb->UrbControlVendorClassRequest;
        // The HID GET_REPORT of the input report 0 on interface 3, 3 bytes.
        EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_CLASS_INTERFACE);
        EXPECT_EQ(r.Request, 0x01);
        EXPECT_EQ(r.Value, 0x0100);
        EXPECT_EQ(r.Index, 3);
        EXPECT_EQ(r.TransferBufferLength, 3u);
        EXPECT_TRUE(r.TransferFlags & USBD_TRANSFER_DIRECTION_IN);
        size_t n = times.size();
        times.push_back(standin::Now());
        if ((int)n == failAt || n >= samples.size())
            return STATUS_UNSUCCESSFUL;
        // Bit 4 clear: a jack is in; the other bits say nothing.
        auto *report = static_cast<PUCHAR>(r.TransferBuffer);
        report[0] = (UCHAR)((samples[n] ? 0x00 : 0x10) | (noise() & 0xEF));
        report[1] = (UCHAR)noise();
        report[2] = (UCHAR)noise();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetCurrentFrameNumber(PULONG) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(PIRP) AllocateIrp() override
    {
        return nullptr;
    }
    STDMETHODIMP FreeIrp(PIRP) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(BOOLEAN) IsHighSpeed() override
    {
        return FALSE;
    }
    STDMETHODIMP_(BOOLEAN) CheckDeviceGone() override
    {
        return FALSE;
    }
    STDMETHODIMP_(BOOLEAN) CyclePort() override
    {
        return FALSE;
    }
    STDMETHODIMP_(PDEVICE_OBJECT) GetLowerDeviceObject() override
    {
        return nullptr;
    }
    STDMETHODIMP_(LONG) AddActiveStream() override
    {
        return 0;
    }
    STDMETHODIMP_(LONG) RemoveActiveStream() override
    {
        return 0;
    }
    STDMETHODIMP SelectDeviceFamily() override
    {
        return STATUS_SUCCESS;
    }

    std::vector<int> samples;
    int failAt = -1;
    std::vector<ULONGLONG> times;
    std::mt19937 noise{7};
};

class Targets : public I4112JackTargets
{
  public:
    BOOLEAN HasJackProcessor() override
    {
        return processor;
    }
    void SetJackState(ULONG state) override
    {
        calls.push_back("jack " + std::to_string(state));
    }
    void SetProcessorState(ULONG state) override
    {
        calls.push_back("state " + std::to_string(state));
    }
    BOOLEAN processor = TRUE;
    std::vector<std::string> calls;
};

// The window rules: 30 samples, the first read followed by 29 zeros; after
// each later sample, all 0 forces the mute (state 0), all 1 gives state 2,
// a mix releases the mute from state 0 (state 1) and changes nothing in
// states 1 and 2. The mute is forced at the start.
std::vector<std::string> Model(const std::vector<int> &samples, size_t reads)
{
    std::vector<std::string> calls;
    if (reads == 0)
        return calls;
    std::vector<int> window(30, 0);
    window[0] = samples[0];
    size_t position = 1;
    int state = 0;
    calls.push_back("jack 1");
    for (size_t i = 1; i < reads; ++i)
    {
        window[position] = samples[i];
        position = (position + 1) % 30;
        int present = 0;
        for (int s : window)
            present += s;
        int next = state;
        if (present == 0)
            next = 0;
        else if (present == 30)
            next = 2;
        else if (state == 0)
            next = 1;
        if (next != state)
        {
            calls.push_back(next == 0 ? "jack 1" : "jack 0");
            calls.push_back("state " + std::to_string(next));
            state = next;
        }
    }
    return calls;
}

class PollThread : public uactest::Test
{
  protected:
    // Polls for `ms` of virtual time, then stops the poller.
    void Run(ULONGLONG ms)
    {
        size_t threads = standin::LiveSystemThreads();
        C4112PollThread poller;
        ASSERT_EQ(poller.Start(&device, &targets), STATUS_SUCCESS);
        EXPECT_TRUE(poller.IsRunning());
        standin::Sleep(ms * kMs);
        poller.Stop();
        EXPECT_FALSE(poller.IsRunning());
        EXPECT_EQ(standin::LiveSystemThreads(), threads);
        EXPECT_EQ(standin::verifier::LiveBlockCount(standin::verifier::Tag("4112")), 0u);
    }
    ReportDevice device;
    Targets targets;
};

// Random runs of jack in and jack out, each against the model; the reads
// come every 50 ms after the first.
TEST_F(PollThread, RandomSequencesFollowTheWindowRules)
{
    std::mt19937 random(2024);
    for (int sequence = 0; sequence < 20; ++sequence)
    {
        SCOPED_TRACE("sequence " + std::to_string(sequence));
        device = ReportDevice();
        targets = Targets();
        while (device.samples.size() < 300)
        {
            int value = (int)(random() % 2);
            size_t run = 1 + random() % 40;
            device.samples.insert(device.samples.end(), run, value);
        }
        Run(200 * 50 + 25); // 201 reads
        ASSERT_EQ(device.times.size(), 201u);
        for (size_t i = 1; i < device.times.size(); ++i)
            EXPECT_EQ(device.times[i] - device.times[i - 1], 50 * kMs) << i;
        EXPECT_EQ(targets.calls, Model(device.samples, device.times.size()));
        if (HasFailure())
            return;
    }
}

// No jack, a jack for one poll, then none for 30 polls: the mute is forced,
// released at once, and forced again 1.5 s after the jack went.
TEST_F(PollThread, OnePollWithAJackReleasesThirtyWithoutForceAgain)
{
    device.samples = {0, 1};
    device.samples.insert(device.samples.end(), 40, 0);
    Run(35 * 50 + 25);
    EXPECT_EQ(targets.calls, (std::vector<std::string>{"jack 1", "jack 0", "state 1", "jack 1", "state 0"}));
    // Forced again at the 30th poll after the one that saw the jack.
    ASSERT_GE(device.times.size(), 32u);
    EXPECT_EQ(device.times[31] - device.times[1], 30 * 50 * kMs);
    targets.calls.clear();

    // A jack at the first read: released at the first poll.
    device = ReportDevice();
    device.samples = {1, 1, 1};
    Run(2 * 50 + 25);
    EXPECT_EQ(targets.calls, (std::vector<std::string>{"jack 1", "jack 0", "state 1"}));

    // Without a jack processor nothing is driven.
    device = ReportDevice();
    targets = Targets();
    targets.processor = FALSE;
    device.samples = {0, 1, 1, 0};
    Run(3 * 50 + 25);
    EXPECT_EQ(device.times.size(), 4u);
    EXPECT_TRUE(targets.calls.empty());
}

// A failed read ends the thread (the first one before any call); Stop
// still returns.
TEST_F(PollThread, AFailedReadEndsThePolling)
{
    device.samples = std::vector<int>(20, 1);
    device.failAt = 5;
    Run(20 * 50);
    EXPECT_EQ(device.times.size(), 6u);
    EXPECT_EQ(targets.calls, Model(device.samples, 5));

    device = ReportDevice();
    targets = Targets();
    device.samples = {1, 1};
    device.failAt = 0;
    Run(200);
    EXPECT_EQ(device.times.size(), 1u);
    EXPECT_TRUE(targets.calls.empty());
}

TEST_F(PollThread, AThreadThatCannotBeCreatedIsAnError)
{
    C4112PollThread poller;
    standin::FailThreadCreation(1);
    EXPECT_EQ(poller.Start(&device, &targets), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(poller.IsRunning());
    poller.Stop();
    EXPECT_TRUE(device.times.empty());
}
} // namespace
