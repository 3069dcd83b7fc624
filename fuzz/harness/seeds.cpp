// Seeds of each target (common.h): inputs made from the built-in profiles,
// the example descriptor files and a few generated sequences.
#include "fuzz/harness/common.h"

#include "testbed/device/profiles.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace uacfuzz
{
namespace
{
using Bytes = std::vector<uint8_t>;

void Write(const std::string &folder, const std::string &name, const Bytes &bytes)
{
    std::ofstream f(folder + "/" + name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

Bytes Generated(uint64_t seed, size_t length, Bytes head = {})
{
    SeededSource s(seed);
    while (head.size() < length)
        head.push_back(s.Byte());
    return head;
}

std::string Slug(std::string name)
{
    for (char &c : name)
        if (!isalnum((unsigned char)c))
            c = '-';
    return name;
}

// An INI file that names the device by its first hardware id and holds
// values of each form the grammar has.
std::string IniFor(const Bytes &device)
{
    char key[64];
    snprintf(key, sizeof key, "USB\\VID_%02X%02X&PID_%02X%02X&REV_%02X%02X", device[9], device[8], device[11],
             device[10], device[13], device[12]);
    std::string lines[] = {"[VERSION]",
                           "Version=2",
                           "[ORVATH]",
                           std::string(key) + " = Dev",
                           "[Dev]",
                           "Mode=0x01, 0x02",
                           "Gain = 10 0x0100",
                           "Name = Front Panel",
                           "Empty =",
                           "ASIOMLDataLatency = 0x09 0 0 0",
                           "[Dev:Speakers]",
                           "Two = 2"};
    std::string text;
    for (auto &l : lines)
        text += l + "\r\n";
    return text;
}
} // namespace

size_t WriteSeeds(const std::string &target, const std::string &folder, const std::string &sourceDir)
{
    std::filesystem::create_directories(folder);
    std::vector<std::string> profiles = testbed::ProfileNames();
    size_t n = 0;
    if (target == "descriptors")
    {
        for (auto &name : profiles)
        {
            auto def = testbed::Profile(name);
            Bytes b{0, 0, (uint8_t)(def->speed == testbed::Speed::High ? 1 | 4 | 8 : 4 | 8)};
            Bytes file = def->descriptors.device;
            file.insert(file.end(), def->descriptors.configuration.begin(), def->descriptors.configuration.end());
            b.insert(b.end(), file.begin(), file.end());
            Write(folder, "profile-" + Slug(name), b), ++n;
        }
        for (auto &entry : std::filesystem::directory_iterator(sourceDir + "/tests/device/data"))
        {
            if (entry.path().extension() != ".bin")
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            bool uac2 = entry.path().stem().string().find("uac2") != std::string::npos &&
                        entry.path().stem().string().find("hs") != std::string::npos;
            Bytes b{0, 0, (uint8_t)((uac2 ? 1 : 0) | 4 | 8)};
            b.insert(b.end(), file.begin(), file.end());
            Write(folder, "example-" + entry.path().stem().string(), b), ++n;
        }
    }
    else if (target == "device_answers")
    {
        for (uint8_t p = 0; p < 3; ++p)
        {
            Write(folder, "plain-" + std::to_string(p), Bytes{0, 0, p, 0, 1, 0, 0, 0, 1}), ++n;
            Write(folder, "generated-" + std::to_string(p), Generated(p + 1, 400, Bytes{0, 0, p})), ++n;
        }
    }
    else if (target == "ks_properties")
    {
        for (size_t p = 0; p < profiles.size(); ++p)
            Write(folder, "profile-" + Slug(profiles[p]), Generated(p + 1, 600, Bytes{0, 0, (uint8_t)p})), ++n;
    }
    else if (target == "settings")
    {
        for (size_t p = 0; p < profiles.size(); ++p)
        {
            auto def = testbed::Profile(profiles[p]);
            std::string ini = IniFor(def->descriptors.device);
            Bytes b{0, 0, (uint8_t)p, 0};
            b.insert(b.end(), ini.begin(), ini.end());
            Write(folder, "profile-" + Slug(profiles[p]), b), ++n;
        }
    }
    else if (target == "asio")
    {
        for (uint8_t device = 0; device < 3; ++device)
            for (uint64_t k = 1; k <= 3; ++k)
                Write(folder, "generated-" + std::to_string(device) + "-" + std::to_string(k),
                      Generated(k * 16 + device, 1200, Bytes{0, 0, device})),
                    ++n;
    }
    return n;
}
} // namespace uacfuzz
