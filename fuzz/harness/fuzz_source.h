// Where a fuzzing scenario takes its choices from: the bytes of a fuzzer's
// input (a scenario ends when they run out), or a seeded generator (a
// scenario of a fixed number of steps). Scenarios written against this
// interface run the same way under libFuzzer and in the test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace host
{
class FuzzSource
{
  public:
    virtual ~FuzzSource() = default;
    // Whether the source has nothing left: values read from here on are 0.
    virtual bool Exhausted() const = 0;
    // The next `bytes` (1 to 8) bytes as a little-endian number.
    virtual uint64_t Next(unsigned bytes) = 0;

    uint8_t Byte()
    {
        return (uint8_t)Next(1);
    }
    uint32_t U32()
    {
        return (uint32_t)Next(4);
    }
    uint64_t U64()
    {
        return Next(8);
    }
    bool Bool()
    {
        return Next(1) & 1;
    }
    // A value in [0, n) (0 when n is 0); one byte for n up to 256, two up
    // to 65536, four beyond.
    uint32_t Below(uint32_t n)
    {
        if (n <= 1)
            return 0;
        unsigned bytes = n <= 256 ? 1 : n <= 65536 ? 2 : 4;
        return (uint32_t)(Next(bytes) % n);
    }
    template <class T, size_t N> const T &Pick(const T (&items)[N])
    {
        return items[Below((uint32_t)N)];
    }
    void Fill(void *out, size_t n)
    {
        auto *p = static_cast<uint8_t *>(out);
        for (size_t i = 0; i < n; i += 8)
        {
            uint64_t v = Next(n - i < 8 ? (unsigned)(n - i) : 8);
            memcpy(p + i, &v, n - i < 8 ? n - i : 8);
        }
    }
};

// The bytes of one input, read front to back.
class ByteSource : public FuzzSource
{
  public:
    ByteSource(const uint8_t *data, size_t size) : m_Data(data), m_Size(size)
    {
    }
    bool Exhausted() const override
    {
        return m_Pos >= m_Size;
    }
    uint64_t Next(unsigned bytes) override
    {
        uint64_t v = 0;
        for (unsigned i = 0; i < bytes && m_Pos < m_Size; ++i)
            v |= (uint64_t)m_Data[m_Pos++] << (8 * i);
        return v;
    }
    // What is left, taken whole (the tail of an input that is data, not choices).
    size_t Remaining() const
    {
        return m_Pos < m_Size ? m_Size - m_Pos : 0;
    }
    const uint8_t *Rest(size_t *size)
    {
        *size = Remaining();
        const uint8_t *p = m_Data + (m_Pos < m_Size ? m_Pos : m_Size);
        m_Pos = m_Size;
        return p;
    }

  private:
    const uint8_t *m_Data;
    size_t m_Size;
    size_t m_Pos = 0;
};

// A generator (splitmix64) that never runs out; the scenario bounds its steps.
class SeededSource : public FuzzSource
{
  public:
    explicit SeededSource(uint64_t seed) : m_State(seed)
    {
    }
    bool Exhausted() const override
    {
        return false;
    }
    uint64_t Next(unsigned bytes) override
    {
        uint64_t z = (m_State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return bytes >= 8 ? z : z & ((1ull << (8 * bytes)) - 1);
    }

  private:
    uint64_t m_State;
};
} // namespace host
