// A UAC1 device on the virtual bus under the real driver: the PnP manager
// adds the device, the test creates the device object on that stack and
// initialises it, so that the AudioControl parse runs through the real bus
// and the virtual device.
#pragma once

#include "control/TopologyMiniport.h"
#include "control/UacUnits.h"
#include "core/DeviceFamily.h"
#include "platform/portcls/pc_standin.h"
#include "platform/usb/bus.h"
#include "support/engine_stub.h"
#include "support/quiet_device.h"
#include "support/verifier_check.h"
#include "testbed/device/uac1_profiles.h"
#include "testbed/host/pnp_manager.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The start's step that makes and registers a port with its miniport.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, REFCLSID PortClassId, REFCLSID MiniportClassId,
                          PFN_CREATE_MINIPORT MiniportCreate, PUNKNOWN UnknownAdapter, PUNKNOWN *OutPortUnknown,
                          PUNKNOWN *OutMiniport);

namespace ctltest
{
using testbed::Bytes;

// A node as the device's control list shows it.
struct NodeView
{
    ULONG id;
    ULONG type;
    std::vector<ULONG> sources;
    bool operator==(const NodeView &o) const
    {
        return id == o.id && type == o.type && sources == o.sources;
    }
};

inline std::ostream &operator<<(std::ostream &os, const NodeView &n)
{
    os << "{" << n.id << ", type " << n.type << ", [";
    for (size_t i = 0; i < n.sources.size(); ++i)
        os << (i ? " " : "") << (n.sources[i] == UAC_NO_SOURCE_ID ? std::string("none") : std::to_string(n.sources[i]));
    return os << "]}";
}

constexpr ULONG kNone = UAC_NO_SOURCE_ID;

// One control request as it went over the wire.
struct Wire
{
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    Bytes out;
    bool operator==(const Wire &o) const
    {
        return bmRequestType == o.bmRequestType && bRequest == o.bRequest && wValue == o.wValue && wIndex == o.wIndex &&
               wLength == o.wLength && out == o.out;
    }
};
inline std::ostream &operator<<(std::ostream &os, const Wire &w)
{
    os << std::hex << "{" << (int)w.bmRequestType << " " << (int)w.bRequest << " " << w.wValue << " " << w.wIndex << " "
       << w.wLength << " [";
    for (auto b : w.out)
        os << " " << (int)b;
    return os << " ]}" << std::dec;
}

// A row of a table of AudioControl interfaces: what follows the header, the
// status the device's initialisation ends with, and the node list it makes.
struct WalkCase
{
    const char *name;
    std::function<void(testbed::ConfigBuilder &)> ac;
    NTSTATUS status;
    std::vector<NodeView> nodes; // checked when the parse succeeds
};

// A stream engine with no nodes: the family re-evaluates it and finds
// nothing to re-install, so an output-type switch can complete before the
// streaming interfaces are parsed.
class IdleEngine : public uactest::NonStreamingEngine
{
  public:
    STDMETHODIMP_(ULONG) GetDirection() override
    {
        return STREAM_DIRECTION_RENDER;
    }
    STDMETHODIMP_(ULONG) GetEndpointKind() override
    {
        return 0;
    }
    STDMETHODIMP SetName(PCWSTR) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetName(PWSTR) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) GetNodeCount() override
    {
        return 0;
    }
    STDMETHODIMP GetNode(ULONG, IUacUnit **) override
    {
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP InstallWaveSubdevice(PDEVICE_OBJECT, PIRP, PUNKNOWN) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP RemoveWaveSubdevice(PDEVICE_OBJECT, PIRP, PUNKNOWN) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP IsFormatSupported(PWAVEFORMATEXTENSIBLE) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP SetPowerState(DEVICE_POWER_STATE) override
    {
        return STATUS_SUCCESS;
    }
};

// The AudioHal events a listener received, as node ids.
struct EventLog
{
    std::vector<ULONG> nodes;
    std::vector<AudioHalEvent> events;
    static void Callback(PVOID context, PVOID argument1, PVOID)
    {
        auto *log = static_cast<EventLog *>(context);
        auto *event = static_cast<AudioHalEvent *>(argument1);
        log->events.push_back(*event);
        log->nodes.push_back(event->NodeId);
    }
};

class DeviceFixture : public uactest::Test
{
  protected:
    host::PnpManager pnp;
    std::shared_ptr<testbed::VirtualDevice> device;
    std::shared_ptr<testbed::Uac1VendorModel> model;
    std::unique_ptr<standin::usb::Port> port;
    PUNKNOWN unknown = nullptr;
    PUNKNOWN topologyPort = nullptr;
    PUNKNOWN topologyMiniport = nullptr;
    IAudioHal *hal = nullptr;
    IdleEngine idle;
    EventLog events;
    PVOID registration = nullptr;
    bool borrowed = false;

    // Plugs the device and adds it to the driver (no start).
    void Plug(std::shared_ptr<testbed::VirtualDevice> d)
    {
        device = std::move(d);
        ASSERT_EQ(pnp.LoadDriver(DriverEntry, u"uacctl"), STATUS_SUCCESS);
        port = standin::usb::Port::Plug(device);
        ASSERT_EQ(pnp.AddDevice(port->Pdo()), STATUS_SUCCESS);
    }
    void PlugRich()
    {
        Plug(testbed::MakeUac1RichDevice(&model));
    }
    AdapterExtension *Extension()
    {
        return GetAdapterExtension(host::PnpManager::Top(port->Pdo()));
    }
    PDEVICE_OBJECT Fdo()
    {
        return Extension()->pFdo;
    }
    // Creates the device object and runs its initialisation (the parse).
    NTSTATUS Init()
    {
        Create();
        return InitCreated();
    }
    void Create()
    {
        Release();
        ASSERT_EQ(CreateUsbAudioDevice(&unknown), STATUS_SUCCESS);
        ASSERT_EQ(unknown->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID *>(&hal)), STATUS_SUCCESS);
    }
    NTSTATUS InitCreated()
    {
        if (!hal)
            return STATUS_INTERNAL_ERROR;
        AdapterExtension *ext = Extension();
        return hal->Init(NULL, ext->pFdo, ext->pLowerDeviceObject, ext->pPdo);
    }
    // Lets the family complete output-type switches (see IdleEngine).
    void AddIdleEngine()
    {
        // The engines of the device's streaming interfaces get the wave
        // factory a start gives them, which lets them re-install.
        for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i)
        {
            IStreamEngine *engine = nullptr;
            ASSERT_EQ(hal->GetStreamEngine(i, &engine), STATUS_SUCCESS);
            ASSERT_EQ(engine->SetWaveMiniportFactory(CreateWaveMiniport, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        }
        // And the topology filter a start registers, which the wave filters
        // connect to.
        // A started device has its own; a device object made by the test gets one.
        if (!topologyPort && borrowed)
            for (auto &name : pcstandin::SubdeviceNames(Fdo()))
            {
                PUNKNOWN port = nullptr, miniport = nullptr;
                pcstandin::SubdeviceObjects(Fdo(), name, &port, &miniport);
                IMiniportTopology *topology = nullptr;
                if (!topologyPort && miniport &&
                    NT_SUCCESS(miniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID *>(&topology))))
                {
                    topology->Release();
                    topologyPort = port;
                    topologyMiniport = miniport;
                    miniport->Release(); // the port keeps it
                    continue;
                }
                if (port)
                    port->Release();
                if (miniport)
                    miniport->Release();
            }
        if (!topologyPort)
            ASSERT_EQ(InstallSubdevice(Fdo(), NULL, CLSID_PortTopology, CLSID_PortTopology, CreateTopologyMiniport,
                                       unknown, &topologyPort, &topologyMiniport),
                      STATUS_SUCCESS);
        ASSERT_NE(topologyPort, nullptr);
        for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i)
        {
            IStreamEngine *engine = nullptr;
            ASSERT_EQ(hal->GetStreamEngine(i, &engine), STATUS_SUCCESS);
            ASSERT_EQ(engine->SetTopology(topologyPort, topologyMiniport), STATUS_SUCCESS);
        }
        ASSERT_EQ(static_cast<CAudioHal *>(Family())->AddStreamEngine(&idle), STATUS_SUCCESS);
    }
    // Binds a node to the output-select node as the stream parse does.
    void BindClient(ULONG selectId, ULONG nodeId)
    {
        IOutputSelector *selector = NodeAs<IOutputSelector>(selectId, IID_IOutputSelector);
        IOutputTypeClient *client = NodeAs<IOutputTypeClient>(nodeId, IID_IOutputTypeClient);
        ASSERT_TRUE(selector && client);
        ULONG type = 0;
        ASSERT_EQ(selector->GetKind(&type), STATUS_SUCCESS);
        ASSERT_EQ(client->SetOutputType(type, NULL), STATUS_SUCCESS);
        ASSERT_EQ(selector->AddClient(client), STATUS_SUCCESS);
    }
    void Listen()
    {
        ASSERT_EQ(hal->RegisterCallback(EventLog::Callback, &events, &registration), STATUS_SUCCESS);
    }
    // The whole start through the PnP manager; the started device is used
    // without a reference of the test's own.
    NTSTATUS Start()
    {
        Release();
        NTSTATUS status = pnp.Start(port->Pdo());
        if (NT_SUCCESS(status))
        {
            hal = Extension()->pDevice;
            borrowed = true;
            uactest::WaitForQuietDevice(*device);
        }
        return status;
    }
    void Release()
    {
        if (borrowed)
        {
            if (topologyPort)
                topologyPort->Release();
            topologyPort = nullptr;
            topologyMiniport = nullptr;
            if (hal && registration)
                hal->UnregisterCallback(registration);
            registration = nullptr;
            hal = nullptr;
            borrowed = false;
            return;
        }
        if (hal && registration)
            hal->UnregisterCallback(registration);
        registration = nullptr;
        // The subdevices an output switch installed, and the topology filter,
        // go before the device object.
        if (hal && topologyPort)
        {
            for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i)
            {
                IStreamEngine *engine = nullptr;
                if (NT_SUCCESS(hal->GetStreamEngine(i, &engine)) && engine)
                    engine->RemoveWaveSubdevice(Fdo(), NULL, unknown);
            }
            IUnregisterSubdevice *unregister = nullptr;
            if (NT_SUCCESS(
                    topologyPort->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID *>(&unregister))))
            {
                unregister->UnregisterSubdevice(Fdo(), topologyPort);
                unregister->Release();
            }
        }
        // The miniport came without a reference of ours.
        if (topologyPort)
            topologyPort->Release();
        topologyMiniport = nullptr;
        topologyPort = nullptr;
        if (hal)
            hal->Release();
        if (unknown)
            unknown->Release();
        hal = nullptr;
        unknown = nullptr;
    }
    void TearDown() override
    {
        Release();
        if (port)
        {
            EXPECT_EQ(pnp.Remove(port->Pdo()), STATUS_SUCCESS);
            port.reset();
        }
        if (pnp.Driver())
        {
            EXPECT_EQ(pnp.UnloadDriver(), 0u);
        }
        uactest::Test::TearDown();
    }

    // One initialisation of the device `plug` plugs, with `arm` in force: it
    // never stays pending, `check` checks before the end, and a started
    // device's node ids are list positions. The device is gone afterwards.
    NTSTATUS InitOnce(const std::function<void()> &plug, const std::function<void()> &arm,
                      const std::function<void()> &check = {})
    {
        plug();
        Create();
        arm();
        return EndOnce(InitCreated(), check, false);
    }
    // One start through the PnP manager of the device `plug` plugs, with
    // `arm` in force: as InitOnce, and a failed start stores no device.
    NTSTATUS StartOnceOf(const std::function<void()> &plug, const std::function<void()> &arm,
                         const std::function<void()> &check)
    {
        plug();
        arm();
        return EndOnce(Start(), check, true);
    }
    void ExpectIdsArePositions()
    {
        auto nodes = Nodes();
        for (size_t i = 0; i < nodes.size(); ++i)
            EXPECT_EQ(nodes[i].id, i);
    }
    // The end of InitOnce and StartOnceOf: the injections cleared, then the
    // checks; the device is gone afterwards.
    NTSTATUS EndOnce(NTSTATUS status, const std::function<void()> &check, bool failureStoresNoDevice)
    {
        standin::verifier::ClearInjections();
        EXPECT_NE(status, STATUS_PENDING);
        if (check)
            check();
        if (NT_SUCCESS(status))
            ExpectIdsArePositions();
        else if (failureStoresNoDevice)
            EXPECT_EQ(Extension()->pDevice, nullptr);
        TearDown();
        port.reset();
        return status;
    }
    // Every allocation of the initialisation of the device `plug` plugs
    // failing alone (InitOnce): some fail the start, others leave controls
    // out of a started device.
    void ExpectEachAllocationFailingAlone(const std::function<void()> &plug)
    {
        plug();
        Create();
        uint64_t before = standin::verifier::AllocationCount();
        ASSERT_EQ(InitCreated(), STATUS_SUCCESS);
        uint64_t allocations = standin::verifier::AllocationCount() - before;
        TearDown();
        port.reset();
        ASSERT_GT(allocations, 50u);
        int failed = 0, smaller = 0;
        for (uint64_t n = 1; n <= allocations; ++n)
        {
            SCOPED_TRACE("allocation " + std::to_string(n));
            NTSTATUS status = InitOnce(plug, [&] { standin::verifier::FailAllocationAfter(n); });
            failed += !NT_SUCCESS(status);
            smaller += NT_SUCCESS(status);
        }
        EXPECT_GT(failed, 0);
        EXPECT_GT(smaller, 0); // controls left out after a failed allocation
    }

    // Each case's interface plugged and initialised by `plugAndInit`: the
    // status the case expects and, where the initialisation succeeds, its
    // node list. The device is gone after each case.
    void ExpectWalks(const std::vector<WalkCase> &cases,
                     const std::function<NTSTATUS(const std::function<void(testbed::ConfigBuilder &)> &)> &plugAndInit)
    {
        for (const auto &c : cases)
        {
            SCOPED_TRACE(c.name);
            NTSTATUS status = plugAndInit(c.ac);
            EXPECT_EQ(status, c.status);
            if (NT_SUCCESS(status) && NT_SUCCESS(c.status))
            {
                EXPECT_EQ(Nodes(), c.nodes);
            }
            TearDown();
            port.reset();
        }
    }
    CUac1Device *Family()
    {
        IDeviceFamily *family = nullptr;
        if (!NT_SUCCESS(hal->QueryInterface(IID_IDeviceFamily, reinterpret_cast<PVOID *>(&family))))
            return nullptr;
        family->Release();
        return static_cast<CUac1Device *>(family);
    }
    std::vector<NodeView> Nodes()
    {
        std::vector<NodeView> v;
        for (ULONG i = 0; i < hal->GetNodeCount(); ++i)
        {
            IUacUnit *n = nullptr;
            if (!NT_SUCCESS(hal->GetNode(i, &n)) || !n)
                continue;
            NodeView view{n->GetId(), n->GetNodeType(), {}};
            ULONG count = n->GetSourceCount();
            view.sources.resize(count);
            if (count)
                n->GetSourceIds(&count, view.sources.data());
            v.push_back(view);
        }
        return v;
    }
    IUacUnit *Node(ULONG id)
    {
        IUacUnit *n = nullptr;
        hal->GetNode(id, &n);
        return n;
    }
    template <class I> I *NodeAs(ULONG id, REFIID iid)
    {
        I *p = nullptr;
        IUacUnit *n = Node(id);
        if (!n || !NT_SUCCESS(n->QueryInterface(iid, reinterpret_cast<PVOID *>(&p))))
            return nullptr;
        p->Release(); // the device's list keeps it alive
        return p;
    }
    // The control requests to the AudioControl interface since the log was cleared.
    std::vector<testbed::RequestLogEntry> AcRequests()
    {
        std::vector<testbed::RequestLogEntry> v;
        for (auto &e : device->Log())
            if ((e.setup.bmRequestType & 0x60) != 0 && (e.setup.bmRequestType & 0x1F) == 1)
                v.push_back(e);
        return v;
    }
    // Fails alone the AudioControl request `n` of a clean run's `requests`
    // (the one after as many identical ones): a stall, or with `length` an
    // answer of at most that many bytes. The rule goes before the profile's
    // own rules, so that it is the one that answers.
    void FailRequestOnce(const std::vector<testbed::RequestLogEntry> &requests, size_t n, std::optional<size_t> length)
    {
        testbed::RequestRule rule;
        rule.bmRequestType = requests[n].setup.bmRequestType;
        rule.bRequest = requests[n].setup.bRequest;
        rule.wValue = requests[n].setup.wValue;
        rule.wIndex = requests[n].setup.wIndex;
        rule.skip = SameRequestsBefore(requests, n);
        rule.times = 1;
        rule.action = length ? testbed::RequestRule::Action::Short : testbed::RequestRule::Action::Stall;
        rule.length = length.value_or(0);
        device->AddRuleFirst(rule);
    }
    // Whether this run sent that request and it was answered as armed.
    ::testing::AssertionResult FailedAsArmed(const std::vector<testbed::RequestLogEntry> &requests, size_t n,
                                             std::optional<size_t> length)
    {
        auto run = AcRequests();
        size_t at = SameRequestsBefore(requests, n);
        for (size_t k = 0; k < run.size(); ++k)
        {
            if (!SameRequest(run[k].setup, requests[n].setup) || at-- != 0)
                continue;
            // A request the device refuses anyway stays refused when it is
            // to be answered short.
            bool armed = !length ? run[k].result == testbed::ControlReply::Kind::Stall
                         : requests[n].result != testbed::ControlReply::Kind::Data
                             ? run[k].result == requests[n].result
                             : run[k].result == testbed::ControlReply::Kind::Data && run[k].in.size() <= *length;
            if (armed)
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "answered as " << testbed::Describe(run[k]);
        }
        return ::testing::AssertionFailure() << "never sent: " << testbed::Describe(requests[n]);
    }
    static bool SameRequest(const testbed::Setup &a, const testbed::Setup &b)
    {
        return a.bmRequestType == b.bmRequestType && a.bRequest == b.bRequest && a.wValue == b.wValue &&
               a.wIndex == b.wIndex;
    }
    static size_t SameRequestsBefore(const std::vector<testbed::RequestLogEntry> &requests, size_t n)
    {
        size_t before = 0;
        for (size_t k = 0; k < n; ++k)
            before += SameRequest(requests[k].setup, requests[n].setup);
        return before;
    }
    // Settings values of the device's driver key.
    template <class T> std::optional<T> Saved(const std::u16string &name)
    {
        T value{};
        if (!ReadSetting(name, &value, sizeof(T)))
            return std::nullopt;
        return value;
    }
    bool ReadSetting(const std::u16string &name, void *buffer, ULONG length)
    {
        return NT_SUCCESS(CSettingsStore::AccessNamed(Fdo(), SETTINGS_READ, buffer, length, name.c_str()));
    }
    void WriteSetting(const std::u16string &name, const void *buffer, ULONG length)
    {
        ASSERT_EQ(CSettingsStore::AccessNamed(Fdo(), SETTINGS_WRITE, const_cast<void *>(buffer), length, name.c_str()),
                  STATUS_SUCCESS);
    }
};
} // namespace ctltest
