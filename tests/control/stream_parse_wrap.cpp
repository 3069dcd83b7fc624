// The families' calls of the AudioStreaming parse, routed here by the linker
// (--wrap): the parse runs unless a test runs it by hand.
#include "stream_parse_fixture.h"

namespace ctltest
{
bool g_startParsesStreams = true;
} // namespace ctltest

extern "C" NTSTATUS __wrap__Z23ParseUac1AudioStreamingP11CUac1DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(
    CUac1Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration, const UCHAR *pDescriptor, ULONG ulLength)
{
    if (!ctltest::g_startParsesStreams)
        return STATUS_SUCCESS;
    return __real__Z23ParseUac1AudioStreamingP11CUac1DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(
        pFamily, pConfiguration, pDescriptor, ulLength);
}

extern "C" NTSTATUS __wrap__Z23ParseUac2AudioStreamingP11CUac2DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(
    CUac2Device *pFamily, const USB_CONFIGURATION_DESCRIPTOR *pConfiguration, const UCHAR *pDescriptor, ULONG ulLength)
{
    if (!ctltest::g_startParsesStreams)
        return STATUS_SUCCESS;
    return __real__Z23ParseUac2AudioStreamingP11CUac2DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(
        pFamily, pConfiguration, pDescriptor, ulLength);
}
