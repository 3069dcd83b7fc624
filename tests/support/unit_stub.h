// The part of IUacUnit that doubles of units share: no sources, and value
// transfers, starts and stops that succeed without doing anything. A double
// answers its identity, its references and what it adds.
#pragma once

#include "control/control.h"

namespace uactest
{
class InertUnit : public IUacUnit
{
  public:
    STDMETHODIMP_(ULONG) GetSourceCount() override
    {
        return 0;
    }
    STDMETHODIMP GetSourceIds(ULONG *, ULONG *) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP ApplyValues() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP RefreshFromDevice() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP OnStart() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP OnStop() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SetSourceIds(ULONG, const ULONG *) override
    {
        return STATUS_SUCCESS;
    }
};

// The part of IOutputSelector that doubles share: no types to list or select,
// no change pending, clients and Init taken and dropped. A double answers
// its kind and what it adds.
class InertOutputSelector : public IOutputSelector
{
  public:
    STDMETHODIMP GetTypeCount(ULONG *count) override
    {
        *count = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetTypes(ULONG *) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP SelectType(ULONG) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) IsTypeChanged() override
    {
        return 0;
    }
    STDMETHODIMP ClearTypeChanged() override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP AddClient(IOutputTypeClient *) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP Init(ULONG, ULONG, const ULONG *) override
    {
        return STATUS_SUCCESS;
    }
};
} // namespace uactest
