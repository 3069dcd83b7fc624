// Family-7241 devices under the real driver, and what the tests of its
// effect nodes share: blocks of per-channel float buffers, the formats the
// effect chain hands its processors, and the plain stereo fold-down written
// from its definition.
#pragma once

#include "control/Family7241.h"
#include "control/chip_family_fixture.h"
#include "testbed/device/family7241_profiles.h"

#include <array>
#include <cmath>
#include <vector>

namespace f7241test
{
using namespace ctltest;
using testbed::Family7241Options;

constexpr ULONG kTag7241 = standin::verifier::Tag("7241");
constexpr ULONG kTagUac1 = standin::verifier::Tag("UAC1");
constexpr ULONG kTagKvil = standin::verifier::Tag("KVIL");
constexpr ULONG kTagDohp = standin::verifier::Tag("DoHP");
constexpr float kWetGain = 1.7782f;

// One block of up to eight channels of 512 floats, as the effect chain
// hands it to its processors.
struct Block
{
    std::array<std::vector<float>, 8> ch;
    std::array<float *, 8> ptr;
    Block()
    {
        for (int c = 0; c < 8; ++c)
        {
            ch[c].assign(512, 0.0f);
            ptr[c] = ch[c].data();
        }
    }
    PVOID Data()
    {
        return ptr.data();
    }
};

// A stream format: PCM (tag 1) or EXTENSIBLE with a PCM or other SubFormat.
inline WAVEFORMATEXTENSIBLE Format(ULONG rate, WORD channels, bool extensible = false, USHORT kind = 1)
{
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : kind;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = 16;
    f.Format.nBlockAlign = (WORD)(2 * channels);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = extensible ? 22 : 0;
    if (extensible)
    {
        f.Samples.wValidBitsPerSample = 16;
        f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        f.SubFormat.Data1 = kind;
    }
    return f;
}

// The plain stereo fold-down of 4, 6 or 8 channels into channels 0 and 1:
// centre and LFE at 0.707 into both sides, the surrounds (halved for 8
// channels, side and back added) into their side.
inline void FoldDown(std::vector<std::vector<double>> &x, size_t frames)
{
    size_t n = x.size();
    if (n != 6 && n != 8)
        return;
    for (size_t i = 0; i < frames; ++i)
    {
        double lc = (double)0.707f * (x[2][i] + x[3][i]);
        double sl = n == 6 ? x[4][i] : 0.5 * (x[4][i] + x[6][i]);
        double sr = n == 6 ? x[5][i] : 0.5 * (x[5][i] + x[7][i]);
        x[0][i] += lc + sl;
        x[1][i] += lc + sr;
    }
}

// A test signal: channel c a sine of its own frequency and amplitude, or a
// deterministic noise.
inline float Signal(int c, uint64_t t, ULONG rate, bool noise = false)
{
    if (noise)
    {
        uint64_t z = (t + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t)(c + 1) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 31)) * 0x94D049BB133111EBull;
        return (float)((double)(z >> 40) / (double)(1ull << 24) - 0.5) * 0.4f;
    }
    double f = 220.0 * (c + 1) + 37.0 * c;
    return (float)(0.18 * std::sin(2.0 * M_PI * f * (double)t / rate));
}

class Family7241Fixture : public ChipFamilyFixture
{
  protected:
    std::shared_ptr<testbed::Uac1VendorModel> model;

    void Plug7241(const Family7241Options &options = {})
    {
        Plug(std::make_shared<testbed::VirtualDevice>(testbed::Family7241Definition(options, &model)));
    }
    // The node with a control id, as its class.
    template <class T> T *EffectNode(ULONG id)
    {
        IUacUnit *unit = Node(id);
        return unit ? static_cast<T *>(unit) : nullptr;
    }
    // Sets a node's state through the vendor control (passive level).
    static NTSTATUS SwitchNode(C7241EffectNode *node, bool on)
    {
        return static_cast<IVendorNode *>(node)->SetState(on ? 1 : 0);
    }
    // Process at PASSIVE_LEVEL or with the processor raised to DISPATCH_LEVEL.
    static NTSTATUS Process(IStreamProcessor *p, WAVEFORMATEXTENSIBLE *format, Block &b, ULONG frames, bool dispatch)
    {
        KIRQL old = PASSIVE_LEVEL;
        if (dispatch)
            KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS s = p->Process(format, b.Data(), frames);
        if (dispatch)
            KeLowerIrql(old);
        return s;
    }
};
} // namespace f7241test
