// Clock: the one source of time and sleep for the service.
//
// Wall time is for timestamps (log lines, file stamps); the monotonic time is for deadlines and
// timer countdowns. Code that waits calls Sleep on the same clock, so tests that inject a
// ManualClock run the long waits (15 s pauses, 35 s answers) instantly.
//
// Threading: SystemClock is safe from any thread. ManualClock is safe from any thread too (its
// state is guarded), but a test normally drives it from one.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace verkbro {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Millis = std::chrono::milliseconds;

  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual WallTime Now() const = 0;
  // The current monotonic time; never goes backwards.
  virtual MonoTime Monotonic() const = 0;
  // Blocks the calling thread for `duration` (a ManualClock advances itself instead).
  virtual void Sleep(Millis duration) = 0;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  WallTime Now() const override;
  MonoTime Monotonic() const override;
  void Sleep(Millis duration) override;
};

// Returns the process-wide system clock. Never null; lives until the process ends.
Clock& DefaultClock();

// A clock that only moves when told to. Sleep advances both times by the duration and returns at
// once; SleepCount/SleptTotal let a test see that a wait happened.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{});

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  void Sleep(Millis duration) override;

  // Moves both clocks forward by `duration`.
  void Advance(Millis duration);
  // Sets the wall time (the monotonic time moves forward by the same amount, never backwards).
  void SetNow(WallTime now);

  int SleepCount() const;
  Millis SleptTotal() const;

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  MonoTime mono_;
  int sleep_count_ = 0;
  Millis slept_{0};
};

}  // namespace verkbro
