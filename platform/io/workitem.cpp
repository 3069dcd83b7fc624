// Work items: run at PASSIVE_LEVEL on worker threads, which are added while
// every worker is busy (so that one work item may wait for another).
#include "io_internal.h"

#include <deque>

struct _IO_WORKITEM
{
    PDEVICE_OBJECT device;
    LONG queued;
};

namespace standin::detail
{
namespace
{
struct Worker
{
    KEVENT wake;
};

struct Workers
{
    std::mutex m;
    std::deque<std::function<void()>> queue;
    std::vector<Worker *> idle;
    int count = 0;
};
Workers &W()
{
    static Workers *w = new Workers();
    return *w;
}

void WorkerLoop(Worker *me)
{
    for (;;)
    {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lk(W().m);
            if (W().queue.empty())
            {
                W().idle.push_back(me);
                lk.unlock();
                IdleWait(&me->wake);
                continue;
            }
            fn = std::move(W().queue.front());
            W().queue.pop_front();
        }
        fn();
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        {
            verifier::Fail(verifier::Fault::IrqlMisuse,
                           Sprintf("a work item returned at IRQL %d", KeGetCurrentIrql()));
            RestoreIrql(PASSIVE_LEVEL);
        }
    }
}
} // namespace

void QueueWork(std::function<void()> fn)
{
    Worker *wake = nullptr;
    bool spawn = false;
    {
        std::lock_guard<std::mutex> g(W().m);
        W().queue.push_back(std::move(fn));
        if (!W().idle.empty())
        {
            wake = W().idle.back();
            W().idle.pop_back();
        }
        else
        {
            spawn = true;
            W().count++;
        }
    }
    if (wake)
        KeSetEvent(&wake->wake, 0, FALSE);
    if (spawn)
    {
        auto *w = new Worker();
        KeInitializeEvent(&w->wake, SynchronizationEvent, FALSE);
        CreateThread(Sprintf("worker-%d", W().count), [w] { WorkerLoop(w); }, 12, true);
    }
}
} // namespace standin::detail

using namespace standin::detail;
using standin::verifier::Fail;
using standin::verifier::Fault;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject, const char *file, int line)
{
    CheckIrqlAtMost("IoAllocateWorkItem", DISPATCH_LEVEL, file, line);
    auto item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), 'kWoI', file, line));
    if (!item)
        return nullptr;
    item->device = deviceObject;
    item->queued = 0;
    return item;
}

void IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine, WORK_QUEUE_TYPE, PVOID context)
{
    CheckAtMostDispatch("IoQueueWorkItem");
    if (InterlockedExchange(&ioWorkItem->queued, 1))
    {
        Fail(Fault::Other, Sprintf("work item %p queued again before it ran", (void *)ioWorkItem));
        return;
    }
    PDEVICE_OBJECT device = ioWorkItem->device;
    ObReferenceObject(device); // the device stays while the item is queued
    QueueWork([ioWorkItem, workerRoutine, context, device] {
        InterlockedExchange(&ioWorkItem->queued, 0);
        workerRoutine(device, context);
        ObDereferenceObject(device);
    });
}

void IoFreeWorkItem(PIO_WORKITEM ioWorkItem)
{
    CheckAtMostDispatch("IoFreeWorkItem");
    if (ioWorkItem->queued)
        Fail(Fault::FreedActiveObject, Sprintf("work item %p freed while queued", (void *)ioWorkItem));
    ExFreePool(ioWorkItem);
}
