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
#define DEFINE_ABSTRACT_UNKNOWN()                                                                                   \
    STDMETHOD(QueryInterface)(REFIID interfaceId, PVOID * object) PURE;                                            \
    STDMETHOD_(ULONG, AddRef)() PURE;                                                                              \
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
#define DECLARE_STD_UNKNOWN()                                                                                       \
    STDMETHODIMP NonDelegatingQueryInterface(REFIID interfaceId, PVOID *object) override;                          \
    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID *object) override                                        \
    {                                                                                                              \
        return GetOuterUnknown()->QueryInterface(interfaceId, object);                                             \
    }                                                                                                              \
    STDMETHODIMP_(ULONG) AddRef() override                                                                         \
    {                                                                                                              \
        return GetOuterUnknown()->AddRef();                                                                        \
    }                                                                                                              \
    STDMETHODIMP_(ULONG) Release() override                                                                        \
    {                                                                                                              \
        return GetOuterUnknown()->Release();                                                                       \
    }

// Declares a constructor taking the outer IUnknown and passing it to CUnknown.
#define IMP_CONSTRUCTOR(Class)                                                                                      \
    explicit Class(PUNKNOWN outerUnknown) : CUnknown(outerUnknown)                                                 \
    {                                                                                                              \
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
    PWSTR Name;          // NULL ends the table
    PVOID EntryContext;  // with DIRECT: where the data goes
    ULONG DefaultType;   // REG_NONE: no default
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020

DEFINE_GUIDSTRUCT_INLINE(IID_IRegistryKey, 0xE8DA4302, 0xF304, 0x11D0, 0x95, 0x8B, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
                         0xD3);

DECLARE_INTERFACE_(IRegistryKey, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(QueryKey)(KEY_INFORMATION_CLASS infoClass, PVOID keyInformation, ULONG length, PULONG resultLength)
        PURE;
    STDMETHOD(EnumerateKey)(ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID keyInformation, ULONG length,
                            PULONG resultLength) PURE;
    STDMETHOD(QueryValueKey)(PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                             PVOID keyValueInformation, ULONG length, PULONG resultLength) PURE;
    STDMETHOD(EnumerateValueKey)(ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID keyValueInformation,
                                 ULONG length, PULONG resultLength) PURE;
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
