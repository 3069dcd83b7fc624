// User processes: their lifetime, their handles and the event objects they
// create. A process's handle table lives with the object manager, its memory
// and views with the MDL code.
#include "io_internal.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace
{
using namespace standin::detail;
using standin::Process;

struct Processes
{
    std::mutex m;
    std::vector<Process *> live;
    std::vector<Process *> ended; // ended, with their object still referenced
    std::unordered_map<PFILE_OBJECT, Process *> files;
};

Processes &Procs()
{
    static Processes *p = new Processes();
    return *p;
}

// An event of the process, referenced as the process's own call references it.
NTSTATUS ReferenceUserEvent(Process *process, HANDLE handle, ACCESS_MASK access, PKEVENT *event)
{
    UserContext context(process, nullptr);
    return ObReferenceObjectByHandle(handle, access, *ExEventObjectType, UserMode, reinterpret_cast<PVOID *>(event),
                                     nullptr);
}

void Forget(Process *process)
{
    std::lock_guard<std::mutex> g(Procs().m);
    auto &live = Procs().live;
    live.erase(std::remove(live.begin(), live.end(), process), live.end());
    for (auto it = Procs().files.begin(); it != Procs().files.end();)
        it = it->second == process ? Procs().files.erase(it) : std::next(it);
}

// The process has ended: its record goes with the last reference to its
// object (a driver may hold one).
void Release(Process *process)
{
    process->ended = true;
    {
        std::lock_guard<std::mutex> g(Procs().m);
        Procs().ended.push_back(process);
    }
    ObDereferenceObject(&process->object);
}

// A process left running at the end of a test: its handles are dropped and
// its views and memory released without a request to any driver (the
// drivers may be gone).
void DropProcess(Process *process)
{
    Forget(process);
    for (HANDLE h : UserHandles(process))
    {
        HandleEntry e;
        if (TakeUserHandle(process, h, &e))
            ObDereferenceObject(e.object);
    }
    TearDownViews(process, nullptr, std::string(), false);
    FreeProcessMemory(process);
    Release(process);
}
} // namespace

namespace standin::detail
{
Process *ProcessOfFile(PFILE_OBJECT file)
{
    std::lock_guard<std::mutex> g(Procs().m);
    auto it = Procs().files.find(file);
    return it == Procs().files.end() ? nullptr : it->second;
}

void SetFileProcess(PFILE_OBJECT file, Process *process)
{
    std::lock_guard<std::mutex> g(Procs().m);
    if (process)
        Procs().files[file] = process;
    else
        Procs().files.erase(file);
}
} // namespace standin::detail

namespace standin
{
Process *CreateProcess(const std::string &name, bool is32bit)
{
    auto *p = new Process();
    p->name = name;
    p->is32 = is32bit;
    p->object.Rec = p;
    RegisterObject(&p->object, ObjKind::Process, 1, [p] {
        {
            std::lock_guard<std::mutex> g(Procs().m);
            auto &ended = Procs().ended;
            ended.erase(std::remove(ended.begin(), ended.end(), p), ended.end());
        }
        delete p;
    });
    std::lock_guard<std::mutex> g(Procs().m);
    Procs().live.push_back(p);
    return p;
}

void EndProcess(Process *process)
{
    // Handles first (a file's last handle sends its cleanup and close), then
    // whatever a driver left mapped in the process is reported and torn down.
    for (HANDLE h : UserHandles(process))
        CloseUserHandle(process, h);
    TearDownViews(process, nullptr, "process \"" + process->name + "\" ended", true);
    FreeProcessMemory(process);
    Forget(process);
    Release(process);
}

bool Is32bit(const Process *process)
{
    return process->is32;
}

std::string ProcessName(const Process *process)
{
    return process->name;
}

HANDLE CreateUserEvent(Process *process, EVENT_TYPE type, bool signalled, ACCESS_MASK access)
{
    auto *event = new KEVENT;
    KeInitializeEvent(event, type, signalled ? TRUE : FALSE);
    RegisterObject(event, ObjKind::Event, 0, [event] {
        CheckFreedRange(event, sizeof *event, "deletion of a user event");
        delete event;
    });
    return CreateUserHandle(process, event, access, Sprintf("event of process \"%s\"", process->name.c_str()));
}

NTSTATUS SetUserEvent(Process *process, HANDLE handle)
{
    PKEVENT event;
    NTSTATUS status = ReferenceUserEvent(process, handle, EVENT_MODIFY_STATE, &event);
    if (!NT_SUCCESS(status))
        return status;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(event);
    return STATUS_SUCCESS;
}

NTSTATUS ResetUserEvent(Process *process, HANDLE handle)
{
    PKEVENT event;
    NTSTATUS status = ReferenceUserEvent(process, handle, EVENT_MODIFY_STATE, &event);
    if (!NT_SUCCESS(status))
        return status;
    KeClearEvent(event);
    ObDereferenceObject(event);
    return STATUS_SUCCESS;
}

NTSTATUS WaitUserEvent(Process *process, HANDLE handle, ULONGLONG timeout)
{
    PKEVENT event;
    NTSTATUS status = ReferenceUserEvent(process, handle, SYNCHRONIZE, &event);
    if (!NT_SUCCESS(status))
        return status;
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)timeout;
    status = KeWaitForSingleObject(event, UserRequest, UserMode, FALSE, timeout == kWaitForever ? nullptr : &due);
    ObDereferenceObject(event);
    return status;
}

NTSTATUS CloseUserHandle(Process *process, HANDLE handle)
{
    HandleEntry e;
    if (!TakeUserHandle(process, handle, &e))
        return STATUS_INVALID_HANDLE;
    if (e.onClose)
        e.onClose();
    ObDereferenceObject(e.object);
    return STATUS_SUCCESS;
}

size_t OpenUserHandleCount(const Process *process)
{
    return UserHandles(process).size();
}

} // namespace standin

namespace standin::verifier
{
size_t CheckHandlesClosed(const std::string &when)
{
    size_t n = ReportKernelHandles(when);
    std::vector<Process *> live;
    {
        std::lock_guard<std::mutex> g(Procs().m);
        live = Procs().live;
    }
    std::vector<std::string> held;
    {
        std::lock_guard<std::mutex> g(Procs().m);
        for (Process *p : Procs().ended)
            held.push_back(p->name);
    }
    for (const std::string &name : held)
    {
        Fail(Fault::HandleLeak,
             Sprintf("%s: the object of ended process \"%s\" is still referenced", when.c_str(), name.c_str()));
        ++n;
    }
    for (Process *p : live)
    {
        Fail(Fault::HandleLeak, Sprintf("%s: process \"%s\" was never ended (%zu handles open, %zu views mapped)",
                                        when.c_str(), p->name.c_str(), UserHandles(p).size(), UserViews(p).size()));
        DropProcess(p);
        ++n;
    }
    return n;
}
} // namespace standin::verifier
