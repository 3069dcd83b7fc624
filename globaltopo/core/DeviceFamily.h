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
    NTSTATUS SelectControlInterface(BOOLEAN bUac2, BOOLEAN *pbSelected);
    // Creates the status thread on the recorded pipe. A failure forgets the
    // pipes and the interface copy, so that Stop has nothing to wait for.
    NTSTATUS CreateStatusThread(PKSTART_ROUTINE pfnEntry, KPRIORITY Priority);
    // Ends the status thread, when one was created, and forgets the pipes.
    void StopStatusThread();
    void FreeControlInterfaceInfo();
    void ReleaseStatusIo();

    UCHAR m_ucControlInterface;
    // The status thread's state. No lock guards it: Start sets it before it
    // creates the thread and Stop clears it only once the thread has set the
    // thread-gone event, so the thread reads it while nothing changes it;
    // its completion routines only set events. Start and Stop themselves
    // run one at a time on the device's PnP and power paths.
    PUSBD_INTERFACE_INFORMATION m_pControlInterfaceInfo;
    UCHAR m_ucStatusPipe; // UAC2: the interrupt pipe
    UCHAR m_ucBulkPipe;   // UAC2: the optional bulk IN pipe
    PKTHREAD m_pStatusThread;
    IUsbDeviceIo *m_pStatusIo; // the status thread's device access, referenced from start to stop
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
