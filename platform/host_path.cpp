/*
 * Turns the program's Windows-style path text into Linux paths and answers file-system questions
 * through that mapping. HostPath picks a base (the drive's folder under VerkbroRoot, "/", or the
 * current folder), then walks the components. Each component that exists is kept as written;
 * otherwise the sorted-first case-insensitive match from FindCaseInsensitive is used, and lookups
 * stop at the first component with neither. FolderNames applies the same choice to many names from
 * one directory read. ProgramFile and WindowsTempPath ask the test hooks, under hook_mutex, before
 * the real values; the program file is read once and cached.
 */
#include "platform/host_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/new_entry_owner.h"

namespace verkbro {

namespace {

// Guards both hooks. A provider runs while this lock is held, so a provider that calls
// ProgramFile, WindowsTempPath or a setter would lock it a second time.
std::mutex hook_mutex;
PathProvider program_file_hook;
PathProvider temp_path_hook;

// Splits on both separators, dropping empty components (repeated separators collapse).
std::vector<std::string> SplitComponents(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  for (char ch : text) {
    if (IsPathDelimiter(ch)) {
      // The moved-from string is in an unspecified state, so it is cleared before reuse. Example:
      // "a\\b//c" gives {"a", "b", "c"}.
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a link, so a link (even a dangling one) counts as existing and is kept
  // as written.
  return lstat(path.c_str(), &st) == 0;
}

// The entry of folder that equals name without regard to case; "" when none. The first in
// sorted order wins, so the choice does not depend on the directory's own order.
std::string FindCaseInsensitive(const std::string& folder, const std::string& name) {
  // An empty folder stands for a relative path with no base, so the current folder is searched.
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return std::string();
  const std::string wanted = UpperCase(name);
  std::vector<std::string> matches;
  while (const dirent* entry = readdir(dir)) {
    const std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (UpperCase(candidate) == wanted) matches.push_back(candidate);
  }
  closedir(dir);
  if (matches.empty()) return std::string();
  // Byte order decides: for "abc" with entries "Abc" and "ABC", "ABC" wins because 'B' sorts
  // before 'b'.
  return *std::min_element(matches.begin(), matches.end());
}

std::string Join(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  // Keeps the "/" base from becoming "//name".
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

// A folder ForceDirectories has just made takes the owner of the folder above it while new entries
// do (platform/new_entry_owner.h). False, with errno set, when that fails.
bool TakeFolderOwnerForNewFolder(const std::string& folder) {
  // With no owner hand-over in force, a new folder needs nothing more.
  if (!NewEntriesTakeFolderOwner()) return true;
  // O_NOFOLLOW and O_DIRECTORY refuse a link or non-folder swapped in since mkdir, so ownership is
  // only taken on the folder itself.
  const FileDescriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  const PlatformError error = TakeFolderOwner(fd.get(), folder);
  if (error.ok()) return true;
  // ForceDirectories reports failure only through errno, so the error's code is carried there.
  errno = error.code();
  return false;
}

// The running program's file as the kernel names it now. Once the file has been removed or had
// another renamed over it, the kernel names it "<path> (deleted)"; that suffix is taken off unless
// a file of that very name is the one running.
std::string ReadProgramLink() {
  std::vector<char> buffer(4096);
  // readlink does not NUL-terminate; n is the length, and one byte of the buffer is kept spare.
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::string();
  std::string file(buffer.data(), static_cast<std::size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  if (file.ends_with(kDeleted)) {
    struct stat running;
    struct stat named;
    // Matching device and inode means a file really named "... (deleted)" is the one running, so
    // the suffix is part of its name.
    const bool same = stat("/proc/self/exe", &running) == 0 && stat(file.c_str(), &named) == 0 &&
                      running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    if (!same) file.erase(file.size() - kDeleted.size());
  }
  return file;
}

// The program's file as it was at the first call, for the whole run.
const std::string& ProgramFileAtStart() {
  // A function-local static is initialised once, even with concurrent first calls, and keeps the
  // start-time name after the file is renamed over.
  static const std::string file = ReadProgramLink();
  return file;
}

}  // namespace

bool IsPathDelimiter(char c) {
  return c == '\\' || c == '/';
}

bool HasPathDelimiter(std::string_view text) {
  return text.find_first_of("\\/") != std::string_view::npos;
}

bool EndsWithPathDelimiter(std::string_view text) {
  return !text.empty() && IsPathDelimiter(text.back());
}

std::string IncludeTrailingPathDelimiter(std::string_view text) {
  std::string out(text);
  if (out.empty() || EndsWithPathDelimiter(out)) return out;
  // "/srv/x" gets "/"; "C:\a" and "a/b\c" get "\".
  const bool linux_style = out.find('/') != std::string::npos && out.find('\\') == std::string::npos;
  out.push_back(linux_style ? '/' : '\\');
  return out;
}

std::string ExtractFileName(std::string_view path) {
  // The colon counts as a separator, so "C:b.txt" gives "b.txt".
  const std::size_t pos = path.find_last_of("\\/:");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string ExtractFilePath(std::string_view path) {
  const std::size_t pos = path.find_last_of("\\/:");
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}

std::string JoinPath(std::string_view folder, std::string_view relative) {
  const bool linux_style =
      folder.find('/') != std::string_view::npos && folder.find('\\') == std::string_view::npos;
  std::string out(folder);
  for (char ch : relative) {
    if (IsPathDelimiter(ch)) {
      out.push_back(linux_style ? '/' : '\\');
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool IsUncPath(std::string_view path) {
  return path.size() >= 2 && IsPathDelimiter(path[0]) && IsPathDelimiter(path[1]);
}

bool StaysInFolder(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // The byte cast lets bytes 0x80 and above (code-page letters) through while refusing controls
    // and DEL.
    if (IsPathDelimiter(c) || c == ':' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::string VerkbroRoot() {
  const char* root = std::getenv("VERKBRO_ROOT");
  // Trailing slashes are dropped, but a bare "/" root is kept.
  std::string out = (root != nullptr && *root != '\0') ? root : "/var/lib/verkbro";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string HostPath(std::string_view path) {
  if (path.empty() || IsUncPath(path)) return std::string();

  std::string base;  // the Linux folder the components are resolved in
  std::string_view rest = path;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    const std::string root = VerkbroRoot();
    // OR-ing 0x20 lower-cases an ASCII letter, so "C:\Vude" starts from <root>/c.
    const std::string drive(1, static_cast<char>(path[0] | 0x20));
    base = Join(root, drive);
    // If no "c" folder exists, an entry such as "C" is searched for instead.
    if (!Exists(base)) {
      const std::string found = FindCaseInsensitive(root, drive);
      if (!found.empty()) base = Join(root, found);
    }
    rest = path.substr(2);
  } else if (IsPathDelimiter(path[0])) {
    base = "/";
  }

  std::string out = base;
  bool resolving = true;  // stops at the first component that does not exist
  for (const std::string& part : SplitComponents(rest)) {
    std::string next = Join(out, part);
    // "." and ".." are joined as given and never looked up, so they pass through unresolved.
    if (resolving && part != "." && part != "..") {
      if (!Exists(next)) {
        const std::string found = FindCaseInsensitive(out, part);
        if (found.empty()) {
          // Nothing can exist below a missing component, so later parts are taken as written
          // without reading folders.
          resolving = false;
        } else {
          next = Join(out, found);
        }
      }
    }
    out = std::move(next);
  }
  // The separator-free result from SplitComponents regains the trailing "/" the caller gave.
  if (EndsWithPathDelimiter(path) && !out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

FolderNames::FolderNames(std::string_view folder) : host_folder_(HostPath(folder)) {
  if (host_folder_.empty()) return;
  if (host_folder_.back() != '/') host_folder_.push_back('/');
  // An unreadable folder leaves exact_ empty, so every name is returned as given.
  if (DIR* dir = opendir(host_folder_.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") exact_.insert(name);
    }
    closedir(dir);
  }
  // std::set iterates in sorted order and emplace never overwrites, so each upper-cased key keeps
  // its first entry in sorted order.
  for (const std::string& name : exact_) by_upper_.emplace(UpperCase(name), name);  // first one wins
}

std::string FolderNames::HostPathOf(const std::string& name) {
  if (host_folder_.empty()) return std::string();
  if (exact_.count(name) != 0) return host_folder_ + name;
  // Tries to claim the upper-cased key for this spelling. If the key is taken, the existing
  // spelling is returned: with "Prog.MPF" present, "PROG.MPF" maps to it.
  const auto [match, added] = by_upper_.emplace(UpperCase(name), name);
  if (!added) return host_folder_ + match->second;
  // A new name is remembered, so after "new.mpf", a later "NEW.MPF" maps to "new.mpf".
  exact_.insert(name);
  return host_folder_ + name;
}

bool FileExists(std::string_view path) {
  const std::string host = HostPath(path);
  struct stat st;
  // stat follows links, so a dangling link gives false.
  return !host.empty() && stat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  const std::string host = HostPath(path);
  struct stat st;
  return !host.empty() && stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(std::string_view path) {
  const std::string host = HostPath(path);
  if (host.empty()) return false;
  // An absolute host path is rebuilt from "/", a relative one from the current folder.
  std::string current = host.front() == '/' ? "/" : "";
  for (const std::string& part : SplitComponents(host)) {
    current = Join(current, part);
    // The umask applies to 0777. Only folders made here get the owner hand-over; EEXIST is passed
    // over and settled by the final check.
    if (mkdir(current.c_str(), 0777) == 0) {
      if (!TakeFolderOwnerForNewFolder(current)) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat st;
  // Catches a component that existed as a non-folder, where mkdir reported EEXIST.
  return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void FixProgramFile() {
  (void)ProgramFileAtStart();
}

std::string ProgramFile() {
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    if (program_file_hook) return program_file_hook();
  }
  return ProgramFileAtStart();
}

std::string ProgramFolder() {
  std::string file = ProgramFile();
  const std::size_t pos = file.find_last_of('/');
  // An empty or slash-free name, as when readlink failed, gives the current folder.
  if (pos == std::string::npos) return "./";
  return file.substr(0, pos + 1);
}

std::string WindowsTempPath() {
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    // The hook's text gets a separator in its own style; the environment path below always gets
    // "/".
    if (temp_path_hook) return IncludeTrailingPathDelimiter(temp_path_hook());
  }
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') return "/tmp/";
  std::string out = tmp;
  if (out.back() != '/') out.push_back('/');
  return out;
}

PathProvider SetProgramFileForTest(PathProvider provider) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  // The replaced hook is returned, so a test can restore it afterwards.
  PathProvider previous = std::move(program_file_hook);
  program_file_hook = std::move(provider);
  return previous;
}

PathProvider SetTempPathForTest(PathProvider provider) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  PathProvider previous = std::move(temp_path_hook);
  temp_path_hook = std::move(provider);
  return previous;
}

}  // namespace verkbro
