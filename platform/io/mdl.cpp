// Memory descriptor lists, user views and the memory of user processes.
//
// A user view is an alias of the same pages (so both sides see each other's
// writes at once), made in the current process's context and recorded with
// the process, the file whose request made it, the MDL and the pool block it
// shows. Unmapping removes the alias, and a later access through it faults.
// Views and allocations of a 32-bit process come from a region reserved below
// 4 GB (below 2 GB in fact, where AddressSanitizer leaves room); a 64-bit
// process's views land where the system puts new mappings, far above 4 GB.
#include "io_internal.h"

#include <sys/mman.h>

#include <mutex>
#include <vector>

namespace
{
using namespace standin::detail;
using standin::Process;

constexpr size_t kLowBytes = (size_t)256 << 20;
constexpr ULONG64 k4Gb = 1ull << 32;

struct View
{
    Process *process;
    PFILE_OBJECT file; // whose request made it, or null
    char *alias;       // page start, as the process sees it
    size_t bytes;
    PMDL mdl;           // null once freed
    const char *source; // the bytes the MDL describes
    size_t sourceBytes;
    ULONG tag;
    bool low;
};

struct Allocation
{
    Process *process;
    char *address;
    size_t bytes;
    bool low;
};

struct Memory
{
    std::mutex m;
    std::vector<View> views;
    std::vector<Allocation> allocations;
    char *low = nullptr; // the region below 4 GB
    PageRuns lowRuns;
};

Memory &M()
{
    static Memory *m = new Memory();
    return *m;
}

size_t PageRound(size_t bytes)
{
    return (bytes + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
}

// Address space below 4 GB for `bytes`; nullptr when there is none.
char *TakeLowLocked(Memory &mem, size_t bytes)
{
    if (!mem.low)
    {
        void *r = mmap(nullptr, kLowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
        if (r == MAP_FAILED || reinterpret_cast<ULONG64>(r) + kLowBytes > k4Gb)
        {
            if (r != MAP_FAILED)
                munmap(r, kLowBytes);
            return nullptr;
        }
        mem.low = static_cast<char *>(r);
        mem.lowRuns.Reset(kLowBytes / PAGE_SIZE, 64);
    }
    size_t first;
    if (!mem.lowRuns.Take(bytes / PAGE_SIZE, &first))
        return nullptr;
    return mem.low + first * PAGE_SIZE;
}

// Gives low address space back, reserved again so that nothing else lands there.
void GiveLowLocked(Memory &mem, char *address, size_t bytes)
{
    mmap(address, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    mem.lowRuns.Give((size_t)(address - mem.low) / PAGE_SIZE, bytes / PAGE_SIZE);
}

bool PlaceLow(const Process *process)
{
    return process->is32 || !standin::verifier::CheckEnabled(standin::verifier::Check::ViewPlacement);
}

void ReleaseViewLocked(Memory &mem, const View &v)
{
    if (v.low)
        GiveLowLocked(mem, v.alias, v.bytes);
    else
        munmap(v.alias, v.bytes);
}

bool Overlaps(const char *a, size_t aBytes, const char *b, size_t bBytes)
{
    return a < b + bBytes && b < a + aBytes;
}

bool Contains(const char *outer, size_t outerBytes, const char *p, size_t bytes)
{
    return p >= outer && p + bytes <= outer + outerBytes;
}

std::string ProcessText(const Process *process)
{
    return process ? "process \"" + process->name + "\"" : std::string("no process");
}
} // namespace

namespace standin::detail
{
std::string ViewsShowing(const void *p, size_t bytes)
{
    Memory &mem = M();
    std::lock_guard<std::mutex> g(mem.m);
    std::string text;
    for (const View &v : mem.views)
        if (Overlaps(v.source, v.sourceBytes, static_cast<const char *>(p), bytes))
            text += (text.empty() ? "" : ", ") +
                    Sprintf("mapped into %s at %p", ProcessText(v.process).c_str(), (void *)v.alias);
    return text;
}

void TearDownViews(Process *process, PFILE_OBJECT file, const std::string &when, bool report)
{
    Memory &mem = M();
    std::vector<View> gone;
    {
        std::lock_guard<std::mutex> g(mem.m);
        auto keep = mem.views.begin();
        for (auto it = mem.views.begin(); it != mem.views.end(); ++it)
        {
            if ((it->process == process || (!process && file)) && (!file || it->file == file))
            {
                gone.push_back(*it);
                ReleaseViewLocked(mem, *it);
            }
            else
                *keep++ = *it;
        }
        mem.views.erase(keep, mem.views.end());
    }
    if (report)
        for (const View &v : gone)
            verifier::Fail(verifier::Fault::UserViewLeft,
                           Sprintf("%s: the view at %p (%zu bytes of a block of tag %s) that a driver mapped into %s "
                                   "was never unmapped; torn down",
                                   when.c_str(), (void *)v.alias, v.bytes, verifier::TagText(v.tag).c_str(),
                                   ProcessText(v.process).c_str()));
}

void FreeProcessMemory(Process *process)
{
    Memory &mem = M();
    std::lock_guard<std::mutex> g(mem.m);
    auto keep = mem.allocations.begin();
    for (auto it = mem.allocations.begin(); it != mem.allocations.end(); ++it)
    {
        if (it->process != process)
        {
            *keep++ = *it;
            continue;
        }
        if (it->low)
            GiveLowLocked(mem, it->address, it->bytes);
        else
            munmap(it->address, it->bytes);
    }
    mem.allocations.erase(keep, mem.allocations.end());
}

bool IsProcessMemory(const Process *process, const void *p, size_t bytes)
{
    auto *a = static_cast<const char *>(p);
    Memory &mem = M();
    std::lock_guard<std::mutex> g(mem.m);
    for (const View &v : mem.views)
        if (v.process == process && Contains(v.alias, v.bytes, a, bytes))
            return true;
    for (const Allocation &al : mem.allocations)
        if (al.process == process && Contains(al.address, al.bytes, a, bytes))
            return true;
    return false;
}
} // namespace standin::detail

namespace standin
{
void *AllocateUserMemory(Process *process, size_t bytes)
{
    size_t size = PageRound(bytes ? bytes : 1);
    Memory &mem = M();
    std::lock_guard<std::mutex> g(mem.m);
    char *a;
    bool low = PlaceLow(process);
    if (low)
    {
        a = TakeLowLocked(mem, size);
        if (!a || mmap(a, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            return nullptr;
    }
    else
    {
        void *r = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (r == MAP_FAILED)
            return nullptr;
        a = static_cast<char *>(r);
    }
    mem.allocations.push_back({process, a, size, low});
    return a;
}

void FreeUserMemory(Process *process, void *address)
{
    Memory &mem = M();
    std::lock_guard<std::mutex> g(mem.m);
    for (auto it = mem.allocations.begin(); it != mem.allocations.end(); ++it)
    {
        if (it->process != process || it->address != address)
            continue;
        if (it->low)
            GiveLowLocked(mem, it->address, it->bytes);
        else
            munmap(it->address, it->bytes);
        mem.allocations.erase(it);
        return;
    }
    verifier::Fail(verifier::Fault::UserAddress, Sprintf("FreeUserMemory on %p, which is no allocation of %s", address,
                                                         ProcessText(process).c_str()));
}

bool IsUserMemory(const Process *process, ULONG64 address, size_t bytes)
{
    return detail::IsProcessMemory(process, reinterpret_cast<const void *>(address), bytes);
}

std::vector<UserView> UserViews(const Process *process)
{
    Memory &mem = M();
    std::lock_guard<std::mutex> g(mem.m);
    std::vector<UserView> out;
    for (const View &v : mem.views)
        if (v.process == process)
            out.push_back({reinterpret_cast<ULONG64>(v.alias), v.bytes, v.tag});
    return out;
}
} // namespace standin

using standin::verifier::Fail;
using standin::verifier::Fault;

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN, BOOLEAN, PIRP irp)
{
    auto mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), ' ldM'));
    if (!mdl)
        return nullptr;
    memset(mdl, 0, sizeof(*mdl));
    auto va = reinterpret_cast<uintptr_t>(virtualAddress);
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~(uintptr_t)(PAGE_SIZE - 1));
    mdl->ByteOffset = (ULONG)(va & (PAGE_SIZE - 1));
    mdl->ByteCount = length;
    mdl->Size = sizeof(MDL);
    if (irp)
        irp->MdlAddress = mdl;
    return mdl;
}

void IoFreeMdl(PMDL mdl)
{
    std::string mapped;
    {
        Memory &mem = M();
        std::lock_guard<std::mutex> g(mem.m);
        for (View &v : mem.views)
            if (v.mdl == mdl)
            {
                mapped += (mapped.empty() ? "" : ", ") +
                          Sprintf("at %p in %s", (void *)v.alias, ProcessText(v.process).c_str());
                v.mdl = nullptr;
            }
    }
    if (!mapped.empty() && standin::verifier::CheckEnabled(standin::verifier::Check::FreedWhileMapped))
        Fail(Fault::FreedWhileMapped,
             Sprintf("MDL %p freed while its pages are mapped into a user view (%s)", (void *)mdl, mapped.c_str()));
    ExFreePool(mdl);
}

void MmBuildMdlForNonPagedPool(PMDL mdl)
{
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION)
{
    Process *process = CurrentProcess();
    if (accessMode == UserMode && process &&
        !IsProcessMemory(process, MmGetMdlVirtualAddress(mdl), MmGetMdlByteCount(mdl)))
    {
        Fail(Fault::UserAddress,
             Sprintf("MmProbeAndLockPages on %p (%u bytes), which is not memory of %s: the call raises an access "
                     "violation",
                     MmGetMdlVirtualAddress(mdl), MmGetMdlByteCount(mdl), ProcessText(process).c_str()));
        return;
    }
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

void MmUnlockPages(PMDL mdl)
{
    mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
}

namespace
{
std::mutex g_MappingFaultLock;
int g_MappingsToPass = 0, g_MappingsToFail = 0;

// Whether this user mapping is one of the injected failures.
bool MappingFails()
{
    std::lock_guard<std::mutex> g(g_MappingFaultLock);
    if (g_MappingsToFail <= 0)
        return false;
    if (g_MappingsToPass > 0)
    {
        --g_MappingsToPass;
        return false;
    }
    --g_MappingsToFail;
    return true;
}
} // namespace

namespace standin
{
void FailUserMappings(int count, int after)
{
    std::lock_guard<std::mutex> g(g_MappingFaultLock);
    g_MappingsToFail = count;
    g_MappingsToPass = after;
}
} // namespace standin

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG)
{
    if (accessMode == KernelMode)
    {
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        return mdl->MappedSystemVa;
    }
    CheckPassive("MmMapLockedPagesSpecifyCache (user mode)");
    if (MappingFails())
        return nullptr;
    Process *process = CurrentProcess();
    if (!process)
    {
        Fail(Fault::UserAddress, Sprintf("user mapping of MDL %p outside the context of any user process (thread "
                                         "\"%s\")",
                                         (void *)mdl, CurrentThreadName().c_str()));
        return nullptr;
    }
    void *pageStart;
    size_t pageBytes;
    ULONG tag;
    if (!PoolPageRange(mdl->StartVa, &pageStart, &pageBytes, &tag))
    {
        Fail(Fault::Other, Sprintf("user mapping of %p, which is not in page-backed pool", mdl->StartVa));
        return nullptr;
    }
    auto start = static_cast<char *>(mdl->StartVa);
    size_t bytes = PageRound(mdl->ByteOffset + mdl->ByteCount);
    if (start + bytes > static_cast<char *>(pageStart) + pageBytes)
    {
        Fail(Fault::Other, "user mapping runs past the end of its pool block");
        return nullptr;
    }
    OpenPagedPool(); // a view of paged pool takes the protection of the pages it aliases
    Memory &mem = M();
    std::lock_guard<std::mutex> g(mem.m);
    bool low = PlaceLow(process);
    void *alias;
    if (low)
    {
        char *at = TakeLowLocked(mem, bytes);
        if (!at)
            return nullptr;
        alias = mremap(start, 0, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, at);
        if (alias == MAP_FAILED)
        {
            GiveLowLocked(mem, at, bytes);
            return nullptr;
        }
    }
    else
    {
        alias = mremap(start, 0, bytes, MREMAP_MAYMOVE);
        if (alias == MAP_FAILED)
            return nullptr;
    }
    mem.views.push_back({process, CurrentRequestFile(), static_cast<char *>(alias), bytes, mdl, start + mdl->ByteOffset,
                         mdl->ByteCount, tag, low});
    return static_cast<char *>(alias) + mdl->ByteOffset;
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl)
{
    auto page = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(baseAddress) & ~(uintptr_t)(PAGE_SIZE - 1));
    {
        Memory &mem = M();
        std::unique_lock<std::mutex> g(mem.m);
        for (auto it = mem.views.begin(); it != mem.views.end(); ++it)
        {
            if (it->alias != page)
                continue;
            View v = *it;
            ReleaseViewLocked(mem, v);
            mem.views.erase(it);
            g.unlock();
            // A user address means something only in its own process.
            if (v.process != CurrentProcess())
                Fail(Fault::UserAddress,
                     Sprintf("the view at %p of %s unmapped in the context of %s", baseAddress,
                             ProcessText(v.process).c_str(), ProcessText(CurrentProcess()).c_str()));
            return;
        }
    }
    if (baseAddress != mdl->MappedSystemVa)
        Fail(Fault::Other, Sprintf("MmUnmapLockedPages on %p, which is no mapping of the MDL", baseAddress));
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG)
{
    // Only pages that are locked (or non-paged pool) have a system address.
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA)))
        return nullptr;
    if (!mdl->MappedSystemVa)
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    return mdl->MappedSystemVa;
}
