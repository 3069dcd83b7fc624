// Port objects (topology and wave-cyclic), their event lists, the version
// interface and service groups.
#include "pc_standin.h"
#include "portcls_internal.h"

namespace portcls
{
namespace
{
DWORD volatile g_version = kVersionWin10;
} // namespace

CPort::CPort(PUNKNOWN outer, PortKind kind) : CUnknown(outer), m_Kind(kind)
{
    KeInitializeSpinLock(&m_EventLock);
    InitializeListHead(&m_Events);
}

CPort::~CPort()
{
    // Events still listed belong to files that are closed by now; free them.
    while (!IsListEmpty(&m_Events))
    {
        PLIST_ENTRY e = RemoveHeadList(&m_Events);
        ExFreePoolWithTag(CONTAINING_RECORD(e, KSEVENT_ENTRY, ListEntry), kTagEvent);
    }
    if (m_MiniportUnknown)
        m_MiniportUnknown->Release();
}

NTSTATUS CPort::InitCommon(PDEVICE_OBJECT deviceObject, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                           PRESOURCELIST resourceList)
{
    PAGED_CODE();
    if (!deviceObject || !unknownMiniport)
        return STATUS_INVALID_PARAMETER;
    if (m_MiniportUnknown)
        return STATUS_INVALID_DEVICE_REQUEST; // bound already
    m_DeviceObject = deviceObject;
    NTSTATUS status;
    PMINIPORT miniport = NULL;
    if (m_Kind == PortKind::Topology)
    {
        PMINIPORTTOPOLOGY topology = NULL;
        status = unknownMiniport->QueryInterface(IID_IMiniportTopology, (PVOID *)&topology);
        if (!NT_SUCCESS(status))
            return status;
        LONG before = ReferenceCount();
        status = topology->Init(unknownAdapter, resourceList, AsTopology());
        m_MiniportRefs = ReferenceCount() - before;
        miniport = topology;
    }
    else
    {
        PMINIPORTWAVECYCLIC wave = NULL;
        status = unknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, (PVOID *)&wave);
        if (!NT_SUCCESS(status))
            return status;
        LONG before = ReferenceCount();
        status = wave->Init(unknownAdapter, resourceList, AsWave());
        m_MiniportRefs = ReferenceCount() - before;
        miniport = wave;
    }
    if (!NT_SUCCESS(status))
    {
        miniport->Release();
        return status;
    }
    PPCFILTER_DESCRIPTOR desc = NULL;
    status = miniport->GetDescription(&desc);
    if (NT_SUCCESS(status) && !desc)
        status = STATUS_DEVICE_CONFIGURATION_ERROR;
    if (!NT_SUCCESS(status))
    {
        miniport->Release();
        return status;
    }
    m_MiniportUnknown = miniport;
    m_Miniport = miniport;
    m_Descriptor = desc;
    globalPinInstances.assign(desc->PinCount, 0);
    return STATUS_SUCCESS;
}

void CPort::Publish()
{
    m_Published = true;
}

void CPort::Unpublish()
{
    m_Published = false;
    if (m_OpenFilters == 0)
        DropMiniport();
}

void CPort::FilterOpened()
{
    InterlockedIncrement(&m_OpenFilters);
}

void CPort::FilterClosed()
{
    if (InterlockedDecrement(&m_OpenFilters) == 0 && !m_Published)
        DropMiniport();
}

// When only the miniport's own references are left on a port that is not
// published and has no open filter, nobody can reach the pair any more: the
// port lets the miniport go, and the miniport's release of the port ends both.
STDMETHODIMP_(ULONG) CPort::NonDelegatingRelease()
{
    LONG remaining = (LONG)CUnknown::NonDelegatingRelease();
    if (remaining > 0 && m_MiniportUnknown && remaining == m_MiniportRefs && !m_Published && m_OpenFilters == 0)
        DropMiniport(); // may end this object: nothing is touched after it
    return (ULONG)remaining;
}

void CPort::DropMiniport()
{
    PUNKNOWN miniport = m_MiniportUnknown;
    if (!miniport)
        return;
    m_MiniportUnknown = nullptr;
    m_Miniport = nullptr;
    m_Descriptor = nullptr;
    miniport->Release();
}

NTSTATUS CPort::GetDevicePropertyCommon(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                                        PULONG resultLength)
{
    if (!m_DeviceObject)
        return STATUS_INVALID_DEVICE_REQUEST;
    return PcGetDeviceProperty(m_DeviceObject, property, length, buffer, resultLength);
}

NTSTATUS CPort::NewRegistryKeyCommon(PREGISTRYKEY *key, PUNKNOWN outer, ULONG type, ACCESS_MASK access,
                                     POBJECT_ATTRIBUTES attributes, ULONG options, PULONG disposition)
{
    if (!m_DeviceObject && type != GeneralRegistryKey)
        return STATUS_INVALID_DEVICE_REQUEST;
    return PcNewRegistryKey(key, outer, type, access, m_DeviceObject, AsUnknown(), attributes, options, disposition);
}

NTSTATUS CPort::QueryCommon(REFIID id, PVOID *object)
{
    if (IsEqualGUID(id, IID_IPortEvents))
        *object = static_cast<IPortEvents *>(this);
    else if (IsEqualGUID(id, IID_IUnregisterSubdevice))
        *object = static_cast<IUnregisterSubdevice *>(this);
    else if (IsEqualGUID(id, IID_IUnregisterPhysicalConnection))
        *object = static_cast<IUnregisterPhysicalConnection *>(this);
    else if (IsEqualGUID(id, IID_IPortClsVersion))
        *object = static_cast<IPortClsVersion *>(this);
    else if (IsEqualGUID(id, IID_IPortClsPort))
        *object = static_cast<IPortEvents *>(this); // identity, read back by PortFromUnknown
    else
    {
        *object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

DWORD CPort::GetVersion()
{
    return g_version;
}

void CPort::AddEventToEventList(PKSEVENT_ENTRY entry)
{
    if (!entry)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    // An entry already listed is not listed twice.
    bool listed = false;
    for (PLIST_ENTRY e = m_Events.Flink; e != &m_Events; e = e->Flink)
        listed |= e == &entry->ListEntry;
    if (!listed)
        InsertTailList(&m_Events, &entry->ListEntry);
    KeReleaseSpinLock(&m_EventLock, irql);
}

void CPort::GenerateEventList(GUID *set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent, ULONG nodeId)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    for (PLIST_ENTRY e = m_Events.Flink; e != &m_Events; e = e->Flink)
    {
        PKSEVENT_ENTRY entry = CONTAINING_RECORD(e, KSEVENT_ENTRY, ListEntry);
        if (set && !IsEqualGUID(*set, entry->EventSet))
            continue;
        if (entry->EventId != eventId)
            continue;
        if (pinEvent && entry->PinId != pinId)
            continue;
        if (nodeEvent && entry->NodeId != nodeId)
            continue;
        InterlockedIncrement(&entry->SignalCount);
        if (entry->NotificationType == KSEVENTF_EVENT_OBJECT && entry->Data.EventObject.Event)
            KeSetEvent(static_cast<PRKEVENT>(entry->Data.EventObject.Event), entry->Data.EventObject.Increment, FALSE);
        else if (entry->NotificationType == KSEVENTF_SEMAPHORE_OBJECT && entry->Data.SemaphoreObject.Semaphore)
            KeReleaseSemaphore(static_cast<PRKSEMAPHORE>(entry->Data.SemaphoreObject.Semaphore),
                               entry->Data.SemaphoreObject.Increment, entry->Data.SemaphoreObject.Adjustment, FALSE);
    }
    KeReleaseSpinLock(&m_EventLock, irql);
}

PKSEVENT_ENTRY CPort::TakeEvent(PFILE_OBJECT file, PVOID clientData)
{
    PKSEVENT_ENTRY found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    for (PLIST_ENTRY e = m_Events.Flink; e != &m_Events; e = e->Flink)
    {
        PKSEVENT_ENTRY entry = CONTAINING_RECORD(e, KSEVENT_ENTRY, ListEntry);
        if (entry->Object == file && (!clientData || entry->EventData == clientData))
        {
            RemoveEntryList(e);
            e->Flink = e->Blink = NULL;
            found = entry;
            break;
        }
    }
    KeReleaseSpinLock(&m_EventLock, irql);
    return found;
}

bool CPort::IsListed(PKSEVENT_ENTRY entry)
{
    bool listed = false;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    for (PLIST_ENTRY e = m_Events.Flink; e != &m_Events; e = e->Flink)
        listed |= e == &entry->ListEntry;
    KeReleaseSpinLock(&m_EventLock, irql);
    return listed;
}

void CPort::Unlist(PKSEVENT_ENTRY entry)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    for (PLIST_ENTRY e = m_Events.Flink; e != &m_Events; e = e->Flink)
        if (e == &entry->ListEntry)
        {
            RemoveEntryList(e);
            break;
        }
    KeReleaseSpinLock(&m_EventLock, irql);
}

namespace
{
class CPortTopology : public IPortTopology, public CPort
{
  public:
    explicit CPortTopology(PUNKNOWN outer) : CPort(outer, PortKind::Topology)
    {
    }
    DECLARE_STD_UNKNOWN()
    PUNKNOWN AsUnknown() override
    {
        return static_cast<IPortTopology *>(this);
    }
    PPORT AsPort() override
    {
        return static_cast<IPortTopology *>(this);
    }
    PPORTTOPOLOGY AsTopology() override
    {
        return this;
    }
    STDMETHODIMP Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                      PRESOURCELIST resourceList) override
    {
        return InitCommon(deviceObject, unknownMiniport, unknownAdapter, resourceList);
    }
    STDMETHODIMP GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                                   PULONG resultLength) override
    {
        return GetDevicePropertyCommon(property, length, buffer, resultLength);
    }
    STDMETHODIMP NewRegistryKey(PREGISTRYKEY *key, PUNKNOWN outer, ULONG type, ACCESS_MASK access,
                                POBJECT_ATTRIBUTES attributes, ULONG options, PULONG disposition) override
    {
        return NewRegistryKeyCommon(key, outer, type, access, attributes, options, disposition);
    }
};

STDMETHODIMP CPortTopology::NonDelegatingQueryInterface(REFIID id, PVOID *object)
{
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IPort) || IsEqualGUID(id, IID_IPortTopology))
    {
        *object = static_cast<IPortTopology *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return QueryCommon(id, object);
}

class CPortWaveCyclic : public IPortWaveCyclic, public CPort
{
  public:
    explicit CPortWaveCyclic(PUNKNOWN outer) : CPort(outer, PortKind::WaveCyclic)
    {
    }
    DECLARE_STD_UNKNOWN()
    PUNKNOWN AsUnknown() override
    {
        return static_cast<IPortWaveCyclic *>(this);
    }
    PPORT AsPort() override
    {
        return static_cast<IPortWaveCyclic *>(this);
    }
    PPORTWAVECYCLIC AsWave() override
    {
        return this;
    }
    STDMETHODIMP Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                      PRESOURCELIST resourceList) override
    {
        return InitCommon(deviceObject, unknownMiniport, unknownAdapter, resourceList);
    }
    STDMETHODIMP GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                                   PULONG resultLength) override
    {
        return GetDevicePropertyCommon(property, length, buffer, resultLength);
    }
    STDMETHODIMP NewRegistryKey(PREGISTRYKEY *key, PUNKNOWN outer, ULONG type, ACCESS_MASK access,
                                POBJECT_ATTRIBUTES attributes, ULONG options, PULONG disposition) override
    {
        return NewRegistryKeyCommon(key, outer, type, access, attributes, options, disposition);
    }
    // Only requests service: the members run later, from the group's DPC,
    // never inside the caller's lock.
    STDMETHODIMP_(void) Notify(PSERVICEGROUP serviceGroup) override
    {
        if (serviceGroup)
            serviceGroup->RequestService();
    }
    STDMETHODIMP NewMasterDmaChannel(PDMACHANNEL *, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN, ULONG,
                                     ULONG) override
    {
        return STATUS_NOT_SUPPORTED; // streams bring their own DMA channel
    }
};

STDMETHODIMP CPortWaveCyclic::NonDelegatingQueryInterface(REFIID id, PVOID *object)
{
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IPort) || IsEqualGUID(id, IID_IPortWaveCyclic))
    {
        *object = static_cast<IPortWaveCyclic *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return QueryCommon(id, object);
}

// ---------------------------------------------------------------------------
// Service groups
// ---------------------------------------------------------------------------
class CServiceGroup : public IServiceGroup, public CUnknown
{
  public:
    explicit CServiceGroup(PUNKNOWN outer) : CUnknown(outer)
    {
        KeInitializeSpinLock(&m_Lock);
        KeInitializeDpc(&m_Dpc, ServiceDpc, this);
        KeInitializeDpc(&m_TimerDpc, TimerDpc, this);
        KeInitializeTimer(&m_Timer);
        m_Count = 0;
        m_Delayed = false;
    }
    ~CServiceGroup() override
    {
        KeCancelTimer(&m_Timer);
        KeRemoveQueueDpc(&m_TimerDpc);
        KeRemoveQueueDpc(&m_Dpc);
        for (ULONG i = 0; i < m_Count; ++i)
            m_Members[i]->Release();
    }
    DECLARE_STD_UNKNOWN()

    STDMETHODIMP_(void) RequestService() override
    {
        // The queued DPC holds a reference on the group.
        AddRef();
        if (!KeInsertQueueDpc(&m_Dpc, NULL, NULL))
            Release();
    }
    STDMETHODIMP AddMember(PSERVICESINK sink) override
    {
        if (!sink)
            return STATUS_INVALID_PARAMETER;
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        NTSTATUS status = STATUS_SUCCESS;
        if (m_Count == kMaxMembers)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
        {
            sink->AddRef();
            m_Members[m_Count++] = sink;
        }
        KeReleaseSpinLock(&m_Lock, irql);
        return status;
    }
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK sink) override
    {
        PSERVICESINK removed = NULL;
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        for (ULONG i = 0; i < m_Count; ++i)
            if (m_Members[i] == sink)
            {
                removed = sink;
                m_Members[i] = m_Members[--m_Count];
                break;
            }
        KeReleaseSpinLock(&m_Lock, irql);
        if (removed)
            removed->Release();
    }
    STDMETHODIMP_(void) SupportDelayedService() override
    {
        m_Delayed = true;
    }
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG timeoutIn100ns) override
    {
        if (!m_Delayed)
            return;
        LARGE_INTEGER due;
        due.QuadPart = -(LONGLONG)timeoutIn100ns;
        // The set timer holds a reference on the group.
        AddRef();
        if (KeSetTimer(&m_Timer, due, &m_TimerDpc))
            Release(); // was already set: it holds its reference
    }
    STDMETHODIMP_(void) CancelDelayedService() override
    {
        if (KeCancelTimer(&m_Timer))
            Release();
    }

  private:
    static void TimerDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto *self = static_cast<CServiceGroup *>(context);
        self->RequestService();
        self->Release();
    }
    static void ServiceDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto *self = static_cast<CServiceGroup *>(context);
        PSERVICESINK members[kMaxMembers];
        ULONG count;
        KeAcquireSpinLockAtDpcLevel(&self->m_Lock);
        count = self->m_Count;
        for (ULONG i = 0; i < count; ++i)
        {
            members[i] = self->m_Members[i];
            members[i]->AddRef();
        }
        KeReleaseSpinLockFromDpcLevel(&self->m_Lock);
        for (ULONG i = 0; i < count; ++i)
        {
            members[i]->RequestService();
            members[i]->Release();
        }
        self->Release();
    }

    static constexpr ULONG kMaxMembers = 8;
    KSPIN_LOCK m_Lock;
    KDPC m_Dpc;
    KDPC m_TimerDpc;
    KTIMER m_Timer;
    PSERVICESINK m_Members[kMaxMembers];
    ULONG m_Count;
    bool m_Delayed;
};

STDMETHODIMP CServiceGroup::NonDelegatingQueryInterface(REFIID id, PVOID *object)
{
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IServiceSink) || IsEqualGUID(id, IID_IServiceGroup))
    {
        *object = static_cast<IServiceGroup *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = NULL;
    return STATUS_INVALID_PARAMETER;
}
} // namespace

CPort *PortFromUnknown(PUNKNOWN unknown)
{
    if (!unknown)
        return nullptr;
    PVOID p = NULL;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IPortClsPort, &p)) || !p)
        return nullptr;
    return static_cast<CPort *>(static_cast<IPortEvents *>(p));
}
} // namespace portcls

using namespace portcls;

NTSTATUS PcNewPort(PPORT *outPort, REFCLSID classId)
{
    PAGED_CODE();
    if (!outPort)
        return STATUS_INVALID_PARAMETER;
    *outPort = NULL;
    CPort *port;
    if (IsEqualGUID(classId, CLSID_PortTopology))
        port = new (NonPagedPool, kTagPort) CPortTopology(NULL);
    else if (IsEqualGUID(classId, CLSID_PortWaveCyclic))
        port = new (NonPagedPool, kTagPort) CPortWaveCyclic(NULL);
    else
        return STATUS_NOT_SUPPORTED;
    if (!port)
        return STATUS_INSUFFICIENT_RESOURCES;
    *outPort = port->AsPort();
    (*outPort)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS PcNewServiceGroup(PSERVICEGROUP *serviceGroup, PUNKNOWN outerUnknown)
{
    if (!serviceGroup)
        return STATUS_INVALID_PARAMETER;
    auto *group = new (NonPagedPool, kTagGroup) CServiceGroup(outerUnknown);
    if (!group)
    {
        *serviceGroup = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *serviceGroup = group;
    group->AddRef();
    return STATUS_SUCCESS;
}

namespace pcstandin
{
void SetVersion(DWORD version)
{
    g_version = version;
}
} // namespace pcstandin
