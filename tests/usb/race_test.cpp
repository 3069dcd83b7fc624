// Races on the virtual bus, each run under many seeds with two virtual
// processors: a cancel against the device's answer, completions of many
// transfers on both processors at once, and an unplug against submissions.
#include "support/schedule.h"
#include "usb/harness.h"

using standin::kMs;
using usbtest::AsyncUrb;
using usbtest::Stack;

namespace
{
class UsbRace : public uactest::Test
{
};

constexpr USHORT kFeatureUnit = 2 << 8;

void DelayRule(testbed::VirtualDevice &dev, uint16_t value, uint32_t frames)
{
    testbed::RequestRule r;
    r.bmRequestType = 0xA1;
    r.bRequest = 0x01;
    r.wValue = value;
    r.action = testbed::RequestRule::Action::Delay;
    r.frames = frames;
    dev.AddRule(r);
}

void BuildGetCur(URB *urb, uint16_t value, std::vector<uint8_t> &buffer)
{
    UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, 0x01, value, kFeatureUnit, buffer.data(), nullptr,
                          (ULONG)buffer.size(), nullptr);
}
} // namespace

TEST_F(UsbRace, ACancelAtTheMomentOfTheAnswerCompletesTheRequestOnce)
{
    // The time-out of the caller's wait and the device's answer fall due in
    // the same instant: the cancel and the completion DPC run side by side.
    ULONGLONG answerTime = 0;
    {
        Stack stack(usbtest::Profile("uac2-headset"));
        DelayRule(stack.Device(), 0x0201, 40);
        std::vector<uint8_t> b(2);
        URB urb{};
        BuildGetCur(&urb, 0x0201, b);
        ULONGLONG t0 = standin::Now();
        ASSERT_EQ(stack.Submit(&urb), STATUS_SUCCESS);
        answerTime = standin::Now() - t0;
    }
    int cancelled = 0, answered = 0;
    auto run = uactest::RunUnderSeeds([&] {
        Stack stack(usbtest::Profile("uac2-headset"));
        DelayRule(stack.Device(), 0x0201, 40);
        std::vector<uint8_t> b(2, 0xEE);
        URB urb{};
        BuildGetCur(&urb, 0x0201, b);
        NTSTATUS s = stack.Submit(&urb, answerTime);
        if (s == STATUS_CANCELLED)
        {
            ++cancelled;
            EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
        }
        else
        {
            ++answered;
            EXPECT_EQ(s, STATUS_SUCCESS);
            EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 2u);
            EXPECT_NE(b, (std::vector<uint8_t>(2, 0xEE)));
        }
        EXPECT_EQ(stack.Port().PendingCount(), 0u);
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run));
    // Both outcomes happen: the seeds put the cancel before and after the answer.
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(answered, 0);
}

TEST_F(UsbRace, ManyTransfersCompletingOnBothProcessorsEachCompleteOnceWithTheirOwnData)
{
    constexpr int kTransfers = 6;
    auto run = uactest::RunUnderSeeds([&] {
        Stack stack(usbtest::Profile("uac2-headset"));
        AsyncUrb a[kTransfers];
        std::vector<uint8_t> buffers[kTransfers];
        for (int i = 0; i < kTransfers; ++i)
        {
            buffers[i].assign(18, 0);
            a[i].urbBytes.resize(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
            UsbBuildGetDescriptorRequest(a[i].Urb(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), 1, 0, 0,
                                         buffers[i].data(), nullptr, 18, nullptr);
            EXPECT_EQ(stack.SubmitAsync(a[i]), STATUS_PENDING);
        }
        for (int i = 0; i < kTransfers; ++i)
        {
            stack.Wait(a[i]);
            EXPECT_EQ(a[i].c.status, STATUS_SUCCESS) << i;
            EXPECT_EQ(a[i].c.irql, DISPATCH_LEVEL) << i;
            EXPECT_EQ(buffers[i], stack.Device().DeviceDescriptor()) << i;
            stack.Free(a[i]);
        }
        EXPECT_EQ(stack.Port().PendingCount(), 0u);
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run));
    EXPECT_GT(run.switches, 0u);
}

TEST_F(UsbRace, AnUnplugBesideSubmissionsLeavesNothingPendingAndEveryRequestAnswered)
{
    auto run = uactest::RunUnderSeeds(
        [&] {
            Stack stack(usbtest::Profile("uac2-headset"));
            PKTHREAD unplugger = standin::StartThread("unplugger", [&] {
                standin::SleepMs(3);
                stack.Port().Unplug();
            });
            int gone = 0;
            for (int i = 0; i < 8; ++i)
            {
                std::vector<uint8_t> b(2);
                URB urb{};
                BuildGetCur(&urb, 0x0201, b);
                NTSTATUS s = stack.Submit(&urb, 500 * kMs);
                EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_DEVICE_NOT_CONNECTED) << std::hex << s;
                gone += s == STATUS_DEVICE_NOT_CONNECTED;
            }
            standin::Join(unplugger);
            EXPECT_GT(gone, 0);
            EXPECT_EQ(stack.Port().PendingCount(), 0u);
        },
        [] {
            uactest::SeedOptions o;
            o.clockPerMille = 100; // the submitting thread is held up now and then
            return o;
        }());
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}
