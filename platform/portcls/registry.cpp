// Registry keys handed out by the port class, and device properties.
#include "platform/portcls.h"
#include "platform/standin.h"
#include "portcls_internal.h"

namespace
{
const ULONG kRegistryTag = 'gRcP';

class CRegistryKey : public IRegistryKey, public CUnknown
{
  public:
    IMP_CONSTRUCTOR(CRegistryKey)
    ~CRegistryKey() override
    {
        if (m_Handle)
            ZwClose(m_Handle);
    }
    DECLARE_STD_UNKNOWN()

    void Attach(HANDLE handle, ACCESS_MASK access)
    {
        m_Handle = handle;
        m_Access = access;
    }

    STDMETHODIMP QueryKey(KEY_INFORMATION_CLASS infoClass, PVOID info, ULONG length, PULONG resultLength) override
    {
        if (m_Deleted)
            return STATUS_INVALID_HANDLE;
        return ZwQueryKey(m_Handle, infoClass, info, length, resultLength);
    }
    STDMETHODIMP EnumerateKey(ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                              PULONG resultLength) override
    {
        if (m_Deleted)
            return STATUS_INVALID_HANDLE;
        return ZwEnumerateKey(m_Handle, index, infoClass, info, length, resultLength);
    }
    STDMETHODIMP QueryValueKey(PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info,
                               ULONG length, PULONG resultLength) override
    {
        if (m_Deleted)
            return STATUS_INVALID_HANDLE;
        return ZwQueryValueKey(m_Handle, valueName, infoClass, info, length, resultLength);
    }
    STDMETHODIMP EnumerateValueKey(ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                                   PULONG resultLength) override
    {
        if (m_Deleted)
            return STATUS_INVALID_HANDLE;
        return ZwEnumerateValueKey(m_Handle, index, infoClass, info, length, resultLength);
    }
    STDMETHODIMP SetValueKey(PUNICODE_STRING valueName, ULONG type, PVOID data, ULONG dataSize) override
    {
        if (m_Deleted)
            return STATUS_INVALID_HANDLE;
        if (!(m_Access & KEY_SET_VALUE))
            return STATUS_ACCESS_DENIED;
        return ZwSetValueKey(m_Handle, valueName, 0, type, data, dataSize);
    }
    STDMETHODIMP QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE table, PVOID context) override;
    STDMETHODIMP NewSubKey(IRegistryKey **subKey, PUNKNOWN outerUnknown, ACCESS_MASK desiredAccess,
                           PUNICODE_STRING subKeyName, ULONG createOptions, PULONG disposition) override;
    STDMETHODIMP DeleteKey() override
    {
        if (m_Deleted)
            return STATUS_INVALID_HANDLE;
        NTSTATUS status = ZwDeleteKey(m_Handle);
        if (NT_SUCCESS(status))
            m_Deleted = true;
        return status;
    }

  private:
    HANDLE m_Handle;
    ACCESS_MASK m_Access;
    bool m_Deleted;
};

STDMETHODIMP CRegistryKey::NonDelegatingQueryInterface(REFIID interfaceId, PVOID *object)
{
    if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IRegistryKey))
    {
        *object = static_cast<IRegistryKey *>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// Wraps an open handle in a key object; the handle is closed on failure.
NTSTATUS WrapHandle(HANDLE handle, ACCESS_MASK access, PUNKNOWN outerUnknown, PREGISTRYKEY *key)
{
    auto *object = new (PagedPool, kRegistryTag) CRegistryKey(outerUnknown);
    if (!object)
    {
        ZwClose(handle);
        *key = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->Attach(handle, access);
    *key = object;
    object->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP CRegistryKey::NewSubKey(IRegistryKey **subKey, PUNKNOWN outerUnknown, ACCESS_MASK desiredAccess,
                                     PUNICODE_STRING subKeyName, ULONG createOptions, PULONG disposition)
{
    if (!subKey || !subKeyName)
        return STATUS_INVALID_PARAMETER;
    *subKey = NULL;
    if (m_Deleted)
        return STATUS_INVALID_HANDLE;
    // The new key is named relative to this one.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, subKeyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, m_Handle, NULL);
    HANDLE handle = NULL;
    NTSTATUS status = ZwCreateKey(&handle, desiredAccess, &attributes, 0, NULL, createOptions, disposition);
    if (!NT_SUCCESS(status))
        return status;
    return WrapHandle(handle, desiredAccess, outerUnknown, subKey);
}

STDMETHODIMP CRegistryKey::QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE table, PVOID context)
{
    if (!table)
        return STATUS_INVALID_PARAMETER;
    if (m_Deleted)
        return STATUS_INVALID_HANDLE;
    for (PRTL_QUERY_REGISTRY_TABLE entry = table; entry->Name || entry->QueryRoutine; ++entry)
    {
        if (!entry->Name)
            return STATUS_INVALID_PARAMETER; // subkey and no-name entries are not offered
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, entry->Name);
        ULONG needed = 0;
        NTSTATUS status = ZwQueryValueKey(m_Handle, &name, KeyValuePartialInformation, NULL, 0, &needed);
        PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
        if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW)
        {
            info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, needed, kRegistryTag));
            if (!info)
                return STATUS_INSUFFICIENT_RESOURCES;
            status = ZwQueryValueKey(m_Handle, &name, KeyValuePartialInformation, info, needed, &needed);
        }
        ULONG type;
        PVOID data;
        ULONG length;
        if (NT_SUCCESS(status))
        {
            type = info->Type;
            data = info->Data;
            length = info->DataLength;
        }
        else if (status == STATUS_OBJECT_NAME_NOT_FOUND && entry->DefaultType != REG_NONE &&
                 !(entry->Flags & RTL_QUERY_REGISTRY_REQUIRED))
        {
            type = entry->DefaultType;
            data = entry->DefaultData;
            length = entry->DefaultLength;
            status = STATUS_SUCCESS;
        }
        else
        {
            if (info)
                ExFreePoolWithTag(info, kRegistryTag);
            if (status == STATUS_OBJECT_NAME_NOT_FOUND && !(entry->Flags & RTL_QUERY_REGISTRY_REQUIRED))
                continue;
            return status;
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT)
        {
            // Direct: a ULONG-sized or smaller value lands in EntryContext; a
            // larger one needs a ULONG size in front of the caller's buffer
            // (negative: the buffer's size).
            if (length <= sizeof(ULONG))
                memcpy(entry->EntryContext, data, length);
            else
            {
                LONG room = *static_cast<PLONG>(entry->EntryContext);
                if (room < 0 && (ULONG)(-room) >= length)
                    memcpy(entry->EntryContext, data, length);
                else
                    status = STATUS_BUFFER_TOO_SMALL;
            }
        }
        else if (entry->QueryRoutine)
            status = entry->QueryRoutine(entry->Name, type, data, length, context, entry->EntryContext);
        if (info)
            ExFreePoolWithTag(info, kRegistryTag);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}
} // namespace

NTSTATUS PcNewRegistryKey(PREGISTRYKEY *registryKey, PUNKNOWN outerUnknown, ULONG registryKeyType,
                          ACCESS_MASK desiredAccess, PVOID deviceObject, PUNKNOWN subDevice,
                          POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions, PULONG disposition)
{
    PAGED_CODE();
    if (!registryKey)
        return STATUS_INVALID_PARAMETER;
    *registryKey = NULL;
    HANDLE handle = NULL;
    NTSTATUS status;
    switch (registryKeyType)
    {
    case GeneralRegistryKey:
        if (!objectAttributes)
            return STATUS_INVALID_PARAMETER;
        status = ZwCreateKey(&handle, desiredAccess, objectAttributes, 0, NULL, createOptions, disposition);
        break;
    case DeviceRegistryKey:
    case DriverRegistryKey:
    case HwProfileRegistryKey: {
        if (!deviceObject)
            return STATUS_INVALID_PARAMETER;
        PDEVICE_OBJECT pdo = portcls::PhysicalDeviceObject(static_cast<PDEVICE_OBJECT>(deviceObject));
        ULONG which = registryKeyType == DriverRegistryKey ? PLUGPLAY_REGKEY_DRIVER
                      : registryKeyType == DeviceRegistryKey
                          ? PLUGPLAY_REGKEY_DEVICE
                          : PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
        status = IoOpenDeviceRegistryKey(pdo, which, desiredAccess, &handle);
        if (NT_SUCCESS(status) && disposition)
            *disposition = REG_OPENED_EXISTING_KEY;
        break;
    }
    case DeviceInterfaceRegistryKey:
        if (!deviceObject || !subDevice)
            return STATUS_INVALID_PARAMETER;
        status = portcls::OpenSubdeviceInterfaceKey(static_cast<PDEVICE_OBJECT>(deviceObject), subDevice, &handle);
        if (NT_SUCCESS(status) && disposition)
            *disposition = REG_OPENED_EXISTING_KEY;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status))
        return status;
    return WrapHandle(handle, desiredAccess, outerUnknown, registryKey);
}

NTSTATUS PcGetDeviceProperty(PVOID deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength)
{
    PAGED_CODE();
    if (!deviceObject)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT pdo = portcls::PhysicalDeviceObject(static_cast<PDEVICE_OBJECT>(deviceObject));
    return IoGetDeviceProperty(pdo, deviceProperty, bufferLength, propertyBuffer, resultLength);
}
