#include "platform/message_loop.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/timer_state.h"

namespace verkbro {

MessageLoop::MessageLoop(Clock& clock) : clock_(clock) {}

MessageLoop::~MessageLoop() {
  // Tasks still queued are destroyed while the timer list still exists: a task may own a Timer
  // (a release deferred out of its own event), whose destructor unregisters it here.
  std::deque<Task> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(tasks_);
  }
  left.clear();
}

void MessageLoop::Post(std::function<void()> task, const void* owner) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(Task{std::move(task), owner});
  }
  wake_.notify_all();
}

std::size_t MessageLoop::DropTasksFor(const void* owner) {
  std::deque<Task> dropped;  // destroyed outside the lock: a task's captures may do anything
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto keep = std::stable_partition(tasks_.begin(), tasks_.end(),
                                      [owner](const Task& t) { return t.owner != owner; });
    std::move(keep, tasks_.end(), std::back_inserter(dropped));
    tasks_.erase(keep, tasks_.end());
  }
  return dropped.size();
}

std::size_t MessageLoop::PendingTasks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

void MessageLoop::Terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
  }
  wake_.notify_all();
}

bool MessageLoop::Terminated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminated_;
}

void MessageLoop::SetTimerErrorSink(ErrorSink sink) {
  timer_error_sink_ = std::move(sink);
}

void MessageLoop::AddTimer(const std::shared_ptr<TimerState>& timer) {
  timers_.push_back(timer);
}

void MessageLoop::RemoveTimer(const TimerState* timer) {
  std::erase_if(timers_, [timer](const std::shared_ptr<TimerState>& t) { return t.get() == timer; });
}

bool MessageLoop::NextDue(Clock::MonoTime* due) const {
  bool any = false;
  for (const auto& t : timers_) {
    if (!t->Running()) continue;
    if (!any || t->due < *due) *due = t->due;
    any = true;
  }
  return any;
}

int MessageLoop::RunTasks() {
  // Only the tasks queued before this pass run now; tasks they post wait for the next pass, so a
  // task that re-posts itself cannot starve the timers.
  std::size_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = tasks_.size();
  }
  int ran = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty() || terminated_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    ++ran;
    task.fn();
  }
  return ran;
}

int MessageLoop::RunDueTimers() {
  const Clock::MonoTime now = clock_.Monotonic();
  std::vector<std::shared_ptr<TimerState>> due;
  for (const auto& t : timers_) {
    if (t->Running() && t->due <= now) due.push_back(t);
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
  int ran = 0;
  for (const auto& t : due) {
    // An earlier event of this pass may have released, disabled or re-armed this timer.
    if (!t->Running() || t->due > now || Terminated()) continue;
    // The next tick is one interval after the one that is due; a tick that is late fires once and
    // the cadence goes on from now.
    Clock::MonoTime next = t->due + t->interval;
    if (next <= now) next = now + t->interval;
    t->due = next;
    ++ran;
    // Keep the event function alive even if the event releases its timer.
    std::function<void()> event = t->on_timer;
    try {
      event();
    } catch (const std::exception& e) {
      if (!timer_error_sink_) throw;
      timer_error_sink_(e.what());
    } catch (...) {
      if (!timer_error_sink_) throw;
      timer_error_sink_("unknown exception");
    }
  }
  return ran;
}

int MessageLoop::RunPending() {
  int ran = RunTasks();
  if (!Terminated()) ran += RunDueTimers();
  return ran;
}

void MessageLoop::ProcessRequests(bool wait) {
  if (!wait) {
    RunPending();
    return;
  }
  while (!Terminated()) {
    RunPending();
    std::unique_lock<std::mutex> lock(mutex_);
    if (terminated_ || !tasks_.empty()) continue;
    Clock::MonoTime due;
    lock.unlock();
    const bool has_timer = NextDue(&due);
    lock.lock();
    if (terminated_ || !tasks_.empty()) continue;
    if (!has_timer) {
      wake_.wait(lock, [this] { return terminated_ || !tasks_.empty(); });
      continue;
    }
    const auto remaining = due - clock_.Monotonic();
    if (remaining.count() > 0) {
      wake_.wait_for(lock, remaining, [this] { return terminated_ || !tasks_.empty(); });
    }
  }
}

}  // namespace verkbro
