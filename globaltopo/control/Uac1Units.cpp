// USB Audio Class 1.0 feature, selector and mixer units: their class and
// vendor requests, the vendor control map, and the control nodes they create.
#include "control/UacUnits.h"

#define VENDOR_MAP_HEADER 19
#define VENDOR_MAP_LENGTH_OFFSET 16
#define VENDOR_MAP_ENTRY_SIZE_OFFSET 18
#define VENDOR_MAP_ENTRY_SIZE 2

namespace
{
BOOLEAN IsVendorSelector(ULONG ulSelector)
{
    return (ulSelector & 0x80) != 0;
}

USHORT FunctionFor(ULONG ulSelector)
{
    return IsVendorSelector(ulSelector) ? URB_FUNCTION_VENDOR_INTERFACE : URB_FUNCTION_CLASS_INTERFACE;
}

BOOLEAN IsToneSelector(ULONG ulSelector)
{
    return ulSelector >= FU_BASS && ulSelector <= FU_TREBLE;
}

// Channels 5 and 6 of the device come before 7 and 8 in its numbering.
ULONG ExchangeChannel(ULONG ulChannel)
{
    switch (ulChannel)
    {
    case 5: return 7;
    case 6: return 8;
    case 7: return 5;
    case 8: return 6;
    default: return ulChannel;
    }
}

// A level reply in 16.16 dB: 1-byte tone values in 0.25 dB, 2-byte values
// in 1/256 dB.
LONG ScaleLevel(ULONG ulSelector, const UCHAR *pData)
{
    if (IsToneSelector(ulSelector))
        return (LONG)(signed char)pData[0] * 16384;
    return (LONG)(SHORT)(USHORT)(pData[0] | pData[1] << 8) * 256;
}

ULONG LevelWidth(ULONG ulSelector)
{
    return IsToneSelector(ulSelector) ? 1 : 2;
}
} // namespace

// ---------------------------------------------------------------------------
// CUac1FeatureUnit
// ---------------------------------------------------------------------------
CUac1FeatureUnit::~CUac1FeatureUnit()
{
    if (m_pVendorMap)
        ExFreePoolWithTag(m_pVendorMap, UAC1_UNIT_POOL_TAG);
}

STDMETHODIMP CUac1FeatureUnit::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacEntity::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_IUnitBooleanRequests))
        *ppObject = static_cast<IUnitBooleanRequests *>(this);
    else if (IsEqualGUID(Interface, IID_IUnitLevelRequests))
        *ppObject = static_cast<IUnitLevelRequests *>(this);
    else
        return STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
}

BOOLEAN CUac1FeatureUnit::IsFeatureUnit() const
{
    return m_pDescriptor && m_pDescriptor[0] >= 6 && m_pDescriptor[1] == UAC1_CS_INTERFACE &&
           m_pDescriptor[2] == UAC1_FEATURE_UNIT;
}

ULONG CUac1FeatureUnit::ControlSize() const
{
    return m_pDescriptor[5];
}

LONG CUac1FeatureUnit::LogicalChannels() const
{
    LONG lSize = (LONG)ControlSize();
    if (lSize < 1 || lSize > 2)
        return 0;
    LONG lChannels = ((LONG)m_pDescriptor[0] - 7) / lSize - 1;
    return lChannels > 0 ? lChannels : 0;
}

LONG CUac1FeatureUnit::VendorEntries() const
{
    if (!m_pVendorMap || m_pVendorMap[VENDOR_MAP_ENTRY_SIZE_OFFSET] != VENDOR_MAP_ENTRY_SIZE)
        return 0;
    return ((LONG)m_ulVendorMapLength - VENDOR_MAP_HEADER) / VENDOR_MAP_ENTRY_SIZE;
}

BOOLEAN CUac1FeatureUnit::HasControl(ULONG ulSelector, ULONG ulChannel) const
{
    if (ulSelector == 0)
        return FALSE;
    if (IsVendorSelector(ulSelector))
    {
        ULONG ulBit = (ulSelector & 0x7F) - 1;
        if ((LONG)ulChannel >= VendorEntries() || (ulSelector & 0x7F) == 0 || ulBit >= 16)
            return FALSE;
        const UCHAR *pEntry = m_pVendorMap + VENDOR_MAP_HEADER + ulChannel * VENDOR_MAP_ENTRY_SIZE;
        ULONG ulBits = pEntry[0] | pEntry[1] << 8;
        return (ulBits >> ulBit) & 1;
    }
    ULONG ulSize = ControlSize();
    if (ulSize < 1 || ulSize > 2 || ulSelector > 8 * ulSize)
        return FALSE;
    ULONG ulOffset = 6 + ulChannel * ulSize;
    // Only bytes inside the descriptor are read.
    if (ulOffset + ulSize > m_pDescriptor[0])
        return FALSE;
    ULONG ulBits = m_pDescriptor[ulOffset];
    if (ulSize == 2)
        ulBits |= (ULONG)m_pDescriptor[ulOffset + 1] << 8;
    return (ulBits >> (ulSelector - 1)) & 1;
}

BOOLEAN CUac1FeatureUnit::IsControlSupported(ULONG ulSelector) const
{
    if (IsVendorSelector(ulSelector))
    {
        LONG lEntries = VendorEntries();
        for (LONG k = 0; k < lEntries; ++k)
            if (HasControl(ulSelector, (ULONG)k))
                return TRUE;
        return FALSE;
    }
    LONG lChannels = LogicalChannels();
    for (LONG k = 0; k <= lChannels; ++k)
        if (HasControl(ulSelector, (ULONG)k))
            return TRUE;
    return FALSE;
}

STDMETHODIMP CUac1FeatureUnit::GetChannelCount(ULONG ulSelector, ULONG *pulCount)
{
    if (!pulCount || !IsFeatureUnit())
        return STATUS_INVALID_PARAMETER;
    LONG lLast;
    if (IsVendorSelector(ulSelector))
    {
        if (!m_pVendorMap)
            return STATUS_INVALID_PARAMETER;
        lLast = VendorEntries() - 1;
    }
    else
    {
        lLast = LogicalChannels();
    }
    ULONG ulCount = 0;
    for (LONG k = 1; k <= lLast; ++k)
        if (HasControl(ulSelector, (ULONG)k))
            ++ulCount;
    if (!ulCount && HasControl(ulSelector, 0))
        ulCount = 1;
    *pulCount = ulCount;
    return ulCount ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUac1FeatureUnit::AddressChannel(ULONG ulSelector, ULONG ulChannelIndex, USHORT *pusValue)
{
    ULONG ulCount = 0;
    NTSTATUS status = GetChannelCount(ulSelector, &ulCount);
    if (!NT_SUCCESS(status))
        return status;
    if (ulChannelIndex >= ulCount)
        return STATUS_INVALID_PARAMETER;
    ULONG ulChannel = ulChannelIndex + (ulCount > 1 ? 1 : 0);
    if (!HasControl(ulSelector, ulChannel))
    {
        // A single channel that is not the master: channel 1.
        if (ulCount == 1 && HasControl(ulSelector, ulChannel + 1))
            ++ulChannel;
        else
            return STATUS_INVALID_PARAMETER;
    }
    ulChannel = ExchangeChannel(ulChannel);
    *pusValue = (USHORT)(((ulSelector & 0xFF) << 8) | (ulChannel & 0xFF));
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1FeatureUnit::GetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR *pucValue)
{
    PAGED_CODE();
    USHORT usValue = 0;
    NTSTATUS status = AddressChannel(ulSelector, ulChannelIndex, &usValue);
    if (!NT_SUCCESS(status))
        return status;
    if (!pucValue)
        return STATUS_INVALID_PARAMETER;
    UCHAR ucData = 0;
    status = SendFixed(FunctionFor(ulSelector), TRUE, UAC1_GET_CUR, usValue, &ucData, 1);
    if (NT_SUCCESS(status))
        *pucValue = ucData;
    return status;
}

STDMETHODIMP CUac1FeatureUnit::SetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue)
{
    PAGED_CODE();
    USHORT usValue = 0;
    NTSTATUS status = AddressChannel(ulSelector, ulChannelIndex, &usValue);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR ucData = ucValue;
    return SendFixed(FunctionFor(ulSelector), FALSE, UAC1_SET_CUR, usValue, &ucData, 1);
}

STDMETHODIMP CUac1FeatureUnit::GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue)
{
    PAGED_CODE();
    USHORT usValue = 0;
    NTSTATUS status = AddressChannel(ulSelector, ulChannelIndex, &usValue);
    if (!NT_SUCCESS(status))
        return status;
    if (!plValue)
        return STATUS_INVALID_PARAMETER;
    UCHAR aucData[2] = {0, 0};
    status = SendFixed(FunctionFor(ulSelector), TRUE, UAC1_GET_CUR, usValue, aucData, LevelWidth(ulSelector));
    if (NT_SUCCESS(status))
        *plValue = ScaleLevel(ulSelector, aucData);
    return status;
}

STDMETHODIMP CUac1FeatureUnit::SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue)
{
    PAGED_CODE();
    USHORT usValue = 0;
    NTSTATUS status = AddressChannel(ulSelector, ulChannelIndex, &usValue);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR aucData[2];
    if (IsToneSelector(ulSelector))
    {
        aucData[0] = (UCHAR)(lValue >> 14);
    }
    else
    {
        USHORT usLevel = lValue == LEVEL_MINUS_INFINITY ? (USHORT)0x8000 : (USHORT)(lValue >> 8);
        aucData[0] = (UCHAR)usLevel;
        aucData[1] = (UCHAR)(usLevel >> 8);
    }
    return SendFixed(FunctionFor(ulSelector), FALSE, UAC1_SET_CUR, usValue, aucData, LevelWidth(ulSelector));
}

STDMETHODIMP CUac1FeatureUnit::GetLevelRange(ULONG ulSelector, LONG *plMaximum, LONG *plMinimum, LONG *plStep)
{
    PAGED_CODE();
    if (!IsFeatureUnit() || !plMaximum || !plMinimum || !plStep)
        return STATUS_INVALID_PARAMETER;
    ULONG ulCount = 0;
    NTSTATUS status = GetChannelCount(ulSelector, &ulCount);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulChannel = 0;
    for (ULONG k = 1; k <= ulCount; ++k)
        if (HasControl(ulSelector, k))
        {
            ulChannel = k;
            break;
        }
    USHORT usValue = (USHORT)(((ulSelector & 0xFF) << 8) | (ulChannel & 0xFF));
    static const UCHAR aucRequests[3] = {UAC1_GET_MAX, UAC1_GET_MIN, UAC1_GET_RES};
    LONG alResults[3];
    for (ULONG i = 0; i < 3; ++i)
    {
        UCHAR aucData[2] = {0, 0};
        status = SendFixed(FunctionFor(ulSelector), TRUE, aucRequests[i], usValue, aucData, LevelWidth(ulSelector));
        if (!NT_SUCCESS(status))
            return status;
        alResults[i] = ScaleLevel(ulSelector, aucData);
    }
    *plMaximum = alResults[0];
    *plMinimum = alResults[1];
    *plStep = alResults[2];
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1FeatureUnit::OnControlChanged(ULONG, ULONG, ULONG *)
{
    return STATUS_SUCCESS;
}

void CUac1FeatureUnit::ReadVendorControlMap()
{
    PAGED_CODE();
    // The request goes to the unit the descriptor names, before the parse
    // takes its id.
    if (!IsFeatureUnit())
        return;
    m_ulId = m_pDescriptor[3];
    UCHAR aucLength[2] = {0, 0};
    if (!NT_SUCCESS(SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC1_GET_MEM, 0x0010, aucLength, 2)))
        return;
    ULONG ulLength = aucLength[0] | aucLength[1] << 8;
    if (ulLength < VENDOR_MAP_HEADER)
        return;
    // Entries beyond the descriptor's channels are never asked for.
    ulLength = VendorMapRequestBytes(ulLength, VENDOR_MAP_HEADER, VENDOR_MAP_ENTRY_SIZE, LogicalChannels());
    UCHAR *pMap = static_cast<UCHAR *>(ExAllocatePoolZero(NonPagedPool, ulLength, UAC1_UNIT_POOL_TAG));
    if (!pMap)
        return;
    ULONG ulReceived = 0;
    NTSTATUS status = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC1_GET_MEM, 0x0000, pMap, ulLength, &ulReceived);
    // Only what arrived and what the block says it holds is used; the map
    // must hold the header and the master's entry at least.
    ULONG ulValid = ulReceived;
    if (NT_SUCCESS(status) && ulValid >= VENDOR_MAP_HEADER)
    {
        ULONG ulBlock = pMap[VENDOR_MAP_LENGTH_OFFSET] | pMap[VENDOR_MAP_LENGTH_OFFSET + 1] << 8;
        if (ulBlock < ulValid)
            ulValid = ulBlock;
    }
    ULONG ulEntry = ulValid >= VENDOR_MAP_HEADER ? pMap[VENDOR_MAP_ENTRY_SIZE_OFFSET] : 0;
    if (!NT_SUCCESS(status) || ulEntry == 0 || ulValid < VENDOR_MAP_HEADER + ulEntry)
    {
        ExFreePoolWithTag(pMap, UAC1_UNIT_POOL_TAG);
        return;
    }
    m_pVendorMap = pMap;
    m_ulVendorMapLength = ulValid;
}

template <class T>
NTSTATUS CUac1FeatureUnit::CreateNode(ULONG ulId, ULONG ulSelector, PDEVICE_OBJECT pFdo, BOOLEAN bRequired)
{
    T *pNode = new (NonPagedPool, UAC1_UNIT_POOL_TAG) T(NULL, ulId);
    if (!pNode)
        return bRequired ? STATUS_INSUFFICIENT_RESOURCES : STATUS_NO_MEMORY;
    IUacUnit *pUnit = pNode->AsUnit();
    pUnit->AddRef();
    NTSTATUS status = pNode->InitControl(AsUnit(), ulSelector, pFdo);
    if (NT_SUCCESS(status))
        status = AddControlNode(pUnit);
    pUnit->Release();
    return status;
}

NTSTATUS CUac1FeatureUnit::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    // bUnitID, bSourceID and bControlSize must be inside the descriptor, and
    // the control size one the unit can read.
    if (!IsFeatureUnit() || ControlSize() < 1 || ControlSize() > 2)
        return STATUS_UNSUCCESSFUL;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = UAC1_FEATURE_UNIT;
    ULONG ulSource = m_pDescriptor[4];
    NTSTATUS status = SetSourceIds(1, &ulSource);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulNextId = pDevice->GetNodeCount();
    if (!IsControlSupported(FU_MUTE))
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT pFdo = pDevice->GetDeviceObject();

    // Created from the output side inward: mute first, the vendor controls last.
    static const ULONG aulSelectors[] = {FU_MUTE, FU_VOLUME, FU_BASS,     FU_MID,     FU_TREBLE,
                                         FU_AGC,  FU_LOUDNESS, FU_VENDOR_1, FU_VENDOR_2};
    for (ULONG i = 0; i < ARRAYSIZE(aulSelectors); ++i)
    {
        ULONG ulSelector = aulSelectors[i];
        if (!IsControlSupported(ulSelector))
            continue;
        BOOLEAN bRequired = ulSelector == FU_MUTE;
        switch (ulSelector)
        {
        case FU_MUTE: status = CreateNode<CMuteControl>(ulNextId, ulSelector, pFdo, bRequired); break;
        case FU_VOLUME: status = CreateNode<CVolumeControl>(ulNextId, ulSelector, pFdo, bRequired); break;
        case FU_BASS: status = CreateNode<CBassControl>(ulNextId, ulSelector, pFdo, bRequired); break;
        case FU_MID: status = CreateNode<CMidControl>(ulNextId, ulSelector, pFdo, bRequired); break;
        case FU_TREBLE: status = CreateNode<CTrebleControl>(ulNextId, ulSelector, pFdo, bRequired); break;
        case FU_AGC: status = CreateNode<CAgcControl>(ulNextId, ulSelector, pFdo, bRequired); break;
        case FU_LOUDNESS: status = CreateNode<CLoudnessControl>(ulNextId, ulSelector, pFdo, bRequired); break;
        default: status = CreateNode<CVendorControl>(ulNextId, ulSelector, pFdo, bRequired); break;
        }
        if (status == STATUS_NO_MEMORY)
            continue; // this control is left out; its id goes to the next one
        if (!NT_SUCCESS(status))
            return status;
        ++ulNextId;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Selector and mixer units
// ---------------------------------------------------------------------------
NTSTATUS SetUnitSources(CUacEntity *pEntity)
{
    PAGED_CODE();
    const UCHAR *pDescriptor = pEntity->GetDescriptor();
    ULONG ulLength = pEntity->GetDescriptorLength();
    // bNrInPins and every baSourceID must lie inside the descriptor.
    if (!pDescriptor || ulLength < 5 || ulLength < 5 + (ULONG)pDescriptor[4])
        return STATUS_UNSUCCESSFUL;
    ULONG ulPins = pDescriptor[4];
    ULONG *pIds = static_cast<ULONG *>(
        ExAllocatePoolWithTag(PagedPool, (ulPins ? ulPins : 1) * sizeof(ULONG), UAC1_UNIT_POOL_TAG));
    if (!pIds)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < ulPins; ++i)
        pIds[i] = pDescriptor[5 + i];
    NTSTATUS status = pEntity->AsUnit()->SetSourceIds(ulPins, pIds);
    ExFreePoolWithTag(pIds, UAC1_UNIT_POOL_TAG);
    return status;
}

STDMETHODIMP CUac1SelectorUnit::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacEntity::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (!IsEqualGUID(Interface, IID_ISelectorControl))
        return STATUS_INVALID_PARAMETER;
    *ppObject = static_cast<ISelectorControl *>(this);
    AddRef();
    return STATUS_SUCCESS;
}

BOOLEAN CUac1SelectorUnit::IsSelectorUnit() const
{
    return m_pDescriptor && m_pDescriptor[0] >= 5 && m_pDescriptor[1] == UAC1_CS_INTERFACE &&
           m_pDescriptor[2] == UAC1_SELECTOR_UNIT;
}

STDMETHODIMP CUac1SelectorUnit::GetPosition(ULONG *pulPosition)
{
    PAGED_CODE();
    if (!pulPosition || !IsSelectorUnit())
        return STATUS_INVALID_PARAMETER;
    UCHAR ucPosition = 0;
    NTSTATUS status = SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC1_GET_CUR, 0, &ucPosition, 1);
    if (NT_SUCCESS(status))
        *pulPosition = ucPosition;
    return status;
}

STDMETHODIMP CUac1SelectorUnit::SetPosition(ULONG ulPosition)
{
    PAGED_CODE();
    if (!IsSelectorUnit() || ulPosition == 0 || ulPosition > m_pDescriptor[4])
        return STATUS_INVALID_PARAMETER;
    UCHAR ucPosition = (UCHAR)ulPosition;
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC1_SET_CUR, 0, &ucPosition, 1);
}

STDMETHODIMP CUac1SelectorUnit::GetInputCount(ULONG *pulCount)
{
    if (!pulCount || !IsSelectorUnit())
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_pDescriptor[4];
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1SelectorUnit::AddListener(IProcessorBinding *)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUac1SelectorUnit::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    NTSTATUS status = SetUnitSources(this);
    if (!NT_SUCCESS(status))
        return status;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = UAC1_SELECTOR_UNIT;
    CSelectorControl *pNode = new (NonPagedPool, UAC1_UNIT_POOL_TAG) CSelectorControl(NULL, pDevice->GetNodeCount());
    if (!pNode)
        return STATUS_INSUFFICIENT_RESOURCES;
    IUacUnit *pUnit = pNode->AsUnit();
    pUnit->AddRef();
    status = pNode->InitControl(AsUnit(), pDevice->GetDeviceObject());
    if (NT_SUCCESS(status))
        status = AddControlNode(pUnit);
    pUnit->Release();
    return status;
}

NTSTATUS CUac1MixerUnit::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    NTSTATUS status = SetUnitSources(this);
    if (!NT_SUCCESS(status))
        return status;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = UAC1_MIXER_UNIT;
    CMixerControl *pNode = new (NonPagedPool, UAC1_UNIT_POOL_TAG) CMixerControl(NULL, pDevice->GetNodeCount());
    if (!pNode)
        return STATUS_INSUFFICIENT_RESOURCES;
    IUacUnit *pUnit = pNode->AsUnit();
    pUnit->AddRef();
    status = pNode->InitControl(AsUnit());
    if (NT_SUCCESS(status))
        status = AddControlNode(pUnit);
    pUnit->Release();
    return status;
}
