// Helpers of the DSP chain tests: formats, chains built in pool memory, block
// runners, and a double-precision mixed-radix FFT for the quality analysis.
#pragma once

#include "dsp/dsp.h"
#include "support/verifier_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace dsptest
{
inline const ULONG kRates[6] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr ULONG kChainTag = 'tseT';

inline WAVEFORMATEXTENSIBLE Format(USHORT tag, ULONG channels, ULONG rate, ULONG bits, bool extensible = false)
{
    WAVEFORMATEXTENSIBLE f;
    memset(&f, 0, sizeof(f));
    f.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : tag;
    f.Format.nChannels = (WORD)channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = (WORD)bits;
    f.Format.nBlockAlign = (WORD)(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    if (extensible)
    {
        f.Format.cbSize = 22;
        f.Samples.wValidBitsPerSample = (WORD)bits;
        f.dwChannelMask = (1u << channels) - 1;
        f.SubFormat = tag == WAVE_FORMAT_IEEE_FLOAT ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    }
    return f;
}
inline WAVEFORMATEXTENSIBLE Pcm(ULONG channels, ULONG rate, ULONG bits)
{
    return Format(WAVE_FORMAT_PCM, channels, rate, bits);
}
inline WAVEFORMATEXTENSIBLE Float(ULONG channels, ULONG rate)
{
    return Format(WAVE_FORMAT_IEEE_FLOAT, channels, rate, 32);
}

// A chain object in pool memory, built; freed (FreeStages, then the object)
// when it goes out of scope.
template <class T> class Chain
{
  public:
    Chain()
    {
        m_p = new (NonPagedPool, kChainTag) T();
        m_built = m_p && m_p->BuildStages();
    }
    ~Chain()
    {
        if (m_p)
        {
            m_p->FreeStages();
            delete m_p;
        }
    }
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;
    T *operator->()
    {
        return m_p;
    }
    T *get()
    {
        return m_p;
    }
    bool built() const
    {
        return m_built;
    }

  private:
    T *m_p;
    bool m_built;
};
using Interleaved = Chain<CDspInterleaveSrc>;
using Planar = Chain<CDspNonInterleaveSrc>;

// Every stage of a chain's active list holds nothing.
inline bool ChainEmpty(CDspChainBase *chain)
{
    for (int k = 0; k < 3; k++)
        if (chain->m_Chain[k])
            for (int c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
                if (chain->m_Chain[k]->m_nFill[c] != 0)
                    return false;
    return true;
}

// Feeds `in` (interleaved bytes of frames of inBlock bytes) through an
// interleaved chain. block(i) gives the input frames offered by call i,
// space(i) the output space; once the input is used up, calls continue with
// the whole remaining output buffer until nothing more comes. Returns the
// output bytes; *calls counts the Process calls.
struct Plan
{
    std::function<long(long)> block; // frames offered by call i (before clipping to what is left)
    std::function<long(long)> space; // output space of call i
};

inline std::vector<uint8_t> RunInterleaved(CDspInterleaveSrc *chain, const std::vector<uint8_t> &in, size_t inBlock,
                                           size_t outBlock, size_t outCapacityFrames, const Plan &plan,
                                           long *calls = nullptr, bool *allTrue = nullptr)
{
    std::vector<uint8_t> out(outCapacityFrames * outBlock);
    const long inFrames = (long)(in.size() / inBlock);
    long pos = 0, outPos = 0, i = 0;
    bool ok = true;
    for (;; i++)
    {
        long left = inFrames - pos;
        long n = left > 0 ? std::min(plan.block(i), left) : 0;
        long room = (long)outCapacityFrames - outPos;
        long m = n == left ? room : std::min(plan.space(i), room); // ample once the rest is offered
        LONG ln = (LONG)n, lm = (LONG)m;
        ok = chain->Process(in.data() + pos * inBlock, &ln, out.data() + outPos * outBlock, &lm) && ok;
        pos += ln;
        outPos += lm;
        if (left == 0 && lm == 0)
            break;
        if (i > 50000000)
            break;
    }
    out.resize(outPos * outBlock);
    if (calls)
        *calls = i + 1;
    if (allTrue)
        *allTrue = ok;
    return out;
}

// The same for the per-channel chain with float channels.
inline std::vector<std::vector<float>> RunPlanar(CDspNonInterleaveSrc *chain, const std::vector<std::vector<float>> &in,
                                                 size_t outChannels, size_t outCapacityFrames, const Plan &plan,
                                                 long *calls = nullptr)
{
    std::vector<std::vector<float>> out(outChannels, std::vector<float>(outCapacityFrames));
    const long inFrames = (long)in[0].size();
    long pos = 0, outPos = 0, i = 0;
    for (;; i++)
    {
        long left = inFrames - pos;
        long n = left > 0 ? std::min(plan.block(i), left) : 0;
        long room = (long)outCapacityFrames - outPos;
        long m = n == left ? room : std::min(plan.space(i), room); // ample once the rest is offered
        float *ip[8] = {}, *op[8] = {};
        for (size_t c = 0; c < in.size(); c++)
            ip[c] = const_cast<float *>(in[c].data()) + pos;
        for (size_t c = 0; c < outChannels; c++)
            op[c] = out[c].data() + outPos;
        LONG ln = (LONG)n, lm = (LONG)m;
        chain->Process(ip, &ln, op, &lm);
        pos += ln;
        outPos += lm;
        if (left == 0 && lm == 0)
            break;
        if (i > 50000000)
            break;
    }
    for (auto &c : out)
        c.resize(outPos);
    if (calls)
        *calls = i + 1;
    return out;
}

// Uniform noise in [-amplitude, amplitude], the same for the same seed.
inline std::vector<float> Noise(size_t n, unsigned seed, float amplitude = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(n);
    for (auto &x : v)
        x = d(rng);
    return v;
}

inline std::vector<uint8_t> FloatBytes(const std::vector<float> &v)
{
    std::vector<uint8_t> b(v.size() * 4);
    memcpy(b.data(), v.data(), b.size());
    return b;
}
inline std::vector<float> BytesFloat(const std::vector<uint8_t> &b)
{
    std::vector<float> v(b.size() / 4);
    memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// ---------------------------------------------------------------------------
// Double-precision FFT of any length (recursive mixed radix over the prime
// factors), X[k] = sum x[n] exp(-2 pi i k n / N).
// ---------------------------------------------------------------------------
class Fft
{
  public:
    explicit Fft(size_t n) : m_n(n), m_w(n)
    {
        for (size_t j = 0; j < n; j++)
            m_w[j] = std::polar(1.0, -2.0 * M_PI * (double)j / (double)n);
    }
    std::vector<std::complex<double>> Forward(const std::vector<double> &x) const
    {
        std::vector<std::complex<double>> in(x.begin(), x.end()), out(m_n);
        Rec(in.data(), 1, out.data(), m_n);
        return out;
    }

  private:
    // out[0..n) = DFT of in[0], in[s], in[2s], ...
    void Rec(const std::complex<double> *in, size_t s, std::complex<double> *out, size_t n) const
    {
        if (n == 1)
        {
            out[0] = in[0];
            return;
        }
        size_t p = 2;
        while (n % p)
            p++;
        if (p == n && n > 64)
            p = n; // a large prime: direct DFT below
        const size_t m = n / p;
        std::vector<std::complex<double>> sub(n);
        for (size_t r = 0; r < p; r++)
            Rec(in + r * s, s * p, sub.data() + r * m, m);
        const size_t step = m_n / n;
        std::vector<std::complex<double>> t(p);
        for (size_t k = 0; k < m; k++)
        {
            for (size_t r = 0; r < p; r++)
                t[r] = sub[r * m + k] * m_w[(r * k * step) % m_n];
            for (size_t q = 0; q < p; q++)
            {
                std::complex<double> acc = 0;
                for (size_t r = 0; r < p; r++)
                    acc += t[r] * m_w[(r * q * m * step) % m_n];
                out[k + q * m] = acc;
            }
        }
    }
    size_t m_n;
    std::vector<std::complex<double>> m_w;
};

// Power spectrum (one-sided amplitudes) of one period of a periodic signal:
// amp[k] = peak amplitude of the component at bin k.
inline std::vector<double> Amplitudes(const std::vector<double> &x)
{
    Fft fft(x.size());
    auto X = fft.Forward(x);
    const size_t n = x.size();
    std::vector<double> a(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; k++)
        a[k] = std::abs(X[k]) / (double)n * ((k == 0 || 2 * k == n) ? 1.0 : 2.0);
    return a;
}

inline double Db(double ratio)
{
    return 20.0 * std::log10(ratio);
}
} // namespace dsptest
