// uacsim control: list the topology filter's controls, or set one, through
// the host's audio stack as a mixer application does.
#include "control_query.h"
#include "uacsim.h"

#include <algorithm>
#include <iostream>

namespace uacsim
{
namespace
{
std::string RangeText(const ControlNode &n)
{
    if (!n.hasRange)
        return "";
    if (n.kind == ControlKind::Level)
    {
        char text[80];
        snprintf(text, sizeof text, "%.2f..%.2f dB step %.4f", LevelToDb(n.minimum), LevelToDb(n.maximum),
                 LevelToDb(n.step));
        return text;
    }
    return std::to_string(n.minimum) + ".." + std::to_string(n.maximum);
}

std::string GuidText(const GUID &g)
{
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)g.Data1, g.Data2,
             g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

nlohmann::json NodeJson(const ControlNode &n)
{
    nlohmann::json j;
    j["node"] = n.node;
    j["type"] = n.typeName;
    j["ks_type"] = GuidText(n.type);
    j["ks_name"] = GuidText(n.name);
    j["name"] = n.function;
    j["setting"] = n.setting.empty() ? nlohmann::json(nullptr) : nlohmann::json(n.setting);
    j["channels"] = n.channels;
    if (n.hasRange)
    {
        if (n.kind == ControlKind::Level)
            j["range"] = {
                {"min_db", LevelToDb(n.minimum)}, {"max_db", LevelToDb(n.maximum)}, {"step_db", LevelToDb(n.step)}};
        else
            j["range"] = {{"min", n.minimum}, {"max", n.maximum}};
    }
    else
        j["range"] = nullptr;
    nlohmann::json values = nlohmann::json::array();
    for (LONG v : n.values)
    {
        if (n.kind == ControlKind::Level)
            values.push_back(v == (LONG)0x80000000 ? nlohmann::json(nullptr) : nlohmann::json(LevelToDb(v)));
        else if (n.kind == ControlKind::Switch)
            values.push_back(v != 0);
        else
            values.push_back(v);
    }
    j["values"] = values;
    if (n.kind == ControlKind::Output)
        j["choices"] = n.choices;
    if (n.hasEffectValues)
    {
        j["room"] = n.room;
        j["angle"] = n.angle;
    }
    if (!NT_SUCCESS(n.status))
        j["status"] = Hex32((uint32_t)n.status);
    return j;
}

std::string ValuesText(const ControlNode &n)
{
    std::string text;
    for (size_t i = 0; i < n.values.size(); ++i)
        text += (i ? ", " : "") + FormatValue(n, n.values[i]);
    if (n.hasEffectValues)
        text += ", room " + std::to_string(n.room) + ", angle " + std::to_string(n.angle);
    if (!NT_SUCCESS(n.status))
        text += "(read failed " + Hex32((uint32_t)n.status) + ")";
    return text;
}

void PrintTable(const std::vector<ControlNode> &nodes)
{
    printf("%-5s %-13s %-15s %-8s %-3s %-34s %s\n", "Node", "Type", "Name", "Setting", "Ch", "Range", "Value");
    for (const ControlNode &n : nodes)
        printf("%-5u %-13s %-15s %-8s %-3u %-34s %s\n", (unsigned)n.node, n.typeName.c_str(), n.function.c_str(),
               n.setting.empty() ? "-" : n.setting.c_str(), (unsigned)n.channels, RangeText(n).c_str(),
               ValuesText(n).c_str());
}

// What the driver imported from a product's INI file at this start, as its
// trace tells: the file and section, and each value it wrote under the
// device's "Settings" key, as that key holds it after the start.
struct ImportedValue
{
    std::string subkey, name; // subkey "" for "Settings" itself
    bool present = false;
    ULONG type = 0;
    std::vector<uint8_t> data;
};
struct Import
{
    std::string file, section; // file "" when nothing was imported
    std::vector<ImportedValue> values;
};

std::u16string Widen(const std::string &text)
{
    std::u16string wide;
    for (unsigned char c : text)
        wide += (char16_t)c;
    return wide;
}

Import ReadImport(PDEVICE_OBJECT pdo)
{
    Import import;
    const std::string log = standin::DbgLog(), marker = "INI import: ", value = "value ", under = " under Settings";
    const std::u16string settings = standin::DriverKeyPath(pdo) + u"\\Settings";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at))
    {
        at += marker.size();
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t cut = line.find(under);
        if (line.rfind(value, 0) == 0 && cut != std::string::npos)
        {
            // "value NAME under Settings[\SUBKEY]" (a name has no blank)
            ImportedValue v;
            v.name = line.substr(value.size(), cut - value.size());
            std::string rest = line.substr(cut + under.size());
            v.subkey = rest.empty() ? "" : rest.substr(1);
            v.present = standin::registry::GetValue(settings + (v.subkey.empty() ? u"" : u"\\" + Widen(v.subkey)),
                                                    Widen(v.name), &v.type, &v.data);
            // A value the file gives twice is shown once, where it came last.
            auto same = [&](const ImportedValue &o) { return o.subkey == v.subkey && o.name == v.name; };
            import.values.erase(std::remove_if(import.values.begin(), import.values.end(), same),
                                import.values.end());
            import.values.push_back(v);
        }
        else if (size_t open = line.find(", section ["); open != std::string::npos)
        {
            // "FILE, section [SECTION] for HARDWARE-ID"
            import.file = line.substr(0, open);
            size_t close = line.rfind("] for ");
            size_t from = open + std::string(", section [").size();
            import.section = close != std::string::npos && close >= from ? line.substr(from, close - from) : "";
        }
    }
    return import;
}

std::string TypeName(ULONG type)
{
    switch (type)
    {
    case REG_SZ:
        return "REG_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    default:
        return "type " + std::to_string(type);
    }
}

// A REG_SZ value's text, without its terminating zero.
std::string Text(const ImportedValue &v)
{
    std::u16string wide;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2)
        wide += (char16_t)(v.data[i] | v.data[i + 1] << 8);
    while (!wide.empty() && wide.back() == 0)
        wide.pop_back();
    return Narrow(wide);
}

// A REG_SZ value's text in quotes, else its bytes in hex.
std::string DataText(const ImportedValue &v)
{
    if (v.type == REG_SZ)
        return "\"" + Text(v) + "\"";
    std::string text;
    char hex[4];
    for (size_t i = 0; i < v.data.size(); ++i)
    {
        snprintf(hex, sizeof hex, "%02x", v.data[i]);
        text += (i ? " " : "") + std::string(hex);
    }
    return text;
}

// The device's first hardware id, which names it in an INI file.
std::string HardwareId(PDEVICE_OBJECT pdo)
{
    const standin::DeviceNode *node = standin::GetDeviceNode(pdo);
    return node && !node->hardwareIds.empty() ? Narrow(node->hardwareIds[0]) : "";
}

// The "IniVersion" the settings hold (0 for none).
uint32_t IniVersion(PDEVICE_OBJECT pdo)
{
    ULONG type = 0;
    std::vector<uint8_t> data;
    if (!standin::registry::GetValue(standin::DriverKeyPath(pdo) + u"\\Settings", u"IniVersion", &type, &data) ||
        data.size() < 4)
        return 0;
    return (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
}

nlohmann::json ImportJson(const Import &import, PDEVICE_OBJECT pdo)
{
    nlohmann::json j;
    j["file"] = import.file;
    j["section"] = import.section;
    j["hardware_id"] = HardwareId(pdo);
    j["ini_version"] = IniVersion(pdo);
    j["values"] = nlohmann::json::array();
    for (const ImportedValue &v : import.values)
    {
        nlohmann::json value = {{"subkey", v.subkey}, {"name", v.name}};
        value["type"] = v.present ? nlohmann::json(TypeName(v.type)) : nlohmann::json(nullptr);
        value["bytes"] = v.present ? nlohmann::json(v.data) : nlohmann::json(nullptr);
        if (v.present && v.type == REG_SZ)
            value["text"] = Text(v);
        j["values"].push_back(value);
    }
    return j;
}

void PrintImport(const Import &import, PDEVICE_OBJECT pdo, const std::string &systemRoot)
{
    const std::string id = HardwareId(pdo);
    if (import.file.empty())
    {
        if (!systemRoot.empty())
            printf("Imported nothing from the system folder %s for %s (IniVersion %u)\n", systemRoot.c_str(),
                   id.c_str(), (unsigned)IniVersion(pdo));
        return;
    }
    printf("Imported %zu %s from %s, section [%s] for %s (IniVersion %u), into the settings:\n",
           import.values.size(), import.values.size() == 1 ? "value" : "values", import.file.c_str(),
           import.section.c_str(), id.c_str(), (unsigned)IniVersion(pdo));
    for (const ImportedValue &v : import.values)
    {
        std::string name = v.subkey.empty() ? v.name : v.subkey + "\\" + v.name;
        if (v.present)
            printf("  %-24s %-10s %s\n", name.c_str(), TypeName(v.type).c_str(), DataText(v).c_str());
        else
            printf("  %-24s (no longer there)\n", name.c_str());
    }
}

// The topology filter of the session's device, opened through its device
// interface.
PFILE_OBJECT OpenTopology(host::DeviceSession &session, std::string *name)
{
    for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY))
    {
        if (f.pdo != session.Pdo())
            continue;
        NTSTATUS status;
        PFILE_OBJECT file = host::AudioStack::OpenFilter(f.pdo, f.name, &status);
        if (file)
        {
            *name = Narrow(f.name);
            return file;
        }
    }
    return nullptr;
}
} // namespace

int RunControl(const CommonOptions &options, const std::string &nodeText, const std::string &setting,
               const std::string &valueText)
{
    std::string error;
    if (!PrepareMachine(options, &error))
        return UsageError(error);
    if (!setting.empty() && valueText.empty())
        return UsageError("a SETTING needs a VALUE");
    Bringup b = BringUp(options, &error);
    if (!b.session)
        return UsageError(error);

    int status = kExitOk;
    std::string filterName;
    PFILE_OBJECT filter = b.started ? OpenTopology(*b.session, &filterName) : nullptr;
    if (!b.started)
        status = Fail(kExitRefused, StartFailure(b), b.startStatus);
    else if (!filter)
        status = Fail(kExitRefused, "the device has no topology filter");
    else
    {
        const Import import = ReadImport(b.session->Pdo());
        std::vector<ControlNode> nodes = ReadControls(filter);
        std::vector<ControlNode> shown;
        if (nodeText.empty())
            shown = nodes;
        else
        {
            char *end = nullptr;
            unsigned long index = strtoul(nodeText.c_str(), &end, 10);
            if (*end != '\0' || index >= nodes.size())
                status =
                    UsageError("no node " + nodeText + " (the filter has " + std::to_string(nodes.size()) + " nodes)");
            else
                shown.push_back(nodes[index]);
        }
        if (status == kExitOk && !setting.empty())
        {
            ControlNode &n = shown[0];
            // SETTING, or SETTING:CHANNEL for one channel of a per-channel control.
            std::string name = setting;
            LONG channel = -1;
            size_t colon = setting.find(':');
            if (colon != std::string::npos)
            {
                name = setting.substr(0, colon);
                char *end = nullptr;
                const char *text = setting.c_str() + colon + 1;
                long ch = strtol(text, &end, 10);
                if (end == text || *end != '\0' || ch < 0 || !n.perChannel)
                    name.clear();
                channel = (LONG)std::min<long>(ch, 0x7FFFFFFF);
            }
            LONG value = 0;
            std::string why;
            // "cannot take "x" as an output value: give SPK (1) or HP (2)"
            auto refused = [&](const std::string &what) {
                const bool vowel = std::string("aeiou").find(what[0]) != std::string::npos;
                return UsageError("cannot take \"" + valueText + "\" as " + (vowel ? "an " : "a ") + what +
                                  " value of node " + nodeText + ": " + why);
            };
            if (IsEffectValueSetting(n, name) && channel < 0)
            {
                if (!ParseEffectValue(name, valueText, &value, &why))
                    status = refused(name);
                else
                {
                    NTSTATUS s = WriteEffectValue(filter, &n, name, value);
                    if (!NT_SUCCESS(s))
                        status =
                            Fail(kExitRefused, "the driver refused the value (status " + Hex32((uint32_t)s) + ")", s);
                }
            }
            else if (n.setting.empty() || name != n.setting)
                status = UsageError("node " + nodeText + " has no setting \"" + setting + "\"" +
                                    (n.setting.empty() ? "" : " (it has \"" + n.setting + "\")"));
            else if (channel >= 0 && (ULONG)channel >= n.channels)
                status = UsageError("node " + nodeText + " has " + std::to_string(n.channels) +
                                    (n.channels == 1 ? " channel (channel 0)"
                                                     : " channels (0 to " + std::to_string(n.channels - 1) + ")") +
                                    ", no channel " + std::to_string(channel));
            else if (!ParseValue(n, valueText, &value, &why))
                status = refused(n.setting);
            else
            {
                NTSTATUS s = WriteControl(filter, n, channel, value);
                if (!NT_SUCCESS(s))
                    status = Fail(kExitRefused, "the driver refused the value (status " + Hex32((uint32_t)s) + ")", s);
                ReadValues(filter, &n);
            }
        }
        if (status == kExitOk || status == kExitRefused)
        {
            if (options.json)
            {
                nlohmann::json out;
                out["filter"] = filterName;
                out["controls"] = nlohmann::json::array();
                for (auto &n : shown)
                    out["controls"].push_back(NodeJson(n));
                if (!import.file.empty())
                    out["imported"] = ImportJson(import, b.session->Pdo());
                // A refused value: the error beside the controls as they are.
                nlohmann::json error = ErrorJson(status);
                if (!error.is_discarded())
                    out.update(error);
                PrintJson(out);
            }
            else
            {
                if (nodeText.empty())
                    std::cout << "Filter " << filterName << ": " << nodes.size() << " nodes\n";
                PrintTable(shown);
                PrintImport(import, b.session->Pdo(), options.systemRoot);
            }
        }
    }
    if (filter)
        host::AudioStack::Close(filter);
    size_t leaks = b.session->Close();
    b.session.reset();
    if (leaks)
        status = kExitVerifier;
    return FinishMachine(options, status);
}
} // namespace uacsim
