// The generic machine module end to end: the real "Verkbro /name M0001" (Europe/Oslo) against
// node-opcua (the machine's variables, tests/peers/opcua-server.js) and SAP. The machine is played by
// tests/peers/machine-client.js, one run per request: it writes the inputs and the command, waits
// for the service's answer and prints the "o_" variables. SAP is the SOAP peer; the cases that
// depend on how SAP is reached run once more against the relay service of the OPC UA peer.
//
// One service per SAP link serves every test of the binary; it starts at the first test that needs
// it and stops at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <pugixml.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "opcua/UaClientSession.h"
#include "opcua/UaValues.h"
#include "platform/base64.h"
#include "tests/control/remote_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/peer_session.h"
#include "tests/support/random_bytes.h"
#include "tests/support/remote_service.h"
#include "tests/support/sap_soap_peer.h"
#include "tests/support/temp_root.h"
#include "tests/support/time_zone.h"

namespace verkbro::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Fields = std::map<std::string, std::string>;

// How the service reaches SAP: kSoap talks to the SOAP peer directly, kRelay goes through the
// relay service started with the OPC UA peer, which works from a directory.
enum class SapLink { kSoap, kRelay };

// The suffix of the parameterized test names and the prefix of the rig's failure messages.
std::string LinkName(SapLink link) {
  return link == SapLink::kSoap ? "Soap" : "Relay";
}

// {"k":"v",...} of the fields.
std::string JsonObject(const Fields& fields) {
  std::string out = "{";
  // `out` starts as "{", so a size above 1 means a member is already written and a comma goes
  // first. The members come in the map's key order.
  for (const auto& [k, v] : fields) out += (out.size() > 1 ? "," : "") + JsonString(k) + ":" + JsonString(v);
  return out + "}";
}

// The string members of one flat JSON object ("" values for members that are no string); nullopt
// when the text is no such object.
std::optional<Fields> ParseFlatJson(const std::string& text) {
  Fields out;
  std::size_t i = 0;
  // Skips JSON whitespace. The cast to unsigned char keeps isspace defined for bytes above 127.
  const auto space = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  // Reads a quoted string at `i` into `s` and leaves `i` just past the closing quote. It returns
  // false when there is no opening quote or when the text ends first.
  const auto string = [&](std::string& s) -> bool {
    if (i >= text.size() || text[i] != '"') return false;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] != '\\') {
        s += text[i];
        continue;
      }
      if (++i >= text.size()) return false;
      const char e = text[i];
      if (e == 'u') {
        // The four hex digits lie at i+1 to i+4, and at least the closing quote has to follow
        // them.
        if (i + 4 >= text.size()) return false;
        const unsigned code = std::stoul(text.substr(i + 1, 4), nullptr, 16);
        // `i` is left on the last hex digit, and the loop's ++i steps past it.
        i += 4;
        if (code < 0x80) {
          s += static_cast<char>(code);
        } else if (code < 0x800) {
          s += static_cast<char>(0xC0 | (code >> 6));
          s += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          s += static_cast<char>(0xE0 | (code >> 12));
          s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          s += static_cast<char>(0x80 | (code & 0x3F));
        }
      } else {
        // The named escapes become their control characters. Any other escaped character, such as
        // '"', '\\' or '/', stands for itself.
        s += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
      }
    }
    if (i >= text.size()) return false;
    ++i;
    return true;
  };
  space();
  // Only an object is accepted. Text before the '{' other than whitespace gives nullopt, and "{}"
  // gives an empty map.
  if (i >= text.size() || text[i++] != '{') return std::nullopt;
  space();
  if (i < text.size() && text[i] == '}') return out;
  for (;;) {
    std::string key, value;
    space();
    if (!string(key)) return std::nullopt;
    space();
    if (i >= text.size() || text[i++] != ':') return std::nullopt;
    space();
    // A value that is no string is skipped up to the next ',' or '}' and stored as "".
    if (i < text.size() && text[i] == '"') {
      if (!string(value)) return std::nullopt;
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '}') ++i;
    }
    // When a key repeats, the later value wins.
    out[key] = value;
    space();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    // Anything after a member other than ',' or '}' makes the text invalid.
    if (i < text.size() && text[i] == '}') return out;
    return std::nullopt;
  }
}

// The local name of an element ("ns:i_OrderNo" -> "i_OrderNo").
std::string LocalName(const pugi::xml_node& n) {
  const std::string full = n.name();
  const auto colon = full.find(':');
  // With no colon the whole name is returned.
  return colon == std::string::npos ? full : full.substr(colon + 1);
}

// The "i_" inputs of one SOAP request body.
Fields SoapInputs(const std::string& body) {
  Fields inputs;
  pugi::xml_document doc;
  // Anything before the XML declaration, such as HTTP headers, is skipped. A body that does not
  // parse gives no inputs.
  const auto start = body.find("<?xml");
  if (!doc.load_string(body.c_str() + (start == std::string::npos ? 0 : start))) return inputs;
  // Every element at any depth whose local name starts with "i_" counts. child_value takes its
  // first text child, so an element with no text gives "". A repeated name keeps the last value.
  for (const pugi::xpath_node& found : doc.select_nodes("//*")) {
    const std::string name = LocalName(found.node());
    if (name.rfind("i_", 0) == 0) inputs[name] = found.node().child_value();
  }
  return inputs;
}

// What the machine reads after one request.
struct MachineReply {
  // -1 until the machine client's exit code is set.
  int exit = -1;
  Fields o;  // the "o_" variables
  std::string err;
};

// One service with its peers: a temp root, the OPC UA peer (with the relay service for SapLink::kRelay),
// the SOAP peer for SapLink::kSoap, and "Verkbro /name M0001" with its CNC folder C:\Vude\CNC.
class Rig {
 public:
  // The relay directory is created first because the OPC UA peer is started with it as
  // "--sap-dir". For the SOAP link, the peer's WSDL is written into the program folder.
  explicit Rig(SapLink link) : link_(link) {
    OpcUaPeerOptions options;
    options.machines = {1};
    if (link_ == SapLink::kRelay) {
      relayDir_ = root_.path() + "/relay";
      fs::create_directories(relayDir_);
      options.extraArgs = {"--sap-dir", relayDir_};
    }
    opcua_ = std::make_unique<OpcUaPeer>(options);
    if (link_ == SapLink::kSoap) {
      soap_ = std::make_unique<SapSoapPeer>();
      TempRoot::WriteFile(root_.program_folder() + "ISapInterface.wsdl", soap_->Wsdl());
    }
    fs::create_directories(CncFolder());
    fs::create_directories(OutFolder());
    // Vude.ini has to exist before the service starts. Start counts only once the service logs its
    // connection within 60 s.
    Settings("");
    service_ = std::make_unique<RemoteService>(root_, *opcua_, "0", "M0001");
    started_ = service_->Start() && service_->WaitForLog("Machine OpcUaServer connected: ", seconds(60));
  }
  ~Rig() {
    // A clean exit also means no sanitizer report and no crash while stopping.
    if (started_ && !service_->Stop())
      ADD_FAILURE() << LinkName(link_) << ": the service did not exit with 0";
  }

  bool Started() const { return started_; }
  SapLink Link() const { return link_; }
  TempRoot& Root() { return root_; }
  RemoteService& Service() { return *service_; }
  const OpcUaPeer& OpcUa() const { return *opcua_; }
  std::string Log() const { return service_->Log(); }

  // The CNC folder as the host sees it, and the folder the tests' machine files lie in
  // (C:\Vude\Ut).
  std::string CncFolder() const { return root_.verkbro_root() + "/c/Vude/CNC/"; }
  std::string OutFolder() const { return root_.verkbro_root() + "/c/Vude/Ut/"; }

  // Rewrites C:\Vude\Vude.ini with the rig's own settings plus `maskin1` lines of [Maskin1]. The
  // service reads the file at each request.
  void Settings(const std::string& maskin1) {
    std::string ini = "[Maskin1]\r\nCNCKatalog=C:\\Vude\\CNC\r\n" + maskin1;
    if (link_ == SapLink::kRelay) ini += "[Program]\r\nWsdlKatalog=SERVICE-PRD\r\n";
    const std::string file = root_.verkbro_root() + "/c/Vude/Vude.ini";
    TempRoot::WriteFile(file + ".tmp", ini);
    fs::rename(file + ".tmp", file);
  }

  // Replaces the SAP scenario (tests/peers/sap-scenario.md) and forgets earlier calls and uploads.
  void Scenario(const std::string& json) {
    // The SOAP peer clears its own calls and uploads. For the relay, the journal and the received
    // files are deleted before the new scenario is renamed into place.
    if (soap_) {
      soap_->Clear();
      soap_->SetScenario(json);
      return;
    }
    std::error_code ec;
    fs::remove(relayDir_ + "/journal.txt", ec);
    fs::remove_all(relayDir_ + "/received", ec);
    TempRoot::WriteFile(relayDir_ + "/scenario.json.tmp", json);
    fs::rename(relayDir_ + "/scenario.json.tmp", relayDir_ + "/scenario.json");
  }

  // The inputs of each call of SAP operation `op` since the last Scenario, oldest first.
  std::vector<Fields> Calls(const std::string& op) const {
    std::vector<Fields> calls;
    if (soap_) {
      for (const std::string& body : soap_->Requests(op)) calls.push_back(SoapInputs(body));
      return calls;
    }
    // The relay journals each input below "<op>." and then the request word.
    Fields pending;
    std::ifstream in(relayDir_ + "/journal.txt");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(op + ".", 0) == 0) {
        const auto eq = line.find('=');
        pending[line.substr(op.size() + 1, eq - op.size() - 1)] = line.substr(eq + 1);
      } else if (line == "Request=" + op) {
        calls.push_back(pending);
        pending.clear();
      }
    }
    return calls;
  }

  // The bytes SAP received under a name ("" when none).
  std::string Received(const std::string& name) const {
    if (soap_) return soap_->Received(name);
    return TempRoot::ReadFile(relayDir_ + "/received/" + name).value_or("");
  }

  // Runs the machine: the inputs written in order, then the trigger ("--command-int", "1" or
  // "--command", text); the "o_" variables once the service has answered.
  MachineReply Machine(const std::vector<std::pair<std::string, std::string>>& inputs,
                       const std::pair<std::string, std::string>& trigger) const {
    // The client uses machine 1 of the OPC UA peer and its own PKI folder in the temp root.
    std::vector<std::string> args = MachineClientArgs(*opcua_, 1, root_.path() + "/machine-pki");
    for (const auto& [name, value] : inputs) {
      args.push_back("--set");
      args.push_back(name + "=" + value);
    }
    args.push_back(trigger.first);
    args.push_back(trigger.second);
    const ClientResult r = RunNode(args, seconds(90));
    MachineReply reply;
    reply.exit = r.exit;
    reply.err = r.err;
    // Output that is no flat JSON object is appended to `err`, so a failed exit assertion shows
    // it.
    if (const auto o = ParseFlatJson(r.reply)) {
      reply.o = *o;
    } else {
      reply.err += "\nstdout: " + r.reply;
    }
    return reply;
  }

  bool WaitForLogAfter(std::size_t from, const std::vector<std::string>& lines) const {
    return service_->WaitForLogAfter(from, lines);
  }

 private:
  SapLink link_;
  ScopedTimeZone tz_{"Europe/Oslo"};
  TempRoot root_;
  std::string relayDir_;
  std::unique_ptr<OpcUaPeer> opcua_;
  std::unique_ptr<SapSoapPeer> soap_;
  std::unique_ptr<RemoteService> service_;
  bool started_ = false;
};

// The rigs, started on first use and stopped after the last test, the later one first (each
// restores the environment the earlier one set).
class Rigs : public ::testing::Environment {
 public:
  static Rig& For(SapLink link) {
    // Each link gets one rig, created at first use and shared by every later test. The vector
    // holds unique_ptrs, so references stay valid when it grows.
    for (const auto& rig : rigs_) {
      if (rig->Link() == link) return *rig;
    }
    rigs_.push_back(std::make_unique<Rig>(link));
    return *rigs_.back();
  }
  // Pops from the back, so the rig created last is destroyed first, as each restores the
  // environment the earlier one set.
  void TearDown() override {
    while (!rigs_.empty()) rigs_.pop_back();
  }

 private:
  static std::vector<std::unique_ptr<Rig>> rigs_;
};
std::vector<std::unique_ptr<Rig>> Rigs::rigs_;
// The Rigs environment is registered at static initialization, and gtest takes ownership of it.
[[maybe_unused]] ::testing::Environment* const kRigs = ::testing::AddGlobalTestEnvironment(new Rigs);

// One member ("<missing>" when absent).
std::string At(const Fields& all, const std::string& key) {
  // "<missing>" keeps an absent member apart from an empty one in comparisons.
  const auto it = all.find(key);
  return it == all.end() ? "<missing>" : it->second;
}

// The members of `all` named in `expected`, for one comparison with it.
Fields Pick(const Fields& all, const Fields& expected) {
  // Only the keys of `expected` are used, so one EXPECT_EQ compares just those members and prints
  // both maps when they differ.
  Fields out;
  for (const auto& [k, v] : expected) out[k] = At(all, k);
  return out;
}

class MachineEndToEndBase {
 protected:
  // When the rig of this link failed to start, every test using it fails here.
  void Use(SapLink link) {
    rig_ = &Rigs::For(link);
    ASSERT_TRUE(rig_->Started()) << "the service did not start (see the first failure)";
  }
  Rig& rig() { return *rig_; }
  // The inputs of the registration: every file and companion input, "" unless given.
  static std::vector<std::pair<std::string, std::string>> FileInputs(const Fields& given) {
    std::vector<std::pair<std::string, std::string>> inputs;
    // All 20 file inputs (i_FileName1..10 and i_FileName4Read1..10) are written, so a value left
    // on the machine by an earlier test is overwritten with "".
    for (int n = 1; n <= 10; ++n) {
      for (const std::string stem : {"i_FileName", "i_FileName4Read"}) {
        const std::string name = stem + std::to_string(n);
        inputs.emplace_back(name, given.count(name) ? given.at(name) : "");
      }
    }
    return inputs;
  }

  Rig* rig_ = nullptr;
};

#define VERKBRO_REQUIRE_MACHINE_PEERS() \
  VERKBRO_REQUIRE_PROGRAM();            \
  VERKBRO_REQUIRE_SAP_SOAP_PEER()

// Cases run once per SAP link.
class MachineEveryLink : public MachineEndToEndBase, public ::testing::TestWithParam<SapLink> {
 protected:
  void SetUp() override {
    VERKBRO_REQUIRE_MACHINE_PEERS();
    Use(GetParam());
  }
};

// Cases on the SOAP link only.
class MachineEndToEnd : public MachineEndToEndBase, public ::testing::Test {
 protected:
  void SetUp() override {
    VERKBRO_REQUIRE_MACHINE_PEERS();
    Use(SapLink::kSoap);
  }
};

TEST_P(MachineEveryLink, BarcodeRequestPlacesNcFilesAndPdfs) {
  // Random contents with distinct seeds, so each file's bytes can be told apart.
  const std::string nc1 = RandomBytes(40'000, 1), nc2 = RandomBytes(3'000, 2), pdf = RandomBytes(25'000, 3);
  // Three document entries: one fetched, one whose extension is not exactly "PDF", one SAP refuses.
  const std::string documents =
      "D1;DRW;000;01;Tegning: A;OBJ1;PDF;t.pdf+D2;DRW;000;01;Spec;OBJ2;pdf;s.pdf+"
      "D3;DRW;000;02;Mangler;OBJ3;PDF;m.pdf";
  rig().Scenario(
      R"({"operations":{"RequestOrderOperation":{"outputs":)" +
      JsonObject({{"o_ResponseType", "S"},
                  {"o_ResponseMessage", "Ordre funnet"},
                  {"o_ConfirmationID", "12345"},
                  {"o_OrderNo", "4000123"},
                  {"o_OpNo", "0020"},
                  {"o_MaterialID", "4711"},
                  {"o_ProgramID", "PRG9"},
                  {"o_SerialNo", "SN1"},
                  {"o_BatchNo", "B7"},
                  {"o_AttachmentName", "O1000.MPF"},
                  {"o_AttachmentName2", "O1001.SPF"},
                  {"o_DocumentList", documents}}) +
      R"(},"RequestMasterDocument":{"cases":[)"
      R"({"when":{"i_DocumentNumber":"D1"},"outputs":{"o_ResponseType":"S","o_AttachmentName":"T.PDF"}},)"
      R"({"when":{"i_DocumentNumber":"D3"},"outputs":{"o_ResponseType":"E","o_ResponseMessage":"Dokument sperret"}}]}},)"
      R"("files":{"O1000.MPF":{"base64":")" +
      Base64Encode(nc1) + R"("},"O1001.SPF":{"base64":")" + Base64Encode(nc2) + R"("},"T.PDF":{"base64":")" +
      Base64Encode(pdf) + R"("}}})");
  // Log size before the request; WaitForLogAfter searches only the log written after it.
  const std::size_t before = rig().Log().size();
  const MachineReply reply = rig().Machine(
      {{"i_ConfirmationID", "12345"}, {"i_OrderNo", "999"}, {"i_OpNo", "0010"}, {"i_DLPW", "hemmelig"}},
      {"--command-int", "1"});
  ASSERT_EQ(reply.exit, 0) << reply.err;

  // The messages show the CNC folder in this uppercase form, not the "C:\Vude\CNC" spelling of the
  // ini.
  const std::string cnc = "C:\\VUDE\\CNC\\";
  const Fields expected = {
      {"o_ResponseType", "W"},
      {"o_ResponseMessage", "Could not download " + cnc + "__Mangler.pdf (E: Dokument sperret)"},
      {"o_ConfirmationID", "12345"},
      {"o_OrderNo", "4000123"},
      {"o_OpNo", "0020"},
      {"o_Material", "4711"},
      {"o_ProgramID", "PRG9"},
      {"o_SerialNo", "SN1"},
      {"o_BatchNo", "B7"},
      {"o_FileName1", "O1000.MPF"},
      {"o_FileName2", "O1001.SPF"},
      {"o_FileName3", ""},
      {"o_PdfFile1", "__Tegning  A.pdf"},
      {"o_PdfDesc1", "Tegning: A"},
      {"o_PdfFile2", ""},
      {"o_PdfDesc2", ""},
  };
  EXPECT_EQ(Pick(reply.o, expected), expected);
  EXPECT_EQ(TempRoot::ReadFile(rig().CncFolder() + "O1000.MPF"), nc1);
  EXPECT_EQ(TempRoot::ReadFile(rig().CncFolder() + "O1001.SPF"), nc2);
  EXPECT_EQ(TempRoot::ReadFile(rig().CncFolder() + "__Tegning  A.pdf"), pdf);
  EXPECT_FALSE(fs::exists(rig().CncFolder() + "__Spec.pdf"));
  EXPECT_FALSE(fs::exists(rig().CncFolder() + "__Mangler.pdf"));

  // Barcode mode asks by the confirmation alone, with the first six characters of the password.
  const auto requests = rig().Calls("RequestOrderOperation");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Pick(requests[0], {{"i_ConfirmationID", ""}, {"i_OrderNo", ""}, {"i_OpNo", ""}, {"i_DLPW", ""}}),
            (Fields{{"i_ConfirmationID", "12345"}, {"i_OrderNo", ""}, {"i_OpNo", ""}, {"i_DLPW", "hemmel"}}));
  std::vector<std::string> documentsAsked;
  for (const Fields& call : rig().Calls("RequestMasterDocument"))
    documentsAsked.push_back(At(call, "i_DocumentNumber"));
  EXPECT_EQ(documentsAsked, (std::vector<std::string>{"D1", "D3"}));

  EXPECT_TRUE(rig().WaitForLogAfter(
      before,
      {"Machine Subscription, CommandInt:=RequestOrderOperation;1\r\n",
       "Maskin kommando: RequestOrderOperation;1\r\n", "RequestOrderOperation - 12345\r\n",
       "RequestOrderOperation - Lastet ned fil: " + cnc + "O1000.MPF\r\n",
       "RequestOrderOperation - Lastet ned fil: " + cnc + "O1001.SPF\r\n",
       "RequestOrderOperation - Lastet ned pdf-fil 1: " + cnc + "__Tegning  A.pdf\r\n",
       "RequestOrderOperation - W: Could not download " + cnc + "__Mangler.pdf (E: Dokument sperret)\r\n",
       "Fjernstyring resultat: OK\r\n"}))
      << rig().Log().substr(before);
}

TEST_P(MachineEveryLink, RegistrationSendsFilesOneAndThree) {
  // Only files 1 and 3 are given; 3 also has a companion file (i_FileName4Read3).
  const std::string first = RandomBytes(30'000, 4), third = RandomBytes(5'000, 5);
  TempRoot::WriteFile(rig().OutFolder() + "del1.nc", first);
  TempRoot::WriteFile(rig().OutFolder() + "del3.nc", third);
  TempRoot::WriteFile(rig().OutFolder() + "del3.txt", "Målt: 12,5\r\n");
  rig().Scenario(
      R"({"operations":{"RegisterMasterDocument":{"outputs":{"o_ResponseType":"S","o_ResponseMessage":"Lagret"}}}})");
  auto inputs = FileInputs({{"i_FileName1", "C:\\Vude\\Ut\\del1.nc"},
                            {"i_FileName3", "C:\\Vude\\Ut\\del3.nc"},
                            {"i_FileName4Read3", "C:\\Vude\\Ut\\del3.txt"}});
  for (const auto& input : std::vector<std::pair<std::string, std::string>>{{"i_Material", "M-1"},
                                                                            {"i_OrderNo", "4000123"},
                                                                            {"i_OpNo", "0020"},
                                                                            {"i_ProgramID", "P9"},
                                                                            {"i_SerialNo", "S1"},
                                                                            {"i_BatchNo", "B1"}})
    inputs.push_back(input);
  const std::size_t before = rig().Log().size();
  const MachineReply reply = rig().Machine(inputs, {"--command-int", "4"});
  ASSERT_EQ(reply.exit, 0) << reply.err;
  EXPECT_EQ(Pick(reply.o, {{"o_ResponseType", ""}, {"o_ResponseMessage", ""}}),
            (Fields{{"o_ResponseType", "S"}, {"o_ResponseMessage", "Lagret"}}));

  const auto calls = rig().Calls("RegisterMasterDocument");
  // One call per given file, in input order. Empty file inputs are skipped.
  ASSERT_EQ(calls.size(), 2u);
  const Fields shared = {{"i_Material", "M-1"},
                         {"i_OrderNo", "4000123"},
                         {"i_OpNo", "0020"},
                         {"i_ProgramID", "P9"},
                         {"i_SerialNo", "S1"},
                         {"i_BatchNo", "B1"},
                         {"i_DocumentDescription", "As built dokumentasjon"}};
  // Every call carries the shared fields and its own file. File 1 has no companion, so its
  // AttachmentName4Read is "".
  for (const auto& [call, name, companion] :
       {std::tuple{calls[0], "del1.nc", ""}, std::tuple{calls[1], "del3.nc", "del3.txt"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Pick(call, shared), shared);
    EXPECT_EQ(Pick(call, {{"i_AttachmentName", ""}, {"i_AttachmentName4Read", ""}}),
              (Fields{{"i_AttachmentName", name}, {"i_AttachmentName4Read", companion}}));
  }
  EXPECT_EQ(rig().Received("del1.nc"), first);
  EXPECT_EQ(rig().Received("del3.nc"), third);
  EXPECT_EQ(rig().Received("del3.txt"), "Målt: 12,5\r\n");
  EXPECT_TRUE(
      rig().WaitForLogAfter(before, {"RegisterMasterDocument, As built dokumentasjon - 4000123/0020\r\n",
                                     "RegisterMasterDocument - Lastet opp fil: C:\\Vude\\Ut\\del1.nc\r\n",
                                     "RegisterMasterDocument - Lastet opp fil: C:\\Vude\\Ut\\del3.nc\r\n",
                                     "RegisterMasterDocument - S: Lagret\r\n"}))
      << rig().Log().substr(before);
}

INSTANTIATE_TEST_SUITE_P(Link, MachineEveryLink, ::testing::Values(SapLink::kSoap, SapLink::kRelay),
                         [](const ::testing::TestParamInfo<SapLink>& info) { return LinkName(info.param); });

TEST_F(MachineEndToEnd, OrderAndOperationModeNamesThePdfByOrderAndOperation) {
  const std::string pdf = RandomBytes(2'000, 6);
  // One PDF entry. Because no confirmation is given, command 2 asks by order and operation.
  rig().Scenario(
      R"({"operations":{"RequestOrderOperation":{"outputs":{"o_ResponseType":"S","o_ResponseMessage":"Funnet",)"
      R"("o_DocumentList":"100;DRW;000;00;Ark: 1;OBJ1;PDF;x.pdf"}},)"
      R"("RequestMasterDocument":{"outputs":{"o_ResponseType":"S","o_AttachmentName":"X.PDF"}}},)"
      R"("files":{"X.PDF":{"base64":")" +
      Base64Encode(pdf) + R"("}}})");
  const MachineReply reply =
      rig().Machine({{"i_ConfirmationID", "555"}, {"i_OrderNo", "4711"}, {"i_OpNo", "0010"}, {"i_DLPW", ""}},
                    {"--command-int", "2"});
  ASSERT_EQ(reply.exit, 0) << reply.err;
  const Fields expected = {{"o_ResponseType", "S"},
                           {"o_ResponseMessage", "Funnet"},
                           {"o_PdfFile1", "4711_0010_Ark  1.pdf"},
                           {"o_PdfDesc1", "Ark: 1"},
                           {"o_FileName1", ""}};
  EXPECT_EQ(Pick(reply.o, expected), expected);
  EXPECT_EQ(TempRoot::ReadFile(rig().CncFolder() + "4711_0010_Ark  1.pdf"), pdf);

  const auto requests = rig().Calls("RequestOrderOperation");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Pick(requests[0], {{"i_ConfirmationID", ""}, {"i_OrderNo", ""}, {"i_OpNo", ""}}),
            (Fields{{"i_ConfirmationID", ""}, {"i_OrderNo", "4711"}, {"i_OpNo", "0010"}}));
  const auto documents = rig().Calls("RequestMasterDocument");
  ASSERT_EQ(documents.size(), 1u);
  // The entry "100;DRW;000;00;Ark: 1;OBJ1;PDF;x.pdf" gives the inputs field by field. The fifth
  // field, the description, is not sent.
  const Fields document = {{"i_DocumentNumber", "100"}, {"i_DocumentType", "DRW"}, {"i_DocumentPart", "000"},
                           {"i_DocumentVersion", "00"}, {"i_ObjectID", "OBJ1"},    {"i_Extension", "PDF"}};
  EXPECT_EQ(Pick(documents[0], document), document);
}

TEST_F(MachineEndToEnd, SiemensArchiveIsSplitIntoItsPrograms) {
  // 14 programs. Each starts with a "%_N_<name>_MPF" line and a ";$PATH" line, which are not kept
  // in the saved file.
  std::string archive = "; Arkiv fra SAP\r\n";
  std::vector<std::string> names;
  for (int i = 1; i <= 14; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    archive += "%_N_PROG" + n + "_MPF\r\n;$PATH=/_N_MPF_DIR\r\nN10 G0 X" + n + "\r\nN20 M30\r\n";
    names.push_back("PROG" + n + ".MPF");
  }
  // Enables splitting the archive into programs for this request.
  rig().Settings("Siemens=1\r\n");
  rig().Scenario(
      R"({"operations":{"RequestOrderOperation":{"outputs":{"o_ResponseType":"S","o_ResponseMessage":"Arkiv",)"
      R"("o_AttachmentName":"ARKIV.DNC"}}},"files":{"ARKIV.DNC":{"text":)" +
      JsonString(archive) + "}}}");
  const MachineReply reply = rig().Machine({{"i_ConfirmationID", "777"}}, {"--command-int", "1"});
  // Reset before the assertion, so a failed request does not leave the setting for later tests.
  rig().Settings("");
  ASSERT_EQ(reply.exit, 0) << reply.err;

  Fields expected = {{"o_ResponseType", "S"}, {"o_ResponseMessage", "Arkiv"}};
  // Only the first ten program names fit into the o_FileName outputs, although all 14 files are
  // written (checked below).
  for (int n = 1; n <= 10; ++n) expected["o_FileName" + std::to_string(n)] = names[n - 1];
  EXPECT_EQ(Pick(reply.o, expected), expected);
  for (int i = 1; i <= 14; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    EXPECT_EQ(TempRoot::ReadFile(rig().CncFolder() + names[i - 1]), "N10 G0 X" + n + "\r\nN20 M30\r\n");
  }
  const auto requests = rig().Calls("RequestOrderOperation");
  ASSERT_EQ(requests.size(), 1u);
  // The request asks with the extension "DNC" while the split setting is on.
  EXPECT_EQ(At(requests[0], "i_Extension"), "DNC");
}

// The service killed (SIGKILL) or stopped (SIGTERM) while it splits a large archive over old
// versions of its programs: under every program's name lies the old version or the whole new one,
// never a part; the temp files a killed run leaves are removed when the service starts again.
TEST(MachineSplitStopped, EveryProgramIsOldOrNewAndTempFilesGoAtTheNextStart) {
  VERKBRO_REQUIRE_MACHINE_PEERS();
  // The test has its own rig instead of the shared one because it kills and restarts the service.
  Rig rig(SapLink::kSoap);
  ASSERT_TRUE(rig.Started());
  // 400 programs of at least 40,000 bytes each make an archive of about 16 MB, long enough to
  // signal in the middle of the split.
  constexpr int kPrograms = 400;
  const auto name = [](int i) { return "PROG" + std::to_string(1000 + i) + ".MPF"; };
  std::string archive;
  std::vector<std::string> fresh;
  for (int i = 0; i < kPrograms; ++i) {
    archive += "%_N_PROG" + std::to_string(1000 + i) + "_MPF\r\n;$PATH=/_N_MPF_DIR\r\n";
    std::string body;
    for (int n = 0; body.size() < 40000; ++n)
      body += "N" + std::to_string(n) + " G01 X" + std::to_string(i) + "\r\n";
    archive += body;
    fresh.push_back(body);
  }
  rig.Settings("Siemens=1\r\n");
  rig.Scenario(
      R"({"operations":{"RequestOrderOperation":{"outputs":{"o_ResponseType":"S","o_ResponseMessage":"Arkiv",)"
      R"("o_AttachmentName":"ARKIV.DNC"}}},"files":{"ARKIV.DNC":{"text":)" +
      JsonString(archive) + "}}}");
  // The temp files in the CNC folder, and the programs no longer holding their old bytes.
  const auto temps = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(rig.CncFolder(), ec))
      n += e.path().filename().string().find(".verkbro-") != std::string::npos;
    return n;
  };
  const auto changed = [&] {
    int n = 0;
    for (int i = 0; i < kPrograms; ++i) {
      std::error_code ec;
      // A file_size error returns (uintmax_t)-1, so a missing program also counts as changed.
      n += fs::file_size(rig.CncFolder() + name(i), ec) != ("old " + std::to_string(i)).size();
    }
    return n;
  };
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    // Each run starts with every program holding its short old content, "old <i>".
    for (int i = 0; i < kPrograms; ++i)
      TempRoot::WriteFile(rig.CncFolder() + name(i), "old " + std::to_string(i));
    std::vector<std::string> args = MachineClientArgs(rig.OpcUa(), 1, rig.Root().path() + "/machine-pki");
    // ChildProcess gets the whole command line, so the interpreter name comes first.
    args.insert(args.begin(), "node");
    for (const char* a : {"--set", "i_ConfirmationID=777", "--command-int", "1"}) args.push_back(a);
    ChildProcess machine(args);
    // The signal goes once half the programs are cut, in temp files or in place.
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    // Busy-waits until at least 200 programs are in temp files or changed, or 60 s pass. `seen`
    // keeps the temp count of the last check for the report.
    while (std::chrono::steady_clock::now() < deadline && (seen = temps()) + changed() < kPrograms / 2) {
    }
    rig.Service().Signal(sig);
    const auto t0 = std::chrono::steady_clock::now();
    // Waits up to 30 s for the service to exit after the signal.
    while (rig.Service().Running() && std::chrono::steady_clock::now() - t0 < seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int old = 0, whole = 0, other = 0;
    for (int i = 0; i < kPrograms; ++i) {
      // Each program must equal its old content or its complete new body. Anything else, including
      // a missing file, is a partial write and fails the test.
      const std::string bytes = TempRoot::ReadFile(rig.CncFolder() + name(i)).value_or("<missing>");
      if (bytes == "old " + std::to_string(i)) {
        ++old;
      } else if (bytes == fresh[static_cast<std::size_t>(i)]) {
        ++whole;
      } else {
        ++other;
        ADD_FAILURE() << name(i) << " holds " << bytes.size() << " bytes";
      }
    }
    std::printf("%s: %d temp files seen at the signal, %d old, %d new, %d other, %d temp files left\n",
                sig == SIGKILL ? "SIGKILL" : "SIGTERM", seen, old, whole, other, temps());
    EXPECT_EQ(other, 0);
    // The machine client may still be waiting for an answer that will not come, so it is stopped
    // before the restart.
    machine.Stop();
    // The restart has to remove the temp files a killed run left behind.
    ASSERT_TRUE(rig.Service().Start());
    ASSERT_TRUE(rig.Service().WaitForLog("Machine OpcUaServer connected: ", seconds(60)));
    EXPECT_EQ(temps(), 0) << "after the restart";
  }
  rig.Settings("");
}

TEST_F(MachineEndToEnd, NcFilesAreNamedAndSavedOnlyInTheCncFolder) {
  struct Case {
    std::string type;     // o_ResponseType of SAP
    std::string sapName;  // o_AttachmentName of SAP
    std::string name;     // o_FileName1 afterwards
    bool saved;           // the bytes lie in the CNC folder under that name
  };
  // An "S" answer whose attachment name climbs out of the folder is saved as "x.mpf" in the CNC
  // folder. An "E" answer reports its name but saves nothing.
  for (const Case& c : {Case{"S", "..\\..\\x.mpf", "x.mpf", true}, Case{"E", "E1.MPF", "E1.MPF", false}}) {
    SCOPED_TRACE(c.type + " " + c.sapName);
    const std::string bytes = RandomBytes(1'000, 7);
    rig().Scenario(R"({"operations":{"RequestOrderOperation":{"outputs":{"o_ResponseType":")" + c.type +
                   R"(","o_ResponseMessage":"Svar","o_AttachmentName":)" + JsonString(c.sapName) +
                   R"(}}},"files":{)" + JsonString(c.sapName) + R"(:{"base64":")" + Base64Encode(bytes) +
                   R"("}}})");
    const MachineReply reply = rig().Machine({{"i_ConfirmationID", "888"}}, {"--command-int", "1"});
    ASSERT_EQ(reply.exit, 0) << reply.err;
    const Fields expected = {
        {"o_ResponseType", c.type}, {"o_ResponseMessage", "Svar"}, {"o_FileName1", c.name}};
    EXPECT_EQ(Pick(reply.o, expected), expected);
    EXPECT_EQ(TempRoot::ReadFile(rig().CncFolder() + c.name),
              c.saved ? std::optional<std::string>(bytes) : std::nullopt);
  }
  // Nothing left the CNC folder.
  for (const char* outside : {"/c/x.mpf", "/c/Vude/x.mpf", "/x.mpf"})
    EXPECT_FALSE(fs::exists(rig().Root().verkbro_root() + outside)) << outside;
}

TEST_F(MachineEndToEnd, RegistrationOfAFolderIsRefusedBeforeSap) {
  rig().Scenario(R"({"operations":{"RegisterMasterDocument":{"outputs":{"o_ResponseType":"S"}}}})");
  // i_FileName1 names the Ut folder itself, not a file.
  auto inputs = FileInputs({{"i_FileName1", "C:\\Vude\\Ut"}});
  inputs.emplace_back("i_OrderNo", "4000123");
  const MachineReply reply = rig().Machine(inputs, {"--command-int", "4"});
  ASSERT_EQ(reply.exit, 0) << reply.err;
  EXPECT_EQ(Pick(reply.o, {{"o_ResponseType", ""}, {"o_ResponseMessage", ""}}),
            (Fields{{"o_ResponseType", "E"}, {"o_ResponseMessage", "File does not exist C:\\Vude\\Ut"}}));
  // The folder is refused before any call to SAP.
  EXPECT_TRUE(rig().Calls("RegisterMasterDocument").empty());
}

TEST_F(MachineEndToEnd, RemoteBarCodeAndFileNameRaiseTheRequests) {
  // Our own session to the machine's variables, to set and read inputs without a command.
  UaClientSession session;
  session.Connect(PeerSessionSettings(rig().OpcUa(), "Machine", "machine"));
  const auto node = [&](const std::string& name) {
    // The machine's variables are string node ids "M0001.Machine.<name>" in the peer's namespace.
    return ua::NodeId::String(static_cast<uint16_t>(rig().OpcUa().NamespaceIndex()), "M0001.Machine." + name);
  };
  const auto read = [&](const std::string& name) { return UaValueText(session.Read(node(name))); };

  // FileName: one file; what the machine named earlier is not registered with it.
  TempRoot::WriteFile(rig().OutFolder() + "fil.nc", "N10 G1\r\n");
  TempRoot::WriteFile(rig().OutFolder() + "gammel.nc", "N10 G2\r\n");
  // Stale inputs from before. The FileName request must neither send them nor keep them.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"i_FileName4Read1", "C:\\Vude\\Ut\\gammel.nc"},
                                                        {"i_FileName2", "C:\\Vude\\Ut\\gammel.nc"},
                                                        {"i_FileName4Read2", "C:\\Vude\\Ut\\gammel.nc"},
                                                        {"i_FileName10", "C:\\Vude\\Ut\\gammel.nc"},
                                                        {"i_SerialNo", "gammel"},
                                                        {"i_BatchNo", "gammel"}})
    session.Write(node(name), ua::Variant(value));
  rig().Scenario(
      R"({"operations":{"RegisterMasterDocument":{"outputs":{"o_ResponseType":"S","o_ResponseMessage":"Lagret"}},)"
      R"("RequestOrderOperation":{"outputs":{"o_ResponseType":"S","o_ResponseMessage":"Funnet"}}}})");
  std::size_t before = rig().Log().size();
  // FileName;material;order;operation;program;file. The reply "OK" comes before the registration,
  // so the test waits for its log line.
  ClientResult remote = rig().Service().Ask("FileName;MAT;ORD;0010;PRG;C:\\Vude\\Ut\\fil.nc");
  EXPECT_EQ(remote.exit, 0) << remote.err;
  EXPECT_EQ(remote.reply, "OK");
  ASSERT_TRUE(rig().WaitForLogAfter(before, {"RegisterMasterDocument - S: Lagret\r\n"}))
      << rig().Log().substr(before);
  const auto registered = rig().Calls("RegisterMasterDocument");
  ASSERT_EQ(registered.size(), 1u);
  const Fields sent = {{"i_Material", "MAT"},
                       {"i_OrderNo", "ORD"},
                       {"i_OpNo", "0010"},
                       {"i_ProgramID", "PRG"},
                       {"i_AttachmentName", "fil.nc"},
                       {"i_AttachmentName4Read", ""},
                       {"i_SerialNo", ""},
                       {"i_BatchNo", ""}};
  EXPECT_EQ(Pick(registered[0], sent), sent);
  EXPECT_EQ(rig().Received("fil.nc"), "N10 G1\r\n");
  // After the request, i_FileName2..10 and every i_FileName4Read are cleared. i_FileName1 is not
  // checked.
  for (int n = 1; n <= 10; ++n) {
    if (n > 1) {
      EXPECT_EQ(read("i_FileName" + std::to_string(n)), "") << n;
    }
    EXPECT_EQ(read("i_FileName4Read" + std::to_string(n)), "") << n;
  }
  EXPECT_EQ(read("o_ResponseType"), "S");

  // BarCode: the four inputs, and the request in barcode mode because a confirmation is given.
  before = rig().Log().size();
  // BarCode;confirmation;order;operation;password.
  remote = rig().Service().Ask("BarCode;C1;O2;P3;pw");
  EXPECT_EQ(remote.exit, 0) << remote.err;
  EXPECT_EQ(remote.reply, "OK");
  ASSERT_TRUE(rig().WaitForLogAfter(before, {"RequestOrderOperation - S: Funnet\r\n"}))
      << rig().Log().substr(before);
  const auto requests = rig().Calls("RequestOrderOperation");
  ASSERT_EQ(requests.size(), 1u);
  // With a confirmation given, the request goes in barcode mode: order and operation are written
  // to the machine's inputs (checked below) but not sent.
  EXPECT_EQ(Pick(requests[0], {{"i_ConfirmationID", ""}, {"i_OrderNo", ""}, {"i_OpNo", ""}, {"i_DLPW", ""}}),
            (Fields{{"i_ConfirmationID", "C1"}, {"i_OrderNo", ""}, {"i_OpNo", ""}, {"i_DLPW", "pw"}}));
  EXPECT_EQ(read("i_OrderNo"), "O2");
  EXPECT_EQ(read("i_OpNo"), "P3");
  // The Command variable is empty again after the remote request.
  EXPECT_EQ(read("Command"), "");
}

// Last of the SOAP cases: the service pauses and continues.
TEST_F(MachineEndToEnd, PausedServiceAnswersEWithoutAskingSap) {
  rig().Scenario(R"({"operations":{"RequestOrderOperation":{"outputs":{"o_ResponseType":"S"}}}})");
  const std::size_t before = rig().Log().size();
  // SIGUSR1 pauses the service. SIGUSR2 later resumes it, so the shared rig is running again for
  // whatever test comes next.
  rig().Service().Signal(SIGUSR1);
  ASSERT_TRUE(rig().WaitForLogAfter(before, {"Service pauset"})) << rig().Log().substr(before);
  const MachineReply reply = rig().Machine({{"i_ConfirmationID", "12345"}}, {"--command-int", "1"});
  EXPECT_EQ(reply.exit, 0) << reply.err;
  // While paused, the service answers the machine with "E" and a message, and never calls SAP.
  EXPECT_EQ(At(reply.o, "o_ResponseType"), "E");
  EXPECT_NE(At(reply.o, "o_ResponseMessage"), "");
  EXPECT_TRUE(rig().Calls("RequestOrderOperation").empty());
  rig().Service().Signal(SIGUSR2);
  EXPECT_TRUE(rig().WaitForLogAfter(before, {"Service fortsetter"})) << rig().Log().substr(before);
}

}  // namespace
}  // namespace verkbro::test
