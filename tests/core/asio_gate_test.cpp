// The device-control hook's gate for the private ASIO requests, through the
// I/O manager's buffered path: which requests reach an operation, with what,
// and what status and byte count the caller gets back.
#include "core/core.h"
#include "support/unowned.h"
#include "support/verifier_check.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
using Log = std::vector<std::string>;

// An ASIO interface double: logs each call with its arguments and answers
// what the test set.
class FakeAsio : public uactest::Unowned<IAsioPrivateInterface>
{
  public:
    NTSTATUS Answer(const std::string &call)
    {
        log.push_back(call);
        return status;
    }
    STDMETHODIMP AsioOpen(PFILE_OBJECT) override
    {
        return Answer("Open");
    }
    STDMETHODIMP AsioReserved(PFILE_OBJECT) override
    {
        return Answer("Reserved");
    }
    STDMETHODIMP AsioClose(PFILE_OBJECT) override
    {
        return Answer("Close");
    }
    STDMETHODIMP AsioGetDeviceName(PFILE_OBJECT, PVOID, ULONG *length) override
    {
        auto s = Answer("GetDeviceName " + std::to_string(*length));
        *length = newLength;
        return s;
    }
    STDMETHODIMP AsioGetChannelCounts(PFILE_OBJECT, PVOID, ULONG length) override
    {
        return Answer("GetChannelCounts " + std::to_string(length));
    }
    STDMETHODIMP AsioGetChannelInfo(PFILE_OBJECT, PVOID, ULONG length) override
    {
        return Answer("GetChannelInfo " + std::to_string(length));
    }
    STDMETHODIMP AsioSetNotifyEvent(PFILE_OBJECT, PULONG64 handle) override
    {
        char text[40];
        snprintf(text, sizeof text, "SetNotifyEvent %llx", (unsigned long long)*handle);
        return Answer(text);
    }
    STDMETHODIMP AsioClearNotifyEvent(PFILE_OBJECT) override
    {
        return Answer("ClearNotifyEvent");
    }
    STDMETHODIMP AsioGetOwnerState(PFILE_OBJECT, PVOID buffer) override
    {
        *static_cast<ULONG *>(buffer) = 1;
        return Answer("GetOwnerState");
    }
    STDMETHODIMP AsioGetSampleTypes(PFILE_OBJECT, PVOID, ULONG *length) override
    {
        auto s = Answer("GetSampleTypes " + std::to_string(*length));
        *length = newLength;
        return s;
    }
    STDMETHODIMP AsioGetLatencyTable(PFILE_OBJECT, PVOID, ULONG *length) override
    {
        auto s = Answer("GetLatencyTable " + std::to_string(*length));
        *length = newLength;
        return s;
    }
    STDMETHODIMP AsioSetSampleType(PFILE_OBJECT, ULONG value) override
    {
        return Answer("SetSampleType " + std::to_string(value));
    }
    STDMETHODIMP AsioSetLatency(PFILE_OBJECT, ULONG value) override
    {
        return Answer("SetLatency " + std::to_string(value));
    }
    STDMETHODIMP AsioGetBufferFrames(PFILE_OBJECT, PVOID buffer) override
    {
        static_cast<ULONG *>(buffer)[0] = 256;
        static_cast<ULONG *>(buffer)[1] = 512;
        log.push_back("GetBufferFrames");
        return framesStatus;
    }
    STDMETHODIMP AsioGetSampleRate(PFILE_OBJECT, PVOID) override
    {
        return Answer("GetSampleRate");
    }
    STDMETHODIMP AsioCheckSampleRate(PFILE_OBJECT, PVOID buffer) override
    {
        return Answer("CheckSampleRate " + std::to_string(*static_cast<ULONG *>(buffer)));
    }
    STDMETHODIMP AsioSetSampleRate(PFILE_OBJECT, PVOID buffer) override
    {
        return Answer("SetSampleRate " + std::to_string(*static_cast<ULONG *>(buffer)));
    }
    STDMETHODIMP AsioGetBufferSizeRange(PFILE_OBJECT, PVOID) override
    {
        return Answer("GetBufferSizeRange");
    }
    STDMETHODIMP AsioMapBuffers(PFILE_OBJECT, PVOID in, PVOID out, ULONG *length) override
    {
        ULONG entries = static_cast<PULONG>(in)[1];
        auto s = Answer("MapBuffers " + std::to_string(entries) + " " + std::to_string(*length));
        // One 64-bit address per entry, as far as the output holds them.
        ULONG n = *length / 8;
        for (ULONG i = 0; i < n; ++i)
        {
            ULONG64 address = 0x100000000ull * (i + 1) + 0x23456789 + i;
            memcpy(static_cast<PUCHAR>(out) + 8 * i, &address, 8);
        }
        *length = n * 8;
        return s;
    }
    STDMETHODIMP AsioUnmapBuffers(PFILE_OBJECT) override
    {
        return Answer("UnmapBuffers");
    }
    STDMETHODIMP AsioStart(PFILE_OBJECT, PULONG64 handle) override
    {
        char text[40];
        snprintf(text, sizeof text, "Start %llx", (unsigned long long)*handle);
        return Answer(text);
    }
    STDMETHODIMP AsioStop(PFILE_OBJECT, PIRP irp) override
    {
        return Answer(irp ? "Stop with IRP" : "Stop");
    }
    STDMETHODIMP AsioCheckMode(PFILE_OBJECT, PVOID buffer) override
    {
        log.push_back("CheckMode " + std::to_string(*static_cast<ULONG *>(buffer)));
        return checkStatus;
    }
    STDMETHODIMP AsioSetMode(PFILE_OBJECT, PVOID buffer) override
    {
        return Answer("SetMode " + std::to_string(*static_cast<ULONG *>(buffer)));
    }
    STDMETHODIMP AsioGetMode(PFILE_OBJECT, PVOID) override
    {
        return Answer("GetMode");
    }

    Log log;
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS framesStatus = STATUS_SUCCESS;
    NTSTATUS checkStatus = STATUS_SUCCESS;
    ULONG newLength = 0;
};

FakeAsio *g_asio;
bool g_noInterface;

NTSTATUS Create(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS Control(PDEVICE_OBJECT, PIRP irp)
{
    return CompleteAsioDeviceControl(g_noInterface ? nullptr : g_asio, irp);
}

PDEVICE_OBJECT g_device;

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = Create;
    driver->MajorFunction[IRP_MJ_CLOSE] = Create;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Create;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->DriverUnload = [](PDRIVER_OBJECT) { IoDeleteDevice(g_device); };
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &g_device);
    g_device->Flags |= DO_BUFFERED_IO;
    return status;
}

class AsioGate : public uactest::Test
{
  protected:
    void SetUp() override
    {
        g_asio = &asio;
        g_noInterface = false;
        NTSTATUS status;
        driver = standin::LoadDriver(Entry, u"asiogate", &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        file = standin::OpenFile(g_device, u"\\OVASIOPrivateInterface", &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    void TearDown() override
    {
        standin::CloseFile(file);
        standin::UnloadDriver(driver);
        uactest::Test::TearDown();
    }
    FakeAsio asio;
    PDRIVER_OBJECT driver = nullptr;
    PFILE_OBJECT file = nullptr;
};

struct Row
{
    const char *name;
    ULONG code;
    std::vector<uint8_t> in;
    ULONG out;
    bool is32;
    Log calls;
    NTSTATUS status;
    ULONG_PTR information;
};

std::vector<uint8_t> U32(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> b;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            b.push_back((uint8_t)(v >> (8 * i)));
    return b;
}

std::vector<uint8_t> U64(uint64_t v)
{
    std::vector<uint8_t> b(8);
    memcpy(b.data(), &v, 8);
    return b;
}
} // namespace

TEST_F(AsioGate, CodesAreBufferedSoundDeviceCodesWithTheirAccess)
{
    // CTL_CODE = (0x1D << 16) | (access << 14) | (function << 2), METHOD_BUFFERED.
    auto code = [](ULONG function, ULONG access) { return (0x1Du << 16) | (access << 14) | (function << 2); };
    struct
    {
        ULONG actual, function, access;
    } codes[] = {{IOCTL_ASIO_GET_DEVICE_NAME, 0x800, 1},   {IOCTL_ASIO_GET_CHANNEL_COUNTS, 0x801, 1},
                 {IOCTL_ASIO_GET_CHANNEL_INFO, 0x802, 3},  {IOCTL_ASIO_GET_SAMPLE_TYPES, 0x803, 1},
                 {IOCTL_ASIO_GET_LATENCY_TABLE, 0x804, 1}, {IOCTL_ASIO_SET_NOTIFY_EVENT, 0x805, 2},
                 {IOCTL_ASIO_GET_OWNER_STATE, 0x806, 1},   {IOCTL_ASIO_SET_SAMPLE_TYPE, 0x807, 2},
                 {IOCTL_ASIO_SET_LATENCY, 0x808, 2},       {IOCTL_ASIO_GET_BUFFER_FRAMES, 0x809, 1},
                 {IOCTL_ASIO_GET_SAMPLE_RATE, 0x80A, 1},   {IOCTL_ASIO_CHECK_SAMPLE_RATE, 0x80B, 2},
                 {IOCTL_ASIO_SET_SAMPLE_RATE, 0x80C, 2},   {IOCTL_ASIO_GET_BUFFER_SIZE_RANGE, 0x80D, 1},
                 {IOCTL_ASIO_MAP_BUFFERS, 0x80E, 3},       {IOCTL_ASIO_UNMAP_BUFFERS, 0x80F, 2},
                 {IOCTL_ASIO_START, 0x810, 2},             {IOCTL_ASIO_STOP, 0x811, 2},
                 {IOCTL_ASIO_CLEAR_NOTIFY_EVENT, 0x813, 2}, {IOCTL_ASIO_CHECK_MODE, 0x814, 2},
                 {IOCTL_ASIO_SET_MODE, 0x815, 2},          {IOCTL_ASIO_GET_MODE, 0x816, 1}};
    for (auto &c : codes)
        EXPECT_EQ(c.actual, code(c.function, c.access)) << std::hex << c.function;
    EXPECT_EQ(IOCTL_ASIO_GET_DEVICE_NAME, 0x1D6000u);
    EXPECT_EQ(IOCTL_ASIO_MAP_BUFFERS, 0x1DE038u);
    EXPECT_EQ(IOCTL_ASIO_GET_MODE, 0x1D6058u);
}

TEST_F(AsioGate, EachRequestPassesItsGateOrCompletesWithNothingDone)
{
    const NTSTATUS ok = STATUS_SUCCESS;
    const std::vector<uint8_t> none, four = U32({5});
    Row rows[] = {
        // Query requests: the operation runs when there is a buffer.
        {"name without buffer", IOCTL_ASIO_GET_DEVICE_NAME, none, 0, false, {}, ok, 0},
        {"name", IOCTL_ASIO_GET_DEVICE_NAME, none, 64, false, {"GetDeviceName 64"}, ok, 12},
        {"channel counts", IOCTL_ASIO_GET_CHANNEL_COUNTS, none, 16, false, {"GetChannelCounts 16"}, ok, 16},
        {"channel info", IOCTL_ASIO_GET_CHANNEL_INFO, U32({1, 0, 0, 0, 0}), 52, false, {"GetChannelInfo 52"}, ok, 52},
        {"sample types", IOCTL_ASIO_GET_SAMPLE_TYPES, none, 32, false, {"GetSampleTypes 32"}, ok, 12},
        {"latency table", IOCTL_ASIO_GET_LATENCY_TABLE, none, 44, false, {"GetLatencyTable 44"}, ok, 12},
        // Owner state: the size protocol.
        {"owner state, no room", IOCTL_ASIO_GET_OWNER_STATE, none, 0, false, {}, STATUS_BUFFER_OVERFLOW, 4},
        {"owner state, 2 bytes", IOCTL_ASIO_GET_OWNER_STATE, none, 2, false, {}, STATUS_BUFFER_TOO_SMALL, 0},
        {"owner state", IOCTL_ASIO_GET_OWNER_STATE, none, 4, false, {"GetOwnerState"}, ok, 4},
        // Event handles: exactly 8 bytes, or 4 from a 32-bit caller (sign-extended).
        {"notify event", IOCTL_ASIO_SET_NOTIFY_EVENT, U64(0x1234), 0, false, {"SetNotifyEvent 1234"}, ok, 0},
        {"notify event, 4 bytes from 64-bit", IOCTL_ASIO_SET_NOTIFY_EVENT, U32({0x1234}), 0, false, {}, ok, 0},
        {"notify event, 32-bit", IOCTL_ASIO_SET_NOTIFY_EVENT, U32({0xFFFFFFF0}), 0, true,
         {"SetNotifyEvent fffffffffffffff0"}, ok, 0},
        {"notify event, 8 bytes from 32-bit", IOCTL_ASIO_SET_NOTIFY_EVENT, U64(0x1234), 0, true, {}, ok, 0},
        {"start", IOCTL_ASIO_START, U64(0x88), 0, false, {"Start 88"}, ok, 0},
        // Commands with a 32-bit value.
        {"sample type", IOCTL_ASIO_SET_SAMPLE_TYPE, U32({17}), 0, false, {"SetSampleType 17"}, ok, 0},
        {"sample type, 3 bytes", IOCTL_ASIO_SET_SAMPLE_TYPE, {1, 2, 3}, 0, false, {}, ok, 0},
        {"latency", IOCTL_ASIO_SET_LATENCY, four, 0, false, {"SetLatency 5"}, ok, 0},
        {"latency with frames", IOCTL_ASIO_SET_LATENCY, four, 8, false, {"SetLatency 5", "GetBufferFrames"}, ok, 8},
        {"frames, 4 bytes", IOCTL_ASIO_GET_BUFFER_FRAMES, none, 4, false, {}, ok, 0},
        {"frames", IOCTL_ASIO_GET_BUFFER_FRAMES, none, 8, false, {"GetBufferFrames"}, ok, 8},
        {"sample rate", IOCTL_ASIO_GET_SAMPLE_RATE, none, 4, false, {"GetSampleRate"}, ok, 4},
        {"check rate", IOCTL_ASIO_CHECK_SAMPLE_RATE, U32({44100}), 0, false, {"CheckSampleRate 44100"}, ok, 0},
        {"set rate", IOCTL_ASIO_SET_SAMPLE_RATE, U32({48000}), 0, false, {"SetSampleRate 48000"}, ok, 0},
        {"size range, 15 bytes", IOCTL_ASIO_GET_BUFFER_SIZE_RANGE, none, 15, false, {}, ok, 0},
        {"size range", IOCTL_ASIO_GET_BUFFER_SIZE_RANGE, none, 16, false, {"GetBufferSizeRange"}, ok, 16},
        {"unmap", IOCTL_ASIO_UNMAP_BUFFERS, none, 0, false, {"UnmapBuffers"}, ok, 0},
        {"stop", IOCTL_ASIO_STOP, none, 0, false, {"Stop with IRP"}, ok, 0},
        {"stop with input", IOCTL_ASIO_STOP, four, 0, false, {}, ok, 0},
        {"clear event", IOCTL_ASIO_CLEAR_NOTIFY_EVENT, none, 0, false, {"ClearNotifyEvent"}, ok, 0},
        {"clear event with input", IOCTL_ASIO_CLEAR_NOTIFY_EVENT, four, 0, false, {}, ok, 0},
        {"check mode sets it too", IOCTL_ASIO_CHECK_MODE, U32({1}), 0, false, {"CheckMode 1", "SetMode 1"}, ok, 0},
        {"set mode", IOCTL_ASIO_SET_MODE, U32({0}), 0, false, {"SetMode 0"}, ok, 0},
        {"get mode", IOCTL_ASIO_GET_MODE, none, 4, false, {"GetMode"}, ok, 4},
        // Buffer mapping: the request must hold all the entries it announces.
        {"map without input", IOCTL_ASIO_MAP_BUFFERS, none, 16, false, {}, ok, 0},
        {"map, header short", IOCTL_ASIO_MAP_BUFFERS, U32({0, 0}), 16, false, {}, STATUS_INVALID_PARAMETER, 0},
        {"map, entries missing", IOCTL_ASIO_MAP_BUFFERS, U32({0, 2, 256, 0, 0}), 16, false, {},
         STATUS_INVALID_PARAMETER, 0},
        {"map, count overflows", IOCTL_ASIO_MAP_BUFFERS, U32({0, 0xFFFFFFFF, 256}), 16, false, {},
         STATUS_INVALID_PARAMETER, 0},
        {"map", IOCTL_ASIO_MAP_BUFFERS, U32({0, 2, 256, 0, 0, 1, 0}), 16, false, {"MapBuffers 2 16"}, ok, 16},
        {"map, 32-bit", IOCTL_ASIO_MAP_BUFFERS, U32({0, 2, 256, 0, 0, 1, 0}), 8, true, {"MapBuffers 2 16"}, ok, 8},
        // Anything else.
        {"undefined function", CTL_CODE(0x1D, 0x812, METHOD_BUFFERED, FILE_WRITE_ACCESS), none, 0, false, {},
         STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.name);
        asio.log.clear();
        asio.newLength = 12;
        std::vector<uint8_t> out(r.out + 1, 0xEE);
        ULONG_PTR information = 99;
        NTSTATUS status = standin::DeviceIoControl(file, r.code, r.in.empty() ? nullptr : r.in.data(),
                                                   (ULONG)r.in.size(), r.out ? out.data() : nullptr, r.out,
                                                   &information, r.is32);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(information, r.information);
        EXPECT_EQ(asio.log, r.calls);
        EXPECT_EQ(out[r.out], 0xEE) << "written past the caller's buffer";
    }
}

TEST_F(AsioGate, MappedAddressesAreNarrowedInOrderForA32BitCaller)
{
    std::vector<uint8_t> in = U32({0, 3, 256, 0, 0, 0, 1, 1, 0});
    std::vector<uint8_t> out64(24), out32(12);
    ULONG_PTR information = 0;
    ASSERT_EQ(standin::DeviceIoControl(file, IOCTL_ASIO_MAP_BUFFERS, in.data(), (ULONG)in.size(), out64.data(), 24,
                                       &information, false),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 24u);
    ASSERT_EQ(standin::DeviceIoControl(file, IOCTL_ASIO_MAP_BUFFERS, in.data(), (ULONG)in.size(), out32.data(), 12,
                                       &information, true),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 12u);
    for (int i = 0; i < 3; ++i)
    {
        uint64_t wide;
        uint32_t narrow;
        memcpy(&wide, out64.data() + 8 * i, 8);
        memcpy(&narrow, out32.data() + 4 * i, 4);
        EXPECT_EQ(wide, 0x100000000ull * (i + 1) + 0x23456789 + i);
        EXPECT_EQ(narrow, (uint32_t)wide) << i;
    }
    // Without its temporary buffer the 32-bit request fails cleanly.
    standin::verifier::FailAllocationsWithTag('pada', 1);
    asio.log.clear();
    EXPECT_EQ(standin::DeviceIoControl(file, IOCTL_ASIO_MAP_BUFFERS, in.data(), (ULONG)in.size(), out32.data(), 12,
                                       &information, true),
              STATUS_INSUFFICIENT_RESOURCES);
    standin::verifier::ClearInjections();
    EXPECT_TRUE(asio.log.empty());
}

TEST_F(AsioGate, StatusesOfTheOperationsReachTheCallerWithTheirByteCounts)
{
    std::vector<uint8_t> out(64, 0);
    ULONG_PTR information = 0;
    // Rule A: the operation's length also on STATUS_BUFFER_OVERFLOW.
    asio.status = STATUS_BUFFER_OVERFLOW;
    asio.newLength = 8;
    EXPECT_EQ(standin::DeviceIoControl(file, IOCTL_ASIO_GET_DEVICE_NAME, nullptr, 0, out.data(), 8, &information),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(information, 8u);
    // Rule B: nothing on a failure.
    asio.status = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(standin::DeviceIoControl(file, IOCTL_ASIO_GET_CHANNEL_COUNTS, nullptr, 0, out.data(), 16,
                                       &information),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(information, 0u);
    // The frames request's status replaces the latency's.
    asio.status = STATUS_SUCCESS;
    asio.framesStatus = STATUS_UNSUCCESSFUL;
    std::vector<uint8_t> four = U32({3});
    EXPECT_EQ(standin::DeviceIoControl(file, IOCTL_ASIO_SET_LATENCY, four.data(), 4, out.data(), 8, &information),
              STATUS_UNSUCCESSFUL);
    // The set-mode request's status replaces the check's.
    asio.checkStatus = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(standin::DeviceIoControl(file, IOCTL_ASIO_CHECK_MODE, four.data(), 4, nullptr, 0, &information),
              STATUS_SUCCESS);

    // The output beyond the caller's input never carries stale bytes.
    std::vector<uint8_t> in = U32({7, 1, 0, 0, 0});
    std::vector<uint8_t> info(52, 0xEE);
    ASSERT_EQ(standin::DeviceIoControl(file, IOCTL_ASIO_GET_CHANNEL_INFO, in.data(), 20, info.data(), 52,
                                       &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 52u);
    EXPECT_EQ(std::vector<uint8_t>(info.begin(), info.begin() + 20), in);
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 20, info.end()), std::vector<uint8_t>(32, 0));

    // Without the device's interface: STATUS_INVALID_PARAMETER.
    g_noInterface = true;
    EXPECT_EQ(standin::DeviceIoControl(file, IOCTL_ASIO_GET_MODE, nullptr, 0, out.data(), 4, &information),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(information, 0u);
}
