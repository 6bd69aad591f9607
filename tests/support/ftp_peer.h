// The real FTP server of the FTP tests: pyftpdlib (Debian's python3-pyftpdlib, run with
// /usr/bin/python3 through tests/peers/ftp-server.py) on 127.0.0.1, one user rooted in a folder, on
// a port the kernel picks; the fixture reads the port from the server's start line. Debug logging
// is on, so Log() shows every command the server received (PORT, STOR, ...). A server can play one
// that knows no rename or renames only onto a free name, and one that takes uploads slowly.
// Stopped by PID when the object goes.
#pragma once

#include <string>

#include "tests/support/child_process.h"

namespace verkbro::test {

// How the server treats RNFR/RNTO.
enum class FtpRename {
  kNormal,       // renames, also onto an existing file
  kUnknown,      // RNFR is answered 502 (not implemented)
  kNoOverwrite,  // RNTO onto an existing file is answered 550
};

struct FtpPeerOptions {
  std::string dir;  // the user's root folder (must exist)
  std::string user = "robot";
  std::string password = "Robot-Secret-1";
  bool writable = true;  // false: the user may not store files
  FtpRename rename = FtpRename::kNormal;
  int readLimit = 0;  // bytes a second the server reads of an upload; 0: no limit
};

class FtpPeer {
 public:
  explicit FtpPeer(FtpPeerOptions options);  // throws std::runtime_error when it does not start
  const FtpPeerOptions& Options() const { return options_; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }  // for [FTPClient] Server
  std::string Log() const { return child_.Log(); }

 private:
  FtpPeerOptions options_;
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace verkbro::test
