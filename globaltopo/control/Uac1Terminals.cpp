// USB Audio Class 1.0 terminals: their jacks and output types come through
// vendor requests; a jack whose list entry carries presence flags is always
// connected.
#include "control/UacUnits.h"

#define TERMINAL_VENDOR_REQUEST 0x81
#define TERMINAL_TYPES_REQUEST 0x86

const UacTerminalLayout UAC1_TERMINAL_LAYOUT = {
    URB_FUNCTION_VENDOR_INTERFACE, TERMINAL_VENDOR_REQUEST, TERMINAL_TYPES_REQUEST, FALSE, FALSE, UAC_VERSION_1,
};

STDMETHODIMP CUac1InputTerminal::OnControlChanged(ULONG, ULONG, ULONG *pulNodeId)
{
    PAGED_CODE();
    return RefreshNodes(UacNodeInputTerminal, TRUE, pulNodeId) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP CUac1OutputTerminal::OnControlChanged(ULONG, ULONG, ULONG *)
{
    PAGED_CODE();
    // The message reports a new output type or a plug pulled or pushed in.
    // A type the device reports unchanged leaves the type and its clients
    // alone, but the jack nodes read their presence again: the endpoints'
    // presence checks go by them. A failed read still refreshes the nodes.
    BOOLEAN bChanged = FALSE;
    NTSTATUS status = TakeDeviceType(FALSE, &bChanged);
    if (NT_SUCCESS(status) && !bChanged)
    {
        RefreshNodes(UacNodeOutputTerminal, FALSE, NULL);
        return STATUS_SUCCESS;
    }
    return RefreshOutputNodes() ? STATUS_SUCCESS : status;
}
