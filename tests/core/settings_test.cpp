// Settings store and INI import: values land under the driver key's
// "Settings" with the bytes and types the file grammar gives them.
#include "core/core.h"
#include "portcls/fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

Bytes Wide(const std::string &s)
{
    Bytes b;
    for (unsigned char c : s)
    {
        b.push_back(c);
        b.push_back(0);
    }
    return b;
}

Bytes Le32(std::initializer_list<uint32_t> values)
{
    Bytes b;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            b.push_back((uint8_t)(v >> (8 * i)));
    return b;
}

class Settings : public uactest::Test
{
  protected:
    void SetUp() override
    {
        // ctest runs tests in parallel processes: each gets its own folder.
        root = testing::TempDir() + "sysroot-" + testing::UnitTest::GetInstance()->current_test_info()->name() +
               "-" + std::to_string(getpid());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        standin::SetSystemRoot(root);
        bus = new pctest::BusStack();
        stack = new pctest::PlainFdo(bus->pdo);
        settings = standin::DriverKeyPath(bus->pdo) + u"\\Settings";
    }
    void TearDown() override
    {
        delete stack;
        delete bus;
        std::filesystem::remove_all(root);
        uactest::Test::TearDown();
    }
    // Writes the file with CR LF line ends.
    void WriteIni(const std::vector<std::string> &lines, const std::string &name = "Q4TR.INI")
    {
        std::ofstream f(root + "/" + name, std::ios::binary);
        for (auto &l : lines)
            f << l << "\r\n";
    }
    bool Get(const std::u16string &key, const std::u16string &name, ULONG *type, Bytes *data)
    {
        return standin::registry::GetValue(key, name, type, data);
    }
    std::vector<std::u16string> Values(const std::u16string &key = u"")
    {
        return standin::registry::ValueNames(key.empty() ? settings : key);
    }
    PDEVICE_OBJECT Fdo()
    {
        return stack->fdo;
    }

    std::string root;
    pctest::BusStack *bus = nullptr;
    pctest::PlainFdo *stack = nullptr;
    std::u16string settings;
};

const std::string kDeviceKey = "USB\\VID_1234&PID_5678&REV_0100";
} // namespace

TEST_F(Settings, ReadsAndWritesWithTheCallersLengthAndTypeRules)
{
    ULONG dword = 0x11223344;
    EXPECT_EQ(CSettingsStore::AccessValue(Fdo(), SETTINGS_WRITE, nullptr, u"Level", REG_DWORD, &dword, 4),
              STATUS_SUCCESS);
    ULONG type;
    Bytes data;
    ASSERT_TRUE(Get(settings, u"Level", &type, &data));
    EXPECT_EQ(type, (ULONG)REG_DWORD);
    EXPECT_EQ(data, Le32({0x11223344}));

    // A read copies the stored bytes whatever their type, when they fit.
    UCHAR buffer[8];
    memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(CSettingsStore::AccessNamed(Fdo(), SETTINGS_READ, buffer, 8, u"Level"), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + 4), Le32({0x11223344}));
    EXPECT_EQ(buffer[4], 0xEE);
    ULONG exact = 0;
    EXPECT_EQ(CSettingsStore::AccessNamed(Fdo(), SETTINGS_READ, &exact, 4, u"Level"), STATUS_SUCCESS);
    EXPECT_EQ(exact, 0x11223344u);

    // Stored longer than the caller's buffer: refused, buffer untouched.
    UCHAR eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(CSettingsStore::AccessNamed(Fdo(), SETTINGS_WRITE, eight, 8, u"Wide"), STATUS_SUCCESS);
    ULONG small = 0xA5A5A5A5;
    EXPECT_EQ(CSettingsStore::AccessNamed(Fdo(), SETTINGS_READ, &small, 4, u"Wide"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(small, 0xA5A5A5A5u);
    EXPECT_EQ(CSettingsStore::AccessNamed(Fdo(), SETTINGS_READ, &small, 4, u"Missing"), STATUS_OBJECT_NAME_NOT_FOUND);

    // Indexed names, and subkeys below "Settings".
    USHORT gain = 0x0102;
    EXPECT_EQ(CSettingsStore::AccessIndexed(Fdo(), SETTINGS_WRITE, &gain, 2, u"Gain", 3), STATUS_SUCCESS);
    ASSERT_TRUE(Get(settings, u"Gain3", &type, &data));
    EXPECT_EQ(data, (Bytes{0x02, 0x01}));
    EXPECT_EQ(CSettingsStore::AccessValue(Fdo(), SETTINGS_WRITE, u"Headphones", u"Mute", REG_BINARY, &gain, 1),
              STATUS_SUCCESS);
    ASSERT_TRUE(Get(settings + u"\\Headphones", u"Mute", &type, &data));
    EXPECT_EQ(data, (Bytes{0x02}));

    // Another type is refused before the registry is touched.
    standin::registry::Clear();
    EXPECT_EQ(CSettingsStore::AccessValue(Fdo(), SETTINGS_WRITE, nullptr, u"Multi", REG_MULTI_SZ, &gain, 2),
              STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(standin::registry::KeyExists(settings));

    // The read buffer comes from the pool: without it, the read says so.
    standin::verifier::FailAllocationsWithTag('pelh', 1);
    EXPECT_EQ(CSettingsStore::AccessNamed(Fdo(), SETTINGS_READ, &small, 4, u"Level"), STATUS_INSUFFICIENT_RESOURCES);
    standin::verifier::ClearInjections();
}

TEST_F(Settings, IniNumbersFollowTheirPositionalRule)
{
    struct Case
    {
        const char *token;
        ULONG value;
    } cases[] = {
        {"0x1A", 0x1A}, {"0XfF", 0xFF}, {"123", 123}, {"0x", 0}, {"abc", 0}, {"", 0},
        {"4294967296", 0},          // 2^32 wraps to 0
        {"0xG", 16},                // 'G' - 55
        {"1a", 1 * 10 + ('a' - '0')}, // any character counts by its distance from '0'
        {"0x12345678", 0x12345678}, {"0x123456789", 0x23456789},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseIniNumber(c.token, (ULONG)strlen(c.token)), c.value) << c.token;
}

TEST_F(Settings, ValueLinesBecomeBinaryOrTextValues)
{
    std::string longLine = "Long =";
    for (int i = 0; i < 257; ++i)
        longLine += " 1"; // 257 numbers, 1028 bytes: refused
    WriteIni({"[VERSION]", "Version=2", "[ORVATH]", kDeviceKey + " = DevA", "[DevA]",
              "Mode=0x01, 0x02", "Gain = 10 0x0100", "Name = Front Panel", "Empty =", "Mixed = 1 abc",
              "Hex=0xff,0X1A2B", "Trail = 5 ; comment 7", "  Indented\t= 0x7F", "NoEquals 5", longLine,
              "After = 1"});
    ImportIniSettings(Fdo());
    struct Expect
    {
        const char16_t *name;
        ULONG type;
        Bytes data;
    } expected[] = {
        {u"Mode", REG_BINARY, {0x01, 0x02}},
        {u"Gain", REG_BINARY, Le32({10, 0x100})},
        {u"Name", REG_SZ, Wide("FrontPanel")},
        {u"Empty", REG_SZ, {}},
        {u"Mixed", REG_SZ, Wide("abc")},
        {u"Hex", REG_BINARY, Bytes{0xFF, 0x2B, 0x1A, 0, 0}},
        {u"Trail", REG_BINARY, Le32({5})},
        {u"Indented", REG_BINARY, {0x7F}},
        {u"IniVersion", REG_BINARY, Le32({2})},
    };
    for (const Expect &e : expected)
    {
        ULONG type = 0;
        Bytes data;
        SCOPED_TRACE(std::string(e.name, e.name + std::char_traits<char16_t>::length(e.name)));
        ASSERT_TRUE(Get(settings, e.name, &type, &data));
        EXPECT_EQ(type, e.type);
        EXPECT_EQ(data, e.data);
    }
    // The line without "=" and the overlong line stop the section: "After"
    // belongs to nothing until another header of the device's section.
    EXPECT_EQ(Values().size(), std::size(expected));
}

TEST_F(Settings, DeviceSectionsAreFoundByHardwareIdAndStopAtBlankLines)
{
    WriteIni({"[DevA]", "Early = 1", "[VERSION]", "; the version", "", "v = 0x05", "[ORVATH]",
              "USB\\VID_9999&PID_0001 = Other", "usb\\vid_1234&pid_5678&rev_0100\t=\tDevA ; this device",
              kDeviceKey + " = Second", "[Other]", "Foreign = 1", "[DevA]", "One = 1", "", "Skipped = 2",
              "[DevA:Speakers]", "Two = 2", "[DevAB]", "Prefix = 1", "[DevA]", "Three = 3", "[DevA:]", "Bad = 1"});
    ImportIniSettings(Fdo());
    ULONG type;
    Bytes data;
    EXPECT_TRUE(Get(settings, u"One", &type, &data));
    EXPECT_TRUE(Get(settings, u"Three", &type, &data));
    EXPECT_TRUE(Get(settings + u"\\Speakers", u"Two", &type, &data));
    EXPECT_EQ(data, Le32({2}));
    for (const char16_t *absent : {u"Early", u"Foreign", u"Skipped", u"Prefix", u"Bad"})
        EXPECT_FALSE(Get(settings, absent, &type, &data))
            << std::string(absent, absent + std::char_traits<char16_t>::length(absent));
    EXPECT_TRUE(Get(settings, u"IniVersion", &type, &data));
    EXPECT_EQ(data, Le32({5}));
}

TEST_F(Settings, ImportRunsOnlyForANewerFileVersion)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> lines;
        int storedVersion; // -1: none stored
        bool imported;
    } cases[] = {
        {"same version", {"[VERSION]", "V=3", "[ORVATH]", kDeviceKey + "=S", "[S]", "X=1"}, 3, false},
        {"older version", {"[VERSION]", "V=2", "[ORVATH]", kDeviceKey + "=S", "[S]", "X=1"}, 3, false},
        {"newer version", {"[VERSION]", "V=4", "[ORVATH]", kDeviceKey + "=S", "[S]", "X=1"}, 3, true},
        {"first import", {"[VERSION]", "V=1", "[ORVATH]", kDeviceKey + "=S", "[S]", "X=1"}, -1, true},
        {"no version section", {"[ORVATH]", kDeviceKey + "=S", "[S]", "X=1"}, -1, false},
        {"version section ends early", {"[VERSION]", "[ORVATH]", kDeviceKey + "=S", "[S]", "X=1"}, -1, false},
        {"device not listed", {"[VERSION]", "V=1", "[ORVATH]", "USB\\VID_1=S", "[S]", "X=1"}, -1, false},
        {"no file", {}, -1, false},
        {"last line without CR LF still counts", {"[VERSION]", "V=1", "[ORVATH]", kDeviceKey + "=S", "[S]"}, -1,
         true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        standin::registry::DeleteValue(settings, u"X");
        standin::registry::DeleteValue(settings, u"IniVersion");
        std::filesystem::remove(root + "/Q4TR.INI");
        if (!c.lines.empty())
            WriteIni(c.lines);
        if (std::string(c.name).rfind("last line", 0) == 0)
            std::ofstream(root + "/Q4TR.INI", std::ios::binary | std::ios::app) << "X=1";
        if (c.storedVersion >= 0)
            standin::registry::SetValue(settings, u"IniVersion", REG_BINARY, Le32({(uint32_t)c.storedVersion}));
        ImportIniSettings(Fdo());
        ULONG type;
        Bytes data;
        EXPECT_EQ(Get(settings, u"X", &type, &data), c.imported);
    }
}

TEST_F(Settings, ModuleNameChoosesTheFile)
{
    WriteIni({"[VERSION]", "V=1", "[ORVATH]", kDeviceKey + "=S", "[S]", "FromDefault=1"});
    WriteIni({"[VERSION]", "V=1", "[ORVATH]", kDeviceKey + "=S", "[S]", "FromOther=1"}, "OTHER.INI");
    standin::registry::SetValue(settings, u"ModuleName", REG_SZ, Wide("other.ini"));
    ImportIniSettings(Fdo());
    ULONG type;
    Bytes data;
    EXPECT_TRUE(Get(settings, u"FromOther", &type, &data));
    EXPECT_FALSE(Get(settings, u"FromDefault", &type, &data));

    // A name that makes the path longer than it may be skips the import.
    standin::registry::DeleteValue(settings, u"IniVersion");
    standin::registry::DeleteValue(settings, u"FromOther");
    standin::registry::SetValue(settings, u"ModuleName", REG_SZ, Wide(std::string(40, 'A') + ".INI"));
    ImportIniSettings(Fdo());
    EXPECT_FALSE(Get(settings, u"IniVersion", &type, &data));
}
