// The device object through the real path: the PnP manager adds the driver's
// device on a virtual USB device; the device object reads the descriptors,
// selects the configuration and the family, writes its names, and serves
// synchronous URBs and port checks.
#include "core/UsbAudioDevice.h"
#include "support/schedule.h"
#include "support/stall_rule.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/host/device_session.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
using testbed::DeviceDefinition;
using testbed::VirtualDevice;

DeviceDefinition Spec(const char *profile)
{
    auto spec = testbed::Profile(profile);
    EXPECT_TRUE(spec.has_value()) << profile;
    return *spec;
}

void SetIds(DeviceDefinition &spec, uint16_t vid, uint16_t pid)
{
    spec.descriptors.device[8] = (uint8_t)vid;
    spec.descriptors.device[9] = (uint8_t)(vid >> 8);
    spec.descriptors.device[10] = (uint8_t)pid;
    spec.descriptors.device[11] = (uint8_t)(pid >> 8);
}

// Gives the output terminals of the AudioControl interface new ids, in order
// (the product 0x1B1C:0x0A04 is served only with its terminals 16 and 64).
void RenumberOutputTerminals(DeviceDefinition &spec, std::vector<uint8_t> ids)
{
    auto &c = spec.descriptors.configuration;
    size_t next = 0;
    std::map<uint8_t, uint8_t> renamed;
    bool streaming = false;
    for (size_t i = 0; i + 3 < c.size() && c[i] >= 2; i += c[i])
    {
        if (c[i + 1] == 4 && i + 6 < c.size())
            streaming = c[i + 5] == 1 && c[i + 6] == 2;
        else if (c[i + 1] == 0x24 && c[i + 2] == 0x03 && !streaming && next < ids.size())
        {
            renamed[c[i + 3]] = ids[next];
            c[i + 3] = ids[next++];
        }
        // The streaming interfaces' terminal links follow.
        else if (c[i + 1] == 0x24 && c[i + 2] == 0x01 && streaming && renamed.count(c[i + 3]))
            c[i + 3] = renamed[c[i + 3]];
    }
}

// Sets bInterfaceProtocol of the first AudioControl interface.
void SetControlProtocol(DeviceDefinition &spec, uint8_t protocol)
{
    auto &c = spec.descriptors.configuration;
    for (size_t i = 0; i + 8 < c.size() && c[i] >= 2; i += c[i])
        if (c[i + 1] == 4 && c[i + 5] == 1 && c[i + 6] == 1)
        {
            c[i + 7] = protocol;
            return;
        }
    ADD_FAILURE() << "no AudioControl interface";
}

// The device object of a device that the PnP manager has added (not yet
// started), initialised on the real stack.
class ProbedDevice
{
  public:
    explicit ProbedDevice(host::DeviceSession &session) : m_session(session)
    {
        EXPECT_EQ(session.LoadStatus(), STATUS_SUCCESS);
        EXPECT_EQ(session.Pnp().AddDevice(session.Pdo()), STATUS_SUCCESS);
        PUNKNOWN unknown = nullptr;
        EXPECT_EQ(CreateUsbAudioDevice(&unknown), STATUS_SUCCESS);
        unknown->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID *>(&hal));
        unknown->Release();
    }
    ~ProbedDevice()
    {
        // Stopped first, as a removal leaves it: a power-up on the way (a
        // reconnected port) may have started its status thread.
        if (hal)
        {
            hal->Stop();
            hal->Release();
        }
    }
    NTSTATUS Init()
    {
        PDEVICE_OBJECT fdo = m_session.Fdo();
        AdapterExtension *ext = GetAdapterExtension(fdo);
        return hal->Init(nullptr, fdo, ext->pLowerDeviceObject, ext->pPdo);
    }
    CUsbAudioDevice *Device()
    {
        return static_cast<CUsbAudioDevice *>(hal);
    }
    IUsbDeviceIo *Io()
    {
        return static_cast<IUsbDeviceIo *>(Device());
    }
    IAudioHal *hal = nullptr;

  private:
    host::DeviceSession &m_session;
};

class DeviceObject : public uactest::Test
{
};
} // namespace

TEST_F(DeviceObject, FamilyIsChosenFromProtocolAndProductCode)
{
    struct Case
    {
        const char *name;
        const char *profile;
        uint8_t protocol;                  // 0xFF: as the profile has it
        std::vector<std::pair<uint8_t, std::u16string>> strings;
        uint16_t vid, pid;                 // 0: as the profile has it
        uint8_t variant;                   // the 7241 chip's answer, 0: none
        NTSTATUS status;
        const char *family;                // "": none chosen
        bool offersFamily;
        ULONG caps;                        // capability flags of a render stream endpoint
        const char *refused = nullptr;     // the driver's refusal line, when it refuses
    } cases[] = {
        {"UAC2", "uac2-headset", 0xFF, {}, 0, 0, 0, STATUS_SUCCESS, "CUac2Device", true, 0},
        {"protocol 0x30", "uac2-headset", 0x30, {}, 0, 0, 0, STATUS_UNSUCCESSFUL, "", false, 0},
        {"4110 and more",
         "uac1-headset",
         0xFF,
         {{0x50, u"4110X-Pro"}},
         0,
         0,
         0,
         STATUS_SUCCESS,
         "C4110Device",
         false,
         0x3FE02F},
        {"411 only", "uac1-headset", 0xFF, {{0x50, u"411"}}, 0, 0, 0, STATUS_SUCCESS, "CUac1Device", true, 0},
        {"code from string 0x32",
         "uac1-headset",
         0xFF,
         {{0x32, u"4126"}},
         0x1B1C,
         0x0A06,
         0,
         STATUS_SUCCESS,
         "C4126Device",
         false,
         0x24},
        {"4126 other ids",
         "uac1-headset",
         0xFF,
         {{0x50, u"4126"}},
         0,
         0,
         0,
         STATUS_SUCCESS,
         "C4126Device",
         false,
         0x0F},
        {"7241 variant 6",
         "uac1-headset",
         0xFF,
         {{0x50, u"TRK522A"}},
         0,
         0,
         6,
         STATUS_SUCCESS,
         "C7241Device",
         false,
         0x3E1084},
        {"7241 variant 5",
         "uac1-headset",
         0xFF,
         {{0x50, u"TRK522A"}},
         0,
         0,
         5,
         STATUS_SUCCESS,
         "C7241Device",
         false,
         0x20006},
        {"7241 unknown variant",
         "uac1-headset",
         0xFF,
         {{0x50, u"TRK522A"}},
         0,
         0,
         3,
         STATUS_UNSUCCESSFUL,
         "C7241Device",
         false,
         0,
         "Device refused: TRK522 device of a chip variant not served (variant 3)"},
        // The family's chip bytes cannot be read from this device.
        {"4112 code units",
         "uac1-headset",
         0xFF,
         {{0x50, std::u16string{0x000B, 0x0005, 0x0050, u'x'}}},
         0,
         0,
         0,
         STATUS_UNSUCCESSFUL,
         "C4112Device",
         true,
         0},
        {"no product code, known pair",
         "uac1-headset",
         0xFF,
         {},
         0x1B1C,
         0x0A04,
         0,
         STATUS_SUCCESS,
         "CUac1Device",
         true,
         0x24},
        {"no product code, unknown device",
         "uac1-headset",
         0xFF,
         {},
         0,
         0,
         0,
         STATUS_UNSUCCESSFUL,
         "CUac1Device",
         true,
         0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        DeviceDefinition spec = Spec(c.profile);
        if (c.protocol != 0xFF)
            SetControlProtocol(spec, c.protocol);
        spec.strings.erase(0x50); // only the case's product codes
        spec.strings.erase(0x32);
        for (auto &[index, text] : c.strings)
            spec.strings[index] = text;
        if (c.vid)
            SetIds(spec, c.vid, c.pid);
        if (c.vid == 0x1B1C && c.pid == 0x0A04)
            RenumberOutputTerminals(spec, {16, 64});
        auto device = std::make_shared<VirtualDevice>(spec);
        if (c.variant)
            device->SetVendorHook([&](const testbed::Setup &setup, const uint8_t *) -> std::optional<testbed::ControlReply> {
                if (setup.bmRequestType == 0xC3 && setup.bRequest == 0x00 && setup.wValue == 0x00F0)
                    return testbed::ControlReply::Ok({c.variant});
                return std::nullopt;
            });
        host::DeviceSession session(device, DriverEntry);
        {
            ProbedDevice probe(session);
            standin::ClearDbgLog();
            EXPECT_EQ(probe.Init(), c.status);
            if (c.refused)
                EXPECT_NE(standin::DbgLog().find(c.refused), std::string::npos) << standin::DbgLog();
            PCSTR family = probe.Device()->GetFamilyName();
            EXPECT_EQ(std::string(family ? family : ""), c.family);
            IDeviceFamily *familyIf = nullptr;
            // A family that was created stays with the device, also when its probe failed.
            EXPECT_EQ(NT_SUCCESS(probe.hal->QueryInterface(IID_IDeviceFamily, reinterpret_cast<PVOID *>(&familyIf))),
                      c.offersFamily);
            if (familyIf)
                familyIf->Release();
            if (NT_SUCCESS(c.status))
            {
                EndpointCaps caps{};
                EXPECT_EQ(probe.hal->GetEndpointCaps(0, &caps), STATUS_SUCCESS);
                EXPECT_EQ(caps.m_ulCaps, c.caps);
            }
        }
        EXPECT_EQ(session.Close(), 0u);
    }
}

TEST_F(DeviceObject, ProbeReadsDescriptorsInOrderAndSelectsTheConfiguration)
{
    auto device = std::make_shared<VirtualDevice>(Spec("uac2-headset"));
    host::DeviceSession session(device, DriverEntry);
    {
        ProbedDevice probe(session);
        ASSERT_EQ(probe.Init(), STATUS_SUCCESS);
        // Device descriptor (18), configuration header (9), whole configuration,
        // then the selection; the string reads follow (names).
        const auto &log = device->Log();
        ASSERT_GE(log.size(), 4u);
        size_t total = device->Definition().descriptors.configuration.size();
        struct Expect
        {
            uint8_t type, request;
            uint16_t value, length;
        } expected[] = {{0x80, 0x06, 0x0100, 18}, {0x80, 0x06, 0x0200, 9}, {0x80, 0x06, 0x0200, (uint16_t)total},
                        {0x00, 0x09, 1, 0}};
        for (size_t i = 0; i < std::size(expected); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(log[i].setup.bmRequestType, expected[i].type);
            EXPECT_EQ(log[i].setup.bRequest, expected[i].request);
            EXPECT_EQ(log[i].setup.wValue, expected[i].value);
            EXPECT_EQ(log[i].setup.wLength, expected[i].length);
        }
        PUSB_CONFIGURATION_DESCRIPTOR config = probe.Io()->GetConfigurationDescriptor();
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(0, memcmp(config, device->Definition().descriptors.configuration.data(), total));
        EXPECT_NE(probe.Io()->GetConfigurationHandle(), nullptr);
        EXPECT_EQ(probe.Io()->GetControlInterfaceNumber(), 0);
        EXPECT_TRUE(probe.Io()->IsHighSpeed());
        EXPECT_EQ(session.Port().InterfaceReferences(), 1);

        // The component id is derived from the ids.
        KSCOMPONENTID id;
        ASSERT_EQ(probe.hal->GetComponentId(&id), STATUS_SUCCESS);
        EXPECT_EQ(id.Manufacturer.Data1, 0x4E1CECD2u + 0x1209);
        EXPECT_EQ(id.Product.Data1, 0xABCC5A5Eu + 0x0A10);
        EXPECT_EQ(id.Component, KSCOMPONENTID_USBAUDIO);
        EXPECT_EQ(id.Version, 0u);
    }
    // The device released the bus interface with its last reference.
    EXPECT_EQ(session.Port().InterfaceReferences(), 0);
    EXPECT_EQ(session.Close(), 0u);
}

// The device's answer and the end of the half-second wait fall due in the
// same instant: the completion DPC and the cancel run side by side, under many
// seeds. Either outcome is right; the request completes once and nothing leaks.
TEST_F(DeviceObject, ASynchronousUrbAnsweredAsItsHalfSecondEndsCompletesOnce)
{
    auto submit = [](host::DeviceSession &session, ProbedDevice &probe, VirtualDevice &device, uint32_t frames,
                     NTSTATUS *status) {
        testbed::RequestRule rule;
        rule.bmRequestType = 0xC0;
        rule.bRequest = 0x42;
        rule.action = testbed::RequestRule::Action::Delay;
        rule.frames = frames;
        rule.times = 1;
        device.ClearRules();
        device.AddRule(rule);
        device.SetVendorHook([](const testbed::Setup &setup, const uint8_t *) -> std::optional<testbed::ControlReply> {
            if (setup.bRequest == 0x42)
                return testbed::ControlReply::Ok({7});
            return std::nullopt;
        });
        UCHAR buffer[4] = {};
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb{};
        UsbBuildVendorRequest(reinterpret_cast<PURB>(&urb), URB_FUNCTION_VENDOR_DEVICE, sizeof(urb),
                              USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x42, 0, 0, buffer, nullptr, 1,
                              nullptr);
        ULONGLONG t0 = standin::Now();
        *status = probe.Io()->SubmitUrbSync(reinterpret_cast<PURB>(&urb));
        if (*status == STATUS_SUCCESS)
            EXPECT_EQ(buffer[0], 7);
        EXPECT_EQ(session.Port().PendingCount(), 0u);
        return standin::Now() - t0;
    };
    // How long an answer 100 frames late takes tells the frames that end at 500 ms.
    uint32_t frames = 0;
    {
        auto device = std::make_shared<VirtualDevice>(Spec("uac2-headset"));
        host::DeviceSession session(device, DriverEntry);
        {
            ProbedDevice probe(session);
            ASSERT_EQ(probe.Init(), STATUS_SUCCESS);
            NTSTATUS status;
            ULONGLONG elapsed = submit(session, probe, *device, 100, &status);
            ASSERT_EQ(status, STATUS_SUCCESS);
            ASSERT_EQ((500 * standin::kMs - elapsed) % standin::kMs, 0u);
            frames = 100 + (uint32_t)((500 * standin::kMs - elapsed) / standin::kMs);
        }
        EXPECT_EQ(session.Close(), 0u);
    }
    int cancelled = 0, answered = 0;
    auto run = uactest::RunUnderSeeds([&] {
        auto device = std::make_shared<VirtualDevice>(Spec("uac2-headset"));
        host::DeviceSession session(device, DriverEntry);
        {
            ProbedDevice probe(session);
            ASSERT_EQ(probe.Init(), STATUS_SUCCESS);
            NTSTATUS status;
            EXPECT_EQ(submit(session, probe, *device, frames, &status), 500 * standin::kMs);
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
            (status == STATUS_CANCELLED ? cancelled : answered)++;
            EXPECT_TRUE(probe.Device()->IsPresent());
        }
        EXPECT_EQ(session.Close(), 0u);
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run));
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(answered, 0);
}

TEST_F(DeviceObject, SynchronousUrbIsCancelledAfterHalfASecond)
{
    auto device = std::make_shared<VirtualDevice>(Spec("uac2-headset"));
    host::DeviceSession session(device, DriverEntry);
    {
        ProbedDevice probe(session);
        ASSERT_EQ(probe.Init(), STATUS_SUCCESS);
        struct Case
        {
            const char *name;
            testbed::RequestRule::Action action;
            uint32_t frames;
            NTSTATUS status;
            ULONGLONG elapsedMs;
        } cases[] = {
            {"answers after 600 ms", testbed::RequestRule::Action::Delay, 600, STATUS_CANCELLED, 500},
            {"never answers", testbed::RequestRule::Action::NoAnswer, 0, STATUS_CANCELLED, 500},
            {"answers after 100 ms", testbed::RequestRule::Action::Delay, 100, STATUS_SUCCESS, 0},
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.name);
            testbed::RequestRule rule;
            rule.bmRequestType = 0xC0;
            rule.bRequest = 0x42;
            rule.action = c.action;
            rule.frames = c.frames;
            rule.data = {7};
            rule.times = 1;
            device->ClearRules();
            device->AddRule(rule);
            device->SetVendorHook([](const testbed::Setup &setup, const uint8_t *) -> std::optional<testbed::ControlReply> {
                if (setup.bRequest == 0x42)
                    return testbed::ControlReply::Ok({7});
                return std::nullopt;
            });
            UCHAR buffer[4] = {};
            struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb{};
            UsbBuildVendorRequest(reinterpret_cast<PURB>(&urb), URB_FUNCTION_VENDOR_DEVICE, sizeof(urb),
                                  USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x42, 0, 0, buffer, nullptr,
                                  1, nullptr);
            ULONGLONG t0 = standin::Now();
            NTSTATUS status = probe.Io()->SubmitUrbSync(reinterpret_cast<PURB>(&urb));
            ULONGLONG elapsed = standin::Now() - t0;
            EXPECT_EQ(status, c.status);
            if (c.elapsedMs)
                EXPECT_EQ(elapsed, c.elapsedMs * standin::kMs);
            else
                EXPECT_LT(elapsed, 500 * standin::kMs);
            EXPECT_EQ(session.Port().PendingCount(), 0u);
            EXPECT_TRUE(probe.Device()->IsPresent());
        }

        // A disconnected device: the URB fails, the device counts as gone and
        // the next URB is refused without reaching the bus.
        session.Port().Unplug();
        UCHAR buffer[18];
        struct _URB_CONTROL_DESCRIPTOR_REQUEST urb{};
        UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&urb), sizeof(urb), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                     buffer, nullptr, sizeof(buffer), nullptr);
        EXPECT_EQ(probe.Io()->SubmitUrbSync(reinterpret_cast<PURB>(&urb)), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_FALSE(probe.Device()->IsPresent());
        size_t logged = device->Log().size();
        EXPECT_EQ(probe.Io()->SubmitUrbSync(reinterpret_cast<PURB>(&urb)), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(device->Log().size(), logged);
    }
    EXPECT_EQ(session.Close(), 0u);
}

TEST_F(DeviceObject, PortChecksDecideWhetherTheDeviceIsGone)
{
    using Answer = standin::usb::Port::PortStatusAnswer;
    struct Case
    {
        const char *name;
        std::vector<Answer> answers;
        bool gone;
        int resets, cycles;
        ULONGLONG minElapsedMs;
        uint64_t failNth = 0; // the n-th port request's IRP cannot be allocated
    } cases[] = {
        {"connected", {{STATUS_SUCCESS, USBD_PORT_CONNECTED | USBD_PORT_ENABLED}}, false, 0, 0, 0},
        {"not connected", {{STATUS_SUCCESS, USBD_PORT_ENABLED}}, true, 0, 0, 0},
        {"no such device twice", {{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_NO_SUCH_DEVICE, 0}}, true, 0, 1, 100},
        {"no such device, then connected", {{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, USBD_PORT_CONNECTED}}, false,
         1, 0, 100},
        {"no such device, then not connected", {{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, 0}}, true, 0, 0, 100},
        {"other failure", {{STATUS_UNSUCCESSFUL, 0}}, true, 0, 0, 0},
        // A request that cannot be built says nothing of the device.
        {"status request not built", {{STATUS_SUCCESS, USBD_PORT_ENABLED}}, false, 0, 0, 0, 1},
        {"second status request not built", {{STATUS_NO_SUCH_DEVICE, 0}}, false, 0, 0, 100, 2},
        {"reset not built", {{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, USBD_PORT_CONNECTED}}, false, 0, 0, 100, 3},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<VirtualDevice>(Spec("uac2-headset"));
        host::DeviceSession session(device, DriverEntry);
        {
            ProbedDevice probe(session);
            ASSERT_EQ(probe.Init(), STATUS_SUCCESS);
            session.Port().ScriptPortStatus(c.answers);
            ULONGLONG t0 = standin::Now();
            if (c.failNth)
                standin::verifier::FailAllocationAfter(c.failNth); // the port requests allocate their IRPs only
            EXPECT_EQ(probe.Io()->CheckDeviceGone(), c.gone);
            standin::verifier::ClearInjections();
            EXPECT_GE(standin::Now() - t0, c.minElapsedMs * standin::kMs);
            EXPECT_EQ(session.Port().ResetCount(), c.resets);
            EXPECT_EQ(session.Port().CycleCount(), c.cycles);
            EXPECT_EQ(probe.Device()->IsPresent(), !c.gone);
            // Gone is final: no request reaches the port any more, and a
            // cycle happens at most once in the device's life.
            if (c.gone)
            {
                EXPECT_TRUE(probe.Io()->CheckDeviceGone());
                EXPECT_TRUE(probe.Io()->CyclePort());
                EXPECT_TRUE(probe.Io()->CyclePort());
                EXPECT_EQ(session.Port().CycleCount(), 1);
            }
        }
        EXPECT_EQ(session.Close(), 0u);
    }
}

TEST_F(DeviceObject, NamesAreWrittenFromTheStringDescriptors)
{
    struct Case
    {
        const char *name;
        uint16_t vid, pid;
        std::u16string product;     // empty with productIndex 0: none
        uint8_t manufacturerIndex;  // 0: none
        std::u16string friendly;    // expected "FriendlyName"; "-" for none
        std::u16string mfg;         // expected "Mfg"; "-" for none
    } cases[] = {
        {"trailing blanks", 0x1209, 0x0A10, u"Studio Headset   ", 1, u"Studio Headset", u"Maker"},
        {"sixty characters kept whole", 0x1209, 0x0A10, std::u16string(60, u'N'), 1, std::u16string(60, u'N'),
         u"Maker"},
        {"blank product", 0x1209, 0x0A10, u"    ", 0, u"", u"-"},
        {"E17A 0A82: no Mfg", 0xE17A, 0x0A82, u"Phone", 1, u"Phone", u"-"},
        {"E17A 0A84: Mfg", 0xE17A, 0x0A84, u"Phone", 1, u"Phone", u"Maker"},
        // Index 0 is read too: the string-0 descriptor (its LANGID 0x0409).
        {"E17A 0A85: Mfg even from index 0", 0xE17A, 0x0A85, u"Phone", 0, u"Phone", u"\u0409"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        standin::registry::Clear(); // every case is a machine that has not seen the device
        DeviceDefinition spec = Spec("uac2-headset");
        SetIds(spec, c.vid, c.pid);
        spec.descriptors.device[14] = c.manufacturerIndex;
        spec.descriptors.device[15] = 2;
        spec.strings[1] = u"Maker";
        spec.strings[2] = c.product;
        auto device = std::make_shared<VirtualDevice>(spec);
        host::DeviceSession session(device, DriverEntry);
        {
            ProbedDevice probe(session);
            ASSERT_EQ(probe.Init(), STATUS_SUCCESS);
            auto read = [&](const char16_t *value) -> std::u16string {
                ULONG type = 0;
                std::vector<uint8_t> data;
                if (!standin::registry::GetValue(standin::EnumKeyPath(session.Pdo()), value, &type, &data))
                    return u"-";
                EXPECT_EQ(type, (ULONG)REG_SZ);
                EXPECT_EQ(data.size() % 2, 0u);
                std::u16string text(reinterpret_cast<const char16_t *>(data.data()), data.size() / 2);
                EXPECT_FALSE(text.empty());
                EXPECT_EQ(text.back(), u'\0'); // written with its terminating zero
                if (!text.empty())
                    text.pop_back();
                return text;
            };
            EXPECT_EQ(read(u"FriendlyName"), c.friendly);
            EXPECT_EQ(read(u"Mfg"), c.mfg);
        }
        EXPECT_EQ(session.Close(), 0u);
    }
}

TEST_F(DeviceObject, EveryFailedAllocationOrRequestDuringTheProbeEndsCleanly)
{
    // A run without faults counts what the probe does; then each allocation,
    // and each control request, fails alone in its own run.
    uint64_t allocations;
    std::vector<testbed::RequestLogEntry> requests;
    {
        auto device = std::make_shared<VirtualDevice>(Spec("uac2-headset"));
        host::DeviceSession session(device, DriverEntry);
        {
            ProbedDevice probe(session);
            uint64_t before = standin::verifier::AllocationCount();
            ASSERT_EQ(probe.Init(), STATUS_SUCCESS);
            allocations = standin::verifier::AllocationCount() - before;
            requests = device->Log();
        }
        EXPECT_EQ(session.Close(), 0u);
    }
    ASSERT_GT(allocations, 5u);
    ASSERT_GT(requests.size(), 3u);
    int failures = 0;
    for (uint64_t n = 1; n <= allocations; ++n)
    {
        SCOPED_TRACE("allocation " + std::to_string(n));
        auto device = std::make_shared<VirtualDevice>(Spec("uac2-headset"));
        host::DeviceSession session(device, DriverEntry);
        {
            ProbedDevice probe(session);
            standin::verifier::FailAllocationAfter(n);
            NTSTATUS status = probe.Init();
            standin::verifier::ClearInjections();
            failures += !NT_SUCCESS(status);
            if (!NT_SUCCESS(status))
            {
                EXPECT_NE(status, STATUS_PENDING);
            }
        }
        EXPECT_EQ(session.Close(), 0u);
    }
    EXPECT_GT(failures, 0);
    for (size_t n = 0; n < requests.size(); ++n)
    {
        SCOPED_TRACE("request " + std::to_string(n));
        // Stall the n-th request of the clean run.
        auto device = std::make_shared<VirtualDevice>(Spec("uac2-headset"));
        device->AddRule(uactest::StallRequestAt(requests, n));
        host::DeviceSession session(device, DriverEntry);
        {
            ProbedDevice probe(session);
            NTSTATUS status = probe.Init();
            EXPECT_NE(status, STATUS_PENDING);
            ASSERT_GT(device->Log().size(), n);
            EXPECT_EQ(device->Log()[n].result, standin::usb::ControlReply::Kind::Stall);
        }
        EXPECT_EQ(session.Close(), 0u);
    }
}
