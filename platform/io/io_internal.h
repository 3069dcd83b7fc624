// Internal records of the I/O part of the stand-in.
#pragma once

#include "../kernel/internal.h"

namespace standin::detail
{
// What the stand-in keeps of each device object (DEVICE_OBJECT::StandIn).
struct DeviceRec
{
    PDEVICE_OBJECT device = nullptr;
    bool deleted = false;
    std::u16string name;
    bool hasNode = false;
    DeviceNode node;
    // The power manager's record of the device's power (PoSetPowerState).
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
};

DeviceRec *Rec(PDEVICE_OBJECT device);
// Marks an IRP as the I/O manager's: its final completion fills the caller's
// status block, copies buffered output back and frees it.
void SetIoManagerOwned(PIRP irp, ULONG userOutputLength);
void SetRequestor32(PIRP irp, bool is32);
// The user process a file was opened in (process.cpp); null for none.
Process *ProcessOfFile(PFILE_OBJECT file);
void SetFileProcess(PFILE_OBJECT file, Process *process);
} // namespace standin::detail
