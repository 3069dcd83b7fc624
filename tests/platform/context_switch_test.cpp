// What a context keeps when the processor passes to another: the registers a
// call preserves, the floating-point control words and the stack's alignment
// across the switch of stack between fibers; the sanitizer's knowledge of
// which stack runs; the stand-in's own values of each context (every one
// of them, the allocation injection's exemption among them), so that a seed
// gives the same run with fibers as with OS threads; and the leak checker's
// view of a context's stack, which holds what its live frames point to and
// nothing its dead frames left.
#include "child_run.h"
#include "support/verifier_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define UAC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UAC_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define UAC_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UAC_TEST_TSAN 1
#endif
#endif
#if defined(UAC_TEST_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

using standin::kMs;
using uactest::RunChild;
namespace verifier = standin::verifier;

namespace
{
class ContextSwitch : public uactest::Test
{
};

LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * (LONGLONG)kMs;
    return t;
}

void Wait(PKEVENT event)
{
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
}

// The lines of `output` that start with `prefix`.
std::vector<std::string> Lines(const std::string &output, const std::string &prefix)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size())
    {
        size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        if (output.compare(at, prefix.size(), prefix) == 0)
            lines.push_back(output.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}
} // namespace

// ---------------------------------------------------------------------------
// The switch of stack
// ---------------------------------------------------------------------------
#if defined(__x86_64__)
// A probe put around the stand-in's switch: it loads every callee-saved
// register and both control words with values of its own (new ones at each
// call, from a count, so that the context switched to holds others), calls
// the switch it replaced, and when its context resumes checks that each
// still holds its value and that the stack is aligned for a call, before and
// after. Mismatches are counted per register; the caller's registers and
// control words come back whatever happened. The values are live in the
// registers across the switch itself, with no compiled frame in between
// that could save and restore them on its own.
extern "C" void uac_test_switch_probe(void **save, void *to);
// The stack pointer at its entry: 8 past a multiple of 16 when the caller's
// stack is aligned as the ABI wants.
extern "C" uintptr_t uac_test_entry_sp();
extern "C" {
__attribute__((used)) standin::FiberSwitch uac_test_probe_inner = nullptr;
__attribute__((used)) uint64_t uac_test_probe_calls = 0;
// rbx, rbp, r12, r13, r14, r15, MXCSR, x87 control word, stack alignment.
__attribute__((used)) uint64_t uac_test_probe_faults[9] = {};
}
asm(R"(
    .text
    .globl uac_test_entry_sp
    .type uac_test_entry_sp, @function
uac_test_entry_sp:
    .cfi_startproc
    movq %rsp, %rax
    ret
    .cfi_endproc
    .size uac_test_entry_sp, .-uac_test_entry_sp

    .globl uac_test_switch_probe
    .type uac_test_switch_probe, @function
uac_test_switch_probe:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbp, 0
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbx, 0
    pushq %r12
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r12, 0
    pushq %r13
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r13, 0
    pushq %r14
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r14, 0
    pushq %r15
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r15, 0
    # 0: the caller's MXCSR, 4: its x87 control word, 8: this call's count,
    # 16: the MXCSR loaded, 20: the control word loaded, 24: what was read back
    subq $40, %rsp
    .cfi_adjust_cfa_offset 40
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movl $1, %eax
    lock xaddq %rax, uac_test_probe_calls(%rip)
    movq %rax, 8(%rsp)
    # MXCSR: every exception masked; rounding from bits 0-1 of the count,
    # flush-to-zero from bit 2.
    movl %eax, %ecx
    andl $3, %ecx
    shll $13, %ecx
    orl $0x1F80, %ecx
    movl %eax, %edx
    andl $4, %edx
    shll $13, %edx
    orl %edx, %ecx
    movl %ecx, 16(%rsp)
    # x87: every exception masked; rounding from bits 0-1 of the count plus
    # one, precision 53 or 64 bits from bit 1.
    leal 1(%rax), %ecx
    andl $3, %ecx
    shll $10, %ecx
    orl $0x027F, %ecx
    movl %eax, %edx
    andl $2, %edx
    shll $7, %edx
    orl %edx, %ecx
    movl %ecx, 20(%rsp)
    ldmxcsr 16(%rsp)
    fldcw 20(%rsp)
    movabsq $0x5EB0000000000011, %rbx
    xorq %rax, %rbx
    movabsq $0x5EB1000000000022, %rbp
    xorq %rax, %rbp
    movabsq $0x5EB2000000000033, %r12
    xorq %rax, %r12
    movabsq $0x5EB3000000000044, %r13
    xorq %rax, %r13
    movabsq $0x5EB4000000000055, %r14
    xorq %rax, %r14
    movabsq $0x5EB5000000000066, %r15
    xorq %rax, %r15
    testq $15, %rsp
    jz 1f
    incq uac_test_probe_faults+64(%rip)
1:
    callq *uac_test_probe_inner(%rip)
    movq 8(%rsp), %rax
    movabsq $0x5EB0000000000011, %rcx
    xorq %rax, %rcx
    cmpq %rcx, %rbx
    je 1f
    incq uac_test_probe_faults+0(%rip)
1:
    movabsq $0x5EB1000000000022, %rcx
    xorq %rax, %rcx
    cmpq %rcx, %rbp
    je 1f
    incq uac_test_probe_faults+8(%rip)
1:
    movabsq $0x5EB2000000000033, %rcx
    xorq %rax, %rcx
    cmpq %rcx, %r12
    je 1f
    incq uac_test_probe_faults+16(%rip)
1:
    movabsq $0x5EB3000000000044, %rcx
    xorq %rax, %rcx
    cmpq %rcx, %r13
    je 1f
    incq uac_test_probe_faults+24(%rip)
1:
    movabsq $0x5EB4000000000055, %rcx
    xorq %rax, %rcx
    cmpq %rcx, %r14
    je 1f
    incq uac_test_probe_faults+32(%rip)
1:
    movabsq $0x5EB5000000000066, %rcx
    xorq %rax, %rcx
    cmpq %rcx, %r15
    je 1f
    incq uac_test_probe_faults+40(%rip)
1:
    stmxcsr 24(%rsp)
    movl 24(%rsp), %ecx
    cmpl 16(%rsp), %ecx
    je 1f
    incq uac_test_probe_faults+48(%rip)
1:
    fnstcw 24(%rsp)
    movzwl 24(%rsp), %ecx
    movzwl 20(%rsp), %edx
    cmpl %edx, %ecx
    je 1f
    incq uac_test_probe_faults+56(%rip)
1:
    testq $15, %rsp
    jz 1f
    incq uac_test_probe_faults+64(%rip)
1:
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $40, %rsp
    .cfi_adjust_cfa_offset -40
    popq %r15
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r15
    popq %r14
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r14
    popq %r13
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r13
    popq %r12
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r12
    popq %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    popq %rbp
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbp
    ret
    .cfi_endproc
    .size uac_test_switch_probe, .-uac_test_switch_probe
)");

// Every switch between the contexts of a small run (two threads that hand
// the processor to each other by events and by Yield, the test's own thread
// on the OS thread's stack waiting for them, a DPC worker) goes through the
// probe: each register a call preserves, MXCSR and the x87 control word hold
// their values across it, and every stack is aligned for a call, a new
// fiber's first frame included.
TEST_F(ContextSwitch, EverySwitchKeepsTheCalleeSavedRegistersTheControlWordsAndTheStackAlignment)
{
    if (!standin::ContextsAreFibers())
        GTEST_SKIP() << "contexts run on OS threads of their own here (UAC_SCHED_CONTEXTS=threads or the "
                        "ThreadSanitizer build): no switch of stack to probe";
    // A new fiber's first frame, before anything runs on it that a
    // misaligned stack could bring down.
    uintptr_t entrySp = 0;
    standin::Join(standin::StartThread("first frame", [&entrySp] { entrySp = uac_test_entry_sp(); }));
    ASSERT_EQ(entrySp % 16, 8u) << "a new fiber's frames are not aligned as after a call";

    uac_test_probe_calls = 0;
    memset(uac_test_probe_faults, 0, sizeof uac_test_probe_faults);
    uac_test_probe_inner = standin::SetFiberSwitch(uac_test_switch_probe);

    struct Shared
    {
        KEVENT ping, pong;
        KTIMER timer;
        KDPC dpc;
        int dpcs = 0;
    } sh;
    KeInitializeEvent(&sh.ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&sh.pong, SynchronizationEvent, FALSE);
    KeInitializeTimer(&sh.timer);
    KeInitializeDpc(
        &sh.dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { ++static_cast<Shared *>(ctx)->dpcs; }, &sh);
    KeSetTimerEx(&sh.timer, RelativeMs(1), 1, &sh.dpc);
    constexpr int kRounds = 20;
    PKTHREAD a = standin::StartThread("a", [&sh] {
        for (int k = 0; k < kRounds; ++k)
        {
            KeSetEvent(&sh.ping, IO_NO_INCREMENT, FALSE);
            Wait(&sh.pong);
            standin::Yield();
        }
    });
    PKTHREAD b = standin::StartThread("b", [&sh] {
        for (int k = 0; k < kRounds; ++k)
        {
            Wait(&sh.ping);
            standin::Yield();
            KeSetEvent(&sh.pong, IO_NO_INCREMENT, FALSE);
            standin::SleepMs(1);
        }
    });
    standin::Join(a);
    standin::Join(b);
    KeCancelTimer(&sh.timer);
    KeFlushQueuedDpcs();
    standin::SetFiberSwitch(uac_test_probe_inner);

    // At least a's handing over to b and b's back, each round.
    EXPECT_GE(uac_test_probe_calls, (uint64_t)(2 * kRounds));
    EXPECT_GT(sh.dpcs, 0);
    const char *names[] = {"rbx", "rbp", "r12", "r13", "r14", "r15", "MXCSR", "x87 control word",
                           "stack alignment"};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(uac_test_probe_faults[i], 0u)
            << names[i] << " not kept across " << uac_test_probe_faults[i] << " of " << uac_test_probe_calls
            << " switches";
}
#endif

// Run only by the test below, in a child process with contexts as fibers: a
// few switches, and exceptions thrown and caught on a fiber's stack (the
// throw asks the sanitizer to forget the frames it unwinds, from the stack
// pointer to the top of the stack it believes runs).
namespace
{
__attribute__((noinline)) int ThrowFrom(int depth)
{
    volatile char frame[64];
    frame[0] = (char)depth;
    if (depth == 0)
        throw std::runtime_error("from the deepest frame");
    return ThrowFrom(depth - 1) + frame[0];
}
} // namespace

TEST_F(ContextSwitch, DISABLED_ThrowAndCatchOnFibers)
{
    ASSERT_TRUE(standin::ContextsAreFibers());
    int caught = 0;
    for (int k = 0; k < 3; ++k)
        standin::Join(standin::StartThread("thrower", [&caught] {
            standin::Yield();
            try
            {
                ThrowFrom(8);
            }
            catch (const std::runtime_error &)
            {
                ++caught;
            }
            standin::Yield();
        }));
    EXPECT_EQ(caught, 3);
    printf("CAUGHT ON FIBERS %d\n", caught);
}

// AddressSanitizer follows the switches of stack: told of none, it finds the
// stack pointer of a throw outside the stack it knows and says it ignores
// the throw's request (once per process), and its view of the stacks is
// wrong from then on.
TEST_F(ContextSwitch, TheSanitizerIsToldOfEverySwitchOfStack)
{
#if !defined(UAC_TEST_ASAN)
    GTEST_SKIP() << "this build has no AddressSanitizer to tell";
#elif defined(UAC_TEST_TSAN)
    GTEST_SKIP() << "the ThreadSanitizer build runs contexts on OS threads";
#else
    std::string output;
    int status = RunChild("UAC_SCHED_CONTEXTS=fibers", "ContextSwitch.DISABLED_ThrowAndCatchOnFibers", &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("CAUGHT ON FIBERS 3\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("ASan is ignoring"), std::string::npos) << output;
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
#endif
}

// ---------------------------------------------------------------------------
// The injection's exemption
// ---------------------------------------------------------------------------

// A context that waits inside an exempt scope keeps its exemption to itself:
// the allocations of the context that runs meanwhile are counted and fail
// when injected, and the scope's own allocation after the wait is still
// exempt.
TEST_F(ContextSwitch, AnInjectionExemptionStaysWithItsContextAcrossASwitch)
{
    struct Shared
    {
        KEVENT inside, allocated;
        void *exemptAfterWait = nullptr;
        void *other = nullptr;
        uint64_t countedByOther = 0;
    } sh;
    KeInitializeEvent(&sh.inside, NotificationEvent, FALSE);
    KeInitializeEvent(&sh.allocated, NotificationEvent, FALSE);
    PKTHREAD system = standin::StartThread("system", [&sh] {
        verifier::InjectionExempt exempt;
        KeSetEvent(&sh.inside, IO_NO_INCREMENT, FALSE);
        Wait(&sh.allocated);
        verifier::FailAllocationAfter(1);
        sh.exemptAfterWait = ExAllocatePoolWithTag(NonPagedPool, 16, 'pmxE');
    });
    PKTHREAD driver = standin::StartThread("driver", [&sh] {
        Wait(&sh.inside);
        verifier::FailAllocationAfter(1);
        uint64_t before = verifier::AllocationCount();
        sh.other = ExAllocatePoolWithTag(NonPagedPool, 16, 'vrDx');
        sh.countedByOther = verifier::AllocationCount() - before;
        KeSetEvent(&sh.allocated, IO_NO_INCREMENT, FALSE);
    });
    standin::Join(system);
    standin::Join(driver);
    EXPECT_EQ(sh.other, nullptr) << "the driver's allocation was exempt while another context's scope was open";
    EXPECT_EQ(sh.countedByOther, 1u);
    EXPECT_NE(sh.exemptAfterWait, nullptr) << "the scope lost its exemption across a wait";
    // The injection the exempt allocation passed by is still armed.
    void *next = ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT');
    EXPECT_EQ(next, nullptr);
    verifier::ClearInjections();
    for (void *p : {sh.other, sh.exemptAfterWait, next})
        if (p)
            ExFreePool(p);
}

// ---------------------------------------------------------------------------
// The stand-in's own values of a context
// ---------------------------------------------------------------------------
namespace
{
using Values = std::vector<standin::ContextValue>;

constexpr ULONG kWhoAmI = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x980, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kHoldInside = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x981, METHOD_BUFFERED, FILE_ANY_ACCESS);

// What the request double does inside a kHoldInside request.
std::function<void()> g_insideRequest;

NTSTATUS HoldDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL)
    {
        if (stack->Parameters.DeviceIoControl.IoControlCode == kWhoAmI)
        {
            PEPROCESS process = IoGetCurrentProcess();
            memcpy(irp->AssociatedIrp.SystemBuffer, &process, sizeof process);
            irp->IoStatus.Information = sizeof process;
        }
        else if (g_insideRequest)
            g_insideRequest();
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS HoldEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        driver->MajorFunction[major] = HoldDispatch;
    return STATUS_SUCCESS;
}

// Two start routines of system threads; each runs the function it is given
// and ends the thread by PsTerminateSystemThread, which counts the end
// against the running context's own start routine.
VOID RoutineA(PVOID body)
{
    (*static_cast<std::function<void()> *>(body))();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID RoutineB(PVOID body)
{
    (*static_cast<std::function<void()> *>(body))();
    PsTerminateSystemThread(STATUS_UNSUCCESSFUL);
}

// How a context of a row is made: a thread of the platform, or a system
// thread of one of the two routines.
enum class Made
{
    Thread,
    SystemA,
    SystemB,
};

PKTHREAD Start(Made made, std::function<void()> *body)
{
    if (made == Made::Thread)
        return standin::StartThread("plain", *body);
    HANDLE handle = nullptr;
    if (PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                             made == Made::SystemA ? RoutineA : RoutineB, body) != STATUS_SUCCESS)
        return nullptr;
    PVOID thread = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    return NT_SUCCESS(s) ? static_cast<PKTHREAD>(thread) : nullptr;
}

void End(PKTHREAD thread)
{
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

// The request and the process a row may set its values from.
struct Requests
{
    standin::Process *process = nullptr;
    PFILE_OBJECT file = nullptr;
    PEPROCESS processObject = nullptr;
};

// One per-context value (or a few that the platform sets together) set in a
// context A and read back: `set` runs in A, sets them, calls `hold` while
// they are set and undoes them.
struct ValueRow
{
    std::vector<std::string> sets; // the names (RunningContextValues) it sets
    Made a, b;                     // how A and the other context B are made
    void (*set)(const Requests &, const std::function<void()> &hold);
};

const ValueRow kValueRows[] = {
    {{"no-preemption depth"}, Made::Thread, Made::Thread,
     [](const Requests &, const std::function<void()> &hold) {
         standin::NoPreemptionScope noSwitch;
         hold();
     }},
    {{"injection exemption depth"}, Made::Thread, Made::Thread,
     [](const Requests &, const std::function<void()> &hold) {
         verifier::InjectionExempt exempt;
         hold();
     }},
    // A system thread beside a thread of the platform, and beside a system
    // thread of another routine.
    {{"system thread", "start routine"}, Made::SystemA, Made::Thread,
     [](const Requests &, const std::function<void()> &hold) { hold(); }},
    {{"start routine"}, Made::SystemA, Made::SystemB,
     [](const Requests &, const std::function<void()> &hold) { hold(); }},
    // A request of a user process on a file.
    {{"process", "request file"}, Made::Thread, Made::Thread,
     [](const Requests &q, const std::function<void()> &hold) {
         g_insideRequest = hold;
         ULONG_PTR information = 0;
         EXPECT_EQ(standin::DeviceIoControl(q.process, q.file, kHoldInside, nullptr, 0, nullptr, 0, &information),
                   STATUS_SUCCESS);
         g_insideRequest = nullptr;
     }},
    // An attach to a user process.
    {{"process", "process attaches"}, Made::Thread, Made::Thread,
     [](const Requests &q, const std::function<void()> &hold) {
         KAPC_STATE apc;
         KeStackAttachProcess(q.processObject, &apc);
         hold();
         KeUnstackDetachProcess(&apc);
     }},
};

uintptr_t ValueOf(const Values &values, const std::string &name)
{
    for (const auto &v : values)
        if (name == v.name)
            return v.value;
    ADD_FAILURE() << "no value \"" << name << "\"";
    return 0;
}

// The values that differ, with both numbers.
std::string Differences(const Values &was, const Values &is)
{
    std::string out;
    for (size_t i = 0; i < was.size() && i < is.size(); ++i)
        if (was[i].value != is[i].value)
            out += std::string(" ") + was[i].name + " " + std::to_string(was[i].value) + " -> " +
                   std::to_string(is[i].value) + ";";
    return out;
}
} // namespace

// Every value the stand-in keeps per context stays with its context across a
// switch: set in a context A (each row sets one, or the few the platform
// sets together), with A waiting while another context B runs: B reads its
// own values, unchanged, and A reads its own back when it resumes. The
// system threads end by PsTerminateSystemThread, which counts each end
// against the ending context's own start routine. Every value the stand-in
// lists is set by a row.
TEST_F(ContextSwitch, EveryValueOfTheStandInStaysWithItsContextAcrossASwitch)
{
    NTSTATUS status;
    PDRIVER_OBJECT driver = standin::LoadDriver(HoldEntry, u"holddouble", &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    Requests q;
    q.process = standin::CreateProcess("values", false);
    q.file = standin::OpenFile(q.process, device, u"\\v", &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ULONG_PTR information = 0;
    ASSERT_EQ(standin::DeviceIoControl(q.process, q.file, kWhoAmI, nullptr, 0, &q.processObject,
                                       sizeof q.processObject, &information),
              STATUS_SUCCESS);

    std::set<std::string> covered;
    for (const ValueRow &row : kValueRows)
    {
        std::string what;
        for (const auto &name : row.sets)
            what += name + ";", covered.insert(name);
        SCOPED_TRACE(what);
        struct
        {
            KEVENT bReady, aSet, bRead;
            Values aSet_, aAfter, bBefore, bDuring;
        } m;
        KeInitializeEvent(&m.bReady, NotificationEvent, FALSE);
        KeInitializeEvent(&m.aSet, NotificationEvent, FALSE);
        KeInitializeEvent(&m.bRead, NotificationEvent, FALSE);
        std::function<void()> a = [&] {
            Wait(&m.bReady);
            row.set(q, [&] {
                m.aSet_ = standin::RunningContextValues();
                KeSetEvent(&m.aSet, IO_NO_INCREMENT, FALSE);
                Wait(&m.bRead);
                m.aAfter = standin::RunningContextValues();
            });
        };
        std::function<void()> b = [&] {
            m.bBefore = standin::RunningContextValues();
            KeSetEvent(&m.bReady, IO_NO_INCREMENT, FALSE);
            Wait(&m.aSet);
            m.bDuring = standin::RunningContextValues();
            KeSetEvent(&m.bRead, IO_NO_INCREMENT, FALSE);
        };
        const Values mine = standin::RunningContextValues();
        const size_t live = standin::LiveSystemThreads(), liveA = standin::LiveSystemThreads(RoutineA),
                     liveB = standin::LiveSystemThreads(RoutineB);
        PKTHREAD tb = Start(row.b, &b), ta = Start(row.a, &a);
        ASSERT_NE(ta, nullptr);
        ASSERT_NE(tb, nullptr);
        End(ta);
        End(tb);
        ASSERT_EQ(m.aAfter.size(), m.aSet_.size()) << "A did not come back";
        for (const auto &name : row.sets)
            EXPECT_NE(ValueOf(m.aSet_, name), ValueOf(m.bBefore, name))
                << name << " is the same in both contexts: the row sets nothing";
        EXPECT_EQ(Differences(m.aSet_, m.aAfter), "") << "A's values after the switch";
        EXPECT_EQ(Differences(m.bBefore, m.bDuring), "") << "B's values while A's were set";
        EXPECT_EQ(Differences(mine, standin::RunningContextValues()), "") << "the test's own values";
        EXPECT_EQ(standin::LiveSystemThreads(), live) << "system threads still counted live";
        EXPECT_EQ(standin::LiveSystemThreads(RoutineA), liveA) << "threads of routine A still counted live";
        EXPECT_EQ(standin::LiveSystemThreads(RoutineB), liveB) << "threads of routine B still counted live";
    }
    for (const auto &v : standin::RunningContextValues())
        EXPECT_TRUE(covered.count(v.name)) << "no row sets " << v.name;

    standin::CloseFile(q.process, q.file);
    standin::EndProcess(q.process);
    IoDeleteDevice(device);
    standin::UnloadDriver(driver);
}

namespace
{
// A driver's timer DPC and worker thread allocate beside the system's own
// requests, which are exempt and reach interleaving points inside their
// scope (as the I/O manager's close requests and the PnP manager's requests
// can). The allocation numbered n of those the injection counts fails: the
// answer names where, or "none".
std::string WhereTheInjectedFailureLands(uint64_t n)
{
    struct Shared
    {
        KTIMER timer;
        KDPC dpc;
        int ticks = 0;
        std::string where;
    } sh;
    KeInitializeTimer(&sh.timer);
    KeInitializeDpc(
        &sh.dpc,
        [](PKDPC, PVOID ctx, PVOID, PVOID) {
            auto *s = static_cast<Shared *>(ctx);
            void *p = ExAllocatePoolWithTag(NonPagedPool, 32, 'cpDx');
            if (p)
                ExFreePoolWithTag(p, 'cpDx');
            else
                s->where += "dpc tick " + std::to_string(s->ticks) + ";";
            ++s->ticks;
        },
        &sh);
    verifier::FailAllocationAfter(n);
    KeSetTimerEx(&sh.timer, RelativeMs(1), 1, &sh.dpc);
    PKTHREAD system = standin::StartThread("system", [] {
        for (int k = 0; k < 12; ++k)
        {
            void *p;
            {
                verifier::InjectionExempt exempt;
                p = ExAllocatePoolWithTag(NonPagedPool, 48, 'msyS');
                for (int i = 0; i < 3; ++i)
                    KeStandInPreemptionPoint();
            }
            ExFreePoolWithTag(p, 'msyS');
            standin::Yield();
        }
    });
    PKTHREAD worker = standin::StartThread("worker", [&sh] {
        for (int k = 0; k < 12; ++k)
        {
            void *p = ExAllocatePoolWithTag(NonPagedPool, 24, 'krWx');
            if (p)
                ExFreePoolWithTag(p, 'krWx');
            else
                sh.where += "worker round " + std::to_string(k) + ";";
            if (k % 3 == 2)
                standin::SleepMs(1);
            else
                standin::Yield();
        }
    });
    standin::Join(system);
    standin::Join(worker);
    KeCancelTimer(&sh.timer);
    KeFlushQueuedDpcs();
    verifier::ClearInjections();
    return sh.where.empty() ? "none" : sh.where;
}
} // namespace

// Run only by the test below, in child processes: where the injected failure
// lands, for several seeds and allocation numbers.
TEST_F(ContextSwitch, DISABLED_WhereInjectedFailuresLand)
{
    standin::Schedule own = standin::CurrentSchedule();
    for (uint64_t seed = 900; seed < 904; ++seed)
        for (uint64_t n = 1; n <= 16; ++n)
        {
            standin::Settle();
            standin::Schedule s;
            s.interleave = true;
            s.processors = 2;
            s.seed = seed;
            s.switchPerMille = 200;
            standin::SetSchedule(s);
            std::string where = WhereTheInjectedFailureLands(n);
            printf("INJECTED seed %llu allocation %llu: %s\n", (unsigned long long)seed, (unsigned long long)n,
                   where.c_str());
        }
    standin::Settle();
    standin::SetSchedule(own);
}

// A seed gives the same run with fibers as with OS threads: the injected
// allocation fails in the same context, at the same point of its work.
TEST_F(ContextSwitch, AnInjectedFailureLandsInTheSameContextWithFibersAsWithThreads)
{
#if defined(UAC_TEST_TSAN)
    GTEST_SKIP() << "the ThreadSanitizer build runs contexts on OS threads only";
#endif
    std::vector<std::string> lines[2];
    const char *modes[2] = {"fibers", "threads"};
    for (int m = 0; m < 2; ++m)
    {
        std::string output;
        int status = RunChild(std::string("UAC_SCHED_CONTEXTS=") + modes[m],
                              "ContextSwitch.DISABLED_WhereInjectedFailuresLand", &output);
        EXPECT_EQ(status, 0) << modes[m] << "\n" << output;
        lines[m] = Lines(output, "INJECTED ");
        EXPECT_EQ(lines[m].size(), 64u) << modes[m] << "\n" << output;
    }
    ASSERT_EQ(lines[0].size(), lines[1].size());
    int differ = 0, inDpc = 0, inWorker = 0;
    for (size_t i = 0; i < lines[0].size(); ++i)
    {
        if (lines[0][i] != lines[1][i] && ++differ <= 5)
            ADD_FAILURE() << "fibers:  " << lines[0][i] << "\nthreads: " << lines[1][i];
        inDpc += lines[1][i].find("dpc tick") != std::string::npos;
        inWorker += lines[1][i].find("worker round") != std::string::npos;
    }
    EXPECT_EQ(differ, 0);
    // The injection reaches both of the driver's contexts.
    EXPECT_GT(inDpc, 0);
    EXPECT_GT(inWorker, 0);
}

// ---------------------------------------------------------------------------
// The leak checker's view of the stacks
// ---------------------------------------------------------------------------
namespace
{
constexpr size_t kLeakBytes = 4321;

// Leaks a heap block whose last pointer is a local of the deepest frame.
__attribute__((noinline)) int LeakDeep(int depth)
{
    volatile char frame[64];
    frame[0] = (char)depth;
    if (depth > 0)
        return LeakDeep(depth - 1) + frame[0];
    void *volatile last = malloc(kLeakBytes);
    memset(last, 0x5A, kLeakBytes);
    return frame[0];
}

// Waits on `event` below `depth` frames, each with room it never writes.
__attribute__((noinline)) int WaitDeep(int depth, PKEVENT event)
{
    volatile char frame[512];
    frame[0] = (char)depth;
    if (depth > 0)
        return WaitDeep(depth - 1, event) + frame[0];
    Wait(event);
    return frame[0];
}
} // namespace

// Run only by the test below, in child processes: a heap block leaked deep in
// a platform thread, then the leak check while the thread waits higher up on
// its stack ("waiting"), after it has ended ("ended"), or while a new thread
// that took its stack waits in frames over the dead ones ("reused").
TEST_F(ContextSwitch, DISABLED_LeakDeepInAThread)
{
#if defined(UAC_TEST_ASAN)
    const char *when = getenv("UAC_TEST_LEAK_CHECK");
    ASSERT_NE(when, nullptr);
    std::string check = when;
    KEVENT leaked, go, done;
    KeInitializeEvent(&leaked, NotificationEvent, FALSE);
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PKTHREAD leaker = standin::StartThread("leaker", [&] {
        LeakDeep(16);
        KeSetEvent(&leaked, IO_NO_INCREMENT, FALSE);
        Wait(&go);
    });
    Wait(&leaked);
    PKTHREAD next = nullptr;
    if (check != "waiting")
    {
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
        standin::Join(leaker);
        leaker = nullptr;
    }
    if (check == "reused")
    {
        KEVENT waiting;
        KeInitializeEvent(&waiting, NotificationEvent, FALSE);
        next = standin::StartThread("next", [&] {
            KeSetEvent(&waiting, IO_NO_INCREMENT, FALSE);
            WaitDeep(24, &done);
        });
        Wait(&waiting);
        standin::Yield();
    }
    printf("LEAK CHECK %s: %d\n", when, __lsan_do_recoverable_leak_check());
    fflush(stdout);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    if (leaker)
        standin::Join(leaker);
    if (next)
        standin::Join(next);
#endif
}

// A heap block leaked in a platform thread is reported by the leak checker
// whether the thread waits, has ended, or its stack serves another thread,
// with fibers as with OS threads. A new OS thread may be given a dead one's
// stack by the C library as that left it, which the stand-in does not
// decide: the last case is checked with fibers only.
TEST_F(ContextSwitch, AHeapBlockLeakedInAPlatformThreadIsReported)
{
#if !defined(UAC_TEST_ASAN)
    GTEST_SKIP() << "this build has no leak checker";
#elif defined(UAC_TEST_TSAN)
    GTEST_SKIP() << "the ThreadSanitizer build has no leak checker";
#else
    struct Case
    {
        const char *contexts;
        const char *check;
    } cases[] = {
        {"fibers", "waiting"}, {"fibers", "ended"}, {"fibers", "reused"}, {"threads", "waiting"}, {"threads", "ended"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.contexts) + ", " + c.check);
        std::string output;
        RunChild(std::string("ASAN_OPTIONS=detect_leaks=1 UAC_SCHED_CONTEXTS=") + c.contexts +
                     " UAC_TEST_LEAK_CHECK=" + c.check,
                 "ContextSwitch.DISABLED_LeakDeepInAThread", &output);
        EXPECT_NE(output.find(std::string("LEAK CHECK ") + c.check + ": 1\n"), std::string::npos) << output;
        EXPECT_NE(output.find("Direct leak of " + std::to_string(kLeakBytes) + " byte(s)"), std::string::npos)
            << output;
    }
#endif
}
