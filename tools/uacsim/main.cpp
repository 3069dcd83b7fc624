// uacsim: runs the driver against a virtual USB audio device.
#include "uacsim.h"

#include "testbed/device/profiles.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

namespace
{
// A number as the tool shows it in a message: whole numbers in full, others
// in the shortest form that reads back the same.
std::string NumberText(double v)
{
    char text[64];
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        snprintf(text, sizeof text, "%.0f", v);
    else
        snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// A numeric option's rule: a finite number from `min` (excluded when
// `aboveMin`) to `max`, whole when `whole`; the refusal says which and the
// range in words ("seconds above 0 and at most 40000000").
CLI::Validator NumberIn(double min, double max, bool aboveMin, const std::string &unit, bool whole = false)
{
    std::string range = unit + (aboveMin ? " above " : " from ") + NumberText(min) +
                        (aboveMin ? " and at most " : " to ") + NumberText(max);
    auto check = [=](std::string &text) -> std::string {
        const char *begin = text.c_str();
        char *end = nullptr;
        errno = 0;
        double v = whole ? (double)strtoll(begin, &end, 10) : strtod(begin, &end);
        if (text.empty() || end == begin || *end != '\0' || isspace((unsigned char)text[0]))
            return "\"" + text + "\" is not a" + (whole ? " whole" : "") + " number; give " + range;
        if (std::isnan(v) || std::isinf(v))
            return text + " is not a finite number; give " + range;
        if (errno == ERANGE || v < min || v > max || (aboveMin && v == min))
            return text + " is out of range; give " + range;
        return std::string();
    };
    return CLI::Validator(check, (whole ? "INT " : "NUMBER ") + range);
}

// A whole number among `values`; the refusal lists them ("is none of 16,
// 18, 20, 24 or 32").
CLI::Validator WholeOneOf(const std::vector<long> &values)
{
    std::string list;
    for (size_t k = 0; k < values.size(); ++k)
        list += (k ? (k + 1 == values.size() ? " or " : ", ") : "") + std::to_string(values[k]);
    auto check = [=](std::string &text) -> std::string {
        char *end = nullptr;
        errno = 0;
        long v = strtol(text.c_str(), &end, 10);
        bool number = !text.empty() && !isspace((unsigned char)text[0]) && *end == '\0' && errno != ERANGE;
        if (!number || std::find(values.begin(), values.end(), v) == values.end())
            return "\"" + text + "\" is none of " + list;
        return std::string();
    };
    return CLI::Validator(check, "INT " + list);
}

// Whether a command's options ask for JSON (--json before any "--"), read
// from the words themselves: a command line the parser refuses is answered
// in JSON too.
bool AsksJson(int argc, char **argv)
{
    for (int k = 2; k < argc; ++k)
    {
        if (!strcmp(argv[k], "--"))
            break;
        if (!strcmp(argv[k], "--json"))
            return true;
    }
    return false;
}

// A command's status, with the JSON object of its failure on stdout when
// it asked for JSON and printed no document of its own.
int Finish(int status)
{
    nlohmann::json error = uacsim::ErrorJson(status);
    if (!error.is_discarded())
        std::cout << error.dump(2) << "\n";
    return status;
}

// The longest run play and record count: 10 ms periods in 32 bits are
// 42,949,672 seconds of virtual time.
constexpr double kMaxRunSeconds = 40000000;
} // namespace

int main(int argc, char **argv)
{
    // A file past the process's size limit fails its write (and the run
    // says so) instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    CLI::App app{"uacsim: bring a virtual USB audio device up under the driver"};
    app.require_subcommand(1);
    uacsim::CommonOptions options;
    options.device = testbed::kDefaultProfile;

    auto addCommon = [&](CLI::App *cmd) {
        cmd->add_option("--device", options.device, "built-in profile name or descriptors file");
        cmd->add_option("--registry", options.registry, "registry file kept between runs");
        cmd->add_option("--system-root", options.systemRoot,
                        "the system folder, where the driver finds a product's INI file of default settings")
            ->check(CLI::Validator(
                [](std::string &folder) { return folder.empty() ? std::string("give a folder") : std::string(); },
                "DIR"));
        cmd->add_option("--speed", options.speed,
                        "bus speed of a descriptors-file device (default: high for UAC2, full for UAC1)")
            ->check(CLI::IsMember({"full", "high"}));
        cmd->add_flag("--json", options.json, "print JSON");
    };
    CLI::App *describe = app.add_subcommand("describe", "start the device and show what the driver made of it");
    addCommon(describe);
    std::string controlNode, controlSetting, controlValue;
    CLI::App *control = app.add_subcommand("control", "list the device's controls, or set one");
    addCommon(control);
    control->add_option("NODE", controlNode, "topology node index");
    control->add_option("SETTING", controlSetting, "the node's setting (level, mute, source, output, ...), "
                                                   "SETTING:CHANNEL for one channel");
    control->add_option("VALUE", controlValue, "the new value (dB, on/off, a number or an endpoint name)");
    const CLI::Validator runSeconds = NumberIn(0, kMaxRunSeconds, true, "seconds");
    uacsim::PlayOptions play;
    CLI::App *playCmd = app.add_subcommand("play", "play an audio file or a tone through the render pin");
    addCommon(playCmd);
    playCmd->add_option("FILE", play.source, "an audio file libsndfile reads, or tone:HZ")->required();
    playCmd->add_option("--engine", play.engine, "the render endpoint by name");
    playCmd->add_option("--seconds", play.seconds, "play this long, repeating the file")->check(runSeconds);
    playCmd->add_option("--device-out", play.deviceOut,
                        "write what reached the device's OUT endpoint (.wav, .flac, .aiff, .w64, .caf, .rf64, .ogg)");
    playCmd->add_option("--drift", play.drift, "the device clock's offset from nominal, in ppm")
        ->check(NumberIn(-100000, 100000, false, "ppm"));
    playCmd->add_option("--jitter", play.jitter, "the device clock's per-packet jitter, in ppm")
        ->check(NumberIn(0, 100000, false, "ppm"));
    uacsim::RecordOptions record;
    CLI::App *recordCmd = app.add_subcommand("record", "record from the device's capture pin into an audio file");
    addCommon(recordCmd);
    recordCmd->add_option("OUT", record.out, "the file to write (.wav, .flac, .aiff, .w64, .caf, .rf64, .ogg)")
        ->required();
    recordCmd->add_option("--engine", record.engine, "the capture endpoint by name");
    recordCmd->add_option("--seconds", record.seconds, "record this long")->check(runSeconds);
    recordCmd->add_option("--source", record.source, "what the device sends: an audio file, or tone:HZ");
    uacsim::AsioOptions asio;
    CLI::App *asioCmd = app.add_subcommand("asio", "be the user-mode ASIO driver: map the shared buffers and stream");
    addCommon(asioCmd);
    asioCmd->add_option("--client", asio.client, "the client process's width")->check(WholeOneOf({64, 32}));
    asioCmd->add_option("--rate", asio.rate, "sample rate in Hz (DSD: the bit rate)")
        ->check(NumberIn(1, 4294967295.0, false, "Hz", true));
    asioCmd->add_option("--bits", asio.bits, "valid bits of the sample type (16, 18, 20, 24 or 32)")
        ->check(WholeOneOf({16, 18, 20, 24, 32}));
    asioCmd->add_option("--latency", asio.latency, "latency index 0-8 (2 to 50 ms)")
        ->check(NumberIn(0, 8, false, "a latency index", true));
    asioCmd->add_flag("--dsd", asio.dsd, "DSD mode");
    asioCmd->add_option("--seconds", asio.seconds, "stream this long (virtual time)")
        ->check(NumberIn(0.01, 3600, false, "seconds"));
    asioCmd->add_flag("--loopback", asio.loopback, "the device returns what it plays: measure the round trip");
    bool profilesJson = false;
    CLI::App *profiles = app.add_subcommand("profiles", "list the built-in device profiles");
    profiles->add_flag("--json", profilesJson, "print JSON");

    // A first word that is no command is named as such: an option before
    // any command too (the commands' options follow the command).
    {
        std::string word = argc > 1 ? argv[1] : "", names;
        bool known = false, option = false;
        for (const CLI::App *sub : app.get_subcommands({}))
        {
            known |= sub->get_name() == word;
            names += (names.empty() ? "" : ", ") + sub->get_name();
            for (const CLI::Option *o : sub->get_options())
                option |= o->check_lname(word.substr(std::min<size_t>(2, word.size())));
        }
        if (word.empty())
            return uacsim::UsageError("a command is required (the commands are " + names + ")");
        if (word[0] == '-' && word != "-h" && word != "--help")
            return uacsim::UsageError(
                (option ? word + " is an option of a command, and comes after it" : "unknown option \"" + word + "\"") +
                " (the commands are " + names + ")");
        if (!known && word[0] != '-')
            return uacsim::UsageError("unknown command \"" + word + "\" (the commands are " + names + ")");
    }
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::CallForHelp &e)
    {
        return app.exit(e);
    }
    catch (const CLI::ParseError &e)
    {
        uacsim::SetJsonErrors(AsksJson(argc, argv));
        return Finish(uacsim::UsageError(e.what()));
    }
    int status = uacsim::kExitUsage;
    if (profiles->parsed())
        return uacsim::RunProfiles(profilesJson);
    uacsim::SetJsonErrors(options.json);
    if (describe->parsed())
        status = uacsim::RunDescribe(options);
    else if (control->parsed())
        status = uacsim::RunControl(options, controlNode, controlSetting, controlValue);
    else if (playCmd->parsed())
        status = uacsim::RunPlay(options, play);
    else if (recordCmd->parsed())
        status = uacsim::RunRecord(options, record);
    else if (asioCmd->parsed())
        status = uacsim::RunAsio(options, asio);
    else
        return uacsim::UsageError("no command");
    return Finish(status);
}
