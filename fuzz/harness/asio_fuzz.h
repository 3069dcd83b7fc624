// A fuzzing scenario for the driver's private ASIO interface, shared by the
// test suite (a seeded generator) and the libFuzzer target (the input's
// bytes): a device started by the PnP manager, clients of both widths in
// processes of their own, and any sequence of requests, codes, lengths
// around every gate and contents (values and event handles: valid, without
// the access, of another type, of another process, closed, made up), with
// mapping and unmapping, the clients writing over their views, virtual time
// passing while streaming, files closed without a stop, processes that end,
// power changes (with a stop waiting in D3) and surprise removal. The
// scenario ends with removal and the driver's unload.
//
// What each request answered (status, Information, the output buffer) and
// what the clients see in their views goes into a transcript: two runs of one
// scenario under other pool and system-buffer fill patterns must give the
// same transcript, or a byte the driver did not write reached the client.
#pragma once

#include "fuzz/harness/common.h"

#include <cstdint>
#include <string>
#include <vector>

namespace uacfuzz
{
struct AsioFuzzOptions
{
    // Steps at most (the source may run out before).
    size_t maxSteps = 200;
    // Virtual milliseconds one time step may run at most.
    unsigned maxRunMs = 30;
    // The pool's and the system buffers' fill bytes for the run (the
    // stand-in's defaults when negative).
    int poolFill = -1;
    int systemBufferFill = -1;
};

struct AsioFuzzOutcome
{
    NTSTATUS startStatus = STATUS_UNSUCCESSFUL;
    size_t steps = 0;
    size_t requests = 0;
    size_t succeeded = 0;   // requests answered with a success status
    size_t maps = 0;        // successful maps
    size_t starts = 0;      // successful starts
    size_t parkedStops = 0; // stops sent while the device was in D3
    bool surpriseRemoved = false;
    size_t leakedBlocks = 0; // pool blocks the driver's unload reported
    size_t endReports = 0;   // handles, processes, lists and blocks left at the end
    std::vector<uint8_t> transcript;
};

// Runs one input's scenario from the source (BeginInput to EndInput); the
// device and every process are gone at the end. The caller sets the verifier's mode: in Abort mode a fault
// ends the process, in Record mode the caller takes the records.
AsioFuzzOutcome RunAsioFuzz(FuzzSource &source, const AsioFuzzOptions &options = {});
} // namespace uacfuzz
