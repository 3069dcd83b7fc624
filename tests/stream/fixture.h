// A started device (the PnP manager's start over the virtual bus) with test
// streams made on its device object, and clients on them. Every test ends
// with the clients gone, the streams released, the device removed, the driver
// unloaded and the pool empty.
#pragma once

#include "core/core.h"
#include "stream/test_iso_stream.h"
#include "support/verifier_check.h"
#include "testbed/host/device_session.h"

#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace streamtest
{
using testbed::Speed;

// A started device with streams of one class made on it and clients on
// them. The fixture releases each stream its own way (ReleaseStream) after
// its clients left it, and may check the device before it is removed
// (BeforeClose).
template <class TStream> class StreamSessionFixture : public uactest::Test
{
  protected:
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    IAudioHal *hal = nullptr;
    std::vector<TStream *> streams;
    std::vector<std::unique_ptr<TestClient>> clients;

    void StartSession(std::shared_ptr<testbed::VirtualDevice> d, const standin::usb::PortOptions &options = {})
    {
        device = std::move(d);
        session = std::make_unique<host::DeviceSession>(device, DriverEntry, options);
        ASSERT_EQ(session->AddAndStart(), STATUS_SUCCESS);
        hal = GetAdapterExtension(session->Fdo())->pDevice;
        ASSERT_NE(hal, nullptr);
    }
    standin::usb::Port &Port()
    {
        return session->Port();
    }

    // Stops, releases and unregisters a client (whatever of it is left).
    void Leave(TStream *s, TestClient *c)
    {
        if (!c->record)
            return;
        s->StopClient(c->Registration(), NULL);
        s->ReleaseClient(c->Registration());
        EXPECT_EQ(s->UnregisterClient(c->Registration()), STATUS_SUCCESS);
        c->record = nullptr;
    }
    virtual void ReleaseStream(TStream *s) = 0;
    void ReleaseStreams()
    {
        for (TStream *s : streams)
        {
            for (auto &c : clients)
                if (c->record && c->owner == s)
                    Leave(s, c.get());
            ReleaseStream(s);
        }
        streams.clear();
    }
    virtual void BeforeClose()
    {
    }
    // The streams released, then the device removed and the driver unloaded.
    void EndSession()
    {
        ReleaseStreams();
        if (session)
        {
            BeforeClose();
            EXPECT_EQ(session->Close(), 0u);
            session.reset();
        }
    }
    void TearDown() override
    {
        EndSession();
        EXPECT_EQ(standin::verifier::LiveLookasideCount(), 0u);
        uactest::Test::TearDown();
    }

    // Lets the virtual clock run.
    static void RunFor(ULONGLONG ms)
    {
        standin::SleepMs(ms);
    }
};

class StreamFixture : public StreamSessionFixture<CTestIsoStream>
{
  protected:
    void Bring(Speed speed, const standin::usb::PortOptions &options = {})
    {
        StartSession(MakeStreamDevice(speed), options);
    }

    // A started stream on interface 1 (render) or 2 (capture) with the
    // device's 48 kHz format at the given setting.
    CTestIsoStream *MakeStream(ULONG direction, UCHAR setting = 1)
    {
        CTestIsoStream *s = CTestIsoStream::Make(direction == STREAM_DIRECTION_RENDER ? 1 : 2);
        EXPECT_NE(s, nullptr);
        if (!s)
            return nullptr;
        streams.push_back(s);
        EXPECT_EQ(s->StartEngine(direction, hal), STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE f = Format(direction);
        EXPECT_EQ(s->AddAltSettingFormat(&f, setting), STATUS_SUCCESS);
        return s;
    }
    static WAVEFORMATEXTENSIBLE Format(ULONG direction)
    {
        return direction == STREAM_DIRECTION_RENDER ? PcmFormat(2, 48000, 16) : PcmFormat(1, 48000, 16);
    }

    TestClient *Register(CTestIsoStream *s, ULONG key, ULONG msPerUrb, ULONG urbs,
                         std::optional<WAVEFORMATEXTENSIBLE> format = std::nullopt)
    {
        clients.push_back(std::make_unique<TestClient>());
        TestClient *c = clients.back().get();
        c->owner = s;
        WAVEFORMATEXTENSIBLE f = format.value_or(Format(s->GetDirection()));
        NTSTATUS status = s->RegisterClient(key, &f, msPerUrb, urbs, TestClient::Callback, c, &c->record);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return c;
    }

    // Registers and acquires a client; answers it and the frame number the
    // acquisition answered.
    TestClient *Acquired(CTestIsoStream *s, ULONG *frame, ULONG key = STREAM_CLIENT_KEY_WAVE, ULONG msPerUrb = 5,
                         ULONG urbs = 3)
    {
        TestClient *c = Register(s, key, msPerUrb, urbs);
        ULONG ms = 0;
        EXPECT_EQ(s->AcquireClient(c->Registration(), &ms, frame), STATUS_SUCCESS);
        EXPECT_EQ(ms, msPerUrb); // the open client's: this one, when it is the only one
        return c;
    }
    // Registers, acquires and starts a client at the frame the acquisition
    // answers plus two; answers it.
    TestClient *Play(CTestIsoStream *s, ULONG key = STREAM_CLIENT_KEY_WAVE, ULONG msPerUrb = 5, ULONG urbs = 3)
    {
        ULONG ms = 0, frame = 0;
        TestClient *c = Acquired(s, &frame, key, msPerUrb, urbs);
        EXPECT_EQ(s->StartClient(c->Registration(), frame + 2, &ms, NULL), STATUS_SUCCESS);
        return c;
    }

    void ReleaseStream(CTestIsoStream *s) override
    {
        s->ReleaseTest();
    }

    // Whether a thread has ended (its object is signalled), without waiting.
    static bool Ended(PKTHREAD thread)
    {
        LARGE_INTEGER now;
        now.QuadPart = 0;
        return KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
    }
};
} // namespace streamtest
