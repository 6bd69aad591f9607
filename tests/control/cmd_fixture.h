// Test rig of the remote-control channel: a service object on a manual clock in a temp root
// (tests/control/host_fixture.h), an in-memory stand-in for the channel's access object, and a
// recording machine adapter.
//
// FakeCmdAccess keeps "Request", "Response" and "Alive" by node number, journals every call
// ("SetPrefix ", "LesString 0", "SkrivString 2=<text>", "LesFilRaw", "SkrivFilRaw <n>",
// "SkrivFil <n>", "Init ...", "Avslutt") and fails reads, writes or transfers on demand.
//
// Threading: the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/CmdChannelAccess.h"
#include "control/VerkbroCmd.h"
#include "control/VerkbroParent.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "service/ModuleRefs.h"
#include "service/Util.h"
#include "service/VerkbroU.h"
#include "tests/control/host_fixture.h"
#include "tests/support/temp_root.h"

namespace verkbro::test {

struct FakeCmdAccess final : VerkbroCmdAccess {
  std::map<int, std::string> vars{{0, ""}, {1, ""}, {2, ""}};
  std::vector<std::string> journal;
  std::string action = "Created";
  bool connected = false;
  bool connectOk = true;
  std::string initError;
  std::string failReads;   // non-empty: every LesString throws this
  std::string failWrites;  // non-empty: every SkrivString throws this
  int failWriteNode = -1;  // >= 0: only writes to this node fail
  TDataChange callback;

  // Transfers: what a peer would send, and what was sent to it.
  bool lesFilRawOk = true;
  RawByteString incoming;
  bool skrivFilRawOk = true;
  std::string skrivFilRawFailAction = "SkrivFilRaw, HS=1, Length(Innhold)=5, Start=786433";
  RawByteString sentRaw;
  bool sentRawCalled = false;
  bool skrivFilOk = true;
  std::string sentText;

  bool Init(TDataChange ADataChange, int MaskNo, const std::string& Device, const std::string& SubscribeVars,
            const std::string& PersistentVars, ReserveringsType Reservering, std::string& ErrorMsg) override {
    journal.push_back("Init " + std::to_string(MaskNo) + " " + Device + " " + SubscribeVars + " " +
                      PersistentVars + " " + std::to_string(static_cast<int>(Reservering)));
    callback = std::move(ADataChange);
    ErrorMsg = initError;
    connected = connectOk;
    action = connectOk ? "Init complete" : "Connect retry VerkbroM0001S1";
    return connectOk;
  }
  void Avslutt() override {
    journal.push_back("Avslutt");
    connected = false;
    action = "Disconnect";
  }
  bool Connected() override { return connected; }
  std::string DebugInfo() override { return "Action=" + action + ", VarPrefix=ns=2;s=M0001.Torvex."; }
  std::string Action() override { return action; }
  void SetPrefix(const std::string& Prefix) override { journal.push_back("SetPrefix " + Prefix); }
  std::string LesString(int NodeNo) override {
    action = "LesString ";
    journal.push_back("LesString " + std::to_string(NodeNo));
    if (!failReads.empty()) throw std::runtime_error(failReads);
    return vars.at(NodeNo);
  }
  void SkrivString(int NodeNo, const std::string& Verdi) override {
    action = "SkrivString ";
    journal.push_back("SkrivString " + std::to_string(NodeNo) + "=" + Verdi);
    if (!failWrites.empty() && (failWriteNode < 0 || failWriteNode == NodeNo))
      throw std::runtime_error(failWrites);
    vars.at(NodeNo) = Verdi;
  }
  bool LesFilRaw(RawByteString& Innhold) override {
    action = "LesFilRaw";
    journal.push_back("LesFilRaw");
    Innhold = incoming;
    if (!lesFilRawOk)
      action = "LesFilRaw, HS=1, Length(Innhold)=" + std::to_string(incoming.size()) + ", Cnt=101";
    return lesFilRawOk;
  }
  bool SkrivFilRaw(const RawByteString& Innhold) override {
    action = "SkrivFilRaw";
    journal.push_back("SkrivFilRaw " + std::to_string(Innhold.size()));
    sentRawCalled = true;
    sentRaw = Innhold;
    if (!skrivFilRawOk) action = skrivFilRawFailAction;
    return skrivFilRawOk;
  }
  bool SkrivFil(const std::string& Innhold) override {
    action = "SkrivFil";
    journal.push_back("SkrivFil " + std::to_string(Innhold.size()));
    sentText = Innhold;
    return skrivFilOk;
  }

  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : journal) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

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
  void SetUp() override {
    ServiceHostTest::SetUp();
    VerkbroParentModule = &adapter_;
    auto access = std::make_unique<FakeCmdAccess>();
    access_ = access.get();
    cmd_ = std::make_unique<TVerkbroCmdModule>(std::move(access));
  }
  void TearDown() override {
    cmd_.reset();
    VerkbroParentModule = nullptr;
    ServiceHostTest::TearDown();
  }

  // Init with a clean connect; the journal starts empty afterwards.
  void Connect() {
    cmd_->Init(1);
    access_->journal.clear();
  }

  // The whole command road: the request is put into "Request" and one poll tick handles it.
  std::string Ask(const std::string& request) {
    access_->vars[VerkbroCmd::Request] = request;
    access_->vars[VerkbroCmd::Response] = "<unanswered>";
    cmd_->OpcUaTimerTimer();
    return access_->vars[VerkbroCmd::Response];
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

  RecordingAdapter adapter_;
  FakeCmdAccess* access_ = nullptr;
  std::unique_ptr<TVerkbroCmdModule> cmd_;
};

}  // namespace verkbro::test
