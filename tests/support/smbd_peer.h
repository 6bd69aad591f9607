// A real SMB server for tests: Samba's smbd on 127.0.0.1 from a temp smb.conf, in the foreground
// ("smbd --foreground --no-process-group"), every state, lock, private, log and pid folder and its
// tdbsam password database in its own temp folder, stopped by PID.
//
// Two shares: "rw" (writable) and "ro" (read-only). The password database holds root with the
// given password (smbd runs as root and maps the login to root; no system user is added).
// smbd does not report its port: the fixture picks a free one and picks another when smbd logs
// "Address already in use". It counts as ready only once an SMB login to "rw" succeeds.
//
// Threading: the test's thread only.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace verkbro::test {

class SmbdPeer {
 public:
  // Starts smbd; throws std::runtime_error with its log when it does not come up.
  explicit SmbdPeer(std::string password = "Smb-Secret-3");
  ~SmbdPeer();  // stops it by PID and removes its folder
  SmbdPeer(const SmbdPeer&) = delete;
  SmbdPeer& operator=(const SmbdPeer&) = delete;

  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // "smb://127.0.0.1:<port>/<share>".
  std::string Url(const std::string& share) const;
  // The folder a share serves ("rw" or "ro").
  std::string SharePath(const std::string& share) const { return dir_ + "/" + share; }
  std::string Log() const;

 private:
  bool TryStart(std::string& why);
  bool LoginWorks();

  std::string dir_;
  std::string user_ = "root";
  std::string password_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// Why an smbd peer cannot run here ("" when it can): smbd or smbpasswd missing, or not root.
std::string SmbdPeerMissingReason();

#define VERKBRO_REQUIRE_SMBD_PEER()                                       \
  do {                                                                    \
    const std::string why_ = ::verkbro::test::SmbdPeerMissingReason();    \
    if (!why_.empty()) GTEST_SKIP() << "smbd peer unavailable: " << why_; \
  } while (false)

}  // namespace verkbro::test
