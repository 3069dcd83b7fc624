// Driver and device objects, device stacks.
#include "io_internal.h"

#include <cstdlib>

namespace standin::detail
{
DeviceRec *Rec(PDEVICE_OBJECT device)
{
    return static_cast<DeviceRec *>(device->StandIn);
}
} // namespace standin::detail

using namespace standin::detail;
using standin::verifier::Fail;
using standin::verifier::Fault;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN, PDEVICE_OBJECT *deviceObject)
{
    CheckPassive("IoCreateDevice");
    size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~(size_t)15;
    auto *mem = static_cast<char *>(aligned_alloc(16, head + ((deviceExtensionSize + 15) & ~15u) + 16));
    if (!mem)
        return STATUS_INSUFFICIENT_RESOURCES;
    memset(mem, 0, head + deviceExtensionSize);
    auto *dev = reinterpret_cast<PDEVICE_OBJECT>(mem);
    dev->Type = 3;
    dev->Size = (USHORT)(head + deviceExtensionSize);
    dev->DriverObject = driverObject;
    dev->DeviceExtension = deviceExtensionSize ? mem + head : nullptr;
    dev->DeviceType = deviceType;
    dev->Characteristics = deviceCharacteristics;
    dev->StackSize = 1;
    dev->Flags = DO_DEVICE_INITIALIZING;
    auto *rec = new DeviceRec();
    rec->device = dev;
    if (deviceName)
        rec->name = FromUnicodeString(deviceName);
    dev->StandIn = rec;
    RegisterObject(dev, ObjKind::Device, 1, [dev, mem] {
        delete Rec(dev);
        free(mem);
    });
    dev->NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = dev;
    *deviceObject = dev;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject)
{
    CheckPassive("IoDeleteDevice");
    DeviceRec *rec = Rec(deviceObject);
    if (rec->deleted)
    {
        Fail(Fault::ObjectMisuse, Sprintf("device object %p deleted twice", (void *)deviceObject));
        return;
    }
    if (deviceObject->AttachedTo)
        Fail(Fault::Other, Sprintf("device object %p deleted while still attached", (void *)deviceObject));
    PDRIVER_OBJECT driver = deviceObject->DriverObject;
    for (PDEVICE_OBJECT *pp = &driver->DeviceObject; *pp; pp = &(*pp)->NextDevice)
        if (*pp == deviceObject)
        {
            *pp = deviceObject->NextDevice;
            break;
        }
    rec->deleted = true;
    ObDereferenceObject(deviceObject);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject)
{
    PDEVICE_OBJECT d = deviceObject;
    while (d->AttachedDevice)
        d = d->AttachedDevice;
    return d;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject)
{
    CheckAtMostDispatch("IoGetAttachedDeviceReference");
    PDEVICE_OBJECT d = IoGetAttachedDevice(deviceObject);
    ObReferenceObject(d);
    return d;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(targetDevice);
    if (Rec(top)->deleted)
        return nullptr;
    top->AttachedDevice = sourceDevice;
    sourceDevice->AttachedTo = top;
    sourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice)
{
    PDEVICE_OBJECT above = targetDevice->AttachedDevice;
    if (!above)
    {
        Fail(Fault::Other, Sprintf("IoDetachDevice on %p, which has nothing attached", (void *)targetDevice));
        return;
    }
    above->AttachedTo = nullptr;
    targetDevice->AttachedDevice = nullptr;
}

namespace standin
{
PDEVICE_OBJECT GetPhysicalDeviceObject(PDEVICE_OBJECT device)
{
    PDEVICE_OBJECT d = device;
    while (d->AttachedTo)
        d = d->AttachedTo;
    return d;
}
} // namespace standin
