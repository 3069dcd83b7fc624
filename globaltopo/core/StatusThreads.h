// The AudioControl interface's status pipe: the messages a device sends on
// it when one of its controls changed, and the entry routines of the threads
// that keep a transfer pending on it.
#pragma once

#include "core/DeviceFamily.h"

#define STATUS_THREAD_URB_POOL_TAG ' BRU' // "URB "
#define UAC1_STATUS_PRIORITY 24
#define UAC2_STATUS_PRIORITY 16
#define UAC2_BULK_READ_BYTES 512

// UAC1: two bytes. Bits 0-3 of bStatusType name the originator's kind (0:
// the AudioControl interface); bOriginator is the unit or terminal id.
struct Uac1StatusWord
{
    UCHAR bStatusType;
    UCHAR bOriginator;
};
C_ASSERT(sizeof(Uac1StatusWord) == 2);

// UAC2: six bytes. bInfo bit 0 vendor-specific, bit 1 an endpoint rather than
// an interface; bAttribute 1 is CUR; wValue: control selector (high byte) and
// channel (low byte); wIndex: entity id (high byte) and interface (low byte).
struct Uac2InterruptMessage
{
    UCHAR bInfo;
    UCHAR bAttribute;
    USHORT wValue;
    USHORT wIndex;
};
C_ASSERT(sizeof(Uac2InterruptMessage) == 6);

#define UAC1_STATUS_TYPE_MASK 0x0F
#define UAC1_STATUS_AUDIOCONTROL 0
#define UAC2_INFO_SOURCE_MASK 0x03
#define UAC2_ATTRIBUTE_CUR 1

// Thread start routines; the context is the family.
VOID Uac1StatusThreadEntry(PVOID pContext);
VOID Uac2StatusThreadEntry(PVOID pContext);
