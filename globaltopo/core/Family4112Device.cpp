// The family-4112 device: chip registers through HID output reports, the
// chip probe, the switches and the per-device table, the rebuild of the
// configuration descriptor, power-up and the family's subdevice refresh.
#include "core/Family4112Device.h"
#include "control/ControlChange.h"
#include "control/Family4112Units.h"
#include "stream/FamilyStreams.h"

#define CHIP_REQUEST 0x81
#define CHIP_INDEX_A 9
#define CHIP_INDEX_B 8
#define CHIP_A_MATCH 0x9F
#define CHIP_B_MATCH 3
#define JACK_DEVICE_VENDOR 0x1E7D
#define JACK_DEVICE_PRODUCT 0x3750
#define JACK_MUTE_UNIT 11

#define HID_SET_REPORT 0x09
#define HID_OUTPUT_REPORT 0x0200
#define HID_INTERFACE 3
#define REGISTER_REPORT_BYTES 4
#define REGISTER_REPORT_ID 0x20

#define POWER_PULSE_REGISTER 5
#define POWER_PULSE_MASK 0x3000

#define F4112_CAPS 0x3FE00F

// ---------------------------------------------------------------------------
// The rebuild
// ---------------------------------------------------------------------------
namespace
{
// Offsets of the layout's blocks.
enum : ULONG
{
    AcHeader = 18,
    PlaybackInput = 28,
    MicInput = 40,
    MicRecording = 52,
    MicMonitor = 62,
    Mixer = 72,
    PlaybackFeature = 97,
    PlaybackOutput = 113,
    StereoMixMixer = 122,
    RecordingOutput = 135,
    RecordingSelector = 144,
    LineInput = 154,
    LineRecording = 166,
    LineMonitor = 176,
    SpdifInput = 186,
    StereoMixRecording = 198,
    SpdifRecording = 208,
    PlaybackAlt0 = 218,
    Alt8Channels = 227,
    Alt2Channels = 273,
    Alt4Channels = 319,
    Alt6Channels = 365,
    AltClosing = 411,
    RecordingStreaming = 454,
};

#define ALT_BLOCK_BYTES 46
#define CLOSING_BLOCK_BYTES 43
#define RECORDING_STREAMING_BYTES 55

// The descriptor each block starts with: its bLength, bDescriptorType and
// (class-specific) subtype or (interface) subclass.
struct LayoutBlock
{
    USHORT Offset;
    UCHAR Length;
    UCHAR Type;
    UCHAR Subtype;
};

const LayoutBlock LAYOUT_BLOCKS[] = {
    {0, 9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0},
    {9, 9, USB_INTERFACE_DESCRIPTOR_TYPE, AUDIO_SUBCLASS_CONTROL},
    {AcHeader, 10, USB_CS_INTERFACE, UAC1_HEADER},
    {PlaybackInput, 12, USB_CS_INTERFACE, UAC1_INPUT_TERMINAL},
    {MicInput, 12, USB_CS_INTERFACE, UAC1_INPUT_TERMINAL},
    {MicRecording, 10, USB_CS_INTERFACE, UAC1_FEATURE_UNIT},
    {MicMonitor, 10, USB_CS_INTERFACE, UAC1_FEATURE_UNIT},
    {Mixer, 25, USB_CS_INTERFACE, UAC1_MIXER_UNIT},
    {PlaybackFeature, 16, USB_CS_INTERFACE, UAC1_FEATURE_UNIT},
    {PlaybackOutput, 9, USB_CS_INTERFACE, UAC1_OUTPUT_TERMINAL},
    {StereoMixMixer, 13, USB_CS_INTERFACE, UAC1_MIXER_UNIT},
    {RecordingOutput, 9, USB_CS_INTERFACE, UAC1_OUTPUT_TERMINAL},
    {RecordingSelector, 10, USB_CS_INTERFACE, UAC1_SELECTOR_UNIT},
    {LineInput, 12, USB_CS_INTERFACE, UAC1_INPUT_TERMINAL},
    {LineRecording, 10, USB_CS_INTERFACE, UAC1_FEATURE_UNIT},
    {LineMonitor, 10, USB_CS_INTERFACE, UAC1_FEATURE_UNIT},
    {SpdifInput, 12, USB_CS_INTERFACE, UAC1_INPUT_TERMINAL},
    {StereoMixRecording, 10, USB_CS_INTERFACE, UAC1_FEATURE_UNIT},
    {SpdifRecording, 10, USB_CS_INTERFACE, UAC1_FEATURE_UNIT},
    {PlaybackAlt0, 9, USB_INTERFACE_DESCRIPTOR_TYPE, AUDIO_SUBCLASS_STREAMING},
    {Alt8Channels, 9, USB_INTERFACE_DESCRIPTOR_TYPE, AUDIO_SUBCLASS_STREAMING},
    {Alt2Channels, 9, USB_INTERFACE_DESCRIPTOR_TYPE, AUDIO_SUBCLASS_STREAMING},
    {Alt4Channels, 9, USB_INTERFACE_DESCRIPTOR_TYPE, AUDIO_SUBCLASS_STREAMING},
    {Alt6Channels, 9, USB_INTERFACE_DESCRIPTOR_TYPE, AUDIO_SUBCLASS_STREAMING},
    {AltClosing, 9, USB_INTERFACE_DESCRIPTOR_TYPE, AUDIO_SUBCLASS_STREAMING},
    {RecordingStreaming, 9, USB_INTERFACE_DESCRIPTOR_TYPE, AUDIO_SUBCLASS_STREAMING},
};

// Whether every block of the layout starts where the layout puts it.
BOOLEAN HasFixedLayout(const UCHAR *pSource)
{
    for (ULONG i = 0; i < ARRAYSIZE(LAYOUT_BLOCKS); ++i)
    {
        const LayoutBlock &b = LAYOUT_BLOCKS[i];
        const UCHAR *p = pSource + b.Offset;
        if (p[0] != b.Length || p[1] != b.Type)
            return FALSE;
        if (b.Type == USB_CS_INTERFACE && p[2] != b.Subtype)
            return FALSE;
        if (b.Type == USB_INTERFACE_DESCRIPTOR_TYPE && (p[5] != USB_DEVICE_CLASS_AUDIO || p[6] != b.Subtype))
            return FALSE;
    }
    return TRUE;
}

void CloseSwitches(BOOLEAN *s)
{
    if (s[DisableMicInTerminal])
        s[DisableStereoMixRecUnit] = s[DisableMicInAAUnit] = s[DisableMicInRecUnit] = TRUE;
    if (s[DisableLineInTerminal])
        s[DisableStereoMixRecUnit] = s[DisableLineInRecUnit] = s[DisableLineInAAUnit] = TRUE;
    if (s[DisableMicInAAUnit] || s[DisableLineInAAUnit])
        s[DisableStereoMixRecUnit] = TRUE;
}

class CRebuild
{
  public:
    CRebuild(const UCHAR *pSource, UCHAR *pOut) : m_pSource(pSource), m_pOut(pOut), m_ulLength(0)
    {
    }
    ULONG Copy(ULONG ulOffset, ULONG ulBytes)
    {
        ULONG ulAt = m_ulLength;
        RtlCopyMemory(m_pOut + m_ulLength, m_pSource + ulOffset, ulBytes);
        m_ulLength += ulBytes;
        return ulAt;
    }
    void Put(UCHAR ucByte)
    {
        m_pOut[m_ulLength++] = ucByte;
    }
    void PutWord(ULONG ulAt, ULONG ulValue)
    {
        m_pOut[ulAt] = (UCHAR)ulValue;
        m_pOut[ulAt + 1] = (UCHAR)(ulValue >> 8);
    }
    UCHAR *At(ULONG ulAt)
    {
        return m_pOut + ulAt;
    }
    ULONG Length() const
    {
        return m_ulLength;
    }
    // A unit made anew: bLength, the source block's type, subtype and id.
    void PutHead(ULONG ulSourceOffset, ULONG ulLength)
    {
        Put((UCHAR)ulLength);
        Put(m_pSource[ulSourceOffset + 1]);
        Put(m_pSource[ulSourceOffset + 2]);
        Put(m_pSource[ulSourceOffset + 3]);
    }

  private:
    const UCHAR *m_pSource;
    UCHAR *m_pOut;
    ULONG m_ulLength;
};
} // namespace

NTSTATUS Rebuild4112Configuration(const UCHAR *pSource, ULONG ulSourceLength, BOOLEAN *pbSwitches, UCHAR *pOut,
                                  ULONG ulOutBytes, ULONG *pulLength)
{
    if (!pSource || !pbSwitches || !pOut || !pulLength)
        return STATUS_INVALID_PARAMETER;
    // Only a configuration that has the layout is cut up by it.
    if (ulSourceLength < F4112_LAYOUT_BYTES || ulOutBytes < F4112_LAYOUT_BYTES || !HasFixedLayout(pSource))
        return STATUS_UNSUCCESSFUL;
    BOOLEAN *s = pbSwitches;
    CloseSwitches(s);
    if (s[Disable6ChOutSupported] && s[Disable8ChOutSupported])
        return STATUS_UNSUCCESSFUL;

    const BOOLEAN b6Channels = s[Disable8ChOutSupported];
    const BOOLEAN bNoMonitor = s[DisableMicInAAUnit] && s[DisableLineInAAUnit];
    CRebuild r(pSource, pOut);
    r.Copy(0, PlaybackInput);
    ULONG ulAt = r.Copy(PlaybackInput, 12);
    if (b6Channels)
    {
        r.At(ulAt)[7] = 6;
        r.PutWord(ulAt + 8, 0x003F);
    }
    if (!s[DisableMicInTerminal])
        r.Copy(MicInput, 12);
    if (!s[DisableMicInRecUnit])
        r.Copy(MicRecording, 10);
    if (!s[DisableMicInAAUnit])
        r.Copy(MicMonitor, 10);

    // The mixer of the playback and the monitored inputs.
    if (!bNoMonitor)
    {
        UCHAR aucInputs[3];
        ULONG ulInputs = 0;
        aucInputs[ulInputs++] = 1;
        if (!s[DisableMicInAAUnit])
            aucInputs[ulInputs++] = 9;
        if (!s[DisableLineInAAUnit])
            aucInputs[ulInputs++] = 11;
        ULONG ulOutputs = b6Channels ? 6 : 8;
        // The playback input has as many channels as the output, each
        // monitoring input two.
        ULONG ulBits = (ulOutputs + 2 * (ulInputs - 1)) * ulOutputs;
        ULONG ulControlBytes = (ulBits + 7) / 8;
        r.PutHead(Mixer, 10 + ulInputs + ulControlBytes);
        r.Put((UCHAR)ulInputs);
        for (ULONG i = 0; i < ulInputs; ++i)
            r.Put(aucInputs[i]);
        r.Put((UCHAR)ulOutputs);
        r.Put(0);
        r.Put(0);
        r.PutWord(r.Length() - 2, b6Channels ? 0x003F : 0x063F);
        r.Put(0); // iChannelNames
        for (ULONG i = 0; i < ulControlBytes; ++i)
            r.Put(0);
        r.Put(0); // iMixer
    }

    ulAt = r.Copy(PlaybackFeature, b6Channels ? 14 : 16);
    if (bNoMonitor)
        r.At(ulAt)[4] = 1;
    if (b6Channels)
    {
        r.At(ulAt)[0] = 14;
        r.At(ulAt)[13] = 0;
    }
    r.Copy(PlaybackOutput, 9);
    if (!s[DisableStereoMixRecUnit])
        r.Copy(StereoMixMixer, 13);

    // The recording sources in selector order: microphone, line, S/PDIF,
    // stereo mix.
    const UCHAR aucSourceIds[4] = {8, 15, 16, 2};
    const BOOLEAN abPresent[4] = {!s[DisableMicInRecUnit], !s[DisableLineInRecUnit], !s[DisableSpdifInTerminal],
                                  !s[DisableStereoMixRecUnit]};
    ULONG ulSources = 0;
    UCHAR ucOnly = 0;
    for (ULONG i = 0; i < 4; ++i)
        if (abPresent[i])
        {
            ++ulSources;
            if (!ucOnly)
                ucOnly = aucSourceIds[i];
        }
    // Without a recording source the recording terminal would name a unit
    // that is not there: it goes, with its streaming interface, as when
    // every input terminal is disabled.
    const BOOLEAN bRecording =
        ulSources > 0 && !(s[DisableMicInTerminal] && s[DisableLineInTerminal] && s[DisableSpdifInTerminal]);
    if (bRecording)
    {
        ulAt = r.Copy(RecordingOutput, 9);
        if (ulSources < 2)
            r.At(ulAt)[7] = ucOnly;
    }
    if (ulSources >= 2)
    {
        r.PutHead(RecordingSelector, 6 + ulSources);
        r.Put((UCHAR)ulSources);
        for (ULONG i = 0; i < 4; ++i)
            if (abPresent[i])
                r.Put(aucSourceIds[i]);
        r.Put(0); // iSelector
    }
    if (!s[DisableLineInTerminal])
        r.Copy(LineInput, 12);
    if (!s[DisableLineInRecUnit])
        r.Copy(LineRecording, 10);
    if (!s[DisableLineInAAUnit])
        r.Copy(LineMonitor, 10);
    if (!s[DisableSpdifInTerminal])
        r.Copy(SpdifInput, 12);
    if (!s[DisableStereoMixRecUnit])
        r.Copy(StereoMixRecording, 10);
    if (!s[DisableSpdifInTerminal])
        r.Copy(SpdifRecording, 10);
    r.PutWord(AcHeader + 5, r.Length() - AcHeader);

    r.Copy(PlaybackAlt0, 9);
    if (!s[Disable8ChOutSupported])
        r.Copy(Alt8Channels, ALT_BLOCK_BYTES);
    if (!s[Disable2ChOutSupported])
        r.Copy(Alt2Channels, ALT_BLOCK_BYTES);
    if (!s[Disable4ChOutSupported])
        r.Copy(Alt4Channels, ALT_BLOCK_BYTES);
    if (!s[Disable6ChOutSupported])
        r.Copy(Alt6Channels, ALT_BLOCK_BYTES);
    // The closing setting runs at 96 kHz.
    ulAt = r.Copy(AltClosing, CLOSING_BLOCK_BYTES);
    r.At(ulAt)[24] = 0x00;
    r.At(ulAt)[25] = 0x77;
    r.At(ulAt)[26] = 0x01;
    if (bRecording)
        r.Copy(RecordingStreaming, RECORDING_STREAMING_BYTES);
    r.PutWord(2, r.Length());
    *pulLength = r.Length();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// C4112Device
// ---------------------------------------------------------------------------
namespace
{
const USHORT INITIAL_REGISTERS[F4112_REGISTER_COUNT] = {0x2004, 0x3002, 0xF800, 0x143F, 0x0000, 0x3000};

struct SwitchValue
{
    PCWSTR pszName;
    F4112Switch eSwitch;
    BOOLEAN bDefault;
};

const SwitchValue SWITCH_VALUES[] = {
    {u"DisableMicInAAUnit", DisableMicInAAUnit, FALSE},
    {u"DisableLineInAAUnit", DisableLineInAAUnit, FALSE},
    {u"DisableMicInRecUnit", DisableMicInRecUnit, FALSE},
    {u"DisableLineInRecUnit", DisableLineInRecUnit, FALSE},
    {u"DisableStereoMixRecUnit", DisableStereoMixRecUnit, TRUE},
    {u"DisableLineInTerminal", DisableLineInTerminal, FALSE},
    {u"DisableMicInTerminal", DisableMicInTerminal, FALSE},
    {u"DisableSpdifInTerminal", DisableSpdifInTerminal, FALSE},
    {u"SupportHPOut", SupportHPOut, TRUE},
    {u"SupportSpdifOut", SupportSpdifOut, TRUE},
    {u"Disable2ChOutSupported", Disable2ChOutSupported, FALSE},
    {u"Disable4ChOutSupported", Disable4ChOutSupported, FALSE},
    {u"Disable6ChOutSupported", Disable6ChOutSupported, FALSE},
    {u"Disable8ChOutSupported", Disable8ChOutSupported, FALSE},
};
C_ASSERT(ARRAYSIZE(SWITCH_VALUES) == F4112_SWITCH_COUNT);
} // namespace

C4112Device::C4112Device(PUNKNOWN pUnknownOuter, USHORT usVendorId, USHORT usProductId)
    : CUac1Device(pUnknownOuter, usVendorId, usProductId, F4112_FAMILY_POOL_TAG), m_bJackPolling(FALSE),
      m_JackTargets(this), m_pPollIo(NULL), m_pJackProcessor(NULL)
{
    ResetRegisters();
    for (ULONG i = 0; i < F4112_SWITCH_COUNT; ++i)
        m_abSwitches[i] = FALSE;
    KeInitializeMutex(&m_RegisterMutex, 0);
}

C4112Device::~C4112Device()
{
    // The base's destructor stops only what the base started.
    StopPolling();
    if (m_pJackProcessor)
    {
        m_pJackProcessor->Release();
        m_pJackProcessor = NULL;
    }
}

void C4112Device::KeepJackProcessor(C4112JackProcessor *pProcessor)
{
    PAGED_CODE();
    if (pProcessor)
        pProcessor->AddRef();
    C4112JackProcessor *pOld = m_pJackProcessor;
    m_pJackProcessor = pProcessor;
    if (pOld)
        pOld->Release();
}

void C4112Device::SetJackProcessorState(ULONG ulState)
{
    if (m_pJackProcessor)
        m_pJackProcessor->SetState(ulState);
}

void C4112Device::ResetRegisters()
{
    for (ULONG i = 0; i < F4112_REGISTER_COUNT; ++i)
    {
        m_aRegisters[i].Value = INITIAL_REGISTERS[i];
        m_aRegisters[i].Flags = F4112_REGISTER_RESTORE;
    }
}

NTSTATUS C4112Device::SendRegisterReport(IUsbDeviceIo *pIo, ULONG ulIndex, USHORT usValue)
{
    PAGED_CODE();
    PURB pUrb = static_cast<PURB>(ExAllocatePoolZero(
        NonPagedPool, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + sizeof(ULONG), F4112_FAMILY_POOL_TAG));
    if (!pUrb)
        return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR pData = reinterpret_cast<PUCHAR>(pUrb) + sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    pData[0] = REGISTER_REPORT_ID;
    pData[1] = (UCHAR)usValue;
    pData[2] = (UCHAR)(usValue >> 8);
    pData[3] = (UCHAR)ulIndex;
    UsbBuildVendorRequest(pUrb, URB_FUNCTION_CLASS_INTERFACE,
                          (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_OUT, 0,
                          HID_SET_REPORT, HID_OUTPUT_REPORT, HID_INTERFACE, pData, NULL, REGISTER_REPORT_BYTES, NULL);
    NTSTATUS status = pIo->SubmitUrbSync(pUrb);
    ExFreePoolWithTag(pUrb, F4112_FAMILY_POOL_TAG);
    return status;
}

NTSTATUS C4112Device::WriteVendorRegister(ULONG ulIndex, ULONG ulValue, ULONG ulMask)
{
    PAGED_CODE();
    if (ulIndex >= F4112_REGISTER_COUNT)
        return STATUS_UNSUCCESSFUL;
    if (!(USHORT)ulMask)
        return STATUS_SUCCESS;
    return SendRegister(ulIndex, ulValue, ulMask, FALSE);
}

NTSTATUS C4112Device::SendRegister(ULONG ulIndex, ULONG ulValue, ULONG ulMask, BOOLEAN bShadow)
{
    PAGED_CODE();
    IUsbDeviceIo *pIo = QueryUsbDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    USHORT usMask = (USHORT)ulMask;
    NTSTATUS status;
    {
        CKernelMutexScope lock(&m_RegisterMutex);
        VendorRegister &reg = m_aRegisters[ulIndex];
        // A restore sends the shadow as it stands under the lock.
        USHORT usValue = bShadow ? reg.Value : (USHORT)ulValue;
        USHORT usSent = (USHORT)((usValue & usMask) | (reg.Value & (USHORT)~usMask));
        status = SendRegisterReport(pIo, ulIndex, usSent);
        if (NT_SUCCESS(status))
        {
            reg.Value = usSent;
            reg.Flags &= (USHORT)~F4112_REGISTER_DIRTY;
        }
    }
    pIo->Release();
    return status;
}

NTSTATUS C4112Device::ReadChipBytes(IUsbDeviceIo *pIo, UCHAR *pucA, UCHAR *pucB)
{
    PAGED_CODE();
    *pucA = 0;
    *pucB = 0;
    PURB pUrb = static_cast<PURB>(ExAllocatePoolZero(
        NonPagedPool, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + sizeof(ULONG), STRING_READ_POOL_TAG));
    if (!pUrb)
        return STATUS_SUCCESS; // both bytes count as 0
    PUCHAR pData = reinterpret_cast<PUCHAR>(pUrb) + sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    NTSTATUS status = STATUS_SUCCESS;
    const USHORT ausIndex[2] = {CHIP_INDEX_A, CHIP_INDEX_B};
    UCHAR *apucByte[2] = {pucA, pucB};
    for (ULONG i = 0; i < 2; ++i)
    {
        RtlZeroMemory(pUrb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + sizeof(ULONG));
        UsbBuildVendorRequest(
            pUrb, URB_FUNCTION_VENDOR_OTHER, (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, CHIP_REQUEST, 0, ausIndex[i], pData, NULL, 1, NULL);
        status = pIo->SubmitUrbSync(pUrb);
        if (NT_SUCCESS(status) && pUrb->UrbControlVendorClassRequest.TransferBufferLength < 1)
            status = STATUS_UNSUCCESSFUL; // nothing arrived
        if (NT_SUCCESS(status))
            *apucByte[i] = pData[0];
    }
    ExFreePoolWithTag(pUrb, STRING_READ_POOL_TAG);
    return status; // B's: A's status does not count
}

void C4112Device::ReadSwitches()
{
    PAGED_CODE();
    for (ULONG i = 0; i < F4112_SWITCH_COUNT; ++i)
    {
        const SwitchValue &v = SWITCH_VALUES[i];
        ULONG ulValue = 0;
        m_abSwitches[v.eSwitch] = v.bDefault;
        if (NT_SUCCESS(CSettingsStore::AccessNamed(m_pFdo, SETTINGS_READ, &ulValue, sizeof(ulValue), v.pszName)))
            m_abSwitches[v.eSwitch] = (BOOLEAN)(UCHAR)ulValue;
    }
}

void C4112Device::ApplyDeviceTable(UCHAR ucA, UCHAR ucB)
{
    BOOLEAN *s = m_abSwitches;
    const BOOLEAN bChip = ucA == CHIP_A_MATCH && ucB == CHIP_B_MATCH;
    m_Caps.m_ulCaps = F4112_CAPS;
    m_Caps.m_ulCaps2 = 0;
    m_Caps.m_ulEndpointFlags = 0;
    if (m_usVendorId == JACK_DEVICE_VENDOR && m_usProductId == JACK_DEVICE_PRODUCT && bChip)
    {
        s[DisableLineInRecUnit] = s[DisableStereoMixRecUnit] = s[DisableSpdifInTerminal] = TRUE;
        s[Disable4ChOutSupported] = s[Disable8ChOutSupported] = TRUE;
        s[SupportHPOut] = s[SupportSpdifOut] = FALSE;
        m_bJackPolling = TRUE;
        m_aRegisters[1].Value = 0x3032;
        m_Caps.m_ulCaps = 0x3E0084;
    }
    else if (m_usVendorId == 0x5131 && m_usProductId == 0x001C && bChip)
    {
        s[DisableStereoMixRecUnit] = s[DisableSpdifInTerminal] = TRUE;
        s[Disable2ChOutSupported] = s[Disable4ChOutSupported] = s[Disable8ChOutSupported] = TRUE;
        s[SupportHPOut] = s[SupportSpdifOut] = FALSE;
        m_Caps.m_ulCaps = 0;
    }
    else if (m_usVendorId == 0x28DA && m_usProductId == 0x268E)
    {
        s[DisableLineInTerminal] = s[DisableSpdifInTerminal] = TRUE;
        s[SupportHPOut] = s[SupportSpdifOut] = FALSE;
        m_Caps.m_ulCaps = 0x3E09F;
    }
    else if (m_usVendorId == 0xE17A && m_usProductId == 0x0A81 && bChip)
    {
        s[Disable8ChOutSupported] = s[DisableLineInTerminal] = s[DisableSpdifInTerminal] = TRUE;
        s[SupportHPOut] = s[SupportSpdifOut] = FALSE;
    }
    else if (bChip)
    {
        s[Disable8ChOutSupported] = TRUE;
    }
    if (s[Disable2ChOutSupported])
        s[SupportHPOut] = s[SupportSpdifOut] = FALSE;
}

NTSTATUS C4112Device::RebuildConfiguration(IUsbDeviceIo *pIo)
{
    PAGED_CODE();
    PUSB_CONFIGURATION_DESCRIPTOR pConfig = pIo->GetConfigurationDescriptor();
    if (!pConfig)
        return STATUS_UNSUCCESSFUL;
    UCHAR *pWork = static_cast<UCHAR *>(ExAllocatePoolZero(PagedPool, F4112_WORK_BUFFER_BYTES, F4112_FAMILY_POOL_TAG));
    if (!pWork)
        return STATUS_UNSUCCESSFUL;
    // The stored descriptor holds exactly wTotalLength bytes.
    ULONG ulLength = 0;
    NTSTATUS status = Rebuild4112Configuration(reinterpret_cast<const UCHAR *>(pConfig), pConfig->wTotalLength,
                                               m_abSwitches, pWork, F4112_WORK_BUFFER_BYTES, &ulLength);
    if (NT_SUCCESS(status))
        RtlCopyMemory(pConfig, pWork, ulLength);
    ExFreePoolWithTag(pWork, F4112_FAMILY_POOL_TAG);
    return status;
}

STDMETHODIMP C4112Device::ProbeDevice()
{
    PAGED_CODE();
    ResetRegisters();
    IUsbDeviceIo *pIo = QueryUsbDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    UCHAR ucA = 0, ucB = 0;
    NTSTATUS status = ReadChipBytes(pIo, &ucA, &ucB);
    if (NT_SUCCESS(status))
    {
        ReadSwitches();
        ApplyDeviceTable(ucA, ucB);
        status = RebuildConfiguration(pIo);
    }
    pIo->Release();
    if (!NT_SUCCESS(status))
        return status;
    return ProbeInterfaces();
}

STDMETHODIMP C4112Device::OnPowerUp()
{
    PAGED_CODE();
    WriteVendorRegister(POWER_PULSE_REGISTER, 0, POWER_PULSE_MASK);
    LARGE_INTEGER delay;
    delay.QuadPart = -10000; // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    WriteVendorRegister(POWER_PULSE_REGISTER, POWER_PULSE_MASK, POWER_PULSE_MASK);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < POWER_PULSE_REGISTER; ++i)
    {
        if (!(m_aRegisters[i].Flags & F4112_REGISTER_RESTORE))
            continue;
        status = SendRegister(i, 0, 0xFFFF, TRUE);
        if (!NT_SUCCESS(status))
            break;
    }
    return status;
}

STDMETHODIMP C4112Device::ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR pInterface, ULONG ulBytesToEnd)
{
    PAGED_CODE();
    return Parse4112AudioControl(this, reinterpret_cast<const UCHAR *>(pInterface), ulBytesToEnd);
}

STDMETHODIMP C4112Device::ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                                   PUSB_INTERFACE_DESCRIPTOR pFirstInterface, ULONG ulBytesToEnd)
{
    PAGED_CODE();
    return Parse4112AudioStreaming(this, pConfiguration, reinterpret_cast<const UCHAR *>(pFirstInterface),
                                   ulBytesToEnd);
}

NTSTATUS C4112Device::FinishRefresh(IStreamEngine *, ULONG ulUnitId)
{
    PAGED_CODE();
    // The unit notification: the unit refreshes its nodes; a terminal makes
    // every engine re-evaluate its wave subdevice (the refresh mutex held
    // here is taken again there by this thread).
    return OnUac1ControlChange(this, ulUnitId);
}

STDMETHODIMP C4112Device::Start()
{
    PAGED_CODE();
    if (!m_bJackPolling)
        return STATUS_SUCCESS;
    CKernelMutexScope lock(&m_PowerMutex);
    if (m_PollThread.IsRunning())
        return STATUS_SUCCESS;
    IUsbDeviceIo *pIo = QueryUsbDeviceIo();
    if (!pIo)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = m_PollThread.Start(pIo, &m_JackTargets);
    if (!NT_SUCCESS(status))
    {
        // Nothing runs: nothing for Stop to wait for.
        pIo->Release();
        return status;
    }
    m_pPollIo = pIo;
    return STATUS_SUCCESS;
}

STDMETHODIMP C4112Device::Stop()
{
    PAGED_CODE();
    CKernelMutexScope lock(&m_PowerMutex);
    StopPolling();
    return STATUS_SUCCESS;
}

void C4112Device::StopPolling()
{
    PAGED_CODE();
    m_PollThread.Stop();
    if (m_pPollIo)
    {
        m_pPollIo->Release();
        m_pPollIo = NULL;
    }
}

void C4112Device::SetJackMuteState(ULONG ulState)
{
    PAGED_CODE();
    // Only the jack device's unit 11 is the jack-mute unit.
    if (m_usVendorId != JACK_DEVICE_VENDOR || m_usProductId != JACK_DEVICE_PRODUCT)
        return;
    IUacUnit *pUnit = NULL;
    if (!NT_SUCCESS(FindFamilyUnit(JACK_MUTE_UNIT, &pUnit)) || !pUnit || pUnit->GetNodeType() != UAC1_FEATURE_UNIT)
        return;
    static_cast<C4112JackMuteFeatureUnit *>(CUacEntity::FromUnit(pUnit))->SetJackState((UCHAR)ulState);
}
