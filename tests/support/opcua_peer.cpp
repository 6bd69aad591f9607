/*
 * Runs the Node.js OPC UA test server as a child process and follows it through its output. Start
 * spawns node with pipes for stdin and output, then starts a reader thread. The thread parses
 * lines such as ENDPOINT, NAMESPACE, CERTIFICATE, SESSION CLOSED and CALLS into fields guarded by
 * mutex_ and wakes waiters through changed_. Start waits for the endpoint, ServiceCalls sends a
 * command and waits for the reply, and Stop kills the child before joining the reader.
 * SharedOpcUaPeer keeps one process-wide instance and restarts it when it is found stopped.
 */
#include "tests/support/opcua_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/wait_until.h"

#ifndef VERKBRO_SOURCE_DIR
#error "VERKBRO_SOURCE_DIR must name the repository root"
#endif

extern char** environ;

namespace verkbro::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartDeadline = std::chrono::seconds(60);
constexpr auto kStopGrace = std::chrono::seconds(5);
// log_ keeps the newest 1 MiB across restarts; runLog_ keeps roughly the first 1 MiB of the
// current run.
constexpr std::size_t kMaxLog = 1 << 20;  // keep the newest 1 MiB of the peer's output

std::string PeerScript() {
  return std::string(VERKBRO_SOURCE_DIR) + "/tests/peers/opcua-server.js";
}

std::string PeerModules() {
  return std::string(VERKBRO_SOURCE_DIR) + "/tests/peers/node_modules/node-opcua/package.json";
}

// Full path of an executable found on PATH, "" when there is none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= bound lets a trailing colon produce a final empty entry. Empty entries mean the current
  // folder, so "/a::/b" is searched as /a, ., /b.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    // Only a regular file the process may execute counts; directories with the same name are
    // skipped.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

std::string JoinMachines(const std::vector<int>& machines) {
  std::string out;
  for (int m : machines) {
    if (!out.empty()) out += ',';
    out += std::to_string(m);
  }
  return out;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Waits for the child up to `grace`; true when it was reaped.
bool WaitFor(pid_t pid, Clock::duration grace) {
  return WaitUntil(
      [pid] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A waitpid error other than EINTR, such as a child already reaped, also ends the wait.
        return r == pid || (r < 0 && errno != EINTR);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(grace), "the peer to end");
}

}  // namespace

std::string OpcUaPeerMissingReason() {
  if (FindOnPath("node").empty())
    return "OPC UA peer skipped: node is not on PATH (scripts/install-deps installs it)";
  if (::access(PeerModules().c_str(), R_OK) != 0) {
    return "OPC UA peer skipped: tests/peers/node_modules is missing (run npm ci in tests/peers, or "
           "scripts/install-deps)";
  }
  return "";
}

OpcUaPeer::OpcUaPeer(OpcUaPeerOptions options) : options_(std::move(options)) {
  // The missing-dependency reason is thrown as the error, so a test can report it.
  if (std::string missing = OpcUaPeerMissingReason(); !missing.empty()) throw std::runtime_error(missing);
  if (options_.dir.empty()) {
    std::string pattern = "/tmp/verkbro-opcua-peer-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ThrowErrno("mkdtemp for the OPC UA peer");
    options_.dir = pattern;
    ownsDir_ = true;
  } else {
    // A given folder is created if needed but never removed; only a folder made here (ownsDir_) is
    // removed.
    std::filesystem::create_directories(options_.dir);
  }
  try {
    Start(options_.port);
  } catch (...) {
    // The constructor failed, so the destructor will not run; the temp folder is removed here
    // before rethrowing.
    if (ownsDir_) {
      std::error_code ec;
      std::filesystem::remove_all(options_.dir, ec);
    }
    throw;
  }
}

OpcUaPeer::~OpcUaPeer() {
  Stop(true);
  if (ownsDir_) {
    std::error_code ec;
    std::filesystem::remove_all(options_.dir, ec);
  }
}

const std::string& OpcUaPeer::Endpoint() const {
  return endpoint_;
}

int OpcUaPeer::Port() const {
  return port_;
}

int OpcUaPeer::NamespaceIndex() const {
  return namespaceIndex_;
}

std::string OpcUaPeer::NamespaceUri() const {
  return namespaceUri_;
}

std::string OpcUaPeer::ServerCertificatePath() const {
  return certificatePath_;
}

std::string OpcUaPeer::Dir() const {
  return options_.dir;
}

std::string OpcUaPeer::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> OpcUaPeer::ClosedSessions() const {
  std::lock_guard lock(mutex_);
  return closedSessions_;
}

bool OpcUaPeer::WaitForClosedSession(const std::string& entry, std::size_t from,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Only entries at index from and later are searched, so a caller can pass
  // ClosedSessions().size() taken before an action to ignore older closes.
  return changed_.wait_for(lock, limit, [&] {
    return from < closedSessions_.size() &&
           std::find(closedSessions_.begin() + static_cast<std::ptrdiff_t>(from), closedSessions_.end(),
                     entry) != closedSessions_.end();
  });
}

std::map<std::string, long> OpcUaPeer::ServiceCalls() {
  if (!Running() || stdinFd_ < 0) throw std::runtime_error("OPC UA test peer is not running");
  long before = 0;
  {
    std::lock_guard lock(mutex_);
    // Each reply bumps serviceCallsAnswers_, so waiting for it to pass this snapshot waits for the
    // reply to this command, not an earlier one.
    before = serviceCallsAnswers_;
  }
  // A peer that has just died must not take this process with it: SIGPIPE is held back for the
  // write and a pending one is taken off again.
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  const char command[] = "CALLS\n";
  ssize_t written;
  do {
    written = ::write(stdinFd_, command, sizeof command - 1);
  } while (written < 0 && errno == EINTR);
  // errno is saved before pthread_sigmask and sigtimedwait can change it. A short write also
  // counts as failure.
  const int writeError = errno;
  if (written < 0 && writeError == EPIPE) {
    // A zero timeout takes a SIGPIPE that is already pending, so it is not delivered once the mask
    // is restored.
    const timespec none{};
    ::sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (written != static_cast<ssize_t>(sizeof command - 1)) {
    errno = writeError;
    ThrowErrno("asking the OPC UA test peer for its call counts");
  }
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return serviceCallsAnswers_ > before; }))
    throw std::runtime_error("OPC UA test peer did not report its call counts within 10 s");
  return serviceCalls_;
}

bool OpcUaPeer::Running() const {
  if (pid_ <= 0) return false;
  // Peeks without reaping, so Stop still owns the wait.
  siginfo_t info{};
  info.si_pid = 0;
  // WNOWAIT leaves an exited child unreaped; si_pid stays 0 while it still runs. A failed waitid
  // counts as not running.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

void OpcUaPeer::Kill() {
  Stop(false);
}

void OpcUaPeer::Restart() {
  Stop(true);
  // The port reported last is reused, so the endpoint a test already holds stays valid.
  Start(port_ > 0 ? port_ : options_.port);
}

void OpcUaPeer::Start(int port) {
  const std::string node = FindOnPath("node");
  if (node.empty()) throw std::runtime_error(OpcUaPeerMissingReason());

  // The 60 s deadline covers all attempts together; retries for a busy port stop after 10 s.
  const auto deadline = Clock::now() + kStartDeadline;
  const auto busyDeadline = Clock::now() + std::chrono::seconds(10);
  for (int attempt = 1;; ++attempt) {
    int in[2], out[2], wake[2];
    // O_CLOEXEC keeps these pipes out of the child except for the dup2'd copies on its stdin,
    // stdout and stderr.
    if (::pipe2(in, O_CLOEXEC) != 0) ThrowErrno("pipe for the OPC UA peer");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      ThrowErrno("pipe for the OPC UA peer");
    }
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      ThrowErrno("pipe for the OPC UA peer");
    }

    std::vector<std::string> args = {
        node,         PeerScript(),         "--dir",      options_.dir,
        "--port",     std::to_string(port), "--user",     options_.user,
        "--password", options_.password,    "--machines", JoinMachines(options_.machines)};
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      for (int fd : {in[1], out[0], wake[0], wake[1]}) ::close(fd);
      // posix_spawn returns its error code instead of setting errno.
      errno = rc;
      ThrowErrno("cannot start " + node);
    }

    {
      std::lock_guard lock(mutex_);
      // Per-run state is reset so a stale endpoint from an earlier run cannot count as ready; log_
      // is kept and gets a separator line instead.
      endpoint_.clear();
      outputClosed_ = false;
      partialLine_.clear();
      runLog_.clear();
      if (!log_.empty()) log_ += "--- peer started again ---\n";
    }
    pid_ = pid;
    stdinFd_ = in[1];
    wakeReadFd_ = wake[0];
    wakeWriteFd_ = wake[1];
    reader_ = std::thread([this, fd = out[0], wakeFd = wake[0]] { ReadOutput(fd, wakeFd); });

    bool ready = false;
    bool exited = false;
    {
      std::unique_lock lock(mutex_);
      // The wait ends on the endpoint line or on the end of the output, whichever comes first, or
      // at the deadline.
      changed_.wait_until(lock, deadline, [&] { return !endpoint_.empty() || outputClosed_; });
      ready = !endpoint_.empty();
      exited = outputClosed_;
    }
    if (ready) return;

    // Not ready: the child is killed at once and the reader joined before runLog_ is read.
    Stop(false);
    std::string log;
    {
      std::lock_guard lock(mutex_);
      log = runLog_;
    }
    // A fixed port may briefly still be held (by a connection of the previous server, or by
    // someone else): try again for up to 10 s.
    bool portBusy = log.find("EADDRINUSE") != std::string::npos;
    // Only a fixed port is retried, since with port 0 the choice is left to the peer.
    if (port != 0 && portBusy && Clock::now() < busyDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    throw std::runtime_error(
        std::string("OPC UA test peer ") +
        (exited ? "exited before it reported its endpoint" : "did not report its endpoint within 60 s") +
        " (port " + std::to_string(port) + ", attempt " + std::to_string(attempt) + ", folder " +
        options_.dir + "); its output:\n" + log);
  }
}

void OpcUaPeer::Stop(bool gently) {
  if (pid_ > 0) {
    bool gone = false;
    if (gently) {
      ::kill(pid_, SIGTERM);
      gone = WaitFor(pid_, kStopGrace);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      WaitFor(pid_, std::chrono::hours(1));
    }
    pid_ = -1;
  }
  CloseFd(stdinFd_);
  // Closing the write end wakes the reader (POLLHUP) even when something else still holds the
  // child's output pipe open (a forked test process, say).
  CloseFd(wakeWriteFd_);
  // The reader is joined before wakeReadFd_ is closed, because the thread still polls that
  // descriptor.
  if (reader_.joinable()) reader_.join();
  CloseFd(wakeReadFd_);
}

void OpcUaPeer::ReadOutput(int fd, int wakeFd) {
  int logFile = ::open((options_.dir + "/peer.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  char buf[8192];
  bool woken = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // After the wake-up only what is already buffered is read.
    int n = ::poll(fds, woken ? 1 : 2, woken ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!woken && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      woken = true;
      continue;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // 0 means end-of-file: every writer of the child's output has closed it.
    if (got <= 0) break;
    if (logFile >= 0) {
      ssize_t ignored = ::write(logFile, buf, static_cast<size_t>(got));
      (void)ignored;
    }
    std::lock_guard lock(mutex_);
    log_.append(buf, static_cast<size_t>(got));
    // Trimming from the front keeps the newest output.
    if (log_.size() > kMaxLog) log_.erase(0, log_.size() - kMaxLog);
    // Appending stops once runLog_ reaches the cap, so it can exceed 1 MiB by at most one buffer.
    if (runLog_.size() < kMaxLog) runLog_.append(buf, static_cast<size_t>(got));
    partialLine_.append(buf, static_cast<size_t>(got));
    std::size_t nl;
    // Output arrives in arbitrary pieces; only complete lines are parsed, and the remainder waits
    // in partialLine_.
    while ((nl = partialLine_.find('\n')) != std::string::npos) {
      std::string line = partialLine_.substr(0, nl);
      partialLine_.erase(0, nl + 1);
      if (line.rfind("NAMESPACE ", 0) == 0) {
        std::string rest = line.substr(10);
        std::size_t sp = rest.find(' ');
        // "NAMESPACE 3 abc" gives index 3 and URI "abc"; with no space after the index the URI is
        // "".
        namespaceIndex_ = std::atoi(rest.substr(0, sp).c_str());
        namespaceUri_ = sp == std::string::npos ? "" : rest.substr(sp + 1);
      } else if (line.rfind("CERTIFICATE ", 0) == 0) {
        certificatePath_ = line.substr(12);
      } else if (line.rfind("ENDPOINT ", 0) == 0) {
        std::string endpoint = line.substr(9);
        std::size_t colon = endpoint.rfind(':');
        port_ = colon == std::string::npos ? 0 : std::atoi(endpoint.c_str() + colon + 1);
        endpoint_ = endpoint;
        changed_.notify_all();
      } else if (line.rfind("SESSION CLOSED ", 0) == 0) {
        closedSessions_.push_back(line.substr(15));
        changed_.notify_all();
      } else if (line.rfind("CALLS ", 0) == 0) {
        // Each reply replaces the whole map. "CALLS a=4 b=2" gives {a: 4, b: 2}; items without '='
        // are skipped.
        serviceCalls_.clear();
        std::istringstream counts(line.substr(6));
        for (std::string item; counts >> item;) {
          const std::size_t eq = item.find('=');
          if (eq != std::string::npos) serviceCalls_[item.substr(0, eq)] = std::atol(item.c_str() + eq + 1);
        }
        ++serviceCallsAnswers_;
        changed_.notify_all();
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Setting outputClosed_ lets Start stop waiting for an endpoint that will never come.
    outputClosed_ = true;
  }
  changed_.notify_all();
  if (logFile >= 0) ::close(logFile);
  ::close(fd);
}

OpcUaPeer& SharedOpcUaPeer() {
  static std::mutex mutex;
  // Created on first use and kept until static destruction; the mutex serialises creation and
  // restarts across threads.
  static std::unique_ptr<OpcUaPeer> peer;
  std::lock_guard lock(mutex);
  if (!peer) {
    peer = std::make_unique<OpcUaPeer>();
  } else if (!peer->Running()) {
    peer->Restart();  // a test killed it and left it down
  }
  return *peer;
}

}  // namespace verkbro::test
