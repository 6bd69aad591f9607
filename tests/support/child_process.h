// A test peer run as a child process: started with an argument vector (never through a shell), its
// stdout and stderr collected into one log by a reader thread, waited on for a line it prints, and
// stopped by PID (SIGTERM, then SIGKILL after a grace period) when the object goes.
//
// Threading: driven from one thread (the test's); the reader thread only appends to the log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace verkbro::test {

class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH when it holds no "/") with argv; env entries "NAME=value" are
  // added to this process's environment. Throws std::system_error when the spawn fails.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();  // Stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the log matches pattern (searched, ECMAScript) and returns the match's groups
  // (group 0 first); nullopt when the deadline passes or the child ends first.
  std::optional<std::vector<std::string>> WaitFor(
      const std::string& pattern, std::chrono::milliseconds deadline = std::chrono::seconds(30));

  std::string Log() const;  // everything it printed so far
  pid_t Pid() const { return pid_; }
  bool Running();  // false once the child has ended (reaps it)
  // SIGTERM, then SIGKILL after grace; waits until it is gone. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void Read(int fd);

  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string log_;
  bool eof_ = false;
};

}  // namespace verkbro::test
