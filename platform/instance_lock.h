// One running process per service name.
//
// The service takes an exclusive advisory lock (flock) on "<service name>.lock" in the folder
// $VERKBRO_ROOT/run before it acts on its log, settings or work folder. The kernel drops the lock
// when the process ends in any way, kill -9 included, so nothing is left to clean up: the file
// stays, and the next start takes its lock again. The holder writes its process id into the file,
// so a second start can name it. The descriptor is close-on-exec: programs the service launches do
// not keep the lock alive after the service has ended.
//
// The service manager it replaces compares service names without regard to case, and paths under
// the root resolve without regard to case too, so "M1234Torvex" and "m1234torvex" share one lock.
//
// Threading: a lock is held by the whole process; call from one thread at a time (main, at start).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/file_io.h"
#include "platform/platform_error.h"

namespace verkbro {

// A held lock. Released when the object ends (or the process does). Move-only.
class InstanceLock {
 public:
  InstanceLock() = default;
  bool held() const { return fd_.valid(); }

 private:
  friend PlatformError TryLockFile(const std::string& path, InstanceLock& lock, pid_t& holder);
  FileDescriptor fd_;
};

// The lock file of a service name: $VERKBRO_ROOT/run/<name>.lock, the name upper-cased, and every
// byte other than a letter, digit or "_" written as "%XX", so no name reaches outside the folder.
std::string InstanceLockPath(const std::string& service_name);

// Tries, without waiting, to take the lock on the file at `path`, creating the file (mode 0600) and
// its folder (with missing parents) when missing. A link or anything but a regular file at `path`
// is refused (IsNotRegularFile(), or the open's ELOOP); so is a file of another account (EPERM) or
// one with more than one name (EMLINK), each with an error naming the file and what is wrong with
// it. A file of this account with other permissions is made 0600 (a descriptor another account
// opened before that keeps working: such a file came from an older start).
//   - taken: ok(), lock.held(), and the file holds this process's id and a line feed;
//   - held by another process: ok(), !lock.held(), `holder` its process id, or 0 when the file
//     still names none after a short wait (up to half a second) for the holder to write it. The
//     file is left unchanged;
//   - failure: the error of the step (creating the folder, opening, locking or writing the id);
//     !lock.held(). A file this process may not write fails the open with EACCES.
PlatformError TryLockFile(const std::string& path, InstanceLock& lock, pid_t& holder);

}  // namespace verkbro
