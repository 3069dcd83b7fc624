// Settings store: reads and writes the driver's values below the "Settings"
// subkey of the device's driver key.
#include "core/core.h"

#include "platform/portcls.h"

#define SETTINGS_BUFFER_POOL_TAG 'pelh' // "hlep"
#define SETTINGS_INDEXED_NAME_CCH 50

namespace
{
// Opens or creates a non-volatile subkey of pParent.
NTSTATUS OpenSubKey(PREGISTRYKEY pParent, PCWSTR pszName, PREGISTRYKEY *ppKey)
{
    PAGED_CODE();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, pszName);
    return pParent->NewSubKey(ppKey, nullptr, KEY_ALL_ACCESS, &name, REG_OPTION_NON_VOLATILE, nullptr);
}
} // namespace

NTSTATUS CSettingsStore::AccessValue(PDEVICE_OBJECT pFdo, ULONG ulMode, PCWSTR pszSubKey, PCWSTR pszValueName,
                                     ULONG ulType, PVOID pBuffer, ULONG ulLength)
{
    PAGED_CODE();
    if (ulType != REG_SZ && ulType != REG_BINARY && ulType != REG_DWORD)
        return STATUS_UNSUCCESSFUL;
    if (ulMode != SETTINGS_READ && ulMode != SETTINGS_WRITE)
        return STATUS_INVALID_PARAMETER;

    PREGISTRYKEY pDriverKey = nullptr;
    PREGISTRYKEY pSettingsKey = nullptr;
    PREGISTRYKEY pSubKey = nullptr;
    PKEY_VALUE_PARTIAL_INFORMATION pInfo = nullptr;

    NTSTATUS status = PcNewRegistryKey(&pDriverKey, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, pFdo, nullptr,
                                       nullptr, 0, nullptr);
    if (NT_SUCCESS(status))
        status = OpenSubKey(pDriverKey, u"Settings", &pSettingsKey);
    if (NT_SUCCESS(status) && pszSubKey)
        status = OpenSubKey(pSettingsKey, pszSubKey, &pSubKey);

    if (NT_SUCCESS(status))
    {
        PREGISTRYKEY pKey = pSubKey ? pSubKey : pSettingsKey;
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, pszValueName);
        if (ulMode == SETTINGS_READ)
        {
            // The header plus the caller's length always holds a value the
            // caller can take; a longer one is refused below.
            ULONG ulInfoLength = ulLength + 16;
            if (ulInfoLength < ulLength)
                ulInfoLength = ulLength; // a length near 4 GB cannot be allocated anyway
            pInfo = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
                ExAllocatePoolWithTag(PagedPool, ulInfoLength, SETTINGS_BUFFER_POOL_TAG));
            if (!pInfo)
            {
                status = STATUS_INSUFFICIENT_RESOURCES;
            }
            else
            {
                ULONG ulResult = 0;
                status = pKey->QueryValueKey(&valueName, KeyValuePartialInformation, pInfo, ulInfoLength, &ulResult);
                if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL)
                {
                    status = STATUS_UNSUCCESSFUL; // stored data longer than the caller's buffer
                }
                else if (NT_SUCCESS(status))
                {
                    if (pInfo->DataLength > ulLength)
                        status = STATUS_UNSUCCESSFUL;
                    else
                        RtlCopyMemory(pBuffer, pInfo->Data, pInfo->DataLength);
                }
            }
        }
        else
        {
            status = pKey->SetValueKey(&valueName, ulType, pBuffer, ulLength);
        }
    }

    if (pInfo)
        ExFreePoolWithTag(pInfo, SETTINGS_BUFFER_POOL_TAG);
    if (pSubKey)
        pSubKey->Release();
    if (pSettingsKey)
        pSettingsKey->Release();
    if (pDriverKey)
        pDriverKey->Release();
    return status;
}

NTSTATUS CSettingsStore::AccessNamed(PDEVICE_OBJECT pFdo, ULONG ulMode, PVOID pBuffer, ULONG ulLength,
                                     PCWSTR pszValueName)
{
    PAGED_CODE();
    return AccessValue(pFdo, ulMode, nullptr, pszValueName, REG_BINARY, pBuffer, ulLength);
}

NTSTATUS CSettingsStore::AccessIndexed(PDEVICE_OBJECT pFdo, ULONG ulMode, PVOID pBuffer, ULONG ulLength,
                                       PCWSTR pszValueName, ULONG ulIndex)
{
    PAGED_CODE();
    WCHAR szName[SETTINGS_INDEXED_NAME_CCH];
    NTSTATUS status = RtlStringCchPrintfW(szName, SETTINGS_INDEXED_NAME_CCH, u"%s%d", pszValueName, ulIndex);
    if (!NT_SUCCESS(status))
        return status; // a truncated name would address another value
    return AccessNamed(pFdo, ulMode, pBuffer, ulLength, szName);
}
