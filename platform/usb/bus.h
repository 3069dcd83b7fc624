// The virtual USB bus: a port that a virtual device is plugged into, the bus
// driver's PDO for it, and the host controller that moves its transfers on
// the virtual clock. Used by the testbed, the host and the tests; never by the
// driver, which sees only the PDO and the IRPs it answers.
//
// Use (the host's PnP manager):
//   auto port = standin::usb::Port::Plug(device);    // device: a Device, e.g. testbed::MakeDevice(...)
//   PDEVICE_OBJECT pdo = port->Pdo();                // AddDevice attaches the driver's FDO above it
//   ...start, run...
//   port->Unplug();                                  // surprise removal: then IRP_MN_SURPRISE_REMOVAL
//                                                    // and IRP_MN_REMOVE_DEVICE down the stack
//   port.reset();                                    // once the stack above the PDO is gone
// An orderly removal sends IRP_MN_REMOVE_DEVICE without the Unplug.
//
// Threads and levels: the Port's public calls are made at PASSIVE_LEVEL by a
// registered thread. Every transfer that is accepted completes later, from a
// DPC (DISPATCH_LEVEL) of the host controller, and refusals complete inside
// the submit call; with PortOptions::inCallPerMille an accepted transfer that
// fails before any of it moves may complete inside the call as well, as a
// real host controller's may (the call still answers STATUS_PENDING). A
// cancelled or aborted isochronous URB keeps the outcome of the packets that
// moved before the cancel; the others carry USBD_STATUS_CANCELED. An
// isochronous packet moves between the device and the transfer buffer in its
// own (micro)frame, from that DPC, so a buffer is read or written while its
// URB is pending, as a host controller's DMA does. The Device's methods are
// called by the bus without its lock held, at the level of the caller (the
// submitter, the host controller's DPC or the power path).
//
// Power: the port suspends when its PDO is set to D1, D2 or D3 and resumes at
// D0. While it is suspended new transfers fail with STATUS_DEVICE_POWERED_OFF
// (URB status USBD_STATUS_DEV_NOT_RESPONDING), isochronous ones that were
// pending complete so, and interrupt IN transfers wait. A wait-wake IRP pending
// at the suspend arms the device's remote wake (when its configuration says it
// can wake the host); the device's wake signal then completes it, and the
// port stays suspended until the driver asks for D0.
#pragma once

#include "platform/standin.h"
#include "platform/usb.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace standin::usb
{

enum class Speed
{
    Full, // 1 ms frames
    High, // 125 us microframes
};

struct Setup
{
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// A device's answer to a control transfer.
struct ControlReply
{
    enum class Kind
    {
        Data,       // success; IN data in `data` (the bus clips it to wLength)
        Stall,      // the request is refused with a STALL handshake
        NoAnswer,   // the device never answers; the transfer stays pending until cancelled
        Disconnect, // the device drops off the bus during the transfer
        Error,      // a transfer error with `status`
    };
    Kind kind = Kind::Data;
    std::vector<uint8_t> data;
    uint32_t extraFrames = 0; // frames beyond the bus's usual latency
    USBD_STATUS status = USBD_STATUS_DEV_NOT_RESPONDING;

    static ControlReply Ok(std::vector<uint8_t> bytes = {})
    {
        ControlReply r;
        r.data = std::move(bytes);
        return r;
    }
    static ControlReply Stalled()
    {
        ControlReply r;
        r.kind = Kind::Stall;
        return r;
    }
};

// The outcome of one isochronous packet.
struct IsoResult
{
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    uint32_t length = 0; // IN: bytes the device sent (may exceed the room: the bus clips and flags it)
};

class Port;

// What the bus needs of a device. The testbed implements it.
class Device
{
  public:
    virtual ~Device() = default;
    virtual Speed GetSpeed() const = 0;
    virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
    virtual std::vector<uint8_t> ConfigurationDescriptor() const = 0;
    // A control transfer on the default pipe. SET_CONFIGURATION and
    // SET_INTERFACE arrive through the two calls below instead.
    virtual ControlReply Control(const Setup &setup, const uint8_t *outData) = 0;
    // USBD_STATUS_SUCCESS, or the status the selection fails with.
    virtual USBD_STATUS SetConfiguration(uint8_t value) = 0;
    virtual USBD_STATUS SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting) = 0;
    // How a selection (SET_CONFIGURATION or SET_INTERFACE, given as its setup)
    // is answered, asked before it is made: Data goes ahead `extraFrames`
    // frames later than usual; NoAnswer leaves the request pending until it is
    // cancelled, and Disconnect drops the device off the bus during it, neither
    // making the selection. Refusals come from the two calls above. By default
    // every selection goes ahead at once.
    virtual ControlReply SelectionTiming(const Setup &)
    {
        return ControlReply::Ok();
    }
    // One isochronous packet in the (micro)frame that begins at `time`.
    virtual IsoResult IsoOut(uint8_t endpoint, ULONGLONG time, const uint8_t *data, uint32_t length) = 0;
    virtual IsoResult IsoIn(uint8_t endpoint, ULONGLONG time, uint8_t *buffer, uint32_t room) = 0;
    // Interrupt or bulk IN: bytes the endpoint has ready, taken; nothing when
    // it has none (the device calls Port::DataReady when some arrive).
    virtual std::optional<std::vector<uint8_t>> TakeInData(uint8_t endpoint) = 0;
    // Interrupt or bulk OUT.
    virtual USBD_STATUS BulkOut(uint8_t endpoint, const uint8_t *data, uint32_t length) = 0;
    // A halted endpoint was reset by the host.
    virtual void ClearHalt(uint8_t endpoint) {}
    // The port suspended for `state` (D1 to D3; `remoteWake`: the host armed
    // the device's remote wake), or resumed at D0.
    virtual void Suspend(DEVICE_POWER_STATE state, bool remoteWake) {}
    virtual void Resume() {}
    // Plugged in (port set) or removed from its port (nullptr).
    virtual void Attach(Port *port) {}
};

// Where the start frame of an isochronous transfer lies in the past.
enum class LatePolicy
{
    // Packets whose (micro)frame has begun are not sent: status
    // USBD_STATUS_ISO_NOT_ACCESSED_LATE, length 0. The URB succeeds unless
    // every packet failed (then USBD_STATUS_ISOCH_REQUEST_FAILED and IRP
    // status STATUS_UNSUCCESSFUL).
    PerPacket,
    // The whole URB is refused at submission with USBD_STATUS_BAD_START_FRAME.
    RejectUrb,
};

// When an isochronous packet moves between the device and the transfer buffer.
enum class PacketTiming
{
    // In its own (micro)frame: a buffer is read or written exactly as the
    // wire goes, so a driver that touches it while the URB is pending sees
    // (or makes) the difference at the packet it happens in.
    Microframe,
    // At high speed, the packets of a frame move together at the start of
    // the next frame (or at the URB's completion, when that comes first):
    // one run of the schedule per millisecond instead of eight, for long
    // streams whose buffers are touched only at completion. At full speed
    // the same as Microframe.
    Frame,
};

// PortOptions::inCallPerMille's default: UAC_BUS_IN_CALL from the
// environment (thousandths), 0 when unset.
uint32_t InCallPerMilleFromEnvironment();

struct PortOptions
{
    uint32_t controlLatencyFrames = 1; // a control transfer completes this many frames after submission
    uint32_t asapLatencyFrames = 2;    // an idle pipe's ASAP transfer starts this many frames ahead
    ULONGLONG completionLatency = 0;   // 100 ns units after the last packet's (micro)frame
    // Up to this much more (100 ns units, uniform, seeded): isochronous
    // completions still come in order on each pipe.
    ULONGLONG completionJitter = 0;
    uint32_t jitterSeed = 1;
    ULONG initialFrame = 0;            // the frame number at plug-in
    LatePolicy latePolicy = LatePolicy::PerPacket;
    // Transfers whose start frame lies further ahead are refused (bad start frame).
    uint32_t maxFramesAhead = USBD_ISO_START_FRAME_RANGE;
    // Device removal completes pending transfers with this status.
    NTSTATUS removalStatus = STATUS_DEVICE_NOT_CONNECTED;
    std::optional<bool> reportHighSpeed; // the bus interface's answer; the device's speed by default
    bool queryBusTimeFails = false;      // QueryBusTime answers STATUS_UNSUCCESSFUL
    bool idleNotSupported = false;       // idle notifications complete with STATUS_NOT_SUPPORTED
    // When not 0 the bus calls a pending idle request's callback itself, this
    // long (100 ns units) after the request arrived, as a hub does once the
    // device stays idle; 0: only Port::CallIdleCallback calls it.
    ULONGLONG idleCallbackDelay = 0;
    // An idle request is held pending while its callback runs (a cancel or a
    // removal completes it when the callback returns); with this on, a cancel
    // completes it at once, before the callback's D2 may have landed.
    bool idleCancelDuringCallback = false;
    PacketTiming packetTiming = PacketTiming::Microframe;
    // The chance (thousandths, drawn per transfer) that an accepted transfer
    // which fails before any of its packets moves completes inside the call
    // that submits it instead of from the schedule: an isochronous URB whose
    // every packet is late (each USBD_STATUS_ISO_NOT_ACCESSED_LATE, the URB
    // USBD_STATUS_ISOCH_REQUEST_FAILED), and an injected isochronous failure
    // that is no refusal (IsoUrbFault without atSubmit). The draws follow
    // inCallSeed, or when it is 0 the seed of the schedule the port was
    // plugged under, so that each seed of a seeded run draws its own.
    uint32_t inCallPerMille = InCallPerMilleFromEnvironment();
    uint64_t inCallSeed = 0;
    // An OUT transfer buffer that changes between the submission and the
    // completion of its transfer (the bus checks a checksum at both) is a
    // verifier fault; off, such a change goes unseen.
    bool checkOutBuffers = true;
    std::u16string instanceId = u"5&1f0a2c3d&0&1";
};

// One entry of the bus's transfer log.
struct TransferRecord
{
    ULONGLONG submitted = 0;           // virtual time
    ULONGLONG completed = 0;           // 0 while pending
    ULONG ioctl = 0;                   // the internal device-control code
    USHORT function = 0;               // URB function for IOCTL_INTERNAL_USB_SUBMIT_URB
    uint8_t endpoint = 0;              // 0 for the default pipe
    Setup setup;                       // control transfers
    ULONG length = 0;                  // bytes asked for (or sent)
    ULONG startFrame = 0;              // isochronous: the first packet's frame
    ULONG packets = 0;                 // isochronous
    NTSTATUS status = STATUS_PENDING;  // IRP status
    USBD_STATUS urbStatus = USBD_STATUS_PENDING;
    // Refused because the port was suspended: nothing reached the device.
    bool refusedSuspended = false;
    // Isochronous: the bus has given the transfer its frames (until then
    // startFrame is the frame asked for, 0 for an ASAP transfer, and
    // latePackets says nothing).
    bool scheduled = false;
    // Isochronous, with the late policy PerPacket: the packets the bus
    // refused as late (their (micro)frame had begun at the submission), which
    // are always the transfer's first ones, and their bytes (OUT: the data
    // that never reached the device; IN: the room the device never filled).
    ULONG latePackets = 0;
    ULONG lateBytes = 0;
    // Isochronous, once completed: the bytes that moved between the device
    // and the transfer buffer (the packets served without an error).
    ULONG movedBytes = 0;
};

// A failure of one isochronous URB on an endpoint (see Port::FailIsoUrb).
struct IsoUrbFault
{
    uint32_t nth = 1; // the n-th isochronous URB on the endpoint from now on (1 = the next)
    USBD_STATUS urbStatus = USBD_STATUS_ISOCH_REQUEST_FAILED;
    NTSTATUS irpStatus = STATUS_SUCCESS; // the IRP's status; STATUS_SUCCESS: the one urbStatus maps to
    bool atSubmit = false;               // refused inside the submit call instead of completing in its time
    // The URB is taken as submitted once every one of its (micro)frames had
    // begun, as from a submitter held up after it chose its start frame: it
    // is accepted, none of it reaches the device, each packet fails with
    // USBD_STATUS_ISO_NOT_ACCESSED_LATE and it comes back at once, within a
    // (micro)frame (urbStatus, irpStatus and atSubmit are not used).
    bool late = false;
};

// A port of the virtual hub with a device plugged in.
class Port
{
  public:
    // Creates the PDO for the device (with its device-node record: ids
    // "USB\VID_xxxx&PID_yyyy" and the hardware and compatible ids) and
    // connects the device.
    static std::unique_ptr<Port> Plug(std::shared_ptr<Device> device, const PortOptions &options = {});
    // Disconnects the device if it still is, completes whatever is still
    // pending with the removal status and deletes the PDO. The host must have
    // removed the device stack above the PDO first.
    ~Port();

    PDEVICE_OBJECT Pdo() const;
    Device &GetDevice() const;

    // Surprise removal: the device leaves the bus now (or at a virtual time).
    // Pending transfers complete with the removal status; new ones fail.
    void Unplug();
    void UnplugAt(ULONGLONG time);
    bool Connected() const;

    // An isochronous URB on the endpoint fails: refused in the submit call,
    // completed when its last packet is due with every packet carrying the
    // URB status and no packet reaching the device, or late as a whole (see
    // IsoUrbFault::late). One fault per endpoint.
    void FailIsoUrb(uint8_t endpoint, const IsoUrbFault &fault);

    // The device has interrupt or bulk IN data ready on an endpoint.
    void DataReady(uint8_t endpoint);
    // The pending (or else the next) interrupt or bulk IN transfer on the
    // endpoint fails with `status` at the endpoint's next service
    // opportunity, carrying no data; later transfers are served as usual.
    void FailInTransfer(uint8_t endpoint, USBD_STATUS status = USBD_STATUS_STALL_PID);

    // The 32-bit (1 ms) frame counter, and the virtual time at which frame
    // `frame` (taken relative to the current one) begins.
    ULONG CurrentFrame() const;
    ULONGLONG FrameTime(ULONG frame) const;

    // Port-status answers for the next IOCTL_INTERNAL_USB_GET_PORT_STATUS
    // requests, in order; afterwards the port answers from its state.
    struct PortStatusAnswer
    {
        NTSTATUS status;
        ULONG portStatus;
    };
    void ScriptPortStatus(std::vector<PortStatusAnswer> answers);
    int ResetCount() const;
    int CycleCount() const;

    // Selective suspend: whether an idle request is pending; calls its
    // callback on a worker thread at PASSIVE_LEVEL. The request does not
    // complete (a cancel or a removal included) while its callback runs.
    bool IdlePending() const;
    void CallIdleCallback();
    // How many times the bus called an idle callback (either way).
    int IdleCallbackCount() const;

    // Power (see the top of this file): the device power state the PDO was
    // last set to, and whether the port is suspended.
    DEVICE_POWER_STATE PowerState() const;
    bool Suspended() const;
    // Whether a wait-wake IRP is pending on the PDO.
    bool WaitWakePending() const;
    // The device signals resume: true when its remote wake was armed and the
    // pending wait-wake IRP completed with success.
    bool RemoteWake();

    // References the driver holds on the bus interface.
    LONG InterfaceReferences() const;
    // Transfers not yet completed.
    size_t PendingCount() const;
    // The handle of the valid pipe of an endpoint address (the setting that
    // last opened it), or NULL.
    USBD_PIPE_HANDLE PipeHandle(uint8_t endpoint) const;
    // Every request the PDO received, in order of submission.
    std::vector<TransferRecord> Log() const;
    void ClearLog();
    // Isochronous transfers are logged only when this is on (a minute of
    // streaming makes tens of thousands of them).
    void LogIsochronous(bool on);

    struct Impl;

  private:
    explicit Port(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace standin::usb
