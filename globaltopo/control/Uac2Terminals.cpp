// USB Audio Class 2.0 terminals: their jacks and output types come through
// the connector control's class requests, only when the descriptor declares
// that control; every jack follows the presence mask; each terminal names
// the clock source it runs on.
#include "control/Uac2Units.h"

#define CONNECTOR_READABLE 0x04
#define CONNECTOR_CONTROL 2
#define OUTPUT_TYPE_CONTROL 8

const UacTerminalLayout UAC2_TERMINAL_LAYOUT = {
    URB_FUNCTION_CLASS_INTERFACE, UAC2_CUR, UAC2_RANGE, TRUE, TRUE, UAC_VERSION_2,
};

// ---------------------------------------------------------------------------
// TUac2Terminal
// ---------------------------------------------------------------------------
template <class TBase, UCHAR Subtype, ULONG ControlsOffset, ULONG ClockOffset>
STDMETHODIMP TUac2Terminal<TBase, Subtype, ControlsOffset, ClockOffset>::NonDelegatingQueryInterface(REFIID Interface,
                                                                                                     PVOID *ppObject)
{
    if (NT_SUCCESS(TBase::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    return AnswerInterface(Interface, IID_ITerminalClockLink, static_cast<ITerminalClockLink *>(this), ppObject);
}

template <class TBase, UCHAR Subtype, ULONG ControlsOffset, ULONG ClockOffset>
BOOLEAN TUac2Terminal<TBase, Subtype, ControlsOffset, ClockOffset>::HasConnector() const
{
    return this->HasField(ControlsOffset) && (this->GetDescriptor()[ControlsOffset] & CONNECTOR_READABLE);
}

template <class TBase, UCHAR Subtype, ULONG ControlsOffset, ULONG ClockOffset>
STDMETHODIMP TUac2Terminal<TBase, Subtype, ControlsOffset, ClockOffset>::GetClockSourceId(ULONG *pulId)
{
    if (!pulId || !this->HasField(ClockOffset) || this->GetDescriptor()[2] != Subtype)
        return STATUS_INVALID_PARAMETER;
    *pulId = this->GetDescriptor()[ClockOffset];
    return STATUS_SUCCESS;
}

template class TUac2Terminal<CUacInputTerminal, UAC2_INPUT_TERMINAL, UAC2_INPUT_CONTROLS_OFFSET,
                             UAC2_INPUT_CLOCK_OFFSET>;
template class TUac2Terminal<CUacOutputTerminal, UAC2_OUTPUT_TERMINAL, UAC2_OUTPUT_CONTROLS_OFFSET,
                             UAC2_OUTPUT_CLOCK_OFFSET>;

// ---------------------------------------------------------------------------
// Device-side changes
// ---------------------------------------------------------------------------
STDMETHODIMP CUac2InputTerminal::OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId)
{
    PAGED_CODE();
    // Only the connector of the whole terminal reports changes.
    if (ulSelector != CONNECTOR_CONTROL || ulChannel != 0)
        return STATUS_UNSUCCESSFUL;
    return RefreshNodes(UacNodeInputTerminal, TRUE, pulNodeId) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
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
