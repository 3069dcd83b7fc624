// Concrete controls: each moves its values between the node's cache, the
// device (through its entity's requests) and the registry, where values are
// kept per output type of the output terminal downstream.
#include "control/UacUnits.h"

NTSTATUS FormatChannelValueName(PWSTR pszName, ULONG ulNodeId, ULONG ulOutputType, ULONG ulChannel)
{
    NTSTATUS status = RtlStringCchPrintfW(pszName, VALUE_NAME_CCH, u"%s%02d_%2d_", u"Unit", ulNodeId, ulOutputType);
    if (!NT_SUCCESS(status))
        return status;
    size_t cch = 0;
    while (cch < VALUE_NAME_CCH && pszName[cch])
        ++cch;
    return RtlStringCchPrintfW(pszName + cch, VALUE_NAME_CCH - cch, u"%s%d", u"", ulChannel);
}

NTSTATUS FormatNodeValueName(PWSTR pszName, ULONG ulNodeId)
{
    return RtlStringCchPrintfW(pszName, VALUE_NAME_CCH, u"%s%02d_", u"Unit", ulNodeId);
}

namespace
{
template <class I> I *Query(IUnknown *pUnknown, REFIID Interface)
{
    I *p = NULL;
    if (!pUnknown || !NT_SUCCESS(pUnknown->QueryInterface(Interface, reinterpret_cast<PVOID *>(&p))))
        return NULL;
    return p;
}

void NotifyChange(PCALLBACK_OBJECT pNotify, ULONG ulNodeId)
{
    if (!pNotify)
        return;
    AudioHalEvent event = {1, 1, ulNodeId, 0};
    ExNotifyCallback(pNotify, &event, NULL);
}

NTSTATUS AccessChannel(PDEVICE_OBJECT pFdo, ULONG ulMode, ULONG ulNodeId, ULONG ulOutputType, ULONG ulChannel,
                       PVOID pValue, ULONG ulLength)
{
    WCHAR szName[VALUE_NAME_CCH];
    NTSTATUS status = FormatChannelValueName(szName, ulNodeId, ulOutputType, ulChannel);
    if (NT_SUCCESS(status))
        status = CSettingsStore::AccessNamed(pFdo, ulMode, pValue, ulLength, szName);
    return status;
}

NTSTATUS AccessNode(PDEVICE_OBJECT pFdo, ULONG ulMode, ULONG ulNodeId, PVOID pValue, ULONG ulLength)
{
    WCHAR szName[VALUE_NAME_CCH];
    NTSTATUS status = FormatNodeValueName(szName, ulNodeId);
    if (NT_SUCCESS(status))
        status = CSettingsStore::AccessNamed(pFdo, ulMode, pValue, ulLength, szName);
    return status;
}

// Source ids that name no node yet, n of them (at least one slot allocated).
ULONG *PlaceholderSources(ULONG ulCount, ULONG ulTag)
{
    PAGED_CODE();
    ULONG *p = static_cast<ULONG *>(ExAllocatePoolWithTag(PagedPool, (ulCount ? ulCount : 1) * sizeof(ULONG), ulTag));
    for (ULONG i = 0; p && i < ulCount; ++i)
        p[i] = UAC_NO_SOURCE_ID;
    return p;
}

class _Lock_holder_ CLock
{
  public:
    explicit CLock(CMutexLock &lock) _Acquires_lock_(lock) : m_Lock(lock)
    {
        m_Lock.Acquire();
    }
    _Releases_held_lock_ ~CLock()
    {
        m_Lock.Release();
    }

  private:
    CMutexLock &m_Lock;
};
} // namespace

// ---------------------------------------------------------------------------
// TUnitControl: what boolean and level controls do alike
// ---------------------------------------------------------------------------
namespace
{
REFIID RequestsIid(IUnitBooleanRequests *)
{
    return IID_IUnitBooleanRequests;
}
REFIID RequestsIid(IUnitLevelRequests *)
{
    return IID_IUnitLevelRequests;
}
NTSTATUS ReadUnitValue(IUnitBooleanRequests *pRequests, ULONG ulSelector, ULONG ulChannel, UCHAR *pucValue)
{
    return pRequests->GetBoolean(ulSelector, ulChannel, pucValue);
}
NTSTATUS ReadUnitValue(IUnitLevelRequests *pRequests, ULONG ulSelector, ULONG ulChannel, LONG *plValue)
{
    return pRequests->GetLevel(ulSelector, ulChannel, plValue);
}
} // namespace

template <class TNode, class TRequests> TRequests *TUnitControl<TNode, TRequests>::QueryRequests() const
{
    return Query<TRequests>(m_pUnit, RequestsIid(static_cast<TRequests *>(NULL)));
}

template <class TNode, class TRequests>
NTSTATUS TUnitControl<TNode, TRequests>::InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo)
{
    PAGED_CODE();
    m_pUnit = pUnit;
    m_ulSelector = ulSelector;
    m_pFdo = pFdo;
    TRequests *pRequests = QueryRequests();
    if (!pRequests)
        return STATUS_INVALID_PARAMETER;
    ULONG ulCount = 0;
    NTSTATUS status = pRequests->GetChannelCount(ulSelector, &ulCount);
    if (NT_SUCCESS(status))
        status = InitNode(pRequests, ulCount);
    if (NT_SUCCESS(status))
        LoadInitialValues(pRequests, ulCount);
    pRequests->Release();
    return status;
}

template <class TNode, class TRequests>
void TUnitControl<TNode, TRequests>::LoadInitialValues(TRequests *pRequests, ULONG ulCount)
{
    PAGED_CODE();
    for (ULONG i = 0; i < ulCount; ++i)
    {
        // A channel the device does not answer and nothing saved for keeps
        // its value.
        Value value = this->Values()[i];
        ReadUnitValue(pRequests, m_ulSelector, i, &value);
        LoadChannel(EndpointStream, i, &value);
        this->Values()[i] = value;
    }
}

template <class TNode, class TRequests> NTSTATUS TUnitControl<TNode, TRequests>::SaveChannel(ULONG ulChannel)
{
    return AccessChannel(m_pFdo, SETTINGS_WRITE, this->m_ulId, this->m_ulOutputType, ulChannel,
                         &this->Values()[ulChannel], sizeof(Value));
}

template <class TNode, class TRequests>
NTSTATUS TUnitControl<TNode, TRequests>::LoadChannel(ULONG ulOutputType, ULONG ulChannel, Value *pValue)
{
    return AccessChannel(m_pFdo, SETTINGS_READ, this->m_ulId, ulOutputType, ulChannel, pValue, sizeof(Value));
}

template <class TNode, class TRequests>
STDMETHODIMP TUnitControl<TNode, TRequests>::SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT pNotify)
{
    PAGED_CODE();
    {
        CLock lock(m_Lock);
        this->m_ulOutputType = ulOutputType;
        ULONG ulCount = 0;
        this->GetChannelCount(&ulCount);
        for (ULONG i = 0; i < ulCount; ++i)
        {
            LoadChannel(ulOutputType, i, &this->Values()[i]);
            this->SetValue(i, this->Values()[i]);
        }
    }
    NotifyChange(pNotify, this->m_ulId);
    return STATUS_SUCCESS;
}

template <class TNode, class TRequests> STDMETHODIMP TUnitControl<TNode, TRequests>::ApplyValues()
{
    PAGED_CODE();
    CLock lock(m_Lock);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < this->m_ulChannelCount; ++i)
    {
        status = this->SetValue(i, this->Values()[i]);
        if (!NT_SUCCESS(status))
            break;
    }
    return status;
}

template <class TNode, class TRequests> STDMETHODIMP TUnitControl<TNode, TRequests>::RefreshFromDevice()
{
    PAGED_CODE();
    CLock lock(m_Lock);
    TRequests *pRequests = QueryRequests();
    if (!pRequests)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < this->m_ulChannelCount; ++i)
    {
        Value value = 0;
        status = ReadUnitValue(pRequests, m_ulSelector, i, &value);
        if (!NT_SUCCESS(status))
            break;
        this->Values()[i] = value;
        SaveChannel(i);
    }
    pRequests->Release();
    return status;
}

template class TUnitControl<CBooleanControlNode, IUnitBooleanRequests>;
template class TUnitControl<CLevelControlNode, IUnitLevelRequests>;

// ---------------------------------------------------------------------------
// Boolean controls
// ---------------------------------------------------------------------------
NTSTATUS CBooleanControl::InitNode(IUnitBooleanRequests *, ULONG ulCount)
{
    return CBooleanControlNode::Init(UAC_NO_SOURCE_ID, ulCount);
}

NTSTATUS CBooleanControl::SendValue(ULONG ulChannel, UCHAR ucValue, BOOLEAN bKeepRefused)
{
    PAGED_CODE();
    CLock lock(m_Lock);
    if (ulChannel >= m_ulChannelCount)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (IUnitBooleanRequests *pRequests = QueryRequests())
    {
        status = pRequests->SetBoolean(m_ulSelector, ulChannel, ucValue);
        pRequests->Release();
    }
    if (NT_SUCCESS(status) || bKeepRefused)
    {
        m_pucValues[ulChannel] = ucValue;
        SaveChannel(ulChannel);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP CBooleanControl::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    // The device's answer is not looked at: the start and power-up restores
    // go on whatever one control reports.
    return SendValue(ulChannel, ucValue, TRUE);
}

STDMETHODIMP CVendorSwitchControl::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    return SendValue(ulChannel, ucValue, FALSE);
}

NTSTATUS CDeviceSwitchControl::InitSingleValueControl(IUacUnit *pUnit, PDEVICE_OBJECT pFdo)
{
    PAGED_CODE();
    m_pUnit = pUnit;
    m_pFdo = pFdo;
    NTSTATUS status = CBooleanControlNode::Init(UAC_NO_SOURCE_ID, 1);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR ucValue = 0;
    GetValue(0, &ucValue);
    LoadChannel(EndpointStream, 0, &ucValue);
    m_pucValues[0] = ucValue;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Level controls
// ---------------------------------------------------------------------------
NTSTATUS CLevelControl::InitNode(IUnitLevelRequests *pRequests, ULONG ulCount)
{
    LONG lMaximum = 0, lMinimum = 0, lStep = 0;
    NTSTATUS status = pRequests->GetLevelRange(m_ulSelector, &lMaximum, &lMinimum, &lStep);
    if (NT_SUCCESS(status))
        status = CLevelControlNode::Init(UAC_NO_SOURCE_ID, ulCount, lMaximum, lMinimum, lStep);
    return status;
}

void CLevelControl::PrepareLevel(LONG lValue, LONG *plCached, LONG *plSent) const
{
    // Quantisation toward zero; a device that reports no positive step gets
    // the value as it is.
    auto quantise = [this](LONG v) { return m_lStep > 0 ? (v / m_lStep) * m_lStep : v; };
    if (lValue == LEVEL_MINUS_INFINITY)
    {
        if (m_ulNodeType == UacNodeVolume)
        {
            *plCached = LEVEL_MINUS_INFINITY;
            *plSent = LEVEL_MINUS_INFINITY;
        }
        else if (m_ulNodeType == UacNodeInputGainPad)
        {
            *plCached = m_lMinimum;
            *plSent = quantise(m_lMinimum);
        }
        else
        {
            *plCached = LEVEL_MINUS_INFINITY;
            *plSent = quantise(m_lMinimum);
        }
        return;
    }
    LONG c = lValue;
    if (c > m_lMaximum)
        c = m_lMaximum;
    if (c < m_lMinimum)
        c = m_lMinimum;
    *plCached = c;
    *plSent = quantise(c);
}

STDMETHODIMP CLevelControl::GetValue(ULONG ulChannel, LONG *plValue)
{
    if (ulChannel >= m_ulChannelCount || !plValue)
        return STATUS_INVALID_PARAMETER;
    *plValue = m_plValues[ulChannel];
    return STATUS_SUCCESS;
}

STDMETHODIMP CLevelControl::SetValue(ULONG ulChannel, LONG lValue)
{
    PAGED_CODE();
    CLock lock(m_Lock);
    if (ulChannel >= m_ulChannelCount)
        return STATUS_INVALID_PARAMETER;
    LONG lCached = 0, lSent = 0;
    PrepareLevel(lValue, &lCached, &lSent);
    if (IUnitLevelRequests *pRequests = QueryRequests())
    {
        // A level the device refused is neither cached nor saved; the call
        // still succeeds so that the restores go on.
        if (NT_SUCCESS(pRequests->SetLevel(m_ulSelector, ulChannel, lSent)))
        {
            m_plValues[ulChannel] = lCached;
            SaveChannel(ulChannel);
        }
        pRequests->Release();
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP CInputGainPadControl::GetValue(ULONG ulChannel, LONG *plValue)
{
    return CLevelControl::GetValue(ulChannel == ALL_CHANNELS ? 0 : ulChannel, plValue);
}

STDMETHODIMP CInputGainPadControl::SetValue(ULONG ulChannel, LONG lValue)
{
    PAGED_CODE();
    if (ulChannel != ALL_CHANNELS)
        return CLevelControl::SetValue(ulChannel, lValue);
    CLock lock(m_Lock);
    LONG lCached = 0, lSent = 0;
    PrepareLevel(lValue, &lCached, &lSent);
    IUnitLevelRequests *pRequests = QueryRequests();
    if (!pRequests)
        return STATUS_SUCCESS;
    // Every channel in turn, up to the first the device refuses.
    for (ULONG i = 0; i < m_ulChannelCount; ++i)
    {
        if (!NT_SUCCESS(pRequests->SetLevel(m_ulSelector, i, lSent)))
            break;
        m_plValues[i] = lCached;
        SaveChannel(i);
    }
    pRequests->Release();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Terminal controls
// ---------------------------------------------------------------------------
NTSTATUS CInputTerminalControl::InitControl(IUacUnit *pTerminal, const EndpointCaps *pRecord)
{
    PAGED_CODE();
    m_pTerminal = pTerminal;
    ITerminalInfo *pInfo = Query<ITerminalInfo>(pTerminal, IID_ITerminalInfo);
    if (!pInfo)
        return STATUS_INVALID_PARAMETER;
    ULONG ulTypeCount = 0, ulJackCount = 0, ulKind = 0;
    ULONG aulTypes[TERMINAL_MAX_TYPES];
    JackRecord *pJacks = NULL;
    NTSTATUS status = pInfo->GetTypeCount(&ulTypeCount);
    if (NT_SUCCESS(status) && (ulTypeCount < 1 || ulTypeCount > TERMINAL_MAX_TYPES))
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
        status = pInfo->GetKind(&ulKind);
    for (ULONG i = 0; NT_SUCCESS(status) && i < ulTypeCount; ++i)
        aulTypes[i] = ulKind;
    if (NT_SUCCESS(status) && !NT_SUCCESS(pInfo->GetJackCount(&ulJackCount, 0)))
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status) && ulJackCount)
    {
        pJacks = static_cast<JackRecord *>(
            ExAllocatePoolZero(PagedPool, ulJackCount * sizeof(JackRecord), TERMINAL_INIT_POOL_TAG));
        status = pJacks ? pInfo->GetJackDescriptions(ulJackCount * (ULONG)sizeof(JackRecord), pJacks, 0)
                        : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
        status = CInputTerminalNode::Init(ulTypeCount, aulTypes, ulJackCount, pJacks);
    if (NT_SUCCESS(status))
    {
        m_ulKind = ulKind;
        if (pRecord)
            RtlCopyMemory(&m_Record, pRecord, sizeof(m_Record));
    }
    if (pJacks)
        ExFreePoolWithTag(pJacks, TERMINAL_INIT_POOL_TAG);
    pInfo->Release();
    return status;
}

STDMETHODIMP CInputTerminalControl::RefreshFromDevice()
{
    PAGED_CODE();
    ITerminalInfo *pInfo = Query<ITerminalInfo>(m_pTerminal, IID_ITerminalInfo);
    if (!pInfo)
        return STATUS_UNSUCCESSFUL;
    ULONG ulKind = m_ulKind;
    if (NT_SUCCESS(pInfo->GetKind(&ulKind)))
        m_ulKind = ulKind;
    NTSTATUS status = ReloadJacks(pInfo, 0);
    pInfo->Release();
    return status;
}

NTSTATUS COutputJackControl::InitControl(IUacUnit *pTerminal, const EndpointCaps *pRecord)
{
    PAGED_CODE();
    m_pTerminal = pTerminal;
    ITerminalInfo *pInfo = Query<ITerminalInfo>(pTerminal, IID_ITerminalInfo);
    if (!pInfo)
        return STATUS_INVALID_PARAMETER;
    ULONG ulTypeCount = 0, ulJackCount = 0;
    ULONG aulTypes[TERMINAL_MAX_TYPES];
    JackRecord *pJacks = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    if (!NT_SUCCESS(pInfo->GetTypeCount(&ulTypeCount)) || ulTypeCount < 1 || ulTypeCount > TERMINAL_MAX_TYPES ||
        m_ulTypeIndex >= ulTypeCount || !NT_SUCCESS(pInfo->GetJackCount(&ulJackCount, m_ulTypeIndex)) ||
        !NT_SUCCESS(pInfo->GetTypes(aulTypes)))
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status) && ulJackCount)
    {
        pJacks = static_cast<JackRecord *>(
            ExAllocatePoolZero(PagedPool, ulJackCount * sizeof(JackRecord), TERMINAL_INIT_POOL_TAG));
        status = pJacks ? pInfo->GetJackDescriptions(ulJackCount * (ULONG)sizeof(JackRecord), pJacks, m_ulTypeIndex)
                        : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status) &&
        !NT_SUCCESS(COutputTerminalNode::Init(UAC_NO_SOURCE_ID, 1, &aulTypes[m_ulTypeIndex], ulJackCount, pJacks)))
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status) && pRecord)
        RtlCopyMemory(&m_Record, pRecord, sizeof(m_Record));
    if (pJacks)
        ExFreePoolWithTag(pJacks, TERMINAL_INIT_POOL_TAG);
    pInfo->Release();
    return status;
}

STDMETHODIMP COutputJackControl::RefreshFromDevice()
{
    PAGED_CODE();
    ITerminalInfo *pInfo = Query<ITerminalInfo>(m_pTerminal, IID_ITerminalInfo);
    if (!pInfo)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = ReloadJacks(pInfo, m_ulTypeIndex);
    pInfo->Release();
    return status;
}

// ---------------------------------------------------------------------------
// COutputSelectControl
// ---------------------------------------------------------------------------
NTSTATUS COutputSelectControl::InitControl(IUacUnit *pTerminal, PDEVICE_OBJECT pFdo, IAudioHal *pDevice)
{
    PAGED_CODE();
    m_pTerminal = pTerminal;
    m_pFdo = pFdo;
    m_pDevice = pDevice;
    ITerminalInfo *pInfo = Query<ITerminalInfo>(pTerminal, IID_ITerminalInfo);
    if (!pInfo)
        return STATUS_INVALID_PARAMETER;
    ULONG ulCount = 0;
    ULONG aulTypes[TERMINAL_MAX_TYPES];
    NTSTATUS status = pInfo->GetTypeCount(&ulCount);
    if (NT_SUCCESS(status) && (ulCount < 1 || ulCount > TERMINAL_MAX_TYPES))
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
        status = pInfo->GetTypes(aulTypes);
    if (NT_SUCCESS(status))
        status = COutputSelectorNode::Init(UAC_NO_SOURCE_ID, ulCount, aulTypes);
    if (NT_SUCCESS(status))
    {
        ULONG ulType = m_ulCurrentType;
        if (NT_SUCCESS(pInfo->GetKind(&ulType)))
            m_ulCurrentType = ulType;
        // A saved type the terminal does not offer (an older device, a
        // damaged value) is ignored: it could never be selected.
        ULONG ulSaved = 0;
        if (NT_SUCCESS(AccessNode(m_pFdo, SETTINGS_READ, m_ulId, &ulSaved, sizeof(ulSaved))) && IsListed(ulSaved))
            m_ulCurrentType = ulSaved;
    }
    pInfo->Release();
    return status;
}

STDMETHODIMP COutputSelectControl::GetKind(ULONG *pulType)
{
    PAGED_CODE();
    if (!pulType)
        return STATUS_INVALID_PARAMETER;
    // The terminal's kind; the node's current type stays the type its
    // clients were switched to, so that a device-side change still switches
    // them at the next refresh.
    ITerminalInfo *pInfo = Query<ITerminalInfo>(m_pTerminal, IID_ITerminalInfo);
    if (!pInfo)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = pInfo->GetKind(pulType);
    pInfo->Release();
    return status;
}

STDMETHODIMP COutputSelectControl::SelectType(ULONG ulType)
{
    PAGED_CODE();
    CLock lock(m_Lock);
    return SwitchType(ulType);
}

NTSTATUS COutputSelectControl::SwitchType(ULONG ulType)
{
    ITerminalInfo *pInfo = Query<ITerminalInfo>(m_pTerminal, IID_ITerminalInfo);
    if (!pInfo)
        return STATUS_UNSUCCESSFUL;
    if (ulType == m_ulCurrentType)
    {
        pInfo->Release();
        return STATUS_SUCCESS;
    }
    ULONG ulPrevious = m_ulCurrentType;
    IDeviceFamily *pFamily = NULL;
    PCALLBACK_OBJECT pCallback = NULL;
    NTSTATUS status = pInfo->SelectType(ulType);
    if (NT_SUCCESS(status))
    {
        m_ulCurrentType = ulType;
        ULONG ulTerminalId = m_pTerminal->GetId();
        status = m_pDevice ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        // A family that does not offer its interface has no subdevices to
        // refresh: the switch goes on without.
        if (m_pDevice && NT_SUCCESS(m_pDevice->QueryInterface(IID_IDeviceFamily, reinterpret_cast<PVOID *>(&pFamily))))
        {
            m_ulTypeChanged = 1;
            status = pFamily->RefreshSubdevices(ulTerminalId);
        }
    }
    if (!NT_SUCCESS(status))
    {
        m_ulCurrentType = ulPrevious;
        pInfo->SelectType(ulPrevious);
        if (pFamily)
            pFamily->Release();
        pInfo->Release();
        return status;
    }
    // Without the callback object the clients switch without telling anyone.
    status = pFamily ? pFamily->GetCallbackObject(&pCallback) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status))
        pCallback = NULL;
    PVOID pData;
    POSITION pos = m_pClients ? m_pClients->GetHeadPosition() : NULL;
    while (m_pClients && m_pClients->GetNext(&pos, &pData))
        if (!NT_SUCCESS(static_cast<IOutputTypeClient *>(pData)->SetOutputType(ulType, pCallback)))
            break;
    AccessNode(m_pFdo, SETTINGS_WRITE, m_ulId, &m_ulCurrentType, sizeof(ULONG));
    if (pFamily)
        pFamily->Release();
    pInfo->Release();
    return status;
}

STDMETHODIMP COutputSelectControl::ApplyValues()
{
    PAGED_CODE();
    CLock lock(m_Lock);
    ITerminalInfo *pInfo = Query<ITerminalInfo>(m_pTerminal, IID_ITerminalInfo);
    if (!pInfo)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = pInfo->SelectType(m_ulCurrentType);
    pInfo->Release();
    return status;
}

STDMETHODIMP COutputSelectControl::RefreshFromDevice()
{
    PAGED_CODE();
    CLock lock(m_Lock);
    ULONG ulType = 0;
    NTSTATUS status = GetKind(&ulType);
    if (NT_SUCCESS(status) && ulType != m_ulCurrentType)
    {
        AccessNode(m_pFdo, SETTINGS_WRITE, m_ulId, &ulType, sizeof(ulType));
        SwitchType(ulType);
        m_ulCurrentType = ulType;
    }
    return status;
}

// ---------------------------------------------------------------------------
// Mixer and selector controls
// ---------------------------------------------------------------------------
NTSTATUS CMixerControl::InitControl(IUacUnit *pMixer)
{
    PAGED_CODE();
    m_pMixer = pMixer;
    ULONG ulCount = pMixer ? pMixer->GetSourceCount() : 0;
    ULONG *pIds = PlaceholderSources(ulCount, MIXER_INIT_POOL_TAG);
    if (!pIds)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SetSourceIds(ulCount, pIds);
    ExFreePoolWithTag(pIds, MIXER_INIT_POOL_TAG);
    return status;
}

NTSTATUS CMixerControl::SetSourceArray(ULONG ulCount, const ULONG *pulIds)
{
    if (!pulIds || ulCount != m_ulInputCount || !m_pulSourceIds)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(m_pulSourceIds, pulIds, ulCount * sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS CSelectorControl::InitControl(IUacUnit *pSelector, PDEVICE_OBJECT pFdo)
{
    PAGED_CODE();
    m_pSelector = pSelector;
    m_pFdo = pFdo;
    ISelectorControl *pEntity = Query<ISelectorControl>(pSelector, IID_ISelectorControl);
    if (!pEntity)
        return STATUS_INVALID_PARAMETER;
    ULONG ulCount = 0;
    NTSTATUS status = pEntity->GetInputCount(&ulCount);
    ULONG *pIds = NT_SUCCESS(status) ? PlaceholderSources(ulCount, SELECTOR_POOL_TAG) : NULL;
    if (NT_SUCCESS(status) && !pIds)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
        status = SetSourceIds(ulCount, pIds);
    if (pIds)
        ExFreePoolWithTag(pIds, SELECTOR_POOL_TAG);
    if (NT_SUCCESS(status))
    {
        ULONG ulPosition = m_ulPosition;
        pEntity->GetPosition(&ulPosition);
        AccessNode(m_pFdo, SETTINGS_READ, m_ulId, &ulPosition, sizeof(ulPosition));
        m_ulPosition = LimitPosition(ulPosition);
    }
    pEntity->Release();
    return status;
}

ULONG CSelectorControl::LimitPosition(ULONG ulPosition) const
{
    if (ulPosition > m_ulSourceCount)
        ulPosition = m_ulSourceCount;
    return ulPosition ? ulPosition : 1;
}

NTSTATUS CSelectorControl::SetSourceArray(ULONG ulCount, const ULONG *pulIds)
{
    if (!pulIds || ulCount != m_ulSourceCount || !m_pulSourceIds)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(m_pulSourceIds, pulIds, ulCount * sizeof(ULONG));
    return STATUS_SUCCESS;
}

STDMETHODIMP CSelectorControl::SetPosition(ULONG ulPosition)
{
    PAGED_CODE();
    CLock lock(m_Lock);
    if (ulPosition == 0 || ulPosition > m_ulSourceCount)
        return STATUS_INVALID_PARAMETER;
    ISelectorControl *pEntity = Query<ISelectorControl>(m_pSelector, IID_ISelectorControl);
    if (!pEntity)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = pEntity->SetPosition(ulPosition);
    pEntity->Release();
    if (!NT_SUCCESS(status))
        return status;
    CSelectorNode::SetPosition(ulPosition);
    AccessNode(m_pFdo, SETTINGS_WRITE, m_ulId, &m_ulPosition, sizeof(ULONG));
    return status;
}

STDMETHODIMP CSelectorControl::ApplyValues()
{
    PAGED_CODE();
    return SetPosition(m_ulPosition);
}

STDMETHODIMP CSelectorControl::RefreshFromDevice()
{
    PAGED_CODE();
    CLock lock(m_Lock);
    ISelectorControl *pEntity = Query<ISelectorControl>(m_pSelector, IID_ISelectorControl);
    if (!pEntity)
        return STATUS_UNSUCCESSFUL;
    ULONG ulPosition = 0;
    NTSTATUS status = pEntity->GetPosition(&ulPosition);
    pEntity->Release();
    // A position naming no input is not taken: it could never be restored.
    if (NT_SUCCESS(status) && ulPosition >= 1 && ulPosition <= m_ulSourceCount)
        m_ulPosition = ulPosition;
    return status;
}

// ---------------------------------------------------------------------------
// CClockControl
// ---------------------------------------------------------------------------
NTSTATUS CClockControl::InitControl(IUacUnit *pClock)
{
    PAGED_CODE();
    m_pClock = pClock;
    IClockSource *pSource = Query<IClockSource>(pClock, IID_IClockSource);
    if (!pSource)
        return STATUS_UNSUCCESSFUL;
    LONG lCount = 0;
    NTSTATUS status = pSource->GetRateCount(&lCount);
    if (!NT_SUCCESS(status) || lCount < 1)
    {
        pSource->Release();
        return STATUS_UNSUCCESSFUL;
    }
    // A longer list keeps its first rates.
    if (lCount > CLOCK_MAX_RATES)
        lCount = CLOCK_MAX_RATES;
    ULONG *pRates = static_cast<ULONG *>(ExAllocatePoolZero(PagedPool, (ULONG)lCount * sizeof(ULONG), CLOCK_POOL_TAG));
    status = pRates ? pSource->GetRates(&lCount, pRates) : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
        status = CClockNode::Init((ULONG)lCount, pRates);
    if (pRates)
        ExFreePoolWithTag(pRates, CLOCK_POOL_TAG);
    pSource->Release();
    return status;
}

STDMETHODIMP CClockControl::SetSampleRate(ULONG ulRate)
{
    PAGED_CODE();
    IClockSource *pSource = Query<IClockSource>(m_pClock, IID_IClockSource);
    if (!pSource)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = pSource->SetSampleRate(ulRate);
    if (NT_SUCCESS(status))
        m_ulCurrentRate = ulRate;
    pSource->Release();
    return status;
}

STDMETHODIMP CClockControl::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CClockNode::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    return AnswerInterface(Interface, IID_IFixedRateClock, static_cast<IFixedRateClock *>(this), ppObject);
}

STDMETHODIMP CClockControl::GetFixedRate(ULONG *pulRate)
{
    PAGED_CODE();
    IFixedRateClock *pFixed = Query<IFixedRateClock>(m_pClock, IID_IFixedRateClock);
    if (!pFixed)
        return STATUS_NOT_SUPPORTED;
    NTSTATUS status = pFixed->GetFixedRate(pulRate);
    pFixed->Release();
    return status;
}

STDMETHODIMP CClockControl::IsClockValid(BOOLEAN *pbValid)
{
    PAGED_CODE();
    IClockSource *pSource = Query<IClockSource>(m_pClock, IID_IClockSource);
    if (!pSource)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = pSource->IsClockValid(pbValid);
    pSource->Release();
    return status;
}

// ---------------------------------------------------------------------------
// CVendorControl
// ---------------------------------------------------------------------------
NTSTATUS CVendorControl::InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo)
{
    PAGED_CODE();
    m_pUnit = pUnit;
    m_ulSelector = ulSelector;
    m_pFdo = pFdo;
    IUnitBooleanRequests *pRequests = Query<IUnitBooleanRequests>(pUnit, IID_IUnitBooleanRequests);
    if (!pRequests)
        return STATUS_INVALID_PARAMETER;
    m_lStateChanged1 = 0;
    m_lStateChanged2 = 0;
    m_ulCrossfade = 1;
    UCHAR ucState = m_ucState;
    pRequests->GetBoolean(ulSelector, 0, &ucState);
    AccessNode(m_pFdo, SETTINGS_READ, m_ulId, &ucState, sizeof(ucState));
    m_ucState = ucState;
    pRequests->Release();
    return CVendorNode::Init(UAC_NO_SOURCE_ID);
}

STDMETHODIMP CVendorControl::SetState(UCHAR ucState)
{
    PAGED_CODE();
    CLock lock(m_Lock);
    IUnitBooleanRequests *pRequests = Query<IUnitBooleanRequests>(m_pUnit, IID_IUnitBooleanRequests);
    if (!pRequests)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = pRequests->SetBoolean(m_ulSelector, 0, ucState);
    InterlockedCompareExchange(&m_lStateChanged1, 1, 0);
    InterlockedCompareExchange(&m_lStateChanged2, 1, 0);
    if (NT_SUCCESS(status))
    {
        m_ucState = ucState;
        AccessNode(m_pFdo, SETTINGS_WRITE, m_ulId, &m_ucState, sizeof(UCHAR));
    }
    pRequests->Release();
    return status;
}

STDMETHODIMP CVendorControl::GetState(UCHAR *pucState)
{
    if (!pucState)
        return STATUS_INVALID_PARAMETER;
    CLock lock(m_Lock);
    *pucState = m_ucState;
    return STATUS_SUCCESS;
}

STDMETHODIMP CVendorControl::ApplyValues()
{
    PAGED_CODE();
    return SetState(m_ucState);
}

STDMETHODIMP CVendorControl::RefreshFromDevice()
{
    PAGED_CODE();
    CLock lock(m_Lock);
    IUnitBooleanRequests *pRequests = Query<IUnitBooleanRequests>(m_pUnit, IID_IUnitBooleanRequests);
    if (!pRequests)
        return STATUS_UNSUCCESSFUL;
    UCHAR ucState = 0;
    NTSTATUS status = pRequests->GetBoolean(m_ulSelector, 0, &ucState);
    if (NT_SUCCESS(status))
    {
        m_ucState = ucState;
        AccessNode(m_pFdo, SETTINGS_WRITE, m_ulId, &m_ucState, sizeof(UCHAR));
    }
    pRequests->Release();
    return status;
}
