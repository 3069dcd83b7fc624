// Family 7241: its feature unit, whose parse turns vendor selectors 139 and
// 140 into the family's effect nodes, and its AudioControl walk.
#include "control/Family7241.h"

namespace
{
// Created from the output side inward: the level and on/off controls, then
// the delay node and the headphone node, so that in the signal path the
// effects come first.
const UacFeatureNode F7241_FEATURE_NODES[] = {
    UAC_STANDARD_FEATURE_NODES,
    {FU_VENDOR_1, CreateFeatureNode<C7241DelayFxNode>},
    {FU_VENDOR_2, CreateFeatureNode<C7241HeadphoneFxNode>},
};

const UacEntityClass F7241_CLASSES[] = {
    UAC_ANY_ENTITY_CLASS(UAC1_INPUT_TERMINAL, CUac1InputTerminal, CreateUac1InputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_OUTPUT_TERMINAL, CUac1OutputTerminal, CreateUac1OutputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_MIXER_UNIT, CUac1MixerUnit, CreateUac1MixerUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_SELECTOR_UNIT, CUac1SelectorUnit, CreateUac1SelectorUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_FEATURE_UNIT, C7241FeatureUnit, CreateUac1FeatureUnit),
};
} // namespace

NTSTATUS C7241FeatureUnit::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    // The control size must be one the unit can read.
    if (ControlSize() < 1 || ControlSize() > 2)
        return STATUS_UNSUCCESSFUL;
    // A node whose allocation fails is left out (the mute excepted); a node
    // whose initialisation fails ends the parse with its status.
    return ParseNodes(pDevice, F7241_FEATURE_NODES, ARRAYSIZE(F7241_FEATURE_NODES));
}

const UacControlPolicy F7241_CONTROL_POLICY = {
    UAC_VERSION_1, UAC1_ENTITY_POOL_TAG, F7241_CLASSES, ARRAYSIZE(F7241_CLASSES), FALSE, 0, FALSE,
};

NTSTATUS Parse7241AudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength)
{
    return ParseAudioControl(pFamily, pDescriptor, ulLength, &F7241_CONTROL_POLICY);
}
