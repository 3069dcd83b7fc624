// A wave client's virtual minute on a render stream, as the stream
// benchmarks run it: the client registered with the wave client's URB shape
// (5 ms, 3 in flight), started two frames ahead, stopped after a virtual
// minute; it stays registered and acquired for the caller to read and end.
#pragma once

#include "stream/test_iso_stream.h"

#include <chrono>

namespace benchminute
{
constexpr ULONGLONG kVirtualSeconds = 60;

struct MinuteTimes
{
    double real;      // seconds of real time from the start to the stop
    double simulated; // seconds of virtual time over the same span
};

template <class Stream>
MinuteTimes RunClientMinute(Stream *stream, WAVEFORMATEXTENSIBLE *format, streamtest::TestClient *client)
{
    using streamtest::TestClient;
    stream->RegisterClient(STREAM_CLIENT_KEY_WAVE, format, 5, 3, TestClient::Callback, client, &client->record);
    ULONG ms = 0, frame = 0;
    stream->AcquireClient(client->Registration(), &ms, &frame);

    auto t0 = std::chrono::steady_clock::now();
    ULONGLONG v0 = standin::Now();
    stream->StartClient(client->Registration(), frame + 2, &ms, NULL);
    standin::Sleep(kVirtualSeconds * standin::kSecond);
    stream->StopClient(client->Registration(), NULL);
    MinuteTimes t;
    t.real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.simulated = (double)(standin::Now() - v0) / standin::kSecond;
    return t;
}
} // namespace benchminute
