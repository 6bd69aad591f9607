/*
 * Implements the real clock over the standard system and steady clocks, and a manual clock whose
 * wall and monotonic times move only through Sleep, Advance or SetNow. DefaultClock hands out one
 * function-local static SystemClock, built on the first call. Every ManualClock member takes the
 * same mutex, so its two times and its sleep counters are read and changed together.
 */
#include "platform/clock.h"

#include <thread>

namespace verkbro {

Clock::WallTime SystemClock::Now() const {
  return std::chrono::system_clock::now();
}

Clock::MonoTime SystemClock::Monotonic() const {
  return std::chrono::steady_clock::now();
}

void SystemClock::Sleep(Millis duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

Clock& DefaultClock() {
  static SystemClock clock;
  return clock;
}

// The monotonic time of a ManualClock starts at an arbitrary fixed point well after the epoch so
// that "now minus interval" never underflows.
ManualClock::ManualClock(WallTime start) : wall_(start), mono_(MonoTime{} + std::chrono::hours(24)) {}

Clock::WallTime ManualClock::Now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wall_;
}

Clock::MonoTime ManualClock::Monotonic() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mono_;
}

// Every call counts as a sleep, even one of zero or negative length, but only a positive duration
// moves the times and the total.
void ManualClock::Sleep(Millis duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++sleep_count_;
  if (duration.count() > 0) {
    slept_ += duration;
    wall_ += duration;
    mono_ += duration;
  }
}

void ManualClock::Advance(Millis duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (duration.count() <= 0) return;
  wall_ += duration;
  mono_ += duration;
}

void ManualClock::SetNow(WallTime now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (now > wall_) mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(now - wall_);
  wall_ = now;
}

int ManualClock::SleepCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleep_count_;
}

Clock::Millis ManualClock::SleptTotal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slept_;
}

}  // namespace verkbro
