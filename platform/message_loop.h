// MessageLoop: the queue and dispatcher of the one service thread.
//
// Other threads (the signal watcher, an OPC UA client's I/O thread) hand work to the service thread
// only by posting a task; the service thread runs the tasks in the order they were posted, and the
// due Timer events (platform/timer.h) after them, from ProcessRequests. A task may be tagged with
// the object it belongs to, so that the tasks still queued for an object can be dropped when the
// object is released.
//
// Threading: Post, DropTasksFor, Terminate and Terminated may be called from any thread. Everything
// else, and every Timer of the loop, belongs to the thread that runs ProcessRequests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace verkbro {

struct TimerState;

class MessageLoop {
 public:
  // Receives the message of an exception that escaped a timer event.
  using ErrorSink = std::function<void(const std::string& message)>;

  // REQUIRES: `clock` outlives the loop.
  explicit MessageLoop(Clock& clock = DefaultClock());
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Queues `task` to run on the loop's thread. `owner` (may be null) tags the task for
  // DropTasksFor. Thread-safe; wakes a waiting ProcessRequests.
  void Post(std::function<void()> task, const void* owner = nullptr);

  // Removes every queued task tagged with `owner`; returns how many were removed. A task that is
  // already running is not affected. Thread-safe.
  std::size_t DropTasksFor(const void* owner);

  // Number of queued tasks. Thread-safe.
  std::size_t PendingTasks() const;

  // Makes ProcessRequests(true) return after the task or event that is running. Thread-safe.
  void Terminate();
  bool Terminated() const;

  // Runs the queued tasks, then the due timer events. With `wait` true it keeps going, sleeping
  // until the next task or due timer, until Terminate is called; with `wait` false it makes one
  // pass and returns. An exception that escapes a task propagates to the caller (the task is gone
  // from the queue, so calling again goes on with the next one). An exception that escapes a timer
  // event goes to the timer error sink; without a sink it propagates too.
  void ProcessRequests(bool wait);

  // One pass without waiting: returns the number of tasks and timer events that ran.
  int RunPending();

  void SetTimerErrorSink(ErrorSink sink);

  Clock& clock() const { return clock_; }

 private:
  friend class Timer;
  struct Task {
    std::function<void()> fn;
    const void* owner;
  };

  void AddTimer(const std::shared_ptr<TimerState>& timer);
  void RemoveTimer(const TimerState* timer);
  // Earliest due time of the enabled timers, or false when none runs.
  bool NextDue(Clock::MonoTime* due) const;
  int RunTasks();
  int RunDueTimers();

  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool terminated_ = false;
  ErrorSink timer_error_sink_;
  std::vector<std::shared_ptr<TimerState>> timers_;  // loop thread only
};

}  // namespace verkbro
