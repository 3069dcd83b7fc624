// The wave stream: the port class's stream and DMA channel of a wave pin,
// and the engine's wave client.
#include "stream/Wave.h"

namespace
{
// Whether two formats carry the same sample data: the bytes of one can be
// taken as the other's.
BOOLEAN SameSampleData(const WAVEFORMATEXTENSIBLE &a, const WAVEFORMATEXTENSIBLE &b)
{
    ULONG ulValidA =
        a.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? a.Samples.wValidBitsPerSample : a.Format.wBitsPerSample;
    ULONG ulValidB =
        b.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? b.Samples.wValidBitsPerSample : b.Format.wBitsPerSample;
    return a.Format.nChannels == b.Format.nChannels && a.Format.nSamplesPerSec == b.Format.nSamplesPerSec &&
           a.Format.nBlockAlign == b.Format.nBlockAlign && a.Format.wBitsPerSample == b.Format.wBitsPerSample &&
           ulValidA == ulValidB && FormatKind(&a) == FormatKind(&b);
}

// The bytes of a validated format that make it up: the header and cbSize more.
ULONG FormatBytes(const WAVEFORMATEXTENSIBLE *pFormat)
{
    ULONG ulBytes = sizeof(WAVEFORMATEX) + pFormat->Format.cbSize;
    return ulBytes > sizeof(WAVEFORMATEXTENSIBLE) ? (ULONG)sizeof(WAVEFORMATEXTENSIBLE) : ulBytes;
}

class _Lock_holder_ CSpinLockHold
{
  public:
    explicit CSpinLockHold(PKSPIN_LOCK pLock) _Acquires_lock_(*pLock) : m_pLock(pLock)
    {
        KeAcquireSpinLock(m_pLock, &m_OldIrql);
    }
    _Releases_held_lock_ ~CSpinLockHold()
    {
        KeReleaseSpinLock(m_pLock, m_OldIrql);
    }

  private:
    PKSPIN_LOCK m_pLock;
    KIRQL m_OldIrql;
};
} // namespace

CWaveStream::CWaveStream(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter)
{
    // The pool block comes zeroed; the lock is usable from here on.
    KeInitializeSpinLock(&m_SpinLock);
    m_State = KSSTATE_STOP;
}

CWaveStream::~CWaveStream()
{
    PAGED_CODE();
    // Down one state at a time; a failing step is passed over.
    if (m_pStreamEngine)
    {
        if (m_State == KSSTATE_RUN)
            SetState(KSSTATE_PAUSE);
        if (m_State == KSSTATE_PAUSE)
            SetState(KSSTATE_ACQUIRE);
        if (m_State == KSSTATE_ACQUIRE)
            SetState(KSSTATE_STOP);
    }
    FreeBuffer();
    if (m_pServiceGroup)
    {
        m_pServiceGroup->Release();
        m_pServiceGroup = NULL;
    }
    if (m_pStreamEngine)
    {
        m_pStreamEngine->Release();
        m_pStreamEngine = NULL;
    }
    if (m_pSrc)
    {
        m_pSrc->FreeStages();
        delete m_pSrc;
        m_pSrc = NULL;
    }
    if (m_bOpen && m_pMiniport)
    {
        // The reference goes last: the miniport may go as soon as it is dropped.
        m_pMiniport->SetStreamOpen(FALSE);
        m_bOpen = FALSE;
        m_pMiniport->ReleaseStreamReference();
    }
    m_pMiniport = NULL;
}

STDMETHODIMP CWaveStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *ppObject)
{
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclicStream))
        *ppObject = static_cast<IMiniportWaveCyclicStream *>(this);
    else if (IsEqualGUID(InterfaceId, IID_IDmaChannel))
        *ppObject = static_cast<IDmaChannel *>(this);
    else if (IsEqualGUID(InterfaceId, IID_IDrmAudioStream))
        *ppObject = static_cast<IDrmAudioStream *>(this);
    else
    {
        *ppObject = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown *>(*ppObject)->AddRef();
    return STATUS_SUCCESS;
}

ULONG CWaveStream::RingBytes(const WAVEFORMATEX *pFormat)
{
    ULONG ulBytes = pFormat->nAvgBytesPerSec / 20;
    if (pFormat->nBlockAlign)
        ulBytes -= ulBytes % pFormat->nBlockAlign; // whole frames only
    return ulBytes;
}

NTSTATUS CWaveStream::Init(CWaveMiniport *pMiniport, ULONG ulPin, BOOLEAN bCapture, PKSDATAFORMAT pDataFormat,
                           IStreamEngine *pStreamEngine, PSERVICEGROUP *ppServiceGroup)
{
    PAGED_CODE();
    if (!pMiniport || !pStreamEngine || !ppServiceGroup)
        return STATUS_INSUFFICIENT_RESOURCES;
    *ppServiceGroup = NULL;
    m_pMiniport = pMiniport;
    pStreamEngine->AddRef();
    m_pStreamEngine = pStreamEngine;

    NTSTATUS status = PcNewServiceGroup(&m_pServiceGroup, NULL);
    if (NT_SUCCESS(status) && !m_pServiceGroup)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
    {
        m_pSrc = new (NonPagedPool, WAVE_BUFFER_POOL_TAG) CDspInterleaveSrc();
        if (!m_pSrc || !m_pSrc->BuildStages())
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
    {
        m_ulPin = ulPin;
        m_State = KSSTATE_STOP;
        m_bCapture = bCapture;
        m_ulNotificationInterval = 10;
        m_ulMsPerUrb = 5;
        m_ulUrbCount = 0;
        PWAVEFORMATEXTENSIBLE pWave = NULL;
        status = pMiniport->ValidateFormat(pDataFormat, &pWave);
        if (NT_SUCCESS(status))
        {
            RtlZeroMemory(&m_Format, sizeof(m_Format));
            RtlCopyMemory(&m_Format, pWave, FormatBytes(pWave));
        }
    }
    if (NT_SUCCESS(status))
        status = AllocateBuffer(RingBytes(&m_Format.Format), NULL);
    if (NT_SUCCESS(status))
    {
        m_ulCopyOffset = 0;
        m_pServiceGroup->AddRef();
        *ppServiceGroup = m_pServiceGroup;
        pMiniport->AddStreamReference();
        m_bOpen = TRUE;
        pMiniport->SetStreamOpen(TRUE);
        RtlCopyMemory(&m_EngineFormat, &m_Format, sizeof(m_EngineFormat));
        return STATUS_SUCCESS;
    }
    // Whatever was released is cleared, so that the destructor that follows
    // touches none of it.
    FreeBuffer();
    if (m_pServiceGroup)
    {
        m_pServiceGroup->Release();
        m_pServiceGroup = NULL;
    }
    m_pStreamEngine->Release();
    m_pStreamEngine = NULL;
    m_pMiniport = NULL;
    return status;
}

// ---------------------------------------------------------------------------
// IMiniportWaveCyclicStream
// ---------------------------------------------------------------------------
STDMETHODIMP CWaveStream::SetFormat(PKSDATAFORMAT pDataFormat)
{
    PAGED_CODE();
    // The state and the format change only on the port's state and format
    // requests, which come one at a time: this path reads them unlocked.
    _Benign_race_begin_
    if (m_State == KSSTATE_RUN)
        return STATUS_UNSUCCESSFUL;
    _Benign_race_end_
    if (!m_pMiniport)
        return STATUS_UNSUCCESSFUL;
    PWAVEFORMATEXTENSIBLE pWave = NULL;
    NTSTATUS status = m_pMiniport->ValidateFormat(pDataFormat, &pWave);
    if (!NT_SUCCESS(status))
        return status;
    WAVEFORMATEXTENSIBLE format;
    RtlZeroMemory(&format, sizeof(format));
    RtlCopyMemory(&format, pWave, FormatBytes(pWave));
    // Every validated format is kept (a change of subformat alone matters
    // as much as one of rate); the ring follows the byte rate.
    _Benign_race_begin_
    BOOLEAN bNewRing = format.Format.nAvgBytesPerSec != m_Format.Format.nAvgBytesPerSec ||
                       format.Format.nBlockAlign != m_Format.Format.nBlockAlign;
    _Benign_race_end_
    if (bNewRing)
        status = AllocateBuffer(RingBytes(&format.Format), NULL);
    CSpinLockHold hold(&m_SpinLock);
    if (NT_SUCCESS(status))
        RtlCopyMemory(&m_Format, &format, sizeof(m_Format));
    m_ulCopyOffset = 0;
    m_ulPartialBytes = 0;
    m_bResumable = FALSE;
    return status;
}

STDMETHODIMP_(ULONG) CWaveStream::SetNotificationFreq(ULONG, PULONG pulFramingSize)
{
    CSpinLockHold hold(&m_SpinLock);
    if (pulFramingSize)
        *pulFramingSize = (m_Format.Format.nSamplesPerSec * 10 / 1000) * (m_Format.Format.wBitsPerSample / 8) *
                          m_Format.Format.nChannels;
    return m_ulNotificationInterval;
}

void CWaveStream::ResetPositions()
{
    m_ulPosition = 0;
    m_ulSavedPosition = 0;
    m_ulLastDelta = 0;
    RtlZeroMemory(m_aUrbBytes, sizeof(m_aUrbBytes));
    m_ulUrbBytesRead = 0;
    m_ulUrbBytesWrite = 0;
    m_ulPartialBytes = 0;
}

// RUN to PAUSE: the client steps of RUN undone in reverse order.
NTSTATUS CWaveStream::LeaveRun(IStreamEngineClients *pClients)
{
    pClients->StopClient(m_hClient, NULL);
    pClients->ReleaseClient(m_hClient);
    return Unregister(pClients);
}

// The record is let go before the engine frees it: an event that is still
// on its way finds no record of this stream.
NTSTATUS CWaveStream::Unregister(IStreamEngineClients *pClients)
{
    PVOID hClient = m_hClient;
    {
        CSpinLockHold hold(&m_SpinLock);
        m_pClientRecord = NULL;
        m_hClient = NULL;
    }
    return pClients->UnregisterClient(hClient);
}

STDMETHODIMP CWaveStream::SetState(KSSTATE NewState)
{
    PAGED_CODE();
    // The state and the format change only on this path (see SetFormat).
    _Benign_race_begin_
    if (NewState == m_State)
        return STATUS_SUCCESS;
    _Benign_race_end_
    if (NewState != KSSTATE_STOP && NewState != KSSTATE_ACQUIRE && NewState != KSSTATE_PAUSE && NewState != KSSTATE_RUN)
        return STATUS_INVALID_PARAMETER; // not a state: nothing changes
    if (!m_pStreamEngine)
        return STATUS_UNSUCCESSFUL;
    IStreamEngineClients *pClients = NULL;
    NTSTATUS status = m_pStreamEngine->QueryInterface(IID_IStreamEngineClients, reinterpret_cast<PVOID *>(&pClients));
    if (!NT_SUCCESS(status))
        return status;
    if (!pClients)
        return STATUS_UNSUCCESSFUL;
    switch (NewState)
    {
    case KSSTATE_STOP:
    case KSSTATE_ACQUIRE: {
        CSpinLockHold hold(&m_SpinLock);
        ResetPositions();
        m_ulCopyOffset = 0;
        m_bResumable = FALSE;
        break;
    }
    case KSSTATE_PAUSE: {
        // The position where RUN ends is kept before the client steps are
        // undone: the engine may report a restart on the way out.
        ULONG ulPosition;
        BOOLEAN bLeftRun;
        {
            CSpinLockHold hold(&m_SpinLock);
            ulPosition = m_ulPosition;
            bLeftRun = m_State == KSSTATE_RUN && m_pClientRecord;
        }
        if (bLeftRun)
            status = LeaveRun(pClients);
        CSpinLockHold hold(&m_SpinLock);
        m_ulSavedPosition = ulPosition;
        if (bLeftRun && !m_bCapture)
            m_bResumable = TRUE;
        break;
    }
    case KSSTATE_RUN: {
        WAVEFORMATEXTENSIBLE format;
        {
            CSpinLockHold hold(&m_SpinLock);
            if (!m_pBuffer)
            {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            m_ulStreamBytesPerMs = m_Format.Format.nAvgBytesPerSec / 1000;
            m_ulStreamBytesPerMsFrac = m_Format.Format.nAvgBytesPerSec % 1000;
            format = m_Format;
        }
        StreamClientRecord *pRecord = NULL;
        status =
            pClients->RegisterClient(STREAM_CLIENT_KEY_WAVE, &format, 5, 3, WaveStreamEngineCallback, this, &pRecord);
        if (NT_SUCCESS(status) && !pRecord)
            status = STATUS_UNSUCCESSFUL; // a registration without a record cannot be used or undone
        if (!NT_SUCCESS(status))
            break;
        {
            CSpinLockHold hold(&m_SpinLock);
            m_hClient = pRecord->Registration;
            m_pClientRecord = pRecord;
        }
        ULONG ulFrame = 0;
        ULONG ulMsPerUrb = 0;
        status = pClients->AcquireClient(m_hClient, &ulMsPerUrb, &ulFrame);
        if (!NT_SUCCESS(status))
        {
            Unregister(pClients);
            break;
        }
        {
            CSpinLockHold hold(&m_SpinLock);
            m_ulMsPerUrb = ulMsPerUrb;
        }
        status = pClients->StartClient(m_hClient, ulFrame + 2, &ulMsPerUrb, NULL);
        if (!NT_SUCCESS(status))
        {
            pClients->ReleaseClient(m_hClient);
            Unregister(pClients);
            break;
        }
        LONGLONG llNow = Now();
        CSpinLockHold hold(&m_SpinLock);
        m_llTimestamp = llNow;
        break;
    }
    default:
        break;
    }
    pClients->Release();
    if (NT_SUCCESS(status))
    {
        // GetPosition reads the state at dispatch level.
        CSpinLockHold hold(&m_SpinLock);
        m_State = NewState;
    }
    return status;
}

LONGLONG CWaveStream::CounterToTicks(LONGLONG llCounter, LONGLONG llFrequency)
{
    if (llFrequency <= 0)
        return 0;
    return (llCounter / llFrequency) * 100000 + (llCounter % llFrequency) * 100000 / llFrequency;
}

ULONGLONG CWaveStream::TicksToBytes(LONGLONG llTicks, ULONG ulBytesPerSec)
{
    if (llTicks <= 0)
        return 0;
    // Beyond an hour the answer is capped by every caller anyway.
    const LONGLONG llHour = 3600LL * 100000;
    if (llTicks > llHour)
        llTicks = llHour;
    return (ULONGLONG)llTicks * ulBytesPerSec / 100000;
}

LONGLONG CWaveStream::Now()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    return CounterToTicks(counter.QuadPart, frequency.QuadPart);
}

STDMETHODIMP CWaveStream::GetPosition(PULONG pulPosition)
{
    if (!pulPosition)
        return STATUS_INVALID_PARAMETER;
    LONGLONG llNow = Now();
    CSpinLockHold hold(&m_SpinLock);
    if (m_State != KSSTATE_RUN || !m_ulAllocatedSize)
    {
        *pulPosition = m_ulSavedPosition;
        return STATUS_SUCCESS;
    }
    ULONGLONG ullElapsed = TicksToBytes(llNow - m_llTimestamp, m_Format.Format.nAvgBytesPerSec);
    ULONG ulE = ullElapsed > m_ulLastDelta ? m_ulLastDelta : (ULONG)ullElapsed;
    ULONGLONG ullRing = m_ulAllocatedSize;
    ULONG ulPosition;
    if (!m_bCapture)
        ulPosition = (ULONG)((ullRing + m_ulPosition + ulE) % ullRing);
    else
    {
        ULONG ulBlock = m_Format.Format.nBlockAlign ? m_Format.Format.nBlockAlign : 1;
        ULONGLONG ullBack = (ULONGLONG)ulBlock * ((m_ulLastDelta - ulE) / ulBlock) % ullRing;
        ulPosition = (ULONG)((ullRing + m_ulPosition - ullBack) % ullRing);
    }
    m_ulSavedPosition = ulPosition;
    *pulPosition = ulPosition;
    return STATUS_SUCCESS;
}

STDMETHODIMP CWaveStream::NormalizePhysicalPosition(PLONGLONG pllPosition)
{
    if (!pllPosition)
        return STATUS_INVALID_PARAMETER;
    CSpinLockHold hold(&m_SpinLock);
    LONGLONG llFrame = (LONGLONG)(m_Format.Format.wBitsPerSample / 8) * m_Format.Format.nChannels;
    if (llFrame == 0 || m_Format.Format.nSamplesPerSec == 0)
        return STATUS_UNSUCCESSFUL;
    *pllPosition = 10000000 / llFrame * *pllPosition / m_Format.Format.nSamplesPerSec;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CWaveStream::Silence(PVOID pBuffer, ULONG ulByteCount)
{
    CSpinLockHold hold(&m_SpinLock);
    PUCHAR p = static_cast<PUCHAR>(pBuffer);
    if (!m_pBuffer || p < m_pBuffer || p > m_pBuffer + m_ulAllocatedSize ||
        ulByteCount > (ULONG)(m_pBuffer + m_ulAllocatedSize - p))
        return;
    RtlFillMemory(p, ulByteCount, m_Format.Format.wBitsPerSample == 8 ? 0x80 : 0);
}

// ---------------------------------------------------------------------------
// IDmaChannel
// ---------------------------------------------------------------------------
STDMETHODIMP CWaveStream::AllocateBuffer(ULONG ulBufferSize, PPHYSICAL_ADDRESS)
{
    PUCHAR pNew =
        ulBufferSize
            ? static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, ulBufferSize, WAVE_BUFFER_POOL_TAG))
            : NULL;
    if (!pNew)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(pNew, ulBufferSize);
    PUCHAR pOld;
    {
        CSpinLockHold hold(&m_SpinLock);
        pOld = m_pBuffer;
        m_pBuffer = pNew;
        m_ulAllocatedSize = ulBufferSize;
        m_ulBufferSize = ulBufferSize;
        m_ulPosition = 0;
        m_ulSavedPosition = 0;
        m_ulLastDelta = 0;
        m_ulCopyOffset = 0;
    }
    if (pOld)
        ExFreePoolWithTag(pOld, WAVE_BUFFER_POOL_TAG);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CWaveStream::FreeBuffer()
{
    PUCHAR pOld;
    {
        CSpinLockHold hold(&m_SpinLock);
        pOld = m_pBuffer;
        m_pBuffer = NULL;
        m_ulAllocatedSize = 0;
        m_ulPosition = 0;
        m_ulCopyOffset = 0;
    }
    if (pOld)
        ExFreePoolWithTag(pOld, WAVE_BUFFER_POOL_TAG);
}

STDMETHODIMP_(ULONG) CWaveStream::TransferCount()
{
    CSpinLockHold hold(&m_SpinLock);
    return m_ulAllocatedSize;
}

STDMETHODIMP_(ULONG) CWaveStream::MaximumBufferSize()
{
    return WAVE_MAX_BUFFER_SIZE;
}

STDMETHODIMP_(ULONG) CWaveStream::AllocatedBufferSize()
{
    CSpinLockHold hold(&m_SpinLock);
    return m_ulAllocatedSize;
}

STDMETHODIMP_(ULONG) CWaveStream::BufferSize()
{
    CSpinLockHold hold(&m_SpinLock);
    return m_ulBufferSize ? m_ulBufferSize : m_ulAllocatedSize;
}

STDMETHODIMP_(void) CWaveStream::SetBufferSize(ULONG ulBufferSize)
{
    CSpinLockHold hold(&m_SpinLock);
    if (ulBufferSize < m_ulAllocatedSize)
        m_ulBufferSize = ulBufferSize;
}

STDMETHODIMP_(PVOID) CWaveStream::SystemAddress()
{
    CSpinLockHold hold(&m_SpinLock);
    return m_pBuffer;
}

STDMETHODIMP_(PHYSICAL_ADDRESS) CWaveStream::PhysicalAddress(PPHYSICAL_ADDRESS pAddress)
{
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0;
    if (pAddress)
        *pAddress = address;
    return address;
}

STDMETHODIMP_(PADAPTER_OBJECT) CWaveStream::GetAdapterObject()
{
    return NULL;
}

STDMETHODIMP_(void) CWaveStream::CopyTo(PVOID pDestination, PVOID pSource, ULONG ulByteCount)
{
    CSpinLockHold hold(&m_SpinLock);
    PUCHAR p = static_cast<PUCHAR>(pDestination);
    ULONG ulSize = m_ulBufferSize ? m_ulBufferSize : m_ulAllocatedSize;
    if (!m_pBuffer || !pSource || p < m_pBuffer || p > m_pBuffer + ulSize ||
        ulByteCount > (ULONG)(m_pBuffer + ulSize - p))
        return;
    RtlCopyMemory(p, pSource, ulByteCount);
}

STDMETHODIMP_(void) CWaveStream::CopyFrom(PVOID pDestination, PVOID pSource, ULONG ulByteCount)
{
    CSpinLockHold hold(&m_SpinLock);
    PUCHAR p = static_cast<PUCHAR>(pSource);
    ULONG ulSize = m_ulBufferSize ? m_ulBufferSize : m_ulAllocatedSize;
    if (!m_pBuffer || !pDestination || p < m_pBuffer || p > m_pBuffer + ulSize ||
        ulByteCount > (ULONG)(m_pBuffer + ulSize - p))
        return;
    RtlCopyMemory(pDestination, p, ulByteCount);
}

STDMETHODIMP CWaveStream::SetContentId(ULONG ulContentId, PCDRMRIGHTS)
{
    if (!m_pStreamEngine)
        return STATUS_UNSUCCESSFUL;
    IStreamEngineDrm *pDrm = NULL;
    NTSTATUS status = m_pStreamEngine->QueryInterface(IID_IStreamEngineDrm, reinterpret_cast<PVOID *>(&pDrm));
    if (!NT_SUCCESS(status))
        return status;
    if (!pDrm)
        return STATUS_UNSUCCESSFUL;
    status = pDrm->SetContentId(ulContentId);
    pDrm->Release();
    return status;
}

// ---------------------------------------------------------------------------
// Engine events (DISPATCH_LEVEL)
// ---------------------------------------------------------------------------
void CWaveStream::WaveStreamEngineCallback(PVOID pContext, PVOID pArgument1, PVOID)
{
    if (pContext && pArgument1)
        static_cast<CWaveStream *>(pContext)->OnStreamEngineEvent(static_cast<const StreamEngineEvent *>(pArgument1));
}

void CWaveStream::OnStreamEngineEvent(const StreamEngineEvent *pEvent)
{
    StreamClientRecord *pClient = pEvent->Client;
    BOOLEAN bNotify = FALSE;
    {
        CSpinLockHold hold(&m_SpinLock);
        if (!m_pClientRecord || !pClient)
            return;
        BOOLEAN bActive = m_pClientRecord->Active;
        switch (pEvent->Code)
        {
        case STREAM_EVENT_POSITION:
            if (bActive)
            {
                OnPositionEvent(pEvent->Position.Bytes, &pClient->Format);
                bNotify = TRUE;
            }
            break;
        case STREAM_EVENT_FORMAT_CHANGE: {
            ULONG ulMsPerUrb = pEvent->FormatChange.MsPerUrb;
            BOOLEAN bSameFormat = RtlEqualMemory(&pClient->Format, &m_EngineFormat, sizeof(m_EngineFormat));
            if (!bSameFormat)
            {
                RtlCopyMemory(&m_EngineFormat, &pClient->Format, sizeof(m_EngineFormat));
                ulMsPerUrb |= STREAM_EVENT_REOPENED;
            }
            ULONG ulMs = ulMsPerUrb & ~STREAM_EVENT_REOPENED;
            BOOLEAN bResume = m_bResumable && bSameFormat;
            m_bResumable = FALSE;
            if (ulMsPerUrb & STREAM_EVENT_REOPENED)
            {
                m_pSrc->Reset();
                m_bSrcReady = m_pSrc->SetFormat(&m_EngineFormat, &m_Format);
                ULONG ulCopyOffset = m_ulCopyOffset;
                ResetPositions();
                if (m_bCapture || !m_ulAllocatedSize)
                    m_ulCopyOffset = 0;
                else
                {
                    ULONGLONG ullLead = (ULONGLONG)(m_Format.Format.nSamplesPerSec / 1000) *
                                        m_Format.Format.nBlockAlign * ulMs * pEvent->FormatChange.UrbsInFlight;
                    ULONG ulLead = (ULONG)(ullLead % m_ulAllocatedSize);
                    if (bResume && ulCopyOffset < m_ulAllocatedSize)
                    {
                        // Back from PAUSE: the device took the ring up to the
                        // copy offset before the stream stopped, so it goes on
                        // from there, and the position counts on from the
                        // bytes it took, the URBs now in flight included.
                        m_ulCopyOffset = ulCopyOffset;
                        m_ulPosition = (ulCopyOffset + ulLead) % m_ulAllocatedSize;
                        m_ulSavedPosition = m_ulPosition;
                    }
                    else
                    {
                        // The URBs in flight take the ring's last part first.
                        m_ulCopyOffset = (m_ulAllocatedSize - ulLead) % m_ulAllocatedSize;
                    }
                }
            }
            UpdateRateBookkeeping(ulMs, pEvent->FormatChange.UrbsInFlight, &pClient->Format);
            break;
        }
        case STREAM_EVENT_RENDER_DATA:
            if (bActive && !m_bCapture)
                OnRenderData(static_cast<PUCHAR>(pEvent->Data.Buffer), pEvent->Data.Length, pClient == m_pClientRecord,
                             &pClient->Format);
            break;
        case STREAM_EVENT_CAPTURE_DATA:
            if (bActive && m_bCapture)
                OnCaptureData(static_cast<const UCHAR *>(pEvent->Data.Buffer), pEvent->Data.Length, &pClient->Format);
            break;
        default:
            break;
        }
    }
    // The port is told once the stream's lock is free: its service may read
    // the position at once.
    if (bNotify && m_pMiniport && m_pMiniport->GetPort() && m_pServiceGroup)
        m_pMiniport->GetPort()->Notify(m_pServiceGroup);
}

void CWaveStream::UpdateRateBookkeeping(ULONG ulMsPerUrb, ULONG ulUrbs, const WAVEFORMATEXTENSIBLE *pDeviceFormat)
{
    m_ulStreamBytesPerMs = m_Format.Format.nAvgBytesPerSec / 1000;
    m_ulStreamBytesPerMsFrac = m_Format.Format.nAvgBytesPerSec % 1000;
    // Compared with the device rate the bookkeeping was made for.
    if (pDeviceFormat->Format.nAvgBytesPerSec != m_ulDeviceRate)
    {
        m_ulDeviceRate = pDeviceFormat->Format.nAvgBytesPerSec;
        m_ulDeviceBytesPerMs = m_ulDeviceRate / 1000;
        m_ulDeviceBytesPerMsFrac = m_ulDeviceRate % 1000;
        m_lDeviceCarry = 0;
        m_lDeviceFracCarry = 0;
    }
    m_ulMsPerUrb = ulMsPerUrb;
    m_ulUrbCount = ulUrbs;
}

// Device bytes into stream bytes, whole milliseconds at a time; the device
// bytes and thousandths of a byte not yet converted are carried.
ULONG CWaveStream::ConvertDeviceBytes(ULONG ulBytes)
{
    if (m_ulDeviceBytesPerMs == 0)
        return 0;
    LONGLONG llTotal = (LONGLONG)ulBytes + m_lDeviceCarry;
    LONGLONG g = llTotal / (LONGLONG)m_ulDeviceBytesPerMs;
    LONGLONG h = (LONGLONG)m_ulDeviceBytesPerMsFrac * g + m_lDeviceFracCarry;
    m_lDeviceCarry = (LONG)(llTotal - (LONGLONG)m_ulDeviceBytesPerMs * g - h / 1000);
    m_lDeviceFracCarry = (LONG)(h % 1000);
    return (ULONG)(g * m_ulStreamBytesPerMs + g * m_ulStreamBytesPerMsFrac / 1000);
}

void CWaveStream::OnRenderData(PUCHAR pBuffer, ULONG ulLength, BOOLEAN bCopy, const WAVEFORMATEXTENSIBLE *pDeviceFormat)
{
    ULONG ulAdvance;
    if (pDeviceFormat->Format.nAvgBytesPerSec == m_Format.Format.nAvgBytesPerSec)
    {
        if (!m_pBuffer || ulLength >= m_ulAllocatedSize)
            return; // longer than the ring: the URB keeps its zeroes
        if (bCopy && pBuffer)
        {
            ULONG ulFirst = m_ulAllocatedSize - m_ulCopyOffset;
            if (ulFirst > ulLength)
                ulFirst = ulLength;
            RtlCopyMemory(pBuffer, m_pBuffer + m_ulCopyOffset, ulFirst);
            if (ulLength > ulFirst)
                RtlCopyMemory(pBuffer + ulFirst, m_pBuffer, ulLength - ulFirst);
        }
        m_ulCopyOffset = (m_ulCopyOffset + ulLength) % m_ulAllocatedSize;
        ulAdvance = ulLength;
    }
    else
        ulAdvance = ConvertDeviceBytes(ulLength);
    if (m_ulUrbBytesRead == m_ulUrbBytesWrite)
        m_ulLastDelta = ulAdvance;
    m_aUrbBytes[m_ulUrbBytesWrite] = ulAdvance;
    m_ulUrbBytesWrite = (m_ulUrbBytesWrite + 1) % WAVE_URB_HISTORY;
}

// Bytes of the stream format into the ring at the copy offset, wrapping; a
// NULL source writes silence.
void CWaveStream::WriteCapture(const UCHAR *pSource, ULONG ulBytes, BOOLEAN bSilence)
{
    UCHAR ucSilence = m_Format.Format.wBitsPerSample == 8 ? 0x80 : 0;
    while (ulBytes && m_ulAllocatedSize)
    {
        ULONG ulPiece = m_ulAllocatedSize - m_ulCopyOffset;
        if (ulPiece > ulBytes)
            ulPiece = ulBytes;
        if (bSilence)
            RtlFillMemory(m_pBuffer + m_ulCopyOffset, ulPiece, ucSilence);
        else
        {
            RtlCopyMemory(m_pBuffer + m_ulCopyOffset, pSource, ulPiece);
            pSource += ulPiece;
        }
        ulBytes -= ulPiece;
        m_ulCopyOffset += ulPiece;
        if (m_ulCopyOffset >= m_ulAllocatedSize)
            m_ulCopyOffset = 0;
    }
}

void CWaveStream::OnCaptureData(const UCHAR *pBuffer, ULONG ulLength, const WAVEFORMATEXTENSIBLE *pDeviceFormat)
{
    ULONG ulBlock = pDeviceFormat->Format.nBlockAlign;
    ULONG ulStreamBlock = m_Format.Format.nBlockAlign;
    if (!m_pBuffer || !pBuffer || !ulBlock || !ulStreamBlock || ulBlock > sizeof(m_aPartialFrame))
        return;
    BOOLEAN bCopy = SameSampleData(*pDeviceFormat, m_Format);
    // A frame handed over in part is completed from this event's bytes.
    const UCHAR *pFrames[2] = {NULL, NULL};
    ULONG ulFrameCounts[2] = {0, 0};
    if (m_ulPartialBytes)
    {
        ULONG ulNeed = ulBlock - m_ulPartialBytes;
        ULONG ulTake = ulNeed < ulLength ? ulNeed : ulLength;
        RtlCopyMemory(m_aPartialFrame + m_ulPartialBytes, pBuffer, ulTake);
        m_ulPartialBytes += ulTake;
        pBuffer += ulTake;
        ulLength -= ulTake;
        if (m_ulPartialBytes < ulBlock)
            return;
        pFrames[0] = m_aPartialFrame;
        ulFrameCounts[0] = 1;
        m_ulPartialBytes = 0;
    }
    pFrames[1] = pBuffer;
    ulFrameCounts[1] = ulLength / ulBlock;
    ULONG ulTail = ulLength % ulBlock;

    for (ULONG part = 0; part < 2; ++part)
    {
        const UCHAR *pIn = pFrames[part];
        ULONG ulFrames = ulFrameCounts[part];
        if (!ulFrames)
            continue;
        if (bCopy)
            WriteCapture(pIn, ulFrames * ulBlock, FALSE);
        else if (m_bSrcReady)
        {
            while (ulFrames)
            {
                LONG lIn = (LONG)ulFrames;
                LONG lOut = (LONG)((m_ulAllocatedSize - m_ulCopyOffset) / ulStreamBlock);
                if (!m_pSrc->Process(pIn, &lIn, m_pBuffer + m_ulCopyOffset, &lOut))
                    break;
                // A pass that moves nothing would not move on the next time either.
                if (lIn <= 0 && lOut <= 0)
                    break;
                m_ulCopyOffset += (ULONG)lOut * ulStreamBlock;
                if (m_ulCopyOffset >= m_ulAllocatedSize)
                    m_ulCopyOffset = 0;
                pIn += (ULONG)lIn * ulBlock;
                ulFrames -= (ULONG)lIn;
            }
        }
        else
        {
            // No conversion between these formats: the stream hears silence
            // for the time the device's frames cover.
            ULONGLONG ullFrames =
                pDeviceFormat->Format.nSamplesPerSec
                    ? (ULONGLONG)ulFrames * m_Format.Format.nSamplesPerSec / pDeviceFormat->Format.nSamplesPerSec
                    : 0;
            WriteCapture(NULL, (ULONG)(ullFrames * ulStreamBlock), TRUE);
        }
    }
    if (ulTail)
    {
        RtlCopyMemory(m_aPartialFrame, pBuffer + ulFrameCounts[1] * ulBlock, ulTail);
        m_ulPartialBytes = ulTail;
    }
}

void CWaveStream::OnPositionEvent(ULONG ulBytes, const WAVEFORMATEXTENSIBLE *pDeviceFormat)
{
    if (!m_ulAllocatedSize)
        return;
    ULONG ulAdvance = pDeviceFormat->Format.nAvgBytesPerSec == m_Format.Format.nAvgBytesPerSec
                          ? ulBytes
                          : ConvertDeviceBytes(ulBytes);
    m_ulPosition = (ULONG)(((ULONGLONG)m_ulPosition + ulAdvance) % m_ulAllocatedSize);
    m_llTimestamp = Now();
    if (m_bCapture)
        m_ulLastDelta = ulAdvance;
    else if (m_ulUrbBytesRead == m_ulUrbBytesWrite)
        m_ulLastDelta = 0;
    else
    {
        m_ulUrbBytesRead = (m_ulUrbBytesRead + 1) % WAVE_URB_HISTORY;
        m_ulLastDelta = m_aUrbBytes[m_ulUrbBytesRead];
    }
}
