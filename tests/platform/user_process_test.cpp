// User processes as a driver meets them: handles looked up in the caller's
// own table with their type and access, user memory that a probe accepts only
// from the caller's process, direct I/O on it, and handles or processes a
// test leaves behind reported as leaks.
#include "support/verifier_check.h"

#include <string>
#include <vector>

using standin::verifier::Fault;
using uactest::TookFault;
namespace verifier = standin::verifier;

namespace
{
constexpr ULONG kReference = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kSignalHeld = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kProbe = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kMapPaged = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kUnmapPaged = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kWhoAmI = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x907, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kAwait = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x908, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kPagedTag = 'gaPU';
constexpr ULONG kPagedBytes = 2 * PAGE_SIZE;
constexpr ULONG64 k4Gb = 1ull << 32;

enum TypeChoice : ULONG
{
    kEventType,
    kFileType,
    kAnyType,
};

struct ReferenceRequest
{
    ULONG64 handle;
    ULONG access;
    ULONG mode;
    ULONG type;
    ULONG pad;
};

struct ProbeRequest
{
    ULONG64 address;
    ULONG length;
    ULONG pad;
};

struct DoubleState
{
    PKEVENT held;
    int directCalls;
    PUCHAR paged;
    PMDL pagedMdl;
    PVOID pagedView;
    // kAwait: the process the request runs in before and after its wait.
    KEVENT inside, gate, back;
    PEPROCESS before, after;
} g_state;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp)
{
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Reference(const ReferenceRequest &r, PVOID *object)
{
    POBJECT_TYPE type = r.type == kEventType ? *ExEventObjectType : r.type == kFileType ? *IoFileObjectType : nullptr;
    return ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(r.handle), r.access, type, (KPROCESSOR_MODE)r.mode,
                                     object, nullptr);
}

// Writes a pattern through a probed and locked MDL of a user buffer.
NTSTATUS ProbeAndFill(const ProbeRequest &r)
{
    PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(r.address), r.length, FALSE, FALSE, nullptr);
    if (!mdl)
        return STATUS_INSUFFICIENT_RESOURCES;
    MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
    auto *system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    NTSTATUS status = STATUS_ACCESS_VIOLATION;
    if (system)
    {
        memset(system, 0x5A, r.length);
        MmUnlockPages(mdl);
        status = STATUS_SUCCESS;
    }
    IoFreeMdl(mdl);
    return status;
}

NTSTATUS Control(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    void *buffer = irp->AssociatedIrp.SystemBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode)
    {
    case kReference: {
        PVOID object = nullptr;
        NTSTATUS status = Reference(*static_cast<ReferenceRequest *>(buffer), &object);
        if (NT_SUCCESS(status))
            ObDereferenceObject(object);
        return Complete(irp, status);
    }
    case kHold: {
        PVOID object = nullptr;
        NTSTATUS status = Reference(*static_cast<ReferenceRequest *>(buffer), &object);
        g_state.held = static_cast<PKEVENT>(object);
        return Complete(irp, status);
    }
    case kSignalHeld:
        KeSetEvent(g_state.held, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(g_state.held);
        g_state.held = nullptr;
        return Complete(irp, STATUS_SUCCESS);
    case kProbe:
        return Complete(irp, ProbeAndFill(*static_cast<ProbeRequest *>(buffer)));
    case kDirect: {
        ++g_state.directCalls;
        ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
        auto *out = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        if (!out)
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        memset(out, 0xA5, length);
        return Complete(irp, STATUS_SUCCESS, length);
    }
    case kMapPaged: {
        // Paged pool shown to the caller, mapped just after a stay at
        // DISPATCH_LEVEL (when the guard keeps paged pool closed).
        g_state.paged = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, kPagedBytes, kPagedTag));
        for (ULONG i = 0; i < kPagedBytes; ++i)
            g_state.paged[i] = (UCHAR)(i * 5);
        g_state.pagedMdl = IoAllocateMdl(g_state.paged, kPagedBytes, FALSE, FALSE, nullptr);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeLowerIrql(old);
        g_state.pagedView =
            MmMapLockedPagesSpecifyCache(g_state.pagedMdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
        ULONG64 address = (ULONG64)(ULONG_PTR)g_state.pagedView;
        memcpy(buffer, &address, sizeof address);
        return Complete(irp, STATUS_SUCCESS, sizeof address);
    }
    case kWhoAmI: {
        ULONG64 process = (ULONG64)(ULONG_PTR)IoGetCurrentProcess();
        memcpy(buffer, &process, sizeof process);
        return Complete(irp, STATUS_SUCCESS, sizeof process);
    }
    case kAwait:
        // Waits in the caller's context while another thread runs.
        g_state.before = IoGetCurrentProcess();
        KeSetEvent(&g_state.inside, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&g_state.gate, Executive, KernelMode, FALSE, nullptr);
        g_state.after = IoGetCurrentProcess();
        KeSetEvent(&g_state.back, IO_NO_INCREMENT, FALSE);
        return Complete(irp, STATUS_SUCCESS);
    case kUnmapPaged:
        MmUnmapLockedPages(g_state.pagedView, g_state.pagedMdl);
        IoFreeMdl(g_state.pagedMdl);
        ExFreePoolWithTag(g_state.paged, kPagedTag);
        return Complete(irp, STATUS_SUCCESS);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
    driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    return STATUS_SUCCESS;
}

HANDLE OpenKernelKey(const std::u16string &path)
{
    standin::registry::CreateKey(path);
    UNICODE_STRING name;
    name.Buffer = const_cast<PWCH>(path.c_str());
    name.Length = (USHORT)(path.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);
    return key;
}

class UserProcess : public uactest::Test
{
  protected:
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    standin::Process *a = nullptr;
    PFILE_OBJECT file = nullptr;

    void SetUp() override
    {
        g_state = DoubleState();
        NTSTATUS s;
        driver = standin::LoadDriver(Entry, u"userdouble", &s);
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        a = standin::CreateProcess("client", false);
        file = standin::OpenFile(a, device, u"\\x", &s);
        ASSERT_EQ(s, STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (a)
            standin::EndProcess(a);
        IoDeleteDevice(device);
        standin::UnloadDriver(driver);
        uactest::Test::TearDown();
    }
    NTSTATUS Send(ULONG code, const void *in, ULONG inLength, void *out = nullptr, ULONG outLength = 0)
    {
        ULONG_PTR info;
        return standin::DeviceIoControl(file, code, in, inLength, out, outLength, &info);
    }
};
} // namespace

TEST_F(UserProcess, HandlesAreLookedUpInTheCallersOwnTableWithTheirTypeAndAccess)
{
    // Process a: its file is handle 4; b has more handles than a.
    HANDLE fileHandle = reinterpret_cast<HANDLE>((ULONG_PTR)4);
    HANDLE event = standin::CreateUserEvent(a, SynchronizationEvent, false);
    HANDLE weak = standin::CreateUserEvent(a, SynchronizationEvent, false, SYNCHRONIZE);
    HANDLE closed = standin::CreateUserEvent(a, SynchronizationEvent, false);
    EXPECT_EQ(standin::CloseUserHandle(a, closed), STATUS_SUCCESS);
    standin::Process *b = standin::CreateProcess("other", true);
    HANDLE ofB = nullptr;
    for (int i = 0; i < 5; ++i)
        ofB = standin::CreateUserEvent(b, NotificationEvent, false);
    HANDLE key = OpenKernelKey(u"\\Registry\\Machine\\SOFTWARE\\UserProcessTest");
    // Kernel handles sign-extend from 32 bits; user handles are small.
    EXPECT_EQ((ULONG_PTR)key >> 31, 0x1FFFFFFFFull);
    EXPECT_LT((ULONG_PTR)ofB, 0x100u);

    struct Case
    {
        const char *name;
        HANDLE handle;
        ACCESS_MASK access;
        KPROCESSOR_MODE mode;
        TypeChoice type;
        NTSTATUS expect;
        bool misuse; // the reference itself is a verifier fault
    };
    const Case cases[] = {
        {"own event", event, EVENT_MODIFY_STATE, UserMode, kEventType, STATUS_SUCCESS, false},
        {"own event without the access asked", weak, EVENT_MODIFY_STATE, UserMode, kEventType, STATUS_ACCESS_DENIED,
         false},
        {"own event with the access it has", weak, SYNCHRONIZE, UserMode, kEventType, STATUS_SUCCESS, false},
        {"own file taken for an event", fileHandle, EVENT_MODIFY_STATE, UserMode, kEventType,
         STATUS_OBJECT_TYPE_MISMATCH, false},
        {"own file as a file", fileHandle, 0, UserMode, kFileType, STATUS_SUCCESS, false},
        {"a handle of another process", ofB, EVENT_MODIFY_STATE, UserMode, kEventType, STATUS_INVALID_HANDLE, false},
        {"a closed handle", closed, EVENT_MODIFY_STATE, UserMode, kEventType, STATUS_INVALID_HANDLE, false},
        {"no handle", nullptr, EVENT_MODIFY_STATE, UserMode, kEventType, STATUS_INVALID_HANDLE, false},
        {"a kernel handle from user mode", key, 0, UserMode, kAnyType, STATUS_INVALID_HANDLE, false},
        {"a kernel handle from kernel mode", key, 0, KernelMode, kAnyType, STATUS_SUCCESS, false},
        {"a user handle from kernel mode", event, EVENT_MODIFY_STATE, KernelMode, kEventType, STATUS_SUCCESS, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ReferenceRequest r{(ULONG64)(ULONG_PTR)c.handle, c.access, (ULONG)c.mode, c.type, 0};
        EXPECT_EQ(Send(kReference, &r, sizeof r), c.expect);
        if (c.misuse)
            EXPECT_TRUE(TookFault(Fault::ObjectMisuse, "referenced with KernelMode"));
        EXPECT_EQ(verifier::FailureCount(), 0u);
    }
    ZwClose(key);
    standin::EndProcess(b);
}

TEST_F(UserProcess, EventOutlivesTheUsersHandleWhileTheDriverHoldsIt)
{
    HANDLE event = standin::CreateUserEvent(a, NotificationEvent, false);
    ReferenceRequest r{(ULONG64)(ULONG_PTR)event, EVENT_MODIFY_STATE, UserMode, kEventType, 0};
    ASSERT_EQ(Send(kHold, &r, sizeof r), STATUS_SUCCESS);
    // The user closes its handle; the driver's reference keeps the object.
    EXPECT_EQ(standin::CloseUserHandle(a, event), STATUS_SUCCESS);
    EXPECT_EQ(standin::WaitUserEvent(a, event, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Send(kSignalHeld, nullptr, 0), STATUS_SUCCESS);
    // And the user's own events answer waits and sets through its handles.
    HANDLE mine = standin::CreateUserEvent(a, NotificationEvent, false);
    EXPECT_EQ(standin::WaitUserEvent(a, mine, 0), STATUS_TIMEOUT);
    EXPECT_EQ(standin::SetUserEvent(a, mine), STATUS_SUCCESS);
    EXPECT_EQ(standin::WaitUserEvent(a, mine, 0), STATUS_SUCCESS);
    EXPECT_EQ(standin::ResetUserEvent(a, mine), STATUS_SUCCESS);
    ULONGLONG t0 = standin::Now();
    EXPECT_EQ(standin::WaitUserEvent(a, mine, 3 * standin::kMs), STATUS_TIMEOUT);
    EXPECT_EQ(standin::Now() - t0, 3 * standin::kMs);
}

TEST_F(UserProcess, ProbeAcceptsOnlyMemoryOfTheCallersProcess)
{
    auto *own = static_cast<uint8_t *>(standin::AllocateUserMemory(a, 3 * PAGE_SIZE));
    ASSERT_NE(own, nullptr);
    EXPECT_GE((ULONG64)(ULONG_PTR)own, k4Gb);
    standin::Process *b = standin::CreateProcess("other", true);
    auto *ofB = static_cast<uint8_t *>(standin::AllocateUserMemory(b, PAGE_SIZE));
    ASSERT_NE(ofB, nullptr);
    EXPECT_LT((ULONG64)(ULONG_PTR)ofB + PAGE_SIZE, k4Gb);
    std::vector<uint8_t> host(64);

    struct Case
    {
        const char *name;
        const void *address;
        ULONG length;
        NTSTATUS expect;
    };
    const Case cases[] = {
        {"its own memory", own + 100, 2 * PAGE_SIZE, STATUS_SUCCESS},
        {"running past the end of its memory", own + 3 * PAGE_SIZE - 8, 16, STATUS_ACCESS_VIOLATION},
        {"another process's memory", ofB, 16, STATUS_ACCESS_VIOLATION},
        {"memory of no process", host.data(), 16, STATUS_ACCESS_VIOLATION},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ProbeRequest r{(ULONG64)(ULONG_PTR)c.address, c.length, 0};
        EXPECT_EQ(Send(kProbe, &r, sizeof r), c.expect);
        if (c.expect == STATUS_SUCCESS)
            EXPECT_TRUE(verifier::FailureCount() == 0);
        else
            EXPECT_TRUE(TookFault(Fault::UserAddress, "is not memory of process \"client\""));
    }
    size_t filled = 0;
    for (size_t i = 0; i < 3 * PAGE_SIZE; ++i)
        filled += own[i] == 0x5A;
    EXPECT_EQ(filled, 2u * PAGE_SIZE);
    EXPECT_EQ(host[0], 0);
    standin::FreeUserMemory(a, own);
    standin::EndProcess(b);
}

TEST_F(UserProcess, DirectOutputIsProbedInTheCallersProcessBeforeTheDriverSeesIt)
{
    auto *own = static_cast<uint8_t *>(standin::AllocateUserMemory(a, 100));
    std::vector<uint8_t> host(100);
    ULONG_PTR info = 0;
    EXPECT_EQ(standin::DeviceIoControl(file, kDirect, nullptr, 0, own, 100, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 100u);
    EXPECT_EQ(own[0], 0xA5);
    EXPECT_EQ(own[99], 0xA5);
    EXPECT_EQ(g_state.directCalls, 1);
    EXPECT_EQ(standin::DeviceIoControl(file, kDirect, nullptr, 0, host.data(), 100, &info), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(g_state.directCalls, 1);
    EXPECT_EQ(host[0], 0);
    // The process's memory goes with the process.
}

TEST_F(UserProcess, HandlesAndProcessesLeftOpenAreReportedAndClosed)
{
    standin::EndProcess(a);
    a = nullptr;
    HANDLE key = OpenKernelKey(u"\\Registry\\Machine\\SOFTWARE\\Forgotten");
    standin::Process *leaky = standin::CreateProcess("leaky", false);
    standin::CreateUserEvent(leaky, NotificationEvent, false);
    EXPECT_EQ(verifier::CheckHandlesClosed("here"), 2u);
    auto failures = verifier::TakeFailures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].fault, Fault::HandleLeak);
    EXPECT_NE(failures[0].message.find("registry key \\Registry\\Machine\\SOFTWARE\\Forgotten"), std::string::npos)
        << failures[0].message;
    EXPECT_EQ(failures[1].fault, Fault::HandleLeak);
    EXPECT_NE(failures[1].message.find("process \"leaky\" was never ended (1 handles open"), std::string::npos)
        << failures[1].message;
    // Both are gone now.
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(TookFault(Fault::ObjectMisuse, "no open handle"));
    EXPECT_EQ(verifier::CheckHandlesClosed("again"), 0u);
}

TEST_F(UserProcess, PagedPoolMappedAfterAStayAtDispatchLevelIsReadableInTheView)
{
    verifier::EnableCheck(verifier::Check::PageablePool, true);
    ULONG64 address = 0;
    ULONG_PTR info = 0;
    ASSERT_EQ(standin::DeviceIoControl(file, kMapPaged, nullptr, 0, &address, sizeof address, &info), STATUS_SUCCESS);
    ASSERT_TRUE(standin::IsUserMemory(a, address, kPagedBytes));
    auto *view = reinterpret_cast<const uint8_t *>(address);
    size_t same = 0;
    for (ULONG i = 0; i < kPagedBytes; ++i)
        same += view[i] == (uint8_t)(i * 5);
    EXPECT_EQ(same, (size_t)kPagedBytes);
    EXPECT_EQ(standin::UserViews(a).at(0).tag, kPagedTag);
    EXPECT_EQ(Send(kUnmapPaged, nullptr, 0), STATUS_SUCCESS);
    EXPECT_FALSE(standin::IsUserMemory(a, address, 1));
}

// The process a thread runs in, and the processes it attached to, are its
// own: a request waiting in its caller's process and a thread attached to
// another process run by turns, and each finds its own when it resumes.
TEST_F(UserProcess, EachThreadKeepsItsProcessContextAcrossWaits)
{
    NTSTATUS s;
    standin::Process *b = standin::CreateProcess("other", false);
    PFILE_OBJECT fileB = standin::OpenFile(b, device, u"\\x", &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    ULONG64 whoB = 0;
    ULONG_PTR info = 0;
    ASSERT_EQ(standin::DeviceIoControl(fileB, kWhoAmI, nullptr, 0, &whoB, sizeof whoB, &info), STATUS_SUCCESS);
    auto procB = (PEPROCESS)(ULONG_PTR)whoB;
    PEPROCESS system = IoGetCurrentProcess();
    KeInitializeEvent(&g_state.inside, NotificationEvent, FALSE);
    KeInitializeEvent(&g_state.gate, NotificationEvent, FALSE);
    KeInitializeEvent(&g_state.back, NotificationEvent, FALSE);
    PEPROCESS seen[4] = {};
    PKTHREAD other = standin::StartThread("other", [&] {
        KeWaitForSingleObject(&g_state.inside, Executive, KernelMode, FALSE, nullptr);
        seen[0] = IoGetCurrentProcess();
        KAPC_STATE apc;
        KeStackAttachProcess(procB, &apc);
        seen[1] = IoGetCurrentProcess();
        KeSetEvent(&g_state.gate, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&g_state.back, Executive, KernelMode, FALSE, nullptr);
        seen[2] = IoGetCurrentProcess();
        KeUnstackDetachProcess(&apc);
        seen[3] = IoGetCurrentProcess();
    });
    EXPECT_EQ(Send(kAwait, nullptr, 0), STATUS_SUCCESS);
    standin::Join(other);
    EXPECT_NE(g_state.before, system);
    EXPECT_NE(g_state.before, procB);
    EXPECT_EQ(g_state.after, g_state.before);
    EXPECT_EQ(seen[0], system);
    EXPECT_EQ(seen[1], procB);
    EXPECT_EQ(seen[2], procB);
    EXPECT_EQ(seen[3], system);
    EXPECT_EQ(IoGetCurrentProcess(), system);
    standin::EndProcess(b);
}
