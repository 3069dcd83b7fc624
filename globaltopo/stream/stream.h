// Streaming subsystem: the stream-engine interface every endpoint offers,
// the wave-miniport factory, and the private interface of the ASIO driver.
#pragma once

#include "control/control.h"

// Creates a miniport object (topology or wave) for a port.
typedef NTSTATUS (*PFN_CREATE_MINIPORT)(PUNKNOWN *ppUnknown, REFCLSID ClassId, PUNKNOWN pUnknownOuter,
                                        POOL_TYPE PoolType);

// Creates the wave miniport of the engine at an index of the device's engine list.
typedef NTSTATUS (*PFN_CREATE_WAVE_MINIPORT)(PUNKNOWN *ppUnknown, REFCLSID ClassId, PUNKNOWN pUnknownOuter,
                                             POOL_TYPE PoolType, ULONG ulEndpointIndex);

NTSTATUS CreateWaveMiniport(PUNKNOWN *ppUnknown, REFCLSID ClassId, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType,
                            ULONG ulEndpointIndex);

#define STREAM_DIRECTION_RENDER 0
#define STREAM_DIRECTION_CAPTURE 1
#define STREAM_ENGINE_NAME_BYTES 100

// Software processing: blocks of at most this many frames, of at most this
// many channels, one float buffer per channel.
#define MAX_SOFTWARE_DSP_PROCESS_CHANNELS 8
#define SOFTWARE_DSP_BLOCK_FRAMES 512

// ---------------------------------------------------------------------------
// IStreamProcessor: software processing attached to a stream engine. The
// engine tells each processor node the stream format when the stream starts
// running (SetFormat), resets it when the stream stops (Reset with the format,
// no data and 0 frames), and runs Process on every block of audio: for PCM
// the data is the array of MAX_SOFTWARE_DSP_PROCESS_CHANNELS per-channel float
// buffers (the first nChannels in use, `frames` floats each), for any other
// data kind the block's interleaved bytes. Process runs at DISPATCH_LEVEL
// under the engine spin lock: it must not block or touch pageable memory. A
// negative result ends the chain for that buffer.
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_IStreamProcessor, 0x1EDBBC0C, 0xAA74, 0x4046, 0x91, 0x1E, 0xC8, 0xBD, 0xE6, 0x4A, 0x66,
                         0xFF);
DECLARE_INTERFACE_(IStreamProcessor, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(Reserved1)() PURE; // never called
    STDMETHOD(Reserved2)() PURE; // never called
    STDMETHOD(SetFormat)(PWAVEFORMATEXTENSIBLE pFormat) PURE;
    STDMETHOD(Flush)() PURE;
    STDMETHOD(Process)(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) PURE;
    STDMETHOD(Reset)(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames) PURE;
};
typedef IStreamProcessor *PSTREAMPROCESSOR;

// The data kind of a format: its tag, or for WAVE_FORMAT_EXTENSIBLE the first
// two bytes of its SubFormat. Kind 1 (PCM) reaches the processors as
// per-channel float buffers.
#define STREAM_DATA_KIND_PCM 1
inline USHORT FormatKind(const WAVEFORMATEXTENSIBLE *pFormat)
{
    if (pFormat->Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        return pFormat->Format.wFormatTag;
    return (USHORT)(pFormat->SubFormat.Data1 & 0xFFFF);
}

// ---------------------------------------------------------------------------
// IStreamEngine: one endpoint (one AudioStreaming interface).
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_IStreamEngine, 0x3D64C291, 0x9F42, 0x43E5, 0xA4, 0x68, 0x2C, 0x5D, 0xC9, 0xBB, 0x23, 0x53);
DECLARE_INTERFACE_(IStreamEngine, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(ULONG, GetDirection)() PURE;
    // The endpoint kind (an EndpointKind); callers range-check it all the
    // same, since an engine of another origin may answer anything.
    STDMETHOD_(ULONG, GetEndpointKind)() PURE;
    STDMETHOD(SetName)(PCWSTR pszName) PURE;
    STDMETHOD(GetName)(PWSTR pszBuffer) PURE;
    STDMETHOD_(ULONG, GetFormatCount)() PURE;
    STDMETHOD(GetFormat)(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat) PURE;
    STDMETHOD_(ULONG, GetNodeCount)() PURE;
    STDMETHOD(GetNode)(ULONG ulIndex, IUacUnit * *ppNode) PURE;
    STDMETHOD(SetWaveMiniportFactory)(PFN_CREATE_WAVE_MINIPORT pfnCreate, REFCLSID PortClassId) PURE;
    STDMETHOD(SetTopology)(PUNKNOWN pTopologyPort, PUNKNOWN pTopologyMiniport) PURE;
    STDMETHOD(InstallWaveSubdevice)(PDEVICE_OBJECT pFdo, PIRP pIrp, PUNKNOWN pAdapter) PURE;
    STDMETHOD(RemoveWaveSubdevice)(PDEVICE_OBJECT pFdo, PIRP pIrp, PUNKNOWN pAdapter) PURE;
    // Whether a format is one of the endpoint's; a format that is not
    // WAVE_FORMAT_EXTENSIBLE is completed in place from the matching entry.
    STDMETHOD(IsFormatSupported)(PWAVEFORMATEXTENSIBLE pFormat) PURE;
    STDMETHOD(RegisterCallback)(PCALLBACK_FUNCTION pfnCallback, PVOID pContext, PVOID * ppRegistration) PURE;
    STDMETHOD(UnregisterCallback)(PVOID pRegistration) PURE;
    STDMETHOD(SetPowerState)(DEVICE_POWER_STATE NewState) PURE;
    // The effect chain: the software processors run on a buffer of the
    // stream (at DISPATCH_LEVEL, under the engine spin lock; or without it).
    STDMETHOD(ProcessEffectsAtDpc)(PVOID pBuffer, ULONG lBufSize) PURE;
    STDMETHOD(ProcessEffects)(PVOID pBuffer, ULONG lBufSize) PURE;
    STDMETHOD(RunProcessorNodes)(PVOID pData, ULONG ulFrames, ULONG ulKind) PURE;
    STDMETHOD(RunProcessListPcm)(PVOID pBuffer, ULONG lBufSize) PURE;
    STDMETHOD(RunProcessList)(ULONG ulFrames) PURE;
    STDMETHOD(RunProcess2ListPcm)(PVOID pBuffer, ULONG lBufSize) PURE;
    STDMETHOD(RunProcess2List)(ULONG ulFrames) PURE;
    STDMETHOD(Init)(ULONG ulDirection) PURE;
};
typedef IStreamEngine *PSTREAMENGINE;

// ---------------------------------------------------------------------------
// Stream clients. One isochronous stream may be wanted by the wave stream and
// by the ASIO interface; each is a client with a priority key (the greater
// key wins, compared unsigned). The stream is open in the format of the
// highest-keyed client that acquired it, and runs only for that client once it
// has started.
// ---------------------------------------------------------------------------
#define STREAM_CLIENT_KEY_WAVE 3
#define STREAM_CLIENT_KEY_ASIO 5

// Transfer slots of a stream: the most URBs it keeps in flight.
#define ISO_TRANSFER_SLOTS 10
// The longest URB a client may ask for: 1024 packets at 8 packets per
// millisecond.
#define STREAM_MAX_MS_PER_URB 128

// One client of a stream (non-paged pool, tag "USBS"). The registration is
// the client's identity in every operation.
struct StreamClientRecord
{
    ULONG Key;
    PVOID Registration; // the ExRegisterCallback handle on the stream's callback object
    ULONG MsPerUrb;
    ULONG UrbsInFlight; // a capture stream may raise it when it opens
    WAVEFORMATEXTENSIBLE Format;
    ULONG Direction; // the engine's: 0 render, 1 capture
    BOOLEAN Active;  // TRUE while the client is started
};

// Events a stream sends to its clients, by address, as the first argument of
// ExNotifyCallback on "\Callback\CyclicControlAddr%p" (the second is NULL).
// Every registered callback receives every event and keeps only those whose
// Client is its own record.
#define STREAM_EVENT_POSITION 1      // render: a URB came back; capture: bytes delivered
#define STREAM_EVENT_FORMAT_CHANGE 2 // the stream now runs with this client's URB shape
#define STREAM_EVENT_RENDER_DATA 3   // fill this zeroed buffer with render data
#define STREAM_EVENT_CAPTURE_DATA 4  // captured bytes lie in this buffer
// Bit of FormatChange.MsPerUrb: the stream was just opened anew or restarted.
#define STREAM_EVENT_REOPENED 0x80000000u

struct StreamEngineEvent
{
    StreamClientRecord *Client; // the stream's current client (may be NULL)
    ULONG Code;
    union {
        struct
        {
            ULONG Bytes;
        } Position;
        struct
        {
            ULONG MsPerUrb; // with STREAM_EVENT_REOPENED
            ULONG UrbsInFlight;
        } FormatChange;
        struct
        {
            PVOID Buffer;
            ULONG Length;
        } Data; // render fill and capture data
    };
};
C_ASSERT(sizeof(StreamEngineEvent) == 32);
C_ASSERT(FIELD_OFFSET(StreamEngineEvent, Code) == 8);
C_ASSERT(FIELD_OFFSET(StreamEngineEvent, Position.Bytes) == 16);
C_ASSERT(FIELD_OFFSET(StreamEngineEvent, FormatChange.UrbsInFlight) == 20);
C_ASSERT(FIELD_OFFSET(StreamEngineEvent, Data.Length) == 24);

// The client operations of a stream. Each runs at PASSIVE_LEVEL and holds the
// engine mutex from start to end.
DEFINE_GUIDSTRUCT_INLINE(IID_IStreamEngineClients, 0x7C4D1930, 0x875A, 0x418C, 0xA0, 0xA4, 0x3A, 0x30, 0x45, 0x6A, 0x89,
                         0x96);
DECLARE_INTERFACE_(IStreamEngineClients, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    // Makes the client's record and registers its callback. The format is
    // checked (and completed) as IsFormatSupported does.
    STDMETHOD(RegisterClient)
    (ULONG ulKey, PWAVEFORMATEXTENSIBLE pFormat, ULONG ulMsPerUrb, ULONG ulUrbsInFlight, PCALLBACK_FUNCTION pfnCallback,
     PVOID pContext, StreamClientRecord * *ppRecord) PURE;
    STDMETHOD(UnregisterClient)(PVOID pRegistration) PURE;
    STDMETHOD(StartClient)
    (PVOID pRegistration, ULONG ulStartFrame, PULONG pulMsPerUrb, IStreamProcessor * pProcessor) PURE;
    STDMETHOD(StopClient)(PVOID pRegistration, IStreamProcessor * pProcessor) PURE;
    // Answers the open client's milliseconds per URB and the current USB frame number.
    STDMETHOD(AcquireClient)(PVOID pRegistration, PULONG pulMsPerUrb, PULONG pulFrameNumber) PURE;
    // Gives an acquired client back: its record is registered again whatever
    // the answer (a failure tells only that the stream could not be opened
    // for the next client) and stays the caller's until UnregisterClient.
    STDMETHOD(ReleaseClient)(PVOID pRegistration) PURE;
};
typedef IStreamEngineClients *PSTREAMENGINECLIENTS;

// A stream that runs from a device clock other streams may run from too (a
// UAC2 clock source): while another stream holds that clock, this one opens
// only at the rate it is held at. GetHeldClockRate answers that rate (0 when
// no other stream holds the clock), leaving out the holds of streams opened
// for clients of the key `ulIgnoreKey` when it is not 0. ReserveClockRate
// takes the caller's record (its Group set by the caller) as a reservation
// of the stream's clock at a rate for a client of a key, beside the stream's
// own hold, which the reserved open replaces: STATUS_DEVICE_BUSY while
// another stream holds the clock at another rate; success with nothing taken
// for a stream without a shared clock. The caller gives the reservation up
// through the device (IUsbDeviceIo::ReleaseClockRate) once the stream has
// opened, or has not.
// GiveBackClockRate: the stream, open and not running for the client of the
// registration, which has stopped and is about to release it, holds the
// clock for no one any more. Each at PASSIVE_LEVEL.
struct ClockRateHold;
DEFINE_GUIDSTRUCT_INLINE(IID_IStreamClockRate, 0xF7D7E053, 0xECE2, 0x47E1, 0xB4, 0x02, 0xFF, 0x0C, 0xD0, 0x8E, 0xCF,
                         0x70);
DECLARE_INTERFACE_(IStreamClockRate, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(ULONG, GetHeldClockRate)(ULONG ulIgnoreKey) PURE;
    STDMETHOD(ReserveClockRate)(ClockRateHold * pReserve, ULONG ulRate, ULONG ulKey) PURE;
    STDMETHOD_(void, GiveBackClockRate)(PVOID pRegistration) PURE;
};

// Content protection: the stream forwards a content id to the USB stack below.
DEFINE_GUIDSTRUCT_INLINE(IID_IStreamEngineDrm, 0xAA68946D, 0x7D26, 0x4137, 0x9A, 0x5D, 0x71, 0xE1, 0xED, 0xB6, 0xC0,
                         0xCC);
DECLARE_INTERFACE_(IStreamEngineDrm, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(SetContentId)(ULONG ulContentId) PURE;
};

// ---------------------------------------------------------------------------
// IAsioPrivateInterface: the operations behind the private ASIO device
// interface. Every operation takes the request's file object first.
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_IAsioPrivateInterface, 0xDB4D55AC, 0xCB0E, 0x4611, 0x8C, 0xEB, 0x16, 0xE3, 0x23, 0x36,
                         0x87, 0x6D);
DECLARE_INTERFACE_(IAsioPrivateInterface, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD(AsioOpen)(PFILE_OBJECT pFile) PURE;
    STDMETHOD(AsioReserved)(PFILE_OBJECT pFile) PURE;
    STDMETHOD(AsioClose)(PFILE_OBJECT pFile) PURE;
    STDMETHOD(AsioGetDeviceName)(PFILE_OBJECT pFile, PVOID pBuffer, ULONG * pulOutLength) PURE;
    STDMETHOD(AsioGetChannelCounts)(PFILE_OBJECT pFile, PVOID pBuffer, ULONG ulOutLength) PURE;
    STDMETHOD(AsioGetChannelInfo)(PFILE_OBJECT pFile, PVOID pBuffer, ULONG ulOutLength) PURE;
    STDMETHOD(AsioSetNotifyEvent)(PFILE_OBJECT pFile, PULONG64 pEventHandle) PURE;
    STDMETHOD(AsioClearNotifyEvent)(PFILE_OBJECT pFile) PURE;
    STDMETHOD(AsioGetOwnerState)(PFILE_OBJECT pFile, PVOID pBuffer) PURE;
    STDMETHOD(AsioGetSampleTypes)(PFILE_OBJECT pFile, PVOID pBuffer, ULONG * pulOutLength) PURE;
    STDMETHOD(AsioGetLatencyTable)(PFILE_OBJECT pFile, PVOID pBuffer, ULONG * pulOutLength) PURE;
    STDMETHOD(AsioSetSampleType)(PFILE_OBJECT pFile, ULONG ulValue) PURE;
    STDMETHOD(AsioSetLatency)(PFILE_OBJECT pFile, ULONG ulValue) PURE;
    STDMETHOD(AsioGetBufferFrames)(PFILE_OBJECT pFile, PVOID pBuffer) PURE;
    STDMETHOD(AsioGetSampleRate)(PFILE_OBJECT pFile, PVOID pBuffer) PURE;
    STDMETHOD(AsioCheckSampleRate)(PFILE_OBJECT pFile, PVOID pBuffer) PURE;
    STDMETHOD(AsioSetSampleRate)(PFILE_OBJECT pFile, PVOID pBuffer) PURE;
    STDMETHOD(AsioGetBufferSizeRange)(PFILE_OBJECT pFile, PVOID pBuffer) PURE;
    STDMETHOD(AsioMapBuffers)(PFILE_OBJECT pFile, PVOID pInput, PVOID pOutput, ULONG * pulOutLength) PURE;
    STDMETHOD(AsioUnmapBuffers)(PFILE_OBJECT pFile) PURE;
    STDMETHOD(AsioStart)(PFILE_OBJECT pFile, PULONG64 pEventHandle) PURE;
    STDMETHOD(AsioStop)(PFILE_OBJECT pFile, PIRP pIrp) PURE;
    STDMETHOD(AsioCheckMode)(PFILE_OBJECT pFile, PVOID pBuffer) PURE;
    STDMETHOD(AsioSetMode)(PFILE_OBJECT pFile, PVOID pBuffer) PURE;
    STDMETHOD(AsioGetMode)(PFILE_OBJECT pFile, PVOID pBuffer) PURE;
};
typedef IAsioPrivateInterface *PASIOPRIVATEINTERFACE;

// ASIO private IOCTLs: FILE_DEVICE_SOUND, buffered, read access for queries,
// write access for commands.
#define ASIO_CTL(function, access) CTL_CODE(0x1D, function, METHOD_BUFFERED, access)
#define IOCTL_ASIO_GET_DEVICE_NAME ASIO_CTL(0x800, FILE_READ_ACCESS)
#define IOCTL_ASIO_GET_CHANNEL_COUNTS ASIO_CTL(0x801, FILE_READ_ACCESS)
#define IOCTL_ASIO_GET_CHANNEL_INFO ASIO_CTL(0x802, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_ASIO_GET_SAMPLE_TYPES ASIO_CTL(0x803, FILE_READ_ACCESS)
#define IOCTL_ASIO_GET_LATENCY_TABLE ASIO_CTL(0x804, FILE_READ_ACCESS)
#define IOCTL_ASIO_SET_NOTIFY_EVENT ASIO_CTL(0x805, FILE_WRITE_ACCESS)
#define IOCTL_ASIO_GET_OWNER_STATE ASIO_CTL(0x806, FILE_READ_ACCESS)
#define IOCTL_ASIO_SET_SAMPLE_TYPE ASIO_CTL(0x807, FILE_WRITE_ACCESS)
#define IOCTL_ASIO_SET_LATENCY ASIO_CTL(0x808, FILE_WRITE_ACCESS)
#define IOCTL_ASIO_GET_BUFFER_FRAMES ASIO_CTL(0x809, FILE_READ_ACCESS)
#define IOCTL_ASIO_GET_SAMPLE_RATE ASIO_CTL(0x80A, FILE_READ_ACCESS)
#define IOCTL_ASIO_CHECK_SAMPLE_RATE ASIO_CTL(0x80B, FILE_WRITE_ACCESS)
#define IOCTL_ASIO_SET_SAMPLE_RATE ASIO_CTL(0x80C, FILE_WRITE_ACCESS)
#define IOCTL_ASIO_GET_BUFFER_SIZE_RANGE ASIO_CTL(0x80D, FILE_READ_ACCESS)
#define IOCTL_ASIO_MAP_BUFFERS ASIO_CTL(0x80E, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_ASIO_UNMAP_BUFFERS ASIO_CTL(0x80F, FILE_WRITE_ACCESS)
#define IOCTL_ASIO_START ASIO_CTL(0x810, FILE_WRITE_ACCESS)
#define IOCTL_ASIO_STOP ASIO_CTL(0x811, FILE_WRITE_ACCESS)
#define IOCTL_ASIO_CLEAR_NOTIFY_EVENT ASIO_CTL(0x813, FILE_WRITE_ACCESS)
#define IOCTL_ASIO_CHECK_MODE ASIO_CTL(0x814, FILE_WRITE_ACCESS)
#define IOCTL_ASIO_SET_MODE ASIO_CTL(0x815, FILE_WRITE_ACCESS)
#define IOCTL_ASIO_GET_MODE ASIO_CTL(0x816, FILE_READ_ACCESS)
