// What every fuzzing scenario shares: the start and the end of one input,
// the driver's entry, and the host's moves that several scenarios make
// (describing a started device's filters, streaming through a wave pin).
#pragma once

#include "fuzz/harness/fuzz_source.h"

#include "platform/standin.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace uacfuzz
{
using host::ByteSource;
using host::FuzzSource;
using host::SeededSource;

// Once per process: names the calling thread for the scheduler and chooses
// the verifier's mode (Abort for libFuzzer: a fault is a crash; the test
// suite records and checks).
void InitProcess(bool abortOnFault);

// A fresh machine for one input: the stand-in reset, the clock at a whole
// second, the scheduler interleaving two virtual processors under a seed the
// source gives.
void BeginInput(FuzzSource &source);
// The end of one input, once the device is removed and the driver unloaded:
// queued work runs, then every handle, process, lookaside list and pool
// block still there is a verifier fault. Answers the number of reports.
size_t EndInput();

// Opens each filter of the device's stack, reads its pins, ranges, nodes
// and connections, and closes it; answers how many it opened.
size_t DescribeFilters(PDEVICE_OBJECT pdo);

// Plays (or records) `periods` periods of 10 ms through the first wave
// filter of the direction, in the first format its streaming pin's first
// range offers; answers the status of the first step that failed.
NTSTATUS StreamWave(PDEVICE_OBJECT pdo, bool capture, unsigned periods);

// The scenarios, each from one input's bytes (see each file).
void RunDescriptorsInput(const uint8_t *data, size_t size);
void RunDeviceAnswersInput(const uint8_t *data, size_t size);
void RunKsPropertiesInput(const uint8_t *data, size_t size);
void RunSettingsInput(const uint8_t *data, size_t size);
void RunAsioInput(const uint8_t *data, size_t size);

// Seeds of each target: the inputs the built-in profiles and the example
// descriptor files make, one file per seed, written into `folder`.
size_t WriteSeeds(const std::string &target, const std::string &folder, const std::string &sourceDir);
} // namespace uacfuzz
