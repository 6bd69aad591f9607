// Test rig of the remote-control channel: a service object on a manual clock in a temp root
// (tests/support/service_host_fixture.h), the real access object as the global OpcUaDataModul over the
// in-memory OPC UA server, a remote client's side of the file transfers on that server, and a
// recording machine adapter.
//
// The server holds "Request", "Response", "Alive", "File" and "Handshake" of the device
// "ns=2;s=M0001.Torvex."; its journal shows what the channel read and wrote, in order.
//
// Threading: the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/VerkbroCmd.h"
#include "control/VerkbroParent.h"
#include "opcua/OpcUaModul.h"
#include "opcua/UaValues.h"
#include "platform/host_path.h"
#include "service/ModuleRefs.h"
#include "service/Util.h"
#include "tests/support/memory_session.h"
#include "tests/support/memory_transfer_peer.h"
#include "tests/support/service_host_fixture.h"

namespace verkbro::test {

// Records what the channel hands the adapter; answers commands from `answers`.
class RecordingAdapter final : public TVerkbroParentModule {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::string> answers;  // command word -> reply
  int timerCalls = 0;

  void Timer() override { ++timerCalls; }
  std::string BehandleMelding(const std::string& Kommando, const std::string& Parameter,
                              std::string& SisteRespons) override {
    calls.push_back("BehandleMelding " + Kommando + "|" + Parameter);
    auto it = answers.find(Kommando);
    if (it == answers.end()) return "";
    SisteRespons = "adapter " + Kommando;
    return it->second;
  }
  void BarCode(const std::string& a, const std::string& b, const std::string& c,
               const std::string& d) override {
    calls.push_back("BarCode " + a + "|" + b + "|" + c + "|" + d);
  }
  void FileName(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                const std::string& e) override {
    calls.push_back("FileName " + a + "|" + b + "|" + c + "|" + d + "|" + e);
  }
};

class CmdTest : public ServiceHostTest {
 protected:
  static constexpr const char* kDevice = "ns=2;s=M0001.Torvex.";

  void SetUp() override {
    ServiceHostTest::SetUp();
    ASSERT_TRUE(ForceDirectories(root_.program_folder() + "INI"));
    server_->SetNamespaces({"http://opcfoundation.org/UA/", "urn:test:other", "urn:test:verkbro"});
    for (const char* name : {"Request", "Response", "Alive"}) server_->Set(Node(name), std::string());
    peer_ = std::make_unique<MemoryTransferPeer>(server_, kDevice);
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
    peer_.reset();
    ServiceHostTest::TearDown();
  }

  static std::string Node(const std::string& name) { return kDevice + name; }
  std::string Var(const std::string& name) const { return UaValueText(server_->Get(Node(name))); }
  // Calls of the channel's session whose journal line begins with `prefix` + the device's `name`.
  int Reads(const std::string& name) const { return server_->Count("Read " + Node(name)); }
  int Writes(const std::string& name) const { return server_->Count("Write " + Node(name) + "="); }
  // From now on every write of the variable `name` fails with `message` ("" clears the fault).
  void FailWrites(const std::string& name, const std::string& message) {
    server_->Fail(message.empty() ? "" : "Write " + Node(name), message);
  }
  void FailReadsOfRequest(const std::string& message) {
    server_->Fail(message.empty() ? "" : "Read " + Node("Request"), message);
  }

  // Init with a clean connect; the journal starts empty afterwards.
  void Connect() {
    cmd_->Init(1);
    server_->ClearJournal();
  }

  // The whole command road: the request is put into "Request" (unseen by the subscription) and
  // one poll tick handles it.
  std::string Ask(const std::string& request) {
    server_->SetUnreported(Node("Request"), request);
    server_->SetUnreported(Node("Response"), std::string("<unanswered>"));
    cmd_->OpcUaTimerTimer();
    return Var("Response");
  }

  // A log line without its "hh:nn:ss " stamp.
  static std::string Text(const std::string& l) {
    return l.size() >= 9 && l[2] == ':' && l[5] == ':' && l[8] == ' ' ? l.substr(9) : l;
  }
  bool Logged(const std::string& line) const {
    for (const auto& l : *host_->Msg) {
      if (Text(l) == line) return true;
    }
    return false;
  }
  bool LoggedContaining(const std::string& part) const {
    for (const auto& l : *host_->Msg) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string LogDump() const {
    std::string all;
    for (const auto& l : *host_->Msg) all += l + "\n";
    return all;
  }

  std::shared_ptr<MemoryServer> server_ = std::make_shared<MemoryServer>();
  std::unique_ptr<MemoryTransferPeer> peer_;
  std::unique_ptr<TOpcUaDataModul> access_;
  RecordingAdapter adapter_;
  std::unique_ptr<TVerkbroCmdModule> cmd_;
};

}  // namespace verkbro::test
