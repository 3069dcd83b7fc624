// Object manager: reference counts of the objects the platform hands out, the
// kernel handle table and the handle tables of user processes, and the
// process context a thread runs in.
#include "internal.h"

#include <unordered_map>

namespace standin::detail
{
namespace
{
struct ObjRec
{
    ObjKind kind;
    LONG refs;
    std::function<void()> onZero;
    bool systemThread = false; // a thread made by PsCreateSystemThread
    bool ownDropped = false;   // a thread's object: the thread dropped its own reference
};

// Kernel handles have the high bit set (they sign-extend from 32 bits, as on
// the real system); user handles are small multiples of 4.
constexpr ULONG_PTR kKernelHandleBase = 0xFFFFFFFF80000000ull;

struct Objects
{
    std::mutex m;
    std::unordered_map<const void *, ObjRec> objects;
    std::map<HANDLE, HandleEntry> handles; // the kernel's
    ULONG_PTR nextHandle = 0x1000;
};

Objects &O()
{
    static Objects *o = new Objects();
    return *o;
}

bool IsKernelHandle(HANDLE handle)
{
    return (reinterpret_cast<ULONG_PTR>(handle) & kKernelHandleBase) == kKernelHandleBase;
}

const char *KindName(ObjKind kind)
{
    switch (kind)
    {
    case ObjKind::Thread:
        return "thread";
    case ObjKind::Callback:
        return "callback object";
    case ObjKind::File:
        return "file object";
    case ObjKind::Device:
        return "device object";
    case ObjKind::Key:
        return "registry key";
    case ObjKind::DiskFile:
        return "file";
    case ObjKind::Process:
        return "process object";
    case ObjKind::Event:
        return "event";
    }
    return "object";
}

std::string Describe(const HandleEntry &e)
{
    if (!e.what.empty())
        return e.what;
    auto it = O().objects.find(e.object);
    return it == O().objects.end() ? std::string("object") : std::string(KindName(it->second.kind));
}

thread_local Process *tlsProcess = nullptr;
thread_local PFILE_OBJECT tlsFile = nullptr;
} // namespace

void RegisterObject(const void *object, ObjKind kind, LONG refs, std::function<void()> onZero)
{
    std::lock_guard<std::mutex> g(O().m);
    O().objects[object] = ObjRec{kind, refs, std::move(onZero)};
}

bool IsObject(const void *object, ObjKind kind)
{
    std::lock_guard<std::mutex> g(O().m);
    auto it = O().objects.find(object);
    return it != O().objects.end() && it->second.kind == kind;
}

HANDLE CreateHandle(void *object, const std::string &what)
{
    ObReferenceObject(object);
    std::lock_guard<std::mutex> g(O().m);
    HANDLE h = reinterpret_cast<HANDLE>(kKernelHandleBase | O().nextHandle);
    O().nextHandle += 4;
    HandleEntry e;
    e.object = object;
    e.access = ~0u;
    e.what = what.empty() ? what : what + Sprintf(" (opened by \"%s\")", CurrentThreadName().c_str());
    O().handles[h] = std::move(e);
    return h;
}

void *ObjectFromHandle(HANDLE handle, ObjKind kind)
{
    std::lock_guard<std::mutex> g(O().m);
    auto it = O().handles.find(handle);
    if (it == O().handles.end())
        return nullptr;
    auto ot = O().objects.find(it->second.object);
    if (ot == O().objects.end() || ot->second.kind != kind)
        return nullptr;
    return it->second.object;
}

void ResetObjects()
{
    // Handles an earlier test left open were reported at its end; close them.
    std::vector<HANDLE> open;
    {
        std::lock_guard<std::mutex> g(O().m);
        for (auto &kv : O().handles)
            open.push_back(kv.first);
    }
    for (HANDLE h : open)
        ZwClose(h);
}

size_t ReportKernelHandles(const std::string &when)
{
    std::vector<std::pair<HANDLE, std::string>> open;
    {
        std::lock_guard<std::mutex> g(O().m);
        for (auto &kv : O().handles)
            open.push_back({kv.first, Describe(kv.second)});
    }
    for (auto &h : open)
    {
        verifier::Fail(verifier::Fault::HandleLeak,
                       Sprintf("%s: kernel handle %p to %s was never closed", when.c_str(), h.first, h.second.c_str()));
        ZwClose(h.first);
    }
    return open.size();
}

HANDLE CreateUserHandle(Process *process, void *object, ACCESS_MASK access, const std::string &what,
                        std::function<void()> onClose)
{
    ObReferenceObject(object);
    std::lock_guard<std::mutex> g(O().m);
    HANDLE h = reinterpret_cast<HANDLE>(process->nextHandle);
    process->nextHandle += 4;
    HandleEntry e;
    e.object = object;
    e.access = access;
    e.what = what;
    e.onClose = std::move(onClose);
    process->handles[h] = std::move(e);
    return h;
}

bool TakeUserHandle(Process *process, HANDLE handle, HandleEntry *entry)
{
    std::lock_guard<std::mutex> g(O().m);
    auto it = process->handles.find(handle);
    if (it == process->handles.end())
        return false;
    *entry = std::move(it->second);
    process->handles.erase(it);
    return true;
}

std::vector<HANDLE> UserHandles(const Process *process)
{
    std::lock_guard<std::mutex> g(O().m);
    std::vector<HANDLE> v;
    for (auto &kv : process->handles)
        v.push_back(kv.first);
    return v;
}

HANDLE FindUserHandle(const Process *process, const void *object)
{
    std::lock_guard<std::mutex> g(O().m);
    for (auto &kv : process->handles)
        if (kv.second.object == object)
            return kv.first;
    return nullptr;
}

Process *CurrentProcess()
{
    return tlsProcess;
}

void SetCurrentContext(Process *process, PFILE_OBJECT file)
{
    tlsProcess = process;
    tlsFile = file;
}

PFILE_OBJECT CurrentRequestFile()
{
    return tlsFile;
}

UserContext::UserContext(Process *process, PFILE_OBJECT file) : m_Process(tlsProcess), m_File(tlsFile)
{
    tlsProcess = process;
    tlsFile = file;
}

UserContext::~UserContext()
{
    tlsProcess = m_Process;
    tlsFile = m_File;
}

Process *SystemProcess()
{
    // Registered once with a reference that never goes: the system process
    // outlives every test.
    static Process *system = [] {
        auto *p = new Process();
        p->name = "System";
        p->object.Rec = p;
        RegisterObject(&p->object, ObjKind::Process, 1, [] {});
        return p;
    }();
    return system;
}
} // namespace standin::detail

using namespace standin::detail;
using standin::Process;
using standin::verifier::Fail;
using standin::verifier::Fault;

namespace
{
struct _OBJECT_TYPE_STORAGE
{
    POBJECT_TYPE thread = reinterpret_cast<POBJECT_TYPE>(0x10);
    POBJECT_TYPE callback = reinterpret_cast<POBJECT_TYPE>(0x20);
    POBJECT_TYPE file = reinterpret_cast<POBJECT_TYPE>(0x30);
    POBJECT_TYPE event = reinterpret_cast<POBJECT_TYPE>(0x40);
} g_types;

// The kind an object type names; false for a type this stand-in does not know.
bool KindOfType(POBJECT_TYPE type, ObjKind *kind)
{
    if (type == g_types.thread)
        *kind = ObjKind::Thread;
    else if (type == g_types.callback)
        *kind = ObjKind::Callback;
    else if (type == g_types.file)
        *kind = ObjKind::File;
    else if (type == g_types.event)
        *kind = ObjKind::Event;
    else
        return false;
    return true;
}
} // namespace
POBJECT_TYPE *PsThreadType = &g_types.thread;
POBJECT_TYPE *ExCallbackObjectType = &g_types.callback;
POBJECT_TYPE *IoFileObjectType = &g_types.file;
POBJECT_TYPE *ExEventObjectType = &g_types.event;

namespace
{
// The attaches of the calling thread, innermost last: what each saved.
thread_local std::vector<ProcessAttach> tlsAttaches;
} // namespace

namespace standin::detail
{
size_t ProcessAttachDepth()
{
    return tlsAttaches.size();
}

void SaveObjectLocals(ObjectLocals &saved)
{
    saved.process = tlsProcess;
    saved.file = tlsFile;
    saved.attaches.swap(tlsAttaches);
    tlsProcess = nullptr;
    tlsFile = nullptr;
    tlsAttaches.clear();
}

void RestoreObjectLocals(ObjectLocals &saved)
{
    tlsProcess = saved.process;
    tlsFile = saved.file;
    tlsAttaches.swap(saved.attaches);
    saved.process = nullptr;
    saved.file = nullptr;
    saved.attaches.clear();
}
} // namespace standin::detail

PEPROCESS IoGetCurrentProcess()
{
    Process *process = CurrentProcess();
    return process ? &process->object : &SystemProcess()->object;
}

VOID KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE apcState)
{
    CheckIrqlAtMost("KeStackAttachProcess", APC_LEVEL);
    if (!process || !IsObject(process, ObjKind::Process))
    {
        Fail(Fault::ObjectMisuse, Sprintf("KeStackAttachProcess to %p, which is no process object", (void *)process));
        return;
    }
    memset(apcState, 0, sizeof *apcState);
    apcState->Process = &(CurrentProcess() ? CurrentProcess() : SystemProcess())->object;
    tlsAttaches.push_back({apcState, CurrentProcess(), CurrentRequestFile()});
    Process *target = process->Rec == SystemProcess() ? nullptr : process->Rec;
    // The thread's requests are no longer those of a file: it runs in the
    // other process's address space only.
    SetCurrentContext(target, nullptr);
}

VOID KeUnstackDetachProcess(PRKAPC_STATE apcState)
{
    CheckIrqlAtMost("KeUnstackDetachProcess", APC_LEVEL);
    if (tlsAttaches.empty() || tlsAttaches.back().state != apcState)
    {
        Fail(Fault::Other, Sprintf("KeUnstackDetachProcess with state %p, which is not the innermost attach of "
                                   "thread \"%s\" (detach out of order, or on another thread)",
                                   (void *)apcState, CurrentThreadName().c_str()));
        return;
    }
    ProcessAttach a = tlsAttaches.back();
    tlsAttaches.pop_back();
    SetCurrentContext(a.process, a.file);
}

LONG_PTR ObReferenceObject(PVOID object)
{
    std::lock_guard<std::mutex> g(O().m);
    auto it = O().objects.find(object);
    if (it == O().objects.end())
    {
        Fail(Fault::ObjectMisuse, Sprintf("ObReferenceObject on %p, which is no object", object));
        return 0;
    }
    return ++it->second.refs;
}

LONG_PTR ObDereferenceObject(PVOID object)
{
    std::function<void()> onZero;
    LONG refs;
    {
        std::lock_guard<std::mutex> g(O().m);
        auto it = O().objects.find(object);
        if (it == O().objects.end())
        {
            Fail(Fault::ObjectMisuse,
                 Sprintf("ObDereferenceObject on %p, which is no object (or is already gone)", object));
            return 0;
        }
        refs = --it->second.refs;
        if (refs == 0)
        {
            onZero = std::move(it->second.onZero);
            O().objects.erase(it);
        }
    }
    if (onZero)
        onZero();
    return refs;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID *object, PVOID)
{
    Process *process = CurrentProcess();
    bool kernelHandle = IsKernelHandle(handle);
    if (!kernelHandle && mode == KernelMode && process)
        Fail(Fault::ObjectMisuse,
             Sprintf("handle %p of process \"%s\" referenced with KernelMode: a user handle must be referenced "
                     "with UserMode, so that its type and access are checked",
                     handle, process->name.c_str()));
    void *o;
    {
        std::lock_guard<std::mutex> g(O().m);
        const HandleEntry *e = nullptr;
        if (kernelHandle)
        {
            // A user caller cannot name the kernel's handles.
            if (mode == UserMode)
                return STATUS_INVALID_HANDLE;
            auto it = O().handles.find(handle);
            if (it != O().handles.end())
                e = &it->second;
        }
        else if (process)
        {
            auto it = process->handles.find(handle);
            if (it != process->handles.end())
                e = &it->second;
        }
        if (!e)
            return STATUS_INVALID_HANDLE;
        o = e->object;
        auto ot = O().objects.find(o);
        if (ot == O().objects.end())
            return STATUS_INVALID_HANDLE;
        ObjKind want;
        if (type && (!KindOfType(type, &want) || ot->second.kind != want))
            return STATUS_OBJECT_TYPE_MISMATCH;
        if (mode == UserMode && (e->access & access) != access)
            return STATUS_ACCESS_DENIED;
        ot->second.refs++;
    }
    *object = o;
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle)
{
    HandleEntry e;
    Process *process = CurrentProcess();
    if (!IsKernelHandle(handle) && process)
    {
        if (!TakeUserHandle(process, handle, &e))
        {
            Fail(Fault::ObjectMisuse,
                 Sprintf("ZwClose on %p, which is no open handle of process \"%s\"", handle, process->name.c_str()));
            return STATUS_INVALID_HANDLE;
        }
    }
    else
    {
        std::lock_guard<std::mutex> g(O().m);
        auto it = O().handles.find(handle);
        if (it == O().handles.end())
        {
            Fail(Fault::ObjectMisuse, Sprintf("ZwClose on %p, which is no open handle", handle));
            return STATUS_INVALID_HANDLE;
        }
        e = std::move(it->second);
        O().handles.erase(it);
    }
    if (e.onClose)
        e.onClose();
    ObDereferenceObject(e.object);
    return STATUS_SUCCESS;
}

namespace standin
{
namespace detail
{
void DropOwnThreadReference(PVOID object)
{
    std::function<void()> onZero;
    {
        // Marked and dropped at once, so that a count of the others'
        // references never sees the one without the other.
        std::lock_guard<std::mutex> g(O().m);
        auto it = O().objects.find(object);
        if (it == O().objects.end())
            return;
        it->second.ownDropped = true;
        if (--it->second.refs == 0)
        {
            onZero = std::move(it->second.onZero);
            O().objects.erase(it);
        }
    }
    if (onZero)
        onZero();
}

void MarkSystemThreadObject(const void *object)
{
    std::lock_guard<std::mutex> g(O().m);
    auto it = O().objects.find(object);
    if (it != O().objects.end())
        it->second.systemThread = true;
}
} // namespace detail

size_t ReferencedSystemThreadObjects()
{
    using namespace detail;
    std::lock_guard<std::mutex> g(O().m);
    size_t n = 0;
    for (const auto &entry : O().objects)
    {
        const ObjRec &r = entry.second;
        // The references of others than the thread itself.
        n += r.kind == ObjKind::Thread && r.systemThread && r.refs - (r.ownDropped ? 0 : 1) > 0;
    }
    return n;
}
} // namespace standin
