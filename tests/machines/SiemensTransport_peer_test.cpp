// The two transports against real servers: the PUT's headers and credentials as nginx sees them,
// and the share copy into smbd's writable and read-only shares.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "machines/SmbShare.h"
#include "machines/WebDavPut.h"
#include "platform/file_io.h"
#include "platform/stop_request.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/process_stats.h"
#include "tests/support/smbd_peer.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

namespace verkbro::test {
namespace {

// The last line of a log.
std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

class Transports : public TempRootTest {
 protected:
  std::string Put(const WebDavPutOptions& options, const std::string& url, const std::string& bytes) {
    const std::string file = root.tmp() + "/body.bin";
    TempRoot::WriteFile(file, bytes);
    FileDescriptor fd;
    EXPECT_TRUE(OpenFileForRead(file, Links::kRefuse, fd).ok());
    return WebDavPut(options, url, fd.get(), bytes.size());
  }
};

TEST_F(Transports, APutCarriesItsHeadersAndCredentialsOnlyWithBasicAuthentication) {
  VERKBRO_REQUIRE_NGINX_PEER();
  NginxPeer nginx;
  WebDavPutOptions options;
  options.username = "davuser";
  options.password = "Dav-Secret-7";
  options.contentType = "application/x-nc";

  EXPECT_EQ(Put(options, nginx.DavUrl() + "/a%20b.mpf", "N10 G0\r\n"), "");
  EXPECT_EQ(nginx.Stored("dav", "a b.mpf"), "N10 G0\r\n");
  EXPECT_EQ(LastLine(nginx.AccessLog(1)), "PUT /dav/a%20b.mpf HTTP/1.1|201|8|application/x-nc|" +
                                              std::string(kWebDavAccept) + "|" + kWebDavUserAgent + "|-|-");

  EXPECT_EQ(Put(options, nginx.AuthUrl() + "/p.mpf", "x"), "HTTP/1.1 401 Unauthorized");
  options.basicAuthentication = true;
  EXPECT_EQ(Put(options, nginx.AuthUrl() + "/p.mpf", "x"), "");
  EXPECT_EQ(nginx.Stored("auth", "p.mpf"), "x");
  options.password = "wrong";
  EXPECT_EQ(Put(options, nginx.AuthUrl() + "/p.mpf", "y"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(nginx.Stored("auth", "p.mpf"), "x");
}

TEST_F(Transports, AShareCopyReplacesTheFileAndTheReadOnlyShareRefusesIt) {
  VERKBRO_REQUIRE_SMBD_PEER();
  SmbdPeer smbd;
  const std::string file = root.tmp() + "/prog.mpf";
  TempRoot::WriteFile(file, std::string(3'000'000, 'a'));
  {
    SmbSession session({smbd.User(), smbd.Password()}, std::chrono::seconds(15));
    ASSERT_EQ(session.OpenFolder(smbd.Url("rw")), 0);
    EXPECT_EQ(session.CopyFile(file, smbd.Url("rw") + "/prog.mpf"), 0);
    TempRoot::WriteFile(file, "short");
    EXPECT_EQ(session.CopyFile(file, smbd.Url("rw") + "/prog.mpf"), 0);
    EXPECT_EQ(TempRoot::ReadFile(smbd.SharePath("rw") + "/prog.mpf"), "short");
    EXPECT_EQ(session.CopyFile(file, smbd.Url("ro") + "/prog.mpf"), EACCES);
    EXPECT_EQ(session.OpenFolder(smbd.Url("rw") + "/missing"), ENOENT);
  }
  SmbSession wrong({smbd.User(), "wrong"}, std::chrono::seconds(15));
  const int err = wrong.OpenFolder(smbd.Url("rw"));
  EXPECT_TRUE(err == EACCES || err == EPERM) << std::strerror(err);
}

// Deliveries that succeed, meet a wrong password or meet a read-only share leave no descriptor open:
// each kind is run once to let libsmbclient open what it keeps for the process, then five times.
TEST_F(Transports, ShareCopiesLeaveNoDescriptorOpen) {
  VERKBRO_REQUIRE_SMBD_PEER();
  SmbdPeer smbd;
  const std::string file = root.tmp() + "/prog.mpf";
  TempRoot::WriteFile(file, std::string(100'000, 'b'));
  struct Kind {
    std::string what;
    std::string password;
    std::string share;
    int expected;
  };
  const Kind kinds[] = {
      {"a delivery that succeeds", smbd.Password(), "rw", 0},
      {"a wrong password", "wrong", "rw", EACCES},
      {"a read-only share", smbd.Password(), "ro", EACCES},
  };
  auto deliver = [&](const Kind& kind) {
    SmbSession session({smbd.User(), kind.password}, std::chrono::seconds(15));
    const int err = session.CopyFile(file, smbd.Url(kind.share) + "/prog.mpf");
    EXPECT_TRUE(err == kind.expected || (kind.expected == EACCES && err == EPERM)) << std::strerror(err);
  };
  for (const Kind& kind : kinds) deliver(kind);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    const int before = OpenDescriptorCount(getpid());
    for (int i = 0; i < 5; ++i) deliver(kind);
    const int after = OpenDescriptorCount(getpid());
    std::printf("%s: %d open descriptors before five deliveries, %d after\n", kind.what.c_str(), before,
                after);
    EXPECT_EQ(after, before);
  }
}

TEST_F(Transports, AShareCopyRefusesALinkAsTheLocalFile) {
  VERKBRO_REQUIRE_SMBD_PEER();
  SmbdPeer smbd;
  const std::string target = root.tmp() + "/target.mpf";
  const std::string link = root.tmp() + "/link.mpf";
  TempRoot::WriteFile(target, "N10 G0");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  SmbSession session({smbd.User(), smbd.Password()}, std::chrono::seconds(15));
  EXPECT_EQ(session.CopyFile(link, smbd.Url("rw") + "/link.mpf"), ELOOP);
  EXPECT_FALSE(TempRoot::ReadFile(smbd.SharePath("rw") + "/link.mpf").has_value());
}

// A stop request raised while a large file goes to the share ends the copy within moments.
TEST_F(Transports, AStopRequestEndsAShareCopyInFlight) {
  VERKBRO_REQUIRE_SMBD_PEER();
  SmbdPeer smbd;
  const std::string file = root.tmp() + "/big.mpf";
  // Sparse: 2 GiB to send, none of it on the local disk.
  TempRoot::WriteFile(file, "");
  std::filesystem::resize_file(file, std::uintmax_t{2} << 30);
  const std::string remote = smbd.SharePath("rw") + "/big.mpf";
  SmbSession session({smbd.User(), smbd.Password()}, std::chrono::seconds(15));
  ASSERT_EQ(session.OpenFolder(smbd.Url("rw")), 0);

  std::atomic<std::int64_t> stoppedAt{0};
  std::thread stopper([&] {
    // Raised once the copy is under way, well before it could be done.
    EXPECT_TRUE(
        WaitUntil([&] { return std::filesystem::exists(remote) && std::filesystem::file_size(remote) > 0; },
                  std::chrono::seconds(30), "the copy to begin"));
    stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    SetStopRequested(true);
  });
  const int err = session.CopyFile(file, smbd.Url("rw") + "/big.mpf");
  const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
  stopper.join();
  SetStopRequested(false);
  EXPECT_EQ(err, ECANCELED) << std::strerror(err);
  ASSERT_NE(stoppedAt.load(), 0);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::duration(ended - stoppedAt.load()))
                          .count();
  std::printf("the copy ended %lld ms after the stop request\n", static_cast<long long>(tookMs));
  EXPECT_LT(tookMs, 2000);
  EXPECT_LT(std::filesystem::file_size(remote), std::uintmax_t{2} << 30);
  // A copy asked for after the stop request does not begin.
  SetStopRequested(true);
  EXPECT_EQ(session.CopyFile(file, smbd.Url("rw") + "/other.mpf"), ECANCELED);
  SetStopRequested(false);
  EXPECT_FALSE(TempRoot::ReadFile(smbd.SharePath("rw") + "/other.mpf").has_value());
}

}  // namespace
}  // namespace verkbro::test
