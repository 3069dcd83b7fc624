// The wave filter of one stream engine and its one stream.
//
// CWaveMiniport is the miniport of a wave-cyclic subdevice: one streaming
// pin whose ranges come from the engine's formats, one bridge pin, one DAC or
// ADC node. It takes one reference on its port, on the device's IAudioHal and
// on its engine; descriptors, ranges and the name are paged pool, "WAVC".
// Init, NewStream and the destructor run at PASSIVE_LEVEL; the descriptor is
// read-only after Init.
//
// CWaveStream is the stream of the streaming pin and its own DMA channel: it
// owns the cyclic buffer (non-paged, "CCST") and moves audio between that
// buffer and the engine as the engine's wave client. Its spin lock guards the
// buffer, positions, offsets, the rate bookkeeping and the capture chain; the
// engine's events take it at DISPATCH_LEVEL. SetState and SetFormat run at
// PASSIVE_LEVEL. The stream holds a stream reference on its miniport, whose
// destructor waits until every stream has let go of it.
#pragma once

#include "core/core.h"
#include "dsp/dsp.h"
#include "stream/StreamEngine.h"

#define WAVE_POOL_TAG 'CVAW'        // "WAVC"
#define WAVE_BUFFER_POOL_TAG 'TSCC' // "CCST"
#define WAVE_NAME_BYTES 102
#define WAVE_NAME_CCH (WAVE_NAME_BYTES / sizeof(WCHAR))
#define WAVE_MAX_BUFFER_SIZE 307200
#define WAVE_URB_HISTORY 10
#define WAVE_PIN_STREAMING 0
#define WAVE_PIN_BRIDGE 1
// The largest format request: the header and a WAVEFORMATEXTENSIBLE.
#define WAVE_FORMAT_REQUEST_BYTES (sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE))

class CWaveStream;

class CWaveMiniport : public IMiniportWaveCyclic,
                      public IMiniportAudioSignalProcessing,
                      public ISubdeviceInfo,
                      public IPowerNotify,
                      public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    CWaveMiniport(PUNKNOWN pUnknownOuter, ULONG ulEndpointIndex);
    ~CWaveMiniport() override;

    // IMiniport / IMiniportWaveCyclic
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR *ppDescription) override;
    STDMETHODIMP DataRangeIntersection(ULONG ulPinId, PKSDATARANGE pDataRange, PKSDATARANGE pMatchingDataRange,
                                       ULONG ulOutputBufferLength, PVOID pResultantFormat,
                                       PULONG pulResultantFormatLength) override;
    STDMETHODIMP Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST pResourceList, PPORTWAVECYCLIC pPort) override;
    STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM *ppStream, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType, ULONG ulPin,
                           BOOLEAN bCapture, PKSDATAFORMAT pDataFormat, PDMACHANNEL *ppDmaChannel,
                           PSERVICEGROUP *ppServiceGroup) override;
    // IMiniportAudioSignalProcessing
    STDMETHODIMP GetModes(ULONG ulPin, GUID *pModes, ULONG *pulCount) override;
    // ISubdeviceInfo
    STDMETHODIMP MapBridgeTerminal(ULONG *pulValue) override;
    STDMETHODIMP GetName(PWSTR *ppszName) override;
    // IPowerNotify
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState) override;

    static NTSTATUS PropertyHandlerEndpointInfo(PPCPROPERTY_REQUEST pRequest);

    // The wave format inside a stream's format request, checked against the
    // engine (a plain WAVEFORMATEX is completed in place).
    NTSTATUS ValidateFormat(PKSDATAFORMAT pDataFormat, PWAVEFORMATEXTENSIBLE *ppWaveFormat);
    // The signal-processing mode named by an attribute list of ulBytes bytes.
    static NTSTATUS GetSignalProcessingMode(const UCHAR *pList, ULONG ulBytes, GUID *pMode);

    void AddStreamReference();
    void ReleaseStreamReference();

    PPORTWAVECYCLIC GetPort() const
    {
        return m_pPort;
    }
    ULONG GetPowerState() const
    {
        return m_ulPowerState;
    }
    void SetStreamOpen(BOOLEAN bOpen)
    {
        m_bStreamOpen = bOpen ? 1 : 0;
    }
    BOOLEAN IsCapture() const
    {
        return m_pStreamEngine && m_pStreamEngine->GetDirection() == STREAM_DIRECTION_CAPTURE;
    }

  private:
    NTSTATUS BuildDataRanges();
    NTSTATUS BuildFilterDescriptor();
    BOOLEAN FindSubFormat(const GUID &SubFormat);
    NTSTATUS MatchEngineFormat(PWAVEFORMATEXTENSIBLE pFormat);
    // The rate other streams hold the engine's clock at (IStreamClockRate),
    // 0 when the clock is free or the engine has no clock of its own.
    ULONG HeldClockRate();
    void FreeDescriptors();

    PPCFILTER_DESCRIPTOR m_pFilterDescriptor;
    PPCPIN_DESCRIPTOR m_pPinDescriptors;
    PPCNODE_DESCRIPTOR m_pNodeDescriptors;
    PPCCONNECTION_DESCRIPTOR m_pConnections;
    PPORTWAVECYCLIC m_pPort;
    PWSTR m_pName;
    IAudioHal *m_pAudioHal;
    IStreamEngine *m_pStreamEngine;
    ULONG m_ulEndpointIndex;
    ULONG m_bStreamOpen;
    ULONG m_ulPowerState;
    KEVENT m_StreamsGone;
    LONG volatile m_lStreamReferences;
    KSDATARANGE_AUDIO *m_pDataRanges;
    PKSDATARANGE *m_pDataRangePointers;
    ULONG m_ulDataRangePointerCount;
    // The attribute list every range carries, and its one attribute.
    KSATTRIBUTE_LIST m_AttributeList;
    PKSATTRIBUTE m_pAttributePointer;
    KSATTRIBUTE m_ModeAttribute;
    KSPIN_INTERFACE m_StreamingInterface;
    PKSDATARANGE m_pBridgeRangePointer;
    GUID m_Categories[3];
};

class CWaveStream : public IMiniportWaveCyclicStream, public IDmaChannel, public IDrmAudioStream, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    explicit CWaveStream(PUNKNOWN pUnknownOuter);
    ~CWaveStream() override;

    // Before the stream is handed to the port: nothing else reaches it yet.
    _No_competing_thread_ NTSTATUS Init(CWaveMiniport *pMiniport, ULONG ulPin, BOOLEAN bCapture,
                                        PKSDATAFORMAT pDataFormat, IStreamEngine *pStreamEngine,
                                        PSERVICEGROUP *ppServiceGroup);

    // IMiniportWaveCyclicStream
    STDMETHODIMP SetFormat(PKSDATAFORMAT pDataFormat) override;
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG ulInterval, PULONG pulFramingSize) override;
    STDMETHODIMP SetState(KSSTATE NewState) override;
    STDMETHODIMP GetPosition(PULONG pulPosition) override;
    STDMETHODIMP NormalizePhysicalPosition(PLONGLONG pllPosition) override;
    STDMETHODIMP_(void) Silence(PVOID pBuffer, ULONG ulByteCount) override;

    // IDmaChannel
    STDMETHODIMP AllocateBuffer(ULONG ulBufferSize, PPHYSICAL_ADDRESS pConstraint) override;
    STDMETHODIMP_(void) FreeBuffer() override;
    STDMETHODIMP_(ULONG) TransferCount() override;
    STDMETHODIMP_(ULONG) MaximumBufferSize() override;
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override;
    STDMETHODIMP_(ULONG) BufferSize() override;
    STDMETHODIMP_(void) SetBufferSize(ULONG ulBufferSize) override;
    STDMETHODIMP_(PVOID) SystemAddress() override;
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress(PPHYSICAL_ADDRESS pAddress) override;
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override;
    STDMETHODIMP_(void) CopyTo(PVOID pDestination, PVOID pSource, ULONG ulByteCount) override;
    STDMETHODIMP_(void) CopyFrom(PVOID pDestination, PVOID pSource, ULONG ulByteCount) override;

    // IDrmAudioStream
    STDMETHODIMP SetContentId(ULONG ulContentId, PCDRMRIGHTS pDrmRights) override;

    static void WaveStreamEngineCallback(PVOID pContext, PVOID pArgument1, PVOID pArgument2);
    void OnStreamEngineEvent(const StreamEngineEvent *pEvent);

    // Performance-counter time in 10-microsecond units without overflow
    // of the intermediate product.
    static LONGLONG CounterToTicks(LONGLONG llCounter, LONGLONG llFrequency);
    // Bytes of a stream at ulBytesPerSec moved in llTicks 10-microsecond units.
    static ULONGLONG TicksToBytes(LONGLONG llTicks, ULONG ulBytesPerSec);

  private:
    LONGLONG Now();
    // The size of a ring of 50 ms of the format, whole frames only.
    static ULONG RingBytes(const WAVEFORMATEX *pFormat);
    _Requires_lock_held_(m_SpinLock) ULONG ConvertDeviceBytes(ULONG ulBytes);
    _Requires_lock_held_(m_SpinLock) void UpdateRateBookkeeping(ULONG ulMsPerUrb, ULONG ulUrbs,
                                                                const WAVEFORMATEXTENSIBLE *pDeviceFormat);
    _Requires_lock_held_(m_SpinLock) void ResetPositions();
    _Requires_lock_held_(m_SpinLock) void OnRenderData(PUCHAR pBuffer, ULONG ulLength, BOOLEAN bCopy,
                                                       const WAVEFORMATEXTENSIBLE *pDeviceFormat);
    _Requires_lock_held_(m_SpinLock) void OnCaptureData(const UCHAR *pBuffer, ULONG ulLength,
                                                        const WAVEFORMATEXTENSIBLE *pDeviceFormat);
    _Requires_lock_held_(m_SpinLock) void WriteCapture(const UCHAR *pSource, ULONG ulBytes, BOOLEAN bSilence);
    _Requires_lock_held_(m_SpinLock) void OnPositionEvent(ULONG ulBytes, const WAVEFORMATEXTENSIBLE *pDeviceFormat);
    NTSTATUS LeaveRun(IStreamEngineClients *pClients);
    NTSTATUS Unregister(IStreamEngineClients *pClients);

    CWaveMiniport *m_pMiniport;
    IStreamEngine *m_pStreamEngine;
    ULONG m_ulPin;
    _Guarded_by_(m_SpinLock) KSSTATE m_State;
    ULONG m_ulNotificationInterval;
    _Guarded_by_(m_SpinLock) ULONG m_ulMsPerUrb;
    _Guarded_by_(m_SpinLock) ULONG m_ulUrbCount;
    PVOID m_hClient; // used on the passive state path only
    _Guarded_by_(m_SpinLock) StreamClientRecord *m_pClientRecord;
    PSERVICEGROUP m_pServiceGroup;
    _Guarded_by_(m_SpinLock) WAVEFORMATEXTENSIBLE m_Format;
    _Guarded_by_(m_SpinLock) PUCHAR m_pBuffer;
    _Guarded_by_(m_SpinLock) ULONG m_ulAllocatedSize;
    _Guarded_by_(m_SpinLock) ULONG m_ulPosition;
    _Guarded_by_(m_SpinLock) ULONG m_ulBufferSize;
    _Guarded_by_(m_SpinLock) ULONG m_ulSavedPosition;
    _Guarded_by_(m_SpinLock) ULONG m_ulCopyOffset;
    // Render left RUN for PAUSE: the next RUN in the same engine format goes
    // on with the ring where the device stopped taking it.
    _Guarded_by_(m_SpinLock) BOOLEAN m_bResumable;
    _Guarded_by_(m_SpinLock) ULONG m_ulLastDelta;
    _Guarded_by_(m_SpinLock) LONGLONG m_llTimestamp;
    KSPIN_LOCK m_SpinLock;
    BOOLEAN m_bCapture;
    BOOLEAN m_bOpen;
    _Guarded_by_(m_SpinLock) ULONG m_aUrbBytes[WAVE_URB_HISTORY];
    _Guarded_by_(m_SpinLock) ULONG m_ulUrbBytesRead;
    _Guarded_by_(m_SpinLock) ULONG m_ulUrbBytesWrite;
    _Guarded_by_(m_SpinLock) LONG m_lDeviceCarry;
    _Guarded_by_(m_SpinLock) ULONG m_ulStreamBytesPerMs;
    _Guarded_by_(m_SpinLock) ULONG m_ulStreamBytesPerMsFrac;
    _Guarded_by_(m_SpinLock) ULONG m_ulDeviceBytesPerMs;
    _Guarded_by_(m_SpinLock) ULONG m_ulDeviceBytesPerMsFrac;
    _Guarded_by_(m_SpinLock) ULONG m_ulDeviceRate; // the device format's nAvgBytesPerSec the bookkeeping was made for
    _Guarded_by_(m_SpinLock) LONG m_lDeviceFracCarry;
    _Guarded_by_(m_SpinLock) CDspInterleaveSrc *m_pSrc;
    _Guarded_by_(m_SpinLock) BOOLEAN m_bSrcReady; // the chain accepted the engine's and the stream's formats
    _Guarded_by_(m_SpinLock) WAVEFORMATEXTENSIBLE m_EngineFormat;
    // Bytes of a frame the engine handed over in part, kept for the next event.
    _Guarded_by_(m_SpinLock) UCHAR m_aPartialFrame[sizeof(ULONG) * MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    _Guarded_by_(m_SpinLock) ULONG m_ulPartialBytes;
};

// The factory every stream engine is given: a wave miniport for the engine at
// ulEndpointIndex of the device's engine list.
NTSTATUS CreateWaveMiniport(PUNKNOWN *ppUnknown, REFCLSID ClassId, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType,
                            ULONG ulEndpointIndex);
