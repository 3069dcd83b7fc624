// Terminals of both class versions: jack lists and presence, the selectable
// output types of an output terminal with their persistence, and the
// terminal control nodes. The class version gives the requests (vendor
// requests in UAC1, the connector control's class requests in UAC2), its
// input kinds and whether its connector control gates the jacks.
#include "control/UacUnits.h"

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
// The endpoint kinds of the USB terminal types: the kind of the capability
// record of an input terminal's endpoint, the kind a UAC1 and a UAC2 input
// terminal report, and the kind of an output (its record, its own type and
// its output types). A type outside the rows takes the last row.
struct TerminalKinds
{
    USHORT First;
    USHORT Last;
    UCHAR Input;
    UCHAR Uac1Input;
    UCHAR Uac2Input;
    UCHAR Output;
};

const TerminalKinds TERMINAL_KINDS[] = {
    {0x0101, 0x0101, EndpointLine, EndpointStream, EndpointStream, EndpointSpeaker},
    {0x0201, 0x0201, EndpointMic, EndpointMic, EndpointMic, EndpointSpeaker},
    {0x0202, 0x0202, EndpointDesktopMic, EndpointMic, EndpointMic, EndpointSpeaker},
    {0x0203, 0x0206, EndpointLine, EndpointMic, EndpointMic, EndpointSpeaker},
    {0x0302, 0x0302, EndpointHeadphones, EndpointAux, EndpointAux, EndpointHeadphones},
    {0x0401, 0x0401, EndpointHandset, EndpointHandset, EndpointHandset, EndpointHandset},
    {0x0402, 0x0402, EndpointHeadset, EndpointHeadset, EndpointHandset, EndpointHeadset},
    {0x0403, 0x0405, EndpointLine, EndpointSpeakerphone, EndpointSpeakerphone, EndpointSpeaker},
    {0x0601, 0x0601, EndpointLine, EndpointAux, EndpointAux, EndpointLine},
    {0x0603, 0x0603, EndpointLine, EndpointLine, EndpointLine, EndpointLine},
    {0x0605, 0x0605, EndpointSpdif, EndpointSpdif, EndpointSpdif, EndpointSpdif},
    {0x0000, 0xFFFF, EndpointLine, EndpointAux, EndpointAux, EndpointSpeaker},
};

const TerminalKinds &KindsOf(ULONG ulTerminalType)
{
    ULONG ulType = ulTerminalType & 0xFFFF;
    ULONG i = 0;
    while (ulType < TERMINAL_KINDS[i].First || ulType > TERMINAL_KINDS[i].Last)
        ++i; // the last row takes every type
    return TERMINAL_KINDS[i];
}

// The kind a terminal reports for its own type and the types it lists: a
// USB streaming terminal is a stream. (What the device reports after a
// change maps by OutputTerminalKind alone.)
ULONG ListedOutputKind(ULONG ulType)
{
    return ulType == USB_STREAMING_TERMINAL ? (ULONG)EndpointStream : OutputTerminalKind(ulType);
}

// "UACUnit%02d": the output type saved for a terminal id.
NTSTATUS FormatTypeValueName(PWSTR pszName, ULONG ulTerminalId)
{
    return RtlStringCchPrintfW(pszName, VALUE_NAME_CCH, u"%s%02d", u"UACUnit", ulTerminalId);
}
} // namespace

ULONG InputTerminalKind(ULONG ulTerminalType)
{
    return KindsOf(ulTerminalType).Input;
}

ULONG OutputTerminalKind(ULONG ulTerminalType)
{
    return KindsOf(ulTerminalType).Output;
}

ULONG TerminalInputKind(ULONG ulTerminalType, ULONG ulVersion)
{
    const TerminalKinds &kinds = KindsOf(ulTerminalType);
    return ulVersion == UAC_VERSION_2 ? kinds.Uac2Input : kinds.Uac1Input;
}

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

// ---------------------------------------------------------------------------
// CUacTerminal: the terminal requests
// ---------------------------------------------------------------------------
STDMETHODIMP CUacTerminal::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    return QueryEntityOr(Interface, ppObject, IID_ITerminalInfo, static_cast<ITerminalInfo *>(this));
}

STDMETHODIMP CUacTerminal::GetTerminalRecord(EndpointCaps *)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUacTerminal::ReadJacks(ULONG *pulCount, JackRecord **ppJacks)
{
    PAGED_CODE();
    *pulCount = 0;
    *ppJacks = NULL;
    UCHAR aucHead[OUTPUT_LIST_HEAD_BYTES] = {0};
    ULONG ulReceived = 0;
    NTSTATUS status = SendRequest(m_pLayout->Function, TRUE, m_pLayout->CurRequest, OUTPUT_LIST_VALUE, aucHead,
                                  sizeof(aucHead), &ulReceived);
    if (!NT_SUCCESS(status))
        return m_pLayout->ListHeadFailureFails ? status : STATUS_SUCCESS;
    if (ulReceived < 1 || aucHead[0] == 0)
        return STATUS_SUCCESS;
    ULONG ulCount = aucHead[0];
    ULONG ulBytes = ulCount * OUTPUT_LIST_ENTRY_BYTES + 1;
    UCHAR *pList = static_cast<UCHAR *>(ExAllocatePoolZero(NonPagedPool, ulBytes, m_ulUnitPoolTag));
    JackRecord *pJacks =
        pList
            ? static_cast<JackRecord *>(ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(JackRecord), m_ulUnitPoolTag))
            : NULL;
    if (!pJacks)
    {
        if (pList)
            ExFreePoolWithTag(pList, m_ulUnitPoolTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status =
        SendRequest(m_pLayout->Function, TRUE, m_pLayout->CurRequest, OUTPUT_LIST_VALUE, pList, ulBytes, &ulReceived);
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
        // A device that reports presence for every jack has no jack that is
        // always connected.
        for (ULONG i = 0; m_pLayout->PresenceByMaskOnly && i < ulCount; ++i)
            pJacks[i].PresenceDetection = 0;
    }
    ExFreePoolWithTag(pList, m_ulUnitPoolTag);
    if (!NT_SUCCESS(status) || ulCount == 0)
    {
        ExFreePoolWithTag(pJacks, m_ulUnitPoolTag);
        return status;
    }
    *pulCount = ulCount;
    *ppJacks = pJacks;
    return STATUS_SUCCESS;
}

NTSTATUS CUacTerminal::ReadPresence(JackRecord *pOwn, JackRecord *pCopy, ULONG ulCount)
{
    PAGED_CODE();
    UCHAR aucAnswer[JACK_PRESENCE_BYTES] = {0};
    NTSTATUS status = SendFixed(m_pLayout->Function, TRUE, m_pLayout->CurRequest, JACK_PRESENCE_VALUE, aucAnswer,
                                JACK_PRESENCE_BYTES);
    RtlCopyMemory(pCopy, pOwn, ulCount * sizeof(JackRecord));
    // A jack is connected when its channels meet the presence mask (a failed
    // request counts as an empty mask), or when it is always connected.
    ULONG ulMask = NT_SUCCESS(status) ? (ULONG)aucAnswer[1] | (ULONG)aucAnswer[2] << 8 | (ULONG)aucAnswer[3] << 16 |
                                            (ULONG)aucAnswer[4] << 24
                                      : 0;
    for (ULONG i = 0; i < ulCount; ++i)
    {
        ULONG ulConnected;
        if (pOwn[i].ChannelMask & ulMask)
            ulConnected = 1;
        else if (!m_pLayout->PresenceByMaskOnly && !pOwn[i].PresenceDetection)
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

NTSTATUS CUacTerminal::ReadCurrentType(USHORT *pusType)
{
    UCHAR aucType[2] = {0, 0};
    NTSTATUS status = SendFixed(m_pLayout->Function, TRUE, m_pLayout->CurRequest, OUTPUT_TYPE_VALUE, aucType, 2);
    if (NT_SUCCESS(status))
        *pusType = (USHORT)(aucType[0] | aucType[1] << 8);
    return status;
}

NTSTATUS CUacTerminal::SelectRawType(USHORT usType)
{
    UCHAR aucType[2] = {(UCHAR)usType, (UCHAR)(usType >> 8)};
    return SendFixed(m_pLayout->Function, FALSE, m_pLayout->CurRequest, OUTPUT_TYPE_VALUE, aucType, 2);
}

NTSTATUS CUacTerminal::ReadSetting(IAudioHal *pDevice, PCWSTR pszName, ULONG *pulValue)
{
    return CSettingsStore::AccessNamed(pDevice->GetDeviceObject(), SETTINGS_READ, pulValue, sizeof(ULONG), pszName);
}

// ---------------------------------------------------------------------------
// CUacInputTerminal
// ---------------------------------------------------------------------------
CUacInputTerminal::~CUacInputTerminal()
{
    if (m_pJacks)
        ExFreePoolWithTag(m_pJacks, m_ulUnitPoolTag);
    m_pJacks = NULL;
    m_ulJackCount = 0;
}

STDMETHODIMP CUacInputTerminal::GetKind(ULONG *pulKind)
{
    if (!pulKind)
        return STATUS_INVALID_PARAMETER;
    *pulKind = TerminalInputKind(TerminalType(), m_pLayout->Version);
    return STATUS_SUCCESS;
}

STDMETHODIMP CUacInputTerminal::GetTypeCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUacInputTerminal::GetTypes(ULONG *pulTypes)
{
    return GetKind(pulTypes);
}

STDMETHODIMP CUacInputTerminal::SelectType(ULONG ulType)
{
    return ulType == TerminalInputKind(TerminalType(), m_pLayout->Version) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CUacInputTerminal::GetJackCount(ULONG *pulCount, ULONG)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    ULONG ulType = TerminalType();
    BOOLEAN bJacks = (ulType >= 0x0201 && ulType <= 0x0206) || (ulType >= 0x0401 && ulType <= 0x0405) ||
                     ulType == 0x0601 || ulType == 0x0603 || ulType == 0x0605;
    *pulCount = bJacks ? m_ulJackCount : 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUacInputTerminal::GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG)
{
    PAGED_CODE();
    if (!pJacks || !ulBytes || !HasConnector() || TerminalType() == USB_STREAMING_TERMINAL || !m_pJacks ||
        !m_ulJackCount || ulBytes < m_ulJackCount * sizeof(JackRecord))
        return STATUS_INVALID_PARAMETER;
    return ReadPresence(m_pJacks, pJacks, m_ulJackCount);
}

NTSTATUS CUacInputTerminal::ReadJackList()
{
    if (TerminalType() == USB_STREAMING_TERMINAL || !HasConnector())
        return STATUS_SUCCESS;
    return ReadJacks(&m_ulJackCount, &m_pJacks);
}

NTSTATUS CUacInputTerminal::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    NTSTATUS status = SetIdentity(UAC1_INPUT_TERMINAL, 0);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulNodeId = pDevice->GetNodeCount();
    status = ReadJackList();
    if (!NT_SUCCESS(status))
        return status;
    return AddInputTerminalNode(pDevice, ulNodeId, TerminalType());
}

// ---------------------------------------------------------------------------
// CUacOutputTerminal
// ---------------------------------------------------------------------------
CUacOutputTerminal::~CUacOutputTerminal()
{
    for (ULONG i = 0; m_ppJacks && i < m_ulTypeCount; ++i)
        if (m_ppJacks[i])
            ExFreePoolWithTag(m_ppJacks[i], m_ulUnitPoolTag);
    if (m_ppJacks)
        ExFreePoolWithTag(m_ppJacks, m_ulUnitPoolTag);
    if (m_pulJackCounts)
        ExFreePoolWithTag(m_pulJackCounts, m_ulUnitPoolTag);
    if (m_pusRawTypes)
        ExFreePoolWithTag(m_pusRawTypes, m_ulUnitPoolTag);
    if (m_pulTypes)
        ExFreePoolWithTag(m_pulTypes, m_ulUnitPoolTag);
}

NTSTATUS CUacOutputTerminal::AllocOutputArrays(ULONG ulCount)
{
    m_pulTypes = static_cast<ULONG *>(ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(ULONG), m_ulUnitPoolTag));
    m_pusRawTypes = static_cast<USHORT *>(ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(USHORT), m_ulUnitPoolTag));
    m_pulJackCounts = static_cast<ULONG *>(ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(ULONG), m_ulUnitPoolTag));
    m_ppJacks =
        static_cast<JackRecord **>(ExAllocatePoolZero(NonPagedPool, ulCount * sizeof(JackRecord *), m_ulUnitPoolTag));
    if (!m_pulTypes || !m_pusRawTypes || !m_pulJackCounts || !m_ppJacks)
        return STATUS_INSUFFICIENT_RESOURCES; // the destructor frees what was allocated
    m_ulTypeCount = ulCount;
    return STATUS_SUCCESS;
}

NTSTATUS CUacOutputTerminal::ReadOutputList(ULONG ulIndex)
{
    return ReadJacks(&m_pulJackCounts[ulIndex], &m_ppJacks[ulIndex]);
}

NTSTATUS CUacOutputTerminal::BuildOutputNodes(USHORT usOwnType)
{
    PAGED_CODE();
    USHORT ausRaw[ENDPOINT_KIND_COUNT];
    ULONG ulCount = 0;
    NTSTATUS status = ReadOutputTypes(this, m_pLayout->Function, m_pLayout->TypesRequest, ListedOutputKind,
                                      m_ulUnitPoolTag, ausRaw, &ulCount);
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
        // Each output type is selected on the device while its jacks are read.
        m_pusRawTypes[i] = ausRaw[i];
        m_pulTypes[i] = ListedOutputKind(ausRaw[i]);
        if (ulCount > 1)
            SelectRawType(ausRaw[i]);
        status = ReadOutputList(i);
    }
    return status;
}

ULONG CUacOutputTerminal::ReadSavedType(IAudioHal *pDevice, ULONG ulDefault)
{
    WCHAR szName[VALUE_NAME_CCH];
    ULONG ulValue = 0;
    if (NT_SUCCESS(FormatTypeValueName(szName, m_ulId)) && NT_SUCCESS(ReadSetting(pDevice, szName, &ulValue)) &&
        ulValue < ENDPOINT_KIND_COUNT)
        return ulValue;
    return ulDefault;
}

void CUacOutputTerminal::SaveCurrentType()
{
    WCHAR szName[VALUE_NAME_CCH];
    if (NT_SUCCESS(FormatTypeValueName(szName, m_ulId)))
        CSettingsStore::AccessNamed(m_pDevice->GetDeviceObject(), SETTINGS_WRITE, &m_ulCurrentType, sizeof(ULONG),
                                    szName);
}

NTSTATUS CUacOutputTerminal::TakeDeviceType(BOOLEAN bSaveUnchanged, BOOLEAN *pbChanged)
{
    PAGED_CODE();
    *pbChanged = FALSE;
    USHORT usDevice = 0;
    m_Lock.Acquire();
    NTSTATUS status = ReadCurrentType(&usDevice);
    if (NT_SUCCESS(status))
    {
        ULONG ulType = OutputTerminalKind(usDevice);
        *pbChanged = ulType != m_ulCurrentType;
        if (*pbChanged || bSaveUnchanged)
        {
            m_ulCurrentType = ulType;
            SaveCurrentType();
        }
    }
    m_Lock.Release();
    return status;
}

BOOLEAN CUacOutputTerminal::RefreshOutputNodes()
{
    PAGED_CODE();
    // The output-select node reports the new type to its clients.
    BOOLEAN bSelect = RefreshNodes(UacNodeOutputSelect, TRUE, NULL);
    BOOLEAN bJacks = RefreshNodes(UacNodeOutputTerminal, FALSE, NULL);
    return bSelect || bJacks;
}

NTSTATUS CUacOutputTerminal::AddOutputNodes(IAudioHal *pDevice, ULONG ulFirstId)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < m_ulTypeCount; ++i)
    {
        COutputJackControl *pNode = new (NonPagedPool, m_ulUnitPoolTag) COutputJackControl(NULL, ulFirstId + i, i);
        if (!pNode)
            return STATUS_SUCCESS; // the terminal goes on with the outputs it has
        EndpointCaps record;
        RtlZeroMemory(&record, sizeof(record));
        pDevice->QueryEndpointCaps(STREAM_DIRECTION_RENDER, m_pulTypes[i], &record);
        status = AddNewNode(pNode, AsUnit(), &record);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (m_ulTypeCount > 1)
    {
        COutputSelectControl *pNode =
            new (NonPagedPool, m_ulUnitPoolTag) COutputSelectControl(NULL, ulFirstId + m_ulTypeCount);
        if (pNode)
            status = AddNewNode(pNode, AsUnit(), pDevice->GetDeviceObject(), m_pDevice);
    }
    return status;
}

NTSTATUS CUacOutputTerminal::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    NTSTATUS status = SetIdentity(UAC1_OUTPUT_TERMINAL, 7);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulFirstId = pDevice->GetNodeCount();
    USHORT usType = TerminalType();
    ULONG ulSaved = ReadSavedType(pDevice, ListedOutputKind(usType));
    ULONG ulBySelection = 0;
    ReadSetting(pDevice, u"INITOTTYPEBYSEL", &ulBySelection);

    if (usType == USB_STREAMING_TERMINAL || !HasConnector())
    {
        // One output type, the saved kind.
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
        BOOLEAN bDeviceRead = NT_SUCCESS(ReadCurrentType(&usDevice));
        ULONG ulDeviceKind = ListedOutputKind(usDevice);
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
                    SelectRawType(m_pusRawTypes[i]);
                    break;
                }
        }
    }
    return AddOutputNodes(pDevice, ulFirstId);
}

STDMETHODIMP CUacOutputTerminal::GetKind(ULONG *pulKind)
{
    if (!pulKind)
        return STATUS_INVALID_PARAMETER;
    *pulKind = m_ulCurrentType;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUacOutputTerminal::GetTypeCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_ulTypeCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUacOutputTerminal::GetTypes(ULONG *pulTypes)
{
    if (!pulTypes)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < m_ulTypeCount; ++i)
        pulTypes[i] = m_pulTypes[i];
    return STATUS_SUCCESS;
}

STDMETHODIMP CUacOutputTerminal::SelectType(ULONG ulType)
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
        SelectRawType(m_pusRawTypes[i]);
        m_ulCurrentType = ulType;
        SaveCurrentType();
        status = STATUS_SUCCESS;
        break;
    }
    m_Lock.Release();
    if (NT_SUCCESS(status))
        RefreshNodes(UacNodeOutputTerminal, FALSE, NULL);
    return status;
}

STDMETHODIMP CUacOutputTerminal::GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex)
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

STDMETHODIMP CUacOutputTerminal::GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex)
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
        return ReadPresence(pOwn, pJacks, ulCount);
    // The jacks of another output type: as the setting says.
    ULONG ulConnect = 0;
    ReadSetting(m_pDevice, u"SetJackConnect", &ulConnect);
    RtlCopyMemory(pJacks, pOwn, ulCount * sizeof(JackRecord));
    for (ULONG i = 0; i < ulCount; ++i)
        pJacks[i].IsConnected = ulConnect ? 1 : 0;
    return STATUS_SUCCESS;
}
