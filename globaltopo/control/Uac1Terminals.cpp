// USB Audio Class 1.0 terminals: jack lists and presence from the device's
// vendor requests, the selectable output types of an output terminal with
// their persistence, and the terminal control nodes.
#include "control/UacUnits.h"

#define TERMINAL_VENDOR_REQUEST 0x81
#define TERMINAL_TYPES_REQUEST 0x86
#define OUTPUT_LIST_VALUE 0x02FF
#define JACK_PRESENCE_VALUE 0x0200
#define OUTPUT_TYPE_VALUE 0x0800
#define OUTPUT_LIST_HEAD_BYTES 9
#define OUTPUT_LIST_ENTRY_BYTES 8
#define JACK_PRESENCE_BYTES 6
#define USB_STREAMING_TERMINAL 0x0101

const ULONG JACK_COLOUR_TABLE[16] = {
    0x000000, 0x000000, 0x808080, 0x0000FF, 0x00FF00, 0xFF0000, 0xFF8000, 0xFFFF00,
    0x800080, 0xFF0080, 0x000000, 0x000000, 0x000000, 0x000000, 0xFFFFFF, 0x000000,
};

namespace
{
ULONG Uac1InputKind(ULONG ulType)
{
    if (ulType == USB_STREAMING_TERMINAL)
        return EndpointStream;
    if (ulType >= 0x0201 && ulType <= 0x0206)
        return EndpointMic;
    if (ulType >= 0x0403 && ulType <= 0x0405)
        return EndpointSpeakerphone;
    switch (ulType)
    {
    case 0x0401: return EndpointHandset;
    case 0x0402: return EndpointHeadset;
    case 0x0603: return EndpointLine;
    case 0x0605: return EndpointSpdif;
    default: return EndpointAux; // 0x0302, 0x0601 and everything else
    }
}

// bStreamingSpecial: 0x0101 is the USB streaming kind, except in what the
// device reports after a change, where it counts as any unlisted type.
ULONG Uac1OutputKind(ULONG ulType, BOOLEAN bStreamingSpecial = TRUE)
{
    if (ulType == USB_STREAMING_TERMINAL && bStreamingSpecial)
        return EndpointStream;
    switch (ulType)
    {
    case 0x0302: return EndpointHeadphones;
    case 0x0401: return EndpointHandset;
    case 0x0402: return EndpointHeadset;
    case 0x0601: return EndpointLine;
    case 0x0603: return EndpointLine;
    case 0x0605: return EndpointSpdif;
    default: return EndpointSpeaker;
    }
}

// The kind of a type an output-type list names.
ULONG ListedOutputKind(ULONG ulType)
{
    return Uac1OutputKind(ulType);
}

NTSTATUS ReadSetting(IAudioHal *pDevice, PCWSTR pszName, ULONG *pulValue)
{
    return CSettingsStore::AccessNamed(pDevice->GetDeviceObject(), SETTINGS_READ, pulValue, sizeof(ULONG), pszName);
}

// The connected flags of a jack list from a presence answer. Answers the
// presence request's status, or success when a jack is always connected.
NTSTATUS ApplyPresence(NTSTATUS presenceStatus, const UCHAR *pAnswer, JackRecord *pOwn, JackRecord *pCopy,
                       ULONG ulCount)
{
    ULONG ulMask = NT_SUCCESS(presenceStatus)
                       ? (ULONG)pAnswer[1] | (ULONG)pAnswer[2] << 8 | (ULONG)pAnswer[3] << 16 | (ULONG)pAnswer[4] << 24
                       : 0;
    NTSTATUS status = presenceStatus;
    for (ULONG i = 0; i < ulCount; ++i)
    {
        ULONG ulConnected;
        if (pOwn[i].ChannelMask & ulMask)
            ulConnected = 1;
        else if (!pOwn[i].PresenceDetection)
        {
            ulConnected = 1;
            status = STATUS_SUCCESS;
        }
        else
            ulConnected = 0;
        pOwn[i].IsConnected = ulConnected;
        pCopy[i].IsConnected = ulConnected;
    }
    return status;
}
} // namespace

void DecodeJackList(const UCHAR *pList, ULONG ulCount, JackRecord *pJacks)
{
    for (ULONG i = 0; i < ulCount; ++i)
    {
        const UCHAR *e = pList + 1 + i * OUTPUT_LIST_ENTRY_BYTES;
        JackRecord &jack = pJacks[i];
        RtlZeroMemory(&jack, sizeof(jack));
        jack.ChannelMask = (ULONG)e[0] | (ULONG)e[1] << 8 | (ULONG)e[2] << 16 | (ULONG)e[3] << 24;
        jack.Color = JACK_COLOUR_TABLE[e[5] >> 4];
        jack.ConnectionType = e[6];
        jack.GeoLocation = e[7] & 0x0F;
        jack.GenLocation = e[7] >> 4;
        if (e[5] & 0x0F)
        {
            jack.IsConnected = 1; // always connected
            jack.PresenceDetection = 0;
        }
        else
        {
            jack.IsConnected = 0;
            jack.PresenceDetection = 1;
        }
    }
}

// The vendor requests of the terminals.
struct CTerminalRequests
{
    static NTSTATUS Send(CUacEntity *pEntity, BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PVOID pBuffer,
                         ULONG ulLength, ULONG *pulReceived)
    {
        return pEntity->SendRequest(URB_FUNCTION_VENDOR_INTERFACE, bIn, ucRequest, usValue, pBuffer, ulLength,
                                    pulReceived);
    }
    static NTSTATUS SendFixed(CUacEntity *pEntity, BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PVOID pBuffer,
                              ULONG ulLength)
    {
        return pEntity->SendFixed(URB_FUNCTION_VENDOR_INTERFACE, bIn, ucRequest, usValue, pBuffer, ulLength);
    }

    // The jack list: head (count), then the whole list. A failed head or a
    // count of 0 gives no jacks and success; a failed list read its status.
    static NTSTATUS ReadJacks(CUacEntity *pEntity, ULONG *pulCount, JackRecord **ppJacks)
    {
        *pulCount = 0;
        *ppJacks = NULL;
        UCHAR aucHead[OUTPUT_LIST_HEAD_BYTES];
        ULONG ulReceived = 0;
        if (!NT_SUCCESS(Send(pEntity, TRUE, TERMINAL_VENDOR_REQUEST, OUTPUT_LIST_VALUE, aucHead, sizeof(aucHead),
                             &ulReceived)) ||
            ulReceived < 1 || aucHead[0] == 0)
            return STATUS_SUCCESS;
        ULONG ulCount = aucHead[0];
        ULONG ulBytes = ulCount * OUTPUT_LIST_ENTRY_BYTES + 1;
        UCHAR *pList = static_cast<UCHAR *>(ExAllocatePoolZero(NonPagedPool, ulBytes, UAC1_UNIT_POOL_TAG));
        JackRecord *pJacks = pList ? static_cast<JackRecord *>(ExAllocatePoolZero(
                                         NonPagedPool, ulCount * sizeof(JackRecord), UAC1_UNIT_POOL_TAG))
                                   : NULL;
        if (!pJacks)
        {
            if (pList)
                ExFreePoolWithTag(pList, UAC1_UNIT_POOL_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS status =
            Send(pEntity, TRUE, TERMINAL_VENDOR_REQUEST, OUTPUT_LIST_VALUE, pList, ulBytes, &ulReceived);
        if (NT_SUCCESS(status))
        {
            // Only entries that arrived whole are decoded.
            ULONG ulWhole = ulReceived > 1 ? (ulReceived - 1) / OUTPUT_LIST_ENTRY_BYTES : 0;
            if (pList[0] < ulCount)
                ulCount = pList[0];
            if (ulWhole < ulCount)
                ulCount = ulWhole;
            DecodeJackList(pList, ulCount, pJacks);
        }
        ExFreePoolWithTag(pList, UAC1_UNIT_POOL_TAG);
        if (!NT_SUCCESS(status) || ulCount == 0)
        {
            ExFreePoolWithTag(pJacks, UAC1_UNIT_POOL_TAG);
            return status;
        }
        *pulCount = ulCount;
        *ppJacks = pJacks;
        return STATUS_SUCCESS;
    }

    static NTSTATUS ReadPresence(CUacEntity *pEntity, UCHAR *pAnswer)
    {
        return SendFixed(pEntity, TRUE, TERMINAL_VENDOR_REQUEST, JACK_PRESENCE_VALUE, pAnswer, JACK_PRESENCE_BYTES);
    }

    static NTSTATUS ReadCurrentType(CUacEntity *pEntity, USHORT *pusType)
    {
        UCHAR aucType[2] = {0, 0};
        NTSTATUS status = SendFixed(pEntity, TRUE, TERMINAL_VENDOR_REQUEST, OUTPUT_TYPE_VALUE, aucType, 2);
        if (NT_SUCCESS(status))
            *pusType = (USHORT)(aucType[0] | aucType[1] << 8);
        return status;
    }

    static NTSTATUS SelectRawType(CUacEntity *pEntity, USHORT usType)
    {
        UCHAR aucType[2] = {(UCHAR)usType, (UCHAR)(usType >> 8)};
        return SendFixed(pEntity, FALSE, TERMINAL_VENDOR_REQUEST, OUTPUT_TYPE_VALUE, aucType, 2);
    }
};

// ---------------------------------------------------------------------------
// CUac1InputTerminal
// ---------------------------------------------------------------------------
CUac1InputTerminal::~CUac1InputTerminal()
{
    if (m_pJacks)
        ExFreePoolWithTag(m_pJacks, UAC1_UNIT_POOL_TAG);
    m_pJacks = NULL;
    m_ulJackCount = 0;
}

STDMETHODIMP CUac1InputTerminal::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacEntity::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (!IsEqualGUID(Interface, IID_ITerminalInfo))
        return STATUS_INVALID_PARAMETER;
    *ppObject = static_cast<ITerminalInfo *>(this);
    AddRef();
    return STATUS_SUCCESS;
}

USHORT CUac1InputTerminal::TerminalType() const
{
    return (USHORT)(m_pDescriptor[4] | m_pDescriptor[5] << 8);
}

STDMETHODIMP CUac1InputTerminal::GetKind(ULONG *pulKind)
{
    if (!pulKind)
        return STATUS_INVALID_PARAMETER;
    *pulKind = Uac1InputKind(TerminalType());
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1InputTerminal::GetTypeCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1InputTerminal::GetTypes(ULONG *pulTypes)
{
    return GetKind(pulTypes);
}

STDMETHODIMP CUac1InputTerminal::SelectType(ULONG ulType)
{
    return ulType == Uac1InputKind(TerminalType()) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CUac1InputTerminal::GetJackCount(ULONG *pulCount, ULONG)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    ULONG ulType = TerminalType();
    BOOLEAN bJacks = (ulType >= 0x0201 && ulType <= 0x0206) || (ulType >= 0x0401 && ulType <= 0x0405) ||
                     ulType == 0x0601 || ulType == 0x0603 || ulType == 0x0605;
    *pulCount = bJacks ? m_ulJackCount : 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1InputTerminal::GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG)
{
    PAGED_CODE();
    if (!pJacks || !ulBytes || TerminalType() == USB_STREAMING_TERMINAL || !m_pJacks || !m_ulJackCount ||
        ulBytes < m_ulJackCount * sizeof(JackRecord))
        return STATUS_INVALID_PARAMETER;
    UCHAR aucPresence[JACK_PRESENCE_BYTES] = {0};
    NTSTATUS status = CTerminalRequests::ReadPresence(this, aucPresence);
    RtlCopyMemory(pJacks, m_pJacks, m_ulJackCount * sizeof(JackRecord));
    return ApplyPresence(status, aucPresence, m_pJacks, pJacks, m_ulJackCount);
}

STDMETHODIMP CUac1InputTerminal::GetTerminalRecord(EndpointCaps *)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CUac1InputTerminal::OnControlChanged(ULONG, ULONG, ULONG *pulNodeId)
{
    PAGED_CODE();
    ULONG ulCount = 0;
    GetNodeCount(&ulCount);
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (NT_SUCCESS(GetNode(i, &pNode)) && pNode->GetNodeType() == UacNodeInputTerminal)
        {
            pNode->RefreshFromDevice();
            if (pulNodeId)
                *pulNodeId = pNode->GetId();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUac1InputTerminal::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    // bTerminalID and wTerminalType must be inside the descriptor.
    if (GetDescriptorLength() < 6)
        return STATUS_UNSUCCESSFUL;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = UAC1_INPUT_TERMINAL;
    NTSTATUS status = SetSourceIds(0, NULL);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulNodeId = pDevice->GetNodeCount();
    USHORT usType = TerminalType();
    if (usType != USB_STREAMING_TERMINAL)
    {
        status = CTerminalRequests::ReadJacks(this, &m_ulJackCount, &m_pJacks);
        if (!NT_SUCCESS(status))
            return status;
    }
    return AddInputTerminalNode(pDevice, ulNodeId, usType, UAC1_UNIT_POOL_TAG);
}

// ---------------------------------------------------------------------------
// CUac1OutputTerminal
// ---------------------------------------------------------------------------
CUac1OutputTerminal::~CUac1OutputTerminal()
{
    for (ULONG i = 0; m_ppJacks && i < m_ulTypeCount; ++i)
        if (m_ppJacks[i])
            ExFreePoolWithTag(m_ppJacks[i], UAC1_UNIT_POOL_TAG);
    if (m_ppJacks)
        ExFreePoolWithTag(m_ppJacks, UAC1_UNIT_POOL_TAG);
    if (m_pulJackCounts)
        ExFreePoolWithTag(m_pulJackCounts, UAC1_UNIT_POOL_TAG);
    if (m_pusRawTypes)
        ExFreePoolWithTag(m_pusRawTypes, UAC1_UNIT_POOL_TAG);
    if (m_pulTypes)
        ExFreePoolWithTag(m_pulTypes, UAC1_UNIT_POOL_TAG);
}

STDMETHODIMP CUac1OutputTerminal::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacEntity::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (!IsEqualGUID(Interface, IID_ITerminalInfo))
        return STATUS_INVALID_PARAMETER;
    *ppObject = static_cast<ITerminalInfo *>(this);
    AddRef();
    return STATUS_SUCCESS;
}

USHORT CUac1OutputTerminal::TerminalType() const
{
    return (USHORT)(m_pDescriptor[4] | m_pDescriptor[5] << 8);
}

NTSTATUS CUac1OutputTerminal::AllocOutputArrays(ULONG ulCount)
{
    m_pulTypes = static_cast<ULONG *>(ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(ULONG), UAC1_UNIT_POOL_TAG));
    m_pusRawTypes =
        static_cast<USHORT *>(ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(USHORT), UAC1_UNIT_POOL_TAG));
    m_pulJackCounts =
        static_cast<ULONG *>(ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(ULONG), UAC1_UNIT_POOL_TAG));
    m_ppJacks = static_cast<JackRecord **>(
        ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(JackRecord *), UAC1_UNIT_POOL_TAG));
    if (!m_pulTypes || !m_pusRawTypes || !m_pulJackCounts || !m_ppJacks)
        return STATUS_INSUFFICIENT_RESOURCES; // the destructor frees what was allocated
    m_ulTypeCount = ulCount;
    return STATUS_SUCCESS;
}

NTSTATUS CUac1OutputTerminal::ReadOutputList(ULONG ulIndex)
{
    return CTerminalRequests::ReadJacks(this, &m_pulJackCounts[ulIndex], &m_ppJacks[ulIndex]);
}

NTSTATUS CUac1OutputTerminal::BuildOutputNodes(USHORT usOwnType)
{
    PAGED_CODE();
    USHORT ausRaw[ENDPOINT_KIND_COUNT];
    ULONG ulCount = 0;
    NTSTATUS status = ReadOutputTypes(this, URB_FUNCTION_VENDOR_INTERFACE, TERMINAL_TYPES_REQUEST, ListedOutputKind,
                                      UAC1_UNIT_POOL_TAG, ausRaw, &ulCount);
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
        m_pulTypes[i] = Uac1OutputKind(ausRaw[i]);
        if (ulCount > 1)
            CTerminalRequests::SelectRawType(this, ausRaw[i]);
        status = ReadOutputList(i);
    }
    return status;
}

void CUac1OutputTerminal::SaveCurrentType()
{
    WCHAR szName[VALUE_NAME_CCH];
    if (NT_SUCCESS(RtlStringCchPrintfW(szName, VALUE_NAME_CCH, u"%s%02d", u"UACUnit", m_ulId)))
        CSettingsStore::AccessNamed(m_pDevice->GetDeviceObject(), SETTINGS_WRITE, &m_ulCurrentType, sizeof(ULONG),
                                    szName);
}

void CUac1OutputTerminal::RefreshNodesOfType(ULONG ulNodeType, BOOLEAN bFirstOnly, BOOLEAN *pbRefreshed)
{
    ULONG ulCount = 0;
    GetNodeCount(&ulCount);
    for (ULONG i = 0; i < ulCount; ++i)
    {
        IUacUnit *pNode = NULL;
        if (!NT_SUCCESS(GetNode(i, &pNode)) || pNode->GetNodeType() != ulNodeType)
            continue;
        pNode->RefreshFromDevice();
        if (pbRefreshed)
            *pbRefreshed = TRUE;
        if (bFirstOnly)
            return;
    }
}

NTSTATUS CUac1OutputTerminal::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    // bTerminalID, wTerminalType and bSourceID must be inside the descriptor.
    if (GetDescriptorLength() < 8)
        return STATUS_UNSUCCESSFUL;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = UAC1_OUTPUT_TERMINAL;
    ULONG ulSource = m_pDescriptor[7];
    NTSTATUS status = SetSourceIds(1, &ulSource);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulFirstId = pDevice->GetNodeCount();
    USHORT usType = TerminalType();

    ULONG ulSaved = Uac1OutputKind(usType);
    WCHAR szName[VALUE_NAME_CCH];
    if (NT_SUCCESS(RtlStringCchPrintfW(szName, VALUE_NAME_CCH, u"%s%02d", u"UACUnit", m_ulId)))
    {
        ULONG ulValue = 0;
        if (NT_SUCCESS(ReadSetting(pDevice, szName, &ulValue)) && ulValue < ENDPOINT_KIND_COUNT)
            ulSaved = ulValue;
    }
    ULONG ulBySelection = 0;
    ReadSetting(pDevice, u"INITOTTYPEBYSEL", &ulBySelection);

    if (usType == USB_STREAMING_TERMINAL)
    {
        status = AllocOutputArrays(1);
        if (!NT_SUCCESS(status))
            return status;
        m_pulTypes[0] = ulSaved;
        m_pusRawTypes[0] = USB_STREAMING_TERMINAL;
        m_ulCurrentType = ulSaved;
    }
    else
    {
        USHORT usDevice = 0;
        BOOLEAN bDeviceRead = NT_SUCCESS(CTerminalRequests::ReadCurrentType(this, &usDevice));
        ULONG ulDeviceKind = Uac1OutputKind(usDevice);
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
                    CTerminalRequests::SelectRawType(this, m_pusRawTypes[i]);
                    break;
                }
        }
    }

    PDEVICE_OBJECT pFdo = pDevice->GetDeviceObject();
    ULONG ulCreated = 0;
    for (ULONG i = 0; i < m_ulTypeCount; ++i)
    {
        COutputJackControl *pNode =
            new (NonPagedPool, UAC1_UNIT_POOL_TAG) COutputJackControl(NULL, ulFirstId + i, i);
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
            new (NonPagedPool, UAC1_UNIT_POOL_TAG) COutputSelectControl(NULL, ulFirstId + m_ulTypeCount);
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

STDMETHODIMP CUac1OutputTerminal::GetKind(ULONG *pulKind)
{
    if (!pulKind)
        return STATUS_INVALID_PARAMETER;
    *pulKind = m_ulCurrentType;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1OutputTerminal::GetTypeCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_ulTypeCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1OutputTerminal::GetTypes(ULONG *pulTypes)
{
    if (!pulTypes)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < m_ulTypeCount; ++i)
        pulTypes[i] = m_pulTypes[i];
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1OutputTerminal::SelectType(ULONG ulType)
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
        CTerminalRequests::SelectRawType(this, m_pusRawTypes[i]);
        m_ulCurrentType = ulType;
        SaveCurrentType();
        status = STATUS_SUCCESS;
        break;
    }
    m_Lock.Release();
    if (NT_SUCCESS(status))
        RefreshNodesOfType(UacNodeOutputTerminal, FALSE, NULL);
    return status;
}

STDMETHODIMP CUac1OutputTerminal::GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    if (m_pDescriptor && TerminalType() == USB_STREAMING_TERMINAL)
    {
        *pulCount = 0;
        return STATUS_SUCCESS;
    }
    if (ulOutputTypeIndex >= m_ulTypeCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_pulJackCounts[ulOutputTypeIndex];
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1OutputTerminal::GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex)
{
    PAGED_CODE();
    if (!pJacks || !ulBytes || ulOutputTypeIndex >= m_ulTypeCount || TerminalType() == USB_STREAMING_TERMINAL)
        return STATUS_INVALID_PARAMETER;
    ULONG ulCount = m_pulJackCounts[ulOutputTypeIndex];
    JackRecord *pOwn = m_ppJacks[ulOutputTypeIndex];
    if (!ulCount || !pOwn || ulBytes < ulCount * sizeof(JackRecord))
        return STATUS_INVALID_PARAMETER;
    if (m_pulTypes[ulOutputTypeIndex] == m_ulCurrentType)
    {
        UCHAR aucPresence[JACK_PRESENCE_BYTES] = {0};
        NTSTATUS status = CTerminalRequests::ReadPresence(this, aucPresence);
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

STDMETHODIMP CUac1OutputTerminal::GetTerminalRecord(EndpointCaps *)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP CUac1OutputTerminal::OnControlChanged(ULONG, ULONG, ULONG *)
{
    PAGED_CODE();
    USHORT usDevice = 0;
    m_Lock.Acquire();
    NTSTATUS status = CTerminalRequests::ReadCurrentType(this, &usDevice);
    if (NT_SUCCESS(status))
    {
        ULONG ulType = Uac1OutputKind(usDevice, FALSE);
        if (ulType == m_ulCurrentType)
        {
            m_Lock.Release();
            return STATUS_SUCCESS;
        }
        m_ulCurrentType = ulType;
        SaveCurrentType();
    }
    m_Lock.Release();
    BOOLEAN bRefreshed = FALSE;
    RefreshNodesOfType(UacNodeOutputSelect, TRUE, &bRefreshed);
    RefreshNodesOfType(UacNodeOutputTerminal, FALSE, &bRefreshed);
    return bRefreshed ? STATUS_SUCCESS : status;
}
