// Family 4126: the curves of its units 9, 10 and 13 and its AudioControl
// walk (the family-4110 units and terminals with its own pool tag).
#include "control/FamilyUnits.h"

namespace
{
// Whole decibels: device 192 * dB - 16. A level goes up to the next whole
// decibel.
LONG VolumeToLevel(LONG lDevice)
{
    return ((lDevice + 16) / 192) * 65536;
}

SHORT VolumeToDevice(LONG lLevel)
{
    return SaturateDeviceLevel(-16 - 192 * ((-(LONGLONG)lLevel) >> 16));
}

// 1/256 dB, as the class counts.
LONG GainToLevel(LONG lDevice)
{
    return lDevice * 256;
}

SHORT GainToDevice(LONG lLevel)
{
    return SaturateDeviceLevel(lLevel >> 8);
}

// Steps of 1.5 dB, 384 device units each, from -13.5 dB at 0.
LONG OffsetGainToLevel(LONG lDevice)
{
    return ((lDevice - 3456) / 384) * 0x18000;
}

SHORT OffsetGainToDevice(LONG lLevel)
{
    return SaturateDeviceLevel((((LONGLONG)lLevel + 0xD8000) / 0x18000) * 384);
}
} // namespace

// Tone controls of units 9 and 13 go through the unit's curve; those of
// unit 10 are quarter decibels. Every range request is two bytes and
// answered by the fixed range.
const FamilyLevelCurve LEVEL_CURVE_4126_VOLUME = {
    0, (LONG)0xFFDB0000, 0x10000, VolumeToLevel, VolumeToDevice, FALSE, FALSE,
};
const FamilyLevelCurve LEVEL_CURVE_4126_GAIN = {
    0x168000, 0, 0x18000, GainToLevel, GainToDevice, TRUE, FALSE,
};
const FamilyLevelCurve LEVEL_CURVE_4126_OFFSET_GAIN = {
    0x90001, (LONG)0xFFF28000, 0x18000, OffsetGainToLevel, OffsetGainToDevice, FALSE, FALSE,
};

DECLARE_CREATION_ROUTINE(Create4126FeatureUnitMain, C4126VolumeFeatureUnit)
{
    return CreateFamilyFeatureUnit(pEntity, pDescriptor, pDevice, pParseDevice);
}

DECLARE_CREATION_ROUTINE(Create4126FeatureUnit, C4126FeatureUnit)
{
    return CreateFamilyFeatureUnit(pEntity, pDescriptor, pDevice, pParseDevice);
}

namespace
{
const UacEntityClass F4126_CLASSES[] = {
    UAC_ANY_ENTITY_CLASS(UAC1_INPUT_TERMINAL, C4126InputTerminal, CreateUac1InputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_OUTPUT_TERMINAL, C4126OutputTerminal, CreateUac1OutputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_MIXER_UNIT, CUac1MixerUnit, CreateUac1MixerUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_SELECTOR_UNIT, CUac1SelectorUnit, CreateUac1SelectorUnit),
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, 9, 9, 0, 0, C4126VolumeFeatureUnit, Create4126FeatureUnitMain),
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, 10, 10, 0, 0, C4126GainFeatureUnit, Create4126FeatureUnit),
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, 13, 13, 0, 0, C4126OffsetGainFeatureUnit, Create4126FeatureUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_FEATURE_UNIT, CUac1FeatureUnit, CreateUac1FeatureUnit),
};
} // namespace

// Vendor 0x1B1C reports the headphones of output terminal 6 as a speaker.
const UacControlPolicy F4126_CONTROL_POLICY = {
    UAC_VERSION_1, F4126_POOL_TAG, F4126_CLASSES, ARRAYSIZE(F4126_CLASSES), FALSE, 6, FALSE,
};

NTSTATUS Parse4126AudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength)
{
    return ParseAudioControl(pFamily, pDescriptor, ulLength, &F4126_CONTROL_POLICY);
}
