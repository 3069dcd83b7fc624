// The adapter's start, removal and restart through the PnP manager, on
// virtual devices that start and on ones that do not; and a sweep in which
// every allocation and every control request of the start fails once.
#include "core/core.h"
#include "support/quiet_device.h"
#include "support/stall_rule.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/host/device_session.h"

#include <optional>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
constexpr GUID kEnumInterface = {0xFFF3D7DF, 0xF0E0, 0x420A, {0xBD, 0xA5, 0xAE, 0x44, 0x07, 0xC8, 0x9C, 0x72}};
constexpr GUID kAsioInterface = {0xF82CA202, 0x101E, 0x4598, {0xB1, 0x1C, 0xF8, 0x61, 0x02, 0xCF, 0x29, 0x8A}};

struct InterfaceState
{
    bool registered = false;
    bool enabled = false;
    std::u16string reference;
};

// The driver's own private interface of the class (the topology filter also
// lists the enumeration class among its categories, under its own name).
InterfaceState Interface(const GUID &guid, PDEVICE_OBJECT pdo)
{
    InterfaceState s;
    for (auto &i : standin::DeviceInterfaces())
        if (i.classGuid == guid && i.pdo == pdo && i.referenceString.rfind(u"OV", 0) == 0)
        {
            s.registered = true;
            s.enabled = i.enabled;
            s.reference = i.referenceString;
        }
    return s;
}

std::shared_ptr<testbed::VirtualDevice> Device(const char *profile)
{
    std::string error;
    auto device = testbed::MakeDevice(profile, &error);
    EXPECT_TRUE(device) << error;
    return device;
}

class Start : public uactest::Test
{
};
} // namespace

// An AudioControl interface and no streaming interface.
TEST_F(Start, ADeviceWithoutStreamsStartsWithTheTopologyOnly)
{
    host::DeviceSession session(Device("uac2-rich"), DriverEntry);
    ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
    AdapterExtension *ext = GetAdapterExtension(session.Fdo());
    ASSERT_NE(ext->pDevice, nullptr);
    EXPECT_EQ(ext->pDevice->GetStreamEngineCount(), 0u);
    // Both private interfaces are registered; only enumeration is enabled
    // without an endpoint the ASIO interface could use.
    InterfaceState enumeration = Interface(kEnumInterface, session.Pdo());
    InterfaceState asio = Interface(kAsioInterface, session.Pdo());
    EXPECT_TRUE(enumeration.registered && enumeration.enabled);
    EXPECT_EQ(enumeration.reference, u"OVEnumPrivateInterface");
    EXPECT_TRUE(asio.registered);
    EXPECT_FALSE(asio.enabled);
    EXPECT_EQ(asio.reference, u"OVASIOPrivateInterface");
    // No counter was taken.
    for (int k = 0; k < ENDPOINT_COUNTER_SLOTS; ++k)
        EXPECT_EQ(ext->RenderCounters[k] + ext->CaptureCounters[k], 0) << k;

    // Surprise removal: interfaces disabled; with no file open the removal
    // follows at once and takes the driver off the stack.
    session.Port().Unplug();
    EXPECT_EQ(session.Pnp().SurpriseRemove(session.Pdo()), STATUS_SUCCESS);
    EXPECT_FALSE(Interface(kEnumInterface, session.Pdo()).enabled);
    EXPECT_EQ(session.Fdo(), nullptr);
    EXPECT_EQ(session.Close(), 0u);
}

TEST_F(Start, AFailedStartStoresNoDeviceAndStillRemovesCleanly)
{
    auto device = Device("uac1-headset");
    device->SetString(0x50, u""); // no product code of a known device: the family refuses it
    testbed::DeviceDefinition def = device->Definition();
    def.strings.erase(0x50);
    auto refused = std::make_shared<testbed::VirtualDevice>(def);
    host::DeviceSession session(refused, DriverEntry);
    standin::ClearDbgLog();
    EXPECT_EQ(session.AddAndStart(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(GetAdapterExtension(session.Fdo())->pDevice, nullptr);
    EXPECT_NE(standin::DbgLog().find("StartDevice failed at step init"), std::string::npos) << standin::DbgLog();
    EXPECT_FALSE(Interface(kEnumInterface, session.Pdo()).enabled);
    EXPECT_EQ(session.Close(), 0u);
}

TEST_F(Start, AStartAfterAStopReplacesTheDevice)
{
    host::DeviceSession session(Device("uac1-headset"), DriverEntry);
    ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
    AdapterExtension *ext = GetAdapterExtension(session.Fdo());
    IAudioHal *first = ext->pDevice;
    ULONG nodes = first->GetNodeCount();
    EXPECT_EQ(session.Pnp().QueryStop(session.Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(session.Pnp().Stop(session.Pdo()), STATUS_SUCCESS);
    ASSERT_EQ(session.Pnp().Start(session.Pdo()), STATUS_SUCCESS);
    ASSERT_NE(ext->pDevice, nullptr);
    EXPECT_EQ(ext->pDevice->GetNodeCount(), nodes);
    EXPECT_TRUE(Interface(kEnumInterface, session.Pdo()).enabled);
    // The first device is gone with everything it held: the unload finds nothing left.
    EXPECT_EQ(session.Close(), 0u);
}

TEST_F(Start, EveryFailureDuringTheStartEndsCleanly)
{
    // A clean start counts the allocations and the control requests; then
    // each fails alone in its own run. Every run either starts or fails with
    // an error status, and the device is then removed and the driver unloaded
    // with nothing left and nothing hanging.
    uint64_t allocations = 0;
    std::vector<testbed::RequestLogEntry> requests;
    {
        auto device = Device("uac1-headset");
        host::DeviceSession session(device, DriverEntry);
        uint64_t before = standin::verifier::AllocationCount();
        ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
        // The status thread's first pass over the units belongs to the start.
        uactest::WaitForQuietDevice(*device);
        allocations = standin::verifier::AllocationCount() - before;
        requests = device->Log();
        EXPECT_EQ(session.Close(), 0u);
    }
    ASSERT_GT(allocations, 20u);
    int failedStarts = 0;
    for (uint64_t n = 1; n <= allocations; ++n)
    {
        SCOPED_TRACE("allocation " + std::to_string(n));
        host::DeviceSession session(Device("uac1-headset"), DriverEntry);
        standin::verifier::FailAllocationAfter(n);
        NTSTATUS status = session.AddAndStart();
        uactest::WaitForQuietDevice(session.Device());
        standin::verifier::ClearInjections();
        EXPECT_NE(status, STATUS_PENDING);
        failedStarts += !NT_SUCCESS(status);
        EXPECT_EQ(session.Close(), 0u);
        // A failed allocation is the driver's to handle: it causes no fault
        // of any kind, and each run answers for its own.
        for (const auto &f : standin::verifier::TakeFailures())
            ADD_FAILURE() << standin::verifier::FaultName(f.fault) << ": " << f.message;
        if (HasFailure())
            return;
    }
    EXPECT_GT(failedStarts, 0);
    for (size_t n = 0; n < requests.size(); ++n)
    {
        SCOPED_TRACE("request " + std::to_string(n));
        auto device = Device("uac1-headset");
        device->AddRuleFirst(uactest::StallRequestAt(requests, n));
        host::DeviceSession session(device, DriverEntry);
        NTSTATUS status = session.AddAndStart();
        EXPECT_NE(status, STATUS_PENDING);
        uactest::WaitForQuietDevice(*device);
        // The run went as the clean one up to the n-th request, which stalled.
        ASSERT_GT(device->Log().size(), n);
        EXPECT_EQ(testbed::Describe(device->Log()[n]).substr(0, 20), testbed::Describe(requests[n]).substr(0, 20));
        EXPECT_EQ(device->Log()[n].result, standin::usb::ControlReply::Kind::Stall);
        EXPECT_EQ(session.Close(), 0u);
        if (HasFailure())
            return;
    }
}

namespace
{
// A selection answered late (Delay), never (NoAnswer) or by a device that
// drops off the bus (Disconnect), once; `wait` is what it costs the caller.
struct SelectionCase
{
    const char *name;
    testbed::RequestRule::Action action;
    uint32_t frames;
    NTSTATUS status;
    ULONGLONG wait;
};

constexpr ULONGLONG kMs = 10000;

std::shared_ptr<testbed::VirtualDevice> DeviceWithSelection(const char *profile, uint8_t bmRequestType,
                                                            uint8_t bRequest, const SelectionCase &c,
                                                            std::optional<uint16_t> wIndex = std::nullopt)
{
    auto device = Device(profile);
    testbed::RequestRule rule;
    rule.bmRequestType = bmRequestType;
    rule.bRequest = bRequest;
    rule.wIndex = wIndex;
    rule.action = c.action;
    rule.frames = c.frames;
    rule.times = 1;
    device->AddRuleFirst(rule);
    return device;
}
} // namespace

// SET_CONFIGURATION answered late, never, or by a device that drops off the
// bus: a late answer within the driver's 500 ms only delays the start; one
// beyond it, or none, is cancelled at 500 ms and the start fails; an unplug
// fails it at once. Every case removes cleanly.
TEST_F(Start, ConfigurationSelectionsThatAnswerLateNeverOrByUnplugging)
{
    ULONGLONG cleanTime = 0;
    {
        host::DeviceSession session(Device("uac1-headset"), DriverEntry);
        ULONGLONG start = standin::Now();
        ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
        cleanTime = standin::Now() - start;
        EXPECT_EQ(session.Close(), 0u);
    }
    const SelectionCase cases[] = {
        {"answered 100 ms late", testbed::RequestRule::Action::Delay, 100, STATUS_SUCCESS, 100 * kMs},
        {"answered 700 ms late", testbed::RequestRule::Action::Delay, 700, STATUS_CANCELLED, 500 * kMs},
        {"never answered", testbed::RequestRule::Action::NoAnswer, 0, STATUS_CANCELLED, 500 * kMs},
        {"the device unplugs", testbed::RequestRule::Action::Disconnect, 0, STATUS_DEVICE_NOT_CONNECTED, 0},
    };
    for (const SelectionCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        host::DeviceSession session(DeviceWithSelection("uac1-headset", 0x00, USB_REQUEST_SET_CONFIGURATION, c),
                                    DriverEntry);
        standin::ClearDbgLog();
        ULONGLONG start = standin::Now();
        EXPECT_EQ(session.AddAndStart(), c.status);
        // A start that goes on pays the whole clean start besides; one that
        // fails stops at the selection.
        ULONGLONG took = standin::Now() - start;
        EXPECT_GE(took, c.wait + (NT_SUCCESS(c.status) ? cleanTime - 5 * kMs : 0));
        EXPECT_LE(took, c.wait + cleanTime);
        if (!NT_SUCCESS(c.status))
        {
            EXPECT_EQ(GetAdapterExtension(session.Fdo())->pDevice, nullptr);
            EXPECT_NE(standin::DbgLog().find("StartDevice failed at step init"), std::string::npos);
        }
        EXPECT_EQ(session.Close(), 0u);
    }
}

// SET_INTERFACE through the driver's synchronous submission: answered late
// it succeeds late; never answered it is cancelled at 500 ms; a device that
// unplugs during it is marked gone, and the next request fails at once.
TEST_F(Start, InterfaceSelectionsThatAnswerLateNeverOrByUnplugging)
{
    const SelectionCase cases[] = {
        {"answered 20 ms late", testbed::RequestRule::Action::Delay, 20, STATUS_SUCCESS, 20 * kMs},
        {"never answered", testbed::RequestRule::Action::NoAnswer, 0, STATUS_CANCELLED, 500 * kMs},
        {"the device unplugs", testbed::RequestRule::Action::Disconnect, 0, STATUS_DEVICE_NOT_CONNECTED, 0},
    };
    for (const SelectionCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        // Only the playback interface's selection (the start selects the
        // AudioControl interface too).
        auto device = DeviceWithSelection("uac2-headset", 0x01, USB_REQUEST_SET_INTERFACE, c, 1);
        host::DeviceSession session(device, DriverEntry);
        ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
        IUsbDeviceIo *io = nullptr;
        IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
        ASSERT_EQ(hal->QueryInterface(IID_IUsbDeviceIo, reinterpret_cast<PVOID *>(&io)), STATUS_SUCCESS);
        std::vector<uint8_t> bytes(GET_SELECT_INTERFACE_REQUEST_SIZE(2), 0);
        PURB urb = reinterpret_cast<PURB>(bytes.data());
        UsbBuildSelectInterfaceRequest(urb, (USHORT)bytes.size(), io->GetConfigurationHandle(), 1, 1);
        ULONGLONG start = standin::Now();
        EXPECT_EQ(io->SubmitUrbSync(urb), c.status);
        ULONGLONG took = standin::Now() - start;
        EXPECT_GE(took, c.wait);
        EXPECT_LE(took, c.wait + 5 * kMs);
        EXPECT_EQ(device->AltSetting(1), NT_SUCCESS(c.status) ? 1 : 0);
        if (c.status == STATUS_DEVICE_NOT_CONNECTED)
        {
            // Gone: nothing more reaches the bus.
            size_t logged = device->Log().size();
            EXPECT_EQ(io->SubmitUrbSync(urb), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(device->Log().size(), logged);
        }
        io->Release();
        EXPECT_EQ(session.Close(), 0u);
    }
}
