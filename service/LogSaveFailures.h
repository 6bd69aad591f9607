// Which failures to save the service log the event log (stderr, the journal) has been told of.
//
// The service log cannot report its own failure to be saved: a line that cannot be saved is lost
// with the rest. So each failure to write the log where it belongs (the current file, the backup
// file, the log folder) goes to the event log too, once per cause: a failure is news when it is
// the first for its target, when its text differs from the one reported last, or when a success
// of that target came in between. A failure that repeats at every save is told once.
//
// Threading: one thread at a time (the thread that runs the service).
#pragma once

#include <array>
#include <cstddef>
#include <string>

class LogSaveFailures {
 public:
  enum class Target : std::size_t { kCurrent, kBackup, kArchive };

  // Records that saving to target failed with Hvorfor (the path and the reason); true when it is
  // news, so the caller writes it to the event log.
  bool Failed(Target target, const std::string& Hvorfor);
  // Records that saving to target worked: its next failure is news again.
  void Succeeded(Target target);

 private:
  // The failure reported last per target; "" while none is outstanding.
  std::array<std::string, 3> reported_;
};
