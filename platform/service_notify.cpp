#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/codepage.h"
#include "platform/file_io.h"

namespace verkbro {

namespace {

// `state` as it is sent: each control character (C0, DEL, C1) a blank, everything else unchanged
// (bytes that are not UTF-8 included).
std::string NotifyText(const std::string& state) {
  std::string text;
  text.reserve(state.size());
  for (std::size_t i = 0; i < state.size();) {
    const std::size_t start = i;
    const std::optional<char32_t> c = NextCodePoint(state, i);
    if (c && (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f))) {
      text.push_back(' ');
    } else {
      text.append(state, start, i - start);
    }
  }
  return text;
}

}  // namespace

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

  const std::string text = NotifyText(state);
  const FileDescriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return PlatformError::FromErrno(errno, action, address);
  if (sendto(fd.get(), text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
             length) < 0)
    return PlatformError::FromErrno(errno, action, address);
  return PlatformError();
}

}  // namespace verkbro
