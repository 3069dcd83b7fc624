// Device-side control changes reported by the status threads.
#include "control/ControlChange.h"
#include "control/Uac2Units.h"

#define TERMINAL_CONNECTOR_CONTROL 2

namespace
{
BOOLEAN IsTerminal(ULONG ulEntityType)
{
    return ulEntityType == UAC1_INPUT_TERMINAL || ulEntityType == UAC1_OUTPUT_TERMINAL;
}

// Tells the topology that a node's value changed on the device.
void AnnounceNode(CUac1Device *pFamily, ULONG ulNodeId)
{
    PCALLBACK_OBJECT pCallback = NULL;
    if (!NT_SUCCESS(pFamily->GetCallbackObject(&pCallback)) || !pCallback)
        return;
    AudioHalEvent event;
    event.Kind = AUDIOHAL_EVENT_KIND_CONTROL;
    event.Reason = AUDIOHAL_EVENT_REASON_CHANGED;
    event.NodeId = ulNodeId;
    event.Reserved = 0;
    ExNotifyCallback(pCallback, &event, NULL);
}

// A jack came or went: each engine installs or removes its wave subdevice by
// its endpoint's presence, one refresh at a time with the property requests
// that re-install subdevices. The first failure ends the walk.
NTSTATUS ReevaluateEngines(CUac1Device *pFamily)
{
    PAGED_CODE();
    IAudioHal *pHal = static_cast<IAudioHal *>(pFamily);
    NTSTATUS status = STATUS_SUCCESS;
    KeWaitForSingleObject(pFamily->GetRefreshMutex(), Executive, KernelMode, FALSE, NULL);
    ULONG ulCount = pHal->GetStreamEngineCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IStreamEngine *pEngine = NULL;
        status = pHal->GetStreamEngine(i, &pEngine);
        if (!NT_SUCCESS(status) || !pEngine)
            break;
        status = pEngine->InstallWaveSubdevice(pHal->GetDeviceObject(), NULL, pHal);
        if (!NT_SUCCESS(status))
            break;
    }
    KeReleaseMutex(pFamily->GetRefreshMutex(), FALSE);
    return status;
}
} // namespace

NTSTATUS OnUac1ControlChange(CUac1Device *pFamily, ULONG ulUnitId)
{
    PAGED_CODE();
    IUacUnit *pUnit = NULL;
    NTSTATUS status = pFamily->FindFamilyUnit(ulUnitId, &pUnit);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulType = pUnit->GetNodeType();
    CUacEntity *pEntity = CUacEntity::FromUnit(pUnit);
    ULONG ulNodeId = CONTROL_CHANGE_NO_NODE;
    status = pEntity->OnControlChanged(0, 0, &ulNodeId);
    if (!NT_SUCCESS(status))
        return status;
    if (IsTerminal(ulType))
        return ReevaluateEngines(pFamily);
    ULONG ulCount = 0;
    pEntity->GetNodeCount(&ulCount);
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (!NT_SUCCESS(pEntity->GetNode(i, &pNode)) || !pNode)
            continue;
        pNode->RefreshFromDevice();
        AnnounceNode(pFamily, pNode->GetId());
    }
    return status;
}

NTSTATUS OnUac2ControlChange(CUac1Device *pFamily, ULONG ulUnitId, ULONG ulControlSelector, ULONG ulChannel)
{
    PAGED_CODE();
    IUacUnit *pUnit = NULL;
    NTSTATUS status = pFamily->FindFamilyUnit(ulUnitId, &pUnit);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulType = pUnit->GetNodeType();
    ULONG ulNodeId = CONTROL_CHANGE_NO_NODE;
    status = CUacEntity::FromUnit(pUnit)->OnControlChanged(ulControlSelector, ulChannel, &ulNodeId);
    if (!NT_SUCCESS(status))
        return status;
    if (IsTerminal(ulType))
    {
        // The output type (and the terminal's own nodes) the terminal has
        // taken already; only a jack changes what the endpoints offer.
        if (ulControlSelector == TERMINAL_CONNECTOR_CONTROL)
            return ReevaluateEngines(pFamily);
        return status;
    }
    if (ulNodeId == CONTROL_CHANGE_NO_NODE)
        return status; // the unit has no node for that control
    // Feature and selector units read the device in their own handlers; for
    // the others the named node is read here, so that whoever hears of the
    // change reads the device's new value.
    if (ulType != UAC2_FEATURE_UNIT && ulType != UAC2_SELECTOR_UNIT)
    {
        IUacUnit *pNode = NULL;
        if (NT_SUCCESS(pFamily->FindNode(ulNodeId, &pNode)) && pNode)
            pNode->RefreshFromDevice();
    }
    AnnounceNode(pFamily, ulNodeId);
    return status;
}
