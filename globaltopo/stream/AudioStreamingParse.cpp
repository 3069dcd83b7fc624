// The AudioStreaming parse: the walks over the AudioStreaming interfaces, the
// engines they make, the format lists of both class versions, the path walks
// through the audio-control graph and the output-type binding.
#include "stream/AudioStreamingParse.h"
#include "control/Uac2Units.h"
#include "stream/SoftwareNodes.h"
#include "stream/UacStreams.h"

const ULONG STANDARD_SAMPLE_RATES[STANDARD_SAMPLE_RATE_COUNT] = {8000,  11025, 16000, 22050, 32000,
                                                                 44100, 48000, 88200, 96000};

namespace
{
#define USB_INTERFACE_DESCRIPTOR_BYTES 9
#define UAC_STREAM_POOL_TAG_1 '1CAU' // "UAC1"
#define UAC_STREAM_POOL_TAG_2 '2CAU' // "UAC2"

ULONG StreamPoolTag(ULONG ulVersion)
{
    return ulVersion == UAC_VERSION_2 ? UAC_STREAM_POOL_TAG_2 : UAC_STREAM_POOL_TAG_1;
}

ULONG Read16(const UCHAR *p)
{
    return (ULONG)p[0] | (ULONG)p[1] << 8;
}

ULONG Read24(const UCHAR *p)
{
    return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16;
}

ULONG Read32(const UCHAR *p)
{
    return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24;
}

// The channel mask of a UAC1 record: the layouts the format's channel count
// stands for, on render; capture keeps only mono and stereo.
ULONG Uac1ChannelMask(ULONG ulChannels, ULONG ulDirection)
{
    switch (ulChannels)
    {
    case 1:
        return KSAUDIO_SPEAKER_MONO;
    case 2:
        return KSAUDIO_SPEAKER_STEREO;
    case 4:
        return ulDirection == STREAM_DIRECTION_RENDER ? 0x33 : 0;
    case 6:
        return ulDirection == STREAM_DIRECTION_RENDER ? 0x3F : 0;
    case 8:
        return ulDirection == STREAM_DIRECTION_RENDER ? 0x63F : 0;
    default:
        return 0;
    }
}

// The base record of a format: everything but the rate and the subformat.
void InitFormatRecord(WAVEFORMATEXTENSIBLE *pFormat, ULONG ulChannels, ULONG ulContainerBytes, ULONG ulValidBits,
                      ULONG ulChannelMask)
{
    RtlZeroMemory(pFormat, sizeof(*pFormat));
    pFormat->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    pFormat->Format.nChannels = (WORD)ulChannels;
    pFormat->Format.nBlockAlign = (WORD)(ulChannels * ulContainerBytes);
    pFormat->Format.wBitsPerSample = (WORD)(8 * ulContainerBytes);
    pFormat->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    pFormat->Samples.wValidBitsPerSample = (WORD)ulValidBits;
    pFormat->dwChannelMask = ulChannelMask;
    pFormat->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}

// A record with no channels or no sample size describes no data that could
// be moved (every later step divides by its block size).
BOOLEAN IsMovableFormat(const WAVEFORMATEXTENSIBLE *pFormat)
{
    return pFormat->Format.nChannels != 0 && pFormat->Format.nBlockAlign != 0;
}

// Adds one record at a rate with a subformat.
NTSTATUS AddRateRecord(CUsbIsoStream *pEngine, WAVEFORMATEXTENSIBLE *pFormat, ULONG ulRate, REFGUID SubFormat,
                       ULONG ulAlternateSetting)
{
    pFormat->Format.nSamplesPerSec = ulRate;
    pFormat->Format.nAvgBytesPerSec = ulRate * pFormat->Format.nBlockAlign;
    pFormat->SubFormat = SubFormat;
    // A rate whose packets the setting's endpoint cannot hold at this bus
    // speed would lose audio: the setting does not offer it.
    if (!pEngine->SettingCarriesFormat((UCHAR)ulAlternateSetting, pFormat))
        return STATUS_SUCCESS;
    return pEngine->AddAltSettingFormat(pFormat, (UCHAR)ulAlternateSetting);
}

// The ids of a walk over the control graph: a queue that holds each id at
// most once, so that a walk ends after at most as many steps as the device
// has nodes, whatever cycles the device's descriptors draw. Ids are queued
// only when they name a node of the device; an id that names none (an
// unresolved source) ends its branch.
class CNodeIdQueue
{
  public:
    CNodeIdQueue(CAudioHal *pHal, ULONG ulTag)
        : m_pHal(pHal), m_pIds(NULL), m_ulCapacity(0), m_ulHead(0), m_ulTail(0), m_ulTag(ulTag)
    {
    }
    ~CNodeIdQueue()
    {
        if (m_pIds)
            ExFreePoolWithTag(m_pIds, m_ulTag);
    }
    NTSTATUS Init()
    {
        // Each node is queued at most once.
        m_ulCapacity = m_pHal->GetNodeCount();
        if (!m_ulCapacity)
            return STATUS_SUCCESS;
        m_pIds = static_cast<ULONG *>(ExAllocatePoolWithTag(PagedPool, m_ulCapacity * sizeof(ULONG), m_ulTag));
        return m_pIds ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    // Queues an id that names a node and was never queued before.
    void Push(ULONG ulId)
    {
        IUacUnit *pNode = NULL;
        if (!NT_SUCCESS(m_pHal->FindNode(ulId, &pNode)) || !pNode)
            return;
        for (ULONG i = 0; i < m_ulTail; ++i)
            if (m_pIds[i] == ulId)
                return;
        if (m_ulTail < m_ulCapacity)
            m_pIds[m_ulTail++] = ulId;
    }
    // Queues the source ids of a node.
    NTSTATUS PushSources(IUacUnit *pNode)
    {
        ULONG ulCount = pNode->GetSourceCount();
        if (!ulCount)
            return STATUS_SUCCESS;
        ULONG *pulIds = static_cast<ULONG *>(ExAllocatePoolWithTag(PagedPool, ulCount * sizeof(ULONG), m_ulTag));
        if (!pulIds)
            return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = pNode->GetSourceIds(&ulCount, pulIds);
        if (NT_SUCCESS(status))
            for (ULONG i = 0; i < ulCount; ++i)
                Push(pulIds[i]);
        ExFreePoolWithTag(pulIds, m_ulTag);
        return status;
    }
    // The next id and its node; FALSE when the queue is empty.
    BOOLEAN Pop(ULONG *pulId, IUacUnit **ppNode)
    {
        while (m_ulHead < m_ulTail)
        {
            *pulId = m_pIds[m_ulHead++];
            if (NT_SUCCESS(m_pHal->FindNode(*pulId, ppNode)) && *ppNode)
                return TRUE;
        }
        return FALSE;
    }

  private:
    CAudioHal *m_pHal;
    ULONG *m_pIds;
    ULONG m_ulCapacity;
    ULONG m_ulHead;
    ULONG m_ulTail;
    ULONG m_ulTag;
};

// Breadth-first search upstream from an output terminal node for the
// engine's terminal node.
NTSTATUS ReachesTerminal(CAudioHal *pHal, ULONG ulTag, ULONG ulFromId, ULONG ulTerminalNodeId, BOOLEAN *pbFound)
{
    *pbFound = FALSE;
    CNodeIdQueue queue(pHal, ulTag);
    NTSTATUS status = queue.Init();
    if (!NT_SUCCESS(status))
        return status;
    queue.Push(ulFromId);
    ULONG ulId = 0;
    IUacUnit *pNode = NULL;
    while (queue.Pop(&ulId, &pNode))
    {
        if (ulId == ulTerminalNodeId)
        {
            *pbFound = TRUE;
            return STATUS_SUCCESS;
        }
        status = queue.PushSources(pNode);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

// Whether a control node is the output terminal of a physical output: node
// type 1 with a terminal kind other than a USB stream.
BOOLEAN IsPhysicalOutputNode(IUacUnit *pNode)
{
    if (pNode->GetNodeType() != UacNodeOutputTerminal)
        return FALSE;
    ITerminalInfo *pInfo = NULL;
    if (!NT_SUCCESS(pNode->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(&pInfo))) || !pInfo)
        return FALSE;
    ULONG ulKind = EndpointStream;
    NTSTATUS status = pInfo->GetKind(&ulKind);
    pInfo->Release();
    return NT_SUCCESS(status) && ulKind != EndpointStream;
}

// ---------------------------------------------------------------------------
// The walk over the AudioStreaming interfaces, shared by both versions.
// ---------------------------------------------------------------------------
// What one interface's walk has gathered so far.
struct StreamingInterfaceState
{
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    CUsbIsoStream *Engine; // no reference of the walk's own: the family's list holds it
    ULONG TerminalNodeId;
    ULONG ClockNodeId;
    // UAC1: the latest AS_GENERAL's wFormatTag. UAC2: the latest AS_GENERAL's
    // format type, formats, channels and channel configuration.
    USHORT FormatTag;
    UCHAR FormatType;
    ULONG Formats;
    ULONG Channels;
    ULONG ChannelConfig;
    const Uac1StreamingHooks *Hooks; // a family's, or NULL
};

// Makes the engine of an interface from its first AS_GENERAL's terminal
// link: its direction from the terminal's subtype, its terminal node and,
// for UAC2, the node of the terminal's clock; then its path.
NTSTATUS CreateEngineForLink(CUac1Device *pFamily, ULONG ulVersion, ULONG ulTerminalLink,
                             StreamingInterfaceState *pState)
{
    IUacUnit *pTerminal = NULL;
    NTSTATUS status = pFamily->FindFamilyUnit(ulTerminalLink, &pTerminal);
    if (!NT_SUCCESS(status))
    {
        DbgPrint("Device refused: AudioStreaming interface %u links to terminal %u, which the AudioControl "
                 "interface does not have\n",
                 pState->InterfaceNumber, ulTerminalLink);
        return status;
    }
    ULONG ulDirection;
    if (pTerminal->GetNodeType() == UAC1_INPUT_TERMINAL)
        ulDirection = STREAM_DIRECTION_RENDER;
    else if (pTerminal->GetNodeType() == UAC1_OUTPUT_TERMINAL)
        ulDirection = STREAM_DIRECTION_CAPTURE;
    else
    {
        DbgPrint("Device refused: AudioStreaming interface %u links to entity %u, which is no terminal\n",
                 pState->InterfaceNumber, ulTerminalLink);
        return STATUS_INVALID_PARAMETER;
    }
    status = CUacEntity::FromUnit(pTerminal)->GetLastNodeId(&pState->TerminalNodeId);
    if (!NT_SUCCESS(status))
        return status;
    pState->ClockNodeId = UAC_NO_SOURCE_ID;
    if (ulVersion == UAC_VERSION_2)
    {
        ITerminalClockLink *pLink = NULL;
        status = pTerminal->QueryInterface(IID_ITerminalClockLink, reinterpret_cast<PVOID *>(&pLink));
        if (!NT_SUCCESS(status))
            return status;
        ULONG ulClockId = 0;
        status = pLink->GetClockSourceId(&ulClockId);
        pLink->Release();
        IUacUnit *pClock = NULL;
        if (NT_SUCCESS(status))
            status = pFamily->FindFamilyUnit(ulClockId, &pClock);
        if (NT_SUCCESS(status))
            status = CUacEntity::FromUnit(pClock)->GetLastNodeId(&pState->ClockNodeId);
        if (!NT_SUCCESS(status))
        {
            DbgPrint("Device refused: terminal %u of AudioStreaming interface %u runs from clock %u, which is no "
                     "clock source of the device: 0x%08X\n",
                     ulTerminalLink, pState->InterfaceNumber, ulClockId, status);
            return status;
        }
    }
    CUsbIsoStream *pEngine = NULL;
    if (pState->Hooks && pState->Hooks->CreateEngine)
        status = pState->Hooks->CreateEngine(pFamily, ulDirection, pState->InterfaceNumber, pState->TerminalNodeId,
                                             &pEngine);
    else
        status = CreateUacStreamEngine(pFamily, ulVersion, ulDirection, pState->InterfaceNumber,
                                       pState->TerminalNodeId, pState->ClockNodeId, &pEngine);
    if (!NT_SUCCESS(status))
        return status;
    pState->Engine = pEngine;
    status = FindTerminalPath(pFamily, pEngine, pState->TerminalNodeId);
    // The family's list keeps the engine.
    pEngine->Release();
    return status;
}

// A FORMAT_TYPE descriptor of a UAC1 interface: the base record from its
// fields, the list, and for capture below four channels the same list again
// without a channel mask.
NTSTATUS OnUac1FormatType(CUac1Device *pFamily, const UCHAR *pDescriptor, const StreamingInterfaceState &state)
{
    UCHAR ucFormatType = pDescriptor[3];
    if (ucFormatType != UAC_FORMAT_TYPE_I && ucFormatType != UAC_FORMAT_TYPE_III)
        return STATUS_INVALID_PARAMETER;
    ULONG ulChannels = pDescriptor[4];
    ULONG ulDirection = state.Engine->GetDirection();
    WAVEFORMATEXTENSIBLE format;
    InitFormatRecord(&format, ulChannels, pDescriptor[5], pDescriptor[6], Uac1ChannelMask(ulChannels, ulDirection));
    if (state.Hooks && state.Hooks->AdjustFormat)
        state.Hooks->AdjustFormat(state.Engine, pDescriptor, state.AlternateSetting, &format);
    NTSTATUS status =
        BuildUac1FormatList(pFamily, state.Engine, pDescriptor, state.FormatTag, state.AlternateSetting, &format);
    if (NT_SUCCESS(status) && ulDirection == STREAM_DIRECTION_CAPTURE && ulChannels < 4)
    {
        InitFormatRecord(&format, ulChannels, pDescriptor[5], pDescriptor[6], 0);
        status =
            BuildUac1FormatList(pFamily, state.Engine, pDescriptor, state.FormatTag, state.AlternateSetting, &format);
    }
    return status;
}

// A FORMAT_TYPE descriptor of a UAC2 interface: the format type and the
// channels come from the latest AS_GENERAL, the sample size from here.
NTSTATUS OnUac2FormatType(CUac1Device *pFamily, const UCHAR *pDescriptor, const StreamingInterfaceState &state)
{
    if (state.FormatType != UAC_FORMAT_TYPE_I && state.FormatType != UAC_FORMAT_TYPE_III)
        return STATUS_INVALID_PARAMETER;
    WAVEFORMATEXTENSIBLE format;
    InitFormatRecord(&format, state.Channels, pDescriptor[4], pDescriptor[5], state.ChannelConfig);
    return BuildUac2FormatList(pFamily, state.Engine, state.ClockNodeId, state.FormatType, state.Formats,
                               state.AlternateSetting, &format);
}

// One class-specific interface descriptor of an AudioStreaming interface.
NTSTATUS OnStreamingDescriptor(CUac1Device *pFamily, ULONG ulVersion, const UCHAR *pDescriptor,
                               StreamingInterfaceState *pState)
{
    NTSTATUS status = UacValidateDescriptor(ulVersion, UacStreamingInterface, pDescriptor);
    if (status == STATUS_UNSUCCESSFUL)
        return status;
    UCHAR ucSubtype = pDescriptor[2];
    if (ucSubtype == UAC_AS_GENERAL && NT_SUCCESS(status))
    {
        if (ulVersion == UAC_VERSION_2)
        {
            pState->FormatType = pDescriptor[5];
            pState->Formats = Read32(pDescriptor + 6);
            pState->Channels = pDescriptor[10];
            pState->ChannelConfig = Read32(pDescriptor + 11);
        }
        else
        {
            pState->FormatTag = (USHORT)Read16(pDescriptor + 5);
        }
        if (!pState->Engine)
            return CreateEngineForLink(pFamily, ulVersion, pDescriptor[3], pState);
        return STATUS_SUCCESS;
    }
    if (ucSubtype == UAC_FORMAT_TYPE)
    {
        // A format type the table has no row for is one this driver does
        // not read.
        if (!pState->Engine || !NT_SUCCESS(status))
            return STATUS_INVALID_PARAMETER;
        return ulVersion == UAC_VERSION_2 ? OnUac2FormatType(pFamily, pDescriptor, *pState)
                                          : OnUac1FormatType(pFamily, pDescriptor, *pState);
    }
    // Other subtypes carry nothing the parse reads.
    return STATUS_SUCCESS;
}

// Walks one AudioStreaming interface, from its (first) interface descriptor
// to the first descriptor that belongs to no setting of it; *ppEnd is that
// descriptor, or NULL when the walk reached the end of the block.
NTSTATUS WalkStreamingInterface(CUac1Device *pFamily, ULONG ulVersion, const UCHAR *pInterface, ULONG ulLength,
                                const Uac1StreamingHooks *pHooks, const UCHAR **ppEnd)
{
    StreamingInterfaceState state;
    RtlZeroMemory(&state, sizeof(state));
    state.InterfaceNumber = pInterface[2];
    state.Hooks = pHooks;
    *ppEnd = NULL;
    CUacDescriptorWalker walker(pInterface, ulLength);
    NTSTATUS status = STATUS_SUCCESS;
    for (const UCHAR *p = walker.Next(); p; p = walker.Next())
    {
        UCHAR ucType = p[1];
        if (ucType == USB_INTERFACE_DESCRIPTOR_TYPE)
        {
            if (p[0] < USB_INTERFACE_DESCRIPTOR_BYTES)
                return STATUS_UNSUCCESSFUL;
            if (p[2] != state.InterfaceNumber)
            {
                *ppEnd = p;
                break;
            }
            state.AlternateSetting = p[3];
        }
        else if (ucType == USB_CS_INTERFACE)
        {
            status = OnStreamingDescriptor(pFamily, ulVersion, p, &state);
            if (!NT_SUCCESS(status))
                return status;
        }
        else if (ucType != USB_ENDPOINT_DESCRIPTOR_TYPE && ucType != USB_CS_ENDPOINT)
        {
            *ppEnd = p;
            break;
        }
    }
    if (!NT_SUCCESS(walker.Status()))
        return walker.Status();
    if (!state.Engine)
        return status;
    // A bare path gets its software nodes once the whole path is known.
    status = ulVersion == UAC_VERSION_2 ? AddUac2StreamSoftwareNodes(pFamily, state.Engine)
                                        : AddStreamSoftwareNodes(pFamily, state.Engine);
    if (NT_SUCCESS(status))
        status = AllocateEngineBuffers(state.Engine);
    return status;
}

NTSTATUS ParseAudioStreaming(CUac1Device *pFamily, ULONG ulVersion, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration,
                             const UCHAR *pDescriptor, ULONG ulLength, const Uac1StreamingHooks *pHooks)
{
    PAGED_CODE();
    UCHAR ucProtocol = ulVersion == UAC_VERSION_2 ? UAC2_INTERFACE_PROTOCOL : UAC1_INTERFACE_PROTOCOL;
    if (!pFamily || !pConfiguration || !pDescriptor || ulLength < USB_INTERFACE_DESCRIPTOR_BYTES ||
        pDescriptor[0] < USB_INTERFACE_DESCRIPTOR_BYTES || pDescriptor[1] != USB_INTERFACE_DESCRIPTOR_TYPE ||
        pDescriptor[5] != USB_DEVICE_CLASS_AUDIO || pDescriptor[6] != AUDIO_SUBCLASS_STREAMING ||
        pDescriptor[7] != ucProtocol)
        return STATUS_INVALID_PARAMETER;
    const UCHAR *pEndOfBlock = pDescriptor + ulLength;
    const UCHAR *pInterface = pDescriptor;
    while (pInterface)
    {
        const UCHAR *pEnd = NULL;
        NTSTATUS status =
            WalkStreamingInterface(pFamily, ulVersion, pInterface, (ULONG)(pEndOfBlock - pInterface), pHooks, &pEnd);
        if (!NT_SUCCESS(status))
            return status;
        if (!pEnd)
            break;
        // The next AudioStreaming interface of any protocol, from where the
        // walk ended (the search only moves forward).
        pInterface = reinterpret_cast<const UCHAR *>(USBD_ParseConfigurationDescriptorEx(
            const_cast<PUSB_CONFIGURATION_DESCRIPTOR>(pConfiguration), const_cast<UCHAR *>(pEnd), -1, -1,
            USB_DEVICE_CLASS_AUDIO, AUDIO_SUBCLASS_STREAMING, -1));
        if (pInterface && (pInterface < pEnd || pInterface >= pEndOfBlock))
            pInterface = NULL;
    }
    return BindOutputTypeClients(pFamily);
}
} // namespace

// ---------------------------------------------------------------------------
// Engines
// ---------------------------------------------------------------------------
NTSTATUS CreateUacStreamEngine(CUac1Device *pFamily, ULONG ulVersion, ULONG ulDirection, ULONG ulInterfaceNumber,
                               ULONG ulTerminalNodeId, ULONG ulClockNodeId, CUsbIsoStream **ppEngine)
{
    PAGED_CODE();
    if (!pFamily || !ppEngine)
        return STATUS_INVALID_PARAMETER;
    *ppEngine = NULL;
    // The stream class of the class version and direction; UAC2 streams set
    // their rates on the interface's clock node.
    ULONG ulTag = StreamPoolTag(ulVersion);
    BOOLEAN bRender = ulDirection == STREAM_DIRECTION_RENDER;
    CUsbIsoStream *pEngine;
    if (ulVersion == UAC_VERSION_2)
        pEngine = bRender ? static_cast<CUsbIsoStream *>(new (NonPagedPool, ulTag) CUac2RenderStream(
                                NULL, ulInterfaceNumber, ulTerminalNodeId, ulClockNodeId))
                          : static_cast<CUsbIsoStream *>(new (NonPagedPool, ulTag) CUac2CaptureStream(
                                NULL, ulInterfaceNumber, ulTerminalNodeId, ulClockNodeId));
    else
        pEngine = bRender
                      ? static_cast<CUsbIsoStream *>(new (NonPagedPool, ulTag)
                                                         CUac1RenderStream(NULL, ulInterfaceNumber, ulTerminalNodeId))
                      : static_cast<CUsbIsoStream *>(new (NonPagedPool, ulTag)
                                                         CUac1CaptureStream(NULL, ulInterfaceNumber, ulTerminalNodeId));
    if (!pEngine)
        return STATUS_INSUFFICIENT_RESOURCES;
    pEngine->AddRef();
    CAudioHal *pHal = pFamily;
    NTSTATUS status = pEngine->StartEngine(ulDirection, static_cast<IAudioHal *>(pHal));
    if (NT_SUCCESS(status))
        status = pHal->AddStreamEngine(pEngine);
    if (!NT_SUCCESS(status))
    {
        pEngine->Release();
        return status;
    }
    *ppEngine = pEngine;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Format lists
// ---------------------------------------------------------------------------
NTSTATUS BuildUac1FormatList(CUac1Device *pFamily, CUsbIsoStream *pEngine, const UCHAR *pFormatType, USHORT wFormatTag,
                             ULONG ulAlternateSetting, WAVEFORMATEXTENSIBLE *pFormat)
{
    PAGED_CODE();
    if (!pFamily || !pEngine || !pFormatType || !pFormat)
        return STATUS_INVALID_PARAMETER;
    UCHAR ucFormatType = pFormatType[3];
    if (ucFormatType == UAC_FORMAT_TYPE_III && !(wFormatTag & UAC1_FORMAT_TYPE_III_TAG_MASK))
        return STATUS_UNSUCCESSFUL;
    if (ucFormatType != UAC_FORMAT_TYPE_I && ucFormatType != UAC_FORMAT_TYPE_III)
        return STATUS_INVALID_PARAMETER;
    ULONG ulCount = pFormatType[7];
    const ULONG *pulRates = NULL;
    ULONG *pulDiscrete = NULL;
    if (ulCount)
    {
        pulDiscrete =
            static_cast<ULONG *>(ExAllocatePoolWithTag(PagedPool, ulCount * sizeof(ULONG), UAC_STREAM_POOL_TAG_1));
        if (!pulDiscrete)
            return STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG i = 0; i < ulCount; ++i)
            pulDiscrete[i] = Read24(pFormatType + 8 + 3 * i);
        pulRates = pulDiscrete;
    }
    else
    {
        // A continuous range: the standard rates from the first at or above
        // the lower bound to the first at or above the upper bound, in
        // either order of the bounds.
        ULONG ulLower = Read24(pFormatType + 8), ulUpper = Read24(pFormatType + 11);
        ULONG i = 0, j = 0;
        while (i < STANDARD_SAMPLE_RATE_COUNT && STANDARD_SAMPLE_RATES[i] < ulLower)
            ++i;
        while (j < STANDARD_SAMPLE_RATE_COUNT && STANDARD_SAMPLE_RATES[j] < ulUpper)
            ++j;
        if (i == STANDARD_SAMPLE_RATE_COUNT || j == STANDARD_SAMPLE_RATE_COUNT)
        {
            DbgPrint("Device refused: AudioStreaming interface %u setting %u has a continuous rate range up to %u "
                     "Hz, above the highest rate served (%u Hz)\n",
                     pEngine->GetInterfaceNumber(), ulAlternateSetting, ulLower > ulUpper ? ulLower : ulUpper,
                     STANDARD_SAMPLE_RATES[STANDARD_SAMPLE_RATE_COUNT - 1]);
            return STATUS_INVALID_PARAMETER;
        }
        ULONG ulFirst = i < j ? i : j;
        ULONG ulLast = i < j ? j : i;
        pulRates = STANDARD_SAMPLE_RATES + ulFirst;
        ulCount = ulLast - ulFirst + 1;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG r = 0; r < ulCount && NT_SUCCESS(status) && IsMovableFormat(pFormat); ++r)
    {
        if (!pulRates[r])
            continue;
        if (ucFormatType == UAC_FORMAT_TYPE_I)
        {
            status = AddRateRecord(pEngine, pFormat, pulRates[r], KSDATAFORMAT_SUBTYPE_PCM, ulAlternateSetting);
            continue;
        }
        status = AddRateRecord(pEngine, pFormat, pulRates[r], KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, ulAlternateSetting);
        if (NT_SUCCESS(status))
            status = AddRateRecord(pEngine, pFormat, pulRates[r], KSDATAFORMAT_SUBTYPE_WMA_SPDIF, ulAlternateSetting);
    }
    if (pulDiscrete)
        ExFreePoolWithTag(pulDiscrete, UAC_STREAM_POOL_TAG_1);
    return status;
}

NTSTATUS BuildUac2FormatList(CUac1Device *pFamily, CUsbIsoStream *pEngine, ULONG ulClockNodeId, UCHAR bFormatType,
                             ULONG bmFormats, ULONG ulAlternateSetting, WAVEFORMATEXTENSIBLE *pFormat)
{
    PAGED_CODE();
    if (!pFamily || !pEngine || !pFormat)
        return STATUS_INVALID_PARAMETER;
    IUacUnit *pNode = NULL;
    NTSTATUS status = pFamily->FindNode(ulClockNodeId, &pNode);
    if (!NT_SUCCESS(status))
        return status;
    IClockSource *pClock = NULL;
    status = pNode->QueryInterface(IID_IClockSource, reinterpret_cast<PVOID *>(&pClock));
    if (!NT_SUCCESS(status))
        return status;
    LONG lCount = 0;
    ULONG *pulRates = NULL;
    // An internal fixed clock the host cannot set runs at the one rate it
    // reports, whatever its range lists: only that rate is offered. When the
    // device does not report it, no rate of the clock is: an open would
    // read the clock again and refuse every other rate anyway.
    ULONG ulFixedRate = 0;
    NTSTATUS fixed = STATUS_NOT_SUPPORTED;
    IFixedRateClock *pFixed = NULL;
    if (NT_SUCCESS(pNode->QueryInterface(IID_IFixedRateClock, reinterpret_cast<PVOID *>(&pFixed))) && pFixed)
    {
        fixed = pFixed->GetFixedRate(&ulFixedRate);
        pFixed->Release();
    }
    if (fixed != STATUS_NOT_SUPPORTED)
    {
        status = STATUS_SUCCESS;
        if (NT_SUCCESS(fixed))
        {
            lCount = 1;
            pulRates = &ulFixedRate;
        }
        else
            DbgPrint("Alternate setting %u offers no rate: its fixed clock (node %u) did not report its rate: "
                     "0x%08X\n",
                     ulAlternateSetting, ulClockNodeId, fixed);
    }
    else
    {
        status = pClock->GetRateCount(&lCount);
        if (NT_SUCCESS(status) && lCount > 0)
        {
            pulRates = static_cast<ULONG *>(
                ExAllocatePoolWithTag(PagedPool, (ULONG)lCount * sizeof(ULONG), UAC_STREAM_POOL_TAG_2));
            status = pulRates ? pClock->GetRates(&lCount, pulRates) : STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    BOOLEAN bPcm = bFormatType == UAC_FORMAT_TYPE_I && (bmFormats & UAC2_FORMAT_TYPE_I_PCM);
    BOOLEAN bDsd = bFormatType == UAC_FORMAT_TYPE_I && !bPcm &&
                   (bmFormats & (UAC2_FORMAT_TYPE_I_RAW_DATA | UAC2_FORMAT_TYPE_I_DSD_BIT15));
    BOOLEAN bAc3 = bFormatType == UAC_FORMAT_TYPE_III && (bmFormats & UAC2_FORMAT_TYPE_III_AC3);
    BOOLEAN bWma = bFormatType == UAC_FORMAT_TYPE_III && (bmFormats & UAC2_FORMAT_TYPE_III_WMA);
    for (LONG r = 0; pulRates && NT_SUCCESS(status) && r < lCount && IsMovableFormat(pFormat); ++r)
    {
        ULONG ulRate = pulRates[r];
        if (!ulRate)
            continue;
        if (bPcm)
            status = AddRateRecord(pEngine, pFormat, ulRate, KSDATAFORMAT_SUBTYPE_PCM, ulAlternateSetting);
        if (bDsd)
        {
            // The interface reports the settings valid at the clock's current
            // rate, so the clock runs at the rate while it is asked.
            if (!NT_SUCCESS(pClock->SetSampleRate(ulRate)))
                continue;
            if (pEngine->IsAltSettingValid((UCHAR)ulAlternateSetting))
                status = AddRateRecord(pEngine, pFormat, ulRate, KSDATAFORMAT_SUBTYPE_DSD, ulAlternateSetting);
        }
        if (bAc3 && NT_SUCCESS(status))
            status = AddRateRecord(pEngine, pFormat, ulRate, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, ulAlternateSetting);
        if (bWma && NT_SUCCESS(status))
            status = AddRateRecord(pEngine, pFormat, ulRate, KSDATAFORMAT_SUBTYPE_WMA_SPDIF, ulAlternateSetting);
    }
    if (pulRates && pulRates != &ulFixedRate)
        ExFreePoolWithTag(pulRates, UAC_STREAM_POOL_TAG_2);
    pClock->Release();
    return status;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------
NTSTATUS FindDirectTerminal(CUac1Device *pFamily, CUsbIsoStream *pEngine, ULONG ulStartNodeId)
{
    PAGED_CODE();
    if (!pFamily || !pEngine)
        return STATUS_INVALID_PARAMETER;
    CNodeIdQueue queue(pFamily, pFamily->GetPoolTag());
    NTSTATUS status = queue.Init();
    if (!NT_SUCCESS(status))
        return status;
    queue.Push(ulStartNodeId);
    ULONG ulId = 0;
    IUacUnit *pNode = NULL;
    while (queue.Pop(&ulId, &pNode))
    {
        IUacUnit *pHeld = NULL;
        if (NT_SUCCESS(pEngine->FindNodeById(ulId, &pHeld)) && pHeld)
            continue;
        status = AddEngineTerminal(pEngine, pNode);
        if (!NT_SUCCESS(status))
            return status;
        // A sum node ends its branch: its inputs belong to other paths.
        if (pNode->GetNodeType() == UacNodeSum)
            continue;
        status = queue.PushSources(pNode);
        if (!NT_SUCCESS(status))
            return status;
    }
    return status;
}

NTSTATUS FindTerminalPath(CUac1Device *pFamily, CUsbIsoStream *pEngine, ULONG ulTerminalNodeId)
{
    PAGED_CODE();
    if (!pFamily || !pEngine)
        return STATUS_INVALID_PARAMETER;
    if (pEngine->GetDirection() == STREAM_DIRECTION_CAPTURE)
        return FindDirectTerminal(pFamily, pEngine, ulTerminalNodeId);
    // Render: every physical output, in the order of the device's list,
    // that the engine's input terminal reaches.
    BOOLEAN bAnyPath = FALSE;
    ULONG ulNodes = pFamily->GetNodeCount();
    for (ULONG i = 0; i < ulNodes; ++i)
    {
        IUacUnit *pNode = NULL;
        if (!NT_SUCCESS(pFamily->GetNode(i, &pNode)) || !pNode || !IsPhysicalOutputNode(pNode))
            continue;
        BOOLEAN bFound = FALSE;
        NTSTATUS status = ReachesTerminal(pFamily, pFamily->GetPoolTag(), pNode->GetId(), ulTerminalNodeId, &bFound);
        if (!NT_SUCCESS(status))
            return status;
        if (!bFound)
            continue;
        status = FindDirectTerminal(pFamily, pEngine, pNode->GetId());
        if (!NT_SUCCESS(status))
            return status;
        bAnyPath = TRUE;
    }
    if (!bAnyPath)
        DbgPrint("Device refused: the terminal of render AudioStreaming interface %u reaches no physical output\n",
                 pEngine->GetInterfaceNumber());
    return bAnyPath ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------
// Output-type binding
// ---------------------------------------------------------------------------
NTSTATUS BindOutputTypeClients(CUac1Device *pFamily)
{
    PAGED_CODE();
    if (!pFamily)
        return STATUS_INVALID_PARAMETER;
    ULONG ulNodes = pFamily->GetNodeCount();
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < ulNodes && NT_SUCCESS(status); ++i)
    {
        IUacUnit *pSelectNode = NULL;
        if (!NT_SUCCESS(pFamily->GetNode(i, &pSelectNode)) || !pSelectNode ||
            pSelectNode->GetNodeType() != UacNodeOutputSelect)
            continue;
        IOutputSelector *pSelector = NULL;
        if (!NT_SUCCESS(pSelectNode->QueryInterface(IID_IOutputSelector, reinterpret_cast<PVOID *>(&pSelector))) ||
            !pSelector)
            continue;
        ULONG ulCurrentType = 0;
        if (NT_SUCCESS(pSelector->GetKind(&ulCurrentType)))
        {
            // Upstream through single-source nodes; each node is visited
            // once, so a cycle of the device's descriptors ends the walk.
            CNodeIdQueue queue(pFamily, pFamily->GetPoolTag());
            status = queue.Init();
            ULONG ulId = UAC_NO_SOURCE_ID, ulOne = 1;
            if (NT_SUCCESS(status) && NT_SUCCESS(pSelectNode->GetSourceIds(&ulOne, &ulId)) && ulOne == 1)
                queue.Push(ulId);
            IUacUnit *pNode = NULL;
            while (NT_SUCCESS(status) && queue.Pop(&ulId, &pNode) && pNode->GetSourceCount() == 1)
            {
                IOutputTypeClient *pClient = NULL;
                if (NT_SUCCESS(pNode->QueryInterface(IID_IOutputTypeClient, reinterpret_cast<PVOID *>(&pClient))) &&
                    pClient)
                {
                    status = pClient->SetOutputType(ulCurrentType, NULL);
                    if (NT_SUCCESS(status))
                        status = pSelector->AddClient(pClient);
                    pClient->Release();
                }
                if (NT_SUCCESS(status))
                    status = queue.PushSources(pNode);
            }
        }
        pSelector->Release();
    }
    return status;
}

// ---------------------------------------------------------------------------
// The two walks
// ---------------------------------------------------------------------------
NTSTATUS ParseUac1AudioStreaming(CUac1Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration,
                                 const UCHAR *pDescriptor, ULONG ulLength)
{
    return ParseAudioStreaming(pFamily, UAC_VERSION_1, pConfiguration, pDescriptor, ulLength, NULL);
}

NTSTATUS ParseUac1AudioStreamingWith(CUac1Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration,
                                     const UCHAR *pDescriptor, ULONG ulLength, const Uac1StreamingHooks *pHooks)
{
    return ParseAudioStreaming(pFamily, UAC_VERSION_1, pConfiguration, pDescriptor, ulLength, pHooks);
}

NTSTATUS ParseUac2AudioStreaming(CUac2Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration,
                                 const UCHAR *pDescriptor, ULONG ulLength)
{
    return ParseAudioStreaming(pFamily, UAC_VERSION_2, pConfiguration, pDescriptor, ulLength, NULL);
}
