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
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "machines/SmbShare.h"
#include "machines/WebDavPut.h"
#include "platform/file_io.h"
#include "platform/stop_request.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/process_stats.h"
#include "tests/support/random_bytes.h"
#include "tests/support/smbd_peer.h"
#include "tests/support/stop_raiser.h"
#include "tests/support/temp_root.h"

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
    EXPECT_EQ(session.CopyFile(file, SmbTargetIn(smbd.Url("rw"), "prog.mpf")), 0);
    TempRoot::WriteFile(file, "short");
    EXPECT_EQ(session.CopyFile(file, SmbTargetIn(smbd.Url("rw"), "prog.mpf")), 0);
    EXPECT_EQ(TempRoot::ReadFile(smbd.SharePath("rw") + "/prog.mpf"), "short");
    EXPECT_EQ(session.CopyFile(file, SmbTargetIn(smbd.Url("ro"), "prog.mpf")), EACCES);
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
    const int err = session.CopyFile(file, SmbTargetIn(smbd.Url(kind.share), "prog.mpf"));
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
  EXPECT_EQ(session.CopyFile(link, SmbTargetIn(smbd.Url("rw"), "link.mpf")), ELOOP);
  EXPECT_FALSE(TempRoot::ReadFile(smbd.SharePath("rw") + "/link.mpf").has_value());
}

// What a share holds in its folder `dir` under a program's name and under its staging name, the
// sizes the program showed while a copy ran, and the program a test places before the copy.
class ShareProgram {
 public:
  static constexpr std::size_t kOldSize = 1000;

  ShareProgram(const std::string& dir, const std::string& name)
      : program_(dir + "/" + name), staging_(dir + "/" + StagingName(name)) {}

  // A good version on the share, and with killedRun the staging file a killed delivery left.
  void Place(bool killedRun) const {
    TempRoot::WriteFile(program_, Old());
    if (killedRun) TempRoot::WriteFile(staging_, std::string(5000, 'k'));
  }
  static std::string Old() { return std::string(kOldSize, 'o'); }
  std::optional<std::string> Program() const { return TempRoot::ReadFile(program_); }
  bool StagingLeft() const { return std::filesystem::exists(staging_); }
  std::uintmax_t StagingSize() const {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(staging_, ec);
    return ec ? 0 : size;
  }

  // Runs copy while another thread looks at the program's size as often as it can; returns the
  // copy's result and adds every size seen other than the old one and newSize to `odd`.
  int Watched(const std::function<int()>& copy, std::uintmax_t newSize, std::set<std::uintmax_t>& odd) const {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done.load()) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(program_, ec);
        // Absent only in the moment the old file is removed before the rename.
        if (!ec && size != kOldSize && size != newSize) odd.insert(size);
      }
    });
    const int err = copy();
    done = true;
    watcher.join();
    return err;
  }

 private:
  std::string program_;
  std::string staging_;
};

// A copy over a good version on the share: one that succeeds replaces it, also when a killed run
// left its staging file; one that fails leaves it. Either way no staging file stays, and the
// program's size is only ever the old one or the new one.
TEST_F(Transports, AShareCopyPlacesTheWholeProgramOrLeavesTheOneThatWasThere) {
  VERKBRO_REQUIRE_SMBD_PEER();
  SmbdPeer smbd;
  const std::string good = root.tmp() + "/good.mpf";
  const std::string bytes = RandomBytes(8'000'000, 3);
  TempRoot::WriteFile(good, bytes);
  struct Case {
    std::string what;
    std::string local;
    bool killedRun;
    int err;
  };
  const std::vector<Case> cases = {
      {"a delivery", good, false, 0},
      {"a delivery after a killed one", good, true, 0},
      // Reading its first byte fails: offset 0 of the process's memory is never mapped.
      {"a local file that cannot be read", "/proc/self/mem", true, EIO},
  };
  const ShareProgram share(smbd.SharePath("rw"), "prog.mpf");
  SmbSession session({smbd.User(), smbd.Password()}, std::chrono::seconds(15));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    share.Place(c.killedRun);
    std::set<std::uintmax_t> odd;
    const int err =
        share.Watched([&] { return session.CopyFile(c.local, SmbTargetIn(smbd.Url("rw"), "prog.mpf")); },
                      bytes.size(), odd);
    EXPECT_EQ(err, c.err) << std::strerror(err);
    EXPECT_EQ(share.Program(), c.err == 0 ? bytes : ShareProgram::Old());
    EXPECT_FALSE(share.StagingLeft());
    EXPECT_TRUE(odd.empty()) << "the program was seen with " << *odd.begin() << " bytes";
  }
  // A whole copy the share will not rename into place (a folder holds the name) is removed too.
  const std::string folder = smbd.SharePath("rw") + "/dir.mpf";
  std::filesystem::create_directories(folder + "/inner");
  EXPECT_NE(session.CopyFile(good, SmbTargetIn(smbd.Url("rw"), "dir.mpf")), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/inner"));
  EXPECT_FALSE(ShareProgram(smbd.SharePath("rw"), "dir.mpf").StagingLeft());
}

// A stop request raised while a large file goes to the share over a good version ends the copy
// within moments, removes what was sent and leaves the good version.
TEST_F(Transports, AStopRequestEndsAShareCopyInFlightAndLeavesTheProgramThatWasThere) {
  VERKBRO_REQUIRE_SMBD_PEER();
  SmbdPeer smbd;
  const std::string file = root.tmp() + "/big.mpf";
  // Sparse: 2 GiB to send, none of it on the local disk.
  TempRoot::WriteFile(file, "");
  std::filesystem::resize_file(file, std::uintmax_t{2} << 30);
  const ShareProgram share(smbd.SharePath("rw"), "big.mpf");
  share.Place(false);
  SmbSession session({smbd.User(), smbd.Password()}, std::chrono::seconds(15));
  ASSERT_EQ(session.OpenFolder(smbd.Url("rw")), 0);

  int err = 0;
  std::chrono::milliseconds afterStop{};
  {
    // Raised once the copy is under way, well before it could be done.
    StopRaiser stop([&] { return share.StagingSize() > 0; });
    err = session.CopyFile(file, SmbTargetIn(smbd.Url("rw"), "big.mpf"));
    afterStop = stop.SinceRaised();
  }
  EXPECT_EQ(err, ECANCELED) << std::strerror(err);
  std::printf("the copy ended %lld ms after the stop request\n", static_cast<long long>(afterStop.count()));
  EXPECT_LT(afterStop, std::chrono::seconds(2));
  EXPECT_EQ(share.Program(), ShareProgram::Old());
  EXPECT_FALSE(share.StagingLeft());
  // A copy asked for after the stop request does not begin.
  SetStopRequested(true);
  EXPECT_EQ(session.CopyFile(file, SmbTargetIn(smbd.Url("rw"), "other.mpf")), ECANCELED);
  SetStopRequested(false);
  EXPECT_FALSE(TempRoot::ReadFile(smbd.SharePath("rw") + "/other.mpf").has_value());
  EXPECT_FALSE(ShareProgram(smbd.SharePath("rw"), "other.mpf").StagingLeft());
}

}  // namespace
}  // namespace verkbro::test
