// The ASIO client against a stub private interface: file name, bitness of
// handles and map answers, and the shared buffer seen through the user view.
#include "testbed/host/asio_client.h"

#include "support/verifier_check.h"

#include <vector>

using host::AsioClient;
namespace asio = host::asio;

namespace
{
struct StubState
{
    std::vector<ULONG> handleLengths;
    std::vector<bool> callers32;
    ULONG64 lastHandle = 0;
    uint8_t *shared = nullptr; // kernel view
    PMDL mdl = nullptr;
    PVOID user = nullptr;
} g_stub;

constexpr ULONG kSharedBytes = 2 * PAGE_SIZE;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS StubCreate(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    UNICODE_STRING want = RTL_CONSTANT_STRING(u"\\OVASIOPrivateInterface");
    return Complete(irp, RtlEqualUnicodeString(&file->FileName, &want, TRUE) ? STATUS_SUCCESS
                                                                             : STATUS_OBJECT_NAME_NOT_FOUND);
}

NTSTATUS StubClose(PDEVICE_OBJECT, PIRP irp)
{
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS StubControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto *buffer = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    bool is32 = IoIs32bitProcess(irp) != FALSE;
    switch (stack->Parameters.DeviceIoControl.IoControlCode)
    {
    case asio::kSetNotifyEvent: {
        g_stub.handleLengths.push_back(in);
        g_stub.callers32.push_back(is32);
        if (in != (is32 ? 4u : 8u))
            return Complete(irp, STATUS_SUCCESS); // the gate: nothing done
        ULONG64 h = 0;
        memcpy(&h, buffer, in);
        g_stub.lastHandle = h;
        return Complete(irp, STATUS_SUCCESS);
    }
    case asio::kMapBuffers: {
        g_stub.shared = static_cast<uint8_t *>(ExAllocatePoolZero(NonPagedPool, kSharedBytes, 'dBSU'));
        asio::SharedBufferHeader h{1, 0, 2, 0, kSharedBytes - 40, 0, 0, 0, 1, 0};
        memcpy(g_stub.shared, &h, sizeof h);
        g_stub.mdl = IoAllocateMdl(g_stub.shared, kSharedBytes, FALSE, TRUE, nullptr);
        MmBuildMdlForNonPagedPool(g_stub.mdl);
        g_stub.user = MmMapLockedPagesSpecifyCache(g_stub.mdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority);
        ULONG64 address = (ULONG64)(ULONG_PTR)g_stub.user;
        ULONG entry = is32 ? 4 : 8;
        if (out < entry)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        memcpy(buffer, &address, entry);
        return Complete(irp, STATUS_SUCCESS, entry);
    }
    case asio::kUnmapBuffers:
        MmUnmapLockedPages(g_stub.user, g_stub.mdl);
        IoFreeMdl(g_stub.mdl);
        ExFreePoolWithTag(g_stub.shared, 'dBSU');
        g_stub.shared = nullptr;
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

NTSTATUS StubEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = StubCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = StubClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = StubClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = StubControl;
    return STATUS_SUCCESS;
}

class AsioClientTest : public uactest::Test
{
  protected:
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    void SetUp() override
    {
        g_stub = StubState();
        NTSTATUS s;
        driver = standin::LoadDriver(StubEntry, u"asiostub", &s);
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

TEST_F(AsioClientTest, OpensByFileNameAndPassesHandlesInItsOwnWidth)
{
    for (bool is32 : {false, true})
    {
        AsioClient client(device, is32);
        EXPECT_EQ(client.Open(u"\\SomethingElse"), STATUS_OBJECT_NAME_NOT_FOUND);
        ASSERT_EQ(client.Open(u"\\OVASIOPRIVATEINTERFACE"), STATUS_SUCCESS);
        HANDLE h = reinterpret_cast<HANDLE>((ULONG_PTR)0x1234);
        EXPECT_EQ(client.SendHandle(asio::kSetNotifyEvent, h).status, STATUS_SUCCESS);
        EXPECT_EQ(g_stub.handleLengths.back(), is32 ? 4u : 8u);
        EXPECT_EQ(g_stub.callers32.back(), is32);
        EXPECT_EQ(g_stub.lastHandle, 0x1234u);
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
    }
}

TEST_F(AsioClientTest, SharedBuffersAreUsedThroughTheUserViewTheDriverMapped)
{
    AsioClient client(device, false);
    ASSERT_EQ(client.Open(), STATUS_SUCCESS);
    std::vector<ULONG64> addresses;
    auto r = client.MapBuffers(480, {{0, 0}, {0, 1}}, 1, &addresses);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(addresses.size(), 1u);
    // A different address from the kernel's, showing the same memory.
    EXPECT_NE(addresses[0], (ULONG64)(ULONG_PTR)g_stub.shared);
    asio::SharedBufferHeader h = AsioClient::ReadHeader(addresses[0]);
    EXPECT_EQ(h.active, 1u);
    EXPECT_EQ(h.channels, 2u);
    EXPECT_EQ(h.ringBytes, kSharedBytes - 40);
    uint8_t *ring = AsioClient::Ring(addresses[0]);
    for (ULONG i = 0; i < 100; ++i)
        ring[i] = (uint8_t)(i * 3);
    for (ULONG i = 0; i < 100; ++i)
        ASSERT_EQ(g_stub.shared[40 + i], (uint8_t)(i * 3));
    g_stub.shared[40 + 4000] = 0x77;
    EXPECT_EQ(ring[4000], 0x77);
    EXPECT_TRUE(AsioClient::ViewIsMapped(addresses[0]));
    EXPECT_EQ(client.UnmapBuffers().status, STATUS_SUCCESS);
    EXPECT_FALSE(AsioClient::ViewIsMapped(addresses[0]));
    client.Close();
}
