// The I/O manager's side: loading drivers, and requests as a user process
// makes them (open, close, buffered device control).
#include "io_internal.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <cstdlib>

namespace
{
using namespace standin::detail;

NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

struct LoadedDriver
{
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
    std::u16string name;
    std::u16string service;
    std::u16string serviceName;
    std::vector<void *> blocksBefore; // pool blocks live when the driver was loaded, sorted
};

PIRP NewIoManagerIrp(PDEVICE_OBJECT top, PFILE_OBJECT file, UCHAR major, bool is32, ULONG outLength)
{
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp)
        return nullptr;
    SetIoManagerOwned(irp, outLength);
    SetRequestor32(irp, is32);
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    return irp;
}

// The files open on each device stack (by the stack's PDO), and what the
// PnP manager waits for to send a stack's removal.
struct OpenFiles
{
    std::mutex m;
    std::unordered_map<PFILE_OBJECT, PDEVICE_OBJECT> files; // file -> PDO of its stack
    std::unordered_set<PFILE_OBJECT> closedForOwner;        // closed by the system, still referenced by its opener
    std::unordered_map<PDEVICE_OBJECT, std::function<void()>> onLastClose;
    std::unordered_map<PFILE_OBJECT, std::vector<standin::Process *>> holders; // one entry per process handle
};
OpenFiles &F()
{
    static OpenFiles *f = new OpenFiles();
    return *f;
}

void FileOpened(PFILE_OBJECT file)
{
    std::lock_guard<std::mutex> g(F().m);
    F().files[file] = standin::GetPhysicalDeviceObject(file->DeviceObject);
}

// The file is closed: when it was its stack's last and the PnP manager waits
// for that, the wait ends here (outside any process's context).
void FileClosed(PFILE_OBJECT file)
{
    std::function<void()> then;
    {
        std::lock_guard<std::mutex> g(F().m);
        auto it = F().files.find(file);
        if (it == F().files.end())
            return;
        PDEVICE_OBJECT pdo = it->second;
        F().files.erase(it);
        for (auto &kv : F().files)
            if (kv.second == pdo)
                return;
        auto w = F().onLastClose.find(pdo);
        if (w == F().onLastClose.end())
            return;
        then = std::move(w->second);
        F().onLastClose.erase(w);
    }
    then();
}

// IRP_MJ_CLEANUP and IRP_MJ_CLOSE of a file, in its process's context; then
// the views the driver made while serving the file's requests must be gone.
void SendCloseRequests(PFILE_OBJECT file, standin::Process *process)
{
    {
        UserContext context(process, file);
        PDEVICE_OBJECT top = file->DeviceObject;
        for (UCHAR major : {(UCHAR)IRP_MJ_CLEANUP, (UCHAR)IRP_MJ_CLOSE})
        {
            // The system's cleanup and close requests never fail to be built.
            PIRP irp;
            {
                standin::verifier::InjectionExempt exempt;
                irp = NewIoManagerIrp(top, file, major, process && process->is32, 0);
            }
            if (irp)
                standin::SendIrpSync(top, irp);
        }
    }
    if (process)
    {
        // In every process: a view mapped for the file in another process
        // (a duplicated handle) must be gone as well.
        TearDownViews(nullptr, file, "file closed", true);
        SetFileProcess(file, nullptr);
    }
    FileClosed(file);
}

// One of the process handles of a file closes: the last sends the file's
// cleanup and close, in the context of the process that closes it.
void HandleClosed(PFILE_OBJECT file, standin::Process *process)
{
    standin::Process *next = nullptr;
    {
        std::lock_guard<std::mutex> g(F().m);
        auto &h = F().holders[file];
        auto it = std::find(h.begin(), h.end(), process);
        if (it != h.end())
            h.erase(it);
        if (h.empty())
            F().holders.erase(file);
        else
            next = h.front();
    }
    if (!next)
    {
        SendCloseRequests(file, process);
        return;
    }
    // The file's requests now come from a process that still holds it.
    if (ProcessOfFile(file) == process)
        SetFileProcess(file, next);
}

HANDLE AddFileHandle(standin::Process *process, PFILE_OBJECT file, const std::string &what)
{
    {
        std::lock_guard<std::mutex> g(F().m);
        F().holders[file].push_back(process);
    }
    return CreateUserHandle(process, file, GENERIC_ALL, what, [file, process] { HandleClosed(file, process); });
}
} // namespace

namespace standin
{
NTSTATUS SendIrpSync(PDEVICE_OBJECT device, PIRP irp)
{
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    if (!IrpIsIoManagerOwned(irp))
        SetIoManagerOwned(irp, 0);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    NTSTATUS status = IoCallDriver(top, irp);
    // The IRP belongs to the I/O manager: it is freed at its final completion,
    // which also sets the event.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
    ObDereferenceObject(top);
    return status;
}

PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string &serviceName, NTSTATUS *status)
{
    auto *d = new LoadedDriver();
    for (auto &b : verifier::LiveBlocks())
        d->blocksBefore.push_back(b.address);
    std::sort(d->blocksBefore.begin(), d->blocksBefore.end());
    d->serviceName = serviceName;
    memset(&d->object, 0, sizeof d->object);
    memset(&d->extension, 0, sizeof d->extension);
    d->name = u"\\Driver\\" + serviceName;
    d->service = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
    registry::CreateKey(d->service);
    d->object.Type = 4;
    d->object.Size = sizeof(DRIVER_OBJECT);
    d->object.DriverExtension = &d->extension;
    d->extension.DriverObject = &d->object;
    d->object.DriverName.Buffer = d->name.data();
    d->object.DriverName.Length = (USHORT)(d->name.size() * 2);
    d->object.DriverName.MaximumLength = (USHORT)(d->name.size() * 2 + 2);
    d->extension.ServiceKeyName.Buffer = d->serviceName.data();
    for (auto &f : d->object.MajorFunction)
        f = InvalidRequest;
    UNICODE_STRING path;
    path.Buffer = d->service.data();
    path.Length = (USHORT)(d->service.size() * 2);
    path.MaximumLength = path.Length + 2;
    d->object.DriverInit = entry;
    NTSTATUS s = entry(&d->object, &path);
    if (status)
        *status = s;
    if (!NT_SUCCESS(s))
    {
        if (d->object.DeviceObject)
            verifier::Fail(verifier::Fault::Other, "a driver whose entry failed left a device object");
        delete d;
        return nullptr;
    }
    return &d->object;
}

size_t UnloadDriver(PDRIVER_OBJECT driver)
{
    if (driver->DriverUnload)
        driver->DriverUnload(driver);
    if (driver->DeviceObject)
        verifier::Fail(verifier::Fault::PoolLeak,
                       Sprintf("driver unloaded with device object %p still present", (void *)driver->DeviceObject));
    auto *d = reinterpret_cast<LoadedDriver *>(driver); // object is the first member
    std::vector<void *> before = std::move(d->blocksBefore);
    delete d;
    // Work the driver queued may still be finishing; then nothing it
    // allocated may remain (blocks older than the driver are not its own).
    Settle();
    size_t leaks = 0;
    for (auto &b : verifier::LiveBlocks())
    {
        if (std::binary_search(before.begin(), before.end(), b.address))
            continue;
        ++leaks;
        verifier::Fail(verifier::Fault::PoolLeak,
                       Sprintf("driver unload: block %p of %zu bytes, tag %s, allocated at %s", b.address, b.size,
                               verifier::TagText(b.tag).c_str(), b.site.c_str()));
    }
    return leaks;
}

namespace
{
PFILE_OBJECT OpenFileIn(Process *process, PDEVICE_OBJECT device, const std::u16string &fileName, NTSTATUS *status,
                        bool is32bitProcess, PFILE_OBJECT relatedFile)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    size_t bytes = sizeof(FILE_OBJECT) + (fileName.size() + 1) * sizeof(WCHAR);
    auto *mem = static_cast<char *>(calloc(1, bytes));
    auto file = reinterpret_cast<PFILE_OBJECT>(mem);
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = top;
    auto name = reinterpret_cast<PWSTR>(mem + sizeof(FILE_OBJECT));
    memcpy(name, fileName.c_str(), (fileName.size() + 1) * sizeof(WCHAR));
    file->FileName.Buffer = name;
    file->FileName.Length = (USHORT)(fileName.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = (USHORT)(file->FileName.Length + sizeof(WCHAR));
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    file->RelatedFileObject = relatedFile;
    if (relatedFile)
        ObReferenceObject(relatedFile);
    RegisterObject(file, ObjKind::File, 1, [mem, top, relatedFile] {
        free(mem);
        ObDereferenceObject(top);
        if (relatedFile)
            ObDereferenceObject(relatedFile);
    });
    NTSTATUS s;
    {
        UserContext context(process, file);
        PIRP irp = NewIoManagerIrp(top, file, IRP_MJ_CREATE, process ? process->is32 : is32bitProcess, 0);
        s = irp ? SendIrpSync(top, irp) : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status)
        *status = s;
    if (!NT_SUCCESS(s))
    {
        ObDereferenceObject(file);
        return nullptr;
    }
    FileOpened(file);
    if (process)
    {
        // The process's handle holds the file from now on; closing it (or the
        // end of the process) sends the file's cleanup and close.
        SetFileProcess(file, process);
        AddFileHandle(process, file, "file " + Narrow(fileName));
        ObDereferenceObject(file);
    }
    return file;
}
} // namespace

PFILE_OBJECT OpenFile(PDEVICE_OBJECT device, const std::u16string &fileName, NTSTATUS *status, bool is32bitProcess,
                      PFILE_OBJECT relatedFile)
{
    return OpenFileIn(nullptr, device, fileName, status, is32bitProcess, relatedFile);
}

PFILE_OBJECT OpenFile(Process *process, PDEVICE_OBJECT device, const std::u16string &fileName, NTSTATUS *status)
{
    return OpenFileIn(process, device, fileName, status, process->is32, nullptr);
}

void CloseFile(PFILE_OBJECT file)
{
    if (Process *process = ProcessOfFile(file))
    {
        CloseUserHandle(process, FindUserHandle(process, file));
        return;
    }
    bool open, closedForOwner;
    {
        std::lock_guard<std::mutex> g(F().m);
        open = F().files.count(file) != 0;
        closedForOwner = F().closedForOwner.erase(file) != 0;
    }
    if (closedForOwner)
    {
        // The system closed it already; the opener's reference goes now.
        ObDereferenceObject(file);
        return;
    }
    if (!open)
        return; // a process's file whose handle is gone already
    SendCloseRequests(file, nullptr);
    ObDereferenceObject(file);
}

HANDLE DuplicateFileHandle(Process *from, PFILE_OBJECT file, Process *to)
{
    if (!FindUserHandle(from, file) || !to)
        return nullptr;
    return AddFileHandle(to, file, "file (duplicated from process \"" + from->name + "\")");
}

void CloseFile(Process *process, PFILE_OBJECT file)
{
    if (HANDLE h = FindUserHandle(process, file))
        CloseUserHandle(process, h);
}

size_t OpenFileCount(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> g(F().m);
    size_t n = 0;
    for (auto &kv : F().files)
        n += kv.second == pdo;
    return n;
}

void WhenLastFileCloses(PDEVICE_OBJECT pdo, std::function<void()> then)
{
    {
        std::lock_guard<std::mutex> g(F().m);
        bool open = false;
        for (auto &kv : F().files)
            open = open || kv.second == pdo;
        if (open)
        {
            F().onLastClose[pdo] = std::move(then);
            return;
        }
        F().onLastClose.erase(pdo);
    }
    then();
}

void CancelLastFileWait(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> g(F().m);
    F().onLastClose.erase(pdo);
}

void CloseFilesOf(PDEVICE_OBJECT pdo)
{
    for (;;)
    {
        PFILE_OBJECT file = nullptr;
        {
            std::lock_guard<std::mutex> g(F().m);
            for (auto &kv : F().files)
                if (kv.second == pdo)
                {
                    file = kv.first;
                    break;
                }
        }
        if (!file)
            return;
        if (Process *process = ProcessOfFile(file))
        {
            // As the process's exit would: its handle closes.
            CloseUserHandle(process, FindUserHandle(process, file));
            continue;
        }
        // A file of no process: its requests go now; its opener's reference
        // stays until the opener closes it.
        {
            std::lock_guard<std::mutex> g(F().m);
            F().closedForOwner.insert(file);
        }
        SendCloseRequests(file, nullptr);
    }
}

NTSTATUS DeviceIoControl(PFILE_OBJECT file, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                         ULONG_PTR *information, bool is32bitProcess)
{
    return DeviceIoControl(ProcessOfFile(file), file, code, in, inLength, out, outLength, information, is32bitProcess);
}

NTSTATUS DeviceIoControl(Process *process, PFILE_OBJECT file, ULONG code, const void *in, ULONG inLength, void *out,
                         ULONG outLength, ULONG_PTR *information, bool is32bitProcess)
{
    PDEVICE_OBJECT top = file->DeviceObject;
    UserContext context(process, file);
    PIRP irp = NewIoManagerIrp(top, file, IRP_MJ_DEVICE_CONTROL, process ? process->is32 : is32bitProcess, outLength);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    ULONG method = METHOD_FROM_CTL_CODE(code);
    if (method == METHOD_BUFFERED)
    {
        ULONG len = inLength > outLength ? inLength : outLength;
        if (len)
        {
            void *sb = ExAllocatePoolWithTag(NonPagedPool, len, 'BSoI');
            if (!sb)
            {
                IoFreeIrp(irp);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            memset(sb, detail::SystemBufferFill(), len);
            if (in && inLength)
                memcpy(sb, in, inLength);
            irp->AssociatedIrp.SystemBuffer = sb;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outLength ? IRP_INPUT_OPERATION : 0);
        }
        irp->UserBuffer = out;
    }
    else if (method == METHOD_NEITHER)
    {
        next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void *>(in);
        irp->UserBuffer = out;
    }
    else
    {
        // Direct I/O: the input is buffered, the output described by an MDL.
        if (inLength)
        {
            void *sb = ExAllocatePoolWithTag(NonPagedPool, inLength, 'BSoI');
            if (!sb)
            {
                IoFreeIrp(irp);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            memcpy(sb, in, inLength);
            irp->AssociatedIrp.SystemBuffer = sb;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (outLength)
        {
            // The probe of a process's buffer fails the request, as the raise
            // it makes is caught by the I/O manager.
            if (process && !IsProcessMemory(process, out, outLength))
            {
                if (irp->AssociatedIrp.SystemBuffer)
                    ExFreePool(irp->AssociatedIrp.SystemBuffer);
                IoFreeIrp(irp);
                return STATUS_ACCESS_VIOLATION;
            }
            PMDL mdl = IoAllocateMdl(out, outLength, FALSE, FALSE, irp);
            if (mdl)
                MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
        }
    }
    PMDL mdl = irp->MdlAddress;
    ULONG_PTR info = 0;
    // Read Information before the IRP is freed: keep the status block.
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    ObReferenceObject(top);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    if (mdl)
        IoFreeMdl(mdl);
    info = iosb.Information;
    if (information)
        *information = info;
    return iosb.Status;
}
} // namespace standin
