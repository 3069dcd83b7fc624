// The test adapter driver and its miniports.
#include "test_adapter.h"

#include "platform/standin.h"

namespace testadapter
{
const GUID KSPROPSETID_TestPrivate = {0x7E57AB1E, 0x0001, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};

namespace
{
Counters g_seen;
PPORTEVENTS g_topologyEvents;
bool g_refuseQueryPower;
ULONG g_powerDownMs;
bool g_frozen;
ULONGLONG g_frozenAt;
ULONG g_jump;
ULONGLONG g_jumpAt;

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------
KSDATARANGE g_bridgeRange = {sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                             KSDATAFORMAT_SPECIFIER_NONE};
PKSDATARANGE g_bridgeRanges[] = {&g_bridgeRange};

KSDATARANGE_AUDIO g_pcmRange = {{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                 KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                2,
                                16,
                                16,
                                44100,
                                48000};
KSATTRIBUTE g_modeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
PKSATTRIBUTE g_modeAttributes[] = {&g_modeAttribute};
KSATTRIBUTE_LIST g_attributeList = {1, g_modeAttributes};
PKSDATARANGE g_waveRanges[] = {&g_pcmRange.DataRange, reinterpret_cast<PKSDATARANGE>(&g_attributeList)};
KSPIN_INTERFACE g_streaming = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};

LONG *ChannelValue(PPCPROPERTY_REQUEST r, NTSTATUS *status)
{
    if (r->InstanceSize < sizeof(ULONG) || !r->Instance)
    {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    ULONG channel = *static_cast<PULONG>(r->Instance);
    if (channel >= 2)
    {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return &g_seen.volume[channel];
}

void Note(PPCPROPERTY_REQUEST r)
{
    g_seen.lastVerb = r->Verb;
    g_seen.lastNode = r->Node;
    g_seen.lastInstanceSize = r->InstanceSize;
    g_seen.lastValueSize = r->ValueSize;
}

NTSTATUS VolumeHandler(PPCPROPERTY_REQUEST r)
{
    ++g_seen.volumeCalls;
    Note(r);
    if (r->Verb == KSPROPERTY_TYPE_BASICSUPPORT)
    {
        // Three sizes: too small for a ULONG, the access flags, the description.
        const ULONG full = kVolumeBasicSupportSize;
        if (r->ValueSize < sizeof(ULONG))
        {
            r->ValueSize = full;
            return STATUS_BUFFER_TOO_SMALL;
        }
        ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        if (r->ValueSize < sizeof(KSPROPERTY_DESCRIPTION))
        {
            *static_cast<PULONG>(r->Value) = access;
            r->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        auto *d = static_cast<PKSPROPERTY_DESCRIPTION>(r->Value);
        d->AccessFlags = access;
        d->DescriptionSize = full;
        d->PropTypeSet.Set = KSPROPTYPESETID_General;
        d->PropTypeSet.Id = VT_I4;
        d->PropTypeSet.Flags = 0;
        d->Reserved = 0;
        if (r->ValueSize < full)
        {
            d->MembersListCount = 0;
            r->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_SUCCESS;
        }
        d->MembersListCount = 1;
        auto *h = reinterpret_cast<PKSPROPERTY_MEMBERSHEADER>(d + 1);
        h->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
        h->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
        h->MembersCount = 2;
        h->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
        auto *s = reinterpret_cast<PKSPROPERTY_STEPPING_LONG>(h + 1);
        for (int c = 0; c < 2; ++c)
        {
            s[c].SteppingDelta = 0x8000;
            s[c].Reserved = 0;
            s[c].Bounds.SignedMinimum = -96 * 65536;
            s[c].Bounds.SignedMaximum = 0;
        }
        r->ValueSize = full;
        return STATUS_SUCCESS;
    }
    NTSTATUS status;
    LONG *value = ChannelValue(r, &status);
    if (!value)
        return status;
    if (r->ValueSize < sizeof(LONG))
    {
        r->ValueSize = sizeof(LONG);
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (r->Verb == KSPROPERTY_TYPE_GET)
        *static_cast<PLONG>(r->Value) = *value;
    else
        *value = *static_cast<PLONG>(r->Value);
    r->ValueSize = sizeof(LONG);
    return STATUS_SUCCESS;
}

NTSTATUS MuteHandler(PPCPROPERTY_REQUEST r)
{
    ++g_seen.muteCalls;
    Note(r);
    NTSTATUS status;
    if (!ChannelValue(r, &status))
        return status;
    ULONG channel = *static_cast<PULONG>(r->Instance);
    if (r->ValueSize < sizeof(BOOL))
        return STATUS_BUFFER_TOO_SMALL;
    if (r->Verb == KSPROPERTY_TYPE_GET)
        *static_cast<BOOL *>(r->Value) = g_seen.mute[channel];
    else
    {
        g_seen.mute[channel] = *static_cast<BOOL *>(r->Value);
        // A mute change is announced on the volume node, from inside the handler.
        if (g_topologyEvents)
        {
            GUID set = KSEVENTSETID_AudioControlChange;
            g_topologyEvents->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, 0);
        }
    }
    r->ValueSize = sizeof(BOOL);
    return STATUS_SUCCESS;
}

NTSTATUS JackHandler(PPCPROPERTY_REQUEST r)
{
    ++g_seen.jackCalls;
    Note(r);
    if (r->InstanceSize < sizeof(ULONG) || *static_cast<PULONG>(r->Instance) != 1)
        return STATUS_INVALID_PARAMETER; // only the speaker pin has a jack
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION);
    if (r->ValueSize == 0)
    {
        r->ValueSize = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (r->ValueSize < size)
        return STATUS_BUFFER_TOO_SMALL;
    auto *m = static_cast<PKSMULTIPLE_ITEM>(r->Value);
    m->Size = size;
    m->Count = 1;
    auto *j = reinterpret_cast<PKSJACK_DESCRIPTION>(m + 1);
    j->ChannelMapping = KSAUDIO_SPEAKER_STEREO;
    j->Color = 0x00112233;
    j->ConnectionType = eConnType3Point5mm;
    j->GeoLocation = eGeoLocRear;
    j->GenLocation = eGenLocPrimaryBox;
    j->PortConnection = ePortConnJack;
    j->IsConnected = TRUE;
    r->ValueSize = size;
    return STATUS_SUCCESS;
}

NTSTATUS PrivateHandler(PPCPROPERTY_REQUEST r)
{
    ++g_seen.privateCalls;
    Note(r);
    if (r->ValueSize < 32)
        return STATUS_INVALID_DEVICE_REQUEST;
    memset(r->Value, 0x5A, 32);
    r->ValueSize = 32;
    return STATUS_SUCCESS;
}

NTSTATUS ControlChangeHandler(PPCEVENT_REQUEST r)
{
    if (r->Node >= 2)
        return STATUS_INVALID_PARAMETER;
    switch (r->Verb)
    {
    case PCEVENT_VERB_ADD:
        ++g_seen.eventAdds;
        if (!r->EventEntry || !g_topologyEvents)
            return STATUS_UNSUCCESSFUL;
        g_topologyEvents->AddEventToEventList(r->EventEntry);
        return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE:
        ++g_seen.eventRemoves;
        return STATUS_SUCCESS;
    case PCEVENT_VERB_SUPPORT:
        ++g_seen.eventSupports;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

const PCPROPERTY_ITEM g_volumeProps[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                          KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
                                          VolumeHandler}};
const PCEVENT_ITEM g_controlEvents[] = {{&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                         KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT, ControlChangeHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(g_volumeTable, g_volumeProps, g_controlEvents);
const PCPROPERTY_ITEM g_muteProps[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, MuteHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP(g_muteTable, g_muteProps);
// Answers more bytes than it was given: a faulty handler.
NTSTATUS OverlongHandler(PPCPROPERTY_REQUEST r)
{
    Note(r);
    if (r->ValueSize < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    *static_cast<PULONG>(r->Value) = 0xA5A5A5A5;
    r->ValueSize += 8;
    return STATUS_SUCCESS;
}

const PCPROPERTY_ITEM g_topoFilterProps[] = {
    {&KSPROPSETID_TestPrivate, 2, KSPROPERTY_TYPE_GET, OverlongHandler},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, JackHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP(g_topoFilterTable, g_topoFilterProps);

// A bridge pin: no instances, one bridge range, flowing `flow`.
constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow, const GUID *category = &KSCATEGORY_AUDIO,
                                     const GUID *name = NULL)
{
    return {0, 0, 0, NULL, {0, NULL, 0, NULL, 1, g_bridgeRanges, flow, KSPIN_COMMUNICATION_NONE, category, name, {0}}};
}

// The streaming sink pin of a wave filter: one instance, the PCM and attribute ranges.
constexpr PCPIN_DESCRIPTOR StreamingPin(KSPIN_DATAFLOW flow)
{
    return {1,
            1,
            1,
            NULL,
            {1, &g_streaming, 0, NULL, 2, g_waveRanges, flow, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, NULL, {0}}};
}

// A filter over the given tables, each count taken from its array.
template <size_t Pins, size_t Nodes, size_t Connections, size_t Categories>
constexpr PCFILTER_DESCRIPTOR FilterOf(const PCAUTOMATION_TABLE *automation, const PCPIN_DESCRIPTOR (&pins)[Pins],
                                       const PCNODE_DESCRIPTOR (&nodes)[Nodes],
                                       const PCCONNECTION_DESCRIPTOR (&connections)[Connections],
                                       const GUID (&categories)[Categories])
{
    PCFILTER_DESCRIPTOR filter = {};
    filter.AutomationTable = automation;
    filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
    filter.PinCount = Pins;
    filter.Pins = pins;
    filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    filter.NodeCount = Nodes;
    filter.Nodes = nodes;
    filter.ConnectionCount = Connections;
    filter.Connections = connections;
    filter.CategoryCount = Categories;
    filter.Categories = categories;
    return filter;
}

const PCPIN_DESCRIPTOR g_topoPins[] = {
    BridgePin(KSPIN_DATAFLOW_IN),
    BridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &PINNAME_SPDIF_OUT),
};
const PCNODE_DESCRIPTOR g_topoNodes[] = {
    {0, &g_volumeTable, &KSNODETYPE_VOLUME, NULL},
    {0, &g_muteTable, &KSNODETYPE_MUTE, NULL},
};
const PCCONNECTION_DESCRIPTOR g_topoConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, 1, 1},
    {1, 0, PCFILTER_NODE, 1},
};
const GUID g_topoCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
const PCFILTER_DESCRIPTOR g_topoFilter =
    FilterOf(&g_topoFilterTable, g_topoPins, g_topoNodes, g_topoConnections, g_topoCategories);

const PCPROPERTY_ITEM g_waveFilterProps[] = {{&KSPROPSETID_TestPrivate, 1, KSPROPERTY_TYPE_GET, PrivateHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP(g_waveFilterTable, g_waveFilterProps);
const PCPIN_DESCRIPTOR g_wavePins[] = {StreamingPin(KSPIN_DATAFLOW_IN), BridgePin(KSPIN_DATAFLOW_OUT)};
const PCNODE_DESCRIPTOR g_waveNodes[] = {{0, NULL, &KSNODETYPE_DAC, NULL}};
const PCCONNECTION_DESCRIPTOR g_waveConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
const GUID g_waveCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
const PCFILTER_DESCRIPTOR g_waveFilter =
    FilterOf(&g_waveFilterTable, g_wavePins, g_waveNodes, g_waveConnections, g_waveCategories);

const PCPIN_DESCRIPTOR g_capturePins[] = {StreamingPin(KSPIN_DATAFLOW_OUT), BridgePin(KSPIN_DATAFLOW_IN)};
const PCNODE_DESCRIPTOR g_captureNodes[] = {{0, NULL, &KSNODETYPE_ADC, NULL}};
const PCCONNECTION_DESCRIPTOR g_captureConnections[] = {{PCFILTER_NODE, 1, 0, 1}, {0, 0, PCFILTER_NODE, 0}};
const GUID g_captureCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};
const PCFILTER_DESCRIPTOR g_captureFilter =
    FilterOf(&g_waveFilterTable, g_capturePins, g_captureNodes, g_captureConnections, g_captureCategories);

// A graph an audio stack refuses: node 1's input 1 is unconnected (only its
// input 2 is), a connection is listed twice, one leads to a pin that does not
// exist, and node 2 has no input at all.
const PCNODE_DESCRIPTOR g_brokenNodes[] = {
    {0, &g_volumeTable, &KSNODETYPE_VOLUME, NULL},
    {0, &g_muteTable, &KSNODETYPE_MUTE, NULL},
    {0, NULL, &KSNODETYPE_SUM, NULL},
};
const PCCONNECTION_DESCRIPTOR g_brokenConnections[] = {
    {PCFILTER_NODE, 0, 0, 1}, {0, 0, 1, 2}, {0, 0, 1, 2}, {1, 0, PCFILTER_NODE, 1}, {2, 0, PCFILTER_NODE, 7},
};
const PCFILTER_DESCRIPTOR g_brokenFilter =
    FilterOf(&g_topoFilterTable, g_topoPins, g_brokenNodes, g_brokenConnections, g_topoCategories);

// ---------------------------------------------------------------------------
// Miniports
// ---------------------------------------------------------------------------
class CTopology : public IMiniportTopology, public IPowerNotify, public CUnknown
{
  public:
    IMP_CONSTRUCTOR(CTopology)
    ~CTopology() override
    {
        ++g_seen.topologiesDestroyed;
        if (m_Events)
        {
            if (g_topologyEvents == m_Events)
                g_topologyEvents = nullptr;
            m_Events->Release();
        }
        if (m_Port)
            m_Port->Release();
    }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR *d) override
    {
        if (!m_Port)
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        *d = const_cast<PPCFILTER_DESCRIPTOR>(m_Broken ? &g_brokenFilter : &g_topoFilter);
        return STATUS_SUCCESS;
    }
    void SetBroken()
    {
        m_Broken = true;
    }
    STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) override
    {
        if (!port)
            return STATUS_INVALID_PARAMETER;
        NTSTATUS s = port->QueryInterface(IID_IPortEvents, (PVOID *)&m_Events);
        if (!NT_SUCCESS(s))
            return s;
        m_Port = port;
        m_Port->AddRef();
        g_topologyEvents = m_Events;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE state) override
    {
        ++g_seen.powerNotifies;
        g_seen.lastNotify = state.DeviceState;
        if (KeGetCurrentIrql() > g_seen.highestPowerIrql)
            g_seen.highestPowerIrql = KeGetCurrentIrql();
    }

  private:
    PPORTTOPOLOGY m_Port;
    PPORTEVENTS m_Events;
    bool m_Broken;
};

class CBrokenTopology : public CTopology
{
  public:
    explicit CBrokenTopology(PUNKNOWN outer) : CTopology(outer)
    {
        SetBroken();
    }
};

STDMETHODIMP CTopology::NonDelegatingQueryInterface(REFIID id, PVOID *object)
{
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportTopology))
        *object = static_cast<IMiniportTopology *>(this);
    else if (IsEqualGUID(id, IID_IPowerNotify))
        *object = static_cast<IPowerNotify *>(this);
    else
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

class CWave;

// Plays on the virtual clock; a periodic timer notifies the port under the
// stream's lock, as a hardware interrupt path would.
class CStream : public IMiniportWaveCyclicStream, public IDmaChannel, public CUnknown
{
  public:
    IMP_CONSTRUCTOR(CStream)
    ~CStream() override
    {
        KeCancelTimer(&m_Timer);
        KeRemoveQueueDpc(&m_Dpc);
        KeFlushQueuedDpcs();
        if (m_ServiceGroup)
            m_ServiceGroup->Release();
        if (m_Port)
            m_Port->Release();
        FreeBuffer();
        ++g_seen.streamsDestroyed;
    }
    DECLARE_STD_UNKNOWN()

    NTSTATUS Init(PPORTWAVECYCLIC port, bool capture)
    {
        m_Capture = capture;
        KeInitializeSpinLock(&m_Lock);
        KeInitializeTimerEx(&m_Timer, NotificationTimer);
        KeInitializeDpc(&m_Dpc, TimerDpc, this);
        m_Port = port;
        m_Port->AddRef();
        NTSTATUS s = PcNewServiceGroup(&m_ServiceGroup, NULL);
        if (!NT_SUCCESS(s))
            return s;
        ++g_seen.streamsCreated;
        g_seen.streamState = KSSTATE_STOP;
        return STATUS_SUCCESS;
    }
    PSERVICEGROUP ServiceGroup()
    {
        return m_ServiceGroup;
    }

    // IMiniportWaveCyclicStream
    STDMETHODIMP SetFormat(PKSDATAFORMAT) override
    {
        return m_State == KSSTATE_RUN ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG, PULONG framingSize) override
    {
        *framingSize = kBytesPerSecond / 100;
        return 10;
    }
    STDMETHODIMP SetState(KSSTATE state) override
    {
        LONG step = (LONG)state - (LONG)m_State;
        if (step != 1 && step != -1)
            ++g_seen.stateSkips;
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        if (state == KSSTATE_RUN)
        {
            m_Start = KeQueryInterruptTime();
            LARGE_INTEGER due;
            due.QuadPart = -(LONGLONG)(10 * 10000);
            KeSetTimerEx(&m_Timer, due, 10, &m_Dpc);
        }
        else if (m_State == KSSTATE_RUN)
        {
            m_Base = PositionLocked();
            KeCancelTimer(&m_Timer);
        }
        if (state <= KSSTATE_ACQUIRE)
            m_Base = m_Filled = 0;
        m_State = state;
        KeReleaseSpinLock(&m_Lock, irql);
        g_seen.streamState = state;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetPosition(PULONG position) override
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        *position = PositionLocked();
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP NormalizePhysicalPosition(PLONGLONG position) override
    {
        *position = *position * 10000000 / kBytesPerSecond;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Silence(PVOID buffer, ULONG count) override
    {
        memset(buffer, 0, count);
    }

    // IDmaChannel
    STDMETHODIMP AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS) override
    {
        auto *b = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, size, 'fBsT'));
        if (!b)
            return STATUS_INSUFFICIENT_RESOURCES;
        FreeBuffer();
        m_Buffer = b;
        m_Size = size;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) FreeBuffer() override
    {
        if (m_Buffer)
            ExFreePoolWithTag(m_Buffer, 'fBsT');
        m_Buffer = nullptr;
        m_Size = 0;
    }
    STDMETHODIMP_(ULONG) TransferCount() override
    {
        return m_Size;
    }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override
    {
        return 1 << 20;
    }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override
    {
        return m_Size;
    }
    STDMETHODIMP_(ULONG) BufferSize() override
    {
        return m_Size;
    }
    STDMETHODIMP_(void) SetBufferSize(ULONG size) override
    {
        if (size <= m_Size)
            m_Size = size;
    }
    STDMETHODIMP_(PVOID) SystemAddress() override
    {
        return m_Buffer;
    }
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress(PPHYSICAL_ADDRESS address) override
    {
        address->QuadPart = 0;
        return *address;
    }
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override
    {
        return nullptr;
    }
    STDMETHODIMP_(void) CopyTo(PVOID d, PVOID s, ULONG n) override
    {
        memcpy(d, s, n);
    }
    STDMETHODIMP_(void) CopyFrom(PVOID d, PVOID s, ULONG n) override
    {
        memcpy(d, s, n);
    }

  private:
    ULONG PositionLocked()
    {
        if (!m_Size)
            return 0;
        ULONGLONG played = m_Base + (KeQueryInterruptTime() >= g_jumpAt ? g_jump : 0);
        if (m_State == KSSTATE_RUN)
            played += ((g_frozen ? g_frozenAt : KeQueryInterruptTime()) - m_Start) * kBytesPerSecond / 10000000;
        played = played / kBlockAlign * kBlockAlign;
        // Capture: the bytes before the position have arrived, each the low
        // byte of five times its stream offset.
        for (; m_Capture && m_Filled < played; ++m_Filled)
            m_Buffer[m_Filled % m_Size] = (UCHAR)(m_Filled * 5);
        return (ULONG)(played % m_Size);
    }
    static void TimerDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto *self = static_cast<CStream *>(context);
        KeAcquireSpinLockAtDpcLevel(&self->m_Lock);
        ++g_seen.notifies;
        self->m_Port->Notify(self->m_ServiceGroup);
        KeReleaseSpinLockFromDpcLevel(&self->m_Lock);
    }

    KSPIN_LOCK m_Lock;
    KTIMER m_Timer;
    KDPC m_Dpc;
    PPORTWAVECYCLIC m_Port;
    PSERVICEGROUP m_ServiceGroup;
    PUCHAR m_Buffer;
    ULONG m_Size;
    KSSTATE m_State;
    ULONGLONG m_Start;
    ULONGLONG m_Base;
    ULONGLONG m_Filled;
    bool m_Capture;
};

STDMETHODIMP CStream::NonDelegatingQueryInterface(REFIID id, PVOID *object)
{
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IMiniportWaveCyclicStream))
        *object = static_cast<IMiniportWaveCyclicStream *>(this);
    else if (IsEqualGUID(id, IID_IDmaChannel))
        *object = static_cast<IDmaChannel *>(this);
    else
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

class CWave : public IMiniportWaveCyclic, public IMiniportAudioSignalProcessing, public CUnknown
{
  public:
    IMP_CONSTRUCTOR(CWave)
    ~CWave() override
    {
        ++g_seen.wavesDestroyed;
        if (m_Port)
            m_Port->Release();
    }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR *d) override
    {
        if (!m_Port)
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        *d = const_cast<PPCFILTER_DESCRIPTOR>(m_Capture ? &g_captureFilter : &g_waveFilter);
        return STATUS_SUCCESS;
    }
    // The usual protocol: size first, then a WAVEFORMATEXTENSIBLE format of
    // the highest rate and bits both ranges allow.
    STDMETHODIMP DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE ours, ULONG outputLength,
                                       PVOID result, PULONG resultLength) override
    {
        const ULONG size = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
        if (pin != 0 || client->FormatSize < sizeof(KSDATARANGE_AUDIO))
            return STATUS_NO_MATCH;
        auto *c = reinterpret_cast<PKSDATARANGE_AUDIO>(client);
        auto *o = reinterpret_cast<PKSDATARANGE_AUDIO>(ours);
        ULONG rate = c->MaximumSampleFrequency < o->MaximumSampleFrequency ? c->MaximumSampleFrequency
                                                                           : o->MaximumSampleFrequency;
        ULONG bits =
            c->MaximumBitsPerSample < o->MaximumBitsPerSample ? c->MaximumBitsPerSample : o->MaximumBitsPerSample;
        if (rate < c->MinimumSampleFrequency || rate < o->MinimumSampleFrequency || bits < c->MinimumBitsPerSample ||
            bits < o->MinimumBitsPerSample)
            return STATUS_NO_MATCH;
        *resultLength = size;
        if (outputLength == 0)
            return STATUS_BUFFER_OVERFLOW;
        if (outputLength < size)
            return STATUS_BUFFER_TOO_SMALL;
        auto *f = static_cast<PKSDATAFORMAT>(result);
        *f = *ours;
        f->Flags = 0;
        f->FormatSize = size;
        auto *w = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(f + 1);
        w->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        w->Format.nChannels = 2;
        w->Format.nSamplesPerSec = rate;
        w->Format.wBitsPerSample = (WORD)bits;
        w->Format.nBlockAlign = (WORD)(2 * bits / 8);
        w->Format.nAvgBytesPerSec = rate * w->Format.nBlockAlign;
        w->Format.cbSize = 22;
        w->Samples.wValidBitsPerSample = (WORD)bits;
        w->dwChannelMask = KSAUDIO_SPEAKER_STEREO;
        w->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        f->SampleSize = w->Format.nBlockAlign;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) override
    {
        if (!port)
            return STATUS_INVALID_PARAMETER;
        m_Port = port;
        m_Port->AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM *stream, PUNKNOWN outer, POOL_TYPE, ULONG pin, BOOLEAN capture,
                           PKSDATAFORMAT format, PDMACHANNEL *dma, PSERVICEGROUP *serviceGroup) override
    {
        if (pin != 0 || (capture != FALSE) != m_Capture ||
            format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))
            return STATUS_INVALID_PARAMETER;
        auto *s = new (NonPagedPool, 'mStT') CStream(outer);
        if (!s)
            return STATUS_INSUFFICIENT_RESOURCES;
        s->AddRef();
        NTSTATUS status = s->Init(m_Port, m_Capture);
        if (NT_SUCCESS(status))
            status = s->AllocateBuffer(kBytesPerSecond / 20, NULL);
        if (NT_SUCCESS(status))
        {
            *stream = s;
            s->AddRef();
            *dma = s;
            s->AddRef();
            *serviceGroup = s->ServiceGroup();
            (*serviceGroup)->AddRef();
        }
        s->Release();
        return status;
    }

    // The render filter's streaming pin offers the raw and the default
    // modes; the bridge pin none (the capture filter has no such interface).
    STDMETHODIMP GetModes(ULONG pin, GUID *modes, ULONG *count) override
    {
        if (!count)
            return STATUS_INVALID_PARAMETER;
        if (pin != 0)
            return STATUS_NOT_SUPPORTED;
        const ULONG offered = 2;
        if (modes && *count < offered)
        {
            *count = offered;
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (modes)
        {
            modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
            modes[1] = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        }
        *count = offered;
        return STATUS_SUCCESS;
    }

  protected:
    PPORTWAVECYCLIC m_Port;
    bool m_Capture;
};

class CCaptureWave : public CWave
{
  public:
    explicit CCaptureWave(PUNKNOWN outer) : CWave(outer)
    {
        m_Capture = true;
    }
};

STDMETHODIMP CWave::NonDelegatingQueryInterface(REFIID id, PVOID *object)
{
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportWaveCyclic))
        *object = static_cast<IMiniportWaveCyclic *>(this);
    else if (IsEqualGUID(id, IID_IMiniportAudioSignalProcessing) && !m_Capture)
        *object = static_cast<IMiniportAudioSignalProcessing *>(this);
    else
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

class CAdapter : public IAdapterPowerManagement, public CUnknown
{
  public:
    IMP_CONSTRUCTOR(CAdapter)
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override
    {
        // An adapter that stops its streams first takes a while to go down.
        if (state.DeviceState != PowerDeviceD0 && g_powerDownMs)
        {
            LARGE_INTEGER wait;
            wait.QuadPart = -(LONGLONG)g_powerDownMs * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
        }
        ++g_seen.powerChanges;
        g_seen.lastPowerChange = state.DeviceState;
        g_seen.notifiesBeforeChange = g_seen.powerNotifies;
        if (KeGetCurrentIrql() > g_seen.highestPowerIrql)
            g_seen.highestPowerIrql = KeGetCurrentIrql();
    }
    STDMETHODIMP QueryPowerChangeState(POWER_STATE) override
    {
        return g_refuseQueryPower ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    }
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) override
    {
        caps->SurpriseRemovalOK = 1;
        return STATUS_SUCCESS;
    }
};

STDMETHODIMP CAdapter::NonDelegatingQueryInterface(REFIID id, PVOID *object)
{
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IAdapterPowerManagement))
    {
        *object = static_cast<IAdapterPowerManagement *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------
NTSTATUS Install(PDEVICE_OBJECT fdo, PIRP irp, REFCLSID portClass, PUNKNOWN miniport, PUNKNOWN adapter,
                 const char16_t *name, PPORT *portOut)
{
    PPORT port = nullptr;
    NTSTATUS s = PcNewPort(&port, portClass);
    if (!NT_SUCCESS(s))
        return s;
    s = port->Init(fdo, irp, miniport, adapter, NULL);
    if (NT_SUCCESS(s))
        s = PcRegisterSubdevice(fdo, (PWSTR)name, port);
    if (NT_SUCCESS(s))
        *portOut = port;
    else
        port->Release();
    return s;
}

NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST)
{
    PUNKNOWN adapter = nullptr, topo = nullptr, wave = nullptr;
    NTSTATUS s = PcCreateUnknownObject<CAdapter>(&adapter, NULL, NonPagedPool, 'dAsT');
    if (!NT_SUCCESS(s))
        return s;
    s = PcRegisterAdapterPowerManagement(adapter, fdo);
    PPORT topoPort = nullptr, wavePort = nullptr;
    if (NT_SUCCESS(s))
        s = PcCreateUnknownObject<CTopology>(&topo, NULL, NonPagedPool, 'oTsT');
    if (NT_SUCCESS(s))
        s = Install(fdo, irp, CLSID_PortTopology, topo, adapter, u"TestTopo", &topoPort);
    if (NT_SUCCESS(s))
        s = PcCreateUnknownObject<CWave>(&wave, NULL, NonPagedPool, 'aWsT');
    if (NT_SUCCESS(s))
        s = Install(fdo, irp, CLSID_PortWaveCyclic, wave, adapter, u"TestWave", &wavePort);
    if (NT_SUCCESS(s))
        s = PcRegisterPhysicalConnection(fdo, wavePort, 1, topoPort, 0);
    PUNKNOWN capture = nullptr;
    PPORT capturePort = nullptr;
    if (NT_SUCCESS(s))
        s = PcCreateUnknownObject<CCaptureWave>(&capture, NULL, NonPagedPool, 'aWsT');
    if (NT_SUCCESS(s))
        s = Install(fdo, irp, CLSID_PortWaveCyclic, capture, adapter, u"TestCapture", &capturePort);
    for (PUNKNOWN u : {adapter, topo, wave, capture})
        if (u)
            u->Release();
    for (PPORT p : {topoPort, wavePort, capturePort})
        if (p)
            p->Release();
    return s;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    return PcAddAdapterDevice(driver, pdo, StartDevice, 5, PORT_CLASS_DEVICE_EXTENSION_SIZE + 64);
}

} // namespace

Counters &Seen()
{
    return g_seen;
}

void Reset()
{
    memset(&g_seen, 0, sizeof g_seen);
    g_topologyEvents = nullptr;
    g_refuseQueryPower = false;
    g_powerDownMs = 0;
    g_frozen = false;
    g_jump = 0;
    g_jumpAt = 0;
}

PPORTEVENTS TopologyEvents()
{
    return g_topologyEvents;
}

void FreezePosition(bool frozen)
{
    if (frozen && !g_frozen)
        g_frozenAt = KeQueryInterruptTime();
    g_frozen = frozen;
}

void JumpPosition(ULONG bytes, ULONGLONG atTime)
{
    g_jump = bytes;
    g_jumpAt = atTime;
}

void RefuseQueryPower(bool refuse)
{
    g_refuseQueryPower = refuse;
}

void SetPowerDownTime(ULONG ms)
{
    g_powerDownMs = ms;
}

NTSTATUS NewTopologyMiniport(PUNKNOWN *unknown)
{
    return PcCreateUnknownObject<CTopology>(unknown, NULL, NonPagedPool, 'oTsT');
}

NTSTATUS NewBrokenTopologyMiniport(PUNKNOWN *unknown)
{
    return PcCreateUnknownObject<CBrokenTopology>(unknown, NULL, NonPagedPool, 'oTsT');
}

NTSTATUS NewWaveMiniport(PUNKNOWN *unknown)
{
    return PcCreateUnknownObject<CWave>(unknown, NULL, NonPagedPool, 'aWsT');
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return PcInitializeAdapterDriver(driver, registryPath, AddDevice);
}

std::vector<uint8_t> PcmFormat(WORD channels, DWORD rate, WORD bits)
{
    KSDATAFORMAT_WAVEFORMATEX f{};
    const ULONG size = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX); // 82: no padding after the wave format
    f.DataFormat.FormatSize = size;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    f.WaveFormatEx.nChannels = channels;
    f.WaveFormatEx.nSamplesPerSec = rate;
    f.WaveFormatEx.wBitsPerSample = bits;
    f.WaveFormatEx.nBlockAlign = (WORD)(channels * bits / 8);
    f.WaveFormatEx.nAvgBytesPerSec = rate * f.WaveFormatEx.nBlockAlign;
    std::vector<uint8_t> out(size);
    memcpy(out.data(), &f, size);
    return out;
}

namespace
{
standin::DeviceNode BusNode()
{
    standin::DeviceNode node;
    node.deviceId = u"USB\\VID_1234&PID_5678";
    node.instanceId = u"5&1a2b3c4d&0&1";
    node.hardwareIds = {u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"};
    node.description = u"Test Audio";
    return node;
}
} // namespace

Bus::Bus() : uactest::TestBus(uactest::BusEntry<uactest::BusPdoPnp>, u"testbus", BusNode())
{
}
} // namespace testadapter
