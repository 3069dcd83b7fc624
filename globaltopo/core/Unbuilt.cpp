// Factory of the wave miniport, which is not built yet: it makes nothing and
// answers STATUS_NOT_IMPLEMENTED. Engines whose factory it is install no
// wave subdevice and let the start go on without one.
#include "core/core.h"

NTSTATUS CreateWaveMiniport(PUNKNOWN *ppUnknown, REFCLSID, PUNKNOWN, POOL_TYPE)
{
    if (ppUnknown)
        *ppUnknown = NULL;
    DbgPrint("Wave miniport is not available\n");
    return STATUS_NOT_IMPLEMENTED;
}

BOOLEAN IsPlaceholderWaveMiniport(PFN_CREATE_MINIPORT pfnCreate)
{
    return pfnCreate == CreateWaveMiniport;
}
