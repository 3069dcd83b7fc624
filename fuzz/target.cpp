// One libFuzzer target: each input runs its scenario from start to removal,
// and a verifier fault (a leak, a lock or IRQL misuse, a hang) aborts the
// process as a crash would.
#include "fuzz/harness/common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    uacfuzz::InitProcess(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uacfuzz::UAC_FUZZ_RUN(data, size);
    return 0;
}
