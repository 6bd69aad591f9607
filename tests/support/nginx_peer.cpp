/*
 * Runs nginx as a throwaway WebDAV server for tests, with all of its files kept in a fresh temp
 * folder. The constructor makes the folder and an htpasswd entry whose hash comes from openssl.
 * StartOnAFreePort then calls TryStart, which picks a loopback port, writes the configuration,
 * launches nginx and waits for its pid file. Accessors build URLs, read stored files and read
 * logs. The destructor stops the process and deletes the folder.
 */
#include "tests/support/nginx_peer.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "tests/support/loopback_daemon.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

namespace verkbro::test {

namespace {

namespace fs = std::filesystem;

// The apr1 hash of password, made by openssl; "" on failure.
std::string Apr1Hash(const std::string& password, const std::string& dir) {
  // The password goes through a file on openssl's stdin, not the command line. The result is ""
  // when popen fails or openssl prints nothing.
  const std::string pwFile = dir + "/pw.txt";
  TempRoot::WriteFile(pwFile, password + "\n");
  const std::string cmd = "openssl passwd -apr1 -stdin < '" + pwFile + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  // The file holding the clear password is deleted before the hash is returned.
  fs::remove(pwFile);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Config(const std::string& dir, int port) {
  // With daemon and master_process off, nginx stays one foreground process, so the PID from
  // StartDaemon is the server itself. Every temp and log path is under dir, so nginx writes
  // nothing outside it. client_max_body_size 0 lifts the upload limit.
  return "daemon off;\n"
         "master_process off;\n"
         "pid " +
         dir +
         "/nginx.pid;\n"
         "error_log " +
         dir +
         "/error.log info;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         // One line per request with the headers the tests look at, fields separated by "|".
         "  log_format verkbro '$request|$status|$content_length|$content_type|$http_accept|$http_user_agent|"
         "$http_expect|$http_authorization';\n"
         "  access_log " +
         dir +
         "/access.log verkbro;\n"
         "  client_body_temp_path " +
         dir +
         "/body;\n"
         "  proxy_temp_path " +
         dir +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         dir +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         dir +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         dir +
         "/scgi;\n"
         "  client_max_body_size 0;\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) +
         ";\n"
         "    root " +
         dir +
         "/www;\n"
         "    location /dav/ { dav_methods PUT; }\n"
         "    location /auth/ {\n"
         "      dav_methods PUT;\n"
         "      auth_basic \"dav\";\n"
         "      auth_basic_user_file " +
         dir +
         "/htpasswd;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

}  // namespace

std::string NginxPeerMissingReason() {
  if (FindProgram("nginx").empty()) return "nginx is not installed (Debian package nginx-light)";
  if (FindProgram("openssl").empty()) return "openssl is not installed";
  return "";
}

NginxPeer::NginxPeer(NginxPeerOptions options) : options_(std::move(options)) {
  std::string pattern = (fs::temp_directory_path() / "verkbro-nginx-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the folder's real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for nginx");
  dir_ = pattern;
  fs::create_directories(dir_ + "/www/dav");
  fs::create_directories(dir_ + "/www/auth");
  const std::string hash = Apr1Hash(options_.password, dir_);
  if (hash.empty()) throw std::runtime_error("openssl passwd -apr1 failed");
  TempRoot::WriteFile(dir_ + "/htpasswd", options_.user + ":" + hash + "\n");

  const std::string why = StartOnAFreePort([this](std::string& reason) { return TryStart(reason); });
  if (why.empty()) return;
  // The logs are read before the folder is removed, so the exception can still carry nginx's
  // output.
  const std::string log = Log();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  throw std::runtime_error("nginx did not start: " + why + "\n" + log);
}

bool NginxPeer::TryStart(std::string& why) {
  port_ = PickLoopbackPort();
  const std::string conf = dir_ + "/nginx.conf";
  TempRoot::WriteFile(conf, Config(dir_, port_));
  // A pid file left by an earlier attempt is removed first, so only the new process's file can
  // signal readiness.
  fs::remove(dir_ + "/nginx.pid");
  pid_ =
      StartDaemon({"nginx", "-p", dir_ + "/", "-e", dir_ + "/error.log", "-c", conf}, dir_ + "/output.log");
  if (pid_ < 0) {
    why = "cannot start nginx";
    return false;
  }
  bool ended = false;
  if (WaitUntil(
          [&] {
            // Ready when the pid file begins with this process's PID. If the process ends first,
            // ended stops the wait early so the logs can explain why.
            if (ReadText(dir_ + "/nginx.pid").find(std::to_string(pid_)) == 0) return true;
            ended = !DaemonRunning(pid_);
            return ended;
          },
          std::chrono::seconds(30), "nginx's pid file", std::chrono::milliseconds(20))) {
    if (!ended) return true;
    pid_ = -1;
    why = ReadText(dir_ + "/error.log") + ReadText(dir_ + "/output.log");
    return false;
  }
  // Timed out with the process still alive: it is stopped so the next attempt starts clean.
  StopDaemon(pid_);
  pid_ = -1;
  why = "nginx wrote no pid file within 30 s";
  return false;
}

NginxPeer::~NginxPeer() {
  StopDaemon(pid_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string NginxPeer::DavUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/dav";
}

std::string NginxPeer::AuthUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/auth";
}

std::optional<std::string> NginxPeer::Stored(const std::string& location, const std::string& name) const {
  return TempRoot::ReadFile(Root() + "/" + location + "/" + name);
}

std::string NginxPeer::AccessLog(std::size_t lines) const {
  std::string log;
  // The caller compares the lines returned, which show what was logged instead.
  WaitUntil(
      [&] {
        log = ReadText(dir_ + "/access.log");
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= lines;
      },
      std::chrono::seconds(10), std::to_string(lines) + " access log lines");
  return log;
}

std::string NginxPeer::Log() const {
  return ReadText(dir_ + "/error.log") + ReadText(dir_ + "/access.log") + ReadText(dir_ + "/output.log");
}

bool NginxPeer::Running() const {
  // Signal 0 only checks that the process still exists; nothing is delivered.
  return pid_ > 0 && ::kill(pid_, 0) == 0;
}

}  // namespace verkbro::test
