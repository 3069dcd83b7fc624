// Device-side control changes: a unit of the audio-control graph reports that
// the device changed one of its controls (through the status threads). The
// unit refreshes the affected control nodes and each refreshed node is
// announced on the family's AudioHal callback object; a change on a terminal
// makes every stream engine re-evaluate its wave subdevice instead.
#pragma once

#include "core/DeviceFamily.h"

// The node id a handler leaves when it names no node.
#define CONTROL_CHANGE_NO_NODE 0xFFFFFFFF

// A UAC1 unit changed: every control node of the unit is read again from the
// device and announced, in the unit's node order; a terminal re-evaluates
// the engines. STATUS_UNSUCCESSFUL for an id no unit has; the unit's own
// failure otherwise. Passive level, on the status thread.
NTSTATUS OnUac1ControlChange(CUac1Device *pFamily, ULONG ulUnitId);

// A UAC2 entity changed one control (selector, channel): the node the unit
// names is read again and announced; a terminal's connector re-evaluates the
// engines; a terminal's other controls end in the terminal itself.
NTSTATUS OnUac2ControlChange(CUac1Device *pFamily, ULONG ulUnitId, ULONG ulControlSelector, ULONG ulChannel);
