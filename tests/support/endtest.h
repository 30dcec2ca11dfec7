// Helpers whose failure ends the test. GoogleTest's fatal checks (ASSERT_*, FAIL(),
// KV_ASSERT_WAIT) return only from the function they are in: in a helper they leave
// the helper, and the test goes on with what the helper did not do (a run without
// rows, a view without its recordset), where it may crash the whole test program. A
// helper whose steps run through runOrEndTest() throws instead, and GoogleTest reports
// the test failed and goes on with the next one.
//
// Call such a helper from a test, its SetUp or a function they call, never from an
// event handler or a timer's callback: no exception may cross Qt's event loop.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kvtest {

class TestEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs a helper's steps; a fatal failure among them ends the test.
template <class Steps>
void runOrEndTest(const char* helper, Steps&& steps) {
  steps();
  if (::testing::Test::HasFatalFailure())
    throw TestEnded(std::string(helper) + " failed (see the failure above); the test ends here");
}

}  // namespace kvtest
