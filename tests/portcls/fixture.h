// A bus-less device stack for port class tests: a bus driver object owning a
// PDO with a device node, and (optionally) a plain FDO attached on it.
#pragma once

#include "platform/portcls.h"
#include "support/verifier_check.h"

#include <string>

namespace pctest
{
inline NTSTATUS NoEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}

struct BusStack
{
    PDRIVER_OBJECT bus = nullptr;
    PDEVICE_OBJECT pdo = nullptr;

    BusStack()
    {
        NTSTATUS status;
        bus = standin::LoadDriver(NoEntry, u"testbus", &status);
        IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        standin::DeviceNode node;
        node.deviceId = u"USB\\VID_1234&PID_5678";
        node.instanceId = u"5&1a2b3c4d&0&1";
        node.hardwareIds = {u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"};
        node.compatibleIds = {u"USB\\Class_01"};
        node.description = u"Test Audio";
        standin::SetDeviceNode(pdo, node);
    }
    ~BusStack()
    {
        if (pdo)
            IoDeleteDevice(pdo);
        standin::UnloadDriver(bus);
    }
};

// A function driver object with one plain device attached on the PDO.
struct PlainFdo
{
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;

    explicit PlainFdo(PDEVICE_OBJECT physical) : pdo(physical)
    {
        NTSTATUS status;
        driver = standin::LoadDriver(NoEntry, u"testfdo", &status);
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo);
        IoAttachDeviceToDeviceStack(fdo, pdo);
    }
    ~PlainFdo()
    {
        IoDetachDevice(pdo);
        IoDeleteDevice(fdo);
        standin::UnloadDriver(driver);
    }
};

inline UNICODE_STRING Ustr(const char16_t *s)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}
} // namespace pctest
