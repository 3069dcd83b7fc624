// The family-7241 effect nodes: the delay node (selector 139) and the
// headphone-virtualisation node (selector 140), each a vendor control whose
// state switches its effect and a stream processor of the render engine's
// effect chain.
#include "control/Family7241.h"
#include "core/core.h"
#include "stream/stream.h"

#define HEADPHONE_VALUE_COUNT 2
#define HEADPHONE_VALUE_ROOM 0
#define HEADPHONE_VALUE_ANGLE 1
#define HEADPHONE_ROOM_LARGEST 2
#define BASE_RATE_44K 44100
#define BASE_RATE_48K 48000
#define WAVE_FORMAT_IEEE_FLOAT_TAG 3

namespace
{
// The channels a block is processed on: those of the format, at most the
// tables' eight.
ULONG ClampChannels(ULONG ulChannels)
{
    return ulChannels < F7241_MAX_CHANNELS ? ulChannels : F7241_MAX_CHANNELS;
}

BOOLEAN IsPcmBlock(const WAVEFORMATEXTENSIBLE *pFormat)
{
    return pFormat && FormatKind(pFormat) == STREAM_DATA_KIND_PCM;
}

void AddAntiDenormal(float *const *ppChannels, ULONG ulChannels, ULONG ulFrames)
{
    for (ULONG c = 0; c < ulChannels; ++c)
        SpAddConstInPlace_32f(F7241_ANTI_DENORMAL, ppChannels[c], (LONG)ulFrames);
}

void CopyChannels(float *const *ppFrom, float *const *ppTo, ULONG ulChannels, ULONG ulFrames)
{
    for (ULONG c = 0; c < ulChannels; ++c)
        SpCopy_32f(ppFrom[c], ppTo[c], (LONG)ulFrames);
}

// The same stream format as 32-bit float samples at ulRate.
void DescribeAsFloat(WAVEFORMATEXTENSIBLE *pFormat, ULONG ulRate)
{
    WAVEFORMATEX &f = pFormat->Format;
    f.nSamplesPerSec = ulRate;
    if (DspEffectiveFormatTag(pFormat) != WAVE_FORMAT_IEEE_FLOAT_TAG)
    {
        if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE)
        {
            f.wBitsPerSample = 32;
            pFormat->Samples.wValidBitsPerSample = 32;
            pFormat->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        }
        else
        {
            f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT_TAG;
            f.wBitsPerSample = 32;
        }
    }
    f.nBlockAlign = (USHORT)(f.nChannels * sizeof(float));
    f.nAvgBytesPerSec = ulRate * f.nBlockAlign;
}

template <class T> void DeleteObject(T **ppObject)
{
    if (*ppObject)
    {
        delete *ppObject;
        *ppObject = NULL;
    }
}
} // namespace

// ---------------------------------------------------------------------------
// C7241EffectNode
// ---------------------------------------------------------------------------
C7241EffectNode::C7241EffectNode(PUNKNOWN pUnknownOuter, ULONG ulId)
    : CVendorControl(pUnknownOuter, ulId), m_ppDry(NULL), m_ppWet(NULL)
{
    KeInitializeSpinLock(&m_NodeLock);
}

C7241EffectNode::~C7241EffectNode()
{
    FreeTable(&m_ppDry);
    FreeTable(&m_ppWet);
}

BOOLEAN C7241EffectNode::AllocTable(float ***pppTable)
{
    PAGED_CODE();
    if (!*pppTable)
        *pppTable = static_cast<float **>(
            ExAllocatePoolZero(NonPagedPool, F7241_MAX_CHANNELS * sizeof(float *), F7241_BUFFER_POOL_TAG));
    if (!*pppTable)
        return FALSE;
    for (ULONG c = 0; c < F7241_MAX_CHANNELS; ++c)
    {
        if (!(*pppTable)[c])
            (*pppTable)[c] = static_cast<float *>(
                ExAllocatePoolZero(NonPagedPool, F7241_BLOCK_FRAMES * sizeof(float), F7241_BUFFER_POOL_TAG));
        if (!(*pppTable)[c])
            return FALSE;
    }
    return TRUE;
}

void C7241EffectNode::FreeTable(float ***pppTable)
{
    if (!*pppTable)
        return;
    for (ULONG c = 0; c < F7241_MAX_CHANNELS; ++c)
        if ((*pppTable)[c])
            ExFreePoolWithTag((*pppTable)[c], F7241_BUFFER_POOL_TAG);
    ExFreePoolWithTag(*pppTable, F7241_BUFFER_POOL_TAG);
    *pppTable = NULL;
}

BOOLEAN C7241EffectNode::TakeChange(BOOLEAN bEnabled)
{
    BOOLEAN bChanged = InterlockedExchange(&m_lStateChanged1, 0) != 0;
    if (bChanged)
        m_ulCrossfade = bEnabled ? 2 : 3;
    return bChanged;
}

void C7241EffectNode::Crossfade(float *const *ppOut, float *const *ppDry, ULONG ulFrames, ULONG ulFade)
{
    const ULONG ulState = m_ulCrossfade;
    m_ulCrossfade = 1;
    if (ulState != 2 && ulState != 3)
        return;
    const float fSpan = (float)ulFade - 1.0f;
    for (ULONG c = 0; c < 2; ++c)
    {
        float *pOut = ppOut[c];
        const float *pDry = ppDry[c];
        for (ULONG i = 0; i < ulFrames; ++i)
        {
            if (i < ulFade)
            {
                float fOut = 1.0f - (float)i / fSpan;
                pOut[i] = ulState == 2 ? pDry[i] * fOut : pOut[i] * fOut;
            }
            else if (i < 2 * ulFade)
            {
                float fIn = (float)(i - ulFade) / fSpan;
                pOut[i] = ulState == 2 ? pOut[i] * fIn : pDry[i] * fIn;
            }
            else if (ulState == 3)
            {
                pOut[i] = pDry[i];
            }
            else
            {
                break;
            }
        }
    }
}

void C7241EffectNode::AcquireNodeLock(PKLOCK_QUEUE_HANDLE pHandle, BOOLEAN *pbAtDpc)
{
    *pbAtDpc = KeGetCurrentIrql() >= DISPATCH_LEVEL;
    if (*pbAtDpc)
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_NodeLock, pHandle);
    else
        KeAcquireInStackQueuedSpinLock(&m_NodeLock, pHandle);
}

void C7241EffectNode::ReleaseNodeLock(PKLOCK_QUEUE_HANDLE pHandle, BOOLEAN bAtDpc)
{
    if (bAtDpc)
        KeReleaseInStackQueuedSpinLockFromDpcLevel(pHandle);
    else
        KeReleaseInStackQueuedSpinLock(pHandle);
}

// ---------------------------------------------------------------------------
// C7241DelayFxNode
// ---------------------------------------------------------------------------
C7241DelayFxNode::C7241DelayFxNode(PUNKNOWN pUnknownOuter, ULONG ulId)
    : C7241EffectNode(pUnknownOuter, ulId), m_pDelayFilter(NULL), m_lLatchedEnable(0), m_bFormatSet(FALSE)
{
}

C7241DelayFxNode::~C7241DelayFxNode()
{
    DeleteObject(&m_pDelayFilter);
}

NTSTATUS C7241DelayFxNode::InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo)
{
    PAGED_CODE();
    m_Name = NAME_7241_DELAY_NODE;
    NTSTATUS status = CVendorControl::InitControl(pUnit, ulSelector, pFdo);
    if (!NT_SUCCESS(status))
        return status;
    // The state the node starts in is the one Process uses until it changes.
    m_lLatchedEnable = m_ucState;
    if (!AllocTable(&m_ppDry) || !AllocTable(&m_ppWet))
        return status; // without the filter the node passes audio through
    CTappedDelayFilter *pFilter = new (NonPagedPool, F7241_BUFFER_POOL_TAG) CTappedDelayFilter();
    if (!pFilter)
        return status;
    pFilter->Init();
    m_pDelayFilter = pFilter;
    return status;
}

STDMETHODIMP C7241DelayFxNode::SetFormat(PWAVEFORMATEXTENSIBLE pFormat)
{
    NTSTATUS status = CVendorControl::SetFormat(pFormat);
    if (!NT_SUCCESS(status))
        return status;
    if (m_pDelayFilter)
    {
        KLOCK_QUEUE_HANDLE handle;
        BOOLEAN bAtDpc;
        AcquireNodeLock(&handle, &bAtDpc);
        m_pDelayFilter->SetRate(pFormat->Format.nSamplesPerSec, (LONG)ClampChannels(pFormat->Format.nChannels) - 1);
        m_bFormatSet = TRUE;
        ReleaseNodeLock(&handle, bAtDpc);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP C7241DelayFxNode::Reset(PWAVEFORMATEXTENSIBLE, PVOID, ULONG)
{
    if (m_pDelayFilter)
    {
        KLOCK_QUEUE_HANDLE handle;
        BOOLEAN bAtDpc;
        AcquireNodeLock(&handle, &bAtDpc);
        m_pDelayFilter->Reset();
        ReleaseNodeLock(&handle, bAtDpc);
    }
    return STATUS_SUCCESS;
}

void C7241DelayFxNode::LatchEnable()
{
    KLOCK_QUEUE_HANDLE handle;
    BOOLEAN bAtDpc;
    AcquireNodeLock(&handle, &bAtDpc);
    if (InterlockedCompareExchange(&m_lStateChanged2, 0, 1) == 1)
        m_lLatchedEnable = ReadStateByte();
    ReleaseNodeLock(&handle, bAtDpc);
}

STDMETHODIMP C7241DelayFxNode::Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames)
{
    if (m_pDelayFilter)
        LatchEnable();
    const BOOLEAN bEnabled = m_lLatchedEnable != 0;
    const BOOLEAN bChanged = TakeChange(bEnabled);
    if (!m_pDelayFilter || !m_bFormatSet || !IsPcmBlock(pFormat) || !pData || ulFrames == 0 ||
        ulFrames > F7241_BLOCK_FRAMES)
        return STATUS_SUCCESS;
    float *const *ppChannels = static_cast<float *const *>(pData);
    const ULONG ulChannels = ClampChannels(pFormat->Format.nChannels);
    if (ulChannels == 0)
        return STATUS_SUCCESS;

    KLOCK_QUEUE_HANDLE handle;
    BOOLEAN bAtDpc;
    AcquireNodeLock(&handle, &bAtDpc);
    AddAntiDenormal(ppChannels, ulChannels, ulFrames);
    CopyChannels(ppChannels, m_ppDry, ulChannels, ulFrames);
    CopyChannels(ppChannels, m_ppWet, ulChannels, ulFrames);
    MixChannels(m_ppDry, ulChannels, 2, ulFrames, TRUE);
    // The filter folds only 5.1 and 7.1; other streams take the direct path
    // and have nothing to fade between.
    const BOOLEAN bHasEffect = ulChannels == 6 || ulChannels == 8;
    float *const *ppOut = m_ppDry;
    if (bHasEffect)
    {
        m_pDelayFilter->Process(m_ppWet, m_ppWet, (LONG)ulFrames);
        if (bEnabled || bChanged)
        {
            ppOut = m_ppWet;
            SpMulConstInPlace_32f(F7241_WET_GAIN_5DB, ppOut[0], (LONG)ulFrames);
            SpMulConstInPlace_32f(F7241_WET_GAIN_5DB, ppOut[1], (LONG)ulFrames);
        }
        Crossfade(ppOut, m_ppDry, ulFrames, 2 * (pFormat->Format.nSamplesPerSec / 1000));
    }
    else
    {
        m_ulCrossfade = 1;
    }
    CopyChannels(ppOut, ppChannels, ulChannels, ulFrames);
    ReleaseNodeLock(&handle, bAtDpc);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// C7241HeadphoneFxNode
// ---------------------------------------------------------------------------
C7241HeadphoneFxNode::C7241HeadphoneFxNode(PUNKNOWN pUnknownOuter, ULONG ulId)
    : C7241EffectNode(pUnknownOuter, ulId), m_pEffect(NULL), m_pLevelWet(NULL), m_pLevelDry(NULL), m_ulBaseRate(0),
      m_pSrcIn(NULL), m_pSrcOut(NULL), m_ulChannels(0), m_ppCarry(NULL), m_ulCarry(0)
{
    RtlZeroMemory(&m_QrvFormat, sizeof(m_QrvFormat));
    RtlZeroMemory(m_Values, sizeof(m_Values));
    RtlZeroMemory(&m_InternalFormat, sizeof(m_InternalFormat));
    RtlZeroMemory(&m_FloatStreamFormat, sizeof(m_FloatStreamFormat));
    RtlZeroMemory(&m_StreamFormatSet, sizeof(m_StreamFormatSet));
}

C7241HeadphoneFxNode::~C7241HeadphoneFxNode()
{
    FreeTable(&m_ppCarry);
    DeleteObject(&m_pEffect);
    DeleteObject(&m_pSrcIn); // their destructors free the stages
    DeleteObject(&m_pSrcOut);
    if (m_pLevelWet)
        m_pLevelWet->FreeBuffers();
    if (m_pLevelDry)
        m_pLevelDry->FreeBuffers();
    DeleteObject(&m_pLevelWet);
    DeleteObject(&m_pLevelDry);
}

NTSTATUS C7241HeadphoneFxNode::InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo)
{
    PAGED_CODE();
    m_ulCurrent = HEADPHONE_VALUE_COUNT;
    m_Name = NAME_7241_HEADPHONE_NODE;
    NTSTATUS status = CVendorControl::InitControl(pUnit, ulSelector, pFdo);
    if (!NT_SUCCESS(status))
        return status;
    // Any allocation failure below leaves the node without its virtualiser:
    // it then passes audio through.
    if (!AllocTable(&m_ppDry) || !AllocTable(&m_ppWet) || !AllocTable(&m_ppCarry))
        return status;
    m_pSrcIn = new (NonPagedPool, F7241_BUFFER_POOL_TAG) CDspNonInterleaveSrc();
    if (!m_pSrcIn || !m_pSrcIn->BuildStages())
        return status;
    m_pSrcOut = new (NonPagedPool, F7241_BUFFER_POOL_TAG) CDspNonInterleaveSrc();
    if (!m_pSrcOut || !m_pSrcOut->BuildStages())
        return status;
    CDspLevelProcessor **apLevels[2] = {&m_pLevelWet, &m_pLevelDry};
    for (CDspLevelProcessor **ppLevel : apLevels)
    {
        *ppLevel = new (NonPagedPool, F7241_EFFECT_POOL_TAG) CDspLevelProcessor();
        if (!*ppLevel || !(*ppLevel)->Init())
            return status;
        // Peak limiters at full scale.
        (*ppLevel)->SetMode(0);
        (*ppLevel)->SetGain(1.0f);
        (*ppLevel)->SetThreshold(1.0f);
    }

    CQrvEffect *pEffect = new (NonPagedPool, F7241_EFFECT_POOL_TAG) CQrvEffect();
    if (!pEffect)
        return status;
    m_QrvFormat.wFormatTag = WAVE_FORMAT_IEEE_FLOAT_TAG;
    m_QrvFormat.nChannels = 2;
    m_QrvFormat.nSamplesPerSec = BASE_RATE_44K;
    m_QrvFormat.nAvgBytesPerSec = 4 * BASE_RATE_44K;
    m_QrvFormat.nBlockAlign = 4;
    m_QrvFormat.wBitsPerSample = 16;
    m_QrvFormat.cbSize = 0;
    if (pEffect->Reinit(&m_QrvFormat) <= 0)
    {
        delete pEffect; // the core or its buffers could not be allocated
        return status;
    }
    pEffect->SetEnable(1);
    pEffect->SetCtcEnable(0);
    pEffect->SetAngleA(3);
    pEffect->SetAngleB(3);
    pEffect->SetCtcAngleIndex(0); // 5 degrees, not in force while cross-talk cancellation is off

    // The settings: the virtualiser's, then those saved. A saved room
    // outside the rooms offered is not taken.
    m_Values[HEADPHONE_VALUE_ROOM] = pEffect->GetRoomA();
    m_Values[HEADPHONE_VALUE_ANGLE] = pEffect->GetFlagA();
    WCHAR szName[VALUE_NAME_CCH];
    if (NT_SUCCESS(FormatNodeValueName(szName, m_ulId)))
    {
        for (ULONG i = 0; i < HEADPHONE_VALUE_COUNT; ++i)
        {
            LONG lSaved = m_Values[i];
            if (!NT_SUCCESS(CSettingsStore::AccessIndexed(m_pFdo, SETTINGS_READ, &lSaved, sizeof(lSaved), szName, i)))
                continue;
            if (i == HEADPHONE_VALUE_ROOM && (lSaved < 0 || lSaved > HEADPHONE_ROOM_LARGEST))
                continue;
            m_Values[i] = lSaved;
        }
    }
    m_pEffect = pEffect;
    ApplyAngleFlag(m_Values[HEADPHONE_VALUE_ANGLE]);
    ApplyRoom(m_Values[HEADPHONE_VALUE_ROOM]);
    return status;
}

void C7241HeadphoneFxNode::ApplyRoom(LONG lRoom)
{
    if (m_pEffect->GetCtcEnable())
    {
        if (m_pEffect->GetRoomB() != lRoom)
            m_pEffect->SetRoomB(lRoom);
    }
    else if (m_pEffect->GetRoomA() != lRoom)
    {
        m_pEffect->SetRoomA(lRoom);
    }
}

void C7241HeadphoneFxNode::ApplyAngleFlag(LONG lFlag)
{
    const LONG lOn = lFlag != 0;
    if (m_pEffect->GetFlagB() != lOn)
        m_pEffect->SetFlagB(lOn);
    if (m_pEffect->GetFlagA() != lOn)
        m_pEffect->SetFlagA(lOn);
}

STDMETHODIMP C7241HeadphoneFxNode::GetValues(ULONG ulFirst, ULONG ulCount, ULONG *pulValues)
{
    if (ulFirst > HEADPHONE_VALUE_COUNT || ulCount > HEADPHONE_VALUE_COUNT - ulFirst || (ulCount && !pulValues))
        return STATUS_INVALID_PARAMETER;
    KLOCK_QUEUE_HANDLE handle;
    BOOLEAN bAtDpc;
    AcquireNodeLock(&handle, &bAtDpc);
    for (ULONG k = 0; k < ulCount; ++k)
        pulValues[k] = (ULONG)m_Values[ulFirst + k];
    ReleaseNodeLock(&handle, bAtDpc);
    return STATUS_SUCCESS;
}

STDMETHODIMP C7241HeadphoneFxNode::SetValues(ULONG ulFirst, ULONG ulCount, const ULONG *pulValues)
{
    PAGED_CODE();
    if (ulCount == 0 || ulFirst > HEADPHONE_VALUE_COUNT || ulCount > HEADPHONE_VALUE_COUNT - ulFirst || !pulValues)
        return STATUS_INVALID_PARAMETER;
    CMutexLock &mutex = m_Lock;
    mutex.Acquire();
    NTSTATUS result = STATUS_INVALID_PARAMETER;
    BOOLEAN abTaken[HEADPHONE_VALUE_COUNT] = {FALSE, FALSE};
    KLOCK_QUEUE_HANDLE handle;
    BOOLEAN bAtDpc;
    AcquireNodeLock(&handle, &bAtDpc);
    for (ULONG k = 0; k < ulCount; ++k)
    {
        const ULONG ulIndex = ulFirst + k;
        const LONG v = (LONG)pulValues[k];
        if (ulIndex == HEADPHONE_VALUE_ROOM)
        {
            if (v != m_Values[ulIndex] && (v < 0 || v > HEADPHONE_ROOM_LARGEST))
                continue; // refused: neither applied nor kept
            if (v != m_Values[ulIndex] && m_pEffect)
                ApplyRoom(v);
        }
        else if (v != m_Values[ulIndex] && m_pEffect)
        {
            ApplyAngleFlag(v);
        }
        m_Values[ulIndex] = v;
        abTaken[ulIndex] = TRUE;
        result = STATUS_SUCCESS;
    }
    ReleaseNodeLock(&handle, bAtDpc);
    // The registry is written at passive level, outside the spin lock.
    WCHAR szName[VALUE_NAME_CCH];
    if (NT_SUCCESS(result) && NT_SUCCESS(FormatNodeValueName(szName, m_ulId)))
        for (ULONG i = 0; i < HEADPHONE_VALUE_COUNT; ++i)
            if (abTaken[i])
            {
                LONG lValue = m_Values[i];
                CSettingsStore::AccessIndexed(m_pFdo, SETTINGS_WRITE, &lValue, sizeof(lValue), szName, i);
            }
    mutex.Release();
    return result;
}

STDMETHODIMP C7241HeadphoneFxNode::SetFormat(PWAVEFORMATEXTENSIBLE pFormat)
{
    PAGED_CODE();
    NTSTATUS status = CVendorControl::SetFormat(pFormat);
    if (!NT_SUCCESS(status))
        return status;
    if (!m_pEffect)
        return STATUS_SUCCESS;
    m_Lock.Acquire();
    // Blocks that come while the chains and the virtualiser are set up pass
    // through.
    KLOCK_QUEUE_HANDLE handle;
    BOOLEAN bAtDpc;
    AcquireNodeLock(&handle, &bAtDpc);
    m_ulChannels = 0;
    ReleaseNodeLock(&handle, bAtDpc);
    // More channels than the tables hold are cut to eight; a stream without
    // channels is passed through.
    WAVEFORMATEXTENSIBLE format = *pFormat;
    format.Format.nChannels = (WORD)ClampChannels(format.Format.nChannels);
    const ULONG ulRate = format.Format.nSamplesPerSec;
    m_StreamFormatSet = format;
    m_InternalFormat = format;
    m_FloatStreamFormat = format;
    m_ulBaseRate = (ulRate % 1000) ? BASE_RATE_44K : BASE_RATE_48K;
    DescribeAsFloat(&m_InternalFormat, m_ulBaseRate);
    DescribeAsFloat(&m_FloatStreamFormat, ulRate);
    m_pSrcIn->SetFormat(&m_FloatStreamFormat, &m_InternalFormat);
    m_pSrcIn->Reset();
    m_pSrcOut->SetFormat(&m_InternalFormat, &m_FloatStreamFormat);
    m_pSrcOut->Reset();
    m_QrvFormat.wFormatTag = WAVE_FORMAT_IEEE_FLOAT_TAG;
    m_QrvFormat.nChannels = format.Format.nChannels;
    m_QrvFormat.nSamplesPerSec = m_ulBaseRate;
    m_QrvFormat.wBitsPerSample = 32;
    m_QrvFormat.nBlockAlign = (WORD)(4 * format.Format.nChannels);
    m_QrvFormat.nAvgBytesPerSec = m_QrvFormat.nBlockAlign * m_ulBaseRate;
    m_QrvFormat.cbSize = 0;
    m_pEffect->Reinit(&m_QrvFormat);
    m_pLevelWet->SetFormat(&m_InternalFormat);
    m_pLevelDry->SetFormat(&m_InternalFormat);

    AcquireNodeLock(&handle, &bAtDpc);
    m_ulCarry = 0;
    // The virtualiser reads all eight inputs: channels this stream lacks are
    // silent, whatever an earlier stream left in them.
    for (ULONG c = format.Format.nChannels; c < F7241_MAX_CHANNELS; ++c)
    {
        SpZero_32f(m_ppWet[c], F7241_BLOCK_FRAMES);
        SpZero_32f(m_ppDry[c], F7241_BLOCK_FRAMES);
    }
    m_ulChannels = format.Format.nChannels;
    ReleaseNodeLock(&handle, bAtDpc);
    m_Lock.Release();
    return STATUS_SUCCESS;
}

STDMETHODIMP C7241HeadphoneFxNode::Reset(PWAVEFORMATEXTENSIBLE, PVOID, ULONG)
{
    if (!m_pEffect)
        return STATUS_SUCCESS;
    KLOCK_QUEUE_HANDLE handle;
    BOOLEAN bAtDpc;
    AcquireNodeLock(&handle, &bAtDpc);
    m_pLevelWet->ResetState();
    m_pLevelDry->ResetState();
    ReleaseNodeLock(&handle, bAtDpc);
    return STATUS_SUCCESS;
}

STDMETHODIMP C7241HeadphoneFxNode::Flush()
{
    if (!m_pEffect)
        return STATUS_SUCCESS;
    KLOCK_QUEUE_HANDLE handle;
    BOOLEAN bAtDpc;
    AcquireNodeLock(&handle, &bAtDpc);
    m_pLevelWet->Flush();
    m_pLevelDry->Flush();
    ReleaseNodeLock(&handle, bAtDpc);
    return STATUS_SUCCESS;
}

// The block takes the first frames of the carried ones followed by the m
// produced, in that order, and the rest waits in the carry buffers (at most a
// block; anything beyond is dropped). A block that falls short starts with
// silence. So a surplus is heard right after what came before it whether
// the next block falls short or not, as a conversion whose blocks are not
// whole periods of both rates needs (blocks of 370 frames at 176.4 kHz).
// The direct path's table serves as scratch: the conversion back has read
// it already.
void C7241HeadphoneFxNode::MatchFrames(float *const *ppChannels, ULONG ulChannels, ULONG ulFrames, ULONG ulProduced)
{
    const ULONG ulCarried = m_ulCarry;
    if (ulProduced > F7241_BLOCK_FRAMES)
        ulProduced = F7241_BLOCK_FRAMES;
    if (ulCarried == 0 && ulProduced == ulFrames)
        return;
    if (ulCarried + ulProduced <= ulFrames)
    {
        // Short: silence, the carried frames, the produced ones.
        const ULONG ulSilence = ulFrames - ulCarried - ulProduced;
        for (ULONG c = 0; c < ulChannels; ++c)
        {
            float *p = ppChannels[c];
            if (ulProduced)
                SpMove_32f(p, p + ulSilence + ulCarried, (LONG)ulProduced);
            if (ulCarried)
                SpCopy_32f(m_ppCarry[c], p + ulSilence, (LONG)ulCarried);
            if (ulSilence)
                SpZero_32f(p, (LONG)ulSilence);
        }
        m_ulCarry = 0;
        return;
    }
    if (ulCarried >= ulFrames)
    {
        // The carried frames fill the block; the produced ones join them.
        ULONG ulKept = ulCarried - ulFrames;
        ULONG ulJoin = ulProduced;
        if (ulKept + ulJoin > F7241_BLOCK_FRAMES)
            ulJoin = F7241_BLOCK_FRAMES - ulKept;
        for (ULONG c = 0; c < ulChannels; ++c)
        {
            float *p = ppChannels[c];
            SpCopy_32f(p, m_ppDry[c], (LONG)ulProduced);
            SpCopy_32f(m_ppCarry[c], p, (LONG)ulFrames);
            if (ulKept)
                SpMove_32f(m_ppCarry[c] + ulFrames, m_ppCarry[c], (LONG)ulKept);
            if (ulJoin)
                SpCopy_32f(m_ppDry[c], m_ppCarry[c] + ulKept, (LONG)ulJoin);
        }
        m_ulCarry = ulKept + ulJoin;
        return;
    }
    // The carried frames, then the first produced ones; the last produced
    // ones wait.
    const ULONG ulTaken = ulFrames - ulCarried;
    const ULONG ulLeft = ulProduced - ulTaken;
    for (ULONG c = 0; c < ulChannels; ++c)
    {
        float *p = ppChannels[c];
        if (ulCarried)
            SpCopy_32f(m_ppCarry[c], m_ppDry[c], (LONG)ulCarried);
        SpCopy_32f(p + ulTaken, m_ppCarry[c], (LONG)ulLeft);
        if (ulCarried)
        {
            SpMove_32f(p, p + ulCarried, (LONG)ulTaken);
            SpCopy_32f(m_ppDry[c], p, (LONG)ulCarried);
        }
    }
    m_ulCarry = ulLeft;
}

STDMETHODIMP C7241HeadphoneFxNode::Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames)
{
    const BOOLEAN bEnabled = ReadStateByte() != 0;
    const BOOLEAN bChanged = TakeChange(bEnabled);
    if (!m_pEffect || !IsPcmBlock(pFormat) || !pData || ulFrames == 0 || ulFrames > F7241_BLOCK_FRAMES)
        return STATUS_SUCCESS;
    float *const *ppChannels = static_cast<float *const *>(pData);

    KLOCK_QUEUE_HANDLE handle;
    BOOLEAN bAtDpc;
    AcquireNodeLock(&handle, &bAtDpc);
    const ULONG ulChannels = m_ulChannels;
    if (ulChannels == 0)
    {
        m_ulCrossfade = 1;
        ReleaseNodeLock(&handle, bAtDpc);
        return STATUS_SUCCESS;
    }
    AddAntiDenormal(ppChannels, ulChannels, ulFrames);
    // Both conversions hold at most one block of the internal format.
    const ULONG ulCapacity = F7241_BLOCK_FRAMES * m_InternalFormat.Format.nBlockAlign;
    LONG lBase = 0;
    if (!NT_SUCCESS(NonInterleaveSrcRun(m_pSrcIn, (LONG)ulFrames, &lBase, &m_FloatStreamFormat, &m_InternalFormat,
                                        ppChannels, m_ppWet, ulCapacity, FALSE)))
        lBase = 0;
    const ULONG n = (ULONG)lBase;

    CopyChannels(m_ppWet, m_ppDry, ulChannels, n);
    MixChannels(m_ppDry, ulChannels, 2, n, TRUE);
    m_pLevelDry->Process(m_ppDry, (LONG)n);
    m_pEffect->Process(m_ppWet, (LONG)n);
    m_pLevelWet->Process(m_ppWet, (LONG)n);

    float *const *ppOut = (bEnabled || bChanged) ? m_ppWet : m_ppDry;
    Crossfade(ppOut, m_ppDry, n, 2 * (n / 5));

    LONG lProduced = 0;
    if (!n || !NT_SUCCESS(NonInterleaveSrcRun(m_pSrcOut, (LONG)n, &lProduced, &m_InternalFormat, &m_FloatStreamFormat,
                                              ppOut, ppChannels, ulCapacity, FALSE)))
        lProduced = 0;
    MatchFrames(ppChannels, ulChannels, ulFrames, (ULONG)lProduced);
    ReleaseNodeLock(&handle, bAtDpc);
    return STATUS_SUCCESS;
}
