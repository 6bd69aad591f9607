// The Siemens module end to end: the real "Verkbro" program with a WebDAV URL set (so it runs the
// Siemens module), the file placed in its work folder by the remote client's "LagreFil", then the
// remote command "WebDAVPut;<name>", against nginx (WebDAV) and smbd (network share). Each case
// checks the reply, the delivered bytes, the service log and the last field of "Alive".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/host_path.h"
#include "tests/control/remote_fixture.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/process_stats.h"
#include "tests/support/remote_service.h"
#include "tests/support/smbd_peer.h"
#include "tests/support/temp_root.h"
#include "tests/support/text_fill.h"
#include "tests/support/wait_until.h"

namespace verkbro::test {
namespace {

using std::chrono::seconds;

constexpr const char* kDavUser = "davuser";
constexpr const char* kDavPassword = "Dav-Secret-7";
constexpr const char* kWrongPassword = "Wrong-Secret-9";
constexpr const char* kWork = "C:\\Vude\\Temp\\0001\\";

std::string LastField(const std::string& alive) {
  const auto at = alive.rfind(';');
  return at == std::string::npos ? alive : alive.substr(at + 1);
}

// One running service with its own root; its INI file is written before the start.
struct Service {
  Service(const std::string& basicAuthentication, const std::string& password, const std::string& url) {
    root = std::make_unique<TempRoot>();
    settings = "[WebDAV]\r\nURL=" + url + "\r\nUsername=" + kDavUser + "\r\nPassword=" + password +
               "\r\nBasicAuthentication=" + basicAuthentication + "\r\n";
    WriteIni("");
    service = std::make_unique<RemoteService>(*root, SharedOpcUaPeer(), "0");
    started = service->Start();
  }
  ~Service() {
    if (service) service->Stop();
  }
  // The INI file: the WebDAV settings given at start with URL replaced, and a [Maskin1] section.
  void WriteIni(const std::string& maskin1, const std::string& url = "") {
    std::string text = settings;
    if (!url.empty()) {
      const auto at = text.find("URL=");
      text.replace(at, text.find("\r\n", at) - at, "URL=" + url);
    }
    TempRoot::WriteFile(HostPath("C:\\Vude\\Vude.ini"), text + "[Maskin1]\r\n" + maskin1);
  }
  // Places a file in the work folder through the remote client.
  void Upload(const std::string& name, const std::string& bytes) {
    const std::string local = root->tmp() + "/upload.bin";
    TempRoot::WriteFile(local, bytes);
    const ClientResult up = service->Ask("LagreFil;" + name, {"--send", local});
    ASSERT_EQ(up.reply, "OK") << up.err;
  }
  // Waits until the alive text ends in `expected`; returns the last one read.
  std::string AliveEndingIn(const std::string& expected) {
    std::string alive;
    // The caller compares the text returned, which shows what was there instead.
    WaitUntil(
        [&] {
          alive = ReadTorvex(SharedOpcUaPeer(), "Alive");
          return LastField(alive) == expected;
        },
        seconds(60), "the alive text " + expected, std::chrono::milliseconds(200));
    return LastField(alive);
  }

  std::unique_ptr<TempRoot> root;
  std::unique_ptr<RemoteService> service;
  std::string settings;
  bool started = false;
};

class SiemensDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!OpcUaPeerMissingReason().empty() || RemoteService::BuiltProgram().empty() ||
        !NginxPeerMissingReason().empty()) {
      return;
    }
    nginx_ = new NginxPeer(NginxPeerOptions{kDavUser, kDavPassword});
    if (SmbdPeerMissingReason().empty()) smbd_ = new SmbdPeer();
    // "TRUE" is not "True": basic authentication stays off.
    off_ = new Service("TRUE", kDavPassword, nginx_->DavUrl());
  }
  static void TearDownTestSuite() {
    delete off_;
    delete smbd_;
    delete nginx_;
    off_ = nullptr;
    smbd_ = nullptr;
    nginx_ = nullptr;
  }
  void SetUp() override {
    VERKBRO_REQUIRE_PROGRAM();
    VERKBRO_REQUIRE_NGINX_PEER();
    ASSERT_TRUE(off_->started) << "the service did not start (see the suite's first failure)";
  }

  // No password of the settings in the service log.
  static void ExpectNoPassword(Service& s) {
    const std::string log = s.service->Log();
    for (const std::string pw : {kDavPassword, kWrongPassword, "Smb-Secret-3"}) {
      EXPECT_EQ(log.find(pw), std::string::npos) << pw << " in\n" << log;
    }
  }

  static NginxPeer* nginx_;
  static SmbdPeer* smbd_;
  static Service* off_;
};
NginxPeer* SiemensDelivery::nginx_ = nullptr;
SmbdPeer* SiemensDelivery::smbd_ = nullptr;
Service* SiemensDelivery::off_ = nullptr;

struct DavCase {
  std::string what;
  std::string location;  // "dav" or "auth"
  std::string upload;    // name placed in the work folder ("" for none)
  std::string request;
  std::string sent;  // name expected at nginx ("" when nothing is sent)
  std::string reply;
  std::string last;  // last field of "Alive" afterwards
};

// Runs one WebDAV case on s; url prefixes "<dav>" and "<auth>" in the texts are filled in.
void RunDavCase(Service& s, NginxPeer& nginx, DavCase c, unsigned seed) {
  SCOPED_TRACE(c.what);
  auto fill = [&nginx](std::string text) {
    return ReplaceAll(ReplaceAll(std::move(text), "<dav>", nginx.DavUrl()), "<auth>", nginx.AuthUrl());
  };
  c.reply = fill(c.reply);
  c.last = fill(c.last);
  s.WriteIni("", c.location == "dav" ? nginx.DavUrl() : nginx.AuthUrl());
  const std::string bytes = RandomBytes(70'000 + seed, seed);
  if (!c.upload.empty()) s.Upload(c.upload, bytes);
  const std::optional<std::string> before = c.sent.empty() ? std::nullopt : nginx.Stored(c.location, c.sent);

  const std::size_t logBefore = s.service->Log().size();
  const ClientResult r = s.service->Ask(c.request);
  EXPECT_EQ(r.reply, c.reply) << r.err;
  if (!c.sent.empty() && c.reply == "OK") {
    EXPECT_EQ(nginx.Stored(c.location, c.sent), bytes);
  }
  const std::string sentLine =
      "Fil sendt til maskin: " + (c.location == "dav" ? nginx.DavUrl() : nginx.AuthUrl());
  const std::string log = s.service->Log().substr(logBefore);
  if (c.reply == "OK") {
    EXPECT_NE(log.find(sentLine + "/" + c.sent + "\r\n"), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find(sentLine), std::string::npos) << log;
    if (!c.sent.empty()) {
      EXPECT_EQ(nginx.Stored(c.location, c.sent), before);
    }
  }
  EXPECT_EQ(s.AliveEndingIn(c.last), c.last);
}

TEST_F(SiemensDelivery, WebDavWithoutBasicAuthentication) {
  const std::string missing =
      std::string("Stream.Create(") + kWork + "mangler.mpf) exception: No such file or directory";
  const std::vector<DavCase> cases = {
      {"no authentication", "dav", "prog.mpf", "WebDAVPut;prog.mpf", "prog.mpf", "OK",
       "Fil sendt til maskin: <dav>/prog.mpf"},
      {"a name with a blank", "dav", "a b.mpf", "WebDAVPut;a b.mpf", "a b.mpf", "OK",
       "Fil sendt til maskin: <dav>/a b.mpf"},
      {"only the first field names the file", "dav", "a.mpf", "WebDAVPut;a.mpf;x;y", "a.mpf", "OK",
       "Fil sendt til maskin: <dav>/a.mpf"},
      {"another command leaves the last response", "dav", "", "WebDAVput;a.mpf", "",
       "Ukjent kommando: WebDAVput", "Fil sendt til maskin: <dav>/a.mpf"},
      {"a missing local file", "dav", "", "WebDAVPut;mangler.mpf", "", missing, missing},
      {"a folder is no file", "dav", "", "WebDAVPut;", "",
       std::string("Stream.Create(") + kWork + ") exception: Is a directory",
       std::string("Stream.Create(") + kWork + ") exception: Is a directory"},
      {"TRUE sends no credentials", "auth", "p.mpf", "WebDAVPut;p.mpf", "p.mpf",
       "DAVPut(<auth>/p.mpf) exception: HTTP/1.1 401 Unauthorized",
       "DAVPut(<auth>/p.mpf) exception: HTTP/1.1 401 Unauthorized"},
  };
  unsigned seed = 1;
  for (const auto& c : cases) RunDavCase(*off_, *nginx_, c, seed++);
  // Nothing ever carried credentials.
  EXPECT_EQ(nginx_->AccessLog().find("Basic "), std::string::npos) << nginx_->AccessLog();
  ExpectNoPassword(*off_);
}

TEST_F(SiemensDelivery, NetworkShare) {
  VERKBRO_REQUIRE_SMBD_PEER();
  ASSERT_NE(smbd_, nullptr);
  const std::string rw = smbd_->Url("rw");
  const std::string ro = smbd_->Url("ro");
  const std::string login = "User=" + smbd_->User() + "\r\nPassword=" + smbd_->Password() + "\r\n";
  struct Case {
    std::string what;
    std::string maskin1;
    std::string reply;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"a new file", "Share=" + rw + "\r\n" + login, "OK", true},
      {"over an existing file", "Share=" + rw + "\r\n" + login, "OK", true},
      {"a wrong password", "Share=" + rw + "\r\nUser=root\r\nPassword=" + kWrongPassword + "\r\n",
       "Connect feilet: Permission denied", false},
      {"a share that is neither UNC nor smb://", "Share=C:\\cnc\r\n" + login,
       "Connect feilet: Invalid argument", false},
      {"a missing folder", "Share=" + rw + "/mangler\r\n" + login,
       "SetCurrentDirectory(" + rw + "/mangler): No such file or directory", false},
      // Both copies fail; the reply is the last failure.
      {"the read-only share", "Share=" + ro + "\r\n" + login,
       "Kopiering feilet 2 (" + ro + "/prog.mpf): Permission denied", false},
  };
  unsigned seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    off_->WriteIni(c.maskin1);
    const std::string bytes = RandomBytes(1'500'000 + seed, seed);
    ++seed;
    off_->Upload("prog.mpf", bytes);
    const auto before = TempRoot::ReadFile(smbd_->SharePath("rw") + "/prog.mpf");
    const ClientResult r = off_->service->Ask("WebDAVPut;prog.mpf");
    EXPECT_EQ(r.reply, c.reply) << r.err;
    EXPECT_EQ(TempRoot::ReadFile(smbd_->SharePath("rw") + "/prog.mpf"), c.stored ? bytes : before);
    EXPECT_FALSE(std::filesystem::exists(smbd_->SharePath("rw") + "/" + StagingName("prog.mpf")));
    const std::string text = "Sende prog.mpf til maskin: " + c.reply;
    EXPECT_NE(off_->service->Log().find(text + "\r\n"), std::string::npos) << off_->service->Log();
    EXPECT_EQ(off_->AliveEndingIn(text), text);
  }
  EXPECT_FALSE(TempRoot::ReadFile(smbd_->SharePath("ro") + "/prog.mpf").has_value());
  ExpectNoPassword(*off_);
}

// The service holds as many descriptors after five share deliveries of each kind as before them.
TEST_F(SiemensDelivery, NetworkShareDeliveriesLeaveNoDescriptorOpen) {
  VERKBRO_REQUIRE_SMBD_PEER();
  ASSERT_NE(smbd_, nullptr);
  const std::string login = "User=" + smbd_->User() + "\r\nPassword=";
  struct Kind {
    std::string what;
    std::string maskin1;
    std::string reply;
  };
  const std::vector<Kind> kinds = {
      {"deliveries that succeed", "Share=" + smbd_->Url("rw") + "\r\n" + login + smbd_->Password() + "\r\n",
       "OK"},
      {"a wrong password", "Share=" + smbd_->Url("rw") + "\r\n" + login + kWrongPassword + "\r\n",
       "Connect feilet: Permission denied"},
      {"a read-only share", "Share=" + smbd_->Url("ro") + "\r\n" + login + smbd_->Password() + "\r\n",
       "Kopiering feilet 2 (" + smbd_->Url("ro") + "/prog.mpf): Permission denied"},
  };
  off_->Upload("prog.mpf", RandomBytes(200'000, 7));
  const pid_t pid = off_->service->pid();
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    off_->WriteIni(kind.maskin1);
    // The first delivery of a kind may open what libsmbclient keeps for the process.
    EXPECT_EQ(off_->service->Ask("WebDAVPut;prog.mpf").reply, kind.reply);
    const int before = OpenDescriptorCount(pid);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(off_->service->Ask("WebDAVPut;prog.mpf").reply, kind.reply);
    const int after = OpenDescriptorCount(pid);
    std::printf("%s: %d open descriptors before five deliveries, %d after\n", kind.what.c_str(), before,
                after);
    EXPECT_EQ(after, before);
  }
}

TEST_F(SiemensDelivery, WebDavWithBasicAuthentication) {
  const std::vector<std::pair<std::string, DavCase>> cases = {
      {kDavPassword,
       {"the right password", "auth", "r.mpf", "WebDAVPut;r.mpf", "r.mpf", "OK",
        "Fil sendt til maskin: <auth>/r.mpf"}},
      {kWrongPassword,
       {"a wrong password", "auth", "w.mpf", "WebDAVPut;w.mpf", "w.mpf",
        "DAVPut(<auth>/w.mpf) exception: HTTP/1.1 401 Unauthorized",
        "DAVPut(<auth>/w.mpf) exception: HTTP/1.1 401 Unauthorized"}},
  };
  // The authentication settings are read once at start: one service per password, each alone on
  // the channel. The shared service stays stopped (this test runs last).
  off_->service->Stop();
  off_->started = false;
  unsigned seed = 20;
  for (const auto& [password, c] : cases) {
    Service on("True", password, nginx_->AuthUrl());
    ASSERT_TRUE(on.started);
    RunDavCase(on, *nginx_, c, seed++);
    ExpectNoPassword(on);
  }
}

}  // namespace
}  // namespace verkbro::test
