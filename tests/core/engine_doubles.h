// Doubles of stream engines and output-select nodes, and device families
// whose probe adds the test's engines: for tests of what the device does
// with its engines before the streaming code exists.
#pragma once

#include "core/DeviceFamily.h"
#include "support/engine_stub.h"
#include "support/unit_stub.h"
#include "support/verifier_check.h"

#include <memory>
#include <string>
#include <vector>

namespace coretest
{
using Log = std::vector<std::string>;

// An output-select node whose type change the test sets.
class FakeSelect : public uactest::InertUnit, public uactest::InertOutputSelector
{
  public:
    STDMETHODIMP QueryInterface(REFIID iid, PVOID *out) override
    {
        if (iid == IID_IOutputSelector)
            *out = static_cast<IOutputSelector *>(this);
        else if (iid == IID_IUacUnit || iid == IID_IUnknown)
            *out = static_cast<IUacUnit *>(this);
        else
        {
            *out = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return 1;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return 1;
    }
    STDMETHODIMP_(ULONG) GetId() override
    {
        return 9;
    }
    STDMETHODIMP_(ULONG) GetNodeType() override
    {
        return UacNodeOutputSelect;
    }
    STDMETHODIMP GetKind(ULONG *type) override
    {
        *type = kind;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) IsTypeChanged() override
    {
        return changed;
    }
    STDMETHODIMP ClearTypeChanged() override
    {
        changed = 0;
        return STATUS_SUCCESS;
    }
    ULONG kind = 0;
    ULONG changed = 0;
};

// A stream engine that records what the family asks of it.
class FakeEngine : public uactest::NonStreamingEngine
{
  public:
    FakeEngine(Log *log, std::string tag, ULONG direction, ULONG kind, std::u16string name)
        : m_log(log), m_tag(std::move(tag)), m_direction(direction), m_kind(kind), name(std::move(name))
    {
    }
    STDMETHODIMP_(ULONG) GetDirection() override
    {
        return m_direction;
    }
    STDMETHODIMP_(ULONG) GetEndpointKind() override
    {
        if (rawKind != 0xFFFFFFFF)
            return rawKind;
        return select ? select->kind : m_kind;
    }
    STDMETHODIMP SetName(PCWSTR text) override
    {
        name = reinterpret_cast<const char16_t *>(text);
        m_log->push_back(m_tag + " name " + std::string(name.begin(), name.end()));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP GetName(PWSTR buffer) override
    {
        memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) GetNodeCount() override
    {
        return select ? 1 : 0;
    }
    STDMETHODIMP GetNode(ULONG index, IUacUnit **node) override
    {
        *node = index == 0 && select ? select.get() : nullptr;
        return *node ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP InstallWaveSubdevice(PDEVICE_OBJECT, PIRP, PUNKNOWN) override
    {
        m_log->push_back(m_tag + " install");
        return installStatus;
    }
    STDMETHODIMP RemoveWaveSubdevice(PDEVICE_OBJECT, PIRP, PUNKNOWN) override
    {
        m_log->push_back(m_tag + " remove at " + std::to_string(standin::Now() / standin::kMs));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP IsFormatSupported(PWAVEFORMATEXTENSIBLE) override
    {
        return STATUS_NO_MATCH;
    }
    STDMETHODIMP SetPowerState(DEVICE_POWER_STATE state) override
    {
        m_log->push_back(m_tag + " power D" + std::to_string((int)state - 1));
        return STATUS_SUCCESS;
    }
    std::unique_ptr<FakeSelect> select;
    NTSTATUS installStatus = STATUS_SUCCESS;
    ULONG rawKind = 0xFFFFFFFF; // a kind answered as it is, out of range included (0xFFFFFFFF: use m_kind)

  private:
    Log *m_log;
    std::string m_tag;
    ULONG m_direction, m_kind;

  public:
    std::u16string name;
};

// Families whose probe adds the test's engines and sets capability words.
template <class Base> class TestFamily : public Base
{
  public:
    template <class... A>
    TestFamily(std::vector<FakeEngine *> engines, EndpointCaps caps, A... args)
        : Base(args...), m_engines(std::move(engines)), m_caps(caps)
    {
    }
    STDMETHODIMP ProbeDevice() override
    {
        this->m_Caps = m_caps;
        for (FakeEngine *e : m_engines)
            this->AddStreamEngine(e);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP OnPowerUp() override
    {
        this->m_log->push_back("power up");
        return STATUS_SUCCESS;
    }
    Log *m_log = nullptr;

  private:
    std::vector<FakeEngine *> m_engines;
    EndpointCaps m_caps;
};
using Uac1Family = TestFamily<CUac1Device>;
using Uac2Family = TestFamily<CUac2Device>;

} // namespace coretest
