// Jacks: a plug pulled or pushed in on the device takes away or brings back
// the wave filter of the endpoint behind the jack, through the status thread
// (UAC1: the terminal's status word; UAC2: the connector control's message)
// and through the terminal-change handler called directly. The topology's
// nodes hear nothing of it.
#include "status_fixture.h"
#include "support/schedule.h"
#include "testbed/device/uac1_profiles.h"
#include "testbed/device/uac2_profiles.h"

#include "platform/portcls/pc_standin.h"

namespace sttest
{
namespace
{
constexpr UCHAR kConnectorControl = 2;

class Jack : public StatusFixture
{
  protected:
    // The wave filters of this session's device of a category.
    std::vector<host::FilterInterface> Filters(const GUID &category)
    {
        std::vector<host::FilterInterface> out;
        for (auto &f : host::AudioStack::FindFilters(category))
            if (f.pdo == session->Pdo())
                out.push_back(f);
        return out;
    }
    size_t RenderFilters()
    {
        return Filters(KSCATEGORY_RENDER).size();
    }
    size_t CaptureFilters()
    {
        return Filters(KSCATEGORY_CAPTURE).size();
    }
    // Waits (virtual time) until the device has `count` render filters.
    bool WaitForRenderFilters(size_t count, ULONGLONG timeoutMs = 1000)
    {
        ULONGLONG end = standin::Now() + timeoutMs * standin::kMs;
        while (RenderFilters() != count && standin::Now() < end)
            standin::SleepMs(1);
        return RenderFilters() == count;
    }
    // Starts the UAC2 headset, or the UAC1 headset with a jack whose vendor
    // model `model` then holds.
    NTSTATUS StartHeadset(bool uac2)
    {
        model.reset();
        return Start(uac2 ? *testbed::Profile("uac2-headset") : testbed::Uac1HeadsetWithJack(&model));
    }
    // The headset's jack 3 takes the presence `mask` and the device reports it.
    void ChangeJack(bool uac2, uint32_t mask)
    {
        if (uac2)
            testbed::ChangeConnector(*device, 3, mask);
        else
            model->ChangePresence(*device, 3, mask);
    }
    std::shared_ptr<testbed::Uac1VendorModel> model;
};

struct PlugCase
{
    const char *name;
    // Starts the device; `change(mask)` then makes the device change its
    // jack's presence and report it.
    std::function<testbed::DeviceDefinition(std::function<void(testbed::VirtualDevice &, uint32_t)> *change)> make;
};

// Through the real path, on both headsets: the device reports the pulled
// plug and the render filter goes; it reports the plug back and the filter
// returns. The capture filter stays; no node of the topology is announced.
TEST_F(Jack, PlugPulledAndPushedInOnTheDeviceRemovesAndReinstallsTheRenderFilter)
{
    const PlugCase cases[] = {
        {"uac1 headset, terminal status word",
         [](std::function<void(testbed::VirtualDevice &, uint32_t)> *change) {
             std::shared_ptr<testbed::Uac1VendorModel> model;
             testbed::DeviceDefinition def = testbed::Uac1HeadsetWithJack(&model);
             *change = [model](testbed::VirtualDevice &d, uint32_t mask) { model->ChangePresence(d, 3, mask); };
             return def;
         }},
        {"uac2 headset, connector control message",
         [](std::function<void(testbed::VirtualDevice &, uint32_t)> *change) {
             *change = [](testbed::VirtualDevice &d, uint32_t mask) { testbed::ChangeConnector(d, 3, mask); };
             return *testbed::Profile("uac2-headset");
         }},
    };
    for (const PlugCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::function<void(testbed::VirtualDevice &, uint32_t)> change;
        ASSERT_EQ(Start(c.make(&change)), STATUS_SUCCESS);
        WatchNodes();
        ASSERT_EQ(RenderFilters(), 1u);
        ASSERT_EQ(CaptureFilters(), 1u);
        auto subdevices = pcstandin::SubdeviceNames(session->Fdo()).size();

        change(*device, 0);
        EXPECT_TRUE(WaitForRenderFilters(0));
        EXPECT_EQ(CaptureFilters(), 1u);
        EXPECT_EQ(pcstandin::SubdeviceNames(session->Fdo()).size(), subdevices - 1);

        change(*device, 0x3);
        EXPECT_TRUE(WaitForRenderFilters(1));
        EXPECT_EQ(CaptureFilters(), 1u);
        EXPECT_EQ(pcstandin::SubdeviceNames(session->Fdo()).size(), subdevices);

        // Only one channel plugged still counts as plugged in: nothing goes.
        change(*device, 0x1);
        standin::SleepMs(50);
        EXPECT_EQ(RenderFilters(), 1u);

        standin::SleepMs(50); // a late announcement would show
        EXPECT_EQ(Signals(), Expected({}));
        Close();
    }
}

// The default headset with its headphone jack pulled: the terminal-change
// handler removes the render filter; with the plug back it installs it
// again; a second call installs nothing more.
TEST_F(Jack, TerminalChangeHandlerFollowsTheHeadphoneJack)
{
    ASSERT_EQ(Start("uac2-headset"), STATUS_SUCCESS);
    WatchNodes();
    Listen();
    ASSERT_EQ(RenderFilters(), 1u);
    const std::vector<testbed::Uac1Jack> jack = {testbed::Uac1Jack{0x3, 0, 3, 1, 0x1, 0}};

    testbed::SetConnector(*device, 3, jack, 0);
    EXPECT_EQ(OnUac2ControlChange(Family(), 3, kConnectorControl, 0), STATUS_SUCCESS);
    EXPECT_EQ(RenderFilters(), 0u);
    EXPECT_EQ(CaptureFilters(), 1u);

    testbed::SetConnector(*device, 3, jack, 0x3);
    EXPECT_EQ(OnUac2ControlChange(Family(), 3, kConnectorControl, 0), STATUS_SUCCESS);
    auto render = Filters(KSCATEGORY_RENDER);
    ASSERT_EQ(render.size(), 1u);
    auto subdevices = pcstandin::SubdeviceNames(session->Fdo());

    EXPECT_EQ(OnUac2ControlChange(Family(), 3, kConnectorControl, 0), STATUS_SUCCESS);
    auto again = Filters(KSCATEGORY_RENDER);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].link, render[0].link);
    EXPECT_EQ(pcstandin::SubdeviceNames(session->Fdo()), subdevices);

    // The host opens the filter that came back.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PFILE_OBJECT wave = host::AudioStack::OpenFilter(again[0].pdo, again[0].name, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    host::AudioStack::Close(wave);

    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(Signals(), Expected({}));
}

// Removal and surprise removal while a jack message is on its way or being
// handled (the filter going or coming back while the device leaves): no
// hang, no status thread left, the pool empty at unload (Close checks it).
TEST_F(Jack, RemovalWhileAJackChangeIsOnItsWay)
{
    uactest::SeedOptions options;
    options.seeds = 8;
    auto run = uactest::RunUnderSeeds(
        [&] {
            for (bool surprise : {false, true})
                for (bool uac2 : {false, true})
                    for (uint32_t mask : {0u, 0x3u})
                    {
                        SCOPED_TRACE(std::string(surprise ? "surprise " : "") + (uac2 ? "uac2" : "uac1") +
                                     (mask ? " plug back" : " unplug"));
                        size_t threads = standin::LiveSystemThreads();
                        ASSERT_EQ(StartHeadset(uac2), STATUS_SUCCESS);
                        if (mask)
                        {
                            ChangeJack(uac2, 0);
                            ASSERT_TRUE(WaitForRenderFilters(0));
                        }
                        ChangeJack(uac2, mask);
                        standin::SleepMs(uac2 ? 1 : 16);
                        Close(surprise);
                        standin::Settle();
                        EXPECT_EQ(standin::LiveSystemThreads(), threads);
                    }
        },
        options);
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}

// A jack message on its way while the device powers down (the status thread
// re-evaluating the engines while the power-down stops it) and up again:
// nothing hangs, and after D0 the render filter is there exactly when the
// plug is in.
TEST_F(Jack, AJackChangeMeetsAPowerCycle)
{
    uactest::SeedOptions options;
    options.seeds = 8;
    auto run = uactest::RunUnderSeeds(
        [&] {
            for (bool uac2 : {false, true})
                for (DEVICE_POWER_STATE low : {PowerDeviceD2, PowerDeviceD3})
                {
                    SCOPED_TRACE(std::string(uac2 ? "uac2" : "uac1") + (low == PowerDeviceD2 ? " D2" : " D3"));
                    ASSERT_EQ(StartHeadset(uac2), STATUS_SUCCESS);
                    ChangeJack(uac2, 0);
                    standin::SleepMs(uac2 ? 1 : 16);
                    EXPECT_EQ(Power(low), STATUS_SUCCESS);
                    EXPECT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
                    uactest::WaitForQuietDevice(*device);
                    EXPECT_EQ(RenderFilters(), 0u);
                    ChangeJack(uac2, 0x3);
                    standin::SleepMs(uac2 ? 1 : 16);
                    EXPECT_EQ(Power(low), STATUS_SUCCESS);
                    EXPECT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
                    uactest::WaitForQuietDevice(*device);
                    EXPECT_EQ(RenderFilters(), 1u);
                    EXPECT_EQ(CaptureFilters(), 1u);
                    Close();
                }
        },
        options);
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}

// A plug pulled, then pushed in again, while the device sleeps in D2 or D3:
// a suspended device sends no message, so the power-up reads the jacks
// again, and the render filter follows them.
TEST_F(Jack, APlugChangedWhileTheDeviceSleepsIsSeenAtD0)
{
    for (bool uac2 : {false, true})
        for (DEVICE_POWER_STATE low : {PowerDeviceD2, PowerDeviceD3})
        {
            SCOPED_TRACE(std::string(uac2 ? "uac2" : "uac1") + (low == PowerDeviceD2 ? " D2" : " D3"));
            ASSERT_EQ(StartHeadset(uac2), STATUS_SUCCESS);
            // The jack's state only; no message.
            auto plug = [&](uint32_t mask) {
                if (uac2)
                    testbed::SetConnector(*device, 3, {testbed::Uac1Jack{0x3, 0, 3, 1, 0x1, 0}}, mask);
                else
                    model->terminals[3].presentMask = mask;
            };
            for (uint32_t mask : {0u, 0x3u})
            {
                EXPECT_EQ(Power(low), STATUS_SUCCESS);
                plug(mask);
                EXPECT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
                uactest::WaitForQuietDevice(*device);
                EXPECT_EQ(RenderFilters(), mask ? 1u : 0u);
                EXPECT_EQ(CaptureFilters(), 1u);
            }
            Close();
        }
}
} // namespace
} // namespace sttest
