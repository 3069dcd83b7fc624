// CStreamEngine: what every consumer of one AudioStreaming interface needs
// without touching USB: direction, name, formats, the connected audio-control
// nodes, the software processors, the client lists, the effect chain's
// buffers, the engine mutex and spin lock, and the current stream format. It
// is never made on its own: every stream class embeds it as its base part.
//
// Ownership and locking:
// - The nine lists are made by Init (non-paged, tag "Stre") and freed by the
//   destructor. The processor-node list and the connected-node list hold one
//   reference per entry; the format lists own their 40-byte blocks; the client
//   lists hold StreamClientRecord pointers owned by the stream; the two
//   processor lists hold one reference per entry.
// - Formats, name, nodes and engine buffers are set at PASSIVE_LEVEL while the
//   device is parsed and started, and read afterwards without a lock.
// - The client lists and the two processor lists change only under the engine
//   spin lock, which is never held across a call out of a list step; the
//   effect chain holds it at DISPATCH_LEVEL while it runs.
// - The engine mutex (PASSIVE_LEVEL, re-acquirable by its owner) serialises the
//   client operations and every open, close, run and stop, and guards the
//   current format. The format changes only while no transfer of the stream
//   is out (before a run, after a stop or a close has waited every URB
//   back): the transfers read it without the mutex (TransferFormat).
#pragma once

#include "core/AudioHal.h"

#define STREAM_ENGINE_POOL_TAG 'ertS' // "Stre"
#define STREAM_ENGINE_NAME_BUFFER_BYTES 102
#define ENGINE_FLOAT_SCRATCH_BYTES (SOFTWARE_DSP_BLOCK_FRAMES * MAX_SOFTWARE_DSP_PROCESS_CHANNELS * sizeof(float))
#define ENGINE_CHANNEL_BUFFER_BYTES (SOFTWARE_DSP_BLOCK_FRAMES * sizeof(float))

// Stream states (m_StreamState), changed only by interlocked exchange.
#define STREAM_STATE_CLOSED 0
#define STREAM_STATE_OPEN 1
#define STREAM_STATE_RUNNING 2

#define STREAM_NO_TERMINAL 0xFFFFFFFFu

// The bytes of a format that take part in a comparison: the header and its
// cbSize extra bytes. FALSE when cbSize claims more than the 40-byte record
// holds (such a format is never compared).
inline BOOLEAN FormatCompareBytes(const WAVEFORMATEXTENSIBLE *pFormat, ULONG *pulBytes)
{
    ULONG ulBytes = sizeof(WAVEFORMATEX) + pFormat->Format.cbSize;
    if (ulBytes > sizeof(WAVEFORMATEXTENSIBLE))
        return FALSE;
    *pulBytes = ulBytes;
    return TRUE;
}

class CStreamEngine : public IStreamEngine, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    CStreamEngine(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber);
    ~CStreamEngine() override;

    // IStreamEngine
    STDMETHODIMP_(ULONG) GetDirection() override;
    STDMETHODIMP_(ULONG) GetEndpointKind() override;
    STDMETHODIMP SetName(PCWSTR pszName) override;
    STDMETHODIMP GetName(PWSTR pszBuffer) override;
    STDMETHODIMP_(ULONG) GetFormatCount() override;
    STDMETHODIMP GetFormat(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat) override;
    STDMETHODIMP_(ULONG) GetNodeCount() override;
    STDMETHODIMP GetNode(ULONG ulIndex, IUacUnit **ppNode) override;
    STDMETHODIMP SetWaveMiniportFactory(PFN_CREATE_WAVE_MINIPORT pfnCreate, REFCLSID PortClassId) override;
    STDMETHODIMP SetTopology(PUNKNOWN pTopologyPort, PUNKNOWN pTopologyMiniport) override;
    STDMETHODIMP InstallWaveSubdevice(PDEVICE_OBJECT pFdo, PIRP pIrp, PUNKNOWN pAdapter) override;
    STDMETHODIMP RemoveWaveSubdevice(PDEVICE_OBJECT pFdo, PIRP pIrp, PUNKNOWN pAdapter) override;
    STDMETHODIMP IsFormatSupported(PWAVEFORMATEXTENSIBLE pFormat) override;
    STDMETHODIMP RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pContext, PVOID *ppRegistration) override;
    STDMETHODIMP UnregisterCallback(PVOID pRegistration) override;
    STDMETHODIMP SetPowerState(DEVICE_POWER_STATE NewState) override;
    STDMETHODIMP ProcessEffectsAtDpc(PVOID pBuffer, ULONG lBufSize) override;
    STDMETHODIMP ProcessEffects(PVOID pBuffer, ULONG lBufSize) override;
    STDMETHODIMP RunProcessorNodes(PVOID pData, ULONG ulFrames, ULONG ulKind) override;
    STDMETHODIMP RunProcessListPcm(PVOID pBuffer, ULONG lBufSize) override;
    // The two processor lists' walks: the chain calls them with the engine
    // spin lock held.
    _Requires_lock_held_(m_EngineSpinLock) STDMETHODIMP RunProcessList(ULONG ulFrames) override;
    STDMETHODIMP RunProcess2ListPcm(PVOID pBuffer, ULONG lBufSize) override;
    _Requires_lock_held_(m_EngineSpinLock) STDMETHODIMP RunProcess2List(ULONG ulFrames) override;
    STDMETHODIMP Init(ULONG ulDirection) override;

    // Building the engine (PASSIVE_LEVEL, while the device is parsed).
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE *pFormat);
    NTSTATUS AllocateBuffers();
    NTSTATUS AddNodeInterface(IStreamProcessor *pProcessor);
    NTSTATUS AddTerminal(IUacUnit *pNode);

    // The two processor lists of the effect chain (any IRQL up to DISPATCH_LEVEL).
    NTSTATUS AddProcessProcessor(IStreamProcessor *pProcessor);
    NTSTATUS AddProcess2Processor(IStreamProcessor *pProcessor);
    NTSTATUS RemoveProcessProcessor(IStreamProcessor *pProcessor);
    NTSTATUS RemoveProcess2Processor(IStreamProcessor *pProcessor);
    void ReleaseProcessList();
    void ReleaseProcess2List();

    ULONG GetInterfaceNumber() const
    {
        return m_ulInterfaceNumber;
    }
    LONG GetStreamState() const
    {
        return m_StreamState;
    }
    // What the tests read of the client lists: the records in list order,
    // under the engine spin lock.
    ULONG GetClientCount(ULONG ulList);
    StreamClientRecord *GetClient(ULONG ulList, ULONG ulIndex);
    enum ClientList
    {
        RegisteredClients = 0,
        AcquiredClients = 1,
        StartedClients = 2,
    };

  protected:
    // The list steps of the client operations; each takes the engine spin lock.
    StreamClientRecord *GetTopAcquiredClient();
    StreamClientRecord *GetTopStartedClient();
    StreamClientRecord *FindAcquiredClient(PVOID pRegistration);
    StreamClientRecord *FindRegisteredClient(PVOID pRegistration);
    StreamClientRecord *FindStartedClient(PVOID pRegistration);
    NTSTATUS InsertStartedClient(StreamClientRecord *pRecord);
    NTSTATUS AddRegisteredClient(StreamClientRecord *pRecord);
    StreamClientRecord *RemoveStartedClient(PVOID pRegistration);
    StreamClientRecord *RemoveRegisteredClient(PVOID pRegistration);
    // A record goes between the registered and the acquired list with its
    // list node, so that neither way can fail for want of memory.
    // AcquireRegisteredClient: the registered record of the registration
    // into the acquired list by key; STATUS_INVALID_PARAMETER (nothing moved)
    // when it is not registered or another acquired client has its key.
    // *pulPlace is where it stood among the registered records.
    // ReturnAcquiredClient: the acquired record back among the registered
    // ones, at a place (at the tail for a place past it); NULL when the
    // registration is not acquired.
    NTSTATUS AcquireRegisteredClient(PVOID pRegistration, StreamClientRecord **ppRecord, ULONG *pulPlace);
    StreamClientRecord *ReturnAcquiredClient(PVOID pRegistration, ULONG ulPlace);

    // The wave subdevice of the engine (PASSIVE_LEVEL, under the start's or
    // the family's refresh serialisation).
    NTSTATUS CreateWaveSubdevice(PDEVICE_OBJECT pFdo, PIRP pIrp, PUNKNOWN pAdapter);
    BOOLEAN IsEndpointPresent();
    // Takes every connected node off its list and releases it.
    void ReleaseNodes();

    // The id of the Stream terminal the engine was made for, or
    // STREAM_NO_TERMINAL.
    virtual ULONG GetStreamTerminalId() const
    {
        return STREAM_NO_TERMINAL;
    }

    // Waits (50 ms polls) until no client record is in a client list.
    void WaitForClients();

    // Processor-node list walks of Run and Stop.
    _Requires_lock_held_(m_EngineMutex) void SetProcessorFormats();
    _Requires_lock_held_(m_EngineMutex) NTSTATUS ResetProcessors();

    // The current format as the stream's transfers read it (the URBs' fill
    // and completions, the capture delivery, the effect chain), without the
    // engine mutex: it is still while any transfer is out (above).
    const WAVEFORMATEXTENSIBLE &TransferFormat() const
    {
        _Benign_race_begin_
        return m_CurrentWaveFormat;
        _Benign_race_end_
    }

    ULONG m_ulInterfaceNumber;
    ULONG m_ulDirection;
    PWCHAR m_pszName; // paged
    PUNKNOWN m_pWavePort;
    GUID m_WavePortClassId;
    PFN_CREATE_WAVE_MINIPORT m_pfnCreateWaveMiniport;
    PUNKNOWN m_pTopologyPort;
    ISubdeviceInfo *m_pTopologyInfo; // no reference
    ULONG m_ulBridgePin; // the topology pin the wave filter's bridge pin connects to
    BOOLEAN m_bPhysicalConnection; // the bridge connection was registered
    CPtrList *m_pProcessorNodes;
    CPtrList *m_pConnectedNodes;
    CPtrList *m_pFormats;
    // The client lists: made by Init, freed by the destructor, and between
    // them reached only under the engine spin lock (ClientList).
    _Guarded_by_(m_EngineSpinLock) CPtrList *m_pRegisteredClients;
    _Guarded_by_(m_EngineSpinLock) CPtrList *m_pAcquiredClients;
    _Guarded_by_(m_EngineSpinLock) CPtrList *m_pStartedClients;
    // The two processor lists: made by Init, freed by the destructor, and
    // between them reached only under the engine spin lock (ProcessorList).
    _Guarded_by_(m_EngineSpinLock) CPtrList *m_pProcessList;
    _Guarded_by_(m_EngineSpinLock) CPtrList *m_pProcess2List;
    CPtrList *m_pTwoChannelFormats;
    float *m_pfScratch;
    float **m_ppfChannelBuffers;
    LONG volatile m_StreamState;
    CMutexLock m_EngineMutex;
    KSPIN_LOCK m_EngineSpinLock;
    PCALLBACK_OBJECT m_pEngineCallback;
    _Guarded_by_(m_EngineMutex) WAVEFORMATEXTENSIBLE m_CurrentWaveFormat;

  private:
    // A client list (RegisteredClients, AcquiredClients, StartedClients); NULL
    // for another number or before Init.
    _Requires_lock_held_(m_EngineSpinLock) CPtrList *ClientList(ULONG ulList) const;
    CPtrList *FormatListFor();
    StreamClientRecord *FindClient(ULONG ulList, PVOID pRegistration, BOOLEAN bRemove);
    // The node of a registration's record in a client list (NULL when none)
    // and its index there; the place of a key in a keyed list (in front of
    // the first record of a smaller key, NULL for the tail),
    // STATUS_INVALID_PARAMETER when a record has the key already.
    _Requires_lock_held_(m_EngineSpinLock) POSITION
        FindClientNode(CPtrList *pList, PVOID pRegistration, ULONG *pulIndex);
    _Requires_lock_held_(m_EngineSpinLock) NTSTATUS FindKeyPlace(CPtrList *pList, ULONG ulKey, POSITION *pBefore);
    StreamClientRecord *GetClientHead(ULONG ulList);
    // The first (FALSE) or the second (TRUE) processor list, and the steps
    // on one of them, each under the engine spin lock.
    _Requires_lock_held_(m_EngineSpinLock) CPtrList *ProcessorList(BOOLEAN bSecond) const;
    NTSTATUS AddListProcessor(BOOLEAN bSecond, IStreamProcessor *pProcessor);
    NTSTATUS RemoveListProcessor(BOOLEAN bSecond, IStreamProcessor *pProcessor);
    void ReleaseListProcessors(BOOLEAN bSecond);
    NTSTATUS InsertByKey(ULONG ulList, StreamClientRecord *pRecord);
    void FreeLists();

    // The effect chain's steps (any IRQL up to DISPATCH_LEVEL; the chain
    // itself holds the engine spin lock around them).
    // The frames of a buffer of the current format; FALSE (with the message)
    // when it is not a whole number of frames.
    BOOLEAN CountFrames(PVOID pBuffer, ULONG lBufSize, ULONG *pulFrames);
    // Whether PCM of the current format can go through the channel buffers.
    BOOLEAN CanConvertPcm() const;
    _Requires_lock_held_(m_EngineSpinLock) NTSTATUS RunBlocks(PUCHAR pBuffer, ULONG ulFrames, BOOLEAN bClientLists);
    void PcmToFloatChannels(PUCHAR pBlock, ULONG ulFrames);
    void FloatToPcmChannels(PUCHAR pBlock, ULONG ulFrames);
    NTSTATUS RunListOnBuffer(BOOLEAN bSecond, PVOID pBuffer, ULONG lBufSize);
};

// A callback object named from a format holding %p and an address
// (OBJ_PERMANENT, created, several callbacks allowed), and its deletion: made
// temporary again, dereferenced, the pointer cleared.
NTSTATUS CreateAddressCallback(PCWSTR pszFormat, PVOID pAddress, PCALLBACK_OBJECT *ppCallback);
void DeleteAddressCallback(PCALLBACK_OBJECT *ppCallback);

// Building steps the AudioStreaming parsers call for every engine they make.
NTSTATUS AllocateEngineBuffers(CStreamEngine *pEngine);
NTSTATUS AddEngineNodeInterface(CStreamEngine *pEngine, IStreamProcessor *pProcessor);
NTSTATUS AddEngineTerminal(CStreamEngine *pEngine, IUacUnit *pNode);
