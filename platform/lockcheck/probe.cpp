// The lock check's own probe: the UAC_THREAD_SAFETY configuration builds it
// once reading a guarded field under its spin lock, which must build, and once
// without the lock, which must not. It is built with the driver's own compile
// options (globaltopo/CMakeLists.txt), so the check cannot pass by checking
// nothing (annotations that expand to nothing, a flag the driver lost).
#include "platform/kernel.h"

struct Probe
{
    KSPIN_LOCK Lock;
    _Guarded_by_(Lock) ULONG Count;

    ULONG Read()
    {
#if PROBE_LOCK_HELD
        KIRQL irql;
        KeAcquireSpinLock(&Lock, &irql);
        ULONG ulCount = Count;
        KeReleaseSpinLock(&Lock, irql);
        return ulCount;
#else
        return Count;
#endif
    }
};

ULONG ProbeRead(Probe *pProbe)
{
    return pProbe->Read();
}
