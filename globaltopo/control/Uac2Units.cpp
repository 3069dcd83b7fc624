// USB Audio Class 2.0 feature units (the bit pairs of bmaControls and of the
// vendor control map, RANGE blocks, device-side changes), the clock source
// with its rate list, the selector's device-side changes, and the mixer and
// extension units.
#include "control/Uac2Units.h"

#define CLOCK_RANGE_HEAD_BYTES 14
#define CLOCK_SUBRANGE_BYTES 12
#define SAM_FREQ_VALUE 0x0100
#define CLOCK_VALID_VALUE 0x0200
#define CLOCK_SOURCE_ATTRIBUTES_OFFSET 4 // bmAttributes of the clock-source descriptor
#define CLOCK_SOURCE_CONTROLS_OFFSET 5   // bmControls of the clock-source descriptor
#define CLOCK_TYPE_MASK 0x03             // bmAttributes bits 0-1: the clock type
#define CLOCK_TYPE_INTERNAL_FIXED 0x01

namespace
{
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

} // namespace

// ---------------------------------------------------------------------------
// CUac2FeatureUnit
// ---------------------------------------------------------------------------
LONG CUac2FeatureUnit::LogicalChannels() const
{
    // bmaControls(0) at 5 and one 4-byte entry per channel, iFeature last;
    // a descriptor too short for any channel has none.
    LONG lChannels = ((LONG)GetDescriptorLength() - 6) / 4 - 1;
    return lChannels > 0 ? lChannels : 0;
}

ULONG CUac2FeatureUnit::ControlBits(ULONG ulSelector, ULONG ulChannel) const
{
    if ((ulSelector & 0x7F) == 0 || ulSelector > 0xFF)
        return 0;
    ULONG ulPosition = PairPosition(ulSelector);
    if (IsVendorSelector(ulSelector))
    {
        if (ulChannel >= VendorEntries())
            return 0;
        return (Read32(m_pVendorMap + m_pLayout->MapHeaderBytes + ulChannel * m_pLayout->MapEntryBytes) >> ulPosition) &
               3;
    }
    ULONG ulOffset = 5 + ulChannel * 4;
    // Only entries that lie wholly inside the descriptor are read.
    if (ulChannel > 62 || !HasField(ulOffset, 4))
        return 0;
    return (Read32(m_pDescriptor + ulOffset) >> ulPosition) & 3;
}

NTSTATUS CUac2FeatureUnit::ReadLevelRange(ULONG ulSelector, USHORT usValue, LONG *plMaximum, LONG *plMinimum,
                                          LONG *plStep)
{
    PAGED_CODE();
    // wNumSubRanges, then MIN, MAX and RES of the first subrange.
    ULONG ulWidth = LevelWidth(ulSelector);
    UCHAR aucData[8] = {0};
    NTSTATUS status = SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_RANGE, usValue, aucData, 2 + 3 * ulWidth);
    if (!NT_SUCCESS(status))
        return status;
    // A block that announces no subrange is no range; with several, the
    // first one is taken.
    if ((aucData[0] | aucData[1] << 8) == 0)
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
    // The node of the selector that changed; the first node of its type only
    // when the parse left that selector's node out.
    if (!RefreshSelectorNode(ulSelector, pulNodeId))
        RefreshNodes(ulType, TRUE, pulNodeId);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CUac2ClockSource
// ---------------------------------------------------------------------------
BOOLEAN Uac2ClockDeclaresFrequency(const UCHAR *pDescriptor)
{
    return pDescriptor && pDescriptor[0] > CLOCK_SOURCE_CONTROLS_OFFSET &&
           (pDescriptor[CLOCK_SOURCE_CONTROLS_OFFSET] & 3) != 0;
}

STDMETHODIMP CUac2ClockSource::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(QueryEntityOr(Interface, ppObject, IID_IClockSource, static_cast<IClockSource *>(this))))
        return STATUS_SUCCESS;
    return AnswerInterface(Interface, IID_IFixedRateClock, static_cast<IFixedRateClock *>(this), ppObject);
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
    UCHAR *pBlock = static_cast<UCHAR *>(ExAllocatePoolZero(NonPagedPool, ulBytes, m_ulUnitPoolTag));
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
    ExFreePoolWithTag(pBlock, m_ulUnitPoolTag);
    return status;
}

BOOLEAN CUac2ClockSource::IsFrequencyProgrammable() const
{
    // bmControls: bits 0-1 the frequency control, 0b11 when the host may set it.
    return m_pDescriptor && m_pDescriptor[0] > CLOCK_SOURCE_CONTROLS_OFFSET &&
           (m_pDescriptor[CLOCK_SOURCE_CONTROLS_OFFSET] & 3) == 3;
}

STDMETHODIMP CUac2ClockSource::SetSampleRate(ULONG ulRate)
{
    PAGED_CODE();
    if (!IsFrequencyProgrammable())
    {
        // A clock the host cannot set (an internal fixed clock, one that
        // follows an outside source) gets no SET_CUR, which the device may
        // stall: it serves a rate exactly when it runs at it.
        ULONG ulCurrent = 0;
        NTSTATUS status = GetSampleRate(&ulCurrent);
        if (!NT_SUCCESS(status))
            return status;
        return ulCurrent == ulRate ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    UCHAR aucRate[4] = {(UCHAR)ulRate, (UCHAR)(ulRate >> 8), (UCHAR)(ulRate >> 16), (UCHAR)(ulRate >> 24)};
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC2_CUR, SAM_FREQ_VALUE, aucRate, 4);
}

STDMETHODIMP CUac2ClockSource::GetFixedRate(ULONG *pulRate)
{
    PAGED_CODE();
    if (!pulRate)
        return STATUS_INVALID_PARAMETER;
    // An external clock may follow its input, an internal variable or
    // programmable one the host or the device may move: their rates are
    // their range. Only an internal fixed clock the host cannot set runs at
    // one rate, the one it reports.
    if (!m_pDescriptor || m_pDescriptor[0] <= CLOCK_SOURCE_ATTRIBUTES_OFFSET ||
        (m_pDescriptor[CLOCK_SOURCE_ATTRIBUTES_OFFSET] & CLOCK_TYPE_MASK) != CLOCK_TYPE_INTERNAL_FIXED ||
        IsFrequencyProgrammable())
        return STATUS_NOT_SUPPORTED;
    return GetSampleRate(pulRate);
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
    NTSTATUS status = SetIdentity(UAC2_CLOCK_SOURCE, 0);
    if (!NT_SUCCESS(status))
        return status;
    return AddNewNode(new (NonPagedPool, m_ulUnitPoolTag) CClockControl(NULL, pDevice->GetNodeCount()), AsUnit());
}

// ---------------------------------------------------------------------------
// CUac2SelectorUnit
// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// CUac2GenericUnit: mixer and extension units become a sum node.
// ---------------------------------------------------------------------------
NTSTATUS CUac2GenericUnit::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    if (m_pDescriptor[2] == UAC2_EXTENSION_UNIT)
        return ParseSumUnit(pDevice, UAC2_EXTENSION_UNIT, 6);
    return ParseSumUnit(pDevice, UAC2_MIXER_UNIT, 4);
}
