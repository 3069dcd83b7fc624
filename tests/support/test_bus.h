// The bus side of an adapter under test: a bus driver whose one PDO carries
// a device node; the PDO answers PnP with BusPdoPnp (or the test's own
// routine) and completes every power request.
#pragma once

#include "platform/standin.h"

#include <string>

namespace uactest
{
inline NTSTATUS BusPdoPower(PDEVICE_OBJECT, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// The PDO's PnP: every state change succeeds, and the device says it is
// removable; any other request keeps the status it came with.
inline NTSTATUS BusPdoPnp(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        stack->Parameters.DeviceCapabilities.Capabilities->Removable = 1;
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The bus driver's entry: PnP to `Pnp`, power to BusPdoPower.
template <PDRIVER_DISPATCH Pnp> NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusPdoPower;
    return STATUS_SUCCESS;
}

// Loads the bus driver `service` from `entry` and makes its PDO, known to
// the PnP manager by `node`; the PDO and the driver go with the object.
struct TestBus
{
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;

    TestBus(PDRIVER_INITIALIZE entry, const std::u16string &service, const standin::DeviceNode &node)
    {
        NTSTATUS status;
        driver = standin::LoadDriver(entry, service, &status);
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        standin::SetDeviceNode(pdo, node);
    }
    ~TestBus()
    {
        DeletePdo();
        standin::UnloadDriver(driver);
    }
    TestBus(const TestBus &) = delete;
    TestBus &operator=(const TestBus &) = delete;
    void DeletePdo()
    {
        if (pdo)
            IoDeleteDevice(pdo);
        pdo = nullptr;
    }
};
} // namespace uactest
