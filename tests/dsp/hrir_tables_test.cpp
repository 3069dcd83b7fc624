// Generated tables: the HRIR heads, tails and cross-talk pairs (sizes,
// symmetry, peak positions, the cross-talk they leave against the measured
// responses), the equaliser tables, and byte-identical regeneration of the
// committed sources by their generators.
#include "dsp_test_util.h"

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace dsptest;

namespace
{
const char *kSofa = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";

class TablesTest : public DspTest
{
};

int Argmax(const float *v, int n)
{
    int best = 0;
    for (int i = 1; i < n; i++)
        if (std::fabs(v[i]) > std::fabs(v[best]))
            best = i;
    return best;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Exists(const std::string &path)
{
    return access(path.c_str(), R_OK) == 0;
}

std::string TempDir()
{
    char tmpl[] = "/tmp/dsp_tables_XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}
} // namespace

TEST_F(TablesTest, HrirTablesHaveTheirLayoutAndSymmetry)
{
    EXPECT_EQ(sizeof(g_HrirHeads) / sizeof(float), 27u * 10 * 1024);
    const ULONG lengths[9] = {3072, 3072, 6144, 3072, 5120, 6144, 7168, 7168, 6144};
    size_t tailFloats = 0;
    for (int t = 0; t < 9; t++)
    {
        EXPECT_EQ(g_HrirTails[t].ulLength, lengths[t]) << t;
        EXPECT_EQ(g_HrirTails[t].ulLength % 512, 0u);
        tailFloats += 2 * g_HrirTails[t].ulLength;
    }
    EXPECT_EQ(tailFloats, 94208u);
    EXPECT_EQ(sizeof(g_CtcPairs) / sizeof(float), 2560u);
    const int pairs[5][2] = {{0, 3}, {1, 2}, {4, 5}, {6, 9}, {7, 8}};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 9; c++)
            for (auto &p : pairs)
                EXPECT_EQ(memcmp(g_HrirHeads[r][c][p[0]], g_HrirHeads[r][c][p[1]], 1024 * sizeof(float)), 0)
                    << "room " << r + 1 << " code " << g_HrirAngleCodes[c] << " filters " << p[0] << "/" << p[1];
    // Room type 3 is the largest: its tails carry the most energy, for every variant.
    auto tailEnergy = [](int index) {
        double e = 0;
        for (ULONG n = 0; n < 2 * g_HrirTails[index].ulLength; n++)
            e += g_HrirTails[index].pData[n] * g_HrirTails[index].pData[n];
        return e;
    };
    for (int variant = 0; variant < 3; variant++)
    {
        EXPECT_GT(tailEnergy(6 + variant), tailEnergy(3 + variant)) << variant;
        EXPECT_GT(tailEnergy(3 + variant), tailEnergy(variant)) << variant;
    }
}

TEST_F(TablesTest, HrirPeaksFallWhereTheyShould)
{
    const auto &h24 = g_HrirHeads[2][CodeIndex(24)];
    EXPECT_EQ(Argmax(h24[0], 1024), 8);
    EXPECT_NEAR(h24[0][8], -0.2083f, 1e-6f); // the one gain of the whole set
    EXPECT_EQ(Argmax(h24[1], 1024), 15);     // 7 samples of interaural delay at 20 degrees
    EXPECT_EQ(Argmax(h24[4], 1024), 9);
    EXPECT_EQ(Argmax(h24[6], 1024), 9);
    // The second variant and code 31 start at sample 0; code 31's first filter peaks there.
    for (int code : {25, 30, 35, 40, 31})
        for (int r = 0; r < 3; r++)
        {
            const auto &h = g_HrirHeads[r][CodeIndex(code)];
            for (int f : {0, 4, 6})
                EXPECT_GT(std::fabs(h[f][0]), 0.2f * std::fabs(h[f][Argmax(h[f], 1024)])) << code << " filter " << f;
        }
    EXPECT_EQ(Argmax(g_HrirHeads[2][CodeIndex(31)][0], 1024), 0);
    // The first variant keeps the measured onsets: front peak at 8.
    for (int code : {24, 29, 34, 39})
        for (int r = 0; r < 3; r++)
            EXPECT_EQ(Argmax(g_HrirHeads[r][CodeIndex(code)][0], 1024), 8) << code;
}

// Cross-talk pairs: h1 peaks at taps 115 (5 degrees) and 119 (30 degrees), and
// against the measured responses each pair leaves the cross-talk at least
// 15 dB below the direct path on average over 1-5 kHz.
TEST_F(TablesTest, CrossTalkPairsCancelTheMeasuredCrossTalk)
{
    EXPECT_EQ(Argmax(g_CtcPairs[0][0], CTC_TAPS), 115);
    EXPECT_EQ(Argmax(g_CtcPairs[4][0], CTC_TAPS), 119);
    const std::string data = ReadFile(std::string(UAC_SOURCE_DIR) + "/tests/dsp/data/kemar_ctc_paths.bin");
    ASSERT_EQ(data.size(), 5u * 2 * 512 * 4);
    const float *measured = (const float *)data.data();
    for (int a = 0; a < CTC_ANGLES; a++)
    {
        const float *hi = measured + (2 * a) * 512, *hc = measured + (2 * a + 1) * 512;
        const float *h1 = g_CtcPairs[a][0], *h2 = g_CtcPairs[a][1];
        double sumDb = 0;
        int bins = 0;
        for (double hz = 1000; hz <= 5000; hz += 25)
        {
            const double w = 2 * M_PI * hz / 44100;
            auto dtft = [w](const float *h, int n) {
                std::complex<double> s;
                for (int k = 0; k < n; k++)
                    s += (double)h[k] * std::polar(1.0, -w * k);
                return s;
            };
            const auto Hi = dtft(hi, 512), Hc = dtft(hc, 512), H1 = dtft(h1, CTC_TAPS), H2 = dtft(h2, CTC_TAPS);
            const auto direct = Hi * H1 + Hc * H2; // left programme at the left ear
            const auto cross = Hc * H1 + Hi * H2;  // left programme at the right ear
            sumDb += 20 * std::log10(std::abs(direct) / std::abs(cross));
            bins++;
        }
        EXPECT_GE(sumDb / bins, 15.0) << g_CtcAngles[a] << " degrees";
    }
}

TEST_F(TablesTest, EqualiserTablesHoldTheirFixedValues)
{
    struct Table
    {
        const float *taps;
        float centre, first;
        double sum;
    };
    const Table tables[2] = {{g_LevelEqTaps48k, 0.6591155f, -1.4565e-03f, 0.12317},
                             {g_LevelEqTapsOther, 0.6926921f, -1.6591e-03f, 0.10825}};
    for (const Table &t : tables)
    {
        EXPECT_EQ(t.taps[50], t.centre);
        EXPECT_EQ(t.taps[0], t.first);
        EXPECT_EQ(t.taps[100], t.first);
        double sum = 0;
        for (int i = 0; i < 101; i++)
        {
            EXPECT_EQ(t.taps[i], t.taps[100 - i]);
            sum += t.taps[i];
        }
        EXPECT_NEAR(sum, t.sum, 5e-6);
    }
}

// The committed sources are what the generators write, byte for byte.
TEST_F(TablesTest, GeneratorsReproduceTheCommittedTables)
{
    const std::string src = UAC_SOURCE_DIR;
    const std::string dir = TempDir();
    int ran = 0;
#ifdef UAC_EFFECTTABLES_PATH
    {
        const std::string cmd = std::string(UAC_EFFECTTABLES_PATH) + " " + dir + "/eq.cpp " + dir + "/td.cpp";
        ASSERT_EQ(system(cmd.c_str()), 0);
        EXPECT_EQ(ReadFile(dir + "/eq.cpp"), ReadFile(src + "/globaltopo/dsp/LevelEqTables.cpp"));
        EXPECT_EQ(ReadFile(dir + "/td.cpp"), ReadFile(src + "/globaltopo/dsp/TappedDelayRecords.cpp"));
        remove((dir + "/eq.cpp").c_str());
        remove((dir + "/td.cpp").c_str());
        ran++;
    }
#endif
#ifdef UAC_HRIRTABLES_PATH
    if (Exists(kSofa))
    {
        const std::string cmd =
            std::string(UAC_HRIRTABLES_PATH) + " " + kSofa + " " + dir + "/hrir.cpp " + dir + "/paths.bin 2>/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        EXPECT_TRUE(ReadFile(dir + "/hrir.cpp") == ReadFile(src + "/globaltopo/common/QRV/HrirTables.cpp"))
            << "HrirTables.cpp differs from the generator's output";
        EXPECT_TRUE(ReadFile(dir + "/paths.bin") == ReadFile(src + "/tests/dsp/data/kemar_ctc_paths.bin"));
        remove((dir + "/hrir.cpp").c_str());
        remove((dir + "/paths.bin").c_str());
        ran++;
    }
#endif
    rmdir(dir.c_str());
    // On a developer's machine a missing dependency skips the regeneration;
    // on the CI runner (CI=true), where scripts/deps.sh installs libmysofa,
    // it is a broken set-up and fails.
    const char *ci = std::getenv("CI");
    const bool onCi = ci && std::string(ci) == "true";
    std::string missing;
#if !defined(UAC_HRIRTABLES_PATH)
    missing = "tools/hrirtables was not built (libmysofa-dev missing)";
#else
    if (!Exists(kSofa))
        missing = std::string(kSofa) + " is missing (install libmysofa-dev)";
#endif
    if (!missing.empty())
    {
        if (onCi)
            FAIL() << "HRIR tables not regenerated on CI: " << missing;
        GTEST_SKIP() << "HRIR tables not regenerated: " << missing;
    }
    EXPECT_GE(ran, 1);
}
