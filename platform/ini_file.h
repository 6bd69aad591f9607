// Reading and writing Windows-style INI files ("private profile" files) with the results the
// settings code expects of them:
//   - section and key names are compared without regard to case (Unicode upper-casing);
//   - blanks and tabs around names and values are trimmed; one pair of surrounding quotes ("..." or
//     '...') is stripped from a value;
//   - a value is cut to its first 4095 characters (UTF-16 units, as the Windows call counts);
//   - a key that is present with an empty value reads as "" and differs from a missing key;
//   - the first matching section and the first matching key in it count;
//   - every read goes to the file, so a change made by hand is seen by the next read;
//   - a file with a UTF-16 byte-order mark (little or big endian: "Unicode" as Windows editors save
//     it) is read as UTF-16; any other file as UTF-8 (an optional byte-order mark is skipped) when
//     it is valid UTF-8, else as Windows-1252 (files copied from Windows). A file in no encoding the
//     reader knows (UTF-32, UTF-16 without a byte-order mark or broken, any NUL byte) reads as if it
//     were missing and is never updated (IniRewrite, which keeps nothing of it, replaces it);
//   - a file is opened without blocking and must be a regular file (a link is followed to one):
//     a FIFO, device or folder in its place reads as missing and is never written;
//   - a file that exists but cannot be read (unknown encoding, no permission, no regular file, an
//     I/O error) is told to the reporter below at each read, with the reason;
//   - a write takes an exclusive flock on the sibling "<file>.lock" (never replaced), re-reads the
//     file, changes it, writes a temp file in the same folder and renames it over the original. A
//     symlink is followed to its target; the file's mode (and owner, where allowed), its encoding
//     (a Windows-1252 file stays Windows-1252 while every character fits, else it becomes UTF-8
//     without byte-order mark, as a new file is, so no character is lost; a UTF-16 file stays UTF-16
//     of its byte order), its byte-order mark and its line ends are kept. The replacement goes
//     through the platform file writer, so a failed write leaves the old file whole. A new file is UTF-8 with
//     CR LF. The folder is never created.
//   - a CR or LF inside a value written would break the file; each becomes a blank.
//
// Paths here are Linux paths: callers holding a program path map it with HostPath first.
//
// Threading: the functions may be called from any thread and any process at once; writers of one
// file are serialised by the lock file, readers see either the old or the new file whole.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_error.h"

namespace verkbro {

// The longest value a read returns, in UTF-16 units.
inline constexpr std::size_t kIniMaxValueLength = 4095;

// The text encoding a file was read in (and is written back in).
enum class IniEncoding { Utf8, Utf8WithBom, Windows1252, Utf16LE, Utf16BE };

// One INI file in memory, kept line by line so a rewrite changes only what was changed.
// Text in and out is UTF-8.
class IniDocument {
 public:
  IniDocument() = default;

  // Parses file content (raw bytes; encoding detected as above); std::nullopt when the bytes are in
  // no encoding the reader knows.
  static std::optional<IniDocument> Decode(std::string_view bytes);
  // As Decode, but never fails: what no encoding explains is read as UTF-8 or Windows-1252.
  static IniDocument Parse(std::string_view bytes);
  // The file's content in its own encoding and line ends; a Windows-1252 document holding a
  // character the code page cannot hold comes out as UTF-8 (without byte-order mark).
  std::string Serialize() const;

  // The value of key in section: trimmed, one pair of quotes stripped, cut to 4095 characters;
  // std::nullopt when the section or the key is missing.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // Sets key in section: replaces the first matching key line (keeping the key's spelling), else
  // adds "key=value" after the last entry of the first matching section, else adds the section
  // and the entry at the end.
  void Set(std::string_view section, std::string_view key, std::string_view value);
  // Adds an empty section at the end when no section of that name exists.
  void EnsureSection(std::string_view section);
  // True when a section of that name exists.
  bool HasSection(std::string_view section) const;
  // Section names in file order (first spelling of each), and the keys of the first matching
  // section in file order.
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;
  // Drops every line (a rewrite "as a whole" starts from here).
  void Clear();

  IniEncoding encoding() const { return encoding_; }
  void set_encoding(IniEncoding encoding) { encoding_ = encoding; }
  // The line end used for lines added ("\r\n" unless the file used "\n" alone).
  const std::string& line_end() const { return line_end_; }

 private:
  void SplitLines(const std::string& text);

  std::vector<std::string> lines_;  // UTF-8, without line ends
  IniEncoding encoding_ = IniEncoding::Utf8;
  std::string line_end_ = "\r\n";
  bool final_line_end_ = true;  // the last line was ended when read
};

// Told the path of a file that exists but cannot be read, and why ("Permission denied", "Is a
// directory", kIniUnknownEncoding, ...), each time a read meets it. A missing file (or a missing
// folder on its path) is not told. The service turns it into its own log line.
using IniUnreadableReporter = std::function<void(const std::string& file, const std::string& reason)>;
// Installs reporter (an empty function: none); returns the one it replaced.
IniUnreadableReporter SetIniUnreadableReporter(IniUnreadableReporter reporter);

// The reason told for a file whose bytes are in no encoding the reader knows.
inline constexpr std::string_view kIniUnknownEncoding =
    "unknown text encoding (UTF-8, ANSI and Unicode with byte-order mark are read)";

// Reads one value of file. std::nullopt when the file, the section or the key is missing or the
// file cannot be read.
std::optional<std::string> IniReadString(const std::string& file, std::string_view section,
                                         std::string_view key);

// Loads a whole file; a missing file gives an empty document (UTF-8, CR LF). std::nullopt when the
// file exists but cannot be read (errno tells why; EILSEQ for an unknown encoding).
std::optional<IniDocument> IniLoad(const std::string& file);

// Writes one value into file, as above. Returns false when any step fails (missing folder, no
// right to write, disk full); errno then tells why.
bool IniWriteString(const std::string& file, std::string_view section, std::string_view key,
                    std::string_view value);

// Under the file's lock: loads the file (missing -> empty document), calls change on it and, when
// change returns true, writes the result back through a temp file and a rename. Returns false when
// loading or writing fails (errno tells why: EILSEQ for a file in an unknown encoding, which is
// left as it is); true when change declined or the write succeeded.
bool IniUpdate(const std::string& file, const std::function<bool(IniDocument&)>& change);

// Under the file's lock: replaces the whole content of file with what fill puts into an empty
// document, through a temp file and a rename. The old content is not kept, so it cannot stop the
// rewrite: only its encoding and line ends pass on when it reads; a missing file or one in an
// unknown encoding gets those of a new file (UTF-8 without byte-order mark, CR LF). A file that
// exists but cannot be read for another reason (permission, no regular file, I/O) is left as it
// is. The error names the step that failed: locking, reading or writing.
PlatformError IniRewrite(const std::string& file, const std::function<void(IniDocument&)>& fill);

}  // namespace verkbro
