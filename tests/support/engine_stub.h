// The part of IStreamEngine that doubles of engines which never stream share:
// the effect-chain slots and Init answer STATUS_NOT_IMPLEMENTED.
#pragma once

#include "stream/stream.h"

namespace uactest
{
class NonStreamingEngine : public IStreamEngine
{
  public:
    STDMETHODIMP ProcessEffectsAtDpc(PVOID, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP ProcessEffects(PVOID, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP RunProcessorNodes(PVOID, ULONG, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP RunProcessListPcm(PVOID, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP RunProcessList(ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP RunProcess2ListPcm(PVOID, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP RunProcess2List(ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP Init(ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
};
} // namespace uactest
