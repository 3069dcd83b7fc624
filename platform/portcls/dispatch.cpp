// KS requests on filter and pin file objects: creation by IRPs, the standard
// pin, topology and connection properties answered from the filter
// descriptor, and property and event requests routed to the miniport's
// automation tables with the checks the port does before a handler sees them.
#include "pc_standin.h"
#include "portcls_internal.h"

#include <set>

namespace verifier = standin::verifier;

namespace portcls
{
namespace
{
std::mutex g_objectsLock;
std::set<FileContext *> g_objects;

ULONG Round8(ULONG n)
{
    return (n + 7) & ~7u;
}

bool GuidMatch(const GUID &a, const GUID &b)
{
    return IsEqualGUID(a, b) || IsEqualGUID(a, KSDATAFORMAT_TYPE_WILDCARD) ||
           IsEqualGUID(b, KSDATAFORMAT_TYPE_WILDCARD);
}

void Register(FileContext *c)
{
    std::lock_guard<std::mutex> g(g_objectsLock);
    g_objects.insert(c);
}

void Unregister(FileContext *c)
{
    std::lock_guard<std::mutex> g(g_objectsLock);
    g_objects.erase(c);
}

FileContext *ContextOf(PFILE_OBJECT file)
{
    if (!file || !file->FsContext)
        return nullptr;
    auto *c = static_cast<FileContext *>(file->FsContext);
    std::lock_guard<std::mutex> g(g_objectsLock);
    return g_objects.count(c) ? c : nullptr;
}

template <class T> T *NewPoolObject()
{
    void *p = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), kTagPort);
    return p ? new (p) T() : nullptr;
}

template <class T> void FreePoolObject(T *p)
{
    p->~T();
    ExFreePoolWithTag(p, kTagPort);
}

void ReleaseFilter(Filter *f)
{
    if (InterlockedDecrement(&f->refs) != 0)
        return;
    f->port->FilterClosed();
    f->port->Release();
    FreePoolObject(f);
}

// The data ranges of a pin; an entry whose range carries
// KSDATARANGE_ATTRIBUTES is followed by its attribute list, which is skipped.
template <class F> void ForEachRange(const KSPIN_DESCRIPTOR &pin, F fn)
{
    for (ULONG i = 0; i < pin.DataRangesCount; ++i)
    {
        PKSDATARANGE range = pin.DataRanges[i];
        if (!range)
            continue;
        const KSATTRIBUTE_LIST *attributes = nullptr;
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) && i + 1 < pin.DataRangesCount)
            attributes = reinterpret_cast<const KSATTRIBUTE_LIST *>(pin.DataRanges[++i]);
        if (!fn(range, attributes))
            return;
    }
}

// ---------------------------------------------------------------------------
// Answers of fixed or computed size
// ---------------------------------------------------------------------------
struct Answer
{
    NTSTATUS status;
    ULONG_PTR information;
};

Answer Bytes(const void *data, ULONG size, PVOID out, ULONG outLength)
{
    if (outLength == 0)
        return {STATUS_BUFFER_OVERFLOW, size};
    if (outLength < size)
        return {STATUS_BUFFER_TOO_SMALL, size};
    memcpy(out, data, size);
    return {STATUS_SUCCESS, size};
}

Answer Ulong(ULONG v, PVOID out, ULONG outLength)
{
    return Bytes(&v, sizeof v, out, outLength);
}

struct Blob
{
    std::vector<uint8_t> bytes;
    void Put(const void *p, size_t n)
    {
        bytes.insert(bytes.end(), (const uint8_t *)p, (const uint8_t *)p + n);
    }
    void Align8()
    {
        bytes.resize(Round8((ULONG)bytes.size()), 0);
    }
};

// A KSMULTIPLE_ITEM header followed by `count` items of `itemSize` bytes.
Answer MultipleItem(const void *items, ULONG itemSize, ULONG count, PVOID out, ULONG outLength)
{
    Blob b;
    KSMULTIPLE_ITEM h{(ULONG)(sizeof(KSMULTIPLE_ITEM) + itemSize * count), count};
    b.Put(&h, sizeof h);
    if (count)
        b.Put(items, (size_t)itemSize * count);
    return Bytes(b.bytes.data(), (ULONG)b.bytes.size(), out, outLength);
}

// Basic support of an item without a handler for it: the access it offers.
Answer DefaultBasicSupport(ULONG access, PVOID out, ULONG outLength)
{
    access &= KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
    if (outLength >= sizeof(KSPROPERTY_DESCRIPTION))
    {
        KSPROPERTY_DESCRIPTION d{};
        d.AccessFlags = access | KSPROPERTY_TYPE_BASICSUPPORT;
        d.DescriptionSize = sizeof d;
        d.PropTypeSet.Set = KSPROPTYPESETID_General;
        memcpy(out, &d, sizeof d);
        return {STATUS_SUCCESS, sizeof d};
    }
    if (outLength >= sizeof(ULONG))
        return Ulong(access | KSPROPERTY_TYPE_BASICSUPPORT, out, outLength);
    return {outLength == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL, sizeof(KSPROPERTY_DESCRIPTION)};
}

const PCPIN_DESCRIPTOR *PinAt(const PCFILTER_DESCRIPTOR *d, ULONG i)
{
    ULONG size = d->PinSize ? d->PinSize : sizeof(PCPIN_DESCRIPTOR);
    return reinterpret_cast<const PCPIN_DESCRIPTOR *>(reinterpret_cast<const uint8_t *>(d->Pins) + (size_t)size * i);
}

const PCNODE_DESCRIPTOR *NodeAt(const PCFILTER_DESCRIPTOR *d, ULONG i)
{
    ULONG size = d->NodeSize ? d->NodeSize : sizeof(PCNODE_DESCRIPTOR);
    return reinterpret_cast<const PCNODE_DESCRIPTOR *>(reinterpret_cast<const uint8_t *>(d->Nodes) + (size_t)size * i);
}

const PCPROPERTY_ITEM *FindProperty(const PCAUTOMATION_TABLE *t, const GUID &set, ULONG id, bool *setKnown)
{
    if (!t || !t->Properties)
        return nullptr;
    ULONG size = t->PropertyItemSize ? t->PropertyItemSize : sizeof(PCPROPERTY_ITEM);
    for (ULONG i = 0; i < t->PropertyCount; ++i)
    {
        auto *item = reinterpret_cast<const PCPROPERTY_ITEM *>(reinterpret_cast<const uint8_t *>(t->Properties) +
                                                               (size_t)size * i);
        if (item->Set && IsEqualGUID(*item->Set, set))
        {
            if (setKnown)
                *setKnown = true;
            if (item->Id == id)
                return item;
        }
    }
    return nullptr;
}

const PCEVENT_ITEM *FindEvent(const PCAUTOMATION_TABLE *t, const GUID &set, ULONG id)
{
    if (!t || !t->Events)
        return nullptr;
    ULONG size = t->EventItemSize ? t->EventItemSize : sizeof(PCEVENT_ITEM);
    for (ULONG i = 0; i < t->EventCount; ++i)
    {
        auto *item =
            reinterpret_cast<const PCEVENT_ITEM *>(reinterpret_cast<const uint8_t *>(t->Events) + (size_t)size * i);
        if (item->Set && IsEqualGUID(*item->Set, set) && item->Id == id)
            return item;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Standard pin and topology properties of a filter
// ---------------------------------------------------------------------------
Answer PinDataRanges(const KSPIN_DESCRIPTOR &pin, PVOID out, ULONG outLength)
{
    Blob b;
    KSMULTIPLE_ITEM h{0, 0};
    b.Put(&h, sizeof h);
    ForEachRange(pin, [&](PKSDATARANGE range, const KSATTRIBUTE_LIST *attributes) {
        ++h.Count;
        b.Put(range, range->FormatSize);
        b.Align8();
        if (attributes)
        {
            size_t start = b.bytes.size();
            KSMULTIPLE_ITEM a{0, attributes->Count};
            b.Put(&a, sizeof a);
            for (ULONG i = 0; i < attributes->Count; ++i)
            {
                PKSATTRIBUTE at = attributes->Attributes[i];
                b.Put(at, at->Size);
                b.Align8();
            }
            a.Size = (ULONG)(b.bytes.size() - start);
            memcpy(b.bytes.data() + start, &a, sizeof a);
        }
        return true;
    });
    h.Size = (ULONG)b.bytes.size();
    memcpy(b.bytes.data(), &h, sizeof h);
    return Bytes(b.bytes.data(), h.Size, out, outLength);
}

// The client's ranges, each tried against this pin's ranges through the
// miniport's DataRangeIntersection; a miniport without one gets the port's
// own answer (the matching range as the format).
Answer PinIntersection(CPort *port, ULONG pinId, const KSPIN_DESCRIPTOR &pin, const uint8_t *list, ULONG listBytes,
                       PVOID out, ULONG outLength)
{
    if (listBytes < sizeof(KSMULTIPLE_ITEM))
        return {STATUS_INVALID_BUFFER_SIZE, 0};
    KSMULTIPLE_ITEM h;
    memcpy(&h, list, sizeof h);
    if (h.Size < sizeof h || h.Size > listBytes)
        return {STATUS_INVALID_BUFFER_SIZE, 0};
    // The whole list is checked before any range reaches the miniport.
    ULONG offset = sizeof h;
    for (ULONG i = 0; i < h.Count; ++i)
    {
        KSDATARANGE r;
        if (offset > h.Size || h.Size - offset < sizeof r)
            return {STATUS_INVALID_BUFFER_SIZE, 0};
        memcpy(&r, list + offset, sizeof r);
        if (r.FormatSize < sizeof r || r.FormatSize > h.Size - offset)
            return {STATUS_INVALID_BUFFER_SIZE, 0};
        offset += Round8(r.FormatSize);
        if (r.Flags & KSDATARANGE_ATTRIBUTES)
        {
            KSMULTIPLE_ITEM a;
            if (offset > h.Size || h.Size - offset < sizeof a)
                return {STATUS_INVALID_BUFFER_SIZE, 0};
            memcpy(&a, list + offset, sizeof a);
            if (a.Size < sizeof a || a.Size > h.Size - offset)
                return {STATUS_INVALID_BUFFER_SIZE, 0};
            offset += Round8(a.Size);
        }
    }
    offset = sizeof h;
    for (ULONG i = 0; i < h.Count; ++i)
    {
        if (offset + sizeof(KSDATARANGE) > h.Size)
            return {STATUS_INVALID_BUFFER_SIZE, 0};
        auto *client = reinterpret_cast<PKSDATARANGE>(const_cast<uint8_t *>(list + offset));
        if (client->FormatSize < sizeof(KSDATARANGE) || client->FormatSize > h.Size - offset)
            return {STATUS_INVALID_BUFFER_SIZE, 0};
        Answer answer{STATUS_NO_MATCH, 0};
        ForEachRange(pin, [&](PKSDATARANGE ours, const KSATTRIBUTE_LIST *) {
            if (!GuidMatch(client->MajorFormat, ours->MajorFormat) || !GuidMatch(client->SubFormat, ours->SubFormat) ||
                !GuidMatch(client->Specifier, ours->Specifier))
                return true;
            ULONG resultLength = 0;
            NTSTATUS s = port->Miniport()->DataRangeIntersection(pinId, client, ours, outLength, out, &resultLength);
            if (s == STATUS_NOT_IMPLEMENTED)
            {
                Answer a = Bytes(ours, sizeof(KSDATAFORMAT), out, outLength);
                if (NT_SUCCESS(a.status))
                    static_cast<PKSDATAFORMAT>(out)->Flags = 0;
                answer = a;
                return false;
            }
            if (s == STATUS_NO_MATCH)
                return true;
            if (NT_SUCCESS(s) && resultLength > outLength)
            {
                verifier::Fail(verifier::Fault::Other, "DataRangeIntersection answered " +
                                                           std::to_string(resultLength) + " bytes into a " +
                                                           std::to_string(outLength) + "-byte buffer");
                resultLength = outLength;
            }
            answer = {s, resultLength};
            return false;
        });
        if (answer.status != STATUS_NO_MATCH)
            return answer;
        offset += Round8(client->FormatSize);
        if (client->Flags & KSDATARANGE_ATTRIBUTES)
        {
            KSMULTIPLE_ITEM a;
            memcpy(&a, list + offset, sizeof a);
            offset += Round8(a.Size);
        }
    }
    return {STATUS_NO_MATCH, 0};
}

// The signal-processing modes of a pin, from the miniport's
// IMiniportAudioSignalProcessing::GetModes: asked for the count first (no
// array), then for the modes. A miniport without the interface offers none
// (the property is not found); its refusal is answered as it is.
Answer PinModes(CPort *port, ULONG verb, const uint8_t *in, ULONG inLength, PVOID out, ULONG outLength)
{
    PMINIPORTAUDIOSIGNALPROCESSING modes = nullptr;
    if (!NT_SUCCESS(port->Miniport()->QueryInterface(IID_IMiniportAudioSignalProcessing, (PVOID *)&modes)) || !modes)
        return {STATUS_NOT_FOUND, 0};
    Answer answer{STATUS_SUCCESS, 0};
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
        answer = DefaultBasicSupport(KSPROPERTY_TYPE_GET, out, outLength);
    else if (verb != KSPROPERTY_TYPE_GET)
        answer = {STATUS_INVALID_DEVICE_REQUEST, 0};
    else if (inLength < sizeof(KSP_PIN))
        answer = {STATUS_INVALID_BUFFER_SIZE, 0};
    else if (reinterpret_cast<const KSP_PIN *>(in)->PinId >= port->Descriptor()->PinCount)
        answer = {STATUS_INVALID_PARAMETER, 0};
    else
    {
        ULONG pinId = reinterpret_cast<const KSP_PIN *>(in)->PinId;
        ULONG count = 0;
        NTSTATUS s = modes->GetModes(pinId, nullptr, &count);
        std::vector<GUID> list(count);
        if (NT_SUCCESS(s) && count)
            s = modes->GetModes(pinId, list.data(), &count);
        if (NT_SUCCESS(s) && count > list.size())
        {
            verifier::Fail(verifier::Fault::Other, "GetModes answered " + std::to_string(count) +
                                                       " modes into an array of " + std::to_string(list.size()));
            count = (ULONG)list.size();
        }
        answer = NT_SUCCESS(s) ? MultipleItem(list.data(), sizeof(GUID), count, out, outLength) : Answer{s, 0};
    }
    modes->Release();
    return answer;
}

bool FilterProperty(Filter *f, const KSPROPERTY &p, ULONG verb, const uint8_t *in, ULONG inLength, PVOID out,
                    ULONG outLength, Answer *answer)
{
    CPort *port = f->port;
    const PCFILTER_DESCRIPTOR *d = port->Descriptor();
    if (IsEqualGUID(p.Set, KSPROPSETID_Pin))
    {
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
        {
            *answer = DefaultBasicSupport(KSPROPERTY_TYPE_GET, out, outLength);
            return true;
        }
        if (verb != KSPROPERTY_TYPE_GET)
        {
            *answer = {STATUS_INVALID_DEVICE_REQUEST, 0};
            return true;
        }
        if (p.Id == KSPROPERTY_PIN_CTYPES)
        {
            *answer = Ulong(d->PinCount, out, outLength);
            return true;
        }
        if (inLength < sizeof(KSP_PIN))
        {
            *answer = {STATUS_INVALID_BUFFER_SIZE, 0};
            return true;
        }
        ULONG pinId = reinterpret_cast<const KSP_PIN *>(in)->PinId;
        if (pinId >= d->PinCount)
        {
            *answer = {STATUS_INVALID_PARAMETER, 0};
            return true;
        }
        const PCPIN_DESCRIPTOR *pin = PinAt(d, pinId);
        const KSPIN_DESCRIPTOR &ks = pin->KsPinDescriptor;
        switch (p.Id)
        {
        case KSPROPERTY_PIN_DATAFLOW:
            *answer = Ulong(ks.DataFlow, out, outLength);
            return true;
        case KSPROPERTY_PIN_COMMUNICATION:
            *answer = Ulong(ks.Communication, out, outLength);
            return true;
        case KSPROPERTY_PIN_CATEGORY:
            *answer = ks.Category ? Bytes(ks.Category, sizeof(GUID), out, outLength) : Answer{STATUS_NOT_FOUND, 0};
            return true;
        case KSPROPERTY_PIN_NAME: {
            // The name's identifier; a pin without one is named by its category.
            const GUID *name = ks.Name ? ks.Name : ks.Category;
            *answer = name ? Bytes(name, sizeof(GUID), out, outLength) : Answer{STATUS_NOT_FOUND, 0};
            return true;
        }
        case KSPROPERTY_PIN_DATARANGES:
            *answer = PinDataRanges(ks, out, outLength);
            return true;
        case KSPROPERTY_PIN_INTERFACES:
            *answer = MultipleItem(ks.Interfaces, sizeof(KSPIN_INTERFACE), ks.InterfacesCount, out, outLength);
            return true;
        case KSPROPERTY_PIN_MEDIUMS:
            *answer = MultipleItem(ks.Mediums, sizeof(KSPIN_MEDIUM), ks.MediumsCount, out, outLength);
            return true;
        case KSPROPERTY_PIN_CINSTANCES: {
            std::lock_guard<std::mutex> g(port->instanceLock);
            KSPIN_CINSTANCES c{pin->MaxFilterInstanceCount, f->pinInstances[pinId]};
            *answer = Bytes(&c, sizeof c, out, outLength);
            return true;
        }
        case KSPROPERTY_PIN_GLOBALCINSTANCES: {
            std::lock_guard<std::mutex> g(port->instanceLock);
            KSPIN_CINSTANCES c{pin->MaxGlobalInstanceCount, port->globalPinInstances[pinId]};
            *answer = Bytes(&c, sizeof c, out, outLength);
            return true;
        }
        case KSPROPERTY_PIN_NECESSARYINSTANCES:
            *answer = Ulong(pin->MinFilterInstanceCount, out, outLength);
            return true;
        case KSPROPERTY_PIN_DATAINTERSECTION:
            *answer =
                PinIntersection(port, pinId, ks, in + sizeof(KSP_PIN), inLength - sizeof(KSP_PIN), out, outLength);
            return true;
        default:
            *answer = {STATUS_NOT_FOUND, 0};
            return true;
        }
    }
    if (IsEqualGUID(p.Set, KSPROPSETID_AudioSignalProcessing) && p.Id == KSPROPERTY_AUDIOSIGNALPROCESSING_MODES)
    {
        *answer = PinModes(port, verb, in, inLength, out, outLength);
        return true;
    }
    if (IsEqualGUID(p.Set, KSPROPSETID_Topology))
    {
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
        {
            *answer = DefaultBasicSupport(KSPROPERTY_TYPE_GET, out, outLength);
            return true;
        }
        if (verb != KSPROPERTY_TYPE_GET)
        {
            *answer = {STATUS_INVALID_DEVICE_REQUEST, 0};
            return true;
        }
        switch (p.Id)
        {
        case KSPROPERTY_TOPOLOGY_CATEGORIES:
            *answer = MultipleItem(d->Categories, sizeof(GUID), d->CategoryCount, out, outLength);
            return true;
        case KSPROPERTY_TOPOLOGY_NODES: {
            std::vector<GUID> types;
            for (ULONG i = 0; i < d->NodeCount; ++i)
                types.push_back(NodeAt(d, i)->Type ? *NodeAt(d, i)->Type : GUID{});
            *answer = MultipleItem(types.data(), sizeof(GUID), (ULONG)types.size(), out, outLength);
            return true;
        }
        case KSPROPERTY_TOPOLOGY_CONNECTIONS:
            *answer = MultipleItem(d->Connections, sizeof(KSTOPOLOGY_CONNECTION), d->ConnectionCount, out, outLength);
            return true;
        case KSPROPERTY_TOPOLOGY_NAME: {
            if (inLength < sizeof(KSP_NODE))
            {
                *answer = {STATUS_INVALID_BUFFER_SIZE, 0};
                return true;
            }
            ULONG node = reinterpret_cast<const KSP_NODE *>(in)->NodeId;
            if (node >= d->NodeCount)
            {
                *answer = {STATUS_INVALID_PARAMETER, 0};
                return true;
            }
            const GUID *name = NodeAt(d, node)->Name ? NodeAt(d, node)->Name : NodeAt(d, node)->Type;
            *answer = name ? Bytes(name, sizeof(GUID), out, outLength) : Answer{STATUS_NOT_FOUND, 0};
            return true;
        }
        default:
            *answer = {STATUS_NOT_FOUND, 0};
            return true;
        }
    }
    return false;
}

NTSTATUS StepState(Pin *pin, KSSTATE target, bool passOverFailures)
{
    NTSTATUS last = STATUS_SUCCESS;
    while (pin->state != target)
    {
        KSSTATE next = (KSSTATE)(pin->state < target ? pin->state + 1 : pin->state - 1);
        NTSTATUS s = pin->stream->SetState(next);
        if (!NT_SUCCESS(s))
        {
            last = s;
            if (!passOverFailures)
                return s;
        }
        pin->state = next;
    }
    return last;
}

bool PinProperty(Pin *pin, const KSPROPERTY &p, ULONG verb, PVOID out, ULONG outLength, Answer *answer)
{
    if (IsEqualGUID(p.Set, KSPROPSETID_Connection))
    {
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
        {
            ULONG access = p.Id == KSPROPERTY_CONNECTION_STATE || p.Id == KSPROPERTY_CONNECTION_DATAFORMAT
                               ? KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET
                               : 0;
            *answer = access ? DefaultBasicSupport(access, out, outLength) : Answer{STATUS_NOT_FOUND, 0};
            return true;
        }
        if (p.Id == KSPROPERTY_CONNECTION_STATE)
        {
            if (verb == KSPROPERTY_TYPE_GET)
                *answer = Ulong(pin->state, out, outLength);
            else
            {
                if (outLength < sizeof(ULONG))
                {
                    *answer = {STATUS_BUFFER_TOO_SMALL, sizeof(ULONG)};
                    return true;
                }
                ULONG target;
                memcpy(&target, out, sizeof target);
                if (target > KSSTATE_RUN)
                    *answer = {STATUS_INVALID_PARAMETER, 0};
                else
                    *answer = {StepState(pin, (KSSTATE)target, false), 0};
            }
            return true;
        }
        if (p.Id == KSPROPERTY_CONNECTION_DATAFORMAT)
        {
            if (verb == KSPROPERTY_TYPE_GET)
            {
                *answer = Bytes(pin->format, pin->format->FormatSize, out, outLength);
                return true;
            }
            if (outLength < sizeof(KSDATAFORMAT) || static_cast<PKSDATAFORMAT>(out)->FormatSize > outLength ||
                static_cast<PKSDATAFORMAT>(out)->FormatSize < sizeof(KSDATAFORMAT))
            {
                *answer = {STATUS_INVALID_BUFFER_SIZE, 0};
                return true;
            }
            auto *copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, outLength, kTagBuffer));
            if (!copy)
            {
                *answer = {STATUS_INSUFFICIENT_RESOURCES, 0};
                return true;
            }
            memcpy(copy, out, outLength);
            NTSTATUS s = pin->stream->SetFormat(copy);
            if (NT_SUCCESS(s))
            {
                ExFreePoolWithTag(pin->format, kTagBuffer);
                pin->format = copy;
                pin->formatBytes = outLength;
            }
            else
                ExFreePoolWithTag(copy, kTagBuffer);
            *answer = {s, 0};
            return true;
        }
        *answer = {STATUS_NOT_FOUND, 0};
        return true;
    }
    if (IsEqualGUID(p.Set, KSPROPSETID_DrmAudioStream) && p.Id == KSPROPERTY_DRMAUDIOSTREAM_CONTENTID)
    {
        // The port hands the content id to the miniport's stream, which
        // forwards it to whatever carries the audio on.
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
            *answer = DefaultBasicSupport(KSPROPERTY_TYPE_SET, out, outLength);
        else if (verb != KSPROPERTY_TYPE_SET)
            *answer = {STATUS_INVALID_DEVICE_REQUEST, 0};
        else if (outLength < sizeof(KSDRMAUDIOSTREAM_CONTENTID))
            *answer = {STATUS_BUFFER_TOO_SMALL, sizeof(KSDRMAUDIOSTREAM_CONTENTID)};
        else
        {
            KSDRMAUDIOSTREAM_CONTENTID value;
            memcpy(&value, out, sizeof value);
            PDRMAUDIOSTREAM drm = NULL;
            NTSTATUS s = pin->stream->QueryInterface(IID_IDrmAudioStream, (PVOID *)&drm);
            if (NT_SUCCESS(s) && drm)
            {
                s = drm->SetContentId(value.ContentId, &value.DrmRights);
                drm->Release();
            }
            else
                s = STATUS_NOT_IMPLEMENTED;
            *answer = {s, 0};
        }
        return true;
    }
    if (IsEqualGUID(p.Set, KSPROPSETID_Audio) && p.Id == KSPROPERTY_AUDIO_POSITION)
    {
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
            *answer = DefaultBasicSupport(KSPROPERTY_TYPE_GET, out, outLength);
        else if (verb != KSPROPERTY_TYPE_GET)
            *answer = {STATUS_INVALID_DEVICE_REQUEST, 0};
        else
        {
            ULONG position = 0;
            NTSTATUS s = pin->stream->GetPosition(&position);
            if (!NT_SUCCESS(s))
                *answer = {s, 0};
            else
            {
                KSAUDIO_POSITION pos{position, position};
                *answer = Bytes(&pos, sizeof pos, out, outLength);
            }
        }
        return true;
    }
    return false;
}

Answer HandleProperty(PIRP irp, PFILE_OBJECT file, Filter *f, Pin *pin, const uint8_t *in, ULONG inLength,
                      PVOID userOut, ULONG outLength)
{
    KSPROPERTY p;
    memcpy(&p, in, sizeof p);
    ULONG verb = p.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    bool topology = (p.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT &&
        verb != KSPROPERTY_TYPE_SETSUPPORT)
        return {STATUS_INVALID_PARAMETER, 0};
    if (outLength && !userOut)
        return {STATUS_INVALID_PARAMETER, 0};
    CPort *port = f ? f->port : pin->filter->port;
    const PCFILTER_DESCRIPTOR *d = port->Descriptor();

    // The value buffer is the port's own copy; a SET carries the client's value.
    PVOID value = nullptr;
    if (outLength)
    {
        value = ExAllocatePoolZero(NonPagedPool, outLength, kTagBuffer);
        if (!value)
            return {STATUS_INSUFFICIENT_RESOURCES, 0};
        if (verb == KSPROPERTY_TYPE_SET)
            memcpy(value, userOut, outLength);
    }
    auto finish = [&](Answer a) {
        bool copyBack = NT_SUCCESS(a.status) && verb != KSPROPERTY_TYPE_SET;
        if (copyBack && a.information > outLength)
        {
            verifier::Fail(verifier::Fault::Other, "property request answered " + std::to_string(a.information) +
                                                       " bytes into a " + std::to_string(outLength) + "-byte buffer");
            a.information = outLength;
        }
        if (copyBack && a.information)
            memcpy(userOut, value, a.information);
        if (value)
            ExFreePoolWithTag(value, kTagBuffer);
        return a;
    };

    const PCAUTOMATION_TABLE *table;
    ULONG node = ULONG(-1);
    const uint8_t *instance;
    ULONG instanceSize;
    if (topology)
    {
        if (inLength < sizeof(KSNODEPROPERTY))
            return finish({STATUS_INVALID_BUFFER_SIZE, 0});
        node = reinterpret_cast<const KSNODEPROPERTY *>(in)->NodeId;
        if (node >= d->NodeCount)
            return finish({STATUS_INVALID_PARAMETER, 0});
        table = NodeAt(d, node)->AutomationTable;
        instance = in + sizeof(KSNODEPROPERTY);
        instanceSize = inLength - sizeof(KSNODEPROPERTY);
    }
    else
    {
        Answer a;
        if (f && verb != KSPROPERTY_TYPE_SETSUPPORT && FilterProperty(f, p, verb, in, inLength, value, outLength, &a))
            return finish(a);
        if (pin && verb != KSPROPERTY_TYPE_SETSUPPORT && PinProperty(pin, p, verb, value, outLength, &a))
            return finish(a);
        table = f ? d->AutomationTable : PinAt(d, pin->pinId)->AutomationTable;
        instance = in + sizeof(KSPROPERTY);
        instanceSize = inLength - sizeof(KSPROPERTY);
    }
    bool setKnown = false;
    const PCPROPERTY_ITEM *item = FindProperty(table, p.Set, p.Id, &setKnown);
    if (verb == KSPROPERTY_TYPE_SETSUPPORT)
        return finish({setKnown ? STATUS_SUCCESS : STATUS_NOT_FOUND, 0});
    if (!item)
        return finish({STATUS_NOT_FOUND, 0});
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT && !(item->Flags & KSPROPERTY_TYPE_BASICSUPPORT))
        return finish(DefaultBasicSupport(item->Flags, value, outLength));
    if (!(item->Flags & verb) || !item->Handler)
        return finish({STATUS_INVALID_DEVICE_REQUEST, 0});

    PCPROPERTY_REQUEST request{};
    request.MajorTarget = port->Miniport();
    request.MinorTarget = pin ? pin->stream : nullptr;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = verb;
    request.InstanceSize = instanceSize;
    request.Instance = instanceSize ? const_cast<uint8_t *>(instance) : nullptr;
    request.ValueSize = outLength;
    request.Value = value;
    request.Irp = irp;
    NTSTATUS status = item->Handler(&request);
    if (status == STATUS_PENDING)
    {
        verifier::Fail(verifier::Fault::Other, "property handler returned STATUS_PENDING");
        status = STATUS_UNSUCCESSFUL;
    }
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL)
        information = request.ValueSize;
    (void)file;
    return finish({status, information});
}

// Calls an event handler for an entry about to be removed and frees it.
void RemoveEntry(CPort *port, PKSEVENT_ENTRY entry, PUNKNOWN minorTarget, PIRP irp, ULONG pinId)
{
    const PCFILTER_DESCRIPTOR *d = port->Descriptor();
    const PCAUTOMATION_TABLE *table;
    if (entry->NodeId != ULONG(-1) && entry->NodeId < d->NodeCount)
        table = NodeAt(d, entry->NodeId)->AutomationTable;
    else if (pinId != ULONG(-1))
        table = PinAt(d, pinId)->AutomationTable;
    else
        table = d->AutomationTable;
    const PCEVENT_ITEM *item = FindEvent(table, entry->EventSet, entry->EventId);
    if (item && item->Handler)
    {
        PCEVENT_REQUEST request{};
        request.MajorTarget = port->Miniport();
        request.MinorTarget = minorTarget;
        request.Node = entry->NodeId;
        request.EventItem = item;
        request.EventEntry = entry;
        request.Verb = PCEVENT_VERB_REMOVE;
        request.Irp = irp;
        item->Handler(&request);
    }
    ExFreePoolWithTag(entry, kTagEvent);
}

Answer HandleEnableEvent(PIRP irp, PFILE_OBJECT file, Filter *f, Pin *pin, const uint8_t *in, ULONG inLength,
                         PVOID userOut, ULONG outLength)
{
    KSEVENT e;
    memcpy(&e, in, sizeof e);
    bool topology = (e.Flags & KSEVENT_TYPE_TOPOLOGY) != 0;
    ULONG type = e.Flags & ~KSEVENT_TYPE_TOPOLOGY;
    CPort *port = f ? f->port : pin->filter->port;
    const PCFILTER_DESCRIPTOR *d = port->Descriptor();
    const PCAUTOMATION_TABLE *table;
    ULONG node = ULONG(-1);
    if (topology)
    {
        if (inLength < sizeof(KSE_NODE))
            return {STATUS_INVALID_BUFFER_SIZE, 0};
        node = reinterpret_cast<const KSE_NODE *>(in)->NodeId;
        if (node >= d->NodeCount)
            return {STATUS_INVALID_PARAMETER, 0};
        table = NodeAt(d, node)->AutomationTable;
    }
    else
        table = f ? d->AutomationTable : PinAt(d, pin->pinId)->AutomationTable;
    const PCEVENT_ITEM *item = FindEvent(table, e.Set, e.Id);
    if (!item)
        return {STATUS_NOT_FOUND, 0};
    PCEVENT_REQUEST request{};
    request.MajorTarget = port->Miniport();
    request.MinorTarget = pin ? pin->stream : nullptr;
    request.Node = node;
    request.EventItem = item;
    request.Irp = irp;
    if (type == KSEVENT_TYPE_BASICSUPPORT)
    {
        if (!(item->Flags & KSEVENT_TYPE_BASICSUPPORT) || !item->Handler)
            return {STATUS_SUCCESS, 0}; // the item exists: the event is supported
        request.Verb = PCEVENT_VERB_SUPPORT;
        return {item->Handler(&request), 0};
    }
    if (type != KSEVENT_TYPE_ENABLE && type != KSEVENT_TYPE_ONESHOT)
        return {STATUS_INVALID_PARAMETER, 0};
    if (!(item->Flags & type) || !item->Handler)
        return {STATUS_INVALID_DEVICE_REQUEST, 0};
    if (outLength < sizeof(KSEVENTDATA) || !userOut)
        return {STATUS_INVALID_BUFFER_SIZE, 0};
    KSEVENTDATA data;
    memcpy(&data, userOut, sizeof data);
    // Only kernel event and semaphore objects are signalled here.
    bool eventObject = data.NotificationType == KSEVENTF_EVENT_OBJECT && data.EventObject.Event;
    bool semaphoreObject = data.NotificationType == KSEVENTF_SEMAPHORE_OBJECT && data.SemaphoreObject.Semaphore &&
                           data.SemaphoreObject.Adjustment > 0;
    if (!eventObject && !semaphoreObject)
        return {STATUS_INVALID_PARAMETER, 0};
    auto *entry = static_cast<PKSEVENT_ENTRY>(ExAllocatePoolZero(NonPagedPool, sizeof(KSEVENT_ENTRY), kTagEvent));
    if (!entry)
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    entry->Object = file;
    entry->EventData = static_cast<PKSEVENTDATA>(userOut);
    entry->NotificationType = data.NotificationType;
    entry->EventSet = e.Set;
    entry->EventId = e.Id;
    entry->NodeId = node;
    entry->PinId = pin ? pin->pinId : ULONG(-1);
    entry->Flags = type;
    entry->Data = data;
    request.EventEntry = entry;
    request.Verb = PCEVENT_VERB_ADD;
    NTSTATUS status = item->Handler(&request);
    if (!NT_SUCCESS(status) || !port->IsListed(entry))
    {
        // Failed, or accepted without being listed: it can never fire.
        port->Unlist(entry);
        ExFreePoolWithTag(entry, kTagEvent);
    }
    return {status, 0};
}

Answer HandleDisableEvent(PIRP irp, PFILE_OBJECT file, Filter *f, Pin *pin, PVOID in, ULONG inLength)
{
    CPort *port = f ? f->port : pin->filter->port;
    PUNKNOWN minor = pin ? pin->stream : nullptr;
    ULONG pinId = pin ? pin->pinId : ULONG(-1);
    if (!in || inLength == 0)
    {
        // Every event of the file.
        while (PKSEVENT_ENTRY entry = port->TakeEvent(file, nullptr))
            RemoveEntry(port, entry, minor, irp, pinId);
        return {STATUS_SUCCESS, 0};
    }
    if (inLength < sizeof(KSEVENTDATA))
        return {STATUS_INVALID_BUFFER_SIZE, 0};
    PKSEVENT_ENTRY entry = port->TakeEvent(file, in);
    if (!entry)
        return {STATUS_UNSUCCESSFUL, 0};
    RemoveEntry(port, entry, minor, irp, pinId);
    return {STATUS_SUCCESS, 0};
}

bool MatchesRanges(const KSPIN_DESCRIPTOR &pin, PKSDATAFORMAT format)
{
    bool match = false;
    ForEachRange(pin, [&](PKSDATARANGE range, const KSATTRIBUTE_LIST *) {
        if (!GuidMatch(format->MajorFormat, range->MajorFormat) || !GuidMatch(format->SubFormat, range->SubFormat) ||
            !GuidMatch(format->Specifier, range->Specifier))
            return true;
        // Audio ranges bound the wave format's channels, bits and rate.
        if (IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
            range->FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
            IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
            format->FormatSize >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))
        {
            auto *audio = reinterpret_cast<PKSDATARANGE_AUDIO>(range);
            WAVEFORMATEXTENSIBLE w{};
            ULONG waveBytes = format->FormatSize - sizeof(KSDATAFORMAT);
            memcpy(&w, format + 1, waveBytes < sizeof w ? waveBytes : sizeof w);
            ULONG bits = w.Format.wBitsPerSample;
            if (w.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && w.Format.cbSize >= 22 &&
                waveBytes >= sizeof(WAVEFORMATEXTENSIBLE))
                bits = w.Samples.wValidBitsPerSample;
            if (w.Format.nChannels == 0 || w.Format.nChannels > audio->MaximumChannels ||
                bits < audio->MinimumBitsPerSample || bits > audio->MaximumBitsPerSample ||
                w.Format.nSamplesPerSec < audio->MinimumSampleFrequency ||
                w.Format.nSamplesPerSec > audio->MaximumSampleFrequency)
                return true;
        }
        match = true;
        return false;
    });
    return match;
}

void DestroyPin(Pin *pin)
{
    CPort *port = pin->filter->port;
    if (pin->stream)
    {
        StepState(pin, KSSTATE_STOP, true);
        DisableAllEvents(port, pin->file, pin->stream);
    }
    if (pin->serviceGroup)
    {
        pin->serviceGroup->RemoveMember(&pin->sink);
        pin->serviceGroup->Release();
    }
    if (pin->dma)
        pin->dma->Release();
    if (pin->stream)
        pin->stream->Release();
    if (pin->sink.refs != 0)
        verifier::Fail(verifier::Fault::Other, "a service group still holds a closed pin");
    if (pin->format)
        ExFreePoolWithTag(pin->format, kTagBuffer);
    Filter *f = pin->filter;
    FreePoolObject(pin);
    ReleaseFilter(f);
}
} // namespace

STDMETHODIMP CPinSink::QueryInterface(REFIID id, PVOID *object)
{
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IServiceSink))
    {
        *object = static_cast<IServiceSink *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(void) CPinSink::RequestService()
{
    InterlockedIncrement(&serviceCount);
    KeSetEvent(&serviced, IO_NO_INCREMENT, FALSE);
}

Filter *FilterOf(PFILE_OBJECT file)
{
    FileContext *c = ContextOf(file);
    return c && c->kind == ObjectKind::Filter ? static_cast<Filter *>(c) : nullptr;
}

Pin *PinOf(PFILE_OBJECT file)
{
    FileContext *c = ContextOf(file);
    return c && c->kind == ObjectKind::Pin ? static_cast<Pin *>(c) : nullptr;
}

NTSTATUS CreateFilter(Device *d, PIRP, PFILE_OBJECT file)
{
    std::u16string name(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / sizeof(WCHAR));
    if (!name.empty() && name[0] == u'\\')
        name.erase(0, 1);
    UNICODE_STRING wanted;
    wanted.Buffer = name.data();
    wanted.Length = wanted.MaximumLength = (USHORT)(name.size() * sizeof(WCHAR));
    CPort *port = nullptr;
    {
        std::lock_guard<std::mutex> g(d->m);
        standin::detail::NoPreemption noSwitch; // references change under the lock
        for (auto &s : d->subdevices)
        {
            UNICODE_STRING have;
            have.Buffer = s.name.data();
            have.Length = have.MaximumLength = (USHORT)(s.name.size() * sizeof(WCHAR));
            if (RtlEqualUnicodeString(&have, &wanted, TRUE))
            {
                port = s.port;
                port->AddRef();
                break;
            }
        }
    }
    if (!port)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    Filter *f = NewPoolObject<Filter>();
    if (!f)
    {
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    f->kind = ObjectKind::Filter;
    f->port = port;
    port->FilterOpened();
    f->pinInstances.assign(port->Descriptor()->PinCount, 0);
    f->file = file;
    f->refs = 1;
    file->FsContext = f;
    Register(f);
    return STATUS_SUCCESS;
}

NTSTATUS CreatePin(Device *, PIRP irp, PFILE_OBJECT file, Filter *filter, const void *request, ULONG bytes)
{
    CPort *port = filter->port;
    const PCFILTER_DESCRIPTOR *d = port->Descriptor();
    if (bytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
        return STATUS_INVALID_BUFFER_SIZE;
    // The port's aligned copy of the request: the connect request, then the format.
    auto *copy = static_cast<uint8_t *>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTagBuffer));
    if (!copy)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(copy, request, bytes);
    auto fail = [&](NTSTATUS s) {
        ExFreePoolWithTag(copy, kTagBuffer);
        return s;
    };
    auto *connect = reinterpret_cast<PKSPIN_CONNECT>(copy);
    ULONG formatBytes = bytes - sizeof(KSPIN_CONNECT);
    auto *format = reinterpret_cast<PKSDATAFORMAT>(copy + sizeof(KSPIN_CONNECT));
    if (connect->PinId >= d->PinCount)
        return fail(STATUS_INVALID_PARAMETER);
    const PCPIN_DESCRIPTOR *pd = PinAt(d, connect->PinId);
    const KSPIN_DESCRIPTOR &ks = pd->KsPinDescriptor;
    if (port->Kind() != PortKind::WaveCyclic || ks.Communication == KSPIN_COMMUNICATION_NONE ||
        ks.Communication == KSPIN_COMMUNICATION_BRIDGE)
        return fail(STATUS_INVALID_DEVICE_REQUEST); // not a pin that can be instantiated
    if (ks.InterfacesCount)
    {
        bool known = false;
        for (ULONG i = 0; i < ks.InterfacesCount; ++i)
            known |= IsEqualGUID(ks.Interfaces[i].Set, connect->Interface.Set) &&
                     ks.Interfaces[i].Id == connect->Interface.Id;
        if (!known)
            return fail(STATUS_NO_MATCH);
    }
    if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > formatBytes)
        return fail(STATUS_INVALID_PARAMETER);
    if (format->Flags & KSDATAFORMAT_ATTRIBUTES)
    {
        // The attribute list must lie wholly inside what the client sent.
        ULONG at = Round8(format->FormatSize);
        if (at + sizeof(KSMULTIPLE_ITEM) > formatBytes)
            return fail(STATUS_INVALID_PARAMETER);
        KSMULTIPLE_ITEM list;
        memcpy(&list, reinterpret_cast<uint8_t *>(format) + at, sizeof list);
        if (list.Size < sizeof list || list.Size > formatBytes - at)
            return fail(STATUS_INVALID_PARAMETER);
    }
    if (!MatchesRanges(ks, format))
        return fail(STATUS_NO_MATCH);
    {
        std::lock_guard<std::mutex> g(port->instanceLock);
        if (filter->pinInstances[connect->PinId] >= pd->MaxFilterInstanceCount ||
            port->globalPinInstances[connect->PinId] >= pd->MaxGlobalInstanceCount)
            return fail(STATUS_INSUFFICIENT_RESOURCES);
        filter->pinInstances[connect->PinId]++;
        port->globalPinInstances[connect->PinId]++;
    }
    Pin *pin = NewPoolObject<Pin>();
    if (!pin)
    {
        std::lock_guard<std::mutex> g(port->instanceLock);
        filter->pinInstances[connect->PinId]--;
        port->globalPinInstances[connect->PinId]--;
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    }
    pin->kind = ObjectKind::Pin;
    pin->filter = filter;
    InterlockedIncrement(&filter->refs);
    pin->file = file;
    pin->pinId = connect->PinId;
    pin->capture = ks.DataFlow == KSPIN_DATAFLOW_OUT;
    pin->state = KSSTATE_STOP;
    KeInitializeEvent(&pin->sink.serviced, SynchronizationEvent, FALSE);
    // The pin keeps the format (and its attribute list) at the start of a block of its own.
    pin->formatBytes = formatBytes;
    pin->format = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, formatBytes, kTagBuffer));
    NTSTATUS status = pin->format ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
    {
        memcpy(pin->format, format, formatBytes);
        auto *miniport = static_cast<PMINIPORTWAVECYCLIC>(port->Miniport());
        status = miniport->NewStream(&pin->stream, NULL, NonPagedPool, pin->pinId, pin->capture ? TRUE : FALSE,
                                     pin->format, &pin->dma, &pin->serviceGroup);
        if (NT_SUCCESS(status) && (!pin->stream || !pin->dma))
        {
            verifier::Fail(verifier::Fault::Other, "NewStream succeeded without a stream or a DMA channel");
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status))
    {
        pin->notificationInterval = pin->stream->SetNotificationFreq(10, &pin->framingSize);
        if (pin->dma->BufferSize() == 0)
            status = pin->dma->AllocateBuffer(pin->framingSize ? pin->framingSize * 10 : PAGE_SIZE, NULL);
    }
    if (NT_SUCCESS(status) && pin->serviceGroup)
        status = pin->serviceGroup->AddMember(&pin->sink);
    ExFreePoolWithTag(copy, kTagBuffer);
    if (!NT_SUCCESS(status))
    {
        {
            std::lock_guard<std::mutex> g(port->instanceLock);
            filter->pinInstances[pin->pinId]--;
            port->globalPinInstances[pin->pinId]--;
        }
        DestroyPin(pin);
        return status;
    }
    (void)irp;
    file->FsContext = pin;
    Register(pin);
    return STATUS_SUCCESS;
}

void CloseObject(PFILE_OBJECT file)
{
    FileContext *c = ContextOf(file);
    if (!c)
        return;
    Unregister(c);
    file->FsContext = nullptr;
    if (c->kind == ObjectKind::Pin)
    {
        auto *pin = static_cast<Pin *>(c);
        {
            std::lock_guard<std::mutex> g(pin->filter->port->instanceLock);
            pin->filter->pinInstances[pin->pinId]--;
            pin->filter->port->globalPinInstances[pin->pinId]--;
        }
        DestroyPin(pin);
        return;
    }
    auto *f = static_cast<Filter *>(c);
    DisableAllEvents(f->port, file, nullptr);
    ReleaseFilter(f);
}

void DisableAllEvents(CPort *port, PFILE_OBJECT file, PUNKNOWN minorTarget)
{
    Pin *pin = PinOf(file);
    ULONG pinId = pin ? pin->pinId : ULONG(-1);
    while (PKSEVENT_ENTRY entry = port->TakeEvent(file, nullptr))
        RemoveEntry(port, entry, minorTarget, nullptr, pinId);
}

NTSTATUS DispatchKsIoctl(PIRP irp, PIO_STACK_LOCATION stack)
{
    PFILE_OBJECT file = stack->FileObject;
    Filter *f = FilterOf(file);
    Pin *pin = f ? nullptr : PinOf(file);
    Answer a{STATUS_INVALID_DEVICE_REQUEST, 0};
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    PVOID out = irp->UserBuffer;
    if (f || pin)
    {
        if (code == IOCTL_KS_DISABLE_EVENT)
            a = HandleDisableEvent(irp, file, f, pin, in, inLength);
        else if (code == IOCTL_KS_PROPERTY || code == IOCTL_KS_ENABLE_EVENT)
        {
            ULONG header = sizeof(KSIDENTIFIER);
            if (!in || inLength < header)
                a = {STATUS_INVALID_BUFFER_SIZE, 0};
            else
            {
                // Requests are read from the port's own copy of the input.
                auto *copy = static_cast<uint8_t *>(ExAllocatePoolWithTag(NonPagedPool, inLength, kTagBuffer));
                if (!copy)
                    a = {STATUS_INSUFFICIENT_RESOURCES, 0};
                else
                {
                    memcpy(copy, in, inLength);
                    a = code == IOCTL_KS_PROPERTY
                            ? HandleProperty(irp, file, f, pin, copy, inLength, out, outLength)
                            : HandleEnableEvent(irp, file, f, pin, copy, inLength, out, outLength);
                    ExFreePoolWithTag(copy, kTagBuffer);
                }
            }
        }
    }
    irp->IoStatus.Status = a.status;
    irp->IoStatus.Information = a.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return a.status;
}
} // namespace portcls

// ---------------------------------------------------------------------------
// Inspection for the host and the tests
// ---------------------------------------------------------------------------
namespace pcstandin
{
const char16_t kPinName[] = u"{634F806F-ABF4-407C-9660-02249B191BF4}";

std::u16string PinCreateName(const KSPIN_CONNECT &connect, const void *format, ULONG formatBytes)
{
    std::vector<uint8_t> bytes(sizeof connect + formatBytes + 1, 0);
    memcpy(bytes.data(), &connect, sizeof connect);
    memcpy(bytes.data() + sizeof connect, format, formatBytes);
    size_t units = (sizeof connect + formatBytes + 1) / 2;
    std::u16string name = std::u16string(u"\\") + kPinName;
    std::u16string payload(units, u'\0');
    memcpy(payload.data(), bytes.data(), units * 2);
    return name + payload;
}

bool GetPinBuffer(PFILE_OBJECT file, PVOID *address, ULONG *size)
{
    portcls::Pin *pin = portcls::PinOf(file);
    if (!pin || !pin->dma)
        return false;
    *address = pin->dma->SystemAddress();
    *size = pin->dma->BufferSize();
    return true;
}

LONG PinServiceCount(PFILE_OBJECT file)
{
    portcls::Pin *pin = portcls::PinOf(file);
    return pin ? pin->sink.serviceCount : -1;
}

PKEVENT PinServiceEvent(PFILE_OBJECT file)
{
    portcls::Pin *pin = portcls::PinOf(file);
    return pin ? &pin->sink.serviced : nullptr;
}

KSSTATE PinState(PFILE_OBJECT file)
{
    portcls::Pin *pin = portcls::PinOf(file);
    return pin ? pin->state : KSSTATE_STOP;
}

void ResetForTest()
{
    SetVersion(kVersionWin10);
}
} // namespace pcstandin
