// Helpers shared by the primitives' tests.
#pragma once

#include "primitives/sp.h"
#include "support/verifier_check.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace sptest
{
class SpTest : public uactest::Test
{
};

inline uint32_t Bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
inline float FromBits(uint32_t u)
{
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// A vector of floats whose storage is 32-byte aligned plus `offset` floats.
class Floats
{
  public:
    explicit Floats(size_t n, size_t offset = 0) : m_raw(n + offset + 8, 0.0f)
    {
        uintptr_t p = (uintptr_t)m_raw.data();
        size_t skip = ((32 - p % 32) % 32) / 4;
        m_p = m_raw.data() + skip + offset;
        m_n = n;
    }
    float *data()
    {
        return m_p;
    }
    float &operator[](size_t i)
    {
        return m_p[i];
    }
    size_t size() const
    {
        return m_n;
    }

  private:
    std::vector<float> m_raw;
    float *m_p;
    size_t m_n;
};

inline std::vector<float> RandomFloats(std::mt19937 &rng, size_t n, float lo = -1.0f, float hi = 1.0f)
{
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto &x : v)
        x = d(rng);
    return v;
}
} // namespace sptest
