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
#include <iostream>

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
    if (!PrepareMachine(options, &error))
        return UsageError(error);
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
        std::cerr << "uacsim: " << what << " (status " << Hex32((uint32_t)status) << ")\n";
        return finish(kExitRefused);
    };
    if (!b.started)
    {
        std::cerr << "uacsim: the driver did not start the device (status " << Hex32((uint32_t)b.startStatus) << ")\n";
        return finish(kExitRefused);
    }
    NTSTATUS status = client->Open();
    if (!NT_SUCCESS(status))
        return fail("the device offers no ASIO interface", status);
    std::vector<ULONG> v;
    status = client->GetUlongs(asio::kGetChannelCounts, &v, 4).status;
    if (!NT_SUCCESS(status))
        return fail("the device has no ASIO endpoint", status);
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
    ULONG type = types[0];
    if (!a.dsd && a.bits)
    {
        type = SampleTypeForBits(
            std::vector<ULONG>(types.begin() + 2, types.begin() + 2 + std::min<ULONG>(types[1], 5)), a.bits);
        if (!type)
        {
            std::cerr << "uacsim: no sample type of " << a.bits << " valid bits is offered\n";
            return finish(kExitRefused);
        }
        client->SetUlong(asio::kSetSampleType, type);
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

    host::AsioClient::StreamOptions o;
    o.bufferFrames = n;
    o.milliseconds = (ULONGLONG)std::llround(a.seconds * 1000);
    o.seed = 1;
    o.keepInput = a.loopback;
    auto realStart = std::chrono::steady_clock::now();
    host::AsioClient::StreamReport r = client->Stream(o);
    double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    if (!NT_SUCCESS(r.status))
        return fail("streaming failed", r.status);
    client->UnmapBuffers();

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
    j["virtual_seconds"] = a.seconds;
    j["real_seconds"] = realSeconds;
    if (options.json)
        std::cout << j.dump(2) << "\n";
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
        std::cout << "Missed    " << r.lateSwitches << " of " << r.bufferSwitches << " buffers\n";
    }
    if (a.loopback && roundTrip.is_null())
    {
        std::cerr << "uacsim: the output did not come back through the loopback\n";
        return finish(kExitRefused);
    }
    return finish(kExitOk);
}
} // namespace uacsim
