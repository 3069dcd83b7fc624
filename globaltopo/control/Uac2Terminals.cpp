// USB Audio Class 2.0 terminals: jack lists and presence through the
// connector control's class requests (only when the descriptor declares the
// control), selectable output types with their persistence, the clock-source
// link, and the terminal control nodes.
#include "control/Uac2Units.h"

#define OUTPUT_LIST_VALUE 0x02FF
#define JACK_PRESENCE_VALUE 0x0200
#define OUTPUT_TYPE_VALUE 0x0800
#define OUTPUT_LIST_HEAD_BYTES 9
#define OUTPUT_LIST_ENTRY_BYTES 8
#define JACK_PRESENCE_BYTES 6
#define USB_STREAMING_TERMINAL 0x0101
#define CONNECTOR_READABLE 0x04
#define INPUT_CONTROLS_OFFSET 14
#define OUTPUT_CONTROLS_OFFSET 9

namespace
{
ULONG Uac2InputKind(ULONG ulType)
{
    if (ulType == USB_STREAMING_TERMINAL)
        return EndpointStream;
    if (ulType >= 0x0201 && ulType <= 0x0206)
        return EndpointMic;
    if (ulType == 0x0401 || ulType == 0x0402)
        return EndpointHandset;
    if (ulType >= 0x0403 && ulType <= 0x0405)
        return EndpointSpeakerphone;
    switch (ulType)
    {
    case 0x0603:
        return EndpointLine;
    case 0x0605:
        return EndpointSpdif;
    default:
        return EndpointAux; // 0x0302, 0x0601 and everything else
    }
}

// bStreamingSpecial: 0x0101 is the USB streaming kind, except in what the
// device reports after a change, where it counts as any unlisted type.
ULONG Uac2OutputKind(ULONG ulType, BOOLEAN bStreamingSpecial = TRUE)
{
    if (ulType == USB_STREAMING_TERMINAL && bStreamingSpecial)
        return EndpointStream;
    switch (ulType)
    {
    case 0x0302:
        return EndpointHeadphones;
    case 0x0401:
        return EndpointHandset;
    case 0x0402:
        return EndpointHeadset;
    case 0x0601:
        return EndpointLine;
    case 0x0603:
        return EndpointLine;
    case 0x0605:
        return EndpointSpdif;
    default:
        return EndpointSpeaker;
    }
}

// The kind of a type an output-type list names.
ULONG ListedOutputKind(ULONG ulType)
{
    return Uac2OutputKind(ulType);
}

NTSTATUS ReadSetting(IAudioHal *pDevice, PCWSTR pszName, ULONG *pulValue)
{
    return CSettingsStore::AccessNamed(pDevice->GetDeviceObject(), SETTINGS_READ, pulValue, sizeof(ULONG), pszName);
}

// The connected flags of a jack list from a presence answer: a jack is
// connected exactly when its channel mask meets the presence mask. A failed
// presence request counts as an all-zero answer; its status is returned.
NTSTATUS ApplyPresence(NTSTATUS presenceStatus, const UCHAR *pAnswer, JackRecord *pOwn, JackRecord *pCopy,
                       ULONG ulCount)
{
    ULONG ulMask = NT_SUCCESS(presenceStatus)
                       ? (ULONG)pAnswer[1] | (ULONG)pAnswer[2] << 8 | (ULONG)pAnswer[3] << 16 | (ULONG)pAnswer[4] << 24
                       : 0;
    for (ULONG i = 0; i < ulCount; ++i)
    {
        ULONG ulConnected = (pOwn[i].ChannelMask & ulMask) ? 1 : 0;
        pOwn[i].IsConnected = ulConnected;
        pCopy[i].IsConnected = ulConnected;
    }
    return presenceStatus;
}

NTSTATUS SendClass(CUacEntity *pEntity, BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PVOID pBuffer, ULONG ulLength,
                   ULONG *pulReceived)
{
    return pEntity->SendRequest(URB_FUNCTION_CLASS_INTERFACE, bIn, ucRequest, usValue, pBuffer, ulLength, pulReceived);
}

// The jack list of the connector: head (count), then the whole list. A
// failed head is returned; a count of 0 gives no jacks.
NTSTATUS ReadJacks(CUacEntity *pEntity, ULONG *pulCount, JackRecord **ppJacks)
{
    *pulCount = 0;
    *ppJacks = NULL;
    UCHAR aucHead[OUTPUT_LIST_HEAD_BYTES] = {0};
    ULONG ulReceived = 0;
    NTSTATUS status = SendClass(pEntity, TRUE, UAC2_CUR, OUTPUT_LIST_VALUE, aucHead, sizeof(aucHead), &ulReceived);
    if (!NT_SUCCESS(status))
        return status;
    if (ulReceived < 1 || aucHead[0] == 0)
        return STATUS_SUCCESS;
    ULONG ulCount = aucHead[0];
    ULONG ulBytes = ulCount * OUTPUT_LIST_ENTRY_BYTES + 1;
    UCHAR *pList = static_cast<UCHAR *>(ExAllocatePoolZero(NonPagedPool, ulBytes, UAC2_UNIT_POOL_TAG));
    JackRecord *pJacks = pList ? static_cast<JackRecord *>(
                                     ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(JackRecord), UAC2_UNIT_POOL_TAG))
                               : NULL;
    if (!pJacks)
    {
        if (pList)
            ExFreePoolWithTag(pList, UAC2_UNIT_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = SendClass(pEntity, TRUE, UAC2_CUR, OUTPUT_LIST_VALUE, pList, ulBytes, &ulReceived);
    if (NT_SUCCESS(status))
    {
        // Only entries that arrived whole, and that the list itself counts,
        // are decoded.
        ULONG ulWhole = ulReceived > 1 ? (ulReceived - 1) / OUTPUT_LIST_ENTRY_BYTES : 0;
        if (pList[0] < ulCount)
            ulCount = pList[0];
        if (ulWhole < ulCount)
            ulCount = ulWhole;
        DecodeJackList(pList, ulCount, pJacks);
        // The connector reports presence for every jack.
        for (ULONG i = 0; i < ulCount; ++i)
            pJacks[i].PresenceDetection = 0;
    }
    ExFreePoolWithTag(pList, UAC2_UNIT_POOL_TAG);
    if (!NT_SUCCESS(status) || ulCount == 0)
    {
        ExFreePoolWithTag(pJacks, UAC2_UNIT_POOL_TAG);
        return status;
    }
    *pulCount = ulCount;
    *ppJacks = pJacks;
    return STATUS_SUCCESS;
}

NTSTATUS ReadPresence(CUacEntity *pEntity, UCHAR *pAnswer)
{
    return pEntity->SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_CUR, JACK_PRESENCE_VALUE, pAnswer,
                              JACK_PRESENCE_BYTES);
}

NTSTATUS ReadCurrentType(CUacEntity *pEntity, USHORT *pusType)
{
    UCHAR aucType[2] = {0, 0};
    NTSTATUS status = pEntity->SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_CUR, OUTPUT_TYPE_VALUE, aucType, 2);
    if (NT_SUCCESS(status))
        *pusType = (USHORT)(aucType[0] | aucType[1] << 8);
    return status;
}

NTSTATUS SelectRawType(CUacEntity *pEntity, USHORT usType)
{
    UCHAR aucType[2] = {(UCHAR)usType, (UCHAR)(usType >> 8)};
    return pEntity->SendFixed(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC2_CUR, OUTPUT_TYPE_VALUE, aucType, 2);
}

// The first node of the entity of a node type, refreshed.
template <class T> BOOLEAN RefreshFirst(T *pEntity, ULONG ulNodeType, ULONG *pulNodeId)
{
    ULONG ulCount = 0;
    pEntity->GetNodeCount(&ulCount);
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (NT_SUCCESS(pEntity->GetNode(i, &pNode)) && pNode->GetNodeType() == ulNodeType)
        {
            pNode->RefreshFromDevice();
            if (pulNodeId)
                *pulNodeId = pNode->GetId();
            return TRUE;
        }
    }
    return FALSE;
}
} // namespace

// ---------------------------------------------------------------------------
// CUac2InputTerminal
// ---------------------------------------------------------------------------
CUac2InputTerminal::~CUac2InputTerminal()
{
    if (m_pJacks)
        ExFreePoolWithTag(m_pJacks, UAC2_UNIT_POOL_TAG);
    m_pJacks = NULL;
    m_ulJackCount = 0;
}

STDMETHODIMP CUac2InputTerminal::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacEntity::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_ITerminalInfo))
        *ppObject = static_cast<ITerminalInfo *>(this);
    else if (IsEqualGUID(Interface, IID_ITerminalClockLink))
        *ppObject = static_cast<ITerminalClockLink *>(this);
    else
        return STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
}

USHORT CUac2InputTerminal::TerminalType() const
{
    return (USHORT)(m_pDescriptor[4] | m_pDescriptor[5] << 8);
}

BOOLEAN CUac2InputTerminal::HasConnector() const
{
    return GetDescriptorLength() > INPUT_CONTROLS_OFFSET && (m_pDescriptor[INPUT_CONTROLS_OFFSET] & CONNECTOR_READABLE);
}

STDMETHODIMP CUac2InputTerminal::GetClockSourceId(ULONG *pulId)
{
    if (!pulId || !m_pDescriptor || GetDescriptorLength() < 8 || m_pDescriptor[2] != UAC2_INPUT_TERMINAL)
        return STATUS_INVALID_PARAMETER;
    *pulId = m_pDescriptor[7];
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2InputTerminal::GetKind(ULONG *pulKind)
{
    if (!pulKind)
        return STATUS_INVALID_PARAMETER;
    *pulKind = Uac2InputKind(TerminalType());
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2InputTerminal::GetTypeCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2InputTerminal::GetTypes(ULONG *pulTypes)
{
    return GetKind(pulTypes);
}

STDMETHODIMP CUac2InputTerminal::SelectType(ULONG ulType)
{
    return ulType == Uac2InputKind(TerminalType()) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CUac2InputTerminal::GetJackCount(ULONG *pulCount, ULONG)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    ULONG ulType = TerminalType();
    BOOLEAN bJacks = (ulType >= 0x0201 && ulType <= 0x0206) || (ulType >= 0x0401 && ulType <= 0x0405) ||
                     ulType == 0x0601 || ulType == 0x0603 || ulType == 0x0605;
    *pulCount = bJacks ? m_ulJackCount : 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2InputTerminal::GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG)
{
    PAGED_CODE();
    if (!pJacks || !ulBytes || !HasConnector() || TerminalType() == USB_STREAMING_TERMINAL || !m_pJacks ||
        !m_ulJackCount || ulBytes < m_ulJackCount * sizeof(JackRecord))
        return STATUS_INVALID_PARAMETER;
    UCHAR aucPresence[JACK_PRESENCE_BYTES] = {0};
    NTSTATUS status = ReadPresence(this, aucPresence);
    RtlCopyMemory(pJacks, m_pJacks, m_ulJackCount * sizeof(JackRecord));
    return ApplyPresence(status, aucPresence, m_pJacks, pJacks, m_ulJackCount);
}

STDMETHODIMP CUac2InputTerminal::GetTerminalRecord(EndpointCaps *)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CUac2InputTerminal::OnControlChanged(ULONG ulSelector, ULONG ulChannel, ULONG *pulNodeId)
{
    PAGED_CODE();
    // Only the connector of the whole terminal reports changes.
    if (ulSelector != 2 || ulChannel != 0)
        return STATUS_UNSUCCESSFUL;
    return RefreshFirst(this, UacNodeInputTerminal, pulNodeId) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUac2InputTerminal::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    // bTerminalID and wTerminalType must be inside the descriptor.
    if (GetDescriptorLength() < 6)
        return STATUS_UNSUCCESSFUL;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = UAC2_INPUT_TERMINAL;
    NTSTATUS status = SetSourceIds(0, NULL);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulNodeId = pDevice->GetNodeCount();
    USHORT usType = TerminalType();
    if (usType != USB_STREAMING_TERMINAL && HasConnector())
    {
        status = ReadJacks(this, &m_ulJackCount, &m_pJacks);
        if (!NT_SUCCESS(status))
            return status;
    }
    return AddInputTerminalNode(pDevice, ulNodeId, usType, UAC2_UNIT_POOL_TAG);
}

// ---------------------------------------------------------------------------
// CUac2OutputTerminal
// ---------------------------------------------------------------------------
CUac2OutputTerminal::~CUac2OutputTerminal()
{
    for (ULONG i = 0; m_ppJacks && i < m_ulTypeCount; ++i)
        if (m_ppJacks[i])
            ExFreePoolWithTag(m_ppJacks[i], UAC2_UNIT_POOL_TAG);
    if (m_ppJacks)
        ExFreePoolWithTag(m_ppJacks, UAC2_UNIT_POOL_TAG);
    if (m_pulJackCounts)
        ExFreePoolWithTag(m_pulJackCounts, UAC2_UNIT_POOL_TAG);
    if (m_pusRawTypes)
        ExFreePoolWithTag(m_pusRawTypes, UAC2_UNIT_POOL_TAG);
    if (m_pulTypes)
        ExFreePoolWithTag(m_pulTypes, UAC2_UNIT_POOL_TAG);
}

STDMETHODIMP CUac2OutputTerminal::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacEntity::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_ITerminalInfo))
        *ppObject = static_cast<ITerminalInfo *>(this);
    else if (IsEqualGUID(Interface, IID_ITerminalClockLink))
        *ppObject = static_cast<ITerminalClockLink *>(this);
    else
        return STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
}

USHORT CUac2OutputTerminal::TerminalType() const
{
    return (USHORT)(m_pDescriptor[4] | m_pDescriptor[5] << 8);
}

BOOLEAN CUac2OutputTerminal::HasConnector() const
{
    return GetDescriptorLength() > OUTPUT_CONTROLS_OFFSET &&
           (m_pDescriptor[OUTPUT_CONTROLS_OFFSET] & CONNECTOR_READABLE);
}

STDMETHODIMP CUac2OutputTerminal::GetClockSourceId(ULONG *pulId)
{
    if (!pulId || !m_pDescriptor || GetDescriptorLength() < 9 || m_pDescriptor[2] != UAC2_OUTPUT_TERMINAL)
        return STATUS_INVALID_PARAMETER;
    *pulId = m_pDescriptor[8];
    return STATUS_SUCCESS;
}

NTSTATUS CUac2OutputTerminal::AllocOutputArrays(ULONG ulCount)
{
    m_pulTypes = static_cast<ULONG *>(ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(ULONG), UAC2_UNIT_POOL_TAG));
    m_pusRawTypes =
        static_cast<USHORT *>(ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(USHORT), UAC2_UNIT_POOL_TAG));
    m_pulJackCounts =
        static_cast<ULONG *>(ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(ULONG), UAC2_UNIT_POOL_TAG));
    m_ppJacks = static_cast<JackRecord **>(
        ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(JackRecord *), UAC2_UNIT_POOL_TAG));
    if (!m_pulTypes || !m_pusRawTypes || !m_pulJackCounts || !m_ppJacks)
        return STATUS_INSUFFICIENT_RESOURCES; // the destructor frees what was allocated
    m_ulTypeCount = ulCount;
    return STATUS_SUCCESS;
}

NTSTATUS CUac2OutputTerminal::ReadOutputList(ULONG ulIndex)
{
    return ReadJacks(this, &m_pulJackCounts[ulIndex], &m_ppJacks[ulIndex]);
}

NTSTATUS CUac2OutputTerminal::BuildOutputNodes(USHORT usOwnType)
{
    PAGED_CODE();
    // The output types come as a RANGE block of 2-byte subranges whose
    // MIN holds a USB terminal type.
    USHORT ausRaw[ENDPOINT_KIND_COUNT];
    ULONG ulCount = 0;
    NTSTATUS status = ReadOutputTypes(this, URB_FUNCTION_CLASS_INTERFACE, UAC2_RANGE, ListedOutputKind,
                                      UAC2_UNIT_POOL_TAG, ausRaw, &ulCount);
    if (!NT_SUCCESS(status))
        return status;
    if (ulCount == 0)
    {
        ausRaw[0] = usOwnType;
        ulCount = 1;
    }
    status = AllocOutputArrays(ulCount);
    for (ULONG i = 0; NT_SUCCESS(status) && i < ulCount; ++i)
    {
        m_pusRawTypes[i] = ausRaw[i];
        m_pulTypes[i] = Uac2OutputKind(ausRaw[i]);
        if (ulCount > 1)
            SelectRawType(this, ausRaw[i]);
        status = ReadOutputList(i);
    }
    return status;
}

void CUac2OutputTerminal::SaveCurrentType()
{
    WCHAR szName[VALUE_NAME_CCH];
    if (NT_SUCCESS(RtlStringCchPrintfW(szName, VALUE_NAME_CCH, u"%s%02d", u"UACUnit", m_ulId)))
        CSettingsStore::AccessNamed(m_pDevice->GetDeviceObject(), SETTINGS_WRITE, &m_ulCurrentType, sizeof(ULONG),
                                    szName);
}

void CUac2OutputTerminal::RefreshNodesOfType(ULONG ulNodeType, BOOLEAN bFirstOnly, ULONG *pulNodeId,
                                             BOOLEAN *pbRefreshed)
{
    ULONG ulCount = 0;
    GetNodeCount(&ulCount);
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (!NT_SUCCESS(GetNode(i, &pNode)) || pNode->GetNodeType() != ulNodeType)
            continue;
        pNode->RefreshFromDevice();
        if (pulNodeId)
            *pulNodeId = pNode->GetId();
        if (pbRefreshed)
            *pbRefreshed = TRUE;
        if (bFirstOnly)
            return;
    }
}

NTSTATUS CUac2OutputTerminal::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    // bTerminalID, wTerminalType and bSourceID must be inside the descriptor.
    if (GetDescriptorLength() < 8)
        return STATUS_UNSUCCESSFUL;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = UAC2_OUTPUT_TERMINAL;
    ULONG ulSource = m_pDescriptor[7];
    NTSTATUS status = SetSourceIds(1, &ulSource);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulFirstId = pDevice->GetNodeCount();
    USHORT usType = TerminalType();

    ULONG ulSaved = Uac2OutputKind(usType);
    WCHAR szName[VALUE_NAME_CCH];
    if (NT_SUCCESS(RtlStringCchPrintfW(szName, VALUE_NAME_CCH, u"%s%02d", u"UACUnit", m_ulId)))
    {
        ULONG ulValue = 0;
        if (NT_SUCCESS(ReadSetting(pDevice, szName, &ulValue)) && ulValue < ENDPOINT_KIND_COUNT)
            ulSaved = ulValue;
    }
    ULONG ulBySelection = 0;
    ReadSetting(pDevice, u"INITOTTYPEBYSEL", &ulBySelection);

    if (usType == USB_STREAMING_TERMINAL || !HasConnector())
    {
        // No connector: one output type, the saved kind.
        status = AllocOutputArrays(1);
        if (!NT_SUCCESS(status))
            return status;
        m_pulTypes[0] = ulSaved;
        m_pusRawTypes[0] = usType;
        m_ulCurrentType = ulSaved;
    }
    else
    {
        USHORT usDevice = 0;
        BOOLEAN bDeviceRead = NT_SUCCESS(ReadCurrentType(this, &usDevice));
        ULONG ulDeviceKind = Uac2OutputKind(usDevice);
        m_ulCurrentType = bDeviceRead && ulBySelection ? ulDeviceKind : ulSaved;
        status = BuildOutputNodes(usType);
        if (!NT_SUCCESS(status))
            return status;
        // A saved type the terminal no longer offers is not taken: the
        // device's current type, or else the first type, stands instead.
        BOOLEAN bListed = FALSE;
        for (ULONG i = 0; i < m_ulTypeCount; ++i)
            bListed = bListed || m_pulTypes[i] == m_ulCurrentType;
        if (!bListed)
        {
            m_ulCurrentType = m_pulTypes[0];
            for (ULONG i = 0; bDeviceRead && i < m_ulTypeCount; ++i)
                if (m_pulTypes[i] == ulDeviceKind)
                {
                    m_ulCurrentType = ulDeviceKind;
                    break;
                }
        }
        if (m_ulTypeCount > 1)
        {
            for (ULONG i = 0; i < m_ulTypeCount; ++i)
                if (m_pulTypes[i] == m_ulCurrentType)
                {
                    SelectRawType(this, m_pusRawTypes[i]);
                    break;
                }
        }
    }

    PDEVICE_OBJECT pFdo = pDevice->GetDeviceObject();
    ULONG ulCreated = 0;
    for (ULONG i = 0; i < m_ulTypeCount; ++i)
    {
        COutputJackControl *pNode = new (NonPagedPool, UAC2_UNIT_POOL_TAG) COutputJackControl(NULL, ulFirstId + i, i);
        if (!pNode)
            break; // the terminal goes on with the outputs it has
        IUacUnit *pUnit = pNode->AsUnit();
        pUnit->AddRef();
        EndpointCaps record;
        RtlZeroMemory(&record, sizeof(record));
        pDevice->QueryEndpointCaps(STREAM_DIRECTION_RENDER, m_pulTypes[i], &record);
        status = pNode->InitControl(AsUnit(), &record);
        if (NT_SUCCESS(status))
            status = AddControlNode(pUnit);
        pUnit->Release();
        if (!NT_SUCCESS(status))
            return status;
        ++ulCreated;
    }
    if (ulCreated == m_ulTypeCount && m_ulTypeCount > 1)
    {
        COutputSelectControl *pNode =
            new (NonPagedPool, UAC2_UNIT_POOL_TAG) COutputSelectControl(NULL, ulFirstId + m_ulTypeCount);
        if (pNode)
        {
            IUacUnit *pUnit = pNode->AsUnit();
            pUnit->AddRef();
            status = pNode->InitControl(AsUnit(), pFdo, m_pDevice);
            if (NT_SUCCESS(status))
                status = AddControlNode(pUnit);
            pUnit->Release();
        }
    }
    return status;
}

STDMETHODIMP CUac2OutputTerminal::GetKind(ULONG *pulKind)
{
    if (!pulKind)
        return STATUS_INVALID_PARAMETER;
    *pulKind = m_ulCurrentType;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2OutputTerminal::GetTypeCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_ulTypeCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2OutputTerminal::GetTypes(ULONG *pulTypes)
{
    if (!pulTypes)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < m_ulTypeCount; ++i)
        pulTypes[i] = m_pulTypes[i];
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2OutputTerminal::SelectType(ULONG ulType)
{
    PAGED_CODE();
    // The lock covers the current type only: the node refresh below takes
    // the nodes' own locks, which a node may hold while it calls here.
    m_Lock.Acquire();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (ulType == m_ulCurrentType)
    {
        m_Lock.Release();
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < m_ulTypeCount; ++i)
    {
        if (m_pulTypes[i] != ulType)
            continue;
        SelectRawType(this, m_pusRawTypes[i]);
        m_ulCurrentType = ulType;
        SaveCurrentType();
        status = STATUS_SUCCESS;
        break;
    }
    m_Lock.Release();
    if (NT_SUCCESS(status))
        RefreshNodesOfType(UacNodeOutputTerminal, FALSE, NULL, NULL);
    return status;
}

STDMETHODIMP CUac2OutputTerminal::GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    if (m_pDescriptor && (TerminalType() == USB_STREAMING_TERMINAL || !HasConnector()))
    {
        *pulCount = 0;
        return STATUS_SUCCESS;
    }
    if (ulOutputTypeIndex >= m_ulTypeCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_pulJackCounts[ulOutputTypeIndex];
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2OutputTerminal::GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex)
{
    PAGED_CODE();
    if (!pJacks || !ulBytes || ulOutputTypeIndex >= m_ulTypeCount || TerminalType() == USB_STREAMING_TERMINAL ||
        !HasConnector())
        return STATUS_INVALID_PARAMETER;
    ULONG ulCount = m_pulJackCounts[ulOutputTypeIndex];
    JackRecord *pOwn = m_ppJacks[ulOutputTypeIndex];
    if (!ulCount || !pOwn || ulBytes < ulCount * sizeof(JackRecord))
        return STATUS_INVALID_PARAMETER;
    if (m_pulTypes[ulOutputTypeIndex] == m_ulCurrentType)
    {
        UCHAR aucPresence[JACK_PRESENCE_BYTES] = {0};
        NTSTATUS status = ReadPresence(this, aucPresence);
        RtlCopyMemory(pJacks, pOwn, ulCount * sizeof(JackRecord));
        return ApplyPresence(status, aucPresence, pOwn, pJacks, ulCount);
    }
    ULONG ulConnect = 0;
    ReadSetting(m_pDevice, u"SetJackConnect", &ulConnect);
    RtlCopyMemory(pJacks, pOwn, ulCount * sizeof(JackRecord));
    for (ULONG i = 0; i < ulCount; ++i)
        pJacks[i].IsConnected = ulConnect ? 1 : 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac2OutputTerminal::GetTerminalRecord(EndpointCaps *)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CUac2OutputTerminal::OnControlChanged(ULONG ulSelector, ULONG, ULONG *)
{
    PAGED_CODE();
    if (ulSelector != 2 && ulSelector != 8)
        return STATUS_UNSUCCESSFUL;
    if (ulSelector == 8)
    {
        // The device switched its output: the new type becomes current and
        // is saved, also when it did not change.
        USHORT usDevice = 0;
        m_Lock.Acquire();
        NTSTATUS status = ReadCurrentType(this, &usDevice);
        if (NT_SUCCESS(status))
        {
            m_ulCurrentType = Uac2OutputKind(usDevice, FALSE);
            SaveCurrentType();
        }
        m_Lock.Release();
        if (!NT_SUCCESS(status))
            return status;
    }
    BOOLEAN bRefreshed = FALSE;
    RefreshNodesOfType(UacNodeOutputSelect, TRUE, NULL, &bRefreshed);
    RefreshNodesOfType(UacNodeOutputTerminal, FALSE, NULL, &bRefreshed);
    return bRefreshed ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
