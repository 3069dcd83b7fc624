// The Plug and Play manager of the virtual host: loads a driver, adds its
// device on a PDO that the bus owner supplies, sends the PnP and power
// requests, and unloads the driver with a pool report.
#pragma once

#include "platform/standin.h"

#include <string>
#include <vector>

namespace host
{
class PnpManager
{
  public:
    PnpManager() = default;
    PnpManager(const PnpManager &) = delete;
    PnpManager &operator=(const PnpManager &) = delete;
    ~PnpManager();

    // DriverEntry with a driver object and the service's registry path.
    NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string &serviceName);
    PDRIVER_OBJECT Driver() const
    {
        return m_Driver;
    }

    // The driver's AddDevice for a PDO created by whoever owns the bus.
    NTSTATUS AddDevice(PDEVICE_OBJECT pdo);
    // The top of the PDO's stack (the driver's FDO once added).
    static PDEVICE_OBJECT Top(PDEVICE_OBJECT pdo);

    NTSTATUS Start(PDEVICE_OBJECT pdo);
    NTSTATUS QueryStop(PDEVICE_OBJECT pdo);
    NTSTATUS CancelStop(PDEVICE_OBJECT pdo);
    NTSTATUS Stop(PDEVICE_OBJECT pdo);
    // STATUS_DEVICE_BUSY without a request while files are open on the stack.
    NTSTATUS QueryRemove(PDEVICE_OBJECT pdo);
    NTSTATUS CancelRemove(PDEVICE_OBJECT pdo);
    // IRP_MN_SURPRISE_REMOVAL; IRP_MN_REMOVE_DEVICE follows by itself when
    // the stack's last open file closes (at once when none is open).
    NTSTATUS SurpriseRemove(PDEVICE_OBJECT pdo);
    // IRP_MN_REMOVE_DEVICE now (nothing when the stack is gone already); the
    // bus owner deletes its PDO afterwards.
    NTSTATUS Remove(PDEVICE_OBJECT pdo);
    NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES *capabilities);
    // Any PnP minor code, with the IRP's status preset to STATUS_NOT_SUPPORTED.
    NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor);

    // A system power IRP (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER) down the stack.
    NTSTATUS SystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state);
    // A device power IRP requested through the power manager; waits for its completion.
    NTSTATUS DevicePower(PDEVICE_OBJECT pdo, UCHAR minor, DEVICE_POWER_STATE state);

    // Calls the driver's unload routine and frees the driver object, then asks
    // the verifier for the pool report: every block allocated since the driver
    // was loaded and still live is reported as a leak; the answer is their
    // number. Blocks that were live before the load (a bus driver's, say) are
    // not the driver's.
    size_t UnloadDriver();

  private:
    PDRIVER_OBJECT m_Driver = nullptr;
    std::vector<PDEVICE_OBJECT> m_Waiting; // PDOs whose removal waits for their last file
};
} // namespace host
