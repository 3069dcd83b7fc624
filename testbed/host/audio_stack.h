// The audio stack of the virtual host: finds the adapter's filters through
// their device interfaces, opens filters and pins with create requests, sends
// KS property and event requests, reads a filter's pins, ranges, nodes and
// connections and checks them as an audio stack would, runs a wave stream the
// way an audio engine does, and pauses its running pins across a system sleep
// as the system's audio service does.
#pragma once

#include "platform/portcls.h"
#include "platform/standin.h"

#include <functional>
#include <string>
#include <vector>

namespace host
{
class PnpManager;

struct FilterInterface
{
    PDEVICE_OBJECT pdo;
    std::u16string name; // the subdevice name (the interface's reference string)
    std::u16string link;
};

// The answer of one KS request.
struct KsResult
{
    NTSTATUS status;
    ULONG_PTR information;
};

struct PinInfo
{
    ULONG dataFlow = 0;
    ULONG communication = 0;
    GUID category{};
    GUID name{};
    bool hasName = false;
    std::vector<std::vector<uint8_t>> dataRanges; // each range's bytes
    KSPIN_CINSTANCES instances{};
};

struct FilterTopology
{
    std::vector<GUID> categories;
    std::vector<PinInfo> pins;
    std::vector<GUID> nodeTypes;
    std::vector<KSTOPOLOGY_CONNECTION> connections;
    // What an audio stack would refuse: indices out of range, unconnected
    // node inputs, unreachable node outputs, duplicate connections.
    std::vector<std::string> problems;
};

class AudioStack
{
  public:
    // Filters whose interface of the class is enabled, in registration order.
    static std::vector<FilterInterface> FindFilters(const GUID &category);

    static PFILE_OBJECT OpenFilter(PDEVICE_OBJECT pdo, const std::u16string &name, NTSTATUS *status);
    // A pin create request on the filter: the connect request and the format
    // (with its attribute list when it has one).
    static PFILE_OBJECT OpenPin(PFILE_OBJECT filter, ULONG pinId, const void *format, ULONG formatBytes,
                                NTSTATUS *status, const KSPIN_INTERFACE *interfaceId = nullptr);
    static void Close(PFILE_OBJECT file);

    // IOCTL_KS_PROPERTY with the request and value buffers as given.
    static KsResult Property(PFILE_OBJECT file, const void *request, ULONG requestBytes, void *value, ULONG valueBytes);
    // Shapes of the usual requests.
    static KsResult FilterProperty(PFILE_OBJECT file, const GUID &set, ULONG id, ULONG verb, void *value,
                                   ULONG valueBytes);
    static KsResult PinProperty(PFILE_OBJECT file, const GUID &set, ULONG id, ULONG pinId, ULONG verb, void *value,
                                ULONG valueBytes);
    static KsResult NodeProperty(PFILE_OBJECT file, const GUID &set, ULONG id, ULONG nodeId, LONG channel, ULONG verb,
                                 void *value, ULONG valueBytes);

    // Enables the node event (KSE_NODE) or the filter/pin event (KSEVENT) with
    // the kernel event as the notification; `data` must stay until disabled.
    static KsResult EnableEvent(PFILE_OBJECT file, const GUID &set, ULONG id, ULONG nodeId, PKEVENT event,
                                KSEVENTDATA *data);
    // The same with a kernel semaphore as the notification: each signal
    // releases it once, so that its count tells how often the event fired.
    static KsResult EnableSemaphoreEvent(PFILE_OBJECT file, const GUID &set, ULONG id, ULONG nodeId,
                                         PRKSEMAPHORE semaphore, KSEVENTDATA *data);
    static KsResult DisableEvent(PFILE_OBJECT file, KSEVENTDATA *data);

    // Pins, ranges, nodes and connections of a filter, checked.
    static FilterTopology Enumerate(PFILE_OBJECT filter);

    // Moves a pin's state one step at a time, as KS clients do. The stack
    // keeps the pins it has put in RUN until they leave it or are closed.
    static NTSTATUS SetState(PFILE_OBJECT pin, KSSTATE state);
    static NTSTATUS GetPosition(PFILE_OBJECT pin, ULONG *position);

    // Pins the stack has in RUN.
    static std::vector<PFILE_OBJECT> RunningPins();
    // A system sleep as the audio service goes through it: every running pin
    // is paused, the system is asked to sleep (query, then set `state`),
    // stays asleep for `asleepMs` of virtual time and wakes (set
    // PowerSystemWorking); once the adapter is back in D0 (the port class
    // powers it up on its own after the wake; at most 5 s of virtual time
    // are waited for), the pins paused run again. Answers the first failure;
    // the pins are run again whatever happened.
    static NTSTATUS SystemSleep(PnpManager &pnp, PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state, ULONG asleepMs);
};

// A wave stream as an audio engine runs it: every period it reads the pin's
// position and writes (render) or reads (capture) the cyclic buffer up to it.
class WaveEngine
{
  public:
    struct Stats
    {
        ULONG periods = 0;
        ULONGLONG bytesMoved = 0;
        ULONG stalls = 0;   // periods where the position did not move
        ULONG jumps = 0;    // periods where it moved more than two periods' worth
        ULONG position = 0; // the position read after the last period
    };

    // bytesPerSecond: the stream's byte rate, which bounds an honest advance.
    WaveEngine(PFILE_OBJECT pin, bool render, ULONG bytesPerSecond);

    // Render, write-ahead (as an audio engine runs a cyclic buffer): before
    // RUN the engine writes a lead of `leadPeriods` periods at the start of
    // the buffer and fills the rest with `silence` bytes; then, every
    // period, it writes on up to the position plus the lead. Without it the
    // whole buffer is written before RUN and each period writes the region
    // the position moved over.
    void SetWriteAhead(ULONG leadPeriods, uint8_t silence = 0)
    {
        m_LeadPeriods = leadPeriods;
        m_Silence = silence;
    }

    // Render: fill(offset in the stream, destination, bytes). Capture:
    // the same callback receives the captured bytes.
    using Data = std::function<void(ULONGLONG streamOffset, uint8_t *bytes, ULONG count)>;
    // Called after every period with the number of periods run so far.
    void SetPeriodHook(std::function<void(ULONG period)> hook)
    {
        m_Hook = std::move(hook);
    }
    // Runs `periods` periods of `periodMs` (virtual time) with the pin in RUN.
    NTSTATUS Run(ULONG periodMs, ULONG periods, const Data &data);
    // Ends Run after the period in progress, the pin stopped as at the end
    // of its periods (the period hook may call it).
    void RequestStop()
    {
        m_StopRequested = true;
    }
    const Stats &Result() const
    {
        return m_Stats;
    }

  private:
    PFILE_OBJECT m_Pin;
    bool m_Render;
    ULONG m_BytesPerSecond;
    ULONG m_Last = 0;
    ULONGLONG m_Offset = 0;
    ULONG m_LeadPeriods = 0;
    uint8_t m_Silence = 0;
    // Write-ahead: the bytes written ahead of the position the device reads at.
    ULONG m_Ahead = 0;
    std::function<void(ULONG)> m_Hook;
    bool m_StopRequested = false;
    Stats m_Stats;
};
} // namespace host
