// Memory hooks and 32-byte aligned blocks for the primitives that allocate.
#include "primitives/SpInternal.h"

PVOID SpHookAlloc(ULONG bytes)
{
    return ExAllocatePoolWithTag(NonPagedPoolNx, bytes, SP_POOL_TAG);
}

static PVOID SpHookAllocArray(ULONG count, ULONG size)
{
    return ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)count * size, SP_POOL_TAG);
}

static LONG SpHookReserved(void)
{
    return 0;
}

void SpHookFree(PVOID block)
{
    ExFreePool(block);
}

const SpMemoryHooksRecord SpMemoryHooks = {SpHookAlloc, SpHookAllocArray, SpHookReserved, SpHookFree};

PVOID SpMallocAligned(LONG bytes)
{
    if (bytes <= 0)
        return NULL;
    UCHAR *raw = (UCHAR *)SpMemoryHooks.pfnAlloc((ULONG)bytes + 40);
    if (!raw)
        return NULL;
    // The user block starts at the last 32-byte boundary at or below raw + 39,
    // that is 8 to 39 bytes into the raw block, leaving room for the raw address.
    UCHAR *user = (UCHAR *)(((ULONG_PTR)raw + 39) & ~(ULONG_PTR)31);
    memcpy(user - 8, &raw, sizeof(raw));
    return user;
}

void SpFreeAligned(PVOID block)
{
    if (!block)
        return;
    PVOID raw;
    memcpy(&raw, (UCHAR *)block - 8, sizeof(raw));
    SpMemoryHooks.pfnFree(raw);
}
