// The private ASIO interface of the device: client records, settings and
// queries, and the shared buffers through which a user-mode ASIO driver
// streams on the engines (as their client of the highest key).
#include "core/UsbAudioDevice.h"

namespace
{
const ULONG ASIO_LATENCY_TABLE[ASIO_LATENCY_ENTRIES] = {2, 4, 6, 8, 10, 20, 30, 40, 50};
const CHAR ASIO_DEFAULT_NAME[] = "Orvath USB ASIO Device";
#define ASIO_NAME_TEMP_BYTES 102
#define ASIO_RING_MS 40
#define ASIO_DSD_IDLE 0x69
#define ASIO_DSD_RATE_MIN 2822400
#define ASIO_SAMPLE_TYPE_DSD 33
#define ASIO_EVENT_INCREMENT 8
// The largest ring map makes; a rate from the registry cannot ask for more.
#define ASIO_RING_MAX_BYTES 0x1000000

// The ASIO channel-info record of IOCTL_ASIO_GET_CHANNEL_INFO.
struct AsioChannelInfo
{
    LONG channel;
    LONG isInput;
    LONG isActive;
    LONG channelGroup;
    LONG type;
    CHAR name[32];
};
C_ASSERT(sizeof(AsioChannelInfo) == 52);

ULONG LatencyMs(ULONG ulIndex)
{
    return ASIO_LATENCY_TABLE[ulIndex < ASIO_LATENCY_ENTRIES ? ulIndex : ASIO_LATENCY_ENTRIES - 1];
}

// Container bytes and valid bits of an ASIO PCM sample type; FALSE for a
// type that has no frame layout here.
BOOLEAN SampleTypeLayout(ULONG ulType, ULONG *pulBytes, ULONG *pulValid)
{
    switch (ulType)
    {
    case 16:
        *pulBytes = 2;
        *pulValid = 16;
        return TRUE;
    case 17:
        *pulBytes = 3;
        *pulValid = 24;
        return TRUE;
    case 18:
        *pulBytes = 4;
        *pulValid = 32;
        return TRUE;
    case 24:
        *pulBytes = 4;
        *pulValid = 16;
        return TRUE;
    case 25:
        *pulBytes = 4;
        *pulValid = 18;
        return TRUE;
    case 26:
        *pulBytes = 4;
        *pulValid = 20;
        return TRUE;
    case 27:
        *pulBytes = 4;
        *pulValid = 24;
        return TRUE;
    default:
        return FALSE;
    }
}

BOOLEAN RateFitsMode(ULONG ulMode, ULONG ulRate)
{
    if (ulMode == ASIO_MODE_PCM)
        return ulRate < ASIO_DSD_RATE_MIN;
    if (ulMode == ASIO_MODE_DSD)
        return ulRate >= ASIO_DSD_RATE_MIN;
    return FALSE;
}

BOOLEAN IsPcm(const WAVEFORMATEXTENSIBLE &f)
{
    return IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
}

BOOLEAN IsDsd(const WAVEFORMATEXTENSIBLE &f)
{
    return IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_DSD);
}

// Sample-type bits in the order the answer lists them.
const ULONG ASIO_TYPE_ORDER[] = {16, 17, 24, 27, 18};
#define ASIO_TYPE_COUNT 5

ULONG SampleTypeBit(ULONG ulType)
{
    for (ULONG i = 0; i < ASIO_TYPE_COUNT; ++i)
        if (ASIO_TYPE_ORDER[i] == ulType)
            return 1u << i;
    return 0;
}

VOID AsioStreamEngineCallback(PVOID pContext, PVOID pArgument1, PVOID)
{
    if (pContext && pArgument1)
        static_cast<CUsbAudioDevice *>(pContext)->AsioOnStreamEngineEvent(static_cast<StreamEngineEvent *>(pArgument1));
}

BOOLEAN IsVendorStartProduct(USHORT usVendor, USHORT usProduct)
{
    if (usVendor == 0xE2B4)
        return usProduct == 0x3C42 || usProduct == 0x3C43 || usProduct == 0x3C44;
    if (usVendor == 0xD5C1)
        return usProduct == 0x7E51 || usProduct == 0x7E52;
    return FALSE;
}
} // namespace

// ---------------------------------------------------------------------------
// Format operations over one engine's formats
// ---------------------------------------------------------------------------
namespace
{
// The most channels of the engine's DSD formats, or of its PCM formats.
ULONG MaxChannels(IStreamEngine *pEngine, BOOLEAN bDsd)
{
    ULONG ulMax = 0;
    ULONG ulCount = pEngine->GetFormatCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        WAVEFORMATEXTENSIBLE f;
        RtlZeroMemory(&f, sizeof(f));
        if (NT_SUCCESS(pEngine->GetFormat(i, &f)) && (bDsd ? IsDsd(f) : IsPcm(f)) && f.Format.nChannels > ulMax)
            ulMax = f.Format.nChannels;
    }
    return ulMax;
}
} // namespace

ULONG AsioMaxPcmChannels(IStreamEngine *pEngine)
{
    return MaxChannels(pEngine, FALSE);
}

ULONG AsioMaxDsdChannels(IStreamEngine *pEngine)
{
    return MaxChannels(pEngine, TRUE);
}

// The sample types an engine's formats offer, as bits in the answer's order.
ULONG AsioCollectSampleTypes(IStreamEngine *pEngine)
{
    ULONG ulBits = 0;
    ULONG ulCount = pEngine->GetFormatCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        WAVEFORMATEXTENSIBLE f;
        RtlZeroMemory(&f, sizeof(f));
        if (!NT_SUCCESS(pEngine->GetFormat(i, &f)))
            continue;
        ULONG ulType = 0;
        if (f.Format.wBitsPerSample == 16)
            ulType = 16;
        else if (f.Format.wBitsPerSample == 24)
            ulType = 17;
        else if (f.Format.wBitsPerSample == 32)
            ulType = f.Samples.wValidBitsPerSample == 16 ? 24 : f.Samples.wValidBitsPerSample == 24 ? 27 : 18;
        ulBits |= SampleTypeBit(ulType);
    }
    return ulBits;
}

namespace
{
BOOLEAN HasSubFormat(IStreamEngine *pEngine, BOOLEAN bDsd)
{
    ULONG ulCount = pEngine->GetFormatCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        WAVEFORMATEXTENSIBLE f;
        RtlZeroMemory(&f, sizeof(f));
        if (NT_SUCCESS(pEngine->GetFormat(i, &f)) && (bDsd ? IsDsd(f) : IsPcm(f)))
            return TRUE;
    }
    return FALSE;
}
} // namespace

namespace
{
// A DSD format that the shared buffers carry: the map streams one-bit data in
// 64-bit containers, all bits valid, with the engine's largest DSD channel
// count, at a frame rate of the bit rate / 64 (ulRate 0: at any rate), and
// refuses an engine without such a format.
BOOLEAN DsdFormatMaps(IStreamEngine *pEngine, const WAVEFORMATEXTENSIBLE &f, ULONG ulRate)
{
    return IsDsd(f) && f.Format.wBitsPerSample == 64 && f.Samples.wValidBitsPerSample == 64 &&
           f.Format.nChannels == AsioMaxDsdChannels(pEngine) && (ulRate == 0 || f.Format.nSamplesPerSec == ulRate / 64);
}

BOOLEAN HasMappableDsd(IStreamEngine *pEngine)
{
    ULONG ulCount = pEngine->GetFormatCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        WAVEFORMATEXTENSIBLE f;
        RtlZeroMemory(&f, sizeof(f));
        if (NT_SUCCESS(pEngine->GetFormat(i, &f)) && DsdFormatMaps(pEngine, f, 0))
            return TRUE;
    }
    return FALSE;
}
} // namespace

BOOLEAN AsioEngineSupportsMode(IStreamEngine *pEngine, ULONG ulMode)
{
    if (ulMode == ASIO_MODE_PCM)
        return HasSubFormat(pEngine, FALSE);
    if (ulMode == ASIO_MODE_DSD)
        return HasMappableDsd(pEngine); // DSD the map cannot stream (4-byte subslots, say) does not count
    return FALSE;
}

// PCM: a PCM format at the rate. DSD: a DSD format whose frame rate carries
// the bit rate and that the map streams at it; a DSD format of under two
// channels or of no bits matches nothing.
BOOLEAN AsioEngineSupportsRate(IStreamEngine *pEngine, ULONG ulMode, ULONG ulRate)
{
    if (ulMode != ASIO_MODE_PCM && ulMode != ASIO_MODE_DSD)
        return FALSE;
    ULONG ulCount = pEngine->GetFormatCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        WAVEFORMATEXTENSIBLE f;
        RtlZeroMemory(&f, sizeof(f));
        if (!NT_SUCCESS(pEngine->GetFormat(i, &f)))
            continue;
        if (ulMode == ASIO_MODE_PCM)
        {
            if (IsPcm(f) && f.Format.nSamplesPerSec == ulRate)
                return TRUE;
            continue;
        }
        if (!DsdFormatMaps(pEngine, f, ulRate))
            continue; // a rate the map cannot stream is not offered
        ULONG ulBits = f.Format.wBitsPerSample;
        if (ulBits == 16)
        {
            if (f.Format.nSamplesPerSec == ulRate / 16)
                return TRUE;
            continue;
        }
        ULONG ulPairs = f.Format.nChannels / 2;
        if (ulBits == 0 || ulPairs == 0)
            continue;
        if (f.Format.nSamplesPerSec == ulRate / ulBits / ulPairs)
            return TRUE;
    }
    return FALSE;
}

namespace
{
// Whether the engine's clock can run at the rate a start in the mode would
// open the engine at (the rate itself in PCM, a 64th of it for the 64-bit
// DSD containers): free, or held at that rate by streams that are not the
// ASIO client's own (those let go of the clock before the client maps at
// another rate).
BOOLEAN AsioClockAllowsRate(IStreamEngine *pEngine, ULONG ulMode, ULONG ulRate)
{
    IStreamClockRate *pClock = NULL;
    if (!NT_SUCCESS(pEngine->QueryInterface(IID_IStreamClockRate, reinterpret_cast<PVOID *>(&pClock))) || !pClock)
        return TRUE;
    ULONG ulHeld = pClock->GetHeldClockRate(STREAM_CLIENT_KEY_ASIO);
    pClock->Release();
    return !ulHeld || ulHeld == (ulMode == ASIO_MODE_DSD ? ulRate / 64 : ulRate);
}
} // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------
AsioClientRecord *CUsbAudioDevice::AsioFindClient(PFILE_OBJECT pFileObject)
{
    for (PLIST_ENTRY p = m_AsioClients.Flink; p != &m_AsioClients; p = p->Flink)
    {
        AsioClientRecord *pRecord = CONTAINING_RECORD(p, AsioClientRecord, Links);
        if (pRecord->pFileObject == pFileObject)
            return pRecord;
    }
    return NULL;
}

void CUsbAudioDevice::AsioSignalClients()
{
    for (PLIST_ENTRY p = m_AsioClients.Flink; p != &m_AsioClients; p = p->Flink)
    {
        AsioClientRecord *pRecord = CONTAINING_RECORD(p, AsioClientRecord, Links);
        if (pRecord->pNotifyEvent)
            KeSetEvent(pRecord->pNotifyEvent, ASIO_EVENT_INCREMENT, FALSE);
    }
}

// Whether engine i is an ASIO endpoint; its engine (no reference) when it is.
BOOLEAN CUsbAudioDevice::AsioIsEndpoint(ULONG ulIndex, IStreamEngine **ppEngine)
{
    EndpointCaps caps;
    RtlZeroMemory(&caps, sizeof(caps));
    if (!NT_SUCCESS(GetEndpointCaps(ulIndex, &caps)) || !(caps.m_ulEndpointFlags & ENDPOINT_FLAG_ASIO))
        return FALSE;
    IStreamEngine *pEngine = NULL;
    if (!NT_SUCCESS(GetStreamEngine(ulIndex, &pEngine)) || !pEngine)
        return FALSE;
    if (ppEngine)
        *ppEngine = pEngine;
    return TRUE;
}

ULONG CUsbAudioDevice::AsioEndpointCount()
{
    ULONG ulCount = 0;
    ULONG ulEngines = GetStreamEngineCount();
    for (ULONG i = 0; i < ulEngines; ++i)
        if (AsioIsEndpoint(i, NULL))
            ++ulCount;
    return ulCount;
}

// One slot per engine. The arrays grow while nothing is mapped, so that
// engines made after the probe have their slots.
NTSTATUS CUsbAudioDevice::AsioEnsureSlots(ULONG ulEngines)
{
    if (ulEngines <= AsioSlotCount())
        return STATUS_SUCCESS;
    AsioEndpointSlot *pSlots = static_cast<AsioEndpointSlot *>(
        ExAllocatePoolZero(NonPagedPool, ulEngines * sizeof(AsioEndpointSlot), USBD_POOL_TAG));
    AsioSlotState *pState = static_cast<AsioSlotState *>(
        ExAllocatePoolZero(NonPagedPool, ulEngines * sizeof(AsioSlotState), USBD_POOL_TAG));
    if (!pSlots || !pState)
    {
        if (pSlots)
            ExFreePoolWithTag(pSlots, USBD_POOL_TAG);
        if (pState)
            ExFreePoolWithTag(pState, USBD_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioSpinLock, &irql);
    AsioEndpointSlot *pOldSlots = m_pAsioSlots;
    AsioSlotState *pOldState = m_pAsioSlotState;
    m_pAsioSlots = pSlots;
    m_pAsioSlotState = pState;
    m_ulAsioSlotCount = ulEngines;
    KeReleaseSpinLock(&m_AsioSpinLock, irql);
    if (pOldSlots)
        ExFreePoolWithTag(pOldSlots, USBD_POOL_TAG);
    if (pOldState)
        ExFreePoolWithTag(pOldState, USBD_POOL_TAG);
    return STATUS_SUCCESS;
}

ULONG CUsbAudioDevice::AsioSlotCount()
{
    // The table changes with the ASIO mutex held as well.
    _Analysis_assume_lock_held_(m_AsioSpinLock);
    return m_ulAsioSlotCount;
}

const AsioEndpointSlot &CUsbAudioDevice::AsioSlot(ULONG ulSlot)
{
    // An entry changes with the ASIO mutex held as well.
    _Analysis_assume_lock_held_(m_AsioSpinLock);
    return m_pAsioSlots[ulSlot];
}

const AsioSlotState &CUsbAudioDevice::AsioStateOf(ULONG ulSlot)
{
    // Every field but the position and the completion count changes with
    // the ASIO mutex held as well.
    _Analysis_assume_lock_held_(m_AsioSpinLock);
    return m_pAsioSlotState[ulSlot];
}

ClockRateHold *CUsbAudioDevice::AsioClockReserveOf(ULONG ulSlot)
{
    // The table changes with the ASIO mutex held as well; the reservation
    // itself is the requests' alone.
    _Analysis_assume_lock_held_(m_AsioSpinLock);
    return &m_pAsioSlotState[ulSlot].ClockReserve;
}

// Writes the slot's state into the header user mode sees.
void CUsbAudioDevice::AsioPublish(ULONG ulSlot)
{
    AsioSharedBufferHeader *pHeader = m_pAsioSlots[ulSlot].pBuffer;
    if (!pHeader)
        return;
    const AsioSlotState &s = m_pAsioSlotState[ulSlot];
    pHeader->Active = s.Active;
    pHeader->Direction = s.Direction;
    pHeader->Channels = s.Channels;
    pHeader->FirstChannel = s.FirstChannel;
    pHeader->RingBytes = s.RingBytes;
    pHeader->Position = s.Position;
    pHeader->StartPosition = s.StartPosition;
    pHeader->PrerollBytes = s.PrerollBytes;
    pHeader->Signal = s.Signal;
    pHeader->Completions = s.Completions;
}

NTSTATUS CUsbAudioDevice::AsioEngineClients(ULONG ulSlot, IStreamEngineClients **ppClients)
{
    *ppClients = NULL;
    IStreamEngine *pEngine = NULL;
    NTSTATUS status = GetStreamEngine(ulSlot, &pEngine);
    if (!NT_SUCCESS(status))
        return status;
    if (!pEngine)
        return STATUS_INVALID_PARAMETER;
    return pEngine->QueryInterface(IID_IStreamEngineClients, reinterpret_cast<PVOID *>(ppClients));
}

// ---------------------------------------------------------------------------
// Clients
// ---------------------------------------------------------------------------
STDMETHODIMP CUsbAudioDevice::AsioOpen(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = m_bAsioRemoved ? NULL
                                               : static_cast<AsioClientRecord *>(ExAllocatePoolZero(
                                                     NonPagedPool, sizeof(AsioClientRecord), USBD_POOL_TAG));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (pRecord)
    {
        pRecord->pFileObject = pFileObject;
        pRecord->ulSampleType = m_ulAsioBitDepth;
        pRecord->ulLatency = m_ulAsioLatency;
        pRecord->ulSampleRate = m_ulAsioSampleRate;
        pRecord->ulMode = ASIO_MODE_PCM;
        InsertHeadList(&m_AsioClients, &pRecord->Links);
        status = STATUS_SUCCESS;
    }
    m_AsioMutex.Release();
    return status;
}

PKEVENT CUsbAudioDevice::AsioStartEventOf(const AsioClientRecord *pRecord)
{
    return pRecord->StartEvent.pEvent;
}

PKEVENT CUsbAudioDevice::AsioSetStartEvent(AsioClientRecord *pRecord, PKEVENT pEvent)
{
    PKEVENT pOld = pRecord->StartEvent.pEvent;
    pRecord->StartEvent.pEvent = pEvent;
    // Only the owner starts: its start event is the one the callbacks signal.
    if (pRecord == m_pAsioOwner)
        m_pAsioSignalEvent = pEvent;
    return pOld;
}

STDMETHODIMP CUsbAudioDevice::AsioReserved(PFILE_OBJECT)
{
    return STATUS_UNSUCCESSFUL;
}

// Stops and unmaps a client, drops its events and frees its record. ASIO
// mutex held.
void CUsbAudioDevice::AsioCloseLocked(AsioClientRecord *pRecord)
{
    PAGED_CODE();
    if (pRecord->ulMapped)
        AsioUnmapLocked(pRecord);
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioSpinLock, &irql);
    PKEVENT pStart = AsioSetStartEvent(pRecord, NULL);
    if (m_pAsioOwner == pRecord)
    {
        m_pAsioOwner = NULL;
        m_ulAsioOwned = 0;
    }
    KeReleaseSpinLock(&m_AsioSpinLock, irql);
    if (pStart)
        ObDereferenceObject(pStart);
    if (pRecord->pNotifyEvent)
        ObDereferenceObject(pRecord->pNotifyEvent);
    RemoveEntryList(&pRecord->Links);
    ExFreePoolWithTag(pRecord, USBD_POOL_TAG);
}

STDMETHODIMP CUsbAudioDevice::AsioClose(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    if (pRecord)
        AsioCloseLocked(pRecord);
    m_AsioMutex.Release();
    return pRecord ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void CUsbAudioDevice::AsioRemoveClients()
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    m_bAsioRemoved = TRUE;
    while (!IsListEmpty(&m_AsioClients))
    {
        // The owner first: its unmap stops the engines it runs.
        AsioClientRecord *pRecord = m_pAsioOwner;
        if (!pRecord)
            pRecord = CONTAINING_RECORD(m_AsioClients.Flink, AsioClientRecord, Links);
        AsioCloseLocked(pRecord);
    }
    m_AsioMutex.Release();
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------
// The product string without trailing blanks, in ANSI, bounded by the bytes
// the device sent.
NTSTATUS CUsbAudioDevice::AsioReadDeviceName(PCHAR pszName, ULONG cchName, ULONG *pulChars)
{
    PAGED_CODE();
    *pulChars = 0;
    pszName[0] = 0;
    PUCHAR pDescriptor = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPool, 256, USBD_POOL_TAG));
    if (!pDescriptor)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG ulReceived = 0;
    NTSTATUS status =
        GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, m_ucProductIndex, 0x0409, pDescriptor, 256, &ulReceived);
    if (NT_SUCCESS(status))
    {
        ULONG ulLength = ulReceived < 256 ? ulReceived : 256;
        if (ulReceived >= 1 && pDescriptor[0] < ulLength)
            ulLength = pDescriptor[0];
        ULONG ulChars = ulLength >= 2 ? (ulLength - 2) / 2 : 0;
        PWCHAR pText = reinterpret_cast<PWCHAR>(pDescriptor + 2);
        while (ulChars && pText[ulChars - 1] == 0x20)
            --ulChars;
        if (ulChars >= cchName)
            ulChars = cchName - 1;
        UNICODE_STRING source;
        source.Buffer = pText;
        source.Length = (USHORT)(ulChars * sizeof(WCHAR));
        source.MaximumLength = source.Length;
        ANSI_STRING target;
        target.Buffer = pszName;
        target.Length = 0;
        target.MaximumLength = (USHORT)cchName;
        status = RtlUnicodeStringToAnsiString(&target, &source, FALSE);
        if (NT_SUCCESS(status))
        {
            ULONG ulOut = target.Length < cchName ? target.Length : cchName - 1;
            pszName[ulOut] = 0;
            *pulChars = ulOut;
        }
    }
    ExFreePoolWithTag(pDescriptor, USBD_POOL_TAG);
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioGetDeviceName(PFILE_OBJECT pFileObject, PVOID pBuffer, ULONG *pulLength)
{
    PAGED_CODE();
    if (!pulLength)
        return STATUS_INVALID_PARAMETER;
    m_AsioMutex.Acquire();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (AsioFindClient(pFileObject))
    {
        ULONG ulOut = *pulLength;
        if (m_ucProductIndex)
        {
            CHAR szName[128];
            ULONG ulChars = 0;
            status = AsioReadDeviceName(szName, sizeof(szName), &ulChars);
            if (NT_SUCCESS(status))
            {
                if (ulOut == 0)
                    status = STATUS_BUFFER_OVERFLOW;
                else if (ulOut < ulChars + 1)
                    status = STATUS_BUFFER_TOO_SMALL;
                else if (!pBuffer)
                    status = STATUS_INVALID_PARAMETER;
                else
                    RtlCopyMemory(pBuffer, szName, ulChars + 1);
                *pulLength = ulChars + 1;
            }
        }
        else
        {
            ULONG ulChars = sizeof(ASIO_DEFAULT_NAME) - 1;
            if (ulOut == 0)
            {
                *pulLength = ulChars + 1;
                status = STATUS_BUFFER_OVERFLOW;
            }
            else if (!pBuffer)
            {
                status = STATUS_INVALID_PARAMETER;
            }
            else
            {
                // Truncated to the buffer, with its terminating zero.
                ULONG ulWritten = ulChars < ulOut - 1 ? ulChars : ulOut - 1;
                RtlCopyMemory(pBuffer, ASIO_DEFAULT_NAME, ulWritten);
                static_cast<PCHAR>(pBuffer)[ulWritten] = 0;
                *pulLength = ulWritten + 1;
                status = STATUS_SUCCESS;
            }
        }
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioGetChannelCounts(PFILE_OBJECT pFileObject, PVOID pBuffer, ULONG ulLength)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (AsioFindClient(pFileObject) && pBuffer && ulLength == 4 * sizeof(ULONG))
    {
        ULONG ulEndpoints = 0, ulOut = 0, ulIn = 0;
        ULONG ulEngines = GetStreamEngineCount();
        for (ULONG i = 0; i < ulEngines; ++i)
        {
            IStreamEngine *pEngine = NULL;
            if (!AsioIsEndpoint(i, &pEngine))
                continue;
            ++ulEndpoints;
            ULONG c = AsioMaxPcmChannels(pEngine);
            if (pEngine->GetDirection() == STREAM_DIRECTION_CAPTURE)
                ulIn += c;
            else
                ulOut += c;
        }
        if (ulEndpoints)
        {
            PULONG p = static_cast<PULONG>(pBuffer);
            p[0] = ulEndpoints;
            p[1] = ulOut;
            p[2] = ulIn;
            p[3] = 0;
            status = STATUS_SUCCESS;
        }
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioGetChannelInfo(PFILE_OBJECT pFileObject, PVOID pBuffer, ULONG ulLength)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pRecord && pBuffer && ulLength == sizeof(AsioChannelInfo))
    {
        PWSTR pszEngineName = static_cast<PWSTR>(ExAllocatePoolZero(PagedPool, ASIO_NAME_TEMP_BYTES, USBD_POOL_TAG));
        if (!pszEngineName)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
        {
            AsioChannelInfo *pInfo = static_cast<AsioChannelInfo *>(pBuffer);
            ULONG ulDirection = pInfo->isInput ? STREAM_DIRECTION_CAPTURE : STREAM_DIRECTION_RENDER;
            ULONG ulChannel = (ULONG)pInfo->channel;
            ULONG ulFirst = 0;
            ULONG ulEngines = GetStreamEngineCount();
            for (ULONG i = 0; i < ulEngines; ++i)
            {
                IStreamEngine *pEngine = NULL;
                if (!AsioIsEndpoint(i, &pEngine))
                    continue;
                ULONG ulEngineDirection = pEngine->GetDirection() == STREAM_DIRECTION_CAPTURE ? STREAM_DIRECTION_CAPTURE
                                                                                              : STREAM_DIRECTION_RENDER;
                if (ulEngineDirection != ulDirection)
                    continue;
                ULONG c = pRecord->ulMode == ASIO_MODE_DSD ? AsioMaxDsdChannels(pEngine) : AsioMaxPcmChannels(pEngine);
                if (ulChannel >= ulFirst && ulChannel - ulFirst < c)
                {
                    RtlZeroMemory(pszEngineName, ASIO_NAME_TEMP_BYTES);
                    pEngine->GetName(pszEngineName);
                    pszEngineName[ASIO_NAME_TEMP_BYTES / sizeof(WCHAR) - 1] = 0;
                    RtlZeroMemory(pInfo->name, sizeof(pInfo->name));
                    // Bounded: a long engine name is cut to the field.
                    RtlStringCbPrintfA(pInfo->name, sizeof(pInfo->name), "%ws_%02d ch", pszEngineName,
                                       (int)(ulChannel - ulFirst));
                    pInfo->isActive = m_pAsioOwner ? 1 : 0;
                    pInfo->type = pRecord->ulMode == ASIO_MODE_DSD ? ASIO_SAMPLE_TYPE_DSD : (LONG)m_ulAsioBitDepth;
                    break;
                }
                ulFirst += c;
            }
            pInfo->channelGroup = 0;
            ExFreePoolWithTag(pszEngineName, USBD_POOL_TAG);
            status = STATUS_SUCCESS;
        }
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioSetNotifyEvent(PFILE_OBJECT pFileObject, PULONG64 pullHandle)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pRecord && pullHandle && !pRecord->pNotifyEvent)
    {
        PVOID pObject = NULL;
        status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)*pullHandle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                           UserMode, &pObject, NULL);
        if (NT_SUCCESS(status))
            pRecord->pNotifyEvent = static_cast<PKEVENT>(pObject);
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioClearNotifyEvent(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pRecord && pRecord->pNotifyEvent)
    {
        ObDereferenceObject(pRecord->pNotifyEvent);
        pRecord->pNotifyEvent = NULL;
        status = STATUS_SUCCESS;
    }
    m_AsioMutex.Release();
    return status;
}

// A value of the device's ASIO state, read under the mutex, answered to a
// client of this device.
NTSTATUS CUsbAudioDevice::AsioReadValue(PFILE_OBJECT pFileObject, PVOID pBuffer, const ULONG *pulDeviceValue)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (AsioFindClient(pFileObject) && pBuffer)
    {
        *static_cast<PULONG>(pBuffer) = *pulDeviceValue;
        status = STATUS_SUCCESS;
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioGetOwnerState(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    return AsioReadValue(pFileObject, pBuffer, &m_ulAsioOwned);
}

STDMETHODIMP CUsbAudioDevice::AsioGetSampleTypes(PFILE_OBJECT pFileObject, PVOID pBuffer, ULONG *pulLength)
{
    PAGED_CODE();
    if (!pulLength)
        return STATUS_INVALID_PARAMETER;
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pRecord)
    {
        ULONG ulBits = (1u << ASIO_TYPE_COUNT) - 1;
        ULONG ulEndpoints = 0;
        ULONG ulEngines = GetStreamEngineCount();
        for (ULONG i = 0; i < ulEngines; ++i)
        {
            IStreamEngine *pEngine = NULL;
            if (!AsioIsEndpoint(i, &pEngine))
                continue;
            ++ulEndpoints;
            ulBits &= AsioCollectSampleTypes(pEngine);
        }
        ULONG ulCount = 0;
        for (ULONG i = 0; i < ASIO_TYPE_COUNT; ++i)
            if (ulBits & (1u << i))
                ++ulCount;
        ULONG ulNeeded = 8 + 4 * ulCount;
        if (*pulLength == 0)
        {
            if (ulEndpoints)
            {
                *pulLength = ulNeeded;
                status = STATUS_BUFFER_OVERFLOW;
            }
        }
        else if (!pBuffer)
        {
            status = STATUS_INVALID_PARAMETER;
        }
        else if (*pulLength < ulNeeded)
        {
            *pulLength = ulNeeded;
            status = STATUS_BUFFER_TOO_SMALL;
        }
        else
        {
            pRecord->ulSampleType = m_ulAsioBitDepth;
            PULONG p = static_cast<PULONG>(pBuffer);
            p[0] = m_ulAsioBitDepth;
            p[1] = ulCount;
            ULONG n = 2;
            for (ULONG i = 0; i < ASIO_TYPE_COUNT; ++i)
                if (ulBits & (1u << i))
                    p[n++] = ASIO_TYPE_ORDER[i];
            *pulLength = ulNeeded;
            status = STATUS_SUCCESS;
        }
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioGetLatencyTable(PFILE_OBJECT pFileObject, PVOID pBuffer, ULONG *pulLength)
{
    PAGED_CODE();
    if (!pulLength)
        return STATUS_INVALID_PARAMETER;
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    const ULONG ulNeeded = (2 + ASIO_LATENCY_ENTRIES) * sizeof(ULONG);
    if (pRecord)
    {
        pRecord->ulLatency = m_ulAsioLatency;
        if (*pulLength == 0)
        {
            *pulLength = ulNeeded;
            status = STATUS_BUFFER_OVERFLOW;
        }
        else if (!pBuffer)
        {
            status = STATUS_INVALID_PARAMETER;
        }
        else if (*pulLength < ulNeeded)
        {
            *pulLength = ulNeeded;
            status = STATUS_BUFFER_TOO_SMALL;
        }
        else
        {
            PULONG p = static_cast<PULONG>(pBuffer);
            p[0] = m_ulAsioLatency;
            p[1] = ASIO_LATENCY_ENTRIES;
            for (ULONG i = 0; i < ASIO_LATENCY_ENTRIES; ++i)
                p[2 + i] = ASIO_LATENCY_TABLE[i];
            *pulLength = ulNeeded;
            status = STATUS_SUCCESS;
        }
    }
    m_AsioMutex.Release();
    return status;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------
NTSTATUS CUsbAudioDevice::AsioStoreSetting(PFILE_OBJECT pFileObject, ULONG AsioClientRecord::*pField,
                                           PULONG pDeviceValue, PCWSTR pszName, ULONG ulValue)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pRecord)
    {
        pRecord->*pField = ulValue;
        *pDeviceValue = ulValue;
        CSettingsStore::AccessNamed(m_pFdo, SETTINGS_WRITE, &ulValue, sizeof(ulValue), pszName);
        AsioSignalClients();
        status = STATUS_SUCCESS;
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioSetSampleType(PFILE_OBJECT pFileObject, ULONG ulValue)
{
    return AsioStoreSetting(pFileObject, &AsioClientRecord::ulSampleType, &m_ulAsioBitDepth, u"ASIOMLDataBitDepth",
                            ulValue);
}

STDMETHODIMP CUsbAudioDevice::AsioSetLatency(PFILE_OBJECT pFileObject, ULONG ulValue)
{
    // Any index is kept; the size queries clamp it to the table.
    return AsioStoreSetting(pFileObject, &AsioClientRecord::ulLatency, &m_ulAsioLatency, u"ASIOMLDataLatency", ulValue);
}

STDMETHODIMP CUsbAudioDevice::AsioGetBufferFrames(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pRecord && pBuffer)
    {
        pRecord->ulLatency = m_ulAsioLatency;
        ULONG L = LatencyMs(m_ulAsioLatency);
        ULONG ulRate = pRecord->ulSampleRate;
        ULONG ulOne, ulTwo;
        if (pRecord->ulMode != ASIO_MODE_DSD)
        {
            ulOne = (ulRate / 1000) * L;
            ulTwo = 2 * ulOne;
        }
        else if (ulRate < ASIO_DSD_RATE_MIN)
        {
            ulOne = 2816 * L;
            ulTwo = 5632 * L;
        }
        else if (ulRate % 44100 == 0)
        {
            ulOne = (ulRate / 44100) * 44 * L;
            ulTwo = (ulRate / 44100) * 88 * L;
        }
        else
        {
            ulOne = (ulRate / 48000) * 48 * L;
            ulTwo = (ulRate / 48000) * 96 * L;
        }
        static_cast<PULONG>(pBuffer)[0] = ulOne;
        static_cast<PULONG>(pBuffer)[1] = ulTwo;
        status = STATUS_SUCCESS;
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioGetSampleRate(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    return AsioReadValue(pFileObject, pBuffer, &m_ulAsioSampleRate);
}

STDMETHODIMP CUsbAudioDevice::AsioCheckSampleRate(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pRecord && pBuffer)
    {
        ULONG ulRate = *static_cast<PULONG>(pBuffer);
        ULONG ulEngines = GetStreamEngineCount();
        for (ULONG i = 0; i < ulEngines; ++i)
        {
            IStreamEngine *pEngine = NULL;
            if (!AsioIsEndpoint(i, &pEngine))
                continue;
            if (status == STATUS_INVALID_PARAMETER)
                status = STATUS_SUCCESS;
            if (!AsioEngineSupportsRate(pEngine, pRecord->ulMode, ulRate) ||
                !AsioClockAllowsRate(pEngine, pRecord->ulMode, ulRate))
            {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
        }
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioSetSampleRate(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pRecord && pBuffer)
    {
        ULONG ulRate = *static_cast<PULONG>(pBuffer);
        if (RateFitsMode(pRecord->ulMode, ulRate) && AsioEndpointCount() != 0)
        {
            status = STATUS_SUCCESS;
            ULONG ulEngines = GetStreamEngineCount();
            for (ULONG i = 0; i < ulEngines && NT_SUCCESS(status); ++i)
            {
                IStreamEngine *pEngine = NULL;
                if (AsioIsEndpoint(i, &pEngine) && (!AsioEngineSupportsRate(pEngine, pRecord->ulMode, ulRate) ||
                                                    !AsioClockAllowsRate(pEngine, pRecord->ulMode, ulRate)))
                    status = STATUS_UNSUCCESSFUL;
            }
            if (NT_SUCCESS(status))
            {
                // A client with mapped buffers keeps its rate until it maps again.
                if (!pRecord->ulMapped)
                    pRecord->ulSampleRate = ulRate;
                m_ulAsioSampleRate = ulRate;
                CSettingsStore::AccessNamed(m_pFdo, SETTINGS_WRITE, &ulRate, sizeof(ulRate), u"ASIOMLSampleRate");
                if (pRecord->ulMapped)
                    AsioSignalClients();
            }
        }
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioGetBufferSizeRange(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pRecord && pBuffer)
    {
        pRecord->ulLatency = m_ulAsioLatency;
        ULONG ulIndex = m_ulAsioLatency < ASIO_LATENCY_ENTRIES ? m_ulAsioLatency : ASIO_LATENCY_ENTRIES - 1;
        ULONG ulRate = pRecord->ulSampleRate;
        PULONG p = static_cast<PULONG>(pBuffer);
        if (pRecord->ulMode != ASIO_MODE_DSD)
        {
            ULONG k = ulRate / 1000;
            p[0] = 2 * k;
            p[1] = 50 * k;
            p[2] = k * ASIO_LATENCY_TABLE[ulIndex];
            p[3] = 1;
            status = STATUS_SUCCESS;
        }
        else if (ulRate >= ASIO_DSD_RATE_MIN && (ulRate % 44100 == 0 || ulRate % 48000 == 0))
        {
            ULONG m = ulRate % 44100 == 0 ? ulRate / 44100 : ulRate / 48000;
            ULONG f = ulRate % 44100 == 0 ? 44 : 48;
            p[0] = 4 * f * m;
            p[1] = 50 * f * m;
            p[2] = ASIO_LATENCY_TABLE[ulIndex > 1 ? ulIndex : 1] * f * m;
            p[3] = m;
            status = STATUS_SUCCESS;
        }
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioCheckMode(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (AsioFindClient(pFileObject) && pBuffer)
    {
        ULONG ulMode = *static_cast<PULONG>(pBuffer);
        ULONG ulEngines = GetStreamEngineCount();
        for (ULONG i = 0; i < ulEngines; ++i)
        {
            IStreamEngine *pEngine = NULL;
            if (!AsioIsEndpoint(i, &pEngine))
                continue;
            if (status == STATUS_INVALID_PARAMETER)
                status = STATUS_SUCCESS;
            if (!AsioEngineSupportsMode(pEngine, ulMode))
            {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
        }
    }
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioSetMode(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    NTSTATUS status = AsioCheckMode(pFileObject, pBuffer);
    if (NT_SUCCESS(status))
        AsioFindClient(pFileObject)->ulMode = *static_cast<PULONG>(pBuffer);
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioGetMode(PFILE_OBJECT pFileObject, PVOID pBuffer)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pRecord && pBuffer)
    {
        *static_cast<PULONG>(pBuffer) = pRecord->ulMode;
        status = STATUS_SUCCESS;
    }
    m_AsioMutex.Release();
    return status;
}

// ---------------------------------------------------------------------------
// Shared buffers
// ---------------------------------------------------------------------------
// The URB shape of the owner's buffer length: frames per millisecond, ms per
// URB and URB count.
NTSTATUS CUsbAudioDevice::AsioUrbShape(ULONG *pulFramesPerMs, ULONG *pulMsPerUrb, ULONG *pulCount)
{
    if (!m_pAsioOwner)
        return STATUS_INVALID_PARAMETER;
    ULONG ulRate = m_pAsioOwner->ulSampleRate;
    ULONG k = m_pAsioOwner->ulMode == ASIO_MODE_DSD ? ulRate / 64000 : ulRate / 1000;
    if (k == 0)
        return STATUS_INVALID_PARAMETER;
    ULONG ms = m_ulAsioBufferFrames / k;
    if (ms < 2)
        ms = 2;
    ULONG u, c;
    if (ms >= 20)
    {
        u = 5;
        c = ms / 5 < 5 ? ms / 5 : 5;
    }
    else if (ms >= 16)
    {
        u = 4;
        c = ms / 4;
    }
    else if (ms >= 8)
    {
        u = 2;
        c = ms / 2;
    }
    else
    {
        u = 1;
        c = ms;
    }
    *pulFramesPerMs = k;
    *pulMsPerUrb = u;
    *pulCount = c;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::AsioBuildStreamFormat(ULONG ulSlot, PWAVEFORMATEXTENSIBLE pFormat)
{
    PAGED_CODE();
    if (!m_pAsioOwner || ulSlot >= AsioSlotCount())
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(pFormat, sizeof(*pFormat));
    pFormat->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    pFormat->Format.cbSize = 22;
    pFormat->Format.nChannels = (WORD)AsioStateOf(ulSlot).Channels;
    if (m_pAsioOwner->ulMode == ASIO_MODE_DSD)
    {
        pFormat->Format.wBitsPerSample = 64;
        pFormat->Samples.wValidBitsPerSample = 64;
        pFormat->Format.nSamplesPerSec = m_pAsioOwner->ulSampleRate / 64;
        pFormat->SubFormat = KSDATAFORMAT_SUBTYPE_DSD;
    }
    else
    {
        ULONG ulBytes = 0, ulValid = 0;
        if (!SampleTypeLayout(m_pAsioOwner->ulSampleType, &ulBytes, &ulValid))
            return STATUS_NO_MATCH;
        pFormat->Format.wBitsPerSample = (WORD)(8 * ulBytes);
        pFormat->Samples.wValidBitsPerSample = (WORD)ulValid;
        pFormat->Format.nSamplesPerSec = m_pAsioOwner->ulSampleRate;
        pFormat->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    IStreamEngine *pEngine = NULL;
    NTSTATUS status = GetStreamEngine(ulSlot, &pEngine);
    if (!NT_SUCCESS(status) || !pEngine)
        return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    ULONG ulCount = pEngine->GetFormatCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        WAVEFORMATEXTENSIBLE f;
        RtlZeroMemory(&f, sizeof(f));
        if (!NT_SUCCESS(pEngine->GetFormat(i, &f)))
            continue;
        if (f.Format.nChannels == pFormat->Format.nChannels &&
            f.Format.nSamplesPerSec == pFormat->Format.nSamplesPerSec &&
            f.Format.wBitsPerSample == pFormat->Format.wBitsPerSample &&
            f.Samples.wValidBitsPerSample == pFormat->Samples.wValidBitsPerSample &&
            IsEqualGUID(f.SubFormat, pFormat->SubFormat))
        {
            *pFormat = f;
            m_ulAsioBytesPerSample = f.Format.wBitsPerSample / 8;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

// Frees what each slot holds: the user view first, then the MDL and the
// pages. A user view is an address in the process that mapped it: unmapped
// anywhere else it would name another process's memory, so the thread runs
// in that process for the unmaps when the request comes from another (a
// duplicated handle, a close in another process, the device's removal).
void CUsbAudioDevice::AsioReleaseSlots()
{
    PAGED_CODE();
    PEPROCESS pProcess = m_pAsioMapProcess;
    m_pAsioMapProcess = NULL;
    KAPC_STATE ApcState;
    BOOLEAN bAttached = FALSE;
    if (pProcess && pProcess != PsGetCurrentProcess())
    {
        KeStackAttachProcess(pProcess, &ApcState);
        bAttached = TRUE;
    }
    for (ULONG i = 0; i < AsioSlotCount(); ++i)
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_AsioSpinLock, &irql);
        AsioEndpointSlot slot = m_pAsioSlots[i];
        m_pAsioSlots[i].pBuffer = NULL;
        m_pAsioSlots[i].pUserAddress = NULL;
        m_pAsioSlots[i].pMdl = NULL;
        RtlZeroMemory(&m_pAsioSlotState[i], sizeof(AsioSlotState));
        KeReleaseSpinLock(&m_AsioSpinLock, irql);
        if (slot.pUserAddress && slot.pMdl)
            MmUnmapLockedPages(slot.pUserAddress, slot.pMdl);
        if (slot.pMdl)
            IoFreeMdl(slot.pMdl);
        if (slot.pBuffer)
            ExFreePoolWithTag(slot.pBuffer, USBD_POOL_TAG);
    }
    if (bAttached)
        KeUnstackDetachProcess(&ApcState);
    if (pProcess)
        ObDereferenceObject(pProcess);
}

STDMETHODIMP CUsbAudioDevice::AsioMapBuffers(PFILE_OBJECT pFileObject, PVOID pInput, PVOID pOutput,
                                             ULONG *pulOutputLength)
{
    PAGED_CODE();
    BOOLEAN bGone = FALSE;
    NTSTATUS checked = CheckPort(&bGone);
    if (!NT_SUCCESS(checked))
        return checked;
    if (bGone)
        return STATUS_INVALID_PARAMETER;
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    // A client maps once; a second map would orphan the first.
    if (!pInput || !pOutput || !pulOutputLength || !pRecord || pRecord->ulMapped)
    {
        m_AsioMutex.Release();
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_pAsioOwner)
    {
        m_pAsioOwner = pRecord;
        m_ulAsioOwned = 1;
    }
    if (m_pAsioOwner != pRecord || !RateFitsMode(pRecord->ulMode, pRecord->ulSampleRate))
    {
        m_AsioMutex.Release();
        return STATUS_INVALID_PARAMETER;
    }

    // The views go into the caller's process; they are undone there.
    m_pAsioMapProcess = PsGetCurrentProcess();
    ObReferenceObject(m_pAsioMapProcess);

    NTSTATUS status = STATUS_SUCCESS;
    ULONG ulSampleBytes = 0, ulValid = 0;
    const PULONG pIn = static_cast<PULONG>(pInput);
    ULONG ulEntries = pIn[1];
    ULONG ulK = 0, ulU = 0, ulC = 0;
    m_ulAsioBufferFrames = pIn[2];
    // Frames are sized by the sample type; a rate too low for one frame per
    // millisecond gives no URB shape.
    if (pRecord->ulMode != ASIO_MODE_DSD && !SampleTypeLayout(m_ulAsioBitDepth, &ulSampleBytes, &ulValid))
        status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
        status = AsioUrbShape(&ulK, &ulU, &ulC);
    ULONG ulEngines = GetStreamEngineCount();
    if (NT_SUCCESS(status))
        status = AsioEnsureSlots(ulEngines);

    ULONG ulEndpoints = 0;
    ULONG ulFirst[2] = {0, 0};
    for (ULONG i = 0; i < ulEngines && NT_SUCCESS(status); ++i)
    {
        IStreamEngine *pEngine = NULL;
        if (!AsioIsEndpoint(i, &pEngine))
            continue;
        ++ulEndpoints;
        ULONG c = pRecord->ulMode == ASIO_MODE_DSD ? AsioMaxDsdChannels(pEngine) : AsioMaxPcmChannels(pEngine);
        if (c == 0)
            continue; // nothing of the owner's mode to stream here
        ULONG ulFrameBytes = pRecord->ulMode == ASIO_MODE_DSD ? c * 8 : c * ulSampleBytes;
        // Frames per second: the owner's rate, or 64-bit DSD containers.
        ULONG ulFrameRate = pRecord->ulMode == ASIO_MODE_DSD ? pRecord->ulSampleRate / 64 : pRecord->ulSampleRate;
        ULONG ulRing = ulFrameRate * ulFrameBytes * ASIO_RING_MS / 1000;
        ulRing = ulRing / ulFrameBytes * ulFrameBytes;
        if (ulRing == 0 || ulRing > ASIO_RING_MAX_BYTES)
        {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        // Whole pages of their own: the user view shows nothing else.
        ULONG ulBytes = (ULONG)((ASIO_HEADER_BYTES + ulRing + PAGE_SIZE - 1) & ~(ULONG)(PAGE_SIZE - 1));
        AsioSharedBufferHeader *pBuffer =
            static_cast<AsioSharedBufferHeader *>(ExAllocatePoolZero(NonPagedPool, ulBytes, USBD_POOL_TAG));
        if (!pBuffer)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        UCHAR ucSilence = pRecord->ulMode == ASIO_MODE_DSD ? ASIO_DSD_IDLE : 0;
        if (ucSilence)
            RtlFillMemory(reinterpret_cast<PUCHAR>(pBuffer) + ASIO_HEADER_BYTES, ulRing, ucSilence);
        AsioEndpointSlot slot = AsioSlot(i);
        slot.pBuffer = pBuffer;
        AsioSlotState s;
        RtlZeroMemory(&s, sizeof(s));
        s.AllocatedBytes = ulBytes;
        s.Silence = ucSilence;
        PVOID pUser = NULL;
        slot.pMdl = IoAllocateMdl(pBuffer, ulBytes, FALSE, TRUE, NULL);
        if (slot.pMdl)
        {
            MmBuildMdlForNonPagedPool(slot.pMdl);
            pUser = MmMapLockedPagesSpecifyCache(slot.pMdl, UserMode, MmCached, NULL, FALSE, HighPagePriority);
        }
        slot.pUserAddress = pUser;
        if (pUser)
        {
            ULONG ulDirection = pEngine->GetDirection() == STREAM_DIRECTION_CAPTURE ? 1 : 0;
            s.Direction = ulDirection;
            s.Channels = c;
            s.RingBytes = ulRing;
            s.FirstChannel = ulFirst[ulDirection];
            ulFirst[ulDirection] += c;
        }
        // Into the table whatever failed: the release frees what it holds.
        KIRQL irql;
        KeAcquireSpinLock(&m_AsioSpinLock, &irql);
        m_pAsioSlots[i] = slot;
        m_pAsioSlotState[i] = s;
        KeReleaseSpinLock(&m_AsioSpinLock, irql);
        if (!pUser)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
    }

    if (NT_SUCCESS(status))
    {
        // Activation: each entry turns on the first slot holding its channel.
        KIRQL irql;
        KeAcquireSpinLock(&m_AsioSpinLock, &irql);
        for (ULONG e = 0; e < ulEntries; ++e)
        {
            ULONG ulIsInput = pIn[3 + 2 * e] ? 1 : 0;
            ULONG ulChannel = pIn[4 + 2 * e];
            for (ULONG i = 0; i < ulEngines; ++i)
            {
                AsioSlotState &s = m_pAsioSlotState[i];
                if (m_pAsioSlots[i].pBuffer && s.Direction == ulIsInput && ulChannel >= s.FirstChannel &&
                    ulChannel - s.FirstChannel < s.Channels)
                {
                    s.Active = 1;
                    break;
                }
            }
        }
        KeReleaseSpinLock(&m_AsioSpinLock, irql);
        if (*pulOutputLength != 8 * ulEndpoints)
            status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status))
    {
        PULONG64 pAddresses = static_cast<PULONG64>(pOutput);
        ULONG n = 0;
        for (ULONG i = 0; i < ulEngines; ++i)
            if (AsioIsEndpoint(i, NULL))
                pAddresses[n++] = (ULONG64)(ULONG_PTR)AsioSlot(i).pUserAddress;
        // The signal endpoint: the last active capture slot, else the last active slot.
        KIRQL irql;
        KeAcquireSpinLock(&m_AsioSpinLock, &irql);
        LONG lSignal = -1;
        for (ULONG i = 0; i < ulEngines; ++i)
            if (m_pAsioSlotState[i].Active && m_pAsioSlotState[i].Direction == 1)
                lSignal = (LONG)i;
        if (lSignal < 0)
            for (ULONG i = 0; i < ulEngines; ++i)
                if (m_pAsioSlotState[i].Active)
                    lSignal = (LONG)i;
        if (lSignal >= 0)
            m_pAsioSlotState[lSignal].Signal = 1;
        for (ULONG i = 0; i < ulEngines; ++i)
            AsioPublish(i);
        KeReleaseSpinLock(&m_AsioSpinLock, irql);
        status = AsioRegisterEngines();
    }
    if (NT_SUCCESS(status))
    {
        // An owner whose earlier map failed holds mapped buffers now.
        pRecord->ulMapped = 1;
        m_ulAsioOwned = 1;
    }
    else
    {
        // Ownership stays with the caller; the owned flag does not.
        m_ulAsioOwned = 0;
        AsioReleaseSlots();
    }
    m_AsioMutex.Release();
    return status;
}

NTSTATUS CUsbAudioDevice::AsioRegisterEngines()
{
    PAGED_CODE();
    if (GetStreamEngineCount() == 0)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_INVALID_PARAMETER; // no active slot
    ULONG ulK = 0, ulU = 0, ulC = 0;
    NTSTATUS shape = AsioUrbShape(&ulK, &ulU, &ulC);
    if (!NT_SUCCESS(shape))
        return shape;
    ULONG ulInFlight = ulC > 2 ? ulC - 1 : ulC;
    for (ULONG i = 0; i < AsioSlotCount(); ++i)
    {
        if (!AsioSlot(i).pBuffer || !AsioStateOf(i).Active)
            continue;
        WAVEFORMATEXTENSIBLE format;
        status = AsioBuildStreamFormat(i, &format);
        IStreamEngineClients *pClients = NULL;
        if (NT_SUCCESS(status))
            status = AsioEngineClients(i, &pClients);
        if (NT_SUCCESS(status))
        {
            StreamClientRecord *pClient = NULL;
            status = pClients->RegisterClient(STREAM_CLIENT_KEY_ASIO, &format, ulU, ulInFlight,
                                              AsioStreamEngineCallback, this, &pClient);
            pClients->Release();
            if (NT_SUCCESS(status))
            {
                KIRQL irql;
                KeAcquireSpinLock(&m_AsioSpinLock, &irql);
                m_pAsioSlots[i].pClient = pClient;
                KeReleaseSpinLock(&m_AsioSpinLock, irql);
            }
        }
        if (!NT_SUCCESS(status))
        {
            AsioUnregisterEngines();
            return status;
        }
    }
    return status;
}

void CUsbAudioDevice::AsioUnregisterEngines()
{
    PAGED_CODE();
    for (ULONG i = 0; i < AsioSlotCount(); ++i)
    {
        StreamClientRecord *pClient = AsioSlot(i).pClient;
        if (!pClient)
            continue;
        IStreamEngineClients *pClients = NULL;
        if (NT_SUCCESS(AsioEngineClients(i, &pClients)))
        {
            pClients->UnregisterClient(pClient->Registration);
            pClients->Release();
        }
        KIRQL irql;
        KeAcquireSpinLock(&m_AsioSpinLock, &irql);
        m_pAsioSlots[i].pClient = NULL;
        KeReleaseSpinLock(&m_AsioSpinLock, irql);
    }
}

void CUsbAudioDevice::AsioSendVendorRequest(USHORT usValue)
{
    PAGED_CODE();
    if (!IsVendorStartProduct(m_usVendorId, m_usProductId))
        return;
    PURB pUrb = static_cast<PURB>(
        ExAllocatePoolZero(NonPagedPool, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_POOL_TAG));
    if (!pUrb)
        return;
    UsbBuildVendorRequest(pUrb, URB_FUNCTION_VENDOR_DEVICE, (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, 7, usValue, 0, NULL, NULL, 0, NULL);
    SubmitUrbSync(pUrb); // the device's answer changes nothing
    ExFreePoolWithTag(pUrb, USBD_POOL_TAG);
}

// Every active engine's clock reserved at the rate the start opens it at,
// before the start closes any stream it takes over: a start the clocks
// cannot take leaves every running stream as it was (STATUS_DEVICE_BUSY).
// The reservations are one switch: the streams the client takes over do not
// stand in the way of each other's reservations. A slot without a format or
// an engine fails here as its acquire would.
NTSTATUS CUsbAudioDevice::AsioReserveClocks()
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < AsioSlotCount() && NT_SUCCESS(status); ++i)
    {
        if (!AsioSlot(i).pClient || !AsioStateOf(i).Active)
            continue;
        WAVEFORMATEXTENSIBLE format;
        status = AsioBuildStreamFormat(i, &format);
        IStreamEngine *pEngine = NULL;
        if (NT_SUCCESS(status))
            status = GetStreamEngine(i, &pEngine);
        if (NT_SUCCESS(status) && !pEngine)
            status = STATUS_INVALID_PARAMETER;
        IStreamClockRate *pClock = NULL;
        if (!NT_SUCCESS(status) ||
            !NT_SUCCESS(pEngine->QueryInterface(IID_IStreamClockRate, reinterpret_cast<PVOID *>(&pClock))) || !pClock)
            continue; // a stream without a shared clock has nothing to reserve
        ClockRateHold *pReserve = AsioClockReserveOf(i);
        pReserve->Group = m_pAsioOwner;
        status = pClock->ReserveClockRate(pReserve, format.Format.nSamplesPerSec, STREAM_CLIENT_KEY_ASIO);
        pClock->Release();
    }
    if (!NT_SUCCESS(status))
        AsioReleaseClockReserves();
    return status;
}

void CUsbAudioDevice::AsioReleaseClockReserves()
{
    for (ULONG i = 0; i < AsioSlotCount(); ++i)
        ReleaseClockRate(AsioClockReserveOf(i));
}

NTSTATUS CUsbAudioDevice::AsioStartEngines()
{
    PAGED_CODE();
    NTSTATUS status = AsioReserveClocks();
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulFrame = 0;
    for (ULONG i = 0; i < AsioSlotCount() && NT_SUCCESS(status); ++i)
    {
        if (!AsioSlot(i).pClient || !AsioStateOf(i).Active)
            continue;
        WAVEFORMATEXTENSIBLE format;
        status = AsioBuildStreamFormat(i, &format);
        IStreamEngineClients *pClients = NULL;
        if (NT_SUCCESS(status))
            status = AsioEngineClients(i, &pClients);
        if (NT_SUCCESS(status))
        {
            ULONG ulMs = 0;
            status = pClients->AcquireClient(AsioSlot(i).pClient->Registration, &ulMs, &ulFrame);
            pClients->Release();
        }
    }
    // The engines hold the clocks themselves now, or go back to their
    // clients below.
    AsioReleaseClockReserves();
    if (!NT_SUCCESS(status))
    {
        AsioLeaveEngines();
        return status;
    }
    ULONG ulStartFrame = ulFrame + 5;
    // Capture first, then render; a failure ends its direction's loop only.
    const ULONG ulOrder[2] = {1, 0};
    for (ULONG d = 0; d < 2; ++d)
    {
        ULONG ulDirection = ulOrder[d];
        for (ULONG i = 0; i < AsioSlotCount(); ++i)
        {
            if (!AsioSlot(i).pClient || !AsioStateOf(i).Active || AsioStateOf(i).Direction != ulDirection)
                continue;
            IStreamEngineClients *pClients = NULL;
            NTSTATUS start = AsioEngineClients(i, &pClients);
            if (NT_SUCCESS(start))
            {
                ULONG ulMs = 0;
                start = pClients->StartClient(AsioSlot(i).pClient->Registration, ulStartFrame, &ulMs, NULL);
                pClients->Release();
            }
            if (!NT_SUCCESS(start))
                break;
        }
    }
    m_bAsioRunning = TRUE;
    AsioSendVendorRequest(1);
    return STATUS_SUCCESS;
}

// The client leaves every engine it acquired: first its stream stops on
// each, and each engine gives its hold on the clock back as it stops (an
// engine still running keeps the clock at the client's rate); then each
// engine is released and goes back to the client it was taken from, at that
// client's rate, once none of the client's streams runs any more. Answers
// the last status (STATUS_INVALID_PARAMETER when no slot qualified); an
// engine that cannot be had ends the walk.
NTSTATUS CUsbAudioDevice::AsioLeaveEngines()
{
    PAGED_CODE();
    NTSTATUS stop = STATUS_INVALID_PARAMETER;
    ULONG ulSlots = 0;
    for (; ulSlots < AsioSlotCount(); ++ulSlots)
    {
        if (!AsioSlot(ulSlots).pClient || !AsioStateOf(ulSlots).Active)
            continue;
        IStreamEngineClients *pClients = NULL;
        stop = AsioEngineClients(ulSlots, &pClients);
        if (!NT_SUCCESS(stop))
            break;
        PVOID pRegistration = AsioSlot(ulSlots).pClient->Registration;
        stop = pClients->StopClient(pRegistration, NULL);
        IStreamClockRate *pClock = NULL;
        if (NT_SUCCESS(pClients->QueryInterface(IID_IStreamClockRate, reinterpret_cast<PVOID *>(&pClock))) && pClock)
        {
            pClock->GiveBackClockRate(pRegistration);
            pClock->Release();
        }
        pClients->Release();
    }
    NTSTATUS release = STATUS_SUCCESS;
    for (ULONG i = 0; i < ulSlots; ++i)
    {
        if (!AsioSlot(i).pClient || !AsioStateOf(i).Active)
            continue;
        IStreamEngineClients *pClients = NULL;
        release = AsioEngineClients(i, &pClients);
        if (!NT_SUCCESS(release))
            break;
        release = pClients->ReleaseClient(AsioSlot(i).pClient->Registration);
        pClients->Release();
    }
    return NT_SUCCESS(stop) ? release : stop;
}

NTSTATUS CUsbAudioDevice::AsioStopEngines()
{
    PAGED_CODE();
    NTSTATUS status = AsioLeaveEngines();
    m_bAsioRunning = FALSE;
    AsioSendVendorRequest(0);
    return status;
}

// Positions, counters and the render pre-roll for a start; then the start
// event the signal endpoint's completions set.
void CUsbAudioDevice::AsioResetSharedBuffers(PKEVENT pStartEvent)
{
    ULONG ulK = 0, ulU = 0, ulC = 0;
    BOOLEAN bShape = NT_SUCCESS(AsioUrbShape(&ulK, &ulU, &ulC));
    ULONG b = 2;
    if (m_pAsioOwner && m_pAsioOwner->ulMode == ASIO_MODE_DSD)
        b = 8;
    else if (m_pAsioOwner)
    {
        ULONG ulValid = 0;
        if (!SampleTypeLayout(m_pAsioOwner->ulSampleType, &b, &ulValid))
            b = 2;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioSpinLock, &irql);
    m_ulAsioBytesPerSample = b;
    for (ULONG i = 0; i < m_ulAsioSlotCount; ++i)
    {
        if (!m_pAsioSlots[i].pBuffer)
            continue;
        AsioSlotState &s = m_pAsioSlotState[i];
        s.Completions = 0;
        s.Position = 0;
        s.StartPosition = 0;
        s.PrerollBytes = 0;
        if (s.Direction == 0 && bShape)
        {
            ULONG ulUrbBytes = ulU * s.Channels * ulK * b;
            ULONG ulUrbs;
            if (ulC <= 2)
            {
                s.Position = s.RingBytes > ulUrbBytes ? s.RingBytes - ulUrbBytes : 0;
                s.StartPosition = s.Position;
                ulUrbs = 2;
            }
            else
                ulUrbs = ulC - 1;
            s.PrerollBytes = ulUrbs * ulUrbBytes;
        }
        AsioPublish(i);
    }
    if (m_pAsioOwner)
        AsioSetStartEvent(m_pAsioOwner, pStartEvent);
    KeReleaseSpinLock(&m_AsioSpinLock, irql);
}

STDMETHODIMP CUsbAudioDevice::AsioStart(PFILE_OBJECT pFileObject, PULONG64 pullHandle)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    AsioClientRecord *pRecord = AsioFindClient(pFileObject);
    BOOLEAN bActive = FALSE;
    if (pRecord && pRecord->ulMapped)
        for (ULONG i = 0; i < AsioSlotCount(); ++i)
            if (AsioSlot(i).pClient && AsioStateOf(i).Active)
                bActive = TRUE;
    // Only the owner with mapped buffers starts, once until its stop.
    if (!pullHandle || !pRecord || m_pAsioOwner != pRecord || AsioStartEventOf(pRecord) || !bActive)
    {
        m_AsioMutex.Release();
        return STATUS_INVALID_PARAMETER;
    }
    PVOID pObject = NULL;
    NTSTATUS status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)*pullHandle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                UserMode, &pObject, NULL);
    if (NT_SUCCESS(status))
    {
        // The rings are set for the start before the engines' first URBs
        // take from them (the engines fill their first URBs as they start).
        AsioResetSharedBuffers(static_cast<PKEVENT>(pObject));
        status = AsioStartEngines();
    }
    m_AsioMutex.Release();
    return status;
}

// Every ring of an active slot gets its idle bytes.
void CUsbAudioDevice::AsioSilenceRings()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioSpinLock, &irql);
    for (ULONG i = 0; i < m_ulAsioSlotCount; ++i)
    {
        if (!m_pAsioSlots[i].pBuffer || !m_pAsioSlotState[i].Active)
            continue;
        RtlFillMemory(reinterpret_cast<PUCHAR>(m_pAsioSlots[i].pBuffer) + ASIO_HEADER_BYTES,
                      m_pAsioSlotState[i].RingBytes, m_pAsioSlotState[i].Silence);
    }
    KeReleaseSpinLock(&m_AsioSpinLock, irql);
}

// The stop of a client in D0 (or on the return to it). ASIO mutex held.
NTSTATUS CUsbAudioDevice::AsioStopLocked(AsioClientRecord *pRecord)
{
    PAGED_CODE();
    if (!pRecord || m_pAsioOwner != pRecord || !AsioStartEventOf(pRecord))
        return STATUS_INVALID_PARAMETER;
    // Out of the callbacks' reach first, then released.
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioSpinLock, &irql);
    PKEVENT pStart = AsioSetStartEvent(pRecord, NULL);
    KeReleaseSpinLock(&m_AsioSpinLock, irql);
    if (pStart)
    {
        KeClearEvent(pStart);
        ObDereferenceObject(pStart);
    }
    if (m_bAsioSuspended)
        m_bAsioSuspended = FALSE; // leaving D0 stopped the engines
    else
        AsioStopEngines();
    AsioSilenceRings();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::AsioStopForFile(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    NTSTATUS status = AsioStopLocked(AsioFindClient(pFileObject));
    m_AsioMutex.Release();
    return status;
}

STDMETHODIMP CUsbAudioDevice::AsioStop(PFILE_OBJECT pFileObject, PIRP pIrp)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    NTSTATUS status = GetPowerState() == PowerDeviceD0 || m_bAsioRemoving ? AsioStopForFile(pFileObject)
                                                                          : ParkAsioStop(pFileObject, pIrp);
    m_AsioMutex.Release();
    return status;
}

// Unmap of the owner: a running stream is stopped first, the registrations go,
// and only then the memory. ASIO mutex held.
NTSTATUS CUsbAudioDevice::AsioUnmapLocked(AsioClientRecord *pRecord)
{
    PAGED_CODE();
    if (!pRecord || m_pAsioOwner != pRecord)
        return STATUS_INVALID_PARAMETER;
    if (AsioStartEventOf(pRecord))
        AsioStopLocked(pRecord);
    else if (m_bAsioRunning)
        AsioStopEngines();
    m_bAsioSuspended = FALSE;
    AsioUnregisterEngines();
    AsioReleaseSlots();
    pRecord->ulMapped = 0;
    m_ulAsioOwned = 0;
    m_pAsioOwner = NULL;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUsbAudioDevice::AsioUnmapBuffers(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    m_AsioMutex.Acquire();
    NTSTATUS status = AsioUnmapLocked(AsioFindClient(pFileObject));
    m_AsioMutex.Release();
    return status;
}

// ---------------------------------------------------------------------------
// Engine events (DISPATCH_LEVEL or below)
// ---------------------------------------------------------------------------
void CUsbAudioDevice::AsioOnStreamEngineEvent(StreamEngineEvent *pEvent)
{
    if (!pEvent->Client)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioSpinLock, &irql);
    for (ULONG i = 0; i < m_ulAsioSlotCount; ++i)
    {
        if (m_pAsioSlots[i].pClient != pEvent->Client)
            continue;
        if (pEvent->Client->Active && m_pAsioSlots[i].pBuffer)
        {
            switch (pEvent->Code)
            {
            case STREAM_EVENT_POSITION:
                AsioOnPositionEvent(i);
                break;
            case STREAM_EVENT_RENDER_DATA:
                AsioCopyRenderData(i, pEvent->Data.Buffer, pEvent->Data.Length);
                break;
            case STREAM_EVENT_CAPTURE_DATA:
                AsioCopyCaptureData(i, pEvent->Data.Buffer, pEvent->Data.Length);
                break;
            default:
                break;
            }
        }
        break;
    }
    KeReleaseSpinLock(&m_AsioSpinLock, irql);
}

void CUsbAudioDevice::AsioCopyRenderData(ULONG ulSlot, PVOID pBuffer, ULONG ulLength)
{
    AsioSlotState &s = m_pAsioSlotState[ulSlot];
    if (!pBuffer || ulLength >= s.RingBytes)
        return; // the URB keeps the silence the engine put in it
    PUCHAR pRing = reinterpret_cast<PUCHAR>(m_pAsioSlots[ulSlot].pBuffer) + ASIO_HEADER_BYTES;
    ULONG ulFirst = s.RingBytes - s.Position;
    if (ulFirst > ulLength)
        ulFirst = ulLength;
    RtlCopyMemory(pBuffer, pRing + s.Position, ulFirst);
    if (ulLength > ulFirst)
        RtlCopyMemory(static_cast<PUCHAR>(pBuffer) + ulFirst, pRing, ulLength - ulFirst);
    s.Position = (s.Position + ulLength) % s.RingBytes;
    m_pAsioSlots[ulSlot].pBuffer->Position = s.Position;
}

void CUsbAudioDevice::AsioCopyCaptureData(ULONG ulSlot, PVOID pBuffer, ULONG ulLength)
{
    AsioSlotState &s = m_pAsioSlotState[ulSlot];
    if (!pBuffer || ulLength >= s.RingBytes)
        return;
    PUCHAR pRing = reinterpret_cast<PUCHAR>(m_pAsioSlots[ulSlot].pBuffer) + ASIO_HEADER_BYTES;
    ULONG ulFirst = s.RingBytes - s.Position;
    if (ulFirst > ulLength)
        ulFirst = ulLength;
    RtlCopyMemory(pRing + s.Position, pBuffer, ulFirst);
    if (ulLength > ulFirst)
        RtlCopyMemory(pRing, static_cast<PUCHAR>(pBuffer) + ulFirst, ulLength - ulFirst);
    s.Position = (s.Position + ulLength) % s.RingBytes;
    m_pAsioSlots[ulSlot].pBuffer->Position = s.Position;
}

void CUsbAudioDevice::AsioOnPositionEvent(ULONG ulSlot)
{
    AsioSlotState &s = m_pAsioSlotState[ulSlot];
    ++s.Completions;
    m_pAsioSlots[ulSlot].pBuffer->Completions = s.Completions;
    if (s.Signal && m_pAsioSignalEvent)
        KeSetEvent(m_pAsioSignalEvent, ASIO_EVENT_INCREMENT, FALSE);
}
