/*
 * Starts a program with stdin from /dev/null and with stdout and stderr sharing one pipe; a reader
 * thread collects the output into a bounded log. WaitFor waits on the condition the reader signals
 * until a regular expression matches, the output ends or the deadline passes. Stop, also run by
 * the destructor, sends SIGTERM and then SIGKILL after the grace time.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tests/support/wait_until.h"

extern char** environ;

namespace verkbro::test {

namespace {
constexpr std::size_t kMaxLog = 1 << 20;  // the newest 1 MiB of output is kept
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int pipeFds[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child, which gets the write end only as
  // its duplicated stdout and stderr.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const std::string& add : env) {
    const std::string name = add.substr(0, add.find('=') + 1);
    // The prefix includes '=', so "FOO=1" replaces FOO but not FOOBAR.
    std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    environment.push_back(add);
  }
  std::vector<char*> args, envp;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    pid_ = -1;
    throw std::system_error(rc, std::generic_category(), "spawn " + argv[0]);
  }
  reader_ = std::thread([this, fd = pipeFds[0]] { Read(fd); });
}

ChildProcess::~ChildProcess() {
  Stop();
  // The join waits for end of file, which comes only when every copy of the write end is closed.
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::Read(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      eof_ = true;
      changed_.notify_all();
      break;
    }
    log_.append(buf, static_cast<std::size_t>(n));
    // Only the newest kMaxLog bytes stay, so a pattern can match only output still held.
    if (log_.size() > kMaxLog) log_.erase(0, log_.size() - kMaxLog);
    changed_.notify_all();
  }
  ::close(fd);
}

std::optional<std::vector<std::string>> ChildProcess::WaitFor(const std::string& pattern,
                                                              std::chrono::milliseconds deadline) {
  const std::regex re(pattern);
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(mutex_);
  for (;;) {
    std::smatch m;
    if (std::regex_search(log_, m, re)) {
      std::vector<std::string> groups;
      for (const auto& g : m) groups.push_back(g.str());
      return groups;
    }
    // The log is searched before the end is checked, so output written just before exit can still
    // match.
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
  }
}

std::string ChildProcess::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool ChildProcess::Running() {
  if (pid_ < 0 || exited_) return false;
  int status = 0;
  // A child can be reaped only once, so exited_ keeps the result for later calls and for Stop.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (!WaitUntil([this] { return !Running(); }, grace, "the child to end")) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
  }
}

}  // namespace verkbro::test
