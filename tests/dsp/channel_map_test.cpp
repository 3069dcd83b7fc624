// Channel up- and downmixes: every (in, out) pair of 1..8 x 1..8 for the
// chain's conversion and both modes of the free routine, by impulses against
// matrices written from the mapping tables.
#include "dsp_chain_util.h"

#include <gtest/gtest.h>

namespace
{
using namespace dsptest;

class ChannelMap : public uactest::Test
{
};

enum class Mapper
{
    Conversion,
    Matrix,
    Plain
};
const char *Name(Mapper m)
{
    return m == Mapper::Conversion ? "CChannelConversion"
           : m == Mapper::Matrix   ? "MixChannels matrix"
                                   : "MixChannels plain";
}

// What a buffer holds afterwards: sum of w[j] * old buffer j, plus k.
struct Row
{
    double w[8];
    double k;
};
using Matrix = std::array<Row, 8>;

// The mapping tables, buffer by buffer. Buffers nobody writes keep their own
// value.
Matrix Expected(Mapper mode, int in, int out)
{
    Matrix m{};
    for (int c = 0; c < 8; c++)
        m[c].w[c] = 1.0;
    auto set = [&](int c, std::initializer_list<std::pair<int, double>> terms, double k = 0.0) {
        Row r{};
        for (auto &t : terms)
            r.w[t.first] += t.second;
        r.k = k;
        m[c] = r;
    };
    const bool plain = mode == Mapper::Plain;
    const double d = plain ? 1.0 : 0.871, e = plain ? 0.0 : 0.49, lc = 0.707;
    const double fill = mode == Mapper::Conversion ? 0.0 : (double)1e-12f;
    if (in == out)
        return m;
    if (out < in)
    {
        if (in == 2 && out == 1)
        {
            set(0, {{0, 0.5}, {1, 0.5}});
            return m;
        }
        if (in != 4 && in != 6 && in != 8)
            return m;
        // Stereo fold-down of 4, 6 or 8 channels.
        Row l{}, r{};
        l.w[0] = 1;
        r.w[1] = 1;
        if (in == 4)
        {
            l.w[2] = -d, l.w[3] = -e;
            r.w[2] = e, r.w[3] = d;
        }
        else
        {
            double dd = in == 8 ? d / 2 : d, ee = in == 8 ? e / 2 : e, sign = plain ? 1 : -1;
            l.w[2] = l.w[3] = r.w[2] = r.w[3] = lc;
            const int lefts = in == 8 ? 2 : 1;
            for (int i = 0; i < lefts; i++)
            {
                int sl = 4 + 2 * i, sr = 5 + 2 * i; // back or side pair
                l.w[sl] = sign * dd;
                r.w[sl] = ee;
                l.w[sr] = sign * ee;
                r.w[sr] = dd;
            }
        }
        if (out == 1)
        {
            if (mode == Mapper::Conversion)
            {
                Row avg{};
                for (int j = 0; j < in; j++)
                    avg.w[j] = 1.0 / in;
                m[0] = avg;
            }
            else
            {
                Row mono{};
                for (int j = 0; j < 8; j++)
                    mono.w[j] = 0.5 * (l.w[j] + r.w[j]);
                m[0] = mono;
                m[1] = r;
            }
            return m;
        }
        if (out == 2)
        {
            m[0] = l;
            m[1] = r;
            return m;
        }
        if (in == 6 && out == 4)
        {
            set(0, {{0, 1}, {2, lc}, {3, lc}});
            set(1, {{1, 1}, {2, lc}, {3, lc}});
            set(2, {{4, 1}});
            set(3, {{5, 1}});
        }
        else if (in == 8 && out == 4)
        {
            set(0, {{0, 1}, {2, lc}, {3, lc}});
            set(1, {{1, 1}, {2, lc}, {3, lc}});
            set(2, {{4, d}, {6, 1}, {5, e}});
            set(3, {{4, e}, {7, 1}, {5, d}});
        }
        else if (in == 8 && out == 6)
        {
            set(4, {{4, d}, {6, 1}, {5, e}});
            set(5, {{4, e}, {7, 1}, {5, d}});
        }
        return m;
    }
    // Upmix.
    if (in == 1)
    {
        if (mode == Mapper::Conversion)
        {
            set(1, {{0, 1}});
            for (int c = 2; c < out; c++)
                set(c, {}, 0.0);
        }
    }
    else if (in == 2)
    {
        for (int c = 2; c < out; c++)
            set(c, {}, fill);
    }
    else if (in == 4)
    {
        set(4, {{2, 1}});
        set(5, {{3, 1}});
        set(2, {}, fill);
        set(3, {}, fill);
        if (out >= 7)
            for (int c = 6; c < (mode == Mapper::Conversion ? 8 : out); c++)
                set(c, {}, fill);
    }
    else if (in == 6)
    {
        for (int c = 6; c < (mode == Mapper::Conversion ? 8 : out); c++)
            set(c, {}, fill);
    }
    return m;
}

// Runs one mapper over 8 buffers of `frames` frames.
void Map(Mapper mode, int in, int out, std::vector<std::vector<float>> &buf, int frames)
{
    float *ch[8];
    for (int c = 0; c < 8; c++)
        ch[c] = buf[c].data();
    if (mode == Mapper::Conversion)
    {
        CChannelConversion conv;
        ASSERT_TRUE(conv.Init());
        auto fin = Float(in, 48000), fout = Float(out, 48000);
        ASSERT_TRUE(conv.SetFormat(&fin, &fout));
        EXPECT_TRUE(conv.Process(ch, frames));
    }
    else
    {
        MixChannels(ch, in, out, frames, mode == Mapper::Plain);
    }
}

// Frame f of buffer j holds the impulse `v` for j == src at frame src % 4,
// and 0 elsewhere; every frame of every buffer is checked.
TEST_F(ChannelMap, EveryPairOfBothMappersAgainstTheTables)
{
    const int frames = 4;
    int pairs = 0;
    for (Mapper mode : {Mapper::Conversion, Mapper::Matrix, Mapper::Plain})
        for (int in = 1; in <= 8; in++)
            for (int out = 1; out <= 8; out++)
            {
                SCOPED_TRACE(std::string(Name(mode)) + " " + std::to_string(in) + " -> " + std::to_string(out));
                Matrix m = Expected(mode, in, out);
                for (int src = 0; src < 8; src++)
                {
                    const float v = 0.5f + 0.0625f * src;
                    const int at = src % frames;
                    std::vector<std::vector<float>> buf(8, std::vector<float>(frames, 0.0f));
                    buf[src][at] = v;
                    Map(mode, in, out, buf, frames);
                    for (int c = 0; c < 8; c++)
                        for (int f = 0; f < frames; f++)
                        {
                            double want = m[c].k + (f == at ? m[c].w[src] * v : 0.0);
                            if (want == 0.0 || want == (double)1e-12f || m[c].w[src] == 1.0)
                                ASSERT_EQ(buf[c][f], (float)want)
                                    << "buffer " << c << " frame " << f << " from " << src;
                            else
                                ASSERT_NEAR(buf[c][f], want, 1e-6)
                                    << "buffer " << c << " frame " << f << " from " << src;
                        }
                }
                pairs++;
            }
    EXPECT_EQ(pairs, 3 * 64);
}

TEST_F(ChannelMap, TheTablesEdgeCases)
{
    auto run = [](Mapper mode, int in, int out, int src, float s) {
        std::vector<std::vector<float>> buf(8, std::vector<float>(3, 0.0f));
        for (int f = 0; f < 3; f++)
            buf[src][f] = s * (f + 1);
        Map(mode, in, out, buf, 3);
        return buf;
    };
    auto b = run(Mapper::Matrix, 6, 2, 4, 1.0f);
    EXPECT_FLOAT_EQ(b[0][2], -0.871f * 3);
    EXPECT_FLOAT_EQ(b[1][2], 0.49f * 3);
    b = run(Mapper::Plain, 6, 2, 4, 1.0f);
    EXPECT_EQ(b[0][1], 2.0f);
    EXPECT_EQ(b[1][1], 0.0f);
    b = run(Mapper::Plain, 4, 2, 2, 1.0f);
    EXPECT_EQ(b[0][0], -1.0f); // the left back channel subtracts in plain mode too
    b = run(Mapper::Plain, 8, 1, 4, 1.0f);
    EXPECT_EQ(b[0][2], 0.75f); // a quarter of the sample
    b = run(Mapper::Conversion, 4, 6, 2, 1.0f);
    EXPECT_EQ(b[4][1], 2.0f);
    EXPECT_EQ(b[2][1], 0.0f);
    b = run(Mapper::Plain, 4, 6, 3, 1.0f);
    EXPECT_EQ(b[5][1], 2.0f);
    EXPECT_EQ(b[3][1], 1e-12f);
    // 6 -> 4 with every frame different: the centre of each frame reaches the
    // fronts before the back pair moves down.
    std::vector<std::vector<float>> buf(8, std::vector<float>(5));
    for (int c = 0; c < 8; c++)
        for (int f = 0; f < 5; f++)
            buf[c][f] = (float)(c * 10 + f);
    auto old = buf;
    Map(Mapper::Conversion, 6, 4, buf, 5);
    for (int f = 0; f < 5; f++)
    {
        EXPECT_FLOAT_EQ(buf[0][f], old[0][f] + 0.707f * (old[2][f] + old[3][f]));
        EXPECT_EQ(buf[2][f], old[4][f]);
        EXPECT_EQ(buf[3][f], old[5][f]);
    }
    // Zero frames change nothing.
    auto same = old;
    float *ch[8];
    for (int c = 0; c < 8; c++)
        ch[c] = same[c].data();
    MixChannels(ch, 8, 2, 0, FALSE);
    EXPECT_EQ(same, old);
}

TEST_F(ChannelMap, ConversionFormatsAreCheckedWithTheirMessages)
{
    struct Case
    {
        WAVEFORMATEXTENSIBLE in, out;
        const char *message;
    } cases[] = {
        {Pcm(2, 48000, 16), Float(2, 48000), "CChannelConversion::SetFormat Tag not WAVE_FORMAT_IEEE_FLOAT\n"},
        {Float(2, 48000), Pcm(2, 48000, 32), "CChannelConversion::SetFormat Output Tag not WAVE_FORMAT_IEEE_FLOAT\n"},
        {Float(2, 48000), Float(9, 48000),
         "CChannelConversion::SetFormat InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n"},
        {Float(9, 48000), Float(2, 48000),
         "CChannelConversion::SetFormat InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n"},
        {Float(0, 48000), Float(2, 48000),
         "CChannelConversion::SetFormat InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n"},
    };
    CChannelConversion conv;
    EXPECT_TRUE(conv.Init());
    EXPECT_FALSE(conv.Init());
    auto six = Format(WAVE_FORMAT_IEEE_FLOAT, 6, 48000, 32, true), two = Float(2, 48000);
    ASSERT_TRUE(conv.SetFormat(&six, &two));
    for (auto &c : cases)
    {
        standin::ClearDbgLog();
        EXPECT_FALSE(conv.SetFormat(&c.in, &c.out));
        EXPECT_EQ(standin::DbgLog(), c.message);
        // The stored formats are those of the last success.
        EXPECT_EQ(conv.m_InFormat.Format.nChannels, 6);
        EXPECT_EQ(conv.m_OutFormat.Format.nChannels, 2);
    }
}
} // namespace
