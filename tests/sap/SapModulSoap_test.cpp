// The SOAP operations against a scripted loopback server: the request values they send, the
// mapping of answers, every failure inside the guard, and the disk lookup.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "sap/SapModul.h"
#include "tests/sap/soap_fixture.h"
#include "tests/support/raw_http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using verkbro::test::HttpResponse;
using verkbro::test::RawHttpReply;
using verkbro::test::RawHttpServer;
using verkbro::test::RequestValue;
using verkbro::test::SoapAnswer;
using verkbro::test::TempRoot;

// Fixture around a scripted loopback server. SetUp points the module at that server and scripts a
// plain "S" answer for RequestOrderOperation, so a test that sets no reply of its own still gets a
// successful call.
class SapModulSoapTest : public verkbro::test::SoapTest {
 protected:
  void SetUp() override {
    SoapTest::SetUp();
    PointAt(server.Url());
    Answer("RequestOrderOperation", {{"o_ResponseType", "S"}, {"o_ResponseMessage", "ok"}});
  }
  // Wraps the given output fields in a SOAP answer for the named operation and serves it with
  // status 200 as the server's reply.
  void Answer(const std::string& op, const std::vector<std::pair<std::string, std::string>>& fields) {
    server.SetReply({RawHttpReply::Kind::Send, HttpResponse("200 OK", "text/xml", SoapAnswer(op, fields))});
  }
  // Gives the raw text of the newest request the server recorded, or an empty string when no
  // request arrived, so a call that never connected yields "" rather than an out-of-range access.
  std::string LastRequest() const {
    const auto requests = server.Requests();
    return requests.empty() ? "" : requests.back();
  }
  // An order operation with the usual arguments; returns the record.
  FilRetur Roo(const std::string& Strekkode = "", const std::string& MachineID = "M1",
               const std::string& DocPart = "01", const std::string& Passord = "", bool DiscDoc = false,
               const std::string& DocExt = "MPF", bool DocRequired = true) {
    // Clearing msg and type first stops a value left by the previous case from passing that case's
    // checks. The fixed arguments are work centre "WC1", fixture "7", sequence "3", operation
    // "0010" and order "4711".
    FilRetur rec;
    msg.clear();
    type.clear();
    sap.RequestOrderOperationIIS(DocRequired, DiscDoc, "", "WC1", MachineID, "7", DocPart, DocExt, Strekkode,
                                 "3", "0010", "4711", "", "", Passord, rec, msg, type);
    return rec;
  }

  RawHttpServer server;
  std::string msg, type;
};

TEST_F(SapModulSoapTest, OrderOperationRequestRules) {
  struct Case {
    std::string strekkode, machine, part, passord;
    std::string mode, sentPart, dlpw;
  };
  // An empty or "0" barcode gives PROD-ORDER and any other barcode PROD-BARCODE. In order mode the
  // part "01" goes out as "*", while in barcode mode it stays "01". The password is cut to six
  // characters, not bytes: "æøåæøåx" is 13 bytes in UTF-8 and keeps its first six letters.
  const std::vector<Case> cases = {
      {"", "M1", "01", "12345678", "PROD-ORDER", "*", "123456"},
      {"0", "M1", "", "abc", "PROD-ORDER", "", "abc"},
      {"123", "M1", "0*", "", "PROD-BARCODE", "0*", ""},
      {"123", "", "01", "æøåæøåx", "PROD-BARCODE", "01", "æøåæøå"},
  };
  for (const Case& c : cases) {
    const FilRetur rec = Roo(c.strekkode, c.machine, c.part, c.passord);
    const std::string request = LastRequest();
    // The case's own input is streamed after each check, so a failure names the row that broke.
    EXPECT_EQ(RequestValue(request, "i_OperationMode"), c.mode) << c.strekkode;
    EXPECT_EQ(RequestValue(request, "i_DocumentPart"), c.sentPart) << c.part;
    EXPECT_EQ(RequestValue(request, "i_DLPW"), c.dlpw) << c.passord;
    // System and document type come from Init's defaults, because the fixture sets no such keys.
    // The fixture number is Roo's fixed "7".
    EXPECT_EQ(RequestValue(request, "i_System"), "PROD");
    EXPECT_EQ(RequestValue(request, "i_DocumentType"), "PRD");
    EXPECT_EQ(RequestValue(request, "i_FikstureNo"), "7");
    EXPECT_EQ(RequestValue(request, "i_ConfirmationID"), c.strekkode);
  }
}

TEST_F(SapModulSoapTest, NumbersOfTheAnswerAreReadTrimmedAndStrictly) {
  struct Case {
    std::string duration, qty, fixture;
    double days;
    int antall, fikstur;
  };
  // A duration is in hours and is stored in days, so "3" gives 3/24 = 0.125. It is trimmed and may
  // use an exponent: "1e1" gives 10/24. "2,5", "", "0x10" and "inf" are not accepted and leave
  // 0.15. Quantity and fixture must be plain decimal integers that fit an int after trimming.
  // Otherwise the quantity falls back to 1 and the fixture to 0, which is why "2.000" and
  // "99999999999" give 1 and "0x10" gives 0.
  const std::vector<Case> cases = {
      {"3", "2", "4", 0.125, 2, 4},           {" 2.5 ", "-1", "", 2.5 / 24, -1, 0},
      {"1e1", "2.000", "x", 10.0 / 24, 1, 0}, {"2,5", "", "0x10", 0.15, 1, 0},
      {"", "+7", "-3", 0.15, 7, -3},          {"0x10", "99999999999", "1 ", 0.15, 1, 1},
      {"inf", " 12", "12", 0.15, 12, 12},
  };
  for (const Case& c : cases) {
    Answer("RequestOrderOperation", {{"o_OpnDuration", c.duration},
                                     {"o_OrderOpnQty", c.qty},
                                     {"o_FikstureNo", c.fixture},
                                     {"o_ResponseType", "S"}});
    const FilRetur rec = Roo();
    EXPECT_DOUBLE_EQ(rec.Maskineringstid, c.days) << c.duration;
    EXPECT_EQ(rec.Antall, c.antall) << c.qty;
    EXPECT_EQ(rec.Fikstur, c.fikstur) << c.fixture;
    // The raw duration text is kept as it came, even when its number was rejected.
    EXPECT_EQ(rec.opnduration, c.duration);
  }
}

TEST_F(SapModulSoapTest, EveryFailureInsideTheGuardIsAnEAnswerWithItsPrefix) {
  // The status is 500, but the faultstring "Order locked" is what ends up in the message.
  const std::string fault =
      "<?xml version=\"1.0\"?><s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
      "<faultcode>s:Server</faultcode><faultstring>Order "
      "locked</faultstring></s:Fault></s:Body></s:Envelope>";
  // A well-formed envelope whose response element has no content. It is the one case that reports
  // with "2:" instead of "1:".
  const std::string empty =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<RequestOrderOperationResponse/></s:Body></s:Envelope>";
  struct Case {
    const char* what;
    RawHttpReply reply;
    std::string rooRest;  // the message after "Proxy Exception ROO "
  };
  const std::vector<Case> cases = {
      {"fault",
       {RawHttpReply::Kind::Send, HttpResponse("500 Internal Server Error", "text/xml", fault)},
       "1: Order locked"},
      {"404",
       {RawHttpReply::Kind::Send, HttpResponse("404 Not Found", "text/html", "<html/>")},
       "1: HTTP 404 Not Found"},
      {"garbage",
       {RawHttpReply::Kind::Send, HttpResponse("200 OK", "text/xml", "garbage")},
       "1: Invalid SOAP response: "},
      {"no response object",
       {RawHttpReply::Kind::Send, HttpResponse("200 OK", "text/xml", empty)},
       "2: Empty SOAP response"},
      {"time-out", {RawHttpReply::Kind::Stall, ""}, "1: No answer within 200 ms"},
  };
  // A 200 ms response limit makes the stalled reply fail quickly. The message names that limit.
  sap.SoapLimits.response = 200ms;
  for (const Case& c : cases) {
    server.SetReply(c.reply);
    const FilRetur rec = Roo("", "M1", "01");
    EXPECT_EQ(type, "E") << c.what;
    // "Proxy Exception ROO " is 20 characters, so only the prefix and the expected rest are
    // compared. Anything after it, such as the parser's detail after "Invalid SOAP response: ", is
    // not checked.
    EXPECT_EQ(msg.substr(0, 20 + c.rooRest.size()), "Proxy Exception ROO " + c.rooRest)
        << c.what << ": " << msg;
    // After a failure the record holds the reset values: part "01" from the call, Antall 1, work
    // centre "WC1" and an empty Machine.
    EXPECT_EQ(rec.doc1_documentpart, "01") << c.what;  // the reset record
    EXPECT_EQ(rec.Antall, 1) << c.what;
    EXPECT_EQ(rec.workcenterid, "WC1") << c.what;
    EXPECT_EQ(rec.Machine, "") << c.what;

    // While the same failing reply is still set, every other operation must also end in "E" with
    // its own prefix. Only the prefix of each message is checked.
    std::string m, t;
    FilRetur master;
    sap.RequestMasterDocumentIIS("", "02", "PDF", "D1", "00", "", "WC1", "M1", "", master, m, t);
    EXPECT_EQ(t, "E");
    EXPECT_EQ(m.rfind("Proxy Exception ReqMD: ", 0), 0u) << m;
    EXPECT_EQ(master.doc1_attachmenttype, "PDF");
    sap.RegisterMasterDocumentIIS("WC1", "M1", "", "", "MPF", "", "A1", "1", "10", "", "", "", "a.mpf", "x",
                                  "", "", m, t);
    EXPECT_EQ(m.rfind("Proxy Exception RegMD: ", 0), 0u) << m;
    sap.SetOperationStatus(true, false, "", "", "4711", "10", 0, "", m, t);
    EXPECT_EQ(m.rfind("SOS SAP Exception: ", 0), 0u) << m;
    sap.Alert("alarm", m, t);
    EXPECT_EQ(m.rfind("Alert SAP Exception: ", 0), 0u) << m;
    std::string a, b, c2, d, e, f, g, h, i;
    sap.RequestOrder("1", "4711", a, b, c2, d, e, f, g, h, i, m, t);
    EXPECT_EQ(m.rfind("RO SAP Exception: ", 0), 0u) << m;
    EXPECT_EQ(t, "E");
  }

  // The server is destroyed at the end of the block, so its port is left with nothing listening.
  // The next call therefore fails to connect.
  int closedPort;
  {
    RawHttpServer gone;
    closedPort = gone.Port();
  }
  PointAt("http://127.0.0.1:" + std::to_string(closedPort) + "/x");
  Roo();
  EXPECT_EQ(type, "E");
  EXPECT_EQ(msg.rfind("Proxy Exception ROO 1: ", 0), 0u) << msg;
  // 23 is the length of the prefix. The message must carry some detail beyond it.
  EXPECT_GT(msg.size(), 23u);
  // The next test shows that a failed lookup names ISapInterface.wsdl. Its absence here shows that
  // the fixture's WSDL file was found.
  EXPECT_EQ(msg.find("ISapInterface.wsdl"), std::string::npos) << "the WSDL file was found: " << msg;
}

// Without a WSDL file the call goes to the default address on this machine, where no SAP web
// service answers; the answer names the files the search tried, as the host's paths.
TEST_F(SapModulSoapTest, WithoutAWsdlFileAFailedCallSaysWhereTheFileWasLookedFor) {
  struct Case {
    const char* what;
    std::vector<std::string> folders;  // below the drive root
    std::vector<std::string> lookedFor;
  };
  // Windows-style paths are mapped below this root, with the drive letter as the first folder.
  const std::string drives = root.verkbro_root();
  const std::string share = drives + "/s/program/DNC/WSDL/IIS/ISapInterface.wsdl";
  // The program folder and the share are always tried. The local folder c:\Vude\WSDL\IIS and then
  // its parent are tried only once that IIS folder exists.
  const std::vector<Case> cases = {
      {"no WSDL folder", {}, {root.program_folder() + "ISapInterface.wsdl", share}},
      {"both local WSDL folders, empty",
       {"/c/Vude/WSDL/IIS"},
       {root.program_folder() + "ISapInterface.wsdl", share, drives + "/c/Vude/WSDL/IIS/ISapInterface.wsdl",
        drives + "/c/Vude/WSDL/ISapInterface.wsdl"}},
  };
  // Removing the fixture's WSDL file makes the search fail and fall back to the default address.
  fs::remove(root.program_folder() + "ISapInterface.wsdl");
  for (const Case& c : cases) {
    // Folders made here are not removed, so each case sees the folders of the cases before it.
    for (const std::string& folder : c.folders) fs::create_directories(drives + folder);
    Roo();
    std::string files;
    for (const std::string& file : c.lookedFor) files += (files.empty() ? "" : ", ") + file;
    const std::string tail =
        "; ISapInterface.wsdl not found (looked for " + files +
        "); default address http://localhost/scripts/sapintf.dll/soap/ISapInterface used";
    EXPECT_EQ(type, "E") << c.what;
    EXPECT_EQ(msg.rfind("Proxy Exception ROO 1: ", 0), 0u) << c.what << ": " << msg;
    // ASSERT rather than EXPECT, so that substr is never called with a length greater than the
    // message.
    ASSERT_GT(msg.size(), tail.size()) << c.what << ": " << msg;
    EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << c.what;
  }
}

TEST_F(SapModulSoapTest, ASapAnswerOfAnyTypePassesUnchanged) {
  // No letter is mapped or rejected. Even "X" reaches the caller, and the message keeps its ";".
  for (const char* letter : {"W", "I", "E", "X"}) {
    Answer("RequestOrderOperation",
           {{"o_ResponseType", letter}, {"o_ResponseMessage", "note;two"}, {"o_OrderNo", "4711"}});
    const FilRetur rec = Roo();
    EXPECT_EQ(type, letter);
    EXPECT_EQ(msg, "note;two");
    EXPECT_EQ(rec.orderno, "4711");
  }
}

TEST_F(SapModulSoapTest, AMultiRefAnswerIsFollowed) {
  // The response's return element only refers to element id 1, which holds the fields. That
  // element refers for its attachment to element id 2, whose base64 text must arrive decoded as
  // the first file's content.
  const std::string answer =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><NS1:RequestOrderOperationResponse xmlns:NS1=\"urn:SapInterfaceIntf-ISapInterface\">"
      "<return href=\"#1\"/></NS1:RequestOrderOperationResponse><NS2:TRequestOrderOperationResponse id=\"1\" "
      "xmlns:NS2=\"urn:SapInterfaceIntf\"><o_OrderNo>4711</o_OrderNo><o_BinAttachment href=\"#2\"/>"
      "<o_ResponseType>S</o_ResponseType></NS2:TRequestOrderOperationResponse><b id=\"2\">UDE=</b>"
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  server.SetReply({RawHttpReply::Kind::Send, HttpResponse("200 OK", "text/xml", answer)});
  const FilRetur rec = Roo();
  EXPECT_EQ(type, "S");
  EXPECT_EQ(rec.orderno, "4711");
  EXPECT_EQ(rec.Filer[0].FilInnhold, "P1");
}

TEST_F(SapModulSoapTest, ConfirmationOfAnOperation) {
  // The fixture's clock: 10.03.2026 09:30:00 local time.
  const double now = 46091 + 9.5 / 24;
  struct Case {
    bool started, completed;
    std::string op;
    double start;
    std::string opNo, code, runTime;
  };
  // Neither flag gives M001, started only gives M004, and completed gives M005. The operation is
  // padded to four digits ("10" becomes "0010", "" becomes "0000"), but "12345" is not cut. Run
  // time is now minus start in minutes, so two hours gives "120" and a start one hour ahead gives
  // "-60".
  const std::vector<Case> cases = {
      {false, false, "10", 0, "0010", "M001", ""},
      {true, false, "12345", 0, "12345", "M004", ""},
      {true, true, "", now - 2.0 / 24, "0000", "M005", "120"},
      // 1/64 day is 22.5 minutes exactly, 3/64 day 67.5: halves go to the even neighbour.
      {false, true, "1", now - 1.0 / 64, "0001", "M005", "22"},
      {false, true, "1", now - 3.0 / 64, "0001", "M005", "68"},
      {false, true, "1", now + 1.0 / 24, "0001", "M005", "-60"},
      {false, true, "1", 5.0, "0001", "M005", ""},
      {false, true, "1", 0, "0001", "M005", ""},
      // A start no minute count can hold sends no run time.
      {false, true, "1", 1e300, "0001", "M005", ""},
      {false, true, "1", std::numeric_limits<double>::infinity(), "0001", "M005", ""},
  };
  for (const Case& c : cases) {
    Answer("ConfirmOperation", {{"o_ResponseType", "S"}, {"o_ResponseMessage", "confirmed"}});
    // "not sent" is passed as an argument but must not appear anywhere in the request.
    sap.SetOperationStatus(c.started, c.completed, "", "", "4711", c.op, c.start, "not sent", msg, type);
    const std::string r = LastRequest();
    EXPECT_EQ(type, "S");
    EXPECT_EQ(msg, "confirmed");
    EXPECT_EQ(RequestValue(r, "i_OpNo"), c.opNo) << c.op;
    EXPECT_EQ(RequestValue(r, "i_VarianceCode"), c.code);
    EXPECT_EQ(RequestValue(r, "i_RunTime"), c.runTime) << c.start;
    EXPECT_EQ(RequestValue(r, "i_CurrentDate"), "2026-03-10");
    EXPECT_EQ(RequestValue(r, "i_CurrentTime"), "09:30:00");
    // Sequence, work centre and machine come from defaults, since the call passes empty values for
    // them.
    EXPECT_EQ(RequestValue(r, "i_SequenceNo"), "000000");
    EXPECT_EQ(RequestValue(r, "i_WorkCenterID"), "WC-DEF");
    EXPECT_EQ(RequestValue(r, "i_Machine"), "M-DEF");
    EXPECT_EQ(RequestValue(r, "i_TimeType"), "6");
    EXPECT_EQ(RequestValue(r, "i_TimeUnit"), "MIN");
    EXPECT_EQ(r.find("not sent"), std::string::npos);
  }
}

class DiskLookupOfAnOrderOperation : public SapModulSoapTest {
 protected:
  void SetUp() override {
    SapModulSoapTest::SetUp();
    sap.MaskNo = "1234";
    sap.Katalog = "C:\\NC\\";
    fs::create_directories(Folder());
  }
  std::string Folder() const { return root.verkbro_root() + "/c/nc/"; }
  void Make(const std::string& name, int age, const std::string& content = "G0 X0") {
    TempRoot::WriteFile(Folder() + name, content);
    // Backdating the modification time by age seconds fixes which file counts as newest.
    fs::last_write_time(Folder() + name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  // SAP answers with the given material and operation 0010, and the extra fields are appended. The
  // call asks for a disk document with extension DNC.
  FilRetur Lookup(const std::string& material, std::vector<std::pair<std::string, std::string>> extra = {},
                  bool DocRequired = true) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"o_MaterialID", material}, {"o_OpNo", "0010"}, {"o_ResponseType", "S"}, {"o_ResponseMessage", "ok"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    Answer("RequestOrderOperation", fields);
    return Roo("", "M1", "01", "", true, "DNC", DocRequired);
  }
};

TEST_F(DiskLookupOfAnOrderOperation, TheNewestFileOfTheMaterialIsTheFirstDocument) {
  // The lookup drops the material's leading letter, so "A123456" matches 123456_0010_1234_*.DNC.
  // The extension is matched without regard to case. The .LST file and the other material are not
  // candidates, and the newer of the two .DNC files wins.
  Make("123456_0010_1234_a.DNC", 30, "old");
  Make("123456_0010_1234_b.dnc", 5, "new");
  Make("123456_0010_1234_b.LST", 5, "list");
  Make("999999_0010_1234_c.DNC", 1, "other");
  const FilRetur rec = Lookup("A123456");
  EXPECT_EQ(type, "S");
  EXPECT_EQ(rec.Filer[0].FilInnhold, "new");
  EXPECT_EQ(rec.Filer[0].FilNavn, "123456_0010_1234_b.dnc");
  EXPECT_EQ(rec.doc1_attachmentname, "123456_0010_1234_b.dnc");
  EXPECT_EQ(rec.Filer[0].FilVersjon, "00");
  // The list file's path is Katalog plus the chosen name with the extension lst.
  EXPECT_EQ(rec.LstFil, "C:\\NC\\123456_0010_1234_b.lst");
}

TEST_F(DiskLookupOfAnOrderOperation, TiesOneFileAndTheCasesWithoutAFile) {
  Make("123456_0010_1234_B.DNC", 10, "b");
  Make("123456_0010_1234_a.DNC", 10, "a");
  // Both files have the same age, and the tie goes to "a" rather than "B".
  EXPECT_EQ(Lookup("A123456").Filer[0].FilInnhold, "a");
  // No .LST file exists for the chosen name, so LstFil stays empty.
  EXPECT_EQ(Lookup("A123456").LstFil, "");

  fs::remove_all(Folder());
  Make("123456_0010_1234_only.DNC", 100, "only");
  EXPECT_EQ(Lookup("A123456").Filer[0].FilInnhold, "only");

  // Nothing on disk: an error naming the pattern, unless SAP says a password is required.
  FilRetur rec = Lookup("A654321");
  EXPECT_EQ(type, "E");
  // The message names the pattern that was searched: the material without its leading letter, the
  // operation and the machine number.
  EXPECT_EQ(msg, "Fil ble ikke funnet på disk: C:\\NC\\654321_0010_1234_*.DNC");
  EXPECT_EQ(rec.materialid, "A654321");  // the answer is still copied
  // A password requirement from SAP, or a call with DocRequired false, turns a missing file into
  // success.
  Lookup("A654321", {{"o_PWRequired", "1"}});
  EXPECT_EQ(type, "S");
  Lookup("A654321", {}, false);
  EXPECT_EQ(type, "S");

  // A material that would lead out of the folder finds nothing.
  Lookup("A..\\..\\");
  EXPECT_EQ(type, "E");

  // An attachment from SAP is never replaced.
  rec = Lookup("A123456", {{"o_BinAttachment", "U0FQ"}, {"o_AttachmentName", "sap.mpf"}});
  EXPECT_EQ(rec.Filer[0].FilInnhold, "SAP");
  EXPECT_EQ(rec.Filer[0].FilNavn, "sap.mpf");
}

}  // namespace
