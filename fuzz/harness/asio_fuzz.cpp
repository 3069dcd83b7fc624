// The ASIO fuzzing scenario (asio_fuzz.h).
#include "fuzz/harness/asio_fuzz.h"

#include "testbed/device/profiles.h"
#include "testbed/host/asio_client.h"
#include "testbed/host/device_session.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace uacfuzz
{
using host::AsioClient;
using host::DeviceSession;
namespace asio = host::asio;
namespace
{
// The interface's codes, and codes beside them: the one function left out
// (0x812), the next after the last, the functions with another transfer
// method or access, a KS property request on the ASIO file.
constexpr ULONG kCodes[] = {
    asio::kGetDeviceName,
    asio::kGetChannelCounts,
    asio::kGetChannelInfo,
    asio::kGetSampleTypes,
    asio::kGetLatencyTable,
    asio::kSetNotifyEvent,
    asio::kGetOwnerState,
    asio::kSetSampleType,
    asio::kSetLatency,
    asio::kGetBufferFrames,
    asio::kGetSampleRate,
    asio::kCheckSampleRate,
    asio::kSetSampleRate,
    asio::kGetBufferSizeRange,
    asio::kMapBuffers,
    asio::kUnmapBuffers,
    asio::kStart,
    asio::kStop,
    asio::kClearNotifyEvent,
    asio::kCheckMode,
    asio::kSetMode,
    asio::kGetMode,
};
constexpr ULONG kOtherCodes[] = {0x1DA048, 0x1D6048, 0x1D605C, 0x1DA05C, 0x2F0003, 0x1D0000};

// The codes of a stream's life, drawn more often.
constexpr ULONG kLifeCodes[] = {asio::kMapBuffers, asio::kMapBuffers,   asio::kStart,         asio::kStart,
                                asio::kStop,       asio::kUnmapBuffers, asio::kSetSampleType, asio::kSetSampleRate,
                                asio::kSetLatency, asio::kSetMode,      asio::kGetOwnerState, asio::kSetNotifyEvent};
constexpr ULONG kGoodFrames[] = {96, 192, 288, 384, 480, 960, 1440, 1920, 2400, 441, 882};

// The output length a well-behaved client gives each code.
ULONG NaturalOut(ULONG code, ULONG width)
{
    switch (code)
    {
    case asio::kGetDeviceName:
        return 64;
    case asio::kGetChannelCounts:
    case asio::kSetLatency:
    case asio::kGetBufferFrames:
        return 8;
    case asio::kGetChannelInfo:
        return 52;
    case asio::kGetSampleTypes:
        return 32;
    case asio::kGetLatencyTable:
        return 44;
    case asio::kGetOwnerState:
    case asio::kGetSampleRate:
    case asio::kGetMode:
        return 4;
    case asio::kGetBufferSizeRange:
        return 16;
    case asio::kMapBuffers:
        return width;
    default:
        return 0;
    }
}

constexpr ULONG kRates[] = {44100, 48000, 96000, 88200, 192000, 2822400, 5644800, 11289600, 0, 1, 0xFFFFFFFF};
constexpr ULONG kSampleTypes[] = {16, 17, 18, 24, 25, 26, 27, 33, 0, 19, 28, 32, 34, 0xFFFFFFFF};
constexpr ULONG kFrames[] = {0,   1,    2,    44,   48,   88,    96,    192,    441,        480,
                             960, 1024, 2048, 2400, 4800, 11264, 22528, 281600, 0x7FFFFFFF, 0xFFFFFFFF};
constexpr ULONG kInLengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 19, 20, 21, 27, 28, 29, 36, 44};
constexpr ULONG kOutLengths[] = {0,  1,  2,  3,  4,  5,   7,   8,   9,   12,  15,  16,   17, 40, 43,
                                 44, 45, 51, 52, 53, 103, 104, 105, 255, 256, 257, 4096, 24, 32};

struct Client
{
    std::unique_ptr<AsioClient> client;
    std::vector<ULONG64> views; // addresses the last successful map answered
    std::vector<HANDLE> events; // open events of the process
    HANDLE closedEvent = nullptr;
};

struct PendingStop
{
    NTSTATUS status = STATUS_PENDING;
    PKTHREAD thread = nullptr;
};

class Scenario
{
  public:
    Scenario(FuzzSource &source, const AsioFuzzOptions &options) : s(source), o(options)
    {
    }
    AsioFuzzOutcome Run();

  private:
    FuzzSource &s;
    const AsioFuzzOptions &o;
    AsioFuzzOutcome out;
    std::unique_ptr<DeviceSession> session;
    Client clients[3];
    std::vector<std::unique_ptr<PendingStop>> stops;
    bool d0 = true;
    bool removed = false;
    uint8_t product = 0; // 0 the headset, 1 as E2B4:3C41, 2 as E2B4:3C42
    // UAC_FUZZ_TRACE=1: each request and event on stderr.
    const bool trace = getenv("UAC_FUZZ_TRACE") != nullptr;

    void Put(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.transcript.push_back((uint8_t)(v >> (8 * i)));
    }
    void PutBytes(const uint8_t *p, size_t n)
    {
        out.transcript.insert(out.transcript.end(), p, p + n);
    }

    void NewClient(int slot);
    HANDLE HandleValue(Client &c, int slot);
    void Request(Client &c, int slot);
    void Observe();
    void Scribble(Client &c);
    void Power();
    void StopAside(Client &c);
    void JoinStops();
    void SurpriseRemove();
};

void Scenario::NewClient(int slot)
{
    Client &c = clients[slot];
    bool is32 = slot == 1 || (slot == 2 && s.Bool());
    c = Client();
    c.client = std::make_unique<AsioClient>(session->Fdo() ? session->Fdo() : session->Pdo(), is32,
                                            slot == 0   ? "asio64"
                                            : slot == 1 ? "asio32"
                                                        : "asiohost");
    // Once the device is surprise-removed its interfaces are gone: a user-mode
    // driver can no longer open it, and the device object leaves with the
    // last file.
    if (!removed)
        Put(c.client->Open());
}

HANDLE Scenario::HandleValue(Client &c, int slot)
{
    switch (s.Below(8))
    {
    case 0:
    case 1:
        if (c.events.empty())
            c.events.push_back(c.client->CreateEvent());
        return c.events[s.Below((uint32_t)c.events.size())];
    case 2: { // without EVENT_MODIFY_STATE
        HANDLE h = c.client->CreateEvent(SynchronizationEvent, SYNCHRONIZE);
        c.events.push_back(h);
        return h;
    }
    case 3: // a small number: the file's handle, an event's, or none
        return reinterpret_cast<HANDLE>((ULONG_PTR)(4 * s.Below(12)));
    case 4: { // another process's event
        Client &other = clients[(slot + 1 + s.Below(2)) % 3];
        if (other.client && !other.client->HasExited())
        {
            if (other.events.empty())
                other.events.push_back(other.client->CreateEvent());
            return other.events[0];
        }
        return nullptr;
    }
    case 5:
        if (!c.closedEvent)
        {
            c.closedEvent = c.client->CreateEvent();
            c.client->CloseHandle(c.closedEvent);
        }
        return c.closedEvent;
    case 6: // a kernel handle's shape
        return reinterpret_cast<HANDLE>((ULONG_PTR)(0xFFFFFFFF80000000ull | (4 * s.Below(64))));
    default:
        return reinterpret_cast<HANDLE>((ULONG_PTR)s.U64());
    }
}

// One request of any code, lengths and contents.
void Scenario::Request(Client &c, int slot)
{
    AsioClient &a = *c.client;
    const bool is32 = a.Is32bit();
    const ULONG width = is32 ? 4 : 8;
    ULONG code;
    uint32_t pick = s.Below(32);
    if (pick < 16)
        code = kCodes[s.Below(22)];
    else if (pick < 28)
        code = s.Pick(kLifeCodes);
    else if (pick < 31)
        code = s.Pick(kOtherCodes);
    else
        code = s.U32();
    // Half the requests are the well-formed ones a user-mode driver sends
    // (lengths as the interface wants them, values from the valid sets);
    // the rest has lengths around every gate and any values.
    const bool wellFormed = s.Bool();
    // A stop outside D0 waits for the device's return: it goes from a
    // thread of its own.
    if (code == asio::kStop && !d0 && !removed)
    {
        StopAside(c);
        return;
    }

    // Contents first, then lengths around the gates of the code.
    std::vector<uint8_t> in(64 + 8 * 8, 0);
    ULONG natural = 0; // the length a well-behaved client sends
    auto set32 = [&](size_t at, ULONG v) { memcpy(in.data() + at, &v, 4); };
    switch (code)
    {
    case asio::kSetSampleType:
        set32(0, s.Pick(kSampleTypes));
        natural = 4;
        break;
    case asio::kSetLatency:
        set32(0, s.Below(4) || wellFormed ? s.Below(11) : s.U32());
        natural = 4;
        break;
    case asio::kCheckSampleRate:
    case asio::kSetSampleRate:
        set32(0, wellFormed && s.Bool() ? 48000 : s.Below(4) || wellFormed ? s.Pick(kRates) : s.U32());
        natural = 4;
        break;
    case asio::kCheckMode:
    case asio::kSetMode:
        set32(0, wellFormed && s.Bool() ? 0 : s.Below(4) || wellFormed ? s.Below(3) : s.U32());
        natural = 4;
        break;
    case asio::kGetChannelInfo:
        set32(0, s.Below(4) ? s.Below(10) : s.U32());
        set32(4, s.Below(4) ? s.Below(2) : s.U32());
        natural = 8;
        break;
    case asio::kSetNotifyEvent:
    case asio::kStart: {
        if (wellFormed && c.events.empty())
            c.events.push_back(a.CreateEvent());
        ULONG64 h = (ULONG64)(ULONG_PTR)(wellFormed ? c.events[0] : HandleValue(c, slot));
        memcpy(in.data(), &h, width);
        natural = width;
        break;
    }
    case asio::kMapBuffers: {
        if (wellFormed)
        {
            // One channel of the device's ASIO endpoint (the microphone, or
            // the headphones of E2B4:3C41), the buffer frames of a latency.
            ULONG n = s.Below(4) ? 1 : 2;
            set32(4, n);
            set32(8, s.Pick(kGoodFrames));
            for (ULONG i = 0; i < n; ++i)
            {
                set32(12 + 8 * i, product == 1 ? 0 : 1);
                set32(16 + 8 * i, s.Below(4) ? i : s.Below(2));
            }
            natural = 12 + 8 * n;
            break;
        }
        ULONG n = s.Below(8) ? s.Below(5) : s.Below(9);
        set32(0, s.Below(4) ? 0 : s.U32());
        set32(4, n);
        set32(8, s.Pick(kFrames));
        for (ULONG i = 0; i < n; ++i)
        {
            set32(12 + 8 * i, s.Below(4) ? s.Below(2) : s.U32());
            set32(16 + 8 * i, s.Below(4) ? s.Below(4) : s.U32());
        }
        if (s.Below(8) == 0)
            set32(4, s.U32()); // announces entries it does not hold
        natural = 12 + 8 * n;
        break;
    }
    default:
        if (s.Bool())
            s.Fill(in.data(), 16);
        break;
    }
    ULONG inLength;
    switch (wellFormed ? 0 : s.Below(6))
    {
    case 0:
    case 1:
        inLength = natural;
        break;
    case 2:
        inLength = natural ? natural - 1 + s.Below(3) : 0;
        break;
    case 3:
        inLength = s.Pick(kInLengths);
        break;
    case 4:
        inLength = s.Below((ULONG)in.size() + 1);
        break;
    default:
        inLength = 4 + 8 * s.Below(4) + s.Below(3); // 12 + 8n around its gate, and others
        break;
    }
    if (inLength > in.size())
        inLength = (ULONG)in.size();
    ULONG outLength;
    switch (wellFormed ? 4 : s.Below(4))
    {
    case 4:
        outLength = NaturalOut(code, width);
        break;
    case 0:
        outLength = s.Pick(kOutLengths);
        break;
    case 1:
        outLength = code == asio::kMapBuffers ? width * s.Below(4) : 4 * s.Below(12);
        break;
    case 2: { // around whole channel records
        ULONG k = s.Below(10);
        outLength = 52 * k + s.Below(3);
        if (k && s.Bool())
            outLength -= 1;
        break;
    }
    default:
        outLength = s.Below(600);
        break;
    }
    if (outLength > 8192)
        outLength = 8192;

    // The buffers lie in the client's own memory, as a user-mode driver's would.
    standin::Process *process = a.Process();
    void *inBuf = inLength ? standin::AllocateUserMemory(process, inLength) : nullptr;
    void *outBuf = outLength ? standin::AllocateUserMemory(process, outLength) : nullptr;
    if (inBuf)
        memcpy(inBuf, in.data(), inLength);
    if (outBuf)
        memset(outBuf, 0xEE, outLength);
    if (trace)
        fprintf(stderr, "asio-fuzz: client %d (%s) code %08X in %u out %u, D%d%s\n", slot, is32 ? "32" : "64", code,
                inLength, outLength, d0 ? 0 : 3, removed ? ", removed" : "");
    AsioClient::Result r = a.Ioctl(code, inBuf, inLength, outBuf, outLength);
    if (trace)
        fprintf(stderr, "asio-fuzz:   status %08X information %llu\n", (unsigned)r.status,
                (unsigned long long)r.information);
    ++out.requests;
    if (NT_SUCCESS(r.status))
        ++out.succeeded;
    Put(code);
    Put(inLength);
    Put(outLength);
    Put(r.status);
    Put((uint32_t)r.information);
    if (r.information > outLength)
        Put(0xBAD1AF0);
    const uint8_t *o8 = static_cast<const uint8_t *>(outBuf);
    if (code == asio::kMapBuffers)
    {
        // Addresses differ from run to run: what counts is which of them the
        // client can use.
        if (NT_SUCCESS(r.status))
        {
            ++out.maps;
            c.views.clear();
            for (ULONG_PTR off = 0; off + width <= r.information && off + width <= outLength; off += width)
            {
                ULONG64 address = 0;
                memcpy(&address, o8 + off, width);
                bool usable = a.CanAccess(address, sizeof(asio::SharedBufferHeader));
                Put(usable);
                if (usable)
                    c.views.push_back(address);
            }
        }
        else if (outLength)
            PutBytes(o8, outLength);
    }
    else if (outLength)
        PutBytes(o8, outLength);
    if (code == asio::kStart && NT_SUCCESS(r.status) && !c.views.empty())
        ++out.starts;
    if (inBuf)
        standin::FreeUserMemory(process, inBuf);
    if (outBuf)
        standin::FreeUserMemory(process, outBuf);
}

// What each client sees of its shared buffers: the header and the ring.
void Scenario::Observe()
{
    for (Client &c : clients)
    {
        if (!c.client || c.client->HasExited())
            continue;
        for (ULONG64 address : c.views)
        {
            asio::SharedBufferHeader h{};
            if (!c.client->ReadHeader(address, &h))
            {
                Put(0xDEAD);
                continue;
            }
            PutBytes(reinterpret_cast<const uint8_t *>(&h), sizeof h);
            size_t ring = h.ringBytes;
            if (!c.client->CanAccess(address, sizeof h + ring))
                ring = 0;
            uint32_t hash = 2166136261u;
            const uint8_t *p = AsioClient::Ring(address);
            for (size_t i = 0; i < ring; ++i)
                hash = (hash ^ p[i]) * 16777619u;
            Put(hash);
        }
    }
}

// The client writes over its own view: header or ring.
void Scenario::Scribble(Client &c)
{
    if (c.views.empty())
        return;
    ULONG64 address = c.views[s.Below((uint32_t)c.views.size())];
    size_t bytes = 0;
    for (auto &v : standin::UserViews(c.client->Process()))
        if (address >= v.address && address < v.address + v.bytes)
            bytes = v.address + v.bytes - address;
    if (!bytes)
        return;
    size_t offset = s.Below(4) ? s.Below(40) : s.Below((uint32_t)(bytes < 65536 ? bytes : 65536));
    size_t length = 1 + s.Below(64);
    if (offset + length > bytes)
        return;
    if (c.client->CanAccess(address + offset, length))
        s.Fill(reinterpret_cast<void *>(address + offset), length);
}

void Scenario::Power()
{
    if (removed || !session->Fdo())
        return;
    NTSTATUS status = session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, d0 ? PowerDeviceD3 : PowerDeviceD0);
    Put(0x9000 | d0);
    Put(status);
    d0 = !d0;
    if (d0)
        JoinStops();
}

// A stop sent from a thread of its own: in D3 it waits for D0 (or removal).
void Scenario::StopAside(Client &c)
{
    auto p = std::make_unique<PendingStop>();
    PendingStop *stop = p.get();
    AsioClient *client = c.client.get();
    if (!d0)
        ++out.parkedStops;
    stop->thread = standin::StartThread(
        "asio-stop", [stop, client] { stop->status = client->Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status; });
    stops.push_back(std::move(p));
    // Let it reach the driver before anything else happens.
    standin::SleepMs(1);
}

void Scenario::JoinStops()
{
    for (auto &p : stops)
    {
        standin::Join(p->thread);
        Put(0x5700);
        Put(p->status);
    }
    stops.clear();
}

void Scenario::SurpriseRemove()
{
    if (removed || !session->Fdo())
        return;
    removed = true;
    out.surpriseRemoved = true;
    session->Port().Unplug();
    Put(0x5E00);
    Put(session->Pnp().SurpriseRemove(session->Pdo()));
    JoinStops();
}

AsioFuzzOutcome Scenario::Run()
{
    // The device: the UAC2 headset, whose microphone is an ASIO endpoint, or
    // the same as the products whose headphones are one (E2B4:3C41) or that
    // take the vendor start request (E2B4:3C42).
    testbed::DeviceDefinition def = *testbed::Profile("uac2-headset");
    product = (uint8_t)s.Below(3);
    if (product)
    {
        auto &d = def.descriptors.device;
        d[8] = 0xB4, d[9] = 0xE2, d[10] = product == 1 ? 0x41 : 0x42, d[11] = 0x3C;
    }
    auto device = std::make_shared<testbed::VirtualDevice>(std::move(def));
    device->SetInSource(testbed::InSource::Ramp);
    session = std::make_unique<DeviceSession>(device, DriverEntry);
    out.startStatus = session->AddAndStart();
    Put(product);
    Put(out.startStatus);
    if (!session->Fdo())
    {
        out.leakedBlocks = session->Close();
        return out;
    }
    for (int i = 0; i < 3; ++i)
        NewClient(i);

    int slot = 0;
    while (out.steps < o.maxSteps && !s.Exhausted())
    {
        ++out.steps;
        // Mostly the client of the step before, so that a client's map,
        // start and stop meet.
        if (s.Below(8) == 0)
            slot = (int)s.Below(3);
        Client &c = clients[slot];
        uint32_t kind = s.Below(24);
        if (kind < 14)
        {
            if (c.client->IsOpen())
                Request(c, slot);
        }
        else if (kind < 17)
        {
            standin::SleepMs(s.Below(o.maxRunMs + 1));
            Observe();
        }
        else if (kind == 17)
            Scribble(c);
        else if (kind == 18)
        {
            // Close without a stop (or open again). A client whose stop is
            // waiting keeps its file until the stop comes back.
            if (!stops.empty())
                continue;
            if (c.client->IsOpen())
            {
                c.client->Close();
                c.views.clear();
            }
            else if (!removed)
                Put(c.client->Open());
        }
        else if (kind == 19)
        {
            // The process ends as a crash would; a new one takes its place.
            if (!stops.empty())
                continue;
            c.client->Exit();
            NewClient(slot);
        }
        else if (kind == 20 && s.Bool())
            Power();
        else if (kind == 21)
        {
            if (c.client->IsOpen())
                StopAside(c);
        }
        else if (kind == 22 && s.Below(16) == 0)
            SurpriseRemove();
        else
            Observe();
    }

    // The end: back to D0 (or gone), every waiting stop back, the clients
    // close (or their processes end), then removal and unload.
    if (!d0 && !removed && s.Bool())
        Power();
    if (!removed && (s.Below(4) == 0 || !d0))
        SurpriseRemove();
    JoinStops();
    Observe();
    for (Client &c : clients)
    {
        if (s.Bool())
            c.client->Close();
        c.client->Exit();
        c.client.reset();
    }
    out.leakedBlocks = session->Close();
    session.reset();
    Put((uint32_t)out.leakedBlocks);
    return out;
}
} // namespace

AsioFuzzOutcome RunAsioFuzz(FuzzSource &source, const AsioFuzzOptions &options)
{
    BeginInput(source);
    if (options.poolFill >= 0 || options.systemBufferFill >= 0)
        standin::verifier::SetFillPattern((UCHAR)(options.poolFill >= 0 ? options.poolFill : 0xDB),
                                          (UCHAR)(options.systemBufferFill >= 0 ? options.systemBufferFill : 0));
    Scenario scenario(source, options);
    AsioFuzzOutcome outcome = scenario.Run();
    outcome.endReports = EndInput();
    return outcome;
}

void RunAsioInput(const uint8_t *data, size_t size)
{
    ByteSource source(data, size);
    AsioFuzzOptions options;
    options.maxSteps = 400;
    RunAsioFuzz(source, options);
}
} // namespace uacfuzz
