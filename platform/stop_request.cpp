/*
 * Keeps a single process-wide stop flag under a mutex with a condition variable. Setting it wakes
 * every waiter, and a sleep on the real clock waits on that condition.
 */
#include "platform/stop_request.h"

#include <condition_variable>
#include <mutex>

namespace verkbro {

namespace {

struct StopState {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
};

StopState& State() {
  static StopState state;
  return state;
}

}  // namespace

bool StopRequested() {
  StopState& s = State();
  std::lock_guard lock(s.mutex);
  return s.requested;
}

void SetStopRequested(bool requested) {
  StopState& s = State();
  {
    std::lock_guard lock(s.mutex);
    s.requested = requested;
  }
  s.changed.notify_all();
}

void SleepUnlessStopRequested(Clock& clock, Clock::Millis duration) {
  if (StopRequested()) return;
  // An injected clock cannot be woken by the condition variable, so it sleeps the full duration.
  if (&clock != &DefaultClock()) {
    clock.Sleep(duration);
    return;
  }
  StopState& s = State();
  std::unique_lock lock(s.mutex);
  // The predicate ends the wait as soon as a stop is raised and guards against spurious wakeups.
  s.changed.wait_for(lock, duration, [&] { return s.requested; });
}

}  // namespace verkbro
