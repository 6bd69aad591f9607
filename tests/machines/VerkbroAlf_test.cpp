// The process cell on the in-memory OPC UA server with a recording SAP link: the recipe document,
// the conversions between process values and text, the two trigger paths and the handlers.
#include "machines/VerkbroAlf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "machines/ServiceFtpModul.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/stop_request.h"
#include "sap/SapModul.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "tests/support/memory_session.h"
#include "tests/support/recording_sap_link.h"
#include "tests/support/service_host_fixture.h"
#include "tests/support/time_zone.h"

namespace {

const std::string kControl = "ns=2;s=M5317_Machine.ALF.Kontrolltags.";
const std::string kProcess = "ns=2;s=M5317_Machine.ALF.Prosess.";

// Fixture for the tests: an in-memory OPC UA server where every control tag already exists with
// its type, and five process variables of different types listed under [Prosess] keys 1 to 5. The
// recording SAP link is installed as SAPDataModul and the time zone is fixed. Init is left to
// Start, so a test can preset tags, faults or ini entries before the module connects.
class AlfTest : public verkbro::test::ServiceHostTest {
 protected:
  void SetUp() override {
    ServiceHostTest::SetUp();
    // The test namespace is the third URI, so its index is 2. That is the "ns=2" in both node-id
    // prefixes.
    server_->SetNamespaces({"http://opcfoundation.org/UA/", "urn:test:other", "urn:test:verkbro"});
    // String control tags start empty. The request tags, ReseptGet among them, are compared as
    // text later, so "" is their idle value.
    for (const char* tag :
         {"ReseptGet", "ReseptSave", "RobotSave", "Robot_Update", "ReseptGetMsg", "ReseptSaveMsg",
          "RobotSaveMsg", "Robot_UpdateMsg", "Prosess_Versjon", "Programidentifikasjon_1", "Passord",
          "Product", "Robot_Versjon", "Robot_Passord"}) {
      server_->Set(kControl + tag, std::string());
    }
    // Each tag's type must be set here, because the module converts text by the server's stored
    // type: these become Int32, and Operation and the others below become Int16.
    for (const char* tag :
         {"Order_Started", "Order_Ended", "ConfirmationID", "Order", "OrdreNummer", "Materialnummer",
          "Robot_ConfirmationID", "Robot_Order", "Operation_Started", "Operation_Ended", "Number_OK_Vanes"}) {
      server_->Set(kControl + tag, std::int32_t{0});
    }
    for (const char* tag :
         {"Operation", "OperasjonsNummer", "Antall_Vanes", "MaskinNummer", "Robot_Operation"}) {
      server_->Set(kControl + tag, std::int16_t{0});
    }
    // One process variable of each kind: Int16, Float, Byte, String and Double. Navn holds '&',
    // '<' and '>' so the export has to escape them.
    server_->Set(kProcess + "Temp1", std::int16_t{250});
    server_->Set(kProcess + "Tid", 12.5f);
    server_->Set(kProcess + "Aktiv", std::uint8_t{1});
    server_->Set(kProcess + "Navn", std::string("a&b<c>"));
    server_->Set(kProcess + "Vekt", 1.25);
    // Keys 1 to 5 give the order of the elements in the exported document, which the byte-for-byte
    // export test checks.
    Ini("Prosess", "1", "Temp1");
    Ini("Prosess", "2", "Tid");
    Ini("Prosess", "3", "Aktiv");
    Ini("Prosess", "4", "Navn");
    Ini("Prosess", "5", "Vekt");
    Ini("Type", "Aktiv", "11");
    // Both are globals read by the module. TearDown resets SAPDataModul to null so no other test
    // sees this fixture's link. TempKatalog ends in a delimiter, so TempRootFile finds
    // SisteVerdier.txt and SisteXml.xml directly under root_.tmp().
    SAPDataModul = &sap_;
    TempKatalog = verkbro::IncludeTrailingPathDelimiter(root_.tmp());
  }
  void TearDown() override {
    // started_ is set even when Init did not connect, so Avslutt runs for every module that got
    // Init.
    if (started_) alf_.Avslutt();
    SAPDataModul = nullptr;
    ServiceHostTest::TearDown();
  }

  // ASSERT_TRUE in a void helper ends only the helper on failure. The calling test goes on, with
  // the failure recorded.
  static void Ini(const std::string& section, const std::string& key, const std::string& value) {
    ASSERT_TRUE(SetProfileSt(section, key, value));
  }
  // The server's session factory must be installed before Init, which connects at once. 5317
  // matches the M5317 in the node-id prefixes. The assertion prints the module log when the
  // connection did not come up.
  void Start() {
    alf_.NewSession = server_->Factory();
    alf_.Init(5317);
    started_ = true;
    ASSERT_TRUE(alf_.MaskinDataModul->Connected()) << Log();
  }
  // All host messages so far, one per line, for failure output and substring searches.
  std::string Log() const {
    std::string all;
    for (const std::string& line : *host_->Msg) all += line + "\n";
    return all;
  }
  // Reads a control tag back as text through TVariant::AsString, so numeric tags compare as
  // decimal strings such as "0" or "4711".
  std::string Control(const std::string& tag) const {
    return TVariant(FromUa(server_->Get(kControl + tag))).AsString();
  }
  static TVariant FromUa(const ua::Variant& v);
  std::string TempRootFile(const std::string& name) const {
    return verkbro::test::TempRoot::ReadFile(root_.tmp() + "/" + name).value_or("<none>");
  }

  std::shared_ptr<MemoryServer> server_ = std::make_shared<MemoryServer>();
  verkbro::test::RecordingSapLink sap_;
  TVerkbroAlfModule alf_;
  bool started_ = false;
  verkbro::test::ScopedTimeZone tz_{"Europe/Oslo"};
};

// Tries the types the fixture stores, one after the other, and returns the first match. Any other
// variant type, such as Int8, UInt16, Int64 or DateTime, gives an empty TVariant.
TVariant AlfTest::FromUa(const ua::Variant& v) {
  if (const auto* s = v.As<std::string>()) return TVariant(*s);
  if (const auto* i = v.As<std::int32_t>()) return TVariant(*i);
  if (const auto* i = v.As<std::int16_t>()) return TVariant(*i);
  if (const auto* b = v.As<bool>()) return TVariant(*b);
  if (const auto* f = v.As<float>()) return TVariant(*f);
  if (const auto* d = v.As<double>()) return TVariant(*d);
  if (const auto* u = v.As<std::uint8_t>()) return TVariant(*u);
  return TVariant();
}

// The expected text shows the comma as decimal separator (12,5 and 1,25), "True" for the Byte 1,
// and &, < and > escaped in Navn.
TEST_F(AlfTest, ExportWritesTheRecipeDocumentByteForByte) {
  Start();
  const std::string xml = alf_.ProsessdataTilXML();
  // Created holds the time of the export, so it is masked. The regex only accepts the form
  // "yyyy-mm-dd hh:mm:ss".
  const std::string masked = std::regex_replace(
      xml, std::regex("Created=\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\""), "Created=\"*\"");
  EXPECT_EQ(
      masked,
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?><Loddecelle Process=\"Prosess\" Created=\"*\">"
      "<Temp1>250</Temp1><Tid>12,5</Tid><Aktiv>True</Aktiv><Navn>a&amp;b&lt;c&gt;</Navn><Vekt>1,25</Vekt>"
      "</Loddecelle>");
  // Each export starts from an element without children.
  EXPECT_EQ(std::regex_replace(alf_.ProsessdataTilXML(), std::regex("Created=\"[^\"]*\""), ""),
            std::regex_replace(xml, std::regex("Created=\"[^\"]*\""), ""));
}

// Each case writes a text through StringToOpcUa and reads the variable back. The cases share one
// server and run in order, so a case's "before" value is whatever the earlier cases left.
TEST_F(AlfTest, ImportConvertsByTheCachedType) {
  Start();
  struct Case {
    const char* name;
    const char* text;
    const char* written;  // the value read back, "" for unchanged
    const char* logged;   // a part of the log line, "" for none
  };
  // A point is not accepted as decimal separator for the Float (the comma is). 70000 is beyond
  // Int16. "2,5E3" is read as 2500 with the comma separator, "inf" is refused for the Double, and
  // a name not in [Prosess] is only logged.
  const Case cases[] = {
      {"Tid", "13,75", "13,75", ""},
      {"Tid", "12.5", "", "Prosessvariabel exception: Tid, type 4, gammel verdi 12,5, ny verdi 12.5: "},
      {"Temp1", "70000", "", "Prosessvariabel exception: Temp1, type 2"},
      {"Temp1", "-7", "-7", ""},
      {"Aktiv", "1", "1", ""},
      {"Aktiv", "True", "True", ""},
      {"Aktiv", "-1", "False", ""},
      {"Navn", "ny tekst", "ny tekst", ""},
      {"Vekt", "2,5E3", "2500", ""},
      {"Vekt", "inf", "", "Prosessvariabel exception: Vekt, type 5"},
      {"Ukjent", "1", "", "Prosessvariabel finnes ikke: Ukjent"},
  };
  for (const Case& c : cases) {
    // Cleared per case so the log search below finds only this case's lines.
    host_->Msg->clear();
    const std::string before = TVariant(FromUa(server_->Get(kProcess + c.name))).AsString();
    alf_.StringToOpcUa(c.name, c.text);
    const std::string after = TVariant(FromUa(server_->Get(kProcess + c.name))).AsString();
    // An empty `written` means the value must stay unchanged after a refused text.
    EXPECT_EQ(after, *c.written ? std::string(c.written) : before) << c.name << " " << c.text;
    if (*c.logged) {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << c.name << " " << c.text << "\n" << Log();
    }
  }
}

// A recipe saved by the export loads back: every type the export writes, at both ends of its range.
TEST_F(AlfTest, ExportedRecipeImportsAtTheExtremesOfEveryType) {
  // One variable per type with both range ends. The value pairs are built as ua::Variant, so
  // comparisons check the type as well as the value.
  struct Case {
    const char* name;
    ua::Variant low, high;
  };
  // Unix seconds to an OPC UA DateTime through microseconds. Example: 9e9 s becomes 9e15 µs, well
  // inside the int64 range.
  const auto Date = [](std::int64_t unixSeconds) {
    return ua::DateTime::FromUnixMicros(unixSeconds * 1'000'000);
  };
  const Case cases[] = {
      {"SByte", std::int8_t{INT8_MIN}, std::int8_t{INT8_MAX}},
      {"Byte", std::uint8_t{0}, std::uint8_t{UINT8_MAX}},
      {"Int16", std::int16_t{INT16_MIN}, std::int16_t{INT16_MAX}},
      {"UInt16", std::uint16_t{0}, std::uint16_t{UINT16_MAX}},
      {"Int32", std::int32_t{INT32_MIN}, std::int32_t{INT32_MAX}},
      {"UInt32", std::uint32_t{0}, std::uint32_t{UINT32_MAX}},
      {"Int64", std::int64_t{INT64_MIN}, std::int64_t{INT64_MAX}},
      {"UInt64", std::uint64_t{0}, std::uint64_t{UINT64_MAX}},
      {"Float", -std::numeric_limits<float>::max(), std::numeric_limits<float>::max()},
      // The export writes 15 significant digits: the largest Double it can write.
      {"Double", -1.79769313486231e308, 1.79769313486231e308},
      {"Boolean", false, true},
      {"String", std::string(), std::string("Lodd <&> \xc3\xa6\xc3\xb8\xc3\xa5")},
      // The ends of the span a date-time value holds (OPC UA dates beyond are clamped to them).
      {"DateTime", Date(-9'000'000'000), Date(9'000'000'000)},
  };
  // Keys 1 to 5 hold the fixture's variables, so the extra variables take keys 6 and up, one per
  // case. The [Prosess] entries and the low values are in place before Start.
  int key = 6;
  for (const Case& c : cases) {
    Ini("Prosess", std::to_string(key++), std::string("T") + c.name);
    server_->Set(kProcess + "T" + c.name, c.low);
  }
  Start();
  // For each end, the values are set and exported, then the server is set to the opposite end.
  // That way the import has to change every variable back, and a value the import skipped shows as
  // a mismatch.
  for (const bool high : {false, true}) {
    for (const Case& c : cases) server_->Set(kProcess + "T" + c.name, high ? c.high : c.low);
    const std::string recipe = alf_.ProsessdataTilXML();
    for (const Case& c : cases) server_->Set(kProcess + "T" + c.name, high ? c.low : c.high);
    host_->Msg->clear();
    // A true result here means the import wrote at least one value (see the unknown-names case
    // below).
    EXPECT_TRUE(alf_.XMLTilProsessdata(recipe)) << recipe;
    for (const Case& c : cases) {
      EXPECT_EQ(server_->Get(kProcess + "T" + c.name), high ? c.high : c.low) << c.name << "\n"
                                                                              << recipe << "\n"
                                                                              << Log();
    }
  }
}

TEST_F(AlfTest, ImportDocumentRules) {
  Start();
  // "temp1" matches Temp1 without regard to case. The comment node is treated as a child named
  // "#comment" and is only logged as unknown.
  EXPECT_TRUE(alf_.XMLTilProsessdata("<R><temp1>5</temp1><!-- note --><Tid>1,5</Tid></R>"));
  EXPECT_EQ(TVariant(FromUa(server_->Get(kProcess + "Temp1"))).AsString(), "5");
  EXPECT_NE(Log().find("Prosessvariabel finnes ikke: #comment"), std::string::npos);
  const auto values = TempRootFile("SisteVerdier.txt");
  // SisteVerdier.txt lists each child as name=value with CRLF, in document order and comments
  // included, under the names as written in the document.
  EXPECT_NE(values.find("\r\ntemp1=5\r\n#comment= note \r\nTid=1,5\r\n"), std::string::npos) << values;
  // SisteXml.xml starts with an ISO-8859-1 declaration followed directly by the root element.
  EXPECT_EQ(TempRootFile("SisteXml.xml").rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?><R>", 0), 0u);

  EXPECT_FALSE(alf_.XMLTilProsessdata("<R/>"));  // no children
  // The throwing cases: an uppercase "XML" declaration, a second root element and an unclosed
  // element.
  EXPECT_THROW(alf_.XMLTilProsessdata("<?XML version=\"1.0\"?><R><Tid>1</Tid></R>"), std::exception);
  EXPECT_THROW(alf_.XMLTilProsessdata("<R><Tid>1</Tid></R><S/>"), std::exception);
  EXPECT_THROW(alf_.XMLTilProsessdata("<R><Tid>1</R>"), std::exception);
  // Only unknown names: nothing written, so no transfer.
  EXPECT_FALSE(alf_.XMLTilProsessdata("<R><Ukjent>1</Ukjent></R>"));
}

// A stop or shutdown ends a long recipe import early: the request fails with the answer of a
// failed transfer.
TEST_F(AlfTest, AStopRequestEndsALongImport) {
  Start();
  // 100,000 Tid values: the stop request set at the 1,000th write has to cut the import short long
  // before the end.
  constexpr int kValues = 100'000;
  constexpr int kStopAfter = 1'000;
  std::string recipe = "<R>";
  for (int i = 0; i < kValues; ++i) recipe += "<Tid>" + std::to_string(i % 100) + "</Tid>";
  recipe += "</R>";
  // A nonzero ConfirmationID makes the request an order operation's recipe. The recipe is the SAP
  // answer's file content.
  sap_.Answer.Filer[0].FilInnhold = recipe;
  server_->Set(kControl + "ConfirmationID", std::int32_t{123});
  int written = 0;
  // Counts writes to Tid on the server and raises the global stop flag at the kStopAfter-th one.
  server_->OnWrite([&](const std::string& node, const ua::Variant&) {
    if (node == kProcess + "Tid" && ++written == kStopAfter) verkbro::SetStopRequested(true);
  });
  // The destructor clears the global stop flag at scope exit, whatever the test's outcome, so
  // later tests do not start stopping.
  struct LowerAtEnd {
    ~LowerAtEnd() { verkbro::SetStopRequested(false); }
  } lower;

  // SetUnreported changes the tag without a notification. DataChange then delivers the request
  // directly, and the whole import runs inside this call.
  server_->SetUnreported(kControl + "ReseptGet", std::string("R"));
  alf_.DataChange("ReseptGet", "R");
  // The write hook is removed before `written` is read, so the hook cannot change the count while
  // it is checked.
  server_->OnWrite(nullptr);
  EXPECT_GE(written, kStopAfter);
  // Allows a few writes after the flag, up to 99, before the import checks it.
  EXPECT_LT(written, kStopAfter + 100) << "the import went on after the stop request";
  EXPECT_EQ(Control("ReseptGet"), "E");
  EXPECT_EQ(Control("ReseptGetMsg"), "Overføring av fil til utstyret feilet!");
  EXPECT_NE(Log().find("Konvertering feilet - "), std::string::npos) << Log();
  EXPECT_NE(Log().find(", the service is stopping\n"), std::string::npos) << Log();
}

TEST_F(AlfTest, AnEmptyReadCacheWritesNothingAndFails) {
  // Only the bulk read at Init fails, so the read cache stays empty. The faults are cleared again,
  // so the import's own writes can succeed and only the empty cache is tested.
  server_->Fail("ReadValues", "no bulk read");
  Start();
  server_->ClearFaults();
  EXPECT_FALSE(alf_.XMLTilProsessdata("<R><Tid>1</Tid></R>"));
  // The log line names the variable that was not found in the cache.
  EXPECT_NE(Log().find("Prosessvariabel out of range: Tid (7,0)"), std::string::npos) << Log();
}

// A cell whose server answers only after the start: the retry clears the request tags, fills the
// read cache and takes the Last fields from it, so an order number already on its tag is not
// confirmed again by the poll.
TEST_F(AlfTest, AFailedConnectIsRetriedAfter30sWithTheClearingAndTheLastFields) {
  // A pending "Y" request and an order number already on Order_Started are present before the cell
  // can connect.
  server_->Set(kControl + "ReseptGet", std::string("Y"));
  server_->Set(kControl + "Order_Started", std::int32_t{4711});
  // The first four connects are refused, so Init ends unconnected and the Last fields stay empty.
  server_->FailConnects(4, "Connection refused");
  alf_.NewSession = server_->Factory();
  alf_.Init(5317);
  started_ = true;
  ASSERT_FALSE(alf_.MaskinDataModul->Connected());
  EXPECT_EQ(alf_.LastOrder_Started, "");

  // Cleared so ReadValues is counted for the retry only.
  server_->ClearJournal();
  // The test clock moves 30 s forward and the pending loop tasks run, which performs the retry.
  clock_.Advance(std::chrono::seconds(30));
  loop_.RunPending();
  ASSERT_TRUE(alf_.MaskinDataModul->Connected()) << Log();
  EXPECT_NE(Log().find("Machine OpcUaServer connected: Init complete"), std::string::npos) << Log();
  // The retry clears the "Y" request tag, after six subscriptions and one bulk read.
  EXPECT_EQ(Control("ReseptGet"), "");
  EXPECT_EQ(server_->Count("ReadValues"), 1);
  EXPECT_EQ(server_->Subscribed().size(), 6u);
  EXPECT_EQ(alf_.LastOrder_Started, "4711");
  // A poll after the retry finds Order_Started equal to LastOrder_Started ("4711"), so no
  // confirmation goes to SAP.
  alf_.Timer();
  EXPECT_TRUE(sap_.Calls.empty()) << Log();
}

TEST_F(AlfTest, PollAndSubscriptionActOnceOnARequest) {
  Start();
  sap_.Answer.Filer[0].FilInnhold = "<R><Tid>2,5</Tid></R>";
  sap_.Answer.Filer[0].FilVersjon = "03";
  sap_.Answer.orderno = "4711";
  sap_.Answer.opno = "10";
  // With the answer type "W", the request is still answered "S" (checked below).
  sap_.AnswerType = "W";
  server_->Set(kControl + "ConfirmationID", std::int32_t{123});
  server_->Set(kControl + "Order", std::int32_t{4711});
  server_->Set(kControl + "Operation", std::int16_t{10});
  // Unreported, so only the poll in Timer sees the request. The padding checks that the value is
  // trimmed.
  server_->SetUnreported(kControl + "ReseptGet", std::string(" Y "));
  alf_.Timer();  // the poll sees " Y " trimmed
  ASSERT_EQ(sap_.Calls.size(), 1u) << Log();
  EXPECT_EQ(Control("ReseptGet"), "S") << "a Y request answered W becomes S";
  EXPECT_EQ(Control("ReseptGetMsg"), "Filen er overført til utstyret!");
  EXPECT_EQ(Control("Prosess_Versjon"), "03");
  EXPECT_EQ(Control("OrdreNummer"), "4711");
  EXPECT_EQ(TVariant(FromUa(server_->Get(kProcess + "Tid"))).AsString(), "2,5");

  // The late notification of the same request finds the answer on the tag and does nothing.
  alf_.DataChange("M5317_Machine.ALF.Kontrolltags.ReseptGet", "Y");
  alf_.Timer();
  EXPECT_EQ(sap_.Calls.size(), 1u);
  EXPECT_NE(Log().find("Alf Subscription, ReseptGet:=Y"), std::string::npos);
  EXPECT_NE(Log().find("Alf Variabelendring, ReseptGet:=Y"), std::string::npos) << Log();

  // "#NULL" and "" leave no trace.
  const std::size_t lines = host_->Msg->size();
  alf_.DataChange("x.ReseptGet", "#NULL");
  alf_.DataChange("x.ReseptGet", "");
  EXPECT_EQ(host_->Msg->size(), lines);
}

TEST_F(AlfTest, OrdersAreConfirmedWithoutARunTime) {
  Start();
  // Operation_Ended and Number_OK_Vanes are already on the server; the poll below sees Order_Ended
  // change to 4711.
  server_->Set(kControl + "Operation_Ended", std::int32_t{20});
  server_->Set(kControl + "Number_OK_Vanes", std::int32_t{25});
  server_->SetUnreported(kControl + "Order_Ended", std::int32_t{4711});
  server_->SetUnreported(kControl + "Order_Started", std::int32_t{0});
  alf_.Timer();
  ASSERT_EQ(sap_.Calls.size(), 1u) << Log();
  // The call's fields are the order from Order_Ended, the operation from Operation_Ended and a run
  // time of zero, formatted with six decimals.
  EXPECT_EQ(sap_.Calls[0], "Status 01|4711|20|0.000000");
  // After confirming, the module sets Order_Ended back to 0.
  EXPECT_EQ(Control("Order_Ended"), "0");
  // "0" is logged but confirms nothing.
  alf_.DataChange("Order_Started", "0");
  EXPECT_EQ(sap_.Calls.size(), 1u);
  EXPECT_NE(Log().find("Alf Variabelendring, Order_Started:=0"), std::string::npos);
}

TEST_F(AlfTest, ReseptSaveRegistersTheExportAndAFailedExportNothing) {
  Start();
  // Materialnummer is the one field this test sets, and it shows in the registered call.
  server_->Set(kControl + "Materialnummer", std::int32_t{777});
  server_->SetUnreported(kControl + "ReseptSave", std::string("R"));
  alf_.DataChange("Kontrolltags.ReseptSave", "R");
  ASSERT_EQ(sap_.Calls.size(), 1u) << Log() << Control("ReseptSaveMsg");
  // The fields up to the file's content; the content follows the "=".
  EXPECT_EQ(sap_.Calls[0].substr(0, sap_.Calls[0].find('=')), "Register |PRS|XML||777|||0000|||");
  EXPECT_NE(sap_.Registered.find("<Tid>12,5</Tid>"), std::string::npos);
  EXPECT_EQ(Control("ReseptSave"), "S");

  // A fault on every read under the process prefix makes the export throw. The faults are cleared
  // after the request so the control tags read back below.
  server_->Fail("Read " + kProcess, "read failed");
  server_->SetUnreported(kControl + "ReseptSave", std::string("R"));
  sap_.Calls.clear();
  alf_.DataChange("ReseptSave", "R");
  server_->ClearFaults();
  EXPECT_TRUE(sap_.Calls.empty()) << "a failed export is not registered";
  EXPECT_EQ(Control("ReseptSave"), "E");
  // The message tag carries the exception text after a fixed prefix, so only the prefix is
  // checked.
  EXPECT_EQ(Control("ReseptSaveMsg").rfind("ReseptSave, exception: ", 0), 0u) << Control("ReseptSaveMsg");
  EXPECT_NE(Log().find("ProsessdataTilXML exception: "), std::string::npos);
}

// A recipe value the server refuses is logged as a failed write and skipped, with [Program]
// OpcUaBulk as without it: the rest of the recipe and the header tags are written, the answer is
// the same, and the next recipe sends its own values only.
class AlfBulkTest : public AlfTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AlfBulkTest, ARefusedRecipeValueIsSkippedAndForgotten) {
  // The parameter sets [Program] OpcUaBulk before Start: "1" for On, "0" for Off.
  Ini("Program", "OpcUaBulk", GetParam() ? "1" : "0");
  Start();
  // Navn refuses writes. The server answers BadNotWritable, which the log line below quotes.
  server_->SetReadOnly(kProcess + "Navn");
  server_->Set(kControl + "ConfirmationID", std::int32_t{123});  // an order operation's recipe
  sap_.Answer.orderno = "4711";
  sap_.Answer.opno = "10";
  // Each request starts with a cleared log and write journal, so the checks after it see only that
  // request's lines and writes.
  const auto Request = [&](const std::string& recipe) {
    sap_.Answer.Filer[0].FilInnhold = recipe;
    host_->Msg->clear();
    server_->ClearJournal();
    server_->SetUnreported(kControl + "ReseptGet", std::string("R"));
    alf_.DataChange("ReseptGet", "R");
  };

  Request("<R><Temp1>300</Temp1><Navn>ny</Navn><Tid>2,5</Tid></R>");
  EXPECT_EQ(Control("ReseptGet"), "S") << Log();
  EXPECT_EQ(Control("ReseptGetMsg"), "Filen er overført til utstyret!");
  // The refused value is logged with the old and the new value and the server's status. Temp1 and
  // Tid are still written and the answer stays "S".
  EXPECT_NE(Log().find("Prosessvariabel exception: Navn, type 258, gammel verdi a&b<c>, ny verdi ny: Write " +
                       kProcess + "Navn: BadNotWritable (0x803B0000)\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(TVariant(FromUa(server_->Get(kProcess + "Temp1"))).AsString(), "300");
  EXPECT_EQ(TVariant(FromUa(server_->Get(kProcess + "Tid"))).AsString(), "2,5");
  EXPECT_EQ(TVariant(FromUa(server_->Get(kProcess + "Navn"))).AsString(), "a&b<c>");
  EXPECT_EQ(Control("OrdreNummer"), "4711") << "the header tags are written";
  // No write is left queued after the request, so nothing of it can go out with the next one.
  EXPECT_TRUE(alf_.MaskinDataModul->WriteQueue().empty());

  // The next recipe: nothing of the first is sent again.
  server_->Set(kProcess + "Temp1", std::int16_t{1});
  Request("<R><Tid>3,5</Tid></R>");
  EXPECT_EQ(Control("ReseptGet"), "S") << Log();
  EXPECT_EQ(TVariant(FromUa(server_->Get(kProcess + "Tid"))).AsString(), "3,5");
  EXPECT_EQ(TVariant(FromUa(server_->Get(kProcess + "Temp1"))).AsString(), "1");
  // The journal holds only the second request's writes (cleared in Request). Neither Temp1 nor the
  // refused Navn may appear in it.
  for (const std::string& line : server_->Journal()) {
    EXPECT_EQ(line.find("Prosess.Temp1"), std::string::npos) << line;
    EXPECT_EQ(line.find("Prosess.Navn"), std::string::npos) << line;
  }
  EXPECT_EQ(Log().find("Prosessvariabel exception"), std::string::npos) << Log();

  // A recipe whose every value is refused wrote nothing: no transfer.
  Request("<R><Navn>x</Navn></R>");
  EXPECT_EQ(Control("ReseptGet"), "E") << Log();
  EXPECT_EQ(Control("ReseptGetMsg"), "Overføring av fil til utstyret feilet!");
}

INSTANTIATE_TEST_SUITE_P(Bulk, AlfBulkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The instantiated tests are named by the parameter, "On" or "Off".
                           return info.param ? "On" : "Off";
                         });

// An empty robot program from SAP is no program: nothing goes to the robot, whose program stays,
// and the PLC gets the failure.
TEST_F(AlfTest, AnEmptyRobotProgramIsNotSent) {
  Start();
  // A nonzero Robot_ConfirmationID is set for the Robot_Update request.
  server_->Set(kControl + "Robot_ConfirmationID", std::int32_t{555});
  // Both an "S" and a "W" answer with empty content must end in "E".
  for (const char* answer : {"S", "W"}) {
    SCOPED_TRACE(answer);
    sap_.Answer.Filer[0].FilInnhold.clear();
    sap_.Answer.Filer[0].FilVersjon = "07";
    sap_.AnswerType = answer;
    // Log lines from this mark onward belong to this iteration only.
    const std::size_t lines = host_->Msg->size();
    server_->SetUnreported(kControl + "Robot_Update", std::string("R"));
    alf_.DataChange("Kontrolltags.Robot_Update", "R");
    std::string log;
    for (std::size_t i = lines; i < host_->Msg->size(); ++i) log += (*host_->Msg)[i] + "\n";
    EXPECT_EQ(Control("Robot_Update"), "E") << log;
    EXPECT_EQ(Control("Robot_UpdateMsg"), "Overføring av fil til utstyret feilet!");
    // Robot_Versjon stays empty although SAP answered version "07", so the version is not written
    // for an empty program.
    EXPECT_EQ(Control("Robot_Versjon"), "");
    EXPECT_NE(log.find("Fil (Program) fra SAP er tom, ikke sendt til robot\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(") til robot, OK="), std::string::npos) << "no transfer was tried\n" << log;
  }
}

TEST_F(AlfTest, BarCodeWritesTheTagsAndRequestsARecipe) {
  Start();
  // The module writes the confirmation and the order to their tags, writes 0 to Operation and puts
  // "R" on ReseptGet as the request.
  alf_.BarCode("123", "4711", "x", "");
  EXPECT_EQ(Control("ConfirmationID"), "123");
  EXPECT_EQ(Control("Order"), "4711");
  EXPECT_EQ(Control("Operation"), "0");
  EXPECT_EQ(Control("ReseptGet"), "R");
}

}  // namespace
