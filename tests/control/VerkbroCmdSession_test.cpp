// The remote-control channel on the real access layer (the global OpcUaDataModul) over the
// in-memory OPC UA server: the variables a remote client sees at connect, at a request that comes
// in through the subscription, at a failing write and at disconnect, and the log lines with the
// access layer's own step texts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "control/VerkbroCmd.h"
#include "control/VerkbroParent.h"
#include "opcua/OpcUaModul.h"
#include "opcua/UaValues.h"
#include "platform/clock.h"
#include "platform/host_path.h"
#include "platform/message_loop.h"
#include "service/ModuleRefs.h"
#include "service/Util.h"
#include "service/VerkbroU.h"
#include "tests/support/memory_session.h"
#include "tests/support/temp_root.h"

namespace verkbro::test {
namespace {

constexpr const char* kNode = "ns=2;s=M0001.Torvex.";

class CmdSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitUtil(std::vector<std::string>{"Verkbro", "/name", "M0001"});
    ASSERT_TRUE(ForceDirectories(root_.program_folder() + "INI"));
    server_->SetNamespaces({"http://opcfoundation.org/UA/", "urn:test:other", "urn:test:verkbro"});
    for (const char* name : {"Request", "Response", "Alive"})
      server_->Set(std::string(kNode) + name, std::string("x"));
    TServiceEnvironment env;
    env.Loop = &loop_;
    env.Clock = &clock_;
    host_ = std::make_unique<TMachineVerkbro>(std::move(env));
    MachineVerkbro = host_.get();
    access_ = std::make_unique<TOpcUaDataModul>(TOpcUaEnvironment{&loop_, &clock_, server_->Factory()});
    OpcUaDataModul = access_.get();
    VerkbroParentModule = &adapter_;
    cmd_ = std::make_unique<TVerkbroCmdModule>();
  }
  void TearDown() override {
    cmd_.reset();
    VerkbroParentModule = nullptr;
    OpcUaDataModul = nullptr;
    access_.reset();
    MachineVerkbro = nullptr;
    host_.reset();
  }

  std::string Var(const std::string& name) const { return UaValueText(server_->Get(kNode + name)); }

  bool Logged(const std::string& text) const {
    for (const auto& l : *host_->Msg) {
      if (l.size() >= 9 && l.substr(9) == text) return true;
    }
    return false;
  }
  std::string LogDump() const {
    std::string all;
    for (const auto& l : *host_->Msg) all += l + "\n";
    return all;
  }

  TempRoot root_;
  ManualClock clock_{std::chrono::system_clock::from_time_t(1746533730)};
  MessageLoop loop_{clock_};
  std::shared_ptr<MemoryServer> server_ = std::make_shared<MemoryServer>();
  std::unique_ptr<TMachineVerkbro> host_;
  std::unique_ptr<TOpcUaDataModul> access_;
  TVerkbroParentModule adapter_;
  std::unique_ptr<TVerkbroCmdModule> cmd_;
};

TEST_F(CmdSessionTest, ARequestThroughTheSubscriptionIsAnsweredAtOnce) {
  cmd_->Init(1);
  EXPECT_TRUE(Logged("Control OpcUaServer connected: Init complete")) << LogDump();
  EXPECT_EQ(Var("Alive"), "");
  EXPECT_EQ(server_->Subscribed(), (std::vector<std::string>{std::string(kNode) + "Request"}));

  // A remote client asks; the notification is delivered by the service loop, not by the writer.
  server_->Set(std::string(kNode) + "Response", std::string());
  server_->Set(std::string(kNode) + "Request", std::string("Versjon"));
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
  server_->Set(std::string(kNode) + "Request", std::string("Kontakt"));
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
  server_->Set(std::string(kNode) + "Request", std::string("Kontakt"));
  server_->Fail("Write", "BadUserAccessDenied");
  loop_.RunPending();
  EXPECT_TRUE(Logged("Kontakt, OpcUa Server message loop (SkrivString ): BadUserAccessDenied")) << LogDump();
  EXPECT_TRUE(cmd_->OpcUaTimer->Enabled());
}

TEST_F(CmdSessionTest, HentFilOfAMissingFileLeavesTheTransferVariablesAlone) {
  cmd_->Init(1);
  server_->ClearJournal();
  server_->Set(std::string(kNode) + "Request", std::string("HentFil;mangler.bin"));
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
