// USB Audio Class 1.0 terminals: their jacks and output types come through
// vendor requests; a jack whose list entry carries presence flags is always
// connected.
#include "control/UacUnits.h"

#define TERMINAL_VENDOR_REQUEST 0x81
#define TERMINAL_TYPES_REQUEST 0x86

namespace
{
ULONG Uac1InputKind(ULONG ulType)
{
    if (ulType == 0x0101)
        return EndpointStream;
    if (ulType >= 0x0201 && ulType <= 0x0206)
        return EndpointMic;
    if (ulType >= 0x0403 && ulType <= 0x0405)
        return EndpointSpeakerphone;
    switch (ulType)
    {
    case 0x0401: return EndpointHandset;
    case 0x0402: return EndpointHeadset;
    case 0x0603: return EndpointLine;
    case 0x0605: return EndpointSpdif;
    default: return EndpointAux; // 0x0302, 0x0601 and everything else
    }
}
} // namespace

const UacTerminalLayout UAC1_TERMINAL_LAYOUT = {
    URB_FUNCTION_VENDOR_INTERFACE, TERMINAL_VENDOR_REQUEST, TERMINAL_TYPES_REQUEST, FALSE, FALSE, Uac1InputKind,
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
