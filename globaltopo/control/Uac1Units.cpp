// USB Audio Class 1.0 feature units (the one-bit controls of bmaControls and
// of the vendor control map, the MIN/MAX/RES range requests, the control size
// their parse needs), the selector unit of both versions and the mixer unit.
#include "control/UacUnits.h"

// ---------------------------------------------------------------------------
// CUac1FeatureUnit
// ---------------------------------------------------------------------------
LONG CUac1FeatureUnit::LogicalChannels() const
{
    LONG lSize = (LONG)ControlSize();
    if (lSize < 1 || lSize > 2)
        return 0;
    LONG lChannels = ((LONG)m_pDescriptor[0] - 7) / lSize - 1;
    return lChannels > 0 ? lChannels : 0;
}

ULONG CUac1FeatureUnit::ControlBits(ULONG ulSelector, ULONG ulChannel) const
{
    if (ulSelector == 0)
        return 0;
    ULONG ulBits;
    ULONG ulBit;
    if (IsVendorSelector(ulSelector))
    {
        ulBit = (ulSelector & 0x7F) - 1;
        if (ulChannel >= VendorEntries() || (ulSelector & 0x7F) == 0 || ulBit >= 16)
            return 0;
        const UCHAR *pEntry = m_pVendorMap + m_pLayout->MapHeaderBytes + ulChannel * m_pLayout->MapEntryBytes;
        ulBits = pEntry[0] | pEntry[1] << 8;
    }
    else
    {
        ULONG ulSize = ControlSize();
        ULONG ulOffset = 6 + ulChannel * ulSize;
        if (ulSize < 1 || ulSize > 2 || ulSelector > 8 * ulSize || !HasField(ulOffset, ulSize))
            return 0;
        ulBit = ulSelector - 1;
        ulBits = m_pDescriptor[ulOffset];
        if (ulSize == 2)
            ulBits |= (ULONG)m_pDescriptor[ulOffset + 1] << 8;
    }
    // A control is both read and written.
    return (ulBits >> ulBit) & 1 ? CONTROL_READABLE | CONTROL_PROGRAMMABLE : 0;
}

NTSTATUS CUac1FeatureUnit::ReadLevelRange(ULONG ulSelector, USHORT usValue, LONG *plMaximum, LONG *plMinimum,
                                          LONG *plStep)
{
    return ReadRangeRequests(FunctionFor(ulSelector), usValue, LevelWidth(ulSelector), plMaximum, plMinimum, plStep);
}

NTSTATUS CUac1FeatureUnit::ReadRangeRequests(USHORT usFunction, USHORT usValue, ULONG ulWidth, LONG *plMaximum,
                                             LONG *plMinimum, LONG *plStep)
{
    PAGED_CODE();
    static const UCHAR aucRequests[3] = {UAC1_GET_MAX, UAC1_GET_MIN, UAC1_GET_RES};
    LONG alResults[3];
    for (ULONG i = 0; i < 3; ++i)
    {
        UCHAR aucData[2] = {0, 0};
        NTSTATUS status = SendFixed(usFunction, TRUE, aucRequests[i], usValue, aucData, ulWidth);
        if (!NT_SUCCESS(status))
            return status;
        alResults[i] = ScaleLevel(ulWidth, aucData);
    }
    *plMaximum = alResults[0];
    *plMinimum = alResults[1];
    *plStep = alResults[2];
    return STATUS_SUCCESS;
}

STDMETHODIMP CUac1FeatureUnit::OnControlChanged(ULONG, ULONG, ULONG *)
{
    return STATUS_SUCCESS;
}

NTSTATUS CUac1FeatureUnit::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    // The control size must be one the unit can read.
    if (ControlSize() < 1 || ControlSize() > 2)
        return STATUS_UNSUCCESSFUL;
    return CUacFeatureUnit::ParseDescriptor(pDevice);
}

// ---------------------------------------------------------------------------
// Selector and mixer units
// ---------------------------------------------------------------------------
STDMETHODIMP CUacSelectorUnit::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    return QueryEntityOr(Interface, ppObject, IID_ISelectorControl, static_cast<ISelectorControl *>(this));
}

STDMETHODIMP CUacSelectorUnit::GetPosition(ULONG *pulPosition)
{
    PAGED_CODE();
    if (!pulPosition || !m_pDescriptor)
        return STATUS_INVALID_PARAMETER;
    UCHAR ucPosition = 0;
    NTSTATUS status = SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, m_ucGetRequest, m_usValue, &ucPosition, 1);
    if (NT_SUCCESS(status))
        *pulPosition = ucPosition;
    return status;
}

STDMETHODIMP CUacSelectorUnit::SetPosition(ULONG ulPosition)
{
    PAGED_CODE();
    if (!m_pDescriptor || ulPosition == 0 || ulPosition > m_pDescriptor[4])
        return STATUS_INVALID_PARAMETER;
    UCHAR ucPosition = (UCHAR)ulPosition;
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, FALSE, m_ucSetRequest, m_usValue, &ucPosition, 1);
}

STDMETHODIMP CUacSelectorUnit::GetInputCount(ULONG *pulCount)
{
    if (!pulCount || !m_pDescriptor)
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_pDescriptor[4];
    return STATUS_SUCCESS;
}

STDMETHODIMP CUacSelectorUnit::AddListener(IProcessorBinding *)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUacSelectorUnit::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    NTSTATUS status = SetSourcesFrom(4);
    if (!NT_SUCCESS(status))
        return status;
    m_ulId = m_pDescriptor[3];
    m_ulNodeType = UAC1_SELECTOR_UNIT;
    return AddNewNode(new (NonPagedPool, m_ulUnitPoolTag) CSelectorControl(NULL, pDevice->GetNodeCount()), AsUnit(),
                      pDevice->GetDeviceObject());
}

NTSTATUS CUac1MixerUnit::ParseDescriptor(IAudioHal *pDevice)
{
    return ParseSumUnit(pDevice, UAC1_MIXER_UNIT, 4);
}
