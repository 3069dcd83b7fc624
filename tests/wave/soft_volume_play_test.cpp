// A volume set through the topology filter reaching the audio at the device:
// a UAC2 speaker whose feature unit has a software volume, started by the
// PnP manager with the engines its AudioStreaming parse made, plays through
// the host's wave filter while the host sets the software volume's KS node;
// the device's OUT samples are the played samples scaled by the level's gain.
#include "testbed/device/soft_volume_profiles.h"
#include "wave/wave_fixture.h"

#include <cmath>

namespace wavetest
{
namespace
{
class SoftVolumePlay : public uactest::Test
{
  protected:
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    PFILE_OBJECT topology = nullptr, wave = nullptr;

    void SetUp() override
    {
        device = std::make_shared<testbed::VirtualDevice>(testbed::Uac2SoftVolumeStreamDefinition());
        session = std::make_unique<host::DeviceSession>(device, DriverEntry);
        ASSERT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        topology = OpenFilter(KSCATEGORY_TOPOLOGY, u"GlobalTopo");
        wave = OpenFilter(KSCATEGORY_RENDER, u"");
        ASSERT_NE(topology, nullptr);
        ASSERT_NE(wave, nullptr);
    }
    void TearDown() override
    {
        for (PFILE_OBJECT f : {wave, topology})
            if (f)
                host::AudioStack::Close(f);
        if (session)
            EXPECT_EQ(session->Close(), 0u);
        session.reset();
        uactest::Test::TearDown();
    }
    // This device's filter of a category (the named one when a name is given).
    PFILE_OBJECT OpenFilter(const GUID &category, const std::u16string &name)
    {
        for (auto &f : host::AudioStack::FindFilters(category))
            if (f.pdo == session->Pdo() && (name.empty() || f.name == name))
            {
                NTSTATUS status = STATUS_UNSUCCESSFUL;
                PFILE_OBJECT file = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
                EXPECT_EQ(status, STATUS_SUCCESS);
                return file;
            }
        return nullptr;
    }
    // The KS node of the software volume: the topology lists the control
    // nodes last first, without terminals and clocks; the software volume is
    // the volume node that processes the stream.
    ULONG SoftVolumeKsNode()
    {
        IAudioHal *hal = GetAdapterExtension(session->Fdo())->pDevice;
        ULONG index = 0, found = MAXULONG;
        for (ULONG i = hal->GetNodeCount(); i-- > 0;)
        {
            IUacUnit *node = nullptr;
            if (!NT_SUCCESS(hal->GetNode(i, &node)) || !node)
                continue;
            ULONG type = node->GetNodeType();
            if (type == UacNodeInputTerminal || type == UacNodeOutputTerminal || type == UacNodeClock)
                continue;
            IStreamProcessor *processor = nullptr;
            if (type == UacNodeVolume &&
                NT_SUCCESS(node->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID *>(&processor))))
            {
                processor->Release();
                found = index;
            }
            ++index;
        }
        return found;
    }
};

// Sample k of channel c of the played stream: a full-range pattern with
// both extremes.
int16_t Played(ULONGLONG k, ULONG c)
{
    ULONGLONG h = (k * 2 + c) * 0x9E3779B97F4A7C15ull;
    if (k % 97 == 0)
        return c ? -32768 : 32767;
    return (int16_t)(h >> 48);
}

// Levels on the device's 0.5 dB grid: -6 dB, -20 dB, -12.5 dB and 0 dB.
// Each one, set as the KS volume of the software volume's node, goes to the
// device (selector 130, master) and scales the stream: every sample the
// device took is round(x * 10^(dB / 20)) within one step.
TEST_F(SoftVolumePlay, TheLevelSetThroughTheTopologyScalesTheDevicesSamples)
{
    ULONG node = SoftVolumeKsNode();
    ASSERT_NE(node, MAXULONG);
    const WAVEFORMATEXTENSIBLE f = PcmFormat(2, 48000, 16);
    for (double dB : {-6.0, -20.0, -12.5, 0.0})
    {
        SCOPED_TRACE(std::to_string(dB) + " dB");
        LONG level = (LONG)std::lround(dB * 65536.0);
        ASSERT_EQ(host::AudioStack::NodeProperty(topology, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, node, 0,
                                                 KSPROPERTY_TYPE_SET, &level, sizeof level)
                      .status,
                  STATUS_SUCCESS);
        int16_t wire = (int16_t)std::lround(dB * 256.0);
        EXPECT_EQ(device->GetCur(2, 130, 0), (testbed::Bytes{(uint8_t)(wire & 0xFF), (uint8_t)((wire >> 8) & 0xFF)}));

        FormatRequest request = ExtensibleRequest(f);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PFILE_OBJECT pin =
            host::AudioStack::OpenPin(wave, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_NE(pin, nullptr);
        device->CaptureOut(1 << 20);
        WriteAhead run;
        auto data = [](ULONGLONG o, uint8_t *bytes, ULONG count) {
            for (ULONG i = 0; i < count; ++i)
            {
                ULONGLONG at = o + i;
                uint16_t sample = (uint16_t)Played(at / 4, (ULONG)(at / 2 % 2));
                bytes[i] = (uint8_t)(at % 2 ? sample >> 8 : sample);
            }
        };
        status = PlayWriteAhead(pin, f.Format.nAvgBytesPerSec, 4, 10, 30, 25, data, &run);
        host::AudioStack::Close(pin);
        ASSERT_EQ(status, STATUS_SUCCESS);

        // The engine's silent lead (three 5 ms URBs), then the stream.
        const auto &out = device->CapturedOut();
        const ULONG lead = 48 * 4 * 15;
        ASSERT_GT(out.size(), lead + 48000u * 4 / 5);
        for (ULONG i = 0; i < lead; ++i)
            ASSERT_EQ(out[i], 0) << "lead byte " << i;
        const double g = std::pow(10.0, dB / 20.0);
        for (ULONGLONG s = 0; s < (out.size() - lead) / 2; ++s)
        {
            int16_t got = (int16_t)(out[lead + 2 * s] | out[lead + 2 * s + 1] << 8);
            double want = std::round(Played(s / 2, (ULONG)(s % 2)) * g);
            ASSERT_LE(std::fabs(got - want), 1.0) << "sample " << s << " of " << Played(s / 2, (ULONG)(s % 2));
        }
    }
}
} // namespace
} // namespace wavetest
