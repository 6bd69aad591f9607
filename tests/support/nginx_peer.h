// A real WebDAV server for tests: nginx (Debian nginx-light) on 127.0.0.1, run as
// "nginx -p <dir> -c <conf>" in the foreground as one process, everything (configuration, pid,
// logs, body temp files, the served folder) in its own temp folder, stopped by PID.
//
// It serves PUT (dav_methods PUT, no size limit) below two locations of one folder:
//   /dav/   without authentication;
//   /auth/  with basic authentication for exactly the one user and password given.
// nginx does not report its port: the fixture picks a free one and picks another when nginx
// exits on a bind conflict. Ready once nginx has written its pid file (after it has bound).
//
// Threading: the test's thread only.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace verkbro::test {

struct NginxPeerOptions {
  std::string user = "davuser";
  std::string password = "Dav-Secret-7";
};

class NginxPeer {
 public:
  // Starts nginx; throws std::runtime_error with nginx's output when it does not come up.
  explicit NginxPeer(NginxPeerOptions options = {});
  ~NginxPeer();  // stops it by PID and removes its folder
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/dav" and ".../auth" (no trailing "/").
  std::string DavUrl() const;
  std::string AuthUrl() const;
  // The folder both locations serve: <root>/dav/... and <root>/auth/... hold the files PUT there.
  std::string Root() const { return dir_ + "/www"; }
  // The bytes of a file PUT to a location ("dav" or "auth") under a name; nullopt when absent.
  std::optional<std::string> Stored(const std::string& location, const std::string& name) const;
  // One line per request: request line|status|Content-Length|Content-Type|Accept|User-Agent|Expect|
  // Authorization ("-" for an absent header), oldest first.
  // nginx logs a request after it has answered it: AccessLog waits (up to 10 s) until at least
  // `lines` requests are logged.
  std::string AccessLog(std::size_t lines = 0) const;
  std::string Log() const;  // error and access logs
  bool Running() const;

 private:
  bool TryStart(std::string& why);

  NginxPeerOptions options_;
  std::string dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// Why an nginx peer cannot run here ("" when it can): nginx or openssl missing.
std::string NginxPeerMissingReason();

#define VERKBRO_REQUIRE_NGINX_PEER()                                       \
  do {                                                                     \
    const std::string why_ = ::verkbro::test::NginxPeerMissingReason();    \
    if (!why_.empty()) GTEST_SKIP() << "nginx peer unavailable: " << why_; \
  } while (false)

}  // namespace verkbro::test
