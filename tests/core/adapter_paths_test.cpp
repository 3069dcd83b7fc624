// Paths of the adapter and the device object that only a device's own
// history reaches, through the real path: the ASIO bit depth a product gets
// on a machine that never stored one, the private file's name in any letter
// case, the start request that no device's preparation precedes, and the
// registry's older Enum root.
#include "core/UsbAudioDevice.h"
#include "support/verifier_check.h"
#include "testbed/device/asio_profiles.h"
#include "testbed/device/profiles.h"
#include "testbed/host/asio_client.h"
#include "testbed/host/device_session.h"

#include <cstring>
#include <memory>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

using host::AsioClient;
namespace asio = host::asio;

namespace
{
using standin::kMs;
using standin::kSecond;

class AdapterPaths : public uactest::Test
{
};

std::vector<uint8_t> Dword(ULONG v)
{
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

// A 4-byte registry value, or ~0 when there is none of that size.
ULONG Stored(const std::u16string &key, const std::u16string &name)
{
    ULONG type = 0;
    std::vector<uint8_t> data;
    if (!standin::registry::GetValue(key, name, &type, &data) || data.size() != 4)
        return ~0u;
    ULONG v;
    memcpy(&v, data.data(), 4);
    return v;
}

CUsbAudioDevice *Device(host::DeviceSession &session)
{
    IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
    return hal ? static_cast<CUsbAudioDevice *>(hal) : nullptr;
}

template <class Fn> bool SleepUntil(Fn done, ULONGLONG limit)
{
    ULONGLONG end = standin::Now() + limit;
    while (!done())
    {
        if (standin::Now() >= end)
            return false;
        standin::SleepMs(1);
    }
    return true;
}
} // namespace

// On a machine that has no "ASIOMLDataBitDepth" yet, the device's first
// ASIO endpoint takes its product's bit depth: 17 (Int24LSB) for E2B4:3C42,
// 27 (Int32LSB24) for E2B4:3C43, E2B4:3C44, D5C1:7E51 and D5C1:7E52, which
// are written back; 16 for every other product, which is not. A stored value
// is kept whatever the product. The client sees the bit depth as the
// current sample type.
TEST_F(AdapterPaths, AsioBitDepthDefaultsPerProduct)
{
    struct Case
    {
        uint16_t vendor, product;
        ULONG stored;  // ~0: none
        ULONG current; // the client's current sample type
        ULONG written; // "ASIOMLDataBitDepth" after the start; ~0: none
    } cases[] = {
        {0xE2B4, 0x3C42, ~0u, 17, 17},  {0xE2B4, 0x3C43, ~0u, 27, 27},  {0xE2B4, 0x3C44, ~0u, 27, 27},
        {0xD5C1, 0x7E51, ~0u, 27, 27},  {0xD5C1, 0x7E52, ~0u, 27, 27},  {0xE2B4, 0x3C41, ~0u, 16, ~0u},
        {0xE2B4, 0x3C45, ~0u, 16, ~0u}, {0xD5C1, 0x7E53, ~0u, 16, ~0u}, {0xE2B4, 0x3C42, 24, 24, 24},
        {0xD5C1, 0x7E51, 16, 16, 16},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product << std::dec << " stored "
                                        << (int)c.stored);
        standin::registry::Clear(); // a machine that has not seen the device
        testbed::DeviceDefinition def = testbed::Uac2AsioDefinition(c.product == 0x3C42 ? 0x3C42 : 0x3C41);
        auto &d = def.descriptors.device;
        d[8] = (uint8_t)c.vendor, d[9] = (uint8_t)(c.vendor >> 8);
        d[10] = (uint8_t)c.product, d[11] = (uint8_t)(c.product >> 8);
        host::DeviceSession session(std::make_shared<testbed::VirtualDevice>(def), DriverEntry);
        const std::u16string settings = standin::DriverKeyPath(session.Pdo()) + u"\\Settings";
        if (c.stored != ~0u)
        {
            ASSERT_TRUE(standin::registry::CreateKey(settings));
            ASSERT_TRUE(standin::registry::SetValue(settings, u"ASIOMLDataBitDepth", REG_DWORD, Dword(c.stored)));
        }
        ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
        EXPECT_EQ(Stored(settings, u"ASIOMLDataBitDepth"), c.written);
        {
            AsioClient client(session.Fdo(), false);
            ASSERT_EQ(client.Open(), STATUS_SUCCESS);
            ULONG answer[8] = {};
            ASSERT_EQ(client.Ioctl(asio::kGetSampleTypes, nullptr, 0, answer, sizeof answer).status, STATUS_SUCCESS);
            EXPECT_EQ(answer[0], c.current);
        }
        EXPECT_EQ(session.Close(), 0u);
    }
}

// The private file's name reaches the ASIO interface whatever its letter
// case, for the open, each request and the close (which lets the client go:
// nothing is left at the unload); any other name goes to the port class,
// which knows no such file.
TEST_F(AdapterPaths, AsioFileNameMatchesWhateverItsCase)
{
    host::DeviceSession session(testbed::MakeDevice("uac2-asio", nullptr), DriverEntry);
    ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
    for (const char16_t *name : {u"\\OVASIOPrivateInterface", u"\\ovasioprivateinterface", u"\\OVASIOPRIVATEINTERFACE",
                                 u"\\oVaSiOpRiVaTeInTeRfAcE"})
    {
        SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
        AsioClient client(session.Fdo(), false);
        ASSERT_EQ(client.Open(name), STATUS_SUCCESS);
        // The ASIO interface's answers: its endpoints' channels, and the
        // client's own settings.
        std::vector<ULONG> counts;
        ASSERT_EQ(client.GetUlongs(asio::kGetChannelCounts, &counts, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(counts, (std::vector<ULONG>{1, 2, 0, 0}));
        ASSERT_EQ(client.SetUlong(asio::kSetMode, 1).status, STATUS_SUCCESS);
        std::vector<ULONG> mode;
        ASSERT_EQ(client.GetUlongs(asio::kGetMode, &mode, 1).status, STATUS_SUCCESS);
        EXPECT_EQ(mode[0], 1u);
        client.Close();
    }
    AsioClient other(session.Fdo(), false);
    EXPECT_NE(other.Open(u"\\OVASIOPrivateInterfac"), STATUS_SUCCESS);
    EXPECT_NE(other.Open(u"\\OVASIOPrivateInterface2"), STATUS_SUCCESS);
    EXPECT_EQ(session.Close(), 0u);
}

// A device stopped by the PnP manager (a rebalance) that went to D2 through
// its idle request meanwhile is started again: the start request reaches the
// port class without waking the old device, so the first request the device
// receives is the new start's read of its device descriptor, and the start
// succeeds. Any other PnP request first wakes a suspended device: its values
// go to it again as it returns to D0, before the request is handled.
TEST_F(AdapterPaths, StartIsNotPreparedOtherPnpRequestsAre)
{
    auto device = testbed::MakeDevice("uac1-headset", nullptr);
    host::DeviceSession session(device, DriverEntry);
    std::u16string parameters = standin::DeviceKeyPath(session.Pdo());
    ASSERT_TRUE(standin::registry::CreateKey(parameters));
    ASSERT_TRUE(standin::registry::SetValue(parameters, u"SelectiveSuspendEnabled", REG_DWORD, Dword(1)));
    ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = session.Pdo();
    // Idle: the idle request goes out, the bus calls back, D2.
    auto suspend = [&] {
        EXPECT_TRUE(SleepUntil([&] { return session.Port().IdlePending(); }, 15 * kSecond));
        session.Port().CallIdleCallback();
        EXPECT_TRUE(SleepUntil([&] { return Device(session)->GetPowerState() == PowerDeviceD2; }, kSecond));
        EXPECT_TRUE(session.Port().Suspended());
    };
    auto isSetCur = [](const testbed::RequestLogEntry &e) {
        return (e.setup.bmRequestType == 0x21 || e.setup.bmRequestType == 0x22) && e.setup.bRequest == 0x01;
    };

    suspend();
    size_t from = device->Log().size();
    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(session.Pnp().QueryCapabilities(pdo, &caps), STATUS_SUCCESS);
    EXPECT_EQ(Device(session)->GetPowerState(), PowerDeviceD0) << "the request woke the device";
    ASSERT_GT(device->Log().size(), from);
    EXPECT_TRUE(isSetCur(device->Log()[from])) << "the values went to the device first";

    EXPECT_EQ(session.Pnp().QueryStop(pdo), STATUS_SUCCESS);
    EXPECT_EQ(session.Pnp().Stop(pdo), STATUS_SUCCESS);
    suspend(); // the stopped device, idle, suspends again
    IAudioHal *old = GetAdapterExtension(session.Fdo())->pDevice;
    from = device->Log().size();
    ASSERT_EQ(session.Pnp().Start(pdo), STATUS_SUCCESS);
    EXPECT_NE(GetAdapterExtension(session.Fdo())->pDevice, old);
    ASSERT_GT(device->Log().size(), from);
    const testbed::RequestLogEntry &first = device->Log()[from];
    EXPECT_EQ(first.setup.bmRequestType, 0x80);
    EXPECT_EQ(first.setup.bRequest, USB_REQUEST_GET_DESCRIPTOR);
    EXPECT_EQ(first.setup.wValue, USB_DEVICE_DESCRIPTOR_TYPE << 8) << "the old device was woken first";
    EXPECT_EQ(Device(session)->GetPowerState(), PowerDeviceD0);
    EXPECT_EQ(session.Close(), 0u);
}

// Hardware ids without a key under "\Registry\Machine\SYSTEM\CurrentControl
// Set\Enum" are looked up under the older root "\Registry\Machine\Enum": the
// device's names are written there, and its "Device Parameters" there are
// read (selective suspend enabled only there: the idle request goes out
// after the first 5 s).
TEST_F(AdapterPaths, OlderEnumRootIsReadAndWritten)
{
    auto device = testbed::MakeDevice("uac1-headset", nullptr);
    host::DeviceSession session(device, DriverEntry);
    const standin::DeviceNode *node = standin::GetDeviceNode(session.Pdo());
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->hardwareIds.size(), 2u);
    // The first hardware id (with the revision) has no key under the
    // current root; the second is the device id, which has.
    const std::u16string current = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";
    ASSERT_FALSE(standin::registry::KeyExists(current + node->hardwareIds[0]));
    ASSERT_TRUE(standin::registry::KeyExists(current + node->hardwareIds[1]));
    const std::u16string older = u"\\Registry\\Machine\\Enum\\" + node->hardwareIds[0] + u"\\" + node->instanceId;
    ASSERT_TRUE(standin::registry::CreateKey(older + u"\\Device Parameters"));
    ASSERT_TRUE(
        standin::registry::SetValue(older + u"\\Device Parameters", u"SelectiveSuspendEnabled", REG_DWORD, Dword(1)));
    ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
    for (const std::u16string &key : {older, standin::EnumKeyPath(session.Pdo())})
    {
        ULONG type = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(standin::registry::GetValue(key, u"FriendlyName", &type, &data))
            << std::string(key.begin(), key.end());
        EXPECT_EQ(type, (ULONG)REG_SZ);
        std::u16string text(reinterpret_cast<const char16_t *>(data.data()), data.size() / 2);
        EXPECT_EQ(text, device->Definition().strings.at(device->Definition().descriptors.device[15]) + u'\0');
    }
    EXPECT_TRUE(SleepUntil([&] { return session.Port().IdlePending(); }, 6 * kSecond))
        << "selective suspend was not enabled";
    EXPECT_EQ(session.Close(), 0u);
}
