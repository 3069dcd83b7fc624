// Node processors: the gain math, the software mute, the software volume and
// the vendor control's stream processor. Process runs in the effect chain at
// DISPATCH_LEVEL under the engine spin lock; everything it reads lives in
// non-paged pool.
#include "control/UacUnits.h"
#include "primitives/sp.h"

#define LONG_LARGEST 0x7FFFFFFF
#define LONG_SMALLEST ((LONG)0x80000000)
// Beyond this many decades either way a power of ten is infinite or zero in
// double precision, whatever its fraction.
#define POWER10_DECADES_BOUND 400.0
#define FLOAT_LARGEST 3.4028234663852886e38

namespace
{
template <class T> NTSTATUS Answer(T *pInterface, PVOID *ppObject)
{
    *ppObject = pInterface;
    pInterface->AddRef();
    return STATUS_SUCCESS;
}

void NotifyNodeChange(PCALLBACK_OBJECT pNotify, ULONG ulNodeId)
{
    if (!pNotify)
        return;
    AudioHalEvent event = {1, 1, ulNodeId, 0};
    ExNotifyCallback(pNotify, &event, NULL);
}

float FloatInfinity()
{
    ULONG bits = 0x7F800000;
    float f;
    RtlCopyMemory(&f, &bits, sizeof(f));
    return f;
}

// The channel buffers a PCM block reaches the processors in: never more
// than the effect chain has.
ULONG ProcessedChannels(const WAVEFORMATEXTENSIBLE *pFormat)
{
    ULONG ulChannels = pFormat->Format.nChannels;
    return ulChannels < MAX_SOFTWARE_DSP_PROCESS_CHANNELS ? ulChannels : MAX_SOFTWARE_DSP_PROCESS_CHANNELS;
}
} // namespace

// ---------------------------------------------------------------------------
// Gain math
// ---------------------------------------------------------------------------
LONG RoundHalfAway(double x)
{
    if (x != x)
        return 0;
    if (x >= (double)LONG_LARGEST)
        return LONG_LARGEST;
    if (x <= (double)LONG_SMALLEST)
        return LONG_SMALLEST;
    return x >= 0.0 ? (LONG)(x + 0.5) : (LONG)(x - 0.5);
}

double PowerOf(double base, double exponent)
{
    if (exponent != exponent)
        return 0.0;
    if (base == 2.0)
    {
        // Only what the table holds; any other exponent has no answer here.
        LONG k = RoundHalfAway(exponent);
        return k >= 0 && k < POWER2_TABLE_ENTRIES ? POWER2_TABLE[k] : 0.0;
    }
    if (base != 10.0)
        return 0.0;
    // Bounding the exponent changes no result (it stays infinite or zero)
    // and keeps the decade loop short and its count a LONG.
    if (exponent > POWER10_DECADES_BOUND)
        exponent = POWER10_DECADES_BOUND;
    if (exponent < -POWER10_DECADES_BOUND)
        exponent = -POWER10_DECADES_BOUND;
    LONG n = (LONG)exponent;
    double r;
    if (exponent >= 0.0)
    {
        r = POWER10_TABLE[RoundHalfAway((exponent - n) * 200.0)];
        for (LONG i = 0; i < n; ++i)
            r *= 10.0;
    }
    else
    {
        r = POWER10_TABLE[RoundHalfAway((exponent - n + 1.0) * 200.0)];
        for (LONG i = 0; i < 1 - n; ++i)
            r /= 10.0;
    }
    return r;
}

float PowerOf_32f(float base, float exponent)
{
    double r = PowerOf((double)base, (double)exponent);
    return r > FLOAT_LARGEST ? FloatInfinity() : (float)r;
}

float GainOfLevel(LONG lLevel)
{
    // In single precision: the level in dB, then the twentieth of it.
    float fExponent = (float)lLevel * (1.0f / 65536.0f) / 20.0f;
    return PowerOf_32f(10.0f, fExponent);
}

// ---------------------------------------------------------------------------
// CDspMuteNode
// ---------------------------------------------------------------------------
CDspMuteNode::~CDspMuteNode()
{
    if (m_pucValues)
    {
        ExFreePoolWithTag(m_pucValues, DSP_MUTE_POOL_TAG);
        m_pucValues = NULL;
    }
}

STDMETHODIMP CDspMuteNode::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CMuteNode::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    return AnswerInterface(Interface, IID_IStreamProcessor, static_cast<IStreamProcessor *>(this), ppObject);
}

STDMETHODIMP CDspMuteNode::Init(ULONG ulSourceId, ULONG ulChannelCount)
{
    if (ulChannelCount != 1)
        return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR *pValues = static_cast<UCHAR *>(ExAllocatePoolZero(NonPagedPool, 2, DSP_MUTE_POOL_TAG));
    if (!pValues)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SetSourceIds(1, &ulSourceId);
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(pValues, DSP_MUTE_POOL_TAG);
        return status;
    }
    if (m_pucValues)
        ExFreePoolWithTag(m_pucValues, DSP_MUTE_POOL_TAG);
    m_pucValues = pValues;
    m_ulChannelCount = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP CDspMuteNode::GetValue(ULONG ulChannel, UCHAR *pucValue)
{
    if (ulChannel >= m_ulChannelCount || !pucValue)
        return STATUS_INVALID_PARAMETER;
    *pucValue = ReadNoFence(&m_pucValues[ulChannel]);
    return STATUS_SUCCESS;
}

STDMETHODIMP CDspMuteNode::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    if (ulChannel >= m_ulChannelCount)
        return STATUS_INVALID_PARAMETER;
    WriteNoFence(&m_pucValues[ulChannel], ucValue);
    return STATUS_SUCCESS;
}

STDMETHODIMP CDspMuteNode::Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames)
{
    if (!pFormat || !pData || !ulFrames || !m_pucValues || ReadNoFence(&m_pucValues[0]) == 0)
        return STATUS_SUCCESS;
    if (FormatKind(pFormat) == STREAM_DATA_KIND_PCM)
    {
        float *const *ppChannels = static_cast<float *const *>(pData);
        ULONG ulChannels = ProcessedChannels(pFormat);
        for (ULONG c = 0; c < ulChannels; ++c)
            if (ppChannels[c])
                SpZero_32f(ppChannels[c], (LONG)ulFrames);
    }
    else
    {
        SpZero_8u(pData, (LONG)(ulFrames * pFormat->Format.nBlockAlign));
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CSoftVolumeControl
// ---------------------------------------------------------------------------
CSoftVolumeControl::~CSoftVolumeControl()
{
    if (m_pfGains)
    {
        ExFreePoolWithTag(m_pfGains, LEVEL_VALUES_POOL_TAG);
        m_pfGains = NULL;
    }
}

STDMETHODIMP CSoftVolumeControl::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(TBoundControl<CVolumeControl>::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    return AnswerInterface(Interface, IID_IStreamProcessor, static_cast<IStreamProcessor *>(this), ppObject);
}

void CSoftVolumeControl::StoreGain(ULONG ulChannel, float fGain)
{
    if (!m_pfGains || ulChannel >= m_ulChannelCount)
        return;
    ULONG bits;
    RtlCopyMemory(&bits, &fGain, sizeof(bits));
    WriteNoFence(reinterpret_cast<ULONG *>(&m_pfGains[ulChannel]), bits);
}

float CSoftVolumeControl::LoadGain(ULONG ulChannel) const
{
    ULONG bits = ReadNoFence(reinterpret_cast<const ULONG *>(&m_pfGains[ulChannel]));
    float fGain;
    RtlCopyMemory(&fGain, &bits, sizeof(fGain));
    return fGain;
}

float CSoftVolumeControl::GainOfValue(LONG lValue) const
{
    if (lValue != LEVEL_MINUS_INFINITY)
    {
        if (lValue > m_lMaximum)
            lValue = m_lMaximum;
        if (lValue < m_lMinimum)
            lValue = m_lMinimum;
    }
    return GainOfLevel(lValue);
}

NTSTATUS CSoftVolumeControl::InitSoftVolumeControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo)
{
    PAGED_CODE();
    NTSTATUS status = CVolumeControl::InitControl(pUnit, ulSelector, pFdo);
    if (!NT_SUCCESS(status))
    {
        if (m_pfGains)
        {
            ExFreePoolWithTag(m_pfGains, LEVEL_VALUES_POOL_TAG);
            m_pfGains = NULL;
        }
        return status;
    }
    float *pfGains = static_cast<float *>(
        ExAllocatePoolZero(NonPagedPool, ((SIZE_T)m_ulChannelCount + 1) * sizeof(float), LEVEL_VALUES_POOL_TAG));
    if (!pfGains)
        return STATUS_INSUFFICIENT_RESOURCES;
    m_pfGains = pfGains;
    for (ULONG i = 0; i < m_ulChannelCount; ++i)
        StoreGain(i, GainOfValue(m_plValues[i]));
    return STATUS_SUCCESS;
}

STDMETHODIMP CSoftVolumeControl::SetValue(ULONG ulChannel, LONG lValue)
{
    PAGED_CODE();
    if (ulChannel >= m_ulChannelCount)
        return STATUS_INVALID_PARAMETER;
    // The gain follows the requested level even when the device refused it:
    // the software volume works without the device.
    m_Lock.Acquire();
    CVolumeControl::SetValue(ulChannel, lValue);
    StoreGain(ulChannel, GainOfValue(lValue));
    m_Lock.Release();
    return STATUS_SUCCESS;
}

STDMETHODIMP CSoftVolumeControl::SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT pNotify)
{
    PAGED_CODE();
    CVolumeControl::SetOutputType(ulOutputType, pNotify);
    // The restore again over every channel of the node: an output type that
    // keeps fewer channels must not leave the others at the old gains.
    m_Lock.Acquire();
    for (ULONG i = 0; i < m_ulChannelCount; ++i)
    {
        LoadChannel(ulOutputType, i, &m_plValues[i]);
        SetValue(i, m_plValues[i]);
    }
    m_Lock.Release();
    NotifyNodeChange(pNotify, m_ulId);
    return STATUS_SUCCESS;
}

STDMETHODIMP CSoftVolumeControl::RefreshFromDevice()
{
    PAGED_CODE();
    m_Lock.Acquire();
    IUnitLevelRequests *pRequests = QueryRequests();
    if (!pRequests)
    {
        m_Lock.Release();
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < m_ulChannelCount; ++i)
    {
        LONG lValue = 0;
        status = pRequests->GetLevel(m_ulSelector, i, &lValue);
        if (!NT_SUCCESS(status))
            break;
        status = SetValue(i, lValue);
        if (!NT_SUCCESS(status))
            break;
        m_plValues[i] = lValue;
        SaveChannel(i);
    }
    pRequests->Release();
    m_Lock.Release();
    return status;
}

STDMETHODIMP CSoftVolumeControl::Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames)
{
    if (!pFormat || !pData || !ulFrames || !m_pfGains || !m_ulChannelCount || !IsSelected())
        return STATUS_SUCCESS;
    if (FormatKind(pFormat) != STREAM_DATA_KIND_PCM)
        return STATUS_SUCCESS;
    // A master-only volume scales every channel; a per-channel one leaves
    // the channels it has no gain for at unity.
    float *const *ppChannels = static_cast<float *const *>(pData);
    ULONG ulChannels = ProcessedChannels(pFormat);
    for (ULONG c = 0; c < ulChannels; ++c)
    {
        float fGain = m_ulChannelCount == 1 ? LoadGain(0) : c < m_ulChannelCount ? LoadGain(c) : 1.0f;
        if (fGain != 1.0f && ppChannels[c])
            SpMulConstInPlace_32f(fGain, ppChannels[c], (LONG)ulFrames);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CVendorControl's stream processor
// ---------------------------------------------------------------------------
STDMETHODIMP CVendorControl::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CVendorNode::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_IStreamProcessor))
        return Answer(static_cast<IStreamProcessor *>(this), ppObject);
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CVendorControl::SetFormat(PWAVEFORMATEXTENSIBLE pFormat)
{
    if (!pFormat)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&m_FormatLock, &irql);
    RtlCopyMemory(&m_StreamFormat, pFormat, sizeof(m_StreamFormat));
    KeReleaseSpinLock(&m_FormatLock, irql);
    return STATUS_SUCCESS;
}
