// The topology filter of a real device start, checked through the host as a
// KS topology test does: pins, nodes and connections consistent, pin data
// flows and categories from the device's terminals, and every node property
// answering basic support and GET at every buffer size.
#include "control/TopologyMiniport.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/device_session.h"

#include <cctype>
#include <string>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace
{
struct Headset
{
    const char *profile;
    GUID outputCategory; // of its output terminal 3 (0x0301 speaker, 0x0302 headphones)
};

// Named by the profile, in test names and in messages.
void PrintTo(const Headset &h, std::ostream *os)
{
    *os << h.profile;
}

std::string HeadsetName(const testing::TestParamInfo<Headset> &info)
{
    std::string name = info.param.profile;
    for (char &c : name)
        if (!isalnum((unsigned char)c))
            c = '_';
    return name;
}

class DeviceTopology : public uactest::Test, public testing::WithParamInterface<Headset>
{
};

// The headsets: USB-streaming input 1 -> feature unit 2 -> output terminal 3;
// microphone 4 -> feature unit 5 -> USB-streaming output 6.
TEST_P(DeviceTopology, FilterIsConsistentAndEveryNodeAnswersAtEverySize)
{
    std::string error;
    auto device = testbed::MakeDevice(GetParam().profile, &error);
    ASSERT_TRUE(device) << error;
    host::DeviceSession session(device, DriverEntry);
    ASSERT_EQ(session.AddAndStart(), STATUS_SUCCESS);
    PFILE_OBJECT filter = nullptr;
    for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY))
        if (f.pdo == session.Pdo() && f.name == u"GlobalTopo")
        {
            NTSTATUS s;
            filter = host::AudioStack::OpenFilter(f.pdo, f.name, &s);
        }
    ASSERT_NE(filter, nullptr);

    host::FilterTopology t = host::AudioStack::Enumerate(filter);
    EXPECT_TRUE(t.problems.empty()) << t.problems.front();
    ASSERT_EQ(t.categories.size(), 3u);
    // Pins: the two Stream terminals (output first: it comes later in the
    // control list), then the output terminal 3 and the microphone.
    struct PinRow
    {
        ULONG flow;
        GUID category;
    };
    const PinRow pins[] = {{KSPIN_DATAFLOW_OUT, KSCATEGORY_AUDIO},
                           {KSPIN_DATAFLOW_IN, KSCATEGORY_AUDIO},
                           {KSPIN_DATAFLOW_OUT, GetParam().outputCategory},
                           {KSPIN_DATAFLOW_IN, KSNODETYPE_MICROPHONE}};
    ASSERT_EQ(t.pins.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(t.pins[i].dataFlow, pins[i].flow) << i;
        EXPECT_EQ(t.pins[i].category, pins[i].category) << i;
    }
    // Each output pin is fed, through volume and mute nodes only, by the
    // input pin of its path: terminal 3 by the Stream input, the Stream
    // output by the microphone.
    auto feeder = [&](ULONG outPin) {
        ULONG node = KSFILTER_NODE, pin = outPin;
        for (int hops = 0; hops < 16; ++hops)
        {
            const KSTOPOLOGY_CONNECTION *in = nullptr;
            for (auto &c : t.connections)
                if (c.ToNode == node && (node != KSFILTER_NODE || c.ToNodePin == pin))
                    in = &c;
            if (!in)
                return ULONG(-2);
            if (in->FromNode == KSFILTER_NODE)
                return in->FromNodePin;
            node = in->FromNode;
            EXPECT_TRUE(t.nodeTypes[node] == KSNODETYPE_VOLUME || t.nodeTypes[node] == KSNODETYPE_MUTE);
        }
        return ULONG(-3);
    };
    EXPECT_EQ(feeder(2), 1u);
    EXPECT_EQ(feeder(0), 3u);

    // Every property of every node: basic support in its three sizes, GET at
    // every size.
    for (ULONG node = 0; node < t.nodeTypes.size(); ++node)
    {
        bool level = t.nodeTypes[node] == KSNODETYPE_VOLUME;
        ASSERT_TRUE(level || t.nodeTypes[node] == KSNODETYPE_MUTE);
        ULONG id = level ? KSPROPERTY_AUDIO_VOLUMELEVEL : KSPROPERTY_AUDIO_MUTE;
        std::vector<uint8_t> full(200);
        host::KsResult r = host::AudioStack::NodeProperty(filter, KSPROPSETID_Audio, id, node, 0,
                                                          KSPROPERTY_TYPE_BASICSUPPORT, full.data(), 200);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ULONG channels = 0;
        memcpy(&channels, full.data() + 48, 4);
        const ULONG a = 56 + 16 * channels;
        ASSERT_EQ(r.information, a);
        for (ULONG size = 0; size <= a + 8; ++size)
        {
            SCOPED_TRACE("node " + std::to_string(node) + " size " + std::to_string(size));
            std::vector<uint8_t> v(size);
            r = host::AudioStack::NodeProperty(filter, KSPROPSETID_Audio, id, node, 0, KSPROPERTY_TYPE_BASICSUPPORT,
                                               size ? v.data() : nullptr, size);
            if (size < 4)
            {
                EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
                EXPECT_EQ(r.information, a);
            }
            else
            {
                EXPECT_EQ(r.status, STATUS_SUCCESS);
                EXPECT_EQ(r.information, size < 40 ? 4u : size < a ? 40u : a);
            }
            for (ULONG ch = 0; ch <= channels; ++ch)
            {
                r = host::AudioStack::NodeProperty(filter, KSPROPSETID_Audio, id, node, (LONG)ch, KSPROPERTY_TYPE_GET,
                                                   size ? v.data() : nullptr, size);
                EXPECT_EQ(r.status, size < 4 || ch == channels ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
                EXPECT_EQ(r.information, NT_SUCCESS(r.status) ? 4u : 0u);
            }
        }
    }
    host::AudioStack::Close(filter);
    EXPECT_EQ(session.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Headsets, DeviceTopology,
                         testing::Values(Headset{"uac1-headset", KSNODETYPE_SPEAKER},
                                         Headset{"uac2-headset", KSNODETYPE_HEADPHONES}),
                         HeadsetName);
} // namespace
