// The ASIO client, a user process of either width, against a small private
// interface: file name, handles in the client's width, user events the
// driver signals, shared buffers seen through the client's own view, and
// what the system does when a client closes or exits with its views mapped.
#include "testbed/host/asio_client.h"

#include "support/verifier_check.h"

#include <vector>

using host::AsioClient;
using standin::verifier::Check;
using standin::verifier::Fault;
namespace asio = host::asio;
namespace verifier = standin::verifier;

namespace
{
constexpr ULONG kSharedTag = 'dBSU'; // "USBd"
constexpr ULONG kClientTag = 'lCsA';
constexpr ULONG kSharedBytes = 2 * PAGE_SIZE;
constexpr ULONGLONG kSignalDelay = 5 * standin::kMs;
constexpr ULONG64 k4Gb = 1ull << 32;

// Mistakes the double can make on purpose.
struct Plant
{
    bool narrowAlways;      // narrows the mapped address for 64-bit callers too
    bool freeBeforeUnmap;   // frees the buffer and its MDL, then unmaps
    bool closeWithoutUnmap; // close frees the buffer and its MDL and never unmaps
} g_plant;

struct Seen
{
    std::vector<ULONG> handleLengths;
    std::vector<bool> callers32;
    ULONG64 lastHandle;
    NTSTATUS lastReference;
    uint8_t *shared; // the kernel's view of the last buffer mapped
    int unmapsAtClose;
} g_seen;

// One per open file (FsContext).
struct Client
{
    PKEVENT notify;
    uint8_t *shared;
    PMDL mdl;
    PVOID user;
    KTIMER timer;
    KDPC dpc;
};

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void SignalDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *c = static_cast<Client *>(context);
    if (c->notify)
        KeSetEvent(c->notify, 8, FALSE);
}

void Unmap(Client *c)
{
    if (g_plant.freeBeforeUnmap)
    {
        IoFreeMdl(c->mdl);
        ExFreePoolWithTag(c->shared, kSharedTag);
        MmUnmapLockedPages(c->user, c->mdl);
    }
    else
    {
        MmUnmapLockedPages(c->user, c->mdl);
        IoFreeMdl(c->mdl);
        ExFreePoolWithTag(c->shared, kSharedTag);
    }
    c->shared = nullptr;
}

NTSTATUS DoubleCreate(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    UNICODE_STRING want = RTL_CONSTANT_STRING(u"\\OVASIOPrivateInterface");
    if (!RtlEqualUnicodeString(&file->FileName, &want, TRUE))
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    auto *c = static_cast<Client *>(ExAllocatePoolZero(NonPagedPool, sizeof(Client), kClientTag));
    if (!c)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    KeInitializeTimer(&c->timer);
    KeInitializeDpc(&c->dpc, SignalDpc, c);
    file->FsContext = c;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DoubleCleanup(PDEVICE_OBJECT, PIRP irp)
{
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DoubleClose(PDEVICE_OBJECT, PIRP irp)
{
    auto *c = static_cast<Client *>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
    KeCancelTimer(&c->timer);
    if (c->shared && g_plant.closeWithoutUnmap)
    {
        IoFreeMdl(c->mdl);
        ExFreePoolWithTag(c->shared, kSharedTag);
    }
    else if (c->shared)
    {
        Unmap(c);
        ++g_seen.unmapsAtClose;
    }
    if (c->notify)
        ObDereferenceObject(c->notify);
    ExFreePoolWithTag(c, kClientTag);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Map(PIRP irp, Client *c, uint8_t *buffer, ULONG out)
{
    bool is32 = IoIs32bitProcess(irp) != FALSE;
    ULONG entry = is32 ? 4 : 8;
    if (out < entry || c->shared)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    c->shared = static_cast<uint8_t *>(ExAllocatePoolZero(NonPagedPool, kSharedBytes, kSharedTag));
    asio::SharedBufferHeader h{1, 0, 2, 0, kSharedBytes - 40, 0, 0, 0, 1, 0};
    memcpy(c->shared, &h, sizeof h);
    c->mdl = IoAllocateMdl(c->shared, kSharedBytes, FALSE, TRUE, nullptr);
    MmBuildMdlForNonPagedPool(c->mdl);
    c->user = MmMapLockedPagesSpecifyCache(c->mdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority);
    g_seen.shared = c->shared;
    ULONG64 address = (ULONG64)(ULONG_PTR)c->user;
    if (g_plant.narrowAlways)
        address = (ULONG)address;
    memcpy(buffer, &address, entry);
    return Complete(irp, STATUS_SUCCESS, entry);
}

NTSTATUS DoubleControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto *c = static_cast<Client *>(stack->FileObject->FsContext);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto *buffer = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    bool is32 = IoIs32bitProcess(irp) != FALSE;
    switch (stack->Parameters.DeviceIoControl.IoControlCode)
    {
    case asio::kSetNotifyEvent: {
        g_seen.handleLengths.push_back(in);
        g_seen.callers32.push_back(is32);
        if (in != (is32 ? 4u : 8u) || c->notify)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        // A 32-bit caller's handle widens with its sign, as handles do.
        ULONG64 h;
        if (is32)
            h = (ULONG64)(LONG64) * reinterpret_cast<LONG *>(buffer);
        else
            memcpy(&h, buffer, 8);
        g_seen.lastHandle = h;
        PVOID event = nullptr;
        g_seen.lastReference = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(h), EVENT_MODIFY_STATE,
                                                         *ExEventObjectType, UserMode, &event, nullptr);
        if (NT_SUCCESS(g_seen.lastReference))
            c->notify = static_cast<PKEVENT>(event);
        return Complete(irp, g_seen.lastReference);
    }
    case asio::kClearNotifyEvent:
        if (!c->notify)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        ObDereferenceObject(c->notify);
        c->notify = nullptr;
        return Complete(irp, STATUS_SUCCESS);
    case asio::kStart: {
        LARGE_INTEGER due;
        due.QuadPart = -(LONGLONG)kSignalDelay;
        KeSetTimer(&c->timer, due, &c->dpc);
        return Complete(irp, STATUS_SUCCESS);
    }
    case asio::kMapBuffers:
        return Map(irp, c, buffer, out);
    case asio::kUnmapBuffers:
        if (!c->shared)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        Unmap(c);
        return Complete(irp, STATUS_SUCCESS);
    case asio::kGetOwnerState:
        if (out == 0)
            return Complete(irp, STATUS_BUFFER_OVERFLOW, 4);
        if (out < 4)
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        memset(buffer, 0, 4);
        buffer[0] = 1;
        return Complete(irp, STATUS_SUCCESS, 4);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS DoubleEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = DoubleCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DoubleClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DoubleCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DoubleControl;
    return STATUS_SUCCESS;
}

class AsioClientTest : public uactest::Test
{
  protected:
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    void SetUp() override
    {
        g_plant = Plant();
        g_seen = Seen();
        NTSTATUS s;
        driver = standin::LoadDriver(DoubleEntry, u"asiodouble", &s);
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_SOUND, 0, FALSE, &device);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    void TearDown() override
    {
        IoDeleteDevice(device);
        standin::UnloadDriver(driver);
        uactest::Test::TearDown();
    }
};
} // namespace

TEST_F(AsioClientTest, OpensByFileNameAndPassesEventHandlesInItsOwnWidth)
{
    for (bool is32 : {false, true})
    {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        AsioClient client(device, is32);
        EXPECT_EQ(client.Open(u"\\SomethingElse"), STATUS_OBJECT_NAME_NOT_FOUND);
        ASSERT_EQ(client.Open(u"\\OVASIOPRIVATEINTERFACE"), STATUS_SUCCESS);
        HANDLE event = client.CreateEvent();
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(client.SendHandle(asio::kSetNotifyEvent, event).status, STATUS_SUCCESS);
        EXPECT_EQ(g_seen.handleLengths.back(), is32 ? 4u : 8u);
        EXPECT_EQ(g_seen.callers32.back(), is32);
        EXPECT_EQ(g_seen.lastHandle, (ULONG64)(ULONG_PTR)event);
        // A second event is refused; clearing lets a new one in.
        EXPECT_EQ(client.SendHandle(asio::kSetNotifyEvent, event).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(client.Ioctl(asio::kClearNotifyEvent, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(client.SendHandle(asio::kSetNotifyEvent, event).status, STATUS_SUCCESS);
        // The owner-state protocol: an empty buffer learns the size.
        auto r = client.Ioctl(asio::kGetOwnerState, nullptr, 0, nullptr, 0);
        EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(r.information, 4u);
        std::vector<ULONG> v;
        r = client.GetUlongs(asio::kGetOwnerState, &v, 1);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(v[0], 1u);
        EXPECT_EQ(
            client.Ioctl(CTL_CODE(FILE_DEVICE_SOUND, 0x812, METHOD_BUFFERED, FILE_READ_ACCESS), nullptr, 0, nullptr, 0)
                .status,
            STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(client.CloseHandle(event), STATUS_SUCCESS);
    }
}

TEST_F(AsioClientTest, EitherWidthMapsItsOwnViewIsSignalledUnmapsAndCloses)
{
    AsioClient c64(device, false, "host64");
    AsioClient c32(device, true, "host32");
    struct Mapped
    {
        AsioClient *client;
        HANDLE event;
        ULONG64 address;
        uint8_t *kernel;
    };
    std::vector<Mapped> mapped;
    for (AsioClient *client : {&c64, &c32})
    {
        SCOPED_TRACE(client->Is32bit() ? "32-bit" : "64-bit");
        ASSERT_EQ(client->Open(), STATUS_SUCCESS);
        HANDLE event = client->CreateEvent();
        ASSERT_EQ(client->SendHandle(asio::kSetNotifyEvent, event).status, STATUS_SUCCESS);
        std::vector<ULONG64> addresses;
        ASSERT_EQ(client->MapBuffers(480, {{0, 0}, {0, 1}}, 1, &addresses).status, STATUS_SUCCESS);
        ASSERT_EQ(addresses.size(), 1u);
        ULONG64 a = addresses[0];
        // Below 4 GB exactly for the 32-bit client.
        EXPECT_EQ(a < k4Gb, client->Is32bit()) << std::hex << a;
        EXPECT_NE(a, (ULONG64)(ULONG_PTR)g_seen.shared);
        auto views = standin::UserViews(client->Process());
        ASSERT_EQ(views.size(), 1u);
        EXPECT_EQ(views[0].tag, kSharedTag);
        EXPECT_EQ(views[0].bytes, (size_t)kSharedBytes);
        mapped.push_back({client, event, a, g_seen.shared});
    }
    for (const Mapped &m : mapped)
    {
        SCOPED_TRACE(m.client->Is32bit() ? "32-bit" : "64-bit");
        asio::SharedBufferHeader h;
        ASSERT_TRUE(m.client->ReadHeader(m.address, &h));
        EXPECT_EQ(h.active, 1u);
        EXPECT_EQ(h.channels, 2u);
        EXPECT_EQ(h.ringBytes, kSharedBytes - 40);
        // The same memory both ways.
        uint8_t *ring = AsioClient::Ring(m.address);
        for (ULONG i = 0; i < 100; ++i)
            ring[i] = (uint8_t)(i * 3 + m.client->Is32bit());
        for (ULONG i = 0; i < 100; ++i)
            ASSERT_EQ(m.kernel[40 + i], (uint8_t)(i * 3 + m.client->Is32bit()));
        m.kernel[40 + 4000] = 0x77;
        EXPECT_EQ(ring[4000], 0x77);
        // Each client sees its own view only.
        const Mapped &other = &m == &mapped[0] ? mapped[1] : mapped[0];
        EXPECT_FALSE(m.client->CanAccess(other.address, 1));

        // The driver signals the client's event from a DPC after 5 ms.
        ULONGLONG t0 = standin::Now();
        EXPECT_EQ(m.client->Ioctl(asio::kStart, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(m.client->Wait(m.event, 100 * standin::kMs), STATUS_SUCCESS);
        EXPECT_EQ(standin::Now() - t0, kSignalDelay);
        // A synchronization event: the wait took the signal.
        EXPECT_EQ(m.client->Wait(m.event, 10 * standin::kMs), STATUS_TIMEOUT);
        EXPECT_EQ(standin::Now() - t0, kSignalDelay + 10 * standin::kMs);

        EXPECT_EQ(m.client->UnmapBuffers().status, STATUS_SUCCESS);
        EXPECT_FALSE(m.client->CanAccess(m.address, 1));
        EXPECT_TRUE(standin::UserViews(m.client->Process()).empty());
        EXPECT_EQ(m.client->CloseHandle(m.event), STATUS_SUCCESS);
        EXPECT_EQ(m.client->CloseHandle(m.event), STATUS_INVALID_HANDLE);
        m.client->Close();
        EXPECT_EQ(standin::OpenUserHandleCount(m.client->Process()), 0u);
    }
    EXPECT_EQ(verifier::LiveBlockCount(kSharedTag), 0u);
}

TEST_F(AsioClientTest, ClientThatExitsWithItsBufferMappedLeavesNothingBehind)
{
    for (bool is32 : {false, true})
    {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        g_seen.unmapsAtClose = 0;
        AsioClient client(device, is32);
        ASSERT_EQ(client.Open(), STATUS_SUCCESS);
        HANDLE event = client.CreateEvent();
        ASSERT_EQ(client.SendHandle(asio::kSetNotifyEvent, event).status, STATUS_SUCCESS);
        std::vector<ULONG64> addresses;
        ASSERT_EQ(client.MapBuffers(96, {{0, 0}}, 1, &addresses).status, STATUS_SUCCESS);
        ASSERT_TRUE(client.CanAccess(addresses[0], kSharedBytes));
        // No unmap, no close: the exit closes the file, whose close unmaps.
        client.Exit();
        EXPECT_TRUE(client.HasExited());
        EXPECT_EQ(g_seen.unmapsAtClose, 1);
        EXPECT_EQ(verifier::LiveBlockCount(kSharedTag), 0u);
        EXPECT_EQ(verifier::LiveBlockCount(kClientTag), 0u);
        EXPECT_EQ(verifier::FailureCount(), 0u);
    }
}

TEST_F(AsioClientTest, ViewADriverLeavesAtCloseIsReportedAndTornDown)
{
    g_plant.closeWithoutUnmap = true;
    for (bool exitInstead : {false, true})
    {
        SCOPED_TRACE(exitInstead ? "exit" : "close");
        AsioClient client(device, false);
        ASSERT_EQ(client.Open(), STATUS_SUCCESS);
        std::vector<ULONG64> addresses;
        ASSERT_EQ(client.MapBuffers(96, {{0, 0}}, 1, &addresses).status, STATUS_SUCCESS);
        if (exitInstead)
            client.Exit();
        else
        {
            client.Close();
            EXPECT_FALSE(client.CanAccess(addresses[0], 1));
            EXPECT_TRUE(standin::UserViews(client.Process()).empty());
        }
        // The buffer and the MDL went while mapped; the close left the view.
        auto failures = verifier::TakeFailures();
        ASSERT_EQ(failures.size(), 3u);
        EXPECT_EQ(failures[0].fault, Fault::FreedWhileMapped);
        EXPECT_NE(failures[0].message.find("MDL"), std::string::npos) << failures[0].message;
        EXPECT_EQ(failures[1].fault, Fault::FreedWhileMapped);
        EXPECT_NE(failures[1].message.find("tag USBd"), std::string::npos) << failures[1].message;
        EXPECT_EQ(failures[2].fault, Fault::UserViewLeft);
        EXPECT_NE(failures[2].message.find("file closed"), std::string::npos) << failures[2].message;
        EXPECT_NE(failures[2].message.find("tag USBd"), std::string::npos) << failures[2].message;
    }
}

// Each planted mistake is caught with its check and missed without it.
TEST_F(AsioClientTest, PlantedViewMistakesAreCaughtOnlyWithTheirCheck)
{
    struct Case
    {
        const char *name;
        Check check;
        bool *plant;
        bool is32;
        // Runs the mistake; answers whether anything caught it.
        bool (*run)(AsioClient &client);
    };
    const Case cases[] = {
        {"buffer and MDL freed before the unmap", Check::FreedWhileMapped, &g_plant.freeBeforeUnmap, false,
         [](AsioClient &client) {
             std::vector<ULONG64> addresses;
             EXPECT_EQ(client.MapBuffers(96, {{0, 0}}, 1, &addresses).status, STATUS_SUCCESS);
             EXPECT_EQ(client.UnmapBuffers().status, STATUS_SUCCESS);
             size_t block = 0, mdl = 0;
             for (auto &f : verifier::TakeFailures())
             {
                 EXPECT_EQ(f.fault, Fault::FreedWhileMapped) << f.message;
                 block += f.message.find("tag USBd") != std::string::npos;
                 mdl += f.message.find("MDL") != std::string::npos;
             }
             EXPECT_EQ(block, mdl);
             return block == 1 && mdl == 1;
         }},
        {"a 64-bit client's address narrowed to 32 bits", Check::ViewPlacement, &g_plant.narrowAlways, false,
         [](AsioClient &client) {
             std::vector<ULONG64> addresses;
             EXPECT_EQ(client.MapBuffers(96, {{0, 0}}, 1, &addresses).status, STATUS_SUCCESS);
             asio::SharedBufferHeader h;
             bool caught = !client.ReadHeader(addresses[0], &h);
             EXPECT_EQ(client.UnmapBuffers().status, STATUS_SUCCESS);
             return caught;
         }},
    };
    for (const Case &c : cases)
        for (bool on : {true, false})
        {
            SCOPED_TRACE(std::string(c.name) + (on ? ", check on" : ", check off"));
            verifier::EnableCheck(c.check, on);
            *c.plant = true;
            {
                AsioClient client(device, c.is32);
                ASSERT_EQ(client.Open(), STATUS_SUCCESS);
                EXPECT_EQ(c.run(client), on);
            }
            *c.plant = false;
            verifier::EnableCheck(c.check, true);
            EXPECT_EQ(verifier::FailureCount(), 0u);
        }
    // The same narrowing is harmless for a 32-bit client, whose view is low.
    g_plant.narrowAlways = true;
    AsioClient client(device, true);
    ASSERT_EQ(client.Open(), STATUS_SUCCESS);
    std::vector<ULONG64> addresses;
    ASSERT_EQ(client.MapBuffers(96, {{0, 0}}, 1, &addresses).status, STATUS_SUCCESS);
    asio::SharedBufferHeader h;
    EXPECT_TRUE(client.ReadHeader(addresses[0], &h));
    EXPECT_EQ(client.UnmapBuffers().status, STATUS_SUCCESS);
}
