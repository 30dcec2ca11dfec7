// A test program with tests that skip, pass and fail, for the checks of the test main
// (testsupport_test.cpp), which chooses among them with --gtest_filter.
#include <gtest/gtest.h>

TEST(Probe, Skips) { GTEST_SKIP() << "what it needs is not there"; }
TEST(Probe, SkipsToo) { GTEST_SKIP() << "nor this"; }
TEST(Probe, Passes) { SUCCEED(); }
TEST(Probe, Fails) { FAIL() << "as it should"; }
