// What the sweeps of faults while streaming share: the events they make
// happen, the environment values that thin them out, and the check that
// every transfer the driver sent came back.
#pragma once

#include "platform/standin.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

namespace uactest
{
enum class SweepEvent
{
    SurpriseRemoval,
    Removal,
    D3AndBack,
    StopStart,
    AllocationFails,
    ControlStalls,
};

inline const char *EventName(SweepEvent e)
{
    switch (e)
    {
    case SweepEvent::SurpriseRemoval:
        return "SurpriseRemoval";
    case SweepEvent::Removal:
        return "Removal";
    case SweepEvent::D3AndBack:
        return "D3AndBack";
    case SweepEvent::StopStart:
        return "StopStart";
    case SweepEvent::AllocationFails:
        return "AllocationFails";
    case SweepEvent::ControlStalls:
        return "ControlStalls";
    }
    return "?";
}

// An unsigned number from the environment; `fallback` when it is unset or
// empty.
inline ULONG EnvValue(const char *name, ULONG fallback)
{
    const char *v = getenv(name);
    return v && *v ? (ULONG)strtoul(v, nullptr, 10) : fallback;
}

// Every isochronous and control transfer of a host controller's log is
// back (an interrupt transfer of the status endpoint may wait on).
template <class Log> ::testing::AssertionResult TransfersBack(const Log &log)
{
    size_t pending = 0;
    for (auto &t : log)
        if ((t.packets || t.endpoint == 0) && t.completed == 0)
            ++pending;
    if (pending)
        return ::testing::AssertionFailure() << pending << " transfers still pending";
    return ::testing::AssertionSuccess();
}
} // namespace uactest
