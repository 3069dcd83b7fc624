// ASIO client of the virtual host.
#include "testbed/host/asio_client.h"

#include <algorithm>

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

NTSTATUS AsioClient::Share(const AsioClient &holder)
{
    if (m_File || !m_Process || !holder.m_File || !holder.m_Process)
        return STATUS_INVALID_DEVICE_STATE;
    if (!standin::DuplicateFileHandle(holder.m_Process, holder.m_File, m_Process))
        return STATUS_INVALID_HANDLE;
    m_File = holder.m_File;
    return STATUS_SUCCESS;
}

void AsioClient::Close()
{
    if (m_File && m_Process)
        standin::CloseFile(m_Process, m_File);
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
    NTSTATUS status =
        standin::DeviceIoControl(m_Process, m_File, code, in, inLength, out, outLength, &information, m_Is32);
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

size_t AsioClient::CancelIo()
{
    return m_File ? standin::CancelFileIo(m_File) : 0;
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

namespace host
{
uint8_t AsioClient::OutputByte(uint32_t seed, ULONG endpoint, uint64_t index)
{
    // splitmix64 of the 8-byte word, one byte of it.
    uint64_t z = ((uint64_t)seed << 40 ^ (uint64_t)endpoint << 32) + (index >> 3) * 0x9E3779B97F4A7C15ull +
                 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (uint8_t)(z >> (8 * (index & 7)));
}

uint8_t AsioClient::StreamByte(uint32_t seed, ULONG endpoint, uint64_t index, ULONG containerBytes, ULONG validBits)
{
    uint8_t b = OutputByte(seed, endpoint, index);
    const ULONG low = containerBytes ? 8 * containerBytes - validBits : 0;
    if (!low)
        return b;
    const ULONG at = (ULONG)(index % containerBytes);
    if (8 * (at + 1) <= low)
        return 0;
    return 8 * at < low ? (uint8_t)(b & (0xFF << (low - 8 * at))) : b;
}

bool AsioClient::SampleTypeLayout(ULONG type, ULONG *containerBytes, ULONG *validBits)
{
    switch (type)
    {
    case 16:
        return *containerBytes = 2, *validBits = 16, true;
    case 17:
        return *containerBytes = 3, *validBits = 24, true;
    case 18:
        return *containerBytes = 4, *validBits = 32, true;
    case 24:
    case 25:
    case 26:
    case 27:
        return *containerBytes = 4, *validBits = 16 + 2 * (type - 24) + (type == 27 ? 2 : 0), true;
    default:
        return false;
    }
}

void AsioClient::UrbShape(ULONG rate, bool dsd, ULONG bufferFrames, ULONG *k, ULONG *msPerUrb, ULONG *count,
                          ULONG *inFlight)
{
    *k = dsd ? rate / 64000 : rate / 1000;
    ULONG ms = *k ? bufferFrames / *k : 0;
    ms = std::max<ULONG>(ms, 2);
    if (ms >= 20)
        *msPerUrb = 5, *count = std::min<ULONG>(ms / 5, 5);
    else if (ms >= 16)
        *msPerUrb = 4, *count = ms / 4;
    else if (ms >= 8)
        *msPerUrb = 2, *count = ms / 2;
    else
        *msPerUrb = 1, *count = ms;
    *inFlight = *count > 2 ? *count - 1 : *count;
}

AsioClient::StreamReport AsioClient::Stream(const StreamOptions &o)
{
    StreamReport r;
    r.bufferFrames = o.bufferFrames;
    std::vector<ULONG> counts;
    r.status = GetUlongs(asio::kGetChannelCounts, &counts, 4).status;
    if (!NT_SUCCESS(r.status))
        return r;
    std::vector<MapEntry> entries;
    for (ULONG ch = 0; ch < counts[1]; ++ch)
        entries.push_back({0, ch});
    for (ULONG ch = 0; ch < counts[2]; ++ch)
        entries.push_back({1, ch});
    std::vector<ULONG64> addresses;
    r.status = MapBuffers(o.bufferFrames, entries, counts[0], &addresses).status;
    if (!NT_SUCCESS(r.status))
        return r;
    std::vector<ULONG> v;
    ULONG rate = 0, mode = 0;
    if (NT_SUCCESS(GetUlongs(asio::kGetSampleRate, &v, 1).status))
        rate = v[0];
    if (NT_SUCCESS(GetUlongs(asio::kGetMode, &v, 1).status))
        mode = v[0];
    UrbShape(rate, mode == 1, o.bufferFrames, &r.framesPerMs, &r.msPerUrb, &r.urbCount, &r.urbsInFlight);
    for (ULONG64 a : addresses)
    {
        EndpointReport e;
        e.address = a;
        if (!ReadHeader(a, &e.header) || !e.header.active || !e.header.channels)
            continue;
        (e.header.direction ? r.capture : r.render).push_back(e);
    }

    // The sample layout of the device's sample type; the output stream
    // carries its valid bits only.
    ULONG containerBytes = 4, validBits = 32;
    if (NT_SUCCESS(GetUlongs(asio::kGetSampleTypes, &v, 7).status))
        SampleTypeLayout(v[0], &containerBytes, &validBits);
    const ULONG container = mode == 1 ? 0 : containerBytes;
    auto outByte = [&](ULONG endpoint, uint64_t index) {
        return StreamByte(o.seed, endpoint, index, container, validBits);
    };
    // Frames written to each render ring (its output stream's index) and
    // frames the driver took, from the position's progress.
    std::vector<uint64_t> written(r.render.size()), taken(r.render.size());
    std::vector<ULONG> lastRender(r.render.size());
    auto writeUpTo = [&](size_t i, uint64_t upTo) {
        EndpointReport &e = r.render[i];
        uint8_t *ring = Ring(e.address);
        ULONG bytes = e.header.ringBytes;
        for (uint64_t f = written[i]; f < upTo; ++f)
        {
            uint64_t at = ((uint64_t)e.header.startPosition + f * e.frameBytes) % bytes;
            for (ULONG b = 0; b < e.frameBytes; ++b)
                ring[at + b] = outByte((ULONG)i, f * e.frameBytes + b);
        }
        written[i] = std::max(written[i], upTo);
    };
    // The driver fills its first URBs from the render rings during the
    // start request, so the head start is written before it, from the start
    // position and pre-roll the URB shape gives.
    for (auto *list : {&r.render, &r.capture})
        for (EndpointReport &e : *list)
            e.frameBytes = (mode == 1 ? 8 : containerBytes) * e.header.channels;
    const ULONG uk = r.msPerUrb * r.framesPerMs;
    r.prerollFrames = (r.urbCount <= 2 ? 2 : r.urbCount - 1) * uk;
    r.writeAhead = r.prerollFrames + o.bufferFrames + 2 * uk;
    for (size_t i = 0; i < r.render.size(); ++i)
    {
        EndpointReport &e = r.render[i];
        ULONG urbBytes = uk * e.frameBytes;
        e.header.startPosition = r.urbCount <= 2 && e.header.ringBytes > urbBytes ? e.header.ringBytes - urbBytes : 0;
        lastRender[i] = e.header.startPosition;
        writeUpTo(i, std::min<uint64_t>(r.writeAhead, e.header.ringBytes / e.frameBytes));
    }
    HANDLE event = CreateEvent();
    r.status = SendHandle(asio::kStart, event).status;
    if (!NT_SUCCESS(r.status))
    {
        CloseHandle(event);
        return r;
    }
    for (auto *list : {&r.render, &r.capture})
        for (EndpointReport &e : *list)
        {
            ULONG expected = e.header.startPosition;
            ReadHeader(e.address, &e.header);
            if (e.header.direction == 0 &&
                (e.header.startPosition != expected || e.header.prerollBytes != r.prerollFrames * e.frameBytes))
                r.status = STATUS_DATA_ERROR; // the driver does not start where the protocol says
        }
    std::vector<ULONG> lastCapture(r.capture.size(), 0);
    std::vector<uint64_t> got(r.capture.size());
    uint64_t inputFrames = 0;             // frames of the block source (first capture, else render taken)
    uint64_t queuedOutput = r.writeAhead; // output frames the host has produced so far
    bool late = false;                    // in the current buffer's period
    const ULONGLONG begin = standin::Now();
    const ULONGLONG end = begin + o.milliseconds * standin::kMs;
    while (standin::Now() < end)
    {
        NTSTATUS w = Wait(event, 100 * standin::kMs);
        if (w != STATUS_SUCCESS)
        {
            r.status = w;
            break;
        }
        for (size_t i = 0; i < r.capture.size(); ++i)
        {
            EndpointReport &e = r.capture[i];
            asio::SharedBufferHeader h;
            if (!ReadHeader(e.address, &h) || !e.frameBytes)
                continue;
            ULONG bytes = e.header.ringBytes;
            ULONG gained = (h.position + bytes - lastCapture[i]) % bytes;
            const uint8_t *ring = Ring(e.address);
            if (i == 0 && o.keepInput)
                for (ULONG b = 0; b < gained; ++b)
                    r.input.push_back(ring[(lastCapture[i] + b) % bytes]);
            const bool overrun = gained + e.frameBytes * uk >= bytes;
            if (overrun)
                late = true; // frames may have been overwritten unread
            if (i == 0 && o.keepInput && gained)
                r.reads.push_back({standin::Now(), r.input.size(), overrun});
            lastCapture[i] = h.position;
            got[i] += gained / e.frameBytes;
            e.frames = got[i];
        }
        for (size_t i = 0; i < r.render.size(); ++i)
        {
            EndpointReport &e = r.render[i];
            asio::SharedBufferHeader h;
            if (!ReadHeader(e.address, &h) || !e.frameBytes)
                continue;
            ULONG bytes = e.header.ringBytes;
            taken[i] += ((h.position + bytes - lastRender[i]) % bytes) / e.frameBytes;
            lastRender[i] = h.position;
            if (taken[i] > written[i])
                late = true;
        }
        uint64_t source = !r.capture.empty() ? got[0] : (!r.render.empty() ? taken[0] : 0);
        while (inputFrames + o.bufferFrames <= source)
        {
            inputFrames += o.bufferFrames;
            queuedOutput += o.bufferFrames;
            ++r.bufferSwitches;
            if (late)
                ++r.lateSwitches;
            late = false;
        }
        for (size_t i = 0; i < r.render.size(); ++i)
        {
            EndpointReport &e = r.render[i];
            if (!e.frameBytes)
                continue;
            uint64_t room = taken[i] + e.header.ringBytes / e.frameBytes;
            writeUpTo(i, std::min(queuedOutput, room));
            e.frames = written[i];
        }
        ++r.wakes;
        if (o.during)
            o.during(*this, (standin::Now() - begin) / standin::kMs);
        if (o.stopEarly && o.stopEarly())
            break;
        if (o.buffers && r.bufferSwitches >= o.buffers)
            break;
        if (o.leaveAfterWakes && r.wakes >= o.leaveAfterWakes)
        {
            // The event stays open in the process (its end closes it).
            r.running = true;
            return r;
        }
    }
    r.stopStatus = Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status;
    CloseHandle(event);
    return r;
}
} // namespace host
