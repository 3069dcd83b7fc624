// Memory descriptor lists and mapping into a user view. A user mapping is an
// alias of the same pages (so both sides see each other's writes at once);
// unmapping removes the alias, and a later access through it faults.
#include "io_internal.h"

#include <sys/mman.h>

#include <map>

namespace
{
using namespace standin::detail;

struct UserMaps
{
    std::mutex m;
    std::map<void *, size_t> aliases; // page-aligned alias -> bytes
};
UserMaps &U()
{
    static UserMaps *u = new UserMaps();
    return *u;
}
} // namespace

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
    ExFreePool(mdl);
}

void MmBuildMdlForNonPagedPool(PMDL mdl)
{
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION)
{
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

void MmUnlockPages(PMDL mdl)
{
    mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG)
{
    if (accessMode == KernelMode)
    {
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        return mdl->MappedSystemVa;
    }
    CheckPassive("MmMapLockedPagesSpecifyCache (user mode)");
    void *pageStart;
    size_t pageBytes;
    if (!PoolPageRange(mdl->StartVa, &pageStart, &pageBytes))
    {
        Fail(Fault::Other, Sprintf("user mapping of %p, which is not in page-backed pool", mdl->StartVa));
        return nullptr;
    }
    auto start = static_cast<char *>(mdl->StartVa);
    size_t bytes = (mdl->ByteOffset + mdl->ByteCount + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
    if (start + bytes > static_cast<char *>(pageStart) + pageBytes)
    {
        Fail(Fault::Other, "user mapping runs past the end of its pool block");
        return nullptr;
    }
    void *alias = mremap(start, 0, bytes, MREMAP_MAYMOVE);
    if (alias == MAP_FAILED)
        return nullptr;
    std::lock_guard<std::mutex> g(U().m);
    U().aliases[alias] = bytes;
    return static_cast<char *>(alias) + mdl->ByteOffset;
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl)
{
    void *page = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(baseAddress) & ~(uintptr_t)(PAGE_SIZE - 1));
    {
        std::lock_guard<std::mutex> g(U().m);
        auto it = U().aliases.find(page);
        if (it != U().aliases.end())
        {
            munmap(page, it->second);
            U().aliases.erase(it);
            return;
        }
    }
    if (baseAddress != mdl->MappedSystemVa)
        Fail(Fault::Other, Sprintf("MmUnmapLockedPages on %p, which is no mapping of the MDL", baseAddress));
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG)
{
    if (!mdl->MappedSystemVa)
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    return mdl->MappedSystemVa;
}
