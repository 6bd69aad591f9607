#include "tests/support/file_faults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/service_account.h"
#include "tests/support/wait_until.h"

namespace verkbro::test {

FifoWatchdog::FifoWatchdog(std::string path, std::chrono::milliseconds patience) : path_(std::move(path)) {
  if (mkfifo(path_.c_str(), 0666) != 0) ADD_FAILURE() << "mkfifo " << path_;
  thread_ = std::thread([this, patience] {
    if (WaitUntil([this] { return stop_.load(); }, patience, "the stop")) return;
    // A reader end releases a blocked writer; with it held, a writer end releases a blocked reader.
    const int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    blocked_ = true;
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
  });
}

FifoWatchdog::~FifoWatchdog() {
  stop_ = true;
  thread_.join();
}

std::set<std::string> FolderNames(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

namespace {

// Runs body in a child, as nobody when `as_nobody`; what it returned, nullopt when it did not run.
std::optional<bool> RunInChild(bool as_nobody, const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (as_nobody && (setgid(kServiceGroup) != 0 || setuid(kServiceAccount) != 0)) _exit(2);
    _exit(body() ? 1 : 0);
  }
  int status = 0;
  const bool waited = waitpid(child, &status, 0) == child;
  if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return WEXITSTATUS(status) == 1;
}

}  // namespace

std::optional<bool> RunWithoutWriteRight(const std::string& folder, const std::function<bool()>& body) {
  const bool root = geteuid() == 0;
  if (chmod(folder.c_str(), 0555) != 0) return std::nullopt;
  // The child must reach the folder: every folder above it becomes traversable.
  if (root) MakeFoldersAboveTraversable(folder);
  const std::optional<bool> result = RunInChild(root, body);
  chmod(folder.c_str(), 0755);
  return result;
}

std::optional<bool> RunAsNobody(const std::string& reach, const std::function<bool()>& body) {
  if (geteuid() != 0) return std::nullopt;
  MakeFoldersAboveTraversable(reach + "/");
  return RunInChild(true, body);
}

}  // namespace verkbro::test
