// The programs that the active INI file lists for the service's start ("RunStart") and stop
// ("RunClose").
//
// A launch section holds the keys "1", "2", ...; each value is a program, a blank and its
// parameters. The list ends at the first key whose program part is empty. Each program is started
// on its own (never through a shell, parameters split by Windows command-line rules, not waited
// for; the child is reaped when it ends). A program given as a path is mapped with HostPath; a bare
// name is looked up in PATH.
//
// Names live in the global namespace, as the program's own units do.
//
// Threading: call from the service thread (reads settings; launches are thread-safe).
#pragma once

#include <string>

// Result of ExecuteFile above this value means success; 32 or less is an error code.
inline constexpr unsigned kExecuteFileOk = 33;

// Launches FileName with Params in the folder DefaultDir (empty: the current folder). ShowCmd is
// the Windows window state and has no meaning here. Returns kExecuteFileOk on success, or the
// Windows error code of the failure (2 file not found, 3 path not found, 5 access denied, 8 not
// enough memory, 11 bad format, 26 sharing violation). Throws std::runtime_error for a failure
// without such a code, and for a program, parameter text or folder longer than 255 characters
// (Windows would not take it).
unsigned ExecuteFile(const std::string& FileName, const std::string& Params, const std::string& DefaultDir,
                     int ShowCmd);

// The English text of a shell error code ("File not found", ... "ShellExecute error <n>").
std::string ExecuteFileError(int ErrorCode);

// Launches the programs listed in section Seksjon of the active INI file. Returns "" when every
// launch succeeded, else the error text of the last failed one: program, blank, parameters, ": "
// and the error's text. Never throws.
std::string RunCmds(const std::string& Seksjon);
