// The status line systemd gets: nothing before the start has ended, one datagram per change and
// none for a repeat, the channels that are down in the order they went down, and the running text
// again once all are up; a server's reason cut at 200 characters; "Stopping" and nothing after it
// once the stop has begun.
#include "service/ServiceStatus.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

TEST(ServiceStatusTest, SendsEachChangedTextOnceAfterTheStart) {
  std::vector<std::string> sent;
  TServiceStatus status([&](const std::string& state) { sent.push_back(state); });

  status.ChannelDown("Control", "BadUserAccessDenied");
  EXPECT_TRUE(sent.empty()) << "nothing while the start runs";

  struct Step {
    std::function<void()> change;
    const char* expected;  // the datagram it sends; "" for none
  };
  const std::vector<Step> steps = {
      {[&] { status.SetRunning(); }, "STATUS=Control: not connected (BadUserAccessDenied)"},
      {[&] { status.ChannelDown("Control", "BadUserAccessDenied"); }, ""},
      {[&] { status.ChannelDown("Machine", "Connection refused"); },
       "STATUS=Control: not connected (BadUserAccessDenied); Machine: not connected (Connection refused)"},
      {[&] { status.ChannelDown("Control", "BadTimeout"); },
       "STATUS=Control: not connected (BadTimeout); Machine: not connected (Connection refused)"},
      {[&] { status.SetPaused(); },
       "STATUS=Paused; Control: not connected (BadTimeout); Machine: not connected (Connection refused)"},
      {[&] { status.ChannelUp("Control"); }, "STATUS=Paused; Machine: not connected (Connection refused)"},
      {[&] { status.SetRunning(); }, "STATUS=Machine: not connected (Connection refused)"},
      {[&] { status.ChannelUp("Machine"); }, "STATUS=Running"},
      {[&] { status.ChannelUp("Machine"); }, ""},
      {[&] { status.SetPaused(); }, "STATUS=Paused"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    sent.clear();
    steps[i].change();
    const std::vector<std::string> expected =
        *steps[i].expected ? std::vector<std::string>{steps[i].expected} : std::vector<std::string>{};
    EXPECT_EQ(sent, expected) << "step " << i;
  }
}

TEST(ServiceStatusTest, AReasonIsCutAt200Characters) {
  std::vector<std::string> sent;
  TServiceStatus status([&](const std::string& state) { sent.push_back(state); });
  status.SetRunning();
  // 199 letters and a character of two bytes fit; what follows is cut.
  const std::string kept = std::string(199, 'r') + "\xC3\xA6";
  status.ChannelDown("Control", kept + "x\nMAINPID=1");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back(), "STATUS=Control: not connected (" + kept + ")");
  // A character that would pass the limit (U+1F600 counts two) is left out whole, never split.
  status.ChannelDown("Control", std::string(199, 'r') + "\xF0\x9F\x98\x80z");
  EXPECT_EQ(sent.back(), "STATUS=Control: not connected (" + std::string(199, 'r') + ")");
}

TEST(ServiceStatusTest, FromTheStopOnOnlyStoppingIsSent) {
  std::vector<std::string> sent;
  TServiceStatus status([&](const std::string& state) { sent.push_back(state); });
  status.ChannelDown("Control", "Connection refused");
  status.ChannelDown("Machine", "Connection refused");
  status.SetRunning();
  sent.clear();

  status.SetStopping();
  // The stop steps end the modules: their channels are no longer down, the pause signal may still
  // be served.
  status.ChannelUp("Machine");
  status.SetPaused();
  status.ChannelDown("Control", "Service stoppes");
  status.ChannelUp("Control");
  EXPECT_EQ(sent, std::vector<std::string>{"STATUS=Stopping"});
  EXPECT_EQ(status.Text(), "Stopping");

  // A start in the same process (a remote restart's) shows the service again.
  status.SetRunning();
  EXPECT_EQ(sent.back(), "STATUS=Running");
}

}  // namespace
