// The virtual USB audio device: answers what the bus hands it from its
// descriptors and its state, runs its isochronous endpoints on its own clock,
// takes faults a test injects, and logs every request.
//
// Threads: every call comes from the bus (at the submitter's level or from the
// host controller's DPC) or from the test, one registered thread at a time, so
// the device keeps no lock of its own.
#pragma once

#include "platform/usb/bus.h"
#include "testbed/device/descriptors.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace testbed
{

using standin::usb::ControlReply;
using standin::usb::IsoResult;
using standin::usb::Setup;
using standin::usb::Speed;

// Audio class request codes.
namespace uac
{
constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, SET_MIN = 0x02, GET_MIN = 0x82, SET_MAX = 0x03, GET_MAX = 0x83,
                  SET_RES = 0x04, GET_RES = 0x84, SET_MEM = 0x05, GET_MEM = 0x85;
constexpr uint8_t CUR = 0x01, RANGE = 0x02, MEM = 0x03; // UAC2
} // namespace uac

// A min/max/resolution triple of a level control (in the control's own units).
struct Range
{
    int32_t min = 0;
    int32_t max = 0;
    int32_t res = 1;
};

class VirtualDevice;

// Everything a device is made of: identity and descriptors, strings, speed,
// and its behaviour (applied to the device when it is made: clock rates,
// registers, hooks, ranges).
struct DeviceDefinition
{
    std::string name;
    Speed speed = Speed::High;
    DescriptorSet descriptors;
    std::map<uint8_t, std::u16string> strings; // index -> text (LANGID 0x0409)
    std::function<void(VirtualDevice &)> behaviour;
};

// A rule that changes how the device answers matching control requests.
// Selections (SET_CONFIGURATION, SET_INTERFACE) take Stall and Error, and
// Delay (answered `frames` late), NoAnswer and Disconnect (neither makes the
// selection).
struct RequestRule
{
    // Matching: bmRequestType and bRequest always; wValue and wIndex when set.
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;
    enum class Action
    {
        Stall,      // refuse with a STALL
        NoAnswer,   // never answer (the caller must cancel)
        Short,      // answer as otherwise but only `length` bytes
        Reply,      // answer `data` (IN) or accept (OUT) without changing state
        Disconnect, // drop off the bus
        Delay,      // answer as otherwise after `frames` more frames
        IgnoreSet,  // accept a SET without changing state
        Error,      // fail with `status`
        Compute,    // answer what `compute` makes of the request and of the answer otherwise
    } action = Action::Stall;
    Bytes data;
    size_t length = 0;
    uint32_t frames = 0;
    USBD_STATUS status = USBD_STATUS_DEV_NOT_RESPONDING;
    int skip = 0;   // matching calls that pass before the rule applies (the n-th call: skip n-1)
    int times = -1; // applications left; -1 without end
    // Action::Compute: the reply from the request and the answer the device
    // would give without the rule (sized from wLength, or derived from it).
    // "Otherwise" is the answer of the rules after this one, or of the model.
    std::function<ControlReply(const Setup &, const ControlReply &answer)> compute;
    // An IN answer longer than wLength goes out whole, as a device that
    // ignores wLength would send it: the bus reports the overrun. Without it
    // the answer is cut at wLength.
    bool overrun = false;
};

// One logged request: control requests (standard, class, vendor; the
// selections come as SET_CONFIGURATION and SET_INTERFACE), with OUT data and
// the answer.
struct RequestLogEntry
{
    ULONGLONG time = 0;
    Setup setup;
    Bytes out;
    Bytes in;
    ControlReply::Kind result = ControlReply::Kind::Data;
};

// A log entry as one line of text, for comparing with an expected sequence:
// "A1 02 0100 0A00 000E < 03 00" -- bmRequestType, bRequest, wValue, wIndex
// and wLength in hexadecimal, then "> " and the OUT data or "< " and the IN
// data, or "STALL", "NO ANSWER", "DISCONNECT" or "ERROR".
std::string Describe(const RequestLogEntry &entry);

// What an IN endpoint sends.
enum class InSource
{
    Silence,
    Tone,     // a sine at toneHz, toneAmplitude (0..1) of full scale, on every channel
    Ramp,     // sample k of every channel holds k (a sequence number, wrapping at the sample width)
    Loopback, // the bytes the OUT endpoint of the device received, in order
    TimedLoopback, // the IN packet at time t carries the OUT frames received at t - delay (SetTimedLoopback)
    Samples,  // `samples` (interleaved, little-endian sample bytes), repeated
};

enum class FeedbackMode
{
    Exact,     // the device's rate in 10.14 (full speed) or 16.16 (high speed)
    Servo,     // the device's rate plus a correction toward half a FIFO
    Fixed,     // `fixedFeedback` as it is
    Empty,     // zero-length packets
    WrongSize, // a 4-byte value at full speed, a 3-byte one at high speed
};

// State and statistics of a streaming interface's clock and FIFO.
struct StreamStats
{
    uint32_t rate = 0;           // nominal frames per second
    double fifoFrames = 0;       // OUT: frames waiting in the FIFO
    uint64_t receivedFrames = 0; // OUT: frames received
    uint64_t sentFrames = 0;     // IN: frames produced
    uint64_t underruns = 0;      // OUT: times the FIFO ran dry while playing
    uint64_t overruns = 0;       // OUT: times a packet did not fit
    uint64_t packets = 0;
    uint64_t partialPackets = 0; // OUT: packets whose length is not a whole number of audio frames
    uint64_t offRatePackets = 0; // OUT: packets off the nominal rate by more than a frame (when checked)
    bool playing = false;
    // OUT: the FIFO's least fill while playing (measured before each packet
    // lands, so it is the lowest the FIFO ran) and its greatest fill (after
    // a packet lands); both 0 before the first packet.
    double fifoMinFrames = 0;
    double fifoMaxFrames = 0;
    // Explicit feedback: how many values were reported and the least and
    // greatest of them in Hz (10.14 per 1 ms frame or 16.16 per 125 us
    // microframe read back as frames per second).
    uint64_t feedbackReports = 0;
    double feedbackMinHz = 0;
    double feedbackMaxHz = 0;
    std::vector<uint32_t> feedback; // the feedback values reported, in order (when recorded)
    std::vector<uint32_t> outPacketBytes; // OUT: every data packet's length, in order (when recorded)
};

class VirtualDevice : public standin::usb::Device
{
  public:
    explicit VirtualDevice(DeviceDefinition def);

    // --- identity and descriptors ---
    const DeviceDefinition &Definition() const
    {
        return def_;
    }
    int UacVersion() const
    {
        return uac_;
    }
    uint8_t AudioControlInterface() const
    {
        return acInterface_;
    }
    void SetString(uint8_t index, std::u16string text)
    {
        def_.strings[index] = std::move(text);
    }

    // --- request behaviour ---
    void AddRule(const RequestRule &rule)
    {
        rules_.push_back(rule);
    }
    // Placed before every rule the device already has, a profile's own
    // included (the rule added last comes first).
    void AddRuleFirst(const RequestRule &rule)
    {
        rules_.insert(rules_.begin(), rule);
    }
    void ClearRules()
    {
        rules_.clear();
    }
    // Vendor requests and HID class requests go to these hooks first; an
    // empty answer lets the device answer (vendor: from the register model).
    using Hook = std::function<std::optional<ControlReply>(const Setup &, const uint8_t *out)>;
    void SetVendorHook(Hook hook)
    {
        vendorHook_ = std::move(hook);
    }
    void SetHidHook(Hook hook)
    {
        hidHook_ = std::move(hook);
    }
    // A vendor hook in front of those already set (a profile's vendor model
    // stays behind it): `answer` gives what the device would answer without
    // this hook, for the hook to pass on, change or replace.
    using ChainedHook =
        std::function<ControlReply(const Setup &, const uint8_t *out, const std::function<ControlReply()> &answer)>;
    void ChainVendorHook(ChainedHook hook);
    // Register model behind vendor requests, keyed by RegisterKey(wValue,
    // wIndex): a device-to-host vendor request answers the register's bytes
    // (stalls when there is none); a host-to-device one stores its data there.
    static uint32_t RegisterKey(uint16_t wValue, uint16_t wIndex)
    {
        return (uint32_t)wValue << 16 | wIndex;
    }
    std::map<uint32_t, Bytes> &Registers()
    {
        return registers_;
    }
    // Control state, keyed by entity (or endpoint address for endpoint
    // requests), control selector and channel. A level without a range of
    // its own answers the default of its kind (volume and the UAC2 software
    // volume, selector 130: -60 dB to 0 dB in 1 dB steps); other vendor
    // selectors of a UAC2 feature unit have a range only when one is set.
    void SetCur(uint8_t entity, uint8_t selector, uint8_t channel, Bytes value);
    std::optional<Bytes> GetCur(uint8_t entity, uint8_t selector, uint8_t channel) const;
    void SetRange(uint8_t entity, uint8_t selector, uint8_t channel, Range range);
    void SetMemory(uint8_t entity, Bytes memory);
    // UAC1 feature unit `entity` answers its on/off controls (every control
    // but the levels) on the master channel too, when its descriptor marks
    // them on other channels only, as chips that keep one switch per unit do.
    void SwitchesOnMaster(uint8_t entity)
    {
        switchesOnMaster_.insert(entity);
    }
    // UAC2 clock sources: the discrete rates they offer (RANGE; the current
    // rate stays when it is among them, else it becomes the first), the
    // current rate and its validity.
    void SetClockRates(uint8_t clock, std::vector<uint32_t> rates);
    void SetClockSubranges(uint8_t clock, std::vector<std::array<uint32_t, 3>> subranges);
    void SetClockValid(uint8_t clock, bool valid);
    uint32_t ClockRate(uint8_t clock) const;
    // The subranges a clock's RANGE request answers ({MIN, MAX, RES} each).
    std::vector<std::array<uint32_t, 3>> ClockSubranges(uint8_t clock) const;
    // UAC2 valid alternate settings of a streaming interface at a rate
    // (bit n = alternate setting n); all valid by default.
    void SetValidAltSettings(uint8_t interfaceNumber, uint32_t rate, Bytes reply);
    // Whether a setting is valid at a rate (by what SetValidAltSettings gave).
    bool AltSettingValid(uint8_t interfaceNumber, uint32_t rate, uint8_t alt) const
    {
        auto it = validAlts_.find({interfaceNumber, rate});
        if (it == validAlts_.end() || it->second.empty())
            return true;
        size_t byte = 1 + alt / 8;
        return byte < it->second.size() && (it->second[byte] >> (alt % 8)) & 1;
    }

    // --- interrupt endpoint ---
    // Queues a status message on an interrupt (or bulk) IN endpoint; 0 means
    // the AudioControl interface's interrupt endpoint.
    void PushInterrupt(Bytes message, uint8_t endpoint = 0);
    void PushStatusUac1(uint8_t statusType, uint8_t originator);
    void PushInterruptUac2(uint8_t info, uint8_t attribute, uint16_t wValue, uint16_t wIndex);
    // A control changed on the device itself (a knob, a button, a jack): its
    // CUR value becomes `value` and the device reports the change on the
    // AudioControl interface's interrupt endpoint, UAC1 as the status word
    // {0x80 (interrupt pending, AudioControl interface), entity}, UAC2 as a
    // CUR message for the entity, selector and channel on that interface.
    void ChangeControl(uint8_t entity, uint8_t selector, uint8_t channel, Bytes value);

    // --- isochronous streaming ---
    // The device's clocks run this many ppm off nominal. A clock domain is a
    // UAC2 clock source (by its id; a stream runs on the source its terminal
    // is clocked from, through selectors and multipliers), or on a UAC1
    // device, which describes no clocks, an AudioStreaming interface (by its
    // number). SetClockPpm(ppm) sets every domain; SetClockPpm(domain, ppm)
    // one, so that two clocks can drift apart.
    void SetClockPpm(double ppm)
    {
        ppm_ = ppm;
        domainPpm_.clear();
    }
    void SetClockPpm(uint8_t domain, double ppm)
    {
        domainPpm_[domain] = ppm;
    }
    double ClockPpm() const
    {
        return ppm_;
    }
    double ClockPpm(uint8_t domain) const
    {
        auto it = domainPpm_.find(domain);
        return it == domainPpm_.end() ? ppm_ : it->second;
    }
    // The clock domain an AudioStreaming interface runs on (its current
    // alternate setting's, or the first one with a terminal link).
    uint8_t ClockDomain(uint8_t interfaceNumber) const;
    // Per-packet jitter of the device clock, in parts per million (uniform, seeded).
    void SetJitterPpm(double ppm, uint32_t seed = 1)
    {
        jitterPpm_ = ppm;
        rng_ = seed ? seed : 1;
    }
    // The OUT FIFO: playing starts once `startFrames` are queued; it holds
    // at most `capacityFrames`.
    void SetFifo(double startFrames, double capacityFrames)
    {
        fifoStart_ = startFrames;
        fifoStartSeconds_ = 0;
        fifoCapacity_ = capacityFrames;
    }
    // The start level as a time: playing starts once `startSeconds` of audio
    // at the stream's nominal rate are queued, whatever rate it runs at.
    void SetFifoStartTime(double startSeconds)
    {
        fifoStartSeconds_ = startSeconds;
    }
    void SetInSource(InSource source, double toneHz = 1000, double amplitude = 0.5)
    {
        inSource_ = source;
        toneHz_ = toneHz;
        toneAmplitude_ = amplitude;
    }
    // A time-aligned loopback: the first IN packet at a time t for which an
    // OUT packet arrived at t - delayMs starts with that packet's first frame,
    // and the IN stream runs on through the OUT frames in order (silence
    // before that and for frames that have not arrived). Channel c of the IN
    // stream carries channel c of the OUT stream (silence where the OUT stream
    // has fewer); samples keep their most significant bytes when the widths
    // differ.
    void SetTimedLoopback(uint32_t delayMs)
    {
        inSource_ = InSource::TimedLoopback;
        loopDelay_ = delayMs;
    }
    uint32_t TimedLoopbackDelay() const
    {
        return loopDelay_;
    }
    void SetInSamples(Bytes samples)
    {
        inSamples_ = std::move(samples);
    }
    void SetFeedbackMode(FeedbackMode mode, uint32_t fixedValue = 0)
    {
        feedbackMode_ = mode;
        fixedFeedback_ = fixedValue;
    }
    void RecordFeedback(bool on)
    {
        recordFeedback_ = on;
    }
    // Keeps the length of every OUT data packet (StreamStats::outPacketBytes).
    void RecordOutPackets(bool on)
    {
        recordOutPackets_ = on;
    }
    // Keeps the bytes of OUT packets (at most `maxBytes`), from the next
    // packet on: what an earlier capture kept is dropped.
    void CaptureOut(size_t maxBytes)
    {
        captureLimit_ = maxBytes;
        captured_.clear();
    }
    const Bytes &CapturedOut() const
    {
        return captured_;
    }
    // Hands over the bytes kept so far and keeps capturing, for a reader that
    // checks a long stream piece by piece (the limit then counts from here).
    Bytes TakeCapturedOut()
    {
        Bytes taken;
        taken.swap(captured_);
        return taken;
    }
    // Statistics of the stream on an endpoint, brought up to `time` (the FIFO
    // drains at the device's rate between packets).
    StreamStats Stats(uint8_t endpoint, std::optional<ULONGLONG> time = std::nullopt);
    // The statistics of every AudioStreaming interface that has streamed,
    // kept after its zero-bandwidth setting is selected again (until another
    // streaming setting of the interface starts new ones).
    struct StreamReport
    {
        uint8_t interfaceNumber = 0;
        bool in = false; // the data endpoint's direction
        StreamStats stats;
    };
    std::vector<StreamReport> StreamReports() const;
    // The device's actual rate for a nominal one (on a clock domain).
    double DeviceRate(uint32_t nominal) const
    {
        return nominal * (1.0 + ppm_ * 1e-6);
    }
    double DeviceRate(uint32_t nominal, uint8_t domain) const
    {
        return nominal * (1.0 + ClockPpm(domain) * 1e-6);
    }
    // Checks each OUT data packet against the stream's nominal rate: a packet
    // more than one audio frame away from rate x packet interval (the class's
    // tolerance) is a verifier fault (IsoPacketSize) and counts in
    // offRatePackets. An OUT packet that is not a whole number of audio
    // frames is always such a fault (partialPackets); its bytes are kept.
    void CheckOutPacketSizes(bool on)
    {
        checkPacketSizes_ = on;
    }
    // The current alternate setting of an interface.
    uint8_t AltSetting(uint8_t interfaceNumber) const;
    // The audio an alternate setting of an AudioStreaming interface streams
    // (its first FORMAT_TYPE): channels, bytes per sample and the bits of
    // each that carry audio; nullopt for a setting that streams none.
    struct SettingFormat
    {
        uint32_t channels = 0;
        uint32_t bytesPerSample = 0;
        uint32_t bitResolution = 0;
    };
    std::optional<SettingFormat> FormatOf(uint8_t interfaceNumber, uint8_t alt) const;
    uint8_t Configuration() const
    {
        return configuration_;
    }

    // --- endpoint faults ---
    // The next `count` packets on the endpoint (after `after` good ones) fail
    // with `status`.
    void FailPackets(uint8_t endpoint, USBD_STATUS status, int count = 1, int after = 0);
    // Every packet on the endpoint in a (micro)frame that begins before
    // `time` (virtual time) fails with `status`: as the bus refuses the
    // packets of frames that had begun before their URB reached it, whatever
    // URBs carry them.
    void FailPacketsBefore(uint8_t endpoint, USBD_STATUS status, ULONGLONG time);
    // The endpoint answers STALL until the host resets the pipe or selects a
    // setting of its interface (or a configuration) again.
    void StallEndpoint(uint8_t endpoint);
    // IN packets `bytes` longer (or, negative, shorter) than the stream's
    // rate makes them: over-long, odd-length or empty packets.
    void AdjustInPackets(uint8_t endpoint, int32_t bytes);
    // The device drops off the bus at a virtual time (once plugged in).
    void DisconnectAt(ULONGLONG time);

    // --- power ---
    // With this on, the device forgets its control values when its port
    // suspends for D3 (as a device whose bus power is cut): the CUR values of
    // its entities and endpoints, its clock rates and its vendor registers go
    // back to what they were when it was plugged in. Its configuration and
    // alternate settings are the hub's to restore and stay.
    void LoseControlsInD3(bool on)
    {
        loseInD3_ = on;
    }
    bool Suspended() const
    {
        return suspended_;
    }
    DEVICE_POWER_STATE PowerState() const
    {
        return power_;
    }
    bool RemoteWakeEnabled() const
    {
        return remoteWake_;
    }
    // The device signals resume (a button, a jack): true when the host had
    // armed its remote wake and the bus took the signal. A status message
    // pushed while the device is suspended signals it too.
    bool SignalWake();

    // --- log ---
    const std::vector<RequestLogEntry> &Log() const
    {
        return log_;
    }
    void ClearLog()
    {
        log_.clear();
    }
    // The log as text, one line per request (see Describe).
    std::vector<std::string> LogLines() const;

    // --- standin::usb::Device ---
    Speed GetSpeed() const override
    {
        return def_.speed;
    }
    std::vector<uint8_t> DeviceDescriptor() const override
    {
        return def_.descriptors.device;
    }
    std::vector<uint8_t> ConfigurationDescriptor() const override
    {
        return def_.descriptors.configuration;
    }
    ControlReply Control(const Setup &setup, const uint8_t *outData) override;
    USBD_STATUS SetConfiguration(uint8_t value) override;
    USBD_STATUS SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting) override;
    ControlReply SelectionTiming(const Setup &setup) override;
    IsoResult IsoOut(uint8_t endpoint, ULONGLONG time, const uint8_t *data, uint32_t length) override;
    IsoResult IsoIn(uint8_t endpoint, ULONGLONG time, uint8_t *buffer, uint32_t room) override;
    std::optional<std::vector<uint8_t>> TakeInData(uint8_t endpoint) override;
    USBD_STATUS BulkOut(uint8_t endpoint, const uint8_t *data, uint32_t length) override;
    void ClearHalt(uint8_t endpoint) override;
    void Suspend(DEVICE_POWER_STATE state, bool remoteWake) override;
    void Resume() override;
    void Attach(standin::usb::Port *port) override;
    standin::usb::Port *AttachedPort() const
    {
        return port_;
    }

  private:
    struct Entity
    {
        uint8_t id = 0;
        uint8_t subtype = 0;
        Bytes bytes;
    };
    struct EndpointInfo
    {
        uint8_t address = 0;
        uint8_t attributes = 0;
        uint32_t maxPacket = 0;
        uint8_t interval = 1;
        uint8_t synchAddress = 0;
    };
    struct AltInfo
    {
        uint8_t interfaceNumber = 0, alt = 0, cls = 0, sub = 0;
        std::vector<EndpointInfo> endpoints;
        uint8_t terminalLink = 0;
        uint32_t blockAlign = 0;  // bytes per frame
        uint32_t bytesPerSample = 0;
        uint32_t bitResolution = 0; // bits of each sample that carry audio (the rest low and zero)
        uint8_t channels = 0;
        // Every frame the setting's FORMAT_TYPE descriptors describe. A setting
        // streams one format, the first; one whose descriptors describe more
        // than one leaves the host free to stream any of them.
        std::vector<uint32_t> frames;
        std::vector<uint32_t> rates; // UAC1 discrete rates, or the bounds of a continuous range
        bool continuous = false;
        // ClockFor's answer, good while the device's clockEpoch_ is clockEpoch
        // (every packet asks it, twice).
        mutable uint64_t clockEpoch = 0;
        mutable uint8_t clock = 0;
    };
    struct Stream
    {
        uint8_t interfaceNumber = 0;
        const AltInfo *alt = nullptr;
        uint8_t dataEp = 0, feedbackEp = 0;
        bool in = false;
        StreamStats stats;
        ULONGLONG last = 0; // time the FIFO was last brought up to date
        double acc = 0;     // IN: fractional frames carried between packets
        uint64_t sampleIndex = 0;
        size_t loopbackPos = 0;
        int64_t loopCursor = -1; // timed loopback: the next OUT frame, -1 until aligned
        ULONGLONG now = 0;       // time of the packet being made
        uint64_t outBytes = 0; // OUT: bytes received (frames are counted from them, not per packet)
        bool fifoLowSeen = false; // stats.fifoMinFrames holds a measured fill
    };
    struct EndpointFault
    {
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        int after = 0;
        int count = 0;
        ULONGLONG before = 0; // packets of (micro)frames before this time fail with beforeStatus
        USBD_STATUS beforeStatus = USBD_STATUS_SUCCESS;
        bool stalled = false;
        int32_t adjust = 0;
    };
    struct Key
    {
        uint8_t entity, selector, channel;
        bool operator<(const Key &o) const
        {
            return std::tie(entity, selector, channel) < std::tie(o.entity, o.selector, o.channel);
        }
    };

    // The values a device loses with its power.
    struct ControlState
    {
        std::map<uint32_t, Bytes> registers;
        std::map<Key, Bytes> cur;
        std::map<uint8_t, uint32_t> clockRate;
        std::map<uint8_t, uint32_t> endpointRate;
    };
    ControlState SaveControls() const;
    void RestoreControls(const ControlState &state);

    void ParseConfiguration();
    uint8_t ClockSourceOf(uint8_t entity, int depth = 0) const;
    uint8_t StreamDomain(const Stream &s) const;
    void CheckOutPacket(Stream &s, uint8_t endpoint, uint32_t length);
    const Entity *FindEntity(uint8_t id) const;
    const AltInfo *FindAlt(uint8_t interfaceNumber, uint8_t alt) const;
    Stream *StreamFor(uint8_t endpoint, bool activeOnly = true);
    uint32_t StreamRate(const Stream &s) const;
    uint8_t ClockFor(const AltInfo &alt) const;
    // The answer of the rules from `first` on, or of the device's model;
    // `overrun` tells whether the deciding rule lets it run past wLength.
    ControlReply RuledAnswer(const Setup &setup, const uint8_t *out, size_t first, bool *overrun);
    ControlReply Answer(const Setup &setup, const uint8_t *out);
    ControlReply Standard(const Setup &setup);
    ControlReply ClassUac1(const Setup &setup, const uint8_t *out);
    ControlReply ClassUac2(const Setup &setup, const uint8_t *out);
    ControlReply Vendor(const Setup &setup, const uint8_t *out);
    ControlReply RegisterAnswer(const Setup &setup, const uint8_t *out);
    std::optional<ControlReply> EntityValue(const Setup &setup, const uint8_t *out, uint8_t entity, uint8_t selector,
                                            uint8_t channel, size_t width, bool isSet, int what);
    Range DefaultRange(uint8_t entity, uint8_t selector) const;
    bool FeatureHas(const Entity &fu, uint8_t selector, uint8_t channel, bool set) const;
    void Drain(Stream &s, ULONGLONG time);
    void NoteFifoLow(Stream &s);
    double FifoStart(const Stream &s) const; // the start level in frames
    double Jitter();
    std::optional<IsoResult> PacketFault(uint8_t endpoint, ULONGLONG time);
    void FillIn(Stream &s, uint8_t *buffer, uint32_t frames);
    Bytes FeedbackBytes(Stream &s);

    DeviceDefinition def_;
    int uac_ = 1;
    uint8_t acInterface_ = 0;
    uint8_t interruptEp_ = 0;
    uint8_t configuration_ = 0;
    std::vector<Entity> entities_;
    std::array<int16_t, 256> entityAt_; // index of an id's first entity in entities_, or -1
    std::vector<AltInfo> alts_;
    std::map<uint8_t, uint8_t> currentAlt_;
    std::map<uint8_t, Stream> streams_; // by interface number
    std::vector<RequestRule> rules_;
    Hook vendorHook_, hidHook_;
    std::map<uint32_t, Bytes> registers_;
    std::map<Key, Bytes> cur_;
    std::map<Key, Range> ranges_;
    std::map<uint8_t, Bytes> memory_;
    std::set<uint8_t> switchesOnMaster_;
    std::map<uint8_t, std::vector<std::array<uint32_t, 3>>> clockRanges_;
    std::map<uint8_t, uint32_t> clockRate_;
    // Moves on at every write of cur_ or clockRate_, which hold what the
    // clock behind a stream depends on (selector positions, the clocks).
    uint64_t clockEpoch_ = 1;
    std::map<uint8_t, bool> clockValid_;
    std::map<std::pair<uint8_t, uint32_t>, Bytes> validAlts_;
    std::map<uint8_t, uint32_t> endpointRate_; // UAC1 sampling frequency per endpoint
    std::map<uint8_t, std::vector<Bytes>> inQueue_;
    std::map<uint8_t, EndpointFault> faults_;
    std::vector<RequestLogEntry> log_;
    standin::usb::Port *port_ = nullptr;

    double ppm_ = 0;
    std::map<uint8_t, double> domainPpm_;
    bool checkPacketSizes_ = false;
    bool loseInD3_ = false;
    bool suspended_ = false;
    bool remoteWake_ = false;
    DEVICE_POWER_STATE power_ = PowerDeviceD0;
    ControlState powerOn_;
    double jitterPpm_ = 0;
    uint32_t rng_ = 1;
    double fifoStart_ = 0;
    double fifoStartSeconds_ = 0; // above 0: the start level in time (SetFifoStartTime)
    double fifoCapacity_ = 1e9;
    InSource inSource_ = InSource::Silence;
    double toneHz_ = 1000, toneAmplitude_ = 0.5;
    Bytes inSamples_;
    FeedbackMode feedbackMode_ = FeedbackMode::Exact;
    uint32_t fixedFeedback_ = 0;
    bool recordFeedback_ = false;
    bool recordOutPackets_ = false;
    size_t captureLimit_ = 0;
    Bytes captured_;
    Bytes loopback_;
    // Timed loopback: the OUT frames in order (frame loopBase_ first), the
    // time and first frame of each OUT packet, the OUT stream's layout.
    uint32_t loopDelay_ = 0;
    Bytes loopFrames_;
    uint64_t loopBase_ = 0;
    std::vector<std::pair<ULONGLONG, uint64_t>> loopPackets_;
    uint32_t loopAlign_ = 0, loopWidth_ = 0;
    void KeepTimedLoopback(const Stream &s, ULONGLONG time, const uint8_t *data, uint32_t length);
    void FillTimedLoopback(Stream &s, uint8_t *buffer, uint32_t frames);
};

} // namespace testbed
