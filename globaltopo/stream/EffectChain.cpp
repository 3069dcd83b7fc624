// The effect chain of a stream engine: its two processor lists, which the
// client operations fill and empty, and the chain's entry points.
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
NTSTATUS CStreamEngine::AddListProcessor(CPtrList *pList, IStreamProcessor *pProcessor)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    NTSTATUS status = AddReferencedEntry(pList, pProcessor, FALSE);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return status;
}

NTSTATUS CStreamEngine::RemoveListProcessor(CPtrList *pList, IStreamProcessor *pProcessor)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    BOOLEAN bRemoved = RemoveProcessor(pList, pProcessor);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    if (!bRemoved)
        return STATUS_UNSUCCESSFUL;
    pProcessor->Release();
    return STATUS_SUCCESS;
}

void CStreamEngine::ReleaseListProcessors(CPtrList *pList)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    ReleaseListEntries<IStreamProcessor>(pList);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
}

NTSTATUS CStreamEngine::AddProcessProcessor(IStreamProcessor *pProcessor)
{
    return AddListProcessor(m_pProcessList, pProcessor);
}

NTSTATUS CStreamEngine::AddProcess2Processor(IStreamProcessor *pProcessor)
{
    return AddListProcessor(m_pProcess2List, pProcessor);
}

NTSTATUS CStreamEngine::RemoveProcessProcessor(IStreamProcessor *pProcessor)
{
    return RemoveListProcessor(m_pProcessList, pProcessor);
}

NTSTATUS CStreamEngine::RemoveProcess2Processor(IStreamProcessor *pProcessor)
{
    return RemoveListProcessor(m_pProcess2List, pProcessor);
}

void CStreamEngine::ReleaseProcessList()
{
    ReleaseListProcessors(m_pProcessList);
}

void CStreamEngine::ReleaseProcess2List()
{
    ReleaseListProcessors(m_pProcess2List);
}

// ---------------------------------------------------------------------------
// The chain's processing: block conversion to per-channel floats and the walks
// over the processor lists are not part of this driver yet. The streams do
// not act on the chain's result, so their data passes unprocessed.
// ---------------------------------------------------------------------------
STDMETHODIMP CStreamEngine::ProcessEffectsAtDpc(PVOID, ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CStreamEngine::ProcessEffects(PVOID, ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CStreamEngine::RunProcessorNodes(PVOID, ULONG, ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CStreamEngine::RunProcessListPcm(PVOID, ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CStreamEngine::RunProcessList(ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CStreamEngine::RunProcess2ListPcm(PVOID, ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CStreamEngine::RunProcess2List(ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}
