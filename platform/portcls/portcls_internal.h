// Internal records of the port class stand-in.
#pragma once

#include "platform/portcls.h"
#include "platform/standin.h"

namespace portcls
{
// The PDO of the stack the device object belongs to.
PDEVICE_OBJECT PhysicalDeviceObject(PDEVICE_OBJECT device);
// Opens the device-interface key of a registered subdevice's first interface.
NTSTATUS OpenSubdeviceInterfaceKey(PDEVICE_OBJECT device, PUNKNOWN subdevice, HANDLE *handle);
} // namespace portcls
