// Family 4110: the feature unit shared with family 4126 (master-only on/off
// controls, fixed level ranges and curves), the family terminals, the curves
// of units 9 to 14, and the family's AudioControl walk.
#include "control/FamilyUnits.h"

#define USB_STREAMING_TERMINAL 0x0101

// ---------------------------------------------------------------------------
// Curves
// ---------------------------------------------------------------------------
const SHORT LEVEL_MAP_2208[LEVEL_MAP_2208_ROWS][2] = {
    {0, 0},         {-192, -256},   {-256, -512},    {-320, -768},   {-386, -1024},  {-455, -1280},  {-527, -1536},
    {-599, -1792},  {-676, -2048},  {-752, -2304},   {-835, -2560},  {-916, -2816},  {-1006, -3072}, {-1096, -3328},
    {-1193, -3584}, {-1290, -3840}, {-1395, -4096},  {-1503, -4352}, {-1618, -4608}, {-1736, -4864}, {-1866, -5120},
    {-1999, -5376}, {-2145, -5632}, {-2296, -5888},  {-2465, -6144}, {-2637, -6400}, {-2816, -6656}, {-3046, -6912},
    {-3277, -7168}, {-3533, -7424}, {-3840, -7680},  {-4198, -7936}, {-4582, -8192}, {-5120, -8448}, {-5767, -8704},
    {-6707, -8960}, {-8294, -9216}, {-32768, -9472},
};

// A device value within the 16-bit field, its largest finite values at the
// ends (-0x8000 stands for minus infinity).
SHORT SaturateDeviceLevel(LONGLONG llDevice)
{
    if (llDevice > 0x7FFF)
        return 0x7FFF;
    if (llDevice < -0x7FFF)
        return -0x7FFF;
    return (SHORT)llDevice;
}

namespace
{
// The device's 1 dB steps, each standing for the level of the row above:
// a value above step i reads as the level of step i - 1; a value at or
// below the last step as itself.
LONG TableVolumeToLevel(LONG lDevice)
{
    for (ULONG i = 1; i < LEVEL_MAP_2208_ROWS; ++i)
        if (lDevice > LEVEL_MAP_2208[i][1])
            return LEVEL_MAP_2208[i - 1][0] * 256;
    return lDevice * 256;
}

// The first step whose level the request reaches; the last one below them all.
SHORT TableVolumeToDevice(LONG lLevel)
{
    LONG lReported = lLevel >> 8;
    for (ULONG i = 0; i + 1 < LEVEL_MAP_2208_ROWS; ++i)
        if (lReported >= LEVEL_MAP_2208[i][0])
            return LEVEL_MAP_2208[i][1];
    return LEVEL_MAP_2208[LEVEL_MAP_2208_ROWS - 1][1];
}

// Units whose device value counts whole steps of 1.5 dB in its high byte.
LONG WholeSteps(LONG lDevice)
{
    return lDevice >> 8;
}

SHORT StepsToDevice(LONGLONG llSteps)
{
    return SaturateDeviceLevel(llSteps * 256);
}

// Step w is 1.5 * w + 28.5 dB: steps -23 to 3 span the range -6 to +33 dB.
LONG BoostToLevel(LONG lDevice)
{
    return (WholeSteps(lDevice) * 384 + 7296) * 256;
}

SHORT BoostToDevice(LONG lLevel)
{
    return StepsToDevice(((LONGLONG)lLevel - 0x60000) / 0x18000 - 15);
}

// Step w is 1.5 * w + 6 dB: steps -28 to 11 span the range -36 to +22.5 dB.
LONG WideGainToLevel(LONG lDevice)
{
    return (WholeSteps(lDevice) * 384 + 1536) * 256;
}

SHORT WideGainToDevice(LONG lLevel)
{
    return StepsToDevice(((LONGLONG)lLevel + 0x240000) / 0x18000 - 28);
}
} // namespace

const FamilyLevelCurve LEVEL_CURVE_2208_TABLE_VOLUME = {
    0, (LONG)0xFFDF0000, 0x2000, TableVolumeToLevel, TableVolumeToDevice, TRUE, TRUE,
};
const FamilyLevelCurve LEVEL_CURVE_2208_BOOST = {
    0x210000, (LONG)0xFFFA0000, 0x18000, BoostToLevel, BoostToDevice, TRUE, TRUE,
};
const FamilyLevelCurve LEVEL_CURVE_2208_WIDE_GAIN = {
    0x168000, (LONG)0xFFDC0000, 0x18000, WideGainToLevel, WideGainToDevice, TRUE, TRUE,
};

// ---------------------------------------------------------------------------
// C2208FeatureUnit
// ---------------------------------------------------------------------------
namespace
{
// Created from the output side inward; no vendor controls.
const UacFeatureNode FAMILY_FEATURE_NODES[] = {
    UAC_STANDARD_FEATURE_NODES,
};
} // namespace

NTSTATUS C2208FeatureUnit::GetBooleanChannelCount(ULONG, ULONG *pulCount)
{
    if (!pulCount || !m_pDescriptor)
        return STATUS_INVALID_PARAMETER;
    *pulCount = 1;
    return STATUS_SUCCESS;
}

NTSTATUS C2208FeatureUnit::TransferBoolean(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, UCHAR *pucValue)
{
    PAGED_CODE();
    if (ulChannelIndex != 0 || !pucValue)
        return STATUS_INVALID_PARAMETER;
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, !bSet, bSet ? UAC1_SET_CUR : UAC1_GET_CUR,
                     (USHORT)((ulSelector & 0xFF) << 8), pucValue, 1);
}

STDMETHODIMP C2208FeatureUnit::GetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR *pucValue)
{
    PAGED_CODE();
    UCHAR ucData = 0;
    NTSTATUS status = pucValue ? TransferBoolean(ulSelector, ulChannelIndex, FALSE, &ucData) : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
        *pucValue = ucData;
    return status;
}

STDMETHODIMP C2208FeatureUnit::SetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue)
{
    PAGED_CODE();
    return TransferBoolean(ulSelector, ulChannelIndex, TRUE, &ucValue);
}

NTSTATUS C2208FeatureUnit::TransferLevel(ULONG ulSelector, ULONG ulChannelIndex, BOOLEAN bSet, UCHAR *pData,
                                         ULONG ulBytes)
{
    PAGED_CODE();
    ULONG ulCount = 0;
    NTSTATUS status = CountChannels(ulSelector, &ulCount);
    if (!NT_SUCCESS(status))
        return status;
    if (ulChannelIndex >= ulCount)
        return STATUS_INVALID_PARAMETER;
    // Channels from 1 when several have the control; a single one is the
    // master, and must have it there.
    ULONG ulChannel = ulChannelIndex + (ulCount > 1 ? 1 : 0);
    if (!ControlBits(ulSelector, ulChannel))
        return STATUS_INVALID_PARAMETER;
    USHORT usValue = (USHORT)(((ulSelector & 0xFF) << 8) | (ulChannel & 0xFF));
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, !bSet, bSet ? UAC1_SET_CUR : UAC1_GET_CUR, usValue, pData, ulBytes);
}

STDMETHODIMP C2208FeatureUnit::GetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG *plValue)
{
    PAGED_CODE();
    if (!plValue)
        return STATUS_INVALID_PARAMETER;
    UCHAR aucData[2] = {0, 0};
    ULONG ulBytes = IsQuarterDecibelTone(ulSelector) ? 1 : 2;
    NTSTATUS status = TransferLevel(ulSelector, ulChannelIndex, FALSE, aucData, ulBytes);
    if (!NT_SUCCESS(status))
        return status;
    if (ulBytes == 1)
    {
        *plValue = ScaleLevel(1, aucData);
        return status;
    }
    LONG lDevice = (SHORT)(USHORT)(aucData[0] | aucData[1] << 8);
    *plValue = lDevice == -0x8000 ? LEVEL_MINUS_INFINITY : m_pCurve->pfnToLevel(lDevice);
    return status;
}

STDMETHODIMP C2208FeatureUnit::SetLevel(ULONG ulSelector, ULONG ulChannelIndex, LONG lValue)
{
    PAGED_CODE();
    UCHAR aucData[2];
    ULONG ulBytes;
    if (IsQuarterDecibelTone(ulSelector))
    {
        aucData[0] = (UCHAR)(lValue >> 14);
        ulBytes = 1;
    }
    else
    {
        USHORT usDevice = (USHORT)(lValue == LEVEL_MINUS_INFINITY ? -0x8000 : m_pCurve->pfnToDevice(lValue));
        aucData[0] = (UCHAR)usDevice;
        aucData[1] = (UCHAR)(usDevice >> 8);
        ulBytes = 2;
    }
    return TransferLevel(ulSelector, ulChannelIndex, TRUE, aucData, ulBytes);
}

NTSTATUS C2208FeatureUnit::ReadLevelRange(ULONG ulSelector, USHORT usValue, LONG *plMaximum, LONG *plMinimum,
                                          LONG *plStep)
{
    PAGED_CODE();
    // The requests go out whatever is answered; a failing one fails the range.
    BOOLEAN bDeviceRange = IsToneSelector(ulSelector) && m_pCurve->ToneRangeFromDevice;
    LONG lMaximum = 0, lMinimum = 0, lStep = 0;
    NTSTATUS status =
        ReadRangeRequests(URB_FUNCTION_CLASS_INTERFACE, usValue, bDeviceRange ? 1 : 2, &lMaximum, &lMinimum, &lStep);
    if (!NT_SUCCESS(status))
        return status;
    *plMaximum = bDeviceRange ? lMaximum : m_pCurve->Maximum;
    *plMinimum = bDeviceRange ? lMinimum : m_pCurve->Minimum;
    *plStep = bDeviceRange ? lStep : m_pCurve->Step;
    return status;
}

STDMETHODIMP C2208FeatureUnit::OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId)
{
    return CUacEntity::OnControlChanged(ulSelector, ulChannel, pulNodeId);
}

NTSTATUS C2208FeatureUnit::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    // Every bmaControls entry read lies inside the descriptor.
    ULONG ulSize = ControlSize();
    if (ulSize < 1 || ulSize > 2 || GetDescriptorLength() < 7 + ulSize)
        return STATUS_UNSUCCESSFUL;
    return ParseNodes(pDevice, FAMILY_FEATURE_NODES, ARRAYSIZE(FAMILY_FEATURE_NODES));
}

NTSTATUS CreateFamilyFeatureUnit(C2208FeatureUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                 IAudioHal *pParseDevice)
{
    PAGED_CODE();
    if (!pEntity)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = pEntity->AttachChecked(pDescriptor, pDevice, pParseDevice, UAC_VERSION_1, UAC1_FEATURE_UNIT);
    if (!NT_SUCCESS(status))
        return status;
    return pEntity->ParseAndChain(pParseDevice);
}

DECLARE_CREATION_ROUTINE(Create2208TableVolumeFeatureUnit, C2208TableVolumeFeatureUnit)
{
    return CreateFamilyFeatureUnit(pEntity, pDescriptor, pDevice, pParseDevice);
}

DECLARE_CREATION_ROUTINE(Create2208FeatureUnit, C2208FeatureUnit)
{
    return CreateFamilyFeatureUnit(pEntity, pDescriptor, pDevice, pParseDevice);
}

// ---------------------------------------------------------------------------
// Terminals
// ---------------------------------------------------------------------------
namespace
{
// The output-jack node of a family output terminal, set up from the kind
// its terminal gives rather than from the terminal's output types.
class CFamilyOutputJackControl : public COutputJackControl
{
  public:
    CFamilyOutputJackControl(PUNKNOWN pUnknownOuter, ULONG ulId) : COutputJackControl(pUnknownOuter, ulId, 0)
    {
    }
    NTSTATUS InitControl(IUacUnit *pTerminal, ULONG ulKind, const EndpointCaps *pRecord)
    {
        PAGED_CODE();
        m_pTerminal = pTerminal;
        NTSTATUS status = COutputTerminalNode::Init(UAC_NO_SOURCE_ID, 1, &ulKind, 0, NULL);
        if (NT_SUCCESS(status))
            RtlCopyMemory(&m_Record, pRecord, sizeof(m_Record));
        return status;
    }
};
} // namespace

NTSTATUS C2208OutputTerminal::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    NTSTATUS status = SetIdentity(UAC1_OUTPUT_TERMINAL, 7);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulNodeId = pDevice->GetNodeCount();
    USHORT usType = TerminalType();
    ULONG ulKind = usType == USB_STREAMING_TERMINAL ? (ULONG)EndpointStream : OutputTerminalKind(usType);
    // A terminal without its node could not be connected: a failed
    // allocation fails the parse.
    CFamilyOutputJackControl *pNode = new (NonPagedPool, m_ulUnitPoolTag) CFamilyOutputJackControl(NULL, ulNodeId);
    EndpointCaps record;
    RtlZeroMemory(&record, sizeof(record));
    if (pNode)
        pDevice->QueryEndpointCaps(STREAM_DIRECTION_RENDER, ulKind, &record);
    return AddNewNode(pNode, AsUnit(), ulKind, &record);
}

STDMETHODIMP C2208OutputTerminal::OnControlChanged(ULONG, ULONG, ULONG *)
{
    PAGED_CODE();
    USHORT usType = 0;
    return ReadCurrentType(&usType);
}

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------
namespace
{
const UacEntityClass F4110_CLASSES[] = {
    UAC_ANY_ENTITY_CLASS(UAC1_INPUT_TERMINAL, C2208InputTerminal, CreateUac1InputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_OUTPUT_TERMINAL, C2208OutputTerminal, CreateUac1OutputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_MIXER_UNIT, CUac1MixerUnit, CreateUac1MixerUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_SELECTOR_UNIT, CUac1SelectorUnit, CreateUac1SelectorUnit),
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, 9, 9, 0, 0, C2208TableVolumeFeatureUnit, Create2208TableVolumeFeatureUnit),
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, 10, 12, 0, 0, C2208BoostFeatureUnit, Create2208FeatureUnit),
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, 13, 14, 0, 0, C2208WideGainFeatureUnit, Create2208FeatureUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_FEATURE_UNIT, CUac1FeatureUnit, CreateUac1FeatureUnit),
};
} // namespace

const UacControlPolicy F4110_CONTROL_POLICY = {
    UAC_VERSION_1, F4110_ENTITY_POOL_TAG, F4110_CLASSES, ARRAYSIZE(F4110_CLASSES), FALSE, 0, FALSE,
};

NTSTATUS Parse4110AudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength)
{
    return ParseAudioControl(pFamily, pDescriptor, ulLength, &F4110_CONTROL_POLICY);
}
