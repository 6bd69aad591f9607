// The one way this program reads and replaces whole files.
//
// Reads open a path without ever blocking and check the opened descriptor, never the name: a FIFO,
// a device, a socket or a folder is refused however it got there (swapped in after some earlier
// check included). Writes never change a file in place: ReplaceFileAtomically writes a temp file
// beside it and renames it over the old one, so a failure at any step leaves the old file whole
// (AtomicFileWriter does the same in steps, AtomicFileBatch for several files together).
//
// Paths are Linux paths; callers holding a program path map it with HostPath first. Failures come
// back as a PlatformError naming the step and the path; nothing here prints or throws.
//
// Threading: every function may be called from any thread. The test seam (SetFileStepHookForTest)
// is process-wide.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_error.h"

namespace verkbro {

// Owns one open file descriptor and closes it when it ends. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int release() noexcept;
  // Closes now: 0, or the errno value of close(2). A closed or empty descriptor gives 0.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// Whether the last component of a path may be a symbolic link.
enum class Links {
  kRefuse,  // a link is refused (O_NOFOLLOW): the path names the file itself
  kFollow,  // a link is followed to its target
};

// Opens path for reading. The open never blocks (O_NONBLOCK, so a FIFO without a writer or a
// device opens at once) and the opened descriptor is checked with fstat: anything but a regular
// file is refused with IsNotRegularFile(). With Links::kRefuse a link is refused too. On success
// `fd` holds the descriptor (switched back to blocking reads) and `size`, when given, the file's
// size at opening. A missing file gives IsNotFound().
PlatformError OpenFileForRead(const std::string& path, Links links, FileDescriptor& fd,
                              std::uint64_t* size = nullptr);

// Reads from fd until end of file or until `limit` bytes have arrived, whichever comes first,
// retrying on EINTR. `out` holds what was read (also after a failure).
PlatformError ReadUpTo(int fd, std::uint64_t limit, const std::string& path, std::string& out);

// Opens path as OpenFileForRead does and reads all of it into `out`. A file longer than
// `max_bytes` fails with EFBIG. On failure `out` is empty.
PlatformError ReadWholeFile(const std::string& path, std::size_t max_bytes, std::string& out,
                            Links links = Links::kRefuse);

// Writes all of data to fd, retrying on EINTR and after short writes. `path` names the file in the
// error.
PlatformError WriteAll(int fd, std::string_view data, const std::string& path);

// Creates path, or empties the regular file there, for a file whose content does not matter if it
// is cut short (a lock file). Opening never blocks and never follows a link; a folder, FIFO,
// device, socket or link at path is refused (IsNotRegularFile(), or the open's EISDIR/ELOOP) and
// left as it is. Unlike ReplaceFileAtomically a failure while writing leaves a partial file, so use
// it only where the caller's contract allows that.
PlatformError CreateFileForWrite(const std::string& path, mode_t mode, FileDescriptor& fd);

struct ReplaceOptions {
  // Mode of the file when none existed before (the process's umask applies).
  mode_t mode = 0666;
  // An existing file's mode passes to the new file, and its owner and group where the process may
  // hand them on (as root, or when they are its own). Otherwise the new file is the process's, or,
  // while new entries take the owner of their folder (platform/new_entry_owner.h), the folder's.
  bool keepModeAndOwner = true;
};

// Replaces the file at path by one holding exactly `bytes`:
//   1. path must be missing or a regular file; a folder, FIFO, device, socket or symbolic link is
//      refused (IsNotRegularFile()) and left as it is. Callers that follow links resolve them first.
//   2. a new temp file ".<name>.verkbro-<pid>-<n>.tmp" is made in the same folder (never an existing one),
//   3. written, flushed to disk (fsync) and closed,
//   4. renamed over path, and the folder flushed so the rename survives a power cut.
// A failure in steps 1 to 4 returns the error of that step; the temp file is removed and the old
// file (or its absence) is left exactly as it was. The folder is never created. The flush of the
// folder is best effort: once the rename succeeded the call succeeds.
PlatformError ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                                    const ReplaceOptions& options = {});

// ReplaceFileAtomically in steps, for content that arrives piece by piece and is never held whole:
// Open makes the temp file beside path (steps 1 and 2), each Write appends to it, Commit flushes
// it and renames it over path (steps 3 and 4, with step 1 checked again, since much time may have
// passed). Until Commit succeeds path is left exactly as it was; a writer that is destroyed or
// discarded without a successful Commit removes its temp file. Each call returns the error of its
// step; after a failed Open, Write or Commit the temp file is gone and only Open may follow.
//
// Threading: one thread at a time per writer.
class AtomicFileBatch;
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Steps 1 and 2 for path; a temp file still open from an earlier Open is discarded first.
  PlatformError Open(const std::string& path, const ReplaceOptions& options = {});
  // Appends bytes to the temp file (an empty piece still passes the write step). REQUIRES: open.
  PlatformError Write(std::string_view bytes);
  // Steps 3 and 4. REQUIRES: open.
  PlatformError Commit();
  // Removes the temp file, if any, and leaves path alone.
  void Discard();
  // True between a successful Open and the end of the temp file (Commit, Discard or a failure).
  bool IsOpen() const { return fd_.valid(); }

 private:
  friend class AtomicFileBatch;

  PlatformError Fail(PlatformError error);
  // Step 3: closes the temp file, flushed to disk first when `sync`; else only its writeback is
  // started and the caller flushes it with its file system.
  PlatformError Close(bool sync);
  // Step 4 without the flush of the folder: step 1 checked again and the temp file renamed over
  // path. REQUIRES: closed by Close.
  PlatformError Place();

  std::string path_;
  std::string folder_;
  std::string temp_;
  FileDescriptor fd_;
};

// Replaces several files of one folder together, for content that arrives file after file, piece
// by piece (the programs cut out of one archive):
//   1. Add starts the next file: steps 1 and 2 of ReplaceFileAtomically for it (a temp file
//      ".<name>.verkbro-<pid>-<n>.tmp" beside it); the file before it is closed, its writeback
//      started. Write appends to the file added last.
//   2. Commit closes the last file and flushes all of them at once with the file system of the
//      folder (syncfs(2), which also reports a failed writeback of any of them; a batch of one
//      file is flushed with fsync(2) as the writer does), checks that every path is still missing
//      or a regular file, renames each temp file over its path in the order they were added and
//      flushes the folder once.
// Until Commit renames, every path is left exactly as it was. A failure of any step (a refused
// path, create, write, close, flush) removes every temp file and returns that step's error; so does
// a batch destroyed or discarded without a successful Commit. Only a rename itself failing (the
// system refusing to rename in a folder where it just made the temp files) leaves the files renamed
// before it in place; each file under its path is then whole, the old one or the new one.
//
// One flush for the batch instead of one per file: an fsync(2) per file waits for that file's own
// writeback and journal commit one after the other, which for an archive of many small programs
// costs more than cutting it. Starting each file's writeback when the next one begins lets the
// disk work while the rest is cut, so the flush at Commit mostly waits for the last files. syncfs
// flushes other dirty data of that file system too; on the folders this is for (a CNC folder)
// little else is written.
//
// All paths lie in the folder given when constructed (an Add elsewhere fails with EXDEV). A path
// added twice ends as the last content written to it. One temp file is open at a time.
//
// Threading: one thread at a time per batch.
class AtomicFileBatch {
 public:
  explicit AtomicFileBatch(std::string folder);
  ~AtomicFileBatch();
  AtomicFileBatch(const AtomicFileBatch&) = delete;
  AtomicFileBatch& operator=(const AtomicFileBatch&) = delete;

  // Step 1 for path (folder + a name).
  PlatformError Add(const std::string& path, const ReplaceOptions& options = {});
  // Appends bytes to the file added last. REQUIRES: a successful Add since the last Commit.
  PlatformError Write(std::string_view bytes);
  // Step 2. An empty batch succeeds at once. Afterwards the batch is empty and may be used again.
  PlatformError Commit();
  // Removes every temp file and leaves every path alone.
  void Discard();
  // The number of files added and not yet committed or discarded.
  std::size_t size() const { return files_.size(); }

 private:
  PlatformError Fail(PlatformError error);

  std::string folder_;  // with a trailing "/"
  FileDescriptor folder_fd_;
  std::vector<std::unique_ptr<AtomicFileWriter>> files_;
};

// --- Temp files of ended runs ------------------------------------------------------------------

// The process id in a name of the writer's temp files, ".<name>.verkbro-<pid>-<n>.tmp" (<name>
// non-empty, <pid> and <n> decimal digits); std::nullopt for any other name. A name only, no folder.
std::optional<pid_t> TempFileOwner(std::string_view name);

// True when `name` is a temp file name of the writer whose process no longer runs (kill(pid, 0)
// fails with ESRCH). A running process, also one of another user, keeps its temp files.
bool IsTempFileOfEndedProcess(std::string_view name);

// Removes from `folder` (not from folders below it) the regular files owned by this process's
// account whose names pass IsTempFileOfEndedProcess, left behind by a run that was killed between
// Open and Commit. Returns the paths removed. Anything else, and a folder that cannot be read, is
// left alone.
std::vector<std::string> RemoveTempFilesOfEndedProcesses(const std::string& folder);

// The one name under which a program `name` (a name only, no folder) is staged on a remote store
// (a network share, an FTP server) before it is renamed over `name`: ".<name>.verkbro.part", with
// long names cut like the writer's. It is the same for every delivery of that program, so a later
// delivery reuses or removes what a killed one left, and no control takes it for a program.
std::string StagingName(std::string_view name);

// --- Test seam -----------------------------------------------------------------------------------

// The steps a test can act on or fail.
enum class FileStep {
  kOpenForRead,  // just before OpenFileForRead opens its path
  kCreateTemp,   // just before a temp file is created (path: the temp file)
  kWrite,        // just before each write(2) of WriteAll
  kSync,         // just before the fsync of a temp file, or the syncfs of a batch (path: the folder)
  kRename,       // just before a temp file is renamed (path: the target)
};
// Called with the step and the path. A non-zero result fails the step with that errno value, as
// if the system call had failed; 0 lets it go ahead.
using FileStepHook = std::function<int(FileStep step, const std::string& path)>;
// Installs hook (an empty function removes it); returns the hook it replaced.
FileStepHook SetFileStepHookForTest(FileStepHook hook);

}  // namespace verkbro
