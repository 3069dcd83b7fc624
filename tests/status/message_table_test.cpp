// Which status messages name a unit, through the real path: each row's
// message goes out on the device's interrupt endpoint, followed by a marker
// message for another unit; once the marker's nodes were announced, the
// row's effect (or its absence) is final. A short message must not be read
// with the bytes its buffer kept from the marker before it.
#include "status_fixture.h"

#include <map>

namespace sttest
{
namespace
{
class MessageTable : public StatusFixture
{
  protected:
    struct Row
    {
        const char *name;
        Bytes message;
        std::vector<ULONG> announced; // control node ids the message must announce, once each
    };
    // Sends each row's message and then `marker`, which announces
    // `markerNode` (and `markerAlso`); compares every KS node's count.
    void Run(const std::vector<Row> &rows, const Bytes &marker, ULONG markerNode, std::vector<ULONG> markerAlso = {})
    {
        std::vector<ULONG> all;
        LONG markers = 0;
        for (const Row &row : rows)
        {
            SCOPED_TRACE(row.name);
            device->PushInterrupt(row.message);
            device->PushInterrupt(marker);
            ++markers;
            ASSERT_TRUE(WaitForSignals(KsNode(markerNode), markers));
            all.insert(all.end(), row.announced.begin(), row.announced.end());
            all.push_back(markerNode);
            all.insert(all.end(), markerAlso.begin(), markerAlso.end());
            EXPECT_EQ(Signals(), Expected(all));
        }
    }
};

TEST_F(MessageTable, Uac1StatusWords)
{
    ASSERT_EQ(Start("uac1-headset"), STATUS_SUCCESS);
    WatchNodes();
    ULONG volume = NodeOf(2, UacNodeVolume), mute = NodeOf(2, UacNodeMute);
    ULONG micVolume = NodeOf(5, UacNodeVolume), micMute = NodeOf(5, UacNodeMute);
    const std::vector<Row> rows = {
        {"AudioControl interface", {0x00, 2}, {volume, mute}},
        {"AudioControl interface, interrupt pending", {0x80, 2}, {volume, mute}},
        {"memory changed (bit 6)", {0x40, 2}, {volume, mute}},
        {"AudioStreaming interface", {0x01, 2}, {}},
        {"AudioStreaming endpoint", {0x02, 2}, {}},
        {"no unit with the id", {0x00, 9}, {}},
        {"empty", {}, {}},
        {"one byte", {0x00}, {}},
        {"AudioControl interface again", {0x00, 2}, {volume, mute}},
    };
    Run(rows, {0x00, 5}, micMute, {micVolume});
}

TEST_F(MessageTable, Uac2InterruptMessages)
{
    ASSERT_EQ(Start("uac2-headset"), STATUS_SUCCESS);
    WatchNodes();
    ULONG volume = NodeOf(2, UacNodeVolume), mute = NodeOf(2, UacNodeMute);
    ULONG micVolume = NodeOf(5, UacNodeVolume), micMute = NodeOf(5, UacNodeMute);
    // bInfo, bAttribute, wValue (selector, channel), wIndex (entity, interface).
    auto message = [](uint8_t info, uint8_t attribute, uint8_t selector, uint8_t channel, uint8_t entity,
                      uint8_t interfaceNumber) {
        return Bytes{info, attribute, channel, selector, interfaceNumber, entity};
    };
    const Bytes marker = message(0, 1, kVolumeSelector, 1, 5, 0);
    const std::vector<Row> rows = {
        {"mute of unit 2", message(0, 1, kMuteSelector, 0, 2, 0), {mute}},
        {"volume of unit 2, channel 2", message(0, 1, kVolumeSelector, 2, 2, 0), {volume}},
        {"mute of unit 5", message(0, 1, kMuteSelector, 0, 5, 0), {micMute}},
        {"vendor-specific", message(1, 1, kMuteSelector, 0, 2, 0), {}},
        {"from an endpoint", message(2, 1, kMuteSelector, 0, 2, 0), {}},
        {"vendor-specific, from an endpoint", message(3, 1, kMuteSelector, 0, 2, 0), {}},
        {"RANGE changed", message(0, 2, kMuteSelector, 0, 2, 0), {}},
        {"another interface", message(0, 1, kMuteSelector, 0, 2, 1), {}},
        {"no unit with the id", message(0, 1, kMuteSelector, 0, 9, 0), {}},
        {"a selector the unit lacks", message(0, 1, 4, 0, 2, 0), {}},
        {"0 bytes", {}, {}},
        {"1 byte", {0x00}, {}},
        {"2 bytes", {0x00, 0x01}, {}},
        {"3 bytes", {0x00, 0x01, 0x01}, {}},
        {"4 bytes", {0x00, 0x01, 0x01, 0x02}, {}},
        {"5 bytes", {0x00, 0x01, 0x01, 0x02, 0x00}, {}},
        {"mute of unit 2 again", message(0, 1, kMuteSelector, 0, 2, 0), {mute}},
    };
    Run(rows, marker, micVolume);
}

// The first pass of the UAC1 thread: every unit of the list reports once,
// by its own id (6, 5, 4, 3, 2, 1: the list holds the newest first), so that
// terminal 6 (an id not below the unit count) is asked too. Terminals ask for
// their output type, feature units read each node's channels, volume first.
TEST_F(MessageTable, Uac1FirstPassAsksEveryUnitByItsId)
{
    ASSERT_EQ(Start("uac1-headset"), STATUS_SUCCESS);
    std::vector<std::string> afterSelection;
    bool selected = false;
    for (const auto &e : device->Log())
    {
        if (selected)
            afterSelection.push_back(testbed::Describe(e).substr(0, 20));
        selected = selected || (e.setup.bmRequestType == 0x01 && e.setup.bRequest == USB_REQUEST_SET_INTERFACE &&
                                e.setup.wIndex == 0);
    }
    ASSERT_TRUE(selected);
    const std::vector<std::string> expected = {
        "C1 81 0800 0600 0002", // terminal 6: its output type (a vendor request)
        "A1 81 0200 0500 0002", // unit 5: volume, master
        "A1 81 0100 0500 0001", //         mute
        "C1 81 0800 0300 0002", // terminal 3
        "A1 81 0201 0200 0002", // unit 2: volume, channels 1 and 2
        "A1 81 0202 0200 0002", //
        "A1 81 0100 0200 0001", //         mute
    };
    EXPECT_EQ(afterSelection, expected);
}
} // namespace
} // namespace sttest
