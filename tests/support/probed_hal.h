// A device model whose probe adds the test's nodes in their order; the probe
// fails as the first node the model refuses.
#pragma once

#include "core/AudioHal.h"

#include <vector>

namespace uactest
{
template <class Node> class ProbedHal : public CAudioHal
{
  public:
    explicit ProbedHal(std::vector<Node *> nodes) : CAudioHal(nullptr), m_nodes(std::move(nodes))
    {
    }
    STDMETHODIMP ProbeDevice() override
    {
        for (Node *n : m_nodes)
        {
            NTSTATUS status = AddNode(n);
            if (!NT_SUCCESS(status))
                return status;
        }
        return STATUS_SUCCESS;
    }

  private:
    std::vector<Node *> m_nodes;
};
} // namespace uactest
