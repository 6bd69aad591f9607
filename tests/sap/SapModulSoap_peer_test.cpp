// The SOAP operations against another SOAP stack: the npm package "soap" serving the hand-written
// WSDL (tests/peers/sap-interface.wsdl), answering from the scenario file and journaling each body.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "sap/SapModul.h"
#include "tests/sap/soap_fixture.h"
#include "tests/support/sap_soap_peer.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::RequestValue;
using verkbro::test::SapSoapPeer;
using verkbro::test::TempRoot;

// Returns the text after the first ':'. "tns:Value" gives "Value"; a name with no colon gives npos
// + 1 = 0, so the whole name is kept.
std::string LocalName(const char* name) {
  const std::string n = name;
  return n.substr(n.find(':') + 1);
}

// The properties of a class as the WSDL lists them: "name:type".
std::vector<std::string> WsdlSequence(const std::string& wsdl, const std::string& type) {
  // The WSDL is parsed on each call. A parse failure is only an EXPECT here, because an ASSERT
  // cannot be used in a function that returns a value.
  pugi::xml_document document;
  EXPECT_TRUE(document.load_string(wsdl.c_str()));
  std::vector<std::string> out;
  const pugi::xpath_node complex =
      document.select_node(("//*[local-name()='complexType'][@name='" + type + "']").c_str());
  // The children of the type's first child are its properties, in WSDL order. When no such type
  // exists, the node is null, the loop runs zero times and the result is empty.
  for (const pugi::xml_node element : complex.node().first_child().children()) {
    out.push_back(std::string(element.attribute("name").value()) + ":" +
                  LocalName(element.attribute("type").value()));
  }
  return out;
}

class SapSoapPeerTest : public verkbro::test::SoapTest {
 protected:
  // The peer is created only when it can run. Otherwise it stays null, and SetUp skips each test
  // before touching it.
  static void SetUpTestSuite() {
    if (verkbro::test::SapSoapPeerMissingReason().empty()) peer = std::make_unique<SapSoapPeer>();
  }
  static void TearDownTestSuite() { peer.reset(); }

  // Each test starts with an empty request log and the empty scenario "{}". The peer's WSDL is
  // also written into the program folder as ISapInterface.wsdl.
  void SetUp() override {
    VERKBRO_REQUIRE_SAP_SOAP_PEER();
    SoapTest::SetUp();
    peer->Clear();
    peer->SetScenario("{}");
    TempRoot::WriteFile(root.program_folder() + "ISapInterface.wsdl", peer->Wsdl());
  }

  // With no requests this returns "", which load_string rejects, so the envelope ASSERT fails
  // instead of reading missing nodes.
  std::string LastRequest() const {
    const auto requests = peer->Requests();
    return requests.empty() ? "" : requests.back();
  }

  static std::unique_ptr<SapSoapPeer> peer;
  std::string msg, type;
};

std::unique_ptr<SapSoapPeer> SapSoapPeerTest::peer;

// For each operation the scenario answers "W" with "svar på <op>". The test then checks the last
// request's envelope: operation name and namespace, the Value element's type and namespace, and
// every child name and type in WSDL order.
TEST_F(SapSoapPeerTest, EachOperationSendsItsClassInWsdlOrderAndTypeAndTakesTheAnswer) {
  struct Case {
    std::string op;  // on the wire
    std::function<void(TSAPDataModul&, std::string&, std::string&)> call;
  };
  const std::vector<Case> cases = {
      {"RequestOrderOperation",
       [](TSAPDataModul& s, std::string& m, std::string& t) {
         FilRetur rec;
         s.RequestOrderOperationIIS(true, false, "", "WC1", "M1", "F2", "01", "MPF", "", "3", "0010", "4711",
                                    "", "", "", rec, m, t);
       }},
      {"RequestMasterDocument",
       [](TSAPDataModul& s, std::string& m, std::string& t) {
         FilRetur rec;
         s.RequestMasterDocumentIIS("", "02", "PDF", "D-1", "01", "OBJ", "WC1", "M1", "pw", rec, m, t);
       }},
      {"RegisterMasterDocument",
       [](TSAPDataModul& s, std::string& m, std::string& t) {
         s.RegisterMasterDocumentIIS("WC1", "M1", "", "01", "MPF", "Program", "A1", "4711", "10", "P1", "S1",
                                     "B1", "p.mpf", "G0", "", "", m, t);
       }},
      {"ConfirmOperation",
       [](TSAPDataModul& s, std::string& m, std::string& t) {
         s.SetOperationStatus(true, false, "", "", "4711", "10", 0, "", m, t);
       }},
      {"RequestOrder",
       [](TSAPDataModul& s, std::string& m, std::string& t) {
         std::string a, b, c, d, e, f, g, h, i;
         s.RequestOrder("C1", "4711", a, b, c, d, e, f, g, h, i, m, t);
       }},
      {"Alert", [](TSAPDataModul& s, std::string& m, std::string& t) { s.Alert("Spindel & <stopp>", m, t); }},
  };
  const std::string wsdl = peer->Wsdl();
  for (const Case& c : cases) {
    // For "Alert" this builds {"operations": {"Alert": {"outputs": {"o_ResponseType": "W",
    // "o_ResponseMessage": "svar på Alert"}}}}.
    peer->SetScenario(R"({"operations": {")" + c.op +
                      R"(": {"outputs": {"o_ResponseType": "W", "o_ResponseMessage": "svar på )" + c.op +
                      R"("}}}})");
    // msg and type are cleared so a call that sets nothing cannot pass on the previous case's
    // answer.
    msg.clear();
    type.clear();
    c.call(sap, msg, type);
    EXPECT_EQ(type, "W") << c.op << ": " << msg;
    EXPECT_EQ(msg, "svar på " + c.op);

    pugi::xml_document request;
    ASSERT_TRUE(request.load_string(LastRequest().c_str())) << c.op;
    // The three first_child steps lead from the envelope through the body to the operation
    // element.
    const pugi::xml_node call = request.first_child().first_child().first_child();
    EXPECT_EQ(LocalName(call.name()), c.op);
    // The operation's namespace is looked up through the xmlns declaration of its own prefix on
    // that element.
    const std::string prefix = std::string(call.name()).substr(0, std::string(call.name()).find(':'));
    EXPECT_STREQ(call.attribute(("xmlns:" + prefix).c_str()).value(), "urn:SapInterfaceIntf-ISapInterface");
    const pugi::xml_node value = call.first_child();
    EXPECT_STREQ(value.name(), "Value");
    // The Value element's xsi:type looks like "<prefix>:T<op>Request". Its prefix must also be
    // declared on the operation element.
    const std::string valueType = value.attribute("xsi:type").value();
    const std::string typePrefix = valueType.substr(0, valueType.find(':'));
    EXPECT_EQ(LocalName(valueType.c_str()), "T" + c.op + "Request");
    EXPECT_STREQ(call.attribute(("xmlns:" + typePrefix).c_str()).value(), "urn:SapInterfaceIntf");
    std::vector<std::string> sent;
    // Each child is recorded as "name:type" in document order, in the same form WsdlSequence
    // produces.
    for (const pugi::xml_node child : value.children()) {
      sent.push_back(std::string(child.name()) + ":" + LocalName(child.attribute("xsi:type").value()));
    }
    EXPECT_EQ(sent, WsdlSequence(wsdl, "T" + c.op + "Request")) << c.op;
    EXPECT_EQ(value.child_value("i_System"), std::string("PROD"));
  }
  // The loop ends with Alert, so the last request is Alert's. The & and < in the message must come
  // back unchanged after XML escaping.
  EXPECT_EQ(RequestValue(LastRequest(), "i_AlertMessage"), "Spindel & <stopp>");
  EXPECT_EQ(RequestValue(LastRequest(), "i_AlertCategory"), "PI_MSG_ALERT");
}

TEST_F(SapSoapPeerTest, ARegistrationCarriesAll256ByteValuesInBothArrays) {
  std::string bytes;
  // All 256 byte values are included, and the second array holds them in reverse.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::string reversed(bytes.rbegin(), bytes.rend());
  peer->SetScenario(R"({"operations": {"RegisterMasterDocument": {"outputs": {"o_ResponseType": "S"}}}})");
  sap.RegisterMasterDocumentIIS("WC1", "M1", "", "01", "MPF", "Beskr", "A1", "4711", "10", "P1", "S1", "B1",
                                "first.bin", bytes, "second.bin", reversed, msg, type);
  EXPECT_EQ(type, "S");
  // The peer stores each received attachment under its file name, so both arrays are compared byte
  // for byte.
  EXPECT_EQ(peer->Received("first.bin"), bytes);
  EXPECT_EQ(peer->Received("second.bin"), reversed);
  const std::string r = LastRequest();
  EXPECT_EQ(RequestValue(r, "i_SourceSystem"), "MCS");
  EXPECT_EQ(RequestValue(r, "i_DocumentType"), "PRS");
  EXPECT_EQ(RequestValue(r, "i_OpNo"), "10");
  EXPECT_EQ(RequestValue(r, "i_DocumentDescription"), "Beskr");
  // The first array travels base64-encoded in i_Attachment.
  EXPECT_EQ(RequestValue(r, "i_Attachment"), verkbro::Base64Encode(bytes));
}

TEST_F(SapSoapPeerTest, AFullOrderOperationAnswerWithThreeFiles) {
  std::string binary;
  // This file's content is the 256 byte values in descending order.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(255 - i);
  peer->SetScenario(R"({
    "operations": {"RequestOrderOperation": {"outputs": {
      "o_WorkCenterID": "WC10", "o_OrderNo": "4711", "o_BatchNo": "B7", "o_MaterialID": "A123456",
      "o_MaterialName": "Flens", "o_CustomersPartNumber": "K1", "o_SerialNo": "S9", "o_OrderOpnQty": "12",
      "o_OpNo": "0020", "o_OpnDescription": "Fres", "o_OpnStatus": "REL", "o_Extension": "MPF",
      "o_ConfirmationID": "C55", "o_OpAltNo": "1", "o_Group": "G", "o_GroupCtr": "2",
      "o_SuffixAndHeatCode": "SH", "o_FikstureNo": "3", "o_ChangeNo": "CH1",
      "o_ResponseType": "S", "o_ResponseMessage": "Ordre funnet",
      "o_PlanStartDate": "2026-03-10", "o_PlanStartTime": "07:00:00", "o_OpnDuration": "1.5",
      "o_OperationList": "0010;Dreie+0020;Fres", "o_MaterialList": "M", "o_DocumentList": "D1;x+D2;y",
      "o_DocumentType": "PRD", "o_PWRequired": "1",
      "o_PrtID": "PRT1", "o_DocumentPart": "01", "o_ProgramID": "P1", "o_DocumentNumber": "N1",
      "o_DocumentVersion": "03", "o_DocumentStatus": "FR", "o_DocumentDescription": "Hoved",
      "o_AttachmentName": "P1.MPF",
      "o_DocumentPart2": "02", "o_DocumentVersion2": "04", "o_DocumentDescription2": "Under",
      "o_AttachmentName2": "P2.SPF",
      "o_DocumentPart3": "03", "o_DocumentVersion3": "05", "o_DocumentDescription3": "Bin",
      "o_AttachmentName3": "P3.BIN"}}},
    "files": {"P1.MPF": {"text": "G0 X0\r\nM30\r\n"}, "P2.SPF": {"text": "æøå"},
              "P3.BIN": {"base64": ")" +
                    verkbro::Base64Encode(binary) + R"("}}})");
  FilRetur rec;
  // A stale OperationList is set first, so the check below proves the answer overwrites it.
  rec.OperationList = "old";
  sap.RequestOrderOperationIIS(true, false, "", "WC1", "M7", "", "01", "MPF", "", "", "0020", "4711", "", "",
                               "", rec, msg, type);
  EXPECT_EQ(type, "S");
  EXPECT_EQ(msg, "Ordre funnet");
  EXPECT_EQ(rec.workcenterid, "WC10");
  EXPECT_EQ(rec.orderno, "4711");
  EXPECT_EQ(rec.batchno, "B7");
  EXPECT_EQ(rec.materialid, "A123456");
  EXPECT_EQ(rec.materialname, "Flens");
  EXPECT_EQ(rec.serialno, "S9");
  EXPECT_EQ(rec.orderopnqty, "12");
  EXPECT_EQ(rec.opno, "0020");
  EXPECT_EQ(rec.opnstatus, "REL");
  EXPECT_EQ(rec.extension, "MPF");
  EXPECT_EQ(rec.confirmationid, "C55");
  EXPECT_EQ(rec.opaltno, "1");
  EXPECT_EQ(rec.group, "G");
  EXPECT_EQ(rec.groupctr, "2");
  // Even though o_SuffixAndHeatCode is "SH" in the answer, heatcode and suffix stay empty.
  EXPECT_EQ(rec.heatcode, "");
  EXPECT_EQ(rec.suffix, "");
  EXPECT_EQ(rec.opnduration, "1.5");
  EXPECT_EQ(rec.doc1_programid, "P1");
  EXPECT_EQ(rec.doc1_prtid, "PRT1");
  EXPECT_EQ(rec.doc1_documentnumber, "N1");
  EXPECT_EQ(rec.doc1_documenttype, "PRD");
  EXPECT_EQ(rec.doc1_documentpart, "01");
  EXPECT_EQ(rec.doc1_documentversion, "03");
  EXPECT_EQ(rec.doc1_documentstatus, "FR");
  EXPECT_EQ(rec.doc1_attachmentname, "P1.MPF");
  EXPECT_EQ(rec.doc1_attachmenttype, "MPF");  // the reset value
  EXPECT_EQ(rec.doc1_txtattachment, "");
  const std::vector<std::vector<std::string>> files = {{"P1.MPF", "G0 X0\r\nM30\r\n", "03", "Hoved", "01"},
                                                       {"P2.SPF", "æøå", "04", "Under", "02"},
                                                       {"P3.BIN", binary, "05", "Bin", "03"}};
  // The three attachments fill Filer[0..2]. Each takes its name, content, version, description and
  // part from the matching unsuffixed, "2" or "3" outputs.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(rec.Filer[k].FilNavn, files[k][0]);
    EXPECT_EQ(rec.Filer[k].FilInnhold, files[k][1]) << k;
    EXPECT_EQ(rec.Filer[k].FilVersjon, files[k][2]);
    EXPECT_EQ(rec.Filer[k].FilBeskr, files[k][3]);
    EXPECT_EQ(rec.Filer[k].DocPart, files[k][4]);
  }
  // Antall and Fikstur are numbers parsed from the strings "12" and "3".
  EXPECT_EQ(rec.Antall, 12);
  EXPECT_EQ(rec.Fikstur, 3);
  EXPECT_EQ(rec.ChangeNo, "CH1");
  // The answer has no o_Machine, so Machine keeps the "M7" passed into the call.
  EXPECT_EQ(rec.Machine, "M7");
  EXPECT_TRUE(rec.PWRequired);
  // o_OpnDuration "1.5" becomes 1.5 / 24 = 0.0625.
  EXPECT_DOUBLE_EQ(rec.Maskineringstid, 1.5 / 24);
  EXPECT_EQ(rec.OperationList, "0010;Dreie+0020;Fres");
  EXPECT_EQ(rec.DocumentList, "D1;x+D2;y");
  // The request sends "*" as its i_DocumentPart.
  EXPECT_EQ(RequestValue(LastRequest(), "i_DocumentPart"), "*");
}

TEST_F(SapSoapPeerTest, AMasterDocumentAnswer) {
  peer->SetScenario(R"({
    "operations": {"RequestMasterDocument": {"outputs": {
      "o_DocumentNumber": "N9", "o_DocumentVersion": "02", "o_DocumentType": "TEG", "o_DocumentPart": "05",
      "o_DocumentStatus": "FR", "o_WorkCenterID": "WC20", "o_Machine": "M20", "o_Extension": "PDF",
      "o_PrtID": "PRT9", "o_ProgramID": "P9", "o_AttachmentName": "tegning.pdf", "o_AttachmentType": "PDF",
      "o_DocumentDescription": "Tegning", "o_Application": "ACRO", "o_ResponseType": "S", "o_ResponseMessage": "ok"}}},
    "files": {"tegning.pdf": {"text": "%PDF-1.4"}}})");
  FilRetur rec;
  // The password "abcdefgh" is sent as the six characters "abcdef", as the i_DLPW check below
  // shows.
  sap.RequestMasterDocumentIIS("", "", "PDF", "N9", "02", "OBJ", "", "", "abcdefgh", rec, msg, type);
  EXPECT_EQ(type, "S");
  EXPECT_EQ(rec.workcenterid, "WC20");
  EXPECT_EQ(rec.Machine, "M20");
  EXPECT_EQ(rec.extension, "PDF");
  EXPECT_EQ(rec.doc1_programid, "P9");
  EXPECT_EQ(rec.doc1_prtid, "PRT9");
  EXPECT_EQ(rec.doc1_documentnumber, "N9");
  EXPECT_EQ(rec.doc1_documenttype, "TEG");
  EXPECT_EQ(rec.doc1_documentpart, "05");
  EXPECT_EQ(rec.doc1_documentversion, "02");
  EXPECT_EQ(rec.doc1_documentstatus, "FR");
  EXPECT_EQ(rec.doc1_attachmentname, "tegning.pdf");
  EXPECT_EQ(rec.doc1_attachmenttype, "PDF");
  // For a master document, Filer[0] gets the content, version and description, but its FilNavn and
  // DocPart stay empty.
  EXPECT_EQ(rec.Filer[0].FilNavn, "");
  EXPECT_EQ(rec.Filer[0].FilInnhold, "%PDF-1.4");
  EXPECT_EQ(rec.Filer[0].FilVersjon, "02");
  EXPECT_EQ(rec.Filer[0].FilBeskr, "Tegning");
  EXPECT_EQ(rec.Filer[0].DocPart, "");
  // Order fields that a master-document answer does not carry stay empty.
  for (const std::string* field : {&rec.materialid, &rec.opno, &rec.orderno, &rec.serialno, &rec.ChangeNo}) {
    EXPECT_EQ(*field, "");
  }
  const std::string r = LastRequest();
  EXPECT_EQ(RequestValue(r, "i_DocumentType"), "PRD");
  EXPECT_EQ(RequestValue(r, "i_DLPW"), "abcdef");
  EXPECT_EQ(RequestValue(r, "i_DocumentPart"), "");
}

TEST_F(SapSoapPeerTest, AFaultOfTheServiceIsAnEAnswer) {
  // The same SOAP fault is tried twice: first with the peer's default status, then with status
  // 500.
  for (const char* status : {"", R"(, "statusCode": 500)"}) {
    peer->SetScenario(
        std::string(R"({"faults": {"soap": {"RequestOrderOperation": {"faultstring": "Ordre sperret")") +
        status + "}}}}");
    FilRetur rec;
    sap.RequestOrderOperationIIS(true, false, "", "WC1", "M1", "", "01", "MPF", "", "", "10", "4711", "", "",
                                 "", rec, msg, type);
    EXPECT_EQ(type, "E");
    // Either way the module reports "E" with its fixed prefix followed by the faultstring.
    EXPECT_EQ(msg, "Proxy Exception ROO 1: Ordre sperret");
    // After the fault, doc1_documentpart still holds "01", the value that was passed in.
    EXPECT_EQ(rec.doc1_documentpart, "01");
  }
}

// With Logging set to TRUE, a call still must not leave any *-Request.xml or *-Response.xml file
// anywhere under the test root.
TEST_F(SapSoapPeerTest, TheLoggingSettingWritesNoCaptureFiles) {
  Setting("Program", "Logging", "TRUE");
  peer->SetScenario(R"({"operations": {"Alert": {"outputs": {"o_ResponseType": "S"}}}})");
  sap.Alert("test", msg, type);
  EXPECT_EQ(type, "S");
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with("-Request.xml") || name.ends_with("-Response.xml")) << entry.path();
  }
}

}  // namespace
