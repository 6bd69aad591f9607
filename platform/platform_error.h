// The error value of the platform layer: which system call failed, on which path, and why (the
// errno value). Platform functions return it instead of printing or throwing; the caller turns it
// into its own log line, reply or exception, with its own words around ToString() or Reason().
//
// A default-constructed value means success. Callers branch on ok(), IsNotFound() or
// IsNotRegularFile(), never on the text.
//
// Threading: an immutable value; safe to copy across threads.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>

namespace verkbro {

class PlatformError {
 public:
  // Success.
  PlatformError() = default;

  // The failure of `action` (a verb phrase such as "open", "write", "rename a temp file to") on
  // `path`, with the errno value `code`. A code of 0 is taken as EIO: a failure is never ok().
  static PlatformError FromErrno(int code, std::string action, std::string path);
  // `path` exists but is no regular file (its type is `mode`'s): a folder, a FIFO, a device, a
  // socket, or a symbolic link where none is followed.
  static PlatformError NotRegularFile(mode_t mode, std::string action, std::string path);

  bool ok() const { return code_ == 0; }
  bool IsNotFound() const { return code_ == ENOENT; }
  bool IsNotRegularFile() const { return not_regular_; }

  // The errno value: 0 on success; EISDIR, ELOOP or EINVAL for a folder, a link or another file
  // that is no regular file.
  int code() const { return code_; }
  const std::string& action() const { return action_; }
  const std::string& path() const { return path_; }

  // Why, in words: the system's text for the errno value ("No space left on device", "Is a
  // directory"), or "Not a regular file" for a FIFO, device or socket; "" on success.
  std::string Reason() const;
  // "cannot <action> <path>: <Reason()>"; "OK" on success.
  std::string ToString() const;

 private:
  int code_ = 0;
  bool not_regular_ = false;
  std::string action_;
  std::string path_;
};

}  // namespace verkbro
