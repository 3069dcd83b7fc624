// What the driver does with every built-in profile and every example
// descriptors file, against the reference kept in tests/topology/data: the
// requests of a full start and removal, of a second start that restores what
// the first one saved, the values saved under "Settings", and the JSON that
// `uacsim describe` and `uacsim control` print. The reference guards
// restructurings of the driver that must not change its behaviour; when a
// change of behaviour is intended, the files are written anew by running
// this test with UAC_UPDATE_REFERENCE=1 and the difference is reviewed.
#include "support/quiet_device.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/host/device_session.h"

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
const char *const kExampleFiles[] = {
    "08-tinyusb-uac2-headset-hs-uac2.bin", "09-tinyusb-uac2-headset-fs-uac1.bin", "10-tinyusb-speaker-fb-hs-uac2.bin",
    "11-tinyusb-speaker-fb-fs-uac1.bin",   "12-tinyusb-4ch-mic-fs-uac2.bin",
};

struct Subject
{
    std::string name;   // of the reference file
    std::string device; // profile name or descriptors file
};

std::vector<Subject> Subjects()
{
    std::vector<Subject> subjects;
    for (const std::string &profile : testbed::ProfileNames())
        subjects.push_back({profile, profile});
    for (const char *file : kExampleFiles)
        subjects.push_back(
            {std::filesystem::path(file).stem().string(), std::string(UAC_SOURCE_DIR) + "/tests/device/data/" + file});
    return subjects;
}

std::string ReferencePath(const Subject &s)
{
    return std::string(UAC_SOURCE_DIR) + "/tests/topology/data/reference/" + s.name + ".txt";
}

// The value lines of a device's "Settings" key.
std::string SettingsText(const std::u16string &path)
{
    std::string narrow(path.begin(), path.end());
    std::istringstream dump(standin::registry::Dump(narrow));
    std::string line, out;
    while (std::getline(dump, line))
        if (!line.empty() && line[0] != '[')
            out += line + "\n";
    return out;
}

// Changes every value saved under "Settings" so that a restart has values to
// restore that differ from the device's: switches on, levels at -3 dB,
// selector positions and output types 2.
void ChangeSavedValues(const std::u16string &settings)
{
    for (const std::u16string &name : standin::registry::ValueNames(settings))
    {
        ULONG type = 0;
        std::vector<uint8_t> data;
        if (!standin::registry::GetValue(settings, name, &type, &data))
            continue;
        if (data.size() == 1)
            data = {1};
        else if (name.rfind(u"UACUnit", 0) == 0 || name.back() == u'_')
            data = {2, 0, 0, 0};
        else
            data = {0x00, 0x00, 0xFD, 0xFF};
        standin::registry::SetValue(settings, name, type, data);
    }
}

// One start and removal through the PnP manager: the device's requests, then
// the saved values.
std::string StartAndRemove(const std::string &device, const char *heading, bool changeSaved = false)
{
    std::string error;
    auto virtualDevice = testbed::MakeDevice(device, &error);
    if (!virtualDevice)
        return "cannot make the device: " + error + "\n";
    std::string text = std::string("# ") + heading + "\n";
    {
        host::DeviceSession session(virtualDevice, DriverEntry);
        char status[48];
        snprintf(status, sizeof status, "status 0x%08X\n", (unsigned)session.AddAndStart());
        text += status;
        // The status thread's first pass over the units ends before the
        // saved values are read.
        uactest::WaitForQuietDevice(*virtualDevice);
        std::u16string settingsPath = standin::DriverKeyPath(session.Pdo()) + u"\\Settings";
        std::string settings = SettingsText(settingsPath);
        size_t leaks = session.Close();
        for (const std::string &line : virtualDevice->LogLines())
            text += line + "\n";
        text += "# " + std::string(heading) + " settings\n" + settings;
        if (leaks)
            text += "pool blocks left: " + std::to_string(leaks) + "\n";
        if (changeSaved)
            ChangeSavedValues(settingsPath);
    }
    return text;
}

// A uacsim command's exit status and its JSON, one line per member and per
// element of an array member.
std::string Uacsim(const std::string &command, const std::string &device)
{
    std::string line = std::string(UACSIM_PATH) + " " + command + " --json --device '" + device + "' 2>/dev/null";
    std::string out;
    FILE *p = popen(line.c_str(), "r");
    if (!p)
        return "cannot run uacsim\n";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    int status = pclose(p);
    std::string text =
        "# uacsim " + command + " exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded())
        return text + out;
    auto member = [&](const std::string &key, const nlohmann::json &value) {
        if (value.is_array())
        {
            text += key + ":\n";
            for (const auto &element : value)
                text += "  " + element.dump() + "\n";
        }
        else
            text += key + ": " + value.dump() + "\n";
    };
    if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it)
            member(it.key(), it.value());
    else
        member("list", j);
    return text;
}

std::string Observe(const Subject &s)
{
    // The first start saves what it read; the second finds other values
    // saved and restores them.
    std::string text = StartAndRemove(s.device, "start", true);
    text += StartAndRemove(s.device, "restart");
    text += Uacsim("describe", s.device);
    text += Uacsim("control", s.device);
    return text;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream is(text);
    std::string line;
    while (std::getline(is, line))
        lines.push_back(line);
    return lines;
}

void PrintTo(const Subject &s, std::ostream *os)
{
    *os << s.name;
}

class Reference : public uactest::Test, public testing::WithParamInterface<Subject>
{
};

std::string SubjectName(const testing::TestParamInfo<Subject> &info)
{
    std::string name = info.param.name;
    for (char &c : name)
        if (!isalnum((unsigned char)c))
            c = '_';
    return name;
}

TEST_P(Reference, RequestsSettingsAndToolOutputAreThoseOfTheReference)
{
    const Subject &s = GetParam();
    std::string observed = Observe(s);
    if (const char *update = getenv("UAC_UPDATE_REFERENCE"); update && *update == '1')
    {
        std::filesystem::create_directories(std::filesystem::path(ReferencePath(s)).parent_path());
        std::ofstream(ReferencePath(s), std::ios::binary) << observed;
        GTEST_SKIP() << "reference written: " << ReferencePath(s);
    }
    std::ifstream f(ReferencePath(s), std::ios::binary);
    ASSERT_TRUE(f) << "no reference " << ReferencePath(s);
    std::string expected((std::istreambuf_iterator<char>(f)), {});
    // The first line that differs, with its neighbours, says what changed.
    auto a = Lines(expected), b = Lines(observed);
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    if (i == a.size() && i == b.size())
        return;
    std::string context;
    for (size_t k = i >= 3 ? i - 3 : 0; k < i; ++k)
        context += "  " + a[k] + "\n";
    ADD_FAILURE() << ReferencePath(s) << " differs at line " << i + 1 << "\n"
                  << context << "expected: " << (i < a.size() ? a[i] : "(end)") << "\n"
                  << "observed: " << (i < b.size() ? b[i] : "(end)");
}

INSTANTIATE_TEST_SUITE_P(EveryDevice, Reference, testing::ValuesIn(Subjects()), SubjectName);
} // namespace
