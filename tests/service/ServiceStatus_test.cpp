// The status line systemd gets: nothing before the start has ended, one datagram per change and
// none for a repeat, the channels that are down in the order they went down, and the running text
// again once all are up.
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

}  // namespace
