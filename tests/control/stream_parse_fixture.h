// The AudioStreaming parse run on a device whose AudioControl parse the real
// bus and virtual device just ran: the engines it made, their format records
// with the alternate setting of each, and their connected nodes.
#pragma once

#include "stream/AudioStreamingParse.h"
#include "uac2_fixture.h"

#include <cstring>
#include <string>

// The parse itself, past the tests' routing of the family's calls.
extern "C" NTSTATUS __real__Z23ParseUac1AudioStreamingP11CUac1DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(
    CUac1Device *, const USB_CONFIGURATION_DESCRIPTOR *, const UCHAR *, ULONG);
extern "C" NTSTATUS __real__Z23ParseUac2AudioStreamingP11CUac2DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(
    CUac2Device *, const USB_CONFIGURATION_DESCRIPTOR *, const UCHAR *, ULONG);

namespace ctltest
{
// While false, a device start passes over its AudioStreaming interfaces
// (the family's parse answers success at once), so that a test runs the
// parse itself and sees its status and requests alone.
extern bool g_startParsesStreams;

// A format record as the test writes it from the descriptors.
struct Rec
{
    ULONG alt;
    ULONG channels;
    ULONG container; // bytes per sample
    ULONG bits;      // valid bits
    ULONG rate;
    ULONG mask;
    std::string sub; // "PCM", "AC3", "WMAPRO", "DSD"
    bool operator==(const Rec &o) const
    {
        return alt == o.alt && channels == o.channels && container == o.container && bits == o.bits && rate == o.rate &&
               mask == o.mask && sub == o.sub;
    }
};
inline std::ostream &operator<<(std::ostream &os, const Rec &r)
{
    return os << "{alt " << r.alt << ", " << r.channels << " ch, " << r.container << " B, " << r.bits << " bits, "
              << r.rate << " Hz, mask 0x" << std::hex << r.mask << std::dec << ", " << r.sub << "}";
}

// The records of one format-type descriptor, in the order the descriptors
// ask for them: per rate, the subformats given.
inline std::vector<Rec> RecordsFor(ULONG alt, ULONG channels, ULONG container, ULONG bits,
                                   const std::vector<ULONG> &rates, ULONG mask,
                                   const std::vector<std::string> &subs = {"PCM"})
{
    std::vector<Rec> v;
    for (ULONG rate : rates)
        for (const auto &s : subs)
            v.push_back({alt, channels, container, bits, rate, mask, s});
    return v;
}
inline std::vector<Rec> operator+(std::vector<Rec> a, const std::vector<Rec> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads the alternate-setting table of a stream (a protected member of the
// engine class).
struct AltTablePeek : CUsbIsoStream
{
    static constexpr LIST_ENTRY CUsbIsoStream::*Table = &AltTablePeek::m_AltSettings;
};

inline std::string SubName(const GUID &g)
{
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_PCM))
        return "PCM";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF))
        return "AC3";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_WMA_SPDIF))
        return "WMAPRO";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_DSD))
        return "DSD";
    return "?";
}

// Every record of a stream, each checked against the fields that follow from
// the others (tag, cbSize, block size and byte rate).
inline std::vector<Rec> Records(CUsbIsoStream *s)
{
    std::vector<Rec> v;
    LIST_ENTRY *head = &(s->*AltTablePeek::Table);
    for (LIST_ENTRY *p = head->Flink; p != head; p = p->Flink)
    {
        auto *e = CONTAINING_RECORD(p, StreamFormatEntry, Links);
        // The packed record follows a byte: copied out before it is read.
        WAVEFORMATEXTENSIBLE f;
        std::memcpy(&f, &e->Format, sizeof(f));
        ULONG tag = f.Format.wFormatTag, cb = f.Format.cbSize, bits = f.Format.wBitsPerSample;
        ULONG channels = f.Format.nChannels, align = f.Format.nBlockAlign, rate = f.Format.nSamplesPerSec;
        EXPECT_EQ(tag, (ULONG)WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(cb, 22u);
        EXPECT_EQ(bits % 8, 0u);
        EXPECT_EQ(align, channels * bits / 8);
        EXPECT_EQ((ULONG)f.Format.nAvgBytesPerSec, rate * align);
        v.push_back({e->AltSetting, channels, bits / 8, f.Samples.wValidBitsPerSample, rate, (ULONG)f.dwChannelMask,
                     SubName(f.SubFormat)});
    }
    return v;
}

// The ids of a stream's connected nodes, in order.
inline std::vector<ULONG> Path(CUsbIsoStream *s)
{
    std::vector<ULONG> v;
    for (ULONG i = 0; i < s->GetNodeCount(); ++i)
    {
        IUacUnit *n = nullptr;
        if (NT_SUCCESS(s->GetNode(i, &n)) && n) // no reference of the caller's
            v.push_back(n->GetId());
    }
    return v;
}

class StreamParseFixture : public Uac2Fixture
{
  public:
    StreamParseFixture()
    {
        g_startParsesStreams = false;
    }
    ~StreamParseFixture() override
    {
        g_startParsesStreams = true;
    }

  protected:
    // Runs the AudioStreaming parse of the class version on the device's
    // configuration from its first AudioStreaming interface, as the family's
    // start hands it over.
    NTSTATUS ParseStreams(int version)
    {
        IUsbDeviceIo *io = nullptr;
        if (!hal || !NT_SUCCESS(hal->QueryInterface(IID_IUsbDeviceIo, reinterpret_cast<PVOID *>(&io))))
            return STATUS_INTERNAL_ERROR;
        PUSB_CONFIGURATION_DESCRIPTOR config = io->GetConfigurationDescriptor();
        io->Release();
        if (!config)
            return STATUS_INTERNAL_ERROR;
        PUSB_INTERFACE_DESCRIPTOR first = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, 1, 2, -1);
        if (!first)
            return STATUS_NOT_FOUND;
        ULONG offset = (ULONG)(reinterpret_cast<PUCHAR>(first) - reinterpret_cast<PUCHAR>(config));
        ULONG length = config->wTotalLength - offset;
        const UCHAR *bytes = reinterpret_cast<const UCHAR *>(first);
        if (version == 2)
            return __real__Z23ParseUac2AudioStreamingP11CUac2DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(
                static_cast<CUac2Device *>(Family()), config, bytes, length);
        return __real__Z23ParseUac1AudioStreamingP11CUac1DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(Family(), config,
                                                                                                     bytes, length);
    }
    std::vector<CUsbIsoStream *> Engines()
    {
        std::vector<CUsbIsoStream *> v;
        for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i)
        {
            IStreamEngine *e = nullptr;
            if (NT_SUCCESS(hal->GetStreamEngine(i, &e)) && e)
                v.push_back(static_cast<CUsbIsoStream *>(static_cast<CStreamEngine *>(e)));
        }
        return v;
    }
};

// A UAC1 configuration: the AudioControl graph `ac` after the header, then
// the streaming interfaces `as`.
inline testbed::DeviceDefinition Uac1StreamSpec(const std::function<void(ConfigBuilder &)> &ac,
                                                const std::function<void(ConfigBuilder &)> &as)
{
    testbed::DeviceDefinition spec;
    spec.name = "uac1-as";
    spec.speed = testbed::Speed::Full;
    testbed::DeviceIdentity id;
    id.idProduct = 0x0A40;
    id.bcdUSB = 0x0110;
    id.bDeviceClass = 0;
    id.bDeviceSubClass = 0;
    id.bDeviceProtocol = 0;
    spec.descriptors.device = testbed::DeviceDescriptor(id);
    ConfigBuilder b(1);
    b.AudioControl(0).Header();
    ac(b);
    as(b);
    spec.descriptors.configuration = b.Build();
    spec.strings = {{1, u"Virtual Audio"}, {2, u"AS test"}, {0x50, u"UAC1-AS"}};
    return spec;
}

// The plain UAC1 graph of the format tests: USB streaming 1 -> speaker 3
// (render), microphone 4 -> USB streaming 6 (capture).
inline void PlainUac1Graph(ConfigBuilder &b)
{
    b.InputTerminal(1, 0x0101, 2).OutputTerminal(3, 0x0301, 1).InputTerminal(4, 0x0201, 1).OutputTerminal(6, 0x0101, 4);
}
} // namespace ctltest
