// Device answers: a good device (a headset of either class) whose answers
// come from the input: any class, vendor or string request may be answered
// as the device would, refused, left unanswered, failed, or answered with
// other bytes of any length; status messages arrive on its interrupt
// endpoint; its feedback values, IN packet lengths and packet errors change
// while the host plays and records through the wave filters.
//
// Input: 2 bytes the schedule's seed, 1 byte the device, then the choices,
// drawn as the driver's requests and the scenario's steps need them.
#include "fuzz/harness/common.h"

#include "testbed/device/profiles.h"
#include "testbed/host/device_session.h"

namespace uacfuzz
{
namespace
{
using standin::usb::ControlReply;
using standin::usb::Setup;

ControlReply Answer(FuzzSource &s, const Setup &setup, const ControlReply &answer)
{
    if (s.Exhausted())
        return answer;
    switch (s.Below(10))
    {
    case 0:
        return ControlReply::Stalled();
    case 1: { // other bytes, of any length up to a little past wLength
        ControlReply r;
        r.data.resize(s.Below(setup.wLength + 5u));
        s.Fill(r.data.data(), r.data.size());
        return r;
    }
    case 2: { // the answer with a byte changed, or cut short
        ControlReply r = answer;
        if (!r.data.empty())
        {
            if (s.Bool())
                r.data[s.Below((uint32_t)r.data.size())] = s.Byte();
            else
                r.data.resize(s.Below((uint32_t)r.data.size()));
        }
        return r;
    }
    case 3: {
        ControlReply r;
        switch (s.Below(4))
        {
        case 0:
            r.kind = ControlReply::Kind::NoAnswer;
            break;
        case 1:
            r.kind = ControlReply::Kind::Error;
            r.status = USBD_STATUS_DEV_NOT_RESPONDING;
            break;
        case 2:
            r = answer;
            r.extraFrames = s.Below(600);
            break;
        default:
            r.kind = ControlReply::Kind::Error;
            r.status = USBD_STATUS_BABBLE_DETECTED;
            break;
        }
        return r;
    }
    default:
        return answer;
    }
}

void AddAnswerRules(testbed::VirtualDevice &device, FuzzSource &s)
{
    // Class requests to interfaces and endpoints, both ways, UAC1 and UAC2
    // codes; string descriptors; vendor requests.
    std::vector<std::pair<uint8_t, uint8_t>> requests;
    for (uint8_t type : {0xA1, 0xA2, 0x21, 0x22})
        for (uint8_t r : {0x01, 0x02, 0x03, 0x04, 0x05, 0x81, 0x82, 0x83, 0x84, 0x85})
            requests.push_back({type, r});
    requests.push_back({0x80, 0x06});
    requests.push_back({0x80, 0x00});
    for (auto [type, request] : requests)
    {
        testbed::RequestRule rule;
        rule.bmRequestType = type;
        rule.bRequest = request;
        rule.action = testbed::RequestRule::Action::Compute;
        rule.compute = [&s](const Setup &setup, const ControlReply &answer) {
            // Of the standard requests only strings are touched: the bus
            // needs the device and configuration descriptors to enumerate.
            if (setup.bmRequestType == 0x80 && setup.bRequest == 0x06 && (setup.wValue >> 8) != 0x03)
                return answer;
            return Answer(s, setup, answer);
        };
        device.AddRuleFirst(rule);
    }
    device.ChainVendorHook([&s](const Setup &setup, const uint8_t *, const std::function<ControlReply()> &answer) {
        return Answer(s, setup, answer());
    });
}

void Disturb(testbed::VirtualDevice &device, FuzzSource &s)
{
    static constexpr uint8_t kEndpoints[] = {0x81, 0x82, 0x01, 0x83};
    switch (s.Below(6))
    {
    case 0: {
        testbed::Bytes message(s.Below(12));
        s.Fill(message.data(), message.size());
        device.PushInterrupt(message);
        break;
    }
    case 1:
        if (device.UacVersion() == 2)
            device.PushInterruptUac2(s.Byte(), s.Byte(), (uint16_t)s.Next(2), (uint16_t)s.Next(2));
        else
            device.PushStatusUac1(s.Byte(), s.Byte());
        break;
    case 2: {
        static constexpr testbed::FeedbackMode kModes[] = {testbed::FeedbackMode::Exact, testbed::FeedbackMode::Servo,
                                                           testbed::FeedbackMode::Fixed, testbed::FeedbackMode::Empty,
                                                           testbed::FeedbackMode::WrongSize};
        device.SetFeedbackMode(s.Pick(kModes), s.Bool() ? s.U32() : (48u << 14) + s.Below(4096) - 2048);
        break;
    }
    case 3:
        device.AdjustInPackets(s.Pick(kEndpoints), (int32_t)s.Below(401) - 200);
        break;
    case 4: {
        static constexpr USBD_STATUS kStatuses[] = {USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_BABBLE_DETECTED,
                                                    USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, USBD_STATUS_DATA_OVERRUN};
        device.FailPackets(s.Pick(kEndpoints), s.Pick(kStatuses), 1 + s.Below(8), s.Below(20));
        break;
    }
    default:
        device.SetClockPpm((double)s.Below(4001) - 2000.0);
        break;
    }
}
} // namespace

void RunDeviceAnswersInput(const uint8_t *data, size_t size)
{
    ByteSource source(data, size);
    BeginInput(source);
    static const char *const kProfiles[] = {"uac2-headset", "uac1-headset", "uac1-rich"};
    auto device = std::make_shared<testbed::VirtualDevice>(*testbed::Profile(source.Pick(kProfiles)));
    device->SetInSource(testbed::InSource::Ramp);
    AddAnswerRules(*device, source);
    bool surprise = false;
    {
        host::DeviceSession session(device, DriverEntry);
        if (NT_SUCCESS(session.AddAndStart()))
        {
            DescribeFilters(session.Pdo());
            for (int step = 0; step < 40 && !source.Exhausted(); ++step)
            {
                switch (source.Below(5))
                {
                case 0:
                    StreamWave(session.Pdo(), false, 1 + source.Below(6));
                    break;
                case 1:
                    StreamWave(session.Pdo(), true, 1 + source.Below(6));
                    break;
                case 2:
                    standin::SleepMs(source.Below(100));
                    break;
                default:
                    Disturb(*device, source);
                    break;
                }
            }
        }
        surprise = source.Bool();
        session.Close(surprise);
    }
    device.reset(); // its rules draw from the source
    EndInput();
}
} // namespace uacfuzz
