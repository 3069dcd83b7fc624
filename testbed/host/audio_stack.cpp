// Audio stack of the virtual host.
#include "testbed/host/audio_stack.h"
#include "testbed/host/pnp_manager.h"

#include "platform/portcls/pc_standin.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

namespace host
{
namespace
{
std::string Text(const char *format, ULONG a, ULONG b = 0, ULONG c = 0, ULONG d = 0)
{
    char buf[160];
    snprintf(buf, sizeof buf, format, a, b, c, d);
    return buf;
}

// A GET whose size is asked first (empty buffer), then read.
std::vector<uint8_t> GetSized(const std::function<KsResult(void *, ULONG)> &get, NTSTATUS *status)
{
    KsResult r = get(nullptr, 0);
    if (r.status != STATUS_BUFFER_OVERFLOW && r.status != STATUS_BUFFER_TOO_SMALL)
    {
        *status = NT_SUCCESS(r.status) ? STATUS_UNSUCCESSFUL : r.status;
        return {};
    }
    std::vector<uint8_t> bytes(r.information);
    r = get(bytes.data(), (ULONG)bytes.size());
    *status = r.status;
    if (!NT_SUCCESS(r.status))
        return {};
    bytes.resize(r.information);
    return bytes;
}

// The pins the stack has in RUN, in the order they got there.
std::mutex g_runningLock;
std::vector<PFILE_OBJECT> g_running;

void NoteState(PFILE_OBJECT pin, KSSTATE state)
{
    std::lock_guard<std::mutex> hold(g_runningLock);
    g_running.erase(std::remove(g_running.begin(), g_running.end(), pin), g_running.end());
    if (state == KSSTATE_RUN)
        g_running.push_back(pin);
}

template <class T> std::vector<T> Items(const std::vector<uint8_t> &bytes)
{
    std::vector<T> out;
    if (bytes.size() < sizeof(KSMULTIPLE_ITEM))
        return out;
    KSMULTIPLE_ITEM h;
    memcpy(&h, bytes.data(), sizeof h);
    if (h.Size > bytes.size() || (h.Size - sizeof h) / sizeof(T) < h.Count)
        return out;
    out.resize(h.Count);
    if (h.Count)
        memcpy(out.data(), bytes.data() + sizeof h, h.Count * sizeof(T));
    return out;
}
} // namespace

std::vector<FilterInterface> AudioStack::FindFilters(const GUID &category)
{
    std::vector<FilterInterface> out;
    for (auto &i : standin::DeviceInterfaces())
        if (i.enabled && IsEqualGUID(i.classGuid, category) && !i.referenceString.empty())
            out.push_back({i.pdo, i.referenceString, i.symbolicLink});
    return out;
}

PFILE_OBJECT AudioStack::OpenFilter(PDEVICE_OBJECT pdo, const std::u16string &name, NTSTATUS *status)
{
    return standin::OpenFile(pdo, u"\\" + name, status);
}

PFILE_OBJECT AudioStack::OpenPin(PFILE_OBJECT filter, ULONG pinId, const void *format, ULONG formatBytes,
                                 NTSTATUS *status, const KSPIN_INTERFACE *interfaceId)
{
    KSPIN_CONNECT connect{};
    if (interfaceId)
        connect.Interface = *interfaceId;
    else
    {
        connect.Interface.Set = KSINTERFACESETID_Standard;
        connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    }
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.PinId = pinId;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    std::u16string name = pcstandin::PinCreateName(connect, format, formatBytes);
    return standin::OpenFile(filter->DeviceObject, name, status, false, filter);
}

void AudioStack::Close(PFILE_OBJECT file)
{
    if (!file)
        return;
    NoteState(file, KSSTATE_STOP);
    standin::CloseFile(file);
}

KsResult AudioStack::Property(PFILE_OBJECT file, const void *request, ULONG requestBytes, void *value, ULONG valueBytes)
{
    ULONG_PTR info = 0;
    NTSTATUS s = standin::DeviceIoControl(file, IOCTL_KS_PROPERTY, request, requestBytes, value, valueBytes, &info);
    return {s, info};
}

KsResult AudioStack::FilterProperty(PFILE_OBJECT file, const GUID &set, ULONG id, ULONG verb, void *value,
                                    ULONG valueBytes)
{
    KSPROPERTY p{set, id, verb};
    return Property(file, &p, sizeof p, value, valueBytes);
}

KsResult AudioStack::PinProperty(PFILE_OBJECT file, const GUID &set, ULONG id, ULONG pinId, ULONG verb, void *value,
                                 ULONG valueBytes)
{
    KSP_PIN p{{set, id, verb}, pinId, 0};
    return Property(file, &p, sizeof p, value, valueBytes);
}

KsResult AudioStack::NodeProperty(PFILE_OBJECT file, const GUID &set, ULONG id, ULONG nodeId, LONG channel, ULONG verb,
                                  void *value, ULONG valueBytes)
{
    KSNODEPROPERTY_AUDIO_CHANNEL p{{{set, id, verb | KSPROPERTY_TYPE_TOPOLOGY}, nodeId, 0}, channel, 0};
    return Property(file, &p, sizeof p, value, valueBytes);
}

KsResult AudioStack::EnableEvent(PFILE_OBJECT file, const GUID &set, ULONG id, ULONG nodeId, PKEVENT event,
                                 KSEVENTDATA *data)
{
    memset(data, 0, sizeof *data);
    data->NotificationType = KSEVENTF_EVENT_OBJECT;
    data->EventObject.Event = event;
    ULONG_PTR info = 0;
    NTSTATUS s;
    if (nodeId == ULONG(-1))
    {
        KSEVENT e{set, id, KSEVENT_TYPE_ENABLE};
        s = standin::DeviceIoControl(file, IOCTL_KS_ENABLE_EVENT, &e, sizeof e, data, sizeof *data, &info);
    }
    else
    {
        KSE_NODE e{{set, id, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY}, nodeId, 0};
        s = standin::DeviceIoControl(file, IOCTL_KS_ENABLE_EVENT, &e, sizeof e, data, sizeof *data, &info);
    }
    return {s, info};
}

KsResult AudioStack::EnableSemaphoreEvent(PFILE_OBJECT file, const GUID &set, ULONG id, ULONG nodeId,
                                          PRKSEMAPHORE semaphore, KSEVENTDATA *data)
{
    memset(data, 0, sizeof *data);
    data->NotificationType = KSEVENTF_SEMAPHORE_OBJECT;
    data->SemaphoreObject.Semaphore = semaphore;
    data->SemaphoreObject.Adjustment = 1;
    ULONG_PTR info = 0;
    KSE_NODE e{{set, id, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY}, nodeId, 0};
    NTSTATUS s = standin::DeviceIoControl(file, IOCTL_KS_ENABLE_EVENT, &e, sizeof e, data, sizeof *data, &info);
    return {s, info};
}

KsResult AudioStack::DisableEvent(PFILE_OBJECT file, KSEVENTDATA *data)
{
    ULONG_PTR info = 0;
    NTSTATUS s =
        standin::DeviceIoControl(file, IOCTL_KS_DISABLE_EVENT, data, data ? sizeof *data : 0, nullptr, 0, &info);
    return {s, info};
}

FilterTopology AudioStack::Enumerate(PFILE_OBJECT filter)
{
    FilterTopology t;
    NTSTATUS s;
    auto filterGet = [&](ULONG set, ULONG id) {
        (void)set;
        return GetSized(
            [&](void *v, ULONG n) {
                return FilterProperty(filter, KSPROPSETID_Topology, id, KSPROPERTY_TYPE_GET, v, n);
            },
            &s);
    };
    t.categories = Items<GUID>(filterGet(0, KSPROPERTY_TOPOLOGY_CATEGORIES));
    t.nodeTypes = Items<GUID>(filterGet(0, KSPROPERTY_TOPOLOGY_NODES));
    t.connections = Items<KSTOPOLOGY_CONNECTION>(filterGet(0, KSPROPERTY_TOPOLOGY_CONNECTIONS));
    ULONG pinCount = 0;
    if (!NT_SUCCESS(FilterProperty(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, &pinCount,
                                   sizeof pinCount)
                        .status))
        t.problems.push_back("pin count not answered");
    for (ULONG p = 0; p < pinCount; ++p)
    {
        PinInfo info;
        PinProperty(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, p, KSPROPERTY_TYPE_GET, &info.dataFlow, 4);
        PinProperty(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, p, KSPROPERTY_TYPE_GET, &info.communication,
                    4);
        PinProperty(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, p, KSPROPERTY_TYPE_GET, &info.category,
                    sizeof(GUID));
        info.hasName = NT_SUCCESS(
            PinProperty(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, p, KSPROPERTY_TYPE_GET, &info.name, sizeof(GUID))
                .status);
        PinProperty(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, p, KSPROPERTY_TYPE_GET, &info.instances,
                    sizeof info.instances);
        auto ranges = GetSized(
            [&](void *v, ULONG n) {
                return PinProperty(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, p, KSPROPERTY_TYPE_GET, v, n);
            },
            &s);
        if (ranges.size() >= sizeof(KSMULTIPLE_ITEM))
        {
            KSMULTIPLE_ITEM h;
            memcpy(&h, ranges.data(), sizeof h);
            size_t off = sizeof h;
            for (ULONG i = 0; i < h.Count && off + sizeof(KSDATARANGE) <= ranges.size(); ++i)
            {
                KSDATARANGE r;
                memcpy(&r, ranges.data() + off, sizeof r);
                if (r.FormatSize < sizeof r || off + r.FormatSize > ranges.size())
                {
                    t.problems.push_back(Text("pin %u: a data range of bad size %u", p, r.FormatSize));
                    break;
                }
                info.dataRanges.emplace_back(ranges.begin() + off, ranges.begin() + off + r.FormatSize);
                off += (r.FormatSize + 7) & ~7u;
                if (r.Flags & KSDATARANGE_ATTRIBUTES)
                {
                    KSMULTIPLE_ITEM a{};
                    if (off + sizeof a <= ranges.size())
                        memcpy(&a, ranges.data() + off, sizeof a);
                    off += (a.Size + 7) & ~7u;
                }
            }
        }
        t.pins.push_back(info);
    }

    // The checks of an audio stack's graph builder.
    ULONG nodes = (ULONG)t.nodeTypes.size();
    std::set<std::tuple<ULONG, ULONG, ULONG, ULONG>> seen;
    std::vector<std::set<ULONG>> inputsConnected(nodes);
    for (auto &c : t.connections)
    {
        if (!seen.insert({c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin}).second)
            t.problems.push_back(
                Text("duplicate connection %u/%u -> %u/%u", c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin));
        if (c.FromNode == KSFILTER_NODE ? c.FromNodePin >= pinCount : c.FromNode >= nodes)
            t.problems.push_back(Text("connection from %u/%u out of range", c.FromNode, c.FromNodePin));
        if (c.ToNode == KSFILTER_NODE ? c.ToNodePin >= pinCount : c.ToNode >= nodes)
            t.problems.push_back(Text("connection to %u/%u out of range", c.ToNode, c.ToNodePin));
        if (c.FromNode != KSFILTER_NODE && c.FromNode < nodes && c.FromNodePin != 0)
            t.problems.push_back(Text("connection leaves node %u by input pin %u", c.FromNode, c.FromNodePin));
        if (c.ToNode != KSFILTER_NODE && c.ToNode < nodes)
        {
            if (c.ToNodePin == 0)
                t.problems.push_back(Text("connection enters node %u by its output pin", c.ToNode));
            else
                inputsConnected[c.ToNode].insert(c.ToNodePin);
        }
    }
    for (ULONG n = 0; n < nodes; ++n)
    {
        // Node inputs are numbered 1..k without gaps.
        ULONG expected = 1;
        for (ULONG pin : inputsConnected[n])
        {
            if (pin != expected)
                t.problems.push_back(Text("node %u: input pin %u unconnected", n, expected));
            expected = pin + 1;
        }
        if (inputsConnected[n].empty())
            t.problems.push_back(Text("node %u has no connected input", n));
    }
    // Every node's output must be reachable from some filter pin.
    std::vector<bool> reached(nodes, false);
    bool grew = true;
    while (grew)
    {
        grew = false;
        for (auto &c : t.connections)
        {
            bool fromReached = c.FromNode == KSFILTER_NODE || (c.FromNode < nodes && reached[c.FromNode]);
            if (fromReached && c.ToNode != KSFILTER_NODE && c.ToNode < nodes && !reached[c.ToNode])
                reached[c.ToNode] = grew = true;
        }
    }
    for (ULONG n = 0; n < nodes; ++n)
        if (!reached[n])
            t.problems.push_back(Text("node %u is not reachable from a pin", n));
    return t;
}

NTSTATUS AudioStack::SetState(PFILE_OBJECT pin, KSSTATE state)
{
    KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    ULONG current = 0;
    KsResult r = Property(pin, &p, sizeof p, &current, sizeof current);
    if (!NT_SUCCESS(r.status))
        return r.status;
    while (current != (ULONG)state)
    {
        ULONG next = current < (ULONG)state ? current + 1 : current - 1;
        p.Flags = KSPROPERTY_TYPE_SET;
        r = Property(pin, &p, sizeof p, &next, sizeof next);
        if (!NT_SUCCESS(r.status))
            break;
        current = next;
    }
    NoteState(pin, (KSSTATE)current);
    return NT_SUCCESS(r.status) ? STATUS_SUCCESS : r.status;
}

std::vector<PFILE_OBJECT> AudioStack::RunningPins()
{
    std::lock_guard<std::mutex> hold(g_runningLock);
    return g_running;
}

NTSTATUS AudioStack::SystemSleep(PnpManager &pnp, PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state, ULONG asleepMs)
{
    std::vector<PFILE_OBJECT> paused;
    NTSTATUS status = STATUS_SUCCESS;
    for (PFILE_OBJECT pin : RunningPins())
    {
        NTSTATUS s = SetState(pin, KSSTATE_PAUSE);
        if (NT_SUCCESS(s))
            paused.push_back(pin);
        else if (NT_SUCCESS(status))
            status = s;
    }
    NTSTATUS query = pnp.SystemPower(pdo, IRP_MN_QUERY_POWER, state);
    if (NT_SUCCESS(query))
    {
        NTSTATUS s = pnp.SystemPower(pdo, IRP_MN_SET_POWER, state);
        if (NT_SUCCESS(s))
        {
            standin::SleepMs(asleepMs);
            s = pnp.SystemPower(pdo, IRP_MN_SET_POWER, PowerSystemWorking);
        }
        // The device powers up after the system: the streams start again
        // once it is back.
        PDEVICE_OBJECT fdo = pcstandin::AdapterFdo(pdo);
        for (ULONG waited = 0; fdo && pcstandin::DevicePowerState(fdo) != PowerDeviceD0 && waited < 5000; ++waited)
            standin::SleepMs(1);
        if (NT_SUCCESS(status))
            status = s;
    }
    else if (NT_SUCCESS(status))
    {
        status = query;
    }
    for (PFILE_OBJECT pin : paused)
    {
        NTSTATUS s = SetState(pin, KSSTATE_RUN);
        if (NT_SUCCESS(status))
            status = s;
    }
    return status;
}

NTSTATUS AudioStack::GetPosition(PFILE_OBJECT pin, ULONG *position)
{
    KSPROPERTY p{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    KSAUDIO_POSITION pos{};
    KsResult r = Property(pin, &p, sizeof p, &pos, sizeof pos);
    if (NT_SUCCESS(r.status))
        *position = (ULONG)pos.PlayOffset;
    return r.status;
}

WaveEngine::WaveEngine(PFILE_OBJECT pin, bool render, ULONG bytesPerSecond)
    : m_Pin(pin), m_Render(render), m_BytesPerSecond(bytesPerSecond)
{
}

NTSTATUS WaveEngine::Run(ULONG periodMs, ULONG periods, const Data &data)
{
    PVOID address = nullptr;
    ULONG size = 0;
    if (!pcstandin::GetPinBuffer(m_Pin, &address, &size) || !address || !size)
        return STATUS_INVALID_DEVICE_STATE;
    auto *buffer = static_cast<uint8_t *>(address);
    ULONG periodBytes = (ULONG)((ULONGLONG)m_BytesPerSecond * periodMs / 1000);
    bool writeAhead = m_Render && m_LeadPeriods;
    // The lead stays below the buffer: the device must never read what is
    // being written.
    ULONG lead = 0;
    if (writeAhead)
        lead = size > periodBytes
                   ? (ULONG)std::min<ULONGLONG>((ULONGLONG)m_LeadPeriods * periodBytes, size - periodBytes)
                   : size / 2;
    if (m_Render && m_Offset == 0)
    {
        if (writeAhead)
        {
            // The lead at the start of the buffer, silence after it.
            memset(buffer, m_Silence, size);
            data(0, buffer, lead);
            m_Offset = lead;
        }
        else
        {
            // The whole buffer is written before the stream starts.
            data(0, buffer, size);
            m_Offset = size;
        }
    }
    NTSTATUS status = AudioStack::SetState(m_Pin, KSSTATE_RUN);
    if (!NT_SUCCESS(status))
        return status;
    // A stream that was stopped starts again from its own position.
    status = AudioStack::GetPosition(m_Pin, &m_Last);
    if (!NT_SUCCESS(status))
        return status;
    if (writeAhead)
    {
        // Where the written data ends, as a distance ahead of the position:
        // the ring's end comes before its start.
        ULONG end = (ULONG)(m_Offset % size);
        m_Ahead = (end + size - m_Last) % size;
    }
    for (ULONG i = 0; i < periods && !m_StopRequested; ++i)
    {
        standin::SleepMs(periodMs);
        ULONG position = 0;
        status = AudioStack::GetPosition(m_Pin, &position);
        if (!NT_SUCCESS(status))
            break;
        m_Stats.position = position;
        ++m_Stats.periods;
        ULONG moved = (position + size - m_Last) % size;
        if (moved == 0)
            ++m_Stats.stalls;
        else if (moved > 2 * periodBytes)
            ++m_Stats.jumps;
        // The region the device has moved over is written again (render) or
        // read (capture), in at most two pieces around the end of the buffer;
        // written ahead, the region from the end of the data written to the
        // position plus the lead.
        ULONG at = m_Last;
        ULONG left = moved;
        if (writeAhead)
        {
            at = (m_Last + m_Ahead) % size;
            m_Ahead = moved > m_Ahead ? 0 : m_Ahead - moved;
            left = m_Ahead < lead ? lead - m_Ahead : 0;
            if (m_Ahead == 0)
                at = position; // the device overtook the writer: write on from where it reads
            m_Ahead += left;
        }
        while (left)
        {
            ULONG piece = std::min(left, size - at);
            data(m_Offset, buffer + at, piece);
            m_Offset += piece;
            at = (at + piece) % size;
            left -= piece;
        }
        m_Stats.bytesMoved += moved;
        m_Last = position;
        if (m_Hook)
            m_Hook(m_Stats.periods);
    }
    NTSTATUS stop = AudioStack::SetState(m_Pin, KSSTATE_STOP);
    return NT_SUCCESS(status) ? stop : status;
}
} // namespace host
