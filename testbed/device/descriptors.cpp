// Descriptor builder and descriptors-file loader.
#include "testbed/device/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace testbed
{
namespace
{
constexpr uint8_t kInterface = 0x04, kEndpoint = 0x05, kCsInterface = 0x24, kCsEndpoint = 0x25;

// A unit's bUnitID, bNrInPins and baSourceID list.
Bytes IdAndSources(uint8_t id, const std::vector<uint8_t> &sources)
{
    Bytes b(2 + sources.size());
    b[0] = id;
    b[1] = (uint8_t)sources.size();
    std::copy(sources.begin(), sources.end(), b.begin() + 2);
    return b;
}

std::string Hex(unsigned v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}
} // namespace

void Put16(Bytes &b, uint32_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void Put24(Bytes &b, uint32_t v)
{
    Put16(b, v);
    b.push_back((uint8_t)(v >> 16));
}
void Put32(Bytes &b, uint32_t v)
{
    Put16(b, v);
    Put16(b, v >> 16);
}

// ---------------------------------------------------------------------------
// Loader
// ---------------------------------------------------------------------------
std::optional<DescriptorSet> ParseDescriptors(const Bytes &file, std::string *error)
{
    auto fail = [&](const std::string &why) -> std::optional<DescriptorSet> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (file.size() < 18)
        return fail("descriptors file of " + std::to_string(file.size()) +
                    " bytes is too short for an 18-byte device descriptor");
    if (file[0] != 18 || file[1] != 0x01)
        return fail("the file does not start with a device descriptor (bLength " + std::to_string(file[0]) +
                    ", bDescriptorType " + Hex(file[1]) + ")");
    if (file[17] == 0)
        return fail("the device descriptor declares no configuration");
    size_t pos = 18;
    if (file.size() < pos + 9)
        return fail("the file ends before the 9-byte configuration descriptor");
    if (file[pos] < 9 || file[pos + 1] != 0x02)
        return fail("no configuration descriptor after the device descriptor (bLength " +
                    std::to_string(file[pos]) + ", bDescriptorType " + Hex(file[pos + 1]) + ")");
    size_t total = file[pos + 2] | file[pos + 3] << 8;
    if (total < file[pos])
        return fail("configuration wTotalLength " + std::to_string(total) + " is shorter than its own descriptor");
    if (pos + total > file.size())
        return fail("configuration wTotalLength " + std::to_string(total) + " runs past the end of the file (" +
                    std::to_string(file.size() - pos) + " bytes left)");
    // Every descriptor inside the configuration must be whole.
    for (size_t p = pos; p < pos + total;)
    {
        uint8_t len = file[p];
        if (len < 2)
            return fail("descriptor at offset " + std::to_string(p - pos) + " of the configuration has bLength " +
                        std::to_string(len));
        if (p + len > pos + total)
            return fail("descriptor at offset " + std::to_string(p - pos) + " (bLength " + std::to_string(len) +
                        ") runs past wTotalLength " + std::to_string(total));
        p += len;
    }
    // Further configurations may follow; bytes that are none are refused.
    for (size_t p = pos + total; p < file.size();)
    {
        if (file.size() - p < 9 || file[p] < 9 || file[p + 1] != 0x02)
            return fail(std::to_string(file.size() - p) + " stray bytes after the configuration descriptor");
        size_t more = file[p + 2] | file[p + 3] << 8;
        if (more < 9 || p + more > file.size())
            return fail("a further configuration descriptor runs past the end of the file");
        p += more;
    }
    DescriptorSet set;
    set.device.assign(file.begin(), file.begin() + 18);
    set.configuration.assign(file.begin() + (long)pos, file.begin() + (long)(pos + total));
    return set;
}

std::optional<DescriptorSet> LoadDescriptorsFile(const std::string &path, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // A device descriptor and the largest configuration descriptor: one byte
    // more is read to tell a longer (or endless) input from one that fits.
    constexpr size_t kLongest = 18 + 65535;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot open descriptors file " + path + " (" + strerror(errno) + ")");
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    {
        close(fd);
        return fail(path + " is a directory, not a descriptors file");
    }
    Bytes bytes(kLongest + 1);
    size_t got = 0;
    while (got < bytes.size())
    {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            int e = errno;
            close(fd);
            return fail("cannot read descriptors file " + path + " (" + strerror(e) + ")");
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (got > kLongest)
        return fail(path + " is longer than a descriptors file can be (18 + 65535 bytes)");
    bytes.resize(got);
    std::string why;
    auto set = ParseDescriptors(bytes, &why);
    if (!set && error)
        *error = path + ": " + why;
    return set;
}

Bytes DescriptorsFileBytes(const DescriptorSet &set)
{
    Bytes b = set.device;
    b.insert(b.end(), set.configuration.begin(), set.configuration.end());
    return b;
}

Bytes DeviceDescriptor(const DeviceIdentity &id)
{
    Bytes b{18, 0x01};
    Put16(b, id.bcdUSB);
    b.push_back(id.bDeviceClass);
    b.push_back(id.bDeviceSubClass);
    b.push_back(id.bDeviceProtocol);
    b.push_back(id.bMaxPacketSize0);
    Put16(b, id.idVendor);
    Put16(b, id.idProduct);
    Put16(b, id.bcdDevice);
    b.push_back(id.iManufacturer);
    b.push_back(id.iProduct);
    b.push_back(id.iSerialNumber);
    b.push_back(1);
    return b;
}

// ---------------------------------------------------------------------------
// Builder
// ---------------------------------------------------------------------------
ConfigBuilder::ConfigBuilder(int uacVersion) : uac_(uacVersion == 2 ? 2 : 1)
{
}

ConfigBuilder &ConfigBuilder::Add(Bytes bytes)
{
    bytes.insert(bytes.begin(), 0); // bLength, set below
    bytes[0] = (uint8_t)bytes.size();
    items_.push_back({std::move(bytes), false});
    return *this;
}

ConfigBuilder &ConfigBuilder::Cs(uint8_t subtype, const Bytes &body)
{
    Bytes b{kCsInterface, subtype};
    b.insert(b.end(), body.begin(), body.end());
    return Add(b);
}

ConfigBuilder &ConfigBuilder::Raw(Bytes bytes)
{
    items_.push_back({std::move(bytes), true});
    return *this;
}

ConfigBuilder &ConfigBuilder::Association(uint8_t first, uint8_t count, uint8_t cls, uint8_t sub, uint8_t protocol,
                                          uint8_t iFunction)
{
    return Add({0x0B, first, count, cls, sub, protocol, iFunction});
}

ConfigBuilder &ConfigBuilder::Interface(uint8_t number, uint8_t alt, uint8_t cls, uint8_t sub, uint8_t protocol,
                                        uint8_t iInterface)
{
    return Add({kInterface, number, alt, 0, cls, sub, protocol, iInterface});
}

ConfigBuilder &ConfigBuilder::AudioControl(uint8_t number, uint8_t iInterface)
{
    return Interface(number, 0, 1, 1, uac_ == 2 ? 0x20 : 0, iInterface);
}

ConfigBuilder &ConfigBuilder::AudioStreaming(uint8_t number, uint8_t alt, uint8_t iInterface)
{
    return Interface(number, alt, 1, 2, uac_ == 2 ? 0x20 : 0, iInterface);
}

ConfigBuilder &ConfigBuilder::Header(uint8_t category, uint8_t bmControls)
{
    Bytes b;
    if (uac_ == 2)
    {
        Put16(b, 0x0200);
        b.push_back(category);
        Put16(b, 0); // wTotalLength, set by Build
        b.push_back(bmControls);
    }
    else
    {
        Put16(b, 0x0100);
        Put16(b, 0); // wTotalLength, set by Build
        b.push_back(0); // bInCollection and baInterfaceNr, set by Build
    }
    return Cs(0x01, b);
}

ConfigBuilder &ConfigBuilder::InputTerminal(uint8_t id, uint16_t type, uint8_t channels, uint8_t clock,
                                            uint32_t channelConfig, uint16_t bmControls, uint8_t assoc,
                                            uint8_t iTerminal)
{
    Bytes b{id};
    Put16(b, type);
    b.push_back(assoc);
    if (uac_ == 2)
    {
        b.push_back(clock);
        b.push_back(channels);
        Put32(b, channelConfig);
        b.push_back(0);
        Put16(b, bmControls);
    }
    else
    {
        b.push_back(channels);
        Put16(b, channelConfig);
        b.push_back(0);
    }
    b.push_back(iTerminal);
    return Cs(0x02, b);
}

ConfigBuilder &ConfigBuilder::OutputTerminal(uint8_t id, uint16_t type, uint8_t source, uint8_t clock,
                                             uint16_t bmControls, uint8_t assoc, uint8_t iTerminal)
{
    Bytes b{id};
    Put16(b, type);
    b.push_back(assoc);
    b.push_back(source);
    if (uac_ == 2)
    {
        b.push_back(clock);
        Put16(b, bmControls);
    }
    b.push_back(iTerminal);
    return Cs(0x03, b);
}

ConfigBuilder &ConfigBuilder::FeatureUnit(uint8_t id, uint8_t source, const std::vector<uint32_t> &controls,
                                          uint8_t controlSize, uint8_t iFeature)
{
    Bytes b{id, source};
    if (uac_ == 2)
    {
        for (uint32_t c : controls)
            Put32(b, c);
    }
    else
    {
        b.push_back(controlSize);
        for (uint32_t c : controls)
            for (uint8_t k = 0; k < controlSize; ++k)
                b.push_back(k < 4 ? (uint8_t)(c >> (8 * k)) : 0);
    }
    b.push_back(iFeature);
    return Cs(0x06, b);
}

ConfigBuilder &ConfigBuilder::SelectorUnit(uint8_t id, const std::vector<uint8_t> &sources, uint8_t bmControls)
{
    Bytes b = IdAndSources(id, sources);
    if (uac_ == 2)
        b.push_back(bmControls);
    b.push_back(0);
    return Cs(0x05, b);
}

ConfigBuilder &ConfigBuilder::MixerUnit(uint8_t id, const std::vector<uint8_t> &sources, uint8_t channels,
                                        const Bytes &mixerControls, uint32_t channelConfig)
{
    Bytes b = IdAndSources(id, sources);
    b.push_back(channels);
    if (uac_ == 2)
        Put32(b, channelConfig);
    else
        Put16(b, channelConfig);
    b.push_back(0); // iChannelNames
    b.insert(b.end(), mixerControls.begin(), mixerControls.end());
    if (uac_ == 2)
        b.push_back(0); // bmControls
    b.push_back(0);     // iMixer
    return Cs(0x04, b);
}

ConfigBuilder &ConfigBuilder::ProcessingUnit(uint8_t id, uint16_t processType, const std::vector<uint8_t> &sources,
                                             uint8_t channels)
{
    Bytes b{id};
    Put16(b, processType);
    b.push_back((uint8_t)sources.size());
    b.insert(b.end(), sources.begin(), sources.end());
    b.push_back(channels);
    if (uac_ == 2)
    {
        Put32(b, 0);
        b.push_back(0);
        Put16(b, 0);
    }
    else
    {
        Put16(b, 0);
        b.push_back(0);
        b.push_back(1); // bControlSize
        b.push_back(0); // bmControls
    }
    b.push_back(0);
    return Cs(uac_ == 2 ? 0x08 : 0x07, b);
}

ConfigBuilder &ConfigBuilder::ExtensionUnit(uint8_t id, uint16_t code, const std::vector<uint8_t> &sources,
                                            uint8_t channels)
{
    Bytes b{id};
    Put16(b, code);
    b.push_back((uint8_t)sources.size());
    b.insert(b.end(), sources.begin(), sources.end());
    b.push_back(channels);
    if (uac_ == 2)
    {
        Put32(b, 0);
        b.push_back(0);
        b.push_back(0); // bmControls
    }
    else
    {
        Put16(b, 0);
        b.push_back(0);
        b.push_back(1);
        b.push_back(0);
    }
    b.push_back(0);
    return Cs(uac_ == 2 ? 0x09 : 0x08, b);
}

ConfigBuilder &ConfigBuilder::ClockSource(uint8_t id, uint8_t attributes, uint8_t bmControls, uint8_t assocTerminal)
{
    return Cs(0x0A, {id, attributes, bmControls, assocTerminal, 0});
}

ConfigBuilder &ConfigBuilder::ClockSelector(uint8_t id, const std::vector<uint8_t> &sources, uint8_t bmControls)
{
    Bytes b = IdAndSources(id, sources);
    b.push_back(bmControls);
    b.push_back(0);
    return Cs(0x0B, b);
}

ConfigBuilder &ConfigBuilder::ClockMultiplier(uint8_t id, uint8_t source, uint8_t bmControls)
{
    return Cs(0x0C, {id, source, bmControls, 0});
}

ConfigBuilder &ConfigBuilder::AsGeneralUac1(uint8_t terminalLink, uint16_t formatTag, uint8_t delay)
{
    Bytes b{terminalLink, delay};
    Put16(b, formatTag);
    return Cs(0x01, b);
}

ConfigBuilder &ConfigBuilder::AsGeneralUac2(uint8_t terminalLink, uint8_t channels, uint32_t bmFormats,
                                            uint32_t channelConfig, uint8_t formatType, uint8_t bmControls)
{
    Bytes b{terminalLink, bmControls, formatType};
    Put32(b, bmFormats);
    b.push_back(channels);
    Put32(b, channelConfig);
    b.push_back(0);
    return Cs(0x01, b);
}

ConfigBuilder &ConfigBuilder::FormatUac1(uint8_t channels, uint8_t subframeSize, uint8_t bits,
                                         const std::vector<uint32_t> &rates, bool continuous, uint8_t formatType)
{
    Bytes b{formatType, channels, subframeSize, bits, (uint8_t)(continuous ? 0 : rates.size())};
    for (uint32_t r : rates)
        Put24(b, r);
    return Cs(0x02, b);
}

ConfigBuilder &ConfigBuilder::FormatUac2(uint8_t subslotSize, uint8_t bits, uint8_t formatType)
{
    return Cs(0x02, {formatType, subslotSize, bits});
}

ConfigBuilder &ConfigBuilder::Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval,
                                       uint8_t refresh, uint8_t synchAddress)
{
    Bytes b{kEndpoint, address, attributes};
    Put16(b, maxPacket);
    b.push_back(interval);
    bool audio = (attributes & 3) == 1;
    if (uac_ == 1 && audio)
    {
        b.push_back(refresh);
        b.push_back(synchAddress);
    }
    return Add(b);
}

ConfigBuilder &ConfigBuilder::CsEndpoint(uint8_t attributes, uint8_t lockDelayUnits, uint16_t lockDelay,
                                         uint8_t bmControls)
{
    Bytes b{kCsEndpoint, 0x01, attributes};
    if (uac_ == 2)
        b.push_back(bmControls);
    b.push_back(lockDelayUnits);
    Put16(b, lockDelay);
    return Add(b);
}

ConfigBuilder &ConfigBuilder::HidInterface(uint8_t number, uint16_t reportLength, uint8_t endpoint,
                                           uint16_t maxPacket, uint8_t interval)
{
    Interface(number, 0, 3, 0, 0);
    Bytes hid{0x21};
    Put16(hid, 0x0111);
    hid.push_back(0);
    hid.push_back(1);
    hid.push_back(0x22);
    Put16(hid, reportLength);
    Add(hid);
    return Endpoint(endpoint, 0x03, maxPacket, interval);
}

Bytes ConfigBuilder::Build(uint8_t configurationValue, uint8_t attributes, uint8_t maxPower) const
{
    std::vector<Item> items = items_;
    // Endpoint counts, interface numbers and the AudioControl header.
    std::set<uint8_t> interfaces, streaming;
    int currentInterface = -1;
    int header = -1;
    bool inAc = false;
    size_t acLength = 0;
    for (size_t i = 0; i < items.size(); ++i)
    {
        Bytes &b = items[i].bytes;
        if (b.size() < 2)
            continue;
        if (b[1] == kInterface && b.size() >= 9)
        {
            interfaces.insert(b[2]);
            if (b[5] == 1 && b[6] == 2)
                streaming.insert(b[2]);
            inAc = b[5] == 1 && b[6] == 1;
            currentInterface = items[i].raw ? -1 : (int)i;
            if (!items[i].raw)
                b[4] = 0;
        }
        else if (b[1] == kEndpoint && currentInterface >= 0)
            ++items[(size_t)currentInterface].bytes[4];
        else if (b[1] == kCsInterface && inAc)
        {
            if (b.size() > 2 && b[2] == 0x01 && !items[i].raw && header < 0)
                header = (int)i;
            acLength += b.size();
        }
    }
    if (header >= 0)
    {
        Bytes &h = items[(size_t)header].bytes;
        if (uac_ == 1)
        {
            h.resize(8);
            h[7] = (uint8_t)streaming.size();
            for (uint8_t n : streaming)
                h.push_back(n);
            acLength += h.size() - 8;
            h[0] = (uint8_t)h.size();
            h[5] = (uint8_t)acLength;
            h[6] = (uint8_t)(acLength >> 8);
        }
        else
        {
            h[6] = (uint8_t)acLength;
            h[7] = (uint8_t)(acLength >> 8);
        }
    }
    Bytes out{9, 0x02, 0, 0, (uint8_t)interfaces.size(), configurationValue, 0, attributes, maxPower};
    for (auto &item : items)
        out.insert(out.end(), item.bytes.begin(), item.bytes.end());
    out[2] = (uint8_t)out.size();
    out[3] = (uint8_t)(out.size() >> 8);
    return out;
}

} // namespace testbed
