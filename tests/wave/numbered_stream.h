// The frame-numbered stream the wave tests play, and the check of what a
// device took of it: each frame carries its number, so that a byte dropped,
// a frame played twice or a piece out of place shows wherever it happens.
#pragma once

#include "platform/standin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace wavetest
{
// Byte o of a numbered stream of `block`-byte frames: frame k's bytes carry
// k's low three bytes, each mixed with its place in the frame.
inline uint8_t NumberedStreamByte(ULONGLONG o, ULONG block)
{
    ULONGLONG k = o / block;
    ULONG b = (ULONG)(o % block);
    return (uint8_t)((k >> (8 * (b % 3))) ^ (b * 0x35));
}

// The writer PlayWriteAhead takes for that stream: bytes from offset o on.
inline std::function<void(ULONGLONG, uint8_t *, ULONG)> NumberedStream(ULONG block)
{
    return [block](ULONGLONG o, uint8_t *bytes, ULONG count) {
        for (ULONG i = 0; i < count; ++i)
            bytes[i] = NumberedStreamByte(o + i, block);
    };
}

// The number of the frame whose `block` bytes start at `p`, when they are
// exactly that frame of the stream; -1 when they are no frame of it. The
// number is read modulo 2^24 (frames of at least three bytes).
inline int64_t NumberedFrameAt(const uint8_t *p, ULONG block)
{
    if (block < 3)
        return -1;
    ULONGLONG k = (ULONGLONG)p[0] | (ULONGLONG)(uint8_t)(p[1] ^ 0x35) << 8 | (ULONGLONG)(uint8_t)(p[2] ^ 0x6A) << 16;
    for (ULONG b = 0; b < block; ++b)
        if (p[b] != NumberedStreamByte(k * block + b, block))
            return -1;
    return (int64_t)k;
}

// What a device took of the stream from `from` on: first a silent lead of
// whole frames (at most `maxLead` bytes; none of the stream's frames is
// silent), then whole frames of the stream in order from frame `first`,
// jumping forward at most `skips` times, each time by a whole number of
// frames. A byte dropped or added, a frame played twice or out of place, or
// anything that is no frame of the stream fails, naming where.
inline ::testing::AssertionResult NumberedFramesInOrder(const std::vector<uint8_t> &out, ULONG block, int skips,
                                                        size_t maxLead, int64_t first = 0, size_t from = 0)
{
    size_t at = from;
    while (at < out.size() && out[at] == 0)
        ++at;
    at -= (at - from) % block; // frame 0 begins with a zero byte
    if (at - from > maxLead)
        return ::testing::AssertionFailure() << "a silent lead of " << at - from << " bytes";
    if ((out.size() - at) % block)
        return ::testing::AssertionFailure() << (out.size() - at) % block << " bytes of a frame at the end";
    int64_t next = first;
    int skipped = 0;
    for (; at < out.size(); at += block)
    {
        int64_t k = NumberedFrameAt(&out[at], block);
        if (k == next)
        {
            ++next;
            continue;
        }
        if (k < 0)
            return ::testing::AssertionFailure() << "byte " << at << " begins no frame of the stream (frame " << next
                                                 << " was next)";
        if (k < next)
            return ::testing::AssertionFailure() << "frame " << k << " again at byte " << at << " after frame "
                                                 << next - 1;
        if (++skipped > skips)
            return ::testing::AssertionFailure() << "skip " << skipped << " at byte " << at << ": frame " << k
                                                 << " after frame " << next - 1;
        next = k + 1;
    }
    return ::testing::AssertionSuccess();
}
} // namespace wavetest
