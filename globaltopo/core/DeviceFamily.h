// Device families: the objects that model the audio device itself. The
// device object chooses one from the descriptors and aggregates it.
#pragma once

#include "core/AudioHal.h"

#define UAC1_FAMILY_POOL_TAG '1CAU'  // "UAC1"
#define UAC2_FAMILY_POOL_TAG '2CAU'  // "UAC2"
#define F4110_FAMILY_POOL_TAG '0114' // "4110"
#define F4126_FAMILY_POOL_TAG '6214' // "4126"
#define F7241_FAMILY_POOL_TAG '1427' // "7241"
#define STRING_READ_POOL_TAG 'temp'  // "pmet"
#define FAMILY_STRING_BUFFER_BYTES 104
#define NO_STATUS_PIPE 0xFF
#define AUDIO_SUBCLASS_CONTROL 1
#define AUDIO_SUBCLASS_STREAMING 2

// Reads a string descriptor (LANGID 0x0409) into a zeroed buffer; answers the
// number of UTF-16 units of its text (0 when the descriptor is malformed).
NTSTATUS ReadStringDescriptor(IUsbDeviceIo *pIo, UCHAR ucIndex, PWCHAR pBuffer, ULONG ulBufferBytes, ULONG ulTag,
                              ULONG *pulChars);

// The family's product code: string descriptor 0x50, or 0x32 when that fails.
NTSTATUS ReadProductCode(IUsbDeviceIo *pIo, PWCHAR pBuffer, ULONG *pulChars);

// TRUE when the first characters of the text are the ASCII code.
BOOLEAN ProductCodeStartsWith(const WCHAR *pText, ULONG ulChars, PCSTR pszCode);

class CUac1Device : public IDeviceFamily, public CAudioHal
{
  public:
    DECLARE_STD_UNKNOWN();
    CUac1Device(PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId, ULONG ulPoolTag);
    ~CUac1Device() override;

    // IDeviceFamily
    STDMETHODIMP RefreshSubdevices(ULONG ulUnitId) override;
    STDMETHODIMP GetCallbackObject(PCALLBACK_OBJECT *ppCallback) override;
    STDMETHODIMP ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd) override;
    STDMETHODIMP ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                          PUSB_INTERFACE_DESCRIPTOR pFirstInterface, ULONG ulBytesToEnd) override;
    STDMETHODIMP OnPowerUp() override;

    // IAudioHal over the base
    STDMETHODIMP GetEndpointCaps(ULONG ulIndex, EndpointCaps *pCaps) override;
    // Start selects the AudioControl interface and runs the status thread on
    // its interrupt pipe, then starts the nodes; Stop ends both.
    STDMETHODIMP Start() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pFdo, PDEVICE_OBJECT pLowerDeviceObject,
                      PDEVICE_OBJECT pPdo) override;
    STDMETHODIMP ProbeDevice() override;
    STDMETHODIMP QueryEndpointCaps(ULONG ulDirection, ULONG ulKind, EndpointCaps *pCaps) override;

    // IAdapterPowerManagement over the base
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;

    // After a reset of the device's port: a family that runs (D0) restarts
    // on the reset device, D3 and then D0, as one step of the power mutex;
    // a family powered down is left so (its return to D0 starts it).
    void RestartAfterPortReset();

    NTSTATUS AddUnit(IUacUnit *pUnit);
    NTSTATUS FindFamilyUnit(ULONG ulId, IUacUnit **ppUnit);
    // The number of entities, and the entity at a position from the head
    // (without a new reference).
    ULONG GetUnitCount() const
    {
        return m_pUnitList ? (ULONG)m_pUnitList->GetCount() : 0;
    }
    NTSTATUS GetUnit(ULONG ulIndex, IUacUnit **ppUnit) const
    {
        PVOID pData = NULL;
        *ppUnit = NULL;
        if (!m_pUnitList || !m_pUnitList->GetAt(ulIndex, &pData) || !pData)
            return STATUS_UNSUCCESSFUL;
        *ppUnit = static_cast<IUacUnit *>(pData);
        return STATUS_SUCCESS;
    }
    void ReleaseUnits();
    NTSTATUS LocateControlInterface();
    NTSTATUS LocateStreamingInterfaces();
    BOOLEAN EngineNeedsRefresh(IStreamEngine *pEngine);
    NTSTATUS GetFamilyEndpointCaps(ULONG ulIndex, EndpointCaps *pCaps);

    USHORT GetVendorId() const
    {
        return m_usVendorId;
    }
    USHORT GetProductId() const
    {
        return m_usProductId;
    }
    UCHAR GetControlInterfaceNumber() const
    {
        return m_ucControlInterface;
    }
    // The family's own pool tag, for what its parsers allocate.
    ULONG GetPoolTag() const
    {
        return m_ulPoolTag;
    }

    // Serialises the re-evaluation and re-installation of wave subdevices.
    PKMUTEX GetRefreshMutex()
    {
        return &m_RefreshMutex;
    }

    // The status threads (one at a time per family, between Start and Stop).
    void Uac1StatusThread();
    void Uac2StatusThread();

  protected:
    // The power change itself (PowerChangeState without its lock).
    _Requires_lock_held_(m_PowerMutex) void ChangePowerState(POWER_STATE NewState);
    // The device's USB access, asked of the outer object; released by the caller.
    IUsbDeviceIo *QueryUsbDeviceIo();
    // Whether this family answers IDeviceFamily to others.
    virtual BOOLEAN OffersDeviceFamily()
    {
        return TRUE;
    }
    // The terminals' jack nodes read the jacks' presence again.
    void RefreshTerminalJacks();
    // Whether power-up runs OnPowerUp and restores the nodes first.
    virtual BOOLEAN RestoresOnPowerUp()
    {
        return TRUE;
    }
    // Pause after removing a wave subdevice before installing it again.
    virtual void PauseAfterRemove()
    {
    }
    // The last step of a refresh of a renamed engine: its wave subdevice
    // installed again (a failure ends the refresh).
    virtual NTSTATUS FinishRefresh(IStreamEngine *pEngine, ULONG ulUnitId);
    // Common end of the chip-family probes: locate, parse, power up.
    NTSTATUS ProbeInterfaces();
    // Finds the first audio interface of the subclass and hands it to its parser.
    NTSTATUS LocateInterface(UCHAR ucSubclass);
    // Selects the AudioControl interface (alternate setting 0), keeps a copy
    // of its interface information and records its status pipes; without the
    // interface or its endpoints nothing is selected and *pbSelected is FALSE.
    _Requires_lock_held_(m_PowerMutex) NTSTATUS SelectControlInterface(BOOLEAN bUac2, BOOLEAN *pbSelected);
    // Creates the status thread on the recorded pipe. A failure forgets the
    // pipes and the interface copy, so that Stop has nothing to wait for.
    _Requires_lock_held_(m_PowerMutex) NTSTATUS CreateStatusThread(PKSTART_ROUTINE pfnEntry, KPRIORITY Priority);
    // Ends the status thread, when one was created, and forgets the pipes.
    _Requires_lock_held_(m_PowerMutex) void StopStatusThread();
    _Requires_lock_held_(m_PowerMutex) void FreeControlInterfaceInfo();
    _Requires_lock_held_(m_PowerMutex) void ReleaseStatusIo();
    // The status thread's device access and pipes, as Start recorded them.
    // Start wrote them before it created the thread and Stop changes them
    // only once the thread has set its thread-gone event: while the thread
    // runs no one writes them, and it reads them without the power mutex.
    _No_competing_thread_ void TakeStatusPipes(IUsbDeviceIo **ppIo, USBD_PIPE_HANDLE *phStatus,
                                               USBD_PIPE_HANDLE *phBulk);

    // The power mutex serialises the family's power changes with each other
    // and with its Start and Stop, whichever path they come from: the power
    // manager's requests (the device's power change holds the device's ASIO
    // mutex, and the port mutex while it checks the port), the restart after
    // a port reset (the port check holds the port mutex), and the PnP start,
    // stop and removal. Lock order: the device's ASIO mutex, then its port
    // mutex, then this one; under it the refresh mutex, the nodes' locks and
    // the family-4112 register mutex may be taken, never the ASIO or the port
    // mutex. The status threads never take it, so that Stop may wait for
    // them while it holds it. It guards the status thread's state below (the
    // family-4112 poller's too), and the family's power state (the base's
    // field, which PowerChangeState reads and changes under it).
    KMUTEX m_PowerMutex;
    UCHAR m_ucControlInterface;
    // The status thread's state. Its completion routines only set events.
    _Guarded_by_(m_PowerMutex) PUSBD_INTERFACE_INFORMATION m_pControlInterfaceInfo;
    _Guarded_by_(m_PowerMutex) UCHAR m_ucStatusPipe; // UAC2: the interrupt pipe
    _Guarded_by_(m_PowerMutex) UCHAR m_ucBulkPipe;   // UAC2: the optional bulk IN pipe
    _Guarded_by_(m_PowerMutex) PKTHREAD m_pStatusThread;
    // The status thread's device access, referenced from start to stop.
    _Guarded_by_(m_PowerMutex) IUsbDeviceIo *m_pStatusIo;
    KEVENT m_StopEvent;
    KEVENT m_ThreadGoneEvent;
    USHORT m_usVendorId;
    USHORT m_usProductId;
    CPtrList *m_pUnitList;
    ULONG m_ulPoolTag;
    KMUTEX m_RefreshMutex; // serialises the re-installation of wave subdevices
};

class CUac2Device : public CUac1Device
{
  public:
    CUac2Device(PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId)
        : CUac1Device(pUnknownOuter, usVendorId, usProductId, UAC2_FAMILY_POOL_TAG)
    {
    }
    STDMETHODIMP ProbeDevice() override;
    STDMETHODIMP QueryEndpointCaps(ULONG ulDirection, ULONG ulKind, EndpointCaps *pCaps) override;
    STDMETHODIMP ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd) override;
    STDMETHODIMP ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                          PUSB_INTERFACE_DESCRIPTOR pFirstInterface, ULONG ulBytesToEnd) override;
    ~CUac2Device() override;
    STDMETHODIMP OnPowerUp() override
    {
        return STATUS_SUCCESS;
    }
    // The UAC2 family starts and stops no nodes: only its status thread.
    STDMETHODIMP Start() override;
    STDMETHODIMP Stop() override;

  protected:
    BOOLEAN RestoresOnPowerUp() override
    {
        return FALSE;
    }
    void PauseAfterRemove() override;
};

class C4110Device : public CUac1Device
{
  public:
    C4110Device(PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId, ULONG ulTag = F4110_FAMILY_POOL_TAG)
        : CUac1Device(pUnknownOuter, usVendorId, usProductId, ulTag)
    {
    }
    STDMETHODIMP ProbeDevice() override;
    STDMETHODIMP ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd) override;

  protected:
    BOOLEAN OffersDeviceFamily() override
    {
        return FALSE;
    }
};

class C4126Device : public C4110Device
{
  public:
    C4126Device(PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId)
        : C4110Device(pUnknownOuter, usVendorId, usProductId, F4126_FAMILY_POOL_TAG)
    {
    }
    STDMETHODIMP ProbeDevice() override;
    STDMETHODIMP ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd) override;
};

class C7241Device : public C4110Device
{
  public:
    C7241Device(PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId)
        : C4110Device(pUnknownOuter, usVendorId, usProductId, F7241_FAMILY_POOL_TAG)
    {
    }
    STDMETHODIMP ProbeDevice() override;
    // The UAC1 walk with the family's feature units and their effect nodes.
    STDMETHODIMP ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd) override;
    // The family's AudioStreaming parse: two-channel render settings are
    // offered as eight-channel formats and sent as their first two channels.
    STDMETHODIMP ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                          PUSB_INTERFACE_DESCRIPTOR pFirstInterface, ULONG ulBytesToEnd) override;
};

NTSTATUS CreateUac1Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId);
NTSTATUS CreateUac2Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId);
NTSTATUS CreateC4112Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId);
NTSTATUS CreateC4110Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId);
NTSTATUS CreateC4126Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId);
NTSTATUS CreateC7241Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId);
