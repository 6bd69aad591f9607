// The message loop: posted tasks in order, posts from other threads, dropping the tasks of a
// released object, termination and exceptions.
#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/timer.h"

namespace verkbro {
namespace {

using std::chrono::milliseconds;

TEST(MessageLoopTest, RunsPostedTasksInOrderBeforeTimers) {
  ManualClock clock;
  MessageLoop loop(clock);
  std::vector<std::string> seen;
  Timer timer(loop);
  timer.SetInterval(milliseconds(10));
  timer.SetOnTimer([&] { seen.push_back("timer"); });
  timer.SetEnabled(true);
  // Twenty milliseconds make the 10 ms timer due, yet the expected list holds a single timer entry
  // for the pass.
  clock.Advance(milliseconds(20));
  loop.Post([&] {
    seen.push_back("a");
    loop.Post([&] { seen.push_back("c"); });  // waits for the next pass
  });
  loop.Post([&] { seen.push_back("b"); });
  loop.RunPending();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "timer"}));
  // The clock has not moved, so no timer entry follows c on the second pass.
  loop.RunPending();
  EXPECT_EQ(seen.back(), "c");
}

TEST(MessageLoopTest, PostsFromOtherThreadsAllArriveAndWakeTheLoop) {
  MessageLoop loop;
  std::atomic<int> count{0};
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) loop.Post([&] { ++count; });
    });
  }
  std::thread runner([&] { loop.ProcessRequests(true); });
  for (auto& t : threads) t.join();
  // Posting Terminate instead of calling it queues it after every earlier post, so all 2000
  // increments run before the loop ends.
  loop.Post([&] { loop.Terminate(); });
  runner.join();
  EXPECT_EQ(count.load(), kThreads * kPerThread);
}

TEST(MessageLoopTest, DropsTheQueuedTasksOfAReleasedObject) {
  MessageLoop loop;
  int a = 0;
  int b = 0;
  // Only the addresses serve as owner keys; both values being 0 does not matter.
  const int owner_a = 0;
  const int owner_b = 0;
  loop.Post([&] { ++a; }, &owner_a);
  loop.Post([&] { ++b; }, &owner_b);
  loop.Post([&] { ++a; }, &owner_a);
  // The call returns how many tasks it removed, here the two posted for owner_a.
  EXPECT_EQ(loop.DropTasksFor(&owner_a), 2u);
  loop.RunPending();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

TEST(MessageLoopTest, TaskExceptionPropagatesAndTheQueueGoesOn) {
  MessageLoop loop;
  int after = 0;
  loop.Post([] { throw std::runtime_error("boom"); });
  loop.Post([&] { ++after; });
  // The exception leaves ProcessRequests, but the second call still runs the task queued behind it
  // and does not rethrow.
  EXPECT_THROW(loop.ProcessRequests(false), std::runtime_error);
  loop.ProcessRequests(false);
  EXPECT_EQ(after, 1);
}

TEST(MessageLoopTest, WaitingLoopRunsRealTimersAndEndsOnTerminate) {
  MessageLoop loop;
  Timer timer(loop);
  int ticks = 0;
  timer.SetInterval(milliseconds(5));
  timer.SetOnTimer([&] {
    if (++ticks == 3) loop.Terminate();
  });
  timer.SetEnabled(true);
  // With the real clock the call waits until the third tick calls Terminate.
  loop.ProcessRequests(true);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(loop.Terminated());
}

TEST(MessageLoopTest, QueuedTaskOwningATimerIsReleasedSafelyWithTheLoop) {
  auto loop = std::make_unique<MessageLoop>();
  auto timer = std::make_shared<Timer>(*loop);
  timer->SetEnabled(true);
  // After the reset below, the queued task holds the only reference to the timer.
  loop->Post([timer] {});
  timer.reset();
  loop.reset();  // the task, and with it the timer, goes before the loop's timer list
}

// A manual sleep does not block; it moves wall and monotonic time by the same amount and records
// the count and total.
TEST(ClockTest, ManualClockSleepAdvancesBothTimes) {
  ManualClock clock;
  const auto wall = clock.Now();
  const auto mono = clock.Monotonic();
  clock.Sleep(milliseconds(15000));
  EXPECT_EQ(clock.Now() - wall, milliseconds(15000));
  EXPECT_EQ(clock.Monotonic() - mono, milliseconds(15000));
  EXPECT_EQ(clock.SleepCount(), 1);
  EXPECT_EQ(clock.SleptTotal(), milliseconds(15000));
}

}  // namespace
}  // namespace verkbro
