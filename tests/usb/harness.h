// A small function driver for USB tests: its FDO sits above a virtual
// device's PDO and passes every IRP down, so URBs go the real way (IRP down
// the stack, bus driver, device, completion).
#pragma once

#include "platform/usb/bus.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"

#include <memory>
#include <vector>

namespace usbtest
{

inline NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto lower = *static_cast<PDEVICE_OBJECT *>(fdo->DeviceExtension);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER)
        PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

inline NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = PassDown;
    return STATUS_SUCCESS;
}

// What a completion routine saw.
struct Completion
{
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS urbStatus = USBD_STATUS_PENDING;
    KIRQL irql = 0xFF;
    ULONGLONG time = 0;
    bool duringSubmit = false;
};

// An URB sent with an IRP of our own, completion recorded.
struct AsyncUrb
{
    std::vector<uint8_t> urbBytes;
    PIRP irp = nullptr;
    Completion c;
    bool submitting = false;
    KEVENT event;
    PURB Urb()
    {
        return reinterpret_cast<PURB>(urbBytes.data());
    }
};

inline NTSTATUS AsyncDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *a = static_cast<AsyncUrb *>(context);
    a->c.done = true;
    a->c.status = irp->IoStatus.Status;
    a->c.urbStatus = a->Urb()->UrbHeader.Status;
    a->c.irql = KeGetCurrentIrql();
    a->c.time = standin::Now();
    a->c.duringSubmit = a->submitting;
    KeSetEvent(&a->event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

inline NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class Stack
{
  public:
    explicit Stack(std::shared_ptr<testbed::VirtualDevice> device, const standin::usb::PortOptions &options = {})
        : device_(std::move(device))
    {
        driver_ = standin::LoadDriver(TestDriverEntry, u"usbtest", nullptr);
        port_ = standin::usb::Port::Plug(device_, options);
        IoCreateDevice(driver_, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_);
        lower_ = IoAttachDeviceToDeviceStack(fdo_, port_->Pdo());
        *static_cast<PDEVICE_OBJECT *>(fdo_->DeviceExtension) = lower_;
        fdo_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~Stack()
    {
        Detach();
        port_.reset();
        standin::UnloadDriver(driver_);
    }
    void Detach()
    {
        if (!fdo_)
            return;
        IoDetachDevice(lower_);
        IoDeleteDevice(fdo_);
        fdo_ = nullptr;
    }

    PDEVICE_OBJECT Fdo() const
    {
        return fdo_;
    }
    standin::usb::Port &Port()
    {
        return *port_;
    }
    testbed::VirtualDevice &Device()
    {
        return *device_;
    }

    // Sends an internal device-control request down from the FDO and waits;
    // with a time-out the request is cancelled when it expires (as a driver's
    // synchronous submission does). `returned` gets what IoCallDriver returned.
    // The IRP is ours and its completion routine stops its completion, so it
    // is still there for the cancel when the answer comes between the
    // time-out and the cancel (an IRP the I/O manager completes is freed then).
    NTSTATUS Internal(ULONG code, PVOID arg1, ULONGLONG timeout = 0, NTSTATUS *returned = nullptr)
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.Others.Argument1 = arg1;
        IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
        NTSTATUS s = IoCallDriver(fdo_, irp);
        if (returned)
            *returned = s;
        if (s == STATUS_PENDING)
        {
            LARGE_INTEGER t;
            t.QuadPart = -(LONGLONG)timeout;
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, timeout ? &t : nullptr) ==
                STATUS_TIMEOUT)
            {
                IoCancelIrp(irp);
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            }
        }
        s = irp->IoStatus.Status;
        IoFreeIrp(irp);
        return s;
    }
    NTSTATUS Submit(PURB urb, ULONGLONG timeout = 0, NTSTATUS *returned = nullptr)
    {
        return Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, urb, timeout, returned);
    }

    // Sends an URB with an IRP of our own; returns what IoCallDriver returned.
    NTSTATUS SubmitAsync(AsyncUrb &a)
    {
        if (!a.irp)
        {
            a.irp = IoAllocateIrp(fdo_->StackSize, FALSE);
            KeInitializeEvent(&a.event, NotificationEvent, FALSE);
        }
        else
            IoReuseIrp(a.irp, STATUS_NOT_SUPPORTED);
        a.c = Completion();
        KeClearEvent(&a.event);
        UsbNextStackForUrb(a.irp, a.Urb());
        IoSetCompletionRoutine(a.irp, AsyncDone, &a, TRUE, TRUE, TRUE);
        a.submitting = true;
        NTSTATUS s = IoCallDriver(fdo_, a.irp);
        a.submitting = false;
        return s;
    }
    void Wait(AsyncUrb &a)
    {
        KeWaitForSingleObject(&a.event, Executive, KernelMode, FALSE, nullptr);
    }
    void Free(AsyncUrb &a)
    {
        if (a.irp)
            IoFreeIrp(a.irp);
        a.irp = nullptr;
    }

    // Reads a descriptor with a GET_DESCRIPTOR_FROM_DEVICE URB.
    std::vector<uint8_t> GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length,
                                       NTSTATUS *status = nullptr)
    {
        URB urb{};
        std::vector<uint8_t> buffer(length, 0xCD);
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                                     buffer.data(), nullptr, length, nullptr);
        NTSTATUS s = Submit(&urb);
        if (status)
            *status = s;
        buffer.resize(NT_SUCCESS(s) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0);
        return buffer;
    }

    // A class or vendor request; returns the IRP status and the bytes moved.
    NTSTATUS Request(USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                     std::vector<uint8_t> &data, ULONGLONG timeout = 0, USBD_STATUS *urbStatus = nullptr)
    {
        URB urb{};
        UsbBuildVendorRequest(&urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request, value,
                              index, data.empty() ? nullptr : data.data(), nullptr, (ULONG)data.size(), nullptr);
        NTSTATUS s = Submit(&urb, timeout);
        if (urbStatus)
            *urbStatus = urb.UrbHeader.Status;
        if (NT_SUCCESS(s) && in)
            data.resize(urb.UrbControlVendorClassRequest.TransferBufferLength);
        return s;
    }

    // Selects the configuration with every interface at alternate setting 0;
    // returns the interface records (copied) and the configuration handle.
    struct Configured
    {
        NTSTATUS status;
        USBD_CONFIGURATION_HANDLE handle;
        std::vector<std::vector<uint8_t>> interfaces;
    };
    Configured Configure()
    {
        std::vector<uint8_t> config = device_->ConfigurationDescriptor();
        auto cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (LONG n = 0; n < cd->bNumInterfaces; ++n)
            if (auto d = USBD_ParseConfigurationDescriptorEx(cd, cd, n, 0, -1, -1, -1))
                list.push_back({d, nullptr});
        list.push_back({nullptr, nullptr});
        PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
        Configured r;
        r.status = Submit(urb);
        r.handle = urb->UrbSelectConfiguration.ConfigurationHandle;
        for (auto &e : list)
            if (e.Interface)
                r.interfaces.emplace_back(reinterpret_cast<uint8_t *>(e.Interface),
                                          reinterpret_cast<uint8_t *>(e.Interface) + e.Interface->Length);
        ExFreePool(urb);
        return r;
    }

    // Selects an alternate setting; returns the interface record.
    std::vector<uint8_t> SelectAlt(USBD_CONFIGURATION_HANDLE handle, UCHAR number, UCHAR alt, UCHAR pipes,
                                   NTSTATUS *status = nullptr)
    {
        std::vector<uint8_t> bytes(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes ? pipes : 1), 0);
        auto urb = reinterpret_cast<PURB>(bytes.data());
        UsbBuildSelectInterfaceRequest(urb, (USHORT)bytes.size(), handle, number, alt);
        NTSTATUS s = Submit(urb);
        if (status)
            *status = s;
        auto info = &urb->UrbSelectInterface.Interface;
        return std::vector<uint8_t>(reinterpret_cast<uint8_t *>(info), reinterpret_cast<uint8_t *>(info) + info->Length);
    }

  private:
    std::shared_ptr<testbed::VirtualDevice> device_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<standin::usb::Port> port_;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
};

// Builds an isochronous URB: `n` packets of `length` bytes each (IN: areas).
inline void BuildIso(AsyncUrb &a, USBD_PIPE_HANDLE pipe, ULONG n, ULONG length, bool in, std::vector<uint8_t> &buffer,
                     ULONG startFrame, bool asap)
{
    a.urbBytes.assign(GET_ISO_URB_SIZE(n), 0);
    buffer.resize((size_t)n * length);
    auto &u = a.Urb()->UrbIsochronousTransfer;
    u.Hdr.Length = (USHORT)a.urbBytes.size();
    u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    u.PipeHandle = pipe;
    u.TransferFlags =
        (in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0) | (asap ? USBD_START_ISO_TRANSFER_ASAP : 0);
    u.TransferBuffer = buffer.data();
    u.TransferBufferLength = (ULONG)buffer.size();
    u.StartFrame = asap ? 0 : startFrame;
    u.NumberOfPackets = n;
    for (ULONG i = 0; i < n; ++i)
    {
        u.IsoPacket[i].Offset = i * length;
        u.IsoPacket[i].Length = in ? 0 : length;
    }
}

inline PUSBD_INTERFACE_INFORMATION Info(std::vector<uint8_t> &bytes)
{
    return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(bytes.data());
}

inline std::shared_ptr<testbed::VirtualDevice> Profile(const std::string &name)
{
    return std::make_shared<testbed::VirtualDevice>(*testbed::Profile(name));
}

} // namespace usbtest
