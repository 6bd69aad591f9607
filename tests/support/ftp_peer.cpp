/*
 * Turns FtpPeerOptions into the command line of the Python FTP server script, starts it as a
 * ChildProcess and reads back the port it reports. Port 0 in the arguments lets the kernel choose;
 * the constructor blocks until the start line appears or the wait fails.
 */
#include "tests/support/ftp_peer.h"

#include <stdexcept>
#include <vector>

namespace verkbro::test {

namespace {

std::vector<std::string> Arguments(const FtpPeerOptions& o) {
  // Indexed by the FtpRename value, so the order must match the enum: kNormal 0, kUnknown 1,
  // kNoOverwrite 2.
  static const char* const kRename[] = {"normal", "unknown", "no-overwrite"};
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(VERKBRO_SOURCE_DIR) + "/tests/peers/ftp-server.py",
                                "-i",
                                "127.0.0.1",
                                "-p",
                                "0",
                                "-D",
                                "-u",
                                o.user,
                                "-P",
                                o.password,
                                "-d",
                                o.dir,
                                "--rename",
                                kRename[static_cast<int>(o.rename)],
                                "--read-limit",
                                std::to_string(o.readLimit)};
  if (o.writable) argv.push_back("-w");
  return argv;
}

}  // namespace

// Members start in declaration order, so options_ is already filled when child_ builds its
// arguments from it.
FtpPeer::FtpPeer(FtpPeerOptions options) : options_(std::move(options)), child_(Arguments(options_)) {
  // Group 1 captures the port digits; WaitFor's default 30 s deadline applies, and on failure the
  // server's log goes into the exception.
  const auto started = child_.WaitFor(R"(starting FTP server on 127\.0\.0\.1:(\d+))");
  if (!started) throw std::runtime_error("pyftpdlib did not start:\n" + child_.Log());
  port_ = std::stoi((*started)[1]);
}

}  // namespace verkbro::test
