// The verifier's record of faults: printed, recorded, or fatal.
#include "internal.h"

#include <cstdio>
#include <cstdlib>

namespace standin::verifier
{
namespace
{
struct State
{
    std::mutex m;
    Mode mode = Mode::Abort;
    bool quiet = false;
    std::vector<Failure> failures;
};
State &V()
{
    static State *v = new State();
    return *v;
}
} // namespace

const char *FaultName(Fault fault)
{
    switch (fault)
    {
    case Fault::PoolLeak:
        return "pool leak";
    case Fault::DoubleFree:
        return "double free";
    case Fault::UnknownFree:
        return "free of an unknown block";
    case Fault::BadTag:
        return "free with a wrong tag";
    case Fault::PagedPoolHighIrql:
        return "paged pool above APC_LEVEL";
    case Fault::PoolHighIrql:
        return "pool above DISPATCH_LEVEL";
    case Fault::PagedCodeHighIrql:
        return "pageable code above APC_LEVEL";
    case Fault::WaitAtDispatch:
        return "blocking wait at DISPATCH_LEVEL";
    case Fault::SpinLockIrql:
        return "spin lock at a wrong IRQL";
    case Fault::SpinLockMisuse:
        return "spin lock misuse";
    case Fault::IrqlMisuse:
        return "IRQL misuse";
    case Fault::MutexNotOwner:
        return "mutex released by a non-owner";
    case Fault::IrpCompletedTwice:
        return "IRP completed twice";
    case Fault::IrpFreedPending:
        return "IRP freed while pending";
    case Fault::IrpPendingNotMarked:
        return "STATUS_PENDING without IoMarkIrpPending";
    case Fault::IrpBadCompletionStatus:
        return "completion routine returned an unknown status";
    case Fault::TransferBufferChanged:
        return "transfer buffer changed while the bus owned it";
    case Fault::IsoPacketSize:
        return "isochronous packet size";
    case Fault::PowerIrpUnbalanced:
        return "PoStartNextPowerIrp not balanced";
    case Fault::FreedActiveObject:
        return "pool freed with a live kernel object in it";
    case Fault::LookasideMisuse:
        return "lookaside list misuse";
    case Fault::ObjectMisuse:
        return "object reference misuse";
    case Fault::Deadlock:
        return "deadlock";
    case Fault::PageableMemoryHighIrql:
        return "pageable memory touched at DISPATCH_LEVEL or above";
    case Fault::FreedWhileMapped:
        return "memory freed while mapped into a user view";
    case Fault::UserViewLeft:
        return "user view left mapped";
    case Fault::UserAddress:
        return "user address outside the current process";
    case Fault::HandleLeak:
        return "handle left open";
    case Fault::LockOrder:
        return "lock order inversion";
    case Fault::Other:
        return "misuse";
    }
    return "fault";
}

void SetMode(Mode mode)
{
    std::lock_guard<std::mutex> g(V().m);
    V().mode = mode;
}

void SetQuiet(bool quiet)
{
    std::lock_guard<std::mutex> g(V().m);
    V().quiet = quiet;
}

void Fail(Fault fault, const std::string &message)
{
    std::string text = std::string("VERIFIER: ") + FaultName(fault) + ": " + message;
    Mode mode;
    bool quiet;
    {
        std::lock_guard<std::mutex> g(V().m);
        mode = V().mode;
        quiet = V().quiet;
        V().failures.push_back({fault, text});
    }
    if (!quiet || mode == Mode::Abort)
        fprintf(stderr, "%s\n", text.c_str());
    if (mode == Mode::Abort)
        abort();
}

std::vector<Failure> TakeFailures()
{
    std::lock_guard<std::mutex> g(V().m);
    std::vector<Failure> out;
    out.swap(V().failures);
    return out;
}

size_t FailureCount()
{
    std::lock_guard<std::mutex> g(V().m);
    return V().failures.size();
}

} // namespace standin::verifier

namespace standin::detail
{
void CheckPassive(const char *what)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL)
        verifier::Fail(verifier::Fault::IrqlMisuse, Sprintf("%s called at IRQL %d", what, irql));
}

void CheckAtMostDispatch(const char *what)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        verifier::Fail(verifier::Fault::IrqlMisuse, Sprintf("%s called at IRQL %d", what, irql));
}

void CheckAtMostApc(const char *what, const char *file, int line)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > APC_LEVEL)
        verifier::Fail(verifier::Fault::IrqlMisuse,
                       Sprintf("%s called at IRQL %d at %s", what, irql, Site(file, line).c_str()));
}
} // namespace standin::detail
