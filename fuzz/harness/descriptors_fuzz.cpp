// Descriptors: the input is a device. Its bytes, after a header of choices,
// are a descriptors file (the 18-byte device descriptor, then the whole
// configuration descriptor); the virtual device presents them, the PnP
// manager starts the driver on it, the host describes what the driver built
// (every filter's pins, ranges, nodes and connections) and may stream, and
// the device goes again (orderly or surprise removal).
//
// Header: 2 bytes the schedule's seed; 1 byte of choices: bit 0 high speed,
// bit 1 surprise removal, bit 2 play, bit 3 record.
#include "fuzz/harness/common.h"

#include "testbed/device/descriptors.h"
#include "testbed/device/profiles.h"
#include "testbed/host/device_session.h"

namespace uacfuzz
{
void RunDescriptorsInput(const uint8_t *data, size_t size)
{
    ByteSource source(data, size);
    BeginInput(source);
    uint8_t choices = source.Byte();
    size_t rest = 0;
    const uint8_t *file = source.Rest(&rest);
    // The device descriptor and the configuration as they are, framing
    // included: only the two descriptor types are kept, so that the bus
    // serves them at all.
    if (rest >= 18 + 9)
    {
        testbed::DescriptorSet set;
        set.device.assign(file, file + 18);
        set.device[0] = 18;
        set.device[1] = 0x01;
        set.configuration.assign(file + 18, file + rest);
        set.configuration[1] = 0x02;
        testbed::DeviceDefinition def;
        def.name = "fuzz";
        def.speed = (choices & 1) ? testbed::Speed::High : testbed::Speed::Full;
        def.descriptors = std::move(set);
        const testbed::Bytes &d = def.descriptors.device;
        for (int i : {14, 15, 16})
            if (d[i])
                def.strings[d[i]] = i == 15 ? u"USB Audio Device" : u"Generic";
        auto device = std::make_shared<testbed::VirtualDevice>(std::move(def));
        {
            host::DeviceSession session(device, DriverEntry);
            if (NT_SUCCESS(session.AddAndStart()))
            {
                DescribeFilters(session.Pdo());
                if (choices & 4)
                    StreamWave(session.Pdo(), false, 3);
                if (choices & 8)
                    StreamWave(session.Pdo(), true, 3);
            }
            session.Close((choices & 2) != 0);
        }
    }
    EndInput();
}
} // namespace uacfuzz
