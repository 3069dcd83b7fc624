// Power on the virtual bus: the port suspends at the PDO's D1-D3 and resumes
// at D0, selective suspend through the idle request (the bus may call its
// callback itself), remote wake through wait-wake, the power manager's
// records and its PoStartNextPowerIrp balance, and a device that forgets its
// control values in D3.
#include "support/schedule.h"
#include "usb/harness.h"

using standin::kMs;
using uactest::TookFault;
using usbtest::AsyncUrb;
using usbtest::Stack;
namespace usb = standin::usb;
namespace verifier = standin::verifier;

namespace
{
class UsbPower : public uactest::Test
{
};

struct PowerWait
{
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    PowerWait()
    {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
    }
};

void PowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    auto *w = static_cast<PowerWait *>(context);
    w->status = ioStatus->Status;
    KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
}

// A device power IRP through the power manager, waited for.
NTSTATUS RequestPower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
{
    PowerWait w;
    POWER_STATE p;
    p.DeviceState = state;
    if (PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, p, PowerDone, &w, nullptr) != STATUS_PENDING)
        return STATUS_UNSUCCESSFUL;
    KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
    return w.status;
}

// A wait-wake IRP through the power manager, sent and left pending; `w`
// tells when and how it completes.
PIRP RequestWaitWake(PDEVICE_OBJECT pdo, PowerWait &w)
{
    POWER_STATE p;
    p.SystemState = PowerSystemSleeping3;
    PIRP irp = nullptr;
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_WAIT_WAKE, p, PowerDone, &w, &irp), STATUS_PENDING);
    standin::Settle();
    return irp;
}

bool Completed(PowerWait &w)
{
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
}

std::shared_ptr<testbed::VirtualDevice> DeviceWithWake(const std::string &profile, bool remoteWake)
{
    auto def = *testbed::Profile(profile);
    if (remoteWake)
        def.descriptors.configuration[7] |= 0x20; // bmAttributes: remote wakeup
    return std::make_shared<testbed::VirtualDevice>(std::move(def));
}

DEVICE_CAPABILITIES Capabilities(Stack &stack)
{
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    PIRP irp = IoAllocateIrp(stack.Fdo()->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
    EXPECT_EQ(standin::SendIrpSync(stack.Fdo(), irp), STATUS_SUCCESS);
    return caps;
}

// An idle request as a function driver sends it, with its IRP and event.
struct IdleRequest
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;
    USB_IDLE_CALLBACK_INFO info{};
    NTSTATUS Send(Stack &stack, USB_IDLE_CALLBACK callback, PVOID context)
    {
        info.IdleCallback = callback;
        info.IdleContext = context;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, stack.Fdo(), nullptr, 0,
                                            nullptr, 0, TRUE, &event, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &info;
        return IoCallDriver(stack.Fdo(), irp);
    }
    NTSTATUS Cancel()
    {
        IoCancelIrp(irp);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return iosb.Status;
    }
};

// A GET_DESCRIPTOR for the device descriptor, sent and waited for.
NTSTATUS ReadDeviceDescriptor(Stack &stack, USBD_STATUS *urbStatus, NTSTATUS *returned)
{
    URB urb{};
    std::vector<uint8_t> buffer(18);
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 buffer.data(), nullptr, 18, nullptr);
    NTSTATUS s = stack.Submit(&urb, 0, returned);
    *urbStatus = urb.UrbHeader.Status;
    return s;
}
} // namespace

TEST_F(UsbPower, SelectiveSuspendFollowsTheIdleCallbackAndADeviceStateRequest)
{
    usb::PortOptions options;
    options.idleCallbackDelay = 50 * kMs;
    Stack stack(usbtest::Profile("uac1-headset"), options);
    auto cfg = stack.Configure();
    auto rec = stack.SelectAlt(cfg.handle, 1, 1, 1);
    USBD_PIPE_HANDLE out = usbtest::Info(rec)->Pipes[0].PipeHandle;

    // A stream that is still running when the port suspends: 200 packets of
    // 44 frames from two frames on.
    AsyncUrb iso;
    std::vector<uint8_t> data;
    usbtest::BuildIso(iso, out, 200, 44 * 4, false, data, 0, true);
    ASSERT_EQ(stack.SubmitAsync(iso), STATUS_PENDING);

    // The driver's idle request; its callback asks for D2, as a function
    // driver does.
    struct Idle
    {
        Stack *stack;
        ULONGLONG calledAt = 0;
        KIRQL irql = 0xFF;
        NTSTATUS d2 = STATUS_PENDING;
    } idle{&stack};
    IdleRequest request;
    ULONGLONG sent = standin::Now();
    ASSERT_EQ(request.Send(
                  stack,
                  [](PVOID c) {
                      auto *i = static_cast<Idle *>(c);
                      i->calledAt = standin::Now();
                      i->irql = KeGetCurrentIrql();
                      i->d2 = RequestPower(i->stack->Port().Pdo(), PowerDeviceD2);
                  },
                  &idle),
              STATUS_PENDING);
    stack.Wait(iso);
    standin::SleepMs(5);

    // The bus called the callback itself, once, at PASSIVE_LEVEL, 50 ms on.
    EXPECT_EQ(idle.calledAt, sent + 50 * kMs);
    EXPECT_EQ(idle.irql, PASSIVE_LEVEL);
    EXPECT_EQ(idle.d2, STATUS_SUCCESS);
    EXPECT_EQ(stack.Port().IdleCallbackCount(), 1);
    EXPECT_TRUE(stack.Port().IdlePending());

    // Port and device are suspended; the bus driver told the power manager.
    EXPECT_TRUE(stack.Port().Suspended());
    EXPECT_EQ(stack.Port().PowerState(), PowerDeviceD2);
    EXPECT_TRUE(stack.Device().Suspended());
    EXPECT_EQ(stack.Device().PowerState(), PowerDeviceD2);
    EXPECT_EQ(standin::RecordedDevicePower(stack.Port().Pdo()), PowerDeviceD2);

    // The stream stopped at the suspend: the packets before it reached the
    // device, the URB failed as a suspended port fails it.
    EXPECT_EQ(iso.c.status, STATUS_DEVICE_POWERED_OFF);
    EXPECT_EQ(iso.c.urbStatus, USBD_STATUS_DEV_NOT_RESPONDING);
    auto &u = iso.Urb()->UrbIsochronousTransfer;
    EXPECT_EQ(u.ErrorCount, 200u);
    EXPECT_EQ(u.IsoPacket[199].Status, USBD_STATUS_DEV_NOT_RESPONDING);
    uint64_t played = stack.Device().Stats(0x01).receivedFrames;
    EXPECT_GT(played, 44u * 40);
    EXPECT_LT(played, 44u * 60);

    // While suspended, requests that need the device fail at once; the
    // host's own requests work.
    size_t logged = stack.Device().Log().size();
    size_t busLogged = stack.Port().Log().size();
    USBD_STATUS us;
    NTSTATUS returned;
    EXPECT_EQ(ReadDeviceDescriptor(stack, &us, &returned), STATUS_DEVICE_POWERED_OFF);
    EXPECT_EQ(returned, STATUS_DEVICE_POWERED_OFF);
    EXPECT_EQ(us, USBD_STATUS_DEV_NOT_RESPONDING);
    std::vector<uint8_t> volume(2);
    EXPECT_EQ(stack.Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0201, 0x0200, volume),
              STATUS_DEVICE_POWERED_OFF);
    EXPECT_EQ(stack.Submit(iso.Urb()), STATUS_DEVICE_POWERED_OFF);
    NTSTATUS select;
    stack.SelectAlt(cfg.handle, 1, 0, 0, &select);
    EXPECT_EQ(select, STATUS_DEVICE_POWERED_OFF);
    URB frame{};
    frame.UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    frame.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    EXPECT_EQ(stack.Submit(&frame), STATUS_SUCCESS);
    EXPECT_EQ(frame.UrbGetCurrentFrameNumber.FrameNumber, stack.Port().CurrentFrame());
    URB abort{};
    abort.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort.UrbPipeRequest.PipeHandle = out;
    EXPECT_EQ(stack.Submit(&abort), STATUS_SUCCESS);
    EXPECT_EQ(stack.Device().Log().size(), logged); // nothing reached the device
    // The bus log marks the requests the suspended port refused, and only those.
    auto bus = stack.Port().Log();
    ASSERT_EQ(bus.size(), busLogged + 5); // isochronous transfers are not logged here
    for (size_t i = busLogged; i < bus.size(); ++i)
    {
        bool hostsOwn =
            bus[i].function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER || bus[i].function == URB_FUNCTION_ABORT_PIPE;
        EXPECT_EQ(bus[i].refusedSuspended, !hostsOwn) << i;
        EXPECT_EQ(bus[i].status, hostsOwn ? STATUS_SUCCESS : STATUS_DEVICE_POWERED_OFF) << i;
    }

    // The bus calls an idle callback once per request.
    standin::SleepMs(500);
    EXPECT_EQ(stack.Port().IdleCallbackCount(), 1);

    // The driver wakes the device: the idle request is cancelled, D0 resumes
    // the port.
    EXPECT_EQ(request.Cancel(), STATUS_CANCELLED);
    EXPECT_EQ(RequestPower(stack.Port().Pdo(), PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_FALSE(stack.Port().Suspended());
    EXPECT_FALSE(stack.Device().Suspended());
    EXPECT_EQ(standin::RecordedDevicePower(stack.Port().Pdo()), PowerDeviceD0);
    EXPECT_EQ(ReadDeviceDescriptor(stack, &us, &returned), STATUS_SUCCESS);
    stack.Free(iso);
}

TEST_F(UsbPower, TheBusCallsTheIdleCallbackOnlyWhenAskedAndOnlyForAPendingRequest)
{
    struct Case
    {
        const char *name;
        ULONGLONG delay;    // the port option
        ULONGLONG cancelAt; // the driver cancels the request this long after sending it (0: at the end)
        int calls;
    } cases[] = {
        {"no delay set: the hub never calls it", 0, 0, 0},
        {"called after the delay", 100 * kMs, 0, 1},
        {"cancelled before the delay", 100 * kMs, 50 * kMs, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        usb::PortOptions options;
        options.idleCallbackDelay = c.delay;
        Stack stack(usbtest::Profile("uac2-headset"), options);
        int calls = 0;
        IdleRequest request;
        ASSERT_EQ(request.Send(
                      stack, [](PVOID n) { ++*static_cast<int *>(n); }, &calls),
                  STATUS_PENDING);
        if (c.cancelAt)
        {
            standin::Sleep(c.cancelAt);
            EXPECT_EQ(request.Cancel(), STATUS_CANCELLED);
        }
        standin::SleepMs(1000);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(stack.Port().IdleCallbackCount(), c.calls);
        EXPECT_FALSE(stack.Port().Suspended()); // a callback alone suspends nothing
        if (!c.cancelAt)
            EXPECT_EQ(request.Cancel(), STATUS_CANCELLED);
    }
}

TEST_F(UsbPower, WaitWakeCompletesWhenTheDeviceSignalsRemoteWake)
{
    Stack stack(DeviceWithWake("uac1-headset", true));
    DEVICE_CAPABILITIES caps = Capabilities(stack);
    EXPECT_EQ(caps.DeviceWake, PowerDeviceD2);
    EXPECT_EQ(caps.SystemWake, PowerSystemSleeping3);
    EXPECT_EQ(caps.WakeFromD2, 1u);
    auto cfg = stack.Configure();
    USBD_PIPE_HANDLE status = usbtest::Info(cfg.interfaces[0])->Pipes[0].PipeHandle;

    // The status endpoint's read stays pending across the suspend.
    AsyncUrb read;
    read.urbBytes.resize(sizeof(URB));
    std::vector<uint8_t> message(2, 0xEE);
    UsbBuildInterruptOrBulkTransferRequest(read.Urb(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), status,
                                           message.data(), nullptr, 2,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    ASSERT_EQ(stack.SubmitAsync(read), STATUS_PENDING);

    PowerWait wake;
    RequestWaitWake(stack.Port().Pdo(), wake);
    EXPECT_TRUE(stack.Port().WaitWakePending());
    ASSERT_EQ(RequestPower(stack.Port().Pdo(), PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_TRUE(stack.Device().RemoteWakeEnabled()); // armed as the port suspended

    // A jack change while suspended: the device signals wake, the wait-wake
    // IRP completes; the port stays suspended and the message waits.
    standin::SleepMs(20);
    stack.Device().PushStatusUac1(0x80, 3);
    standin::SleepMs(1);
    ASSERT_TRUE(Completed(wake));
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    EXPECT_FALSE(stack.Port().WaitWakePending());
    EXPECT_TRUE(stack.Port().Suspended());
    EXPECT_FALSE(read.c.done);
    EXPECT_FALSE(stack.Device().SignalWake()); // nothing armed any more

    // The driver's answer to the wake: D0; the message goes out.
    ASSERT_EQ(RequestPower(stack.Port().Pdo(), PowerDeviceD0), STATUS_SUCCESS);
    stack.Wait(read);
    EXPECT_EQ(read.c.status, STATUS_SUCCESS);
    EXPECT_EQ(message, (std::vector<uint8_t>{0x80, 3}));
    EXPECT_FALSE(stack.Device().RemoteWakeEnabled());
    stack.Free(read);

    // A wait-wake that arrives after the suspend arms nothing; a second one
    // is busy; cancelling completes it.
    ASSERT_EQ(RequestPower(stack.Port().Pdo(), PowerDeviceD3), STATUS_SUCCESS);
    PowerWait late, second;
    PIRP lateIrp = RequestWaitWake(stack.Port().Pdo(), late);
    RequestWaitWake(stack.Port().Pdo(), second);
    ASSERT_TRUE(Completed(second));
    EXPECT_EQ(second.status, STATUS_DEVICE_BUSY);
    EXPECT_FALSE(stack.Device().SignalWake());
    EXPECT_FALSE(Completed(late));
    IoCancelIrp(lateIrp);
    KeWaitForSingleObject(&late.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(late.status, STATUS_CANCELLED);
    ASSERT_EQ(RequestPower(stack.Port().Pdo(), PowerDeviceD0), STATUS_SUCCESS);

    // A pending wait-wake ends with the device's removal.
    PowerWait gone;
    RequestWaitWake(stack.Port().Pdo(), gone);
    stack.Port().Unplug();
    KeWaitForSingleObject(&gone.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(gone.status, STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(UsbPower, ADeviceThatCannotWakeRefusesWaitWake)
{
    Stack stack(DeviceWithWake("uac2-headset", false));
    DEVICE_CAPABILITIES caps = Capabilities(stack);
    EXPECT_EQ(caps.DeviceWake, PowerDeviceUnspecified);
    EXPECT_EQ(caps.SystemWake, PowerSystemUnspecified);
    PowerWait wake;
    RequestWaitWake(stack.Port().Pdo(), wake);
    ASSERT_TRUE(Completed(wake));
    EXPECT_EQ(wake.status, STATUS_NOT_SUPPORTED);
    ASSERT_EQ(RequestPower(stack.Port().Pdo(), PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_FALSE(stack.Device().RemoteWakeEnabled());
    EXPECT_FALSE(stack.Device().SignalWake());
    ASSERT_EQ(RequestPower(stack.Port().Pdo(), PowerDeviceD0), STATUS_SUCCESS);
}

namespace
{
// A function driver above a virtual device's PDO, built by a test: `Ext` is
// its device extension (its first member the lower device object), `entry`
// sets its dispatch routines.
template <typename Ext> class DriverStack
{
  public:
    DriverStack(std::shared_ptr<testbed::VirtualDevice> device, PDRIVER_INITIALIZE entry, const Ext &ext)
        : device_(std::move(device))
    {
        driver_ = standin::LoadDriver(entry, u"powertest", nullptr);
        port_ = usb::Port::Plug(device_);
        IoCreateDevice(driver_, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_);
        *Extension() = ext;
        Extension()->lower = IoAttachDeviceToDeviceStack(fdo_, port_->Pdo());
        fdo_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~DriverStack()
    {
        IoDetachDevice(Extension()->lower);
        IoDeleteDevice(fdo_);
        port_.reset();
        standin::UnloadDriver(driver_);
    }
    Ext *Extension()
    {
        return static_cast<Ext *>(fdo_->DeviceExtension);
    }
    PDEVICE_OBJECT Fdo() const
    {
        return fdo_;
    }
    PDEVICE_OBJECT Pdo() const
    {
        return port_->Pdo();
    }

  private:
    std::shared_ptr<testbed::VirtualDevice> device_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<usb::Port> port_;
    PDEVICE_OBJECT fdo_ = nullptr;
};

NTSTATUS PassDownExt(PDEVICE_OBJECT fdo, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(*static_cast<PDEVICE_OBJECT *>(fdo->DeviceExtension), irp);
}

// The entry of a driver that passes everything down but power, which `power` handles.
template <PDRIVER_DISPATCH power> NTSTATUS PowerDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = PassDownExt;
    driver->MajorFunction[IRP_MJ_POWER] = power;
    return STATUS_SUCCESS;
}

// --- PoStartNextPowerIrp balance ---------------------------------------------
// A filter whose power dispatch starts the next power IRP as its mode says,
// then passes the IRP down.
enum class StartNext
{
    Once,         // in the dispatch routine
    InCompletion, // in a completion routine, on the way back up
    Never,
    Twice,
};
struct FilterExt
{
    PDEVICE_OBJECT lower;
    StartNext mode;
};

NTSTATUS StartNextOnTheWayUp(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    PoStartNextPowerIrp(irp);
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS FilterPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto *x = static_cast<FilterExt *>(fdo->DeviceExtension);
    switch (x->mode)
    {
    case StartNext::InCompletion:
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, StartNextOnTheWayUp, nullptr, TRUE, TRUE, TRUE);
        return PoCallDriver(x->lower, irp);
    case StartNext::Twice:
        PoStartNextPowerIrp(irp);
        [[fallthrough]];
    case StartNext::Once:
        PoStartNextPowerIrp(irp);
        break;
    case StartNext::Never:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(x->lower, irp);
}

// --- Control values over D3 --------------------------------------------------
// A function driver that keeps one control value of its device (the volume of
// feature unit 2, channel 1) and, when it `restores`, sends it again once the
// device is back in D0, as a driver must for a device that forgets its values
// in D3.
struct VolumeExt
{
    PDEVICE_OBJECT lower;
    bool restores;
    int16_t volume;
    bool set;
};

NTSTATUS SendUrb(PDEVICE_OBJECT lower, PURB urb)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0, nullptr, 0, TRUE, &event,
                                             &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS s = IoCallDriver(lower, irp);
    if (s == STATUS_PENDING)
    {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        s = iosb.Status;
    }
    return s;
}

NTSTATUS VolumeRequest(PDEVICE_OBJECT lower, bool get, int16_t *value)
{
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          get ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0,
                          get ? testbed::uac::GET_CUR : testbed::uac::SET_CUR, 0x0201, 0x0200, value, nullptr, 2,
                          nullptr);
    return SendUrb(lower, &urb);
}

NTSTATUS SetVolume(PDEVICE_OBJECT fdo, int16_t value)
{
    auto *x = static_cast<VolumeExt *>(fdo->DeviceExtension);
    NTSTATUS s = VolumeRequest(x->lower, false, &value);
    if (NT_SUCCESS(s))
    {
        x->volume = value;
        x->set = true;
    }
    return s;
}

NTSTATUS WakeForwarded(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS VolumePower(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto *x = static_cast<VolumeExt *>(fdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool device = stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState;
    if (device && stack->Parameters.Power.State.DeviceState == PowerDeviceD0)
    {
        // Up: the bus first, then the device's values.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, WakeForwarded, &event, TRUE, TRUE, TRUE);
        if (PoCallDriver(x->lower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS s = irp->IoStatus.Status;
        if (NT_SUCCESS(s) && x->restores && x->set)
            SetVolume(fdo, x->volume);
        PoSetPowerState(fdo, DevicePowerState, stack->Parameters.Power.State);
        PoStartNextPowerIrp(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return s;
    }
    if (device)
        PoSetPowerState(fdo, DevicePowerState, stack->Parameters.Power.State);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(x->lower, irp);
}

} // namespace

TEST_F(UsbPower, EveryDriverAPowerIrpPassesStartsTheNextOneOnce)
{
    struct Case
    {
        StartNext mode;
        const char *fault; // what the verifier says, per power IRP; null: nothing
    } cases[] = {
        {StartNext::Once, nullptr},
        {StartNext::InCompletion, nullptr},
        {StartNext::Never, "without calling PoStartNextPowerIrp"},
        {StartNext::Twice, "called PoStartNextPowerIrp twice"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE((int)c.mode);
        DriverStack<FilterExt> stack(usbtest::Profile("uac2-headset"), PowerDriverEntry<FilterPower>,
                                     FilterExt{nullptr, c.mode});
        // Device power (PoRequestPowerIrp) and system power (the power
        // manager's own): each IRP is checked when it comes back.
        EXPECT_EQ(RequestPower(stack.Pdo(), PowerDeviceD2), STATUS_SUCCESS);
        EXPECT_EQ(RequestPower(stack.Pdo(), PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(standin::RequestSystemPower(stack.Pdo(), IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        if (c.fault)
        {
            EXPECT_TRUE(TookFault(verifier::Fault::PowerIrpUnbalanced, c.fault, 3));
        }
        else
            EXPECT_EQ(verifier::FailureCount(), 0u);
    }

    // Starting the next power IRP with an IRP that is no power IRP.
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    PoStartNextPowerIrp(irp);
    EXPECT_TRUE(TookFault(verifier::Fault::PowerIrpUnbalanced, "of major function 0xf"));
    IoFreeIrp(irp);
}

TEST_F(UsbPower, PoSetPowerStateAnswersTheStateBefore)
{
    DriverStack<FilterExt> stack(usbtest::Profile("uac2-headset"), PowerDriverEntry<FilterPower>,
                                 FilterExt{nullptr, StartNext::Once});
    PDEVICE_OBJECT fdo = stack.Fdo();
    struct Step
    {
        POWER_STATE_TYPE type;
        ULONG state;
        ULONG before;
    } steps[] = {
        {DevicePowerState, PowerDeviceD2, PowerDeviceD0},
        {DevicePowerState, PowerDeviceD3, PowerDeviceD2},
        {SystemPowerState, PowerSystemSleeping3, PowerSystemWorking},
        {DevicePowerState, PowerDeviceD0, PowerDeviceD3},
        {SystemPowerState, PowerSystemWorking, PowerSystemSleeping3},
    };
    for (const Step &s : steps)
    {
        POWER_STATE p;
        p.DeviceState = (DEVICE_POWER_STATE)s.state;
        EXPECT_EQ((ULONG)PoSetPowerState(fdo, s.type, p).DeviceState, s.before);
    }
    EXPECT_EQ(standin::RecordedDevicePower(fdo), PowerDeviceD0);
    // The bus driver reports its PDO's state as it changes.
    EXPECT_EQ(RequestPower(stack.Pdo(), PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(standin::RecordedDevicePower(stack.Pdo()), PowerDeviceD3);
    EXPECT_EQ(RequestPower(stack.Pdo(), PowerDeviceD0), STATUS_SUCCESS);
}

TEST_F(UsbPower, ADriverThatDoesNotRestoreItsValuesAfterD3IsCaughtOnADeviceThatLosesThem)
{
    struct Case
    {
        bool restores; // the driver sends its value again at D0
        bool loses;    // the device option: control values lost in D3
        DEVICE_POWER_STATE low;
        bool kept; // the device holds the driver's value afterwards
    } cases[] = {
        {true, true, PowerDeviceD3, true},
        {false, true, PowerDeviceD3, false}, // the planted fault, seen
        {false, false, PowerDeviceD3, true}, // the same fault, unseen on a device that keeps its values
        {false, true, PowerDeviceD2, true},  // a selective suspend keeps them
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "restores " << c.restores << ", loses " << c.loses << ", D" << c.low - 1);
        auto device = usbtest::Profile("uac1-headset");
        device->LoseControlsInD3(c.loses);
        DriverStack<VolumeExt> stack(device, PowerDriverEntry<VolumePower>, VolumeExt{nullptr, c.restores, 0, false});
        ASSERT_EQ(SetVolume(stack.Fdo(), -10 * 256), STATUS_SUCCESS);
        ASSERT_EQ(RequestPower(stack.Pdo(), c.low), STATUS_SUCCESS);
        EXPECT_EQ(device->PowerState(), c.low);
        ASSERT_EQ(RequestPower(stack.Pdo(), PowerDeviceD0), STATUS_SUCCESS);
        int16_t now = 0x7FFF;
        ASSERT_EQ(VolumeRequest(stack.Extension()->lower, true, &now), STATUS_SUCCESS);
        EXPECT_EQ(now == stack.Extension()->volume, c.kept)
            << "device " << now << ", driver " << stack.Extension()->volume;
        // What was lost is the value at plug-in (here none: the device answers 0).
        if (!c.kept)
            EXPECT_EQ(now, 0);
    }
}

// One device set-power IRP at a time for a device: requests made back to back
// reach the stack and complete in the order they were made, whatever the
// interleaving, so the last one asked for is the state the port ends in.
TEST_F(UsbPower, SetPowerRequestsForOneDeviceGoOneAtATime)
{
    auto run = uactest::RunUnderSeeds([] {
        Stack stack(usbtest::Profile("uac1-headset"));
        const DEVICE_POWER_STATE asked[] = {PowerDeviceD2, PowerDeviceD0, PowerDeviceD3, PowerDeviceD0};
        struct Done
        {
            std::vector<DEVICE_POWER_STATE> order;
            KEVENT all;
            int left = 4;
        } done;
        KeInitializeEvent(&done.all, NotificationEvent, FALSE);
        for (DEVICE_POWER_STATE s : asked)
        {
            POWER_STATE p;
            p.DeviceState = s;
            ASSERT_EQ(PoRequestPowerIrp(
                          stack.Port().Pdo(), IRP_MN_SET_POWER, p,
                          [](PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK) {
                              auto *d = static_cast<Done *>(context);
                              d->order.push_back(state.DeviceState);
                              if (--d->left == 0)
                                  KeSetEvent(&d->all, IO_NO_INCREMENT, FALSE);
                          },
                          &done, nullptr),
                      STATUS_PENDING);
        }
        KeWaitForSingleObject(&done.all, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(done.order, std::vector<DEVICE_POWER_STATE>(std::begin(asked), std::end(asked)));
        EXPECT_FALSE(stack.Port().Suspended());
        EXPECT_EQ(stack.Port().PowerState(), PowerDeviceD0);
    });
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}
