// Factories of the miniports, which are not built yet: a device whose start
// reaches them fails with STATUS_NOT_IMPLEMENTED at that step.
#include "core/core.h"

NTSTATUS CreateTopologyMiniport(PUNKNOWN *ppUnknown, REFCLSID, PUNKNOWN, POOL_TYPE)
{
    if (ppUnknown)
        *ppUnknown = NULL;
    DbgPrint("Topology miniport is not available\n");
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CreateWaveMiniport(PUNKNOWN *ppUnknown, REFCLSID, PUNKNOWN, POOL_TYPE)
{
    if (ppUnknown)
        *ppUnknown = NULL;
    DbgPrint("Wave miniport is not available\n");
    return STATUS_NOT_IMPLEMENTED;
}
