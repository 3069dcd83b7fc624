// KS properties: a started device (one of the built-in profiles), every
// filter it installed open, a pin open on each wave filter, and any property
// request on them as a mixer application or an audio stack could send it:
// any set (the standard ones, the driver's own, made-up ones), id, flags,
// pin, node, channel, request length and value length and bytes.
//
// Input: 2 bytes the schedule's seed, 1 byte the profile, then the requests.
#include "fuzz/harness/common.h"

#include "control/TopologyMiniport.h"
#include "testbed/device/profiles.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/device_session.h"

#include <algorithm>
#include <memory>

namespace uacfuzz
{
namespace
{
const GUID kSets[] = {KSPROPSETID_Audio,
                      KSPROPSETID_Jack,
                      KSPROPSETID_Pin,
                      KSPROPSETID_Topology,
                      KSPROPSETID_Connection,
                      KSPROPSETID_General,
                      KSPROPSETID_AudioSignalProcessing,
                      PROPSETID_DriverPrivate,
                      PROPSETID_NodeFunction,
                      PROPSETID_OutputSelect,
                      PROPSETID_NodeExtension,
                      PROPSETID_VendorNode,
                      PROPSETID_PinTerminal};
constexpr ULONG kFlags[] = {KSPROPERTY_TYPE_GET,
                            KSPROPERTY_TYPE_SET,
                            KSPROPERTY_TYPE_BASICSUPPORT,
                            KSPROPERTY_TYPE_SETSUPPORT,
                            KSPROPERTY_TYPE_RELATIONS,
                            KSPROPERTY_TYPE_DEFAULTVALUES,
                            KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                            KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
                            KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY,
                            KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
                            0};
constexpr ULONG kValueLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 64, 88, 128};

struct Target
{
    PFILE_OBJECT file;
    ULONG pins;
    ULONG nodes;
};

void Request(FuzzSource &s, const Target &t)
{
    // KSPROPERTY {Set, Id, Flags}, then by shape: pin or node id and a
    // reserved word, a channel and a reserved word.
    uint8_t request[64] = {};
    GUID set = s.Below(8) ? s.Pick(kSets) : GUID{};
    if (s.Below(8) == 0)
        s.Fill(&set, sizeof set);
    ULONG id = s.Below(4) ? s.Below(24) : s.U32();
    ULONG flags = s.Below(6) ? s.Pick(kFlags) : s.U32();
    memcpy(request, &set, 16);
    memcpy(request + 16, &id, 4);
    memcpy(request + 20, &flags, 4);
    ULONG natural;
    switch (s.Below(4))
    {
    case 0:
        natural = sizeof(KSPROPERTY);
        break;
    case 1: { // a pin's
        ULONG pin = s.Below(4) ? s.Below(t.pins + 2) : s.U32();
        memcpy(request + 24, &pin, 4);
        natural = sizeof(KSP_PIN);
        break;
    }
    default: { // a node's, with a channel
        ULONG node = s.Below(4) ? s.Below(t.nodes + 2) : s.U32();
        LONG channel = s.Below(4) ? (LONG)s.Below(10) - 1 : (LONG)s.U32();
        memcpy(request + 24, &node, 4);
        memcpy(request + 32, &channel, 4);
        if ((flags & KSPROPERTY_TYPE_TOPOLOGY) == 0 && s.Bool())
        {
            flags |= KSPROPERTY_TYPE_TOPOLOGY;
            memcpy(request + 20, &flags, 4);
        }
        natural = s.Bool() ? sizeof(KSNODEPROPERTY) : sizeof(KSNODEPROPERTY_AUDIO_CHANNEL);
        break;
    }
    }
    if (s.Below(8) == 0)
        s.Fill(request + 24, 16);
    ULONG requestLength = s.Below(4) ? natural : s.Below(sizeof request + 1);
    ULONG valueLength = s.Below(4) ? s.Pick(kValueLengths) : s.Below(600);

    // Buffers of exactly their length, so that any read or write past them is seen.
    std::unique_ptr<uint8_t[]> req(requestLength ? new uint8_t[requestLength] : nullptr);
    std::unique_ptr<uint8_t[]> value(valueLength ? new uint8_t[valueLength] : nullptr);
    if (requestLength)
        memcpy(req.get(), request, requestLength);
    if (valueLength)
    {
        if (s.Bool())
            s.Fill(value.get(), valueLength);
        else
            memset(value.get(), 0, valueLength);
    }
    host::AudioStack::Property(t.file, req.get(), requestLength, value.get(), valueLength);
}

// The first format of the streaming pin's first range, as StreamWave opens it.
PFILE_OBJECT OpenStreamingPin(PFILE_OBJECT filter, const host::FilterTopology &t)
{
    for (ULONG p = 0; p < t.pins.size(); ++p)
    {
        if (t.pins[p].communication != KSPIN_COMMUNICATION_SINK || t.pins[p].dataRanges.empty() ||
            t.pins[p].dataRanges[0].size() < sizeof(KSDATARANGE_AUDIO))
            continue;
        KSDATARANGE_AUDIO range;
        memcpy(&range, t.pins[p].dataRanges[0].data(), sizeof range);
        WORD channels = (WORD)(range.MaximumChannels ? (range.MaximumChannels > 8 ? 8 : range.MaximumChannels) : 2);
        WORD bits = (WORD)range.MaximumBitsPerSample;
        if (!bits || bits > 32)
            continue;
        WORD container = (WORD)((bits + 7) / 8 * 8);
        struct
        {
            KSDATAFORMAT header;
            WAVEFORMATEXTENSIBLE wave;
        } format{};
        format.header.FormatSize = sizeof format;
        format.header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        format.header.SubFormat = range.DataRange.SubFormat;
        format.header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        WAVEFORMATEXTENSIBLE &w = format.wave;
        w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        w.Format.nChannels = channels;
        w.Format.nSamplesPerSec = range.MaximumSampleFrequency;
        w.Format.wBitsPerSample = container;
        w.Format.nBlockAlign = (WORD)(channels * container / 8);
        w.Format.nAvgBytesPerSec = w.Format.nSamplesPerSec * w.Format.nBlockAlign;
        w.Format.cbSize = 22;
        w.Samples.wValidBitsPerSample = bits;
        w.dwChannelMask = channels == 1 ? 0x4 : channels == 2 ? 0x3 : (1u << channels) - 1;
        w.SubFormat = range.DataRange.SubFormat;
        format.header.SampleSize = w.Format.nBlockAlign;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        return host::AudioStack::OpenPin(filter, p, &format, sizeof format, &status);
    }
    return nullptr;
}
} // namespace

void RunKsPropertiesInput(const uint8_t *data, size_t size)
{
    ByteSource source(data, size);
    BeginInput(source);
    std::vector<std::string> profiles = testbed::ProfileNames();
    std::string name = profiles[source.Below((uint32_t)profiles.size())];
    auto device = std::make_shared<testbed::VirtualDevice>(*testbed::Profile(name));
    {
        host::DeviceSession session(device, DriverEntry);
        if (NT_SUCCESS(session.AddAndStart()))
        {
            std::vector<Target> targets;
            std::vector<PFILE_OBJECT> pins;
            for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_AUDIO))
            {
                if (f.pdo != session.Pdo())
                    continue;
                NTSTATUS status = STATUS_UNSUCCESSFUL;
                PFILE_OBJECT filter = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
                if (!filter)
                    continue;
                host::FilterTopology t = host::AudioStack::Enumerate(filter);
                targets.push_back({filter, (ULONG)t.pins.size(), (ULONG)t.nodeTypes.size()});
                if (PFILE_OBJECT pin = OpenStreamingPin(filter, t))
                {
                    pins.push_back(pin);
                    targets.push_back({pin, (ULONG)t.pins.size(), (ULONG)t.nodeTypes.size()});
                }
            }
            for (int step = 0; step < 200 && !source.Exhausted() && !targets.empty(); ++step)
            {
                if (source.Below(16) == 0)
                    standin::SleepMs(source.Below(30));
                else
                    Request(source, targets[source.Below((uint32_t)targets.size())]);
            }
            for (PFILE_OBJECT pin : pins)
            {
                host::AudioStack::SetState(pin, KSSTATE_STOP);
                host::AudioStack::Close(pin);
            }
            for (const Target &t : targets)
                if (std::find(pins.begin(), pins.end(), t.file) == pins.end())
                    host::AudioStack::Close(t.file);
        }
        session.Close(source.Below(4) == 0);
    }
    EndInput();
}
} // namespace uacfuzz
