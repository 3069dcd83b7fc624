// Adapter driver and device objects: driver initialisation, the FDO, IRP
// dispatch (Plug and Play, power, create, close, device control), subdevice
// and physical-connection registration, adapter power management.
#include "pc_standin.h"
#include "portcls_internal.h"

#include <algorithm>
#include <mutex>

namespace portcls
{
namespace
{
std::mutex g_devicesLock;
std::vector<Device *> g_devices;

std::u16string Upcase(std::u16string s)
{
    for (auto &c : s)
        c = RtlUpcaseUnicodeChar(c);
    return s;
}

std::u16string FromUnicode(PCUNICODE_STRING s)
{
    if (!s || !s->Buffer)
        return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits for the lower drivers to complete it; the
// IRP stays ours to complete.
NTSTATUS ForwardAndWait(Device *d, PIRP irp)
{
    if (!d->lower)
        return irp->IoStatus.Status;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(d->lower, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return irp->IoStatus.Status;
}

NTSTATUS Forward(Device *d, PIRP irp)
{
    if (!d->lower)
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(d->lower, irp);
}

void SetInterfaces(Subdevice &s, bool enable)
{
    for (auto &link : s.links)
    {
        UNICODE_STRING u;
        u.Buffer = link.data();
        u.Length = (USHORT)(link.size() * sizeof(WCHAR));
        u.MaximumLength = u.Length;
        IoSetDeviceInterfaceState(&u, enable ? TRUE : FALSE);
    }
}

// The ports whose miniports hear about device power changes.
std::vector<CPort *> ReferencedPorts(Device *d)
{
    std::vector<CPort *> ports;
    std::lock_guard<std::mutex> g(d->m);
    standin::detail::NoPreemption noSwitch; // references change under the lock
    for (auto &s : d->subdevices)
    {
        s.port->AddRef();
        ports.push_back(s.port);
    }
    return ports;
}

void NotifyMiniports(Device *d, DEVICE_POWER_STATE state)
{
    POWER_STATE p;
    p.DeviceState = state;
    for (CPort *port : ReferencedPorts(d))
    {
        PPOWERNOTIFY notify = NULL;
        if (port->Miniport() && NT_SUCCESS(port->Miniport()->QueryInterface(IID_IPowerNotify, (PVOID *)&notify)))
        {
            notify->PowerChangeNotify(p);
            notify->Release();
        }
        port->Release();
    }
}

void AdapterPowerChange(Device *d, DEVICE_POWER_STATE state)
{
    if (d->power)
    {
        POWER_STATE p;
        p.DeviceState = state;
        d->power->PowerChangeState(p);
    }
}

// Unregisters every subdevice and forgets the connections.
void ReleaseSubdevices(Device *d)
{
    std::vector<Subdevice> gone;
    {
        std::lock_guard<std::mutex> g(d->m);
        standin::detail::NoPreemption noSwitch; // references change under the lock
        gone.swap(d->subdevices);
        d->connections.clear();
    }
    for (auto &s : gone)
    {
        SetInterfaces(s, false);
        s.port->Unpublish();
        s.port->Release();
    }
}

NTSTATUS DispatchPnp(Device *d, PDEVICE_OBJECT fdo, PIRP irp, PIO_STACK_LOCATION stack)
{
    NTSTATUS status;
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
        status = ForwardAndWait(d, irp);
        if (NT_SUCCESS(status))
        {
            d->deviceState = PowerDeviceD0;
            status = d->start ? d->start(fdo, irp, NULL) : STATUS_SUCCESS;
            d->started = NT_SUCCESS(status);
        }
        return Complete(irp, status);
    case IRP_MN_QUERY_CAPABILITIES:
        status = ForwardAndWait(d, irp);
        if (NT_SUCCESS(status) && d->power && stack->Parameters.DeviceCapabilities.Capabilities)
            status = d->power->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
        return Complete(irp, status, irp->IoStatus.Information);
    case IRP_MN_STOP_DEVICE:
        // The subdevices go with the resources; a later start builds them again.
        d->started = false;
        ReleaseSubdevices(d);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(d, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(d, irp);
    case IRP_MN_SURPRISE_REMOVAL: {
        d->surpriseRemoved = true;
        d->started = false;
        std::lock_guard<std::mutex> g(d->m);
        standin::detail::NoPreemption noSwitch; // references change under the lock
        for (auto &s : d->subdevices)
            SetInterfaces(s, false);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_REMOVE_DEVICE: {
        ReleaseSubdevices(d);
        if (d->power)
        {
            d->power->Release();
            d->power = nullptr;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = d->lower;
        status = Forward(d, irp);
        {
            std::lock_guard<std::mutex> g(g_devicesLock);
            g_devices.erase(std::remove(g_devices.begin(), g_devices.end(), d), g_devices.end());
        }
        auto *header = static_cast<ExtensionHeader *>(fdo->DeviceExtension);
        header->magic = 0;
        header->device = nullptr;
        delete d;
        if (lower)
            IoDetachDevice(lower);
        // The device object lives on while anyone (the caller of this
        // dispatch, an open file) still holds a reference to it.
        IoDeleteDevice(fdo);
        return status;
    }
    default:
        break;
    }
    return Forward(d, irp);
}

void DeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

NTSTATUS DispatchPower(Device *d, PDEVICE_OBJECT fdo, PIRP irp, PIO_STACK_LOCATION stack)
{
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
    {
        DEVICE_POWER_STATE target = stack->Parameters.Power.State.DeviceState;
        if (target == d->deviceState || target <= PowerDeviceUnspecified || target >= PowerDeviceMaximum)
        {
            PoStartNextPowerIrp(irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return Forward(d, irp);
        }
        if (target < d->deviceState)
        {
            // Powering up: the lower drivers first, then the adapter, then
            // the miniports.
            NTSTATUS status = ForwardAndWait(d, irp);
            if (NT_SUCCESS(status))
            {
                AdapterPowerChange(d, target);
                NotifyMiniports(d, target);
                d->deviceState = target;
                PoSetPowerState(fdo, DevicePowerState, stack->Parameters.Power.State);
            }
            PoStartNextPowerIrp(irp);
            return Complete(irp, status);
        }
        // Powering down: the miniports, then the adapter, then the lower drivers.
        NotifyMiniports(d, target);
        AdapterPowerChange(d, target);
        d->deviceState = target;
        PoSetPowerState(fdo, DevicePowerState, stack->Parameters.Power.State);
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(d, irp);
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState)
    {
        SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
        d->systemState = system;
        POWER_STATE device;
        device.DeviceState = system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
        if (device.DeviceState != d->deviceState && d->started)
        {
            if (system == PowerSystemWorking)
                PoRequestPowerIrp(fdo, IRP_MN_SET_POWER, device, NULL, NULL, NULL);
            else
            {
                // The system sleeps only once the device is down: the
                // system request waits for its device request, however long
                // the adapter takes (a wake then finds the device in D3).
                KEVENT down;
                KeInitializeEvent(&down, NotificationEvent, FALSE);
                if (NT_SUCCESS(PoRequestPowerIrp(fdo, IRP_MN_SET_POWER, device, DeviceRequestDone, &down, NULL)))
                    KeWaitForSingleObject(&down, Executive, KernelMode, FALSE, NULL);
            }
        }
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(d, irp);
    }
    if (stack->MinorFunction == IRP_MN_QUERY_POWER && stack->Parameters.Power.Type == DevicePowerState && d->power)
    {
        NTSTATUS status = d->power->QueryPowerChangeState(stack->Parameters.Power.State);
        if (!NT_SUCCESS(status))
        {
            PoStartNextPowerIrp(irp);
            return Complete(irp, status);
        }
    }
    PoStartNextPowerIrp(irp);
    if (stack->MinorFunction == IRP_MN_QUERY_POWER || stack->MinorFunction == IRP_MN_SET_POWER)
        irp->IoStatus.Status = STATUS_SUCCESS;
    return Forward(d, irp);
}

const std::u16string &PinPrefix()
{
    static const std::u16string prefix = Upcase(std::u16string(u"\\") + pcstandin::kPinName);
    return prefix;
}

NTSTATUS DispatchCreate(Device *d, PIRP irp, PIO_STACK_LOCATION stack)
{
    PFILE_OBJECT file = stack->FileObject;
    if (!file)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    std::u16string name = FromUnicode(&file->FileName);
    Filter *filter = file->RelatedFileObject ? FilterOf(file->RelatedFileObject) : nullptr;
    if (filter)
    {
        const std::u16string &prefix = PinPrefix();
        if (name.size() < prefix.size() || Upcase(name.substr(0, prefix.size())) != prefix)
            return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        const void *request = file->FileName.Buffer + prefix.size();
        ULONG bytes = (ULONG)((name.size() - prefix.size()) * sizeof(WCHAR));
        return Complete(irp, CreatePin(d, irp, file, filter, request, bytes));
    }
    if (file->RelatedFileObject)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    return Complete(irp, CreateFilter(d, irp, file));
}
} // namespace

Device *DeviceOf(PDEVICE_OBJECT device)
{
    if (!device || !device->DeviceExtension)
        return nullptr;
    std::lock_guard<std::mutex> g(g_devicesLock);
    for (Device *d : g_devices)
        if (d->fdo == device)
            return d;
    return nullptr;
}

PDEVICE_OBJECT PhysicalDeviceObject(PDEVICE_OBJECT device)
{
    Device *d = DeviceOf(device);
    return d ? d->pdo : standin::GetPhysicalDeviceObject(device);
}

NTSTATUS OpenSubdeviceInterfaceKey(PDEVICE_OBJECT, PUNKNOWN, HANDLE *)
{
    // Device-interface keys are not kept by this platform.
    return STATUS_NOT_SUPPORTED;
}
} // namespace portcls

using namespace portcls;

namespace
{
void AdapterDriverUnload(PDRIVER_OBJECT)
{
}
} // namespace

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName,
                                   PDRIVER_ADD_DEVICE addDevice)
{
    PAGED_CODE();
    if (!driverObject || !addDevice)
        return STATUS_INVALID_PARAMETER;
    driverObject->DriverExtension->AddDevice = addDevice;
    driverObject->DriverUnload = AdapterDriverUnload;
    for (UCHAR major : {(UCHAR)IRP_MJ_CREATE, (UCHAR)IRP_MJ_CLOSE, (UCHAR)IRP_MJ_CLEANUP, (UCHAR)IRP_MJ_DEVICE_CONTROL,
                        (UCHAR)IRP_MJ_PNP, (UCHAR)IRP_MJ_POWER, (UCHAR)IRP_MJ_SYSTEM_CONTROL, (UCHAR)IRP_MJ_READ,
                        (UCHAR)IRP_MJ_WRITE})
        driverObject->MajorFunction[major] = PcDispatchIrp;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize)
{
    PAGED_CODE();
    if (!driverObject || !physicalDeviceObject || !startDevice)
        return STATUS_INVALID_PARAMETER;
    if (deviceExtensionSize == 0)
        deviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (deviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT fdo = NULL;
    NTSTATUS status = IoCreateDevice(driverObject, deviceExtensionSize, NULL, FILE_DEVICE_KS,
                                     FILE_DEVICE_SECURE_OPEN | FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    auto *d = new Device();
    d->fdo = fdo;
    d->pdo = physicalDeviceObject;
    d->start = startDevice;
    d->maxObjects = maxObjects;
    auto *header = static_cast<ExtensionHeader *>(fdo->DeviceExtension);
    header->magic = kExtensionMagic;
    header->device = d;
    d->lower = IoAttachDeviceToDeviceStack(fdo, physicalDeviceObject);
    if (!d->lower)
    {
        delete d;
        header->magic = 0;
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    {
        // A record left by a device object that was deleted without a removal
        // (an aborted test) must not be found for a new one at its address.
        std::lock_guard<std::mutex> g(g_devicesLock);
        g_devices.erase(
            std::remove_if(g_devices.begin(), g_devices.end(), [fdo](Device *old) { return old->fdo == fdo; }),
            g_devices.end());
        g_devices.push_back(d);
    }
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Closing needs only the file's own context: a file may outlive its device.
    if (stack->MajorFunction == IRP_MJ_CLOSE)
    {
        if (stack->FileObject)
            CloseObject(stack->FileObject);
        return Complete(irp, STATUS_SUCCESS);
    }
    if (stack->MajorFunction == IRP_MJ_CLEANUP)
        return Complete(irp, STATUS_SUCCESS);
    Device *d = DeviceOf(deviceObject);
    if (!d)
    {
        if (stack->MajorFunction == IRP_MJ_POWER)
            PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (stack->MajorFunction)
    {
    case IRP_MJ_PNP:
        return DispatchPnp(d, deviceObject, irp, stack);
    case IRP_MJ_POWER:
        return DispatchPower(d, deviceObject, irp, stack);
    case IRP_MJ_CREATE:
        return DispatchCreate(d, irp, stack);
    case IRP_MJ_DEVICE_CONTROL:
        return DispatchKsIoctl(irp, stack);
    case IRP_MJ_SYSTEM_CONTROL:
        return Forward(d, irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT, PIRP irp, NTSTATUS status)
{
    if (!irp)
        return STATUS_INVALID_PARAMETER;
    if (status == STATUS_PENDING)
        return status;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PWSTR name, PUNKNOWN unknown)
{
    PAGED_CODE();
    Device *d = DeviceOf(deviceObject);
    if (!d || !name || !unknown || !name[0])
        return STATUS_INVALID_PARAMETER;
    CPort *port = PortFromUnknown(unknown);
    if (!port)
        return STATUS_INVALID_PARAMETER;
    const PCFILTER_DESCRIPTOR *desc = port->Descriptor();
    if (!desc)
    {
        port->Release();
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    Subdevice sub{name, port, {}};
    {
        std::lock_guard<std::mutex> g(d->m);
        standin::detail::NoPreemption noSwitch; // references change under the lock
        for (auto &s : d->subdevices)
        {
            if (Upcase(s.name) == Upcase(sub.name))
            {
                port->Release();
                return STATUS_OBJECT_NAME_COLLISION;
            }
            if (s.port == port)
            {
                port->Release();
                return STATUS_INVALID_PARAMETER;
            }
        }
        if (d->subdevices.size() >= d->maxObjects)
        {
            port->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // One interface per category, the subdevice's name as reference string.
    for (ULONG i = 0; i < desc->CategoryCount; ++i)
    {
        UNICODE_STRING ref;
        RtlInitUnicodeString(&ref, name);
        UNICODE_STRING link{};
        NTSTATUS status = IoRegisterDeviceInterface(d->pdo, &desc->Categories[i], &ref, &link);
        if (!NT_SUCCESS(status))
        {
            SetInterfaces(sub, false);
            port->Release();
            return status;
        }
        sub.links.push_back(FromUnicode(&link));
        RtlFreeUnicodeString(&link);
    }
    SetInterfaces(sub, true);
    port->Publish();
    std::lock_guard<std::mutex> g(d->m);
    standin::detail::NoPreemption noSwitch; // references change under the lock
    d->subdevices.push_back(std::move(sub));
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin)
{
    PAGED_CODE();
    Device *d = DeviceOf(deviceObject);
    if (!d || !fromUnknown || !toUnknown)
        return STATUS_INVALID_PARAMETER;
    CPort *from = PortFromUnknown(fromUnknown);
    CPort *to = PortFromUnknown(toUnknown);
    NTSTATUS status = STATUS_SUCCESS;
    if (!from || !to || from == to)
        status = STATUS_INVALID_PARAMETER;
    else if (!from->Descriptor() || !to->Descriptor() || fromPin >= from->Descriptor()->PinCount ||
             toPin >= to->Descriptor()->PinCount)
        status = STATUS_INVALID_PARAMETER;
    else
    {
        std::lock_guard<std::mutex> g(d->m);
        standin::detail::NoPreemption noSwitch; // references change under the lock
        bool fromKnown = false, toKnown = false;
        for (auto &s : d->subdevices)
        {
            fromKnown |= s.port == from;
            toKnown |= s.port == to;
        }
        if (!fromKnown || !toKnown)
            status = STATUS_INVALID_PARAMETER; // both ends must be registered subdevices
        else
            d->connections.push_back({from, fromPin, to, toPin});
    }
    if (from)
        from->Release();
    if (to)
        to->Release();
    return status;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject)
{
    PAGED_CODE();
    Device *d = DeviceOf(static_cast<PDEVICE_OBJECT>(deviceObject));
    if (!d || !unknown)
        return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT power = NULL;
    NTSTATUS status = unknown->QueryInterface(IID_IAdapterPowerManagement, (PVOID *)&power);
    if (!NT_SUCCESS(status))
        return status;
    if (d->power)
        d->power->Release();
    d->power = power;
    return STATUS_SUCCESS;
}

namespace
{
// What PcForwardContentToDeviceObject was given (the stand-in forwards to no
// lower driver: the record is what the tests read).
struct ForwardLog
{
    std::mutex m;
    std::vector<pcstandin::ContentForward> entries;
};
ForwardLog &Forwards()
{
    static ForwardLog log;
    return log;
}
} // namespace

NTSTATUS PcForwardContentToDeviceObject(ULONG contentId, PVOID, PCDRMFORWARD drmForward)
{
    PAGED_CODE();
    if (!drmForward)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(Forwards().m);
    Forwards().entries.push_back({contentId, drmForward->DeviceObject, drmForward->FileObject, drmForward->Context});
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Inspection for the host and the tests
// ---------------------------------------------------------------------------
namespace portcls
{
NTSTATUS CPort::UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown)
{
    PAGED_CODE();
    Device *d = DeviceOf(deviceObject);
    if (!d || !unknown)
        return STATUS_INVALID_PARAMETER;
    CPort *port = PortFromUnknown(unknown);
    if (!port)
        return STATUS_INVALID_PARAMETER;
    Subdevice gone{};
    bool found = false;
    {
        std::lock_guard<std::mutex> g(d->m);
        standin::detail::NoPreemption noSwitch; // references change under the lock
        for (auto it = d->subdevices.begin(); it != d->subdevices.end(); ++it)
            if (it->port == port)
            {
                gone = std::move(*it);
                d->subdevices.erase(it);
                found = true;
                break;
            }
        if (found)
            d->connections.erase(
                std::remove_if(d->connections.begin(), d->connections.end(),
                               [port](const PhysicalConnectionRec &c) { return c.from == port || c.to == port; }),
                d->connections.end());
    }
    port->Release();
    if (!found)
        return STATUS_NOT_FOUND;
    SetInterfaces(gone, false);
    gone.port->Unpublish();
    gone.port->Release();
    return STATUS_SUCCESS;
}

NTSTATUS CPort::UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                             PUNKNOWN toUnknown, ULONG toPin)
{
    PAGED_CODE();
    Device *d = DeviceOf(deviceObject);
    if (!d || !fromUnknown || !toUnknown)
        return STATUS_INVALID_PARAMETER;
    CPort *from = PortFromUnknown(fromUnknown);
    CPort *to = PortFromUnknown(toUnknown);
    NTSTATUS status = STATUS_NOT_FOUND;
    if (from && to)
    {
        std::lock_guard<std::mutex> g(d->m);
        standin::detail::NoPreemption noSwitch; // references change under the lock
        for (auto it = d->connections.begin(); it != d->connections.end(); ++it)
            if (it->from == from && it->fromPin == fromPin && it->to == to && it->toPin == toPin)
            {
                d->connections.erase(it);
                status = STATUS_SUCCESS;
                break;
            }
    }
    else
        status = STATUS_INVALID_PARAMETER;
    if (from)
        from->Release();
    if (to)
        to->Release();
    return status;
}
} // namespace portcls

namespace pcstandin
{
std::vector<ContentForward> ForwardedContent()
{
    std::lock_guard<std::mutex> g(Forwards().m);
    return Forwards().entries;
}

std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT fdo)
{
    std::vector<PhysicalConnection> out;
    Device *d = DeviceOf(fdo);
    if (!d)
        return out;
    std::lock_guard<std::mutex> g(d->m);
    standin::detail::NoPreemption noSwitch; // references change under the lock
    auto nameOf = [d](CPort *p) {
        for (auto &s : d->subdevices)
            if (s.port == p)
                return s.name;
        return std::u16string();
    };
    for (auto &c : d->connections)
        out.push_back({nameOf(c.from), c.fromPin, nameOf(c.to), c.toPin});
    return out;
}

std::vector<std::u16string> SubdeviceNames(PDEVICE_OBJECT fdo)
{
    std::vector<std::u16string> out;
    Device *d = DeviceOf(fdo);
    if (!d)
        return out;
    std::lock_guard<std::mutex> g(d->m);
    standin::detail::NoPreemption noSwitch; // references change under the lock
    for (auto &s : d->subdevices)
        out.push_back(s.name);
    return out;
}

void SubdeviceObjects(PDEVICE_OBJECT fdo, const std::u16string &name, PUNKNOWN *port, PUNKNOWN *miniport)
{
    *port = nullptr;
    *miniport = nullptr;
    Device *d = DeviceOf(fdo);
    if (!d)
        return;
    std::lock_guard<std::mutex> g(d->m);
    standin::detail::NoPreemption noSwitch; // references change under the lock
    for (auto &s : d->subdevices)
        if (s.name == name && s.port)
        {
            *port = s.port->AsUnknown();
            (*port)->AddRef();
            if (s.port->Miniport())
            {
                *miniport = s.port->Miniport();
                (*miniport)->AddRef();
            }
            return;
        }
}

DEVICE_POWER_STATE DevicePowerState(PDEVICE_OBJECT fdo)
{
    Device *d = DeviceOf(fdo);
    return d ? d->deviceState : PowerDeviceUnspecified;
}

PDEVICE_OBJECT AdapterFdo(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> g(g_devicesLock);
    for (Device *d : g_devices)
        if (d->pdo == pdo)
            return d->fdo;
    return nullptr;
}
} // namespace pcstandin
