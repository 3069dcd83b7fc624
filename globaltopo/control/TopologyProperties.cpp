// The topology filter's automation tables, property handlers and
// control-change events. Property requests arrive at PASSIVE_LEVEL on the
// requester's thread; no handler takes a lock or keeps state. Every answer a
// handler fills is zeroed first, so no byte the node did not write reaches
// the requester.
#include "control/TopologyMiniport.h"

#define ACCESS_GET_SET_BASIC (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)
#define ACCESS_SET_BASIC (KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)
#define ACCESS_GET_BASIC (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT)
#define GET KSPROPERTY_TYPE_GET
#define SET KSPROPERTY_TYPE_SET
#define BASIC KSPROPERTY_TYPE_BASICSUPPORT

// ---------------------------------------------------------------------------
// Automation tables
// ---------------------------------------------------------------------------
namespace
{
const PCEVENT_ITEM ControlChangeEvent[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
     CTopologyMiniport::ControlChangeEventHandler},
};

const PCPROPERTY_ITEM PropertiesVolume[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, ACCESS_GET_SET_BASIC, CTopologyMiniport::PropertyHandlerLevel},
    {&PROPSETID_DriverPrivate, DRIVERPRIVATE_LEVEL_NOTIFY, SET, CTopologyMiniport::PropertyHandlerLevel},
};
const PCPROPERTY_ITEM PropertiesTone[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, ACCESS_GET_SET_BASIC, CTopologyMiniport::PropertyHandlerLevel},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, ACCESS_GET_SET_BASIC, CTopologyMiniport::PropertyHandlerLevel},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, ACCESS_GET_SET_BASIC, CTopologyMiniport::PropertyHandlerLevel},
    {&PROPSETID_DriverPrivate, DRIVERPRIVATE_LEVEL_NOTIFY, SET, CTopologyMiniport::PropertyHandlerLevel},
};
const PCPROPERTY_ITEM PropertiesMute[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, ACCESS_GET_SET_BASIC, CTopologyMiniport::PropertyHandlerBoolean},
};
const PCPROPERTY_ITEM PropertiesAgc[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, ACCESS_GET_SET_BASIC, CTopologyMiniport::PropertyHandlerBoolean},
};
const PCPROPERTY_ITEM PropertiesLoudness[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, ACCESS_GET_SET_BASIC, CTopologyMiniport::PropertyHandlerBoolean},
};
const PCPROPERTY_ITEM PropertiesMux[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, GET | SET, CTopologyMiniport::PropertyHandlerMuxSource},
};
const PCPROPERTY_ITEM PropertiesDevSpecific[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, ACCESS_GET_SET_BASIC,
     CTopologyMiniport::PropertyHandlerDevSpecific},
};
const PCPROPERTY_ITEM PropertiesPrivateNode[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, ACCESS_GET_SET_BASIC,
     CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_NodeFunction, NODEFUNCTION_GUID, GET, CTopologyMiniport::PropertyHandlerNodeFunction},
};
const PCPROPERTY_ITEM PropertiesOutputSelect[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, ACCESS_SET_BASIC,
     CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_NodeFunction, NODEFUNCTION_GUID, GET, CTopologyMiniport::PropertyHandlerNodeFunction},
    {&PROPSETID_OutputSelect, OUTPUTSELECT_TYPES, GET, CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_OutputSelect, OUTPUTSELECT_CURRENT, GET, CTopologyMiniport::PropertyHandlerDevSpecific},
};
const PCPROPERTY_ITEM PropertiesNodeExtension[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, ACCESS_SET_BASIC,
     CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_NodeFunction, NODEFUNCTION_GUID, GET, CTopologyMiniport::PropertyHandlerNodeFunction},
    {&PROPSETID_NodeExtension, NODEEXT_INFO, GET, CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_NodeExtension, NODEEXT_COUNT, GET, CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_NodeExtension, NODEEXT_SET_VALUES, SET, CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_NodeExtension, NODEEXT_GET_VALUES, GET, CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_NodeExtension, NODEEXT_ITEM, GET, CTopologyMiniport::PropertyHandlerDevSpecific},
};
const PCPROPERTY_ITEM PropertiesVendorNode[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, ACCESS_GET_SET_BASIC,
     CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_NodeFunction, NODEFUNCTION_GUID, GET, CTopologyMiniport::PropertyHandlerNodeFunction},
    {&PROPSETID_VendorNode, VENDORNODE_NAME, GET, CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_VendorNode, VENDORNODE_CURRENT, GET, CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_VendorNode, VENDORNODE_ITEM, GET, CTopologyMiniport::PropertyHandlerDevSpecific},
    {&PROPSETID_VendorNode, VENDORNODE_VALUES, GET | SET, CTopologyMiniport::PropertyHandlerDevSpecific},
};
const PCPROPERTY_ITEM PropertiesFilter[] = {
    {&PROPSETID_DriverPrivate, DRIVERPRIVATE_VERSION, GET, CTopologyMiniport::PropertyHandlerDriverVersion},
    {&PROPSETID_DriverPrivate, DRIVERPRIVATE_JACK_DESCRIPTION, ACCESS_GET_BASIC,
     CTopologyMiniport::PropertyHandlerPrivateJack},
    {&PROPSETID_PinTerminal, PINTERMINAL_RECORD, ACCESS_GET_BASIC, CTopologyMiniport::PropertyHandlerPinTerminal},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, ACCESS_GET_BASIC, CTopologyMiniport::PropertyHandlerJack},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, ACCESS_GET_BASIC, CTopologyMiniport::PropertyHandlerJack},
};
} // namespace

DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationVolume, PropertiesVolume, ControlChangeEvent);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTone, PropertiesTone, ControlChangeEvent);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationMute, PropertiesMute, ControlChangeEvent);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationAgc, PropertiesAgc, ControlChangeEvent);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationLoudness, PropertiesLoudness, ControlChangeEvent);
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationMux, PropertiesMux);
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationDevSpecific, PropertiesDevSpecific);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationPrivateNode, PropertiesPrivateNode, ControlChangeEvent);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationOutputSelect, PropertiesOutputSelect, ControlChangeEvent);
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationNodeExtension, PropertiesNodeExtension);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationVendorNode, PropertiesVendorNode, ControlChangeEvent);
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationFilter, PropertiesFilter);

// ---------------------------------------------------------------------------
// Answer helpers
// ---------------------------------------------------------------------------
namespace
{
#define DESCRIPTION_BYTES ((ULONG)sizeof(KSPROPERTY_DESCRIPTION))
#define MEMBERS_HEADER_BYTES ((ULONG)sizeof(KSPROPERTY_MEMBERSHEADER))

// The first ULONG of the instance: the channel of a node request, the pin of
// a pin request.
BOOLEAN InstanceUlong(PPCPROPERTY_REQUEST r, ULONG ulIndex, ULONG *pulValue)
{
    if (!r->Instance || r->InstanceSize / sizeof(ULONG) <= ulIndex)
        return FALSE;
    RtlCopyMemory(pulValue, static_cast<PUCHAR>(r->Instance) + ulIndex * sizeof(ULONG), sizeof(ULONG));
    return TRUE;
}

BOOLEAN HasValue(PPCPROPERTY_REQUEST r, ULONG ulBytes)
{
    return r->Value && r->ValueSize >= ulBytes;
}

ULONG ValueUlong(PPCPROPERTY_REQUEST r)
{
    ULONG v;
    RtlCopyMemory(&v, r->Value, sizeof(v));
    return v;
}

void PutUlong(PPCPROPERTY_REQUEST r, ULONG v)
{
    RtlCopyMemory(r->Value, &v, sizeof(v));
    r->ValueSize = sizeof(ULONG);
}

BOOLEAN IsSet(PPCPROPERTY_REQUEST r, const GUID &Set)
{
    return r->PropertyItem && r->PropertyItem->Set && IsEqualGUID(*r->PropertyItem->Set, Set);
}

ULONG PropertyId(PPCPROPERTY_REQUEST r)
{
    return r->PropertyItem ? r->PropertyItem->Id : ULONG(-1);
}

// Basic support in three sizes: below 4 bytes the full size (or 0 for the
// pin properties) with STATUS_BUFFER_TOO_SMALL; up to the description the
// access flags; from the description on the description, and the members
// when the buffer holds the full size A. Members are written by `fill` into
// the bytes after the description.
template <class F>
NTSTATUS AnswerBasicSupport(PPCPROPERTY_REQUEST r, ULONG ulAccess, const GUID *pTypeSet, ULONG ulValueType,
                            ULONG ulFullSize, BOOLEAN bMembers, ULONG ulSmallAnswer, F fill)
{
    if (r->ValueSize < sizeof(ULONG))
    {
        r->ValueSize = ulSmallAnswer;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!r->Value)
        return STATUS_INVALID_PARAMETER;
    if (r->ValueSize < DESCRIPTION_BYTES)
    {
        PutUlong(r, ulAccess);
        return STATUS_SUCCESS;
    }
    KSPROPERTY_DESCRIPTION d;
    RtlZeroMemory(&d, sizeof(d));
    d.AccessFlags = ulAccess;
    d.DescriptionSize = ulFullSize;
    if (pTypeSet)
    {
        d.PropTypeSet.Set = *pTypeSet;
        d.PropTypeSet.Id = ulValueType;
    }
    if (r->ValueSize < ulFullSize || !bMembers)
    {
        RtlCopyMemory(r->Value, &d, sizeof(d));
        r->ValueSize = DESCRIPTION_BYTES;
        return STATUS_SUCCESS;
    }
    PUCHAR pOut = static_cast<PUCHAR>(r->Value);
    RtlZeroMemory(pOut, ulFullSize);
    NTSTATUS status = fill(pOut + DESCRIPTION_BYTES);
    if (!NT_SUCCESS(status))
        return status;
    d.MembersListCount = 1;
    RtlCopyMemory(pOut, &d, sizeof(d));
    r->ValueSize = ulFullSize;
    return STATUS_SUCCESS;
}

void PutMembersHeader(PUCHAR p, ULONG ulFlags, ULONG ulSize, ULONG ulCount, ULONG ulHeaderFlags)
{
    KSPROPERTY_MEMBERSHEADER h = {ulFlags, ulSize, ulCount, ulHeaderFlags};
    RtlCopyMemory(p, &h, sizeof(h));
}

// The full basic-support size of a per-channel control, or 0 when the
// channel count cannot be described in one answer.
ULONG ChannelBasicSupportSize(ULONG ulChannels)
{
    ULONG64 ullSize =
        (ULONG64)DESCRIPTION_BYTES + MEMBERS_HEADER_BYTES + (ULONG64)ulChannels * sizeof(KSPROPERTY_STEPPING_LONG);
    return ullSize > 0xFFFF ? 0 : (ULONG)ullSize;
}

NTSTATUS FillDevSpecificDescription(PPCPROPERTY_REQUEST r, ULONG ulValueType, const GUID &Function)
{
    if (r->Verb != KSPROPERTY_TYPE_BASICSUPPORT)
        return STATUS_UNSUCCESSFUL;
    const ULONG ulMember = 24;
    return AnswerBasicSupport(r, SET | BASIC, &KSPROPTYPESETID_General, ulValueType,
                              DESCRIPTION_BYTES + MEMBERS_HEADER_BYTES + ulMember, TRUE,
                              DESCRIPTION_BYTES + MEMBERS_HEADER_BYTES + ulMember, [&](PUCHAR p) {
                                  PutMembersHeader(p, KSPROPERTY_MEMBER_VALUES, ulMember, 1, 0);
                                  p += MEMBERS_HEADER_BYTES;
                                  ULONG ulSize = ulMember;
                                  RtlCopyMemory(p, &ulSize, sizeof(ULONG));
                                  RtlCopyMemory(p + 4, &Function, sizeof(GUID));
                                  return STATUS_SUCCESS;
                              });
}

NTSTATUS ReturnUlongValue(PPCPROPERTY_REQUEST r, ULONG v)
{
    if (r->Verb != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_PARAMETER;
    if (r->ValueSize == 0)
    {
        r->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (r->ValueSize < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    if (!r->Value)
        return STATUS_INVALID_PARAMETER;
    PutUlong(r, v);
    return STATUS_SUCCESS;
}

NTSTATUS ReturnUlongList(PPCPROPERTY_REQUEST r, ULONG n, const ULONG *pValues)
{
    if (r->Verb != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_PARAMETER;
    ULONG64 ullSize = sizeof(KSMULTIPLE_ITEM) + (ULONG64)n * sizeof(ULONG);
    if (ullSize > 0xFFFFFFFF)
        return STATUS_INVALID_PARAMETER;
    ULONG ulSize = (ULONG)ullSize;
    if (r->ValueSize == 0)
    {
        r->ValueSize = ulSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (r->ValueSize < ulSize)
        return STATUS_BUFFER_TOO_SMALL;
    if (!r->Value)
        return STATUS_INVALID_PARAMETER;
    KSMULTIPLE_ITEM h = {ulSize, n};
    RtlCopyMemory(r->Value, &h, sizeof(h));
    if (n)
        RtlCopyMemory(static_cast<PUCHAR>(r->Value) + sizeof(h), pValues, (SIZE_T)n * sizeof(ULONG));
    r->ValueSize = ulSize;
    return STATUS_SUCCESS;
}

// A value list's first and count lie inside a list of `limit` values.
BOOLEAN ListRangeInside(ULONG ulFirst, ULONG ulCount, ULONG ulLimit)
{
    return (ULONG64)ulFirst + ulCount <= ulLimit;
}

// SET of a value list: instance {first, count, values[]}; the count is what
// the instance holds.
template <class T> NTSTATUS SetValueList(PPCPROPERTY_REQUEST r, T *pTarget, ULONG ulLimit)
{
    ULONG ulFirst;
    if (r->InstanceSize < 12 || !InstanceUlong(r, 0, &ulFirst))
        return STATUS_INVALID_PARAMETER;
    ULONG ulCount = (r->InstanceSize - 8) / sizeof(ULONG);
    if (!ListRangeInside(ulFirst, ulCount, ulLimit))
        return STATUS_INVALID_PARAMETER;
    const ULONG *pValues = reinterpret_cast<const ULONG *>(static_cast<PUCHAR>(r->Instance) + 8);
    return pTarget->SetValues(ulFirst, ulCount, pValues);
}

// GET of a value list: instance {first, count}; the answer is {size, count,
// values[count]}.
template <class T> NTSTATUS GetValueList(PPCPROPERTY_REQUEST r, T *pSource, ULONG ulLimit)
{
    ULONG ulFirst, ulCount;
    if (r->InstanceSize < 8 || !InstanceUlong(r, 0, &ulFirst) || !InstanceUlong(r, 1, &ulCount))
        return STATUS_INVALID_PARAMETER;
    if (!r->Value || r->ValueSize < 8 || ulCount > (r->ValueSize - 8) / sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    if (!ListRangeInside(ulFirst, ulCount, ulLimit))
        return STATUS_INVALID_PARAMETER;
    ULONG ulSize = 8 + ulCount * (ULONG)sizeof(ULONG);
    PUCHAR pOut = static_cast<PUCHAR>(r->Value);
    RtlZeroMemory(pOut, ulSize);
    NTSTATUS status = pSource->GetValues(ulFirst, ulCount, reinterpret_cast<ULONG *>(pOut + 8));
    if (!NT_SUCCESS(status))
        return status;
    KSMULTIPLE_ITEM h = {ulSize, ulCount};
    RtlCopyMemory(pOut, &h, sizeof(h));
    r->ValueSize = ulSize;
    return STATUS_SUCCESS;
}

template <class T> NTSTATUS GetListItem(PPCPROPERTY_REQUEST r, T *pSource)
{
    ULONG ulIndex;
    if (!InstanceUlong(r, 0, &ulIndex) || !HasValue(r, 12))
        return STATUS_INVALID_PARAMETER;
    ULONG *p = static_cast<ULONG *>(r->Value);
    RtlZeroMemory(p, 12);
    NTSTATUS status = pSource->GetItem(ulIndex, p, p + 1, p + 2);
    if (NT_SUCCESS(status))
        r->ValueSize = 12;
    return status;
}

// The function GUID a private node answers by its node type.
const GUID *NodeFunction(ULONG ulType)
{
    switch (ulType)
    {
    case UacNodeInputGainPad:
        return &NODEFUNC_INPUT_GAIN_PAD;
    case UacNodeOutputSelect:
        return &NODEFUNC_OUTPUT_SELECT;
    case 15:
        return &NODEFUNC_CAPTURE_EXTENSION;
    case 17:
        return &NODEFUNC_RANGED_VALUE;
    case UacNodeVendorSwitch:
    case 19:
        return &NODEFUNC_VENDOR_SWITCH;
    case 20:
        return &PROPSETID_NodeExtension;
    case UacNodeDeviceSwitch:
        return &NODEFUNC_DEVICE_SWITCH;
    case UacNodeVendor:
        return &PROPSETID_VendorNode;
    default:
        return NULL;
    }
}

// A node interface, queried for one request and released after it.
template <class T> class CNodeInterface
{
  public:
    CNodeInterface() : m_p(NULL)
    {
    }
    ~CNodeInterface()
    {
        if (m_p)
            m_p->Release();
    }
    NTSTATUS Query(IUacUnit *pUnit, REFIID Iid)
    {
        NTSTATUS status = pUnit->QueryInterface(Iid, reinterpret_cast<PVOID *>(&m_p));
        if (NT_SUCCESS(status) && !m_p)
            status = STATUS_UNSUCCESSFUL;
        return status;
    }
    T *operator->() const
    {
        return m_p;
    }
    T *Get() const
    {
        return m_p;
    }

  private:
    T *m_p;
};
} // namespace

// ---------------------------------------------------------------------------
// Entry handlers
// ---------------------------------------------------------------------------
CTopologyMiniport *CTopologyMiniport::FromRequest(PUNKNOWN pMajorTarget)
{
    // The port passes the miniport's IMiniportTopology as the major target.
    return pMajorTarget ? static_cast<CTopologyMiniport *>(static_cast<IMiniportTopology *>(pMajorTarget)) : NULL;
}

NTSTATUS CTopologyMiniport::PropertyHandlerLevel(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    CTopologyMiniport *pThis = FromRequest(r->MajorTarget);
    ULONG ulId = PropertyId(r);
    BOOLEAN bAudio =
        IsSet(r, KSPROPSETID_Audio) && (ulId == KSPROPERTY_AUDIO_VOLUMELEVEL || ulId == KSPROPERTY_AUDIO_BASS ||
                                        ulId == KSPROPERTY_AUDIO_MID || ulId == KSPROPERTY_AUDIO_TREBLE);
    BOOLEAN bNotify = IsSet(r, PROPSETID_DriverPrivate) && ulId == DRIVERPRIVATE_LEVEL_NOTIFY;
    if (!pThis || (!bAudio && !bNotify))
        return STATUS_INVALID_PARAMETER;
    return pThis->LevelProperty(r);
}

NTSTATUS CTopologyMiniport::PropertyHandlerBoolean(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    CTopologyMiniport *pThis = FromRequest(r->MajorTarget);
    ULONG ulId = PropertyId(r);
    if (!pThis || !IsSet(r, KSPROPSETID_Audio) ||
        (ulId != KSPROPERTY_AUDIO_MUTE && ulId != KSPROPERTY_AUDIO_AGC && ulId != KSPROPERTY_AUDIO_LOUDNESS))
        return STATUS_INVALID_PARAMETER;
    return pThis->BooleanProperty(r);
}

NTSTATUS CTopologyMiniport::PropertyHandlerMuxSource(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    CTopologyMiniport *pThis = FromRequest(r->MajorTarget);
    if (!pThis || !IsSet(r, KSPROPSETID_Audio) || PropertyId(r) != KSPROPERTY_AUDIO_MUX_SOURCE)
        return STATUS_INVALID_PARAMETER;
    return pThis->MuxSourceProperty(r);
}

NTSTATUS CTopologyMiniport::PropertyHandlerNodeFunction(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    CTopologyMiniport *pThis = FromRequest(r->MajorTarget);
    if (!pThis || !IsSet(r, PROPSETID_NodeFunction) || PropertyId(r) != NODEFUNCTION_GUID)
        return STATUS_INVALID_PARAMETER;
    return pThis->GetNodeFunctionGuid(r);
}

NTSTATUS CTopologyMiniport::PropertyHandlerDevSpecific(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    CTopologyMiniport *pThis = FromRequest(r->MajorTarget);
    if (!pThis)
        return STATUS_INVALID_PARAMETER;
    return pThis->DispatchDevSpecific(r);
}

NTSTATUS CTopologyMiniport::PropertyHandlerDriverVersion(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    if (!IsSet(r, PROPSETID_DriverPrivate) || PropertyId(r) != DRIVERPRIVATE_VERSION)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!HasValue(r, sizeof(ULONG)))
        return STATUS_INVALID_PARAMETER;
    PutUlong(r, TOPOLOGY_DRIVER_VERSION);
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyMiniport::PropertyHandlerPrivateJack(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    CTopologyMiniport *pThis = FromRequest(r->MajorTarget);
    if (!pThis || !IsSet(r, PROPSETID_DriverPrivate) || PropertyId(r) != DRIVERPRIVATE_JACK_DESCRIPTION)
        return STATUS_INVALID_DEVICE_REQUEST;
    return pThis->JackDescriptionProperty(r);
}

NTSTATUS CTopologyMiniport::PropertyHandlerJack(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    CTopologyMiniport *pThis = FromRequest(r->MajorTarget);
    if (!pThis || !IsSet(r, KSPROPSETID_Jack))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (PropertyId(r) == KSPROPERTY_JACK_DESCRIPTION)
        return pThis->JackDescriptionProperty(r);
    if (PropertyId(r) == KSPROPERTY_JACK_DESCRIPTION2)
        return pThis->JackDescription2Property(r);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CTopologyMiniport::PropertyHandlerPinTerminal(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    CTopologyMiniport *pThis = FromRequest(r->MajorTarget);
    if (!pThis || !IsSet(r, PROPSETID_PinTerminal) || PropertyId(r) != PINTERMINAL_RECORD)
        return STATUS_INVALID_DEVICE_REQUEST;
    return pThis->PinTerminalRecordProperty(r);
}

// ---------------------------------------------------------------------------
// Node workers
// ---------------------------------------------------------------------------
NTSTATUS CTopologyMiniport::LevelProperty(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    TopologyEntry *pNode = r->Node < m_ulNodeCount ? NodeAt(r->Node) : NULL;
    if (!pNode)
        return STATUS_INVALID_PARAMETER;
    ULONG ulType = pNode->pUnit->GetNodeType();
    ULONG ulId = PropertyId(r);
    BOOLEAN bNotify = IsSet(r, PROPSETID_DriverPrivate) && ulId == DRIVERPRIVATE_LEVEL_NOTIFY;
    // A node answers only the property it is: a tone node only its own band.
    BOOLEAN bAgrees = bNotify || ((ulType == UacNodeVolume || ulType == 16) && ulId == KSPROPERTY_AUDIO_VOLUMELEVEL) ||
                      (ulType == UacNodeBass && ulId == KSPROPERTY_AUDIO_BASS) ||
                      (ulType == UacNodeMid && ulId == KSPROPERTY_AUDIO_MID) ||
                      (ulType == UacNodeTreble && ulId == KSPROPERTY_AUDIO_TREBLE);
    if (!bAgrees)
        return STATUS_INVALID_PARAMETER;
    CNodeInterface<ILevelControl> Level;
    NTSTATUS status = Level.Query(pNode->pUnit, IID_ILevelControl);
    if (!NT_SUCCESS(status))
        return status;

    ULONG ulChannel = 0;
    switch (r->Verb)
    {
    case KSPROPERTY_TYPE_GET: {
        if (!InstanceUlong(r, 0, &ulChannel) || !HasValue(r, sizeof(LONG)))
            return STATUS_INVALID_PARAMETER;
        LONG lValue = 0;
        status = Level->GetValue(ulChannel, &lValue);
        if (NT_SUCCESS(status))
            PutUlong(r, (ULONG)lValue);
        return status;
    }
    case KSPROPERTY_TYPE_SET: {
        if (!InstanceUlong(r, 0, &ulChannel) || !HasValue(r, sizeof(LONG)))
            return STATUS_INVALID_PARAMETER;
        status = Level->SetValue(ulChannel, (LONG)ValueUlong(r));
        if (!NT_SUCCESS(status))
            return status;
        r->ValueSize = sizeof(LONG);
        if (bNotify)
            GenerateControlChangeEvent(pNode->ulIndex);
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_TYPE_BASICSUPPORT: {
        ULONG ulChannels = 0;
        status = Level->GetChannelCount(&ulChannels);
        if (!NT_SUCCESS(status))
            return status;
        ULONG ulFull = ChannelBasicSupportSize(ulChannels);
        if (!ulFull)
            return STATUS_INVALID_PARAMETER;
        return AnswerBasicSupport(
            r, ACCESS_GET_SET_BASIC, &KSPROPTYPESETID_General, VT_I4, ulFull, TRUE, ulFull, [&](PUCHAR p) {
                LONG lMax = 0, lMin = 0, lStep = 0;
                NTSTATUS s = Level->GetRange(&lMax, &lMin, &lStep);
                if (!NT_SUCCESS(s))
                    return s;
                PutMembersHeader(p, KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), ulChannels,
                                 KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
                p += MEMBERS_HEADER_BYTES;
                for (ULONG i = 0; i < ulChannels; ++i)
                {
                    KSPROPERTY_STEPPING_LONG s1;
                    RtlZeroMemory(&s1, sizeof(s1));
                    s1.SteppingDelta = (ULONG)lStep;
                    s1.Bounds.SignedMinimum = lMin;
                    s1.Bounds.SignedMaximum = lMax;
                    RtlCopyMemory(p + i * sizeof(s1), &s1, sizeof(s1));
                }
                return STATUS_SUCCESS;
            });
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CTopologyMiniport::BooleanProperty(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    TopologyEntry *pNode = r->Node < m_ulNodeCount ? NodeAt(r->Node) : NULL;
    if (!pNode)
        return STATUS_INVALID_PARAMETER;
    ULONG ulType = pNode->pUnit->GetNodeType();
    ULONG ulId = PropertyId(r);
    if (!((ulType == UacNodeMute && ulId == KSPROPERTY_AUDIO_MUTE) ||
          (ulType == UacNodeAgc && ulId == KSPROPERTY_AUDIO_AGC) ||
          (ulType == UacNodeLoudness && ulId == KSPROPERTY_AUDIO_LOUDNESS)))
        return STATUS_INVALID_PARAMETER;
    CNodeInterface<IBooleanControl> Boolean;
    NTSTATUS status = Boolean.Query(pNode->pUnit, IID_IBooleanControl);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulChannel = 0;
    switch (r->Verb)
    {
    case KSPROPERTY_TYPE_GET:
        if (!InstanceUlong(r, 0, &ulChannel) || !HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        RtlZeroMemory(r->Value, sizeof(ULONG));
        status = Boolean->GetValue(ulChannel, static_cast<UCHAR *>(r->Value));
        if (NT_SUCCESS(status))
            r->ValueSize = sizeof(ULONG);
        return status;
    case KSPROPERTY_TYPE_SET:
        if (!InstanceUlong(r, 0, &ulChannel) || !HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        status = Boolean->SetValue(ulChannel, ValueUlong(r) != 0 ? 1 : 0);
        if (NT_SUCCESS(status))
            r->ValueSize = sizeof(ULONG);
        return status;
    case KSPROPERTY_TYPE_BASICSUPPORT: {
        ULONG ulChannels = 0;
        status = Boolean->GetChannelCount(&ulChannels);
        if (!NT_SUCCESS(status))
            return status;
        ULONG ulFull = ChannelBasicSupportSize(ulChannels);
        if (!ulFull)
            return STATUS_INVALID_PARAMETER;
        return AnswerBasicSupport(
            r, ACCESS_GET_SET_BASIC, &KSPROPTYPESETID_General, VT_BOOL, ulFull, TRUE, ulFull, [&](PUCHAR p) {
                PutMembersHeader(p, KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), ulChannels,
                                 KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
                p += MEMBERS_HEADER_BYTES;
                for (ULONG i = 0; i < ulChannels; ++i)
                {
                    KSPROPERTY_STEPPING_LONG s1;
                    RtlZeroMemory(&s1, sizeof(s1));
                    s1.SteppingDelta = 1;
                    s1.Bounds.SignedMinimum = 0;
                    s1.Bounds.SignedMaximum = 1;
                    RtlCopyMemory(p + i * sizeof(s1), &s1, sizeof(s1));
                }
                return STATUS_SUCCESS;
            });
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CTopologyMiniport::MuxSourceProperty(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    TopologyEntry *pNode = r->Node < m_ulNodeCount ? NodeAt(r->Node) : NULL;
    if (!pNode || !HasValue(r, sizeof(ULONG)))
        return STATUS_INVALID_PARAMETER;
    CNodeInterface<ISelectorControl> Selector;
    NTSTATUS status = Selector.Query(pNode->pUnit, IID_ISelectorControl);
    if (!NT_SUCCESS(status))
        return status;
    if (r->Verb == KSPROPERTY_TYPE_GET)
    {
        ULONG ulPosition = 0;
        status = Selector->GetPosition(&ulPosition);
        if (NT_SUCCESS(status))
            PutUlong(r, ulPosition);
        return status;
    }
    if (r->Verb == KSPROPERTY_TYPE_SET)
    {
        status = Selector->SetPosition(ValueUlong(r));
        if (NT_SUCCESS(status))
            r->ValueSize = sizeof(ULONG);
        return status;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CTopologyMiniport::GetNodeFunctionGuid(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    TopologyEntry *pNode = r->Node < m_ulNodeCount ? NodeAt(r->Node) : NULL;
    if (!pNode || r->Verb != KSPROPERTY_TYPE_GET || !HasValue(r, sizeof(GUID)))
        return STATUS_INVALID_PARAMETER;
    const GUID *pFunction = NodeFunction(pNode->pUnit->GetNodeType());
    if (!pFunction)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(r->Value, pFunction, sizeof(GUID));
    r->ValueSize = sizeof(GUID);
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyMiniport::DispatchDevSpecific(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    TopologyEntry *pNode = r->Node < m_ulNodeCount ? NodeAt(r->Node) : NULL;
    if (!pNode)
        return STATUS_INVALID_PARAMETER;
    IUacUnit *pUnit = pNode->pUnit;
    switch (pUnit->GetNodeType())
    {
    case UacNodeInputGainPad:
        return DevSpecificLevel(r, pUnit);
    case UacNodeOutputSelect:
        return OutputSelectProperty(r, pUnit);
    case 15:
        return DevSpecificCaptureExtension(r, pUnit, FALSE);
    case 17:
        return DevSpecificRangedValue(r, pUnit);
    case UacNodeVendorSwitch:
    case UacNodeDeviceSwitch:
        return DevSpecificBoolean(r, pUnit);
    case 19:
        return DevSpecificCaptureExtension(r, pUnit, TRUE);
    case 20:
        return NodeExtensionProperty(r, pUnit);
    case UacNodeVendor:
        return VendorNodeProperty(r, pUnit);
    default:
        return DevSpecificDefault(r);
    }
}

NTSTATUS CTopologyMiniport::DevSpecificDefault(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    switch (r->Verb)
    {
    case KSPROPERTY_TYPE_SET:
        if (!HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        r->ValueSize = sizeof(ULONG); // accepted and ignored
        return STATUS_SUCCESS;
    case KSPROPERTY_TYPE_BASICSUPPORT: {
        const ULONG ulFull = DESCRIPTION_BYTES + MEMBERS_HEADER_BYTES + 8;
        return AnswerBasicSupport(r, SET | BASIC, &KSPROPTYPESETID_General, VT_UI4, ulFull, TRUE, ulFull,
                                  [&](PUCHAR p) {
                                      PutMembersHeader(p, KSPROPERTY_MEMBER_RANGES, 8, 1, 0);
                                      KSPROPERTY_BOUNDS_LONG b;
                                      b.UnsignedMinimum = 0;
                                      b.UnsignedMaximum = 0xFFFFFFFF;
                                      RtlCopyMemory(p + MEMBERS_HEADER_BYTES, &b, sizeof(b));
                                      return STATUS_SUCCESS;
                                  });
    }
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS CTopologyMiniport::DevSpecificBoolean(PPCPROPERTY_REQUEST r, IUacUnit *pUnit)
{
    PAGED_CODE();
    CNodeInterface<IBooleanControl> Boolean;
    NTSTATUS status = Boolean.Query(pUnit, IID_IBooleanControl);
    if (!NT_SUCCESS(status))
        return status;
    switch (r->Verb)
    {
    case KSPROPERTY_TYPE_GET:
        if (!HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        RtlZeroMemory(r->Value, sizeof(ULONG));
        status = Boolean->GetValue(0, static_cast<UCHAR *>(r->Value));
        break;
    case KSPROPERTY_TYPE_SET:
        if (!HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        status = Boolean->SetValue(0, ValueUlong(r) != 0 ? 1 : 0);
        break;
    case KSPROPERTY_TYPE_BASICSUPPORT:
        return AnswerBasicSupport(r, ACCESS_GET_SET_BASIC, &KSPROPTYPESETID_General, VT_BOOL, DESCRIPTION_BYTES, FALSE,
                                  DESCRIPTION_BYTES, [](PUCHAR) { return STATUS_SUCCESS; });
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status))
        r->ValueSize = sizeof(ULONG);
    return status;
}

NTSTATUS CTopologyMiniport::DevSpecificLevel(PPCPROPERTY_REQUEST r, IUacUnit *pUnit)
{
    PAGED_CODE();
    CNodeInterface<ILevelControl> Level;
    NTSTATUS status = Level.Query(pUnit, IID_ILevelControl);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulChannel = 0;
    switch (r->Verb)
    {
    case KSPROPERTY_TYPE_GET: {
        if (!InstanceUlong(r, 0, &ulChannel) || !HasValue(r, sizeof(LONG)))
            return STATUS_INVALID_PARAMETER;
        LONG lValue = 0;
        status = Level->GetValue(ulChannel, &lValue);
        if (NT_SUCCESS(status))
            PutUlong(r, (ULONG)lValue);
        return status;
    }
    case KSPROPERTY_TYPE_SET:
        if (!InstanceUlong(r, 0, &ulChannel) || !HasValue(r, sizeof(LONG)))
            return STATUS_INVALID_PARAMETER;
        status = Level->SetValue(ulChannel, (LONG)ValueUlong(r));
        if (NT_SUCCESS(status))
            r->ValueSize = sizeof(LONG);
        return status;
    case KSPROPERTY_TYPE_BASICSUPPORT: {
        const ULONG ulMember = 36;
        const ULONG ulFull = DESCRIPTION_BYTES + MEMBERS_HEADER_BYTES + ulMember;
        return AnswerBasicSupport(r, ACCESS_GET_SET_BASIC, &KSPROPTYPESETID_General, VT_I4, ulFull, TRUE, ulFull,
                                  [&](PUCHAR p) {
                                      LONG lMax = 0, lMin = 0, lStep = 0;
                                      NTSTATUS s = Level->GetRange(&lMax, &lMin, &lStep);
                                      if (!NT_SUCCESS(s))
                                          return s;
                                      PutMembersHeader(p, KSPROPERTY_MEMBER_VALUES, ulMember, 1, 0);
                                      p += MEMBERS_HEADER_BYTES;
                                      ULONG ulSize = ulMember, ulRangeBytes = 12;
                                      RtlCopyMemory(p, &ulSize, 4);
                                      RtlCopyMemory(p + 4, &NODEFUNC_INPUT_GAIN_PAD, sizeof(GUID));
                                      RtlCopyMemory(p + 20, &ulRangeBytes, 4);
                                      RtlCopyMemory(p + 24, &lMax, 4);
                                      RtlCopyMemory(p + 28, &lMin, 4);
                                      RtlCopyMemory(p + 32, &lStep, 4);
                                      return STATUS_SUCCESS;
                                  });
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CTopologyMiniport::DevSpecificRangedValue(PPCPROPERTY_REQUEST r, IUacUnit *pUnit)
{
    PAGED_CODE();
    CNodeInterface<INodeRangedValue> Ranged;
    NTSTATUS status = Ranged.Query(pUnit, IID_INodeRangedValue);
    if (!NT_SUCCESS(status))
        return status;
    switch (r->Verb)
    {
    case KSPROPERTY_TYPE_GET: {
        if (!HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        ULONG ulValue = 0;
        status = Ranged->GetValue(&ulValue);
        if (NT_SUCCESS(status))
            PutUlong(r, ulValue);
        return status;
    }
    case KSPROPERTY_TYPE_SET:
        if (!HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        status = Ranged->SetValue(ValueUlong(r));
        if (NT_SUCCESS(status))
            r->ValueSize = sizeof(ULONG);
        return status;
    case KSPROPERTY_TYPE_BASICSUPPORT: {
        const ULONG ulFull = DESCRIPTION_BYTES + MEMBERS_HEADER_BYTES + 8;
        return AnswerBasicSupport(r, ACCESS_GET_SET_BASIC, &KSPROPTYPESETID_General, VT_UI4, ulFull, TRUE, ulFull,
                                  [&](PUCHAR p) {
                                      ULONG ulMax = 0, ulMin = 0;
                                      NTSTATUS s = Ranged->GetRange(&ulMax, &ulMin);
                                      if (!NT_SUCCESS(s))
                                          return s;
                                      PutMembersHeader(p, KSPROPERTY_MEMBER_RANGES, 8, 1, 0);
                                      KSPROPERTY_BOUNDS_LONG b;
                                      b.UnsignedMinimum = ulMin;
                                      b.UnsignedMaximum = ulMax;
                                      RtlCopyMemory(p + MEMBERS_HEADER_BYTES, &b, sizeof(b));
                                      return STATUS_SUCCESS;
                                  });
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CTopologyMiniport::DevSpecificCaptureExtension(PPCPROPERTY_REQUEST r, IUacUnit *pUnit, BOOLEAN bSecond)
{
    PAGED_CODE();
    const GUID &Function = bSecond ? NODEFUNC_VENDOR_SWITCH : NODEFUNC_CAPTURE_EXTENSION;
    if (!IsSet(r, KSPROPSETID_Audio) && !IsSet(r, Function))
        return STATUS_UNSUCCESSFUL;
    // Both interfaces have the same operations.
    CNodeInterface<ICaptureNodeExtension> Extension;
    NTSTATUS status = Extension.Query(pUnit, bSecond ? IID_ICaptureNodeExtension2 : IID_ICaptureNodeExtension);
    if (!NT_SUCCESS(status))
        return status;
    if (!IsSet(r, KSPROPSETID_Audio) || PropertyId(r) != KSPROPERTY_AUDIO_DEV_SPECIFIC)
        return STATUS_INVALID_PARAMETER;
    switch (r->Verb)
    {
    case KSPROPERTY_TYPE_SET:
        if (!HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        status = Extension->SetValue(ValueUlong(r));
        break;
    case KSPROPERTY_TYPE_GET: {
        if (!HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        ULONG ulValue = 0;
        status = Extension->GetValue(&ulValue);
        if (NT_SUCCESS(status))
            PutUlong(r, ulValue);
        break;
    }
    case KSPROPERTY_TYPE_BASICSUPPORT:
        return FillDevSpecificDescription(r, VT_BOOL, Function);
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status))
        r->ValueSize = sizeof(ULONG);
    return status;
}

NTSTATUS CTopologyMiniport::OutputSelectProperty(PPCPROPERTY_REQUEST r, IUacUnit *pUnit)
{
    PAGED_CODE();
    if (!IsSet(r, KSPROPSETID_Audio) && !IsSet(r, PROPSETID_OutputSelect))
        return STATUS_INVALID_PARAMETER;
    CNodeInterface<IOutputSelector> Selector;
    NTSTATUS status = Selector.Query(pUnit, IID_IOutputSelector);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulId = PropertyId(r);
    if (IsSet(r, KSPROPSETID_Audio))
    {
        if (ulId != KSPROPERTY_AUDIO_DEV_SPECIFIC)
            return STATUS_INVALID_PARAMETER;
        if (r->Verb == KSPROPERTY_TYPE_BASICSUPPORT)
            return FillDevSpecificDescription(r, VT_I4, NODEFUNC_OUTPUT_SELECT);
        if (r->Verb != KSPROPERTY_TYPE_SET || !HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        status = Selector->SelectType(ValueUlong(r));
        if (NT_SUCCESS(status))
            r->ValueSize = sizeof(ULONG);
        return status;
    }
    if (ulId == OUTPUTSELECT_CURRENT)
    {
        ULONG ulType = 0;
        status = Selector->GetKind(&ulType);
        return NT_SUCCESS(status) ? ReturnUlongValue(r, ulType) : status;
    }
    if (ulId != OUTPUTSELECT_TYPES)
        return STATUS_INVALID_PARAMETER;
    if (r->Verb != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_PARAMETER;
    ULONG ulCount = 0;
    status = Selector->GetTypeCount(&ulCount);
    if (!NT_SUCCESS(status))
        return status;
    if (ulCount > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    ULONG *pTypes = NULL;
    if (ulCount)
    {
        pTypes = static_cast<ULONG *>(ExAllocatePoolZero(PagedPool, ulCount * sizeof(ULONG), TOPOLOGY_POOL_TAG));
        if (!pTypes)
            return STATUS_INSUFFICIENT_RESOURCES;
        status = Selector->GetTypes(pTypes);
    }
    if (NT_SUCCESS(status))
        status = ReturnUlongList(r, ulCount, pTypes);
    if (pTypes)
        ExFreePoolWithTag(pTypes, TOPOLOGY_POOL_TAG);
    return status;
}

NTSTATUS CTopologyMiniport::NodeExtensionProperty(PPCPROPERTY_REQUEST r, IUacUnit *pUnit)
{
    PAGED_CODE();
    if (!IsSet(r, KSPROPSETID_Audio) && !IsSet(r, PROPSETID_NodeExtension))
        return STATUS_INVALID_PARAMETER;
    CNodeInterface<INodeExtension> Extension;
    NTSTATUS status = Extension.Query(pUnit, IID_INodeExtension);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulCount = 0;
    status = Extension->GetCount(&ulCount);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulId = PropertyId(r);
    if (IsSet(r, KSPROPSETID_Audio))
    {
        if (ulId != KSPROPERTY_AUDIO_DEV_SPECIFIC)
            return STATUS_INVALID_PARAMETER;
        if (r->Verb == KSPROPERTY_TYPE_BASICSUPPORT)
            return FillDevSpecificDescription(r, VT_I4, PROPSETID_NodeExtension);
        if (r->Verb != KSPROPERTY_TYPE_SET || !HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        r->ValueSize = sizeof(ULONG); // accepted without effect
        return STATUS_SUCCESS;
    }
    switch (ulId)
    {
    case NODEEXT_SET_VALUES:
        return SetValueList(r, Extension.Get(), ulCount);
    case NODEEXT_INFO:
        if (!HasValue(r, 16))
            return STATUS_INVALID_PARAMETER;
        RtlZeroMemory(r->Value, 16);
        status = Extension->GetInfo(r->Value);
        if (NT_SUCCESS(status))
            r->ValueSize = 16;
        return status;
    case NODEEXT_COUNT:
        if (!HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        PutUlong(r, ulCount);
        return STATUS_SUCCESS;
    case NODEEXT_GET_VALUES:
        return GetValueList(r, Extension.Get(), ulCount);
    case NODEEXT_ITEM:
        return GetListItem(r, Extension.Get());
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CTopologyMiniport::VendorNodeProperty(PPCPROPERTY_REQUEST r, IUacUnit *pUnit)
{
    PAGED_CODE();
    if (!IsSet(r, KSPROPSETID_Audio) && !IsSet(r, PROPSETID_VendorNode))
        return STATUS_UNSUCCESSFUL;
    CNodeInterface<IVendorNode> Vendor;
    NTSTATUS status = Vendor.Query(pUnit, IID_IVendorNode);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulCurrent = 0;
    status = Vendor->GetCurrent(&ulCurrent);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulId = PropertyId(r);
    if (IsSet(r, KSPROPSETID_Audio))
    {
        if (ulId != KSPROPERTY_AUDIO_DEV_SPECIFIC)
            return STATUS_INVALID_PARAMETER;
        switch (r->Verb)
        {
        case KSPROPERTY_TYPE_SET:
            if (!HasValue(r, sizeof(ULONG)))
                return STATUS_INVALID_PARAMETER;
            status = Vendor->SetState(*static_cast<UCHAR *>(r->Value));
            break;
        case KSPROPERTY_TYPE_GET:
            if (!HasValue(r, sizeof(ULONG)))
                return STATUS_INVALID_PARAMETER;
            RtlZeroMemory(r->Value, sizeof(ULONG));
            status = Vendor->GetState(static_cast<UCHAR *>(r->Value));
            break;
        case KSPROPERTY_TYPE_BASICSUPPORT:
            return FillDevSpecificDescription(r, VT_BOOL, PROPSETID_VendorNode);
        default:
            return STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status))
            r->ValueSize = sizeof(ULONG);
        return status;
    }
    switch (ulId)
    {
    case VENDORNODE_VALUES:
        if (r->Verb == KSPROPERTY_TYPE_SET)
            return SetValueList(r, Vendor.Get(), ulCurrent);
        if (r->Verb == KSPROPERTY_TYPE_GET)
            return GetValueList(r, Vendor.Get(), ulCurrent);
        return STATUS_INVALID_PARAMETER;
    case VENDORNODE_NAME:
        if (!HasValue(r, sizeof(GUID)))
            return STATUS_INVALID_PARAMETER;
        RtlZeroMemory(r->Value, sizeof(GUID));
        status = Vendor->GetNameGuid(static_cast<GUID *>(r->Value));
        if (NT_SUCCESS(status))
            r->ValueSize = sizeof(GUID);
        return status;
    case VENDORNODE_CURRENT:
        if (!HasValue(r, sizeof(ULONG)))
            return STATUS_INVALID_PARAMETER;
        PutUlong(r, ulCurrent);
        return STATUS_SUCCESS;
    case VENDORNODE_ITEM:
        return GetListItem(r, Vendor.Get());
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// ---------------------------------------------------------------------------
// Pin workers
// ---------------------------------------------------------------------------
// The common part: the pin, basic support, the verb and the pin's terminal.
// The worker goes on only with *ppInfo set; otherwise the status answers the
// request (basic support included).
NTSTATUS CTopologyMiniport::PinTerminalInfo(PPCPROPERTY_REQUEST r, ITerminalInfo **ppInfo)
{
    PAGED_CODE();
    *ppInfo = NULL;
    ULONG ulPin = 0;
    if (r->InstanceSize < sizeof(ULONG) || !InstanceUlong(r, 0, &ulPin) || ulPin >= m_ulPinCount)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (r->Verb == KSPROPERTY_TYPE_BASICSUPPORT)
    {
        return AnswerBasicSupport(r, ACCESS_GET_BASIC, NULL, 0, DESCRIPTION_BYTES, FALSE, 0,
                                  [](PUCHAR) { return STATUS_SUCCESS; });
    }
    TopologyEntry *pPin = PinAt(ulPin);
    if (r->Verb != KSPROPERTY_TYPE_GET || !pPin)
        return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = pPin->pUnit->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID *>(ppInfo));
    if (NT_SUCCESS(status) && !*ppInfo)
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status))
    {
        *ppInfo = NULL;
        r->ValueSize = 0;
    }
    return status;
}

// The jack list of a pin's terminal as a KSMULTIPLE_ITEM of KSJACK_DESCRIPTION
// or KSJACK_DESCRIPTION2 entries, with the size protocol of both properties.
NTSTATUS CTopologyMiniport::JackListProperty(PPCPROPERTY_REQUEST r, BOOLEAN bDescription2)
{
    PAGED_CODE();
    ITerminalInfo *pInfo = NULL;
    NTSTATUS status = PinTerminalInfo(r, &pInfo);
    if (!pInfo)
        return status;
    ULONG ulJacks = 0;
    status = pInfo->GetJackCount(&ulJacks, 0);
    if (NT_SUCCESS(status) && (ulJacks == 0 || ulJacks > 0xFFFF))
        status = STATUS_INVALID_DEVICE_REQUEST;
    ULONG ulEntry = bDescription2 ? (ULONG)sizeof(KSJACK_DESCRIPTION2) : (ULONG)sizeof(KSJACK_DESCRIPTION);
    ULONG ulSize = sizeof(KSMULTIPLE_ITEM) + ulJacks * ulEntry;
    if (NT_SUCCESS(status))
    {
        if (r->ValueSize == 0)
        {
            r->ValueSize = ulSize;
            status = STATUS_BUFFER_OVERFLOW;
        }
        else if (r->ValueSize < ulSize || !r->Value)
            status = STATUS_BUFFER_TOO_SMALL;
    }
    JackRecord *pRecords = NULL;
    if (status == STATUS_SUCCESS)
    {
        pRecords = static_cast<JackRecord *>(
            ExAllocatePoolZero(PagedPool, ulJacks * sizeof(JackRecord), TOPOLOGY_TEMP_POOL_TAG));
        status = pRecords ? pInfo->GetJackDescriptions(ulJacks * (ULONG)sizeof(JackRecord), pRecords, 0)
                          : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status == STATUS_SUCCESS)
    {
        PUCHAR pOut = static_cast<PUCHAR>(r->Value);
        RtlZeroMemory(pOut, ulSize);
        KSMULTIPLE_ITEM h = {ulSize, ulJacks};
        RtlCopyMemory(pOut, &h, sizeof(h));
        for (ULONG i = 0; i < ulJacks; ++i)
        {
            PUCHAR pEntry = pOut + sizeof(h) + i * ulEntry;
            if (bDescription2)
            {
                KSJACK_DESCRIPTION2 d;
                d.DeviceStateInfo = 0;
                d.JackCapabilities = (pRecords[i].Reserved & 1) ? 0 : JACKDESC2_PRESENCE_DETECT_CAPABILITY;
                RtlCopyMemory(pEntry, &d, sizeof(d));
            }
            else
            {
                KSJACK_DESCRIPTION d;
                RtlZeroMemory(&d, sizeof(d));
                d.ChannelMapping = pRecords[i].ChannelMask;
                d.Color = pRecords[i].Color;
                d.ConnectionType = (EPcxConnectionType)pRecords[i].ConnectionType;
                d.GeoLocation = (EPcxGeoLocation)pRecords[i].GeoLocation;
                d.GenLocation = (EPcxGenLocation)pRecords[i].GenLocation;
                d.PortConnection = (EPxcPortConnection)pRecords[i].PortConnection;
                d.IsConnected = (BOOL)pRecords[i].IsConnected;
                RtlCopyMemory(pEntry, &d, sizeof(d));
            }
        }
        r->ValueSize = ulSize;
    }
    if (pRecords)
        ExFreePoolWithTag(pRecords, TOPOLOGY_TEMP_POOL_TAG);
    pInfo->Release();
    return status;
}

NTSTATUS CTopologyMiniport::JackDescriptionProperty(PPCPROPERTY_REQUEST r)
{
    return JackListProperty(r, FALSE);
}

NTSTATUS CTopologyMiniport::JackDescription2Property(PPCPROPERTY_REQUEST r)
{
    return JackListProperty(r, TRUE);
}

NTSTATUS CTopologyMiniport::PinTerminalRecordProperty(PPCPROPERTY_REQUEST r)
{
    PAGED_CODE();
    ITerminalInfo *pInfo = NULL;
    NTSTATUS status = PinTerminalInfo(r, &pInfo);
    if (!pInfo)
        return status;
    if (r->ValueSize == 0)
    {
        r->ValueSize = sizeof(EndpointCaps);
        status = STATUS_BUFFER_OVERFLOW;
    }
    else if (r->ValueSize < sizeof(EndpointCaps) || !r->Value)
        status = STATUS_BUFFER_TOO_SMALL;
    else
    {
        RtlZeroMemory(r->Value, sizeof(EndpointCaps));
        status = pInfo->GetTerminalRecord(static_cast<EndpointCaps *>(r->Value));
        if (NT_SUCCESS(status))
            r->ValueSize = sizeof(EndpointCaps);
    }
    pInfo->Release();
    return status;
}

// ---------------------------------------------------------------------------
// Control-change events
// ---------------------------------------------------------------------------
NTSTATUS CTopologyMiniport::ControlChangeEventHandler(PPCEVENT_REQUEST r)
{
    PAGED_CODE();
    CTopologyMiniport *pThis = FromRequest(r->MajorTarget);
    if (!pThis || r->Node >= pThis->m_ulNodeCount)
        return STATUS_INVALID_PARAMETER;
    switch (r->Verb)
    {
    case PCEVENT_VERB_ADD:
        if (!r->EventEntry || !pThis->m_pPortEvents)
            return STATUS_UNSUCCESSFUL;
        pThis->m_pPortEvents->AddEventToEventList(r->EventEntry);
        return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

void CTopologyMiniport::GenerateControlChangeEvent(ULONG ulNodeIndex)
{
    if (!m_pPortEvents)
        return;
    GUID Set = KSEVENTSETID_AudioControlChange;
    m_pPortEvents->GenerateEventList(&Set, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, ulNodeIndex);
}

void CTopologyMiniport::OnAudioHalNotify(PVOID pContext, PVOID pArgument1, PVOID)
{
    // Anyone may notify the callback object: a missing record is ignored.
    CTopologyMiniport *pThis = static_cast<CTopologyMiniport *>(pContext);
    const AudioHalEvent *pEvent = static_cast<const AudioHalEvent *>(pArgument1);
    if (!pThis || !pEvent)
        return;
    if (pEvent->Kind != AUDIOHAL_EVENT_KIND_CONTROL || pEvent->Reason != AUDIOHAL_EVENT_REASON_CHANGED)
        return;
    TopologyEntry *pNode = pThis->FindNodeById(pEvent->NodeId);
    if (pNode)
        pThis->GenerateControlChangeEvent(pNode->ulIndex);
}
