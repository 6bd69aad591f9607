// The remote-control channel when its OPC UA server does not answer at start: the connect is tried
// again 30 s after the last attempt ended with the start's steps, a failure that repeats is logged
// at most every 10 minutes, a paused channel is never connected by a retry, and the service status
// names the channel while it is down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/control/cmd_fixture.h"

namespace verkbro::test {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class CmdRetryTest : public CmdTest {
 protected:
  int ConnectErrors() const {
    int n = 0;
    for (const auto& l : *host_->Msg) n += Text(l).starts_with("Control OpcUaServer connect error: ") ? 1 : 0;
    return n;
  }
  // Lets `span` of time pass in 30 s steps, running what falls due.
  void Pass(std::chrono::milliseconds span) {
    for (auto left = span; left.count() > 0; left -= seconds(30)) {
      clock_.Advance(std::min<std::chrono::milliseconds>(left, seconds(30)));
      loop_.RunPending();
    }
  }
};

TEST_F(CmdRetryTest, AFailedConnectIsTriedAgainAfter30sWithTheStartsSteps) {
  server_->Set(Node("Alive"), std::string("x"));
  server_->FailConnects(4, "BadUserAccessDenied");
  cmd_->Init(1);
  ASSERT_EQ(ConnectErrors(), 1) << LogDump();
  EXPECT_FALSE(cmd_->OpcUaTimer->Enabled());
  EXPECT_EQ(host_->Status.Text(), "Control: not connected (BadUserAccessDenied)");

  server_->ClearJournal();
  Pass(seconds(29));
  EXPECT_EQ(server_->Count("Connect"), 0) << "no attempt before 30 s";
  Pass(seconds(1));
  EXPECT_EQ(server_->Count("Connect"), 1);
  EXPECT_TRUE(Logged("Control OpcUaServer connected: Init complete")) << LogDump();
  EXPECT_EQ(Var("Alive"), "");
  EXPECT_EQ(server_->Subscribed(), (std::vector<std::string>{Node("Request")}));
  EXPECT_TRUE(cmd_->OpcUaTimer->Enabled());
  EXPECT_EQ(host_->Status.Text(), "Running");

  // The channel serves, and the retries have ended.
  server_->Set(Node("Request"), std::string("Kontakt"));
  loop_.RunPending();
  EXPECT_EQ(Var("Response"), "OK");
  Pass(minutes(2));
  EXPECT_EQ(server_->Count("Connect"), 1);
}

TEST_F(CmdRetryTest, ARepeatedFailureIsLoggedAtMostEvery10MinutesAChangedOneAtOnce) {
  server_->FailConnects(1'000'000, "Connection refused");
  cmd_->Init(1);
  const Clock::MonoTime first = clock_.Monotonic();
  ASSERT_EQ(ConnectErrors(), 1);

  while (clock_.Monotonic() - first < minutes(9) + seconds(30)) Pass(seconds(30));
  EXPECT_EQ(ConnectErrors(), 1) << LogDump();
  EXPECT_GT(server_->Count("Connect"), 4 * 15) << "the retries ran all the same";
  while (clock_.Monotonic() - first < minutes(11)) Pass(seconds(30));
  EXPECT_EQ(ConnectErrors(), 2) << "logged again once 10 minutes have passed";

  server_->ClearFaults();
  server_->FailConnects(1'000'000, "BadUserAccessDenied");
  Pass(seconds(30));
  EXPECT_EQ(ConnectErrors(), 3) << "a changed text at once";
  EXPECT_TRUE(LoggedContaining(": BadUserAccessDenied"));
  EXPECT_EQ(host_->Status.Text(), "Control: not connected (BadUserAccessDenied)");
  Pass(seconds(30));
  EXPECT_EQ(ConnectErrors(), 3);

  // A new Init (continue) logs its failure at once.
  cmd_->Avslutt();
  cmd_->Init(1);
  EXPECT_EQ(ConnectErrors(), 4);
}

TEST_F(CmdRetryTest, APausedChannelIsNotConnectedByARetryContinueConnectsIt) {
  server_->FailConnects(4, "Connection refused");
  cmd_->Init(1);
  cmd_->Avslutt();  // pause
  EXPECT_EQ(host_->Status.Text(), "Running") << "disconnected on purpose, not down";
  server_->ClearJournal();
  Pass(minutes(5));
  EXPECT_EQ(server_->Count("Connect"), 0);
  EXPECT_FALSE(access_->Connected());

  cmd_->Init(1);  // continue
  EXPECT_TRUE(Logged("Control OpcUaServer connected: Init complete")) << LogDump();
  EXPECT_TRUE(cmd_->OpcUaTimer->Enabled());
}

// Against a host that drops packets one attempt outlasts the interval (four tries of 10 s); the
// next attempt still waits 30 s from the end of the one before, so the service thread is free
// for a pause or a stop between them.
TEST_F(CmdRetryTest, TheNextAttemptIsDue30sAfterThePreviousOneEnded) {
  struct Attempt {
    Clock::MonoTime began, ended;
  };
  std::vector<Attempt> attempts;
  TConnectRetry retry("Machine", [&] {
    const Clock::MonoTime began = clock_.Monotonic();
    clock_.Advance(seconds(43));
    attempts.push_back({began, clock_.Monotonic()});
    return false;
  });
  ASSERT_FALSE(retry.Start());
  for (int i = 0; i < 5 * 60; ++i) {
    clock_.Advance(seconds(1));
    loop_.RunPending();
  }
  // The pauses between attempts, in whole seconds (the loop runs every second).
  std::vector<long long> pauses;
  for (std::size_t i = 1; i < attempts.size(); ++i)
    pauses.push_back(std::chrono::duration_cast<seconds>(attempts[i].began - attempts[i - 1].ended).count());
  ASSERT_GE(pauses.size(), 3u);
  EXPECT_EQ(pauses, std::vector<long long>(pauses.size(), 30));
}

}  // namespace
}  // namespace verkbro::test
