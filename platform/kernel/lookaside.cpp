// Lookaside lists. They keep no cache here: every entry is its own pool block,
// so the verifier sees each one. Each list counts the entries it has handed
// out; deleting a list with entries out, freeing an entry to a list it did not
// come from, and using a list that was deleted (or never initialised) are
// verifier failures.
#include "internal.h"

#include <map>
#include <unordered_map>

namespace standin::detail
{
namespace
{
struct ListRecord
{
    ULONG tag = 0;
    size_t size = 0;
    size_t out = 0;
    std::string site; // where the list was initialised
};

struct Lookasides
{
    std::mutex m;
    std::map<const void *, ListRecord> live;          // by list address
    std::unordered_map<void *, const void *> entries; // entry -> the list it came from
};

Lookasides &L()
{
    static Lookasides *l = new Lookasides();
    return *l;
}

std::string Describe(const void *list, const ListRecord &r)
{
    return Sprintf("lookaside list %p (tag %s, %zu-byte entries, initialised at %s)", list,
                   verifier::TagText(r.tag).c_str(), r.size, r.site.c_str());
}
} // namespace

void ResetLookasides()
{
    std::lock_guard<std::mutex> g(L().m);
    L().live.clear();
    L().entries.clear();
}
} // namespace standin::detail

using namespace standin::detail;
using standin::verifier::Fail;
using standin::verifier::Fault;

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG, SIZE_T size, ULONG tag, USHORT depth, const char *file, int line)
{
    CheckAtMostDispatch("ExInitializeNPagedLookasideList");
    {
        std::lock_guard<std::mutex> g(L().m);
        auto it = L().live.find(lookaside);
        if (it != L().live.end())
        {
            Fail(Fault::LookasideMisuse, Describe(lookaside, it->second) + " initialised again at " + Site(file, line) +
                                             " without being deleted");
            for (auto e = L().entries.begin(); e != L().entries.end();)
                e = e->second == lookaside ? L().entries.erase(e) : std::next(e);
        }
        L().live[lookaside] = ListRecord{tag, size, 0, Site(file, line)};
    }
    memset(lookaside, 0, sizeof(*lookaside));
    lookaside->Allocate = allocate;
    lookaside->Free = free;
    lookaside->Size = (ULONG)size;
    lookaside->Tag = tag;
    lookaside->Type = NonPagedPool;
    lookaside->MaximumDepth = depth;
    lookaside->Initialized = 1;
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, const char *file, int line)
{
    CheckAtMostDispatch("ExDeleteNPagedLookasideList");
    {
        std::lock_guard<std::mutex> g(L().m);
        auto it = L().live.find(lookaside);
        if (it == L().live.end())
            Fail(Fault::LookasideMisuse, Sprintf("lookaside list %p deleted at %s is not live (deleted twice, or "
                                                 "never initialised)",
                                                 (void *)lookaside, Site(file, line).c_str()));
        else
        {
            if (it->second.out)
                Fail(Fault::LookasideMisuse,
                     Sprintf("%s deleted at %s with %zu entries out", Describe(lookaside, it->second).c_str(),
                             Site(file, line).c_str(), it->second.out));
            L().live.erase(it);
        }
    }
    lookaside->Initialized = 0;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, const char *file, int line)
{
    CheckAtMostDispatch("ExAllocateFromNPagedLookasideList");
    {
        std::lock_guard<std::mutex> g(L().m);
        if (!L().live.count(lookaside))
        {
            Fail(Fault::LookasideMisuse, Sprintf("allocation at %s from lookaside list %p, which was deleted or "
                                                 "never initialised",
                                                 Site(file, line).c_str(), (void *)lookaside));
            return nullptr;
        }
    }
    lookaside->TotalAllocates++;
    PVOID entry = lookaside->Allocate ? lookaside->Allocate(lookaside->Type, lookaside->Size, lookaside->Tag)
                                      : PoolAllocate(false, lookaside->Size, lookaside->Tag, false, file, line);
    if (!entry)
        return nullptr;
    std::lock_guard<std::mutex> g(L().m);
    auto it = L().live.find(lookaside);
    if (it != L().live.end())
        it->second.out++;
    L().entries[entry] = lookaside;
    return entry;
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry, const char *file, int line)
{
    CheckAtMostDispatch("ExFreeToNPagedLookasideList");
    PFREE_FUNCTION freeRoutine = lookaside->Free;
    {
        std::lock_guard<std::mutex> g(L().m);
        auto live = L().live.find(lookaside);
        auto owner = L().entries.find(entry);
        if (owner == L().entries.end())
        {
            Fail(Fault::LookasideMisuse, Sprintf("%p freed at %s to lookaside list %p is no entry handed out by a "
                                                 "lookaside list (freed twice, or never allocated)",
                                                 entry, Site(file, line).c_str(), (void *)lookaside));
            return;
        }
        const void *from = owner->second;
        L().entries.erase(owner);
        auto source = L().live.find(from);
        if (source != L().live.end() && source->second.out)
            source->second.out--;
        if (live == L().live.end())
            Fail(Fault::LookasideMisuse, Sprintf("entry %p freed at %s to lookaside list %p, which was deleted or "
                                                 "never initialised",
                                                 entry, Site(file, line).c_str(), (void *)lookaside));
        else if (from != lookaside)
            Fail(Fault::LookasideMisuse,
                 Sprintf("entry %p of lookaside list %p freed at %s to another list, %s", entry, from,
                         Site(file, line).c_str(), Describe(lookaside, live->second).c_str()));
        if (from != lookaside || live == L().live.end())
            freeRoutine = nullptr; // the list's own routine is not the entry's: give the block back plainly
    }
    lookaside->TotalFrees++;
    if (freeRoutine)
        freeRoutine(entry);
    else
        PoolFree(entry, nullptr, file, line);
}

namespace standin::verifier
{
size_t LookasideEntriesOut(const void *list)
{
    std::lock_guard<std::mutex> g(L().m);
    auto it = L().live.find(list);
    return it == L().live.end() ? 0 : it->second.out;
}

size_t LiveLookasideCount()
{
    std::lock_guard<std::mutex> g(L().m);
    return L().live.size();
}

size_t CheckLookasidesDeleted(const std::string &when)
{
    std::map<const void *, ListRecord> live;
    {
        std::lock_guard<std::mutex> g(L().m);
        live.swap(L().live);
        L().entries.clear();
    }
    for (auto &kv : live)
        Fail(Fault::LookasideMisuse, Sprintf("%s: %s was never deleted (%zu entries out)", when.c_str(),
                                             Describe(kv.first, kv.second).c_str(), kv.second.out));
    return live.size();
}
} // namespace standin::verifier
