// The effect chain of a stream engine: its two processor lists, which the
// client operations fill and empty, and the chain's entry points. PCM is
// converted block by block (at most SOFTWARE_DSP_BLOCK_FRAMES frames) into
// one float buffer per channel, handed to every processor in place and
// converted back; data of any other kind goes to the processor nodes as it
// is, interleaved. Nothing is allocated here: the scratch and channel
// buffers are the engine's.
#include "primitives/sp.h"
#include "stream/StreamEngine.h"

namespace
{
// Unlinks the first entry holding the processor; FALSE when there is none.
BOOLEAN RemoveProcessor(CPtrList *pList, IStreamProcessor *pProcessor)
{
    if (!pList)
        return FALSE;
    POSITION pos = pList->GetHeadPosition();
    while (pos)
    {
        POSITION here = pos;
        PVOID pData;
        pList->GetNext(&pos, &pData);
        if (pData == pProcessor)
        {
            pList->RemoveNode(here);
            return TRUE;
        }
    }
    return FALSE;
}
} // namespace

// The list steps, each under the engine spin lock.
CPtrList *CStreamEngine::ProcessorList(BOOLEAN bSecond) const
{
    return bSecond ? m_pProcess2List : m_pProcessList;
}

NTSTATUS CStreamEngine::AddListProcessor(BOOLEAN bSecond, IStreamProcessor *pProcessor)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    NTSTATUS status = AddReferencedEntry(ProcessorList(bSecond), pProcessor, FALSE);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return status;
}

NTSTATUS CStreamEngine::RemoveListProcessor(BOOLEAN bSecond, IStreamProcessor *pProcessor)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    BOOLEAN bRemoved = RemoveProcessor(ProcessorList(bSecond), pProcessor);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    if (!bRemoved)
        return STATUS_UNSUCCESSFUL;
    pProcessor->Release();
    return STATUS_SUCCESS;
}

void CStreamEngine::ReleaseListProcessors(BOOLEAN bSecond)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    ReleaseListEntries<IStreamProcessor>(ProcessorList(bSecond));
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
}

NTSTATUS CStreamEngine::AddProcessProcessor(IStreamProcessor *pProcessor)
{
    return AddListProcessor(FALSE, pProcessor);
}

NTSTATUS CStreamEngine::AddProcess2Processor(IStreamProcessor *pProcessor)
{
    return AddListProcessor(TRUE, pProcessor);
}

NTSTATUS CStreamEngine::RemoveProcessProcessor(IStreamProcessor *pProcessor)
{
    return RemoveListProcessor(FALSE, pProcessor);
}

NTSTATUS CStreamEngine::RemoveProcess2Processor(IStreamProcessor *pProcessor)
{
    return RemoveListProcessor(TRUE, pProcessor);
}

void CStreamEngine::ReleaseProcessList()
{
    ReleaseListProcessors(FALSE);
}

void CStreamEngine::ReleaseProcess2List()
{
    ReleaseListProcessors(TRUE);
}

// ---------------------------------------------------------------------------
// The chain
// ---------------------------------------------------------------------------
namespace
{
BOOLEAN HasEntries(CPtrList *pList)
{
    return pList && !pList->IsEmpty();
}

// Process on every processor of a list, in order, up to the first failure.
// The second client list gets Process too: its processors work on the
// block like the others. They are given a copy of the format: the engine's
// own is not theirs to change.
NTSTATUS ProcessList(CPtrList *pList, const WAVEFORMATEXTENSIBLE *pStreamFormat, PVOID pData, ULONG ulFrames)
{
    if (!pList)
        return STATUS_SUCCESS;
    WAVEFORMATEXTENSIBLE format = *pStreamFormat;
    PWAVEFORMATEXTENSIBLE pFormat = &format;
    NTSTATUS status = STATUS_SUCCESS;
    POSITION pos = pList->GetHeadPosition();
    PVOID pEntry;
    while (pList->GetNext(&pos, &pEntry))
    {
        if (!pEntry)
            continue;
        status = static_cast<IStreamProcessor *>(pEntry)->Process(pFormat, pData, ulFrames);
        if (!NT_SUCCESS(status))
            break;
    }
    return status;
}
} // namespace

BOOLEAN CStreamEngine::CanConvertPcm() const
{
    // Only blocks that fit the channel buffers, whose frames are exactly
    // their samples, in a sample size the conversions know, and only with
    // the engine's buffers: anything else would be read or written past a
    // buffer.
    const WAVEFORMATEX &f = TransferFormat().Format;
    if (f.nChannels == 0 || f.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS)
        return FALSE;
    if (f.wBitsPerSample != 16 && f.wBitsPerSample != 24 && f.wBitsPerSample != 32)
        return FALSE;
    if (f.nBlockAlign != f.nChannels * (f.wBitsPerSample / 8))
        return FALSE;
    if (!m_pfScratch || !m_ppfChannelBuffers)
        return FALSE;
    for (ULONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++c)
        if (!m_ppfChannelBuffers[c])
            return FALSE;
    return TRUE;
}

void CStreamEngine::PcmToFloatChannels(PUCHAR pBlock, ULONG ulFrames)
{
    const WAVEFORMATEX &f = TransferFormat().Format;
    LONG n = (LONG)(ulFrames * f.nChannels);
    switch (f.wBitsPerSample)
    {
    case 16:
        SpConvertScaled_16s32f(reinterpret_cast<const SHORT *>(pBlock), m_pfScratch, n, 15);
        break;
    case 24:
        SpConvert_24s32f(pBlock, m_pfScratch, n);
        SpDivConstInPlace_32f(8388608.0f, m_pfScratch, n);
        break;
    case 32:
        SpConvertScaled_32s32f(reinterpret_cast<const LONG *>(pBlock), m_pfScratch, n, 31);
        break;
    default:
        return;
    }
    SpDeinterleave_32f(m_pfScratch, f.nChannels, (LONG)ulFrames, m_ppfChannelBuffers);
}

void CStreamEngine::FloatToPcmChannels(PUCHAR pBlock, ULONG ulFrames)
{
    const WAVEFORMATEX &f = TransferFormat().Format;
    LONG n = (LONG)(ulFrames * f.nChannels);
    if (f.wBitsPerSample != 16 && f.wBitsPerSample != 24 && f.wBitsPerSample != 32)
        return;
    SpInterleave_32f(m_ppfChannelBuffers, f.nChannels, (LONG)ulFrames, m_pfScratch);
    switch (f.wBitsPerSample)
    {
    case 16:
        SpConvertScaled_32f16s(m_pfScratch, reinterpret_cast<SHORT *>(pBlock), n, 0, -15);
        break;
    case 24:
        SpConvertScaled_32f24s(m_pfScratch, pBlock, n, -23);
        break;
    default:
        SpConvertScaled_32f32s(m_pfScratch, reinterpret_cast<LONG *>(pBlock), n, 0, -31);
        break;
    }
}

BOOLEAN CStreamEngine::CountFrames(PVOID pBuffer, ULONG lBufSize, ULONG *pulFrames)
{
    ULONG ulBlockAlign = TransferFormat().Format.nBlockAlign;
    if (!ulBlockAlign || lBufSize % ulBlockAlign)
    {
        DbgPrint("0 != lBufSize(%d) Div m_CurrentWaveFormat.Format.nBlockAlign(%d) \n", lBufSize, ulBlockAlign);
        return FALSE;
    }
    *pulFrames = pBuffer ? lBufSize / ulBlockAlign : 0;
    return TRUE;
}

NTSTATUS CStreamEngine::RunBlocks(PUCHAR pBuffer, ULONG ulFrames, BOOLEAN bClientLists)
{
    BOOLEAN bNodes = HasEntries(m_pProcessorNodes);
    BOOLEAN bFirst = bClientLists && HasEntries(m_pProcessList);
    BOOLEAN bSecond = bClientLists && HasEntries(m_pProcess2List);
    if ((!bNodes && !bFirst && !bSecond) || ulFrames == 0)
        return STATUS_SUCCESS;
    ULONG ulKind = FormatKind(&TransferFormat());
    BOOLEAN bPcm = ulKind == STREAM_DATA_KIND_PCM;
    // PCM the chain cannot convert passes unprocessed; other kinds reach
    // the processor nodes only.
    if (bPcm && !CanConvertPcm())
        return STATUS_NOT_SUPPORTED;
    if (!bPcm && !bNodes)
        return STATUS_SUCCESS;
    ULONG ulBlockAlign = TransferFormat().Format.nBlockAlign;
    NTSTATUS status = STATUS_SUCCESS;
    while (ulFrames)
    {
        ULONG ulBlock = ulFrames < SOFTWARE_DSP_BLOCK_FRAMES ? ulFrames : SOFTWARE_DSP_BLOCK_FRAMES;
        if (bPcm)
        {
            // A failing processor leaves its block as it was: the floats are
            // not written back.
            PcmToFloatChannels(pBuffer, ulBlock);
            if (bNodes)
                status = RunProcessorNodes(pBuffer, ulBlock, ulKind);
            if (NT_SUCCESS(status) && bFirst)
                status = RunProcessList(ulBlock);
            if (NT_SUCCESS(status) && bSecond)
                status = RunProcess2List(ulBlock);
            if (!NT_SUCCESS(status))
                break;
            FloatToPcmChannels(pBuffer, ulBlock);
        }
        else
        {
            status = RunProcessorNodes(pBuffer, ulBlock, ulKind);
            if (!NT_SUCCESS(status))
                break;
        }
        pBuffer += ulBlock * ulBlockAlign;
        ulFrames -= ulBlock;
    }
    return status;
}

STDMETHODIMP CStreamEngine::ProcessEffectsAtDpc(PVOID pBuffer, ULONG lBufSize)
{
    ULONG ulFrames = 0;
    if (!CountFrames(pBuffer, lBufSize, &ulFrames))
        return STATUS_UNSUCCESSFUL;
    // The caller holds its send or capture-ring lock: already at
    // DISPATCH_LEVEL.
    KeAcquireSpinLockAtDpcLevel(&m_EngineSpinLock);
    NTSTATUS status = RunBlocks(static_cast<PUCHAR>(pBuffer), ulFrames, TRUE);
    KeReleaseSpinLockFromDpcLevel(&m_EngineSpinLock);
    return status;
}

STDMETHODIMP CStreamEngine::ProcessEffects(PVOID pBuffer, ULONG lBufSize)
{
    // The processor nodes alone, without the lock: their list is built at
    // the start and never changes while a stream runs.
    ULONG ulFrames = 0;
    if (!CountFrames(pBuffer, lBufSize, &ulFrames))
        return STATUS_UNSUCCESSFUL;
    // Without the client lists the chain touches nothing the lock guards.
    _Benign_race_begin_
    return RunBlocks(static_cast<PUCHAR>(pBuffer), ulFrames, FALSE);
    _Benign_race_end_
}

STDMETHODIMP CStreamEngine::RunProcessorNodes(PVOID pData, ULONG ulFrames, ULONG ulKind)
{
    if (ulKind == STREAM_DATA_KIND_PCM)
        pData = m_ppfChannelBuffers;
    return ProcessList(m_pProcessorNodes, &TransferFormat(), pData, ulFrames);
}

STDMETHODIMP CStreamEngine::RunProcessList(ULONG ulFrames)
{
    return ProcessList(m_pProcessList, &TransferFormat(), m_ppfChannelBuffers, ulFrames);
}

STDMETHODIMP CStreamEngine::RunProcess2List(ULONG ulFrames)
{
    return ProcessList(m_pProcess2List, &TransferFormat(), m_ppfChannelBuffers, ulFrames);
}

NTSTATUS CStreamEngine::RunListOnBuffer(BOOLEAN bSecond, PVOID pBuffer, ULONG lBufSize)
{
    ULONG ulFrames = 0;
    if (!CountFrames(pBuffer, lBufSize, &ulFrames))
        return STATUS_UNSUCCESSFUL;
    if (FormatKind(&TransferFormat()) != STREAM_DATA_KIND_PCM || ulFrames == 0)
        return STATUS_SUCCESS;
    // The processor lists change under the engine spin lock.
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    NTSTATUS status = ProcessList(ProcessorList(bSecond), &TransferFormat(), pBuffer, ulFrames);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return status;
}

STDMETHODIMP CStreamEngine::RunProcessListPcm(PVOID pBuffer, ULONG lBufSize)
{
    return RunListOnBuffer(FALSE, pBuffer, lBufSize);
}

STDMETHODIMP CStreamEngine::RunProcess2ListPcm(PVOID pBuffer, ULONG lBufSize)
{
    return RunListOnBuffer(TRUE, pBuffer, lBufSize);
}
