// The USBD descriptor helpers: bounded walks over a configuration descriptor
// and the select-configuration URB builder.
#include "platform/usb.h"

namespace
{
// Bytes of the configuration the walk may cover: wTotalLength, never less
// than the 9-byte head.
ULONG ConfigLength(PUSB_CONFIGURATION_DESCRIPTOR config)
{
    return config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ? sizeof(USB_CONFIGURATION_DESCRIPTOR)
                                                                         : config->wTotalLength;
}

// The next whole descriptor at or after p inside [base, end), or NULL when the
// walk must stop (bLength below 2, or a descriptor that would pass the end).
PUSB_COMMON_DESCRIPTOR At(PUCHAR p, PUCHAR end)
{
    if (p + sizeof(USB_COMMON_DESCRIPTOR) > end)
        return nullptr;
    auto d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
    if (d->bLength < 2 || p + d->bLength > end)
        return nullptr;
    return d;
}
} // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType)
{
    auto base = static_cast<PUCHAR>(descriptorBuffer);
    PUCHAR end = base + totalLength;
    auto p = static_cast<PUCHAR>(startPosition);
    if (!base || !p || p < base)
        return nullptr;
    for (PUSB_COMMON_DESCRIPTOR d; (d = At(p, end)) != nullptr; p += d->bLength)
        if (d->bDescriptorType == descriptorType)
            return d;
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR config,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol)
{
    if (!config)
        return nullptr;
    ULONG total = ConfigLength(config);
    PVOID start = startPosition ? startPosition : config;
    for (;;)
    {
        auto d = USBD_ParseDescriptors(config, total, start, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (!d)
            return nullptr;
        start = reinterpret_cast<PUCHAR>(d) + d->bLength;
        if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
            continue; // too short to be read as an interface
        auto i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
        if ((interfaceNumber == -1 || i->bInterfaceNumber == interfaceNumber) &&
            (alternateSetting == -1 || i->bAlternateSetting == alternateSetting) &&
            (interfaceClass == -1 || i->bInterfaceClass == interfaceClass) &&
            (interfaceSubClass == -1 || i->bInterfaceSubClass == interfaceSubClass) &&
            (interfaceProtocol == -1 || i->bInterfaceProtocol == interfaceProtocol))
            return i;
    }
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR config, PUSBD_INTERFACE_LIST_ENTRY list)
{
    if (!config || !list)
        return nullptr;
    auto base = reinterpret_cast<PUCHAR>(config);
    PUCHAR end = base + ConfigLength(config);
    size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG count = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY e = list; e->InterfaceDescriptor; ++e, ++count)
    {
        auto p = reinterpret_cast<PUCHAR>(e->InterfaceDescriptor);
        if (p < base || p + sizeof(USB_INTERFACE_DESCRIPTOR) > end)
            return nullptr;
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
    }
    if (count == 0)
        return nullptr;
    if (size < sizeof(struct _URB_SELECT_CONFIGURATION))
        size = sizeof(struct _URB_SELECT_CONFIGURATION);
    if (size > MAXUSHORT)
        return nullptr;
    auto urb = static_cast<PURB>(ExAllocatePoolZero(NonPagedPool, size, 'DBSU'));
    if (!urb)
        return nullptr;
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = config;
    auto info = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY e = list; e->InterfaceDescriptor; ++e)
    {
        PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
        info->Length = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG i = 0; i < d->bNumEndpoints; ++i)
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        e->Interface = info;
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    }
    return urb;
}
