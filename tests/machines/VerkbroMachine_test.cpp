// The generic machine module on the in-memory OPC UA server, with the real remote-control channel
// for its heartbeat and a recording SAP link: connect and stop, the command dispatch, the
// order-operation request with its files and PDFs, the registration, and the remote overrides.
#include "machines/VerkbroMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "control/VerkbroCmd.h"
#include "opcua/UaValues.h"
#include "platform/host_path.h"
#include "sap/SapModul.h"
#include "sap/SapTall.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "tests/support/file_faults.h"
#include "tests/support/memory_session.h"
#include "tests/support/recording_sap_link.h"
#include "tests/support/service_host_fixture.h"

namespace {

// The machine device of the machine number the test started with.
std::string kMachine = "ns=2;s=M0001.Machine.";
// The remote-control channel's variables always stay under M0001. Start(maskNo) moves only
// kMachine, so the heartbeat and the Request subscription keep these names for any machine number.
const std::string kTorvex = "ns=2;s=M0001.Torvex.";

// Points every module global the machine uses (OpcUaDataModul, VerkbroCmdModule, SAPDataModul,
// TempKatalog) at objects owned by the test. The machine module is only constructed here; each
// test connects it through Start or its own Init call.
class MachineTest : public verkbro::test::ServiceHostTest {
 protected:
  // The machine module is made last, after every global and profile entry it may consult already
  // points at test objects.
  void SetUp() override {
    ServiceHostTest::SetUp();
    // Node ids use "ns=2". Index 2 of this array is "urn:test:verkbro", so every machine and
    // channel variable resolves into that namespace.
    server_->SetNamespaces({"http://opcfoundation.org/UA/", "urn:test:other", "urn:test:verkbro"});
    // The channel's three variables start as empty strings, so its subscription and Alive writes
    // find existing nodes.
    for (const char* name : {"Request", "Response", "Alive"}) server_->Set(kTorvex + name, std::string());
    AddMachineVariables();
    // Shares the test's loop and clock: notifications run only on RunPending, and connect retries
    // only after clock_.Advance.
    access_ = std::make_unique<TOpcUaDataModul>(TOpcUaEnvironment{&loop_, &clock_, server_->Factory()});
    OpcUaDataModul = access_.get();
    cmd_ = std::make_unique<TVerkbroCmdModule>();
    cmd_->Init(1);
    VerkbroCmdModule = cmd_.get();
    SAPDataModul = &sap_;
    // TempKatalog ends with a delimiter, so the Siemens tests can name TempKatalog + "Siemens.dnc"
    // directly.
    TempKatalog = verkbro::IncludeTrailingPathDelimiter(root_.tmp());
    // The trailing "/" lets tests name placed files as cnc_ + "p1.mpf". The log shows the same
    // folder upper-cased through Upper(cnc_).
    cnc_ = root_.tmp() + "/cnc/";
    ASSERT_TRUE(verkbro::ForceDirectories(cnc_));
    // Section "Maskin1", key "CNCKatalog" is the CNC folder that the downloads and PDFs in these
    // tests land in.
    ASSERT_TRUE(SetProfileSt("Maskin1", "CNCKatalog", cnc_));
    machine_ptr_ = std::make_unique<TVerkbroMachineModule>();
  }
  // Tears down in reverse order, clearing each global before its owner is destroyed. Avslutt runs
  // only if a test left the module started; tests that stop it themselves reset started_.
  void TearDown() override {
    // Calls Avslutt before the module is released.
    if (started_) machine().Avslutt();
    machine_ptr_.reset();
    SAPDataModul = nullptr;
    VerkbroCmdModule = nullptr;
    cmd_.reset();
    OpcUaDataModul = nullptr;
    access_.reset();
    ServiceHostTest::TearDown();
    // Start(maskNo) rewrites this global, so it is restored here to keep one test's machine number
    // out of the next.
    kMachine = "ns=2;s=M0001.Machine.";
  }

  // The machine's variables below kMachine, each "old" (CommandInt 7).
  void AddMachineVariables() {
    // 18 plain names plus 5 stems times 10 slots gives 68 string variables, all "old", with
    // CommandInt added as the 69th. The "old" value shows which variables a step cleared and which
    // it left alone, such as o_OrderNo.
    std::vector<std::string> names = {
        "Command",           "i_ConfirmationID", "i_OrderNo",  "i_OpNo",    "i_DLPW",
        "i_Material",        "i_ProgramID",      "i_SerialNo", "i_BatchNo", "o_ResponseType",
        "o_ResponseMessage", "o_ConfirmationID", "o_OrderNo",  "o_OpNo",    "o_Material",
        "o_ProgramID",       "o_SerialNo",       "o_BatchNo"};
    for (int n = 1; n <= 10; ++n) {
      for (const char* stem : {"i_FileName", "i_FileName4Read", "o_FileName", "o_PdfFile", "o_PdfDesc"}) {
        names.push_back(stem + std::to_string(n));
      }
    }
    for (const auto& name : names) server_->Set(kMachine + name, std::string("old"));
    server_->Set(kMachine + "CommandInt", std::int32_t{7});
  }
  // For any number but 1, the prefix is rebuilt with the number in four digits, as M0001 is for 1,
  // and a fresh set of variables is added under it. For example, 5629 gives
  // "ns=2;s=M5629.Machine.".
  void Start(int maskNo = 1) {
    if (maskNo != 1) {
      kMachine = "ns=2;s=M" + StrTallN(maskNo, 4) + ".Machine.";
      AddMachineVariables();
    }
    machine().NewSession = server_->Factory();
    machine().Init(maskNo);
    started_ = true;
    // Runs the work the connect queued, then empties the journal and the message log, so each test
    // sees only the writes and lines its own steps cause.
    ASSERT_TRUE(machine().MaskinDataModul->Connected()) << Log();
    loop_.RunPending();
    server_->ClearJournal();
    host_->Msg->clear();
  }
  // The machine sets a command variable; the notification runs on the service loop.
  void Machine(const std::string& name, const ua::Variant& value) {
    server_->Set(kMachine + name, value);
    loop_.RunPending();
  }
  // Reads any variant as text, so the integer CommandInt compares as "0".
  std::string Var(const std::string& name) const { return UaValueText(server_->Get(kMachine + name)); }
  void SetVar(const std::string& name, const std::string& value) { server_->Set(kMachine + name, value); }
  // The machine variables written, in order, as "name=value".
  std::vector<std::string> MachineWrites() const {
    std::vector<std::string> out;
    const std::string prefix = "Write " + kMachine;
    for (const auto& line : server_->Journal()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  // Drops a nine-character prefix shaped like "12:34:56 " (colons at 2 and 5, a space at 8). Lines
  // without that shape are kept whole.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : *host_->Msg) {
      out.push_back(l.size() >= 9 && l[2] == ':' && l[5] == ':' && l[8] == ' ' ? l.substr(9) : l);
    }
    return out;
  }
  // Compares whole lines after the prefix is cut; a line that merely begins with the text does not
  // count.
  bool Logged(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  std::string Log() const {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }
  static std::string Read(const std::string& file) {
    return verkbro::test::TempRoot::ReadFile(file).value_or("<none>");
  }

  std::shared_ptr<MemoryServer> server_ = std::make_shared<MemoryServer>();
  std::unique_ptr<TOpcUaDataModul> access_;
  std::unique_ptr<TVerkbroCmdModule> cmd_;
  verkbro::test::RecordingSapLink sap_;
  // Made in SetUp: the module takes its create time from the service object.
  std::unique_ptr<TVerkbroMachineModule> machine_ptr_;
  TVerkbroMachineModule& machine() { return *machine_ptr_; }
  std::string cnc_;
  bool started_ = false;
};

// The writes of the clearing after a connect, in order.
std::vector<std::string> ClearingWrites() {
  std::vector<std::string> expected = {"Command=", "CommandInt=0",
                                       "i_DLPW=", "o_ResponseMessage=", "o_ResponseType="};
  for (int n = 1; n <= 10; ++n) {
    for (const char* stem : {"o_FileName", "o_PdfFile", "o_PdfDesc", "i_FileName", "i_FileName4Read"}) {
      expected.push_back(stem + std::to_string(n) + "=");
    }
  }
  return expected;
}

// Calls Init directly instead of Start, because Start empties the journal the test wants to
// inspect.
TEST_F(MachineTest, ConnectClearsTheCommandResponseAndFileVariablesInOrder) {
  machine().NewSession = server_->Factory();
  machine().Init(1);
  started_ = true;
  EXPECT_TRUE(Logged("Machine OpcUaServer connected: Init complete")) << Log();
  const std::vector<std::string> expected = ClearingWrites();
  EXPECT_EQ(MachineWrites(), expected);
  // Writes to the variables holding the answer's header are absent from the clearing.
  EXPECT_EQ(Var("o_OrderNo"), "old") << "the answer's header is not cleared";
  // After a connect, exactly three subscriptions exist in this order: the channel's Request, then
  // Command and CommandInt.
  EXPECT_EQ(server_->Subscribed(),
            (std::vector<std::string>{kTorvex + "Request", kMachine + "Command", kMachine + "CommandInt"}));

  machine().Avslutt();
  started_ = false;
  // Avslutt leaves this text in Command as its last write before disconnecting.
  EXPECT_EQ(Var("Command"), "Service stoppet");
  EXPECT_EQ(Lines().back(), "Machine OpcUaServer disconnected");
}

// A machine whose server answers only after the start: 30 s later the retry connects, clears as
// the start would have, and the machine's commands arrive through the subscription.
TEST_F(MachineTest, AFailedConnectIsRetriedAfter30sWithTheClearingAndTheSubscription) {
  // Enough failures that the connect during Init fails, while the attempt after the 30 s wait
  // succeeds.
  server_->FailConnects(4, "Connection refused");
  machine().NewSession = server_->Factory();
  machine().Init(1);
  started_ = true;
  ASSERT_FALSE(machine().MaskinDataModul->Connected());
  EXPECT_EQ(host_->Status.Text(), "Machine: not connected (Connection refused)");
  server_->ClearJournal();
  // Until this advance, no retry may run; the retry is tied to the test clock, not to wall time.
  clock_.Advance(std::chrono::seconds(30));
  loop_.RunPending();
  EXPECT_TRUE(Logged("Machine OpcUaServer connected: Init complete")) << Log();
  EXPECT_EQ(MachineWrites(), ClearingWrites());
  EXPECT_EQ(server_->Subscribed(),
            (std::vector<std::string>{kTorvex + "Request", kMachine + "Command", kMachine + "CommandInt"}));
  // A successful retry puts the host status back to "Running", replacing the "not connected" text.
  EXPECT_EQ(host_->Status.Text(), "Running");

  // A confirmation id plus CommandInt 1 makes a request that reaches SAP. One recorded call shows
  // the retried session delivers notifications.
  SetVar("i_ConfirmationID", "4711");
  Machine("CommandInt", std::int32_t{1});
  EXPECT_EQ(sap_.Calls.size(), 1u) << Log();
}

// Avslutt ends the retries: none runs on a released session.
TEST_F(MachineTest, AvsluttEndsTheConnectRetries) {
  // With 1000 injected failures, any retry would still show up as a Connect entry. Two minutes
  // cover several 30 s periods, so a count of zero means no retry ran.
  server_->FailConnects(1000, "Connection refused");
  machine().NewSession = server_->Factory();
  machine().Init(1);
  machine().Avslutt();
  server_->ClearJournal();
  clock_.Advance(std::chrono::minutes(2));
  loop_.RunPending();
  EXPECT_EQ(server_->Count("Connect"), 0);
  // Avslutt also resets the host status to "Running".
  EXPECT_EQ(host_->Status.Text(), "Running");
}

TEST_F(MachineTest, ConnectFailuresAreLogged) {
  server_->FailConnects(100, "refused");
  machine().NewSession = server_->Factory();
  machine().Init(1);
  started_ = true;
  ASSERT_FALSE(Lines().empty());
  // A session that never connected leaves no disconnect line, so the connect error stays the last
  // line even after Avslutt.
  EXPECT_EQ(Lines().back().rfind("Machine OpcUaServer connect error: ", 0), 0u) << Log();
  EXPECT_TRUE(MachineWrites().empty());
  machine().Avslutt();
  EXPECT_EQ(Lines().back().rfind("Machine OpcUaServer connect error: ", 0), 0u) << "no disconnect line";

  // A failing clearing write ends the clearing with two lines.
  server_->ClearFaults();
  server_->Fail("Write " + kMachine + "o_ResponseMessage", "not writable");
  TVerkbroMachineModule second;
  second.NewSession = server_->Factory();
  second.Init(1);
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("Nullstille Command, DebugInfo: Action=", 0), 0u) << Log();
  EXPECT_EQ(lines.back(), "Nullstille Command, exception: not writable");
  // o_ResponseType comes after o_ResponseMessage in the clearing order, so no write to it proves
  // the clearing stopped at the first failed write.
  EXPECT_EQ(server_->Count("Write " + kMachine + "o_ResponseType"), 0);
  server_->ClearFaults();
  second.Avslutt();
}

// i_FileName1 is left empty so both registration commands end at once with "i_FileName is empty",
// without calling SAP.
TEST_F(MachineTest, DispatchOfTheCommandVariables) {
  Start();
  SetVar("i_ConfirmationID", "C1");
  SetVar("i_OrderNo", "4711");
  SetVar("i_OpNo", "0010");
  SetVar("i_FileName1", "");
  struct Case {
    const char* name;
    const char* value;
    const char* logged;  // the subscription line, "" for no line at all
    const char* call;    // the beginning of the SAP call, "" for none
    const char* result;
  };
  // CommandInt 1 and a bare "RequestOrderOperation" ask SAP by the confirmation id. CommandInt 2
  // and any ";"-suffixed text ask by order and operation, here "0010" and "4711". CommandInt 3 and
  // 4 map to RegisterMasterDocument;1 and ;2. 0, 5 and a non-number are ignored without a line or
  // a write.
  const Case cases[] = {
      {"CommandInt", "0", "", "", ""},
      {"CommandInt", "5", "", "", ""},
      {"CommandInt", "x", "", "", ""},
      {"CommandInt", "1", "CommandInt:=RequestOrderOperation;1", "Request ||CNC|MOD|C1|||", "OK"},
      {"CommandInt", "2", "CommandInt:=RequestOrderOperation;2", "Request ||CNC|MOD||0010|4711|", "OK"},
      {"Command", "RequestOrderOperation;7", "Command:=RequestOrderOperation;7",
       "Request ||CNC|MOD||0010|4711|", "OK"},
      {"Command", "RequestOrderOperation", "Command:=RequestOrderOperation", "Request ||CNC|MOD|C1|||", "OK"},
      {"CommandInt", "3", "CommandInt:=RegisterMasterDocument;1", "", "OK"},
      {"CommandInt", "4", "CommandInt:=RegisterMasterDocument;2", "", "OK"},
      {"Command", "Kontakt", "Command:=Kontakt", "", "OK"},
      {"Command", "Hei;1", "Command:=Hei;1", "", "Ukjent kommando: Hei"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    host_->Msg->clear();
    sap_.Calls.clear();
    server_->ClearJournal();
    if (std::string(c.name) == "CommandInt") {
      std::int32_t n = 0;
      // SapHeltall decides the variant: "5" arrives as an integer, while "x" fails to parse and
      // arrives as a string on the integer variable.
      Machine(c.name, SapHeltall(c.value, n) ? ua::Variant(n) : ua::Variant(std::string(c.value)));
    } else {
      Machine(c.name, std::string(c.value));
    }
    // Ignored values leave even the command variables untouched: no clearing writes at all.
    if (!*c.logged) {
      EXPECT_TRUE(Lines().empty()) << Log();
      EXPECT_TRUE(MachineWrites().empty());
      continue;
    }
    // A handled command logs at least the subscription line, a result line and the final
    // "Fjernstyring resultat" line.
    ASSERT_GE(Lines().size(), 3u) << Log();
    EXPECT_EQ(Lines()[0], std::string("Machine Subscription, ") + c.logged);
    EXPECT_EQ(Lines().back(), std::string("Fjernstyring resultat: ") + c.result);
    if (*c.call) {
      ASSERT_FALSE(sap_.Calls.empty());
      EXPECT_EQ(sap_.Calls[0], c.call);
    }
    // For each OK request except Kontakt, SisteRespons is "<word> - <type>: <message>". The word
    // is the command text after ":=" and before ";", so "CommandInt:=RegisterMasterDocument;1"
    // gives "RegisterMasterDocument".
    if (std::string(c.result) == "OK" && std::string(c.value) != "Kontakt") {
      EXPECT_EQ(Lines()[Lines().size() - 2], machine().SisteRespons);
      std::string command = c.logged;
      command = command.substr(command.find(":=") + 2);
      const std::string word = command.substr(0, command.find(';'));
      EXPECT_EQ(machine().SisteRespons,
                word + " - " + Var("o_ResponseType") + ": " + Var("o_ResponseMessage"));
    }
    // Every handled command, even an unknown one, ends by clearing Command and then setting
    // CommandInt to 0.
    const auto writes = MachineWrites();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2], "Command=");
    EXPECT_EQ(writes.back(), "CommandInt=0");
  }
  // A request that ran records its result.
  EXPECT_EQ(machine().SisteRespons, "RegisterMasterDocument - E: i_FileName is empty");
}

TEST_F(MachineTest, ACommandWhileBusyIsDroppedWithALine) {
  Start();
  // With Behandler set, the module counts as busy with another command.
  machine().Behandler = true;
  Machine("Command", std::string("Kontakt"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Machine Subscription, Command:=Kontakt behandles ikke da annen kommando pågår"}));
  // A dropped command is not cleared, so its text stays readable on the machine.
  EXPECT_EQ(Var("Command"), "Kontakt") << "not cleared";
  machine().Behandler = false;
}

TEST_F(MachineTest, AFailingResultWriteIsASapExceptionAndTheCommandIsStillCleared) {
  Start();
  // The injected failure hits the first result write of the request.
  server_->Fail("Write " + kMachine + "o_ResponseType", "gone");
  Machine("CommandInt", std::int32_t{1});
  server_->ClearFaults();
  EXPECT_EQ(Lines().back().rfind("Fjernstyring resultat: Sap Exception: ", 0), 0u) << Log();
  // The clearing of the command still runs after the failure, and Behandler is released.
  EXPECT_EQ(Var("CommandInt"), "0");
  EXPECT_FALSE(machine().Behandler);
}

// One request in order-and-operation mode with two NC files and two document-list entries.
TEST_F(MachineTest, OrderOperationRequestWritesEveryOutputInOrder) {
  Start();
  SetVar("i_ConfirmationID", "C9");
  SetVar("i_OrderNo", "4711");
  SetVar("i_OpNo", "0010");
  SetVar("i_DLPW", "pw");
  // The profile's i_Machine value "m7" appears upper-cased as "M7" in the SAP request.
  ASSERT_TRUE(SetProfileSt("RequestOrderOperation", "i_Machine", "m7"));
  FilRetur& a = sap_.Answer;
  a.confirmationid = "A1";
  a.opno = "A2";
  a.orderno = "A3";
  a.materialid = "A4";
  a.doc1_programid = "A5";
  a.serialno = "A6";
  a.batchno = "A7";
  a.Filer[0].FilNavn = "p1.mpf";
  // Six bytes, including CR, a NUL and 0xff, must reach the file unchanged, with no line-end
  // conversion and no cut at the NUL.
  a.Filer[0].FilInnhold = std::string("N1\r\n\0\xff", 6);
  a.Filer[1].FilNavn = "..\\..\\x.mpf";  // only the file-name part counts
  a.Filer[1].FilInnhold = "N2";
  // Entries are "+"-separated and fields ";"-separated. Only the first entry has the type field
  // "PDF" in upper case, so only document 100 is fetched; the entry typed "pdf" is skipped.
  a.DocumentList = "100;DRW;000;00;Ark: 1;OBJ1;PDF;x.pdf+101;DRW;000;01;Spec;OBJ2;pdf;y.pdf";
  Machine("CommandInt", std::int32_t{2});

  EXPECT_EQ(sap_.Calls, (std::vector<std::string>{"Request |M7|CNC|MOD||0010|4711|pw",
                                                  "Document DRW|000|PDF|100|00|OBJ1"}));
  // First the response and all 30 output slots are cleared, then the header comes from the answer,
  // then the ten NC names. A second pass writes each slot's name, PDF file and description
  // together, so o_FileName is written twice. Last come the message, the type and the command
  // clearing.
  std::vector<std::string> expected = {"o_ResponseMessage=", "o_ResponseType="};
  for (int n = 1; n <= 10; ++n) {
    for (const char* stem : {"o_FileName", "o_PdfFile", "o_PdfDesc"})
      expected.push_back(stem + std::to_string(n) + "=");
  }
  for (const char* h : {"o_ConfirmationID=A1", "o_OpNo=A2", "o_OrderNo=A3", "o_Material=A4", "o_ProgramID=A5",
                        "o_SerialNo=A6", "o_BatchNo=A7"}) {
    expected.push_back(h);
  }
  const std::vector<std::string> nc = {"p1.mpf", "x.mpf", "", "", "", "", "", "", "", ""};
  for (int n = 1; n <= 10; ++n) expected.push_back("o_FileName" + std::to_string(n) + "=" + nc[n - 1]);
  for (int n = 1; n <= 10; ++n) {
    expected.push_back("o_FileName" + std::to_string(n) + "=" + nc[n - 1]);
    // The PDF name is "<order>_<op>_<description>.pdf" with the ":" turned into a space. "Ark: 1"
    // thus becomes "Ark  1", with two spaces.
    expected.push_back("o_PdfFile" + std::to_string(n) + "=" + (n == 1 ? "4711_0010_Ark  1.pdf" : ""));
    expected.push_back("o_PdfDesc" + std::to_string(n) + "=" + (n == 1 ? "Ark: 1" : ""));
  }
  for (const char* tail : {"o_ResponseMessage=ok", "o_ResponseType=S", "Command=", "CommandInt=0"}) {
    expected.push_back(tail);
  }
  EXPECT_EQ(MachineWrites(), expected);

  // "..\\..\\x.mpf" was stored as x.mpf in the CNC folder; only its last part is used.
  EXPECT_EQ(Read(cnc_ + "p1.mpf"), std::string("N1\r\n\0\xff", 6));
  EXPECT_EQ(Read(cnc_ + "x.mpf"), "N2");
  // The recording link answers document 100 with "%PDF 100".
  EXPECT_EQ(Read(cnc_ + "4711_0010_Ark  1.pdf"), "%PDF 100");
  const std::string cnc = verkbro::IncludeTrailingPathDelimiter(Upper(cnc_));
  const std::vector<std::string> lines = Lines();
  const std::vector<std::string> expectedLines = {
      "Machine Subscription, CommandInt:=RequestOrderOperation;2",
      "Maskin kommando: RequestOrderOperation;2",
      "RequestOrderOperation - 4711-0010",
      "RequestOrderOperation - Lastet ned fil: " + cnc + "p1.mpf",
      "RequestOrderOperation - Lastet ned fil: " + cnc + "x.mpf",
      "RequestOrderOperation - Lastet ned pdf-fil 1: " + cnc + "4711_0010_Ark  1.pdf",
      "RequestOrderOperation - S: ok",
      "Fjernstyring resultat: OK"};
  EXPECT_EQ(lines, expectedLines);
  // The request's result line is also published through the channel's Alive variable.
  EXPECT_NE(UaValueText(server_->Get(kTorvex + "Alive")).find("RequestOrderOperation - S: ok"),
            std::string::npos);
}

TEST_F(MachineTest, PdfFailuresLowerOnlyASuccessfulRequest) {
  Start();
  // A confirmation id selects barcode mode, where PDF names carry "__" in place of order and
  // operation.
  SetVar("i_ConfirmationID", "C1");  // barcode mode: the names begin with "__"
  // The CNC folder holds a folder where the document "Mappe" would go: its save fails.
  ASSERT_TRUE(verkbro::ForceDirectories(cnc_ + "__Mappe.pdf"));
  struct Case {
    const char* requestType;
    const char* docType;  // the answer to document 100
    const char* desc;
    const char* type;
    const char* msg;
    const char* logged;  // the service log's line on a failed save, "" for none
  };
  const std::string cnc = verkbro::IncludeTrailingPathDelimiter(Upper(cnc_));
  // A document answer other than "S" turns an "S" or "I" request into "W" with "Could not download
  // <path> (<letter>: doc says)". "W", "E" and unknown letters keep their own type and message. A
  // failed save turns "S" into "W" with "Could not save", and is logged even when the request's
  // answer stands.
  const Case cases[] = {
      {"S", "S", "Tegning", "S", "ok", ""},
      {"S", "W", "Tegning", "W", "Could not download @__Tegning.pdf (W: doc says)", ""},
      {"I", "E", "Tegning", "W", "Could not download @__Tegning.pdf (E: doc says)", ""},
      {"I", "I", "Tegning", "W", "Could not download @__Tegning.pdf (I: doc says)", ""},
      {"W", "E", "Tegning", "W", "ok", ""},
      {"E", "E", "Tegning", "E", "ok", ""},
      {"X", "E", "Tegning", "X", "ok", ""},
      // A description holding a separator would place the document outside the CNC folder.
      {"S", "S", "a/../../b", "W", "Could not save __a/../../b.pdf", "__a/../../b.pdf: ugyldig filnavn"},
      {"S", "S", "a\\b", "W", "Could not save __a\\b.pdf", "__a\\b.pdf: ugyldig filnavn"},
      // A failed save is logged with its reason, also when the request's own answer stands.
      {"S", "S", "Mappe", "W", "Could not save @__Mappe.pdf", "@__Mappe.pdf: Is a directory"},
      {"W", "S", "Mappe", "W", "ok", "@__Mappe.pdf: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.requestType) + c.docType + c.desc);
    host_->Msg->clear();
    sap_.AnswerType = c.requestType;
    sap_.Documents["100"] = {c.docType, "doc says"};
    sap_.Answer.DocumentList = std::string("100;DRW;000;00;") + c.desc + ";OBJ1;PDF;t.pdf";
    Machine("CommandInt", std::int32_t{1});
    // Replaces the first "@" with the upper-cased CNC folder and trailing delimiter, as the module
    // writes paths.
    const auto withCnc = [&cnc](std::string text) {
      if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, cnc);
      return text;
    };
    EXPECT_EQ(Var("o_ResponseType"), c.type);
    EXPECT_EQ(Var("o_ResponseMessage"), withCnc(c.msg));
    // Only a document answered "S" with a plain description is saved and named in o_PdfFile1.
    const bool saved = std::string(c.docType) == "S" && std::string(c.desc) == "Tegning";
    EXPECT_EQ(Var("o_PdfFile1"), saved ? "__Tegning.pdf" : "");
    std::vector<std::string> failures;
    for (const auto& line : Lines()) {
      if (line.rfind("RequestOrderOperation - Kunne ikke lagre", 0) == 0) failures.push_back(line);
    }
    EXPECT_EQ(failures, *c.logged
                            ? std::vector<std::string>{"RequestOrderOperation - Kunne ikke lagre pdf-fil: " +
                                                       withCnc(c.logged)}
                            : std::vector<std::string>{})
        << Log();
  }
  // The "a/../../b" description must not have produced a file outside the CNC folder.
  EXPECT_EQ(Read(root_.path() + "/b.pdf"), "<none>");
}

TEST_F(MachineTest, AtMostTenPdfsAndOnlyExactPdfEntries) {
  Start();
  SetVar("i_OrderNo", "1");
  SetVar("i_OpNo", "2");
  // Entry 90 has a lower-case "pdf" type and is skipped. Entry 91 is fetched but answered "E".
  // Twelve more entries, 100 to 111, follow.
  std::string list = "90;D;P;0;lower;O;pdf;l.pdf+91;D;P;0;fails;O;PDF;f.pdf";
  for (int i = 0; i < 12; ++i)
    list += "+" + std::to_string(100 + i) + ";D;P;0;d" + std::to_string(i) + ";O;PDF;n";
  sap_.Answer.DocumentList = list;
  sap_.Documents["91"] = {"E", "missing"};
  sap_.AnswerMsg = "ok";
  Machine("CommandInt", std::int32_t{2});
  // One request, one call for 91 and ten for 100 to 109 make 12. Entries 110 and 111 are never
  // asked, because the ten slots are full.
  EXPECT_EQ(sap_.Calls.size(), 1u + 1u + 10u)
      << "the lower-case entry is skipped, the rest after ten not asked";
  // The failed entry 91 lowers the answer to "W" but takes no slot: slot 1 holds d0 and slot 10
  // holds d9.
  EXPECT_EQ(Var("o_ResponseType"), "W");
  // The entry's last field "n" has no extension, and neither does the placed name "1_2_d0".
  EXPECT_EQ(Var("o_PdfFile1"), "1_2_d0");
  EXPECT_EQ(Var("o_PdfDesc10"), "d9");
  EXPECT_EQ(Read(cnc_ + "1_2_d9"), "%PDF 109");
}

TEST_F(MachineTest, NcFilesOfAFailedAnswerAreNamedButNotSaved) {
  Start();
  SetVar("i_OrderNo", "1");
  const std::string a = Upper(cnc_) + "a.mpf";
  // A folder where the program "sub.mpf" would go: its save fails.
  const std::string sub = Upper(cnc_) + "sub.mpf";
  // A folder named like the program "sub.mpf" makes its save fail with "Is a directory".
  ASSERT_TRUE(verkbro::ForceDirectories(cnc_ + "sub.mpf"));
  struct Case {
    const char* type;
    const char* first;  // name of file 1; file 2 is "b.mpf"
    const char* content;
    const char* resultType;
    std::string msg;
    bool secondSaved;
    std::string logged;  // the service log's line on a failed save, "" for none
  };
  const std::string failed = "RequestOrderOperation - Kunne ikke lagre fil: ";
  // An "E" answer names the files without saving them. "W" saves both. A name that is not a plain
  // file name, a directory in the way, or empty content makes the answer "E" and stops before
  // b.mpf.
  const Case cases[] = {
      {"E", "a.mpf", "A", "E", "sap says", false, ""},
      {"W", "a.mpf", "A", "W", "sap says", true, ""},
      {"S", "..", "A", "E", "Could not save ..", false, failed + "..: ugyldig filnavn"},
      {"S", "dir\\", "A", "E", "Could not save dir\\", false, failed + "dir\\: ugyldig filnavn"},
      {"S", "sub.mpf", "A", "E", "Could not save " + sub, false, failed + sub + ": Is a directory"},
      // An empty file is no program: the one saved before stays.
      {"S", "a.mpf", "", "E", "Empty file from SAP: " + a, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "/" + c.content);
    // b.mpf is removed each round, so its presence shows whether this round saved it.
    std::remove((cnc_ + "b.mpf").c_str());
    host_->Msg->clear();
    sap_.AnswerType = c.type;
    sap_.AnswerMsg = "sap says";
    sap_.Answer.Filer[0].FilNavn = c.first;
    sap_.Answer.Filer[0].FilInnhold = c.content;
    sap_.Answer.Filer[1].FilNavn = "b.mpf";
    sap_.Answer.Filer[1].FilInnhold = "B";
    Machine("CommandInt", std::int32_t{2});
    EXPECT_EQ(Var("o_ResponseType"), c.resultType);
    EXPECT_EQ(Var("o_ResponseMessage"), c.msg);
    if (std::string(c.first) == "a.mpf") {
      EXPECT_EQ(Var("o_FileName1"), "a.mpf");
    }
    // The second name is written in every case, including those where its file was never saved.
    EXPECT_EQ(Var("o_FileName2"), "b.mpf");
    EXPECT_EQ(Read(cnc_ + "b.mpf"), c.secondSaved ? "B" : "<none>");
    // The "Tom fil fra SAP" line appears only for the empty-content case.
    EXPECT_EQ(Logged("RequestOrderOperation - Tom fil fra SAP: " + a), *c.content == '\0') << Log();
    std::vector<std::string> failures;
    for (const auto& line : Lines()) {
      if (line.rfind(failed, 0) == 0) failures.push_back(line);
    }
    EXPECT_EQ(failures, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
        << Log();
  }
  // The "S" case with empty content left the a.mpf saved by the "W" round in place.
  EXPECT_EQ(Read(cnc_ + "a.mpf"), "A") << "saved by the W answer only";
}

TEST_F(MachineTest, TheMachine5629ReadsEveryAnswerButEAsS) {
  // Machine number 5629, with its own variables under M5629.
  Start(5629);
  for (const char* type : {"W", "I", "E"}) {
    sap_.AnswerType = type;
    sap_.AnswerMsg = std::string("msg ") + type;
    Machine("CommandInt", std::int32_t{2});
    // For this machine, "W" and "I" answers are written as "S", "E" stays "E", and the message is
    // kept as SAP sent it.
    EXPECT_EQ(Var("o_ResponseType"), std::string(type) == "E" ? "E" : "S");
    EXPECT_EQ(Var("o_ResponseMessage"), std::string("msg ") + type);
  }
}

TEST_F(MachineTest, SiemensArchiveIsSplitIntoTheCncFolder) {
  // Turns on splitting of the downloaded archive for machine 1; the value "1" in the next tests
  // works the same way.
  ASSERT_TRUE(SetProfileSt("Maskin1", "Siemens", "true"));
  Start();
  std::string archive;
  // Fourteen programs, each with a "%_N_<name>_MPF" header line, a ";$PATH" line and one G line.
  for (int i = 1; i <= 14; ++i)
    archive += "%_N_P" + std::to_string(i) + "_MPF\n;$PATH=/_N_WKS_DIR\nG" + std::to_string(i) + "\n";
  sap_.Answer.Filer[0].FilNavn = "..\\order.dnc";
  sap_.Answer.Filer[0].FilInnhold = archive;
  Machine("CommandInt", std::int32_t{2});
  // In this mode the request asks for "DNC" instead of "MOD". Order and operation are the
  // fixture's "old" values.
  EXPECT_EQ(sap_.Calls.at(0), "Request ||CNC|DNC||old|old|");
  EXPECT_EQ(Var("o_ResponseType"), "S");
  // The header "%_N_P1_MPF" becomes the file name "P1.MPF". Only ten name slots exist, so P11 to
  // P14 are placed but not named.
  EXPECT_EQ(Var("o_FileName1"), "P1.MPF");
  EXPECT_EQ(Var("o_FileName10"), "P10.MPF");
  // The placed program holds only its G line, with "\n" turned into "\r\n"; the header and
  // ";$PATH" lines are gone.
  EXPECT_EQ(Read(cnc_ + "P14.MPF"), "G14\r\n");
  // The whole archive is kept unchanged in TempKatalog as Siemens.dnc.
  EXPECT_EQ(Read(TempKatalog + "Siemens.dnc"), archive);

  // Without a header the archive is copied under SAP's name cut to its last part.
  sap_.Answer.Filer[0].FilInnhold = "G0\n";
  Machine("CommandInt", std::int32_t{2});
  // Without a header, "..\\order.dnc" gives "order.mpf": the last part of SAP's name with the
  // extension .mpf.
  EXPECT_EQ(Var("o_FileName1"), "order.mpf");
  EXPECT_EQ(Var("o_FileName2"), "");
  EXPECT_EQ(Read(cnc_ + "order.mpf"), "G0\r\n");

  // No file: the answer stands, with a line.
  sap_.Answer.Filer[0].FilInnhold.clear();
  sap_.AnswerType = "W";
  host_->Msg->clear();
  Machine("CommandInt", std::int32_t{2});
  EXPECT_TRUE(Logged("CNC-program ikke mottatt fra SAP")) << Log();
  EXPECT_EQ(Var("o_ResponseType"), "W");
  EXPECT_EQ(Var("o_FileName1"), "");
}

TEST_F(MachineTest, SiemensSaveAndSplitFailuresAreE) {
  ASSERT_TRUE(SetProfileSt("Maskin1", "Siemens", "1"));
  Start();
  sap_.Answer.Filer[0].FilNavn = "new.dnc";
  sap_.Answer.Filer[0].FilInnhold = "%_N_NEW_MPF\nG1\n";
  // An archive that cannot be saved is never split (the old one there is from an earlier order).
  ASSERT_TRUE(verkbro::ForceDirectories(TempKatalog + "Siemens.dnc"));
  Machine("CommandInt", std::int32_t{2});
  EXPECT_EQ(Var("o_ResponseType"), "E");
  EXPECT_EQ(Var("o_ResponseMessage"), "Could not save " + TempKatalog + "Siemens.dnc");
  EXPECT_TRUE(
      Logged("RequestOrderOperation - Kunne ikke lagre fil: " + TempKatalog + "Siemens.dnc: Is a directory"))
      << Log();
  EXPECT_EQ(Var("o_FileName1"), "");
  EXPECT_EQ(Read(cnc_ + "NEW.MPF"), "<none>");
  // Removes the directory again so the next step can save the archive.
  ASSERT_EQ(::rmdir((TempKatalog + "Siemens.dnc").c_str()), 0);

  // A CNC folder that is missing fails the split.
  const std::string missing = root_.tmp() + "/none/";
  ASSERT_TRUE(SetProfileSt("Maskin1", "CNCKatalog", missing));
  Machine("CommandInt", std::int32_t{2});
  EXPECT_EQ(Var("o_ResponseType"), "E");
  // The split error carries the error number with its text, the archive path and the upper-cased
  // target folder.
  EXPECT_EQ(Var("o_ResponseMessage"), "Splittfil, IOResult = 2 (No such file or directory), " + TempKatalog +
                                          "Siemens.dnc --> " + Upper(missing));
  EXPECT_EQ(Var("o_FileName1"), "");
}

TEST_F(MachineTest, SiemensArchiveOfAFailedAnswerPlacesNothing) {
  ASSERT_TRUE(SetProfileSt("Maskin1", "Siemens", "1"));
  Start();
  verkbro::test::TempRoot::WriteFile(cnc_ + "P1.MPF", "old P1");
  verkbro::test::TempRoot::WriteFile(TempKatalog + "Siemens.dnc", "old archive");
  // A download that broke off: the bytes received, with "E".
  sap_.AnswerType = "E";
  sap_.AnswerMsg = "broken";
  sap_.Answer.Filer[0].FilNavn = "order.dnc";
  // The second program's content breaks off after "G", as a broken download would.
  sap_.Answer.Filer[0].FilInnhold = "%_N_P1_MPF\nG1\n%_N_P2_MPF\nG";
  host_->Msg->clear();
  Machine("CommandInt", std::int32_t{2});
  EXPECT_EQ(Var("o_ResponseType"), "E");
  EXPECT_EQ(Var("o_ResponseMessage"), "broken");
  EXPECT_EQ(Var("o_FileName1"), "");
  EXPECT_EQ(Read(cnc_ + "P1.MPF"), "old P1");
  EXPECT_EQ(Read(cnc_ + "P2.MPF"), "<none>");
  // With "E" neither the archive nor any program is replaced, and the "not received" line is not
  // logged, because content did arrive.
  EXPECT_EQ(Read(TempKatalog + "Siemens.dnc"), "old archive");
  EXPECT_FALSE(Logged("CNC-program ikke mottatt fra SAP")) << Log();

  // A warning is an answer that succeeded: the archive is split.
  sap_.AnswerType = "W";
  Machine("CommandInt", std::int32_t{2});
  EXPECT_EQ(Var("o_ResponseType"), "W");
  // A "W" answer counts as success, so the same archive is split and named.
  EXPECT_EQ(Var("o_FileName2"), "P2.MPF");
  EXPECT_EQ(Read(cnc_ + "P1.MPF"), "G1\r\n");
}

TEST_F(MachineTest, ASplitThatFailsMidwayIsEWithTheErrnoAndKeepsTheOldPrograms) {
  ASSERT_TRUE(SetProfileSt("Maskin1", "Siemens", "1"));
  Start();
  verkbro::test::TempRoot::WriteFile(cnc_ + "P1.MPF", "old P1");
  verkbro::test::TempRoot::WriteFile(cnc_ + "P2.MPF", "old P2");
  sap_.Answer.Filer[0].FilNavn = "order.dnc";
  sap_.Answer.Filer[0].FilInnhold = "%_N_P1_MPF\nG1\n%_N_P2_MPF\nG2\n";
  {
    // The disk runs full while the second program is written.
    verkbro::test::ScopedFileStepHook full([](verkbro::FileStep step, const std::string& path) {
      // The hook fails only the write step on a path containing ".P2.MPF.", with ENOSPC, and lets
      // every other step through.
      return step == verkbro::FileStep::kWrite && path.find(".P2.MPF.") != std::string::npos ? ENOSPC : 0;
    });
    Machine("CommandInt", std::int32_t{2});
  }
  EXPECT_EQ(Var("o_ResponseType"), "E");
  // The number 28 and its text come from the injected ENOSPC.
  EXPECT_EQ(Var("o_ResponseMessage"), "Splittfil, IOResult = 28 (No space left on device), " + TempKatalog +
                                          "Siemens.dnc --> " + Upper(cnc_));
  EXPECT_EQ(Var("o_FileName1"), "");
  // Both old programs survive the failed split, even P1 whose new content was written before the
  // failure.
  EXPECT_EQ(Read(cnc_ + "P1.MPF"), "old P1");
  EXPECT_EQ(Read(cnc_ + "P2.MPF"), "old P2");
  // The folder holds just the two old names afterwards, with no extra file left by the failed
  // split.
  EXPECT_EQ(verkbro::test::FolderNames(cnc_), (std::set<std::string>{"P1.MPF", "P2.MPF"}));
}

TEST_F(MachineTest, ABrokenRemoteChannelFailsTheRequestBeforeSap) {
  Start();
  // The heartbeat write to the channel's Alive fails before SAP is asked.
  server_->Fail("Write " + kTorvex + "Alive", "paused");
  Machine("CommandInt", std::int32_t{1});
  server_->ClearFaults();
  // No SAP call is made; the failure text becomes the "E" message, and the command is still
  // cleared.
  EXPECT_TRUE(sap_.Calls.empty());
  EXPECT_EQ(Var("o_ResponseType"), "E");
  EXPECT_EQ(Var("o_ResponseMessage"), "paused");
  EXPECT_EQ(Lines().back(), "Fjernstyring resultat: Sap Exception: paused") << Log();
  EXPECT_EQ(Var("CommandInt"), "0");
}

// Each named file is sent with its companion in its own SAP call, in slot order, until an answer
// other than "S" ends the run.
TEST_F(MachineTest, RegistrationSendsTheNamedFilesUntilAnAnswerIsNotS) {
  Start();
  const std::string dir = root_.tmp() + "/made/";
  ASSERT_TRUE(verkbro::ForceDirectories(dir));
  verkbro::test::TempRoot::WriteFile(dir + "f1.mod", "one");
  verkbro::test::TempRoot::WriteFile(dir + "f3.mod", std::string("th\0ree", 6));
  verkbro::test::TempRoot::WriteFile(dir + "c1.txt", "companion");
  // A FIFO is neither a regular file to send nor a readable companion.
  ASSERT_EQ(::mkfifo((dir + "fifo").c_str(), 0600), 0);
  SetVar("i_Material", "MAT");
  SetVar("i_OrderNo", "4711");
  SetVar("i_OpNo", "0010");
  SetVar("i_ProgramID", "P1");
  SetVar("i_SerialNo", "SN");
  SetVar("i_BatchNo", "BN");
  for (int n = 1; n <= 10; ++n) {
    SetVar("i_FileName" + std::to_string(n), "");
    SetVar("i_FileName4Read" + std::to_string(n), "");
  }
  struct Case {
    const char* command;
    std::vector<std::pair<std::string, std::string>> files;  // file n+1 and its companion
    std::vector<std::string> answers;                        // SAP's letters in call order
    std::vector<std::string> sent;                           // "<kind>|<order>|<file>|<companion>" per call
    const char* type;
    const char* msg;  // "@" stands for the folder of the files
  };
  const std::string asBuilt = "As built dokumentasjon|MAT|4711";
  const std::string robot = "Robot-program|MAT|";
  // A bare command and ";2" send "As built dokumentasjon" with the order, and ";1" sends
  // "Robot-program" without it. An empty slot between files is skipped. An empty first slot, a
  // missing or non-regular file, or an unreadable companion ends the run with "E". Files checked
  // later fail only after earlier ones were sent.
  const Case cases[] = {
      {"RegisterMasterDocument",
       {{"@f1.mod", "@c1.txt"}, {"", ""}, {"@f3.mod", ""}},
       {},
       {asBuilt + "|f1.mod=one|c1.txt=companion", asBuilt + "|f3.mod=" + std::string("th\0ree", 6) + "|="},
       "S",
       "svar 2"},
      {"RegisterMasterDocument;1", {{"@f1.mod", ""}}, {}, {robot + "|f1.mod=one|="}, "S", "svar 1"},
      {"RegisterMasterDocument;2",
       {{"@f1.mod", ""}, {"@f3.mod", ""}},
       {"W"},
       {asBuilt + "|f1.mod=one|="},
       "W",
       "svar 1"},
      {"RegisterMasterDocument", {{"", ""}, {"@f1.mod", ""}}, {}, {}, "E", "i_FileName is empty"},
      {"RegisterMasterDocument", {{"@nope.mod", ""}}, {}, {}, "E", "File does not exist @nope.mod"},
      {"RegisterMasterDocument", {{"@fifo", ""}}, {}, {}, "E", "File does not exist @fifo"},
      {"RegisterMasterDocument", {{"@f1.mod", "@nope.txt"}}, {}, {}, "E", "Could not read @nope.txt"},
      {"RegisterMasterDocument", {{"@f1.mod", "@fifo"}}, {}, {}, "E", "Could not read @fifo"},
      {"RegisterMasterDocument",
       {{"@f1.mod", ""}, {"@", ""}},
       {},
       {asBuilt + "|f1.mod=one|="},
       "E",
       "File does not exist @"},
  };
  // Replaces the first "@" with the folder of the test files; cases without "@" pass through.
  const auto at = [&dir](std::string text) {
    if (const auto pos = text.find('@'); pos != std::string::npos) text.replace(pos, 1, dir);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.msg);
    for (std::size_t i = 0; i < 3; ++i) {
      // Only slots 1 to 3 are rewritten each round; slots 4 to 10 stay empty from the setup above.
      const auto file = i < c.files.size() ? c.files[i] : std::pair<std::string, std::string>();
      SetVar("i_FileName" + std::to_string(i + 1), at(file.first));
      SetVar("i_FileName4Read" + std::to_string(i + 1), at(file.second));
    }
    sap_.Calls.clear();
    // SAP's letters for successive registration calls, used in call order.
    sap_.RegisterTypes = c.answers;
    host_->Msg->clear();
    Machine("Command", std::string(c.command));
    std::vector<std::string> sent;
    for (const auto& call : sap_.Calls) {
      // "Register PRD|CNC|MOD|<kind>|<material>|<order>|0010|P1|SN|BN|<file>|<companion>"
      std::string rest = call.substr(std::string("Register PRD|CNC|MOD|").size());
      const std::string head = rest.substr(0, rest.find("|0010|P1|SN|BN|"));
      sent.push_back(head + rest.substr(rest.find("|0010|P1|SN|BN|") + 14));
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(Var("o_ResponseType"), c.type);
    EXPECT_EQ(Var("o_ResponseMessage"), at(c.msg));
  }
  // The log names the path as the machine gave it, and the kind with its key.
  host_->Msg->clear();
  SetVar("i_FileName1", dir + "f1.mod");
  SetVar("i_FileName2", "");
  // With the order empty, a bare RegisterMasterDocument is logged under the kind Robot-program,
  // keyed by material and operation.
  SetVar("i_OrderNo", "");
  Machine("Command", std::string("RegisterMasterDocument"));
  EXPECT_TRUE(Logged("RegisterMasterDocument, Robot-program - MAT/0010")) << Log();
  EXPECT_TRUE(Logged("RegisterMasterDocument - Lastet opp fil: " + dir + "f1.mod")) << Log();
}

TEST_F(MachineTest, RemoteOverridesFillTheInputsAndWriteTheCommandWord) {
  Start();
  // BarCode fills the confirmation id, operation, order and password, then writes the command
  // word, all in one step with no loop run between.
  machine().BarCode("C1", "4711", "0010", "pw");
  const std::vector<std::string> barcode = {"i_ConfirmationID=C1", "i_OpNo=0010", "i_OrderNo=4711",
                                            "i_DLPW=pw", "Command=RequestOrderOperation"};
  EXPECT_EQ(MachineWrites(), barcode);
  server_->ClearJournal();
  // FileName sets slot 1 and clears its companion and the serial and batch numbers, then clears
  // slots 2 to 10 before writing the command word.
  machine().FileName("MAT", "4711", "0010", "P1", "c:\\f.mod");
  std::vector<std::string> filename = {
      "i_Material=MAT",        "i_OpNo=0010",       "i_OrderNo=4711", "i_ProgramID=P1",
      "i_FileName1=c:\\f.mod", "i_FileName4Read1=", "i_SerialNo=",    "i_BatchNo="};
  for (int n = 2; n <= 10; ++n) {
    filename.push_back("i_FileName" + std::to_string(n) + "=");
    filename.push_back("i_FileName4Read" + std::to_string(n) + "=");
  }
  filename.push_back("Command=RegisterMasterDocument");
  EXPECT_EQ(MachineWrites(), filename);
  // The module's own subscription then runs the request.
  loop_.RunPending();
  EXPECT_TRUE(Logged("Maskin kommando: RegisterMasterDocument")) << Log();
  // The given path does not exist on this host, so the registration ends with "File does not
  // exist".
  EXPECT_EQ(Var("o_ResponseMessage"), "File does not exist c:\\f.mod");
}

// Runs without Start. A bare name gets the upper-cased CNC folder in front, an empty name stays
// empty, and a name with a "\\" or "/" is kept as given.
TEST_F(MachineTest, FolderRuleOfPlacedFiles) {
  const std::string cnc = verkbro::IncludeTrailingPathDelimiter(Upper(cnc_));
  const std::pair<std::string, std::string> cases[] = {
      {"prog.mpf", cnc + "prog.mpf"}, {"", ""}, {"c:\\x\\prog.mpf", "c:\\x\\prog.mpf"}, {"a/b", "a/b"}};
  for (const auto& [in, out] : cases) {
    std::string name = in;
    VerkbroMachine::RettFilnavn(name);
    EXPECT_EQ(name, out) << in;
  }
}

}  // namespace
