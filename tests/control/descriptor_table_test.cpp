// The descriptor walker and the length table every class-specific parser
// consults: the walk stops at a descriptor of bLength 0 or 1 and at one that
// runs past the block, and each class-specific descriptor passes at the
// length of its fields and fails one byte shorter. The descriptors come from
// the testbed's builder (written from the class layouts) or are spelled out
// here field by field.
#include "core/UacDescriptors.h"
#include "support/verifier_check.h"
#include "testbed/device/descriptors.h"

#include <functional>
#include <string>
#include <vector>

namespace
{
using testbed::Bytes;
using testbed::ConfigBuilder;

// The last descriptor the builder adds after an AudioStreaming interface.
Bytes BuiltDescriptor(int uac, const std::function<void(ConfigBuilder &)> &add)
{
    ConfigBuilder b(uac);
    b.AudioStreaming(1, 1);
    add(b);
    Bytes config = b.Build();
    // The configuration (9 bytes) and the interface (9 bytes) come first.
    return Bytes(config.begin() + 18, config.end());
}

// The descriptors of a block as the walker hands them out, and its status.
struct Walked
{
    std::vector<size_t> offsets;
    NTSTATUS status;
};

Walked Walk(const Bytes &block)
{
    Walked w;
    CUacDescriptorWalker walker(block.data(), (ULONG)block.size());
    for (const UCHAR *p = walker.Next(); p; p = walker.Next())
    {
        w.offsets.push_back((size_t)(p - block.data()));
        if (w.offsets.size() > block.size())
            break; // a walk that does not advance
    }
    w.status = walker.Status();
    return w;
}

class DescriptorTable : public uactest::Test
{
};

TEST_F(DescriptorTable, WalkerStopsAtTheEndAndAtADescriptorItCannotWalk)
{
    struct Case
    {
        const char *name;
        Bytes block;
        std::vector<size_t> offsets;
        NTSTATUS status;
    } cases[] = {
        {"empty", {}, {}, STATUS_SUCCESS},
        {"three descriptors to the end", {3, 0x24, 1, 2, 5, 4, 0x24, 2, 9}, {0, 3, 5}, STATUS_SUCCESS},
        {"bLength 0 after one", {3, 0x24, 1, 0, 0x24, 2}, {0}, STATUS_UNSUCCESSFUL},
        {"bLength 1 after one", {3, 0x24, 1, 1, 0x24, 2}, {0}, STATUS_UNSUCCESSFUL},
        {"one byte past the end", {3, 0x24, 1, 4, 0x24, 2}, {0}, STATUS_UNSUCCESSFUL},
        {"a lone trailing byte", {3, 0x24, 1, 2}, {0}, STATUS_UNSUCCESSFUL},
        {"bLength 0 first", {0, 0x24, 1}, {}, STATUS_UNSUCCESSFUL},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Walked w = Walk(c.block);
        EXPECT_EQ(w.offsets, c.offsets);
        EXPECT_EQ(w.status, c.status);
    }
    // A walk that stopped stays stopped.
    Bytes bad = {0, 0x24, 1};
    CUacDescriptorWalker walker(bad.data(), (ULONG)bad.size());
    EXPECT_EQ(walker.Next(), nullptr);
    EXPECT_EQ(walker.Next(), nullptr);
    EXPECT_EQ(walker.Status(), STATUS_UNSUCCESSFUL);
}

// Every AudioStreaming row: the whole descriptor passes, one byte less
// fails, whatever the bytes that follow in the block.
TEST_F(DescriptorTable, StreamingDescriptorsPassWholeAndFailOneByteShort)
{
    struct Case
    {
        const char *name;
        ULONG version;
        UacDescriptorKind kind;
        Bytes descriptor;
        size_t length; // of the fields, from the class layout
    } cases[] = {
        {"UAC1 AS_GENERAL", UAC_VERSION_1, UacStreamingInterface,
         BuiltDescriptor(1, [](ConfigBuilder &b) { b.AsGeneralUac1(1); }), 7},
        {"UAC1 type I, two rates", UAC_VERSION_1, UacStreamingInterface,
         BuiltDescriptor(1,
                         [](ConfigBuilder &b) {
                             b.FormatUac1(2, 2, 16, {44100, 48000});
                         }),
         8 + 2 * 3},
        {"UAC1 type I, continuous", UAC_VERSION_1, UacStreamingInterface,
         BuiltDescriptor(1,
                         [](ConfigBuilder &b) {
                             b.FormatUac1(2, 2, 16, {8000, 48000}, true);
                         }),
         8 + 6},
        {"UAC1 type III, one rate", UAC_VERSION_1, UacStreamingInterface,
         BuiltDescriptor(1, [](ConfigBuilder &b) { b.FormatUac1(2, 2, 16, {48000}, false, 3); }), 8 + 3},
        // bFormatType 2, wMaxBitRate, wSamplesPerFrame, bSamFreqType 1, one rate.
        {"UAC1 type II, one rate",
         UAC_VERSION_1,
         UacStreamingInterface,
         {12, 0x24, 2, 2, 0x80, 0x01, 0x00, 0x06, 1, 0x80, 0xBB, 0x00},
         9 + 3},
        {"UAC1 EP_GENERAL", UAC_VERSION_1, UacStreamingEndpoint,
         BuiltDescriptor(1, [](ConfigBuilder &b) { b.CsEndpoint(1); }), 7},
        {"UAC2 AS_GENERAL", UAC_VERSION_2, UacStreamingInterface,
         BuiltDescriptor(2, [](ConfigBuilder &b) { b.AsGeneralUac2(1, 2); }), 16},
        {"UAC2 type I", UAC_VERSION_2, UacStreamingInterface,
         BuiltDescriptor(2, [](ConfigBuilder &b) { b.FormatUac2(3, 24); }), 6},
        {"UAC2 type III", UAC_VERSION_2, UacStreamingInterface,
         BuiltDescriptor(2, [](ConfigBuilder &b) { b.FormatUac2(2, 16, 3); }), 6},
        // bFormatType 2, wMaxBitRate, wSlotsPerFrame.
        {"UAC2 type II", UAC_VERSION_2, UacStreamingInterface, {8, 0x24, 2, 2, 0x80, 0x01, 0x00, 0x06}, 8},
        {"UAC2 EP_GENERAL", UAC_VERSION_2, UacStreamingEndpoint,
         BuiltDescriptor(2, [](ConfigBuilder &b) { b.CsEndpoint(); }), 8},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.descriptor.size(), c.length);
        ASSERT_EQ(c.descriptor[0], c.length);
        Bytes whole = c.descriptor;
        whole.insert(whole.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}); // what follows is not the descriptor's
        EXPECT_EQ(UacValidateDescriptor(c.version, c.kind, whole.data()), STATUS_SUCCESS);
        Bytes shorter = whole;
        shorter[0] = (UCHAR)(c.length - 1);
        EXPECT_EQ(UacValidateDescriptor(c.version, c.kind, shorter.data()), STATUS_UNSUCCESSFUL);
    }
    // The version chooses the layout: a whole UAC1 AS_GENERAL is too short
    // for the UAC2 one.
    EXPECT_EQ(UacValidateDescriptor(UAC_VERSION_2, UacStreamingInterface, cases[0].descriptor.data()),
              STATUS_UNSUCCESSFUL);
}

// What no row covers, and what cannot even be looked up.
TEST_F(DescriptorTable, DescriptorsWithoutARowOrTooShortToLookUp)
{
    struct Case
    {
        const char *name;
        ULONG version;
        UacDescriptorKind kind;
        Bytes descriptor;
        NTSTATUS status;
    } cases[] = {
        {"UAC1 processing unit",
         UAC_VERSION_1,
         UacControlInterface,
         {13, 0x24, 7, 5, 1, 0, 1, 1, 2, 3, 0, 0, 0},
         STATUS_NOT_SUPPORTED},
        {"UAC2 clock selector",
         UAC_VERSION_2,
         UacControlInterface,
         {9, 0x24, 11, 12, 2, 10, 11, 3, 0},
         STATUS_NOT_SUPPORTED},
        {"UAC2 format type IV", UAC_VERSION_2, UacStreamingInterface, {4, 0x24, 2, 4}, STATUS_NOT_SUPPORTED},
        {"format type cut before bFormatType", UAC_VERSION_2, UacStreamingInterface, {3, 0x24, 2}, STATUS_UNSUCCESSFUL},
        {"no subtype", UAC_VERSION_1, UacControlInterface, {2, 0x24}, STATUS_UNSUCCESSFUL},
        {"an endpoint where an interface descriptor belongs",
         UAC_VERSION_1,
         UacStreamingInterface,
         {7, 0x25, 1, 0, 0, 0, 0},
         STATUS_UNSUCCESSFUL},
        {"an interface descriptor where an endpoint belongs",
         UAC_VERSION_1,
         UacStreamingEndpoint,
         {7, 0x24, 1, 1, 1, 1, 0},
         STATUS_UNSUCCESSFUL},
        {"unknown version", 3, UacControlInterface, {12, 0x24, 2, 1, 1, 1, 0, 2, 3, 0, 0, 0}, STATUS_NOT_SUPPORTED},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UacValidateDescriptor(c.version, c.kind, c.descriptor.data()), c.status);
    }
    EXPECT_EQ(UacValidateDescriptor(UAC_VERSION_1, UacControlInterface, nullptr), STATUS_UNSUCCESSFUL);
}

// The AudioControl rows ask the parsers' fields: each descriptor of the
// builder passes; cut to the fields before the last one the parser reads, it
// fails.
TEST_F(DescriptorTable, ControlDescriptorsNeedTheFieldsTheParsersRead)
{
    struct Case
    {
        const char *name;
        ULONG version;
        Bytes descriptor;
        size_t needed; // the bytes up to the last field a parser reads
    } cases[] = {
        {"UAC1 input terminal", UAC_VERSION_1, {12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0}, 6},
        {"UAC1 output terminal", UAC_VERSION_1, {9, 0x24, 3, 3, 0x01, 0x03, 0, 2, 0}, 8},
        {"UAC1 mixer, two inputs", UAC_VERSION_1, {13, 0x24, 4, 10, 2, 2, 5, 2, 3, 0, 0, 0, 0}, 5 + 2},
        {"UAC1 selector, three inputs", UAC_VERSION_1, {9, 0x24, 5, 9, 3, 5, 8, 7, 0}, 5 + 3},
        {"UAC1 feature unit", UAC_VERSION_1, {10, 0x24, 6, 2, 1, 1, 0x03, 0x02, 0x02, 0}, 6},
        {"UAC2 feature unit", UAC_VERSION_2, {14, 0x24, 6, 2, 1, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}, 5},
        {"UAC2 extension unit, one input",
         UAC_VERSION_2,
         {16, 0x24, 9, 9, 0x77, 0, 1, 1, 2, 3, 0, 0, 0, 0, 0, 0},
         7 + 1},
        {"UAC2 clock source", UAC_VERSION_2, {8, 0x24, 10, 10, 3, 7, 0, 0}, 4},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UacValidateDescriptor(c.version, UacControlInterface, c.descriptor.data()), STATUS_SUCCESS);
        Bytes cut = c.descriptor;
        cut[0] = (UCHAR)c.needed;
        EXPECT_EQ(UacValidateDescriptor(c.version, UacControlInterface, cut.data()), STATUS_SUCCESS);
        cut[0] = (UCHAR)(c.needed - 1);
        EXPECT_EQ(UacValidateDescriptor(c.version, UacControlInterface, cut.data()), STATUS_UNSUCCESSFUL);
    }
}
} // namespace
