// Debug output, version and timer-resolution services, and the stand-in's
// configuration.
#include "internal.h"

#include <cstdio>
#include <cstdlib>

namespace
{
struct Config
{
    std::mutex m;
    std::string log;
    bool echo = false;
    ULONG osVersion = 0x0A000000; // a current system
    LONG timerResolution = 0;
    std::string systemRoot = ".";
};
Config &Cfg()
{
    static Config *c = new Config();
    if (getenv("UAC_DBG_ECHO"))
        c->echo = true;
    return *c;
}

ULONG Print(PCSTR format, va_list args)
{
    char buf[2048];
    RtlStringCchVPrintfA(buf, sizeof buf, format, args);
    std::lock_guard<std::mutex> g(Cfg().m);
    Cfg().log += buf;
    if (Cfg().echo)
        fputs(buf, stderr);
    return 0;
}
} // namespace

ULONG DbgPrint(PCSTR format, ...)
{
    va_list args;
    va_start(args, format);
    ULONG r = Print(format, args);
    va_end(args);
    return r;
}

ULONG DbgPrintEx(ULONG, ULONG, PCSTR format, ...)
{
    va_list args;
    va_start(args, format);
    ULONG r = Print(format, args);
    va_end(args);
    return r;
}

void RtlAssert(PVOID assertion, PVOID file, ULONG line, PSTR)
{
    standin::verifier::Fail(standin::verifier::Fault::Other,
                            standin::detail::Sprintf("assertion failed: %s at %s:%u", (const char *)assertion,
                                                     (const char *)file, line));
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version)
{
    std::lock_guard<std::mutex> g(Cfg().m);
    return version <= Cfg().osVersion;
}

ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution)
{
    std::lock_guard<std::mutex> g(Cfg().m);
    Cfg().timerResolution += setResolution ? 1 : -1;
    return setResolution ? (desiredTime < 5000 ? 5000 : desiredTime) : 156250;
}

namespace standin
{
void SetOsVersion(ULONG ntddiVersion)
{
    std::lock_guard<std::mutex> g(Cfg().m);
    Cfg().osVersion = ntddiVersion;
}

LONG TimerResolutionBalance()
{
    std::lock_guard<std::mutex> g(Cfg().m);
    return Cfg().timerResolution;
}

void SetSystemRoot(const std::string &folder)
{
    std::lock_guard<std::mutex> g(Cfg().m);
    Cfg().systemRoot = folder;
}

std::string SystemRoot()
{
    std::lock_guard<std::mutex> g(Cfg().m);
    return Cfg().systemRoot;
}

std::string DbgLog()
{
    std::lock_guard<std::mutex> g(Cfg().m);
    return Cfg().log;
}

void ClearDbgLog()
{
    std::lock_guard<std::mutex> g(Cfg().m);
    Cfg().log.clear();
}

void SetDbgEcho(bool toStderr)
{
    std::lock_guard<std::mutex> g(Cfg().m);
    Cfg().echo = toStderr;
}

void ResetForTest()
{
    detail::ResetIo();
    detail::ResetInterfaces();
    detail::ResetObjects();
    detail::ResetCallbacks();
    detail::ResetLookasides();
    detail::ResetScheduler();
    registry::Clear();
    verifier::ClearInjections();
    detail::ResetChecks();
    std::lock_guard<std::mutex> g(Cfg().m);
    Cfg().log.clear();
    Cfg().osVersion = 0x0A000000;
    Cfg().timerResolution = 0;
}
} // namespace standin
