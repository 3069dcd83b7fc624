// Control-node classes: the cached state behind the node interfaces (values,
// ranges, types, jacks, rates, listeners and clients), no device access.
#include "control/UacUnits.h"

namespace
{
template <class T> NTSTATUS Answer(T *pInterface, PVOID *ppObject)
{
    *ppObject = pInterface;
    pInterface->AddRef();
    return STATUS_SUCCESS;
}

// Output types that keep every channel; the others keep at most two.
ULONG ChannelsForOutputType(ULONG ulOutputType, ULONG ulCount)
{
    if (ulOutputType == EndpointStream || ulOutputType == EndpointSpeaker || ulOutputType == EndpointHdmi ||
        ulOutputType == EndpointLine)
        return ulCount;
    return ulCount < 2 ? ulCount : 2;
}

void ReleaseList(CPtrList *&pList, ULONG ulTag)
{
    if (!pList)
        return;
    PVOID pData;
    while (pList->RemoveHead(&pData))
        if (pData)
            static_cast<IUnknown *>(pData)->Release();
    pList->~CPtrList();
    ExFreePoolWithTag(pList, ulTag);
    pList = NULL;
}
} // namespace

// ---------------------------------------------------------------------------
// CBooleanControlNode
// ---------------------------------------------------------------------------
CBooleanControlNode::~CBooleanControlNode()
{
    if (m_pucValues)
        ExFreePoolWithTag(m_pucValues, BOOLEAN_VALUES_POOL_TAG);
}

STDMETHODIMP CBooleanControlNode::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacUnit::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_IBooleanControl))
        return Answer(static_cast<IBooleanControl *>(this), ppObject);
    if (IsEqualGUID(Interface, IID_IOutputTypeClient))
        return Answer(static_cast<IOutputTypeClient *>(this), ppObject);
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CBooleanControlNode::Init(ULONG ulSourceId, ULONG ulChannelCount)
{
    UCHAR *pValues = static_cast<UCHAR *>(
        ExAllocatePoolZero(NonPagedPool, (SIZE_T)ulChannelCount + 1, BOOLEAN_VALUES_POOL_TAG));
    if (!pValues)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SetSourceIds(1, &ulSourceId);
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(pValues, BOOLEAN_VALUES_POOL_TAG);
        return status;
    }
    if (m_pucValues)
        ExFreePoolWithTag(m_pucValues, BOOLEAN_VALUES_POOL_TAG);
    m_pucValues = pValues;
    m_ulChannelCount = ulChannelCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP CBooleanControlNode::GetValue(ULONG ulChannel, UCHAR *pucValue)
{
    if (ulChannel >= m_ulChannelCount || !pucValue)
        return STATUS_INVALID_PARAMETER;
    *pucValue = m_pucValues[ulChannel];
    return STATUS_SUCCESS;
}

STDMETHODIMP CBooleanControlNode::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    if (ulChannel >= m_ulChannelCount)
        return STATUS_INVALID_PARAMETER;
    m_pucValues[ulChannel] = ucValue;
    return STATUS_SUCCESS;
}

STDMETHODIMP CBooleanControlNode::GetChannelCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = ChannelsForOutputType(m_ulOutputType, m_ulChannelCount);
    return STATUS_SUCCESS;
}

STDMETHODIMP CBooleanControlNode::SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT)
{
    m_ulOutputType = ulOutputType;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CLevelControlNode
// ---------------------------------------------------------------------------
CLevelControlNode::~CLevelControlNode()
{
    if (m_plValues)
        ExFreePoolWithTag(m_plValues, LEVEL_VALUES_POOL_TAG);
}

STDMETHODIMP CLevelControlNode::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacUnit::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_ILevelControl))
        return Answer(static_cast<ILevelControl *>(this), ppObject);
    if (IsEqualGUID(Interface, IID_IOutputTypeClient))
        return Answer(static_cast<IOutputTypeClient *>(this), ppObject);
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CLevelControlNode::Init(ULONG ulSourceId, ULONG ulChannelCount, LONG lMaximum, LONG lMinimum,
                                     LONG lStep)
{
    PAGED_CODE();
    LONG *pValues = static_cast<LONG *>(
        ExAllocatePoolZero(PagedPool, ((SIZE_T)ulChannelCount + 1) * sizeof(LONG), LEVEL_VALUES_POOL_TAG));
    if (!pValues)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SetSourceIds(1, &ulSourceId);
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(pValues, LEVEL_VALUES_POOL_TAG);
        return status;
    }
    if (m_plValues)
        ExFreePoolWithTag(m_plValues, LEVEL_VALUES_POOL_TAG);
    m_plValues = pValues;
    m_ulChannelCount = ulChannelCount;
    m_lMaximum = lMaximum;
    m_lMinimum = lMinimum;
    m_lStep = lStep;
    return STATUS_SUCCESS;
}

STDMETHODIMP CLevelControlNode::GetValue(ULONG ulChannel, LONG *plValue)
{
    if (ulChannel >= m_ulChannelCount || !plValue)
        return STATUS_INVALID_PARAMETER;
    *plValue = m_plValues[ulChannel];
    return STATUS_SUCCESS;
}

STDMETHODIMP CLevelControlNode::SetValue(ULONG ulChannel, LONG lValue)
{
    if (ulChannel >= m_ulChannelCount)
        return STATUS_INVALID_PARAMETER;
    m_plValues[ulChannel] = lValue;
    return STATUS_SUCCESS;
}

STDMETHODIMP CLevelControlNode::GetRange(LONG *plMaximum, LONG *plMinimum, LONG *plStep)
{
    if (!plMaximum || !plMinimum || !plStep)
        return STATUS_INVALID_PARAMETER;
    *plMaximum = m_lMaximum;
    *plMinimum = m_lMinimum;
    *plStep = m_lStep;
    return STATUS_SUCCESS;
}

STDMETHODIMP CLevelControlNode::GetChannelCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = ChannelsForOutputType(m_ulOutputType, m_ulChannelCount);
    return STATUS_SUCCESS;
}

STDMETHODIMP CLevelControlNode::SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT)
{
    m_ulOutputType = ulOutputType;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CTerminalNode
// ---------------------------------------------------------------------------
CTerminalNode::CTerminalNode(PUNKNOWN pUnknownOuter, ULONG ulId, ULONG ulNodeType)
    : CUacUnit(pUnknownOuter, ulId, ulNodeType), m_ulTypeCount(0), m_pulTypes(NULL), m_ulKind(0), m_ulJackCount(0),
      m_pJacks(NULL)
{
    RtlZeroMemory(&m_Record, sizeof(m_Record));
}

CTerminalNode::~CTerminalNode()
{
    if (m_pulTypes)
        ExFreePoolWithTag(m_pulTypes, TERMINAL_NODE_POOL_TAG);
    if (m_pJacks)
        ExFreePoolWithTag(m_pJacks, TERMINAL_NODE_POOL_TAG);
}

STDMETHODIMP CTerminalNode::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacUnit::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_ITerminalInfo))
        return Answer(static_cast<ITerminalInfo *>(this), ppObject);
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CTerminalNode::GetKind(ULONG *pulKind)
{
    if (!pulKind)
        return STATUS_INVALID_PARAMETER;
    *pulKind = m_ulKind;
    return STATUS_SUCCESS;
}

STDMETHODIMP CTerminalNode::GetTypeCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_ulTypeCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP CTerminalNode::GetTypes(ULONG *pulTypes)
{
    if (!pulTypes)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < m_ulTypeCount; ++i)
        pulTypes[i] = m_pulTypes[i];
    return STATUS_SUCCESS;
}

STDMETHODIMP CTerminalNode::SelectType(ULONG ulType)
{
    for (ULONG i = 0; m_pulTypes && i < m_ulTypeCount; ++i)
        if (m_pulTypes[i] == ulType)
        {
            m_ulKind = ulType;
            return STATUS_SUCCESS;
        }
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CTerminalNode::GetJackCount(ULONG *pulCount, ULONG)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    // One value read whole: a refresh may change it at once after, and the
    // descriptions are copied under the lock, never past the caller's bytes.
    _Benign_race_begin_
    *pulCount = m_ulJackCount;
    _Benign_race_end_
    return STATUS_SUCCESS;
}

STDMETHODIMP CTerminalNode::GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG)
{
    PAGED_CODE();
    if (!pJacks || !ulBytes)
        return STATUS_INVALID_PARAMETER;
    m_Lock.Acquire();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (m_pJacks && m_ulJackCount)
    {
        ULONG ulAll = m_ulJackCount * (ULONG)sizeof(JackRecord);
        RtlCopyMemory(pJacks, m_pJacks, ulBytes < ulAll ? ulBytes : ulAll);
        status = STATUS_SUCCESS;
    }
    m_Lock.Release();
    return status;
}

STDMETHODIMP CTerminalNode::GetTerminalRecord(EndpointCaps *pRecord)
{
    if (!pRecord)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(pRecord, &m_Record, sizeof(m_Record));
    return STATUS_SUCCESS;
}

NTSTATUS CTerminalNode::SetTypesAndJacks(ULONG ulTypeCount, const ULONG *pulTypes, ULONG ulJackCount,
                                         const JackRecord *pJacks)
{
    PAGED_CODE();
    if (ulTypeCount < 1 || ulTypeCount > TERMINAL_MAX_TYPES || !pulTypes || (ulJackCount && !pJacks))
        return STATUS_INVALID_PARAMETER;
    ULONG *pTypes =
        static_cast<ULONG *>(ExAllocatePoolZero(PagedPool, ulTypeCount * sizeof(ULONG), TERMINAL_NODE_POOL_TAG));
    JackRecord *pNewJacks = NULL;
    if (pTypes && ulJackCount)
        pNewJacks = static_cast<JackRecord *>(
            ExAllocatePoolZero(PagedPool, ulJackCount * sizeof(JackRecord), TERMINAL_NODE_POOL_TAG));
    if (!pTypes || (ulJackCount && !pNewJacks))
    {
        if (pTypes)
            ExFreePoolWithTag(pTypes, TERMINAL_NODE_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(pTypes, pulTypes, ulTypeCount * sizeof(ULONG));
    if (ulJackCount)
        RtlCopyMemory(pNewJacks, pJacks, ulJackCount * sizeof(JackRecord));
    if (m_pulTypes)
        ExFreePoolWithTag(m_pulTypes, TERMINAL_NODE_POOL_TAG);
    m_pulTypes = pTypes;
    m_ulTypeCount = ulTypeCount;
    m_ulKind = pulTypes[0];
    // The node's Init: nothing reaches the node before it is in the graph.
    _No_competing_thread_begin_
    if (m_pJacks)
        ExFreePoolWithTag(m_pJacks, TERMINAL_NODE_POOL_TAG);
    m_pJacks = pNewJacks;
    m_ulJackCount = ulJackCount;
    _No_competing_thread_end_
    return STATUS_SUCCESS;
}

NTSTATUS CTerminalNode::ReloadJacks(ITerminalInfo *pTerminal, ULONG ulTypeIndex)
{
    PAGED_CODE();
    ULONG ulCount = 0;
    if (!NT_SUCCESS(pTerminal->GetJackCount(&ulCount, ulTypeIndex)))
        return STATUS_INSUFFICIENT_RESOURCES;
    // The new records are read into an array of their own and swapped in
    // under the lock, so that a reader never sees a released array.
    JackRecord *pNew = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    if (ulCount)
    {
        pNew = static_cast<JackRecord *>(
            ExAllocatePoolZero(PagedPool, ulCount * sizeof(JackRecord), TERMINAL_NODE_POOL_TAG));
        if (!pNew)
            return STATUS_INSUFFICIENT_RESOURCES;
        status = pTerminal->GetJackDescriptions(ulCount * (ULONG)sizeof(JackRecord), pNew, ulTypeIndex);
    }
    m_Lock.Acquire();
    JackRecord *pOld = m_pJacks;
    m_pJacks = pNew;
    m_ulJackCount = ulCount;
    m_Lock.Release();
    if (pOld)
        ExFreePoolWithTag(pOld, TERMINAL_NODE_POOL_TAG);
    return status;
}

NTSTATUS CInputTerminalNode::Init(ULONG ulTypeCount, const ULONG *pulTypes, ULONG ulJackCount, const JackRecord *pJacks)
{
    NTSTATUS status = SetTypesAndJacks(ulTypeCount, pulTypes, ulJackCount, pJacks);
    if (NT_SUCCESS(status))
        status = SetSourceIds(0, NULL);
    return status;
}

NTSTATUS COutputTerminalNode::Init(ULONG ulSourceId, ULONG ulTypeCount, const ULONG *pulTypes, ULONG ulJackCount,
                                   const JackRecord *pJacks)
{
    NTSTATUS status = SetTypesAndJacks(ulTypeCount, pulTypes, ulJackCount, pJacks);
    if (NT_SUCCESS(status))
        status = SetSourceIds(1, &ulSourceId);
    return status;
}

// ---------------------------------------------------------------------------
// CSumNode
// ---------------------------------------------------------------------------
STDMETHODIMP CSumNode::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    // Terminal information only while bypassed: ask the unit part first.
    if (NT_SUCCESS(CUacUnit::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_ISumNodeBypass))
        return Answer(static_cast<ISumNodeBypass *>(this), ppObject);
    if (IsEqualGUID(Interface, IID_ITerminalInfo) && m_bBypassed)
        return Answer(static_cast<ITerminalInfo *>(this), ppObject);
    *ppObject = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CSumNode::SetSourceIds(ULONG ulCount, const ULONG *pulIds)
{
    PAGED_CODE();
    // The pin-like face of a bypassed mixer: one "StereoMix" jack.
    ULONG ulType = EndpointStereoMix;
    JackRecord jack;
    RtlZeroMemory(&jack, sizeof(jack));
    jack.ChannelMask = 0x3;
    jack.ConnectionType = 7;
    jack.GeoLocation = 14;
    jack.GenLocation = 1;
    jack.PortConnection = 1;
    jack.IsConnected = 1;
    NTSTATUS status = SetTypesAndJacks(1, &ulType, 1, &jack);
    if (!NT_SUCCESS(status))
        return status;
    status = CUacUnit::SetSourceIds(ulCount, pulIds);
    if (NT_SUCCESS(status))
        m_ulInputCount = ulCount;
    return status;
}

STDMETHODIMP CSumNode::SetBypass(BOOLEAN bBypass)
{
    if (bBypass)
    {
        m_ulNodeType = UacNodeInputTerminal;
        m_ulSourceCount = 0; // the ids stay allocated for the end of the bypass
    }
    else
    {
        m_ulNodeType = UacNodeSum;
        m_ulSourceCount = m_pulSourceIds ? m_ulInputCount : 0;
    }
    m_bBypassed = bBypass;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CSelectorNode
// ---------------------------------------------------------------------------
CSelectorNode::~CSelectorNode()
{
    ReleaseList(m_pListeners, SELECTOR_POOL_TAG);
}

STDMETHODIMP CSelectorNode::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacUnit::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_ISelectorControl))
        return Answer(static_cast<ISelectorControl *>(this), ppObject);
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CSelectorNode::SetSourceIds(ULONG ulCount, const ULONG *pulIds)
{
    PAGED_CODE();
    // Called once, by the node's initialisation.
    if (!m_pListeners)
    {
        m_pListeners = new (NonPagedPool, SELECTOR_POOL_TAG) CPtrList();
        if (!m_pListeners)
            return STATUS_UNSUCCESSFUL;
    }
    return CUacUnit::SetSourceIds(ulCount, pulIds);
}

STDMETHODIMP CSelectorNode::GetPosition(ULONG *pulPosition)
{
    if (!pulPosition)
        return STATUS_INVALID_PARAMETER;
    *pulPosition = m_ulPosition;
    return STATUS_SUCCESS;
}

STDMETHODIMP CSelectorNode::GetInputCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_ulSourceCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP CSelectorNode::SetPosition(ULONG ulPosition)
{
    PAGED_CODE();
    if (ulPosition > m_ulSourceCount)
        return STATUS_INVALID_PARAMETER;
    ULONG ulOld = m_ulPosition;
    PVOID pData;
    POSITION pos = m_pListeners ? m_pListeners->GetHeadPosition() : NULL;
    while (m_pListeners && m_pListeners->GetNext(&pos, &pData))
        if (!NT_SUCCESS(static_cast<IProcessorBinding *>(pData)->OnSelectorChange(ulPosition, ulOld)))
            break;
    m_ulPosition = ulPosition;
    pos = m_pListeners ? m_pListeners->GetHeadPosition() : NULL;
    while (m_pListeners && m_pListeners->GetNext(&pos, &pData))
        if (!NT_SUCCESS(static_cast<IProcessorBinding *>(pData)->SetSelectorPosition(ulPosition)))
            break;
    return STATUS_SUCCESS;
}

STDMETHODIMP CSelectorNode::AddListener(IProcessorBinding *pListener)
{
    if (!pListener)
        return STATUS_INVALID_PARAMETER;
    if (!m_pListeners)
        return STATUS_INSUFFICIENT_RESOURCES;
    pListener->AddRef();
    if (!m_pListeners->AddTail(pListener))
    {
        pListener->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// COutputSelectorNode
// ---------------------------------------------------------------------------
COutputSelectorNode::~COutputSelectorNode()
{
    ReleaseList(m_pClients, TERMINAL_NODE_POOL_TAG);
    if (m_pulTypes)
        ExFreePoolWithTag(m_pulTypes, TERMINAL_NODE_POOL_TAG);
}

STDMETHODIMP COutputSelectorNode::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacUnit::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_IOutputSelector))
        return Answer(static_cast<IOutputSelector *>(this), ppObject);
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP COutputSelectorNode::Init(ULONG ulSourceId, ULONG ulTypeCount, const ULONG *pulTypes)
{
    PAGED_CODE();
    if (ulTypeCount < 1 || ulTypeCount > TERMINAL_MAX_TYPES || !pulTypes)
        return STATUS_INVALID_PARAMETER;
    ULONG *pTypes =
        static_cast<ULONG *>(ExAllocatePoolZero(PagedPool, ulTypeCount * sizeof(ULONG), TERMINAL_NODE_POOL_TAG));
    CPtrList *pClients = pTypes ? new (NonPagedPool, TERMINAL_NODE_POOL_TAG) CPtrList() : NULL;
    if (!pClients)
    {
        if (pTypes)
            ExFreePoolWithTag(pTypes, TERMINAL_NODE_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SetSourceIds(1, &ulSourceId);
    if (!NT_SUCCESS(status))
    {
        pClients->~CPtrList();
        ExFreePoolWithTag(pClients, TERMINAL_NODE_POOL_TAG);
        ExFreePoolWithTag(pTypes, TERMINAL_NODE_POOL_TAG);
        return status;
    }
    RtlCopyMemory(pTypes, pulTypes, ulTypeCount * sizeof(ULONG));
    ReleaseList(m_pClients, TERMINAL_NODE_POOL_TAG);
    if (m_pulTypes)
        ExFreePoolWithTag(m_pulTypes, TERMINAL_NODE_POOL_TAG);
    m_pulTypes = pTypes;
    m_ulTypeCount = ulTypeCount;
    m_pClients = pClients;
    m_ulCurrentType = pulTypes[0];
    return STATUS_SUCCESS;
}

BOOLEAN COutputSelectorNode::IsListed(ULONG ulType) const
{
    for (ULONG i = 0; m_pulTypes && i < m_ulTypeCount; ++i)
        if (m_pulTypes[i] == ulType)
            return TRUE;
    return FALSE;
}

STDMETHODIMP COutputSelectorNode::GetKind(ULONG *pulType)
{
    if (!pulType)
        return STATUS_INVALID_PARAMETER;
    *pulType = m_ulCurrentType;
    return STATUS_SUCCESS;
}

STDMETHODIMP COutputSelectorNode::GetTypeCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_ulTypeCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP COutputSelectorNode::GetTypes(ULONG *pulTypes)
{
    if (!pulTypes)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < m_ulTypeCount; ++i)
        pulTypes[i] = m_pulTypes[i];
    return STATUS_SUCCESS;
}

STDMETHODIMP COutputSelectorNode::SelectType(ULONG ulType)
{
    PAGED_CODE();
    if (!IsListed(ulType))
        return STATUS_INVALID_PARAMETER;
    if (ulType == m_ulCurrentType)
        return STATUS_SUCCESS;
    m_ulCurrentType = ulType;
    m_ulTypeChanged = 1;
    PVOID pData;
    POSITION pos = m_pClients ? m_pClients->GetHeadPosition() : NULL;
    while (m_pClients && m_pClients->GetNext(&pos, &pData))
        if (!NT_SUCCESS(static_cast<IOutputTypeClient *>(pData)->SetOutputType(ulType, NULL)))
            break;
    return STATUS_SUCCESS;
}

STDMETHODIMP COutputSelectorNode::AddClient(IOutputTypeClient *pClient)
{
    if (!pClient)
        return STATUS_INVALID_PARAMETER;
    if (!m_pClients)
        return STATUS_INSUFFICIENT_RESOURCES;
    pClient->AddRef();
    if (!m_pClients->AddTail(pClient))
    {
        pClient->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CClockNode
// ---------------------------------------------------------------------------
CClockNode::~CClockNode()
{
    if (m_pulRates)
        ExFreePoolWithTag(m_pulRates, CLOCK_POOL_TAG);
}

STDMETHODIMP CClockNode::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacUnit::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_IClockSource))
        return Answer(static_cast<IClockSource *>(this), ppObject);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CClockNode::Init(ULONG ulRateCount, const ULONG *pulRates)
{
    if (!pulRates || ulRateCount > CLOCK_MAX_RATES)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG *pRates = static_cast<ULONG *>(
        ExAllocatePoolZero(NonPagedPool, (ulRateCount ? ulRateCount : 1) * sizeof(ULONG), CLOCK_POOL_TAG));
    if (!pRates)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(pRates, pulRates, ulRateCount * sizeof(ULONG));
    if (m_pulRates)
        ExFreePoolWithTag(m_pulRates, CLOCK_POOL_TAG);
    m_pulRates = pRates;
    m_lRateCount = (LONG)ulRateCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP CClockNode::GetRates(LONG *plCount, ULONG *pulRates)
{
    if (!plCount || !pulRates || *plCount < m_lRateCount)
        return STATUS_INVALID_PARAMETER;
    *plCount = m_lRateCount;
    for (LONG i = 0; i < m_lRateCount; ++i)
        pulRates[i] = m_pulRates[i];
    return STATUS_SUCCESS;
}

STDMETHODIMP CClockNode::GetRateCount(LONG *plCount)
{
    if (!plCount)
        return STATUS_INVALID_PARAMETER;
    *plCount = m_lRateCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP CClockNode::SetSampleRate(ULONG ulRate)
{
    m_ulCurrentRate = ulRate;
    return STATUS_SUCCESS;
}

STDMETHODIMP CClockNode::GetSampleRate(ULONG *pulRate)
{
    *pulRate = m_ulCurrentRate;
    return STATUS_SUCCESS;
}

STDMETHODIMP CClockNode::IsClockValid(BOOLEAN *pbValid)
{
    *pbValid = TRUE;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CVendorNode
// ---------------------------------------------------------------------------
STDMETHODIMP CVendorNode::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CUacUnit::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    if (!ppObject)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Interface, IID_IVendorNode))
        return Answer(static_cast<IVendorNode *>(this), ppObject);
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CVendorNode::GetNameGuid(GUID *pName)
{
    *pName = m_Name;
    return STATUS_SUCCESS;
}

STDMETHODIMP CVendorNode::SetState(UCHAR ucState)
{
    // This node reaches no device; the controls derived from it do.
    m_ucState = ucState;
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP CVendorNode::GetState(UCHAR *pucState)
{
    if (!pucState)
        return STATUS_UNSUCCESSFUL;
    *pucState = m_ucState;
    return STATUS_SUCCESS;
}

STDMETHODIMP CVendorNode::GetCurrent(ULONG *pulValue)
{
    *pulValue = m_ulCurrent;
    return STATUS_SUCCESS;
}

STDMETHODIMP CVendorNode::GetValues(ULONG, ULONG, ULONG *)
{
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CVendorNode::SetValues(ULONG, ULONG, const ULONG *)
{
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CVendorNode::GetItem(ULONG, ULONG *, ULONG *, ULONG *)
{
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CVendorNode::Init(ULONG ulSourceId)
{
    return SetSourceIds(1, &ulSourceId);
}
