// Telling systemd the service's state over its notification protocol, without its library.
//
// A unit of Type=notify gets the environment variable NOTIFY_SOCKET: the address of a Unix
// datagram socket, a file path when it starts with "/", an abstract socket name when it starts
// with "@". Each state ("READY=1", "STOPPING=1", "STATUS=<text>") goes there as one datagram
// holding the text as it is.
//
// Threading: safe from any thread (each call opens its own socket), as long as no thread changes
// the environment meanwhile.
#pragma once

#include <string>

#include "platform/platform_error.h"

namespace verkbro {

// Sends `state` to the socket NOTIFY_SOCKET names. Succeeds without sending when the variable is
// unset: the program does not run under systemd. Fails, naming the address, when the address is
// neither a path nor an abstract name (EINVAL), too long for a socket address (ENAMETOOLONG), or
// when the send fails (ENOENT, ECONNREFUSED: nobody listens there).
PlatformError NotifyServiceManager(const std::string& state);

}  // namespace verkbro
