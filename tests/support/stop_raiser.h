// Raises the process's stop request (platform/stop_request.h) from another thread, as the service
// framework does when a stop or shutdown is asked for, once the work under test is under way, and
// lowers it again when the object goes.
//
//   StopRaiser stop([&] { return server.Requests().size() == 1; });  // the call is in flight
//   ... the call ...
//   EXPECT_LT(stop.SinceRaised(), 5s);
//
// Threading: `ready` runs on the raiser's own thread; the rest on the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/stop_request.h"

namespace verkbro::test {

class StopRaiser {
 public:
  using Clock = std::chrono::steady_clock;

  // Asks `ready` every few milliseconds for at most a minute, then raises the request (also when
  // `ready` never held, so the call under test is not left waiting).
  explicit StopRaiser(std::function<bool()> ready)
      : thread_([this, ready = std::move(ready)] {
          const auto deadline = Clock::now() + std::chrono::minutes(1);
          while (!ready() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          raisedAt_ = Clock::now().time_since_epoch().count();
          SetStopRequested(true);
        }) {}
  ~StopRaiser() {
    thread_.join();
    SetStopRequested(false);
  }
  StopRaiser(const StopRaiser&) = delete;
  StopRaiser& operator=(const StopRaiser&) = delete;

  // How long ago the request was raised; zero while it is not yet raised.
  std::chrono::milliseconds SinceRaised() const {
    const auto raised = raisedAt_.load();
    if (raised == 0) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                 Clock::time_point(Clock::duration(raised)));
  }

 private:
  std::atomic<Clock::rep> raisedAt_{0};
  std::thread thread_;
};

}  // namespace verkbro::test
