// Machine preparation, device bring-up and helpers shared by the commands.
#include "uacsim.h"

#include "core/UsbAudioDevice.h"
#include "testbed/device/profiles.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

namespace uacsim
{
int UsageError(const std::string &message)
{
    std::string line = message;
    for (char &c : line)
        if (c == '\n')
            c = ' ';
    std::cerr << "uacsim: " << line << "\n";
    return kExitUsage;
}

bool PrepareMachine(const CommonOptions &options, std::string *error)
{
    standin::verifier::SetMode(standin::verifier::Mode::Record);
    standin::verifier::SetQuiet(true);
    standin::SetThreadName("uacsim");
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
    if (b.started)
    {
        auto *dev = static_cast<CUsbAudioDevice *>(GetAdapterExtension(b.session->Fdo())->pDevice);
        if (dev->GetFamilyName())
            b.family = dev->GetFamilyName();
    }
    return b;
}
} // namespace uacsim
