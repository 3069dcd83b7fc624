// Adapter glue: driver entry, add-device, start-device and the dispatch
// hooks that run before the port class sees a request.
#include "core/UsbAudioDevice.h"
#include "core/core.h"

#define MAX_MINIPORTS 20
#define REQUIRED_OS_VERSION 0x05010000
#define MINIMUM_PORTCLS_VERSION 11
#define ADAPTER_POOL_TAG 'pada' // "adap"
#define START_NAME_CCH 51
#define TEMP_NAME_POOL_TAG 'pmeT' // "Temp"

DEFINE_GUIDSTRUCT_INLINE(ENUM_PRIVATE_INTERFACE_GUID, 0xFFF3D7DF, 0xF0E0, 0x420A, 0xBD, 0xA5, 0xAE, 0x44, 0x07, 0xC8,
                         0x9C, 0x72);
DEFINE_GUIDSTRUCT_INLINE(ASIO_PRIVATE_INTERFACE_GUID, 0xF82CA202, 0x101E, 0x4598, 0xB1, 0x1C, 0xF8, 0x61, 0x02, 0xCF,
                         0x29, 0x8A);

namespace
{
UNICODE_STRING g_AsioReference;
UNICODE_STRING g_AsioFileName;
UNICODE_STRING g_EnumReference;
} // namespace

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, REFCLSID PortClassId, REFCLSID MiniportClassId,
                          PFN_CREATE_MINIPORT MiniportCreate, PUNKNOWN UnknownAdapter, PUNKNOWN *OutPortUnknown,
                          PUNKNOWN *OutMiniport);

NTSTATUS FormatEndpointName(PWSTR pszBuffer, size_t cchBuffer, ULONG ulDirection, ULONG ulKind, ULONG ulNumber)
{
    return RtlStringCchPrintfW(pszBuffer, cchBuffer, ulDirection == STREAM_DIRECTION_RENDER ? u"%sOut%02d" : u"%sIn%02d",
                               ENDPOINT_NAME_PREFIXES[SafeEndpointKind(ulKind)], ulNumber);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();
    if (!RtlIsNtDdiVersionAvailable(REQUIRED_OS_VERSION))
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (NT_SUCCESS(status))
    {
        DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
        DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
        DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
        DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    }
    RtlInitUnicodeString(&g_AsioReference, u"OVASIOPrivateInterface");
    RtlInitUnicodeString(&g_AsioFileName, u"\\OVASIOPrivateInterface");
    RtlInitUnicodeString(&g_EnumReference, u"OVEnumPrivateInterface");
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();
    PDEVICE_OBJECT pLower = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    NTSTATUS status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, MAX_MINIPORTS,
                                         PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterExtension));
    if (!NT_SUCCESS(status))
    {
        ObDereferenceObject(pLower);
        return status;
    }
    PDEVICE_OBJECT pFdo = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    ObDereferenceObject(pFdo);
    AdapterExtension *pExt = GetAdapterExtension(pFdo);
    RtlZeroMemory(pExt, sizeof(*pExt));
    pExt->pFdo = pFdo;
    pExt->pLowerDeviceObject = pLower;
    pExt->pPdo = PhysicalDeviceObject;
    KeInitializeMutex(&pExt->m_Mutex, 0);
    KeInitializeSpinLock(&pExt->DeviceLock);

    if (NT_SUCCESS(IoRegisterDeviceInterface(PhysicalDeviceObject, &ENUM_PRIVATE_INTERFACE_GUID, &g_EnumReference,
                                             &pExt->EnumLink)))
        pExt->bEnumRegistered = TRUE;
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &ASIO_PRIVATE_INTERFACE_GUID, &g_AsioReference,
                                       &pExt->AsioLink);
    if (NT_SUCCESS(status))
    {
        pExt->bAsioRegistered = TRUE;
    }
    else
    {
        // The device works without the ASIO interface; failing here would
        // leave the FDO attached with nothing to remove it.
        DbgPrint("ASIO interface registration failed 0x%08X\n", status);
        status = STATUS_SUCCESS;
    }
    return status;
}

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, REFCLSID PortClassId, REFCLSID MiniportClassId,
                          PFN_CREATE_MINIPORT MiniportCreate, PUNKNOWN UnknownAdapter, PUNKNOWN *OutPortUnknown,
                          PUNKNOWN *OutMiniport)
{
    PAGED_CODE();
    IAudioHal *pHal = NULL;
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID *>(&pHal));
    if (!NT_SUCCESS(status))
        return status;
    PPORT pPort = NULL;
    PUNKNOWN pMiniport = NULL;
    ISubdeviceInfo *pInfo = NULL;
    status = PcNewPort(&pPort, PortClassId);
    if (NT_SUCCESS(status))
    {
        if (!MiniportCreate)
            status = STATUS_INVALID_PARAMETER;
        else
            status = MiniportCreate(&pMiniport, MiniportClassId, NULL, NonPagedPool);
    }
    if (NT_SUCCESS(status))
        status = pPort->Init(DeviceObject, Irp, pMiniport, UnknownAdapter, NULL);
    PWSTR pszName = NULL;
    if (NT_SUCCESS(status))
        status = pMiniport->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID *>(&pInfo));
    if (NT_SUCCESS(status))
        status = pInfo->GetName(&pszName);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(DeviceObject, pszName, pPort);
    if (NT_SUCCESS(status))
    {
        if (OutPortUnknown)
            status = pPort->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(OutPortUnknown));
        if (OutMiniport)
            *OutMiniport = pMiniport; // the port keeps the miniport alive
    }
    if (pMiniport)
        pMiniport->Release();
    if (pInfo)
        pInfo->Release();
    if (pPort)
        pPort->Release();
    pHal->Release();
    return status;
}

namespace
{
NTSTATUS CheckPortClassVersion()
{
    PAGED_CODE();
    PPORT pPort = NULL;
    NTSTATUS status = PcNewPort(&pPort, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status))
        return status;
    IPortClsVersion *pVersion = NULL;
    if (!NT_SUCCESS(pPort->QueryInterface(IID_IPortClsVersion, reinterpret_cast<PVOID *>(&pVersion))) || !pVersion)
        status = STATUS_UNSUCCESSFUL;
    else
    {
        if (pVersion->GetVersion() < MINIMUM_PORTCLS_VERSION)
            status = STATUS_UNSUCCESSFUL;
        pVersion->Release();
    }
    pPort->Release();
    return status;
}

// Stops a device and takes its wave subdevices away; print names the
// failing engine (removal does, surprise removal does not).
void StopDeviceAndRemoveSubdevices(PDEVICE_OBJECT pFdo, IAudioHal *pHal, BOOLEAN bStopFirst, BOOLEAN bPrint)
{
    PAGED_CODE();
    PUNKNOWN pUnknown = NULL;
    if (bStopFirst)
        pHal->Stop();
    if (!NT_SUCCESS(pHal->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID *>(&pUnknown))))
        return;
    if (!bStopFirst)
        pHal->Stop();
    for (ULONG i = 0;; ++i)
    {
        IStreamEngine *pEngine = NULL;
        if (!NT_SUCCESS(pHal->GetStreamEngine(i, &pEngine)) || !pEngine)
            break;
        if (!NT_SUCCESS(pEngine->RemoveWaveSubdevice(pFdo, NULL, pUnknown)))
        {
            if (bPrint)
                DbgPrint("Remove Miniport Failed StreamEngine ulIdx = %d\n", i);
            break;
        }
    }
    pUnknown->Release();
}
} // namespace

NTSTATUS InstallStreamEngines(PDEVICE_OBJECT DeviceObject, PIRP Irp, IAudioHal *pHal, PUNKNOWN pAdapter,
                              PUNKNOWN pTopologyPort, PUNKNOWN pTopologyMiniport, PWSTR pszName, size_t cchName,
                              BOOLEAN *pbAsioCapable)
{
    PAGED_CODE();
    AdapterExtension *pExt = GetAdapterExtension(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG ulCount = pHal->GetStreamEngineCount();
    for (ULONG i = 0; i < ulCount && NT_SUCCESS(status); ++i)
    {
        IStreamEngine *pEngine = NULL;
        status = pHal->GetStreamEngine(i, &pEngine);
        if (!NT_SUCCESS(status))
            break;
        // The engine takes the next number of its kind, counted per direction
        // over the FDO's life.
        ULONG ulDirection = pEngine->GetDirection() == STREAM_DIRECTION_RENDER ? STREAM_DIRECTION_RENDER
                                                                               : STREAM_DIRECTION_CAPTURE;
        ULONG ulKind = SafeEndpointKind(pEngine->GetEndpointKind());
        PUCHAR pCounters = ulDirection == STREAM_DIRECTION_RENDER ? pExt->RenderCounters : pExt->CaptureCounters;
        ULONG ulNumber = pCounters[ulKind];
        pCounters[ulKind] = (UCHAR)(ulNumber + 1);
        status = FormatEndpointName(pszName, cchName, ulDirection, ulKind, ulNumber);
        if (NT_SUCCESS(status))
            status = pEngine->SetName(pszName);
        if (NT_SUCCESS(status))
            status = pEngine->SetWaveMiniportFactory(CreateWaveMiniport, CLSID_PortWaveCyclic);
        if (NT_SUCCESS(status))
            status = pEngine->SetTopology(pTopologyPort, pTopologyMiniport);
        if (NT_SUCCESS(status))
            status = pEngine->InstallWaveSubdevice(DeviceObject, Irp, pAdapter);
        if (NT_SUCCESS(status))
        {
            EndpointCaps caps;
            RtlZeroMemory(&caps, sizeof(caps));
            pHal->GetEndpointCaps(i, &caps);
            if (caps.m_ulEndpointFlags & ENDPOINT_FLAG_ASIO)
                *pbAsioCapable = TRUE;
        }
    }
    return status;
}

namespace
{
// The device with a reference of the caller's, or NULL when there is none
// (not started, or removed).
IAudioHal *ReferenceDevice(AdapterExtension *pExt)
{
    KIRQL irql;
    KeAcquireSpinLock(&pExt->DeviceLock, &irql);
    IAudioHal *pDevice = pExt->pDevice;
    if (pDevice)
        pDevice->AddRef();
    KeReleaseSpinLock(&pExt->DeviceLock, irql);
    return pDevice;
}

// Stores a device (or none) in the extension; answers the one it held, whose
// reference passes to the caller. Once the pointer is cleared no request
// reaches that device any more.
IAudioHal *ExchangeDevice(AdapterExtension *pExt, IAudioHal *pNew)
{
    KIRQL irql;
    KeAcquireSpinLock(&pExt->DeviceLock, &irql);
    IAudioHal *pOld = pExt->pDevice;
    pExt->pDevice = pNew;
    KeReleaseSpinLock(&pExt->DeviceLock, irql);
    return pOld;
}
} // namespace

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    PAGED_CODE();
    AdapterExtension *pExt = GetAdapterExtension(DeviceObject);
    if (IAudioHal *pOld = ExchangeDevice(pExt, NULL))
    {
        // A start over a started device: the old device goes first, so that
        // its threads and subdevices do not stay behind on the same USB device.
        StopDeviceAndRemoveSubdevices(DeviceObject, pOld, FALSE, FALSE);
        pOld->Release();
    }

    PUNKNOWN pUnknown = NULL;
    IAudioHal *pHal = NULL;
    PWSTR pszName = NULL;
    PUNKNOWN pTopologyPort = NULL;
    PUNKNOWN pTopologyMiniport = NULL;
    BOOLEAN bAsioCapable = FALSE;
    BOOLEAN bStarted = FALSE;

    PCSTR pszStep = "version";
    NTSTATUS status = CheckPortClassVersion();
    if (NT_SUCCESS(status))
    {
        pszStep = "device";
        status = CreateUsbAudioDevice(&pUnknown);
    }
    if (NT_SUCCESS(status))
        status = pUnknown->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID *>(&pHal));
    if (NT_SUCCESS(status))
    {
        pszStep = "init";
        status = pHal->Init(ResourceList, DeviceObject, pExt->pLowerDeviceObject, pExt->pPdo);
    }
    if (NT_SUCCESS(status))
    {
        pszStep = "power";
        status = PcRegisterAdapterPowerManagement(pHal, DeviceObject);
    }
    if (NT_SUCCESS(status))
    {
        pszStep = "name";
        pszName = static_cast<PWSTR>(
            ExAllocatePoolWithTag(PagedPool, START_NAME_CCH * sizeof(WCHAR), TEMP_NAME_POOL_TAG));
        if (!pszName)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
    {
        pszStep = "topology";
        status = InstallSubdevice(DeviceObject, Irp, CLSID_PortTopology, CLSID_PortTopology, CreateTopologyMiniport,
                                  pUnknown, &pTopologyPort, &pTopologyMiniport);
    }
    if (NT_SUCCESS(status))
    {
        pszStep = "wave";
        status = InstallStreamEngines(DeviceObject, Irp, pHal, pUnknown, pTopologyPort, pTopologyMiniport, pszName,
                                      START_NAME_CCH, &bAsioCapable);
    }
    if (NT_SUCCESS(status))
    {
        pszStep = "start";
        status = pHal->Start();
        bStarted = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status))
    {
        pszStep = "interface";
        if (bAsioCapable && pExt->bAsioRegistered &&
            NT_SUCCESS(IoSetDeviceInterfaceState(&pExt->AsioLink, TRUE)))
            pExt->bAsioEnabled = TRUE;
        status = pExt->bEnumRegistered ? IoSetDeviceInterfaceState(&pExt->EnumLink, TRUE) : STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status))
    {
        pExt->bEnumEnabled = TRUE;
        pHal->AddRef();
        ExchangeDevice(pExt, pHal);
    }
    else
    {
        DbgPrint("StartDevice failed at step %s: 0x%08X\n", pszStep, status);
        // A device that started goes back to stopped: its threads end here,
        // not with its last reference.
        if (bStarted)
            pHal->Stop();
    }

    if (pHal)
        pHal->Release();
    if (pUnknown)
        pUnknown->Release();
    if (pszName)
        ExFreePoolWithTag(pszName, TEMP_NAME_POOL_TAG);
    if (pTopologyPort)
        pTopologyPort->Release();
    return status;
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------
namespace
{
void DisableInterface(UNICODE_STRING *pLink, BOOLEAN *pbEnabled)
{
    if (*pbEnabled)
    {
        IoSetDeviceInterfaceState(pLink, FALSE);
        *pbEnabled = FALSE;
    }
}

void FreeInterface(UNICODE_STRING *pLink, BOOLEAN *pbRegistered)
{
    if (*pbRegistered)
    {
        RtlFreeUnicodeString(pLink);
        *pbRegistered = FALSE;
    }
}

// The device is leaving: its idle machinery stops and a parked ASIO stop
// request completes before the device stops. At the removal itself the ASIO
// clients whose files are still open are let go as well: their streams stop
// and their views and buffers are released while the device still runs.
void BeginDeviceRemoval(IAudioHal *pHal, BOOLEAN bRemove)
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = NULL;
    if (NT_SUCCESS(pHal->QueryInterface(IID_IUsbDeviceIo, reinterpret_cast<PVOID *>(&pIo))) && pIo)
    {
        static_cast<CUsbAudioDevice *>(pIo)->BeginRemoval();
        if (bRemove)
            static_cast<CUsbAudioDevice *>(pIo)->AsioRemoveClients();
        pIo->Release();
    }
}

BOOLEAN IsAsioFile(PIO_STACK_LOCATION pStack)
{
    return pStack->FileObject && RtlEqualUnicodeString(&pStack->FileObject->FileName, &g_AsioFileName, TRUE);
}
} // namespace

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(Irp);
    if (!DeviceObject->DeviceExtension || !pStack)
        return PcDispatchIrp(DeviceObject, Irp);
    AdapterExtension *pExt = GetAdapterExtension(DeviceObject);
    if (pStack->MinorFunction != IRP_MN_START_DEVICE)
    {
        if (IAudioHal *pDevice = ReferenceDevice(pExt))
        {
            pDevice->PrepareForIrp(Irp);
            pDevice->Release();
        }
    }

    NTSTATUS status;
    switch (pStack->MinorFunction)
    {
    case IRP_MN_REMOVE_DEVICE:
        DisableInterface(&pExt->AsioLink, &pExt->bAsioEnabled);
        FreeInterface(&pExt->AsioLink, &pExt->bAsioRegistered);
        DisableInterface(&pExt->EnumLink, &pExt->bEnumEnabled);
        FreeInterface(&pExt->EnumLink, &pExt->bEnumRegistered);
        {
            // From here on no request reaches the device: files still open
            // get their cleanup and close completed without it.
            IAudioHal *pDevice = ExchangeDevice(pExt, NULL);
            if (pDevice)
            {
                BeginDeviceRemoval(pDevice, TRUE);
                StopDeviceAndRemoveSubdevices(DeviceObject, pDevice, TRUE, TRUE);
            }
            PDEVICE_OBJECT pLower = pExt->pLowerDeviceObject;
            status = PcDispatchIrp(DeviceObject, Irp);
            if (!NT_SUCCESS(status))
            {
                ExchangeDevice(pExt, pDevice);
                return status;
            }
            // The port class has deleted the FDO; its extension lives on
            // with the device object while files on it are open.
            if (pLower)
                ObDereferenceObject(pLower);
            if (pDevice)
                pDevice->Release();
        }
        return status;

    case IRP_MN_SURPRISE_REMOVAL:
        if (IAudioHal *pDevice = ReferenceDevice(pExt))
        {
            BeginDeviceRemoval(pDevice, FALSE);
            StopDeviceAndRemoveSubdevices(DeviceObject, pDevice, FALSE, FALSE);
            pDevice->Release();
        }
        status = PcDispatchIrp(DeviceObject, Irp);
        DisableInterface(&pExt->AsioLink, &pExt->bAsioEnabled);
        DisableInterface(&pExt->EnumLink, &pExt->bEnumEnabled);
        return status;

    default:
        return PcDispatchIrp(DeviceObject, Irp);
    }
}

namespace
{
// Wakes the device for a create, close or device-control request and answers
// whether the request is on the private ASIO file (else the port class
// handles it), with a reference to the device for the request (NULL when
// there is no device: not started, or removed).
BOOLEAN AsioRequestDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION *ppStack, IAudioHal **ppDevice)
{
    PAGED_CODE();
    PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(Irp);
    *ppStack = pStack;
    *ppDevice = NULL;
    if (!DeviceObject->DeviceExtension || !pStack)
        return FALSE;
    IAudioHal *pDevice = ReferenceDevice(GetAdapterExtension(DeviceObject));
    if (pDevice)
        pDevice->PrepareForIrp(Irp);
    if (!IsAsioFile(pStack))
    {
        if (pDevice)
            pDevice->Release();
        return FALSE;
    }
    *ppDevice = pDevice;
    return TRUE;
}

NTSTATUS DispatchCreateOrClose(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN bCreate)
{
    PAGED_CODE();
    PIO_STACK_LOCATION pStack;
    IAudioHal *pDevice;
    if (!AsioRequestDevice(DeviceObject, Irp, &pStack, &pDevice))
        return PcDispatchIrp(DeviceObject, Irp);

    IAsioPrivateInterface *pAsio = NULL;
    // A close after the removal finds the client let go already.
    NTSTATUS status = bCreate ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    if (pDevice && NT_SUCCESS(pDevice->QueryInterface(IID_IAsioPrivateInterface, reinterpret_cast<PVOID *>(&pAsio))))
    {
        status = bCreate ? pAsio->AsioOpen(pStack->FileObject) : pAsio->AsioClose(pStack->FileObject);
        pAsio->Release();
    }
    if (pDevice)
        pDevice->Release();
    if (NT_SUCCESS(status))
    {
        Irp->IoStatus.Status = STATUS_SUCCESS;
    }
    else
    {
        status = STATUS_UNSUCCESSFUL;
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// The 64-bit event handle of a request: 4 bytes from a 32-bit caller,
// sign-extended, or 8 bytes from a 64-bit caller.
BOOLEAN ReadEventHandle(PIRP Irp, PVOID pBuffer, ULONG ulIn, ULONG64 *pullHandle)
{
    if (!pBuffer)
        return FALSE;
    if (IoIs32bitProcess(Irp))
    {
        if (ulIn != sizeof(ULONG))
            return FALSE;
        *pullHandle = (ULONG64)(LONG64)*static_cast<LONG *>(pBuffer);
        return TRUE;
    }
    if (ulIn != sizeof(ULONG64))
        return FALSE;
    RtlCopyMemory(pullHandle, pBuffer, sizeof(ULONG64));
    return TRUE;
}

// Information rule A: the output length as the operation left it, on
// success or STATUS_BUFFER_OVERFLOW.
void RuleA(PIRP Irp, NTSTATUS status, ULONG ulLength)
{
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
        Irp->IoStatus.Information = ulLength;
}

// Information rule B: the output length, on success only.
void RuleB(PIRP Irp, NTSTATUS status, ULONG ulLength)
{
    if (NT_SUCCESS(status))
        Irp->IoStatus.Information = ulLength;
}

NTSTATUS MapBuffers(IAsioPrivateInterface *pAsio, PIRP Irp, PFILE_OBJECT pFile, PVOID pBuffer, ULONG ulIn,
                    ULONG ulOut)
{
    PAGED_CODE();
    // The request must hold its header and every entry it announces.
    if (ulIn < 12)
        return STATUS_INVALID_PARAMETER;
    ULONG ulEntries = static_cast<PULONG>(pBuffer)[1];
    if ((ULONG64)ulIn < 12ull + 8ull * ulEntries)
        return STATUS_INVALID_PARAMETER;

    NTSTATUS status;
    ULONG ulLength = ulOut;
    if (!IoIs32bitProcess(Irp))
    {
        status = pAsio->AsioMapBuffers(pFile, pBuffer, pBuffer, &ulLength);
    }
    else
    {
        // The operation writes 64-bit addresses; a 32-bit caller gets the low
        // halves, in order.
        ULONG ulWide = ulOut * 2;
        PUCHAR pTemp = static_cast<PUCHAR>(ExAllocatePoolZero(PagedPool, ulWide ? ulWide : 1, ADAPTER_POOL_TAG));
        if (!pTemp)
            return STATUS_INSUFFICIENT_RESOURCES;
        ulLength = ulWide;
        status = pAsio->AsioMapBuffers(pFile, pBuffer, pTemp, &ulLength);
        if (ulLength > ulWide)
            ulLength = ulWide;
        ULONG ulCount = ulLength / 8;
        for (ULONG i = 0; i < ulCount; ++i)
            RtlCopyMemory(static_cast<PUCHAR>(pBuffer) + 4 * i, pTemp + 8 * i, 4);
        ulLength /= 2;
        ExFreePoolWithTag(pTemp, ADAPTER_POOL_TAG);
    }
    RuleB(Irp, status, ulLength);
    return status;
}

NTSTATUS DispatchAsioIoctl(IAsioPrivateInterface *pAsio, PIRP Irp, PIO_STACK_LOCATION pStack)
{
    PAGED_CODE();
    PFILE_OBJECT pFile = pStack->FileObject;
    ULONG ulIn = pStack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG ulOut = pStack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID pBuffer = Irp->AssociatedIrp.SystemBuffer;
    ULONG ulCode = pStack->Parameters.DeviceIoControl.IoControlCode;

    // The system buffer beyond the caller's input holds nothing of the
    // caller's: clear it so that no stale bytes reach user mode. Only a
    // buffered request's system buffer is as long as its output; for any
    // other transfer method it holds the input alone (or is no buffer).
    if (pBuffer && ulOut > ulIn && METHOD_FROM_CTL_CODE(ulCode) == METHOD_BUFFERED)
        RtlZeroMemory(static_cast<PUCHAR>(pBuffer) + ulIn, ulOut - ulIn);

    NTSTATUS status = STATUS_SUCCESS; // a request that fails its gate
    ULONG ulLength = ulOut;
    ULONG64 ullHandle = 0;
    switch (ulCode)
    {
    case IOCTL_ASIO_GET_DEVICE_NAME:
        if (pBuffer)
        {
            status = pAsio->AsioGetDeviceName(pFile, pBuffer, &ulLength);
            RuleA(Irp, status, ulLength);
        }
        break;
    case IOCTL_ASIO_GET_CHANNEL_COUNTS:
        if (pBuffer)
        {
            status = pAsio->AsioGetChannelCounts(pFile, pBuffer, ulOut);
            RuleB(Irp, status, ulOut);
        }
        break;
    case IOCTL_ASIO_GET_CHANNEL_INFO:
        if (pBuffer)
        {
            status = pAsio->AsioGetChannelInfo(pFile, pBuffer, ulOut);
            RuleB(Irp, status, ulOut);
        }
        break;
    case IOCTL_ASIO_GET_SAMPLE_TYPES:
        if (pBuffer)
        {
            status = pAsio->AsioGetSampleTypes(pFile, pBuffer, &ulLength);
            RuleA(Irp, status, ulLength);
        }
        break;
    case IOCTL_ASIO_GET_LATENCY_TABLE:
        if (pBuffer)
        {
            status = pAsio->AsioGetLatencyTable(pFile, pBuffer, &ulLength);
            RuleA(Irp, status, ulLength);
        }
        break;
    case IOCTL_ASIO_SET_NOTIFY_EVENT:
        if (ReadEventHandle(Irp, pBuffer, ulIn, &ullHandle))
            status = pAsio->AsioSetNotifyEvent(pFile, &ullHandle);
        break;
    case IOCTL_ASIO_GET_OWNER_STATE:
        if (ulOut == 0)
        {
            status = STATUS_BUFFER_OVERFLOW;
            Irp->IoStatus.Information = sizeof(ULONG);
        }
        else if (ulOut < sizeof(ULONG))
        {
            status = STATUS_BUFFER_TOO_SMALL;
        }
        else if (pBuffer)
        {
            status = pAsio->AsioGetOwnerState(pFile, pBuffer);
            if (NT_SUCCESS(status))
                Irp->IoStatus.Information = sizeof(ULONG);
        }
        break;
    case IOCTL_ASIO_SET_SAMPLE_TYPE:
        if (ulIn >= sizeof(ULONG) && pBuffer)
            status = pAsio->AsioSetSampleType(pFile, *static_cast<PULONG>(pBuffer));
        break;
    case IOCTL_ASIO_SET_LATENCY:
    case IOCTL_ASIO_GET_BUFFER_FRAMES:
        if (ulCode == IOCTL_ASIO_SET_LATENCY)
        {
            if (!(ulIn >= sizeof(ULONG) && pBuffer))
                break;
            status = pAsio->AsioSetLatency(pFile, *static_cast<PULONG>(pBuffer));
        }
        if (ulOut >= 2 * sizeof(ULONG) && pBuffer)
        {
            status = pAsio->AsioGetBufferFrames(pFile, pBuffer);
            RuleA(Irp, status, ulOut);
        }
        break;
    case IOCTL_ASIO_GET_SAMPLE_RATE:
        if (ulOut >= sizeof(ULONG) && pBuffer)
        {
            status = pAsio->AsioGetSampleRate(pFile, pBuffer);
            RuleA(Irp, status, ulOut);
        }
        break;
    case IOCTL_ASIO_CHECK_SAMPLE_RATE:
        if (ulIn >= sizeof(ULONG) && pBuffer)
            status = pAsio->AsioCheckSampleRate(pFile, pBuffer);
        break;
    case IOCTL_ASIO_SET_SAMPLE_RATE:
        if (ulIn >= sizeof(ULONG) && pBuffer)
            status = pAsio->AsioSetSampleRate(pFile, pBuffer);
        break;
    case IOCTL_ASIO_GET_BUFFER_SIZE_RANGE:
        if (ulOut >= 4 * sizeof(ULONG) && pBuffer)
        {
            status = pAsio->AsioGetBufferSizeRange(pFile, pBuffer);
            RuleB(Irp, status, ulOut);
        }
        break;
    case IOCTL_ASIO_MAP_BUFFERS:
        if (ulIn != 0 && pBuffer)
            status = MapBuffers(pAsio, Irp, pFile, pBuffer, ulIn, ulOut);
        break;
    case IOCTL_ASIO_UNMAP_BUFFERS:
        status = pAsio->AsioUnmapBuffers(pFile);
        break;
    case IOCTL_ASIO_START:
        if (ReadEventHandle(Irp, pBuffer, ulIn, &ullHandle))
            status = pAsio->AsioStart(pFile, &ullHandle);
        break;
    case IOCTL_ASIO_STOP:
        if (ulIn == 0 || !pBuffer)
            status = pAsio->AsioStop(pFile, Irp);
        break;
    case IOCTL_ASIO_CLEAR_NOTIFY_EVENT:
        if (ulIn == 0 || !pBuffer)
            status = pAsio->AsioClearNotifyEvent(pFile);
        break;
    case IOCTL_ASIO_CHECK_MODE:
    case IOCTL_ASIO_SET_MODE:
        if (!(ulIn >= sizeof(ULONG) && pBuffer))
            break;
        if (ulCode == IOCTL_ASIO_CHECK_MODE)
            status = pAsio->AsioCheckMode(pFile, pBuffer);
        status = pAsio->AsioSetMode(pFile, pBuffer);
        break;
    case IOCTL_ASIO_GET_MODE:
        if (ulOut >= sizeof(ULONG) && pBuffer)
        {
            status = pAsio->AsioGetMode(pFile, pBuffer);
            if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
                Irp->IoStatus.Information = sizeof(ULONG);
        }
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    return status;
}
} // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return DispatchCreateOrClose(DeviceObject, Irp, TRUE);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return DispatchCreateOrClose(DeviceObject, Irp, FALSE);
}

// The last handle of a file closes. On the private ASIO file a stop request
// waiting for D0 completes now; the close that follows releases the rest.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(Irp);
    if (!DeviceObject->DeviceExtension || !pStack || !IsAsioFile(pStack))
        return PcDispatchIrp(DeviceObject, Irp);
    IAudioHal *pDevice = ReferenceDevice(GetAdapterExtension(DeviceObject));
    IUsbDeviceIo *pIo = NULL;
    if (pDevice && NT_SUCCESS(pDevice->QueryInterface(IID_IUsbDeviceIo, reinterpret_cast<PVOID *>(&pIo))) && pIo)
    {
        static_cast<CUsbAudioDevice *>(pIo)->CancelParkedAsioStop(pStack->FileObject);
        pIo->Release();
    }
    if (pDevice)
        pDevice->Release();
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS CompleteAsioDeviceControl(IAsioPrivateInterface *pAsio, PIRP Irp)
{
    PAGED_CODE();
    Irp->IoStatus.Information = 0;
    NTSTATUS status = pAsio ? DispatchAsioIoctl(pAsio, Irp, IoGetCurrentIrpStackLocation(Irp))
                            : STATUS_INVALID_PARAMETER;
    if (status != STATUS_PENDING)
    {
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return status;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION pStack;
    IAudioHal *pDevice;
    if (!AsioRequestDevice(DeviceObject, Irp, &pStack, &pDevice))
        return PcDispatchIrp(DeviceObject, Irp);
    IAsioPrivateInterface *pAsio = NULL;
    if (!pDevice || !NT_SUCCESS(pDevice->QueryInterface(IID_IAsioPrivateInterface, reinterpret_cast<PVOID *>(&pAsio))))
        pAsio = NULL;
    // Without a device or its interface the request fails with STATUS_INVALID_PARAMETER.
    NTSTATUS status = CompleteAsioDeviceControl(pAsio, Irp);
    if (pAsio)
        pAsio->Release();
    if (pDevice)
        pDevice->Release();
    return status;
}
