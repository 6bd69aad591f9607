// One running process per service name, and one per work folder.
//
// The service takes an exclusive advisory lock (flock) on "<service name>.lock" in the folder
// $VERKBRO_ROOT/run before it acts on its log, settings or work folder, and one on the lock file of
// its work folder (WorkFolderLockPath) before its create steps touch that folder. The kernel drops the lock
// when the process ends in any way, kill -9 included, so nothing is left to clean up: the file
// stays, and the next start takes its lock again. The holder writes its process id (and, when
// given, its service name) into the file, so a second start can name it. The descriptor is close-on-exec:
// programs the service launches do not keep the lock alive after the service has ended.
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

// Who holds a lock, as its file names it.
struct LockHolder {
  pid_t pid = 0;     // 0 when the file names none (yet)
  std::string name;  // the name the holder gave; "" when it gave none
};

// A held lock. Released when the object ends (or the process does). Move-only.
class InstanceLock {
 public:
  InstanceLock() = default;
  bool held() const { return fd_.valid(); }

 private:
  friend PlatformError TryLockFile(const std::string& path, const std::string& holder_name,
                                   InstanceLock& lock, LockHolder& holder);
  FileDescriptor fd_;
};

// The lock file of a service name: $VERKBRO_ROOT/run/<name>.lock, the name upper-cased, and every
// byte other than a letter, digit or "_" written as "%XX", so no name reaches outside the folder.
std::string InstanceLockPath(const std::string& service_name);

// The lock file of a work folder, given as a Linux path: $VERKBRO_ROOT/run/workfolder/<the folder's
// resolved path>.lock, the path resolved through existing links (std::filesystem::weakly_canonical)
// so two spellings of one folder share a lock, and every byte other than a letter, digit, "_", "-"
// or "." written as "%XX". A resolved path too long for one file name is shortened to its end after
// a hash of the whole.
std::string WorkFolderLockPath(const std::string& host_folder);
// The folder as WorkFolderLockPath resolves it, without a trailing "/" (for messages).
std::string ResolvedFolder(const std::string& host_folder);

// Tries, without waiting, to take the lock on the file at `path`, creating the file (mode 0600) and
// its folder (with missing parents) when missing. A link or anything but a regular file at `path`
// is refused (IsNotRegularFile(), or the open's ELOOP). The lock is tried first: a lock some process
// holds is reported as held whoever owns the file. A file nobody holds is used only when it is of
// this account (else EPERM) and has one name (else EMLINK), each with an error naming the file and
// what is wrong with it. A file of this account with other permissions is made 0600 (a descriptor
// another account opened before that keeps working: such a file came from an older start).
//   - taken: ok(), lock.held(), and the file holds this process's id and a line feed, followed by
//     `holder_name` and a line feed when that is not empty (control characters written as "?");
//   - held by another process: ok(), !lock.held(), `holder` its process id and name, or 0 and ""
//     when the file still names none after a short wait (up to half a second) for the holder to
//     write it. The file is left unchanged;
//   - failure: the error of the step (creating the folder, opening, locking or writing the id);
//     !lock.held(). A file this process may not write fails the open with EACCES.
PlatformError TryLockFile(const std::string& path, const std::string& holder_name, InstanceLock& lock,
                          LockHolder& holder);
// TryLockFile without a holder name; `holder` is the holder's process id only.
PlatformError TryLockFile(const std::string& path, InstanceLock& lock, pid_t& holder);

// Whether some process holds the lock on the file at `path`, for a run that must leave a running
// instance's things alone but takes no lock of its own. Creates and changes nothing; a missing file
// is not held. The lock is taken and dropped at once to find out, so a start at that very moment
// may find it held. `held` and, when held, `holder` as TryLockFile reports them; an error when the
// file exists but cannot be opened or is not a regular file.
PlatformError ProbeLockFile(const std::string& path, bool& held, LockHolder& holder);

}  // namespace verkbro
