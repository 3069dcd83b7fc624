// Adapter driver and device objects: driver initialisation, the FDO, IRP
// dispatch and the subdevice registry of each device.
#include "portcls_internal.h"

namespace portcls
{
PDEVICE_OBJECT PhysicalDeviceObject(PDEVICE_OBJECT device)
{
    return standin::GetPhysicalDeviceObject(device);
}

NTSTATUS OpenSubdeviceInterfaceKey(PDEVICE_OBJECT, PUNKNOWN, HANDLE *)
{
    return STATUS_INVALID_PARAMETER;
}
} // namespace portcls
