// The example settings of docs/examples stay true: each set is copied into a temp program folder,
// its {{NAME}} placeholders filled in with the addresses and credentials of real peers on loopback
// (node-opcua, with the SAP relay where the set uses it; the SOAP peer; pyftpdlib; nginx; smbd), and
// the real program runs on it. The service must connect its remote-control channel and its machine
// session, create the SAP link the set names and log no error while starting; a Siemens set also
// delivers one program to the control through the remote command "WebDAVPut".
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/control/remote_fixture.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/random_bytes.h"
#include "tests/support/remote_service.h"
#include "tests/support/sap_soap_peer.h"
#include "tests/support/smbd_peer.h"
#include "tests/support/temp_root.h"
#include "tests/support/text_fill.h"

namespace verkbro::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

enum class SapLink { kSoap, kRelay };
enum class Delivery { kNone, kWebDav, kShare };

struct ExampleSet {
  std::string folder;  // below docs/examples
  std::string name;    // the service's "/name"
  SapLink sap;
  bool robot;  // the set reaches a robot over FTP
  Delivery delivery;
};

void PrintTo(const ExampleSet& set, std::ostream* os) {
  *os << set.folder;
}

std::string ExamplesFolder() {
  return std::string(VERKBRO_SOURCE_DIR) + "/docs/examples/";
}

// The text with every "{{KEY}}" of `values` replaced.
std::string Filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) text = ReplaceAll(std::move(text), "{{" + key + "}}", value);
  return text;
}

// Copies every file of the set into the program folder, placeholders filled in; a placeholder the
// test does not know fails the test.
void InstallSet(const std::string& folder, const std::string& programFolder,
                const std::map<std::string, std::string>& values) {
  const fs::path top = ExamplesFolder() + folder;
  ASSERT_TRUE(fs::is_directory(top)) << top;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), top).string();
    const std::string text = Filled(TempRoot::ReadFile(entry.path().string()).value_or(""), values);
    EXPECT_EQ(text.find("{{"), std::string::npos) << relative << " keeps a placeholder:\n" << text;
    TempRoot::WriteFile(programFolder + relative, text);
  }
}

class Examples : public ::testing::TestWithParam<ExampleSet> {
 protected:
  void SetUp() override {
    VERKBRO_REQUIRE_PROGRAM();
    const ExampleSet& set = GetParam();
    if (set.sap == SapLink::kSoap) VERKBRO_REQUIRE_SAP_SOAP_PEER();
    if (set.delivery == Delivery::kWebDav) VERKBRO_REQUIRE_NGINX_PEER();
    if (set.delivery == Delivery::kShare) VERKBRO_REQUIRE_SMBD_PEER();
  }
  TempRoot root_;
};

TEST_P(Examples, TheServiceConnectsWithTheSet) {
  const ExampleSet& set = GetParam();
  OpcUaPeerOptions options;
  options.machines = {std::stoi(set.name.substr(1))};
  if (set.sap == SapLink::kRelay) {
    const std::string relay = root_.path() + "/relay";
    fs::create_directories(relay);
    options.extraArgs = {"--sap-dir", relay};
  }
  OpcUaPeer opcua(options);
  std::map<std::string, std::string> values = {
      {"OPCUA_URL", opcua.Endpoint()}, {"OPCUA_USER", options.user}, {"OPCUA_PASSWORD", options.password}};

  std::unique_ptr<SapSoapPeer> soap;
  if (set.sap == SapLink::kSoap) {
    soap = std::make_unique<SapSoapPeer>();
    TempRoot::WriteFile(root_.program_folder() + "ISapInterface.wsdl", soap->Wsdl());
  }
  std::unique_ptr<FtpPeer> ftp;
  if (set.robot) {
    fs::create_directories(root_.path() + "/ftp");
    ftp = std::make_unique<FtpPeer>(FtpPeerOptions{root_.path() + "/ftp"});
    values.insert({{"FTP_SERVER", ftp->Address()},
                   {"FTP_USER", ftp->Options().user},
                   {"FTP_PASSWORD", ftp->Options().password}});
  }
  std::unique_ptr<NginxPeer> nginx;
  if (set.delivery == Delivery::kWebDav) {
    const NginxPeerOptions dav;
    nginx = std::make_unique<NginxPeer>(dav);
    values.insert(
        {{"WEBDAV_URL", nginx->AuthUrl()}, {"WEBDAV_USER", dav.user}, {"WEBDAV_PASSWORD", dav.password}});
  }
  std::unique_ptr<SmbdPeer> smbd;
  if (set.delivery == Delivery::kShare) {
    smbd = std::make_unique<SmbdPeer>();
    values.insert(
        {{"SMB_SHARE", smbd->Url("rw")}, {"SMB_USER", smbd->User()}, {"SMB_PASSWORD", smbd->Password()}});
  }

  // The fixture writes its own INI\OpcUa.ini; the set's files replace it.
  RemoteService service(root_, opcua, "0", set.name);
  ASSERT_NO_FATAL_FAILURE(InstallSet(set.folder, root_.program_folder(), values));
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(service.WaitForLog("Machine OpcUaServer connected: ", seconds(60))) << service.Log();
  const std::string log = service.Log();
  EXPECT_NE(log.find(set.sap == SapLink::kSoap ? "SapModul opprettet" : "Sap OpcUaServer opprettet"),
            std::string::npos)
      << log;
  for (const std::string bad : {"error", "exception", "feilet", "startet ikke"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << " in\n" << log;
  }

  if (set.delivery != Delivery::kNone) {
    const std::string bytes = RandomBytes(50'000, 7);
    const std::string local = root_.tmp() + "/prog.mpf";
    TempRoot::WriteFile(local, bytes);
    EXPECT_EQ(service.Ask("LagreFil;prog.mpf", {"--send", local}).reply, "OK");
    const ClientResult put = service.Ask("WebDAVPut;prog.mpf");
    EXPECT_EQ(put.reply, "OK") << put.err << "\n" << service.Log();
    const std::optional<std::string> delivered =
        set.delivery == Delivery::kWebDav ? nginx->Stored("auth", "prog.mpf")
                                          : TempRoot::ReadFile(smbd->SharePath("rw") + "/prog.mpf");
    EXPECT_EQ(delivered, bytes);
  }
  EXPECT_TRUE(service.Stop()) << "the service did not exit with 0";
}

INSTANTIATE_TEST_SUITE_P(
    Sets, Examples,
    ::testing::Values(ExampleSet{"generic-soap", "M1234", SapLink::kSoap, false, Delivery::kNone},
                      ExampleSet{"generic-relay", "M1234", SapLink::kRelay, false, Delivery::kNone},
                      ExampleSet{"process-cell-ftp", "M5317", SapLink::kSoap, true, Delivery::kNone},
                      ExampleSet{"siemens-webdav", "M1234", SapLink::kSoap, false, Delivery::kWebDav},
                      ExampleSet{"siemens-share", "M1234", SapLink::kSoap, false, Delivery::kShare}),
    [](const ::testing::TestParamInfo<ExampleSet>& info) {
      std::string name = info.param.folder;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

}  // namespace
}  // namespace verkbro::test
