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
    // A type the device reports unchanged changes nothing; a failed read
    // still refreshes the nodes.
    BOOLEAN bChanged = FALSE;
    NTSTATUS status = TakeDeviceType(FALSE, &bChanged);
    if (NT_SUCCESS(status) && !bChanged)
        return STATUS_SUCCESS;
    return RefreshOutputNodes() ? STATUS_SUCCESS : status;
}
