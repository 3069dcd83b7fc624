// Contexts as fibers: each platform thread has a stack of its own and its
// registers are saved and restored on the one OS thread that runs the
// simulation, so that handing the processor from one context to another is
// a function call, not a wake-up of another OS thread (which the host may
// have put on another core). The sanitizer is told of every switch of stack.
// On x86-64 the switch saves the callee-saved registers and the
// floating-point control words on the stack it leaves (a function call's
// worth of state); elsewhere it is the C library's swapcontext.
//
// The leak checker scans the stack of the context that runs as the OS
// thread's stack. A context switched away keeps its stack from its saved
// stack pointer up as a root region, so that what only its frames point to
// stays reachable; below that pointer lie dead frames, which must not keep
// a leaked block alive. A stack is cleared when its fiber ends, before a new
// fiber takes it.
#include "internal.h"

#include <sys/mman.h>
#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Present in the sanitizer builds (AddressSanitizer and LeakSanitizer).
extern "C" void __sanitizer_start_switch_fiber(void **fakeStackSave, const void *bottom, size_t size)
    __attribute__((weak));
extern "C" void __sanitizer_finish_switch_fiber(void *fakeStackSave, const void **bottomOld, size_t *sizeOld)
    __attribute__((weak));
extern "C" void __asan_unpoison_memory_region(const volatile void *addr, size_t size) __attribute__((weak));
extern "C" void __lsan_register_root_region(const void *p, size_t size) __attribute__((weak));
extern "C" void __lsan_unregister_root_region(const void *p, size_t size) __attribute__((weak));

#if defined(__x86_64__)
// uac_fiber_switch(save, to): pushes the callee-saved registers and the
// control words, stores the stack pointer in *save, takes `to` as the stack
// pointer and pops the same from it. A new fiber's stack holds such a frame
// that returns into uac_fiber_start, which calls r13(r12) and never returns.
extern "C" void uac_fiber_switch(void **save, void *to);
extern "C" void uac_fiber_start();
namespace
{
// What SwitchTo and ExitTo call: uac_fiber_switch, or a test's probe around it.
standin::FiberSwitch g_switch = uac_fiber_switch;
} // namespace
asm(R"(
    .text
    .globl uac_fiber_switch
    .type uac_fiber_switch, @function
uac_fiber_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $16, %rsp
    stmxcsr 8(%rsp)
    fnstcw (%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    fldcw (%rsp)
    ldmxcsr 8(%rsp)
    addq $16, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size uac_fiber_switch, .-uac_fiber_switch

    .globl uac_fiber_start
    .type uac_fiber_start, @function
uac_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size uac_fiber_start, .-uac_fiber_start
)");
#endif

namespace standin::detail
{
struct Fiber::Regs
{
#if defined(__x86_64__)
    void *sp = nullptr;
#else
    ucontext_t uc;
#endif
};

namespace
{
// A thread of the platform gets the stack an OS thread gets by default.
constexpr size_t kStackBytes = 8u << 20;
constexpr size_t kGuardBytes = 64u << 10;

// Stacks of ended fibers, kept for the next ones (a test starts and ends
// threads by the hundred). Used by the OS thread that runs the fibers only.
std::vector<char *> g_freeStacks;

// The context that is switching away (null when it has ended), so that the
// one that resumes can learn the bounds of its stack (the OS thread's own
// stack is not known until the first switch away from it) and keep its live
// frames as roots for the leak checker. Set and taken in one switch: the
// switch's own state, not a context's.
thread_local Fiber *tlsSwitchingFrom = nullptr;

char *TakeStack()
{
    if (!g_freeStacks.empty())
    {
        char *base = g_freeStacks.back();
        g_freeStacks.pop_back();
        return base;
    }
    void *p = mmap(nullptr, kGuardBytes + kStackBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED)
    {
        fprintf(stderr, "stand-in: cannot map a thread's stack\n");
        abort();
    }
    // A stack that overflows faults on its guard instead of writing below.
    mprotect(p, kGuardBytes, PROT_NONE);
    return static_cast<char *>(p) + kGuardBytes;
}

void GiveStack(char *base)
{
    // The frames of the ended fiber never returned: their poisoned red
    // zones would be seen by the next fiber on this stack.
    if (__asan_unpoison_memory_region)
        __asan_unpoison_memory_region(base, kStackBytes);
    // Nor may their pointers outlive them: the next fiber's frames would
    // hold them where it has not written yet, and the leak checker would
    // take them as live. The pages come back zeroed at the next touch.
    madvise(base, kStackBytes, MADV_DONTNEED);
    g_freeStacks.push_back(base);
}

#if !defined(__x86_64__)
// An address below every frame of the caller's.
__attribute__((noinline)) const void *StackMark()
{
    return __builtin_frame_address(0);
}
#endif

// The stack pointer a context switched away resumes with: what is live of
// its stack lies from there to the top.
const void *SavedStackPointer(const Fiber *f)
{
#if defined(__x86_64__)
    return f->m_Regs ? f->m_Regs->sp : nullptr;
#else
    return f->m_SavedSp;
#endif
}

// The leak checker's view of a context switched away: its stack from the
// saved stack pointer up. Known once the stack's bounds are known (at once
// for a fiber; at the first switch away for the OS thread's own stack, and
// only in the sanitizer builds).
void KeepRoots(Fiber *f)
{
    auto *bottom = static_cast<const char *>(f->m_Bottom);
    auto *sp = static_cast<const char *>(SavedStackPointer(f));
    if (!__lsan_register_root_region || !bottom || !sp)
        return;
    if (sp < bottom || sp >= bottom + f->m_Size)
        return;
    f->m_Root = sp;
    f->m_RootSize = (size_t)(bottom + f->m_Size - sp);
    __lsan_register_root_region(f->m_Root, f->m_RootSize);
}

// The context runs again: its stack is the OS thread's to the leak checker.
void DropRoots(Fiber *f)
{
    if (!f->m_RootSize)
        return;
    __lsan_unregister_root_region(f->m_Root, f->m_RootSize);
    f->m_Root = nullptr;
    f->m_RootSize = 0;
}

void StartSwitch(Fiber *from, const Fiber *to, bool fromEnds)
{
    tlsSwitchingFrom = fromEnds ? nullptr : from;
    if (__sanitizer_start_switch_fiber)
        __sanitizer_start_switch_fiber(fromEnds ? nullptr : &from->m_FakeStack, to->m_Bottom, to->m_Size);
}

// In the context that now runs: completes the sanitizer's switch, notes the
// bounds of the stack that was left and keeps its live part for the leak
// checker.
void FinishSwitch(Fiber *self)
{
    DropRoots(self);
    const void *bottom = nullptr;
    size_t size = 0;
    if (__sanitizer_finish_switch_fiber)
        __sanitizer_finish_switch_fiber(self->m_FakeStack, &bottom, &size);
    Fiber *from = tlsSwitchingFrom;
    tlsSwitchingFrom = nullptr;
    if (!from)
        return;
    if (!from->m_Stack && !from->m_Bottom)
    {
        from->m_Bottom = bottom;
        from->m_Size = size;
    }
    KeepRoots(from);
}
} // namespace

Fiber::Fiber() = default;

Fiber::~Fiber()
{
    DropRoots(this);
    if (m_Stack)
        GiveStack(m_Stack);
    delete m_Regs;
}

void Fiber::Entry(Fiber *self)
{
    FinishSwitch(self);
    self->m_Entry(self->m_Arg);
    fprintf(stderr, "stand-in: a fiber's routine returned\n");
    abort();
}

void Fiber::Create(void (*entry)(void *), void *arg)
{
    m_Entry = entry;
    m_Arg = arg;
    m_Stack = TakeStack();
    m_Bottom = m_Stack;
    m_Size = kStackBytes;
    m_Regs = new Regs();
#if defined(__x86_64__)
    // The frame uac_fiber_switch pops, below the top of the stack: control
    // words, r15, r14, r13 (the routine), r12 (its argument), rbx, rbp (0:
    // the end of the frame chain), the return into uac_fiber_start; the
    // routine is entered with the stack aligned as after a call.
    auto **frame = reinterpret_cast<void **>(m_Stack + kStackBytes - 88);
    uint16_t fpuControl;
    asm volatile("fnstcw %0" : "=m"(fpuControl));
    uint32_t mxcsr = __builtin_ia32_stmxcsr();
    std::memset(frame, 0, 88);
    std::memcpy(&frame[0], &fpuControl, sizeof fpuControl);
    std::memcpy(&frame[1], &mxcsr, sizeof mxcsr);
    frame[4] = reinterpret_cast<void *>(&Fiber::Entry);
    frame[5] = this;
    frame[8] = reinterpret_cast<void *>(&uac_fiber_start);
    m_Regs->sp = frame;
#else
    getcontext(&m_Regs->uc);
    m_Regs->uc.uc_stack.ss_sp = m_Stack;
    m_Regs->uc.uc_stack.ss_size = kStackBytes;
    m_Regs->uc.uc_link = nullptr;
    auto p = reinterpret_cast<uintptr_t>(this);
    makecontext(
        &m_Regs->uc,
        reinterpret_cast<void (*)()>(+[](unsigned hi, unsigned lo) {
            Fiber::Entry(reinterpret_cast<Fiber *>(((uintptr_t)hi << 32) | lo));
        }),
        2, (unsigned)(p >> 32), (unsigned)(p & 0xffffffffu));
#endif
}

void Fiber::SwitchTo(Fiber &to)
{
    if (!m_Regs)
        m_Regs = new Regs();
    StartSwitch(this, &to, false);
#if defined(__x86_64__)
    g_switch(&m_Regs->sp, to.m_Regs->sp);
#else
    // The registers go to the record, off the stack: what lies below the
    // frame of a call from here is not this context's.
    m_SavedSp = StackMark();
    swapcontext(&m_Regs->uc, &to.m_Regs->uc);
#endif
    FinishSwitch(this);
}

void Fiber::ExitTo(Fiber &to)
{
    StartSwitch(this, &to, true);
#if defined(__x86_64__)
    void *discard;
    g_switch(&discard, to.m_Regs->sp);
#else
    setcontext(&to.m_Regs->uc);
#endif
    fprintf(stderr, "stand-in: a fiber's last switch returned\n");
    abort();
}

} // namespace standin::detail

#if defined(__x86_64__)
standin::FiberSwitch standin::SetFiberSwitch(FiberSwitch routine)
{
    FiberSwitch previous = g_switch;
    g_switch = routine ? routine : uac_fiber_switch;
    return previous;
}
#endif
