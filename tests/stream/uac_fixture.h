// Streams of the UAC classes on a device the PnP manager started: the test
// plays the AudioStreaming parser's part (the stream made with its interface
// and terminal, started, given its formats, the path's nodes and the effect
// chain's buffers) and a client of the wave or the ASIO shape renders
// numbered bytes and collects capture.
#pragma once

#include "core/UsbAudioDevice.h"
#include "stream/UacStreams.h"
#include "stream/fixture.h"
#include "testbed/device/stream_profiles.h"

namespace streamtest
{
// The client shapes: the wave stream's (5 ms per URB, 3 in flight) and an
// ASIO driver's (1 ms, 4).
struct ClientShape
{
    ULONG key, msPerUrb, urbs;
};
constexpr ClientShape kWave{STREAM_CLIENT_KEY_WAVE, 5, 3};
constexpr ClientShape kAsio{STREAM_CLIENT_KEY_ASIO, 1, 4};

class UacFixture : public StreamSessionFixture<CUacIsoStream>
{
  protected:
    void Bring(testbed::DeviceDefinition def, const standin::usb::PortOptions &options = {})
    {
        StartSession(std::make_shared<testbed::VirtualDevice>(std::move(def)), options);
    }
    CUsbAudioDevice *UsbDevice()
    {
        return static_cast<CUsbAudioDevice *>(static_cast<CAudioHal *>(hal));
    }
    LONG ActiveStreams()
    {
        return UsbDevice()->GetActiveStreamCount();
    }

    // A made stream with the first reference of the test's own, set up as
    // the parser would: formats at their settings, the terminal node, buffers.
    template <class T, class... Args>
    T *Make(ULONG direction, std::vector<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>> formats, Args... args)
    {
        T *s = new (NonPagedPool, USBS_POOL_TAG) T(NULL, args...);
        EXPECT_NE(s, nullptr);
        if (!s)
            return nullptr;
        s->NonDelegatingAddRef();
        streams.push_back(s);
        EXPECT_EQ(s->StartEngine(direction, hal), STATUS_SUCCESS);
        for (auto &f : formats)
            EXPECT_EQ(s->AddAltSettingFormat(&f.first, f.second), STATUS_SUCCESS);
        IUacUnit *terminal = nullptr;
        for (ULONG i = 0; i < hal->GetNodeCount(); ++i)
        {
            IUacUnit *node = nullptr;
            if (NT_SUCCESS(hal->GetNode(i, &node)) && node && node->GetId() == s->GetTerminalNodeId())
                terminal = node;
        }
        EXPECT_NE(terminal, nullptr);
        if (terminal)
            EXPECT_EQ(AddEngineTerminal(s, terminal), STATUS_SUCCESS);
        EXPECT_EQ(AllocateEngineBuffers(s), STATUS_SUCCESS);
        return s;
    }
    // The parser's ids are those of the device's node list, in the order the
    // AudioControl parse made the nodes: on the UAC1 streaming device the
    // streaming input terminal is node 0 and the streaming output terminal
    // node 3; on the UAC2 one the clock source is node 0, the terminals
    // nodes 1 and 4.
    CUac1RenderStream *Uac1Render(std::vector<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>> formats)
    {
        return Make<CUac1RenderStream>(STREAM_DIRECTION_RENDER, formats, 1ul, 0ul);
    }
    CUac1CaptureStream *Uac1Capture(std::vector<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>> formats)
    {
        return Make<CUac1CaptureStream>(STREAM_DIRECTION_CAPTURE, formats, 2ul, 3ul);
    }
    CUac2RenderStream *Uac2Render(std::vector<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>> formats, ULONG clock = 0)
    {
        return Make<CUac2RenderStream>(STREAM_DIRECTION_RENDER, formats, 1ul, 1ul, clock);
    }
    CUac2CaptureStream *Uac2Capture(std::vector<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>> formats, ULONG clock = 0)
    {
        return Make<CUac2CaptureStream>(STREAM_DIRECTION_CAPTURE, formats, 2ul, 4ul, clock);
    }
    // The id of the device's clock-source node.
    ULONG ClockNodeId()
    {
        for (ULONG i = 0; i < hal->GetNodeCount(); ++i)
        {
            IUacUnit *node = nullptr;
            IClockSource *clock = nullptr;
            if (NT_SUCCESS(hal->GetNode(i, &node)) && node &&
                NT_SUCCESS(node->QueryInterface(IID_IClockSource, reinterpret_cast<PVOID *>(&clock))) && clock)
            {
                clock->Release();
                return node->GetId();
            }
        }
        return ~0u;
    }

    // The device unplugged while `r` plays and `k` records through their
    // clients: every URB comes back, the clients leave and both streams close.
    void UnplugWhileRunning(CUacIsoStream *r, TestClient *rc, CUacIsoStream *k, TestClient *kc)
    {
        RunFor(50);
        Port().Unplug();
        RunFor(300);
        EXPECT_EQ(r->GetOutstandingUrbs(), 0);
        EXPECT_EQ(k->GetOutstandingUrbs(), 0);
        Leave(r, rc);
        Leave(k, kc);
        EXPECT_EQ(r->GetStreamState(), STREAM_STATE_CLOSED);
        EXPECT_EQ(k->GetStreamState(), STREAM_STATE_CLOSED);
    }

    TestClient *Register(CUacIsoStream *s, ClientShape shape, const WAVEFORMATEXTENSIBLE &format)
    {
        clients.push_back(std::make_unique<TestClient>());
        TestClient *c = clients.back().get();
        c->owner = s;
        WAVEFORMATEXTENSIBLE f = format;
        EXPECT_EQ(s->RegisterClient(shape.key, &f, shape.msPerUrb, shape.urbs, TestClient::Callback, c, &c->record),
                  STATUS_SUCCESS);
        return c;
    }
    // Registered, acquired (the stream opens) and started two frames on.
    TestClient *Play(CUacIsoStream *s, ClientShape shape, const WAVEFORMATEXTENSIBLE &format,
                     NTSTATUS expectAcquire = STATUS_SUCCESS)
    {
        TestClient *c = Register(s, shape, format);
        ULONG ms = 0, frame = 0;
        EXPECT_EQ(s->AcquireClient(c->Registration(), &ms, &frame), expectAcquire);
        if (expectAcquire == STATUS_SUCCESS)
            EXPECT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
        return c;
    }
    void ReleaseStream(CUacIsoStream *s) override
    {
        s->NonDelegatingRelease();
    }
    // No stream is left counted active on the device (when the device is
    // still there: a surprise removal whose last file closed removed it).
    void BeforeClose() override
    {
        if (session->Fdo())
            EXPECT_EQ(ActiveStreams(), 0);
    }
    // The device's log lines of one request type (bmRequestType bRequest).
    std::vector<std::string> Requests(const char *prefix)
    {
        std::vector<std::string> out;
        for (auto &line : device->LogLines())
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }
};

// The URB functions the bus saw on the default pipe and on the pipes, in order.
inline std::vector<USHORT> UrbFunctions(standin::usb::Port &port, std::initializer_list<USHORT> wanted)
{
    std::vector<USHORT> out;
    for (auto &r : port.Log())
        for (USHORT f : wanted)
            if (r.function == f)
                out.push_back(f);
    return out;
}
} // namespace streamtest
