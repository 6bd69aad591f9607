// Windows-style paths inside the program, Linux paths at the file-system boundary.
//
// The program keeps every path as the Windows text it builds ("C:\Vude\Temp\0012\", program folder
// + "INI\OpcUa.ini"), so log lines and replies stay exact. Only where a file is opened, created or
// tested does `HostPath` turn that text into a Linux path:
//   - "\" and "/" are both separators; repeated separators collapse;
//   - a drive "X:\rest" maps to $VERKBRO_ROOT/x/rest (VERKBRO_ROOT defaults to /var/lib/verkbro);
//   - an absolute Linux path ("/srv/x") and a path relative to the current folder stay as they are;
//   - each component that exists is taken as written, otherwise a directory entry that equals it
//     without regard to case is used (Windows is case-insensitive and settings read through
//     GetProfileSt arrive upper-cased); components that do not exist stay as written, so new
//     files and folders are created with the spelling the program gave;
//   - a UNC path ("\\host\share\...") has no host path: the result is empty and every file call on
//     it fails. Shares are reached only through the share client.
// HostPath is no security boundary: ".." passes through. Names from outside are checked before.
//
// The program file, the program folder and the Windows temp path come from replaceable functions so
// tests can point them at a temp folder (SetProgramFileForTest, SetTempPathForTest).
//
// Threading: every function may be called from any thread. The test hooks are set before threads
// that use them start.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace verkbro {

// --- Separator predicates: every "contains / ends in a backslash" test accepts "/" too. ---------

// True for "\" and "/".
bool IsPathDelimiter(char c);
// True when text holds at least one "\" or "/".
bool HasPathDelimiter(std::string_view text);
// True when text ends in "\" or "/".
bool EndsWithPathDelimiter(std::string_view text);
// text with a separator appended when it does not end in one. The separator appended is "/" when
// text holds a "/" and no "\", else "\" (a Windows path stays a Windows path). Empty stays empty.
std::string IncludeTrailingPathDelimiter(std::string_view text);
// The part after the last separator ("C:\a\b.txt" -> "b.txt"); a drive colon counts as one.
std::string ExtractFileName(std::string_view path);
// The part up to and including the last separator ("C:\a\b.txt" -> "C:\a\"); "" when none.
std::string ExtractFilePath(std::string_view path);
// folder + relative, where the separators of relative are turned into the folder's style ("/" when
// folder is a Linux path, "\" otherwise). folder must end in a separator or be empty.
std::string JoinPath(std::string_view folder, std::string_view relative);
// True for "\\host\..." and "//host/..." (any mix of the two separators).
bool IsUncPath(std::string_view path);

// --- Names from outside ---------------------------------------------------------------------------

// The one decision whether a name from outside (SAP, a machine, an NC archive header) may be put
// after a folder: true when it names an entry of that folder and nothing else. Refused: the empty
// name, "." and "..", a separator ("\" or "/"), a drive colon, a control character (NUL included)
// and DEL. Dots inside a name ("a..b.mpf") are part of it. Callers that take a path's file-name part take it
// first and check that part.
bool StaysInFolder(std::string_view name);

// --- Mapping -------------------------------------------------------------------------------------

// The root under which drive letters live: $VERKBRO_ROOT, else "/var/lib/verkbro". No trailing "/".
std::string VerkbroRoot();

// The Linux path for a path of the program (see above). "" for a UNC path or an empty text.
// A trailing separator is kept as "/".
std::string HostPath(std::string_view path);

// HostPath for many names inside one folder, reading the folder once instead of once per name: a
// name that exists is taken as written, else an entry equal to it without regard to case (the first
// in sorted order), else the name as given. Names handed out are remembered as existing, so files
// created through it are found again. Only for simple names (no separator).
class FolderNames {
 public:
  explicit FolderNames(std::string_view folder);
  // The Linux path of folder + name.
  std::string HostPathOf(const std::string& name);

 private:
  std::string host_folder_;
  std::set<std::string> exact_;                  // the folder's entries
  std::map<std::string, std::string> by_upper_;  // UpperCase(entry) -> first such entry in sorted order
};

// --- Questions the program asks of the file system, each through HostPath -----------------------

// True when path names an existing file that is not a folder (a link is followed).
bool FileExists(std::string_view path);
// True when path names an existing folder (a link to a folder counts); a trailing separator is
// allowed.
bool DirectoryExists(std::string_view path);
// Creates the folder and every missing parent. True when the folder exists afterwards. While new
// entries take the owner of their folder (platform/new_entry_owner.h), each folder it makes gets the
// owner and group of the folder above it; a failure to hand them on is a failure (errno set).
bool ForceDirectories(std::string_view path);

// --- Where the program is ------------------------------------------------------------------------

// Reads the running program's path (/proc/self/exe) and keeps it for the rest of the run: a
// package upgrade renames a new file over the program, after which the kernel names the running
// file "<path> (deleted)". The program's file, folder and name are those it was started from.
// main calls it first, before anything asks; a later first call of ProgramFile() reads it then.
void FixProgramFile();
// Full path of the running program as FixProgramFile kept it (unless replaced for a test).
std::string ProgramFile();
// Folder of ProgramFile() with a trailing "/".
std::string ProgramFolder();
// The Windows temp path: $TMPDIR, else "/tmp/", always with a trailing separator.
std::string WindowsTempPath();

// Test hooks. Each returns the hook it replaced; an empty function restores the real behaviour.
using PathProvider = std::function<std::string()>;
PathProvider SetProgramFileForTest(PathProvider provider);
PathProvider SetTempPathForTest(PathProvider provider);

}  // namespace verkbro
