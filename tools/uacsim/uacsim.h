// Shared pieces of the uacsim commands: options, the device session with the
// driver, exit statuses and output helpers.
#pragma once

#include "core/core.h"
#include "platform/standin.h"
#include "testbed/host/device_session.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace uacsim
{
enum Exit
{
    kExitOk = 0,            // the device started and the command succeeded
    kExitRefused = 1,       // the driver refused the device or the operation failed
    kExitUsage = 2,         // bad usage or unreadable input
    kExitVerifier = 3,      // the verifier found a fault
    kExitInterrupted = 130, // SIGINT or SIGTERM ended the run early (what it did is kept)
};

struct CommonOptions
{
    std::string device;   // profile name or descriptors file
    std::string registry; // registry file kept between runs ("" for none)
    std::string speed;    // bus speed of a descriptors-file device: "full", "high" or "" for the guess
    // The folder "\SystemRoot\" names ("" for none: the driver finds no INI file).
    std::string systemRoot;
    bool json = false;
};

// A usage or input error: one line on stderr, exit status 2.
int UsageError(const std::string &message);
// A failed command: one line on stderr; returns `exit`. The first failure
// (with the driver's status when there is one) is kept for ErrorJson.
int Fail(int exit, const std::string &message, NTSTATUS status);
int Fail(int exit, const std::string &message);
// Commands whose --json output stands for a failure too: after Run*, main
// prints ErrorJson when the command printed no document of its own.
void SetJsonErrors(bool on);
// Prints a command's JSON document on stdout.
void PrintJson(const nlohmann::json &document);
// {"error": ..., "exit_status": ..., "status": ...} of the first failure, or
// nothing (discarded) when none was kept or a document was printed.
nlohmann::json ErrorJson(int exitStatus);

// SIGINT and SIGTERM from here on mark the run interrupted (a signal that
// comes again a second or two later ends the process at once); the command
// then stops as at its end, keeps what it did and exits with kExitInterrupted.
void CatchInterrupts();
bool Interrupted();

// A file a command reads or writes, as messages name it ("the recording").
struct FileRole
{
    std::string what;
    std::string path;
};
// Prepares the machine (verifier, registry file); false with a message when
// an output (the registry file among them) is the same file as an input
// (the descriptors file among them) or another output, links included, or
// the registry file is no regular file, is too long, or cannot be read or
// written, or the system folder cannot be read. Nothing is written before.
// The registry file stays locked until FinishMachine: a second run with the
// same file waits for this one, so that neither loses the other's settings.
// "\SystemRoot\" names the system folder, or nothing without one.
bool PrepareMachine(const CommonOptions &options, std::string *error, const std::vector<FileRole> &inputs = {},
                    const std::vector<FileRole> &outputs = {});
// Saves the registry file (whole, or not at all) and turns verifier faults
// into exit status 3.
int FinishMachine(const CommonOptions &options, int exitStatus);

// The driver's entry point.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// A running device: plugged, driver loaded, added and started.
struct Bringup
{
    std::unique_ptr<host::DeviceSession> session;
    NTSTATUS startStatus = STATUS_UNSUCCESSFUL;
    bool started = false;
    std::string family; // as the driver reported it, "" when none
    std::string step;   // where the start stopped, "" when it did not
    std::string reason; // the driver's trace of the rule that refused the device, "" when none
};
// Creates the device (null session and a message on unreadable input).
Bringup BringUp(const CommonOptions &options, std::string *error);
// The one line of a start the driver refused: status, step and the driver's
// own words of why.
std::string StartFailure(const Bringup &b);

std::string Hex32(uint32_t value);
std::string Narrow(const std::u16string &text);

// The audio-control model of a device object: entities in descriptor order
// and control nodes with their cached values, and when asked the clock
// sources with their rates (empty arrays without one).
void ModelJson(IAudioHal *hal, nlohmann::json *entities, nlohmann::json *nodes, nlohmann::json *clocks = nullptr);
// The same from a device object initialised on the FDO's stack for the
// purpose, when the start stopped before storing its own.
void ProbeModelJson(PDEVICE_OBJECT fdo, nlohmann::json *entities, nlohmann::json *nodes,
                    nlohmann::json *clocks = nullptr);

struct PlayOptions
{
    std::string source;    // FILE or tone:HZ
    std::string engine;    // endpoint name ("" for the first render endpoint)
    double seconds = 0;    // 0: the file once; else that long, repeating it
    std::string deviceOut; // WAV of what reached the device's OUT endpoint ("" for none)
    double drift = 0;      // the device clock's offset from nominal, ppm
    double jitter = 0;     // the device clock's per-packet jitter, ppm (uniform)
};
struct RecordOptions
{
    std::string out;    // the WAV file written
    std::string engine; // endpoint name ("" for the first capture endpoint)
    double seconds = 0; // 0: the source file's length (a tone: one second)
    std::string source; // FILE or tone:HZ ("" for tone:1000)
};

struct AsioOptions
{
    int client = 64;    // the client process's width: 64 or 32
    ULONG rate = 0;     // 0: 48000, or 2822400 with dsd
    ULONG bits = 0;     // valid bits of the sample type (0: the device's setting)
    int latency = -1;   // latency index (-1: the device's setting)
    bool dsd = false;   // DSD mode
    double seconds = 1; // virtual time streamed
    bool loopback = false;
};

int RunDescribe(const CommonOptions &options);
int RunAsio(const CommonOptions &options, const AsioOptions &asio);
int RunPlay(const CommonOptions &options, const PlayOptions &play);
int RunRecord(const CommonOptions &options, const RecordOptions &record);
// The filters the host's audio stack finds for the device: name, categories,
// pins (data flow, communication, category, data ranges), nodes and
// connections.
nlohmann::json FiltersJson(PDEVICE_OBJECT pdo);
int RunProfiles(bool json);
// NODE empty: list every control; SETTING and VALUE empty: show one node.
int RunControl(const CommonOptions &options, const std::string &node, const std::string &setting,
               const std::string &value);
} // namespace uacsim
