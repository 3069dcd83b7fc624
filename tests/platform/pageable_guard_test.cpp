// The guard over pageable memory: paged pool touched while the running
// context is at DISPATCH_LEVEL or above (a DPC, a spin lock held, a
// completion routine) is reported with the IRQL and the block's tag, and the
// run goes on; below DISPATCH_LEVEL paged pool works as usual, also for the
// system's own reads and writes of it.
#include "support/verifier_check.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using standin::verifier::Check;
using standin::verifier::Fault;
namespace verifier = standin::verifier;

namespace
{
constexpr ULONG kPagedTag = 'gaPT';   // "TPag"
constexpr ULONG kOtherTag = 'rhOT';   // "TOhr"
constexpr ULONG kNonPagedTag = 'PNT'; // "TNP\0"

struct Blocks
{
    volatile ULONG *paged;
    volatile ULONG *other;
    volatile ULONG *nonPaged;
};

Blocks Allocate()
{
    Blocks b;
    b.paged = static_cast<ULONG *>(ExAllocatePoolZero(PagedPool, 64, kPagedTag));
    b.other = static_cast<ULONG *>(ExAllocatePoolZero(PagedPool, 3 * PAGE_SIZE, kOtherTag));
    b.nonPaged = static_cast<ULONG *>(ExAllocatePoolZero(NonPagedPool, 64, kNonPagedTag));
    return b;
}

void Free(const Blocks &b)
{
    ExFreePoolWithTag((PVOID)b.paged, kPagedTag);
    ExFreePoolWithTag((PVOID)b.other, kOtherTag);
    ExFreePoolWithTag((PVOID)b.nonPaged, kNonPagedTag);
}

void AtDispatch(const std::function<void()> &fn)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    fn();
    KeReleaseSpinLock(&lock, old);
}

// A planted driver mistake: a DPC that reads a paged block.
struct DpcReader
{
    KDPC dpc;
    volatile ULONG *block;
    ULONG seen;
};

void ReadInDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *r = static_cast<DpcReader *>(context);
    r->seen = r->block[3];
}

// Faults of one kind, each mentioning every text; any other fault fails.
size_t Count(Fault fault, const std::vector<std::string> &texts)
{
    size_t n = 0;
    for (auto &f : verifier::TakeFailures())
    {
        bool all = f.fault == fault;
        for (auto &t : texts)
            all = all && f.message.find(t) != std::string::npos;
        if (all)
            ++n;
        else
            ADD_FAILURE() << "unexpected fault: " << f.message;
    }
    return n;
}

class PageableGuard : public uactest::Test
{
  protected:
    void SetUp() override
    {
        verifier::EnableCheck(Check::PageablePool, true);
    }
};
} // namespace

// The planted mistake is caught with the guard on and missed with it off.
TEST_F(PageableGuard, DpcReadingPagedPoolIsCaughtOnlyWithTheGuard)
{
    for (bool on : {true, false})
    {
        SCOPED_TRACE(on ? "guard on" : "guard off");
        verifier::EnableCheck(Check::PageablePool, on);
        Blocks b = Allocate();
        b.paged[3] = 0x600DF00D;
        DpcReader reader{};
        reader.block = b.paged;
        KeInitializeDpc(&reader.dpc, ReadInDpc, &reader);
        KeInsertQueueDpc(&reader.dpc, nullptr, nullptr);
        standin::Settle();
        // The run goes on with the value read.
        EXPECT_EQ(reader.seen, 0x600DF00Du);
        EXPECT_EQ(
            Count(Fault::PageableMemoryHighIrql,
                  {"tag TPag (64 bytes, allocated at platform/pageable_guard_test.cpp", "at IRQL 2", "by \"dpc-"}),
            on ? 1u : 0u);
        Free(b);
    }
}

TEST_F(PageableGuard, TouchesAreReportedOncePerBlockForEachStayAtDispatchLevel)
{
    struct Case
    {
        const char *name;
        std::function<void(const Blocks &)> touch;
        size_t paged, other; // reports expected for each block
    };
    const std::vector<Case> cases = {
        {"read at PASSIVE_LEVEL", [](const Blocks &b) { (void)b.paged[0]; }, 0, 0},
        {"non-paged pool at DISPATCH_LEVEL", [](const Blocks &b) { AtDispatch([&] { b.nonPaged[1] = 7; }); }, 0, 0},
        {"read with a spin lock held", [](const Blocks &b) { AtDispatch([&] { (void)b.paged[0]; }); }, 1, 0},
        {"write at DISPATCH_LEVEL lands",
         [](const Blocks &b) {
             AtDispatch([&] { b.paged[2] = 42; });
             EXPECT_EQ(b.paged[2], 42u);
         },
         1, 0},
        {"two touches of one block in one stay",
         [](const Blocks &b) {
             AtDispatch([&] {
                 (void)b.paged[0];
                 b.paged[15] = 1;
             });
         },
         1, 0},
        {"two blocks in one stay, the second on its last page",
         [](const Blocks &b) {
             AtDispatch([&] {
                 (void)b.paged[0];
                 (void)b.other[3 * PAGE_SIZE / 4 - 1];
             });
         },
         1, 1},
        {"each stay anew, and nothing between them",
         [](const Blocks &b) {
             AtDispatch([&] { (void)b.paged[0]; });
             (void)b.paged[0];
             b.other[0] = 1;
             AtDispatch([&] { (void)b.paged[0]; });
         },
         2, 0},
        {"raised above DISPATCH_LEVEL",
         [](const Blocks &b) {
             KIRQL old;
             KeRaiseIrql(HIGH_LEVEL, &old);
             (void)b.other[0];
             KeLowerIrql(old);
         },
         0, 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Blocks b = Allocate();
        c.touch(b);
        size_t paged = 0, other = 0;
        for (auto &f : verifier::TakeFailures())
        {
            EXPECT_EQ(f.fault, Fault::PageableMemoryHighIrql) << f.message;
            paged += f.message.find("tag TPag") != std::string::npos;
            other += f.message.find("tag TOhr") != std::string::npos;
        }
        EXPECT_EQ(paged, c.paged);
        EXPECT_EQ(other, c.other);
        Free(b);
    }
}

// A completion routine runs at DISPATCH_LEVEL: the same rule holds in it.
namespace
{
volatile ULONG *g_completionBlock;
ULONG g_completionSeen;

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS ReadInCompletion(PDEVICE_OBJECT, PIRP, PVOID)
{
    g_completionSeen = g_completionBlock[0];
    return STATUS_SUCCESS;
}

NTSTATUS CompletingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = CompleteAtOnce;
    return STATUS_SUCCESS;
}
} // namespace

TEST_F(PageableGuard, CompletionRoutineReadingPagedPoolIsCaught)
{
    NTSTATUS s;
    PDRIVER_OBJECT driver = standin::LoadDriver(CompletingEntry, u"completing", &s);
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    Blocks b = Allocate();
    b.paged[0] = 0xC0DE;
    g_completionBlock = b.paged;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS), device,
                                             nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    IoSetCompletionRoutine(irp, ReadInCompletion, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(g_completionSeen, 0xC0DEu);
    EXPECT_EQ(Count(Fault::PageableMemoryHighIrql, {"tag TPag", "at IRQL 2", "by \"test\""}), 1u);
    Free(b);
    IoDeleteDevice(device);
    standin::UnloadDriver(driver);
}

// After a stay at DISPATCH_LEVEL, reads and writes that the system itself
// makes into paged pool (not faults, but failing system calls) still work.
TEST_F(PageableGuard, FileReadAndWriteUsePagedBuffersAfterAStayAtDispatchLevel)
{
    char folder[] = "/tmp/uacguardXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    standin::SetSystemRoot(folder);
    const size_t bytes = 3 * PAGE_SIZE;
    auto *out = static_cast<uint8_t *>(ExAllocatePoolWithTag(PagedPool, bytes, kPagedTag));
    auto *in = static_cast<uint8_t *>(ExAllocatePoolZero(PagedPool, bytes, kOtherTag));
    for (size_t i = 0; i < bytes; ++i)
        out[i] = (uint8_t)(i * 7);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\SystemRoot\\paged.bin");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK iosb;
    ASSERT_EQ(ZwCreateFile(&file, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, 0, 0, FILE_OVERWRITE_IF,
                           FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_SUCCESS);
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    AtDispatch([] {});
    EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, out, (ULONG)bytes, &offset, nullptr), STATUS_SUCCESS);
    AtDispatch([] {});
    EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, in, (ULONG)bytes, &offset, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, bytes);
    EXPECT_EQ(memcmp(in, out, bytes), 0);
    ZwClose(file);
    ExFreePoolWithTag(out, kPagedTag);
    ExFreePoolWithTag(in, kOtherTag);
    std::string path = std::string(folder) + "/paged.bin";
    unlink(path.c_str());
    rmdir(folder);
    EXPECT_EQ(verifier::FailureCount(), 0u);
}

// A fault that is not the guard's goes to the handler that was there before
// (AddressSanitizer's, in the test build), which ends the process.
TEST_F(PageableGuard, OtherFaultsReachThePreviousHandler)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
    const char *expected = "SEGV on unknown address";
#else
    const char *expected = "";
#endif
    EXPECT_DEATH(
        {
            // The address comes through a volatile, so that the compiler does
            // not see a constant wild pointer (and warn about the store).
            volatile uintptr_t address = 16;
            volatile int *nowhere = reinterpret_cast<volatile int *>(address);
            *nowhere = 1;
        },
        expected);
}
