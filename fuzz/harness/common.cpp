// What the fuzzing scenarios share (common.h).
#include "fuzz/harness/common.h"

#include "testbed/host/audio_stack.h"
#include "testbed/host/pnp_manager.h"

#include <vector>

namespace uacfuzz
{
void InitProcess(bool abortOnFault)
{
    standin::SetThreadName("fuzz");
    standin::SetDbgEcho(false);
    standin::verifier::SetMode(abortOnFault ? standin::verifier::Mode::Abort : standin::verifier::Mode::Record);
}

void BeginInput(FuzzSource &source)
{
    standin::ResetForTest();
    standin::Schedule schedule;
    schedule.interleave = true;
    schedule.processors = 2;
    schedule.seed = source.Next(2);
    standin::SetSchedule(schedule);
    // Every input starts at a whole second of virtual time, so that a
    // replay sees the bus's frames at the same phase.
    ULONGLONG now = standin::Now();
    if (now % standin::kSecond)
        standin::Sleep(standin::kSecond - now % standin::kSecond);
}

size_t EndInput()
{
    standin::Settle();
    size_t reports = standin::verifier::CheckHandlesClosed("end of input");
    reports += standin::verifier::CheckLookasidesDeleted("end of input");
    reports += standin::verifier::CheckPoolEmpty("end of input");
    if (reports)
        for (auto &b : standin::verifier::LiveBlocks())
            ExFreePool(b.address);
    return reports;
}

size_t DescribeFilters(PDEVICE_OBJECT pdo)
{
    size_t opened = 0;
    for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_AUDIO))
    {
        if (f.pdo != pdo)
            continue;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PFILE_OBJECT filter = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
        if (!filter)
            continue;
        ++opened;
        host::AudioStack::Enumerate(filter);
        host::AudioStack::Close(filter);
    }
    return opened;
}

NTSTATUS StreamWave(PDEVICE_OBJECT pdo, bool capture, unsigned periods)
{
    PFILE_OBJECT filter = nullptr;
    for (auto &f : host::AudioStack::FindFilters(capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER))
    {
        if (f.pdo != pdo)
            continue;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        filter = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
        if (filter)
            break;
    }
    if (!filter)
        return STATUS_NOT_FOUND;
    host::FilterTopology t = host::AudioStack::Enumerate(filter);
    ULONG pinId = ~0u;
    for (ULONG p = 0; p < t.pins.size() && pinId == ~0u; ++p)
        if (t.pins[p].communication == KSPIN_COMMUNICATION_SINK &&
            t.pins[p].dataFlow == (ULONG)(capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN) &&
            !t.pins[p].dataRanges.empty() && t.pins[p].dataRanges[0].size() >= sizeof(KSDATARANGE_AUDIO))
            pinId = p;
    if (pinId == ~0u)
    {
        host::AudioStack::Close(filter);
        return STATUS_NOT_FOUND;
    }
    KSDATARANGE_AUDIO range;
    memcpy(&range, t.pins[pinId].dataRanges[0].data(), sizeof range);
    ULONG rate = range.MinimumSampleFrequency <= 48000 && 48000 <= range.MaximumSampleFrequency
                     ? 48000
                     : range.MaximumSampleFrequency;
    WORD channels = (WORD)(range.MaximumChannels ? (range.MaximumChannels > 8 ? 8 : range.MaximumChannels) : 2);
    WORD bits = (WORD)range.MaximumBitsPerSample;
    WORD container = (WORD)((bits + 7) / 8 * 8);
    if (!bits || bits > 32 || !rate)
    {
        host::AudioStack::Close(filter);
        return STATUS_NOT_SUPPORTED;
    }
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
    w.Format.nSamplesPerSec = rate;
    w.Format.wBitsPerSample = container;
    w.Format.nBlockAlign = (WORD)(channels * container / 8);
    w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
    w.Format.cbSize = 22;
    w.Samples.wValidBitsPerSample = bits;
    w.dwChannelMask = channels == 1 ? 0x4 : channels == 2 ? 0x3 : (1u << channels) - 1;
    w.SubFormat = range.DataRange.SubFormat;
    format.header.SampleSize = w.Format.nBlockAlign;

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PFILE_OBJECT pin = host::AudioStack::OpenPin(filter, pinId, &format, sizeof format, &status);
    if (pin)
    {
        host::WaveEngine engine(pin, !capture, w.Format.nAvgBytesPerSec);
        status = engine.Run(10, periods, [](ULONGLONG offset, uint8_t *bytes, ULONG count) {
            for (ULONG i = 0; i < count; ++i)
                bytes[i] = (uint8_t)(offset + i);
        });
        host::AudioStack::SetState(pin, KSSTATE_STOP);
        host::AudioStack::Close(pin);
    }
    host::AudioStack::Close(filter);
    return status;
}
} // namespace uacfuzz
