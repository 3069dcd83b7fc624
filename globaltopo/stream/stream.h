// Streaming subsystem: the stream-engine interface every endpoint offers,
// the wave-miniport factory, and the private interface of the ASIO driver.
#pragma once

#include "control/control.h"

// Creates a miniport object (topology or wave) for a port.
typedef NTSTATUS (*PFN_CREATE_MINIPORT)(PUNKNOWN *ppUnknown, REFCLSID ClassId, PUNKNOWN pUnknownOuter,
                                        POOL_TYPE PoolType);

NTSTATUS CreateWaveMiniport(PUNKNOWN *ppUnknown, REFCLSID ClassId, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType);

#define STREAM_DIRECTION_RENDER 0
#define STREAM_DIRECTION_CAPTURE 1
#define STREAM_ENGINE_NAME_BYTES 100

// ---------------------------------------------------------------------------
// IStreamEngine: one endpoint (one AudioStreaming interface).
// ---------------------------------------------------------------------------
DEFINE_GUIDSTRUCT_INLINE(IID_IStreamEngine, 0x3D64C291, 0x9F42, 0x43E5, 0xA4, 0x68, 0x2C, 0x5D, 0xC9, 0xBB, 0x23,
                         0x53);
DECLARE_INTERFACE_(IStreamEngine, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(ULONG, GetDirection)() PURE;
    // The endpoint kind; an engine without connected nodes answers
    // STATUS_UNSUCCESSFUL as a value, which callers must range-check.
    STDMETHOD_(ULONG, GetEndpointKind)() PURE;
    STDMETHOD(SetName)(PCWSTR pszName) PURE;
    STDMETHOD(GetName)(PWSTR pszBuffer) PURE;
    STDMETHOD_(ULONG, GetFormatCount)() PURE;
    STDMETHOD(GetFormat)(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat) PURE;
    STDMETHOD_(ULONG, GetNodeCount)() PURE;
    STDMETHOD(GetNode)(ULONG ulIndex, IUacUnit * *ppNode) PURE;
    STDMETHOD(SetWaveMiniportFactory)(PFN_CREATE_MINIPORT pfnCreate, REFCLSID PortClassId) PURE;
    STDMETHOD(SetTopology)(PUNKNOWN pTopologyPort, PUNKNOWN pTopologyMiniport) PURE;
    STDMETHOD(InstallWaveSubdevice)(PDEVICE_OBJECT pFdo, PIRP pIrp, PUNKNOWN pAdapter) PURE;
    STDMETHOD(RemoveWaveSubdevice)(PDEVICE_OBJECT pFdo, PIRP pIrp, PUNKNOWN pAdapter) PURE;
    STDMETHOD(IsFormatSupported)(PWAVEFORMATEXTENSIBLE pFormat) PURE;
    STDMETHOD(RegisterCallback)(PCALLBACK_FUNCTION pfnCallback, PVOID pContext, PVOID * ppRegistration) PURE;
    STDMETHOD(UnregisterCallback)(PVOID pRegistration) PURE;
    STDMETHOD(SetPowerState)(DEVICE_POWER_STATE NewState) PURE;
};
typedef IStreamEngine *PSTREAMENGINE;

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
