#include "service/SettingsNotices.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/event_log.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"

namespace {

using Sink = std::function<void(const std::string& line)>;

std::mutex notices_mutex;
std::set<std::pair<std::string, std::string>> named;  // file, reason
std::vector<std::string> waiting;                     // lines for the service log, not yet taken
const void* sink_owner = nullptr;
Sink sink;

// Gives line to the service log's sink, or keeps it for the sink to come (at the front when asked).
void ToServiceLog(std::unique_lock<std::mutex>& lock, const std::string& line, bool first) {
  if (!sink) {
    waiting.insert(first ? waiting.begin() : waiting.end(), line);
    return;
  }
  const Sink current = sink;
  lock.unlock();
  current(line);
}

}  // namespace

void StartSettingsNotices() {
  {
    std::lock_guard<std::mutex> lock(notices_mutex);
    named.clear();
    waiting.clear();
  }
  verkbro::SetIniUnreadableReporter(ReportUnreadableSettingsFile);
}

void ReportUnreadableSettingsFile(const std::string& file, const std::string& reason) {
  const std::string line =
      "Cannot read the settings file " + file + ": " + reason + "; its settings are not used";
  std::unique_lock<std::mutex> lock(notices_mutex);
  if (!named.emplace(file, reason).second) return;
  verkbro::WriteEventLog(line);
  ToServiceLog(lock, line, false);
}

void ReportFolderInPlaceOfSettingsFile(const std::string& path) {
  const std::string host = verkbro::HostPath(path);
  ReportUnreadableSettingsFile(host.empty() ? path : host,
                               verkbro::PlatformError::FromErrno(EISDIR, "open", host).Reason());
}

void NoteActiveIniFileMissing(const std::string& path) {
  std::unique_lock<std::mutex> lock(notices_mutex);
  ToServiceLog(lock, "Ini-filen " + path + " finnes ikke; standardverdier brukes", true);
}

void SetSettingsNoticeSink(const void* owner, Sink new_sink) {
  std::vector<std::string> lines;
  Sink current;
  {
    std::lock_guard<std::mutex> lock(notices_mutex);
    sink_owner = owner;
    sink = std::move(new_sink);
    if (!sink) return;
    lines.swap(waiting);
    current = sink;
  }
  // In order and outside the lock: what the sink does may read settings and report.
  for (const std::string& line : lines) current(line);
}

void RemoveSettingsNoticeSink(const void* owner) {
  std::lock_guard<std::mutex> lock(notices_mutex);
  if (sink_owner != owner) return;
  sink_owner = nullptr;
  sink = nullptr;
}
