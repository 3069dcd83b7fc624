// Control and inspection of the port class stand-in, for the host and the
// tests (never for the driver).
#pragma once

#include "platform/portcls.h"

#include <string>
#include <vector>

namespace pcstandin
{
// The version IPortClsVersion answers (kVersionWin10 unless set).
void SetVersion(DWORD version);
void ResetForTest();

// The name under which a pin is created on a filter file object: the pin
// request's file name, holding the connect request and the data format (and
// its attribute list) as they follow the name.
extern const char16_t kPinName[];
std::u16string PinCreateName(const KSPIN_CONNECT &connect, const void *format, ULONG formatBytes);

// The cyclic buffer of a wave pin, as the stream's DMA channel reports it.
bool GetPinBuffer(PFILE_OBJECT pin, PVOID *address, ULONG *size);
// Service requests that reached the pin through its stream's service group,
// and the synchronization event set on each.
LONG PinServiceCount(PFILE_OBJECT pin);
PKEVENT PinServiceEvent(PFILE_OBJECT pin);
KSSTATE PinState(PFILE_OBJECT pin);

struct PhysicalConnection
{
    std::u16string fromName;
    ULONG fromPin;
    std::u16string toName;
    ULONG toPin;
};
std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT fdo);
std::vector<std::u16string> SubdeviceNames(PDEVICE_OBJECT fdo);
// The port (as IUnknown) and the miniport of a registered subdevice, each
// with a reference of the caller's; both NULL when no subdevice has the name.
void SubdeviceObjects(PDEVICE_OBJECT fdo, const std::u16string &name, PUNKNOWN *port, PUNKNOWN *miniport);
DEVICE_POWER_STATE DevicePowerState(PDEVICE_OBJECT fdo);
// The content ids handed to PcForwardContentToDeviceObject, in order, with
// where they were forwarded.
struct ContentForward
{
    ULONG contentId;
    PDEVICE_OBJECT deviceObject;
    PFILE_OBJECT fileObject;
    PVOID context;
};
std::vector<ContentForward> ForwardedContent();
// The FDO the port class created for a PDO, or NULL.
PDEVICE_OBJECT AdapterFdo(PDEVICE_OBJECT pdo);
} // namespace pcstandin
