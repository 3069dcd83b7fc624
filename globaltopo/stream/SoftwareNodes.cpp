// Software nodes on bare stream paths: the software mute, the one-input
// selector of capture paths before Windows Vista, and the sum-node bypass of
// UAC2 capture paths.
#include "stream/SoftwareNodes.h"
#include "control/TopologyMiniport.h"
#include "control/Uac2Units.h"

namespace
{
#define UAC1_SOFTWARE_NODE_POOL_TAG '1CAU' // "UAC1"
#define UAC2_SOFTWARE_NODE_POOL_TAG '2CAU' // "UAC2"

ULONG SoftwareNodeTag(ULONG ulVersion)
{
    return ulVersion == UAC_VERSION_2 ? UAC2_SOFTWARE_NODE_POOL_TAG : UAC1_SOFTWARE_NODE_POOL_TAG;
}

// The engine's first path node of a node type.
BOOLEAN FindPathNode(CStreamEngine *pEngine, ULONG ulNodeType, IUacUnit **ppNode)
{
    ULONG ulCount = pEngine->GetNodeCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (NT_SUCCESS(pEngine->GetNode(i, &pNode)) && pNode && pNode->GetNodeType() == ulNodeType)
        {
            *ppNode = pNode;
            return TRUE;
        }
    }
    return FALSE;
}

// A path of two nodes is bare only when they are one input-terminal node
// and one output-terminal node: a path of an output terminal and a mixer,
// say, has no input terminal to feed a mute from.
BOOLEAN IsBareTerminalPath(CStreamEngine *pEngine)
{
    if (pEngine->GetNodeCount() != 2)
        return FALSE;
    IUacUnit *pFirst = NULL, *pSecond = NULL;
    if (!NT_SUCCESS(pEngine->GetNode(0, &pFirst)) || !pFirst || !NT_SUCCESS(pEngine->GetNode(1, &pSecond)) || !pSecond)
        return FALSE;
    ULONG ulFirst = pFirst->GetNodeType(), ulSecond = pSecond->GetNodeType();
    return (ulFirst == UacNodeInputTerminal && ulSecond == UacNodeOutputTerminal) ||
           (ulFirst == UacNodeOutputTerminal && ulSecond == UacNodeInputTerminal);
}

// The output-terminal entity whose node is the given one now takes its
// input from another node.
void FeedOutputTerminal(CUac1Device *pFamily, ULONG ulTerminalNodeId, ULONG ulSourceId)
{
    ULONG ulUnits = pFamily->GetUnitCount();
    for (ULONG i = 0; i < ulUnits; ++i)
    {
        IUacUnit *pUnit = NULL;
        if (!NT_SUCCESS(pFamily->GetUnit(i, &pUnit)) || !pUnit || pUnit->GetNodeType() != UAC1_OUTPUT_TERMINAL)
            continue;
        CUacEntity *pEntity = CUacEntity::FromUnit(pUnit);
        ULONG ulLast = UAC_NO_SOURCE_ID;
        if (!NT_SUCCESS(pEntity->GetLastNodeId(&ulLast)) || ulLast != ulTerminalNodeId)
            continue;
        pEntity->ConnectSources(1, &ulSourceId);
        return;
    }
}

// Appends a new node to the device's control list and the engine's path;
// the creator's reference is dropped.
NTSTATUS AddSoftwareNode(CUac1Device *pFamily, CStreamEngine *pEngine, IUacUnit *pNode, NTSTATUS status)
{
    if (NT_SUCCESS(status))
        status = pFamily->AddNode(pNode);
    if (NT_SUCCESS(status))
        status = AddEngineTerminal(pEngine, pNode);
    pNode->Release();
    return status;
}

NTSTATUS CreateDspMuteNode(ULONG ulVersion, CUac1Device *pFamily, ULONG ulId, ULONG ulSourceId, ULONG ulChannels,
                           CStreamEngine *pEngine)
{
    PAGED_CODE();
    if (!pFamily || !pEngine)
        return STATUS_INVALID_PARAMETER;
    CDspMuteNode *pMute = new (NonPagedPool, SoftwareNodeTag(ulVersion)) CDspMuteNode(NULL, ulId);
    if (!pMute)
        return STATUS_INSUFFICIENT_RESOURCES;
    IUacUnit *pNode = pMute->AsUnit();
    pNode->AddRef();
    return AddSoftwareNode(pFamily, pEngine, pNode, pMute->Init(ulSourceId, ulChannels));
}

NTSTATUS CreateLegacySelectorNode(ULONG ulVersion, CUac1Device *pFamily, ULONG ulId, ULONG ulSourceCount,
                                  const ULONG *pulSourceIds, CStreamEngine *pEngine)
{
    PAGED_CODE();
    if (!pFamily || !pEngine || !pulSourceIds || !ulSourceCount)
        return STATUS_INVALID_PARAMETER;
    CSelectorNode *pSelector = new (NonPagedPool, SoftwareNodeTag(ulVersion)) CSelectorNode(NULL, ulId);
    if (!pSelector)
        return STATUS_INSUFFICIENT_RESOURCES;
    IUacUnit *pNode = pSelector->AsUnit();
    pNode->AddRef();
    return AddSoftwareNode(pFamily, pEngine, pNode, pSelector->SetSourceIds(ulSourceCount, pulSourceIds));
}

NTSTATUS InsertSoftwareNodes(ULONG ulVersion, CUac1Device *pFamily, CStreamEngine *pEngine)
{
    PAGED_CODE();
    if (!pFamily || !pEngine)
        return STATUS_INVALID_PARAMETER;
    IUacUnit *pInput = NULL, *pOutput = NULL;
    if (!FindPathNode(pEngine, UacNodeInputTerminal, &pInput) ||
        !FindPathNode(pEngine, UacNodeOutputTerminal, &pOutput))
        return STATUS_INVALID_PARAMETER;
    ULONG ulInputId = pInput->GetId(), ulOutputId = pOutput->GetId();
    ULONG ulMuteId = pFamily->GetNodeCount();
    NTSTATUS status = CreateDspMuteNode(ulVersion, pFamily, ulMuteId, ulInputId, 1, pEngine);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulChain = ulMuteId;
    if (pEngine->GetDirection() == STREAM_DIRECTION_CAPTURE && !RtlIsNtDdiVersionAvailable(NT_DDI_VISTA_VERSION))
    {
        status = CreateLegacySelectorNode(ulVersion, pFamily, ulMuteId + 1, 1, &ulMuteId, pEngine);
        if (!NT_SUCCESS(status))
            return status;
        ulChain = ulMuteId + 1;
    }
    FeedOutputTerminal(pFamily, ulOutputId, ulChain);
    return status;
}

NTSTATUS AddSoftwareNodes(ULONG ulVersion, CUac1Device *pFamily, CStreamEngine *pEngine)
{
    PAGED_CODE();
    if (!pFamily || !pEngine)
        return STATUS_INVALID_PARAMETER;
    if (IsBareTerminalPath(pEngine))
        return InsertSoftwareNodes(ulVersion, pFamily, pEngine);
    if (pEngine->GetDirection() != STREAM_DIRECTION_CAPTURE)
        return STATUS_SUCCESS;
    if (ulVersion == UAC_VERSION_2)
        BypassSumNodes(pFamily, pEngine);
    // Capture paths of exactly two terminal nodes (a bypassed mixer counts
    // as one) and no selector get a selector before the output terminal.
    ULONG ulTerminals = 0;
    ULONG ulCount = pEngine->GetNodeCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (!NT_SUCCESS(pEngine->GetNode(i, &pNode)) || !pNode)
            continue;
        ULONG ulType = pNode->GetNodeType();
        if (ulType == UacNodeSelector)
            return STATUS_SUCCESS;
        if (ulType == UacNodeInputTerminal || ulType == UacNodeOutputTerminal)
            ++ulTerminals;
    }
    if (ulTerminals != 2)
        return STATUS_SUCCESS;
    IUacUnit *pOutput = NULL;
    if (!FindPathNode(pEngine, UacNodeOutputTerminal, &pOutput))
        return STATUS_SUCCESS;
    ULONG ulSourceId = UAC_NO_SOURCE_ID, ulOne = 1;
    if (!pOutput->GetSourceCount() || !NT_SUCCESS(pOutput->GetSourceIds(&ulOne, &ulSourceId)) || ulOne != 1)
        return STATUS_SUCCESS;
    if (RtlIsNtDdiVersionAvailable(NT_DDI_VISTA_VERSION))
        return STATUS_SUCCESS;
    ULONG ulSelectorId = pFamily->GetNodeCount();
    NTSTATUS status = CreateLegacySelectorNode(ulVersion, pFamily, ulSelectorId, 1, &ulSourceId, pEngine);
    if (!NT_SUCCESS(status))
        return status;
    FeedOutputTerminal(pFamily, pOutput->GetId(), ulSelectorId);
    return STATUS_SUCCESS;
}
} // namespace

NTSTATUS AddStreamSoftwareNodes(CUac1Device *pFamily, CStreamEngine *pEngine)
{
    return AddSoftwareNodes(UAC_VERSION_1, pFamily, pEngine);
}

NTSTATUS AddUac2StreamSoftwareNodes(CUac1Device *pFamily, CStreamEngine *pEngine)
{
    return AddSoftwareNodes(UAC_VERSION_2, pFamily, pEngine);
}

NTSTATUS InsertUac1SoftwareNodes(CUac1Device *pFamily, CStreamEngine *pEngine)
{
    return InsertSoftwareNodes(UAC_VERSION_1, pFamily, pEngine);
}

NTSTATUS InsertUac2SoftwareNodes(CUac1Device *pFamily, CStreamEngine *pEngine)
{
    return InsertSoftwareNodes(UAC_VERSION_2, pFamily, pEngine);
}

NTSTATUS CreateUac1DspMuteNode(CUac1Device *pFamily, ULONG ulId, ULONG ulSourceId, ULONG ulChannels,
                               CStreamEngine *pEngine)
{
    return CreateDspMuteNode(UAC_VERSION_1, pFamily, ulId, ulSourceId, ulChannels, pEngine);
}

NTSTATUS CreateUac2DspMuteNode(CUac1Device *pFamily, ULONG ulId, ULONG ulSourceId, ULONG ulChannels,
                               CStreamEngine *pEngine)
{
    return CreateDspMuteNode(UAC_VERSION_2, pFamily, ulId, ulSourceId, ulChannels, pEngine);
}

NTSTATUS CreateUac1LegacySelectorNode(CUac1Device *pFamily, ULONG ulId, ULONG ulSourceCount, const ULONG *pulSourceIds,
                                      CStreamEngine *pEngine)
{
    return CreateLegacySelectorNode(UAC_VERSION_1, pFamily, ulId, ulSourceCount, pulSourceIds, pEngine);
}

NTSTATUS CreateUac2LegacySelectorNode(CUac1Device *pFamily, ULONG ulId, ULONG ulSourceCount, const ULONG *pulSourceIds,
                                      CStreamEngine *pEngine)
{
    return CreateLegacySelectorNode(UAC_VERSION_2, pFamily, ulId, ulSourceCount, pulSourceIds, pEngine);
}

NTSTATUS BypassSumNodes(CUac1Device *pFamily, CStreamEngine *pEngine)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(pFamily);
    if (!pEngine)
        return STATUS_SUCCESS;
    ULONG ulCount = pEngine->GetNodeCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (!NT_SUCCESS(pEngine->GetNode(i, &pNode)) || !pNode || pNode->GetNodeType() != UacNodeSum)
            continue;
        ISumNodeBypass *pBypass = NULL;
        if (!NT_SUCCESS(pNode->QueryInterface(IID_ISumNodeBypass, reinterpret_cast<PVOID *>(&pBypass))) || !pBypass)
            continue;
        pBypass->SetBypass(TRUE);
        pBypass->Release();
    }
    return STATUS_SUCCESS;
}
