// An engine for tests of the effect chain: made and initialised by the test,
// with its engine buffers, in the current format the test sets (the client
// operations set it when a stream opens), and the chain run as a stream runs
// it: at DISPATCH_LEVEL.
#pragma once

#include "stream/StreamEngine.h"
#include "stream/test_iso_stream.h"

#include <gtest/gtest.h>

namespace streamtest
{
class ChainEngine : public CStreamEngine
{
  public:
    ChainEngine() : CStreamEngine(NULL, 1)
    {
    }
    void SetCurrentFormat(const WAVEFORMATEXTENSIBLE &f)
    {
        m_CurrentWaveFormat = f;
    }
};

struct ChainEngineRef
{
    ChainEngine *p;
    explicit ChainEngineRef(const WAVEFORMATEXTENSIBLE &format, bool buffers = true)
    {
        p = new (NonPagedPool, STREAM_ENGINE_POOL_TAG) ChainEngine();
        p->NonDelegatingAddRef();
        EXPECT_EQ(p->Init(STREAM_DIRECTION_RENDER), STATUS_SUCCESS);
        if (buffers)
            EXPECT_EQ(AllocateEngineBuffers(p), STATUS_SUCCESS);
        p->SetCurrentFormat(format);
    }
    ~ChainEngineRef()
    {
        p->NonDelegatingRelease();
    }
    ChainEngineRef(const ChainEngineRef &) = delete;
    ChainEngineRef &operator=(const ChainEngineRef &) = delete;
    ChainEngine *operator->()
    {
        return p;
    }
    NTSTATUS Run(void *buffer, ULONG bytes)
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS status = p->ProcessEffectsAtDpc(buffer, bytes);
        KeLowerIrql(old);
        return status;
    }
};
} // namespace streamtest
