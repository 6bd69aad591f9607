#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"

namespace verkbro {

PlatformError NotifyServiceManager(const std::string& state) {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  if (variable == nullptr) return PlatformError();
  const std::string address = variable;
  const char* const action = "send the service state to";
  if (address.size() < 2 || (address[0] != '/' && address[0] != '@'))
    return PlatformError::FromErrno(EINVAL, action, address);

  sockaddr_un to{};
  // The name needs no terminating NUL: the length passed along bounds it.
  if (address.size() > sizeof(to.sun_path)) return PlatformError::FromErrno(ENAMETOOLONG, action, address);
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address.data(), address.size());
  // An abstract name is the bytes after a leading NUL.
  if (address[0] == '@') to.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());

  const FileDescriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return PlatformError::FromErrno(errno, action, address);
  if (sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
             length) < 0)
    return PlatformError::FromErrno(errno, action, address);
  return PlatformError();
}

}  // namespace verkbro
