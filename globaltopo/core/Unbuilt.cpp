// Factory of the wave miniport, which is not built yet: a device whose start
// reaches it fails with STATUS_NOT_IMPLEMENTED at that step.
#include "core/core.h"

NTSTATUS CreateWaveMiniport(PUNKNOWN *ppUnknown, REFCLSID, PUNKNOWN, POOL_TYPE)
{
    if (ppUnknown)
        *ppUnknown = NULL;
    DbgPrint("Wave miniport is not available\n");
    return STATUS_NOT_IMPLEMENTED;
}
