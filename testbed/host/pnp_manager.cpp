// Plug and Play manager of the virtual host.
#include "testbed/host/pnp_manager.h"

#include <algorithm>
#include <cstdio>

namespace host
{
PnpManager::~PnpManager()
{
    for (PDEVICE_OBJECT pdo : m_Waiting)
        standin::CancelLastFileWait(pdo);
    if (m_Driver)
        UnloadDriver();
}

NTSTATUS PnpManager::LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string &serviceName)
{
    if (m_Driver)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    m_Driver = standin::LoadDriver(entry, serviceName, &status);
    return m_Driver ? status : (NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
}

NTSTATUS PnpManager::AddDevice(PDEVICE_OBJECT pdo)
{
    if (!m_Driver || !pdo)
        return STATUS_INVALID_DEVICE_STATE;
    PDRIVER_ADD_DEVICE add = m_Driver->DriverExtension->AddDevice;
    if (!add)
        return STATUS_INVALID_DEVICE_REQUEST;
    return add(m_Driver, pdo);
}

PDEVICE_OBJECT PnpManager::Top(PDEVICE_OBJECT pdo)
{
    return IoGetAttachedDevice(pdo);
}

NTSTATUS PnpManager::SendPnp(PDEVICE_OBJECT pdo, UCHAR minor)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
    PIRP irp;
    {
        // The PnP manager's requests never fail to be built.
        standin::verifier::InjectionExempt exempt;
        irp = IoAllocateIrp(top->StackSize, FALSE);
    }
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    return standin::SendIrpSync(pdo, irp);
}

NTSTATUS PnpManager::Start(PDEVICE_OBJECT pdo)
{
    return SendPnp(pdo, IRP_MN_START_DEVICE);
}
NTSTATUS PnpManager::QueryStop(PDEVICE_OBJECT pdo)
{
    return SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE);
}
NTSTATUS PnpManager::CancelStop(PDEVICE_OBJECT pdo)
{
    return SendPnp(pdo, IRP_MN_CANCEL_STOP_DEVICE);
}
NTSTATUS PnpManager::Stop(PDEVICE_OBJECT pdo)
{
    return SendPnp(pdo, IRP_MN_STOP_DEVICE);
}
NTSTATUS PnpManager::QueryRemove(PDEVICE_OBJECT pdo)
{
    // Open files veto an orderly removal: their owners are asked to close
    // them first, and the drivers hear nothing of it.
    if (standin::OpenFileCount(pdo) != 0)
        return STATUS_DEVICE_BUSY;
    return SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
}
NTSTATUS PnpManager::CancelRemove(PDEVICE_OBJECT pdo)
{
    return SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
}
NTSTATUS PnpManager::SurpriseRemove(PDEVICE_OBJECT pdo)
{
    NTSTATUS status = SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
    // The removal follows once the stack's last open file has closed.
    if (std::find(m_Waiting.begin(), m_Waiting.end(), pdo) == m_Waiting.end())
        m_Waiting.push_back(pdo);
    standin::WhenLastFileCloses(pdo, [this, pdo] { Remove(pdo); });
    return status;
}
NTSTATUS PnpManager::Remove(PDEVICE_OBJECT pdo)
{
    standin::CancelLastFileWait(pdo);
    if (IoGetAttachedDevice(pdo) == pdo)
        return STATUS_SUCCESS; // nothing left on the PDO: removed already
    return SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
}

NTSTATUS PnpManager::QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES *capabilities)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
    PIRP irp;
    {
        // The PnP manager's requests never fail to be built.
        standin::verifier::InjectionExempt exempt;
        irp = IoAllocateIrp(top->StackSize, FALSE);
    }
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    memset(capabilities, 0, sizeof *capabilities);
    capabilities->Size = sizeof *capabilities;
    capabilities->Version = 1;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = capabilities;
    return standin::SendIrpSync(pdo, irp);
}

NTSTATUS PnpManager::SystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state)
{
    NTSTATUS status = standin::RequestSystemPower(pdo, minor, state);
    // Device power requests the drivers made on the way run to their end.
    standin::Settle();
    return status;
}

namespace
{
struct PowerWait
{
    KEVENT done;
    NTSTATUS status;
};

void PowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    auto *w = static_cast<PowerWait *>(context);
    w->status = ioStatus->Status;
    KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
}
} // namespace

NTSTATUS PnpManager::DevicePower(PDEVICE_OBJECT pdo, UCHAR minor, DEVICE_POWER_STATE state)
{
    PowerWait w;
    KeInitializeEvent(&w.done, NotificationEvent, FALSE);
    w.status = STATUS_PENDING;
    POWER_STATE p;
    p.DeviceState = state;
    NTSTATUS status = PoRequestPowerIrp(pdo, minor, p, PowerDone, &w, nullptr);
    if (status != STATUS_PENDING && !NT_SUCCESS(status))
        return status;
    KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
    return w.status;
}

size_t PnpManager::UnloadDriver()
{
    if (!m_Driver)
        return 0;
    standin::Settle();
    size_t leaks = standin::UnloadDriver(m_Driver);
    m_Driver = nullptr;
    return leaks;
}
} // namespace host
