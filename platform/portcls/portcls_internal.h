// Internal records of the port class stand-in: the device context kept in the
// FDO's extension, ports, filter and pin instances.
#pragma once

#include "../kernel/internal.h"
#include "platform/portcls.h"
#include "platform/standin.h"

#include <mutex>
#include <string>
#include <vector>

namespace portcls
{
class CPort;
struct Pin;

// Pool tags of the port class's own blocks.
constexpr ULONG kTagPort = 'tPcP';
constexpr ULONG kTagBuffer = 'bPcP';
constexpr ULONG kTagEvent = 'ePcP';
constexpr ULONG kTagGroup = 'gScP';

struct Subdevice
{
    std::u16string name;
    CPort *port; // one reference
    std::vector<std::u16string> links;
};

struct PhysicalConnectionRec
{
    CPort *from;
    ULONG fromPin;
    CPort *to;
    ULONG toPin;
};

// What the port class keeps for each adapter FDO.
struct Device
{
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE start = nullptr;
    ULONG maxObjects = 0;
    std::mutex m;
    std::vector<Subdevice> subdevices;
    std::vector<PhysicalConnectionRec> connections;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    DEVICE_POWER_STATE deviceState = PowerDeviceD3;
    SYSTEM_POWER_STATE systemState = PowerSystemWorking;
    bool started = false;
    bool surpriseRemoved = false;
};

// The first bytes of the port class's part of the extension.
struct ExtensionHeader
{
    ULONG magic;
    Device *device;
};
constexpr ULONG kExtensionMagic = 'xEcP';
C_ASSERT(sizeof(ExtensionHeader) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

Device *DeviceOf(PDEVICE_OBJECT device);
PDEVICE_OBJECT PhysicalDeviceObject(PDEVICE_OBJECT device);
NTSTATUS OpenSubdeviceInterfaceKey(PDEVICE_OBJECT device, PUNKNOWN subdevice, HANDLE *handle);

// Identifies a port object behind any of its interfaces.
DEFINE_GUIDSTRUCT_INLINE(IID_IPortClsPort, 0x0B1C3E55, 0x7E0A, 0x4C55, 0x9D, 0x51, 0xA7, 0x6B, 0x21, 0x8E, 0x03, 0xF4);
CPort *PortFromUnknown(PUNKNOWN unknown); // referenced, or NULL

enum class PortKind
{
    Topology,
    WaveCyclic
};

// Common part of the topology and wave-cyclic ports.
class CPort : public IPortEvents,
              public IUnregisterSubdevice,
              public IUnregisterPhysicalConnection,
              public IPortClsVersion,
              public CUnknown
{
  public:
    CPort(PUNKNOWN outer, PortKind kind);
    ~CPort() override;
    using IPortEvents::AddRef;
    using IPortEvents::QueryInterface;
    using IPortEvents::Release;

    PortKind Kind() const
    {
        return m_Kind;
    }
    PMINIPORT Miniport() const
    {
        return m_Miniport;
    }
    const PCFILTER_DESCRIPTOR *Descriptor() const
    {
        return m_Descriptor;
    }
    PDEVICE_OBJECT DeviceObject() const
    {
        return m_DeviceObject;
    }
    virtual PUNKNOWN AsUnknown() = 0;
    virtual PPORT AsPort() = 0;
    virtual PPORTTOPOLOGY AsTopology()
    {
        return nullptr;
    }
    virtual PPORTWAVECYCLIC AsWave()
    {
        return nullptr;
    }

    NTSTATUS InitCommon(PDEVICE_OBJECT deviceObject, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                        PRESOURCELIST resourceList);
    NTSTATUS GetDevicePropertyCommon(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                                     PULONG resultLength);
    NTSTATUS NewRegistryKeyCommon(PREGISTRYKEY *key, PUNKNOWN outer, ULONG type, ACCESS_MASK access,
                                  POBJECT_ATTRIBUTES attributes, ULONG options, PULONG disposition);
    NTSTATUS QueryCommon(REFIID interfaceId, PVOID *object);

    // IPortEvents
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY eventEntry) override;
    STDMETHODIMP_(void)
    GenerateEventList(GUID *set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent, ULONG nodeId) override;
    // IUnregisterSubdevice
    STDMETHODIMP UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) override;
    // IUnregisterPhysicalConnection
    STDMETHODIMP UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                              PUNKNOWN toUnknown, ULONG toPin) override;
    // IPortClsVersion
    STDMETHODIMP_(DWORD) GetVersion() override;

    // Event entries enabled through this port. Removes and answers the entry
    // of the file with the client's data pointer (NULL: any entry of the file).
    PKSEVENT_ENTRY TakeEvent(PFILE_OBJECT file, PVOID clientData);
    bool IsListed(PKSEVENT_ENTRY entry);
    void Unlist(PKSEVENT_ENTRY entry);

    // The miniport and the port hold each other; the port lets go of the
    // miniport once its subdevice is unregistered and its last filter closed.
    // Callers hold a reference on the port.
    void Publish();
    void Unpublish();
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;
    void FilterOpened();
    void FilterClosed();

    // Instance counts of the filter's pins, over all filters of this port.
    std::vector<ULONG> globalPinInstances;
    std::mutex instanceLock;

  private:
    PortKind m_Kind;
    PDEVICE_OBJECT m_DeviceObject = nullptr;
    PUNKNOWN m_MiniportUnknown = nullptr; // the specific miniport interface, one reference
    PMINIPORT m_Miniport = nullptr;
    PPCFILTER_DESCRIPTOR m_Descriptor = nullptr;
    LONG volatile m_OpenFilters = 0;
    LONG m_MiniportRefs = 0; // references the miniport took on the port in its Init
    bool m_Published = false;
    void DropMiniport();
    KSPIN_LOCK m_EventLock;
    LIST_ENTRY m_Events;
};

// File-object contexts (FsContext) of filter and pin instances.
enum class ObjectKind : ULONG
{
    Filter = 0x746C6946, // "Filt"
    Pin = 0x6E6950,      // "Pin"
};

struct FileContext
{
    ObjectKind kind;
};

struct Filter : FileContext
{
    CPort *port; // one reference
    std::vector<ULONG> pinInstances;
    PFILE_OBJECT file;
    LONG refs; // the filter's file and each of its pins
};

// Service sink of a pin: counts service requests and signals the host.
class CPinSink : public IServiceSink
{
  public:
    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID *object) override;
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return (ULONG)InterlockedIncrement(&refs);
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return (ULONG)InterlockedDecrement(&refs);
    }
    STDMETHODIMP_(void) RequestService() override;

    LONG volatile refs = 0;
    LONG volatile serviceCount = 0;
    KEVENT serviced; // a synchronization event set on each service request
};

struct Pin : FileContext
{
    Filter *filter;
    PFILE_OBJECT file;
    ULONG pinId;
    bool capture;
    KSSTATE state;
    PMINIPORTWAVECYCLICSTREAM stream;
    PDMACHANNEL dma;
    PSERVICEGROUP serviceGroup;
    PKSDATAFORMAT format; // the port's copy (with its attribute list), pool
    ULONG formatBytes;
    ULONG framingSize;
    ULONG notificationInterval;
    CPinSink sink;
};

Filter *FilterOf(PFILE_OBJECT file);
Pin *PinOf(PFILE_OBJECT file);

// KS dispatch (dispatch.cpp).
NTSTATUS CreateFilter(Device *device, PIRP irp, PFILE_OBJECT file);
NTSTATUS CreatePin(Device *device, PIRP irp, PFILE_OBJECT file, Filter *filter, const void *request, ULONG bytes);
void CloseObject(PFILE_OBJECT file);
NTSTATUS DispatchKsIoctl(PIRP irp, PIO_STACK_LOCATION stack);
void DisableAllEvents(CPort *port, PFILE_OBJECT file, PUNKNOWN minorTarget);
} // namespace portcls
