// A device rule for sweeps over the control requests of a clean run.
#pragma once

#include "testbed/device/virtual_device.h"

#include <cstddef>
#include <vector>

namespace uactest
{
// Stalls the n-th request of `log` once and no other: the request matched
// exactly (type, request, value, index) after as many identical requests as
// came before it.
inline testbed::RequestRule StallRequestAt(const std::vector<testbed::RequestLogEntry> &log, size_t n)
{
    const testbed::Setup &target = log[n].setup;
    testbed::RequestRule rule;
    rule.bmRequestType = target.bmRequestType;
    rule.bRequest = target.bRequest;
    rule.wValue = target.wValue;
    rule.wIndex = target.wIndex;
    rule.action = testbed::RequestRule::Action::Stall;
    rule.times = 1;
    for (size_t k = 0; k < n; ++k)
    {
        const testbed::Setup &earlier = log[k].setup;
        rule.skip += earlier.bmRequestType == target.bmRequestType && earlier.bRequest == target.bRequest &&
                     earlier.wValue == target.wValue && earlier.wIndex == target.wIndex;
    }
    return rule;
}
} // namespace uactest
