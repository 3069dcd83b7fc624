// The ASIO tests make their engines by hand, each with the formats, channel
// counts and names its checks need, on the UAC2 streaming device. The
// family's call of the AudioStreaming parse is routed here by the linker
// (--wrap) and parses nothing, so the device starts with its AudioControl
// interface only and its engine list holds exactly the tests' engines.
#include "core/DeviceFamily.h"
#include "stream/AudioStreamingParse.h"

extern "C" NTSTATUS __wrap__Z23ParseUac2AudioStreamingP11CUac2DevicePK29_USB_CONFIGURATION_DESCRIPTORPKhj(
    CUac2Device *, const USB_CONFIGURATION_DESCRIPTOR *, const UCHAR *, ULONG)
{
    return STATUS_SUCCESS;
}
