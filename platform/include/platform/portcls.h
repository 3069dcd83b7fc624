// Port class library as the adapter driver sees it: COM basics, pool-allocated
// objects, registry keys and device properties, adapter and port objects,
// miniport interfaces, service groups, events and power management.
//
// Written from what the driver uses. Interfaces are C++ abstract classes whose
// methods return NTSTATUS (or ULONG for AddRef/Release); identifiers are GUID
// constants. Everything runs on the stand-in's kernel and I/O manager.
#pragma once

#include "platform/io.h"
#include "platform/ks.h"

// Statuses of the port class and KS requests.
#ifndef STATUS_DEVICE_CONFIGURATION_ERROR
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#endif
#ifndef STATUS_NO_MATCH
#define STATUS_NO_MATCH ((NTSTATUS)0xC0000272L)
#endif

// ---------------------------------------------------------------------------
// COM basics
// ---------------------------------------------------------------------------
typedef LONG HRESULT;

#define STDMETHODCALLTYPE
#define STDMETHOD(method) virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0
#define DECLARE_INTERFACE(iface) struct iface
#define DECLARE_INTERFACE_(iface, base) struct iface : public base

// The standard identifier of IUnknown.
DEFINE_GUIDSTRUCT_INLINE(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

DECLARE_INTERFACE(IUnknown)
{
    STDMETHOD(QueryInterface)(REFIID interfaceId, PVOID * object) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

  protected:
    ~IUnknown() = default;
};
typedef IUnknown *PUNKNOWN;

// Interface declarations list IUnknown's methods again so that a class
// implementing several interfaces overrides one set for all of them.
#define DEFINE_ABSTRACT_UNKNOWN()                                                                                      \
    STDMETHOD(QueryInterface)(REFIID interfaceId, PVOID * object) PURE;                                                \
    STDMETHOD_(ULONG, AddRef)() PURE;                                                                                  \
    STDMETHOD_(ULONG, Release)() PURE;

// ---------------------------------------------------------------------------
// Objects in pool memory
//
// `new (poolType, tag) T(...)` allocates a zeroed block from the pool; a class
// deriving from CPoolObject (CUnknown does) is freed back to the pool by
// `delete`. Objects of other types made with the pool forms of new are freed
// with ExFreePool after an explicit destructor call.
// ---------------------------------------------------------------------------
inline void *operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
{
    return ExAllocatePoolZero(poolType, size, tag);
}
inline void *operator new(size_t size, POOL_TYPE poolType) noexcept
{
    return ExAllocatePoolZero(poolType, size, 'wNcP');
}
inline void *operator new[](size_t size, POOL_TYPE poolType, ULONG tag) noexcept
{
    return ExAllocatePoolZero(poolType, size, tag);
}
inline void *operator new[](size_t size, POOL_TYPE poolType) noexcept
{
    return ExAllocatePoolZero(poolType, size, 'wNcP');
}
// Only called when a constructor fails by throwing, which kernel code never does.
inline void operator delete(void *p, POOL_TYPE, ULONG)
{
    if (p)
        ExFreePool(p);
}
inline void operator delete(void *p, POOL_TYPE)
{
    if (p)
        ExFreePool(p);
}
inline void operator delete[](void *p, POOL_TYPE, ULONG)
{
    if (p)
        ExFreePool(p);
}
inline void operator delete[](void *p, POOL_TYPE)
{
    if (p)
        ExFreePool(p);
}

class CPoolObject
{
  public:
    static void *operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
    {
        return ExAllocatePoolZero(poolType, size, tag);
    }
    static void *operator new(size_t size, POOL_TYPE poolType) noexcept
    {
        return ExAllocatePoolZero(poolType, size, 'wNcP');
    }
    static void *operator new(size_t, void *where) noexcept
    {
        return where;
    }
    static void operator delete(void *p)
    {
        if (p)
            ExFreePool(p);
    }
    static void operator delete(void *p, POOL_TYPE, ULONG)
    {
        if (p)
            ExFreePool(p);
    }
    static void operator delete(void *p, POOL_TYPE)
    {
        if (p)
            ExFreePool(p);
    }
    static void operator delete(void *, void *)
    {
    }
};

// ---------------------------------------------------------------------------
// Non-delegating IUnknown with an optional outer object
// ---------------------------------------------------------------------------
DECLARE_INTERFACE(INonDelegatingUnknown)
{
    STDMETHOD(NonDelegatingQueryInterface)(REFIID interfaceId, PVOID * object) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;

  protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown *PNONDELEGATINGUNKNOWN;

// Base of every port class and miniport object. The reference count starts at
// 0; the creator takes the first reference. Without an outer object the
// delegating IUnknown calls land on the object's own non-delegating methods.
class CUnknown : public INonDelegatingUnknown, public CPoolObject
{
  public:
    explicit CUnknown(PUNKNOWN outerUnknown) : m_Self(this), m_lRefCount(0)
    {
        m_pUnknownOuter = outerUnknown ? outerUnknown : &m_Self;
    }
    virtual ~CUnknown() = default;

    PUNKNOWN GetOuterUnknown()
    {
        return m_pUnknownOuter;
    }

    // The object's own IUnknown (the non-delegating one, as an IUnknown).
    PUNKNOWN GetInnerUnknown()
    {
        return &m_Self;
    }

    STDMETHODIMP NonDelegatingQueryInterface(REFIID interfaceId, PVOID *object) override
    {
        if (IsEqualGUID(interfaceId, IID_IUnknown))
        {
            *object = &m_Self;
            m_Self.AddRef();
            return STATUS_SUCCESS;
        }
        *object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override
    {
        return (ULONG)InterlockedIncrement(&m_lRefCount);
    }
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override
    {
        LONG count = InterlockedDecrement(&m_lRefCount);
        if (count == 0)
        {
            m_lRefCount = 1; // guards against a re-entrant release from the destructor
            delete this;
        }
        return (ULONG)count;
    }

  protected:
    LONG ReferenceCount() const
    {
        return m_lRefCount;
    }

  private:
    // IUnknown face of the non-delegating methods.
    class CSelf : public IUnknown
    {
      public:
        explicit CSelf(CUnknown *owner) : m_Owner(owner)
        {
        }
        STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID *object) override
        {
            return m_Owner->NonDelegatingQueryInterface(interfaceId, object);
        }
        STDMETHODIMP_(ULONG) AddRef() override
        {
            return m_Owner->NonDelegatingAddRef();
        }
        STDMETHODIMP_(ULONG) Release() override
        {
            return m_Owner->NonDelegatingRelease();
        }

      private:
        CUnknown *m_Owner;
    };

    CSelf m_Self;
    PUNKNOWN m_pUnknownOuter;
    LONG volatile m_lRefCount;
};

// Declares, inside a class deriving from CUnknown and from interfaces, the
// delegating IUnknown methods (forwarded to the outer object) and the class's
// own NonDelegatingQueryInterface.
#define DECLARE_STD_UNKNOWN()                                                                                          \
    STDMETHODIMP NonDelegatingQueryInterface(REFIID interfaceId, PVOID *object) override;                              \
    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID *object) override                                            \
    {                                                                                                                  \
        return GetOuterUnknown()->QueryInterface(interfaceId, object);                                                 \
    }                                                                                                                  \
    STDMETHODIMP_(ULONG) AddRef() override                                                                             \
    {                                                                                                                  \
        return GetOuterUnknown()->AddRef();                                                                            \
    }                                                                                                                  \
    STDMETHODIMP_(ULONG) Release() override                                                                            \
    {                                                                                                                  \
        return GetOuterUnknown()->Release();                                                                           \
    }

// Declares a constructor taking the outer IUnknown and passing it to CUnknown.
#define IMP_CONSTRUCTOR(Class)                                                                                         \
    explicit Class(PUNKNOWN outerUnknown) : CUnknown(outerUnknown)                                                     \
    {                                                                                                                  \
    }

// Creates a CUnknown-derived object from the pool, takes the first reference
// on its own IUnknown and answers it.
template <class T>
NTSTATUS PcCreateUnknownObject(PUNKNOWN *unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG tag)
{
    if (!unknown)
        return STATUS_INVALID_PARAMETER;
    T *object = new (poolType, tag) T(outerUnknown);
    if (!object)
    {
        *unknown = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = object->GetInnerUnknown();
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Registry keys
// ---------------------------------------------------------------------------
typedef enum
{
    GeneralRegistryKey,         // a key named by the object attributes
    DeviceRegistryKey,          // the device instance's "Device Parameters" key
    DriverRegistryKey,          // the device's software (driver) key
    HwProfileRegistryKey,       // the device key of the current hardware profile
    DeviceInterfaceRegistryKey, // a subdevice's device-interface key
} PORT_CLASS_REGISTRY_KEY_TYPE;

// Query routine table for IRegistryKey::QueryRegistryValues.
typedef NTSTATUS RTL_QUERY_REGISTRY_ROUTINE(PWSTR valueName, ULONG valueType, PVOID valueData, ULONG valueLength,
                                            PVOID context, PVOID entryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE *PRTL_QUERY_REGISTRY_ROUTINE;
typedef struct _RTL_QUERY_REGISTRY_TABLE
{
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine; // with DIRECT: NULL
    ULONG Flags;
    PWSTR Name;         // NULL ends the table
    PVOID EntryContext; // with DIRECT: where the data goes
    ULONG DefaultType;  // REG_NONE: no default
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020

DEFINE_GUIDSTRUCT_INLINE(IID_IRegistryKey, 0xE8DA4302, 0xF304, 0x11D0, 0x95, 0x8B, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

DECLARE_INTERFACE_(IRegistryKey, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(QueryKey)(KEY_INFORMATION_CLASS infoClass, PVOID keyInformation, ULONG length, PULONG resultLength) PURE;
    STDMETHOD(EnumerateKey)
    (ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID keyInformation, ULONG length, PULONG resultLength) PURE;
    STDMETHOD(QueryValueKey)
    (PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID keyValueInformation, ULONG length,
     PULONG resultLength) PURE;
    STDMETHOD(EnumerateValueKey)
    (ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID keyValueInformation, ULONG length, PULONG resultLength)
        PURE;
    STDMETHOD(SetValueKey)(PUNICODE_STRING valueName, ULONG type, PVOID data, ULONG dataSize) PURE;
    STDMETHOD(QueryRegistryValues)(PRTL_QUERY_REGISTRY_TABLE queryTable, PVOID context) PURE;
    // Opens or creates the named subkey of this key; the disposition tells which.
    STDMETHOD(NewSubKey)(IRegistryKey * *subKey, PUNKNOWN outerUnknown, ACCESS_MASK desiredAccess,
                         PUNICODE_STRING subKeyName, ULONG createOptions, PULONG disposition) PURE;
    STDMETHOD(DeleteKey)() PURE;
};
typedef IRegistryKey *PREGISTRYKEY;

// Opens a registry key. For the device, driver and hardware-profile keys the
// device object is the adapter's FDO (or any device on the PDO's stack); for
// a general key the object attributes name it and it is opened or created
// with the create options. A device-interface key needs a registered subdevice.
NTSTATUS PcNewRegistryKey(PREGISTRYKEY *registryKey, PUNKNOWN outerUnknown, ULONG registryKeyType,
                          ACCESS_MASK desiredAccess, PVOID deviceObject, PUNKNOWN subDevice,
                          POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions, PULONG disposition);

// A Plug and Play property of the adapter's physical device object.
NTSTATUS PcGetDeviceProperty(PVOID deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength);

// ---------------------------------------------------------------------------
// Versions
// ---------------------------------------------------------------------------
typedef enum
{
    kVersionInvalid = -1,
    kVersionWin98,
    kVersionWin98SE,
    kVersionWin2K,
    kVersionWin98SE_QFE2,
    kVersionWin2K_SP2,
    kVersionWinME,
    kVersionWin98SE_QFE3,
    kVersionWinME_QFE1,
    kVersionWinXP,
    kVersionWinXPSP1,
    kVersionWinServer2003,
    kVersionWin2K_UAAQFE,
    kVersionWinXP_UAAQFE,
    kVersionWinServer2003_UAAQFE,
    kVersionWinVista,
    kVersionWin7,
    kVersionWin8,
    kVersionWin10,
} PORTCLS_VERSION;

DEFINE_GUIDSTRUCT_INLINE(IID_IPortClsVersion, 0x7D89A7BB, 0x869B, 0x4567, 0x8D, 0xBE, 0x1E, 0x16, 0x8C, 0xC8, 0x53,
                         0xDE);
DECLARE_INTERFACE_(IPortClsVersion, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(DWORD, GetVersion)() PURE;
};
typedef IPortClsVersion *PPORTCLSVERSION;

// ---------------------------------------------------------------------------
// Filter descriptors and automation tables
// ---------------------------------------------------------------------------
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef struct _PCMETHOD_REQUEST PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST propertyRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST methodRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST eventRequest);

typedef struct
{
    const GUID *Set;
    ULONG Id;
    ULONG Flags; // KSPROPERTY_TYPE_GET, _SET and _BASICSUPPORT it handles
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT

typedef struct
{
    const GUID *Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct
{
    const GUID *Set;
    ULONG Id;
    ULONG Flags; // KSEVENT_TYPE_ENABLE, _BASICSUPPORT
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;
#define PCEVENT_ITEM_FLAG_ENABLE KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

typedef struct
{
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM *Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM *Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM *Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

#define DEFINE_PCAUTOMATION_TABLE_PROP(name, properties)                                                               \
    const PCAUTOMATION_TABLE name = {sizeof((properties)[0]),                                                          \
                                     (ULONG)RTL_NUMBER_OF(properties),                                                 \
                                     (const PCPROPERTY_ITEM *)(properties),                                            \
                                     sizeof(PCMETHOD_ITEM),                                                            \
                                     0,                                                                                \
                                     NULL,                                                                             \
                                     sizeof(PCEVENT_ITEM),                                                             \
                                     0,                                                                                \
                                     NULL,                                                                             \
                                     0}
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(name, properties, events)                                                 \
    const PCAUTOMATION_TABLE name = {sizeof((properties)[0]),                                                          \
                                     (ULONG)RTL_NUMBER_OF(properties),                                                 \
                                     (const PCPROPERTY_ITEM *)(properties),                                            \
                                     sizeof(PCMETHOD_ITEM),                                                            \
                                     0,                                                                                \
                                     NULL,                                                                             \
                                     sizeof((events)[0]),                                                              \
                                     (ULONG)RTL_NUMBER_OF(events),                                                     \
                                     (const PCEVENT_ITEM *)(events),                                                   \
                                     0}

typedef struct
{
    ULONG MaxGlobalInstanceCount; // ULONG(-1): no limit
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE *AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

typedef struct
{
    ULONG Flags;
    const PCAUTOMATION_TABLE *AutomationTable;
    const GUID *Type;
    const GUID *Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

typedef KSTOPOLOGY_CONNECTION PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;
#define PCFILTER_NODE KSFILTER_NODE

typedef struct
{
    ULONG Version;
    const PCAUTOMATION_TABLE *AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR *Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR *Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR *Connections;
    ULONG CategoryCount;
    const GUID *Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// A property request as a handler sees it. The request headers are stripped:
// Instance starts after the KSPROPERTY (filter and pin requests) or after the
// KSNODEPROPERTY (node requests). ValueSize is the value buffer's size on the
// way in and the size answered on the way out.
struct _PCPROPERTY_REQUEST
{
    PUNKNOWN MajorTarget; // the miniport
    PUNKNOWN MinorTarget; // the stream for pin requests, else NULL
    ULONG Node;           // the node, or ULONG(-1) for filter and pin requests
    const PCPROPERTY_ITEM *PropertyItem;
    ULONG Verb; // KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

struct _PCMETHOD_REQUEST
{
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM *MethodItem;
    ULONG Verb;
};

#define PCEVENT_VERB_NONE 0
#define PCEVENT_VERB_ADD 1
#define PCEVENT_VERB_REMOVE 2
#define PCEVENT_VERB_SUPPORT 4

struct _PCEVENT_REQUEST
{
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM *EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

// ---------------------------------------------------------------------------
// Resources, DMA, service groups
// ---------------------------------------------------------------------------
typedef struct _RESOURCELIST_STANDIN *PRESOURCELIST; // the driver uses none
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef struct _ADAPTER_OBJECT *PADAPTER_OBJECT;

DEFINE_GUIDSTRUCT_INLINE(IID_IDmaChannel, 0x4BA8DDA4, 0x7C7B, 0x4B06, 0x9E, 0x6E, 0x25, 0xA8, 0x14, 0x31, 0x4C, 0x0F);
DECLARE_INTERFACE_(IDmaChannel, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(AllocateBuffer)(ULONG bufferSize, PPHYSICAL_ADDRESS physicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)() PURE;
    STDMETHOD_(ULONG, TransferCount)() PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)() PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)() PURE;
    STDMETHOD_(ULONG, BufferSize)() PURE;
    STDMETHOD_(void, SetBufferSize)(ULONG bufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)() PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)(PPHYSICAL_ADDRESS physicalAddress) PURE;
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)() PURE;
    STDMETHOD_(void, CopyTo)(PVOID destination, PVOID source, ULONG byteCount) PURE;
    STDMETHOD_(void, CopyFrom)(PVOID destination, PVOID source, ULONG byteCount) PURE;
};
typedef IDmaChannel *PDMACHANNEL;

DEFINE_GUIDSTRUCT_INLINE(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x4B2E, 0x81, 0x73, 0x7C, 0x32, 0x4C, 0x1E, 0x95, 0x51);
DECLARE_INTERFACE_(IServiceSink, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, RequestService)() PURE;
};
typedef IServiceSink *PSERVICESINK;

// A service group calls its members' RequestService from a DPC when service is
// requested; a request made while one is queued is folded into it.
DEFINE_GUIDSTRUCT_INLINE(IID_IServiceGroup, 0x3A8D8C61, 0x3D5B, 0x4A49, 0x8E, 0x3B, 0x9C, 0x85, 0x1E, 0xB4, 0x02, 0x5F);
DECLARE_INTERFACE_(IServiceGroup, IServiceSink)
{
    STDMETHOD(AddMember)(PSERVICESINK serviceSink) PURE;
    STDMETHOD_(void, RemoveMember)(PSERVICESINK serviceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)() PURE;
    STDMETHOD_(void, RequestDelayedService)(ULONGLONG timeoutIn100ns) PURE;
    STDMETHOD_(void, CancelDelayedService)() PURE;
};
typedef IServiceGroup *PSERVICEGROUP;

NTSTATUS PcNewServiceGroup(PSERVICEGROUP *serviceGroup, PUNKNOWN outerUnknown);

// ---------------------------------------------------------------------------
// Ports and miniports
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_IPort, 0x2F7E1A23, 0x4A11, 0x4F19, 0x9B, 0x0C, 0x64, 0xD7, 0x36, 0x6C, 0x2A, 0x81);
DECLARE_INTERFACE_(IPort, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    // Binds the port to its miniport: asks the miniport for its interface,
    // calls its Init and reads its filter descriptor.
    STDMETHOD(Init)
    (PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
     PRESOURCELIST resourceList) PURE;
    STDMETHOD(GetDeviceProperty)
    (DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength, PVOID propertyBuffer, PULONG resultLength) PURE;
    STDMETHOD(NewRegistryKey)
    (PREGISTRYKEY * outRegistryKey, PUNKNOWN outerUnknown, ULONG registryKeyType, ACCESS_MASK desiredAccess,
     POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions, PULONG disposition) PURE;
};
typedef IPort *PPORT;

DEFINE_GUIDSTRUCT_INLINE(IID_IMiniport, 0x6C9B7E1D, 0x0B53, 0x4F11, 0xA1, 0x5C, 0x2E, 0x93, 0x40, 0x7A, 0xD4, 0x16);
DECLARE_INTERFACE_(IMiniport, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetDescription)(PPCFILTER_DESCRIPTOR * description) PURE;
    // pin, the client's range, this driver's matching range, the result
    // buffer's size, the result buffer, the result's size.
    STDMETHOD(DataRangeIntersection)
    (ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange, ULONG outputBufferLength,
     PVOID resultantFormat, PULONG resultantFormatLength) PURE;
};
typedef IMiniport *PMINIPORT;

DEFINE_GUIDSTRUCT_INLINE(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DECLARE_INTERFACE_(IPortEvents, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, AddEventToEventList)(PKSEVENT_ENTRY eventEntry) PURE;
    // Signals every enabled event of the set and id (a NULL set matches any),
    // restricted to the pin and the node when those flags are set.
    STDMETHOD_(void, GenerateEventList)
    (GUID * set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent, ULONG nodeId) PURE;
};
typedef IPortEvents *PPORTEVENTS;

// Topology
DEFINE_GUIDSTRUCT_INLINE(CLSID_PortTopology, 0x5C2E4B3A, 0x1D88, 0x4E6F, 0x9A, 0x07, 0x13, 0x64, 0xB9, 0x2F, 0xC0,
                         0x5D);
DEFINE_GUIDSTRUCT_INLINE(IID_IPortTopology, 0x9E3D6A10, 0x64B2, 0x4C8D, 0xB4, 0x1F, 0x77, 0x0A, 0xE5, 0x12, 0x3C, 0x98);
DECLARE_INTERFACE_(IPortTopology, IPort){};
typedef IPortTopology *PPORTTOPOLOGY;

DEFINE_GUIDSTRUCT_INLINE(IID_IMiniportTopology, 0xB1F8C3E2, 0x2A57, 0x4D3B, 0x86, 0x6E, 0x0D, 0x49, 0xF1, 0x7C, 0x55,
                         0x2A);
DECLARE_INTERFACE_(IMiniportTopology, IMiniport)
{
    STDMETHOD(Init)(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) PURE;
};
typedef IMiniportTopology *PMINIPORTTOPOLOGY;

// Wave cyclic
DEFINE_GUIDSTRUCT_INLINE(CLSID_PortWaveCyclic, 0x83B9E2C7, 0x5F41, 0x4A6C, 0x97, 0x2D, 0xE8, 0x10, 0x5B, 0x3A, 0x6F,
                         0x44);
DEFINE_GUIDSTRUCT_INLINE(IID_IPortWaveCyclic, 0x0F4A6D95, 0x3C27, 0x48E1, 0xA8, 0x5B, 0x21, 0xCE, 0x7D, 0x90, 0x1B,
                         0x63);
DECLARE_INTERFACE_(IPortWaveCyclic, IPort)
{
    // Tells the port that the stream of this service group moved on. May be
    // called at DISPATCH_LEVEL with the stream's own lock held: the port only
    // requests service, it never calls back into the stream from here.
    STDMETHOD_(void, Notify)(PSERVICEGROUP serviceGroup) PURE;
    STDMETHOD(NewMasterDmaChannel)
    (PDMACHANNEL * dmaChannel, PUNKNOWN outerUnknown, PRESOURCELIST resourceList, ULONG maximumLength,
     BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses, ULONG dmaWidth, ULONG dmaSpeed) PURE;
};
typedef IPortWaveCyclic *PPORTWAVECYCLIC;

DEFINE_GUIDSTRUCT_INLINE(IID_IMiniportWaveCyclicStream, 0x6E2B8F04, 0x7A39, 0x4B52, 0x8C, 0x11, 0x5D, 0xE0, 0x33, 0x9A,
                         0x27, 0xB6);
DECLARE_INTERFACE_(IMiniportWaveCyclicStream, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(SetFormat)(PKSDATAFORMAT dataFormat) PURE;
    STDMETHOD_(ULONG, SetNotificationFreq)(ULONG interval, PULONG framingSize) PURE;
    STDMETHOD(SetState)(KSSTATE state) PURE;
    STDMETHOD(GetPosition)(PULONG position) PURE;
    STDMETHOD(NormalizePhysicalPosition)(PLONGLONG physicalPosition) PURE;
    STDMETHOD_(void, Silence)(PVOID buffer, ULONG byteCount) PURE;
};
typedef IMiniportWaveCyclicStream *PMINIPORTWAVECYCLICSTREAM;

DEFINE_GUIDSTRUCT_INLINE(IID_IMiniportWaveCyclic, 0xC3A1E5F7, 0x4B62, 0x4F0A, 0x9D, 0x3E, 0x81, 0x2C, 0x6A, 0x0B, 0xD9,
                         0x75);
DECLARE_INTERFACE_(IMiniportWaveCyclic, IMiniport)
{
    STDMETHOD(Init)(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) PURE;
    // The data format is the port's copy of the create request's format,
    // followed (when its Flags carry KSDATAFORMAT_ATTRIBUTES) by the attribute
    // list at FormatSize rounded up to 8; the list's KSMULTIPLE_ITEM Size
    // never reaches past the bytes the client sent.
    STDMETHOD(NewStream)
    (PMINIPORTWAVECYCLICSTREAM * stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin, BOOLEAN capture,
     PKSDATAFORMAT dataFormat, PDMACHANNEL * dmaChannel, PSERVICEGROUP * serviceGroup) PURE;
};
typedef IMiniportWaveCyclic *PMINIPORTWAVECYCLIC;

DEFINE_GUIDSTRUCT_INLINE(IID_IMiniportAudioSignalProcessing, 0x8A6E2D13, 0x95C4, 0x4E70, 0xB2, 0x5F, 0x3B, 0x1D, 0xC6,
                         0x84, 0x0E, 0x29);
DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetModes)(ULONG pin, GUID * signalProcessingMode, ULONG * numSignalProcessingModes) PURE;
};
typedef IMiniportAudioSignalProcessing *PMINIPORTAUDIOSIGNALPROCESSING;

// ---------------------------------------------------------------------------
// Content protection
// ---------------------------------------------------------------------------
typedef struct
{
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS *PCDRMRIGHTS;

// The value of KSPROPERTY_DRMAUDIOSTREAM_CONTENTID (set on a pin).
typedef struct
{
    ULONG ContentId;
    DRMRIGHTS DrmRights;
} KSDRMAUDIOSTREAM_CONTENTID, *PKSDRMAUDIOSTREAM_CONTENTID;

typedef struct
{
    ULONG Flags;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PVOID Context;
} DRMFORWARD, *PDRMFORWARD;
typedef const DRMFORWARD *PCDRMFORWARD;

DEFINE_GUIDSTRUCT_INLINE(IID_IDrmAudioStream, 0x1915C967, 0x3299, 0x4A0E, 0x8F, 0x41, 0x6C, 0x2B, 0x57, 0xE0, 0x9D,
                         0x13);
DECLARE_INTERFACE_(IDrmAudioStream, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(SetContentId)(ULONG contentId, PCDRMRIGHTS drmRights) PURE;
};
typedef IDrmAudioStream *PDRMAUDIOSTREAM;

NTSTATUS PcForwardContentToDeviceObject(ULONG contentId, PVOID reserved, PCDRMFORWARD drmForward);

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x4B53, 0xA3, 0x21, 0x0F, 0xB6, 0x62, 0x0E, 0x5A, 0x8C);
DECLARE_INTERFACE_(IPowerNotify, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, PowerChangeNotify)(POWER_STATE powerState) PURE;
};
typedef IPowerNotify *PPOWERNOTIFY;

DEFINE_GUIDSTRUCT_INLINE(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x4F4B, 0x8A, 0x37, 0x4D, 0x06, 0xB2, 0x5C,
                         0x71, 0xE9);
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, PowerChangeState)(POWER_STATE newState) PURE;
    STDMETHOD(QueryPowerChangeState)(POWER_STATE newStateQuery) PURE;
    STDMETHOD(QueryDeviceCapabilities)(PDEVICE_CAPABILITIES powerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement *PADAPTERPOWERMANAGEMENT;

// Routes the device's power requests to the adapter object (asked for
// IAdapterPowerManagement here; the port class keeps one reference).
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject);

// ---------------------------------------------------------------------------
// Adapter driver and subdevices
// ---------------------------------------------------------------------------
// The port class's part of the FDO's device extension; the adapter's own part
// follows it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName,
                                   PDRIVER_ADD_DEVICE addDevice);
// Creates the FDO with the extension size (at least the port class's part),
// attaches it to the PDO's stack and records the start routine; at most
// maxObjects subdevices can be registered on it.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT deviceObject, PIRP irp, NTSTATUS status);

// Creates a port of the class (CLSID_PortTopology, CLSID_PortWaveCyclic).
NTSTATUS PcNewPort(PPORT *outPort, REFCLSID classId);

// Publishes a port bound to its miniport as a filter named `name`: one device
// interface per filter category, with the name as reference string.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PWSTR name, PUNKNOWN unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin);

DEFINE_GUIDSTRUCT_INLINE(IID_IUnregisterSubdevice, 0x16738177, 0xE199, 0x41F9, 0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F,
                         0x21);
DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(UnregisterSubdevice)(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) PURE;
};
typedef IUnregisterSubdevice *PUNREGISTERSUBDEVICE;

DEFINE_GUIDSTRUCT_INLINE(IID_IUnregisterPhysicalConnection, 0x6C38E231, 0x2A0D, 0x4F0F, 0xA8, 0x5D, 0x2E, 0x2C, 0x1F,
                         0x0B, 0x94, 0x6D);
DECLARE_INTERFACE_(IUnregisterPhysicalConnection, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(UnregisterPhysicalConnection)
    (PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin, PUNKNOWN toUnknown, ULONG toPin) PURE;
};
typedef IUnregisterPhysicalConnection *PUNREGISTERPHYSICALCONNECTION;
