// The check of what a device took of the frame-numbered stream, against
// planted audio: a stream that went through a power-down (its silent lead,
// frames from the first in order, one jump ahead by whole frames) passes;
// what a listener would hear wrong does not, wherever it happens.
#include "wave/numbered_stream.h"

#include <string>
#include <vector>

namespace wavetest
{
namespace
{
constexpr ULONG kBlock = 4;
constexpr size_t kLead = 2880; // three 5 ms URBs of 48 kHz stereo 16-bit silence

std::vector<uint8_t> Frames(ULONGLONG from, ULONGLONG to)
{
    std::vector<uint8_t> v;
    for (ULONGLONG o = from * kBlock; o < to * kBlock; ++o)
        v.push_back(NumberedStreamByte(o, kBlock));
    return v;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Planted
{
    const char *name;
    std::vector<uint8_t> audio;
    int skips; // forward jumps allowed
    bool passes;
};

TEST(NumberedFrames, TheInOrderCheckTakesASkipOfWholeFramesAndNothingElse)
{
    const std::vector<uint8_t> lead(kLead, 0);
    auto withoutByte = [](std::vector<uint8_t> v, size_t at) {
        v.erase(v.begin() + (ptrdiff_t)at);
        return v;
    };
    const Planted rows[] = {
        {"the stream from its first frame", lead + Frames(0, 3000), 0, true},
        {"one skip of whole frames", lead + Frames(0, 1000) + Frames(1500, 3000), 1, true},
        {"no lead", Frames(0, 3000), 0, true},
        {"a skip where none is allowed", lead + Frames(0, 1000) + Frames(1500, 3000), 0, false},
        {"two skips", lead + Frames(0, 1000) + Frames(1500, 2000) + Frames(2500, 3000), 1, false},
        // A byte dropped at the skip: every frame after it misaligned.
        {"a skip of whole frames and a byte", lead + Frames(0, 1000) + withoutByte(Frames(1500, 3000), 0), 1, false},
        {"a byte dropped after the skip", lead + Frames(0, 1000) + withoutByte(Frames(1500, 3000), 2001), 1, false},
        {"a byte dropped at the end", lead + Frames(0, 1000) + withoutByte(Frames(1500, 3000), 5999), 1, false},
        // 1000 bytes (250 frames) played twice, in place of the skip.
        {"a thousand bytes played twice", lead + Frames(0, 1000) + Frames(750, 3000), 1, false},
        {"a frame played twice after the skip", lead + Frames(0, 1000) + Frames(1500, 2001) + Frames(2000, 3000), 1,
         false},
        {"the stream from its second frame", lead + Frames(1, 3000), 0, false},
        {"a lead of part of a frame", std::vector<uint8_t>(kLead - 2, 0) + Frames(0, 3000), 0, false},
        {"a lead too long", std::vector<uint8_t>(kLead + 4, 0) + Frames(0, 3000), 0, false},
        {"silence after the skip", lead + Frames(0, 1000) + std::vector<uint8_t>(400, 0) + Frames(1500, 3000), 1,
         false},
    };
    for (const Planted &row : rows)
    {
        ::testing::AssertionResult result = NumberedFramesInOrder(row.audio, kBlock, row.skips, kLead);
        EXPECT_EQ((bool)result, row.passes) << row.name << ": " << result.message();
    }
}
} // namespace
} // namespace wavetest
