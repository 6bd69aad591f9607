#include "service/RunCmds.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/command_line.h"
#include "platform/host_path.h"
#include "platform/process_launch.h"
#include "service/Util.h"

namespace {

constexpr std::size_t kMaxShellText = 255;

// The shell error code for an errno value, or 0 when the shell has none for it.
unsigned ShellCodeForErrno(int err) {
  switch (err) {
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return 3;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
    case EAGAIN:
      return 8;
    case ENOEXEC:
      return 11;
    case ETXTBSY:
      return 26;
    default:
      return 0;
  }
}

}  // namespace

unsigned ExecuteFile(const std::string& FileName, const std::string& Params, const std::string& DefaultDir,
                     int /*ShowCmd*/) {
  // Windows copies each text into a buffer of 255 characters; a longer one is refused here rather
  // than cut, so a launch never runs with a truncated path or parameter list.
  if (verkbro::Utf16Length(FileName) > kMaxShellText || verkbro::Utf16Length(Params) > kMaxShellText ||
      verkbro::Utf16Length(DefaultDir) > kMaxShellText) {
    throw std::runtime_error("Program, parameters or folder longer than 255 characters");
  }
  const std::string program = verkbro::HasPathDelimiter(FileName) ? verkbro::HostPath(FileName) : FileName;
  const std::string folder = DefaultDir.empty() ? std::string() : verkbro::HostPath(DefaultDir);
  const verkbro::LaunchResult r =
      verkbro::LaunchProgram(program, verkbro::SplitWindowsCommandLine(Params), folder);
  if (r.ok()) return kExecuteFileOk;
  // A program path whose folder does not exist is "Path not found", as the Windows shell reports
  // it; a missing file in an existing folder (or a bare name not on PATH) is "File not found".
  if (r.error == ENOENT && verkbro::HasPathDelimiter(FileName) &&
      !verkbro::DirectoryExists(verkbro::ExtractFilePath(FileName))) {
    return 3;
  }
  const unsigned code = ShellCodeForErrno(r.error);
  if (code != 0) return code;
  throw std::runtime_error(std::strerror(r.error));
}

std::string ExecuteFileError(int ErrorCode) {
  switch (ErrorCode) {
    case 0:
      return "Out of memory or resources";
    case 2:
      return "File not found";
    case 3:
      return "Path not found";
    case 5:
      return "Access denied";
    case 8:
      return "Not enough memory";
    case 11:
      return "Bad format";
    case 26:
      return "Sharing violation";
    case 27:
      return "Filename association incomplete or invalid";
    case 28:
      return "DDE request timed out";
    case 29:
      return "DDE transaction failed";
    case 30:
      return "DDE busy";
    case 31:
      return "No application associated with the given filename extension";
    case 32:
      return "Dynamic-link library not found";
    default:
      return "ShellExecute error " + std::to_string(ErrorCode);
  }
}

std::string RunCmds(const std::string& Seksjon) {
  std::string Result;
  for (int Nr = 1;; ++Nr) {
    std::string Params;
    std::string Program;
    try {
      GetProfileStCase(Seksjon, std::to_string(Nr), "", false, Params);
      Program = Neste(' ', Params);
    } catch (const std::exception& e) {
      return e.what();  // settings unreadable: nothing more can be launched
    }
    if (Program.empty()) break;
    try {
      const unsigned code = ExecuteFile(Program, Params, "", 2);
      if (code <= 32) Result = Program + " " + Params + ": " + ExecuteFileError(static_cast<int>(code));
    } catch (const std::exception& e) {
      Result = Program + " " + Params + ": " + e.what();
    }
  }
  return Result;
}
