#include "platform/platform_error.h"

#include <sys/stat.h>

#include <cstring>

namespace verkbro {

PlatformError PlatformError::FromErrno(int code, std::string action, std::string path) {
  PlatformError error;
  error.code_ = code != 0 ? code : EIO;
  error.action_ = std::move(action);
  error.path_ = std::move(path);
  return error;
}

PlatformError PlatformError::NotRegularFile(mode_t mode, std::string action, std::string path) {
  PlatformError error = FromErrno(S_ISDIR(mode)   ? EISDIR
                                  : S_ISLNK(mode) ? ELOOP
                                                  : EINVAL,
                                  std::move(action), std::move(path));
  error.not_regular_ = true;
  return error;
}

std::string PlatformError::Reason() const {
  if (ok()) return std::string();
  // A folder or a refused link says so in the system's words; a FIFO, device or socket has none.
  if (not_regular_ && code_ == EINVAL) return "Not a regular file";
  return std::strerror(code_);
}

std::string PlatformError::ToString() const {
  if (ok()) return "OK";
  return "cannot " + action_ + " " + path_ + ": " + Reason();
}

}  // namespace verkbro
