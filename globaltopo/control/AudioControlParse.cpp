// The AudioControl walk shared by every family: walks the class-specific
// descriptors, checks each against the length table, creates one entity per
// terminal, unit or clock source through the family's class choice (each
// entity creating its control nodes), then connects every entity to the
// entities feeding it. The generic UAC1 and UAC2 parses are this walk under
// their policies; the entity creation routines are those policies' entries.
#include "control/Uac2Units.h"
#include "core/DeviceFamily.h"

#define UAC_MAX_CONNECTED_SOURCES 9
#define QUIRK_VENDOR 0x1B1C
#define QUIRK_PRODUCT 0x0A04
#define USB_SPEAKER_TERMINAL 0x0301
#define USB_HEADPHONES_TERMINAL 0x0302

// ---------------------------------------------------------------------------
// Entity creation routines: the descriptor checked and attached, the feature
// units' vendor control map read, then the entity's parse and the chaining
// of its nodes.
// ---------------------------------------------------------------------------
namespace
{
void BeforeParse(CUacEntity *)
{
}
void BeforeParse(CUacFeatureUnit *pEntity)
{
    pEntity->ReadVendorControlMap();
}

template <class T>
NTSTATUS CreateChecked(T *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice, IAudioHal *pParseDevice,
                       ULONG ulVersion, UCHAR ucSubtype)
{
    PAGED_CODE();
    if (!pEntity)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = pEntity->AttachChecked(pDescriptor, pDevice, pParseDevice, ulVersion, ucSubtype);
    if (!NT_SUCCESS(status))
        return status;
    BeforeParse(pEntity);
    return pEntity->ParseAndChain(pParseDevice);
}
} // namespace

#define DEFINE_CREATION_ROUTINE(Name, Class, Version, Subtype)                                                         \
    DECLARE_CREATION_ROUTINE(Name, Class)                                                                              \
    {                                                                                                                  \
        return CreateChecked(pEntity, pDescriptor, pDevice, pParseDevice, Version, Subtype);                           \
    }

DEFINE_CREATION_ROUTINE(CreateUac1InputTerminal, CUac1InputTerminal, UAC_VERSION_1, UAC1_INPUT_TERMINAL)
DEFINE_CREATION_ROUTINE(CreateUac1OutputTerminal, CUac1OutputTerminal, UAC_VERSION_1, UAC1_OUTPUT_TERMINAL)
DEFINE_CREATION_ROUTINE(CreateUac1MixerUnit, CUac1MixerUnit, UAC_VERSION_1, UAC1_MIXER_UNIT)
DEFINE_CREATION_ROUTINE(CreateUac1SelectorUnit, CUac1SelectorUnit, UAC_VERSION_1, UAC1_SELECTOR_UNIT)
DEFINE_CREATION_ROUTINE(CreateUac1FeatureUnit, CUac1FeatureUnit, UAC_VERSION_1, UAC1_FEATURE_UNIT)
DEFINE_CREATION_ROUTINE(CreateUac2InputTerminal, CUac2InputTerminal, UAC_VERSION_2, UAC2_INPUT_TERMINAL)
DEFINE_CREATION_ROUTINE(CreateUac2OutputTerminal, CUac2OutputTerminal, UAC_VERSION_2, UAC2_OUTPUT_TERMINAL)
DEFINE_CREATION_ROUTINE(CreateUac2MixerUnit, CUac2GenericUnit, UAC_VERSION_2, UAC2_MIXER_UNIT)
DEFINE_CREATION_ROUTINE(CreateUac2ExtensionUnit, CUac2GenericUnit, UAC_VERSION_2, UAC2_EXTENSION_UNIT)
DEFINE_CREATION_ROUTINE(CreateUac2SelectorUnit, CUac2SelectorUnit, UAC_VERSION_2, UAC2_SELECTOR_UNIT)
DEFINE_CREATION_ROUTINE(CreateUac2FeatureUnit, CUac2FeatureUnit, UAC_VERSION_2, UAC2_FEATURE_UNIT)
DEFINE_CREATION_ROUTINE(CreateUac2ClockSource, CUac2ClockSource, UAC_VERSION_2, UAC2_CLOCK_SOURCE)

// ---------------------------------------------------------------------------
// The generic policies
// ---------------------------------------------------------------------------
namespace
{
const UacEntityClass UAC1_CLASSES[] = {
    UAC_ANY_ENTITY_CLASS(UAC1_INPUT_TERMINAL, CUac1InputTerminal, CreateUac1InputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_OUTPUT_TERMINAL, CUac1OutputTerminal, CreateUac1OutputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_MIXER_UNIT, CUac1MixerUnit, CreateUac1MixerUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_SELECTOR_UNIT, CUac1SelectorUnit, CreateUac1SelectorUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_FEATURE_UNIT, CUac1FeatureUnit, CreateUac1FeatureUnit),
};

const UacEntityClass UAC2_CLASSES[] = {
    UAC_ANY_ENTITY_CLASS(UAC2_INPUT_TERMINAL, CUac2InputTerminal, CreateUac2InputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC2_OUTPUT_TERMINAL, CUac2OutputTerminal, CreateUac2OutputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC2_MIXER_UNIT, CUac2GenericUnit, CreateUac2MixerUnit),
    UAC_ANY_ENTITY_CLASS(UAC2_SELECTOR_UNIT, CUac2SelectorUnit, CreateUac2SelectorUnit),
    UAC_ANY_ENTITY_CLASS(UAC2_FEATURE_UNIT, CUac2FeatureUnit, CreateUac2FeatureUnit),
    UAC_ANY_ENTITY_CLASS(UAC2_EXTENSION_UNIT, CUac2GenericUnit, CreateUac2ExtensionUnit),
    UAC_ANY_ENTITY_CLASS(UAC2_CLOCK_SOURCE, CUac2ClockSource, CreateUac2ClockSource),
};
} // namespace

// One headset of vendor 0x1B1C reports its headphone output (terminal 16)
// as a speaker; product 0x0A04 of that vendor must have terminals 16 and 64.
const UacControlPolicy UAC1_CONTROL_POLICY = {
    UAC_VERSION_1, UAC1_ENTITY_POOL_TAG, UAC1_CLASSES, ARRAYSIZE(UAC1_CLASSES), FALSE, 16, TRUE,
};

// Effect and processing units, clock selectors and multipliers and rate
// converters have no row: a device with one is not served.
const UacControlPolicy UAC2_CONTROL_POLICY = {
    UAC_VERSION_2, UAC2_ENTITY_POOL_TAG, UAC2_CLASSES, ARRAYSIZE(UAC2_CLASSES), FALSE, 0, FALSE,
};

NTSTATUS ParseUac1AudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength)
{
    return ParseAudioControl(pFamily, pDescriptor, ulLength, &UAC1_CONTROL_POLICY);
}

NTSTATUS ParseUac2AudioControl(CUac2Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength)
{
    return ParseAudioControl(pFamily, pDescriptor, ulLength, &UAC2_CONTROL_POLICY);
}

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------
namespace
{
const UacEntityClass *ClassFor(const UacControlPolicy *pPolicy, CUac1Device *pFamily, const UCHAR *pDescriptor)
{
    for (ULONG i = 0; i < pPolicy->ulClassCount; ++i)
    {
        const UacEntityClass &c = pPolicy->pClasses[i];
        if (c.Subtype == pDescriptor[2] && pDescriptor[3] >= c.FirstId && pDescriptor[3] <= c.LastId &&
            (!c.VendorId || c.VendorId == pFamily->GetVendorId()) &&
            (!c.ProductId || c.ProductId == pFamily->GetProductId()))
            return &c;
    }
    return NULL;
}

// The device's copy of its configuration is corrected, so that the entity
// and every later reader see headphones.
void ApplyHeadphoneQuirk(const UacControlPolicy *pPolicy, CUac1Device *pFamily, const UCHAR *pDescriptor)
{
    UCHAR *p = const_cast<UCHAR *>(pDescriptor);
    if (pPolicy->HeadphoneTerminalId && p[2] == UAC1_OUTPUT_TERMINAL && pFamily->GetVendorId() == QUIRK_VENDOR &&
        p[3] == pPolicy->HeadphoneTerminalId && (p[4] | p[5] << 8) == USB_SPEAKER_TERMINAL)
        p[4] = (UCHAR)USB_HEADPHONES_TERMINAL;
}

// An AudioControl descriptor subtype in words, for the trace of a refusal.
const char *EntityName(ULONG ulVersion, UCHAR ucSubtype)
{
    static const char *const UAC1_NAMES[] = {"undefined descriptor", "header",          "input terminal",
                                             "output terminal",      "mixer unit",      "selector unit",
                                             "feature unit",         "processing unit", "extension unit"};
    static const char *const UAC2_NAMES[] = {
        "undefined descriptor", "header",         "input terminal",   "output terminal",      "mixer unit",
        "selector unit",        "feature unit",   "effect unit",      "processing unit",      "extension unit",
        "clock source",         "clock selector", "clock multiplier", "sample rate converter"};
    if (ulVersion == UAC_VERSION_2)
        return ucSubtype < ARRAYSIZE(UAC2_NAMES) ? UAC2_NAMES[ucSubtype] : "descriptor of an unknown subtype";
    return ucSubtype < ARRAYSIZE(UAC1_NAMES) ? UAC1_NAMES[ucSubtype] : "descriptor of an unknown subtype";
}

// The article before a name in words ("an effect unit", "a clock selector").
const char *ArticleFor(const char *pszName)
{
    switch (pszName[0])
    {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
        return "an";
    default:
        return "a";
    }
}

// Why an entity was not taken, where its descriptor tells (else ""): a UAC2
// clock source whose rate list could not be read, when it declares no
// frequency control.
const char *NotTakenReason(const UacControlPolicy *pPolicy, const UCHAR *pDescriptor, NTSTATUS status)
{
    if (pPolicy->Version == UAC_VERSION_2 && pDescriptor[2] == UAC2_CLOCK_SOURCE && status == STATUS_UNSUCCESSFUL &&
        !Uac2ClockDeclaresFrequency(pDescriptor))
        return " (its frequency control is not declared, so its rates cannot be read)";
    return "";
}

NTSTATUS CreateEntity(CUac1Device *pFamily, const UCHAR *pDescriptor, const UacControlPolicy *pPolicy)
{
    const UacEntityClass *pClass = ClassFor(pPolicy, pFamily, pDescriptor);
    if (!pClass)
    {
        // A subtype, or an entity, this family does not serve.
        const char *pszName = EntityName(pPolicy->Version, pDescriptor[2]);
        DbgPrint("Device refused: the AudioControl interface has %s %s (entity %u), not supported\n",
                 ArticleFor(pszName), pszName, pDescriptor[3]);
        return STATUS_UNSUCCESSFUL;
    }
    ApplyHeadphoneQuirk(pPolicy, pFamily, pDescriptor);
    CUacEntity *pEntity = pClass->pfnNew(pFamily->GetUnitCount(), pPolicy->PoolTag);
    if (!pEntity)
        return STATUS_INSUFFICIENT_RESOURCES;
    IUacUnit *pUnit = pEntity->AsUnit();
    pUnit->AddRef();
    IAudioHal *pHal = static_cast<IAudioHal *>(pFamily);
    NTSTATUS status = pClass->pfnCreate(pEntity, pDescriptor, pHal, pHal);
    if (NT_SUCCESS(status) && !NT_SUCCESS(pFamily->AddUnit(pUnit)))
        status = STATUS_INSUFFICIENT_RESOURCES;
    pUnit->Release();
    if (!NT_SUCCESS(status))
        DbgPrint("Device refused: the AudioControl interface's %s (entity %u) was not taken: 0x%08X%s\n",
                 EntityName(pPolicy->Version, pDescriptor[2]), pDescriptor[3], status,
                 NotTakenReason(pPolicy, pDescriptor, status));
    return status;
}

NTSTATUS ResolveSources(CUac1Device *pFamily, const UacControlPolicy *pPolicy)
{
    ULONG ulUnits = pFamily->GetUnitCount();
    for (ULONG u = 0; u < ulUnits; ++u)
    {
        IUacUnit *pUnit = NULL;
        if (!NT_SUCCESS(pFamily->GetUnit(u, &pUnit)))
            continue;
        CUacEntity *pEntity = CUacEntity::FromUnit(pUnit);
        ULONG ulLast = 0;
        if (!NT_SUCCESS(pEntity->GetLastNodeId(&ulLast)))
            continue;
        ULONG ulCount = pUnit->GetSourceCount();
        if (ulCount == 0 || ulCount > UAC_MAX_CONNECTED_SOURCES)
            continue; // clock sources, input terminals, and units with more inputs stay unconnected
        ULONG aulIds[UAC_MAX_CONNECTED_SOURCES];
        if (!NT_SUCCESS(pUnit->GetSourceIds(&ulCount, aulIds)))
            continue;
        for (ULONG i = 0; i < ulCount; ++i)
        {
            // A source that names no unit, or a unit without nodes, names no node.
            IUacUnit *pSource = NULL;
            NTSTATUS status = pFamily->FindFamilyUnit(aulIds[i], &pSource);
            if (!NT_SUCCESS(status) && pPolicy->FailOnUnresolvedSource)
            {
                DbgPrint("Device refused: entity %u of the AudioControl interface names source %u, which is no "
                         "entity\n",
                         pUnit->GetId(), aulIds[i]);
                return status;
            }
            if (!NT_SUCCESS(status) || !NT_SUCCESS(CUacEntity::FromUnit(pSource)->GetLastNodeId(&aulIds[i])))
                aulIds[i] = UAC_NO_SOURCE_ID;
        }
        pEntity->ConnectSources(ulCount, aulIds);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckTerminals16And64(CUac1Device *pFamily)
{
    if (pFamily->GetVendorId() != QUIRK_VENDOR || pFamily->GetProductId() != QUIRK_PRODUCT)
        return STATUS_SUCCESS;
    static const ULONG aulIds[2] = {16, 64};
    for (ULONG i = 0; i < 2; ++i)
    {
        IUacUnit *pUnit = NULL;
        NTSTATUS status = pFamily->FindFamilyUnit(aulIds[i], &pUnit);
        if (NT_SUCCESS(status) && pUnit->GetNodeType() != UAC1_OUTPUT_TERMINAL)
            status = STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status))
        {
            DbgPrint("Device refused: the AudioControl interface of %04X:%04X has no output terminal %u\n",
                     QUIRK_VENDOR, QUIRK_PRODUCT, aulIds[i]);
            return status;
        }
    }
    return STATUS_SUCCESS;
}
} // namespace

NTSTATUS ParseAudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength,
                           const UacControlPolicy *pPolicy)
{
    PAGED_CODE();
    UCHAR ucProtocol = pPolicy && pPolicy->Version == UAC_VERSION_2 ? UAC2_INTERFACE_PROTOCOL : UAC1_INTERFACE_PROTOCOL;
    if (!pFamily || !pDescriptor || !pPolicy || ulLength < 9 || pDescriptor[5] != USB_DEVICE_CLASS_AUDIO ||
        pDescriptor[6] != AUDIO_SUBCLASS_CONTROL || pDescriptor[7] != ucProtocol)
        return STATUS_INVALID_PARAMETER;
    CUacDescriptorWalker walker(pDescriptor + 9, ulLength - 9);
    for (const UCHAR *p = walker.Next(); p; p = walker.Next())
    {
        if (p[1] != USB_CS_INTERFACE)
            break; // the AudioControl part of the configuration is over
        // Too short for its fields, or a subtype no parser reads.
        NTSTATUS valid = UacValidateDescriptor(pPolicy->Version, UacControlInterface, p);
        if (!NT_SUCCESS(valid))
        {
            if (valid == STATUS_NOT_SUPPORTED)
            {
                const char *pszName = EntityName(pPolicy->Version, p[2]);
                DbgPrint("Device refused: the AudioControl interface has %s %s (subtype 0x%02X, entity %u), not "
                         "supported\n",
                         ArticleFor(pszName), pszName, p[2], p[0] > 3 ? p[3] : 0);
            }
            else
                DbgPrint("Device refused: the AudioControl interface's %s (entity %u) is too short for its fields "
                         "(%u bytes)\n",
                         EntityName(pPolicy->Version, p[2]), p[0] > 3 ? p[3] : 0, p[0]);
            return STATUS_UNSUCCESSFUL;
        }
        if (p[2] == UAC1_HEADER)
            continue;
        NTSTATUS status = CreateEntity(pFamily, p, pPolicy);
        if (!NT_SUCCESS(status))
            return status;
    }
    NTSTATUS status = walker.Status();
    if (!NT_SUCCESS(status))
        DbgPrint("Device refused: a descriptor of the AudioControl interface runs past the configuration: 0x%08X\n",
                 status);
    if (NT_SUCCESS(status))
        status = ResolveSources(pFamily, pPolicy);
    if (NT_SUCCESS(status) && pPolicy->CheckTerminals16And64)
        status = CheckTerminals16And64(pFamily);
    return status;
}
