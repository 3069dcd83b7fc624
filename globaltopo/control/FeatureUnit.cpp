// Feature units of both class versions: the requests of their controls, the
// addressing of a channel, the vendor control map, and the parse that makes
// one control node per supported selector. Each class version's layout (its
// requests, its vendor map and its nodes) is here; its control bits and its
// range request are the version's class's.
#include "control/Uac2Units.h"

#define VENDOR_MAP_LENGTH_OFFSET 16
#define VENDOR_MAP_LENGTH_VALUE 0x0010
#define VENDOR_MAP_BLOCK_VALUE 0x0000

namespace
{
// Channels 5 and 6 of the device come before 7 and 8 in its numbering.
ULONG ExchangeChannel(ULONG ulChannel)
{
    switch (ulChannel)
    {
    case 5:
        return 7;
    case 6:
        return 8;
    case 7:
        return 5;
    case 8:
        return 6;
    default:
        return ulChannel;
    }
}

// Created from the output side inward: mute first, the vendor controls last.
const UacFeatureNode UAC1_FEATURE_NODES[] = {
    UAC_STANDARD_FEATURE_NODES,
    {FU_VENDOR_1, CreateFeatureNode<CVendorControl>},
    {FU_VENDOR_2, CreateFeatureNode<CVendorControl>},
};

// Created from the output side inward. The software volume is tried also
// when the vendor switch before it failed.
const UacFeatureNode UAC2_FEATURE_NODES[] = {
    UAC_STANDARD_FEATURE_NODES,
    {FU_INPUT_GAIN_PAD, CreateFeatureNode<CInputGainPadControl>},
    {FU2_VENDOR_SWITCH, CreateFeatureNode<CVendorSwitchControl>},
    {FU2_SOFT_VOLUME, CreateFeatureNode<CSoftVolumeControl>, TRUE},
};
} // namespace

const UacFeatureLayout UAC1_FEATURE_LAYOUT = {
    UAC1_GET_CUR, // GET_CUR
    UAC1_SET_CUR, // SET_CUR
    UAC1_GET_MEM, // GET_MEM
    TRUE,         // vendor selectors as vendor requests
    TRUE,         // channels 5 to 8 exchanged
    TRUE,         // a single vendor control may be on channel 1
    19,           // least block: the header
    19,           // header: block length at 16, entry size at 18
    2,            // entries: one bit per vendor control
    18,           // the entry size stated at 18
    UAC1_FEATURE_NODES,
    ARRAYSIZE(UAC1_FEATURE_NODES),
};

const UacFeatureLayout UAC2_FEATURE_LAYOUT = {
    UAC2_CUR, // CUR, read
    UAC2_CUR, // CUR, written
    UAC2_MEM, // MEM
    FALSE,    // vendor selectors as class requests
    FALSE,    // channels in order
    FALSE,    // a vendor control on its own channel only
    22,       // least block: the header and the master's entry
    18,       // header: block length at 16
    4,        // entries: one bit pair per vendor control
    0,        // no entry size stated
    UAC2_FEATURE_NODES,
    ARRAYSIZE(UAC2_FEATURE_NODES),
};

CUacFeatureUnit::~CUacFeatureUnit()
{
    if (m_pVendorMap)
        ExFreePoolWithTag(m_pVendorMap, m_ulUnitPoolTag);
}

STDMETHODIMP CUacFeatureUnit::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacEntity::NonDelegatingQueryInterface(Interface, ppObject)) ||
        NT_SUCCESS(
            AnswerInterface(Interface, IID_IUnitBooleanRequests, static_cast<IUnitBooleanRequests *>(this), ppObject)))
        return STATUS_SUCCESS;
    return AnswerInterface(Interface, IID_IUnitLevelRequests, static_cast<IUnitLevelRequests *>(this), ppObject);
}

LONG CUacFeatureUnit::ScaleLevel(ULONG ulWidth, const UCHAR *pData)
{
    if (ulWidth == 1)
        return (LONG)(signed char)pData[0] * 16384;
    return (LONG)(SHORT)(USHORT)(pData[0] | pData[1] << 8) * 256;
}

USHORT CUacFeatureUnit::FunctionFor(ULONG ulSelector) const
{
    return IsVendorSelector(ulSelector) && m_pLayout->VendorSelectorRequests ? URB_FUNCTION_VENDOR_INTERFACE
                                                                             : URB_FUNCTION_CLASS_INTERFACE;
}

ULONG CUacFeatureUnit::VendorEntries() const
{
    // A map whose header states another entry size holds no entry this
    // driver can read.
    if (!m_pVendorMap ||
        (m_pLayout->MapEntrySizeOffset && m_pVendorMap[m_pLayout->MapEntrySizeOffset] != m_pLayout->MapEntryBytes))
        return 0;
    return (m_ulVendorMapLength - m_pLayout->MapHeaderBytes) / m_pLayout->MapEntryBytes;
}

BOOLEAN CUacFeatureUnit::IsControlSupported(ULONG ulSelector) const
{
    ULONG ulEntries = IsVendorSelector(ulSelector) ? VendorEntries() : (ULONG)LogicalChannels() + 1;
    for (ULONG k = 0; k < ulEntries; ++k)
        if (ControlBits(ulSelector, k))
            return TRUE;
    return FALSE;
}

NTSTATUS CUacFeatureUnit::CountChannels(ULONG ulSelector, ULONG *pulCount)
{
    if (!pulCount || !m_pDescriptor)
        return STATUS_INVALID_PARAMETER;
    LONG lLast;
    if (IsVendorSelector(ulSelector))
    {
        if (!m_pVendorMap)
            return STATUS_INVALID_PARAMETER;
        lLast = (LONG)VendorEntries() - 1;
    }
    else
    {
        lLast = LogicalChannels();
    }
    ULONG ulCount = 0;
    for (LONG k = 1; k <= lLast; ++k)
        if (ControlBits(ulSelector, (ULONG)k))
            ++ulCount;
    if (!ulCount && ControlBits(ulSelector, 0))
        ulCount = 1;
    *pulCount = ulCount;
    return ulCount ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP CUacFeatureUnit::GetLevelRange(ULONG ulSelector, LONG *plMaximum, LONG *plMinimum, LONG *plStep)
{
    PAGED_CODE();
    if (!m_pDescriptor || !plMaximum || !plMinimum || !plStep)
        return STATUS_INVALID_PARAMETER;
    ULONG ulCount = 0;
    NTSTATUS status = CountChannels(ulSelector, &ulCount);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulChannel = 0;
    for (ULONG k = 1; k <= ulCount && !ulChannel; ++k)
        if (ControlBits(ulSelector, k))
            ulChannel = k;
    USHORT usValue = (USHORT)(((ulSelector & 0xFF) << 8) | (ulChannel & 0xFF));
    return ReadLevelRange(ulSelector, usValue, plMaximum, plMinimum, plStep);
}

NTSTATUS CUacFeatureUnit::AddressChannel(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, USHORT *pusValue)
{
    ULONG ulCount = 0;
    NTSTATUS status = CountChannels(ulSelector, &ulCount);
    if (!NT_SUCCESS(status))
        return status;
    if (ulChannelIndex >= ulCount)
        return STATUS_INVALID_PARAMETER;
    ULONG ulChannel = ulChannelIndex + (ulCount > 1 ? 1 : 0);
    ULONG ulBit = bSet ? CONTROL_PROGRAMMABLE : CONTROL_READABLE;
    if (!(ControlBits(ulSelector, ulChannel) & ulBit))
    {
        // A single control that is not on the master: channel 1.
        BOOLEAN bFallback = !IsVendorSelector(ulSelector) || m_pLayout->VendorChannelFallback;
        if (bFallback && ulCount == 1 && (ControlBits(ulSelector, ulChannel + 1) & ulBit))
            ++ulChannel;
        else
            return STATUS_INVALID_PARAMETER;
    }
    if (m_pLayout->ExchangeChannels5To8)
        ulChannel = ExchangeChannel(ulChannel);
    *pusValue = (USHORT)(((ulSelector & 0xFF) << 8) | (ulChannel & 0xFF));
    return STATUS_SUCCESS;
}

NTSTATUS CUacFeatureUnit::TransferCurrent(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, UCHAR *pData,
                                          ULONG ulBytes)
{
    PAGED_CODE();
    USHORT usValue = 0;
    NTSTATUS status = AddressChannel(ulSelector, ulChannelIndex, bSet, &usValue);
    if (!NT_SUCCESS(status))
        return status;
    return SendFixed(FunctionFor(ulSelector), !bSet, bSet ? m_pLayout->SetCur : m_pLayout->GetCur, usValue, pData,
                     ulBytes);
}

STDMETHODIMP CUacFeatureUnit::GetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR *pucValue)
{
    PAGED_CODE();
    if (!pucValue)
        return STATUS_INVALID_PARAMETER;
    UCHAR ucData = 0;
    NTSTATUS status = TransferCurrent(ulSelector, ulChannelIndex, FALSE, &ucData, 1);
    if (NT_SUCCESS(status))
        *pucValue = ucData;
    return status;
}

STDMETHODIMP CUacFeatureUnit::SetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue)
{
    PAGED_CODE();
    return TransferCurrent(ulSelector, ulChannelIndex, TRUE, &ucValue, 1);
}

STDMETHODIMP CUacFeatureUnit::GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue)
{
    PAGED_CODE();
    if (!plValue)
        return STATUS_INVALID_PARAMETER;
    UCHAR aucData[2] = {0, 0};
    ULONG ulWidth = LevelWidth(ulSelector);
    NTSTATUS status = TransferCurrent(ulSelector, ulChannelIndex, FALSE, aucData, ulWidth);
    if (NT_SUCCESS(status))
        *plValue = ScaleLevel(ulWidth, aucData);
    return status;
}

STDMETHODIMP CUacFeatureUnit::SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue)
{
    PAGED_CODE();
    // Tone levels go out in 0.25 dB in one byte, the others in 1/256 dB.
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
    return TransferCurrent(ulSelector, ulChannelIndex, TRUE, aucData, LevelWidth(ulSelector));
}

void CUacFeatureUnit::ReadVendorControlMap()
{
    PAGED_CODE();
    // The requests go to the unit the descriptor names, before the parse
    // takes its id.
    if (!m_pDescriptor)
        return;
    m_ulId = m_pDescriptor[3];
    const UacFeatureLayout &layout = *m_pLayout;
    UCHAR aucLength[2] = {0, 0};
    if (!NT_SUCCESS(SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, layout.Mem, VENDOR_MAP_LENGTH_VALUE, aucLength, 2)))
        return;
    ULONG ulLength = aucLength[0] | aucLength[1] << 8;
    if (ulLength < layout.MapLeastBytes)
        return;
    // Entries beyond the descriptor's channels are never asked for.
    ulLength = VendorMapRequestBytes(ulLength, layout.MapHeaderBytes, layout.MapEntryBytes, LogicalChannels());
    UCHAR *pMap = static_cast<UCHAR *>(ExAllocatePoolZero(NonPagedPool, ulLength, m_ulUnitPoolTag));
    if (!pMap)
        return;
    ULONG ulReceived = 0;
    NTSTATUS status = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, layout.Mem, VENDOR_MAP_BLOCK_VALUE, pMap,
                                  ulLength, &ulReceived);
    // Only what arrived and what the block says it holds is used; the map
    // must hold the header and the master's entry at least.
    ULONG ulValid = ulReceived;
    if (NT_SUCCESS(status) && ulValid >= layout.MapHeaderBytes)
    {
        ULONG ulBlock = pMap[VENDOR_MAP_LENGTH_OFFSET] | pMap[VENDOR_MAP_LENGTH_OFFSET + 1] << 8;
        if (ulBlock < ulValid)
            ulValid = ulBlock;
    }
    ULONG ulEntry = layout.MapEntryBytes;
    if (layout.MapEntrySizeOffset)
        ulEntry = ulValid >= layout.MapHeaderBytes ? pMap[layout.MapEntrySizeOffset] : 0;
    if (!NT_SUCCESS(status) || ulEntry == 0 || ulValid < layout.MapHeaderBytes + ulEntry)
    {
        ExFreePoolWithTag(pMap, m_ulUnitPoolTag);
        return;
    }
    m_pVendorMap = pMap;
    m_ulVendorMapLength = ulValid;
}

NTSTATUS CUacFeatureUnit::ParseDescriptor(IAudioHal *pDevice)
{
    return ParseNodes(pDevice, m_pLayout->pNodes, m_pLayout->ulNodeCount);
}

NTSTATUS CUacFeatureUnit::ParseNodes(IAudioHal *pDevice, const UacFeatureNode *pNodes, ULONG ulCount)
{
    PAGED_CODE();
    NTSTATUS status = SetIdentity(UAC1_FEATURE_UNIT, 4);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulNextId = pDevice->GetNodeCount();
    if (!IsControlSupported(FU_MUTE))
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT pFdo = pDevice->GetDeviceObject();

    // Created from the output side inward; each step runs while the earlier
    // ones succeeded, except a row tried after a failed one. The result is
    // that of the last step taken.
    NTSTATUS result = STATUS_SUCCESS;
    m_ulSelectorNodeCount = 0;
    for (ULONG i = 0; i < ulCount; ++i)
    {
        ULONG ulSelector = pNodes[i].Selector;
        if (!IsControlSupported(ulSelector))
            continue;
        status = pNodes[i].pfnCreate(this, ulNextId, ulSelector, pFdo, ulSelector == FU_MUTE);
        if (status == STATUS_NO_MEMORY)
            continue; // this control is left out; its id goes to the next one
        result = status;
        if (NT_SUCCESS(status))
        {
            if (m_ulSelectorNodeCount < FEATURE_NODES_MAX)
            {
                m_SelectorNodes[m_ulSelectorNodeCount].Selector = ulSelector;
                m_SelectorNodes[m_ulSelectorNodeCount].NodeId = ulNextId;
                ++m_ulSelectorNodeCount;
            }
            ++ulNextId;
            continue;
        }
        if (i + 1 >= ulCount || !pNodes[i + 1].TriedAfterFailure)
            return status;
    }
    return result;
}

BOOLEAN CUacFeatureUnit::RefreshSelectorNode(ULONG ulSelector, ULONG *pulNodeId)
{
    PAGED_CODE();
    for (ULONG k = 0; k < m_ulSelectorNodeCount; ++k)
    {
        if (m_SelectorNodes[k].Selector != ulSelector)
            continue;
        ULONG ulCount = 0;
        GetNodeCount(&ulCount);
        for (ULONG i = 0; i < ulCount; ++i)
        {
            IUacUnit *pNode = NULL;
            if (!NT_SUCCESS(GetNode(i, &pNode)) || !pNode || pNode->GetId() != m_SelectorNodes[k].NodeId)
                continue;
            pNode->RefreshFromDevice();
            if (pulNodeId)
                *pulNodeId = pNode->GetId();
            return TRUE;
        }
    }
    return FALSE;
}
