// UAC1 devices with a rich AudioControl graph and their vendor model.
#include "testbed/device/uac1_profiles.h"

namespace testbed
{

Bytes Uac1VendorModel::OutputList(const std::vector<Uac1Jack> &jacks)
{
    Bytes b{(uint8_t)jacks.size()};
    for (const auto &j : jacks)
    {
        Put32(b, j.channelMask);
        b.push_back(0);
        b.push_back((uint8_t)((j.colour << 4) | (j.presenceFlags & 0x0F)));
        b.push_back(j.connectionType);
        b.push_back((uint8_t)((j.genLocation << 4) | (j.geoLocation & 0x0F)));
    }
    return b;
}

std::optional<ControlReply> Uac1VendorModel::Answer(const Setup &setup, const uint8_t *out)
{
    // Vendor requests to the AudioControl interface only.
    if ((setup.bmRequestType & 0x1F) != 1)
        return std::nullopt;
    bool in = (setup.bmRequestType & 0x80) != 0;
    uint8_t entity = (uint8_t)(setup.wIndex >> 8);
    auto t = terminals.find(entity);
    if (t == terminals.end())
    {
        auto key = std::make_pair(entity, setup.wValue);
        auto v = vendorControls.find(key);
        if (v == vendorControls.end())
            return ControlReply::Stalled();
        if (setup.bRequest == 0x81 && in)
            return ControlReply::Ok({v->second});
        if (setup.bRequest == 0x01 && !in && out && setup.wLength >= 1)
        {
            v->second = out[0];
            return ControlReply::Ok();
        }
        return ControlReply::Stalled();
    }
    Terminal &term = t->second;
    if (setup.bRequest == 0x86 && in && setup.wValue == 0x0800)
    {
        if (term.outputTypes.empty())
            return ControlReply::Stalled();
        Bytes b;
        Put16(b, (uint32_t)term.outputTypes.size());
        for (uint16_t type : term.outputTypes)
        {
            Put16(b, type);
            Put32(b, 0);
        }
        return ControlReply::Ok(b);
    }
    if (setup.bRequest != 0x81)
        return ControlReply::Stalled();
    switch (setup.wValue)
    {
    case 0x02FF: {
        auto j = term.jacks.find(term.outputTypes.empty() ? 0 : term.current);
        if (j == term.jacks.end())
            return ControlReply::Ok(Bytes{0});
        return ControlReply::Ok(OutputList(j->second));
    }
    case 0x0200: {
        Bytes b{0};
        Put32(b, term.presentMask);
        b.push_back(0);
        return ControlReply::Ok(b);
    }
    case 0x0800:
        if (in)
        {
            if (!term.answersCurrent)
                return ControlReply::Stalled();
            Bytes b;
            Put16(b, term.current);
            return ControlReply::Ok(b);
        }
        if (!out || setup.wLength < 2)
            return ControlReply::Stalled();
        {
            uint16_t type = (uint16_t)(out[0] | out[1] << 8);
            bool listed = false;
            for (uint16_t o : term.outputTypes)
                listed = listed || o == type;
            if (!listed)
                return ControlReply::Stalled();
            term.current = type;
        }
        return ControlReply::Ok();
    default:
        return ControlReply::Stalled();
    }
}

void Uac1VendorModel::ChangePresence(VirtualDevice &device, uint8_t terminal, uint32_t presentMask)
{
    terminals[terminal].presentMask = presentMask;
    device.PushStatusUac1(0x80, terminal);
}

void Uac1VendorModel::Install(const std::shared_ptr<Uac1VendorModel> &model, VirtualDevice &device)
{
    device.SetVendorHook([model](const Setup &s, const uint8_t *out) { return model->Answer(s, out); });
}

DeviceIdentity Uac1Identity(uint16_t idVendor, uint16_t idProduct)
{
    DeviceIdentity id;
    id.idVendor = idVendor;
    id.idProduct = idProduct;
    id.bcdUSB = 0x0110;
    id.bDeviceClass = 0;
    id.bDeviceSubClass = 0;
    id.bDeviceProtocol = 0;
    return id;
}

void AddUac1HeadsetStreams(ConfigBuilder &b, uint8_t playbackTerminal, uint8_t recordingTerminal)
{
    // Playback: 49 frames per frame covers 48 kHz with a spare frame.
    b.AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac1(playbackTerminal)
        .FormatUac1(2, 2, 16, {44100, 48000})
        .Endpoint(0x01, 0x09, 2 * 2 * 49, 1)
        .CsEndpoint(0x01)
        // Recording.
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac1(recordingTerminal)
        .FormatUac1(1, 2, 16, {44100, 48000})
        .Endpoint(0x82, 0x05, 1 * 2 * 49, 1)
        .CsEndpoint(0x01);
}

Bytes VendorControlMap(const std::vector<uint16_t> &entries, uint8_t entrySize)
{
    Bytes b(16, 0xEE); // bytes the host never reads
    uint32_t total = 19 + (uint32_t)entries.size() * entrySize;
    Put16(b, total);
    b.push_back(entrySize);
    for (uint16_t e : entries)
    {
        if (entrySize >= 1)
            b.push_back((uint8_t)e);
        if (entrySize >= 2)
            b.push_back((uint8_t)(e >> 8));
        for (uint8_t k = 2; k < entrySize; ++k)
            b.push_back(0);
    }
    return b;
}

namespace
{
std::function<void(VirtualDevice &)> RichBehaviour(std::shared_ptr<Uac1VendorModel> model);
} // namespace

DeviceDefinition Uac1RichDefinition()
{
    DeviceDefinition spec;
    spec.name = "uac1-rich";
    spec.speed = Speed::Full;
    DeviceIdentity id;
    id.idVendor = 0x1209;
    id.idProduct = 0x0A12;
    id.bcdUSB = 0x0110;
    id.bDeviceClass = 0;
    id.bDeviceSubClass = 0;
    id.bDeviceProtocol = 0;
    spec.descriptors.device = DeviceDescriptor(id);
    // Feature unit 2 (control size 2): master mute (bit 0), bass, mid, treble
    // (bits 2-4), automatic gain (bit 6), loudness (bit 9); volume (bit 1) on
    // channels 1 and 2.
    const uint32_t master2 = 0x0001 | 0x0004 | 0x0008 | 0x0010 | 0x0040 | 0x0200;
    ConfigBuilder b(1);
    b.AudioControl(0)
        .Header()
        .InputTerminal(1, 0x0101, 2, 0, 0x3)
        .FeatureUnit(2, 1, {master2, 0x0002, 0x0002}, 2)
        .InputTerminal(4, 0x0201, 1, 0, 0x4)
        .FeatureUnit(5, 4, {0x03}, 1)
        .MixerUnit(10, {2, 5}, 2, {0xFF, 0xFF}, 0x3)
        .OutputTerminal(3, 0x0301, 10)
        .InputTerminal(7, 0x0603, 2, 0, 0x3)
        .FeatureUnit(8, 7, {0x01, 0x00, 0x00}, 1)
        .SelectorUnit(9, {5, 8})
        .OutputTerminal(6, 0x0101, 9)
        .Endpoint(0x83, 0x03, 2, 16)
        .AudioStreaming(1, 0)
        .AudioStreaming(1, 1)
        .AsGeneralUac1(1)
        .FormatUac1(2, 2, 16, {44100, 48000})
        .Endpoint(0x01, 0x09, 2 * 2 * 49, 1)
        .CsEndpoint(0x01)
        .AudioStreaming(2, 0)
        .AudioStreaming(2, 1)
        .AsGeneralUac1(6)
        .FormatUac1(2, 2, 16, {44100, 48000})
        .Endpoint(0x82, 0x05, 2 * 2 * 49, 1)
        .CsEndpoint(0x01);
    spec.descriptors.configuration = b.Build();
    spec.strings = {{1, u"Virtual Audio"}, {2, u"UAC1 Rich"}, {3, u"0003"}, {0x50, u"UAC1-RICH"}};
    spec.behaviour = RichBehaviour(nullptr);
    return spec;
}

std::shared_ptr<Uac1VendorModel> Uac1RichModel()
{
    auto model = std::make_shared<Uac1VendorModel>();
    Uac1VendorModel::Terminal out3;
    out3.outputTypes = {0x0301, 0x0302, 0x0605};
    out3.current = 0x0301;
    out3.jacks[0x0301] = {Uac1Jack{0x3, 0, 4, 1, 1, 0}};
    out3.jacks[0x0302] = {Uac1Jack{0x3, 0, 5, 1, 2, 1}};
    out3.jacks[0x0605] = {Uac1Jack{0x3, 1, 0, 5, 1, 0}};
    out3.presentMask = 0x3;
    model->terminals[3] = out3;
    Uac1VendorModel::Terminal mic4;
    mic4.jacks[0] = {Uac1Jack{0x4, 0, 9, 1, 2, 1}};
    mic4.presentMask = 0x4;
    model->terminals[4] = mic4;
    Uac1VendorModel::Terminal line7;
    line7.jacks[0] = {Uac1Jack{0x3, 1, 3, 1, 1, 0}};
    model->terminals[7] = line7;
    model->vendorControls[{2, 0x8B00}] = 0;
    model->vendorControls[{2, 0x8C00}] = 1;
    return model;
}

namespace
{
std::function<void(VirtualDevice &)> RichBehaviour(std::shared_ptr<Uac1VendorModel> model)
{
    // Without a model given, each device made gets a model of its own.
    return [model](VirtualDevice &device) {
        // Vendor controls 139 and 140 (bits 10 and 11) on the master of unit 2.
        device.SetMemory(2, VendorControlMap({0x0C00, 0x0000, 0x0000}));
        Uac1VendorModel::Install(model ? model : Uac1RichModel(), device);
    };
}
} // namespace

std::shared_ptr<VirtualDevice> MakeUac1RichDevice(std::shared_ptr<Uac1VendorModel> *modelOut,
                                                  std::optional<DeviceDefinition> def)
{
    DeviceDefinition d = def ? std::move(*def) : Uac1RichDefinition();
    auto model = Uac1RichModel();
    d.behaviour = RichBehaviour(model);
    if (modelOut)
        *modelOut = model;
    return std::make_shared<VirtualDevice>(std::move(d));
}

} // namespace testbed
