// The interleaved chain fed from any address (the rest of a capture packet of
// an odd length lies at an odd one): the same output bytes as from an aligned
// copy of the input, and no sample read where it is misaligned (UBSan in the
// test build reports such a load).
#include "dsp_chain_util.h"

#include <gtest/gtest.h>

namespace
{
using namespace dsptest;

class DspChainAlignment : public uactest::Test
{
};

// The input's bytes at `offset` bytes past an aligned address, fed in calls
// of irregular frame counts with ample output space.
std::vector<uint8_t> RunFrom(const WAVEFORMATEXTENSIBLE &in, const WAVEFORMATEXTENSIBLE &out,
                             const std::vector<uint8_t> &bytes, size_t offset)
{
    Interleaved chain;
    EXPECT_TRUE(chain->SetFormat(&in, &out));
    std::vector<uint8_t> storage(bytes.size() + 16 + offset);
    uint8_t *base = storage.data() + (16 - (reinterpret_cast<uintptr_t>(storage.data()) & 15)) % 16 + offset;
    memcpy(base, bytes.data(), bytes.size());
    const long inBlock = in.Format.nBlockAlign, outBlock = out.Format.nBlockAlign;
    const long frames = (long)bytes.size() / inBlock;
    std::vector<uint8_t> result((size_t)(frames * 5 + 4096) * outBlock);
    long pos = 0, outPos = 0;
    for (long i = 0; i < 100000; i++)
    {
        long left = frames - pos;
        LONG n = (LONG)std::min<long>(left, 1 + (i * 97) % 700);
        LONG m = (LONG)((long)result.size() / outBlock - outPos);
        EXPECT_TRUE(chain->Process(base + pos * inBlock, &n, result.data() + outPos * outBlock, &m));
        pos += n;
        outPos += m;
        if (left == 0 && m == 0)
            break;
    }
    result.resize((size_t)outPos * outBlock);
    return result;
}

TEST_F(DspChainAlignment, InputAtAnyAddressGivesTheSameOutput)
{
    struct Case
    {
        WAVEFORMATEXTENSIBLE in, out;
    } cases[] = {
        {Pcm(2, 48000, 16), Pcm(2, 44100, 16)},   {Pcm(2, 48000, 16), Pcm(2, 48000, 16)},
        {Pcm(8, 192000, 16), Pcm(8, 96000, 24)},  {Pcm(2, 44100, 32), Pcm(2, 48000, 16)},
        {Float(6, 96000), Pcm(6, 88200, 32)},     {Pcm(2, 96000, 24), Pcm(2, 44100, 16)},
        {Pcm(1, 176400, 16), Float(1, 192000)},
    };
    std::mt19937 random(7);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.in.Format.nChannels) + " channels, " +
                     std::to_string(c.in.Format.nSamplesPerSec) + " Hz " +
                     std::to_string(c.in.Format.wBitsPerSample) + " bits -> " +
                     std::to_string(c.out.Format.nSamplesPerSec) + " Hz " +
                     std::to_string(c.out.Format.wBitsPerSample) + " bits");
        // 50 ms of noise (finite floats for the float input).
        const size_t frames = c.in.Format.nSamplesPerSec / 20;
        std::vector<uint8_t> bytes(frames * c.in.Format.nBlockAlign);
        if (c.in.Format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
        {
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            for (size_t i = 0; i < bytes.size(); i += 4)
            {
                float v = u(random);
                memcpy(&bytes[i], &v, 4);
            }
        }
        else
            for (auto &b : bytes)
                b = (uint8_t)random();
        const std::vector<uint8_t> aligned = RunFrom(c.in, c.out, bytes, 0);
        ASSERT_GT(aligned.size(), frames / 3 * c.out.Format.nBlockAlign);
        for (size_t offset : {1, 2, 3, 5})
        {
            SCOPED_TRACE("offset " + std::to_string(offset));
            EXPECT_TRUE(RunFrom(c.in, c.out, bytes, offset) == aligned);
        }
    }
}
} // namespace
