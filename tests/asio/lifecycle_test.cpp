// Random lifecycles of devices whose ASIO and wave engines share their
// streams, through the whole path: the PnP manager starts the device; the
// host's audio stack opens wave render and capture pins, moves them through
// their states and writes or reads their buffers by position; ASIO clients
// of both widths open, set rate, mode, latency and sample type, map, start,
// stream some buffers, stop, unmap, close or end their processes; a mixer
// gets and sets the topology's controls; the device goes to D3 and back,
// the system sleeps and wakes, the device is pulled or removed and plugged
// again, and virtual time runs. Before a random step an allocation fails:
// one of those that kind of step made the last time (any, or one of its
// last few, where a step gives back what it took), or the next one or two
// of a tag of the driver's; a client's way out of a running stream gets one
// more often. A seeded generator picks every step, and
// the interleaving runs under the same seed.
//
// Any step may fail; none may crash, hang, read freed memory (the
// sanitizers watch), leak or leave a verifier fault. Once the last fault is
// past, a fresh ASIO client and then a fresh wave pin stream: the device
// takes exactly the frames they wrote (in order, with forward skips only,
// while the clock runs on). Each lifecycle ends with the device removed,
// every transfer back and nothing left in the pool.
//
// A failing lifecycle names its seed and how to replay it; one that ends
// the process (a sanitizer's report) or hangs in virtual time prints the
// same first. UAC_LIFECYCLE_SEEDS=N runs N lifecycles (UAC_SCHED_SEEDS
// overrides it, as for every race test); UAC_LIFECYCLE_TRACE=1 prints each
// step as it goes (2: the driver's debug output too).
#include "asio/render_xu_device.h"
#include "support/schedule.h"
#include "support/sweep.h"
#include "support/topology_nodes.h"
#include "testbed/device/profiles.h"
#include "testbed/host/asio_client.h"
#include "wave/numbered_stream.h"
#include "wave/wave_fixture.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

extern bool g_AsioTestsParseStreaming;

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

using host::AsioClient;
namespace asio = host::asio;
namespace verifier = standin::verifier;

namespace
{
using wavetest::FormatRequest;
using wavetest::PcmFormat;

constexpr int kSteps = 80;
constexpr int kClients = 2;

// The devices: the one whose render stream runs through an extension unit,
// the UAC2 ASIO device (ASIO render with DSD, a wave capture stream beside
// it on the same clock) and the UAC1 ASIO device (ASIO both ways).
struct DeviceKind
{
    const char *name;
    bool capture;
};
constexpr DeviceKind kDevices[] = {{"uac2-asio-render-xu", false}, {"uac2-asio", true}, {"uac1-asio", true}};

testbed::DeviceDefinition Definition(const DeviceKind &kind)
{
    if (std::string(kind.name) == "uac2-asio-render-xu")
        return asiotest::RenderThroughExtensionUnit();
    return *testbed::Profile(kind.name);
}

// Tags of the driver's blocks a tag injection picks from.
constexpr ULONG kTags[] = {USBS_POOL_TAG, USBD_POOL_TAG,        PTRLIST_POOL_TAG,       URB_POOL_TAG,
                           WAVE_POOL_TAG, WAVE_BUFFER_POOL_TAG, STREAM_ENGINE_POOL_TAG, AUDIOHAL_POOL_TAG};

enum class Op
{
    PinOpen,
    PinClose,
    PinState,
    PinService,
    ClientOpen,
    ClientClose,
    ClientExit,
    ClientSet,
    ClientMap,
    ClientUnmap,
    ClientStart,
    ClientStop,
    ClientStream,
    ClientCancel,
    Control,
    Power,
    Sleep,
    Surprise,
    Removal,
    Time,
    Count
};
constexpr const char *kOpNames[] = {"pin open",     "pin close",    "pin state",        "pin service",   "client open",
                                    "client close", "client exit",  "client set",       "client map",    "client unmap",
                                    "client start", "client stop",  "client stream",    "client cancel", "control",
                                    "power",        "system sleep", "surprise removal", "removal",       "time"};
static_assert(sizeof(kOpNames) / sizeof(kOpNames[0]) == (size_t)Op::Count);

// What the lifecycles reached, over every seed the test runs.
struct Reach
{
    uint64_t steps = 0;
    uint64_t injected = 0;          // allocations made to fail
    uint64_t failedInStep = 0;      // ... that failed inside the step they came before
    uint64_t leavingAsio = 0;       // stops, unmaps, closes and ends of a client that ran
    uint64_t failedLeavingAsio = 0; // ... with an allocation made to fail inside
    uint64_t asioRan = 0;           // ASIO streams left running or streamed
    uint64_t pinsRan = 0;           // wave pins put in RUN
    uint64_t parkedStops = 0;       // ASIO stops sent in D3
    uint64_t d3 = 0, sleeps = 0, surprise = 0, removals = 0, plugs = 0;
};

// The lifecycle that runs now, for the reports of a process that ends.
struct Running
{
    bool active = false;
    uint64_t seed = 0;
    unsigned clock = 0;
    std::string test;
    const char *device = "";
    int step = 0;
    const char *op = "";
};
Running g_running;

void PrintReplay(const char *what)
{
    if (!g_running.active)
        return;
    std::string clock = g_running.clock ? " UAC_SCHED_CLOCK=" + std::to_string(g_running.clock) : "";
    fprintf(stderr,
            "[ LIFECYCLE ] %s in the lifecycle of seed %llu (%s, step %d: %s); replay with UAC_SCHED_SEED=%llu%s "
            "test_asio --gtest_filter=%s (UAC_LIFECYCLE_TRACE=1 lists its steps)\n",
            what, (unsigned long long)g_running.seed, g_running.device, g_running.step, g_running.op,
            (unsigned long long)g_running.seed, clock.c_str(), g_running.test.c_str());
    fflush(stderr);
}

void OnDeath()
{
    PrintReplay("the process ended");
}

class Generator
{
  public:
    explicit Generator(uint64_t seed) : m_Engine(seed ^ 0xC2B2AE3D27D4EB4FULL)
    {
    }
    uint32_t Below(uint32_t n)
    {
        return n ? (uint32_t)(m_Engine() % n) : 0;
    }
    bool Chance(uint32_t perMille)
    {
        return Below(1000) < perMille;
    }
    template <class T, size_t N> const T &Pick(const T (&items)[N])
    {
        return items[Below((uint32_t)N)];
    }

  private:
    std::mt19937_64 m_Engine;
};

struct Pin
{
    PFILE_OBJECT pin = nullptr;
    ULONG block = 0;
    ULONG bytesPerSecond = 0;
    ULONGLONG written = 0;
};

struct PendingStop
{
    NTSTATUS status = STATUS_PENDING;
    PKTHREAD thread = nullptr;
};

struct Client
{
    std::unique_ptr<AsioClient> client;
    HANDLE event = nullptr;
    bool mapped = false;
    bool running = false;
    std::unique_ptr<PendingStop> stop;
};

// One lifecycle of one seed.
class Lifecycle
{
  public:
    Lifecycle(uint64_t seed, bool clockOn, Reach *reach)
        : g(seed), m_Seed(seed), m_ClockOn(clockOn), m_Reach(reach), m_Trace(getenv("UAC_LIFECYCLE_TRACE") != nullptr)
    {
    }
    void Run();

  private:
    Generator g;
    uint64_t m_Seed;
    bool m_ClockOn;
    Reach *m_Reach;
    bool m_Trace;
    const DeviceKind *m_Kind = nullptr;
    bool m_Suspend = false; // selective suspend enabled

    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    bool m_Removed = false; // surprise-removed: the files stay until closed
    bool m_D3 = false;
    PFILE_OBJECT m_Filters[2] = {}; // render, capture
    PFILE_OBJECT m_Topology = nullptr;
    std::vector<ULONG> m_Volumes, m_Mutes; // KS node ids
    Pin m_Pins[2];                         // render, capture
    Client m_Clients[kClients];
    // Allocations each kind of step made the last time it made any without
    // a failing allocation, apart for a client that had a stream running.
    uint64_t m_Allocations[(size_t)Op::Count][2] = {};
    int m_Instance = 0;

    // The watchdog: a lifecycle whose step does not end within a minute of
    // virtual time hangs.
    uint64_t m_Progress = 0;
    bool m_Done = false;
    PKTHREAD m_Watchdog = nullptr;

    void Trace(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Whether the device's drivers last reported D3 (selective suspend's D2
    // wakes for every request; D3 waits for the power manager).
    bool InD3() const
    {
        return standin::RecordedDevicePower(session->Fdo()) == PowerDeviceD3;
    }
    bool Plug();
    void EndLife(bool surprise);
    std::string PendingTransfers(bool transfersOnly) const;
    void CloseObjects();
    void JoinStops();
    Op PickOp(uint32_t slot, bool capture);
    void Step(Op op, uint32_t slot, bool capture);
    void Inject(Op op, bool ran);
    uint64_t m_InjectAfter = 0; // the allocation the last injection fails (0: a tag's)
    PFILE_OBJECT Filter(bool capture);
    void OpenPin(bool capture);
    void ClosePin(Pin &p);
    void ServicePin(Pin &p, bool capture);
    void CloseClient(Client &c, bool exit);
    NTSTATUS StopClient(Client &c);
    void Control();
    bool OpenTopology();
    void RestoreControls();
    void FreshClientStreams();
    void OpenFreshPin(bool capture, const WAVEFORMATEXTENSIBLE &format);
    void FreshPinPlays();
    void FreshCaptureMoves();
};

void Lifecycle::Trace(const char *format, ...)
{
    if (!m_Trace)
        return;
    va_list args;
    va_start(args, format);
    fprintf(stderr, "lifecycle %llu t=%llu ms: ", (unsigned long long)m_Seed,
            (unsigned long long)(standin::Now() / standin::kMs));
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

bool Lifecycle::Plug()
{
    device = std::make_shared<testbed::VirtualDevice>(Definition(*m_Kind));
    device->SetInSource(testbed::InSource::Ramp);
    standin::usb::PortOptions options;
    std::string id = std::to_string(++m_Instance);
    options.instanceId = u"5&3a1c0e2f&0&" + std::u16string(id.begin(), id.end());
    // A hub that calls the idle callback a little after the request.
    if (m_Suspend)
        options.idleCallbackDelay = 50 * standin::kMs;
    session = std::make_unique<host::DeviceSession>(device, DriverEntry, options);
    if (m_Suspend)
    {
        std::u16string key = standin::DeviceKeyPath(session->Pdo());
        EXPECT_TRUE(standin::registry::CreateKey(key));
        EXPECT_TRUE(standin::registry::SetValue(key, u"SelectiveSuspendEnabled", REG_DWORD, {1, 0, 0, 0}));
    }
    NTSTATUS status = session->AddAndStart();
    Trace("plug %s: %08X", m_Kind->name, (unsigned)status);
    ++m_Reach->plugs;
    m_Removed = false;
    m_D3 = false;
    if (!NT_SUCCESS(status))
    {
        // A start that failed (an allocation made to fail) leaves nothing.
        EXPECT_EQ(session->Close(), 0u) << "pool blocks left by a failed start";
        session.reset();
        device.reset();
        return false;
    }
    session->Port().LogIsochronous(true);
    return true;
}

// Every file the lifecycle holds goes, each in its own way.
void Lifecycle::CloseObjects()
{
    // A stop waiting in D3 comes back first: the client cancels it, or the
    // device returns to D0.
    bool parked = false;
    for (Client &c : m_Clients)
        parked |= c.stop != nullptr;
    if (parked)
    {
        if (!m_Removed && g.Chance(500))
        {
            NTSTATUS status = session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD0);
            Trace("D0 for the waiting stops: %08X", (unsigned)status);
            m_D3 = InD3();
        }
        if (m_D3)
            for (Client &c : m_Clients)
                if (c.stop)
                    Trace("cancel: %zu", c.client->CancelIo());
        JoinStops();
    }
    for (int i = 0; i < 2; ++i)
        if (m_Pins[i].pin)
        {
            if (g.Chance(500))
                host::AudioStack::SetState(m_Pins[i].pin, KSSTATE_STOP);
            ClosePin(m_Pins[i]);
        }
    for (Client &c : m_Clients)
        if (c.client)
            CloseClient(c, true);
    for (PFILE_OBJECT &f : m_Filters)
    {
        if (f)
            host::AudioStack::Close(f);
        f = nullptr;
    }
    if (m_Topology)
        host::AudioStack::Close(m_Topology);
    m_Topology = nullptr;
    m_Volumes.clear();
    m_Mutes.clear();
}

// The requests of the bus's log still pending, one line each: every one, or
// the isochronous and control transfers only (an idle request and the status
// endpoint's interrupt transfer may wait on while the device is there).
std::string Lifecycle::PendingTransfers(bool transfersOnly) const
{
    std::string text;
    for (auto &t : session->Port().Log())
        if (!t.completed &&
            (!transfersOnly || (t.ioctl == IOCTL_INTERNAL_USB_SUBMIT_URB && (t.packets || t.endpoint == 0))))
            text += "\n  ioctl " + std::to_string(t.ioctl) + " function " + std::to_string(t.function) + " endpoint " +
                    std::to_string(t.endpoint) + " request " + std::to_string(t.setup.bRequest) + " packets " +
                    std::to_string(t.packets) + " submitted at " + std::to_string(t.submitted / standin::kMs) + " ms";
    return text;
}

// The end of the device's life: the files close, and every isochronous and
// control transfer is back; the device is removed (or was pulled: the last
// close removed it), every request is back, and, unplugged, the driver
// unloads with an empty pool.
void Lifecycle::EndLife(bool surprise)
{
    if (surprise && !m_Removed)
    {
        session->Port().Unplug();
        NTSTATUS status = session->Pnp().SurpriseRemove(session->Pdo());
        Trace("surprise removal: %08X", (unsigned)status);
        m_Removed = true;
        JoinStops();
    }
    CloseObjects();
    standin::Settle();
    EXPECT_EQ(PendingTransfers(true), "") << "transfers still pending with every file closed";
    if (!m_Removed)
    {
        EXPECT_EQ(session->Pnp().QueryRemove(session->Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(session->Pnp().Remove(session->Pdo()), STATUS_SUCCESS);
    }
    standin::Settle();
    EXPECT_EQ(PendingTransfers(false), "") << "requests still pending at the bus after the removal";
    size_t left = session->Close();
    Trace("removed: %zu blocks left", left);
    EXPECT_EQ(left, 0u) << "pool blocks left at unload";
    session.reset();
    device.reset();
    m_Removed = false;
    m_D3 = false;
}

void Lifecycle::JoinStops()
{
    for (Client &c : m_Clients)
        if (c.stop)
        {
            standin::Join(c.stop->thread);
            Trace("waiting stop back: %08X", (unsigned)c.stop->status);
            EXPECT_NE(c.stop->status, STATUS_PENDING);
            if (NT_SUCCESS(c.stop->status))
                c.running = false;
            c.stop.reset();
        }
}

PFILE_OBJECT Lifecycle::Filter(bool capture)
{
    PFILE_OBJECT &f = m_Filters[capture];
    if (f || m_Removed)
        return f;
    for (auto &i : host::AudioStack::FindFilters(capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER))
        if (i.pdo == session->Pdo())
        {
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            f = host::AudioStack::OpenFilter(i.pdo, i.name, &status);
            Trace("filter %s: %08X", capture ? "capture" : "render", (unsigned)status);
            break;
        }
    return f;
}

void Lifecycle::OpenPin(bool capture)
{
    Pin &p = m_Pins[capture];
    PFILE_OBJECT filter = Filter(capture);
    if (p.pin || !filter)
        return;
    static constexpr ULONG kRates[] = {48000, 48000, 44100, 96000};
    const ULONG rate = g.Pick(kRates);
    // 16 bits mostly; 24 in 3 bytes and in 4 now and then.
    const uint32_t shape = g.Below(6);
    WAVEFORMATEXTENSIBLE format = shape == 4   ? PcmFormat(2, rate, 24)
                                  : shape == 5 ? PcmFormat(2, rate, 24, 32)
                                               : PcmFormat(2, rate, 16);
    FormatRequest request = wavetest::ExtensibleRequest(format);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    p.pin = host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
    Trace("%s pin %u Hz %u/%u bits: %08X", capture ? "capture" : "render", (unsigned)rate,
          (unsigned)format.Samples.wValidBitsPerSample, (unsigned)format.Format.wBitsPerSample, (unsigned)status);
    EXPECT_EQ(p.pin != nullptr, NT_SUCCESS(status));
    p.block = format.Format.nBlockAlign;
    p.bytesPerSecond = format.Format.nAvgBytesPerSec;
    p.written = 0;
}

void Lifecycle::ClosePin(Pin &p)
{
    if (!p.pin)
        return;
    host::AudioStack::Close(p.pin);
    p.pin = nullptr;
}

// The audio engine's turn on a pin: it reads the position and writes the
// buffer ahead of it (render) or reads what lies behind it (capture).
void Lifecycle::ServicePin(Pin &p, bool capture)
{
    ULONG position = 0;
    NTSTATUS status = host::AudioStack::GetPosition(p.pin, &position);
    PVOID address = nullptr;
    ULONG size = 0;
    if (!NT_SUCCESS(status) || !pcstandin::GetPinBuffer(p.pin, &address, &size) || !address || !size)
    {
        Trace("position %08X", (unsigned)status);
        return;
    }
    EXPECT_LT(position, size);
    auto *ring = static_cast<uint8_t *>(address);
    const ULONG piece = std::min<ULONG>(size / 2, p.bytesPerSecond / 50);
    uint32_t sum = 0;
    for (ULONG i = 0; i < piece; ++i)
    {
        const ULONG at = (position + (capture ? size - piece : 0) + i) % size;
        if (capture)
            sum += ring[at];
        else
            ring[at] = wavetest::NumberedStreamByte(p.written + i, p.block);
    }
    p.written += capture ? 0 : piece;
    Trace("%s position %u of %u (%u)", capture ? "capture" : "render", (unsigned)position, (unsigned)size,
          (unsigned)(sum & 0xFF));
}

void Lifecycle::CloseClient(Client &c, bool exit)
{
    if (exit || g.Chance(300))
    {
        // The process ends as a crash would: the system closes its file.
        c.client->Exit();
        c.client.reset();
    }
    else
    {
        c.client->Close();
        EXPECT_TRUE(standin::UserViews(c.client->Process()).empty()) << "a view left after the close";
    }
    c.mapped = c.running = false;
}

NTSTATUS Lifecycle::StopClient(Client &c)
{
    AsioClient *client = c.client.get();
    if (!m_D3)
        return client->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status;
    // Outside D0 the stop waits for D0, the removal or its cancel: it goes
    // from a thread of the client's own.
    ++m_Reach->parkedStops;
    c.stop = std::make_unique<PendingStop>();
    PendingStop *stop = c.stop.get();
    stop->thread = standin::StartThread(
        "asio stop", [stop, client] { stop->status = client->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status; });
    standin::SleepMs(1);
    return STATUS_PENDING;
}

// The mixer puts every level back to 0 dB and unmutes: what a fresh stream
// writes then reaches the device unchanged.
void Lifecycle::RestoreControls()
{
    if (!OpenTopology())
        return;
    for (bool mute : {true, false})
        for (ULONG node : mute ? m_Mutes : m_Volumes)
            for (LONG channel = -1; channel < 2; ++channel)
            {
                LONG value = 0;
                host::KsResult r = host::AudioStack::NodeProperty(
                    m_Topology, KSPROPSETID_Audio, mute ? KSPROPERTY_AUDIO_MUTE : KSPROPERTY_AUDIO_VOLUMELEVEL, node,
                    channel, KSPROPERTY_TYPE_SET, &value, sizeof value);
                Trace("restore %s node %u channel %d: %08X", mute ? "mute" : "volume", (unsigned)node, (int)channel,
                      (unsigned)r.status);
            }
}

bool Lifecycle::OpenTopology()
{
    if (!m_Topology)
    {
        m_Topology = uactest::OpenTopologyFilter(session->Pdo());
        if (!m_Topology)
            return false;
        host::FilterTopology t = host::AudioStack::Enumerate(m_Topology);
        for (ULONG n = 0; n < t.nodeTypes.size(); ++n)
        {
            if (IsEqualGUID(t.nodeTypes[n], KSNODETYPE_VOLUME))
                m_Volumes.push_back(n);
            if (IsEqualGUID(t.nodeTypes[n], KSNODETYPE_MUTE))
                m_Mutes.push_back(n);
        }
    }
    return true;
}

void Lifecycle::Control()
{
    if (!OpenTopology())
        return;
    const bool mute = m_Volumes.empty() || (!m_Mutes.empty() && g.Chance(400));
    const std::vector<ULONG> &nodes = mute ? m_Mutes : m_Volumes;
    if (nodes.empty())
        return;
    const ULONG node = nodes[g.Below((uint32_t)nodes.size())];
    const LONG channel = (LONG)g.Below(3) - 1; // the master, or one of the first two
    const bool set = g.Chance(500);
    LONG value = 0;
    if (set)
        value = mute ? (LONG)g.Below(2) : -(LONG)g.Below(40) * 0x10000;
    host::KsResult r = host::AudioStack::NodeProperty(
        m_Topology, KSPROPSETID_Audio, mute ? KSPROPERTY_AUDIO_MUTE : KSPROPERTY_AUDIO_VOLUMELEVEL, node, channel,
        set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET, &value, sizeof value);
    Trace("%s %s node %u channel %d: %08X", set ? "set" : "get", mute ? "mute" : "volume", (unsigned)node, (int)channel,
          (unsigned)r.status);
    EXPECT_NE(r.status, STATUS_PENDING);
}

// A step that the state allows: half the time one of the client picked,
// a quarter of the time one of the pin picked, else one of the device's,
// each with its weight, so that a lifecycle opens, runs and leaves its
// streams many times between the rarer power changes and removals.
Op Lifecycle::PickOp(uint32_t slot, bool capture)
{
    const Client &c = m_Clients[slot];
    const bool pin = m_Pins[capture].pin != nullptr;
    const bool present = !m_Removed;
    const bool open = c.client && c.client->IsOpen() && !c.stop;
    uint32_t w[(size_t)Op::Count] = {};
    auto pick = [&]() {
        uint32_t total = 0;
        for (uint32_t x : w)
            total += x;
        uint32_t at = g.Below(total);
        for (size_t i = 0; i < (size_t)Op::Count; ++i)
        {
            if (at < w[i])
                return (Op)i;
            at -= w[i];
        }
        return Op::Count;
    };
    const uint32_t subject = g.Below(4);
    if (subject < 2)
    {
        w[(size_t)Op::ClientOpen] = !open && !c.stop && present ? 50 : 0;
        w[(size_t)Op::ClientClose] = open ? 8 : 0;
        w[(size_t)Op::ClientExit] = open ? 4 : 0;
        w[(size_t)Op::ClientSet] = open ? 20 : 0;
        w[(size_t)Op::ClientMap] = open && !c.mapped ? 20 : 0;
        w[(size_t)Op::ClientUnmap] = open && c.mapped ? (c.running ? 25 : 20) : 0;
        w[(size_t)Op::ClientStart] = open && c.mapped && !c.running ? 50 : 0;
        w[(size_t)Op::ClientStop] = open ? (c.running ? 50 : 3) : 0;
        w[(size_t)Op::ClientStream] = open && !c.mapped ? 50 : 0;
        w[(size_t)Op::ClientCancel] = c.stop ? 30 : 0;
        const Op op = pick();
        if (op != Op::Count)
            return op;
    }
    else if (subject == 2)
    {
        w[(size_t)Op::PinOpen] = !pin && present ? 50 : 0;
        w[(size_t)Op::PinClose] = pin ? 10 : 0;
        w[(size_t)Op::PinState] = pin ? 60 : 0;
        w[(size_t)Op::PinService] = pin ? 30 : 0;
        const Op op = pick();
        if (op != Op::Count)
            return op;
    }
    std::fill(std::begin(w), std::end(w), 0);
    w[(size_t)Op::Control] = present ? 25 : 0;
    w[(size_t)Op::Power] = present ? (m_D3 ? 60 : 12) : 0;
    w[(size_t)Op::Sleep] = present && !m_D3 ? 6 : 0;
    w[(size_t)Op::Surprise] = m_Removed ? 60 : 2;
    w[(size_t)Op::Removal] = 2;
    w[(size_t)Op::Time] = 40;
    return pick();
}

// Before the step: the next allocation of a tag of the driver's fails (once
// or twice), or one allocation of those the step made the last time: any of
// them, or one of its last few, where a step gives back what it took (a
// client's record, a list node) and the slips of its way back hide.
void Lifecycle::Inject(Op op, bool ran)
{
    verifier::ClearInjections();
    ++m_Reach->injected;
    m_InjectAfter = 0;
    if (g.Chance(300))
    {
        const ULONG tag = g.Pick(kTags);
        const int count = 1 + (int)g.Below(2);
        verifier::FailAllocationsWithTag(tag, count);
        Trace("inject: %d of tag %s", count, verifier::TagText(tag).c_str());
        return;
    }
    const uint64_t seen = m_Allocations[(size_t)op][ran];
    uint64_t n = 1 + g.Below(4);
    if (seen)
        n = g.Chance(500) ? 1 + g.Below((uint32_t)seen) : seen - g.Below((uint32_t)std::min<uint64_t>(seen, 3));
    verifier::FailAllocationAfter(n);
    m_InjectAfter = n;
    Trace("inject: allocation %llu from here (%s made %llu)", (unsigned long long)n, kOpNames[(size_t)op],
          (unsigned long long)seen);
}

void Lifecycle::Step(Op op, uint32_t slot, bool capture)
{
    Client &c = m_Clients[slot];
    Pin &p = m_Pins[capture];
    // Nothing new opens on a device that was pulled; a client whose stop
    // waits does nothing else but cancel it.
    const bool present = !m_Removed;
    switch (op)
    {
    case Op::PinOpen:
        if (present)
            OpenPin(capture);
        break;
    case Op::PinClose:
        if (p.pin)
        {
            Trace("%s pin close", capture ? "capture" : "render");
            ClosePin(p);
        }
        break;
    case Op::PinState:
        if (p.pin)
        {
            static constexpr KSSTATE kStates[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN,
                                                  KSSTATE_RUN};
            const KSSTATE state = g.Pick(kStates);
            NTSTATUS status = host::AudioStack::SetState(p.pin, state);
            Trace("%s pin state %d: %08X", capture ? "capture" : "render", (int)state, (unsigned)status);
            EXPECT_NE(status, STATUS_PENDING);
            if (state == KSSTATE_RUN && NT_SUCCESS(status))
                ++m_Reach->pinsRan;
        }
        break;
    case Op::PinService:
        if (p.pin)
            ServicePin(p, capture);
        break;
    case Op::ClientOpen:
        if (present && !c.stop && (!c.client || !c.client->IsOpen()))
        {
            if (!c.client)
                c.client =
                    std::make_unique<AsioClient>(session->Fdo(), g.Chance(400), slot ? "asiohost-b" : "asiohost-a");
            c.event = nullptr;
            NTSTATUS status = c.client->Open();
            Trace("client %u (%d-bit) open: %08X", (unsigned)slot, c.client->Is32bit() ? 32 : 64, (unsigned)status);
        }
        break;
    case Op::ClientClose:
    case Op::ClientExit:
        if (c.client && !c.stop)
        {
            Trace("client %u %s", (unsigned)slot, op == Op::ClientExit ? "exit" : "close");
            CloseClient(c, op == Op::ClientExit);
        }
        break;
    case Op::ClientSet:
        if (c.client && c.client->IsOpen() && !c.stop)
        {
            static constexpr ULONG kRates[] = {48000, 44100, 96000, 2822400};
            static constexpr ULONG kTypes[] = {16, 17, 18, 24, 27};
            const uint32_t what = g.Below(5);
            AsioClient::Result r{};
            if (what == 0)
                r = c.client->SetUlong(asio::kSetSampleRate, g.Pick(kRates));
            else if (what == 1)
                r = c.client->SetUlong(asio::kSetMode, g.Below(2));
            else if (what == 2)
                r = c.client->SetUlong(asio::kSetLatency, g.Below(9));
            else if (what == 3)
                r = c.client->SetUlong(asio::kSetSampleType, g.Pick(kTypes));
            else
            {
                if (!c.event)
                    c.event = c.client->CreateEvent();
                r = c.client->SendHandle(asio::kSetNotifyEvent, c.event);
            }
            Trace("client %u set %u: %08X", (unsigned)slot, (unsigned)what, (unsigned)r.status);
            EXPECT_NE(r.status, STATUS_PENDING);
        }
        break;
    case Op::ClientMap:
        if (c.client && c.client->IsOpen() && !c.stop)
        {
            std::vector<ULONG> counts, frames, mode;
            NTSTATUS status = c.client->GetUlongs(asio::kGetChannelCounts, &counts, 4).status;
            if (NT_SUCCESS(status))
                status = c.client->GetUlongs(asio::kGetBufferFrames, &frames, 2).status;
            if (NT_SUCCESS(status))
                status = c.client->GetUlongs(asio::kGetMode, &mode, 1).status;
            if (NT_SUCCESS(status))
            {
                std::vector<AsioClient::MapEntry> entries;
                for (ULONG ch = 0; ch < counts[1]; ++ch)
                    entries.push_back({0, ch});
                for (ULONG ch = 0; ch < counts[2]; ++ch)
                    entries.push_back({1, ch});
                if (entries.size() > 1 && g.Chance(200))
                    entries.resize(1);
                static constexpr ULONG kFrames[] = {96, 192, 441, 480, 960, 1920};
                const ULONG n = g.Chance(300) ? g.Pick(kFrames) : mode[0] == 1 ? frames[0] / 64 : frames[0];
                std::vector<ULONG64> addresses;
                status = c.client->MapBuffers(n, entries, counts[0], &addresses).status;
                if (NT_SUCCESS(status))
                    c.mapped = true;
            }
            Trace("client %u map: %08X", (unsigned)slot, (unsigned)status);
            EXPECT_NE(status, STATUS_PENDING);
        }
        break;
    case Op::ClientUnmap:
        if (c.client && c.client->IsOpen() && !c.stop)
        {
            NTSTATUS status = c.client->UnmapBuffers().status;
            Trace("client %u unmap: %08X", (unsigned)slot, (unsigned)status);
            EXPECT_NE(status, STATUS_PENDING);
            c.mapped = c.running = false;
        }
        break;
    case Op::ClientStart:
        if (c.client && c.client->IsOpen() && !c.stop)
        {
            if (!c.event)
                c.event = c.client->CreateEvent();
            NTSTATUS status = c.client->SendHandle(asio::kStart, c.event).status;
            Trace("client %u start: %08X", (unsigned)slot, (unsigned)status);
            EXPECT_NE(status, STATUS_PENDING);
            if (NT_SUCCESS(status) && c.mapped)
            {
                c.running = true;
                ++m_Reach->asioRan;
            }
        }
        break;
    case Op::ClientStop:
        if (c.client && c.client->IsOpen() && !c.stop)
        {
            NTSTATUS status = StopClient(c);
            Trace("client %u stop: %08X", (unsigned)slot, (unsigned)status);
            if (NT_SUCCESS(status))
                c.running = false;
        }
        break;
    case Op::ClientStream:
        if (c.client && c.client->IsOpen() && !c.stop && !c.mapped)
        {
            std::vector<ULONG> frames, mode;
            NTSTATUS status = c.client->GetUlongs(asio::kGetBufferFrames, &frames, 2).status;
            if (NT_SUCCESS(status))
                status = c.client->GetUlongs(asio::kGetMode, &mode, 1).status;
            if (NT_SUCCESS(status))
            {
                AsioClient::StreamOptions o;
                o.bufferFrames = mode[0] == 1 ? frames[0] / 64 : frames[0];
                o.milliseconds = 10 + g.Below(150);
                o.leaveAfterWakes = g.Chance(700) ? 1 + g.Below(40) : 0;
                o.seed = 1 + g.Below(1000);
                o.keepInput = false;
                AsioClient::StreamReport r = c.client->Stream(o);
                status = r.status;
                c.mapped = !r.render.empty() || !r.capture.empty();
                c.running = r.running;
                if (r.wakes)
                    ++m_Reach->asioRan;
                Trace("client %u stream %llu ms: %08X, %llu wakes%s, stop %08X", (unsigned)slot,
                      (unsigned long long)o.milliseconds, (unsigned)status, (unsigned long long)r.wakes,
                      r.running ? ", left running" : "", (unsigned)r.stopStatus);
            }
            else
                Trace("client %u stream: %08X", (unsigned)slot, (unsigned)status);
            EXPECT_NE(status, STATUS_PENDING);
        }
        break;
    case Op::ClientCancel:
        if (c.client && c.stop)
        {
            Trace("client %u cancel: %zu", (unsigned)slot, c.client->CancelIo());
            standin::Join(c.stop->thread);
            Trace("client %u waiting stop back: %08X", (unsigned)slot, (unsigned)c.stop->status);
            EXPECT_NE(c.stop->status, STATUS_PENDING);
            c.stop.reset();
        }
        break;
    case Op::Control:
        if (present)
            Control();
        break;
    case Op::Power:
        if (present)
        {
            NTSTATUS status =
                session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, m_D3 ? PowerDeviceD0 : PowerDeviceD3);
            Trace("%s: %08X", m_D3 ? "D0" : "D3", (unsigned)status);
            // A request the power manager could not build leaves the device
            // where it was.
            const bool wasD3 = m_D3;
            m_D3 = InD3();
            if (m_D3 && !wasD3)
                ++m_Reach->d3;
            if (!m_D3)
                JoinStops();
        }
        break;
    case Op::Sleep:
        if (present && !m_D3)
        {
            NTSTATUS status =
                host::AudioStack::SystemSleep(session->Pnp(), session->Pdo(), PowerSystemSleeping3, 20 + g.Below(300));
            Trace("system sleep: %08X", (unsigned)status);
            ++m_Reach->sleeps;
            m_D3 = InD3();
            if (!m_D3)
                JoinStops();
        }
        break;
    case Op::Surprise:
    case Op::Removal:
        if (op == Op::Surprise && present && g.Chance(500))
        {
            // Pulled: the host still holds its files for a while.
            session->Port().Unplug();
            NTSTATUS status = session->Pnp().SurpriseRemove(session->Pdo());
            Trace("surprise removal, files held: %08X", (unsigned)status);
            m_Removed = true;
            ++m_Reach->surprise;
            JoinStops();
            break;
        }
        Trace("%s", op == Op::Surprise ? "surprise removal" : "removal");
        ++(op == Op::Surprise ? m_Reach->surprise : m_Reach->removals);
        EndLife(op == Op::Surprise);
        break;
    case Op::Time: {
        // Mostly a few milliseconds; now and then past the idle check.
        const ULONGLONG ms = m_Suspend && g.Chance(100) ? 5500 : 1 + g.Below(60);
        Trace("time %llu ms", (unsigned long long)ms);
        standin::SleepMs(ms);
        break;
    }
    case Op::Count:
        break;
    }
}

// A fresh client streams 200 ms at 48 kHz, 16 bits, the default latency:
// the device takes the client's output stream from its first frame.
void Lifecycle::FreshClientStreams()
{
    AsioClient c(session->Fdo(), g.Chance(400), "fresh");
    ASSERT_EQ(c.Open(), STATUS_SUCCESS);
    c.SetUlong(asio::kSetMode, 0);
    EXPECT_EQ(c.SetUlong(asio::kSetSampleRate, 48000).status, STATUS_SUCCESS);
    EXPECT_EQ(c.SetUlong(asio::kSetLatency, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(c.SetUlong(asio::kSetSampleType, 16).status, STATUS_SUCCESS);
    std::vector<ULONG> frames, types;
    ASSERT_EQ(c.GetUlongs(asio::kGetBufferFrames, &frames, 2).status, STATUS_SUCCESS);
    ASSERT_EQ(c.GetUlongs(asio::kGetSampleTypes, &types, 7).status, STATUS_SUCCESS);
    ULONG container = 0, valid = 0;
    ASSERT_TRUE(AsioClient::SampleTypeLayout(types[0], &container, &valid));
    device->CaptureOut(1u << 22);
    AsioClient::StreamOptions o;
    o.bufferFrames = frames[0];
    o.milliseconds = 200;
    o.seed = 7 + (uint32_t)(m_Seed % 1000);
    o.keepInput = false;
    AsioClient::StreamReport r = c.Stream(o);
    Trace("fresh client: %08X, %llu wakes, stop %08X", (unsigned)r.status, (unsigned long long)r.wakes,
          (unsigned)r.stopStatus);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.stopStatus, STATUS_SUCCESS);
    ASSERT_EQ(r.render.size(), 1u);
    const ULONG fb = r.render[0].frameBytes;
    ASSERT_GT(fb, 0u);
    const std::vector<uint8_t> &out = device->CapturedOut();
    const uint64_t written = r.render[0].frames;
    const uint64_t heard = std::min<uint64_t>(out.size() / fb, written);
    // 200 ms less the start's pre-roll and the client's buffers.
    const uint64_t least = (200 - 5 * 10) * 48;
    auto clientFrame = [&](uint64_t q, const uint8_t *frame) {
        for (ULONG b = 0; b < fb; ++b)
            if (frame[b] != AsioClient::StreamByte(o.seed, 0, q * fb + b, container, valid))
                return false;
        return true;
    };
    if (!m_ClockOn)
    {
        EXPECT_GE(heard, least);
        uint64_t same = 0;
        while (same < heard && clientFrame(same, out.data() + same * fb))
            ++same;
        EXPECT_EQ(same, heard) << "the device received other bytes from frame " << same;
    }
    else
    {
        // With the clock running on, a submission may miss its frame: the
        // frames of the stream come in order, forward skips aside, and a
        // late buffer may play what its ring slot held (silence on the
        // first lap).
        EXPECT_GE(heard, least / 2);
        uint64_t skips = 0, q = 0;
        const uint64_t ringFrames = r.render[0].header.ringBytes / fb;
        for (uint64_t k = 0; k < out.size() / fb && q < written; ++k, ++q)
        {
            const uint8_t *f = out.data() + k * fb;
            if (clientFrame(q, f) || (q < ringFrames && std::all_of(f, f + fb, [](uint8_t b) { return b == 0; })))
                continue;
            uint64_t to = q + 1;
            while (to < written && !clientFrame(to, f))
                ++to;
            ASSERT_LT(to, written) << "device frame " << k << " is no later frame of the client's stream";
            ++skips;
            q = to;
        }
        EXPECT_LE(skips, 20u);
    }
    EXPECT_EQ(c.UnmapBuffers().status, STATUS_SUCCESS);
    c.Close();
}

// Opens a streaming pin of the render (or capture) filter in `format` into
// its place among the lifecycle's pins.
void Lifecycle::OpenFreshPin(bool capture, const WAVEFORMATEXTENSIBLE &format)
{
    PFILE_OBJECT filter = Filter(capture);
    ASSERT_NE(filter, nullptr);
    FormatRequest request = wavetest::ExtensibleRequest(format);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    m_Pins[capture ? 1 : 0].pin =
        host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
}

// A fresh render pin plays a numbered stream: the device takes its frames
// in order from the first.
void Lifecycle::FreshPinPlays()
{
    const WAVEFORMATEXTENSIBLE format = PcmFormat(2, 48000, 16);
    ASSERT_NO_FATAL_FAILURE(OpenFreshPin(false, format));
    const ULONG block = format.Format.nBlockAlign, rate = format.Format.nAvgBytesPerSec;
    device->CaptureOut(1u << 22);
    wavetest::WriteAhead run;
    EXPECT_EQ(wavetest::PlayWriteAhead(m_Pins[0].pin, rate, block, 10, 20, 25, wavetest::NumberedStream(block), &run),
              STATUS_SUCCESS);
    Trace("fresh pin: %zu bytes heard", device->CapturedOut().size());
    EXPECT_GE(device->CapturedOut().size(), (size_t)rate / (m_ClockOn ? 20 : 10));
    EXPECT_TRUE(wavetest::NumberedFramesInOrder(device->CapturedOut(), block, m_ClockOn ? 20 : 0, rate / 20));
    ClosePin(m_Pins[0]);
}

// A fresh capture pin runs: its position moves.
void Lifecycle::FreshCaptureMoves()
{
    ASSERT_NO_FATAL_FAILURE(OpenFreshPin(true, PcmFormat(2, 48000, 16)));
    EXPECT_EQ(host::AudioStack::SetState(m_Pins[1].pin, KSSTATE_RUN), STATUS_SUCCESS);
    standin::SleepMs(30);
    ULONG first = 0, second = 0;
    EXPECT_EQ(host::AudioStack::GetPosition(m_Pins[1].pin, &first), STATUS_SUCCESS);
    standin::SleepMs(30);
    EXPECT_EQ(host::AudioStack::GetPosition(m_Pins[1].pin, &second), STATUS_SUCCESS);
    EXPECT_NE(first, second) << "the capture pin records";
    EXPECT_EQ(host::AudioStack::SetState(m_Pins[1].pin, KSSTATE_STOP), STATUS_SUCCESS);
    ClosePin(m_Pins[1]);
}

void Lifecycle::Run()
{
    // Each lifecycle starts on a fresh machine: no registry left by the last.
    standin::ResetForTest();
    const char *trace = getenv("UAC_LIFECYCLE_TRACE");
    standin::SetDbgEcho(trace && std::string(trace) == "2");
    m_Kind = &g.Pick(kDevices);
    m_Suspend = g.Chance(300);
    g_running.device = m_Kind->name;
    Trace("device %s%s", m_Kind->name, m_Suspend ? ", selective suspend" : "");
    m_Watchdog = standin::StartThread("lifecycle watchdog", [this] {
        uint64_t seen = m_Progress;
        ULONGLONG since = standin::Now();
        while (!m_Done)
        {
            standin::SleepMs(1000);
            if (m_Progress != seen)
            {
                seen = m_Progress;
                since = standin::Now();
            }
            else if (standin::Now() - since > 60 * standin::kSecond)
            {
                PrintReplay("no step ended within a minute of virtual time");
                fprintf(stderr, "%s\n", standin::DescribeWaits().c_str());
                abort();
            }
        }
    });

    if (Plug())
    {
        for (int step = 0; step < kSteps; ++step)
        {
            if (!session && !Plug())
                continue;
            // Mostly the first client; the second contends with it now and then.
            const uint32_t slot = g.Chance(250) ? 1 : 0;
            const bool capture = m_Kind->capture && g.Chance(350);
            const Op op = PickOp(slot, capture);
            g_running.step = step;
            g_running.op = kOpNames[(size_t)op];
            // A client's way out of a running stream gets a failing
            // allocation more often.
            const bool ran = m_Clients[slot].running;
            const bool leaving =
                ran && (op == Op::ClientStop || op == Op::ClientUnmap || op == Op::ClientClose || op == Op::ClientExit);
            const bool inject = g.Chance(leaving ? 600 : 200);
            m_Reach->leavingAsio += leaving;
            if (inject)
                Inject(op, ran);
            const uint64_t before = verifier::AllocationCount();
            Step(op, slot, capture);
            const uint64_t made = verifier::AllocationCount() - before;
            ++m_Reach->steps;
            ++m_Progress;
            Trace("  %llu allocations", (unsigned long long)made);
            if (!inject && made)
                m_Allocations[(size_t)op][ran] = made;
            else if (m_InjectAfter && made >= m_InjectAfter)
            {
                ++m_Reach->failedInStep;
                if (leaving)
                    ++m_Reach->failedLeavingAsio;
            }
            if (testing::Test::HasFatalFailure())
                break;
        }
    }
    else
        ADD_FAILURE() << "the device did not start";

    // The last fault is past: allocations succeed from here on. What the
    // lifecycle holds closes, and on the device (plugged again when it was
    // pulled), its levels back at 0 dB and unmuted, a fresh client and a
    // fresh pin stream.
    verifier::ClearInjections();
    g_running.op = "fresh client and pin";
    if (session && m_Removed)
        EndLife(true);
    if (session && m_D3)
    {
        Trace("D0");
        EXPECT_EQ(session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
        m_D3 = InD3();
        EXPECT_FALSE(m_D3) << "the device back in D0";
        JoinStops();
    }
    if (session)
        CloseObjects();
    if (session || Plug())
    {
        RestoreControls();
        FreshClientStreams();
        FreshPinPlays();
        if (m_Kind->capture)
            FreshCaptureMoves();
        EndLife(g.Chance(300));
    }
    else
        ADD_FAILURE() << "the device did not start again";
    m_Done = true;
    standin::Join(m_Watchdog);
}

class RandomLifecycle : public uactest::Test
{
  protected:
    void SetUp() override
    {
        g_AsioTestsParseStreaming = true;
        if (__sanitizer_set_death_callback)
            __sanitizer_set_death_callback(OnDeath);
    }
    void TearDown() override
    {
        g_running.active = false;
        g_AsioTestsParseStreaming = false;
        uactest::Test::TearDown();
    }
};

// Lifecycles of the seeds the run takes (12 by default), each ended as the
// top of this file says. Over them the generator must have reached what the
// lifecycles are for: clients leaving running streams with an allocation
// failing inside, ASIO streams and wave pins that ran, D3, system sleeps and
// removals; a run of few seeds (a replay) is not judged on that.
TEST_F(RandomLifecycle, PinsClientsControlsPowerRemovalAndFailingAllocations)
{
    Reach reach;
    uactest::SeedOptions options;
    options.seeds = (int)uactest::EnvValue("UAC_LIFECYCLE_SEEDS", 12);
    g_running.test = uactest::CurrentTestName();
    uactest::SeedRun run = uactest::RunUnderSeeds(
        [&] {
            g_running.active = true;
            g_running.seed = standin::CurrentSchedule().seed;
            g_running.clock = standin::CurrentSchedule().clockPerMille;
            g_running.step = -1;
            Lifecycle life(g_running.seed, g_running.clock != 0, &reach);
            life.Run();
            g_running.active = false;
        },
        options);
    EXPECT_TRUE(uactest::PassedEverySeed(run));
    printf("[ LIFECYCLE ] %d lifecycles, %llu steps: %llu allocations made to fail, %llu within their step; %llu "
           "ways out of a running ASIO stream, %llu with a failing allocation; %llu ASIO streams ran, %llu pins ran, "
           "%llu stops waited in D3; %llu D3, %llu sleeps, %llu surprise removals, %llu removals, %llu plugs\n",
           run.runs, (unsigned long long)reach.steps, (unsigned long long)reach.injected,
           (unsigned long long)reach.failedInStep, (unsigned long long)reach.leavingAsio,
           (unsigned long long)reach.failedLeavingAsio, (unsigned long long)reach.asioRan,
           (unsigned long long)reach.pinsRan, (unsigned long long)reach.parkedStops, (unsigned long long)reach.d3,
           (unsigned long long)reach.sleeps, (unsigned long long)reach.surprise, (unsigned long long)reach.removals,
           (unsigned long long)reach.plugs);
    if (run.runs >= 8 && !run.failed)
    {
        EXPECT_GT(reach.failedLeavingAsio, 0u) << "no client left a running stream with an allocation failing";
        EXPECT_GE(reach.asioRan, (uint64_t)run.runs) << "ASIO streams ran in fewer than one per lifecycle";
        EXPECT_GT(reach.pinsRan, 0u) << "no wave pin ran";
        EXPECT_GT(reach.d3, 0u) << "the device never went to D3";
        EXPECT_GT(reach.sleeps, 0u) << "the system never slept";
        EXPECT_GT(reach.surprise + reach.removals, 0u) << "the device was never removed during a lifecycle";
    }
}
} // namespace
