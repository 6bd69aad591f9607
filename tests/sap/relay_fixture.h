// Fixture of the relay variant's unit tests: a TSAPDataModulOpcUa whose access object runs on the
// in-memory OPC UA server, with a scripted relay service on the device "Sap" of machine 42 and a
// manual clock whose every sleep lets the relay take one step, so the 7 s, 35 s, 2 s, 10 s and
// 12 s waits of the link take no real time.
//
// The scripted relay answers "Kontakt", each operation (outputs, then "Response"), "LagreFil;"
// (receives the chunks as they are written) and "HentFil;" (sends one chunk per step). What the
// link wrote is in the server's journal; Writes() gives those below the device in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opcua/OpcUaModul.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/host_path.h"
#include "platform/message_loop.h"
#include "sap/SapModulOpcUa.h"
#include "tests/sap/sap_fixture.h"
#include "tests/support/hooked_clock.h"
#include "tests/support/memory_session.h"

namespace verkbro::test {

// The relay service, scripted.
class ScriptedRelay {
 public:
  struct Answer {
    std::string response = "OK";  // written into "Response" after the outputs; "" = no answer
    std::map<std::string, std::string> outputs;
  };

  ScriptedRelay(std::shared_ptr<MemoryServer> server, std::string device)
      : server_(std::move(server)), device_(std::move(device)) {
    server_->OnWrite([this](const std::string& node, const ua::Variant& value) { Written(node, value); });
  }

  std::string kontakt = "OK";                     // the answer to "Kontakt"; "" = none
  std::map<std::string, Answer> operations;       // by operation name; missing: "OK", no outputs
  std::map<std::string, std::string> files;       // served on "HentFil;<name>"
  std::string missingFile = "Filen finnes ikke";  // answer to "HentFil;" of an unknown name; "" = none
  std::string uploadReply = "OK";                 // after the last chunk of an upload; "" = none
  std::string downloadReply = "OK";               // after a download; "" = none
  bool ackChunks = true;                          // acknowledge the chunks of an upload
  std::string badChunk;                           // when set, every download is this one "File" text
  int downloadChunks = -1;                        // chunks of a download sent, then silence; -1 = all
  std::map<std::string, std::string> received;    // uploads by name

  // One step of a download in progress; the clock calls it after every sleep.
  void Step() {
    if (sending_.empty() && !sendingActive_) return;
    const std::int32_t hs = Handshake();
    if (!sendStarted_ || (hs == 2 && !finalSent_)) {
      if (downloadChunks >= 0 && chunksSent_ >= downloadChunks) return;
      SendChunk();
    } else if (finalSent_ && hs == 0) {
      sendingActive_ = false;
      sending_.clear();
      if (!downloadReply.empty()) Set("Response", downloadReply);
    }
  }

  // The link's writes below the device, in order, as "<name>=<value text>".
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    const std::string prefix = "Write " + device_;
    for (const std::string& line : server_->Journal()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }

  void Set(const std::string& name, const ua::Variant& value) { server_->Set(device_ + name, value); }
  std::string Get(const std::string& name) const {
    const ua::Variant v = server_->Get(device_ + name);
    const std::string* s = v.As<std::string>();
    return s ? *s : std::string();
  }

 private:
  std::int32_t Handshake() const {
    const ua::Variant v = server_->Get(device_ + "Handshake");
    const std::int32_t* i = v.As<std::int32_t>();
    return i ? *i : 0;
  }

  void Written(const std::string& node, const ua::Variant& value) {
    if (node.rfind(device_, 0) != 0) return;
    const std::string name = node.substr(device_.size());
    const std::string* text = value.As<std::string>();
    if (name == "Request" && text != nullptr && !text->empty()) {
      Command(*text);
    } else if (name == "Handshake" && receiving_) {
      const std::int32_t* hs = value.As<std::int32_t>();
      if (hs == nullptr || (*hs != 1 && *hs < 3)) return;
      ASSERT_EQ(Base64DecodeAppend(Get("File"), upload_), "");
      if (*hs == 1) {
        if (ackChunks) Set("Handshake", std::int32_t{2});
        return;
      }
      receiving_ = false;
      received[uploadName_] = upload_;
      Set("File", std::string());
      Set("Handshake", std::int32_t{0});
      if (!uploadReply.empty()) Set("Response", uploadReply);
    }
  }

  void Command(const std::string& cmd) {
    if (cmd == "Kontakt") {
      if (!kontakt.empty()) Set("Response", kontakt);
    } else if (cmd.rfind("LagreFil;", 0) == 0) {
      uploadName_ = cmd.substr(9);
      upload_.clear();
      receiving_ = true;
    } else if (cmd.rfind("HentFil;", 0) == 0) {
      const auto f = files.find(cmd.substr(8));
      if (f == files.end()) {
        if (!missingFile.empty()) Set("Response", missingFile);
        return;
      }
      sending_ = f->second;
      sendingActive_ = true;
      sendPos_ = 0;
      sendStarted_ = false;
      finalSent_ = false;
      chunksSent_ = 0;
    } else {
      const Answer answer = operations.count(cmd) ? operations.at(cmd) : Answer{};
      for (const auto& [field, value] : answer.outputs) Set(cmd + "." + field, value);
      if (!answer.response.empty()) Set("Response", answer.response);
    }
  }

  void SendChunk() {
    constexpr std::size_t kBlock = 786'432;
    const std::string block = sending_.substr(sendPos_, kBlock);
    sendPos_ += block.size();
    sendStarted_ = true;
    ++chunksSent_;
    Set("File", badChunk.empty() ? Base64EncodeLines(block) : badChunk);
    if (sendPos_ >= sending_.size()) {
      finalSent_ = true;
      Set("Handshake", static_cast<std::int32_t>(sending_.size() + 3));
    } else {
      Set("Handshake", std::int32_t{1});
    }
  }

  std::shared_ptr<MemoryServer> server_;
  std::string device_;
  bool receiving_ = false;
  std::string uploadName_;
  std::string upload_;
  std::string sending_;
  bool sendingActive_ = false;
  std::size_t sendPos_ = 0;
  bool sendStarted_ = false;
  bool finalSent_ = false;
  int chunksSent_ = 0;
};

// The output fields the relay offers, per operation.
inline const std::map<std::string, std::vector<std::string>>& RelayOutputs() {
  static const std::map<std::string, std::vector<std::string>> outputs = {
      {"RequestOrderOperation",
       {"o_workcenterid",    "o_orderno",         "o_batchno",          "o_materialid",
        "o_materialname",    "o_serialno",        "o_orderopnqty",      "o_opno",
        "o_opnstatus",       "o_extension",       "o_confirmationid",   "o_opaltno",
        "o_group",           "o_groupctr",        "o_opnduration",      "o_programid",
        "o_prtid",           "o_documentnumber",  "o_documenttype",     "o_documentpart",
        "o_documentversion", "o_documentstatus",  "o_attachmentname",   "o_documentdescription",
        "o_DocumentPart",    "o_attachmentname2", "o_documentversion2", "o_documentdescription2",
        "o_DocumentPart2",   "o_attachmentname3", "o_documentversion3", "o_documentdescription3",
        "o_DocumentPart3",   "o_OrderOpnQty",     "o_FikstureNo",       "o_ChangeNo",
        "o_PWRequired",      "o_OperationList",   "o_DocumentList",     "o_ResponseMessage",
        "o_ResponseType"}},
      {"RequestMasterDocument",
       {"o_WorkCenterID", "o_Machine", "o_extension", "o_programid", "o_prtid", "o_documentnumber",
        "o_documenttype", "o_documentpart", "o_documentversion", "o_documentstatus", "o_attachmentname",
        "o_attachmenttype", "o_documentdescription", "o_ResponseType", "o_ResponseMessage"}},
      {"RegisterMasterDocument", {"o_ResponseMessage", "o_ResponseType"}},
      {"RequestOrder",
       {"o_SequenceNos", "o_OpNos", "o_WorkcenterIDs", "o_ConfirmationNos", "o_Statuses", "o_Descriptions",
        "o_Description2s", "o_Capacities", "o_Fixtures", "o_ResponseMessage", "o_ResponseType"}},
      {"ConfirmOperation", {"o_ResponseMessage", "o_ResponseType"}},
  };
  return outputs;
}

// The input fields the relay offers, per operation, in the order the link writes them.
inline const std::map<std::string, std::vector<std::string>>& RelayInputs() {
  static const std::map<std::string, std::vector<std::string>> inputs = {
      {"RequestOrderOperation",
       {"i_System", "i_ConfirmationID", "i_SequenceNo", "i_OrderNo", "i_OpNo", "i_WorkCenterID", "i_Machine",
        "i_FikstureNo", "i_DocumentPart", "i_DocumentType", "i_Extension", "i_DLPW", "i_MessageLanguage",
        "i_OperationMode"}},
      {"RequestMasterDocument",
       {"i_System", "i_DocumentNumber", "i_DocumentType", "i_DocumentPart", "i_DocumentVersion",
        "i_DocumentStatus", "i_ObjectID", "i_WorkCenterID", "i_Machine", "i_Extension", "i_DLPW",
        "i_MessageLanguage"}},
      {"RegisterMasterDocument",
       {"i_System",
        "i_SourceSystem",
        "i_Material",
        "i_WorkCenterID",
        "i_Machine",
        "i_OrderNo",
        "i_OpNo",
        "i_ProgramID",
        "i_SerialNo",
        "i_BatchNo",
        "i_OrderOpnQty",
        "i_OpAltNo",
        "i_OpnStatus",
        "i_DocumentNumber",
        "i_DocumentType",
        "i_DocumentPart",
        "i_DocumentVersion",
        "i_DocumentStatus",
        "i_DocumentDescription",
        "i_Extension",
        "i_LinkDocument",
        "i_AttachmentName",
        "i_AttachmentType",
        "i_Extension4Read",
        "i_AttachmentName4Read",
        "i_AttachmentType4Read",
        "i_UserID",
        "i_MessageLanguage"}},
      {"RequestOrder", {"i_System", "i_ConfirmationID", "i_OrderNo", "i_MessageLanguage"}},
      {"ConfirmOperation",
       {"i_System",         "i_TestRun",         "i_ConfirmationID",    "i_OrderNo",
        "i_OpNo",           "i_SequenceNo",      "i_DeleteIndicator",   "i_CurrentDateTime",
        "i_CurrentDate",    "i_CurrentTime",     "i_WorkCenterID",      "i_Machine",
        "i_PersonnelNo",    "i_FinishIndicator", "i_ClearReservations", "i_VarianceCode",
        "i_SerialNo",       "i_ConfText",        "i_QtyUnit",           "i_YieldQty",
        "i_ScrapQty",       "i_TimeType",        "i_TimeUnit",          "i_RunTime",
        "i_MessageLanguage"}},
  };
  return inputs;
}

class RelayTest : public SapTest {
 protected:
  static constexpr const char* kDevice = "ns=2;s=M0042.Sap.";

  void SetUp() override {
    SapTest::SetUp();
    ASSERT_TRUE(ForceDirectories(root.program_folder() + "INI"));
    Setting("Program", "WsdlKatalog", "SERVICE-PRD");
    Setting("Program", "WorkCenter", "wc1");
    Setting("Program", "Machine", "0042");
    server->SetNamespaces({"http://opcfoundation.org/UA/", "urn:test:other", "urn:test:verkbro"});
    for (const char* name : {"Request", "Response", "ReservedBy", "File"}) relay.Set(name, std::string());
    relay.Set("Handshake", std::int32_t{0});
    for (const auto& [op, fields] : RelayInputs()) {
      for (const std::string& f : fields) relay.Set(op + "." + f, std::string());
    }
    for (const auto& [op, fields] : RelayOutputs()) {
      for (const std::string& f : fields) relay.Set(op + "." + f, std::string());
    }
    server->ClearJournal();
    clock.onSleep = [this] { relay.Step(); };
    sap = std::make_unique<TSAPDataModulOpcUa>(clock, [this] {
      return std::make_unique<TOpcUaDataModul>(TOpcUaEnvironment{&loop, &clock, server->Factory()});
    });
    sap->OpcUaMaskNo = 1;
    ASSERT_EQ(sap->SetOpcUaModul(true), "Sap OpcUaServer opprettet");
    sap->Init();
  }

  // The link's writes to one operation's fields, by name, the sub-prefix cut off.
  std::vector<std::string> FieldWrites(const std::string& op) const {
    std::vector<std::string> out;
    for (const std::string& w : relay.Writes()) {
      if (w.rfind(op + ".", 0) == 0) out.push_back(w.substr(op.size() + 1));
    }
    return out;
  }
  // The names the link wrote below one operation, in order.
  std::vector<std::string> FieldNames(const std::string& op) const {
    std::vector<std::string> out;
    for (const std::string& w : FieldWrites(op)) out.push_back(w.substr(0, w.find('=')));
    return out;
  }
  // Times the session was opened and closed.
  int Connects() const { return server->Count("Connect "); }
  int Disconnects() const { return server->Count("Disconnect"); }

  // 2026-03-10 09:30:00 local time.
  HookedClock clock{std::chrono::system_clock::from_time_t(1773131400)};
  MessageLoop loop{clock};
  std::shared_ptr<MemoryServer> server = std::make_shared<MemoryServer>();
  ScriptedRelay relay{server, kDevice};
  std::unique_ptr<TSAPDataModulOpcUa> sap;
  std::string msg;
  std::string type;
};

}  // namespace verkbro::test
