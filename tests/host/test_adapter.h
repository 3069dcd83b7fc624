// A small adapter driver for the port class tests: a topology filter (two
// bridge pins, a volume node with a control-change event, a mute node, a jack
// property on the filter), a render wave filter and a capture wave filter
// whose streams run at 48 kHz stereo 16-bit on the virtual clock (at most
// five subdevices), plus the bus side: a plain
// PDO whose driver answers PnP and power requests.
#pragma once

#include "platform/portcls.h"
#include "support/test_bus.h"
#include "support/verifier_check.h"

#include <string>

namespace testadapter
{
constexpr ULONG kRate = 48000;
constexpr ULONG kBlockAlign = 4;
constexpr ULONG kBytesPerSecond = kRate * kBlockAlign;
constexpr ULONG kVolumeBasicSupportSize = 40 + 16 + 2 * 16; // description, header, one step per channel

// What the test miniports saw.
struct Counters
{
    int volumeCalls, muteCalls, jackCalls, privateCalls;
    int eventAdds, eventRemoves, eventSupports;
    int powerChanges, powerNotifies;
    DEVICE_POWER_STATE lastPowerChange, lastNotify;
    KIRQL highestPowerIrql;   // the highest IRQL a power call came at
    int notifiesBeforeChange; // miniport notifications seen when the adapter heard of the last change
    ULONG lastVerb, lastNode, lastInstanceSize, lastValueSize;
    int streamsCreated, streamsDestroyed, stateSkips, notifies;
    int topologiesDestroyed, wavesDestroyed;
    KSSTATE streamState;
    LONG volume[2];
    BOOL mute[2];
};
Counters &Seen();
void Reset();

// The topology miniport's IPortEvents (for raising control changes), or NULL.
PPORTEVENTS TopologyEvents();
// While set, the stream's position stops (a stalled device); a jump moves it
// on by the bytes given at once, from the virtual time given on.
void FreezePosition(bool frozen);
void JumpPosition(ULONG bytes, ULONGLONG atTime);
// When set, the adapter refuses power-state queries.
void RefuseQueryPower(bool refuse);
// The virtual milliseconds the adapter takes to power down (0 by default).
void SetPowerDownTime(ULONG ms);

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
// The test miniports, each with one reference on its own IUnknown.
NTSTATUS NewTopologyMiniport(PUNKNOWN *unknown);
NTSTATUS NewWaveMiniport(PUNKNOWN *unknown);
// A topology miniport whose graph is malformed in several ways.
NTSTATUS NewBrokenTopologyMiniport(PUNKNOWN *unknown);

extern const GUID KSPROPSETID_TestPrivate;

// A KSDATAFORMAT_WAVEFORMATEX (82 bytes) for the render pin.
std::vector<uint8_t> PcmFormat(WORD channels, DWORD rate, WORD bits);

// The bus side: a PDO with a device node whose driver completes PnP and power
// requests as a bus driver does.
struct Bus : uactest::TestBus
{
    Bus();
};
} // namespace testadapter
