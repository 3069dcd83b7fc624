// uacsim describe: start the device and show what the driver made of it.
#include "uacsim.h"

#include "core/UsbAudioDevice.h"
#include "stream/UsbIsoStream.h"
#include "testbed/device/profiles.h"
#include "testbed/host/audio_stack.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace uacsim
{
namespace
{
std::string StringAt(const testbed::VirtualDevice &device, uint8_t index)
{
    if (!index)
        return "";
    auto it = device.Definition().strings.find(index);
    return it == device.Definition().strings.end() ? "" : Narrow(it->second);
}

nlohmann::json DeviceJson(const testbed::VirtualDevice &device)
{
    const auto &d = device.Definition().descriptors.device;
    nlohmann::json j;
    j["vendor_id"] = d[8] | d[9] << 8;
    j["product_id"] = d[10] | d[11] << 8;
    j["manufacturer"] = StringAt(device, d[14]);
    j["product"] = StringAt(device, d[15]);
    j["speed"] = device.Definition().speed == testbed::Speed::High ? "high" : "full";
    j["uac"] = device.UacVersion();
    return j;
}

const char *SubformatName(const GUID &subformat)
{
    if (IsEqualGUID(subformat, KSDATAFORMAT_SUBTYPE_PCM))
        return "PCM";
    if (IsEqualGUID(subformat, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF))
        return "AC3";
    if (IsEqualGUID(subformat, KSDATAFORMAT_SUBTYPE_WMA_SPDIF))
        return "WMAPRO";
    if (IsEqualGUID(subformat, KSDATAFORMAT_SUBTYPE_DSD))
        return "DSD";
    return "unknown";
}

// The formats an engine offers, as its GetFormat answers them, each with the
// alternate setting that carries it.
nlohmann::json FormatsJson(IStreamEngine *engine)
{
    nlohmann::json formats = nlohmann::json::array();
    auto *stream = static_cast<CUsbIsoStream *>(static_cast<CStreamEngine *>(engine));
    ULONG count = engine->GetFormatCount();
    for (ULONG i = 0; i < count; ++i)
    {
        WAVEFORMATEXTENSIBLE f;
        if (!NT_SUCCESS(engine->GetFormat(i, &f)))
            break;
        UCHAR alt = 0;
        nlohmann::json j;
        j["alt"] = NT_SUCCESS(stream->FindAltSetting(&f, &alt)) ? nlohmann::json(alt) : nlohmann::json(nullptr);
        j["channels"] = f.Format.nChannels;
        j["bits"] = f.Samples.wValidBitsPerSample;
        j["container_bytes"] = f.Format.wBitsPerSample / 8;
        j["rate"] = f.Format.nSamplesPerSec;
        j["subformat"] = SubformatName(f.SubFormat);
        j["channel_mask"] = (uint32_t)f.dwChannelMask;
        formats.push_back(j);
    }
    return formats;
}

// An endpoint kind in words.
const char *KindName(ULONG kind)
{
    static const char *const names[ENDPOINT_KIND_COUNT] = {
        "stream",    "speakers",   "headphones", "S/PDIF",       "HDMI",       "DisplayPort",
        "line",      "microphone", "aux",        "CD",           "video",      "desktop microphone",
        "telephone", "handset",    "headset",    "speakerphone", "stereo mix", "headphones (second)",
        "recording",
    };
    return kind < ENDPOINT_KIND_COUNT ? names[kind] : "unknown";
}

// Engines of the started device: names, directions, kinds, interfaces and
// formats.
nlohmann::json EnginesJson(IAudioHal *hal)
{
    nlohmann::json engines = nlohmann::json::array();
    for (ULONG i = 0; hal && i < hal->GetStreamEngineCount(); ++i)
    {
        IStreamEngine *engine = nullptr;
        if (!NT_SUCCESS(hal->GetStreamEngine(i, &engine)) || !engine)
            break;
        WCHAR name[STREAM_ENGINE_NAME_BYTES / sizeof(WCHAR) + 1] = {};
        engine->GetName(name);
        nlohmann::json e;
        e["index"] = i;
        e["name"] = Narrow(std::u16string(reinterpret_cast<const char16_t *>(name)));
        e["direction"] = engine->GetDirection() == STREAM_DIRECTION_RENDER ? "render" : "capture";
        e["kind"] = SafeEndpointKind(engine->GetEndpointKind());
        e["interface"] = static_cast<CStreamEngine *>(engine)->GetInterfaceNumber();
        e["formats"] = FormatsJson(engine);
        engines.push_back(e);
    }
    return engines;
}

// One line per run of formats that differ only in their rate: the
// subformat, channels, valid bits in the container's bytes, the channel
// mask, the alternate setting and the rates in kHz.
void PrintFormats(const nlohmann::json &formats)
{
    size_t i = 0;
    while (i < formats.size())
    {
        const auto &f = formats[i];
        auto same = [&](const nlohmann::json &g) {
            return g["alt"] == f["alt"] && g["channels"] == f["channels"] && g["bits"] == f["bits"] &&
                   g["container_bytes"] == f["container_bytes"] && g["subformat"] == f["subformat"] &&
                   g["channel_mask"] == f["channel_mask"];
        };
        std::string rates;
        size_t j = i;
        for (; j < formats.size() && same(formats[j]); ++j)
        {
            char rate[24];
            snprintf(rate, sizeof(rate), "%g", formats[j]["rate"].get<uint32_t>() / 1000.0);
            rates.append(rates.empty() ? "" : " ").append(rate);
        }
        char mask[16];
        snprintf(mask, sizeof(mask), "0x%X", f["channel_mask"].get<uint32_t>());
        std::cout << "      " << f["subformat"].get<std::string>() << " " << f["channels"].get<int>() << " ch "
                  << f["bits"].get<int>() << "/" << 8 * f["container_bytes"].get<int>() << " bits mask " << mask
                  << " alt " << f["alt"].dump() << " kHz " << rates << "\n";
        i = j;
    }
}
} // namespace

int RunDescribe(const CommonOptions &options)
{
    std::string error;
    if (!PrepareMachine(options, &error))
        return UsageError(error);
    Bringup b = BringUp(options, &error);
    if (!b.session)
        return UsageError(error);

    IAudioHal *hal = b.started ? GetAdapterExtension(b.session->Fdo())->pDevice : nullptr;
    nlohmann::json out;
    out["device"] = DeviceJson(b.session->Device());
    out["family"] = b.family.empty() ? nlohmann::json(nullptr) : nlohmann::json(b.family);
    out["start"] = {{"status", Hex32((uint32_t)b.startStatus)},
                    {"started", b.started},
                    {"step", b.step.empty() ? nlohmann::json(nullptr) : nlohmann::json(b.step)}};
    // The driver's own line of the rule that refused the device.
    if (!b.reason.empty())
        out["start"]["reason"] = b.reason;
    // A start that stopped after the device object's initialisation (at the
    // topology step, say) stored no device: its model is shown from a
    // device object initialised again on the same stack.
    if (hal)
        ModelJson(hal, &out["entities"], &out["nodes"], &out["clocks"]);
    else
        ProbeModelJson(b.session->Fdo(), &out["entities"], &out["nodes"], &out["clocks"]);
    out["engines"] = EnginesJson(hal);
    out["filters"] = FiltersJson(b.session->Pdo());

    size_t leaks = b.session->Close();
    b.session.reset();

    if (options.json)
    {
        PrintJson(out);
    }
    else
    {
        const auto &d = out["device"];
        char ids[32];
        snprintf(ids, sizeof(ids), "%04X:%04X", d["vendor_id"].get<int>(), d["product_id"].get<int>());
        std::cout << "Device   " << ids << " \"" << d["manufacturer"].get<std::string>() << "\" \""
                  << d["product"].get<std::string>() << "\", " << d["speed"].get<std::string>()
                  << " speed, USB Audio Class " << d["uac"].get<int>() << ".0\n";
        std::cout << "Family   " << (b.family.empty() ? "(none)" : b.family) << "\n";
        std::cout << "Start    " << (b.started ? "started" : "failed") << ", status "
                  << out["start"]["status"].get<std::string>();
        if (!b.step.empty())
            std::cout << " at step " << b.step;
        std::cout << "\n";
        if (!b.reason.empty())
            std::cout << "Refused  " << b.reason << "\n";
        std::cout << "Entities " << out["entities"].size() << "\n";
        for (auto &e : out["entities"])
        {
            std::cout << "  " << e["id"].dump() << " " << e["subtype"].get<std::string>();
            if (!e["terminal_type"].is_null())
            {
                char type[8];
                snprintf(type, sizeof(type), "%04X", e["terminal_type"].get<int>());
                std::cout << " " << type;
            }
            std::cout << " sources " << e["sources"].dump();
            if (!e["clock"].is_null())
                std::cout << " clock " << e["clock"].dump();
            std::cout << "\n";
        }
        std::cout << "Clocks   " << out["clocks"].size() << "\n";
        for (auto &c : out["clocks"])
            std::cout << "  " << c["id"].dump() << " rates " << c["rates"].dump() << "\n";
        std::cout << "Nodes    " << out["nodes"].size() << "\n";
        for (auto &n : out["nodes"])
            std::cout << "  " << n["id"].dump() << " " << n["name"].get<std::string>() << " entity "
                      << n["entity"].dump() << " sources " << n["sources"].dump() << " values "
                      << n["values"].dump() << "\n";
        std::cout << "Engines  " << out["engines"].size() << "\n";
        for (auto &e : out["engines"])
        {
            std::cout << "  " << e["index"].get<int>() << " " << e["name"].get<std::string>() << " "
                      << e["direction"].get<std::string>() << ", " << KindName(e["kind"].get<ULONG>()) << " (kind "
                      << e["kind"].get<int>() << "), interface " << e["interface"].get<int>() << " formats "
                      << e["formats"].size() << "\n";
            PrintFormats(e["formats"]);
        }
        std::cout << "Filters  " << out["filters"].size() << "\n";
        for (auto &f : out["filters"])
        {
            std::cout << "  " << f["name"].get<std::string>() << " " << f["categories"].dump() << ", "
                      << f["pins"].size() << " pins, " << f["nodes"].size() << " nodes, " << f["connections"].size()
                      << " connections\n";
            for (auto &p : f["pins"])
            {
                std::cout << "    pin " << p["id"].dump() << " " << p["data_flow"].get<std::string>() << " "
                          << p["communication"].get<std::string>() << " " << p["category"].get<std::string>();
                for (auto &r : p["data_ranges"])
                {
                    std::cout << " [" << r["subformat"].get<std::string>();
                    if (r.contains("rates"))
                        std::cout << " " << r["max_channels"].dump() << " ch " << r["bits"][0].dump() << "-"
                                  << r["bits"][1].dump() << " bits " << r["rates"][0].dump() << "-"
                                  << r["rates"][1].dump() << " Hz";
                    std::cout << "]";
                }
                std::cout << "\n";
            }
        }
    }
    int status = b.started ? kExitOk : kExitRefused;
    if (leaks)
        status = kExitVerifier;
    return FinishMachine(options, status);
}

int RunProfiles(bool json)
{
    auto names = testbed::ProfileNames();
    if (json)
        std::cout << nlohmann::json(names).dump(2) << "\n";
    else
        for (auto &n : names)
            std::cout << n << (n == testbed::kDefaultProfile ? " (default)" : "") << "\n";
    return kExitOk;
}
} // namespace uacsim

namespace uacsim
{
namespace
{
std::string GuidText(const GUID &g)
{
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// A known identifier by its name, anything else as GUID text.
std::string GuidName(const GUID &g)
{
    static const std::pair<const GUID *, const char *> names[] = {
        {&KSCATEGORY_AUDIO, "audio"},
        {&KSCATEGORY_RENDER, "render"},
        {&KSCATEGORY_CAPTURE, "capture"},
        {&KSCATEGORY_TOPOLOGY, "topology"},
        {&KSDATAFORMAT_TYPE_AUDIO, "audio"},
        {&KSDATAFORMAT_SUBTYPE_PCM, "PCM"},
        {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, "IEEE_FLOAT"},
        {&KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, "AC3"},
        {&KSDATAFORMAT_SUBTYPE_WMA_SPDIF, "WMAPRO"},
        {&KSDATAFORMAT_SUBTYPE_DSD, "DSD"},
        {&KSDATAFORMAT_SUBTYPE_ANALOG, "analog"},
        {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, "WAVEFORMATEX"},
        {&KSDATAFORMAT_SPECIFIER_DSOUND, "DSOUND"},
        {&KSDATAFORMAT_SPECIFIER_NONE, "none"},
        {&KSNODETYPE_DAC, "DAC"},
        {&KSNODETYPE_ADC, "ADC"},
        {&KSNODETYPE_VOLUME, "volume"},
        {&KSNODETYPE_MUTE, "mute"},
        {&KSNODETYPE_MUX, "mux"},
        {&KSNODETYPE_SUM, "sum"},
        {&KSNODETYPE_AGC, "agc"},
        {&KSNODETYPE_LOUDNESS, "loudness"},
        {&KSNODETYPE_TONE, "tone"},
        {&KSNODETYPE_SPEAKER, "speaker"},
        {&KSNODETYPE_HEADPHONES, "headphones"},
        {&KSNODETYPE_MICROPHONE, "microphone"},
        {&KSNODETYPE_LINE_CONNECTOR, "line_connector"},
        {&KSNODETYPE_SPDIF_INTERFACE, "spdif_interface"},
        {&KSNODETYPE_ANALOG_CONNECTOR, "analog_connector"},
    };
    for (auto &[guid, name] : names)
        if (IsEqualGUID(g, *guid))
            return name;
    return GuidText(g);
}

nlohmann::json RangeJson(const std::vector<uint8_t> &bytes)
{
    KSDATARANGE r;
    memcpy(&r, bytes.data(), sizeof r);
    nlohmann::json j = {{"major_format", GuidName(r.MajorFormat)},
                        {"subformat", GuidName(r.SubFormat)},
                        {"specifier", GuidName(r.Specifier)}};
    if (bytes.size() >= sizeof(KSDATARANGE_AUDIO))
    {
        KSDATARANGE_AUDIO a;
        memcpy(&a, bytes.data(), sizeof a);
        j["max_channels"] = a.MaximumChannels;
        j["bits"] = {a.MinimumBitsPerSample, a.MaximumBitsPerSample};
        j["rates"] = {a.MinimumSampleFrequency, a.MaximumSampleFrequency};
    }
    return j;
}
} // namespace

nlohmann::json FiltersJson(PDEVICE_OBJECT pdo)
{
    nlohmann::json filters = nlohmann::json::array();
    std::vector<std::u16string> seen;
    for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_AUDIO))
    {
        if (f.pdo != pdo || std::find(seen.begin(), seen.end(), f.name) != seen.end())
            continue;
        seen.push_back(f.name);
        NTSTATUS status;
        PFILE_OBJECT file = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
        nlohmann::json j;
        j["name"] = Narrow(f.name);
        j["categories"] = nlohmann::json::array();
        j["pins"] = nlohmann::json::array();
        j["nodes"] = nlohmann::json::array();
        j["connections"] = nlohmann::json::array();
        if (!file)
        {
            j["open_status"] = Hex32((uint32_t)status);
            filters.push_back(j);
            continue;
        }
        host::FilterTopology t = host::AudioStack::Enumerate(file);
        host::AudioStack::Close(file);
        for (auto &c : t.categories)
            j["categories"].push_back(GuidName(c));
        for (size_t p = 0; p < t.pins.size(); ++p)
        {
            const auto &pin = t.pins[p];
            nlohmann::json pj;
            pj["id"] = p;
            pj["data_flow"] = pin.dataFlow == KSPIN_DATAFLOW_IN    ? "in"
                              : pin.dataFlow == KSPIN_DATAFLOW_OUT ? "out"
                                                                   : "?";
            pj["communication"] = pin.communication == KSPIN_COMMUNICATION_SINK     ? "sink"
                                  : pin.communication == KSPIN_COMMUNICATION_NONE   ? "none"
                                  : pin.communication == KSPIN_COMMUNICATION_SOURCE ? "source"
                                                                                    : "both";
            pj["category"] = GuidName(pin.category);
            pj["data_ranges"] = nlohmann::json::array();
            for (auto &r : pin.dataRanges)
                pj["data_ranges"].push_back(RangeJson(r));
            j["pins"].push_back(pj);
        }
        for (size_t n = 0; n < t.nodeTypes.size(); ++n)
            j["nodes"].push_back({{"id", n}, {"type", GuidName(t.nodeTypes[n])}});
        for (auto &c : t.connections)
        {
            auto end = [](ULONG node) {
                return node == KSFILTER_NODE ? nlohmann::json(nullptr) : nlohmann::json(node);
            };
            j["connections"].push_back({{"from_node", end(c.FromNode)},
                                        {"from_pin", c.FromNodePin},
                                        {"to_node", end(c.ToNode)},
                                        {"to_pin", c.ToNodePin}});
        }
        if (!t.problems.empty())
            j["problems"] = t.problems;
        filters.push_back(j);
    }
    return filters;
}
} // namespace uacsim
