// uacsim: runs the driver against a virtual USB audio device.
#include "uacsim.h"

#include "testbed/device/profiles.h"

#include <CLI/CLI.hpp>

int main(int argc, char **argv)
{
    CLI::App app{"uacsim: bring a virtual USB audio device up under the driver"};
    app.require_subcommand(1);
    uacsim::CommonOptions options;
    options.device = testbed::kDefaultProfile;

    auto addCommon = [&](CLI::App *cmd) {
        cmd->add_option("--device", options.device, "built-in profile name or descriptors file");
        cmd->add_option("--registry", options.registry, "registry file kept between runs");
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
    uacsim::PlayOptions play;
    CLI::App *playCmd = app.add_subcommand("play", "play an audio file or a tone through the render pin");
    addCommon(playCmd);
    playCmd->add_option("FILE", play.source, "an audio file libsndfile reads, or tone:HZ")->required();
    playCmd->add_option("--engine", play.engine, "the render endpoint by name");
    playCmd->add_option("--seconds", play.seconds, "play this long, repeating the file")->check(CLI::PositiveNumber);
    playCmd->add_option("--device-out", play.deviceOut, "write what reached the device's OUT endpoint as WAV");
    playCmd->add_option("--drift", play.drift, "the device clock's offset from nominal, in ppm")
        ->check(CLI::Range(-100000.0, 100000.0));
    playCmd->add_option("--jitter", play.jitter, "the device clock's per-packet jitter, in ppm")
        ->check(CLI::Range(0.0, 100000.0));
    uacsim::RecordOptions record;
    CLI::App *recordCmd = app.add_subcommand("record", "record from the device's capture pin into a WAV file");
    addCommon(recordCmd);
    recordCmd->add_option("OUT", record.out, "the WAV file to write")->required();
    recordCmd->add_option("--engine", record.engine, "the capture endpoint by name");
    recordCmd->add_option("--seconds", record.seconds, "record this long")->check(CLI::PositiveNumber);
    recordCmd->add_option("--source", record.source, "what the device sends: an audio file, or tone:HZ");
    uacsim::AsioOptions asio;
    CLI::App *asioCmd = app.add_subcommand("asio", "be the user-mode ASIO driver: map the shared buffers and stream");
    addCommon(asioCmd);
    asioCmd->add_option("--client", asio.client, "the client process's width")->check(CLI::IsMember({64, 32}));
    asioCmd->add_option("--rate", asio.rate, "sample rate in Hz (DSD: the bit rate)")->check(CLI::PositiveNumber);
    asioCmd->add_option("--bits", asio.bits, "valid bits of the sample type (16, 18, 20, 24 or 32)")
        ->check(CLI::IsMember({16, 18, 20, 24, 32}));
    asioCmd->add_option("--latency", asio.latency, "latency index 0-8 (2 to 50 ms)")->check(CLI::Range(0, 8));
    asioCmd->add_flag("--dsd", asio.dsd, "DSD mode");
    asioCmd->add_option("--seconds", asio.seconds, "stream this long (virtual time)")->check(CLI::Range(0.01, 3600.0));
    asioCmd->add_flag("--loopback", asio.loopback, "the device returns what it plays: measure the round trip");
    bool profilesJson = false;
    CLI::App *profiles = app.add_subcommand("profiles", "list the built-in device profiles");
    profiles->add_flag("--json", profilesJson, "print JSON");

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
        return uacsim::UsageError(e.what());
    }
    if (describe->parsed())
        return uacsim::RunDescribe(options);
    if (control->parsed())
        return uacsim::RunControl(options, controlNode, controlSetting, controlValue);
    if (playCmd->parsed())
        return uacsim::RunPlay(options, play);
    if (recordCmd->parsed())
        return uacsim::RunRecord(options, record);
    if (asioCmd->parsed())
        return uacsim::RunAsio(options, asio);
    if (profiles->parsed())
        return uacsim::RunProfiles(profilesJson);
    return uacsim::UsageError("no command");
}
