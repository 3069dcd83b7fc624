// Driver core: utilities every subsystem uses.
#pragma once

#include "platform/io.h"
#include "platform/portcls.h"
#include "platform/usb.h"
#include "stream/stream.h"

#ifndef USB_DEVICE_CLASS_AUDIO
#define USB_DEVICE_CLASS_AUDIO 0x01
#endif

// ---------------------------------------------------------------------------
// CPtrList: a doubly linked list of untyped pointers. Nodes come from
// non-paged pool (tag "Lis\0"), one per entry; the list never owns the data.
// It takes no lock: every user guards its own list, reads included. Only the
// count is changed with interlocked operations.
// ---------------------------------------------------------------------------
#define PTRLIST_POOL_TAG '\0siL'

struct PtrListNode
{
    PtrListNode *pNext;
    PtrListNode *pPrev;
    PVOID pData;
};
C_ASSERT(sizeof(PtrListNode) == 24);

typedef PtrListNode *POSITION;

class CPtrList
{
  public:
    CPtrList()
    {
        Init();
    }
    void Init();
    POSITION AddTail(PVOID pData);
    POSITION AddHead(PVOID pData);
    POSITION InsertBefore(POSITION pNode, PVOID pData);
    void RemoveNode(POSITION pNode);
    BOOLEAN RemoveHead(PVOID *ppData);
    BOOLEAN PeekHead(PVOID *ppData) const;
    BOOLEAN PeekTail(PVOID *ppData) const;
    BOOLEAN GetAt(ULONG ulIndex, PVOID *ppData) const;
    LONG GetCount() const
    {
        return m_lCount;
    }
    BOOLEAN IsEmpty() const
    {
        return m_lCount == 0;
    }
    POSITION GetHeadPosition() const
    {
        return m_pHead;
    }
    BOOLEAN GetNext(POSITION *pPosition, PVOID *ppData) const;
    // Moves a node of this list, with its entry, into another list (or to
    // another place of this one): in front of `pBefore` of the target, at its
    // tail when pBefore is NULL. Nothing is allocated or freed; the caller
    // guards both lists.
    void MoveNode(POSITION pNode, CPtrList *pTarget, POSITION pBefore);

  private:
    PtrListNode *NewNode(PVOID pData);
    void Unlink(PtrListNode *pNode);
    void LinkBefore(PtrListNode *pNode, PtrListNode *pBefore);

    PtrListNode *m_pHead;
    PtrListNode *m_pTail;
    LONG volatile m_lCount;
};

// ---------------------------------------------------------------------------
// CMutexLock: one kernel mutex behind a small table of operations. It lives
// inside its owner (no reference count). The owner may acquire it again.
// ---------------------------------------------------------------------------
class _Has_lock_kind_(_Lock_kind_mutex_) CMutexLock
{
  public:
    CMutexLock();
    _Acquires_lock_(*this) virtual BOOLEAN Acquire();         // waits without time-out, PASSIVE_LEVEL
    virtual BOOLEAN Reserved1();                              // does nothing
    _Releases_lock_(*this) virtual BOOLEAN Release();         // releases; no wait follows
    virtual BOOLEAN Reserved2();                              // does nothing
    virtual BOOLEAN TryAcquire();                             // zero time-out: TRUE when acquired
    _Releases_lock_(*this) virtual BOOLEAN ReleaseNonPaged(); // Release, callable from non-paged code

  private:
    KMUTEX m_Mutex;
};

// A CMutexLock held for the scope of the holder (PASSIVE_LEVEL; the owner
// may hold it already).
class _Lock_holder_ CMutexLockScope
{
  public:
    explicit CMutexLockScope(CMutexLock *pMutex) _Acquires_lock_(*pMutex) : m_pMutex(pMutex)
    {
        m_pMutex->Acquire();
    }
    _Releases_held_lock_ ~CMutexLockScope()
    {
        m_pMutex->Release();
    }

  private:
    CMutexLock *m_pMutex;
};

// A kernel mutex held for the scope of the holder (PASSIVE_LEVEL).
class _Lock_holder_ CKernelMutexScope
{
  public:
    explicit CKernelMutexScope(PKMUTEX pMutex) _Acquires_lock_(*pMutex) : m_pMutex(pMutex)
    {
        KeWaitForSingleObject(m_pMutex, Executive, KernelMode, FALSE, NULL);
    }
    _Releases_held_lock_ ~CKernelMutexScope()
    {
        KeReleaseMutex(m_pMutex, FALSE);
    }

  private:
    PKMUTEX m_pMutex;
};

// ---------------------------------------------------------------------------
// CSettingsStore: every persistent setting of the driver lives below the
// "Settings" subkey of the device's driver key. PASSIVE_LEVEL only; no lock:
// concurrent writers of one value leave the last write.
// ---------------------------------------------------------------------------
#define SETTINGS_READ 1
#define SETTINGS_WRITE 2

class CSettingsStore
{
  public:
    // Reads (mode 1) or writes (mode 2) one value of type REG_SZ, REG_BINARY
    // or REG_DWORD under "Settings", or under its subkey when one is named.
    // A read copies the stored bytes, whatever their registry type, when they
    // fit the caller's buffer; otherwise STATUS_UNSUCCESSFUL and the buffer
    // is left alone.
    static NTSTATUS AccessValue(PDEVICE_OBJECT pFdo, ULONG ulMode, PCWSTR pszSubKey, PCWSTR pszValueName,
                                ULONG ulType, PVOID pBuffer, ULONG ulLength);
    // AccessValue without subkey, as REG_BINARY.
    static NTSTATUS AccessNamed(PDEVICE_OBJECT pFdo, ULONG ulMode, PVOID pBuffer, ULONG ulLength,
                                PCWSTR pszValueName);
    // AccessNamed on the value "<name><index>".
    static NTSTATUS AccessIndexed(PDEVICE_OBJECT pFdo, ULONG ulMode, PVOID pBuffer, ULONG ulLength,
                                  PCWSTR pszValueName, ULONG ulIndex);
};

// ---------------------------------------------------------------------------
// CIniReader: imports a product's default settings from an INI file in the
// system folder into "Settings", once per version of the file. The file is
// CR LF text; the section "ORVATH" maps the device's first hardware id to
// the name of the sections that hold its values.
// ---------------------------------------------------------------------------
#define INI_READER_POOL_TAG 'INIP' // "PINI"
#define INI_BUFFER_POOL_TAG 'INI ' // " INI"
#define INI_LINE_BUFFER_SIZE 4098
#define INI_MAX_LINE 4096

class CIniReader
{
  public:
    explicit CIniReader(PDEVICE_OBJECT pFdo);
    ~CIniReader();

    NTSTATUS BuildPath();
    ULONG ReadVersion();
    NTSTATUS OpenDeviceSection();
    void ImportAll();
    void Close();

  private:
    NTSTATUS Open();
    void CloseFile();
    LONG ReadLine();
    BOOLEAN FindSection(PCSTR pszSection);
    BOOLEAN FindDeviceSection();
    BOOLEAN NextDeviceSection(BOOLEAN *pbPending, CHAR *pszSubKey);
    void ImportSection(BOOLEAN *pbPending, PCSTR pszSubKey);
    BOOLEAN ParseVersionLine(LONG lLength, ULONG *pulVersion);
    BOOLEAN ParseValueLine(LONG lLength, PCSTR pszSubKey);

    HANDLE m_hFile;
    IO_STATUS_BLOCK m_IoStatus;
    PUCHAR m_pLine;
    CHAR m_szDeviceSection[50];
    CHAR m_szDeviceKey[100];
    LARGE_INTEGER m_ReadPosition;
    ULONG m_ulReadLimit;
    PDEVICE_OBJECT m_pFdo;
    WCHAR m_szPath[50];
    LONG m_lLineLength; // length of the line in the buffer (the pending line)
};

// Value of an INI number token (decimal, or hexadecimal after "0x").
ULONG ParseIniNumber(PCSTR pszToken, ULONG ulLength);

// Runs the whole import at device initialisation: path, version check
// against "IniVersion", device section, values, "IniVersion" update. Only a
// reader that cannot be allocated is an error; a missing or older file is not.
NTSTATUS ImportIniSettings(PDEVICE_OBJECT pFdo);

// ---------------------------------------------------------------------------
// EndpointCaps: the 32-byte capability record of one endpoint, passed on to
// user mode unchanged. Bit 1 of the endpoint flags: usable by the ASIO
// interface.
// ---------------------------------------------------------------------------
#define ENDPOINT_FLAG_ASIO 0x2

struct EndpointCaps
{
    ULONG m_ulCaps;
    ULONG Reserved1[3];
    ULONG m_ulCaps2;
    ULONG Reserved2;
    ULONG m_ulEndpointFlags;
    ULONG Reserved3;
};
C_ASSERT(sizeof(EndpointCaps) == 32);
C_ASSERT(FIELD_OFFSET(EndpointCaps, m_ulCaps2) == 16);
C_ASSERT(FIELD_OFFSET(EndpointCaps, m_ulEndpointFlags) == 24);

// ---------------------------------------------------------------------------
// AdapterExtension: the driver's part of the FDO's device extension, after
// the port class's part.
// ---------------------------------------------------------------------------
struct IAudioHal;
#define ENDPOINT_COUNTER_SLOTS 22

struct AdapterExtension
{
    _Guarded_by_(DeviceLock) IAudioHal *pDevice; // stored after a fully successful start, one reference
    KSPIN_LOCK DeviceLock; // guards pDevice: set at start, cleared at removal
    PDEVICE_OBJECT pFdo;
    PDEVICE_OBJECT pLowerDeviceObject; // referenced
    PDEVICE_OBJECT pPdo;
    UCHAR RenderCounters[ENDPOINT_COUNTER_SLOTS];
    UCHAR CaptureCounters[ENDPOINT_COUNTER_SLOTS];
    BOOLEAN bAsioRegistered;
    UNICODE_STRING AsioLink;
    BOOLEAN bAsioEnabled;
    BOOLEAN bEnumRegistered;
    UNICODE_STRING EnumLink;
    BOOLEAN bEnumEnabled;
    KMUTEX m_Mutex;
};

inline AdapterExtension *GetAdapterExtension(PDEVICE_OBJECT pFdo)
{
    return reinterpret_cast<AdapterExtension *>(static_cast<PUCHAR>(pFdo->DeviceExtension) +
                                                PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// Formats an endpoint's name ("%sOut%02d" or "%sIn%02d") from its kind.
NTSTATUS FormatEndpointName(PWSTR pszBuffer, size_t cchBuffer, ULONG ulDirection, ULONG ulKind, ULONG ulNumber);

// ---------------------------------------------------------------------------
// IAudioHal: the device model that the start routine, the miniports and the
// ASIO interface use.
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_IAudioHal, 0x7284B608, 0x74F9, 0x4B95, 0xA5, 0xBB, 0xEC, 0x6D, 0xDD, 0x0B, 0x6F, 0x58);
DECLARE_INTERFACE_(IAudioHal, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(GetEndpointCaps)(ULONG ulIndex, EndpointCaps * pCaps) PURE;
    STDMETHOD(GetComponentId)(PKSCOMPONENTID pComponentId) PURE;
    STDMETHOD_(ULONG, GetStreamEngineCount)() PURE;
    STDMETHOD(GetStreamEngine)(ULONG ulIndex, IStreamEngine * *ppEngine) PURE;
    STDMETHOD_(ULONG, GetNodeCount)() PURE;
    STDMETHOD(GetNode)(ULONG ulIndex, IUacUnit * *ppNode) PURE;
    STDMETHOD_(PDEVICE_OBJECT, GetDeviceObject)() PURE;
    STDMETHOD(Init)(PRESOURCELIST pResourceList, PDEVICE_OBJECT pFdo, PDEVICE_OBJECT pLowerDeviceObject,
                    PDEVICE_OBJECT pPdo) PURE;
    STDMETHOD(Start)() PURE;
    STDMETHOD(Stop)() PURE;
    STDMETHOD(RegisterCallback)(PCALLBACK_FUNCTION pfnCallback, PVOID pContext, PVOID * ppRegistration) PURE;
    STDMETHOD(UnregisterCallback)(PVOID pRegistration) PURE;
    STDMETHOD(PrepareForIrp)(PIRP pIrp) PURE;
    STDMETHOD(ProbeDevice)() PURE;
    STDMETHOD(Reserved)() PURE;
    STDMETHOD(ConnectUnits)() PURE;
    STDMETHOD(QueryEndpointCaps)(ULONG ulDirection, ULONG ulKind, EndpointCaps * pCaps) PURE;
};
typedef IAudioHal *PAUDIOHAL;

// A stream's hold on a device clock (a UAC2 clock source, by its node id):
// from its open to its close the stream runs from the clock at `Rate`. Or a
// reservation: the rate the stream is to be opened at next, taken before the
// stream closes for a client switch, so that no open at another rate lands
// in between. `Replaces` names the stream's hold the reserved open takes the
// place of, which the reservation does not conflict with (NULL for a hold);
// reservations of one `Group` (a switch of several streams at once, NULL for
// none) do not conflict with the holds any of them replaces either. The
// record is zeroed before its first use; the device fills the rest and links
// it into its list of holds (`Held` set) under its own lock. `Key` is the
// client the stream was (or is to be) opened for.
struct ClockRateHold
{
    LIST_ENTRY Links;
    const ClockRateHold *Replaces;
    PVOID Group;
    ULONG ClockId;
    ULONG Rate;
    ULONG Key;
    BOOLEAN Held;
};

// ---------------------------------------------------------------------------
// IUsbDeviceIo: the device's USB access point.
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_IUsbDeviceIo, 0x4E0BFAF2, 0x66CC, 0x40AC, 0x82, 0x03, 0xC3, 0xC4, 0xD0, 0x8C, 0xD4,
                         0xFF);
DECLARE_INTERFACE_(IUsbDeviceIo, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(PUSB_CONFIGURATION_DESCRIPTOR, GetConfigurationDescriptor)() PURE;
    STDMETHOD_(USBD_CONFIGURATION_HANDLE, GetConfigurationHandle)() PURE;
    STDMETHOD_(UCHAR, GetControlInterfaceNumber)() PURE;
    // One stream at a time selects the settings of an interface: the claim
    // holds when the interface is free (*pbNew TRUE) or already the owner's,
    // else STATUS_DEVICE_BUSY. The owner is a token, never dereferenced.
    STDMETHOD(ClaimInterface)(UCHAR ucInterface, PVOID pOwner, PBOOLEAN pbNew) PURE;
    STDMETHOD_(void, ReleaseInterface)(UCHAR ucInterface, PVOID pOwner) PURE;
    // Every stream that runs from one clock runs at one rate: a hold is taken
    // when no other hold of the clock names another rate (leaving out the
    // holds it and its group replace), else STATUS_DEVICE_BUSY and nothing
    // changes. Taking a held record again moves it under the same rule.
    // Releasing a record that is not held does nothing. GetHeldClockRate
    // answers the rate the other holds of a clock name (leaving out
    // `pExclude` and the holds of clients with the key `ulIgnoreKey` when it
    // is not 0), 0 when there are none.
    STDMETHOD(HoldClockRate)(ClockRateHold * pHold, ULONG ulClockId, ULONG ulRate, ULONG ulKey) PURE;
    STDMETHOD_(void, ReleaseClockRate)(ClockRateHold * pHold) PURE;
    STDMETHOD_(ULONG, GetHeldClockRate)(ULONG ulClockId, const ClockRateHold *pExclude, ULONG ulIgnoreKey) PURE;
    STDMETHOD(SetDevicePresent)(BOOLEAN bPresent) PURE;
    STDMETHOD(CallLowerDriver)(PIRP pIrp) PURE;
    STDMETHOD(SubmitUrbSync)(PURB pUrb) PURE;
    STDMETHOD(GetCurrentFrameNumber)(PULONG pulFrame) PURE;
    STDMETHOD_(PIRP, AllocateIrp)() PURE;
    STDMETHOD(FreeIrp)(PIRP pIrp) PURE;
    STDMETHOD_(BOOLEAN, IsHighSpeed)() PURE;
    STDMETHOD_(BOOLEAN, CheckDeviceGone)() PURE;
    STDMETHOD_(BOOLEAN, CyclePort)() PURE;
    STDMETHOD_(PDEVICE_OBJECT, GetLowerDeviceObject)() PURE;
    STDMETHOD_(LONG, AddActiveStream)() PURE;
    STDMETHOD_(LONG, RemoveActiveStream)() PURE;
    STDMETHOD(SelectDeviceFamily)() PURE;
};
typedef IUsbDeviceIo *PUSBDEVICEIO;

// ---------------------------------------------------------------------------
// IDeviceFamily: what only a device family knows.
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_IDeviceFamily, 0xB00C6788, 0x253F, 0x4638, 0x94, 0x60, 0x33, 0x6A, 0x8B, 0xE6, 0xEE,
                         0x9A);
DECLARE_INTERFACE_(IDeviceFamily, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(RefreshSubdevices)(ULONG ulUnitId) PURE;
    STDMETHOD(GetCallbackObject)(PCALLBACK_OBJECT * ppCallback) PURE;
    STDMETHOD(ParseControlInterface)(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd) PURE;
    STDMETHOD(ParseStreamingInterfaces)(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                        PUSB_INTERFACE_DESCRIPTOR pFirstInterface, ULONG ulBytesToEnd) PURE;
    STDMETHOD(OnPowerUp)() PURE;
};
typedef IDeviceFamily *PDEVICEFAMILY;

// The start's wave step: names every stream engine of the device from its
// direction and kind ("%sOut%02d", "%sIn%02d", numbers counted per kind in the
// adapter extension), gives it the wave-miniport factory and the topology,
// and installs its wave subdevice; the first failure ends the walk. Reports
// whether an endpoint can be used by the ASIO interface.
NTSTATUS InstallStreamEngines(PDEVICE_OBJECT DeviceObject, PIRP Irp, IAudioHal *pHal, PUNKNOWN pAdapter,
                              PUNKNOWN pTopologyPort, PUNKNOWN pTopologyMiniport, PWSTR pszName, size_t cchName,
                              BOOLEAN *pbAsioCapable);

// The private ASIO device-control request on an open ASIO file: checks the
// request's buffers against the IOCTL's gate, calls the operation, fills
// IoStatus.Information and completes the IRP unless the operation keeps it
// pending. A NULL interface fails the request with STATUS_INVALID_PARAMETER.
NTSTATUS CompleteAsioDeviceControl(IAsioPrivateInterface *pAsio, PIRP Irp);

// The device object of the system (one per started device).
NTSTATUS CreateUsbAudioDevice(PUNKNOWN *ppUnknown);
