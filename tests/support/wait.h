// Waits that fail the test at their deadline. QTestLib's QTRY_ macros report to a
// QTest run, which a GoogleTest program does not have: a wait of theirs that times
// out lets the test pass.
#pragma once

#include <QTest>

#include <gtest/gtest.h>

// Runs the events until `condition` holds; when it still does not after `ms`
// milliseconds, fails the test and returns from the function. More context can be
// streamed after it: KV_ASSERT_WAIT(done, 1000) << "what was awaited";
#define KV_ASSERT_WAIT(condition, ms)                                           \
  ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, ms)) \
      << "still not true after " << (ms) << " ms: " #condition " "
