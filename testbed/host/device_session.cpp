// A device brought up and taken down as the PnP manager does it.
#include "testbed/host/device_session.h"

namespace host
{
DeviceSession::DeviceSession(std::shared_ptr<testbed::VirtualDevice> device, PDRIVER_INITIALIZE entry,
                             const standin::usb::PortOptions &options)
    : m_Device(std::move(device))
{
    m_Port = standin::usb::Port::Plug(m_Device, options);
    m_LoadStatus = m_Pnp.LoadDriver(entry, u"globaltopo");
}

DeviceSession::~DeviceSession()
{
    Close();
}

NTSTATUS DeviceSession::AddAndStart()
{
    if (!NT_SUCCESS(m_LoadStatus))
        return m_LoadStatus;
    m_AddStatus = m_Pnp.AddDevice(Pdo());
    if (!NT_SUCCESS(m_AddStatus))
        return m_AddStatus;
    m_StartStatus = m_Pnp.Start(Pdo());
    return m_StartStatus;
}

PDEVICE_OBJECT DeviceSession::Pdo() const
{
    return m_Port ? m_Port->Pdo() : nullptr;
}

PDEVICE_OBJECT DeviceSession::Fdo() const
{
    PDEVICE_OBJECT pdo = Pdo();
    if (!pdo)
        return nullptr;
    PDEVICE_OBJECT top = PnpManager::Top(pdo);
    return top == pdo ? nullptr : top;
}

size_t DeviceSession::Close(bool surprise)
{
    if (m_Closed)
        return 0;
    m_Closed = true;
    if (m_Port && Fdo())
    {
        if (surprise)
        {
            m_Port->Unplug();
            m_Pnp.SurpriseRemove(Pdo());
        }
        // Files still open close as their processes' exits would close them;
        // after a surprise removal the last close sends the removal.
        standin::CloseFilesOf(Pdo());
        if (Fdo())
            m_Pnp.Remove(Pdo());
    }
    m_Port.reset();
    standin::Settle();
    return m_Pnp.UnloadDriver();
}
} // namespace host
