#include "platform/new_entry_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace verkbro {

namespace {

std::atomic<bool> take_folder_owner{false};

// The folder holding a Linux path: "." for a bare name, "/" for an entry of the root.
std::string HoldingFolder(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

}  // namespace

void SetNewEntriesTakeFolderOwner(bool on) {
  take_folder_owner.store(on, std::memory_order_release);
}

bool NewEntriesTakeFolderOwner() {
  return take_folder_owner.load(std::memory_order_acquire);
}

PlatformError TakeFolderOwner(int fd, const std::string& path) {
  if (!NewEntriesTakeFolderOwner()) return PlatformError();
  const std::string folder = HoldingFolder(path);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return PlatformError::FromErrno(errno, "read the owner of", folder);
  if (fchown(fd, st.st_uid, st.st_gid) != 0)
    return PlatformError::FromErrno(errno, "hand the owner on to", path);
  return PlatformError();
}

int OpenCreating(const std::string& path, int flags, mode_t mode) {
  if (!NewEntriesTakeFolderOwner()) return open(path.c_str(), flags | O_CREAT, mode);
  // Created here, or there already: only the first is handed on. A file removed between the two
  // opens is looked for again, a bounded number of times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int created = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (created >= 0) {
      if (const PlatformError error = TakeFolderOwner(created, path); !error.ok()) {
        unlink(path.c_str());
        close(created);
        errno = error.code();
        return -1;
      }
      return created;
    }
    if (errno != EEXIST) return -1;
    const int existing = open(path.c_str(), flags & ~(O_CREAT | O_EXCL), mode);
    if (existing >= 0 || errno != ENOENT) return existing;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace verkbro
