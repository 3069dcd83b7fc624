// Settings: what the driver reads from the registry and the INI file it
// imports. A device of the built-in profiles starts with values under its
// "Settings" key taken from the input (names the driver reads, or others;
// any type and bytes) and with the rest of the input as the INI file in the
// system folder; the host describes the device and plays, and the device goes.
//
// Input: 2 bytes the schedule's seed, 1 byte the profile, 1 byte the number
// of values, each value (a name choice, a type, a length and its bytes),
// then the INI file's bytes to the end.
#include "fuzz/harness/common.h"

#include "testbed/device/profiles.h"
#include "testbed/host/device_session.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace uacfuzz
{
namespace
{
// A folder of the process's own for the system folder.
const std::string &SystemFolder()
{
    // Kept to the end of the process (the handler below removes the folder).
    static const std::string *folder = [] {
        auto *f = new std::string(
            (std::filesystem::temp_directory_path() / ("uacfuzz-sysroot-" + std::to_string(getpid()))).string());
        std::filesystem::create_directories(*f);
        atexit([] { std::filesystem::remove_all(SystemFolder()); });
        return f;
    }();
    return *folder;
}

// The value names the driver reads on a profile's start, learned once by a
// start with an empty registry.
const std::vector<std::u16string> &NamesRead(const std::string &profile)
{
    static std::map<std::string, std::vector<std::u16string>> names;
    auto it = names.find(profile);
    if (it != names.end())
        return it->second;
    standin::ResetForTest();
    {
        auto device = std::make_shared<testbed::VirtualDevice>(*testbed::Profile(profile));
        host::DeviceSession session(device, DriverEntry);
        if (NT_SUCCESS(session.AddAndStart()))
            StreamWave(session.Pdo(), false, 2);
        session.Close();
    }
    EndInput();
    return names[profile] = standin::registry::QueriedValueNames();
}

std::u16string MadeUpName(FuzzSource &s)
{
    std::u16string n;
    size_t length = s.Below(20);
    for (size_t i = 0; i < length; ++i)
        n.push_back((char16_t)(s.Below(4) ? 'A' + s.Below(26) : s.Next(2)));
    return n;
}
} // namespace

void RunSettingsInput(const uint8_t *data, size_t size)
{
    ByteSource source(data, size);
    std::vector<std::string> profiles = testbed::ProfileNames();
    uint16_t seed = (uint16_t)source.Next(2);
    std::string profile = profiles[source.Below((uint32_t)profiles.size())];
    const std::vector<std::u16string> &names = NamesRead(profile);

    // The schedule from the input's seed (its first two bytes), as BeginInput takes it.
    uint8_t seedBytes[2] = {(uint8_t)seed, (uint8_t)(seed >> 8)};
    ByteSource seedSource(seedBytes, 2);
    BeginInput(seedSource);
    standin::SetSystemRoot(SystemFolder());

    auto device = std::make_shared<testbed::VirtualDevice>(*testbed::Profile(profile));
    {
        host::DeviceSession session(device, DriverEntry);
        std::u16string key = standin::DriverKeyPath(session.Pdo()) + u"\\Settings";
        unsigned count = source.Below(16);
        for (unsigned i = 0; i < count; ++i)
        {
            std::u16string name = names.empty() || source.Below(4) == 0 ? MadeUpName(source)
                                                                        : names[source.Below((uint32_t)names.size())];
            static constexpr ULONG kTypes[] = {REG_BINARY, REG_DWORD, REG_SZ, REG_MULTI_SZ, REG_QWORD, REG_NONE};
            ULONG type = source.Below(8) ? source.Pick(kTypes) : source.U32();
            static constexpr uint32_t kLengths[] = {0, 1, 2, 3, 4, 5, 8, 16};
            std::vector<uint8_t> bytes(source.Below(4) ? source.Pick(kLengths) : source.Below(300));
            source.Fill(bytes.data(), bytes.size());
            standin::registry::SetValue(key, name, type, bytes);
        }
        size_t iniBytes = 0;
        const uint8_t *ini = source.Rest(&iniBytes);
        {
            std::ofstream f(SystemFolder() + "/Q4TR.INI", std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char *>(ini), (std::streamsize)iniBytes);
        }
        if (NT_SUCCESS(session.AddAndStart()))
        {
            DescribeFilters(session.Pdo());
            StreamWave(session.Pdo(), false, 2);
        }
        session.Close();
    }
    std::filesystem::remove(SystemFolder() + "/Q4TR.INI");
    EndInput();
}
} // namespace uacfuzz
