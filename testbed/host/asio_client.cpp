// ASIO client of the virtual host.
#include "testbed/host/asio_client.h"

namespace host
{
AsioClient::AsioClient(PDEVICE_OBJECT device, bool is32bit, const std::string &processName)
    : m_Device(device), m_Is32(is32bit), m_Process(standin::CreateProcess(processName, is32bit))
{
}

AsioClient::~AsioClient()
{
    if (m_Process)
    {
        Close();
        Exit();
    }
}

NTSTATUS AsioClient::Open(const std::u16string &fileName)
{
    if (m_File || !m_Process)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    m_File = standin::OpenFile(m_Process, m_Device, fileName, &status);
    return status;
}

void AsioClient::Close()
{
    if (m_File)
        standin::CloseFile(m_File);
    m_File = nullptr;
}

void AsioClient::Exit()
{
    if (!m_Process)
        return;
    standin::EndProcess(m_Process);
    m_Process = nullptr;
    m_File = nullptr;
}

HANDLE AsioClient::CreateEvent(EVENT_TYPE type, ACCESS_MASK access)
{
    return m_Process ? standin::CreateUserEvent(m_Process, type, false, access) : nullptr;
}

NTSTATUS AsioClient::Wait(HANDLE event, ULONGLONG timeout)
{
    return m_Process ? standin::WaitUserEvent(m_Process, event, timeout) : STATUS_INVALID_HANDLE;
}

NTSTATUS AsioClient::CloseHandle(HANDLE handle)
{
    return m_Process ? standin::CloseUserHandle(m_Process, handle) : STATUS_INVALID_HANDLE;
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

bool AsioClient::CanAccess(ULONG64 address, size_t bytes) const
{
    return m_Process && standin::IsUserMemory(m_Process, address, bytes);
}

bool AsioClient::ReadHeader(ULONG64 address, asio::SharedBufferHeader *header) const
{
    if (!CanAccess(address, sizeof *header))
        return false;
    memcpy(header, reinterpret_cast<const void *>(address), sizeof *header);
    return true;
}
} // namespace host
