// Machine preparation, device bring-up and helpers shared by the commands.
#include "uacsim.h"

#include "core/UsbAudioDevice.h"
#include "testbed/device/profiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

namespace
{
// A registry file holds a few kilobytes of settings per device; anything
// much longer is no file the tool wrote.
constexpr off_t kMaxRegistryBytes = 16 << 20;

// The registry file of the run: open and locked (flock) from PrepareMachine
// to FinishMachine, so that a second run with the same file waits for this
// one to save before it reads, and neither loses the other's settings. The
// file is replaced whole (a temporary file beside it renamed over it), so
// that a reader or a crash never sees half a file.
struct RegistryFile
{
    std::string path;     // as given
    std::string target;   // the file written (a symbolic link's target)
    int fd = -1;          // open on the target, locked
    bool created = false; // the run created the (empty) file
    bool saved = false;

    ~RegistryFile()
    {
        Release();
    }
    // Unlocks; an empty file the run created and never saved goes.
    void Release()
    {
        if (fd < 0)
            return;
        if (created && !saved)
            unlink(target.c_str());
        close(fd);
        fd = -1;
    }
} g_Registry;

// While a temporary file stands beside the registry file, SIGINT, SIGTERM
// and SIGHUP wait: a signal that comes meanwhile is kept and raised again
// once the file is renamed over the registry file or removed, so that a run
// cut off while saving leaves nothing beside it.
volatile sig_atomic_t g_HeldSignal = 0;

void HoldSignal(int signal)
{
    if (!g_HeldSignal)
        g_HeldSignal = signal;
}

class SignalsHeld
{
  public:
    SignalsHeld()
    {
        struct sigaction hold = {};
        hold.sa_handler = HoldSignal;
        sigemptyset(&hold.sa_mask);
        hold.sa_flags = SA_RESTART;
        for (size_t k = 0; k < kCount; ++k)
            sigaction(kSignals[k], &hold, &m_Old[k]);
    }
    ~SignalsHeld()
    {
        for (size_t k = 0; k < kCount; ++k)
            sigaction(kSignals[k], &m_Old[k], nullptr);
        if (int signal = g_HeldSignal)
        {
            g_HeldSignal = 0;
            raise(signal);
        }
    }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

  private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    static constexpr size_t kCount = sizeof(kSignals) / sizeof(kSignals[0]);
    struct sigaction m_Old[kCount];
};

// Sets the message of a refusal; false.
bool Refuse(std::string *message, const std::string &text)
{
    *message = text;
    return false;
}

std::string SystemError(int error)
{
    return strerror(error ? error : EIO);
}

// Two names of one file: the same device and inode, or, where one is not
// there yet, the same path once links and dots are resolved.
bool SameFile(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    auto pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ea);
    auto pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), eb);
    return !ea && !eb && pa == pb;
}

// The first output that is the same file as an input or as another output
// (links included), in words; "" when none is.
std::string FileClash(const std::vector<FileRole> &inputs, const std::vector<FileRole> &outputs)
{
    for (size_t o = 0; o < outputs.size(); ++o)
    {
        for (const FileRole &in : inputs)
            if (SameFile(outputs[o].path, in.path))
                return outputs[o].what + " " + outputs[o].path + " is the same file as " + in.what + " " + in.path +
                       ", which writing it would destroy; name another file";
        for (size_t k = o + 1; k < outputs.size(); ++k)
            if (SameFile(outputs[o].path, outputs[k].path))
                return outputs[o].what + " " + outputs[o].path + " is the same file as " + outputs[k].what + " " +
                       outputs[k].path + "; name another file";
    }
    return "";
}

// Opens and locks the registry file (created empty when there is none) and
// checks that it can be read and replaced; false with a message otherwise.
bool OpenRegistry(const std::string &path, std::string *error)
{
    const std::string name = "the registry file " + path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
    {
        if (S_ISDIR(st.st_mode))
            return Refuse(error, name + " is a directory");
        if (!S_ISREG(st.st_mode))
            return Refuse(error, name + " is not a regular file");
    }
    else if (int e = errno; e != ENOENT)
        return Refuse(error, "cannot read " + name + ": " + SystemError(e));
    // A symbolic link stays a link: the file it names is replaced.
    std::string target = path;
    char resolved[PATH_MAX];
    struct stat link;
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && realpath(path.c_str(), resolved))
        target = resolved;
    bool told = false;
    for (;;)
    {
        bool created = true;
        int fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd < 0 && errno == EEXIST)
        {
            created = false;
            fd = open(target.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        }
        if (int e = errno; fd < 0)
            return Refuse(error, "cannot write " + name + ": " + SystemError(e));
        auto fail = [&](const std::string &why) {
            if (created)
                unlink(target.c_str());
            close(fd);
            *error = why;
            return false;
        };
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return fail(name + " is not a regular file");
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            if (int e = errno; e != EWOULDBLOCK)
                return fail("cannot lock " + name + ": " + SystemError(e));
            if (!told)
                std::cerr << "uacsim: waiting for " << name << ", which another run is using\n";
            told = true;
            int locked;
            while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR)
                ;
            if (int e = errno; locked != 0)
                return fail("cannot lock " + name + ": " + SystemError(e));
        }
        // The run that held the lock may have replaced the file meanwhile:
        // the lock counts on the file the name now names.
        struct stat now;
        if (fstat(fd, &st) == 0 && stat(target.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
        {
            g_Registry.path = path;
            g_Registry.target = target;
            g_Registry.fd = fd;
            g_Registry.created = created;
            g_Registry.saved = false;
            break;
        }
        close(fd);
    }
    if (st.st_size > kMaxRegistryBytes)
    {
        g_Registry.Release();
        return Refuse(error, name + " is longer than a registry file the tool keeps can be (16 MiB)");
    }
    // The file is replaced through a temporary file beside it: the folder
    // must take one.
    {
        SignalsHeld held;
        std::string probe = target + ".XXXXXX";
        int fd = mkstemp(probe.data());
        if (fd < 0)
        {
            int e = errno;
            g_Registry.Release();
            return Refuse(error, "cannot write " + name + ": " + SystemError(e));
        }
        close(fd);
        unlink(probe.c_str());
    }
    if (st.st_size > 0 && !standin::registry::Load(target))
    {
        g_Registry.Release();
        return Refuse(error, "cannot read " + name);
    }
    return true;
}

// Writes the hive to a temporary file beside the registry file and renames
// it over the file; false with the system's reason otherwise.
bool SaveRegistry(std::string *why)
{
    SignalsHeld held;
    std::string temp = g_Registry.target + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return Refuse(why, SystemError(errno));
    auto fail = [&](int error) {
        *why = SystemError(error);
        close(fd);
        unlink(temp.c_str());
        return false;
    };
    errno = 0;
    if (!standin::registry::Save(temp))
        return fail(errno);
    // The file keeps its permissions.
    struct stat st;
    if (fstat(g_Registry.fd, &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    if (fsync(fd) != 0)
        return fail(errno);
    if (close(fd) != 0)
    {
        int e = errno;
        unlink(temp.c_str());
        return Refuse(why, SystemError(e));
    }
    if (rename(temp.c_str(), g_Registry.target.c_str()) != 0)
    {
        int e = errno;
        unlink(temp.c_str());
        return Refuse(why, SystemError(e));
    }
    g_Registry.saved = true;
    return true;
}
} // namespace

namespace
{
// The system folder: a folder the run can list and read.
bool CheckSystemRoot(const std::string &folder, std::string *error)
{
    const std::string name = "the system folder " + folder;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
    {
        int e = errno;
        return Refuse(error, "cannot read " + name + ": " + SystemError(e));
    }
    if (!S_ISDIR(st.st_mode))
        return Refuse(error, name + " is not a folder");
    if (access(folder.c_str(), R_OK | X_OK) != 0)
    {
        int e = errno;
        return Refuse(error, "cannot read " + name + ": " + SystemError(e));
    }
    return true;
}
} // namespace

bool PrepareMachine(const CommonOptions &options, std::string *error, const std::vector<FileRole> &inputs,
                    const std::vector<FileRole> &outputs)
{
    standin::verifier::SetMode(standin::verifier::Mode::Record);
    standin::verifier::SetQuiet(true);
    standin::SetThreadName("uacsim");
    std::vector<FileRole> in = inputs, out = outputs;
    if (!testbed::Profile(options.device))
        in.push_back({"the descriptors file", options.device});
    if (!options.registry.empty())
        out.push_back({"the registry file", options.registry});
    std::string clash = FileClash(in, out);
    if (!clash.empty())
        return Refuse(error, clash);
    // Without one there is no system folder, so that a run does not read
    // files of the folder it was started in.
    if (!options.systemRoot.empty() && !CheckSystemRoot(options.systemRoot, error))
        return false;
    standin::SetSystemRoot(options.systemRoot);
    return options.registry.empty() || OpenRegistry(options.registry, error);
}

int FinishMachine(const CommonOptions &options, int exitStatus)
{
    std::string why;
    if (!options.registry.empty() && g_Registry.fd >= 0 && !SaveRegistry(&why))
    {
        std::cerr << "uacsim: cannot write the registry file " << options.registry << ": " << why << "\n";
        if (exitStatus == kExitOk)
            exitStatus = kExitRefused;
    }
    g_Registry.Release();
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
