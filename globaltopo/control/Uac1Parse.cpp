// The USB Audio Class 1.0 AudioControl parse: walks the class-specific
// descriptors, creates one entity per terminal or unit (each creating its
// control nodes), then connects every entity to the entities feeding it.
#include "control/UacUnits.h"
#include "core/DeviceFamily.h"

#define UAC_MAX_CONNECTED_SOURCES 9
#define QUIRK_VENDOR 0x1B1C
#define QUIRK_PRODUCT 0x0A04

namespace
{
// Checks common to every creation routine: arguments, descriptor type and
// subtype; then the descriptor copy.
NTSTATUS AttachChecked(CUacEntity *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice, IAudioHal *pParseDevice,
                       UCHAR ucSubtype)
{
    if (!pEntity || !pDescriptor || !pDevice || !pParseDevice || pDescriptor[0] < 3 ||
        pDescriptor[1] != UAC1_CS_INTERFACE || pDescriptor[2] != ucSubtype)
        return STATUS_INVALID_PARAMETER;
    return pEntity->AttachDescriptor(pDescriptor, pDevice);
}

template <class T> NTSTATUS FinishCreate(T *pEntity, IAudioHal *pParseDevice)
{
    NTSTATUS status = pEntity->ParseDescriptor(pParseDevice);
    if (NT_SUCCESS(status))
        pEntity->ChainNodes();
    return status;
}
} // namespace

NTSTATUS CreateUac1InputTerminal(CUac1InputTerminal *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                 IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC1_INPUT_TERMINAL);
    return NT_SUCCESS(status) ? FinishCreate(pEntity, pParseDevice) : status;
}

NTSTATUS CreateUac1OutputTerminal(CUac1OutputTerminal *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                  IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC1_OUTPUT_TERMINAL);
    return NT_SUCCESS(status) ? FinishCreate(pEntity, pParseDevice) : status;
}

NTSTATUS CreateUac1MixerUnit(CUac1MixerUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                             IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC1_MIXER_UNIT);
    return NT_SUCCESS(status) ? FinishCreate(pEntity, pParseDevice) : status;
}

NTSTATUS CreateUac1SelectorUnit(CUac1SelectorUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                                IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC1_SELECTOR_UNIT);
    return NT_SUCCESS(status) ? FinishCreate(pEntity, pParseDevice) : status;
}

NTSTATUS CreateUac1FeatureUnit(CUac1FeatureUnit *pEntity, const UCHAR *pDescriptor, IAudioHal *pDevice,
                               IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = AttachChecked(pEntity, pDescriptor, pDevice, pParseDevice, UAC1_FEATURE_UNIT);
    if (!NT_SUCCESS(status))
        return status;
    pEntity->ReadVendorControlMap();
    return FinishCreate(pEntity, pParseDevice);
}

namespace
{
template <class T>
NTSTATUS CreateEntity(CUac1Device *pFamily, const UCHAR *pDescriptor,
                      NTSTATUS (*pfnCreate)(T *, const UCHAR *, IAudioHal *, IAudioHal *))
{
    T *pEntity = new (NonPagedPool, UAC1_ENTITY_POOL_TAG) T(NULL, pFamily->GetUnitCount());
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

NTSTATUS CreateFromDescriptor(CUac1Device *pFamily, const UCHAR *pDescriptor)
{
    switch (pDescriptor[2])
    {
    case UAC1_INPUT_TERMINAL:
        return CreateEntity<CUac1InputTerminal>(pFamily, pDescriptor, CreateUac1InputTerminal);
    case UAC1_OUTPUT_TERMINAL: {
        // One headset of this vendor reports its headphone output as a
        // speaker; the device's copy of its configuration is corrected, so
        // that the entity and every later reader see headphones.
        UCHAR *p = const_cast<UCHAR *>(pDescriptor);
        if (pFamily->GetVendorId() == QUIRK_VENDOR && p[0] >= 6 && p[3] == 16 && p[4] == 0x01 && p[5] == 0x03)
            p[4] = 0x02;
        return CreateEntity<CUac1OutputTerminal>(pFamily, pDescriptor, CreateUac1OutputTerminal);
    }
    case UAC1_MIXER_UNIT:
        return CreateEntity<CUac1MixerUnit>(pFamily, pDescriptor, CreateUac1MixerUnit);
    case UAC1_SELECTOR_UNIT:
        return CreateEntity<CUac1SelectorUnit>(pFamily, pDescriptor, CreateUac1SelectorUnit);
    default:
        return CreateEntity<CUac1FeatureUnit>(pFamily, pDescriptor, CreateUac1FeatureUnit);
    }
}

void ResolveSources(CUac1Device *pFamily)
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
            continue; // a unit with more inputs stays unconnected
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

NTSTATUS CheckQuirkDevice(CUac1Device *pFamily)
{
    if (pFamily->GetVendorId() != QUIRK_VENDOR || pFamily->GetProductId() != QUIRK_PRODUCT)
        return STATUS_SUCCESS;
    static const ULONG aulIds[2] = {16, 64};
    for (ULONG i = 0; i < 2; ++i)
    {
        IUacUnit *pUnit = NULL;
        NTSTATUS status = pFamily->FindFamilyUnit(aulIds[i], &pUnit);
        if (!NT_SUCCESS(status))
            return status;
        if (pUnit->GetNodeType() != UAC1_OUTPUT_TERMINAL)
            return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
} // namespace

NTSTATUS ParseUac1AudioControl(CUac1Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength)
{
    PAGED_CODE();
    if (!pFamily || !pDescriptor || ulLength < 9 || pDescriptor[5] != 1 || pDescriptor[6] != 1 || pDescriptor[7] != 0)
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
        if (p[1] != UAC1_CS_INTERFACE)
            break; // the AudioControl part of the configuration is over
        if (ulDescLength < 3)
            return STATUS_UNSUCCESSFUL;
        UCHAR ucSubtype = p[2];
        if (ucSubtype >= UAC1_INPUT_TERMINAL && ucSubtype <= UAC1_FEATURE_UNIT)
        {
            NTSTATUS status = CreateFromDescriptor(pFamily, p);
            if (!NT_SUCCESS(status))
                return status;
        }
        else if (ucSubtype != UAC1_HEADER)
        {
            return STATUS_UNSUCCESSFUL; // processing and extension units are not served
        }
        ulOffset += ulDescLength;
        ulRemaining -= ulDescLength;
    }
    ResolveSources(pFamily);
    return CheckQuirkDevice(pFamily);
}
