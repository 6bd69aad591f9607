// The two transports against real servers: the PUT's headers and credentials as nginx sees them,
// and the share copy into smbd's writable and read-only shares.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "machines/smb_share.h"
#include "machines/webdav_put.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/smbd_peer.h"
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
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string error = WebDavPut(options, url, fd, bytes.size());
    ::close(fd);
    return error;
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

}  // namespace
}  // namespace verkbro::test
