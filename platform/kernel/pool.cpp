// Pool: tagged blocks tracked by the verifier. Small blocks come from the C
// heap (so AddressSanitizer sees their bounds); blocks of a page or more are
// shared page-backed mappings followed by a guard page, so that they can be
// mapped into a user view and overruns past the last page fault at once.
#include "internal.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace standin::detail
{
namespace
{
constexpr size_t kPage = 4096;
constexpr unsigned char kPoison = 0xDB;

struct Block
{
    size_t size;
    ULONG tag;
    bool paged;
    bool mapped;     // page-backed mapping
    size_t mapBytes; // pages of data (the guard page follows)
    const char *file;
    int line;
    uint64_t serial;
};

struct Pool
{
    std::mutex m;
    std::unordered_map<void *, Block> blocks;
    uint64_t allocations = 0;
    uint64_t failAfter = 0; // the allocation number that fails, 0 for none
    ULONG failTag = 0;
    int failTagCount = 0;
};

Pool &P()
{
    static Pool *p = new Pool();
    return *p;
}

bool ShouldFailLocked(ULONG tag)
{
    Pool &p = P();
    ++p.allocations;
    if (p.failAfter && p.allocations == p.failAfter)
    {
        p.failAfter = 0;
        return true;
    }
    if (p.failTagCount != 0 && tag == p.failTag)
    {
        if (p.failTagCount > 0)
            --p.failTagCount;
        return true;
    }
    return false;
}
} // namespace

void *PoolAllocate(bool paged, SIZE_T size, ULONG tag, bool zero, const char *file, int line)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        verifier::Fail(verifier::Fault::PoolHighIrql,
                       Sprintf("allocation at IRQL %d at %s", irql, Site(file, line).c_str()));
    else if (paged && irql > APC_LEVEL)
        verifier::Fail(verifier::Fault::PagedPoolHighIrql, Sprintf("paged allocation (tag %s) at IRQL %d at %s",
                                                                   verifier::TagText(tag).c_str(), irql,
                                                                   Site(file, line).c_str()));
    if (size == 0)
        size = 1;
    {
        std::lock_guard<std::mutex> g(P().m);
        if (ShouldFailLocked(tag))
            return nullptr;
    }
    if (size > (size_t)1 << 40)
        return nullptr;
    void *p;
    Block b{size, tag, paged, false, 0, file, line, 0};
    if (size >= kPage)
    {
        size_t bytes = (size + kPage - 1) & ~(kPage - 1);
        void *m = mmap(nullptr, bytes + kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        mprotect(static_cast<char *>(m) + bytes, kPage, PROT_NONE);
        p = m;
        b.mapped = true;
        b.mapBytes = bytes;
    }
    else
    {
        p = aligned_alloc(16, (size + 15) & ~(size_t)15);
        if (!p)
            return nullptr;
    }
    memset(p, zero ? 0 : kPoison, size);
    std::lock_guard<std::mutex> g(P().m);
    b.serial = P().allocations;
    P().blocks[p] = b;
    return p;
}

void PoolFree(void *p, const ULONG *expectedTag, const char *file, int line)
{
    if (!p)
    {
        verifier::Fail(verifier::Fault::UnknownFree, "ExFreePool(NULL) at " + Site(file, line));
        return;
    }
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        verifier::Fail(verifier::Fault::PoolHighIrql,
                       Sprintf("free at IRQL %d at %s", irql, Site(file, line).c_str()));
    Block b;
    {
        std::lock_guard<std::mutex> g(P().m);
        auto it = P().blocks.find(p);
        if (it == P().blocks.end())
        {
            verifier::Fail(verifier::Fault::DoubleFree,
                           Sprintf("%p freed at %s is no live pool block (freed twice, or never allocated)", p,
                                   Site(file, line).c_str()));
            return;
        }
        b = it->second;
        if (b.paged && irql > APC_LEVEL)
            verifier::Fail(verifier::Fault::PagedPoolHighIrql,
                           Sprintf("paged block (tag %s) freed at IRQL %d at %s",
                                   verifier::TagText(b.tag).c_str(), irql, Site(file, line).c_str()));
        if (expectedTag && *expectedTag != b.tag)
            verifier::Fail(verifier::Fault::BadTag, Sprintf("block of tag %s freed as tag %s at %s",
                                                            verifier::TagText(b.tag).c_str(),
                                                            verifier::TagText(*expectedTag).c_str(),
                                                            Site(file, line).c_str()));
        P().blocks.erase(it);
    }
    CheckFreedRange(p, b.size, Site(file, line));
    if (b.mapped)
        munmap(p, b.mapBytes + kPage);
    else
    {
        memset(p, 0xDF, b.size);
        free(p);
    }
}

bool PoolPageRange(const void *p, void **pageStart, size_t *pageBytes)
{
    std::lock_guard<std::mutex> g(P().m);
    for (auto &kv : P().blocks)
    {
        const Block &b = kv.second;
        auto base = static_cast<char *>(kv.first);
        if (b.mapped && p >= base && p < base + b.mapBytes)
        {
            *pageStart = base;
            *pageBytes = b.mapBytes;
            return true;
        }
    }
    return false;
}

void OnRunningIrql(KIRQL irql)
{
    (void)irql; // pageable memory is not guarded yet
}

} // namespace standin::detail

using namespace standin::detail;

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag, const char *file, int line)
{
    bool paged = (poolType & 1) != 0;
    return PoolAllocate(paged, numberOfBytes, tag, false, file, line);
}

PVOID ExAllocatePoolZero(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag, const char *file, int line)
{
    bool paged = (poolType & 1) != 0;
    return PoolAllocate(paged, numberOfBytes, tag, true, file, line);
}

PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T numberOfBytes, ULONG tag, const char *file, int line)
{
    bool paged = (flags & POOL_FLAG_PAGED) != 0;
    bool zero = (flags & POOL_FLAG_UNINITIALIZED) == 0;
    return PoolAllocate(paged, numberOfBytes, tag, zero, file, line);
}

void ExFreePool(PVOID p, const char *file, int line)
{
    PoolFree(p, nullptr, file, line);
}

void ExFreePoolWithTag(PVOID p, ULONG tag, const char *file, int line)
{
    PoolFree(p, &tag, file, line);
}

namespace standin::verifier
{
std::string TagText(ULONG tag)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
    {
        unsigned char c = (unsigned char)(tag >> (8 * i));
        if (c == 0)
            s += "\\0";
        else if (c < 32 || c > 126)
            s += '.';
        else
            s += (char)c;
    }
    return s;
}

std::vector<PoolBlock> LiveBlocks()
{
    std::lock_guard<std::mutex> g(P().m);
    std::vector<std::pair<uint64_t, PoolBlock>> v;
    for (auto &kv : P().blocks)
        v.push_back({kv.second.serial, {kv.first, kv.second.size, kv.second.tag, kv.second.paged,
                                        Site(kv.second.file, kv.second.line)}});
    std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.first < b.first; });
    std::vector<PoolBlock> out;
    for (auto &e : v)
        out.push_back(e.second);
    return out;
}

size_t LiveBlockCount(ULONG tag)
{
    std::lock_guard<std::mutex> g(P().m);
    size_t n = 0;
    for (auto &kv : P().blocks)
        if (kv.second.tag == tag)
            ++n;
    return n;
}

size_t LiveBlockCount()
{
    std::lock_guard<std::mutex> g(P().m);
    return P().blocks.size();
}

size_t CheckPoolEmpty(const std::string &when)
{
    auto blocks = LiveBlocks();
    for (auto &b : blocks)
        Fail(Fault::PoolLeak, Sprintf("%s: block %p of %zu bytes, tag %s, allocated at %s", when.c_str(), b.address,
                                      b.size, TagText(b.tag).c_str(), b.site.c_str()));
    return blocks.size();
}

uint64_t AllocationCount()
{
    std::lock_guard<std::mutex> g(P().m);
    return P().allocations;
}

void FailAllocationAfter(uint64_t n)
{
    std::lock_guard<std::mutex> g(P().m);
    P().failAfter = n ? P().allocations + n : 0;
}

void FailAllocationsWithTag(ULONG tag, int count)
{
    std::lock_guard<std::mutex> g(P().m);
    P().failTag = tag;
    P().failTagCount = count;
}

void ClearInjections()
{
    std::lock_guard<std::mutex> g(P().m);
    P().failAfter = 0;
    P().failTagCount = 0;
}
} // namespace standin::verifier
