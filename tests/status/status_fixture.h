// A device started through the PnP manager, as the system starts it, with
// its status thread running: the host's audio stack watches the control-change
// event of every node of the topology filter (each signal counted by a
// semaphore), a listener on the family's AudioHal callback object records the
// node ids announced in order, and the family is at hand for the tests that
// call its control-change routines directly.
#pragma once

#include "control/ControlChange.h"
#include "control/UacUnits.h"
#include "core/UsbAudioDevice.h"
#include "support/quiet_device.h"
#include "support/topology_nodes.h"
#include "support/verifier_check.h"
#include "testbed/device/profiles.h"
#include "testbed/host/audio_stack.h"
#include "testbed/host/device_session.h"

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace sttest
{
using testbed::Bytes;

constexpr UCHAR kMuteSelector = 1, kVolumeSelector = 2;

inline Bytes Le16(int value)
{
    return {(uint8_t)(value & 0xFF), (uint8_t)((value >> 8) & 0xFF)};
}

// A device level in 1/256 dB as the KS volume property gives it (16.16 dB).
inline LONG KsLevel(int deviceValue)
{
    return (LONG)std::lround(deviceValue / 256.0 * 65536.0);
}

class StatusFixture : public uactest::Test
{
  protected:
    void TearDown() override
    {
        Close();
        uactest::Test::TearDown();
    }

    // Plugs and starts the device; waits until its status thread's first
    // pass over the units is over.
    NTSTATUS Start(testbed::DeviceDefinition def, bool waitForFirstPass = true)
    {
        device = std::make_shared<testbed::VirtualDevice>(std::move(def));
        // Each session's device instance of its own, so that the host finds
        // this session's filters when a test starts several.
        standin::usb::PortOptions options;
        static int instance = 0;
        std::string id = std::to_string(++instance);
        options.instanceId = u"5&1f0a2c3d&0&" + std::u16string(id.begin(), id.end());
        session = std::make_unique<host::DeviceSession>(device, DriverEntry, options);
        NTSTATUS status = session->AddAndStart();
        if (waitForFirstPass)
            uactest::WaitForQuietDevice(*device);
        return status;
    }
    NTSTATUS Start(const std::string &profile, bool waitForFirstPass = true)
    {
        return Start(*testbed::Profile(profile), waitForFirstPass);
    }
    NTSTATUS Power(DEVICE_POWER_STATE state)
    {
        return session->Pnp().DevicePower(session->Pdo(), IRP_MN_SET_POWER, state);
    }
    // Removes the device (surprise removal first when asked) and unloads the
    // driver; the pool must be empty.
    void Close(bool surprise = false)
    {
        if (!session)
            return;
        if (registration && Hal())
            Hal()->UnregisterCallback(registration);
        registration = nullptr;
        if (filter)
            host::AudioStack::Close(filter);
        filter = nullptr;
        EXPECT_EQ(session->Close(surprise), 0u);
        session.reset();
    }

    IAudioHal *Hal()
    {
        return session && session->Fdo() ? GetAdapterExtension(session->Fdo())->pDevice : nullptr;
    }
    CUac1Device *Family()
    {
        IAudioHal *hal = Hal();
        return hal ? static_cast<CUsbAudioDevice *>(hal)->GetFamilyObject() : nullptr;
    }

    std::vector<ULONG> KsNodeIds()
    {
        return uactest::KsNodeIds(Hal());
    }
    ULONG KsNode(ULONG controlId)
    {
        auto ids = KsNodeIds();
        for (ULONG k = 0; k < ids.size(); ++k)
            if (ids[k] == controlId)
                return k;
        ADD_FAILURE() << "control node " << controlId << " is no KS node";
        return 0;
    }
    // The control node of a type that an entity made.
    ULONG NodeOf(ULONG entityId, ULONG nodeType)
    {
        IUacUnit *unit = nullptr;
        if (!Family() || !NT_SUCCESS(Family()->FindFamilyUnit(entityId, &unit)))
        {
            ADD_FAILURE() << "no entity " << entityId;
            return 0;
        }
        CUacEntity *entity = CUacEntity::FromUnit(unit);
        ULONG count = 0;
        entity->GetNodeCount(&count);
        for (ULONG i = 0; i < count; ++i)
        {
            IUacUnit *node = nullptr;
            if (NT_SUCCESS(entity->GetNode(i, &node)) && node && node->GetNodeType() == nodeType)
                return node->GetId();
        }
        ADD_FAILURE() << "entity " << entityId << " has no node of type " << nodeType;
        return 0;
    }

    // The volume nodes of an entity: the device's volume and the software
    // volume (a stream processor), CONTROL_CHANGE_NO_NODE for one it has not,
    // and how many volume nodes it has.
    struct Volumes
    {
        ULONG device = CONTROL_CHANGE_NO_NODE, soft = CONTROL_CHANGE_NO_NODE;
        size_t count = 0;
    };
    Volumes VolumesOf(ULONG entityId)
    {
        Volumes v;
        IUacUnit *unit = nullptr;
        if (!Family() || !NT_SUCCESS(Family()->FindFamilyUnit(entityId, &unit)))
        {
            ADD_FAILURE() << "no entity " << entityId;
            return v;
        }
        CUacEntity *entity = CUacEntity::FromUnit(unit);
        ULONG count = 0;
        entity->GetNodeCount(&count);
        for (ULONG i = 0; i < count; ++i)
        {
            IUacUnit *node = nullptr;
            if (!NT_SUCCESS(entity->GetNode(i, &node)) || !node || node->GetNodeType() != UacNodeVolume)
                continue;
            ++v.count;
            IStreamProcessor *processor = nullptr;
            if (NT_SUCCESS(node->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID *>(&processor))))
            {
                processor->Release();
                v.soft = node->GetId();
            }
            else
                v.device = node->GetId();
        }
        return v;
    }

    // Opens the topology filter and enables the control-change event on each
    // of its nodes, each with a semaphore of its own.
    void WatchNodes()
    {
        filter = uactest::OpenTopologyFilter(session->Pdo());
        ASSERT_NE(filter, nullptr);
        size_t count = KsNodeIds().size();
        semaphores.resize(count);
        eventData.resize(count);
        watched.assign(count, false);
        for (ULONG k = 0; k < count; ++k)
        {
            KeInitializeSemaphore(&semaphores[k], 0, 1000);
            NTSTATUS status =
                host::AudioStack::EnableSemaphoreEvent(filter, KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                                       k, &semaphores[k], &eventData[k])
                    .status;
            // Nodes whose type has no control-change event say so.
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_NOT_FOUND) << std::hex << status;
            watched[k] = status == STATUS_SUCCESS;
        }
    }
    // How often each KS node's event fired; -1 for a node without the event.
    std::vector<LONG> Signals()
    {
        std::vector<LONG> v;
        for (size_t k = 0; k < semaphores.size(); ++k)
            v.push_back(watched[k] ? KeReadStateSemaphore(&semaphores[k]) : -1);
        return v;
    }
    // What Signals() should answer when the control nodes `ids` each
    // announced once (an id twice: twice).
    std::vector<LONG> Expected(const std::vector<ULONG> &ids)
    {
        std::vector<LONG> v(semaphores.size(), 0);
        for (size_t k = 0; k < v.size(); ++k)
            v[k] = watched[k] ? 0 : -1;
        for (ULONG id : ids)
            if (watched[KsNode(id)])
                ++v[KsNode(id)];
        return v;
    }
    // Waits (virtual time) until the node's event fired `count` times, then
    // lets 50 ms more pass so that any signal too many would show.
    bool WaitForSignals(ULONG ksNode, LONG count, ULONGLONG timeoutMs = 1000)
    {
        ULONGLONG end = standin::Now() + timeoutMs * standin::kMs;
        while (KeReadStateSemaphore(&semaphores[ksNode]) < count && standin::Now() < end)
            standin::SleepMs(1);
        standin::SleepMs(50);
        return KeReadStateSemaphore(&semaphores[ksNode]) >= count;
    }

    // Records the node id of every announcement on the AudioHal callback object.
    void Listen()
    {
        ASSERT_EQ(Hal()->RegisterCallback(OnAnnounce, this, &registration), STATUS_SUCCESS);
    }
    static VOID OnAnnounce(PVOID context, PVOID argument1, PVOID)
    {
        auto *self = static_cast<StatusFixture *>(context);
        const AudioHalEvent *e = static_cast<const AudioHalEvent *>(argument1);
        if (e && e->Kind == AUDIOHAL_EVENT_KIND_CONTROL && e->Reason == AUDIOHAL_EVENT_REASON_CHANGED)
            self->announced.push_back(e->NodeId);
    }

    LONG KsVolume(ULONG controlId, LONG channel)
    {
        LONG value = 0x12345678;
        EXPECT_EQ(host::AudioStack::NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                 KsNode(controlId), channel, KSPROPERTY_TYPE_GET, &value, sizeof value)
                      .status,
                  STATUS_SUCCESS);
        return value;
    }
    BOOL KsMute(ULONG controlId, LONG channel)
    {
        BOOL value = 7;
        EXPECT_EQ(host::AudioStack::NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KsNode(controlId),
                                                 channel, KSPROPERTY_TYPE_GET, &value, sizeof value)
                      .status,
                  STATUS_SUCCESS);
        return value;
    }

    std::shared_ptr<testbed::VirtualDevice> device;
    std::unique_ptr<host::DeviceSession> session;
    std::vector<bool> watched; // whether the KS node has the control-change event
    PFILE_OBJECT filter = nullptr;
    std::deque<KSEMAPHORE> semaphores;
    std::deque<KSEVENTDATA> eventData;
    PVOID registration = nullptr;
    std::vector<ULONG> announced;
};
} // namespace sttest
