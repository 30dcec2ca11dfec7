// A bound of the test's own on a wait that should end by a time-out of its own (a
// synchronous call to a server that answers nothing): should that time-out be lost,
// the wait would hang until ctest ends the program without a word. Past the bound, the
// watchdog ends the program at once, saying which wait of which test hung.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace kvtest {

// Watches from its making to its end: `what` names the wait and its own time-out.
class Watchdog {
 public:
  Watchdog(const std::string& what, std::chrono::milliseconds bound)
      : thread_([this, what = testName() + ": " + what, bound] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (ended_.wait_for(lock, bound, [this] { return done_; })) return;
          std::fflush(stdout);
          std::fprintf(stderr, "%s has not returned after %lld ms: its own time-out was lost. Ending the program.\n",
                       what.c_str(), static_cast<long long>(bound.count()));
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  static std::string testName() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("the program");
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace kvtest
