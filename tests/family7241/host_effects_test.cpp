// The family-7241 effect nodes on the render stream through the host: an
// 8-channel stream played into the wave filter's pin by an audio engine,
// the two channels the device receives against the node's effect run in
// the test on the same input (the virtualiser with its level processor, or
// the tapped-delay filter with x 1.7782), and the steps a switch makes in a
// steady signal.
#include "references.h"
#include "support/spectrum.h"
#include "wave/wave_fixture.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace f7241test
{
namespace
{
class HostEffects7241 : public Family7241Fixture
{
  protected:
    wavetest::WavePins pins;

    PFILE_OBJECT OpenRenderPin(const WAVEFORMATEXTENSIBLE &format)
    {
        return pins.Open(port->Pdo(), format);
    }
    void TearDown() override
    {
        pins.CloseAll();
        Family7241Fixture::TearDown();
    }
    // The effect node of unit 2 (the only one the map lists).
    C7241EffectNode *EffectOfUnit2()
    {
        C7241EffectNode *found = nullptr;
        for (IUacUnit *n : EntityNodes(Entity(2)))
            if (n->GetNodeType() == UacNodeVendor)
                found = static_cast<C7241EffectNode *>(n);
        return found;
    }
    // The 16-bit sample the host writes for channel c at frame t: the
    // test signal at a quarter of its level (no level processor acts).
    static int16_t Sample(int c, uint64_t t, ULONG rate)
    {
        return (int16_t)std::lrint(Signal(c, t, rate) * 0.25 * 32767.0);
    }
    // Plays `periods` periods of the 8-channel signal; `hook` runs after
    // each period. Answers the device's two-channel samples as floats.
    std::vector<std::array<double, 2>> Play(ULONG rate, ULONG periods, const std::function<void(ULONG)> &hook = {})
    {
        std::vector<std::array<double, 2>> out;
        WAVEFORMATEXTENSIBLE f = streamtest::PcmFormat(8, rate, 16);
        f.dwChannelMask = 0x63F;
        device->CaptureOut(8 << 20);
        PFILE_OBJECT pin = OpenRenderPin(f);
        EXPECT_NE(pin, nullptr);
        if (!pin)
            return out;
        host::WaveEngine engine(pin, true, f.Format.nAvgBytesPerSec);
        engine.SetWriteAhead(3);
        if (hook)
            engine.SetPeriodHook(hook);
        // Byte by byte: the engine writes up to the position, which need not
        // fall on a frame (its interpolation at 88.2 kHz, say).
        EXPECT_EQ(engine.Run(10, periods,
                             [&](ULONGLONG offset, uint8_t *bytes, ULONG count) {
                                 for (ULONG i = 0; i < count; ++i)
                                 {
                                     ULONGLONG at = offset + i;
                                     uint16_t v = (uint16_t)Sample((int)(at % 16) / 2, at / 16, rate);
                                     bytes[i] = (uint8_t)(at % 2 ? v >> 8 : v);
                                 }
                             }),
                  STATUS_SUCCESS);
        EXPECT_EQ(host::AudioStack::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        const testbed::Bytes &bytes = device->CapturedOut();
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
            out.push_back({(int16_t)(uint16_t)(bytes[i] | bytes[i + 1] << 8) / 32768.0,
                           (int16_t)(uint16_t)(bytes[i + 2] | bytes[i + 3] << 8) / 32768.0});
        return out;
    }
    // The reference's output of the same input from frame 0 in blocks of
    // 10 ms, channels 0 and 1.
    template <class R> static std::vector<std::array<double, 2>> Reference(R &ref, ULONG rate, size_t frames)
    {
        std::vector<std::array<double, 2>> v;
        const int block = (int)(rate / 100);
        std::vector<std::vector<double>> wet, dry;
        for (uint64_t t = 0; v.size() < frames; t += block)
        {
            Block b;
            for (int c = 0; c < 8; ++c)
                for (int i = 0; i < block; ++i)
                    b.ch[c][i] = (float)(Sample(c, t + i, rate) / 32768.0);
            ref.Run(b, block, &wet, &dry);
            for (int i = 0; i < block; ++i)
                v.push_back({wet[0][i], wet[1][i]});
        }
        return v;
    }
    // The stream's lag at the device (the ring's silent end plays first):
    // the shift under which a window of the device's output equals the
    // reference within 1.5 LSB; -1 when none does.
    static long Lag(const std::vector<std::array<double, 2>> &out, const std::vector<std::array<double, 2>> &ref,
                    size_t from, size_t count, long maxLag)
    {
        for (long lag = 0; lag <= maxLag; ++lag)
        {
            bool same = true;
            for (size_t i = from; i < from + count && same; ++i)
                for (int c = 0; c < 2 && same; ++c)
                    same = i + lag < out.size() && std::fabs(out[i + lag][c] - ref[i][c]) <= 1.5 * kLsb16;
            if (same)
                return lag;
        }
        return -1;
    }
};

struct EffectCase
{
    const char *name;
    bool headphone;
    ULONG rate;
};

void PrintTo(const EffectCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostEffect7241 : public HostEffects7241, public testing::WithParamInterface<EffectCase>
{
};

// One node on unit 2 and on from the start: the device receives, within
// 1 LSB at 16 bits, the node's effect run in the test on the same input,
// over a whole second after the fade-in (which the silent start of the
// ring takes).
TEST_P(HostEffect7241, DeviceReceivesTheEffectOfTheStream)
{
    const EffectCase &p = GetParam();
    Family7241Options o;
    o.vendorMap = {(uint16_t)(p.headphone ? 0x0800 : 0x0400), 0, 0};
    (p.headphone ? o.headphoneState : o.delayState) = 1;
    Plug7241(o);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_NE(EffectOfUnit2(), nullptr);
    auto out = Play(p.rate, 120);
    ASSERT_GT(out.size(), (size_t)p.rate);
    std::vector<std::array<double, 2>> ref;
    if (p.headphone)
    {
        HeadphoneReference r(p.rate, 8);
        ref = Reference(r, p.rate, out.size());
    }
    else
    {
        DelayReference r(p.rate, 8);
        ref = Reference(r, p.rate, out.size());
    }
    long lag = Lag(out, ref, p.rate / 20, p.rate / 50, (long)p.rate / 10);
    ASSERT_GE(lag, 0) << "the device's output is not the reference's under any shift";
    size_t checked = 0;
    double largest = 0;
    for (size_t i = p.rate / 20; i + lag < out.size() && i < ref.size(); ++i, ++checked)
        for (int c = 0; c < 2; ++c)
        {
            ASSERT_NEAR(out[i + lag][c], ref[i][c], 1.5 * kLsb16) << "frame " << i << " channel " << c;
            largest = std::max(largest, std::fabs(ref[i][c]));
        }
    EXPECT_GE(checked, (size_t)p.rate);
    EXPECT_GT(largest, 0.02); // the effect's output is no silence
}

INSTANTIATE_TEST_SUITE_P(Nodes, HostEffect7241,
                         testing::Values(EffectCase{"Headphone44k1", true, 44100},
                                         EffectCase{"Headphone48k", true, 48000}, EffectCase{"Delay48k", false, 48000}),
                         [](const testing::TestParamInfo<EffectCase> &i) { return std::string(i.param.name); });

// Switching a node during a steady signal: no sample-to-sample step at the
// device is larger than the largest step of the two paths in steady state
// plus the larger path's peak / (F - 1), F the fade length (the headphone
// node's 2/5 of a 480-frame block, the delay node's 2 ms). A room and
// angle change on the headphone node, which is not faded, is measured the
// same way. The largest steps are printed.
class HostSwitch7241 : public HostEffects7241, public testing::WithParamInterface<EffectCase>
{
};

TEST_P(HostSwitch7241, SwitchingMakesNoLargerStepThanTheFade)
{
    const EffectCase &p = GetParam();
    Family7241Options o;
    o.vendorMap = {(uint16_t)(p.headphone ? 0x0800 : 0x0400), 0, 0};
    Plug7241(o);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    C7241EffectNode *node = EffectOfUnit2();
    ASSERT_NE(node, nullptr);
    const ULONG on = 60, room = 100, off = 140;
    auto out = Play(p.rate, 180, [&](ULONG n) {
        if (n == on)
            EXPECT_EQ(SwitchNode(node, true), STATUS_SUCCESS);
        if (n == room && p.headphone)
        {
            const ULONG values[2] = {2, 1};
            EXPECT_EQ(static_cast<IVendorNode *>(node)->SetValues(0, 2, values), STATUS_SUCCESS);
        }
        if (n == off)
            EXPECT_EQ(SwitchNode(node, false), STATUS_SUCCESS);
    });
    ASSERT_GT(out.size(), 170u * 480);
    // The two paths in steady state, run in the test.
    std::vector<std::vector<double>> wet, dry;
    double steady = 0, peak = 0;
    auto measure = [&](auto &ref) {
        std::vector<std::array<double, 2>> last;
        for (uint64_t t = 0; t < 100 * 480; t += 480)
        {
            Block b;
            for (int c = 0; c < 8; ++c)
                for (int i = 0; i < 480; ++i)
                    b.ch[c][i] = (float)(Sample(c, t + i, p.rate) / 32768.0);
            ref.Run(b, 480, &wet, &dry);
            for (int i = 0; i < 480 && t >= 4800; ++i)
                for (int c = 0; c < 2; ++c)
                {
                    for (auto *path : {&wet, &dry})
                    {
                        double v = (*path)[c][i];
                        peak = std::max(peak, std::fabs(v));
                        double before = i ? (*path)[c][i - 1] : v;
                        steady = std::max(steady, std::fabs(v - before));
                    }
                }
        }
    };
    if (p.headphone)
    {
        // Both rooms the stream hears.
        HeadphoneReference r(p.rate, 8), r2(p.rate, 8, 2, 1);
        measure(r);
        measure(r2);
    }
    else
    {
        DelayReference r(p.rate, 8);
        measure(r);
    }
    const int F = p.headphone ? 192 : 96;
    const double bound = steady + peak / (F - 1) + 2 * kLsb16;
    // Steps over the whole stream after the ring's silent start, and in the
    // window of each change (its period, give or take the URBs in flight).
    auto largestStep = [&](size_t from, size_t to) {
        double m = 0;
        for (size_t i = std::max<size_t>(from, 1); i < std::min(to, out.size()); ++i)
            for (int c = 0; c < 2; ++c)
                m = std::max(m, std::fabs(out[i][c] - out[i - 1][c]));
        return m;
    };
    auto window = [&](ULONG n, bool upper) { return (size_t)(upper ? n + 6 : n - 2) * 480; };
    double atOn = largestStep(window(on, false), window(on, true));
    double atOff = largestStep(window(off, false), window(off, true));
    // Everywhere but at the room change.
    double overall =
        std::max(largestStep(p.rate / 10, window(room, false)), largestStep(window(room, true), out.size()));
    std::printf("%s: steady %.6f peak %.4f bound %.6f; largest step at on %.6f, at off %.6f, overall %.6f", p.name,
                steady, peak, bound, atOn, atOff, overall);
    if (p.headphone)
        std::printf(", at the room change %.6f", largestStep(window(room, false), window(room, true)));
    std::printf("\n");
    EXPECT_LE(atOn, bound);
    EXPECT_LE(atOff, bound);
    EXPECT_LE(overall, bound);
    EXPECT_GT(atOn, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Nodes, HostSwitch7241,
                         testing::Values(EffectCase{"Headphone48k", true, 48000}, EffectCase{"Delay48k", false, 48000}),
                         [](const testing::TestParamInfo<EffectCase> &i) { return std::string(i.param.name); });

// The headphone node's state, room and angle set with `uacsim control` and
// kept in its registry file are there when the device starts again with
// that registry: on the node, and in the audio, which is the plain fold-down
// of the (switched off) delay node followed by the virtualiser with room 2
// and the angle variant and its level processor.
TEST_F(HostEffects7241, SettingsOfTheToolArePresentInTheAudioAfterARestart)
{
    const std::string registry = testing::TempDir() + "family7241-host-" + std::to_string(getpid()) + ".reg";
    std::filesystem::remove(registry);
    auto tool = [&](const std::string &args) {
        std::string command = std::string(UACSIM_PATH) + " control --device family-7241 --registry " + registry + " " +
                              args + " >/dev/null 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The headphone node's topology id, as the tool lists it.
    std::string listing;
    {
        std::string command =
            std::string(UACSIM_PATH) + " control --device family-7241 --registry " + registry + " --json 2>/dev/null";
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
            listing.append(buffer, n);
        ASSERT_EQ(pclose(p), 0);
    }
    auto j = nlohmann::json::parse(listing, nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    int node = -1;
    for (auto &c : j["controls"])
        if (c["name"] == "headphone")
            node = c["node"];
    ASSERT_GE(node, 0) << listing;
    const std::string h = std::to_string(node);
    ASSERT_EQ(tool(h + " state on"), 0);
    ASSERT_EQ(tool(h + " room 2"), 0);
    ASSERT_EQ(tool(h + " angle 1"), 0);

    standin::registry::Clear();
    ASSERT_TRUE(standin::registry::Load(registry));
    std::filesystem::remove(registry);
    Plug7241();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Unit 2's effect nodes: the delay node (control 3), the headphone node (4).
    std::vector<IVendorNode *> effects = {static_cast<IVendorNode *>(EffectNode<C7241DelayFxNode>(3)),
                                          static_cast<IVendorNode *>(EffectNode<C7241HeadphoneFxNode>(4))};
    UCHAR state = 0xFF;
    ASSERT_EQ(effects[0]->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(effects[1]->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, 1);
    ULONG values[2] = {};
    ASSERT_EQ(effects[1]->GetValues(0, 2, values), STATUS_SUCCESS);
    EXPECT_EQ(values[0], 2u);
    EXPECT_EQ(values[1], 1u);

    const ULONG rate = 48000;
    auto out = Play(rate, 120);
    ASSERT_GT(out.size(), (size_t)rate);
    // The delay node's plain fold-down in channels 0 and 1, then the
    // virtualiser with the tool's settings.
    struct FoldThenVirtualise
    {
        HeadphoneReference headphone{48000, 8, 2, 1};
        void Run(const Block &in, int frames, std::vector<std::vector<double>> *wet,
                 std::vector<std::vector<double>> *dry)
        {
            auto x = Offset(in, 8, frames);
            std::vector<std::vector<double>> d(8, std::vector<double>(frames));
            for (int c = 0; c < 8; ++c)
                for (int i = 0; i < frames; ++i)
                    d[c][i] = x[c][i];
            FoldDown(d, frames);
            Block folded;
            for (int c = 0; c < 8; ++c)
                for (int i = 0; i < frames; ++i)
                    folded.ch[c][i] = (float)d[c][i];
            headphone.Run(folded, frames, wet, dry);
        }
    } ref;
    auto want = Reference(ref, rate, out.size());
    long lag = Lag(out, want, rate / 20, rate / 50, (long)rate / 10);
    ASSERT_GE(lag, 0) << "the device's output is not the reference's under any shift";
    for (size_t i = rate / 20; i + lag < out.size() && i < want.size(); ++i)
        for (int c = 0; c < 2; ++c)
            ASSERT_NEAR(out[i + lag][c], want[i][c], 1.5 * kLsb16) << "frame " << i << " channel " << c;
}

// The headphone node at stream rates above its base rate (88.2 and 176.4 kHz
// run the virtualiser at 44.1 kHz, 96 and 192 kHz at 48 kHz, converting in
// and out) on a device whose 16-bit setting offers them, through the host;
// the effect chain hands it blocks of 441, 480, 512 + 370 and 512 + 448
// frames, not all whole periods of both rates. The eight channels carry
// sines of whole hertz (220 Hz and up), so a one-second window holds whole
// cycles of each at every rate: each sine reaches the device's two channels
// with the level (within 0.1 dB) that the unit reference, the virtualiser
// and its level processor at the base rate, gives it; no other line of the
// base rate's band reaches one 16-bit step (no frame lost, repeated or out
// of order: the output's own rounding stays below), and the conversion's
// images above it stay 60 dB under the strongest line.
TEST_F(HostEffects7241, HeadphoneConversionAtHighRatesMatchesTheBaseRateReference)
{
    Family7241Options o;
    o.vendorMap = {0x0800, 0, 0};
    o.headphoneState = 1;
    o.renderRates = {44100, 48000, 88200, 96000, 176400, 192000};
    Plug7241(o);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_NE(EffectOfUnit2(), nullptr);
    std::vector<double> tones;
    for (int c = 0; c < 8; ++c)
        tones.push_back(220.0 * (c + 1) + 37.0 * c); // the test signal's sines
    // The amplitude of a whole-hertz sine over `n` samples from `start`.
    auto amplitude = [](const std::vector<std::array<double, 2>> &x, int ch, size_t start, size_t n, double hz,
                        double rate) {
        double re = 0, im = 0;
        for (size_t i = 0; i < n; ++i)
        {
            double w = 2 * M_PI * std::fmod(hz * (double)i, rate) / rate;
            re += x[start + i][ch] * std::cos(w);
            im -= x[start + i][ch] * std::sin(w);
        }
        return 2 * std::hypot(re, im) / (double)n;
    };
    for (ULONG rate : {88200u, 96000u, 176400u, 192000u})
    {
        SCOPED_TRACE(rate);
        const ULONG base = rate % 1000 ? 44100 : 48000;
        auto out = Play(rate, 160);
        pins.CloseAll();
        ASSERT_GT(out.size(), (size_t)rate * 3 / 2);
        HeadphoneReference r(base, 8);
        auto ref = Reference(r, base, base * 3 / 2);
        for (int ch = 0; ch < 2; ++ch)
        {
            double strongest = 0;
            for (double hz : tones)
            {
                double got = amplitude(out, ch, rate / 2, rate, hz, rate);
                double want = amplitude(ref, ch, base / 2, base, hz, base);
                EXPECT_NEAR(20 * std::log10(got / want), 0.0, 0.1) << hz << " Hz, channel " << ch;
                strongest = std::max(strongest, got);
            }
            std::vector<spectrum::Complex> x(rate);
            for (size_t i = 0; i < rate; ++i)
                x[i] = out[rate / 2 + i][ch];
            auto lines = spectrum::Fft(x);
            // Other lines: inside the base rate's band, and above it (the
            // conversion's images).
            double other[2] = {0, 0};
            size_t at[2] = {0, 0};
            for (size_t k = 1; k <= rate / 2; ++k)
            {
                double a = 2 * std::abs(lines[k]) / rate;
                int band = k < 0.45 * base ? 0 : 1;
                if (std::find(tones.begin(), tones.end(), (double)k) == tones.end() && a > other[band])
                {
                    other[band] = a;
                    at[band] = k;
                }
            }
            EXPECT_LT(other[0], kLsb16) << "a line at " << at[0] << " Hz, channel " << ch;
            EXPECT_LT(20 * std::log10(other[1] / strongest), -60.0) << "an image at " << at[1] << " Hz, channel " << ch;
        }
    }
}

} // namespace
} // namespace f7241test
