// The "Windows event log" of the service: one line per event on stderr, which systemd's journal
// collects. Message boxes of the original program and exceptions that escape a handler arrive here,
// so a service never blocks on a dialog.
//
// A line never spans lines: each CR LF, CR or LF inside it becomes one blank before the sink sees
// it. The sink is replaceable so a test can capture the lines (ScopedEventLogCapture).
//
// Threading: WriteEventLog may be called from any thread; lines are never interleaved. The sink is
// called with a lock held, so a sink must not write to the event log itself.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace verkbro {

using EventLogSink = std::function<void(std::string_view line)>;

// Writes one event line (without line end; the stderr sink adds "\n").
void WriteEventLog(std::string_view line);

// Replaces the sink; an empty function restores the stderr sink. Returns the sink it replaced.
EventLogSink SetEventLogSink(EventLogSink sink);

// Collects the event-log lines written while it lives, and restores the sink it replaced when it
// ends.
class ScopedEventLogCapture {
 public:
  ScopedEventLogCapture();
  ~ScopedEventLogCapture();
  ScopedEventLogCapture(const ScopedEventLogCapture&) = delete;
  ScopedEventLogCapture& operator=(const ScopedEventLogCapture&) = delete;

  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  EventLogSink previous_;
};

}  // namespace verkbro
