// The process's stop request: a raised request ends a wait on the system clock at once, while an
// injected clock sleeps as before.
#include "platform/stop_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace verkbro {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class StopRequestTest : public ::testing::Test {
 protected:
  void TearDown() override { SetStopRequested(false); }
};

TEST_F(StopRequestTest, ARequestEndsASleepOnTheSystemClock) {
  const auto begin = std::chrono::steady_clock::now();
  std::thread requester([] {
    std::this_thread::sleep_for(milliseconds(50));
    SetStopRequested(true);
  });
  SleepUnlessStopRequested(DefaultClock(), seconds(60));
  requester.join();
  EXPECT_TRUE(StopRequested());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(30)) << "ended long before its 60 s";
  // Once raised, a wait does not begin at all.
  const auto again = std::chrono::steady_clock::now();
  SleepUnlessStopRequested(DefaultClock(), seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - again, seconds(30));
}

TEST_F(StopRequestTest, AnInjectedClockSleepsOnceInFullUnlessAStopIsRequested) {
  ManualClock clock;
  SleepUnlessStopRequested(clock, milliseconds(1500));
  EXPECT_EQ(clock.SleepCount(), 1);
  EXPECT_EQ(clock.SleptTotal(), milliseconds(1500));
  SetStopRequested(true);
  SleepUnlessStopRequested(clock, milliseconds(1500));
  EXPECT_EQ(clock.SleepCount(), 1);
}

}  // namespace
}  // namespace verkbro
