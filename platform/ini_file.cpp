#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/new_entry_owner.h"

namespace verkbro {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
constexpr std::string_view kUtf32LeBom = std::string_view("\xFF\xFE\0\0", 4);
constexpr std::string_view kUtf32BeBom = std::string_view("\0\0\xFE\xFF", 4);

// UTF-16 bytes (no byte-order mark) -> UTF-8. std::nullopt for an odd number of bytes or a
// surrogate without its pair.
std::optional<std::string> Utf16ToUtf8(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  const auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// UTF-8 -> UTF-16 bytes (no byte-order mark); a malformed byte becomes U+FFFD.
std::string Utf8ToUtf16(std::string_view text, bool big_endian) {
  std::string out;
  out.reserve(text.size() * 2);
  const auto put = [&](char32_t u) {
    const char high = static_cast<char>(u >> 8);
    const char low = static_cast<char>(u & 0xFF);
    out.push_back(big_endian ? high : low);
    out.push_back(big_endian ? low : high);
  };
  for (char32_t c : DecodeUtf8(text)) {
    if (c > 0xFFFF) {
      c -= 0x10000;
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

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

// The largest INI file read: far above any settings file, and a bound on what a wrong path can
// make the service hold in memory.
constexpr std::size_t kMaxIniFileBytes = 64u << 20;

std::mutex reporter_mutex;
IniUnreadableReporter unreadable_reporter;

void ReportUnreadable(const std::string& file, const std::string& reason) {
  IniUnreadableReporter reporter;
  {
    std::lock_guard<std::mutex> lock(reporter_mutex);
    reporter = unreadable_reporter;
  }
  if (reporter) reporter(file, reason);
}

// A read that found nothing to read: the file, or a folder on its path, is missing.
bool IsMissing(const PlatformError& error) {
  return error.IsNotFound() || error.code() == ENOTDIR;
}

// Reads and decodes a whole file into doc. A file that exists but cannot be read is reported here;
// its error is EILSEQ when its bytes are in no encoding the reader knows.
PlatformError LoadDocument(const std::string& file, IniDocument& doc) {
  std::string bytes;
  const PlatformError error = ReadWholeFile(file, kMaxIniFileBytes, bytes, Links::kFollow);
  if (!error.ok()) {
    if (!IsMissing(error)) ReportUnreadable(file, error.Reason());
    return error;
  }
  std::optional<IniDocument> decoded = IniDocument::Decode(bytes);
  if (!decoded) {
    ReportUnreadable(file, std::string(kIniUnknownEncoding));
    return PlatformError::FromErrno(EILSEQ, "decode", file);
  }
  doc = std::move(*decoded);
  return PlatformError();
}

// LoadDocument with errno set on failure (ENOENT when the file is missing).
std::optional<IniDocument> ReadDocument(const std::string& file) {
  IniDocument doc;
  const PlatformError error = LoadDocument(file, doc);
  if (!error.ok()) {
    errno = IsMissing(error) ? ENOENT : error.code();
    return std::nullopt;
  }
  return doc;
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
  explicit FileLock(const std::string& file)
      : fd_(OpenCreating(file + ".lock", O_RDWR | O_CLOEXEC | O_NOCTTY, 0666)) {
    while (fd_.valid() && flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        fd_.Close();
        errno = error;
      }
    }
  }
  bool ok() const { return fd_.valid(); }

 private:
  FileDescriptor fd_;  // closing it releases the lock
};

}  // namespace

// --- IniDocument ---------------------------------------------------------------------------------

std::optional<IniDocument> IniDocument::Decode(std::string_view bytes) {
  IniDocument doc;
  std::string text;
  if (bytes.substr(0, 4) == kUtf32LeBom || bytes.substr(0, 4) == kUtf32BeBom) return std::nullopt;
  if (bytes.substr(0, 2) == kUtf16LeBom || bytes.substr(0, 2) == kUtf16BeBom) {
    doc.encoding_ = bytes[0] == kUtf16LeBom[0] ? IniEncoding::Utf16LE : IniEncoding::Utf16BE;
    std::optional<std::string> decoded = Utf16ToUtf8(bytes.substr(2), doc.encoding_ == IniEncoding::Utf16BE);
    if (!decoded) return std::nullopt;
    text = std::move(*decoded);
  } else if (bytes.find('\0') != std::string_view::npos) {
    // UTF-16 without a byte-order mark, UTF-32 or no text at all: any guess would give garbage.
    return std::nullopt;
  } else if (bytes.substr(0, kBom.size()) == kBom) {
    doc.encoding_ = IniEncoding::Utf8WithBom;
    text = std::string(bytes.substr(kBom.size()));
  } else if (IsValidUtf8(bytes)) {
    doc.encoding_ = IniEncoding::Utf8;
    text = std::string(bytes);
  } else {
    doc.encoding_ = IniEncoding::Windows1252;
    text = Windows1252ToUtf8(bytes);
  }
  doc.SplitLines(text);
  return doc;
}

IniDocument IniDocument::Parse(std::string_view bytes) {
  if (std::optional<IniDocument> doc = Decode(bytes)) return std::move(*doc);
  // What no encoding explains is taken byte by byte, as UTF-8 where it is valid, else Windows-1252.
  IniDocument doc;
  doc.encoding_ = IsValidUtf8(bytes) ? IniEncoding::Utf8 : IniEncoding::Windows1252;
  doc.SplitLines(doc.encoding_ == IniEncoding::Utf8 ? std::string(bytes) : Windows1252ToUtf8(bytes));
  return doc;
}

void IniDocument::SplitLines(const std::string& text) {
  const std::size_t first_lf = text.find('\n');
  if (first_lf != std::string::npos && (first_lf == 0 || text[first_lf - 1] != '\r')) line_end_ = "\n";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
    final_line_end_ = ended;
    start = end + 1;
  }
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
    case IniEncoding::Windows1252: {
      // A character the code page cannot hold would be written as "?", a plainly wrong value: the
      // file then becomes UTF-8, as a new file is, and keeps every character.
      std::string ansi = Utf8ToWindows1252(text);
      if (IsValidUtf8(text) && Windows1252ToUtf8(ansi) != text) return text;
      return ansi;
    }
    case IniEncoding::Utf16LE:
      return std::string(kUtf16LeBom) + Utf8ToUtf16(text, false);
    case IniEncoding::Utf16BE:
      return std::string(kUtf16BeBom) + Utf8ToUtf16(text, true);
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

IniUnreadableReporter SetIniUnreadableReporter(IniUnreadableReporter reporter) {
  std::lock_guard<std::mutex> lock(reporter_mutex);
  IniUnreadableReporter previous = std::move(unreadable_reporter);
  unreadable_reporter = std::move(reporter);
  return previous;
}

std::optional<std::string> IniReadString(const std::string& file, std::string_view section,
                                         std::string_view key) {
  const std::optional<IniDocument> doc = ReadDocument(file);
  if (!doc) return std::nullopt;
  return doc->Get(section, key);
}

std::optional<IniDocument> IniLoad(const std::string& file) {
  std::optional<IniDocument> doc = ReadDocument(file);
  if (!doc && errno == ENOENT) return IniDocument();
  return doc;
}

namespace {

// What an update does with an old file whose bytes are in no encoding the reader knows.
enum class UnknownEncoding {
  kKeep,     // leave it as it is: a change of some keys cannot be made without its other keys
  kReplace,  // replace it: the new content does not depend on the old one
};

// Under the file's lock: loads it (missing -> empty document), calls change and writes the result
// back when change returns true.
PlatformError UpdateUnderLock(const std::string& file, UnknownEncoding unknown,
                              const std::function<bool(IniDocument&)>& change) {
  if (file.empty()) return PlatformError::FromErrno(ENOENT, "open", file);
  const std::string target = ResolveLinks(file);
  FileLock lock(target);
  if (!lock.ok()) return PlatformError::FromErrno(errno, "open the lock file", target + ".lock");

  IniDocument doc;
  const PlatformError read = LoadDocument(target, doc);
  // A file that cannot be read is never overwritten, except one in an unknown encoding whose
  // content is replaced as a whole: it gets a new file's encoding and line ends.
  const bool replaceable = read.code() == EILSEQ && unknown == UnknownEncoding::kReplace;
  if (!read.ok() && !IsMissing(read) && !replaceable) return read;
  if (!change(doc)) return PlatformError();
  return ReplaceFileAtomically(target, doc.Serialize());
}

}  // namespace

bool IniUpdate(const std::string& file, const std::function<bool(IniDocument&)>& change) {
  const PlatformError error = UpdateUnderLock(file, UnknownEncoding::kKeep, change);
  if (!error.ok()) errno = error.code();
  return error.ok();
}

PlatformError IniRewrite(const std::string& file, const std::function<void(IniDocument&)>& fill) {
  return UpdateUnderLock(file, UnknownEncoding::kReplace, [&](IniDocument& doc) {
    doc.Clear();
    fill(doc);
    return true;
  });
}

bool IniWriteString(const std::string& file, std::string_view section, std::string_view key,
                    std::string_view value) {
  return IniUpdate(file, [&](IniDocument& doc) {
    doc.Set(section, key, value);
    return true;
  });
}

}  // namespace verkbro
