// ASIO client of the virtual host.
#include "testbed/host/asio_client.h"

#include <sys/mman.h>
#include <unistd.h>

namespace host
{
AsioClient::AsioClient(PDEVICE_OBJECT device, bool is32bit) : m_Device(device), m_Is32(is32bit)
{
}

AsioClient::~AsioClient()
{
    Close();
}

NTSTATUS AsioClient::Open(const std::u16string &fileName)
{
    if (m_File)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    m_File = standin::OpenFile(m_Device, fileName, &status, m_Is32);
    return status;
}

void AsioClient::Close()
{
    if (m_File)
        standin::CloseFile(m_File);
    m_File = nullptr;
}

AsioClient::Result AsioClient::Ioctl(ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength)
{
    if (!m_File)
        return {STATUS_INVALID_HANDLE, 0};
    ULONG_PTR information = 0;
    NTSTATUS status = standin::DeviceIoControl(m_File, code, in, inLength, out, outLength, &information, m_Is32);
    return {status, information};
}

AsioClient::Result AsioClient::GetUlongs(ULONG code, std::vector<ULONG> *values, ULONG count)
{
    values->assign(count, 0);
    return Ioctl(code, nullptr, 0, values->data(), count * sizeof(ULONG));
}

AsioClient::Result AsioClient::SetUlong(ULONG code, ULONG value)
{
    return Ioctl(code, &value, sizeof value, nullptr, 0);
}

AsioClient::Result AsioClient::SendHandle(ULONG code, HANDLE handle)
{
    if (m_Is32)
    {
        ULONG narrow = (ULONG)(ULONG_PTR)handle;
        return Ioctl(code, &narrow, sizeof narrow, nullptr, 0);
    }
    ULONG64 wide = (ULONG64)(ULONG_PTR)handle;
    return Ioctl(code, &wide, sizeof wide, nullptr, 0);
}

AsioClient::Result AsioClient::MapBuffers(ULONG bufferFrames, const std::vector<MapEntry> &entries, ULONG endpoints,
                                          std::vector<ULONG64> *addresses)
{
    std::vector<ULONG> in(3 + 2 * entries.size());
    in[1] = (ULONG)entries.size();
    in[2] = bufferFrames;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        in[3 + 2 * i] = entries[i].isInput;
        in[4 + 2 * i] = entries[i].channel;
    }
    ULONG entrySize = m_Is32 ? 4 : 8;
    std::vector<uint8_t> out(endpoints * entrySize);
    Result r = Ioctl(asio::kMapBuffers, in.data(), (ULONG)(in.size() * sizeof(ULONG)), out.data(), (ULONG)out.size());
    addresses->clear();
    if (NT_SUCCESS(r.status))
        for (ULONG_PTR off = 0; off + entrySize <= r.information; off += entrySize)
        {
            ULONG64 a = 0;
            memcpy(&a, out.data() + off, entrySize);
            addresses->push_back(a);
        }
    return r;
}

AsioClient::Result AsioClient::UnmapBuffers()
{
    return Ioctl(asio::kUnmapBuffers, nullptr, 0, nullptr, 0);
}

bool AsioClient::ViewIsMapped(ULONG64 address)
{
    long page = sysconf(_SC_PAGESIZE);
    auto start = reinterpret_cast<void *>(address & ~(ULONG64)(page - 1));
    unsigned char resident;
    return mincore(start, 1, &resident) == 0;
}

asio::SharedBufferHeader AsioClient::ReadHeader(ULONG64 address)
{
    asio::SharedBufferHeader h;
    memcpy(&h, reinterpret_cast<const void *>(address), sizeof h);
    return h;
}
} // namespace host
