// Devices of chip family 7241.
#include "testbed/device/family7241_profiles.h"

#include <algorithm>

namespace testbed
{
namespace
{
constexpr uint32_t kMute = 0x0001, kVolume = 0x0002;
constexpr uint8_t kUnit = 2;
} // namespace

DeviceDefinition Family7241Definition(const Family7241Options &o, std::shared_ptr<Uac1VendorModel> *modelOut)
{
    DeviceDefinition def;
    def.name = o.name;
    def.speed = Speed::Full;
    def.descriptors.device = DeviceDescriptor(Uac1Identity(o.vendor, o.product));
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .FeatureUnit(kUnit, 1, {o.masterControls, kVolume, kVolume})
        .OutputTerminal(3, 0x0302, kUnit)
        .InputTerminal(4, 0x0201, 1, 0, 0x4)
        .FeatureUnit(5, 4, {kMute | kVolume, 0})
        .OutputTerminal(6, 0x0101, 5)
        .Endpoint(0x83, 0x03, 2, 16);
    // Playback: two channels of 16, 24 (3 bytes) and 32 bits at 44.1 and
    // 48 kHz, one setting each; recording: the headset's microphone.
    b.AudioStreaming(1, 0);
    const uint8_t sizes[3][2] = {{2, 16}, {3, 24}, {4, 32}};
    uint32_t fastest = 48000;
    for (uint32_t r : o.renderRates)
        fastest = std::max(fastest, r);
    for (uint8_t i = 0; i < 3; ++i)
    {
        std::vector<uint32_t> rates = i == 0 ? o.renderRates : std::vector<uint32_t>{44100, 48000};
        uint32_t frames = (i == 0 ? fastest : 48000) / 1000 + 1;
        b.AudioStreaming(1, (uint8_t)(i + 1))
            .AsGeneralUac1(1)
            .FormatUac1(2, sizes[i][0], sizes[i][1], rates)
            .Endpoint(0x01, 0x09, (uint16_t)(frames * 2 * sizes[i][0]), 1)
            .CsEndpoint(0x01);
    }
    b.AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac1(6)
        .FormatUac1(1, 2, 16, {44100, 48000})
        .Endpoint(0x82, 0x05, 1 * 2 * 49, 1)
        .CsEndpoint(0x01);
    def.descriptors.configuration = b.Build();
    def.strings = {{1, u"Virtual Audio"}, {2, u"TRK Headset"}, {3, u"0007"}, {0x50, u"TRK522A"}};
    auto model = std::make_shared<Uac1VendorModel>();
    model->vendorControls[{kUnit, 0x8B00}] = o.delayState;
    model->vendorControls[{kUnit, 0x8C00}] = o.headphoneState;
    if (modelOut)
        *modelOut = model;
    def.behaviour = [o, model](VirtualDevice &d) {
        d.SetFifo(441, 22050);
        if (!o.vendorMap.empty())
            d.SetMemory(kUnit, VendorControlMap(o.vendorMap, o.entrySize));
        if (o.stallMemory)
        {
            RequestRule rule;
            rule.bmRequestType = 0xA1;
            rule.bRequest = uac::GET_MEM;
            rule.wIndex = (uint16_t)(kUnit << 8);
            rule.action = RequestRule::Action::Stall;
            d.AddRule(rule);
        }
        Uac1VendorModel::Install(model, d);
        d.Registers()[VirtualDevice::RegisterKey(0x00F0, 0)] = {o.variant};
    };
    return def;
}

} // namespace testbed
