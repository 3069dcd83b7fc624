// uacsim asio: the user-mode ASIO driver's side. Opens the device's private
// interface as a 64- or 32-bit process, sets the rate, sample type, latency
// and mode, maps the shared rings and streams through them for a while;
// with --loopback the device returns what it plays a fixed time later, so
// the round trip is measured in frames.
#include "uacsim.h"

#include "testbed/host/asio_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace uacsim
{
namespace
{
namespace asio = host::asio;

// The device's loopback delay under --loopback: one 1 ms frame.
constexpr uint32_t kLoopbackMs = 1;
constexpr ULONG kLatencyMs[9] = {2, 4, 6, 8, 10, 20, 30, 40, 50};

// The first listed sample type with that many valid bits.
ULONG SampleTypeForBits(const std::vector<ULONG> &listed, ULONG bits)
{
    for (ULONG type : listed)
    {
        ULONG container = 0, valid = 0;
        if (host::AsioClient::SampleTypeLayout(type, &container, &valid) && valid == bits)
            return type;
    }
    return 0;
}

// DSD runs at 64, 128, 256, 512 or 1024 times 44.1 kHz, or times 48 kHz.
// The driver divides a rate down to its formats' and so would take one a
// few hertz off as the rate below it, streaming with another buffer size:
// a rate that is none of these is refused before the device is asked.
constexpr ULONG kDsdBases[] = {44100, 48000};
constexpr ULONG kDsdMultiples[] = {64, 128, 256, 512, 1024};

bool IsDsdRate(ULONG rate)
{
    for (ULONG base : kDsdBases)
        for (ULONG m : kDsdMultiples)
            if (rate == base * m)
                return true;
    return false;
}

// The DSD rates in words.
std::string DsdRates()
{
    std::string text;
    for (ULONG base : kDsdBases)
    {
        text += base == kDsdBases[0] ? "" : ", or on 48 kHz ";
        for (size_t k = 0; k < std::size(kDsdMultiples); ++k)
        {
            text += k == 0 ? "" : k + 1 == std::size(kDsdMultiples) ? " or " : ", ";
            text += std::to_string(base * kDsdMultiples[k]);
            if (base == kDsdBases[0])
                text += " (DSD" + std::to_string(kDsdMultiples[k]) + ")";
        }
    }
    return text;
}

const char *SampleTypeName(ULONG type)
{
    switch (type)
    {
    case 16:
        return "Int16LSB";
    case 17:
        return "Int24LSB";
    case 18:
        return "Int32LSB";
    case 24:
        return "Int32LSB16";
    case 25:
        return "Int32LSB18";
    case 26:
        return "Int32LSB20";
    case 27:
        return "Int32LSB24";
    default:
        return "unknown";
    }
}
} // namespace

int RunAsio(const CommonOptions &options, const AsioOptions &a)
{
    std::string error;
    if (a.dsd && a.rate && !IsDsdRate(a.rate))
        return UsageError("--rate " + std::to_string(a.rate) + " is no DSD rate: give " + DsdRates());
    if (!PrepareMachine(options, &error))
        return UsageError(error);
    CatchInterrupts();
    Bringup b = BringUp(options, &error);
    if (!b.session)
        return UsageError(error);
    auto client = std::make_unique<host::AsioClient>(b.session->Fdo(), a.client == 32);
    auto finish = [&](int status) {
        client.reset();
        size_t leaks = b.session->Close();
        b.session.reset();
        return FinishMachine(options, leaks ? kExitVerifier : status);
    };
    auto fail = [&](const std::string &what, NTSTATUS status) {
        return finish(Fail(kExitRefused, what + " (status " + Hex32((uint32_t)status) + ")", status));
    };
    if (!b.started)
        return finish(Fail(kExitRefused, StartFailure(b), b.startStatus));
    NTSTATUS status = client->Open();
    if (!NT_SUCCESS(status))
        return fail("the device offers no ASIO interface", status);
    std::vector<ULONG> v;
    status = client->GetUlongs(asio::kGetChannelCounts, &v, 4).status;
    if (!NT_SUCCESS(status))
        return fail("the device has no ASIO endpoint", status);
    // The round trip goes out through an output endpoint and back through
    // an input one: a device with ASIO in one direction cannot carry it.
    const ULONG outputs = v[1], inputs = v[2];
    if (a.loopback && (!outputs || !inputs))
        return finish(UsageError("--loopback measures output coming back as input, and this device's ASIO endpoints " +
                                 std::string(outputs ? "only play (" + std::to_string(outputs) + " output channels)"
                                                     : "only record (" + std::to_string(inputs) + " input channels)")));
    if (a.dsd)
    {
        status = client->SetUlong(asio::kSetMode, 1).status;
        if (!NT_SUCCESS(status))
            return fail("an ASIO endpoint offers no DSD", status);
    }
    else if (NT_SUCCESS(client->GetUlongs(asio::kGetMode, &v, 1).status) && v[0] != 0)
        client->SetUlong(asio::kSetMode, 0);
    ULONG rate = a.rate ? a.rate : (a.dsd ? 2822400 : 48000);
    status = client->SetUlong(asio::kSetSampleRate, rate).status;
    if (!NT_SUCCESS(status))
        return fail("an ASIO endpoint does not take " + std::to_string(rate) + " Hz in this mode", status);
    std::vector<ULONG> types;
    status = client->GetUlongs(asio::kGetSampleTypes, &types, 7).status;
    if (!NT_SUCCESS(status))
        return fail("the sample types cannot be read", status);
    // The device's setting, unless --bits asks otherwise or some ASIO
    // endpoint does not offer it: the list holds the types every one offers.
    ULONG type = types[0];
    const std::vector<ULONG> listed(types.begin() + 2, types.begin() + 2 + std::min<ULONG>(types[1], 5));
    if (!a.dsd && a.bits)
    {
        type = SampleTypeForBits(listed, a.bits);
        if (!type)
            return finish(Fail(kExitRefused, "no sample type of " + std::to_string(a.bits) +
                                                 " valid bits is offered by every ASIO endpoint"));
        client->SetUlong(asio::kSetSampleType, type);
    }
    else if (!a.dsd && std::find(listed.begin(), listed.end(), type) == listed.end())
    {
        if (listed.empty())
            return finish(Fail(kExitRefused, "no sample type is offered by every ASIO endpoint of the device"));
        type = listed.front();
        status = client->SetUlong(asio::kSetSampleType, type).status;
        if (!NT_SUCCESS(status))
            return fail(std::string("the device refused sample type ") + SampleTypeName(type), status);
    }
    if (a.latency >= 0)
        client->SetUlong(asio::kSetLatency, (ULONG)a.latency);
    std::vector<ULONG> frames;
    status = client->GetUlongs(asio::kGetBufferFrames, &frames, 2).status;
    if (!NT_SUCCESS(status))
        return fail("the buffer size cannot be read", status);
    std::vector<ULONG> latency;
    client->GetUlongs(asio::kGetLatencyTable, &latency, 11);
    const ULONG index = std::min<ULONG>(latency[0], 8);
    // One-bit counts in DSD mode; the rings hold 64-bit containers.
    const ULONG n = a.dsd ? frames[0] / 64 : frames[0];
    const double ringRate = a.dsd ? rate / 64.0 : (double)rate;
    if (a.loopback)
        b.session->Device().SetTimedLoopback(kLoopbackMs);

    // The buffers of the seconds asked, at least one; the time bounds the
    // stream only when the buffers stop switching.
    const double bufferSeconds = n / ringRate;
    if (a.seconds < bufferSeconds * (1 - 1e-9))
    {
        char text[200];
        snprintf(text, sizeof text,
                 "--seconds %.10g is shorter than one buffer: %u frames at %g Hz last %.10g seconds, the shortest "
                 "run at this latency",
                 a.seconds, (unsigned)n, ringRate, bufferSeconds);
        return finish(UsageError(text));
    }
    const uint64_t buffers = (uint64_t)std::max<long long>(1, std::llround(a.seconds / bufferSeconds));
    host::AsioClient::StreamOptions o;
    o.bufferFrames = n;
    o.buffers = buffers;
    o.milliseconds = (ULONGLONG)std::llround(a.seconds * 1000) + 1000;
    o.seed = 1;
    o.keepInput = a.loopback;
    // A progress line on a terminal every virtual second; an interrupt ends
    // the stream as its end would.
    const bool progress = isatty(STDERR_FILENO);
    ULONGLONG streamedMs = 0, shownMs = 0;
    o.during = [&](host::AsioClient &, ULONGLONG ms) {
        streamedMs = ms;
        if (progress && ms >= shownMs + 1000)
        {
            shownMs = ms - ms % 1000;
            fprintf(stderr, "\r%.1f of %.1f virtual seconds", shownMs / 1000.0, a.seconds);
        }
    };
    o.stopEarly = [] { return Interrupted(); };
    auto realStart = std::chrono::steady_clock::now();
    host::AsioClient::StreamReport r = Interrupted() ? host::AsioClient::StreamReport{} : client->Stream(o);
    double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    const bool interrupted = Interrupted();
    if (progress)
        fprintf(stderr, "\r%.1f of %.1f virtual seconds\n", streamedMs / 1000.0, a.seconds);
    if (!NT_SUCCESS(r.status))
        return fail("streaming failed", r.status);
    client->UnmapBuffers();
    const bool cutShort = !interrupted && r.bufferSwitches < buffers;

    // Through the loopback: where the output stream's first frames come back.
    nlohmann::json roundTrip = nullptr;
    if (a.loopback && !r.render.empty() && !r.capture.empty() && r.render[0].frameBytes == r.capture[0].frameBytes)
    {
        const ULONG fb = r.render[0].frameBytes;
        ULONG container = 0, valid = 0;
        if (!a.dsd)
            host::AsioClient::SampleTypeLayout(type, &container, &valid);
        const size_t head = std::min<size_t>(64, r.render[0].frames) * fb;
        std::vector<uint8_t> first(head);
        for (size_t i = 0; i < head; ++i)
            first[i] = host::AsioClient::StreamByte(o.seed, 0, i, container, valid);
        for (size_t at = 0; head && at + head <= r.input.size(); at += fb)
            if (std::equal(first.begin(), first.end(), r.input.begin() + (long)at))
            {
                roundTrip = (uint64_t)(at / fb) + r.writeAhead;
                break;
            }
    }
    nlohmann::json j;
    j["mode"] = a.dsd ? "DSD" : "PCM";
    j["client_bits"] = a.client;
    j["rate"] = rate;
    j["sample_type"] = a.dsd ? nlohmann::json(33) : nlohmann::json(type);
    j["latency_index"] = latency[0];
    j["latency_ms"] = kLatencyMs[index];
    j["buffer_frames"] = n;
    j["ms_per_urb"] = r.msPerUrb;
    j["urb_count"] = r.urbCount;
    j["urbs_in_flight"] = r.urbsInFlight;
    j["preroll_frames"] = r.prerollFrames;
    j["write_ahead_frames"] = r.writeAhead;
    j["input_latency_frames"] = n;
    j["output_latency_frames"] = r.writeAhead - n;
    j["loopback_delay_ms"] = a.loopback ? nlohmann::json(kLoopbackMs) : nlohmann::json(nullptr);
    j["predicted_round_trip_frames"] =
        a.loopback ? nlohmann::json(r.writeAhead + (uint64_t)(kLoopbackMs * ringRate / 1000)) : nlohmann::json(nullptr);
    j["round_trip_frames"] = roundTrip;
    j["buffer_switches"] = r.bufferSwitches;
    j["missed_buffers"] = r.lateSwitches;
    j["virtual_seconds"] = streamedMs / 1000.0;
    j["real_seconds"] = realSeconds;
    j["interrupted"] = interrupted;
    if (options.json)
        PrintJson(j);
    else
    {
        std::cout << "Mode      " << (a.dsd ? "DSD" : "PCM") << " " << rate << " Hz"
                  << (a.dsd ? std::string(", 64-bit containers") : std::string(", ") + SampleTypeName(type)) << ", "
                  << a.client << "-bit client\n";
        std::cout << "Buffer    " << n << " frames (latency index " << latency[0] << ", " << kLatencyMs[index]
                  << " ms); URBs of " << r.msPerUrb << " ms, " << r.urbCount << " each, " << r.urbsInFlight
                  << " in flight\n";
        std::cout << "Latency   input " << n << " frames, output " << r.writeAhead - n << " frames\n";
        if (a.loopback)
            std::cout << "Round trip " << (roundTrip.is_null() ? std::string("not measured") : roundTrip.dump())
                      << " frames through the device's " << kLoopbackMs << " ms loopback (predicted "
                      << j["predicted_round_trip_frames"].dump() << ")\n";
        std::cout << "Missed    " << r.lateSwitches << " of " << r.bufferSwitches << " buffers"
                  << (interrupted ? ", interrupted after " + std::to_string(streamedMs) + " virtual ms" : "") << "\n";
    }
    if (interrupted)
        return finish(kExitInterrupted);
    if (cutShort)
        return finish(Fail(kExitRefused, "the buffers stopped switching: " + std::to_string(r.bufferSwitches) + " of " +
                                             std::to_string(buffers) + " in " + std::to_string(streamedMs) +
                                             " virtual ms"));
    if (a.loopback && roundTrip.is_null())
        return finish(Fail(kExitRefused, "the output did not come back through the loopback"));
    return finish(kExitOk);
}
} // namespace uacsim
