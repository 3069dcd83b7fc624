// The topology filter of a device through the host's audio stack, and the
// order in which it publishes the device's control nodes as KS nodes.
#pragma once

#include "control/control.h"
#include "core/core.h"
#include "testbed/host/audio_stack.h"

#include <vector>

namespace uactest
{
// The device's topology filter ("GlobalTopo"), opened; nullptr when the
// device publishes none.
inline PFILE_OBJECT OpenTopologyFilter(PDEVICE_OBJECT pdo)
{
    for (auto &f : host::AudioStack::FindFilters(KSCATEGORY_TOPOLOGY))
        if (f.pdo == pdo && f.name == u"GlobalTopo")
        {
            NTSTATUS s = STATUS_UNSUCCESSFUL;
            return host::AudioStack::OpenFilter(f.pdo, f.name, &s);
        }
    return nullptr;
}

// The control node ids that are KS nodes of the topology filter, in KS node
// order: every node but terminals and clocks, the last one first.
inline std::vector<ULONG> KsNodeIds(IAudioHal *hal)
{
    std::vector<ULONG> ids;
    for (ULONG i = 0; hal && i < hal->GetNodeCount(); ++i)
    {
        IUacUnit *node = nullptr;
        if (!NT_SUCCESS(hal->GetNode(i, &node)) || !node)
            continue;
        ULONG type = node->GetNodeType();
        if (type != UacNodeInputTerminal && type != UacNodeOutputTerminal && type != UacNodeClock)
            ids.insert(ids.begin(), node->GetId());
    }
    return ids;
}
} // namespace uactest
