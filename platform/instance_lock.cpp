#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/host_path.h"

namespace verkbro {

namespace {

// A holder's id, name and their line feeds; more is not read.
constexpr std::uint64_t kMaxHolderBytes = 512;
// The longest holder name written; a longer one is cut.
constexpr std::size_t kMaxHolderName = 256;
// The longest escaped folder path kept whole in a lock file's name (a file name has 255 bytes).
constexpr std::size_t kMaxEscapedFolder = 200;

// The holder the lock file names: "<pid>\n", optionally followed by "<name>\n". Nothing (pid 0)
// while the file is not yet written whole.
LockHolder ReadHolder(int fd, const std::string& path) {
  if (lseek(fd, 0, SEEK_SET) != 0) return {};
  std::string text;
  if (!ReadUpTo(fd, kMaxHolderBytes, path, text).ok()) return {};
  long long id = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    id = id * 10 + (text[i] - '0');
    if (id > 0x7fffffff) return {};
  }
  if (i == 0 || i == text.size() || text[i] != '\n') return {};  // not yet written whole
  const std::string rest = text.substr(i + 1);
  if (!rest.empty() && rest.back() != '\n') return {};
  LockHolder holder;
  holder.pid = static_cast<pid_t>(id);
  holder.name = rest.substr(0, rest.find('\n'));
  return holder;
}

// Waits a little for a holder that has just taken the lock to write its id.
LockHolder WaitForHolder(int fd, const std::string& path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (LockHolder holder = ReadHolder(fd, path); holder.pid > 0) return holder;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// Takes the lock without waiting: ok() and !busy when taken, ok() and busy when another opening
// holds it, else the error.
PlatformError TryFlock(int fd, const std::string& path, bool& busy) {
  busy = false;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return PlatformError::FromErrno(errno, "lock", path);
    busy = true;
    return {};
  }
  return {};
}

// The bytes of text other than those `keep` accepts written as "%XX".
template <typename Keep>
std::string Escaped(const std::string& text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (keep(b)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

bool IsAsciiAlnum(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

// FNV-1a, 64 bits, as 16 hex digits: the same on every build, so every process of every version
// finds the same file.
std::string Fnv1aHex(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = kHex[hash & 15];
  return out;
}

// Opens the lock file at path with flags (O_CREAT makes it 0600), never following a link and never
// blocking, and checks that it is a regular file; st describes it.
PlatformError OpenLockFile(const std::string& path, int flags, FileDescriptor& fd, struct stat& st) {
  fd = FileDescriptor(open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return PlatformError::FromErrno(errno, "open", path);
  if (fstat(fd.get(), &st) != 0) return PlatformError::FromErrno(errno, "examine", path);
  if (!S_ISREG(st.st_mode)) return PlatformError::NotRegularFile(st.st_mode, "open", path);
  return {};
}

}  // namespace

std::string InstanceLockPath(const std::string& service_name) {
  std::string upper = service_name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string file = Escaped(upper, [](unsigned char b) { return IsAsciiAlnum(b) || b == '_'; });
  return VerkbroRoot() + "/run/" + file + ".lock";
}

std::string ResolvedFolder(const std::string& host_folder) {
  std::error_code ec;
  std::string resolved = std::filesystem::weakly_canonical(host_folder, ec).string();
  if (ec || resolved.empty()) resolved = std::filesystem::path(host_folder).lexically_normal().string();
  while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  return resolved;
}

std::string WorkFolderLockPath(const std::string& host_folder) {
  const std::string resolved = ResolvedFolder(host_folder);
  std::string file =
      Escaped(resolved, [](unsigned char b) { return IsAsciiAlnum(b) || b == '_' || b == '-' || b == '.'; });
  if (file.size() > kMaxEscapedFolder) {
    const std::string hash = Fnv1aHex(resolved);
    std::size_t cut = file.size() - (kMaxEscapedFolder - hash.size() - 1);
    // Never begin inside a "%XX".
    while (cut < file.size() && (file[cut - 1] == '%' || (cut >= 2 && file[cut - 2] == '%'))) ++cut;
    file = hash + "-" + file.substr(cut);
  }
  return VerkbroRoot() + "/run/workfolder/" + file + ".lock";
}

PlatformError TryLockFile(const std::string& path, const std::string& holder_name, InstanceLock& lock,
                          LockHolder& holder) {
  lock.fd_ = FileDescriptor();
  holder = LockHolder();
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return PlatformError::FromErrno(ec.value(), "create the folder", folder.string());
  }

  FileDescriptor fd;
  struct stat st;
  if (PlatformError error = OpenLockFile(path, O_RDWR | O_CREAT, fd, st); !error.ok()) return error;

  // The lock first: a process that holds it runs, whichever account owns the file (root opens the
  // file of the service account), and that is what a second start must be told.
  bool busy = false;
  if (PlatformError error = TryFlock(fd.get(), path, busy); !error.ok()) return error;
  if (busy) {
    holder = WaitForHolder(fd.get(), path);
    return {};
  }

  // Nobody holds it. flock needs no more than a read-only descriptor: a lock file another account
  // could open would let it hold the lock and keep the service from starting. Only a file of this
  // account's own, with no second name, readable by nobody else, is used; the lock just taken ends
  // with the descriptor on a refusal.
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

  std::string id = std::to_string(getpid()) + "\n";
  if (!holder_name.empty()) {
    std::string name = holder_name.substr(0, kMaxHolderName);
    for (char& c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    id += name + "\n";
  }
  if (ftruncate(fd.get(), 0) != 0) return PlatformError::FromErrno(errno, "write", path);
  if (PlatformError error = WriteAll(fd.get(), id, path); !error.ok()) return error;
  lock.fd_ = std::move(fd);
  return {};
}

PlatformError TryLockFile(const std::string& path, InstanceLock& lock, pid_t& holder) {
  LockHolder named;
  PlatformError error = TryLockFile(path, std::string(), lock, named);
  holder = named.pid;
  return error;
}

PlatformError ProbeLockFile(const std::string& path, bool& held, LockHolder& holder) {
  held = false;
  holder = LockHolder();
  FileDescriptor fd;
  struct stat st;
  if (PlatformError error = OpenLockFile(path, O_RDONLY, fd, st); !error.ok()) {
    return error.IsNotFound() ? PlatformError() : error;
  }
  bool busy = false;
  if (PlatformError error = TryFlock(fd.get(), path, busy); !error.ok()) return error;
  if (busy) {
    held = true;
    holder = WaitForHolder(fd.get(), path);
  }
  return {};  // a lock taken here ends with the descriptor
}

}  // namespace verkbro
