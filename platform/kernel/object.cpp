// Object manager: reference counts of the objects the platform hands out, and
// the kernel handle table.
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
};

struct Objects
{
    std::mutex m;
    std::unordered_map<const void *, ObjRec> objects;
    std::unordered_map<HANDLE, void *> handles;
    ULONG_PTR nextHandle = 0x1000;
};

Objects &O()
{
    static Objects *o = new Objects();
    return *o;
}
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

HANDLE CreateHandle(void *object)
{
    ObReferenceObject(object);
    std::lock_guard<std::mutex> g(O().m);
    HANDLE h = reinterpret_cast<HANDLE>(O().nextHandle);
    O().nextHandle += 4;
    O().handles[h] = object;
    return h;
}

void *ObjectFromHandle(HANDLE handle, ObjKind kind)
{
    std::lock_guard<std::mutex> g(O().m);
    auto it = O().handles.find(handle);
    if (it == O().handles.end())
        return nullptr;
    auto ot = O().objects.find(it->second);
    if (ot == O().objects.end() || ot->second.kind != kind)
        return nullptr;
    return it->second;
}

void ResetObjects()
{
    // Handles left open by an earlier test are closed.
    std::vector<HANDLE> open;
    {
        std::lock_guard<std::mutex> g(O().m);
        for (auto &kv : O().handles)
            open.push_back(kv.first);
    }
    for (HANDLE h : open)
        ZwClose(h);
}
} // namespace standin::detail

using namespace standin::detail;
using standin::verifier::Fail;
using standin::verifier::Fault;

namespace
{
struct _OBJECT_TYPE_STORAGE
{
    POBJECT_TYPE thread = reinterpret_cast<POBJECT_TYPE>(0x10);
    POBJECT_TYPE callback = reinterpret_cast<POBJECT_TYPE>(0x20);
    POBJECT_TYPE file = reinterpret_cast<POBJECT_TYPE>(0x30);
} g_types;
} // namespace
POBJECT_TYPE *PsThreadType = &g_types.thread;
POBJECT_TYPE *ExCallbackObjectType = &g_types.callback;
POBJECT_TYPE *IoFileObjectType = &g_types.file;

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

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE, PVOID *object,
                                   PVOID)
{
    void *o;
    {
        std::lock_guard<std::mutex> g(O().m);
        auto it = O().handles.find(handle);
        if (it == O().handles.end())
            return STATUS_INVALID_HANDLE;
        o = it->second;
        auto ot = O().objects.find(o);
        if (ot == O().objects.end())
            return STATUS_INVALID_HANDLE;
        if (type == *PsThreadType && ot->second.kind != ObjKind::Thread)
            return STATUS_OBJECT_TYPE_MISMATCH;
        if (type == *IoFileObjectType && ot->second.kind != ObjKind::File)
            return STATUS_OBJECT_TYPE_MISMATCH;
        ot->second.refs++;
    }
    *object = o;
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle)
{
    void *o;
    {
        std::lock_guard<std::mutex> g(O().m);
        auto it = O().handles.find(handle);
        if (it == O().handles.end())
        {
            Fail(Fault::ObjectMisuse, Sprintf("ZwClose on %p, which is no open handle", handle));
            return STATUS_INVALID_HANDLE;
        }
        o = it->second;
        O().handles.erase(it);
    }
    ObDereferenceObject(o);
    return STATUS_SUCCESS;
}
