// The ASIO client of the virtual host: a user-mode process (64-bit, or 32-bit
// to exercise the narrowing paths) that opens the driver's private interface
// by its file name, sends buffered IOCTLs, uses the shared buffers the driver
// maps into its view, and hands the driver event handles.
#pragma once

#include "platform/standin.h"

#include <functional>
#include <string>
#include <vector>

namespace host
{
// The private interface's control codes: CTL_CODE(FILE_DEVICE_SOUND, function, METHOD_BUFFERED, access).
namespace asio
{
constexpr ULONG kGetDeviceName = 0x1D6000;
constexpr ULONG kGetChannelCounts = 0x1D6004;
constexpr ULONG kGetChannelInfo = 0x1DE008;
constexpr ULONG kGetSampleTypes = 0x1D600C;
constexpr ULONG kGetLatencyTable = 0x1D6010;
constexpr ULONG kSetNotifyEvent = 0x1DA014;
constexpr ULONG kGetOwnerState = 0x1D6018;
constexpr ULONG kSetSampleType = 0x1DA01C;
constexpr ULONG kSetLatency = 0x1DA020;
constexpr ULONG kGetBufferFrames = 0x1D6024;
constexpr ULONG kGetSampleRate = 0x1D6028;
constexpr ULONG kCheckSampleRate = 0x1DA02C;
constexpr ULONG kSetSampleRate = 0x1DA030;
constexpr ULONG kGetBufferSizeRange = 0x1D6034;
constexpr ULONG kMapBuffers = 0x1DE038;
constexpr ULONG kUnmapBuffers = 0x1DA03C;
constexpr ULONG kStart = 0x1DA040;
constexpr ULONG kStop = 0x1DA044;
constexpr ULONG kClearNotifyEvent = 0x1DA04C;
constexpr ULONG kCheckMode = 0x1DA050;
constexpr ULONG kSetMode = 0x1DA054;
constexpr ULONG kGetMode = 0x1D6058;

// The header at the start of each shared buffer; the ring follows it.
struct SharedBufferHeader
{
    ULONG active;
    ULONG direction; // 0 render, 1 capture
    ULONG channels;
    ULONG firstChannel;
    ULONG ringBytes;
    ULONG position;
    ULONG startPosition;
    ULONG prerollBytes;
    ULONG signal;
    ULONG completions;
};
static_assert(sizeof(SharedBufferHeader) == 40);
} // namespace asio

// The client runs as a user process of its own: the file it opens and the
// events it creates are handles in that process, the views the driver maps
// land in its address space (below 4 GB for a 32-bit client), and Exit ends
// the process as a crash would, leaving the system to close what is open.
class AsioClient
{
  public:
    AsioClient(PDEVICE_OBJECT device, bool is32bit, const std::string &processName = "asiohost");
    ~AsioClient(); // closes what is open and ends the process (when it has not exited)

    static constexpr const char16_t *kFileName = u"\\OVASIOPrivateInterface";
    NTSTATUS Open(const std::u16string &fileName = kFileName);
    // Takes a handle to the file `holder` has open, duplicated into this
    // client's process: its requests then run in this process.
    NTSTATUS Share(const AsioClient &holder);
    void Close(); // closes this process's handle to the file
    bool IsOpen() const
    {
        return m_File != nullptr;
    }
    bool Is32bit() const
    {
        return m_Is32;
    }
    standin::Process *Process() const
    {
        return m_Process;
    }
    // The process ends without closing or unmapping anything.
    void Exit();
    bool HasExited() const
    {
        return m_Process == nullptr;
    }

    struct Result
    {
        NTSTATUS status;
        ULONG_PTR information;
    };
    // A buffered request of the client's bitness.
    Result Ioctl(ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength);
    Result GetUlongs(ULONG code, std::vector<ULONG> *values, ULONG count);
    Result SetUlong(ULONG code, ULONG value);
    // A handle goes in 4 bytes from a 32-bit client and in 8 from a 64-bit one.
    Result SendHandle(ULONG code, HANDLE handle);
    // CancelIoEx on the file: every request of the client a driver still
    // holds (a stop waiting for the device, say) is cancelled. Answers how
    // many were.
    size_t CancelIo();

    // Events of the client's process: created with the access given, waited
    // on in virtual time (`timeout` in 100 ns units), closed.
    HANDLE CreateEvent(EVENT_TYPE type = SynchronizationEvent, ACCESS_MASK access = EVENT_ALL_ACCESS);
    NTSTATUS Wait(HANDLE event, ULONGLONG timeout = standin::kWaitForever);
    NTSTATUS CloseHandle(HANDLE handle);

    // Map request {reserved, n, buffer frames, n x {isInput, channel}}; the
    // answer is one user address per ASIO endpoint (8 bytes each, or 4 from
    // the narrowing for a 32-bit client).
    struct MapEntry
    {
        ULONG isInput;
        ULONG channel;
    };
    Result MapBuffers(ULONG bufferFrames, const std::vector<MapEntry> &entries, ULONG endpoints,
                      std::vector<ULONG64> *addresses);
    Result UnmapBuffers();
    // Whether the client can touch the bytes at a user address: a view the
    // driver mapped into it and has not unmapped. Touching anything else
    // would be an access violation in the client.
    bool CanAccess(ULONG64 address, size_t bytes) const;
    // The shared buffer's header at a user address, read through the client's
    // view; false (nothing read) when the address is no memory of the client.
    bool ReadHeader(ULONG64 address, asio::SharedBufferHeader *header) const;
    static uint8_t *Ring(ULONG64 address)
    {
        return reinterpret_cast<uint8_t *>(address) + sizeof(asio::SharedBufferHeader);
    }

    // Streaming, as the user-mode ASIO driver does it.
    //
    // The client maps every channel of every ASIO endpoint with a buffer of
    // N frames (ring frames: in DSD mode 64-bit containers, that is the
    // one-bit counts of IOCTL_ASIO_GET_BUFFER_FRAMES divided by 64) and
    // works in ring frames throughout. Each render ring carries the client's
    // output stream from the start position on, in order; each capture ring
    // fills with the input stream from position 0.
    //  - Before the start the client writes the first `writeAhead` frames of
    //    the output stream, W = pre-roll + N + 2 URBs (the pre-roll and the
    //    URB length u x k come from the header and the URB shape): the
    //    driver takes the pre-roll at the start and a URB at each
    //    completion, and the first input block arrives N frames and a
    //    capture URB after the start.
    //  - Each time the start event fires (a completion of the signal
    //    endpoint) it reads every frame the capture rings gained since the
    //    last time (from the header's position). Every N input frames are
    //    one buffer switch: the input block goes to the host and the host's
    //    output block of N frames joins the output queue. Without a capture
    //    endpoint a buffer switch falls due for every N frames the driver
    //    takes from the render ring.
    //  - It then writes queued output into the render rings, never more
    //    than a ring ahead of what the driver has taken, so that every
    //    latency fits the 40 ms rings (writes are pieces, not whole buffers).
    // Output frame i therefore reaches the device W frames after input frame
    // i - W left it: the client's in-to-out latency is W frames, and through
    // a device loopback of D ms the round trip is W + D x rate / 1000 frames.
    // A late buffer switch is one where the driver had taken render frames
    // the client had not written yet, or a capture ring gained a whole ring
    // (frames overwritten before they were read).
    struct StreamOptions
    {
        ULONG bufferFrames = 0;     // N, ring frames
        ULONGLONG milliseconds = 0; // virtual time to stream
        // When set, the stream ends once this many buffers have switched
        // (`milliseconds` then only bounds it): the first input buffer
        // completes a little after the start, so a time holds one buffer
        // fewer than it spans.
        uint64_t buffers = 0;
        uint32_t seed = 1;          // the output stream's bytes (OutputByte); PCM
                                    // bits below the sample type's valid ones are 0
        bool keepInput = true;      // keep every input byte (StreamReport::input)
        // Called after each wait with the time streamed so far (tests use it
        // to act in the middle of a stream).
        std::function<void(AsioClient &, ULONGLONG ms)> during;
        // Asked after each wait: true ends the stream there, stopped and
        // reported as at the end of its time (an interrupted run).
        std::function<bool()> stopEarly;
        // Leave the loop after this many wakes of the start event, with the
        // stream still running and the buffers mapped (0: stream for the
        // time given and stop). The caller then does what comes next.
        uint64_t leaveAfterWakes = 0;
    };
    struct EndpointReport
    {
        ULONG64 address = 0;
        asio::SharedBufferHeader header{}; // at the start
        ULONG frameBytes = 0;
        uint64_t frames = 0; // render: frames written; capture: frames read
    };
    struct StreamReport
    {
        NTSTATUS status = STATUS_SUCCESS;
        ULONG bufferFrames = 0;
        ULONG msPerUrb = 0, urbCount = 0, urbsInFlight = 0, framesPerMs = 0;
        ULONG prerollFrames = 0;
        ULONG writeAhead = 0; // W
        uint64_t bufferSwitches = 0;
        uint64_t lateSwitches = 0;
        std::vector<EndpointReport> render, capture;
        std::vector<uint8_t> input; // the first capture endpoint's input stream
        // Each wake at which the first capture ring gained frames (kept with
        // the input): when, the input's length after the read, and whether
        // frames may have been overwritten unread since the read before (the
        // ring gained all but a URB of its length: a late read).
        struct InputRead
        {
            ULONGLONG time = 0;
            uint64_t inputBytes = 0;
            bool late = false;
        };
        std::vector<InputRead> reads;
        NTSTATUS stopStatus = STATUS_SUCCESS;
        uint64_t wakes = 0;   // the start event's wakes that were served
        bool running = false; // left running (leaveAfterWakes)
    };
    // Maps, starts, streams for the time given, stops (the buffers stay
    // mapped: UnmapBuffers undoes them).
    StreamReport Stream(const StreamOptions &options);
    // Byte `index` of render endpoint `endpoint`'s output stream of `seed`
    // (before the valid-bits mask).
    static uint8_t OutputByte(uint32_t seed, ULONG endpoint, uint64_t index);
    // The same as the client writes it: bits below a PCM sample type's valid
    // ones 0 (`containerBytes` 0: every bit, as in DSD mode).
    static uint8_t StreamByte(uint32_t seed, ULONG endpoint, uint64_t index, ULONG containerBytes, ULONG validBits);
    // The URB shape the driver derives from N: frames per ms k (rate / 1000,
    // or rate / 64000 in DSD mode), ms per URB, URB count, URBs in flight.
    // Container bytes and valid bits of an ASIO PCM sample type.
    static bool SampleTypeLayout(ULONG type, ULONG *containerBytes, ULONG *validBits);
    static void UrbShape(ULONG rate, bool dsd, ULONG bufferFrames, ULONG *k, ULONG *msPerUrb, ULONG *count,
                         ULONG *inFlight);

  private:
    PDEVICE_OBJECT m_Device;
    bool m_Is32;
    standin::Process *m_Process;
    PFILE_OBJECT m_File = nullptr;
};
} // namespace host
