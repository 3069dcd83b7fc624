// The unit base shared by entities and control nodes, and the descriptor
// entity with its control list, its wiring and the steps of its creation.
#include "control/UacUnits.h"
#include "core/AudioHal.h"

// ---------------------------------------------------------------------------
// TUacUnit
// ---------------------------------------------------------------------------
template <class I>
TUacUnit<I>::TUacUnit(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType)
    : CUnknown(pUnknownOuter), m_ulId(ulId), m_ulNodeType(ulNodeType), m_ulSourceCount(0), m_pulSourceIds(NULL)
{
}

template <class I> TUacUnit<I>::~TUacUnit()
{
    FreeSourceIds();
}

template <class I> void TUacUnit<I>::FreeSourceIds()
{
    if (m_pulSourceIds)
        ExFreePoolWithTag(m_pulSourceIds, UNIT_SOURCE_POOL_TAG);
    m_pulSourceIds = NULL;
    m_ulSourceCount = 0;
}

template <class I> STDMETHODIMP TUacUnit<I>::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IUacUnit))
    {
        *ppObject = static_cast<IUacUnit *>(this);
        static_cast<IUacUnit *>(this)->AddRef();
        return STATUS_SUCCESS;
    }
    *ppObject = NULL;
    return STATUS_INVALID_PARAMETER;
}

template <class I> STDMETHODIMP TUacUnit<I>::GetSourceIds(ULONG *pulCount, ULONG *pulIds)
{
    if (!pulCount || !pulIds)
        return STATUS_INVALID_PARAMETER;
    if (*pulCount > m_ulSourceCount)
        *pulCount = m_ulSourceCount;
    for (ULONG i = 0; i < *pulCount; ++i)
        pulIds[i] = m_pulSourceIds[i];
    return STATUS_SUCCESS;
}

template <class I> STDMETHODIMP TUacUnit<I>::SetSourceIds(ULONG ulCount, const ULONG *pulIds)
{
    PAGED_CODE();
    if (!pulIds && ulCount)
        return STATUS_INVALID_PARAMETER;
    FreeSourceIds();
    if (!ulCount)
        return STATUS_SUCCESS;
    ULONG *pNew = static_cast<ULONG *>(ExAllocatePoolWithTag(PagedPool, ulCount * sizeof(ULONG), UNIT_SOURCE_POOL_TAG));
    if (!pNew)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(pNew, pulIds, ulCount * sizeof(ULONG));
    m_pulSourceIds = pNew;
    m_ulSourceCount = ulCount;
    return STATUS_SUCCESS;
}

template class TUacUnit<IUacUnit>;
template class TUacUnit<IUacEntity>;

// ---------------------------------------------------------------------------
// CUacEntity
// ---------------------------------------------------------------------------
CUacEntity::~CUacEntity()
{
    if (m_pDescriptor)
        ExFreePoolWithTag(m_pDescriptor, ENTITY_POOL_TAG);
    m_pDescriptor = NULL;
    ReleaseNodes();
    if (m_pNodes)
    {
        m_pNodes->~CPtrList();
        ExFreePoolWithTag(m_pNodes, ENTITY_POOL_TAG);
        m_pNodes = NULL;
    }
}

STDMETHODIMP CUacEntity::AttachDescriptor(const UCHAR *pDescriptor, IAudioHal *pDevice)
{
    PAGED_CODE();
    if (!pDescriptor || !pDevice)
        return STATUS_INVALID_PARAMETER;
    ULONG ulLength = pDescriptor[0];
    UCHAR *pCopy = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, ulLength ? ulLength : 1, ENTITY_POOL_TAG));
    CPtrList *pList = pCopy ? new (NonPagedPool, ENTITY_POOL_TAG) CPtrList() : NULL;
    if (!pCopy || !pList)
    {
        if (pCopy)
            ExFreePoolWithTag(pCopy, ENTITY_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(pCopy, pDescriptor, ulLength);
    if (m_pDescriptor)
        ExFreePoolWithTag(m_pDescriptor, ENTITY_POOL_TAG);
    m_pDescriptor = pCopy;
    if (m_pNodes)
    {
        ReleaseNodes();
        m_pNodes->~CPtrList();
        ExFreePoolWithTag(m_pNodes, ENTITY_POOL_TAG);
    }
    m_pNodes = pList;
    m_pDevice = pDevice;
    return STATUS_SUCCESS;
}

STDMETHODIMP CUacEntity::OnControlChanged(ULONG, ULONG, ULONG *pulNodeId)
{
    ULONG ulCount = 0;
    if (!pulNodeId || !NT_SUCCESS(GetNodeCount(&ulCount)) || ulCount != 1)
        return STATUS_UNSUCCESSFUL;
    return GetLastNodeId(pulNodeId);
}

NTSTATUS CUacEntity::AddNode(IUacUnit *pNode)
{
    if (!pNode)
        return STATUS_INVALID_PARAMETER;
    if (!m_pNodes)
        return STATUS_UNSUCCESSFUL;
    pNode->AddRef();
    if (!m_pNodes->AddHead(pNode))
    {
        pNode->Release();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::GetNodeCount(ULONG *pulCount)
{
    if (!m_pNodes || !pulCount)
        return STATUS_UNSUCCESSFUL;
    *pulCount = (ULONG)m_pNodes->GetCount();
    return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::GetNode(ULONG ulIndex, IUacUnit **ppNode)
{
    if (!m_pNodes || !ppNode)
        return STATUS_UNSUCCESSFUL;
    PVOID pData = NULL;
    if (!m_pNodes->GetAt(ulIndex, &pData) || !pData)
    {
        *ppNode = NULL;
        return STATUS_UNSUCCESSFUL;
    }
    *ppNode = static_cast<IUacUnit *>(pData);
    return STATUS_SUCCESS;
}

NTSTATUS CUacEntity::GetLastNodeId(ULONG *pulId)
{
    PVOID pData = NULL;
    if (!pulId || !m_pNodes || !m_pNodes->PeekTail(&pData) || !pData)
        return STATUS_UNSUCCESSFUL;
    *pulId = static_cast<IUacUnit *>(pData)->GetId();
    return STATUS_SUCCESS;
}

namespace
{
// Node types whose first source id follows the node before them.
BOOLEAN TakesSingleSource(ULONG ulType)
{
    switch (ulType)
    {
    case 1: case 2: case 3: case 6: case 7: case 8: case 9: case 10: case 11:
    case 13: case 15: case 18: case 19: case 20: case 22: case 23:
        return TRUE;
    default:
        return FALSE;
    }
}

// Overwrites a single-source node's source id; a node without a source slot
// is left alone.
void SetFirstSource(IUacUnit *pNode, ULONG ulId)
{
    if (pNode->GetSourceCount() == 1)
        pNode->SetSourceIds(1, &ulId);
}
} // namespace

NTSTATUS CUacEntity::ConnectSources(ULONG ulCount, const ULONG *pulIds)
{
    PAGED_CODE();
    PVOID pData = NULL;
    if (!pulIds || !m_pNodes || !m_pNodes->PeekHead(&pData) || !pData)
        return STATUS_UNSUCCESSFUL;
    IUacUnit *pHead = static_cast<IUacUnit *>(pData);
    ULONG ulType = pHead->GetNodeType();
    if (TakesSingleSource(ulType))
    {
        SetFirstSource(pHead, pulIds[0]);
    }
    else if (ulType == UacNodeSelector)
    {
        static_cast<CSelectorControl *>(pHead)->SetSourceArray(ulCount, pulIds);
    }
    else if (ulType == UacNodeSum)
    {
        static_cast<CMixerControl *>(pHead)->SetSourceArray(ulCount, pulIds);
    }
    return STATUS_SUCCESS;
}

void CUacEntity::ChainNodes()
{
    PAGED_CODE();
    if (!m_pNodes || m_pNodes->IsEmpty())
        return;
    POSITION pos = m_pNodes->GetHeadPosition();
    PVOID pData = NULL;
    m_pNodes->GetNext(&pos, &pData);
    ULONG ulRunning = static_cast<IUacUnit *>(pData)->GetId();
    while (m_pNodes->GetNext(&pos, &pData))
    {
        IUacUnit *pNode = static_cast<IUacUnit *>(pData);
        ULONG ulType = pNode->GetNodeType();
        if (TakesSingleSource(ulType))
            SetFirstSource(pNode, ulRunning);
        if (ulType != UacNodeOutputTerminal)
            ulRunning = pNode->GetId();
    }
}

void CUacEntity::ReleaseNodes()
{
    PVOID pData;
    while (m_pNodes && m_pNodes->RemoveHead(&pData))
        if (pData)
            static_cast<IUacUnit *>(pData)->Release();
}

NTSTATUS CUacEntity::AddInputTerminalNode(IAudioHal *pDevice, ULONG ulNodeId, USHORT usTerminalType)
{
    PAGED_CODE();
    // A terminal without its node could not be connected: a failed
    // allocation fails the parse.
    CInputTerminalControl *pNode = new (NonPagedPool, m_ulUnitPoolTag) CInputTerminalControl(NULL, ulNodeId);
    EndpointCaps record;
    RtlZeroMemory(&record, sizeof(record));
    if (pNode)
        pDevice->QueryEndpointCaps(STREAM_DIRECTION_CAPTURE, InputTerminalKind(usTerminalType), &record);
    return AddNewNode(pNode, AsUnit(), &record);
}

NTSTATUS CUacEntity::ParseDescriptor(IAudioHal *)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUacEntity::AttachChecked(const UCHAR *pDescriptor, IAudioHal *pDevice, IAudioHal *pParseDevice,
                                   ULONG ulVersion, UCHAR ucSubtype)
{
    PAGED_CODE();
    if (!pDescriptor || !pDevice || !pParseDevice || pDescriptor[0] < 3 || pDescriptor[1] != USB_CS_INTERFACE ||
        pDescriptor[2] != ucSubtype)
        return STATUS_INVALID_PARAMETER;
    // Nothing of a descriptor the table refuses is read.
    if (!NT_SUCCESS(UacValidateDescriptor(ulVersion, UacControlInterface, pDescriptor)))
        return STATUS_UNSUCCESSFUL;
    return AttachDescriptor(pDescriptor, pDevice);
}

NTSTATUS CUacEntity::ParseAndChain(IAudioHal *pParseDevice)
{
    PAGED_CODE();
    NTSTATUS status = ParseDescriptor(pParseDevice);
    if (NT_SUCCESS(status))
        ChainNodes();
    return status;
}

BOOLEAN CUacEntity::RefreshNodes(ULONG ulNodeType, BOOLEAN bFirstOnly, ULONG *pulNodeId)
{
    PAGED_CODE();
    BOOLEAN bRefreshed = FALSE;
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
        bRefreshed = TRUE;
        if (bFirstOnly)
            break;
    }
    return bRefreshed;
}

NTSTATUS CUacEntity::SetIdentity(ULONG ulNodeType, ULONG ulSourceOffset)
{
    PAGED_CODE();
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = ulNodeType;
    ULONG ulSource = ulSourceOffset ? m_pDescriptor[ulSourceOffset] : 0;
    return SetSourceIds(ulSourceOffset ? 1 : 0, &ulSource);
}

NTSTATUS CUacEntity::SetSourcesFrom(ULONG ulPinsOffset)
{
    PAGED_CODE();
    ULONG ulPins = m_pDescriptor[ulPinsOffset];
    ULONG *pIds =
        static_cast<ULONG *>(ExAllocatePoolWithTag(PagedPool, (ulPins ? ulPins : 1) * sizeof(ULONG), m_ulUnitPoolTag));
    if (!pIds)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < ulPins; ++i)
        pIds[i] = m_pDescriptor[ulPinsOffset + 1 + i];
    NTSTATUS status = SetSourceIds(ulPins, pIds);
    ExFreePoolWithTag(pIds, m_ulUnitPoolTag);
    return status;
}

NTSTATUS CUacEntity::ParseSumUnit(IAudioHal *pDevice, ULONG ulNodeType, ULONG ulPinsOffset)
{
    PAGED_CODE();
    NTSTATUS status = SetSourcesFrom(ulPinsOffset);
    if (!NT_SUCCESS(status))
        return status;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = ulNodeType;
    return AddNewNode(new (NonPagedPool, m_ulUnitPoolTag) CMixerControl(NULL, pDevice->GetNodeCount()), AsUnit());
}

NTSTATUS CUacEntity::AddControlNode(IUacUnit *pNode)
{
    PAGED_CODE();
    if (!m_pDevice)
        return STATUS_UNSUCCESSFUL;
    // Every device object of this driver is a CAudioHal; the node's id is its
    // position in the device's control list, so that list comes first.
    NTSTATUS status = static_cast<CAudioHal *>(m_pDevice)->AddNode(pNode);
    if (NT_SUCCESS(status))
        status = AddNode(pNode);
    return status;
}

NTSTATUS CUacEntity::SendRequest(USHORT usFunction, BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PVOID pBuffer,
                                 ULONG ulLength, ULONG *pulReceived)
{
    PAGED_CODE();
    if (pulReceived)
        *pulReceived = 0;
    if (!m_pDevice)
        return STATUS_UNSUCCESSFUL;
    // wLength is 16 bits: a longer transfer could only be cut short.
    if (ulLength > MAX_CONTROL_TRANSFER_BYTES)
        return STATUS_INVALID_PARAMETER;
    IUsbDeviceIo *pIo = NULL;
    if (!NT_SUCCESS(m_pDevice->QueryInterface(IID_IUsbDeviceIo, reinterpret_cast<PVOID *>(&pIo))) || !pIo)
        return STATUS_UNSUCCESSFUL;
    PURB pUrb = static_cast<PURB>(
        ExAllocatePoolZero(NonPagedPool, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), UAC1_UNIT_POOL_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (pUrb)
    {
        // Nothing of an earlier content survives in a reply buffer.
        if (bIn && pBuffer && ulLength)
            RtlZeroMemory(pBuffer, ulLength);
        USHORT usIndex = (USHORT)(((m_ulId & 0xFF) << 8) | pIo->GetControlInterfaceNumber());
        UsbBuildVendorRequest(pUrb, usFunction, (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              bIn ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, ucRequest, usValue,
                              usIndex, pBuffer, NULL, ulLength, NULL);
        status = pIo->SubmitUrbSync(pUrb);
        if (NT_SUCCESS(status) && pulReceived)
        {
            ULONG ulReceived = pUrb->UrbControlVendorClassRequest.TransferBufferLength;
            *pulReceived = ulReceived < ulLength ? ulReceived : ulLength;
        }
        ExFreePoolWithTag(pUrb, UAC1_UNIT_POOL_TAG);
    }
    pIo->Release();
    return status;
}

NTSTATUS CUacEntity::SendFixed(USHORT usFunction, BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PVOID pBuffer,
                               ULONG ulLength)
{
    ULONG ulReceived = 0;
    NTSTATUS status = SendRequest(usFunction, bIn, ucRequest, usValue, pBuffer, ulLength, &ulReceived);
    if (NT_SUCCESS(status) && bIn && ulReceived < ulLength)
        status = STATUS_UNSUCCESSFUL; // a short reply is no value
    return status;
}
