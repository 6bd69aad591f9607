#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/new_entry_owner.h"

namespace verkbro {

namespace {

std::mutex hook_mutex;
FileStepHook step_hook;
std::atomic<bool> hook_installed{false};

// 0, or the errno value the test hook wants the step to fail with.
int StepFault(FileStep step, const std::string& path) {
  if (!hook_installed.load(std::memory_order_acquire)) return 0;
  FileStepHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook = step_hook;
  }
  return hook ? hook(step, path) : 0;
}

std::atomic<unsigned> temp_counter{0};

constexpr std::string_view kTempPrefix = ".";
// The writer's own mark between the target's name and the pid: no other program names its files
// ".<name>.verkbro-<digits>-<digits>.tmp" by chance, so the start-up sweep never takes them.
constexpr std::string_view kTempMark = ".verkbro-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kStagingSuffix = ".verkbro.part";
// Names are cut here so a temp name stays within the file system's limit of 255 bytes.
constexpr std::size_t kMaxStem = 200;

// True when text is one or more decimal digits.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name part of a temp file beside `name`. TempFileOwner reads the pid back out of it.
std::string TempName(std::string_view name) {
  std::string temp(kTempPrefix);
  temp.append(name.substr(0, kMaxStem));
  temp.append(kTempMark).append(std::to_string(getpid()));
  temp.append("-").append(std::to_string(temp_counter.fetch_add(1)));
  temp.append(kTempSuffix);
  return temp;
}

// Flushes a folder's entries (a rename in it) to disk; best effort.
void SyncFolder(const std::string& folder) {
  const FileDescriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

}  // namespace

// --- FileDescriptor ------------------------------------------------------------------------------

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    const int saved = errno;
    close(fd_);
    errno = saved;
  }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int FileDescriptor::Close() noexcept {
  const int fd = release();
  if (fd < 0) return 0;
  // Linux releases the descriptor even when close fails; it is never closed twice.
  return close(fd) == 0 ? 0 : errno;
}

// --- Reading -------------------------------------------------------------------------------------

PlatformError OpenFileForRead(const std::string& path, Links links, FileDescriptor& fd, std::uint64_t* size) {
  fd = FileDescriptor();
  if (path.empty()) return PlatformError::FromErrno(ENOENT, "open", path);
  if (const int fault = StepFault(FileStep::kOpenForRead, path)) {
    return PlatformError::FromErrno(fault, "open", path);
  }
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  FileDescriptor opened(open(path.c_str(), flags));
  if (!opened.valid()) {
    const int error = errno;
    if (error == ELOOP && links == Links::kRefuse) {
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return PlatformError::NotRegularFile(st.st_mode, "open", path);
      }
    }
    return PlatformError::FromErrno(error, "open", path);
  }
  struct stat st;
  if (fstat(opened.get(), &st) != 0) return PlatformError::FromErrno(errno, "open", path);
  if (!S_ISREG(st.st_mode)) return PlatformError::NotRegularFile(st.st_mode, "open", path);
  const int status = fcntl(opened.get(), F_GETFL);
  if (status < 0 || fcntl(opened.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return PlatformError::FromErrno(errno, "open", path);
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  fd = std::move(opened);
  return PlatformError();
}

PlatformError ReadUpTo(int fd, std::uint64_t limit, const std::string& path, std::string& out) {
  out.clear();
  char buffer[65536];
  while (out.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
    const ssize_t n = read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PlatformError::FromErrno(errno, "read", path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return PlatformError();
}

PlatformError ReadWholeFile(const std::string& path, std::size_t max_bytes, std::string& out, Links links) {
  out.clear();
  FileDescriptor fd;
  std::uint64_t size = 0;
  if (PlatformError error = OpenFileForRead(path, links, fd, &size); !error.ok()) return error;
  if (size > max_bytes) return PlatformError::FromErrno(EFBIG, "read", path);
  // One byte more than allowed tells a file that grew past the bound since it was opened.
  std::string content;
  if (PlatformError error =
          ReadUpTo(fd.get(), std::min<std::uint64_t>(max_bytes, UINT64_MAX - 1) + 1, path, content);
      !error.ok()) {
    return error;
  }
  if (content.size() > max_bytes) return PlatformError::FromErrno(EFBIG, "read", path);
  out = std::move(content);
  return PlatformError();
}

// --- Writing -------------------------------------------------------------------------------------

PlatformError WriteAll(int fd, std::string_view data, const std::string& path) {
  do {
    if (const int fault = StepFault(FileStep::kWrite, path))
      return PlatformError::FromErrno(fault, "write", path);
    if (data.empty()) break;
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PlatformError::FromErrno(errno, "write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  } while (!data.empty());
  return PlatformError();
}

PlatformError CreateFileForWrite(const std::string& path, mode_t mode, FileDescriptor& fd) {
  fd = FileDescriptor();
  if (path.empty() || path.back() == '/') return PlatformError::FromErrno(ENOENT, "create", path);
  // Linux applies O_TRUNC to regular files only (a FIFO or device opened with it keeps its data)
  // and skips it for a file the open just created. An ftruncate after the open would truncate a
  // new file too, which makes ext4 flush it on close as if it had replaced an old one.
  FileDescriptor opened(
      OpenCreating(path, O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (!opened.valid()) return PlatformError::FromErrno(errno, "create", path);
  struct stat st;
  if (fstat(opened.get(), &st) != 0) return PlatformError::FromErrno(errno, "create", path);
  if (!S_ISREG(st.st_mode)) return PlatformError::NotRegularFile(st.st_mode, "create", path);
  fd = std::move(opened);
  return PlatformError();
}

PlatformError ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                                    const ReplaceOptions& options) {
  AtomicFileWriter writer;
  if (PlatformError error = writer.Open(path, options); !error.ok()) return error;
  if (PlatformError error = writer.Write(bytes); !error.ok()) return error;
  return writer.Commit();
}

namespace {

// Step 1: path is missing or a regular file. `old` receives its status when it exists.
PlatformError CheckReplaceable(const std::string& path, struct stat& old, bool& existed) {
  existed = lstat(path.c_str(), &old) == 0;
  if (!existed && errno != ENOENT) return PlatformError::FromErrno(errno, "write", path);
  if (existed && !S_ISREG(old.st_mode)) return PlatformError::NotRegularFile(old.st_mode, "write", path);
  return PlatformError();
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() {
  Discard();
}

PlatformError AtomicFileWriter::Fail(PlatformError error) {
  Discard();
  return error;
}

void AtomicFileWriter::Discard() {
  if (temp_.empty()) return;
  fd_.Close();
  unlink(temp_.c_str());
  temp_.clear();
}

PlatformError AtomicFileWriter::Open(const std::string& path, const ReplaceOptions& options) {
  Discard();
  if (path.empty() || path.back() == '/') return PlatformError::FromErrno(ENOENT, "write", path);
  struct stat old;
  bool existed = false;
  if (PlatformError error = CheckReplaceable(path, old, existed); !error.ok()) return error;

  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string temp;
  FileDescriptor fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    temp = prefix + TempName(name);
    if (const int fault = StepFault(FileStep::kCreateTemp, temp)) {
      return PlatformError::FromErrno(fault, "create", temp);
    }
    fd = FileDescriptor(
        open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode));
    if (!fd.valid() && errno != EEXIST) return PlatformError::FromErrno(errno, "create", temp);
  }
  if (!fd.valid()) return PlatformError::FromErrno(EEXIST, "create", temp);

  // From here on a failure removes the temp file and leaves the old file as it was.
  path_ = path;
  folder_ = prefix.empty() ? "." : prefix;
  temp_ = std::move(temp);
  fd_ = std::move(fd);
  if (existed && options.keepModeAndOwner) {
    if (fchmod(fd_.get(), old.st_mode & 07777) != 0)
      return Fail(PlatformError::FromErrno(errno, "set the mode of", temp_));
    if (fchown(fd_.get(), old.st_uid, old.st_gid) != 0) {
      // Only root (or the owner, for its own files) can hand the owner on: keep going.
    }
  } else if (PlatformError error = TakeFolderOwner(fd_.get(), temp_); !error.ok()) {
    return Fail(error);
  }
  return PlatformError();
}

PlatformError AtomicFileWriter::Write(std::string_view bytes) {
  if (PlatformError error = WriteAll(fd_.get(), bytes, temp_); !error.ok()) return Fail(error);
  return PlatformError();
}

PlatformError AtomicFileWriter::Commit() {
  if (PlatformError error = Close(true); !error.ok()) return error;
  if (PlatformError error = Place(); !error.ok()) return error;
  SyncFolder(folder_);
  return PlatformError();
}

PlatformError AtomicFileWriter::Close(bool sync) {
  if (sync) {
    if (const int fault = StepFault(FileStep::kSync, temp_))
      return Fail(PlatformError::FromErrno(fault, "flush", temp_));
    if (fsync(fd_.get()) != 0) return Fail(PlatformError::FromErrno(errno, "flush", temp_));
  } else {
    // Only a head start for the caller's flush of the file system, which reports a failed
    // writeback of this file; a failure to start it early changes nothing.
    (void)sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  if (const int error = fd_.Close(); error != 0) return Fail(PlatformError::FromErrno(error, "write", temp_));
  return PlatformError();
}

PlatformError AtomicFileWriter::Place() {
  // What stands at path now counts, not what stood there at Open.
  struct stat old;
  bool existed = false;
  if (PlatformError error = CheckReplaceable(path_, old, existed); !error.ok()) return Fail(error);
  if (const int fault = StepFault(FileStep::kRename, path_)) {
    return Fail(PlatformError::FromErrno(fault, "rename a temp file to", path_));
  }
  if (rename(temp_.c_str(), path_.c_str()) != 0) {
    return Fail(PlatformError::FromErrno(errno, "rename a temp file to", path_));
  }
  temp_.clear();
  return PlatformError();
}

// --- AtomicFileBatch -----------------------------------------------------------------------------

AtomicFileBatch::AtomicFileBatch(std::string folder) : folder_(std::move(folder)) {
  if (!folder_.empty() && folder_.back() != '/') folder_.push_back('/');
}

AtomicFileBatch::~AtomicFileBatch() {
  Discard();
}

PlatformError AtomicFileBatch::Fail(PlatformError error) {
  Discard();
  return error;
}

void AtomicFileBatch::Discard() {
  files_.clear();  // each writer removes its temp file
  folder_fd_.Close();
}

PlatformError AtomicFileBatch::Add(const std::string& path, const ReplaceOptions& options) {
  const std::size_t slash = path.find_last_of('/');
  if (path.compare(0, slash == std::string::npos ? 0 : slash + 1, folder_) != 0 ||
      (slash == std::string::npos) != folder_.empty()) {
    return Fail(PlatformError::FromErrno(EXDEV, "write", path));
  }
  if (!folder_fd_.valid()) {
    // Opened before the first temp file is written: syncfs reports the writeback errors of the
    // file system since the descriptor was opened.
    const std::string folder = folder_.empty() ? "." : folder_;
    folder_fd_ = FileDescriptor(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd_.valid()) return Fail(PlatformError::FromErrno(errno, "open", folder));
  }
  if (!files_.empty() && files_.back()->IsOpen()) {
    if (PlatformError error = files_.back()->Close(false); !error.ok()) return Fail(error);
  }
  files_.push_back(std::make_unique<AtomicFileWriter>());
  if (PlatformError error = files_.back()->Open(path, options); !error.ok()) return Fail(error);
  return PlatformError();
}

PlatformError AtomicFileBatch::Write(std::string_view bytes) {
  if (files_.empty() || !files_.back()->IsOpen())
    return Fail(PlatformError::FromErrno(EBADF, "write", folder_));
  if (PlatformError error = files_.back()->Write(bytes); !error.ok()) return Fail(error);
  return PlatformError();
}

PlatformError AtomicFileBatch::Commit() {
  if (files_.empty()) return PlatformError();
  // A batch of one file is flushed as the writer flushes it, the file alone.
  const bool alone = files_.size() == 1;
  if (files_.back()->IsOpen()) {
    if (PlatformError error = files_.back()->Close(alone); !error.ok()) return Fail(error);
  }
  if (!alone) {
    if (const int fault = StepFault(FileStep::kSync, folder_)) {
      return Fail(PlatformError::FromErrno(fault, "flush", folder_));
    }
    if (syncfs(folder_fd_.get()) != 0) return Fail(PlatformError::FromErrno(errno, "flush", folder_));
  }
  // Every path is checked before the first rename, so a path that turned into a folder, a link
  // or the like since Add fails the batch while every path is still as it was.
  for (const auto& file : files_) {
    struct stat old;
    bool existed = false;
    if (PlatformError error = CheckReplaceable(file->path_, old, existed); !error.ok()) return Fail(error);
  }
  for (const auto& file : files_) {
    if (PlatformError error = file->Place(); !error.ok()) return Fail(error);
  }
  fsync(folder_fd_.get());  // best effort, as for a single file: the renames have succeeded
  files_.clear();
  folder_fd_.Close();
  return PlatformError();
}

// --- Temp files of ended runs ------------------------------------------------------------------

std::optional<pid_t> TempFileOwner(std::string_view name) {
  if (name.size() <= kTempPrefix.size() + kTempSuffix.size() || !name.starts_with(kTempPrefix) ||
      !name.ends_with(kTempSuffix)) {
    return std::nullopt;
  }
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(kTempSuffix.size());
  // "<name>.verkbro-<pid>-<n>": the last mark ends the target's name, which may hold dots itself.
  const std::size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view owner = name.substr(mark + kTempMark.size());
  const std::size_t dash = owner.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = owner.substr(0, dash);
  if (!AllDigits(pid) || !AllDigits(owner.substr(dash + 1))) return std::nullopt;
  constexpr std::size_t kMaxPidDigits = std::numeric_limits<pid_t>::digits10;
  if (pid.size() > kMaxPidDigits) return std::nullopt;
  const pid_t value = static_cast<pid_t>(std::stoll(std::string(pid)));
  if (value <= 0) return std::nullopt;
  return value;
}

bool IsTempFileOfEndedProcess(std::string_view name) {
  const std::optional<pid_t> owner = TempFileOwner(name);
  return owner && kill(*owner, 0) != 0 && errno == ESRCH;
}

std::vector<std::string> RemoveTempFilesOfEndedProcesses(const std::string& folder) {
  std::vector<std::string> removed;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), &closedir);
  if (!dir) return removed;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!IsTempFileOfEndedProcess(name)) continue;
    const std::string path = prefix + std::string(name);
    struct stat st;
    // Only this account's own files: a name alone is no proof of whose temp file it is.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

std::string StagingName(std::string_view name) {
  std::string staging(kTempPrefix);
  staging.append(name.substr(0, kMaxStem));
  staging.append(kStagingSuffix);
  return staging;
}

// --- Test seam -----------------------------------------------------------------------------------

FileStepHook SetFileStepHookForTest(FileStepHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  FileStepHook previous = std::move(step_hook);
  step_hook = std::move(hook);
  hook_installed.store(static_cast<bool>(step_hook), std::memory_order_release);
  return previous;
}

}  // namespace verkbro
