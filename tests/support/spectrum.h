// Spectrum measurement of a test tone, in double precision: a DFT of any
// length and the tone's frequency and THD+N over whole cycles.
#pragma once

#include <cmath>
#include <complex>
#include <vector>

namespace spectrum
{
using Complex = std::complex<double>;

// A mixed-radix decimation-in-time DFT of any length (each prime factor by
// a direct DFT of that size), in double precision.
inline std::vector<Complex> Fft(const std::vector<Complex> &x)
{
    size_t n = x.size();
    if (n <= 1)
        return x;
    size_t p = 2;
    while (p * p <= n && n % p)
        ++p;
    if (n % p)
        p = n; // n is prime
    size_t m = n / p;
    std::vector<std::vector<Complex>> parts(p);
    for (size_t r = 0; r < p; ++r)
    {
        std::vector<Complex> sub(m);
        for (size_t k = 0; k < m; ++k)
            sub[k] = x[k * p + r];
        parts[r] = m > 1 ? Fft(sub) : sub;
    }
    std::vector<Complex> out(n);
    for (size_t k = 0; k < n; ++k)
    {
        Complex sum = 0;
        for (size_t r = 0; r < p; ++r)
            sum += parts[r][k % m] * std::polar(1.0, -2 * M_PI * (double)(r * k % n) / (double)n);
        out[k] = sum;
    }
    return out;
}

struct Measured
{
    double peakHz;
    double thdnDb;    // noise and distortion below the fundamental, in dB (positive)
    double amplitude; // the fundamental's peak, in the samples' units
};

// One channel over exactly `n` samples (whole cycles of the tone, so that the
// fundamental falls in one bin): the strongest bin's frequency and the power
// of every other bin but DC against it.
inline Measured Measure(const std::vector<double> &samples, size_t channels, size_t channel, size_t start, size_t n,
                        double rate)
{
    std::vector<Complex> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = samples[(start + i) * channels + channel];
    auto spectrum = Fft(x);
    size_t peak = 1;
    for (size_t k = 1; k <= n / 2; ++k)
        if (std::norm(spectrum[k]) > std::norm(spectrum[peak]))
            peak = k;
    double signal = std::norm(spectrum[peak]), rest = 0;
    for (size_t k = 1; k <= n / 2; ++k)
        if (k != peak)
            rest += std::norm(spectrum[k]);
    return {(double)peak * rate / (double)n, 10 * std::log10(signal / rest), 2 * std::sqrt(signal) / (double)n};
}
} // namespace spectrum
