// Waiting for a started device to fall quiet: after a start the status
// thread reads every unit once, on its own thread, beside whatever the test
// does next. Tests that compare the device's request log begin once that
// pass is over.
#pragma once

#include "platform/standin.h"
#include "testbed/device/virtual_device.h"

namespace uactest
{
// Returns once no request has reached the device for `quietMs` of virtual time.
inline void WaitForQuietDevice(const testbed::VirtualDevice &device, ULONGLONG quietMs = 20)
{
    size_t seen;
    do
    {
        seen = device.Log().size();
        standin::SleepMs(quietMs);
    } while (device.Log().size() != seen);
}
} // namespace uactest
