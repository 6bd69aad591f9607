/*
 * Timer is a handle to a shared TimerState that the loop registers at construction and removes at
 * destruction. Each setter changes the state and resets the due time to now plus the interval on
 * the loop's clock. The loop fires the timer only while TimerState::Running holds.
 */
#include "platform/timer.h"

#include <utility>

#include "platform/timer_state.h"

namespace verkbro {

namespace {

void Restart(TimerState& state, const Clock& clock) {
  state.due = clock.Monotonic() + state.interval;
}

}  // namespace

Timer::Timer(MessageLoop& loop) : loop_(loop), state_(std::make_shared<TimerState>()) {
  loop_.AddTimer(state_);
}

Timer::~Timer() {
  // released is set before RemoveTimer, so a loop still holding the state during the timer's own
  // event never fires it again.
  state_->released = true;
  state_->enabled = false;
  loop_.RemoveTimer(state_.get());
}

bool Timer::Enabled() const {
  return state_->enabled;
}

void Timer::SetEnabled(bool enabled) {
  if (state_->enabled == enabled) return;
  state_->enabled = enabled;
  Restart(*state_, loop_.clock());
}

Timer::Millis Timer::Interval() const {
  return state_->interval;
}

void Timer::SetInterval(Millis interval) {
  // A negative interval becomes 0, and 0 keeps the timer from running.
  if (interval.count() < 0) interval = Millis(0);
  if (state_->interval == interval) return;
  state_->interval = interval;
  Restart(*state_, loop_.clock());
}

void Timer::SetOnTimer(std::function<void()> on_timer) {
  state_->on_timer = std::move(on_timer);
  Restart(*state_, loop_.clock());
}

}  // namespace verkbro
