// The AudioStreaming parsers of families 4112 and 7241 and the family-4112
// stream processors.
#include "primitives/sp.h"
#include "stream/FamilyStreams.h"

#define F7241_RENDER_CHANNELS 8
#define F7241_RENDER_CHANNEL_MASK 0x63F

// ---------------------------------------------------------------------------
// Processors
// ---------------------------------------------------------------------------
namespace
{
template <class T> NTSTATUS AnswerStreamProcessor(T *pThis, REFIID Interface, PVOID *ppObject)
{
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IStreamProcessor))
    {
        *ppObject = static_cast<IStreamProcessor *>(pThis);
        static_cast<IStreamProcessor *>(pThis)->AddRef();
        return STATUS_SUCCESS;
    }
    *ppObject = NULL;
    return STATUS_INVALID_PARAMETER;
}

// The channel buffers a PCM block fills: never more than the chain has.
ULONG ChainChannels(const WAVEFORMATEXTENSIBLE *pFormat)
{
    ULONG ulChannels = pFormat->Format.nChannels;
    return ulChannels < MAX_SOFTWARE_DSP_PROCESS_CHANNELS ? ulChannels : MAX_SOFTWARE_DSP_PROCESS_CHANNELS;
}
} // namespace

STDMETHODIMP C4112JackProcessor::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    return AnswerStreamProcessor(this, Interface, ppObject);
}

NTSTATUS C4112JackProcessor::Reset()
{
    SetState(F4112_JACK_MODE_PASS);
    return STATUS_SUCCESS;
}

void C4112JackProcessor::SetState(ULONG ulMode)
{
    InterlockedExchange(reinterpret_cast<LONG volatile *>(&m_ulMode), (LONG)ulMode);
}

ULONG C4112JackProcessor::GetState() const
{
    return (ULONG)InterlockedCompareExchange(reinterpret_cast<LONG volatile *>(const_cast<ULONG volatile *>(&m_ulMode)),
                                             0, 0);
}

STDMETHODIMP C4112JackProcessor::Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames)
{
    if (!pFormat || !pData || FormatKind(pFormat) != STREAM_DATA_KIND_PCM)
        return STATUS_SUCCESS;
    // One read per block: a change takes effect from the next block.
    ULONG ulMode = GetState();
    float **ppChannels = static_cast<float **>(pData);
    ULONG ulChannels = ChainChannels(pFormat);
    for (ULONG c = 0; c < ulChannels; ++c)
    {
        if (!ppChannels[c])
            continue;
        if (ulMode == F4112_JACK_MODE_ATTENUATE)
            SpMulConstInPlace_32f(0.25f, ppChannels[c], (LONG)ulFrames);
        else if (ulMode == F4112_JACK_MODE_SILENCE)
            SpZero_32f(ppChannels[c], (LONG)ulFrames);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112SurroundSwapProcessor::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    return AnswerStreamProcessor(this, Interface, ppObject);
}

STDMETHODIMP C4112SurroundSwapProcessor::Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG)
{
    if (!pFormat || !pData || FormatKind(pFormat) != STREAM_DATA_KIND_PCM || pFormat->Format.nChannels != 8)
        return STATUS_SUCCESS;
    // Back left <-> side left, back right <-> side right: only the
    // pointers change, every later stage sees the exchanged order.
    float **ppChannels = static_cast<float **>(pData);
    float *pSwap = ppChannels[4];
    ppChannels[4] = ppChannels[6];
    ppChannels[6] = pSwap;
    pSwap = ppChannels[5];
    ppChannels[5] = ppChannels[7];
    ppChannels[7] = pSwap;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Engines
// ---------------------------------------------------------------------------
namespace
{
// Starts a made engine and puts it on the family's list; on failure the
// creation reference is dropped.
NTSTATUS AddStartedEngine(CUac1Device *pFamily, CUsbIsoStream *pEngine, NTSTATUS startStatus, CUsbIsoStream **ppEngine)
{
    CAudioHal *pHal = pFamily;
    NTSTATUS status = startStatus;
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

NTSTATUS CreateFamilyCapture(CUac1Device *pFamily, ULONG ulTag, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId,
                             CUsbIsoStream **ppEngine)
{
    CUac1CaptureStream *pCapture =
        new (NonPagedPool, ulTag) CUac1CaptureStream(NULL, ulInterfaceNumber, ulTerminalNodeId);
    if (!pCapture)
        return STATUS_INSUFFICIENT_RESOURCES;
    pCapture->AddRef();
    CAudioHal *pHal = pFamily;
    NTSTATUS status = pCapture->StartEngine(STREAM_DIRECTION_CAPTURE, static_cast<IAudioHal *>(pHal));
    return AddStartedEngine(pFamily, pCapture, status, ppEngine);
}

NTSTATUS Create4112Engine(CUac1Device *pFamily, ULONG ulDirection, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId,
                          CUsbIsoStream **ppEngine)
{
    PAGED_CODE();
    *ppEngine = NULL;
    if (ulDirection != STREAM_DIRECTION_RENDER)
        return CreateFamilyCapture(pFamily, F4112_STREAM_POOL_TAG, ulInterfaceNumber, ulTerminalNodeId, ppEngine);
    CRM4112Render *pRender =
        new (NonPagedPool, F4112_STREAM_POOL_TAG) CRM4112Render(NULL, ulInterfaceNumber, ulTerminalNodeId);
    if (!pRender)
        return STATUS_INSUFFICIENT_RESOURCES;
    pRender->AddRef();
    CAudioHal *pHal = pFamily;
    NTSTATUS status = pRender->StartEngine(STREAM_DIRECTION_RENDER, static_cast<IAudioHal *>(pHal),
                                           static_cast<C4112Device *>(pFamily));
    return AddStartedEngine(pFamily, pRender, status, ppEngine);
}

NTSTATUS Create7241Engine(CUac1Device *pFamily, ULONG ulDirection, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId,
                          CUsbIsoStream **ppEngine)
{
    PAGED_CODE();
    *ppEngine = NULL;
    if (ulDirection != STREAM_DIRECTION_RENDER)
        return CreateFamilyCapture(pFamily, UAC1_FAMILY_POOL_TAG, ulInterfaceNumber, ulTerminalNodeId, ppEngine);
    CRM7241Render *pRender =
        new (NonPagedPool, UAC1_FAMILY_POOL_TAG) CRM7241Render(NULL, ulInterfaceNumber, ulTerminalNodeId);
    if (!pRender)
        return STATUS_INSUFFICIENT_RESOURCES;
    pRender->AddRef();
    CAudioHal *pHal = pFamily;
    NTSTATUS status = pRender->StartEngine(STREAM_DIRECTION_RENDER, static_cast<IAudioHal *>(pHal));
    return AddStartedEngine(pFamily, pRender, status, ppEngine);
}

// A two-channel Type I render setting of family 7241 becomes eight-channel
// records of the same sample size; the setting is marked so that its
// streams are compacted back to two channels. Other settings keep theirs.
void Widen7241Format(CUsbIsoStream *pEngine, const UCHAR *pFormatType, ULONG ulAlternateSetting,
                     WAVEFORMATEXTENSIBLE *pFormat)
{
    if (pEngine->GetDirection() != STREAM_DIRECTION_RENDER || pFormatType[3] != UAC_FORMAT_TYPE_I ||
        pFormatType[4] != 2)
        return;
    ULONG ulSubframe = pFormatType[5];
    pFormat->Format.nChannels = F7241_RENDER_CHANNELS;
    pFormat->Format.nBlockAlign = (WORD)(F7241_RENDER_CHANNELS * ulSubframe);
    pFormat->dwChannelMask = F7241_RENDER_CHANNEL_MASK;
    static_cast<CRM7241Render *>(pEngine)->MarkWidenedSetting((UCHAR)ulAlternateSetting);
}

const Uac1StreamingHooks HOOKS_4112 = {Create4112Engine, NULL};
const Uac1StreamingHooks HOOKS_7241 = {Create7241Engine, Widen7241Format};

// Appends a new processor of the class to a render engine's node list;
// *ppProcessor keeps the creation reference (NULL when none could be made).
template <class T> NTSTATUS AppendProcessor(CStreamEngine *pEngine, T **ppProcessor)
{
    *ppProcessor = new (NonPagedPool, F4112_STREAM_POOL_TAG) T(NULL);
    if (!*ppProcessor)
        return STATUS_INSUFFICIENT_RESOURCES;
    (*ppProcessor)->AddRef();
    return AddEngineNodeInterface(pEngine, *ppProcessor);
}

// The render engine at a position of the family's list, or NULL.
CStreamEngine *RenderEngineAt(C4112Device *pFamily, ULONG ulIndex)
{
    IStreamEngine *pEngine = NULL;
    if (!NT_SUCCESS(pFamily->GetStreamEngine(ulIndex, &pEngine)) || !pEngine ||
        pEngine->GetDirection() != STREAM_DIRECTION_RENDER)
        return NULL;
    return static_cast<CStreamEngine *>(pEngine);
}

NTSTATUS Attach4112Processors(C4112Device *pFamily)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG ulCount = pFamily->GetStreamEngineCount();
    if (pFamily->GetVendorId() == 0x1E7D && pFamily->GetProductId() == 0x3750)
    {
        for (ULONG i = 0; i < ulCount; ++i)
        {
            CStreamEngine *pEngine = RenderEngineAt(pFamily, i);
            if (!pEngine)
                continue;
            C4112JackProcessor *pJack = NULL;
            status = AppendProcessor(pEngine, &pJack);
            if (pJack)
            {
                pJack->Reset();
                // The processor of the last render engine is the one the
                // family drives; an earlier one is let go.
                if (NT_SUCCESS(status))
                    pFamily->KeepJackProcessor(pJack);
                pJack->Release();
            }
            status = AllocateEngineBuffers(pEngine);
        }
    }
    if (!pFamily->GetSwitch(Disable8ChOutSupported))
    {
        for (ULONG i = 0; i < ulCount; ++i)
        {
            CStreamEngine *pEngine = RenderEngineAt(pFamily, i);
            if (!pEngine)
                continue;
            C4112SurroundSwapProcessor *pSwap = NULL;
            status = AppendProcessor(pEngine, &pSwap);
            if (pSwap)
                pSwap->Release();
            status = AllocateEngineBuffers(pEngine);
        }
    }
    return status;
}
} // namespace

// ---------------------------------------------------------------------------
// The parsers
// ---------------------------------------------------------------------------
NTSTATUS Parse4112AudioStreaming(C4112Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration,
                                 const UCHAR *pDescriptor, ULONG ulLength)
{
    PAGED_CODE();
    if (!pFamily)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ParseUac1AudioStreamingWith(pFamily, pConfiguration, pDescriptor, ulLength, &HOOKS_4112);
    if (!NT_SUCCESS(status))
        return status;
    return Attach4112Processors(pFamily);
}

NTSTATUS Parse7241AudioStreaming(C7241Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration,
                                 const UCHAR *pDescriptor, ULONG ulLength)
{
    PAGED_CODE();
    if (!pFamily)
        return STATUS_INVALID_PARAMETER;
    return ParseUac1AudioStreamingWith(pFamily, pConfiguration, pDescriptor, ulLength, &HOOKS_7241);
}
