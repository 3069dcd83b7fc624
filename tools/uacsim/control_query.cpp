// Reading and setting the topology filter's controls through KS requests.
#include "control_query.h"

#include "control/Family7241.h"
#include "control/TopologyMiniport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace uacsim
{
namespace
{
template <class T> T At(const std::vector<uint8_t> &bytes, size_t offset)
{
    T v{};
    if (offset + sizeof v <= bytes.size())
        memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// The node's name (its Name GUID, or its type when it has none).
GUID NodeName(PFILE_OBJECT filter, ULONG node)
{
    KSP_NODE request{{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, KSPROPERTY_TYPE_GET}, node, 0};
    GUID name{};
    host::AudioStack::Property(filter, &request, sizeof request, &name, sizeof name);
    return name;
}

host::KsResult NodeGet(PFILE_OBJECT filter, const ControlNode &n, LONG channel, void *value, ULONG bytes,
                       ULONG verb = KSPROPERTY_TYPE_GET)
{
    return host::AudioStack::NodeProperty(filter, n.set, n.id, n.node, channel, verb, value, bytes);
}

// Channels and the first channel's range, from a full basic-support answer.
void ReadBasicSupport(PFILE_OBJECT filter, ControlNode *n)
{
    std::vector<uint8_t> answer(40 + 16 + 16 * 64);
    host::KsResult r = NodeGet(filter, *n, 0, answer.data(), (ULONG)answer.size(), KSPROPERTY_TYPE_BASICSUPPORT);
    if (!NT_SUCCESS(r.status) || r.information < 40)
        return;
    answer.resize(r.information);
    auto d = At<KSPROPERTY_DESCRIPTION>(answer, 0);
    if (d.MembersListCount < 1 || answer.size() < 56)
        return;
    auto h = At<KSPROPERTY_MEMBERSHEADER>(answer, 40);
    if (h.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES && h.MembersSize == sizeof(KSPROPERTY_STEPPING_LONG))
    {
        n->channels = h.MembersCount;
        auto s = At<KSPROPERTY_STEPPING_LONG>(answer, 56);
        n->hasRange = h.MembersCount > 0;
        n->step = (LONG)s.SteppingDelta;
        n->minimum = s.Bounds.SignedMinimum;
        n->maximum = s.Bounds.SignedMaximum;
    }
    else if (h.MembersFlags == KSPROPERTY_MEMBER_VALUES && h.MembersSize == 36 && answer.size() >= 56 + 36)
    {
        // One value member: {size, function, range bytes, maximum, minimum, step}.
        n->hasRange = true;
        n->maximum = At<LONG>(answer, 56 + 24);
        n->minimum = At<LONG>(answer, 56 + 28);
        n->step = At<LONG>(answer, 56 + 32);
    }
}

void Classify(PFILE_OBJECT filter, ControlNode *n)
{
    auto use = [&](const char *typeName, const char *function, const char *setting, ControlKind kind, const GUID &set,
                   ULONG id, bool perChannel) {
        n->typeName = typeName;
        n->function = function;
        n->setting = setting;
        n->kind = kind;
        n->set = set;
        n->id = id;
        n->perChannel = perChannel;
    };
    const GUID &t = n->type;
    const GUID &name = n->name;
    if (t == KSNODETYPE_VOLUME)
        use("volume", "volume", "level", ControlKind::Level, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, true);
    else if (t == KSNODETYPE_TONE)
    {
        if (name == KSAUDFNAME_BASS)
            use("tone", "bass", "level", ControlKind::Level, KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, true);
        else if (name == KSAUDFNAME_MIDRANGE)
            use("tone", "mid", "level", ControlKind::Level, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, true);
        else
            use("tone", "treble", "level", ControlKind::Level, KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, true);
    }
    else if (t == KSNODETYPE_MUTE)
        use("mute", "mute", "mute", ControlKind::Switch, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, true);
    else if (t == KSNODETYPE_AGC)
        use("agc", "agc", "agc", ControlKind::Switch, KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, true);
    else if (t == KSNODETYPE_LOUDNESS)
        use("loudness", "loudness", "loudness", ControlKind::Switch, KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS,
            true);
    else if (t == KSNODETYPE_MUX)
        use("mux", "source", "source", ControlKind::Source, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, false);
    else if (t == KSNODETYPE_SUM)
        use("sum", "sum", "", ControlKind::None, GUID{}, 0, false);
    else if (t == KSNODETYPE_DEV_SPECIFIC)
    {
        // The node function tells a private node apart from a placeholder.
        GUID function{};
        host::KsResult r = host::AudioStack::NodeProperty(filter, PROPSETID_NodeFunction, NODEFUNCTION_GUID, n->node, 0,
                                                          KSPROPERTY_TYPE_GET, &function, sizeof function);
        if (!NT_SUCCESS(r.status))
            function = GUID{};
        if (function == NODEFUNC_INPUT_GAIN_PAD)
            use("dev_specific", "gain_pad", "level", ControlKind::Level, KSPROPSETID_Audio,
                KSPROPERTY_AUDIO_DEV_SPECIFIC, true);
        else if (function == NODEFUNC_OUTPUT_SELECT)
            use("dev_specific", "output_select", "output", ControlKind::Output, PROPSETID_OutputSelect,
                OUTPUTSELECT_CURRENT, false);
        else if (function == NODEFUNC_VENDOR_SWITCH)
            use("dev_specific", "vendor_switch", "switch", ControlKind::Switch, KSPROPSETID_Audio,
                KSPROPERTY_AUDIO_DEV_SPECIFIC, false);
        else if (function == NODEFUNC_DEVICE_SWITCH)
            use("dev_specific", "device_switch", "switch", ControlKind::Switch, KSPROPSETID_Audio,
                KSPROPERTY_AUDIO_DEV_SPECIFIC, false);
        else if (function == PROPSETID_VendorNode)
            // The family-7241 effects are told apart by their names.
            use("dev_specific",
                name == NAME_7241_DELAY_NODE       ? "delay"
                : name == NAME_7241_HEADPHONE_NODE ? "headphone"
                                                   : "vendor",
                "state", ControlKind::State, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, false);
        else
            use("dev_specific", "device_specific", "", ControlKind::None, GUID{}, 0, false);
    }
    else
        use("unknown", "unknown", "", ControlKind::None, GUID{}, 0, false);
}
// A value-list request of a vendor node: the instance {first, count} (GET)
// or {first, count, values} (SET).
host::KsResult VendorValues(PFILE_OBJECT filter, ULONG node, ULONG verb, const std::vector<ULONG> &instance,
                            void *value, ULONG bytes)
{
    std::vector<uint8_t> request(sizeof(KSNODEPROPERTY) + 4 * instance.size());
    KSNODEPROPERTY p{{PROPSETID_VendorNode, VENDORNODE_VALUES, verb | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
    memcpy(request.data(), &p, sizeof p);
    memcpy(request.data() + sizeof p, instance.data(), 4 * instance.size());
    return host::AudioStack::Property(filter, request.data(), (ULONG)request.size(), value, bytes);
}

void ReadEffectValues(PFILE_OBJECT filter, ControlNode *n)
{
    n->hasEffectValues = false;
    if (n->function != "headphone")
        return;
    ULONG answer[4] = {};
    host::KsResult r = VendorValues(filter, n->node, KSPROPERTY_TYPE_GET, {0, 2}, answer, sizeof answer);
    if (!NT_SUCCESS(r.status) || r.information < 16 || answer[1] != 2)
        return;
    n->hasEffectValues = true;
    n->room = (LONG)answer[2];
    n->angle = (LONG)answer[3];
}
} // namespace

bool IsEffectValueSetting(const ControlNode &n, const std::string &setting)
{
    return n.function == "headphone" && (setting == "room" || setting == "angle");
}

NTSTATUS WriteEffectValue(PFILE_OBJECT filter, ControlNode *n, const std::string &setting, LONG value)
{
    if (!IsEffectValueSetting(*n, setting))
        return STATUS_INVALID_DEVICE_REQUEST;
    ULONG dummy = 0;
    host::KsResult r = VendorValues(filter, n->node, KSPROPERTY_TYPE_SET,
                                    {setting == "room" ? 0u : 1u, 1u, (ULONG)value}, &dummy, sizeof dummy);
    ReadEffectValues(filter, n);
    return r.status;
}

NTSTATUS ReadValues(PFILE_OBJECT filter, ControlNode *n)
{
    n->values.clear();
    n->status = STATUS_SUCCESS;
    switch (n->kind)
    {
    case ControlKind::None:
        return STATUS_SUCCESS;
    case ControlKind::Output: {
        ULONG current = 0;
        host::KsResult r = NodeGet(filter, *n, 0, &current, sizeof current);
        n->status = r.status;
        if (NT_SUCCESS(r.status))
            n->values.push_back((LONG)current);
        return r.status;
    }
    default:
        break;
    }
    ULONG channels = n->perChannel ? n->channels : 1;
    if (n->perChannel && channels == 0)
        channels = 8; // no count answered: read until a channel is refused
    for (ULONG ch = 0; ch < channels; ++ch)
    {
        ULONG value = 0;
        host::KsResult r = NodeGet(filter, *n, (LONG)ch, &value, sizeof value);
        if (!NT_SUCCESS(r.status))
        {
            if (ch == 0)
                n->status = r.status;
            break;
        }
        LONG v = (LONG)value;
        if (n->kind == ControlKind::Switch || n->kind == ControlKind::State)
            v = (LONG)(value & 0xFF);
        n->values.push_back(v);
    }
    if (n->perChannel && n->channels == 0)
        n->channels = (ULONG)n->values.size();
    ReadEffectValues(filter, n);
    return n->status;
}

std::vector<ControlNode> ReadControls(PFILE_OBJECT filter)
{
    std::vector<ControlNode> nodes;
    host::FilterTopology t = host::AudioStack::Enumerate(filter);
    for (ULONG i = 0; i < t.nodeTypes.size(); ++i)
    {
        ControlNode n;
        n.node = i;
        n.type = t.nodeTypes[i];
        n.name = NodeName(filter, i);
        Classify(filter, &n);
        if (n.kind == ControlKind::Level || n.kind == ControlKind::Switch)
            ReadBasicSupport(filter, &n);
        if (n.kind == ControlKind::Source)
        {
            // The inputs are the connections into the node.
            ULONG inputs = 0;
            for (auto &c : t.connections)
                if (c.ToNode == i)
                    ++inputs;
            n.hasRange = inputs > 0;
            n.minimum = 1;
            n.maximum = (LONG)inputs;
            n.step = 1;
        }
        if (n.kind == ControlKind::Output)
        {
            std::vector<ULONG> list(2 + 32);
            host::KsResult r =
                host::AudioStack::NodeProperty(filter, PROPSETID_OutputSelect, OUTPUTSELECT_TYPES, i, 0,
                                               KSPROPERTY_TYPE_GET, list.data(), (ULONG)(list.size() * sizeof(ULONG)));
            if (NT_SUCCESS(r.status) && r.information >= 8 && list[1] <= (r.information - 8) / 4)
                n.choices.assign(list.begin() + 2, list.begin() + 2 + list[1]);
        }
        if (n.kind == ControlKind::State || (n.kind == ControlKind::Switch && !n.perChannel))
            n.channels = 1;
        ReadValues(filter, &n);
        nodes.push_back(n);
    }
    return nodes;
}

NTSTATUS WriteControl(PFILE_OBJECT filter, const ControlNode &n, LONG channel, LONG value)
{
    ControlNode target = n;
    switch (n.kind)
    {
    case ControlKind::None:
        return STATUS_INVALID_DEVICE_REQUEST;
    case ControlKind::Output:
        // The output type is set through the device-specific property.
        target.set = KSPROPSETID_Audio;
        target.id = KSPROPERTY_AUDIO_DEV_SPECIFIC;
        break;
    default:
        break;
    }
    ULONG first = 0, last = 0;
    if (n.perChannel)
    {
        if (channel >= 0)
            first = last = (ULONG)channel;
        else if (n.channels)
            last = n.channels - 1;
    }
    for (ULONG ch = first; ch <= last; ++ch)
    {
        ULONG v = (ULONG)value;
        host::KsResult r = NodeGet(filter, target, (LONG)ch, &v, sizeof v, KSPROPERTY_TYPE_SET);
        if (!NT_SUCCESS(r.status))
            return r.status;
    }
    return STATUS_SUCCESS;
}

double LevelToDb(LONG level)
{
    return level / 65536.0;
}

LONG DbToLevel(double dB)
{
    // 16.16 levels reach +-32767 dB; the lowest value of all (-32768 dB) is
    // minus infinity (silence), which a number of decibels never means: the
    // decibels are clamped first, so that a very low value asks for the
    // lowest level there is and the driver answers with its range's minimum.
    constexpr double kLimitDb = 32767.0;
    if (std::isnan(dB))
        dB = 0;
    dB = std::clamp(dB, -kLimitDb, kLimitDb);
    return (LONG)std::nearbyint(dB * 65536.0);
}

namespace
{
// The text without blanks around it.
std::string Trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

std::string Lowered(std::string text)
{
    for (char &c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

// A whole number from `low` to `high`; false with the range in words.
bool ParseWhole(const std::string &text, long low, long high, LONG *value, std::string *why)
{
    *why = "give a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (high == low + 1)
        *why = "give " + std::to_string(low) + " or " + std::to_string(high);
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < low || v > high)
        return false;
    *value = (LONG)v;
    return true;
}

// On or off: "on", "off", "true", "false", 1 or 0, in any case.
bool ParseOnOff(const std::string &text, LONG *value, std::string *why)
{
    *why = "give on or off (1 or 0)";
    std::string t = Lowered(text);
    if (t == "on" || t == "1" || t == "true")
        *value = 1;
    else if (t == "off" || t == "0" || t == "false")
        *value = 0;
    else
        return false;
    return true;
}

std::string KindPrefix(ULONG kind)
{
    std::u16string prefix(reinterpret_cast<const char16_t *>(ENDPOINT_NAME_PREFIXES[SafeEndpointKind(kind)]));
    return std::string(prefix.begin(), prefix.end());
}
} // namespace

bool ParseValue(const ControlNode &n, const std::string &raw, LONG *value, std::string *why)
{
    const std::string text = Trimmed(raw);
    switch (n.kind)
    {
    case ControlKind::Level: {
        // A number of decibels, the unit written or not ("-6", "-6dB", "-6 dB").
        *why = "give a number of dB";
        char *end = nullptr;
        double dB = strtod(text.c_str(), &end);
        std::string unit = Trimmed(end ? end : "");
        if (text.empty() || end == text.c_str() || (!unit.empty() && Lowered(unit) != "db") || !std::isfinite(dB))
            return false;
        *value = DbToLevel(dB);
        return true;
    }
    case ControlKind::Switch:
        return ParseOnOff(text, value, why);
    case ControlKind::State:
        // The effects' states are on or off; another vendor node's is a byte.
        if (n.function == "delay" || n.function == "headphone")
            return ParseOnOff(text, value, why);
        return ParseWhole(text, 0, 255, value, why);
    case ControlKind::Source:
        return ParseWhole(text, n.hasRange ? n.minimum : 1, n.hasRange ? n.maximum : 0xFFFF, value, why);
    case ControlKind::Output: {
        // One of the node's output types (every type when it lists none), by
        // name or by number.
        std::vector<ULONG> choices = n.choices;
        if (choices.empty())
            for (ULONG k = 0; k < ENDPOINT_KIND_COUNT; ++k)
                choices.push_back(k);
        std::string names;
        for (size_t k = 0; k < choices.size(); ++k)
            names += (k ? (k + 1 == choices.size() ? " or " : ", ") : "") + KindPrefix(choices[k]) + " (" +
                     std::to_string(choices[k]) + ")";
        *why = "give " + names;
        for (ULONG kind : choices)
        {
            char *end = nullptr;
            long number = strtol(text.c_str(), &end, 10);
            if (text == KindPrefix(kind) || (!text.empty() && *end == '\0' && number == (long)kind))
            {
                *value = (LONG)kind;
                return true;
            }
        }
        return false;
    }
    default:
        *why = "the node has no value to set";
        return false;
    }
}

bool ParseValue(const ControlNode &n, const std::string &text, LONG *value)
{
    std::string why;
    return ParseValue(n, text, value, &why);
}

bool ParseEffectValue(const std::string &setting, const std::string &text, LONG *value, std::string *why)
{
    // Rooms 0 to 2; the angle variant 0 or 1.
    return ParseWhole(Trimmed(text), 0, setting == "room" ? 2 : 1, value, why);
}

std::string FormatValue(const ControlNode &n, LONG value)
{
    char text[64];
    switch (n.kind)
    {
    case ControlKind::Level:
        if (value == (LONG)0x80000000)
            return "-inf dB";
        snprintf(text, sizeof text, "%.2f dB", LevelToDb(value));
        return text;
    case ControlKind::Switch:
        return value ? "on" : "off";
    case ControlKind::State:
        if (n.function == "delay" || n.function == "headphone")
            return value ? "on" : "off";
        snprintf(text, sizeof text, "%d", (int)value);
        return text;
    case ControlKind::Output: {
        ULONG k = SafeEndpointKind((ULONG)value);
        std::u16string prefix(reinterpret_cast<const char16_t *>(ENDPOINT_NAME_PREFIXES[k]));
        snprintf(text, sizeof text, "%s (%d)", std::string(prefix.begin(), prefix.end()).c_str(), (int)value);
        return text;
    }
    default:
        snprintf(text, sizeof text, "%d", (int)value);
        return text;
    }
}
} // namespace uacsim
