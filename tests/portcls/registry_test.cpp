// Registry keys and device properties through the port class, and the COM
// and pool basics they rest on.
#include "fixture.h"

#include <vector>

using pctest::Ustr;
namespace verifier = standin::verifier;

namespace
{
class PcRegistry : public uactest::Test
{
  protected:
    pctest::BusStack bus;
    pctest::PlainFdo stack{bus.pdo};

    std::vector<uint8_t> Stored(const std::u16string &path, const std::u16string &name, ULONG *type = nullptr)
    {
        std::vector<uint8_t> data;
        ULONG t = 0;
        if (!standin::registry::GetValue(path, name, &t, &data))
            return {};
        if (type)
            *type = t;
        return data;
    }
};

PREGISTRYKEY OpenKey(PDEVICE_OBJECT fdo, ULONG type, NTSTATUS *status = nullptr)
{
    PREGISTRYKEY key = nullptr;
    NTSTATUS s = PcNewRegistryKey(&key, nullptr, type, KEY_ALL_ACCESS, fdo, nullptr, nullptr, 0, nullptr);
    if (status)
        *status = s;
    return key;
}

PREGISTRYKEY SubKey(PREGISTRYKEY parent, const char16_t *name, ULONG *disposition, NTSTATUS *status = nullptr)
{
    UNICODE_STRING u = Ustr(name);
    PREGISTRYKEY key = nullptr;
    NTSTATUS s = parent->NewSubKey(&key, nullptr, KEY_ALL_ACCESS, &u, REG_OPTION_NON_VOLATILE, disposition);
    if (status)
        *status = s;
    return key;
}
} // namespace

TEST_F(PcRegistry, EachKeyTypeOpensTheDeviceNodesKeyOfThePdo)
{
    struct Case
    {
        ULONG type;
        std::u16string path;
    } cases[] = {
        {DriverRegistryKey, standin::DriverKeyPath(bus.pdo)},
        {DeviceRegistryKey, standin::DeviceKeyPath(bus.pdo)},
        {HwProfileRegistryKey, standin::HwProfileKeyPath(bus.pdo)},
    };
    for (auto &c : cases)
    {
        NTSTATUS status;
        PREGISTRYKEY key = OpenKey(stack.fdo, c.type, &status);
        ASSERT_EQ(status, STATUS_SUCCESS) << c.type;
        ASSERT_NE(key, nullptr);
        ULONG value = 0x11223344 + c.type;
        UNICODE_STRING name = Ustr(u"Probe");
        EXPECT_EQ(key->SetValueKey(&name, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
        ULONG type = 0;
        auto data = Stored(c.path, u"Probe", &type);
        ASSERT_EQ(data.size(), 4u) << c.type;
        EXPECT_EQ(type, (ULONG)REG_DWORD);
        EXPECT_EQ(data[0] | data[1] << 8 | data[2] << 16 | (ULONG)data[3] << 24, value);
        EXPECT_EQ(key->Release(), 0u);
    }
}

TEST_F(PcRegistry, SettingsSubkeyIsCreatedOnceThenOpenedAndValuesRoundTrip)
{
    PREGISTRYKEY driverKey = OpenKey(stack.fdo, DriverRegistryKey);
    ASSERT_NE(driverKey, nullptr);
    ULONG disposition = 0;
    PREGISTRYKEY settings = SubKey(driverKey, u"Settings", &disposition);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    EXPECT_TRUE(standin::registry::KeyExists(standin::DriverKeyPath(bus.pdo) + u"\\Settings"));

    UCHAR blob[5] = {1, 2, 3, 4, 5};
    UNICODE_STRING name = Ustr(u"NeedMuteLED");
    ASSERT_EQ(settings->SetValueKey(&name, REG_BINARY, blob, sizeof blob), STATUS_SUCCESS);
    settings->Release();

    // Opened again: the same key, the value is there.
    settings = SubKey(driverKey, u"settings", &disposition);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    UCHAR buffer[64];
    ULONG result = 0;
    ASSERT_EQ(settings->QueryValueKey(&name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->Type, (ULONG)REG_BINARY);
    ASSERT_EQ(info->DataLength, 5u);
    EXPECT_EQ(memcmp(info->Data, blob, 5), 0);
    // Too small for the header: the needed size is answered.
    EXPECT_EQ(settings->QueryValueKey(&name, KeyValuePartialInformation, buffer, 4, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, (ULONG)(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 5));
    UNICODE_STRING missing = Ustr(u"Missing");
    EXPECT_EQ(settings->QueryValueKey(&missing, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // Enumeration sees the value under Settings and Settings under the driver key.
    ASSERT_EQ(settings->EnumerateValueKey(0, KeyValueBasicInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto *basic = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
    EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"NeedMuteLED");
    EXPECT_EQ(settings->EnumerateValueKey(1, KeyValueBasicInformation, buffer, sizeof buffer, &result),
              STATUS_NO_MORE_ENTRIES);
    bool found = false;
    for (ULONG i = 0;; ++i)
    {
        NTSTATUS s = driverKey->EnumerateKey(i, KeyBasicInformation, buffer, sizeof buffer, &result);
        if (s == STATUS_NO_MORE_ENTRIES)
            break;
        ASSERT_EQ(s, STATUS_SUCCESS);
        auto *k = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
        found |= std::u16string(k->Name, k->NameLength / 2) == u"Settings";
    }
    EXPECT_TRUE(found);
    ASSERT_EQ(settings->QueryKey(KeyFullInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<PKEY_FULL_INFORMATION>(buffer)->Values, 1u);

    // A deleted key is gone from the hive and refuses further use.
    PREGISTRYKEY child = SubKey(settings, u"Child", &disposition);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(settings->DeleteKey(), STATUS_ACCESS_DENIED); // has a subkey
    EXPECT_EQ(child->DeleteKey(), STATUS_SUCCESS);
    EXPECT_FALSE(standin::registry::KeyExists(standin::DriverKeyPath(bus.pdo) + u"\\Settings\\Child"));
    EXPECT_EQ(child->SetValueKey(&name, REG_BINARY, blob, 1), STATUS_INVALID_HANDLE);
    EXPECT_EQ(child->DeleteKey(), STATUS_INVALID_HANDLE);
    child->Release();
    settings->Release();
    driverKey->Release();
}

TEST_F(PcRegistry, QueryRegistryValuesDirectAndDefaults)
{
    PREGISTRYKEY key = OpenKey(stack.fdo, DriverRegistryKey);
    ASSERT_NE(key, nullptr);
    ULONG stored = 7;
    UNICODE_STRING name = Ustr(u"Present");
    key->SetValueKey(&name, REG_DWORD, &stored, 4);
    ULONG present = 0, absent = 0, def = 99;
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, (PWSTR)u"Present", &present, REG_DWORD, &def, 4};
    table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, (PWSTR)u"Absent", &absent, REG_DWORD, &def, 4};
    EXPECT_EQ(key->QueryRegistryValues(table, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(present, 7u);
    EXPECT_EQ(absent, 99u);
    table[1].Flags |= RTL_QUERY_REGISTRY_REQUIRED;
    EXPECT_EQ(key->QueryRegistryValues(table, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    key->Release();
}

TEST_F(PcRegistry, BadRequestsAndFailuresLeaveNothingBehind)
{
    PREGISTRYKEY key = reinterpret_cast<PREGISTRYKEY>(1);
    EXPECT_EQ(
        PcNewRegistryKey(nullptr, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, stack.fdo, nullptr, nullptr, 0, nullptr),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, 77, KEY_ALL_ACCESS, stack.fdo, nullptr, nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, nullptr, nullptr, nullptr, 0, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        PcNewRegistryKey(&key, nullptr, GeneralRegistryKey, KEY_ALL_ACCESS, nullptr, nullptr, nullptr, 0, nullptr),
        STATUS_INVALID_PARAMETER);

    // A read-only key refuses writes.
    ASSERT_EQ(PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_READ, stack.fdo, nullptr, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    ULONG v = 1;
    UNICODE_STRING name = Ustr(u"X");
    EXPECT_EQ(key->SetValueKey(&name, REG_DWORD, &v, 4), STATUS_ACCESS_DENIED);
    key->Release();

    // No memory for the key object: the handle is closed, nothing leaks.
    verifier::FailAllocationsWithTag(verifier::Tag("PcRg"), 1);
    key = nullptr;
    EXPECT_EQ(
        PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, stack.fdo, nullptr, nullptr, 0, nullptr),
        STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(key, nullptr);
    verifier::ClearInjections();

    // A general key by absolute name, created with its disposition.
    standin::registry::CreateKey(u"\\Registry\\Machine\\SOFTWARE");
    UNICODE_STRING path = Ustr(u"\\Registry\\Machine\\SOFTWARE\\PcTest");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    ULONG disposition = 0;
    ASSERT_EQ(PcNewRegistryKey(&key, nullptr, GeneralRegistryKey, KEY_ALL_ACCESS, nullptr, nullptr, &oa,
                               REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    EXPECT_TRUE(standin::registry::KeyExists(u"\\Registry\\Machine\\SOFTWARE\\PcTest"));
    key->Release();
}

TEST_F(PcRegistry, DevicePropertiesComeFromThePdosNode)
{
    // Multi-string hardware ids, most specific first, double-terminated.
    std::u16string expected =
        std::u16string(u"USB\\VID_1234&PID_5678&REV_0100") + u'\0' + u"USB\\VID_1234&PID_5678" + u'\0' + u'\0';
    ULONG needed = 0;
    EXPECT_EQ(PcGetDeviceProperty(stack.fdo, DevicePropertyHardwareID, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, (ULONG)(expected.size() * 2));
    std::vector<char16_t> buffer(500);
    ULONG got = 0;
    ASSERT_EQ(PcGetDeviceProperty(stack.fdo, DevicePropertyHardwareID, 1000, buffer.data(), &got), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer.data(), got / 2), expected);
    ASSERT_EQ(PcGetDeviceProperty(stack.fdo, DevicePropertyDeviceDescription, 1000, buffer.data(), &got),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer.data()), u"Test Audio");
    EXPECT_EQ(PcGetDeviceProperty(nullptr, DevicePropertyHardwareID, 1000, buffer.data(), &got),
              STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// COM basics
// ---------------------------------------------------------------------------
namespace
{
DEFINE_GUIDSTRUCT_INLINE(IID_ITestThing, 0x5A0C1E57, 0x0001, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 1);
DECLARE_INTERFACE_(ITestThing, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(int, Value)() PURE;
};

int g_destroyed;

class CThing : public ITestThing, public CUnknown
{
  public:
    IMP_CONSTRUCTOR(CThing)
    ~CThing() override
    {
        ++g_destroyed;
    }
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP_(int) Value() override
    {
        return 42 + m_Zero;
    }
    int m_Zero;
};

STDMETHODIMP CThing::NonDelegatingQueryInterface(REFIID id, PVOID *object)
{
    if (IsEqualGUID(id, IID_IUnknown))
        *object = GetInnerUnknown();
    else if (IsEqualGUID(id, IID_ITestThing))
        *object = static_cast<ITestThing *>(this);
    else
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown *>(*object)->AddRef();
    return STATUS_SUCCESS;
}

// An outer object that counts what reaches it.
struct Outer : IUnknown
{
    int queries = 0;
    LONG refs = 0;
    STDMETHODIMP QueryInterface(REFIID, PVOID *object) override
    {
        ++queries;
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return ++refs;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return --refs;
    }
};
class PcCom : public uactest::Test
{
};
} // namespace

TEST_F(PcCom, ObjectsLiveInTaggedZeroedPoolAndDieWithTheLastReference)
{
    g_destroyed = 0;
    verifier::FailAllocationsWithTag(verifier::Tag("TOPO"), 1);
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(1);
    EXPECT_EQ(PcCreateUnknownObject<CThing>(&unknown, nullptr, NonPagedPool, 'OPOT'), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unknown, nullptr);
    ASSERT_EQ(PcCreateUnknownObject<CThing>(&unknown, nullptr, NonPagedPool, 'OPOT'), STATUS_SUCCESS);
    EXPECT_EQ(verifier::LiveBlockCount(verifier::Tag("TOPO")), 1u);

    ITestThing *thing = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_ITestThing, (PVOID *)&thing), STATUS_SUCCESS);
    EXPECT_EQ(thing->Value(), 42); // the member was zeroed by the pool new
    PVOID none = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(thing->QueryInterface(IID_IRegistryKey, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
    // QueryInterface for IUnknown through any face answers the same identity.
    PUNKNOWN again = nullptr;
    ASSERT_EQ(thing->QueryInterface(IID_IUnknown, (PVOID *)&again), STATUS_SUCCESS);
    EXPECT_EQ(again, unknown);
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(thing->Release(), 1u);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(verifier::LiveBlockCount(verifier::Tag("TOPO")), 0u);
}

TEST_F(PcCom, AggregatedObjectDelegatesToItsOuterObject)
{
    g_destroyed = 0;
    Outer outer;
    PUNKNOWN inner = nullptr;
    ASSERT_EQ(PcCreateUnknownObject<CThing>(&inner, &outer, PagedPool, 'tseT'), STATUS_SUCCESS);
    ITestThing *thing = nullptr;
    // The inner IUnknown answers the object's interfaces itself...
    ASSERT_EQ(inner->QueryInterface(IID_ITestThing, (PVOID *)&thing), STATUS_SUCCESS);
    // ...and that reference is the outer object's.
    EXPECT_EQ(outer.refs, 1);
    PVOID p;
    EXPECT_EQ(thing->QueryInterface(IID_ITestThing, &p), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outer.queries, 1);
    thing->Release();
    EXPECT_EQ(outer.refs, 0);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}
