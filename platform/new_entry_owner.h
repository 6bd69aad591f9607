// Who owns the folders and files the program creates.
//
// Normally a new entry belongs to the process that creates it. An administrator installs the
// service with sudo, though, while the service itself may run under a dedicated account that owns
// the program folder and the drive root; folders and a log an install run left as root's would stay
// out of that account's reach. So an install or uninstall run as root switches on "new entries
// take the owner and group of the folder they are created in": while the mode is on,
//   - every folder ForceDirectories (platform/host_path.h) creates, and
//   - every file the one writer (platform/file_io.h) creates, also the file that replaces an
//     existing one when the writer is not asked to keep that file's owner, and
//   - every file OpenCreating creates (CreateFileForWrite, the lock files of the INI writer),
// belongs to the owner and group of the folder that holds it. The writer hands the owner on to its
// temp file before the rename, so the final file has it from the start. A file that replaces an
// existing one with keepModeAndOwner keeps that file's owner, and a file moved by rename keeps its
// own. Only root can hand an owner on, so the mode is for root's runs; in a normal service run (root
// or not) it stays off and nothing changes.
//
// Threading: switch it before other threads start; reading it is safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/platform_error.h"

namespace verkbro {

// Switches the mode on or off (off at the start of the process).
void SetNewEntriesTakeFolderOwner(bool on);
bool NewEntriesTakeFolderOwner();

// When the mode is on: gives the open entry `fd`, just created at the Linux path `path`, the owner
// and group of the folder holding `path`. Off: does nothing. The failed step (reading the folder's
// owner, handing it on) comes back as the error.
PlatformError TakeFolderOwner(int fd, const std::string& path);

// open(2) of the Linux path `path` with O_CREAT added to `flags`, for a file that may exist already.
// While the mode is on, a file this call creates takes the owner and group of its folder (a
// failure to hand them on removes it again and fails the call); an existing file is opened as it
// is. Returns the descriptor, or -1 with errno set.
int OpenCreating(const std::string& path, int flags, mode_t mode);

}  // namespace verkbro
