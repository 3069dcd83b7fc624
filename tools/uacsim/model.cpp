// uacsim describe: the audio-control model of a device object: its entities
// in descriptor order and its control nodes with their cached values.
#include "uacsim.h"

#include "control/Uac2Units.h"
#include "core/DeviceFamily.h"
#include "core/UsbAudioDevice.h"

namespace uacsim
{
namespace
{
const char *SubtypeName(ULONG subtype)
{
    switch (subtype)
    {
    case 2: return "input_terminal";
    case 3: return "output_terminal";
    case 4: return "mixer_unit";
    case 5: return "selector_unit";
    case 6: return "feature_unit";
    case 7: return "processing_unit";
    case 8: return "extension_unit";
    case 9: return "extension_unit"; // UAC2 numbering
    case 10: return "clock_source";
    case 11: return "clock_selector";
    case 12: return "clock_multiplier";
    default: return "unknown";
    }
}

const char *NodeTypeName(ULONG type)
{
    switch (type)
    {
    case UacNodeInputTerminal: return "input_terminal";
    case UacNodeOutputTerminal: return "output_terminal";
    case UacNodeMute: return "mute";
    case UacNodeVolume: return "volume";
    case UacNodeSelector: return "selector";
    case UacNodeSum: return "sum";
    case UacNodeAgc: return "agc";
    case UacNodeLoudness: return "loudness";
    case UacNodeInputGainPad: return "input_gain_pad";
    case UacNodeBass: return "bass";
    case UacNodeMid: return "mid";
    case UacNodeTreble: return "treble";
    case UacNodeClock: return "clock";
    case UacNodeOutputSelect: return "output_select";
    case UacNodeVendorSwitch: return "vendor_switch";
    case UacNodeDeviceSwitch: return "device_switch";
    case UacNodeVendor: return "vendor";
    default: return "unknown";
    }
}

nlohmann::json SourcesJson(IUacUnit *unit)
{
    nlohmann::json sources = nlohmann::json::array();
    ULONG count = unit->GetSourceCount();
    std::vector<ULONG> ids(count);
    if (count && NT_SUCCESS(unit->GetSourceIds(&count, ids.data())))
        for (ULONG i = 0; i < count; ++i)
            sources.push_back(ids[i] == UAC_NO_SOURCE_ID ? nlohmann::json(nullptr) : nlohmann::json(ids[i]));
    return sources;
}

template <class I> I *Query(IUacUnit *unit, REFIID iid)
{
    I *p = nullptr;
    if (!NT_SUCCESS(unit->QueryInterface(iid, reinterpret_cast<PVOID *>(&p))))
        return nullptr;
    return p;
}

// The node's cached values and its channel count (null when it has none).
void ValuesJson(IUacUnit *node, nlohmann::json *values, nlohmann::json *channels)
{
    *values = nlohmann::json::array();
    *channels = nullptr;
    if (auto *b = Query<IBooleanControl>(node, IID_IBooleanControl))
    {
        ULONG n = 0;
        b->GetChannelCount(&n);
        *channels = n;
        for (ULONG i = 0; i < n; ++i)
        {
            UCHAR v = 0;
            if (NT_SUCCESS(b->GetValue(i, &v)))
                values->push_back(v);
        }
        b->Release();
    }
    else if (auto *l = Query<ILevelControl>(node, IID_ILevelControl))
    {
        ULONG n = 0;
        l->GetChannelCount(&n);
        *channels = n;
        for (ULONG i = 0; i < n; ++i)
        {
            LONG v = 0;
            if (NT_SUCCESS(l->GetValue(i, &v)))
                values->push_back(v);
        }
        l->Release();
    }
    else if (auto *s = Query<ISelectorControl>(node, IID_ISelectorControl))
    {
        ULONG p = 0;
        if (NT_SUCCESS(s->GetPosition(&p)))
            values->push_back(p);
        s->Release();
    }
    else if (auto *o = Query<IOutputSelector>(node, IID_IOutputSelector))
    {
        ULONG t = 0;
        if (NT_SUCCESS(o->GetKind(&t)))
            values->push_back(t);
        o->Release();
    }
    else if (auto *v = Query<IVendorNode>(node, IID_IVendorNode))
    {
        UCHAR state = 0;
        if (NT_SUCCESS(v->GetState(&state)))
            values->push_back(state);
        v->Release();
    }
    else if (auto *t = Query<ITerminalInfo>(node, IID_ITerminalInfo))
    {
        ULONG kind = 0;
        if (NT_SUCCESS(t->GetKind(&kind)))
            values->push_back(kind);
        t->Release();
    }
}

// The rates a clock source's node holds (no request to the device).
nlohmann::json ClockRatesJson(CUacEntity *entity)
{
    nlohmann::json rates = nlohmann::json::array();
    IUacUnit *node = nullptr;
    if (!NT_SUCCESS(entity->GetNode(0, &node)) || !node)
        return rates;
    if (auto *clock = Query<IClockSource>(node, IID_IClockSource))
    {
        LONG count = 0;
        if (NT_SUCCESS(clock->GetRateCount(&count)) && count > 0)
        {
            std::vector<ULONG> values((size_t)count);
            if (NT_SUCCESS(clock->GetRates(&count, values.data())))
                for (LONG i = 0; i < count; ++i)
                    rates.push_back(values[(size_t)i]);
        }
        clock->Release();
    }
    return rates;
}

// The clock source a terminal runs on, or null.
nlohmann::json ClockLinkJson(IUacUnit *unit)
{
    nlohmann::json clock = nullptr;
    if (auto *link = Query<ITerminalClockLink>(unit, IID_ITerminalClockLink))
    {
        ULONG id = 0;
        if (NT_SUCCESS(link->GetClockSourceId(&id)))
            clock = id;
        link->Release();
    }
    return clock;
}
} // namespace

void ModelJson(IAudioHal *hal, nlohmann::json *entities, nlohmann::json *nodes, nlohmann::json *clocks)
{
    *entities = nlohmann::json::array();
    *nodes = nlohmann::json::array();
    if (clocks)
        *clocks = nlohmann::json::array();
    if (!hal)
        return;
    std::vector<std::pair<ULONG, ULONG>> owner; // node id -> entity id
    // The family's entities; a family that offers no IDeviceFamily is found
    // through the device object.
    CUac1Device *family = static_cast<CUsbAudioDevice *>(hal)->GetFamilyObject();
    if (family)
    {
        // The unit list holds the newest entity first.
        for (ULONG u = family->GetUnitCount(); u-- > 0;)
        {
            IUacUnit *unit = nullptr;
            if (!NT_SUCCESS(family->GetUnit(u, &unit)))
                continue;
            CUacEntity *entity = CUacEntity::FromUnit(unit);
            nlohmann::json e;
            e["id"] = unit->GetId();
            e["subtype"] = SubtypeName(unit->GetNodeType());
            const UCHAR *d = entity->GetDescriptor();
            ULONG subtype = unit->GetNodeType();
            e["terminal_type"] = (subtype == 2 || subtype == 3) && d && entity->GetDescriptorLength() >= 6
                                     ? nlohmann::json(d[4] | d[5] << 8)
                                     : nlohmann::json(nullptr);
            e["sources"] = SourcesJson(unit);
            e["clock"] = ClockLinkJson(unit);
            entities->push_back(e);
            if (clocks && subtype == UAC2_CLOCK_SOURCE)
                clocks->push_back({{"id", unit->GetId()}, {"rates", ClockRatesJson(entity)}});
            ULONG count = 0;
            entity->GetNodeCount(&count);
            for (ULONG i = 0; i < count; ++i)
            {
                IUacUnit *node = nullptr;
                if (NT_SUCCESS(entity->GetNode(i, &node)))
                    owner.emplace_back(node->GetId(), unit->GetId());
            }
        }
    }
    for (ULONG i = 0; i < hal->GetNodeCount(); ++i)
    {
        IUacUnit *node = nullptr;
        if (!NT_SUCCESS(hal->GetNode(i, &node)) || !node)
            continue;
        nlohmann::json n;
        n["id"] = node->GetId();
        n["node_type"] = node->GetNodeType();
        n["name"] = NodeTypeName(node->GetNodeType());
        n["entity"] = nullptr;
        for (auto &[nodeId, entityId] : owner)
            if (nodeId == node->GetId())
                n["entity"] = entityId;
        n["sources"] = SourcesJson(node);
        ValuesJson(node, &n["values"], &n["channels"]);
        nodes->push_back(n);
    }
}

void ProbeModelJson(PDEVICE_OBJECT fdo, nlohmann::json *entities, nlohmann::json *nodes, nlohmann::json *clocks)
{
    *entities = nlohmann::json::array();
    *nodes = nlohmann::json::array();
    if (clocks)
        *clocks = nlohmann::json::array();
    if (!fdo)
        return;
    PUNKNOWN unknown = nullptr;
    if (!NT_SUCCESS(CreateUsbAudioDevice(&unknown)))
        return;
    IAudioHal *hal = nullptr;
    if (NT_SUCCESS(unknown->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID *>(&hal))))
    {
        AdapterExtension *ext = GetAdapterExtension(fdo);
        if (NT_SUCCESS(hal->Init(NULL, ext->pFdo, ext->pLowerDeviceObject, ext->pPdo)))
            ModelJson(hal, entities, nodes, clocks);
        hal->Release();
    }
    unknown->Release();
}
} // namespace uacsim
