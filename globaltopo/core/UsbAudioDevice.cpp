// CUsbAudioDevice: USB start-up of the device, the device's USB access point
// (synchronous URBs, port checks), its names in the registry, and the
// forwarding of the device model to the family object.
#include "core/UsbAudioDevice.h"

#define LANGID_US_ENGLISH 0x0409
#define STRING_BUFFER_BYTES 260
#define STRING_TRANSFER_BYTES 256
#define DEVICE_NAME_MAX_CHARS 127
#define ENUM_PATH_PRIMARY u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\"
#define ENUM_PATH_FALLBACK u"\\Registry\\Machine\\Enum\\"

namespace
{
LARGE_INTEGER RelativeMs(LONGLONG llMs)
{
    LARGE_INTEGER t;
    t.QuadPart = -llMs * 10000;
    return t;
}

size_t WideLength(PCWSTR psz)
{
    size_t n = 0;
    while (psz[n])
        ++n;
    return n;
}

// The PDO's hardware ids (a list of strings ending with an empty one), from
// paged pool; NULL when there are none.
PWSTR ReadHardwareIds(PDEVICE_OBJECT pPdo, ULONG *pulBytes)
{
    PAGED_CODE();
    ULONG ulBytes = 0;
    NTSTATUS status = IoGetDeviceProperty(pPdo, DevicePropertyHardwareID, 0, NULL, &ulBytes);
    if (status != STATUS_BUFFER_TOO_SMALL || ulBytes == 0)
        return NULL;
    // Two spare characters keep the list terminated whatever it holds.
    PWSTR pIds = static_cast<PWSTR>(ExAllocatePoolZero(PagedPool, ulBytes + 2 * sizeof(WCHAR), USBD_POOL_TAG));
    if (!pIds)
        return NULL;
    if (!NT_SUCCESS(IoGetDeviceProperty(pPdo, DevicePropertyHardwareID, ulBytes, pIds, &ulBytes)))
    {
        ExFreePoolWithTag(pIds, USBD_POOL_TAG);
        return NULL;
    }
    *pulBytes = ulBytes;
    return pIds;
}

// The name of the device's instance key (the last part of its path).
NTSTATUS ReadDeviceKeyName(PDEVICE_OBJECT pPdo, PWSTR pszName, size_t cchName)
{
    PAGED_CODE();
    HANDLE hKey = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(pPdo, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                                              KEY_ALL_ACCESS, &hKey);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR buffer[sizeof(KEY_BASIC_INFORMATION) + 128 * sizeof(WCHAR)];
    ULONG ulResult = 0;
    status = ZwQueryKey(hKey, KeyBasicInformation, buffer, sizeof(buffer), &ulResult);
    ZwClose(hKey);
    if (!NT_SUCCESS(status))
        return status;
    PKEY_BASIC_INFORMATION pInfo = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    size_t cch = pInfo->NameLength / sizeof(WCHAR);
    if (cch + 1 > cchName)
        return STATUS_BUFFER_OVERFLOW;
    RtlCopyMemory(pszName, pInfo->Name, cch * sizeof(WCHAR));
    pszName[cch] = 0;
    return STATUS_SUCCESS;
}

// Opens "<base><hardware id>\<key name>[\Device Parameters]".
NTSTATUS OpenEnumKey(PCWSTR pszBase, PCWSTR pszHardwareId, PCWSTR pszKeyName, BOOLEAN bParameters, PHANDLE phKey)
{
    PAGED_CODE();
    size_t cch = WideLength(pszBase) + WideLength(pszHardwareId) + WideLength(pszKeyName) + 32;
    PWSTR pszPath = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, cch * sizeof(WCHAR), USBD_POOL_TAG));
    if (!pszPath)
        return STATUS_NO_MEMORY;
    NTSTATUS status = RtlStringCchPrintfW(pszPath, cch, bParameters ? u"%s%s\\%s\\Device Parameters" : u"%s%s\\%s",
                                          pszBase, pszHardwareId, pszKeyName);
    if (NT_SUCCESS(status))
    {
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, pszPath);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        status = ZwOpenKey(phKey, KEY_ALL_ACCESS, &attributes);
    }
    ExFreePoolWithTag(pszPath, USBD_POOL_TAG);
    return status;
}

// Runs fn(key) on the device's Enum key of every hardware id, in order; the
// status of the last one is the answer.
template <class Fn> NTSTATUS ForEachEnumKey(PDEVICE_OBJECT pPdo, BOOLEAN bParameters, Fn fn)
{
    PAGED_CODE();
    ULONG ulBytes = 0;
    PWSTR pIds = ReadHardwareIds(pPdo, &ulBytes);
    if (!pIds)
        return STATUS_NO_MEMORY;
    WCHAR szKeyName[130];
    NTSTATUS status = ReadDeviceKeyName(pPdo, szKeyName, RTL_NUMBER_OF(szKeyName));
    if (NT_SUCCESS(status))
    {
        ULONG cchTotal = ulBytes / sizeof(WCHAR);
        BOOLEAN bFirst = TRUE;
        for (ULONG i = 0; i < cchTotal && pIds[i];)
        {
            PWSTR pszId = pIds + i;
            size_t cch = WideLength(pszId);
            i += (ULONG)cch + 1;
            if (bFirst)
            {
                // The first id is cut at its first comma.
                for (size_t k = 0; k < cch; ++k)
                    if (pszId[k] == u',')
                    {
                        pszId[k] = 0;
                        break;
                    }
                bFirst = FALSE;
            }
            HANDLE hKey = NULL;
            status = OpenEnumKey(ENUM_PATH_PRIMARY, pszId, szKeyName, bParameters, &hKey);
            if (!NT_SUCCESS(status) && status != STATUS_NO_MEMORY)
                status = OpenEnumKey(ENUM_PATH_FALLBACK, pszId, szKeyName, bParameters, &hKey);
            if (NT_SUCCESS(status))
            {
                status = fn(hKey);
                ZwClose(hKey);
            }
        }
    }
    ExFreePoolWithTag(pIds, USBD_POOL_TAG);
    return status;
}

// Writes "DeviceDesc", "Mfg" or "FriendlyName" into the device's Enum keys.
NTSTATUS WriteDeviceNameValue(PDEVICE_OBJECT pPdo, PCWSTR pszValueName, PCWSTR pszText, ULONG ulBytes)
{
    PAGED_CODE();
    static const char16_t *const names[] = {u"DeviceDesc", u"Mfg", u"FriendlyName"};
    BOOLEAN bKnown = FALSE;
    for (const char16_t *pszName : names)
    {
        size_t k = 0;
        while (pszName[k] && pszName[k] == pszValueName[k])
            ++k;
        bKnown = bKnown || (pszName[k] == 0 && pszValueName[k] == 0);
    }
    if (!bKnown)
        return STATUS_INVALID_PARAMETER;
    return ForEachEnumKey(pPdo, FALSE, [&](HANDLE hKey) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, pszValueName);
        return ZwSetValueKey(hKey, &name, 0, REG_SZ, const_cast<PWSTR>(pszText), ulBytes);
    });
}
} // namespace

// Reads a value of the device's "Device Parameters"; every hardware id is
// tried, the last status is returned and the value copied last stays.
NTSTATUS ReadDeviceParameter(PDEVICE_OBJECT pPdo, PCWSTR pszValueName, PVOID pBuffer, ULONG ulLength)
{
    PAGED_CODE();
    return ForEachEnumKey(pPdo, TRUE, [&](HANDLE hKey) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, pszValueName);
        UCHAR info[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 64];
        ULONG ulResult = 0;
        NTSTATUS status = ZwQueryValueKey(hKey, &name, KeyValuePartialInformation, info, sizeof(info), &ulResult);
        if (!NT_SUCCESS(status))
            return status;
        PKEY_VALUE_PARTIAL_INFORMATION pInfo = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(info);
        if (pInfo->DataLength > ulLength)
            return STATUS_UNSUCCESSFUL;
        RtlCopyMemory(pBuffer, pInfo->Data, pInfo->DataLength);
        return STATUS_SUCCESS;
    });
}

NTSTATUS SignalEventCompletion(PDEVICE_OBJECT, PIRP, PVOID pContext)
{
    KeSetEvent(static_cast<PKEVENT>(pContext), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CreateUsbAudioDevice(PUNKNOWN *ppUnknown)
{
    PAGED_CODE();
    if (!ppUnknown)
        return STATUS_INVALID_PARAMETER;
    *ppUnknown = NULL;
    CUsbAudioDevice *pDevice = new (NonPagedPool, DEVICE_POOL_TAG) CUsbAudioDevice();
    if (!pDevice)
        return STATUS_INSUFFICIENT_RESOURCES;
    IAudioHal *pHal = static_cast<IAudioHal *>(pDevice);
    pHal->AddRef();
    *ppUnknown = pHal;
    return STATUS_SUCCESS;
}

CUsbAudioDevice::CUsbAudioDevice()
    : CAudioHal(NULL), m_pConfigurationDescriptor(NULL), m_hConfiguration(NULL), m_ppInterfaceInfo(NULL),
      m_pFamilyUnknown(NULL), m_pszFamilyName(NULL), m_pFamilyHal(NULL), m_pFamilyPower(NULL), m_pFamily(NULL),
      m_usVendorId(0), m_usProductId(0), m_ucManufacturerIndex(0), m_ucProductIndex(0), m_ulInterfaceCount(0),
      m_bDevicePresent(FALSE), m_ucControlInterface(0), m_bHighSpeed(FALSE), m_cIrpStackSize(0), m_pObjectList(NULL),
      m_ulAsioBitDepth(16), m_ulAsioLatency(4), m_ulAsioSampleRate(48000), m_ulAsioSlotCount(0), m_pAsioSlots(NULL),
      m_pAsioSlotState(NULL), m_pAsioOwner(NULL), m_ulAsioOwned(0), m_ulAsioBufferFrames(0), m_ulAsioBytesPerSample(0),
      m_pAsioSignalEvent(NULL), m_lCycled(0), m_pIdleCallbackInfo(NULL), m_pIdleIrp(NULL), m_lIdleOutstanding(0),
      m_lIdleIrpReferences(0), m_lWorkItems(0), m_lLowPowerCalls(0), m_lPowerUpPending(0), m_lStopping(0),
      m_bIdleSuspended(FALSE), m_lPendingIo(1), m_lActiveStreams(0), m_bSelectiveSuspend(FALSE),
      m_bTimerResolutionHeld(FALSE), m_bAsioRunning(FALSE), m_bAsioSuspended(FALSE), m_pParkedAsioStop(NULL),
      m_pParkedAsioStopFile(NULL), m_bAsioRemoving(FALSE), m_bAsioRemoved(FALSE), m_pAsioMapProcess(NULL)
{
    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
    for (ULONG i = 0; i < ARRAYSIZE(m_apInterfaceOwner); ++i)
        m_apInterfaceOwner[i] = NULL;
    KeInitializeSpinLock(&m_AsioSpinLock);
    InitializeListHead(&m_AsioClients);
    KeInitializeSpinLock(&m_ClockHoldLock);
    InitializeListHead(&m_ClockHolds);
    // The idle machinery is ready from the start, so that destruction after
    // any failed initialisation finds its events signalled.
    KeInitializeSpinLock(&m_IdleLock);
    KeInitializeTimer(&m_IdleTimer);
    KeInitializeDpc(&m_IdleDpc, IdleTimerDpc, this);
    KeInitializeEvent(&m_IdleRequestEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_WorkItemEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_PowerUpEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_LowPowerEvent, NotificationEvent, TRUE);
    HoldTimerResolution(TRUE);
}

CUsbAudioDevice::~CUsbAudioDevice()
{
    PAGED_CODE();
    StopIdleMachinery();
    if (m_pObjectList)
    {
        m_pObjectList->~CPtrList();
        ExFreePoolWithTag(m_pObjectList, USBD_POOL_TAG);
        m_pObjectList = NULL;
    }
    m_pFamilyHal = NULL;
    m_pFamilyPower = NULL;
    m_pFamily = NULL;
    if (m_pFamilyUnknown)
    {
        m_pFamilyUnknown->Release();
        m_pFamilyUnknown = NULL;
    }
    if (m_ppInterfaceInfo)
    {
        for (ULONG i = 0; i < m_ulInterfaceCount; ++i)
            if (m_ppInterfaceInfo[i])
                ExFreePoolWithTag(m_ppInterfaceInfo[i], USBD_POOL_TAG);
        ExFreePoolWithTag(m_ppInterfaceInfo, USBD_POOL_TAG);
        m_ppInterfaceInfo = NULL;
    }
    if (m_pConfigurationDescriptor)
    {
        ExFreePoolWithTag(m_pConfigurationDescriptor, USBD_POOL_TAG);
        m_pConfigurationDescriptor = NULL;
    }
    // Records of clients still open, and what their buffers hold.
    AsioReleaseSlots();
    while (!IsListEmpty(&m_AsioClients))
    {
        AsioClientRecord *pRecord = CONTAINING_RECORD(RemoveHeadList(&m_AsioClients), AsioClientRecord, Links);
        if (pRecord->pNotifyEvent)
            ObDereferenceObject(pRecord->pNotifyEvent);
        PKEVENT pStart = AsioStartEventOf(pRecord);
        if (pStart)
            ObDereferenceObject(pStart);
        ExFreePoolWithTag(pRecord, USBD_POOL_TAG);
    }
    m_pAsioOwner = NULL;
    if (m_pAsioSlots)
    {
        ExFreePoolWithTag(m_pAsioSlots, USBD_POOL_TAG);
        m_pAsioSlots = NULL;
    }
    if (m_pAsioSlotState)
    {
        ExFreePoolWithTag(m_pAsioSlotState, USBD_POOL_TAG);
        m_pAsioSlotState = NULL;
    }
    m_ulAsioSlotCount = 0;
    if (m_BusInterface.BusContext && m_BusInterface.InterfaceDereference)
        m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
    KeWaitForSingleObject(&m_IdleRequestEvent, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&m_WorkItemEvent, Executive, KernelMode, FALSE, NULL);
    m_hConfiguration = NULL;
    HoldTimerResolution(FALSE);
}

STDMETHODIMP CUsbAudioDevice::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (IsEqualGUID(Interface, IID_IUsbDeviceIo))
        *ppObject = static_cast<IUsbDeviceIo *>(this);
    else if (IsEqualGUID(Interface, IID_IAsioPrivateInterface))
        *ppObject = static_cast<IAsioPrivateInterface *>(this);
    else if (IsEqualGUID(Interface, IID_IDeviceFamily))
    {
        if (!m_pFamily)
        {
            *ppObject = NULL;
            return STATUS_INVALID_PARAMETER;
        }
        *ppObject = m_pFamily;
        m_pFamily->AddRef();
        return STATUS_SUCCESS;
    }
    else
        return CAudioHal::NonDelegatingQueryInterface(Interface, ppObject);
    static_cast<IUsbDeviceIo *>(this)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Initialisation and probe
// ---------------------------------------------------------------------------
STDMETHODIMP CUsbAudioDevice::Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pFdo,
                                   PDEVICE_OBJECT pLowerDeviceObject, PDEVICE_OBJECT pPdo)
{
    PAGED_CODE();
    m_bDevicePresent = TRUE;
    NTSTATUS status = ImportIniSettings(pFdo);
    if (!NT_SUCCESS(status))
        return status;
    m_pObjectList = new (NonPagedPool, USBD_POOL_TAG) CPtrList();
    if (!m_pObjectList)
        return STATUS_INSUFFICIENT_RESOURCES;

    status = CAudioHal::Init(pResourceList, pFdo, pLowerDeviceObject, pPdo);

    ULONG ulSuspend = 0;
    if (pPdo)
        ReadDeviceParameter(pPdo, u"SelectiveSuspendEnabled", &ulSuspend, sizeof(ulSuspend));
    m_bSelectiveSuspend = ulSuspend != 0;
    m_lPendingIo = 1;
    if (NT_SUCCESS(status) && m_bSelectiveSuspend)
        ArmIdleTimer();
    return status;
}

STDMETHODIMP CUsbAudioDevice::ProbeDevice()
{
    PAGED_CODE();
    m_cIrpStackSize = (CCHAR)(m_pFdo->StackSize + 1);
    NTSTATUS status = ReadDescriptors();
    if (NT_SUCCESS(status))
        status = SelectConfiguration();
    if (NT_SUCCESS(status))
        status = QueryBusInterface();
    if (NT_SUCCESS(status))
        status = SelectDeviceFamily();
    if (NT_SUCCESS(status))
        status = m_pFamilyHal->Init(NULL, m_pFdo, m_pLowerDeviceObject, m_pPdo);
    if (!NT_SUCCESS(status))
        return status;

    WriteDeviceNames();

    // The device is starting: no ASIO client can reach it before its start
    // enables the ASIO interface.
    _No_competing_thread_begin_
    NTSTATUS slotStatus = AsioEnsureSlots(m_pFamilyHal->GetStreamEngineCount());
    _No_competing_thread_end_
    if (!NT_SUCCESS(slotStatus))
        return slotStatus;
    return ReadAsioSettings();
}

NTSTATUS CUsbAudioDevice::GetDescriptor(UCHAR ucType, UCHAR ucIndex, USHORT usLanguage, PVOID pBuffer,
                                        ULONG ulLength, ULONG *pulReceived)
{
    PAGED_CODE();
    *pulReceived = 0;
    PURB pUrb = static_cast<PURB>(
        ExAllocatePoolZero(NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USBD_POOL_TAG));
    if (!pUrb)
        return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildGetDescriptorRequest(pUrb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), ucType, ucIndex,
                                 usLanguage, pBuffer, NULL, ulLength, NULL);
    NTSTATUS status = SubmitUrbSync(pUrb);
    if (NT_SUCCESS(status))
    {
        ULONG ulReceived = pUrb->UrbControlDescriptorRequest.TransferBufferLength;
        *pulReceived = ulReceived < ulLength ? ulReceived : ulLength;
    }
    ExFreePoolWithTag(pUrb, USBD_POOL_TAG);
    return status;
}

NTSTATUS CUsbAudioDevice::ReadDescriptors()
{
    PAGED_CODE();
    PUCHAR pBuffer = static_cast<PUCHAR>(ExAllocatePoolZero(
        NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR) + sizeof(USB_CONFIGURATION_DESCRIPTOR), USBD_POOL_TAG));
    if (!pBuffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    PUSB_DEVICE_DESCRIPTOR pDevice = reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(pBuffer);
    PUSB_CONFIGURATION_DESCRIPTOR pConfig =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(pBuffer + sizeof(USB_DEVICE_DESCRIPTOR));
    ULONG ulReceived = 0;
    NTSTATUS status =
        GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, pDevice, sizeof(USB_DEVICE_DESCRIPTOR), &ulReceived);
    if (NT_SUCCESS(status) && ulReceived < sizeof(USB_DEVICE_DESCRIPTOR))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
    {
        m_usVendorId = pDevice->idVendor;
        m_usProductId = pDevice->idProduct;
        m_ucManufacturerIndex = pDevice->iManufacturer;
        m_ucProductIndex = pDevice->iProduct;
        status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, pConfig, sizeof(USB_CONFIGURATION_DESCRIPTOR),
                               &ulReceived);
        if (NT_SUCCESS(status) &&
            (ulReceived < sizeof(USB_CONFIGURATION_DESCRIPTOR) || pConfig->wTotalLength < sizeof(*pConfig)))
            status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status))
    {
        ULONG ulTotal = pConfig->wTotalLength;
        m_pConfigurationDescriptor =
            static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolZero(NonPagedPool, ulTotal, USBD_POOL_TAG));
        if (!m_pConfigurationDescriptor)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
        {
            status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, m_pConfigurationDescriptor, ulTotal,
                                   &ulReceived);
            // The whole descriptor, and the same one: a device that answers
            // less, or another length, is not trusted.
            if (NT_SUCCESS(status) &&
                (ulReceived != ulTotal || m_pConfigurationDescriptor->wTotalLength != ulTotal))
                status = STATUS_UNSUCCESSFUL;
            if (!NT_SUCCESS(status))
            {
                ExFreePoolWithTag(m_pConfigurationDescriptor, USBD_POOL_TAG);
                m_pConfigurationDescriptor = NULL;
            }
        }
    }
    ExFreePoolWithTag(pBuffer, USBD_POOL_TAG);
    return status;
}

NTSTATUS CUsbAudioDevice::SelectConfiguration()
{
    PAGED_CODE();
    PUSB_CONFIGURATION_DESCRIPTOR pConfig = m_pConfigurationDescriptor;
    if (!pConfig || pConfig->bNumInterfaces == 0)
        return STATUS_UNSUCCESSFUL;
    ULONG ulWanted = pConfig->bNumInterfaces;
    PUSBD_INTERFACE_LIST_ENTRY pList = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        ExAllocatePoolZero(PagedPool, (ulWanted + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), USBD_POOL_TAG));
    if (!pList)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG ulFound = 0;
    for (LONG lNumber = 0; lNumber <= 255 && ulFound < ulWanted; ++lNumber)
    {
        PUSB_INTERFACE_DESCRIPTOR pInterface =
            USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, lNumber, 0, -1, -1, -1);
        if (pInterface)
            pList[ulFound++].InterfaceDescriptor = pInterface;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PURB pUrb = NULL;
    if (ulFound == 0)
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
    {
        pUrb = USBD_CreateConfigurationRequestEx(pConfig, pList);
        if (!pUrb)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
    {
        PUSBD_INTERFACE_INFORMATION pFirst = pList[0].Interface;
        for (ULONG p = 0; pFirst && p < pFirst->NumberOfPipes; ++p)
        {
            pFirst->Pipes[p].MaximumTransferSize = 0xFFFFFFFF;
            pFirst->Pipes[p].PipeFlags = 0;
            pFirst->Pipes[p].PipeHandle = NULL;
        }
        status = SubmitUrbSync(pUrb);
    }
    if (NT_SUCCESS(status))
    {
        m_ppInterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION *>(
            ExAllocatePoolZero(NonPagedPool, ulFound * sizeof(PUSBD_INTERFACE_INFORMATION), USBD_POOL_TAG));
        if (!m_ppInterfaceInfo)
            status = STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG i = 0; NT_SUCCESS(status) && i < ulFound; ++i)
        {
            PUSBD_INTERFACE_INFORMATION pInfo = pList[i].Interface;
            m_ppInterfaceInfo[i] = static_cast<PUSBD_INTERFACE_INFORMATION>(
                ExAllocatePoolWithTag(NonPagedPool, pInfo->Length, USBD_POOL_TAG));
            if (!m_ppInterfaceInfo[i])
            {
                for (ULONG k = 0; k < i; ++k)
                    ExFreePoolWithTag(m_ppInterfaceInfo[k], USBD_POOL_TAG);
                ExFreePoolWithTag(m_ppInterfaceInfo, USBD_POOL_TAG);
                m_ppInterfaceInfo = NULL;
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            RtlCopyMemory(m_ppInterfaceInfo[i], pInfo, pInfo->Length);
        }
        if (NT_SUCCESS(status))
        {
            m_ulInterfaceCount = ulFound;
            m_hConfiguration = pUrb->UrbSelectConfiguration.ConfigurationHandle;
            for (ULONG j = 0; j < ARRAYSIZE(m_apInterfaceOwner); ++j)
                InterlockedExchangePointer(&m_apInterfaceOwner[j], NULL);
        }
    }
    ExFreePoolWithTag(pList, USBD_POOL_TAG);
    if (pUrb)
        ExFreePool(pUrb);
    return status;
}

NTSTATUS CUsbAudioDevice::QueryBusInterface()
{
    PAGED_CODE();
    PIRP pIrp = AllocateIrp();
    if (!pIrp)
        return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    pIrp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION pStack = IoGetNextIrpStackLocation(pIrp);
    pStack->MajorFunction = IRP_MJ_PNP;
    pStack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    pStack->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    pStack->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    pStack->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    pStack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&m_BusInterface);
    pStack->Parameters.QueryInterface.InterfaceSpecificData = NULL;
    IoSetCompletionRoutine(pIrp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
    m_bHighSpeed = FALSE;
    NTSTATUS status = CallLowerDriver(pIrp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    status = pIrp->IoStatus.Status;
    if (NT_SUCCESS(status) && m_BusInterface.BusContext)
    {
        if (m_BusInterface.IsDeviceHighSpeed)
            m_bHighSpeed = m_BusInterface.IsDeviceHighSpeed(m_BusInterface.BusContext);
    }
    else
    {
        m_BusInterface.BusContext = NULL;
        status = STATUS_UNSUCCESSFUL;
    }
    IoFreeIrp(pIrp);
    return status;
}

STDMETHODIMP CUsbAudioDevice::SelectDeviceFamily()
{
    PAGED_CODE();
    PUSB_CONFIGURATION_DESCRIPTOR pConfig = m_pConfigurationDescriptor;
    if (!pConfig)
        return STATUS_UNSUCCESSFUL;
    PUSB_INTERFACE_DESCRIPTOR pControl =
        USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, -1, -1, USB_DEVICE_CLASS_AUDIO, 1, -1);
    if (!pControl)
    {
        DbgPrint("Device refused: the configuration has no AudioControl interface\n");
        return STATUS_UNSUCCESSFUL;
    }
    m_ucControlInterface = pControl->bInterfaceNumber;

    PUNKNOWN pOuter = static_cast<IAudioHal *>(this);
    NTSTATUS status;
    PWCHAR pBuffer = NULL;
    if (pControl->bInterfaceProtocol == 0x20)
    {
        m_pszFamilyName = "CUac2Device";
        status = CreateUac2Device(&m_pFamilyUnknown, pOuter, m_usVendorId, m_usProductId);
    }
    else if (pControl->bInterfaceProtocol != 0)
    {
        DbgPrint("Device refused: the AudioControl interface has protocol 0x%02X, neither UAC1 (0x00) nor UAC2 "
                 "(0x20)\n",
                 pControl->bInterfaceProtocol);
        return STATUS_UNSUCCESSFUL;
    }
    else
    {
        pBuffer =
            static_cast<PWCHAR>(ExAllocatePoolZero(NonPagedPool, FAMILY_STRING_BUFFER_BYTES, STRING_READ_POOL_TAG));
        if (!pBuffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        ULONG ulChars = 0;
        const WCHAR *pText = pBuffer + 1;
        if (!NT_SUCCESS(ReadProductCode(this, pBuffer, &ulChars)))
            ulChars = 0; // no product code: the generic family
        if (ulChars >= 3 && pText[0] == 0x000B && pText[1] == 0x0005 && pText[2] == 0x0050)
        {
            m_pszFamilyName = "C4112Device";
            status = CreateC4112Device(&m_pFamilyUnknown, pOuter, m_usVendorId, m_usProductId);
        }
        else if (ProductCodeStartsWith(pText, ulChars, "4110"))
        {
            m_pszFamilyName = "C4110Device";
            status = CreateC4110Device(&m_pFamilyUnknown, pOuter, m_usVendorId, m_usProductId);
        }
        else if (ProductCodeStartsWith(pText, ulChars, "4126"))
        {
            m_pszFamilyName = "C4126Device";
            status = CreateC4126Device(&m_pFamilyUnknown, pOuter, m_usVendorId, m_usProductId);
        }
        else if (ProductCodeStartsWith(pText, ulChars, "TRK522"))
        {
            m_pszFamilyName = "C7241Device";
            status = CreateC7241Device(&m_pFamilyUnknown, pOuter, m_usVendorId, m_usProductId);
        }
        else
        {
            m_pszFamilyName = "CUac1Device";
            status = CreateUac1Device(&m_pFamilyUnknown, pOuter, m_usVendorId, m_usProductId);
        }
    }
    if (m_pszFamilyName)
        DbgPrint("USB audio device %04X:%04X uses family %s: 0x%08X\n", m_usVendorId, m_usProductId,
                 m_pszFamilyName, status);
    if (NT_SUCCESS(status) && m_pFamilyUnknown)
    {
        // Each answer adds a reference to this object (the family's outer
        // IUnknown): drop one per cached pointer, so the family's interfaces
        // do not keep the device alive.
        ULONG ulCached = 0;
        status = m_pFamilyUnknown->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID *>(&m_pFamilyHal));
        if (NT_SUCCESS(status))
        {
            ++ulCached;
            if (NT_SUCCESS(m_pFamilyUnknown->QueryInterface(IID_IDeviceFamily, reinterpret_cast<PVOID *>(&m_pFamily))))
                ++ulCached;
            else
                m_pFamily = NULL;
            status =
                m_pFamilyUnknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID *>(&m_pFamilyPower));
            if (NT_SUCCESS(status))
                ++ulCached;
            else
                m_pFamilyPower = NULL;
        }
        else
        {
            m_pFamilyHal = NULL;
        }
        while (ulCached--)
            static_cast<IAudioHal *>(this)->Release();
    }
    if (pBuffer)
        ExFreePoolWithTag(pBuffer, STRING_READ_POOL_TAG);
    return status;
}

void CUsbAudioDevice::WriteNameFromString(UCHAR ucIndex, PCWSTR pszValueName, ULONG ulTag)
{
    PAGED_CODE();
    PWCHAR pBuffer = static_cast<PWCHAR>(ExAllocatePoolZero(NonPagedPool, STRING_BUFFER_BYTES, ulTag));
    if (!pBuffer)
        return;
    ULONG ulChars = 0;
    if (NT_SUCCESS(ReadStringDescriptor(this, ucIndex, pBuffer, STRING_TRANSFER_BYTES, ulTag, &ulChars)))
    {
        // The text follows the 2-byte header; cut it at its length, drop
        // trailing blanks, and write it whole with its terminating zero.
        PWCHAR pText = pBuffer + 1;
        if (ulChars > DEVICE_NAME_MAX_CHARS)
            ulChars = DEVICE_NAME_MAX_CHARS;
        while (ulChars > 0 && pText[ulChars - 1] == u' ')
            --ulChars;
        pText[ulChars] = 0;
        WriteDeviceNameValue(m_pPdo, pszValueName, pText, (ulChars + 1) * sizeof(WCHAR));
    }
    ExFreePoolWithTag(pBuffer, ulTag);
}

void CUsbAudioDevice::WriteDeviceNames()
{
    PAGED_CODE();
    if (!m_pPdo)
        return;
    if (m_ucProductIndex)
        WriteNameFromString(m_ucProductIndex, u"FriendlyName", USBD_POOL_TAG);
    BOOLEAN bMfg;
    if (m_usVendorId == 0xE17A)
        bMfg = m_usProductId == 0x0A84 || m_usProductId == 0x0A85;
    else
        bMfg = m_ucManufacturerIndex != 0;
    if (bMfg)
        WriteNameFromString(m_ucManufacturerIndex, u"Mfg", STRING_POOL_TAG);
}

NTSTATUS CUsbAudioDevice::ReadAsioSettings()
{
    PAGED_CODE();
    m_ulAsioBitDepth = 16;
    m_ulAsioLatency = 4;
    m_ulAsioSampleRate = 48000;
    ULONG ulValue = 0;
    BOOLEAN bBitDepthStored = FALSE;
    if (NT_SUCCESS(CSettingsStore::AccessNamed(m_pFdo, SETTINGS_READ, &ulValue, sizeof(ulValue),
                                               u"ASIOMLDataBitDepth")))
    {
        m_ulAsioBitDepth = ulValue;
        bBitDepthStored = TRUE;
    }
    if (NT_SUCCESS(
            CSettingsStore::AccessNamed(m_pFdo, SETTINGS_READ, &ulValue, sizeof(ulValue), u"ASIOMLDataLatency")))
        m_ulAsioLatency = ulValue;
    if (NT_SUCCESS(CSettingsStore::AccessNamed(m_pFdo, SETTINGS_READ, &ulValue, sizeof(ulValue), u"ASIOMLSampleRate")))
        m_ulAsioSampleRate = ulValue;
    if (bBitDepthStored)
        return STATUS_SUCCESS;

    // The product's default bit depth, for the first ASIO-capable endpoint.
    ULONG ulEngines = m_pFamilyHal->GetStreamEngineCount();
    for (ULONG i = 0; i < ulEngines; ++i)
    {
        EndpointCaps caps;
        RtlZeroMemory(&caps, sizeof(caps));
        m_pFamilyHal->GetEndpointCaps(i, &caps);
        if (!(caps.m_ulEndpointFlags & ENDPOINT_FLAG_ASIO))
            continue;
        ULONG ulDepth = 16;
        if (m_usVendorId == 0xE2B4 && m_usProductId == 0x3C42)
            ulDepth = 17;
        else if ((m_usVendorId == 0xE2B4 && (m_usProductId == 0x3C43 || m_usProductId == 0x3C44)) ||
                 (m_usVendorId == 0xD5C1 && (m_usProductId == 0x7E51 || m_usProductId == 0x7E52)))
            ulDepth = 27;
        m_ulAsioBitDepth = ulDepth;
        if (ulDepth != 16)
            CSettingsStore::AccessNamed(m_pFdo, SETTINGS_WRITE, &ulDepth, sizeof(ulDepth), u"ASIOMLDataBitDepth");
        break;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// IUsbDeviceIo
// ---------------------------------------------------------------------------
STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) CUsbAudioDevice::GetConfigurationDescriptor()
{
    return m_pConfigurationDescriptor;
}

STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) CUsbAudioDevice::GetConfigurationHandle()
{
    return m_hConfiguration;
}

STDMETHODIMP_(UCHAR) CUsbAudioDevice::GetControlInterfaceNumber()
{
    return m_ucControlInterface;
}

STDMETHODIMP CUsbAudioDevice::ClaimInterface(UCHAR ucInterface, PVOID pOwner, PBOOLEAN pbNew)
{
    if (!pOwner)
        return STATUS_INVALID_PARAMETER;
    PVOID pPrevious = InterlockedCompareExchangePointer(&m_apInterfaceOwner[ucInterface], pOwner, NULL);
    if (pbNew)
        *pbNew = pPrevious == NULL;
    return pPrevious == NULL || pPrevious == pOwner ? STATUS_SUCCESS : STATUS_DEVICE_BUSY;
}

STDMETHODIMP_(void) CUsbAudioDevice::ReleaseInterface(UCHAR ucInterface, PVOID pOwner)
{
    if (pOwner)
        InterlockedCompareExchangePointer(&m_apInterfaceOwner[ucInterface], NULL, pOwner);
}

BOOLEAN CUsbAudioDevice::IsReplacedByGroupLocked(const ClockRateHold *pHold, PVOID pGroup)
{
    if (!pGroup)
        return FALSE;
    for (PLIST_ENTRY p = m_ClockHolds.Flink; p != &m_ClockHolds; p = p->Flink)
    {
        const ClockRateHold *pReserve = CONTAINING_RECORD(p, ClockRateHold, Links);
        if (pReserve->Group == pGroup && pReserve->Replaces == pHold)
            return TRUE;
    }
    return FALSE;
}

STDMETHODIMP CUsbAudioDevice::HoldClockRate(ClockRateHold *pHold, ULONG ulClockId, ULONG ulRate, ULONG ulKey)
{
    if (!pHold || !ulRate)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&m_ClockHoldLock, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    for (PLIST_ENTRY p = m_ClockHolds.Flink; p != &m_ClockHolds; p = p->Flink)
    {
        const ClockRateHold *pOther = CONTAINING_RECORD(p, ClockRateHold, Links);
        if (pOther == pHold || pOther == pHold->Replaces || IsReplacedByGroupLocked(pOther, pHold->Group))
            continue;
        if (pOther->ClockId == ulClockId && pOther->Rate != ulRate)
        {
            status = STATUS_DEVICE_BUSY;
            break;
        }
    }
    if (NT_SUCCESS(status))
    {
        pHold->ClockId = ulClockId;
        pHold->Rate = ulRate;
        pHold->Key = ulKey;
        if (!pHold->Held)
            InsertTailList(&m_ClockHolds, &pHold->Links);
        pHold->Held = TRUE;
    }
    KeReleaseSpinLock(&m_ClockHoldLock, irql);
    return status;
}

STDMETHODIMP_(void) CUsbAudioDevice::ReleaseClockRate(ClockRateHold *pHold)
{
    if (!pHold)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&m_ClockHoldLock, &irql);
    if (pHold->Held)
    {
        RemoveEntryList(&pHold->Links);
        pHold->Held = FALSE;
    }
    KeReleaseSpinLock(&m_ClockHoldLock, irql);
}

STDMETHODIMP_(ULONG)
CUsbAudioDevice::GetHeldClockRate(ULONG ulClockId, const ClockRateHold *pExclude, ULONG ulIgnoreKey)
{
    ULONG ulRate = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_ClockHoldLock, &irql);
    for (PLIST_ENTRY p = m_ClockHolds.Flink; p != &m_ClockHolds && !ulRate; p = p->Flink)
    {
        const ClockRateHold *pOther = CONTAINING_RECORD(p, ClockRateHold, Links);
        if (pOther != pExclude && pOther->ClockId == ulClockId && (!ulIgnoreKey || pOther->Key != ulIgnoreKey))
            ulRate = pOther->Rate;
    }
    KeReleaseSpinLock(&m_ClockHoldLock, irql);
    return ulRate;
}

STDMETHODIMP CUsbAudioDevice::SetDevicePresent(BOOLEAN bPresent)
{
    m_bDevicePresent = bPresent;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUsbAudioDevice::CallLowerDriver(PIRP pIrp)
{
    return IofCallDriver(m_pLowerDeviceObject, pIrp);
}

STDMETHODIMP CUsbAudioDevice::SubmitUrbSync(PURB pUrb)
{
    PAGED_CODE();
    if (!m_bDevicePresent)
        return STATUS_UNSUCCESSFUL;
    PIRP pIrp = AllocateIrp();
    if (!pIrp)
        return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIO_STACK_LOCATION pStack = IoGetNextIrpStackLocation(pIrp);
    pStack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pStack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    pStack->Parameters.Others.Argument1 = pUrb;
    IoSetCompletionRoutine(pIrp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);

    InterlockedIncrement(&m_lPendingIo);
    NTSTATUS status = CallLowerDriver(pIrp);
    if (status == STATUS_PENDING)
    {
        LARGE_INTEGER timeout = RelativeMs(SYNC_URB_TIMEOUT_MS);
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
        {
            IoCancelIrp(pIrp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        }
    }
    status = pIrp->IoStatus.Status;
    if (status == STATUS_DEVICE_NOT_CONNECTED)
        m_bDevicePresent = FALSE;
    IoFreeIrp(pIrp);
    InterlockedDecrement(&m_lPendingIo);
    return status;
}

STDMETHODIMP CUsbAudioDevice::GetCurrentFrameNumber(PULONG pulFrame)
{
    *pulFrame = 0;
    if (!m_BusInterface.QueryBusTime || !m_BusInterface.BusContext)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = m_BusInterface.QueryBusTime(m_BusInterface.BusContext, pulFrame);
    if (!NT_SUCCESS(status))
        *pulFrame = 0;
    return status;
}

STDMETHODIMP_(PIRP) CUsbAudioDevice::AllocateIrp()
{
    return IoAllocateIrp(m_cIrpStackSize, FALSE);
}

STDMETHODIMP CUsbAudioDevice::FreeIrp(PIRP pIrp)
{
    IoFreeIrp(pIrp);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOLEAN) CUsbAudioDevice::IsHighSpeed()
{
    return m_bHighSpeed;
}

NTSTATUS CUsbAudioDevice::PortRequest(ULONG ulIoctl, PULONG pulPortStatus)
{
    PAGED_CODE();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus;
    PIRP pIrp =
        IoBuildDeviceIoControlRequest(ulIoctl, m_pLowerDeviceObject, NULL, 0, NULL, 0, TRUE, &event, &ioStatus);
    if (!pIrp)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(pIrp)->Parameters.Others.Argument1 = pulPortStatus;
    NTSTATUS status = IoCallDriver(m_pLowerDeviceObject, pIrp);
    if (status == STATUS_PENDING)
    {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    return status;
}

STDMETHODIMP_(BOOLEAN) CUsbAudioDevice::CheckDeviceGone()
{
    PAGED_CODE();
    BOOLEAN bGone = FALSE;
    CheckPort(&bGone);
    return bGone;
}

NTSTATUS CUsbAudioDevice::CheckPort(BOOLEAN *pbGone)
{
    PAGED_CODE();
    *pbGone = TRUE;
    if (!m_bDevicePresent)
        return STATUS_SUCCESS;
    NTSTATUS result = STATUS_SUCCESS;
    m_PortMutex.Acquire();
    ULONG ulPortStatus = 0;
    NTSTATUS status = PortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &ulPortStatus);
    if (status == STATUS_INSUFFICIENT_RESOURCES)
    {
        result = status; // no request went out: nothing is known of the device
    }
    else if (NT_SUCCESS(status))
    {
        if (!(ulPortStatus & USBD_PORT_CONNECTED))
            m_bDevicePresent = FALSE;
    }
    else if (status == STATUS_NO_SUCH_DEVICE)
    {
        LARGE_INTEGER wait = RelativeMs(100);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        ulPortStatus = 0;
        status = PortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &ulPortStatus);
        if (status == STATUS_INSUFFICIENT_RESOURCES)
        {
            result = status;
        }
        else if (!NT_SUCCESS(status))
        {
            CyclePort();
        }
        else if (!(ulPortStatus & USBD_PORT_CONNECTED))
        {
            m_bDevicePresent = FALSE;
        }
        else
        {
            ULONG ulUnused = 0;
            status = PortRequest(IOCTL_INTERNAL_USB_RESET_PORT, &ulUnused);
            if (status == STATUS_INSUFFICIENT_RESOURCES)
            {
                result = status; // no reset went out: the family goes on as it was
            }
            else if (m_pFamilyHal)
            {
                // A running family restarts on the reset device, in one step
                // that no power request of the device comes between.
                GetFamilyObject()->RestartAfterPortReset();
            }
        }
    }
    else
    {
        m_bDevicePresent = FALSE;
    }
    m_PortMutex.Release();
    *pbGone = !m_bDevicePresent;
    return result;
}

STDMETHODIMP_(BOOLEAN) CUsbAudioDevice::CyclePort()
{
    PAGED_CODE();
    if (InterlockedExchange(&m_lCycled, 1) == 0)
    {
        ULONG ulUnused = 0;
        PortRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, &ulUnused);
        m_bDevicePresent = FALSE;
    }
    return !m_bDevicePresent;
}

STDMETHODIMP_(PDEVICE_OBJECT) CUsbAudioDevice::GetLowerDeviceObject()
{
    return m_pLowerDeviceObject;
}

STDMETHODIMP_(LONG) CUsbAudioDevice::AddActiveStream()
{
    return InterlockedIncrement(&m_lActiveStreams);
}

STDMETHODIMP_(LONG) CUsbAudioDevice::RemoveActiveStream()
{
    return InterlockedDecrement(&m_lActiveStreams);
}

// ---------------------------------------------------------------------------
// IAudioHal: the device model lives in the family
// ---------------------------------------------------------------------------
STDMETHODIMP CUsbAudioDevice::GetEndpointCaps(ULONG ulIndex, EndpointCaps *pCaps)
{
    return m_pFamilyHal ? m_pFamilyHal->GetEndpointCaps(ulIndex, pCaps) : CAudioHal::GetEndpointCaps(ulIndex, pCaps);
}

STDMETHODIMP CUsbAudioDevice::GetComponentId(PKSCOMPONENTID pComponentId)
{
    if (!pComponentId)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(pComponentId, sizeof(*pComponentId));
    INIT_USBAUDIO_MID(&pComponentId->Manufacturer, m_usVendorId);
    INIT_USBAUDIO_PID(&pComponentId->Product, m_usProductId);
    pComponentId->Component = KSCOMPONENTID_USBAUDIO;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CUsbAudioDevice::GetStreamEngineCount()
{
    return m_pFamilyHal ? m_pFamilyHal->GetStreamEngineCount() : 0;
}

STDMETHODIMP CUsbAudioDevice::GetStreamEngine(ULONG ulIndex, IStreamEngine **ppEngine)
{
    return m_pFamilyHal ? m_pFamilyHal->GetStreamEngine(ulIndex, ppEngine)
                        : CAudioHal::GetStreamEngine(ulIndex, ppEngine);
}

STDMETHODIMP_(ULONG) CUsbAudioDevice::GetNodeCount()
{
    return m_pFamilyHal ? m_pFamilyHal->GetNodeCount() : 0;
}

STDMETHODIMP CUsbAudioDevice::GetNode(ULONG ulIndex, IUacUnit **ppNode)
{
    return m_pFamilyHal ? m_pFamilyHal->GetNode(ulIndex, ppNode) : CAudioHal::GetNode(ulIndex, ppNode);
}

STDMETHODIMP CUsbAudioDevice::Start()
{
    return m_pFamilyHal ? m_pFamilyHal->Start() : STATUS_SUCCESS;
}

STDMETHODIMP CUsbAudioDevice::Stop()
{
    return m_pFamilyHal ? m_pFamilyHal->Stop() : STATUS_SUCCESS;
}

STDMETHODIMP CUsbAudioDevice::RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pContext,
                                               PVOID *ppRegistration)
{
    return m_pFamilyHal ? m_pFamilyHal->RegisterCallback(pfnCallback, pContext, ppRegistration)
                        : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP CUsbAudioDevice::UnregisterCallback(PVOID pRegistration)
{
    return m_pFamilyHal ? m_pFamilyHal->UnregisterCallback(pRegistration) : STATUS_SUCCESS;
}

STDMETHODIMP CUsbAudioDevice::ConnectUnits()
{
    return STATUS_SUCCESS; // the family wires its own graph
}

