// One device brought up the way the system does it: the virtual device is
// plugged into a port of the virtual bus, the driver is loaded, its device
// added on the new PDO and started; closing removes the device, unplugs it
// and unloads the driver with a pool report.
#pragma once

#include "platform/usb/bus.h"
#include "testbed/device/virtual_device.h"
#include "testbed/host/pnp_manager.h"

#include <memory>
#include <string>

namespace host
{
class DeviceSession
{
  public:
    // Plugs the device and loads the driver; nothing is added yet.
    DeviceSession(std::shared_ptr<testbed::VirtualDevice> device, PDRIVER_INITIALIZE entry,
                  const standin::usb::PortOptions &options = {});
    ~DeviceSession();
    DeviceSession(const DeviceSession &) = delete;
    DeviceSession &operator=(const DeviceSession &) = delete;

    NTSTATUS LoadStatus() const
    {
        return m_LoadStatus;
    }
    // AddDevice, then the start request; answers the first failure.
    NTSTATUS AddAndStart();
    NTSTATUS AddStatus() const
    {
        return m_AddStatus;
    }
    NTSTATUS StartStatus() const
    {
        return m_StartStatus;
    }
    // Removes the device (surprise removal first when asked), unplugs it and
    // unloads the driver; answers the number of pool blocks left behind.
    // Files still open on the device are closed first, as the exits of their
    // processes would close them.
    size_t Close(bool surprise = false);

    PDEVICE_OBJECT Pdo() const;
    PDEVICE_OBJECT Fdo() const; // the top of the stack, or null
    testbed::VirtualDevice &Device() const
    {
        return *m_Device;
    }
    standin::usb::Port &Port() const
    {
        return *m_Port;
    }
    PnpManager &Pnp()
    {
        return m_Pnp;
    }

  private:
    std::shared_ptr<testbed::VirtualDevice> m_Device;
    std::unique_ptr<standin::usb::Port> m_Port;
    PnpManager m_Pnp;
    NTSTATUS m_LoadStatus = STATUS_UNSUCCESSFUL;
    NTSTATUS m_AddStatus = STATUS_PENDING;
    NTSTATUS m_StartStatus = STATUS_PENDING;
    bool m_Closed = false;
};
} // namespace host
