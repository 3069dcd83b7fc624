// KS requests from the host's audio stack through the port class to the test
// miniports: filter and pin creation, property verbs and buffer sizes, the
// checks made before a handler is reached, events, and a wave stream.
#include "host_fixture.h"

#include <tuple>

using host::AudioStack;
using host::KsResult;
namespace verifier = standin::verifier;

namespace
{
class Ks : public hosttest::Started
{
};

// The volume node's full basic-support answer, written out by hand.
std::vector<uint8_t> ExpectedVolumeDescription()
{
    std::vector<uint8_t> b(testadapter::kVolumeBasicSupportSize, 0);
    KSPROPERTY_DESCRIPTION d{};
    d.AccessFlags = 0x203;
    d.DescriptionSize = 88;
    d.PropTypeSet.Set = KSPROPTYPESETID_General;
    d.PropTypeSet.Id = 3; // VT_I4
    d.MembersListCount = 1;
    memcpy(b.data(), &d, 40);
    ULONG header[4] = {2, 16, 2, 2};
    memcpy(b.data() + 40, header, 16);
    LONG step[4] = {0x8000, 0, -96 * 65536, 0};
    memcpy(b.data() + 56, step, 16);
    memcpy(b.data() + 72, step, 16);
    return b;
}
} // namespace

TEST_F(Ks, FiltersAndPinsAreCreatedByRequestsAndCheckedAgainstTheDescriptor)
{
    NTSTATUS s;
    EXPECT_EQ(AudioStack::OpenFilter(bus.pdo, u"NoSuchFilter", &s), nullptr);
    EXPECT_EQ(s, STATUS_OBJECT_NAME_NOT_FOUND);

    PFILE_OBJECT topo = Open(u"testtopo"); // names compare without case
    ASSERT_NE(topo, nullptr);
    host::FilterTopology t = AudioStack::Enumerate(topo);
    EXPECT_TRUE(t.problems.empty()) << t.problems.front();
    ASSERT_EQ(t.pins.size(), 2u);
    EXPECT_EQ(t.pins[0].dataFlow, (ULONG)KSPIN_DATAFLOW_IN);
    EXPECT_EQ(t.pins[1].dataFlow, (ULONG)KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(t.pins[1].category, KSNODETYPE_SPEAKER);
    EXPECT_EQ(t.pins[1].name, PINNAME_SPDIF_OUT);
    EXPECT_EQ(t.pins[0].name, KSCATEGORY_AUDIO); // no name: the category's
    ASSERT_EQ(t.pins[0].dataRanges.size(), 1u);
    EXPECT_EQ(t.pins[0].dataRanges[0].size(), 64u);
    ASSERT_EQ(t.nodeTypes.size(), 2u);
    EXPECT_EQ(t.nodeTypes[0], KSNODETYPE_VOLUME);
    EXPECT_EQ(t.nodeTypes[1], KSNODETYPE_MUTE);
    ASSERT_EQ(t.connections.size(), 3u);
    EXPECT_EQ(t.connections[1].FromNode, 0u);
    EXPECT_EQ(t.connections[1].ToNode, 1u);
    ASSERT_EQ(t.categories.size(), 2u);
    EXPECT_EQ(t.categories[1], KSCATEGORY_TOPOLOGY);

    // Bridge pins of a topology filter cannot be instantiated.
    auto pcm = testadapter::PcmFormat(2, 48000, 16);
    EXPECT_EQ(AudioStack::OpenPin(topo, 0, pcm.data(), (ULONG)pcm.size(), &s), nullptr);
    EXPECT_EQ(s, STATUS_INVALID_DEVICE_REQUEST);

    PFILE_OBJECT wave = Open(u"TestWave");
    ASSERT_NE(wave, nullptr);
    host::FilterTopology w = AudioStack::Enumerate(wave);
    EXPECT_TRUE(w.problems.empty());
    ASSERT_EQ(w.pins.size(), 2u);
    // The streaming pin's range list skips the attribute list that follows the range.
    ASSERT_EQ(w.pins[0].dataRanges.size(), 1u);
    EXPECT_EQ(w.pins[0].dataRanges[0].size(), sizeof(KSDATARANGE_AUDIO));
    EXPECT_EQ(w.pins[0].instances.PossibleCount, 1u);
    EXPECT_EQ(w.pins[0].instances.CurrentCount, 0u);

    struct Case
    {
        const char *what;
        ULONG pin;
        std::vector<uint8_t> format;
        NTSTATUS expected;
    } cases[] = {
        {"pin past the end", 2, pcm, STATUS_INVALID_PARAMETER},
        {"bridge pin", 1, pcm, STATUS_INVALID_DEVICE_REQUEST},
        {"24-bit: outside the range", 0, testadapter::PcmFormat(2, 48000, 24), STATUS_NO_MATCH},
        {"8 channels: outside the range", 0, testadapter::PcmFormat(8, 48000, 16), STATUS_NO_MATCH},
        {"96 kHz: outside the range", 0, testadapter::PcmFormat(2, 96000, 16), STATUS_NO_MATCH},
        {"format size beyond the request", 0, std::vector<uint8_t>(pcm.begin(), pcm.begin() + 70),
         STATUS_INVALID_PARAMETER},
    };
    for (auto &c : cases)
    {
        EXPECT_EQ(AudioStack::OpenPin(wave, c.pin, c.format.data(), (ULONG)c.format.size(), &s), nullptr) << c.what;
        EXPECT_EQ(s, c.expected) << c.what;
    }
    KSPIN_INTERFACE other{KSINTERFACESETID_Standard, 7, 0};
    EXPECT_EQ(AudioStack::OpenPin(wave, 0, pcm.data(), (ULONG)pcm.size(), &s, &other), nullptr);
    EXPECT_EQ(s, STATUS_NO_MATCH);
    EXPECT_EQ(testadapter::Seen().streamsCreated, 0); // none of these reached the miniport

    PFILE_OBJECT pin = AudioStack::OpenPin(wave, 0, pcm.data(), (ULONG)pcm.size(), &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    EXPECT_EQ(testadapter::Seen().streamsCreated, 1);
    // One instance at most.
    EXPECT_EQ(AudioStack::OpenPin(wave, 0, pcm.data(), (ULONG)pcm.size(), &s), nullptr);
    EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
    KSPIN_CINSTANCES inst{};
    AudioStack::PinProperty(wave, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, 0, KSPROPERTY_TYPE_GET, &inst,
                            sizeof inst);
    EXPECT_EQ(inst.CurrentCount, 1u);
    // The pin answers its format.
    std::vector<uint8_t> got(82);
    KSPROPERTY dataFormat{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET};
    KsResult r = AudioStack::Property(pin, &dataFormat, sizeof dataFormat, got.data(), 82);
    EXPECT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.status << " " << r.information;
    EXPECT_EQ(got, pcm);

    AudioStack::Close(pin);
    EXPECT_EQ(testadapter::Seen().streamsDestroyed, 1);
    pin = AudioStack::OpenPin(wave, 0, pcm.data(), (ULONG)pcm.size(), &s);
    EXPECT_EQ(s, STATUS_SUCCESS);
    // Closing the filter first: the pin keeps it alive until it goes.
    AudioStack::Close(wave);
    AudioStack::Close(pin);
    AudioStack::Close(topo);
    EXPECT_EQ(testadapter::Seen().streamsDestroyed, 2);
}

TEST_F(Ks, PropertyVerbsAndValueSizesReachTheHandlerAsItExpects)
{
    PFILE_OBJECT topo = Open(u"TestTopo");
    auto &seen = testadapter::Seen();

    // SET then GET on channel 1 of the volume node.
    LONG level = -6 * 65536;
    KsResult r = AudioStack::NodeProperty(topo, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 1,
                                          KSPROPERTY_TYPE_SET, &level, sizeof level);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(seen.volume[1], -6 * 65536);
    EXPECT_EQ(seen.volume[0], 0);
    EXPECT_EQ(seen.lastNode, 0u);
    EXPECT_EQ(seen.lastInstanceSize, 8u); // the channel and its reserved word, after the node header

    // GET at too small, exact and larger buffers.
    struct GetCase
    {
        ULONG size;
        NTSTATUS status;
        ULONG_PTR information;
    } gets[] = {{0, STATUS_BUFFER_TOO_SMALL, 4},
                {3, STATUS_BUFFER_TOO_SMALL, 4},
                {4, STATUS_SUCCESS, 4},
                {16, STATUS_SUCCESS, 4}};
    for (auto &c : gets)
    {
        std::vector<uint8_t> v(c.size + 1, 0xEE);
        r = AudioStack::NodeProperty(topo, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 1, KSPROPERTY_TYPE_GET,
                                     c.size ? v.data() : nullptr, c.size);
        EXPECT_EQ(r.status, c.status) << c.size;
        EXPECT_EQ(r.information, c.information) << c.size;
        if (NT_SUCCESS(c.status))
        {
            LONG got;
            memcpy(&got, v.data(), 4);
            EXPECT_EQ(got, -6 * 65536);
            EXPECT_EQ(v[4], 0xEE) << "bytes past the answer are untouched";
        }
    }

    // BASICSUPPORT at every size from 0 to past the full answer.
    std::vector<uint8_t> expected = ExpectedVolumeDescription();
    int before = seen.volumeCalls;
    for (ULONG size = 0; size <= 100; ++size)
    {
        std::vector<uint8_t> v(size + 8, 0xEE);
        r = AudioStack::NodeProperty(topo, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 0,
                                     KSPROPERTY_TYPE_BASICSUPPORT, size ? v.data() : nullptr, size);
        if (size < 4)
        {
            EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL) << size;
            EXPECT_EQ(r.information, 88u) << size;
        }
        else if (size < 40)
        {
            ASSERT_EQ(r.status, STATUS_SUCCESS) << size;
            ASSERT_EQ(r.information, 4u) << size;
            EXPECT_EQ(memcmp(v.data(), expected.data(), 4), 0) << size;
        }
        else
        {
            ULONG answered = size < 88 ? 40 : 88;
            ASSERT_EQ(r.status, STATUS_SUCCESS) << size;
            ASSERT_EQ(r.information, answered) << size;
            std::vector<uint8_t> want(expected.begin(), expected.begin() + answered);
            if (answered == 40)
                want[32] = 0; // MembersListCount 0 when the members do not fit
            EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.begin() + answered), want) << size;
        }
        EXPECT_EQ(v[size], 0xEE) << size;
    }
    EXPECT_EQ(seen.volumeCalls - before, 101);

    // An item without BASICSUPPORT: the port answers the access itself.
    before = seen.muteCalls;
    KSPROPERTY_DESCRIPTION d{};
    r = AudioStack::NodeProperty(topo, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 1, 0, KSPROPERTY_TYPE_BASICSUPPORT, &d,
                                 sizeof d);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 40u);
    EXPECT_EQ(d.AccessFlags, 0x203u);
    ULONG access = 0;
    r = AudioStack::NodeProperty(topo, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 1, 0, KSPROPERTY_TYPE_BASICSUPPORT,
                                 &access, 4);
    EXPECT_EQ(access, 0x203u);
    EXPECT_EQ(seen.muteCalls, before);

    // A filter property whose instance is a pin id: the first ULONG after the header.
    std::vector<uint8_t> jack(8 + 28);
    r = AudioStack::PinProperty(topo, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 1, KSPROPERTY_TYPE_GET,
                                jack.data(), (ULONG)jack.size());
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 36u);
    EXPECT_EQ(seen.lastNode, ULONG(-1));
    EXPECT_EQ(seen.lastInstanceSize, 8u);
    KSJACK_DESCRIPTION j;
    memcpy(&j, jack.data() + 8, sizeof j);
    EXPECT_EQ(j.Color, 0x00112233u);
    EXPECT_EQ(j.IsConnected, TRUE);
    r = AudioStack::PinProperty(topo, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 1, KSPROPERTY_TYPE_GET, nullptr,
                                0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.information, 36u);

    // The wave filter's private property.
    PFILE_OBJECT wave = Open(u"TestWave");
    uint8_t caps[40] = {};
    r = AudioStack::FilterProperty(wave, testadapter::KSPROPSETID_TestPrivate, 1, KSPROPERTY_TYPE_GET, caps, 40);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 32u);
    EXPECT_EQ(caps[31], 0x5A);
    EXPECT_EQ(caps[32], 0);
    r = AudioStack::FilterProperty(wave, testadapter::KSPROPSETID_TestPrivate, 1, KSPROPERTY_TYPE_GET, caps, 31);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
    AudioStack::Close(wave);
    AudioStack::Close(topo);
}

TEST_F(Ks, BadRequestsGetClearStatusesAndReachNoHandler)
{
    PFILE_OBJECT topo = Open(u"TestTopo");
    auto &seen = testadapter::Seen();
    int calls = seen.volumeCalls + seen.muteCalls + seen.jackCalls;
    LONG v = 0;
    struct Case
    {
        const char *what;
        KsResult result;
        NTSTATUS expected;
    } cases[] = {
        {"unknown property set",
         AudioStack::NodeProperty(topo, testadapter::KSPROPSETID_TestPrivate, 4, 0, 0, KSPROPERTY_TYPE_GET, &v, 4),
         STATUS_NOT_FOUND},
        {"unknown id in a known set",
         AudioStack::NodeProperty(topo, KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, 0, 0, KSPROPERTY_TYPE_GET, &v, 4),
         STATUS_NOT_FOUND},
        {"node past the end",
         AudioStack::NodeProperty(topo, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 2, 0, KSPROPERTY_TYPE_GET, &v,
                                  4),
         STATUS_INVALID_PARAMETER},
        {"node -1",
         AudioStack::NodeProperty(topo, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, ULONG(-1), 0,
                                  KSPROPERTY_TYPE_GET, &v, 4),
         STATUS_INVALID_PARAMETER},
        {"property of another node",
         AudioStack::NodeProperty(topo, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 0, 0, KSPROPERTY_TYPE_GET, &v, 4),
         STATUS_NOT_FOUND},
        {"two verbs at once",
         AudioStack::NodeProperty(topo, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 0,
                                  KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, &v, 4),
         STATUS_INVALID_PARAMETER},
        {"SET of a GET-only item",
         AudioStack::PinProperty(topo, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 1, KSPROPERTY_TYPE_SET, &v, 4),
         STATUS_INVALID_DEVICE_REQUEST},
        {"pin past the end",
         AudioStack::PinProperty(topo, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, 2, KSPROPERTY_TYPE_GET, &v, 4),
         STATUS_INVALID_PARAMETER},
        {"SET of a pin property",
         AudioStack::PinProperty(topo, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, 0, KSPROPERTY_TYPE_SET, &v, 4),
         STATUS_INVALID_DEVICE_REQUEST},
        {"node name past the end",
         AudioStack::PinProperty(topo, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, 5, KSPROPERTY_TYPE_GET, &v, 4),
         STATUS_INVALID_PARAMETER},
        {"connection state on a filter",
         AudioStack::FilterProperty(topo, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, &v,
                                    4),
         STATUS_NOT_FOUND},
    };
    for (auto &c : cases)
    {
        EXPECT_EQ(c.result.status, c.expected) << c.what;
        EXPECT_EQ(c.result.information, 0u) << c.what;
    }
    EXPECT_EQ(seen.volumeCalls + seen.muteCalls + seen.jackCalls, calls);

    // A node request of every input size: the handler sees only whole node
    // headers, and its own check refuses an instance without a channel.
    KSNODEPROPERTY_AUDIO_CHANNEL full{
        {{KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, 0, 0},
        0,
        0};
    for (ULONG size = 0; size <= sizeof full; ++size)
    {
        int before = seen.volumeCalls;
        std::vector<uint8_t> request((const uint8_t *)&full, (const uint8_t *)&full + size);
        KsResult r = AudioStack::Property(topo, size ? request.data() : nullptr, size, &v, 4);
        if (size < sizeof(KSNODEPROPERTY))
        {
            EXPECT_EQ(r.status, STATUS_INVALID_BUFFER_SIZE) << size;
            EXPECT_EQ(seen.volumeCalls, before) << size;
        }
        else
        {
            EXPECT_EQ(seen.volumeCalls, before + 1) << size;
            EXPECT_EQ(seen.lastInstanceSize, size - 32) << size;
            EXPECT_EQ(r.status, size < 36 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS) << size;
        }
    }
    EXPECT_EQ(verifier::FailureCount(), 0u);
    AudioStack::Close(topo);
}

TEST_F(Ks, ControlChangeEventsAreEnabledRaisedAndDisabled)
{
    PFILE_OBJECT topo = Open(u"TestTopo");
    auto &seen = testadapter::Seen();
    KEVENT volumeChanged, muteChanged;
    KeInitializeEvent(&volumeChanged, NotificationEvent, FALSE);
    KeInitializeEvent(&muteChanged, NotificationEvent, FALSE);
    KSEVENTDATA volumeData, muteData;

    KsResult r = AudioStack::EnableEvent(topo, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0,
                                         &volumeChanged, &volumeData);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(seen.eventAdds, 1);
    // The mute node's table has no event.
    r = AudioStack::EnableEvent(topo, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 1, &muteChanged,
                                &muteData);
    EXPECT_EQ(r.status, STATUS_NOT_FOUND);
    r = AudioStack::EnableEvent(topo, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 9, &muteChanged,
                                &muteData);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(seen.eventAdds, 1);

    // Basic support reaches the handler with the SUPPORT verb.
    KSE_NODE support{
        {KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_BASICSUPPORT | KSEVENT_TYPE_TOPOLOGY},
        0,
        0};
    ULONG_PTR info;
    EXPECT_EQ(standin::DeviceIoControl(topo, IOCTL_KS_ENABLE_EVENT, &support, sizeof support, nullptr, 0, &info),
              STATUS_SUCCESS);
    EXPECT_EQ(seen.eventSupports, 1);

    PPORTEVENTS events = testadapter::TopologyEvents();
    ASSERT_NE(events, nullptr);
    GUID set = KSEVENTSETID_AudioControlChange;
    // Another node's change does not signal it; its own does.
    events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, 1);
    EXPECT_EQ(KeReadStateEvent(&volumeChanged), 0);
    events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, 0);
    EXPECT_EQ(KeReadStateEvent(&volumeChanged), 1);
    KeClearEvent(&volumeChanged);
    // From a DISPATCH_LEVEL caller as well.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, 0);
    KeLowerIrql(irql);
    EXPECT_EQ(KeReadStateEvent(&volumeChanged), 1);
    KeClearEvent(&volumeChanged);

    r = AudioStack::DisableEvent(topo, &volumeData);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(seen.eventRemoves, 1);
    events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, 0);
    EXPECT_EQ(KeReadStateEvent(&volumeChanged), 0);
    EXPECT_EQ(AudioStack::DisableEvent(topo, &volumeData).status, STATUS_UNSUCCESSFUL);

    // An event left enabled is removed when its file closes.
    ASSERT_EQ(AudioStack::EnableEvent(topo, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, &volumeChanged,
                                      &volumeData)
                  .status,
              STATUS_SUCCESS);
    AudioStack::Close(topo);
    EXPECT_EQ(seen.eventRemoves, 2);
}

TEST_F(Ks, AWavePinRunsAndStopsWhileTheHostWritesByPosition)
{
    PFILE_OBJECT wave = Open(u"TestWave");
    auto pcm = testadapter::PcmFormat(2, 48000, 16);
    NTSTATUS s;
    PFILE_OBJECT pin = AudioStack::OpenPin(wave, 0, pcm.data(), (ULONG)pcm.size(), &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    PVOID address;
    ULONG size;
    ASSERT_TRUE(pcstandin::GetPinBuffer(pin, &address, &size));
    ASSERT_EQ(size, testadapter::kBytesPerSecond / 20); // the stream's own 50 ms buffer

    // Every byte written carries its stream offset, so the buffer shows what was written where.
    host::WaveEngine engine(pin, true, testadapter::kBytesPerSecond);
    ULONGLONG written = 0;
    std::vector<ULONG> positions; // read after each period
    engine.SetPeriodHook([&](ULONG) { positions.push_back(engine.Result().position); });
    ASSERT_EQ(engine.Run(10, 25,
                         [&](ULONGLONG offset, uint8_t *bytes, ULONG count) {
                             for (ULONG i = 0; i < count; ++i)
                                 bytes[i] = (uint8_t)((offset + i) * 7);
                             written += count;
                         }),
              STATUS_SUCCESS);
    auto &stats = engine.Result();
    EXPECT_EQ(stats.periods, 25u);
    EXPECT_EQ(stats.stalls, 0u);
    EXPECT_EQ(stats.jumps, 0u);
    // The position after period k is 10 ms x k of 48 kHz 4-byte frames, modulo the buffer.
    ASSERT_EQ(positions.size(), 25u);
    for (ULONG k = 1; k <= 25; ++k)
        EXPECT_EQ(positions[k - 1], (k * 1920) % size) << k;
    EXPECT_EQ(stats.bytesMoved, 25u * 1920);
    EXPECT_EQ(written, size + 25ull * 1920);
    // The buffer holds the latest bytes: position p was last written with stream offset size + moved - (pos - p).
    auto *b = static_cast<uint8_t *>(address);
    ULONG last = stats.position;
    EXPECT_EQ(last, positions.back());
    for (ULONG back = 1; back <= size; back += 997)
    {
        ULONG at = (last + size - back) % size;
        ULONGLONG offset = written - back;
        EXPECT_EQ(b[at], (uint8_t)(offset * 7)) << back;
    }

    auto &seen = testadapter::Seen();
    EXPECT_EQ(seen.stateSkips, 0);
    EXPECT_EQ(seen.streamState, KSSTATE_STOP);
    EXPECT_GT(seen.notifies, 20);
    // Every notification became a service request of the pin's sink, from the group's DPC.
    EXPECT_GT(pcstandin::PinServiceCount(pin), 0);
    EXPECT_LE(pcstandin::PinServiceCount(pin), seen.notifies);

    // A direct request for RUN is carried out one state at a time.
    KSPROPERTY state{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    ULONG run = KSSTATE_RUN;
    EXPECT_EQ(AudioStack::Property(pin, &state, sizeof state, &run, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(pcstandin::PinState(pin), KSSTATE_RUN);
    EXPECT_EQ(seen.stateSkips, 0);
    ULONG bad = 9;
    EXPECT_EQ(AudioStack::Property(pin, &state, sizeof state, &bad, 4).status, STATUS_INVALID_PARAMETER);
    // Closing a running pin steps it down to STOP.
    AudioStack::Close(pin);
    EXPECT_EQ(seen.streamState, KSSTATE_STOP);
    EXPECT_EQ(seen.stateSkips, 0);
    AudioStack::Close(wave);
}

TEST_F(Ks, TheEngineReportsAStalledOrJumpingPosition)
{
    PFILE_OBJECT wave = Open(u"TestWave");
    auto pcm = testadapter::PcmFormat(2, 48000, 16);
    NTSTATUS s;
    PFILE_OBJECT pin = AudioStack::OpenPin(wave, 0, pcm.data(), (ULONG)pcm.size(), &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    host::WaveEngine engine(pin, true, testadapter::kBytesPerSecond);
    auto fill = [](ULONGLONG, uint8_t *bytes, ULONG count) { memset(bytes, 0, count); };
    ASSERT_EQ(engine.Run(10, 3, fill), STATUS_SUCCESS);
    EXPECT_EQ(engine.Result().stalls, 0u);
    // Frozen for three periods: three stalls.
    testadapter::FreezePosition(true);
    ASSERT_EQ(engine.Run(10, 3, fill), STATUS_SUCCESS);
    EXPECT_EQ(engine.Result().stalls, 3u);
    EXPECT_EQ(engine.Result().jumps, 0u);
    testadapter::FreezePosition(false);
    // A jump of three periods' worth inside one period.
    testadapter::JumpPosition(3 * 1920, standin::Now() + 5 * standin::kMs);
    ASSERT_EQ(engine.Run(10, 1, fill), STATUS_SUCCESS);
    EXPECT_EQ(engine.Result().jumps, 1u);
    AudioStack::Close(pin);
    AudioStack::Close(wave);
}

TEST_F(Ks, ACapturePinIsReadByPositionAndDeliversEveryByteOnce)
{
    PFILE_OBJECT capture = Open(u"TestCapture");
    host::FilterTopology t = AudioStack::Enumerate(capture);
    EXPECT_TRUE(t.problems.empty());
    ASSERT_EQ(t.pins.size(), 2u);
    EXPECT_EQ(t.pins[0].dataFlow, (ULONG)KSPIN_DATAFLOW_OUT);
    auto pcm = testadapter::PcmFormat(2, 48000, 16);
    NTSTATUS s;
    PFILE_OBJECT pin = AudioStack::OpenPin(capture, 0, pcm.data(), (ULONG)pcm.size(), &s);
    ASSERT_EQ(s, STATUS_SUCCESS);
    host::WaveEngine engine(pin, false, testadapter::kBytesPerSecond);
    ULONGLONG expectedOffset = 0, wrong = 0;
    ASSERT_EQ(engine.Run(7, 40,
                         [&](ULONGLONG offset, uint8_t *bytes, ULONG count) {
                             EXPECT_EQ(offset, expectedOffset);
                             for (ULONG i = 0; i < count; ++i)
                                 wrong += bytes[i] != (uint8_t)((offset + i) * 5);
                             expectedOffset = offset + count;
                         }),
              STATUS_SUCCESS);
    EXPECT_EQ(wrong, 0u);
    // 40 periods of 7 ms at 192000 bytes per second, rounded down to whole frames.
    EXPECT_EQ(expectedOffset, 40u * 7 * 192000 / 1000 / 4 * 4);
    EXPECT_EQ(engine.Result().stalls, 0u);
    EXPECT_EQ(engine.Result().jumps, 0u);
    AudioStack::Close(pin);
    AudioStack::Close(capture);
}

TEST_F(Ks, AHandlerMayRaiseEventsAndAnOverlongAnswerIsCaught)
{
    PFILE_OBJECT topo = Open(u"TestTopo");
    KEVENT changed;
    KeInitializeEvent(&changed, NotificationEvent, FALSE);
    KSEVENTDATA data;
    ASSERT_EQ(AudioStack::EnableEvent(topo, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, &changed, &data)
                  .status,
              STATUS_SUCCESS);
    // The mute handler raises the event from inside its SET: no lock of the port is held there.
    BOOL on = TRUE;
    EXPECT_EQ(AudioStack::NodeProperty(topo, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 1, 1, KSPROPERTY_TYPE_SET, &on,
                                       sizeof on)
                  .status,
              STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&changed), 1);
    EXPECT_EQ(testadapter::Seen().mute[1], TRUE);
    EXPECT_EQ(AudioStack::DisableEvent(topo, &data).status, STATUS_SUCCESS);

    // A handler answering more than the buffer holds: the client gets no more
    // than its buffer, and the verifier names the fault.
    uint8_t value[12];
    memset(value, 0xEE, sizeof value);
    host::KsResult r =
        AudioStack::FilterProperty(topo, testadapter::KSPROPSETID_TestPrivate, 2, KSPROPERTY_TYPE_GET, value, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(value[4], 0xEE);
    EXPECT_TRUE(uactest::TookFault(verifier::Fault::Other, "answered 12 bytes into a 4-byte buffer"));

    // Set support names whole sets; methods are not offered.
    KSPROPERTY setSupport{KSPROPSETID_Jack, 0, KSPROPERTY_TYPE_SETSUPPORT};
    EXPECT_EQ(AudioStack::Property(topo, &setSupport, sizeof setSupport, nullptr, 0).status, STATUS_SUCCESS);
    setSupport.Set = KSPROPSETID_Audio;
    EXPECT_EQ(AudioStack::Property(topo, &setSupport, sizeof setSupport, nullptr, 0).status, STATUS_NOT_FOUND);
    KSPROPERTY method{KSPROPSETID_Jack, 0, 1};
    ULONG_PTR info;
    EXPECT_EQ(standin::DeviceIoControl(topo, IOCTL_KS_METHOD, &method, sizeof method, nullptr, 0, &info),
              STATUS_INVALID_DEVICE_REQUEST);
    AudioStack::Close(topo);
}
