// Counts a device reports bound the work they cause. Every built-in profile
// starts through the PnP manager while the device answers its count requests
// with their largest values, or with random ones: the start sends a bounded
// number of requests, writes no setting for a channel its descriptors lack,
// starts or fails with an error, and the removal leaves an empty pool. The
// two lies a review found (a vendor control map of 16,378 channels, an output
// terminal of 65,535 output types) are measured one by one, and the device's
// other lies (answers past wLength, selections that time out, answer late or
// unplug, vendor hooks chained to the profile's model) meet the driver.
#include "control/Uac2Units.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/device/uac2_profiles.h"
#include "testbed/host/device_session.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>
#include <set>
#include <string>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
using testbed::Bytes;
using testbed::ControlReply;
using testbed::RequestRule;
using testbed::Setup;
using testbed::VirtualDevice;

constexpr ULONGLONG kSecond = 10000000; // virtual time in 100 ns units

// ---------------------------------------------------------------------------
// What the descriptors allow, read from the bytes without the driver.
// ---------------------------------------------------------------------------
struct DescriptorFacts
{
    ULONG maxChannels = 1;       // the most control channels any feature unit can address
    std::set<ULONG> terminalIds; // input and output terminals
    ULONG oneBitSettings = 0;    // UAC2 streaming settings of one-bit data
};

DescriptorFacts Facts(const VirtualDevice &device)
{
    DescriptorFacts f;
    const Bytes &c = device.Definition().descriptors.configuration;
    bool inAc = false, inAs = false;
    for (size_t pos = 0; pos + 2 <= c.size() && c[pos] >= 2 && pos + c[pos] <= c.size(); pos += c[pos])
    {
        const uint8_t *d = &c[pos];
        if (d[1] == 0x04 && d[0] >= 9)
        {
            inAc = d[5] == 1 && d[6] == 1;
            inAs = d[5] == 1 && d[6] == 2;
        }
        // A UAC2 AS_GENERAL of format type I with raw or one-bit data.
        if (inAs && device.UacVersion() == 2 && d[1] == 0x24 && d[2] == 1 && d[0] >= 16 && d[5] == 1 && !(d[6] & 1) &&
            ((uint32_t)d[9] << 24 | (uint32_t)d[7] << 8) & 0x80008000u)
            ++f.oneBitSettings;
        if (!inAc || d[1] != 0x24 || d[0] < 4)
            continue;
        if (d[2] == 2 || d[2] == 3)
            f.terminalIds.insert(d[3]);
        if (d[2] != 6)
            continue;
        // Logical channels of a feature unit: UAC1 (bLength - 7) / bControlSize - 1,
        // UAC2 (bLength - 6) / 4 - 1; the master alone counts as one channel.
        long channels = device.UacVersion() == 2 ? ((long)d[0] - 6) / 4 - 1
                        : d[0] >= 6 && d[5]      ? ((long)d[0] - 7) / d[5] - 1
                                                 : 0;
        f.maxChannels = std::max<ULONG>(f.maxChannels, (ULONG)std::max(channels, 1L));
    }
    return f;
}

// A settings value's name read as "Unit<node>_<type>_<channel>",
// "Unit<node>_" or "UACUnit<terminal>"; the numbers it holds, or none.
struct ValueName
{
    enum Kind
    {
        Other,
        Channel,  // a control channel's value under an output type
        Node,     // a node's own value (selector position, output type, vendor state)
        Terminal, // an output terminal's current type
    } kind = Other;
    ULONG node = 0, type = 0, channel = 0;
};

ValueName ReadName(const std::u16string &name16)
{
    std::string name(name16.begin(), name16.end());
    ValueName v;
    auto number = [&](size_t &at, size_t digits, ULONG *value) {
        size_t from = at;
        while (at < name.size() && (name[at] == ' ' || isdigit((unsigned char)name[at])) && at - from < digits)
            ++at;
        std::string text = name.substr(from, at - from);
        if (text.find_first_of("0123456789") == std::string::npos)
            return false;
        *value = (ULONG)std::stoul(text);
        return true;
    };
    size_t at = 0;
    if (name.rfind("UACUnit", 0) == 0)
    {
        at = 7;
        if (number(at, 3, &v.node) && at == name.size())
            v.kind = ValueName::Terminal;
        return v;
    }
    if (name.rfind("Unit", 0) != 0)
        return v;
    at = 4;
    if (!number(at, 3, &v.node) || at >= name.size() || name[at++] != '_')
        return v;
    if (at == name.size())
    {
        v.kind = ValueName::Node;
        return v;
    }
    if (!number(at, 2, &v.type) || at >= name.size() || name[at++] != '_' || !number(at, 10, &v.channel) ||
        at != name.size())
        return v;
    v.kind = ValueName::Channel;
    return v;
}

// Every settings value names a node of the started device, and a channel
// and output type the descriptors allow, or a terminal they hold, or is one
// the clean start wrote too.
::testing::AssertionResult SettingsWithinDescriptors(const std::vector<std::u16string> &values,
                                                     const std::vector<std::u16string> &clean,
                                                     const DescriptorFacts &facts, ULONG nodes)
{
    for (const auto &name16 : values)
    {
        std::string name(name16.begin(), name16.end());
        ValueName v = ReadName(name16);
        switch (v.kind)
        {
        case ValueName::Channel:
            if (v.channel >= facts.maxChannels)
                return ::testing::AssertionFailure() << name << ": a channel the descriptors lack";
            if (v.type >= ENDPOINT_KIND_COUNT)
                return ::testing::AssertionFailure() << name << ": no output type of the driver";
            [[fallthrough]];
        case ValueName::Node:
            if (v.node >= nodes)
                return ::testing::AssertionFailure() << name << ": no node of the device (" << nodes << ")";
            break;
        case ValueName::Terminal:
            if (!facts.terminalIds.count(v.node))
                return ::testing::AssertionFailure() << name << ": no terminal of the descriptors";
            break;
        case ValueName::Other:
            if (std::find(clean.begin(), clean.end(), name16) == clean.end())
                return ::testing::AssertionFailure() << name << ": not written by a clean start";
            break;
        }
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// One start through the PnP manager, on a machine that has not seen the device.
// ---------------------------------------------------------------------------
struct StartRun
{
    NTSTATUS status = STATUS_PENDING;
    size_t requests = 0; // control requests the device saw, selections included
    ULONGLONG time = 0;  // virtual time the start took
    std::vector<std::u16string> values;
    std::string trace; // the driver's debug output during the start
    ULONG nodes = 0;   // control nodes of the started device; as many as any start made
    size_t left = 0;   // pool blocks left at unload
};

// The control nodes of a started device; a start that failed made and
// removed as many as it got to, at most as many as the descriptors give,
// which a clean start of the same profile bounds from above.
ULONG NodeCount(host::DeviceSession &session)
{
    IAudioHal *hal = session.Fdo() ? GetAdapterExtension(session.Fdo())->pDevice : nullptr;
    return hal ? hal->GetNodeCount() : 0;
}

// Starts the session's device and records what the start did; the session
// stays open for the caller.
StartRun Started(host::DeviceSession &session)
{
    StartRun r;
    standin::ClearDbgLog();
    ULONGLONG start = standin::Now();
    r.status = session.AddAndStart();
    r.time = standin::Now() - start;
    r.trace = standin::DbgLog();
    r.requests = session.Device().Log().size();
    r.values = standin::registry::ValueNames(standin::DriverKeyPath(session.Pdo()) + u"\\Settings");
    r.nodes = NodeCount(session);
    return r;
}

StartRun StartOnce(const std::shared_ptr<VirtualDevice> &device)
{
    standin::registry::Clear();
    host::DeviceSession session(device, DriverEntry);
    StartRun r = Started(session);
    r.left = session.Close();
    return r;
}

std::shared_ptr<VirtualDevice> Device(const std::string &profile)
{
    std::string error;
    auto device = testbed::MakeDevice(profile, &error);
    EXPECT_TRUE(device) << error;
    return device;
}

// ---------------------------------------------------------------------------
// Count requests and their lies.
// ---------------------------------------------------------------------------
// A count in a reply and the entries it counts, as the class and the
// vendor requests of the terminals and feature units define them.
struct CountField
{
    const char *name;
    uint8_t bmRequestType;
    uint8_t bRequest;
    std::optional<uint16_t> wValue;
    int uac;          // the class version that asks it; 0 for both
    size_t offset;    // the count, little-endian
    size_t width;     // its bytes
    size_t entries;   // where the counted entries begin
    size_t entrySize; // 0: the entries are bytes the lie fills with 0xFF
    Bytes head;       // the bytes before the entries when the device has none
};

Bytes MapHead(size_t bytes, std::optional<uint8_t> entrySize)
{
    Bytes b(bytes, 0);
    if (entrySize)
        b.back() = *entrySize;
    return b;
}

const std::vector<CountField> &CountFields()
{
    static const std::vector<CountField> fields = {
        {"UAC1 vendor control map length", 0xA1, 0x85, 0x0010, 1, 0, 2, 2, 0, {}},
        {"UAC1 vendor control map", 0xA1, 0x85, 0x0000, 1, 16, 2, 19, 0, MapHead(19, 2)},
        {"UAC1 output types", 0xC1, 0x86, 0x0800, 1, 0, 2, 2, 6, {}},
        {"UAC1 jack list", 0xC1, 0x81, 0x02FF, 1, 0, 1, 1, 8, {}},
        {"UAC2 vendor control map length", 0xA1, 0x03, 0x0010, 2, 0, 2, 2, 0, {}},
        {"UAC2 vendor control map", 0xA1, 0x03, 0x0000, 2, 16, 2, 18, 0, MapHead(18, std::nullopt)},
        {"UAC2 RANGE blocks", 0xA1, 0x02, std::nullopt, 2, 0, 2, 2, 0, {}},
        {"UAC2 jack list", 0xA1, 0x01, 0x02FF, 2, 0, 1, 1, 8, {}},
        {"string descriptor length", 0x80, 0x06, std::nullopt, 0, 0, 1, 2, 2, {}},
        {"configuration length", 0x80, 0x06, 0x0200, 0, 2, 2, 9, 0, {}},
    };
    return fields;
}

// The reply to a count request: the device's own answer with the count
// replaced, and its entries repeated up to wLength (0xFF bytes where the
// device has none).
ControlReply Lie(const CountField &f, const Setup &setup, const ControlReply &answer, uint32_t count)
{
    Bytes b = answer.kind == ControlReply::Kind::Data ? answer.data : Bytes();
    if (b.size() < f.entries)
    {
        Bytes head = f.head.empty() ? Bytes(f.entries, 0) : f.head;
        std::copy(b.begin(), b.end(), head.begin());
        b = head;
    }
    size_t entrySize = f.entrySize;
    if (std::string(f.name) == "UAC2 RANGE blocks")
    {
        // Subranges of the size the device's own block shows; output-type
        // lists without one get 6-byte entries.
        size_t had = b[0] | b[1] << 8;
        entrySize = had && b.size() > 2 ? (b.size() - 2) / had : setup.wValue == 0x0800 ? 6 : 0;
    }
    Bytes entries;
    if (entrySize && b.size() >= f.entries + entrySize)
        entries.assign(b.begin() + f.entries, b.begin() + f.entries + (b.size() - f.entries) / entrySize * entrySize);
    for (size_t k = 0; k < f.width; ++k)
        b[f.offset + k] = (uint8_t)(count >> (8 * k));
    for (size_t k = 0; b.size() < setup.wLength; ++k)
        b.push_back(entries.empty() ? 0xFF : entries[k % entries.size()]);
    if (b.size() > setup.wLength)
        b.resize(setup.wLength);
    return ControlReply::Ok(b);
}

bool Asks(const CountField &f, const Setup &setup, int uac)
{
    if (f.uac && f.uac != uac)
        return false;
    if (std::string(f.name) == "string descriptor length")
        return setup.wValue >> 8 == 3 && (setup.wValue & 0xFF) != 0;
    return true;
}

// Makes every count request of `fields` answer with `count(field)`.
void Lie(VirtualDevice &device, const std::vector<const CountField *> &fields,
         const std::function<uint32_t(const CountField &)> &count, std::optional<uint16_t> wIndex = std::nullopt)
{
    int uac = device.UacVersion();
    for (const CountField *f : fields)
    {
        RequestRule rule;
        rule.bmRequestType = f->bmRequestType;
        rule.bRequest = f->bRequest;
        rule.wValue = f->wValue;
        rule.wIndex = wIndex;
        rule.action = RequestRule::Action::Compute;
        rule.compute = [f, uac, count](const Setup &setup, const ControlReply &answer) {
            return Asks(*f, setup, uac) ? Lie(*f, setup, answer, count(*f)) : answer;
        };
        device.AddRuleFirst(rule);
    }
}

uint32_t Largest(const CountField &f)
{
    return (uint32_t)((1ull << (8 * f.width)) - 1);
}

// Checks one lying start against the clean start of its profile: started,
// or failed with an error that names the step; a few times the clean
// start's requests at most, well under a second, and no setting the
// descriptors do not allow.
void ExpectBounded(const StartRun &run, const StartRun &clean, const DescriptorFacts &facts)
{
    EXPECT_TRUE(NT_SUCCESS(run.status) || NT_ERROR(run.status)) << std::hex << run.status;
    if (!NT_SUCCESS(run.status))
        EXPECT_NE(run.trace.find("StartDevice failed at step"), std::string::npos) << run.trace;
    // A setting of one-bit data is asked about at each rate its clock lists
    // (the clock set to the rate, then the interface's valid settings), and
    // a lying clock lists as many rates as the driver keeps (30).
    EXPECT_LE(run.requests, 3 * clean.requests + 3 * 30 * facts.oneBitSettings) << "clean start: " << clean.requests;
    EXPECT_LT(run.time, kSecond);
    EXPECT_TRUE(SettingsWithinDescriptors(run.values, clean.values, facts, std::max(run.nodes, clean.nodes)));
}

class BoundedWork : public uactest::Test
{
};

// Every built-in profile: each count lie alone and all of them at once at
// their largest values, then random counts.
TEST_F(BoundedWork, EveryProfileUnderLyingCounts)
{
    std::mt19937 random(2024);
    for (const auto &profile : testbed::ProfileNames())
    {
        SCOPED_TRACE(profile);
        StartRun clean = StartOnce(Device(profile));
        ASSERT_EQ(clean.left, 0u);
        DescriptorFacts facts = Facts(*Device(profile));
        std::vector<const CountField *> all, controls;
        for (const auto &f : CountFields())
        {
            all.push_back(&f);
            // The configuration's length stops every start at the probe.
            if (std::string(f.name) != "configuration length")
                controls.push_back(&f);
        }
        for (const CountField *f : all)
        {
            SCOPED_TRACE(f->name);
            auto device = Device(profile);
            Lie(*device, {f}, Largest);
            StartRun run = StartOnce(device);
            ExpectBounded(run, clean, facts);
            EXPECT_EQ(run.left, 0u);
        }
        {
            SCOPED_TRACE("every count at its largest");
            auto device = Device(profile);
            Lie(*device, controls, Largest);
            StartRun run = StartOnce(device);
            ExpectBounded(run, clean, facts);
            EXPECT_EQ(run.left, 0u);
        }
        for (int seed = 0; seed < 4; ++seed)
        {
            SCOPED_TRACE("random counts " + std::to_string(seed));
            auto device = Device(profile);
            Lie(*device, controls, [&random](const CountField &f) {
                return std::uniform_int_distribution<uint32_t>(0, Largest(f))(random);
            });
            StartRun run = StartOnce(device);
            ExpectBounded(run, clean, facts);
            EXPECT_EQ(run.left, 0u);
        }
        if (HasFailure())
            return;
    }
}

const CountField &Field(const char *name)
{
    for (const auto &f : CountFields())
        if (std::string(f.name) == name)
            return f;
    throw std::runtime_error(name);
}

// The nodes of the started device of a session.
IUacUnit *NodeOfType(host::DeviceSession &session, ULONG type, ULONG nth = 0)
{
    IAudioHal *hal = GetAdapterExtension(session.Fdo())->pDevice;
    for (ULONG i = 0; hal && i < hal->GetNodeCount(); ++i)
    {
        IUacUnit *node = nullptr;
        if (NT_SUCCESS(hal->GetNode(i, &node)) && node->GetNodeType() == type && nth-- == 0)
            return node;
    }
    return nullptr;
}

template <class I> I *As(IUacUnit *unit, REFIID iid)
{
    I *p = nullptr;
    if (!unit || !NT_SUCCESS(unit->QueryInterface(iid, reinterpret_cast<PVOID *>(&p))))
        return nullptr;
    p->Release(); // the device's list keeps it
    return p;
}

// Feature unit 2's vendor control map of 0xFFFF bytes, all bits set: the
// vendor controls get the channels of the descriptor and no more.
TEST_F(BoundedWork, VendorControlMapClaimingEveryChannel)
{
    struct Case
    {
        const char *profile;
        const char *length, *map;
        ULONG nodeType;
        ULONG channels; // of the unit's descriptor that the vendor node addresses
    };
    for (Case c :
         {Case{"uac2-headset", "UAC2 vendor control map length", "UAC2 vendor control map", UacNodeVendorSwitch, 2},
          Case{"uac1-rich", "UAC1 vendor control map length", "UAC1 vendor control map", UacNodeVendor, 2}})
    {
        SCOPED_TRACE(c.profile);
        StartRun clean = StartOnce(Device(c.profile));
        auto device = Device(c.profile);
        Lie(*device, {&Field(c.length), &Field(c.map)}, Largest, 0x0200);
        standin::registry::Clear();
        host::DeviceSession session(device, DriverEntry);
        StartRun run = Started(session);
        ASSERT_EQ(run.status, STATUS_SUCCESS);
        ExpectBounded(run, clean, Facts(*device));
        IUacUnit *vendor = NodeOfType(session, c.nodeType);
        ASSERT_NE(vendor, nullptr);
        if (c.nodeType == UacNodeVendorSwitch)
        {
            ULONG channels = 0;
            ASSERT_EQ(As<IBooleanControl>(vendor, IID_IBooleanControl)->GetChannelCount(&channels), STATUS_SUCCESS);
            EXPECT_EQ(channels, c.channels);
        }
        // No vendor-control request names a channel above the descriptor's.
        size_t beyond = 0;
        for (const auto &e : device->Log())
            beyond += (e.setup.bmRequestType & 0x60) != 0 && (e.setup.wValue >> 8) >= 0x80 &&
                      (e.setup.wValue & 0xFF) > c.channels;
        EXPECT_EQ(beyond, 0u);
        EXPECT_EQ(session.Close(), 0u);
    }
}

// An output terminal that reports 65,535 output types (more than a reply can
// carry), or 5,000 while its list holds its real ones: the terminal keeps its
// own type, or the kinds its list holds, each once.
TEST_F(BoundedWork, OutputTypeCountsBeyondEveryKind)
{
    struct Case
    {
        const char *profile;
        const char *field;
        uint32_t count;
        NTSTATUS status;
        ULONG types; // of output terminal 3
    };
    for (Case c : {Case{"uac1-headset", "UAC1 output types", 0xFFFF, STATUS_SUCCESS, 1},
                   Case{"uac2-rich", "UAC2 RANGE blocks", 0xFFFF, STATUS_SUCCESS, 1},
                   Case{"uac1-rich", "UAC1 output types", 5000, STATUS_SUCCESS, 3},
                   Case{"uac2-rich", "UAC2 RANGE blocks", 5000, STATUS_SUCCESS, 3}})
    {
        SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.count));
        StartRun clean = StartOnce(Device(c.profile));
        auto device = Device(c.profile);
        // Only the output-type requests lie.
        const CountField &f = Field(c.field);
        RequestRule rule;
        rule.bmRequestType = f.bmRequestType;
        rule.bRequest = f.bRequest;
        rule.wValue = 0x0800;
        rule.action = RequestRule::Action::Compute;
        rule.compute = [&f, c](const testbed::Setup &setup, const ControlReply &answer) {
            return Lie(f, setup, answer, c.count);
        };
        device->AddRuleFirst(rule);
        standin::registry::Clear();
        host::DeviceSession session(device, DriverEntry);
        StartRun run = Started(session);
        EXPECT_EQ(run.status, c.status);
        ExpectBounded(run, clean, Facts(*device));
        if (NT_SUCCESS(c.status))
        {
            ULONG types = 0;
            ITerminalInfo *jack = As<ITerminalInfo>(NodeOfType(session, UacNodeOutputTerminal), IID_ITerminalInfo);
            ASSERT_NE(jack, nullptr);
            EXPECT_EQ(jack->GetTypeCount(&types), STATUS_SUCCESS);
            // Each output-type node names one type; the select node all of them.
            IOutputSelector *select =
                As<IOutputSelector>(NodeOfType(session, UacNodeOutputSelect), IID_IOutputSelector);
            if (c.types > 1)
            {
                ASSERT_NE(select, nullptr);
                ASSERT_EQ(select->GetTypeCount(&types), STATUS_SUCCESS);
            }
            else
            {
                EXPECT_EQ(select, nullptr);
            }
            EXPECT_EQ(types, c.types);
        }
        EXPECT_EQ(session.Close(), 0u);
    }
}

// A device that ignores wLength and sends its whole vendor control map: the
// bus reports the overrun, the unit goes on without a map, and the start
// without the vendor switch the map would have given.
TEST_F(BoundedWork, AnOverrunMapIsNoMap)
{
    for (bool overrun : {false, true})
    {
        SCOPED_TRACE(overrun ? "overrun" : "clean");
        auto device = Device("uac2-rich");
        RequestRule rule;
        rule.bmRequestType = 0xA1;
        rule.bRequest = testbed::uac::MEM;
        rule.wValue = 0x0000;
        rule.wIndex = 0x0200;
        rule.action = RequestRule::Action::Compute;
        rule.overrun = overrun;
        rule.compute = [overrun](const testbed::Setup &, const ControlReply &answer) {
            ControlReply r = answer;
            if (overrun)
                r.data.insert(r.data.end(), 8, 0xFF);
            return r;
        };
        device->AddRuleFirst(rule);
        host::DeviceSession session(device, DriverEntry);
        ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
        const testbed::RequestLogEntry *map = nullptr;
        for (const auto &e : device->Log())
            if (e.setup.bmRequestType == 0xA1 && e.setup.bRequest == testbed::uac::MEM && e.setup.wValue == 0)
                map = &e;
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->in.size() > map->setup.wLength, overrun);
        EXPECT_EQ(NodeOfType(session, UacNodeVendorSwitch) != nullptr, !overrun);
        EXPECT_EQ(session.Close(), 0u);
    }
}

// A vendor hook chained in front of the profile's vendor model changes only
// the output-type count; the model still answers the list and the jacks.
// A count no reply can hold leaves the terminal its own type; a count far
// above the list keeps the kinds the list holds.
TEST_F(BoundedWork, ChainedHookInflatesTheOutputTypeCount)
{
    struct Case
    {
        uint16_t count;
        ULONG types;
    };
    for (Case c : {Case{3, 3}, Case{200, 3}, Case{0xFFFF, 1}})
    {
        SCOPED_TRACE(c.count);
        auto device = testbed::MakeUac1RichDevice();
        size_t lists = 0;
        device->ChainVendorHook(
            [&](const testbed::Setup &setup, const uint8_t *, const std::function<ControlReply()> &answer) {
                ControlReply r = answer();
                if (setup.bRequest == 0x86 && setup.wValue == 0x0800 && r.data.size() >= 2)
                {
                    r.data[0] = (uint8_t)c.count;
                    r.data[1] = (uint8_t)(c.count >> 8);
                    lists += setup.wLength > 2;
                }
                return r;
            });
        host::DeviceSession session(device, DriverEntry);
        ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
        // The list was asked for only when a reply could hold it, and then
        // for no more entries than the driver has kinds.
        EXPECT_EQ(lists, c.types > 1 ? 1u : 0u);
        for (const auto &e : device->Log())
            if (e.setup.bRequest == 0x86)
                EXPECT_LE(e.setup.wLength, 2 + 6 * ENDPOINT_KIND_COUNT);
        ULONG types = 1;
        IOutputSelector *select = As<IOutputSelector>(NodeOfType(session, UacNodeOutputSelect), IID_IOutputSelector);
        if (select)
            ASSERT_EQ(select->GetTypeCount(&types), STATUS_SUCCESS);
        EXPECT_EQ(types, c.types);
        // The model still answers the jack list of the terminal's first type.
        ITerminalInfo *jack = As<ITerminalInfo>(NodeOfType(session, UacNodeOutputTerminal), IID_ITerminalInfo);
        ASSERT_NE(jack, nullptr);
        ULONG jacks = 0;
        EXPECT_EQ(jack->GetJackCount(&jacks, 0), STATUS_SUCCESS);
        EXPECT_EQ(jacks, 1u);
        EXPECT_EQ(session.Close(), 0u);
    }
}
} // namespace
