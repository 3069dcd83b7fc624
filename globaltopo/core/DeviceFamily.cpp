// Device families: selection helpers, the generic UAC1 and UAC2 families and
// the chip families built on UAC1, with their capability words, endpoint
// rules, subdevice refresh and power handling.
#include "core/DeviceFamily.h"
#include "control/Family7241.h"
#include "control/FamilyUnits.h"
#include "control/Uac2Units.h"
#include "core/Family4112Device.h"
#include "stream/AudioStreamingParse.h"
#include "stream/FamilyStreams.h"

#define LANGID_US_ENGLISH 0x0409
#define STRING_PRODUCT_CODE 0x50
#define STRING_PRODUCT_CODE_FALLBACK 0x32

// ---------------------------------------------------------------------------
// USB helpers shared by the families and the device object
// ---------------------------------------------------------------------------
NTSTATUS ReadStringDescriptor(IUsbDeviceIo *pIo, UCHAR ucIndex, PWCHAR pBuffer, ULONG ulBufferBytes, ULONG ulTag,
                              ULONG *pulChars)
{
    PAGED_CODE();
    *pulChars = 0;
    RtlZeroMemory(pBuffer, ulBufferBytes);
    PURB pUrb = static_cast<PURB>(
        ExAllocatePoolZero(NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), ulTag));
    if (!pUrb)
        return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildGetDescriptorRequest(pUrb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_STRING_DESCRIPTOR_TYPE, ucIndex, LANGID_US_ENGLISH, pBuffer, NULL, ulBufferBytes,
                                 NULL);
    NTSTATUS status = pIo->SubmitUrbSync(pUrb);
    if (NT_SUCCESS(status))
    {
        // The text runs to the descriptor's length, never past what arrived.
        ULONG ulReceived = pUrb->UrbControlDescriptorRequest.TransferBufferLength;
        if (ulReceived > ulBufferBytes)
            ulReceived = ulBufferBytes;
        ULONG ulLength = ulReceived >= 1 ? reinterpret_cast<PUCHAR>(pBuffer)[0] : 0;
        if (ulLength > ulReceived)
            ulLength = ulReceived;
        *pulChars = ulLength >= 2 ? (ulLength - 2) / sizeof(WCHAR) : 0;
    }
    ExFreePoolWithTag(pUrb, ulTag);
    return status;
}

NTSTATUS ReadProductCode(IUsbDeviceIo *pIo, PWCHAR pBuffer, ULONG *pulChars)
{
    PAGED_CODE();
    NTSTATUS status = ReadStringDescriptor(pIo, STRING_PRODUCT_CODE, pBuffer, FAMILY_STRING_BUFFER_BYTES,
                                           STRING_READ_POOL_TAG, pulChars);
    if (!NT_SUCCESS(status))
        status = ReadStringDescriptor(pIo, STRING_PRODUCT_CODE_FALLBACK, pBuffer, FAMILY_STRING_BUFFER_BYTES,
                                      STRING_READ_POOL_TAG, pulChars);
    return status;
}

BOOLEAN ProductCodeStartsWith(const WCHAR *pText, ULONG ulChars, PCSTR pszCode)
{
    ULONG i = 0;
    for (; pszCode[i]; ++i)
        if (i >= ulChars || pText[i] != (WCHAR)(UCHAR)pszCode[i])
            return FALSE;
    return TRUE;
}

namespace
{
// One byte from a vendor register of the chip (a vendor request to "other").
NTSTATUS ReadVendorByte(IUsbDeviceIo *pIo, UCHAR ucRequest, USHORT usValue, PUCHAR pucByte)
{
    PAGED_CODE();
    PURB pUrb = static_cast<PURB>(ExAllocatePoolZero(
        NonPagedPool, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + sizeof(ULONG), STRING_READ_POOL_TAG));
    if (!pUrb)
        return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR pData = reinterpret_cast<PUCHAR>(pUrb) + sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    UsbBuildVendorRequest(pUrb, URB_FUNCTION_VENDOR_OTHER, (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, ucRequest, usValue, 0, pData, NULL,
                          1, NULL);
    NTSTATUS status = pIo->SubmitUrbSync(pUrb);
    if (NT_SUCCESS(status) && pUrb->UrbControlVendorClassRequest.TransferBufferLength < 1)
        status = STATUS_UNSUCCESSFUL; // the device answered nothing
    if (NT_SUCCESS(status))
        *pucByte = pData[0];
    ExFreePoolWithTag(pUrb, STRING_READ_POOL_TAG);
    return status;
}

CPtrList *NewUnitList(ULONG ulTag)
{
    return new (NonPagedPool, ulTag) CPtrList();
}
} // namespace

// ---------------------------------------------------------------------------
// CUac1Device
// ---------------------------------------------------------------------------
CUac1Device::CUac1Device(PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId, ULONG ulPoolTag)
    : CAudioHal(pUnknownOuter), m_ucControlInterface(0), m_pControlInterfaceInfo(NULL), m_ucStatusPipe(NO_STATUS_PIPE),
      m_ucBulkPipe(NO_STATUS_PIPE), m_pStatusThread(NULL), m_pStatusIo(NULL), m_usVendorId(usVendorId),
      m_usProductId(usProductId), m_pUnitList(NULL), m_ulPoolTag(ulPoolTag)
{
    KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ThreadGoneEvent, NotificationEvent, FALSE);
    KeInitializeMutex(&m_RefreshMutex, 0);
    KeInitializeMutex(&m_PowerMutex, 0);
}

CUac1Device::~CUac1Device()
{
    // This class's own stop, which the virtual call through IAudioHal reached
    // here as well (named directly, clang does not take it for a pure call).
    CUac1Device::Stop();
    FreeControlInterfaceInfo();
    ReleaseUnits();
    if (m_pUnitList)
    {
        m_pUnitList->~CPtrList();
        ExFreePoolWithTag(m_pUnitList, m_ulPoolTag);
        m_pUnitList = NULL;
    }
}

STDMETHODIMP CUac1Device::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (IsEqualGUID(Interface, IID_IDeviceFamily) && OffersDeviceFamily())
    {
        *ppObject = static_cast<IDeviceFamily *>(this);
        static_cast<IDeviceFamily *>(this)->AddRef();
        return STATUS_SUCCESS;
    }
    return CAudioHal::NonDelegatingQueryInterface(Interface, ppObject);
}

IUsbDeviceIo *CUac1Device::QueryUsbDeviceIo()
{
    IUsbDeviceIo *pIo = NULL;
    if (!NT_SUCCESS(GetOuterUnknown()->QueryInterface(IID_IUsbDeviceIo, reinterpret_cast<PVOID *>(&pIo))))
        return NULL;
    return pIo;
}

STDMETHODIMP CUac1Device::Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pFdo, PDEVICE_OBJECT pLowerDeviceObject,
                               PDEVICE_OBJECT pPdo)
{
    PAGED_CODE();
    if (!m_pUnitList)
    {
        m_pUnitList = NewUnitList(m_ulPoolTag);
        if (!m_pUnitList)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    return CAudioHal::Init(pResourceList, pFdo, pLowerDeviceObject, pPdo);
}

NTSTATUS CUac1Device::AddUnit(IUacUnit *pUnit)
{
    return AddReferencedEntry(m_pUnitList, pUnit, TRUE);
}

NTSTATUS CUac1Device::FindFamilyUnit(ULONG ulId, IUacUnit **ppUnit)
{
    // With head insertion the last match is the unit added first.
    return FindUnitById(m_pUnitList, ulId, ppUnit);
}

void CUac1Device::ReleaseUnits()
{
    ReleaseListEntries<IUacUnit>(m_pUnitList);
}

NTSTATUS CUac1Device::LocateInterface(UCHAR ucSubclass)
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = QueryUsbDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    PUSB_CONFIGURATION_DESCRIPTOR pConfig = pIo->GetConfigurationDescriptor();
    if (!pConfig)
    {
        status = STATUS_UNSUCCESSFUL;
    }
    else
    {
        // The first audio interface of the subclass, whatever its number,
        // alternate setting or protocol; none means nothing to parse.
        PUSB_INTERFACE_DESCRIPTOR pInterface =
            USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, -1, -1, USB_DEVICE_CLASS_AUDIO, ucSubclass, -1);
        if (pInterface)
        {
            ULONG ulOffset = (ULONG)(reinterpret_cast<PUCHAR>(pInterface) - reinterpret_cast<PUCHAR>(pConfig));
            ULONG ulBytesToEnd = pConfig->wTotalLength - ulOffset;
            if (ucSubclass == AUDIO_SUBCLASS_CONTROL)
            {
                m_ucControlInterface = pInterface->bInterfaceNumber;
                status = ParseControlInterface(pInterface, ulBytesToEnd);
            }
            else
            {
                status = ParseStreamingInterfaces(pConfig, pInterface, ulBytesToEnd);
            }
        }
    }
    pIo->Release();
    return status;
}

NTSTATUS CUac1Device::LocateControlInterface()
{
    return LocateInterface(AUDIO_SUBCLASS_CONTROL);
}

NTSTATUS CUac1Device::LocateStreamingInterfaces()
{
    return LocateInterface(AUDIO_SUBCLASS_STREAMING);
}

STDMETHODIMP CUac1Device::ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd)
{
    PAGED_CODE();
    return ParseUac1AudioControl(this, reinterpret_cast<const UCHAR *>(pInterface), ulBytesToEnd);
}

// The generic UAC1 family and the chip families 4110 and 4126: one engine
// per AudioStreaming interface, by the UAC1 walk.
STDMETHODIMP CUac1Device::ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                                   PUSB_INTERFACE_DESCRIPTOR pFirstInterface, ULONG ulBytesToEnd)
{
    PAGED_CODE();
    return ParseUac1AudioStreaming(this, pConfiguration, reinterpret_cast<const UCHAR *>(pFirstInterface),
                                   ulBytesToEnd);
}

STDMETHODIMP CUac1Device::OnPowerUp()
{
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1Device::GetCallbackObject(PCALLBACK_OBJECT *ppCallback)
{
    if (!ppCallback)
        return STATUS_UNSUCCESSFUL;
    *ppCallback = m_pCallbackObject;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1Device::ProbeDevice()
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = QueryUsbDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    PWCHAR pBuffer =
        static_cast<PWCHAR>(ExAllocatePoolZero(NonPagedPool, FAMILY_STRING_BUFFER_BYTES, STRING_READ_POOL_TAG));
    if (!pBuffer)
    {
        pIo->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG ulChars = 0;
    NTSTATUS status = ReadProductCode(pIo, pBuffer, &ulChars);
    RtlZeroMemory(&m_Caps, sizeof(m_Caps));
    const WCHAR *pText = pBuffer + 1;

    if (!NT_SUCCESS(status))
    {
        // Two products carry no product code and are known by their ids.
        if (m_usVendorId == 0x1B1C && m_usProductId == 0x0A04)
        {
            m_Caps.m_ulCaps = 0x24;
            status = STATUS_SUCCESS;
        }
        else if (m_usVendorId == 0x047F && m_usProductId == 0xD957)
        {
            m_Caps.m_ulCaps = 0x3C0264;
            m_Caps.m_ulCaps2 = 12;
            status = STATUS_SUCCESS;
        }
        else
        {
            DbgPrint("Device refused: UAC1 device %04X:%04X without a product-code string (string 0x50), and no "
                     "product known without one\n",
                     m_usVendorId, m_usProductId);
        }
    }
    else if (ProductCodeStartsWith(pText, ulChars, "4128"))
    {
        UCHAR ucChip = 0;
        status = ReadVendorByte(pIo, 0x02, 0x0051, &ucChip);
        if (NT_SUCCESS(status) && ucChip == 31)
        {
            m_Caps.m_ulCaps = 0x3E10A0;
            if (m_usVendorId == 0x09DA && (m_usProductId >= 0x2701 && m_usProductId <= 0x2703))
                m_Caps.m_ulCaps = 0x3E00A5;
            if (m_usVendorId == 0xE17A && m_usProductId == 0x0A83)
                m_Caps.m_ulCaps &= ~0x1000u;
            m_Caps.m_ulEndpointFlags = 0x41;
        }
    }
    else if (ProductCodeStartsWith(pText, ulChars, "TRK520"))
    {
        UCHAR ucFirst = 0, ucSecond = 0;
        status = ReadVendorByte(pIo, 0x00, 0x001A, &ucFirst);
        if (NT_SUCCESS(status))
            status = ReadVendorByte(pIo, 0x00, 0x0020, &ucSecond);
        if (NT_SUCCESS(status))
        {
            if ((ucFirst & 0x0E) == 8 && !(ucSecond & 0x02))
            {
                m_Caps.m_ulCaps = 0x3E087;
            }
            else if ((ucFirst & 0x0E) == 14 && !(ucSecond & 0x02))
            {
                m_Caps.m_ulCaps = 0x3E087;
                m_Caps.m_ulEndpointFlags = 2;
            }
            else
            {
                DbgPrint("Device refused: TRK520 device of a chip variant not served (bytes 0x%02X, 0x%02X)\n", ucFirst,
                         ucSecond);
                status = STATUS_UNSUCCESSFUL;
            }
        }
    }
    ExFreePoolWithTag(pBuffer, STRING_READ_POOL_TAG);
    pIo->Release();

    if (NT_SUCCESS(status))
        status = LocateControlInterface();
    if (NT_SUCCESS(status))
        status = LocateStreamingInterfaces();
    return status;
}

STDMETHODIMP CUac1Device::QueryEndpointCaps(ULONG ulDirection, ULONG ulKind, EndpointCaps *pCaps)
{
    if (!pCaps)
        return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(pCaps, sizeof(*pCaps));
    if (m_usVendorId == 0xE17A && m_usProductId == 0x0A82)
    {
        pCaps->m_ulCaps = m_Caps.m_ulCaps;
        if (ulDirection == STREAM_DIRECTION_CAPTURE && ulKind == EndpointMic)
            pCaps->m_ulCaps |= 0x800000;
        pCaps->m_ulEndpointFlags = m_Caps.m_ulEndpointFlags;
        return STATUS_SUCCESS;
    }
    if (ulKind == EndpointSpdif)
        return STATUS_SUCCESS;
    pCaps->m_ulCaps = m_Caps.m_ulCaps;
    pCaps->m_ulCaps2 = m_Caps.m_ulCaps2;
    pCaps->m_ulEndpointFlags = m_Caps.m_ulEndpointFlags;
    return STATUS_SUCCESS;
}

NTSTATUS CUac1Device::GetFamilyEndpointCaps(ULONG ulIndex, EndpointCaps *pCaps)
{
    ULONG ulDirection = STREAM_DIRECTION_RENDER;
    ULONG ulKind = EndpointStream;
    ULONG ulCount = GetStreamEngineCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IStreamEngine *pEngine;
        if (!NT_SUCCESS(GetStreamEngine(i, &pEngine)) || !pEngine)
            break;
        ulKind = pEngine->GetEndpointKind();
        ulDirection = pEngine->GetDirection();
        if (i == ulIndex)
            break; // an index past the end answers the last engine's record
    }
    NTSTATUS status = static_cast<IAudioHal *>(this)->QueryEndpointCaps(ulDirection, ulKind, pCaps);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

STDMETHODIMP CUac1Device::GetEndpointCaps(ULONG ulIndex, EndpointCaps *pCaps)
{
    return GetFamilyEndpointCaps(ulIndex, pCaps);
}

BOOLEAN CUac1Device::EngineNeedsRefresh(IStreamEngine *pEngine)
{
    PAGED_CODE();
    ULONG ulCount = pEngine->GetNodeCount();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (!NT_SUCCESS(pEngine->GetNode(i, &pNode)) || !pNode)
            return FALSE;
        if (pNode->GetNodeType() != UacNodeOutputSelect)
            continue;
        IOutputSelector *pSelector = NULL;
        if (!NT_SUCCESS(pNode->QueryInterface(IID_IOutputSelector, reinterpret_cast<PVOID *>(&pSelector))) ||
            !pSelector)
            return FALSE;
        BOOLEAN bChanged = pSelector->IsTypeChanged() ? TRUE : FALSE;
        if (bChanged)
            pSelector->ClearTypeChanged();
        pSelector->Release();
        return bChanged;
    }
    return FALSE;
}

namespace
{
// Whether another engine of the device already carries the name.
BOOLEAN NameInUse(CAudioHal *pHal, IStreamEngine *pSelf, PCWSTR pszName)
{
    WCHAR szOther[STREAM_ENGINE_NAME_BYTES / sizeof(WCHAR) + 1];
    for (ULONG i = 0; i < pHal->GetStreamEngineCount(); ++i)
    {
        IStreamEngine *pEngine;
        if (!NT_SUCCESS(pHal->GetStreamEngine(i, &pEngine)) || !pEngine || pEngine == pSelf)
            continue;
        RtlZeroMemory(szOther, sizeof(szOther));
        if (!NT_SUCCESS(pEngine->GetName(szOther)))
            continue;
        ULONG k = 0;
        while (szOther[k] && szOther[k] == pszName[k])
            ++k;
        if (szOther[k] == pszName[k])
            return TRUE;
    }
    return FALSE;
}
} // namespace

NTSTATUS CUac1Device::FinishRefresh(IStreamEngine *pEngine, ULONG)
{
    PAGED_CODE();
    return pEngine->InstallWaveSubdevice(m_pFdo, NULL, static_cast<IAudioHal *>(this));
}

STDMETHODIMP CUac1Device::RefreshSubdevices(ULONG ulUnitId)
{
    PAGED_CODE();
    ULONG ulCount = GetStreamEngineCount();
    if (ulCount == 0)
        return STATUS_UNSUCCESSFUL;
    // A status thread and a property request may refresh at once: one at a time.
    KeWaitForSingleObject(&m_RefreshMutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_SUCCESS;
    IAudioHal *pHal = static_cast<IAudioHal *>(this);
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IStreamEngine *pEngine;
        if (!NT_SUCCESS(GetStreamEngine(i, &pEngine)) || !pEngine)
            break;
        if (!EngineNeedsRefresh(pEngine))
            continue;
        PWSTR pszName =
            static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, NAME_BUFFER_CCH * sizeof(WCHAR), TEMP_POOL_TAG));
        if (!pszName)
        {
            PauseAfterRemove();
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        status = pEngine->RemoveWaveSubdevice(m_pFdo, NULL, pHal);
        if (NT_SUCCESS(status) && m_pFdo)
        {
            AdapterExtension *pExt = GetAdapterExtension(m_pFdo);
            ULONG ulDirection = pEngine->GetDirection();
            ULONG ulKind = SafeEndpointKind(pEngine->GetEndpointKind());
            PUCHAR pCounters =
                ulDirection == STREAM_DIRECTION_RENDER ? pExt->RenderCounters : pExt->CaptureCounters;
            // The last number handed out for the kind, unless another engine
            // already carries that name: then the next free number.
            ULONG ulNumber = pCounters[ulKind] ? pCounters[ulKind] - 1u : 0u;
            status = FormatEndpointName(pszName, NAME_BUFFER_CCH, ulDirection, ulKind, ulNumber);
            while (NT_SUCCESS(status) && NameInUse(this, pEngine, pszName) && pCounters[ulKind] < 0xFF)
            {
                ulNumber = pCounters[ulKind]++;
                status = FormatEndpointName(pszName, NAME_BUFFER_CCH, ulDirection, ulKind, ulNumber);
            }
            if (NT_SUCCESS(status))
                status = pEngine->SetName(pszName);
        }
        PauseAfterRemove();
        ExFreePoolWithTag(pszName, TEMP_POOL_TAG);
        if (!NT_SUCCESS(status))
            break;
        status = FinishRefresh(pEngine, ulUnitId);
        if (!NT_SUCCESS(status))
            break;
    }
    KeReleaseMutex(&m_RefreshMutex, FALSE);
    return status;
}

STDMETHODIMP_(void) CUac1Device::PowerChangeState(POWER_STATE NewState)
{
    PAGED_CODE();
    // One change at a time from start to end: a second request for the same
    // state finds it held, and no Stop runs beside a Start.
    CKernelMutexScope lock(&m_PowerMutex);
    ChangePowerState(NewState);
}

void CUac1Device::ChangePowerState(POWER_STATE NewState)
{
    PAGED_CODE();
    ULONG ulState = RequestedDeviceState(NewState);
    if (ulState == (ULONG)m_PowerState)
        return;
    if (ulState < PowerDeviceD0 || ulState > PowerDeviceD3)
        return; // not a device power state
    DEVICE_POWER_STATE state = (DEVICE_POWER_STATE)ulState;
    if (state == PowerDeviceD0)
    {
        if (RestoresOnPowerUp())
        {
            OnPowerUp();
            RestoreNodes();
        }
    }
    else if (state != PowerDeviceD1 && state != PowerDeviceD2 && state != PowerDeviceD3)
    {
        return;
    }
    m_PowerState = state;
    // A jack plugged or pulled while the device was powered down could not
    // be reported (or its message went with the stopping status thread):
    // the endpoints below go by what the jacks are now.
    if (state == PowerDeviceD0)
        RefreshTerminalJacks();
    IAudioHal *pHal = static_cast<IAudioHal *>(this);
    for (ULONG i = 0; i < GetStreamEngineCount(); ++i)
    {
        IStreamEngine *pEngine;
        if (!NT_SUCCESS(GetStreamEngine(i, &pEngine)) || !pEngine)
            break;
        if (!NT_SUCCESS(pEngine->SetPowerState(state)))
            break;
        if (state == PowerDeviceD0)
            pEngine->InstallWaveSubdevice(m_pFdo, NULL, pHal);
    }
    if (state == PowerDeviceD0)
        pHal->Start();
    else
        pHal->Stop();
}

void CUac1Device::RestartAfterPortReset()
{
    PAGED_CODE();
    CKernelMutexScope lock(&m_PowerMutex);
    if (m_PowerState != PowerDeviceD0)
        return;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    ChangePowerState(state);
    state.DeviceState = PowerDeviceD0;
    ChangePowerState(state);
}

void CUac1Device::RefreshTerminalJacks()
{
    PAGED_CODE();
    for (ULONG i = 0; i < GetUnitCount(); ++i)
    {
        IUacUnit *pUnit = NULL;
        if (!NT_SUCCESS(GetUnit(i, &pUnit)) || !pUnit)
            continue;
        ULONG ulType = pUnit->GetNodeType();
        if (ulType != UAC1_INPUT_TERMINAL && ulType != UAC1_OUTPUT_TERMINAL)
            continue;
        CUacEntity *pEntity = CUacEntity::FromUnit(pUnit);
        ULONG ulCount = 0;
        pEntity->GetNodeCount(&ulCount);
        for (ULONG n = 0; n < ulCount; ++n)
        {
            IUacUnit *pNode = NULL;
            if (NT_SUCCESS(pEntity->GetNode(n, &pNode)) && pNode &&
                (pNode->GetNodeType() == UacNodeInputTerminal || pNode->GetNodeType() == UacNodeOutputTerminal))
                pNode->RefreshFromDevice();
        }
    }
}

NTSTATUS CUac1Device::ProbeInterfaces()
{
    NTSTATUS status = LocateControlInterface();
    if (NT_SUCCESS(status))
        status = LocateStreamingInterfaces();
    if (NT_SUCCESS(status))
        status = OnPowerUp();
    return status;
}

// ---------------------------------------------------------------------------
// CUac2Device
// ---------------------------------------------------------------------------
STDMETHODIMP CUac2Device::ProbeDevice()
{
    PAGED_CODE();
    NTSTATUS status = LocateControlInterface();
    if (NT_SUCCESS(status))
        status = LocateStreamingInterfaces();
    return status;
}

STDMETHODIMP CUac2Device::ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd)
{
    PAGED_CODE();
    return ParseUac2AudioControl(this, reinterpret_cast<const UCHAR *>(pInterface), ulBytesToEnd);
}

STDMETHODIMP CUac2Device::ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                                   PUSB_INTERFACE_DESCRIPTOR pFirstInterface, ULONG ulBytesToEnd)
{
    PAGED_CODE();
    return ParseUac2AudioStreaming(this, pConfiguration, reinterpret_cast<const UCHAR *>(pFirstInterface),
                                   ulBytesToEnd);
}

STDMETHODIMP CUac2Device::QueryEndpointCaps(ULONG ulDirection, ULONG ulKind, EndpointCaps *pCaps)
{
    if (!pCaps)
        return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(pCaps, sizeof(*pCaps));
    if (m_usVendorId == 0xE2B4 && m_usProductId == 0x3C41)
    {
        if (ulKind == EndpointHeadphones)
        {
            pCaps->m_ulCaps = 0x603F;
            pCaps->m_ulEndpointFlags = 3;
        }
        else if (ulKind == EndpointMic)
        {
            pCaps->m_ulCaps = 0x29000;
        }
        return STATUS_SUCCESS;
    }
    if (ulDirection != STREAM_DIRECTION_RENDER)
    {
        if (ulKind == EndpointSpdif)
            return STATUS_SUCCESS;
        if (ulKind == EndpointMic || ulKind == EndpointDesktopMic || ulKind == EndpointRecording)
            pCaps->m_ulCaps = m_Caps.m_ulCaps & 0x28000;
        pCaps->m_ulEndpointFlags = 0x12;
        return STATUS_SUCCESS;
    }
    if (ulKind == EndpointSpdif)
    {
        pCaps->m_ulEndpointFlags = GetStreamEngineCount() == 1 ? m_Caps.m_ulEndpointFlags : 0;
        return STATUS_SUCCESS;
    }
    pCaps->m_ulCaps = m_Caps.m_ulCaps & 0x3FE0FF;
    pCaps->m_ulEndpointFlags = m_Caps.m_ulEndpointFlags;
    return STATUS_SUCCESS;
}

void CUac2Device::PauseAfterRemove()
{
    PAGED_CODE();
    ULONG ulDelayMs = 0;
    if (m_pFdo && NT_SUCCESS(CSettingsStore::AccessNamed(m_pFdo, SETTINGS_READ, &ulDelayMs, sizeof(ulDelayMs),
                                                         u"UpdateMiniportDelay")) &&
        ulDelayMs)
    {
        LARGE_INTEGER delay;
        delay.QuadPart = -(LONGLONG)ulDelayMs * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
}

// ---------------------------------------------------------------------------
// Chip families
// ---------------------------------------------------------------------------
STDMETHODIMP C4110Device::ProbeDevice()
{
    PAGED_CODE();
    m_Caps.m_ulCaps = 0x3FE02F;
    m_Caps.m_ulCaps2 = 12;
    return ProbeInterfaces();
}

STDMETHODIMP C4126Device::ProbeDevice()
{
    PAGED_CODE();
    m_Caps.m_ulCaps = (m_usVendorId == 0x1B1C && m_usProductId == 0x0A06) ? 0x24 : 0x0F;
    return ProbeInterfaces();
}

STDMETHODIMP C4110Device::ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd)
{
    PAGED_CODE();
    return Parse4110AudioControl(this, reinterpret_cast<const UCHAR *>(pInterface), ulBytesToEnd);
}

STDMETHODIMP C4126Device::ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd)
{
    PAGED_CODE();
    return Parse4126AudioControl(this, reinterpret_cast<const UCHAR *>(pInterface), ulBytesToEnd);
}

STDMETHODIMP C7241Device::ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd)
{
    PAGED_CODE();
    return Parse7241AudioControl(this, reinterpret_cast<const UCHAR *>(pInterface), ulBytesToEnd);
}

STDMETHODIMP C7241Device::ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                                   PUSB_INTERFACE_DESCRIPTOR pFirstInterface, ULONG ulBytesToEnd)
{
    PAGED_CODE();
    return Parse7241AudioStreaming(this, pConfiguration, reinterpret_cast<const UCHAR *>(pFirstInterface),
                                   ulBytesToEnd);
}

STDMETHODIMP C7241Device::ProbeDevice()
{
    PAGED_CODE();
    // The chip variant is the low nibble of vendor register 0x00F0.
    IUsbDeviceIo *pIo = QueryUsbDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    UCHAR ucVariant = 0;
    NTSTATUS status = ReadVendorByte(pIo, 0x00, 0x00F0, &ucVariant);
    pIo->Release();
    if (!NT_SUCCESS(status))
        return status;
    switch (ucVariant & 0x0F)
    {
    case 6:
        m_Caps.m_ulCaps = (m_usVendorId == 0x17EF && m_usProductId == 0x6073) ? 0x3E0084 : 0x3E1084;
        m_Caps.m_ulEndpointFlags = 0x41;
        break;
    case 5:
        m_Caps.m_ulCaps = 0x20006;
        m_Caps.m_ulCaps2 = 8;
        break;
    default:
        DbgPrint("Device refused: TRK522 device of a chip variant not served (variant %u)\n", ucVariant & 0x0F);
        return STATUS_UNSUCCESSFUL;
    }
    return ProbeInterfaces();
}

// ---------------------------------------------------------------------------
// Factories
// ---------------------------------------------------------------------------
namespace
{
template <class T, class... Args>
NTSTATUS CreateFamily(PUNKNOWN *ppUnknown, ULONG ulTag, Args... args)
{
    PAGED_CODE();
    *ppUnknown = NULL;
    T *pFamily = new (NonPagedPool, ulTag) T(args...);
    if (!pFamily)
        return STATUS_INSUFFICIENT_RESOURCES;
    *ppUnknown = pFamily->GetInnerUnknown();
    (*ppUnknown)->AddRef();
    return STATUS_SUCCESS;
}
} // namespace

NTSTATUS CreateUac1Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId)
{
    return CreateFamily<CUac1Device>(ppUnknown, UAC1_FAMILY_POOL_TAG, pUnknownOuter, usVendorId, usProductId,
                                     (ULONG)UAC1_FAMILY_POOL_TAG);
}

NTSTATUS CreateUac2Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId)
{
    return CreateFamily<CUac2Device>(ppUnknown, UAC2_FAMILY_POOL_TAG, pUnknownOuter, usVendorId, usProductId);
}

NTSTATUS CreateC4110Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId)
{
    return CreateFamily<C4110Device>(ppUnknown, F4110_FAMILY_POOL_TAG, pUnknownOuter, usVendorId, usProductId,
                                     (ULONG)F4110_FAMILY_POOL_TAG);
}

NTSTATUS CreateC4126Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId)
{
    return CreateFamily<C4126Device>(ppUnknown, F4126_FAMILY_POOL_TAG, pUnknownOuter, usVendorId, usProductId);
}

NTSTATUS CreateC7241Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId)
{
    return CreateFamily<C7241Device>(ppUnknown, F7241_FAMILY_POOL_TAG, pUnknownOuter, usVendorId, usProductId);
}

NTSTATUS CreateC4112Device(PUNKNOWN *ppUnknown, PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId)
{
    return CreateFamily<C4112Device>(ppUnknown, F4112_FAMILY_POOL_TAG, pUnknownOuter, usVendorId, usProductId);
}
