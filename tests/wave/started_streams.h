// A device the PnP manager started with the engines its own AudioStreaming
// parse made, driven through the host's audio stack: wave filters and pins
// found and opened as an audio engine opens them, the engines' formats read
// as the describe of the tool reads them, and the device's request log read
// for what reached the device.
#pragma once

#include "wave/numbered_stream.h"
#include "wave/wave_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace wavetest
{
class StartedStreams : public uactest::Test
{
  protected:
    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    IAudioHal *hal = nullptr;

    void Bring(std::shared_ptr<testbed::VirtualDevice> d, NTSTATUS expectStart = STATUS_SUCCESS)
    {
        device = std::move(d);
        ASSERT_TRUE(device);
        // Each device on a port of its own, so that the host finds this
        // session's filters only.
        static int instance = 0;
        std::string id = std::to_string(++instance);
        standin::usb::PortOptions options;
        options.instanceId = u"7&31c0a2e&0&" + std::u16string(id.begin(), id.end());
        session = std::make_unique<host::DeviceSession>(device, DriverEntry, options);
        ASSERT_EQ(session->AddAndStart(), expectStart);
        if (!NT_SUCCESS(expectStart))
            return;
        hal = GetAdapterExtension(session->Fdo())->pDevice;
        ASSERT_NE(hal, nullptr);
    }
    void Bring(testbed::DeviceDefinition def)
    {
        Bring(std::make_shared<testbed::VirtualDevice>(std::move(def)));
    }
    void BringProfile(const std::string &name)
    {
        auto def = testbed::Profile(name);
        ASSERT_TRUE(def.has_value());
        Bring(std::move(*def));
    }
    // A descriptors file of tests/device/data at a bus speed.
    void BringFile(const std::string &file, testbed::Speed speed)
    {
        std::string error;
        auto d = testbed::MakeDevice(std::string(UAC_SOURCE_DIR) + "/tests/device/data/" + file, &error, speed);
        ASSERT_TRUE(d) << error;
        Bring(d);
    }

    // The session's wave filters of a category (KSCATEGORY_RENDER or _CAPTURE).
    std::vector<host::FilterInterface> Filters(const GUID &category)
    {
        std::vector<host::FilterInterface> mine;
        for (auto &f : host::AudioStack::FindFilters(category))
            if (f.pdo == session->Pdo())
                mine.push_back(f);
        return mine;
    }
    // The filter of the session's endpoint of a direction, opened once.
    PFILE_OBJECT Filter(ULONG direction)
    {
        PFILE_OBJECT &filter = filters_[direction ? 1 : 0];
        if (filter)
            return filter;
        auto mine = Filters(direction ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER);
        EXPECT_EQ(mine.size(), 1u);
        if (mine.empty())
            return nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        filter = host::AudioStack::OpenFilter(mine[0].pdo, mine[0].name, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return filter;
    }
    // A pin of the format on the endpoint of a direction; its creation's
    // status goes to *status when asked for.
    PFILE_OBJECT Pin(ULONG direction, const WAVEFORMATEXTENSIBLE &format, NTSTATUS *status = nullptr)
    {
        PFILE_OBJECT filter = Filter(direction);
        if (!filter)
            return nullptr;
        FormatRequest request = ExtensibleRequest(format);
        NTSTATUS s = STATUS_UNSUCCESSFUL;
        PFILE_OBJECT pin =
            host::AudioStack::OpenPin(filter, WAVE_PIN_STREAMING, request.bytes.data(), request.Size(), &s);
        if (status)
            *status = s;
        else
            EXPECT_EQ(s, STATUS_SUCCESS);
        if (pin)
            pins_.push_back(pin);
        return pin;
    }
    void ClosePin(PFILE_OBJECT pin)
    {
        for (auto it = pins_.begin(); it != pins_.end(); ++it)
            if (*it == pin)
            {
                host::AudioStack::Close(pin);
                pins_.erase(it);
                return;
            }
    }

    // The engine of a direction the start made (the last one of it).
    IStreamEngine *Engine(ULONG direction)
    {
        IStreamEngine *found = nullptr;
        for (ULONG i = 0; hal && i < hal->GetStreamEngineCount(); ++i)
        {
            IStreamEngine *e = nullptr;
            if (NT_SUCCESS(hal->GetStreamEngine(i, &e)) && e && e->GetDirection() == direction)
                found = e;
        }
        return found;
    }
    std::vector<WAVEFORMATEXTENSIBLE> Formats(ULONG direction)
    {
        std::vector<WAVEFORMATEXTENSIBLE> v;
        IStreamEngine *e = Engine(direction);
        for (ULONG i = 0; e && i < e->GetFormatCount(); ++i)
        {
            WAVEFORMATEXTENSIBLE f{};
            if (NT_SUCCESS(e->GetFormat(i, &f)))
                v.push_back(f);
        }
        return v;
    }
    // The engine's first PCM format at a rate (and channel count, when given).
    std::optional<WAVEFORMATEXTENSIBLE> EngineFormat(ULONG direction, ULONG rate, USHORT channels = 0)
    {
        for (auto &f : Formats(direction))
            if (f.Format.nSamplesPerSec == rate && (!channels || f.Format.nChannels == channels) &&
                IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
                return f;
        return std::nullopt;
    }

    // Requests in the device's log from entry `from` on.
    std::vector<testbed::RequestLogEntry> LogSince(size_t from) const
    {
        const auto &log = device->Log();
        return std::vector<testbed::RequestLogEntry>(log.begin() + (ptrdiff_t)std::min(from, log.size()), log.end());
    }
    // SET_CUR of a clock source's frequency (class request to the
    // AudioControl interface 0, wValue 0x0100, entity in wIndex's high byte).
    static bool IsClockRateSet(const testbed::RequestLogEntry &e, uint8_t clock)
    {
        return e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x01 && e.setup.wValue == 0x0100 &&
               (e.setup.wIndex >> 8) == clock && (e.setup.wIndex & 0xFF) == 0;
    }
    static bool IsClockRateRead(const testbed::RequestLogEntry &e, uint8_t clock)
    {
        return e.setup.bmRequestType == 0xA1 && e.setup.bRequest == 0x01 && e.setup.wValue == 0x0100 &&
               (e.setup.wIndex >> 8) == clock && (e.setup.wIndex & 0xFF) == 0;
    }
    // SET_INTERFACE of an interface, any setting.
    static bool IsSelection(const testbed::RequestLogEntry &e, uint8_t interfaceNumber)
    {
        return e.setup.bmRequestType == 0x01 && e.setup.bRequest == 0x0B && e.setup.wIndex == interfaceNumber;
    }
    size_t Count(size_t from, const std::function<bool(const testbed::RequestLogEntry &)> &match) const
    {
        size_t n = 0;
        for (auto &e : LogSince(from))
            n += match(e) ? 1 : 0;
        return n;
    }
    ULONG Position(PFILE_OBJECT pin)
    {
        ULONG p = 0;
        EXPECT_EQ(host::AudioStack::GetPosition(pin, &p), STATUS_SUCCESS);
        return p;
    }

    void TearDown() override
    {
        while (!pins_.empty())
        {
            host::AudioStack::Close(pins_.back());
            pins_.pop_back();
        }
        for (PFILE_OBJECT &f : filters_)
            if (f)
            {
                host::AudioStack::Close(f);
                f = nullptr;
            }
        if (session)
            EXPECT_EQ(session->Close(), 0u);
        session.reset();
        uactest::Test::TearDown();
    }

  private:
    PFILE_OBJECT filters_[2] = {nullptr, nullptr};
    std::vector<PFILE_OBJECT> pins_;
};
} // namespace wavetest
