// Pool: tagged blocks tracked by the verifier. Small non-paged blocks come
// from the C heap (so AddressSanitizer sees their bounds); non-paged blocks of
// a page or more are shared page-backed mappings followed by a guard page, so
// that they can be mapped into a user view and overruns past the last page
// fault at once. Paged blocks take whole pages of one reserved, shared arena:
// one mprotect makes all pageable memory inaccessible while the running
// context is at DISPATCH_LEVEL or above (Check::PageablePool), and a touch is
// reported by the fault handler with the IRQL and the block's tag. The slack
// after a paged block is poisoned for AddressSanitizer.
#include "internal.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#define UAC_ASAN 1
#else
#define ASAN_POISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#endif

namespace standin::detail
{
namespace
{
constexpr size_t kPage = 4096;
constexpr unsigned char kPoison = 0xDB;
constexpr unsigned char kFreedPattern = 0xDF;
constexpr size_t kArenaBytes = (size_t)1 << 30; // address space reserved for paged pool
constexpr size_t kArenaPages = kArenaBytes / kPage;
constexpr size_t kFreedRemembered = (size_t)1 << 16; // freed addresses kept to tell a double free
constexpr size_t kQuarantinePages = 16;              // freed paged pool kept out of reuse for a while

enum class Backing : UCHAR
{
    Heap,    // the C heap
    Mapping, // a mapping of its own with a guard page
    Arena,   // pages of the paged arena
};

struct Block
{
    size_t size;
    ULONG tag;
    bool paged;
    Backing backing;
    size_t mapBytes; // pages of data (Mapping, Arena)
    const char *file;
    int line;
    uint64_t serial;
};

// Each arena page: free, part of a run of whole pages that holds one block,
// or a slab page cut into equal slots for small blocks of one size class.
struct PageInfo
{
    uint32_t first; // first page of the run (a slab page: itself)
    uint32_t count; // pages of the run; 0 on a free page
    uint32_t slot;  // slot bytes on a slab page, 0 for a run
    uint32_t used;  // slots taken on a slab page
    uint64_t taken[2];
};

// Slab slot sizes: a block takes the smallest slot that holds it and a
// 16-byte red zone; larger blocks take whole pages.
constexpr uint32_t kSlots[] = {32, 64, 128, 256, 512, 1024, 2048};
constexpr int kSlotClasses = sizeof kSlots / sizeof kSlots[0];
constexpr size_t kRedZone = 16;

struct Pool
{
    std::mutex m;
    std::unordered_map<void *, Block> blocks;
    std::unordered_set<void *> freed; // recently freed addresses
    std::deque<void *> freedOrder;
    uint64_t allocations = 0; // those the injections count
    uint64_t serials = 0;     // every allocation, in order
    uint64_t failAfter = 0; // the allocation number that fails, 0 for none
    ULONG spareTag = 0;     // an allocation of this tag at that number succeeds
    ULONG failTag = 0;
    int failTagCount = 0;

    // The paged arena.
    char *arena = nullptr;
    PageInfo *pages = nullptr;
    PageRuns runs;
    std::set<size_t> partial[kSlotClasses]; // slab pages with a free slot
    std::atomic<size_t> usedEnd{0};         // pages below which every page in use lies
    std::atomic<size_t> livePaged{0};
    size_t rootBytes = 0; // registered with the leak checker
};

Pool &P()
{
    static Pool *p = new Pool();
    return *p;
}

// The guard over pageable memory. The running context alone changes it (the
// scheduler tells each IRQL change); the fault handler reads it lock-free.
struct Guard
{
    std::mutex m;
    std::atomic<bool> on{false};
    std::atomic<bool> closed{false}; // the arena's used pages are inaccessible
    std::atomic<bool> holes{false};  // the handler opened blocks since the arena was closed
    std::atomic<KIRQL> irql{PASSIVE_LEVEL};
    size_t closedBytes = 0;
    bool installed = false;
    struct sigaction previous;
    // Blocks reported since the arena was last opened (first pages).
    static constexpr int kReportedMax = 64;
    uint32_t reported[kReportedMax];
    std::atomic<int> reportedCount{0};
};

Guard &G()
{
    static Guard *g = new Guard();
    return *g;
}

struct Checks
{
    std::atomic<bool> freedWhileMapped{true};
    std::atomic<bool> viewPlacement{true};
    // What a block not asked for zeroed holds at allocation, and what the I/O
    // manager leaves in a system buffer beyond the caller's input.
    std::atomic<int> poolFill{kPoison};
    std::atomic<int> systemBufferFill{0};
};

Checks &C()
{
    static Checks *c = new Checks();
    return *c;
}

bool WantClosed(const Guard &g)
{
    return g.on && g.irql >= DISPATCH_LEVEL && P().livePaged > 0;
}

void CloseArenaLocked(Guard &g)
{
    size_t bytes = P().usedEnd * kPage;
    if (bytes && mprotect(P().arena, bytes, PROT_NONE) == 0)
    {
        g.closedBytes = bytes;
        g.closed = true;
        g.holes = false;
    }
}

void OpenArenaLocked(Guard &g)
{
    mprotect(P().arena, g.closedBytes, PROT_READ | PROT_WRITE);
    g.closed = false;
    g.holes = false;
    g.reportedCount = 0;
}

// Closes the arena when the running context reaches DISPATCH_LEVEL. Below it
// the arena opens at the context's first touch of paged pool (a fault the
// handler answers silently), so that the many short stays at DISPATCH_LEVEL
// with no paged access between them cost no system call each.
void ApplyGuardLocked(Guard &g)
{
    bool want = WantClosed(g);
    if (want && (!g.closed || g.holes || P().usedEnd * kPage > g.closedBytes))
        CloseArenaLocked(g);
    else if (!want && g.closed && !g.on)
        OpenArenaLocked(g);
}

// Platform code that must touch paged blocks whatever the IRQL (filling a
// block allocated at the wrong IRQL, say) opens the arena for that time.
class PlatformAccess
{
  public:
    PlatformAccess()
    {
        if (!G().closed)
            return;
        std::lock_guard<std::mutex> l(G().m);
        if (G().closed)
        {
            OpenArenaLocked(G());
            m_Reclose = true;
        }
    }
    ~PlatformAccess()
    {
        if (!m_Reclose)
            return;
        std::lock_guard<std::mutex> l(G().m);
        ApplyGuardLocked(G());
    }

  private:
    bool m_Reclose = false;
};

// --- the fault handler ------------------------------------------------------

void *FaultPc(void *context)
{
#if defined(__x86_64__)
    return reinterpret_cast<void *>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
    return nullptr;
#endif
}

std::string CodeAt(void *pc)
{
    if (!pc)
        return std::string();
#if defined(UAC_ASAN)
    char text[512];
    __sanitizer_symbolize_pc(pc, "%F %L", text, sizeof text);
    return Sprintf(" at %p %s", pc, text);
#else
    return Sprintf(" at %p", pc);
#endif
}

bool FirstReport(Guard &g, uint32_t first)
{
    int n = g.reportedCount;
    for (int i = 0; i < n; ++i)
        if (g.reported[i] == first)
            return false;
    if (n < Guard::kReportedMax)
    {
        g.reported[n] = first;
        g.reportedCount = n + 1;
    }
    return true;
}

// A touch of the closed arena: opens the pages touched (so that the access
// completes and the run goes on) and reports it once per block while closed.
bool HandleArenaFault(void *address, void *pc)
{
    Pool &p = P();
    Guard &g = G();
    auto *a = static_cast<char *>(address);
    if (!p.arena || a < p.arena || a >= p.arena + kArenaBytes || !g.closed)
        return false;
    if (g.irql < DISPATCH_LEVEL)
    {
        std::lock_guard<std::mutex> l(g.m);
        if (g.closed)
            OpenArenaLocked(g);
        return true;
    }
    size_t page = (size_t)(a - p.arena) / kPage;
    PageInfo pi = p.pages[page];
    size_t first = pi.count ? pi.first : page;
    size_t count = pi.count ? pi.count : 1;
    if (mprotect(p.arena + first * kPage, count * kPage, PROT_READ | PROT_WRITE) != 0)
        return false;
    g.holes = true;
    // The block: a whole run, or the slot of a slab page.
    char *start = p.arena + first * kPage;
    if (pi.slot)
        start += (size_t)(a - start) / pi.slot * pi.slot;
    if (!FirstReport(g, (uint32_t)(start - p.arena)))
        return true;
    Block b{};
    bool known = false;
    {
        // The running context holds no pool lock while it touches a block.
        std::unique_lock<std::mutex> l(p.m, std::try_to_lock);
        if (l.owns_lock())
        {
            auto it = p.blocks.find(start);
            if (it != p.blocks.end())
            {
                b = it->second;
                known = true;
            }
        }
    }
    std::string who = CurrentThreadName();
    if (known)
        verifier::Fail(verifier::Fault::PageableMemoryHighIrql,
                       Sprintf("paged block of tag %s (%zu bytes, allocated at %s) touched at offset %zu at IRQL %d "
                               "by \"%s\"%s",
                               verifier::TagText(b.tag).c_str(), b.size, Site(b.file, b.line).c_str(),
                               (size_t)(a - start), (int)g.irql.load(), who.c_str(), CodeAt(pc).c_str()));
    else
        verifier::Fail(verifier::Fault::PageableMemoryHighIrql,
                       Sprintf("paged pool at %p (no live block) touched at IRQL %d by \"%s\"%s", address,
                               (int)g.irql.load(), who.c_str(), CodeAt(pc).c_str()));
    return true;
}

void ChainSegv(int sig, siginfo_t *info, void *context)
{
    const struct sigaction &prev = G().previous;
    if (prev.sa_flags & SA_SIGINFO)
    {
        if (prev.sa_sigaction)
        {
            prev.sa_sigaction(sig, info, context);
            return;
        }
    }
    else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN)
    {
        prev.sa_handler(sig);
        return;
    }
    // The default action: the access faults again and ends the process.
    signal(sig, SIG_DFL);
}

void OnSegv(int sig, siginfo_t *info, void *context)
{
    int saved = errno;
    bool handled = HandleArenaFault(info->si_addr, FaultPc(context));
    errno = saved;
    if (!handled)
        ChainSegv(sig, info, context);
}

// Installed once, when the guard is first switched on; faults that are not
// the arena's go to the handler that was there before (AddressSanitizer's,
// which lets a program install its own with handle_segv=1, its default).
// False when the handler could not be installed (handle_segv=2): the guard
// then stays off.
bool InstallHandlerLocked(Guard &g)
{
    if (g.installed)
        return true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnSegv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    struct sigaction now;
    if (sigaction(SIGSEGV, &sa, &g.previous) != 0 || sigaction(SIGSEGV, nullptr, &now) != 0 ||
        now.sa_sigaction != OnSegv)
    {
        static bool told = false;
        if (!told)
            fprintf(stderr, "stand-in: the paged pool guard needs its own SIGSEGV handler (with AddressSanitizer, "
                            "handle_segv=1); it stays off\n");
        told = true;
        return false;
    }
    g.installed = true;
    // The leak checker reads paged blocks at exit.
    atexit([] {
        std::lock_guard<std::mutex> l(G().m);
        if (G().closed)
            OpenArenaLocked(G());
    });
    return true;
}

// --- allocation ---------------------------------------------------------------

// Depth of InjectionExempt scopes of the context that runs on this OS
// thread (a fiber's goes with it at a switch: sched.cpp).
thread_local int tlsInjectionExempt = 0;

bool ShouldFailLocked(ULONG tag)
{
    if (tlsInjectionExempt)
        return false;
    Pool &p = P();
    ++p.allocations;
    if (p.failAfter && p.allocations == p.failAfter)
    {
        p.failAfter = 0;
        return !(p.spareTag && tag == p.spareTag);
    }
    if (p.failTagCount != 0 && tag == p.failTag)
    {
        if (p.failTagCount > 0)
            --p.failTagCount;
        return true;
    }
    return false;
}

bool InitArenaLocked(Pool &p)
{
    if (p.arena)
        return true;
    void *a = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (a == MAP_FAILED)
        return false;
    void *info = mmap(nullptr, kArenaPages * sizeof(PageInfo), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (info == MAP_FAILED)
    {
        munmap(a, kArenaBytes);
        return false;
    }
    p.arena = static_cast<char *>(a);
    p.pages = static_cast<PageInfo *>(info);
    p.runs.Reset(kArenaPages, kQuarantinePages);
    return true;
}

void NoteArenaUseLocked(Pool &p)
{
    size_t end = p.runs.End();
#if defined(UAC_ASAN)
    // Pointers held in paged blocks keep what they point to alive.
    if (end * kPage > p.rootBytes)
    {
        if (p.rootBytes)
            __lsan_unregister_root_region(p.arena, p.rootBytes);
        p.rootBytes = end * kPage;
        __lsan_register_root_region(p.arena, p.rootBytes);
    }
#endif
    p.usedEnd = end;
}

int SlotClass(size_t size)
{
    for (int c = 0; c < kSlotClasses; ++c)
        if (size + kRedZone <= kSlots[c])
            return c;
    return -1;
}

// A paged block: a slot of a slab page, or whole pages. nullptr when the
// arena is full. `span` answers the bytes the block's slot or run covers.
void *TakeArenaLocked(Pool &p, size_t size, size_t *span)
{
    if (!InitArenaLocked(p))
        return nullptr;
    int c = SlotClass(size);
    if (c < 0)
    {
        size_t count = (size + kPage - 1) / kPage;
        size_t first;
        if (!p.runs.Take(count, &first))
            return nullptr;
        for (size_t i = first; i < first + count; ++i)
            p.pages[i] = PageInfo{(uint32_t)first, (uint32_t)count, 0, 0, {0, 0}};
        NoteArenaUseLocked(p);
        ++p.livePaged;
        *span = count * kPage;
        return p.arena + first * kPage;
    }
    uint32_t slot = kSlots[c];
    size_t page;
    if (p.partial[c].empty())
    {
        if (!p.runs.Take(1, &page))
            return nullptr;
        p.pages[page] = PageInfo{(uint32_t)page, 1, slot, 0, {0, 0}};
        p.partial[c].insert(page);
        NoteArenaUseLocked(p);
        ASAN_POISON_MEMORY_REGION(p.arena + page * kPage, kPage);
    }
    else
        page = *p.partial[c].begin();
    PageInfo &pi = p.pages[page];
    uint32_t slots = (uint32_t)(kPage / slot);
    uint32_t i = 0;
    while (pi.taken[i / 64] & (1ull << (i % 64)))
        ++i;
    pi.taken[i / 64] |= 1ull << (i % 64);
    if (++pi.used == slots)
        p.partial[c].erase(page);
    ++p.livePaged;
    *span = slot;
    return p.arena + page * kPage + (size_t)i * slot;
}

// Gives a paged block's slot or pages back; pages a user view still shows
// stay out of reuse, so that the view shows nothing else.
void GiveArenaLocked(Pool &p, void *block, size_t span, bool viewed)
{
    size_t page = (size_t)(static_cast<char *>(block) - p.arena) / kPage;
    PageInfo &pi = p.pages[page];
    --p.livePaged;
    if (viewed)
        return;
    if (!pi.slot)
    {
        size_t count = span / kPage;
        for (size_t i = page; i < page + count; ++i)
            p.pages[i] = PageInfo{};
        p.runs.Give(page, count);
        NoteArenaUseLocked(p);
        return;
    }
    int c = SlotClass(pi.slot - kRedZone);
    uint32_t i = (uint32_t)((size_t)(static_cast<char *>(block) - (p.arena + page * kPage)) / pi.slot);
    pi.taken[i / 64] &= ~(1ull << (i % 64));
    if (--pi.used == 0)
    {
        p.partial[c].erase(page);
        pi = PageInfo{};
        p.runs.Give(page, 1);
        NoteArenaUseLocked(p);
    }
    else
        p.partial[c].insert(page);
}

void RememberFreedLocked(Pool &p, void *ptr)
{
    p.freed.insert(ptr);
    p.freedOrder.push_back(ptr);
    if (p.freedOrder.size() > kFreedRemembered)
    {
        p.freed.erase(p.freedOrder.front());
        p.freedOrder.pop_front();
    }
}
} // namespace

int &InjectionExemptDepth()
{
    return tlsInjectionExempt;
}

// --- page runs ----------------------------------------------------------------

void PageRuns::Reset(size_t pages, size_t quarantine)
{
    m_Free.clear();
    m_Free[0] = pages;
    m_Waiting.clear();
    m_WaitingPages = 0;
    m_Quarantine = quarantine;
    m_Pages = pages;
}

size_t PageRuns::End() const
{
    if (m_Free.empty())
        return m_Pages;
    auto last = std::prev(m_Free.end());
    return last->first + last->second == m_Pages ? last->first : m_Pages;
}

bool PageRuns::Take(size_t count, size_t *first)
{
    for (int pass = 0; pass < 2; ++pass)
    {
        for (auto it = m_Free.begin(); it != m_Free.end(); ++it)
        {
            if (it->second < count)
                continue;
            *first = it->first;
            size_t rest = it->second - count;
            m_Free.erase(it);
            if (rest)
                m_Free[*first + count] = rest;
            return true;
        }
        // Full: the quarantine gives its pages back early.
        for (auto &w : m_Waiting)
            Release(w.first, w.second);
        m_Waiting.clear();
        m_WaitingPages = 0;
    }
    return false;
}

void PageRuns::Give(size_t first, size_t count)
{
    m_Waiting.push_back({first, count});
    m_WaitingPages += count;
    size_t n = 0;
    while (m_WaitingPages > m_Quarantine && n < m_Waiting.size())
    {
        Release(m_Waiting[n].first, m_Waiting[n].second);
        m_WaitingPages -= m_Waiting[n].second;
        ++n;
    }
    m_Waiting.erase(m_Waiting.begin(), m_Waiting.begin() + n);
}

void PageRuns::Release(size_t first, size_t count)
{
    auto next = m_Free.lower_bound(first);
    if (next != m_Free.end() && next->first == first + count)
    {
        count += next->second;
        next = m_Free.erase(next);
    }
    if (next != m_Free.begin())
    {
        auto prev = std::prev(next);
        if (prev->first + prev->second == first)
        {
            prev->second += count;
            return;
        }
    }
    m_Free[first] = count;
}

void *PoolAllocate(bool paged, SIZE_T size, ULONG tag, bool zero, const char *file, int line)
{
    PreemptionPoint();
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        verifier::Fail(verifier::Fault::PoolHighIrql,
                       Sprintf("allocation at IRQL %d at %s", irql, Site(file, line).c_str()));
    else if (paged && irql > APC_LEVEL)
        verifier::Fail(verifier::Fault::PagedPoolHighIrql,
                       Sprintf("paged allocation (tag %s) at IRQL %d at %s", verifier::TagText(tag).c_str(), irql,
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
    Block b{size, tag, paged, Backing::Heap, 0, file, line, 0};
    if (paged)
    {
        {
            std::lock_guard<std::mutex> g(P().m);
            p = TakeArenaLocked(P(), size, &b.mapBytes);
        }
        if (!p)
            return nullptr;
        b.backing = Backing::Arena;
        ASAN_UNPOISON_MEMORY_REGION(p, size);
        ASAN_POISON_MEMORY_REGION(static_cast<char *>(p) + size, b.mapBytes - size);
    }
    else if (size >= kPage)
    {
        size_t bytes = (size + kPage - 1) & ~(kPage - 1);
        void *m = mmap(nullptr, bytes + kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        mprotect(static_cast<char *>(m) + bytes, kPage, PROT_NONE);
        p = m;
        b.backing = Backing::Mapping;
        b.mapBytes = bytes;
    }
    else
    {
        p = aligned_alloc(16, (size + 15) & ~(size_t)15);
        if (!p)
            return nullptr;
    }
    if (b.backing == Backing::Arena)
    {
        PlatformAccess access;
        memset(p, zero ? 0 : C().poolFill.load(), size);
    }
    else
        memset(p, zero ? 0 : C().poolFill.load(), size);
    std::lock_guard<std::mutex> g(P().m);
    b.serial = ++P().serials;
    P().blocks[p] = b;
    P().freed.erase(p);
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
        verifier::Fail(verifier::Fault::PoolHighIrql, Sprintf("free at IRQL %d at %s", irql, Site(file, line).c_str()));
    Block b;
    {
        std::lock_guard<std::mutex> g(P().m);
        auto it = P().blocks.find(p);
        if (it == P().blocks.end())
        {
            if (P().freed.count(p))
                verifier::Fail(
                    verifier::Fault::DoubleFree,
                    Sprintf("%p freed at %s is no live pool block: it was freed already", p, Site(file, line).c_str()));
            else
                verifier::Fail(verifier::Fault::UnknownFree,
                               Sprintf("%p freed at %s is no live pool block: no allocation answered it", p,
                                       Site(file, line).c_str()));
            return;
        }
        b = it->second;
        if (b.paged && irql > APC_LEVEL)
            verifier::Fail(verifier::Fault::PagedPoolHighIrql,
                           Sprintf("paged block (tag %s) freed at IRQL %d at %s", verifier::TagText(b.tag).c_str(),
                                   irql, Site(file, line).c_str()));
        if (expectedTag && *expectedTag != b.tag)
            verifier::Fail(verifier::Fault::BadTag,
                           Sprintf("block of tag %s freed as tag %s at %s", verifier::TagText(b.tag).c_str(),
                                   verifier::TagText(*expectedTag).c_str(), Site(file, line).c_str()));
        P().blocks.erase(it);
        RememberFreedLocked(P(), p);
    }
    CheckFreedRange(p, b.size, Site(file, line));
    // A user view keeps showing the pages of a block freed under it: they
    // stay out of reuse, so the view shows nothing else.
    bool viewed = false;
    if (b.backing != Backing::Heap)
    {
        std::string views = ViewsShowing(p, b.size);
        viewed = !views.empty();
        if (viewed && C().freedWhileMapped)
            verifier::Fail(verifier::Fault::FreedWhileMapped,
                           Sprintf("block of tag %s (%zu bytes, allocated at %s) freed at %s while %s",
                                   verifier::TagText(b.tag).c_str(), b.size, Site(b.file, b.line).c_str(),
                                   Site(file, line).c_str(), views.c_str()));
    }
    switch (b.backing)
    {
    case Backing::Heap:
        memset(p, kFreedPattern, b.size);
        free(p);
        break;
    case Backing::Mapping:
        munmap(p, b.mapBytes + kPage);
        break;
    case Backing::Arena: {
        {
            PlatformAccess access;
            memset(p, kFreedPattern, b.size);
        }
        ASAN_POISON_MEMORY_REGION(p, b.mapBytes);
        std::lock_guard<std::mutex> g(P().m);
        GiveArenaLocked(P(), p, b.mapBytes, viewed);
        break;
    }
    }
}

bool PoolPageRange(const void *p, void **pageStart, size_t *pageBytes, ULONG *tag)
{
    Pool &pool = P();
    std::lock_guard<std::mutex> g(pool.m);
    auto *a = static_cast<const char *>(p);
    if (pool.arena && a >= pool.arena && a < pool.arena + kArenaBytes)
    {
        const PageInfo &pi = pool.pages[(size_t)(a - pool.arena) / kPage];
        if (!pi.count)
            return false;
        char *start = pool.arena + (size_t)pi.first * kPage;
        char *block = pi.slot ? start + (size_t)(a - start) / pi.slot * pi.slot : start;
        auto it = pool.blocks.find(block);
        if (it == pool.blocks.end())
            return false;
        *pageStart = start;
        *pageBytes = (size_t)pi.count * kPage;
        *tag = it->second.tag;
        return true;
    }
    for (auto &kv : pool.blocks)
    {
        const Block &b = kv.second;
        auto base = static_cast<char *>(kv.first);
        if (b.backing == Backing::Mapping && a >= base && a < base + b.mapBytes)
        {
            *pageStart = base;
            *pageBytes = b.mapBytes;
            *tag = b.tag;
            return true;
        }
    }
    return false;
}

void OnRunningIrql(KIRQL irql)
{
    Guard &g = G();
    // Only the thread that holds the processor stores here, and handing the
    // processor over orders the stores: no fence is needed on this path,
    // which every switch of context and IRQL takes.
    g.irql.store(irql, std::memory_order_relaxed);
    if (!g.on.load(std::memory_order_relaxed) && !g.closed.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> l(g.m);
    ApplyGuardLocked(g);
}

void OpenPagedPool()
{
    Guard &g = G();
    if (!g.closed || g.irql >= DISPATCH_LEVEL)
        return;
    std::lock_guard<std::mutex> l(g.m);
    if (g.closed)
        OpenArenaLocked(g);
}

void ResetChecks()
{
    const char *env = getenv("UAC_GUARD_PAGEABLE");
    verifier::EnableCheck(verifier::Check::PageablePool, env && strcmp(env, "1") == 0);
    verifier::EnableCheck(verifier::Check::FreedWhileMapped, true);
    verifier::EnableCheck(verifier::Check::ViewPlacement, true);
    C().poolFill = kPoison;
    C().systemBufferFill = 0;
}

int SystemBufferFill()
{
    return C().systemBufferFill;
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

void FailAllocationAfter(uint64_t n, ULONG sparedTag)
{
    std::lock_guard<std::mutex> g(P().m);
    P().failAfter = n ? P().allocations + n : 0;
    P().spareTag = sparedTag;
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

InjectionExempt::InjectionExempt()
{
    ++standin::detail::tlsInjectionExempt;
}

InjectionExempt::~InjectionExempt()
{
    --standin::detail::tlsInjectionExempt;
}
} // namespace standin::verifier

namespace standin::verifier
{
void EnableCheck(Check check, bool on)
{
    using namespace standin::detail;
    switch (check)
    {
    case Check::PageablePool: {
        Guard &g = G();
        std::lock_guard<std::mutex> l(g.m);
        g.on = on && InstallHandlerLocked(g);
        ApplyGuardLocked(g);
        break;
    }
    case Check::FreedWhileMapped:
        C().freedWhileMapped = on;
        break;
    case Check::ViewPlacement:
        C().viewPlacement = on;
        break;
    }
}

void SetFillPattern(UCHAR pool, UCHAR systemBuffer)
{
    using namespace standin::detail;
    C().poolFill = pool;
    C().systemBufferFill = systemBuffer;
}

bool CheckEnabled(Check check)
{
    using namespace standin::detail;
    switch (check)
    {
    case Check::PageablePool:
        return G().on;
    case Check::FreedWhileMapped:
        return C().freedWhileMapped;
    case Check::ViewPlacement:
        return C().viewPlacement;
    }
    return false;
}
} // namespace standin::verifier
