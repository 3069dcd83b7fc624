// The test adapter and the bus of the topology tests.
#include "topo_fixture.h"

#include "support/probed_hal.h"

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, REFCLSID PortClassId, REFCLSID MiniportClassId,
                          PFN_CREATE_MINIPORT MiniportCreate, PUNKNOWN UnknownAdapter, PUNKNOWN *OutPortUnknown,
                          PUNKNOWN *OutMiniport);

namespace topotest
{
namespace
{
std::vector<Unit *> g_nextNodes;
CAudioHal *g_hal;
PUNKNOWN g_miniport;

using TestHal = uactest::ProbedHal<Unit>;

NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST)
{
    g_hal = nullptr;
    g_miniport = nullptr;
    auto *hal = new (NonPagedPool, 'tseT') TestHal(g_nextNodes);
    if (!hal)
        return STATUS_INSUFFICIENT_RESOURCES;
    PUNKNOWN unknown = hal->GetInnerUnknown();
    unknown->AddRef();
    NTSTATUS status = static_cast<IAudioHal *>(hal)->Init(nullptr, fdo, fdo, standin::GetPhysicalDeviceObject(fdo));
    PUNKNOWN port = nullptr, miniport = nullptr;
    if (NT_SUCCESS(status))
        status = InstallSubdevice(fdo, irp, CLSID_PortTopology, CLSID_PortTopology, CreateTopologyMiniport, unknown,
                                  &port, &miniport);
    if (NT_SUCCESS(status))
    {
        g_hal = hal; // the miniport keeps the model alive
        g_miniport = miniport;
    }
    if (port)
        port->Release();
    unknown->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    return PcAddAdapterDevice(driver, pdo, StartDevice, 4, PORT_CLASS_DEVICE_EXTENSION_SIZE + 64);
}

} // namespace

void SetNextNodes(std::vector<Unit *> nodes)
{
    g_nextNodes = std::move(nodes);
}

CAudioHal *StartedHal()
{
    return g_hal;
}

PUNKNOWN StartedMiniport()
{
    return g_miniport;
}

CAudioHal *MakeHal(std::vector<Unit *> nodes, PDEVICE_OBJECT fdo, NTSTATUS *status)
{
    auto *hal = new (NonPagedPool, 'tseT') TestHal(std::move(nodes));
    hal->GetInnerUnknown()->AddRef();
    *status = static_cast<IAudioHal *>(hal)->Init(nullptr, fdo, fdo, fdo);
    return hal;
}

NTSTATUS AdapterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return PcInitializeAdapterDriver(driver, registryPath, AddDevice);
}

namespace
{
standin::DeviceNode BusNode()
{
    standin::DeviceNode node;
    node.deviceId = u"USB\\VID_1234&PID_0009";
    node.instanceId = u"5&2b3c4d5e&0&2";
    node.hardwareIds = {u"USB\\VID_1234&PID_0009&REV_0100", u"USB\\VID_1234&PID_0009"};
    node.description = u"Topology Test Audio";
    return node;
}
} // namespace

Bus::Bus() : uactest::TestBus(uactest::BusEntry<uactest::BusPdoPnp>, u"topobus", BusNode())
{
}

NTSTATUS Topology::Start()
{
    pcstandin::ResetForTest();
    SetNextNodes(units);
    EXPECT_EQ(pnp.LoadDriver(AdapterEntry, u"topoaudio"), STATUS_SUCCESS);
    EXPECT_EQ(pnp.AddDevice(bus.pdo), STATUS_SUCCESS);
    startStatus = pnp.Start(bus.pdo);
    SetNextNodes({});
    if (NT_SUCCESS(startStatus))
    {
        auto filters = host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY);
        EXPECT_EQ(filters.size(), 1u);
        if (filters.size() == 1)
        {
            NTSTATUS s;
            filter = host::AudioStack::OpenFilter(filters[0].pdo, filters[0].name, &s);
            EXPECT_EQ(s, STATUS_SUCCESS);
        }
    }
    return startStatus;
}

void Topology::TearDown()
{
    if (filter)
        host::AudioStack::Close(filter);
    filter = nullptr;
    if (pnp.Driver())
    {
        EXPECT_EQ(pnp.Remove(bus.pdo), STATUS_SUCCESS);
        EXPECT_EQ(pnp.UnloadDriver(), 0u);
    }
    // Every reference the driver took on a node has been given back.
    for (Unit *u : units)
    {
        EXPECT_EQ(u->refs, 1) << "node " << u->m_id;
        u->ReleaseUnit();
    }
    units.clear();
    uactest::Test::TearDown();
}

host::KsResult Topology::NodeRaw(const GUID &set, ULONG id, ULONG node, ULONG verb, const void *instance,
                                 ULONG instanceBytes, void *value, ULONG bytes)
{
    std::vector<uint8_t> request(sizeof(KSNODEPROPERTY) + instanceBytes);
    KSNODEPROPERTY p{{set, id, verb | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
    memcpy(request.data(), &p, sizeof p);
    if (instanceBytes)
        memcpy(request.data() + sizeof p, instance, instanceBytes);
    return host::AudioStack::Property(filter, request.data(), (ULONG)request.size(), value, bytes);
}

// The node order: every control that is no terminal and no clock, the last
// of the control list first.
ULONG Topology::NodeIndexOf(ULONG controlId)
{
    ULONG index = 0;
    for (auto it = units.rbegin(); it != units.rend(); ++it)
    {
        ULONG type = (*it)->m_type;
        if (type == UacNodeInputTerminal || type == UacNodeOutputTerminal || type == UacNodeClock)
            continue;
        if ((*it)->m_id == controlId)
            return index;
        ++index;
    }
    ADD_FAILURE() << "no node with id " << controlId;
    return ULONG(-1);
}

// The pin order: the Stream terminals, last first, then the other terminals.
ULONG Topology::PinIndexOf(ULONG controlId)
{
    std::vector<ULONG> order;
    for (auto it = units.rbegin(); it != units.rend(); ++it)
        if ((*it)->m_type <= UacNodeOutputTerminal && static_cast<Terminal *>(*it)->kind == EndpointStream)
            order.push_back((*it)->m_id);
    for (Unit *u : units)
        if (u->m_type <= UacNodeOutputTerminal && static_cast<Terminal *>(u)->kind != EndpointStream)
            order.push_back(u->m_id);
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == controlId)
            return (ULONG)i;
    ADD_FAILURE() << "no pin with id " << controlId;
    return ULONG(-1);
}

ISubdeviceInfo *Topology::Info()
{
    ISubdeviceInfo *info = nullptr;
    if (StartedMiniport())
        StartedMiniport()->QueryInterface(IID_ISubdeviceInfo, reinterpret_cast<PVOID *>(&info));
    return info;
}
} // namespace topotest
