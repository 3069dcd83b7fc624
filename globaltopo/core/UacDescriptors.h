// Class-specific descriptors of USB audio devices, as they enter the driver:
// one walker over a block of descriptors, and one table of the lengths each
// class-specific descriptor must have before any parser reads a field of it.
// Every parser of the AudioControl and AudioStreaming interfaces walks with
// the walker and checks each class-specific descriptor against the table, so
// that no parser repeats a length check and none reads past a descriptor.
#pragma once

#include "platform/kernel.h"

#define USB_CS_INTERFACE 0x24
#define USB_CS_ENDPOINT 0x25

// Class versions, as the table and the AudioControl header name them.
#define UAC_VERSION_1 1
#define UAC_VERSION_2 2
// bInterfaceProtocol of the audio interfaces of each version.
#define UAC1_INTERFACE_PROTOCOL 0x00
#define UAC2_INTERFACE_PROTOCOL 0x20

// AudioStreaming interface and endpoint descriptor subtypes.
#define UAC_AS_GENERAL 0x01
#define UAC_FORMAT_TYPE 0x02
#define UAC_EP_GENERAL 0x01
#define UAC_FORMAT_TYPE_I 0x01
#define UAC_FORMAT_TYPE_II 0x02
#define UAC_FORMAT_TYPE_III 0x03

// Where a class-specific descriptor stands; with the class version and the
// subtype it chooses the row of the table.
enum UacDescriptorKind : UCHAR
{
    UacControlInterface = 1,   // CS_INTERFACE of the AudioControl interface
    UacStreamingInterface = 2, // CS_INTERFACE of an AudioStreaming interface
    UacStreamingEndpoint = 3,  // CS_ENDPOINT of an AudioStreaming endpoint
};

// Walks a block of descriptors one at a time. A descriptor is handed out
// only when it holds its length and type (bLength of at least 2) and lies
// wholly inside the block; the walk ends at the end of the block or at the
// first descriptor that does not, and Status tells the two apart.
//
// Not thread-safe; lives on its user's stack. Any IRQL (reads only the block).
class CUacDescriptorWalker
{
  public:
    CUacDescriptorWalker(const UCHAR *pBlock, ULONG ulLength)
        : m_pNext(pBlock), m_ulRemaining(pBlock ? ulLength : 0), m_Status(STATUS_SUCCESS)
    {
    }
    // The next descriptor, or NULL when the walk is over.
    const UCHAR *Next();
    // STATUS_SUCCESS while the walk went well or ended at the end of the
    // block; STATUS_UNSUCCESSFUL once it met a descriptor of bLength 0 or 1
    // or one that runs past the end.
    NTSTATUS Status() const
    {
        return m_Status;
    }
    // The bytes from the next descriptor to the end of the block.
    ULONG Remaining() const
    {
        return m_ulRemaining;
    }

  private:
    const UCHAR *m_pNext;
    ULONG m_ulRemaining;
    NTSTATUS m_Status;
};

// Checks a class-specific descriptor that the walker handed out against the
// table of its class version and kind:
//   STATUS_SUCCESS       its type is the kind's (0x24, or 0x25 for endpoints)
//                        and bLength covers every field its row names;
//   STATUS_NOT_SUPPORTED the table has no row for it (a subtype, or a format
//                        type, that no parser of this driver reads);
//   STATUS_UNSUCCESSFUL  another type, bLength below 3 (no subtype), or
//                        shorter than its row.
// A row names fixed fields and, for descriptors that carry a count of
// entries (source ids, sampling frequencies), the entries the count
// announces.
NTSTATUS UacValidateDescriptor(ULONG ulVersion, UacDescriptorKind kind, const UCHAR *pDescriptor);
