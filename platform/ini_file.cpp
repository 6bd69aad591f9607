#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/codepage.h"

namespace verkbro {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string_view();
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A section header line: its name; std::nullopt for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  std::string_view inner = trimmed.substr(1);
  const std::size_t close = inner.find(']');
  if (close != std::string_view::npos) inner = inner.substr(0, close);
  return Trim(inner);
}

// A "key=value" line: the trimmed key and the raw value; false for any other line.
bool SplitEntry(std::string_view line, std::string_view& key, std::string_view& value) {
  if (SectionName(line)) return false;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(line.substr(0, eq));
  value = line.substr(eq + 1);
  return true;
}

// The value as a read returns it: trimmed, one pair of quotes stripped, cut to 4095 UTF-16 units.
std::string ReadValue(std::string_view raw) {
  std::string_view value = Trim(raw);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return CutToUtf16Units(value, kIniMaxValueLength);
}

std::string WithoutLineBreaks(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return out;
}

// Reads a whole file. 0 on success, else the errno value.
int ReadAll(const std::string& path, std::string& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      return error;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return 0;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Follows a chain of symlinks to the file a write must replace. A missing target is returned as
// the path the last link names.
std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buffer[PATH_MAX];
    const ssize_t n = readlink(current.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return current;
    std::string target(buffer, static_cast<std::size_t>(n));
    if (target.front() != '/') {
      const std::size_t slash = current.find_last_of('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  return current;
}

// Holds an exclusive flock on "<file>.lock" while it lives.
class FileLock {
 public:
  explicit FileLock(const std::string& file) {
    const std::string lock_path = file + ".lock";
    fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        close(fd_);
        fd_ = -1;
        errno = error;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::atomic<unsigned> temp_counter{0};

// Writes data to a new temp file beside target and renames it over target, keeping the mode and
// owner of the old file when there was one.
bool ReplaceFile(const std::string& target, std::string_view data, const struct stat* old) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(temp_counter++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = true;
  if (old != nullptr) {
    ok = fchmod(fd, old->st_mode & 07777) == 0;
    if (fchown(fd, old->st_uid, old->st_gid) != 0) {
      // Only the owner's own files can be handed on unchanged without privileges: keep going.
    }
  }
  ok = ok && WriteAll(fd, data) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = error;
  }
  return ok;
}

}  // namespace

// --- IniDocument ---------------------------------------------------------------------------------

IniDocument IniDocument::Parse(std::string_view bytes) {
  IniDocument doc;
  std::string text;
  if (bytes.substr(0, kBom.size()) == kBom) {
    doc.encoding_ = IniEncoding::Utf8WithBom;
    text = std::string(bytes.substr(kBom.size()));
  } else if (IsValidUtf8(bytes)) {
    doc.encoding_ = IniEncoding::Utf8;
    text = std::string(bytes);
  } else {
    doc.encoding_ = IniEncoding::Windows1252;
    text = Windows1252ToUtf8(bytes);
  }
  const std::size_t first_lf = text.find('\n');
  if (first_lf != std::string::npos && (first_lf == 0 || text[first_lf - 1] != '\r')) {
    doc.line_end_ = "\n";
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    doc.lines_.push_back(std::move(line));
    doc.final_line_end_ = ended;
    start = end + 1;
  }
  return doc;
}

std::string IniDocument::Serialize() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    text += lines_[i];
    if (i + 1 < lines_.size() || final_line_end_) text += line_end_;
  }
  switch (encoding_) {
    case IniEncoding::Utf8WithBom:
      return std::string(kBom) + text;
    case IniEncoding::Windows1252:
      return Utf8ToWindows1252(text);
    case IniEncoding::Utf8:
      break;
  }
  return text;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  const std::string wanted_section = UpperCase(Trim(section));
  const std::string wanted_key = UpperCase(Trim(key));
  bool inside = false;
  bool seen = false;
  for (const std::string& line : lines_) {
    if (const auto name = SectionName(line)) {
      if (inside) return std::nullopt;  // only the first matching section counts
      inside = !seen && UpperCase(*name) == wanted_section;
      seen = seen || inside;
      continue;
    }
    if (!inside) continue;
    std::string_view k, v;
    if (SplitEntry(line, k, v) && UpperCase(k) == wanted_key) return ReadValue(v);
  }
  return std::nullopt;
}

void IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  const std::string wanted_section = UpperCase(Trim(section));
  const std::string wanted_key = UpperCase(Trim(key));
  const std::string clean_value = WithoutLineBreaks(value);
  std::size_t header = lines_.size();
  std::size_t insert_at = lines_.size();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string& line = lines_[i];
    if (const auto name = SectionName(line)) {
      if (header != lines_.size()) break;  // left the first matching section
      if (UpperCase(*name) == wanted_section) {
        header = i;
        insert_at = i + 1;
      }
      continue;
    }
    if (header == lines_.size()) continue;
    std::string_view k, v;
    if (SplitEntry(line, k, v)) {
      if (UpperCase(k) == wanted_key) {
        lines_[i] = std::string(k) + "=" + clean_value;
        return;
      }
      insert_at = i + 1;
    }
  }
  const std::string entry = WithoutLineBreaks(Trim(key)) + "=" + clean_value;
  if (header == lines_.size()) {
    lines_.push_back("[" + WithoutLineBreaks(Trim(section)) + "]");
    lines_.push_back(entry);
    final_line_end_ = true;
    return;
  }
  if (insert_at == lines_.size()) final_line_end_ = true;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), entry);
}

void IniDocument::EnsureSection(std::string_view section) {
  if (HasSection(section)) return;
  lines_.push_back("[" + WithoutLineBreaks(Trim(section)) + "]");
  final_line_end_ = true;
}

bool IniDocument::HasSection(std::string_view section) const {
  const std::string wanted = UpperCase(Trim(section));
  for (const std::string& line : lines_) {
    if (const auto name = SectionName(line); name && UpperCase(*name) == wanted) return true;
  }
  return false;
}

std::vector<std::string> IniDocument::Sections() const {
  std::vector<std::string> names;
  std::vector<std::string> upper;
  for (const std::string& line : lines_) {
    if (const auto name = SectionName(line)) {
      std::string u = UpperCase(*name);
      bool known = false;
      for (const std::string& seen : upper) known = known || seen == u;
      if (!known) {
        names.emplace_back(*name);
        upper.push_back(std::move(u));
      }
    }
  }
  return names;
}

std::vector<std::string> IniDocument::Keys(std::string_view section) const {
  const std::string wanted = UpperCase(Trim(section));
  std::vector<std::string> keys;
  bool inside = false;
  bool seen = false;
  for (const std::string& line : lines_) {
    if (const auto name = SectionName(line)) {
      if (inside) break;
      inside = !seen && UpperCase(*name) == wanted;
      seen = seen || inside;
      continue;
    }
    std::string_view k, v;
    if (inside && SplitEntry(line, k, v)) keys.emplace_back(k);
  }
  return keys;
}

void IniDocument::Clear() {
  lines_.clear();
  final_line_end_ = true;
}

// --- Files ---------------------------------------------------------------------------------------

std::optional<std::string> IniReadString(const std::string& file, std::string_view section,
                                         std::string_view key) {
  std::string bytes;
  if (ReadAll(file, bytes) != 0) return std::nullopt;
  return IniDocument::Parse(bytes).Get(section, key);
}

std::optional<IniDocument> IniLoad(const std::string& file) {
  std::string bytes;
  const int error = ReadAll(file, bytes);
  if (error == ENOENT) return IniDocument();
  if (error != 0) {
    errno = error;
    return std::nullopt;
  }
  return IniDocument::Parse(bytes);
}

bool IniUpdate(const std::string& file, const std::function<bool(IniDocument&)>& change) {
  if (file.empty()) {
    errno = ENOENT;
    return false;
  }
  const std::string target = ResolveLinks(file);
  FileLock lock(target);
  if (!lock.ok()) return false;

  std::string bytes;
  struct stat old;
  bool existed = true;
  const int error = ReadAll(target, bytes);
  if (error == ENOENT) {
    existed = false;
  } else if (error != 0) {
    errno = error;
    return false;
  }
  if (existed && stat(target.c_str(), &old) != 0) return false;
  IniDocument doc = existed ? IniDocument::Parse(bytes) : IniDocument();
  if (!change(doc)) return true;
  return ReplaceFile(target, doc.Serialize(), existed ? &old : nullptr);
}

bool IniWriteString(const std::string& file, std::string_view section, std::string_view key,
                    std::string_view value) {
  return IniUpdate(file, [&](IniDocument& doc) {
    doc.Set(section, key, value);
    return true;
  });
}

}  // namespace verkbro
