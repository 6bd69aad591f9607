/*
 * Locks or probes a service's work folder. Both functions first turn the program path into a host
 * path, and skip folders that have none. LockWorkFolder takes the lock for a starting service and
 * returns false after one event-log line when it cannot. WorkFolderInUse only probes the lock.
 * Shown and Holder build the parts of those lines.
 */
#include "host/WorkFolderLock.h"

#include "platform/event_log.h"
#include "platform/host_path.h"

namespace {

// "C:\Vude\Temp\0001\ (/var/lib/verkbro/c/Vude/Temp/0001)": the folder as the log and settings
// name it and where it is on this machine.
std::string Shown(const std::string& folder, const std::string& host_folder) {
  return verkbro::IncludeTrailingPathDelimiter(folder) + " (" + verkbro::ResolvedFolder(host_folder) + ")";
}

// "service M0001Torvex (pid 1234)"; what the lock file does not name is said to be unknown.
std::string Holder(const verkbro::LockHolder& holder) {
  const std::string who = holder.name.empty() ? "another process" : "service " + holder.name;
  // A pid of zero or below, meaning the lock file named none, prints as "pid unknown".
  const std::string pid = holder.pid > 0 ? "pid " + std::to_string(holder.pid) : "pid unknown";
  return who + " (" + pid + ")";
}

constexpr const char* kLeftAlone = "; its current logs and temp files are left as they are";

}  // namespace

bool LockWorkFolder(const std::string& folder, const std::string& service_name, verkbro::InstanceLock& lock) {
  const std::string host_folder = verkbro::HostPath(folder);
  // No host path means no lock is taken: the run goes on and `lock` stays unheld.
  if (host_folder.empty()) return true;
  verkbro::LockHolder holder;
  const verkbro::PlatformError error =
      verkbro::TryLockFile(verkbro::WorkFolderLockPath(host_folder), service_name, lock, holder);
  if (!error.ok()) {
    verkbro::WriteEventLog("Service " + service_name + " not started: " + error.ToString());
    return false;
  }
  // TryLockFile succeeded but did not get the lock, so another process holds it, and `holder`
  // carries what its lock file names.
  if (!lock.held()) {
    verkbro::WriteEventLog("Work folder " + Shown(folder, host_folder) + " is in use by " + Holder(holder) +
                           "; " + service_name + " not started");
    return false;
  }
  return true;
}

bool WorkFolderInUse(const std::string& folder) {
  const std::string host_folder = verkbro::HostPath(folder);
  // A folder without a host path is reported free, with no event-log line.
  if (host_folder.empty()) return false;
  bool held = false;
  verkbro::LockHolder holder;
  const verkbro::PlatformError error =
      verkbro::ProbeLockFile(verkbro::WorkFolderLockPath(host_folder), held, holder);
  if (!error.ok()) {
    verkbro::WriteEventLog("Work folder " + Shown(folder, host_folder) + " cannot be checked (" +
                           error.ToString() + ")" + kLeftAlone);
    // A probe that fails counts as in use, so the current logs and temp files are left untouched.
    return true;
  }
  if (held) {
    verkbro::WriteEventLog("Work folder " + Shown(folder, host_folder) + " is in use by " + Holder(holder) +
                           kLeftAlone);
  }
  return held;
}
