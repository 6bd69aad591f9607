// TimerState: the part of a Timer that its MessageLoop keeps. Internal to timer.cpp and
// message_loop.cpp. The loop holds it by shared_ptr while an event runs, so a Timer destroyed
// inside its own event leaves the state (and the running event function) alive until the event
// returns.
#pragma once

#include <chrono>
#include <functional>

#include "platform/clock.h"

namespace verkbro {

struct TimerState {
  bool enabled = false;
  bool released = false;
  std::chrono::milliseconds interval{1000};
  std::function<void()> on_timer;
  Clock::MonoTime due{};

  bool Running() const { return enabled && !released && interval.count() > 0 && static_cast<bool>(on_timer); }
};

}  // namespace verkbro
