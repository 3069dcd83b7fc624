// The virtual USB audio device.
#include "testbed/device/virtual_device.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace testbed
{
namespace
{
constexpr uint8_t kCsInterface = 0x24;

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

Bytes Encode(int64_t v, size_t width)
{
    Bytes b(width);
    for (size_t i = 0; i < width; ++i)
        b[i] = i < 8 ? (uint8_t)(v >> (8 * i)) : 0;
    return b;
}

// Width in bytes of a feature-unit control's CUR value.
size_t FeatureWidth(int uac, uint8_t selector)
{
    switch (selector)
    {
    case 2: // volume
        return 2;
    case 8: // delay
        return uac == 2 ? 4 : 2;
    case 11: // input gain
    case 12: // input gain pad
        return uac == 2 ? 2 : 1;
    default:
        return 1;
    }
}

bool IsLevel(uint8_t selector)
{
    return selector == 2 || selector == 3 || selector == 4 || selector == 5 || selector == 11 || selector == 12;
}

// Rule actions that change when a selection is answered, not whether.
bool IsTiming(RequestRule::Action action)
{
    return action == RequestRule::Action::Delay || action == RequestRule::Action::NoAnswer ||
           action == RequestRule::Action::Disconnect;
}
} // namespace

VirtualDevice::VirtualDevice(DeviceDefinition def) : def_(std::move(def))
{
    ParseConfiguration();
    if (def_.behaviour)
        def_.behaviour(*this);
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------
void VirtualDevice::ParseConfiguration()
{
    const Bytes &c = def_.descriptors.configuration;
    if (c.size() >= 9)
        configuration_ = 0;
    AltInfo *alt = nullptr;
    uint8_t generalChannels = 0; // of the setting's latest AS_GENERAL
    bool inAc = false;
    bool haveAc = false;
    for (size_t pos = 0; pos + 2 <= c.size();)
    {
        uint8_t len = c[pos], type = c[pos + 1];
        if (len < 2 || pos + len > c.size())
            break;
        const uint8_t *d = &c[pos];
        if (type == 0x04 && len >= 9)
        {
            alts_.push_back({});
            alt = &alts_.back();
            generalChannels = 0;
            alt->interfaceNumber = d[2];
            alt->alt = d[3];
            alt->cls = d[5];
            alt->sub = d[6];
            inAc = d[5] == 1 && d[6] == 1;
            if (inAc && !haveAc)
            {
                haveAc = true;
                acInterface_ = d[2];
                uac_ = d[7] == 0x20 ? 2 : 1;
            }
            else if (inAc)
                inAc = false; // only the first AudioControl interface is served
        }
        else if (type == kCsInterface && len >= 3 && inAc)
        {
            if (d[2] != 0x01 && len >= 4)
                entities_.push_back({d[3], d[2], Bytes(d, d + len)});
        }
        else if (type == kCsInterface && len >= 3 && alt && alt->cls == 1 && alt->sub == 2)
        {
            if (d[2] == 0x01 && len >= 4)
            {
                alt->terminalLink = d[3];
                if (uac_ == 2 && len >= 11)
                {
                    generalChannels = d[10];
                    if (alt->frames.empty())
                        alt->channels = d[10];
                }
            }
            else if (d[2] == 0x02 && len >= 4)
            {
                // The setting's format is the first FORMAT_TYPE's, with the
                // channels of the AS_GENERAL before it; later ones only add
                // frames the host may stream.
                bool first = alt->frames.empty();
                if (uac_ == 2 && len >= 6)
                {
                    alt->frames.push_back((uint32_t)generalChannels * d[4]);
                    if (first)
                    {
                        alt->channels = generalChannels;
                        alt->bytesPerSample = d[4];
                        alt->bitResolution = d[5];
                    }
                }
                else if (uac_ == 1 && len >= 8)
                {
                    alt->frames.push_back((uint32_t)d[4] * d[5]);
                    if (first)
                    {
                        alt->channels = d[4];
                        alt->bytesPerSample = d[5];
                        alt->bitResolution = d[6];
                    }
                    uint8_t n = d[7];
                    alt->continuous = n == 0;
                    if (n == 0 && len >= 14)
                        alt->rates = {(uint32_t)(d[8] | d[9] << 8 | d[10] << 16),
                                      (uint32_t)(d[11] | d[12] << 8 | d[13] << 16)};
                    for (uint8_t i = 0; i < n && 8 + 3 * i + 3 <= len; ++i)
                        alt->rates.push_back((uint32_t)(d[8 + 3 * i] | d[9 + 3 * i] << 8 | d[10 + 3 * i] << 16));
                }
            }
        }
        else if (type == 0x05 && len >= 7 && alt)
        {
            EndpointInfo e;
            e.address = d[2];
            e.attributes = d[3];
            e.maxPacket = (uint32_t)(d[4] | d[5] << 8);
            e.interval = d[6];
            e.synchAddress = len >= 9 ? d[8] : 0;
            alt->endpoints.push_back(e);
            if (inAc && (e.attributes & 3) == 3 && (e.address & 0x80) && !interruptEp_)
                interruptEp_ = e.address;
        }
        pos += len;
    }
    for (auto &a : alts_)
        a.blockAlign = (uint32_t)a.channels * a.bytesPerSample;
    entityAt_.fill(-1);
    for (size_t i = entities_.size(); i-- > 0;)
        entityAt_[entities_[i].id] = (int16_t)i;
    // Clock sources run at 48 kHz until told otherwise; their RANGE lists
    // 44.1, 48 and 96 kHz, or, for an internal fixed clock (bmAttributes
    // bits 0-1 = 01), the one rate it runs at, as such devices answer.
    for (auto &e : entities_)
        if (uac_ == 2 && e.subtype == 0x0A)
        {
            bool fixed = e.bytes.size() > 4 && (e.bytes[4] & 3) == 1;
            if (fixed)
                clockRanges_[e.id] = {{48000, 48000, 0}};
            else
                clockRanges_[e.id] = {{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}};
            clockRate_[e.id] = 48000;
            clockValid_[e.id] = true;
        }
}

const VirtualDevice::Entity *VirtualDevice::FindEntity(uint8_t id) const
{
    int16_t at = entityAt_[id];
    return at < 0 ? nullptr : &entities_[(size_t)at];
}

std::optional<VirtualDevice::SettingFormat> VirtualDevice::FormatOf(uint8_t interfaceNumber, uint8_t alt) const
{
    const AltInfo *a = FindAlt(interfaceNumber, alt);
    if (!a || !a->channels || !a->bytesPerSample)
        return std::nullopt;
    return SettingFormat{a->channels, a->bytesPerSample, a->bitResolution};
}

const VirtualDevice::AltInfo *VirtualDevice::FindAlt(uint8_t interfaceNumber, uint8_t alt) const
{
    for (auto &a : alts_)
        if (a.interfaceNumber == interfaceNumber && a.alt == alt)
            return &a;
    return nullptr;
}

uint8_t VirtualDevice::AltSetting(uint8_t interfaceNumber) const
{
    auto it = currentAlt_.find(interfaceNumber);
    return it == currentAlt_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// State set by tests
// ---------------------------------------------------------------------------
void VirtualDevice::SetCur(uint8_t entity, uint8_t selector, uint8_t channel, Bytes value)
{
    cur_[{entity, selector, channel}] = std::move(value);
    ++clockEpoch_;
}

std::optional<Bytes> VirtualDevice::GetCur(uint8_t entity, uint8_t selector, uint8_t channel) const
{
    auto it = cur_.find({entity, selector, channel});
    if (it == cur_.end())
        return std::nullopt;
    return it->second;
}

void VirtualDevice::SetRange(uint8_t entity, uint8_t selector, uint8_t channel, Range range)
{
    ranges_[{entity, selector, channel}] = range;
}

void VirtualDevice::SetMemory(uint8_t entity, Bytes memory)
{
    memory_[entity] = std::move(memory);
}

void VirtualDevice::SetClockRates(uint8_t clock, std::vector<uint32_t> rates)
{
    auto &r = clockRanges_[clock];
    r.clear();
    for (uint32_t rate : rates)
        r.push_back({rate, rate, 0});
    if (!rates.empty() && std::find(rates.begin(), rates.end(), clockRate_[clock]) == rates.end())
        clockRate_[clock] = rates.front();
    ++clockEpoch_;
}

std::vector<std::array<uint32_t, 3>> VirtualDevice::ClockSubranges(uint8_t clock) const
{
    auto it = clockRanges_.find(clock);
    return it == clockRanges_.end() ? std::vector<std::array<uint32_t, 3>>{} : it->second;
}

void VirtualDevice::SetClockSubranges(uint8_t clock, std::vector<std::array<uint32_t, 3>> subranges)
{
    clockRanges_[clock] = std::move(subranges);
}

void VirtualDevice::SetClockValid(uint8_t clock, bool valid)
{
    clockValid_[clock] = valid;
}

uint32_t VirtualDevice::ClockRate(uint8_t clock) const
{
    auto it = clockRate_.find(clock);
    return it == clockRate_.end() ? 0 : it->second;
}

void VirtualDevice::SetValidAltSettings(uint8_t interfaceNumber, uint32_t rate, Bytes reply)
{
    validAlts_[{interfaceNumber, rate}] = std::move(reply);
}

Range VirtualDevice::DefaultRange(uint8_t entity, uint8_t selector) const
{
    auto it = ranges_.find({entity, selector, 0xFF});
    if (it != ranges_.end())
        return it->second;
    if (selector == 2 || selector == 130)
        return {-60 * 256, 0, 256}; // volume, software volume: -60 dB to 0 dB in 1 dB steps (1/256 dB units)
    if (selector >= 3 && selector <= 5)
        return {-48, 48, 4}; // tone: -12 dB to +12 dB in 1 dB steps (0.25 dB units)
    if (selector == 11 || selector == 12)
        return {0, 24 * 256, 256};
    return {0, 1, 1};
}

// ---------------------------------------------------------------------------
// Control requests
// ---------------------------------------------------------------------------
ControlReply VirtualDevice::Control(const Setup &setup, const uint8_t *out)
{
    RequestLogEntry entry;
    entry.time = standin::Now();
    entry.setup = setup;
    bool in = (setup.bmRequestType & 0x80) != 0;
    if (!in && out && setup.wLength)
        entry.out.assign(out, out + setup.wLength);

    bool overrun = false;
    ControlReply reply = RuledAnswer(setup, out, 0, &overrun);
    if (in && reply.data.size() > setup.wLength && !overrun)
        reply.data.resize(setup.wLength);
    entry.in = reply.data;
    entry.result = reply.kind;
    log_.push_back(std::move(entry));
    return reply;
}

ControlReply VirtualDevice::RuledAnswer(const Setup &setup, const uint8_t *out, size_t first, bool *overrun)
{
    bool in = (setup.bmRequestType & 0x80) != 0;
    for (size_t i = first; i < rules_.size(); ++i)
    {
        RequestRule &rule = rules_[i];
        if (rule.bmRequestType != setup.bmRequestType || rule.bRequest != setup.bRequest ||
            (rule.wValue && *rule.wValue != setup.wValue) || (rule.wIndex && *rule.wIndex != setup.wIndex) ||
            rule.times == 0)
            continue;
        if (rule.skip > 0)
        {
            --rule.skip;
            continue;
        }
        if (rule.times > 0)
            --rule.times;
        if (overrun)
            *overrun = rule.overrun;
        // What the device answers without this rule: the rules after it, then
        // its own model.
        auto otherwise = [&] { return RuledAnswer(setup, out, i + 1, nullptr); };
        ControlReply reply;
        switch (rule.action)
        {
        case RequestRule::Action::Stall:
            return ControlReply::Stalled();
        case RequestRule::Action::NoAnswer:
            reply.kind = ControlReply::Kind::NoAnswer;
            return reply;
        case RequestRule::Action::Disconnect:
            reply.kind = ControlReply::Kind::Disconnect;
            return reply;
        case RequestRule::Action::Error:
            reply.kind = ControlReply::Kind::Error;
            reply.status = rule.status;
            return reply;
        case RequestRule::Action::Reply:
            return ControlReply::Ok(in ? rule.data : Bytes());
        case RequestRule::Action::IgnoreSet:
            return in ? otherwise() : ControlReply::Ok();
        case RequestRule::Action::Short:
            reply = otherwise();
            if (reply.data.size() > rule.length)
                reply.data.resize(rule.length);
            return reply;
        case RequestRule::Action::Delay:
            reply = otherwise();
            reply.extraFrames += rule.frames;
            return reply;
        case RequestRule::Action::Compute:
            return rule.compute ? rule.compute(setup, otherwise()) : otherwise();
        }
    }
    return Answer(setup, out);
}

ControlReply VirtualDevice::Answer(const Setup &setup, const uint8_t *out)
{
    switch (setup.bmRequestType & 0x60)
    {
    case 0x00:
        return Standard(setup);
    case 0x20: {
        // HID class requests to a HID interface.
        uint8_t recipient = setup.bmRequestType & 0x1F;
        if (recipient == 1)
        {
            uint8_t number = (uint8_t)setup.wIndex;
            auto alt = FindAlt(number, AltSetting(number));
            if (alt && alt->cls == 3)
            {
                if (hidHook_)
                    if (auto r = hidHook_(setup, out))
                        return *r;
                return (setup.bmRequestType & 0x80) ? ControlReply::Stalled() : ControlReply::Ok();
            }
        }
        return uac_ == 2 ? ClassUac2(setup, out) : ClassUac1(setup, out);
    }
    case 0x40:
        return Vendor(setup, out);
    default:
        return ControlReply::Stalled();
    }
}

ControlReply VirtualDevice::Standard(const Setup &setup)
{
    uint8_t recipient = setup.bmRequestType & 0x1F;
    bool in = (setup.bmRequestType & 0x80) != 0;
    switch (setup.bRequest)
    {
    case USB_REQUEST_GET_DESCRIPTOR: {
        if (!in)
            return ControlReply::Stalled();
        uint8_t type = (uint8_t)(setup.wValue >> 8), index = (uint8_t)setup.wValue;
        if (recipient == 1)
        {
            // Class descriptors of an interface (HID report descriptor).
            if (hidHook_)
                if (auto r = hidHook_(setup, nullptr))
                    return *r;
            return ControlReply::Stalled();
        }
        if (type == USB_DEVICE_DESCRIPTOR_TYPE)
            return ControlReply::Ok(def_.descriptors.device);
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE)
            return index == 0 ? ControlReply::Ok(def_.descriptors.configuration) : ControlReply::Stalled();
        if (type == USB_STRING_DESCRIPTOR_TYPE)
        {
            if (index == 0)
                return ControlReply::Ok({4, 3, 0x09, 0x04});
            auto it = def_.strings.find(index);
            if (setup.wIndex != 0x0409 || it == def_.strings.end())
                return ControlReply::Stalled();
            std::u16string text = it->second.substr(0, 126);
            Bytes b{(uint8_t)(2 + 2 * text.size()), 3};
            for (char16_t ch : text)
                Put16(b, ch);
            return ControlReply::Ok(b);
        }
        return ControlReply::Stalled();
    }
    case USB_REQUEST_GET_STATUS: {
        Bytes b{0, 0};
        if (recipient == 2)
        {
            auto it = faults_.find((uint8_t)setup.wIndex);
            b[0] = it != faults_.end() && it->second.stalled ? 1 : 0;
        }
        return ControlReply::Ok(b);
    }
    case USB_REQUEST_GET_CONFIGURATION:
        return ControlReply::Ok({configuration_});
    case USB_REQUEST_GET_INTERFACE:
        if (!FindAlt((uint8_t)setup.wIndex, 0))
            return ControlReply::Stalled();
        return ControlReply::Ok({AltSetting((uint8_t)setup.wIndex)});
    case USB_REQUEST_SET_CONFIGURATION:
        return USBD_SUCCESS(SetConfiguration((uint8_t)setup.wValue)) ? ControlReply::Ok() : ControlReply::Stalled();
    case USB_REQUEST_SET_INTERFACE:
        return USBD_SUCCESS(SetInterface((uint8_t)setup.wIndex, (uint8_t)setup.wValue)) ? ControlReply::Ok()
                                                                                          : ControlReply::Stalled();
    case USB_REQUEST_CLEAR_FEATURE:
        if (recipient == 2 && setup.wValue == 0)
            ClearHalt((uint8_t)setup.wIndex);
        return ControlReply::Ok();
    case USB_REQUEST_SET_FEATURE:
        return ControlReply::Ok();
    default:
        return ControlReply::Stalled();
    }
}

bool VirtualDevice::FeatureHas(const Entity &fu, uint8_t selector, uint8_t channel, bool set) const
{
    const Bytes &d = fu.bytes;
    if (selector == 0)
        return false;
    if (uac_ == 1)
    {
        if (d.size() < 7)
            return false;
        size_t n = d[5];
        if (n == 0)
            return false;
        size_t channels = (d.size() - 7) / n; // master included
        if (channel >= channels || selector > 8 * n)
            return false;
        size_t bit = selector - 1u;
        return (d[6 + channel * n + bit / 8] >> (bit % 8)) & 1;
    }
    if (d.size() < 6)
        return false;
    size_t channels = (d.size() - 6) / 4;
    if (channel >= channels || selector > 16)
        return false;
    uint32_t controls = (uint32_t)(d[5 + 4 * channel] | d[6 + 4 * channel] << 8 | d[7 + 4 * channel] << 16 |
                                   (uint32_t)d[8 + 4 * channel] << 24);
    unsigned p = 2u * (selector - 1u);
    return (controls >> (p + (set ? 1 : 0))) & 1;
}

// A value request on an entity's control: what is 0 = CUR, 1 = MIN, 2 = MAX,
// 3 = RES. Stored CUR values answer as they were set; ranges come from the
// overrides or the control's defaults.
std::optional<ControlReply> VirtualDevice::EntityValue(const Setup &setup, const uint8_t *out, uint8_t entity,
                                                       uint8_t selector, uint8_t channel, size_t width, bool isSet,
                                                       int what)
{
    Key key{entity, selector, channel};
    if (isSet)
    {
        if (what != 0)
            return ControlReply::Stalled();
        if (out && setup.wLength)
        {
            cur_[key] = Bytes(out, out + std::min<size_t>(setup.wLength, std::max<size_t>(width, setup.wLength)));
            ++clockEpoch_;
        }
        return ControlReply::Ok();
    }
    if (what == 0)
    {
        auto it = cur_.find(key);
        if (it != cur_.end())
            return ControlReply::Ok(it->second);
        return ControlReply::Ok(Bytes(width, 0));
    }
    auto it = ranges_.find(key);
    Range r = it != ranges_.end() ? it->second : DefaultRange(entity, selector);
    int32_t v = what == 1 ? r.min : what == 2 ? r.max : r.res;
    return ControlReply::Ok(Encode(v, width));
}

ControlReply VirtualDevice::ClassUac1(const Setup &setup, const uint8_t *out)
{
    uint8_t recipient = setup.bmRequestType & 0x1F;
    bool isSet = (setup.bmRequestType & 0x80) == 0;
    uint8_t code = setup.bRequest & 0x7F;
    if (recipient == 2)
    {
        // Endpoint controls: sampling frequency (selector 1) and pitch (2).
        uint8_t ep = (uint8_t)setup.wIndex;
        uint8_t selector = (uint8_t)(setup.wValue >> 8);
        const AltInfo *owner = nullptr;
        for (auto &a : alts_)
            for (auto &e : a.endpoints)
                if (e.address == ep && a.alt == AltSetting(a.interfaceNumber))
                    owner = &a;
        if (!owner || code != 1)
            return ControlReply::Stalled();
        if (selector == 1)
        {
            if (isSet)
            {
                if (!out || setup.wLength < 3)
                    return ControlReply::Stalled();
                uint32_t rate = (uint32_t)(out[0] | out[1] << 8 | out[2] << 16);
                bool ok = false;
                if (owner->continuous)
                    ok = owner->rates.size() == 2 && rate >= owner->rates[0] && rate <= owner->rates[1];
                else
                    for (uint32_t r : owner->rates)
                        ok = ok || r == rate;
                if (!ok)
                    return ControlReply::Stalled();
                endpointRate_[ep] = rate;
                return ControlReply::Ok();
            }
            uint32_t rate = endpointRate_.count(ep) ? endpointRate_[ep] : (owner->rates.empty() ? 0 : owner->rates[0]);
            Bytes b;
            Put24(b, rate);
            return ControlReply::Ok(b);
        }
        return *EntityValue(setup, out, ep, selector, 0xEE, 1, isSet, 0);
    }
    if (recipient != 1)
        return ControlReply::Stalled();
    uint8_t entityId = (uint8_t)(setup.wIndex >> 8);
    uint8_t interfaceNumber = (uint8_t)setup.wIndex;
    if (interfaceNumber != acInterface_ || entityId == 0)
        return ControlReply::Stalled();
    const Entity *e = FindEntity(entityId);
    if (!e)
        return ControlReply::Stalled();
    if (code == 5)
    {
        // Memory: wValue is the offset.
        Bytes &mem = memory_[entityId];
        if (isSet)
        {
            size_t end = (size_t)setup.wValue + setup.wLength;
            if (mem.size() < end)
                mem.resize(end);
            if (out)
                std::copy(out, out + setup.wLength, mem.begin() + setup.wValue);
            return ControlReply::Ok();
        }
        if (setup.wValue >= mem.size())
            return ControlReply::Stalled();
        return ControlReply::Ok(Bytes(mem.begin() + setup.wValue, mem.end()));
    }
    if (code < 1 || code > 4)
        return ControlReply::Stalled();
    int what = code - 1;
    uint8_t selector = (uint8_t)(setup.wValue >> 8), channel = (uint8_t)setup.wValue;
    switch (e->subtype)
    {
    case 0x06: { // feature unit
        bool has = FeatureHas(*e, selector, channel, isSet);
        // A switch on any channel is the unit's one switch, on the master.
        bool onMaster = channel == 0 && !IsLevel(selector) && switchesOnMaster_.count(entityId);
        for (int c = 1; !has && onMaster && c < 256; ++c)
            has = FeatureHas(*e, selector, (uint8_t)c, isSet);
        if (!has)
            return ControlReply::Stalled();
        if (what != 0 && !IsLevel(selector))
            return ControlReply::Stalled();
        return *EntityValue(setup, out, entityId, selector, channel, FeatureWidth(1, selector), isSet, what);
    }
    case 0x05: { // selector unit: position 1..bNrInPins
        uint8_t pins = e->bytes.size() > 4 ? e->bytes[4] : 0;
        if (isSet && what == 0 && out && setup.wLength >= 1 && (out[0] < 1 || out[0] > pins))
            return ControlReply::Stalled();
        if (!isSet && what != 0)
            return ControlReply::Ok({(uint8_t)(what == 1 ? 1 : what == 2 ? pins : 1)});
        if (!isSet && what == 0 && !cur_.count({entityId, 0, 0}))
            return ControlReply::Ok({1});
        return *EntityValue(setup, out, entityId, 0, 0, 1, isSet, what);
    }
    default:
        // Other entities answer only what a test gave them.
        if (!isSet && what == 0 && !cur_.count({entityId, selector, channel}))
            return ControlReply::Stalled();
        return *EntityValue(setup, out, entityId, selector, channel, setup.wLength, isSet, what);
    }
}

ControlReply VirtualDevice::ClassUac2(const Setup &setup, const uint8_t *out)
{
    uint8_t recipient = setup.bmRequestType & 0x1F;
    bool isSet = (setup.bmRequestType & 0x80) == 0;
    if (recipient != 1)
        return ControlReply::Stalled();
    uint8_t entityId = (uint8_t)(setup.wIndex >> 8);
    uint8_t interfaceNumber = (uint8_t)setup.wIndex;
    uint8_t cs = (uint8_t)(setup.wValue >> 8), cn = (uint8_t)setup.wValue;
    if (setup.bRequest == uac::MEM)
    {
        Bytes &mem = memory_[entityId];
        if (isSet)
            return ControlReply::Stalled();
        if (setup.wValue >= mem.size())
            return ControlReply::Stalled();
        return ControlReply::Ok(Bytes(mem.begin() + setup.wValue, mem.end()));
    }
    if (setup.bRequest != uac::CUR && setup.bRequest != uac::RANGE)
        return ControlReply::Stalled();
    bool range = setup.bRequest == uac::RANGE;
    if (range && isSet)
        return ControlReply::Stalled();

    if (interfaceNumber != acInterface_)
    {
        // AudioStreaming interface controls.
        if (entityId != 0 || range)
            return ControlReply::Stalled();
        if (cs == 1 && !isSet) // active alternate setting
            return ControlReply::Ok({AltSetting(interfaceNumber)});
        if (cs == 2 && !isSet) // valid alternate settings at the current rate
        {
            uint32_t rate = 0;
            if (auto a = FindAlt(interfaceNumber, 1))
                rate = ClockRate(ClockFor(*a));
            auto it = validAlts_.find({interfaceNumber, rate});
            if (it != validAlts_.end())
                return ControlReply::Ok(it->second);
            uint32_t bits = 0;
            for (auto &a : alts_)
                if (a.interfaceNumber == interfaceNumber && a.alt < 32)
                    bits |= 1u << a.alt;
            Bytes b{4};
            Put32(b, bits);
            return ControlReply::Ok(b);
        }
        return ControlReply::Stalled();
    }
    const Entity *e = FindEntity(entityId);
    if (!e)
        return ControlReply::Stalled();
    const Bytes &d = e->bytes;
    switch (e->subtype)
    {
    case 0x0A: { // clock source
        uint8_t controls = d.size() > 5 ? d[5] : 0;
        if (cs == 1)
        {
            if (!(controls & (isSet ? 2 : 1)) && !(controls & 3))
                return ControlReply::Stalled();
            auto &ranges = clockRanges_[entityId];
            if (range)
            {
                Bytes b;
                Put16(b, (uint32_t)ranges.size());
                for (auto &r : ranges)
                {
                    Put32(b, r[0]);
                    Put32(b, r[1]);
                    Put32(b, r[2]);
                }
                return ControlReply::Ok(b);
            }
            if (isSet)
            {
                if ((controls & 3) != 3 || !out || setup.wLength < 4)
                    return ControlReply::Stalled();
                uint32_t rate = (uint32_t)(out[0] | out[1] << 8 | out[2] << 16 | (uint32_t)out[3] << 24);
                bool ok = false;
                for (auto &r : ranges)
                    ok = ok || (rate >= r[0] && rate <= r[1] && (r[2] == 0 ? rate == r[0] || rate == r[1]
                                                                            : (rate - r[0]) % r[2] == 0));
                if (!ok)
                    return ControlReply::Stalled();
                clockRate_[entityId] = rate;
                ++clockEpoch_;
                return ControlReply::Ok();
            }
            Bytes b;
            Put32(b, clockRate_[entityId]);
            ++clockEpoch_; // a clock not asked before is one from now on
            return ControlReply::Ok(b);
        }
        if (cs == 2 && !isSet && !range)
            return ControlReply::Ok({(uint8_t)(clockValid_.count(entityId) && clockValid_[entityId] ? 1 : 0)});
        return ControlReply::Stalled();
    }
    case 0x0B: // clock selector
    case 0x05: { // selector unit
        uint8_t pins = d.size() > 4 ? d[4] : 0;
        if (cs != 1 || range)
            return ControlReply::Stalled();
        if (isSet && out && setup.wLength >= 1 && (out[0] < 1 || out[0] > pins))
            return ControlReply::Stalled();
        if (!isSet && !cur_.count({entityId, 1, 0}))
            return ControlReply::Ok({1});
        return *EntityValue(setup, out, entityId, 1, 0, 1, isSet, 0);
    }
    case 0x02: // input terminal
    case 0x03: { // output terminal
        // Connector control: all channels connected unless a test says otherwise.
        size_t at = e->subtype == 0x02 ? 14 : 9;
        bool readable = d.size() > at && (d[at] & 0x04);
        if (cs == 2 && !isSet && !range && readable && !cur_.count({entityId, cs, cn}))
        {
            uint8_t channels = e->subtype == 0x02 && d.size() > 8 ? d[8] : 2;
            Bytes b{channels};
            Put32(b, channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1);
            b.push_back(0);
            return ControlReply::Ok(b);
        }
        if (!isSet && !cur_.count({entityId, cs, cn}))
            return ControlReply::Stalled();
        if (range)
            return ControlReply::Stalled();
        return *EntityValue(setup, out, entityId, cs, cn, setup.wLength, isSet, 0);
    }
    case 0x06: { // feature unit
        if (cs > 16)
        {
            // Vendor selectors beyond the standard ones: not described by
            // bmaControls; answered from state.
            if (!range)
                return *EntityValue(setup, out, entityId, cs, cn, setup.wLength, isSet, 0);
            // Only the software volume (130) has a range without a test's.
            auto it = ranges_.find({entityId, cs, cn});
            if (it == ranges_.end() && cs != 130)
                return ControlReply::Stalled();
            Range r = it != ranges_.end() ? it->second : DefaultRange(entityId, cs);
            size_t width = setup.wLength >= 8 ? 2 : 1;
            Bytes b;
            Put16(b, 1);
            for (int32_t v : {r.min, r.max, r.res})
            {
                Bytes x = Encode(v, width);
                b.insert(b.end(), x.begin(), x.end());
            }
            return ControlReply::Ok(b);
        }
        if (!FeatureHas(*e, cs, cn, isSet))
            return ControlReply::Stalled();
        size_t width = FeatureWidth(2, cs);
        if (!range)
            return *EntityValue(setup, out, entityId, cs, cn, width, isSet, 0);
        if (!IsLevel(cs))
            return ControlReply::Stalled();
        auto it = ranges_.find({entityId, cs, cn});
        Range r = it != ranges_.end() ? it->second : DefaultRange(entityId, cs);
        Bytes b;
        Put16(b, 1);
        for (int32_t v : {r.min, r.max, r.res})
        {
            Bytes x = Encode(v, width);
            b.insert(b.end(), x.begin(), x.end());
        }
        return ControlReply::Ok(b);
    }
    default:
        if (!isSet && !cur_.count({entityId, cs, cn}))
            return ControlReply::Stalled();
        if (range)
            return ControlReply::Stalled();
        return *EntityValue(setup, out, entityId, cs, cn, setup.wLength, isSet, 0);
    }
}

ControlReply VirtualDevice::Vendor(const Setup &setup, const uint8_t *out)
{
    if (vendorHook_)
        if (auto r = vendorHook_(setup, out))
            return *r;
    return RegisterAnswer(setup, out);
}

void VirtualDevice::ChainVendorHook(ChainedHook hook)
{
    Hook behind = std::move(vendorHook_);
    vendorHook_ = [this, hook = std::move(hook), behind = std::move(behind)](
                      const Setup &setup, const uint8_t *out) -> std::optional<ControlReply> {
        return hook(setup, out, [&]() -> ControlReply {
            if (behind)
                if (auto r = behind(setup, out))
                    return *r;
            return RegisterAnswer(setup, out);
        });
    };
}

ControlReply VirtualDevice::RegisterAnswer(const Setup &setup, const uint8_t *out)
{
    uint32_t key = RegisterKey(setup.wValue, setup.wIndex);
    if (setup.bmRequestType & 0x80)
    {
        auto it = registers_.find(key);
        if (it == registers_.end())
            return ControlReply::Stalled();
        return ControlReply::Ok(it->second);
    }
    registers_[key] = out ? Bytes(out, out + setup.wLength) : Bytes();
    return ControlReply::Ok();
}

// ---------------------------------------------------------------------------
// Selections
// ---------------------------------------------------------------------------
ControlReply VirtualDevice::SelectionTiming(const Setup &setup)
{
    ControlReply r;
    for (auto &rule : rules_)
    {
        if (rule.bmRequestType != setup.bmRequestType || rule.bRequest != setup.bRequest ||
            (rule.wValue && *rule.wValue != setup.wValue) || (rule.wIndex && *rule.wIndex != setup.wIndex) ||
            !IsTiming(rule.action) || rule.times == 0 || rule.skip-- > 0)
            continue;
        if (rule.times > 0)
            --rule.times;
        if (rule.action == RequestRule::Action::Delay)
        {
            r.extraFrames = rule.frames;
            return r; // SetConfiguration or SetInterface makes it and logs it
        }
        r.kind = rule.action == RequestRule::Action::NoAnswer ? ControlReply::Kind::NoAnswer
                                                              : ControlReply::Kind::Disconnect;
        log_.push_back({standin::Now(), setup, {}, {}, r.kind});
        return r;
    }
    return r;
}

USBD_STATUS VirtualDevice::SetConfiguration(uint8_t value)
{
    Setup s;
    s.bmRequestType = 0x00;
    s.bRequest = USB_REQUEST_SET_CONFIGURATION;
    s.wValue = value;
    ControlReply r;
    for (auto &rule : rules_)
        if (rule.bmRequestType == 0x00 && rule.bRequest == USB_REQUEST_SET_CONFIGURATION && !IsTiming(rule.action) &&
            rule.times != 0 && rule.skip-- <= 0)
        {
            if (rule.times > 0)
                --rule.times;
            r.kind = rule.action == RequestRule::Action::Error ? ControlReply::Kind::Error : ControlReply::Kind::Stall;
            r.status = rule.status;
            break;
        }
    const Bytes &c = def_.descriptors.configuration;
    if (r.kind == ControlReply::Kind::Data && value != 0 && (c.size() < 9 || c[5] != value))
        r.kind = ControlReply::Kind::Stall;
    log_.push_back({standin::Now(), s, {}, {}, r.kind});
    if (r.kind == ControlReply::Kind::Stall)
        return USBD_STATUS_STALL_PID;
    if (r.kind == ControlReply::Kind::Error)
        return r.status;
    configuration_ = value;
    currentAlt_.clear();
    // A configuration change clears the halt of every endpoint (USB 2.0, 9.4.5).
    for (auto &[address, fault] : faults_)
        fault.stalled = false;
    for (auto &[n, s2] : streams_)
        s2.alt = nullptr;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS VirtualDevice::SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting)
{
    Setup s;
    s.bmRequestType = 0x01;
    s.bRequest = USB_REQUEST_SET_INTERFACE;
    s.wValue = alternateSetting;
    s.wIndex = interfaceNumber;
    ControlReply r;
    for (auto &rule : rules_)
        if (rule.bmRequestType == 0x01 && rule.bRequest == USB_REQUEST_SET_INTERFACE &&
            (!rule.wValue || *rule.wValue == alternateSetting) && (!rule.wIndex || *rule.wIndex == interfaceNumber) &&
            !IsTiming(rule.action) && rule.times != 0 && rule.skip-- <= 0)
        {
            if (rule.times > 0)
                --rule.times;
            r.kind = rule.action == RequestRule::Action::Error ? ControlReply::Kind::Error : ControlReply::Kind::Stall;
            r.status = rule.status;
            break;
        }
    const AltInfo *alt = FindAlt(interfaceNumber, alternateSetting);
    if (r.kind == ControlReply::Kind::Data && (!alt || configuration_ == 0))
        r.kind = ControlReply::Kind::Stall;
    log_.push_back({standin::Now(), s, {}, {}, r.kind});
    if (r.kind == ControlReply::Kind::Stall)
        return USBD_STATUS_STALL_PID;
    if (r.kind == ControlReply::Kind::Error)
        return r.status;
    currentAlt_[interfaceNumber] = alternateSetting;
    // Selecting a setting clears the halt of the interface's endpoints (USB 2.0, 9.4.5).
    for (const AltInfo &a : alts_)
        if (a.interfaceNumber == interfaceNumber)
            for (const EndpointInfo &e : a.endpoints)
                if (auto f = faults_.find(e.address); f != faults_.end())
                    f->second.stalled = false;
    Stream &st = streams_[interfaceNumber];
    st.interfaceNumber = interfaceNumber;
    st.alt = nullptr;
    st.dataEp = st.feedbackEp = 0;
    // The data endpoint is the first isochronous one that is neither an
    // explicit-feedback endpoint nor another's synch endpoint.
    std::vector<uint8_t> synch;
    for (auto &e : alt->endpoints)
        if (e.synchAddress)
            synch.push_back(e.synchAddress);
    for (auto &e : alt->endpoints)
    {
        if ((e.attributes & 3) != 1)
            continue;
        bool feedback = ((e.attributes >> 4) & 3) == 1 ||
                        std::find(synch.begin(), synch.end(), e.address) != synch.end();
        if (feedback && !st.feedbackEp)
            st.feedbackEp = e.address;
        else if (!feedback && !st.dataEp)
            st.dataEp = e.address;
    }
    if (st.dataEp)
    {
        st.alt = alt;
        st.in = (st.dataEp & 0x80) != 0;
        st.stats = StreamStats();
        st.stats.rate = StreamRate(st);
        st.fifoLowSeen = false;
        st.last = 0;
        st.acc = 0;
        st.sampleIndex = 0;
        st.loopbackPos = 0;
        st.loopCursor = -1;
        if (!st.in)
        {
            // A new OUT setting: what the timed loopback kept is of another layout.
            loopBase_ += loopAlign_ ? loopFrames_.size() / loopAlign_ : 0;
            loopFrames_.clear();
            loopPackets_.clear();
            loopAlign_ = 0;
        }
    }
    return USBD_STATUS_SUCCESS;
}

// The clock source behind a clock entity: a selector's current input, a
// multiplier's source; 0 when the chain ends elsewhere.
uint8_t VirtualDevice::ClockSourceOf(uint8_t entity, int depth) const
{
    const Entity *e = FindEntity(entity);
    if (!e || depth > 8)
        return 0;
    const Bytes &d = e->bytes;
    switch (e->subtype)
    {
    case 0x0A:
        return clockRate_.count(entity) ? entity : 0;
    case 0x0B: { // selector: bNrInPins at 4, baCSourceID from 5
        auto it = cur_.find({entity, 1, 0});
        uint8_t position = it != cur_.end() && !it->second.empty() ? it->second[0] : 1;
        uint8_t pins = d.size() > 4 ? d[4] : 0;
        if (position < 1 || position > pins || d.size() <= (size_t)4 + position)
            return 0;
        return ClockSourceOf(d[4 + position], depth + 1);
    }
    case 0x0C: // multiplier: bCSourceID at 4
        return d.size() > 4 ? ClockSourceOf(d[4], depth + 1) : 0;
    default:
        return 0;
    }
}

uint8_t VirtualDevice::ClockFor(const AltInfo &alt) const
{
    if (alt.clockEpoch == clockEpoch_)
        return alt.clock;
    uint8_t clock = clockRate_.empty() ? 0 : clockRate_.begin()->first;
    if (const Entity *t = FindEntity(alt.terminalLink))
    {
        size_t at = t->subtype == 0x02 ? 7 : 8;
        if (t->bytes.size() > at)
            if (uint8_t id = ClockSourceOf(t->bytes[at]))
                clock = id;
    }
    alt.clockEpoch = clockEpoch_;
    alt.clock = clock;
    return clock;
}

uint8_t VirtualDevice::StreamDomain(const Stream &s) const
{
    if (uac_ == 2 && s.alt)
        return ClockFor(*s.alt);
    return s.interfaceNumber;
}

uint8_t VirtualDevice::ClockDomain(uint8_t interfaceNumber) const
{
    if (uac_ != 2)
        return interfaceNumber;
    const AltInfo *alt = FindAlt(interfaceNumber, AltSetting(interfaceNumber));
    if (!alt || !alt->terminalLink)
        for (auto &a : alts_)
            if (a.interfaceNumber == interfaceNumber && a.terminalLink)
            {
                alt = &a;
                break;
            }
    return alt ? ClockFor(*alt) : 0;
}

uint32_t VirtualDevice::StreamRate(const Stream &s) const
{
    if (!s.alt)
        return 0;
    if (uac_ == 2)
        return ClockRate(ClockFor(*s.alt));
    auto it = endpointRate_.find(s.dataEp);
    if (it != endpointRate_.end())
        return it->second;
    return s.alt->rates.empty() ? 0 : s.alt->rates.front();
}

VirtualDevice::Stream *VirtualDevice::StreamFor(uint8_t endpoint, bool activeOnly)
{
    for (auto &[n, s] : streams_)
        if ((s.alt || !activeOnly) && (s.dataEp == endpoint || s.feedbackEp == endpoint))
            return &s;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Interrupt and bulk endpoints
// ---------------------------------------------------------------------------
void VirtualDevice::PushInterrupt(Bytes message, uint8_t endpoint)
{
    if (endpoint == 0)
        endpoint = interruptEp_;
    inQueue_[endpoint].push_back(std::move(message));
    if (suspended_)
        SignalWake(); // the message waits for the resume
    else if (port_)
        port_->DataReady(endpoint);
}

void VirtualDevice::PushStatusUac1(uint8_t statusType, uint8_t originator)
{
    PushInterrupt({statusType, originator});
}

void VirtualDevice::PushInterruptUac2(uint8_t info, uint8_t attribute, uint16_t wValue, uint16_t wIndex)
{
    Bytes b{info, attribute};
    Put16(b, wValue);
    Put16(b, wIndex);
    PushInterrupt(b);
}

void VirtualDevice::ChangeControl(uint8_t entity, uint8_t selector, uint8_t channel, Bytes value)
{
    SetCur(entity, selector, channel, std::move(value));
    if (uac_ == 2)
        PushInterruptUac2(0x00, uac::CUR, (uint16_t)(selector << 8 | channel), (uint16_t)(entity << 8 | acInterface_));
    else
        PushStatusUac1(0x80, entity);
}

std::optional<std::vector<uint8_t>> VirtualDevice::TakeInData(uint8_t endpoint)
{
    auto it = inQueue_.find(endpoint);
    if (it == inQueue_.end() || it->second.empty())
        return std::nullopt;
    Bytes b = std::move(it->second.front());
    it->second.erase(it->second.begin());
    return b;
}

USBD_STATUS VirtualDevice::BulkOut(uint8_t, const uint8_t *, uint32_t)
{
    return USBD_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Isochronous endpoints
// ---------------------------------------------------------------------------
void VirtualDevice::FailPackets(uint8_t endpoint, USBD_STATUS status, int count, int after)
{
    auto &f = faults_[endpoint];
    f.status = status;
    f.count = count;
    f.after = after;
}

void VirtualDevice::FailPacketsBefore(uint8_t endpoint, USBD_STATUS status, ULONGLONG time)
{
    auto &f = faults_[endpoint];
    f.beforeStatus = status;
    f.before = time;
}

void VirtualDevice::StallEndpoint(uint8_t endpoint)
{
    faults_[endpoint].stalled = true;
}

void VirtualDevice::AdjustInPackets(uint8_t endpoint, int32_t bytes)
{
    faults_[endpoint].adjust = bytes;
}

void VirtualDevice::DisconnectAt(ULONGLONG time)
{
    if (port_)
        port_->UnplugAt(time);
}

void VirtualDevice::ClearHalt(uint8_t endpoint)
{
    faults_[endpoint].stalled = false;
}

std::optional<IsoResult> VirtualDevice::PacketFault(uint8_t endpoint, ULONGLONG time)
{
    auto it = faults_.find(endpoint);
    if (it == faults_.end())
        return std::nullopt;
    EndpointFault &f = it->second;
    if (f.stalled)
        return IsoResult{USBD_STATUS_STALL_PID, 0};
    if (time < f.before)
        return IsoResult{f.beforeStatus, 0};
    if (f.count > 0)
    {
        if (f.after > 0)
        {
            --f.after;
            return std::nullopt;
        }
        --f.count;
        return IsoResult{f.status, 0};
    }
    return std::nullopt;
}

double VirtualDevice::Jitter()
{
    if (jitterPpm_ == 0)
        return 0;
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return ((double)rng_ / 4294967295.0 * 2 - 1) * jitterPpm_ * 1e-6;
}

void VirtualDevice::Drain(Stream &s, ULONGLONG time)
{
    if (!s.stats.playing || time <= s.last)
        return;
    double seconds = (double)(time - s.last) / (double)standin::kSecond;
    s.last = time;
    s.stats.fifoFrames -= DeviceRate(s.stats.rate, StreamDomain(s)) * (1 + Jitter()) * seconds;
    if (s.stats.fifoFrames < 0)
    {
        // Ran dry: the device plays silence until the FIFO fills again.
        ++s.stats.underruns;
        s.stats.fifoFrames = 0;
        s.stats.playing = false;
    }
    NoteFifoLow(s);
}

double VirtualDevice::FifoStart(const Stream &s) const
{
    return fifoStartSeconds_ > 0 ? fifoStartSeconds_ * s.stats.rate : fifoStart_;
}

void VirtualDevice::NoteFifoLow(Stream &s)
{
    s.stats.fifoMinFrames = s.fifoLowSeen ? std::min(s.stats.fifoMinFrames, s.stats.fifoFrames) : s.stats.fifoFrames;
    s.fifoLowSeen = true;
}

IsoResult VirtualDevice::IsoOut(uint8_t endpoint, ULONGLONG time, const uint8_t *data, uint32_t length)
{
    if (auto f = PacketFault(endpoint, time))
        return *f;
    Stream *s = StreamFor(endpoint);
    if (!s || s->dataEp != endpoint || s->in)
        return {USBD_STATUS_SUCCESS, length};
    Drain(*s, time);
    s->stats.rate = StreamRate(*s); // a rate set while streaming applies from here
    ++s->stats.packets;
    CheckOutPacket(*s, endpoint, length);
    if (recordOutPackets_)
        s->stats.outPacketBytes.push_back(length);
    // Frames are counted from the bytes, so that a partial frame is not lost
    // (its bytes run on into the next packet's).
    uint32_t align = s->alt->blockAlign ? s->alt->blockAlign : 1;
    s->outBytes += length;
    s->stats.receivedFrames = s->outBytes / align;
    s->stats.fifoFrames += (double)length / align;
    if (s->stats.fifoFrames > fifoCapacity_)
    {
        ++s->stats.overruns;
        s->stats.fifoFrames = fifoCapacity_;
    }
    if (!s->stats.playing && s->stats.fifoFrames >= FifoStart(*s) && s->stats.fifoFrames > 0)
    {
        // The least fill is counted from the start of play on.
        if (!s->fifoLowSeen)
            NoteFifoLow(*s);
        s->stats.playing = true;
        s->last = time;
    }
    s->stats.fifoMaxFrames = std::max(s->stats.fifoMaxFrames, s->stats.fifoFrames);
    if (captured_.size() < captureLimit_)
        captured_.insert(captured_.end(), data, data + std::min<size_t>(length, captureLimit_ - captured_.size()));
    if (inSource_ == InSource::TimedLoopback)
        KeepTimedLoopback(*s, time, data, length);
    if (inSource_ == InSource::Loopback)
    {
        loopback_.insert(loopback_.end(), data, data + length);
        // Keep the last 4 MB: a reader that falls further behind skips ahead.
        constexpr size_t kKeep = 1u << 22;
        if (loopback_.size() > 2 * kKeep)
        {
            size_t drop = loopback_.size() - kKeep;
            loopback_.erase(loopback_.begin(), loopback_.begin() + (long)drop);
            for (auto &[n, other] : streams_)
                other.loopbackPos = other.loopbackPos > drop ? other.loopbackPos - drop : 0;
        }
    }
    return {USBD_STATUS_SUCCESS, length};
}

void VirtualDevice::KeepTimedLoopback(const Stream &s, ULONGLONG time, const uint8_t *data, uint32_t length)
{
    uint32_t align = s.alt->blockAlign ? s.alt->blockAlign : 1;
    if (loopAlign_ != align)
    {
        loopBase_ += loopAlign_ ? loopFrames_.size() / loopAlign_ : 0;
        loopFrames_.clear();
        loopPackets_.clear();
        loopAlign_ = align;
        loopWidth_ = s.alt->bytesPerSample ? s.alt->bytesPerSample : 2;
    }
    loopPackets_.push_back({time, loopBase_ + loopFrames_.size() / align});
    loopFrames_.insert(loopFrames_.end(), data, data + length - length % align);
    // Keep about two seconds: a reader further behind than that reads silence.
    const size_t keepPackets = 2000;
    if (loopPackets_.size() > 2 * keepPackets)
    {
        uint64_t first = loopPackets_[loopPackets_.size() - keepPackets].second;
        loopFrames_.erase(loopFrames_.begin(), loopFrames_.begin() + (long)((first - loopBase_) * align));
        loopBase_ = first;
        loopPackets_.erase(loopPackets_.begin(), loopPackets_.end() - (long)keepPackets);
    }
}

void VirtualDevice::FillTimedLoopback(Stream &s, uint8_t *buffer, uint32_t frames)
{
    uint32_t width = s.alt->bytesPerSample ? s.alt->bytesPerSample : 2;
    uint32_t channels = s.alt->channels ? s.alt->channels : 1;
    memset(buffer, 0, (size_t)frames * width * channels);
    if (s.loopCursor < 0)
    {
        ULONGLONG delay = (ULONGLONG)loopDelay_ * standin::kMs;
        if (s.now < delay)
            return;
        for (auto &p : loopPackets_)
            if (p.first == s.now - delay)
                s.loopCursor = (int64_t)p.second;
        if (s.loopCursor < 0)
            return;
    }
    uint32_t outChannels = loopAlign_ && loopWidth_ ? loopAlign_ / loopWidth_ : 0;
    uint32_t copy = std::min(width, loopWidth_);
    for (uint32_t f = 0; f < frames; ++f, ++s.loopCursor)
    {
        uint64_t at = (uint64_t)s.loopCursor;
        if (at < loopBase_ || (at - loopBase_ + 1) * loopAlign_ > loopFrames_.size())
            continue;
        const uint8_t *src = loopFrames_.data() + (at - loopBase_) * loopAlign_;
        uint8_t *dst = buffer + (size_t)f * width * channels;
        for (uint32_t c = 0; c < channels && c < outChannels; ++c)
            memcpy(dst + c * width + (width - copy), src + c * loopWidth_ + (loopWidth_ - copy), copy);
    }
}

void VirtualDevice::CheckOutPacket(Stream &s, uint8_t endpoint, uint32_t length)
{
    uint32_t align = s.alt->blockAlign;
    if (!align)
        return;
    bool whole = length % align == 0;
    for (uint32_t frame : s.alt->frames)
        whole = whole || (frame && length % frame == 0);
    if (!whole)
    {
        ++s.stats.partialPackets;
        standin::verifier::Fail(standin::verifier::Fault::IsoPacketSize,
                                Format("OUT packet of %u bytes on endpoint 0x%02X is not a whole "
                                       "number of %u-byte audio frames",
                                       length, endpoint, align));
    }
    if (!checkPacketSizes_ || !s.stats.rate)
        return;
    const EndpointInfo *ep = nullptr;
    for (auto &e : s.alt->endpoints)
        if (e.address == endpoint)
            ep = &e;
    uint8_t b = ep && ep->interval ? std::min<uint8_t>(ep->interval, 16) : 1;
    double period = (def_.speed == Speed::High ? 125e-6 : 1e-3) * (double)(1u << (b - 1));
    double nominal = s.stats.rate * period;
    double frames = (double)length / align;
    if (std::fabs(frames - nominal) > 1.0 + 1e-9)
    {
        ++s.stats.offRatePackets;
        standin::verifier::Fail(standin::verifier::Fault::IsoPacketSize,
                                Format("OUT packet of %.2f frames on endpoint 0x%02X is more than "
                                       "one frame from the nominal %.4f (%u Hz)",
                                       frames, endpoint, nominal, s.stats.rate));
    }
}

Bytes VirtualDevice::FeedbackBytes(Stream &s)
{
    bool high = def_.speed == Speed::High;
    double rate = DeviceRate(s.stats.rate, StreamDomain(s)) * (1 + Jitter());
    if (feedbackMode_ == FeedbackMode::Servo)
    {
        // Nudge toward a half-full FIFO: one frame per second per frame of error.
        double target = fifoCapacity_ < 1e8 ? fifoCapacity_ / 2 : FifoStart(s);
        rate += (target - s.stats.fifoFrames);
    }
    uint32_t fs = (uint32_t)std::llround(rate / 1000.0 * 16384.0);  // 10.14 per 1 ms frame
    uint32_t hs = (uint32_t)std::llround(rate / 8000.0 * 65536.0);  // 16.16 per 125 us microframe
    Bytes b;
    switch (feedbackMode_)
    {
    case FeedbackMode::Empty:
        return b;
    case FeedbackMode::Fixed:
        high ? Put32(b, fixedFeedback_) : Put24(b, fixedFeedback_);
        break;
    case FeedbackMode::WrongSize:
        high ? Put24(b, fs) : Put32(b, fs << 2);
        break;
    default:
        high ? Put32(b, hs) : Put24(b, fs);
        break;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < b.size() && i < 4; ++i)
        v |= (uint32_t)b[i] << (8 * i);
    if (recordFeedback_)
        s.stats.feedback.push_back(v);
    if (!b.empty())
    {
        // Read back as the host would at this speed: 16.16 per microframe
        // (4 bytes) or 10.14 per frame (3 bytes, or 4 shifted by 2).
        double hz = b.size() == 4 ? (high ? v / 65536.0 * 8000.0 : (v >> 2) / 16384.0 * 1000.0)
                                  : v / 16384.0 * 1000.0;
        if (!s.stats.feedbackReports++)
            s.stats.feedbackMinHz = s.stats.feedbackMaxHz = hz;
        s.stats.feedbackMinHz = std::min(s.stats.feedbackMinHz, hz);
        s.stats.feedbackMaxHz = std::max(s.stats.feedbackMaxHz, hz);
    }
    return b;
}

void VirtualDevice::FillIn(Stream &s, uint8_t *buffer, uint32_t frames)
{
    uint32_t width = s.alt->bytesPerSample ? s.alt->bytesPerSample : 2;
    uint32_t channels = s.alt->channels ? s.alt->channels : 1;
    size_t bytes = (size_t)frames * width * channels;
    // A converter of fewer bits than the slot sends its samples in the high
    // bits and zeros below them (24 bits in a 4-byte slot: a zero low byte).
    uint32_t resolution = s.alt->bitResolution;
    if (resolution == 0 || resolution > 8 * width)
        resolution = 8 * width;
    uint32_t shift = 8 * width - resolution;
    switch (inSource_)
    {
    case InSource::Silence:
        memset(buffer, 0, bytes);
        break;
    case InSource::Tone:
    case InSource::Ramp:
        for (uint32_t f = 0; f < frames; ++f, ++s.sampleIndex)
        {
            int64_t v;
            if (inSource_ == InSource::Ramp)
                v = (int64_t)s.sampleIndex;
            else
            {
                double full = std::ldexp(1.0, (int)(resolution - 1)) - 1;
                double rate = s.stats.rate ? s.stats.rate : 48000;
                v = std::llround(toneAmplitude_ * full * std::sin(2 * M_PI * toneHz_ * (double)s.sampleIndex / rate));
            }
            v = (int64_t)((uint64_t)v << shift);
            for (uint32_t c = 0; c < channels; ++c)
                for (uint32_t k = 0; k < width; ++k)
                    *buffer++ = (uint8_t)(v >> (8 * k));
        }
        return;
    case InSource::TimedLoopback:
        FillTimedLoopback(s, buffer, frames);
        break;
    case InSource::Loopback:
    case InSource::Samples: {
        const Bytes &src = inSource_ == InSource::Loopback ? loopback_ : inSamples_;
        for (size_t i = 0; i < bytes; ++i)
        {
            if (inSource_ == InSource::Samples && !src.empty() && s.loopbackPos >= src.size())
                s.loopbackPos = 0;
            buffer[i] = s.loopbackPos < src.size() ? src[s.loopbackPos++] : 0;
        }
        // Samples the device makes itself carry only its converter's bits;
        // what it loops back goes out as it came in.
        if (inSource_ == InSource::Samples && shift)
            for (size_t i = 0; i + width <= bytes; i += width)
                for (uint32_t k = 0; k < width && 8 * k < shift; ++k)
                    buffer[i + k] = 8 * (k + 1) <= shift ? 0 : (uint8_t)(buffer[i + k] & (0xFF << (shift - 8 * k)));
        break;
    }
    }
    s.sampleIndex += frames;
}

IsoResult VirtualDevice::IsoIn(uint8_t endpoint, ULONGLONG time, uint8_t *buffer, uint32_t room)
{
    if (auto f = PacketFault(endpoint, time))
        return *f;
    Stream *s = StreamFor(endpoint);
    if (!s)
        return {USBD_STATUS_SUCCESS, 0};
    if (s->feedbackEp == endpoint)
    {
        Drain(*s, time);
        s->stats.rate = StreamRate(*s);
        Bytes b = FeedbackBytes(*s);
        if (!b.empty())
            memcpy(buffer, b.data(), std::min<size_t>(b.size(), room));
        return {USBD_STATUS_SUCCESS, (uint32_t)b.size()};
    }
    if (!s->in)
        return {USBD_STATUS_SUCCESS, 0};
    const EndpointInfo *ep = nullptr;
    for (auto &e : s->alt->endpoints)
        if (e.address == endpoint)
            ep = &e;
    s->stats.rate = StreamRate(*s);
    uint8_t b = ep && ep->interval ? std::min<uint8_t>(ep->interval, 16) : 1;
    double period = (def_.speed == Speed::High ? 125e-6 : 1e-3) * (double)(1u << (b - 1));
    s->acc += DeviceRate(s->stats.rate, StreamDomain(*s)) * (1 + Jitter()) * period;
    uint32_t frames = (uint32_t)s->acc;
    s->acc -= frames;
    uint32_t align = s->alt->blockAlign ? s->alt->blockAlign : 1;
    int32_t adjust = faults_.count(endpoint) ? faults_[endpoint].adjust : 0;
    uint32_t length = (uint32_t)std::max<int64_t>(0, (int64_t)frames * align + adjust);
    // The bytes sent: whole frames of audio, then zeros for what is over.
    uint32_t fit = std::min<uint32_t>(std::min(frames, length / align), room / align);
    s->now = time;
    FillIn(*s, buffer, fit);
    if (fit * align < std::min(length, room))
        memset(buffer + fit * align, 0, std::min(length, room) - fit * align);
    ++s->stats.packets;
    s->stats.sentFrames += frames;
    return {USBD_STATUS_SUCCESS, length};
}

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------
VirtualDevice::ControlState VirtualDevice::SaveControls() const
{
    return {registers_, cur_, clockRate_, endpointRate_};
}

void VirtualDevice::RestoreControls(const ControlState &state)
{
    registers_ = state.registers;
    cur_ = state.cur;
    clockRate_ = state.clockRate;
    ++clockEpoch_;
    endpointRate_ = state.endpointRate;
}

void VirtualDevice::Attach(standin::usb::Port *port)
{
    port_ = port;
    if (port)
        powerOn_ = SaveControls(); // what a power cycle brings back
}

void VirtualDevice::Suspend(DEVICE_POWER_STATE state, bool remoteWake)
{
    suspended_ = true;
    power_ = state;
    remoteWake_ = remoteWake;
    // A suspended device plays nothing; its FIFO empties.
    for (auto &[n, st] : streams_)
    {
        st.stats.playing = false;
        st.stats.fifoFrames = 0;
    }
    if (state == PowerDeviceD3 && loseInD3_)
        RestoreControls(powerOn_);
}

void VirtualDevice::Resume()
{
    suspended_ = false;
    power_ = PowerDeviceD0;
    remoteWake_ = false;
}

bool VirtualDevice::SignalWake()
{
    return suspended_ && remoteWake_ && port_ && port_->RemoteWake();
}

std::string Describe(const RequestLogEntry &e)
{
    char head[32];
    snprintf(head, sizeof head, "%02X %02X %04X %04X %04X", e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue,
             e.setup.wIndex, e.setup.wLength);
    std::string line = head;
    auto bytes = [&](const char *mark, const Bytes &b) {
        line += mark;
        for (uint8_t x : b)
        {
            char h[4];
            snprintf(h, sizeof h, " %02X", x);
            line += h;
        }
    };
    switch (e.result)
    {
    case ControlReply::Kind::Stall:
        return line + " STALL";
    case ControlReply::Kind::NoAnswer:
        return line + " NO ANSWER";
    case ControlReply::Kind::Disconnect:
        return line + " DISCONNECT";
    case ControlReply::Kind::Error:
        return line + " ERROR";
    case ControlReply::Kind::Data:
        break;
    }
    if (e.setup.bmRequestType & 0x80)
        bytes(" <", e.in);
    else if (!e.out.empty())
        bytes(" >", e.out);
    return line;
}

std::vector<std::string> VirtualDevice::LogLines() const
{
    std::vector<std::string> lines;
    for (auto &e : log_)
        lines.push_back(Describe(e));
    return lines;
}

std::vector<VirtualDevice::StreamReport> VirtualDevice::StreamReports() const
{
    std::vector<StreamReport> out;
    for (auto &[n, s] : streams_)
        if (s.stats.packets)
            out.push_back({n, s.in, s.stats});
    return out;
}

StreamStats VirtualDevice::Stats(uint8_t endpoint, std::optional<ULONGLONG> time)
{
    Stream *s = StreamFor(endpoint, false);
    if (!s)
        return {};
    if (time && s->alt)
        Drain(*s, *time);
    return s->stats;
}

} // namespace testbed
