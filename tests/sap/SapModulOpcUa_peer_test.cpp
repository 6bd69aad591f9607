// The relay variant against the real OPC UA server with its SAP relay service (node-opcua,
// tests/peers/sap-relay.js), which answers from a scenario file and journals every write.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "opcua/OpcUaModul.h"
#include "opcua/OpcUaSettings.h"
#include "platform/host_path.h"
#include "sap/SapModulOpcUa.h"
#include "tests/sap/sap_fixture.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/random_bytes.h"

namespace verkbro::test {
namespace {

using V = std::vector<std::string>;
namespace fs = std::filesystem;

// One peer for the suite, serving machine 42 with the relay on. The relay reads its scenario from and
// journals into a folder of the suite's own temp root, which goes once the peer is stopped.
class RelayPeerTest : public SapTest {
 protected:
  // Runs once for the suite. When no OPC UA peer can be run, it returns at once and leaves base_
  // and peer_ null, so nothing below may touch SapDir() without checking base_.
  static void SetUpTestSuite() {
    if (!OpcUaPeerMissingReason().empty()) return;
    base_ = new TempRoot;
    // The sap folder is created before the peer is started, because its path goes to the peer as
    // the --sap-dir argument.
    fs::create_directories(SapDir());
    OpcUaPeerOptions o;
    o.machines = {42};
    o.extraArgs = {"--sap-dir", SapDir()};
    // The peer is given exactly one machine, 42, which must match the sap->OpcUaMaskNo that SetUp
    // assigns.
    peer_ = new OpcUaPeer(o);
  }
  // The peer is deleted before the temp root, so the relay stops before its folder goes away.
  // Deleting a null pointer does nothing, so this also works for a skipped suite.
  static void TearDownTestSuite() {
    delete peer_;
    delete base_;
    peer_ = nullptr;
    base_ = nullptr;
  }

  // Each test first skips without a peer, then points the OPC UA and program settings at the
  // shared peer. It clears the previous test's journal and received files, and only then builds
  // and initialises a fresh module.
  void SetUp() override {
    VERKBRO_REQUIRE_OPCUA_PEER();
    SapTest::SetUp();
    peer = peer_;
    ASSERT_TRUE(ForceDirectories(root.program_folder() + "INI"));
    // The module connects to the peer's own endpoint with the password the peer expects.
    OpcUaSetting("URI", peer->Endpoint());
    OpcUaSetting("Password", "Peer-Secret-1");
    Setting("Program", "WsdlKatalog", "SERVICE-PRD");
    Setting("Program", "WorkCenter", "wc1");
    Setting("Program", "Machine", "42");
    // The peer is shared by all tests, so the journal and the received folder are cleared here.
    // Journal() and the received checks then see only this test's writes.
    fs::remove(SapDir() + "/journal.txt");
    fs::remove_all(SapDir() + "/received");
    sap = std::make_unique<TSAPDataModulOpcUa>();
    sap->OpcUaMaskNo = 42;
    // ASSERT_EQ stops the test unless SetOpcUaModul(true) reports exactly this message. Init()
    // runs only on that success.
    ASSERT_EQ(sap->SetOpcUaModul(true), "Sap OpcUaServer opprettet");
    sap->Init();
  }
  void TearDown() override {
    // Each test's scenario is dropped so the next test starts with none. The base_ check is needed
    // because SapDir() dereferences base_, which is null when the suite was skipped.
    if (base_ != nullptr) fs::remove(SapDir() + "/scenario.json");
    SapTest::TearDown();
  }

  static void OpcUaSetting(const std::string& key, const std::string& value) {
    // Because this is a void helper, a failed ASSERT_TRUE ends only the helper and not the calling
    // test.
    ASSERT_TRUE(SetProfileStINI(OpcUaIniFile(), "OpcUa", key, value));
  }
  static void Scenario(const std::string& json) { TempRoot::WriteFile(SapDir() + "/scenario.json", json); }
  static V Journal() {
    V lines;
    // A journal that does not exist yet makes the stream fail, so getline never succeeds and an
    // empty vector comes back.
    std::ifstream in(SapDir() + "/journal.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The journaled writes below one operation, the sub-prefix cut off.
  static V FieldWrites(const std::string& op) {
    V out;
    for (const std::string& l : Journal()) {
      // rfind(x, 0) == 0 is a starts-with test. For op "RequestOrderOperation", the line
      // "RequestOrderOperation.i_System=PRD" is kept as "i_System=PRD".
      if (l.rfind(op + ".", 0) == 0) out.push_back(l.substr(op.size() + 1));
    }
    return out;
  }
  static V Names(const V& writes) {
    V out;
    // The name is the text before the first '='. A write with no '=' gives npos, so the whole
    // string is kept.
    for (const std::string& w : writes) out.push_back(w.substr(0, w.find('=')));
    return out;
  }
  // "ReservedBy" as another client sees it.
  std::string ReservedBy() {
    // A second TOpcUaDataModul is opened with IngenReservasjon for machine 42, so it reads the
    // node through its own session instead of the module under test.
    TOpcUaDataModul other;
    std::string error;
    // A failed Init returns the error in angle brackets. A comparison against "" then fails and
    // shows the reason.
    if (!other.Init(nullptr, 42, "Sap", "", "", IngenReservasjon, error)) return "<" + error + ">";
    const std::string value = other.LesString("ReservedBy");
    other.Avslutt();
    return value;
  }
  void ClearReservedBy() {
    TOpcUaDataModul other;
    std::string error;
    ASSERT_TRUE(other.Init(nullptr, 42, "Sap", "", "", IngenReservasjon, error)) << error;
    // Blanking ReservedBy from a second client removes the foreign claim, so later tests on the
    // shared peer can claim again.
    other.SkrivString("ReservedBy", "");
    other.Avslutt();
  }

  // The folder the relay reads its scenario from and journals to.
  static std::string SapDir() { return base_->path() + "/sap"; }

  // These statics are shared by every test in the suite. They are set in SetUpTestSuite and freed
  // in TearDownTestSuite.
  static TempRoot* base_;
  static OpcUaPeer* peer_;
  // Each test copies peer_ into this member in SetUp.
  OpcUaPeer* peer = nullptr;
  std::unique_ptr<TSAPDataModulOpcUa> sap;
  // msg and type are the out-parameters each module call fills.
  std::string msg;
  std::string type;
};
TempRoot* RelayPeerTest::base_ = nullptr;
OpcUaPeer* RelayPeerTest::peer_ = nullptr;

TEST_F(RelayPeerTest, OrderOperationWithThreeFilesOfEverySize) {
  // Three sizes are tested: empty, 786,433 bytes and 2,000,000 bytes. The two non-empty payloads
  // are written to disk so the scenario can point the relay at them by path.
  const std::string big = RandomBytes(2'000'000, 3);
  const std::string middle = RandomBytes(786'433, 4);
  TempRoot::WriteFile(root.path() + "/big.bin", big);
  TempRoot::WriteFile(root.path() + "/middle.bin", middle);
  // The scenario gives the operation's outputs and three files. empty.bin is inline text, and the
  // other two are read from this test's root.
  Scenario(R"({"operations": {"RequestOrderOperation": {"outputs": {
      "o_WorkCenterID": "WC10", "o_documentpart": "D1", "o_DocumentPart": "F1",
      "o_AttachmentName": "empty.bin", "o_AttachmentName2": "middle.bin", "o_AttachmentName3": "big.bin",
      "o_OrderOpnQty": "4", "o_OpnDuration": "1.5", "o_ResponseType": "W", "o_ResponseMessage": "Advarsel"}}},
    "files": {"empty.bin": {"text": ""}, "middle.bin": {"path": ")" +
           root.path() + R"(/middle.bin"}, "big.bin": {"path": ")" + root.path() + R"(/big.bin"}}})");
  FilRetur rec;
  sap->RequestDocument(true, false, "", "", "42", "7", "", "CNC", "DNC", "0", "10", "0020", "4711", "", "",
                       "", "passord", rec, msg, type);
  EXPECT_EQ(type, "W") << msg;
  EXPECT_EQ(msg, "Advarsel");
  EXPECT_EQ(rec.workcenterid, "WC10");
  EXPECT_EQ(rec.doc1_documentpart, "D1");
  EXPECT_EQ(rec.Filer[0].DocPart, "F1");
  EXPECT_EQ(rec.Antall, 4);
  // o_OpnDuration "1.5" arrives divided by 24, so 1.5 / 24 = 0.0625.
  EXPECT_DOUBLE_EQ(rec.Maskineringstid, 1.5 / 24);
  EXPECT_EQ(rec.Filer[0].FilInnhold, "");
  EXPECT_TRUE(rec.Filer[1].FilInnhold == middle) << rec.Filer[1].FilInnhold.size();
  EXPECT_TRUE(rec.Filer[2].FilInnhold == big) << rec.Filer[2].FilInnhold.size();
  // Expected field writes include: WorkCenter "wc1" goes out as "WC1", password "passord" is cut
  // to "passor", WsdlKatalog "SERVICE-PRD" gives i_System "PRD", and i_DocumentPart is "*".
  EXPECT_EQ(
      FieldWrites("RequestOrderOperation"),
      (V{"i_System=PRD", "i_ConfirmationID=0", "i_SequenceNo=10", "i_OrderNo=4711", "i_OpNo=0020",
         "i_WorkCenterID=WC1", "i_Machine=42", "i_FikstureNo=7", "i_DocumentPart=*", "i_DocumentType=PRD",
         "i_Extension=DNC", "i_DLPW=passor", "i_MessageLanguage=", "i_OperationMode=PROD-ORDER"}));
  // The frame around it: claim, contact, request, three downloads, release.
  V frame;
  // Bare "Request=" lines are skipped, so only named requests are collected, in journal order.
  for (const std::string& l : Journal()) {
    if (l.rfind("Request=", 0) == 0 && l != "Request=") frame.push_back(l);
  }
  EXPECT_EQ(frame, (V{"Request=Kontakt", "Request=RequestOrderOperation", "Request=HentFil;empty.bin",
                      "Request=HentFil;middle.bin", "Request=HentFil;big.bin"}));
  // The last journaled write clears ReservedBy, so the release comes after the downloads.
  EXPECT_EQ(Journal().back(), "ReservedBy=");
  // The release is also checked as a second client sees it.
  EXPECT_EQ(ReservedBy(), "");
}

TEST_F(RelayPeerTest, RegistrationUploadsFilesOfEverySize) {
  Scenario(R"({"operations": {"RegisterMasterDocument": {"outputs": {
      "o_ResponseType": "S", "o_ResponseMessage": "Registrert"}}}})");
  const std::string big = RandomBytes(2'000'000, 5);
  const std::string middle = RandomBytes(786'433, 6);
  // The first registration sends empty.mpf with empty content, plus big.bin as its second file.
  sap->RegisterDocument("", "", "", "CNC", "MPF", "beskr", "MAT", "4711", "0020", "P1", "S1", "B1",
                        "empty.mpf", "", "big.bin", big, msg, type);
  EXPECT_EQ(type, "S") << msg;
  EXPECT_EQ(msg, "Registrert");
  // The second registration gives no file name, so the peer receives it as NoName1.xml, built from
  // the "XML" argument.
  sap->RegisterDocument("", "", "", "", "XML", "", "", "", "", "", "", "", "", middle, "", "", msg, type);
  EXPECT_EQ(type, "S") << msg;
  EXPECT_EQ(TempRoot::ReadFile(SapDir() + "/received/empty.mpf"), "");
  EXPECT_TRUE(TempRoot::ReadFile(SapDir() + "/received/big.bin") == big);
  EXPECT_TRUE(TempRoot::ReadFile(SapDir() + "/received/NoName1.xml") == middle);
  const V writes = FieldWrites("RegisterMasterDocument");
  // Each registration journals 28 field writes, so two registrations give 56. The second one's
  // fields start at index 28.
  ASSERT_EQ(writes.size(), 56u);
  EXPECT_EQ(V(writes.begin(), writes.begin() + 10),
            (V{"i_System=PRD", "i_SourceSystem=MCS", "i_Material=MAT", "i_WorkCenterID=WC1", "i_Machine=42",
               "i_OrderNo=4711", "i_OpNo=0020", "i_ProgramID=P1", "i_SerialNo=S1", "i_BatchNo=B1"}));
  EXPECT_EQ(writes[21], "i_AttachmentName=empty.mpf");
  EXPECT_EQ(writes[24], "i_AttachmentName4Read=big.bin");
  // Index 28 + 21 = 49 is the i_AttachmentName of the second registration.
  EXPECT_EQ(writes[28 + 21], "i_AttachmentName=NoName1.xml");
  EXPECT_EQ(ReservedBy(), "");
}

TEST_F(RelayPeerTest, MasterDocumentOrderListAndConfirmation) {
  Scenario(R"({"operations": {
    "RequestMasterDocument": {"outputs": {"o_Machine": "M9", "o_AttachmentName": "d.pdf", "o_ResponseType": "S",
                                           "o_ResponseMessage": "ok"}},
    "RequestOrder": {"outputs": {"o_SequenceNos": "0;1", "o_WorkcenterIDs": "W1;W2", "o_ResponseType": "S"}},
    "ConfirmOperation": {"outputs": {"o_ResponseType": "S", "o_ResponseMessage": "Bekreftet"}}},
    "files": {"d.pdf": {"base64": "JVBERg=="}}})");
  FilRetur rec;
  sap->RequestDocument(false, false, "", "", "", "", "", "", "PDF", "", "", "", "", "100", "01", "", "", rec,
                       msg, type);
  EXPECT_EQ(type, "S") << msg;
  EXPECT_EQ(rec.Machine, "M9");
  EXPECT_EQ(rec.Filer[0].FilInnhold, "%PDF");
  // Only the names are compared, in order, because most inputs here are empty.
  EXPECT_EQ(Names(FieldWrites("RequestMasterDocument")),
            (V{"i_System", "i_DocumentNumber", "i_DocumentType", "i_DocumentPart", "i_DocumentVersion",
               "i_DocumentStatus", "i_ObjectID", "i_WorkCenterID", "i_Machine", "i_Extension", "i_DLPW",
               "i_MessageLanguage"}));

  std::string seq, ops, wcs, confs, stats, descs, desc2s, caps, fix;
  // RequestOrder passes the semicolon-joined lists from the answer through unchanged.
  sap->RequestOrder("c1", "o1", seq, ops, wcs, confs, stats, descs, desc2s, caps, fix, msg, type);
  EXPECT_EQ(seq, "0;1");
  EXPECT_EQ(wcs, "W1;W2");
  EXPECT_EQ(type, "S");

  // Wall-clock time anchors the timestamp check. The steady clock measures the call for the
  // printout.
  const auto before = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  sap->SetOperationStatus(false, true, "", "", "4711", "20", 10.5, "", msg, type);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(type, "S") << msg;
  EXPECT_EQ(msg, "Bekreftet");
  const V writes = FieldWrites("ConfirmOperation");
  ASSERT_EQ(writes.size(), 25u);
  EXPECT_EQ(Names(writes)[7], "i_CurrentDateTime");
  EXPECT_EQ(writes[4], "i_OpNo=0020");
  // The date-time arrives as UTC, within seconds of now.
  const std::string iso = writes[7].substr(writes[7].find('=') + 1);
  std::tm tm{};
  // get_time parses the stamp with no zone, and timegm reads it as UTC. A stamp in local time
  // would be off by the zone offset and miss the 5-second bound.
  std::istringstream(iso) >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  const auto sent = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_LT(std::chrono::abs(sent - before), std::chrono::seconds(5)) << iso;
  EXPECT_EQ(ReservedBy(), "");
  // Prints the time only for information; nothing asserts on it.
  std::cout << "one relay operation (ConfirmOperation) took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(RelayPeerTest, AForeignClaimIsRefusedWithoutContact) {
  // The scenario's claim fault makes the interface appear already reserved by "AnnenKlient".
  Scenario(R"({"faults": {"claim": "AnnenKlient"}})");
  FilRetur rec;
  sap->RequestDocument(false, false, "", "", "42", "", "", "", "DNC", "1", "", "", "", "", "", "", "", rec,
                       msg, type);
  EXPECT_EQ(msg, "Sap-OpcUa-interfacet er reservert av andre");
  EXPECT_EQ(type, "E");
  // The refusal must come before any contact, so no "Request=Kontakt" may appear in the journal.
  for (const std::string& l : Journal()) EXPECT_NE(l, "Request=Kontakt");
  // The foreign claim is still in place, and its value begins with "AnnenKlient;".
  EXPECT_EQ(ReservedBy().rfind("AnnenKlient;", 0), 0u);
  // The fault scenario is removed here and the foreign claim is cleared, so the next test on the
  // shared peer can claim the interface.
  fs::remove(SapDir() + "/scenario.json");
  ClearReservedBy();
}

TEST_F(RelayPeerTest, SignedAndEncryptedSessionWorksToo) {
  // Security "1" is set before the call, so this session is signed and encrypted.
  OpcUaSetting("Security", "1");
  ASSERT_TRUE(ForceDirectories(HostPath(std::string(kOpcUaPkiRoot) + "\\certs")));
  // The peer's server certificate is copied into the certs folder under kOpcUaPkiRoot before the
  // module connects.
  fs::copy_file(peer->ServerCertificatePath(), HostPath(std::string(kOpcUaPkiRoot) + "\\certs\\peer.der"));
  Scenario(R"({"operations": {"ConfirmOperation": {"outputs": {"o_ResponseType": "S"}}}})");
  // With security on, a single ConfirmOperation must still succeed and release the claim.
  sap->SetOperationStatus(true, false, "", "", "1", "1", 0, "", msg, type);
  EXPECT_EQ(type, "S") << msg;
  EXPECT_EQ(ReservedBy(), "");
}

}  // namespace
}  // namespace verkbro::test
