// Helpers every test uses: the clean-end check and fault expectations.
#pragma once

#include "platform/standin.h"

#include <gtest/gtest.h>

#include <string>

namespace uactest
{
// Lets queued work finish, then fails the test for any handle still open, any
// user process not ended, any pool block still live and any verifier fault
// nobody took.
void CheckCleanEnd();

// A fixture whose tests end with the clean-end check.
class Test : public testing::Test
{
  protected:
    void TearDown() override
    {
        CheckCleanEnd();
    }
};

// Takes the recorded faults and checks that exactly those of `fault` occurred
// and each message holds `text`.
inline ::testing::AssertionResult TookFault(standin::verifier::Fault fault, const std::string &text,
                                            size_t count = 1)
{
    auto failures = standin::verifier::TakeFailures();
    size_t n = 0;
    std::string all;
    for (auto &f : failures)
    {
        all += "\n  " + f.message;
        if (f.fault == fault && f.message.find(text) != std::string::npos)
            ++n;
    }
    if (n == count && failures.size() == count)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << count << " fault(s) of kind \""
                                         << standin::verifier::FaultName(fault) << "\" mentioning \"" << text
                                         << "\", got:" << (all.empty() ? " none" : all);
}
} // namespace uactest
