// The process cell end to end: the real "Verkbro /name M5317" (Europe/Oslo) against node-opcua (the
// cell's control and process tags, tests/peers/opcua-server.js), pyftpdlib (the robot) and the SOAP
// peer (SAP). The test plays the PLC with its own OPC UA session: it sets the input tags, raises a
// request letter and polls the tag until the service answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "opcua/UaClientSession.h"
#include "platform/base64.h"
#include "platform/host_path.h"
#include "tests/control/remote_fixture.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/peer_session.h"
#include "tests/support/random_bytes.h"
#include "tests/support/remote_service.h"
#include "tests/support/sap_soap_peer.h"
#include "tests/support/temp_root.h"
#include "tests/support/time_zone.h"
#include "tests/support/wait_until.h"

namespace verkbro::test {
namespace {

using std::chrono::seconds;

constexpr const char* kControl = "M5317_Machine.ALF.Kontrolltags.";
constexpr const char* kProcess = "M5317_Machine.ALF.Prosess.";
constexpr const char* kRobotFile = "ROBOT.TXT";

// "Int16 300": the type and value of a variant, for readable comparisons.
std::string Show(const ua::Variant& v) {
  std::string text = std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_arithmetic_v<T>) {
          return std::to_string(x);
        } else {
          return "?";
        }
      },
      v.scalar());
  return std::string(ua::BuiltinTypeName(v.type())) + " " + text;
}

// The PLC side: one session of our client to the peer, addressing the cell's tags by name.
class Plc {
 public:
  explicit Plc(const OpcUaPeer& peer) : ns_(static_cast<uint16_t>(peer.NamespaceIndex())) {
    session_.Connect(PeerSessionSettings(peer, "PLC", "plc"));
  }
  ua::Variant Control(const std::string& tag) { return session_.Read(Node(kControl + tag)); }
  ua::Variant Process(const std::string& tag) { return session_.Read(Node(kProcess + tag)); }
  void SetControl(const std::string& tag, const ua::Variant& v) { session_.Write(Node(kControl + tag), v); }
  void SetProcess(const std::string& tag, const ua::Variant& v) { session_.Write(Node(kProcess + tag), v); }
  // Polls a control tag until it shows `expected` (Show form); returns the last value shown.
  std::string WaitFor(const std::string& tag, const std::string& expected, seconds deadline = seconds(30)) {
    std::string now;
    // The caller compares the value returned, which shows what was there instead.
    WaitUntil(
        [&] {
          now = Show(Control(tag));
          return now == expected;
        },
        deadline, tag + " = " + expected, std::chrono::milliseconds(100));
    return now;
  }

 private:
  ua::NodeId Node(const std::string& id) const { return ua::NodeId::String(ns_, id); }
  uint16_t ns_;
  UaClientSession session_;
};

// The value of the first element named `name` (any prefix) of a SOAP request body.
std::string Field(const std::string& body, const std::string& name) {
  pugi::xml_document doc;
  const auto start = body.find("<?xml");
  if (!doc.load_string(body.c_str() + (start == std::string::npos ? 0 : start))) return "<unparsed>";
  const pugi::xml_node found = doc.find_node([&name](const pugi::xml_node& n) {
    const std::string full = n.name();
    const auto colon = full.find(':');
    return (colon == std::string::npos ? full : full.substr(colon + 1)) == name;
  });
  return found ? found.child_value() : "<none>";
}

class AlfEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!OpcUaPeerMissingReason().empty() || !SapSoapPeerMissingReason().empty() ||
        RemoteService::BuiltProgram().empty()) {
      return;
    }
    tz_ = new ScopedTimeZone("Europe/Oslo");
    root_ = new TempRoot();
    OpcUaPeerOptions options;
    options.machines = {5317};
    opcua_ = new OpcUaPeer(options);
    sap_ = new SapSoapPeer();
    std::filesystem::create_directories(root_->path() + "/ftp/robot");
    ftp_ = new FtpPeer(FtpPeerOptions{root_->path() + "/ftp"});
    TempRoot::WriteFile(root_->program_folder() + "ISapInterface.wsdl", sap_->Wsdl());
    WriteSettings(false);
    service_ = new RemoteService(*root_, *opcua_, "0", "M5317");
    started_ = service_->Start() && service_->WaitForLog("Machine OpcUaServer connected: ", seconds(60));
  }
  static void TearDownTestSuite() {
    // A clean exit also means no sanitizer report and no crash while stopping.
    if (service_ && started_ && !service_->Stop()) ADD_FAILURE() << "the service did not exit with 0";
    delete service_;
    delete ftp_;
    delete sap_;
    delete opcua_;
    delete root_;
    delete tz_;
    service_ = nullptr;
    ftp_ = nullptr;
    sap_ = nullptr;
    opcua_ = nullptr;
    root_ = nullptr;
    tz_ = nullptr;
    bulk_ = false;
  }
  // The cell's settings: six process tags (the Byte "Ventil" exported as a Boolean), the robot's
  // FTP server and [Program] OpcUaBulk.
  static void WriteSettings(bool bulk) {
    TempRoot::WriteFile(HostPath("C:\\Vude\\Vude.ini"),
                        std::string(bulk ? "[Program]\r\nOpcUaBulk=1\r\n" : "") +
                            "[Prosess]\r\n1=Temp1\r\n2=Tid\r\n3=Aktiv\r\n4=Navn\r\n5=Vekt\r\n6=Ventil\r\n"
                            "[Type]\r\nVentil=11\r\n"
                            "[FTPClient]\r\nServer=" +
                            ftp_->Address() +
                            "\r\nUser=robot\r\nPassword=Robot-Secret-1\r\nFTPDir=/robot\r\n" +
                            "FTPFilNavn=" + kRobotFile + "\r\n");
  }
  // Puts the service in the wanted [Program] OpcUaBulk mode: a changed setting takes effect at the
  // next start.
  void UseBulk(bool on) {
    if (on == bulk_) return;
    started_ = false;  // until it runs again
    ASSERT_TRUE(service_->Stop()) << "the service did not exit with 0";
    WriteSettings(on);
    const std::size_t before = Log().size();
    started_ = service_->Start() && WaitForLogAfter(before, {"Machine OpcUaServer connected: "});
    ASSERT_TRUE(started_) << Log().substr(before);
    ASSERT_EQ(Log().find("Alf service startet i bulk-modus", before) != std::string::npos, on)
        << Log().substr(before);
    bulk_ = on;
  }
  void SetUp() override {
    VERKBRO_REQUIRE_OPCUA_PEER();
    VERKBRO_REQUIRE_SAP_SOAP_PEER();
    VERKBRO_REQUIRE_PROGRAM();
    ASSERT_TRUE(started_) << "the service did not start (see the suite's first failure)";
    ASSERT_NO_FATAL_FAILURE(UseBulk(false));
    plc_ = std::make_unique<Plc>(*opcua_);
    sap_->Clear();
  }
  std::string Log() const { return service_->Log(); }
  bool WaitForLogAfter(std::size_t from, const std::vector<std::string>& lines) const {
    return service_->WaitForLogAfter(from, lines);
  }
  // Waits until the service's subscription has delivered every change of ReseptGet so far, so the
  // next "R" is a change for it. A request answered before the server sampled it leaves ReseptGet
  // as it was ("S" before, "S" after) and brings no notification at all; notifications come in
  // order, so once a marker written now is reported, everything before it has been delivered.
  bool SubscriptionCaughtUp(const std::string& marker) {
    const std::size_t before = Log().size();
    plc_->SetControl("ReseptGet", marker);
    return WaitForLogAfter(before, {"Alf Subscription, ReseptGet:=" + marker + "\r\n"});
  }

  static ScopedTimeZone* tz_;
  static TempRoot* root_;
  static OpcUaPeer* opcua_;
  static SapSoapPeer* sap_;
  static FtpPeer* ftp_;
  static RemoteService* service_;
  static bool started_;
  static bool bulk_;  // the service runs with [Program] OpcUaBulk on
  std::unique_ptr<Plc> plc_;

  // Helpers of the recipe tests, run with OpcUaBulk off and on.
  void CheckReseptGet(const std::vector<std::string>& answers);
  void CheckReseptSave();
  void CheckRefusedValue();
};
ScopedTimeZone* AlfEndToEnd::tz_ = nullptr;
TempRoot* AlfEndToEnd::root_ = nullptr;
OpcUaPeer* AlfEndToEnd::opcua_ = nullptr;
SapSoapPeer* AlfEndToEnd::sap_ = nullptr;
FtpPeer* AlfEndToEnd::ftp_ = nullptr;
RemoteService* AlfEndToEnd::service_ = nullptr;
bool AlfEndToEnd::started_ = false;
bool AlfEndToEnd::bulk_ = false;

// A recipe answer: the order operation with one XML document.
std::string RecipeScenario(const std::string& type, const std::string& recipe) {
  return R"({"operations":{"RequestOrderOperation":{"outputs":{"o_ResponseType":")" + type +
         R"(","o_ResponseMessage":"Funnet","o_ConfirmationID":"123456","o_OrderNo":"4000123","o_OpNo":"0020",)"
         R"("o_MaterialID":"4711","o_MaterialName":"Skovl","o_OrderOpnQty":"36","o_DocumentNumber":"DOC-77",)"
         R"("o_DocumentVersion":"03","o_DocumentPart":"PRS","o_AttachmentName":"R.XML"}}},)"
         R"("files":{"R.XML":{"text":)" +
         JsonString(recipe) + "}}}";
}

// ReseptGet "R" with SAP answering each of `answers` in turn: the values land in the process
// tags and the header tags unless SAP answers "E".
void AlfEndToEnd::CheckReseptGet(const std::vector<std::string>& answers) {
  const std::string recipe =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?><Loddecelle Process=\"Prosess\" "
      "Created=\"2026-12-01 10:00:00\"><Temp1>300</Temp1><Tid>13,75</Tid><Aktiv>False</Aktiv>"
      "<Navn>Ny &amp; bedre</Navn><Vekt>2,5</Vekt></Loddecelle>";
  for (const std::string& answer : answers) {
    SCOPED_TRACE("SAP answers " + answer);
    const bool written = answer != "E";  // process values and header tags written
    sap_->Clear();
    sap_->SetScenario(RecipeScenario(answer, recipe));
    plc_->SetProcess("Temp1", int16_t{250});
    plc_->SetProcess("Tid", 12.5f);
    plc_->SetProcess("Aktiv", true);
    plc_->SetProcess("Navn", "Lodd");
    plc_->SetProcess("Vekt", 1.25);
    plc_->SetControl("ConfirmationID", int32_t{123456});
    plc_->SetControl("Programidentifikasjon_1", "");
    plc_->SetControl("ReseptGet", "R");
    EXPECT_EQ(plc_->WaitFor("ReseptGet", "String " + answer), "String " + answer) << Log();
    EXPECT_TRUE(SubscriptionCaughtUp("Xanswer" + answer)) << Log();

    const auto requests = sap_->Requests("RequestOrderOperation");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Field(requests[0], "i_ConfirmationID"), "123456");
    EXPECT_EQ(Show(plc_->Process("Temp1")), written ? "Int16 300" : "Int16 250");
    EXPECT_EQ(Show(plc_->Process("Aktiv")), written ? "Boolean false" : "Boolean true");
    EXPECT_EQ(Show(plc_->Process("Navn")), written ? "String Ny & bedre" : "String Lodd");
    EXPECT_EQ(Show(plc_->Process("Vekt")), written ? "Double 2.500000" : "Double 1.250000");
    EXPECT_EQ(Show(plc_->Process("Tid")), written ? "Float 13.750000" : "Float 12.500000");
    EXPECT_EQ(Show(plc_->Control("ReseptGetMsg")),
              written ? "String Filen er overført til utstyret!" : "String Funnet");
    EXPECT_EQ(Show(plc_->Control("Programidentifikasjon_1")), written ? "String DOC-77" : "String ");
    if (written) {
      EXPECT_EQ(Show(plc_->Control("OrdreNummer")), "Int32 4000123");
      EXPECT_EQ(Show(plc_->Control("Order")), "Int32 4000123");
      EXPECT_EQ(Show(plc_->Control("Operation")), "Int16 20");
      EXPECT_EQ(Show(plc_->Control("OperasjonsNummer")), "Int16 20");
      EXPECT_EQ(Show(plc_->Control("Prosess_Versjon")), "String 03");
      EXPECT_EQ(Show(plc_->Control("Materialnummer")), "Int32 4711");
      EXPECT_EQ(Show(plc_->Control("Product")), "String Skovl");
      EXPECT_EQ(Show(plc_->Control("Antall_Vanes")), "Int16 36");
      EXPECT_EQ(Show(plc_->Control("MaskinNummer")), "Int16 5317");
    }
  }
}

TEST_F(AlfEndToEnd, ReseptGetWritesProcessValuesAndHeaderTags) {
  CheckReseptGet({"E", "W", "S"});
}

// ReseptSave "R": the export of the process tags is registered byte for byte (the creation time
// aside).
void AlfEndToEnd::CheckReseptSave() {
  sap_->SetScenario(
      R"({"operations":{"RegisterMasterDocument":{"outputs":{"o_ResponseType":"S","o_ResponseMessage":"Lagret"}}}})");
  plc_->SetProcess("Temp1", int16_t{-7});
  plc_->SetProcess("Tid", 0.5f);
  plc_->SetProcess("Aktiv", true);
  plc_->SetProcess("Navn", "a<b");
  plc_->SetProcess("Vekt", 3.0);
  plc_->SetProcess("Ventil", uint8_t{1});
  plc_->SetControl("Materialnummer", int32_t{4711});
  plc_->SetControl("Operation", int16_t{30});
  plc_->SetControl("ReseptSave", "R");
  EXPECT_EQ(plc_->WaitFor("ReseptSave", "String S"), "String S") << Log();
  EXPECT_EQ(Show(plc_->Control("ReseptSaveMsg")), "String Lagret");

  const auto requests = sap_->Requests("RegisterMasterDocument");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Field(requests[0], "i_DocumentPart"), "PRS");
  EXPECT_EQ(Field(requests[0], "i_Extension"), "XML");
  std::string document;
  ASSERT_EQ(Base64DecodeAppend(Field(requests[0], "i_Attachment"), document), "");
  const auto created = document.find(" Created=\"");
  ASSERT_NE(created, std::string::npos) << document;
  EXPECT_EQ(document.substr(0, created),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?><Loddecelle Process=\"Prosess\"");
  EXPECT_EQ(document.substr(created + 30),
            "><Temp1>-7</Temp1><Tid>0,5</Tid><Aktiv>True</Aktiv><Navn>a&lt;b</Navn><Vekt>3</Vekt>"
            "<Ventil>True</Ventil></Loddecelle>");
}

TEST_F(AlfEndToEnd, ReseptSaveRegistersTheProcessValues) {
  CheckReseptSave();
}

// A recipe with a value the server refuses: the Byte "Ventil" receives "True", which the import
// writes as a Boolean and the server answers BadTypeMismatch. The value is logged and skipped, the
// rest of the recipe and the header tags are written and the answer is "S"; the next recipe sends
// its own values only.
void AlfEndToEnd::CheckRefusedValue() {
  const auto Request = [&](const std::string& values) {
    sap_->Clear();
    sap_->SetScenario(RecipeScenario("S", "<Loddecelle>" + values + "</Loddecelle>"));
    plc_->SetControl("ConfirmationID", int32_t{123456});
    const std::size_t before = Log().size();
    plc_->SetControl("ReseptGet", "R");
    EXPECT_EQ(plc_->WaitFor("ReseptGet", "String S"), "String S") << Log().substr(before);
    EXPECT_TRUE(SubscriptionCaughtUp("Xrefused" + std::to_string(before))) << Log().substr(before);
    return before;
  };
  plc_->SetProcess("Ventil", uint8_t{0});
  plc_->SetControl("OrdreNummer", int32_t{0});
  std::size_t before = Request("<Temp1>301</Temp1><Ventil>True</Ventil><Navn>Forste</Navn>");
  EXPECT_EQ(Show(plc_->Control("ReseptGetMsg")), "String Filen er overført til utstyret!");
  EXPECT_EQ(Show(plc_->Process("Temp1")), "Int16 301");
  EXPECT_EQ(Show(plc_->Process("Navn")), "String Forste");
  EXPECT_EQ(Show(plc_->Process("Ventil")), "Byte 0");
  EXPECT_EQ(Show(plc_->Control("OrdreNummer")), "Int32 4000123") << "the header tags are written";
  // The old value is the read cache's (Init's or the last bulk export's).
  const std::string log = Log();
  const std::size_t refused = log.find("Prosessvariabel exception: Ventil, type 17, gammel verdi ", before);
  ASSERT_NE(refused, std::string::npos) << log.substr(before);
  const std::string line = log.substr(refused, log.find('\n', refused) - refused);
  EXPECT_TRUE(line.ends_with(", ny verdi True: Write ns=" + std::to_string(opcua_->NamespaceIndex()) +
                             ";s=" + kProcess + "Ventil: BadTypeMismatch (0x80740000)\r"))
      << line;

  // What the PLC sets in between stays: nothing of the first recipe reaches the server again.
  plc_->SetProcess("Temp1", int16_t{5});
  plc_->SetProcess("Navn", "PLC");
  before = Request("<Vekt>7,5</Vekt>");
  EXPECT_EQ(Show(plc_->Process("Vekt")), "Double 7.500000");
  EXPECT_EQ(Show(plc_->Process("Temp1")), "Int16 5");
  EXPECT_EQ(Show(plc_->Process("Navn")), "String PLC");
  EXPECT_EQ(Log().find("Prosessvariabel exception", before), std::string::npos) << Log().substr(before);
}

TEST_F(AlfEndToEnd, ARefusedRecipeValueIsSkipped) {
  CheckRefusedValue();
}

TEST_F(AlfEndToEnd, RobotProgramBothWays) {
  const std::string folder = root_->path() + "/ftp/robot/";
  // RobotSave: the program on the robot is registered as it is.
  const std::string onRobot = RandomBytes(20'000, 7);
  TempRoot::WriteFile(folder + kRobotFile, onRobot);
  sap_->SetScenario(
      R"({"operations":{"RegisterMasterDocument":{"outputs":{"o_ResponseType":"S","o_ResponseMessage":"Robot lagret"}}}})");
  plc_->SetControl("Materialnummer", int32_t{4711});
  plc_->SetControl("RobotSave", "R");
  EXPECT_EQ(plc_->WaitFor("RobotSave", "String S"), "String S") << Log();
  EXPECT_EQ(Show(plc_->Control("RobotSaveMsg")), "String Robot lagret");
  auto requests = sap_->Requests("RegisterMasterDocument");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Field(requests[0], "i_DocumentPart"), "ROB");
  EXPECT_EQ(Field(requests[0], "i_Extension"), "TXT");
  std::string registered;
  ASSERT_EQ(Base64DecodeAppend(Field(requests[0], "i_Attachment"), registered), "");
  EXPECT_EQ(registered, onRobot);

  // Robot_Update: the program of the order operation lands byte for byte on the robot.
  const std::string fromSap = RandomBytes(30'000, 8);
  TempRoot::WriteFile(root_->path() + "/rob.bin", fromSap);
  sap_->Clear();
  sap_->SetScenario(
      R"({"operations":{"RequestOrderOperation":{"outputs":{"o_ResponseType":"S","o_ResponseMessage":"Funnet",)"
      R"("o_DocumentVersion":"07","o_DocumentPart":"ROB","o_AttachmentName":"ROB.TXT"}}},)"
      R"("files":{"ROB.TXT":{"path":")" +
      root_->path() + R"(/rob.bin"}}})");
  plc_->SetControl("Robot_ConfirmationID", int32_t{555});
  plc_->SetControl("Robot_Update", "R");
  EXPECT_EQ(plc_->WaitFor("Robot_Update", "String S"), "String S") << Log();
  EXPECT_EQ(Show(plc_->Control("Robot_UpdateMsg")), "String Filen er overført til utstyret!");
  EXPECT_EQ(Show(plc_->Control("Robot_Versjon")), "String 07");
  EXPECT_EQ(TempRoot::ReadFile(folder + kRobotFile), fromSap);
  requests = sap_->Requests("RequestOrderOperation");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Field(requests[0], "i_ConfirmationID"), "555");
}

TEST_F(AlfEndToEnd, OrderStartAndEndAreConfirmedOnce) {
  sap_->SetScenario(R"({"operations":{"ConfirmOperation":{"outputs":{"o_ResponseType":"S"}}}})");
  struct Case {
    std::string tag, operationTag;
    int32_t order;
    int32_t operation;
    std::string variance;
  };
  for (const Case& c : {Case{"Order_Started", "Operation_Started", 4000123, 10, "M004"},
                        Case{"Order_Ended", "Operation_Ended", 4000124, 20, "M005"}}) {
    SCOPED_TRACE(c.tag);
    sap_->Clear();
    plc_->SetControl(c.operationTag, c.operation);
    const std::size_t before = Log().size();
    plc_->SetControl(c.tag, c.order);
    EXPECT_EQ(plc_->WaitFor(c.tag, "Int32 0"), "Int32 0") << Log();
    // The poll has passed the order number once it has seen the 0. The subscription may never
    // sample a number this short-lived; its notifications come in order, so once it reports a
    // later marker it has delivered the number too, if it saw it at all. Only one confirmation
    // went out.
    EXPECT_TRUE(WaitForLogAfter(before, {"Alf Variabelendring, " + c.tag + ":=0\r\n"})) << Log();
    EXPECT_TRUE(SubscriptionCaughtUp("X" + std::to_string(c.order))) << Log();
    const auto requests = sap_->Requests("ConfirmOperation");
    ASSERT_EQ(requests.size(), 1u) << Log();
    EXPECT_EQ(Field(requests[0], "i_OrderNo"), std::to_string(c.order));
    EXPECT_EQ(Field(requests[0], "i_OpNo"), "00" + std::to_string(c.operation));
    EXPECT_EQ(Field(requests[0], "i_VarianceCode"), c.variance);
  }
}

TEST_F(AlfEndToEnd, PausedServiceLeavesTheRequest) {
  const std::size_t before = Log().size();
  service_->Signal(SIGUSR1);
  ASSERT_TRUE(service_->WaitForLog("Service pauset", seconds(30))) << Log();
  plc_->SetControl("ReseptSave", "R");
  const std::string line = "DataChange exception, ReseptSave:=R: ";
  EXPECT_TRUE(WaitUntil([&] { return Log().find(line, before) != std::string::npos; }, seconds(30), line,
                        std::chrono::milliseconds(100)))
      << Log().substr(before);
  EXPECT_EQ(Show(plc_->Control("ReseptSave")), "String R");
  EXPECT_TRUE(sap_->Requests("RegisterMasterDocument").empty());
  service_->Signal(SIGUSR2);
  EXPECT_TRUE(service_->WaitForLog("Service fortsetter", seconds(30))) << Log().substr(before);
}

// With OpcUaBulk the recipe's values go out in one write and the export reads the tags in one call:
// the tags, the registered document and the handling of a refused value are the same as without. Last in the
// suite, so the service starts once more only.
TEST_F(AlfEndToEnd, BulkModeGivesTheSameRecipes) {
  ASSERT_NO_FATAL_FAILURE(UseBulk(true));
  {
    SCOPED_TRACE("ReseptGet");
    const std::size_t before = Log().size();
    CheckReseptGet({"S"});
    EXPECT_NE(Log().find("XMLTilProsessdata, starter variabeloppdatering", before), std::string::npos)
        << Log().substr(before);
  }
  sap_->Clear();
  {
    SCOPED_TRACE("ReseptSave");
    CheckReseptSave();
  }
  {
    SCOPED_TRACE("a refused value");
    CheckRefusedValue();
  }
}

}  // namespace
}  // namespace verkbro::test
