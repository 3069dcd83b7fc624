// Files under "\SystemRoot\", which maps to a folder the stand-in chooses.
// Names are matched case-insensitively, as on the platform.
#include "internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>

namespace
{
using namespace standin::detail;

struct DiskFile
{
    FILE *f = nullptr;
    LONGLONG position = 0;
    bool write = false;
};

bool EqualNoCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (toupper((unsigned char)a[i]) != toupper((unsigned char)b[i]))
            return false;
    return true;
}

// Resolves "\SystemRoot\a\b" to a host path, matching each component without
// regard to case. `mayCreate`: the last component may be absent.
bool HostPath(const std::u16string &name, bool mayCreate, std::string *out)
{
    static const std::u16string prefix = u"\\SYSTEMROOT\\";
    if (name.size() <= prefix.size() || Upcase(name.substr(0, prefix.size())) != prefix)
        return false;
    std::string rest = Narrow(name.substr(prefix.size()));
    std::string path = standin::SystemRoot();
    if (path.empty())
        return false; // no system folder
    size_t start = 0;
    while (start <= rest.size())
    {
        size_t end = rest.find('\\', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(start, end - start);
        bool last = end == rest.size();
        if (part.empty() || part == "." || part == "..")
            return false;
        std::string found;
        if (DIR *d = opendir(path.c_str()))
        {
            while (dirent *e = readdir(d))
                if (EqualNoCase(e->d_name, part))
                {
                    found = e->d_name;
                    break;
                }
            closedir(d);
        }
        if (found.empty())
        {
            if (!(last && mayCreate))
                return false;
            found = part;
        }
        path += "/" + found;
        start = end + 1;
        if (last)
            break;
    }
    *out = path;
    return true;
}
} // namespace

NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG createDisposition, ULONG,
                      PVOID, ULONG)
{
    CheckPassive("ZwCreateFile");
    if (!fileHandle || !attributes || !attributes->ObjectName || !ioStatusBlock)
        return STATUS_INVALID_PARAMETER;
    bool write = (desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
    bool create = createDisposition != FILE_OPEN;
    std::string path;
    if (!HostPath(FromUnicodeString(attributes->ObjectName), create, &path))
    {
        ioStatusBlock->Status = STATUS_OBJECT_NAME_NOT_FOUND;
        ioStatusBlock->Information = 0;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // A folder, or what is no file on the platform (a FIFO or a device, which
    // an open could wait on for ever), is not opened.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    {
        ioStatusBlock->Status = STATUS_ACCESS_DENIED;
        ioStatusBlock->Information = 0;
        return STATUS_ACCESS_DENIED;
    }
    const char *mode = "rb";
    if (createDisposition == FILE_OVERWRITE_IF || createDisposition == FILE_SUPERSEDE ||
        createDisposition == FILE_CREATE || createDisposition == FILE_OVERWRITE)
        mode = "w+b";
    else if (createDisposition == FILE_OPEN_IF)
        mode = stat(path.c_str(), &st) == 0 ? (write ? "r+b" : "rb") : "w+b";
    else if (write)
        mode = "r+b";
    FILE *f = fopen(path.c_str(), mode);
    if (!f)
    {
        ioStatusBlock->Status = STATUS_OBJECT_NAME_NOT_FOUND;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto *df = new DiskFile{f, 0, write};
    RegisterObject(df, ObjKind::DiskFile, 0, [df] {
        fclose(df->f);
        delete df;
    });
    *fileHandle = CreateHandle(df, "file " + path);
    ioStatusBlock->Status = STATUS_SUCCESS;
    ioStatusBlock->Information = 1; // FILE_OPENED
    return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                    ULONG length, PLARGE_INTEGER byteOffset, PULONG)
{
    CheckPassive("ZwReadFile");
    auto *df = static_cast<DiskFile *>(ObjectFromHandle(fileHandle, ObjKind::DiskFile));
    if (!df)
        return STATUS_INVALID_HANDLE;
    LONGLONG off = byteOffset ? byteOffset->QuadPart : df->position;
    ioStatusBlock->Information = 0;
    if (off < 0 || fseeko(df->f, off, SEEK_SET) != 0)
    {
        ioStatusBlock->Status = STATUS_END_OF_FILE;
        return STATUS_END_OF_FILE;
    }
    OpenPagedPool(); // the buffer may be paged pool, which a read into must not fail on
    size_t n = fread(buffer, 1, length, df->f);
    if (n == 0 && length > 0)
    {
        ioStatusBlock->Status = STATUS_END_OF_FILE;
        return STATUS_END_OF_FILE;
    }
    df->position = off + (LONGLONG)n;
    ioStatusBlock->Status = STATUS_SUCCESS;
    ioStatusBlock->Information = n;
    return STATUS_SUCCESS;
}

NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                     ULONG length, PLARGE_INTEGER byteOffset, PULONG)
{
    CheckPassive("ZwWriteFile");
    auto *df = static_cast<DiskFile *>(ObjectFromHandle(fileHandle, ObjKind::DiskFile));
    if (!df || !df->write)
        return STATUS_INVALID_HANDLE;
    LONGLONG off = byteOffset ? byteOffset->QuadPart : df->position;
    if (fseeko(df->f, off, SEEK_SET) != 0)
        return STATUS_INVALID_PARAMETER;
    OpenPagedPool();
    size_t n = fwrite(buffer, 1, length, df->f);
    fflush(df->f);
    df->position = off + (LONGLONG)n;
    ioStatusBlock->Status = n == length ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    ioStatusBlock->Information = n;
    return ioStatusBlock->Status;
}

NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID info, ULONG length,
                                FILE_INFORMATION_CLASS infoClass)
{
    CheckPassive("ZwQueryInformationFile");
    auto *df = static_cast<DiskFile *>(ObjectFromHandle(fileHandle, ObjKind::DiskFile));
    if (!df)
        return STATUS_INVALID_HANDLE;
    if (infoClass != FileStandardInformation || length < sizeof(FILE_STANDARD_INFORMATION))
        return STATUS_INVALID_PARAMETER;
    struct stat st;
    fstat(fileno(df->f), &st);
    auto *fsi = static_cast<PFILE_STANDARD_INFORMATION>(info);
    memset(fsi, 0, sizeof(*fsi));
    fsi->EndOfFile.QuadPart = st.st_size;
    fsi->AllocationSize.QuadPart = st.st_size;
    fsi->NumberOfLinks = 1;
    ioStatusBlock->Status = STATUS_SUCCESS;
    ioStatusBlock->Information = sizeof(*fsi);
    return STATUS_SUCCESS;
}
