// The descriptor walker and the table of the lengths of the class-specific
// descriptors of USB audio devices.
#include "core/UacDescriptors.h"

namespace
{
// One row of the table: a descriptor of this version, kind and subtype (and,
// for FORMAT_TYPE descriptors, this format type at byte 3) must hold
// FixedBytes, and when CountOffset is not 0 also the entries that the count
// at that byte announces: EntryBytes each, or ZeroCountBytes when the count
// is 0 (a sampling-frequency range instead of a list).
struct UacLengthRule
{
    UCHAR Version;
    UCHAR Kind;
    UCHAR Subtype;
    UCHAR FormatType;
    UCHAR FixedBytes;
    UCHAR CountOffset;
    UCHAR EntryBytes;
    UCHAR ZeroCountBytes;
};

// The fields each parser reads. The AudioControl header is skipped by the
// walk: nothing of it is read beyond its subtype. A feature unit's
// bmaControls entries are counted by bLength itself and read one by one
// inside it.
const UacLengthRule UAC_LENGTH_RULES[] = {
    // USB Audio Class 1.0, AudioControl interface
    {UAC_VERSION_1, UacControlInterface, 0x01, 0, 3, 0, 0, 0}, // header
    {UAC_VERSION_1, UacControlInterface, 0x02, 0, 6, 0, 0, 0}, // input terminal: id, wTerminalType
    {UAC_VERSION_1, UacControlInterface, 0x03, 0, 8, 0, 0, 0}, // output terminal: ... bSourceID
    {UAC_VERSION_1, UacControlInterface, 0x04, 0, 5, 4, 1, 0}, // mixer unit: bNrInPins, baSourceID
    {UAC_VERSION_1, UacControlInterface, 0x05, 0, 5, 4, 1, 0}, // selector unit: bNrInPins, baSourceID
    {UAC_VERSION_1, UacControlInterface, 0x06, 0, 6, 0, 0, 0}, // feature unit: ... bControlSize
    // USB Audio Class 2.0, AudioControl interface
    {UAC_VERSION_2, UacControlInterface, 0x01, 0, 3, 0, 0, 0}, // header
    {UAC_VERSION_2, UacControlInterface, 0x02, 0, 6, 0, 0, 0}, // input terminal: id, wTerminalType
    {UAC_VERSION_2, UacControlInterface, 0x03, 0, 8, 0, 0, 0}, // output terminal: ... bSourceID
    {UAC_VERSION_2, UacControlInterface, 0x04, 0, 5, 4, 1, 0}, // mixer unit: bNrInPins, baSourceID
    {UAC_VERSION_2, UacControlInterface, 0x05, 0, 5, 4, 1, 0}, // selector unit: bNrInPins, baSourceID
    {UAC_VERSION_2, UacControlInterface, 0x06, 0, 5, 0, 0, 0}, // feature unit: id, bSourceID
    {UAC_VERSION_2, UacControlInterface, 0x09, 0, 7, 6, 1, 0}, // extension unit: bNrInPins at 6, baSourceID
    {UAC_VERSION_2, UacControlInterface, 0x0A, 0, 4, 0, 0, 0}, // clock source: bClockID
    // USB Audio Class 1.0, AudioStreaming interface and endpoint
    {UAC_VERSION_1, UacStreamingInterface, UAC_AS_GENERAL, 0, 7, 0, 0, 0},
    {UAC_VERSION_1, UacStreamingInterface, UAC_FORMAT_TYPE, UAC_FORMAT_TYPE_I, 8, 7, 3, 6},
    {UAC_VERSION_1, UacStreamingInterface, UAC_FORMAT_TYPE, UAC_FORMAT_TYPE_II, 9, 8, 3, 6},
    {UAC_VERSION_1, UacStreamingInterface, UAC_FORMAT_TYPE, UAC_FORMAT_TYPE_III, 8, 7, 3, 6},
    {UAC_VERSION_1, UacStreamingEndpoint, UAC_EP_GENERAL, 0, 7, 0, 0, 0},
    // USB Audio Class 2.0, AudioStreaming interface and endpoint
    {UAC_VERSION_2, UacStreamingInterface, UAC_AS_GENERAL, 0, 16, 0, 0, 0},
    {UAC_VERSION_2, UacStreamingInterface, UAC_FORMAT_TYPE, UAC_FORMAT_TYPE_I, 6, 0, 0, 0},
    {UAC_VERSION_2, UacStreamingInterface, UAC_FORMAT_TYPE, UAC_FORMAT_TYPE_II, 8, 0, 0, 0},
    {UAC_VERSION_2, UacStreamingInterface, UAC_FORMAT_TYPE, UAC_FORMAT_TYPE_III, 6, 0, 0, 0},
    {UAC_VERSION_2, UacStreamingEndpoint, UAC_EP_GENERAL, 0, 8, 0, 0, 0},
};
} // namespace

const UCHAR *CUacDescriptorWalker::Next()
{
    if (!NT_SUCCESS(m_Status) || m_ulRemaining == 0)
        return NULL;
    const UCHAR *p = m_pNext;
    // A descriptor must hold its length and type and lie inside the block;
    // a length of 0 would never advance.
    if (m_ulRemaining < 2 || p[0] < 2 || p[0] > m_ulRemaining)
    {
        m_Status = STATUS_UNSUCCESSFUL;
        return NULL;
    }
    m_pNext += p[0];
    m_ulRemaining -= p[0];
    return p;
}

NTSTATUS UacValidateDescriptor(ULONG ulVersion, UacDescriptorKind kind, const UCHAR *pDescriptor)
{
    if (!pDescriptor)
        return STATUS_UNSUCCESSFUL;
    ULONG ulLength = pDescriptor[0];
    UCHAR ucType = kind == UacStreamingEndpoint ? USB_CS_ENDPOINT : USB_CS_INTERFACE;
    if (ulLength < 3 || pDescriptor[1] != ucType)
        return STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < ARRAYSIZE(UAC_LENGTH_RULES); ++i)
    {
        const UacLengthRule &rule = UAC_LENGTH_RULES[i];
        if (rule.Version != ulVersion || rule.Kind != kind || rule.Subtype != pDescriptor[2])
            continue;
        if (rule.FormatType)
        {
            if (ulLength < 4)
                return STATUS_UNSUCCESSFUL; // no format type to choose the row by
            if (pDescriptor[3] != rule.FormatType)
                continue;
        }
        if (ulLength < rule.FixedBytes)
            return STATUS_UNSUCCESSFUL;
        ULONG ulNeeded = rule.FixedBytes;
        if (rule.CountOffset)
        {
            ULONG ulCount = pDescriptor[rule.CountOffset];
            ulNeeded += ulCount ? ulCount * rule.EntryBytes : rule.ZeroCountBytes;
        }
        return ulLength >= ulNeeded ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    return STATUS_NOT_SUPPORTED;
}
