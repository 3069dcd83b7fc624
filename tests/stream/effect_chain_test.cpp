// The effect chain of an engine, driven at DISPATCH_LEVEL as the streams
// drive it: PCM through the channel buffers and back (bit-exact without
// processors and, for 16 and 24 bits, with a processor that changes nothing),
// the block walk, the order of the lists, failures, other data kinds handed
// over interleaved, and the formats the channel buffers cannot carry, which
// pass unprocessed.
#include "control/UacUnits.h"
#include "stream/chain_engine.h"
#include "support/verifier_check.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

namespace streamtest
{
namespace
{
using Engine = ChainEngineRef;

// One call a processor received.
struct Call
{
    std::string who;
    ULONG frames;
    PVOID data;
    KIRQL irql;
    float first; // channel 0's first float (PCM)
};

// A processor that records its calls and applies the test's action to the
// channel buffers (PCM) or the bytes (other kinds).
class Recorder : public IStreamProcessor
{
  public:
    Recorder(std::string name, std::vector<Call> *log) : name(std::move(name)), log(log)
    {
    }
    STDMETHODIMP QueryInterface(REFIID iid, PVOID *out) override
    {
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_IStreamProcessor)
            return STATUS_INVALID_PARAMETER;
        *out = static_cast<IStreamProcessor *>(this);
        ++refs;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return ++refs;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return --refs;
    }
    STDMETHODIMP Reserved1() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Reserved2() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetFormat(PWAVEFORMATEXTENSIBLE) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Flush() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Process(PWAVEFORMATEXTENSIBLE format, PVOID data, ULONG frames) override
    {
        bool pcm = FormatKind(format) == STREAM_DATA_KIND_PCM;
        float first = pcm ? static_cast<float **>(data)[0][0] : 0.0f;
        log->push_back({name, frames, data, KeGetCurrentIrql(), first});
        if (failAt && (int)log->size() >= failAt)
            return STATUS_UNSUCCESSFUL;
        if (action)
            action(format, data, frames);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Reset(PWAVEFORMATEXTENSIBLE, PVOID, ULONG) override
    {
        ++resets;
        return STATUS_SUCCESS;
    }
    std::string name;
    std::vector<Call> *log;
    std::function<void(PWAVEFORMATEXTENSIBLE, PVOID, ULONG)> action;
    int failAt = 0; // the call (counted over the whole log, from 1) that fails
    LONG refs = 0;
    int resets = 0;
};

// Halves every channel buffer.
void Halve(PWAVEFORMATEXTENSIBLE format, PVOID data, ULONG frames)
{
    for (ULONG c = 0; c < format->Format.nChannels; ++c)
        for (ULONG i = 0; i < frames; ++i)
            static_cast<float **>(data)[c][i] *= 0.5f;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = (uint8_t)rng();
    return v;
}

// Little-endian samples of `bytes` width.
int64_t SampleAt(const std::vector<uint8_t> &b, size_t index, int bytes)
{
    uint64_t u = 0;
    for (int k = 0; k < bytes; ++k)
        u |= (uint64_t)b[index * bytes + k] << (8 * k);
    int shift = 64 - 8 * bytes;
    return (int64_t)(u << shift) >> shift;
}

void PutSample(std::vector<uint8_t> &b, size_t index, int bytes, int64_t v)
{
    for (int k = 0; k < bytes; ++k)
        b[index * bytes + k] = (uint8_t)((uint64_t)v >> (8 * k));
}

using EffectChain = uactest::Test;

TEST_F(EffectChain, WithoutProcessorsTheDataIsUntouched)
{
    for (USHORT bits : {16, 24, 32})
        for (bool buffers : {true, false})
        {
            Engine e(PcmFormat(2, 48000, bits), buffers);
            auto data = RandomBytes(1300 * 2 * bits / 8, bits);
            auto copy = data;
            EXPECT_EQ(e.Run(data.data(), (ULONG)data.size()), STATUS_SUCCESS) << bits;
            EXPECT_EQ(data, copy) << bits;
        }
}

// With a processor that changes nothing, 16- and 24-bit samples come back
// as they were: every 16-bit value, and 24-bit values over the whole range
// with both ends. 32-bit samples keep the 24 bits a float carries: the
// oracle rounds to the nearest float and truncates back.
TEST_F(EffectChain, AProcessorThatChangesNothingKeepsThePcm)
{
    std::vector<Call> log;
    Recorder identity("identity", &log);
    for (USHORT bits : {16, 24, 32})
    {
        int bytes = bits / 8;
        Engine e(PcmFormat(2, 48000, bits));
        ASSERT_EQ(AddEngineNodeInterface(e.p, &identity), STATUS_SUCCESS);
        size_t samples = 65536 + 2048;
        std::vector<uint8_t> data(samples * bytes);
        std::mt19937 rng(7);
        int64_t lo = -(int64_t(1) << (bits - 1)), hi = (int64_t(1) << (bits - 1)) - 1;
        for (size_t i = 0; i < samples; ++i)
        {
            int64_t v;
            if (bits == 16 && i < 65536)
                v = lo + (int64_t)i;
            else if (i % 4 == 0)
                v = i % 8 ? lo + (int64_t)(i % 97) : hi - (int64_t)(i % 89);
            else
                v = lo + (int64_t)(rng() % (uint64_t)(hi - lo + 1));
            PutSample(data, i, bytes, v);
        }
        auto before = data;
        ASSERT_EQ(e.Run(data.data(), (ULONG)data.size()), STATUS_SUCCESS) << bits;
        size_t mismatches = 0;
        for (size_t i = 0; i < samples; ++i)
        {
            int64_t x = SampleAt(before, i, bytes);
            int64_t want = x;
            if (bits == 32)
            {
                double f = (double)(float)((double)x / 2147483648.0) * 2147483648.0; // nearest float, then back
                want = f >= 2147483647.0 ? 2147483647 : (int64_t)std::trunc(f);
            }
            if (SampleAt(data, i, bytes) != want && ++mismatches < 5)
                ADD_FAILURE() << bits << "-bit sample " << i << ": " << x << " came back as "
                              << SampleAt(data, i, bytes) << ", want " << want;
        }
        EXPECT_EQ(mismatches, 0u) << bits;
    }
}

// 24-bit 0x400000 is 0.5 in its channel buffer.
TEST_F(EffectChain, TwentyFourBitHalfScaleIsOneHalf)
{
    std::vector<Call> log;
    Recorder r("r", &log);
    Engine e(PcmFormat(1, 48000, 24));
    ASSERT_EQ(AddEngineNodeInterface(e.p, &r), STATUS_SUCCESS);
    uint8_t data[3] = {0x00, 0x00, 0x40};
    ASSERT_EQ(e.Run(data, 3), STATUS_SUCCESS);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, 0.5f);
    EXPECT_EQ(data[2], 0x40);
}

// 1300 frames go as blocks of 512, 512 and 276, each converted back; the
// processors see the channel-buffer array at DISPATCH_LEVEL. In each block
// the processor nodes run first, then the first client list, then the
// second (which also gets Process).
TEST_F(EffectChain, BlocksOf512InListOrder)
{
    std::vector<Call> log;
    Recorder node("node", &log), first("first", &log), second("second", &log);
    node.action = Halve;
    Engine e(PcmFormat(2, 48000, 16));
    ASSERT_EQ(AddEngineNodeInterface(e.p, &node), STATUS_SUCCESS);
    ASSERT_EQ(e->AddProcessProcessor(&first), STATUS_SUCCESS);
    ASSERT_EQ(e->AddProcess2Processor(&second), STATUS_SUCCESS);
    std::vector<int16_t> pcm(1300 * 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = (int16_t)((i * 37) % 20000 - 10000);
    auto before = pcm;
    ASSERT_EQ(e.Run(pcm.data(), (ULONG)(pcm.size() * 2)), STATUS_SUCCESS);
    ASSERT_EQ(log.size(), 9u);
    const ULONG frames[] = {512, 512, 276};
    for (size_t b = 0; b < 3; ++b)
        for (size_t k = 0; k < 3; ++k)
        {
            const Call &c = log[b * 3 + k];
            EXPECT_EQ(c.who, k == 0 ? "node" : k == 1 ? "first" : "second") << b;
            EXPECT_EQ(c.frames, frames[b]) << b;
            EXPECT_EQ(c.irql, DISPATCH_LEVEL);
            EXPECT_NE(c.data, (PVOID)pcm.data()) << "PCM reaches the processors as channel buffers";
        }
    // Every sample halved: x / 2 truncated toward zero (exact in float).
    for (size_t i = 0; i < pcm.size(); ++i)
        ASSERT_EQ(pcm[i], (int16_t)std::trunc(before[i] / 2.0)) << i;
    // The lists' references are dropped with the engine.
    EXPECT_EQ(e->RemoveProcessProcessor(&first), STATUS_SUCCESS);
    EXPECT_EQ(e->RemoveProcess2Processor(&second), STATUS_SUCCESS);
    EXPECT_EQ(first.refs, 0);
    EXPECT_EQ(second.refs, 0);
}

// A processor failing in the second block ends the call: the first block is
// processed, the failing block and the third stay as they were.
TEST_F(EffectChain, AFailureLeavesTheRestUnprocessed)
{
    std::vector<Call> log;
    Recorder node("node", &log);
    node.action = Halve;
    node.failAt = 2;
    Engine e(PcmFormat(1, 48000, 16));
    ASSERT_EQ(AddEngineNodeInterface(e.p, &node), STATUS_SUCCESS);
    std::vector<int16_t> pcm(1300, 1000);
    EXPECT_EQ(e.Run(pcm.data(), 2600), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log.size(), 2u);
    for (size_t i = 0; i < pcm.size(); ++i)
        ASSERT_EQ(pcm[i], i < 512 ? 500 : 1000) << i;
    // The next call starts afresh.
    node.failAt = 0;
    std::vector<int16_t> again(300, 1000);
    EXPECT_EQ(e.Run(again.data(), 600), STATUS_SUCCESS);
    EXPECT_EQ(again[299], 500);
}

// A buffer that is not a whole number of frames is refused untouched.
TEST_F(EffectChain, APartialFrameIsRefused)
{
    std::vector<Call> log;
    Recorder node("node", &log);
    Engine e(PcmFormat(2, 48000, 16));
    ASSERT_EQ(AddEngineNodeInterface(e.p, &node), STATUS_SUCCESS);
    auto data = RandomBytes(1001, 3);
    auto copy = data;
    EXPECT_EQ(e.Run(data.data(), 1001), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(data, copy);
    EXPECT_TRUE(log.empty());
}

// Data of another kind reaches the processor nodes interleaved, block by
// block, in place; the client lists take PCM only.
TEST_F(EffectChain, OtherKindsReachTheNodesInterleaved)
{
    for (USHORT kind : {(USHORT)0x0092, (USHORT)WAVE_FORMAT_IEEE_FLOAT})
    {
        std::vector<Call> log;
        Recorder node("node", &log), first("first", &log);
        node.action = [](PWAVEFORMATEXTENSIBLE f, PVOID data, ULONG frames) {
            memset(data, 0x5A, frames * f->Format.nBlockAlign);
        };
        WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
        f.SubFormat.Data1 = kind;
        Engine e(f);
        ASSERT_EQ(AddEngineNodeInterface(e.p, &node), STATUS_SUCCESS);
        ASSERT_EQ(e->AddProcessProcessor(&first), STATUS_SUCCESS);
        std::vector<uint8_t> data(700 * 4, 0);
        ASSERT_EQ(e.Run(data.data(), (ULONG)data.size()), STATUS_SUCCESS);
        ASSERT_EQ(log.size(), 2u) << kind;
        EXPECT_EQ(log[0].data, (PVOID)data.data());
        EXPECT_EQ(log[0].frames, 512u);
        EXPECT_EQ(log[1].data, (PVOID)(data.data() + 512 * 4));
        EXPECT_EQ(log[1].frames, 188u);
        EXPECT_EQ(std::count(data.begin(), data.end(), 0x5A), (long)data.size());
        e->RemoveProcessProcessor(&first);
    }
}

// Formats the channel buffers cannot carry pass unprocessed: more channels
// than the buffers, a frame size that is not the channels' samples, a
// sample size the conversions do not know, an engine without its buffers.
TEST_F(EffectChain, PcmTheChannelBuffersCannotCarryPassesUnprocessed)
{
    struct Case
    {
        const char *name;
        WAVEFORMATEXTENSIBLE format;
        bool buffers;
        ULONG bytes;
        NTSTATUS status;
    };
    auto withAlign = [](WAVEFORMATEXTENSIBLE f, USHORT align) {
        f.Format.nBlockAlign = align;
        return f;
    };
    const Case cases[] = {
        {"ten channels", PcmFormat(10, 48000, 16), true, 20 * 100, STATUS_NOT_SUPPORTED},
        {"frame wider than its samples", withAlign(PcmFormat(2, 48000, 16), 6), true, 6 * 100, STATUS_NOT_SUPPORTED},
        {"frame narrower than its samples", withAlign(PcmFormat(8, 48000, 32), 8), true, 8 * 100, STATUS_NOT_SUPPORTED},
        {"zero frame size", withAlign(PcmFormat(2, 48000, 16), 0), true, 400, STATUS_UNSUCCESSFUL},
        {"eight-bit samples", PcmFormat(2, 48000, 8), true, 2 * 100, STATUS_NOT_SUPPORTED},
        {"no engine buffers", PcmFormat(2, 48000, 16), false, 4 * 100, STATUS_NOT_SUPPORTED},
    };
    for (const Case &c : cases)
    {
        std::vector<Call> log;
        Recorder node("node", &log);
        node.action = Halve;
        Engine e(c.format, c.buffers);
        ASSERT_EQ(AddEngineNodeInterface(e.p, &node), STATUS_SUCCESS);
        auto data = RandomBytes(c.bytes, 11);
        auto copy = data;
        EXPECT_EQ(e.Run(data.data(), c.bytes), c.status) << c.name;
        EXPECT_EQ(data, copy) << c.name;
        EXPECT_TRUE(log.empty()) << c.name;
    }
}

// An engine whose scratch buffer could not be had is told so (a retry
// completes it); until then its PCM passes unprocessed.
TEST_F(EffectChain, AMissingScratchBufferFailsTheBuffersAndTheChainWaits)
{
    std::vector<Call> log;
    Recorder node("node", &log);
    node.action = Halve;
    Engine e(PcmFormat(1, 48000, 16), false);
    ASSERT_EQ(AddEngineNodeInterface(e.p, &node), STATUS_SUCCESS);
    standin::verifier::FailAllocationAfter(1); // the scratch buffer, the first of them
    EXPECT_EQ(AllocateEngineBuffers(e.p), STATUS_INSUFFICIENT_RESOURCES);
    standin::verifier::ClearInjections();
    std::vector<int16_t> pcm(100, 1000);
    EXPECT_EQ(e.Run(pcm.data(), 200), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(pcm[99], 1000);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(AllocateEngineBuffers(e.p), STATUS_SUCCESS);
    EXPECT_EQ(e.Run(pcm.data(), 200), STATUS_SUCCESS);
    EXPECT_EQ(pcm[99], 500);
}

// Eight channels, the most the buffers carry, each reach their own buffer.
TEST_F(EffectChain, EightChannelsEachInTheirOwnBuffer)
{
    std::vector<Call> log;
    Recorder node("node", &log);
    node.action = [](PWAVEFORMATEXTENSIBLE, PVOID data, ULONG frames) {
        for (ULONG c = 0; c < 8; ++c)
            for (ULONG i = 0; i < frames; ++i)
                static_cast<float **>(data)[c][i] = (float)(c + 1) / 16.0f;
    };
    Engine e(PcmFormat(8, 48000, 16));
    ASSERT_EQ(AddEngineNodeInterface(e.p, &node), STATUS_SUCCESS);
    std::vector<int16_t> pcm(600 * 8, 0);
    ASSERT_EQ(e.Run(pcm.data(), (ULONG)pcm.size() * 2), STATUS_SUCCESS);
    for (size_t i = 0; i < pcm.size(); ++i)
        ASSERT_EQ(pcm[i], (int16_t)((i % 8 + 1) * 2048)) << i;
}

// Without the lock, the processor nodes alone; the client lists are not run.
TEST_F(EffectChain, ProcessEffectsRunsTheNodesAlone)
{
    std::vector<Call> log;
    Recorder node("node", &log), first("first", &log);
    node.action = Halve;
    Engine e(PcmFormat(2, 48000, 24));
    ASSERT_EQ(AddEngineNodeInterface(e.p, &node), STATUS_SUCCESS);
    ASSERT_EQ(e->AddProcessProcessor(&first), STATUS_SUCCESS);
    uint8_t data[6] = {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0}; // 0.5, -0.5
    ASSERT_EQ(e->ProcessEffects(data, 6), STATUS_SUCCESS);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].who, "node");
    const uint8_t want[6] = {0x00, 0x00, 0x20, 0x00, 0x00, 0xE0};
    EXPECT_EQ(memcmp(data, want, 6), 0);
    e->RemoveProcessProcessor(&first);
}

// The DSP mute in the chain: exact zeros in the float buffers for PCM (so
// zero samples), zero bytes for other kinds; unmuted, nothing changes.
TEST_F(EffectChain, TheDspMuteSilencesEveryKind)
{
    for (USHORT kind : {(USHORT)STREAM_DATA_KIND_PCM, (USHORT)0x0092})
        for (UCHAR muted : {0, 1})
        {
            CDspMuteNode *mute = new (NonPagedPool, 'TseT') CDspMuteNode(NULL, 7);
            ASSERT_NE(mute, nullptr);
            mute->NonDelegatingAddRef();
            ASSERT_EQ(mute->Init(3, 1), STATUS_SUCCESS);
            ASSERT_EQ(mute->SetValue(0, muted), STATUS_SUCCESS);
            IStreamProcessor *processor = nullptr;
            ASSERT_EQ(mute->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID *>(&processor)),
                      STATUS_SUCCESS);
            WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 24);
            f.SubFormat.Data1 = kind;
            {
                Engine e(f);
                ASSERT_EQ(AddEngineNodeInterface(e.p, processor), STATUS_SUCCESS);
                auto data = RandomBytes(1300 * 6, 5);
                auto copy = data;
                ASSERT_EQ(e.Run(data.data(), (ULONG)data.size()), STATUS_SUCCESS);
                if (muted)
                    EXPECT_EQ(std::count(data.begin(), data.end(), 0), (long)data.size()) << kind;
                else
                    EXPECT_EQ(data, copy) << kind;
            }
            processor->Release();
            mute->NonDelegatingRelease();
        }
}
} // namespace
} // namespace streamtest
