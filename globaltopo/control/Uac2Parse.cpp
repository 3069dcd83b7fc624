// The USB Audio Class 2.0 AudioControl parse: walks the class-specific
// descriptors, creates one entity per terminal, unit or clock source (each
// creating its control nodes), then connects every entity to the entities
// feeding it. The terminals' clock links stay out of the graph.
#include "control/Uac2Units.h"
#include "core/DeviceFamily.h"

#define UAC_MAX_CONNECTED_SOURCES 9

namespace
{
// Checks common to every creation routine: arguments, descriptor type and
// subtype; then the descriptor copy.
NTSTATUS AttachChecked(CUacEntity *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice, IAudioHal *pParseDevice,
                       UCHAR ucSubtype)
{
    if (!pEntity || !pDescriptor || !pDevice || !pParseDevice || pDescriptor[0] < 3 ||
        pDescriptor[1] != UAC2_CS_INTERFACE || pDescriptor[2] != ucSubtype)
        return STATUS_INVALID_PARAMETER;
    return pEntity->AttachDescriptor(pDescriptor, pDevice);
}

template <class T> void ChainIfParsed(T *pEntity, NTSTATUS status)
{
    if (NT_SUCCESS(status))
        pEntity->ChainNodes();
}
} // namespace

NTSTATUS CreateUac2InputTerminal(CUac2InputTerminal *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                 IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC2_INPUT_TERMINAL);
    if (!NT_SUCCESS(status))
        return status;
    status = pEntity->ParseDescriptor(pParseDevice);
    ChainIfParsed(pEntity, status);
    return status;
}

NTSTATUS CreateUac2OutputTerminal(CUac2OutputTerminal *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                  IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC2_OUTPUT_TERMINAL);
    if (!NT_SUCCESS(status))
        return status;
    status = pEntity->ParseDescriptor(pParseDevice);
    ChainIfParsed(pEntity, status);
    return status;
}

NTSTATUS CreateUac2MixerUnit(CUac2GenericUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                             IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC2_MIXER_UNIT);
    if (!NT_SUCCESS(status))
        return status;
    status = pEntity->ParseMixer(pParseDevice);
    ChainIfParsed(pEntity, status);
    return status;
}

NTSTATUS CreateUac2ExtensionUnit(CUac2GenericUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                 IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC2_EXTENSION_UNIT);
    if (!NT_SUCCESS(status))
        return status;
    status = pEntity->ParseExtension(pParseDevice);
    ChainIfParsed(pEntity, status);
    return status;
}

NTSTATUS CreateUac2SelectorUnit(CUac2SelectorUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC2_SELECTOR_UNIT);
    if (!NT_SUCCESS(status))
        return status;
    status = pEntity->ParseDescriptor(pParseDevice);
    ChainIfParsed(pEntity, status);
    return status;
}

NTSTATUS CreateUac2FeatureUnit(CUac2FeatureUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                               IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC2_FEATURE_UNIT);
    if (!NT_SUCCESS(status))
        return status;
    pEntity->ReadVendorControlMap();
    status = pEntity->ParseDescriptor(pParseDevice);
    ChainIfParsed(pEntity, status);
    return status;
}

NTSTATUS CreateUac2ClockSource(CUac2ClockSource *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                               IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC2_CLOCK_SOURCE);
    if (!NT_SUCCESS(status))
        return status;
    status = pEntity->ParseDescriptor(pParseDevice);
    ChainIfParsed(pEntity, status);
    return status;
}

namespace
{
template <class T>
NTSTATUS CreateEntity(CUac2Device *pFamily, const UCHAR *pDescriptor,
                      NTSTATUS (*pfnCreate)(T *, const UCHAR *, IAudioHal *, IAudioHal *))
{
    T *pEntity = new (NonPagedPool, UAC2_ENTITY_POOL_TAG) T(NULL, pFamily->GetUnitCount());
    if (!pEntity)
        return STATUS_INSUFFICIENT_RESOURCES;
    IUacUnit *pUnit = pEntity->AsUnit();
    pUnit->AddRef();
    IAudioHal *pHal = static_cast<IAudioHal *>(pFamily);
    NTSTATUS status = pfnCreate(pEntity, pDescriptor, pHal, pHal);
    if (NT_SUCCESS(status) && !NT_SUCCESS(pFamily->AddUnit(pUnit)))
        status = STATUS_INSUFFICIENT_RESOURCES;
    pUnit->Release();
    return status;
}

// Creates the entity of a class-specific descriptor; STATUS_NOT_SUPPORTED
// for a subtype this parse does not serve.
NTSTATUS CreateFromDescriptor(CUac2Device *pFamily, const UCHAR *pDescriptor)
{
    switch (pDescriptor[2])
    {
    case UAC2_INPUT_TERMINAL:
        return CreateEntity<CUac2InputTerminal>(pFamily, pDescriptor, CreateUac2InputTerminal);
    case UAC2_OUTPUT_TERMINAL:
        return CreateEntity<CUac2OutputTerminal>(pFamily, pDescriptor, CreateUac2OutputTerminal);
    case UAC2_MIXER_UNIT:
        return CreateEntity<CUac2GenericUnit>(pFamily, pDescriptor, CreateUac2MixerUnit);
    case UAC2_SELECTOR_UNIT:
        return CreateEntity<CUac2SelectorUnit>(pFamily, pDescriptor, CreateUac2SelectorUnit);
    case UAC2_FEATURE_UNIT:
        return CreateEntity<CUac2FeatureUnit>(pFamily, pDescriptor, CreateUac2FeatureUnit);
    case UAC2_EXTENSION_UNIT:
        return CreateEntity<CUac2GenericUnit>(pFamily, pDescriptor, CreateUac2ExtensionUnit);
    case UAC2_CLOCK_SOURCE:
        return CreateEntity<CUac2ClockSource>(pFamily, pDescriptor, CreateUac2ClockSource);
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

void ResolveSources(CUac2Device *pFamily)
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
            if (!NT_SUCCESS(pFamily->FindFamilyUnit(aulIds[i], &pSource)) ||
                !NT_SUCCESS(CUacEntity::FromUnit(pSource)->GetLastNodeId(&aulIds[i])))
                aulIds[i] = UAC_NO_SOURCE_ID;
        }
        pEntity->ConnectSources(ulCount, aulIds);
    }
}
} // namespace

NTSTATUS ParseUac2AudioControl(CUac2Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength)
{
    PAGED_CODE();
    if (!pFamily || !pDescriptor || ulLength < 9 || pDescriptor[5] != 1 || pDescriptor[6] != 1 ||
        pDescriptor[7] != UAC2_PROTOCOL)
        return STATUS_INVALID_PARAMETER;
    ULONG ulOffset = 9;
    ULONG ulRemaining = ulLength - 9;
    while (ulRemaining > 0)
    {
        const UCHAR *p = pDescriptor + ulOffset;
        ULONG ulDescLength = p[0];
        // A descriptor must hold its length and type, and lie inside what is
        // left; a zero length would never advance.
        if (ulDescLength < 2 || ulDescLength > ulRemaining)
            return STATUS_UNSUCCESSFUL;
        if (p[1] != UAC2_CS_INTERFACE)
            break; // the AudioControl part of the configuration is over
        if (ulDescLength < 3)
            return STATUS_UNSUCCESSFUL;
        if (p[2] != UAC2_HEADER)
        {
            NTSTATUS status = CreateFromDescriptor(pFamily, p);
            // Effect and processing units, clock selectors and multipliers,
            // rate converters and unknown subtypes are not served.
            if (status == STATUS_NOT_SUPPORTED)
                return STATUS_UNSUCCESSFUL;
            if (!NT_SUCCESS(status))
                return status;
        }
        ulOffset += ulDescLength;
        ulRemaining -= ulDescLength;
    }
    ResolveSources(pFamily);
    return STATUS_SUCCESS;
}
