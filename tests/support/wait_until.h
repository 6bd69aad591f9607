// Waiting in tests for something another thread or process brings about: a poll with a deadline.
//
// Tests never sleep a fixed time and hope; they ask again every few milliseconds until the
// condition holds or the deadline passes, and a miss fails with what was awaited and for how long:
//
//   ASSERT_TRUE(WaitUntil([&] { return fs::exists(file); }, 10s, "the output file"));
//
// Threading: `done` runs on the calling thread; it must be safe to call while the awaited work
// runs elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace verkbro::test {

// Calls `done` until it returns true (success) or `timeout` has passed since the call (failure
// naming `what` and the time waited). `done` is called once more at the deadline, so a condition
// that holds just then still succeeds. `poll` is the pause between two calls.
inline ::testing::AssertionResult WaitUntil(const std::function<bool()>& done,
                                            std::chrono::milliseconds timeout, const std::string& what,
                                            std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (done()) break;
      return ::testing::AssertionFailure()
             << "timed out after " << timeout.count() << " ms waiting for " << what;
    }
    std::this_thread::sleep_for(poll);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace verkbro::test
