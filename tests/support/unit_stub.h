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
} // namespace uactest
