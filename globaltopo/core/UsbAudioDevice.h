// CUsbAudioDevice: the device object. It reads the descriptors, selects the
// configuration, gets the bus interface, chooses and aggregates the device
// family, writes the device's names, and is the device's USB access point.
#pragma once

#include "core/DeviceFamily.h"

#define DEVICE_POOL_TAG 'rCcP' // "PcCr"
#define USBD_POOL_TAG 'dBSU'   // "USBd"
#define STRING_POOL_TAG ' rts' // "str "
#define SYNC_URB_TIMEOUT_MS 500
#define IDLE_TIMER_PERIOD_MS 5000 // the idle timer: first due after 5 s, then every 5 s
#define WAKE_WAIT_MS 500          // each of the two waits of a request that wakes the device

struct AsioSharedBufferHeader;

// One per stream engine: what the ASIO streaming code holds for the engine's
// shared buffer. Every field is NULL when the engine has nothing mapped.
struct AsioEndpointSlot
{
    AsioSharedBufferHeader *pBuffer; // the kernel's view; the header starts it
    PVOID pUserAddress;              // the owner's view of the same pages
    PMDL pMdl;
    StreamClientRecord *pClient; // the registration with the engine
};
C_ASSERT(sizeof(AsioEndpointSlot) == 32);

// The header at the start of each shared buffer, published to user mode. The
// driver writes it and never reads it back: user mode may change it at will.
struct AsioSharedBufferHeader
{
    ULONG Active;
    ULONG Direction; // 0 render, 1 capture
    ULONG Channels;
    ULONG FirstChannel;
    ULONG RingBytes;
    ULONG Position;
    ULONG StartPosition;
    ULONG PrerollBytes;
    ULONG Signal;
    ULONG Completions;
};
C_ASSERT(sizeof(AsioSharedBufferHeader) == 40);

// The driver's own copy of each slot's streaming state: the values the copy
// and position handlers use, out of user mode's reach.
struct AsioSlotState
{
    ULONG Active;
    ULONG Direction;
    ULONG Channels;
    ULONG FirstChannel;
    ULONG RingBytes;
    ULONG Position;
    ULONG StartPosition;
    ULONG PrerollBytes;
    ULONG Signal;
    ULONG Completions;
    ULONG AllocatedBytes; // whole pages: header and ring
    UCHAR Silence;        // the ring's idle byte: 0 for PCM, 0x69 for DSD
    // The start's reservation of the engine's clock at the client's rate,
    // held only while a start takes the engines over (ASIO mutex).
    ClockRateHold ClockReserve;
};

struct AsioClientRecord;

#define ASIO_MODE_PCM 0
#define ASIO_MODE_DSD 1
#define ASIO_LATENCY_ENTRIES 9
#define ASIO_HEADER_BYTES sizeof(AsioSharedBufferHeader)

// Completion routine of every synchronous request of the device: signals the
// event and keeps the IRP for the sender to free.
NTSTATUS SignalEventCompletion(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext);

class CUsbAudioDevice : public IUsbDeviceIo, public IAsioPrivateInterface, public CAudioHal
{
  public:
    DECLARE_STD_UNKNOWN();
    CUsbAudioDevice();
    ~CUsbAudioDevice() override;

    // IUsbDeviceIo
    STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) GetConfigurationDescriptor() override;
    STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) GetConfigurationHandle() override;
    STDMETHODIMP_(UCHAR) GetControlInterfaceNumber() override;
    STDMETHODIMP ClaimInterface(UCHAR ucInterface, PVOID pOwner, PBOOLEAN pbNew) override;
    STDMETHODIMP_(void) ReleaseInterface(UCHAR ucInterface, PVOID pOwner) override;
    STDMETHODIMP HoldClockRate(ClockRateHold *pHold, ULONG ulClockId, ULONG ulRate, ULONG ulKey) override;
    STDMETHODIMP_(void) ReleaseClockRate(ClockRateHold *pHold) override;
    STDMETHODIMP_(ULONG) GetHeldClockRate(ULONG ulClockId, const ClockRateHold *pExclude, ULONG ulIgnoreKey) override;
    STDMETHODIMP SetDevicePresent(BOOLEAN bPresent) override;
    STDMETHODIMP CallLowerDriver(PIRP pIrp) override;
    STDMETHODIMP SubmitUrbSync(PURB pUrb) override;
    STDMETHODIMP GetCurrentFrameNumber(PULONG pulFrame) override;
    STDMETHODIMP_(PIRP) AllocateIrp() override;
    STDMETHODIMP FreeIrp(PIRP pIrp) override;
    STDMETHODIMP_(BOOLEAN) IsHighSpeed() override;
    STDMETHODIMP_(BOOLEAN) CheckDeviceGone() override;
    STDMETHODIMP_(BOOLEAN) CyclePort() override;
    STDMETHODIMP_(PDEVICE_OBJECT) GetLowerDeviceObject() override;
    STDMETHODIMP_(LONG) AddActiveStream() override;
    STDMETHODIMP_(LONG) RemoveActiveStream() override;
    STDMETHODIMP SelectDeviceFamily() override;

    // IAsioPrivateInterface (UsbAudioAsio.cpp; the operations serialise on the ASIO mutex)
    STDMETHODIMP AsioOpen(PFILE_OBJECT) override;
    STDMETHODIMP AsioReserved(PFILE_OBJECT) override;
    STDMETHODIMP AsioClose(PFILE_OBJECT) override;
    STDMETHODIMP AsioGetDeviceName(PFILE_OBJECT, PVOID, ULONG *) override;
    STDMETHODIMP AsioGetChannelCounts(PFILE_OBJECT, PVOID, ULONG) override;
    STDMETHODIMP AsioGetChannelInfo(PFILE_OBJECT, PVOID, ULONG) override;
    STDMETHODIMP AsioSetNotifyEvent(PFILE_OBJECT, PULONG64) override;
    STDMETHODIMP AsioClearNotifyEvent(PFILE_OBJECT) override;
    STDMETHODIMP AsioGetOwnerState(PFILE_OBJECT, PVOID) override;
    STDMETHODIMP AsioGetSampleTypes(PFILE_OBJECT, PVOID, ULONG *) override;
    STDMETHODIMP AsioGetLatencyTable(PFILE_OBJECT, PVOID, ULONG *) override;
    STDMETHODIMP AsioSetSampleType(PFILE_OBJECT, ULONG) override;
    STDMETHODIMP AsioSetLatency(PFILE_OBJECT, ULONG) override;
    STDMETHODIMP AsioGetBufferFrames(PFILE_OBJECT, PVOID) override;
    STDMETHODIMP AsioGetSampleRate(PFILE_OBJECT, PVOID) override;
    STDMETHODIMP AsioCheckSampleRate(PFILE_OBJECT, PVOID) override;
    STDMETHODIMP AsioSetSampleRate(PFILE_OBJECT, PVOID) override;
    STDMETHODIMP AsioGetBufferSizeRange(PFILE_OBJECT, PVOID) override;
    STDMETHODIMP AsioMapBuffers(PFILE_OBJECT, PVOID, PVOID, ULONG *) override;
    STDMETHODIMP AsioUnmapBuffers(PFILE_OBJECT) override;
    STDMETHODIMP AsioStart(PFILE_OBJECT, PULONG64) override;
    STDMETHODIMP AsioStop(PFILE_OBJECT, PIRP) override;
    STDMETHODIMP AsioCheckMode(PFILE_OBJECT, PVOID) override;
    STDMETHODIMP AsioSetMode(PFILE_OBJECT, PVOID) override;
    STDMETHODIMP AsioGetMode(PFILE_OBJECT, PVOID) override;

    // IAudioHal
    STDMETHODIMP GetEndpointCaps(ULONG ulIndex, EndpointCaps *pCaps) override;
    STDMETHODIMP GetComponentId(PKSCOMPONENTID pComponentId) override;
    STDMETHODIMP_(ULONG) GetStreamEngineCount() override;
    STDMETHODIMP GetStreamEngine(ULONG ulIndex, IStreamEngine **ppEngine) override;
    STDMETHODIMP_(ULONG) GetNodeCount() override;
    STDMETHODIMP GetNode(ULONG ulIndex, IUacUnit **ppNode) override;
    STDMETHODIMP Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pFdo, PDEVICE_OBJECT pLowerDeviceObject,
                      PDEVICE_OBJECT pPdo) override;
    STDMETHODIMP Start() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pContext, PVOID *ppRegistration) override;
    STDMETHODIMP UnregisterCallback(PVOID pRegistration) override;
    STDMETHODIMP PrepareForIrp(PIRP pIrp) override;
    STDMETHODIMP ProbeDevice() override;
    STDMETHODIMP ConnectUnits() override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;

    // What the tool and the tests read of the device.
    USHORT GetVendorId() const
    {
        return m_usVendorId;
    }
    USHORT GetProductId() const
    {
        return m_usProductId;
    }
    BOOLEAN IsPresent() const
    {
        return m_bDevicePresent;
    }
    // Class name of the family chosen by the selection, or NULL.
    PCSTR GetFamilyName() const
    {
        return m_pszFamilyName;
    }
    // The family chosen by the selection (no reference; the device holds
    // the family while it lives), or NULL.
    CUac1Device *GetFamilyObject() const
    {
        return m_pFamilyHal ? static_cast<CUac1Device *>(static_cast<CAudioHal *>(m_pFamilyHal)) : NULL;
    }

    // Streams the device counts as active (selective suspend waits for 0).
    LONG GetActiveStreamCount() const
    {
        return m_lActiveStreams;
    }

    // The device is leaving (surprise removal or removal): the idle
    // machinery stops for good and a parked ASIO stop request completes.
    // PASSIVE_LEVEL; may be called more than once.
    void BeginRemoval();
    // The last handle of an ASIO file closed: its parked stop completes.
    void CancelParkedAsioStop(PFILE_OBJECT pFileObject);
    // The device is removed: every ASIO client's stream stops, its views and
    // buffers are released and its record goes; later opens fail. The files
    // may still be open: their cleanup and close no longer reach the device.
    // PASSIVE_LEVEL, after BeginRemoval.
    void AsioRemoveClients();

    // The idle request of the device: sent when the device is idle in D0;
    // STATUS_DEVICE_BUSY while one is outstanding.
    NTSTATUS SubmitIdleRequest();

  private:
    // The tests give a client's record a state no request of its own
    // reaches (a client that maps without asking the checks first).
    friend struct AsioRecordAccess;

    NTSTATUS ReadDescriptors();
    NTSTATUS GetDescriptor(UCHAR ucType, UCHAR ucIndex, USHORT usLanguage, PVOID pBuffer, ULONG ulLength,
                           ULONG *pulReceived);
    NTSTATUS SelectConfiguration();
    NTSTATUS QueryBusInterface();
    NTSTATUS PortRequest(ULONG ulIoctl, PULONG pulPortStatus);
    // The port check of CheckDeviceGone: *pbGone is TRUE when the device is
    // gone. A port request that cannot be built tells nothing of the device:
    // it stays present and the status (STATUS_INSUFFICIENT_RESOURCES) is
    // answered for the caller to fail its request with.
    NTSTATUS CheckPort(BOOLEAN *pbGone);
    // Whether a held reservation of the group (not NULL) replaces the hold.
    _Requires_lock_held_(m_ClockHoldLock) BOOLEAN IsReplacedByGroupLocked(const ClockRateHold *pHold, PVOID pGroup);
    void WriteDeviceNames();
    void WriteNameFromString(UCHAR ucIndex, PCWSTR pszValueName, ULONG ulTag);
    // At the device's start, before its ASIO interface is enabled.
    _No_competing_thread_ NTSTATUS ReadAsioSettings();

    // Selective suspend
    static VOID IdleTimerDpc(PKDPC pDpc, PVOID pContext, PVOID pArgument1, PVOID pArgument2);
    static VOID IdleWorkItemRoutine(PDEVICE_OBJECT pDeviceObject, PVOID pContext);
    static VOID IdleNotificationCallback(PVOID pContext);
    static NTSTATUS IdleRequestCompletion(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext);
    static VOID PowerUpCompletion(PDEVICE_OBJECT pDeviceObject, UCHAR ucMinor, POWER_STATE State, PVOID pContext,
                                  PIO_STATUS_BLOCK pIoStatus);
    static VOID PowerDownCompletion(PDEVICE_OBJECT pDeviceObject, UCHAR ucMinor, POWER_STATE State, PVOID pContext,
                                    PIO_STATUS_BLOCK pIoStatus);
    BOOLEAN IsIdle() const;
    void ArmIdleTimer();
    void QueueIdleWorkItem();
    void RunIdleWorkItem();
    void IdleWorkItemDone();
    void RequestLowPower();
    NTSTATUS OnIdleRequestComplete(PIRP pIrp);
    void CancelIdleRequest(BOOLEAN bEvenWhenIdle);
    void ReleaseIdleIrpReference(PIRP pIrp);
    void RequestPowerUp();
    void OnPowerUpComplete();
    void StopIdleMachinery();
    _Requires_lock_held_(m_AsioMutex) void HoldTimerResolution(BOOLEAN bHold);

    // ASIO steps of a power change. They act on mapped ASIO buffers and
    // running ASIO engines only; without a mapping they do nothing.
    _Requires_lock_held_(m_AsioMutex) void AsioSuspendEngines();
    _Requires_lock_held_(m_AsioMutex) void AsioResumeEngines();
    NTSTATUS AsioStopForFile(PFILE_OBJECT pFileObject);
    _Requires_lock_held_(m_AsioMutex) NTSTATUS AsioStopLocked(AsioClientRecord *pRecord);
    static VOID ParkedStopCancel(PDEVICE_OBJECT pDeviceObject, PIRP pIrp);
    NTSTATUS ParkAsioStop(PFILE_OBJECT pFileObject, PIRP pIrp);
    void FinishParkedAsioStop();

    // ASIO clients, settings and shared buffers
    _Requires_lock_held_(m_AsioMutex) AsioClientRecord *AsioFindClient(PFILE_OBJECT pFileObject);
    _Requires_lock_held_(m_AsioMutex) void AsioSignalClients();
    // A value of the device's ASIO state answered to a client.
    NTSTATUS AsioReadValue(PFILE_OBJECT pFileObject, PVOID pBuffer, const ULONG *pulDeviceValue);
    // A client's setting: kept in its record and as the device's value,
    // saved under its registry name, and announced to every client.
    NTSTATUS AsioStoreSetting(PFILE_OBJECT pFileObject, ULONG AsioClientRecord::*pField, PULONG pDeviceValue,
                              PCWSTR pszName, ULONG ulValue);
    BOOLEAN AsioIsEndpoint(ULONG ulIndex, IStreamEngine **ppEngine);
    ULONG AsioEndpointCount();
    NTSTATUS AsioReadDeviceName(PCHAR pszName, ULONG cchName, ULONG *pulChars);
    _Requires_lock_held_(m_AsioMutex) NTSTATUS AsioEnsureSlots(ULONG ulEngines);
    _Requires_lock_held_(m_AsioMutex) NTSTATUS AsioUrbShape(ULONG *pulFramesPerMs, ULONG *pulMsPerUrb, ULONG *pulCount);
    _Requires_lock_held_(m_AsioMutex) NTSTATUS AsioRegisterEngines();
    _Requires_lock_held_(m_AsioMutex) void AsioUnregisterEngines();
    _Requires_lock_held_(m_AsioMutex) NTSTATUS AsioStartEngines();
    _Requires_lock_held_(m_AsioMutex) NTSTATUS AsioStopEngines();
    _Requires_lock_held_(m_AsioMutex) NTSTATUS AsioReserveClocks();
    _Requires_lock_held_(m_AsioMutex) void AsioReleaseClockReserves();
    _Requires_lock_held_(m_AsioMutex) NTSTATUS AsioLeaveEngines();
    _Requires_lock_held_(m_AsioMutex) NTSTATUS AsioBuildStreamFormat(ULONG ulSlot, PWAVEFORMATEXTENSIBLE pFormat);
    _Requires_lock_held_(m_AsioMutex) void AsioResetSharedBuffers(PKEVENT pStartEvent);
    _Requires_lock_held_(m_AsioMutex) void AsioReleaseSlots();
    _Requires_lock_held_(m_AsioMutex) void AsioSilenceRings();
    _Requires_lock_held_(m_AsioMutex) NTSTATUS AsioUnmapLocked(AsioClientRecord *pRecord);
    _Requires_lock_held_(m_AsioMutex) void AsioCloseLocked(AsioClientRecord *pRecord);
    void AsioSendVendorRequest(USHORT usValue);
    _Requires_lock_held_(m_AsioMutex) _Requires_lock_held_(m_AsioSpinLock) void AsioPublish(ULONG ulSlot);
    NTSTATUS AsioEngineClients(ULONG ulSlot, IStreamEngineClients **ppClients);
    // The slot table as the requests read it, under the ASIO mutex alone
    // (what the callbacks change, a slot's position and completion count,
    // is not theirs to read); a slot's clock reservation, which only the
    // requests use, under the mutex alone. A change takes the spin lock too.
    _Requires_lock_held_(m_AsioMutex) ULONG AsioSlotCount();
    _Requires_lock_held_(m_AsioMutex) const AsioEndpointSlot &AsioSlot(ULONG ulSlot);
    _Requires_lock_held_(m_AsioMutex) const AsioSlotState &AsioStateOf(ULONG ulSlot);
    _Requires_lock_held_(m_AsioMutex) ClockRateHold *AsioClockReserveOf(ULONG ulSlot);

  public:
    // Called by the streaming engines, at DISPATCH_LEVEL or below.
    void AsioOnStreamEngineEvent(StreamEngineEvent *pEvent);

    // A client record's start event (referenced, or NULL). A start sets it
    // and its stop takes it out, each with the ASIO mutex and the ASIO spin
    // lock held: the engines' callbacks signal the owner's under the spin
    // lock (m_pAsioSignalEvent, set here with it), the requests read it under
    // the mutex. Setting answers the event the record held.
    _Requires_lock_held_(m_AsioMutex) PKEVENT AsioStartEventOf(const AsioClientRecord *pRecord);
    _Requires_lock_held_(m_AsioMutex) _Requires_lock_held_(m_AsioSpinLock) PKEVENT
    AsioSetStartEvent(AsioClientRecord *pRecord, PKEVENT pEvent);

  private:
    // One slot's part of an engine event, at DISPATCH_LEVEL under the ASIO
    // spin lock.
    void AsioOnPositionEvent(ULONG ulSlot) _Requires_lock_held_(m_AsioSpinLock);
    void AsioCopyRenderData(ULONG ulSlot, PVOID pBuffer, ULONG ulLength) _Requires_lock_held_(m_AsioSpinLock);
    void AsioCopyCaptureData(ULONG ulSlot, PVOID pBuffer, ULONG ulLength) _Requires_lock_held_(m_AsioSpinLock);

    PUSB_CONFIGURATION_DESCRIPTOR m_pConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE m_hConfiguration;
    PUSBD_INTERFACE_INFORMATION *m_ppInterfaceInfo;
    PUNKNOWN m_pFamilyUnknown;
    PCSTR m_pszFamilyName;
    IAudioHal *m_pFamilyHal;
    IAdapterPowerManagement *m_pFamilyPower;
    IDeviceFamily *m_pFamily;
    USHORT m_usVendorId;
    USHORT m_usProductId;
    UCHAR m_ucManufacturerIndex;
    UCHAR m_ucProductIndex;
    ULONG m_ulInterfaceCount;
    BOOLEAN m_bDevicePresent;
    UCHAR m_ucControlInterface;
    // The stream that has selected a setting of each interface number, NULL
    // for none (a fresh configuration has every interface at setting 0).
    PVOID volatile m_apInterfaceOwner[256];
    // The streams' clock holds and reservations (ClockRateHold records, each
    // its taker's), guarded by the clock-hold spin lock.
    KSPIN_LOCK m_ClockHoldLock;
    _Guarded_by_(m_ClockHoldLock) LIST_ENTRY m_ClockHolds;
    BOOLEAN m_bHighSpeed;
    USB_BUS_INTERFACE_USBDI_V1 m_BusInterface;
    CCHAR m_cIrpStackSize;
    CPtrList *m_pObjectList;
    CMutexLock m_AsioMutex;
    KSPIN_LOCK m_AsioSpinLock;
    _Guarded_by_(m_AsioMutex) LIST_ENTRY m_AsioClients;
    _Guarded_by_(m_AsioMutex) ULONG m_ulAsioBitDepth;
    _Guarded_by_(m_AsioMutex) ULONG m_ulAsioLatency;
    _Guarded_by_(m_AsioMutex) ULONG m_ulAsioSampleRate;
    // The slot table: an AsioEndpointSlot and an AsioSlotState per engine,
    // grown together by AsioEnsureSlots. The engines' callbacks reach it at
    // DISPATCH_LEVEL under the ASIO spin lock (they can hold no mutex), and
    // keep a slot's position and completion count there. Every other change
    // of the table or of an entry is made with the ASIO mutex held as well,
    // so that the requests read it under the mutex alone (AsioSlotCount,
    // AsioSlot, AsioStateOf).
    _Guarded_by_(m_AsioSpinLock) ULONG m_ulAsioSlotCount;
    _Guarded_by_(m_AsioSpinLock) _Entries_guarded_by_(m_AsioSpinLock) AsioEndpointSlot *m_pAsioSlots;
    _Guarded_by_(m_AsioSpinLock) _Entries_guarded_by_(m_AsioSpinLock) AsioSlotState *m_pAsioSlotState;
    _Guarded_by_(m_AsioMutex) AsioClientRecord *m_pAsioOwner;
    _Guarded_by_(m_AsioMutex) ULONG m_ulAsioOwned;
    _Guarded_by_(m_AsioMutex) ULONG m_ulAsioBufferFrames; // given at map
    _Guarded_by_(m_AsioMutex) ULONG m_ulAsioBytesPerSample;
    // The owner's start event as the engines' callbacks signal it, under the
    // ASIO spin lock; it changes with the ASIO mutex held as well, together
    // with the owner's record (AsioSetStartEvent).
    _Guarded_by_(m_AsioSpinLock) PKEVENT m_pAsioSignalEvent;
    LONG volatile m_lCycled;
    // Serialises the port check. Taken after the ASIO mutex (a power-down
    // checks the port under it) and before the family's power mutex (the
    // check restarts the family after a port reset under it).
    CMutexLock m_PortMutex;

    // Idle machinery. The idle spin lock guards the stored idle IRP and its
    // callback info, the stopping flag, the work-item and low-power counts
    // and the three events' changes that go with them.
    KSPIN_LOCK m_IdleLock;
    _Guarded_by_(m_IdleLock) PUSB_IDLE_CALLBACK_INFO m_pIdleCallbackInfo;
    _Interlocked_ PIRP volatile m_pIdleIrp;
    _Interlocked_ LONG volatile m_lIdleOutstanding;
    _Interlocked_ LONG volatile m_lIdleIrpReferences; // 2 while an idle IRP is out: its completion and a canceller
    KDPC m_IdleDpc;
    KTIMER m_IdleTimer;
    KEVENT m_IdleRequestEvent; // signalled when no idle IRP is outstanding
    KEVENT m_WorkItemEvent;    // signalled when no idle work item is queued
    KEVENT m_PowerUpEvent;     // signalled when no power-up request is outstanding
    KEVENT m_LowPowerEvent;    // signalled when no idle callback is running
    _Guarded_by_(m_IdleLock) LONG m_lWorkItems;
    _Guarded_by_(m_IdleLock) LONG m_lLowPowerCalls;
    _Interlocked_ LONG volatile m_lPowerUpPending;
    _Interlocked_ LONG volatile m_lStopping; // removal began: no re-arming, no work items, no power requests
    BOOLEAN volatile m_bIdleSuspended; // the device went below D0 through its idle request
    _Interlocked_ LONG volatile m_lPendingIo;
    _Interlocked_ LONG volatile m_lActiveStreams;
    BOOLEAN m_bSelectiveSuspend;
    _Guarded_by_(m_AsioMutex) BOOLEAN m_bTimerResolutionHeld;

    // ASIO state that power changes act on
    _Guarded_by_(m_AsioMutex) BOOLEAN m_bAsioRunning;
    _Guarded_by_(m_AsioMutex) BOOLEAN m_bAsioSuspended;
    _Guarded_by_(m_AsioSpinLock) PIRP m_pParkedAsioStop;
    _Guarded_by_(m_AsioSpinLock) PFILE_OBJECT m_pParkedAsioStopFile;
    _Guarded_by_(m_AsioMutex) BOOLEAN m_bAsioRemoving; // the device is leaving: a stop no longer waits for D0
    _Guarded_by_(m_AsioMutex) BOOLEAN m_bAsioRemoved;  // the device is removed: no client opens any more
    // Referenced while the owner's views exist: they belong to it.
    _Guarded_by_(m_AsioMutex) PEPROCESS m_pAsioMapProcess;
};

// One per open of the private ASIO file (non-paged pool, "USBd").
struct AsioClientRecord
{
    LIST_ENTRY Links;
    PFILE_OBJECT pFileObject;
    PKEVENT pNotifyEvent; // referenced, or NULL
    // The start event: only the device's functions that name its locks reach
    // it (CUsbAudioDevice::AsioStartEventOf and AsioSetStartEvent).
    class StartEventField
    {
        friend PKEVENT CUsbAudioDevice::AsioStartEventOf(const AsioClientRecord *pRecord);
        friend PKEVENT CUsbAudioDevice::AsioSetStartEvent(AsioClientRecord *pRecord, PKEVENT pEvent);
        PKEVENT pEvent; // referenced, or NULL
    } StartEvent;
    ULONG ulSampleType;
    ULONG ulLatency;
    ULONG ulSampleRate;
    ULONG ulMode; // 0 PCM, 1 DSD
    ULONG ulMapped;
};
