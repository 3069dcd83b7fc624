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

NTSTATUS CStreamEngine::AddProcessProcessor(IStreamProcessor *pProcessor)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    NTSTATUS status = AddReferencedEntry(m_pProcessList, pProcessor, FALSE);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return status;
}

NTSTATUS CStreamEngine::AddProcess2Processor(IStreamProcessor *pProcessor)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    NTSTATUS status = AddReferencedEntry(m_pProcess2List, pProcessor, FALSE);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    return status;
}

NTSTATUS CStreamEngine::RemoveProcessProcessor(IStreamProcessor *pProcessor)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    BOOLEAN bRemoved = RemoveProcessor(m_pProcessList, pProcessor);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    if (!bRemoved)
        return STATUS_UNSUCCESSFUL;
    pProcessor->Release();
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::RemoveProcess2Processor(IStreamProcessor *pProcessor)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    BOOLEAN bRemoved = RemoveProcessor(m_pProcess2List, pProcessor);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
    if (!bRemoved)
        return STATUS_UNSUCCESSFUL;
    pProcessor->Release();
    return STATUS_SUCCESS;
}

void CStreamEngine::ReleaseProcessList()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    ReleaseListEntries<IStreamProcessor>(m_pProcessList);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
}

void CStreamEngine::ReleaseProcess2List()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_EngineSpinLock, &irql);
    ReleaseListEntries<IStreamProcessor>(m_pProcess2List);
    KeReleaseSpinLock(&m_EngineSpinLock, irql);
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
