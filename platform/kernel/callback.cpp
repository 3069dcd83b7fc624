// Kernel callback objects: named (case-insensitive), optionally permanent,
// with registrations called in the notifier's thread and no lock held across a
// call, so that a callback may unregister itself.
#include "internal.h"

#include <algorithm>
#include <map>

struct _CALLBACK_OBJECT
{
    std::u16string name; // upper case; empty for an unnamed object
    bool allowMultiple = true;
    bool permanent = false;
    struct Registration *registrations = nullptr; // singly linked, in registration order
};

struct Registration
{
    PCALLBACK_OBJECT owner;
    PCALLBACK_FUNCTION function;
    PVOID context;
    Registration *next = nullptr;
    int running = 0;   // notifications in progress
    bool removed = false;
    bool freeByNotifier = false; // unregistered from inside its own call
    std::vector<void *> runners; // threads running it
    KEVENT idle;       // set when running drops to 0
};

namespace standin::detail
{
namespace
{
struct Callbacks
{
    std::mutex m;
    std::map<std::u16string, PCALLBACK_OBJECT> named;
};
Callbacks &C()
{
    static Callbacks *c = new Callbacks();
    return *c;
}
} // namespace

void ResetCallbacks()
{
    std::vector<PCALLBACK_OBJECT> drop;
    {
        std::lock_guard<std::mutex> g(C().m);
        for (auto it = C().named.begin(); it != C().named.end();)
        {
            if (!it->second->registrations)
            {
                drop.push_back(it->second);
                it = C().named.erase(it);
            }
            else
                ++it;
        }
    }
    for (PCALLBACK_OBJECT o : drop)
        if (o->permanent)
        {
            o->permanent = false;
            ObDereferenceObject(o); // the permanent reference
        }
}
} // namespace standin::detail

using namespace standin::detail;
using standin::verifier::Fail;
using standin::verifier::Fault;

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT *callbackObject, POBJECT_ATTRIBUTES attributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks)
{
    CheckPassive("ExCreateCallback");
    std::u16string name;
    if (attributes && attributes->ObjectName)
        name = Upcase(FromUnicodeString(attributes->ObjectName));
    PCALLBACK_OBJECT obj = nullptr;
    {
        std::lock_guard<std::mutex> g(C().m);
        if (!name.empty())
        {
            auto it = C().named.find(name);
            if (it != C().named.end())
                obj = it->second;
        }
        if (obj)
        {
            // Opened: the caller gets a reference of its own.
        }
        else if (!create)
            return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (obj)
    {
        ObReferenceObject(obj);
        *callbackObject = obj;
        return STATUS_SUCCESS;
    }
    obj = new _CALLBACK_OBJECT();
    obj->name = name;
    obj->allowMultiple = allowMultipleCallbacks != FALSE;
    obj->permanent = attributes && (attributes->Attributes & OBJ_PERMANENT);
    RegisterObject(obj, ObjKind::Callback, obj->permanent ? 2 : 1, [obj] {
        {
            std::lock_guard<std::mutex> g(C().m);
            auto it = C().named.find(obj->name);
            if (it != C().named.end() && it->second == obj)
                C().named.erase(it);
        }
        delete obj;
    });
    if (!name.empty())
    {
        std::lock_guard<std::mutex> g(C().m);
        C().named[name] = obj;
    }
    *callbackObject = obj;
    return STATUS_SUCCESS;
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackFunction, PVOID callbackContext)
{
    CheckIrqlAtMost("ExRegisterCallback", APC_LEVEL);
    if (!IsObject(callbackObject, ObjKind::Callback))
    {
        Fail(Fault::ObjectMisuse, Sprintf("ExRegisterCallback on %p, which is no callback object",
                                          (void *)callbackObject));
        return nullptr;
    }
    auto *r = new Registration();
    r->owner = callbackObject;
    r->function = callbackFunction;
    r->context = callbackContext;
    KeInitializeEvent(&r->idle, NotificationEvent, TRUE);
    {
        std::lock_guard<std::mutex> g(C().m);
        if (!callbackObject->allowMultiple && callbackObject->registrations)
        {
            delete r;
            return nullptr;
        }
        Registration **pp = &callbackObject->registrations;
        while (*pp)
            pp = &(*pp)->next;
        *pp = r;
    }
    ObReferenceObject(callbackObject);
    return r;
}

void ExUnregisterCallback(PVOID callbackRegistration)
{
    CheckIrqlAtMost("ExUnregisterCallback", APC_LEVEL);
    auto *r = static_cast<Registration *>(callbackRegistration);
    PCALLBACK_OBJECT owner;
    bool wait;
    void *me = KeGetCurrentThread();
    {
        std::lock_guard<std::mutex> g(C().m);
        owner = r->owner;
        Registration **pp = &owner->registrations;
        while (*pp && *pp != r)
            pp = &(*pp)->next;
        if (!*pp)
        {
            Fail(Fault::ObjectMisuse, Sprintf("ExUnregisterCallback on %p, which is not registered", (void *)r));
            return;
        }
        *pp = r->next;
        r->removed = true;
        bool self = std::find(r->runners.begin(), r->runners.end(), me) != r->runners.end();
        // A callback that unregisters itself does not wait for itself; the
        // notifier frees the registration when it returns.
        wait = r->running > 0 && !self;
        if (r->running > 0 && self)
        {
            r->freeByNotifier = true;
            return;
        }
    }
    if (wait)
        KeWaitForSingleObject(&r->idle, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(owner);
    delete r;
}

void ExNotifyCallback(PVOID callbackObject, PVOID argument1, PVOID argument2)
{
    CheckIrqlAtMost("ExNotifyCallback", DISPATCH_LEVEL);
    auto *obj = static_cast<PCALLBACK_OBJECT>(callbackObject);
    if (!IsObject(obj, ObjKind::Callback))
    {
        Fail(Fault::ObjectMisuse, Sprintf("ExNotifyCallback on %p, which is no callback object", callbackObject));
        return;
    }
    void *me = KeGetCurrentThread();
    std::vector<Registration *> list;
    {
        std::lock_guard<std::mutex> g(C().m);
        for (Registration *r = obj->registrations; r; r = r->next)
        {
            r->running++;
            r->runners.push_back(me);
            if (r->running == 1)
                r->idle.Header.SignalState = 0;
            list.push_back(r);
        }
    }
    for (Registration *r : list)
    {
        bool removed;
        {
            std::lock_guard<std::mutex> g(C().m);
            removed = r->removed;
        }
        if (!removed)
            r->function(r->context, argument1, argument2);
        bool freeIt = false, signal = false;
        PCALLBACK_OBJECT owner = nullptr;
        {
            std::lock_guard<std::mutex> g(C().m);
            r->runners.erase(std::find(r->runners.begin(), r->runners.end(), me));
            if (--r->running == 0)
            {
                freeIt = r->freeByNotifier;
                signal = !freeIt;
                owner = r->owner;
            }
        }
        if (freeIt)
        {
            ObDereferenceObject(owner);
            delete r;
        }
        else if (signal)
            KeSetEvent(&r->idle, 0, FALSE);
    }
}

void ObMakeTemporaryObject(PVOID object)
{
    bool drop = false;
    {
        std::lock_guard<std::mutex> g(C().m);
        for (auto &entry : C().named)
            if (entry.second == object && entry.second->permanent)
            {
                entry.second->permanent = false;
                drop = true;
                // A temporary object leaves the namespace with its last reference;
                // take its name now so that a new object of that name is a new one.
                C().named.erase(entry.first);
                break;
            }
    }
    if (drop)
        ObDereferenceObject(object); // the permanent reference
}
