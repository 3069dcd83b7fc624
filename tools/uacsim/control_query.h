// What `uacsim control` knows of a topology filter: its control nodes read
// through KS property requests of the host's audio stack, as a mixer
// application reads them, and the SETs that change them.
#pragma once

#include "testbed/host/audio_stack.h"

#include <string>
#include <vector>

namespace uacsim
{
enum class ControlKind
{
    None,   // no value (sum, device-specific placeholder)
    Level,  // 16.16 dB per channel
    Switch, // on/off per channel
    Source, // selector input, 1-based
    Output, // output type (an endpoint kind)
    State,  // a vendor node's state byte
};

struct ControlNode
{
    ULONG node = 0;
    GUID type{};
    GUID name{};
    std::string typeName; // the KS node type in words ("volume", "mute", ...)
    std::string function; // what the node is ("volume", "bass", "gain_pad", ...)
    std::string setting;  // the SETTING that changes it, "" when none
    ControlKind kind = ControlKind::None;
    // The property that reads and sets the value.
    GUID set{};
    ULONG id = 0;
    bool perChannel = false;
    ULONG channels = 0;
    bool hasRange = false;
    LONG minimum = 0, maximum = 0, step = 0;
    std::vector<LONG> values;         // one per channel (one for single-valued controls)
    std::vector<ULONG> choices;       // output types of an output-select node
    // A headphone-virtualisation node's room (0-2) and angle variant (0/1).
    bool hasEffectValues = false;
    LONG room = 0, angle = 0;
    NTSTATUS status = STATUS_SUCCESS; // of the reads
};

// Every node of the filter, in node order.
std::vector<ControlNode> ReadControls(PFILE_OBJECT filter);
// Re-reads one node's values.
NTSTATUS ReadValues(PFILE_OBJECT filter, ControlNode *node);
// Sets a value on one channel, or on every channel when `channel` is -1.
NTSTATUS WriteControl(PFILE_OBJECT filter, const ControlNode &node, LONG channel, LONG value);

// The settings a node has besides `setting`: "room" and "angle" of a
// headphone-virtualisation node.
bool IsEffectValueSetting(const ControlNode &node, const std::string &setting);
// Sets the room or the angle variant of a headphone-virtualisation node.
NTSTATUS WriteEffectValue(PFILE_OBJECT filter, ControlNode *node, const std::string &setting, LONG value);

// Parses a VALUE for the node's kind, blanks around it aside: dB with or
// without the unit ("-6.5", "-6.5 dB"), on or off for a switch or an
// effect's state (also 1/0, true/false), a whole number (0x for hex) within
// the selector's inputs or a vendor state byte (0 to 255), one of the
// node's output types by name or number ("HP", "2"). False with what to
// give instead ("give on or off (1 or 0)") when it cannot be taken.
bool ParseValue(const ControlNode &node, const std::string &text, LONG *value, std::string *why);
bool ParseValue(const ControlNode &node, const std::string &text, LONG *value);
// The same for a headphone-virtualisation node's room (0 to 2) and angle
// variant (0 or 1).
bool ParseEffectValue(const std::string &setting, const std::string &text, LONG *value, std::string *why);
// A value as text ("-6.50 dB", "on", "HP (2)").
std::string FormatValue(const ControlNode &node, LONG value);
// The dB of a 16.16 level, and back (rounded to the nearest 1/65536 dB).
double LevelToDb(LONG level);
LONG DbToLevel(double dB);
} // namespace uacsim
