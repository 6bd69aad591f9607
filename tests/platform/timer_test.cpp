// Timers on a message loop, driven by a manual clock: the countdown rules, late ticks, and what an
// event may do to its own timer.
#include "platform/timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/message_loop.h"

namespace verkbro {
namespace {

using std::chrono::milliseconds;

class TimerTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  MessageLoop loop_{clock_};

  // Advances the clock in steps of `step` and runs what is due after each step.
  void Run(milliseconds total, milliseconds step = milliseconds(10)) {
    for (milliseconds t{0}; t < total; t += step) {
      clock_.Advance(step);
      loop_.RunPending();
    }
  }
};

TEST_F(TimerTest, FiresEveryIntervalWhileEnabled) {
  Timer timer(loop_);
  int ticks = 0;
  timer.SetInterval(milliseconds(100));
  timer.SetOnTimer([&] { ++ticks; });
  Run(milliseconds(350));
  EXPECT_EQ(ticks, 0) << "a new timer is disabled";
  timer.SetEnabled(true);
  Run(milliseconds(350));
  EXPECT_EQ(ticks, 3);
  timer.SetEnabled(false);
  Run(milliseconds(500));
  EXPECT_EQ(ticks, 3);
}

TEST_F(TimerTest, NeedsIntervalAndEvent) {
  Timer timer(loop_);
  timer.SetEnabled(true);
  timer.SetInterval(milliseconds(0));
  int ticks = 0;
  timer.SetOnTimer([&] { ++ticks; });
  Run(milliseconds(2000), milliseconds(100));
  EXPECT_EQ(ticks, 0) << "interval 0 never runs";
}

TEST_F(TimerTest, ChangingEnabledOrIntervalRestartsTheCountdown) {
  Timer timer(loop_);
  std::vector<int> tick_times;
  int now = 0;
  timer.SetInterval(milliseconds(100));
  timer.SetOnTimer([&] { tick_times.push_back(now); });
  timer.SetEnabled(true);
  auto step = [&](int ms) {
    for (int i = 0; i < ms; i += 10) {
      clock_.Advance(milliseconds(10));
      now += 10;
      loop_.RunPending();
    }
  };
  step(80);
  timer.SetInterval(milliseconds(200));  // restarts: next tick 200 ms from now (t=280)
  step(150);
  EXPECT_TRUE(tick_times.empty());
  step(60);
  ASSERT_EQ(tick_times.size(), 1u);
  EXPECT_EQ(tick_times[0], 280);
  step(150);  // t=440
  timer.SetEnabled(false);
  timer.SetEnabled(true);  // restarts: next tick at 640, not 480
  step(190);
  EXPECT_EQ(tick_times.size(), 1u);
  step(20);
  ASSERT_EQ(tick_times.size(), 2u);
  EXPECT_EQ(tick_times[1], 640);
  // Setting the value it already has changes nothing.
  step(150);  // t=790, next due 840
  timer.SetInterval(milliseconds(200));
  timer.SetEnabled(true);
  step(60);
  EXPECT_EQ(tick_times.size(), 3u);
}

TEST_F(TimerTest, LateTickFiresOnceAndCadenceGoesOn) {
  Timer timer(loop_);
  int ticks = 0;
  timer.SetInterval(milliseconds(100));
  timer.SetOnTimer([&] { ++ticks; });
  timer.SetEnabled(true);
  clock_.Advance(milliseconds(1050));  // ten intervals pass while the thread is busy
  loop_.RunPending();
  EXPECT_EQ(ticks, 1);
  loop_.RunPending();
  EXPECT_EQ(ticks, 1);
  Run(milliseconds(100));
  EXPECT_EQ(ticks, 2);
}

TEST_F(TimerTest, EventMayDisableOrRearmItsOwnTimer) {
  Timer timer(loop_);
  int ticks = 0;
  timer.SetInterval(milliseconds(250));
  timer.SetOnTimer([&] {
    ++ticks;
    timer.SetEnabled(false);  // one-shot
  });
  timer.SetEnabled(true);
  Run(milliseconds(1000));
  EXPECT_EQ(ticks, 1);
  timer.SetEnabled(true);  // re-armed later, fires once more
  Run(milliseconds(1000));
  EXPECT_EQ(ticks, 2);

  int rearmed = 0;
  timer.SetOnTimer([&] {
    ++rearmed;
    timer.SetEnabled(false);
    if (rearmed < 3) timer.SetEnabled(true);
  });
  timer.SetEnabled(true);
  Run(milliseconds(2000));
  EXPECT_EQ(rearmed, 3);
}

TEST_F(TimerTest, EventMayReleaseItsOwnTimerAndMakeANewOne) {
  // The pattern of a restart: the event releases the timer that fired and creates its successor.
  auto timer = std::make_unique<Timer>(loop_);
  int first = 0;
  int second = 0;
  std::string captured = "kept alive while the event runs";
  timer->SetInterval(milliseconds(250));
  timer->SetOnTimer([&, captured] {
    ++first;
    timer.reset();
    EXPECT_EQ(captured, "kept alive while the event runs");
    timer = std::make_unique<Timer>(loop_);
    timer->SetInterval(milliseconds(250));
    timer->SetOnTimer([&] { ++second; });
  });
  timer->SetEnabled(true);
  Run(milliseconds(1000));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "the new timer is disabled";
  timer->SetEnabled(true);
  Run(milliseconds(300));
  EXPECT_EQ(second, 1);
}

TEST_F(TimerTest, ReleasedTimerNeverFiresAPendingTick) {
  // Two timers due in the same pass; the first releases the second.
  Timer killer(loop_);
  std::unique_ptr<Timer> victim = std::make_unique<Timer>(loop_);
  int victim_ticks = 0;
  killer.SetInterval(milliseconds(100));
  killer.SetOnTimer([&] { victim.reset(); });
  killer.SetEnabled(true);
  victim->SetInterval(milliseconds(100));
  victim->SetOnTimer([&] { ++victim_ticks; });
  victim->SetEnabled(true);
  clock_.Advance(milliseconds(150));
  loop_.RunPending();
  EXPECT_EQ(victim, nullptr);
  EXPECT_EQ(victim_ticks, 0);

  // A task that releases a timer before the timers of the same pass run.
  auto other = std::make_unique<Timer>(loop_);
  int other_ticks = 0;
  other->SetInterval(milliseconds(100));
  other->SetOnTimer([&] { ++other_ticks; });
  other->SetEnabled(true);
  clock_.Advance(milliseconds(150));
  loop_.Post([&] { other.reset(); });
  loop_.RunPending();
  EXPECT_EQ(other_ticks, 0);
}

TEST_F(TimerTest, ExceptionOfAnEventGoesToTheSinkAndTheTimerGoesOn) {
  std::vector<std::string> errors;
  loop_.SetTimerErrorSink([&](const std::string& m) { errors.push_back(m); });
  Timer timer(loop_);
  int ticks = 0;
  timer.SetInterval(milliseconds(100));
  timer.SetOnTimer([&] {
    ++ticks;
    throw std::runtime_error("tick failed");
  });
  timer.SetEnabled(true);
  Run(milliseconds(250));
  EXPECT_EQ(ticks, 2);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "tick failed");
}

}  // namespace
}  // namespace verkbro
