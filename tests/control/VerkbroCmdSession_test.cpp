// The remote-control channel on the real access layer (the global OpcUaDataModul) over the
// in-memory OPC UA server: the variables a remote client sees at connect, at a request that comes
// in through the subscription, at a failing write and at disconnect, and the log lines with the
// access layer's own step texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/control/cmd_fixture.h"

namespace verkbro::test {
namespace {

// The channel's variables hold "x" before the first connect, so what the channel writes shows.
class CmdSessionTest : public CmdTest {
 protected:
  void SetUp() override {
    CmdTest::SetUp();
    for (const char* name : {"Request", "Response", "Alive"}) server_->Set(Node(name), std::string("x"));
  }
};

TEST_F(CmdSessionTest, ARequestThroughTheSubscriptionIsAnsweredAtOnce) {
  cmd_->Init(1);
  EXPECT_TRUE(Logged("Control OpcUaServer connected: Init complete")) << LogDump();
  EXPECT_EQ(Var("Alive"), "");
  EXPECT_EQ(server_->Subscribed(), (std::vector<std::string>{Node("Request")}));

  // A remote client asks; the notification is delivered by the service loop, not by the writer.
  server_->Set(Node("Response"), std::string());
  server_->Set(Node("Request"), std::string("Versjon"));
  EXPECT_EQ(Var("Response"), "");
  loop_.RunPending();
  EXPECT_TRUE(Logged("Subscription, Request:=Versjon")) << LogDump();
  EXPECT_EQ(Var("Response"), "2025-05-06");
  EXPECT_EQ(Var("Request"), "");
  EXPECT_TRUE(Logged("Fjernstyring resultat: 2025-05-06"));
}

TEST_F(CmdSessionTest, ThePollFindsARequestWithoutANotification) {
  cmd_->Init(1);
  cmd_->Avslutt();  // no subscription any more
  server_->Set(Node("Request"), std::string("Kontakt"));
  cmd_->Init(1);
  clock_.Advance(std::chrono::milliseconds(500));
  loop_.RunPending();
  EXPECT_EQ(Var("Response"), "OK");
}

TEST_F(CmdSessionTest, AvsluttLeavesServiceStoppetAndDisconnects) {
  cmd_->Init(1);
  server_->ClearJournal();
  cmd_->Avslutt();
  EXPECT_EQ(Var("Alive"), "Service stoppet");
  EXPECT_EQ(server_->Count("Disconnect"), 1);
  EXPECT_EQ(access_->VarPrefix(), "Disconnected");
  EXPECT_TRUE(Logged("Control OpcUaServer disconnected"));
}

TEST_F(CmdSessionTest, FailedAnswerIsLoggedWithTheAccessLayersStep) {
  cmd_->Init(1);
  server_->Set(Node("Request"), std::string("Kontakt"));
  server_->Fail("Write", "BadUserAccessDenied");
  loop_.RunPending();
  EXPECT_TRUE(Logged("Kontakt, OpcUa Server message loop (SkrivString ): BadUserAccessDenied")) << LogDump();
  EXPECT_TRUE(cmd_->OpcUaTimer->Enabled());
}

TEST_F(CmdSessionTest, HentFilOfAMissingFileLeavesTheTransferVariablesAlone) {
  cmd_->Init(1);
  server_->ClearJournal();
  server_->Set(Node("Request"), std::string("HentFil;mangler.bin"));
  loop_.RunPending();
  EXPECT_EQ(Var("Response"),
            "HentFil, fil som skal hentes eksisterer ikke: C:\\Vude\\Temp\\0001\\mangler.bin");
  for (const std::string& line : server_->Journal()) {
    EXPECT_EQ(line.find("File"), std::string::npos) << line;
    EXPECT_EQ(line.find("Handshake"), std::string::npos) << line;
  }
}

TEST_F(CmdSessionTest, FailedConnectLeavesTheChannelSilent) {
  server_->FailConnects(4, "connect refused");
  cmd_->Init(1);
  bool logged = false;
  for (const auto& l : *host_->Msg) {
    logged = logged ||
             l.find("Control OpcUaServer connect error: OpcUa server, Connect retry ") != std::string::npos;
  }
  EXPECT_TRUE(logged) << LogDump();
  EXPECT_FALSE(cmd_->OpcUaTimer->Enabled());
  EXPECT_EQ(Var("Alive"), "x");
}

}  // namespace
}  // namespace verkbro::test
