#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/host_path.h"

namespace verkbro {

namespace {

// Enough for any process id and a line feed; more is not read.
constexpr std::uint64_t kMaxIdBytes = 32;

// The process id at the start of the lock file; 0 when it holds none.
pid_t ReadHolder(int fd, const std::string& path) {
  if (lseek(fd, 0, SEEK_SET) != 0) return 0;
  std::string text;
  if (!ReadUpTo(fd, kMaxIdBytes, path, text).ok()) return 0;
  long long id = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    id = id * 10 + (text[i] - '0');
    if (id > 0x7fffffff) return 0;
  }
  if (i == 0 || i == text.size() || text[i] != '\n') return 0;  // not yet written whole
  return static_cast<pid_t>(id);
}

// Waits a little for a holder that has just taken the lock to write its id.
pid_t WaitForHolder(int fd, const std::string& path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (const pid_t id = ReadHolder(fd, path); id > 0) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace

std::string InstanceLockPath(const std::string& service_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string file;
  for (const char c : service_name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z')) {
      file.push_back(static_cast<char>(b - 'a' + 'A'));
    } else if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_') {
      file.push_back(c);
    } else {
      file.push_back('%');
      file.push_back(kHex[b >> 4]);
      file.push_back(kHex[b & 15]);
    }
  }
  return VerkbroRoot() + "/run/" + file + ".lock";
}

PlatformError TryLockFile(const std::string& path, InstanceLock& lock, pid_t& holder) {
  lock.fd_ = FileDescriptor();
  holder = 0;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return PlatformError::FromErrno(ec.value(), "create the folder", folder.string());
  }

  FileDescriptor fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return PlatformError::FromErrno(errno, "open", path);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return PlatformError::FromErrno(errno, "examine", path);
  if (!S_ISREG(st.st_mode)) return PlatformError::NotRegularFile(st.st_mode, "open", path);
  // flock needs no more than a read-only descriptor: a lock file another account could open would
  // let it hold the lock and keep the service from starting. Only a file of this account's own,
  // with no second name, readable by nobody else, is used.
  if (st.st_uid != geteuid()) {
    return PlatformError::FromErrno(EPERM,
                                    "lock (it belongs to uid " + std::to_string(st.st_uid) +
                                        ", not to this service's account, uid " + std::to_string(geteuid()) +
                                        ")",
                                    path);
  }
  if (st.st_nlink != 1) {
    return PlatformError::FromErrno(
        EMLINK, "lock (it has " + std::to_string(st.st_nlink) + " links, a lock file has one)", path);
  }
  if ((st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0)
    return PlatformError::FromErrno(errno, "make readable by its owner only", path);

  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return PlatformError::FromErrno(errno, "lock", path);
    holder = WaitForHolder(fd.get(), path);
    return {};
  }

  const std::string id = std::to_string(getpid()) + "\n";
  if (ftruncate(fd.get(), 0) != 0) return PlatformError::FromErrno(errno, "write", path);
  if (PlatformError error = WriteAll(fd.get(), id, path); !error.ok()) return error;
  lock.fd_ = std::move(fd);
  return {};
}

}  // namespace verkbro
