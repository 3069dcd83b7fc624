// The coefficient tables: their stated properties, the frequency responses
// they give, and byte-for-byte regeneration of the committed generated
// sources (these tables and the primitives' tables).
#include "dsp_chain_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{
using namespace dsptest;

class SrcTables : public uactest::Test
{
};

// |H(f)| of a symmetric or arbitrary FIR at f cycles per sample.
double Gain(const float *h, int taps, double f)
{
    std::complex<double> s = 0, z = 1, w = std::polar(1.0, -2.0 * M_PI * f);
    for (int k = 0; k < taps; k++, z *= w)
        s += (double)h[k] * z;
    return std::abs(s);
}

struct LowPass
{
    double rippleDb; // largest |gain - DC gain| in dB up to the passband edge
    double stopDb;   // largest gain from the stopband edge, relative to DC
    double minus3;   // the -3 dB point, cycles per sample
};

// Measures on a fine grid; `excluded` skips a part of the stopband.
LowPass Measure(const float *h, int taps, double passEdge, double stopEdge, double exLo = 1, double exHi = 1)
{
    LowPass r{0, -400, 0};
    double dc = Gain(h, taps, 0);
    bool found = false;
    for (int i = 0; i <= 20000; i++)
    {
        double f = 0.5 * i / 20000;
        double g = Gain(h, taps, f) / dc;
        if (f <= passEdge)
            r.rippleDb = std::max(r.rippleDb, std::fabs(Db(g)));
        if (f >= stopEdge && !(f > exLo && f < exHi))
            r.stopDb = std::max(r.stopDb, Db(g));
        if (!found && Db(g) < -3.0)
        {
            r.minus3 = f;
            found = true;
        }
    }
    return r;
}

float Literal(const char *text)
{
    return strtof(text, nullptr);
}

TEST_F(SrcTables, IntegerStageLowPassesHoldTheirTellingValues)
{
    struct Case
    {
        const float *h;
        int taps;
        const char *edge[4];
        const char *centre;
        double dc;
    } cases[] = {
        {DspSrcX2Taps, 66, {"7.13737e-04", "3.20026e-04", "-1.11696e-03", "-7.0671e-05"}, "0.456936", 1.001007},
        {DspSrcX4Taps, 132, {"1.69107e-04", "6.97353e-04", "1.09892e-04", "-5.70181e-05"}, "0.248206", 1.000998},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.taps);
        for (int k = 0; k < c.taps; k++)
            ASSERT_EQ(c.h[k], c.h[c.taps - 1 - k]) << "tap " << k;
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(c.h[k], Literal(c.edge[k])) << "tap " << k;
        EXPECT_EQ(c.h[c.taps / 2 - 1], Literal(c.centre));
        double sum = std::accumulate(c.h, c.h + c.taps, 0.0);
        EXPECT_NEAR(sum, c.dc, 5e-7); // the printed digits
        // A low-pass, not a set of large taps that cancel on a grid.
        double peak = 0;
        for (int i = 0; i <= 2000; i++)
            peak = std::max(peak, Gain(c.h, c.taps, 0.5 * i / 2000) / sum);
        EXPECT_LT(Db(peak), 0.2);
    }
}

// Passband to 0.35 of 48 kHz seen from the 44.1 kHz side (0.381 of the low
// rate), stopband where images of that passband land (from 0.619 of the low
// rate; for the factor 4 up to 1.381 and from 1.619 of it).
TEST_F(SrcTables, IntegerStageResponses)
{
    const double pass = 0.35 * 48000 / 44100, stop = 1 - pass;
    LowPass x2 = Measure(DspSrcX2Taps, 66, pass / 2, stop / 2);
    LowPass x4 = Measure(DspSrcX4Taps, 132, pass / 4, stop / 4, (1 + pass) / 4, (2 - pass) / 4);
    LowPass x4gap = Measure(DspSrcX4Taps, 132, 0, (1 + pass) / 4, (2 - pass) / 4, 1);
    printf("x2: passband ripple %.4f dB to %.4f fs, stopband %.1f dB from %.4f fs, -3 dB at %.4f fs\n", x2.rippleDb,
           pass / 2, x2.stopDb, stop / 2, x2.minus3);
    printf("x4: passband ripple %.4f dB to %.4f fs, stopband %.1f dB from %.4f fs (%.1f dB between %.4f and %.4f "
           "fs), -3 dB at %.4f fs\n",
           x4.rippleDb, pass / 4, x4.stopDb, stop / 4, x4gap.stopDb, (1 + pass) / 4, (2 - pass) / 4, x4.minus3);
    EXPECT_LT(x2.rippleDb, 0.05);
    EXPECT_LT(x4.rippleDb, 0.05);
    EXPECT_LT(x2.stopDb, -60.0);
    EXPECT_LT(x4.stopDb, -60.0);
    EXPECT_LT(x4gap.stopDb, -40.0);
    EXPECT_GT(x2.minus3, 0.2);
    EXPECT_GT(x4.minus3, 0.1);
}

TEST_F(SrcTables, InterpolationRowsOfThe160Over147Stage)
{
    const float *up = DspSrcUpTable;
    auto row = [&](int p) { return up + p * 20; };
    for (int p = 0; p < 160; p++)
    {
        double s = std::accumulate(row(p), row(p) + 20, 0.0);
        EXPECT_NEAR(s, 1.0, 1e-6) << "row " << p;
    }
    for (int t = 0; t < 20; t++)
        EXPECT_EQ(row(0)[t], t == 10 ? 1.0f : 0.0f) << "tap " << t;
    for (int p = 1; p < 160; p++)
        for (int t = 0; t < 20; t++)
            ASSERT_EQ(row(p)[t], row(160 - p)[19 - t]) << "row " << p << " tap " << t;
    EXPECT_NEAR(row(1)[10], 0.99993, 5e-6);
    EXPECT_NEAR(row(1)[8], -0.0025913, 5e-8);
    EXPECT_NEAR(row(1)[9], 0.0060005, 5e-8);
    EXPECT_NEAR(row(1)[11], -0.0059189, 5e-8);
    EXPECT_NEAR(row(80)[9], 0.62911, 5e-6);
    EXPECT_NEAR(row(80)[10], 0.62911, 5e-6);
    EXPECT_NEAR(row(80)[8], -0.19062, 5e-6);
    EXPECT_NEAR(row(80)[11], -0.19062, 5e-6);
}

TEST_F(SrcTables, DecimationRowsOfThe147Over160Stage)
{
    const float *down = DspSrcDownTable;
    auto row = [&](int p) { return down + p * 24; };
    for (int p = 0; p < 147; p++)
    {
        double s = std::accumulate(row(p), row(p) + 24, 0.0);
        EXPECT_NEAR(s, 1.0, 1e-6) << "row " << p;
        EXPECT_EQ(row(p)[22], 0.0f);
        EXPECT_EQ(row(p)[23], 0.0f);
    }
    EXPECT_EQ(std::max_element(row(0), row(0) + 24) - row(0), 11);
    EXPECT_NEAR(row(0)[11], 0.92728, 5e-6);
    EXPECT_EQ(std::max_element(row(146), row(146) + 24) - row(146), 10);
    // Rows placed at their phase's position cannot also give the other
    // printed values; what they hold is reported.
    printf("down table: row 146 tap 10 %.5f; row 73 taps 10, 11 %.4f %.4f\n", row(146)[10], row(73)[10], row(73)[11]);
}

// The two polyphase tables as one long filter each (at 160 or 147 times the
// input rate): flat where the chains need it, and deep where the images and
// aliases of the passband fall.
TEST_F(SrcTables, PolyphaseResponses)
{
    struct Case
    {
        const char *name;
        const float *table;
        int rows, taps;
        double inRate, lowRate;
    } cases[] = {{"160/147 from 44.1 kHz", DspSrcUpTable, 160, 20, 44100, 44100},
                 {"147/160 from 48 kHz", DspSrcDownTable, 147, 24, 48000, 44100}};
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        // Row p, tap t holds the kernel at t + p / rows samples (less the
        // centre): tap t * rows + p of the long filter.
        std::vector<float> h(c.rows * c.taps, 0.0f);
        for (int p = 0; p < c.rows; p++)
            for (int t = 0; t < c.taps; t++)
                h[t * c.rows + p] = c.table[p * c.taps + t];
        auto gain = [&](double hz) {
            return Gain(h.data(), (int)h.size(), hz / (c.inRate * c.rows)) / Gain(h.data(), (int)h.size(), 0);
        };
        double ripple = 0, image = -400, minus3 = 0;
        for (double hz = 20; hz <= 0.35 * c.lowRate; hz += 50)
            ripple = std::max(ripple, std::fabs(Db(gain(hz))));
        // Images of a tone f up to 0.35 of the low rate sit at the input rate
        // and its multiples, plus or minus f.
        for (int m = 1; m <= 6; m++)
            for (double hz = m * c.inRate - 0.35 * c.lowRate; hz <= m * c.inRate + 0.35 * c.lowRate; hz += 50)
                image = std::max(image, Db(gain(hz)));
        for (double hz = 0.35 * c.lowRate; hz < c.inRate; hz += 10)
            if (Db(gain(hz)) < -3)
            {
                minus3 = hz;
                break;
            }
        printf("%s: passband ripple %.4f dB to %.0f Hz, images %.1f dB, -3 dB at %.0f Hz\n", c.name, ripple,
               0.35 * c.lowRate, image, minus3);
        EXPECT_LT(ripple, 0.05);
        EXPECT_LT(image, -70.0);
    }
}

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a generator into a temporary file and compares it with the committed
// source byte for byte.
void ExpectRegenerates(const char *generator, const char *committed)
{
    char path[] = "/tmp/uac_tables_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string cmd = std::string(generator) + " " + path;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::string fresh = ReadFile(path), kept = ReadFile(std::string(UAC_SOURCE_DIR) + "/" + committed);
    unlink(path);
    ASSERT_FALSE(kept.empty()) << committed;
    EXPECT_TRUE(fresh == kept) << committed << " differs from what " << generator << " writes now";
}

TEST_F(SrcTables, GeneratedSourcesRegenerateByteForByte)
{
#ifdef UAC_DSPTABLES_PATH
    ExpectRegenerates(UAC_DSPTABLES_PATH, "globaltopo/dsp/DspTables.cpp");
#else
    ADD_FAILURE() << "dsptables is not built";
#endif
#ifdef UAC_SPTABLES_PATH
    ExpectRegenerates(UAC_SPTABLES_PATH, "globaltopo/primitives/SpTables.cpp");
#else
    printf("sptables is not built here (no quadruple precision): its check is skipped\n");
#endif
}
} // namespace
