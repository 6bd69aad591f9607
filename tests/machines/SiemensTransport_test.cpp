// The Siemens module's two transports without a real server: the wire form of names and share
// texts, and the time-outs that keep a silent server from blocking the service thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machines/SmbClient.h"
#include "machines/SmbShare.h"
#include "machines/UrlSegments.h"
#include "machines/WebDavPut.h"
#include "platform/file_io.h"
#include "tests/support/stop_raiser.h"
#include "tests/support/temp_root.h"

namespace verkbro::test {
namespace {

// Slashes stay as separators and each piece between them is percent-encoded alone, so
// "sub/æ%#?.mpf" becomes "sub/" plus æ as its two UTF-8 bytes %C3%A6, then %25, %23, %3F; a
// backslash is encoded as %5C unless the flag makes it a separator too. Empty input and bare
// leading or trailing slashes pass through unchanged.
TEST(UrlSegments, EachSegmentIsEncodedOnItsOwn) {
  struct Case {
    std::string name;
    bool backslash;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"prog.mpf", false, "prog.mpf"},
      {"a b.mpf", false, "a%20b.mpf"},
      {"sub/æ%#?.mpf", false, "sub/%C3%A6%25%23%3F.mpf"},
      {"a\\b.mpf", false, "a%5Cb.mpf"},
      {"a\\b.mpf", true, "a/b.mpf"},
      {"", false, ""},
      {"/x/", false, "/x/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodePathSegments(c.name, c.backslash), c.wire) << c.name;
  }
}

TEST(SmbLocation, UncPathsAndUrlsAndEverythingElse) {
  struct Case {
    std::string share;
    bool ok;
    std::string shareUrl;
    std::string folderUrl;
  };
  const std::vector<Case> cases = {
      {"\\\\host\\cnc", true, "smb://host/cnc", "smb://host/cnc"},
      {"\\\\host\\cnc\\prog dir\\", true, "smb://host/cnc", "smb://host/cnc/prog%20dir"},
      {"//host/cnc/a", true, "smb://host/cnc", "smb://host/cnc/a"},
      {"smb://127.0.0.1:4450/rw/sub", true, "smb://127.0.0.1:4450/rw", "smb://127.0.0.1:4450/rw/sub"},
      {"\\\\host", false, "", ""},
      {"\\\\\\host\\cnc", false, "", ""},
      {"smb://host", false, "", ""},
      {"smb://user:pw@host/cnc", false, "", ""},
      {"\\\\user@host\\cnc", false, "", ""},
      {"C:\\cnc", false, "", ""},
      {"/srv/cnc", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto loc = ParseSmbLocation(c.share);
    // An ASSERT, so a wrongly refused or accepted text ends the test before loc is dereferenced.
    ASSERT_EQ(loc.has_value(), c.ok) << c.share;
    if (!loc) continue;
    EXPECT_EQ(loc->shareUrl, c.shareUrl) << c.share;
    EXPECT_EQ(loc->folderUrl, c.folderUrl) << c.share;
  }
}

// The staging file takes the last segment, prefixed with a dot and suffixed with ".verkbro.part",
// in the same folder as the target. For "sub/dir\\p q.mpf" both separators become "/" and the
// space becomes %20, giving "/sub/dir/.p%20q.mpf.verkbro.part".
TEST(SmbTarget, TheStagingNameIsBesideTheProgramInItsFolder) {
  struct Case {
    std::string name;
    std::string url;
    std::string stagingUrl;
  };
  const std::string folder = "smb://host/cnc";
  const std::vector<Case> cases = {
      {"prog.mpf", "/prog.mpf", "/.prog.mpf.verkbro.part"},
      {"a b.mpf", "/a%20b.mpf", "/.a%20b.mpf.verkbro.part"},
      {"sub\\p.mpf", "/sub/p.mpf", "/sub/.p.mpf.verkbro.part"},
      {"sub/dir\\p q.mpf", "/sub/dir/p%20q.mpf", "/sub/dir/.p%20q.mpf.verkbro.part"},
  };
  for (const auto& c : cases) {
    const SmbTarget target = SmbTargetIn(folder, c.name);
    EXPECT_EQ(target.url, folder + c.url) << c.name;
    EXPECT_EQ(target.stagingUrl, folder + c.stagingUrl) << c.name;
  }
}

TEST(SmbLogin, TheDomainIsWhatComesBeforeTheFirstBackslash) {
  struct Case {
    std::string name;
    std::string domain;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"WORKSHOP\\cnc", "WORKSHOP", "cnc"},
      {"cnc", "", "cnc"},
      {"\\cnc", "", "cnc"},  // no domain before the backslash
      {"WORKSHOP\\", "WORKSHOP", ""},
      {"A\\b\\c", "A", "b\\c"},  // only the first backslash splits
      {"", "", ""},
  };
  // An empty domain comes both from a name with no backslash and from one that starts with it.
  for (const auto& c : cases) {
    const SmbLogin login = SplitSmbUser(c.name);
    EXPECT_EQ(login.domain, c.domain) << c.name;
    EXPECT_EQ(login.user, c.user) << c.name;
  }
}

// A loopback port whose connections the kernel accepts into the backlog and nobody ever answers.
TEST(SmbClient, ALoadThatFailsSaysWhatIsMissing) {
  // The loader's error text names either the file that would not load or, for a library that
  // loads, the first function it lacks.
  struct Case {
    const char* file;
    std::string named;  // the part of the reason that names what is missing
  };
  const std::vector<Case> cases = {
      {"libverkbro-no-such-library.so.0", "libverkbro-no-such-library.so.0"},
      // A library that loads but is not libsmbclient: the first function it lacks is named.
      {"libc.so.6", "smbc_new_context"},
  };
  for (const auto& c : cases) {
    const SmbClientApi api = LoadSmbClientApi(c.file);
    EXPECT_NE(api.error.find(c.named), std::string::npos) << c.file << ": " << api.error;
  }
  // The process-wide loader must have found the real library with every function resolved, checked
  // here by an empty error and one late symbol.
  const SmbClientApi& real = SmbClient();
  EXPECT_EQ(real.error, "");
  EXPECT_NE(real.smbc_getFunctionClose, nullptr);
}

// Listens on a kernel-chosen loopback port and never accepts, so a client's connect completes into
// the backlog but no byte is ever read or answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  // True once a client's connection waits to be accepted.
  bool Pending() const {
    // A zero time-out makes this a non-blocking check; POLLIN on a listening socket means a
    // connection waits in the backlog.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SilentServer : public TempRootTest {
 protected:
  SilentListener listener;
};

// Only the one-second stall limit can end this PUT, since the server takes the connection but
// never reads the body or replies.
TEST_F(SilentServer, AWebDavPutGivesUpWhenNothingMoves) {
  const std::string file = root.tmp() + "/prog.mpf";
  TempRoot::WriteFile(file, std::string(1000, 'x'));
  FileDescriptor fd;
  ASSERT_TRUE(OpenFileForRead(file, Links::kRefuse, fd).ok());
  WebDavPutOptions options;
  options.stallTimeout = std::chrono::seconds(1);
  const std::string error = WebDavPut(
      options, "http://127.0.0.1:" + std::to_string(listener.port()) + "/dav/prog.mpf", fd.get(), 1000);
  EXPECT_NE(error.find("too slow"), std::string::npos) << error;
}

// The stop is raised once the PUT's connection reaches the backlog, and the PUT must end with the
// abort text within five seconds despite its minute-long stall limit.
TEST_F(SilentServer, AStopRequestEndsAWebDavPutInFlight) {
  const std::string file = root.tmp() + "/prog.mpf";
  TempRoot::WriteFile(file, std::string(1000, 'x'));
  FileDescriptor fd;
  ASSERT_TRUE(OpenFileForRead(file, Links::kFollow, fd).ok());
  WebDavPutOptions options;  // a stall time-out of a minute: not what may end the PUT
  std::string error;
  std::chrono::milliseconds afterStop{};
  {
    StopRaiser stop([&] { return listener.Pending(); });
    error = WebDavPut(options, "http://127.0.0.1:" + std::to_string(listener.port()) + "/dav/prog.mpf",
                      fd.get(), 1000);
    afterStop = stop.SinceRaised();
  }
  EXPECT_EQ(error, "Operation was aborted by an application callback");
  EXPECT_LT(afterStop, std::chrono::seconds(5));
}

// The session itself is made without error; only the login to the silent port fails, and it must
// report ETIMEDOUT after the half-second limit rather than some other error.
TEST_F(SilentServer, AShareLoginGivesUpAfterItsTimeOut) {
  SmbSession session({"root", "secret"}, std::chrono::milliseconds(500));
  ASSERT_EQ(session.Error(), 0);
  const int err = session.OpenFolder("smb://127.0.0.1:" + std::to_string(listener.port()) + "/rw");
  EXPECT_NE(err, 0);
  EXPECT_EQ(err, ETIMEDOUT) << std::strerror(err);
}

}  // namespace
}  // namespace verkbro::test
