// Helpers shared by the tests of the level processor, the tapped-delay filter
// and the headphone virtualiser.
#pragma once

#include "common/QRV/QRV.h"
#include "dsp/dsp.h"
#include "support/verifier_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace dsptest
{
class DspTest : public uactest::Test
{
};

inline uint32_t Bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline std::vector<float> RandomVector(size_t n, float amplitude, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(n);
    for (auto &x : v)
        x = d(rng);
    return v;
}

// Index of a speaker-angle code in the HRIR tables.
inline int CodeIndex(int code)
{
    for (int i = 0; i < HRIR_ANGLE_CODES; i++)
        if (g_HrirAngleCodes[i] == code)
            return i;
    return -1;
}

// A 32-bit float stream format.
inline WAVEFORMATEXTENSIBLE FloatFormat(int channels, ULONG rate)
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = (WORD)channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = 32;
    f.Format.nBlockAlign = (WORD)(4 * channels);
    f.Format.nAvgBytesPerSec = rate * 4 * channels;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 32;
    return f;
}

// Full linear convolution in double precision.
inline std::vector<double> Convolve(const std::vector<double> &x, const float *h, size_t hLen, size_t outLen)
{
    std::vector<double> y(outLen, 0.0);
    for (size_t i = 0; i < x.size(); i++)
    {
        if (x[i] == 0.0)
            continue;
        const size_t end = std::min(hLen, outLen > i ? outLen - i : 0);
        for (size_t k = 0; k < end; k++)
            y[i + k] += x[i] * h[k];
    }
    return y;
}
} // namespace dsptest
