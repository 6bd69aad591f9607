// A manual clock for tests whose waits must let something else take a step: every Sleep advances
// the manual time (platform/clock.h ManualClock) and then runs `onSleep`, e.g. a scripted peer's
// next step or a change to the in-memory server, so a wait of seconds runs instantly and still
// sees the other side move.
//
// Threading: as ManualClock; `onSleep` runs on the sleeping thread and is set before the clock is
// in use.
#pragma once

#include <functional>

#include "platform/clock.h"

namespace verkbro::test {

class HookedClock final : public Clock {
 public:
  // Starts both times at `start`.
  explicit HookedClock(WallTime start) : clock(start) {}

  WallTime Now() const override { return clock.Now(); }
  MonoTime Monotonic() const override { return clock.Monotonic(); }
  // Advances the manual time by `duration`, then runs `onSleep` when set.
  void Sleep(Millis duration) override {
    clock.Sleep(duration);
    if (onSleep) onSleep();
  }

  ManualClock clock;  // the time itself, for Advance, SetNow and the sleep counts
  std::function<void()> onSleep;
};

}  // namespace verkbro::test
