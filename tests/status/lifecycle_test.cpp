// The status thread's life: which devices get one, how it ends (stop,
// unplug, a transfer error with the bulk read still pending), what a failed
// creation leaves, its thread object's references over power cycles, and
// removals that come while it starts or while a message is on its way.
#include "core/StatusThreads.h"
#include "status_fixture.h"
#include "support/schedule.h"
#include "testbed/device/uac1_profiles.h"

#include <algorithm>

namespace sttest
{
namespace
{
using standin::usb::TransferRecord;
constexpr ULONG kUrbTag = standin::verifier::Tag("URB ");

// The status threads among the system threads (stream engines run their own).
size_t StatusThreads()
{
    return standin::LiveSystemThreads(Uac1StatusThreadEntry) + standin::LiveSystemThreads(Uac2StatusThreadEntry);
}
uint64_t StatusThreadCreations()
{
    return standin::SystemThreadCreations(Uac1StatusThreadEntry) +
           standin::SystemThreadCreations(Uac2StatusThreadEntry);
}

class Lifecycle : public StatusFixture
{
  protected:
    // The bus's transfers on an endpoint.
    std::vector<TransferRecord> Transfers(uint8_t endpoint)
    {
        std::vector<TransferRecord> v;
        for (const auto &r : session->Port().Log())
            if (r.endpoint == endpoint && r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
                v.push_back(r);
        return v;
    }
    // Whether the AudioControl interface was selected.
    bool ControlInterfaceSelected()
    {
        for (const auto &e : device->Log())
            if (e.setup.bmRequestType == 0x01 && e.setup.bRequest == USB_REQUEST_SET_INTERFACE && e.setup.wIndex == 0)
                return true;
        return false;
    }
};

// The UAC1 headset with its interrupt endpoint 8 bytes long, or without it.
testbed::DeviceDefinition Uac1HeadsetStatusEndpoint(bool present, uint16_t size)
{
    testbed::DeviceDefinition def = *testbed::Profile("uac1-headset");
    testbed::ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .FeatureUnit(2, 1, {0x03, 0x02, 0x02}, 1)
        .OutputTerminal(3, 0x0301, 2)
        .InputTerminal(4, 0x0201, 1, 0, 0x4)
        .FeatureUnit(5, 4, {0x03, 0x00}, 1)
        .OutputTerminal(6, 0x0101, 5);
    if (present)
        b.Endpoint(0x83, 0x03, size, 16);
    testbed::AddUac1HeadsetStreams(b, 1, 6);
    def.descriptors.configuration = b.Build();
    return def;
}

// A thread runs only on an interrupt IN pipe of 2 bytes; without one the
// start goes on (the nodes start, the topology answers).
TEST_F(Lifecycle, OnlyAStatusPipeOfTwoBytesGetsAThread)
{
    struct Case
    {
        const char *name;
        bool endpoint;
        uint16_t size;
        uint64_t threads;
        bool selected;
    } cases[] = {
        {"2 bytes", true, 2, 1, true},
        {"8 bytes", true, 8, 0, true},
        {"no endpoint", false, 0, 0, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        uint64_t before = StatusThreadCreations();
        ASSERT_EQ(Start(Uac1HeadsetStatusEndpoint(c.endpoint, c.size)), STATUS_SUCCESS);
        EXPECT_EQ(StatusThreadCreations() - before, c.threads);
        EXPECT_EQ(ControlInterfaceSelected(), c.selected);
        WatchNodes();
        ULONG mute = NodeOf(2, UacNodeMute);
        device->SetCur(2, kMuteSelector, 0, {1});
        EXPECT_EQ(KsMute(mute, 0), FALSE); // nothing told the driver
        Close();
    }
}

// Unplugged, the pending transfer fails and the thread ends by itself; the
// surprise removal that follows finds nothing to wait for.
TEST_F(Lifecycle, UnplugEndsTheThread)
{
    for (const char *profile : {"uac1-headset", "uac2-headset"})
    {
        SCOPED_TRACE(profile);
        size_t threads = StatusThreads();
        size_t objects = standin::ReferencedSystemThreadObjects();
        ASSERT_EQ(Start(profile), STATUS_SUCCESS);
        EXPECT_EQ(StatusThreads(), threads + 1);
        session->Port().Unplug();
        standin::SleepMs(50);
        EXPECT_EQ(StatusThreads(), threads);
        EXPECT_EQ(session->Port().PendingCount(), 0u);
        auto transfers = Transfers(0x83);
        ASSERT_FALSE(transfers.empty());
        EXPECT_EQ(transfers.back().status, STATUS_DEVICE_NOT_CONNECTED);
        Close(true);
        standin::Settle();
        EXPECT_EQ(standin::ReferencedSystemThreadObjects(), objects);
    }
}

// UAC2 with a bulk IN endpoint: a 512-byte read stays pending on it and is
// sent again after each completion; an error on the interrupt pipe ends the
// thread, which cancels the bulk read and waits for it before it frees it.
TEST_F(Lifecycle, Uac2InterruptErrorCancelsThePendingBulkRead)
{
    size_t threads = StatusThreads();
    ASSERT_EQ(Start(testbed::Uac2HeadsetWithBulkStatus()), STATUS_SUCCESS);
    auto bulk = Transfers(0x84);
    ASSERT_EQ(bulk.size(), 1u);
    EXPECT_EQ(bulk[0].length, 512u);
    EXPECT_EQ(bulk[0].completed, 0u);
    // Data on the bulk pipe: read and the read sent again.
    device->PushInterrupt({1, 2, 3}, 0x84);
    standin::SleepMs(10);
    bulk = Transfers(0x84);
    ASSERT_EQ(bulk.size(), 2u);
    EXPECT_EQ(bulk[0].status, STATUS_SUCCESS);
    EXPECT_EQ(bulk[1].completed, 0u);
    // Messages still work beside it.
    WatchNodes();
    device->ChangeControl(2, kMuteSelector, 0, {1});
    ULONG mute = NodeOf(2, UacNodeMute);
    ASSERT_TRUE(WaitForSignals(KsNode(mute), 1));

    size_t blocks = standin::verifier::LiveBlockCount(standin::verifier::Tag("UAC2"));
    session->Port().FailInTransfer(0x83);
    standin::SleepMs(10);
    EXPECT_EQ(StatusThreads(), threads);
    EXPECT_EQ(session->Port().PendingCount(), 0u);
    EXPECT_FALSE(NT_SUCCESS(Transfers(0x83).back().status));
    bulk = Transfers(0x84);
    ASSERT_EQ(bulk.size(), 2u);
    EXPECT_EQ(bulk[1].status, STATUS_CANCELLED);
    // Both transfers' blocks are gone with the thread.
    EXPECT_EQ(blocks - standin::verifier::LiveBlockCount(standin::verifier::Tag("UAC2")), 2u);
    Close();
}

// A thread that cannot be created fails the start or the power-up; nothing
// of the thread's start is left (the interface copy is freed), so that the
// stops that follow have nothing to wait for; a later power-up starts one.
// A refused AudioControl selection fails the start the same way.
TEST_F(Lifecycle, AThreadThatCannotStartLeavesNothingToWaitFor)
{
    standin::FailThreadCreation(1, Uac1StatusThreadEntry);
    EXPECT_EQ(Start("uac1-headset"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(standin::verifier::LiveBlockCount(kUrbTag), 0u);
    Close();

    testbed::RequestRule refuse;
    refuse.bmRequestType = 0x01;
    refuse.bRequest = USB_REQUEST_SET_INTERFACE;
    refuse.wIndex = 0;
    refuse.times = 1;
    testbed::DeviceDefinition def = *testbed::Profile("uac1-headset");
    def.behaviour = [refuse](testbed::VirtualDevice &d) { d.AddRuleFirst(refuse); };
    uint64_t threads = StatusThreadCreations();
    EXPECT_FALSE(NT_SUCCESS(Start(def)));
    EXPECT_EQ(StatusThreadCreations(), threads);
    EXPECT_EQ(standin::verifier::LiveBlockCount(kUrbTag), 0u);
    Close();

    ASSERT_EQ(Start("uac2-headset"), STATUS_SUCCESS);
    WatchNodes();
    ULONG mute = NodeOf(2, UacNodeMute);
    EXPECT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    standin::FailThreadCreation(1, Uac2StatusThreadEntry);
    EXPECT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS); // the power request itself succeeds
    EXPECT_EQ(standin::verifier::LiveBlockCount(kUrbTag), 0u);
    device->ChangeControl(2, kMuteSelector, 1, {1});
    standin::SleepMs(50);
    EXPECT_EQ(Signals(), Expected({})); // no thread listens
    EXPECT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    uactest::WaitForQuietDevice(*device);
    // A thread listens again (the power-up's restore may have announced the
    // node too, and put the device's mute back).
    LONG heard = Signals()[KsNode(mute)];
    device->ChangeControl(2, kMuteSelector, 1, {1});
    ASSERT_TRUE(WaitForSignals(KsNode(mute), heard + 1));
    EXPECT_EQ(KsMute(mute, 0), TRUE);
    Close();
}

// Each stop drops the reference to the thread object it took at the start,
// once the thread has left the driver's code.
TEST_F(Lifecycle, PowerCyclesBalanceTheThreadObjectReferences)
{
    size_t objects = standin::ReferencedSystemThreadObjects();
    ASSERT_EQ(Start(testbed::Uac2HeadsetWithBulkStatus()), STATUS_SUCCESS);
    // The stream engines' threads hold theirs throughout.
    ASSERT_EQ(StatusThreads(), 1u);
    size_t engines = standin::LiveSystemThreads() - StatusThreads();
    EXPECT_EQ(standin::ReferencedSystemThreadObjects(), objects + engines + 1);
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        EXPECT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
        standin::Settle();
        EXPECT_EQ(standin::ReferencedSystemThreadObjects(), objects + engines);
        EXPECT_EQ(session->Port().PendingCount(), 0u);
        EXPECT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(standin::ReferencedSystemThreadObjects(), objects + engines + 1);
    }
    Close();
    standin::Settle();
    EXPECT_EQ(standin::ReferencedSystemThreadObjects(), objects);
}

// Removal and surprise removal while the thread makes its first pass, or
// with a message on its way: no hang, no thread left, nothing pending, the
// pool empty (Close checks it).
TEST_F(Lifecycle, RemovalWhileTheThreadStartsOrAMessageIsOnItsWay)
{
    auto run = uactest::RunUnderSeeds([&] {
        for (bool surprise : {false, true})
            for (bool uac2 : {false, true})
                for (bool message : {false, true})
                {
                    SCOPED_TRACE(std::string(surprise ? "surprise " : "") + (uac2 ? "uac2" : "uac1") +
                                 (message ? " message" : " first pass"));
                    size_t threads = standin::LiveSystemThreads();
                    size_t objects = standin::ReferencedSystemThreadObjects();
                    ASSERT_EQ(
                        Start(uac2 ? testbed::Uac2HeadsetWithBulkStatus() : *testbed::Profile("uac1-headset"), false),
                        STATUS_SUCCESS);
                    if (message)
                    {
                        device->ChangeControl(2, kMuteSelector, 0, {1});
                        if (uac2)
                            device->PushInterrupt({1, 2, 3}, 0x84);
                        standin::SleepMs(uac2 ? 1 : 16);
                    }
                    Close(surprise);
                    standin::Settle();
                    EXPECT_EQ(standin::LiveSystemThreads(), threads);
                    EXPECT_EQ(standin::ReferencedSystemThreadObjects(), objects);
                }
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}

// Every allocation of a power-up (the family's start, the thread's own
// transfers and IRPs) failing alone: the power-up completes, and whatever
// runs afterwards, the removal is clean.
TEST_F(Lifecycle, EveryAllocationOfAPowerUpFailingAlone)
{
    for (bool uac2 : {false, true})
    {
        SCOPED_TRACE(uac2 ? "uac2 with bulk" : "uac1");
        auto def = [&] { return uac2 ? testbed::Uac2HeadsetWithBulkStatus() : *testbed::Profile("uac1-headset"); };
        ASSERT_EQ(Start(def()), STATUS_SUCCESS);
        EXPECT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
        uint64_t before = standin::verifier::AllocationCount();
        EXPECT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
        uactest::WaitForQuietDevice(*device);
        uint64_t allocations = standin::verifier::AllocationCount() - before;
        Close();
        ASSERT_GT(allocations, 4u);
        for (uint64_t n = 1; n <= allocations; ++n)
        {
            SCOPED_TRACE("allocation " + std::to_string(n));
            size_t threads = standin::LiveSystemThreads();
            ASSERT_EQ(Start(def()), STATUS_SUCCESS);
            EXPECT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
            standin::verifier::FailAllocationAfter(n);
            Power(PowerDeviceD0);
            uactest::WaitForQuietDevice(*device);
            standin::verifier::ClearInjections();
            device->ChangeControl(2, kMuteSelector, 0, {1});
            standin::SleepMs(20);
            Close();
            standin::Settle();
            EXPECT_EQ(standin::LiveSystemThreads(), threads);
            for (const auto &f : standin::verifier::TakeFailures())
                ADD_FAILURE() << standin::verifier::FaultName(f.fault) << ": " << f.message;
            if (HasFailure())
                return;
        }
    }
}
} // namespace
} // namespace sttest
