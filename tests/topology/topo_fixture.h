// The topology miniport on a device model made of control-node doubles: a
// small adapter driver whose start builds a CAudioHal from the test's nodes
// and installs the real topology miniport through the driver's own subdevice
// installer; the host's audio stack then opens the filter and sends KS
// requests through the port class.
#pragma once

#include "control/TopologyMiniport.h"
#include "core/AudioHal.h"
#include "platform/portcls/pc_standin.h"
#include "support/test_bus.h"
#include "support/unit_stub.h"
#include "support/verifier_check.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/pnp_manager.h"

#include <string>
#include <vector>

namespace topotest
{
// ---------------------------------------------------------------------------
// Node doubles. Each holds one reference for the test (released at the end of
// the fixture) besides those the device model and the miniport take.
// ---------------------------------------------------------------------------
class Unit : public uactest::InertUnit
{
  public:
    Unit(ULONG id, ULONG type, std::vector<ULONG> sources) : m_id(id), m_type(type), sources(std::move(sources))
    {
    }
    virtual ~Unit() = default;
    NTSTATUS QueryUnit(REFIID iid, PVOID *out)
    {
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IUacUnit)
            *out = static_cast<IUacUnit *>(this);
        else
            *out = QueryMore(iid);
        if (!*out)
            return STATUS_INVALID_PARAMETER;
        ++refs;
        return STATUS_SUCCESS;
    }
    virtual void *QueryMore(REFIID)
    {
        return nullptr;
    }
    ULONG AddUnitRef()
    {
        return (ULONG)++refs;
    }
    ULONG ReleaseUnit()
    {
        LONG n = --refs;
        if (n == 0)
            delete this;
        return (ULONG)n;
    }
    STDMETHODIMP QueryInterface(REFIID iid, PVOID *out) override
    {
        return QueryUnit(iid, out);
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return AddUnitRef();
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return ReleaseUnit();
    }
    STDMETHODIMP_(ULONG) GetId() override
    {
        return m_id;
    }
    STDMETHODIMP_(ULONG) GetNodeType() override
    {
        return m_type;
    }
    STDMETHODIMP_(ULONG) GetSourceCount() override
    {
        return (ULONG)sources.size();
    }
    STDMETHODIMP GetSourceIds(ULONG *count, ULONG *ids) override
    {
        if (!count || !ids)
            return STATUS_INVALID_PARAMETER;
        if (*count > sources.size())
            *count = (ULONG)sources.size();
        for (ULONG i = 0; i < *count; ++i)
            ids[i] = sources[i];
        return STATUS_SUCCESS;
    }

    LONG refs = 1;
    ULONG m_id, m_type;
    std::vector<ULONG> sources;
};

#define UNIT_UNKNOWN()                                                                                                 \
    STDMETHODIMP QueryInterface(REFIID iid, PVOID *out) override                                                       \
    {                                                                                                                  \
        return QueryUnit(iid, out);                                                                                    \
    }                                                                                                                  \
    STDMETHODIMP_(ULONG) AddRef() override                                                                             \
    {                                                                                                                  \
        return AddUnitRef();                                                                                           \
    }                                                                                                                  \
    STDMETHODIMP_(ULONG) Release() override                                                                            \
    {                                                                                                                  \
        return ReleaseUnit();                                                                                          \
    }

// An input (type 0) or output (type 1) terminal with jacks and a record.
class Terminal : public Unit, public ITerminalInfo
{
  public:
    Terminal(ULONG id, bool output, ULONG kind, std::vector<ULONG> sources = {})
        : Unit(id, output ? UacNodeOutputTerminal : UacNodeInputTerminal, std::move(sources)), kind(kind)
    {
    }
    UNIT_UNKNOWN()
    void *QueryMore(REFIID iid) override
    {
        return iid == IID_ITerminalInfo && answersInfo ? static_cast<ITerminalInfo *>(this) : nullptr;
    }
    STDMETHODIMP GetKind(ULONG *k) override
    {
        *k = kind;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetTypeCount(ULONG *c) override
    {
        *c = 1;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetTypes(ULONG *t) override
    {
        *t = kind;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SelectType(ULONG) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetJackCount(ULONG *c, ULONG) override
    {
        *c = (ULONG)jacks.size();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetJackDescriptions(ULONG bytes, JackRecord *out, ULONG) override
    {
        ++jackReads;
        if (!NT_SUCCESS(jackStatus))
            return jackStatus;
        if (!out || bytes == 0 || jacks.empty())
            return STATUS_INVALID_PARAMETER;
        size_t n = std::min<size_t>(bytes, jacks.size() * sizeof(JackRecord));
        memcpy(out, jacks.data(), n);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetTerminalRecord(EndpointCaps *r) override
    {
        memcpy(r, &record, sizeof record);
        return STATUS_SUCCESS;
    }
    ULONG kind;
    bool answersInfo = true;
    std::vector<JackRecord> jacks;
    NTSTATUS jackStatus = STATUS_SUCCESS;
    int jackReads = 0;
    EndpointCaps record{};
};

// A node holding one value a channel, reached through `Control` under `iid`.
template <class Control, class Value> class ChannelNode : public Unit, public Control
{
  public:
    ChannelNode(ULONG id, ULONG type, std::vector<ULONG> sources, ULONG channels, REFIID iid)
        : Unit(id, type, std::move(sources)), values(channels, 0), m_iid(iid)
    {
    }
    UNIT_UNKNOWN()
    void *QueryMore(REFIID iid) override
    {
        return iid == m_iid ? static_cast<Control *>(this) : nullptr;
    }
    STDMETHODIMP GetValue(ULONG ch, Value *v) override
    {
        if (ch >= values.size() || !v)
            return STATUS_INVALID_PARAMETER;
        *v = values[ch];
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetValue(ULONG ch, Value v) override
    {
        if (ch >= values.size())
            return STATUS_INVALID_PARAMETER;
        values[ch] = v;
        ++sets;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetChannelCount(ULONG *c) override
    {
        *c = (ULONG)values.size();
        return STATUS_SUCCESS;
    }
    std::vector<Value> values;
    int sets = 0;

  private:
    GUID m_iid;
};

// A volume, tone or gain-pad node.
class Level : public ChannelNode<ILevelControl, LONG>
{
  public:
    Level(ULONG id, ULONG type, std::vector<ULONG> sources, ULONG channels = 2)
        : ChannelNode(id, type, std::move(sources), channels, IID_ILevelControl)
    {
    }
    STDMETHODIMP GetRange(LONG *mx, LONG *mn, LONG *st) override
    {
        *mx = maximum;
        *mn = minimum;
        *st = step;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Init(ULONG, ULONG, LONG, LONG, LONG) override
    {
        return STATUS_SUCCESS;
    }
    LONG maximum = 0, minimum = -96 * 65536, step = 65536 / 2;
};

// A mute, AGC, loudness or switch node.
class Boolean : public ChannelNode<IBooleanControl, UCHAR>
{
  public:
    Boolean(ULONG id, ULONG type, std::vector<ULONG> sources, ULONG channels = 2)
        : ChannelNode(id, type, std::move(sources), channels, IID_IBooleanControl)
    {
    }
    STDMETHODIMP Init(ULONG, ULONG) override
    {
        return STATUS_SUCCESS;
    }
};

class Selector : public Unit, public ISelectorControl
{
  public:
    Selector(ULONG id, std::vector<ULONG> sources) : Unit(id, UacNodeSelector, std::move(sources))
    {
    }
    UNIT_UNKNOWN()
    void *QueryMore(REFIID iid) override
    {
        return iid == IID_ISelectorControl ? static_cast<ISelectorControl *>(this) : nullptr;
    }
    STDMETHODIMP GetPosition(ULONG *p) override
    {
        *p = position;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetPosition(ULONG p) override
    {
        if (p == 0 || p > sources.size())
            return STATUS_INVALID_PARAMETER;
        position = p;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetInputCount(ULONG *c) override
    {
        *c = (ULONG)sources.size();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP AddListener(IProcessorBinding *) override
    {
        return STATUS_SUCCESS;
    }
    ULONG position = 1;
};

class OutputSelect : public Unit, public uactest::InertOutputSelector
{
  public:
    OutputSelect(ULONG id, std::vector<ULONG> sources, std::vector<ULONG> types)
        : Unit(id, UacNodeOutputSelect, std::move(sources)), types(std::move(types)), current(this->types[0])
    {
    }
    UNIT_UNKNOWN()
    void *QueryMore(REFIID iid) override
    {
        return iid == IID_IOutputSelector ? static_cast<IOutputSelector *>(this) : nullptr;
    }
    STDMETHODIMP GetKind(ULONG *t) override
    {
        *t = current;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetTypeCount(ULONG *c) override
    {
        *c = (ULONG)types.size();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetTypes(ULONG *t) override
    {
        for (size_t i = 0; i < types.size(); ++i)
            t[i] = types[i];
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SelectType(ULONG t) override
    {
        for (ULONG x : types)
            if (x == t)
            {
                current = t;
                return STATUS_SUCCESS;
            }
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<ULONG> types;
    ULONG current;
};

// A vendor node with a list of `current` values.
class Vendor : public Unit, public IVendorNode
{
  public:
    Vendor(ULONG id, std::vector<ULONG> sources, GUID name, ULONG current = 2)
        : Unit(id, UacNodeVendor, std::move(sources)), name(name), current(current), values(current, 0)
    {
    }
    UNIT_UNKNOWN()
    void *QueryMore(REFIID iid) override
    {
        return iid == IID_IVendorNode && answersVendor ? static_cast<IVendorNode *>(this) : nullptr;
    }
    STDMETHODIMP GetNameGuid(GUID *g) override
    {
        *g = name;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetState(UCHAR s) override
    {
        state = s;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetState(UCHAR *s) override
    {
        *s = state;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetCurrent(ULONG *v) override
    {
        *v = current;
        return STATUS_SUCCESS;
    }
    // The list operations check nothing themselves: the topology's bounds are
    // all that stands between a request and the list.
    STDMETHODIMP GetValues(ULONG first, ULONG count, ULONG *out) override
    {
        ++listCalls;
        for (ULONG i = 0; i < count; ++i)
            out[i] = values.at((size_t)first + i);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetValues(ULONG first, ULONG count, const ULONG *in) override
    {
        ++listCalls;
        for (ULONG i = 0; i < count; ++i)
            values.at((size_t)first + i) = in[i];
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetItem(ULONG index, ULONG *a, ULONG *b, ULONG *c) override
    {
        *a = index;
        *b = index + 1;
        *c = index + 2;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Init(ULONG) override
    {
        return STATUS_SUCCESS;
    }
    GUID name;
    ULONG current;
    std::vector<ULONG> values;
    UCHAR state = 0;
    bool answersVendor = true;
    int listCalls = 0;
};

// ---------------------------------------------------------------------------
// The test adapter
// ---------------------------------------------------------------------------
// Nodes the next start puts into the device's control list, in this order.
void SetNextNodes(std::vector<Unit *> nodes);
// The started device model and the miniport (no references), or NULL.
CAudioHal *StartedHal();
PUNKNOWN StartedMiniport();
NTSTATUS AdapterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
// A device model holding `nodes`, initialised on `fdo`, with one reference
// on its IUnknown (GetInnerUnknown) for the caller.
CAudioHal *MakeHal(std::vector<Unit *> nodes, PDEVICE_OBJECT fdo, NTSTATUS *status);

struct Bus : uactest::TestBus
{
    Bus();
};

// A started adapter whose topology filter is open through the host.
class Topology : public uactest::Test
{
  public:
    Bus bus;
    host::PnpManager pnp;
    std::vector<Unit *> units;
    PFILE_OBJECT filter = nullptr;
    NTSTATUS startStatus = STATUS_UNSUCCESSFUL;

    template <class T, class... A> T *Add(A &&...args)
    {
        T *u = new T(std::forward<A>(args)...);
        units.push_back(u);
        return u;
    }
    // Starts the device on the nodes added so far and opens "GlobalTopo".
    NTSTATUS Start();
    void TearDown() override;

    host::KsResult Node(const GUID &set, ULONG id, ULONG node, ULONG verb, void *value, ULONG bytes, LONG channel = 0)
    {
        return host::AudioStack::NodeProperty(filter, set, id, node, channel, verb, value, bytes);
    }
    host::KsResult Pin(const GUID &set, ULONG id, ULONG pin, ULONG verb, void *value, ULONG bytes)
    {
        return host::AudioStack::PinProperty(filter, set, id, pin, verb, value, bytes);
    }
    // A node request with a raw instance after the KSNODEPROPERTY.
    host::KsResult NodeRaw(const GUID &set, ULONG id, ULONG node, ULONG verb, const void *instance, ULONG instanceBytes,
                           void *value, ULONG bytes);
    // The KS node index of a control id, from the filter's descriptor.
    ULONG NodeIndexOf(ULONG controlId);
    ULONG PinIndexOf(ULONG controlId);
    ISubdeviceInfo *Info();
};

inline bool operator==(const KSTOPOLOGY_CONNECTION &a, const KSTOPOLOGY_CONNECTION &b)
{
    return a.FromNode == b.FromNode && a.FromNodePin == b.FromNodePin && a.ToNode == b.ToNode &&
           a.ToNodePin == b.ToNodePin;
}
} // namespace topotest
