/*
 * Starts a node SOAP server as a child process and lets the test talk to it only through files in
 * a private temp folder. The constructor spawns the server with its output appended to peer.log,
 * and polls that log for the "ENDPOINT <url>" line that yields url_. The server's stdin is a pipe
 * whose write end stays with this object, so the child sees end-of-file when Stop closes it or
 * this process dies. SetScenario, Requests, Clear and Received then read or replace files below
 * dir_, and Stop ends the child and deletes the folder.
 */
#include "tests/support/sap_soap_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/wait_until.h"

#ifndef VERKBRO_SOURCE_DIR
#error "VERKBRO_SOURCE_DIR must name the repository root"
#endif

extern char** environ;

namespace verkbro::test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

std::string PeersDir() {
  return std::string(VERKBRO_SOURCE_DIR) + "/tests/peers";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string NodeOnPath() {
  const char* path = std::getenv("PATH");
  // With PATH unset a fixed default list is searched; an empty entry means the current directory.
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      // c lies in 0..31 here, so the high hex digit is always 0 or 1.
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string SapSoapPeerMissingReason() {
  if (NodeOnPath().empty())
    return "SAP SOAP peer skipped: node is not on PATH (scripts/install-deps installs it)";
  // Readable package.json is taken as the sign that the soap package is installed.
  if (::access((PeersDir() + "/node_modules/soap/package.json").c_str(), R_OK) != 0) {
    return "SAP SOAP peer skipped: tests/peers/node_modules is missing (run scripts/install-deps)";
  }
  return "";
}

SapSoapPeer::SapSoapPeer() {
  if (std::string missing = SapSoapPeerMissingReason(); !missing.empty()) throw std::runtime_error(missing);
  std::string pattern = "/tmp/verkbro-sap-soap-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp for the SAP SOAP peer failed");
  dir_ = pattern;

  int in[2];
  // O_CLOEXEC keeps the write end out of the child. The read end still reaches the child's stdin
  // through dup2, which leaves fd 0 without the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe for the SAP SOAP peer failed");
  const std::string logPath = dir_ + "/peer.log";
  std::string node = NodeOnPath();
  std::vector<std::string> args = {node, PeersDir() + "/sap-soap-server.js", "--dir", dir_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Stderr is joined to the same log, so startup errors also appear in the exception text.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int rc = ::posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  stdinFd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + node);
  }

  // Ends on the first of: the endpoint reported, the peer gone.
  bool reported = false;
  WaitUntil(
      [&] {
        const std::string log = Log();
        // A match counts only once its newline has arrived, so a half-written URL is never taken;
        // 9 is the length of "ENDPOINT ".
        if (const auto at = log.find("ENDPOINT ");
            at != std::string::npos && log.find('\n', at) != std::string::npos) {
          url_ = log.substr(at + 9, log.find('\n', at) - at - 9);
          reported = true;
          return true;
        }
        int status = 0;
        // If the child has already exited, pid_ is cleared and the wait ends at once instead of
        // running out the 60 s.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
      },
      std::chrono::seconds(60), "the peer's endpoint", std::chrono::milliseconds(20));
  if (reported) return;
  // The log is read before Stop, because Stop deletes the folder that holds peer.log.
  const std::string log = Log();
  Stop();
  throw std::runtime_error("SAP SOAP peer did not report its endpoint; its output:\n" + log);
}

SapSoapPeer::~SapSoapPeer() {
  Stop();
}

void SapSoapPeer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A result other than 0 means the child was reaped or waitpid failed; either ends the wait.
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(5),
                   "the peer to end")) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // Every resource is reset after release, so Stop may run twice, once on a failed start and once
  // more from the destructor.
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

void SapSoapPeer::SetScenario(const std::string& json) const {
  // Through a temp file and a rename, so the peer never reads half a scenario.
  const std::string temp = dir_ + "/scenario.json.tmp";
  // The server sees either the old file or the new one, because rename replaces the target in one
  // step within the folder.
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << json;
  fs::rename(temp, dir_ + "/scenario.json");
}

std::string SapSoapPeer::Wsdl() const {
  return SapWsdl(url_);
}

std::string SapWsdl(const std::string& url) {
  std::string wsdl = ReadAll(PeersDir() + "/sap-interface.wsdl");
  const auto at = wsdl.find("location=\"LOCATION\"");
  // 19 is the length of location="LOCATION"; only its first occurrence is replaced, and a WSDL
  // without it is returned unchanged.
  if (at != std::string::npos) wsdl.replace(at, 19, "location=\"" + url + "\"");
  return wsdl;
}

std::vector<std::string> SapSoapPeer::Requests(const std::string& op) const {
  std::vector<std::string> files;
  std::error_code ec;
  const std::string suffix = "-" + op + ".xml";
  // A soap folder that does not exist yet gives no entries, with the error kept in ec.
  for (const auto& entry : fs::directory_iterator(dir_ + "/soap", ec)) {
    const std::string name = entry.path().filename().string();
    if (op.empty() || (name.size() > suffix.size() &&
                       name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0))
      files.push_back(entry.path().string());
  }
  // The journal names begin with the sequence number, so sorting the paths as strings puts the
  // oldest request first.
  std::sort(files.begin(), files.end());
  std::vector<std::string> bodies;
  for (const auto& f : files) bodies.push_back(ReadAll(f));
  return bodies;
}

void SapSoapPeer::Clear() const {
  std::error_code ec;
  for (const char* sub : {"/soap", "/received"}) {
    // Errors are collected in ec and ignored, so a missing folder or a failed remove does not stop
    // the clearing.
    for (const auto& entry : fs::directory_iterator(dir_ + sub, ec)) fs::remove(entry.path(), ec);
  }
}

std::string SapSoapPeer::Received(const std::string& name) const {
  return ReadAll(dir_ + "/received/" + name);
}

std::string SapSoapPeer::Log() const {
  return ReadAll(dir_ + "/peer.log");
}

}  // namespace verkbro::test
