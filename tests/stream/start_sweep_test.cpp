// Full starts of devices whose streaming interfaces become engines, with
// each allocation and each control request of a clean start failing alone
// (a request stalled, or answered one byte short): every run starts with at
// most the clean run's engines and formats or fails with an error status,
// and the removal and unload leave no pool block, no thread and no fault.
#include "stream/StreamEngine.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/host/device_session.h"

#include <functional>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
using testbed::ConfigBuilder;

// A UAC2 speaker whose one streaming setting carries raw one-bit data: the
// start sets each clock rate and asks the interface whether the setting is
// valid at it (valid at 2822400 only).
std::shared_ptr<testbed::VirtualDevice> DsdSpeaker()
{
    testbed::DeviceDefinition def;
    def.name = "uac2-dsd";
    def.speed = testbed::Speed::High;
    testbed::DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = 0x0A52;
    def.descriptors.device = testbed::DeviceDescriptor(id);
    ConfigBuilder b(2);
    b.Association(0, 2, 0x01, 0x00, 0x20)
        .AudioControl(0)
        .Header(0x01)
        .ClockSource(10, 0x03, 0x07)
        .InputTerminal(1, 0x0101, 2, 10, 0x3)
        .FeatureUnit(2, 1, {0x03, 0, 0})
        .OutputTerminal(3, 0x0301, 2, 10)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac2(1, 2, 0x80000000, 0x3)
        .FormatUac2(4, 32)
        // High bandwidth, three transactions of 1024 bytes a microframe: room
        // for the 353 frames of 8 bytes a 2822400 Hz packet may carry.
        .Endpoint(0x01, 0x05, 2 << 11 | 1024, 1)
        .CsEndpoint();
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"DSD Speaker"}};
    def.behaviour = [](testbed::VirtualDevice &d) {
        d.SetClockRates(10, {2822400, 5644800});
        d.SetValidAltSettings(1, 2822400, {1, 0x03, 0, 0, 0});
        d.SetValidAltSettings(1, 5644800, {1, 0x01, 0, 0, 0});
    };
    return std::make_shared<testbed::VirtualDevice>(def);
}

struct Subject
{
    const char *name;
    std::function<std::shared_ptr<testbed::VirtualDevice>()> make;
};

void PrintTo(const Subject &s, std::ostream *os)
{
    *os << s.name;
}

std::shared_ptr<testbed::VirtualDevice> Profile(const char *name)
{
    std::string error;
    return testbed::MakeDevice(name, &error);
}

const Subject kSubjects[] = {
    {"uac1_headset", [] { return Profile("uac1-headset"); }},
    {"uac2_headset", [] { return Profile("uac2-headset"); }},
    {"uac1_rich", [] { return Profile("uac1-rich"); }},
    {"uac2_dsd", DsdSpeaker},
};

// What a started device offers: its engines and their formats in total.
struct Shape
{
    ULONG engines = 0;
    ULONG formats = 0;
};

Shape ShapeOf(host::DeviceSession &session)
{
    Shape s;
    IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
    if (!hal)
        return s;
    s.engines = hal->GetStreamEngineCount();
    for (ULONG i = 0; i < s.engines; ++i)
    {
        IStreamEngine *engine = nullptr;
        if (NT_SUCCESS(hal->GetStreamEngine(i, &engine)) && engine)
            s.formats += engine->GetFormatCount();
    }
    return s;
}

class EngineStartSweep : public uactest::Test, public testing::WithParamInterface<Subject>
{
  protected:
    // One start with `arm` in force, then removal and unload: a clear
    // status or a device no larger than the clean one, nothing left behind.
    void RunOnce(const std::function<void(testbed::VirtualDevice &)> &arm)
    {
        size_t threads = standin::LiveThreadCount();
        auto device = GetParam().make();
        arm(*device);
        host::DeviceSession session(device, DriverEntry);
        NTSTATUS status = session.AddAndStart();
        standin::verifier::ClearInjections();
        EXPECT_NE(status, STATUS_PENDING);
        if (NT_SUCCESS(status))
        {
            Shape s = ShapeOf(session);
            EXPECT_LE(s.engines, clean.engines);
            EXPECT_LE(s.formats, clean.formats);
            smaller += s.formats < clean.formats;
        }
        else
        {
            ++failed;
        }
        EXPECT_EQ(session.Close(), 0u);
        EXPECT_EQ(standin::LiveThreadCount(), threads);
        for (const auto &f : standin::verifier::TakeFailures())
            ADD_FAILURE() << standin::verifier::FaultName(f.fault) << ": " << f.message;
    }

    Shape clean;
    int failed = 0, smaller = 0;
};

TEST_P(EngineStartSweep, EachAllocationAndRequestFailingAlone)
{
    uint64_t allocations = 0;
    std::vector<testbed::RequestLogEntry> requests;
    {
        auto device = GetParam().make();
        host::DeviceSession session(device, DriverEntry);
        uint64_t before = standin::verifier::AllocationCount();
        ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
        allocations = standin::verifier::AllocationCount() - before;
        clean = ShapeOf(session);
        requests = device->Log();
        EXPECT_EQ(session.Close(), 0u);
    }
    ASSERT_GT(clean.engines, 0u);
    ASSERT_GT(clean.formats, 0u);
    for (uint64_t n = 1; n <= allocations; ++n)
    {
        SCOPED_TRACE("allocation " + std::to_string(n));
        RunOnce([&](testbed::VirtualDevice &) { standin::verifier::FailAllocationAfter(n); });
        if (HasFailure())
            return;
    }
    EXPECT_GT(failed, 0);
    // Class and vendor requests (the standard ones are the USB stack's).
    for (size_t n = 0; n < requests.size(); ++n)
    {
        const testbed::Setup &target = requests[n].setup;
        if (!(target.bmRequestType & 0x60))
            continue;
        int skip = 0;
        for (size_t k = 0; k < n; ++k)
        {
            const testbed::Setup &e = requests[k].setup;
            skip += e.bmRequestType == target.bmRequestType && e.bRequest == target.bRequest &&
                    e.wValue == target.wValue && e.wIndex == target.wIndex;
        }
        for (bool stall : {true, false})
        {
            if (!stall && (target.bmRequestType & 0x80) == 0)
                continue; // a short answer is an IN request's
            SCOPED_TRACE(testbed::Describe(requests[n]) + (stall ? " stalled" : " short"));
            RunOnce([&](testbed::VirtualDevice &d) {
                testbed::RequestRule rule;
                rule.bmRequestType = target.bmRequestType;
                rule.bRequest = target.bRequest;
                rule.wValue = target.wValue;
                rule.wIndex = target.wIndex;
                rule.skip = skip;
                rule.times = 1;
                rule.action = stall ? testbed::RequestRule::Action::Stall : testbed::RequestRule::Action::Short;
                rule.length = target.wLength ? target.wLength - 1u : 0u;
                d.AddRuleFirst(rule);
            });
            if (HasFailure())
                return;
        }
    }
    // Some failures leave a smaller device rather than a failed start.
    RecordProperty("failed", failed);
    RecordProperty("smaller", smaller);
}

INSTANTIATE_TEST_SUITE_P(Devices, EngineStartSweep, testing::ValuesIn(kSubjects),
                         [](const testing::TestParamInfo<Subject> &i) { return std::string(i.param.name); });

// The raw-data speaker starts with one record: the rate the clock took and
// the interface reported valid.
TEST(EngineStartFixture, RawDataSpeakerOffersTheValidRateOnly)
{
    auto device = DsdSpeaker();
    host::DeviceSession session(device, DriverEntry);
    ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
    IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
    ASSERT_EQ(hal->GetStreamEngineCount(), 1u);
    IStreamEngine *engine = nullptr;
    ASSERT_EQ(hal->GetStreamEngine(0, &engine), STATUS_SUCCESS);
    ASSERT_EQ(engine->GetFormatCount(), 1u);
    WAVEFORMATEXTENSIBLE f;
    ASSERT_EQ(engine->GetFormat(0, &f), STATUS_SUCCESS);
    EXPECT_EQ((ULONG)f.Format.nSamplesPerSec, 2822400u);
    EXPECT_TRUE(IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_DSD));
    EXPECT_EQ(session.Close(), 0u);
}
} // namespace
