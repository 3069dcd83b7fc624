// Machine preparation, device bring-up and helpers shared by the commands.
#include "uacsim.h"

#include "core/UsbAudioDevice.h"
#include "testbed/device/profiles.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

namespace uacsim
{
namespace
{
struct Errors
{
    bool json = false;    // the command's failures are JSON documents too
    bool printed = false; // the command printed its own document
    bool kept = false;
    std::string message;
    std::optional<NTSTATUS> status;
} g_Errors;

volatile sig_atomic_t g_Signal = 0;
volatile sig_atomic_t g_SignalSecond = 0; // monotonic second of the first signal

// The first signal marks the run interrupted. One that comes a second or
// more later ends the process at once (the run did not stop); the same
// signal sent again at once (to the process and to its group, as `timeout`
// and service managers do) is the same interrupt.
void OnSignal(int signal)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!g_Signal)
    {
        g_SignalSecond = (sig_atomic_t)now.tv_sec;
        g_Signal = signal;
        return;
    }
    if (now.tv_sec - g_SignalSecond >= 2)
    {
        ::signal(signal, SIG_DFL);
        raise(signal);
    }
}
} // namespace

namespace
{
int FailWith(int exit, const std::string &message, std::optional<NTSTATUS> status)
{
    std::string line = message;
    for (char &c : line)
        if (c == '\n')
            c = ' ';
    std::cerr << "uacsim: " << line << "\n";
    if (!g_Errors.kept)
    {
        g_Errors.kept = true;
        g_Errors.message = line;
        g_Errors.status = status;
    }
    return exit;
}
} // namespace

int Fail(int exit, const std::string &message, NTSTATUS status)
{
    return FailWith(exit, message, status);
}

int Fail(int exit, const std::string &message)
{
    return FailWith(exit, message, std::nullopt);
}

int UsageError(const std::string &message)
{
    return Fail(kExitUsage, message);
}

void SetJsonErrors(bool on)
{
    g_Errors.json = on;
}

void PrintJson(const nlohmann::json &document)
{
    g_Errors.printed = true;
    std::cout << document.dump(2) << "\n";
}

nlohmann::json ErrorJson(int exitStatus)
{
    if (!g_Errors.json || g_Errors.printed || !g_Errors.kept || exitStatus == kExitOk)
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return {{"error", g_Errors.message},
            {"exit_status", exitStatus},
            {"status", g_Errors.status ? nlohmann::json(Hex32((uint32_t)*g_Errors.status)) : nlohmann::json(nullptr)}};
}

void CatchInterrupts()
{
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted()
{
    return g_Signal != 0;
}

bool PrepareMachine(const CommonOptions &options, std::string *error)
{
    standin::verifier::SetMode(standin::verifier::Mode::Record);
    standin::verifier::SetQuiet(true);
    standin::SetThreadName("uacsim");
    std::error_code ec;
    if (!options.registry.empty() && std::filesystem::is_directory(options.registry, ec))
    {
        *error = "the registry file " + options.registry + " is a directory";
        return false;
    }
    if (!options.registry.empty() && std::filesystem::exists(options.registry) &&
        !standin::registry::Load(options.registry))
    {
        *error = "cannot read the registry file " + options.registry;
        return false;
    }
    return true;
}

int FinishMachine(const CommonOptions &options, int exitStatus)
{
    if (!options.registry.empty() && !standin::registry::Save(options.registry))
    {
        std::cerr << "uacsim: cannot write the registry file " << options.registry << "\n";
        if (exitStatus == kExitOk)
            exitStatus = kExitRefused;
    }
    auto failures = standin::verifier::TakeFailures();
    for (auto &f : failures)
        std::cerr << "uacsim: verifier: " << f.message << "\n";
    return failures.empty() ? exitStatus : kExitVerifier;
}

std::string Hex32(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

std::string Narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text)
        out += (c < 0x80) ? (char)c : '?';
    return out;
}

namespace
{
// How the driver's debug trace begins the line of a rule that refused a device.
constexpr const char *kRefusedMarker = "Device refused: ";

// The word that follows the first occurrence of `marker` in the debug log,
// without a trailing colon; "" when the marker is absent.
std::string WordAfter(const std::string &log, const std::string &marker)
{
    size_t at = log.find(marker);
    if (at == std::string::npos)
        return "";
    at += marker.size();
    size_t end = log.find_first_of(" :\n", at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
} // namespace

std::string StartFailure(const Bringup &b)
{
    std::string line = "the driver did not start the device (status " + Hex32((uint32_t)b.startStatus) +
                       (b.step.empty() ? "" : " at step " + b.step) + ")";
    if (!b.reason.empty())
        line += ": " + b.reason;
    return line;
}

Bringup BringUp(const CommonOptions &options, std::string *error)
{
    Bringup b;
    std::optional<testbed::Speed> speed;
    if (!options.speed.empty())
    {
        // A profile is built for its own speed: its endpoints' intervals
        // and packet sizes mean something else at the other one.
        if (testbed::Profile(options.device))
        {
            *error = "--speed applies to a descriptors file; profile " + options.device + " runs at its own speed";
            return b;
        }
        speed = options.speed == "high" ? testbed::Speed::High : testbed::Speed::Full;
    }
    auto device = testbed::MakeDevice(options.device, error, speed);
    if (!device)
        return b;
    standin::ClearDbgLog();
    // The tool's streams are long and the driver touches their buffers only
    // before submission and at completion: at high speed the bus moves a
    // frame's packets together, one run of its schedule a millisecond.
    standin::usb::PortOptions port;
    port.packetTiming = standin::usb::PacketTiming::Frame;
    b.session = std::make_unique<host::DeviceSession>(device, DriverEntry, port);
    b.startStatus = b.session->AddAndStart();
    if (b.session->Fdo())
    {
        AdapterExtension *ext = GetAdapterExtension(b.session->Fdo());
        b.started = NT_SUCCESS(b.startStatus) && ext->pDevice;
    }
    // What the driver traced of its start.
    std::string log = standin::DbgLog();
    b.family = WordAfter(log, "uses family ");
    b.step = WordAfter(log, "StartDevice failed at step ");
    size_t at = log.find(kRefusedMarker);
    if (at != std::string::npos)
    {
        at += strlen(kRefusedMarker);
        b.reason =
            log.substr(at, log.find('\n', at) == std::string::npos ? std::string::npos : log.find('\n', at) - at);
    }
    if (b.started)
    {
        auto *dev = static_cast<CUsbAudioDevice *>(GetAdapterExtension(b.session->Fdo())->pDevice);
        if (dev->GetFamilyName())
            b.family = dev->GetFamilyName();
    }
    return b;
}
} // namespace uacsim
