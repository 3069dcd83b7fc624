// Device families over stream-engine doubles: endpoint capability rules,
// the record of an engine index, the renaming of wave subdevices after an
// output-type switch, and the power sequence.
#include "core/DeviceFamily.h"
#include "engine_doubles.h"
#include "portcls/fixture.h"
#include "testbed/host/pnp_manager.h"
#include "support/verifier_check.h"

#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
using namespace coretest;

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

TEST_F(Families, StartNamesEachEngineByKindAndDirectionAndCountsOn)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<ULONG, ULONG>> engines; // direction, kind (raw)
        ULONG endpointFlags;
        std::vector<std::u16string> names;            // after the first start
        std::vector<std::u16string> namesAgain;       // after a second start on the same FDO
        bool asio;
    } cases[] = {
        {"two headphones and a microphone", {{0, 2}, {0, 2}, {1, 7}}, 0, {u"HPOut00", u"HPOut01", u"MicIn00"},
         {u"HPOut02", u"HPOut03", u"MicIn01"}, false},
        {"speakers", {{0, 1}, {0, 1}}, 2, {u"SPKOut00", u"SPKOut01"}, {u"SPKOut02", u"SPKOut03"}, true},
        {"a kind out of range names a plain stream", {{0, 0xC0000001}, {1, 19}}, 0, {u"StreamOut00", u"StreamIn00"},
         {u"StreamOut01", u"StreamIn01"}, false},
        {"render and capture of one kind count apart", {{1, 7}, {0, 7}, {1, 7}}, 0,
         {u"MicIn00", u"MicOut00", u"MicIn01"}, {u"MicIn02", u"MicOut01", u"MicIn03"}, false},
        {"no engine", {}, 2, {}, {}, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        memset(ext->RenderCounters, 0, sizeof(ext->RenderCounters));
        memset(ext->CaptureCounters, 0, sizeof(ext->CaptureCounters));
        std::vector<std::unique_ptr<FakeEngine>> owned;
        std::vector<FakeEngine *> engines;
        for (auto &[direction, kind] : c.engines)
        {
            owned.push_back(std::make_unique<FakeEngine>(&log, std::string("e").append(std::to_string(owned.size())),
                                                         direction, 0, u""));
            owned.back()->rawKind = kind;
            engines.push_back(owned.back().get());
        }
        auto *family = Make<Uac1Family>(engines, Caps(0, 0, c.endpointFlags), 0x1209, 1);
        WCHAR name[51];
        for (int start = 0; start < 2; ++start)
        {
            log.clear();
            BOOLEAN asio = FALSE;
            ASSERT_EQ(InstallStreamEngines(fdo, nullptr, family, family->GetInnerUnknown(), nullptr, nullptr, name,
                                           RTL_NUMBER_OF(name), &asio),
                      STATUS_SUCCESS);
            const auto &expected = start == 0 ? c.names : c.namesAgain;
            ASSERT_EQ(engines.size(), expected.size());
            for (size_t i = 0; i < engines.size(); ++i)
                EXPECT_EQ(engines[i]->name, expected[i]) << i;
            EXPECT_EQ(asio != FALSE, c.asio);
            // Each engine is named, then installed, in index order.
            Log order;
            for (size_t i = 0; i < engines.size(); ++i)
            {
                std::string engine = std::string("e").append(std::to_string(i));
                order.push_back(engine + " name " + std::string(expected[i].begin(), expected[i].end()));
                order.push_back(engine + " install");
            }
            EXPECT_EQ(log, order);
        }
        family->GetInnerUnknown()->Release();
    }

    // The first engine that cannot be installed ends the step; later engines
    // are not named.
    FakeEngine a(&log, "a", 0, 2, u""), b(&log, "b", 0, 2, u""), d(&log, "d", 1, 7, u"");
    b.installStatus = STATUS_INSUFFICIENT_RESOURCES;
    memset(ext->RenderCounters, 0, sizeof(ext->RenderCounters));
    memset(ext->CaptureCounters, 0, sizeof(ext->CaptureCounters));
    auto *family = Make<Uac1Family>({&a, &b, &d}, Caps(0, 0, 0), 0x1209, 1);
    WCHAR name[51];
    BOOLEAN asio = FALSE;
    log.clear();
    EXPECT_EQ(InstallStreamEngines(fdo, nullptr, family, family->GetInnerUnknown(), nullptr, nullptr, name,
                                   RTL_NUMBER_OF(name), &asio),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(log, (Log{"a name HPOut00", "a install", "b name HPOut01", "b install"}));
    EXPECT_EQ(d.name, u"");
    family->GetInnerUnknown()->Release();
}
