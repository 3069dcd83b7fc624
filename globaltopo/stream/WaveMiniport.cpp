// The wave miniport: the KS filter of one stream engine.
#include "stream/Wave.h"

#include "control/TopologyMiniport.h"

namespace
{
// The bridge pin's analog range.
KSDATARANGE WaveBridgeRange = {
    sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};

const PCPROPERTY_ITEM WaveFilterProperties[] = {
    {&PROPSETID_DriverPrivate, DRIVERPRIVATE_ENDPOINT_CAPS, KSPROPERTY_TYPE_GET,
     CWaveMiniport::PropertyHandlerEndpointInfo},
};
DEFINE_PCAUTOMATION_TABLE_PROP(WaveFilterAutomation, WaveFilterProperties);

const PCCONNECTION_DESCRIPTOR RenderConnections[2] = {{KSFILTER_NODE, WAVE_PIN_STREAMING, 0, 1},
                                                      {0, 0, KSFILTER_NODE, WAVE_PIN_BRIDGE}};
const PCCONNECTION_DESCRIPTOR CaptureConnections[2] = {{KSFILTER_NODE, WAVE_PIN_BRIDGE, 0, 1},
                                                       {0, 0, KSFILTER_NODE, WAVE_PIN_STREAMING}};

// The wave format of a request sits after the header, or after the 8 more
// bytes of the DirectSound layout; its place follows from the size.
BOOLEAN WaveFormatOffset(ULONG ulFormatSize, BOOLEAN bAttributes, ULONG *pulOffset)
{
    switch (ulFormatSize)
    {
    case 104:
        *pulOffset = sizeof(KSDATAFORMAT);
        return TRUE;
    case 88:
    case 82:
        if ((ulFormatSize == 88) != (bAttributes != FALSE))
            return FALSE;
        *pulOffset = sizeof(KSDATAFORMAT);
        return TRUE;
    case 96:
    case 90:
        if ((ulFormatSize == 96) != (bAttributes != FALSE))
            return FALSE;
        *pulOffset = sizeof(KSDATAFORMAT) + 8;
        return TRUE;
    default:
        return FALSE;
    }
}

BOOLEAN IsDsd(const WAVEFORMATEXTENSIBLE &Format)
{
    return IsEqualGUID(Format.SubFormat, KSDATAFORMAT_SUBTYPE_DSD);
}

ULONG Smaller(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

ULONG RoundUp8(ULONG ulValue)
{
    return (ulValue + 7) & ~7u;
}
} // namespace

NTSTATUS CreateWaveMiniport(PUNKNOWN *ppUnknown, REFCLSID, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType,
                            ULONG ulEndpointIndex)
{
    PAGED_CODE();
    if (!ppUnknown)
        return STATUS_INVALID_PARAMETER;
    *ppUnknown = NULL;
    CWaveMiniport *pMiniport = new (PoolType, WAVE_POOL_TAG) CWaveMiniport(pUnknownOuter, ulEndpointIndex);
    if (!pMiniport)
        return STATUS_INSUFFICIENT_RESOURCES;
    *ppUnknown = pMiniport->GetInnerUnknown();
    (*ppUnknown)->AddRef();
    return STATUS_SUCCESS;
}

CWaveMiniport::CWaveMiniport(PUNKNOWN pUnknownOuter, ULONG ulEndpointIndex)
    : CUnknown(pUnknownOuter), m_pFilterDescriptor(NULL), m_pPinDescriptors(NULL), m_pNodeDescriptors(NULL),
      m_pConnections(NULL), m_pPort(NULL), m_pName(NULL), m_pAudioHal(NULL), m_pStreamEngine(NULL),
      m_ulEndpointIndex(ulEndpointIndex), m_bStreamOpen(0), m_ulPowerState(PowerDeviceD0), m_lStreamReferences(0),
      m_pDataRanges(NULL), m_pDataRangePointers(NULL), m_ulDataRangePointerCount(0), m_pAttributePointer(NULL),
      m_pBridgeRangePointer(NULL)
{
    // No stream holds the miniport yet.
    KeInitializeEvent(&m_StreamsGone, NotificationEvent, TRUE);
    RtlZeroMemory(&m_AttributeList, sizeof(m_AttributeList));
    RtlZeroMemory(&m_ModeAttribute, sizeof(m_ModeAttribute));
    RtlZeroMemory(&m_StreamingInterface, sizeof(m_StreamingInterface));
    RtlZeroMemory(m_Categories, sizeof(m_Categories));
}

CWaveMiniport::~CWaveMiniport()
{
    PAGED_CODE();
    // Serialised with the install and remove steps through the adapter's
    // mutex; the streams still alive (on other threads) are waited for.
    PKMUTEX pMutex = NULL;
    if (m_pAudioHal)
    {
        PDEVICE_OBJECT pFdo = m_pAudioHal->GetDeviceObject();
        if (pFdo)
            pMutex = &GetAdapterExtension(pFdo)->m_Mutex;
    }
    if (pMutex)
        KeWaitForSingleObject(pMutex, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&m_StreamsGone, Executive, KernelMode, FALSE, NULL);
    if (m_pPort)
    {
        m_pPort->Release();
        m_pPort = NULL;
    }
    FreeDescriptors();
    if (m_pStreamEngine)
    {
        m_pStreamEngine->Release();
        m_pStreamEngine = NULL;
    }
    if (m_pAudioHal)
    {
        m_pAudioHal->Release();
        m_pAudioHal = NULL;
    }
    if (m_pName)
    {
        ExFreePoolWithTag(m_pName, WAVE_POOL_TAG);
        m_pName = NULL;
    }
    if (pMutex)
        KeReleaseMutex(pMutex, FALSE);
}

void CWaveMiniport::FreeDescriptors()
{
    PVOID *blocks[] = {
        reinterpret_cast<PVOID *>(&m_pFilterDescriptor), reinterpret_cast<PVOID *>(&m_pConnections),
        reinterpret_cast<PVOID *>(&m_pNodeDescriptors),  reinterpret_cast<PVOID *>(&m_pPinDescriptors),
        reinterpret_cast<PVOID *>(&m_pDataRanges),       reinterpret_cast<PVOID *>(&m_pDataRangePointers)};
    for (PVOID *pp : blocks)
    {
        if (*pp)
            ExFreePoolWithTag(*pp, WAVE_POOL_TAG);
        *pp = NULL;
    }
    m_ulDataRangePointerCount = 0;
}

STDMETHODIMP CWaveMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID *ppObject)
{
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclic))
        return AnswerInterface(static_cast<IMiniportWaveCyclic *>(this), ppObject);
    if (IsEqualGUID(InterfaceId, IID_IMiniportAudioSignalProcessing))
        return AnswerInterface(static_cast<IMiniportAudioSignalProcessing *>(this), ppObject);
    return AnswerInterface(SubdeviceInterface(this, InterfaceId), ppObject);
}

STDMETHODIMP CWaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR *ppDescription)
{
    PAGED_CODE();
    return AnswerFilterDescriptor(m_pFilterDescriptor, ppDescription);
}

STDMETHODIMP CWaveMiniport::Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC pPort)
{
    PAGED_CODE();
    if (!pPort)
        return STATUS_INVALID_PARAMETER;
    pPort->AddRef();
    m_pPort = pPort;
    m_ulPowerState = PowerDeviceD0;

    NTSTATUS status = pUnknownAdapter
                          ? pUnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID *>(&m_pAudioHal))
                          : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status) && !m_pAudioHal)
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
    {
        status = m_pAudioHal->GetStreamEngine(m_ulEndpointIndex, &m_pStreamEngine);
        if (NT_SUCCESS(status) && !m_pStreamEngine)
            status = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status))
            m_pStreamEngine->AddRef();
        else
            m_pStreamEngine = NULL;
    }
    if (NT_SUCCESS(status))
        status = BuildDataRanges();
    if (NT_SUCCESS(status))
        status = BuildFilterDescriptor();
    if (NT_SUCCESS(status))
    {
        PWSTR pszEngineName = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, WAVE_NAME_BYTES, WAVE_POOL_TAG));
        m_pName = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, WAVE_NAME_BYTES, WAVE_POOL_TAG));
        if (!pszEngineName || !m_pName)
            status = STATUS_INSUFFICIENT_RESOURCES;
        if (NT_SUCCESS(status))
        {
            RtlZeroMemory(pszEngineName, WAVE_NAME_BYTES);
            RtlZeroMemory(m_pName, WAVE_NAME_BYTES);
            status = m_pStreamEngine->GetName(pszEngineName);
            // The engine's name is bounded by the same buffer size; the
            // last character is kept a terminator whatever it wrote.
            pszEngineName[WAVE_NAME_CCH - 1] = 0;
        }
        if (NT_SUCCESS(status))
        {
            // Bounded by the name's buffer: a longer name is cut.
            status = RtlStringCchPrintfW(m_pName, WAVE_NAME_CCH, u"%s%s", pszEngineName, u"Wave");
            if (status == STATUS_BUFFER_OVERFLOW)
                status = STATUS_SUCCESS;
        }
        if (pszEngineName)
            ExFreePoolWithTag(pszEngineName, WAVE_POOL_TAG);
    }
    if (!NT_SUCCESS(status))
    {
        FreeDescriptors();
        if (m_pName)
        {
            ExFreePoolWithTag(m_pName, WAVE_POOL_TAG);
            m_pName = NULL;
        }
        if (m_pStreamEngine)
        {
            m_pStreamEngine->Release();
            m_pStreamEngine = NULL;
        }
        if (m_pAudioHal)
        {
            m_pAudioHal->Release();
            m_pAudioHal = NULL;
        }
        m_pPort->Release();
        m_pPort = NULL;
    }
    return status;
}

// One range per subformat of the engine (DSD excepted), widened over every
// format of that subformat, the PCM range first, each followed by the
// attribute list naming the signal-processing mode attribute.
NTSTATUS CWaveMiniport::BuildDataRanges()
{
    PAGED_CODE();
    ULONG ulFormats = m_pStreamEngine->GetFormatCount();
    if (ulFormats == 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    m_pDataRanges = static_cast<KSDATARANGE_AUDIO *>(
        ExAllocatePoolWithTag(PagedPool, ulFormats * sizeof(KSDATARANGE_AUDIO), WAVE_POOL_TAG));
    if (!m_pDataRanges)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(m_pDataRanges, ulFormats * sizeof(KSDATARANGE_AUDIO));
    ULONG ulRanges = 0;
    for (ULONG i = 0; i < ulFormats; ++i)
    {
        WAVEFORMATEXTENSIBLE f;
        RtlZeroMemory(&f, sizeof(f));
        if (!NT_SUCCESS(m_pStreamEngine->GetFormat(i, &f)) || IsDsd(f))
            continue;
        KSDATARANGE_AUDIO *pRange = NULL;
        for (ULONG r = 0; r < ulRanges; ++r)
            if (IsEqualGUID(m_pDataRanges[r].DataRange.SubFormat, f.SubFormat))
                pRange = &m_pDataRanges[r];
        if (!pRange)
        {
            pRange = &m_pDataRanges[ulRanges++];
            pRange->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
            pRange->DataRange.Flags = KSDATARANGE_ATTRIBUTES;
            pRange->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            pRange->DataRange.SubFormat = f.SubFormat;
            pRange->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            pRange->MaximumChannels = f.Format.nChannels;
            pRange->MinimumBitsPerSample = pRange->MaximumBitsPerSample = f.Samples.wValidBitsPerSample;
            pRange->MinimumSampleFrequency = pRange->MaximumSampleFrequency = f.Format.nSamplesPerSec;
            continue;
        }
        if (f.Format.nChannels > pRange->MaximumChannels)
            pRange->MaximumChannels = f.Format.nChannels;
        if (f.Samples.wValidBitsPerSample < pRange->MinimumBitsPerSample)
            pRange->MinimumBitsPerSample = f.Samples.wValidBitsPerSample;
        if (f.Samples.wValidBitsPerSample > pRange->MaximumBitsPerSample)
            pRange->MaximumBitsPerSample = f.Samples.wValidBitsPerSample;
        if (f.Format.nSamplesPerSec < pRange->MinimumSampleFrequency)
            pRange->MinimumSampleFrequency = f.Format.nSamplesPerSec;
        if (f.Format.nSamplesPerSec > pRange->MaximumSampleFrequency)
            pRange->MaximumSampleFrequency = f.Format.nSamplesPerSec;
    }
    ULONG ulPcm = ulRanges;
    for (ULONG r = 0; r < ulRanges && ulPcm == ulRanges; ++r)
        if (IsEqualGUID(m_pDataRanges[r].DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
            ulPcm = r;
    if (ulPcm == ulRanges)
        return STATUS_INSUFFICIENT_RESOURCES; // nothing a wave client can play
    if (ulPcm != 0)
    {
        KSDATARANGE_AUDIO first = m_pDataRanges[0];
        m_pDataRanges[0] = m_pDataRanges[ulPcm];
        m_pDataRanges[ulPcm] = first;
    }

    m_ModeAttribute.Size = sizeof(KSATTRIBUTE);
    m_ModeAttribute.Flags = 0;
    m_ModeAttribute.Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
    m_pAttributePointer = &m_ModeAttribute;
    m_AttributeList.Count = 1;
    m_AttributeList.Attributes = &m_pAttributePointer;

    m_ulDataRangePointerCount = 2 * ulRanges;
    m_pDataRangePointers = static_cast<PKSDATARANGE *>(
        ExAllocatePoolWithTag(PagedPool, m_ulDataRangePointerCount * sizeof(PKSDATARANGE), WAVE_POOL_TAG));
    if (!m_pDataRangePointers)
    {
        m_ulDataRangePointerCount = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG r = 0; r < ulRanges; ++r)
    {
        m_pDataRangePointers[2 * r] = &m_pDataRanges[r].DataRange;
        m_pDataRangePointers[2 * r + 1] = reinterpret_cast<PKSDATARANGE>(&m_AttributeList);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CWaveMiniport::BuildFilterDescriptor()
{
    PAGED_CODE();
    BOOLEAN bCapture = IsCapture();
    m_pFilterDescriptor =
        static_cast<PPCFILTER_DESCRIPTOR>(ExAllocatePoolWithTag(PagedPool, sizeof(PCFILTER_DESCRIPTOR), WAVE_POOL_TAG));
    m_pPinDescriptors =
        static_cast<PPCPIN_DESCRIPTOR>(ExAllocatePoolWithTag(PagedPool, 2 * sizeof(PCPIN_DESCRIPTOR), WAVE_POOL_TAG));
    m_pNodeDescriptors =
        static_cast<PPCNODE_DESCRIPTOR>(ExAllocatePoolWithTag(PagedPool, sizeof(PCNODE_DESCRIPTOR), WAVE_POOL_TAG));
    m_pConnections = static_cast<PPCCONNECTION_DESCRIPTOR>(
        ExAllocatePoolWithTag(PagedPool, 2 * sizeof(PCCONNECTION_DESCRIPTOR), WAVE_POOL_TAG));
    if (!m_pFilterDescriptor || !m_pPinDescriptors || !m_pNodeDescriptors || !m_pConnections)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(m_pFilterDescriptor, sizeof(PCFILTER_DESCRIPTOR));
    RtlZeroMemory(m_pPinDescriptors, 2 * sizeof(PCPIN_DESCRIPTOR));
    RtlZeroMemory(m_pNodeDescriptors, sizeof(PCNODE_DESCRIPTOR));

    m_StreamingInterface.Set = KSINTERFACESETID_Standard;
    m_StreamingInterface.Id = KSINTERFACE_STANDARD_STREAMING;
    m_StreamingInterface.Flags = 0;
    m_pBridgeRangePointer = &WaveBridgeRange;

    PCPIN_DESCRIPTOR &stream = m_pPinDescriptors[WAVE_PIN_STREAMING];
    stream.MaxGlobalInstanceCount = 1;
    stream.MaxFilterInstanceCount = 1;
    stream.MinFilterInstanceCount = 1;
    stream.KsPinDescriptor.InterfacesCount = 1;
    stream.KsPinDescriptor.Interfaces = &m_StreamingInterface;
    stream.KsPinDescriptor.DataRangesCount = m_ulDataRangePointerCount;
    stream.KsPinDescriptor.DataRanges = m_pDataRangePointers;
    stream.KsPinDescriptor.DataFlow = bCapture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    stream.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    stream.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;

    PCPIN_DESCRIPTOR &bridge = m_pPinDescriptors[WAVE_PIN_BRIDGE];
    bridge.KsPinDescriptor.DataRangesCount = 1;
    bridge.KsPinDescriptor.DataRanges = &m_pBridgeRangePointer;
    bridge.KsPinDescriptor.DataFlow = bCapture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    bridge.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    bridge.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;

    m_pNodeDescriptors[0].Type = bCapture ? &KSNODETYPE_ADC : &KSNODETYPE_DAC;
    RtlCopyMemory(m_pConnections, bCapture ? CaptureConnections : RenderConnections,
                  2 * sizeof(PCCONNECTION_DESCRIPTOR));

    m_Categories[0] = KSCATEGORY_AUDIO;
    m_Categories[1] = bCapture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER;
    m_Categories[2] = KSCATEGORY_ENUM_PRIVATE;

    m_pFilterDescriptor->Version = 0;
    m_pFilterDescriptor->AutomationTable = &WaveFilterAutomation;
    m_pFilterDescriptor->PinSize = sizeof(PCPIN_DESCRIPTOR);
    m_pFilterDescriptor->PinCount = 2;
    m_pFilterDescriptor->Pins = m_pPinDescriptors;
    m_pFilterDescriptor->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    m_pFilterDescriptor->NodeCount = 1;
    m_pFilterDescriptor->Nodes = m_pNodeDescriptors;
    m_pFilterDescriptor->ConnectionCount = 2;
    m_pFilterDescriptor->Connections = m_pConnections;
    m_pFilterDescriptor->CategoryCount = 3;
    m_pFilterDescriptor->Categories = m_Categories;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveMiniport::ValidateFormat(PKSDATAFORMAT pDataFormat, PWAVEFORMATEXTENSIBLE *ppWaveFormat)
{
    if (!pDataFormat || !ppWaveFormat)
        return STATUS_INVALID_PARAMETER;
    *ppWaveFormat = NULL;
    if (pDataFormat->FormatSize <= 81 || !IsEqualGUID(pDataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return STATUS_INVALID_PARAMETER;
    ULONG ulOffset = 0;
    if (!WaveFormatOffset(pDataFormat->FormatSize, (pDataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) != 0, &ulOffset))
        return STATUS_INVALID_PARAMETER;
    PWAVEFORMATEXTENSIBLE pWave =
        reinterpret_cast<PWAVEFORMATEXTENSIBLE>(reinterpret_cast<PUCHAR>(pDataFormat) + ulOffset);
    // An extensible format is compared over its header and cbSize bytes,
    // which must lie inside the request and inside a 40-byte record.
    if (pWave->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE)
    {
        ULONG ulBytes = sizeof(WAVEFORMATEX) + pWave->Format.cbSize;
        if (ulBytes > sizeof(WAVEFORMATEXTENSIBLE) || ulOffset + ulBytes > pDataFormat->FormatSize)
            return STATUS_INVALID_PARAMETER;
    }
    if (!m_pStreamEngine || !NT_SUCCESS(m_pStreamEngine->IsFormatSupported(pWave)))
        return STATUS_INVALID_PARAMETER;
    *ppWaveFormat = pWave;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveMiniport::GetSignalProcessingMode(const UCHAR *pList, ULONG ulBytes, GUID *pMode)
{
    *pMode = AUDIO_SIGNALPROCESSINGMODE_RAW;
    if (!pList || ulBytes < sizeof(KSMULTIPLE_ITEM))
        return STATUS_INVALID_PARAMETER;
    KSMULTIPLE_ITEM header;
    RtlCopyMemory(&header, pList, sizeof(header));
    ULONG ulAt = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < header.Count; ++i)
    {
        if (ulAt > ulBytes || ulBytes - ulAt < sizeof(KSATTRIBUTE))
            return STATUS_INVALID_PARAMETER;
        KSATTRIBUTE attribute;
        RtlCopyMemory(&attribute, pList + ulAt, sizeof(attribute));
        if (!IsEqualGUID(attribute.Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE))
            return STATUS_NOT_SUPPORTED;
        if (ulBytes - ulAt < sizeof(KSATTRIBUTE) + sizeof(GUID) || attribute.Size != sizeof(KSATTRIBUTE) + sizeof(GUID))
            return STATUS_INVALID_PARAMETER;
        RtlCopyMemory(pMode, pList + ulAt + sizeof(KSATTRIBUTE), sizeof(GUID));
        ulAt += RoundUp8(attribute.Size);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP CWaveMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM *ppStream, PUNKNOWN pOuterUnknown, POOL_TYPE,
                                      ULONG ulPin, BOOLEAN bCapture, PKSDATAFORMAT pDataFormat,
                                      PDMACHANNEL *ppDmaChannel, PSERVICEGROUP *ppServiceGroup)
{
    PAGED_CODE();
    if (!ppStream || !ppDmaChannel || !ppServiceGroup)
        return STATUS_INVALID_PARAMETER;
    *ppStream = NULL;
    *ppDmaChannel = NULL;
    *ppServiceGroup = NULL;
    if (m_bStreamOpen)
        return STATUS_INSUFFICIENT_RESOURCES; // one stream at a time
    PWAVEFORMATEXTENSIBLE pWave = NULL;
    NTSTATUS status = ValidateFormat(pDataFormat, &pWave);
    if (!NT_SUCCESS(status))
        return status;
    if (pDataFormat->Flags & KSDATAFORMAT_ATTRIBUTES)
    {
        // The port hands the list on right behind the format; its own size
        // stays within what the client sent.
        const UCHAR *pList = reinterpret_cast<const UCHAR *>(pDataFormat) + RoundUp8(pDataFormat->FormatSize);
        KSMULTIPLE_ITEM header;
        RtlCopyMemory(&header, pList, sizeof(header));
        GUID mode;
        status = GetSignalProcessingMode(pList, header.Size, &mode);
        if (!NT_SUCCESS(status))
            return status;
        if (!IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_RAW))
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    CWaveStream *pStream = new (NonPagedPool, WAVE_POOL_TAG) CWaveStream(pOuterUnknown);
    if (!pStream)
        return STATUS_INSUFFICIENT_RESOURCES;
    pStream->NonDelegatingAddRef();
    PSERVICEGROUP pServiceGroup = NULL;
    status = pStream->Init(this, ulPin, bCapture, pDataFormat, m_pStreamEngine, &pServiceGroup);
    if (NT_SUCCESS(status))
    {
        *ppStream = static_cast<IMiniportWaveCyclicStream *>(pStream);
        pStream->NonDelegatingAddRef();
        *ppDmaChannel = static_cast<IDmaChannel *>(pStream);
        pStream->NonDelegatingAddRef();
        *ppServiceGroup = pServiceGroup;
    }
    pStream->NonDelegatingRelease();
    return status;
}

BOOLEAN CWaveMiniport::FindSubFormat(const GUID &SubFormat)
{
    ULONG ulFormats = m_pStreamEngine ? m_pStreamEngine->GetFormatCount() : 0;
    for (ULONG i = 0; i < ulFormats; ++i)
    {
        WAVEFORMATEXTENSIBLE f;
        if (NT_SUCCESS(m_pStreamEngine->GetFormat(i, &f)) && IsEqualGUID(f.SubFormat, SubFormat))
            return TRUE;
    }
    return FALSE;
}

NTSTATUS CWaveMiniport::MatchEngineFormat(PWAVEFORMATEXTENSIBLE pFormat)
{
    ULONG ulFormats = m_pStreamEngine ? m_pStreamEngine->GetFormatCount() : 0;
    for (ULONG i = 0; i < ulFormats; ++i)
    {
        WAVEFORMATEXTENSIBLE f;
        if (!NT_SUCCESS(m_pStreamEngine->GetFormat(i, &f)))
            continue;
        if (f.Format.nChannels == pFormat->Format.nChannels &&
            f.Format.nSamplesPerSec == pFormat->Format.nSamplesPerSec &&
            f.Samples.wValidBitsPerSample == pFormat->Samples.wValidBitsPerSample &&
            IsEqualGUID(f.SubFormat, pFormat->SubFormat))
        {
            RtlCopyMemory(pFormat, &f, sizeof(f));
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

ULONG CWaveMiniport::HeldClockRate()
{
    PAGED_CODE();
    IStreamClockRate *pClock = NULL;
    if (!m_pStreamEngine ||
        !NT_SUCCESS(m_pStreamEngine->QueryInterface(IID_IStreamClockRate, reinterpret_cast<PVOID *>(&pClock))) ||
        !pClock)
        return 0;
    ULONG ulRate = pClock->GetHeldClockRate(0);
    pClock->Release();
    return ulRate;
}

STDMETHODIMP CWaveMiniport::DataRangeIntersection(ULONG, PKSDATARANGE pDataRange, PKSDATARANGE pMatchingDataRange,
                                                  ULONG ulOutputBufferLength, PVOID pResultantFormat,
                                                  PULONG pulResultantFormatLength)
{
    PAGED_CODE();
    const ULONG ulResultBytes = (ULONG)WAVE_FORMAT_REQUEST_BYTES;
    if (!pDataRange || !pMatchingDataRange || !pulResultantFormatLength)
        return STATUS_INVALID_PARAMETER;
    if (!IsEqualGUID(pDataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) || !FindSubFormat(pDataRange->SubFormat))
        return STATUS_NO_MATCH;
    const KSDATARANGE_AUDIO *pOurs = reinterpret_cast<const KSDATARANGE_AUDIO *>(pMatchingDataRange);
    if (pMatchingDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_NO_MATCH;
    WAVEFORMATEXTENSIBLE wave;
    RtlZeroMemory(&wave, sizeof(wave));
    KSDATAFORMAT header;
    ULONG ulSampleSize = 0;
    if (!IsEqualGUID(pDataRange->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD))
    {
        if (IsEqualGUID(pDataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
            return STATUS_NOT_SUPPORTED;
        if (ulOutputBufferLength == 0)
        {
            *pulResultantFormatLength = ulResultBytes;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (ulOutputBufferLength < ulResultBytes)
            return STATUS_BUFFER_TOO_SMALL;
        if (pDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
            return STATUS_INVALID_PARAMETER;
        const KSDATARANGE_AUDIO *pClient = reinterpret_cast<const KSDATARANGE_AUDIO *>(pDataRange);
        if (pOurs->MaximumSampleFrequency < pClient->MinimumSampleFrequency ||
            pClient->MaximumSampleFrequency < pOurs->MinimumSampleFrequency ||
            pOurs->MaximumBitsPerSample < pClient->MinimumBitsPerSample ||
            pClient->MaximumBitsPerSample < pOurs->MinimumBitsPerSample)
            return STATUS_NO_MATCH;
        if (!pResultantFormat)
            return STATUS_INVALID_PARAMETER;
        ULONG ulRate = Smaller(pOurs->MaximumSampleFrequency, pClient->MaximumSampleFrequency);
        // While other streams run the endpoint's clock, its rate is the only
        // one a pin of this endpoint can run at.
        ULONG ulHeld = HeldClockRate();
        if (ulHeld)
        {
            if (ulHeld > ulRate || ulHeld < pOurs->MinimumSampleFrequency || ulHeld < pClient->MinimumSampleFrequency)
                return STATUS_NO_MATCH;
            ulRate = ulHeld;
        }
        RtlCopyMemory(&header, pDataRange, sizeof(header));
        header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        wave.Format.nChannels = (WORD)Smaller(pOurs->MaximumChannels, pClient->MaximumChannels);
        wave.Format.nSamplesPerSec = ulRate;
        wave.Samples.wValidBitsPerSample = (WORD)Smaller(pOurs->MaximumBitsPerSample, pClient->MaximumBitsPerSample);
        wave.SubFormat = pDataRange->SubFormat;
        NTSTATUS status = MatchEngineFormat(&wave);
        if (!NT_SUCCESS(status))
            return status;
        ulSampleSize = wave.Format.nBlockAlign;
    }
    else
    {
        if (ulOutputBufferLength == 0)
        {
            *pulResultantFormatLength = ulResultBytes;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (ulOutputBufferLength < ulResultBytes)
            return STATUS_BUFFER_TOO_SMALL;
        if (!pResultantFormat)
            return STATUS_INVALID_PARAMETER;
        ULONG ulRate = pOurs->MaximumSampleFrequency;
        ULONG ulHeld = HeldClockRate();
        if (ulHeld)
        {
            if (ulHeld > ulRate || ulHeld < pOurs->MinimumSampleFrequency)
                return STATUS_NO_MATCH;
            ulRate = ulHeld;
        }
        RtlCopyMemory(&header, pMatchingDataRange, sizeof(header));
        wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        wave.Format.nChannels = (WORD)pOurs->MaximumChannels;
        wave.Format.nSamplesPerSec = ulRate;
        wave.Format.wBitsPerSample = (WORD)pOurs->MaximumBitsPerSample;
        wave.Format.nBlockAlign = (WORD)(wave.Format.nChannels * wave.Format.wBitsPerSample / 8);
        wave.Format.nAvgBytesPerSec = wave.Format.nSamplesPerSec * wave.Format.nBlockAlign;
        wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        wave.Samples.wValidBitsPerSample = (WORD)pOurs->MaximumBitsPerSample;
        wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        NTSTATUS status = MatchEngineFormat(&wave);
        if (!NT_SUCCESS(status))
            return status;
    }
    header.FormatSize = ulResultBytes;
    header.SampleSize = ulSampleSize;
    RtlCopyMemory(pResultantFormat, &header, sizeof(header));
    RtlCopyMemory(static_cast<PUCHAR>(pResultantFormat) + sizeof(header), &wave, sizeof(wave));
    *pulResultantFormatLength = ulResultBytes;
    return STATUS_SUCCESS;
}

STDMETHODIMP CWaveMiniport::GetModes(ULONG ulPin, GUID *pModes, ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    if (ulPin != WAVE_PIN_STREAMING)
        return STATUS_NOT_SUPPORTED;
    if (pModes)
    {
        if (*pulCount == 0)
        {
            *pulCount = 1;
            return STATUS_BUFFER_TOO_SMALL;
        }
        pModes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
    }
    *pulCount = 1;
    return STATUS_SUCCESS;
}

// The control id of the engine's Stream terminal: input terminals on a
// render path, output terminals on a capture path; the last one found wins.
STDMETHODIMP CWaveMiniport::MapBridgeTerminal(ULONG *pulValue)
{
    PAGED_CODE();
    if (!pulValue || !m_pStreamEngine)
        return STATUS_SUCCESS;
    ULONG ulWantedType = IsCapture() ? 1 : 0;
    ULONG ulCount = m_pStreamEngine->GetNodeCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (!NT_SUCCESS(m_pStreamEngine->GetNode(i, &pNode)) || !pNode || pNode->GetNodeType() != ulWantedType)
            continue;
        ITerminalInfo *pInfo = NULL;
        if (!NT_SUCCESS(pNode->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(&pInfo))) || !pInfo)
            continue;
        ULONG ulKind = ~0u;
        if (NT_SUCCESS(pInfo->GetKind(&ulKind)) && ulKind == EndpointStream)
            *pulValue = pNode->GetId();
        pInfo->Release();
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP CWaveMiniport::GetName(PWSTR *ppszName)
{
    return AnswerSubdeviceName(m_pName, ppszName);
}

STDMETHODIMP_(void) CWaveMiniport::PowerChangeNotify(POWER_STATE PowerState)
{
    ULONG ulState = RequestedDeviceState(PowerState);
    if (ulState >= PowerDeviceD0 && ulState <= PowerDeviceD3 && ulState != m_ulPowerState)
        m_ulPowerState = ulState;
}

NTSTATUS CWaveMiniport::PropertyHandlerEndpointInfo(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    if (!pRequest || !pRequest->PropertyItem || !pRequest->PropertyItem->Set ||
        !IsEqualGUID(*pRequest->PropertyItem->Set, PROPSETID_DriverPrivate) ||
        pRequest->PropertyItem->Id != DRIVERPRIVATE_ENDPOINT_CAPS)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (pRequest->ValueSize < sizeof(EndpointCaps) || !pRequest->Value)
        return STATUS_INVALID_DEVICE_REQUEST;
    CWaveMiniport *pThis = pRequest->MajorTarget
                               ? static_cast<CWaveMiniport *>(static_cast<IMiniportWaveCyclic *>(pRequest->MajorTarget))
                               : NULL;
    if (!pThis || !pThis->m_pAudioHal)
        return STATUS_INVALID_DEVICE_REQUEST;
    pRequest->ValueSize = sizeof(EndpointCaps);
    return pThis->m_pAudioHal->GetEndpointCaps(pThis->m_ulEndpointIndex, static_cast<EndpointCaps *>(pRequest->Value));
}

void CWaveMiniport::AddStreamReference()
{
    if (InterlockedIncrement(&m_lStreamReferences) == 1)
        KeClearEvent(&m_StreamsGone);
}

void CWaveMiniport::ReleaseStreamReference()
{
    if (InterlockedDecrement(&m_lStreamReferences) == 0)
        KeSetEvent(&m_StreamsGone, IO_NO_INCREMENT, FALSE);
}
