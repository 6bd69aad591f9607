// The remote-control channel's lifecycle and poll timer on a manual clock: connect and disconnect
// with their log lines and "Alive" writes, the cadence (500 ms, 5000 ms after 120 idle ticks, the
// heartbeat on every twelfth idle tick, the adapter's Timer on idle ticks only), the data change of
// "Request", the poll tick's error line, and SetAlive.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "control/AliveU.h"
#include "tests/control/cmd_fixture.h"
#include "ua/node_id_text.h"

namespace verkbro::test {
namespace {

using std::chrono::milliseconds;
using namespace VerkbroCmd;

TEST_F(CmdTest, InitConnectsTheTorvexDeviceAndClearsAlive) {
  server_->Set(Node("Alive"), std::string("old"));
  cmd_->Init(1);
  // Request subscribed, Response and Alive after it in the node table, no reservation.
  EXPECT_EQ(server_->Subscribed(), (std::vector<std::string>{Node("Request")}));
  std::vector<std::string> table;
  for (const ua::NodeId& id : access_->NodeIds()) table.push_back(ua::ToString(id));
  EXPECT_EQ(table, (std::vector<std::string>{Node("Request"), Node("Response"), Node("Alive")}));
  EXPECT_EQ(access_->ReservedBySt(), "");
  EXPECT_EQ(Var("Alive"), "");
  EXPECT_TRUE(Logged("Control OpcUaServer connected: Init complete")) << LogDump();
  EXPECT_TRUE(cmd_->OpcUaTimer->Enabled());
  EXPECT_EQ(cmd_->OpcUaTimer->Interval(), milliseconds(500));
}

TEST_F(CmdTest, FailedConnectLogsTheErrorAndServesNothing) {
  server_->FailConnects(1000, "BadTimeout");  // the server stays away, also for the retries
  cmd_->Init(1);
  EXPECT_TRUE(Logged("Control OpcUaServer connect error: OpcUa server, Connect retry " +
                     access_->SessionName() + ": BadTimeout"))
      << LogDump();
  EXPECT_EQ(server_->Count("Write"), 0);
  EXPECT_FALSE(cmd_->OpcUaTimer->Enabled());

  server_->Set(Node("Request"), std::string("Kontakt"));
  clock_.Advance(milliseconds(60000));
  loop_.RunPending();
  EXPECT_EQ(server_->Count("Read"), 0);
  EXPECT_EQ(adapter_.timerCalls, 0);
  // A data change while the timer rests is ignored as well.
  cmd_->DataChange("Request", "Kontakt");
  EXPECT_EQ(server_->Count("Read"), 0);
}

TEST_F(CmdTest, FailedClearOfAliveIsLoggedAndTheTimerStillRuns) {
  FailWrites("Alive", "BadNotWritable");
  cmd_->Init(1);
  EXPECT_TRUE(Logged("Nullstille Alive, DebugInfo: Action=SkrivString , VarPrefix=ns=2;s=M0001.Torvex."))
      << LogDump();
  EXPECT_TRUE(Logged("Nullstille Alive, exception: BadNotWritable"));
  EXPECT_TRUE(cmd_->OpcUaTimer->Enabled());
}

TEST_F(CmdTest, AvsluttWritesServiceStoppetAndDisconnectsOnlyWhileRunning) {
  cmd_->Avslutt();
  EXPECT_TRUE(server_->Journal().empty()) << "nothing to stop before a connect";

  Connect();
  cmd_->Avslutt();
  EXPECT_EQ(server_->Journal(),
            (std::vector<std::string>{"Write " + Node("Alive") + "=Service stoppet", "Disconnect"}));
  EXPECT_TRUE(Logged("Control OpcUaServer disconnected"));
  EXPECT_FALSE(cmd_->OpcUaTimer->Enabled());

  server_->ClearJournal();
  cmd_->Avslutt();
  EXPECT_TRUE(server_->Journal().empty()) << "a second Avslutt (stop after pause) touches nothing";
}

TEST_F(CmdTest, AvsluttRaisesBeforeTheDisconnectWhenTheWriteFails) {
  Connect();
  FailWrites("Alive", "BadConnectionClosed");
  EXPECT_THROW(cmd_->Avslutt(), std::runtime_error);
  EXPECT_FALSE(cmd_->OpcUaTimer->Enabled());
  EXPECT_EQ(server_->Count("Disconnect"), 0);
  EXPECT_TRUE(access_->Connected());
  EXPECT_FALSE(Logged("Control OpcUaServer disconnected"));
}

// Runs the loop on the manual clock in 100 ms steps for `span`, recording at which moment
// (milliseconds since the start) each poll, heartbeat and adapter Timer happened.
struct Trace {
  std::vector<long> polls, alives, timers;
};

class CmdCadenceTest : public CmdTest {
 protected:
  Trace RunFor(long& now, long span) {
    Trace t;
    for (long end = now + span; now < end;) {
      clock_.Advance(milliseconds(100));
      now += 100;
      const int polls = Reads("Request");
      const int alives = Writes("Alive");
      const int timers = adapter_.timerCalls;
      loop_.RunPending();
      for (int i = polls; i < Reads("Request"); ++i) t.polls.push_back(now);
      for (int i = alives; i < Writes("Alive"); ++i) t.alives.push_back(now);
      for (int i = timers; i < adapter_.timerCalls; ++i) t.timers.push_back(now);
    }
    return t;
  }
};

TEST_F(CmdCadenceTest, IdleCadenceSlowsDownAfter120TicksAndARequestRestoresIt) {
  Connect();
  long now = 0;
  // 120 idle ticks at 500 ms, then the 121st sets 5000 ms; three more minutes at that pace.
  const Trace t = RunFor(now, 60'500 + 180'000);

  std::vector<long> polls;
  for (long ms = 500; ms <= 60'500; ms += 500) polls.push_back(ms);
  for (long ms = 65'500; ms <= 240'500; ms += 5000) polls.push_back(ms);
  EXPECT_EQ(t.polls, polls);
  EXPECT_EQ(t.timers, polls) << "every idle tick drives the adapter's Timer";

  std::vector<long> alives;
  for (long ms = 500; ms <= 55'000; ms += 6000) alives.push_back(ms);        // idle ticks 1, 13, ..., 109
  for (long ms = 60'500; ms <= 240'500; ms += 60'000) alives.push_back(ms);  // then every 12 slow ticks
  EXPECT_EQ(t.alives, alives);
  EXPECT_EQ(cmd_->OpcUaTimer->Interval(), milliseconds(5000));

  // A request is served on the next slow tick and brings back 500 ms and a fresh idle count.
  server_->SetUnreported(Node("Request"), std::string("Kontakt"));
  const int timers_before = adapter_.timerCalls;
  const Trace r = RunFor(now, 5000);
  EXPECT_EQ(r.polls, (std::vector<long>{245'500}));
  EXPECT_EQ(adapter_.timerCalls, timers_before) << "no adapter Timer on a tick that handled a request";
  EXPECT_EQ(Var("Response"), "OK");
  EXPECT_EQ(cmd_->OpcUaTimer->Interval(), milliseconds(500));
  EXPECT_EQ(cmd_->TommeTikk(), 0);

  const Trace after = RunFor(now, 1000);
  EXPECT_EQ(after.polls, (std::vector<long>{246'000, 246'500}));
  EXPECT_EQ(after.alives, (std::vector<long>{246'000})) << "the first idle tick after a request writes Alive";
}

TEST_F(CmdTest, HeartbeatCarriesTheLastResponseAndContact) {
  Connect();
  cmd_->OpcUaTimerTimer();
  EXPECT_EQ(Var("Alive"), AliveString("Service startet", cmd_->SisteKontakt, clock_.Now()));

  Ask("Info");
  for (int i = 0; i < 12; ++i) cmd_->OpcUaTimerTimer();  // the first idle tick after a request
  const std::string alive = Var("Alive");
  EXPECT_EQ(alive.substr(alive.rfind(';') + 1), "Ny overføring") << alive;
}

TEST_F(CmdTest, DataChangeOfRequestRunsThePollAtOnce) {
  Connect();
  // A remote client asks; the notification is delivered by the service loop, not by the writer.
  server_->Set(Node("Request"), std::string("Kontakt"));
  EXPECT_EQ(Var("Response"), "");
  EXPECT_EQ(loop_.RunPending(), 1);
  EXPECT_TRUE(Logged("Subscription, Request:=Kontakt")) << LogDump();
  EXPECT_EQ(Var("Response"), "OK");
  EXPECT_EQ(Var("Request"), "");

  // The channel's own clearing of Request comes back as an empty value: ignored.
  const std::size_t lines = host_->Msg->size();
  server_->ClearJournal();
  EXPECT_EQ(loop_.RunPending(), 1);
  EXPECT_TRUE(server_->Journal().empty());
  EXPECT_EQ(host_->Msg->size(), lines);
}

TEST_F(CmdTest, DataChangeRereadsRequestInsteadOfTrustingTheValue) {
  Connect();
  server_->SetUnreported(Node("Request"), std::string("Versjon"));
  cmd_->DataChange("Request", "Kontakt");
  EXPECT_EQ(Var("Response"), "2025-05-06");
}

TEST_F(CmdTest, NotificationForAReleasedModuleIsDropped) {
  Connect();
  server_->Set(Node("Request"), std::string("Kontakt"));
  ASSERT_EQ(loop_.PendingTasks(), 1u);
  cmd_.reset();
  loop_.RunPending();  // must not touch the released module
  EXPECT_EQ(Var("Request"), "Kontakt");
  EXPECT_EQ(server_->Count("Read"), 0);
}

TEST_F(CmdTest, FailedReadOnAnIdleTickLogsSjekkWithTheStep) {
  Connect();
  FailReadsOfRequest("BadConnectionClosed");
  cmd_->OpcUaTimerTimer();
  EXPECT_TRUE(Logged("Sjekk, OpcUa Server message loop (LesString ): BadConnectionClosed")) << LogDump();
  EXPECT_TRUE(cmd_->OpcUaTimer->Enabled()) << "a lost connection does not stop the timer";
  EXPECT_EQ(adapter_.timerCalls, 0);
}

TEST_F(CmdTest, RepeatedPollErrorIsLoggedAtMostOnceAMinute) {
  Connect();
  const std::string closed = "Sjekk, OpcUa Server message loop (LesString ): BadConnectionClosed";
  const std::string timeout = "Sjekk, OpcUa Server message loop (LesString ): BadTimeout";
  const auto errorLines = [&] {
    std::vector<std::string> lines;
    for (const auto& l : *host_->Msg) {
      if (l.find(", OpcUa Server message loop (") != std::string::npos) lines.push_back(Text(l));
    }
    return lines;
  };
  struct Step {
    milliseconds after;               // clock advance before the tick
    const char* failure;              // "" = the tick succeeds
    std::vector<std::string> logged;  // every error line so far
  };
  const std::vector<Step> steps = {
      {milliseconds(0), "BadConnectionClosed", {closed}},
      {milliseconds(500), "BadConnectionClosed", {closed}},
      {milliseconds(59'000), "BadConnectionClosed", {closed}},       // 59.5 s after the line
      {milliseconds(500), "BadConnectionClosed", {closed, closed}},  // 60 s
      {milliseconds(500), "BadTimeout", {closed, closed, timeout}},  // a new text at once
      {milliseconds(500), "BadConnectionClosed", {closed, closed, timeout, closed}},
      {milliseconds(500), "", {closed, closed, timeout, closed}},
      {milliseconds(500), "BadConnectionClosed", {closed, closed, timeout, closed, closed}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock_.Advance(steps[i].after);
    FailReadsOfRequest(steps[i].failure);
    cmd_->OpcUaTimerTimer();
    EXPECT_EQ(errorLines(), steps[i].logged) << "after tick " << i;
  }
  // A new connection starts afresh: its first failing tick is logged.
  cmd_->Init(1);
  cmd_->OpcUaTimerTimer();
  EXPECT_EQ(errorLines().size(), 6u);
}

TEST_F(CmdTest, FailedAnswerLogsTheRequestAndRearmsTheTimer) {
  Connect();
  // Slow down first, so the re-arm to 500 ms is visible.
  for (int i = 0; i < 121; ++i) cmd_->OpcUaTimerTimer();
  ASSERT_EQ(cmd_->OpcUaTimer->Interval(), milliseconds(5000));
  FailWrites("Response", "BadTooManyOperations");
  EXPECT_EQ(Ask("Kontakt"), "<unanswered>");
  EXPECT_EQ(Var("Request"), "") << "Request is cleared before the handling";
  EXPECT_TRUE(Logged("Kontakt, OpcUa Server message loop (SkrivString ): BadTooManyOperations")) << LogDump();
  EXPECT_TRUE(cmd_->OpcUaTimer->Enabled());
  EXPECT_EQ(cmd_->OpcUaTimer->Interval(), milliseconds(500));
  EXPECT_EQ(cmd_->TommeTikk(), 0);
}

TEST_F(CmdTest, ARequestThatRaisesIsAnsweredWithTheLoggedError) {
  class ThrowingAdapter final : public TVerkbroParentModule {
   public:
    std::string BehandleMelding(const std::string&, const std::string&, std::string&) override {
      throw std::runtime_error("adapter down");
    }
  } adapter;
  VerkbroParentModule = &adapter;
  Connect();
  const std::string line = "Kontakt, OpcUa Server message loop (SkrivString ): adapter down";
  EXPECT_EQ(Ask("Kontakt"), line);
  EXPECT_TRUE(Logged(line)) << LogDump();
  EXPECT_EQ(Var("Request"), "");
  EXPECT_TRUE(cmd_->OpcUaTimer->Enabled());
  EXPECT_EQ(Ask("Versjon"), "Versjon, OpcUa Server message loop (SkrivString ): adapter down");
  VerkbroParentModule = &adapter_;
}

TEST_F(CmdTest, AdapterExceptionOnAnIdleTickIsLogged) {
  class ThrowingAdapter final : public TVerkbroParentModule {
   public:
    void Timer() override { throw std::runtime_error("adapter down"); }
  } adapter;
  VerkbroParentModule = &adapter;
  Connect();
  cmd_->OpcUaTimerTimer();
  // The tick read an empty Request, so the line begins with that empty text.
  EXPECT_TRUE(Logged(", OpcUa Server message loop (SkrivString ): adapter down")) << LogDump();
  VerkbroParentModule = &adapter_;
}

TEST_F(CmdTest, SetAliveRecordsTheContactAndWritesAtOnce) {
  Connect();
  clock_.Advance(milliseconds(90'000));
  cmd_->SetAlive("RequestOrderOperation - S: OK;\r\nferdig");
  EXPECT_EQ(cmd_->SisteKontakt, clock_.Now());
  EXPECT_EQ(Var("Alive"), AliveTid(clock_.Now()) + ";" + AliveTid(clock_.Now()) +
                              ";2025-05-06;RequestOrderOperation - S: OK,. \nferdig");
}

TEST_F(CmdTest, SetAliveRaisesWhenTheWriteFails) {
  Connect();
  FailWrites("Alive", "BadNotConnected");
  EXPECT_THROW(cmd_->SetAlive("x"), std::runtime_error);
  EXPECT_EQ(cmd_->SisteRespons, "x");
}

}  // namespace
}  // namespace verkbro::test
