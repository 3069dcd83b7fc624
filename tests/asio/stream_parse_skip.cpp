// The ASIO tests that make their engines by hand, each with the formats,
// channel counts and names its checks need, use the UAC2 streaming device
// with its AudioStreaming interfaces left unparsed: the family's call of the
// parse is routed here by the linker (--wrap) and parses nothing, so the
// device starts with its AudioControl interface only and its engine list
// holds exactly the tests' engines. The tests on engines the start makes
// turn the real parse back on.
#include "core/DeviceFamily.h"
#include "stream/AudioStreamingParse.h"

bool g_AsioTestsParseStreaming = false;

extern "C" NTSTATUS __real__Z23ParseUac2AudioStreamingP11CUac2DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(
    CUac2Device *, const USB_CONFIGURATION_DESCRIPTOR *, const UCHAR *, ULONG);

extern "C" NTSTATUS __wrap__Z23ParseUac2AudioStreamingP11CUac2DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(
    CUac2Device *device, const USB_CONFIGURATION_DESCRIPTOR *configuration, const UCHAR *first, ULONG bytes)
{
    if (g_AsioTestsParseStreaming)
        return __real__Z23ParseUac2AudioStreamingP11CUac2DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(
            device, configuration, first, bytes);
    return STATUS_SUCCESS;
}
