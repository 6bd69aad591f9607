/*
 * Sends every event line through one process-wide sink guarded by sink_mutex. WriteEventLog
 * flattens the line outside the lock, then hands it to the installed sink or, when none is set, to
 * stderr. ScopedEventLogCapture installs a sink that appends to its own list and puts back the
 * replaced sink when it ends.
 */
#include "platform/event_log.h"

#include <cstdio>

namespace verkbro {

namespace {

std::mutex sink_mutex;
EventLogSink current_sink;

void WriteToStderr(std::string_view line) {
  // The line and its line end go out in one fwrite, flushed at once.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Each CR LF, CR or LF becomes one blank, so an event is one journal line.
std::string OneLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (ch == '\r') {
      // CR LF counts as one break: "a\r\nb" becomes "a b", not "a  b".
      if (i + 1 < line.size() && line[i + 1] == '\n') ++i;
      out.push_back(' ');
    } else if (ch == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

void WriteEventLog(std::string_view line) {
  const std::string text = OneLine(line);
  std::lock_guard<std::mutex> lock(sink_mutex);
  if (current_sink) {
    current_sink(text);
  } else {
    WriteToStderr(text);
  }
}

EventLogSink SetEventLogSink(EventLogSink sink) {
  std::lock_guard<std::mutex> lock(sink_mutex);
  EventLogSink previous = std::move(current_sink);
  current_sink = std::move(sink);
  return previous;
}

ScopedEventLogCapture::ScopedEventLogCapture() {
  // The sink captures this, so it must be removed before the object dies; the destructor's restore
  // does that.
  previous_ = SetEventLogSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  });
}

ScopedEventLogCapture::~ScopedEventLogCapture() {
  SetEventLogSink(std::move(previous_));
}

// Returns a copy, so the caller reads the lines without holding mutex_.
std::vector<std::string> ScopedEventLogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void ScopedEventLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace verkbro
