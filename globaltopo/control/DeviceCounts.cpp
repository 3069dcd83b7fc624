// Counts that come from the device bound the work they cause. A vendor
// control map, an output-type list or a rate list whose count a device
// inflates (a lie, or a flipped bit on the wire) must not turn into tens of
// thousands of requests, channels or registry values: each count is bounded
// here by what the descriptors and the driver can use, before it sizes a
// request, an allocation or a loop.
#include "control/UacUnits.h"

#define OUTPUT_TYPE_VALUE 0x0800
#define OUTPUT_TYPE_HEAD_BYTES 2
#define OUTPUT_TYPE_ENTRY_BYTES 6
#define MAX_CHANNEL_ENTRIES 256 // the master and channels 1 to 255

ULONG EntriesInOneTransfer(ULONG ulHeadBytes, ULONG ulEntryBytes)
{
    if (!ulEntryBytes || ulHeadBytes >= MAX_CONTROL_TRANSFER_BYTES)
        return 0;
    return (MAX_CONTROL_TRANSFER_BYTES - ulHeadBytes) / ulEntryBytes;
}

ULONG VendorMapRequestBytes(ULONG ulReported, ULONG ulHeaderBytes, ULONG ulEntryBytes, LONG lLogicalChannels)
{
    ULONG ulEntries = lLogicalChannels > 0 ? (ULONG)lLogicalChannels + 1 : 1;
    if (ulEntries > MAX_CHANNEL_ENTRIES)
        ulEntries = MAX_CHANNEL_ENTRIES;
    ULONG ulMost = ulHeaderBytes + ulEntries * ulEntryBytes;
    return ulReported < ulMost ? ulReported : ulMost;
}

NTSTATUS ReadOutputTypes(CUacEntity *pEntity, USHORT usFunction, UCHAR ucRequest, ULONG (*pfnKind)(ULONG),
                         ULONG ulPoolTag, USHORT *pusRawTypes, ULONG *pulCount)
{
    PAGED_CODE();
    *pulCount = 0;
    UCHAR aucCount[OUTPUT_TYPE_HEAD_BYTES] = {0, 0};
    if (!NT_SUCCESS(pEntity->SendFixed(usFunction, TRUE, ucRequest, OUTPUT_TYPE_VALUE, aucCount, sizeof(aucCount))))
        return STATUS_SUCCESS;
    ULONG ulReported = aucCount[0] | aucCount[1] << 8;
    // A list no reply can hold is no list; more entries than the driver has
    // kinds are never asked for.
    if (ulReported < 2 || ulReported > EntriesInOneTransfer(OUTPUT_TYPE_HEAD_BYTES, OUTPUT_TYPE_ENTRY_BYTES))
        return STATUS_SUCCESS;
    ULONG ulAsked = ulReported < ENDPOINT_KIND_COUNT ? ulReported : ENDPOINT_KIND_COUNT;
    ULONG ulBytes = OUTPUT_TYPE_HEAD_BYTES + ulAsked * OUTPUT_TYPE_ENTRY_BYTES;
    UCHAR *pList = static_cast<UCHAR *>(ExAllocatePoolZero(NonPagedPool, ulBytes, ulPoolTag));
    if (!pList)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG ulReceived = 0;
    NTSTATUS status = pEntity->SendRequest(usFunction, TRUE, ucRequest, OUTPUT_TYPE_VALUE, pList, ulBytes, &ulReceived);
    if (NT_SUCCESS(status))
    {
        // Only entries that arrived whole count; a kind listed again adds
        // nothing a selection could reach.
        ULONG ulWhole =
            ulReceived > OUTPUT_TYPE_HEAD_BYTES ? (ulReceived - OUTPUT_TYPE_HEAD_BYTES) / OUTPUT_TYPE_ENTRY_BYTES : 0;
        ULONG aulKinds[ENDPOINT_KIND_COUNT];
        for (ULONG i = 0; i < ulWhole && *pulCount < ENDPOINT_KIND_COUNT; ++i)
        {
            const UCHAR *pEntry = pList + OUTPUT_TYPE_HEAD_BYTES + i * OUTPUT_TYPE_ENTRY_BYTES;
            USHORT usRaw = (USHORT)(pEntry[0] | pEntry[1] << 8);
            ULONG ulKind = pfnKind(usRaw);
            BOOLEAN bListed = FALSE;
            for (ULONG k = 0; k < *pulCount; ++k)
                bListed = bListed || aulKinds[k] == ulKind;
            if (bListed)
                continue;
            aulKinds[*pulCount] = ulKind;
            pusRawTypes[(*pulCount)++] = usRaw;
        }
    }
    ExFreePoolWithTag(pList, ulPoolTag);
    return status;
}
