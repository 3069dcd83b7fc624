// The software volume of a started UAC2 device (the PnP manager's start
// over the virtual bus) in an engine's effect chain: its output against the
// gain recomputed here from the power table in double precision, minus
// infinity, a master-only volume on more channels than it has, the channel
// buffers it may touch, and the selector binding that switches it.
#include "control/UacUnits.h"
#include "core/core.h"
#include "stream/chain_engine.h"
#include "support/verifier_check.h"
#include "testbed/device/soft_volume_profiles.h"
#include "testbed/host/device_session.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace streamtest
{
namespace
{
constexpr LONG dB = 65536;
// The device's range in 16.16 dB.
constexpr LONG kMin = testbed::kSoftVolumeMin * 256, kMax = testbed::kSoftVolumeMax * 256;

// The gain of a level as the power table gives it, in double precision:
// the level limited to the range, its twentieth in single precision (as
// the level reaches the power function), the fraction of a decade to the
// nearest 1/200, then whole decades.
double TableGain(LONG level)
{
    if (level == LEVEL_MINUS_INFINITY)
        return 0.0;
    level = std::min(std::max(level, kMin), kMax);
    double e = (double)((float)level * (1.0f / 65536.0f) / 20.0f);
    double n = std::trunc(e);
    double fraction = e >= 0 ? e - n : e - n + 1.0;
    double decades = e >= 0 ? n : n - 1.0;
    double steps = std::floor(fraction * 200.0 + 0.5);
    return std::pow(10.0, steps / 200.0) * std::pow(10.0, decades);
}

// A sample scaled by a gain, as exact arithmetic rounds it, within the
// sample's range.
int64_t Scaled(int64_t x, double g, int bits)
{
    double hi = std::ldexp(1.0, bits - 1) - 1, lo = -std::ldexp(1.0, bits - 1);
    return (int64_t)std::min(hi, std::max(lo, std::round((double)x * g)));
}

struct SoftVolume
{
    ULONG id;
    ILevelControl *level;
    IStreamProcessor *processor;
    ULONG channels;
};

class SoftVolumeChain : public uactest::Test
{
  protected:
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    IAudioHal *hal = nullptr;
    SoftVolume master{}, perChannel{};
    ISelectorControl *selector = nullptr;

    void SetUp() override
    {
        device = std::make_shared<testbed::VirtualDevice>(testbed::Uac2SoftVolumeDefinition());
        session = std::make_unique<host::DeviceSession>(device, DriverEntry);
        ASSERT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        hal = GetAdapterExtension(session->Fdo())->pDevice;
        ASSERT_NE(hal, nullptr);
        std::vector<SoftVolume> found;
        for (ULONG i = 0; i < hal->GetNodeCount(); ++i)
        {
            IUacUnit *node = nullptr;
            ASSERT_EQ(hal->GetNode(i, &node), STATUS_SUCCESS);
            SoftVolume s{i, nullptr, nullptr, 0};
            if (node->GetNodeType() == UacNodeSelector)
            {
                ASSERT_EQ(node->QueryInterface(IID_ISelectorControl, reinterpret_cast<PVOID *>(&selector)),
                          STATUS_SUCCESS);
                selector->Release(); // the device's list keeps the node
            }
            if (node->GetNodeType() != UacNodeVolume ||
                !NT_SUCCESS(node->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID *>(&s.processor))))
                continue;
            s.processor->Release();
            ASSERT_EQ(node->QueryInterface(IID_ILevelControl, reinterpret_cast<PVOID *>(&s.level)), STATUS_SUCCESS);
            s.level->Release();
            ASSERT_EQ(s.level->GetChannelCount(&s.channels), STATUS_SUCCESS);
            found.push_back(s);
        }
        // Unit 2's volume on the master, then unit 5's on two channels.
        ASSERT_EQ(found.size(), 2u);
        master = found[0];
        perChannel = found[1];
        ASSERT_EQ(master.channels, 1u);
        ASSERT_EQ(perChannel.channels, 2u);
        ASSERT_NE(selector, nullptr);
    }
    void TearDown() override
    {
        if (session)
        {
            EXPECT_EQ(session->Close(), 0u);
            session.reset();
        }
        uactest::Test::TearDown();
    }
};

std::vector<int16_t> Ramp16(size_t frames, USHORT channels)
{
    std::vector<int16_t> v(frames * channels);
    std::mt19937 rng(frames);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = i % 3 ? (int16_t)rng() : (int16_t)(i % 2 ? 32767 - (int)(i % 1000) : -32768 + (int)(i % 1000));
    return v;
}

// -6 dB and a sweep over the device's range (and beyond it, where the level
// is limited): every 16-bit sample within one step of round(x * g), and
// 24-bit samples too.
TEST_F(SoftVolumeChain, OutputIsWithinOneStepOfTheTableGain)
{
    std::vector<LONG> levels = {-6 * dB, 0, kMin, kMax, -80 * dB, 10 * dB};
    for (LONG l = kMin; l <= kMax; l += 24248) // 0.37 dB
        levels.push_back(l);
    EXPECT_NEAR(TableGain(-6 * dB), std::pow(10.0, -6.0 / 20.0), 0.501 * 0.006);
    for (USHORT bits : {16, 24})
    {
        ChainEngineRef e(PcmFormat(2, 48000, bits));
        ASSERT_EQ(AddEngineNodeInterface(e.p, master.processor), STATUS_SUCCESS);
        int bytes = bits / 8;
        for (LONG level : levels)
        {
            ASSERT_EQ(master.level->SetValue(0, level), STATUS_SUCCESS);
            double g = TableGain(level);
            ASSERT_LE(std::fabs(20 * std::log10(g) - std::min(std::max(level, kMin), kMax) / 65536.0), 0.05 + 1e-6);
            auto samples = Ramp16(1000, 2);
            std::vector<uint8_t> data(samples.size() * bytes);
            std::vector<int64_t> in(samples.size());
            for (size_t i = 0; i < samples.size(); ++i)
            {
                in[i] = bits == 16 ? samples[i] : (int64_t)samples[i] * 256 + (int64_t)(i % 256);
                for (int k = 0; k < bytes; ++k)
                    data[i * bytes + k] = (uint8_t)((uint64_t)in[i] >> (8 * k));
            }
            ASSERT_EQ(e.Run(data.data(), (ULONG)data.size()), STATUS_SUCCESS);
            for (size_t i = 0; i < in.size(); ++i)
            {
                uint64_t u = 0;
                for (int k = 0; k < bytes; ++k)
                    u |= (uint64_t)data[i * bytes + k] << (8 * k);
                int64_t out = (int64_t)(u << (64 - 8 * bytes)) >> (64 - 8 * bytes);
                ASSERT_LE(std::llabs(out - Scaled(in[i], g, bits)), 1)
                    << bits << "-bit, " << level / 65536.0 << " dB, sample " << i << " = " << in[i];
            }
        }
    }
}

// Minus infinity silences: exact zeros in the float buffers, so zero samples.
TEST_F(SoftVolumeChain, MinusInfinityGivesExactZeros)
{
    ASSERT_EQ(master.level->SetValue(0, LEVEL_MINUS_INFINITY), STATUS_SUCCESS);
    LONG cached = 0;
    EXPECT_EQ(master.level->GetValue(0, &cached), STATUS_SUCCESS);
    EXPECT_EQ(cached, LEVEL_MINUS_INFINITY);
    std::vector<float> left(480, 0.75f), right(480, -0.25f);
    float *buffers[8] = {left.data(), right.data()};
    WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
    ASSERT_EQ(master.processor->Process(&f, buffers, 480), STATUS_SUCCESS);
    for (size_t i = 0; i < 480; ++i)
        ASSERT_TRUE(left[i] == 0.0f && right[i] == 0.0f) << i;

    ChainEngineRef e(PcmFormat(2, 48000, 16));
    ASSERT_EQ(AddEngineNodeInterface(e.p, master.processor), STATUS_SUCCESS);
    auto pcm = Ramp16(1300, 2);
    ASSERT_EQ(e.Run(pcm.data(), (ULONG)pcm.size() * 2), STATUS_SUCCESS);
    EXPECT_EQ(std::count(pcm.begin(), pcm.end(), 0), (long)pcm.size());
}

// A master-only volume scales every channel of a wider stream; a volume of
// two channels scales those two by their own gains and leaves the rest as
// they were.
TEST_F(SoftVolumeChain, AMasterOnlyVolumeScalesEveryChannel)
{
    ASSERT_EQ(master.level->SetValue(0, -6 * dB), STATUS_SUCCESS);
    for (USHORT channels : {2, 8})
    {
        ChainEngineRef e(PcmFormat(channels, 48000, 16));
        ASSERT_EQ(AddEngineNodeInterface(e.p, master.processor), STATUS_SUCCESS);
        auto pcm = Ramp16(700, channels);
        auto before = pcm;
        ASSERT_EQ(e.Run(pcm.data(), (ULONG)pcm.size() * 2), STATUS_SUCCESS);
        for (size_t i = 0; i < pcm.size(); ++i)
            ASSERT_LE(std::llabs(pcm[i] - Scaled(before[i], TableGain(-6 * dB), 16)), 1) << channels << " " << i;
    }

    ASSERT_EQ(selector->SetPosition(2), STATUS_SUCCESS); // the volume's path
    ASSERT_EQ(perChannel.level->SetValue(0, -6 * dB), STATUS_SUCCESS);
    ASSERT_EQ(perChannel.level->SetValue(1, -12 * dB), STATUS_SUCCESS);
    ChainEngineRef e(PcmFormat(4, 48000, 16));
    ASSERT_EQ(AddEngineNodeInterface(e.p, perChannel.processor), STATUS_SUCCESS);
    auto pcm = Ramp16(700, 4);
    auto before = pcm;
    ASSERT_EQ(e.Run(pcm.data(), (ULONG)pcm.size() * 2), STATUS_SUCCESS);
    for (size_t i = 0; i < pcm.size(); ++i)
    {
        size_t c = i % 4;
        if (c >= 2)
            ASSERT_EQ(pcm[i], before[i]) << i;
        else
            ASSERT_LE(std::llabs(pcm[i] - Scaled(before[i], TableGain(c == 0 ? -6 * dB : -12 * dB), 16)), 1) << i;
    }
}

// Called with a format of more channels than the chain has buffers, the
// software volume and the DSP mute use the eight buffers and no more (the
// array holds eight pointers and nothing past them).
TEST_F(SoftVolumeChain, ProcessTouchesAtMostEightBuffers)
{
    CDspMuteNode *mute = new (NonPagedPool, 'TseT') CDspMuteNode(NULL, 99);
    ASSERT_NE(mute, nullptr);
    mute->NonDelegatingAddRef();
    ASSERT_EQ(mute->Init(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(mute->Init(0, 2), STATUS_INSUFFICIENT_RESOURCES); // one channel only
    ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
    IStreamProcessor *muteProcessor = nullptr;
    ASSERT_EQ(mute->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID *>(&muteProcessor)), STATUS_SUCCESS);
    ASSERT_EQ(master.level->SetValue(0, -6 * dB), STATUS_SUCCESS);

    WAVEFORMATEXTENSIBLE f = PcmFormat(10, 48000, 16);
    std::vector<std::vector<float>> channels(8, std::vector<float>(64, 0.5f));
    auto array = std::make_unique<float *[]>(8); // exactly eight pointers
    for (int c = 0; c < 8; ++c)
        array[c] = channels[c].data();
    ASSERT_EQ(master.processor->Process(&f, array.get(), 64), STATUS_SUCCESS);
    for (auto &ch : channels)
        EXPECT_NEAR(ch[63], 0.5 * TableGain(-6 * dB), 1e-7);
    ASSERT_EQ(muteProcessor->Process(&f, array.get(), 64), STATUS_SUCCESS);
    for (auto &ch : channels)
        EXPECT_EQ(std::count(ch.begin(), ch.end(), 0.0f), 64);
    muteProcessor->Release();
    mute->NonDelegatingRelease();
}

// The volume on the selector's second input acts only while the selector
// is at 2; the one on no selector's path always acts.
TEST_F(SoftVolumeChain, TheBindingActsOnlyAtItsSelectorPosition)
{
    ASSERT_EQ(perChannel.level->SetValue(0, -6 * dB), STATUS_SUCCESS);
    ASSERT_EQ(perChannel.level->SetValue(1, -6 * dB), STATUS_SUCCESS);
    ChainEngineRef e(PcmFormat(2, 48000, 16));
    ASSERT_EQ(AddEngineNodeInterface(e.p, perChannel.processor), STATUS_SUCCESS);
    struct Step
    {
        ULONG position;
        bool scaled;
    } steps[] = {{1, false}, {2, true}, {1, false}, {2, true}};
    ULONG position = 0;
    ASSERT_EQ(selector->GetPosition(&position), STATUS_SUCCESS);
    ASSERT_EQ(position, 1u); // where the device started
    for (auto &s : steps)
    {
        ASSERT_EQ(selector->SetPosition(s.position), STATUS_SUCCESS);
        auto pcm = Ramp16(600, 2);
        auto before = pcm;
        ASSERT_EQ(e.Run(pcm.data(), (ULONG)pcm.size() * 2), STATUS_SUCCESS);
        if (!s.scaled)
        {
            EXPECT_EQ(pcm, before) << s.position;
            continue;
        }
        for (size_t i = 0; i < pcm.size(); ++i)
            ASSERT_LE(std::llabs(pcm[i] - Scaled(before[i], TableGain(-6 * dB), 16)), 1) << i;
    }
}

// Data of another kind (IEEE float here) is left alone by the volume.
TEST_F(SoftVolumeChain, OtherKindsAreLeftAlone)
{
    ASSERT_EQ(master.level->SetValue(0, -20 * dB), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 32);
    f.SubFormat.Data1 = WAVE_FORMAT_IEEE_FLOAT;
    ChainEngineRef e(f);
    ASSERT_EQ(AddEngineNodeInterface(e.p, master.processor), STATUS_SUCCESS);
    std::vector<float> data(2 * 500, 0.25f);
    auto before = data;
    ASSERT_EQ(e.Run(data.data(), (ULONG)data.size() * 4), STATUS_SUCCESS);
    EXPECT_EQ(data, before);
}
} // namespace
} // namespace streamtest
