// Helpers for tests of code that reads and replaces files: files that are no regular files, faults
// injected into the platform file writer, and folders the code may not write.
//
// Threading: use from the test's main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/file_io.h"

namespace verkbro::test {

// A FIFO at `path`, made when constructed, with a watchdog: should code under test block on
// opening it (an open without O_NONBLOCK waits for the other end for ever), the watchdog opens
// both ends after `patience`, so the blocked call returns and the test can fail instead of
// hanging. The FIFO is left in place when the object ends.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string path, std::chrono::milliseconds patience = std::chrono::seconds(3));
  ~FifoWatchdog();
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

  // True when the watchdog had to open the FIFO: the code under test blocked on it.
  bool Blocked() const { return blocked_; }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> blocked_{false};
  std::thread thread_;
};

// Installs a file-step hook while it lives and restores the one it replaced.
class ScopedFileStepHook {
 public:
  explicit ScopedFileStepHook(FileStepHook hook) : previous_(SetFileStepHookForTest(std::move(hook))) {}
  ~ScopedFileStepHook() { SetFileStepHookForTest(std::move(previous_)); }
  ScopedFileStepHook(const ScopedFileStepHook&) = delete;
  ScopedFileStepHook& operator=(const ScopedFileStepHook&) = delete;

 private:
  FileStepHook previous_;
};

// Fails every file step `step` with errno `error` while it lives.
inline FileStepHook FailStep(FileStep step, int error) {
  return [step, error](FileStep s, const std::string&) { return s == step ? error : 0; };
}

// The names in a folder (not recursive).
std::set<std::string> FolderNames(const std::string& folder);

// Runs `body` in a child process that may not write `folder` (mode 0555; as root the child runs as
// the user "nobody", for whom the folders above are made traversable). Returns what body returned;
// std::nullopt when the child could not be run. The child works on its copy of the parent's objects.
std::optional<bool> RunWithoutWriteRight(const std::string& folder, const std::function<bool()>& body);

// Runs `body` in a child process as the user "nobody", for whom the folders above `reach` are made
// traversable (so a file's own mode decides what the child may do with it). Returns what body
// returned; std::nullopt when not root (the test skips) or when the child could not be run.
std::optional<bool> RunAsNobody(const std::string& reach, const std::function<bool()>& body);

}  // namespace verkbro::test
