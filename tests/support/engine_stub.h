// The part of IStreamEngine that doubles of engines which never stream share:
// no interface to query, references counted in `refs`, no formats, the
// miniport factory and the topology taken and dropped, no callbacks; the
// effect-chain slots and Init answer STATUS_NOT_IMPLEMENTED.
#pragma once

#include "stream/stream.h"

namespace uactest
{
class NonStreamingEngine : public IStreamEngine
{
  public:
    STDMETHODIMP QueryInterface(REFIID, PVOID *out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return ++refs;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return --refs;
    }
    STDMETHODIMP_(ULONG) GetFormatCount() override
    {
        return 0;
    }
    STDMETHODIMP GetFormat(ULONG, PWAVEFORMATEXTENSIBLE) override
    {
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP SetWaveMiniportFactory(PFN_CREATE_WAVE_MINIPORT, REFCLSID) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetTopology(PUNKNOWN, PUNKNOWN) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID *) override
    {
        return STATUS_UNSUCCESSFUL;
    }
    STDMETHODIMP UnregisterCallback(PVOID) override
    {
        return STATUS_SUCCESS;
    }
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
    ULONG refs = 0;
};
} // namespace uactest
