// Device families over stream-engine doubles: endpoint capability rules,
// the record of an engine index, the renaming of wave subdevices after an
// output-type switch, and the power sequence.
#include "core/DeviceFamily.h"
#include "portcls/fixture.h"
#include "testbed/host/pnp_manager.h"
#include "support/verifier_check.h"

#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
using Log = std::vector<std::string>;

// An output-select node whose type change the test sets.
class FakeSelect : public IUacUnit, public IOutputSelector
{
  public:
    STDMETHODIMP QueryInterface(REFIID iid, PVOID *out) override
    {
        if (iid == IID_IOutputSelector)
            *out = static_cast<IOutputSelector *>(this);
        else if (iid == IID_IUacUnit || iid == IID_IUnknown)
            *out = static_cast<IUacUnit *>(this);
        else
        {
            *out = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return 1;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return 1;
    }
    STDMETHODIMP_(ULONG) GetId() override
    {
        return 9;
    }
    STDMETHODIMP_(ULONG) GetNodeType() override
    {
        return UacNodeOutputSelect;
    }
    STDMETHODIMP_(ULONG) GetSourceCount() override
    {
        return 0;
    }
    STDMETHODIMP GetSourceIds(ULONG *, ULONG *) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP ApplyValues() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP RefreshFromDevice() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP OnStart() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP OnStop() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetSourceIds(ULONG, const ULONG *) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetKind(ULONG *type) override
    {
        *type = kind;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetTypeCount(ULONG *count) override
    {
        *count = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetTypes(ULONG *) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SelectType(ULONG) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) IsTypeChanged() override
    {
        return changed;
    }
    STDMETHODIMP ClearTypeChanged() override
    {
        changed = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP AddClient(IOutputTypeClient *) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Init(ULONG, ULONG, const ULONG *) override
    {
        return STATUS_SUCCESS;
    }
    ULONG kind = 0;
    ULONG changed = 0;
};

// A stream engine that records what the family asks of it.
class FakeEngine : public IStreamEngine
{
  public:
    FakeEngine(Log *log, std::string tag, ULONG direction, ULONG kind, std::u16string name)
        : m_log(log), m_tag(std::move(tag)), m_direction(direction), m_kind(kind), name(std::move(name))
    {
    }
    STDMETHODIMP QueryInterface(REFIID, PVOID *out) override
    {
        *out = nullptr;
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
    STDMETHODIMP_(ULONG) GetDirection() override
    {
        return m_direction;
    }
    STDMETHODIMP_(ULONG) GetEndpointKind() override
    {
        return select ? select->kind : m_kind;
    }
    STDMETHODIMP SetName(PCWSTR text) override
    {
        name = reinterpret_cast<const char16_t *>(text);
        m_log->push_back(m_tag + " name " + std::string(name.begin(), name.end()));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetName(PWSTR buffer) override
    {
        memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) GetFormatCount() override
    {
        return 0;
    }
    STDMETHODIMP GetFormat(ULONG, PWAVEFORMATEXTENSIBLE) override
    {
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) GetNodeCount() override
    {
        return select ? 1 : 0;
    }
    STDMETHODIMP GetNode(ULONG index, IUacUnit **node) override
    {
        *node = index == 0 && select ? select.get() : nullptr;
        return *node ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP SetWaveMiniportFactory(PFN_CREATE_MINIPORT, REFCLSID) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetTopology(PUNKNOWN, PUNKNOWN) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP InstallWaveSubdevice(PDEVICE_OBJECT, PIRP, PUNKNOWN) override
    {
        m_log->push_back(m_tag + " install");
        return STATUS_SUCCESS;
    }
    STDMETHODIMP RemoveWaveSubdevice(PDEVICE_OBJECT, PIRP, PUNKNOWN) override
    {
        m_log->push_back(m_tag + " remove at " + std::to_string(standin::Now() / standin::kMs));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP IsFormatSupported(PWAVEFORMATEXTENSIBLE) override
    {
        return STATUS_NO_MATCH;
    }
    STDMETHODIMP RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID *) override
    {
        return STATUS_UNSUCCESSFUL;
    }
    STDMETHODIMP UnregisterCallback(PVOID) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetPowerState(DEVICE_POWER_STATE state) override
    {
        m_log->push_back(m_tag + " power D" + std::to_string((int)state - 1));
        return STATUS_SUCCESS;
    }
    std::unique_ptr<FakeSelect> select;
    ULONG refs = 0;

  private:
    Log *m_log;
    std::string m_tag;
    ULONG m_direction, m_kind;

  public:
    std::u16string name;
};

// Families whose probe adds the test's engines and sets capability words.
template <class Base> class TestFamily : public Base
{
  public:
    template <class... A>
    TestFamily(std::vector<FakeEngine *> engines, EndpointCaps caps, A... args)
        : Base(args...), m_engines(std::move(engines)), m_caps(caps)
    {
    }
    STDMETHODIMP ProbeDevice() override
    {
        this->m_Caps = m_caps;
        for (FakeEngine *e : m_engines)
            this->AddStreamEngine(e);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP OnPowerUp() override
    {
        this->m_log->push_back("power up");
        return STATUS_SUCCESS;
    }
    Log *m_log = nullptr;

  private:
    std::vector<FakeEngine *> m_engines;
    EndpointCaps m_caps;
};
using Uac1Family = TestFamily<CUac1Device>;
using Uac2Family = TestFamily<CUac2Device>;

EndpointCaps Caps(ULONG caps, ULONG caps2, ULONG flags)
{
    EndpointCaps c{};
    c.m_ulCaps = caps;
    c.m_ulCaps2 = caps2;
    c.m_ulEndpointFlags = flags;
    return c;
}

// The driver's device added on a PDO by the PnP manager: a real FDO with the
// adapter extension and a driver key.
class Families : public uactest::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(pnp.LoadDriver(DriverEntry, u"globaltopo"), STATUS_SUCCESS);
        ASSERT_EQ(pnp.AddDevice(bus.pdo), STATUS_SUCCESS);
        fdo = host::PnpManager::Top(bus.pdo);
        ext = GetAdapterExtension(fdo);
    }
    void TearDown() override
    {
        pnp.Remove(bus.pdo);
        EXPECT_EQ(pnp.UnloadDriver(), 0u);
        uactest::Test::TearDown();
    }
    template <class F> F *Make(std::vector<FakeEngine *> engines, EndpointCaps caps, USHORT vid, USHORT pid)
    {
        F *family;
        if constexpr (std::is_same_v<F, Uac1Family>)
            family = new (NonPagedPool, 'tseT') F(engines, caps, nullptr, vid, pid, (ULONG)'tseT');
        else
            family = new (NonPagedPool, 'tseT') F(engines, caps, nullptr, vid, pid);
        family->m_log = &log;
        family->GetInnerUnknown()->AddRef();
        EXPECT_EQ(static_cast<IAudioHal *>(family)->Init(nullptr, fdo, ext->pLowerDeviceObject, bus.pdo),
                  STATUS_SUCCESS);
        return family;
    }
    pctest::BusStack bus;
    host::PnpManager pnp;
    PDEVICE_OBJECT fdo = nullptr;
    AdapterExtension *ext = nullptr;
    Log log;
};
} // namespace

TEST_F(Families, EndpointRulesGiveEachEndpointItsRecord)
{
    struct Case
    {
        const char *name;
        bool uac2;
        USHORT vid, pid;
        ULONG engines; // number of engines the device has (UAC2 S/PDIF rule)
        ULONG direction, kind;
        EndpointCaps expected;
    } cases[] = {
        {"UAC1 render", false, 0x1209, 1, 1, 0, 2, Caps(0x3E10A0, 12, 0x41)},
        {"UAC1 S/PDIF: all zero", false, 0x1209, 1, 1, 0, 3, Caps(0, 0, 0)},
        {"UAC1 E17A:0A82 S/PDIF keeps flags", false, 0xE17A, 0x0A82, 1, 0, 3, Caps(0x3E10A0, 0, 0x41)},
        {"UAC1 E17A:0A82 capture mic", false, 0xE17A, 0x0A82, 1, 1, 7, Caps(0x3E10A0 | 0x800000, 0, 0x41)},
        {"UAC2 capture mic", true, 0x1209, 1, 1, 1, 7, Caps(0x3E10A0 & 0x28000, 0, 0x12)},
        {"UAC2 capture line", true, 0x1209, 1, 1, 1, 6, Caps(0, 0, 0x12)},
        {"UAC2 capture S/PDIF", true, 0x1209, 1, 1, 1, 3, Caps(0, 0, 0)},
        {"UAC2 render S/PDIF, one engine", true, 0x1209, 1, 1, 0, 3, Caps(0, 0, 0x41)},
        {"UAC2 render S/PDIF, two engines", true, 0x1209, 1, 2, 0, 3, Caps(0, 0, 0)},
        {"UAC2 render headphones", true, 0x1209, 1, 1, 0, 2, Caps(0x3E10A0 & 0x3FE0FF, 0, 0x41)},
        {"UAC2 E2B4:3C41 headphones", true, 0xE2B4, 0x3C41, 1, 1, 2, Caps(0x603F, 0, 3)},
        {"UAC2 E2B4:3C41 mic", true, 0xE2B4, 0x3C41, 1, 0, 7, Caps(0x29000, 0, 0)},
        {"UAC2 E2B4:3C41 line", true, 0xE2B4, 0x3C41, 1, 0, 6, Caps(0, 0, 0)},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<FakeEngine>> owned;
        std::vector<FakeEngine *> engines;
        for (ULONG i = 0; i < c.engines; ++i)
        {
            owned.push_back(std::make_unique<FakeEngine>(&log, "e", 0, 2, u"x"));
            engines.push_back(owned.back().get());
        }
        EndpointCaps words = Caps(0x3E10A0, 12, 0x41);
        CAudioHal *family = c.uac2 ? static_cast<CAudioHal *>(Make<Uac2Family>(engines, words, c.vid, c.pid))
                                   : static_cast<CAudioHal *>(Make<Uac1Family>(engines, words, c.vid, c.pid));
        EndpointCaps got;
        memset(&got, 0xEE, sizeof(got));
        ASSERT_EQ(static_cast<IAudioHal *>(family)->QueryEndpointCaps(c.direction, c.kind, &got), STATUS_SUCCESS);
        EXPECT_EQ(0, memcmp(&got, &c.expected, sizeof(got)))
            << std::hex << got.m_ulCaps << " " << got.m_ulCaps2 << " " << got.m_ulEndpointFlags;
        EXPECT_EQ(static_cast<IAudioHal *>(family)->QueryEndpointCaps(c.direction, c.kind, nullptr),
                  STATUS_UNSUCCESSFUL);
        family->GetInnerUnknown()->Release();
    }
}

TEST_F(Families, AnIndexPastTheLastEngineAnswersTheLastEnginesRecord)
{
    FakeEngine render(&log, "r", 0, 2, u"HPOut00"), spdif(&log, "s", 0, 3, u"SPDIFOut00"),
        mic(&log, "m", 1, 7, u"MicIn00");
    auto *family = Make<Uac1Family>({&render, &spdif, &mic}, Caps(0x24, 8, 2), 0x1209, 1);
    IAudioHal *hal = family;
    struct Case
    {
        ULONG index;
        EndpointCaps expected;
    } cases[] = {{0, Caps(0x24, 8, 2)}, {1, Caps(0, 0, 0)}, {2, Caps(0x24, 8, 2)}, {5, Caps(0x24, 8, 2)}};
    for (const Case &c : cases)
    {
        EndpointCaps got;
        memset(&got, 0xEE, sizeof(got));
        ASSERT_EQ(hal->GetEndpointCaps(c.index, &got), STATUS_SUCCESS);
        EXPECT_EQ(0, memcmp(&got, &c.expected, sizeof(got))) << c.index;
    }
    family->GetInnerUnknown()->Release();
    for (FakeEngine *e : {&render, &spdif, &mic})
        EXPECT_EQ(e->refs, 0u);
}

TEST_F(Families, RefreshRenamesOnlySwitchedEnginesWithTheirLastNumber)
{
    // Render HPOut00 and HPOut01 (headphones handed out twice), capture
    // MicIn00; render engines of the microphone kind do not disturb the
    // capture numbering.
    FakeEngine hp0(&log, "hp0", 0, 2, u"HPOut00"), hp1(&log, "hp1", 0, 2, u"HPOut01"),
        mic(&log, "mic", 1, 7, u"MicIn00"), micOut(&log, "micOut", 0, 7, u"MicOut00");
    for (FakeEngine *e : {&hp0, &mic})
        e->select = std::make_unique<FakeSelect>();
    hp0.select->kind = 2;
    mic.select->kind = 7;
    ext->RenderCounters[2] = 2;
    ext->RenderCounters[7] = 1;
    ext->CaptureCounters[7] = 1;
    auto *family = Make<Uac1Family>({&hp0, &hp1, &mic, &micOut}, Caps(0, 0, 0), 0x1209, 1);
    IDeviceFamily *f = family;

    // Nothing switched: nothing happens.
    log.clear();
    EXPECT_EQ(f->RefreshSubdevices(3), STATUS_SUCCESS);
    EXPECT_TRUE(log.empty());

    // The capture engine switched: removed, named MicIn00 again, installed.
    mic.select->changed = 1;
    EXPECT_EQ(f->RefreshSubdevices(3), STATUS_SUCCESS);
    EXPECT_EQ(log, (Log{"mic remove at " + std::to_string(standin::Now() / standin::kMs), "mic name MicIn00",
                        "mic install"}));
    EXPECT_EQ(mic.select->changed, 0u);

    // hp0 switched to speakers: SPK was never handed out, so number 0.
    log.clear();
    hp0.select->kind = 1;
    hp0.select->changed = 1;
    EXPECT_EQ(f->RefreshSubdevices(3), STATUS_SUCCESS);
    EXPECT_EQ(hp0.name, u"SPKOut00");

    // hp0 switches back to headphones: the last headphone number (01) is
    // taken by hp1, so it gets the next free one instead of a duplicate.
    hp0.select->kind = 2;
    hp0.select->changed = 1;
    EXPECT_EQ(f->RefreshSubdevices(3), STATUS_SUCCESS);
    EXPECT_EQ(hp0.name, u"HPOut02");
    EXPECT_EQ(ext->RenderCounters[2], 3);
    EXPECT_EQ(hp1.name, u"HPOut01");
    family->GetInnerUnknown()->Release();
}

TEST_F(Families, Uac2PausesBetweenRemoveAndInstallWhenConfigured)
{
    for (ULONG delay : {0u, 50u})
    {
        SCOPED_TRACE(delay);
        FakeEngine mic(&log, "mic", 1, 7, u"MicIn00");
        mic.select = std::make_unique<FakeSelect>();
        mic.select->kind = 7;
        mic.select->changed = 1;
        ext->CaptureCounters[7] = 1;
        if (delay)
            CSettingsStore::AccessNamed(fdo, SETTINGS_WRITE, &delay, sizeof(delay), u"UpdateMiniportDelay");
        auto *family = Make<Uac2Family>({&mic}, Caps(0, 0, 0), 0x1209, 1);
        ULONGLONG t0 = standin::Now();
        EXPECT_EQ(static_cast<IDeviceFamily *>(family)->RefreshSubdevices(1), STATUS_SUCCESS);
        EXPECT_EQ(standin::Now() - t0, delay * standin::kMs);
        family->GetInnerUnknown()->Release();
    }
}

TEST_F(Families, PowerUpRunsInOrderAndTheSameStateDoesNothing)
{
    FakeEngine a(&log, "a", 0, 2, u"HPOut00"), b(&log, "b", 1, 7, u"MicIn00");
    auto *family = Make<Uac1Family>({&a, &b}, Caps(0, 0, 0), 0x1209, 1);
    auto power = [&](DEVICE_POWER_STATE s) {
        POWER_STATE state;
        state.DeviceState = s;
        static_cast<IAdapterPowerManagement *>(family)->PowerChangeState(state);
    };
    log.clear();
    power(PowerDeviceD0);
    EXPECT_TRUE(log.empty());
    power(PowerDeviceD3);
    EXPECT_EQ(log, (Log{"a power D3", "b power D3"}));
    log.clear();
    power(PowerDeviceD0);
    EXPECT_EQ(log, (Log{"power up", "a power D0", "a install", "b power D0", "b install"}));
    family->GetInnerUnknown()->Release();
}
