/*
 * Starts, watches and stops daemon peers by PID. A caller picks a candidate port, lets
 * StartOnAFreePort retry when another process took it, spawns the daemon with posix_spawn in a
 * process group of its own with output appended to a file and TZ replaced, polls it with
 * DaemonRunning, and ends it with StopDaemon, which signals the pid and its group and escalates to
 * SIGKILL.
 */
#include "tests/support/loopback_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/wait_until.h"

// StartDaemon copies this environment for the child.
extern char** environ;

namespace verkbro::test {

int PickLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // The socket is closed on return, which releases the port again; it is only likely to stay
    // free.
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string StartOnAFreePort(const std::function<bool(std::string& why)>& tryStart) {
  std::string why;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (tryStart(why)) return "";
    // Any other failure stops the retries at once, so a broken configuration is reported after one
    // try.
    if (why.find("Address already in use") == std::string::npos) break;
  }
  return why;
}

std::string FindProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The sbin folders come last, so PATH entries win; empty entries, as from "::", are skipped
  // below.
  dirs += ":/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    const std::string full = dir + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
  }
  return "";
}

pid_t StartDaemon(const std::vector<std::string>& args, const std::string& output) {
  if (args.empty()) return -1;
  // A name holding "/" is used as given, relative to the working folder when not absolute.
  const std::string program = args[0].find('/') != std::string::npos ? args[0] : FindProgram(args[0]);
  if (program.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The dup2 runs after the open of fd 1, so stderr lands in the same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn takes writable char pointers; the copies give them and must outlive the call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Every existing TZ entry is dropped, so the child sees exactly the one added next.
    if (std::string(*e).rfind("TZ=", 0) != 0) env.emplace_back(*e);
  }
  env.emplace_back("TZ=Europe/Oslo");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Its own process group: a daemon that signals its group at exit (smbd) reaches only itself and
  // its children, never the test.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 with POSIX_SPAWN_SETPGROUP makes the child's pid its group id, which StopDaemon
  // reaches through -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool DaemonRunning(pid_t pid, int* status) {
  if (pid <= 0) return false;
  int st = 0;
  // 0 from WNOHANG means still running; -1, as for a pid already reaped, counts as not running.
  const pid_t got = ::waitpid(pid, &st, WNOHANG);
  if (got == 0) return true;
  if (got == pid && status != nullptr) *status = st;
  return false;
}

void StopDaemon(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Children of the daemon (smbd forks one per client) are in its group.
  ::kill(-pid, SIGTERM);
  int status = 0;
  // Polls every 20 ms for up to grace; if the daemon is still there, SIGKILL goes to the group,
  // which includes pid itself, and a blocking waitpid reaps it.
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, grace, "the daemon to end",
                 std::chrono::milliseconds(20))) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

std::string ReadText(const std::string& file) {
  // Binary mode keeps the bytes unchanged; a file that cannot be opened yields an empty string.
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace verkbro::test
