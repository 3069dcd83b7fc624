// USB Audio Class 2.0 feature, selector, mixer and extension units and the
// clock source: their CUR, RANGE and MEM requests, the control bit pairs,
// the vendor control map, and the control nodes they create.
#include "control/Uac2Units.h"

#define VENDOR_MAP_LENGTH_OFFSET 16
#define VENDOR_MAP_HEADER 18
#define VENDOR_MAP_ENTRY_SIZE 4
#define CLOCK_RANGE_HEAD_BYTES 14
#define CLOCK_SUBRANGE_BYTES 12
#define SAM_FREQ_VALUE 0x0100
#define CLOCK_VALID_VALUE 0x0200
#define SELECTOR_VALUE 0x0100
#define PAIR_READ 1
#define PAIR_WRITE 2

namespace
{
BOOLEAN IsVendorSelector(ULONG ulSelector)
{
    return (ulSelector & 0x80) != 0;
}

BOOLEAN IsToneSelector(ULONG ulSelector)
{
    return ulSelector >= FU_BASS && ulSelector <= FU_TREBLE;
}

ULONG LevelWidth(ULONG ulSelector)
{
    return IsToneSelector(ulSelector) ? 1 : 2;
}

// A level in 16.16 dB from the device's bytes: 1-byte tone values in
// 0.25 dB, 2-byte values in 1/256 dB.
LONG ScaleLevel(ULONG ulWidth, const UCHAR *pData)
{
    if (ulWidth == 1)
        return (LONG)(signed char)pData[0] * 16384;
    return (LONG)(SHORT)(USHORT)(pData[0] | pData[1] << 8) * 256;
}

ULONG Read32(const UCHAR *p)
{
    return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24;
}

// The bit position of a selector's pair in a 32-bit control bitmap.
ULONG PairPosition(ULONG ulSelector)
{
    return (2 * (ulSelector & 0xFF) - 2) & 31;
}

// The node type a feature-unit selector's control node carries.
BOOLEAN NodeTypeOfSelector(ULONG ulSelector, ULONG *pulType)
{
    switch (ulSelector)
    {
    case FU_MUTE:
        *pulType = UacNodeMute;
        return TRUE;
    case FU_VOLUME:
    case FU2_SOFT_VOLUME:
        *pulType = UacNodeVolume;
        return TRUE;
    case FU_BASS:
        *pulType = UacNodeBass;
        return TRUE;
    case FU_MID:
        *pulType = UacNodeMid;
        return TRUE;
    case FU_TREBLE:
        *pulType = UacNodeTreble;
        return TRUE;
    case FU_AGC:
        *pulType = UacNodeAgc;
        return TRUE;
    case FU_LOUDNESS:
        *pulType = UacNodeLoudness;
        return TRUE;
    default:
        return FALSE;
    }
}

// Sets id, node type and the source ids of a unit with bNrInPins at
// ulPinsOffset and its source ids right after it.
NTSTATUS SetPinSources(CUacEntity *pEntity, ULONG ulNodeType, ULONG ulPinsOffset)
{
    PAGED_CODE();
    const UCHAR *pDescriptor = pEntity->GetDescriptor();
    ULONG ulLength = pEntity->GetDescriptorLength();
    // bNrInPins and every baSourceID must lie inside the descriptor.
    if (!pDescriptor || ulLength < ulPinsOffset + 1 || ulLength < ulPinsOffset + 1 + (ULONG)pDescriptor[ulPinsOffset])
        return STATUS_UNSUCCESSFUL;
    ULONG ulPins = pDescriptor[ulPinsOffset];
    ULONG *pIds = static_cast<ULONG *>(
        ExAllocatePoolWithTag(PagedPool, (ulPins ? ulPins : 1) * sizeof(ULONG), UAC2_UNIT_POOL_TAG));
    if (!pIds)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < ulPins; ++i)
        pIds[i] = pDescriptor[ulPinsOffset + 1 + i];
    NTSTATUS status = pEntity->AsUnit()->SetSourceIds(ulPins, pIds);
    ExFreePoolWithTag(pIds, UAC2_UNIT_POOL_TAG);
    return status;
}
} // namespace

// ---------------------------------------------------------------------------
// CUac2FeatureUnit
// ---------------------------------------------------------------------------
CUac2FeatureUnit::~CUac2FeatureUnit()
{
    if (m_pVendorMap)
        ExFreePoolWithTag(m_pVendorMap, UAC2_UNIT_POOL_TAG);
}

STDMETHODIMP CUac2FeatureUnit::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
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

BOOLEAN CUac2FeatureUnit::IsFeatureUnit() const
{
    return m_pDescriptor && m_pDescriptor[0] >= 5 && m_pDescriptor[1] == UAC2_CS_INTERFACE &&
           m_pDescriptor[2] == UAC2_FEATURE_UNIT;
}

LONG CUac2FeatureUnit::LogicalChannels() const
{
    // bmaControls(0) at 5 and one 4-byte entry per channel, iFeature last;
    // a descriptor too short for any channel has none.
    LONG lChannels = ((LONG)GetDescriptorLength() - 6) / 4 - 1;
    return lChannels > 0 ? lChannels : 0;
}

ULONG CUac2FeatureUnit::PairBits(ULONG ulSelector, ULONG ulChannel) const
{
    if ((ulSelector & 0x7F) == 0 || ulSelector > 0xFF)
        return 0;
    ULONG ulPosition = PairPosition(ulSelector);
    if (IsVendorSelector(ulSelector))
    {
        if (!m_pVendorMap || ulChannel >= m_ulVendorEntries)
            return 0;
        return (Read32(m_pVendorMap + VENDOR_MAP_HEADER + ulChannel * VENDOR_MAP_ENTRY_SIZE) >> ulPosition) & 3;
    }
    ULONG ulOffset = 5 + ulChannel * 4;
    // Only entries that lie wholly inside the descriptor are read.
    if (ulChannel > 62 || ulOffset + 4 > GetDescriptorLength())
        return 0;
    return (Read32(m_pDescriptor + ulOffset) >> ulPosition) & 3;
}

BOOLEAN CUac2FeatureUnit::IsControlSupported(ULONG ulSelector) const
{
    ULONG ulEntries = IsVendorSelector(ulSelector) ? m_ulVendorEntries : (ULONG)LogicalChannels() + 1;
    for (ULONG k = 0; k < ulEntries; ++k)
        if (PairBits(ulSelector, k))
            return TRUE;
    return FALSE;
}

STDMETHODIMP CUac2FeatureUnit::GetChannelCount(ULONG ulSelector, ULONG *pulCount)
{
    if (!pulCount || !IsFeatureUnit())
        return STATUS_INVALID_PARAMETER;
    LONG lLast;
    if (IsVendorSelector(ulSelector))
    {
        if (!m_pVendorMap)
            return STATUS_INVALID_PARAMETER;
        lLast = (LONG)m_ulVendorEntries - 1;
    }
    else
    {
        lLast = LogicalChannels();
    }
    ULONG ulCount = 0;
    for (LONG k = 1; k <= lLast; ++k)
        if (PairBits(ulSelector, (ULONG)k))
            ++ulCount;
    if (!ulCount && PairBits(ulSelector, 0))
        ulCount = 1;
    *pulCount = ulCount;
    return ulCount ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUac2FeatureUnit::AddressChannel(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, USHORT *pusValue)
{
    ULONG ulCount = 0;
    NTSTATUS status = GetChannelCount(ulSelector, &ulCount);
    if (!NT_SUCCESS(status))
        return status;
    if (ulChannelIndex >= ulCount)
        return STATUS_INVALID_PARAMETER;
    ULONG ulChannel = ulChannelIndex + (ulCount > 1 ? 1 : 0);
    // A GET needs the readable bit, a SET the programmable one.
    ULONG ulBit = bSet ? PAIR_WRITE : PAIR_READ;
    if (!(PairBits(ulSelector, ulChannel) & ulBit))
    {
        // A single standard control that is not on the master: channel 1.
        if (!IsVendorSelector(ulSelector) && ulCount == 1 && (PairBits(ulSelector, ulChannel + 1) & ulBit))
            ++ulChannel;
        else
            return STATUS_INVALID_PARAMETER;
    }
    *pusValue = (USHORT)(((ulSelector & 0xFF) << 8) | (ulChannel & 0xFF));
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2FeatureUnit::GetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR *pucValue)
{
    PAGED_CODE();
    if (!pucValue)
        return STATUS_INVALID_PARAMETER;
    USHORT usValue = 0;
    NTSTATUS status = AddressChannel(ulSelector, ulChannelIndex, FALSE, &usValue);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR ucData = 0;
    status = SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_CUR, usValue, &ucData, 1);
    if (NT_SUCCESS(status))
        *pucValue = ucData;
    return status;
}

STDMETHODIMP CUac2FeatureUnit::SetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue)
{
    PAGED_CODE();
    USHORT usValue = 0;
    NTSTATUS status = AddressChannel(ulSelector, ulChannelIndex, TRUE, &usValue);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR ucData = ucValue;
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC2_CUR, usValue, &ucData, 1);
}

STDMETHODIMP CUac2FeatureUnit::GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue)
{
    PAGED_CODE();
    if (!plValue)
        return STATUS_INVALID_PARAMETER;
    USHORT usValue = 0;
    NTSTATUS status = AddressChannel(ulSelector, ulChannelIndex, FALSE, &usValue);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR aucData[2] = {0, 0};
    ULONG ulWidth = LevelWidth(ulSelector);
    status = SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_CUR, usValue, aucData, ulWidth);
    if (NT_SUCCESS(status))
        *plValue = ScaleLevel(ulWidth, aucData);
    return status;
}

STDMETHODIMP CUac2FeatureUnit::SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue)
{
    PAGED_CODE();
    USHORT usValue = 0;
    NTSTATUS status = AddressChannel(ulSelector, ulChannelIndex, TRUE, &usValue);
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
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC2_CUR, usValue, aucData, LevelWidth(ulSelector));
}

STDMETHODIMP CUac2FeatureUnit::GetLevelRange(ULONG ulSelector, LONG *plMaximum, LONG *plMinimum, LONG *plStep)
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
        if (PairBits(ulSelector, k))
        {
            ulChannel = k;
            break;
        }
    // wNumSubRanges, then MIN, MAX and RES of the first subrange.
    ULONG ulWidth = LevelWidth(ulSelector);
    ULONG ulLength = 2 + 3 * ulWidth;
    UCHAR aucData[8] = {0};
    ULONG ulReceived = 0;
    USHORT usValue = (USHORT)(((ulSelector & 0xFF) << 8) | (ulChannel & 0xFF));
    status = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_RANGE, usValue, aucData, ulLength, &ulReceived);
    if (!NT_SUCCESS(status))
        return status;
    // A block without a whole subrange, or one that announces none, is no
    // range; with several, the first one is taken.
    ULONG ulSubranges = aucData[0] | aucData[1] << 8;
    if (ulReceived < ulLength || ulSubranges == 0)
        return STATUS_UNSUCCESSFUL;
    *plMinimum = ScaleLevel(ulWidth, aucData + 2);
    *plMaximum = ScaleLevel(ulWidth, aucData + 2 + ulWidth);
    *plStep = ScaleLevel(ulWidth, aucData + 2 + 2 * ulWidth);
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2FeatureUnit::OnControlChanged(ULONG ulSelector, ULONG, ULONG *pulNodeId)
{
    PAGED_CODE();
    ULONG ulType = 0;
    if (!IsControlSupported(ulSelector) || !NodeTypeOfSelector(ulSelector, &ulType))
        return STATUS_UNSUCCESSFUL;
    ULONG ulCount = 0;
    GetNodeCount(&ulCount);
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (!NT_SUCCESS(GetNode(i, &pNode)) || pNode->GetNodeType() != ulType)
            continue;
        pNode->RefreshFromDevice();
        if (pulNodeId)
            *pulNodeId = pNode->GetId();
        break;
    }
    return STATUS_SUCCESS;
}

void CUac2FeatureUnit::ReadVendorControlMap()
{
    PAGED_CODE();
    // The requests go to the unit the descriptor names, before the parse
    // takes its id.
    if (!IsFeatureUnit())
        return;
    m_ulId = m_pDescriptor[3];
    UCHAR aucLength[2] = {0, 0};
    if (!NT_SUCCESS(SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_MEM, 0x0010, aucLength, 2)))
        return;
    ULONG ulLength = aucLength[0] | aucLength[1] << 8;
    if (ulLength < VENDOR_MAP_HEADER + VENDOR_MAP_ENTRY_SIZE)
        return;
    // Entries beyond the descriptor's channels are never asked for.
    ulLength = VendorMapRequestBytes(ulLength, VENDOR_MAP_HEADER, VENDOR_MAP_ENTRY_SIZE, LogicalChannels());
    UCHAR *pMap = static_cast<UCHAR *>(ExAllocatePoolZero(NonPagedPool, ulLength, UAC2_UNIT_POOL_TAG));
    if (!pMap)
        return;
    ULONG ulReceived = 0;
    NTSTATUS status = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_MEM, 0x0000, pMap, ulLength, &ulReceived);
    // Only what arrived and what the block says it holds is used; the map
    // must hold the header and the master's entry at least.
    ULONG ulValid = ulReceived;
    if (NT_SUCCESS(status) && ulValid >= VENDOR_MAP_HEADER)
    {
        ULONG ulBlock = pMap[VENDOR_MAP_LENGTH_OFFSET] | pMap[VENDOR_MAP_LENGTH_OFFSET + 1] << 8;
        if (ulBlock < ulValid)
            ulValid = ulBlock;
    }
    if (!NT_SUCCESS(status) || ulValid < VENDOR_MAP_HEADER + VENDOR_MAP_ENTRY_SIZE)
    {
        ExFreePoolWithTag(pMap, UAC2_UNIT_POOL_TAG);
        return;
    }
    m_pVendorMap = pMap;
    m_ulVendorEntries = (ulValid - VENDOR_MAP_HEADER) / VENDOR_MAP_ENTRY_SIZE;
}

template <class T>
NTSTATUS CUac2FeatureUnit::CreateNode(ULONG ulId, ULONG ulSelector, PDEVICE_OBJECT pFdo, BOOLEAN bRequired)
{
    T *pNode = new (NonPagedPool, UAC2_UNIT_POOL_TAG) T(NULL, ulId);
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

NTSTATUS CUac2FeatureUnit::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    // bUnitID and bSourceID must be inside the descriptor.
    if (!IsFeatureUnit())
        return STATUS_UNSUCCESSFUL;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = UAC2_FEATURE_UNIT;
    ULONG ulSource = m_pDescriptor[4];
    NTSTATUS status = SetSourceIds(1, &ulSource);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulNextId = pDevice->GetNodeCount();
    if (!IsControlSupported(FU_MUTE))
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT pFdo = pDevice->GetDeviceObject();

    // Created from the output side inward; each step runs while the earlier
    // ones succeeded. The software volume has no node class in this driver:
    // a unit that offers it goes on without that node.
    static const ULONG aulSelectors[] = {FU_MUTE, FU_VOLUME,   FU_BASS,           FU_MID,           FU_TREBLE,
                                         FU_AGC,  FU_LOUDNESS, FU_INPUT_GAIN_PAD, FU2_VENDOR_SWITCH};
    for (ULONG i = 0; i < ARRAYSIZE(aulSelectors); ++i)
    {
        ULONG ulSelector = aulSelectors[i];
        if (!IsControlSupported(ulSelector))
            continue;
        BOOLEAN bRequired = ulSelector == FU_MUTE;
        switch (ulSelector)
        {
        case FU_MUTE:
            status = CreateNode<CMuteControl>(ulNextId, ulSelector, pFdo, bRequired);
            break;
        case FU_VOLUME:
            status = CreateNode<CVolumeControl>(ulNextId, ulSelector, pFdo, bRequired);
            break;
        case FU_BASS:
            status = CreateNode<CBassControl>(ulNextId, ulSelector, pFdo, bRequired);
            break;
        case FU_MID:
            status = CreateNode<CMidControl>(ulNextId, ulSelector, pFdo, bRequired);
            break;
        case FU_TREBLE:
            status = CreateNode<CTrebleControl>(ulNextId, ulSelector, pFdo, bRequired);
            break;
        case FU_AGC:
            status = CreateNode<CAgcControl>(ulNextId, ulSelector, pFdo, bRequired);
            break;
        case FU_LOUDNESS:
            status = CreateNode<CLoudnessControl>(ulNextId, ulSelector, pFdo, bRequired);
            break;
        case FU_INPUT_GAIN_PAD:
            status = CreateNode<CInputGainPadControl>(ulNextId, ulSelector, pFdo, bRequired);
            break;
        default:
            status = CreateNode<CVendorSwitchControl>(ulNextId, ulSelector, pFdo, bRequired);
            break;
        }
        if (status == STATUS_NO_MEMORY)
        {
            status = STATUS_SUCCESS;
            continue; // this control is left out; its id goes to the next one
        }
        if (!NT_SUCCESS(status))
            return status;
        ++ulNextId;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CUac2ClockSource
// ---------------------------------------------------------------------------
STDMETHODIMP CUac2ClockSource::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacEntity::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (!IsEqualGUID(Interface, IID_IClockSource))
        return STATUS_INVALID_PARAMETER;
    *ppObject = static_cast<IClockSource *>(this);
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2ClockSource::GetRateCount(LONG *plCount)
{
    PAGED_CODE();
    if (!plCount)
        return STATUS_INVALID_PARAMETER;
    UCHAR aucHead[CLOCK_RANGE_HEAD_BYTES] = {0};
    ULONG ulReceived = 0;
    NTSTATUS status = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_RANGE, SAM_FREQ_VALUE, aucHead,
                                  sizeof(aucHead), &ulReceived);
    if (!NT_SUCCESS(status))
        return status;
    if (ulReceived < 2)
        return STATUS_UNSUCCESSFUL;
    *plCount = (LONG)(aucHead[0] | aucHead[1] << 8);
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2ClockSource::GetRates(LONG *plCount, ULONG *pulRates)
{
    PAGED_CODE();
    if (!plCount || !pulRates || *plCount < 0)
        return STATUS_INVALID_PARAMETER;
    LONG lSubranges = 0;
    NTSTATUS status = GetRateCount(&lSubranges);
    if (!NT_SUCCESS(status))
        return status;
    if (*plCount > lSubranges)
        *plCount = lSubranges;
    // No more subranges than one reply can carry are asked for.
    LONG lMost = (LONG)EntriesInOneTransfer(2, CLOCK_SUBRANGE_BYTES);
    if (*plCount > lMost)
        *plCount = lMost;
    ULONG ulCount = (ULONG)*plCount;
    ULONG ulBytes = ulCount * CLOCK_SUBRANGE_BYTES + 2;
    UCHAR *pBlock = static_cast<UCHAR *>(ExAllocatePoolZero(NonPagedPool, ulBytes, UAC2_UNIT_POOL_TAG));
    if (!pBlock)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG ulReceived = 0;
    status = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_RANGE, SAM_FREQ_VALUE, pBlock, ulBytes, &ulReceived);
    if (NT_SUCCESS(status))
    {
        // Only subranges that arrived whole, and that the block itself
        // announces, are read.
        ULONG ulWhole = ulReceived >= 2 ? (ulReceived - 2) / CLOCK_SUBRANGE_BYTES : 0;
        ULONG ulAnnounced = ulReceived >= 2 ? (ULONG)(pBlock[0] | pBlock[1] << 8) : 0;
        if (ulWhole < ulCount)
            ulCount = ulWhole;
        if (ulAnnounced < ulCount)
            ulCount = ulAnnounced;
        if (ulCount == 0 && *plCount > 0)
            status = STATUS_UNSUCCESSFUL;
        *plCount = (LONG)ulCount;
        for (ULONG i = 0; i < ulCount; ++i)
        {
            const UCHAR *pSub = pBlock + 2 + i * CLOCK_SUBRANGE_BYTES;
            ULONG ulMin = Read32(pSub), ulMax = Read32(pSub + 4), ulRes = Read32(pSub + 8);
            if (ulMin == ulMax && ulRes == 0)
                pulRates[i] = ulMax;
            else
                status = STATUS_INVALID_PARAMETER; // only discrete rates are served
        }
    }
    ExFreePoolWithTag(pBlock, UAC2_UNIT_POOL_TAG);
    return status;
}

STDMETHODIMP CUac2ClockSource::SetSampleRate(ULONG ulRate)
{
    PAGED_CODE();
    UCHAR aucRate[4] = {(UCHAR)ulRate, (UCHAR)(ulRate >> 8), (UCHAR)(ulRate >> 16), (UCHAR)(ulRate >> 24)};
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC2_CUR, SAM_FREQ_VALUE, aucRate, 4);
}

STDMETHODIMP CUac2ClockSource::GetSampleRate(ULONG *pulRate)
{
    PAGED_CODE();
    if (!pulRate)
        return STATUS_INVALID_PARAMETER;
    UCHAR aucRate[4] = {0, 0, 0, 0};
    NTSTATUS status = SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_CUR, SAM_FREQ_VALUE, aucRate, 4);
    if (NT_SUCCESS(status))
        *pulRate = Read32(aucRate);
    return status;
}

STDMETHODIMP CUac2ClockSource::IsClockValid(BOOLEAN *pbValid)
{
    PAGED_CODE();
    if (!pbValid)
        return STATUS_INVALID_PARAMETER;
    UCHAR ucValid = 0;
    NTSTATUS status = SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_CUR, CLOCK_VALID_VALUE, &ucValid, 1);
    if (NT_SUCCESS(status))
        *pbValid = ucValid;
    return status;
}

NTSTATUS CUac2ClockSource::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    if (GetDescriptorLength() < 4)
        return STATUS_UNSUCCESSFUL;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = UAC2_CLOCK_SOURCE;
    NTSTATUS status = SetSourceIds(0, NULL);
    if (!NT_SUCCESS(status))
        return status;
    CClockControl *pNode = new (NonPagedPool, UAC2_UNIT_POOL_TAG) CClockControl(NULL, pDevice->GetNodeCount());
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

// ---------------------------------------------------------------------------
// CUac2SelectorUnit
// ---------------------------------------------------------------------------
STDMETHODIMP CUac2SelectorUnit::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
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

BOOLEAN CUac2SelectorUnit::IsSelectorUnit() const
{
    return m_pDescriptor && m_pDescriptor[0] >= 5 && m_pDescriptor[1] == UAC2_CS_INTERFACE &&
           m_pDescriptor[2] == UAC2_SELECTOR_UNIT;
}

STDMETHODIMP CUac2SelectorUnit::GetPosition(ULONG *pulPosition)
{
    PAGED_CODE();
    if (!pulPosition || !IsSelectorUnit())
        return STATUS_INVALID_PARAMETER;
    UCHAR ucPosition = 0;
    NTSTATUS status = SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_CUR, SELECTOR_VALUE, &ucPosition, 1);
    if (NT_SUCCESS(status))
        *pulPosition = ucPosition;
    return status;
}

STDMETHODIMP CUac2SelectorUnit::SetPosition(ULONG ulPosition)
{
    PAGED_CODE();
    if (!IsSelectorUnit() || ulPosition == 0 || ulPosition > m_pDescriptor[4])
        return STATUS_INVALID_PARAMETER;
    UCHAR ucPosition = (UCHAR)ulPosition;
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC2_CUR, SELECTOR_VALUE, &ucPosition, 1);
}

STDMETHODIMP CUac2SelectorUnit::GetInputCount(ULONG *pulCount)
{
    if (!pulCount || !IsSelectorUnit())
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_pDescriptor[4];
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2SelectorUnit::AddListener(IProcessorBinding *)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CUac2SelectorUnit::OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId)
{
    PAGED_CODE();
    // The node takes the device's new position before its id is reported,
    // so that whoever hears of the change reads the new position.
    NTSTATUS status = CUacEntity::OnControlChanged(ulSelector, ulChannel, pulNodeId);
    IUacUnit *pNode = NULL;
    if (NT_SUCCESS(status) && NT_SUCCESS(GetNode(0, &pNode)) && pNode)
        pNode->RefreshFromDevice();
    return status;
}

NTSTATUS CUac2SelectorUnit::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    NTSTATUS status = SetPinSources(this, UAC2_SELECTOR_UNIT, 4);
    if (!NT_SUCCESS(status))
        return status;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = UAC2_SELECTOR_UNIT;
    CSelectorControl *pNode = new (NonPagedPool, UAC2_UNIT_POOL_TAG) CSelectorControl(NULL, pDevice->GetNodeCount());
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

// ---------------------------------------------------------------------------
// CUac2GenericUnit: mixer and extension units become a sum node.
// ---------------------------------------------------------------------------
NTSTATUS CUac2GenericUnit::ParseSumUnit(IAudioHal *pDevice, ULONG ulNodeType, ULONG ulPinsOffset)
{
    PAGED_CODE();
    NTSTATUS status = SetPinSources(this, ulNodeType, ulPinsOffset);
    if (!NT_SUCCESS(status))
        return status;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = ulNodeType;
    CMixerControl *pNode = new (NonPagedPool, UAC2_UNIT_POOL_TAG) CMixerControl(NULL, pDevice->GetNodeCount());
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

NTSTATUS CUac2GenericUnit::ParseMixer(IAudioHal *pDevice)
{
    return ParseSumUnit(pDevice, UAC2_MIXER_UNIT, 4);
}

NTSTATUS CUac2GenericUnit::ParseExtension(IAudioHal *pDevice)
{
    return ParseSumUnit(pDevice, UAC2_EXTENSION_UNIT, 6);
}
