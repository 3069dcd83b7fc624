// USB Audio Class 2.0 terminals: their jacks and output types come through
// the connector control's class requests, only when the descriptor declares
// that control; every jack follows the presence mask; each terminal names
// the clock source it runs on.
#include "control/Uac2Units.h"

#define CONNECTOR_READABLE 0x04
#define INPUT_CONTROLS_OFFSET 14
#define OUTPUT_CONTROLS_OFFSET 9
#define INPUT_CLOCK_OFFSET 7
#define OUTPUT_CLOCK_OFFSET 8
#define CONNECTOR_CONTROL 2
#define OUTPUT_TYPE_CONTROL 8

namespace
{
ULONG Uac2InputKind(ULONG ulType)
{
    if (ulType == 0x0101)
        return EndpointStream;
    if (ulType >= 0x0201 && ulType <= 0x0206)
        return EndpointMic;
    if (ulType == 0x0401 || ulType == 0x0402)
        return EndpointHandset;
    if (ulType >= 0x0403 && ulType <= 0x0405)
        return EndpointSpeakerphone;
    switch (ulType)
    {
    case 0x0603: return EndpointLine;
    case 0x0605: return EndpointSpdif;
    default: return EndpointAux; // 0x0302, 0x0601 and everything else
    }
}

// The connector control's readable bit in a terminal's bmControls.
BOOLEAN ConnectorAt(const CUacEntity *pEntity, ULONG ulOffset)
{
    return pEntity->HasField(ulOffset) && (pEntity->GetDescriptor()[ulOffset] & CONNECTOR_READABLE);
}

// bCSourceID of a terminal descriptor of the subtype.
NTSTATUS ClockSourceAt(const CUacEntity *pEntity, UCHAR ucSubtype, ULONG ulOffset, ULONG *pulId)
{
    if (!pulId || !pEntity->HasField(ulOffset) || pEntity->GetDescriptor()[2] != ucSubtype)
        return STATUS_INVALID_PARAMETER;
    *pulId = pEntity->GetDescriptor()[ulOffset];
    return STATUS_SUCCESS;
}

NTSTATUS AnswerClockLink(ITerminalClockLink *pLink, REFIID Interface, PVOID *ppObject)
{
    if (!ppObject || !IsEqualGUID(Interface, IID_ITerminalClockLink))
        return STATUS_INVALID_PARAMETER;
    *ppObject = pLink;
    pLink->AddRef();
    return STATUS_SUCCESS;
}
} // namespace

const UacTerminalLayout UAC2_TERMINAL_LAYOUT = {
    URB_FUNCTION_CLASS_INTERFACE, UAC2_CUR, UAC2_RANGE, TRUE, TRUE, Uac2InputKind,
};

// ---------------------------------------------------------------------------
// CUac2InputTerminal
// ---------------------------------------------------------------------------
STDMETHODIMP CUac2InputTerminal::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacTerminal::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    return AnswerClockLink(this, Interface, ppObject);
}

BOOLEAN CUac2InputTerminal::HasConnector() const
{
    return ConnectorAt(this, INPUT_CONTROLS_OFFSET);
}

STDMETHODIMP CUac2InputTerminal::GetClockSourceId(ULONG *pulId)
{
    return ClockSourceAt(this, UAC2_INPUT_TERMINAL, INPUT_CLOCK_OFFSET, pulId);
}

STDMETHODIMP CUac2InputTerminal::OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId)
{
    PAGED_CODE();
    // Only the connector of the whole terminal reports changes.
    if (ulSelector != CONNECTOR_CONTROL || ulChannel != 0)
        return STATUS_UNSUCCESSFUL;
    return RefreshNodes(UacNodeInputTerminal, TRUE, pulNodeId) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------
// CUac2OutputTerminal
// ---------------------------------------------------------------------------
STDMETHODIMP CUac2OutputTerminal::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacTerminal::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    return AnswerClockLink(this, Interface, ppObject);
}

BOOLEAN CUac2OutputTerminal::HasConnector() const
{
    return ConnectorAt(this, OUTPUT_CONTROLS_OFFSET);
}

STDMETHODIMP CUac2OutputTerminal::GetClockSourceId(ULONG *pulId)
{
    return ClockSourceAt(this, UAC2_OUTPUT_TERMINAL, OUTPUT_CLOCK_OFFSET, pulId);
}

STDMETHODIMP CUac2OutputTerminal::OnControlChanged(ULONG ulSelector, ULONG, ULONG *)
{
    PAGED_CODE();
    if (ulSelector != CONNECTOR_CONTROL && ulSelector != OUTPUT_TYPE_CONTROL)
        return STATUS_UNSUCCESSFUL;
    if (ulSelector == OUTPUT_TYPE_CONTROL)
    {
        // The device switched its output: the new type becomes current and
        // is saved, also when it did not change.
        BOOLEAN bChanged = FALSE;
        NTSTATUS status = TakeDeviceType(TRUE, &bChanged);
        if (!NT_SUCCESS(status))
            return status;
    }
    return RefreshOutputNodes() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
