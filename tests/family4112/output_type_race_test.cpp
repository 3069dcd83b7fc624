// Output-type switches of family-4112's output terminal 3 through the host's
// audio stack, two at a time beside the requests that read the type: the
// output-select node's current type and the headphone pin's jacks. The
// switch writes the chip's routing registers one by one, so that two
// switches that ran together would leave the routing of neither.
#include "fixture.h"
#include "support/schedule.h"
#include "support/topology_nodes.h"
#include "testbed/host/audio_stack.h"

namespace f4112test
{
namespace
{
class OutputTypeRace4112 : public Family4112Fixture
{
  protected:
    PFILE_OBJECT filter = nullptr;

    void TearDown() override
    {
        CloseFilter();
        Family4112Fixture::TearDown();
    }
    void CloseFilter()
    {
        if (filter)
            host::AudioStack::Close(filter);
        filter = nullptr;
    }
    void OpenTopology()
    {
        filter = uactest::OpenTopologyFilter(port->Pdo());
        ASSERT_NE(filter, nullptr);
    }
    // The KS node of a control node.
    ULONG KsNode(ULONG controlId)
    {
        std::vector<ULONG> ids = uactest::KsNodeIds(hal);
        for (ULONG k = 0; k < ids.size(); ++k)
            if (ids[k] == controlId)
                return k;
        ADD_FAILURE() << "control node " << controlId << " is no KS node";
        return 0;
    }
    ULONG SelectNode()
    {
        for (IUacUnit *n : EntityNodes(Entity(3)))
            if (n->GetNodeType() == UacNodeOutputSelect)
                return n->GetId();
        ADD_FAILURE() << "terminal 3 has no output-select node";
        return 0;
    }
    // The pin of the headphone output.
    ULONG HeadphonePin()
    {
        host::FilterTopology t = host::AudioStack::Enumerate(filter);
        for (ULONG p = 0; p < t.pins.size(); ++p)
            if (t.pins[p].category == KSNODETYPE_HEADPHONES)
                return p;
        ADD_FAILURE() << "no headphone pin";
        return 0;
    }
    NTSTATUS Switch(ULONG node, ULONG type)
    {
        return host::AudioStack::NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, node, 0,
                                              KSPROPERTY_TYPE_SET, &type, sizeof(type))
            .status;
    }
    ULONG Current(ULONG node)
    {
        ULONG type = 0;
        EXPECT_EQ(host::AudioStack::NodeProperty(filter, PROPSETID_OutputSelect, OUTPUTSELECT_CURRENT, node, 0,
                                                 KSPROPERTY_TYPE_GET, &type, sizeof(type))
                      .status,
                  STATUS_SUCCESS);
        return type;
    }
    // The IsConnected word of the pin's first jack (KSJACK_DESCRIPTION: the
    // last of its seven words, after the 8-byte multiple-item header).
    ULONG JackConnected(ULONG pin)
    {
        std::vector<ULONG> v(16, 0xEEEEEEEE);
        EXPECT_EQ(host::AudioStack::PinProperty(filter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, pin,
                                                KSPROPERTY_TYPE_GET, v.data(), (ULONG)(v.size() * sizeof(ULONG)))
                      .status,
                  STATUS_SUCCESS);
        return v[2 + 6];
    }
};

// Two clients switch the output type at once, headphones and S/PDIF, while a
// third reads the type and the headphone jacks. The switches take turns:
// afterwards the chip's routing registers are those of the type the node
// reports, that type is saved, the terminal's kind is that type, and the
// headphone jack is connected only when headphones are the type; each read
// meanwhile saw speakers, headphones or S/PDIF, never anything else. Two
// switches that start together write their registers in step (each write
// waits for its frame): the clock runs on at some interleaving points, so
// that one of them is held up between its writes as on a loaded machine.
TEST_F(OutputTypeRace4112, TwoSwitchesBesideReads)
{
    uactest::SeedOptions options;
    options.seeds = 64;
    options.clockPerMille = 3;
    auto run = uactest::RunUnderSeeds([&] {
        Plug4112();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        OpenTopology();
        const ULONG node = KsNode(SelectNode()), headphones = HeadphonePin();
        ASSERT_EQ(Current(node), (ULONG)EndpointSpeaker);
        NTSTATUS toHeadphones = STATUS_PENDING, toSpdif = STATUS_PENDING;
        bool switched = false;
        std::vector<ULONG> seen;
        PKTHREAD a = standin::StartThread("client a", [&] { toHeadphones = Switch(node, EndpointHeadphones); });
        PKTHREAD b = standin::StartThread("client b", [&] { toSpdif = Switch(node, EndpointSpdif); });
        PKTHREAD reader = standin::StartThread("reader", [&] {
            while (!switched)
            {
                seen.push_back(Current(node));
                JackConnected(headphones);
                standin::Sleep(standin::kMs / 4);
            }
        });
        standin::Join(a);
        standin::Join(b);
        switched = true;
        standin::Join(reader);
        EXPECT_EQ(toHeadphones, STATUS_SUCCESS);
        EXPECT_EQ(toSpdif, STATUS_SUCCESS);
        for (ULONG type : seen)
            EXPECT_TRUE(type >= EndpointSpeaker && type <= EndpointSpdif) << type;

        const ULONG final = Current(node);
        ASSERT_TRUE(final == EndpointHeadphones || final == EndpointSpdif) << final;
        RegisterModel routed;
        routed.shadow = chip->registers;
        routed.Route(final);
        EXPECT_EQ(chip->registers, routed.shadow) << "the chip's routing is not that of type " << final;
        EXPECT_EQ(Saved<ULONG>(u"UACUnit03"), final);
        ULONG kind = 0;
        EXPECT_EQ(EntityAs<ITerminalInfo>(3, IID_ITerminalInfo)->GetKind(&kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, final);
        EXPECT_EQ(JackConnected(headphones), final == EndpointHeadphones ? 1u : 0u);
        CloseFilter();
        Unplug();
    }, options);
    EXPECT_TRUE(uactest::PassedEverySeed(run));
}
} // namespace
} // namespace f4112test
