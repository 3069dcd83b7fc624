// Family 4112: the chip's level curves (main, triple gain, table) and the
// feature units that report and accept levels on them.
#include "control/Family4112Units.h"

const SHORT LEVEL_MAP_4112[LEVEL_MAP_4112_ROWS][2] = {
    {0, 0},         {-62, -256},    {-128, -512},    {-192, -768},   {-263, -1024},  {-331, -1280},  {-402, -1536},
    {-477, -1792},  {-556, -2048},  {-638, -2304},   {-717, -2560},  {-804, -2816},  {-894, -3072},  {-989, -3328},
    {-1088, -3584}, {-1188, -3840}, {-1298, -4096},  {-1411, -4352}, {-1529, -4608}, {-1657, -4864}, {-1785, -5120},
    {-1920, -5376}, {-2082, -5632}, {-2240, -5888},  {-2420, -6144}, {-2612, -6400}, {-2816, -6656}, {-3072, -6912},
    {-3303, -7168}, {-3584, -7424}, {-3917, -7680},  {-4301, -7936}, {-4788, -8192}, {-5402, -8448}, {-6221, -8704},
    {-7578, -8960}, {-8500, -9216}, {-32768, -9472},
};

// ---------------------------------------------------------------------------
// Curves
// ---------------------------------------------------------------------------
namespace
{
// A 64-bit result brought back into the 32-bit level range.
LONG SaturateLevel(LONGLONG llValue)
{
    if (llValue > 0x7FFFFFFF)
        return 0x7FFFFFFF;
    if (llValue < -0x7FFFFFFF)
        return -0x7FFFFFFF; // never the minus-infinity value by accident
    return (LONG)llValue;
}

// value x up / down above zero, x up / downBelow below (toward zero).
LONG Scale(LONG lValue, LONG lAbove, LONG lAboveDivisor, LONG lBelow, LONG lBelowDivisor)
{
    if (lValue >= 0)
        return SaturateLevel((LONGLONG)lValue * lAbove / lAboveDivisor);
    return SaturateLevel((LONGLONG)lValue * lBelow / lBelowDivisor);
}
} // namespace

LONG Main4112ToLevel(LONG lLevel)
{
    return Scale(lLevel, 3, 1, 3, 8);
}

LONG Main4112ToDevice(LONG lLevel)
{
    return Scale(lLevel, 1, 3, 8, 3);
}

LONG TripleGain4112ToLevel(LONG lLevel)
{
    return Scale(lLevel, 3, 1, 3, 2);
}

LONG TripleGain4112ToDevice(LONG lLevel)
{
    return Scale(lLevel, 1, 3, 2, 3);
}

LONG Table4112ToReported(LONG lDevice)
{
    for (ULONG i = 1; i < LEVEL_MAP_4112_ROWS; ++i)
        if (lDevice > LEVEL_MAP_4112[i][1])
            return LEVEL_MAP_4112[i - 1][0];
    return lDevice;
}

LONG Table4112ToDevice(LONG lReported)
{
    // The request compares as the 16-bit value it is sent as.
    LONG lValue = (SHORT)(USHORT)(lReported & 0xFFFF);
    for (ULONG i = 0; i < LEVEL_MAP_4112_ROWS; ++i)
        if (lValue >= LEVEL_MAP_4112[i][0])
            return LEVEL_MAP_4112[i][1];
    return LEVEL_MAP_4112[LEVEL_MAP_4112_ROWS - 1][1];
}

// ---------------------------------------------------------------------------
// Main and triple-gain units
// ---------------------------------------------------------------------------
NTSTATUS Check4112FeatureUnit(const CUacEntity *pEntity, ULONG ulControlSize)
{
    if (ulControlSize < 1 || ulControlSize > 2 || pEntity->GetDescriptorLength() < 7 + ulControlSize)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS C4112MainFeatureUnit::ParseDescriptor(IAudioHal *pDevice)
{
    NTSTATUS status = Check4112FeatureUnit(this, ControlSize());
    if (!NT_SUCCESS(status))
        return status;
    return CUac1FeatureUnit::ParseDescriptor(pDevice);
}

STDMETHODIMP C4112MainFeatureUnit::GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue)
{
    PAGED_CODE();
    LONG lValue = 0;
    NTSTATUS status = CUac1FeatureUnit::GetLevel(ulSelector, ulChannelIndex, plValue ? &lValue : NULL);
    if (NT_SUCCESS(status))
        *plValue = lValue == LEVEL_MINUS_INFINITY ? lValue : Main4112ToLevel(lValue);
    return status;
}

STDMETHODIMP C4112MainFeatureUnit::SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue)
{
    PAGED_CODE();
    return CUac1FeatureUnit::SetLevel(ulSelector, ulChannelIndex,
                                      lValue == LEVEL_MINUS_INFINITY ? lValue : Main4112ToDevice(lValue));
}

NTSTATUS C4112MainFeatureUnit::RangeValue(ULONG ulSelector, USHORT *pusValue)
{
    ULONG ulCount = 0;
    NTSTATUS status = GetLevelChannelCount(ulSelector, &ulCount);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulChannel = 0;
    for (ULONG c = 1; c <= ulCount && !ulChannel; ++c)
        if (ControlBits(ulSelector, c))
            ulChannel = c;
    *pusValue = (USHORT)(((ulSelector & 0xFF) << 8) | (ulChannel & 0xFF));
    return STATUS_SUCCESS;
}

NTSTATUS C4112MainFeatureUnit::ReadRawRange(ULONG ulSelector, USHORT usValue, LONG *plMaximum, LONG *plMinimum)
{
    LONG lMaximum = 0, lMinimum = 0, lStep = 0;
    NTSTATUS status = ReadRangeRequests(FunctionFor(ulSelector), usValue, 2, &lMaximum, &lMinimum, &lStep);
    if (NT_SUCCESS(status))
    {
        *plMaximum = lMaximum / 256; // the device's 16-bit values (exact)
        *plMinimum = lMinimum / 256;
    }
    return status;
}

namespace
{
BOOLEAN IsFeatureUnitWithOutputs(const UCHAR *pDescriptor, LONG *plMaximum, LONG *plMinimum, LONG *plStep)
{
    return pDescriptor && pDescriptor[1] == USB_CS_INTERFACE && pDescriptor[2] == UAC1_FEATURE_UNIT && plMaximum &&
           plMinimum && plStep;
}
} // namespace

STDMETHODIMP C4112MainFeatureUnit::GetLevelRange(ULONG ulSelector, LONG *plMaximum, LONG *plMinimum, LONG *plStep)
{
    PAGED_CODE();
    if (!IsFeatureUnitWithOutputs(m_pDescriptor, plMaximum, plMinimum, plStep))
        return STATUS_INVALID_PARAMETER;
    USHORT usValue = 0;
    NTSTATUS status = RangeValue(ulSelector, &usValue);
    if (!NT_SUCCESS(status))
        return status;
    if (IsToneSelector(ulSelector))
    {
        // Tone ranges as the device gives them, in quarter decibels.
        return ReadRangeRequests(FunctionFor(ulSelector), usValue, 1, plMaximum, plMinimum, plStep);
    }
    LONG lMaximum = 0, lMinimum = 0;
    status = ReadRawRange(ulSelector, usValue, &lMaximum, &lMinimum);
    if (!NT_SUCCESS(status))
        return status;
    // The maximum keeps whole decibels only.
    lMaximum = (SHORT)(USHORT)(lMaximum & 0xFF00);
    *plMaximum = Main4112ToLevel(lMaximum) * 256;
    *plMinimum = Main4112ToLevel(lMinimum) * 256;
    *plStep = 0x18000;
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112TripleGainFeatureUnit::GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue)
{
    PAGED_CODE();
    LONG lValue = 0;
    NTSTATUS status = CUac1FeatureUnit::GetLevel(ulSelector, ulChannelIndex, plValue ? &lValue : NULL);
    if (NT_SUCCESS(status))
        *plValue = lValue == LEVEL_MINUS_INFINITY ? lValue : TripleGain4112ToLevel(lValue);
    return status;
}

STDMETHODIMP C4112TripleGainFeatureUnit::SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue)
{
    PAGED_CODE();
    return CUac1FeatureUnit::SetLevel(ulSelector, ulChannelIndex,
                                      lValue == LEVEL_MINUS_INFINITY ? lValue : TripleGain4112ToDevice(lValue));
}

STDMETHODIMP C4112TripleGainFeatureUnit::GetLevelRange(ULONG ulSelector, LONG *plMaximum, LONG *plMinimum, LONG *plStep)
{
    PAGED_CODE();
    if (!IsFeatureUnitWithOutputs(m_pDescriptor, plMaximum, plMinimum, plStep))
        return STATUS_INVALID_PARAMETER;
    USHORT usValue = 0;
    NTSTATUS status = RangeValue(ulSelector, &usValue);
    LONG lMaximum = 0, lMinimum = 0;
    if (NT_SUCCESS(status))
        status = ReadRawRange(ulSelector, usValue, &lMaximum, &lMinimum);
    if (!NT_SUCCESS(status))
        return status;
    // The maximum keeps sixteenths of a decibel.
    lMaximum = (SHORT)(USHORT)(lMaximum & 0xFFF0);
    *plMaximum = TripleGain4112ToLevel(lMaximum) * 256;
    *plMinimum = TripleGain4112ToLevel(lMinimum) * 256;
    *plStep = 0x18000;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The table unit (13)
// ---------------------------------------------------------------------------
namespace
{
ULONG Exchange5To8(ULONG ulChannel)
{
    static const UCHAR aucExchanged[9] = {0, 1, 2, 3, 4, 7, 8, 5, 6};
    return ulChannel < 9 ? aucExchanged[ulChannel] : ulChannel;
}
} // namespace

NTSTATUS C4112MuteLedFeatureUnit::TransferTableLevel(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, UCHAR *pData,
                                                     ULONG ulBytes)
{
    PAGED_CODE();
    ULONG ulCount = 0;
    NTSTATUS status = GetLevelChannelCount(ulSelector, &ulCount);
    if (!NT_SUCCESS(status))
        return status;
    if (ulChannelIndex >= ulCount)
        return STATUS_INVALID_PARAMETER;
    ULONG ulChannel = ulCount > 1 ? ulChannelIndex + 1 : 0;
    if (!ControlBits(ulSelector, ulChannel))
        return STATUS_INVALID_PARAMETER;
    ulChannel = Exchange5To8(ulChannel);
    USHORT usValue = (USHORT)(((ulSelector & 0xFF) << 8) | (ulChannel & 0xFF));
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, !bSet, bSet ? UAC1_SET_CUR : UAC1_GET_CUR, usValue, pData, ulBytes);
}

STDMETHODIMP C4112MuteLedFeatureUnit::GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue)
{
    PAGED_CODE();
    if (!plValue)
        return STATUS_INVALID_PARAMETER;
    UCHAR aucData[2] = {0, 0};
    ULONG ulBytes = LevelWidth(ulSelector);
    NTSTATUS status = TransferTableLevel(ulSelector, ulChannelIndex, FALSE, aucData, ulBytes);
    if (!NT_SUCCESS(status))
        return status;
    if (ulBytes == 1)
    {
        *plValue = ScaleLevel(1, aucData);
        return status;
    }
    LONG lDevice = (SHORT)(USHORT)(aucData[0] | aucData[1] << 8);
    *plValue = lDevice == -0x8000 ? LEVEL_MINUS_INFINITY : Table4112ToReported(lDevice) * 256;
    return status;
}

STDMETHODIMP C4112MuteLedFeatureUnit::SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue)
{
    PAGED_CODE();
    UCHAR aucData[2] = {0, 0};
    ULONG ulBytes = LevelWidth(ulSelector);
    if (ulBytes == 1)
    {
        aucData[0] = (UCHAR)(lValue >> 14);
    }
    else
    {
        LONG lDevice = lValue == LEVEL_MINUS_INFINITY ? -0x8000 : Table4112ToDevice(lValue >> 8);
        aucData[0] = (UCHAR)lDevice;
        aucData[1] = (UCHAR)((USHORT)lDevice >> 8);
    }
    return TransferTableLevel(ulSelector, ulChannelIndex, TRUE, aucData, ulBytes);
}

STDMETHODIMP C4112MuteLedFeatureUnit::GetLevelRange(ULONG ulSelector, LONG *plMaximum, LONG *plMinimum, LONG *plStep)
{
    PAGED_CODE();
    if (!IsFeatureUnitWithOutputs(m_pDescriptor, plMaximum, plMinimum, plStep))
        return STATUS_INVALID_PARAMETER;
    ULONG ulCount = 0;
    NTSTATUS status = GetLevelChannelCount(ulSelector, &ulCount);
    if (!NT_SUCCESS(status))
        return status;
    // The range is asked on channel 1, whatever channels have the control.
    LONG lMaximum = 0, lMinimum = 0, lStep = 0;
    status = ReadRangeRequests(URB_FUNCTION_CLASS_INTERFACE, (USHORT)(((ulSelector & 0xFF) << 8) | 1), 2, &lMaximum,
                               &lMinimum, &lStep);
    if (!NT_SUCCESS(status))
        return status;
    *plMaximum = Table4112ToReported(lMaximum / 256) * 256;
    *plMinimum = Table4112ToReported(lMinimum / 256) * 256;
    *plStep = 0x4000;
    return STATUS_SUCCESS;
}
