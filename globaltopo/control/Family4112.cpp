// Family 4112: the feature units' parses and on/off requests, the
// terminals, the recording selector, the control nodes with their software
// processors, the creation routines and the family's AudioControl walk.
#include "control/Family4112Units.h"
#include "primitives/sp.h"

#define USB_STREAMING_TERMINAL 0x0101
#define ROUTING_REGISTERS 3
#define LED_REGISTER 1
#define LED_MASK 0x30
#define JACK_RECORD_BYTES ((ULONG)sizeof(JackRecord))

namespace
{
C4112Device *FamilyOf(IAudioHal *pDevice)
{
    return static_cast<C4112Device *>(static_cast<CUac1Device *>(static_cast<CAudioHal *>(pDevice)));
}

// A one-byte setting of the device's driver key; absent leaves the default.
UCHAR ReadByteSetting(IAudioHal *pDevice, PCWSTR pszName)
{
    UCHAR ucValue = 0;
    if (!NT_SUCCESS(CSettingsStore::AccessNamed(pDevice->GetDeviceObject(), SETTINGS_READ, &ucValue, 1, pszName)))
        return 0;
    return ucValue;
}

// Silences a block: float channel buffers of PCM (at most the chain's
// eight), the interleaved bytes of any other format.
void SilenceBlock(const WAVEFORMATEXTENSIBLE *pFormat, PVOID pData, ULONG ulFrames)
{
    if (!pFormat || !pData)
        return;
    if (StreamFormatTag(pFormat) == WAVE_FORMAT_PCM)
    {
        float **ppChannels = static_cast<float **>(pData);
        ULONG ulChannels = pFormat->Format.nChannels;
        if (ulChannels > F4112_MAX_CHANNELS)
            ulChannels = F4112_MAX_CHANNELS;
        for (ULONG c = 0; c < ulChannels; ++c)
            if (ppChannels[c])
                SpZero_32f(ppChannels[c], (LONG)ulFrames);
        return;
    }
    RtlZeroMemory(pData, (SIZE_T)ulFrames * pFormat->Format.nBlockAlign);
}

template <class T> NTSTATUS AnswerProcessor(T *pThis, REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(pThis->CMuteControl::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    return AnswerInterface(Interface, IID_IStreamProcessor, static_cast<IStreamProcessor *>(pThis), ppObject);
}
} // namespace

USHORT StreamFormatTag(const WAVEFORMATEXTENSIBLE *pFormat)
{
    if (pFormat->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE)
        return (USHORT)(pFormat->SubFormat.Data1 & 0xFFFF);
    return pFormat->Format.wFormatTag;
}

// ---------------------------------------------------------------------------
// Feature-unit parses
// ---------------------------------------------------------------------------
namespace
{
const UacFeatureNode SOFT_MUTE_NODES[] = {
    {FU_MUTE, CreateFeatureNode<C4112SoftMuteControl>},
    {FU_VOLUME, CreateFeatureNode<CVolumeControl>},
};
const UacFeatureNode MUTE_LED_NODES[] = {
    {FU_MUTE, CreateFeatureNode<C4112ActiveMuteControl>},
    {FU_VOLUME, CreateFeatureNode<C4112ActiveVolumeControl>},
};
const UacFeatureNode MUTE_ONLY_NODES[] = {
    {FU_MUTE, CreateFeatureNode<C4112BoundMuteControl>},
};
} // namespace

NTSTATUS C4112SoftMuteFeatureUnit::ParseDescriptor(IAudioHal *pDevice)
{
    NTSTATUS status = Check4112FeatureUnit(this, ControlSize());
    if (NT_SUCCESS(status))
        status = ParseNodes(pDevice, SOFT_MUTE_NODES, ARRAYSIZE(SOFT_MUTE_NODES));
    return status;
}

NTSTATUS C4112MuteLedFeatureUnit::ParseDescriptor(IAudioHal *pDevice)
{
    NTSTATUS status = Check4112FeatureUnit(this, ControlSize());
    if (NT_SUCCESS(status))
        status = ParseNodes(pDevice, MUTE_LED_NODES, ARRAYSIZE(MUTE_LED_NODES));
    return status;
}

NTSTATUS C4112MuteOnlyFeatureUnit::ParseDescriptor(IAudioHal *pDevice)
{
    NTSTATUS status = Check4112FeatureUnit(this, ControlSize());
    if (NT_SUCCESS(status))
        status = ParseNodes(pDevice, MUTE_ONLY_NODES, ARRAYSIZE(MUTE_ONLY_NODES));
    return status;
}

// ---------------------------------------------------------------------------
// On/off requests: the mute LED and the jack-forced mute
// ---------------------------------------------------------------------------
STDMETHODIMP C4112MuteLedFeatureUnit::SetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue)
{
    PAGED_CODE();
    NTSTATUS status = CUac1FeatureUnit::SetBoolean(ulSelector, ulChannelIndex, ucValue);
    if (!NT_SUCCESS(status) || !m_bNeedMuteLed || !m_pFamily)
        return status;
    BOOLEAN bLit = ucValue != 0;
    if (m_bReverseMuteLed == 1)
        bLit = ucValue == 0;
    // The LED is best effort: the mute itself was set.
    m_pFamily->WriteVendorRegister(LED_REGISTER, bLit ? 0x30 : 0x10, LED_MASK);
    return status;
}

NTSTATUS C4112JackMuteFeatureUnit::SendMaster(ULONG ulSelector, UCHAR ucValue)
{
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC1_SET_CUR, (USHORT)((ulSelector & 0xFF) << 8), &ucValue,
                     1);
}

STDMETHODIMP C4112JackMuteFeatureUnit::GetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR *pucValue)
{
    PAGED_CODE();
    // Only the mute is the jack's; another switch is the unit's own.
    if (ulSelector != FU_MUTE)
        return C4112TripleGainFeatureUnit::GetBoolean(ulSelector, ulChannelIndex, pucValue);
    if (ulChannelIndex != 0 || !pucValue)
        return STATUS_INVALID_PARAMETER;
    UCHAR ucValue = 0;
    m_JackLock.Acquire();
    NTSTATUS status =
        SendFixed(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC1_GET_CUR, (USHORT)((ulSelector & 0xFF) << 8), &ucValue, 1);
    if (NT_SUCCESS(status))
    {
        *pucValue = ucValue;
        m_bRequestedMute = ucValue;
    }
    m_JackLock.Release();
    return status;
}

STDMETHODIMP C4112JackMuteFeatureUnit::SetBoolean(ULONG ulSelector, ULONG ulChannelIndex, UCHAR ucValue)
{
    PAGED_CODE();
    if (ulSelector != FU_MUTE)
        return C4112TripleGainFeatureUnit::SetBoolean(ulSelector, ulChannelIndex, ucValue);
    if (ulChannelIndex != 0)
        return STATUS_INVALID_PARAMETER;
    m_JackLock.Acquire();
    m_bRequestedMute = ucValue;
    NTSTATUS status = SendMaster(ulSelector, (UCHAR)(ucValue | m_bJackState));
    m_JackLock.Release();
    return status;
}

NTSTATUS C4112JackMuteFeatureUnit::SetJackState(UCHAR ucState)
{
    PAGED_CODE();
    m_JackLock.Acquire();
    m_bJackState = ucState;
    NTSTATUS status = SendMaster(FU_MUTE, (UCHAR)(m_bRequestedMute | m_bJackState));
    m_JackLock.Release();
    return status;
}

// ---------------------------------------------------------------------------
// Output terminal 3
// ---------------------------------------------------------------------------
namespace
{
struct RoutingWrite
{
    USHORT Value;
    USHORT Mask;
};

// Registers 2, 1 and 0, in that order, for speakers, headphones, S/PDIF.
const RoutingWrite ROUTING[F4112_MAX_OUTPUT_TYPES][ROUTING_REGISTERS] = {
    {{0xE000, 0xFFFF}, {2, 2}, {0, 0x8000}},
    {{0xFFE0, 0xFFFF}, {2, 2}, {0, 0x8000}},
    {{0xE7F8, 0xFFFF}, {0, 2}, {0x8000, 0x8000}},
};

struct FixedJack
{
    ULONG ChannelMask;
    ULONG Color;
    ULONG ConnectionType;
};

const FixedJack SPEAKER_JACKS[] = {{0x3, 0x00FF00, 1}, {0xC, 0xFF8000, 1}, {0x30, 0x000000, 1}};
const FixedJack HEADPHONE_JACKS[] = {{0x3, 0x00FF00, 1}};
const FixedJack SPDIF_JACKS[] = {{0x3, 0x000000, 5}};

ULONG JacksOfType(ULONG ulType, const FixedJack **ppJacks)
{
    switch (ulType)
    {
    case EndpointSpeaker:
        *ppJacks = SPEAKER_JACKS;
        return ARRAYSIZE(SPEAKER_JACKS);
    case EndpointHeadphones:
        *ppJacks = HEADPHONE_JACKS;
        return ARRAYSIZE(HEADPHONE_JACKS);
    case EndpointSpdif:
        *ppJacks = SPDIF_JACKS;
        return ARRAYSIZE(SPDIF_JACKS);
    default:
        *ppJacks = NULL;
        return 0;
    }
}

NTSTATUS FormatTypeName(PWSTR pszName, ULONG ulTerminalId)
{
    return RtlStringCchPrintfW(pszName, VALUE_NAME_CCH, u"%s%02d", u"UACUnit", ulTerminalId);
}
} // namespace

void C4112OutputTerminal::SetFamily(C4112Device *pFamily)
{
    m_pFamily = pFamily;
    m_ulListCount = 0;
    m_aulTypes[m_ulListCount++] = EndpointSpeaker;
    if (pFamily && pFamily->GetSwitch(SupportHPOut))
        m_aulTypes[m_ulListCount++] = EndpointHeadphones;
    if (pFamily && pFamily->GetSwitch(SupportSpdifOut))
        m_aulTypes[m_ulListCount++] = EndpointSpdif;
}

BOOLEAN C4112OutputTerminal::IsListed(ULONG ulType) const
{
    for (ULONG i = 0; i < m_ulListCount; ++i)
        if (m_aulTypes[i] == ulType)
            return TRUE;
    return FALSE;
}

void C4112OutputTerminal::WriteRouting()
{
    PAGED_CODE();
    ULONG ulType = m_ulCurrentType;
    if (!m_pFamily || ulType < EndpointSpeaker || ulType > EndpointSpdif)
        return;
    // Best effort: a refused register leaves the others to be written.
    static const ULONG aulRegisters[ROUTING_REGISTERS] = {2, 1, 0};
    for (ULONG i = 0; i < ROUTING_REGISTERS; ++i)
        m_pFamily->WriteVendorRegister(aulRegisters[i], ROUTING[ulType - 1][i].Value, ROUTING[ulType - 1][i].Mask);
}

NTSTATUS C4112OutputTerminal::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    NTSTATUS status = SetIdentity(UAC1_OUTPUT_TERMINAL, 7);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulFirstId = pDevice->GetNodeCount();
    // The saved type stands only when the terminal still offers it (the
    // switches may have taken it away since).
    m_ulCurrentType = EndpointSpeaker;
    WCHAR szName[VALUE_NAME_CCH];
    ULONG ulSaved = 0;
    if (NT_SUCCESS(FormatTypeName(szName, m_ulId)) && NT_SUCCESS(ReadSetting(pDevice, szName, &ulSaved)) &&
        IsListed(ulSaved))
        m_ulCurrentType = ulSaved;
    status = AllocOutputArrays(m_ulListCount);
    if (!NT_SUCCESS(status))
        return status;
    for (ULONG i = 0; i < m_ulListCount; ++i)
    {
        m_pulTypes[i] = m_aulTypes[i];
        m_pusRawTypes[i] = TerminalType();
    }
    return AddOutputNodes(pDevice, ulFirstId);
}

STDMETHODIMP C4112OutputTerminal::GetKind(ULONG *pulKind)
{
    if (!pulKind)
        return STATUS_INVALID_PARAMETER;
    *pulKind = m_ulCurrentType;
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112OutputTerminal::GetTypeCount(ULONG *pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_ulListCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112OutputTerminal::GetTypes(ULONG *pulTypes)
{
    if (!pulTypes)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < m_ulListCount; ++i)
        pulTypes[i] = m_aulTypes[i];
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112OutputTerminal::SelectType(ULONG ulType)
{
    PAGED_CODE();
    // Without the base's lock: the one caller is this terminal's output-select
    // node (COutputSelectControl: its SelectType, ApplyValues and
    // RefreshFromDevice), which holds its own mutex across the call, so the
    // switches of this terminal, with their routing writes and the saved
    // type, run one at a time. GetKind and GetJackDescriptions read the one
    // ULONG as it stands (the type before or after a switch); nothing on this
    // class takes the base's lock (its SelectType and device-report paths are
    // overridden here).
    if (!IsListed(ulType))
        return STATUS_UNSUCCESSFUL;
    m_ulCurrentType = ulType;
    WriteRouting();
    SaveCurrentType();
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112OutputTerminal::GetJackCount(ULONG *pulCount, ULONG ulOutputTypeIndex)
{
    if (!pulCount || ulOutputTypeIndex >= m_ulListCount)
        return STATUS_INVALID_PARAMETER;
    const FixedJack *pJacks;
    *pulCount = JacksOfType(m_aulTypes[ulOutputTypeIndex], &pJacks);
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112OutputTerminal::GetJackDescriptions(ULONG ulBytes, JackRecord *pJacks, ULONG ulOutputTypeIndex)
{
    PAGED_CODE();
    if (!pJacks || !ulBytes || ulOutputTypeIndex >= m_ulListCount)
        return STATUS_INVALID_PARAMETER;
    ULONG ulType = m_aulTypes[ulOutputTypeIndex];
    const FixedJack *pFixed;
    ULONG ulCount = JacksOfType(ulType, &pFixed);
    // Too small a buffer gets nothing, and is told so.
    if (ulBytes < ulCount * JACK_RECORD_BYTES)
        return STATUS_INVALID_PARAMETER;
    ULONG ulJackConnect = 0;
    if (m_pDevice)
        ReadSetting(m_pDevice, u"SetJackConnect", &ulJackConnect);
    ULONG ulConnected = (ulJackConnect || ulType == m_ulCurrentType) ? 1 : 0;
    for (ULONG i = 0; i < ulCount; ++i)
    {
        pJacks[i].ChannelMask = pFixed[i].ChannelMask;
        pJacks[i].Color = pFixed[i].Color;
        pJacks[i].ConnectionType = pFixed[i].ConnectionType;
        pJacks[i].GeoLocation = 1;
        pJacks[i].GenLocation = 0;
        pJacks[i].PortConnection = 0;
        pJacks[i].IsConnected = ulConnected;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112OutputTerminal::OnControlChanged(ULONG, ULONG, ULONG *pulNodeId)
{
    PAGED_CODE();
    ULONG ulNodeId = 0;
    if (!RefreshNodes(UacNodeOutputTerminal, FALSE, &ulNodeId))
        return STATUS_UNSUCCESSFUL;
    if (pulNodeId)
        *pulNodeId = ulNodeId;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The recording selector
// ---------------------------------------------------------------------------
NTSTATUS C4112SelectorUnit::ParseDescriptor(IAudioHal *pDevice)
{
    PAGED_CODE();
    NTSTATUS status = CUacSelectorUnit::ParseDescriptor(pDevice);
    if (!NT_SUCCESS(status))
        return status;
    RtlZeroMemory(m_abPositionMap, sizeof(m_abPositionMap));
    // Inputs 1 to 7 that the descriptor holds.
    ULONG ulInputs = m_pDescriptor[4];
    for (ULONG k = 1; k <= ulInputs && k < F4112_POSITION_MAP_ENTRIES && HasField(4 + k); ++k)
    {
        switch (m_pDescriptor[4 + k])
        {
        case 8:
            m_abPositionMap[k] = 1;
            break;
        case 15:
            m_abPositionMap[k] = 2;
            break;
        case 16:
            m_abPositionMap[k] = 3;
            break;
        case 2:
            m_abPositionMap[k] = 4;
            break;
        default:
            break;
        }
    }
    SetPosition(1);
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112SelectorUnit::SetPosition(ULONG ulPosition)
{
    PAGED_CODE();
    if (!m_pDescriptor || m_pDescriptor[1] != USB_CS_INTERFACE || m_pDescriptor[2] != UAC1_SELECTOR_UNIT ||
        ulPosition < 1 || ulPosition > m_pDescriptor[4] || ulPosition >= F4112_POSITION_MAP_ENTRIES ||
        !m_abPositionMap[ulPosition])
        return STATUS_INVALID_PARAMETER;
    UCHAR ucPosition = m_abPositionMap[ulPosition];
    return SendFixed(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC1_SET_CUR, 0, &ucPosition, 1);
}

STDMETHODIMP C4112SelectorUnit::GetPosition(ULONG *pulPosition)
{
    PAGED_CODE();
    ULONG ulDevice = 0;
    NTSTATUS status = CUacSelectorUnit::GetPosition(pulPosition ? &ulDevice : NULL);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulInputs = m_pDescriptor[4];
    for (ULONG k = 1; k <= ulInputs && k < F4112_POSITION_MAP_ENTRIES; ++k)
        if (m_abPositionMap[k] && m_abPositionMap[k] == ulDevice)
        {
            *pulPosition = k;
            return STATUS_SUCCESS;
        }
    // A position no input stands for: the device goes back to input 1.
    *pulPosition = 1;
    CUacSelectorUnit::SetPosition(m_abPositionMap[1]);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Control nodes
// ---------------------------------------------------------------------------
STDMETHODIMP C4112SoftMuteControl::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    return AnswerProcessor(this, Interface, ppObject);
}

STDMETHODIMP C4112SoftMuteControl::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    PAGED_CODE();
    if (ulChannel >= m_ulChannelCount)
        return STATUS_INVALID_PARAMETER;
    m_pucValues[ulChannel] = ucValue;
    SaveChannel(ulChannel);
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112SoftMuteControl::Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames)
{
    if (m_ulChannelCount && m_pucValues && m_pucValues[0])
        SilenceBlock(pFormat, pData, ulFrames);
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112ActiveMuteControl::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    return AnswerProcessor(this, Interface, ppObject);
}

STDMETHODIMP C4112ActiveMuteControl::Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames)
{
    if (m_ulOutputType == F4112_SPDIF_TYPE && m_ulChannelCount && m_pucValues && m_pucValues[0])
        SilenceBlock(pFormat, pData, ulFrames);
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112BoundMuteControl::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(AnswerProcessor(this, Interface, ppObject)))
        return STATUS_SUCCESS;
    return AnswerInterface(Interface, IID_IProcessorBinding, static_cast<IProcessorBinding *>(this), ppObject);
}

STDMETHODIMP C4112BoundMuteControl::Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames)
{
    // Only while the selector stands at the input this unit feeds.
    ULONG ulInput = m_ulSelectorInput;
    if (!ulInput || m_ulSelectorPosition != ulInput)
        return STATUS_SUCCESS;
    if (m_ulChannelCount && m_pucValues && m_pucValues[0])
        SilenceBlock(pFormat, pData, ulFrames);
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112ActiveVolumeControl::NonDelegatingQueryInterface(REFIID Interface, PVOID *ppObject)
{
    if (NT_SUCCESS(CVolumeControl::NonDelegatingQueryInterface(Interface, ppObject)))
        return STATUS_SUCCESS;
    return AnswerInterface(Interface, IID_IStreamProcessor, static_cast<IStreamProcessor *>(this), ppObject);
}

void C4112ActiveVolumeControl::UpdateGains(ULONG ulFirst, ULONG ulCount)
{
    PAGED_CODE();
    if (ulFirst >= F4112_MAX_CHANNELS || !m_plValues)
        return;
    if (ulCount > F4112_MAX_CHANNELS - ulFirst)
        ulCount = F4112_MAX_CHANNELS - ulFirst;
    if (ulFirst + ulCount > m_ulChannelCount)
        ulCount = m_ulChannelCount > ulFirst ? m_ulChannelCount - ulFirst : 0;
    if (!ulCount)
        return;
    // 10 ^ (level / (20 * 65536)) per channel.
    float afExponent[F4112_MAX_CHANNELS];
    float afBase[F4112_MAX_CHANNELS];
    float afGain[F4112_MAX_CHANNELS];
    SpConvert_32s32f(m_plValues + ulFirst, afExponent, (LONG)ulCount);
    SpDivConstInPlace_32f(1310720.0f, afExponent, (LONG)ulCount);
    for (ULONG i = 0; i < ulCount; ++i)
        afBase[i] = 10.0f;
    if (SpPow_32f(afBase, afExponent, afGain, (LONG)ulCount) != 0)
        return; // the previous gains stay
    for (ULONG i = 0; i < ulCount; ++i)
        m_afLinearGain[ulFirst + i] = afGain[i];
}

NTSTATUS C4112ActiveVolumeControl::InitControl(IUacUnit *pUnit, ULONG ulSelector, PDEVICE_OBJECT pFdo)
{
    PAGED_CODE();
    NTSTATUS status = CVolumeControl::InitControl(pUnit, ulSelector, pFdo);
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulCount = 0;
    status = GetChannelCount(&ulCount);
    if (NT_SUCCESS(status))
        UpdateGains(0, ulCount);
    return status;
}

STDMETHODIMP C4112ActiveVolumeControl::SetValue(ULONG ulChannel, LONG lValue)
{
    PAGED_CODE();
    NTSTATUS status = CVolumeControl::SetValue(ulChannel, lValue);
    if (NT_SUCCESS(status))
        UpdateGains(ulChannel, 1);
    return status;
}

STDMETHODIMP C4112ActiveVolumeControl::SetOutputType(ULONG ulOutputType, PCALLBACK_OBJECT pNotify)
{
    PAGED_CODE();
    CVolumeControl::SetOutputType(ulOutputType, pNotify);
    ULONG ulCount = 0;
    if (NT_SUCCESS(GetChannelCount(&ulCount)))
        UpdateGains(0, ulCount);
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112ActiveVolumeControl::RefreshFromDevice()
{
    PAGED_CODE();
    NTSTATUS status = CVolumeControl::RefreshFromDevice();
    if (!NT_SUCCESS(status))
        return status;
    ULONG ulCount = 0;
    status = GetChannelCount(&ulCount);
    if (NT_SUCCESS(status))
        UpdateGains(0, ulCount);
    return status;
}

STDMETHODIMP C4112ActiveVolumeControl::Process(PWAVEFORMATEXTENSIBLE pFormat, PVOID pData, ULONG ulFrames)
{
    if (m_ulOutputType != F4112_SPDIF_TYPE || !pFormat || !pData || StreamFormatTag(pFormat) != WAVE_FORMAT_PCM)
        return STATUS_SUCCESS;
    float **ppChannels = static_cast<float **>(pData);
    ULONG ulChannels = pFormat->Format.nChannels;
    if (ulChannels > F4112_MAX_CHANNELS)
        ulChannels = F4112_MAX_CHANNELS;
    // A master-only control scales every channel; a channel beyond a
    // multichannel control's count passes as it is.
    ULONG ulCovered = m_ulChannelCount;
    for (ULONG c = 0; c < ulChannels; ++c)
    {
        if (!ppChannels[c])
            continue;
        if (ulCovered == 1)
            SpMulConstInPlace_32f(m_afLinearGain[0], ppChannels[c], (LONG)ulFrames);
        else if (c < ulCovered)
            SpMulConstInPlace_32f(m_afLinearGain[c], ppChannels[c], (LONG)ulFrames);
    }
    return STATUS_SUCCESS;
}

NTSTATUS C4112LedSwitchControl::InitControl(IUacUnit *pUnit, PDEVICE_OBJECT pFdo, C4112Device *pFamily)
{
    PAGED_CODE();
    m_pFamily = pFamily;
    return InitSingleValueControl(pUnit, pFdo);
}

STDMETHODIMP C4112LedSwitchControl::GetValue(ULONG ulChannel, UCHAR *pucValue)
{
    if (ulChannel != 0 || !pucValue || !m_pucValues)
        return STATUS_INVALID_PARAMETER;
    *pucValue = m_pucValues[0];
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112LedSwitchControl::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    PAGED_CODE();
    if (!m_pFamily || ulChannel != 0 || !m_pucValues)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = m_pFamily->WriteVendorRegister(LED_REGISTER, ucValue ? 0x10 : 0x30, LED_MASK);
    if (!NT_SUCCESS(status))
        return status;
    m_pucValues[0] = ucValue;
    SaveChannel(0);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Creation routines
// ---------------------------------------------------------------------------
DECLARE_CREATION_ROUTINE(Create4112FeatureUnit, CUac1FeatureUnit)
{
    PAGED_CODE();
    if (!pEntity)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = pEntity->AttachChecked(pDescriptor, pDevice, pParseDevice, UAC_VERSION_1, UAC1_FEATURE_UNIT);
    if (!NT_SUCCESS(status))
        return status;
    return pEntity->ParseAndChain(pParseDevice);
}

DECLARE_CREATION_ROUTINE(Create4112MuteLedFeatureUnit, C4112MuteLedFeatureUnit)
{
    PAGED_CODE();
    if (!pEntity)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = pEntity->AttachChecked(pDescriptor, pDevice, pParseDevice, UAC_VERSION_1, UAC1_FEATURE_UNIT);
    if (!NT_SUCCESS(status))
        return status;
    pEntity->SetFamily(FamilyOf(pDevice), ReadByteSetting(pDevice, u"NeedMuteLED"),
                       ReadByteSetting(pDevice, u"ReverseMuteLED"));
    return pEntity->ParseAndChain(pParseDevice);
}

DECLARE_CREATION_ROUTINE(Create4112SwitchFeatureUnit, C4112SwitchFeatureUnit)
{
    PAGED_CODE();
    if (!pEntity)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = pEntity->AttachChecked(pDescriptor, pDevice, pParseDevice, UAC_VERSION_1, UAC1_FEATURE_UNIT);
    if (NT_SUCCESS(status))
        status = pEntity->ParseDescriptor(pParseDevice);
    if (!NT_SUCCESS(status))
        return status;
    // The switch node joins the unit's nodes; without its object the unit
    // goes on without it.
    C4112LedSwitchControl *pSwitch =
        new (NonPagedPool, pEntity->UnitPoolTag()) C4112LedSwitchControl(NULL, pParseDevice->GetNodeCount());
    if (pSwitch)
        status = pEntity->AddNewNode(pSwitch, pEntity->AsUnit(), pParseDevice->GetDeviceObject(), FamilyOf(pDevice));
    if (NT_SUCCESS(status))
        pEntity->ChainNodes();
    return status;
}

DECLARE_CREATION_ROUTINE(Create4112OutputTerminal, C4112OutputTerminal)
{
    PAGED_CODE();
    if (!pEntity || !pDevice)
        return STATUS_INVALID_PARAMETER;
    pEntity->SetFamily(FamilyOf(pDevice));
    NTSTATUS status = CreateUac1OutputTerminal(pEntity, pDescriptor, pDevice, pParseDevice);
    pEntity->WriteRouting();
    return status;
}

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------
namespace
{
#define F4112_UNIT_ROWS(Id)                                                                                            \
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, Id, Id, 0xE17A, 0x0A81, C4112SoftMuteFeatureUnit, Create4112FeatureUnit),      \
        UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, Id, Id, 0x28DA, 0x268E, C4112SwitchFeatureUnit,                            \
                         Create4112SwitchFeatureUnit),                                                                 \
        UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, Id, Id, 0, 0, C4112MainFeatureUnit, CreateUac1FeatureUnit)

const UacEntityClass F4112_CLASSES[] = {
    UAC_ANY_ENTITY_CLASS(UAC1_INPUT_TERMINAL, C4112InputTerminal, CreateUac1InputTerminal),
    UAC_ENTITY_CLASS(UAC1_OUTPUT_TERMINAL, 3, 3, 0, 0, C4112OutputTerminal, Create4112OutputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_OUTPUT_TERMINAL, CUac1OutputTerminal, CreateUac1OutputTerminal),
    UAC_ANY_ENTITY_CLASS(UAC1_MIXER_UNIT, CUac1MixerUnit, CreateUac1MixerUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_SELECTOR_UNIT, C4112SelectorUnit, CreateUac1SelectorUnit),
    F4112_UNIT_ROWS(2),
    F4112_UNIT_ROWS(8),
    F4112_UNIT_ROWS(15),
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, 11, 11, 0x1E7D, 0x3750, C4112JackMuteFeatureUnit, CreateUac1FeatureUnit),
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, 11, 11, 0, 0, C4112TripleGainFeatureUnit, CreateUac1FeatureUnit),
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, 9, 9, 0, 0, C4112TripleGainFeatureUnit, CreateUac1FeatureUnit),
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, 13, 13, 0, 0, C4112MuteLedFeatureUnit, Create4112MuteLedFeatureUnit),
    UAC_ENTITY_CLASS(UAC1_FEATURE_UNIT, 16, 16, 0, 0, C4112MuteOnlyFeatureUnit, Create4112FeatureUnit),
    UAC_ANY_ENTITY_CLASS(UAC1_FEATURE_UNIT, CUac1FeatureUnit, CreateUac1FeatureUnit),
};
} // namespace

const UacControlPolicy F4112_CONTROL_POLICY = {
    UAC_VERSION_1, F4112_POOL_TAG, F4112_CLASSES, ARRAYSIZE(F4112_CLASSES), TRUE, 0, FALSE,
};

NTSTATUS Parse4112AudioControl(C4112Device *pFamily, const UCHAR *pDescriptor, ULONG ulLength)
{
    return ParseAudioControl(pFamily, pDescriptor, ulLength, &F4112_CONTROL_POLICY);
}
