// Timer: a countdown timer on a MessageLoop, with the behaviour the service's modules rely on.
//
// A timer runs while it is Enabled, has an Interval above 0 and an OnTimer event. Changing Enabled
// or Interval restarts the countdown from the moment of the change (setting the value it already
// has does nothing); setting OnTimer always restarts it. Events run on the loop's thread from
// ProcessRequests; a tick that comes late (the thread was busy) fires once and the cadence goes on from
// there, ticks never pile up. Inside its own event a timer may be disabled, re-armed, given a new interval or
// released (destroyed); a released timer never fires again, not even a tick that was already due.
//
// Threading: create, use and release a timer on the loop's thread (or while the loop does not run).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/message_loop.h"

namespace verkbro {

class Timer {
 public:
  using Millis = std::chrono::milliseconds;

  // A disabled timer with an interval of 1000 ms and no event. REQUIRES: `loop` outlives it.
  explicit Timer(MessageLoop& loop);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  bool Enabled() const;
  void SetEnabled(bool enabled);
  Millis Interval() const;
  void SetInterval(Millis interval);
  void SetOnTimer(std::function<void()> on_timer);

  // A free integer for the owner (a tick counter, for example).
  int Tag = 0;

 private:
  MessageLoop& loop_;
  std::shared_ptr<TimerState> state_;
};

}  // namespace verkbro
