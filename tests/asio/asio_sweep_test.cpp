// Faults while an ASIO client streams, through the whole path: the PnP
// manager starts the UAC1 ASIO device, the host's ASIO client maps both
// directions and streams through the shared rings, and at a chosen wake of
// its start event (a completion of the signal endpoint) the device is pulled
// or removed, goes to D3 and back, the client stops and starts, or an
// allocation fails. The moments are every wake of the stream's first second
// and points of a scripted minute. Whatever happens, the host ends clean:
// every transfer completed, the client's views gone, the driver unloaded
// with an empty pool, no verifier fault, and the audio that moved before the
// moment bit-exact in both directions; with the clock running on at
// interleaving points (the suite's clock runs), in order in both directions,
// with frames lost only where the bus refused the stream's packets as late,
// the stream recovered, or the client read too late (Rig::Judge says exactly
// what it accepts), and each stream moving again after a recovery.
//
// UAC_ASIO_SWEEP_STRIDE=N runs one wake in N (shifted by the seed's run), as
// the seeded runs of the suite do; UAC_ASIO_SWEEP_MINUTE_POINTS=K runs K
// points of the minute per event (default 1).
#include "stream/fixture.h"
#include "support/schedule.h"
#include "support/sweep.h"
#include "testbed/device/profiles.h"
#include "testbed/host/asio_client.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>

extern bool g_AsioTestsParseStreaming;

using host::AsioClient;
namespace asio = host::asio;

namespace
{
using Event = uactest::SweepEvent;
using uactest::EnvValue;
using uactest::EventName;

constexpr ULONG kLatencyIndex = 4; // the default: 10 ms buffers, a wake every 2 ms
constexpr uint32_t kSeed = 41;
// The time the stream's worker may take to take up an error its completion
// marked, with the clock running on; allowed as well for each later step of
// a recovery that a held-up thread or a busy DPC may delay (its requests, its
// first URB's way back, the client's next read).
constexpr ULONG kReactionMs = 20;
// The base recovery (the UAC1 streams', the capture streams') pauses this
// long after every URB came back, before it selects zero bandwidth; the UAC2
// render stream's own recovery does not pause.
constexpr ULONG kRecoveryPauseMs = 100;

// The UAC1 ASIO device (two channels each way) whose IN endpoint sends a
// seeded cycle of samples, with a client of one width; or, in DSD mode at
// `dsdRate`, a device whose ASIO endpoint plays only.
class Rig
{
  public:
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    std::unique_ptr<AsioClient> client;
    std::vector<uint8_t> inSamples;
    ULONG bufferFrames = 0;
    ULONG container = 0, valid = 0; // the sample type's layout (0: every bit, DSD)
    ULONG dsdRate = 0;
    // The data endpoints of the device's streaming interfaces (0: none) and
    // their interfaces' numbers.
    uint8_t renderEp = 0, captureEp = 0, renderInterface = 0, captureInterface = 0;
    // The URB shape the driver derives from the client's buffer size.
    ULONG msPerUrb = 0, urbsInFlight = 0;
    // Of the last stream: where the bus's and the device's logs stood at its
    // start, when it started and when it stopped (or was left running), and,
    // with the clock running on, when the client first found each recovery
    // of the engines in the trace (at its next wake).
    size_t busMark = 0, deviceMark = 0;
    ULONGLONG began = 0, ended = 0;
    std::vector<ULONGLONG> recoveries;
    // The wakes of the last stream within the time it was asked to stream.
    uint64_t wakesInTime = 0;

    ::testing::AssertionResult Bring(bool is32, const char *profile = "uac1-asio", ULONG dsd = 0)
    {
        dsdRate = dsd;
        std::string error;
        device = testbed::MakeDevice(profile, &error);
        if (!device)
            return ::testing::AssertionFailure() << error;
        inSamples.resize(4093 * 4);
        for (size_t i = 0; i < inSamples.size(); ++i)
            inSamples[i] = AsioClient::OutputByte(kSeed + 1000, 7, i);
        device->SetInSamples(inSamples);
        device->SetInSource(testbed::InSource::Samples);
        device->CaptureOut(1u << 26);
        session = std::make_unique<host::DeviceSession>(device, DriverEntry);
        NTSTATUS status = session->AddAndStart();
        if (status != STATUS_SUCCESS)
            return ::testing::AssertionFailure() << "start " << std::hex << status;
        session->Port().LogIsochronous(true);
        client = std::make_unique<AsioClient>(session->Fdo(), is32);
        if ((status = client->Open()) != STATUS_SUCCESS)
            return ::testing::AssertionFailure() << "open " << std::hex << status;
        if ((status = client->SetUlong(asio::kSetLatency, kLatencyIndex).status) != STATUS_SUCCESS)
            return ::testing::AssertionFailure() << "latency " << std::hex << status;
        if (dsdRate && (client->SetUlong(asio::kSetMode, 1).status != STATUS_SUCCESS ||
                        client->SetUlong(asio::kSetSampleRate, dsdRate).status != STATUS_SUCCESS))
            return ::testing::AssertionFailure() << "no DSD at " << dsdRate << " Hz";
        std::vector<ULONG> frames, types;
        if (client->GetUlongs(asio::kGetBufferFrames, &frames, 2).status != STATUS_SUCCESS ||
            client->GetUlongs(asio::kGetSampleTypes, &types, 7).status != STATUS_SUCCESS ||
            (!dsdRate && !AsioClient::SampleTypeLayout(types[0], &container, &valid)))
            return ::testing::AssertionFailure() << "no buffer size or sample type";
        // DSD sizes count one-bit samples; the client works in 64-bit containers.
        bufferFrames = dsdRate ? frames[0] / 64 : frames[0];
        std::vector<ULONG> rate;
        if (client->GetUlongs(asio::kGetSampleRate, &rate, 1).status != STATUS_SUCCESS)
            return ::testing::AssertionFailure() << "no sample rate";
        ULONG k = 0, count = 0;
        AsioClient::UrbShape(rate[0], dsdRate != 0, bufferFrames, &k, &msPerUrb, &count, &urbsInFlight);
        FindDataEndpoints();
        if (!renderEp || (!dsdRate && !captureEp))
            return ::testing::AssertionFailure() << "no data endpoint of a streaming interface";
        return ::testing::AssertionSuccess();
    }

    // The isochronous data endpoints (not feedback) of the configuration, the
    // first of each direction, with their interfaces.
    void FindDataEndpoints()
    {
        const std::vector<uint8_t> config = device->ConfigurationDescriptor();
        uint8_t interfaceNumber = 0;
        for (size_t i = 0; i + 1 < config.size() && config[i] >= 2; i += config[i])
        {
            if (config[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && i + 3 < config.size())
                interfaceNumber = config[i + 2];
            if (config[i + 1] != USB_ENDPOINT_DESCRIPTOR_TYPE || i + 3 >= config.size())
                continue;
            const uint8_t address = config[i + 2], attributes = config[i + 3];
            if ((attributes & 3) != 1 || ((attributes >> 4) & 3) != 0)
                continue;
            const bool in = (address & 0x80) != 0;
            uint8_t &ep = in ? captureEp : renderEp;
            if (!ep)
            {
                ep = address;
                (in ? captureInterface : renderInterface) = interfaceNumber;
            }
        }
    }

    // How long a stream may stand still after the client found a recovery in
    // the trace: the worker waits for the URBs in flight (and the one a
    // completion may be sending) to come back, the base recovery pauses, the
    // settings are selected again and the run starts two frames ahead, its
    // first URB comes back a URB later, and the client reads at its next
    // wake; a held-up thread or a busy DPC may delay the wait, the requests,
    // the URB and the read by kReactionMs each.
    ULONG RecoveryReachMs() const
    {
        return (urbsInFlight + 1) * msPerUrb + kRecoveryPauseMs + 2 + msPerUrb + 4 * kReactionMs;
    }

    AsioClient::StreamReport Stream(uint32_t seed, ULONGLONG ms, uint64_t leaveAfterWakes = 0)
    {
        // The recoveries of this stream's engines, counted from here.
        standin::ClearDbgLog();
        busMark = session->Port().Log().size();
        deviceMark = device->Log().size();
        recoveries.clear();
        began = standin::Now();
        wakesInTime = 0;
        AsioClient::StreamOptions o;
        o.bufferFrames = bufferFrames;
        o.milliseconds = ms;
        o.seed = seed;
        o.leaveAfterWakes = leaveAfterWakes;
        const bool clockRuns = standin::CurrentSchedule().clockPerMille != 0;
        // The time streamed at the wake before (a wake whose wait began
        // within the time asked is one of the stream's own).
        auto streamed = std::make_shared<ULONGLONG>(0);
        o.during = [this, clockRuns, ms, streamed](AsioClient &, ULONGLONG now) {
            if (*streamed < ms)
                ++wakesInTime;
            *streamed = now;
            if (clockRuns)
                for (uint64_t n = Recoveries(); recoveries.size() < n;)
                    recoveries.push_back(standin::Now());
        };
        // With the clock running on, a stream that stops by itself and saw a
        // recovery runs on until it had the time to move again (a few
        // recoveries' time at most), so that its check sees whether it did.
        if (clockRuns && !leaveAfterWakes)
        {
            const ULONGLONG reach = RecoveryReachMs() * standin::kMs;
            o.milliseconds = ms + 4 * RecoveryReachMs();
            o.stopEarly = [this, reach, ms, streamed] {
                return *streamed >= ms && (recoveries.empty() || standin::Now() >= recoveries.back() + reach);
            };
        }
        AsioClient::StreamReport r = client->Stream(o);
        ended = standin::Now();
        return r;
    }

    // What the device received and what the client read up to now, against
    // the client's output stream of `seed` (from its first frame, up to the
    // frames it wrote) and the device's sample cycle (from `inOffset` bytes
    // of it; -1: from wherever the read starts).
    ::testing::AssertionResult AudioExact(const AsioClient::StreamReport &r, uint32_t seed, size_t outBytes,
                                          long inOffset) const
    {
        if (r.render.empty() || (r.capture.empty() && !dsdRate))
            return ::testing::AssertionFailure() << "not both directions mapped";
        const auto &out = device->CapturedOut();
        const uint64_t check = std::min<uint64_t>(outBytes, r.render[0].frames * r.render[0].frameBytes);
        for (uint64_t i = 0; i < check; ++i)
            if (out[i] != AsioClient::StreamByte(seed, 0, i, container, valid))
                return ::testing::AssertionFailure() << "device byte " << i << " of " << check << " is " << (int)out[i];
        if (r.capture.empty())
            return ::testing::AssertionSuccess();
        const auto &in = r.input;
        if (in.size() % r.capture[0].frameBytes)
            return ::testing::AssertionFailure() << "part of a frame read";
        if (in.empty())
            return ::testing::AssertionSuccess();
        size_t start = 0;
        if (inOffset < 0)
        {
            // The read starts at a frame of the cycle: the one its first
            // bytes match.
            const size_t head = std::min<size_t>(in.size(), 16 * r.capture[0].frameBytes);
            for (start = 0; start < inSamples.size(); start += r.capture[0].frameBytes)
                if (Matches(in, 0, head, start))
                    break;
            if (start >= inSamples.size())
                return ::testing::AssertionFailure() << "the input is no part of the device's cycle";
        }
        else
            start = (size_t)inOffset;
        if (!Matches(in, 0, in.size(), start))
            return ::testing::AssertionFailure() << "the client read other bytes than the device sent";
        return ::testing::AssertionSuccess();
    }

    // What reached the listener, frame by frame, against what the client
    // wrote and what the device sent. Besides frames in order, it may hold
    // forward skips (frames lost), and render frames the device played
    // before the client had written them (what the ring's slot held from an
    // earlier lap, or its silence on the first lap: a late buffer of the
    // client). Anything else (a frame corrupted, repeated or out of order) is
    // a fault. Judge says which skips are accounted for.
    struct Skip
    {
        uint64_t at = 0;     // the first frame heard (or read) after the skip
        uint64_t frames = 0; // the frames skipped
    };
    struct Hearing
    {
        std::vector<Skip> render;  // forward skips of the device's OUT stream
        std::vector<Skip> capture; // forward skips of the client's input
        uint64_t staleFrames = 0;  // render frames played ahead of the client
        std::string fault;
    };
    Hearing Heard(const AsioClient::StreamReport &r, uint32_t seed, long inOffset) const
    {
        Hearing h;
        if (r.render.empty() || (r.capture.empty() && !dsdRate))
        {
            h.fault = "not both directions mapped";
            return h;
        }
        // Render: device frame k against the client's frame q.
        const auto &out = device->CapturedOut();
        const ULONG fb = r.render[0].frameBytes;
        const uint64_t written = r.render[0].frames, ringFrames = r.render[0].header.ringBytes / fb;
        auto clientFrame = [&](uint64_t q, const uint8_t *frame) {
            for (ULONG b = 0; b < fb; ++b)
                if (frame[b] != AsioClient::StreamByte(seed, 0, q * fb + b, container, valid))
                    return false;
            return true;
        };
        auto silent = [&](const uint8_t *frame) {
            const uint8_t idle = dsdRate ? 0x69 : 0x00;
            return std::all_of(frame, frame + fb, [idle](uint8_t b) { return b == idle; });
        };
        const uint64_t frames = out.size() / fb;
        for (uint64_t k = 0, q = 0; k < frames && q < written;)
        {
            const uint8_t *f = out.data() + k * fb;
            if (clientFrame(q, f))
            {
                ++k, ++q;
                continue;
            }
            bool stale = silent(f) && q < ringFrames;
            for (uint64_t lap = ringFrames; !stale && lap <= q; lap += ringFrames)
                stale = clientFrame(q - lap, f);
            if (stale)
            {
                ++h.staleFrames, ++k, ++q;
                continue;
            }
            // A forward skip: the first later frame the next frames continue from.
            const uint64_t run = std::min<uint64_t>(8, frames - k);
            uint64_t to = q + 1;
            for (; to < written; ++to)
            {
                uint64_t m = 0;
                while (m < run && to + m < written && clientFrame(to + m, f + m * fb))
                    ++m;
                if (m == run || to + m == written)
                    break;
            }
            if (to >= written)
            {
                h.fault = "device frame " + std::to_string(k) + " is no frame of the client's stream from its frame " +
                          std::to_string(q) + " on";
                return h;
            }
            h.render.push_back({k, to - q});
            q = to;
        }
        if (r.capture.empty())
            return h;
        // Capture: the client's input frame j against the device's cycle
        // from its byte c on (the device sends the cycle's bytes in order,
        // frame after frame, around and around).
        const auto &in = r.input;
        const ULONG cb = r.capture[0].frameBytes;
        if (in.size() % cb)
        {
            h.fault = "part of a frame read";
            return h;
        }
        const size_t n = inSamples.size();
        auto cycleFrame = [&](size_t j, size_t c) {
            for (ULONG b = 0; b < cb; ++b)
                if (in[j * cb + b] != Masked(inSamples[(c + b) % n], c + b))
                    return false;
            return true;
        };
        size_t c = 0;
        if (inOffset < 0)
        {
            while (c < n && !Matches(in, 0, std::min<size_t>(in.size(), 16 * cb), c))
                c += cb;
            if (!in.empty() && c >= n)
            {
                h.fault = "the input is no part of the device's cycle";
                return h;
            }
        }
        else
            c = (size_t)inOffset;
        const size_t inFrames = in.size() / cb;
        for (size_t j = 0; j < inFrames;)
        {
            if (cycleFrame(j, c))
            {
                ++j, c += cb;
                continue;
            }
            // The cycle's frames repeat after n frames at the latest.
            const size_t run = std::min<size_t>(8, inFrames - j);
            size_t to = 1;
            for (; to <= n; ++to)
            {
                size_t m = 0;
                while (m < run && cycleFrame(j + m, c + (to + m) * cb))
                    ++m;
                if (m == run)
                    break;
            }
            if (to > n)
            {
                h.fault = "input frame " + std::to_string(j) + " is no frame of the device's cycle";
                return h;
            }
            h.capture.push_back({j, to});
            c += to * cb;
        }
        return h;
    }
    // The stream's recoveries: the engines' error recoveries since its start.
    static uint64_t Recoveries()
    {
        const std::string log = standin::DbgLog(), mark = "Error_ErrorOccur, m_StreamState = 2";
        uint64_t n = 0;
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            ++n;
        return n;
    }
    // The isochronous transfers of the last stream on an endpoint that the
    // bus has completed or given their frames, in the order of their frames
    // (the order in which their packets move; a transfer refused inside its
    // submission by the frame it asked for). A transfer still on its way in
    // has moved nothing.
    std::vector<standin::usb::TransferRecord> StreamUrbs(const std::vector<standin::usb::TransferRecord> &log,
                                                         uint8_t endpoint) const
    {
        std::vector<standin::usb::TransferRecord> urbs;
        for (size_t i = busMark; i < log.size(); ++i)
            if (log[i].function == URB_FUNCTION_ISOCH_TRANSFER && log[i].endpoint == endpoint &&
                (log[i].completed || log[i].scheduled))
                urbs.push_back(log[i]);
        std::stable_sort(urbs.begin(), urbs.end(), [](const auto &a, const auto &b) {
            return (LONG)(a.startFrame - b.startFrame) < 0;
        });
        return urbs;
    }
    // When the last stream's run on an endpoint began again after a
    // recovery: the recovery selected the interface's streaming setting again
    // (the base recovery) or reset the data pipe (the UAC2 render stream's),
    // after the run had sent its first URB.
    std::vector<ULONGLONG> Restarts(const std::vector<standin::usb::TransferRecord> &log,
                                    const std::vector<standin::usb::TransferRecord> &urbs, uint8_t endpoint,
                                    uint8_t interfaceNumber) const
    {
        std::vector<ULONGLONG> times;
        if (urbs.empty())
            return times;
        ULONGLONG first = urbs.front().submitted;
        for (const auto &u : urbs)
            first = std::min(first, u.submitted);
        const auto &requests = device->Log();
        for (size_t i = deviceMark; i < requests.size(); ++i)
            if (requests[i].setup.bmRequestType == 0x01 && requests[i].setup.bRequest == USB_REQUEST_SET_INTERFACE &&
                requests[i].setup.wIndex == interfaceNumber && requests[i].setup.wValue != 0 &&
                requests[i].time > first)
                times.push_back(requests[i].time);
        for (size_t i = busMark; i < log.size(); ++i)
            if (log[i].function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL && log[i].endpoint == endpoint &&
                log[i].submitted > first)
                times.push_back(log[i].submitted);
        std::sort(times.begin(), times.end());
        return times;
    }

    // What is sound of a stream: with the clock still, every frame in order
    // (AudioExact); with the clock running on, what Judge accepts.
    ::testing::AssertionResult Sound(const AsioClient::StreamReport &r, uint32_t seed, long inOffset) const
    {
        if (!standin::CurrentSchedule().clockPerMille)
            return AudioExact(r, seed, device->CapturedOut().size(), inOffset);
        return Judge(r, seed, inOffset);
    }

    // With the clock running on (a thread held up, a DPC busy) a submission
    // may come after its first frames began: the bus refuses those packets
    // as late (its transfer log keeps how many, TransferRecord::latePackets),
    // a transfer whose every packet is late fails, and the stream recovers.
    // What a stream may lose to that, and nothing else:
    //  - the device's OUT stream skips only at the very frame where data of
    //    the render endpoint that the bus did not deliver would have been
    //    (packets refused as late, or a transfer that failed or was refused
    //    whole: the device's stream goes on from the bytes it took before
    //    them), by no more frames than that data held; or at the first frame
    //    of a run of the render stream that began again after its recovery.
    //    Positions in the device's stream are exact: no margin is given;
    //  - the client's input skips only in a read where the client itself may
    //    have read too late (its ring gained all but a URB of its length), or
    //    where the capture endpoint had packets refused as late, a transfer
    //    that failed or a run that began again after a recovery, at most a
    //    capture ring's time and the URBs in flight (and one more) before the
    //    read: the frames of a read left the device within that time before
    //    it;
    //  - the device plays frames the client had not yet written only when the
    //    client was told of late buffers;
    //  - after the last recovery the client found in the trace, once the
    //    stream ran on for RecoveryReachMs, the device heard frames of a
    //    render transfer sent after it, and the client read frames of a
    //    capture transfer sent after it.
    // A recovery or a late packet of one stream accounts for nothing the
    // other lost, and the last frames heard are judged as all others.
    ::testing::AssertionResult Judge(const AsioClient::StreamReport &r, uint32_t seed, long inOffset) const
    {
        Hearing h = Heard(r, seed, inOffset);
        const std::vector<standin::usb::TransferRecord> log = session->Port().Log();
        const std::vector<standin::usb::TransferRecord> out = StreamUrbs(log, renderEp);
        const std::vector<standin::usb::TransferRecord> in =
            captureEp && !r.capture.empty() ? StreamUrbs(log, captureEp) : std::vector<standin::usb::TransferRecord>();
        uint64_t late[2] = {}; // packets refused as late: render, capture
        for (const auto &u : out)
            late[0] += u.latePackets;
        for (const auto &u : in)
            late[1] += u.latePackets;
        auto failure = [&]() {
            return ::testing::AssertionFailure()
                   << h.render.size() << " render skips, " << h.capture.size() << " capture skips, " << h.staleFrames
                   << " frames played ahead of the client; " << late[0] << " render and " << late[1]
                   << " capture packets refused as late, " << recoveries.size() << " recoveries, " << r.lateSwitches
                   << " late buffers: ";
        };
        if (!h.fault.empty())
            return failure() << h.fault;

        // Render: where in the device's stream the bus did not deliver data
        // (and how many frames), and where runs began again.
        const ULONG fb = r.render[0].frameBytes;
        std::map<uint64_t, uint64_t> lostAt;
        std::set<uint64_t> restartAt;
        {
            const std::vector<ULONGLONG> restarts = Restarts(log, out, renderEp, renderInterface);
            size_t next = 0;
            uint64_t at = 0;
            for (const auto &u : out)
            {
                for (; next < restarts.size() && u.submitted >= restarts[next]; ++next)
                    restartAt.insert(at);
                // What never reached the device: a pending transfer's late
                // packets (it moves all others), whatever of a completed one
                // did not move (late, failed, or refused whole).
                const ULONG lost = u.completed ? u.length - u.movedBytes : u.lateBytes;
                if (lost)
                    lostAt[at] += lost / fb;
                at += u.length - lost;
            }
        }
        for (const Skip &k : h.render)
        {
            const uint64_t byte = k.at * fb;
            auto lost = lostAt.find(byte);
            if ((lost != lostAt.end() && k.frames <= lost->second) || restartAt.count(byte))
                continue;
            auto next = lostAt.lower_bound(byte);
            const std::string where = next == lostAt.end() ? std::string("none from there on")
                                                           : std::to_string(next->second) + " frames at device frame " +
                                                                 std::to_string(next->first / fb);
            return failure() << "the device lost " << k.frames << " frames of the client's stream before its frame "
                             << k.at << ", where the bus delivered every packet of the render endpoint (frames it "
                             << "did not deliver next: " << where << ") and no run of it began again";
        }

        // Capture: when the capture endpoint had packets refused as late (the
        // bus decides at the submission), a transfer that failed, or a new run.
        if (!h.capture.empty())
        {
            std::vector<ULONGLONG> events = Restarts(log, in, captureEp, captureInterface);
            for (const auto &u : in)
            {
                if (u.latePackets)
                    events.push_back(u.submitted);
                if (u.completed && !USBD_SUCCESS(u.urbStatus))
                    events.push_back(u.completed);
            }
            const ULONG cb = r.capture[0].frameBytes;
            const ULONGLONG reach =
                ((ULONGLONG)r.capture[0].header.ringBytes / cb / r.framesPerMs + (ULONGLONG)(urbsInFlight + 1) * msPerUrb) *
                standin::kMs;
            for (const Skip &k : h.capture)
            {
                auto read = std::find_if(r.reads.begin(), r.reads.end(), [&](const AsioClient::StreamReport::InputRead &x) {
                    return x.inputBytes > k.at * cb;
                });
                if (read == r.reads.end())
                    return failure() << "no read of the client brought its input frame " << k.at;
                const bool caused = std::any_of(events.begin(), events.end(),
                                                [&](ULONGLONG t) { return t <= read->time && t + reach >= read->time; });
                if (read->late || caused)
                    continue;
                return failure() << "the client's input lost " << k.frames << " frames before its frame " << k.at
                                 << " (read at " << read->time / standin::kMs
                                 << " ms, not late), with no late packet, failed transfer or new run of the capture "
                                    "endpoint in the "
                                 << reach / standin::kMs << " ms before the read";
            }
        }
        if (h.staleFrames && !r.lateSwitches)
            return failure() << "the device played frames the client had not written, and the client was not told";

        // After the last recovery, each stream moves again.
        if (!recoveries.empty() && ended >= recoveries.back() + RecoveryReachMs() * standin::kMs)
        {
            const ULONGLONG after = recoveries.back();
            const bool heard = std::any_of(out.begin(), out.end(), [&](const standin::usb::TransferRecord &u) {
                return u.submitted > after && u.completed && u.movedBytes;
            });
            if (!heard)
                return failure() << "the device heard nothing of the client after the recovery found at "
                                 << after / standin::kMs << " ms (the stream ran " << (ended - after) / standin::kMs
                                 << " ms on)";
            if (!in.empty())
            {
                ULONGLONG sent = 0; // when the first capture transfer sent after it came back with frames
                for (const auto &u : in)
                    if (u.submitted > after && u.completed && u.movedBytes && (!sent || u.completed < sent))
                        sent = u.completed;
                const bool read =
                    sent && std::any_of(r.reads.begin(), r.reads.end(),
                                        [&](const AsioClient::StreamReport::InputRead &x) { return x.time >= sent; });
                if (!read)
                    return failure() << "the client read nothing the device sent after the recovery found at "
                                     << after / standin::kMs << " ms (the stream ran "
                                     << (ended - after) / standin::kMs << " ms on)";
            }
        }
        return ::testing::AssertionSuccess();
    }

    // The bytes of a sample as the sample type carries them: bits below the
    // valid ones are 0.
    uint8_t Masked(uint8_t b, uint64_t index) const
    {
        if (!container)
            return b;
        ULONG low = 8 * container - valid, at = (ULONG)(index % container);
        return 8 * (at + 1) <= low ? 0 : 8 * at < low ? (uint8_t)(b & (0xFF << (low - 8 * at))) : b;
    }
    bool Matches(const std::vector<uint8_t> &in, size_t from, size_t to, size_t cycleStart) const
    {
        for (size_t i = from; i < to; ++i)
            if (in[i] != Masked(inSamples[(cycleStart + i) % inSamples.size()], cycleStart + i))
                return false;
        return true;
    }

    // Every isochronous and control transfer the driver sent is back (an
    // interrupt transfer of the status endpoint may wait on).
    ::testing::AssertionResult TransfersBack() const
    {
        return uactest::TransfersBack(session->Port().Log());
    }

    // Ends the client's process and removes the device; answers the pool
    // blocks the driver left behind.
    size_t Finish()
    {
        client.reset();
        size_t leaks = session ? session->Close() : 0;
        session.reset();
        device.reset();
        return leaks;
    }
};

class AsioSweep : public uactest::Test, public testing::WithParamInterface<Event>
{
  protected:
    const char *profile = "uac1-asio";
    ULONG dsdRate = 0; // DSD mode at this rate; 0: PCM
    ULONG stride = 1;  // wakes of the first second: one in `stride` (UAC_ASIO_SWEEP_STRIDE sets it)

    void SetUp() override
    {
        g_AsioTestsParseStreaming = true;
    }
    // With the clock still every byte reaches its frame; with it running on
    // (a thread held up, a DPC busy) a submission may miss its frame and
    // lose its packets, and the client may miss a buffer.
    static bool ClockStill()
    {
        return !standin::CurrentSchedule().clockPerMille;
    }
    void TearDown() override
    {
        g_AsioTestsParseStreaming = false;
        uactest::Test::TearDown();
    }

    // A stream after the event: it runs, switches in time, the device
    // receives exactly its output from its first frame and the client reads
    // the device's cycle.
    static void PlaysAgain(Rig &rig, uint32_t seed)
    {
        rig.device->CaptureOut(1u << 26);
        AsioClient::StreamReport r = rig.Stream(seed, 100);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << "the client streams again";
        EXPECT_EQ(r.stopStatus, STATUS_SUCCESS);
        if (ClockStill())
            EXPECT_EQ(r.lateSwitches, 0u);
        EXPECT_GE(r.bufferSwitches, 5u);
        EXPECT_TRUE(rig.Sound(r, seed, -1)) << "after the event";
        if (!r.render.empty() && (ClockStill() || !Rig::Recoveries()))
            EXPECT_GE(rig.device->CapturedOut().size(), 50u * 48 * r.render[0].frameBytes);
        EXPECT_EQ(rig.client->UnmapBuffers().status, STATUS_SUCCESS);
    }

    // Brings the rig up, streams to wake `wake`, makes the event happen and
    // ends the run; every check of a clean end.
    void RunPoint(Event event, uint64_t wake, size_t point)
    {
        const bool is32 = point % 2;
        SCOPED_TRACE(std::string(EventName(event)) + " at wake " + std::to_string(wake) +
                     (is32 ? ", 32-bit client" : ", 64-bit client"));
        Rig rig;
        ASSERT_TRUE(rig.Bring(is32, profile, dsdRate));
        AsioClient &c = *rig.client;
        AsioClient::StreamReport r = rig.Stream(kSeed, 120000, wake);
        // After a stop every ring holds its idle byte: DSD's 0x69, PCM's 0.
        auto idleAfterStop = [&] {
            const uint8_t idle = dsdRate ? 0x69 : 0x00;
            for (auto *list : {&r.render, &r.capture})
                for (auto &e : *list)
                {
                    const uint8_t *ring = AsioClient::Ring(e.address);
                    EXPECT_EQ(std::count(ring, ring + e.header.ringBytes, idle), (long)e.header.ringBytes)
                        << "the ring after the stop";
                }
        };
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_TRUE(r.running);
        ASSERT_EQ(r.wakes, wake);
        if (ClockStill())
            EXPECT_EQ(r.lateSwitches, 0u);
        ASSERT_TRUE(rig.Sound(r, kSeed, 0)) << "before the event";

        switch (event)
        {
        case Event::SurpriseRemoval: {
            rig.session->Port().Unplug();
            EXPECT_EQ(rig.session->Pnp().SurpriseRemove(rig.session->Pdo()), STATUS_SUCCESS);
            standin::SleepMs(30);
            EXPECT_NE(c.Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_PENDING);
            std::vector<ULONG64> a;
            EXPECT_FALSE(NT_SUCCESS(c.MapBuffers(rig.bufferFrames, {{0, 0}}, 2, &a).status));
            c.Close();
            EXPECT_TRUE(standin::UserViews(c.Process()).empty()) << "the close undoes the views";
            EXPECT_TRUE(rig.TransfersBack());
            break;
        }
        case Event::Removal: {
            // The client closes the driver when told the device goes, then
            // the PnP manager removes it.
            c.Close();
            EXPECT_TRUE(standin::UserViews(c.Process()).empty()) << "the close undoes the views";
            EXPECT_TRUE(rig.TransfersBack());
            EXPECT_EQ(rig.session->Pnp().QueryRemove(rig.session->Pdo()), STATUS_SUCCESS);
            EXPECT_EQ(rig.session->Pnp().Remove(rig.session->Pdo()), STATUS_SUCCESS);
            break;
        }
        case Event::D3AndBack: {
            PDEVICE_OBJECT pdo = rig.session->Pdo();
            EXPECT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
            standin::SleepMs(30);
            EXPECT_EQ(rig.session->Pnp().DevicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
            standin::SleepMs(20);
            EXPECT_EQ(c.Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
            idleAfterStop();
            EXPECT_EQ(c.UnmapBuffers().status, STATUS_SUCCESS);
            PlaysAgain(rig, kSeed + 1);
            break;
        }
        case Event::StopStart: {
            EXPECT_EQ(c.Ioctl(asio::kStop, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
            idleAfterStop();
            EXPECT_EQ(c.UnmapBuffers().status, STATUS_SUCCESS);
            PlaysAgain(rig, kSeed + 1);
            break;
        }
        case Event::AllocationFails: {
            // The n-th allocation from here on fails, wherever it is made
            // (streaming itself needs none; the stop, the unmap, and the
            // map and start of the next stream may). Whatever failed, once
            // allocations succeed again the client stops and streams.
            const uint64_t n = 1 + point % 3;
            const uint64_t start = standin::verifier::AllocationCount();
            standin::verifier::FailAllocationAfter(n);
            standin::SleepMs(30);
            c.Ioctl(asio::kStop, nullptr, 0, nullptr, 0);
            c.UnmapBuffers();
            if (standin::verifier::AllocationCount() - start < n)
            {
                rig.Stream(kSeed + 2, 30);
                c.Ioctl(asio::kStop, nullptr, 0, nullptr, 0);
                c.UnmapBuffers();
            }
            EXPECT_GE(standin::verifier::AllocationCount() - start, n) << "an allocation failed";
            standin::verifier::ClearInjections();
            c.Ioctl(asio::kStop, nullptr, 0, nullptr, 0);
            c.UnmapBuffers();
            PlaysAgain(rig, kSeed + 1);
            break;
        }
        case Event::ControlStalls:
            ADD_FAILURE() << "no ASIO case";
            break;
        }
        if (rig.client->IsOpen())
        {
            rig.client->Close();
            EXPECT_TRUE(standin::UserViews(rig.client->Process()).empty());
            EXPECT_TRUE(rig.TransfersBack());
        }
        EXPECT_EQ(rig.Finish(), 0u) << "pool blocks left at unload";
        uactest::CheckCleanEnd();
        standin::verifier::ClearInjections();
        standin::ResetForTest();
    }
    // Every wake of the first second (one in `stride`), then points of the
    // minute.
    void Sweep(Event event)
    {
        const uint64_t seed = standin::CurrentSchedule().seed;
        // The wakes of the first second of an undisturbed stream.
        uint64_t wakes = 0;
        {
            Rig rig;
            ASSERT_TRUE(rig.Bring(false, profile, dsdRate));
            AsioClient::StreamReport r = rig.Stream(kSeed, 1000);
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            ASSERT_EQ(r.stopStatus, STATUS_SUCCESS);
            if (ClockStill())
                EXPECT_EQ(r.lateSwitches, 0u);
            EXPECT_TRUE(rig.Sound(r, kSeed, 0));
            wakes = rig.wakesInTime;
            EXPECT_EQ(rig.client->UnmapBuffers().status, STATUS_SUCCESS);
            EXPECT_EQ(rig.Finish(), 0u);
            uactest::CheckCleanEnd();
            standin::ResetForTest();
        }
        ASSERT_GE(wakes, 450u) << "a wake every 2 ms";
        const ULONG step = std::max<ULONG>(1, EnvValue("UAC_ASIO_SWEEP_STRIDE", stride));
        for (uint64_t k = seed % step; k < wakes; k += step)
        {
            RunPoint(event, k + 1, (size_t)k);
            if (HasFailure())
                return;
        }
        std::mt19937_64 draw(seed * 0x9E3779B97F4A7C15ull + (uint64_t)event);
        const ULONG points = EnvValue("UAC_ASIO_SWEEP_MINUTE_POINTS", 1);
        for (ULONG i = 0; i < points; ++i)
        {
            RunPoint(event, wakes + draw() % (59 * wakes), i);
            if (HasFailure())
                return;
        }
    }
};

// Every wake of the first second, then points of the minute.
TEST_P(AsioSweep, EveryWakeOfTheFirstSecondThenTheMinute)
{
    Sweep(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Uac1Asio, AsioSweep,
                         testing::Values(Event::SurpriseRemoval, Event::Removal, Event::D3AndBack, Event::StopStart,
                                         Event::AllocationFails),
                         [](const testing::TestParamInfo<Event> &i) { return std::string(EventName(i.param)); });

// The same faults in DSD mode: DSD128 on the high-speed device, whose ASIO
// endpoint plays only; the stop leaves the DSD idle byte 0x69 in the ring.
// One wake in 10 of the first second (shifted by the seed's run) and a point
// of the minute.
class AsioDsdSweep : public AsioSweep
{
  protected:
    void SetUp() override
    {
        AsioSweep::SetUp();
        profile = "uac2-asio-hs";
        dsdRate = 5644800;
        stride = 10;
    }
};

TEST_P(AsioDsdSweep, EveryTenthWakeOfTheFirstSecondThenTheMinute)
{
    Sweep(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Uac2AsioDsd, AsioDsdSweep,
                         testing::Values(Event::SurpriseRemoval, Event::Removal, Event::D3AndBack, Event::StopStart),
                         [](const testing::TestParamInfo<Event> &i) { return std::string(EventName(i.param)); });
} // namespace
