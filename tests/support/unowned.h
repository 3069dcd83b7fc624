// The IUnknown part of a double the test owns and hands out by pointer only:
// it answers no interface query and counts no references.
#pragma once

#include "platform/standin.h"

namespace uactest
{
template <class Interface> class Unowned : public Interface
{
  public:
    STDMETHODIMP QueryInterface(REFIID, PVOID *out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return 1;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return 1;
    }
};
} // namespace uactest
