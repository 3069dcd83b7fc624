// CRM4112Render: the UAC1 render stream of family 4112, with the chip's
// rate and data-kind register written after each open and the format list
// fitted to the endpoint kind on every naming.
#include "stream/FamilyStreams.h"

namespace
{
// A two-channel 16-bit extensible record of the family's table.
void FamilyRecord(WAVEFORMATEXTENSIBLE *pFormat, ULONG ulRate, USHORT usCbSize, ULONG ulMask, REFGUID SubFormat)
{
    RtlZeroMemory(pFormat, sizeof(*pFormat));
    pFormat->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    pFormat->Format.nChannels = 2;
    pFormat->Format.nSamplesPerSec = ulRate;
    pFormat->Format.nAvgBytesPerSec = ulRate * 4;
    pFormat->Format.nBlockAlign = 4;
    pFormat->Format.wBitsPerSample = 16;
    pFormat->Format.cbSize = usCbSize;
    pFormat->Samples.wValidBitsPerSample = 16;
    pFormat->dwChannelMask = ulMask;
    pFormat->SubFormat = SubFormat;
}

BOOLEAN FormatMatches(const WAVEFORMATEXTENSIBLE *pFormat, USHORT usKind, ULONG ulRate)
{
    return FormatKind(pFormat) == usKind && (ulRate == 0 || pFormat->Format.nSamplesPerSec == ulRate);
}

void RemoveFromList(CPtrList *pList, USHORT usKind, ULONG ulRate)
{
    if (!pList)
        return;
    POSITION pos = pList->GetHeadPosition();
    while (pos)
    {
        POSITION here = pos;
        PVOID pData = NULL;
        pList->GetNext(&pos, &pData);
        const WAVEFORMATEXTENSIBLE *pFormat = static_cast<const WAVEFORMATEXTENSIBLE *>(pData);
        if (pFormat && FormatMatches(pFormat, usKind, ulRate))
        {
            pList->RemoveNode(here);
            ExFreePoolWithTag(pData, STREAM_ENGINE_POOL_TAG);
        }
    }
}

// The rate field of register 0; FALSE for a rate the chip has no code for.
BOOLEAN RateCode(ULONG ulRate, ULONG *pulCode)
{
    switch (ulRate)
    {
    case 44100:
        *pulCode = 0x0000;
        return TRUE;
    case 48000:
        *pulCode = 0x2000;
        return TRUE;
    case 96000:
        *pulCode = 0x6000;
        return TRUE;
    default:
        return FALSE;
    }
}
} // namespace

CRM4112Render::CRM4112Render(PUNKNOWN pUnknownOuter, ULONG ulInterfaceNumber, ULONG ulTerminalNodeId)
    : CUac1RenderStream(pUnknownOuter, ulInterfaceNumber, ulTerminalNodeId), m_pFamilyDevice(NULL)
{
    m_nMsPerUrb = 10;
}

NTSTATUS CRM4112Render::StartEngine(ULONG ulDirection, PUNKNOWN pDevice, C4112Device *pFamily)
{
    PAGED_CODE();
    NTSTATUS status = CUsbIsoStream::StartEngine(ulDirection, pDevice);
    if (NT_SUCCESS(status))
        m_pFamilyDevice = pFamily;
    return status;
}

void CRM4112Render::OnSettingSelected(StreamClientRecord *pClient)
{
    PAGED_CODE();
    if (!m_pFamilyDevice || !pClient)
        return;
    // Best effort: the chip keeps its last setting when a write fails, and
    // the open stands.
    ULONG ulCode = 0;
    if (RateCode(pClient->Format.Format.nSamplesPerSec, &ulCode))
        m_pFamilyDevice->WriteVendorRegister(F4112_STREAM_REGISTER, ulCode, F4112_RATE_MASK);
    ULONG ulKind = FormatKind(&pClient->Format) == STREAM_DATA_KIND_PCM ? 0 : F4112_KIND_COMPRESSED;
    m_pFamilyDevice->WriteVendorRegister(F4112_STREAM_REGISTER, ulKind, F4112_KIND_MASK);
}

// ---------------------------------------------------------------------------
// Naming and the format edits
// ---------------------------------------------------------------------------
STDMETHODIMP CRM4112Render::SetName(PCWSTR pszName)
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    NTSTATUS status = CStreamEngine::SetName(pszName);
    if (!NT_SUCCESS(status))
        return status;
    // A failed addition leaves the format out; the name stands.
    switch (GetEndpointKind())
    {
    case EndpointSpeaker:
        RemoveAc3Formats();
        Remove96kFormats();
        break;
    case EndpointHeadphones:
        RemoveAc3Formats();
        Remove96kFormats();
        AddPcm96kFormat();
        break;
    case EndpointSpdif:
        RemoveAc3Formats();
        Remove96kFormats();
        AddAc3Formats();
        AddPcm96kFormat();
        break;
    default:
        break;
    }
    return status;
}

STDMETHODIMP_(ULONG) CRM4112Render::GetFormatCount()
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    return CStreamEngine::GetFormatCount();
}

STDMETHODIMP CRM4112Render::GetFormat(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat)
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    return CStreamEngine::GetFormat(ulIndex, pFormat);
}

STDMETHODIMP CRM4112Render::IsFormatSupported(PWAVEFORMATEXTENSIBLE pFormat)
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    return CStreamEngine::IsFormatSupported(pFormat);
}

NTSTATUS CRM4112Render::AddFamilyFormat(const WAVEFORMATEXTENSIBLE *pFormat, UCHAR ucAltSetting)
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    // The family's formats obey the packet room of their setting's endpoint
    // as the descriptors' formats do: a rate whose packets the endpoint
    // cannot hold is not offered.
    if (!SettingCarriesFormat(ucAltSetting, pFormat))
        return STATUS_NOT_SUPPORTED;
    // The table keeps one entry per format and setting: a renamed engine
    // adds its formats again, and the table must not grow with each name.
    for (PLIST_ENTRY p = m_AltSettings.Flink; p != &m_AltSettings; p = p->Flink)
    {
        StreamFormatEntry *pEntry = CONTAINING_RECORD(p, StreamFormatEntry, Links);
        if (pEntry->AltSetting == ucAltSetting && RtlEqualMemory(&pEntry->Format, pFormat, sizeof(*pFormat)))
            return AddFormat(pFormat);
    }
    return AddAltSettingFormat(pFormat, ucAltSetting);
}

NTSTATUS CRM4112Render::AddPcm96kFormat()
{
    PAGED_CODE();
    WAVEFORMATEXTENSIBLE format;
    FamilyRecord(&format, 96000, sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX), KSAUDIO_SPEAKER_STEREO,
                 KSDATAFORMAT_SUBTYPE_PCM);
    return AddFamilyFormat(&format, F4112_96K_SETTING);
}

NTSTATUS CRM4112Render::AddAc3Formats()
{
    PAGED_CODE();
    static const ULONG aulRates[3] = {44100, 48000, 96000};
    static const UCHAR aucSettings[3] = {F4112_AC3_SETTING, F4112_AC3_SETTING, F4112_96K_SETTING};
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < 3; ++i)
    {
        WAVEFORMATEXTENSIBLE format;
        FamilyRecord(&format, aulRates[i], 0, 0, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF);
        NTSTATUS added = AddFamilyFormat(&format, aucSettings[i]);
        if (!NT_SUCCESS(added))
            status = added;
    }
    return status;
}

void CRM4112Render::RemoveListFormats(USHORT usKind, ULONG ulRate)
{
    RemoveFromList(m_pTwoChannelFormats, usKind, ulRate);
    RemoveFromList(m_pFormats, usKind, ulRate);
}

void CRM4112Render::RemoveTableFormats(USHORT usKind, ULONG ulRate)
{
    PLIST_ENTRY p = m_AltSettings.Flink;
    while (p != &m_AltSettings)
    {
        StreamFormatEntry *pEntry = CONTAINING_RECORD(p, StreamFormatEntry, Links);
        p = p->Flink;
        if (FormatMatches(&pEntry->Format, usKind, ulRate))
        {
            RemoveEntryList(&pEntry->Links);
            ExFreePoolWithTag(pEntry, USBS_POOL_TAG);
        }
    }
}

void CRM4112Render::RemoveAc3Formats()
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    RemoveListFormats(STREAM_DATA_KIND_AC3_SPDIF, 0);
    RemoveTableFormats(STREAM_DATA_KIND_AC3_SPDIF, 0);
}

void CRM4112Render::Remove96kFormats()
{
    PAGED_CODE();
    CMutexLockScope hold(&m_EngineMutex);
    // PCM at 96 kHz leaves the lists only: the setting the descriptors
    // gave it stays in the table, ahead of any entry added later.
    RemoveListFormats(STREAM_DATA_KIND_PCM, 96000);
    RemoveTableFormats(STREAM_DATA_KIND_AC3_SPDIF, 96000);
}
