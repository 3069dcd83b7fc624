// Registry keys and values through the Zw calls (buffer-size answers, key
// creation dispositions, persistence in the hive file), files under the system
// folder, and the bounded string routines.
#include "support/verifier_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
class Registry : public uactest::Test
{
  protected:
    HANDLE Create(const char16_t *path, ULONG *disposition = nullptr)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(path));
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE h = nullptr;
        EXPECT_EQ(ZwCreateKey(&h, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition),
                  STATUS_SUCCESS);
        return h;
    }
};

UNICODE_STRING U(const char16_t *s)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, reinterpret_cast<PCWSTR>(s));
    return u;
}
} // namespace

TEST_F(Registry, ValueQueriesAnswerBySizeAsTheKernelDoes)
{
    ULONG disposition = 0;
    // Keys are created one level at a time, as the kernel does.
    UNICODE_STRING deep = U(u"\\Registry\\Machine\\SOFTWARE\\Test\\Sub");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &deep, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_TRUE(standin::registry::CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Test"));
    key = Create(u"\\Registry\\Machine\\SOFTWARE\\Test\\Sub", &disposition);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    UNICODE_STRING name = U(u"Gain");
    UCHAR data[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, data, sizeof(data)), STATUS_SUCCESS);

    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    struct Case
    {
        ULONG length;
        NTSTATUS status;
        ULONG resultLength;
    } cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, header + 6},
        {header - 1, STATUS_BUFFER_TOO_SMALL, header + 6},
        {header, STATUS_BUFFER_OVERFLOW, header + 6},
        {header + 5, STATUS_BUFFER_OVERFLOW, header + 6},
        {header + 6, STATUS_SUCCESS, header + 6},
        {header + 100, STATUS_SUCCESS, header + 6},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.length);
        std::vector<UCHAR> buffer(c.length + 1, 0xEE);
        ULONG result = 0;
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), c.length, &result), c.status);
        EXPECT_EQ(result, c.resultLength);
        EXPECT_EQ(buffer[c.length], 0xEE) << "wrote past the buffer";
        if (c.status == STATUS_BUFFER_OVERFLOW || c.status == STATUS_SUCCESS)
        {
            auto *info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION *>(buffer.data());
            EXPECT_EQ(info->Type, (ULONG)REG_BINARY);
            EXPECT_EQ(info->DataLength, 6u);
        }
        if (c.status == STATUS_SUCCESS)
        {
            EXPECT_EQ(0, memcmp(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION *>(buffer.data())->Data, data, 6));
        }
    }
    UNICODE_STRING missing = U(u"Missing");
    UCHAR small[64];
    ULONG result;
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, small, sizeof(small), &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);

    // Opening again reports an existing key, names are case-insensitive.
    key = Create(u"\\Registry\\Machine\\software\\TEST\\sub", &disposition);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    UNICODE_STRING upper = U(u"GAIN");
    EXPECT_EQ(ZwQueryValueKey(key, &upper, KeyValuePartialInformation, small, sizeof(small), &result), STATUS_SUCCESS);
    ZwClose(key);
}

TEST_F(Registry, HiveFileKeepsKeysAndValuesOfEveryTypeBetweenRuns)
{
    std::string file = testing::TempDir() + "hive-roundtrip-" + std::to_string(getpid()) + ".reg";
    const std::u16string path = u"\\Registry\\Machine\\SYSTEM\\Settings\\Deep Key";
    std::vector<uint8_t> text = {'N', 0, 'a', 0, 0, 0}, bytes = {0, 0xFF, 0x7F, '\n', '"', '\\'}, dword = {4, 3, 2, 1};
    ASSERT_TRUE(standin::registry::SetValue(path, u"Name", REG_SZ, text));
    ASSERT_TRUE(standin::registry::SetValue(path, u"With = odd \"chars\"", REG_BINARY, bytes));
    ASSERT_TRUE(standin::registry::SetValue(path, u"Empty", REG_BINARY, {}));
    ASSERT_TRUE(standin::registry::SetValue(path, u"Mode", REG_DWORD, dword));
    ASSERT_TRUE(standin::registry::Save(file));
    standin::registry::Clear();
    EXPECT_FALSE(standin::registry::KeyExists(path));
    ASSERT_TRUE(standin::registry::Load(file));
    struct Expect
    {
        const char16_t *name;
        ULONG type;
        std::vector<uint8_t> data;
    } expected[] = {{u"Name", REG_SZ, text},
                    {u"With = odd \"chars\"", REG_BINARY, bytes},
                    {u"Empty", REG_BINARY, {}},
                    {u"Mode", REG_DWORD, dword}};
    for (const Expect &e : expected)
    {
        ULONG type = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(standin::registry::GetValue(path, e.name, &type, &data));
        EXPECT_EQ(type, e.type);
        EXPECT_EQ(data, e.data);
    }
    // A damaged file is refused and leaves the hive as it was.
    std::ofstream(file) << "this is not a hive\n[\n";
    EXPECT_FALSE(standin::registry::Load(file));
    EXPECT_TRUE(standin::registry::KeyExists(path));
    std::remove(file.c_str());
}

TEST_F(Registry, SystemFolderFilesReadByteByByteToTheirEnd)
{
    std::string root = testing::TempDir() + "sysroot-files-" + std::to_string(getpid());
    std::filesystem::create_directories(root);
    std::ofstream(root + "/Q4TR.INI", std::ios::binary) << "ab\r\nc";
    standin::SetSystemRoot(root);

    UNICODE_STRING name = U(u"\\SystemRoot\\q4tr.ini"); // case does not matter
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK iosb;
    ASSERT_EQ(ZwCreateFile(&file, GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                           FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_SUCCESS);
    std::string got;
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    NTSTATUS status;
    for (;;)
    {
        char c;
        status = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, &c, 1, &offset, nullptr);
        if (status != STATUS_SUCCESS)
            break;
        ASSERT_EQ(iosb.Information, 1u);
        got += c;
        offset.QuadPart++;
    }
    EXPECT_EQ(status, STATUS_END_OF_FILE);
    EXPECT_EQ(got, "ab\r\nc");
    ZwClose(file);

    UNICODE_STRING absent = U(u"\\SystemRoot\\none.ini");
    InitializeObjectAttributes(&oa, &absent, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(ZwCreateFile(&file, GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                           FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // A FIFO is no file of the platform: it is not opened (an open would
    // wait for a writer).
    ASSERT_EQ(mkfifo((root + "/PIPE.INI").c_str(), 0600), 0);
    UNICODE_STRING pipe = U(u"\\SystemRoot\\pipe.ini");
    InitializeObjectAttributes(&oa, &pipe, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(ZwCreateFile(&file, GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                           FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_ACCESS_DENIED);

    // No system folder: nothing is found there, and nothing is made.
    standin::SetSystemRoot("");
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(ZwCreateFile(&file, GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                           FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_OBJECT_NAME_NOT_FOUND);
    const std::string made = "sysroot-none-" + std::to_string(getpid()) + ".ini";
    std::u16string madeName = u"\\SystemRoot\\" + std::u16string(made.begin(), made.end());
    UNICODE_STRING create = U(madeName.c_str());
    InitializeObjectAttributes(&oa, &create, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS created = ZwCreateFile(&file, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, 0, 0, FILE_OPEN_IF,
                                    FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    EXPECT_EQ(created, STATUS_OBJECT_NAME_NOT_FOUND);
    if (NT_SUCCESS(created))
        ZwClose(file);
    EXPECT_FALSE(std::filesystem::exists("/" + made));
    std::filesystem::remove("/" + made);
    standin::SetSystemRoot(".");
    std::filesystem::remove_all(root);
}

TEST_F(Registry, BoundedFormattingTruncatesAndSaysSo)
{
    WCHAR w[8];
    EXPECT_EQ(RtlStringCchPrintfW(w, 8, reinterpret_cast<PCWSTR>(u"%s%d"), reinterpret_cast<PCWSTR>(u"Gain"), 12),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(w)), u"Gain12");
    EXPECT_EQ(RtlStringCchPrintfW(w, 8, reinterpret_cast<PCWSTR>(u"%s%d"), reinterpret_cast<PCWSTR>(u"Volume"), 123),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(w)), u"Volume1"); // truncated, terminated
    char a[6];
    EXPECT_EQ(RtlStringCbPrintfA(a, sizeof(a), "UACUnit%02d", 7), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(a, "UACUn");
    EXPECT_EQ(RtlStringCbPrintfA(a, sizeof(a), "%02X%c", 0xA, 'z'), STATUS_SUCCESS);
    EXPECT_STREQ(a, "0Az");
}
