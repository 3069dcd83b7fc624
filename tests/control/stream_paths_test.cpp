// The paths of the AudioStreaming parse through the control graph, the
// output-type binding, malformed AudioStreaming descriptors and graphs the
// walks must survive, and allocations failing one at a time. Expected paths
// are worked out by hand from the node lists of the profiles' AudioControl
// parse (see parse_test.cpp and uac2_parse_test.cpp).
#include "stream_parse_fixture.h"

namespace ctltest
{
namespace
{
// Reads the channel buffers of an engine (a protected member of the engine
// base).
struct BufferPeek : CStreamEngine
{
    static constexpr float **CStreamEngine::*Buffers = &BufferPeek::m_ppfChannelBuffers;
};

class StreamPaths : public StreamParseFixture
{
  protected:
    // The first node type of an engine's path.
    ULONG FirstNodeType(CUsbIsoStream *s)
    {
        IUacUnit *n = nullptr;
        if (!NT_SUCCESS(s->GetNode(0, &n)) || !n)
            return 0xFFFF;
        return n->GetNodeType();
    }
};

// uac1-rich: playback on terminal 1 reaches the speaker terminal 3 with its
// three output types (nodes 14, 15, 16 behind output select 17) through the
// mixer (13), where each path stops; recording from terminal 6 (node 21)
// runs back through selector 20 to both of its inputs.
TEST_F(StreamPaths, Uac1RichRenderStopsAtTheMixer)
{
    PlugRich();
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ASSERT_EQ(ParseStreams(1), STATUS_SUCCESS);
    auto engines = Engines();
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(Path(engines[0]), (std::vector<ULONG>{14, 17, 13, 15, 16}));
    EXPECT_EQ(FirstNodeType(engines[0]), (ULONG)UacNodeOutputTerminal);
    EXPECT_EQ(Path(engines[1]), (std::vector<ULONG>{21, 20, 11, 19, 12, 18, 10}));
    EXPECT_EQ(Records(engines[0]), RecordsFor(1, 2, 2, 16, {44100, 48000}, 0x3));
    EXPECT_EQ(Records(engines[1]),
              RecordsFor(1, 2, 2, 16, {44100, 48000}, 0x3) + RecordsFor(1, 2, 2, 16, {44100, 48000}, 0));
    // The output selector's source is the mixer: nothing is bound, values
    // stay saved under no output type.
    auto *volume = NodeAs<ILevelControl>(2, IID_ILevelControl);
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(volume->SetValue(0, -10 * dB), STATUS_SUCCESS);
    EXPECT_EQ(Saved<LONG>(u"Unit02_ 0_0"), -10 * dB);
    EXPECT_FALSE(Saved<LONG>(u"Unit02_ 1_0").has_value());
}

// The rich graph without its mixer: terminal 1 -> feature unit 2 -> speaker
// 3 with three output types. Each output terminal node comes first in its
// path, then the output select node, the feature unit's nodes and the input
// terminal; the feature unit's level and switch nodes become clients of the
// selector and keep their values under the current type (speaker, 1).
TEST_F(StreamPaths, Uac1OutputTypesBoundThroughTheFeatureUnit)
{
    testbed::DeviceDefinition def = testbed::Uac1RichDefinition();
    const uint32_t master2 = 0x0001 | 0x0004 | 0x0008 | 0x0010 | 0x0040 | 0x0200;
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .FeatureUnit(2, 1, {master2, 0x0002, 0x0002}, 2)
        .OutputTerminal(3, 0x0301, 2)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac1(1)
        .FormatUac1(2, 2, 16, {48000})
        .Endpoint(0x01, 0x09, 196, 1)
        .CsEndpoint(0x01);
    def.descriptors.configuration = b.Build();
    Plug(testbed::MakeUac1RichDevice(&model, def));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // Nodes: terminal 1 (0); unit 2 from its output inward (1 mute, 2
    // volume, 3-7, vendor 8 and 9); speaker types 10-12; output select 13.
    ASSERT_EQ(Nodes()[13], (NodeView{13, UacNodeOutputSelect, {1}}));
    ASSERT_EQ(ParseStreams(1), STATUS_SUCCESS);
    auto engines = Engines();
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(Path(engines[0]), (std::vector<ULONG>{10, 13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 11, 12}));
    auto *volume = NodeAs<ILevelControl>(2, IID_ILevelControl);
    auto *mute = NodeAs<IBooleanControl>(1, IID_IBooleanControl);
    ASSERT_TRUE(volume && mute);
    ASSERT_EQ(volume->SetValue(0, -10 * dB), STATUS_SUCCESS);
    ASSERT_EQ(mute->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(Saved<LONG>(u"Unit02_ 1_0"), -10 * dB);
    EXPECT_EQ(Saved<UCHAR>(u"Unit01_ 1_0"), 1);
    EXPECT_NE(Saved<LONG>(u"Unit02_ 0_0"), -10 * dB);
}

// uac2-rich-streams: playback reaches speaker, headphones and line of
// terminal 3 (nodes 11-13 behind output select 14) and stops at mixer 8
// (node 10); recording from terminal 6 (node 20) through selector 9 (19) to
// feature unit 5 (16-18) and the microphone (15).
TEST_F(StreamPaths, Uac2RichStreamsPaths)
{
    PlugProfile("uac2-rich-streams");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ASSERT_EQ(ParseStreams(2), STATUS_SUCCESS);
    auto engines = Engines();
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(Path(engines[0]), (std::vector<ULONG>{11, 14, 10, 12, 13}));
    EXPECT_EQ(Path(engines[1]), (std::vector<ULONG>{20, 19, 16, 15, 17, 18}));
    EXPECT_EQ(engines[0]->GetTerminalNodeId(), 3u);
    EXPECT_EQ(engines[1]->GetTerminalNodeId(), 20u);
}

struct MalformedCase
{
    const char *name;
    int version;
    std::function<void(ConfigBuilder &)> ac; // after the header
    std::function<void(ConfigBuilder &)> as;
    NTSTATUS status;
    size_t engines;
};

// Terminal 1 -> feature unit 2 -> speaker 3; microphone 4 -> streaming 6.
void Uac1Graph(ConfigBuilder &b)
{
    b.InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {0x01, 0, 0}).OutputTerminal(3, 0x0301, 2);
    b.InputTerminal(4, 0x0201, 1).OutputTerminal(6, 0x0101, 4);
}
void Uac2Graph(ConfigBuilder &b)
{
    b.ClockSource(10, 0x03, 0x07)
        .InputTerminal(1, 0x0101, 2, 10, 0x3)
        .FeatureUnit(2, 1, {0x03, 0, 0})
        .OutputTerminal(3, 0x0301, 2, 10);
}
// Interface 1, setting 0 and setting 1 with what `body` adds.
std::function<void(ConfigBuilder &)> Setting1(std::function<void(ConfigBuilder &)> body)
{
    return [body](ConfigBuilder &b) {
        b.AudioStreaming(1, 0).AudioStreaming(1, 1);
        body(b);
    };
}
void Uac1Playback(ConfigBuilder &b)
{
    b.AsGeneralUac1(1).FormatUac1(2, 2, 16, {48000});
}

// Malformed AudioStreaming descriptors and graphs the walks must survive:
// each ends with a clear status (or a smaller device), no hang, and nothing
// left in the pool when the device goes.
TEST_F(StreamPaths, MalformedDescriptorsAndGraphs)
{
    using B = ConfigBuilder;
    const std::vector<MalformedCase> cases = {
        {"bLength 0", 1, Uac1Graph, Setting1([](B &b) {
             b.AsGeneralUac1(1).Raw({0, 0x24, 0x02, 1});
         }),
         STATUS_UNSUCCESSFUL, 1},
        {"bLength 1", 1, Uac1Graph, Setting1([](B &b) { b.AsGeneralUac1(1).Raw({1}); }), STATUS_UNSUCCESSFUL, 1},
        {"longer than the bytes left", 1, Uac1Graph, Setting1([](B &b) {
             b.AsGeneralUac1(1).Raw({20, 0x24, 0x02, 1, 2, 2, 16, 1, 0x80, 0xBB, 0x00});
         }),
         STATUS_UNSUCCESSFUL, 1},
        {"class-specific descriptor of 2 bytes", 1, Uac1Graph, Setting1([](B &b) {
             b.AsGeneralUac1(1).Raw({2, 0x24}).FormatUac1(2, 2, 16, {48000});
         }),
         STATUS_UNSUCCESSFUL, 1},
        {"setting descriptor of 8 bytes", 1, Uac1Graph, Setting1([](B &b) {
             b.AsGeneralUac1(1).Raw({8, 0x04, 1, 2, 0, 1, 2, 0}).FormatUac1(2, 2, 16, {48000});
         }),
         STATUS_UNSUCCESSFUL, 1},
        // Descriptors of other types end the interface: what follows of it
        // is not read.
        {"another type ends the interface", 1, Uac1Graph, Setting1([](B &b) {
             b.AsGeneralUac1(1).FormatUac1(2, 2, 16, {48000}).Raw({3, 0x21, 0}).Raw({4, 0x24, 0x02, 9});
         }),
         STATUS_SUCCESS, 1},
        {"AS_GENERAL of 4 bytes", 1, Uac1Graph, Setting1([](B &b) {
             b.Raw({4, 0x24, 0x01, 1}).FormatUac1(2, 2, 16, {48000});
         }),
         STATUS_UNSUCCESSFUL, 0},
        {"FORMAT_TYPE of 255 rates cut short", 1, Uac1Graph, Setting1([](B &b) {
             b.AsGeneralUac1(1).Raw({11, 0x24, 0x02, 1, 2, 2, 16, 255, 0x80, 0xBB, 0x00});
         }),
         STATUS_UNSUCCESSFUL, 1},
        {"FORMAT_TYPE range cut short", 1, Uac1Graph, Setting1([](B &b) {
             b.AsGeneralUac1(1).Raw({11, 0x24, 0x02, 1, 2, 2, 16, 0, 0x40, 0x1F, 0x00});
         }),
         STATUS_UNSUCCESSFUL, 1},
        {"FORMAT_TYPE before AS_GENERAL", 1, Uac1Graph,
         Setting1([](B &b) { b.FormatUac1(2, 2, 16, {48000}).AsGeneralUac1(1); }), STATUS_INVALID_PARAMETER, 0},
        {"format type 2", 1, Uac1Graph, Setting1([](B &b) {
             b.AsGeneralUac1(1).Raw({12, 0x24, 0x02, 2, 0x80, 0x01, 0x00, 0x06, 1, 0x80, 0xBB, 0x00});
         }),
         STATUS_INVALID_PARAMETER, 1},
        {"format type 4", 1, Uac1Graph, Setting1([](B &b) {
             b.AsGeneralUac1(1).Raw({11, 0x24, 0x02, 4, 2, 2, 16, 1, 0x80, 0xBB, 0x00});
         }),
         STATUS_INVALID_PARAMETER, 1},
        {"link to no unit", 1, Uac1Graph, Setting1([](B &b) { b.AsGeneralUac1(99).FormatUac1(2, 2, 16, {48000}); }),
         STATUS_UNSUCCESSFUL, 0},
        {"link to a feature unit", 1, Uac1Graph,
         Setting1([](B &b) { b.AsGeneralUac1(2).FormatUac1(2, 2, 16, {48000}); }), STATUS_INVALID_PARAMETER, 0},
        {"first interface of protocol 0x20", 1, Uac1Graph,
         [](B &b) { b.Interface(1, 0, 1, 2, 0x20).Interface(1, 1, 1, 2, 0x20).AsGeneralUac1(1); },
         STATUS_INVALID_PARAMETER, 0},
        {"interfaces after the first of any protocol", 1, Uac1Graph,
         [](B &b) {
             b.AudioStreaming(1, 0).AudioStreaming(1, 1);
             Uac1Playback(b);
             b.Interface(2, 0, 1, 2, 0x20).Interface(2, 1, 1, 2, 0x20).AsGeneralUac1(6).FormatUac1(1, 2, 16, {48000});
         },
         STATUS_SUCCESS, 2},
        {"render with no physical output", 1, [](B &b) { b.InputTerminal(1, 0x0101, 2).OutputTerminal(3, 0x0101, 1); },
         Setting1(Uac1Playback), STATUS_INVALID_PARAMETER, 1},
        {"render terminal that reaches nothing", 1,
         [](B &b) { b.InputTerminal(1, 0x0101, 2).InputTerminal(4, 0x0201, 1).OutputTerminal(3, 0x0301, 4); },
         Setting1(Uac1Playback), STATUS_INVALID_PARAMETER, 1},
        // Units feeding each other: the walks visit each node once.
        {"cycle between two feature units, terminal outside it", 1,
         [](B &b) {
             b.InputTerminal(1, 0x0101, 2).FeatureUnit(2, 5, {0x01}).FeatureUnit(5, 2, {0x01});
             b.OutputTerminal(3, 0x0301, 2);
         },
         Setting1(Uac1Playback), STATUS_INVALID_PARAMETER, 1},
        {"cycle through a selector on the way to the terminal", 1,
         [](B &b) {
             b.InputTerminal(1, 0x0101, 2).SelectorUnit(8, {1, 2}).FeatureUnit(2, 8, {0x01});
             b.OutputTerminal(3, 0x0301, 2);
         },
         Setting1(Uac1Playback), STATUS_SUCCESS, 1},
        {"capture through a cycle", 1,
         [](B &b) {
             b.InputTerminal(4, 0x0201, 1).SelectorUnit(9, {5, 4}).FeatureUnit(5, 9, {0x01});
             b.OutputTerminal(6, 0x0101, 9);
         },
         [](B &b) { b.AudioStreaming(2, 0).AudioStreaming(2, 1).AsGeneralUac1(6).FormatUac1(1, 2, 16, {48000}); },
         STATUS_SUCCESS, 1},
        {"eleven output terminals", 1,
         [](B &b) {
             b.InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {0x01});
             for (uint8_t id = 20; id < 31; ++id)
                 b.OutputTerminal(id, 0x0301, 2);
         },
         Setting1(Uac1Playback), STATUS_SUCCESS, 1},
        // Selector 9 over nine mixers of three terminals each: 27 terminals
        // wait in the search at once.
        {"more sources than the walks hold", 1,
         [](B &b) {
             std::vector<uint8_t> mixers;
             for (uint8_t m = 0; m < 9; ++m)
             {
                 std::vector<uint8_t> inputs;
                 for (uint8_t t = 0; t < 3; ++t)
                 {
                     uint8_t id = (uint8_t)(100 - 3 * m - t);
                     b.InputTerminal(id, 0x0101, 2);
                     inputs.push_back(id);
                 }
                 b.MixerUnit((uint8_t)(40 + m), inputs, 2, {0});
                 mixers.push_back((uint8_t)(40 + m));
             }
             b.SelectorUnit(9, mixers).OutputTerminal(3, 0x0301, 9);
         },
         [](B &b) { b.AudioStreaming(1, 0).AudioStreaming(1, 1).AsGeneralUac1(74).FormatUac1(2, 2, 16, {48000}); },
         STATUS_SUCCESS, 1},
        {"UAC2 AS_GENERAL of 15 bytes", 2, Uac2Graph, Setting1([](B &b) {
             b.Raw({15, 0x24, 0x01, 1, 0, 1, 1, 0, 0, 0, 2, 3, 0, 0, 0}).FormatUac2(2, 16);
         }),
         STATUS_UNSUCCESSFUL, 0},
        {"UAC2 FORMAT_TYPE of 5 bytes", 2, Uac2Graph, Setting1([](B &b) {
             b.AsGeneralUac2(1, 2, 1, 0x3).Raw({5, 0x24, 0x02, 1, 2});
         }),
         STATUS_UNSUCCESSFUL, 1},
        {"UAC2 format type 2", 2, Uac2Graph, Setting1([](B &b) { b.AsGeneralUac2(1, 2, 1, 0x3, 2).FormatUac2(2, 16); }),
         STATUS_INVALID_PARAMETER, 1},
        {"UAC2 first interface of protocol 0", 2, Uac2Graph,
         [](B &b) { b.Interface(1, 0, 1, 2, 0).Interface(1, 1, 1, 2, 0).AsGeneralUac2(1, 2); },
         STATUS_INVALID_PARAMETER, 0},
        // The output selector of speaker 3 sits on a loop of two feature
        // units; the engine's own path is terminal 1 -> speaker 7.
        {"UAC2 cycle of single-source units behind output types", 2,
         [](B &b) {
             b.ClockSource(10, 0x03, 0x07)
                 .InputTerminal(1, 0x0101, 2, 10, 0x3)
                 .OutputTerminal(7, 0x0301, 1, 10)
                 .FeatureUnit(2, 5, {0x03, 0, 0})
                 .FeatureUnit(5, 2, {0x03, 0, 0})
                 .OutputTerminal(3, 0x0301, 2, 10, 0x0004);
         },
         Setting1([](B &b) { b.AsGeneralUac2(1, 2, 1, 0x3).FormatUac2(2, 16); }), STATUS_SUCCESS, 1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        testbed::DeviceDefinition def;
        if (c.version == 1)
            def = Uac1StreamSpec(c.ac, c.as);
        else
        {
            def = Uac2AcSpec([&](ConfigBuilder &b) {
                c.ac(b);
                c.as(b);
            });
            def.behaviour = [](testbed::VirtualDevice &d) {
                d.SetClockRates(10, {48000});
                testbed::SetOutputTypes(d, 3, {0x0301, 0x0302}, 0x0301);
            };
        }
        Plug(std::make_shared<testbed::VirtualDevice>(def));
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        EXPECT_EQ(ParseStreams(c.version), c.status);
        EXPECT_EQ(Engines().size(), c.engines);
        TearDown();
        port.reset();
    }
}

// What the walks make of the large and cyclic graphs above, beyond ending.
TEST_F(StreamPaths, WideAndCyclicGraphsGiveWholePaths)
{
    // Eleven speakers behind feature unit 2: every one is a path.
    Plug(std::make_shared<testbed::VirtualDevice>(Uac1StreamSpec(
        [](ConfigBuilder &b) {
            b.InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {0x01});
            for (uint8_t id = 20; id < 31; ++id)
                b.OutputTerminal(id, 0x0301, 2);
        },
        Setting1(Uac1Playback))));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // Nodes: terminal 0, mute 1, output terminals 2-12.
    ASSERT_EQ(ParseStreams(1), STATUS_SUCCESS);
    ASSERT_EQ(Engines().size(), 1u);
    EXPECT_EQ(Path(Engines()[0]), (std::vector<ULONG>{2, 1, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    TearDown();
    port.reset();

    // Capture through selector 9 whose first input, unit 5, is fed by the
    // selector itself: microphone 0, selector 1 (sources 2 and 0), mute 2
    // (source 1), output terminal 3.
    Plug(std::make_shared<testbed::VirtualDevice>(Uac1StreamSpec(
        [](ConfigBuilder &b) {
            b.InputTerminal(4, 0x0201, 1).SelectorUnit(9, {5, 4}).FeatureUnit(5, 9, {0x01});
            b.OutputTerminal(6, 0x0101, 9);
        },
        [](ConfigBuilder &b) {
            b.AudioStreaming(2, 0).AudioStreaming(2, 1).AsGeneralUac1(6).FormatUac1(1, 2, 16, {48000});
        })));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ASSERT_EQ(Nodes(), (std::vector<NodeView>{{0, UacNodeInputTerminal, {}},
                                              {1, UacNodeSelector, {2, 0}},
                                              {2, UacNodeMute, {1}},
                                              {3, UacNodeOutputTerminal, {1}}}));
    ASSERT_EQ(ParseStreams(1), STATUS_SUCCESS);
    EXPECT_EQ(Path(Engines()[0]), (std::vector<ULONG>{3, 1, 2, 0}));
}

// Every allocation of the parse of uac2-rich-streams failing alone: either
// the whole result (both engines with their formats, paths and channel
// buffers) or a failure status; nothing left in the pool.
TEST_F(StreamPaths, EachAllocationFailingAlone)
{
    PlugProfile("uac2-rich-streams");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    uint64_t before = standin::verifier::AllocationCount();
    ASSERT_EQ(ParseStreams(2), STATUS_SUCCESS);
    uint64_t allocations = standin::verifier::AllocationCount() - before;
    TearDown();
    port.reset();
    ASSERT_GT(allocations, 20u);
    int failed = 0;
    for (uint64_t n = 1; n <= allocations; ++n)
    {
        SCOPED_TRACE("allocation " + std::to_string(n));
        PlugProfile("uac2-rich-streams");
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        standin::verifier::FailAllocationAfter(n);
        NTSTATUS status = ParseStreams(2);
        standin::verifier::ClearInjections();
        if (NT_SUCCESS(status))
        {
            auto engines = Engines();
            ASSERT_EQ(engines.size(), 2u);
            EXPECT_EQ(Records(engines[0]), RecordsFor(1, 2, 2, 16, {44100, 48000, 96000}, 0x3) +
                                               RecordsFor(2, 2, 3, 24, {44100, 48000, 96000}, 0x3));
            EXPECT_EQ(Path(engines[1]), (std::vector<ULONG>{20, 19, 16, 15, 17, 18}));
            for (auto *e : engines)
                EXPECT_NE(static_cast<CStreamEngine *>(e)->*BufferPeek::Buffers, nullptr);
        }
        else
        {
            ++failed;
            EXPECT_TRUE(NT_ERROR(status)) << std::hex << status;
        }
        TearDown();
        port.reset();
        if (HasFailure())
            return;
    }
    EXPECT_GT(failed, 0);
}
} // namespace
} // namespace ctltest
